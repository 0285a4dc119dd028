"""The memory-unit model of the bounded metadata lookup, and the labels of string aggregates.

A metadata text of L bytes is estimated at max(4 L, 128 b + 288 c + 256 k) units, with b the
brackets "[" and "{", c the commas and k the colons outside JSON strings; with the fast bound
allowed, 288 L when that fits the remaining budget. get_meta charges 16 units per null entry
(missing id or a "null" text); get_meta_bounded charges nothing for them. When main texts are
rebuilt from columns, each dictionary key copied for the rebuild is charged its byte length
before any text.
"""
import json

NULL_UNITS = 16
MAX = 2**64 - 1


def units(text):
    """The scanned estimate of a text (str or bytes)."""
    data = text.encode() if isinstance(text, str) else text
    b = c = k = 0
    i = 0
    while i < len(data):
        ch = data[i]
        if ch == 0x22:  # a string: skip to the quotation mark that no backslash escapes
            i += 1
            while i < len(data) and data[i] != 0x22:
                i += 2 if data[i] == 0x5C else 1
        elif ch in (0x5B, 0x7B):
            b += 1
        elif ch == 0x2C:
            c += 1
        elif ch == 0x3A:
            k += 1
        i += 1
    return min(MAX, max(4 * len(data), 128 * b + 288 * c + 256 * k))


def estimate(text, remaining, fast):
    length = len(text.encode())
    if fast and length * 288 <= remaining:
        return length * 288
    return units(text)


class OverBudget(Exception):
    pass


def bounded(texts, budget, charge_nulls, fast=False, key_bytes=0):
    """(texts, units, nulls) for the per-id texts (None for a missing or deleted id), or
    OverBudget. `key_bytes` is what the rebuild's dictionary keys cost up front."""
    remaining = budget
    if key_bytes > remaining:
        raise OverBudget()
    remaining -= key_bytes
    total = nulls = 0
    out = []
    for text in texts:
        if text is None or text == "null":
            nulls += 1
            if charge_nulls:
                if remaining < NULL_UNITS:
                    raise OverBudget()
                remaining -= NULL_UNITS
            out.append("null")
            continue
        q = estimate(text, remaining, fast)
        if remaining < q:
            raise OverBudget()
        remaining -= q
        total = min(MAX, total + q)
        out.append(text)
    return out, total, nulls


def smallest_budget(texts, charge_nulls, fast=False, key_bytes=0):
    """The least budget that passes (found by bisection, since the fast bound depends on it)."""
    lo, hi = 0, 1
    while True:
        try:
            bounded(texts, hi, charge_nulls, fast, key_bytes)
            break
        except OverBudget:
            lo, hi = hi, hi * 2
    while lo < hi:
        mid = (lo + hi) // 2
        try:
            bounded(texts, mid, charge_nulls, fast, key_bytes)
            hi = mid
        except OverBudget:
            lo = mid + 1
    return lo


def label(value):
    """The aggregate label of a field value of a format 3 segment: a string as itself, any
    other value as its compact JSON text."""
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"))
