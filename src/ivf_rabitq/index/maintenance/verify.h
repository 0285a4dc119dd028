// verify_integrity: the on-demand check of every recorded data file of a handle's current
// state (the checks themselves: index/verify_files.h).
#pragma once

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/verify_files.h"

namespace korvane::index {

// verify_integrity of a handle: takes the directory's shared lock, gets a current state with
// the write-path freshness check (reopening a stale one) and verifies that state's files.
// Errors: the lock file's open or lock error; the handle's kState "index not built/opened";
// a reopen's error (as the handle reports it). Run without the interpreter lock.
[[nodiscard]] Result<IntegrityReport> verify_integrity(IndexHandle& handle);

}  // namespace korvane::index
