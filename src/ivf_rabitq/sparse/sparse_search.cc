// Sparse top-k (contract: sparse_search.h).
//
// Why the pruning is exact. Let a row's products be p_1 .. p_m (each w x q rounded to a
// float) and S their real sum. Its float score, summed left to right from +0, differs from S
// by at most gamma_m x (|p_1| + ... + |p_m|), gamma_m = m u / (1 - m u), u = 2^-24. Each
// cursor bounds p (from its list's or block's largest and smallest weight: float rounding is
// monotone, so w <= w_max gives w q <= w_max q after rounding for q > 0) and |p|, times the
// most postings one row has in that list. E = (M + 4) 2^-23 x (sum of the |p| bounds), M
// the most products a row can have, covers gamma_M with room for the double-precision sums
// of the bounds themselves. A row is dropped only when (real sum of its known products) +
// (bounds of the lists not read yet) + E <= theta, the depth-th best float score so far: its
// float score is then at most theta, and as rows are visited in slot order a tie with theta
// loses to the lower slot already kept. Rows that survive are scored in query order exactly
// as the exhaustive scan scores them. Bounds are used only while they stay far below the
// float range (no overflow, no infinities or NaNs in any score).
#include "ivf_rabitq/sparse/sparse_search.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

namespace korvane::sparse {

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFFu;  // never a slot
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

struct Cursor {
  const PreparedTerm* term = nullptr;
  float q = 0.0f;
  uint32_t size = 0;
  uint32_t pos = 0;      // first posting of the current run
  uint32_t run_end = 0;  // one past it
  uint32_t block = 0;    // the block holding pos
  uint32_t slot = kEnd;  // the run's slot; kEnd past the end
  double ub = 0.0;       // bound on what this list adds to any row
  // The run found for the row being evaluated (length 0: the row is not in this list).
  uint32_t found_begin = 0;
  uint32_t found_len = 0;

  uint32_t block_start(uint32_t b) const { return b == 0 ? 0 : term->blocks[b - 1].end; }

  // Loads the run starting at pos (which lies inside `block`).
  void load_run() {
    if (pos >= size) {
      slot = kEnd;
      run_end = size;
      return;
    }
    const SparsePosting* p = term->postings.data();
    slot = p[pos].slot;
    const uint32_t limit = term->blocks[block].end;  // runs never straddle blocks
    uint32_t e = pos + 1;
    while (e < limit && p[e].slot == slot) ++e;
    run_end = e;
  }

  void start() {
    size = static_cast<uint32_t>(term->postings.size());
    pos = 0;
    block = 0;
    load_run();
  }

  void next_run() {
    pos = run_end;
    if (pos >= size) {
      slot = kEnd;
      return;
    }
    if (pos >= term->blocks[block].end) ++block;
    load_run();
  }

  // Moves to the first run whose slot is at least `target` (targets never decrease).
  void seek(uint32_t target) {
    if (slot >= target) return;
    const std::vector<PostingBlock>& blocks = term->blocks;
    const uint32_t n = static_cast<uint32_t>(blocks.size());
    uint32_t start_pos = pos;
    if (blocks[block].last_slot < target) {
      // Gallop over whole blocks, then bisect.
      uint32_t lo = block;
      uint32_t step = 1;
      uint32_t hi = lo + 1;
      while (hi < n && blocks[hi].last_slot < target) {
        lo = hi;
        step <<= 1;
        hi = lo + step;
      }
      hi = std::min(hi, n);
      const auto first = blocks.begin() + lo + 1;
      const auto found = std::partition_point(
          first, blocks.begin() + hi, [&](const PostingBlock& b) { return b.last_slot < target; });
      block = static_cast<uint32_t>(found - blocks.begin());
      if (block >= n) {
        block = n - 1;
        pos = size;
        slot = kEnd;
        return;
      }
      start_pos = block_start(block);
    }
    const SparsePosting* p = term->postings.data();
    const SparsePosting* it = std::partition_point(
        p + start_pos, p + blocks[block].end,
        [&](const SparsePosting& x) { return x.slot < target; });
    pos = static_cast<uint32_t>(it - p);
    load_run();
  }

  // Records the current run as this row's postings; returns the real sum of its products.
  double take_run() {
    found_begin = pos;
    found_len = run_end - pos;
    double sum = 0.0;
    const SparsePosting* p = term->postings.data();
    for (uint32_t i = pos; i < run_end; ++i) sum += static_cast<double>(p[i].weight * q);
    return sum;
  }
};

// A bounded set of the best rows seen, worst on top.
class BestRows {
 public:
  explicit BestRows(uint64_t depth) : depth_(depth) {}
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

struct PreparedQuery {
  std::vector<std::shared_ptr<const PreparedTerm>> hold;
  std::vector<Cursor> cursors;  // in query order
  double abs_total = 0.0;
  uint64_t max_products = 0;
};

PreparedQuery prepare_query(const SparseSource& src, std::span<const storage::SparseTerm> query) {
  PreparedQuery out;
  for (const storage::SparseTerm& pair : query) {
    std::span<const SparsePosting> stored = src.main->main_postings(pair.term);
    if (stored.empty()) continue;
    std::shared_ptr<const PreparedTerm> prepared =
        src.main->prepared().get(pair.term, stored, src.main_count);
    if (prepared->postings.empty()) continue;
    Cursor c;
    c.term = prepared.get();
    c.q = pair.weight;
    const Bound b = bound_of(prepared->max_weight, prepared->min_weight, pair.weight,
                             prepared->max_run);
    c.ub = b.hi;
    out.abs_total += b.abs;
    out.max_products += prepared->max_run;
    out.cursors.push_back(c);
    out.hold.push_back(std::move(prepared));
  }
  return out;
}

// The pruned document-at-a-time walk over main rows.
void walk_main(const SparseSource& src, PreparedQuery& pq, BestRows& best,
               SparseTopKStats& stats) {
  std::vector<Cursor>& cur = pq.cursors;
  const size_t m = cur.size();
  if (m == 0) return;
  const double slack = static_cast<double>(pq.max_products + 4) * 0x1p-23 * pq.abs_total;
  // Cursors by bound ascending; prefix[j] bounds what the first j of them add together.
  std::vector<uint32_t> by_ub(m);
  for (uint32_t i = 0; i < m; ++i) by_ub[i] = i;
  std::stable_sort(by_ub.begin(), by_ub.end(),
                   [&](uint32_t a, uint32_t b) { return cur[a].ub < cur[b].ub; });
  std::vector<double> prefix(m + 1, 0.0);
  for (size_t j = 0; j < m; ++j) prefix[j + 1] = prefix[j] + cur[by_ub[j]].ub;
  for (Cursor& c : cur) c.start();

  // Lists by_ub[0 .. ne) are non-essential: a row found only in them cannot beat theta.
  size_t ne = 0;
  double theta = -INFINITY;
  float theta_score = 0.0f;
  bool full = best.full();
  auto raise_theta = [&] {
    if (!best.full()) return;
    full = true;
    theta_score = best.worst().score;
    theta = theta_score;
    while (ne < m && prefix[ne + 1] + slack <= theta) ++ne;
  };
  raise_theta();

  while (ne < m) {
    uint32_t d = kEnd;
    for (size_t j = ne; j < m; ++j) d = std::min(d, cur[by_ub[j]].slot);
    if (d == kEnd) break;

    if (full) {
      // Whole blocks: rows up to the nearest block end of the essential lists take at most
      // their current blocks' bounds from those lists.
      double bm = prefix[ne] + slack;
      uint32_t limit = kEnd;
      for (size_t j = ne; j < m; ++j) {
        const Cursor& c = cur[by_ub[j]];
        if (c.slot == kEnd) continue;
        const PostingBlock& b = c.term->blocks[c.block];
        bm += bound_of(b.max_weight, b.min_weight, c.q, c.term->max_run).hi;
        limit = std::min(limit, b.last_slot);
      }
      if (bm <= theta) {
        for (size_t j = ne; j < m; ++j) {
          Cursor& c = cur[by_ub[j]];
          if (c.slot <= limit) c.seek(limit + 1);
        }
        continue;
      }
    }

    double partial = 0.0;
    for (size_t j = 0; j < m; ++j) cur[j].found_len = 0;
    for (size_t j = ne; j < m; ++j) {
      Cursor& c = cur[by_ub[j]];
      if (c.slot == d) {
        partial += c.take_run();
        stats.postings_read += c.found_len;
      }
    }
    bool alive = true;
    if (full) {
      for (size_t j = ne; j-- > 0;) {
        if (partial + prefix[j + 1] + slack <= theta) {
          alive = false;
          break;
        }
        Cursor& c = cur[by_ub[j]];
        c.seek(d);
        if (c.slot == d) {
          partial += c.take_run();
          stats.postings_read += c.found_len;
        }
      }
      if (alive && partial + slack <= theta) alive = false;
    }
    if (alive && row_allowed(src, d)) {
      float score = 0.0f;
      for (const Cursor& c : cur) {
        const SparsePosting* p = c.term->postings.data();
        for (uint32_t i = c.found_begin; i < c.found_begin + c.found_len; ++i) {
          const float product = p[i].weight * c.q;
          score += product;
        }
      }
      ++stats.rows_scored;
      if (best.offer({d, score})) raise_theta();
    }
    for (Cursor& c : cur) {
      if (c.slot == d) c.next_run();
    }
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
  bool walked = false;
  if (strategy == SparseStrategy::kAuto) {
    PreparedQuery pq = prepare_query(source, query);
    if (pq.abs_total < kBoundLimit) {
      BestRows best(depth);
      walk_main(source, pq, best, st);
      rows = best.take_sorted();
      walked = true;
      st.pruned = true;
    }
  }
  if (!walked) scan_main(source, query, rows, st);
  scan_delta(source, query, rows, st);
  select_best(rows, depth);
  return rows;
}

}  // namespace korvane::sparse
