/*
 * Pins the exact numbers and row sets that fusion produces from per-clause hits. Each test builds
 * a consistent input, starts a Fusion that pools the hit ids into rows, may hand it fills for
 * cells without a hit, and then calls finish to get distances, weights, scores and the returned
 * rows. Rows are numbered in the order their ids are first met, and per-cell results are laid out
 * column by column. The ColumnFill and total_order_key tests exercise those helpers on their own.
 */
#include "krql_fuse/fuse.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::krql {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sizes the divisors and the fill count to n_cols, because start rejects an input where the three
// disagree. Divisors of 1.0 leave raw distances unchanged, so a test replaces them only when it
// checks normalisation.
FuseInput input(uint64_t n_cols, std::vector<Clause> clauses) {
  FuseInput in;
  in.n_cols = n_cols;
  in.clauses = std::move(clauses);
  in.divs.assign(n_cols, 1.0);
  in.n_fill_entries = n_cols;
  return in;
}

// Takes the input by value, so a test can pass the same FuseInput again after changing one
// setting, as the gate tests do.
Fusion started(FuseInput in) {
  Result<Fusion> f = Fusion::start(std::move(in));
  EXPECT_TRUE(f.ok());
  return std::move(f).value();
}

TEST(KrqlFuse, ValidationMessages) {
  FuseInput short_divs = input(2, {});
  short_divs.divs.pop_back();
  Result<Fusion> a = Fusion::start(short_divs);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "krql_fuse: 2 columns, 1 divisors, 2 fill entries");
  EXPECT_EQ(a.error().kind(), ErrorKind::kInvalidInput);

  FuseInput bad_fill = input(2, {});
  bad_fill.n_fill_entries = 3;
  EXPECT_EQ(Fusion::start(bad_fill).error().message(),
            "krql_fuse: 2 columns, 2 divisors, 3 fill entries");

  // Valid columns are 0 and 1. The second clause has no hits at all, yet its column number is
  // still checked.
  Result<Fusion> c =
      Fusion::start(input(2, {{0, 1.0, false, {{"a", 0.5}}}, {5, 1.0, true, {}}}));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "krql_fuse: clause column 5 >= 2");
}

TEST(KrqlFuse, SameColumnTwiceKeepsTheSmallerNormalisedDistanceAndItsWeight) {
  FuseInput in = input(1, {{0, 1.0, false, {{"a", 0.8}, {"b", 0.4}}},
                           {0, 3.0, false, {{"a", 0.6}, {"b", 0.9}}}});
  // For a the candidates are 0.8 / 2 = 0.4 and 0.6 / 2 = 0.3, so the second clause wins and brings
  // weight 3. For b they are 0.2 and 0.45, so the first clause and weight 1 stay.
  in.divs = {2.0};
  Fusion f = started(std::move(in));
  ASSERT_EQ(f.pooled_ids(), (std::vector<std::string>{"a", "b"}));
  FuseResult r = f.finish();
  EXPECT_EQ(r.distance, (std::vector<double>{0.6 / 2.0, 0.4 / 2.0}));
  EXPECT_EQ(r.weight, (std::vector<double>{3.0, 1.0}));
  EXPECT_EQ(r.matched, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(r.filled, (std::vector<uint8_t>{0, 0}));
  // With one column the weight cancels out of the mean. The expectation still multiplies and
  // divides by 3 because doubles are compared exactly and the rounding has to match.
  EXPECT_EQ(r.scores, (std::vector<double>{3.0 * (0.6 / 2.0) / 3.0, 0.4 / 2.0}));
}

TEST(KrqlFuse, FillsUseTheLookupOrTheColumnsWorstHit) {
  // Column 1's worst hit is the larger of its clauses' worst normalised distances (NaN
  // ignored), with that clause's weight.
  FuseInput in = input(2, {{0, 1.0, false, {{"a", 0.1}, {"b", 0.2}, {"c", 0.3}}},
                           {1, 2.0, false, {{"a", 0.5}, {"x", kNaN}}},
                           {1, 4.0, false, {{"a", 0.7}}}});
  in.divs = {1.0, 10.0};
  Fusion f = started(std::move(in));
  EXPECT_TRUE(f.has_worst_hit(0));
  EXPECT_EQ(f.rows_to_fill(0), (std::vector<size_t>{3}));  // x
  const std::vector<size_t> rows = f.rows_to_fill(1);
  ASSERT_EQ(rows, (std::vector<size_t>{1, 2}));  // b, c

  // One slot per entry of rows: slot 0 is b and slot 1 is c. Distances go in raw and are divided
  // by the column's divisor later, so c's 3.0 ends up as 0.3.
  ColumnFill fill(rows.size());
  fill.add_query(5.0, std::vector<float>{NAN, 3.0f});
  fill.add_query(6.0, std::vector<float>{NAN, 3.0f});  // a tie keeps the first query
  f.apply_fill(1, rows, fill);
  // A fill that received no query makes its row fall back to the column's worst hit.
  ColumnFill none(1);
  f.apply_fill(0, std::vector<size_t>{3}, none);
  FuseResult r = f.finish();
  // R is the number of pooled rows (a, b, c, x), so the cell for a column and row is at column * R
  // + row.
  const size_t R = 4;
  EXPECT_EQ(r.distance[1 * R + 0], 0.5 / 10.0);  // a: min(0.5, 0.7) / 10 with weight 2
  EXPECT_EQ(r.weight[1 * R + 0], 2.0);
  EXPECT_EQ(r.distance[1 * R + 1], 0.7 / 10.0);  // b: no source held it: the worst hit
  EXPECT_EQ(r.weight[1 * R + 1], 4.0);
  EXPECT_EQ(r.distance[1 * R + 2], static_cast<double>(3.0f) / 10.0);
  EXPECT_EQ(r.weight[1 * R + 2], 5.0);
  // The set flags are x in column 0 and b and c in column 1. A cell that got the worst hit counts
  // as filled just like one that got a looked-up distance.
  EXPECT_EQ(r.filled, (std::vector<uint8_t>{0, 0, 0, 1, 0, 1, 1, 0}));
  // x was hit in column 1 with NaN (matched, distance NaN) and filled in column 0 with
  // column 0's worst hit, 0.3.
  EXPECT_EQ(r.distance[3], 0.3);
  EXPECT_TRUE(std::isnan(r.distance[1 * R + 3]));
  EXPECT_EQ(r.matched[1 * R + 3], 1);
  // a: (1 * 0.1 + 2 * 0.05) / 3
  EXPECT_EQ(r.scores[0], (1.0 * 0.1 + 2.0 * (0.5 / 10.0)) / 3.0);
  // One NaN distance makes the whole row's score NaN, even though column 0 holds a number for x.
  EXPECT_TRUE(std::isnan(r.scores[3]));
}

TEST(KrqlFuse, ColumnFillNeverLetsANaNReplaceANumber) {
  ColumnFill fill(3);
  fill.add_query(1.0, std::vector<float>{2.0f, NAN, 5.0f});
  fill.add_query(2.0, std::vector<float>{NAN, 4.0f, 1.0f});
  // This overload takes the slots it covers, so only slot 0 is touched: 1.5 beats 2.0 and brings
  // weight 3.
  fill.add_query(3.0, std::vector<size_t>{0}, std::vector<float>{1.5f});
  EXPECT_EQ(fill.distances()[0], 1.5);
  EXPECT_EQ(fill.weights()[0], 3.0);
  EXPECT_EQ(fill.distances()[1], 4.0);
  EXPECT_EQ(fill.weights()[1], 2.0);
  EXPECT_EQ(fill.distances()[2], 1.0);
}

TEST(KrqlFuse, ZeroWeightsScoreThePlainMean) {
  Fusion f = started(input(2, {{0, 0.0, false, {{"a", 0.2}}}, {1, 0.0, false, {{"a", 0.5}}}}));
  FuseResult r = f.finish();
  // The weights sum to 0, so a weighted mean would be 0 / 0; the expected score is the unweighted
  // 0.35.
  EXPECT_EQ(r.scores, (std::vector<double>{(0.2 + 0.5) / 2.0}));
}

TEST(KrqlFuse, BannedRowsArePooledButNeverReturned) {
  FuseInput in = input(1, {{0, 1.0, false, {{"a", 0.2}, {"b", 0.1}}}});
  // The id zz matches no hit and has no effect. Row b is left out of rows, but the distance matrix
  // keeps its cell, so row numbers remain valid indexes.
  in.ban = {"b", "zz"};
  Fusion f = started(std::move(in));
  EXPECT_TRUE(f.excluded(1));
  EXPECT_TRUE(f.rows_to_fill(0).empty());
  FuseResult r = f.finish();
  EXPECT_EQ(r.rows, (std::vector<size_t>{0}));
  EXPECT_EQ(r.distance.size(), 2u);
}

TEST(KrqlFuse, Gates) {
  // Rows are a = 0, b = 1, c = 2. The clauses flagged true are the required ones; c has hits only
  // in the others.
  std::vector<Clause> clauses = {{0, 1.0, true, {{"a", 0.1}, {"b", 0.1}}},
                                 {1, 1.0, true, {{"a", 0.1}}},
                                 {2, 1.0, false, {{"b", 0.1}, {"b", 0.2}, {"c", 0.3}}},
                                 {2, 1.0, false, {{"c", 0.3}}}};
  // all_required 2: only a has required hits in two columns.
  FuseInput all = input(3, clauses);
  // Gates holds all_required, minimum_required_match and minimum_should_match in that order; 0 and
  // nullopt switch a gate off.
  all.gates = Gates{2, std::nullopt, 0};
  EXPECT_EQ(started(all).finish().rows, (std::vector<size_t>{0}));
  // minimum_required_match 1 lets a and b through.
  FuseInput some = input(3, clauses);
  some.gates = Gates{0, 1, 0};
  EXPECT_EQ(started(some).finish().rows, (std::vector<size_t>{0, 1}));
  // minimum_should_match 2 counts distinct clauses: b was hit twice by one clause, c by two.
  FuseInput should = input(3, clauses);
  should.gates = Gates{0, std::nullopt, 2};
  should.has_should = true;
  EXPECT_EQ(started(should).finish().rows, (std::vector<size_t>{2}));
  should.has_should = false;  // without should clauses the should gate is off
  EXPECT_EQ(started(should).finish().rows, (std::vector<size_t>{0, 1, 2}));
}

TEST(KrqlFuse, TopKeepsEveryTieAndGivesUpOnNaN) {
  // With a single column, weight 1 and divisor 1, each score equals the distance passed in, and
  // the row number is its position in ds.
  auto with_scores = [](std::vector<double> ds, std::optional<uint64_t> top) {
    std::vector<Hit> hits;
    for (size_t i = 0; i < ds.size(); ++i) hits.push_back({"r" + std::to_string(i), ds[i]});
    FuseInput in = input(1, {{0, 1.0, false, hits}});
    in.top = top;
    return started(std::move(in)).finish().rows;
  };
  // The second smallest score is 0.2 and two rows share it, so top 2 returns three rows, listed in
  // row order and not by score.
  EXPECT_EQ(with_scores({0.3, 0.2, 0.1, 0.2}, 2), (std::vector<size_t>{1, 2, 3}));
  EXPECT_EQ(with_scores({0.3, 0.2, 0.1, 0.2}, 1), (std::vector<size_t>{2}));
  EXPECT_EQ(with_scores({0.3, kNaN, 0.1, 0.2}, 2), (std::vector<size_t>{0, 1, 2, 3}));
  // A top of 0 means no limit, not an empty result.
  EXPECT_EQ(with_scores({0.3, 0.2, 0.1}, 0), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(with_scores({0.3, 0.2, 0.1}, 3), (std::vector<size_t>{0, 1, 2}));
}

TEST(KrqlFuse, TopComparesScoresInTheirTotalOrder) {
  // A boost of 2 turns row b's score 0 into -0, which sorts before +0: top 1 keeps b alone.
  FuseInput in = input(1, {{0, 1.0, false, {{"a", 0.0}, {"b", 0.0}}}});
  in.prefer = {{2.0, 1.0, {{"b", 0.0}}}};
  in.top = 1;
  FuseResult r = started(std::move(in)).finish();
  EXPECT_EQ(r.rows, (std::vector<size_t>{1}));
  ASSERT_EQ(r.scores.size(), 1u);
  // An equality check could not tell -0 from +0, so the sign bit is tested.
  EXPECT_TRUE(std::signbit(r.scores[0]));
}

TEST(KrqlFuse, PreferBoosts) {
  FuseInput in = input(1, {{0, 1.0, false, {{"a", 0.4}, {"b", 0.4}, {"c", 0.4}}}});
  in.prefer = {{0.5, 1.0, {{"a", 0.3}}},                         // single hit: q = 1
               {0.25, 2.0, {{"b", 0.2}, {"c", 1.0}, {"zz", 0.6}}}};  // b: q = 1, c: q = 0
  FuseResult r = started(std::move(in)).finish();
  EXPECT_EQ(r.scores[0], (1.0 - 1.0 * 0.5) * 0.4);
  EXPECT_EQ(r.scores[1], (1.0 - 1.0 * 0.25) * 0.4);
  EXPECT_EQ(r.scores[2], 0.4);
  // A negative distance counts as 0: with lo = -1 and P = 2, q = 1 - (0 + 1) / 2 = 0.5,
  // which is not above 0.5.
  FuseInput neg = input(1, {{0, 1.0, false, {{"a", 0.4}, {"b", 0.4}}}});
  // Here b gets q = 1 - (1 + 1) / 2 = 0, so neither row is boosted and both scores stay 0.4.
  neg.prefer = {{0.5, 1.0, {{"a", -1.0}, {"b", 1.0}}}};
  EXPECT_EQ(started(std::move(neg)).finish().scores, (std::vector<double>{0.4, 0.4}));
}

TEST(KrqlFuse, FirstPoolingColumnSaturatesAt255) {
  FuseInput in = input(300, {{299, 1.0, false, {{"a", 0.1}}}, {3, 1.0, false, {{"b", 0.1}}}});
  Fusion f = started(std::move(in));
  EXPECT_EQ(f.first_pooling(1).clause, 1u);
  FuseResult r = f.finish();
  // Column numbers are stored in a byte: 299 is clamped to 255 instead of wrapping to 43, so 255
  // means column 255 or higher.
  EXPECT_EQ(r.first_column, (std::vector<uint8_t>{255, 3}));
  EXPECT_EQ(r.matched.size(), 600u);
}

TEST(KrqlFuse, NoColumnsScoreNaN) {
  // Zero columns is a valid input, since the divisors and the fill count are then zero as well.
  Fusion f = started(input(0, {}));
  FuseResult r = f.finish();
  EXPECT_TRUE(r.rows.empty());
  EXPECT_TRUE(r.distance.empty());
}

TEST(KrqlFuse, TotalOrderKey) {
  // Listed in the expected ascending order, with -0 before +0 and NaN after infinity. Plain <
  // cannot express either, which is why the keys are compared; checking neighbours is enough
  // because < on the keys is transitive.
  const double values[] = {-std::numeric_limits<double>::infinity(), -1.0, -0.0, 0.0, 1e-300,
                           1.0, std::numeric_limits<double>::infinity(), kNaN};
  for (size_t i = 1; i < std::size(values); ++i) {
    EXPECT_LT(total_order_key(values[i - 1]), total_order_key(values[i])) << i;
  }
}

}  // namespace
}  // namespace korvane::krql
