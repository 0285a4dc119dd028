/*
 * Checks that a compiled filter accepts exactly the rows it should, over main rows, delta rows and
 * slots past both. The sort key for numbers is tested first by itself, since $in lists depend on
 * it. Later tests hold matches() to expectations listed by hand or worked out from the row values,
 * and the last one holds it to tree_matches() on random trees. Each test fills its columns before
 * taking a ColumnReadView, which only borrows them, so they must stay alive and unchanged while it
 * is in use. Random inputs come from fixed seeds, so a failing round fails again on the next run.
 */
#include "ivf_rabitq/filter/compiled_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ivf_rabitq/filter/filter_test_support.h"

namespace korvane::filter {
namespace {

using metadata::kMissingCode;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Finite values around every boundary of the double format, in ascending order.
const std::vector<double>& edge_values() {
  static const std::vector<double> values = {
      -std::numeric_limits<double>::max(),
      -9007199254740994.0,
      -9007199254740992.0,
      -1.0,
      -std::numeric_limits<double>::min(),
      -std::numeric_limits<double>::denorm_min(),
      0.0,
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      0.1,
      1.0,
      9007199254740992.0,
      9007199254740994.0,
      std::numeric_limits<double>::max(),
  };
  return values;
}

TEST(NumberOrderKey, OrdersFiniteDoublesAsNumbersAndMergesTheZeros) {
  const std::vector<double>& v = edge_values();
  for (size_t i = 1; i < v.size(); ++i) {
    // Strict order between neighbours gives strict order across the whole list. Around zero the
    // keys are -2 for -denorm_min, 0 for 0.0 and 1 for denorm_min.
    EXPECT_LT(number_order_key(v[i - 1]), number_order_key(v[i])) << v[i - 1] << " < " << v[i];
  }
  // Without the addition of 0.0 inside number_order_key, -0.0 would get the key -1 and count as a
  // different member from 0.0.
  EXPECT_EQ(number_order_key(-0.0), number_order_key(0.0));
  EXPECT_EQ(number_order_key(0.0), 0);
}

// A view over one numeric column and one string column, `main` rows in the main files and
// `delta` rows in the delta arrays.
struct TwoColumns {
  std::vector<uint8_t> number_file;
  std::vector<uint8_t> string_file;
  metadata::MainMetadata main;
  metadata::DeltaColumnValues delta;

  // The column views are opened over the two byte vectors, so these are members and live as long
  // as `main`. The row count comes from main_numbers alone, so main_codes must have the same
  // length. The delta vectors may differ in length from each other.
  TwoColumns(const std::vector<double>& main_numbers, const std::vector<uint32_t>& main_codes,
             const std::vector<double>& delta_numbers, const std::vector<uint32_t>& delta_codes) {
    number_file = metadata::encode_numeric_column(main_numbers);
    string_file = metadata::encode_string_column(main_codes);
    main.n_rows = main_numbers.size();
    main.numbers.push_back(*metadata::NumericColumnView::open(number_file, main.n_rows, "n"));
    main.strings.push_back(*metadata::StringColumnView::open(string_file, main.n_rows, "s"));
    delta.numbers.push_back(delta_numbers);
    delta.codes.push_back(delta_codes);
  }
  ColumnReadView view() const { return make_read_view(main, delta); }
};

FilterNode leaf(NodeKind kind, uint32_t ordinal = 0) {
  FilterNode n;
  n.kind = kind;
  n.ordinal = ordinal;
  return n;
}

TEST(CompiledFilter, NumInFindsExactlyTheMembersOverEdgeValues) {
  // Rows hold every edge value, both zeros, values between members and the non-finite
  // values a damaged file could hold, in main rows and delta rows alike.
  std::vector<double> rows = edge_values();
  // 9007199254740993 has no double of its own and rounds to 9007199254740992, so that row repeats
  // an edge value. NaN appears with both signs because the sign bit decides which way its key is
  // transformed.
  rows.insert(rows.end(), {-0.0, 0.5, 2.0, -2.0, 9007199254740993.0, kNaN, -kNaN, kInf, -kInf});
  TwoColumns cols(rows, std::vector<uint32_t>(rows.size(), kMissingCode), rows,
                  std::vector<uint32_t>(rows.size(), kMissingCode));
  const ColumnReadView view = cols.view();

  std::mt19937_64 rng(7);
  const std::vector<double>& pool = edge_values();
  for (int round = 0; round < 200; ++round) {
    FilterNode in = leaf(NodeKind::kNumIn);
    const size_t n_members = 1 + rng() % 9;
    // Draws may repeat, so after duplicates are dropped a list holds one to nine members.
    for (size_t i = 0; i < n_members; ++i) in.numbers.push_back(pool[rng() % pool.size()]);
    // The binary search needs ascending keys; number_order_key keeps numeric order, so sorting the
    // doubles sorts their keys too.
    std::sort(in.numbers.begin(), in.numbers.end());
    in.numbers.erase(std::unique(in.numbers.begin(), in.numbers.end()), in.numbers.end());
    const CompiledFilter filter = CompiledFilter::from_tree(in);
    // The same 23 values fill the main and the delta rows, so slot 25 is delta row 2 and holds
    // rows[2].
    for (uint64_t s = 0; s < 2 * rows.size(); ++s) {
      const double v = rows[s % rows.size()];
      // std::find compares with ==, so a -0.0 row is expected to match whenever 0.0 is a member.
      const bool expected = std::isfinite(v) &&
                            std::find(in.numbers.begin(), in.numbers.end(), v) != in.numbers.end();
      ASSERT_EQ(filter.matches(view, s), expected)
          << "value " << v << " slot " << s << " in " << filter.describe();
    }
  }
}

TEST(CompiledFilter, NonFiniteStoredValuesCountAsMissing) {
  // Main rows: +inf, -inf, NaN, 1. The files call every non-finite value missing.
  TwoColumns cols({kInf, -kInf, kNaN, 1.0}, {0, 0, 0, 0}, {}, {});
  const ColumnReadView view = cols.view();
  auto compare = [](NumOp op, double operand) {
    FilterNode n = leaf(NodeKind::kNumCompare);
    n.op = op;
    n.operand = operand;
    return n;
  };
  FilterNode exists = leaf(NodeKind::kExists);
  exists.column_kind = ColumnKind::kNumeric;
  // An infinity would pass a plain > or < test, so these cases fail if the presence check is
  // dropped. kNe accepts rows 0 to 2 because a missing value is unequal to every operand. `exists`
  // leaves `wanted` at its default, which has to mean "present" for row 3 to be the match.
  const struct {
    FilterNode node;
    std::vector<uint64_t> rows;
  } cases[] = {
      {compare(NumOp::kGt, 0.0), {3}},
      {compare(NumOp::kGte, -1e308), {3}},
      {compare(NumOp::kLt, 2.0), {3}},
      {compare(NumOp::kLte, 1e308), {3}},
      {compare(NumOp::kEq, 1.0), {3}},
      {compare(NumOp::kNe, 1.0), {0, 1, 2}},
      {exists, {3}},
  };
  for (const auto& c : cases) {
    const CompiledFilter filter = CompiledFilter::from_tree(c.node);
    EXPECT_EQ(test_support::matching_slots(filter, view, 4), c.rows) << filter.describe();
    // The reference evaluator must treat non-finite values the same way, or the random comparison
    // could not rely on it.
    for (uint64_t s = 0; s < 4; ++s)
      EXPECT_EQ(tree_matches(c.node, view, s), filter.matches(view, s));
  }
}

TEST(CompiledFilter, ColumnsAndRowsBeyondTheViewReadAsMissing) {
  // Two main rows, two delta rows; string ordinal 1 exists for delta rows only (a column
  // appended after the main files were written), and the delta arrays of ordinal 0 hold
  // a single row.
  TwoColumns cols({1.0, 2.0}, {0, 1}, {3.0}, {1});
  // This has to come before view(): growing the vector may move its elements, and the view borrows
  // them.
  cols.delta.codes.push_back({5, 6});
  const ColumnReadView view = cols.view();
  auto exists = [](ColumnKind kind, uint32_t ordinal) {
    FilterNode n = leaf(NodeKind::kExists, ordinal);
    n.column_kind = kind;
    return n;
  };
  // Numeric ordinal 0 stops at slot 2 because its delta array holds one value, leaving slot 3
  // missing. String ordinal 1 matches only slots 2 and 3, the two delta rows.
  const struct {
    FilterNode node;
    std::vector<uint64_t> rows;  // over slots 0..5: 2 main, 2 delta, 2 past the end
  } cases[] = {
      {exists(ColumnKind::kNumeric, 0), {0, 1, 2}}, {exists(ColumnKind::kString, 0), {0, 1, 2}},
      {exists(ColumnKind::kString, 1), {2, 3}},     {exists(ColumnKind::kNumeric, 9), {}},
      {exists(ColumnKind::kString, 9), {}},
  };
  for (const auto& c : cases) {
    const CompiledFilter filter = CompiledFilter::from_tree(c.node);
    EXPECT_EQ(test_support::matching_slots(filter, view, 6), c.rows) << filter.describe();
  }
  // Only slot 2 stores code 5. The other slots pass, including those with no value, because the
  // missing code also differs from 5.
  FilterNode ne = leaf(NodeKind::kStrNe, 1);
  ne.code = 5;
  EXPECT_EQ(test_support::matching_slots(CompiledFilter::from_tree(ne), view, 6),
            (std::vector<uint64_t>{0, 1, 3, 4, 5}));
}

// Random trees over two numeric and two string columns, every node kind included.
class TreeGenerator {
 public:
  explicit TreeGenerator(uint64_t seed) : rng_(seed) {}

  FilterNode tree(int depth) {
    // Picks 0 to 7 are leaves and the rest have children. At depth 0 only leaves can be drawn,
    // which ends the recursion.
    const int pick = static_cast<int>(rng_() % (depth > 0 ? 12 : 8));
    FilterNode n;
    n.ordinal = static_cast<uint32_t>(rng_() % 3);  // ordinal 2 does not exist
    switch (pick) {
      case 0:
        n.kind = NodeKind::kNumCompare;
        // The cast needs NumOp's enumerators to run from 0 to 5.
        n.op = static_cast<NumOp>(rng_() % 6);
        n.operand = number();
        break;
      case 1:
        n.kind = NodeKind::kNumIn;
        // Zero to three draws, so an empty list, which matches no row, is covered too. If both
        // zeros are drawn, std::unique keeps one, since they compare equal.
        for (uint64_t i = rng_() % 4; i > 0; --i) n.numbers.push_back(number());
        std::sort(n.numbers.begin(), n.numbers.end());
        n.numbers.erase(std::unique(n.numbers.begin(), n.numbers.end()), n.numbers.end());
        break;
      case 2:
      case 3:
        n.kind = pick == 2 ? NodeKind::kStrEq : NodeKind::kStrNe;
        n.code = static_cast<uint32_t>(rng_() % 4);
        break;
      case 4:
        n.kind = NodeKind::kStrIn;
        for (uint64_t i = rng_() % 4; i > 0; --i)
          n.codes.push_back(static_cast<uint32_t>(rng_() % 4));
        std::sort(n.codes.begin(), n.codes.end());
        n.codes.erase(std::unique(n.codes.begin(), n.codes.end()), n.codes.end());
        break;
      case 5:
        n.kind = NodeKind::kExists;
        n.column_kind = rng_() % 2 ? ColumnKind::kNumeric : ColumnKind::kString;
        n.wanted = rng_() % 2;
        break;
      case 6:
      case 7:
        n.kind = pick == 6 ? NodeKind::kMatchAll : NodeKind::kMatchNone;
        break;
      case 8:
        n.kind = NodeKind::kNot;
        n.children.push_back(tree(depth - 1));
        break;
      case 9:
      case 10:
        n.kind = pick == 9 ? NodeKind::kAnd : NodeKind::kOr;
        // Zero children are possible: an empty And accepts every row and an empty Or none, and
        // simplifying must keep that.
        for (uint64_t i = rng_() % 4; i > 0; --i) n.children.push_back(tree(depth - 1));
        break;
      default: {
        // The shape of {"f": {"$gte": a, "$lt": b}}, which the evaluator fuses into one test.
        n.kind = NodeKind::kAnd;
        // Copied before `n` gets children, so both bounds inherit its ordinal and test the same
        // column.
        FilterNode lower = n;
        lower.kind = NodeKind::kNumCompare;
        lower.op = rng_() % 2 ? NumOp::kGt : NumOp::kGte;
        lower.operand = number();
        FilterNode upper = lower;
        upper.op = rng_() % 2 ? NumOp::kLt : NumOp::kLte;
        upper.operand = number();
        // A random subtree sits between the bounds, so they are not neighbours when from_tree
        // looks for a pair to fuse. The bounds are drawn independently and may contradict each
        // other: above 2.5 and below -1.0 matches nothing.
        n.children = {upper, tree(depth - 1), lower};
        break;
      }
    }
    return n;
  }

  double number() {
    // Few distinct values make equal operands and row values frequent, which exercises inclusive
    // against exclusive bounds and both zeros.
    static const double values[] = {-1.0, -0.0, 0.0, 1.0, 2.5};
    return values[rng_() % 5];
  }
  // Stored codes share the range 0 to 3 with the codes in the trees, so equality tests often hit;
  // about one row in five has no value.
  uint32_t code() { return rng_() % 5 == 0 ? kMissingCode : static_cast<uint32_t>(rng_() % 4); }
  double value() { return rng_() % 5 == 0 ? kNaN : number(); }

 private:
  // Rows and trees draw from this one sequence, so adding or moving a draw changes everything
  // generated after it.
  std::mt19937_64 rng_;
};

TEST(CompiledFilter, SimplifiedFormAgreesWithTheTreeOnRandomTreesAndRows) {
  TreeGenerator gen(11);
  const size_t n_main = 40;
  std::vector<double> n0, n1;
  std::vector<uint32_t> s0, s1;
  for (size_t i = 0; i < n_main; ++i) {
    n0.push_back(gen.value());
    n1.push_back(gen.value());
    s0.push_back(gen.code());
    s1.push_back(gen.code());
  }
  // Declared ahead of `main` so that the bytes outlive the column views opened over them.
  std::vector<uint8_t> files[4] = {
      metadata::encode_numeric_column(n0), metadata::encode_numeric_column(n1),
      metadata::encode_string_column(s0), metadata::encode_string_column(s1)};
  metadata::MainMetadata main;
  main.n_rows = n_main;
  main.numbers = {*metadata::NumericColumnView::open(files[0], n_main, "n0"),
                  *metadata::NumericColumnView::open(files[1], n_main, "n1")};
  // String ordinal 1 was appended after the main files: main rows have no value in it.
  main.strings = {*metadata::StringColumnView::open(files[2], n_main, "s0")};
  metadata::DeltaColumnValues delta;
  delta.numbers.resize(2);
  delta.codes.resize(2);
  for (size_t d = 0; d < 20; ++d) {
    delta.numbers[0].set(d, gen.value());
    delta.numbers[1].set(d, gen.value());
    delta.codes[0].set(d, gen.code());
    delta.codes[1].set(d, gen.code());
  }
  const ColumnReadView view = make_read_view(main, delta);
  for (int round = 0; round < 2000; ++round) {
    // Depth 4 allows up to five levels of nodes, the leaves included.
    const FilterNode tree = gen.tree(4);
    const CompiledFilter filter = CompiledFilter::from_tree(tree);
    // Slots 0 to 39 are main rows, 40 to 59 delta rows, and 60 lies past both.
    for (uint64_t s = 0; s < n_main + 21; ++s) {
      ASSERT_EQ(filter.matches(view, s), tree_matches(tree, view, s))
          << "slot " << s << "\ntree:     " << describe_filter(tree)
          << "\ncompiled: " << filter.describe();
    }
  }
}

}  // namespace
}  // namespace korvane::filter
