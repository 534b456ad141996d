"""Peak memory and time of a full read (every frame, band and pixel) of a container, beside the output's size.

Each read runs in a child interpreter (one per package tree and thread count, so that two builds compare in one
run): it opens the container, loads its chunks with a one-pixel read, then reads the whole cube with
`read(time=all frames)`. The process's peak resident size (VmHWM) over its resident size before the read, less the
output, is what the read holds besides its output (the target: within 64 MiB).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_read_memory.py cube.qrva [--trees DIR[,DIR]] [--threads 1,8]
        [--repeat 3] [--cpus 0-7]
"""

import argparse
import statistics
from pathlib import Path

from tree_child import run_in_tree

ROOT = Path(__file__).resolve().parent.parent

CHILD = r"""
import json, sys, time
import numpy as np
import quorlib

def status(key):
    return next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith(key + ":"))

with quorlib.open(sys.argv[1]) as ds:
    frames = list(range(ds.shape[0]))
    ds.read(time=0, window=(0, 0, 1, 1))  # the chunk loaded, as a second read finds it
    before = status("VmRSS")
    t0 = time.perf_counter()
    out = ds.read(time=frames)
    seconds = time.perf_counter() - t0
    peak = status("VmHWM")
print("RESULT " + json.dumps({"seconds": seconds, "extra": peak - before - out.nbytes, "output": out.nbytes}))
"""


def run(tree, path, threads, cpus):
    return run_in_tree(tree, CHILD, [path], threads, cpus)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("container", type=Path)
    ap.add_argument("--trees", default=str(ROOT), help="comma-separated package trees (PYTHONPATH roots)")
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cpus", default="0-7", help="taskset CPU list for the children ('' for none)")
    args = ap.parse_args()
    trees, threads = args.trees.split(","), [int(t) for t in args.threads.split(",")]
    print("load average before:", open("/proc/loadavg").read().split()[:3])
    runs = {(tree, n): [] for tree in trees for n in threads}
    for _ in range(args.repeat):
        for n in threads:
            for tree in trees:
                runs[(tree, n)].append(run(tree, args.container.resolve(), n, args.cpus))
    print("load average after:", open("/proc/loadavg").read().split()[:3])
    mib = 1 << 20
    for (tree, n), rs in runs.items():
        times = ", ".join("%.2f" % r["seconds"] for r in rs)
        extra = statistics.median(r["extra"] for r in rs) / mib
        seconds = statistics.median(r["seconds"] for r in rs)
        print(f"{tree}: {n:>2} threads  output {rs[0]['output'] / mib:6.1f} MiB, peak beyond it {extra:6.1f} MiB, "
              f"read median {seconds:.2f} s (runs {times})")

if __name__ == "__main__":
    main()
