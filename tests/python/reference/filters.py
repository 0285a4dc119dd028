"""The filter language evaluated over a row's metadata value (a parsed JSON value), for
segments of format version 3 (typed dictionary keys).

This model answers from the values themselves rather than from columns, so it agrees with the
module for fields whose values are numbers, strings, booleans or null; it does not model
fields that hold arrays or objects, skip_fields, or the untyped keys of older formats (those
cases are in tests/data/filter_cases.json).
"""
import json

MISSING = object()


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _equal(value, operand):
    """A row value equals an operand: numbers by numeric value (5 == 5.0), anything else only
    to the same JSON value of the same type (true is not "true", "5" is not 5)."""
    if value is MISSING or value is None:
        return False
    if _is_number(value) and _is_number(operand):
        return float(value) == float(operand)
    return type(value) is type(operand) and value == operand


def _check_scalar(op, field, x):
    if isinstance(x, (list, dict)):
        kind = "an array" if isinstance(x, list) else "an object"
        raise ValueError(f"{op} on field {field} requires a scalar or null operand, got {kind} "
                         "(compound equality is not supported)")


def _truthy(x):
    if x is None:
        return False
    if isinstance(x, bool):
        return x
    if _is_number(x):
        return x != 0
    return True


def _condition(field, cond, value):
    present = value is not MISSING and value is not None
    if isinstance(cond, list):
        raise ValueError(f"array equality on field {field} is not supported")
    if not isinstance(cond, dict):
        return not present if cond is None else _equal(value, cond)
    if not cond:
        raise ValueError(f"empty operator object on field {field}")
    results = []
    for op in sorted(cond):
        x = cond[op]
        if op == "$eq":
            _check_scalar("equality", field, x)
            results.append(not present if x is None else _equal(value, x))
        elif op == "$ne":
            _check_scalar("$ne", field, x)
            results.append(present if x is None else not _equal(value, x))
        elif op in ("$gt", "$gte", "$lt", "$lte"):
            ok = _is_number(x) and present and _is_number(value)
            if ok:
                v, x = float(value), float(x)
                ok = {"$gt": v > x, "$gte": v >= x, "$lt": v < x, "$lte": v <= x}[op]
            results.append(ok)
        elif op in ("$in", "$nin"):
            if not isinstance(x, list):
                raise ValueError(f"{op} requires an array on field {field}")
            for e in x:
                _check_scalar(op, field, e)
            hit = any((not present) if e is None else _equal(value, e) for e in x)
            results.append(hit if op == "$in" else not hit)
        elif op == "$exists":
            results.append(present == _truthy(x))
        elif op == "$not":
            results.append(not _condition(field, x, value))
        else:
            raise ValueError(f"unknown operator {op} on field {field}")
    return all(results)


def matches(flt, meta):
    """Whether a row with metadata `meta` passes the filter object `flt`."""
    if not isinstance(flt, dict):
        raise ValueError("filter must be an object")
    results = []
    for key in sorted(flt):
        x = flt[key]
        if key in ("$and", "$or", "$nor"):
            if not isinstance(x, list):
                raise ValueError(f"{key} requires an array")
            if not x:
                raise ValueError(f"{key} requires a non-empty array")
            parts = [matches(e, meta) for e in x]
            results.append(all(parts) if key == "$and" else
                           any(parts) if key == "$or" else not any(parts))
        elif key == "$not":
            results.append(not matches(x, meta))
        elif key.startswith("$"):
            raise ValueError(f"unknown top-level operator {key}")
        else:
            value = meta.get(key, MISSING) if isinstance(meta, dict) else MISSING
            results.append(_condition(key, x, value))
    return all(results)


def keep(filter_text, metas):
    """id -> bool for a filter text over id -> metadata text (None = no metadata)."""
    flt = json.loads(filter_text)
    parsed = {ident: (json.loads(m) if m is not None else None) for ident, m in metas.items()}
    return lambda ident: matches(flt, parsed[ident])
