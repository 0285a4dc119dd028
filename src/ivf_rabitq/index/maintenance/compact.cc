// Compact. The crash behaviour is that of its two parts: publish_staged.h (lock, staging,
// publish) and segment_writer.h (the files of the staged version, manifest.bin last).
//
// Invariants:
//  1. The state compacted is exactly what an open of the directory would give now: the
//     handle's own state when nothing reached the directory that it has not seen (the
//     generation it loaded is the directory's, the log is exactly as long as what it replayed
//     and appended, and it is not latched), else a fresh open. The caller's exclusive lock
//     keeps every write of every process out until the publish, so neither can change
//     meanwhile; the delta is read under its read lock, which searches share.
//  2. Surviving main rows are copied as maximal runs of consecutive live slots, read front to
//     back from the source files (not through the state's maps, whose touched pages would
//     count as this process's memory) into the writer's buffers: nothing proportional to the
//     segment's row data is held (ids, text offsets, slot maps and postings are).
//  3. The output rows of a cluster are its live main rows in old slot order, then its live
//     delta rows in delta order; offsets[c] counts exactly the rows written before cluster c.
//  4. idhash.bin is byte for byte what sorting every output (hash, slot) record would give:
//     the old table is reused only while each of its records checks out against the new ids
//     and order, else the table is built from the ids.
//  5. The new slot of every surviving row (and with it the ids in new order and the cluster
//     offsets) is fixed by one walk before any row is copied. Then three passes run
//     concurrently and share only read-only inputs: the vector files (codes, metas, orig,
//     origscale), the other per-row files (columns, texts), and the id table and remapped
//     postings, built in memory and written after the per-row files in the writer's order.
//     Each output file is written by one pass, front to back.
#include "ivf_rabitq/index/maintenance/compact.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/codec/int8_codec.h"
#include "ivf_rabitq/codec/rabitq_code.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/segment_writer.h"
#include "ivf_rabitq/metadata/columns.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/sparse/postings.h"
#include "ivf_rabitq/storage/base_files.h"
#include "ivf_rabitq/storage/manifest.h"

namespace korvane::index {

namespace {

using platform::Path;

constexpr std::string_view kNullText = "null";
// Rows per batch of the column-value copies of a run.
constexpr size_t kColumnBatch = 1024;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reads one of the source's fixed-width files front to back through a 1 MiB buffer and hands
// byte ranges at non-decreasing offsets to a streamed file. Reading instead of touching the
// state's memory maps keeps the source pages out of this process's resident set: the rows
// stream through, they are not gathered.
class SequentialSource {
 public:
  static constexpr size_t kChunk = 1 << 20;

  static Result<SequentialSource> open(platform::FileSystem& fs, const Path& path) {
    KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<platform::ReadableFile> file,
                             fs.open_readable(path));
    SequentialSource source;
    source.file_ = std::move(file);
    source.buffer_.resize(kChunk);
    return source;
  }

  // Appends bytes [offset, offset + len) of the file to `out`.
  Status copy_to(uint64_t offset, uint64_t len, StreamedFile& out) {
    return copy(offset, len, [&](std::span<const uint8_t> bytes) { return out.append(bytes); });
  }
  // Reads a little-endian u64 at `offset`.
  Result<uint64_t> u64_at(uint64_t offset) {
    uint64_t value = 0;
    size_t at = 0;
    KORVANE_RETURN_IF_ERROR(copy(offset, 8, [&](std::span<const uint8_t> bytes) {
      std::memcpy(reinterpret_cast<uint8_t*>(&value) + at, bytes.data(), bytes.size());
      at += bytes.size();
      return Status();
    }));
    return value;
  }
  // The position up to which the file was consumed (offsets below it are gone).
  uint64_t position() const { return start_; }

  template <typename Sink>
  Status copy(uint64_t offset, uint64_t len, const Sink& sink) {
    while (len > 0) {
      if (offset >= start_ + filled_) {
        KORVANE_RETURN_IF_ERROR(refill());
        continue;
      }
      const uint64_t at = offset - start_;
      const uint64_t take = std::min<uint64_t>(len, filled_ - at);
      KORVANE_RETURN_IF_ERROR(sink(std::span<const uint8_t>(buffer_.data() + at,
                                                            static_cast<size_t>(take))));
      offset += take;
      len -= take;
    }
    return Status();
  }

 private:
  Status refill() {
    start_ += filled_;
    filled_ = 0;
    while (filled_ < buffer_.size()) {
      KORVANE_ASSIGN_OR_RETURN(size_t got,
                               file_->read(buffer_.data() + filled_, buffer_.size() - filled_));
      if (got == 0) break;
      filled_ += got;
    }
    if (filled_ == 0) {
      return Error::corrupt({}, "a data file ended before its recorded size");
    }
    return Status();
  }

  std::unique_ptr<platform::ReadableFile> file_;
  std::vector<uint8_t> buffer_;
  uint64_t start_ = 0;
  uint64_t filled_ = 0;
};

struct HashSlot {
  uint64_t hash;
  uint32_t slot;
  bool operator<(const HashSlot& o) const {
    return hash != o.hash ? hash < o.hash : slot < o.slot;
  }
};

// The output's idhash.bin from the old table (invariant 4). Main rows keep their relative
// order (new_of_main increases with the old slot), so the old records of surviving rows,
// renumbered, are still in (hash, slot) order; only the delta rows' records are sorted, and
// the two runs are merged. nullopt when the old table did not come from idhash.bin or a
// record does not match (wrong hash, out of order): the caller then sorts everything.
std::optional<std::vector<uint8_t>> idhash_from_old_table(
    const IvfIndex& state, std::span<const std::string_view> ids,
    std::span<const uint32_t> new_of_main, std::span<const uint32_t> new_of_delta) {
  if (!state.main_id_hash.from_file()) return std::nullopt;
  const size_t total = ids.size();
  std::vector<uint64_t> hash_of_slot(total);
  parallel_for(total, 4096, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) hash_of_slot[i] = fnv1a64(ids[i]);
  });
  std::vector<HashSlot> delta_records;
  for (uint32_t slot : new_of_delta) {
    if (slot != kNoSlot) delta_records.push_back({hash_of_slot[slot], slot});
  }
  std::sort(delta_records.begin(), delta_records.end());

  std::vector<uint8_t> bytes(total * storage::kIdHashRecordBytes);
  size_t out = 0;
  auto emit = [&](const HashSlot& r) {
    if (out == total) return false;
    std::memcpy(bytes.data() + out * storage::kIdHashRecordBytes, &r.hash, 8);
    std::memcpy(bytes.data() + out * storage::kIdHashRecordBytes + 8, &r.slot, 4);
    ++out;
    return true;
  };
  const MainIdHash& table = state.main_id_hash;
  auto next_delta = delta_records.begin();
  std::optional<HashSlot> previous;
  for (uint64_t i = 0; i < table.size(); ++i) {
    const uint32_t old_slot = table.slot_at(i);
    if (old_slot >= new_of_main.size()) return std::nullopt;
    const uint32_t slot = new_of_main[old_slot];
    if (slot == kNoSlot) continue;
    const HashSlot record{table.hash_at(i), slot};
    if (record.hash != hash_of_slot[slot]) return std::nullopt;
    if (previous && !(*previous < record)) return std::nullopt;
    previous = record;
    for (; next_delta != delta_records.end() && *next_delta < record; ++next_delta) {
      if (!emit(*next_delta)) return std::nullopt;
    }
    if (!emit(record)) return std::nullopt;
  }
  for (; next_delta != delta_records.end(); ++next_delta) {
    if (!emit(*next_delta)) return std::nullopt;
  }
  if (out != total) return std::nullopt;
  return bytes;
}

}  // namespace

Status write_compacted(IvfIndex& state, const Path& staging, uint64_t generation,
                       storage::CrcMap* recorded) {
  platform::FileSystem& fs = *state.fs;

  // Step 2: the centroids as stored (the state keeps only rotated ones).
  Result<storage::Manifest> old_manifest = storage::read_manifest(fs, state.dir);
  if (!old_manifest.ok()) {
    const Error& e = old_manifest.error();
    if (e.kind() == ErrorKind::kIo || e.is_not_found()) return std::move(old_manifest).error();
    return Error::invalid_data(e.message());
  }

  // Step 3: the column list and tombstones copied under their read locks (invariant 1).
  std::vector<metadata::ColumnDef> columns;
  {
    ReaderLock lock(state.columns_mu);
    columns = state.columns;
  }
  // The delta is read in place under its read lock, held to the end: searches share it, no
  // write can come while the caller holds the directory's exclusive lock (invariant 1), and
  // a copy would double the delta's memory.
  ReaderLock delta_lock(state.delta_mu);
  const storage::Delta& delta = state.locked_delta();
  std::vector<uint32_t> dead;
  {
    ReaderLock lock(state.tombstones_mu);
    dead = state.tombstones.to_vector();
  }

  const uint64_t n = state.main_count;
  const size_t d = delta.count();
  const size_t dim = static_cast<size_t>(state.dim);
  const size_t k = static_cast<size_t>(state.n_clusters);
  const size_t code_bytes =
      codec::code_words(static_cast<size_t>(state.n_bits),
                        static_cast<size_t>(state.words_per_plane)) * sizeof(uint64_t);
  const bool row_scales = state.has_row_scales();
  auto is_dead = [&](uint64_t slot) {
    return std::binary_search(dead.begin(), dead.end(), static_cast<uint32_t>(slot));
  };

  // Step 4: surviving delta rows by cluster, in delta order.
  std::vector<std::vector<uint32_t>> delta_of_cluster(k);
  for (size_t i = 0; i < d; ++i) {
    if (is_dead(n + i)) continue;
    const uint32_t c = delta.assign[i];
    if (c < k) delta_of_cluster[c].push_back(static_cast<uint32_t>(i));
  }

  // Step 5: the extended list split by kind; main ordinals come first in each kind.
  const metadata::ColumnCounts counts = metadata::count_columns(columns);
  const size_t main_numbers = state.main_meta.numbers.size();
  const size_t main_strings = state.main_meta.strings.size();

  // Step 7: main texts rebuilt from columns when the main files have none.
  const bool main_texts = state.main_meta.texts.has_value();
  std::span<const metadata::ReverseDictionary> reverse;
  if (!main_texts && n > 0) reverse = state.main_reverse_dictionaries();
  metadata::MetaReadContext read_ctx;
  read_ctx.main = &state.main_meta;
  read_ctx.reverse = reverse;

  // Step 8.
  RowFileLayout layout;
  layout.row_scales = row_scales;
  layout.numeric_columns = counts.numeric;
  layout.string_columns = counts.strings;
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<SegmentWriter> writer,
                           SegmentWriter::create(fs, staging, layout));
  std::vector<uint64_t> meta_offsets{0};
  // Views into the main ids' map and the delta (held under its lock to the end).
  std::vector<std::string_view> ids;
  const size_t expected = static_cast<size_t>(n + d - std::min<uint64_t>(dead.size(), n + d));
  meta_offsets.reserve(expected + 1);
  ids.reserve(expected);
  std::vector<uint32_t> new_of_main(static_cast<size_t>(n), kNoSlot);
  std::vector<uint32_t> new_of_delta(d, kNoSlot);
  std::vector<uint32_t> offsets(k + 1, 0);
  uint32_t written = 0;
  uint64_t meta_end = 0;

  auto append_text = [&](std::string_view text) -> Status {
    KORVANE_RETURN_IF_ERROR(writer->meta().append(bytes_of(text)));
    meta_end += text.size();
    meta_offsets.push_back(meta_end);
    return Status();
  };

  // The fixed-width files are read, not mapped (invariant 2).
  std::optional<SequentialSource> codes_in, metas_in, orig_in, origscale_in;
  if (n > 0) {
    KORVANE_ASSIGN_OR_RETURN(codes_in, SequentialSource::open(fs, state.dir / "codes.bin"));
    KORVANE_ASSIGN_OR_RETURN(metas_in, SequentialSource::open(fs, state.dir / "metas.bin"));
    KORVANE_ASSIGN_OR_RETURN(orig_in, SequentialSource::open(fs, state.dir / "orig.bin"));
    if (row_scales) {
      KORVANE_ASSIGN_OR_RETURN(origscale_in,
                               SequentialSource::open(fs, state.dir / "origscale.bin"));
    }
  }
  // So are the main column files and, when the main rows have texts, meta.bin and
  // meta_off.bin.
  std::vector<SequentialSource> numbers_in, strings_in;
  std::optional<SequentialSource> meta_in, meta_off_in;
  uint64_t meta_size = 0;
  if (n > 0) {
    for (size_t kk = 0; kk < main_numbers; ++kk) {
      KORVANE_ASSIGN_OR_RETURN(
          numbers_in.emplace_back(),
          SequentialSource::open(fs, state.dir / metadata::numeric_column_file_name(
                                                     static_cast<uint32_t>(kk))));
    }
    for (size_t j = 0; j < main_strings; ++j) {
      KORVANE_ASSIGN_OR_RETURN(
          strings_in.emplace_back(),
          SequentialSource::open(fs, state.dir / metadata::string_column_file_name(
                                                     static_cast<uint32_t>(j))));
    }
    if (main_texts) {
      KORVANE_ASSIGN_OR_RETURN(meta_in,
                               SequentialSource::open(fs, state.dir / metadata::kMetaTextsFile));
      KORVANE_ASSIGN_OR_RETURN(
          meta_off_in, SequentialSource::open(fs, state.dir / metadata::kMetaOffsetsFile));
      meta_size = state.meta_file.size();
    }
  }
  std::vector<double> missing_numbers(kColumnBatch, metadata::missing_number());
  std::vector<uint32_t> missing_codes(kColumnBatch, storage::kMissingCode);

  // The rows are copied in two passes over the same order that run side by side (invariant
  // 5): the vector files, and everything else. Each pass has its own sources and output files.
  //
  // A run of live main slots [a, b), vector files: each in one copy.
  auto copy_main_vectors = [&](uint64_t a, uint64_t b) -> Status {
    const uint64_t rows = b - a;
    KORVANE_RETURN_IF_ERROR(codes_in->copy_to(a * code_bytes, rows * code_bytes, writer->codes()));
    KORVANE_RETURN_IF_ERROR(metas_in->copy_to(a * sizeof(codec::RowFactors),
                                              rows * sizeof(codec::RowFactors), writer->metas()));
    KORVANE_RETURN_IF_ERROR(orig_in->copy_to(a * dim, rows * dim, writer->orig()));
    if (row_scales) {
      KORVANE_RETURN_IF_ERROR(origscale_in->copy_to(a * storage::kOrigScaleBytes,
                                                    rows * storage::kOrigScaleBytes,
                                                    writer->origscale()));
    }
    return Status();
  };
  // The same run, the rest: the columns in batches, then per-row texts and ids.
  auto copy_main_rest = [&](uint64_t a, uint64_t b) -> Status {
    const uint64_t rows = b - a;
    for (size_t kk = 0; kk < counts.numeric; ++kk) {
      if (kk < main_numbers) {
        KORVANE_RETURN_IF_ERROR(numbers_in[kk].copy_to(a * sizeof(double),
                                                       rows * sizeof(double),
                                                       writer->numeric_column(kk)));
        continue;
      }
      for (uint64_t lo = a; lo < b; lo += kColumnBatch) {
        const size_t m = static_cast<size_t>(std::min<uint64_t>(b - lo, kColumnBatch));
        KORVANE_RETURN_IF_ERROR(writer->numeric_column(kk).append(
            {reinterpret_cast<const uint8_t*>(missing_numbers.data()), m * sizeof(double)}));
      }
    }
    for (size_t j = 0; j < counts.strings; ++j) {
      if (j < main_strings) {
        KORVANE_RETURN_IF_ERROR(strings_in[j].copy_to(a * sizeof(uint32_t),
                                                      rows * sizeof(uint32_t),
                                                      writer->string_column(j)));
        continue;
      }
      for (uint64_t lo = a; lo < b; lo += kColumnBatch) {
        const size_t m = static_cast<size_t>(std::min<uint64_t>(b - lo, kColumnBatch));
        KORVANE_RETURN_IF_ERROR(writer->string_column(j).append(
            {reinterpret_cast<const uint8_t*>(missing_codes.data()), m * sizeof(uint32_t)}));
      }
    }
    for (uint64_t s = a; s < b; ++s) {
      if (main_texts) {
        // The bytes between the row's two offsets, or "null" when they run backwards or past
        // the end; streamed while the offsets move forward (as a build writes them).
        KORVANE_ASSIGN_OR_RETURN(const uint64_t begin, meta_off_in->u64_at(s * 8));
        KORVANE_ASSIGN_OR_RETURN(const uint64_t end, meta_off_in->u64_at(s * 8 + 8));
        if (begin > end || end > meta_size) {
          KORVANE_RETURN_IF_ERROR(append_text(kNullText));
        } else if (begin >= meta_in->position()) {
          KORVANE_RETURN_IF_ERROR(meta_in->copy_to(begin, end - begin, writer->meta()));
          meta_end += end - begin;
          meta_offsets.push_back(meta_end);
        } else {
          std::optional<std::string_view> raw = state.main_meta.texts->raw_text(s);
          KORVANE_RETURN_IF_ERROR(append_text(raw ? *raw : kNullText));
        }
      } else {
        KORVANE_RETURN_IF_ERROR(append_text(metadata::meta_text(read_ctx, s)));
      }
    }
    return Status();
  };

  std::vector<uint8_t> requantised(dim);
  std::vector<float> decoded(dim);
  const float segment_scale = std::max(state.quant_scale, 1e-9f);
  auto copy_delta_vectors = [&](uint32_t i) -> Status {
    KORVANE_RETURN_IF_ERROR(writer->codes().append(
        {reinterpret_cast<const uint8_t*>(delta.codes.data()) + i * code_bytes, code_bytes}));
    KORVANE_RETURN_IF_ERROR(writer->metas().append(
        {reinterpret_cast<const uint8_t*>(delta.factors.data() + i * 4), 4 * sizeof(float)}));
    const uint8_t* row = delta.int8_rows.data() + static_cast<size_t>(i) * (dim + 1);
    uint8_t scale_byte = row[dim];
    std::span<const uint8_t> bytes(row, dim);
    if (row_scales && scale_byte == 0) {
      // The one transformation of the repack: a row encoded against the segment-wide scale
      // gets its own, as every row of a segment with per-row scales must have.
      for (size_t j = 0; j < dim; ++j) {
        decoded[j] = ((static_cast<float>(row[j]) - 128.0f) / 127.0f) * segment_scale;
      }
      const codec::Int8Scale s =
          codec::quantize_int8_row(decoded, std::nullopt, requantised.data());
      scale_byte = s.scale_exp;
      bytes = requantised;
    }
    KORVANE_RETURN_IF_ERROR(writer->orig().append(bytes));
    if (row_scales) {
      uint8_t record[storage::kOrigScaleBytes] = {};
      uint32_t sum_sq = 0;
      for (uint8_t b : bytes) {
        const int v = static_cast<int>(b) - 128;
        sum_sq += static_cast<uint32_t>(v * v);
      }
      std::memcpy(record, &sum_sq, 4);
      record[4] = scale_byte;
      KORVANE_RETURN_IF_ERROR(writer->origscale().append(record));
    }
    return Status();
  };
  auto copy_delta_rest = [&](uint32_t i) -> Status {
    for (size_t kk = 0; kk < counts.numeric; ++kk) {
      const double v =
          kk < delta.num_cols.size() ? delta.num_cols[kk].at(i) : metadata::missing_number();
      KORVANE_RETURN_IF_ERROR(writer->numeric_column(kk).append_value(v));
    }
    for (size_t j = 0; j < counts.strings; ++j) {
      const uint32_t code =
          j < delta.str_cols.size() ? delta.str_cols[j].at(i) : storage::kMissingCode;
      KORVANE_RETURN_IF_ERROR(writer->string_column(j).append_value(code));
    }
    return append_text(i < delta.meta_texts.size() ? std::string_view(delta.meta_texts[i])
                                                   : kNullText);
  };

  // Step 9 (invariants 2, 3 and 5): every walk goes over the clusters in order, each cluster's
  // runs of live main slots, then its live delta rows.
  auto walk = [&](const auto& on_cluster, const auto& on_run, const auto& on_delta) -> Status {
    for (size_t c = 0; c < k; ++c) {
      on_cluster(c);
      const uint64_t begin = std::min<uint64_t>(state.offsets[c], n);
      const uint64_t end = std::min<uint64_t>(state.offsets[c + 1], n);
      uint64_t s = begin;
      auto next_dead = std::lower_bound(dead.begin(), dead.end(), static_cast<uint32_t>(begin));
      while (s < end) {
        while (next_dead != dead.end() && *next_dead < s) ++next_dead;
        const uint64_t stop =
            next_dead != dead.end() ? std::min<uint64_t>(*next_dead, end) : end;
        if (stop > s) KORVANE_RETURN_IF_ERROR(on_run(s, stop));
        s = stop + 1;  // skips the dead slot (or ends the cluster)
      }
      for (uint32_t i : delta_of_cluster[c]) KORVANE_RETURN_IF_ERROR(on_delta(i));
    }
    return Status();
  };
  // The new slots, ids and cluster offsets first (invariant 5).
  KORVANE_RETURN_IF_ERROR(walk(
      [&](size_t c) { offsets[c] = written; },
      [&](uint64_t a, uint64_t b) -> Status {
        for (uint64_t s = a; s < b; ++s) {
          std::optional<std::string_view> id = state.main_id(s);
          ids.emplace_back(id ? *id : std::string_view());
          new_of_main[static_cast<size_t>(s)] = written++;
        }
        return Status();
      },
      [&](uint32_t i) -> Status {
        ids.push_back(delta.ids[i]);
        new_of_delta[i] = written++;
        return Status();
      }));
  offsets[k] = written;

  // The id table and the postings (steps 13-14), built while the rows are copied.
  std::optional<std::vector<uint8_t>> idhash;
  std::vector<uint8_t> sparse_bytes;
  auto build_tables = [&] {
    idhash = idhash_from_old_table(state, ids, new_of_main, new_of_delta);
    if (!idhash) idhash = storage::build_idhash(ids).bytes;
    // Postings remapped to the new slots, then the delta rows' own.
    storage::PostingsByTerm postings;
    state.main_postings.for_each_term(
        [&](uint32_t term, std::span<const storage::SparsePosting> list) {
          std::vector<storage::SparsePosting> kept;
          for (const storage::SparsePosting& p : list) {
            if (p.slot >= n) continue;
            const uint32_t to = new_of_main[p.slot];
            if (to != kNoSlot) kept.push_back({to, p.weight});
          }
          if (!kept.empty()) postings[term] = std::move(kept);
        });
    for (size_t i = 0; i < d && i < delta.sparse.size(); ++i) {
      if (new_of_delta[i] == kNoSlot) continue;
      for (const storage::SparseTerm& pair : delta.sparse[i]) {
        postings[pair.term].push_back({new_of_delta[i], pair.weight});
      }
    }
    sparse_bytes = sparse::write_sparse(postings);
  };

  Status passes[2];
  parallel_for(3, 1, [&](size_t first, size_t last) {
    for (size_t pass = first; pass < last; ++pass) {
      if (pass == 0) {
        passes[0] = walk([](size_t) {}, copy_main_vectors, copy_delta_vectors);
      } else if (pass == 1) {
        passes[1] = walk([](size_t) {}, copy_main_rest, copy_delta_rest);
      } else {
        build_tables();
      }
    }
  });
  for (Status& pass : passes) KORVANE_RETURN_IF_ERROR(std::move(pass));

  // Steps 10-12: the streamed files, then the text offsets.
  KORVANE_RETURN_IF_ERROR(writer->close_rows());
  KORVANE_RETURN_IF_ERROR(writer->write_meta_offsets(meta_offsets));
  std::vector<uint64_t>().swap(meta_offsets);

  // Step 14.
  KORVANE_RETURN_IF_ERROR(writer->write_ids(ids));
  KORVANE_RETURN_IF_ERROR(writer->write_idhash(*idhash));
  std::vector<std::string_view>().swap(ids);
  KORVANE_RETURN_IF_ERROR(writer->write_sparse(sparse_bytes));

  // Steps 15-17.
  storage::Manifest manifest = manifest_fields_of(state);
  manifest.n = written;
  manifest.centroids = std::move(old_manifest->centroids);
  manifest.offsets = std::move(offsets);
  manifest.columns = std::move(columns);
  KORVANE_RETURN_IF_ERROR(writer->finish(state.format_version, generation, manifest));
  if (recorded != nullptr) *recorded = writer->recorded();
  return Status();
}

namespace {

// The handle's state when it is what a fresh open would give (invariant 1), else null. Opening
// again re-reads and re-decodes the whole delta, a good part of a compact's work.
std::shared_ptr<IvfIndex> unchanged_current_state(IndexHandle& handle) {
  std::shared_ptr<IvfIndex> state = handle.current_index();
  if (!state || state->dir != handle.path() || state->latched() || state->wal_damaged.load()) {
    return nullptr;
  }
  Result<uint64_t> generation = storage::read_generation(handle.fs(), handle.path());
  if (!generation.ok() || *generation != handle.loaded_generation()) return nullptr;
  // Another process's records, or a torn tail the replay stopped at, make the file longer
  // than what this state holds.
  Result<platform::FileStat> wal = handle.fs().stat(handle.path() / "wal.bin");
  uint64_t wal_bytes = 0;
  if (wal.ok()) {
    wal_bytes = wal->size_bytes;
  } else if (!wal.error().is_not_found()) {
    return nullptr;
  }
  if (wal_bytes != state->wal_len.load()) return nullptr;
  return state;
}

}  // namespace

std::optional<MaintenanceError> compact(IndexHandle& handle, const RetrySleep& sleep) {
  // The reopen after the swap trusts the checksums recorded while writing (TrustJustWritten).
  storage::CrcMap written;
  return publish_staged(
      handle,
      [&](const Path& staging, uint64_t generation) -> Status {
        std::shared_ptr<IvfIndex> state = unchanged_current_state(handle);
        if (!state) {
          KORVANE_ASSIGN_OR_RETURN(state,
                                   open_index(handle.fs(), handle.path(), handle.skip_fields()));
        }
        return write_compacted(*state, staging, generation, &written);
      },
      {}, sleep, &written);
}

}  // namespace korvane::index
