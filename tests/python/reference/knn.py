"""Brute-force k nearest neighbours on the int8 re-rank distance."""
from . import int8


def nearest(rows, query, k, order=None, keep=None):
    """The k best (distance, id) pairs of `rows` (id -> int8.Row) for an int8.Query, ascending
    by distance, equal distances by `order` (id -> slot; the id itself when absent). `keep`
    (id -> bool) restricts the rows considered."""
    scored = []
    for ident, row in rows.items():
        if keep is not None and not keep(ident):
            continue
        tie = order[ident] if order is not None else ident
        scored.append((int8.distance(row, query), tie, ident))
    scored.sort()
    return [(d, ident) for d, _, ident in scored[:k]]
