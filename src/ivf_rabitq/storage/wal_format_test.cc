#include "ivf_rabitq/storage/wal_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "ivf_rabitq/storage/crc32.h"
#include "ivf_rabitq/storage/record_codec.h"
#include "ivf_rabitq/testing/fault_file_system.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::storage {
namespace {

using platform::default_file_system;

WalOp add_op(std::string id, size_t dim, std::string metadata = "null",
             std::vector<SparseTerm> sparse = {}) {
  WalOp op;
  op.kind = WalOp::Kind::kAdd;
  op.id = std::move(id);
  for (size_t i = 0; i < dim; ++i) op.vector.push_back(static_cast<float>(i) * 0.5f);
  op.metadata = std::move(metadata);
  op.sparse = std::move(sparse);
  return op;
}

WalOp delete_op(std::string id) {
  WalOp op;
  op.kind = WalOp::Kind::kDelete;
  op.id = std::move(id);
  return op;
}

std::vector<uint8_t> log_of(const std::vector<WalOp>& ops) {
  std::vector<uint8_t> log;
  for (const WalOp& op : ops) {
    std::vector<uint8_t> record = frame_wal_record(op);
    log.insert(log.end(), record.begin(), record.end());
  }
  return log;
}

// A correctly framed record around an arbitrary payload.
std::vector<uint8_t> raw_record(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> record(kWalHeaderBytes);
  const uint32_t len = static_cast<uint32_t>(payload.size());
  const uint32_t crc = crc32(payload);
  std::memcpy(record.data(), &kWalMagic, 4);
  std::memcpy(record.data() + 4, &len, 4);
  std::memcpy(record.data() + 8, &crc, 4);
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

struct Replayed {
  WalScan scan;
  std::vector<WalOp> ops;
};

Replayed replay(std::span<const uint8_t> log, uint64_t dim) {
  Replayed out;
  Result<WalScan> scan = scan_wal(log, dim, [&](const WalOp& op) {
    out.ops.push_back(op);
    return Status();
  });
  EXPECT_TRUE(scan.ok());
  out.scan = *scan;
  return out;
}

TEST(WalFormat, RecordLayoutAndPayloadSizes) {
  const WalOp add = add_op("row-1", 4, R"({"a":1})", {{7, 0.5f}, {9, 1.0f}});
  std::vector<uint8_t> record = frame_wal_record(add);
  // 36 + len(id) + 4 x len(vector) + len(metadata) + 8 x len(sparse)
  const size_t payload = 36 + 5 + 16 + 7 + 16;
  ASSERT_EQ(record.size(), kWalHeaderBytes + payload);
  EXPECT_EQ(std::memcmp(record.data(), "WQBR", 4), 0);
  uint32_t len, crc, tag;
  std::memcpy(&len, record.data() + 4, 4);
  std::memcpy(&crc, record.data() + 8, 4);
  std::memcpy(&tag, record.data() + 12, 4);
  EXPECT_EQ(len, payload);
  EXPECT_EQ(crc, crc32(std::span<const uint8_t>(record).subspan(12)));
  EXPECT_EQ(tag, 0u);

  std::vector<uint8_t> del = frame_wal_record(delete_op("abc"));
  ASSERT_EQ(del.size(), kWalHeaderBytes + 12 + 3);
  std::memcpy(&tag, del.data() + 12, 4);
  EXPECT_EQ(tag, 1u);

  WalOp back;
  ASSERT_TRUE(decode_wal_op(std::span<const uint8_t>(record).subspan(12), back).ok());
  EXPECT_EQ(back, add);
}

TEST(WalFormat, ReplaysIntactLogInOrder) {
  const std::vector<WalOp> ops = {add_op("a", 3), delete_op("a"), add_op("b", 3, "{}", {{1, 2}}),
                                  delete_op("never-added")};
  std::vector<uint8_t> log = log_of(ops);
  Replayed r = replay(log, 3);
  EXPECT_EQ(r.ops, ops);
  EXPECT_EQ(r.scan.wal_len, log.size());
  EXPECT_FALSE(r.scan.damaged);

  Replayed empty = replay({}, 3);
  EXPECT_EQ(empty.scan.wal_len, 0u);
  EXPECT_FALSE(empty.scan.damaged);
  EXPECT_TRUE(empty.ops.empty());
}

TEST(WalFormat, TornTailAtEveryCutIsIgnoredSilently) {
  const std::vector<WalOp> ops = {add_op("a", 3), add_op("b", 3), add_op("c", 3, "[1,2]")};
  std::vector<uint8_t> log = log_of(ops);
  const size_t last_start = log.size() - frame_wal_record(ops[2]).size();
  for (size_t cut = last_start; cut < log.size(); ++cut) {
    Replayed r = replay(std::span<const uint8_t>(log.data(), cut), 3);
    ASSERT_EQ(r.ops.size(), 2u) << cut;
    EXPECT_EQ(r.scan.wal_len, last_start) << cut;
    EXPECT_FALSE(r.scan.damaged) << cut;
  }
}

TEST(WalFormat, DamageMidFileIsResyncedAndFlagged) {
  const std::vector<WalOp> ops = {add_op("a", 3), add_op("b", 3), add_op("c", 3)};
  const std::vector<uint8_t> log = log_of(ops);
  const size_t rec = frame_wal_record(ops[0]).size();
  // One corrupted byte anywhere in the second record: its header or its payload.
  for (size_t at = rec; at < 2 * rec; ++at) {
    std::vector<uint8_t> damaged = log;
    damaged[at] ^= 0x5A;
    Replayed r = replay(damaged, 3);
    ASSERT_EQ(r.ops.size(), 2u) << at;
    EXPECT_EQ(r.ops[0].id, "a");
    EXPECT_EQ(r.ops[1].id, "c");
    EXPECT_TRUE(r.scan.damaged) << at;
    EXPECT_EQ(r.scan.wal_len, log.size()) << at;
  }
  // A torn record followed by a later append: found mid-file, so it is damage.
  std::vector<uint8_t> torn(log.begin(), log.begin() + rec + 5);
  std::vector<uint8_t> next = frame_wal_record(delete_op("a"));
  torn.insert(torn.end(), next.begin(), next.end());
  Replayed r = replay(torn, 3);
  ASSERT_EQ(r.ops.size(), 2u);
  EXPECT_EQ(r.ops[1], delete_op("a"));
  EXPECT_TRUE(r.scan.damaged);
  // Garbage between records that happens to contain the magic is skipped too.
  std::vector<uint8_t> noisy = log_of({ops[0]});
  const uint8_t junk[] = {'W', 'Q', 'B', 'R', 0xFF, 0xFF, 0, 0, 1, 2, 3, 4, 'W', 'Q'};
  noisy.insert(noisy.end(), std::begin(junk), std::end(junk));
  std::vector<uint8_t> tail = log_of({ops[2]});
  noisy.insert(noisy.end(), tail.begin(), tail.end());
  Replayed rn = replay(noisy, 3);
  ASSERT_EQ(rn.ops.size(), 2u);
  EXPECT_TRUE(rn.scan.damaged);
}

TEST(WalFormat, ResyncFindsLongRecordsAndStaysLinearOnFalseHeaders) {
  // A long record (payload > 4 KiB, checked through prefix checksums) after damage.
  std::vector<uint8_t> log = log_of({add_op("a", 2000)});
  log[40] ^= 1;
  std::vector<uint8_t> tail = log_of({add_op("b", 2000), delete_op("b")});
  log.insert(log.end(), tail.begin(), tail.end());
  Replayed r = replay(log, 2000);
  ASSERT_EQ(r.ops.size(), 2u);
  EXPECT_EQ(r.ops[0].id, "b");
  EXPECT_TRUE(r.scan.damaged);

  // 1 MiB of false headers, each claiming the rest of the file with a wrong checksum: every
  // one is a candidate, and none may cost a pass over the rest of the log.
  std::vector<uint8_t> hostile(1 << 20);
  for (size_t at = 0; at + 16 <= hostile.size(); at += 16) {
    const uint32_t len = static_cast<uint32_t>(hostile.size() - at - 12);
    std::memcpy(hostile.data() + at, &kWalMagic, 4);
    std::memcpy(hostile.data() + at + 4, &len, 4);
  }
  Replayed h = replay(hostile, 3);
  EXPECT_TRUE(h.ops.empty());
  EXPECT_FALSE(h.scan.damaged);
  EXPECT_EQ(h.scan.wal_len, 0u);

  // Real records alternating with false headers: each false header is met at a record
  // boundary, not while resyncing, and must be just as cheap.
  std::vector<uint8_t> mixed;
  const std::vector<uint8_t> real = log_of({delete_op("x")});
  size_t n_real = 1;  // the one appended after the loop
  while (mixed.size() < (1u << 20)) {
    mixed.insert(mixed.end(), real.begin(), real.end());
    ++n_real;
    const uint32_t len = static_cast<uint32_t>((1u << 20) - mixed.size());
    const size_t at = mixed.size();
    mixed.resize(at + 12);
    std::memcpy(mixed.data() + at, &kWalMagic, 4);
    std::memcpy(mixed.data() + at + 4, &len, 4);
  }
  mixed.insert(mixed.end(), real.begin(), real.end());
  Replayed m = replay(mixed, 3);
  EXPECT_EQ(m.ops.size(), n_real);
  EXPECT_TRUE(m.scan.damaged);
  EXPECT_EQ(m.scan.wal_len, mixed.size());
}

TEST(WalFormat, PerRecordSkipRules) {
  // Each bad record has a valid frame, so the scanner moves past it, skips it and flags damage.
  WalOp wrong_dim = add_op("short", 2);
  std::vector<uint8_t> bad_tag = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'x'};
  std::vector<uint8_t> bad_utf8 = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  std::vector<uint8_t> truncated = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'x', 3, 0};
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"vector length differs from dim", frame_wal_record(wrong_dim)},
      {"payload shorter than 4 bytes", raw_record({0, 0, 0})},
      {"empty payload", raw_record({})},
      {"tag 2", raw_record(bad_tag)},
      {"id not UTF-8", raw_record(bad_utf8)},
      {"payload ends inside the op", raw_record(truncated)},
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> log = log_of({add_op("a", 3)});
    log.insert(log.end(), bad.begin(), bad.end());
    std::vector<uint8_t> tail = log_of({delete_op("a")});
    log.insert(log.end(), tail.begin(), tail.end());
    Replayed r = replay(log, 3);
    ASSERT_EQ(r.ops.size(), 2u);
    EXPECT_EQ(r.ops[1], delete_op("a"));
    EXPECT_TRUE(r.scan.damaged);
    EXPECT_EQ(r.scan.wal_len, log.size());
  }
}

TEST(WalFormat, SinkErrorStopsTheScan) {
  std::vector<uint8_t> log = log_of({add_op("a", 1), add_op("b", 1)});
  int calls = 0;
  Result<WalScan> scan = scan_wal(log, 1, [&](const WalOp&) {
    ++calls;
    return Status(Error::invalid_data("too many rows"));
  });
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().message(), "too many rows");
  EXPECT_EQ(calls, 1);
}

// The batched scan hands over every op the per-op scan gives, in the same order, in runs of
// at most max_batch ops, then one empty run that ends the log; damage is judged the same.
TEST(WalFormat, BatchedScanDeliversTheSameOpsInBoundedRuns) {
  std::vector<WalOp> ops;
  for (int i = 0; i < 9; ++i) {
    const std::string meta = "{\"i\":" + std::to_string(i) + "}";
    ops.push_back(i % 3 == 2 ? delete_op("k" + std::to_string(i - 1))
                             : add_op("k" + std::to_string(i), 2, meta,
                                      {{static_cast<uint32_t>(i), 1.0f}}));
  }
  std::vector<uint8_t> clean = log_of(ops);
  std::vector<uint8_t> damaged = clean;
  damaged[frame_wal_record(ops[0]).size() + 20] ^= 1;  // the second record's payload
  for (const std::vector<uint8_t>* log : {&clean, &damaged}) {
    const Replayed expected = replay(*log, 2);
    for (size_t max_batch : {size_t{1}, size_t{2}, size_t{4}, size_t{8}, size_t{64}}) {
      SCOPED_TRACE(::testing::Message() << "max_batch " << max_batch << ", damaged "
                                        << (log == &damaged));
      std::vector<WalOp> seen;
      std::vector<size_t> run_sizes;
      const WalBatchLimits limits{max_batch, SIZE_MAX};
      Result<WalScan> scan = scan_wal_batched(*log, 2, limits, [&](std::span<WalOp> run) {
        run_sizes.push_back(run.size());
        for (WalOp& op : run) {
          seen.push_back(op);
          op.id = "scribbled";  // the sink may modify ops; the scanner must not read them back
        }
        return Status();
      });
      ASSERT_TRUE(scan.ok());
      EXPECT_EQ(seen, expected.ops);
      EXPECT_EQ(scan->wal_len, expected.scan.wal_len);
      EXPECT_EQ(scan->damaged, expected.scan.damaged);
      ASSERT_FALSE(run_sizes.empty());
      EXPECT_EQ(run_sizes.back(), 0u);  // the end of the log, exactly once
      for (size_t r = 0; r + 1 < run_sizes.size(); ++r) {
        EXPECT_GE(run_sizes[r], 1u);
        EXPECT_LE(run_sizes[r], max_batch);
        // Only the last run before the end may be short.
        if (r + 2 < run_sizes.size()) {
          EXPECT_EQ(run_sizes[r], max_batch);
        }
      }
    }
  }
  // A byte bound ends a run at the record that reaches it (records of 61 bytes, and one of
  // 5057): without it the runs would be 4 and 1 ops long.
  std::vector<size_t> runs;
  const std::vector<uint8_t> mixed =
      log_of({add_op("a", 2), add_op("b", 2, std::string(5000, 'x')), add_op("c", 2),
              add_op("d", 2), add_op("e", 2)});
  ASSERT_TRUE(scan_wal_batched(mixed, 2, WalBatchLimits{4, 100}, [&](std::span<WalOp> run) {
                runs.push_back(run.size());
                return Status();
              }).ok());
  EXPECT_EQ(runs, (std::vector<size_t>{2, 2, 1, 0}));
  // An empty log still ends with the empty run; a failing sink stops the scan at its run.
  runs.clear();
  ASSERT_TRUE(scan_wal_batched({}, 2, WalBatchLimits{4}, [&](std::span<WalOp> run) {
                runs.push_back(run.size());
                return Status();
              }).ok());
  EXPECT_EQ(runs, std::vector<size_t>{0});
  runs.clear();
  Result<WalScan> failed =
      scan_wal_batched(clean, 2, WalBatchLimits{2}, [&](std::span<WalOp> run) {
        runs.push_back(run.size());
        return runs.size() == 2 ? Status(Error::invalid_data("too many rows")) : Status();
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "too many rows");
  EXPECT_EQ(runs, (std::vector<size_t>{2, 2}));
}

TEST(WalFile, AppendThenReplayFromDisk) {
  korvane::testing::TempDir tmp;
  auto& fs = default_file_system();
  auto wal = fs.open_writable(tmp.path() / "wal.bin", /*append=*/true);
  ASSERT_TRUE(wal.ok());
  const std::vector<WalOp> ops = {add_op("x", 2, R"({"k":"v"})"), delete_op("x")};
  uint64_t written = 0;
  for (const WalOp& op : ops) {
    Result<uint64_t> len = append_op(**wal, op);
    ASSERT_TRUE(len.ok());
    written += *len;
  }
  ASSERT_TRUE((*wal)->close().ok());

  std::vector<WalOp> seen;
  Result<WalScan> scan = replay_wal_file(fs, tmp.path(), 2, [&](const WalOp& op) {
    seen.push_back(op);
    return Status();
  });
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(seen, ops);
  EXPECT_EQ(scan->wal_len, written);
  EXPECT_EQ(written, std::filesystem::file_size(tmp.path() / "wal.bin"));
}

// The write path logs adds from borrowed fields; the record must be the WalOp's, byte for byte,
// also after a larger record left the reused buffer longer.
TEST(WalFile, AddFromBorrowedFieldsWritesTheSameRecord) {
  korvane::testing::TempDir tmp;
  auto& fs = default_file_system();
  const std::vector<WalOp> ops = {add_op("big", 300, std::string(5000, 'x')),
                                  add_op("a", 3, R"({"k":[1,2]})", {{4, 0.5f}, {1, 2.0f}}),
                                  add_op("", 1, ""), add_op("s", 2, "null", {{7, -1.0f}})};
  auto via_op = fs.open_writable(tmp.path() / "op.bin", /*append=*/true);
  auto via_view = fs.open_writable(tmp.path() / "view.bin", /*append=*/true);
  ASSERT_TRUE(via_op.ok() && via_view.ok());
  for (const WalOp& op : ops) {
    Result<uint64_t> a = append_op(**via_op, op);
    Result<uint64_t> b =
        append_add_op(**via_view, WalAddView{op.id, op.vector, op.metadata, op.sparse});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
  }
  ASSERT_TRUE((*via_op)->close().ok() && (*via_view)->close().ok());
  Result<std::vector<uint8_t>> op_bytes = fs.read_file(tmp.path() / "op.bin");
  Result<std::vector<uint8_t>> view_bytes = fs.read_file(tmp.path() / "view.bin");
  ASSERT_TRUE(op_bytes.ok() && view_bytes.ok());
  EXPECT_TRUE(*op_bytes == *view_bytes);
  EXPECT_EQ(replay(*view_bytes, 1).ops.size(), 1u);  // only the dim-1 add is valid at dim 1
}

TEST(WalFile, FailedAppendLogsNothing) {
  korvane::testing::TempDir tmp;
  korvane::testing::FaultFileSystem fs(default_file_system());
  auto wal = fs.open_writable(tmp.path() / "wal.bin", /*append=*/true);
  ASSERT_TRUE(wal.ok());
  fs.fail_at(fs.op_count() + 1);
  EXPECT_FALSE(append_op(**wal, add_op("lost", 1)).ok());
  fs.fail_at(0);
  ASSERT_TRUE(append_op(**wal, add_op("kept", 1)).ok());
  std::vector<std::string> ids;
  ASSERT_TRUE(replay_wal_file(fs, tmp.path(), 1, [&](const WalOp& op) {
                ids.push_back(op.id);
                return Status();
              }).ok());
  EXPECT_EQ(ids, std::vector<std::string>{"kept"});
}

TEST(WalFile, MissingUnreadableAndDamagedLogs) {
  korvane::testing::TempDir tmp;
  auto& fs = default_file_system();
  auto no_op = [](const WalOp&) { return Status(); };

  Result<WalScan> missing = replay_wal_file(fs, tmp.path(), 1, no_op);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->wal_len, 0u);

  std::filesystem::create_directory(tmp.path() / "wal.bin");
  Result<WalScan> unreadable = replay_wal_file(fs, tmp.path(), 1, no_op);
  ASSERT_FALSE(unreadable.ok());
  // The system error sits inside the message and keeps its kind.
  const std::string& text = unreadable.error().message();
  const std::string head = "corrupt index: wal.bin at " + tmp.path().string() +
                           " exists but is unreadable (";
  const std::string tail =
      "); refusing to open as an empty WAL (un-checkpointed writes would be lost)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(text.find("(os error "), std::string::npos);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::kIo);
  std::filesystem::remove(tmp.path() / "wal.bin");

  // Damage is reported once per replay, however many records were skipped.
  std::vector<uint8_t> log = log_of({add_op("a", 1), add_op("b", 1), add_op("c", 1)});
  log[20] ^= 1;
  log[log.size() / 2 + 20] ^= 1;
  {
    auto file = fs.open_writable(tmp.path() / "wal.bin", false);
    ASSERT_TRUE((*file)->append(log).ok());
  }
  ::testing::internal::CaptureStderr();
  Result<WalScan> damaged = replay_wal_file(fs, tmp.path(), 1, no_op);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(damaged.ok());
  EXPECT_TRUE(damaged->damaged);
  EXPECT_EQ(err, "Korvane: wal.bin at " + tmp.path().string() +
                     " had a corrupt/torn record mid-file — recovered by resyncing past it (one op "
                     "may be lost); a checkpoint will quarantine the raw WAL and rewrite it clean\n");
}

}  // namespace
}  // namespace korvane::storage
