// Bulk build of a segment directory.
//
// Invariants:
//  1. A directory is an index exactly when it holds manifest.bin, and build_segment writes
//     manifest.bin last: a build that fails or dies before that leaves nothing open accepts.
//  2. Every parallel step writes only the slots of the rows it was given, so the files are
//     byte-identical whatever the number of threads.
//
// The files are written by the segment writer (segment_writer.h), in its fixed order and
// with its crash behaviour: a crash before the last rename leaves D.compacting (or, on a
// first build, D) without a manifest.
#include "ivf_rabitq/index/build.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/codec/rabitq_code.h"
#include "ivf_rabitq/codec/rotator.h"
#include "ivf_rabitq/index/segment_writer.h"
#include "ivf_rabitq/kmeans/kmeans.h"
#include "ivf_rabitq/metadata/derive_columns.h"
#include "ivf_rabitq/metadata/metadata_files.h"
#include "ivf_rabitq/sparse/postings.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/base_files.h"
#include "ivf_rabitq/storage/manifest.h"

namespace korvane::index {

namespace {

using platform::FileSystem;
using platform::Path;

// The smallest segment scale: an all-zero (or empty) build still gets a usable scale.
constexpr float kMinSegmentScale = 1e-6f;
// Rows per task of the encoding loop: enough to amortise the two scratch vectors.
constexpr size_t kEncodeGrain = 256;
// Values per task of the largest-magnitude scan.
constexpr size_t kScaleBlock = 65536;

__extension__ typedef unsigned __int128 uint128;

std::string u128_decimal(uint128 value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value > 0);
  return std::string(digits.rbegin(), digits.rend());
}

template <typename T>
std::span<const uint8_t> as_bytes(std::span<const T> values) {
  return {reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()};
}

template <typename T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Largest |x| over all values, or the floor when that is not above it.
float segment_scale(std::span<const float> values, float requested) {
  if (requested > 0.0f) return requested;
  const size_t blocks = (values.size() + kScaleBlock - 1) / kScaleBlock;
  std::vector<float> block_max(blocks, 0.0f);
  parallel_for(blocks, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      const size_t lo = b * kScaleBlock;
      const size_t hi = std::min(values.size(), lo + kScaleBlock);
      float m = 0.0f;
      for (size_t i = lo; i < hi; ++i) m = std::max(m, std::fabs(values[i]));
      block_max[b] = m;
    }
  });
  float m = 0.0f;
  for (float b : block_max) m = std::max(m, b);
  return m > kMinSegmentScale ? m : kMinSegmentScale;
}

// meta.bin and meta_off.bin of n rows that are all the JSON null, without materialising n
// texts.
metadata::MetaTextFiles all_null_texts(size_t n) {
  constexpr std::string_view kNull = "null";
  metadata::MetaTextFiles files;
  files.meta.reserve(n * kNull.size());
  files.meta_off.resize((n + 1) * sizeof(uint64_t));
  for (size_t i = 0; i < n; ++i) files.meta.insert(files.meta.end(), kNull.begin(), kNull.end());
  for (size_t i = 0; i <= n; ++i) {
    const uint64_t offset = i * kNull.size();
    std::memcpy(files.meta_off.data() + i * sizeof(uint64_t), &offset, sizeof(uint64_t));
  }
  return files;
}

// Runs build_segment again on the rows that survive duplicate removal: for each id its
// last row in input order, the kept rows staying in input order.
Status build_deduplicated(FileSystem& fs, const Path& dir, const SegmentInputs& in) {
  const size_t n = static_cast<size_t>(in.n);
  std::unordered_map<std::string_view, size_t> last_row;
  last_row.reserve(n);
  for (size_t i = 0; i < n; ++i) last_row[in.ids[i]] = i;

  std::vector<size_t> kept;
  kept.reserve(last_row.size());
  for (size_t i = 0; i < n; ++i) {
    if (last_row[in.ids[i]] == i) kept.push_back(i);
  }
  last_row = {};

  const size_t dim = static_cast<size_t>(in.dim);
  std::vector<float> vectors(kept.size() * dim);
  std::vector<std::string> ids(kept.size());
  std::vector<metadata::JsonValue> values;
  std::vector<std::string> texts;
  std::vector<std::vector<storage::SparseTerm>> sparse;
  for (size_t r = 0; r < kept.size(); ++r) {
    const size_t i = kept[r];
    std::memcpy(vectors.data() + r * dim, in.vectors.data() + i * dim, dim * sizeof(float));
    ids[r] = in.ids[i];
    if (!in.metadata.empty()) {
      values.push_back(in.metadata[i]);
      texts.push_back(in.metadata_texts[i]);
    }
    if (!in.sparse.empty()) sparse.push_back(in.sparse[i]);
  }

  SegmentInputs reduced = in;
  reduced.vectors = vectors;
  reduced.n = kept.size();
  reduced.ids = ids;
  reduced.metadata = values;
  reduced.metadata_texts = texts;
  reduced.sparse = sparse;
  return build_segment(fs, dir, reduced);
}

}  // namespace

Status build_segment(FileSystem& fs, const Path& dir, const SegmentInputs& in) {
  // 1-2. Shape checks.
  if (in.dim == 0) return Error::invalid_input("build: dim must be >= 1");
  const uint128 expected_values = static_cast<uint128>(in.n) * in.dim;
  if (static_cast<uint128>(in.vectors.size()) != expected_values || in.ids.size() != in.n) {
    return Error::invalid_input(str_cat("build: data.len()=", in.vectors.size(), " (expected ",
                                        u128_decimal(expected_values), ") or ids.len()=",
                                        in.ids.size(), " (expected ", in.n, ")"));
  }
  if (in.n >= 0xFFFFFFFFull) {
    return Error::invalid_input(str_cat("slot space exhausted: 0 existing + ", in.n,
                                        " new rows exceed the u32 slot capacity"));
  }
  const size_t n = static_cast<size_t>(in.n);
  const size_t dim = static_cast<size_t>(in.dim);
  if (in.metadata.size() != in.metadata_texts.size() ||
      (!in.metadata.empty() && in.metadata.size() != n)) {
    return Error::invalid_input(str_cat("build: metadata.len()=", in.metadata.size(),
                                        " and texts.len()=", in.metadata_texts.size(),
                                        " (expected ", n, " or 0)"));
  }
  if (!in.sparse.empty() && in.sparse.size() != n) {
    return Error::invalid_input(
        str_cat("build: sparse.len()=", in.sparse.size(), " (expected ", n, " or 0)"));
  }

  // 3.
  KORVANE_RETURN_IF_ERROR(create_dirs(fs, dir));

  // 4-5. Centroids and assignment.
  const size_t n_bits = codec::clamp_n_bits(static_cast<size_t>(in.n_bits));
  const size_t k = static_cast<size_t>(
      std::min<uint64_t>(std::max<uint64_t>(in.n, 1), std::max<uint64_t>(in.n_clusters, 1)));
  std::vector<float> centroids =
      kmeans::train_centroids(in.vectors.data(), n, dim, k, in.seed);
  std::vector<uint32_t> cluster_of_row =
      kmeans::assign_all(in.vectors.data(), n, dim, centroids.data(), k);

  // 6. Slot order: by cluster, and within a cluster by input order.
  std::vector<uint32_t> offsets(k + 1, 0);
  for (uint32_t c : cluster_of_row) ++offsets[c + 1];
  for (size_t c = 0; c < k; ++c) offsets[c + 1] += offsets[c];
  std::vector<uint32_t> slot_of_row(n);
  std::vector<uint32_t> row_of_slot(n);
  {
    std::vector<uint32_t> next(offsets.begin(), offsets.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t s = next[cluster_of_row[i]]++;
      slot_of_row[i] = s;
      row_of_slot[s] = static_cast<uint32_t>(i);
    }
  }

  // 7. Metadata columns, laid out in slot order. Without metadata every row is the JSON
  // null, which gives no column.
  metadata::DerivedColumns columns;
  if (!in.metadata.empty()) {
    columns = metadata::derive_columns(in.metadata, row_of_slot, in.skip_index, /*typed=*/true);
  }

  // 8-9. Rotation and segment scale.
  const codec::Rotator rotator(dim, in.seed, codec::RotatorKind::kCurrent);
  const size_t pad = rotator.pad();
  const size_t words_per_plane = rotator.words_per_plane();
  const size_t words_per_code = codec::code_words(n_bits, words_per_plane);
  const float scale = segment_scale(in.vectors, in.quant_scale);

  // 10. Encoding: row i writes only slot slot_of_row[i] of each output.
  std::vector<uint64_t> codes(n * words_per_code);
  std::vector<codec::RowFactors> metas(n);
  std::vector<uint8_t> orig(n * dim);
  std::vector<storage::OrigScale> origscale(n);
  parallel_for(n, kEncodeGrain, [&](size_t begin, size_t end) {
    std::vector<float> residual(dim);
    std::vector<float> rotated(pad);
    for (size_t i = begin; i < end; ++i) {
      const float* x = in.vectors.data() + i * dim;
      const float* c = centroids.data() + static_cast<size_t>(cluster_of_row[i]) * dim;
      for (size_t j = 0; j < dim; ++j) residual[j] = x[j] - c[j];
      rotator.rotate(residual, rotated.data());
      const size_t s = slot_of_row[i];
      metas[s] = codec::encode_row(rotated.data(), rotator.stats_len(), n_bits, words_per_plane,
                                   codes.data() + s * words_per_code);
      const codec::Int8Scale row_scale =
          codec::quantize_int8_row({x, dim}, std::nullopt, orig.data() + s * dim);
      origscale[s] = storage::OrigScale{row_scale.sum_sq, row_scale.scale_exp};
    }
  });

  // 12. The segment writer's files, in its fixed order; each buffer goes once it is
  // handed over (large appends go straight to the file).
  RowFileLayout layout;
  {
    const metadata::ColumnCounts counts = metadata::count_columns(columns.columns);
    layout.numeric_columns = counts.numeric;
    layout.string_columns = counts.strings;
  }
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<SegmentWriter> writer,
                           SegmentWriter::create(fs, dir, layout));
  KORVANE_RETURN_IF_ERROR(writer->codes().append(as_bytes(std::span<const uint64_t>(codes))));
  release(codes);
  KORVANE_RETURN_IF_ERROR(
      writer->metas().append(as_bytes(std::span<const codec::RowFactors>(metas))));
  release(metas);
  KORVANE_RETURN_IF_ERROR(writer->orig().append(orig));
  release(orig);
  KORVANE_RETURN_IF_ERROR(writer->origscale().append(storage::encode_origscale(origscale)));
  release(origscale);
  for (size_t k_num = 0; k_num < columns.numbers.size(); ++k_num) {
    KORVANE_RETURN_IF_ERROR(writer->numeric_column(k_num).append(
        metadata::encode_numeric_column(columns.numbers[k_num])));
    release(columns.numbers[k_num]);
  }
  for (size_t j = 0; j < columns.codes.size(); ++j) {
    KORVANE_RETURN_IF_ERROR(
        writer->string_column(j).append(metadata::encode_string_column(columns.codes[j])));
    release(columns.codes[j]);
  }
  metadata::MetaTextFiles texts = in.metadata.empty()
                                      ? all_null_texts(n)
                                      : metadata::encode_meta_texts(in.metadata_texts,
                                                                    row_of_slot);
  KORVANE_RETURN_IF_ERROR(writer->meta().append(texts.meta));
  release(texts.meta);
  KORVANE_RETURN_IF_ERROR(writer->close_rows());
  KORVANE_RETURN_IF_ERROR(writer->write_meta_offsets_bytes(texts.meta_off));
  release(texts.meta_off);
  std::vector<std::string> slot_ids(n);
  for (size_t s = 0; s < n; ++s) slot_ids[s] = in.ids[row_of_slot[s]];
  KORVANE_RETURN_IF_ERROR(writer->write_ids(slot_ids));

  // 13. A repeated id: discard what was written and build the reduced input instead.
  storage::IdHashBuild idhash = storage::build_idhash(slot_ids);
  release(slot_ids);
  if (idhash.has_duplicate) {
    writer->abandon();
    writer.reset();
    return build_deduplicated(fs, dir, in);
  }

  // 14. idhash.bin, then sparse.bin gathered in input order with slots translated.
  KORVANE_RETURN_IF_ERROR(writer->write_idhash(idhash.bytes));
  release(idhash.bytes);
  {
    storage::PostingsByTerm postings;
    for (size_t i = 0; i < in.sparse.size(); ++i) {
      for (const storage::SparseTerm& pair : in.sparse[i]) {
        postings[pair.term].push_back(storage::SparsePosting{slot_of_row[i], pair.weight});
      }
    }
    KORVANE_RETURN_IF_ERROR(writer->write_sparse(sparse::write_sparse(postings)));
  }

  // 15-16. The writer removes any log, delta and tombstone files, writes the header files
  // and manifest.bin last.
  storage::Manifest manifest;
  manifest.dim = in.dim;
  manifest.pad = pad;
  manifest.words_per_plane = words_per_plane;
  manifest.n_bits = n_bits;
  manifest.n_clusters = k;
  manifest.n = in.n;
  manifest.seed = in.seed;
  manifest.quant_scale = scale;
  manifest.centroids = std::move(centroids);
  manifest.offsets = std::move(offsets);
  manifest.columns = std::move(columns.columns);
  manifest.pca_mean = in.pca_mean;
  manifest.pca_components = in.pca_components;
  manifest.fit_count = in.n;
  return writer->finish(storage::kCurrentFormatVersion, in.generation, manifest);
}

}  // namespace korvane::index
