"""Adds that each bring new metadata keys (skip_fields given, so every key gets a column).

Prints wall and CPU time of the adds, of a reopen (which replays the delta's columns from
the rows' texts) and the process's peak RSS, for --rows adds of --keys distinct keys each.
Delta columns store only the values present, so the cost grows with rows x keys-per-row,
not rows x all keys.

    python3 bench/e2e/bench_new_keys.py --rows 10000
"""
import argparse
import json
import resource
import tempfile
import time

import numpy as np

import korvane


def timed(fn):
    w, c = time.perf_counter(), time.process_time()
    out = fn()
    return out, time.perf_counter() - w, time.process_time() - c


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000)
    ap.add_argument("--keys", type=int, default=1, help="new keys per add")
    ap.add_argument("--dim", type=int, default=16)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        path = f"{tmp}/seg"
        ix = korvane.RabitqIndex(path, dim=args.dim, skip_fields=[])
        base = rng.standard_normal((256, args.dim), dtype=np.float32)
        ix.build(base.tobytes(), 256, [f"b{i}" for i in range(256)],
                 [json.dumps({"g": i % 7}) for i in range(256)], 4, seed=1)
        ix.set_durability(1000)
        vecs = rng.standard_normal((args.rows, args.dim), dtype=np.float32)

        def adds():
            for i in range(args.rows):
                meta = {f"k{i}_{j}": i for j in range(args.keys)}
                ix.add(f"r{i}", vecs[i], json.dumps(meta))
            ix.sync()

        _, aw, ac = timed(adds)
        ix.close()
        n, ow, oc = timed(lambda: korvane.RabitqIndex(path, dim=args.dim, skip_fields=[]).count())
        probe = korvane.RabitqIndex(path, dim=args.dim, skip_fields=[])
        hits = probe.count_matching(json.dumps({f"k{args.rows - 1}_0": args.rows - 1}))
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"| rows | new keys | adds wall s | adds CPU s | reopen wall s | reopen CPU s "
              f"| peak RSS MiB | last key matches |")
        print("|---|---|---|---|---|---|---|---|")
        print(f"| {args.rows} | {args.rows * args.keys} | {aw:.2f} | {ac:.2f} | {ow:.2f} | "
              f"{oc:.2f} | {rss:.0f} | {hits} |")
        assert n == 256 + args.rows and hits == 1


if __name__ == "__main__":
    main()
