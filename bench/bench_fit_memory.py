"""Peak memory of the in-memory fit on a large single-band cube: the process's maximum resident size before fit
and at the first training step, which covers building the valid-sample index, the loss weights and the batch
producer's buffers (the training steps after it allocate nothing that grows with the cube).

Writes a smooth float32 cube (1200 frames x 256 x 256 by default, one band) to a temporary Zarr store, then in
a child interpreter loads it into memory, prepares it and calls fit with a trainer that stops the run at its
first step (--full trains the whole run instead, with the workload cap on).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_fit_memory.py [--frames 1200] [--size 256] [--full]
"""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python"), str(ROOT / "bench")]

from bench_store import peak_mib, write_smooth_store  # noqa: E402

MODEL = (12, 8, 4, 1.5, 2, 10, 4, 2, 1.5, 2, 1.0, 16, 1)


def write(store, frames, size):
    write_smooth_store(store, frames, size, chunk_frames=8)


class FirstStep(Exception):
    pass


class StopAtFirstStep:
    """The trainer, except that its first training step ends the run."""

    def __init__(self, model):
        self._model = model

    def __getattr__(self, name):
        return getattr(self._model, name)

    def train_step_streaming(self, *a, **k):
        raise FirstStep


def child(store, full):
    from quorlib.encoder.compressor import QRVACompressor
    c = QRVACompressor(train_mode="native_cpu")
    c.load_dataset_zarr(store, valid_range=(200, 400))
    c.prepare_training_data_optimized()
    c.build_qrva_model(*MODEL)
    before = peak_mib()
    if not full:
        c.model = StopAtFirstStep(c.model)
    try:
        c.fit(epochs=1, batch_size=65536, early_stop=False)
    except FirstStep:
        pass
    during = peak_mib()
    rows = np.asarray(c.cpu_values).shape[0]
    print(f"{rows:,d} samples; peak RSS before fit {before:.0f} MiB, during fit {during:.0f} MiB "
          f"(+{during - before:.0f}); a 32-bit index of every sample is {rows * 4 / 2**20:.0f} MiB", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=1200)
    ap.add_argument("--size", type=int, default=256)
    ap.add_argument("--full", action="store_true", help="train the whole run instead of stopping at the first step")
    ap.add_argument("--child")
    ap.add_argument("--write", nargs=3)
    args = ap.parse_args()
    if args.write:
        write(args.write[0], int(args.write[1]), int(args.write[2]))
        return
    if args.child:
        child(args.child, args.full)
        return
    with tempfile.TemporaryDirectory() as tmp:
        store = str(Path(tmp) / "cube.zarr")
        # Each step in its own interpreter: a child inherits its parent's peak RSS.
        subprocess.run([sys.executable, __file__, "--write", store, str(args.frames), str(args.size)], check=True)
        print(f"cube: {args.frames} x {args.size} x {args.size} x 1, "
              f"{args.frames * args.size * args.size * 4 / 2**20:.0f} MiB as float32")
        env = dict(os.environ, QUORLIB_NATIVE_WORKLOAD_CAP="1")
        r = subprocess.run([sys.executable, __file__, "--child", store] + (["--full"] if args.full else []),
                           check=True, stderr=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, env=env)
        print(r.stdout.splitlines()[-1])


if __name__ == "__main__":
    main()
