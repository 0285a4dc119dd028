// In-process concurrency stress on a built index: writer threads on one handle and on a second
// handle of the same directory mix adds, upserts and deletes with searches, filtered searches
// and lookups, while a maintenance thread flushes, syncs, reopens and closes. Each writer owns
// its ids, so the expected final state is known per id; after the threads join, a fresh open
// must hold exactly that state. Built under ThreadSanitizer by `make test-tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/maintenance/checkpoint.h"
#include "ivf_rabitq/index/maintenance/sync.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/row_filter.h"
#include "ivf_rabitq/index/search.h"
#include "ivf_rabitq/index/test_segment.h"
#include "ivf_rabitq/index/test_state.h"
#include "ivf_rabitq/index/write_path.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using platform::Path;

constexpr int kWriters = 4;
constexpr int kReaders = 2;

std::shared_ptr<IndexHandle> open_handle(const Path& dir, uint64_t dim) {
  IndexHandle::Options options;
  options.dim = dim;
  options.skip_fields = std::set<std::string>{};
  Result<std::shared_ptr<IndexHandle>> created =
      IndexHandle::create(platform::default_file_system(), dir, options);
  EXPECT_TRUE(created.ok()) << created.error().message();
  return created.ok() ? *created : nullptr;
}

TEST(ConcurrencyStress, WritersReadersAndMaintenanceOnTwoHandlesKeepEveryWrite) {
  testing::TempDir tmp;
  const Path dir = tmp.path() / "seg";
  test::SegmentSpec spec = test::simple_spec(12);
  for (size_t i = 0; i < 12; ++i) spec.metadata.push_back("{\"w\":-1,\"v\":0}");
  test::write_segment(dir, spec);
  const uint64_t dim = spec.dim;
  std::shared_ptr<IndexHandle> handles[2] = {open_handle(dir, dim), open_handle(dir, dim)};
  ASSERT_TRUE(handles[0] && handles[1]);
  handles[1]->set_durability(4);  // group commit on one handle, per-op flushes on the other

  const int ops = std::getenv("KORVANE_STRESS_OPS") ? std::atoi(std::getenv("KORVANE_STRESS_OPS"))
                                                     : 150;
  std::atomic<bool> writers_done{false};
  std::atomic<int> failures{0};
  // Per writer: id -> live version (nullopt: deleted).
  std::vector<std::map<std::string, std::optional<int>>> models(kWriters);

  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w * 7919 + 1));
      IndexHandle& handle = *handles[w % 2];
      auto& model = models[w];
      for (int op = 0; op < ops; ++op) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(rng() % 12);
        if (rng() % 4 == 0) {
          Result<bool> removed = remove(handle, id);
          if (!removed.ok()) {
            ++failures;
            continue;
          }
          // The answer is not checked: a write that raced a reopen of its handle is in the
          // log but may be missing from the state the handle installed, until the next
          // reopen. The final state below is what must hold every write.
          model[id] = std::nullopt;
        } else {
          const int version = op + 1;
          const std::vector<float> v(dim, static_cast<float>(w * 100 + version % 50));
          Result<metadata::JsonValue> meta = metadata::parse_json(
              "{\"w\":" + std::to_string(w) + ",\"v\":" + std::to_string(version) + "}");
          if (!add(handle, id, v, *meta, {}).ok()) {
            ++failures;
            continue;
          }
          model[id] = version;
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const std::vector<float> q(dim, 3.0f);
      while (!writers_done.load()) {
        IndexHandle& handle = *handles[r % 2];
        Result<std::shared_ptr<IvfIndex>> state = handle.index_for_read();
        if (!state.ok()) {
          ++failures;
          continue;
        }
        DenseSearchOptions options;
        options.k = 5;
        if (!dense_search(**state, q, options).ok()) ++failures;
        Result<filter::FilterPtr> f =
            compile_filter(**state, std::string_view("{\"w\": {\"$gte\": 1}}"));
        if (!f.ok()) {
          ++failures;
        } else if (*f) {
          options.filter = f->get();
          if (!exact_search(**state, q, 5, f->get()).ok()) ++failures;
        }
        (void)lookup_slot(**state, "w1-3");
        (void)handle.count();
        (void)handle.stats();
      }
    });
  }
  threads.emplace_back([&] {
    int round = 0;
    while (!writers_done.load()) {
      IndexHandle& handle = *handles[round % 2];
      switch (round++ % 4) {
        case 0:
          if (!flush(handle).ok()) ++failures;
          break;
        case 1:
          if (!sync(handle).ok()) ++failures;
          break;
        case 2:
          handle.close();
          break;
        default: {
          std::unique_ptr<platform::LockFile> lock =
              std::move(open_lock_file(handle.fs(), handle.path())).value();
          if (!lock->lock_shared().ok() || !handle.reopen().ok()) ++failures;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writers_done.store(true);
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures.load(), 0);

  ASSERT_TRUE(flush(*handles[0]).ok());
  handles[0].reset();
  handles[1].reset();
  Result<std::shared_ptr<IvfIndex>> fresh =
      open_index(platform::default_file_system(), dir, std::set<std::string>{});
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  const IvfIndex& state = **fresh;
  for (int w = 0; w < kWriters; ++w) {
    for (const auto& [id, expected] : models[w]) {
      std::optional<Slot> slot = lookup_slot(state, id);
      const bool live = slot.has_value() && !unlocked_tombstones(state).contains(*slot);
      ASSERT_EQ(live, expected.has_value()) << id;
      if (!live) continue;
      ASSERT_GE(*slot, state.main_count) << id;
      const std::string& text = unlocked_delta(state).meta_texts.at(*slot - state.main_count);
      EXPECT_EQ(text, "{\"v\":" + std::to_string(*expected) + ",\"w\":" + std::to_string(w) + "}")
          << id;
    }
  }
}

}  // namespace
}  // namespace korvane::index
