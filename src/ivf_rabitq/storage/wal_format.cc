// wal.bin records and their replay (docs/formats.md, "WalOp" and "wal.bin").
//
// Invariants:
//   1. A record reaches the file in one append-mode write, so a crash leaves at most one torn
//      record, and only at the end of what was written.
//   2. Replay never applies a record whose CRC-32 does not match: a torn tail is ignored and
//      mid-file damage is skipped by resyncing on the next valid header.
//   3. wal_len is the end of the last position the scan accepted, never inside a torn tail,
//      so the next append after an open lands where a later replay will look for it.
#include "ivf_rabitq/storage/wal_format.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ivf_rabitq/base/log.h"
#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/storage/crc32.h"
#include "ivf_rabitq/storage/record_codec.h"

namespace korvane::storage {

namespace {

constexpr uint32_t kWalVariants = 2;

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Checksums of arbitrary ranges of one log image. Short ranges are checksummed directly; long
// ones come from prefix checksums kept every kStride bytes (built on first need), so testing a
// candidate header during a resync costs O(kStride + log L) instead of O(L). Without this, a
// log full of false headers that each claim a long payload would take quadratic time to scan.
class RangeCrc {
 public:
  RangeCrc(const uint8_t* log, size_t n) : log_(log), n_(n) {}

  uint32_t of(size_t begin, size_t end) {
    if (end - begin <= kDirectMaxBytes) return crc32_extend(0, log_ + begin, end - begin);
    if (prefix_.empty()) build_prefixes();
    return crc32_of_suffix(prefix_crc(end), prefix_crc(begin), end - begin);
  }

 private:
  static constexpr size_t kStride = 256;
  static constexpr size_t kDirectMaxBytes = 4096;

  void build_prefixes() {
    prefix_.reserve(n_ / kStride + 1);
    uint32_t crc = 0;
    prefix_.push_back(crc);
    for (size_t at = kStride; at <= n_; at += kStride) {
      crc = crc32_extend(crc, log_ + at - kStride, kStride);
      prefix_.push_back(crc);
    }
  }
  // CRC-32 of the first i bytes.
  uint32_t prefix_crc(size_t i) const {
    const size_t j = i / kStride;
    return crc32_extend(prefix_[j], log_ + j * kStride, i - j * kStride);
  }

  const uint8_t* log_;
  size_t n_;
  std::vector<uint32_t> prefix_;  // prefix_[j] = CRC-32 of the first j * kStride bytes
};

// Length of the valid record at `p`, or -1. `n` is the size of the whole log. `crc_of(a, b)`
// checksums log bytes [a, b).
template <typename CrcOf>
int64_t valid_record_at(const uint8_t* log, size_t n, size_t p, CrcOf&& crc_of) {
  if (n - p < kWalHeaderBytes) return -1;
  const uint8_t* h = log + p;
  if (load_u32(h) != kWalMagic) return -1;
  const uint32_t len = load_u32(h + 4);
  if (len > n - p - kWalHeaderBytes) return -1;
  const size_t payload = p + kWalHeaderBytes;
  if (crc_of(payload, payload + len) != load_u32(h + 8)) return -1;
  return static_cast<int64_t>(kWalHeaderBytes) + len;
}

// The first offset q > p where a valid record starts, or n when none does. Candidates are
// found by their first magic byte, so scanning garbage costs little more than memchr.
template <typename CrcOf>
size_t resync(const uint8_t* log, size_t n, size_t p, CrcOf&& crc_of) {
  constexpr uint8_t kFirst = static_cast<uint8_t>(kWalMagic & 0xFF);
  size_t q = p + 1;
  while (q + kWalHeaderBytes <= n) {
    const void* hit = std::memchr(log + q, kFirst, n - kWalHeaderBytes + 1 - q);
    if (hit == nullptr) break;
    q = static_cast<size_t>(static_cast<const uint8_t*>(hit) - log);
    if (valid_record_at(log, n, q, crc_of) >= 0) return q;
    ++q;
  }
  return n;
}

}  // namespace

namespace {

// The one encoder of both forms. `add` is null for a Delete.
void encode_payload(WalOp::Kind kind, std::string_view id, const WalAddView* add,
                    std::vector<uint8_t>& out) {
  ByteWriter w;
  w.bytes().swap(out);
  w.put_u32(static_cast<uint32_t>(kind));
  w.put_string(id);
  if (kind == WalOp::Kind::kAdd) {
    w.put_seq(add->vector);
    w.put_string(add->metadata);
    w.put_seq(add->sparse);
  }
  w.bytes().swap(out);
}

WalAddView add_fields(const WalOp& op) {
  return WalAddView{op.id, op.vector, op.metadata, op.sparse};
}

// Frames the payload encoded after kWalHeaderBytes reserved bytes at the start of `record`.
void frame_payload(std::vector<uint8_t>& record) {
  const uint32_t len = static_cast<uint32_t>(record.size() - kWalHeaderBytes);
  const uint32_t crc = crc32_extend(0, record.data() + kWalHeaderBytes, len);
  std::memcpy(record.data(), &kWalMagic, 4);
  std::memcpy(record.data() + 4, &len, 4);
  std::memcpy(record.data() + 8, &crc, 4);
}

// Appends a framed record with one write.
Result<uint64_t> append_record(platform::WritableFile& wal, const std::vector<uint8_t>& record) {
  // The header stores the payload length in 32 bits; a larger record would be framed with a
  // wrapped length and read back as damage, silently losing the op.
  if (record.size() > kMaxWalRecordBytes) {
    return Error::invalid_input(str_cat("WAL record of ", record.size(),
                                        " bytes exceeds the ", kMaxWalRecordBytes,
                                        "-byte record limit"));
  }
  KORVANE_RETURN_IF_ERROR(wal.append(record));
  return static_cast<uint64_t>(record.size());
}

}  // namespace

uint64_t add_record_bytes(uint64_t id_len, uint64_t dim, uint64_t metadata_len,
                          uint64_t sparse_len) {
  // Saturating: absurd lengths must compare as too large, never wrap to small.
  auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  auto mul = [](uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; };
  return add(add(add(kWalHeaderBytes + 36, id_len), add(mul(dim, 4), metadata_len)),
             mul(sparse_len, 8));
}

uint64_t delete_record_bytes(uint64_t id_len) {
  return id_len > UINT64_MAX - 24 ? UINT64_MAX : kWalHeaderBytes + 12 + id_len;
}

void encode_wal_op(const WalOp& op, std::vector<uint8_t>& out) {
  const WalAddView add = add_fields(op);
  encode_payload(op.kind, op.id, &add, out);
}

Status decode_wal_op(std::span<const uint8_t> payload, WalOp& op) {
  ByteReader in(payload);
  KORVANE_ASSIGN_OR_RETURN(uint32_t tag, in.get_variant(kWalVariants));
  op.kind = static_cast<WalOp::Kind>(tag);
  KORVANE_RETURN_IF_ERROR(in.get_string(op.id));
  if (op.kind == WalOp::Kind::kAdd) {
    KORVANE_RETURN_IF_ERROR(in.get_seq(op.vector));
    KORVANE_RETURN_IF_ERROR(in.get_string(op.metadata));
    KORVANE_RETURN_IF_ERROR(in.get_seq(op.sparse));
  } else {
    op.vector.clear();
    op.metadata.clear();
    op.sparse.clear();
  }
  return {};
}

std::vector<uint8_t> frame_wal_record(const WalOp& op) {
  std::vector<uint8_t> record(kWalHeaderBytes);
  record.reserve(kWalHeaderBytes + 36 + op.id.size() + 4 * op.vector.size() +
                 op.metadata.size() + 8 * op.sparse.size());
  encode_wal_op(op, record);
  frame_payload(record);
  return record;
}

Result<uint64_t> append_op(platform::WritableFile& wal, const WalOp& op) {
  return append_record(wal, frame_wal_record(op));
}

Result<uint64_t> append_add_op(platform::WritableFile& wal, const WalAddView& add) {
  // Reused by every append of this thread; trimmed after an unusually large record so one
  // huge metadata text does not stay allocated.
  constexpr size_t kKeepBytes = size_t{1} << 20;
  thread_local std::vector<uint8_t> record;
  record.assign(kWalHeaderBytes, 0);
  encode_payload(WalOp::Kind::kAdd, add.id, &add, record);
  frame_payload(record);
  Result<uint64_t> appended = append_record(wal, record);
  if (record.capacity() > kKeepBytes) std::vector<uint8_t>().swap(record);
  return appended;
}

Result<WalScan> scan_wal_batched(std::span<const uint8_t> log, uint64_t dim,
                                 const WalBatchLimits& limits, const WalBatchSink& sink) {
  const uint8_t* data = log.data();
  const size_t n = log.size();
  size_t p = 0;
  bool damaged = false;
  // Ops of the current run, reused from run to run so that replay allocates only when a
  // record outgrows the one decoded into the same place before.
  std::vector<WalOp> batch(std::max<size_t>(limits.max_ops, 1));
  size_t in_batch = 0;
  size_t batch_bytes = 0;
  // Every candidate, in order or while resyncing, is checked through the range checksums, so
  // no position costs more than a short checksum even when false headers alternate with real
  // records.
  RangeCrc range_crc(data, n);
  auto crc_of = [&](size_t a, size_t b) { return range_crc.of(a, b); };
  while (p < n) {
    int64_t record_len = valid_record_at(data, n, p, crc_of);
    if (record_len < 0) {
      const size_t q = resync(data, n, p, crc_of);
      if (q == n) break;  // nothing valid follows: a torn tail, ignored silently
      damaged = true;
      p = q;
      record_len = valid_record_at(data, n, p, crc_of);
    }
    std::span<const uint8_t> payload(data + p + kWalHeaderBytes,
                                     static_cast<size_t>(record_len) - kWalHeaderBytes);
    p += static_cast<size_t>(record_len);
    WalOp& op = batch[in_batch];
    if (!decode_wal_op(payload, op).ok() ||
        (op.kind == WalOp::Kind::kAdd && op.vector.size() != dim)) {
      damaged = true;
      continue;
    }
    batch_bytes += static_cast<size_t>(record_len);
    if (++in_batch == batch.size() || batch_bytes >= limits.max_bytes) {
      KORVANE_RETURN_IF_ERROR(sink(std::span<WalOp>(batch.data(), in_batch)));
      in_batch = 0;
      batch_bytes = 0;
    }
  }
  if (in_batch > 0) KORVANE_RETURN_IF_ERROR(sink(std::span<WalOp>(batch.data(), in_batch)));
  KORVANE_RETURN_IF_ERROR(sink(std::span<WalOp>()));
  return WalScan{p, damaged};
}

Result<WalScan> scan_wal(std::span<const uint8_t> log, uint64_t dim, const WalOpSink& sink) {
  return scan_wal_batched(log, dim, WalBatchLimits{}, [&](std::span<WalOp> ops) {
    return ops.empty() ? Status() : sink(ops[0]);
  });
}

Result<WalScan> replay_wal_file_batched(FileSystem& fs, const Path& dir, uint64_t dim,
                                        const WalBatchLimits& limits, const WalBatchSink& sink) {
  // Mapped rather than copied (replay runs several times faster). Safe: wal.bin is only ever
  // appended to, or replaced whole by a rename under the exclusive lock, never truncated in
  // place, so the mapped range stays backed; appends by other writers land beyond it.
  Result<platform::MappedFile> log = fs.map_file(dir / "wal.bin", /*prefault=*/true);
  if (!log.ok()) {
    if (log.error().is_not_found()) return WalScan{};
    const Error& e = log.error();
    return Error::corrupt_unreadable(
        "wal.bin",
        str_cat("at ", dir.string(), " exists but is unreadable (", e.message(),
                "); refusing to open as an empty WAL (un-checkpointed writes would be lost)"),
        e);
  }
  KORVANE_ASSIGN_OR_RETURN(WalScan scan, scan_wal_batched(log->bytes(), dim, limits, sink));
  if (scan.damaged) {
    log_warning(str_cat("wal.bin at ", dir.string(),
                        " had a corrupt/torn record mid-file — recovered by resyncing past it "
                        "(one op may be lost); a checkpoint will quarantine the raw WAL and "
                        "rewrite it clean"));
  }
  return scan;
}

Result<WalScan> replay_wal_file(FileSystem& fs, const Path& dir, uint64_t dim,
                                const WalOpSink& sink) {
  return replay_wal_file_batched(fs, dir, dim, WalBatchLimits{}, [&](std::span<WalOp> ops) {
    return ops.empty() ? Status() : sink(ops[0]);
  });
}

}  // namespace korvane::storage
