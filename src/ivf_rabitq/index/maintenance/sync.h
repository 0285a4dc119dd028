// sync(): the durability call of a handle, which flushes what the handle logged and, after a
// failed flush latched the write path (write_path.h), recovers through a checkpoint.
#pragma once

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/write_path.h"

namespace korvane::index {

// sync(): makes everything this handle logged durable. Takes the exclusive lock (its
// failures carry ErrorOrigin::kAccess), then:
//  - no state: kIo "index not built/opened" (sync's own failure, not an access one);
//  - latch set (also when it is found set after the flush below): a checkpoint of the
//    handle's state whatever the generation, which rewrites delta.bin and deleted.bin from
//    memory, then a reopen if the generation no longer matches; when another handle changed
//    the directory since, the checkpoint fails instead (checkpoint());
//  - the directory's generation moved: reopen (nothing when manifest.bin is gone);
//  - latch clear: flush the open WAL file (a failure latches and is returned).
// wal_sync_count does not change.
[[nodiscard]] Status sync(IndexHandle& handle);

}  // namespace korvane::index
