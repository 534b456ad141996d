"""Peak memory of packing corrections stored per frame, against the memory budget.

A 48 MiB int32 cube (48 frames of 256 x 256 pixels x 4 bands of uniform noise within +-1e6) is trained for one epoch
by a tiny field, so that every one of its 12.6 M values needs a correction. The residual pass runs once; save_qrva
then packs the corrections it found (the pass is handed back as computed), so that the peak resident size (VmHWM)
over the resident size before the save is the packing's own, with the section and both containers written. Each run
is a child interpreter of a package tree, under each memory budget given (QUORLIB_MEMORY_BUDGET; "default": unset).
Target: the packing stays within the budget (or refuses in one line before it codes anything).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_residual_pack_memory.py [--trees DIR[,DIR]]
        [--budgets default,419430400] [--threads 15] [--cpus 0-14]
"""

import argparse
import os
from pathlib import Path

from tree_child import run_in_tree

ROOT = Path(__file__).resolve().parent.parent

CHILD = r"""
import json, sys, tempfile, time
from pathlib import Path
import numpy as np
from osgeo import gdal
sys.path.insert(0, str(Path(sys.argv[1]) / "tests" / "python"))
from encoder_fixtures import write_geotiff
from quorlib.encoder.compressor import QRVACompressor

def status(key):
    return next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith(key + ":"))

T, H, W, C = 48, 256, 256, 4
SIZES = dict(xy_hash_size=10, xy_base_resolution=8, xy_n_levels=2, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1)
with tempfile.TemporaryDirectory() as tmp:
    folder = Path(tmp) / "cube"
    folder.mkdir()
    rng = np.random.default_rng(0)
    for t in range(T):
        day = np.datetime64("2023-01-01") + np.timedelta64(7 * t, "D")
        raw = rng.integers(-1_000_000, 1_000_000, (C, H, W), dtype=np.int32)
        write_geotiff(folder / f"S2_{str(day).replace('-', '')}_tile.tif", list(raw), gdal_type=gdal.GDT_Int32)
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=C, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=1, batch_size=65536, early_stop=False)
    found = c.compute_residuals(threshold=0.5)
    c.compute_residuals = lambda *a, **k: found
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # VmHWM starts again from the resident size now
    before = status("VmRSS")
    t0 = time.perf_counter()
    refused = None
    try:
        c.save_qrva(str(Path(tmp) / "c.qrva"), save_residuals=True, residual_threshold=0.5)
    except ValueError as e:
        refused = str(e)
    seconds = time.perf_counter() - t0
    print("RESULT " + json.dumps({"corrections": len(found[0]), "peak": status("VmHWM") - before,
                                  "seconds": seconds, "refused": refused}))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trees", default=str(ROOT))
    ap.add_argument("--budgets", default="default,419430400")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--cpus", default="")
    args = ap.parse_args()
    for tree in args.trees.split(","):
        for budget in args.budgets.split(","):
            if budget == "default":
                os.environ.pop("QUORLIB_MEMORY_BUDGET", None)
            else:
                os.environ["QUORLIB_MEMORY_BUDGET"] = budget
            r = run_in_tree(tree, CHILD, [tree], args.threads, args.cpus)
            shown = "default" if budget == "default" else f"{int(budget) / 2**20:.0f} MiB"
            outcome = f"refused: {r['refused']}" if r["refused"] else f"{r['seconds']:.2f} s"
            print(f"{tree}  budget {shown:>8}: {r['corrections']} corrections, packing peak "
                  f"{r['peak'] / 2**20:7.1f} MiB, {outcome}")


if __name__ == "__main__":
    main()
