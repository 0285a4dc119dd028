// Reading a row's metadata back (main rows from meta.bin or rebuilt from the columns, delta
// rows from their kept texts) and keeping the delta rows' column values. The index state
// owns the data and its locks; these functions borrow it. File layouts: docs/formats.md
// ("meta.bin and meta_off.bin", "num_k.bin and str_j.bin").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/metadata/columns.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/metadata/metadata_files.h"
#include "ivf_rabitq/storage/delta_column.h"

namespace korvane::metadata {

// The metadata of the main rows of an open segment. Immutable after open; the spans behind
// the views are the state's memory maps.
struct MainMetadata {
  uint64_t n_rows = 0;
  std::optional<MetaTextsView> texts;       // nullopt: texts are rebuilt from the columns
  std::vector<ColumnDef> columns;           // the main column list (manifest)
  std::vector<NumericColumnView> numbers;   // by numeric ordinal of `columns`
  std::vector<StringColumnView> strings;    // by string ordinal of `columns`
  bool typed_keys = true;                   // format version 3 and later
};

// Maps one file per column of `main.columns` through `map_file(name)` (which returns the
// file's bytes or the file-system error) and validates their sizes against main.n_rows.
// Errors: the file-system error, or kInvalidData "corrupt index: {} is {} bytes, expected {}".
template <typename MapFile>
[[nodiscard]] Status open_column_views(MainMetadata& main, const MapFile& map_file) {
  main.numbers.clear();
  main.strings.clear();
  for (const ColumnDef& c : main.columns) {
    if (c.is_numeric) {
      std::string name = numeric_column_file_name(static_cast<uint32_t>(main.numbers.size()));
      KORVANE_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, map_file(name));
      KORVANE_ASSIGN_OR_RETURN(NumericColumnView view,
                               NumericColumnView::open(bytes, main.n_rows, name));
      main.numbers.push_back(view);
    } else {
      std::string name = string_column_file_name(static_cast<uint32_t>(main.strings.size()));
      KORVANE_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, map_file(name));
      KORVANE_ASSIGN_OR_RETURN(StringColumnView view,
                               StringColumnView::open(bytes, main.n_rows, name));
      main.strings.push_back(view);
    }
  }
  return Status();
}

// Everything a metadata read needs, borrowed for the duration of one call. The caller holds
// the delta lock shared.
struct MetaReadContext {
  const MainMetadata* main = nullptr;
  // Needed only while main texts are rebuilt from columns: reverse_dictionaries(main
  // columns), or the bounded variant covering the rows being read.
  std::span<const ReverseDictionary> reverse;
  std::span<const std::string> delta_texts;  // one per delta row, or none at all
  uint64_t delta_count = 0;
};

// The stored bytes of a slot without any check that they are JSON: a main row's byte range
// (nullopt when the texts are rebuilt from columns or the range is out of bounds), or a
// delta row's kept text (nullopt when the delta keeps no texts). nullopt past the last row.
std::optional<std::string_view> stored_text(const MetaReadContext& ctx, uint64_t slot);

// The metadata text of a slot: the stored bytes when they are valid JSON, else "null"; for
// main rows without texts the row rebuilt from its columns, written as canonical JSON;
// "null" past the last row.
std::string meta_text(const MetaReadContext& ctx, uint64_t slot);

// The parsed metadata of a slot; null wherever meta_text would give "null" for a damaged or
// absent text.
JsonValue meta_value(const MetaReadContext& ctx, uint64_t slot);

// A main row rebuilt from the main column files (see reconstruct_row). `slot` < n_rows.
JsonValue reconstruct_main_row(const MainMetadata& main,
                               std::span<const ReverseDictionary> reverse, uint64_t slot);

// The column-major values of the delta rows, laid out as the delta record keeps them: one
// column per column of a kind of the extended list, each read by delta row; and the lookup
// of the extended list by name, kept as the list grows.
struct DeltaColumnValues {
  std::vector<storage::DeltaNumbers> numbers;
  std::vector<storage::DeltaCodes> codes;
  ColumnLookup lookup;
};

// One new delta row (an add, or delta replay): interns `row` into `extended` (intern_row
// with `skip_fields`), computes its values against the grown list and appends them to
// `values`, which held `rows_before` rows. Returns true when a dictionary or the column list
// changed. Costs the row's fields, not the list's columns. The caller holds the column lock
// exclusively.
bool append_delta_row(std::vector<ColumnDef>& extended, const FieldSet* skip_fields,
                      const JsonValue& row, bool typed, size_t rows_before,
                      DeltaColumnValues& values);

// Open: rebuilds the extended column list (from a copy of the main list) and the delta rows'
// values from their kept texts, in delta order. A text that does not parse counts as a row
// without metadata.
void rebuild_delta_columns(std::span<const ColumnDef> main_columns,
                           std::span<const std::string> delta_texts,
                           const FieldSet* skip_fields, bool typed,
                           std::vector<ColumnDef>& extended, DeltaColumnValues& values);

}  // namespace korvane::metadata
