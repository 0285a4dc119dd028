// Test-only: a small segment's metadata columns in memory, laid out as build and adds lay
// them out (main column files as bytes, delta arrays, the extended column list), and the
// loader of tests/data/filter_cases.json. Included by the filter tests only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "ivf_rabitq/filter/compiled_filter.h"
#include "ivf_rabitq/metadata/derive_columns.h"
#include "ivf_rabitq/metadata/metadata_store.h"

namespace korvane::filter::test_support {

class SegmentColumns {
 public:
  // Builds main rows in input order (slot i = main_rows[i]); `skip_fields` nullptr means the
  // handle was opened without the argument.
  SegmentColumns(std::span<const metadata::JsonValue> main_rows,
                 const metadata::FieldSet& skip_index, const metadata::FieldSet* skip_fields,
                 bool typed)
      : typed_(typed) {
    if (skip_fields != nullptr) skip_fields_ = std::make_unique<FieldSet>(*skip_fields);
    std::vector<uint32_t> order(main_rows.size());
    std::iota(order.begin(), order.end(), 0u);
    metadata::DerivedColumns derived =
        metadata::derive_columns(main_rows, order, skip_index, typed);
    for (const auto& values : derived.numbers) {
      number_files_.push_back(metadata::encode_numeric_column(values));
    }
    for (const auto& codes : derived.codes) {
      string_files_.push_back(metadata::encode_string_column(codes));
    }
    main_.n_rows = main_rows.size();
    main_.columns = derived.columns;
    main_.typed_keys = typed;
    // Views into the byte vectors above, which are never resized again.
    for (const auto& bytes : number_files_) {
      main_.numbers.push_back(*metadata::NumericColumnView::open(bytes, main_.n_rows, "num"));
    }
    for (const auto& bytes : string_files_) {
      main_.strings.push_back(*metadata::StringColumnView::open(bytes, main_.n_rows, "str"));
    }
    extended_ = main_.columns;
  }

  // Adds one delta row as an add does; true when a dictionary or the column list changed.
  bool add(const metadata::JsonValue& row) {
    return metadata::append_delta_row(extended_, skip_fields_.get(), row, typed_, delta_rows_++,
                                      delta_);
  }

  CompileContext context() const {
    CompileContext ctx;
    ctx.columns = extended_;
    ctx.skip_fields =
        skip_fields_ != nullptr && !skip_fields_->empty() ? skip_fields_.get() : nullptr;
    ctx.typed_keys = typed_;
    return ctx;
  }
  ColumnReadView view() const { return make_read_view(main_, delta_); }
  uint64_t row_count() const { return main_.n_rows + delta_rows_; }
  const std::vector<ColumnDef>& extended() const { return extended_; }

 private:
  bool typed_;
  std::unique_ptr<FieldSet> skip_fields_;
  std::vector<std::vector<uint8_t>> number_files_;
  std::vector<std::vector<uint8_t>> string_files_;
  metadata::MainMetadata main_;
  std::vector<ColumnDef> extended_;
  metadata::DeltaColumnValues delta_;
  size_t delta_rows_ = 0;
};

// The slots in [0, limit) that `filter` passes.
inline std::vector<uint64_t> matching_slots(const CompiledFilter& filter,
                                            const ColumnReadView& view, uint64_t limit) {
  std::vector<uint64_t> out;
  for (uint64_t s = 0; s < limit; ++s) {
    if (row_matches(filter, view, s)) out.push_back(s);
  }
  return out;
}

// tests/data, from KORVANE_TEST_DATA (set by ctest) or relative to this source file.
inline std::filesystem::path test_data_dir() {
  if (const char* dir = std::getenv("KORVANE_TEST_DATA"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return std::filesystem::path(__FILE__).parent_path() / "../../../tests/data";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace korvane::filter::test_support
