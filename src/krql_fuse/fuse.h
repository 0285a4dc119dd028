// The multi-column fusion of a KRQL query: pools the rows that the match, must and should
// clauses returned, builds per-column distance and weight matrices, applies the gates and
// the ban list, takes filled distances for the rows a column did not return, scores every
// row (lower is better), applies prefer boosts and keeps the best rows.
//
// The fusion runs in phases so that the caller can do the lookups in between, outside any
// lock it holds: Fusion::start (validation, pooling, clause hits, ban, gates), then for each
// column that needs it rows_to_fill, a ColumnFill fed with one distance per row and query,
// and apply_fill, then finish. All arithmetic is single-threaded and in float64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ivf_rabitq/base/result.h"

namespace korvane::krql {

struct Hit {
  std::string id;
  double distance = 0.0;
};

// A match, must or should clause on one column.
struct Clause {
  uint64_t column = 0;
  double weight = 0.0;
  bool required = false;  // the clause's column must match
  std::vector<Hit> hits;
};

struct Gates {
  uint64_t all_required = 0;  // distinct required columns in "all" mode, else 0
  std::optional<uint64_t> minimum_required_match;
  uint64_t minimum_should_match = 0;
};

// A clause that only boosts rows already pooled.
struct PreferClause {
  double boost = 0.0;
  double divisor = 0.0;
  std::vector<Hit> hits;
};

struct FuseInput {
  uint64_t n_cols = 0;
  std::vector<Clause> clauses;  // in query order
  std::vector<double> divs;     // per column: the divisor that normalises its distances
  size_t n_fill_entries = 0;    // the caller's per-column fill entries (must be n_cols)
  std::vector<std::string> ban;
  std::optional<Gates> gates;
  bool has_should = false;
  std::vector<PreferClause> prefer;
  std::optional<uint64_t> top;  // nullopt or 0: keep every candidate
};

// Where a pooled row was first seen.
struct FirstPooling {
  size_t clause = 0;
  size_t hit = 0;
};

// Per row of one fill job: the smallest distance over the column's queries and the weight of
// the query that gave it. The first query starts the comparison; a NaN never replaces a
// number.
class ColumnFill {
 public:
  explicit ColumnFill(size_t n_rows);
  // One distance per row for a query of weight `weight`; NaN where no source answered.
  void add_query(double weight, std::span<const float> distances);
  // The same for the subset `rows` (indices into this fill's rows), distances[i] for rows[i].
  void add_query(double weight, std::span<const size_t> rows, std::span<const float> distances);
  std::span<const double> distances() const { return best_; }
  std::span<const double> weights() const { return weight_; }

 private:
  std::vector<double> best_;
  std::vector<double> weight_;
};

struct FuseResult {
  std::vector<size_t> rows;          // returned rows: indices into the pooled ids, ascending
  std::vector<double> scores;        // one per returned row
  std::vector<double> distance;      // n_cols x n_rows, column-major: cell (c, r) at c*R + r
  std::vector<double> weight;        // the same layout
  std::vector<uint8_t> matched;      // the same layout, 0 or 1
  std::vector<uint8_t> filled;       // the same layout, 0 or 1
  std::vector<uint8_t> first_column; // per row: the column that first pooled it, 255 above 254
};

class Fusion {
 public:
  // Validates and runs pooling, clause hits, ban and gates. Errors (kInvalidInput):
  // "krql_fuse: {n_cols} columns, {divs} divisors, {fill entries} fill entries" and
  // "krql_fuse: clause column {c} >= {n_cols}".
  [[nodiscard]] static Result<Fusion> start(FuseInput input);

  size_t n_rows() const { return ids_.size(); }
  size_t n_cols() const { return static_cast<size_t>(input_.n_cols); }
  // The pooled ids, in pooling order.
  const std::vector<std::string>& pooled_ids() const { return ids_; }
  const FirstPooling& first_pooling(size_t row) const { return first_[row]; }
  bool excluded(size_t row) const { return excluded_[row] != 0; }
  bool has_worst_hit(size_t column) const { return worst_[column].present; }

  // The rows column `column` needs filled, ascending: not matched in it and not excluded;
  // none when the column has no worst hit (it returned nothing with a distance).
  std::vector<size_t> rows_to_fill(size_t column) const;
  // Stores a fill of `rows` (as rows_to_fill gave them) in `column`: the fill's distance
  // divided by the column's divisor and the query's weight, or the column's worst hit where
  // the fill found nothing. Marks the cells filled.
  void apply_fill(size_t column, std::span<const size_t> rows, const ColumnFill& fill);

  // Scores, prefer boosts and the selection. Leaves the fusion's matrices moved out.
  FuseResult finish();

 private:
  struct WorstHit {
    bool present = false;
    double weight = 0.0;
    double distance = 0.0;
  };

  explicit Fusion(FuseInput input) : input_(std::move(input)) {}
  size_t cell(size_t column, size_t row) const { return column * ids_.size() + row; }
  void pool();
  void apply_clause_hits();
  void apply_ban();
  void apply_gates();
  std::vector<double> scores() const;
  void apply_prefer(std::vector<double>& scores) const;

  FuseInput input_;
  std::vector<std::string> ids_;
  std::unordered_map<std::string_view, size_t> row_of_;  // views the clauses' hit ids
  std::vector<FirstPooling> first_;
  std::vector<double> distance_;
  std::vector<double> weight_;
  std::vector<uint8_t> matched_;
  std::vector<uint8_t> filled_;
  std::vector<uint8_t> required_hit_;
  std::vector<uint64_t> should_count_;
  std::vector<uint8_t> excluded_;
  std::vector<WorstHit> worst_;
};

// An order on doubles that agrees with their bits' total order (-0 before +0, negative NaNs
// first, positive NaNs last): a < b exactly when total_order_key(a) < total_order_key(b).
int64_t total_order_key(double value);

}  // namespace korvane::krql
