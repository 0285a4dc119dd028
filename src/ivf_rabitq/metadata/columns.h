// Typed metadata columns: dictionary keys (typed from format version 3, untyped before), the
// values of one row for a column list, interning a new row, and reverse dictionaries.
// The files that hold columns are in metadata_files.h; the column list's record is
// docs/formats.md ("ColumnDef").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/storage/column_def.h"
#include "ivf_rabitq/storage/delta_column.h"

namespace korvane::metadata {

using storage::ColumnDef;
using storage::kMissingCode;

// A set of top-level field names (skip_index, skip_fields); looks up by string_view.
using FieldSet = std::set<std::string, std::less<>>;

// The missing value of a numeric column: the quiet NaN 0x7FF8000000000000. Any non-finite
// value read from a column also counts as missing.
inline constexpr uint64_t kMissingNumberBits = 0x7FF8000000000000ull;
double missing_number();

// Dictionary key prefixes of the typed convention.
inline constexpr char kTypedBoolPrefix = '\x01';
inline constexpr char kTypedCompoundPrefix = '\x02';  // null, arrays and objects
inline constexpr char kTypedNumberPrefix = '\x03';

// The key under which `value` is interned in a string column. Typed (format version 3 and
// later): a string is itself, a boolean is U+0001 + "true"/"false", a number is U+0003 + its
// canonical text, anything else U+0002 + its canonical text. Untyped: the same without the
// prefixes. Note that a string that itself starts with U+0001..U+0003 can share a key with
// a value of another type; the format accepts that.
std::string dictionary_key(const JsonValue& value, bool typed);
void append_dictionary_key(const JsonValue& value, bool typed, std::string& out);

// Decodes a typed key back to a value: U+0002/U+0003 + valid JSON gives the parsed value (if
// the rest does not parse, the whole key is a string); U+0001 gives true exactly when the
// rest is "true", else false; anything else is the string itself. Untyped keys always
// decode to the string that they are.
JsonValue decode_dictionary_key(std::string_view key, bool typed);

// The label of a key in string aggregates: a decoded string as itself, any other decoded
// value as its canonical text (so the typed key of true is labelled "true").
std::string dictionary_label(std::string_view key, bool typed);

// Where a field's columns sit in a column list. Ordinals count numeric and string columns
// separately, in list order (they name num_<k>.bin and str_<j>.bin); -1 when absent. If a
// damaged list names a field twice for one kind, the first column wins.
struct FieldColumns {
  int32_t numeric_ordinal = -1;
  int32_t string_ordinal = -1;
  int32_t numeric_index = -1;  // position in the list
  int32_t string_index = -1;
};
FieldColumns find_columns(std::span<const ColumnDef> columns, std::string_view name);

// Number of numeric and string columns of a list.
struct ColumnCounts {
  uint32_t numeric = 0;
  uint32_t strings = 0;
};
ColumnCounts count_columns(std::span<const ColumnDef> columns);

// Where each field's columns sit in a column list, by name, so that the work for one row
// grows with the row's own fields and not with the list (an add with `skip_fields` given
// may append a column for every new key). Kept beside a list that only grows: sync()
// indexes the columns appended since its last call. Lookups by name give the first column
// of each kind, as find_columns does.
class ColumnLookup {
 public:
  struct Field {
    FieldColumns where;     // the first numeric and string column of the name
    bool repeated = false;  // a damaged list names the field twice for one kind
  };

  ColumnLookup() = default;
  explicit ColumnLookup(std::span<const ColumnDef> columns) { sync(columns); }

  // Indexes columns [size(), columns.size()). A list shorter than the one indexed is a
  // different list: it is indexed from scratch. Cost: O(columns appended).
  void sync(std::span<const ColumnDef> columns);
  // True when the lookup indexes exactly `columns` (assuming it is the list it was synced with).
  bool covers(std::span<const ColumnDef> columns) const { return indexed_ == columns.size(); }
  // The field's columns, or nullptr when the list has no column of that name.
  const Field* find(std::string_view name) const;
  ColumnCounts counts() const { return counts_; }
  size_t size() const { return indexed_; }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, Field, NameHash, std::equal_to<>> by_name_;
  ColumnCounts counts_;
  size_t indexed_ = 0;
};

// The column values of one row for a column list, sparse: the (ordinal, value) of each
// column that the row gives a value, in no particular order, each ordinal at most once.
// Every other column is missing for the row. `counts` are the list's column counts.
struct RowValues {
  std::vector<std::pair<uint32_t, double>> numbers;    // numeric ordinal, value
  std::vector<std::pair<uint32_t, uint32_t>> codes;    // string ordinal, dictionary code
  ColumnCounts counts;
};

// Computes `row`'s values for `columns` (which are not modified; `lookup` covers them): a
// numeric column takes a number as the nearest double; a string column takes the code of
// the value's key, missing when the field is absent or null, when it is a number and the
// list also has a numeric column of that name, or when the key is not in the dictionary. A
// non-object row yields no values. Cost: O(row fields), not O(columns).
void column_values(const JsonValue& row, std::span<const ColumnDef> columns,
                   const ColumnLookup& lookup, bool typed, RowValues& out);

// The same values laid out densely: one float per numeric column and one dictionary code per
// string column, each in list order, NaN / kMissingCode where missing.
void dense_values(const RowValues& values, std::vector<double>& numbers,
                  std::vector<uint32_t>& codes);

// Whether computing `row`'s values against `columns` would first have to intern something:
// a string value some dictionary lacks, or (when `skip_fields` is given) a field without a
// column of its kind; also when `lookup` lags behind the list. Mirrors intern_row, so that
// the common add, whose keys are all known, only needs the column lock shared.
bool needs_interning(std::span<const ColumnDef> columns, const ColumnLookup& lookup,
                     const FieldSet* skip_fields, const JsonValue& row, bool typed);

// Adds a new row's keys to `columns` before its values are computed (adds, delta replay):
// every string column whose field the row holds with a non-null value gets the value's key
// with the next code (numbers skipped when a numeric column of that name exists); then,
// only when `skip_fields` is given (non-null, possibly empty), each field in key order that
// is not null, not in `skip_fields` and has no column of its kind (numeric exactly when the
// value is a number) gets one appended: numeric, or string with this value's key as code 0.
// `lookup` is brought up to date with `columns` first and kept so as columns are appended.
// Returns true when a dictionary or the list changed (a compiled filter may be stale).
// A non-object row changes nothing. The caller holds the column lock exclusively.
// Cost: O(row fields) plus the columns `lookup` had not indexed yet.
bool intern_row(std::vector<ColumnDef>& columns, ColumnLookup& lookup,
                const FieldSet* skip_fields, const JsonValue& row, bool typed);

// Sets row `row`'s values in the delta's columns (one per column of a kind of the list the
// values were computed against; columns appended since are created empty). Only values
// present are stored, so a column costs memory for its values, not for the rows before its
// first one, and the call costs the row's values, not the columns.
void append_row_values(const RowValues& values, size_t row,
                       std::vector<storage::DeltaNumbers>& numbers,
                       std::vector<storage::DeltaCodes>& codes);

// Code -> key of one string column. Codes are dense in a sound dictionary; a damaged one
// (codes repeated or far beyond the key count) still gives a usable map, with the
// byte-wise smallest key winning a repeated code.
class ReverseDictionary {
 public:
  ReverseDictionary() = default;
  // Takes the (code, key) pairs in any order.
  explicit ReverseDictionary(std::vector<std::pair<uint32_t, std::string>> entries);

  // The key of `code`, or nullptr when no key has it.
  const std::string* find(uint32_t code) const;
  size_t size() const { return entries_.size(); }

 private:
  // Sorted by code, codes unique. When dense (entry i has code i) lookup is direct.
  std::vector<std::pair<uint32_t, std::string>> entries_;
  bool is_dense_ = true;
};

// One reverse dictionary per string column of `columns`, in list order (index = string
// ordinal). Copies every key.
std::vector<ReverseDictionary> reverse_dictionaries(std::span<const ColumnDef> columns);

// The bounded variant: copies only the keys of the codes listed for each string column
// (`codes_needed[j]` for string ordinal j, any order, repeats and kMissingCode ignored;
// missing trailing entries mean no codes), charging each copied key's byte length against
// `*remaining_budget`. Returns nullopt, with the budget partly spent, as soon as a key does
// not fit.
std::optional<std::vector<ReverseDictionary>> reverse_dictionaries_bounded(
    std::span<const ColumnDef> columns, std::span<const std::vector<uint32_t>> codes_needed,
    uint64_t* remaining_budget);

// Rebuilds a row's metadata from its column values: an object with, for each column in list
// order, a finite number as a double (an integer stored at build reads back as 3.0) or a
// code's decoded key (a later column of the same name replaces an earlier one). Codes
// without a key, like missing values, add nothing. `number_of(k)` and `code_of(j)` give the
// row's value in numeric column k and string column j.
JsonValue reconstruct_row(std::span<const ColumnDef> columns,
                          std::span<const ReverseDictionary> reverse, bool typed,
                          const std::function<double(uint32_t)>& number_of,
                          const std::function<uint32_t(uint32_t)>& code_of);

}  // namespace korvane::metadata
