// Parallel parsing and column derivation for whole segments. Work is cut into fixed chunks
// of slots so that every phase is deterministic: per-chunk results are merged in chunk order.
#include "ivf_rabitq/metadata/derive_columns.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "ivf_rabitq/base/strings.h"

namespace korvane::metadata {

namespace {

constexpr size_t kChunkRows = 8192;

size_t chunk_count(size_t n) { return (n + kChunkRows - 1) / kChunkRows; }

// Runs `body(chunk, begin, end)` over fixed chunks of [0, n) on the current arena.
template <typename Body>
void for_each_chunk(size_t n, const Body& body) {
  tbb::parallel_for(size_t{0}, chunk_count(n), [&](size_t chunk) {
    size_t begin = chunk * kChunkRows;
    body(chunk, begin, std::min(n, begin + kChunkRows));
  });
}

constexpr uint8_t kHasNumbers = 1;
constexpr uint8_t kHasOthers = 2;

// Where one field's values go. Sorted by name, names unique.
struct FieldPlan {
  std::string_view name;
  int32_t numeric_ordinal;  // -1: none
  int32_t string_ordinal;   // -1: none
};

const FieldPlan* find_plan(const std::vector<FieldPlan>& plans, std::string_view name) {
  auto it = std::lower_bound(plans.begin(), plans.end(), name,
                             [](const FieldPlan& p, std::string_view n) { return p.name < n; });
  return it != plans.end() && it->name == name ? &*it : nullptr;
}

// The dictionary of one string column as first seen inside one chunk.
struct LocalDictionary {
  std::unordered_map<std::string, uint32_t> codes;
  std::vector<const std::string*> keys;  // in order of first appearance in the chunk
};

struct ChunkCodes {
  std::vector<std::unique_ptr<LocalDictionary>> dicts;  // by string ordinal, created lazily
  std::vector<std::pair<uint32_t, uint32_t>> written;   // (slot, string ordinal) holding a local code
};

}  // namespace

Result<ParsedRows> parse_metadata_rows(std::span<const std::string_view> texts) {
  ParsedRows parsed;
  parsed.values.resize(texts.size());
  parsed.texts.resize(texts.size());
  std::atomic<size_t> first_bad{texts.size()};
  for_each_chunk(texts.size(), [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      Result<JsonValue> v = parse_json(texts[i]);
      if (!v.ok()) {
        size_t seen = first_bad.load(std::memory_order_relaxed);
        while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
        }
        return;  // the rest of this chunk cannot hold a lower failing row
      }
      parsed.texts[i] = canonical_json(*v);
      parsed.values[i] = std::move(v).value();
    }
  });
  size_t bad = first_bad.load();
  if (bad < texts.size()) {
    return Error::invalid_input(str_cat("build: metadata[", bad, "] is not valid JSON (",
                                        parse_json(texts[bad]).error().message(),
                                        "); pass \"{}\" or \"null\" explicitly"));
  }
  return parsed;
}

DerivedColumns derive_columns(std::span<const JsonValue> rows,
                              std::span<const uint32_t> slot_order, const FieldSet& skip_index,
                              bool typed) {
  const size_t n = slot_order.size();
  const size_t n_chunks = chunk_count(n);

  // 1. Mark every key by the kinds of its non-null values. Keys are views into `rows`.
  std::vector<std::map<std::string_view, uint8_t>> chunk_marks(n_chunks);
  for_each_chunk(n, [&](size_t chunk, size_t begin, size_t end) {
    auto& marks = chunk_marks[chunk];
    for (size_t s = begin; s < end; ++s) {
      const JsonValue& row = rows[slot_order[s]];
      if (!row.is_object()) continue;
      for (const JsonValue::Member& m : row.as_object()) {
        if (m.second.is_null()) continue;
        marks[m.first] |= m.second.is_number() ? kHasNumbers : kHasOthers;
      }
    }
  });
  std::map<std::string_view, uint8_t> marks;
  for (auto& chunk : chunk_marks) {
    for (const auto& [key, kinds] : chunk) marks[key] |= kinds;
  }
  chunk_marks.clear();

  // 2. Columns in ascending byte order of their keys (std::map over string_view compares
  // bytes as unsigned), numeric before string for one key.
  DerivedColumns out;
  std::vector<FieldPlan> plans;
  int32_t n_numeric = 0;
  int32_t n_strings = 0;
  for (const auto& [key, kinds] : marks) {
    if (skip_index.contains(key)) continue;
    FieldPlan plan{key, -1, -1};
    if (kinds & kHasNumbers) {
      plan.numeric_ordinal = n_numeric++;
      out.columns.push_back(ColumnDef{std::string(key), true, {}});
    }
    if (kinds & kHasOthers) {
      plan.string_ordinal = n_strings++;
      out.columns.push_back(ColumnDef{std::string(key), false, {}});
    }
    plans.push_back(plan);
  }

  // 3. Arrays filled with the missing values.
  out.numbers.assign(static_cast<size_t>(n_numeric), std::vector<double>(n, missing_number()));
  out.codes.assign(static_cast<size_t>(n_strings), std::vector<uint32_t>(n, kMissingCode));

  // 4. Values in slot order. String codes are first numbered per chunk, then the chunks'
  // dictionaries are merged in chunk order, which numbers keys by first appearance in slot
  // order whatever the chunking, and finally the chunk-local codes are rewritten.
  std::vector<ChunkCodes> chunk_codes(n_chunks);
  for_each_chunk(n, [&](size_t chunk, size_t begin, size_t end) {
    ChunkCodes& local = chunk_codes[chunk];
    local.dicts.resize(static_cast<size_t>(n_strings));
    std::string key;
    for (size_t s = begin; s < end; ++s) {
      const JsonValue& row = rows[slot_order[s]];
      if (!row.is_object()) continue;
      for (const JsonValue::Member& m : row.as_object()) {
        if (m.second.is_null()) continue;
        const FieldPlan* plan = find_plan(plans, m.first);
        if (plan == nullptr) continue;  // a skip_index field
        if (m.second.is_number() && plan->numeric_ordinal >= 0) {
          out.numbers[static_cast<size_t>(plan->numeric_ordinal)][s] = m.second.to_double();
          continue;  // a number never goes to the string column when a numeric one exists
        }
        if (plan->string_ordinal < 0) continue;
        auto j = static_cast<size_t>(plan->string_ordinal);
        if (!local.dicts[j]) local.dicts[j] = std::make_unique<LocalDictionary>();
        LocalDictionary& dict = *local.dicts[j];
        key.clear();
        append_dictionary_key(m.second, typed, key);
        auto [it, inserted] = dict.codes.try_emplace(key, static_cast<uint32_t>(dict.keys.size()));
        if (inserted) dict.keys.push_back(&it->first);
        out.codes[j][s] = it->second;
        local.written.emplace_back(static_cast<uint32_t>(s), static_cast<uint32_t>(j));
      }
    }
  });

  std::vector<std::vector<std::vector<uint32_t>>> remaps(n_chunks);
  // String column j sits at a known position of the list; find it once.
  std::vector<ColumnDef*> string_columns;
  for (ColumnDef& c : out.columns) {
    if (!c.is_numeric) string_columns.push_back(&c);
  }
  for (size_t chunk = 0; chunk < n_chunks; ++chunk) {
    for (size_t j = 0; j < string_columns.size(); ++j) {
      const auto& local = chunk_codes[chunk].dicts[j];
      if (!local) continue;
      auto& dict = string_columns[j]->dict;
      if (remaps[chunk].empty()) remaps[chunk].resize(string_columns.size());
      std::vector<uint32_t>& remap = remaps[chunk][j];
      remap.reserve(local->keys.size());
      for (const std::string* key : local->keys) {
        auto [it, inserted] = dict.try_emplace(*key, static_cast<uint32_t>(dict.size()));
        remap.push_back(it->second);
      }
    }
  }
  tbb::parallel_for(size_t{0}, n_chunks, [&](size_t chunk) {
    for (const auto& [slot, j] : chunk_codes[chunk].written) {
      uint32_t& code = out.codes[j][slot];
      code = remaps[chunk][j][code];
    }
    chunk_codes[chunk] = ChunkCodes();  // free the chunk's keys early
  });
  return out;
}

MetaTextFiles encode_meta_texts(std::span<const std::string> texts,
                                std::span<const uint32_t> slot_order) {
  MetaTextFiles files;
  size_t total = 0;
  for (uint32_t row : slot_order) total += texts[row].size();
  files.meta.resize(total);
  files.meta_off.resize((slot_order.size() + 1) * 8);
  uint64_t offset = 0;
  std::memcpy(files.meta_off.data(), &offset, 8);
  for (size_t s = 0; s < slot_order.size(); ++s) {
    const std::string& t = texts[slot_order[s]];
    if (!t.empty()) std::memcpy(files.meta.data() + offset, t.data(), t.size());
    offset += t.size();
    std::memcpy(files.meta_off.data() + (s + 1) * 8, &offset, 8);
  }
  return files;
}

}  // namespace korvane::metadata
