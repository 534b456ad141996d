"""Decode throughput through the Python extension, for the default model.

Times quorlib._native.FieldDecoder (the extension's CPU decoder) and
quorlib.reader.field_decoder.FieldDecoder (the reader-facing class on top of
it) on point queries and window queries, on one thread and on every thread,
and prints points per second. Compare with bench_decoder (the same queries in
the core) to see the Python and extension overhead.

    /usr/bin/python3 bench/bench_decoder.py [--rows N] [--repeat K]
"""

import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import quorlib._native as native  # noqa: E402
from quorlib.reader.field_decoder import FieldDecoder  # noqa: E402

# The model of bench_field and bench_decoder.
DEFAULT_MODEL = {
    "type": "QRVANetwork", "n_bands": 6, "xy_hash_size": 21, "xy_base_resolution": 64, "xy_n_levels": 12,
    "xy_per_level_scale": 1.3713, "xy_features_per_level": 4, "t_hash_size": 16, "t_base_resolution": 16,
    "t_n_levels": 8, "t_per_level_scale": 1.2996, "t_features_per_level": 4, "spatial_scale": 0.1,
    "decoder_hidden": 64, "n_hidden_layers": 3, "norm_mode": 3,
}


def best_rate(fn, points, repeat):
    fn()  # warm-up: workspace, thread pool
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return points / best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1 << 18)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    ext = native.FieldDecoder(json.dumps(DEFAULT_MODEL))
    weights = ((rng.random(ext.n_params, dtype=np.float32) - 0.5) * 0.2).astype(np.float32)
    coords = rng.random((args.rows, 3), dtype=np.float32)
    ext.load_weights(weights)
    reader = FieldDecoder(DEFAULT_MODEL, "cpu")
    reader.load_weights(weights)
    width = 512
    window = (0, 0, float(width), float(width), width, args.rows, 0.5)

    all_threads = len(os.sched_getaffinity(0))
    print(f"default model: {ext.n_params} weights, {ext.output_dim} outputs, kernels {ext.kernel}, "
          f"{args.rows} points per call")
    print(f"{'query':<40}{'1 thread':>16}{f'{all_threads} threads':>16}   (points/s)")
    cases = [
        ("_native.FieldDecoder.forward", lambda: ext.forward(coords)),
        ("_native.FieldDecoder.forward_window", lambda: ext.forward_window(*window)),
        ("field_decoder.FieldDecoder.forward", lambda: reader.forward(coords)),
        ("field_decoder.FieldDecoder.forward_window", lambda: reader.forward_window(*window)),
    ]
    for name, fn in cases:
        rates = []
        for threads in (1, 0):
            ext.n_threads = threads
            reader._decoder.n_threads = threads
            rates.append(best_rate(fn, args.rows, args.repeat))
        print(f"{name:<40}{rates[0]:>16.3e}{rates[1]:>16.3e}")


if __name__ == "__main__":
    main()
