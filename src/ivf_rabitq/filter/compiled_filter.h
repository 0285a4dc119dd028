// CompiledFilter: a filter tree simplified and flattened into one node array, evaluated per
// slot from column values alone. ColumnReadView is what a search or a metadata scan hands it:
// borrowed spans over the mapped main column files and the delta column arrays.
#pragma once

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
#include "ivf_rabitq/storage/delta_column.h"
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
  // Delta row d (slot n_main + d), by ordinal of the extended list: [ordinal].at(d). An
  // ordinal beyond these columns, or a row a column holds no value for, reads as missing.
  std::span<const storage::DeltaNumbers> delta_numbers;
  std::span<const storage::DeltaCodes> delta_codes;
};

// The view over an open segment's main metadata and its delta column values (as the
// metadata layer or the delta record keeps them: one array per column, one entry per row).
ColumnReadView make_read_view(const metadata::MainMetadata& main,
                              const metadata::DeltaColumnValues& delta);
ColumnReadView make_read_view(const metadata::MainMetadata& main,
                              std::span<const storage::DeltaNumbers> delta_numbers,
                              std::span<const storage::DeltaCodes> delta_codes);

// Whether a numeric column value counts as present. The files use NaN for missing and treat
// every non-finite value as missing, so an infinity from a damaged file never satisfies a
// comparison or $exists either.
inline bool is_present_number(double v) {
  return (std::bit_cast<uint64_t>(v) & 0x7FF0000000000000ull) != 0x7FF0000000000000ull;
}

// The key by which $in lists are sorted and searched: integers whose signed order is the
// numeric order of finite doubles. Both zeros map to 0, so -0.0 and 0.0 are one member; for
// negative values every bit but the sign is inverted. The keys of NaN and the infinities lie
// outside the range of finite keys, so a missing value never finds a member. Branch-free,
// because row values arrive in no predictable order.
inline int64_t number_order_key(double v) {
  const int64_t bits = std::bit_cast<int64_t>(v + 0.0);  // -0.0 + 0.0 is +0.0
  return bits ^ ((bits >> 63) & std::numeric_limits<int64_t>::max());
}

// An immutable compiled filter, shared by every thread that evaluates it.
class CompiledFilter {
 public:
  // Simplifies `tree` without changing which rows match (folds constants and double
  // negations, turns a negated equality or Exists into its opposite leaf, splices nested
  // And/Or, fuses a lower and an upper bound on one column into a range test) and lays it
  // out for evaluation. Operands must be finite, as the compiler makes them.
  static CompiledFilter from_tree(const FilterNode& tree);

  // Whether the row at `slot` passes: main rows read the main column files, later slots the
  // delta arrays; slots past both read as a row without values. Liveness (tombstones) is the
  // caller's business. Allocates nothing; safe to call from many threads at once.
  bool matches(const ColumnReadView& view, uint64_t slot) const {
    if (slot < view.n_main) return eval(0, MainRow{view, slot});
    return eval(0, DeltaRow{view, slot - view.n_main});
  }

  // Rows per matches_block call at most.
  static constexpr uint32_t kBlockRows = 256;

  // out[i] = matches(view, begin + i) ? 1 : 0 for i < count, for main rows only
  // (begin + count <= view.n_main, count <= kBlockRows). Evaluates node by node over the
  // whole block, so each test is a tight loop over one mapped column; for scans over many
  // consecutive rows. Allocates nothing; safe to call from many threads at once.
  void matches_block(const ColumnReadView& view, uint64_t begin, uint32_t count,
                     uint8_t* out) const;

  // The simplified form, rendered like describe_filter(); a fused range shows as
  // NumRange(n<k> <lower op> <value> <upper op> <value>).
  std::string describe() const;
  size_t node_count() const { return nodes_.size(); }

 private:
  // The evaluator's own instruction set: the tree's leaves with their variant folded into
  // the opcode, plus kNumRange, a lower and an upper bound on one column fused from an And.
  enum class Op : uint8_t {
    kAnd,  // junctions first: eval() tells them from leaves by `op < kAll`
    kOr,
    kNot,
    kAll,
    kNone,
    kNumEq,
    kNumNe,
    kNumGt,
    kNumGte,
    kNumLt,
    kNumLte,
    kNumRange,
    kNumIn,
    kNumPresent,
    kNumMissing,
    kStrEq,
    kStrNe,
    kStrIn,
    kStrPresent,
    kStrMissing,
  };

  struct Node {
    Op op;
    bool lower_inclusive;  // kNumRange
    bool upper_inclusive;  // kNumRange
    bool is_eager;         // kAnd, kOr: small enough to evaluate every child
    uint32_t ordinal;
    uint32_t end;         // one past the last node of this subtree (nodes are in preorder)
    uint32_t code;        // kStrEq, kStrNe
    uint32_t list_begin;  // kNumIn: into keys_; kStrIn: into codes_
    uint32_t list_size;
    double operand;  // numeric comparisons; the lower bound of kNumRange
    double upper;    // kNumRange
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
      if (k < view.delta_numbers.size()) return view.delta_numbers[k].at(row);
      return std::numeric_limits<double>::quiet_NaN();
    }
    uint32_t code(uint32_t j) const {
      if (j < view.delta_codes.size()) return view.delta_codes[j].at(row);
      return metadata::kMissingCode;
    }
  };

  // Whether sorted `list[0..n)` holds `x`: a binary search whose steps are conditional
  // moves rather than branches.
  template <typename T>
  static bool sorted_contains(const T* list, uint32_t n, T x) {
    if (n == 0) return false;
    while (n > 1) {
      const uint32_t half = n / 2;
      list = list[half] <= x ? list + half : list;
      n -= half;
    }
    return *list == x;
  }

  void block_node(uint32_t i, const ColumnReadView& view, uint64_t begin, uint32_t count,
                  uint8_t* out) const;
  void block_leaf(const Node& n, const ColumnReadView& view, uint64_t begin, uint32_t count,
                  uint8_t* out) const;
  void append(const FilterNode& node);
  void append_leaf(const FilterNode& node);
  void describe_into(uint32_t i, std::string& out) const;

  // Leaves are tested inline; only And/Or/Not recurse, in a separate function, so that a
  // leaf test pays for no call frame.
  template <typename Row>
  bool eval(uint32_t i, Row row) const {
    const Node& n = nodes_[i];
    if (n.op >= Op::kAll) return eval_leaf(n, row);
    return eval_junction(i, row);
  }

  // Comparisons combine with & rather than &&: row values come in random order, and a
  // mispredicted branch costs more than the second comparison.
  template <typename Row>
  bool eval_leaf(const Node& n, Row row) const {
    switch (n.op) {
      case Op::kNumEq:  // the operand is finite, so equality implies presence
        return row.number(n.ordinal) == n.operand;
      case Op::kNumNe:
        return !(row.number(n.ordinal) == n.operand);
      case Op::kNumGt: {
        const double v = row.number(n.ordinal);
        return (v > n.operand) & is_present_number(v);
      }
      case Op::kNumGte: {
        const double v = row.number(n.ordinal);
        return (v >= n.operand) & is_present_number(v);
      }
      case Op::kNumLt: {
        const double v = row.number(n.ordinal);
        return (v < n.operand) & is_present_number(v);
      }
      case Op::kNumLte: {
        const double v = row.number(n.ordinal);
        return (v <= n.operand) & is_present_number(v);
      }
      case Op::kNumRange: {
        // Both bounds are finite, so NaN and the infinities fail one of the two tests.
        const double v = row.number(n.ordinal);
        const bool above = n.lower_inclusive ? v >= n.operand : v > n.operand;
        const bool below = n.upper_inclusive ? v <= n.upper : v < n.upper;
        return above & below;
      }
      case Op::kNumIn:
        return sorted_contains(keys_.data() + n.list_begin, n.list_size,
                               number_order_key(row.number(n.ordinal)));
      case Op::kNumPresent:
        return is_present_number(row.number(n.ordinal));
      case Op::kNumMissing:
        return !is_present_number(row.number(n.ordinal));
      case Op::kStrEq:
        return row.code(n.ordinal) == n.code;
      case Op::kStrNe:
        return row.code(n.ordinal) != n.code;
      case Op::kStrIn:
        return sorted_contains(codes_.data() + n.list_begin, n.list_size, row.code(n.ordinal));
      case Op::kStrPresent:
        return row.code(n.ordinal) != metadata::kMissingCode;
      case Op::kStrMissing:
        return row.code(n.ordinal) == metadata::kMissingCode;
      case Op::kAll:
        return true;
      default:  // kNone; junctions never reach here
        return false;
    }
  }

  template <typename Row>
  [[gnu::noinline]] bool eval_junction(uint32_t i, Row row) const {
    const Node& n = nodes_[i];
    switch (n.op) {
      case Op::kAnd:
        if (n.is_eager) {
          // A few cheap tests: evaluating them all beats a branch per test that random rows
          // mispredict. Larger subtrees keep the short cut.
          bool all = true;
          for (uint32_t c = i + 1; c < n.end; c = nodes_[c].end) all &= eval(c, row);
          return all;
        }
        for (uint32_t c = i + 1; c < n.end; c = nodes_[c].end) {
          if (!eval(c, row)) return false;
        }
        return true;
      case Op::kOr:
        if (n.is_eager) {
          bool any = false;
          for (uint32_t c = i + 1; c < n.end; c = nodes_[c].end) any |= eval(c, row);
          return any;
        }
        for (uint32_t c = i + 1; c < n.end; c = nodes_[c].end) {
          if (eval(c, row)) return true;
        }
        return false;
      default:  // kNot
        return !eval(i + 1, row);
    }
  }

  std::vector<Node> nodes_;    // preorder; never empty
  std::vector<int64_t> keys_;  // number_order_key of NumIn members, ascending per list
  std::vector<uint32_t> codes_;
};

// The row test that searches and metadata scans call once per candidate slot.
inline bool row_matches(const CompiledFilter& filter, const ColumnReadView& view, uint64_t slot) {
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
