// Lookups across stacks of sources: batch id resolution per source, distances and metadata
// statuses with newest-first pending lists, and the shared metadata cells. Lock order:
// ivf_index.h.
#include "ivf_rabitq/index/cross_source.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include <tbb/task_arena.h>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/storage/base_files.h"

namespace korvane::index {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One entry of a batch: the id's hash and the entry's index (into the batch's outputs).
struct Entry {
  uint64_t hash = 0;
  size_t index = 0;
};

// The batch's entries sorted by id hash, so that a source's hash directory and main (hash,
// slot) table are read in ascending order, page after page.
std::vector<Entry> sorted_entries(std::span<const std::string> ids, Positions positions) {
  const size_t n = positions ? positions->size() : ids.size();
  std::vector<Entry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    entries[i] = {fnv1a64(ids[positions ? (*positions)[i] : i]), i};
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
  });
  return entries;
}

// Runs fn(begin, end) over [0, n): in chunks of `chunk` on the data-parallel pool when
// `parallel` and n reaches `min_parallel`, else once on the calling thread.
template <typename Fn>
void run_chunked(size_t n, bool parallel, size_t min_parallel, size_t chunk, const Fn& fn) {
  if (n == 0) return;
  if (!parallel || n < min_parallel) {
    fn(size_t{0}, n);
    return;
  }
  const size_t n_chunks = (n + chunk - 1) / chunk;
  // The caller holds a source's locks shared while it waits for the chunks; isolated, it
  // cannot pick up an unrelated task (another column's batch) that would take a source's
  // locks again on this thread.
  auto chunks = [&] {
    parallel_for(n_chunks, 1, [&](size_t first, size_t last) {
      for (size_t c = first; c < last; ++c) fn(c * chunk, std::min(n, (c + 1) * chunk));
    });
  };
  if (in_forked_child()) {
    chunks();
  } else {
    tbb::this_task_arena::isolate(chunks);
  }
}

// The id bytes of any slot. Requires delta_mu.
std::optional<std::string_view> slot_id_view(const IvfIndex& state, Slot slot)
    KORVANE_REQUIRES_SHARED(state.delta_mu) {
  if (slot < state.main_count) return state.main_id(slot);
  const uint64_t r = slot - state.main_count;
  if (r < state.delta.ids.size()) return std::string_view(state.delta.ids[r]);
  return std::nullopt;
}

// Keeps the demand loads of the touch passes below from being optimised away.
std::atomic<uint32_t> g_touch_sink{0};

// Rows are resolved in groups: each pass over a group issues one independent load per entry
// (the id's offsets, then its bytes, then the caller's row data), so a group's cache and TLB
// misses overlap instead of forming one long chain per id. The mappings are large and the
// rows scattered, so these are real loads, not prefetch hints (HACKING.md).
constexpr size_t kResolveGroup = 16;

// A touch pass that does nothing.
struct NoTouch {
  uint32_t operator()(Slot) const { return 0; }
};

// Resolves a run of hash-sorted entries to live slots, with the answers of lookup_slot: the
// id map first (the delta rows, newest slot per hash), on a collision there the full lookup,
// then the main table through its directory, whose records of one hash are walked in table
// order. For every entry
// whose id has a live row, calls touch1(slot) and touch2(slot) for the whole group (loads
// the caller reads next), then fn(entry, slot); the others are skipped. Requires id_map_mu,
// delta_mu and tombstones_mu held.
template <typename IdOf, typename Touch1, typename Touch2, typename Fn>
void for_each_live(const IvfIndex& state, std::span<const Entry> entries, const IdOf& id_of,
                   const Touch1& touch1, const Touch2& touch2, const Fn& fn)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu, state.tombstones_mu) {
  const MainIdHash& table = state.main_id_hash;
  const uint64_t table_size = table.size();
  const MainIdDirectory& directory = state.main_id_directory();
  const storage::IdsFiles* ids_files = state.ids_files ? &*state.ids_files : nullptr;
  struct Candidate {
    size_t index = 0;
    uint64_t hash = 0;
    Slot slot = kNoSlot;        // the row found, or the first main slot of the hash's records
    uint64_t table_pos = 0;     // the hash's first record (a main candidate) or its bucket's
    uint64_t bucket_end = 0;
    bool verified = false;      // the slot holds the id (from the id map or the full lookup)
  };
  Candidate group[kResolveGroup];
  Slot live[kResolveGroup];
  size_t live_index[kResolveGroup];
  uint32_t sink = 0;
  for (size_t start = 0; start < entries.size(); start += kResolveGroup) {
    const size_t end = std::min(entries.size(), start + kResolveGroup);
    size_t n = 0;
    // 1. The id map (delta rows), else the hash's bucket of the main table.
    for (size_t k = start; k < end; ++k) {
      const Entry& e = entries[k];
      Candidate c;
      c.index = e.index;
      c.hash = e.hash;
      auto mapped = state.id_map.find(e.hash);
      if (mapped != state.id_map.end()) {
        const std::string_view id = id_of(e.index);
        std::optional<Slot> slot = slot_id_view(state, mapped->second) == id
                                       ? std::optional<Slot>(mapped->second)
                                       : lookup_slot_locked(state, id, e.hash);  // a collision
        if (!slot) continue;
        c.slot = *slot;
        c.verified = true;
      } else {
        std::tie(c.table_pos, c.bucket_end) = directory.bucket(e.hash);
        if (c.table_pos >= c.bucket_end) continue;
        sink += static_cast<uint32_t>(table.hash_at(c.table_pos));
      }
      group[n++] = c;
    }
    // The first record of the hash within its bucket (loaded above), if any.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      Candidate& c = group[i];
      if (!c.verified) {
        uint64_t p = c.table_pos;
        while (p < c.bucket_end && table.hash_at(p) < c.hash) ++p;
        if (p >= c.bucket_end || table.hash_at(p) != c.hash) continue;
        c.table_pos = p;
        c.slot = table.slot_at(p);
      }
      group[kept++] = c;
    }
    n = kept;
    // 2-3. The candidates' id offsets, then their id bytes.
    if (ids_files != nullptr) {
      for (size_t i = 0; i < n; ++i) {
        if (!group[i].verified && group[i].slot < state.main_count) {
          sink += static_cast<uint32_t>(ids_files->offset(group[i].slot));
        }
      }
      for (size_t i = 0; i < n; ++i) {
        if (group[i].verified || group[i].slot >= state.main_count) continue;
        const std::string_view bytes = ids_files->id(group[i].slot);
        if (!bytes.empty()) sink += static_cast<unsigned char>(bytes[0]);
      }
    }
    // 4. Verify main candidates (walking the rest of the hash's records on a mismatch), and
    // drop tombstoned rows.
    size_t n_live = 0;
    for (size_t i = 0; i < n; ++i) {
      Candidate& c = group[i];
      if (!c.verified) {
        const std::string_view id = id_of(c.index);
        std::optional<Slot> found;
        for (uint64_t p = c.table_pos; p < table_size && table.hash_at(p) == c.hash; ++p) {
          const uint32_t s = table.slot_at(p);
          if (s < state.main_count && state.main_id(s) == id) {
            found = s;
            break;
          }
        }
        if (!found) continue;
        c.slot = *found;
      }
      if (state.tombstones.contains(c.slot)) continue;
      live[n_live] = c.slot;
      live_index[n_live++] = c.index;
    }
    // 5-6. The caller's row data, then the rows themselves.
    for (size_t i = 0; i < n_live; ++i) sink += touch1(live[i]);
    for (size_t i = 0; i < n_live; ++i) sink += touch2(live[i]);
    for (size_t i = 0; i < n_live; ++i) fn(live_index[i], live[i]);
  }
  g_touch_sink.fetch_add(sink, std::memory_order_relaxed);
}

// For the chunks of a batch, which may run on pool threads: they work for the caller, which
// holds its IdLookupLocks until every chunk has finished.
void assert_batch_locks_held([[maybe_unused]] const IvfIndex& state)
    KORVANE_ASSERT_SHARED_CAPABILITY(state.id_map_mu)
        KORVANE_ASSERT_SHARED_CAPABILITY(state.delta_mu)
            KORVANE_ASSERT_SHARED_CAPABILITY(state.tombstones_mu) {}

bool whole_vectors(std::span<const float> queries, uint64_t dim) {
  return dim > 0 && !queries.empty() && queries.size() % dim == 0;
}

// The distances of hash-sorted entries in one source, written to out[entry index].
void entry_distances(const IvfIndex& state, std::span<const Entry> entries,
                     std::span<const std::string> ids, Positions positions,
                     std::span<const float> queries, bool parallel, std::span<float> out) {
  const size_t dim = static_cast<size_t>(state.dim);
  std::vector<codec::QueryInt8> prepared;
  prepared.reserve(queries.size() / dim);
  for (size_t q = 0; q + dim <= queries.size(); q += dim) {
    prepared.push_back(
        codec::prepare_query_int8(queries.subspan(q, dim), state.quant_scale,
                                  state.has_row_scales()));
  }
  auto id_of = [&](size_t index) -> std::string_view {
    return ids[positions ? (*positions)[index] : index];
  };

  IdLookupLocks locks(state);
  const uint8_t* orig = state.orig.data();
  const uint8_t* delta_rows = state.delta.int8_rows.data();
  const bool row_scales = state.origscale.has_value();
  // The row's int8 bytes and its scale record.
  auto touch_row = [&](Slot slot) -> uint32_t {
    if (slot >= state.main_count) return 0;
    const uint8_t* row = orig + static_cast<size_t>(slot) * dim;
    uint32_t sum = row[0] + row[dim - 1];
    if (row_scales) sum += state.origscale->data()[slot * storage::kOrigScaleBytes];
    return sum;
  };
  auto distance = [&](size_t index, Slot slot) {
    const uint8_t* bytes;
    codec::RowScale scale;
    if (slot < state.main_count) {
      bytes = orig + static_cast<size_t>(slot) * dim;
      if (row_scales) {
        const storage::OrigScale rec = storage::origscale_at(state.origscale->bytes(), slot);
        scale.per_row = true;
        scale.scale_exp = rec.scale_exp;
        scale.sum_sq = rec.sum_sq;
      }
    } else {
      bytes = delta_rows + static_cast<size_t>(slot - state.main_count) * (dim + 1);
      scale = codec::delta_row_scale(bytes, dim, bytes[dim]);
    }
    float best = std::numeric_limits<float>::infinity();
    for (const codec::QueryInt8& q : prepared) {
      const float d = codec::rerank_distance(bytes, scale, q);
      if (d < best) best = d;
    }
    out[index] = best;
  };
  run_chunked(entries.size(), parallel, kDistanceParallelMinIds, kDistanceChunkIds,
              [&](size_t begin, size_t end) {
                assert_batch_locks_held(state);
                for (size_t i = begin; i < end; ++i) out[entries[i].index] = kNaN;
                for_each_live(state, entries.subspan(begin, end - begin), id_of, touch_row,
                              NoTouch(), distance);
              });
}

// The texts of metadata a row holds, as the status comparison reads them.
struct StatusView {
  const IvfIndex& state;
  metadata::MetaReadContext ctx;
  bool rebuilt_main = false;  // main texts are rebuilt from the typed columns
};

// Algorithms of one live row against the given text's cell. Requires delta_mu.
uint8_t row_status(const StatusView& v, Slot slot, std::optional<std::string_view> canonical)
    KORVANE_REQUIRES_SHARED(v.state.delta_mu) {
  const IvfIndex& state = v.state;
  const bool is_main = slot < state.main_count;
  // The common case, unchanged metadata stored verbatim: one byte comparison, no parse.
  if (canonical.has_value()) {
    std::optional<std::string_view> stored;
    if (!is_main) {
      const uint64_t r = slot - state.main_count;
      if (r < v.state.delta.meta_texts.size()) stored = v.state.delta.meta_texts[r];
    } else if (!v.rebuilt_main) {
      stored = state.main_meta.texts->raw_text(slot);
    }
    // The canonical form is valid UTF-8, so equal bytes are too.
    if (stored.has_value() && *stored == *canonical) return kStatusSame;
  }
  const std::string text = metadata::meta_text(v.ctx, slot);
  // A row without metadata counts as no row: the next older source decides.
  if (text == "null") return kStatusUndecided;
  if (!canonical.has_value()) return kStatusDifferent;
  if (text == *canonical) return kStatusSame;
  if (is_main && v.rebuilt_main) {
    Result<metadata::JsonValue> stored = metadata::parse_json(text);
    Result<metadata::JsonValue> given = metadata::parse_json(*canonical);
    if (stored.ok() && given.ok() && loose_equal(*stored, *given)) return kStatusSame;
  }
  return kStatusDifferent;
}

void entry_statuses(const IvfIndex& state, std::span<const Entry> entries,
                    std::span<const std::string> ids, Positions positions,
                    const MetaCells& cells, bool parallel, std::span<uint8_t> out) {
  auto row_of = [&](size_t index) { return positions ? (*positions)[index] : index; };
  auto id_of = [&](size_t index) -> std::string_view { return ids[row_of(index)]; };

  IdLookupLocks locks(state);
  StatusView v{state, {}, !state.main_meta.texts.has_value()};
  v.ctx.main = &state.main_meta;
  v.ctx.delta_texts = state.delta.meta_texts;
  v.ctx.delta_count = state.delta.count();
  if (v.rebuilt_main && state.main_count > 0) v.ctx.reverse = state.main_reverse_dictionaries();
  // The row's meta_off.bin entries, then the first byte of its meta.bin text.
  const bool stored_main = !v.rebuilt_main;
  auto touch_offsets = [&](Slot slot) -> uint32_t {
    if (!stored_main || slot >= state.main_count) return 0;
    return static_cast<uint32_t>(state.main_meta.texts->raw_text(slot).has_value());
  };
  auto touch_text = [&](Slot slot) -> uint32_t {
    if (!stored_main || slot >= state.main_count) return 0;
    const std::optional<std::string_view> text = state.main_meta.texts->raw_text(slot);
    return text && !text->empty() ? static_cast<unsigned char>((*text)[0]) : 0u;
  };
  auto status = [&](size_t index, Slot slot) {
    v.state.delta_mu.assert_held_shared();  // called by for_each_live, under the IdLookupLocks
    const size_t row = row_of(index);
    out[index] = row_status(v, slot, cells.canonical(row));
  };
  run_chunked(entries.size(), parallel, kStatusParallelAboveIds + 1, kStatusChunkIds,
              [&](size_t begin, size_t end) {
                assert_batch_locks_held(state);
                for (size_t i = begin; i < end; ++i) out[entries[i].index] = kStatusUndecided;
                for_each_live(state, entries.subspan(begin, end - begin), id_of, touch_offsets,
                              touch_text, status);
              });
}

}  // namespace

// --- Sources and query batches ------------------------------------------------------------

Result<std::vector<SourceState>> obtain_sources(std::span<const SourceHandle> stack) {
  std::vector<SourceState> states;
  states.reserve(stack.size());
  for (const SourceHandle& handle : stack) {
    KORVANE_ASSIGN_OR_RETURN(SourceState state, handle->index_for_read());
    states.push_back(std::move(state));
  }
  return states;
}

std::string query_batch_message(uint64_t dim, uint64_t size_bytes) {
  return str_cat("queries must be whole ", dim,
                 "-dim little-endian f32 vectors for sources of one dim, got ", size_bytes,
                 " bytes");
}

Status check_query_batch(std::span<const uint64_t> dims, uint64_t size_bytes) {
  if (dims.empty()) return Status();
  const uint64_t dim = dims[0];
  const bool one_dim = std::all_of(dims.begin(), dims.end(), [&](uint64_t d) { return d == dim; });
  // (size / 4) % dim rather than size % (4 * dim): the product may not fit 64 bits.
  if (!one_dim || dim == 0 || size_bytes == 0 || size_bytes % sizeof(float) != 0 ||
      (size_bytes / sizeof(float)) % dim != 0) {
    return Error::invalid_input(query_batch_message(dim, size_bytes));
  }
  return Status();
}

// --- Distances ----------------------------------------------------------------------------

Status source_distances(const IvfIndex& state, std::span<const std::string> ids,
                        Positions positions, std::span<const float> queries, bool parallel,
                        std::span<float> out) {
  if (!whole_vectors(queries, state.dim)) {
    return Error::invalid_input(query_batch_message(state.dim, queries.size() * sizeof(float)));
  }
  const std::vector<Entry> entries = sorted_entries(ids, positions);
  entry_distances(state, entries, ids, positions, queries, parallel, out);
  return Status();
}

Result<std::vector<float>> stack_distances(std::span<const SourceState> stack,
                                           std::span<const std::string> ids,
                                           std::span<const float> queries, bool parallel,
                                           Positions positions) {
  const size_t n = positions ? positions->size() : ids.size();
  std::vector<float> out(n, kNaN);
  if (stack.empty() || n == 0) return out;
  for (const SourceState& state : stack) {
    if (!whole_vectors(queries, state->dim) || state->dim != stack[0]->dim) {
      return Error::invalid_input(
          query_batch_message(stack[0]->dim, queries.size() * sizeof(float)));
    }
  }
  std::vector<Entry> pending = sorted_entries(ids, positions);
  std::vector<float> answers(n, kNaN);
  for (const SourceState& state : stack) {
    if (pending.empty()) break;
    entry_distances(*state, pending, ids, positions, queries, parallel, answers);
    // Keeps the hash order, so the next source walks its table forward again.
    std::erase_if(pending, [&](const Entry& e) {
      if (std::isnan(answers[e.index])) return false;
      out[e.index] = answers[e.index];
      return true;
    });
  }
  return out;
}

Result<std::vector<std::vector<float>>> distances_to_many(std::span<const DistanceJob> jobs,
                                                          bool parallel) {
  std::vector<std::vector<float>> results;
  results.reserve(jobs.size());
  for (const DistanceJob& job : jobs) {
    KORVANE_ASSIGN_OR_RETURN(std::vector<SourceState> stack, obtain_sources(job.sources));
    KORVANE_ASSIGN_OR_RETURN(std::vector<float> distances,
                             stack_distances(stack, job.ids, job.queries, parallel));
    results.push_back(std::move(distances));
  }
  return results;
}

// --- Metadata status ----------------------------------------------------------------------

MetaCells::MetaCells(std::vector<std::string_view> texts)
    : texts_(std::move(texts)), cells_(std::make_unique<Cell[]>(texts_.size())) {}

std::optional<std::string_view> MetaCells::canonical(size_t i) const {
  Cell& cell = cells_[i];
  auto view = [&]() -> std::optional<std::string_view> {
    if (!cell.parsable) return std::nullopt;
    return cell.is_text ? texts_[i] : std::string_view(cell.canonical);
  };
  for (;;) {
    uint8_t state = cell.state.load(std::memory_order_acquire);
    if (state == 2) return view();
    if (state == 0) {
      if (!cell.state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) continue;
      try {
        // Written into this thread's buffer first: a text that already is canonical (stored
        // metadata handed back unchanged) needs no copy of its own.
        thread_local std::string scratch;
        cell.parsable = metadata::canonicalize_json_into(texts_[i], scratch).ok();
        cell.is_text = cell.parsable && scratch == texts_[i];
        if (cell.parsable && !cell.is_text) cell.canonical = scratch;
      } catch (...) {
        // Out of memory: let a waiting thread try again rather than wait forever.
        cell.state.store(0, std::memory_order_release);
        cell.state.notify_all();
        throw;
      }
      cell.state.store(2, std::memory_order_release);
      cell.state.notify_all();
      return view();
    }
    cell.state.wait(1, std::memory_order_acquire);
  }
}

size_t MetaCells::computed_count() const {
  size_t n = 0;
  for (size_t i = 0; i < texts_.size(); ++i) {
    n += cells_[i].state.load(std::memory_order_acquire) == 2 ? 1 : 0;
  }
  return n;
}

bool loose_equal(const metadata::JsonValue& a, const metadata::JsonValue& b) {
  if (a.is_number() && b.is_number()) return a.to_double() == b.to_double();
  if (a.is_array() && b.is_array()) {
    const metadata::JsonValue::Array& x = a.as_array();
    const metadata::JsonValue::Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!loose_equal(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const metadata::JsonValue::Object& x = a.as_object();
    if (x.size() != b.as_object().size()) return false;
    for (const metadata::JsonValue::Member& m : x) {
      const metadata::JsonValue* other = b.find(m.first);
      if (other == nullptr || !loose_equal(m.second, *other)) return false;
    }
    return true;
  }
  return a == b;
}

void source_meta_status(const IvfIndex& state, std::span<const std::string> ids,
                        Positions positions, const MetaCells& cells, bool parallel,
                        std::span<uint8_t> out) {
  const std::vector<Entry> entries = sorted_entries(ids, positions);
  entry_statuses(state, entries, ids, positions, cells, parallel, out);
}

std::vector<uint8_t> stack_meta_status(std::span<const SourceState> stack,
                                       std::span<const std::string> ids, Positions positions,
                                       const MetaCells& cells, bool parallel) {
  const size_t n = positions ? positions->size() : ids.size();
  std::vector<uint8_t> out(n, kStatusUndecided);
  if (stack.empty() || n == 0) return out;
  std::vector<Entry> pending = sorted_entries(ids, positions);
  std::vector<uint8_t> answers(n, kStatusUndecided);
  for (const SourceState& state : stack) {
    if (pending.empty()) break;
    entry_statuses(*state, pending, ids, positions, cells, parallel, answers);
    std::erase_if(pending, [&](const Entry& e) {
      if (answers[e.index] == kStatusUndecided) return false;
      out[e.index] = answers[e.index];
      return true;
    });
  }
  return out;
}

Status check_meta_count(size_t n_ids, size_t n_metas) {
  if (n_ids == n_metas) return Status();
  return Error::invalid_input(str_cat(n_ids, " ids but ", n_metas, " metadata"));
}

Result<std::vector<std::string_view>> split_meta_texts(size_t n_ids, std::string_view joined) {
  std::vector<std::string_view> pieces;
  if (n_ids == 0) return pieces;
  // A canonical text never holds a raw newline, so "\n" separates the rows' texts.
  pieces.reserve(n_ids);
  size_t start = 0;
  for (;;) {
    const size_t nl = joined.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.push_back(joined.substr(start));
      break;
    }
    pieces.push_back(joined.substr(start, nl - start));
    start = nl + 1;
  }
  KORVANE_RETURN_IF_ERROR(check_meta_count(n_ids, pieces.size()));
  return pieces;
}

Status check_row_indices(std::span<const StatusColumn> columns, size_t n_rows) {
  for (const StatusColumn& column : columns) {
    if (!column.rows) continue;
    for (size_t row : *column.rows) {
      if (row >= n_rows) {
        return Error::invalid_input(str_cat("a row index is out of range for ", n_rows, " ids"));
      }
    }
  }
  return Status();
}

Result<std::vector<uint8_t>> meta_status_across(std::span<const SourceHandle> sources,
                                                std::span<const std::string> ids,
                                                std::span<const std::string> metas,
                                                bool parallel) {
  KORVANE_RETURN_IF_ERROR(check_meta_count(ids.size(), metas.size()));
  std::vector<std::string_view> texts(metas.begin(), metas.end());
  const MetaCells cells(std::move(texts));
  KORVANE_ASSIGN_OR_RETURN(std::vector<SourceState> stack, obtain_sources(sources));
  return stack_meta_status(stack, ids, std::nullopt, cells, parallel);
}

Result<std::vector<std::vector<uint64_t>>> meta_status_columns(
    std::span<const StatusColumn> columns, std::span<const std::string> ids,
    std::span<const std::string_view> metas, bool parallel) {
  KORVANE_RETURN_IF_ERROR(check_meta_count(ids.size(), metas.size()));
  KORVANE_RETURN_IF_ERROR(check_row_indices(columns, ids.size()));
  const MetaCells cells(std::vector<std::string_view>(metas.begin(), metas.end()));
  std::vector<std::vector<uint64_t>> differing(columns.size());
  std::vector<Status> failures(columns.size());
  auto run_column = [&](size_t c) {
    const StatusColumn& column = columns[c];
    Result<std::vector<SourceState>> stack = obtain_sources(column.sources);
    if (!stack.ok()) {
      failures[c] = stack.error();
      return;
    }
    Positions positions;
    if (column.rows) positions = std::span<const size_t>(*column.rows);
    const std::vector<uint8_t> statuses = stack_meta_status(*stack, ids, positions, cells,
                                                            parallel);
    for (size_t i = 0; i < statuses.size(); ++i) {
      if (statuses[i] != kStatusDifferent) continue;
      differing[c].push_back(column.rows ? (*column.rows)[i] : i);
    }
  };
  if (parallel && columns.size() > 1) {
    parallel_for(columns.size(), 1, [&](size_t first, size_t last) {
      for (size_t c = first; c < last; ++c) run_column(c);
    });
  } else {
    for (size_t c = 0; c < columns.size(); ++c) {
      run_column(c);
      if (!failures[c].ok()) break;
    }
  }
  for (const Status& failure : failures) {
    if (!failure.ok()) return failure.error();
  }
  return differing;
}

}  // namespace korvane::index
