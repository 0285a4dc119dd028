// Dictionary keys, row values, interning and reverse dictionaries of the typed metadata
// columns.
#include "ivf_rabitq/metadata/columns.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <unordered_set>

namespace korvane::metadata {

double missing_number() { return std::bit_cast<double>(kMissingNumberBits); }

void append_dictionary_key(const JsonValue& value, bool typed, std::string& out) {
  switch (value.type()) {
    case JsonType::kString:
      out.append(value.as_string());
      return;
    case JsonType::kBool:
      if (typed) out.push_back(kTypedBoolPrefix);
      out.append(value.as_bool() ? "true" : "false");
      return;
    case JsonType::kInt:
    case JsonType::kUint:
    case JsonType::kDouble:
      if (typed) out.push_back(kTypedNumberPrefix);
      append_canonical_json(value, out);
      return;
    default:
      if (typed) out.push_back(kTypedCompoundPrefix);
      append_canonical_json(value, out);
      return;
  }
}

std::string dictionary_key(const JsonValue& value, bool typed) {
  std::string out;
  append_dictionary_key(value, typed, out);
  return out;
}

JsonValue decode_dictionary_key(std::string_view key, bool typed) {
  if (typed && !key.empty()) {
    char first = key[0];
    if (first == kTypedCompoundPrefix || first == kTypedNumberPrefix) {
      Result<JsonValue> parsed = parse_json(key.substr(1));
      if (parsed.ok()) return std::move(parsed).value();
    } else if (first == kTypedBoolPrefix) {
      return JsonValue::boolean(key.substr(1) == "true");
    }
  }
  return JsonValue::string(std::string(key));
}

std::string dictionary_label(std::string_view key, bool typed) {
  JsonValue v = decode_dictionary_key(key, typed);
  if (v.is_string()) return v.as_string();
  return canonical_json(v);
}

FieldColumns find_columns(std::span<const ColumnDef> columns, std::string_view name) {
  FieldColumns found;
  int32_t n_numeric = 0;
  int32_t n_strings = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnDef& c = columns[i];
    if (c.is_numeric) {
      if (found.numeric_ordinal < 0 && c.name == name) {
        found.numeric_ordinal = n_numeric;
        found.numeric_index = static_cast<int32_t>(i);
      }
      ++n_numeric;
    } else {
      if (found.string_ordinal < 0 && c.name == name) {
        found.string_ordinal = n_strings;
        found.string_index = static_cast<int32_t>(i);
      }
      ++n_strings;
    }
  }
  return found;
}

ColumnCounts count_columns(std::span<const ColumnDef> columns) {
  ColumnCounts counts;
  for (const ColumnDef& c : columns) {
    if (c.is_numeric) {
      ++counts.numeric;
    } else {
      ++counts.strings;
    }
  }
  return counts;
}

void ColumnLookup::sync(std::span<const ColumnDef> columns) {
  if (columns.size() < indexed_) *this = ColumnLookup();
  for (size_t i = indexed_; i < columns.size(); ++i) {
    const ColumnDef& c = columns[i];
    auto it = by_name_.find(std::string_view(c.name));
    if (it == by_name_.end()) it = by_name_.emplace(c.name, Field{}).first;
    Field& field = it->second;
    const int32_t index = static_cast<int32_t>(i);
    // The first column of each kind under a name is the one looked up; later ones mark
    // the name as repeated.
    int32_t& first_index = c.is_numeric ? field.where.numeric_index : field.where.string_index;
    int32_t& first_ordinal =
        c.is_numeric ? field.where.numeric_ordinal : field.where.string_ordinal;
    uint32_t& count = c.is_numeric ? counts_.numeric : counts_.strings;
    if (first_index < 0) {
      first_index = index;
      first_ordinal = static_cast<int32_t>(count);
    } else {
      field.repeated = true;
    }
    ++count;
  }
  indexed_ = columns.size();
}

const ColumnLookup::Field* ColumnLookup::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &it->second;
}

namespace {

// Calls visit(index, ordinal) for each column of one kind named `name`: the one the lookup
// holds, or, for a name a damaged list repeats, every one of them in list order.
template <typename Visit>
void for_each_column_named(std::span<const ColumnDef> columns, std::string_view name,
                           const ColumnLookup::Field& field, bool numeric, const Visit& visit) {
  const int32_t index = numeric ? field.where.numeric_index : field.where.string_index;
  if (index < 0) return;
  if (!field.repeated) {
    visit(static_cast<size_t>(index),
          static_cast<uint32_t>(numeric ? field.where.numeric_ordinal
                                        : field.where.string_ordinal));
    return;
  }
  uint32_t ordinal = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].is_numeric != numeric) continue;
    if (columns[i].name == name) visit(i, ordinal);
    ++ordinal;
  }
}

// Whether a field's value goes into its string columns: not null, and not a number that a
// numeric column of the same name holds.
bool goes_to_string_columns(const JsonValue& value, const ColumnLookup::Field& field) {
  return !value.is_null() && !(value.is_number() && field.where.numeric_index >= 0);
}

}  // namespace

void column_values(const JsonValue& row, std::span<const ColumnDef> columns,
                   const ColumnLookup& lookup, bool typed, RowValues& out) {
  out.numbers.clear();
  out.codes.clear();
  out.counts = lookup.counts();
  if (!row.is_object()) return;
  std::string key;
  for (const JsonValue::Member& m : row.as_object()) {
    const ColumnLookup::Field* field = lookup.find(m.first);
    if (field == nullptr) continue;
    const JsonValue& v = m.second;
    if (v.is_number()) {
      for_each_column_named(columns, m.first, *field, true, [&](size_t, uint32_t ordinal) {
        out.numbers.emplace_back(ordinal, v.to_double());
      });
    }
    if (!goes_to_string_columns(v, *field)) continue;
    key.clear();
    append_dictionary_key(v, typed, key);
    for_each_column_named(columns, m.first, *field, false, [&](size_t i, uint32_t ordinal) {
      auto it = columns[i].dict.find(key);
      if (it != columns[i].dict.end()) out.codes.emplace_back(ordinal, it->second);
    });
  }
}

void dense_values(const RowValues& values, std::vector<double>& numbers,
                  std::vector<uint32_t>& codes) {
  numbers.assign(values.counts.numeric, missing_number());
  codes.assign(values.counts.strings, kMissingCode);
  for (const auto& [k, v] : values.numbers) numbers[k] = v;
  for (const auto& [j, code] : values.codes) codes[j] = code;
}

namespace {

// The walk over a row that interning makes (the row is an object): for each non-null field,
// on_key(i, key) for every string column i that takes its value, with the value's key; then,
// when `skip_fields` lets the field have a column and it has none of its kind,
// on_missing(member). Either returns false to stop the walk, which then returns false.
// `columns` is a vector or span; on_missing may append to the vector (and sync the lookup).
template <typename Columns, typename OnKey, typename OnMissing>
bool walk_interning(Columns& columns, const ColumnLookup& lookup, const FieldSet* skip_fields,
                    const JsonValue& row, bool typed, const OnKey& on_key,
                    const OnMissing& on_missing) {
  std::string key;
  for (const JsonValue::Member& m : row.as_object()) {
    if (m.second.is_null()) continue;
    const ColumnLookup::Field* field = lookup.find(m.first);
    if (field != nullptr && goes_to_string_columns(m.second, *field)) {
      key.clear();
      append_dictionary_key(m.second, typed, key);
      bool go_on = true;
      for_each_column_named(std::span<const ColumnDef>(columns), m.first, *field, false,
                            [&](size_t i, uint32_t) { go_on = go_on && on_key(i, key); });
      if (!go_on) return false;
    }
    if (skip_fields == nullptr || skip_fields->contains(m.first)) continue;
    const int32_t index = field == nullptr          ? -1
                          : m.second.is_number()    ? field->where.numeric_index
                                                    : field->where.string_index;
    if (index < 0 && !on_missing(m)) return false;
  }
  return true;
}

}  // namespace

bool needs_interning(std::span<const ColumnDef> columns, const ColumnLookup& lookup,
                     const FieldSet* skip_fields, const JsonValue& row, bool typed) {
  // A lookup behind its list would also give a non-object row too few columns.
  if (!lookup.covers(columns)) return true;
  if (!row.is_object()) return false;
  return !walk_interning(
      columns, lookup, skip_fields, row, typed,
      [&](size_t i, const std::string& key) { return columns[i].dict.contains(key); },
      [](const JsonValue::Member&) { return false; });
}

bool intern_row(std::vector<ColumnDef>& columns, ColumnLookup& lookup,
                const FieldSet* skip_fields, const JsonValue& row, bool typed) {
  lookup.sync(columns);
  if (!row.is_object()) return false;
  bool changed = false;
  // Keys are unique within a row, so the column a field adds is never one that another field
  // of the row looks up.
  walk_interning(
      columns, lookup, skip_fields, row, typed,
      [&](size_t i, const std::string& key) {
        // The next code is the dictionary's size: codes stay dense and in arrival order.
        ColumnDef& c = columns[i];
        changed |= c.dict.try_emplace(key, static_cast<uint32_t>(c.dict.size())).second;
        return true;
      },
      [&](const JsonValue::Member& m) {
        ColumnDef added;
        added.name = m.first;
        added.is_numeric = m.second.is_number();
        if (!added.is_numeric) added.dict.emplace(dictionary_key(m.second, typed), 0u);
        columns.push_back(std::move(added));
        lookup.sync(columns);
        changed = true;
        return true;
      });
  return changed;
}

void append_row_values(const RowValues& values, size_t row,
                       std::vector<storage::DeltaNumbers>& numbers,
                       std::vector<storage::DeltaCodes>& codes) {
  if (numbers.size() < values.counts.numeric) numbers.resize(values.counts.numeric);
  if (codes.size() < values.counts.strings) codes.resize(values.counts.strings);
  for (const auto& [k, v] : values.numbers) numbers[k].set(row, v);
  for (const auto& [j, code] : values.codes) codes[j].set(row, code);
}

ReverseDictionary::ReverseDictionary(std::vector<std::pair<uint32_t, std::string>> entries)
    : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end());
  // After the sort, the smallest key of a repeated code comes first: keep it.
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 entries_.end());
  for (size_t i = 0; i < entries_.size() && is_dense_; ++i) is_dense_ = entries_[i].first == i;
}

const std::string* ReverseDictionary::find(uint32_t code) const {
  if (is_dense_) return code < entries_.size() ? &entries_[code].second : nullptr;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), code,
                             [](const auto& e, uint32_t c) { return e.first < c; });
  return it != entries_.end() && it->first == code ? &it->second : nullptr;
}

std::vector<ReverseDictionary> reverse_dictionaries(std::span<const ColumnDef> columns) {
  std::vector<ReverseDictionary> out;
  for (const ColumnDef& c : columns) {
    if (c.is_numeric) continue;
    std::vector<std::pair<uint32_t, std::string>> entries;
    entries.reserve(c.dict.size());
    for (const auto& [key, code] : c.dict) entries.emplace_back(code, key);
    out.emplace_back(std::move(entries));
  }
  return out;
}

std::optional<std::vector<ReverseDictionary>> reverse_dictionaries_bounded(
    std::span<const ColumnDef> columns, std::span<const std::vector<uint32_t>> codes_needed,
    uint64_t* remaining_budget) {
  std::vector<ReverseDictionary> out;
  size_t ordinal = 0;
  for (const ColumnDef& c : columns) {
    if (c.is_numeric) continue;
    std::vector<std::pair<uint32_t, std::string>> entries;
    if (ordinal < codes_needed.size() && !codes_needed[ordinal].empty()) {
      std::unordered_set<uint32_t> wanted(codes_needed[ordinal].begin(),
                                          codes_needed[ordinal].end());
      wanted.erase(kMissingCode);
      // Walk the dictionary rather than probing it by code: it maps keys to codes.
      for (const auto& [key, code] : c.dict) {
        if (wanted.empty()) break;
        if (wanted.erase(code) == 0) continue;
        if (*remaining_budget < key.size()) return std::nullopt;
        *remaining_budget -= key.size();
        entries.emplace_back(code, key);
      }
    }
    out.emplace_back(std::move(entries));
    ++ordinal;
  }
  return out;
}

JsonValue reconstruct_row(std::span<const ColumnDef> columns,
                          std::span<const ReverseDictionary> reverse, bool typed,
                          const std::function<double(uint32_t)>& number_of,
                          const std::function<uint32_t(uint32_t)>& code_of) {
  JsonValue row = JsonValue::object({});
  uint32_t k = 0;
  uint32_t j = 0;
  for (const ColumnDef& c : columns) {
    if (c.is_numeric) {
      double v = number_of(k++);
      if (std::isfinite(v)) row.set(c.name, JsonValue::number(v));
      continue;
    }
    uint32_t code = code_of(j);
    const std::string* key =
        code != kMissingCode && j < reverse.size() ? reverse[j].find(code) : nullptr;
    ++j;
    if (key != nullptr) row.set(c.name, decode_dictionary_key(*key, typed));
  }
  return row;
}

}  // namespace korvane::metadata
