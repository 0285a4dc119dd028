// CompiledFilter: a filter tree simplified and flattened into one node array, evaluated per
// slot from column values alone. ColumnReadView is what a search or a metadata scan hands it:
// borrowed spans over the mapped main column files and the delta column arrays.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/filter/filter_parser.h"
#include "ivf_rabitq/metadata/metadata_files.h"
#include "ivf_rabitq/metadata/metadata_store.h"

namespace korvane::filter {

// The column values of a segment's rows, borrowed for one search or scan. Filling it costs a
// few pointer copies: nothing is copied per row. The caller keeps the spans alive and holds
// the delta lock (and so the delta column arrays) shared while it evaluates.
struct ColumnReadView {
  // Main rows are slots 0 .. n_main - 1. Each main view must cover at least n_main rows (open
  // validates the files' sizes against the row count).
  uint64_t n_main = 0;
  // By numeric / string ordinal of the MAIN column list. A filter compiled against the
  // extended list may name ordinals past these: columns appended after the main files were
  // written, which hold no value for any main row.
  std::span<const metadata::NumericColumnView> main_numbers;
  std::span<const metadata::StringColumnView> main_strings;
  // Delta row d (slot n_main + d), by ordinal of the extended list: [ordinal][d]. An ordinal
  // or a row beyond these arrays reads as missing.
  std::span<const std::vector<double>> delta_numbers;
  std::span<const std::vector<uint32_t>> delta_codes;
};

// The view over an open segment's main metadata and its delta column values.
ColumnReadView make_read_view(const metadata::MainMetadata& main,
                              const metadata::DeltaColumnValues& delta);

// Whether a numeric column value counts as present. The files use NaN for missing and treat
// every non-finite value as missing, so an infinity from a damaged file never satisfies a
// comparison or $exists either.
inline bool is_present_number(double v) {
  return (std::bit_cast<uint64_t>(v) & 0x7FF0000000000000ull) != 0x7FF0000000000000ull;
}

// The key by which $in lists are sorted and searched: integers whose signed order is the
// numeric order of finite doubles. Both zeros map to 0, so -0.0 and 0.0 are one member; for
// negative values every bit but the sign is inverted. NaN never reaches it: a NaN row value
// is missing and the language cannot spell NaN operands.
inline int64_t number_order_key(double v) {
  if (v == 0.0) return 0;
  const int64_t bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

// An immutable compiled filter, shared by every thread that evaluates it.
class CompiledFilter {
 public:
  // Simplifies `tree` (folds constants and double negations, turns a negated equality into
  // the ne forms, flattens nested And/Or) without changing which rows match, and lays it out
  // for evaluation. Operands must be finite, as the compiler makes them.
  static CompiledFilter from_tree(const FilterNode& tree);

  // Whether the row at `slot` passes: main rows read the main column files, later slots the
  // delta arrays; slots past both read as a row without values. Liveness (tombstones) is the
  // caller's business. Allocates nothing; safe to call from many threads at once.
  bool matches(const ColumnReadView& view, uint64_t slot) const {
    if (slot < view.n_main) return eval(0, MainRow{view, slot});
    return eval(0, DeltaRow{view, slot - view.n_main});
  }

  // The simplified form, rendered like describe_filter().
  std::string describe() const;
  size_t node_count() const { return nodes_.size(); }

 private:
  struct Node {
    NodeKind kind;
    NumOp op;
    ColumnKind column_kind;
    bool wanted;
    uint32_t ordinal;
    uint32_t end;         // one past the last node of this subtree (nodes are in preorder)
    uint32_t list_begin;  // kNumIn: into keys_; kStrIn: into codes_
    uint32_t list_size;
    double operand;  // kNumCompare
    uint32_t code;   // kStrEq, kStrNe
  };

  struct MainRow {
    const ColumnReadView& view;
    uint64_t slot;
    double number(uint32_t k) const {
      return k < view.main_numbers.size() ? view.main_numbers[k].value(slot)
                                          : std::numeric_limits<double>::quiet_NaN();
    }
    uint32_t code(uint32_t j) const {
      return j < view.main_strings.size() ? view.main_strings[j].code(slot)
                                          : metadata::kMissingCode;
    }
  };
  struct DeltaRow {
    const ColumnReadView& view;
    uint64_t row;
    double number(uint32_t k) const {
      if (k < view.delta_numbers.size() && row < view.delta_numbers[k].size()) {
        return view.delta_numbers[k][row];
      }
      return std::numeric_limits<double>::quiet_NaN();
    }
    uint32_t code(uint32_t j) const {
      if (j < view.delta_codes.size() && row < view.delta_codes[j].size()) {
        return view.delta_codes[j][row];
      }
      return metadata::kMissingCode;
    }
  };

  void append(const FilterNode& node);
  void describe_into(uint32_t i, std::string& out) const;

  template <typename Row>
  bool eval(uint32_t i, const Row& row) const {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case NodeKind::kNumCompare: {
        // The operand is always finite, so eq implies presence; the ordered comparisons
        // exclude infinities explicitly.
        const double v = row.number(n.ordinal);
        switch (n.op) {
          case NumOp::kEq:
            return v == n.operand;
          case NumOp::kNe:
            return !(v == n.operand);
          case NumOp::kGt:
            return v > n.operand && is_present_number(v);
          case NumOp::kGte:
            return v >= n.operand && is_present_number(v);
          case NumOp::kLt:
            return v < n.operand && is_present_number(v);
          case NumOp::kLte:
            return v <= n.operand && is_present_number(v);
        }
        return false;
      }
      case NodeKind::kStrEq:
        return row.code(n.ordinal) == n.code;
      case NodeKind::kStrNe:
        return row.code(n.ordinal) != n.code;
      case NodeKind::kNumIn: {
        const double v = row.number(n.ordinal);
        if (!is_present_number(v)) return false;
        const int64_t key = number_order_key(v);
        const int64_t* first = keys_.data() + n.list_begin;
        const int64_t* last = first + n.list_size;
        const int64_t* it = std::lower_bound(first, last, key);
        return it != last && *it == key;
      }
      case NodeKind::kStrIn: {
        const uint32_t c = row.code(n.ordinal);
        const uint32_t* first = codes_.data() + n.list_begin;
        const uint32_t* last = first + n.list_size;
        const uint32_t* it = std::lower_bound(first, last, c);
        return it != last && *it == c;
      }
      case NodeKind::kExists:
        if (n.column_kind == ColumnKind::kNumeric) {
          return is_present_number(row.number(n.ordinal)) == n.wanted;
        }
        return (row.code(n.ordinal) != metadata::kMissingCode) == n.wanted;
      case NodeKind::kAnd:
        for (uint32_t c = i + 1; c < n.end; c = nodes_[c].end) {
          if (!eval(c, row)) return false;
        }
        return true;
      case NodeKind::kOr:
        for (uint32_t c = i + 1; c < n.end; c = nodes_[c].end) {
          if (eval(c, row)) return true;
        }
        return false;
      case NodeKind::kNot:
        return !eval(i + 1, row);
      case NodeKind::kMatchAll:
        return true;
      case NodeKind::kMatchNone:
        return false;
    }
    return false;
  }

  std::vector<Node> nodes_;    // preorder; never empty
  std::vector<int64_t> keys_;  // number_order_key of NumIn members, ascending per list
  std::vector<uint32_t> codes_;
};

// The row test that searches and metadata scans call once per candidate slot.
inline bool row_matches(const CompiledFilter& filter, const ColumnReadView& view,
                        uint64_t slot) {
  return filter.matches(view, slot);
}

// parse_filter followed by CompiledFilter::from_tree. Errors as parse_filter. The caller
// first treats is_no_filter() texts (and None) as no filter at all.
[[nodiscard]] Result<CompiledFilter> compile_filter(std::string_view text,
                                                    const CompileContext& ctx);

// Evaluates the unsimplified tree straight from the node definitions, one node at a time.
// Slow; it is the reference that tests and the fuzz target hold the compiled form to.
bool tree_matches(const FilterNode& tree, const ColumnReadView& view, uint64_t slot);

}  // namespace korvane::filter
