// Row filters of one opened state, shared by every scan that restricts rows by metadata (dense,
// sparse and hybrid search, the metadata queries, cross-source lookups): compiling a filter
// text against the state's column list through its cache, the column values a compiled filter
// reads, and the per-slot test of liveness plus filter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/filter/compiled_filter.h"
#include "ivf_rabitq/filter/filter_cache.h"
#include "ivf_rabitq/index/ivf_index.h"

namespace korvane::index {

// Compiles `text` against the state's extended column list, or takes it from the state's
// filter cache. None, the empty text and exactly "null" mean no filter: the result is then a
// null pointer and nothing is compiled or cached. Takes columns_mu shared while compiling and
// the cache's mutex around lookup and insertion only.
// Errors: kInvalidInput with the filter language's exact message; nothing is cached then.
[[nodiscard]] Result<filter::FilterPtr> compile_filter(IvfIndex& state,
                                                       std::optional<std::string_view> text);

// The column values the filter reads: the mapped main column files and the delta rows'
// arrays. Borrowed from `state`; requires delta_mu held (shared) for as long as it is used.
filter::ColumnReadView column_read_view(const IvfIndex& state)
    KORVANE_REQUIRES_SHARED(state.delta_mu);

// Whether `slot` passes `filter`. Liveness is not checked. Takes delta_mu shared; callers that
// test many rows build one column_read_view (or a RowAdmission) under the lock instead.
bool row_matches(const IvfIndex& state, const filter::CompiledFilter& filter, Slot slot);

// The test a scan applies to each slot of one state: not tombstoned and, when a filter is
// given, passing it. Borrows the state's tombstones, delta columns and the filter: the caller
// holds delta_mu and tombstones_mu shared (and keeps the filter alive) while it is used.
// Cheap to build; read-only, so any number of threads may test with one instance.
class RowAdmission {
 public:
  RowAdmission(const IvfIndex& state, const filter::CompiledFilter* filter)
      : filter_(filter),
        tombstones_(state.tombstones.empty() ? nullptr : &state.tombstones),
        n_main_(state.main_count) {
    if (filter != nullptr) {
      columns_ = column_read_view(state);
      n_main_ = std::min(n_main_, columns_.n_main);  // equal in any sound state
    }
  }

  // Not tombstoned.
  bool live(uint64_t slot) const {
    return tombstones_ == nullptr || !tombstones_->contains(static_cast<uint32_t>(slot));
  }
  // Passes the filter (always true without one); liveness not checked.
  bool passes(uint64_t slot) const {
    return filter_ == nullptr || filter_->matches(columns_, slot);
  }
  // Live and passing.
  bool admits(uint64_t slot) const { return live(slot) && passes(slot); }

  // Calls fn(slot) for every admitted slot of [begin, end), in ascending order.
  template <typename Fn>
  void for_each_admitted(uint64_t begin, uint64_t end, Fn&& fn) const {
    visit_admitted(begin, end, [&](uint64_t slot) {
      fn(slot);
      return true;
    });
  }
  // The first admitted slot of [begin, end), or end when there is none.
  uint64_t find_admitted(uint64_t begin, uint64_t end) const {
    uint64_t found = end;
    visit_admitted(begin, end, [&](uint64_t slot) {
      found = slot;
      return false;
    });
    return found;
  }
  // The number of admitted slots in [begin, end).
  uint64_t count_admitted(uint64_t begin, uint64_t end) const;

  bool has_filter() const { return filter_ != nullptr; }
  bool has_tombstones() const { return tombstones_ != nullptr; }
  const filter::CompiledFilter* filter() const { return filter_; }
  const filter::ColumnReadView& columns() const { return columns_; }

  // Calls visit(slot) for the admitted slots of [begin, end) in ascending order until it
  // returns false. Main rows are tested a block at a time (CompiledFilter::matches_block),
  // which is what makes long scans fast; delta rows one by one.
  template <typename Visit>
  void visit_admitted(uint64_t begin, uint64_t end, Visit&& visit) const {
    const uint64_t main_end = std::min(end, n_main_);
    uint64_t slot = begin;
    if (filter_ != nullptr && slot < main_end) {
      uint8_t mask[filter::CompiledFilter::kBlockRows];
      while (slot < main_end) {
        const uint32_t count = static_cast<uint32_t>(
            std::min<uint64_t>(filter::CompiledFilter::kBlockRows, main_end - slot));
        filter_->matches_block(columns_, slot, count, mask);
        for (uint32_t i = 0; i < count; i += 8) {
          // Most blocks of a selective filter are zero eight rows at a time.
          uint64_t word = 0;
          std::memcpy(&word, mask + i, std::min<uint32_t>(8, count - i));
          if (word == 0) continue;
          for (uint32_t r = i; r < std::min<uint32_t>(i + 8, count); ++r) {
            if (mask[r] != 0 && live(slot + r) && !visit(slot + r)) return;
          }
        }
        slot += count;
      }
    }
    for (; slot < end; ++slot) {
      if (admits(slot) && !visit(slot)) return;
    }
  }

 private:
  const filter::CompiledFilter* filter_;
  const storage::Tombstones* tombstones_;  // null when nothing is tombstoned
  uint64_t n_main_ = 0;
  filter::ColumnReadView columns_;
};

}  // namespace korvane::index
