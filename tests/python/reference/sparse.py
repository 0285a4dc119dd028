"""Sparse scores and Reciprocal Rank Fusion in 32-bit floats, written out from their
definitions: the expected values the module's sparse_search and search_hybrid must return bit
for bit."""
import numpy as np

F32 = np.float32


def score(row_pairs, query):
    """The dot product of a row's (term, weight) list and a query, in float32: for each query
    pair in order (a repeated term counts each time), for each of the row's pairs with that
    term in the row's order, the product is rounded to float32 and added to a float32 score
    that starts at 0. None when the row shares no term with the query."""
    acc = None
    for term, q in query:
        for t, w in row_pairs:
            if t == term:
                product = F32(F32(w) * F32(q))
                acc = F32((F32(0.0) if acc is None else acc) + product)
    return acc


def _key(value):
    """float32 total order: for negative values every bit but the sign inverted."""
    bits = int(np.array([value], dtype=np.float32).view(np.int32)[0])
    return bits ^ 0x7FFFFFFF if bits < 0 else bits


def top_k(rows, query, k, slot, keep=None):
    """The best k (id, score) of `rows` (id -> pairs) by score descending in float32 total
    order, equal scores by the lower slot (`slot`: id -> slot). `keep` (id -> bool) restricts
    the rows."""
    scored = []
    for ident, pairs in rows.items():
        if keep is not None and not keep(ident):
            continue
        s = score(pairs, query)
        if s is not None:
            scored.append((-_key(s), slot[ident], ident, float(s)))
    scored.sort()
    return [(ident, s) for _, _, ident, s in scored[:k]]


def rrf(dense_ids, sparse_ids, rrf_k, k, slot):
    """Reciprocal Rank Fusion: rank r (from 0) of each list adds 1 / (r + rrf_k + 1), the sum
    and the quotient in float32; best k by fused score descending, ties by the lower slot."""
    fused = {}
    for ranked in (dense_ids, sparse_ids):
        for r, ident in enumerate(ranked):
            share = F32(1.0) / F32(F32(F32(r) + F32(rrf_k)) + F32(1.0))
            fused[ident] = F32(fused.get(ident, F32(0.0)) + share)
    order = sorted(fused, key=lambda i: (-_key(fused[i]), slot[i]))
    return [(i, float(fused[i])) for i in order[:k]]
