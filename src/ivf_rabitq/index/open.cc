// Opening and recovering an index directory.
//
// Invariants the open relies on (written by build, checkpoint, compact, rebuild and merge):
//  1. A directory is a complete index exactly when manifest.bin exists; writers write it last.
//  2. Every file is replaced atomically; only wal.bin is appended to. An open under the
//     directory's lock therefore sees one consistent version of every file.
//  3. delta.bin and deleted.bin hold a checkpoint's delta and tombstones; wal.bin holds every
//     mutation acknowledged since. Replaying the log over them restores the exact state, so
//     damage to either of those two files refuses the open instead of guessing.
//  4. A checkpoint writes deleted.bin before delta.bin and empties wal.bin last. A crash
//     between those writes leaves tombstones of rows that only the log still recreates
//     (slots at or beyond n + d): they are set aside before the replay and must all be
//     tombstoned again by it (steps 20 to 22).
//  5. crcs.bin records the content of every data file as written. The files searches read
//     are verified at open up to a size limit; the rest is left to verify_integrity.
//
// Steps, in order; the first failure ends the open and releases everything built so far:
//   1 format.bin      2 manifest.bin     3 rotator pad     4 codes/metas/orig
//   5 origscale.bin   6 ids.bin          7 manifest shape  8 column files
//   9 deleted.bin    10 delta.bin       11 delta shape    12 idhash.bin
//  13 id map         14 meta texts      15 sparse.bin     16 rotated centroids
//  17 delta columns  18 crcs.bin        19 assemble       20 set aside stale tombstones
//  21 replay wal.bin 22 tombstone cross-check             23 content checksums
// Nothing is written to the directory at any step, so a crash during an open changes nothing.
#include "ivf_rabitq/index/open.h"

#include <tbb/parallel_invoke.h>

#include <mutex>
#include <span>
#include <vector>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/codec/rotator.h"
#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/verify_files.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/metadata/metadata_files.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/storage/base_files.h"
#include "ivf_rabitq/storage/delta_file.h"
#include "ivf_rabitq/storage/manifest.h"
#include "ivf_rabitq/storage/residency.h"
#include "ivf_rabitq/storage/roaring.h"
#include "ivf_rabitq/storage/verify_max_bytes.h"
#include "ivf_rabitq/storage/wal_format.h"

namespace korvane::index {

namespace {

// The innermost TrustJustWritten of this thread; null: every file is checked.
thread_local const TrustJustWritten* t_trusted = nullptr;

using platform::MappedFile;
using storage::Residency;

// The pad a rotator of `kind` would have for `dim`, computed without building it: a hostile
// manifest's dimension must not size any allocation before the manifest's own structure
// check has tied it to the centroids actually stored. 0 stands for "no valid pad".
uint64_t rotator_pad_for(uint64_t dim, codec::RotatorKind kind) {
  if (kind == codec::RotatorKind::kCurrent) {
    if (dim > UINT64_MAX - 63) return 0;
    return std::max<uint64_t>(64, (dim + 63) / 64 * 64);
  }
  if (dim > (1ull << 63)) return 0;
  uint64_t pad = 64;
  while (pad < dim) pad <<= 1;
  return pad;
}

// Names of the files that make up a segment: everything this system writes into it.
bool is_segment_file_name(std::string_view name) {
  return name == "generation" || (name.size() > 4 && name.ends_with(".bin"));
}

// Step 0: a FIFO, socket or device in place of a segment file would block the open (under
// the directory's lock) or feed it endless bytes; the platform refuses to open one, and this
// names the file. Directories in place of files fail their own steps with the system's error.
Status check_regular_files(platform::FileSystem& fs, const platform::Path& dir) {
  Result<std::vector<std::string>> names = fs.list_dir(dir);
  if (!names.ok()) return Status();  // reading manifest.bin reports the real error
  for (const std::string& name : *names) {
    if (!is_segment_file_name(name)) continue;
    Result<platform::FileStat> stat = fs.stat(dir / name);
    if (!stat.ok() || stat->is_regular || stat->is_directory) continue;
    return Error::corrupt(name, "is not a regular file — refusing to open");
  }
  return Status();
}

// crcs.bin names files of this directory only: a path there would make verification read
// (and report on) any file of the machine.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Maps an optional cold file: nullopt when it cannot be mapped for any reason.
std::optional<MappedFile> map_optional(platform::FileSystem& fs, const platform::Path& path) {
  Result<MappedFile> file = storage::map_segment_file(fs, path, Residency::kCold);
  if (!file.ok()) return std::nullopt;
  return std::move(file).value();
}

// Steps 20 to 22 around the replay: tombstones at or beyond the rows that exist before the
// replay belong to rows that only the log recreates.
struct SetAside {
  storage::Tombstones slots;
};

SetAside set_aside_beyond_rows(IvfIndex& state) {
  SetAside aside;
  const uint64_t rows = state.main_count + state.delta_count();
  WriterLock lock(state.tombstones_mu);
  std::optional<uint32_t> max = state.tombstones.maximum();
  if (rows < (1ull << 32) && max.has_value() && *max >= rows) {
    aside.slots = state.tombstones;
    if (rows > 0) aside.slots.remove_range_closed(0, static_cast<uint32_t>(rows - 1));
    state.tombstones.remove_range_closed(static_cast<uint32_t>(rows), 0xFFFFFFFFu);
  }
  return aside;
}

Status check_tombstones_after_replay(IvfIndex& state, const SetAside& aside) {
  const uint64_t rows = state.main_count + state.delta_count();
  ReaderLock lock(state.tombstones_mu);
  if (!aside.slots.empty() && !aside.slots.is_subset_of(state.tombstones)) {
    return Error::corrupt("deleted.bin",
                          "tombstones rows the WAL replay does not recreate (stale/foreign "
                          "tombstones, or a WAL damaged during a checkpoint) — refusing to open");
  }
  std::optional<uint32_t> max = state.tombstones.maximum();
  if (max.has_value() && *max >= rows) {
    return Error::corrupt("deleted.bin",
                          "references slots outside the index (stale/foreign tombstones) — "
                          "refusing to open");
  }
  return Status();
}

// Logged ops are replayed in runs of this many: large enough that handing a run between the
// two halves of the work costs little, small enough that a run's decoded ops and prepared
// rows (about a megabyte at 128 dimensions) stay in cache between its preparation and its
// apply, however long the log is. (4096 ran 10% slower on one thread, 256 slower on two.)
constexpr size_t kReplayRunOps = 1024;
// A run also ends at this many bytes of records, so that a log of very large records (long
// metadata texts) keeps runs, and the trees parsed from them, to a few tens of megabytes.
constexpr size_t kReplayRunBytes = size_t{8} << 20;
// Ops prepared per parallel task.
constexpr size_t kPrepareGrain = 32;

// What a logged op needs before its apply that depends only on the op itself and on what
// open fixed (rotator, centroids, main rows): the main part of its id's lookup and, for an
// add, its parsed metadata, the metadata's canonical text and the encoded row.
struct PreparedOp {
  MainLookup main;  // prepared for deletes too
  metadata::JsonValue metadata;
  std::string metadata_text;
  EncodedRow row;
};

// One run of logged ops and their preparations (entry i belongs to op i).
struct Run {
  std::vector<storage::WalOp> ops;
  std::vector<PreparedOp> prepared;
  size_t size = 0;
};

// Replays the log through the same operations as live writes, in runs: each run is prepared
// in parallel (main-row id lookup, JSON parse and canonical text, rotation, codes, int8 copy:
// most of the cost) while the run before it is applied, one op at a time in log order. So
// deletes and upserts meet exactly the rows the sequential replay gives them, every add takes
// the same slot, interning sees keys in log order, and the result does not depend on the
// number of threads.
class LogReplay {
 public:
  explicit LogReplay(IvfIndex& state) : state_(state) {}

  // The scanner's sink: takes a run, or the end of the log (an empty run). Applies the
  // previous run meanwhile. An apply error ends the replay.
  Status take(std::span<storage::WalOp> ops) {
    // The open holds writer_mu for the whole replay.
    state_.writer_mu.assert_held();
    if (ops.empty()) {
      const Status applied = apply(ready_);
      ready_.size = 0;
      return applied;
    }
    // The ops change places with the buffers of a run applied earlier, which the scanner then
    // reuses: no op is copied.
    Run& next = incoming_;
    if (next.ops.size() < ops.size()) next.ops.resize(ops.size());
    if (next.prepared.size() < ops.size()) next.prepared.resize(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) std::swap(next.ops[i], ops[i]);
    next.size = ops.size();
    Status applied;
    if (in_forked_child()) {
      applied = apply(ready_);
      prepare(next);
    } else {
      // The apply may run on a pool thread, for this one, which holds writer_mu.
      tbb::parallel_invoke(
          [&] {
            state_.writer_mu.assert_held();
            applied = apply(ready_);
          },
          [&] { prepare(next); });
    }
    KORVANE_RETURN_IF_ERROR(applied);
    std::swap(ready_, incoming_);
    return Status();
  }

 private:
  void prepare(Run& run) const {
    parallel_for(run.size, kPrepareGrain, [&](size_t begin, size_t end) {
      std::vector<float> scratch;
      for (size_t i = begin; i < end; ++i) {
        const storage::WalOp& op = run.ops[i];
        PreparedOp& out = run.prepared[i];
        out.main = lookup_main(state_, op.id);
        if (op.kind != storage::WalOp::Kind::kAdd) continue;
        // The logged text was canonical when written; a damaged one counts as null rather
        // than failing the whole replay.
        Result<metadata::JsonValue> parsed = metadata::parse_json(op.metadata);
        out.metadata = parsed.ok() ? std::move(parsed).value() : metadata::JsonValue();
        out.metadata_text = metadata::canonical_json(out.metadata);
        encode_new_row(state_, op.vector, out.row, scratch);
      }
    });
  }

  // Applies the ops of a prepared run in log order. Requires writer_mu (held by the open).
  Status apply(Run& run) KORVANE_REQUIRES(state_.writer_mu) {
    for (size_t i = 0; i < run.size; ++i) {
      const storage::WalOp& op = run.ops[i];
      PreparedOp& prepared = run.prepared[i];
      if (op.kind == storage::WalOp::Kind::kDelete) {
        // An unknown or already deleted id is a no-op.
        (void)apply_delete(state_, op.id, prepared.main);
        continue;
      }
      KORVANE_RETURN_IF_ERROR(apply_encoded_add(state_, op.id, op.vector, prepared.row,
                                                prepared.main,
                                                std::move(prepared.metadata_text),
                                                prepared.metadata, op.sparse));
    }
    return Status();
  }

  IvfIndex& state_;
  Run ready_;     // prepared, waiting for its apply
  Run incoming_;  // being prepared
};

}  // namespace

void take_manifest_fields(storage::Manifest& manifest, IvfIndex& state) {
  state.dim = manifest.dim;
  state.pad = manifest.pad;
  state.words_per_plane = manifest.words_per_plane;
  state.n_bits = manifest.n_bits;
  state.n_clusters = manifest.n_clusters;
  state.main_count = manifest.n;
  state.seed = manifest.seed;
  state.quant_scale = manifest.quant_scale;
  state.fit_count = manifest.fit_count;
  state.offsets = std::move(manifest.offsets);
  state.legacy_ids = std::move(manifest.ids);
  state.pca_mean = std::move(manifest.pca_mean);
  state.pca_components = std::move(manifest.pca_components);
}

storage::Manifest manifest_fields_of(const IvfIndex& state) {
  storage::Manifest manifest;
  manifest.dim = state.dim;
  manifest.pad = state.pad;
  manifest.words_per_plane = state.words_per_plane;
  manifest.n_bits = state.n_bits;
  manifest.n_clusters = state.n_clusters;
  manifest.seed = state.seed;
  manifest.quant_scale = state.quant_scale;
  manifest.fit_count = state.fit_count;
  manifest.pca_mean = state.pca_mean;
  manifest.pca_components = state.pca_components;
  return manifest;
}

// Not checked by the lock analysis: until it returns, the state it builds is reachable from
// no other thread, so its guarded fields are filled without their locks (the replay takes
// writer_mu, which the apply functions require).
Result<std::shared_ptr<IvfIndex>> open_index(
    platform::FileSystem& fs, const platform::Path& dir,
    const std::optional<std::set<std::string>>& skip_fields) KORVANE_NO_THREAD_SAFETY_ANALYSIS {
  record_open_attempt();
  auto state = std::make_shared<IvfIndex>();
  IvfIndex& s = *state;
  s.dir = dir;
  s.fs = &fs;
  if (skip_fields.has_value()) {
    s.skip_fields.emplace(skip_fields->begin(), skip_fields->end());
  }

  KORVANE_RETURN_IF_ERROR(check_regular_files(fs, dir));

  // 1. Format version: 1 when format.bin is missing.
  KORVANE_ASSIGN_OR_RETURN(s.format_version, storage::read_format_version(fs, dir));
  const codec::RotatorKind kind =
      s.format_version >= 2 ? codec::RotatorKind::kCurrent : codec::RotatorKind::kLegacy;

  // 2. Manifest.
  KORVANE_ASSIGN_OR_RETURN(storage::Manifest manifest, storage::read_manifest(fs, dir));
  const uint64_t n = manifest.n;

  // 3. Codes written under one padding rule cannot be read under the other. The rotator
  // itself is built after step 7, once the dimension is known to be backed by centroids.
  const uint64_t rotator_pad = rotator_pad_for(manifest.dim, kind);
  if (rotator_pad != manifest.pad) {
    return Error::corrupt({}, str_cat("rotator pad ", rotator_pad, " != manifest pad ",
                                      manifest.pad, " (on-disk format version ",
                                      s.format_version, " does not match the codes)"));
  }

  // 4. Required main files; codes and metas are the hot scan files.
  KORVANE_ASSIGN_OR_RETURN(
      s.codes, storage::map_sized_file(
                   fs, dir, "codes.bin", Residency::kHot,
                   storage::codes_file_bytes(n, manifest.n_bits, manifest.words_per_plane)));
  KORVANE_ASSIGN_OR_RETURN(s.metas, storage::map_sized_file(fs, dir, "metas.bin", Residency::kHot,
                                                            storage::metas_file_bytes(n)));
  KORVANE_ASSIGN_OR_RETURN(s.orig,
                           storage::map_sized_file(fs, dir, "orig.bin", Residency::kWarm,
                                                   storage::orig_file_bytes(n, manifest.dim)));

  // 5. Per-row re-rank scales; without them the segment-wide scale applies.
  {
    Result<MappedFile> origscale = storage::map_sized_file(
        fs, dir, "origscale.bin", Residency::kWarm, storage::origscale_file_bytes(n));
    if (origscale.ok()) {
      s.origscale = std::move(origscale).value();
    } else if (!origscale.error().is_not_found()) {
      return std::move(origscale).error();
    }
  }

  // 6. Ids from ids.bin + ids_off.bin, else from the manifest's list.
  KORVANE_ASSIGN_OR_RETURN(s.ids_files, storage::IdsFiles::open(fs, dir, n));

  // 7. Manifest structure.
  if (!storage::manifest_structure_ok(manifest, s.ids_files.has_value())) {
    return storage::manifest_structure_error();
  }
  s.rotator.emplace(manifest.dim, manifest.seed, kind);

  // 8. One file per metadata column, numbered within its kind.
  s.main_meta.n_rows = n;
  s.main_meta.columns = manifest.columns;
  s.main_meta.typed_keys = s.typed_keys();
  s.column_files.reserve(manifest.columns.size());
  KORVANE_RETURN_IF_ERROR(metadata::open_column_views(
      s.main_meta, [&](const std::string& name) -> Result<std::span<const uint8_t>> {
        KORVANE_ASSIGN_OR_RETURN(MappedFile file,
                                 storage::map_segment_file(fs, dir / name, Residency::kCold));
        s.column_files.push_back(std::move(file));
        return s.column_files.back().bytes();  // the mapping does not move with the object
      }));

  // 9. Tombstones.
  KORVANE_ASSIGN_OR_RETURN(s.tombstones, storage::read_deleted_file(fs, dir));

  // 10. Delta, with the stamp a later checkpoint compares against.
  KORVANE_ASSIGN_OR_RETURN(s.delta_stamp, take_delta_stamp(fs, dir));
  {
    KORVANE_ASSIGN_OR_RETURN(std::optional<storage::Delta> delta,
                             storage::read_delta_file(fs, dir));
    if (delta.has_value()) s.delta = std::move(*delta);
  }

  // 11. Delta upgrade and consistency with this segment.
  storage::upgrade_int8_rows(s.delta, manifest.dim);
  {
    storage::DeltaShape shape;
    shape.dim = manifest.dim;
    shape.n_bits = manifest.n_bits;
    shape.words_per_plane = manifest.words_per_plane;
    shape.n_clusters = manifest.n_clusters;
    shape.n_main = n;
    shape.n_num_cols = s.main_meta.numbers.size();
    shape.n_str_cols = s.main_meta.strings.size();
    if (!storage::delta_structure_ok(s.delta, shape)) return storage::delta_structure_error();
  }

  // The manifest values the state keeps.
  take_manifest_fields(manifest, s);

  // 12 and 13. The main rows' (hash, slot) table: idhash.bin when it passes its checks
  // (messages on standard error otherwise), else rebuilt from the ids. Rebuilding keeps the
  // table's shape rather than filling a hash map with every main id, so two main ids with
  // one hash are both still found.
  if (std::optional<storage::IdHashFile> idhash = storage::IdHashFile::open(fs, dir, n)) {
    s.main_id_hash = MainIdHash(std::move(*idhash));
  } else if (s.ids_files.has_value()) {
    KORVANE_RETURN_IF_ERROR(s.ids_files->check_spans());
    s.main_id_hash = MainIdHash::rebuild(n, [&](uint64_t slot) { return s.ids_files->id(slot); });
  } else {
    s.main_id_hash =
        MainIdHash::rebuild(n, [&](uint64_t slot) { return std::string_view(s.legacy_ids[slot]); });
  }
  for (size_t r = 0; r < s.delta.ids.size(); ++r) {
    s.id_map[fnv1a64(s.delta.ids[r])] = static_cast<Slot>(n + r);  // later rows replace earlier
  }

  // 14. Main-row metadata texts; when unusable, texts are rebuilt from the columns.
  {
    std::optional<MappedFile> meta = map_optional(fs, dir / metadata::kMetaTextsFile);
    std::optional<MappedFile> meta_off = map_optional(fs, dir / metadata::kMetaOffsetsFile);
    auto span_of = [](const std::optional<MappedFile>& f) {
      return f ? std::optional<std::span<const uint8_t>>(f->bytes()) : std::nullopt;
    };
    s.main_meta.texts =
        metadata::MetaTextsView::open(span_of(meta), span_of(meta_off), n, dir.string());
    if (s.main_meta.texts.has_value()) {
      s.meta_file = std::move(*meta);
      s.meta_off_file = std::move(*meta_off);
    }
  }

  // 15. Main-row sparse postings (a malformed sparse.bin is logged and ignored).
  s.main_postings = sparse::load_main_postings(fs, dir, manifest.inline_sparse);

  // 16. Centroids in the rotated space, where adds and searches compare against them.
  s.rotated_centroids = s.rotator->rotate_rows(manifest.centroids, manifest.n_clusters);

  // 17. The extended column list and the delta rows' column values. Rows that kept their
  // texts are re-derived from them (the delta file carries no columns created by adds);
  // otherwise the file's column arrays stand.
  const metadata::FieldSet* skip = s.skip_fields ? &*s.skip_fields : nullptr;
  if (s.delta.count() > 0 && s.delta.meta_texts.size() == s.delta.count()) {
    metadata::DeltaColumnValues values;
    metadata::rebuild_delta_columns(s.main_meta.columns, s.delta.meta_texts, skip,
                                    s.typed_keys(), s.columns, values);
    s.delta.num_cols = std::move(values.numbers);
    s.delta.str_cols = std::move(values.codes);
  } else {
    s.columns = s.main_meta.columns;
  }

  // 18. Recorded checksums; a missing crcs.bin is a legacy segment.
  KORVANE_ASSIGN_OR_RETURN(s.recorded_crcs, storage::read_crcs(fs, dir));
  for (const auto& [name, crc] : s.recorded_crcs) {
    if (!is_plain_file_name(name)) {
      return Error::corrupt("crcs.bin",
                            "records a name that is not a plain file name — refusing to open");
    }
  }

  // 19. Delta rows' sparse postings.
  s.delta_sparse.append_delta_rows(s.delta);

  // From here a failure releases `state`, whose teardown flushes and closes any WAL file.
  // 20. Tombstones beyond the existing rows wait for the replay to recreate their rows.
  const SetAside aside = set_aside_beyond_rows(s);

  // 21. Replay the log through the live write operations.
  {
    MutexLock writer(s.writer_mu);
    LogReplay replay(s);
    KORVANE_ASSIGN_OR_RETURN(
        storage::WalScan scan,
        storage::replay_wal_file_batched(
            fs, dir, s.dim, storage::WalBatchLimits{kReplayRunOps, kReplayRunBytes},
            [&](std::span<storage::WalOp> ops) { return replay.take(ops); }));
    s.wal_len.store(scan.wal_len);
    s.wal_damaged.store(scan.damaged);
  }

  // 22. Every set-aside tombstone is back, and none lies beyond the rows.
  KORVANE_RETURN_IF_ERROR(check_tombstones_after_replay(s, aside));

  // 23. Content of the files every search reads, up to the size limit, but for those this
  // thread has just written and checksummed itself (TrustJustWritten).
  const storage::CrcMap* to_verify = &s.recorded_crcs;
  storage::CrcMap not_trusted;
  if (const TrustJustWritten* trust = t_trusted; trust != nullptr && trust->dir() == dir) {
    for (const auto& [name, crc] : s.recorded_crcs) {
      const auto written = trust->written().find(name);
      if (written == trust->written().end() || written->second != crc) {
        not_trusted.emplace(name, crc);
      }
    }
    to_verify = &not_trusted;
  }
  KORVANE_RETURN_IF_ERROR(verify_at_open(fs, dir, *to_verify, storage::verify_max_bytes()));

  return state;
}

TrustJustWritten::TrustJustWritten(const platform::Path& dir, const storage::CrcMap& written)
    : dir_(dir), written_(written), outer_(t_trusted) {
  t_trusted = this;
}

TrustJustWritten::~TrustJustWritten() { t_trusted = outer_; }

}  // namespace korvane::index
