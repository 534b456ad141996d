"""Packaging time of a chunk trained by the tensor backend (on the CPU) beside its training time.

Trains a synthetic cube (default 8 frames x 64 x 64 x 2 bands) with TcnnQRVACompressor on the CPU, then times
each packaging stage on its own: the weights section, the mask section (static and dynamic), the residual pass
(the network over every valid row), the residual section, and one save_qrva with residuals. Mask bit packing
is also timed beside a plain memory copy of the same flags.

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_tensor_package.py [--frames N] [--size S] [--epochs E]
        [--mask-frames N] [--mask-size S]
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python")]

import torch  # noqa: E402

import quorlib.encoder.tensor_compressor as tc  # noqa: E402
from tensor_fixtures import assign_cube, smooth_cube  # noqa: E402

SIZES = (12, 4, 4, 1.5, 2, 10, 2, 2, 1.5, 2, 1, 16, 1)


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=8)
    ap.add_argument("--size", type=int, default=64)
    ap.add_argument("--epochs", type=int, default=1)
    ap.add_argument("--mask-frames", type=int, default=24)
    ap.add_argument("--mask-size", type=int, default=1024)
    args = ap.parse_args()
    tc._has_tinycudann = lambda: True
    tc._cuda_available = lambda: True
    enc = tc.TcnnQRVACompressor("float32")
    enc.device = "cpu"
    cube = smooth_cube(frames=args.frames, height=args.size, width=args.size, bands=2)
    nodata = np.zeros(cube.shape[:3], bool)
    nodata[:, : args.size // 8, : args.size // 8] = True
    assign_cube(enc, cube, nodata)
    enc.prepare_training_data_optimized()
    enc.build_qrva_model(*SIZES)
    t_train, _ = timed(lambda: enc.fit(epochs=args.epochs, batch_size=4096))
    T, H, W = cube.shape[:3]
    C = cube.shape[3]
    rows = []
    rows.append(("training (fit)", t_train))
    rows.append(("weights section, int16", timed(lambda: enc._build_weights_bytes(16), 3)[0]))
    rows.append(("mask section, static", timed(lambda: enc._build_mask_bytes("static", T, H, W), 3)[0]))
    rows.append(("mask section, dynamic", timed(lambda: enc._build_mask_bytes("dynamic", T, H, W), 3)[0]))
    t_pass, (idx, vals) = timed(lambda: enc.compute_residuals(threshold=0.02))
    rows.append((f"residual pass ({len(idx)} outliers)", t_pass))
    enc.compute_residuals = lambda threshold, quantize: (idx, vals)
    rows.append(("residual section", timed(lambda: enc._build_residual_bytes(T, H, W, C, residual_threshold=0.02,
                                                                            residual_dtype="int16"), 3)[0]))
    del enc.compute_residuals
    with tempfile.TemporaryDirectory() as tmp:
        rows.append(("save_qrva with residuals", timed(lambda: enc.save_qrva(f"{tmp}/b.qrva", save_residuals=True,
                                                                           residual_threshold=0.02))[0]))
    # Mask bit packing beside a memory copy of the same flags, on a grid large enough to time
    # (24 frames of 1024 x 1024 by default).
    mt, ms = args.mask_frames, args.mask_size
    flags = torch.as_tensor(np.random.default_rng(0).random(mt * ms * ms) < 0.9)
    enc.cpu_mask = flags
    t_mask, _ = timed(lambda: enc._build_mask_bytes("dynamic", mt, ms, ms), 3)
    host = flags.numpy()
    t_copy, _ = timed(lambda: host.copy(), 5)
    rows.append((f"dynamic mask, {mt}x{ms}x{ms} random flags", t_mask))
    rows.append(("memory copy of the same flags", t_copy))
    print(f"\ncube {T} x {H} x {W} x {C}, {args.epochs} epoch(s), {torch.get_num_threads()} torch threads")
    for name, sec in rows:
        share = f"{100 * sec / t_train:6.2f} % of training" if name != "training (fit)" else ""
        print(f"  {name:34s} {sec * 1000:11.3f} ms  {share}")


if __name__ == "__main__":
    main()
