/*
 * Turns filter texts into compiled filters through the state's cache, and applies them to slots
 * numbered with main rows first and delta rows after. The column view joins both sets of arrays,
 * so single-slot tests and block counts read through the same structure.
 */
#include "ivf_rabitq/index/row_filter.h"

#include <mutex>
#include <shared_mutex>

namespace korvane::index {

Result<filter::FilterPtr> compile_filter(IvfIndex& state, std::optional<std::string_view> text) {
  if (!text.has_value() || filter::is_no_filter(*text)) return filter::FilterPtr();
  // The lock is taken inside the callback, so columns_mu is held only while a text is actually
  // compiled.
  return state.filter_cache.get_or_compile(*text, [&]() -> Result<filter::CompiledFilter> {
    ReaderLock lock(state.columns_mu);
    filter::CompileContext ctx;
    ctx.columns = state.columns;
    if (state.skip_fields.has_value() && !state.skip_fields->empty()) {
      ctx.skip_fields = &*state.skip_fields;
    }
    ctx.typed_keys = state.typed_keys();
    return filter::compile_filter(*text, ctx);
  });
}

filter::ColumnReadView column_read_view(const IvfIndex& state) {
  filter::ColumnReadView view;
  view.n_main = state.main_meta.n_rows;
  view.main_numbers = state.main_meta.numbers;
  view.main_strings = state.main_meta.strings;
  view.delta_numbers = state.delta.num_cols;
  view.delta_codes = state.delta.str_cols;
  return view;
}

bool row_matches(const IvfIndex& state, const filter::CompiledFilter& filter, Slot slot) {
  ReaderLock lock(state.delta_mu);
  return filter::row_matches(filter, column_read_view(state), slot);
}

uint64_t RowAdmission::count_admitted(uint64_t begin, uint64_t end) const {
  if (end <= begin) return 0;
  if (filter_ == nullptr && tombstones_ == nullptr) return end - begin;
  const uint64_t main_end = std::min(end, n_main_);
  uint64_t count = 0;
  uint64_t slot = begin;
  if (filter_ != nullptr && tombstones_ == nullptr && slot < main_end) {
    // Summing the block masks needs no per-row branch.
    uint8_t mask[filter::CompiledFilter::kBlockRows];
    while (slot < main_end) {
      const uint32_t n = static_cast<uint32_t>(
          std::min<uint64_t>(filter::CompiledFilter::kBlockRows, main_end - slot));
      filter_->matches_block(columns_, slot, n, mask);
      uint32_t block = 0;
      // This sum is a row count only if matches_block writes exactly 1 for a passing row;
      // visit_admitted merely tests for non-zero.
      for (uint32_t i = 0; i < n; ++i) block += mask[i];
      count += block;
      slot += n;
    }
  }
  // Continues where the block loop stopped: with n_main_ 1000 and range [900, 1100), slots 900 to
  // 999 are already summed and 1000 to 1099 are tested here. With tombstones the loop is skipped,
  // so slot is still begin.
  for_each_admitted(slot, end, [&](uint64_t) { ++count; });
  return count;
}

}  // namespace korvane::index
