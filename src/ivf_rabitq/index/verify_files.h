// At-rest verification of a segment's data files against the CRC-32s recorded in crcs.bin:
// the full check behind verify_integrity (maintenance/verify.h), and the bounded check open
// runs on the files every search reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/atomic_write.h"

namespace korvane::index {

// The answer of a segment without crcs.bin.
inline constexpr const char* kNoRecordedChecksums =
    "no per-file checksums recorded (legacy index; run vacuum/rebuild to enable)";

struct IntegrityReport {
  bool ok = true;                     // no file was unreadable or mismatched
  std::vector<std::string> messages;  // one per problem, in ascending file-name order
};

// Re-reads every file named in `recorded` (ascending by name, whatever its size) from `dir`
// through one 64 KiB buffer and compares checksums. A file that cannot be opened or read
// gives "{name}: unreadable ({error})"; a mismatch "{name}: checksum mismatch (got {:08x},
// want {:08x})", computed first. An empty map gives ok with kNoRecordedChecksums. Never
// fails: every problem is a message.
IntegrityReport verify_recorded_files(platform::FileSystem& fs, const platform::Path& dir,
                                      const storage::CrcMap& recorded);

// Whether open checks a recorded file's content: the files searches and lookups read
// (ids.bin, orig.bin, codes.bin, metas.bin, ids_off.bin, origscale.bin, num_*, str_*).
bool verified_at_open(std::string_view name);

// Open's content check: for each recorded file that verified_at_open() selects, in name
// order, skipping files larger than `max_bytes`. The files are memory-mapped and checksummed
// in parallel chunks; the first failing file in name order is reported. Errors (kInvalidData):
//   "corrupt index: recorded file {name} is unreadable ({error})"  its size cannot be read
//   "corrupt index: {name} unreadable ({error})"                   it cannot be mapped
//   "corrupt index: {name} content CRC mismatch (got {:08x}, want {:08x}) — at-rest bit-rot;
//    refusing to serve wrong results"
[[nodiscard]] Status verify_at_open(platform::FileSystem& fs, const platform::Path& dir,
                                    const storage::CrcMap& recorded, uint64_t max_bytes);

}  // namespace korvane::index
