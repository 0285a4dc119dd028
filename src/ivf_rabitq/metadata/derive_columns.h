// Bulk metadata for build, rebuild and merge: parsing every row's text, and deriving the
// column list and the column arrays of a whole segment. Both run on the caller's TBB arena
// (the global data-parallel pool unless the caller enters another) and give the same
// result whatever the number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/metadata/columns.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/metadata/metadata_files.h"

namespace korvane::metadata {

// The parsed metadata of a batch of rows, in input order.
struct ParsedRows {
  std::vector<JsonValue> values;
  std::vector<std::string> texts;  // canonical text of each value
};

// Parses every text (a row without metadata should be passed as "null"). On failure returns
// kInvalidInput for the lowest failing row i with the message
// "build: metadata[i] is not valid JSON (<parser message>); pass "{}" or "null" explicitly";
// the build reports it as an I/O-kind error.
[[nodiscard]] Result<ParsedRows> parse_metadata_rows(std::span<const std::string_view> texts);

// The column list and per-slot arrays of a segment.
struct DerivedColumns {
  std::vector<ColumnDef> columns;
  std::vector<std::vector<double>> numbers;  // [numeric ordinal][slot], NaN = missing
  std::vector<std::vector<uint32_t>> codes;  // [string ordinal][slot], kMissingCode = missing
};

// Derives the columns of the rows placed by `slot_order` (slot s holds rows[slot_order[s]];
// every entry must be < rows.size()). Every non-null field of an object row that is not in
// `skip_index` marks its key as having numbers or other values; the keys, in ascending byte
// order, each get a numeric column if they have numbers, then a string column if they have
// other values. Values follow column_values(); dictionary codes are assigned in order of
// first appearance in slot order. `typed` selects the key convention (true for the format
// this build writes).
DerivedColumns derive_columns(std::span<const JsonValue> rows,
                              std::span<const uint32_t> slot_order, const FieldSet& skip_index,
                              bool typed);

// meta.bin and meta_off.bin for texts given in input order, written in slot order.
MetaTextFiles encode_meta_texts(std::span<const std::string> texts,
                                std::span<const uint32_t> slot_order);

}  // namespace korvane::metadata
