// Segment merge. The files of `out` are written by the segment writer, whose invariants and
// crash table (segment_writer.h) are the merge's: in particular a manifest.bin already in
// `out` is removed before any data file is touched, and wal.bin, delta.bin, deleted.bin and
// wal.corrupt.bin of an earlier segment there are removed before the new manifest.bin, so a
// stale log is never replayed onto the merged rows.
//
// Invariants:
//  1. Nothing is opened or created before every input path was compared with `out`.
//  2. Rows are references into their opened segments (id, text, sparse terms and vector are
//     read from there when needed); the only decoded vectors alive at once are the training
//     sample and one assignment or encode chunk, and parsed metadata exists for one chunk.
//  3. The inputs' row data never piles up in this process's resident set: int8 rows are read
//     with positional reads into per-block buffers (never through the memory maps), and the
//     pages a phase touched through the other maps (ids, scales, texts, columns) are dropped
//     when it ends. Peak memory is the sample, the per-row arrays and one chunk.
//  4. A later occurrence of an id replaces the earlier one in place: the row keeps the first
//     position and takes every field from the later row.
//  5. Within a cluster, slots follow accumulation order, so the output is the same for any
//     number of threads.
#include "ivf_rabitq/index/maintenance/merge.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/codec/rabitq_code.h"
#include "ivf_rabitq/codec/rotator.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/segment_writer.h"
#include "ivf_rabitq/kmeans/kmeans.h"
#include "ivf_rabitq/metadata/columns.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/sparse/postings.h"
#include "ivf_rabitq/storage/base_files.h"
#include "ivf_rabitq/storage/manifest.h"

namespace korvane::index {

namespace {

using platform::Path;

constexpr uint64_t kDefaultMergeSample = 1'000'000;
constexpr uint64_t kChunkBytes = 16 * 1024 * 1024;
constexpr float kMinSegmentScale = 1e-6f;

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // A leading "." is kept ("./a" is not "a"); every other "." and every empty component
    // (repeated or trailing separators) is ignored.
    if (!part.empty() && (part != "." || (parts.empty() && i == 0))) parts.push_back(part);
    i = j + 1;
  }
  return parts;
}

// One input segment, opened. Nobody else uses its state: the delta is read in place under
// its read lock, held until the merge ends.
struct Source {
  std::shared_ptr<IvfIndex> state;
  std::shared_lock<SharedMutex> delta_lock;
  metadata::MetaReadContext meta_ctx;
  bool main_texts = false;
  // Main-row sparse terms by slot; empty when the segment's postings are empty.
  std::vector<std::vector<storage::SparseTerm>> main_sparse;

  // The delta, read under delta_lock: a lock held by this struct, which the lock analysis
  // cannot follow.
  const storage::Delta& delta() const KORVANE_NO_THREAD_SAFETY_ANALYSIS {
    return state->delta;
  }
  // orig.bin, for positional reads of main rows (invariant 3); null without main rows.
  std::unique_ptr<platform::ReadableFile> orig_file;
};

// A merge row: a reference to where its id, text, sparse terms and vector live, with the
// scale of its int8 copy (so the scale files are read once, in order).
struct RowRef {
  uint32_t source = 0;
  uint32_t index = 0;  // main slot, or delta row when is_delta
  bool is_delta = false;
  bool own_scale = false;  // scale_exp applies; otherwise the segment-wide scale
  uint8_t scale_exp = 0;
};

std::string_view id_of(const std::vector<Source>& sources, const RowRef& row) {
  const IvfIndex& s = *sources[row.source].state;
  if (row.is_delta) return sources[row.source].delta().ids[row.index];
  return s.main_id(row.index).value_or(std::string_view());
}

// The row's metadata text as stored, before the JSON check (the rebuilt text for a main row
// of a segment without text files).
std::string raw_text_of(const std::vector<Source>& sources, const RowRef& row) {
  const Source& src = sources[row.source];
  const IvfIndex& s = *src.state;
  if (row.is_delta) {
    const storage::Delta& delta = src.delta();
    return row.index < delta.meta_texts.size() ? delta.meta_texts[row.index] : "null";
  }
  if (!src.main_texts) return metadata::meta_text(src.meta_ctx, row.index);
  std::optional<std::string_view> raw = s.main_meta.texts->raw_text(row.index);
  return raw ? std::string(*raw) : std::string("null");
}

std::span<const storage::SparseTerm> sparse_of(const std::vector<Source>& sources,
                                               const RowRef& row) {
  const Source& src = sources[row.source];
  if (row.is_delta) {
    const auto& lists = src.delta().sparse;
    return row.index < lists.size() ? std::span<const storage::SparseTerm>(lists[row.index])
                                    : std::span<const storage::SparseTerm>();
  }
  return src.main_sparse.empty() ? std::span<const storage::SparseTerm>()
                                 : std::span<const storage::SparseTerm>(
                                       src.main_sparse[row.index]);
}

// Rows decoded per block, and how main rows are read: rows of one source whose bytes lie
// within kJoinGapBytes of each other share one read of at most kMaxReadBytes.
constexpr size_t kDecodeBlockRows = 1024;
constexpr uint64_t kJoinGapBytes = 4096;
constexpr uint64_t kMaxReadBytes = 1 << 20;

struct ReadScratch {
  struct Want {
    uint32_t source;
    uint32_t index;
    uint32_t at;
  };
  std::vector<Want> wants;
  std::vector<uint8_t> int8;    // the block's rows, dim bytes each
  std::vector<uint8_t> joined;  // one read covering several rows
};

// Reads the int8 bytes of rows[which[i]] into scratch.int8 + i * dim: delta rows from memory,
// main rows by positional reads of orig.bin in file order (invariant 3).
Status read_int8_rows(const std::vector<Source>& sources, const std::vector<RowRef>& rows,
                      std::span<const uint32_t> which, size_t dim, ReadScratch& scratch) {
  scratch.int8.resize(which.size() * dim);
  scratch.wants.clear();
  for (size_t i = 0; i < which.size(); ++i) {
    const RowRef& row = rows[which[i]];
    if (row.is_delta) {
      std::memcpy(scratch.int8.data() + i * dim,
                  sources[row.source].delta().int8_rows.data() +
                      static_cast<size_t>(row.index) * (dim + 1),
                  dim);
    } else {
      scratch.wants.push_back({row.source, row.index, static_cast<uint32_t>(i)});
    }
  }
  std::sort(scratch.wants.begin(), scratch.wants.end(), [](const auto& a, const auto& b) {
    return a.source != b.source ? a.source < b.source : a.index < b.index;
  });
  const auto& wants = scratch.wants;
  for (size_t j = 0; j < wants.size();) {
    size_t e = j + 1;
    while (e < wants.size() && wants[e].source == wants[j].source &&
           uint64_t{wants[e].index - wants[e - 1].index} * dim <= kJoinGapBytes &&
           (uint64_t{wants[e].index - wants[j].index} + 1) * dim <= kMaxReadBytes) {
      ++e;
    }
    platform::ReadableFile& file = *sources[wants[j].source].orig_file;
    const uint64_t first = wants[j].index;
    const size_t span_rows = static_cast<size_t>(wants[e - 1].index - first + 1);
    // A single row lands in place; several are read together, then spread out.
    uint8_t* target = scratch.int8.data() + size_t{wants[j].at} * dim;
    if (span_rows > 1) {
      scratch.joined.resize(span_rows * dim);
      target = scratch.joined.data();
    }
    KORVANE_ASSIGN_OR_RETURN(const size_t got, file.read_at(first * dim, target,
                                                            span_rows * dim));
    if (got != span_rows * dim) {
      return Error::corrupt({}, "a data file ended before its recorded size");
    }
    if (span_rows > 1) {
      for (size_t t = j; t < e; ++t) {
        std::memcpy(scratch.int8.data() + size_t{wants[t].at} * dim,
                    target + static_cast<size_t>(wants[t].index - first) * dim, dim);
      }
    }
    j = e;
  }
  return Status();
}

float scale_of(const std::vector<Source>& sources, const RowRef& row) {
  return row.own_scale ? codec::int8_row_scale(row.scale_exp)
                       : sources[row.source].state->quant_scale;
}

// x = ((b - 128) / 127) * s in float32.
void decode_int8(const uint8_t* bytes, size_t dim, float scale, float* out) {
  for (size_t j = 0; j < dim; ++j) {
    out[j] = ((static_cast<float>(bytes[j]) - 128.0f) / 127.0f) * scale;
  }
}

// The first error of a parallel loop.
class FirstError {
 public:
  void set(Status status) {
    if (status.ok()) return;
    std::lock_guard lock(mu_);
    if (status_.ok()) status_ = std::move(status);
  }
  Status take() {
    std::lock_guard lock(mu_);
    return std::move(status_);
  }

 private:
  std::mutex mu_;
  Status status_;
};

// Decodes rows[row_at(i)] for i in [0, count) into out + i * dim, in parallel blocks.
template <typename RowAt>
Status decode_rows(const std::vector<Source>& sources, const std::vector<RowRef>& rows,
                   size_t count, const RowAt& row_at, size_t dim, float* out) {
  FirstError error;
  parallel_for(count, kDecodeBlockRows, [&](size_t begin, size_t end) {
    ReadScratch scratch;
    std::vector<uint32_t> which;
    for (size_t lo = begin; lo < end; lo += kDecodeBlockRows) {
      const size_t hi = std::min(end, lo + kDecodeBlockRows);
      which.clear();
      for (size_t i = lo; i < hi; ++i) which.push_back(row_at(i));
      Status read = read_int8_rows(sources, rows, which, dim, scratch);
      if (!read.ok()) {
        error.set(std::move(read));
        return;
      }
      for (size_t i = lo; i < hi; ++i) {
        decode_int8(scratch.int8.data() + (i - lo) * dim, dim,
                    scale_of(sources, rows[which[i - lo]]), out + i * dim);
      }
    }
  });
  return error.take();
}

// The parsed text, or null (and the text "null") when it is not JSON.
metadata::JsonValue parse_or_null(std::string& text) {
  Result<metadata::JsonValue> parsed = metadata::parse_json(text);
  if (parsed.ok()) return std::move(parsed).value();
  text = "null";
  return metadata::JsonValue();
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

template <typename T>
std::span<const uint8_t> bytes_of(const std::vector<T>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

}  // namespace

bool same_dir_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

uint64_t parse_merge_sample(const char* value) {
  if (value == nullptr) return kDefaultMergeSample;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultMergeSample;
  uint64_t result = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return kDefaultMergeSample;
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (result > (UINT64_MAX - digit) / 10) return kDefaultMergeSample;
    result = result * 10 + digit;
  }
  return result == 0 ? kDefaultMergeSample : result;
}

uint64_t merge_sample() {
  static const uint64_t value = parse_merge_sample(std::getenv("KORVANE_MERGE_SAMPLE"));
  return value;
}

uint64_t merge_chunk_rows(uint64_t n_bits, uint64_t words_per_plane, uint64_t dim) {
  const uint64_t r = 8 * (n_bits * words_per_plane) + dim + 88;
  return std::min<uint64_t>(16384, std::max<uint64_t>(1024, kChunkBytes / r));
}

Result<MergeResult> merge_segments(platform::FileSystem& fs, const MergeRequest& req) {
  // Step 1 (invariant 1).
  for (const std::string& dir : req.dirs) {
    if (same_dir_path(dir, req.out)) {
      return Error::invalid_input("merge: output dir must not be one of the input dirs");
    }
  }

  // Steps 2-3.
  std::vector<Source> sources;
  sources.reserve(req.dirs.size());
  uint64_t dim = 0;
  uint64_t candidates = 0;
  for (const std::string& dir : req.dirs) {
    if (!fs.exists(Path(dir) / "manifest.bin")) continue;
    KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<IvfIndex> state,
                             open_index(fs, Path(dir), std::nullopt));
    if (sources.empty()) {
      dim = state->dim;
    } else if (state->dim != dim) {
      return Error::invalid_input(str_cat("merge: segment dim ", state->dim, " != expected ",
                                          dim, " (cannot merge segments of differing ",
                                          "dimensionality)"));
    }
    Source& src = sources.emplace_back();
    src.state = std::move(state);
    src.delta_lock = std::shared_lock(src.state->delta_mu);
    // The open's checks read the id table; nothing below needs those pages (invariant 3).
    src.state->drop_resident_pages();
    if (src.state->main_count > 0) {
      KORVANE_ASSIGN_OR_RETURN(src.orig_file, fs.open_readable(Path(dir) / "orig.bin"));
    }
    candidates += src.state->main_count + src.delta().count();
  }

  // Step 4: accumulation (invariant 3). Ids are found through an open-addressing table of
  // row numbers keyed by their FNV-1a hash, with a byte comparison on equal hashes.
  const std::unordered_set<std::string_view> drop(req.tombstones.begin(), req.tombstones.end());
  MergeResult result;
  std::vector<RowRef> rows;
  {
    size_t table_size = 16;
    while (table_size < 2 * candidates) table_size *= 2;
    std::vector<uint32_t> table(table_size, kNoSlot);
    std::vector<uint64_t> row_hash;
    const size_t mask = table_size - 1;
    auto accumulate = [&](const RowRef& row) {
      const std::string_view id = id_of(sources, row);
      if (drop.contains(id)) {
        result.dropped.emplace_back(id);
        return;
      }
      const uint64_t hash = fnv1a64(id);
      size_t i = static_cast<size_t>(hash) & mask;
      for (; table[i] != kNoSlot; i = (i + 1) & mask) {
        const uint32_t r = table[i];
        if (row_hash[r] == hash && id_of(sources, rows[r]) == id) {
          rows[r] = row;  // the later row, at the first position
          return;
        }
      }
      table[i] = static_cast<uint32_t>(rows.size());
      rows.push_back(row);
      row_hash.push_back(hash);
    };
    for (uint32_t si = 0; si < sources.size(); ++si) {
      Source& src = sources[si];
      IvfIndex& state = *src.state;
      storage::Tombstones dead;
      {
        ReaderLock lock(state.tombstones_mu);
        dead = state.tombstones;
      }
      const uint64_t n = state.main_count;
      bool any_postings = false;
      state.main_postings.for_each_term(
          [&](uint32_t, std::span<const storage::SparsePosting> list) {
            any_postings |= !list.empty();
          });
      if (any_postings) {
        src.main_sparse.resize(static_cast<size_t>(n));
        state.main_postings.for_each_term(
            [&](uint32_t term, std::span<const storage::SparsePosting> list) {
              for (const storage::SparsePosting& p : list) {
                if (p.slot < n) src.main_sparse[p.slot].push_back({term, p.weight});
              }
            });
      }
      src.meta_ctx.main = &state.main_meta;
      src.main_texts = state.main_meta.texts.has_value();
      if (!src.main_texts && n > 0) src.meta_ctx.reverse = state.main_reverse_dictionaries();
      const bool row_scales = state.has_row_scales();
      for (uint64_t s = 0; s < n; ++s) {
        if (!dead.contains(static_cast<uint32_t>(s))) {
          RowRef row{si, static_cast<uint32_t>(s), false};
          if (row_scales) {
            row.own_scale = true;
            row.scale_exp = storage::origscale_at(state.origscale->bytes(), s).scale_exp;
          }
          accumulate(row);
        }
      }
      const size_t dim_bytes = static_cast<size_t>(state.dim);
      for (size_t i = 0; i < src.delta().count(); ++i) {
        if (!dead.contains(static_cast<uint32_t>(n + i))) {
          RowRef row{si, static_cast<uint32_t>(i), true};
          row.scale_exp = src.delta().int8_rows[i * (dim_bytes + 1) + dim_bytes];
          row.own_scale = row.scale_exp != 0;
          accumulate(row);
        }
      }
      state.drop_resident_pages();  // the ids and scales just scanned
    }
  }

  // Steps 5-6.
  const uint64_t w = rows.size();
  if (w == 0) return result;
  if (w >= 0xFFFFFFFFull) {
    return Error::invalid_input(str_cat("slot space exhausted: 0 existing + ", w,
                                        " new rows exceed the u32 slot capacity"));
  }
  const size_t d = static_cast<size_t>(dim);

  // Steps 7-10: cluster count, sample size, the evenly spaced sample and training.
  uint64_t k = req.n_clusters != 0 ? req.n_clusters
                                   : static_cast<uint64_t>(std::sqrt(static_cast<double>(w)));
  k = std::min<uint64_t>(w, std::max<uint64_t>(k, 1));
  const uint64_t cap = req.merge_sample != 0 ? req.merge_sample : merge_sample();
  const uint64_t m = std::min({std::max<uint64_t>(40 * k, 50000), cap, w});
  const size_t k_final = static_cast<size_t>(std::min(m, k));
  std::vector<float> centroids;
  {
    std::vector<float> sample(static_cast<size_t>(m) * d);
    KORVANE_RETURN_IF_ERROR(decode_rows(
        sources, rows, static_cast<size_t>(m),
        [&](size_t i) {
          return static_cast<uint32_t>(m == w ? i : static_cast<uint64_t>(i) * w / m);
        },
        d, sample.data()));
    centroids = kmeans::train_centroids(sample.data(), static_cast<size_t>(m), d, k_final,
                                        req.seed);
  }

  // Steps 11-12: assignment in chunks of decoded rows, and the segment scale.
  std::vector<uint32_t> cluster_of_row(static_cast<size_t>(w));
  float max_abs = 0.0f;
  {
    const size_t chunk = std::max<size_t>(4096, kChunkBytes / (d * sizeof(float)));
    std::vector<float> decoded;
    for (size_t lo = 0; lo < w; lo += chunk) {
      const size_t hi = std::min<size_t>(static_cast<size_t>(w), lo + chunk);
      decoded.resize((hi - lo) * d);
      KORVANE_RETURN_IF_ERROR(decode_rows(
          sources, rows, hi - lo, [&](size_t i) { return static_cast<uint32_t>(lo + i); }, d,
          decoded.data()));
      std::vector<uint32_t> assigned =
          kmeans::assign_all(decoded.data(), hi - lo, d, centroids.data(), k_final);
      std::copy(assigned.begin(), assigned.end(), cluster_of_row.begin() + lo);
      if (!(req.scale > 0.0f)) {
        for (float x : decoded) max_abs = std::max(max_abs, std::fabs(x));
      }
    }
  }
  const float segment_scale =
      req.scale > 0.0f ? req.scale : (max_abs > kMinSegmentScale ? max_abs : kMinSegmentScale);

  // Step 13: slots by cluster, accumulation order within a cluster (invariant 4).
  std::vector<uint32_t> offsets(k_final + 1, 0);
  for (uint32_t c : cluster_of_row) ++offsets[c + 1];
  for (size_t c = 0; c < k_final; ++c) offsets[c + 1] += offsets[c];
  std::vector<uint32_t> row_of_slot(static_cast<size_t>(w));
  {
    std::vector<uint32_t> next(offsets.begin(), offsets.end() - 1);
    for (size_t i = 0; i < w; ++i) {
      row_of_slot[next[cluster_of_row[i]]++] = static_cast<uint32_t>(i);
    }
  }

  // Step 14, first pass: which keys carry numbers and which other values, from every row's
  // parsed text; the parsed rows are not kept. The columns follow in ascending key order,
  // numeric before string for one key, as a bulk build derives them.
  std::vector<metadata::ColumnDef> columns;
  {
    constexpr size_t kMarkChunk = 8192;
    const size_t n_chunks = (static_cast<size_t>(w) + kMarkChunk - 1) / kMarkChunk;
    std::vector<std::map<std::string, uint8_t>> chunk_marks(n_chunks);
    parallel_for(n_chunks, 1, [&](size_t begin, size_t end) {
      for (size_t c = begin; c < end; ++c) {
        const size_t hi = std::min<size_t>(static_cast<size_t>(w), (c + 1) * kMarkChunk);
        for (size_t i = c * kMarkChunk; i < hi; ++i) {
          std::string text = raw_text_of(sources, rows[i]);
          const metadata::JsonValue value = parse_or_null(text);
          if (!value.is_object()) continue;
          for (const metadata::JsonValue::Member& member : value.as_object()) {
            if (member.second.is_null()) continue;
            chunk_marks[c][member.first] |= member.second.is_number() ? 1 : 2;
          }
        }
      }
    });
    std::map<std::string, uint8_t> marks;
    for (auto& chunk : chunk_marks) {
      for (auto& [key, kinds] : chunk) marks[key] |= kinds;
    }
    for (const auto& [key, kinds] : marks) {
      if (req.skip.contains(key)) continue;
      if (kinds & 1) columns.push_back(metadata::ColumnDef{key, true, {}});
      if (kinds & 2) columns.push_back(metadata::ColumnDef{key, false, {}});
    }
    for (const Source& src : sources) src.state->drop_resident_pages();  // the texts
  }
  const metadata::ColumnCounts counts = metadata::count_columns(columns);

  // Steps 15-16: chunked encode in slot order, streamed into `out`; each chunk's texts are
  // parsed again for its column values, whose dictionary keys are numbered in slot order.
  const size_t n_bits = codec::clamp_n_bits(static_cast<size_t>(req.n_bits));
  const codec::Rotator rotator(d, req.seed, codec::RotatorKind::kCurrent);
  const size_t pad = rotator.pad();
  const size_t words_per_plane = rotator.words_per_plane();
  const size_t words_per_code = codec::code_words(n_bits, words_per_plane);
  RowFileLayout layout;
  layout.row_scales = true;
  layout.numeric_columns = counts.numeric;
  layout.string_columns = counts.strings;
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<SegmentWriter> writer,
                           SegmentWriter::create(fs, Path(req.out), layout));
  const size_t max_chunk = static_cast<size_t>(merge_chunk_rows(n_bits, words_per_plane, d));
  std::vector<uint64_t> codes;
  std::vector<codec::RowFactors> metas;
  std::vector<uint8_t> orig;
  std::vector<storage::OrigScale> origscale;
  std::vector<std::string> texts;
  std::vector<metadata::JsonValue> values;
  metadata::ColumnLookup lookup(columns);
  metadata::RowValues row_values;
  std::vector<double> row_numbers;
  std::vector<uint32_t> row_codes;
  std::vector<uint64_t> meta_offsets{0};
  meta_offsets.reserve(static_cast<size_t>(w) + 1);
  std::vector<uint32_t> slot_of_row(static_cast<size_t>(w));
  FirstError read_error;
  uint64_t meta_end = 0;
  for (size_t lo = 0; lo < w;) {
    // A chunk takes its first row, then rows while the texts stay within the byte bound.
    texts.clear();
    texts.push_back(raw_text_of(sources, rows[row_of_slot[lo]]));
    uint64_t text_bytes = texts.back().size();
    size_t hi = lo + 1;
    while (hi < w && hi - lo < max_chunk) {
      std::string text = raw_text_of(sources, rows[row_of_slot[hi]]);
      if (text_bytes + text.size() > kChunkBytes) break;
      text_bytes += text.size();
      texts.push_back(std::move(text));
      ++hi;
    }
    const size_t count = hi - lo;
    codes.assign(count * words_per_code, 0);
    metas.assign(count, codec::RowFactors{});
    orig.assign(count * d, 0);
    origscale.assign(count, storage::OrigScale{});
    values.assign(count, metadata::JsonValue());
    parallel_for(count, 256, [&](size_t begin, size_t end) {
      std::vector<float> x(d);
      std::vector<float> residual(d);
      std::vector<float> rotated(pad);
      ReadScratch scratch;
      const std::span<const uint32_t> block_rows(row_of_slot.data() + lo, count);
      for (size_t i = begin; i < end; ++i) {
        const size_t block = (i - begin) % kDecodeBlockRows;
        if (block == 0) {
          const size_t n_block = std::min(kDecodeBlockRows, end - i);
          Status read =
              read_int8_rows(sources, rows, block_rows.subspan(i, n_block), d, scratch);
          if (!read.ok()) {
            read_error.set(std::move(read));
            return;
          }
        }
        const uint32_t r = row_of_slot[lo + i];
        decode_int8(scratch.int8.data() + block * d, d, scale_of(sources, rows[r]), x.data());
        const float* c = centroids.data() + static_cast<size_t>(cluster_of_row[r]) * d;
        for (size_t j = 0; j < d; ++j) residual[j] = x[j] - c[j];
        rotator.rotate(residual, rotated.data());
        metas[i] = codec::encode_row(rotated.data(), rotator.stats_len(), n_bits,
                                     words_per_plane, codes.data() + i * words_per_code);
        const codec::Int8Scale row_scale =
            codec::quantize_int8_row(x, std::nullopt, orig.data() + i * d);
        origscale[i] = storage::OrigScale{row_scale.sum_sq, row_scale.scale_exp};
        values[i] = parse_or_null(texts[i]);
      }
    });
    KORVANE_RETURN_IF_ERROR(read_error.take());
    KORVANE_RETURN_IF_ERROR(writer->codes().append(bytes_of(codes)));
    KORVANE_RETURN_IF_ERROR(writer->metas().append(bytes_of(metas)));
    KORVANE_RETURN_IF_ERROR(writer->orig().append(orig));
    KORVANE_RETURN_IF_ERROR(writer->origscale().append(storage::encode_origscale(origscale)));
    for (size_t i = 0; i < count; ++i) {
      const uint32_t r = row_of_slot[lo + i];
      metadata::intern_row(columns, lookup, nullptr, values[i], /*typed=*/true);
      metadata::column_values(values[i], columns, lookup, /*typed=*/true, row_values);
      metadata::dense_values(row_values, row_numbers, row_codes);
      for (size_t kk = 0; kk < counts.numeric; ++kk) {
        KORVANE_RETURN_IF_ERROR(writer->numeric_column(kk).append_value(row_numbers[kk]));
      }
      for (size_t j = 0; j < counts.strings; ++j) {
        KORVANE_RETURN_IF_ERROR(writer->string_column(j).append_value(row_codes[j]));
      }
      KORVANE_RETURN_IF_ERROR(writer->meta().append(bytes_of(texts[i])));
      meta_end += texts[i].size();
      meta_offsets.push_back(meta_end);
      slot_of_row[r] = static_cast<uint32_t>(lo + i);
    }
    lo = hi;
  }
  std::vector<uint64_t>().swap(codes);
  std::vector<codec::RowFactors>().swap(metas);
  std::vector<uint8_t>().swap(orig);
  std::vector<std::string>().swap(texts);
  std::vector<metadata::JsonValue>().swap(values);
  std::vector<uint32_t>().swap(cluster_of_row);
  for (const Source& src : sources) src.state->drop_resident_pages();  // the texts

  // Step 17: the remaining files, manifest.bin last.
  KORVANE_RETURN_IF_ERROR(writer->close_rows());
  KORVANE_RETURN_IF_ERROR(writer->write_meta_offsets(meta_offsets));
  std::vector<uint64_t>().swap(meta_offsets);
  std::vector<std::string_view> ids(static_cast<size_t>(w));
  for (size_t slot = 0; slot < w; ++slot) ids[slot] = id_of(sources, rows[row_of_slot[slot]]);
  std::vector<uint32_t>().swap(row_of_slot);
  KORVANE_RETURN_IF_ERROR(writer->write_ids(ids));
  KORVANE_RETURN_IF_ERROR(writer->write_idhash(storage::build_idhash(ids).bytes));
  std::vector<std::string_view>().swap(ids);
  {
    storage::PostingsByTerm postings;
    for (size_t i = 0; i < w; ++i) {
      for (const storage::SparseTerm& pair : sparse_of(sources, rows[i])) {
        postings[pair.term].push_back(storage::SparsePosting{slot_of_row[i], pair.weight});
      }
    }
    KORVANE_RETURN_IF_ERROR(writer->write_sparse(sparse::write_sparse(postings)));
  }

  // Step 18.
  storage::Manifest manifest;
  manifest.dim = dim;
  manifest.pad = pad;
  manifest.words_per_plane = words_per_plane;
  manifest.n_bits = n_bits;
  manifest.n_clusters = k_final;
  manifest.n = w;
  manifest.seed = req.seed;
  manifest.quant_scale = segment_scale;
  manifest.centroids = std::move(centroids);
  manifest.offsets = std::move(offsets);
  manifest.columns = std::move(columns);
  manifest.pca_mean = req.pca_mean;
  manifest.pca_components = req.pca_components;
  manifest.fit_count = w;
  KORVANE_RETURN_IF_ERROR(
      writer->finish(storage::kCurrentFormatVersion, /*generation=*/0, manifest));
  result.rows = w;
  return result;
}

}  // namespace korvane::index
