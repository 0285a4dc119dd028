/*
 * Runs build_segment on small generated batches and checks the directory it leaves on disk. The
 * main test recovers the slot order from the written ids, then recomputes codes, factors, int8
 * copies, metadata, hashes and postings from the input rows and compares them with the files. The
 * other tests compare whole directories byte for byte, or check edge-case shapes, rejected inputs,
 * stale files and crashes. They share the helpers at the top, which build inputs as borrowed
 * spans, so the rows and parsed metadata must stay alive and unchanged until the build returns.
 */
#include "ivf_rabitq/index/build.h"

#include <stdlib.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/codec/rabitq_code.h"
#include "ivf_rabitq/codec/rotator.h"
#include "ivf_rabitq/index/test_rows.h"
#include "ivf_rabitq/kmeans/kmeans.h"
#include "ivf_rabitq/metadata/derive_columns.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/base_files.h"
#include "ivf_rabitq/storage/manifest.h"
#include "ivf_rabitq/storage/sparse_file.h"
#include "ivf_rabitq/testing/fault_file_system.h"

namespace korvane::index {
namespace {

using platform::Path;
using storage::SparseTerm;

using test::list;
using test::make_rows;
using test::read_bytes;
using test::real_fs;
using test::Rows;
using test::ScratchDir;

// Inputs borrowing `rows` and `parsed`.
SegmentInputs inputs_for(const Rows& rows, const metadata::ParsedRows& parsed) {
  // Fields not set here keep their defaults (2 bits, one cluster, seed 42, scale taken from the
  // data), so each test sets only what it is about.
  SegmentInputs in;
  in.vectors = rows.vectors;
  in.n = rows.n();
  in.dim = rows.dim;
  in.ids = rows.ids;
  // With kNoMetadata both metadata spans come out empty, which build_segment takes as every row
  // being the JSON null.
  in.metadata = parsed.values;
  in.metadata_texts = parsed.texts;
  in.sparse = rows.sparse;
  return in;
}

// Uses EXPECT because ASSERT needs a function returning void. After a failed parse the test goes
// on with empty metadata, so look at this failure first.
metadata::ParsedRows parse(const Rows& rows) {
  std::vector<std::string_view> texts(rows.meta_texts.begin(), rows.meta_texts.end());
  auto parsed = metadata::parse_metadata_rows(texts);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? std::move(parsed).value() : metadata::ParsedRows{};
}

// The error message is streamed only when the check fails, so error() is not touched on a good
// read. A failed read yields a default manifest, and later comparisons then fail too.
storage::Manifest manifest_of(const Path& dir) {
  auto m = storage::read_manifest(real_fs(), dir);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? *m : storage::Manifest{};
}

// Every file of two segment directories, byte for byte.
void expect_same_files(const Path& a, const Path& b) {
  // The names are compared first, so that the loop reads only files present in both directories. A
  // failed ASSERT leaves this helper, not the test that called it.
  ASSERT_EQ(list(a), list(b));
  for (const std::string& name : list(a)) {
    EXPECT_EQ(read_bytes(a / name), read_bytes(b / name)) << name;
  }
}

// Lives at namespace scope so that the spans taken from it by inputs_for stay valid in any test.
const metadata::ParsedRows kNoMetadata;

// The files that crcs.bin does not record. Tests add them to the data files to get the full
// listing, or take them out of a listing to get the files that need a checksum.
const std::set<std::string> kHeaderFiles = {"crcs.bin", "format.bin", "generation",
                                            "manifest.bin"};

// The checks build on each other: the ids give row_of_slot, the stored centroids give each row's
// cluster, and the later comparisons use both. When several parts fail, start with the earliest.
TEST(BuildSegment, WritesEverySlotOrderedFileWithRecordedChecksums) {
  ScratchDir tmp;
  const Path dir = tmp.path() / "a" / "seg";  // parents are created
  Rows rows = make_rows(300, 20, 11);
  metadata::ParsedRows parsed = parse(rows);
  SegmentInputs in = inputs_for(rows, parsed);
  // Clusters, bits and seed all differ from their defaults, so a setting that was not passed
  // through would show up in the manifest.
  in.n_clusters = 7;
  in.n_bits = 3;
  in.seed = 5;
  in.skip_index = {"skipme"};
  in.pca_mean = {1.0f, 2.0f};  // stored as given, unchecked
  in.pca_components = {3.0f};
  ASSERT_TRUE(build_segment(real_fs(), dir, in).ok());

  const storage::Manifest m = manifest_of(dir);
  const size_t n = 300;
  const size_t dim = 20;
  EXPECT_EQ(m.dim, dim);
  // 20 dimensions are padded to 64, which fits one 64-bit word per plane. With 3 bits a code is
  // therefore 3 words, or 24 bytes.
  EXPECT_EQ(m.pad, 64u);
  EXPECT_EQ(m.words_per_plane, 1u);
  EXPECT_EQ(m.n_bits, 3u);
  EXPECT_EQ(m.n_clusters, 7u);
  EXPECT_EQ(m.n, n);
  EXPECT_EQ(m.fit_count, n);
  EXPECT_EQ(m.seed, 5u);
  // The ids and sparse pairs are in their own files, so the manifest's lists stay empty and the
  // structure check has to be told so through ids_from_files.
  EXPECT_TRUE(m.ids.empty());
  EXPECT_TRUE(m.inline_sparse.empty());
  EXPECT_EQ(m.pca_mean, in.pca_mean);
  EXPECT_EQ(m.pca_components, in.pca_components);
  EXPECT_TRUE(storage::manifest_structure_ok(m, /*ids_from_files=*/true));
  // No scale was requested, so the build takes the largest magnitude. Both sides pick a maximum
  // from the same floats without arithmetic on it, so exact equality holds.
  float max_abs = 0.0f;
  for (float v : rows.vectors) max_abs = std::max(max_abs, std::fabs(v));
  EXPECT_EQ(m.quant_scale, max_abs);
  // Columns: "b" (booleans: string only), "k" (numbers and strings); "skipme" skipped.
  ASSERT_EQ(m.columns.size(), 3u);
  EXPECT_EQ(m.columns[0].name, "b");
  EXPECT_FALSE(m.columns[0].is_numeric);
  // A field with both numbers and strings gets two columns, the numeric one first. That makes one
  // numeric and two string columns in all, matching num_0.bin, str_0.bin and str_1.bin below.
  EXPECT_EQ(m.columns[1].name, "k");
  EXPECT_TRUE(m.columns[1].is_numeric);
  EXPECT_EQ(m.columns[2].name, "k");
  EXPECT_FALSE(m.columns[2].is_numeric);

  // Exactly these files, each data file recorded with its true checksum.
  const std::set<std::string> data_files = {
      "codes.bin", "metas.bin",    "orig.bin",    "origscale.bin", "num_0.bin", "str_0.bin",
      "str_1.bin", "meta.bin",     "meta_off.bin", "ids.bin",      "ids_off.bin",
      "idhash.bin", "sparse.bin"};
  std::set<std::string> all = data_files;
  all.insert(kHeaderFiles.begin(), kHeaderFiles.end());
  EXPECT_EQ(list(dir), all);
  auto crcs = storage::read_crcs(real_fs(), dir);
  ASSERT_TRUE(crcs.ok());
  std::set<std::string> recorded;
  for (const auto& [name, crc] : *crcs) {
    recorded.insert(name);
    // The checksum is recomputed from the file on disk, so the recorded value is tested against
    // the bytes that were really written.
    auto actual = storage::file_crc(real_fs(), dir / name);
    ASSERT_TRUE(actual.ok());
    EXPECT_EQ(*actual, crc) << name;
  }
  EXPECT_EQ(recorded, data_files);
  EXPECT_EQ(*storage::read_format_version(real_fs(), dir), 3u);
  EXPECT_EQ(*storage::read_generation(real_fs(), dir), 0u);

  // Slots: ordered by cluster, each row in its nearest cluster, input order within a cluster.
  auto ids = storage::IdsFiles::open(real_fs(), dir, n);
  ASSERT_TRUE(ids.ok() && ids->has_value());
  const storage::IdsFiles& id_files = **ids;
  std::vector<size_t> row_of_slot(n);
  // The digits after an id's first four characters are its input row number, so the slot order is
  // read back from the output instead of being taken from the builder.
  for (size_t s = 0; s < n; ++s) row_of_slot[s] = std::stoul(std::string(id_files.id(s)).substr(4));
  // Assigning again with the stored centroids must give the build's own clusters. This also ties
  // the manifest's centroids to the slot order.
  const std::vector<uint32_t> nearest =
      kmeans::assign_all(rows.vectors.data(), n, dim, m.centroids.data(), m.n_clusters);
  for (size_t c = 0; c < m.n_clusters; ++c) {
    // Cluster c owns the half-open slot range from offsets[c] to offsets[c + 1]. Its first slot
    // has no predecessor in the cluster, so the order check starts at the second.
    for (uint32_t s = m.offsets[c]; s < m.offsets[c + 1]; ++s) {
      EXPECT_EQ(nearest[row_of_slot[s]], c) << "slot " << s;
      if (s > m.offsets[c]) {
        EXPECT_LT(row_of_slot[s - 1], row_of_slot[s]);
      }
    }
  }

  // Each slot's code, factors and int8 copy are those of its own row.
  const std::vector<uint8_t> codes = read_bytes(dir / "codes.bin");
  const std::vector<uint8_t> metas = read_bytes(dir / "metas.bin");
  const std::vector<uint8_t> orig = read_bytes(dir / "orig.bin");
  const std::vector<uint8_t> origscale = read_bytes(dir / "origscale.bin");
  // Per row: 24 bytes of code, 16 of factors, one per dimension and 8 of scale, so codes.bin holds
  // 300 * 24 = 7200 bytes. These are ASSERTs because the loop below indexes the buffers by slot.
  ASSERT_EQ(codes.size(), n * 3 * 1 * 8);
  ASSERT_EQ(metas.size(), n * 16);
  ASSERT_EQ(orig.size(), n * dim);
  ASSERT_EQ(origscale.size(), n * 8);
  // Dimension, seed and kind must match those of the build, or the rotated residuals and hence the
  // codes would differ.
  const codec::Rotator rotator(dim, 5, codec::RotatorKind::kCurrent);
  std::vector<float> residual(dim);
  std::vector<float> rotated(64);
  for (size_t s = 0; s < n; ++s) {
    const size_t i = row_of_slot[s];
    const float* x = rows.vectors.data() + i * dim;
    for (size_t j = 0; j < dim; ++j) residual[j] = x[j] - m.centroids[nearest[i] * dim + j];
    rotator.rotate(residual, rotated.data());
    uint64_t code[3];
    codec::RowFactors f = codec::encode_row(rotated.data(), dim, 3, 1, code);
    ASSERT_EQ(std::memcmp(codes.data() + s * 24, code, 24), 0) << "slot " << s;
    ASSERT_EQ(std::memcmp(metas.data() + s * 16, &f, 16), 0) << "slot " << s;
    // The int8 copy is made from the raw row, not from the residual. Its scale belongs to the row
    // and is separate from the manifest's quant_scale.
    codec::Int8Row q = codec::quantize_int8_row({x, dim}, std::nullopt);
    ASSERT_EQ(std::memcmp(orig.data() + s * dim, q.bytes.data(), dim), 0) << "slot " << s;
    storage::OrigScale os = storage::origscale_at(origscale, s);
    EXPECT_EQ(os.sum_sq, q.scale.sum_sq);
    EXPECT_EQ(os.scale_exp, q.scale.scale_exp);
  }

  // Metadata texts are canonical and slot-ordered; the numeric column holds "k" numbers.
  const std::vector<uint8_t> meta = read_bytes(dir / "meta.bin");
  const std::vector<uint8_t> meta_off = read_bytes(dir / "meta_off.bin");
  const std::vector<uint8_t> num0 = read_bytes(dir / "num_0.bin");
  // There is one offset more than there are rows, 301 here, so that entries s and s + 1 bound the
  // text of slot s for the last slot too.
  ASSERT_EQ(meta_off.size(), (n + 1) * 8);
  for (size_t s = 0; s < n; ++s) {
    uint64_t begin, end;
    std::memcpy(&begin, meta_off.data() + s * 8, 8);
    std::memcpy(&end, meta_off.data() + (s + 1) * 8, 8);
    EXPECT_EQ(std::string(meta.begin() + begin, meta.begin() + end),
              parsed.texts[row_of_slot[s]]);
    double k;
    std::memcpy(&k, num0.data() + s * 8, 8);
    const metadata::JsonValue* field = parsed.values[row_of_slot[s]].find("k");
    if (field && field->is_number()) {
      EXPECT_EQ(k, field->to_double());
    } else {
      // A row whose "k" is missing or not a number holds NaN. NaN equals nothing, itself included,
      // so isnan is needed here.
      EXPECT_TRUE(std::isnan(k));
    }
  }

  // idhash.bin: sorted by hash, every slot once under its id's hash.
  const std::vector<uint8_t> idhash = read_bytes(dir / "idhash.bin");
  // A record is an 8-byte hash followed by a 4-byte slot. The second one starts at byte 12, where
  // a uint64_t is not aligned, hence the memcpy calls.
  ASSERT_EQ(idhash.size(), n * 12);
  std::vector<bool> seen(n, false);
  uint64_t previous = 0;
  for (size_t r = 0; r < n; ++r) {
    uint64_t h;
    uint32_t s;
    std::memcpy(&h, idhash.data() + r * 12, 8);
    std::memcpy(&s, idhash.data() + r * 12 + 8, 4);
    // Equal neighbours are allowed, since different ids may share a hash. The slots must be
    // distinct: n records, each with an unseen slot below n, cover every slot once.
    EXPECT_GE(h, previous);
    previous = h;
    ASSERT_LT(s, n);
    EXPECT_FALSE(seen[s]);
    seen[s] = true;
    EXPECT_EQ(h, fnv1a64(id_files.id(s)));
  }

  // sparse.bin: each term's postings are the rows carrying it, in input order.
  std::vector<size_t> slot_of_row(n);
  for (size_t s = 0; s < n; ++s) slot_of_row[row_of_slot[s]] = s;
  std::map<uint32_t, std::vector<storage::SparsePosting>> want;
  // Postings are gathered by input row, so the slots in a list need not ascend: row 0 in a late
  // cluster comes before row 1 in an early one.
  for (size_t i = 0; i < n; ++i) {
    for (const SparseTerm& t : rows.sparse[i]) {
      want[t.term].push_back({static_cast<uint32_t>(slot_of_row[i]), t.weight});
    }
  }
  const std::vector<uint8_t> sparse = read_bytes(dir / "sparse.bin");
  auto directory = storage::validate_sparse_file(sparse);
  ASSERT_TRUE(directory.has_value());
  ASSERT_EQ(directory->size(), want.size());
  for (const auto& [term, postings] : want) {
    auto got = storage::sparse_postings_at(sparse, directory->at(term));
    EXPECT_EQ(std::vector<storage::SparsePosting>(got.begin(), got.end()), postings);
  }
}

// The batch is big enough to be split: 3000 * 37 = 111000 values make two blocks of the scale
// scan, and 3000 rows span twelve encoding grains of 256.
TEST(BuildSegment, FilesAreIdenticalForAnyThreadCount) {
  ScratchDir tmp;
  Rows rows = make_rows(3000, 37, 3);
  metadata::ParsedRows parsed = parse(rows);
  SegmentInputs in = inputs_for(rows, parsed);
  in.n_clusters = 40;
  for (int threads : {1, 2, 4}) {
    // The arena caps the threads available to the parallel loops started inside it. A failed
    // ASSERT in the lambda only leaves the lambda, so the remaining thread counts still run.
    tbb::task_arena arena(threads);
    arena.execute([&] {
      ASSERT_TRUE(build_segment(real_fs(), tmp.path() / std::to_string(threads), in).ok());
    });
  }
  expect_same_files(tmp.path() / "1", tmp.path() / "2");
  expect_same_files(tmp.path() / "1", tmp.path() / "4");
}

TEST(BuildSegment, ShapeEdgeCases) {
  // Expected k is min(max(n, 1), max(n_clusters, 1)): no rows with 4 clusters asked gives 1, and 5
  // rows with 9 asked gives 5. Bits are clamped to 1..8. A negative or NaN scale fails the
  // "greater than zero" test and counts as not given.
  struct Case {
    const char* name;
    size_t n;
    uint64_t n_clusters;
    uint64_t n_bits;
    float quant_scale;
    bool zero_vectors;
    uint64_t want_k;
    uint64_t want_bits;
    float want_scale;  // 0: the largest |x|
  } cases[] = {
      {"empty", 0, 4, 2, 0.0f, false, 1, 2, 1e-6f},
      {"no clusters asked", 10, 0, 2, 0.0f, false, 1, 2, 0.0f},
      {"more clusters than rows", 5, 9, 2, 0.0f, false, 5, 2, 0.0f},
      {"zero bits", 10, 2, 0, 0.0f, false, 2, 1, 0.0f},
      {"twelve bits", 10, 2, 12, 0.0f, false, 2, 8, 0.0f},
      {"given scale", 10, 2, 2, 7.5f, false, 2, 2, 7.5f},
      {"negative scale", 10, 2, 2, -3.0f, false, 2, 2, 0.0f},
      {"NaN scale", 10, 2, 2, NAN, false, 2, 2, 0.0f},
      {"all-zero vectors", 10, 2, 2, 0.0f, true, 2, 2, 1e-6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tmp;
    Rows rows = make_rows(c.n, 70, 9);  // pad 128: two words per plane
    if (c.zero_vectors) std::fill(rows.vectors.begin(), rows.vectors.end(), 0.0f);
    SegmentInputs in = inputs_for(rows, kNoMetadata);
    in.n_clusters = c.n_clusters;
    in.n_bits = c.n_bits;
    in.quant_scale = c.quant_scale;
    ASSERT_TRUE(build_segment(real_fs(), tmp.path(), in).ok());
    const storage::Manifest m = manifest_of(tmp.path());
    EXPECT_EQ(m.n_clusters, c.want_k);
    EXPECT_EQ(m.n_bits, c.want_bits);
    EXPECT_EQ(m.offsets.size(), c.want_k + 1);
    EXPECT_EQ(m.offsets.back(), c.n);
    EXPECT_EQ(m.centroids.size(), c.want_k * 70);
    EXPECT_EQ(m.fit_count, c.n);
    float max_abs = 0.0f;
    for (float v : rows.vectors) max_abs = std::max(max_abs, std::fabs(v));
    // The empty and all-zero cases must name 1e-6 themselves, because the largest magnitude there
    // is 0 and the build raises it to its floor.
    EXPECT_EQ(m.quant_scale, c.want_scale > 0.0f ? c.want_scale : max_abs);
    // Rows times bits times two words of 8 bytes: 10 rows at 8 bits make 1280 bytes.
    EXPECT_EQ(read_bytes(tmp.path() / "codes.bin").size(), c.n * c.want_bits * 2 * 8);
    if (c.n == 0) {
      // An empty build still has one cluster, with a zero centroid and an empty slot range, so the
      // manifest keeps its usual shape.
      EXPECT_EQ(m.centroids, std::vector<float>(70, 0.0f));
      EXPECT_EQ(m.offsets, (std::vector<uint32_t>{0, 0}));
      for (const char* name : {"metas.bin", "orig.bin", "origscale.bin", "ids.bin", "idhash.bin",
                               "meta.bin"}) {
        EXPECT_TRUE(read_bytes(tmp.path() / name).empty()) << name;
      }
      EXPECT_EQ(read_bytes(tmp.path() / "ids_off.bin").size(), 8u);
      EXPECT_EQ(read_bytes(tmp.path() / "sparse.bin"), std::vector<uint8_t>(8, 0));
    } else {
      // Without metadata every row is the JSON null.
      std::string nulls;
      for (size_t i = 0; i < c.n; ++i) nulls += "null";
      std::vector<uint8_t> meta = read_bytes(tmp.path() / "meta.bin");
      EXPECT_EQ(std::string(meta.begin(), meta.end()), nulls);
    }
  }
}

// build_segment first writes all five rows, finds the repeat while hashing the ids, abandons that
// output and builds again. The last rows are a = 2, b = 4 and c = 3, so rows 2, 3 and 4 are kept.
TEST(BuildSegment, RepeatedIdsKeepTheLastRowOfEach) {
  // ids a, b, a, c, b: the result is exactly the build of rows 2 (a), 3 (c) and 4 (b), which
  // keep their input order.
  ScratchDir tmp;
  Rows rows = make_rows(5, 9, 21);
  rows.ids = {"a", "b", "a", "c", "b"};
  metadata::ParsedRows parsed = parse(rows);
  SegmentInputs in = inputs_for(rows, parsed);
  in.n_clusters = 2;
  ASSERT_TRUE(build_segment(real_fs(), tmp.path() / "dup", in).ok());

  // The reference batch has no repeated id, so its build takes the ordinary path.
  Rows kept;
  kept.dim = rows.dim;
  for (size_t i : {2, 3, 4}) {
    kept.vectors.insert(kept.vectors.end(), rows.vectors.begin() + i * 9,
                        rows.vectors.begin() + (i + 1) * 9);
    kept.ids.push_back(rows.ids[i]);
    kept.meta_texts.push_back(rows.meta_texts[i]);
    kept.sparse.push_back(rows.sparse[i]);
  }
  metadata::ParsedRows kept_parsed = parse(kept);
  SegmentInputs kept_in = inputs_for(kept, kept_parsed);
  kept_in.n_clusters = 2;
  ASSERT_TRUE(build_segment(real_fs(), tmp.path() / "kept", kept_in).ok());
  // Equal bytes, centroids included, mean that training too saw only the three kept rows and that
  // nothing of the first pass remains.
  expect_same_files(tmp.path() / "dup", tmp.path() / "kept");
  EXPECT_EQ(manifest_of(tmp.path() / "dup").n, 3u);
}

// The two builds take different paths: without metadata the null texts are generated and no
// columns are derived, while parsed nulls go through derive_columns and encode_meta_texts.
TEST(BuildSegment, RowsWithoutMetadataAreWrittenAsNull) {
  ScratchDir tmp;
  Rows rows = make_rows(50, 8, 6);
  ASSERT_TRUE(build_segment(real_fs(), tmp.path() / "none", inputs_for(rows, kNoMetadata)).ok());
  // Changing the rows here is fine because the first build, which borrowed them, has already
  // returned.
  rows.meta_texts.assign(50, "null");
  metadata::ParsedRows parsed = parse(rows);
  ASSERT_TRUE(build_segment(real_fs(), tmp.path() / "nulls", inputs_for(rows, parsed)).ok());
  expect_same_files(tmp.path() / "none", tmp.path() / "nulls");
}

// An empty id is an ordinary key: its last row is 2, so rows 1 and 2 remain. The empty one adds no
// bytes to ids.bin, so the file reads "x" in either slot order.
TEST(BuildSegment, EmptyIdsAreDuplicatesOfEachOther) {
  ScratchDir tmp;
  Rows rows = make_rows(3, 4, 2);
  rows.ids = {"", "x", ""};
  ASSERT_TRUE(build_segment(real_fs(), tmp.path(), inputs_for(rows, kNoMetadata)).ok());
  EXPECT_EQ(manifest_of(tmp.path()).n, 2u);
  std::vector<uint8_t> ids = read_bytes(tmp.path() / "ids.bin");
  EXPECT_EQ(std::string(ids.begin(), ids.end()), "x");  // "x" and the last ""
}

TEST(BuildSegment, RejectsBadShapesBeforeWritingAnything) {
  Rows rows = make_rows(4, 3, 1);
  std::vector<std::string> three_ids(rows.ids.begin(), rows.ids.begin() + 3);
  // A view of 2^32 - 1 ids over a small buffer: the slot check reads only its size.
  const uint64_t too_many = 0xFFFFFFFFull;
  std::span<const std::string> huge_ids(rows.ids.data(), too_many);
  std::span<const float> huge_vectors(rows.vectors.data(), too_many);
  // The order of the checks decides the message. 2^40 * 2^40 is 2^80, which would wrap to 0 in 64
  // bits, and the shape check reports it before the slot check runs. The slot case uses dimension
  // 1 so that its sizes agree and it gets past the shape check.
  struct Case {
    const char* name;
    uint64_t dim;
    uint64_t n;
    std::span<const float> vectors;
    std::span<const std::string> ids;
    const char* message;
  } cases[] = {
      {"dim 0", 0, 4, rows.vectors, rows.ids, "build: dim must be >= 1"},
      {"short vectors", 3, 4, std::span<const float>(rows.vectors).first(11), rows.ids,
       "build: data.len()=11 (expected 12) or ids.len()=4 (expected 4)"},
      {"short ids", 3, 4, rows.vectors, three_ids,
       "build: data.len()=12 (expected 12) or ids.len()=3 (expected 4)"},
      {"n * dim beyond 64 bits", 1ull << 40, 1ull << 40, rows.vectors, rows.ids,
       "build: data.len()=12 (expected 1208925819614629174706176) or ids.len()=4 (expected "
       "1099511627776)"},
      {"slot space", 1, too_many, huge_vectors, huge_ids,
       "slot space exhausted: 0 existing + 4294967295 new rows exceed the u32 slot capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tmp;
    SegmentInputs in;
    in.dim = c.dim;
    in.n = c.n;
    in.vectors = c.vectors;
    in.ids = c.ids;
    Status s = build_segment(real_fs(), tmp.path() / "seg", in);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(s.error().message(), c.message);
    // The checks come before the directory is created, so a rejected build must not leave even an
    // empty one.
    EXPECT_FALSE(real_fs().exists(tmp.path() / "seg"));
  }
}

// The directory starts with these files but no manifest.bin, so it is not an index. Once the build
// adds a manifest, a leftover log or tombstone file would sit beside rows it does not belong to.
TEST(BuildSegment, DropsTheLogDeltaAndTombstonesOfWhatWasThere) {
  ScratchDir tmp;
  ASSERT_TRUE(real_fs().create_dir(tmp.path() / "seg").ok());
  for (const char* name : {"wal.bin", "delta.bin", "deleted.bin", "wal.corrupt.bin"}) {
    ASSERT_TRUE(storage::atomic_write(real_fs(), tmp.path() / "seg" / name,
                                      std::vector<uint8_t>{1, 2, 3})
                    .ok());
  }
  Rows rows = make_rows(6, 5, 4);
  ASSERT_TRUE(build_segment(real_fs(), tmp.path() / "seg", inputs_for(rows, kNoMetadata)).ok());
  for (const char* name : {"wal.bin", "delta.bin", "deleted.bin", "wal.corrupt.bin"}) {
    EXPECT_FALSE(real_fs().exists(tmp.path() / "seg" / name)) << name;
  }
}

TEST(BuildSegment, AFailedWriteLeavesNoManifest) {
  // Crash at every file operation of a first build: the directory is either without
  // manifest.bin (not an index) or a complete segment whose files match their checksums.
  ScratchDir tmp;
  Rows rows = make_rows(40, 6, 8);
  metadata::ParsedRows parsed = parse(rows);
  SegmentInputs in = inputs_for(rows, parsed);
  in.n_clusters = 3;
  testing::FaultFileSystem fault(real_fs());
  bool completed = false;
  // Moves the crash one operation later each round, with a fresh directory, until a build finishes
  // before reaching it. This covers each step without the test knowing how many there are.
  for (uint64_t crash_at = 1; !completed; ++crash_at) {
    SCOPED_TRACE(crash_at);
    const Path dir = tmp.path() / std::to_string(crash_at);
    ASSERT_TRUE(fault.track(tmp.path()).ok());
    fault.reset();
    fault.crash_at(crash_at);
    completed = build_segment(fault, dir, in).ok();
    ASSERT_TRUE(fault.power_loss().ok());
    // What survived is read through the real file system. A missing manifest is a valid outcome,
    // but not for a build that reported success.
    if (!real_fs().exists(dir / "manifest.bin")) {
      EXPECT_FALSE(completed);
      continue;
    }
    auto crcs = storage::read_crcs(real_fs(), dir);
    ASSERT_TRUE(crcs.ok());
    std::set<std::string> data_files = list(dir);
    // Erasing must remove exactly one entry, which proves that the header file is there. The names
    // left over must then be exactly those with a recorded checksum, even if the build itself
    // reported failure.
    for (const std::string& name : kHeaderFiles) EXPECT_EQ(data_files.erase(name), 1u) << name;
    std::set<std::string> recorded;
    for (const auto& [name, crc] : *crcs) {
      recorded.insert(name);
      EXPECT_EQ(*storage::file_crc(real_fs(), dir / name), crc) << name;
    }
    EXPECT_EQ(recorded, data_files);
    ASSERT_LT(crash_at, 500u);
  }
}

}  // namespace
}  // namespace korvane::index
