"""Export throughput: every frame of a compressed cube as GeoTIFFs and as an xarray Dataset, beside decoding the
same frames alone, so that the export's own cost (casts, GeoTIFF encoding, files, array assembly) is visible;
the last line gives the labelled-array export's time as a multiple of the decoding's, measured in turn
round after round, beside the export through another dataset object (read band by band).

The cube is the main job's (examples/compress_tour.py writes it), or any .qrva given with --qrva; without one a
small synthetic cube is compressed first (--quick sizes).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_export.py [--qrva out/cube.qrva] [--repeat 3]
"""

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "examples")]

import quorlib  # noqa: E402
from quorlib.raster_exchange.raster_exchange import dataset_to_xarray, save_all_tifs  # noqa: E402


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


class Forwarding:
    """The dataset behind an object of another type: the export reads it one band at a time."""

    def __init__(self, ds):
        self._ds = ds

    def __getattr__(self, name):
        return getattr(self._ds, name)


def small_cube(work):
    from synthetic_cube import write_cube_folder
    from quorlib.encoder.compressor import QRVACompressor

    folder = work / "tiles"
    cube = write_cube_folder(str(folder), frames=12, height=240, width=320)
    year = str(cube.dates[0])[:4]
    enc = QRVACompressor("float32", f"{year}-01-01", f"{int(year) + 1}-01-01", "native_cpu")
    enc.load_dataset_folder(str(folder), expected_bands=cube.raw.shape[-1], scale_factor=1e-4)
    enc.prepare_training_data_optimized()
    enc.build_qrva_model(xy_hash_size=14, xy_base_resolution=16, xy_n_levels=6, xy_per_level_scale=1.5,
                         xy_features_per_level=2, t_hash_size=12, t_base_resolution=4, t_n_levels=4,
                         t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=32,
                         n_hidden_layers=2)
    enc.fit(epochs=2, batch_size=1 << 16, early_stop=False)
    path = work / "cube.qrva"
    enc.save_qrva(str(path), mask_mode="dynamic")
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qrva", type=Path, help="the compressed cube (default: a small one compressed here)")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="quorlib-export-"))
    try:
        path = args.qrva or small_cube(work)
        with quorlib.open(str(path)) as ds:
            T, H, W, C = ds.n_timestamps, ds.height, ds.width, ds.n_bands
            values = T * H * W * C
            rows = []
            decode = best_of(args.repeat, lambda: [np.asarray(ds.read(time=t)) for t in range(T)])
            rows.append(("decode every frame", decode))
            for dtype in ("float32", "uint16"):
                out = work / f"tifs-{dtype}"

                def export():
                    shutil.rmtree(out, ignore_errors=True)
                    save_all_tifs(ds, str(out), out_dtype=dtype, progress=False)

                rows.append((f"save_all_tifs {dtype}", best_of(args.repeat, export)))
            files = sorted((work / "tifs-float32").iterdir())
            tif_bytes = sum(f.stat().st_size for f in files)
            try:
                # Decoding and the exports in turn, round after round, so that a shared machine's load falls on
                # all of them alike; the per-band row reads through a stand-in object, as any dataset that is
                # not the package's is read.
                best = {"decode": float("inf"), "whole": float("inf"), "per band": float("inf")}
                runs = {"decode": lambda: [np.asarray(ds.read(time=t)) for t in range(T)],
                        "whole": lambda: dataset_to_xarray(ds), "per band": lambda: dataset_to_xarray(Forwarding(ds))}
                for _ in range(args.repeat):
                    for key, fn in runs.items():
                        best[key] = min(best[key], best_of(1, fn))
                side_by_side = best
                rows.append(("dataset_to_xarray", best["whole"]))
                rows.append(("  reading band by band", best["per band"]))
            except ImportError as e:
                side_by_side = None
                print(f"dataset_to_xarray skipped: {e}")
        print(f"\ncube {T} x {H} x {W} x {C} ({values:,d} values); {len(files)} float32 GeoTIFFs, {tif_bytes:,d} bytes")
        print(f"{'step':<24} {'seconds':>9} {'values/s':>12} {'beyond decoding':>16}")
        for label, s in rows:
            extra = "" if label.startswith("decode") else f"{s - decode:>+15.3f}s"
            print(f"{label:<24} {s:>9.3f} {values / s:>12.3g} {extra:>16}")
        if side_by_side:
            d = side_by_side["decode"]
            print(f"side by side: decoding {d:.3f} s; dataset_to_xarray {side_by_side['whole'] / d:.2f}x of it, "
                  f"reading band by band {side_by_side['per band'] / d:.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
