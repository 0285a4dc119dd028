#include "ivf_rabitq/index/row_filter.h"

#include <mutex>
#include <shared_mutex>

namespace korvane::index {

Result<filter::FilterPtr> compile_filter(IvfIndex& state, std::optional<std::string_view> text) {
  if (!text.has_value() || filter::is_no_filter(*text)) return filter::FilterPtr();
  return state.filter_cache.get_or_compile(*text, [&]() -> Result<filter::CompiledFilter> {
    std::shared_lock lock(state.columns_mu);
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
  std::shared_lock lock(state.delta_mu);
  return filter::row_matches(filter, column_read_view(state), slot);
}

}  // namespace korvane::index
