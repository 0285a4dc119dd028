// Metadata reads of main and delta rows, and the delta rows' column values.
#include "ivf_rabitq/metadata/metadata_store.h"

#include <utility>

namespace korvane::metadata {

namespace {

constexpr std::string_view kNullText = "null";

bool has_stored_main_texts(const MetaReadContext& ctx) { return ctx.main->texts.has_value(); }

}  // namespace

// Slots number the main rows first and the delta rows after them: with 4 main rows, slot 5 is
// delta row 1.
std::optional<std::string_view> stored_text(const MetaReadContext& ctx, uint64_t slot) {
  const MainMetadata& main = *ctx.main;
  if (slot < main.n_rows) {
    if (!has_stored_main_texts(ctx)) return std::nullopt;
    return main.texts->raw_text(slot);
  }
  uint64_t i = slot - main.n_rows;
  // Both bounds are needed: a delta that keeps no texts has a positive delta_count and an empty
  // delta_texts.
  if (i >= ctx.delta_count || i >= ctx.delta_texts.size()) return std::nullopt;
  // The view points into the caller's string, so it lasts only as long as that string is left
  // unchanged.
  return std::string_view(ctx.delta_texts[i]);
}

// Hands reconstruct_row two readers that take an ordinal within a kind. An ordinal that has no
// open view reads as missing instead of indexing past the vector.
JsonValue reconstruct_main_row(const MainMetadata& main,
                               std::span<const ReverseDictionary> reverse, uint64_t slot) {
  return reconstruct_row(
      main.columns, reverse, main.typed_keys,
      [&](uint32_t k) { return k < main.numbers.size() ? main.numbers[k].value(slot) : missing_number(); },
      [&](uint32_t j) { return j < main.strings.size() ? main.strings[j].code(slot) : kMissingCode; });
}

std::string meta_text(const MetaReadContext& ctx, uint64_t slot) {
  const MainMetadata& main = *ctx.main;
  // Has to be decided before stored_text is called, since its nullopt for such a row would be
  // taken for an absent text and give "null".
  if (slot < main.n_rows && !has_stored_main_texts(ctx)) {
    return canonical_json(reconstruct_main_row(main, ctx.reverse, slot));
  }
  std::optional<std::string_view> text = stored_text(ctx, slot);
  // Stored texts are returned as they are, never re-serialised; a damaged one reads as null.
  if (!text.has_value() || !is_valid_json(*text)) return std::string(kNullText);
  return std::string(*text);
}

JsonValue meta_value(const MetaReadContext& ctx, uint64_t slot) {
  const MainMetadata& main = *ctx.main;
  if (slot < main.n_rows && !has_stored_main_texts(ctx)) {
    return reconstruct_main_row(main, ctx.reverse, slot);
  }
  std::optional<std::string_view> text = stored_text(ctx, slot);
  if (!text.has_value()) return JsonValue();
  Result<JsonValue> parsed = parse_json(*text);
  return parsed.ok() ? std::move(parsed).value() : JsonValue();
}

bool append_delta_row(std::vector<ColumnDef>& extended, const FieldSet* skip_fields,
                      const JsonValue& row, bool typed, size_t rows_before,
                      DeltaColumnValues& values) {
  // Interning comes first: column_values looks up codes and columns in the grown list, so a string
  // or key first seen in this row must already be there.
  bool changed = intern_row(extended, values.lookup, skip_fields, row, typed);
  RowValues row_values;
  column_values(row, extended, values.lookup, typed, row_values);
  // rows_before is the position of the new row. A column that this row introduced reads as missing
  // for the earlier rows.
  append_row_values(row_values, rows_before, values.numbers, values.codes);
  return changed;
}

void rebuild_delta_columns(std::span<const ColumnDef> main_columns,
                           std::span<const std::string> delta_texts,
                           const FieldSet* skip_fields, bool typed,
                           std::vector<ColumnDef>& extended, DeltaColumnValues& values) {
  extended.assign(main_columns.begin(), main_columns.end());
  ColumnCounts counts = count_columns(main_columns);
  // Starts with one empty column for each main column, so ordinals match the main list even if no
  // delta row fills them. Values from an earlier call are dropped.
  values.numbers.assign(counts.numeric, {});
  values.codes.assign(counts.strings, {});
  values.lookup = ColumnLookup(extended);
  for (size_t i = 0; i < delta_texts.size(); ++i) {
    // A text that fails to parse is still appended, as a null row, because skipping it would shift
    // the later rows away from their delta index.
    Result<JsonValue> row = parse_json(delta_texts[i]);
    (void)append_delta_row(extended, skip_fields, row.ok() ? *row : JsonValue(), typed, i,
                           values);
  }
}

}  // namespace korvane::metadata
