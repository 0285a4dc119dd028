// Sparse top-k (contract: sparse_search.h).
//
// Why the pruning is exact. Let a row's products be p_1 .. p_m (each w x q rounded to a
// float) and S their real sum. Its float score, summed left to right from +0, differs from S
// by at most gamma_m x (|p_1| + ... + |p_m|), gamma_m = m u / (1 - m u), u = 2^-24. A list
// bounds p from its largest and smallest weight (over the whole list, or over one range of
// slots; float rounding is monotone, so w <= w_max gives w q <= w_max q after rounding for
// q > 0), times the most postings one row has in that list (at least 0, since a row may not
// hold the term), and bounds |p| likewise. E = (M + 4) 2^-23 x (sum of the |p| bounds), M the
// most products a row can have, covers gamma_M with room for the double-precision sums of the
// bounds themselves. A float sum of any subset of a row's products, in any order, is also
// within E of its real value. So a row scores at most (sum of its lists' bounds) + E, or
// (float partial sum of some lists) + (bounds of the others) + 2E, and a row or range is
// skipped only when such a bound is below theta, the depth-th best float score so far: it
// could not enter, not even on a tie. Rows that are not skipped are scored in query order
// exactly as the exhaustive scan scores them. Bounds are used only while they stay far below
// the float range (no overflow, no infinities or NaNs in any score).
#include "ivf_rabitq/sparse/sparse_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <unordered_map>

namespace korvane::sparse {

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFFu;  // never a slot
// MaxScore leaves a long list out of its term-at-a-time pass while probing it for the rows
// that can still win costs less than accumulating it: a probe (a lookup in a slot-sorted
// list) is taken to cost this many accumulated postings (measured on a 1M-row Zipf set: 4 to
// 16 all within 5% of each other).
constexpr double kProbeCost = 8.0;
// Bounds at or beyond this disable pruning: float scores could then overflow.
constexpr double kBoundLimit = 1e36;

bool row_allowed(const SparseSource& src, uint32_t slot) {
  if (src.tombstones != nullptr && src.tombstones->contains(slot)) return false;
  return src.filter == nullptr || src.filter->matches(*src.columns, slot);
}

// Bounds on the contribution w x q, summed over up to `run` postings of one row, for weights
// in [min_w, max_w].
struct Bound {
  double hi = 0.0;   // upper bound on the (real) sum of the row's products, at least 0
  double abs = 0.0;  // upper bound on the sum of their magnitudes
};

Bound bound_of(float max_w, float min_w, float q, uint32_t run) {
  const float a = max_w * q;
  const float b = min_w * q;
  const double hi = std::max(a, b);
  Bound out;
  out.hi = hi > 0.0 ? hi * run : 0.0;
  out.abs = std::max(std::fabs(static_cast<double>(a)), std::fabs(static_cast<double>(b))) * run;
  return out;
}

// A bounded set of the best rows seen, worst on top.
class BestRows {
 public:
  explicit BestRows(uint64_t depth) : depth_(depth) {}
  uint64_t depth() const { return depth_; }
  bool full() const { return rows_.size() >= depth_; }
  const ScoredSlot& worst() const { return rows_.front(); }
  // Offers a row; true when it was kept.
  bool offer(ScoredSlot row) {
    if (!full()) {
      rows_.push_back(row);
      std::push_heap(rows_.begin(), rows_.end(), ranks_before);
      return true;
    }
    if (!ranks_before(row, rows_.front())) return false;
    std::pop_heap(rows_.begin(), rows_.end(), ranks_before);
    rows_.back() = row;
    std::push_heap(rows_.begin(), rows_.end(), ranks_before);
    return true;
  }
  std::vector<ScoredSlot> take_sorted() {
    std::sort(rows_.begin(), rows_.end(), ranks_before);
    return std::move(rows_);
  }

 private:
  uint64_t depth_;
  std::vector<ScoredSlot> rows_;
};

// One query pair whose term has main postings.
struct QueryList {
  const PreparedTerm* term = nullptr;
  float q = 0.0f;
};

struct PreparedQuery {
  std::vector<std::shared_ptr<const PreparedTerm>> hold;
  std::vector<QueryList> lists;  // in query order
  double abs_total = 0.0;        // bound on the sum of |w x q| over any row's products
  uint64_t max_products = 0;     // bound on the number of products of any row
};

PreparedQuery prepare_query(const SparseSource& src, std::span<const storage::SparseTerm> query) {
  PreparedQuery out;
  for (const storage::SparseTerm& pair : query) {
    std::span<const SparsePosting> stored = src.main->main_postings(pair.term);
    if (stored.empty()) continue;
    std::shared_ptr<const PreparedTerm> prepared =
        src.main->prepared().get(pair.term, stored, src.main_count);
    if (prepared->postings.empty()) continue;
    out.abs_total += bound_of(prepared->max_weight, prepared->min_weight, pair.weight,
                              prepared->max_run).abs;
    out.max_products += prepared->max_run;
    out.lists.push_back({prepared.get(), pair.weight});
    out.hold.push_back(std::move(prepared));
  }
  return out;
}

// The postings of `list` in range r: [first, last).
std::pair<uint32_t, uint32_t> range_postings(const QueryList& list, uint64_t r) {
  const PreparedTerm& t = *list.term;
  if (t.has_ranges()) return {t.range_begin[r], t.range_begin[r + 1]};
  const uint64_t lo = r << t.range_shift;
  const uint64_t hi = (r + 1) << t.range_shift;
  const SparsePosting* p = t.postings.data();
  const SparsePosting* e = p + t.postings.size();
  const SparsePosting* a =
      std::partition_point(p, e, [&](const SparsePosting& x) { return x.slot < lo; });
  const SparsePosting* b =
      std::partition_point(a, e, [&](const SparsePosting& x) { return x.slot < hi; });
  return {static_cast<uint32_t>(a - p), static_cast<uint32_t>(b - p)};
}

// Main rows by ranges of slots. Each range gets an upper bound on what any of its rows can
// score (the sum over the query's lists of the range's weight bounds); ranges are read best
// bound first, every row of a range scored term at a time in query order, until the next
// bound, padded by the rounding slack, is below the depth-th best score. A range whose
// padded bound equals that score is still read, so ties are settled by slot as always.
void walk_main(const SparseSource& src, PreparedQuery& pq, BestRows& best,
               SparseTopKStats& stats) {
  const std::vector<QueryList>& lists = pq.lists;
  if (lists.empty() || src.main_count == 0) return;
  const uint32_t shift = lists[0].term->range_shift;
  const uint64_t n_ranges = ((src.main_count - 1) >> shift) + 1;
  const double slack = static_cast<double>(pq.max_products + 4) * 0x1p-23 * pq.abs_total;

  std::vector<double> ub(n_ranges, 0.0);
  std::vector<uint8_t> hit(n_ranges, 0);
  for (const QueryList& l : lists) {
    const PreparedTerm& t = *l.term;
    const double run = t.max_run;
    if (t.has_ranges()) {
      for (uint64_t r = 0; r < n_ranges; ++r) {
        const float a = t.range_max[r] * l.q;
        const float b = t.range_min[r] * l.q;
        ub[r] += std::max(0.0, static_cast<double>(std::max(a, b))) * run;
        hit[r] |= static_cast<uint8_t>(t.range_begin[r + 1] != t.range_begin[r]);
      }
    } else {
      const std::span<const SparsePosting> p = t.postings;
      size_t i = 0;
      while (i < p.size()) {
        const uint64_t r = p[i].slot >> shift;
        float hi = p[i].weight;
        float lo = p[i].weight;
        for (++i; i < p.size() && (p[i].slot >> shift) == r; ++i) {
          hi = std::max(hi, p[i].weight);
          lo = std::min(lo, p[i].weight);
        }
        ub[r] += bound_of(hi, lo, l.q, t.max_run).hi;
        hit[r] = 1;
      }
    }
  }
  std::vector<uint32_t> order;
  for (uint64_t r = 0; r < n_ranges; ++r) {
    if (hit[r]) order.push_back(static_cast<uint32_t>(r));
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return ub[a] != ub[b] ? ub[a] > ub[b] : a < b;
  });

  const uint32_t width = 1u << shift;
  std::vector<float> acc(width, 0.0f);
  std::vector<uint64_t> touched((width + 63) / 64, 0);
  for (uint32_t r : order) {
    if (best.full() && ub[r] + slack < static_cast<double>(best.worst().score)) break;
    ++stats.steps;
    const uint64_t base = static_cast<uint64_t>(r) << shift;
    for (const QueryList& l : lists) {
      const auto [first, last] = range_postings(l, r);
      const SparsePosting* p = l.term->postings.data();
      for (uint32_t i = first; i < last; ++i) {
        const uint32_t off = static_cast<uint32_t>(p[i].slot - base);
        const float product = p[i].weight * l.q;
        acc[off] += product;
        touched[off >> 6] |= uint64_t{1} << (off & 63);
      }
      stats.postings_read += last - first;
    }
    for (size_t w = 0; w < touched.size(); ++w) {
      uint64_t bits = touched[w];
      touched[w] = 0;
      while (bits != 0) {
        const uint32_t off = static_cast<uint32_t>(w * 64 + std::countr_zero(bits));
        bits &= bits - 1;
        const ScoredSlot row{static_cast<uint32_t>(base + off), acc[off]};
        acc[off] = 0.0f;
        ++stats.rows_scored;
        if (best.full() && !ranks_before(row, best.worst())) continue;
        if (!row_allowed(src, row.slot)) continue;
        best.offer(row);
      }
    }
  }
}

// Per-thread accumulator of the term-at-a-time scans: a float score and a "touched" bit per
// main row, and the touched rows in first-touch order. Touched rows are visited through that
// list when they are few, and in slot order through the bits when they are many (the scores
// then stream from memory instead of being read at random). Grown to the largest segment the
// thread has queried; left all zero between queries.
class Accumulator {
 public:
  static Accumulator& for_thread(uint64_t n) {
    thread_local Accumulator acc;
    if (acc.score_.size() < n) {
      acc.score_.assign(n, 0.0f);
      acc.touched_.assign((n + 63) / 64, 0);
      acc.scored_.assign((n + 63) / 64, 0);
    }
    acc.n_ = n;
    return acc;
  }

  void add(uint32_t s, float product) {
    const uint64_t bit = uint64_t{1} << (s & 63);
    if ((touched_[s >> 6] & bit) == 0) {
      touched_[s >> 6] |= bit;
      rows_.push_back(s);
    }
    score_[s] += product;
  }
  bool empty() const { return rows_.empty(); }
  size_t size() const { return rows_.size(); }

  // Calls fn(slot, score) once for every touched row.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (dense()) {
      const size_t words = (n_ + 63) / 64;
      for (size_t w = 0; w < words; ++w) {
        for (uint64_t bits = touched_[w]; bits != 0; bits &= bits - 1) {
          const uint32_t s = static_cast<uint32_t>(w * 64 + std::countr_zero(bits));
          fn(s, score_[s]);
        }
      }
    } else {
      for (uint32_t s : rows_) fn(s, score_[s]);
    }
  }
  // for_each, leaving the accumulator all zero.
  template <typename Fn>
  void drain(Fn&& fn) {
    if (dense()) {
      const size_t words = (n_ + 63) / 64;
      for (size_t w = 0; w < words; ++w) {
        for (uint64_t bits = touched_[w]; bits != 0; bits &= bits - 1) {
          const uint32_t s = static_cast<uint32_t>(w * 64 + std::countr_zero(bits));
          fn(s, score_[s]);
          score_[s] = 0.0f;
        }
        touched_[w] = 0;
      }
    } else {
      for (uint32_t s : rows_) {
        fn(s, score_[s]);
        score_[s] = 0.0f;
        touched_[s >> 6] = 0;
      }
    }
    rows_.clear();
  }

  // Rows marked as scored exactly (max_score); unmark_all clears every mark.
  bool scored(uint32_t s) const { return (scored_[s >> 6] >> (s & 63)) & 1u; }
  void mark_scored(uint32_t s) {
    scored_[s >> 6] |= uint64_t{1} << (s & 63);
    marked_.push_back(s);
  }
  void unmark_all() {
    for (uint32_t s : marked_) scored_[s >> 6] = 0;
    marked_.clear();
  }

 private:
  // Measured on 1M rows: the list is faster up to about a quarter of the rows touched.
  bool dense() const { return rows_.size() > n_ / 4; }

  uint64_t n_ = 0;
  std::vector<float> score_;
  std::vector<uint64_t> touched_;
  std::vector<uint32_t> rows_;
  std::vector<uint64_t> scored_;
  std::vector<uint32_t> marked_;
};

// Every posting of every query pair, in query order and stored order, into the dense
// accumulator; then the best rows through the bounded heap, the tombstones and the filter
// checked only for rows that would enter it.
void term_at_a_time(const SparseSource& src, std::span<const storage::SparseTerm> query,
                    BestRows& best, SparseTopKStats& stats) {
  const uint64_t n = src.main_count;
  if (n == 0) return;
  Accumulator& acc = Accumulator::for_thread(n);
  for (const storage::SparseTerm& pair : query) {
    const std::span<const SparsePosting> postings = src.main->main_postings(pair.term);
    stats.postings_read += postings.size();
    const float q = pair.weight;
    for (const SparsePosting& p : postings) {
      if (p.slot >= n) continue;
      const float product = p.weight * q;
      acc.add(p.slot, product);
    }
  }
  uint64_t rows = 0;
  acc.drain([&](uint32_t s, float score) {
    ++rows;
    const ScoredSlot row{s, score};
    if (best.full() && !ranks_before(row, best.worst())) return;
    if (!row_allowed(src, s)) return;
    best.offer(row);
  });
  stats.rows_scored += rows;
}

// The run of postings of main row `slot` in a slot-sorted list: narrowed to the slot's range
// when the list keeps ranges, then a binary search.
std::span<const SparsePosting> find_run(const PreparedTerm& t, uint32_t slot) {
  const SparsePosting* p = t.postings.data();
  uint32_t first = 0;
  uint32_t last = static_cast<uint32_t>(t.postings.size());
  if (t.has_ranges()) {
    const uint64_t r = slot >> t.range_shift;
    first = t.range_begin[r];
    last = t.range_begin[r + 1];
  }
  const SparsePosting* lo = p + first;
  uint32_t len = last - first;
  while (len > 0) {
    const uint32_t half = len / 2;
    if (lo[half].slot < slot) {
      lo += half + 1;
      len -= half + 1;
    } else {
      len = half;
    }
  }
  const SparsePosting* hi = lo;
  const SparsePosting* end = p + last;
  while (hi != end && hi->slot == slot) ++hi;
  return {lo, hi};
}

// The exact score of main row `slot`: every list in query order, the row's run of postings
// in each, products rounded to float and added to a score starting at +0.
float exact_score(const std::vector<QueryList>& lists, uint32_t slot, SparseTopKStats& stats) {
  float score = 0.0f;
  for (const QueryList& l : lists) {
    for (const SparsePosting& p : find_run(*l.term, slot)) {
      const float product = p.weight * l.q;
      score += product;
      ++stats.postings_read;
    }
  }
  ++stats.rows_scored;
  return score;
}

// MaxScore over term-at-a-time partial sums. The lists split into accumulated ones (at first
// every list not longer than `long_list`, in query order) and the rest. A row that none of
// the accumulated lists holds scores at most R + E, R the sum of the rest's bounds; any other
// row at most (its partial sum) + R + 2E (the partial sum is a float sum of some of its
// products in another order than the score's, so within E of its real value). Seeding scores
// exactly the rows with the best partial sums, which gives theta, a lower bound of the final
// depth-th best score. While R + E is not below theta, the rest's list with the largest bound
// is accumulated too and the seeds are renewed. Then only rows whose partial sum + R + 2E
// reaches theta are looked at, best partial sum first: the rest's lists are probed for the
// row, largest bound first, dropping it as soon as its bound falls below theta, and the
// survivors are scored exactly in query order. Every bound is compared strictly (a row whose
// bound equals theta is still scored), so ties are settled by slot as always.
void max_score(const SparseSource& src, const PreparedQuery& pq, uint64_t long_list,
               BestRows& best, SparseTopKStats& stats) {
  const std::vector<QueryList>& lists = pq.lists;
  const uint64_t n = src.main_count;
  const size_t m = lists.size();
  if (m == 0 || n == 0) return;
  const double slack = static_cast<double>(pq.max_products + 4) * 0x1p-23 * pq.abs_total;
  const uint32_t shift = lists[0].term->range_shift;
  const uint64_t n_ranges = ((n - 1) >> shift) + 1;
  std::vector<double> ub(m);
  for (size_t i = 0; i < m; ++i) {
    const PreparedTerm& t = *lists[i].term;
    ub[i] = bound_of(t.max_weight, t.min_weight, lists[i].q, t.max_run).hi;
  }
  // Per range of slots, the bound of each list left out of the accumulation (made when the
  // list is first left out; a list without ranges bounds every range by its whole bound).
  std::vector<std::vector<double>> range_ub(m);
  auto range_bounds = [&](size_t i) -> const std::vector<double>& {
    std::vector<double>& out = range_ub[i];
    if (out.empty()) {
      const PreparedTerm& t = *lists[i].term;
      out.assign(n_ranges, ub[i]);
      if (t.has_ranges()) {
        for (uint64_t r = 0; r < n_ranges; ++r) {
          out[r] = bound_of(t.range_max[r], t.range_min[r], lists[i].q, t.max_run).hi;
        }
      }
    }
    return out;
  };
  std::vector<uint8_t> in(m, 0);  // accumulated
  // The sum of the left-out lists' bounds per range, and its largest value.
  std::vector<double> rest(n_ranges, 0.0);
  double rest_max = 0.0;
  auto update_rest = [&] {
    std::fill(rest.begin(), rest.end(), 0.0);
    for (size_t i = 0; i < m; ++i) {
      if (in[i]) continue;
      const std::vector<double>& b = range_bounds(i);
      for (uint64_t r = 0; r < n_ranges; ++r) rest[r] += b[r];
    }
    rest_max = 0.0;
    for (double v : rest) rest_max = std::max(rest_max, v);
  };
  // The left-out list with the largest bound (ties: the shorter, then the first); m when none.
  auto next_rest = [&] {
    size_t pick = m;
    for (size_t i = 0; i < m; ++i) {
      if (in[i]) continue;
      if (pick == m || ub[i] > ub[pick] ||
          (ub[i] == ub[pick] && lists[i].term->postings.size() <
                                    lists[pick].term->postings.size())) {
        pick = i;
      }
    }
    return pick;
  };
  auto bar = [&] {
    return best.full() ? static_cast<double>(best.worst().score) : -INFINITY;
  };

  Accumulator& acc = Accumulator::for_thread(n);
  bool any = false;
  auto accumulate = [&](size_t i) {
    const QueryList& l = lists[i];
    for (const SparsePosting& p : l.term->postings) {
      const float product = p.weight * l.q;
      acc.add(p.slot, product);
    }
    stats.postings_read += l.term->postings.size();
    any |= !l.term->postings.empty();
    in[i] = 1;
  };
  // Scores exactly the allowed rows with the best partial sums not scored yet.
  auto seed = [&] {
    BestRows top(best.depth());
    acc.for_each([&](uint32_t s, float partial) {
      const ScoredSlot row{s, partial};
      if (top.full() && !ranks_before(row, top.worst())) return;
      if (acc.scored(s) || !row_allowed(src, s)) return;
      top.offer(row);
    });
    for (const ScoredSlot& row : top.take_sorted()) {
      acc.mark_scored(row.slot);
      best.offer({row.slot, exact_score(lists, row.slot, stats)});
    }
  };
  // Whether a row with this partial sum can still reach theta.
  auto can_win = [&](uint32_t s, float partial, double theta) {
    return static_cast<double>(partial) + rest[s >> shift] + 2.0 * slack >= theta;
  };

  for (size_t i = 0; i < m; ++i) {
    if (lists[i].term->postings.size() <= long_list) accumulate(i);
  }
  if (!any) accumulate(next_rest());
  seed();
  for (size_t i = next_rest(); i < m; i = next_rest()) {
    if (!best.full()) {
      // Fewer allowed rows than the depth so far (a selective filter, or few rows): every
      // list is needed.
      for (size_t j = 0; j < m; ++j) {
        if (!in[j]) accumulate(j);
      }
      seed();
      break;
    }
    update_rest();
    const double theta = bar();
    if (rest_max + slack < theta) {
      // Enough to be exact. Stop unless probing the rows that can still win would cost more
      // than accumulating the next list.
      uint64_t c = 0;
      acc.for_each([&](uint32_t s, float partial) { c += can_win(s, partial, theta) ? 1 : 0; });
      if (static_cast<double>(c) * kProbeCost <=
          static_cast<double>(lists[i].term->postings.size())) {
        break;
      }
    }
    accumulate(i);
    seed();
  }

  update_rest();
  std::vector<uint32_t> rest_order;
  for (size_t i = 0; i < m; ++i) {
    if (!in[i]) rest_order.push_back(static_cast<uint32_t>(i));
  }
  std::stable_sort(rest_order.begin(), rest_order.end(),
                   [&](uint32_t a, uint32_t b) { return ub[a] > ub[b]; });
  struct Candidate {
    double bound;  // partial sum + bounds of the left-out lists + 2E
    uint32_t slot;
  };
  std::vector<Candidate> candidates;
  {
    const double theta = bar();
    acc.drain([&](uint32_t s, float partial) {
      if (can_win(s, partial, theta) && !acc.scored(s)) {
        candidates.push_back({static_cast<double>(partial) + rest[s >> shift] + 2.0 * slack, s});
      }
    });
  }
  acc.unmark_all();
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.bound != b.bound ? a.bound > b.bound : a.slot < b.slot;
  });
  for (const Candidate& c : candidates) {
    if (c.bound < bar()) break;
    // Probe the left-out lists, largest bound first, while the row can still win.
    const uint64_t r = c.slot >> shift;
    double bound = c.bound;
    bool out = false;
    for (uint32_t j : rest_order) {
      bound -= range_ub[j][r];
      for (const SparsePosting& p : find_run(*lists[j].term, c.slot)) {
        const float product = p.weight * lists[j].q;
        bound += product;
        ++stats.postings_read;
      }
      if (bound < bar()) {
        out = true;
        break;
      }
    }
    if (out) continue;
    const ScoredSlot row{c.slot, exact_score(lists, c.slot, stats)};
    if (best.full() && !ranks_before(row, best.worst())) continue;
    if (!row_allowed(src, c.slot)) continue;
    best.offer(row);
  }
}

// Every posting of every query term, term at a time; the reference the walk is held to.
void scan_main(const SparseSource& src, std::span<const storage::SparseTerm> query,
               std::vector<ScoredSlot>& out, SparseTopKStats& stats) {
  std::unordered_map<uint32_t, float> acc;
  std::vector<uint32_t> order;
  for (const storage::SparseTerm& pair : query) {
    for (const SparsePosting& p : src.main->main_postings(pair.term)) {
      ++stats.postings_read;
      if (p.slot >= src.main_count) continue;
      if (src.tombstones != nullptr && src.tombstones->contains(p.slot)) continue;
      auto [it, inserted] = acc.try_emplace(p.slot, 0.0f);
      if (inserted) order.push_back(p.slot);
      const float product = p.weight * pair.weight;
      it->second += product;
    }
  }
  for (uint32_t slot : order) {
    if (src.filter != nullptr && !src.filter->matches(*src.columns, slot)) continue;
    ++stats.rows_scored;
    out.push_back({slot, acc[slot]});
  }
}

// The delta rows' scores (slot = main_count + delta row number), tombstones and filter
// applied.
void scan_delta(const SparseSource& src, std::span<const storage::SparseTerm> query,
                std::vector<ScoredSlot>& out, SparseTopKStats& stats) {
  if (src.delta == nullptr) return;
  std::unordered_map<uint32_t, float> acc;
  std::vector<uint32_t> order;
  for (const storage::SparseTerm& pair : query) {
    src.delta->for_each_delta_posting(pair.term, [&](const SparsePosting& p) {
      const uint64_t slot = src.main_count + p.slot;
      if (slot >= kEnd) return;
      if (src.tombstones != nullptr && src.tombstones->contains(static_cast<uint32_t>(slot))) {
        return;
      }
      auto [it, inserted] = acc.try_emplace(static_cast<uint32_t>(slot), 0.0f);
      if (inserted) order.push_back(static_cast<uint32_t>(slot));
      const float product = p.weight * pair.weight;
      it->second += product;
    });
  }
  for (uint32_t slot : order) {
    if (src.filter != nullptr && !src.filter->matches(*src.columns, slot)) continue;
    ++stats.rows_scored;
    out.push_back({slot, acc[slot]});
  }
}

}  // namespace

void select_best(std::vector<ScoredSlot>& entries, uint64_t depth) {
  if (entries.size() > depth) {
    if (depth == 1) {
      ScoredSlot top = entries[0];
      for (const ScoredSlot& e : entries) {
        if (ranks_before(e, top)) top = e;
      }
      entries.assign(1, top);
    } else {
      const auto cut = entries.begin() + static_cast<std::ptrdiff_t>(depth);
      std::nth_element(entries.begin(), cut, entries.end(), ranks_before);
      entries.erase(cut, entries.end());
    }
  }
  std::sort(entries.begin(), entries.end(), ranks_before);
}

std::vector<ScoredSlot> sparse_top_k(const SparseSource& source,
                                     std::span<const storage::SparseTerm> query, uint64_t depth,
                                     SparseStrategy strategy, SparseTopKStats* stats) {
  SparseTopKStats local;
  SparseTopKStats& st = stats != nullptr ? *stats : local;
  st = SparseTopKStats{};
  if (depth == 0 || query.empty()) return {};

  std::vector<ScoredSlot> rows;
  if (strategy == SparseStrategy::kExhaustive) {
    scan_main(source, query, rows, st);
  } else {
    const uint64_t long_list = long_list_threshold(source.main_count);
    if (strategy == SparseStrategy::kAuto) {
      // Term at a time is exact as it goes; MaxScore pays for the lookups only when a list
      // is long enough to be worth skipping.
      bool any_long = false;
      for (const storage::SparseTerm& pair : query) {
        any_long |= source.main->main_postings(pair.term).size() > long_list;
      }
      strategy = any_long ? SparseStrategy::kMaxScore : SparseStrategy::kTermAtATime;
    }
    BestRows best(depth);
    bool walked = false;
    if (strategy == SparseStrategy::kRanges || strategy == SparseStrategy::kMaxScore) {
      PreparedQuery pq = prepare_query(source, query);
      if (pq.abs_total < kBoundLimit) {
        if (strategy == SparseStrategy::kRanges) {
          walk_main(source, pq, best, st);
        } else {
          max_score(source, pq, long_list, best, st);
        }
        walked = true;
        st.pruned = true;
      }
    }
    if (!walked) term_at_a_time(source, query, best, st);
    rows = best.take_sorted();
  }
  scan_delta(source, query, rows, st);
  select_best(rows, depth);
  return rows;
}

}  // namespace korvane::sparse
