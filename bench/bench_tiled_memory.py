"""Peak memory of a tiled encoding: the maximum resident size of encode_tiled on a folder of dated GeoTIFFs
(24 frames of 1024 x 1024 x 4 uint16 by default, 192 MiB of raw values) split into 16 tiles, with GDAL's block
cache left to the package and with GDAL_CACHEMAX=16 and 64 (MiB) set by the user.

Each run is a child interpreter; training is kept short (one epoch, tiny fields, the workload cap on), since
the figure of interest is what reading the tiles costs.

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_tiled_memory.py [--frames 24] [--size 1024] [--bands 4]
"""

import argparse
import contextlib
import io
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python")]

SIZES = dict(xy_hash_size=10, xy_base_resolution=8, xy_n_levels=2, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1, disable_temporal=False)
FAST = dict(SIZES, train_mode="native_cpu", train_dtype="float32", epochs=1, batch_size=65536, early_stop=False)


def write_folder(folder, frames, size, bands):
    from osgeo import gdal
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:size, 0:size] / size
    folder.mkdir(parents=True)
    for t in range(frames):
        path = folder / f"S2_2023{1 + t // 28:02d}{1 + t % 28:02d}_tile.tif"
        ds = gdal.GetDriverByName("GTiff").Create(str(path), size, size, bands, gdal.GDT_UInt16, ["TILED=YES"])
        ds.SetGeoTransform((500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0))
        for b in range(bands):
            a = 1000 + 500 * np.sin(6 * (x + y * (b + 1))) + 20 * t + rng.normal(0, 40, (size, size))
            ds.GetRasterBand(b + 1).WriteArray(np.clip(np.rint(a), 1, 65535).astype(np.uint16))
            ds.GetRasterBand(b + 1).SetNoDataValue(0)
        ds.FlushCache()
        ds = None


def child(folder, out, tile):
    from quorlib.tiled import encoder as te
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        te.encode_tiled(folder, out, xy_tile_size=tile, params_override=FAST, bake_preview=False, data_scale=1.0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"RESULT peak={peak:.0f} wall={time.perf_counter() - start:.1f}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=24)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--bands", type=int, default=4)
    ap.add_argument("--child", nargs=3)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]))
        return
    tile = args.size // 4
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp) / "cube"
        write_folder(folder, args.frames, args.size, args.bands)
        raw = args.frames * args.size * args.size * args.bands * 2
        print(f"input: {args.frames} frames of {args.size}x{args.size}x{args.bands} uint16 ({raw / 2**20:.0f} MiB), "
              f"16 tiles of {tile} px")
        for label, extra in (("GDAL cache left to the package", {}), ("GDAL_CACHEMAX=16 (user)", {"GDAL_CACHEMAX": "16"}),
                             ("GDAL_CACHEMAX=64 (user)", {"GDAL_CACHEMAX": "64"})):
            env = dict(os.environ, QUORLIB_NATIVE_WORKLOAD_CAP="1", **extra)
            if not extra:
                env.pop("GDAL_CACHEMAX", None)
            out = Path(tmp) / f"out{extra.get('GDAL_CACHEMAX', '')}.qrva"
            r = subprocess.run([sys.executable, __file__, "--child", str(folder), str(out), str(tile)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            line = next((ln for ln in r.stdout.splitlines() if ln.startswith("RESULT")), None)
            if line is None:
                print(r.stdout[-2000:], r.stderr[-2000:])
                raise SystemExit("the tiled encoding failed")
            print(f"{label:<32} peak RSS {line.split()[1][5:]:>5} MiB, wall {line.split()[2][5:]} s")


if __name__ == "__main__":
    main()
