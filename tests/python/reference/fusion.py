"""The multi-column fusion, step by step in plain Python floats (float64), in the same order of
operations as the module, so results compare bit for bit.

`lookup(column, ids, vectors)` stands for the stack lookup of a fill query: it returns one
distance per id (NaN when no source holds the id live).
"""
import math
import struct

NAN = float("nan")


def total_order_key(x):
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits ^ ((bits >> 63) & 0x7FFFFFFFFFFFFFFF)


def fuse(n_cols, clauses, divs, ban, gates, has_should, fill, prefer, top, lookup):
    """Returns the module's 8-tuple, with the matrices as lists instead of packed bytes.
    `fill` entries are (tombstones or None, [(weight, vectors), ...])."""
    # Pooling.
    row_of, ids, first = {}, [], []
    for ci, (col, _w, _req, hits) in enumerate(clauses):
        for id_, _d in hits:
            if id_ not in row_of:
                row_of[id_] = len(ids)
                ids.append(id_)
                first.append(col)
    R = len(ids)
    C = n_cols
    dist = [NAN] * (C * R)
    weight = [0.0] * (C * R)
    matched = [0] * (C * R)
    filled = [0] * (C * R)
    required = [0] * (C * R)
    should = [0] * R
    excluded = [0] * R
    worst = [None] * C

    # Clause hits.
    for ci, (col, w, req, hits) in enumerate(clauses):
        counted = set()
        clause_worst = None
        for id_, d in hits:
            r = row_of[id_]
            at = col * R + r
            nd = d / divs[col]
            if not matched[at] or nd < dist[at]:
                dist[at] = nd
                weight[at] = w
            matched[at] = 1
            if gates is not None:
                if req:
                    required[at] = 1
                elif r not in counted:
                    counted.add(r)
                    should[r] += 1
            if not math.isnan(nd) and (clause_worst is None or nd > clause_worst):
                clause_worst = nd
        if clause_worst is not None and (worst[col] is None or clause_worst > worst[col][1]):
            worst[col] = (w, clause_worst)

    # Ban and gates.
    banned = set(ban or ())
    for r, id_ in enumerate(ids):
        if id_ in banned:
            excluded[r] = 1
    if gates is not None:
        all_required, min_required, min_should = gates
        for r in range(R):
            k = sum(required[c * R + r] for c in range(C))
            if (all_required != 0 and k < all_required) or (
                min_required is not None and k < min_required
            ) or (has_should and min_should != 0 and should[r] < min_should):
                excluded[r] = 1

    # Fills.
    for c in range(C):
        if worst[c] is None:
            continue
        rows = [r for r in range(R) if not matched[c * R + r] and not excluded[r]]
        if not rows:
            continue
        tombstones, queries = fill[c]
        look = [r for r in rows if not (tombstones and ids[r] in tombstones)]
        best = {r: (NAN, 0.0) for r in rows}
        for qw, vectors in queries:
            found = lookup(c, [ids[r] for r in look], vectors) if look else []
            for r, d in zip(look, found):
                if math.isnan(d):
                    continue
                if math.isnan(best[r][0]) or d < best[r][0]:
                    best[r] = (d, qw)
        for r in rows:
            at = c * R + r
            d, qw = best[r]
            if math.isnan(d):
                weight[at], dist[at] = worst[c]
            else:
                dist[at] = d / divs[c]
                weight[at] = qw
            filled[at] = 1

    # Scores.
    scores = []
    for r in range(R):
        W = S = D = 0.0
        n = 0
        for c in range(C):
            at = c * R + r
            if matched[at] or filled[at]:
                W += weight[at]
                S += weight[at] * dist[at]
                D += dist[at]
                n += 1
        if W != 0.0:
            scores.append(S / W)
        else:
            scores.append(D / n if n else NAN)

    # Prefer boosts.
    for boost, divisor, hits in prefer:
        if not hits:
            continue
        norm = [d / divisor for _id, d in hits]
        lo, hi = min(norm), max(norm)
        spread = 0.0 if len(norm) == 1 else hi - lo
        for (id_, _d), nd in zip(hits, norm):
            if id_ not in row_of:
                continue
            q = 1.0 - (max(nd, 0.0) - lo) / (spread if spread != 0.0 else 1.0)
            if q > 0.5:
                r = row_of[id_]
                scores[r] = (1.0 - q * boost) * scores[r]

    # Selection.
    candidates = [r for r in range(R) if not excluded[r]]
    if top and len(candidates) > top and not any(math.isnan(scores[r]) for r in candidates):
        t = sorted(total_order_key(scores[r]) for r in candidates)[top - 1]
        kept = [r for r in candidates if total_order_key(scores[r]) <= t]
    else:
        kept = candidates
    first_cols = [min(c, 255) for c in first]
    return (ids, kept, [scores[r] for r in kept], dist, weight, matched, filled, first_cols)
