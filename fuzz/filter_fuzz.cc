// Fuzz target for the filter compiler: any text compiled against a fixed column list gives a
// tree or an invalid-input error, never a crash; and a compiled filter passes exactly the
// rows that the plain tree evaluation passes, over main rows, delta rows, an appended
// column and slots past the end; and the block evaluation of main rows agrees with both.
// The text is compiled with typed and with untyped keys.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "ivf_rabitq/filter/compiled_filter.h"
#include "ivf_rabitq/filter/filter_parser.h"

namespace {

using korvane::filter::ColumnReadView;
using korvane::filter::CompileContext;
using korvane::filter::CompiledFilter;
using korvane::filter::FilterNode;
using korvane::metadata::ColumnDef;
using korvane::metadata::FieldSet;
namespace metadata = korvane::metadata;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint32_t kMissing = metadata::kMissingCode;

// Columns: m (numeric 0 and string 0), n (numeric 1), s (string 1), t (string 2, appended
// after the main files: only delta rows have values). Field "hidden" is a skipped field.
struct Fixture {
  std::vector<ColumnDef> columns;
  FieldSet skip_fields{"hidden"};
  std::vector<uint8_t> files[4];
  metadata::MainMetadata main;
  metadata::DeltaColumnValues delta;
  ColumnReadView view;
  uint64_t n_slots = 0;

  Fixture() {
    columns = {
        {"m", true, {}},
        {"m", false, {{"a", 0}, {"\001true", 1}, {"true", 2}, {"\0031", 3}, {"1", 4}}},
        {"n", true, {}},
        {"s", false, {{"x", 0}, {"y", 1}, {"\002null", 2}, {"", 3}}},
        {"t", false, {{"new", 0}}},
    };
    const std::vector<double> m = {1.0, -0.0, kNaN, 1e300, -5.0, kNaN};
    const std::vector<double> n = {0.0, 2.5, -1.0, kNaN, 9007199254740992.0, 1.0};
    const std::vector<uint32_t> ms = {kMissing, 0, 1, 2, kMissing, 4};
    const std::vector<uint32_t> s = {0, 1, kMissing, 3, 2, 0};
    files[0] = metadata::encode_numeric_column(m);
    files[1] = metadata::encode_numeric_column(n);
    files[2] = metadata::encode_string_column(ms);
    files[3] = metadata::encode_string_column(s);
    main.n_rows = m.size();
    main.numbers = {*metadata::NumericColumnView::open(files[0], main.n_rows, "num_0.bin"),
                    *metadata::NumericColumnView::open(files[1], main.n_rows, "num_1.bin")};
    main.strings = {*metadata::StringColumnView::open(files[2], main.n_rows, "str_0.bin"),
                    *metadata::StringColumnView::open(files[3], main.n_rows, "str_1.bin")};
    delta.numbers = {{kNaN, 1.0, 2.0}, {5.0, kNaN, -0.0}};
    delta.codes = {{3, kMissing, 1}, {1, 0, kMissing}, {0, kMissing, 0}};
    view = korvane::filter::make_read_view(main, delta);
    n_slots = main.n_rows + 3 + 2;  // two slots past the last delta row
  }
};

void compile_and_compare(const Fixture& f, std::string_view text, bool typed) {
  CompileContext ctx;
  ctx.columns = f.columns;
  ctx.skip_fields = &f.skip_fields;
  ctx.typed_keys = typed;
  korvane::Result<FilterNode> tree = korvane::filter::parse_filter(text, ctx);
  if (!tree.ok()) {
    check(tree.error().kind() == korvane::ErrorKind::kInvalidInput);
    check(!tree.error().message().empty());
    return;
  }
  (void)korvane::filter::describe_filter(*tree);
  const CompiledFilter compiled = CompiledFilter::from_tree(*tree);
  (void)compiled.describe();
  for (uint64_t slot = 0; slot < f.n_slots; ++slot) {
    check(compiled.matches(f.view, slot) == korvane::filter::tree_matches(*tree, f.view, slot));
  }
  // The block evaluation of main rows, from every start and length.
  uint8_t mask[8];
  for (uint64_t begin = 0; begin < f.main.n_rows; ++begin) {
    for (uint32_t count = 1; begin + count <= f.main.n_rows; ++count) {
      compiled.matches_block(f.view, begin, count, mask);
      for (uint32_t i = 0; i < count; ++i) {
        check((mask[i] != 0) == compiled.matches(f.view, begin + i));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compile_and_compare(fixture, text, true);
  compile_and_compare(fixture, text, false);
  return 0;
}
