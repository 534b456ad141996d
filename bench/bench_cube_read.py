"""Whole-cube read of the main job's cube: quorlib's container against the same cube as LERC_ZSTD GeoTIFFs and as a
zfp stream at the same RMSE, on 1 and on N threads, in one run.

The cube is the main job's (examples/synthetic_cube.py: 36 frames of 480 x 640 x 4 bands), compressed as the main
job does (examples/compress_tour.py's model, 6 epochs, the batch it asks for) unless --qrva gives a container of
it. The peers are tuned to the RMSE of quorlib's read (over the valid values, in reflectance): LERC_ZSTD's
MAX_Z_ERROR and zfp's fixed-accuracy tolerance are bisected as bench_compare.py does. Each read runs in a child
interpreter pinned to the CPU list of its thread count (taskset), with QUORLIB_THREADS for quorlib and
GDAL_NUM_THREADS (1, or ALL_CPUS on N threads) for GDAL; a read opens its files afresh and returns the cube as
float32 reflectance with NaN at nodata, as quorlib's read does. zfpy decompresses on one thread only (its
threaded mode covers compression); it is listed on both counts. Figures are the median of --repeat reads after
one untimed read.

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_cube_read.py [--threads 1,8] [--cpus 0-7] [--repeat 5]
        [--qrva FILE --tiffs DIR]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "bench"), str(ROOT / "examples")]

from bench_compare import errors, geotiff_options, match_rmse, read_geotiff_cube, zfp_decode, zfp_encode  # noqa: E402
from bench_cube import read_cube_folder, write_cube_folder  # noqa: E402

COMPRESS = r"""
import sys
sys.path.insert(0, sys.argv[3])
from compress_tour import MODEL
from quorlib.encoder.compressor import QRVACompressor
from quorlib.utils.date_tools import extract_date_from_filename
import os
folder, target = sys.argv[1], sys.argv[2]
dates = sorted(extract_date_from_filename(n) for n in os.listdir(folder) if n.endswith(".tif"))
enc = QRVACompressor("float32", dates[0], dates[-1], "native_cpu")
enc.load_dataset_folder(folder, expected_bands=4, scale_factor=1e-4)
enc.prepare_training_data_optimized()
enc.build_qrva_model(**MODEL)
enc.fit(epochs=6, batch_size=1 << 18, early_stop=False)
enc.save_qrva(target, mask_mode="dynamic", save_residuals=False)
print("RESULT {}")
"""

# One reader, --repeat timed reads after an untimed one; prints the times.
READ = r"""
import json, sys, time
import numpy as np
kind, path, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
if kind == "quorlib":
    import quorlib
    def read():
        with quorlib.open(path) as ds:
            return np.asarray(ds.read(), np.float32)
elif kind == "geotiff":
    from pathlib import Path
    sys.path.append(sys.argv[4] + "/bench")
    from bench_compare import read_geotiff_cube
    info = json.loads(sys.argv[5])
    paths = sorted(p for p in Path(path).iterdir() if p.suffix == ".tif")
    def read():
        return read_geotiff_cube(paths, tuple(info["shape"]))
else:
    import zfpy
    from quorlib.utils.compression import fast_decompress
    blob = np.load(path)
    stream, mask, gain = blob["stream"].tobytes(), blob["mask"].tobytes(), float(blob["gain"])
    shape = tuple(int(s) for s in blob["valid_shape"])
    def read():
        got = np.moveaxis(zfpy.decompress_numpy(stream), 0, -1) / np.float32(gain)
        nodata = np.unpackbits(np.frombuffer(fast_decompress(mask), np.uint8))[:int(np.prod(shape))].reshape(shape)
        got[nodata.astype(bool)] = np.nan
        return got
read()
times = []
for _ in range(repeat):
    t0 = time.perf_counter()
    read()
    times.append(time.perf_counter() - t0)
print("RESULT " + json.dumps(times))
"""


def child(code, args, threads, cpus, tree=ROOT):
    env = dict(os.environ, PYTHONPATH=str(tree), QUORLIB_THREADS=str(threads))
    env["GDAL_NUM_THREADS"] = "1" if threads == 1 else "ALL_CPUS"
    cmd = [sys.executable, "-c", code, *map(str, args)]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    # Run from the tree itself: a child started elsewhere could import the package of its working directory.
    out = subprocess.run(cmd, env=env, cwd=str(tree), check=True, capture_output=True, text=True).stdout
    return json.loads(next(line for line in out.splitlines() if line.startswith("RESULT "))[7:])


def cpu_list(cpus, threads):
    """The first `threads` CPUs of the list `cpus` ("0-7", "0,2,4"), as a taskset list."""
    ids = []
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        ids += list(range(int(a), int(b or a) + 1))
    return ",".join(map(str, ids[:threads]))


def zfp_file(values, valid, tolerance, path):
    """zfp fixed-accuracy stream of the cube, written as bench_compare.py makes it; returns (bytes, decoded)."""
    stream, mask, gain = zfp_encode(values, valid, tolerance)
    np.savez(path, stream=np.frombuffer(stream, np.uint8), mask=np.frombuffer(mask, np.uint8), gain=gain,
             valid_shape=np.array(valid.shape))
    return len(stream) + len(mask), zfp_decode(stream, mask, gain, valid.shape)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--cpus", default="0-7", help="CPU list; a count of N threads runs on its first N CPUs")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--qrva", type=Path, help="a container of the cube (skips the compression)")
    ap.add_argument("--tiffs", type=Path, help="the cube's GeoTIFF folder (with --qrva)")
    ap.add_argument("--trees", default=str(ROOT),
                    help="comma-separated package trees (PYTHONPATH roots) whose reads are timed, e.g. before and "
                         "after a change; the first one compresses")
    args = ap.parse_args()
    if bool(args.qrva) != bool(args.tiffs):
        ap.error("--qrva and --tiffs go together")
    threads = [int(t) for t in args.threads.split(",")]
    trees = [Path(t).resolve() for t in args.trees.split(",")]
    print("load average before:", open("/proc/loadavg").read().split()[:3], flush=True)

    work = Path(tempfile.mkdtemp(prefix="quorlib-cube-read-"))
    try:
        if args.qrva:
            folder, qrva = args.tiffs, args.qrva
        else:
            from synthetic_cube import write_cube_folder as write_main_cube

            folder, qrva = work / "cube", work / "cube.qrva"
            write_main_cube(str(folder))
            t0 = time.perf_counter()
            child(COMPRESS, [folder, qrva, ROOT / "examples"], max(threads), cpu_list(args.cpus, max(threads)),
                  trees[0])
            print(f"compressed as the main job does in {time.perf_counter() - t0:.1f} s", flush=True)
        values, valid, dates, georef = read_cube_folder(folder)
        import quorlib

        with quorlib.open(str(qrva)) as ds:
            target = errors(values, np.asarray(ds.read(), np.float32), valid)[0]
        raw_bytes = values.size * 2
        print(f"cube {values.shape}, quorlib RMSE {target:.6f}; peers tuned to it", flush=True)

        lerc = work / "lerc"
        shape = values.shape

        def lerc_run(max_z):
            shutil.rmtree(lerc, ignore_errors=True)
            paths = write_cube_folder(lerc, values, valid, dates, georef,
                                      geotiff_options("LERC_ZSTD", MAX_Z_ERROR=f"{max_z:.6g}"))
            got = read_geotiff_cube(paths, shape)
            return errors(values, got, valid)[0], sum(p.stat().st_size for p in paths)

        max_z, lerc_bytes = match_rmse(target, lerc_run, 0.5, 5000.0, "LERC_ZSTD MAX_Z_ERROR")
        lerc_rmse = lerc_run(max_z)[0]  # the files of the chosen setting
        zfp_path = work / "cube.zfp.npz"

        def zfp_run(tol):
            nbytes, got = zfp_file(values, valid, tol, zfp_path)
            return errors(values, got, valid)[0], nbytes

        tol, zfp_bytes = match_rmse(target, zfp_run, 1e-6, 1.0, "zfp tolerance")
        zfp_rmse = zfp_run(tol)[0]

        readers = [(f"quorlib .qrva{f' ({t})' if len(trees) > 1 else ''}", "quorlib", qrva, target,
                    qrva.stat().st_size, t) for t in trees]
        peers = [(f"GeoTIFF LERC_ZSTD (MAX_Z_ERROR={max_z:.3g})", "geotiff", lerc, lerc_rmse, lerc_bytes),
                 (f"zfp (tol={tol:.3g}) + mask", "zfp", zfp_path, zfp_rmse, zfp_bytes)]
        readers += [peer + (ROOT,) for peer in peers]
        info = json.dumps({"shape": list(shape)})
        results = {}
        # Thread counts alternate per reader, so that a change of load hits every figure alike.
        for n in threads:
            for label, kind, path, _, _, tree in readers:
                results[(label, n)] = child(READ, [kind, path, args.repeat, ROOT, info], n, cpu_list(args.cpus, n),
                                            tree)
        print("load average after:", open("/proc/loadavg").read().split()[:3])
        head = "".join(f" {f'{n} thr. s':>10}" for n in threads)
        print(f"\n{'whole-cube read':<40} {'bytes':>12} {'ratio':>7} {'RMSE':>9}{head}")
        for label, _, _, rmse, nbytes, _ in readers:
            cols = "".join(f" {statistics.median(results[(label, n)]):>10.3f}" for n in threads)
            print(f"{label:<40} {nbytes:>12,d} {raw_bytes / nbytes:>7.1f} {rmse:>9.6f}{cols}")
        lerc_label = readers[len(trees)][0]
        for n in threads:
            peer = statistics.median(results[(lerc_label, n)])
            for label, *_ in readers[:len(trees)]:
                print(f"{n} threads: {label} / LERC_ZSTD read time {statistics.median(results[(label, n)]) / peer:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
