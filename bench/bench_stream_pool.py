"""Memory of the streaming pools: the chunks a pool holds, its bytes and the process's peak resident size while a
fit from a Zarr streaming source reads its pools, for a 256 x 256 and a 1024 x 1024 single-band float32 store,
each under the default memory budget and under a small one (QUORLIB_MEMORY_BUDGET).

The training steps are left out (a trainer whose steps do nothing stands in for the real one), so that the run
measures what reading and batching the pools costs: the loader reads the next pool while the batches of the
current one are produced, which is the two pools in flight that the budget must hold. Each run is a child
interpreter that stops after three pools.

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_stream_pool.py [--frames-256 768] [--frames-1024 192]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python"), str(ROOT / "bench")]

from bench_store import peak_mib, write_smooth_store  # noqa: E402

MODEL = (12, 8, 4, 1.5, 2, 10, 4, 2, 1.5, 2, 1.0, 16, 1)
CHUNK = 24


def write(store, frames, size):
    write_smooth_store(store, frames, size, chunk_frames=1)


class Done(Exception):
    pass


class NoSteps:
    """The trainer, except that a step trains nothing; the run ends when the fourth pool would start."""

    def __init__(self, model):
        self._model = model
        self.pools = set()

    def __getattr__(self, name):
        return getattr(self._model, name)

    def train_step_streaming(self, coords, targets, lr, read_loss=False):
        self.pools.add(id(targets))
        return 0.0 if read_loss else None


def child(store):
    from quorlib.encoder.compressor import QRVACompressor
    c = QRVACompressor(train_mode="native_cpu")
    c.load_dataset_zarr_streaming(store, valid_range=(200, 400))
    c.prepare_training_data_optimized()
    c.build_qrva_model(*MODEL)
    c._streaming_pool_refresh_every = 1
    before = peak_mib()
    source = c.streaming_source
    reads = []
    real_read = source.read_timesteps

    def counted_read(idx):
        reads.append(len(idx))
        if len(reads) > 4:
            raise Done
        return real_read(idx)

    try:
        source.read_timesteps = counted_read
    except AttributeError:
        c.streaming_source = type("Counted", (), {"__getattr__": lambda s, n: getattr(source, n),
                                                  "read_timesteps": lambda s, idx: counted_read(idx)})()
    c.model = NoSteps(c.model)
    try:
        c.fit(epochs=1, batch_size=65536, early_stop=False)
    except Done:
        pass
    print(f"RESULT frames_per_pool={reads[0]} before={before:.0f} peak={peak_mib():.0f}", flush=True)


def run(store, size, budget):
    env = dict(os.environ, QUORLIB_NATIVE_WORKLOAD_CAP="1")
    env.pop("QUORLIB_MEMORY_BUDGET", None)
    if budget:
        env["QUORLIB_MEMORY_BUDGET"] = str(budget)
    r = subprocess.run([sys.executable, __file__, "--child", store], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True, env=env)
    lines = r.stdout.splitlines()
    note = next((ln for ln in lines if "pool" in ln.lower() and "chunk" in ln.lower()), "")
    m = re.search(r"frames_per_pool=(\d+) before=(\d+) peak=(\d+)", r.stdout)
    if not m:
        print(r.stdout[-2000:])
        raise SystemExit(f"the child for {size}^2 failed ({r.returncode})")
    frames, before, peak = map(int, m.groups())
    pool = frames * size * size * 4
    label = f"{budget / 2**20:.0f} MiB" if budget else "default"
    print(f"{size:>4}^2 budget {label:>8}: {frames // CHUNK:>2} chunks = {frames:>3} frames, pool "
          f"{pool / 2**20:>6.0f} MiB (two: {2 * pool / 2**20:>6.0f} MiB); peak RSS {peak:>5} MiB "
          f"(+{peak - before} over the prepared encoder)")
    if note:
        print(f"      printed: {note.strip()}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames-256", type=int, default=768)
    ap.add_argument("--frames-1024", type=int, default=192)
    ap.add_argument("--child")
    ap.add_argument("--write", nargs=3)
    args = ap.parse_args()
    if args.write:
        write(args.write[0], int(args.write[1]), int(args.write[2]))
        return
    if args.child:
        child(args.child)
        return
    with tempfile.TemporaryDirectory() as tmp:
        for size, frames, budget in ((256, args.frames_256, 256 << 20), (1024, args.frames_1024, 1 << 30)):
            store = str(Path(tmp) / f"cube{size}.zarr")
            subprocess.run([sys.executable, __file__, "--write", store, str(frames), str(size)], check=True)
            print(f"store: {frames} x {size} x {size} x 1 float32 ({frames * size * size * 4 / 2**20:.0f} MiB), "
                  f"chunks of {CHUNK} frames")
            for b in (None, budget):
                run(store, size, b)


if __name__ == "__main__":
    main()
