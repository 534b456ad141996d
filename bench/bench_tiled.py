"""Tiled encoding: the wall time of encode_tiled beside the sum of its chunk trainings and slab reads (with the
look-ahead worker the total should come near the larger of the two, not their sum), and the slab conversion
rate beside a plain memory copy.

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


def overlap():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp) / "cube"
        folder.mkdir()
        y, x = np.mgrid[0:256, 0:256] / 256
        for t in range(8):
            write_geotiff(folder / f"S2_2023{t + 1:02d}01_tile.tif",
                          [np.rint(1000 + 500 * np.sin(6 * (x + y * b)) + 20 * t).astype(np.uint16) + 1
                           for b in range(3)], nodata=0)
        real, train_s = te._train_chunk, []

        def timed(*a, **k):
            t = time.perf_counter()
            r = real(*a, **k)
            train_s.append(time.perf_counter() - t)
            return r

        te._train_chunk = timed
        results = {}
        try:
            for prefetch in (True, False):
                train_s.clear()
                t = time.perf_counter()
                with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                    te.encode_tiled(folder, Path(tmp) / f"o{prefetch}.qrva", xy_tile_size=128, overlap=8,
                                    params_override=FAST, bake_preview=False, prefetch_chunks=prefetch,
                                    data_scale=1.0)
                results[prefetch] = (time.perf_counter() - t, sum(train_s))
        finally:
            te._train_chunk = real
        src = te.open_source(folder, bands_as_time=False, dataset_mode=None, layout=None, global_start_date=None,
                             global_end_date=None)
        t = time.perf_counter()
        for r0 in (0, 120):
            for c0 in (0, 120):
                te._read_chunk_volume(src, 0, 8, r0, r0 + 136, c0, c0 + 136, 1.0, None)
        reads = time.perf_counter() - t
        src.close()
    for prefetch, (wall, train) in results.items():
        print(f"encode_tiled prefetch={prefetch}: wall {wall:.2f} s; chunk trainings {train:.2f} s + reads {reads:.2f} s"
              f" = {train + reads:.2f} s; larger of the two {max(train, reads):.2f} s")


if __name__ == "__main__":
    conversion_rate()
    overlap()
