// IvfIndex: one opened state of an index directory, shared by reference between the handle
// that installed it and every call working on it; torn down when its last reference goes.
//
// This is the part of the state that the handle (handle.h) reads and writes: shape and
// counts, the durability settings the handle copies into every state it installs, and the
// persisted PCA basis. The open, write, search and maintenance paths extend it.
//
// Lock order inside a state: delta before tombstones; `last_sync_mu` is a leaf.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "ivf_rabitq/platform/file_system.h"

namespace korvane::index {

using MonotonicTime = std::chrono::steady_clock::time_point;

struct IvfIndex {
  platform::Path dir;            // the directory this state was opened from
  uint64_t dim = 0;              // dimension stored in the manifest
  uint64_t main_count = 0;       // rows in the main files: slots 0 .. main_count - 1
  uint64_t fit_count = 0;        // vectors at the last k-means fit
  float quant_scale = 0.0f;      // segment-wide int8 scale
  uint32_t format_version = 0;   // on-disk format version the directory was opened at
  std::vector<float> pca_mean;        // empty when the index has no PCA basis
  std::vector<float> pca_components;  // 3 x dim values, three components back to back

  // Delta rows and tombstones: only their sizes so far, each behind its reader-writer lock.
  mutable std::shared_mutex delta_mu;
  uint64_t delta_rows = 0;  // guarded by delta_mu
  mutable std::shared_mutex tombstones_mu;
  uint64_t tombstone_count = 0;  // guarded by tombstones_mu

  uint64_t delta_count() const {
    std::shared_lock lock(delta_mu);
    return delta_rows;
  }
  uint64_t deleted_count() const {
    std::shared_lock lock(tombstones_mu);
    return tombstone_count;
  }

  // Durability settings, copied from the handle when the state is installed.
  std::atomic<uint32_t> durability_interval{1};  // WAL flush every this many mutations, >= 1
  std::atomic<uint64_t> wal_sync_ms{0};          // time-based flush interval; 0 = count mode
  std::mutex last_sync_mu;
  MonotonicTime last_durable_sync{};  // guarded by last_sync_mu
  std::atomic<uint64_t> wal_sync_count{0};  // flushes by the per-mutation durability step

  void set_last_durable_sync(MonotonicTime now) {
    std::lock_guard lock(last_sync_mu);
    last_durable_sync = now;
  }
};

}  // namespace korvane::index
