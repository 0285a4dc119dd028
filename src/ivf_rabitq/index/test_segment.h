// Tests only: writes a small but genuine segment directory from rows, the way a build lays it
// out (clusters, slot order, codes, int8 copies, ids, id hash, metadata columns and texts,
// sparse postings, recorded checksums), with switches for the older layouts. Centroids are
// the first k rows instead of a k-means fit, which is all open and the apply operations
// need. Header-only so each test file that needs a segment can include it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/codec/rabitq_code.h"
#include "ivf_rabitq/codec/rotator.h"
#include "ivf_rabitq/metadata/derive_columns.h"
#include "ivf_rabitq/metadata/metadata_files.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/sparse/postings.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/base_files.h"
#include "ivf_rabitq/storage/crc32.h"
#include "ivf_rabitq/storage/manifest.h"

namespace korvane::index::test {

// A SegmentSpec describes the input, and write_segment turns it into files: each row joins its
// nearest centroid, slots are ordered by cluster, and every per-row file is then laid out in slot
// order. The write_or_fail helper puts each file on disk and collects checksums in one shared
// recorder, so crcs.bin can only follow the data files it covers. The returned WrittenSegment lets
// a test translate between its input rows and the slots on disk.
struct SegmentSpec {
  uint64_t dim = 5;
  uint64_t n_bits = 2;
  uint64_t k = 2;
  uint64_t seed = 42;
  // Version 2 has format.bin and separate id files but still one int8 scale for all rows; version
  // 3 adds origscale.bin.
  uint32_t format_version = 3;  // 1: no format.bin, legacy rotator, ids in the manifest
  std::vector<std::string> ids;
  std::vector<float> vectors;                 // ids.size() x dim
  // When not empty it needs an entry for every row, because it is indexed by row without a size
  // check.
  std::vector<std::string> metadata;          // texts; empty: "null" for every row
  // May be shorter than ids, leaving the later rows without terms, but not longer, since each
  // index is looked up in slot_of_row.
  std::vector<std::vector<storage::SparseTerm>> sparse;  // empty: none
  bool write_crcs = true;
  bool write_idhash = true;
};

// Rows 0 .. n-1 with ids "id0".. and vectors that fall into distinct groups.
inline SegmentSpec simple_spec(size_t n, uint64_t dim = 5) {
  SegmentSpec spec;
  spec.dim = dim;
  for (size_t i = 0; i < n; ++i) {
    spec.ids.push_back("id" + std::to_string(i));
    for (uint64_t j = 0; j < dim; ++j) {
      // Even rows lie near 10 and odd rows near -10, with a sine offset of at most 1 so that rows
      // in a group differ. With k = 2, rows 0 and 1 become the centroids and the parity of a row
      // decides its cluster.
      spec.vectors.push_back(static_cast<float>((i % 2 == 0 ? 10.0 : -10.0) +
                                                std::sin(0.7 * static_cast<double>(i * dim + j))));
    }
  }
  return spec;
}

struct WrittenSegment {
  // The two maps are inverses. Five rows from simple_spec with k = 2 give slot_order {0, 2, 4, 1,
  // 3} and slot_of_row {0, 3, 1, 4, 2}.
  std::vector<uint32_t> slot_order;  // slot -> input row
  std::vector<uint32_t> slot_of_row;  // input row -> slot
  float quant_scale = 0.0f;
};

// Plain writes (no fsync): test directories need no durability, and syncing every file of
// every fixture would dominate the run time.
inline void write_or_fail(storage::CrcRecorder& rec, bool record, std::string_view name,
                          std::span<const uint8_t> bytes) {
  std::ofstream out(rec.dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE returns from this helper only, which is why it is void: a failed write records no
  // checksum, and write_segment carries on with the next file.
  ASSERT_TRUE(out.good()) << name;
  if (record) rec.crcs[std::string(name)] = storage::crc32(bytes);
}

inline WrittenSegment write_segment(const platform::Path& dir, const SegmentSpec& spec) {
  platform::FileSystem& fs = platform::default_file_system();
  EXPECT_TRUE(fs.create_dir(dir).ok());
  const size_t n = spec.ids.size();
  const size_t dim = spec.dim;
  const bool legacy = spec.format_version < 2;
  const bool row_scales = spec.format_version >= 3;
  const codec::Rotator rot(dim, spec.seed,
                           legacy ? codec::RotatorKind::kLegacy : codec::RotatorKind::kCurrent);
  const size_t pad = rot.pad();
  // At least one cluster exists even without rows, where its centroid stays all zero, and there
  // are never more clusters than rows otherwise: k = 2 with one row becomes 1.
  const size_t k = std::max<size_t>(1, std::min<size_t>(spec.k, n));
  auto row = [&](size_t i) { return std::span<const float>(spec.vectors.data() + i * dim, dim); };

  std::vector<float> centroids(k * dim, 0.0f);
  for (size_t c = 0; c < k && c < n; ++c) std::copy_n(row(c).data(), dim, &centroids[c * dim]);
  std::vector<uint32_t> cluster(n, 0);
  for (size_t i = 0; i < n; ++i) {
    float best = INFINITY;
    for (size_t c = 0; c < k; ++c) {
      float d = 0;
      for (size_t j = 0; j < dim; ++j) d += std::pow(row(i)[j] - centroids[c * dim + j], 2.0f);
      // The strict comparison gives ties to the lowest cluster, so a duplicate among the first k
      // rows leaves its later cluster empty.
      if (d < best) best = d, cluster[i] = static_cast<uint32_t>(c);
    }
  }
  WrittenSegment out;
  out.slot_order.resize(n);
  std::iota(out.slot_order.begin(), out.slot_order.end(), 0u);
  // Stability keeps input order inside a cluster, which makes the slot order predictable for
  // tests.
  std::stable_sort(out.slot_order.begin(), out.slot_order.end(),
                   [&](uint32_t a, uint32_t b) { return cluster[a] < cluster[b]; });
  out.slot_of_row.resize(n);
  for (uint32_t s = 0; s < n; ++s) out.slot_of_row[out.slot_order[s]] = s;
  std::vector<uint32_t> offsets(k + 1, 0);
  // Counts are stored one place ahead so that the running sum turns them into start offsets:
  // cluster sizes 3 and 2 give {0, 3, 2}, then {0, 3, 5}. Cluster c owns slots offsets[c] up to,
  // but not including, offsets[c + 1].
  for (size_t i = 0; i < n; ++i) ++offsets[cluster[i] + 1];
  for (size_t c = 0; c < k; ++c) offsets[c + 1] += offsets[c];

  float max_abs = 0.0f;
  for (float v : spec.vectors) max_abs = std::max(max_abs, std::fabs(v));
  // The floor keeps the scale above zero when every component is zero or there are no rows.
  out.quant_scale = std::max(max_abs, 1e-9f);

  const size_t words = spec.n_bits * rot.words_per_plane();
  std::vector<uint8_t> codes(n * words * 8), metas(n * 16), orig(n * dim);
  std::vector<storage::OrigScale> scales(n);
  std::vector<std::string> ids_by_slot(n);
  std::vector<float> residual(dim), rotated(pad);
  for (uint32_t s = 0; s < n; ++s) {
    const size_t i = out.slot_order[s];
    // Codes are made from the offset to the row's own centroid, so they only make sense together
    // with the cluster the slot falls in.
    for (size_t j = 0; j < dim; ++j) residual[j] = row(i)[j] - centroids[cluster[i] * dim + j];
    rot.rotate(residual, rotated.data());
    codec::RowFactors f = codec::encode_row(rotated.data(), rot.stats_len(), spec.n_bits,
                                            rot.words_per_plane(),
                                            reinterpret_cast<uint64_t*>(&codes[s * words * 8]));
    std::memcpy(&metas[s * 16], &f, 16);
    // Before version 3 every row is quantized with the shared quant_scale. From version 3 no scale
    // is passed in, and the values returned for each row go to origscale.bin.
    codec::Int8Scale sc = codec::quantize_int8_row(
        row(i), row_scales ? std::nullopt : std::optional<float>(out.quant_scale), &orig[s * dim]);
    scales[s] = {sc.sum_sq, sc.scale_exp};
    ids_by_slot[s] = spec.ids[i];
  }

  storage::CrcRecorder rec{dir, {}};
  const bool record = spec.write_crcs;
  write_or_fail(rec, record, "codes.bin", codes);
  write_or_fail(rec, record, "metas.bin", metas);
  write_or_fail(rec, record, "orig.bin", orig);
  if (row_scales) write_or_fail(rec, record, "origscale.bin", storage::encode_origscale(scales));
  storage::Manifest m;
  if (legacy) {
    // The ids are in slot order here too, matching the per-row files.
    m.ids = ids_by_slot;
  } else {
    storage::EncodedIds ids = storage::encode_ids(ids_by_slot);
    write_or_fail(rec, record, "ids.bin", ids.ids_bin);
    write_or_fail(rec, record, "ids_off.bin", ids.ids_off_bin);
  }
  if (spec.write_idhash) {
    write_or_fail(rec, record, "idhash.bin", storage::build_idhash(ids_by_slot).bytes);
  }

  // Texts stay in input order; slot_order is passed to the calls below that produce the columns
  // and the text files.
  std::vector<std::string_view> texts;
  for (size_t i = 0; i < n; ++i) {
    texts.push_back(spec.metadata.empty() ? std::string_view("null")
                                          : std::string_view(spec.metadata[i]));
  }
  Result<metadata::ParsedRows> parsed = metadata::parse_metadata_rows(texts);
  EXPECT_TRUE(parsed.ok());
  metadata::DerivedColumns derived = metadata::derive_columns(
      parsed->values, out.slot_order, metadata::FieldSet{}, spec.format_version >= 3);
  metadata::MetaTextFiles meta = metadata::encode_meta_texts(parsed->texts, out.slot_order);
  write_or_fail(rec, record, "meta.bin", meta.meta);
  write_or_fail(rec, record, "meta_off.bin", meta.meta_off);
  for (size_t c = 0; c < derived.numbers.size(); ++c) {
    write_or_fail(rec, record, metadata::numeric_column_file_name(static_cast<uint32_t>(c)),
                  metadata::encode_numeric_column(derived.numbers[c]));
  }
  for (size_t c = 0; c < derived.codes.size(); ++c) {
    write_or_fail(rec, record, metadata::string_column_file_name(static_cast<uint32_t>(c)),
                  metadata::encode_string_column(derived.codes[c]));
  }
  storage::PostingsByTerm postings;
  for (size_t i = 0; i < spec.sparse.size(); ++i) {
    for (const storage::SparseTerm& t : spec.sparse[i]) {
      // Postings refer to slots, not input rows, so that they address the same positions as the
      // codes and ids.
      postings[t.term].push_back({out.slot_of_row[i], t.weight});
    }
  }
  write_or_fail(rec, record, "sparse.bin", sparse::write_sparse(postings));

  m.dim = dim;
  m.pad = pad;
  m.words_per_plane = rot.words_per_plane();
  m.n_bits = spec.n_bits;
  m.n_clusters = k;
  m.n = n;
  m.seed = spec.seed;
  m.quant_scale = out.quant_scale;
  m.centroids = centroids;
  m.offsets = offsets;
  m.columns = derived.columns;
  m.fit_count = n;
  // Written without recording, since the map is encoded before this file exists; any data file
  // written after this point would be missing from it.
  if (spec.write_crcs) write_or_fail(rec, false, "crcs.bin", storage::encode_crcs_file(rec.crcs));
  if (!legacy) {
    write_or_fail(rec, false, "format.bin", storage::encode_format_file(spec.format_version));
  }
  write_or_fail(rec, false, "manifest.bin", storage::encode_manifest_file(m));
  return out;
}

}  // namespace korvane::index::test
