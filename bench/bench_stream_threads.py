"""Fit from a Zarr streaming source on the CPU trainer with the default batch preparation threads
(QUORLIB_NATIVE_STREAM_PREP_THREADS unset: min(CPUs, 4)) beside one preparation thread, on a small cube
(40 frames of 16 x 12 pixels, time chunks of 4 frames, 2 chunks per pool, batch 256, 2 epochs: 2005 steps).

For each setting, every run in its own interpreter: the wall time of fit, the threads the process created
during fit (every pthread_create, Python's threads and the core's own alike, counted by a small preloaded
shim; without a C compiler only Python's threading.Thread starts are counted) and the Python threads started
by name. The run should take about as long with the default preparation threads as with one, and create a
number of threads that does not grow with the steps (one loader thread and one batch thread per pool).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_stream_threads.py [--repeat 3] [--epochs 2]
"""

import argparse
import collections
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
T, H, W = 40, 16, 12
SIZES = (12, 4, 4, 2.0, 2, 10, 2, 4, 2.0, 2, 1.0, 16, 1)
SETTINGS = (("default", None), ("one thread", "1"))

# Counts pthread_create calls between two calls of quorlib_bench_thread_count() (read through ctypes).
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
static atomic_long created;
long quorlib_bench_thread_count(void) { return atomic_load(&created); }
int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) {
  static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
  atomic_fetch_add(&created, 1);
  return real(t, a, f, arg);
}
"""


def build_shim(folder):
    src, lib = Path(folder) / "count_threads.c", Path(folder) / "count_threads.so"
    src.write_text(SHIM)
    r = subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(lib), str(src), "-ldl"], capture_output=True)
    return str(lib) if r.returncode == 0 else None


def write_store(path):
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from encoder_fixtures import days, write_zarr
    yy, xx = np.mgrid[0:H, 0:W]
    data = np.stack([1000 + 400 * np.sin(xx / 3.0 + t / 5.0) + 300 * np.cos(yy / 4.0) for t in range(T)]).astype("i2")
    data[3, 2, 1] = data[17, 0, 0] = data[39, 15, 11] = -9999
    write_zarr(path, data, days(*range(T)), list(np.linspace(41, 40, H)), list(np.linspace(10, 11, W)),
               var_attrs={"_FillValue": -9999})


def child(store, epochs):
    import contextlib
    import ctypes
    import io
    import threading

    from quorlib.encoder.compressor import QRVACompressor

    shim = None
    if os.environ.get("LD_PRELOAD", "").endswith("count_threads.so"):
        shim = ctypes.CDLL(None).quorlib_bench_thread_count
        shim.restype = ctypes.c_long
    names = collections.Counter()
    start_thread = threading.Thread.start

    def counting_start(self, *args, **kwargs):
        names[self.name] += 1
        return start_thread(self, *args, **kwargs)

    c = QRVACompressor(train_mode="native_cpu")
    c.load_dataset_zarr_streaming(store, valid_range=(0, 2000))
    c.prepare_training_data_optimized()
    c.build_qrva_model(*SIZES)
    c._streaming_chunk_size, c._streaming_chunks_in_pool = 4, 2
    threading.Thread.start = counting_start
    before = shim() if shim else 0
    out = io.StringIO()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        ok = c.fit(epochs=epochs, batch_size=256, lr=0.01, early_stop=False)
    wall = time.perf_counter() - t0
    created = shim() - before if shim else None
    threading.Thread.start = start_thread
    start = [line for line in out.getvalue().splitlines() if line.startswith("Native Streaming Start")]
    print(json.dumps({"wall": wall, "created": created, "python": dict(names), "ok": bool(ok),
                      "start": start[-1] if start else ""}))


def run(store, epochs, prep, shim):
    env = dict(os.environ, QUORLIB_NATIVE_WORKLOAD_CAP="0")
    env.pop("QUORLIB_NATIVE_STREAM_PREP_THREADS", None)
    if prep is not None:
        env["QUORLIB_NATIVE_STREAM_PREP_THREADS"] = prep
    if shim:
        env["LD_PRELOAD"] = shim
    r = subprocess.run([sys.executable, __file__, "--child", store, str(epochs)], env=env, capture_output=True,
                       text=True, check=False)
    if r.returncode != 0:
        raise RuntimeError(f"the fit failed ({r.returncode}):\n{r.stderr[-3000:]}")
    return json.loads(r.stdout.splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3, help="runs per setting (alternating); the median is shown")
    ap.add_argument("--epochs", type=int, default=2)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return
    threads = os.environ.get("QUORLIB_THREADS", f"all {len(os.sched_getaffinity(0))} CPUs")
    print(f"threads: {threads}; machine load average at start: {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as tmp:
        store = str(Path(tmp) / "cube.zarr")
        write_store(store)
        shim = build_shim(tmp)
        if not shim:
            print("no C compiler: only Python's thread starts are counted")
        results = {label: [] for label, _ in SETTINGS}
        for _ in range(args.repeat):
            for label, prep in SETTINGS:
                results[label].append(run(store, args.epochs, prep, shim))
        first = results[SETTINGS[0][0]][0]
        print(first["start"])
        for label, runs in results.items():
            walls = [r["wall"] for r in runs]
            created = runs[-1]["created"]
            named = ", ".join(f"{n} x{k}" for n, k in sorted(runs[-1]["python"].items()))
            print(f"  {label:10s} fit {statistics.median(walls):6.2f} s (runs {', '.join(f'{w:.2f}' for w in walls)})"
                  f"  threads created {created if created is not None else '?'}  Python threads: {named}")
        a = statistics.median(r["wall"] for r in results["default"])
        b = statistics.median(r["wall"] for r in results["one thread"])
        print(f"default / one thread: {a / b:.2f} (target: about 1); load average at end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
