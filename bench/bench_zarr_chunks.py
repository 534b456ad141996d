"""Frames of a Zarr store read by ZarrStreamingSource.read_timesteps beside zarr's own read of the same frame.

1. Sparse: a store declaring 1 x N x N float32 values in 1 x 1 x 1 chunks (N = 1024 by default, 2^20 chunks,
   the most a frame may have) that holds only a few of them. zarr looks up every chunk, present or not; the
   source lists the store once and reads only the chunks it holds. Target: the source's read costs milliseconds,
   bounded by the stored chunks, not by the declared grid.
2. Dense: a store of 1 x 2048 x 2048 float32 values in 256 x 256 chunks, all stored. Target: the source is as
   fast as zarr's own read (it reads the frame in one call when the store holds its chunks).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_zarr_chunks.py [--size 1024] [--stored 3]
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import zarr

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python")]

from encoder_fixtures import days  # noqa: E402
from quorlib.encoder.cube_streams import ZarrStreamingSource  # noqa: E402


def store(path, n, chunk, fill_all, stored):
    root = zarr.open_group(str(path), mode="w")
    t = root.create_dataset("time", data=np.asarray(days(0)))
    t.attrs["_ARRAY_DIMENSIONS"] = ["time"]
    for name, values in (("latitude", 60 - 0.01 * np.arange(n)), ("longitude", 0.01 * np.arange(n))):
        a = root.create_dataset(name, data=values)
        a.attrs["_ARRAY_DIMENSIONS"] = [name]
    v = root.create_dataset("t2m", shape=(1, n, n), chunks=(1, chunk, chunk), dtype="f4", fill_value=np.nan)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    if fill_all:
        v[0] = np.random.default_rng(0).random((n, n), dtype=np.float32)
    for k in range(stored):
        v[0, (k * 7919) % n, (k * 104729) % n] = 1.0
    zarr.consolidate_metadata(str(path))
    return str(path)


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--stored", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for label, path, repeat in (
                ("sparse", store(Path(tmp) / "sparse.zarr", args.size, 1, False, args.stored), 1),
                ("dense", store(Path(tmp) / "dense.zarr", 2048, 256, True, 0), args.repeat)):
            src = ZarrStreamingSource(path, None, None, None, valid_range=(0, 1), dtype_np=np.float32)
            arr = zarr.open_consolidated(path)["t2m"]
            ours = best_of(repeat, lambda: src.read_timesteps([0]))
            theirs = best_of(repeat, lambda: arr[0:1])
            print(f"{label:6s} {src.height} x {src.width}: read_timesteps {ours * 1e3:9.1f} ms   "
                  f"zarr's own read {theirs * 1e3:9.1f} ms")


if __name__ == "__main__":
    main()
