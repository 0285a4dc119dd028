#include "ivf_rabitq/index/maintenance/verify.h"

#include <memory>

#include "ivf_rabitq/index/dir_lock.h"

namespace korvane::index {

Result<IntegrityReport> verify_integrity(IndexHandle& handle) {
  platform::FileSystem& fs = handle.fs();
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<platform::LockFile> lock,
                           open_lock_file(fs, handle.path()));
  // Shared: writers may go on, but no checkpoint, compact or rebuild replaces the files
  // while they are read.
  KORVANE_RETURN_IF_ERROR(lock->lock_shared());
  KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<IvfIndex> state, handle.index_for_write());
  return verify_recorded_files(fs, state->dir, state->recorded_crcs);
}

}  // namespace korvane::index
