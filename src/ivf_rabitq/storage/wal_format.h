// The write-ahead log wal.bin: the WalOp record, its framing, the single-write append, and the
// replay scanner that recovers from torn and damaged records. Layout: docs/formats.md,
// "WalOp" and "wal.bin".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/sparse_pair.h"

namespace korvane::storage {

using platform::FileSystem;
using platform::Path;

inline constexpr uint32_t kWalMagic = 0x52425157u;  // the bytes "WQBR"
inline constexpr size_t kWalHeaderBytes = 12;       // magic, payload length, payload CRC-32
// The largest record (header and payload) ever appended. Linux moves at most 0x7ffff000 bytes
// per write(), and a record finished by a second write could have another process's record
// land in between; 1 GiB keeps every record to one write with a wide margin.
inline constexpr uint64_t kMaxWalRecordBytes = uint64_t{1} << 30;

// Framed sizes of the records of an add and a delete, computed without encoding them.
uint64_t add_record_bytes(uint64_t id_len, uint64_t dim, uint64_t metadata_len,
                          uint64_t sparse_len);
uint64_t delete_record_bytes(uint64_t id_len);

// One logged mutation. An Add of an existing id is an upsert; the log does not tell them apart.
struct WalOp {
  enum class Kind : uint32_t { kAdd = 0, kDelete = 1 };
  Kind kind = Kind::kAdd;
  std::string id;
  // Add only:
  std::vector<float> vector;        // exactly dim values in a valid record
  std::string metadata;             // compact JSON text; "null" when the caller gave none
  std::vector<SparseTerm> sparse;   // in the caller's order; empty when none

  bool operator==(const WalOp&) const = default;
};

// The fields of an Add, borrowed: the write path logs its arguments without first copying
// them into a WalOp. Encodes exactly as the WalOp with the same fields.
struct WalAddView {
  std::string_view id;
  std::span<const float> vector;
  std::string_view metadata;
  std::span<const SparseTerm> sparse;
};

// Appends the encoded payload of `op` to `out`.
void encode_wal_op(const WalOp& op, std::vector<uint8_t>& out);
// Decodes a payload into `op`, reusing its buffers. Bytes after the op are ignored.
[[nodiscard]] Status decode_wal_op(std::span<const uint8_t> payload, WalOp& op);

// The complete record: header then payload. One call builds what one write appends.
std::vector<uint8_t> frame_wal_record(const WalOp& op);

// Appends `op` as one record with a single write at the end of `wal` (an append-mode file),
// so records of concurrent appenders never interleave. Returns the record's length in bytes.
// Does not sync: the caller applies its durability mode. On failure the op counts as not
// logged; bytes already written form a torn record that a later replay skips.
[[nodiscard]] Result<uint64_t> append_op(platform::WritableFile& wal, const WalOp& op);

// append_op for an Add given by its borrowed fields: the same record, byte for byte, built in
// a buffer the calling thread reuses, so an append allocates nothing in the steady state.
[[nodiscard]] Result<uint64_t> append_add_op(platform::WritableFile& wal, const WalAddView& add);

// What a replay found.
struct WalScan {
  uint64_t wal_len = 0;  // where replay stopped; excludes a torn tail
  bool damaged = false;  // a record was skipped or the scanner had to resync
};

// Called with each intact op, in log order. An error stops the scan and is returned.
using WalOpSink = std::function<Status(const WalOp&)>;

// Called with runs of consecutive intact ops, in log order: every intact op appears in exactly
// one run, and runs hold 1 .. max_ops ops (WalBatchLimits); a run also ends with the op that
// brings its records' bytes to max_bytes or more, so a log of large records never gathers a
// run much larger than that. After the last run (also when the log holds no
// op) the sink is called once with an empty run, which marks the end of the log, before the
// scan returns. The ops may be modified or swapped out; the scanner reuses whatever buffers
// it finds in their places for the next run. An error stops the scan and is returned.
using WalBatchSink = std::function<Status(std::span<WalOp>)>;

// Scans a whole log image. A record is valid at p when 12 header bytes remain, the magic
// matches, the payload fits and its CRC-32 matches. After an invalid position the scanner
// tries p+1, p+2, ... while a header still fits; finding a valid record there marks the log
// damaged, finding none ends the scan silently (a torn tail). Valid records whose payload is
// shorter than 4 bytes, fails to decode, or is an Add whose vector does not hold `dim`
// values are skipped and mark the log damaged; every other op goes to `sink`.
[[nodiscard]] Result<WalScan> scan_wal(std::span<const uint8_t> log, uint64_t dim,
                                       const WalOpSink& sink);

// Bounds of the runs of a batched scan (see WalBatchSink).
struct WalBatchLimits {
  size_t max_ops = 1;                 // at least 1
  size_t max_bytes = SIZE_MAX;        // record bytes (headers included) that end a run
};

// The same scan delivering runs of ops, so that a caller can prepare the ops of a run in
// parallel before it applies them in order. Damage is judged exactly as by scan_wal; when the
// sink fails, records after the failing run are not read.
[[nodiscard]] Result<WalScan> scan_wal_batched(std::span<const uint8_t> log, uint64_t dim,
                                               const WalBatchLimits& limits,
                                               const WalBatchSink& sink);

// Maps dir/wal.bin (pre-faulted) and scans it. A missing file is an empty log. Any other read failure is
// "corrupt index: wal.bin at {dir} exists but is unreadable ({error}); refusing to open as an
// empty WAL (un-checkpointed writes would be lost)" with the read error's kind. When the scan
// met damage, writes the resync warning once to standard error.
[[nodiscard]] Result<WalScan> replay_wal_file(FileSystem& fs, const Path& dir, uint64_t dim,
                                              const WalOpSink& sink);
// The same through scan_wal_batched.
[[nodiscard]] Result<WalScan> replay_wal_file_batched(FileSystem& fs, const Path& dir,
                                                      uint64_t dim, const WalBatchLimits& limits,
                                                      const WalBatchSink& sink);

}  // namespace korvane::storage
