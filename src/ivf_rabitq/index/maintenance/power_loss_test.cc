// Power-loss loops: a first build, adds, upserts and deletes in each durability mode, sync,
// flush, compact and rebuild run through a file system that models stable storage (testing::FaultFileSystem).
// The loop cuts the power at every mutating operation (or fails just that one operation and
// goes on), reopens what stable storage kept, and checks every id against the operations
// that were confirmed durable: none may be lost, and no confirmed delete may come back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/maintenance/build_index.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/maintenance/checkpoint.h"
#include "ivf_rabitq/index/maintenance/compact.h"
#include "ivf_rabitq/index/maintenance/rebuild.h"
#include "ivf_rabitq/index/maintenance/sync.h"
#include "ivf_rabitq/index/write_path.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/testing/fault_file_system.h"
#include "ivf_rabitq/testing/temp_dir.h"

namespace korvane::index {
namespace {

using platform::Path;

platform::FileSystem& real_fs() { return platform::default_file_system(); }

constexpr uint64_t kDim = 4;
constexpr size_t kBaseRows = 8;

struct Mode {
  const char* name;
  uint32_t interval;  // count mode
  uint64_t sync_ms;   // time mode when > 0
};
const Mode kModes[] = {{"interval 1", 1, 0}, {"interval 3 + sync", 3, 0},
                       {"time 60 s + sync", 1, 60000}};

// One step of the scenario.
struct Step {
  enum Kind { kAdd, kDelete, kSync, kFlush, kCompact, kRebuild } kind;
  std::string id;
};

// The compact and rebuild at the end matter in the failed-log-flush loop too: there they
// catch a state dropped by a publish whose final log flush fails just before the swap fails
// (interval 3, point 206): the state the handle opens next must take the latch over, or a
// sync() confirms records whose pages are gone.
std::vector<Step> scenario() {
  std::vector<Step> steps = {
      {Step::kAdd, "a1"},    {Step::kAdd, "a2"},     {Step::kDelete, "id0"},
      {Step::kAdd, "id1"},   {Step::kDelete, "a2"},  {Step::kSync, ""},
      {Step::kAdd, "a3"},    {Step::kDelete, "id3"}, {Step::kAdd, "a2"},
      {Step::kSync, ""},     {Step::kFlush, ""},     {Step::kAdd, "a4"},
      {Step::kDelete, "a1"}, {Step::kAdd, "id3"},    {Step::kSync, ""},
      {Step::kAdd, "a5"},    {Step::kDelete, "a3"},  {Step::kCompact, ""},
      {Step::kAdd, "a3"},    {Step::kDelete, "id6"}, {Step::kRebuild, ""},
      {Step::kDelete, "a4"}, {Step::kAdd, "id6"},    {Step::kSync, ""},
  };
  return steps;
}

// What an id looks like: absent/dead (nullopt) or live with the version in its metadata.
using IdState = std::optional<int>;

struct Outcome {
  bool build_confirmed = false;
  // Per id: the state as of the last confirmed point, and every state a later (possibly
  // half-done) operation may have left.
  std::map<std::string, IdState> confirmed;
  std::map<std::string, std::vector<IdState>> maybe;
};

// Runs the scenario on `fs`. With `stop_at_failure` the first failed call ends it (the
// process died); otherwise failed calls are simply not confirmations.
Outcome run(testing::FaultFileSystem& fs, const Path& dir, const Mode& mode,
            bool stop_at_failure) {
  Outcome out;
  std::map<std::string, IdState> now;  // the state if every call so far took effect
  std::vector<std::string> base_ids;
  std::vector<float> vectors;
  std::vector<std::optional<std::string>> texts;
  for (size_t i = 0; i < kBaseRows; ++i) {
    base_ids.push_back("id" + std::to_string(i));
    for (uint64_t j = 0; j < kDim; ++j) {
      vectors.push_back(static_cast<float>((i % 3) * 10 + j) + 0.25f * static_cast<float>(i));
    }
    texts.emplace_back("{\"v\":0}");
  }
  IndexHandle::Options options;
  options.dim = kDim;
  Result<std::shared_ptr<IndexHandle>> created = IndexHandle::create(fs, dir, options);
  if (!created.ok()) return out;
  std::shared_ptr<IndexHandle> handle = *created;

  BuildRequest req;
  req.vectors = vectors;
  req.n = kBaseRows;
  req.ids = base_ids;
  req.metadata_texts = texts;
  req.n_clusters = 2;
  const RetrySleep no_sleep = [](std::chrono::milliseconds) {};
  if (build_index(*handle, req, no_sleep).has_value()) return out;
  out.build_confirmed = true;
  for (const std::string& id : base_ids) now[id] = 0;
  out.confirmed = now;

  handle->set_durability(mode.interval);
  handle->set_wal_sync_ms(mode.sync_ms);
  // Ids whose last operation failed: it may or may not have been applied (a failed flush
  // leaves the mutation applied and logged), so a later confirmation may or may not cover it.
  std::set<std::string> uncertain;
  auto confirm = [&] {
    out.confirmed = now;
    for (auto it = out.maybe.begin(); it != out.maybe.end();) {
      it = uncertain.count(it->first) ? std::next(it) : out.maybe.erase(it);
    }
  };
  int version = 0;
  for (const Step& step : scenario()) {
    bool ok = false;
    const uint64_t syncs_before = handle->wal_sync_count();
    switch (step.kind) {
      case Step::kAdd: {
        ++version;
        out.maybe[step.id].push_back(version);
        const std::vector<float> v(kDim, static_cast<float>(version));
        Result<metadata::JsonValue> meta =
            metadata::parse_json("{\"v\":" + std::to_string(version) + "}");
        ok = add(*handle, step.id, v, *meta, {}).ok();
        if (ok) now[step.id] = version;
        if (ok) uncertain.erase(step.id); else uncertain.insert(step.id);
        break;
      }
      case Step::kDelete: {
        out.maybe[step.id].push_back(std::nullopt);
        Result<bool> removed = remove(*handle, step.id);
        ok = removed.ok();
        if (ok) now[step.id] = std::nullopt;
        if (ok) uncertain.erase(step.id); else uncertain.insert(step.id);
        break;
      }
      case Step::kSync:
        ok = sync(*handle).ok();
        break;
      case Step::kFlush:
        ok = flush(*handle).ok();
        break;
      case Step::kCompact:
        ok = !compact(*handle, no_sleep).has_value();
        break;
      case Step::kRebuild:
        ok = !rebuild(*handle, 2, no_sleep).has_value();
        break;
    }
    if (!ok) {
      if (stop_at_failure) break;
      continue;
    }
    if (std::getenv("KORVANE_POWER_LOSS_AT")) {
      std::fprintf(stderr, "[step] %d %s -> %s\n", static_cast<int>(step.kind), step.id.c_str(),
                   ok ? "ok" : "failed");
    }
    const bool flushed = handle->wal_sync_count() > syncs_before;
    if (step.kind != Step::kAdd && step.kind != Step::kDelete) confirm();
    if (flushed) confirm();
  }
  return out;
}

struct Tally {
  uint64_t crash_points = 0;
  uint64_t lost = 0;
  uint64_t resurrected = 0;
};

// Reopens what survived and compares it with the outcome.
void check(const Path& dir, const Outcome& out, Tally& tally) {
  IndexHandle::Options options;
  options.dim = kDim;
  ::testing::internal::CaptureStderr();  // a torn log tail or damaged record is reported
  Result<std::shared_ptr<IndexHandle>> reopened = IndexHandle::create(real_fs(), dir, options);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  std::shared_ptr<IvfIndex> state = (*reopened)->current_index();
  if (!out.build_confirmed) {
    if (state) {
      EXPECT_EQ(state->main_count, kBaseRows);  // an index only when complete
    }
    return;
  }
  ASSERT_NE(state, nullptr) << "a confirmed build was lost";
  for (const auto& [id, expected] : out.confirmed) {
    IdState actual;
    std::optional<Slot> slot = lookup_slot(*state, id);
    if (slot.has_value() && !state->tombstones.contains(*slot)) {
      metadata::MetaReadContext ctx;
      ctx.main = &state->main_meta;
      ctx.delta_texts = state->delta.meta_texts;
      ctx.delta_count = state->delta.count();
      const std::string text = metadata::meta_text(ctx, *slot);  // stored texts: no columns needed
      actual = std::stoi(text.substr(text.find(':') + 1));
    }
    if (actual == expected) continue;
    auto it = out.maybe.find(id);
    const bool later = it != out.maybe.end() &&
                       std::find(it->second.begin(), it->second.end(), actual) != it->second.end();
    if (later) continue;
    if (!expected.has_value()) {
      ++tally.resurrected;
      ADD_FAILURE() << "deleted id " << id << " came back";
    } else {
      ++tally.lost;
      ADD_FAILURE() << "confirmed write of " << id << " lost";
    }
  }
}

enum class Fault { kCut, kOneFailure, kLogSyncFailsThenCut };

void power_loss_loop(Fault fault, const char* label) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Tally tally;
    bool finished = false;
    const char* only = std::getenv("KORVANE_POWER_LOSS_AT");
    for (uint64_t at = only ? std::strtoull(only, nullptr, 10) : 1; !finished; ++at) {
      SCOPED_TRACE(at);
      ASSERT_LT(at, 5000u);
      testing::TempDir tmp;
      testing::FaultFileSystem fs(real_fs());
      ASSERT_TRUE(fs.track(tmp.path()).ok());
      fs.set_short_appends(at % 2 == 0);
      if (fault == Fault::kOneFailure) {
        fs.fail_at(at);
      } else {
        fs.crash_at(at);
      }
      if (fault == Fault::kLogSyncFailsThenCut) fs.fail_next_sync_of("wal.bin");
      const Path dir = tmp.path() / "seg";
      if (!only) ::testing::internal::CaptureStderr();
      Outcome out = run(fs, dir, mode, /*stop_at_failure=*/fault == Fault::kCut);
      if (!only) ::testing::internal::GetCapturedStderr();
      finished = fs.op_count() < at || only;  // the fault was never reached
      ASSERT_TRUE(fs.power_loss().ok());
      ++tally.crash_points;
      check(dir, out, tally);
      if (::testing::Test::HasFatalFailure()) return;
    }
    std::printf("[power loss] %s, %s: %llu points, %llu lost, %llu resurrected\n", label,
                mode.name, static_cast<unsigned long long>(tally.crash_points),
                static_cast<unsigned long long>(tally.lost),
                static_cast<unsigned long long>(tally.resurrected));
  }
}

TEST(PowerLoss, CutAtEveryStepKeepsEveryConfirmedWrite) { power_loss_loop(Fault::kCut, "cut"); }

// One operation fails (a failed sync loses its unsynced bytes) and the program goes on; the
// power is cut at the end.
TEST(PowerLoss, OneFailedStepThenPowerLossKeepsEveryConfirmedWrite) {
  power_loss_loop(Fault::kOneFailure, "one fault");
}

// The first flush of the log fails (its pages are gone, later flushes succeed without them);
// the program goes on calling, and the power is cut at every later step.
TEST(PowerLoss, FailedLogFlushThenCutAtEveryStep) {
  power_loss_loop(Fault::kLogSyncFailsThenCut, "log flush fails, then cut");
}

}  // namespace
}  // namespace korvane::index
