// Replay through apply: the input is decoded as a sequence of write-ahead log records
// appended to the wal.bin of a small valid segment (built in-process, with a checkpointed
// delta, tombstones, metadata columns and sparse pairs), and the directory is opened, so the
// replay applies every record through the add, upsert and delete code. Records are mostly
// well formed (ids from a small pool, so upserts and deletes hit live rows; metadata texts
// that create, retype and skip columns) with hostile ones mixed in: wrong vector lengths,
// non-finite values, raw payloads behind a valid frame, and loose bytes.
//
// When every record is a well-formed op, the opened state must hold exactly the ids a model
// of the ops says are live, and a checkpoint of it (bit 0 of byte 0) must reopen to the same.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "segment_fixture.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/storage/crc32.h"
#include "ivf_rabitq/storage/wal_format.h"

using namespace korvane;
using korvane::fuzz::Input;

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kTexts[] = {
    "null", "{}", "{\"color\":\"red\"}", "{\"color\":5}", "{\"n\":\"now a string\"}",
    "{\"n\":1e308}", "{\"color\":\"teal\",\"n\":-0.0,\"new\":true}", "[1,2,3]", "\"s\"",
    "{\"extra\":{\"deep\":[{\"a\":1}]}}", "{", "{\"k0\":1,\"k1\":2,\"k2\":\"x\"}",
    "{\"color\":null}", "{\"\":\"empty key\"}", "{\"extra\":\"now text\"}", "12"};

// Ids the ops pick from: live, deleted and new ones.
std::string pick_id(Input& in, bool& clean) {
  const uint8_t b = in.u8();
  if (b < 0xF0) {
    static const std::vector<std::string> pool = [] {
      std::vector<std::string> p = fuzz::base_live_ids();
      p.insert(p.end(), {"r1", "r5", "d1", "r9", "n0", "n1", "n2", "n3", "", "a\xC3\xA9"});
      return p;
    }();
    return pool[b % pool.size()];
  }
  Bytes raw = in.bytes(in.u8() % 12);
  std::string id(raw.begin(), raw.end());
  // Invalid UTF-8 makes the record undecodable; the model cannot follow it.
  for (uint8_t c : raw) {
    if (c >= 0x80) clean = false;
  }
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.u8();
  fuzz::Files files = fuzz::base_segment();
  Bytes& wal = files["wal.bin"];

  std::set<std::string> live(fuzz::base_live_ids().begin(), fuzz::base_live_ids().end());
  bool clean = true;
  for (int records = 0; !in.empty() && records < 48; ++records) {
    const uint8_t op = in.u8();
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {  // add or upsert
        storage::WalOp add;
        add.kind = storage::WalOp::Kind::kAdd;
        add.id = pick_id(in, clean);
        const uint8_t shape = in.u8();
        size_t len = fuzz::kDim;
        if (shape >= 0xF0) {
          len = shape % 9;
          if (len != fuzz::kDim) clean = false;
        }
        for (size_t j = 0; j < len; ++j) {
          if (shape >= 0xE0 && shape < 0xF0) {
            uint32_t bits = in.u32();
            float f;
            std::memcpy(&f, &bits, 4);
            if (!std::isfinite(f)) clean = false;
            add.vector.push_back(f);
          } else {
            add.vector.push_back(static_cast<float>(static_cast<int8_t>(in.u8())) / 8.0f);
          }
        }
        const uint8_t t = in.u8();
        if (t >= 0xF0) {
          Bytes raw = in.bytes(in.u8() % 40);
          add.metadata.assign(raw.begin(), raw.end());
          for (uint8_t c : raw) {
            if (c >= 0x80) clean = false;
          }
        } else {
          add.metadata = kTexts[t % std::size(kTexts)];
        }
        const size_t pairs = in.u8() % 5;
        for (size_t j = 0; j < pairs; ++j) {
          storage::SparseTerm term;
          term.term = in.u8() % 16;
          term.weight = static_cast<float>(in.u8()) / 16.0f;
          add.sparse.push_back(term);
        }
        Bytes rec = storage::frame_wal_record(add);
        wal.insert(wal.end(), rec.begin(), rec.end());
        live.insert(add.id);
        break;
      }
      case 3:
      case 4: {  // delete
        storage::WalOp del;
        del.kind = storage::WalOp::Kind::kDelete;
        del.id = pick_id(in, clean);
        Bytes rec = storage::frame_wal_record(del);
        wal.insert(wal.end(), rec.begin(), rec.end());
        live.erase(del.id);
        break;
      }
      case 5: {  // a raw payload behind a valid frame
        Bytes payload = in.bytes(in.u8() % 64);
        Bytes rec(12);
        std::memcpy(rec.data(), "WQBR", 4);
        const uint32_t len = static_cast<uint32_t>(payload.size());
        std::memcpy(rec.data() + 4, &len, 4);
        const uint32_t crc = storage::crc32(payload);
        std::memcpy(rec.data() + 8, &crc, 4);
        rec.insert(rec.end(), payload.begin(), payload.end());
        wal.insert(wal.end(), rec.begin(), rec.end());
        clean = false;
        break;
      }
      case 6: {  // loose bytes: a torn record or noise between records
        Bytes noise = in.bytes(in.u8() % 24);
        wal.insert(wal.end(), noise.begin(), noise.end());
        if (!noise.empty()) clean = false;
        break;
      }
      default: {  // damage one byte of what is there so far
        if (wal.empty()) break;
        wal[in.u32() % wal.size()] ^= static_cast<uint8_t>(1u + in.u8() % 255);
        clean = false;
        break;
      }
    }
  }

  std::map<std::string, std::optional<Bytes>> dir;
  for (auto& [name, bytes] : files) dir[name] = std::move(bytes);
  const fuzz::fs::path path = fuzz::write_scratch(dir);
  std::optional<std::set<std::string>> skip;
  if (flags & 2) skip = std::set<std::string>{"color", "k1"};

  std::vector<std::string> probes(live.begin(), live.end());
  probes.insert(probes.end(), {"r1", "r5", "d1", "r9", "n0", "n3"});
  auto check_model = [&](const index::IvfIndex& state, const char* when) {
    if (!clean) return;
    const uint64_t count = state.main_count + state.delta_count() - state.deleted_count();
    if (count != live.size()) fuzz::die("live count differs from the model", when);
    for (const std::string& id : probes) {
      std::optional<index::Slot> slot = index::lookup_slot(state, id);
      bool is_live = false;
      if (slot) {
        ReaderLock lock(state.tombstones_mu);
        is_live = !state.tombstones.contains(*slot);
      }
      if (is_live != (live.count(id) > 0)) fuzz::die("id liveness differs from the model", id);
    }
  };

  platform::FileSystem& pfs = platform::default_file_system();
  {
    Result<std::shared_ptr<index::IvfIndex>> opened = index::open_index(pfs, path, skip);
    fuzz::report_open(opened);
    if (!opened.ok()) {
      // Well-formed ops only change the log through the apply code; the open must take them.
      if (clean) fuzz::die("clean log refused", opened.error().message());
      return 0;
    }
    fuzz::exercise(**opened, probes);
    check_model(**opened, "after replay");
  }
  if (flags & 1) {
    index::IndexHandle::Options options;
    options.dim = fuzz::kDim;
    options.skip_fields = skip;
    auto handle = index::IndexHandle::create(pfs, path, options);
    if (!handle.ok()) fuzz::die("handle", handle.error().message());
    Status flushed = index::flush(**handle);
    (*handle).reset();
    if (!flushed.ok()) {
      if (clean) fuzz::die("checkpoint", flushed.error().message());
      return 0;
    }
    Result<std::shared_ptr<index::IvfIndex>> reopened = index::open_index(pfs, path, skip);
    if (!reopened.ok()) fuzz::die("checkpoint did not reopen", reopened.error().message());
    fuzz::exercise(**reopened, probes);
    check_model(**reopened, "after checkpoint");
  }
  return 0;
}
