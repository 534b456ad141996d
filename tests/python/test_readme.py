"""The README's Python code blocks, extracted and run in order in one interpreter on small inputs laid out as the
README names them (a folder of dated GeoTIFFs, a Zarr store, a granule folder, the main job's container), so the
README cannot drift from the code. Each block must run without error; the checks after them look at what the
blocks wrote."""

import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from child_env import child_env

ROOT = Path(__file__).resolve().parents[2]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def readme_blocks():
    """(first line number, code) of every ```python block of README.md."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in BLOCK.finditer(text)]


# The inputs, where the README's blocks look for them.
FIXTURE = textwrap.dedent("""
    import pathlib, shutil, sys
    import numpy as np
    from encoder_fixtures import days, write_synthetic_cube, write_zarr
    from raster_fixtures import write_granule
    from quorlib.encoder.compressor import QRVACompressor

    pathlib.Path("scenes").mkdir()
    write_synthetic_cube(pathlib.Path("scenes"), frames=6, size=32, bands=4)
    y, x = np.mgrid[0:12, 0:16]
    t2m = np.stack([2800 + 100 * np.sin(x / 5 + t) + 50 * np.cos(y / 4) for t in range(8)]).astype("i2")
    t2m[3, 2:4, 5:7] = -32768  # without a value in one frame only
    write_zarr("era5.zarr", t2m, days(*range(8)), np.linspace(50, 45, 12), np.linspace(5, 12, 16),
               var_attrs={"scale_factor": 0.1, "units": "K", "_FillValue": -32768})
    write_granule(pathlib.Path("granules/T10SEG/HLS.S30.T10SEG.2023150T100000.v2.0"), 1)
    write_granule(pathlib.Path("granules/T10SEG/HLS.L30.T10SEG.2023160T120000.v2.0"), 0)
    # The main job's container (examples/compress_tour.py writes out/cube.qrva), small.
    enc = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    enc.load_dataset_folder("scenes", expected_bands=4, scale_factor=1e-4)
    enc.prepare_training_data_optimized()
    enc.build_qrva_model(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=1.5,
                         xy_features_per_level=2, t_hash_size=8, t_base_resolution=4, t_n_levels=2,
                         t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=8,
                         n_hidden_layers=1)
    enc.fit(epochs=1, batch_size=4096, early_stop=False)
    pathlib.Path("out").mkdir()
    enc.save_qrva("out/cube.qrva")
""")

RUNNER = textwrap.dedent("""
    import json, sys, traceback
    blocks = json.load(open(sys.argv[1]))
    exec(compile(open(sys.argv[2]).read(), "fixture", "exec"), {"__name__": "fixture"})
    scope = {"__name__": "__main__"}
    for line, code in blocks:
        print(f"=== README block at line {line}", flush=True)
        try:
            exec(compile(code, f"README.md:{line}", "exec"), scope)
        except BaseException:
            traceback.print_exc()
            print(f"=== README block at line {line} failed", flush=True)
            sys.exit(1)
    print("=== all blocks ran", flush=True)
""")


def test_readme_has_the_blocks_it_promises():
    code = "\n".join(c for _, c in readme_blocks())
    for call in ("estimate_config(", "compress(", "load_dataset_zarr(", 'dataset_mode="granule_reader"', ".read(",
                 ".series(", "dataset_to_xarray(", "save_all_tifs(", "get_file_id_or_404", "cube_host"):
        assert call in code, call


@pytest.mark.parametrize("says", [
    "`python3 -m uvicorn app:app`",  # Debian's python3-uvicorn installs no uvicorn command
    "306 of the tree's 407 build steps",  # what the main job builds, and how long that takes
    "6 min 46 s on a fresh 8-core machine",
    "0.98 against 1.24 MB",  # the size beside LERC_ZSTD, both ways
    "At equal maximum error LERC_ZSTD is smaller",
    "3.2× smaller than the container at equal RMSE, and 3.8× smaller at equal maximum error",
    "adds 0.74 MB (65 %)",
    "`config.bake_preview = False`",  # and how to leave the preview out
    "exit status 130",
    "xvfb-run quorlib view",
    # What Zarr reading needs, and what the Zarr paths do with values outside the valid range.
    "has no consolidated metadata (.zmetadata); write it with zarr.consolidate_metadata(store) first",
    "the 'latitude' coordinate is not evenly spaced",
    "values outside `valid_range` are clipped to it",
    "start ≤ t < end",
])
def test_readme_tells_a_new_user(says):
    text = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    assert says in text
    assert "with `uvicorn app:app`" not in text


@pytest.mark.long_running
def test_readme_code_blocks_run(tmp_path):
    import json
    blocks = tmp_path / "blocks.json"
    blocks.write_text(json.dumps(readme_blocks()))
    fixture = tmp_path / "fixture.py"
    fixture.write_text(FIXTURE)
    work = tmp_path / "work"
    work.mkdir()
    env = child_env()
    env["PYTHONPATH"] = env.get("PYTHONPATH", "") + ":" + str(Path(__file__).resolve().parent)
    # Training on the CPU with its workload cap, as a CPU run takes it.
    env["QUORLIB_NATIVE_WORKLOAD_CAP"] = "1"
    done = subprocess.run([sys.executable, "-c", RUNNER, str(blocks), str(fixture)], cwd=work, env=env,
                          capture_output=True, text=True, timeout=900)
    out = done.stdout + done.stderr
    assert done.returncode == 0 and "=== all blocks ran" in done.stdout, out[-6000:]
    for written in ("scenes.qrva", "era5.qrva", "hls.qrva", "first.tif"):
        assert (work / written).is_file(), written
    # The Zarr example keeps the gap of a single frame, which "Reading it back" promises as NaN.
    import quorlib
    with quorlib.open(str(work / "era5.qrva")) as ds:
        frame = np.asarray(ds.read(time=3), np.float64)[..., 0]
        other = np.asarray(ds.read(time=2), np.float64)[..., 0]
    assert np.isnan(frame[2:4, 5:7]).all() and np.isfinite(other).all()
    assert np.isfinite(np.delete(frame.ravel(), [2 * 16 + 5, 2 * 16 + 6, 3 * 16 + 5, 3 * 16 + 6])).all()
    assert len(list((work / "frames").glob("*.tif"))) == 6
