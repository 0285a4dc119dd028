// The metadata filter language: a JSON object of field conditions ($eq, $ne, $gt, $gte, $lt,
// $lte, $in, $nin, $exists, $not) combined by $and, $or, $nor and $not, compiled against a
// segment's column list into a tree of column tests. Rows are never parsed while filtering:
// string operands become dictionary codes here, once. Evaluation is in compiled_filter.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/metadata/columns.h"

namespace korvane::filter {

using metadata::ColumnDef;
using metadata::FieldSet;

enum class NodeKind : uint8_t {
  kAnd,         // every child is true; no children: true
  kOr,          // some child is true; no children: false
  kNot,         // the single child is false
  kMatchAll,    // always true
  kMatchNone,   // never true
  kNumCompare,  // numeric column `ordinal` compared with `operand` by `op`
  kNumIn,       // numeric column value present and one of `numbers`
  kStrEq,       // string column code equals `code`
  kStrNe,       // string column code differs from `code` (a missing code differs)
  kStrIn,       // string column code is one of `codes`
  kExists,      // (value of column `ordinal` of `column_kind` is present) == `wanted`
};

enum class NumOp : uint8_t { kEq, kNe, kGt, kGte, kLt, kLte };
enum class ColumnKind : uint8_t { kNumeric, kString };

// One node of a filter as the compiler produces it. Plain record; a tree owns its children.
// Only the fields that belong to `kind` are meaningful. Ordinals count numeric and string
// columns separately, in the order of the column list the filter was compiled against.
struct FilterNode {
  NodeKind kind = NodeKind::kMatchAll;
  NumOp op = NumOp::kEq;                          // kNumCompare
  ColumnKind column_kind = ColumnKind::kNumeric;  // kExists
  bool wanted = true;                             // kExists
  uint32_t ordinal = 0;                           // column tests
  double operand = 0.0;                           // kNumCompare
  uint32_t code = 0;                              // kStrEq, kStrNe
  std::vector<double> numbers;                    // kNumIn: ascending, distinct, no -0.0
  std::vector<uint32_t> codes;                    // kStrIn: ascending, distinct
  std::vector<FilterNode> children;               // kAnd, kOr (any number), kNot (one)
};

// What a filter is compiled against. Borrowed for the duration of the compile; the caller
// holds the column lock shared so the list cannot change underneath.
struct CompileContext {
  // The extended column list when the segment has one, else the main list.
  std::span<const ColumnDef> columns;
  // The handle's skip_fields when given (nullptr or an empty set: none): a condition on
  // such a field that has no column matches no row, even under $not or $nor.
  const FieldSet* skip_fields = nullptr;
  // Dictionary keys carry type prefixes (format version 3 and later).
  bool typed_keys = true;
};

// Whether `text` means "no filter": the empty text or exactly "null" (a None argument is the
// caller's to treat the same way). Any other text is compiled, " null" included.
inline bool is_no_filter(std::string_view text) { return text.empty() || text == "null"; }

// Parses and compiles a filter text into a tree. Errors are kInvalidInput with the exact
// user-facing message: "bad filter: <reader message>" for text that is not JSON, else the
// first error met walking object keys in ascending byte order (for instance "filter must be
// an object, got a string", "$or requires a non-empty array", "unknown operator $regex on
// field a"). Type mismatches are not errors: they compile to nodes that match nothing.
[[nodiscard]] Result<FilterNode> parse_filter(std::string_view text, const CompileContext& ctx);

// A compact, stable rendering of a tree for diagnostics and tests, e.g.
// "And(NumCompare(n0 gt 5), Not(StrEq(s1 2)), Exists(n3 false))".
std::string describe_filter(const FilterNode& node);

}  // namespace korvane::filter
