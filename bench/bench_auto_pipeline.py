"""`quorlib auto_pipeline` on the CPU, the trainer's default workload (capped on the CPU) beside the uncapped
GPU-sized one (QUORLIB_NATIVE_WORKLOAD_CAP=0), on the inputs a user has:

  small   a dated GeoTIFF folder of a few MB (24 frames of 128 x 160 pixels x 4 bands, uint16 reflectance)
  medium  one chunk of 512 x 512 pixels x 100 frames, one band (no tiling), where the cap shrinks the batch less

For each input and setting: the wall time of the whole command (probe, plan, train, package), the container's
size, the trained batch and steps the trainer printed, and the RMSE against the source over its valid values (the
container read back frame by frame with quorlib.open). Each run is its own process, so that the setting and the
thread pool start fresh. Targets: the default at least 10x faster on the small folder at an RMSE within 10 % of the
uncapped run's; the medium chunk's RMSE within 10 % too.

    PYTHONPATH=. /usr/bin/python3 bench/bench_auto_pipeline.py [--inputs small,medium] [--medium-frames 100]
"""
import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from synthetic_cube import make_cube, write_geotiffs  # noqa: E402

SETTINGS = (("default", None), ("uncapped", "0"))


def write_input(name, folder, medium_frames):
    if name == "small":
        cube = make_cube(frames=24, height=128, width=160, bands=4, seed=1)
    else:
        cube = make_cube(frames=medium_frames, height=512, width=512, bands=1, seed=2)
    write_geotiffs(cube, folder)
    return cube


def run(folder, output, cap, log_path, timeout):
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    env.pop("QUORLIB_NATIVE_WORKLOAD_CAP", None)
    if cap is not None:
        env["QUORLIB_NATIVE_WORKLOAD_CAP"] = cap
    cmd = [sys.executable, "-m", "quorlib", "auto_pipeline", str(folder), str(output)]
    start = time.perf_counter()
    with open(log_path, "w") as log:
        proc = subprocess.run(cmd, env=env, stdout=log, stderr=subprocess.STDOUT, timeout=timeout)
    wall = time.perf_counter() - start
    text = Path(log_path).read_text(errors="replace")
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({proc.returncode}); see {log_path}:\n{text[-2000:]}")
    return wall, text


def trained(text):
    """(batch, steps run, steps planned) from the trainer's lines and its progress bar."""
    batch = re.findall(r"Native Training Start: .*batch=(\d+)", text)
    bars = re.findall(r"Training [^:\r\n]*:[^|\r\n]*\|[^|\r\n]*\| *(\d+)/(\d+) \[", text)
    done, planned = (int(bars[-1][0]), int(bars[-1][1])) if bars else (None, None)
    return int(batch[-1]) if batch else None, done, planned


def rmse(container, cube):
    import quorlib

    source = cube.values  # physical units, NaN where nodata
    err2, n = 0.0, 0
    with quorlib.open(str(container)) as ds:
        for t in range(source.shape[0]):
            got = np.asarray(ds.read(time=t), np.float64)
            want = source[t].astype(np.float64)
            valid = np.isfinite(want)
            d = got[valid] - want[valid]
            if not np.all(np.isfinite(d)):
                raise RuntimeError(f"frame {t}: the container reads NaN at valid source values")
            err2 += float(np.dot(d, d))
            n += int(valid.sum())
    return math.sqrt(err2 / n), n


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--inputs", default="small,medium")
    ap.add_argument("--medium-frames", type=int, default=100)
    ap.add_argument("--timeout", type=float, default=3600.0, help="seconds allowed for one run")
    ap.add_argument("--keep", metavar="DIR", help="work in DIR and keep the inputs, logs and containers")
    args = ap.parse_args()
    threads = os.environ.get("QUORLIB_THREADS", f"all {len(os.sched_getaffinity(0))} CPUs")
    print(f"threads: {threads}; machine load average at start: {os.getloadavg()[0]:.1f}")

    with tempfile.TemporaryDirectory() as tmp:
        work = Path(args.keep or tmp)
        work.mkdir(parents=True, exist_ok=True)
        rows = []
        for name in args.inputs.split(","):
            folder = work / name
            cube = write_input(name, folder, args.medium_frames)
            t, h, w, b = cube.raw.shape
            print(f"\n{name}: {t} frames x {h} x {w} x {b} bands, {cube.nbytes / 1e6:.1f} MB raw, "
                  f"{sum(os.path.getsize(p) for p in cube.paths) / 1e6:.1f} MB on disk", flush=True)
            results = {}
            for label, cap in SETTINGS:
                output = work / f"{name}_{label}.qrva"
                wall, text = run(folder, output, cap, work / f"{name}_{label}.log", args.timeout)
                batch, steps, planned = trained(text)
                err, n = rmse(output, cube)
                results[label] = (wall, output.stat().st_size, err, batch, steps)
                print(f"  {label:9s} wall {wall:8.1f} s  container {output.stat().st_size / 1e6:6.2f} MB  "
                      f"RMSE {err:.5f} ({n} valid values)  batch {batch}  steps {steps}/{planned}  "
                      f"load {os.getloadavg()[0]:.1f}", flush=True)
            new, old = results["default"], results["uncapped"]
            rows.append((name, old[0] / new[0], new[2] / old[2] - 1.0))
        print("\ninput    speed-up (uncapped / default wall)   RMSE change (default vs uncapped)")
        for name, speed, drift in rows:
            target = "target >= 10x, within 10 %" if name == "small" else "target within 10 %"
            print(f"{name:8s} {speed:8.1f}x {'':26s} {drift * 100:+6.1f} %   ({target})")


if __name__ == "__main__":
    main()
