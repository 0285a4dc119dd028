// Reads of rows by id and by filter over one opened state. Lock order: ivf_index.h.
#include "ivf_rabitq/index/queries.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/row_filter.h"
#include "ivf_rabitq/index/search.h"
#include "ivf_rabitq/metadata/columns.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/storage/base_files.h"

namespace korvane::index {

namespace {

constexpr uint64_t kMaxUnits = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kNullText = "null";

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMaxUnits - b ? kMaxUnits : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMaxUnits : out;
}

// --- Batch lookup -------------------------------------------------------------------------

// Batches from this size look their main rows up by one walk over the id-hash table in hash
// order; smaller ones by a binary search each.
constexpr size_t kSortedLookupIds = 64;

template <typename Id>
bool main_slot_holds(const IvfIndex& state, uint32_t slot, const Id& id) {
  return slot < state.main_count && state.main_id(slot) == std::string_view(id);
}

// Random reads of many ids run at the speed of memory: every id costs a few cache and TLB
// misses in the mapped files (ids_off.bin and ids.bin, meta_off.bin and meta.bin). The loops
// below load what id i + kTouchAhead will read while they work on id i, so the misses of
// several ids overlap. Plain loads, not prefetch hints: a hint that misses the TLB is
// dropped. The loaded bytes go to a sink that the compiler must keep.
constexpr size_t kTouchAhead = 8;

inline void keep_sink(uint64_t sink) { asm volatile("" : : "r"(sink)); }

// Loads the ids_off.bin entry of a main slot.
inline uint64_t touch_id_offset(const IvfIndex& state, uint32_t slot) {
  if (!state.ids_files.has_value() || slot >= state.main_count) return 0;
  return state.ids_files->offset(slot);
}
// Loads the first id byte of a main slot (its offsets are loaded by then).
inline uint64_t touch_id_bytes(const IvfIndex& state, uint32_t slot) {
  if (!state.ids_files.has_value() || slot >= state.main_count) return 0;
  const std::string_view id = state.ids_files->id(slot);
  return id.empty() ? 0 : static_cast<uint8_t>(id[0]);
}

// The first record at or after `from` whose hash is not below `hash`: galloping forward from
// `from`, then a binary search inside the last step.
uint64_t gallop_lower_bound(const MainIdHash& table, uint64_t from, uint64_t hash) {
  const uint64_t size = table.size();
  if (from >= size || table.hash_at(from) >= hash) return from;
  // Invariant: hash_at(lo) < hash; the answer lies in (lo, hi].
  uint64_t lo = from;
  uint64_t step = 1;
  uint64_t hi = from + 1;
  while (hi < size && table.hash_at(hi) < hash) {
    lo = hi;
    step *= 2;
    hi = step > size - lo ? size : lo + step;
  }
  uint64_t first = lo + 1;
  uint64_t last = std::min(hi, size);
  while (first < last) {
    const uint64_t mid = first + (last - first) / 2;
    if (table.hash_at(mid) < hash) first = mid + 1; else last = mid;
  }
  return first;
}

template <typename Id>
std::vector<Slot> lookup_slots_impl(const IvfIndex& state, std::span<const Id> ids)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu) {
  std::vector<Slot> slots(ids.size(), kNoSlot);
  // Delta rows first (they supersede main rows), remembering the hashes of the rest.
  std::vector<std::pair<uint64_t, uint32_t>> pending;  // (hash, position)
  pending.reserve(ids.size());
  const bool has_delta = !state.id_map.empty();
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string_view id(ids[i]);
    const uint64_t hash = fnv1a64(id);
    if (has_delta) {
      if (std::optional<Slot> s = lookup_delta_slot_locked(state, id, hash)) {
        slots[i] = *s;
        continue;
      }
    }
    pending.emplace_back(hash, static_cast<uint32_t>(i));
  }
  const MainIdHash& table = state.main_id_hash;
  if (table.size() == 0 || pending.empty()) return slots;
  auto resolve = [&](uint64_t first, uint64_t hash, uint32_t pos) {
    const std::string_view id(ids[pos]);
    for (uint64_t r = first; r < table.size() && table.hash_at(r) == hash; ++r) {
      const uint32_t slot = table.slot_at(r);
      if (main_slot_holds(state, slot, id)) {
        slots[pos] = slot;
        return;
      }
    }
  };
  if (pending.size() < kSortedLookupIds) {
    for (const auto& [hash, pos] : pending) resolve(table.equal_range(hash).first, hash, pos);
    return slots;
  }
  std::sort(pending.begin(), pending.end());
  std::vector<uint64_t> firsts(pending.size());
  uint64_t cursor = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    cursor = gallop_lower_bound(table, cursor, pending[i].first);
    firsts[i] = cursor;
  }
  // The candidate slot of entry i (its first record), to load ahead; any slot will do when
  // the hash is absent.
  auto candidate = [&](size_t i) {
    return firsts[i] < table.size() ? table.slot_at(firsts[i]) : kNoSlot;
  };
  uint64_t sink = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i + 2 * kTouchAhead < pending.size()) {
      sink += touch_id_offset(state, candidate(i + 2 * kTouchAhead));
    }
    if (i + kTouchAhead < pending.size()) sink += touch_id_bytes(state, candidate(i + kTouchAhead));
    resolve(firsts[i], pending[i].first, pending[i].second);
  }
  keep_sink(sink);
  return slots;
}

void drop_dead(const IvfIndex& state, std::vector<Slot>& slots)
    KORVANE_REQUIRES_SHARED(state.tombstones_mu) {
  if (state.tombstones.empty()) return;
  for (Slot& s : slots) {
    if (s != kNoSlot && state.tombstones.contains(s)) s = kNoSlot;
  }
}

// Loads the meta_off.bin entries of a main slot with stored texts.
inline uint64_t touch_meta_offsets(const IvfIndex& state, Slot slot) {
  const metadata::MainMetadata& main = state.main_meta;
  if (slot >= main.n_rows || !main.texts.has_value()) return 0;
  std::optional<std::string_view> text = main.texts->raw_text(slot);
  return text.has_value() ? text->size() : 0;
}
// Loads the first text byte of a main slot (its offsets are loaded by then).
inline uint64_t touch_meta_bytes(const IvfIndex& state, Slot slot) {
  const metadata::MainMetadata& main = state.main_meta;
  if (slot >= main.n_rows || !main.texts.has_value()) return 0;
  std::optional<std::string_view> text = main.texts->raw_text(slot);
  return text.has_value() && !text->empty() ? static_cast<uint8_t>((*text)[0]) : 0;
}

// Borrows the delta's texts: requires delta_mu held (shared) for as long as it is used.
metadata::MetaReadContext read_context(const IvfIndex& state,
                                       std::span<const metadata::ReverseDictionary> reverse)
    KORVANE_REQUIRES_SHARED(state.delta_mu) {
  metadata::MetaReadContext ctx;
  ctx.main = &state.main_meta;
  ctx.reverse = reverse;
  ctx.delta_texts = state.delta.meta_texts;
  ctx.delta_count = state.delta.count();
  return ctx;
}

Error over_budget() { return Error::invalid_input("search result exceeds max_result_bytes"); }

// --- Scans --------------------------------------------------------------------------------

// Main slots per task of a parallel scan. Fixed, so the split never depends on the pool.
constexpr uint64_t kScanChunkRows = 32768;

uint64_t chunk_count(uint64_t rows) { return (rows + kScanChunkRows - 1) / kScanChunkRows; }

// The admitted main slots of [begin, end), in order; in parallel chunks.
std::vector<Slot> parallel_slots(const RowAdmission& admission, uint64_t begin, uint64_t end) {
  const uint64_t chunks = chunk_count(end - begin);
  std::vector<std::vector<Slot>> parts(chunks);
  parallel_for(chunks, 1, [&](size_t first, size_t last) {
    for (size_t c = first; c < last; ++c) {
      const uint64_t b = begin + c * kScanChunkRows;
      const uint64_t e = std::min(end, b + kScanChunkRows);
      admission.for_each_admitted(
          b, e, [&](uint64_t s) { parts[c].push_back(static_cast<Slot>(s)); });
    }
  });
  std::vector<Slot> out;
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void append_delta_slots(const IvfIndex& state, const RowAdmission& admission, uint64_t limit,
                        std::vector<Slot>& out) KORVANE_REQUIRES_SHARED(state.delta_mu) {
  const uint64_t n = state.main_count;
  const uint64_t d = state.delta.count();
  for (uint64_t r = 0; r < d && out.size() < limit; ++r) {
    if (admission.admits(n + r)) out.push_back(static_cast<Slot>(n + r));
  }
}

std::vector<std::string> ids_of(const IvfIndex& state, std::span<const Slot> slots)
    KORVANE_REQUIRES_SHARED(state.delta_mu) {
  std::vector<std::string> ids(slots.size());
  auto fill = [&](size_t begin, size_t end) {
    // Pool threads work for the caller, which holds delta_mu until parallel_for returns.
    state.delta_mu.assert_held_shared();
    for (size_t i = begin; i < end; ++i) ids[i] = slot_id_locked(state, slots[i]);
  };
  if (slots.size() < kParallelScanRows) {
    fill(0, slots.size());
  } else {
    parallel_for(slots.size(), 4096, fill);
  }
  return ids;
}

// The shared reader locks of a scan.
struct KORVANE_SCOPED_CAPABILITY ScanLocks {
  explicit ScanLocks(const IvfIndex& s) KORVANE_ACQUIRE_SHARED(s.delta_mu, s.tombstones_mu)
      : delta(s.delta_mu), tombstones(s.tombstones_mu) {}
  ~ScanLocks() KORVANE_RELEASE() {}
  ReaderLock delta;
  ReaderLock tombstones;
};

// The dequantized int8 copy of a live slot.
std::vector<float> dequantize(const IvfIndex& state, Slot slot)
    KORVANE_REQUIRES_SHARED(state.delta_mu) {
  const size_t dim = static_cast<size_t>(state.dim);
  const uint8_t* bytes = nullptr;
  float scale = state.quant_scale;
  if (slot < state.main_count) {
    bytes = state.orig.data() + static_cast<size_t>(slot) * dim;
    if (state.origscale.has_value()) {
      const storage::OrigScale rec = storage::origscale_at(state.origscale->bytes(), slot);
      scale = codec::int8_row_scale(rec.scale_exp);
    }
  } else {
    const size_t r = static_cast<size_t>(slot - state.main_count);
    bytes = state.delta.int8_rows.data() + r * (dim + 1);
    const uint8_t scale_exp = bytes[dim];
    if (scale_exp != 0) scale = codec::int8_row_scale(scale_exp);
  }
  std::vector<float> out(dim);
  for (size_t j = 0; j < dim; ++j) {
    out[j] = static_cast<float>(static_cast<int>(bytes[j]) - 128) / 127.0f * scale;
  }
  return out;
}

}  // namespace

// --- Ids to slots -------------------------------------------------------------------------

std::vector<Slot> lookup_slots_locked(const IvfIndex& state, std::span<const std::string> ids)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu) {
  return lookup_slots_impl(state, ids);
}

std::vector<Slot> lookup_slots_locked(const IvfIndex& state,
                                      std::span<const std::string_view> ids)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu) {
  return lookup_slots_impl(state, ids);
}

std::vector<Slot> lookup_slots(const IvfIndex& state, std::span<const std::string> ids) {
  ReaderLock id_lock(state.id_map_mu);
  ReaderLock delta_lock(state.delta_mu);
  return lookup_slots_impl(state, ids);
}

std::vector<Slot> lookup_live_slots_locked(const IvfIndex& state,
                                           std::span<const std::string> ids)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu, state.tombstones_mu) {
  std::vector<Slot> slots = lookup_slots_impl(state, ids);
  drop_dead(state, slots);
  return slots;
}

// --- Metadata by id -----------------------------------------------------------------------

std::vector<std::string> get_meta(const IvfIndex& state, std::span<const std::string> ids) {
  // The full reverse dictionaries are built (once per state) before the row locks are taken.
  std::span<const metadata::ReverseDictionary> reverse;
  if (!state.main_meta.texts.has_value()) reverse = state.main_reverse_dictionaries();
  IdLookupLocks locks(state);
  const std::vector<Slot> slots = lookup_live_slots_locked(state, ids);
  const metadata::MetaReadContext ctx = read_context(state, reverse);
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  uint64_t sink = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i + 2 * kTouchAhead < slots.size()) {
      sink += touch_meta_offsets(state, slots[i + 2 * kTouchAhead]);
    }
    if (i + kTouchAhead < slots.size()) sink += touch_meta_bytes(state, slots[i + kTouchAhead]);
    const Slot s = slots[i];
    texts.push_back(s == kNoSlot ? std::string(kNullText) : metadata::meta_text(ctx, s));
  }
  keep_sink(sink);
  return texts;
}

uint64_t meta_units(std::string_view text) {
  uint64_t brackets = 0;
  uint64_t commas = 0;
  uint64_t colons = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      // Skip the string: it ends at the next quotation mark that no backslash escapes.
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      continue;
    }
    brackets += (c == '[') | (c == '{');
    commas += c == ',';
    colons += c == ':';
  }
  const uint64_t by_length = sat_mul(4, n);
  const uint64_t by_shape =
      sat_add(sat_add(sat_mul(128, brackets), sat_mul(288, commas)), sat_mul(256, colons));
  return std::max(by_length, by_shape);
}

uint64_t estimate_meta_units(std::string_view text, uint64_t remaining, bool fast) {
  if (fast) {
    const uint64_t upper = sat_mul(text.size(), 288);
    if (upper <= remaining) return upper;
  }
  return meta_units(text);
}

Result<BoundedMeta> get_meta_bounded(const IvfIndex& state, std::span<const std::string> ids,
                                     uint64_t max_units, bool charge_nulls, bool fast) {
  uint64_t remaining = max_units;
  BoundedMeta out;
  IdLookupLocks locks(state);
  const std::vector<Slot> slots = lookup_live_slots_locked(state, ids);

  // Main texts rebuilt from the columns: copy only the dictionary keys the requested rows
  // use, each charged by its length.
  std::vector<metadata::ReverseDictionary> reverse;
  const metadata::MainMetadata& main = state.main_meta;
  if (!main.texts.has_value()) {
    std::vector<std::vector<uint32_t>> codes(main.strings.size());
    for (Slot s : slots) {
      if (s == kNoSlot || s >= main.n_rows) continue;
      for (size_t j = 0; j < main.strings.size(); ++j) codes[j].push_back(main.strings[j].code(s));
    }
    std::optional<std::vector<metadata::ReverseDictionary>> bounded =
        metadata::reverse_dictionaries_bounded(main.columns, codes, &remaining);
    if (!bounded.has_value()) return over_budget();
    reverse = std::move(*bounded);
  }
  const metadata::MetaReadContext ctx = read_context(state, reverse);

  auto charge_null = [&]() -> bool {
    ++out.nulls;
    if (!charge_nulls) return true;
    if (remaining < kNullEntryUnits) return false;
    remaining -= kNullEntryUnits;
    return true;
  };
  out.texts.reserve(ids.size());
  for (Slot s : slots) {
    if (s == kNoSlot) {
      if (!charge_null()) return over_budget();
      out.texts.emplace_back(kNullText);
      continue;
    }
    uint64_t units = 0;
    std::string text;
    if (std::optional<std::string_view> stored = metadata::stored_text(ctx, s)) {
      // The stored bytes are known: the charge is checked before the text is copied.
      units = !charge_nulls && *stored == kNullText
                  ? 0
                  : estimate_meta_units(*stored, remaining, fast);
      if (remaining < units) return over_budget();
      text = metadata::meta_text(ctx, s);
    } else {
      text = metadata::meta_text(ctx, s);
      units = estimate_meta_units(text, remaining, fast);
    }
    if (text == kNullText) {
      if (!charge_null()) return over_budget();
    } else {
      if (remaining < units) return over_budget();
      remaining -= units;
      out.units = sat_add(out.units, units);
    }
    out.texts.push_back(std::move(text));
  }
  return out;
}

std::vector<bool> has_ids(const IvfIndex& state, std::span<const std::string> ids) {
  IdLookupLocks locks(state);
  const std::vector<Slot> slots = lookup_live_slots_locked(state, ids);
  std::vector<bool> out(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) out[i] = slots[i] != kNoSlot;
  return out;
}

std::vector<std::vector<float>> get_vectors(const IvfIndex& state,
                                            std::span<const std::string> ids) {
  IdLookupLocks locks(state);
  const std::vector<Slot> slots = lookup_live_slots_locked(state, ids);
  std::vector<std::vector<float>> out(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] != kNoSlot) out[i] = dequantize(state, slots[i]);
  }
  return out;
}

std::vector<std::vector<storage::SparseTerm>> get_sparse(const IvfIndex& state,
                                                         std::span<const std::string> ids) {
  IdLookupLocks locks(state);
  const std::vector<Slot> slots = lookup_live_slots_locked(state, ids);
  std::vector<std::vector<storage::SparseTerm>> out(slots.size());
  const uint64_t n = state.main_count;
  // Requested main rows: a bitmap for the per-posting test, then the row's list.
  std::vector<uint64_t> wanted;
  std::unordered_map<Slot, std::vector<storage::SparseTerm>> main_rows;
  for (size_t i = 0; i < slots.size(); ++i) {
    const Slot s = slots[i];
    if (s == kNoSlot) continue;
    if (s >= n) {
      const size_t r = static_cast<size_t>(s - n);
      if (r < state.delta.sparse.size()) out[i] = state.delta.sparse[r];
      continue;
    }
    if (wanted.empty()) wanted.assign((n + 63) / 64, 0);
    wanted[s / 64] |= uint64_t{1} << (s % 64);
    main_rows.try_emplace(s);
  }
  if (!main_rows.empty()) {
    state.main_postings.for_each_term(
        [&](uint32_t term, std::span<const storage::SparsePosting> postings) {
          for (const storage::SparsePosting& p : postings) {
            if (p.slot >= n || (wanted[p.slot / 64] >> (p.slot % 64) & 1) == 0) continue;
            main_rows[p.slot].push_back(storage::SparseTerm{term, p.weight});
          }
        });
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] != kNoSlot && slots[i] < n) out[i] = main_rows[slots[i]];
    }
  }
  return out;
}

// --- Scans by filter ----------------------------------------------------------------------

std::vector<std::string> ids_matching(const IvfIndex& state,
                                      const filter::CompiledFilter* filter) {
  ScanLocks locks(state);
  const RowAdmission admission(state, filter);
  const uint64_t n = state.main_count;
  std::vector<Slot> slots;
  if (n < kParallelScanRows) {
    admission.for_each_admitted(0, n,
                                [&](uint64_t s) { slots.push_back(static_cast<Slot>(s)); });
  } else {
    slots = parallel_slots(admission, 0, n);
  }
  append_delta_slots(state, admission, std::numeric_limits<uint64_t>::max(), slots);
  return ids_of(state, slots);
}

uint64_t count_matching(const IvfIndex& state, const filter::CompiledFilter* filter) {
  ScanLocks locks(state);
  const RowAdmission admission(state, filter);
  const uint64_t n = state.main_count;
  uint64_t count = 0;
  if (n < kParallelScanRows) {
    count = admission.count_admitted(0, n);
  } else {
    const uint64_t chunks = chunk_count(n);
    std::vector<uint64_t> counts(chunks, 0);
    parallel_for(chunks, 1, [&](size_t first, size_t last) {
      for (size_t c = first; c < last; ++c) {
        const uint64_t b = c * kScanChunkRows;
        counts[c] = admission.count_admitted(b, std::min(n, b + kScanChunkRows));
      }
    });
    for (uint64_t c : counts) count += c;
  }
  const uint64_t d = state.delta.count();
  return count + admission.count_admitted(n, n + d);
}

bool exists_matching(const IvfIndex& state, const filter::CompiledFilter* filter) {
  ScanLocks locks(state);
  const RowAdmission admission(state, filter);
  const uint64_t n = state.main_count;
  const uint64_t prefix = std::min(n, kExistsPrefixRows);
  if (admission.find_admitted(0, prefix) < prefix) return true;
  const uint64_t rest = n - prefix;
  if (rest >= kParallelScanRows) {
    std::atomic<bool> found{false};
    const uint64_t chunks = chunk_count(rest);
    parallel_for(chunks, 1, [&](size_t first, size_t last) {
      for (size_t c = first; c < last; ++c) {
        if (found.load(std::memory_order_relaxed)) return;
        const uint64_t b = prefix + c * kScanChunkRows;
        const uint64_t e = std::min(n, b + kScanChunkRows);
        if (admission.find_admitted(b, e) < e) {
          found.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
    if (found.load()) return true;
  } else if (admission.find_admitted(prefix, n) < n) {
    return true;
  }
  const uint64_t d = state.delta.count();
  return admission.find_admitted(n, n + d) < n + d;
}

std::vector<std::string> ids_matching_limit(const IvfIndex& state,
                                            const filter::CompiledFilter* filter, uint64_t limit,
                                            uint64_t first_range) {
  if (limit == 0) return {};
  ScanLocks locks(state);
  const RowAdmission admission(state, filter);
  const uint64_t n = state.main_count;
  std::vector<Slot> slots;
  if (n < kParallelScanRows) {
    admission.visit_admitted(0, n, [&](uint64_t s) {
      slots.push_back(static_cast<Slot>(s));
      return slots.size() < limit;
    });
  } else {
    uint64_t range = std::max<uint64_t>(first_range, 1);
    for (uint64_t begin = 0; begin < n && slots.size() < limit;) {
      const uint64_t end = range > n - begin ? n : begin + range;
      std::vector<Slot> part = parallel_slots(admission, begin, end);
      slots.insert(slots.end(), part.begin(), part.end());
      begin = end;
      range = sat_mul(range, 2);
    }
    if (slots.size() > limit) slots.resize(limit);
  }
  append_delta_slots(state, admission, limit, slots);
  return ids_of(state, slots);
}

// --- Aggregation --------------------------------------------------------------------------

std::optional<FieldAggregate> aggregate_by_ids(const IvfIndex& state, std::string_view field,
                                               std::span<const std::string> ids) {
  ReaderLock columns_lock(state.columns_mu);
  const metadata::FieldColumns found = metadata::find_columns(state.columns, field);
  if (found.numeric_ordinal >= 0 || found.string_ordinal < 0) return std::nullopt;
  const uint32_t j = static_cast<uint32_t>(found.string_ordinal);
  const metadata::ColumnDef& column = state.columns[static_cast<size_t>(found.string_index)];

  FieldAggregate out;
  std::unordered_map<uint32_t, uint64_t> by_code;
  {
    IdLookupLocks locks(state);
    const std::vector<Slot> slots = lookup_live_slots_locked(state, ids);
    const uint64_t n = state.main_count;
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot s = slots[i];
      if (s == kNoSlot) continue;
      out.claimed.push_back(i);
      uint32_t code = metadata::kMissingCode;
      if (s < n) {
        if (j < state.main_meta.strings.size()) code = state.main_meta.strings[j].code(s);
      } else {
        const uint64_t r = s - n;
        if (j < state.delta.str_cols.size()) code = state.delta.str_cols[j].at(r);
      }
      if (code != metadata::kMissingCode) ++by_code[code];
    }
  }
  // Codes to labels by one walk of the dictionary, stopping once every counted code was met.
  std::unordered_map<std::string, uint64_t> by_label;
  size_t unmet = by_code.size();
  for (const auto& [key, code] : column.dict) {
    if (unmet == 0) break;
    auto it = by_code.find(code);
    if (it == by_code.end() || it->second == 0) continue;
    by_label[metadata::dictionary_label(key, state.typed_keys())] += it->second;
    it->second = 0;  // a damaged dictionary may list a code twice; count it once
    --unmet;
  }
  out.counts.assign(by_label.begin(), by_label.end());
  return out;
}

}  // namespace korvane::index
