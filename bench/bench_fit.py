"""Wall time of fit on a synthetic cube (24 frames x 128 x 128 x 4 bands, 1 % noise, cloud-like nodata).

Writes the dated GeoTIFF folder to a temporary directory, loads, prepares, builds and trains on "native_cpu",
then prints the wall time of each step, the steps per second and the trained field's RMSE over the valid values
(normalised units, so a fraction of the data range).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_fit.py [--epochs N] [--batch B]
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python")]

from encoder_fixtures import write_synthetic_cube  # noqa: E402
from quorlib.encoder.compressor import QRVACompressor  # noqa: E402

SIZES = dict(xy_hash_size=14, xy_base_resolution=16, xy_n_levels=8, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=12, t_base_resolution=4, t_n_levels=4, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=32, n_hidden_layers=2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--epochs", type=int, default=20)
    ap.add_argument("--batch", type=int, default=16384)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        write_synthetic_cube(Path(tmp))
        t0 = time.perf_counter()
        c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
        c.load_dataset_folder(tmp, expected_bands=4, scale_factor=1.0)
        c.prepare_training_data_optimized()
        c.build_qrva_model(**SIZES)
        t1 = time.perf_counter()
        c.fit(epochs=args.epochs, batch_size=args.batch, early_stop=False)
        t2 = time.perf_counter()
    steps = c.model.steps_taken if hasattr(c.model, "steps_taken") else None
    valid = np.flatnonzero(c.cpu_mask)
    hw = c.meta_info["height"] * c.meta_info["width"]
    coords = np.concatenate([np.asarray(c.xyz_cache)[valid % hw], np.asarray(c.time_lut)[valid // hw, None]], axis=1)
    pred = c.model.forward(coords.astype(np.float32))
    rmse = np.sqrt(np.mean((pred - np.asarray(c.cpu_values, np.float32)[valid]) ** 2, axis=0))
    print(f"load+prepare+build: {t1 - t0:.2f} s")
    print(f"fit: {t2 - t1:.2f} s for {steps} steps of {args.batch} samples"
          + (f" ({steps / (t2 - t1):.1f} steps/s, {steps * args.batch / (t2 - t1) / 1e6:.2f} M samples/s)"
             if steps else ""))
    print("RMSE per band (fraction of range):", " ".join(f"{r:.4f}" for r in rmse), f"threads={os.cpu_count()}")


if __name__ == "__main__":
    main()
