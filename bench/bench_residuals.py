"""Throughput of the in-memory residual pass (compute_residuals) on a synthetic prepared cube, and the share of
that time the model's forward takes.

Builds the prepared state of a T x H x W x C cube directly (1 x 1 blocks, 2 % nodata, a few planted outliers),
a native_cpu model with the sizes below, then times:
  - compute_residuals with the trained-field model (values per second over all T*H*W*C values),
  - the model's forward over the same rows in batches of 65536 (its share of the pass),
  - compute_residuals with a model that returns a fixed block at once and a threshold nothing reaches (the
    pass's own cost: gathering, conversion, selection, sums).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_residuals.py [--frames T] [--size N] [--bands C]
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT)]

from quorlib.encoder.compressor import QRVACompressor  # noqa: E402

SIZES = dict(xy_hash_size=14, xy_base_resolution=16, xy_n_levels=8, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=12, t_base_resolution=4, t_n_levels=4, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=32, n_hidden_layers=2)
BATCH = 65536


class Timed:
    def __init__(self, model):
        self.model, self.seconds = model, 0.0

    def forward(self, coords):
        t0 = time.perf_counter()
        out = self.model.forward(coords)
        self.seconds += time.perf_counter() - t0
        return out


class Instant:
    """Returns a fixed block of outputs: the pass's own cost without the field."""

    def __init__(self, width):
        self.out = np.full((BATCH, width), 0.5, np.float32)

    def forward(self, coords):
        return self.out[: len(coords)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=24)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--bands", type=int, default=4)
    args = ap.parse_args()
    T, H, W, C = args.frames, args.size, args.size, args.bands
    S, R = H * W, T * H * W
    rng = np.random.default_rng(0)
    c = QRVACompressor("float32", None, None, "native_cpu")
    c.meta_info.update(n_bands=C, data_range=[[0.0, 1.0]] * C, timestamps=list(range(T)), height=H, width=W,
                       original_shape=[T, H, W, C], use_log=False, norm_mode=3)
    c.build_qrva_model(**SIZES)
    mask = rng.random(R) >= 0.02
    c.cpu_mask, c._native_pixel_mask = mask, mask.copy()
    ys, xs = np.meshgrid(np.linspace(-1, 1, H, dtype=np.float32), np.linspace(-1, 1, W, dtype=np.float32),
                         indexing="ij")
    c.xyz_cache = np.stack([xs.ravel(), ys.ravel()], 1)
    c.time_lut = np.linspace(-1, 1, T, dtype=np.float32)
    # Targets: the field itself plus 1 % noise and 0.1 % planted outliers.
    c.cpu_values = np.empty((R, C), np.float32)
    for s in range(0, R, 1 << 20):
        rows = np.arange(s, min(s + (1 << 20), R))
        coords = np.concatenate([c.xyz_cache[rows % S], c.time_lut[rows // S][:, None]], 1)
        c.cpu_values[rows] = c.model.forward(coords)
    c.cpu_values += 0.01 * rng.standard_normal((R, C), dtype=np.float32)
    c.cpu_values[rng.choice(R, R // 1000)] += 0.3
    values = R * C
    print(f"load average {os.getloadavg()[0]:.1f}; cube {T} x {H} x {W} x {C} = {values:.3e} values, {mask.mean() * 100:.1f} % valid, threads {os.cpu_count()}")

    trainer = c.model
    timed = Timed(trainer)
    c.model = timed
    t0 = time.perf_counter()
    idx, _ = c.compute_residuals(threshold=0.2)
    total = time.perf_counter() - t0
    print(f"compute_residuals (field):   {total:8.2f} s  {values / total:.3e} values/s  outliers {len(idx)}")
    print(f"  of which model.forward:    {timed.seconds:8.2f} s  ({100 * timed.seconds / total:.1f} % of the pass)")
    print(f"  pass without the forward:  {total - timed.seconds:8.2f} s  {values / (total - timed.seconds):.3e} values/s")

    c.model = Instant(C)
    t0 = time.perf_counter()
    c.compute_residuals(threshold=1e9)
    bare = time.perf_counter() - t0
    print(f"compute_residuals (instant model, no outliers): {bare:8.2f} s  {values / bare:.3e} values/s")


if __name__ == "__main__":
    main()
