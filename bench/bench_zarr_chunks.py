"""Frames of a Zarr store read by ZarrStreamingSource.read_timesteps beside zarr's own read of the same frame.

1. Sparse: a store declaring 1 x N x N float32 values in 1 x 1 x 1 chunks (N = 1024 by default, 2^20 chunks,
   the most a frame may have) that holds only a few of them. zarr looks up every chunk, present or not; the
   source lists the store once and reads only the chunks it holds. Target: the source's read costs milliseconds,
   bounded by the stored chunks, not by the declared grid.
2. Dense: a store of 1 x 2048 x 2048 float32 values in 256 x 256 chunks, all stored. Target: the source is as
   fast as zarr's own read (it reads the frame in one call when the store holds its chunks).
3. Edge chunks: a 3 x 8 x 8 float32 store whose chunks declare 1 x 4096 x 4096 values (64 MiB each, as a store cut
   from a larger one keeps them), read again and again and fit for one epoch from the streaming source. Target:
   each chunk is decoded once per source (its part inside the array kept), so a read costs what a small store's
   does, not the decoding of the 64 MiB chunks again (0.25 s a read; 148 s to fit one epoch).
4. One time chunk: (T, 32, 64) float32 stores chunked along their whole time axis; build_meta_info counts the
   leading frames. Target: the chunk is decoded once for the frames it holds, not once a frame (decoded once a
   frame, time grows with T squared: 2.5 s at T = 1,095 and 126 s at T = 4,380).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_zarr_chunks.py [--size 1024] [--stored 3] [--frames 1095,2190,4380]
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


def xarray_store(path, frames, h, w, chunks):
    """(frames, h, w) float32 values written by xarray with `chunks` as their encoding's chunks."""
    import xarray as xr
    times = np.array([np.datetime64("2020-01-01") + np.timedelta64(k, "D") for k in range(frames)], "M8[ns]")
    values = np.random.default_rng(1).random((frames, h, w), dtype=np.float32)
    ds = xr.Dataset({"t2m": (("time", "latitude", "longitude"), values)},
                    coords={"time": times, "latitude": np.linspace(60, 40, h), "longitude": np.linspace(0, 30, w)})
    ds.to_zarr(str(path), encoding={"t2m": {"chunks": chunks}})
    return str(path)


def fit_one_epoch(path):
    from quorlib.encoder.compressor import QRVACompressor
    c = QRVACompressor(train_mode="native_cpu")
    c.load_dataset_zarr_streaming(path, valid_range=(0, 1))
    c.prepare_training_data_optimized()
    c.build_qrva_model(16, 16, 8, 1.5, 2, 12, 4, 4, 2.0, 2, 1.0, 32, 1)
    c.fit(epochs=1, batch_size=65536, early_stop=False)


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
    ap.add_argument("--frames", default="1095,2190,4380")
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
        edge = xarray_store(Path(tmp) / "edge.zarr", 3, 8, 8, (1, 4096, 4096))
        src = ZarrStreamingSource(edge, None, None, None, valid_range=(0, 1), dtype_np=np.float32)
        first = best_of(1, lambda: src.read_timesteps([0, 1, 2]))
        later = best_of(args.repeat, lambda: src.read_timesteps([0, 1, 2]))
        fit = best_of(1, lambda: fit_one_epoch(edge))
        print(f"edge   3 x 8 x 8 in 64 MiB chunks: first read {first * 1e3:9.1f} ms   later reads {later * 1e3:9.1f} ms"
              f"   fit of one epoch {fit:7.2f} s")
        for frames in (int(f) for f in args.frames.split(",")):
            path = xarray_store(Path(tmp) / f"time{frames}.zarr", frames, 32, 64, (frames, 32, 64))
            opened = best_of(1, lambda: ZarrStreamingSource(path, None, None, None, valid_range=(0, 1),
                                                            dtype_np=np.float32).build_meta_info())
            print(f"time   {frames} x 32 x 64 in one chunk: open and build_meta_info {opened:7.2f} s")


if __name__ == "__main__":
    main()
