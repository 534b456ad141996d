"""Read throughput of a compressed cube beside GDAL reading the same from LERC_ZSTD GeoTIFFs.

Three reads, each timed (best of --repeat) and given in values per second: a full frame (all bands), a 256 x 256
window (all bands) and --series pixel time series (all frames, all bands). The quorlib side reads the .qrva through
quorlib.open; the GDAL side reads one dated multi-band LERC_ZSTD GeoTIFF per frame.

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_read.py --qrva cube.qrva --lerc DIR
    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_read.py --quick       # makes both from the synthetic cube

Without --lerc the GeoTIFFs are written from --tiffs (or the synthetic cube) at --max-z-error. Without --qrva only
the GDAL side runs.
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

from bench_cube import make_cube, read_cube_folder, write_cube_folder  # noqa: E402
from bench_compare import FULL, QUICK, geotiff_options  # noqa: E402

gdal.UseExceptions()
WINDOW = 256


def best_of(repeat, fn):
    """(seconds of the fastest of `repeat` calls, the last result)."""
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def pick(shape, n_series, seed):
    T, H, W = shape[:3]
    rng = np.random.default_rng(seed)
    t = T // 2
    r0, c0 = (H - min(WINDOW, H)) // 2, (W - min(WINDOW, W)) // 2
    pixels = np.stack([rng.integers(0, H, n_series), rng.integers(0, W, n_series)], axis=1)
    return t, (r0, c0, min(WINDOW, H), min(WINDOW, W)), pixels


class GdalCube:
    """One dated multi-band GeoTIFF per frame. Every read opens its files afresh, so no block cache of an earlier
    read serves it: each read decompresses what it touches, as a decode of the field computes it."""

    def __init__(self, folder):
        self.paths = sorted(str(p) for p in Path(folder).iterdir() if p.suffix.lower() in (".tif", ".tiff"))
        ds = gdal.Open(self.paths[0])
        self.shape = (len(self.paths), ds.RasterYSize, ds.RasterXSize, ds.RasterCount)

    def frame(self, t):
        return gdal.Open(self.paths[t]).ReadAsArray()

    def window(self, t, r0, c0, h, w):
        return gdal.Open(self.paths[t]).ReadAsArray(c0, r0, w, h)

    def series(self, pixels):
        # Random pixels touch most blocks of every frame: the fastest GDAL route reads each frame once and gathers.
        rows, cols = pixels[:, 0], pixels[:, 1]
        out = np.empty((len(pixels), self.shape[0], self.shape[3]), np.uint16)
        for t, path in enumerate(self.paths):
            out[:, t] = gdal.Open(path).ReadAsArray()[:, rows, cols].T
        return out


# The calling forms of the dataset read in one place.
def quorlib_frame(ds, t):
    return np.asarray(ds.read(t=t))


def quorlib_window(ds, t, r0, c0, h, w):
    return np.asarray(ds.read(t=t, window=(c0, r0, w, h)))


def quorlib_series(ds, pixels):
    return [np.asarray(ds.series(rowcol=(int(r), int(c)))) for r, c in pixels]


def measure(label, reader, shape, t, win, pixels, repeat):
    T, H, W, C = shape
    r0, c0, h, w = win
    rows = []
    s, _ = best_of(repeat, lambda: reader["frame"](t))
    rows.append((label, f"full frame {H}x{W}x{C}", H * W * C, s))
    s, _ = best_of(repeat, lambda: reader["window"](t, r0, c0, h, w))
    rows.append((label, f"window {h}x{w}x{C}", h * w * C, s))
    s, _ = best_of(repeat, lambda: reader["series"](pixels))
    rows.append((label, f"{len(pixels)} pixel series x{T}x{C}", len(pixels) * T * C, s))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qrva", type=Path, help="the compressed cube")
    ap.add_argument("--lerc", type=Path, help="a folder of dated LERC_ZSTD GeoTIFFs of the same cube")
    ap.add_argument("--tiffs", type=Path, help="source GeoTIFF folder to write the LERC_ZSTD files from")
    ap.add_argument("--max-z-error", type=float, default=40.0, help="LERC_ZSTD MAX_Z_ERROR in DN when writing")
    ap.add_argument("--quick", action="store_true", help="the small synthetic cube")
    ap.add_argument("--series", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--mode", default="native_cpu")
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="quorlib-read-"))
    try:
        lerc = args.lerc
        if lerc is None:
            if args.tiffs:
                values, valid, dates, georef = read_cube_folder(args.tiffs)
            else:
                values, valid, dates, georef = make_cube(**(QUICK if args.quick else FULL))
            lerc = work / "lerc"
            write_cube_folder(lerc, values, valid, dates, georef,
                              geotiff_options("LERC_ZSTD", MAX_Z_ERROR=f"{args.max_z_error:g}"))
            del values, valid
        g = GdalCube(lerc)
        shape = g.shape
        t, win, pixels = pick(shape, args.series, 0)
        rows = measure("GDAL LERC_ZSTD", dict(frame=g.frame, window=g.window, series=g.series), shape, t, win, pixels,
                       args.repeat)

        if args.qrva:
            import quorlib

            ds = quorlib.open(str(args.qrva), mode=args.mode) if args.mode else quorlib.open(str(args.qrva))
            q = dict(frame=lambda t: quorlib_frame(ds, t),
                     window=lambda t, r0, c0, h, w: quorlib_window(ds, t, r0, c0, h, w),
                     series=lambda p: quorlib_series(ds, p))
            rows += measure("quorlib " + (args.mode or "native_cpu"), q, shape, t, win, pixels, args.repeat)
            ds.close()

        print(f"\n{'reader':<20} {'read':<32} {'values':>12} {'seconds':>9} {'values/s':>12}")
        for label, what, n, s in rows:
            print(f"{label:<20} {what:<32} {n:>12,d} {s:>9.4f} {n / s:>12.3g}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
