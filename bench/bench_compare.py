"""quorlib against the compressors a GeoTIFF/Zarr user would otherwise pick, on one cube, in one run.

The cube (synthetic by default, or a folder of dated GeoTIFFs, or an existing .qrva beside its source folder) is
compressed by quorlib (load, prepare, build, fit on "native_cpu", save_qrva with residuals: the standard and the
rectified container), and by
  - GeoTIFF LERC_ZSTD, its MAX_Z_ERROR searched so that its RMSE matches quorlib's,
  - zfp in fixed-accuracy mode, its tolerance searched the same way (nodata filled, the mask stored beside it),
  - lossless GeoTIFF ZSTD, without and with PREDICTOR=2.
Errors are over the valid (non-nodata) values, in physical units; ratio is the raw uint16 size over the bytes.

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_compare.py [--quick] [--tiffs DIR] [--qrva FILE] [--keep DIR]
"""

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from osgeo import gdal

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "bench")]

from bench_cube import NODATA, SCALE, make_cube, read_cube_folder, write_cube_folder  # noqa: E402

gdal.UseExceptions()

QUICK = dict(frames=8, height=128, width=128, bands=3)
FULL = dict(frames=36, height=512, width=512, bands=4)
MODEL = dict(xy_hash_size=16, xy_base_resolution=16, xy_n_levels=10, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=14, t_base_resolution=4, t_n_levels=6, t_per_level_scale=1.6, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=32, n_hidden_layers=2)
QUICK_MODEL = dict(MODEL, xy_hash_size=13, xy_n_levels=6, t_hash_size=10, t_n_levels=4)


# --------------------------------------------------------------------------- reading a .qrva back

def decode_qrva_cube(path, corrected=True):
    """The whole cube of a .qrva in physical units, (T, H, W, C) float32, NaN where masked, with the residual
    corrections added when `corrected`."""
    import quorlib

    with quorlib.open(str(path)) as ds:
        return np.asarray(ds.read(add_residuals=corrected), np.float32)


# --------------------------------------------------------------------------- errors and the table

def errors(ref, got, valid):
    """(RMSE, max error, valid values decoded as nodata) over the valid values."""
    v = np.broadcast_to(valid[..., None], ref.shape)
    a, b = ref[v].astype(np.float64), got[v].astype(np.float64)
    lost = int(np.count_nonzero(~np.isfinite(b)))
    d = np.abs(a - np.nan_to_num(b, nan=0.0))
    return float(np.sqrt(np.mean(d ** 2))), float(d.max()), lost


class Row:
    def __init__(self, method, nbytes, ref, got, valid, comp_s, decomp_s, note=""):
        self.method, self.nbytes, self.comp_s, self.decomp_s, self.note = method, nbytes, comp_s, decomp_s, note
        self.rmse, self.maxerr, self.lost = errors(ref, got, valid)


def print_table(rows, raw_bytes):
    print(f"\n{'method':<40} {'bytes':>12} {'ratio':>8} {'RMSE':>10} {'max error':>10} {'compress s':>11} "
          f"{'decompress s':>13}")
    for r in rows:
        lost = f"  ({r.lost} valid values read as nodata)" if r.lost else ""
        print(f"{r.method:<40} {r.nbytes:>12,d} {raw_bytes / r.nbytes:>8.1f} {r.rmse:>10.6f} {r.maxerr:>10.6f} "
              f"{r.comp_s:>11.2f} {r.decomp_s:>13.2f}{lost}{'  ' + r.note if r.note else ''}")


# --------------------------------------------------------------------------- GeoTIFF peers

def geotiff_options(compress, **extra):
    opts = dict(TILED="YES", BLOCKXSIZE="256", BLOCKYSIZE="256", INTERLEAVE="BAND", COMPRESS=compress,
                NUM_THREADS="ALL_CPUS", **extra)
    return [f"{k}={v}" for k, v in opts.items()]


def read_geotiff_cube(paths, shape):
    got = np.empty(shape, np.float32)
    for t, p in enumerate(paths):
        ds = gdal.Open(str(p))
        raw = ds.ReadAsArray()  # (C, H, W)
        ds = None
        frame = np.moveaxis(raw.reshape(shape[3], shape[1], shape[2]), 0, -1).astype(np.float32) * np.float32(SCALE)
        frame[np.all(raw.reshape(shape[3], -1) == NODATA, axis=0).reshape(shape[1], shape[2])] = np.nan
        got[t] = frame
    return got


def geotiff_round_trip(folder, values, valid, dates, georef, options):
    """Writes the cube as dated GeoTIFFs with the options, reads it back; (bytes, decoded, write s, read s)."""
    shutil.rmtree(folder, ignore_errors=True)
    t0 = time.perf_counter()
    paths = write_cube_folder(folder, values, valid, dates, georef, options)
    write_s = time.perf_counter() - t0
    nbytes = sum(p.stat().st_size for p in paths)
    t0 = time.perf_counter()
    got = read_geotiff_cube(paths, values.shape)
    return nbytes, got, write_s, time.perf_counter() - t0


def match_rmse(target, run, lo, hi, label, rel=0.02, steps=24):
    """Bisects the error parameter p in [lo, hi] (geometrically) until run(p)'s RMSE is within rel of target.

    run(p) -> (rmse, payload); returns (p, payload) of the closest try.
    """
    best = None
    for _ in range(steps):
        p = float(np.sqrt(lo * hi))
        rmse, payload = run(p)
        if best is None or abs(rmse - target) < abs(best[1] - target):
            best = (p, rmse, payload)
        print(f"   {label} {p:.6g}: RMSE {rmse:.6f} (target {target:.6f})", flush=True)
        if abs(rmse - target) <= rel * target or hi / lo < 1.001:
            break
        if rmse < target:
            lo = p
        else:
            hi = p
    return best[0], best[2]


def lerc_row(target, values, valid, dates, georef, work):
    folder = work / "lerc"

    def run(max_z):
        r = geotiff_round_trip(folder, values, valid, dates, georef,
                               geotiff_options("LERC_ZSTD", MAX_Z_ERROR=f"{max_z:.6g}"))
        return errors(values, r[1], valid)[0], r

    # MAX_Z_ERROR is in the stored integer unit; 0.5 of it is lossless for uint16.
    max_z, (nbytes, got, w, r) = match_rmse(target, run, 0.5, 5000.0, "LERC_ZSTD MAX_Z_ERROR")
    return Row(f"GeoTIFF LERC_ZSTD (MAX_Z_ERROR={max_z:.3g} DN)", nbytes, values, got, valid, w, r)


def lossless_rows(values, valid, dates, georef, work):
    rows = []
    for label, extra in (("GeoTIFF ZSTD lossless", {}), ("GeoTIFF ZSTD lossless PREDICTOR=2", {"PREDICTOR": "2"})):
        nbytes, got, w, r = geotiff_round_trip(work / "zstd", values, valid, dates, georef,
                                               geotiff_options("ZSTD", **extra))
        rows.append(Row(label, nbytes, values, got, valid, w, r))
    return rows


# --------------------------------------------------------------------------- zfp

def zfp_encode(values, valid, tolerance):
    """(stream, mask, gain) of zfp's fixed-accuracy mode for the cube."""
    import zfpy

    from quorlib.utils.compression import fast_compress

    # zfp has no nodata: each nodata value takes its pixel's mean over the valid frames, and the mask travels
    # beside the stream, bit-packed and zstd-compressed.
    filled = values.copy()
    counts = valid.sum(axis=0)
    mean = (values * valid[..., None]).sum(axis=0) / np.maximum(counts, 1)[..., None]
    np.copyto(filled, np.broadcast_to(mean, values.shape), where=~valid[..., None])
    # Fixed-accuracy mode rounds the tolerance down to a power of two; scaling the values by gain makes the
    # effective tolerance (2^e / gain) continuous. The gain travels with the stream (8 bytes, not counted).
    e = np.floor(np.log2(tolerance))
    gain = np.float32(2.0 ** e / tolerance)
    stream = zfpy.compress_numpy(np.ascontiguousarray(np.moveaxis(filled * gain, -1, 0)), tolerance=2.0 ** e)
    return stream, fast_compress(np.packbits(~valid).tobytes()), gain


def zfp_decode(stream, mask, gain, valid_shape):
    """The cube of zfp_encode's stream, NaN where its mask says nodata."""
    import zfpy

    from quorlib.utils.compression import fast_decompress

    got = np.moveaxis(zfpy.decompress_numpy(stream), 0, -1) / gain
    count = int(np.prod(valid_shape))
    nodata = np.unpackbits(np.frombuffer(fast_decompress(mask), np.uint8))[:count].reshape(valid_shape)
    got[nodata.astype(bool)] = np.nan
    return got


def zfp_round_trip(values, valid, tolerance):
    t0 = time.perf_counter()
    stream, mask, gain = zfp_encode(values, valid, tolerance)
    comp_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    got = zfp_decode(stream, mask, gain, valid.shape)
    decomp_s = time.perf_counter() - t0
    return len(stream) + len(mask), got, comp_s, decomp_s


def zfp_row(target, values, valid):
    def run(tol):
        r = zfp_round_trip(values, valid, tol)
        return errors(values, r[1], valid)[0], r

    tol, (nbytes, got, c, d) = match_rmse(target, run, 1e-6, 1.0, "zfp tolerance")
    return Row(f"zfp fixed-accuracy (tol={tol:.3g}) + mask", nbytes, values, got, valid, c, d)


# --------------------------------------------------------------------------- quorlib

def quorlib_compress(folder, out, bands, dates, epochs, model, threshold):
    """Trains and saves the cube; (standard path, rectified path or None, fit seconds, save seconds)."""
    from quorlib.encoder.compressor import QRVACompressor

    t0 = time.perf_counter()
    # The time axis spans the cube's own dates, so the temporal encoding resolves them.
    end = dates[-1] + (dates[-1] - dates[0]) / max(len(dates) - 1, 1)
    c = QRVACompressor("float32", f"{dates[0]:%Y-%m-%d}", f"{end:%Y-%m-%d}", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=bands, scale_factor=SCALE)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**model)
    c.fit(epochs=epochs, batch_size=1 << 16)
    fit_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    c.save_qrva(str(out), mask_mode="dynamic", save_residuals=True, residual_threshold=threshold)
    save_s = time.perf_counter() - t0
    rect = out.with_name(out.stem + "-rectified" + out.suffix)
    return out, (rect if rect.exists() else None), fit_s, save_s


def quorlib_rows(qrva, rect, values, valid, comp_s):
    rows = []
    for label, path in (("quorlib .qrva", qrva), ("quorlib .qrva -rectified", rect)):
        if path is None:
            continue
        t0 = time.perf_counter()
        got = decode_qrva_cube(path)
        rows.append(Row(label, path.stat().st_size, values, got, valid, comp_s, time.perf_counter() - t0))
    return rows


# --------------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="a small cube and model, for a smoke run")
    ap.add_argument("--tiffs", type=Path, help="a folder of dated uint16 GeoTIFFs (scale 1e-4, nodata 0)")
    ap.add_argument("--qrva", type=Path, help="an existing .qrva of the cube (skips quorlib's training)")
    ap.add_argument("--epochs", type=int, help="training epochs (default 3 quick, 12 full)")
    ap.add_argument("--threshold", type=float, default=0.01, help="residual threshold, physical units")
    ap.add_argument("--match", choices=("standard", "rectified"), default="standard",
                    help="which quorlib container's RMSE the lossy peers are tuned to")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--noise", type=float, default=0.004, help="sensor noise of the synthetic cube (std, reflectance)")
    ap.add_argument("--keep", type=Path, help="keep the files written in this folder")
    args = ap.parse_args()
    if args.qrva and not args.tiffs:
        ap.error("--qrva needs --tiffs (its source cube, the reference for the errors)")

    work = Path(args.keep or tempfile.mkdtemp(prefix="quorlib-compare-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        if args.tiffs:
            folder = args.tiffs
            values, valid, dates, georef = read_cube_folder(folder)
        else:
            t0 = time.perf_counter()
            values, valid, dates, georef = make_cube(seed=args.seed, noise=args.noise, **(QUICK if args.quick else FULL))
            folder = work / "cube"
            shutil.rmtree(folder, ignore_errors=True)
            write_cube_folder(folder, values, valid, dates, georef, geotiff_options("NONE"))
            print(f"cube generated and written in {time.perf_counter() - t0:.1f} s", flush=True)
        T, H, W, C = values.shape
        raw_bytes = values.size * 2
        print(f"cube: {T} frames x {H} x {W} x {C} bands, uint16 (scale {SCALE:g}), "
              f"{100 * (1 - valid.mean()):.1f} % nodata, raw {raw_bytes / 1e6:.1f} MB", flush=True)

        if args.qrva:
            qrva, rect = args.qrva, args.qrva.with_name(args.qrva.stem + "-rectified" + args.qrva.suffix)
            rect = rect if rect.exists() else None
            fit_s = save_s = float("nan")
        else:
            epochs = args.epochs or (3 if args.quick else 12)
            qrva, rect, fit_s, save_s = quorlib_compress(folder, work / "cube.qrva", C, dates, epochs,
                                                         QUICK_MODEL if args.quick else MODEL, args.threshold)
            print(f"quorlib: load+prepare+fit {fit_s:.1f} s, save_qrva (both containers) {save_s:.1f} s", flush=True)
        ours = quorlib_rows(qrva, rect, values, valid, fit_s + save_s)
        target_row = ours[-1] if args.match == "rectified" else ours[0]
        target = target_row.rmse
        print(f"peers tuned to the RMSE of {target_row.method}: {target:.6f}", flush=True)

        lossy = [lerc_row(target, values, valid, dates, georef, work), zfp_row(target, values, valid)]
        print_table(ours + lossy + lossless_rows(values, valid, dates, georef, work), raw_bytes)

        best = min(lossy, key=lambda r: r.nbytes)
        print(f"\nsmallest lossy peer at {target_row.method}'s RMSE: {best.method}, {best.nbytes:,d} bytes = "
              f"{best.nbytes / target_row.nbytes:.2f}x quorlib's {target_row.nbytes:,d}")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
