"""Peak memory and field error of fit from a Zarr streaming source beside the in-memory fit of the same cube.

Writes a smooth int16 cube (400 frames x 512 x 512, a nodata patch; 400 MiB as float32) to a temporary Zarr
store, then runs each fit in its own interpreter and prints that process's peak RSS before and during fit, the
pool size in bytes and the trained field's RMSE over every 10th frame (normalised units, valid values only).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_stream_fit.py [--frames N] [--chunks-in-pool K]
"""

import argparse
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python")]

H = W = 512
CHUNK = 4
MODEL = (16, 16, 8, 1.5, 2, 12, 4, 4, 2.0, 2, 1.0, 32, 1)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def write(store, frames):
    from encoder_fixtures import days, write_zarr
    yy, xx = np.mgrid[0:H, 0:W]
    data = np.empty((frames, H, W), "i2")
    for t in range(frames):
        data[t] = (1000 + 400 * np.sin(xx / 30.0 + t / 50.0) + 300 * np.cos(yy / 40.0)).astype("i2")
    data[:, 100:110, 200:220] = -9999
    write_zarr(store, data, days(*range(frames)), list(np.linspace(41, 40, H)), list(np.linspace(10, 11, W)),
               var_attrs={"_FillValue": -9999})


def child(store, mode, frames, per_pool):
    from quorlib.encoder.compressor import QRVACompressor
    from quorlib.encoder.cube_streams import ZarrStreamingSource
    c = QRVACompressor(train_mode="native_cpu")
    if mode == "stream":
        c.load_dataset_zarr_streaming(store, valid_range=(0, 2000))
    else:
        c.load_dataset_zarr(store, valid_range=(0, 2000))
    c.prepare_training_data_optimized()
    c.build_qrva_model(*MODEL)
    c._streaming_chunk_size, c._streaming_chunks_in_pool, c._streaming_pool_refresh_every = CHUNK, per_pool, 1
    before = peak_mb()
    c.fit(epochs=1, batch_size=65536, early_stop=False)
    during = peak_mb()
    src = ZarrStreamingSource(store, None, None, None, valid_range=(0, 2000), dtype_np=np.float32)
    se, n = 0.0, 0
    for t in range(0, frames, 10):
        target = src.read_timesteps([t]).reshape(-1)
        coords = np.column_stack([c.xyz_cache, np.full(len(c.xyz_cache), c.time_lut[t], np.float32)])
        pred = np.asarray(c.model.forward(coords.astype(np.float32))).reshape(-1)
        valid = np.isfinite(target)
        se += float(((pred[valid] - target[valid]) ** 2).sum())
        n += int(valid.sum())
    pool_mb = CHUNK * per_pool * H * W * 4 / 2**20
    print(f"{mode:6s} pool={pool_mb:.0f} MiB  peak RSS before fit {before:.0f} MiB, during fit {during:.0f} MiB "
          f"(+{during - before:.0f})  rmse {np.sqrt(se / n):.5f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=400)
    ap.add_argument("--chunks-in-pool", type=int, default=2)
    ap.add_argument("--child", nargs=4)
    ap.add_argument("--write", nargs=2)
    args = ap.parse_args()
    if args.write:
        write(args.write[0], int(args.write[1]))
        return
    if args.child:
        store, mode, frames, per_pool = args.child
        child(store, mode, int(frames), int(per_pool))
        return
    with tempfile.TemporaryDirectory() as tmp:
        store = str(Path(tmp) / "cube.zarr")
        # Each step in its own interpreter: a child inherits its parent's peak RSS.
        subprocess.run([sys.executable, __file__, "--write", store, str(args.frames)], check=True)
        print(f"cube: {args.frames} x {H} x {W}, {args.frames * H * W * 4 / 2**20:.0f} MiB as float32")
        for mode in ("stream", "memory"):
            r = subprocess.run([sys.executable, __file__, "--child", store, mode, str(args.frames),
                                str(args.chunks_in_pool)], check=True, stderr=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, text=True)
            print(r.stdout.splitlines()[-1])


if __name__ == "__main__":
    main()
