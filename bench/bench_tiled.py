"""Tiled encoding: the wall time of encode_tiled beside the sum of its chunk trainings and slab reads (with the
look-ahead worker the total should come near the larger of the two, not their sum), and the slab conversion
rate beside a plain memory copy. The input is a folder of LZMA-compressed GeoTIFFs with many bands, so that
reading a slab costs a noticeable share of training it; only the first slab's read cannot overlap.

    PYTHONPATH=. /usr/bin/python3 bench/bench_tiled.py
"""
import contextlib
import io
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from encoder_fixtures import write_geotiff  # noqa: E402

from quorlib.tiled import encoder as te  # noqa: E402

SIZES = dict(xy_hash_size=12, xy_base_resolution=8, xy_n_levels=4, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=10, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1, disable_temporal=False)
FAST = dict(SIZES, train_mode="native_cpu", train_dtype="float32", epochs=3, batch_size=8192, early_stop=False)


class Frames:
    name, C, nodata = "bench", 4, 0

    def __init__(self, frame):
        self.frame = frame

    def read_window(self, t, r0, r1, c0, c1):
        return self.frame

    def close(self):
        pass


def conversion_rate():
    frame = np.random.default_rng(0).random((1024, 1024, 4), np.float32) * 1000
    src, n = Frames(frame), 16
    t = time.perf_counter()
    te._read_chunk_volume(src, 0, n, 0, 1024, 0, 1024, 0.0001, (0.0, 1.0))
    conv = n * frame.nbytes / (time.perf_counter() - t) / 1e9
    out = np.empty_like(frame)
    t = time.perf_counter()
    for _ in range(n):
        np.copyto(out, frame)
    copy = n * frame.nbytes / (time.perf_counter() - t) / 1e9
    print(f"slab conversion (float32 -> float16 with nodata, scale, range): {conv:.2f} GB/s; memory copy {copy:.2f} GB/s")


def write_heavy_folder(folder, frames=8, size=1024, bands=8):
    """Dated LZMA-compressed GeoTIFFs of noisy bands: decoding them costs about as much per pixel as training."""
    from osgeo import gdal
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:size, 0:size] / size
    for t in range(frames):
        path = folder / f"S2_2023{t + 1:02d}01_tile.tif"
        ds = gdal.GetDriverByName("GTiff").Create(str(path), size, size, bands, gdal.GDT_UInt16,
                                                  ["COMPRESS=LZMA", "TILED=YES", "PREDICTOR=2"])
        ds.SetGeoTransform((500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0))
        for b in range(bands):
            a = 1000 + 500 * np.sin(6 * (x + y * (b + 1))) + 20 * t + rng.normal(0, 40, (size, size))
            ds.GetRasterBand(b + 1).WriteArray(np.clip(np.rint(a), 1, 65535).astype(np.uint16))
            ds.GetRasterBand(b + 1).SetNoDataValue(0)
        ds.FlushCache()
        ds = None


class TimedSource:
    """The opened source with the time spent in read_window summed (on whichever thread reads)."""

    def __init__(self, src):
        self._src, self.read_s = src, 0.0

    def __getattr__(self, name):
        return getattr(self._src, name)

    def read_window(self, *args):
        t = time.perf_counter()
        try:
            return self._src.read_window(*args)
        finally:
            self.read_s += time.perf_counter() - t


LIGHT = dict(FAST, epochs=1, batch_size=65536)


def overlap(frames=8, size=1024, bands=12, tile=512):
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp) / "cube"
        folder.mkdir()
        write_heavy_folder(folder, frames, size, bands)
        real_train, real_open, train_s, sources = te._train_chunk, te.open_source, [], []

        def timed_train(*a, **k):
            t = time.perf_counter()
            try:
                return real_train(*a, **k)
            finally:
                train_s.append(time.perf_counter() - t)

        def timed_open(*a, **k):
            sources.append(TimedSource(real_open(*a, **k)))
            return sources[-1]

        te._train_chunk, te.open_source = timed_train, timed_open
        results = []
        try:
            # Alternating, so that the load of a shared machine shows as the spread between like runs.
            for prefetch in (True, False, True, False):
                train_s.clear()
                sources.clear()
                t = time.perf_counter()
                with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                    te.encode_tiled(folder, Path(tmp) / f"o{prefetch}.qrva", xy_tile_size=tile, overlap=8,
                                    params_override=LIGHT, bake_preview=False, prefetch_chunks=prefetch,
                                    data_scale=1.0)
                results.append((prefetch, time.perf_counter() - t, sum(train_s), sources[0].read_s, len(train_s)))
        finally:
            te._train_chunk, te.open_source = real_train, real_open
    print(f"input: {frames} frames of {size}x{size}x{bands} uint16 (LZMA GeoTIFFs), tiles of {tile} px")
    for prefetch, wall, train, reads, n in results:
        print(f"encode_tiled prefetch={prefetch}: wall {wall:.2f} s; {n} chunk trainings {train:.2f} s + reads "
              f"{reads:.2f} s = {train + reads:.2f} s; larger of the two {max(train, reads):.2f} s")


if __name__ == "__main__":
    conversion_rate()
    overlap()
