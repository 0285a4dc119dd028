"""scan_json_chunk, scan_json_text and scan_json_texts: counts of commas, openers and colons
outside quoted strings, the chunk state, argument errors and interpreter-lock release."""
import inspect
import json
import random
import threading
import time

import pytest

import korvane
from korvane import scan_json_chunk, scan_json_text, scan_json_texts

STATE_MESSAGE = "JSON scanner state must be in 0..3"
GIL_THRESHOLD = 16384


def reference_scan(data: bytes, state: int = 0):
    """The scan one byte at a time: (commas, openers, colons, final state)."""
    state = state if state & 1 else 0
    commas = openers = colons = 0
    for b in data:
        if state == 3:
            state = 1
        elif state == 1:
            if b == 0x22:
                state = 0
            elif b == 0x5C:
                state = 3
        elif b == 0x22:
            state = 1
        elif b == 0x2C:
            commas += 1
        elif b == 0x3A:
            colons += 1
        elif b in (0x5B, 0x7B):
            openers += 1
    return commas, openers, colons, state


def random_value(rng, depth=0):
    kind = rng.randrange(7 if depth < 6 else 4)
    if kind == 0:
        return rng.randrange(-1000, 1000)
    if kind == 1:
        return rng.choice([True, False, None, 1.5e-3])
    if kind in (2, 3):
        # Strings full of the bytes that matter, escaped quotes and backslashes included.
        pieces = ['"', "\\", ",", ":", "[", "{", "]", "}", "ab", "é", "\u201c", "\\\\", '\\"']
        return "".join(rng.choice(pieces) for _ in range(rng.randrange(12)))
    if kind in (4, 5):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(6))]
    return {random_value(rng, 9) if rng.random() < 0.9 else "k": random_value(rng, depth + 1)
            for _ in range(rng.randrange(5))}


def random_document(rng, min_bytes):
    items = []
    size = 0
    while size < min_bytes:
        text = json.dumps(random_value(rng), ensure_ascii=False)
        items.append(text)
        size += len(text.encode()) + 2
    return "[" + ", ".join(items) + "]"


def scan_in_chunks(data: bytes, cuts):
    totals = [0, 0, 0]
    state = 0
    start = 0
    for end in list(cuts) + [len(data)]:
        c, o, k, state = scan_json_chunk(data[start:end], state)
        totals = [totals[0] + c, totals[1] + o, totals[2] + k]
        start = end
    return (*totals, state)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("[1, [2, 3], {}]", (3, 3, 0)),
        ('{"a": 1, "b": [2, 3]}', (2, 2, 2)),
        ('{"a,:[{": "b,:]}"}', (0, 1, 1)),
        ('[",:{", 1]', (1, 1, 0)),
        ('["x\\",", 1]', (1, 1, 0)),
        ('["x\\\\", 1]', (1, 1, 0)),
        ('["\u00e9,\u201c:", {"\U0001f600": [1]}]', (1, 3, 1)),
        ("", (0, 0, 0)),
        ('"never closed, [', (0, 0, 0)),
    ],
)
def test_scan_json_text_counts_outside_strings(text, expected):
    assert scan_json_text(text) == expected
    assert scan_json_chunk(text.encode())[:3] == expected


@pytest.mark.parametrize(
    "data, state, expected",
    [
        (b'["ab', 0, (0, 1, 0, 1)),
        (b'c", 2]', 1, (1, 0, 0, 0)),
        (b'["ab\\', 0, (0, 1, 0, 3)),
        (b'", 1]', 3, (0, 0, 0, 1)),  # the escaped quote is skipped; the string goes on
        (b'x", 1]', 3, (1, 0, 0, 0)),
        (b"", 3, (0, 0, 0, 3)),
        (b"", 1, (0, 0, 0, 1)),
        (b"", 2, (0, 0, 0, 0)),
        (b",[", 2, (1, 1, 0, 0)),  # 2 reads as outside a string
        (b'\\", 1', 0, (0, 0, 0, 1)),  # outside a string a backslash escapes nothing
    ],
)
def test_scan_json_chunk_states(data, state, expected):
    assert scan_json_chunk(data, state) == expected
    assert scan_json_chunk(data=data, state=state) == expected


def test_chunks_fed_in_turn_equal_one_scan_of_the_whole():
    rng = random.Random(1234)
    for min_bytes in (200, 3000, 40000):
        data = random_document(rng, min_bytes).encode()
        whole = scan_json_chunk(data)
        assert whole == reference_scan(data)
        assert scan_json_text(data.decode()) == whole[:3]
        for _ in range(6):
            cuts = sorted(rng.sample(range(len(data) + 1), rng.randrange(1, 12)))
            assert scan_in_chunks(data, cuts) == whole, cuts


def test_large_chunks_on_both_sides_of_the_lock_threshold():
    rng = random.Random(99)
    data = random_document(rng, 5 * GIL_THRESHOLD).encode()
    whole = reference_scan(data)
    assert scan_json_chunk(data) == whole
    for first in (GIL_THRESHOLD - 1, GIL_THRESHOLD, GIL_THRESHOLD + 1):
        assert scan_in_chunks(data, [first, first + GIL_THRESHOLD]) == whole
    for size in (GIL_THRESHOLD - 1, GIL_THRESHOLD, GIL_THRESHOLD + 1):
        text = data[:size].decode(errors="ignore")
        assert scan_json_text(text) == reference_scan(text.encode())[:3]


def test_scan_json_texts_sums_independent_texts():
    rng = random.Random(7)
    texts = [random_document(rng, n) for n in (0, 50, 500, 2 * GIL_THRESHOLD)]
    texts += ['["open string, never closed', ",x", "", '"\\', "[1]"]
    expected = [sum(col) for col in zip(*(scan_json_text(t) for t in texts))]
    for container in (list, tuple, iter, lambda t: (x for x in t), lambda t: dict.fromkeys(t)):
        assert scan_json_texts(container(texts)) == tuple(expected)
    # An open string (or a pending escape) in one text never swallows the next text.
    assert scan_json_texts(['"a', ",x"]) == (1, 0, 0)
    assert scan_json_texts(['"a\\', ",["]) == (1, 1, 0)
    assert scan_json_texts([]) == (0, 0, 0)

    class Text(str):
        pass

    assert scan_json_texts([Text("[1,2]")]) == (1, 1, 0)


@pytest.mark.parametrize(
    "call, exc, exact, fragment",
    [
        (lambda: scan_json_chunk(b"x", 4), ValueError, STATE_MESSAGE, None),
        (lambda: scan_json_chunk(b"x", -1), ValueError, STATE_MESSAGE, None),
        (lambda: scan_json_chunk(b"", 2**62), ValueError, STATE_MESSAGE, None),
        (lambda: scan_json_chunk(b"", -(2**63)), ValueError, STATE_MESSAGE, None),
        (lambda: scan_json_chunk(b"x", 2**63), OverflowError, None, None),
        (lambda: scan_json_chunk(b"x", -(2**63) - 1), OverflowError, None, None),
        (lambda: scan_json_chunk(b"x", 1.0), TypeError, None, None),
        (lambda: scan_json_chunk("x"), TypeError, None, "data"),
        (lambda: scan_json_chunk(bytearray(b"x")), TypeError, None, "data"),
        (lambda: scan_json_chunk(memoryview(b"x")), TypeError, None, "data"),
        (lambda: scan_json_chunk(), TypeError, None, "data"),
        (lambda: scan_json_chunk(b"x", stat=1), TypeError, None, "stat"),
        (lambda: scan_json_text(b"[1]"), TypeError, None, None),
        (lambda: scan_json_text(None), TypeError, None, None),
        (lambda: scan_json_texts("abc"), TypeError, "expected an iterable of JSON strings", None),
        (lambda: scan_json_texts([1]), TypeError, None, None),
        (lambda: scan_json_texts(("[1]", b"[2]")), TypeError, None, None),
        (lambda: scan_json_texts(iter(["[1]", None])), TypeError, None, None),
        (lambda: scan_json_texts(5), TypeError, None, "not iterable"),
    ],
)
def test_argument_errors(call, exc, exact, fragment):
    with pytest.raises(exc) as info:
        call()
    if exact is not None:
        assert str(info.value) == exact
    if fragment is not None:
        assert fragment in str(info.value)


def test_bytes_subclass_is_accepted():
    class Payload(bytes):
        pass

    assert scan_json_chunk(Payload(b'{"a": [1, 2]}'), 0) == (1, 2, 1, 0)


def test_error_raised_by_the_iterator_propagates():
    class Boom(Exception):
        pass

    def texts():
        yield "[1, 2]"
        raise Boom("stop here")

    with pytest.raises(Boom, match="^stop here$"):
        scan_json_texts(texts())


def test_list_shrinking_during_the_walk_ends_early():
    # Each item is long enough for its scan to release the interpreter lock, so another
    # thread can empty the list while it is being walked; the walk must stop at the list's
    # current end and count whole items only.
    item = "[1," * (2 * GIL_THRESHOLD)
    per_item = scan_json_text(item)
    texts = [item] * 300

    def shrink():
        while texts:
            texts.pop()
            time.sleep(0)

    thread = threading.Thread(target=shrink)
    thread.start()
    try:
        totals = scan_json_texts(texts)
    finally:
        thread.join()
    n_scanned = totals[1] // per_item[1]
    assert n_scanned <= 300
    assert totals == tuple(n_scanned * x for x in per_item)


@pytest.mark.parametrize(
    "convert, scan",
    [
        (lambda data: data, lambda arg: scan_json_chunk(arg, 0)),
        (lambda data: data.decode(), scan_json_text),
        (lambda data: [data.decode()], scan_json_texts),
    ],
    ids=["chunk", "text", "texts"],
)
def test_long_scans_release_the_interpreter_lock(convert, scan):
    # While the worker's call is in native code, the main thread can run Python only if the
    # call released the lock. Look for main-thread progress in the middle half of a call,
    # away from the moments where the worker itself runs Python before and after it.
    arg = convert(b"[1, 22, 333, {}]," * (4 << 20))
    for _ in range(5):
        windows = []
        done = threading.Event()

        def worker():
            for _ in range(3):
                t0 = time.perf_counter()
                scan(arg)
                windows.append((t0, time.perf_counter()))
            done.set()

        stamps = []
        thread = threading.Thread(target=worker)
        thread.start()
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0005)
        thread.join()
        for t0, t1 in windows:
            lo, hi = t0 + (t1 - t0) / 4, t1 - (t1 - t0) / 4
            if any(lo < s < hi for s in stamps):
                return
    pytest.fail("the main thread never ran during a long scan")


@pytest.mark.parametrize(
    "function, signature, description",
    [
        (
            "scan_json_chunk",
            "(data, state=0)",
            "Return `(commas, openers, colons, next_state)` for a JSON byte chunk.\n"
            "State bit 0 means inside a string; bit 1 means an odd trailing backslash run.",
        ),
        (
            "scan_json_text",
            "(text)",
            "Return `(commas, openers, colons)` outside quoted strings in a JSON text.",
        ),
        (
            "scan_json_texts",
            "(texts)",
            "Aggregate independent JSON texts with one Python-to-native call and no joined copy.\n"
            "Lists and tuples avoid Python iterator allocation; other iterables stream itemwise.",
        ),
    ],
)
def test_signatures_and_docstrings(function, signature, description):
    f = getattr(korvane, function)
    assert str(inspect.signature(f)) == signature
    assert f.__doc__ == description
