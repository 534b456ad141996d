"""Packaging time of a trained chunk beside its training time.

Trains the synthetic cube of bench_fit.py (24 frames x 128 x 128 x 4 bands) on "native_cpu", then times
save_qrva with residuals (weights, mask, residual pass on the stored weights, residual section, both
containers) and save_chunk_blob without them. Target: packaging is a small fraction of training.
When the encoder has no residual pass of its own, a numpy pass over the same grid stands in (and is timed).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_pack.py [--epochs N] [--threshold T]
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python")]

from encoder_fixtures import write_synthetic_cube  # noqa: E402
from quorlib.encoder.compressor import QRVACompressor  # noqa: E402
from quorlib.format.chunk_codec import read_chunk_bytes  # noqa: E402
from quorlib.format.container import Container  # noqa: E402

SIZES = dict(xy_hash_size=14, xy_base_resolution=16, xy_n_levels=8, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=12, t_base_resolution=4, t_n_levels=4, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=32, n_hidden_layers=2)


def numpy_residual_pass(c):
    def run(threshold=0.005, batch_size=1 << 20, quantize="int8"):
        hw = c.meta_info["height"] * c.meta_info["width"]
        rows = np.arange(len(c.cpu_mask))
        coords = np.concatenate([np.asarray(c.xyz_cache)[rows % hw], np.asarray(c.time_lut)[rows // hw, None]], axis=1)
        err = np.asarray(c.cpu_values, np.float32) - np.asarray(c.model.forward(coords.astype(np.float32)))
        hit = (np.abs(err) >= threshold) & np.asarray(c.cpu_mask, bool)[:, None]
        idx = np.flatnonzero(hit).astype(np.int64)
        return idx, err.ravel()[idx].astype(np.float32)
    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--epochs", type=int, default=20)
    ap.add_argument("--threshold", type=float, default=0.02)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        (Path(tmp) / "cube").mkdir()
        write_synthetic_cube(Path(tmp) / "cube")
        c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
        c.load_dataset_folder(str(Path(tmp) / "cube"), expected_bands=4, scale_factor=1.0)
        c.prepare_training_data_optimized()
        c.build_qrva_model(**SIZES)
        t0 = time.perf_counter()
        c.fit(epochs=args.epochs, batch_size=16384, early_stop=False)
        train = time.perf_counter() - t0
        try:
            c.compute_residuals(threshold=args.threshold)
            pass_name = "the encoder's residual pass"
        except NotImplementedError:
            c.compute_residuals = numpy_residual_pass(c)
            c.compute_quality_metrics = lambda *a, **k: None
            pass_name = "a numpy stand-in residual pass"
        t0 = time.perf_counter()
        c.save_qrva(str(Path(tmp) / "cube.qrva"), save_residuals=True, residual_threshold=args.threshold)
        pack_res = time.perf_counter() - t0
        rect = Path(tmp) / "cube-rectified.qrva"
        outliers = 0
        if rect.exists():
            with Container.open(str(rect)) as k:
                blob = k.read_chunk(k.list_chunk_files()[0])
            outliers = read_chunk_bytes(blob).chunk_meta.residual_info.outlier_count
        t0 = time.perf_counter()
        _, _, size = c.save_chunk_blob(Path(tmp) / "blob" / "chunk.qrvac")
        pack_blob = time.perf_counter() - t0
    print(f"outliers stored: {outliers}")
    print(f"training ({args.epochs} epochs):          {train:8.2f} s")
    print(f"save_qrva with residuals ({pass_name}): {pack_res:8.2f} s  ({100 * pack_res / train:.1f} % of training)")
    print(f"save_chunk_blob, no residuals:    {pack_blob:8.2f} s  ({100 * pack_blob / train:.1f} % of training, "
          f"{size} bytes)")


if __name__ == "__main__":
    main()
