"""Throughput of the source layer.

1. Staging: convert_tif_folder_to_npy of a folder of dated GeoTIFFs (T frames of H x W x C uint16) beside a
   plain file copy of the same number of bytes (shutil.copyfile of the sources). Target: staging runs at a
   sizeable fraction of the copy rate (it reads through GDAL, reorders to rows x columns x bands and writes).
2. Windows: read_window of the GeoTIFF-folder source beside GDAL's own ReadAsArray of the same windows (every
   band of each frame, float32). Target: the source is at least as fast as GDAL from Python.

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_sources.py [--frames 12] [--size 1024] [--bands 4]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python")]

from osgeo import gdal  # noqa: E402

from quorlib.encoder.frame_stager import convert_tif_folder_to_npy  # noqa: E402
from quorlib.encoder.sources import open_source  # noqa: E402
from raster_fixtures import write_tif  # noqa: E402

gdal.UseExceptions()


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=12)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--bands", type=int, default=4)
    ap.add_argument("--window", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        src = tmp / "tifs"
        for t in range(args.frames):
            write_tif(src / f"scene_2024-01-{t + 1:02d}.tif",
                      rng.integers(0, 10000, (args.bands, args.size, args.size)).astype(np.uint16))
        files = sorted(src.iterdir())
        nbytes = sum(f.stat().st_size for f in files)

        def stage():
            shutil.rmtree(tmp / "npy", ignore_errors=True)
            convert_tif_folder_to_npy(src, tmp / "npy")

        def copy(sync=False):
            shutil.rmtree(tmp / "copy", ignore_errors=True)
            (tmp / "copy").mkdir()
            for f in files:
                shutil.copyfile(f, tmp / "copy" / f.name)
                if sync:   # what staging does for every frame before its rename
                    with open(tmp / "copy" / f.name, "rb+") as g:
                        os.fsync(g.fileno())

        import contextlib
        import io
        with contextlib.redirect_stdout(io.StringIO()):
            t_stage = best_of(args.repeat, stage)
        t_copy = best_of(args.repeat, copy)
        t_sync = best_of(args.repeat, lambda: copy(sync=True))
        mb = nbytes / 1048576
        print(f"staging          {mb:8.1f} MB in {t_stage:6.3f} s: {mb / t_stage:8.1f} MB/s")
        print(f"file copy        {mb:8.1f} MB in {t_copy:6.3f} s: {mb / t_copy:8.1f} MB/s  "
              f"(staging at {t_copy / t_stage:.2f} of the copy rate)")
        print(f"copy with fsync  {mb:8.1f} MB in {t_sync:6.3f} s: {mb / t_sync:8.1f} MB/s  "
              f"(staging at {t_sync / t_stage:.2f} of this rate)")

        w = args.window
        windows = [(t, r, c) for t in range(args.frames) for r in range(0, args.size - w + 1, w)
                   for c in range(0, args.size - w + 1, w)]
        source = open_source(src)

        def ours():
            for t, r, c in windows:
                source.read_window(t, r, r + w, c, c + w)

        datasets = {}

        def theirs():
            for t, r, c in windows:
                ds = datasets.get(t)
                if ds is None:
                    ds = datasets[t] = gdal.Open(str(files[t]))
                np.stack([ds.GetRasterBand(b + 1).ReadAsArray(c, r, w, w, buf_type=gdal.GDT_Float32)
                          for b in range(args.bands)], axis=-1)

        t_ours = best_of(args.repeat, ours)
        t_gdal = best_of(args.repeat, theirs)
        px = len(windows) * w * w * args.bands / 1e6
        print(f"read_window {len(windows)} windows of {w}x{w}x{args.bands}: {px / t_ours:8.1f} Mvalues/s")
        print(f"GDAL        same windows:                {px / t_gdal:8.1f} Mvalues/s  "
              f"(source at {t_gdal / t_ours:.2f} of GDAL's rate)")
        source.close()


if __name__ == "__main__":
    main()
