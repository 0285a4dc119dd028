// FilterCache lookups, capacity rules and invalidation.
#include "ivf_rabitq/filter/filter_cache.h"

namespace korvane::filter {

// A hit leaves `*generation` untouched. On a miss it is read under the same lock as the lookup, so
// any later invalidate() makes the numbers differ in insert().
FilterPtr FilterCache::find(std::string_view text, uint64_t* generation) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(text);
  if (it != entries_.end()) return it->second;
  *generation = generation_;
  return nullptr;
}

void FilterCache::insert(std::string_view text, FilterPtr filter, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  // An add changed a dictionary or the column list while this filter was compiled.
  if (generation != generation_) return;
  auto it = entries_.find(text);
  if (it != entries_.end()) {
    // The key stays the same, so key_bytes_ needs no change.
    it->second = std::move(filter);
    return;
  }
  // The emptiness test lets one text longer than kMaxKeyBytes be cached alone; the next new text
  // then clears it.
  if (entries_.size() >= kMaxEntries ||
      (!entries_.empty() && key_bytes_ + text.size() > kMaxKeyBytes)) {
    entries_.clear();
    key_bytes_ = 0;
  }
  entries_.emplace(std::string(text), std::move(filter));
  key_bytes_ += text.size();
}

void FilterCache::invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  // Raised under the same lock that empties the map, so no insert() can slip a stale filter in
  // between.
  ++generation_;
  entries_.clear();
  key_bytes_ = 0;
}

size_t FilterCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

uint64_t FilterCache::key_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return key_bytes_;
}

uint64_t FilterCache::generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

}  // namespace korvane::filter
