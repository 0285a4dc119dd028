"""Lookups across a stack of sources (newest first), written straight from their definition.

A source is modelled as a plain dict from id to what it holds live for the id (a distance,
or a metadata text); ids it does not hold live are simply absent.
"""
import json
import math

NAN = float("nan")


def exact_distances(index, queries, dim):
    """Every live row's reported distance to the closest of `queries` (float32 rows of
    `dim`), through exhaustive searches of `index`: all clusters probed, all rows re-ranked."""
    n = index.count()
    out = {}
    if n == 0:
        return out
    for q in queries:
        hits = index.search(q.tobytes(), n, nprobe=1 << 20, rerank=1 << 20)
        for id_, d in hits:
            out[id_] = min(out.get(id_, math.inf), d)
    return out


def stack_distances(sources, ids):
    """Per id the answer of the first source holding it live; NaN when none does."""
    out = []
    for id_ in ids:
        d = NAN
        for source in sources:
            if id_ in source:
                d = source[id_]
                break
        out.append(d)
    return out


def canonical(text):
    """The canonical compact text of a JSON text, or None when it is not JSON. Only for the
    values tests use (integers, short decimals, strings, lists, objects)."""
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def loose_equal(a, b):
    numbers = (int, float)
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, numbers) and isinstance(b, numbers):
        return float(a) == float(b)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(loose_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return len(a) == len(b) and all(k in b and loose_equal(v, b[k]) for k, v in a.items())
    return type(a) is type(b) and a == b


def source_status(stored, given, rebuilt=False):
    """The status of one source for one id: `stored` is the row's text (None: no live row),
    `rebuilt` whether that text was rebuilt from typed columns rather than stored."""
    if stored is None:
        return 0
    c = canonical(given)
    if c is not None and not rebuilt and stored == c:
        return 1
    if stored == "null":
        return 0
    if c is None:
        return 2
    if stored == c:
        return 1
    if rebuilt and loose_equal(json.loads(stored), json.loads(c)):
        return 1
    return 2


def stack_status(sources, id_, given):
    """`sources` are (texts by id, rebuilt) pairs, newest first."""
    for texts, rebuilt in sources:
        status = source_status(texts.get(id_), given, rebuilt)
        if status != 0:
            return status
    return 0
