// In-process concurrency stress on one directory: writer threads on two handles mix adds,
// upserts and deletes of their own ids (new ones and main rows), readers search both handles
// (plain, filtered, lookups, counts), and a maintenance thread flushes, syncs, compacts,
// closes and reopens them, all at once. The interleaving varies; the assertions do not: each
// writer owns its ids and writes them through one handle, so the state of every id follows
// from the scripts alone. Checked:
//   - every call succeeds, and every delete answers whether its id was live;
//   - right after each write, its handle serves a state that holds it (a write that raced a
//     reopen or close of its handle must not be missing from the state installed after it);
//   - no search returns an id after its final delete through that handle returned;
//   - once the threads joined, each handle's installed state (no reopen) holds every write
//     made through it; after a close, both handles, and after a flush a fresh open, hold
//     exactly the modelled ids with their last versions, each once.
// KORVANE_STRESS_OPS sets the ops per writer. `make test-tsan` runs it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/maintenance/checkpoint.h"
#include "ivf_rabitq/index/maintenance/compact.h"
#include "ivf_rabitq/index/maintenance/sync.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/row_filter.h"
#include "ivf_rabitq/index/search.h"
#include "ivf_rabitq/index/test_segment.h"
#include "ivf_rabitq/index/test_state.h"
#include "ivf_rabitq/index/write_path.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using platform::Path;

constexpr int kWriters = 4;
constexpr int kReaders = 2;
constexpr size_t kMainRows = 32;

// An id's state: deleted (nullopt) or live with the version in its metadata.
using Version = std::optional<int>;

struct Op {
  bool add = true;
  std::string id;
  int version = 0;  // of an add
  float x = 0.0f;
};

// Writer w owns new ids "w<w>_<j>" and the main rows id<k> with k % kWriters == w. Its last
// ops add and then delete for good the ids in `doomed`.
struct Script {
  std::vector<Op> ops;
  std::set<std::string> doomed;
};

Script script_for(int w, int steps) {
  uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(w + 1);
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> own;
  for (int j = 0; j < 6; ++j) own.push_back("w" + std::to_string(w) + "_" + std::to_string(j));
  for (size_t k = static_cast<size_t>(w); k < kMainRows; k += kWriters) {
    own.push_back("id" + std::to_string(k));
  }
  Script s;
  int version = 0;
  for (int step = 0; step < steps; ++step) {
    const std::string& id = own[next() % own.size()];
    const bool add = next() % 10 < 6;
    s.ops.push_back({add, id, add ? ++version : 0,
                     static_cast<float>(next() % 200) / 10.0f - 10.0f});
  }
  s.doomed = {own[0], own[own.size() - 1]};
  for (const std::string& id : s.doomed) {
    s.ops.push_back({true, id, ++version, 3.0f});
    s.ops.push_back({false, id, 0, 0.0f});
  }
  return s;
}

std::shared_ptr<IndexHandle> open_handle(const Path& dir, uint64_t dim) {
  IndexHandle::Options options;
  options.dim = dim;
  options.skip_fields = std::set<std::string>{};  // new keys become delta columns
  Result<std::shared_ptr<IndexHandle>> created =
      IndexHandle::create(platform::default_file_system(), dir, options);
  EXPECT_TRUE(created.ok()) << created.error().message();
  return created.ok() ? *created : nullptr;
}

// The state of `id` in `state`, read under the state's locks (other writers append to it).
Version observed(IvfIndex& state, const std::string& id) {
  const std::optional<Slot> slot = lookup_slot(state, id);
  if (!slot.has_value()) return std::nullopt;
  {
    ReaderLock lock(state.tombstones_mu);
    if (state.tombstones.contains(*slot)) return std::nullopt;
  }
  std::string text;
  {
    ReaderLock lock(state.delta_mu);
    metadata::MetaReadContext ctx;
    ctx.main = &state.main_meta;
    ctx.delta_texts = state.delta.meta_texts;
    ctx.delta_count = state.delta.count();
    text = metadata::meta_text(ctx, *slot);
  }
  const size_t at = text.find("\"v\":");
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + 4);
}

std::vector<std::string> live_ids(IndexHandle& handle, uint64_t dim) {
  Result<std::shared_ptr<IvfIndex>> state = handle.index_for_read();
  EXPECT_TRUE(state.ok()) << state.error().message();
  if (!state.ok()) return {};
  std::vector<float> query(dim, 0.0f);
  Result<std::vector<SearchHit>> hits = exact_search(**state, query, 1000, nullptr);
  EXPECT_TRUE(hits.ok());
  return hits.ok() ? slot_ids(**state, *hits) : std::vector<std::string>{};
}

std::string describe(const Version& v) { return v ? "v" + std::to_string(*v) : "deleted"; }

TEST(ConcurrencyStress, WritersReadersAndMaintenanceOnTwoHandlesKeepEveryWrite) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::SegmentSpec spec = test::simple_spec(kMainRows);
  for (size_t i = 0; i < kMainRows; ++i) spec.metadata.push_back("{\"v\":0,\"w\":-1}");
  test::write_segment(dir, spec);
  const uint64_t dim = spec.dim;
  std::shared_ptr<IndexHandle> handles[2] = {open_handle(dir, dim), open_handle(dir, dim)};
  ASSERT_TRUE(handles[0] && handles[1]);
  handles[1]->set_durability(4);  // group commit on one handle, per-op flushes on the other

  const char* ops_env = std::getenv("KORVANE_STRESS_OPS");
  const int steps = ops_env ? std::atoi(ops_env) : 60;
  std::vector<Script> scripts;
  // Per id: its final state, and the writer that owns it.
  std::map<std::string, Version> model;
  std::map<std::string, int> owner;
  for (const std::string& id : spec.ids) model[id] = 0;
  for (int w = 0; w < kWriters; ++w) {
    scripts.push_back(script_for(w, steps));
    for (const Op& op : scripts.back().ops) {
      model[op.id] = op.add ? Version(op.version) : std::nullopt;
      owner[op.id] = w;
    }
  }

  std::mutex mu;
  std::vector<std::string> failures;
  std::set<std::string> gone[2];  // deleted for good through handle h
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(mu);
    if (failures.size() < 20) failures.push_back(what);
  };
  std::atomic<int> writers_left{kWriters};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> maintenance{0};

  auto writer = [&](int w) {
    IndexHandle& handle = *handles[w % 2];
    const Script& script = scripts[static_cast<size_t>(w)];
    std::map<std::string, Version> mine;  // as this writer's confirmed calls left them
    for (size_t k = static_cast<size_t>(w); k < kMainRows; k += kWriters) {
      mine["id" + std::to_string(k)] = 0;
    }
    std::map<std::string, int> remaining;
    for (const Op& op : script.ops) ++remaining[op.id];
    for (const Op& op : script.ops) {
      if (op.add) {
        const std::vector<float> v(dim, op.x);
        Result<metadata::JsonValue> meta = metadata::parse_json(
            "{\"v\":" + std::to_string(op.version) + ",\"w\":" + std::to_string(w) + "}");
        Status s = add(handle, op.id, v, *meta, {});
        if (!s.ok()) {
          fail("add " + op.id + ": " + s.error().message());
          continue;
        }
        mine[op.id] = op.version;
      } else {
        Result<bool> r = remove(handle, op.id);
        if (!r.ok()) {
          fail("delete " + op.id + ": " + r.error().message());
          continue;
        }
        const bool was_live = mine.count(op.id) && mine[op.id].has_value();
        if (*r != was_live) {
          fail("delete " + op.id + " answered " + (*r ? "true" : "false") + ", expected " +
               (was_live ? "true" : "false"));
        }
        mine[op.id] = std::nullopt;
      }
      // Read your write: the state the handle serves now holds it.
      Result<std::shared_ptr<IvfIndex>> state = handle.index_for_read();
      if (!state.ok()) {
        fail("read after write: " + state.error().message());
      } else if (const Version seen = observed(**state, op.id); seen != mine[op.id]) {
        fail("after its write, " + op.id + " is " + describe(seen) + ", expected " +
             describe(mine[op.id]));
      }
      if (--remaining[op.id] == 0 && !op.add && script.doomed.count(op.id)) {
        std::lock_guard lock(mu);
        gone[w % 2].insert(op.id);
      }
    }
    writers_left.fetch_sub(1);
  };

  auto reader = [&](int r) {
    uint64_t i = static_cast<uint64_t>(r);
    while (writers_left.load() > 0) {
      const int h = static_cast<int>(++i % 2);
      std::set<std::string> forbidden;
      {
        std::lock_guard lock(mu);
        forbidden = gone[h];
      }
      Result<std::shared_ptr<IvfIndex>> state = handles[h]->index_for_read();
      if (!state.ok()) {
        fail("read: " + state.error().message());
        return;
      }
      std::vector<float> query(dim, static_cast<float>(i % 20) - 10.0f);
      DenseSearchOptions opts;
      opts.k = 8;
      opts.nprobe = 1;
      Result<std::vector<SearchHit>> hits = dense_search(**state, query, opts);
      if (!hits.ok()) {
        fail("search: " + hits.error().message());
        return;
      }
      for (const std::string& id : slot_ids(**state, *hits)) {
        if (forbidden.count(id)) fail("handle " + std::to_string(h) + " returned deleted " + id);
      }
      Result<filter::FilterPtr> f =
          compile_filter(**state, std::string_view("{\"w\": {\"$gte\": 1}}"));
      if (!f.ok()) {
        fail("filter: " + f.error().message());
      } else if (*f) {
        Result<std::vector<SearchHit>> filtered = exact_search(**state, query, 5, f->get());
        if (!filtered.ok()) fail("filtered search: " + filtered.error().message());
      }
      (void)lookup_slot(**state, "w1_3");
      (void)handles[h]->count();
      (void)handles[h]->stats();
      reads.fetch_add(1);
    }
  };

  auto maintainer = [&] {
    uint64_t i = 0;
    while (writers_left.load() > 0 || maintenance.load() < 10) {
      IndexHandle& handle = *handles[i % 2];
      Status s;
      switch (i++ % 5) {
        case 0:
          s = flush(handle);
          break;
        case 1:
          // A handle that a close emptied, and no call reopened since, holds nothing to make
          // durable and says so.
          s = sync(handle);
          if (!s.ok() && s.error().message() == kIndexNotBuilt) s = Status();
          break;
        case 2:
          handle.close();
          break;
        case 3: {
          // A reopen under the shared lock, as a reader's freshness check does, while the
          // handle's writers go on.
          Result<std::unique_ptr<platform::LockFile>> lock =
              open_lock_file(handle.fs(), handle.path());
          s = lock.ok() ? (*lock)->lock_shared() : std::move(lock).error();
          if (s.ok()) s = handle.reopen();
          break;
        }
        default:
          if (std::optional<MaintenanceError> e = compact(handle)) s = e->error;
          break;
      }
      if (!s.ok()) fail("maintenance: " + s.error().message());
      maintenance.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };

  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  for (int r = 0; r < kReaders; ++r) threads.emplace_back(reader, r);
  threads.emplace_back(maintainer);
  for (std::thread& t : threads) t.join();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(reads.load(), 0u);

  // What each handle has installed now, without a reopen, holds the writes made through it.
  for (int h = 0; h < 2; ++h) {
    std::shared_ptr<IvfIndex> state = handles[h]->current_index();
    if (!state) continue;  // closed last: the next call opens what is on disk (checked below)
    for (const auto& [id, expected] : model) {
      if (!owner.count(id) || owner[id] % 2 != h) continue;
      EXPECT_EQ(observed(*state, id), expected) << "handle " << h << " " << id;
    }
  }

  for (auto& h : handles) {
    if (h->current_index() == nullptr) continue;
    ASSERT_TRUE(sync(*h).ok());
  }
  std::set<std::string> expected;
  for (const auto& [id, v] : model) {
    if (v.has_value()) expected.insert(id);
  }
  for (auto& h : handles) {
    h->close();  // the other handle's writes are seen after a reopen
    std::vector<std::string> got = live_ids(*h, dim);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    EXPECT_EQ(got.size(), expected.size());  // no id twice
  }
  ASSERT_TRUE(flush(*handles[0]).ok());
  handles[0].reset();
  handles[1].reset();

  std::shared_ptr<IndexHandle> fresh = open_handle(dir, dim);
  ASSERT_TRUE(fresh);
  std::vector<std::string> got = live_ids(*fresh, dim);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_EQ(fresh->count(), expected.size());
  Result<std::shared_ptr<IvfIndex>> state = fresh->index_for_read();
  ASSERT_TRUE(state.ok()) << state.error().message();
  for (const auto& [id, version] : model) {
    EXPECT_EQ(observed(**state, id), version) << id;
  }
}

}  // namespace
}  // namespace korvane::index
