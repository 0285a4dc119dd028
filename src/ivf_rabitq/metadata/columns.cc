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

namespace {

// The names of a list's columns of one kind, sorted, for lookups in O(log C): a row's
// values are computed per add, and a list can hold many columns.
class ColumnNames {
 public:
  ColumnNames(std::span<const ColumnDef> columns, bool numeric) {
    for (const ColumnDef& c : columns) {
      if (c.is_numeric == numeric) names_.push_back(c.name);
    }
    std::sort(names_.begin(), names_.end());
  }
  bool contains(std::string_view name) const {
    return std::binary_search(names_.begin(), names_.end(), name);
  }

 private:
  std::vector<std::string_view> names_;
};

// The field's value when it can go into a string column: present, not null, and not a
// number that a numeric column of the same name already holds.
const JsonValue* string_column_value(const JsonValue& row, const ColumnNames& numeric_names,
                                     const ColumnDef& column) {
  const JsonValue* v = row.find(column.name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (v->is_number() && numeric_names.contains(column.name)) return nullptr;
  return v;
}

}  // namespace

void column_values(const JsonValue& row, std::span<const ColumnDef> columns, bool typed,
                   RowValues& out) {
  out.numbers.clear();
  out.codes.clear();
  const bool is_object = row.is_object();
  const ColumnNames numeric_names(is_object ? columns : std::span<const ColumnDef>(), true);
  std::string key;
  for (const ColumnDef& c : columns) {
    if (c.is_numeric) {
      const JsonValue* v = is_object ? row.find(c.name) : nullptr;
      out.numbers.push_back(v != nullptr && v->is_number() ? v->to_double() : missing_number());
      continue;
    }
    const JsonValue* v = is_object ? string_column_value(row, numeric_names, c) : nullptr;
    uint32_t code = kMissingCode;
    if (v != nullptr) {
      key.clear();
      append_dictionary_key(*v, typed, key);
      auto it = c.dict.find(key);
      if (it != c.dict.end()) code = it->second;
    }
    out.codes.push_back(code);
  }
}

RowValues column_values(const JsonValue& row, std::span<const ColumnDef> columns, bool typed) {
  RowValues out;
  column_values(row, columns, typed, out);
  return out;
}

bool intern_row(std::vector<ColumnDef>& columns, const FieldSet* skip_fields,
                const JsonValue& row, bool typed) {
  if (!row.is_object()) return false;
  bool changed = false;
  const ColumnNames numeric_names(columns, true);
  for (ColumnDef& c : columns) {
    if (c.is_numeric) continue;
    const JsonValue* v = string_column_value(row, numeric_names, c);
    if (v == nullptr) continue;
    // The next code is the dictionary's size, which keeps codes dense and in arrival order.
    auto [it, inserted] =
        c.dict.try_emplace(dictionary_key(*v, typed), static_cast<uint32_t>(c.dict.size()));
    changed |= inserted;
  }
  if (skip_fields == nullptr) return changed;
  // Names are views into `columns`, which grows below: collect the additions first.
  std::vector<ColumnDef> added_columns;
  {
    const ColumnNames string_names(columns, false);
    for (const JsonValue::Member& m : row.as_object()) {
      if (m.second.is_null() || skip_fields->contains(m.first)) continue;
      const bool is_number = m.second.is_number();
      if (is_number ? numeric_names.contains(m.first) : string_names.contains(m.first)) continue;
      ColumnDef added;
      added.name = m.first;
      added.is_numeric = is_number;
      if (!is_number) added.dict.emplace(dictionary_key(m.second, typed), 0u);
      added_columns.push_back(std::move(added));
    }
  }
  for (ColumnDef& c : added_columns) {
    columns.push_back(std::move(c));
    changed = true;
  }
  return changed;
}

void append_row_values(const RowValues& values, size_t row,
                       std::vector<storage::DeltaNumbers>& numbers,
                       std::vector<storage::DeltaCodes>& codes) {
  if (numbers.size() < values.numbers.size()) numbers.resize(values.numbers.size());
  if (codes.size() < values.codes.size()) codes.resize(values.codes.size());
  for (size_t k = 0; k < values.numbers.size(); ++k) numbers[k].set(row, values.numbers[k]);
  for (size_t j = 0; j < values.codes.size(); ++j) codes[j].set(row, values.codes[j]);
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
