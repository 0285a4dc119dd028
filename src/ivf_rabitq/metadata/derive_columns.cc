// Parallel parsing and column derivation for whole segments. Work is cut into fixed chunks
// of slots, and every merge of per-chunk results follows chunk order, so the output does not
// depend on the number of threads.
#include "ivf_rabitq/metadata/derive_columns.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/base/thread_pool.h"

namespace korvane::metadata {

namespace {

constexpr size_t kChunkRows = 8192;

size_t chunk_count(size_t n) { return (n + kChunkRows - 1) / kChunkRows; }

// Runs `body(i)` for every i in [0, n), in parallel on the current arena.
template <typename Body>
void for_each_index(size_t n, const Body& body) {
  parallel_for(n, 1, [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) body(i);
  });
}

// Runs `body(chunk, begin, end)` over fixed chunks of [0, n) on the current arena.
template <typename Body>
void for_each_chunk(size_t n, const Body& body) {
  for_each_index(chunk_count(n), [&](size_t chunk) {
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

// A dictionary key with its hash computed once.
struct HashedKey {
  std::string_view key;
  size_t hash;
  bool operator==(const HashedKey& other) const { return key == other.key; }
};

// Open-addressing map from hashed keys to 64-bit values, for the millions of keys that a
// high-cardinality field (titles, ids) brings: no allocation per key, unlike a node map.
// Keys are views that must outlive the map.
class FlatKeyMap {
 public:
  struct Entry {
    HashedKey key;
    uint64_t value;
    bool is_used;
  };

  // The entry of `key`, inserted with `value` when absent (second: whether inserted).
  std::pair<Entry*, bool> try_emplace(const HashedKey& key, uint64_t value) {
    if ((size_ + 1) * 2 > entries_.size()) grow();
    size_t mask = entries_.size() - 1;
    for (size_t i = key.hash & mask;; i = (i + 1) & mask) {
      Entry& e = entries_[i];
      if (!e.is_used) {
        e = Entry{key, value, true};
        ++size_;
        return {&e, true};
      }
      if (e.key.hash == key.hash && e.key.key == key.key) return {&e, false};
    }
  }

 private:
  void grow() {
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(std::max<size_t>(16, old.size() * 2), Entry{{}, 0, false});
    size_ = 0;
    for (const Entry& e : old) {
      if (e.is_used) try_emplace(e.key, e.value);
    }
  }

  std::vector<Entry> entries_;
  size_t size_ = 0;
};

// Key merging is sharded by hash so that it runs in parallel; each shard sees the chunks in
// order and so finds each key's first appearance.
constexpr size_t kShards = 64;  // = 2^6, matching shard_of
// The top bits: FlatKeyMap indexes by the low bits, which must stay varied inside a shard.
size_t shard_of(size_t hash) { return hash >> 58; }

constexpr uint64_t kFirstSeenHere = ~uint64_t{0};

// The keys of one string column as first seen inside one chunk. Keys are views into the
// rows (string values) or into `owned` (keys of other values, which must be formed).
struct LocalDictionary {
  FlatKeyMap codes;  // key -> local code
  std::vector<HashedKey> keys;                               // by local code
  std::deque<std::string> owned;
  std::vector<uint32_t> by_shard;     // local codes grouped by shard
  std::vector<uint32_t> shard_begin;  // kShards + 1 offsets into by_shard
  // Filled by the merge: (chunk << 32 | local code) of the key's first appearance, or
  // kFirstSeenHere; then the key's global code.
  std::vector<uint64_t> first;
  std::vector<uint32_t> global;

  uint32_t intern(std::string_view key, bool copy) {
    HashedKey k{key, std::hash<std::string_view>()(key)};
    auto [entry, inserted] = codes.try_emplace(k, keys.size());
    if (inserted) {
      // `key` may be a scratch buffer: keep a copy and point the entry at it.
      if (copy) entry->key.key = k.key = owned.emplace_back(key);
      keys.push_back(k);
    }
    return static_cast<uint32_t>(entry->value);
  }

  void group_by_shard() {
    shard_begin.assign(kShards + 1, 0);
    for (const HashedKey& k : keys) ++shard_begin[shard_of(k.hash) + 1];
    for (size_t s = 0; s < kShards; ++s) shard_begin[s + 1] += shard_begin[s];
    by_shard.resize(keys.size());
    std::vector<uint32_t> next(shard_begin.begin(), shard_begin.end() - 1);
    for (uint32_t code = 0; code < keys.size(); ++code) {
      by_shard[next[shard_of(keys[code].hash)]++] = code;
    }
    codes = {};  // lookups are over; the keys stay in `keys`
  }
};

struct ChunkCodes {
  std::vector<std::unique_ptr<LocalDictionary>> dicts;  // by string ordinal, created lazily
  std::vector<std::pair<uint32_t, uint32_t>> written;   // (slot, ordinal) holding a local code
};

// Inserts the keys first seen in each chunk, with their global codes, into `dict`.
// Inserting a million keys in code order would touch the bucket array at random and be
// bound by cache misses, and inserting them sorted by bucket would read the key bytes at
// random instead. So the keys are first copied, in code order, into groups of neighbouring
// buckets, and each group, small enough for the cache, is inserted in bucket order.
// (libstdc++ puts a key in bucket hash % bucket_count and hashes a std::string exactly as
// the std::string_view was hashed.) Iteration order of the map carries no meaning.
void fill_dictionary(std::vector<ChunkCodes>& chunks, size_t j, size_t n_keys,
                     std::unordered_map<std::string, uint32_t>& dict) {
  dict.reserve(n_keys);
  const size_t n_buckets = dict.bucket_count();
  // About 4096 keys per group, at most 4096 groups.
  const size_t wanted_groups = std::clamp<size_t>(n_keys / 4096, 1, 4096);
  const size_t buckets_per_group = (n_buckets + wanted_groups - 1) / wanted_groups;
  const size_t n_groups = (n_buckets + buckets_per_group - 1) / buckets_per_group;
  struct Pending {
    size_t bucket;
    size_t offset;  // of the key bytes in the group's arena
    size_t size;
    uint32_t code;
  };
  std::vector<std::vector<Pending>> pending(n_groups);
  std::vector<std::string> arenas(n_groups);
  for (ChunkCodes& chunk : chunks) {
    LocalDictionary* d = chunk.dicts[j].get();
    if (d == nullptr) continue;
    for (size_t i = 0; i < d->keys.size(); ++i) {
      if (d->first[i] != kFirstSeenHere) continue;
      const HashedKey& k = d->keys[i];
      size_t bucket = k.hash % n_buckets;
      size_t g = bucket / buckets_per_group;
      pending[g].push_back({bucket, arenas[g].size(), k.key.size(), d->global[i]});
      arenas[g].append(k.key);
    }
  }
  for (size_t g = 0; g < n_groups; ++g) {
    std::sort(pending[g].begin(), pending[g].end(), [](const Pending& a, const Pending& b) {
      return a.bucket != b.bucket ? a.bucket < b.bucket : a.code < b.code;
    });
    std::string_view arena = arenas[g];
    for (const Pending& p : pending[g]) dict.emplace(arena.substr(p.offset, p.size), p.code);
    pending[g] = {};
    arenas[g] = {};
  }
}

// Numbers every key of string column `j` by first appearance over the chunks in order, and
// fills the column's dictionary. Parallel over shards, then over chunks.
void merge_dictionaries(std::vector<ChunkCodes>& chunks, size_t j, ColumnDef& column) {
  auto dict_of = [&](size_t chunk) { return chunks[chunk].dicts[j].get(); };
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (LocalDictionary* d = dict_of(c)) d->first.assign(d->keys.size(), kFirstSeenHere);
  }
  for_each_index(kShards, [&](size_t shard) {
    FlatKeyMap seen;
    for (size_t c = 0; c < chunks.size(); ++c) {
      LocalDictionary* d = dict_of(c);
      if (d == nullptr) continue;
      for (uint32_t i = d->shard_begin[shard]; i < d->shard_begin[shard + 1]; ++i) {
        uint32_t code = d->by_shard[i];
        auto [entry, inserted] = seen.try_emplace(d->keys[code], (uint64_t{c} << 32) | code);
        if (!inserted) d->first[code] = entry->value;
      }
    }
  });
  // Keys first seen in a chunk take the next codes after those of all earlier chunks, in
  // their order of appearance inside the chunk.
  std::vector<uint32_t> base(chunks.size() + 1, 0);
  for_each_index(chunks.size(), [&](size_t c) {
    LocalDictionary* d = dict_of(c);
    if (d == nullptr) return;
    base[c + 1] = static_cast<uint32_t>(std::count(d->first.begin(), d->first.end(), kFirstSeenHere));
  });
  for (size_t c = 0; c < chunks.size(); ++c) base[c + 1] += base[c];
  for_each_index(chunks.size(), [&](size_t c) {
    LocalDictionary* d = dict_of(c);
    if (d == nullptr) return;
    d->global.assign(d->keys.size(), 0);
    uint32_t next = base[c];
    for (size_t i = 0; i < d->keys.size(); ++i) {
      if (d->first[i] == kFirstSeenHere) d->global[i] = next++;
    }
  });
  for_each_index(chunks.size(), [&](size_t c) {
    LocalDictionary* d = dict_of(c);
    if (d == nullptr) return;
    for (size_t i = 0; i < d->keys.size(); ++i) {
      uint64_t f = d->first[i];
      if (f != kFirstSeenHere) d->global[i] = dict_of(f >> 32)->global[f & 0xFFFFFFFFu];
    }
  });
  fill_dictionary(chunks, j, base.back(), column.dict);
}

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
  std::vector<std::unordered_map<std::string_view, uint8_t>> chunk_marks(n_chunks);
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

  // 2. Columns in ascending byte order of their keys (string_view compares bytes as
  // unsigned), numeric before string for one key.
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
  // keys are merged (merge_dictionaries), and the chunk-local codes rewritten.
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
        uint32_t code;
        if (m.second.is_string()) {
          code = local.dicts[j]->intern(m.second.as_string(), /*copy=*/false);
        } else {
          key.clear();
          append_dictionary_key(m.second, typed, key);
          code = local.dicts[j]->intern(key, /*copy=*/true);
        }
        out.codes[j][s] = code;
        local.written.emplace_back(static_cast<uint32_t>(s), static_cast<uint32_t>(j));
      }
    }
    for (auto& dict : local.dicts) {
      if (dict) dict->group_by_shard();
    }
  });

  size_t j = 0;
  for (ColumnDef& c : out.columns) {
    if (!c.is_numeric) merge_dictionaries(chunk_codes, j++, c);
  }
  for_each_index(n_chunks, [&](size_t chunk) {
    ChunkCodes& local = chunk_codes[chunk];
    for (const auto& [slot, ordinal] : local.written) {
      uint32_t& code = out.codes[ordinal][slot];
      code = local.dicts[ordinal]->global[code];
    }
    local = ChunkCodes();  // free the chunk's keys early, on this worker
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
