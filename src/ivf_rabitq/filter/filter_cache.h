// FilterCache: an open index state's compiled filters, by exact filter text. Whole-cache
// clearing is the only eviction; an add that interns a new dictionary key or appends a
// column invalidates it, because a compiled filter holds codes and ordinals of one list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/filter/compiled_filter.h"

namespace korvane::filter {

using FilterPtr = std::shared_ptr<const CompiledFilter>;

// Thread-safe. Compiling happens outside the cache's mutex, so several threads may compile
// one text at once; the last insertion wins. A filter handed out stays valid for as long as
// its holder keeps it, whatever happens to the cache.
class FilterCache {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr uint64_t kMaxKeyBytes = 64ull << 20;  // summed length of cached texts

  // The filter cached for exactly `text` (compared byte for byte), or nullptr. On a miss,
  // `*generation` receives the invalidation counter, to hand to insert() after compiling.
  FilterPtr find(std::string_view text, uint64_t* generation) const;

  // Caches `filter` under `text` unless invalidate() ran since find() returned `generation`
  // (the filter may then hold stale codes: it still serves the call that compiled it, but
  // is not kept). Before inserting a new text: with kMaxEntries entries the cache is
  // cleared; otherwise, when it is not empty and its texts plus `text` would exceed
  // kMaxKeyBytes, it is cleared. A text already cached just gets the new filter.
  void insert(std::string_view text, FilterPtr filter, uint64_t generation);

  // Raises the generation and empties the cache. Called by an add or upsert after it has
  // interned a new dictionary key or appended a column, still holding the column lock.
  void invalidate();

  // find(), else `compile()` (which returns Result<CompiledFilter>, and is called without the
  // cache's mutex; the caller takes the column lock inside it), then insert(). Errors from
  // `compile` come back unchanged and are never cached.
  template <typename Compile>
  [[nodiscard]] Result<FilterPtr> get_or_compile(std::string_view text, Compile&& compile) {
    uint64_t generation = 0;
    if (FilterPtr hit = find(text, &generation)) return hit;
    Result<CompiledFilter> compiled = std::forward<Compile>(compile)();
    if (!compiled.ok()) return std::move(compiled).error();
    auto filter = std::make_shared<const CompiledFilter>(std::move(compiled).value());
    insert(text, filter, generation);
    return FilterPtr(std::move(filter));
  }

  size_t size() const;
  uint64_t key_bytes() const;
  uint64_t generation() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, FilterPtr, TextHash, std::equal_to<>> entries_;
  uint64_t key_bytes_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace korvane::filter
