// Simplifying and flattening a filter tree, and the plain tree evaluator that checks it.
#include "ivf_rabitq/filter/compiled_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ivf_rabitq/base/strings.h"

namespace korvane::filter {

// Delegates to the span overload, so a view is assembled in one place whichever form the delta
// values come in.
ColumnReadView make_read_view(const metadata::MainMetadata& main,
                              const metadata::DeltaColumnValues& delta) {
  return make_read_view(main, delta.numbers, delta.codes);
}

ColumnReadView make_read_view(const metadata::MainMetadata& main,
                              std::span<const storage::DeltaNumbers> delta_numbers,
                              std::span<const storage::DeltaCodes> delta_codes) {
  ColumnReadView view;
  // The boundary between the two stores: slots below n_main are main rows, and slot s at or above
  // it is delta row s - n_main.
  view.n_main = main.n_rows;
  view.main_numbers = main.numbers;
  view.main_strings = main.strings;
  view.delta_numbers = delta_numbers;
  view.delta_codes = delta_codes;
  return view;
}

namespace {

bool is_constant(const FilterNode& node, bool value) {
  return node.kind == (value ? NodeKind::kMatchAll : NodeKind::kMatchNone);
}

FilterNode constant(bool value) {
  FilterNode node;
  node.kind = value ? NodeKind::kMatchAll : NodeKind::kMatchNone;
  return node;
}

// Declared ahead because simplify_junction and simplify_not call back into it for their children.
FilterNode simplify(const FilterNode& node);

// And/Or: children that cannot change the result are dropped, a child that decides it
// decides the whole node, and nested nodes of the same kind are spliced in.
FilterNode simplify_junction(const FilterNode& node) {
  const bool is_and = node.kind == NodeKind::kAnd;
  const bool neutral = is_and;  // And ignores MatchAll, Or ignores MatchNone
  FilterNode out;
  out.kind = node.kind;
  for (const FilterNode& child : node.children) {
    // Children are simplified first so that constants hidden inside them surface here. In
    // Or(NumIn[], a) the empty list turns into MatchNone, is dropped, and only a is left.
    FilterNode c = simplify(child);
    if (is_constant(c, neutral)) continue;
    if (is_constant(c, !neutral)) return constant(!neutral);
    // Splicing one level is enough: c is already simplified, so its own children contain neither
    // constants nor another node of this kind.
    if (c.kind == node.kind) {
      for (FilterNode& grandchild : c.children) out.children.push_back(std::move(grandchild));
    } else {
      out.children.push_back(std::move(c));
    }
  }
  // Every child was neutral or there were none, so an empty And is true and an empty Or is false.
  if (out.children.empty()) return constant(neutral);
  if (out.children.size() == 1) return std::move(out.children.front());
  return out;
}

// Not: pushed into the leaves that have an exact negated form. NumCompare ne and StrNe are
// defined as true for a missing value, which is exactly the negation of eq.
FilterNode simplify_not(const FilterNode& node) {
  // front() relies on simplify() having checked that there is exactly one child. Simplifying that
  // child first lets the switch see its final kind.
  FilterNode c = simplify(node.children.front());
  switch (c.kind) {
    case NodeKind::kMatchAll:
      return constant(false);
    case NodeKind::kMatchNone:
      return constant(true);
    case NodeKind::kNot:
      return std::move(c.children.front());
    case NodeKind::kExists:
      c.wanted = !c.wanted;
      return c;
    case NodeKind::kStrEq:
      c.kind = NodeKind::kStrNe;
      return c;
    case NodeKind::kStrNe:
      c.kind = NodeKind::kStrEq;
      return c;
    case NodeKind::kNumCompare:
      // Ordering comparisons must stay wrapped. A missing value fails both v < 5 and v >= 5, so
      // Not(v < 5) is true for it, and rewriting to v >= 5 would lose those rows.
      if (c.op == NumOp::kEq || c.op == NumOp::kNe) {
        c.op = c.op == NumOp::kEq ? NumOp::kNe : NumOp::kEq;
        return c;
      }
      break;
    default:
      break;
  }
  FilterNode out;
  out.kind = NodeKind::kNot;
  out.children.push_back(std::move(c));
  return out;
}

FilterNode simplify(const FilterNode& node) {
  switch (node.kind) {
    case NodeKind::kAnd:
    case NodeKind::kOr:
      return simplify_junction(node);
    case NodeKind::kNot:
      // Any other child count falls through to the generic copy below, which keeps the Not and its
      // children for append() to deal with.
      if (node.children.size() != 1) break;  // not produced by the compiler
      return simplify_not(node);
    case NodeKind::kNumIn:
      if (node.numbers.empty()) return constant(false);
      if (node.numbers.size() == 1) {
        // One member: equality, which also holds for either zero.
        FilterNode out;
        out.kind = NodeKind::kNumCompare;
        out.op = NumOp::kEq;
        out.ordinal = node.ordinal;
        out.operand = node.numbers.front();
        return out;
      }
      break;
    case NodeKind::kStrIn:
      if (node.codes.empty()) return constant(false);
      // Besides being cheaper to test, the equality form lets an enclosing Not vanish:
      // Not(StrIn[7]) becomes StrNe 7.
      if (node.codes.size() == 1) {
        FilterNode out;
        out.kind = NodeKind::kStrEq;
        out.ordinal = node.ordinal;
        out.code = node.codes.front();
        return out;
      }
      break;
    default:
      break;
  }
  // The copy carries over the leaf's own fields; children are then replaced by their simplified
  // forms, a no-op for leaves.
  FilterNode out = node;
  out.children.clear();
  for (const FilterNode& child : node.children) out.children.push_back(simplify(child));
  return out;
}

}  // namespace

CompiledFilter CompiledFilter::from_tree(const FilterNode& tree) {
  CompiledFilter filter;
  // Appending to an empty filter puts the root at index 0, where matches_block() and describe()
  // start.
  filter.append(simplify(tree));
  return filter;
}

namespace {

// And/Or nodes with at most this many nodes below them evaluate every child instead of
// stopping at the first that decides.
constexpr uint32_t kMaxEagerNodes = 6;

// Restricted to numeric comparisons because numeric and string columns are numbered separately:
// equal ordinals mean the same column only within one of the two kinds.
bool is_lower_bound(const FilterNode& n) {
  return n.kind == NodeKind::kNumCompare && (n.op == NumOp::kGt || n.op == NumOp::kGte);
}
bool is_upper_bound(const FilterNode& n) {
  return n.kind == NodeKind::kNumCompare && (n.op == NumOp::kLt || n.op == NumOp::kLte);
}

}  // namespace

// Lays the tree out in preorder, with each node's `end` being the index just past its subtree.
// And(a, Or(b, c)) becomes And at 0 (end 5), a at 1 (end 2), Or at 2 (end 5), b at 3 (end 4) and c
// at 4 (end 5). A node's first child is therefore at i + 1, and following `end` steps from sibling
// to sibling without visiting what lies between.
void CompiledFilter::append(const FilterNode& node) {
  if (node.kind != NodeKind::kAnd && node.kind != NodeKind::kOr && node.kind != NodeKind::kNot) {
    append_leaf(node);
    return;
  }
  // An And's lower and upper bound on one column become a single range test (the usual
  // shape of {"f": {"$gte": a, "$lt": b}}). `partner[i]` is the upper bound fused into
  // child i, or -1; `fused[i]` marks upper bounds already taken.
  const size_t n_children = node.children.size();
  std::vector<int64_t> partner(n_children, -1);
  std::vector<bool> fused(n_children, false);
  size_t n_tests = n_children;
  // Only an And may fuse: under Or the two bounds are alternatives, and a range test would demand
  // both.
  if (node.kind == NodeKind::kAnd) {
    for (size_t i = 0; i < n_children; ++i) {
      if (!is_lower_bound(node.children[i])) continue;
      // The scan starts at 0 so that an upper bound written before its lower bound is found too.
      // Each upper bound is used once: in And(x >= 1, x < 5, x > 2) the first two fuse, x > 2
      // finds no partner and stays a test of its own, and n_tests drops from 3 to 2.
      for (size_t j = 0; j < n_children; ++j) {
        if (!fused[j] && is_upper_bound(node.children[j]) &&
            node.children[j].ordinal == node.children[i].ordinal) {
          partner[i] = static_cast<int64_t>(j);
          fused[j] = true;
          --n_tests;
          break;
        }
      }
    }
  }
  uint32_t index = 0;
  // A junction reduced to one test needs no wrapper, so And(x >= 1, x < 5) is stored as a bare
  // range. A Not keeps its node whatever the count, since dropping it would lose the negation, and
  // a junction with no tests keeps one to stand for its constant result.
  const bool is_wrapped = n_tests != 1 || node.kind == NodeKind::kNot;
  if (is_wrapped) {
    // Kept as an index because appending children can reallocate nodes_ and leave a reference
    // dangling. The wrapper is looked up again at the end, when its `end` is finally known.
    index = static_cast<uint32_t>(nodes_.size());
    Node flat{};
    flat.op = node.kind == NodeKind::kAnd  ? Op::kAnd
              : node.kind == NodeKind::kOr ? Op::kOr
                                           : Op::kNot;
    nodes_.push_back(flat);
  }
  if (node.kind == NodeKind::kNot && n_children != 1) {
    // A malformed hand-built Not: read it as Not(And(children)) so evaluation stays in bounds.
    FilterNode inner;
    inner.kind = NodeKind::kAnd;
    inner.children = node.children;
    // With no children the inner And is empty and true, so the Not is false, the same answer
    // tree_matches() gives.
    append(inner);
  } else {
    for (size_t i = 0; i < n_children; ++i) {
      // A fused upper bound is skipped here because it is emitted with its lower bound, at the
      // lower bound's position.
      if (fused[i]) continue;
      if (partner[i] < 0) {
        append(node.children[i]);
        continue;
      }
      const FilterNode& lower = node.children[i];
      const FilterNode& upper = node.children[static_cast<size_t>(partner[i])];
      Node range{};
      range.op = Op::kNumRange;
      range.ordinal = lower.ordinal;
      range.operand = lower.operand;
      range.lower_inclusive = lower.op == NumOp::kGte;
      range.upper = upper.operand;
      range.upper_inclusive = upper.op == NumOp::kLte;
      range.end = static_cast<uint32_t>(nodes_.size() + 1);
      nodes_.push_back(range);
    }
  }
  if (is_wrapped) {
    Node& wrapper = nodes_[index];
    wrapper.end = static_cast<uint32_t>(nodes_.size());
    // end - index - 1 counts all descendants, not just direct children: And(a, Or(b, c)) has 5 - 0
    // - 1 = 4 and is eager.
    wrapper.is_eager = wrapper.op != Op::kNot && wrapper.end - index - 1 <= kMaxEagerNodes;
  }
}

// Writes exactly one node. List members go into the pools keys_ and codes_, which all leaves
// share, and the node stores an offset and a size, which stay valid when a pool grows and moves.
void CompiledFilter::append_leaf(const FilterNode& node) {
  Node flat{};
  flat.ordinal = node.ordinal;
  flat.operand = node.operand;
  flat.code = node.code;
  switch (node.kind) {
    case NodeKind::kMatchAll:
      flat.op = Op::kAll;
      break;
    case NodeKind::kMatchNone:
      flat.op = Op::kNone;
      break;
    case NodeKind::kNumCompare: {
      // Indexed by NumOp, so the entries must follow that enum's order. describe_into() goes the
      // other way by subtracting kNumEq, which also needs these six Op values to be consecutive
      // and in the same order.
      static constexpr Op kOps[] = {Op::kNumEq,  Op::kNumNe, Op::kNumGt,
                                    Op::kNumGte, Op::kNumLt, Op::kNumLte};
      flat.op = kOps[static_cast<size_t>(node.op)];
      break;
    }
    case NodeKind::kNumIn: {
      flat.op = Op::kNumIn;
      flat.list_begin = static_cast<uint32_t>(keys_.size());
      flat.list_size = static_cast<uint32_t>(node.numbers.size());
      // Marks where this leaf's slice begins, so the sort leaves the lists of earlier leaves
      // alone.
      const size_t first = keys_.size();
      for (double v : node.numbers) keys_.push_back(number_order_key(v));
      // The compiler sorts by value; sorting the keys again keeps the search correct for any
      // tree handed in, and key order equals value order for finite numbers anyway.
      std::sort(keys_.begin() + static_cast<ptrdiff_t>(first), keys_.end());
      break;
    }
    case NodeKind::kStrEq:
      flat.op = Op::kStrEq;
      break;
    case NodeKind::kStrNe:
      flat.op = Op::kStrNe;
      break;
    case NodeKind::kStrIn: {
      flat.op = Op::kStrIn;
      flat.list_begin = static_cast<uint32_t>(codes_.size());
      flat.list_size = static_cast<uint32_t>(node.codes.size());
      const size_t first = codes_.size();
      codes_.insert(codes_.end(), node.codes.begin(), node.codes.end());
      // sorted_contains() searches this slice, so it has to be in order whatever order the tree
      // gave.
      std::sort(codes_.begin() + static_cast<ptrdiff_t>(first), codes_.end());
      break;
    }
    case NodeKind::kExists:
      // Presence is tested on different data for the two column kinds, NaN or infinity against a
      // reserved code, so the kind is settled here and not per row.
      if (node.column_kind == ColumnKind::kNumeric) {
        flat.op = node.wanted ? Op::kNumPresent : Op::kNumMissing;
      } else {
        flat.op = node.wanted ? Op::kStrPresent : Op::kStrMissing;
      }
      break;
    default:  // junctions go through append()
      flat.op = Op::kNone;
      break;
  }
  // A leaf's subtree is the leaf itself, so `end` is simply the next index.
  flat.end = static_cast<uint32_t>(nodes_.size() + 1);
  nodes_.push_back(flat);
}

std::string CompiledFilter::describe() const {
  std::string out;
  // Needs a filter with at least one node, which from_tree() guarantees.
  describe_into(0, out);
  return out;
}

void CompiledFilter::describe_into(uint32_t i, std::string& out) const {
  const Node& n = nodes_[i];
  if (n.op == Op::kAnd || n.op == Op::kOr || n.op == Op::kNot) {
    out += n.op == Op::kAnd ? "And(" : n.op == Op::kOr ? "Or(" : "Not(";
    // Visits direct children only: each child's `end` is the index of its next sibling, and the
    // recursive call handles what lies inside.
    for (uint32_t c = i + 1; c < n.end; c = nodes_[c].end) {
      if (c != i + 1) out += ", ";
      describe_into(c, out);
    }
    out += ')';
    return;
  }
  // Leaves render as the tree form does.
  FilterNode leaf;
  leaf.ordinal = n.ordinal;
  leaf.operand = n.operand;
  leaf.code = n.code;
  switch (n.op) {
    case Op::kAll:
      leaf.kind = NodeKind::kMatchAll;
      break;
    case Op::kNone:
      leaf.kind = NodeKind::kMatchNone;
      break;
    case Op::kNumEq:
    case Op::kNumNe:
    case Op::kNumGt:
    case Op::kNumGte:
    case Op::kNumLt:
    case Op::kNumLte:
      leaf.kind = NodeKind::kNumCompare;
      // Undoes the table in append_leaf(): kNumGt lies two after kNumEq and so maps to the NumOp
      // with value 2.
      leaf.op = static_cast<NumOp>(static_cast<int>(n.op) - static_cast<int>(Op::kNumEq));
      break;
    case Op::kNumRange: {
      FilterNode lower = leaf;
      lower.kind = NodeKind::kNumCompare;
      lower.op = n.lower_inclusive ? NumOp::kGte : NumOp::kGt;
      // Copied from `lower` to inherit the column and node kind; only the operator and operand
      // differ.
      FilterNode upper = lower;
      upper.op = n.upper_inclusive ? NumOp::kLte : NumOp::kLt;
      upper.operand = n.upper;
      out += "NumRange(" + describe_filter(lower) + ", " + describe_filter(upper) + ")";
      return;
    }
    case Op::kNumIn:
      leaf.kind = NodeKind::kNumIn;
      for (uint32_t k = 0; k < n.list_size; ++k) {
        // For a non-negative key the mask is 0 and the bits are already those of the double. For a
        // negative one key >> 63 is all ones, so the mask flips the low 63 bits and keeps the
        // sign: 0xC00FFFFFFFFFFFFF turns back into 0xBFF0000000000000, which is -1.0.
        const int64_t key = keys_[n.list_begin + k];
        // The key transform is its own inverse.
        leaf.numbers.push_back(
            std::bit_cast<double>(key ^ ((key >> 63) & std::numeric_limits<int64_t>::max())));
      }
      break;
    case Op::kStrEq:
      leaf.kind = NodeKind::kStrEq;
      break;
    case Op::kStrNe:
      leaf.kind = NodeKind::kStrNe;
      break;
    case Op::kStrIn:
      leaf.kind = NodeKind::kStrIn;
      leaf.codes.assign(codes_.begin() + n.list_begin, codes_.begin() + n.list_begin + n.list_size);
      break;
    case Op::kNumPresent:
    case Op::kNumMissing:
    case Op::kStrPresent:
    case Op::kStrMissing:
      leaf.kind = NodeKind::kExists;
      leaf.column_kind = n.op == Op::kNumPresent || n.op == Op::kNumMissing ? ColumnKind::kNumeric
                                                                            : ColumnKind::kString;
      leaf.wanted = n.op == Op::kNumPresent || n.op == Op::kStrPresent;
      break;
    default:
      break;
  }
  out += describe_filter(leaf);
}

namespace {

// out[i] = test(value of main row begin + i) over one numeric column; a column past the main
// list reads as missing for every row.
template <typename Test>
void number_block(const ColumnReadView& view, uint32_t k, uint64_t begin, uint32_t count,
                  uint8_t* out, Test test) {
  if (k >= view.main_numbers.size()) {
    // The test runs once on NaN and its answer is repeated, so "not equal" and "missing" fill with
    // 1 and the other numeric tests with 0.
    std::fill_n(out, count, static_cast<uint8_t>(test(std::numeric_limits<double>::quiet_NaN())));
    return;
  }
  // A local copy: stores through `out` (bytes) could alias the view's members, which would
  // make the compiler reload the column's address for every row and not vectorise.
  const metadata::NumericColumnView column = view.main_numbers[k];
  // Reads the main columns only, so begin + count must not pass the main row count; delta rows are
  // not reachable from here.
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(test(column.value(begin + i)));
}

template <typename Test>
void code_block(const ColumnReadView& view, uint32_t j, uint64_t begin, uint32_t count,
                uint8_t* out, Test test) {
  if (j >= view.main_strings.size()) {
    std::fill_n(out, count, static_cast<uint8_t>(test(metadata::kMissingCode)));
    return;
  }
  const metadata::StringColumnView column = view.main_strings[j];  // local: see number_block
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(test(column.code(begin + i)));
}

constexpr double kInf = std::numeric_limits<double>::infinity();


}  // namespace

// Writes one byte per row, 1 for a match and 0 otherwise, for main rows begin to begin + count -
// 1. count must not exceed kBlockRows, the size of the scratch buffer in block_node().
void CompiledFilter::matches_block(const ColumnReadView& view, uint64_t begin, uint32_t count,
                                   uint8_t* out) const {
  block_node(0, view, begin, count, out);
}

// Same truth table as eval_leaf, one column loop per leaf.
void CompiledFilter::block_leaf(const Node& n, const ColumnReadView& view, uint64_t begin,
                                uint32_t count, uint8_t* out) const {
  const double x = n.operand;
  const uint32_t k = n.ordinal;
  switch (n.op) {
    // Presence is tested as -inf < v < inf (false for NaN), so that every test is a pair of
    // double comparisons, which vectorise; operands are finite.
    case Op::kNumEq:
      return number_block(view, k, begin, count, out, [x](double v) { return v == x; });
    case Op::kNumNe:
      // Comparing with NaN is false, so the negation makes a missing value count as different, as
      // kNe requires.
      return number_block(view, k, begin, count, out, [x](double v) { return !(v == x); });
    case Op::kNumGt:
      // Only the upper side needs the extra check, because NaN and -inf already fail v > x. The
      // single & evaluates both comparisons without a branch.
      return number_block(view, k, begin, count, out,
                          [x](double v) { return (v > x) & (v < kInf); });
    case Op::kNumGte:
      return number_block(view, k, begin, count, out,
                          [x](double v) { return (v >= x) & (v < kInf); });
    case Op::kNumLt:
      return number_block(view, k, begin, count, out,
                          [x](double v) { return (v < x) & (v > -kInf); });
    case Op::kNumLte:
      return number_block(view, k, begin, count, out,
                          [x](double v) { return (v <= x) & (v > -kInf); });
    // Both bounds are finite, so together they shut out NaN and both infinities and no presence
    // test is needed. Inclusiveness is settled before the loop, which gives each of the four cases
    // its own pair of comparisons with no per-row flag.
    case Op::kNumRange: {
      const double hi = n.upper;
      const bool lo_inc = n.lower_inclusive;
      const bool hi_inc = n.upper_inclusive;
      if (lo_inc && hi_inc) {
        return number_block(view, k, begin, count, out,
                            [=](double v) { return (v >= x) & (v <= hi); });
      }
      if (lo_inc) {
        return number_block(view, k, begin, count, out,
                            [=](double v) { return (v >= x) & (v < hi); });
      }
      if (hi_inc) {
        return number_block(view, k, begin, count, out,
                            [=](double v) { return (v > x) & (v <= hi); });
      }
      return number_block(view, k, begin, count, out, [=](double v) { return (v > x) & (v < hi); });
    }
    case Op::kNumIn: {
      // The raw pointer is fine for the length of the call, since this const method does not grow
      // keys_.
      const int64_t* list = keys_.data() + n.list_begin;
      const uint32_t size = n.list_size;
      return number_block(view, k, begin, count, out, [=](double v) {
        return sorted_contains(list, size, number_order_key(v));
      });
    }
    case Op::kNumPresent:
      return number_block(view, k, begin, count, out,
                          [](double v) { return (v > -kInf) & (v < kInf); });
    case Op::kNumMissing:
      return number_block(view, k, begin, count, out,
                          [](double v) { return !((v > -kInf) & (v < kInf)); });
    case Op::kStrEq: {
      const uint32_t c = n.code;
      return code_block(view, k, begin, count, out, [c](uint32_t v) { return v == c; });
    }
    case Op::kStrNe: {
      const uint32_t c = n.code;
      return code_block(view, k, begin, count, out, [c](uint32_t v) { return v != c; });
    }
    case Op::kStrIn: {
      const uint32_t* list = codes_.data() + n.list_begin;
      const uint32_t size = n.list_size;
      return code_block(view, k, begin, count, out,
                        [=](uint32_t v) { return sorted_contains(list, size, v); });
    }
    case Op::kStrPresent:
      return code_block(view, k, begin, count, out,
                        [](uint32_t v) { return v != metadata::kMissingCode; });
    case Op::kStrMissing:
      return code_block(view, k, begin, count, out,
                        [](uint32_t v) { return v == metadata::kMissingCode; });
    case Op::kAll:
      std::fill_n(out, count, uint8_t{1});
      return;
    default:  // kNone
      std::fill_n(out, count, uint8_t{0});
      return;
  }
}

void CompiledFilter::block_node(uint32_t i, const ColumnReadView& view, uint64_t begin,
                                uint32_t count, uint8_t* out) const {
  const Node& n = nodes_[i];
  // Depends on the order of Op: And, Or and Not must come before kAll, and every leaf from kAll
  // on.
  if (n.op >= Op::kAll) return block_leaf(n, view, begin, count, out);
  if (n.op == Op::kNot) {
    block_node(i + 1, view, begin, count, out);
    // Flipping the low bit negates only because every path here stores exactly 0 or 1.
    for (uint32_t r = 0; r < count; ++r) out[r] ^= 1;
    return;
  }
  // And / Or: the first child into `out`, each further one into scratch and combined. Once
  // the block is settled (no row left for And, every row for Or) the rest is skipped; once
  // few rows are open, the rest is tested row by row.
  const bool is_and = n.op == Op::kAnd;
  // The value that can no longer change: a 0 under And, a 1 under Or.
  const uint8_t settled = is_and ? 0 : 1;
  uint32_t c = i + 1;
  // An empty And can still get here through a Not without children, and must not read a node past
  // its own end.
  if (c >= n.end) {
    std::fill_n(out, count, static_cast<uint8_t>(is_and ? 1 : 0));
    return;
  }
  block_node(c, view, begin, count, out);
  c = nodes_[c].end;
  // Each nesting level has its own buffer, because the recursive call below may fill one while
  // this level's partial result waits in `out`.
  uint8_t scratch[kBlockRows];
  for (; c < n.end; c = nodes_[c].end) {
    // Rows still open: those that are 1 for And, 0 for Or.
    uint32_t open = 0;
    // The xor yields 1 for an open row in both cases: 1 ^ 0 under And, 0 ^ 1 under Or.
    for (uint32_t r = 0; r < count; ++r) open += out[r] ^ settled;
    if (open == 0) return;
    // Switches when fewer than one row in eight is open: in a block of 256 rows, 31 open rows give
    // 248 < 256 and go row by row, while 32 give 256 and stay with the block loop.
    if (open * 8 < count) {
      // Few rows left open: test the remaining children on those rows alone, which reads a
      // few cache lines of their columns instead of the whole block.
      for (uint32_t r = 0; r < count; ++r) {
        if (out[r] == settled) continue;
        const MainRow row{view, begin + r};
        bool decided = false;
        // Starts at c, since the children before it are already folded into `out`, and an open row
        // is one that none of them decided.
        for (uint32_t rest = c; rest < n.end && !decided; rest = nodes_[rest].end) {
          // A false child decides an And and a true child decides an Or, hence the comparison with
          // !is_and.
          decided = eval(rest, row) == !is_and;
        }
        // An And row is 1 only if no remaining child failed; an Or row is 1 only if one of them
        // matched.
        out[r] = static_cast<uint8_t>(is_and ? !decided : decided);
      }
      return;
    }
    block_node(c, view, begin, count, scratch);
    if (is_and) {
      for (uint32_t r = 0; r < count; ++r) out[r] &= scratch[r];
    } else {
      for (uint32_t r = 0; r < count; ++r) out[r] |= scratch[r];
    }
  }
}

Result<CompiledFilter> compile_filter(std::string_view text, const CompileContext& ctx) {
  // Parsing is the only step that reports an error; simplifying and flattening accept any tree.
  KORVANE_ASSIGN_OR_RETURN(FilterNode tree, parse_filter(text, ctx));
  return CompiledFilter::from_tree(tree);
}

namespace {

// Reads one value by slot across both stores: with 100 main rows, slot 103 is delta row 3. A
// column that the store in question does not list reads as NaN, i.e. missing, so a column may
// exist in one store and not the other.
double number_at(const ColumnReadView& view, uint32_t k, uint64_t slot) {
  if (slot < view.n_main) {
    return k < view.main_numbers.size() ? view.main_numbers[k].value(slot) : NAN;
  }
  const uint64_t d = slot - view.n_main;
  if (k >= view.delta_numbers.size()) return NAN;
  return view.delta_numbers[k].at(d);
}

uint32_t code_at(const ColumnReadView& view, uint32_t j, uint64_t slot) {
  if (slot < view.n_main) {
    return j < view.main_strings.size() ? view.main_strings[j].code(slot) : metadata::kMissingCode;
  }
  const uint64_t d = slot - view.n_main;
  // Checked separately from the main list, because the two stores may hold different numbers of
  // string columns.
  if (j >= view.delta_codes.size()) return metadata::kMissingCode;
  return view.delta_codes[j].at(d);
}

}  // namespace

// Walks the tree directly for one slot, with no simplifying, fusing or sorting, so it can serve as
// a reference for the flattened form. A change to how a leaf treats missing values has to be made
// here and in the block loops alike.
bool tree_matches(const FilterNode& tree, const ColumnReadView& view, uint64_t slot) {
  switch (tree.kind) {
    case NodeKind::kAnd:
      for (const FilterNode& c : tree.children) {
        if (!tree_matches(c, view, slot)) return false;
      }
      return true;
    case NodeKind::kOr:
      for (const FilterNode& c : tree.children) {
        if (tree_matches(c, view, slot)) return true;
      }
      return false;
    case NodeKind::kNot: {
      bool all = true;  // a Not of several children negates their conjunction
      for (const FilterNode& c : tree.children) all = all && tree_matches(c, view, slot);
      return !all;
    }
    case NodeKind::kMatchAll:
      return true;
    case NodeKind::kMatchNone:
      return false;
    case NodeKind::kNumCompare: {
      const double v = number_at(view, tree.ordinal, slot);
      // NaN and both infinities count as missing, the same rule that the block loops express as
      // -inf < v < inf.
      const bool present = std::isfinite(v);
      switch (tree.op) {
        case NumOp::kEq:
          return present && v == tree.operand;
        case NumOp::kNe:
          // A missing value counts as not equal, which is what allows simplify_not() to swap kEq
          // and kNe.
          return !present || v != tree.operand;
        case NumOp::kGt:
          return present && v > tree.operand;
        case NumOp::kGte:
          return present && v >= tree.operand;
        case NumOp::kLt:
          return present && v < tree.operand;
        case NumOp::kLte:
          return present && v <= tree.operand;
      }
      return false;
    }
    case NodeKind::kNumIn: {
      const double v = number_at(view, tree.ordinal, slot);
      if (!std::isfinite(v)) return false;
      // A linear search by value, so the list need not be sorted here, and 0.0 matches -0.0.
      return std::find(tree.numbers.begin(), tree.numbers.end(), v) != tree.numbers.end();
    }
    case NodeKind::kStrEq:
      return code_at(view, tree.ordinal, slot) == tree.code;
    case NodeKind::kStrNe:
      return code_at(view, tree.ordinal, slot) != tree.code;
    case NodeKind::kStrIn: {
      const uint32_t c = code_at(view, tree.ordinal, slot);
      return std::find(tree.codes.begin(), tree.codes.end(), c) != tree.codes.end();
    }
    case NodeKind::kExists:
      // The column kind decides which column list the ordinal refers to, so it has to be set
      // correctly on every Exists node.
      if (tree.column_kind == ColumnKind::kNumeric) {
        return std::isfinite(number_at(view, tree.ordinal, slot)) == tree.wanted;
      }
      return (code_at(view, tree.ordinal, slot) != metadata::kMissingCode) == tree.wanted;
  }
  return false;
}

}  // namespace korvane::filter
