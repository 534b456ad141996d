"""How the main job's fit scales with the thread count (examples/compress_tour.py: 36 frames of 480 x 640 x 4 bands,
its model, 6 epochs at the batch it asks for, which the CPU trainer caps).

Writes the cube once, then for each thread count and each package tree given (so that two builds can be compared
in one run, alternating) times load + prepare + build and the fit alone in a child interpreter, repeated; prints the
median fit time, the speed-up over one thread and its share of N (the scaling target is 0.6 N from 1 to 8 threads).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_main_fit.py [--threads 1,8] [--repeat 3] [--trees DIR[,DIR]]
        [--cpus 0-7] [--epochs 6]
"""

import argparse
import os
import statistics
import sys
import tempfile
from pathlib import Path

from tree_child import run_in_tree

ROOT = Path(__file__).resolve().parent.parent

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[3])
from compress_tour import MODEL
from quorlib.encoder.compressor import QRVACompressor
folder, epochs = sys.argv[1], int(sys.argv[2])
t0 = time.perf_counter()
enc = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
enc.load_dataset_folder(folder, expected_bands=4, scale_factor=1e-4)
enc.prepare_training_data_optimized()
enc.build_qrva_model(**MODEL)
t1 = time.perf_counter()
enc.fit(epochs=epochs, batch_size=1 << 18, early_stop=False)
t2 = time.perf_counter()
print("RESULT " + json.dumps({"setup": t1 - t0, "fit": t2 - t1}))
"""


def run(tree, folder, threads, epochs, cpus):
    return run_in_tree(tree, CHILD, [folder, epochs, ROOT / "examples"], threads, cpus)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--trees", default=str(ROOT), help="comma-separated package trees (PYTHONPATH roots)")
    ap.add_argument("--cpus", default="0-7", help="taskset CPU list for the children ('' for none)")
    ap.add_argument("--epochs", type=int, default=6)
    args = ap.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    trees = args.trees.split(",")
    print("load average before:", open("/proc/loadavg").read().split()[:3])
    with tempfile.TemporaryDirectory() as tmp:
        sys.path.insert(0, str(ROOT / "examples"))
        from synthetic_cube import write_cube_folder
        folder = os.path.join(tmp, "cube")
        write_cube_folder(folder, frames=36, height=480, width=640)
        fits = {(tree, n): [] for tree in trees for n in threads}
        for _ in range(args.repeat):
            for n in threads:
                for tree in trees:
                    fits[(tree, n)].append(run(tree, folder, n, args.epochs, args.cpus)["fit"])
    print("load average after:", open("/proc/loadavg").read().split()[:3])
    for tree in trees:
        one = statistics.median(fits[(tree, threads[0])])
        for n in threads:
            med = statistics.median(fits[(tree, n)])
            speedup = one / med
            print(f"{tree}: {n:>2} threads  fit median {med:6.2f} s (runs {', '.join(f'{t:.2f}' for t in fits[(tree, n)])})"
                  f"  speed-up {speedup:4.2f} = {speedup / n * threads[0]:.2f} N")


if __name__ == "__main__":
    main()
