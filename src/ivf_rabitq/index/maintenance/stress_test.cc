// Concurrency stress on one directory: writer threads on two handles, readers searching both,
// and a maintenance thread that checkpoints, compacts, syncs and closes them, all at once. The
// interleaving varies; the assertions do not: each writer owns its ids and writes them
// through one handle, so the end state follows from the scripts alone. Small enough to run
// in the unit tests; `make test-tsan` runs it under ThreadSanitizer.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/maintenance/checkpoint.h"
#include "ivf_rabitq/index/maintenance/compact.h"
#include "ivf_rabitq/index/maintenance/sync.h"
#include "ivf_rabitq/index/search.h"
#include "ivf_rabitq/index/test_segment.h"
#include "ivf_rabitq/index/write_path.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

// Writers are split over the two handles by w % 2, so four writers put two threads on each handle
// and contend both inside a handle and across the directory lock.
constexpr int kWriters = 4;
constexpr size_t kMainRows = 32;

// An add writes a vector whose components all equal x; a delete uses only the id.
struct Op {
  bool add = true;
  std::string id;
  float x = 0.0f;
};

// Writer w owns new ids "w<w>_<j>" and the main rows id<k> with k % kWriters == w. Its last
// ops add and then delete for good the ids in `doomed`.
struct Script {
  std::vector<Op> ops;
  std::set<std::string> doomed;
};

Script script_for(int w) {
  // A zero state would stay zero under these shifts, so w + 1 keeps writer 0 off it. The fixed
  // seed gives each writer the same script on every run.
  uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(w + 1);
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> own;
  for (int j = 0; j < 6; ++j) own.push_back("w" + std::to_string(w) + "_" + std::to_string(j));
  // Writer 1 gets id1, id5 and so on up to id29: eight main rows after its six new ids.
  for (size_t k = static_cast<size_t>(w); k < kMainRows; k += kWriters) {
    own.push_back("id" + std::to_string(k));
  }
  Script s;
  for (int step = 0; step < 40; ++step) {
    const std::string& id = own[next() % own.size()];
    // Braced values are evaluated left to right, so the op kind is drawn before x. A draw of 0 to
    // 5 adds, and a value draw of 37 gives x = 3.7 - 10 = -6.3. A delete may name an id that is
    // already gone.
    s.ops.push_back({next() % 10 < 6, id, static_cast<float>(next() % 200) / 10.0f - 10.0f});
  }
  s.doomed = {own[0], own[own.size() - 1]};
  for (const std::string& id : s.doomed) {
    // The add gives the following delete a row to remove, whatever the random steps left behind.
    s.ops.push_back({true, id, 3.0f});
    s.ops.push_back({false, id, 0.0f});
  }
  return s;
}

// The limit of 1000 exceeds the 56 ids the scripts can ever touch (32 main rows and 4 * 6 new
// ones), so the search returns every live row. The result stays a vector so that callers can
// detect an id returned twice.
std::vector<std::string> live_ids(IndexHandle& handle, uint64_t dim) {
  Result<std::shared_ptr<IvfIndex>> state = handle.index_for_read();
  EXPECT_TRUE(state.ok()) << state.error().message();
  if (!state.ok()) return {};
  std::vector<float> query(dim, 0.0f);
  Result<std::vector<SearchHit>> hits = exact_search(**state, query, 1000, nullptr);
  EXPECT_TRUE(hits.ok());
  return hits.ok() ? slot_ids(**state, *hits) : std::vector<std::string>{};
}

TEST(Stress, WritersReadersAndMaintenanceOnTwoHandlesEndInTheModelledState) {
  testing::TempDir tmp;
  const platform::Path dir = tmp.path() / "seg";
  const test::SegmentSpec spec = test::simple_spec(kMainRows);
  test::write_segment(dir, spec);
  platform::FileSystem& fs = platform::default_file_system();
  IndexHandle::Options options;
  options.dim = spec.dim;
  std::shared_ptr<IndexHandle> handles[2];
  for (auto& h : handles) {
    Result<std::shared_ptr<IndexHandle>> created = IndexHandle::create(fs, dir, options);
    ASSERT_TRUE(created.ok()) << created.error().message();
    h = *created;
  }
  handles[1]->set_durability(8);

  std::vector<Script> scripts;
  // Running the scripts one after another gives the right end state for any interleaving, because
  // no two writers share an id and each keeps its own order.
  std::set<std::string> model(spec.ids.begin(), spec.ids.end());
  for (int w = 0; w < kWriters; ++w) {
    scripts.push_back(script_for(w));
    for (const Op& op : scripts.back().ops) {
      if (op.add) {
        model.insert(op.id);
      } else {
        model.erase(op.id);
      }
    }
  }

  std::mutex mu;
  std::vector<std::string> failures;
  std::set<std::string> gone[2];  // deleted for good through handle h
  // Worker threads only record failures; the main thread asserts on them once all have been
  // joined.
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(mu);
    failures.push_back(what);
  };
  std::atomic<int> writers_left{kWriters};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> maintenance{0};

  auto writer = [&](int w) {
    IndexHandle& handle = *handles[w % 2];
    const Script& script = scripts[static_cast<size_t>(w)];
    // Doomed ids can also turn up in the random steps, so a delete counts as final only when no op
    // on that id remains.
    std::map<std::string, int> remaining;
    for (const Op& op : script.ops) ++remaining[op.id];
    for (const Op& op : script.ops) {
      if (op.add) {
        std::vector<float> v(spec.dim, op.x);
        Status s = add(handle, op.id, v, metadata::JsonValue(), {});
        if (!s.ok()) fail("add " + op.id + ": " + s.error().message());
      } else {
        Result<bool> r = remove(handle, op.id);
        if (!r.ok()) fail("delete " + op.id + ": " + r.error().message());
      }
      // The id is published after remove has returned, so a reader that finds it here may demand
      // its absence.
      if (--remaining[op.id] == 0 && !op.add && script.doomed.count(op.id)) {
        std::lock_guard lock(mu);
        gone[w % 2].insert(op.id);
      }
    }
    // The other loops wait for this count to reach zero, so a writer carries on after a failed op
    // instead of returning early.
    writers_left.fetch_sub(1);
  };
  auto reader = [&](int r) {
    uint64_t i = static_cast<uint64_t>(r);
    while (writers_left.load() > 0) {
      const int h = static_cast<int>(++i % 2);
      // The forbidden set must be copied before the state is taken. In the opposite order, a
      // delete could land between the two steps and a correct older state would be reported as
      // wrong. Only deletes made through the same handle count, since the other handle may not
      // have seen them yet.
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
      std::vector<float> query(spec.dim, static_cast<float>(i % 20) - 10.0f);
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
      reads.fetch_add(1);
    }
  };
  auto maintainer = [&] {
    uint64_t i = 0;
    // The minimum of six rounds covers all four actions even if the writers finish first.
    while (writers_left.load() > 0 || maintenance.load() < 6) {
      IndexHandle& handle = *handles[i % 2];
      Status s;
      // The handle alternates by i % 2 and the action by i % 4, so the pairing is fixed: flush and
      // close fall on handle 0, sync and compact on handle 1.
      switch (i++ % 4) {
        case 0: s = flush(handle); break;
        case 3:
          if (std::optional<MaintenanceError> e = compact(handle)) s = e->error;
          break;
        case 1:
          // A handle that a close emptied, and no write reopened since, holds nothing to
          // make durable and says so.
          s = sync(handle);
          if (!s.ok() && s.error().message() == kIndexNotBuilt) s = Status();
          break;
        default: handle.close(); break;
      }
      if (!s.ok()) fail("maintenance: " + s.error().message());
      maintenance.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  for (int r = 0; r < 2; ++r) threads.emplace_back(reader, r);
  threads.emplace_back(maintainer);
  // Joining comes before any fatal assertion, because returning with joinable threads would
  // terminate the process, and the threads use this function's locals by reference.
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(reads.load(), 0u);

  // Logged ops are made durable before the handles are closed below. A handle without a state is
  // skipped, as sync would return an error for it.
  for (auto& h : handles) {
    if (h->current_index() == nullptr) continue;
    ASSERT_TRUE(sync(*h).ok());
  }
  const std::set<std::string> expected = model;
  for (auto& h : handles) {
    h->close();  // the other handle's writes are seen after a reopen
    std::vector<std::string> got = live_ids(*h, spec.dim);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    EXPECT_EQ(got.size(), expected.size());  // no id twice
  }
  // A newly created handle starts with nothing from the other two in memory, so this checks what
  // the directory itself holds, including the count.
  ASSERT_TRUE(flush(*handles[0]).ok());
  Result<std::shared_ptr<IndexHandle>> fresh = IndexHandle::create(fs, dir, options);
  ASSERT_TRUE(fresh.ok());
  std::vector<std::string> got = live_ids(**fresh, spec.dim);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_EQ((*fresh)->count(), expected.size());
}

}  // namespace
}  // namespace korvane::index
