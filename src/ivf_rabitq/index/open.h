// Opening an index directory into an IvfIndex state: read and validate every file, map the
// large ones, rebuild what can be rebuilt, replay the write-ahead log, cross-check the
// tombstones and verify the recorded checksums of the files searches read.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/atomic_write.h"
#include "ivf_rabitq/storage/manifest.h"

namespace korvane::index {

// Opens the index in `dir` with `skip_fields` (metadata fields that rows added later never
// create columns for; nullopt: such rows create no columns at all). Every call counts as one
// attempt in ivf_open_count(), whether or not it succeeds.
//
// Requires the directory's lock (shared or exclusive) so that nothing replaces files during
// the open; the merge alone opens its inputs without it. Never writes to the directory: the
// WAL file is not opened (the first append opens it) and a damaged log is left for the next
// checkpoint to quarantine. Runs without the interpreter lock.
//
// Errors: damage that could serve wrong rows or lose acknowledged writes is kInvalidData with
// a message beginning "corrupt index: " (the directory's newer-format message too); a failed
// file operation keeps the system's error (kIo / kNotFound). Damage to files that can be
// rebuilt or whose loss only degrades a feature (idhash.bin, meta.bin/meta_off.bin,
// sparse.bin, wal.bin records) is reported on standard error and worked around.
[[nodiscard]] Result<std::shared_ptr<IvfIndex>> open_index(
    platform::FileSystem& fs, const platform::Path& dir,
    const std::optional<std::set<std::string>>& skip_fields);

// For the reopen that follows a publish of files this process has just written. While an
// object lives, an open_index of `dir` on the constructing thread leaves out of its content
// checksum pass (step 23) every file whose crcs.bin entry is the CRC given for it here; every
// other file, and every structure check, runs as always. Any other open (another thread,
// another directory, a constructor) checks everything.
//
// Why that is safe: the writer computed each of those CRCs over the very buffers it handed to
// the file, flushed the file and kept the exclusive lock of the directory since, so no other
// writer can have replaced it; reading it straight back would compare the page cache with
// itself. Damage that appears later on the medium is what verify_integrity and the next
// plain open are for. A crcs.bin that does not carry the same CRC for a file (not the one
// this process wrote) gets that file checked.
class TrustJustWritten {
 public:
  TrustJustWritten(const platform::Path& dir, const storage::CrcMap& written);
  ~TrustJustWritten();
  TrustJustWritten(const TrustJustWritten&) = delete;
  TrustJustWritten& operator=(const TrustJustWritten&) = delete;

  const platform::Path& dir() const { return dir_; }
  const storage::CrcMap& written() const { return written_; }

 private:
  const platform::Path dir_;
  const storage::CrcMap written_;
  const TrustJustWritten* outer_;
};

// The manifest fields a state keeps, copied in one place each way so that a field added to
// the manifest is carried by open and written back by compact alike:
//   dim, pad, words_per_plane, n_bits, n_clusters, n (main rows), seed, quant_scale,
//   offsets, legacy ids, pca_mean, pca_components, fit_count.
// take_manifest_fields moves them from `manifest` into `state` (open); manifest_fields_of
// copies them back, all but the row-dependent n, offsets and legacy ids (a new version keeps
// its ids in ids.bin), which the writer of the new version sets together with the centroids
// and columns (the state keeps neither as stored).
void take_manifest_fields(storage::Manifest& manifest, IvfIndex& state);
storage::Manifest manifest_fields_of(const IvfIndex& state);

}  // namespace korvane::index
