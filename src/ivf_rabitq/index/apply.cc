// lookup_slot, apply_add and apply_delete over an index state. Lock order: ivf_index.h.
#include "ivf_rabitq/index/apply.h"

#include <mutex>
#include <shared_mutex>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/codec/rabitq_code.h"
#include "ivf_rabitq/metadata/columns.h"

namespace korvane::index {

namespace {

// The id of any slot: a main row's from the manifest or ids.bin, a delta row's from the
// delta. Requires delta_mu.
std::optional<std::string_view> row_id(const IvfIndex& state, uint64_t slot)
    KORVANE_REQUIRES_SHARED(state.delta_mu) {
  if (slot < state.main_count) return state.main_id(slot);
  const uint64_t r = slot - state.main_count;
  if (r < state.delta.ids.size()) return std::string_view(state.delta.ids[r]);
  return std::nullopt;
}

// Earlier delta rows without a kept text (a delta written before texts were kept) get their
// text rebuilt from their column values, the way main rows without meta.bin are read back.
// Filling them with "null" instead would make the next open rebuild their columns from
// "null" and lose their values. Requires columns_mu (shared) and delta_mu (exclusive).
void fill_missing_texts(IvfIndex& state) KORVANE_REQUIRES_SHARED(state.columns_mu)
    KORVANE_REQUIRES(state.delta_mu) {
  storage::Delta& delta = state.delta;
  const size_t d = delta.count();
  if (delta.meta_texts.size() == d) return;
  const std::vector<metadata::ReverseDictionary> reverse =
      metadata::reverse_dictionaries(state.columns);
  std::vector<std::string> texts;
  texts.reserve(d + 1);
  for (size_t r = 0; r < d; ++r) {
    if (r < delta.meta_texts.size()) {
      texts.push_back(std::move(delta.meta_texts[r]));
      continue;
    }
    metadata::JsonValue value = metadata::reconstruct_row(
        state.columns, reverse, state.typed_keys(),
        // Called before reconstruct_row returns, so under this function's delta_mu.
        [&](uint32_t k) {
          state.delta_mu.assert_held_shared();
          return k < delta.num_cols.size() ? delta.num_cols[k].at(r)
                                           : metadata::missing_number();
        },
        [&](uint32_t j) {
          state.delta_mu.assert_held_shared();
          return j < delta.str_cols.size() ? delta.str_cols[j].at(r) : metadata::kMissingCode;
        });
    texts.push_back(metadata::canonical_json(value));
  }
  delta.meta_texts = std::move(texts);
}

}  // namespace

std::string slot_space_message(uint64_t main_rows, uint64_t adding) {
  return str_cat("slot space exhausted: ", main_rows, " existing + ", adding,
                 " new rows exceed the u32 slot capacity");
}

namespace {

// Steps 1 to 3 of a lookup: the id map, with the delta scan after a hash collision. Requires
// id_map_mu and delta_mu.
std::optional<Slot> lookup_delta_locked(const IvfIndex& state, std::string_view id,
                                        uint64_t id_hash)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu) {
  auto it = state.id_map.find(id_hash);
  if (it == state.id_map.end()) return std::nullopt;
  if (row_id(state, it->second) == id) return it->second;
  // Another id with the same hash took the map entry: the id, if it is a delta row, is
  // found by scanning the delta, newest row first so an upserted id gives its live row.
  const std::vector<std::string>& ids = state.delta.ids;
  for (size_t r = ids.size(); r-- > 0;) {
    if (ids[r] == id) return static_cast<Slot>(state.main_count + r);
  }
  return std::nullopt;
}

// The last step: the main rows' (hash, slot) table, every record of the hash, ids compared.
// Reads only what open fixed; no lock needed.
std::optional<Slot> lookup_main_slot(const IvfIndex& state, std::string_view id,
                                     uint64_t id_hash) {
  const auto [first, last] = state.main_id_hash.equal_range(id_hash);
  for (uint64_t i = first; i < last; ++i) {
    const uint32_t slot = state.main_id_hash.slot_at(i);
    if (slot < state.main_count && state.main_id(slot) == id) return slot;
  }
  return std::nullopt;
}

// lookup_slot_locked with the main part given, when the caller computed it ahead.
std::optional<Slot> lookup_slot_locked(const IvfIndex& state, std::string_view id,
                                       const MainLookup& main)
    KORVANE_REQUIRES_SHARED(state.id_map_mu, state.delta_mu) {
  if (std::optional<Slot> slot = lookup_delta_locked(state, id, main.id_hash)) return slot;
  return main.main_slot;
}

}  // namespace

std::optional<Slot> lookup_slot_locked(const IvfIndex& state, std::string_view id,
                                       uint64_t id_hash) {
  if (std::optional<Slot> slot = lookup_delta_locked(state, id, id_hash)) return slot;
  return lookup_main_slot(state, id, id_hash);
}

std::optional<Slot> lookup_delta_slot_locked(const IvfIndex& state, std::string_view id,
                                             uint64_t id_hash) {
  return lookup_delta_locked(state, id, id_hash);
}

MainLookup lookup_main(const IvfIndex& state, std::string_view id) {
  const uint64_t hash = fnv1a64(id);
  return MainLookup{hash, lookup_main_slot(state, id, hash)};
}

std::optional<Slot> lookup_slot(const IvfIndex& state, std::string_view id) {
  ReaderLock id_lock(state.id_map_mu);
  ReaderLock delta_lock(state.delta_mu);
  return lookup_slot_locked(state, id, fnv1a64(id));
}

EncodedRow encode_new_row(const IvfIndex& state, std::span<const float> vector) {
  EncodedRow out;
  std::vector<float> scratch;
  encode_new_row(state, vector, out, scratch);
  return out;
}

void encode_new_row(const IvfIndex& state, std::span<const float> vector, EncodedRow& out,
                    std::vector<float>& scratch) {
  const size_t pad = state.pad;
  scratch.resize(pad);
  float* rotated = scratch.data();
  state.rotator->rotate(vector, rotated);
  out.cluster = codec::assign_rotated(rotated, state.rotated_centroids, pad);
  // The residual is taken in the rotated space: the rotation is linear and the padding is
  // zero, so this equals rotating the unrotated residual up to float rounding.
  const size_t base = static_cast<size_t>(out.cluster) * pad;
  if (base + pad <= state.rotated_centroids.size()) {
    const float* centroid = state.rotated_centroids.data() + base;
    for (size_t i = 0; i < pad; ++i) rotated[i] -= centroid[i];
  }
  out.code.resize(codec::code_words(state.n_bits, state.words_per_plane));
  const codec::RowFactors f = codec::encode_row(rotated, state.rotator->stats_len(),
                                                state.n_bits, state.words_per_plane,
                                                out.code.data());
  out.factors[0] = f.sumsq;
  out.factors[1] = f.delta;
  out.factors[2] = f.lo;
  out.factors[3] = f.code_sum;
  out.int8.resize(state.dim + 1);
  const std::optional<float> segment_scale =
      state.has_row_scales() ? std::nullopt : std::optional<float>(state.quant_scale);
  const codec::Int8Scale scale =
      codec::quantize_int8_row(vector.first(state.dim), segment_scale, out.int8.data());
  out.int8[state.dim] = scale.scale_exp;  // 0 with the segment-wide scale
}

namespace {

// The checks every add passes before anything changes: the vector's length, then the slot
// space. Requires writer_mu.
Status check_add(const IvfIndex& state, std::span<const float> vector)
    KORVANE_REQUIRES(state.writer_mu) {
  if (vector.size() != state.dim) {
    return Error::invalid_input(
        str_cat("add: vector length ", vector.size(), " != index dim ", state.dim));
  }
  // Only writers change the delta, and the caller holds the writer mutex.
  const uint64_t d = state.delta_count();
  if (state.main_count + d + 1 > IvfIndex::kMaxRows) {
    return Error::state(slot_space_message(state.main_count, d + 1));
  }
  return Status();
}

// The rest of an add once check_add passed and the row is encoded. Requires writer_mu.
void apply_checked_add(IvfIndex& state, std::string_view id, const EncodedRow& row,
                       const MainLookup& main, std::string metadata_text,
                       const metadata::JsonValue& metadata,
                       std::span<const storage::SparseTerm> sparse)
    KORVANE_REQUIRES(state.writer_mu) {
  // Column values: the row's keys are usually all known already, and then the column lock
  // is only needed shared. New keys or columns are interned under the exclusive lock, and
  // compiled filters, which hold codes and ordinals of the old list, are dropped.
  const metadata::FieldSet* skip = state.skip_fields ? &*state.skip_fields : nullptr;
  // Both walk the row's fields through the state's column lookup, so an add costs its own
  // keys however many columns earlier adds created.
  thread_local metadata::RowValues values;  // reused: column_values clears it
  bool computed = false;
  {
    ReaderLock lock(state.columns_mu);
    if (!metadata::needs_interning(state.columns, state.column_lookup, skip, metadata,
                                   state.typed_keys())) {
      metadata::column_values(metadata, state.columns, state.column_lookup, state.typed_keys(),
                              values);
      computed = true;
    }
  }
  if (!computed) {
    WriterLock lock(state.columns_mu);
    if (metadata::intern_row(state.columns, state.column_lookup, skip, metadata,
                             state.typed_keys())) {
      state.invalidate_compiled_filters();
    }
    metadata::column_values(metadata, state.columns, state.column_lookup, state.typed_keys(),
                            values);
  }

  // Rare: a delta read without texts. Only writers change the delta, so the sizes can be
  // compared without its lock. Done before the id map is taken, to keep the lock order
  // (columns before id map before delta).
  if (state.delta_for_writer().meta_texts.size() != state.delta_for_writer().count()) {
    ReaderLock columns_lock(state.columns_mu);
    WriterLock delta_lock(state.delta_mu);
    fill_missing_texts(state);
  }

  const uint64_t hash = main.id_hash;
  uint64_t delta_row = 0;
  {
    WriterLock id_lock(state.id_map_mu);
    std::optional<Slot> previous;
    {
      ReaderLock delta_lock(state.delta_mu);
      previous = lookup_slot_locked(state, id, main);
    }
    Slot new_slot = 0;
    {
      WriterLock delta_lock(state.delta_mu);
      storage::Delta& delta = state.delta;
      delta_row = delta.count();
      new_slot = static_cast<Slot>(state.main_count + delta_row);
      delta.codes.insert(delta.codes.end(), row.code.begin(), row.code.end());
      delta.factors.insert(delta.factors.end(), std::begin(row.factors), std::end(row.factors));
      delta.int8_rows.insert(delta.int8_rows.end(), row.int8.begin(), row.int8.end());
      delta.assign.push_back(row.cluster);
      delta.ids.emplace_back(id);
      metadata::append_row_values(values, delta_row, delta.num_cols, delta.str_cols);
      delta.meta_texts.push_back(std::move(metadata_text));
      // A delta without sparse lists means rows without sparse terms.
      if (delta.sparse.size() != delta_row) delta.sparse.resize(delta_row);
      delta.sparse.emplace_back(sparse.begin(), sparse.end());
    }
    if (previous.has_value() && *previous != new_slot) {
      WriterLock tomb_lock(state.tombstones_mu);
      if (state.tombstones.add(*previous)) state.applied_ops.fetch_add(1);
    }
    state.id_map[hash] = new_slot;
  }
  if (!sparse.empty()) {
    state.delta_sparse.append_delta_sparse(static_cast<uint32_t>(delta_row), sparse);
  }
}

}  // namespace

Status apply_add(IvfIndex& state, std::string_view id, std::span<const float> vector,
                 std::string metadata_text, const metadata::JsonValue& metadata,
                 std::span<const storage::SparseTerm> sparse) {
  KORVANE_RETURN_IF_ERROR(check_add(state, vector));
  // Encoding space of this thread, reused: an add allocates none in the steady state.
  thread_local EncodedRow row;
  thread_local std::vector<float> scratch;
  encode_new_row(state, vector, row, scratch);
  apply_checked_add(state, id, row, lookup_main(state, id), std::move(metadata_text), metadata,
                    sparse);
  return Status();
}

Status apply_encoded_add(IvfIndex& state, std::string_view id, std::span<const float> vector,
                         const EncodedRow& row, const MainLookup& main,
                         std::string metadata_text, const metadata::JsonValue& metadata,
                         std::span<const storage::SparseTerm> sparse) {
  KORVANE_RETURN_IF_ERROR(check_add(state, vector));
  apply_checked_add(state, id, row, main, std::move(metadata_text), metadata, sparse);
  return Status();
}

bool apply_delete(IvfIndex& state, std::string_view id) {
  return apply_delete(state, id, lookup_main(state, id));
}

bool apply_delete(IvfIndex& state, std::string_view id, const MainLookup& main) {
  std::optional<Slot> slot;
  {
    ReaderLock id_lock(state.id_map_mu);
    ReaderLock delta_lock(state.delta_mu);
    slot = lookup_slot_locked(state, id, main);
  }
  if (!slot.has_value()) return false;
  WriterLock lock(state.tombstones_mu);
  if (!state.tombstones.add(*slot)) return false;
  state.applied_ops.fetch_add(1);
  return true;
}

}  // namespace korvane::index
