// The fusion's arithmetic: pooling, clause hits, ban, gates, fills, scores, prefer boosts and
// the selection, in the order the host's own fusion applies them (so a host can check one
// against the other bit for bit).
#include "krql_fuse/fuse.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "ivf_rabitq/base/strings.h"

namespace korvane::krql {

namespace {

// Merges the hit lists of several clauses into one set of rows, then scores and selects them. Rows
// are numbered in the order their ids first appear, and this number indexes the per-row vectors
// and the column-major matrices shared by all phases. Pooling sizes these, so it runs before
// anything else. NaN marks a cell without a distance, while separate byte flags decide whether the
// cell counts in a score. Excluded rows keep their place and are dropped only at the selection,
// which also moves the matrices out and so must come last.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

int64_t total_order_key(double value) {
  const int64_t bits = std::bit_cast<int64_t>(value);
  // Negative values have their magnitude bits flipped, so larger magnitudes sort lower.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// --- ColumnFill ---------------------------------------------------------------------------

ColumnFill::ColumnFill(size_t n_rows) : best_(n_rows, kNaN), weight_(n_rows, 0.0) {}

void ColumnFill::add_query(double weight, std::span<const float> distances) {
  for (size_t i = 0; i < best_.size() && i < distances.size(); ++i) {
    const double d = static_cast<double>(distances[i]);
    if (std::isnan(d)) continue;
    // The comparison is strict, so on a tie the earlier query keeps its weight: 0.5 at weight 2,
    // then 0.5 at weight 3, leaves weight 2.
    if (std::isnan(best_[i]) || d < best_[i]) {
      best_[i] = d;
      weight_[i] = weight;
    }
  }
}

void ColumnFill::add_query(double weight, std::span<const size_t> rows,
                           std::span<const float> distances) {
  for (size_t k = 0; k < rows.size() && k < distances.size(); ++k) {
    const size_t i = rows[k];
    const double d = static_cast<double>(distances[k]);
    // Indices beyond the fill are skipped, and a row that no query names stays NaN, which
    // apply_fill reads as nothing found.
    if (i >= best_.size() || std::isnan(d)) continue;
    if (std::isnan(best_[i]) || d < best_[i]) {
      best_[i] = d;
      weight_[i] = weight;
    }
  }
}

// --- Fusion -------------------------------------------------------------------------------

Result<Fusion> Fusion::start(FuseInput input) {
  // Later phases index the divisors and worst hits by clause column without a check, so both tests
  // must pass before pooling.
  if (input.divs.size() != input.n_cols || input.n_fill_entries != input.n_cols) {
    return Error::invalid_input(str_cat("krql_fuse: ", input.n_cols, " columns, ",
                                        input.divs.size(), " divisors, ", input.n_fill_entries,
                                        " fill entries"));
  }
  for (const Clause& clause : input.clauses) {
    if (clause.column >= input.n_cols) {
      return Error::invalid_input(
          str_cat("krql_fuse: clause column ", clause.column, " >= ", input.n_cols));
    }
  }
  // The input must reach its final owner before pool runs, because row_of_ views the id strings
  // inside it. Moving the fusion afterwards keeps those views valid, since a moved vector hands
  // over its elements in place.
  Fusion fusion(std::move(input));
  fusion.pool();
  fusion.apply_clause_hits();
  fusion.apply_ban();
  fusion.apply_gates();
  return fusion;
}

void Fusion::pool() {
  for (size_t c = 0; c < input_.clauses.size(); ++c) {
    const std::vector<Hit>& hits = input_.clauses[c].hits;
    for (size_t h = 0; h < hits.size(); ++h) {
      // ids_.size() is read before the push below, so it is the new row's index. The key views the
      // input's string and not the copy in ids_, whose strings may move when that vector grows.
      auto [it, inserted] = row_of_.try_emplace(std::string_view(hits[h].id), ids_.size());
      if (!inserted) continue;
      ids_.push_back(hits[h].id);
      first_.push_back({c, h});
    }
  }
  const size_t cells = n_cols() * ids_.size();
  distance_.assign(cells, kNaN);
  weight_.assign(cells, 0.0);
  matched_.assign(cells, 0);
  filled_.assign(cells, 0);
  excluded_.assign(ids_.size(), 0);
  worst_.assign(n_cols(), WorstHit{});
  if (input_.gates) {
    // These two stay empty without gates, so every access to them must be guarded by input_.gates.
    required_hit_.assign(cells, 0);
    should_count_.assign(ids_.size(), 0);
  }
}

void Fusion::apply_clause_hits() {
  // The clause that last counted a row as a should hit: a clause counts a row once, however
  // often it returned the id.
  std::vector<size_t> counted_by(input_.gates ? ids_.size() : 0, SIZE_MAX);
  for (size_t ci = 0; ci < input_.clauses.size(); ++ci) {
    const Clause& clause = input_.clauses[ci];
    const size_t c = static_cast<size_t>(clause.column);
    const double div = input_.divs[c];
    std::optional<double> clause_worst;
    for (const Hit& hit : clause.hits) {
      // The lookup cannot miss, as pool entered the id of every clause hit.
      const size_t r = row_of_.find(std::string_view(hit.id))->second;
      const size_t at = cell(c, r);
      const double d = hit.distance / div;
      // The matched test lets the first hit in: the cell starts as NaN, and d < NaN is false. With
      // divisor 2, hits at 8 and then 5 store 4 and then 2.5, each with its clause's weight.
      if (matched_[at] == 0 || d < distance_[at]) {
        distance_[at] = d;
        weight_[at] = clause.weight;
      }
      matched_[at] = 1;
      if (input_.gates) {
        if (clause.required) {
          // A flag per cell, not a counter: two required clauses on one column count as one match
          // in apply_gates.
          required_hit_[at] = 1;
        } else if (counted_by[r] != ci) {
          counted_by[r] = ci;
          // Should hits count per clause, so two should clauses on the same column that both
          // return the row add 2.
          ++should_count_[r];
        }
      }
      if (!std::isnan(d) && (!clause_worst || d > *clause_worst)) clause_worst = d;
    }
    WorstHit& worst = worst_[c];
    // Ties keep the earlier clause's weight. A column whose distances are all NaN never gets a
    // worst hit, and rows_to_fill then returns nothing for it.
    if (clause_worst && (!worst.present || *clause_worst > worst.distance)) {
      worst = {true, clause.weight, *clause_worst};
    }
  }
}

void Fusion::apply_ban() {
  if (input_.ban.empty()) return;
  // The set views the strings in input_.ban, which stay unchanged while it exists. Banned ids that
  // were never pooled have no effect.
  const std::unordered_set<std::string_view> ban(input_.ban.begin(), input_.ban.end());
  for (size_t r = 0; r < ids_.size(); ++r) {
    if (ban.contains(ids_[r])) excluded_[r] = 1;
  }
}

void Fusion::apply_gates() {
  if (!input_.gates) return;
  const Gates& g = *input_.gates;
  for (size_t r = 0; r < ids_.size(); ++r) {
    uint64_t k = 0;
    // Sums 0/1 flags, giving the number of distinct columns with a required hit. With all_required
    // at 3, a row hit in two of them has k = 2 and fails.
    for (size_t c = 0; c < n_cols(); ++c) k += required_hit_[cell(c, r)];
    const bool fails = (g.all_required != 0 && k < g.all_required) ||
                       (g.minimum_required_match && k < *g.minimum_required_match) ||
                       (input_.has_should && g.minimum_should_match != 0 &&
                        should_count_[r] < g.minimum_should_match);
    // Only ever sets the flag, so a row that passes the gates stays excluded if it was banned.
    if (fails) excluded_[r] = 1;
  }
}

std::vector<size_t> Fusion::rows_to_fill(size_t column) const {
  std::vector<size_t> rows;
  if (column >= n_cols() || !worst_[column].present) return rows;
  for (size_t r = 0; r < ids_.size(); ++r) {
    // Looks at matched cells, not filled ones, so asking again after apply_fill returns the same
    // rows.
    if (matched_[cell(column, r)] == 0 && excluded_[r] == 0) rows.push_back(r);
  }
  return rows;
}

// Requires a column below n_cols, and a fill whose entry i belongs to rows[i]; surplus entries on
// either side are ignored.
void Fusion::apply_fill(size_t column, std::span<const size_t> rows, const ColumnFill& fill) {
  const WorstHit& worst = worst_[column];
  const double div = input_.divs[column];
  std::span<const double> best = fill.distances();
  std::span<const double> weights = fill.weights();
  for (size_t i = 0; i < rows.size() && i < best.size(); ++i) {
    const size_t at = cell(column, rows[i]);
    if (std::isnan(best[i])) {
      // The worst hit was already divided by the divisor in apply_clause_hits, whereas the fill's
      // distances are raw and are divided below.
      distance_[at] = worst.distance;
      weight_[at] = worst.weight;
    } else {
      distance_[at] = best[i] / div;
      weight_[at] = weights[i];
    }
    filled_[at] = 1;
  }
}

std::vector<double> Fusion::scores() const {
  std::vector<double> out(ids_.size(), kNaN);
  for (size_t r = 0; r < ids_.size(); ++r) {
    double w_sum = 0.0;
    double wd_sum = 0.0;
    double d_sum = 0.0;
    size_t n = 0;
    for (size_t c = 0; c < n_cols(); ++c) {
      const size_t at = cell(c, r);
      // An empty cell holds NaN and would turn the whole sum into NaN.
      if (matched_[at] == 0 && filled_[at] == 0) continue;
      w_sum += weight_[at];
      wd_sum += weight_[at] * distance_[at];
      d_sum += distance_[at];
      ++n;
    }
    // A NaN weight sum also takes the weighted branch (NaN != 0).
    if (w_sum != 0.0) {
      // Weights 1 and 3 with distances 2 and 4 give (2 + 12) / 4 = 3.5.
      out[r] = wd_sum / w_sum;
    } else if (n > 0) {
      // Weights that sum to zero, such as 1 and -1, cannot be divided by, so the plain mean is
      // used.
      out[r] = d_sum / static_cast<double>(n);
    }
  }
  return out;
}

void Fusion::apply_prefer(std::vector<double>& scores) const {
  for (const PreferClause& p : input_.prefer) {
    // Also protects the read of norm[0] below.
    if (p.hits.empty()) continue;
    std::vector<double> norm(p.hits.size());
    for (size_t i = 0; i < p.hits.size(); ++i) norm[i] = p.hits[i].distance / p.divisor;
    // First-wins minimum and maximum: a later value replaces only when strictly smaller
    // (larger), as the host's min() and max() do, so NaNs are placed the same way.
    double lo = norm[0];
    double hi = norm[0];
    for (size_t i = 1; i < norm.size(); ++i) {
      if (norm[i] < lo) lo = norm[i];
      if (norm[i] > hi) hi = norm[i];
    }
    const double spread = norm.size() == 1 ? 0.0 : hi - lo;
    // Equal distances have no spread; a scale of 1 avoids dividing by zero.
    const double scale = spread == 0.0 ? 1.0 : spread;
    for (size_t i = 0; i < p.hits.size(); ++i) {
      auto it = row_of_.find(std::string_view(p.hits[i].id));
      if (it == row_of_.end()) continue;
      const double d = 0.0 > norm[i] ? 0.0 : norm[i];
      const double q = 1.0 - (d - lo) / scale;
      // Normalised distances 1, 2 and 3 give q = 1, 0.5 and 0, so only the first is boosted; a
      // boost of 0.25 multiplies its score by 0.75, which is better because lower wins. Boosts
      // from several clauses multiply.
      if (q > 0.5) scores[it->second] = (1.0 - q * p.boost) * scores[it->second];
    }
  }
}

FuseResult Fusion::finish() {
  std::vector<double> score = scores();
  apply_prefer(score);

  FuseResult out;
  std::vector<size_t> candidates;
  bool any_nan = false;
  for (size_t r = 0; r < ids_.size(); ++r) {
    if (excluded_[r] != 0) continue;
    candidates.push_back(r);
    any_nan = any_nan || std::isnan(score[r]);
  }
  const uint64_t top = input_.top.value_or(0);
  // One NaN score among the candidates turns the cut off, and all of them are returned.
  if (top > 0 && candidates.size() > top && !any_nan) {
    std::vector<int64_t> keys(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) keys[i] = total_order_key(score[candidates[i]]);
    // nth_element reorders its input, so it works on a copy; keys must stay aligned with
    // candidates.
    std::vector<int64_t> sorted = keys;
    const auto nth = sorted.begin() + static_cast<std::ptrdiff_t>(top - 1);
    std::nth_element(sorted.begin(), nth, sorted.end());
    // With top 2 and scores 1, 3, 3, 5 the cut is the key of 3, and three rows are returned.
    const int64_t cut = *nth;
    // Every candidate tied with the top-th score stays.
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (keys[i] <= cut) out.rows.push_back(candidates[i]);
    }
  } else {
    out.rows = std::move(candidates);
  }
  out.scores.reserve(out.rows.size());
  for (size_t r : out.rows) out.scores.push_back(score[r]);

  out.first_column.resize(ids_.size());
  for (size_t r = 0; r < ids_.size(); ++r) {
    // Covers every pooled row, excluded ones too, so it is indexed by row and not by position in
    // out.rows.
    const uint64_t c = input_.clauses[first_[r].clause].column;
    out.first_column[r] = c > 254 ? uint8_t{255} : static_cast<uint8_t>(c);
  }
  // The scores above read these matrices, so they are moved out last, and finish can run only
  // once.
  out.distance = std::move(distance_);
  out.weight = std::move(weight_);
  out.matched = std::move(matched_);
  out.filled = std::move(filled_);
  return out;
}

}  // namespace korvane::krql
