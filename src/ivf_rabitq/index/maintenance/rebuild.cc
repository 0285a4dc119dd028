// Rebuild. Crash behaviour: publish_staged.h (lock, staging, publish) and segment_writer.h
// (the staged files, manifest.bin last, written by build_segment).
//
// Invariants:
//  1. The rows gathered are exactly the rows count() reports: main slots that are not
//     tombstoned in slot order, then live delta rows in delta order.
//  2. A field without a column before the rebuild has none after it, unless the handle was
//     given skip fields explicitly.
#include "ivf_rabitq/index/maintenance/rebuild.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/storage/base_files.h"

namespace korvane::index {

namespace {

void decode_int8(const uint8_t* bytes, size_t dim, float scale, float* out) {
  for (size_t j = 0; j < dim; ++j) {
    out[j] = ((static_cast<float>(bytes[j]) - 128.0f) / 127.0f) * scale;
  }
}

}  // namespace

GatheredRows gather_live_rows(IvfIndex& state) {
  // The delta is read in place under its read lock (the fresh state is nobody else's).
  ReaderLock delta_lock(state.delta_mu);
  const storage::Delta& delta = state.locked_delta();
  storage::Tombstones dead;
  {
    ReaderLock lock(state.tombstones_mu);
    dead = state.tombstones;
  }
  const uint64_t n = state.main_count;
  const size_t d = delta.count();
  const size_t dim = static_cast<size_t>(state.dim);

  // Main-row sparse terms: one pass over the postings, grouped by main slot.
  std::vector<std::vector<storage::SparseTerm>> main_sparse(static_cast<size_t>(n));
  state.main_postings.for_each_term(
      [&](uint32_t term, std::span<const storage::SparsePosting> list) {
        for (const storage::SparsePosting& p : list) {
          if (p.slot < n) main_sparse[p.slot].push_back({term, p.weight});
        }
      });

  metadata::MetaReadContext ctx;
  ctx.main = &state.main_meta;
  if (!state.main_meta.texts.has_value() && n > 0) ctx.reverse = state.main_reverse_dictionaries();

  // Live main slots in order, then every main row gathered in parallel into its own place.
  std::vector<uint32_t> live_main;
  live_main.reserve(static_cast<size_t>(n));
  for (uint64_t s = 0; s < n; ++s) {
    if (!dead.contains(static_cast<uint32_t>(s))) live_main.push_back(static_cast<uint32_t>(s));
  }
  GatheredRows rows;
  const size_t m = live_main.size();
  rows.vectors.reserve((m + d) * dim);
  rows.vectors.resize(m * dim);
  rows.ids.resize(m);
  rows.metadata.resize(m);
  rows.metadata_texts.resize(m);
  rows.sparse.resize(m);
  parallel_for(m, 512, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const uint64_t s = live_main[r];
      const float scale = state.has_row_scales()
                              ? codec::int8_row_scale(
                                    storage::origscale_at(state.origscale->bytes(), s).scale_exp)
                              : state.quant_scale;
      decode_int8(state.orig.data() + s * dim, dim, scale, rows.vectors.data() + r * dim);
      std::optional<std::string_view> id = state.main_id(s);
      if (id) rows.ids[r] = *id;
      rows.metadata[r] = metadata::meta_value(ctx, s);
      rows.metadata_texts[r] = metadata::canonical_json(rows.metadata[r]);
      rows.sparse[r] = std::move(main_sparse[static_cast<size_t>(s)]);
    }
  });
  auto push_meta = [&](metadata::JsonValue value) {
    rows.metadata_texts.push_back(metadata::canonical_json(value));
    rows.metadata.push_back(std::move(value));
  };
  std::vector<std::vector<storage::SparseTerm>>().swap(main_sparse);
  for (size_t i = 0; i < d; ++i) {
    if (dead.contains(static_cast<uint32_t>(n + i))) continue;
    const uint8_t* row = delta.int8_rows.data() + i * (dim + 1);
    const uint8_t scale_byte = row[dim];
    const float scale = scale_byte == 0 ? state.quant_scale : codec::int8_row_scale(scale_byte);
    const size_t at = rows.vectors.size();
    rows.vectors.resize(at + dim);
    decode_int8(row, dim, scale, rows.vectors.data() + at);
    rows.ids.push_back(delta.ids[i]);
    metadata::JsonValue value;
    if (i < delta.meta_texts.size()) {
      Result<metadata::JsonValue> parsed = metadata::parse_json(delta.meta_texts[i]);
      if (parsed.ok()) value = std::move(parsed).value();
    }
    push_meta(std::move(value));
    rows.sparse.push_back(i < delta.sparse.size() ? delta.sparse[i]
                                                  : std::vector<storage::SparseTerm>{});
  }
  rows.n = rows.ids.size();
  return rows;
}

SegmentInputs rebuild_inputs(IvfIndex& state, const GatheredRows& rows,
                             std::optional<uint64_t> n_clusters,
                             const std::optional<std::set<std::string>>& skip_fields) {
  // The live count as count() reports it.
  const uint64_t total = state.main_count + state.delta_count();
  const uint64_t deleted = state.deleted_count();
  const uint64_t live = deleted >= total ? 0 : total - deleted;
  uint64_t k = n_clusters.has_value()
                   ? *n_clusters
                   : static_cast<uint64_t>(std::sqrt(static_cast<double>(live)));
  k = std::max<uint64_t>(k, 1);

  SegmentInputs in;
  in.vectors = rows.vectors;
  in.n = rows.n;
  in.dim = state.dim;
  in.n_bits = state.n_bits;
  in.ids = rows.ids;
  in.metadata = rows.metadata;
  in.metadata_texts = rows.metadata_texts;
  in.sparse = rows.sparse;
  in.pca_mean = state.pca_mean;
  in.pca_components = state.pca_components;
  in.n_clusters = std::min<uint64_t>(std::max<uint64_t>(rows.n, 1), k);
  in.quant_scale = state.quant_scale;
  in.seed = state.seed;
  if (skip_fields.has_value()) {
    in.skip_index = metadata::FieldSet(skip_fields->begin(), skip_fields->end());
  } else {
    // Invariant 2: fields that had no column keep having none.
    std::vector<metadata::ColumnDef> columns;
    {
      ReaderLock lock(state.columns_mu);
      columns = state.columns;
    }
    metadata::FieldSet has_column;
    for (const metadata::ColumnDef& c : columns) has_column.insert(c.name);
    for (const metadata::JsonValue& value : rows.metadata) {
      if (!value.is_object()) continue;
      for (const auto& [key, member] : value.as_object()) {
        if (!has_column.contains(key)) in.skip_index.insert(key);
      }
    }
  }
  return in;
}

std::optional<MaintenanceError> rebuild(IndexHandle& handle, std::optional<uint64_t> n_clusters,
                                        const RetrySleep& sleep) {
  return publish_staged(
      handle,
      [&](const platform::Path& staging, uint64_t generation) -> Status {
        KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<IvfIndex> fresh,
                                 open_index(handle.fs(), handle.path(), handle.skip_fields()));
        GatheredRows rows = gather_live_rows(*fresh);
        SegmentInputs in = rebuild_inputs(*fresh, rows, n_clusters, handle.skip_fields());
        fresh.reset();  // its maps go before the build needs the memory
        in.generation = generation;
        return build_segment(handle.fs(), staging, in);
      },
      {}, sleep);
}

}  // namespace korvane::index
