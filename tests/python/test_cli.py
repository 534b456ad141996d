"""The quorlib command from a shell (python3 -m quorlib): help texts, a dry run, --save-config, an edited
configuration compressed with `quorlib compress -c`, and errors as one line with exit status 1."""

import datetime as dt
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import numpy as np
import pytest
import yaml

import quorlib
from child_env import child_env

ROOT = Path(__file__).resolve().parents[2]


def quorlib_cmd(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "quorlib", *map(str, args)], env=child_env(), cwd=cwd,
                          capture_output=True, text=True, timeout=240)


@pytest.fixture(scope="module")
def cube(tmp_path_factory):
    from encoder_fixtures import write_geotiff
    root = tmp_path_factory.mktemp("cli_in") / "scene"
    root.mkdir()
    y, x = np.mgrid[0:16, 0:16] / 16
    for t in range(3):
        bands = [np.rint(1000 + 500 * (0.5 + 0.3 * np.sin(2 * np.pi * (x + y)) + 0.1 * t)).astype(np.uint16)]
        write_geotiff(root / f"S2_{(dt.date(2023, 3, 1) + dt.timedelta(days=5 * t)):%Y%m%d}.tif", bands, nodata=0)
    return root


@pytest.mark.parametrize("args,expected", [
    (["--help"], ["auto_pipeline", "compress"]),
    (["auto_pipeline", "--help"], ["INPUT", "[OUTPUT]", "--dry-run", "--save-config", "--gpu-mem-gb",
                                   "--xy-tile-size", "--t-tile-size", "--block-size"]),
    (["compress", "--help"], ["-c", "--config"]),
])
def test_help(args, expected):
    done = quorlib_cmd(*args)
    assert done.returncode == 0, done.stderr
    for word in expected:
        assert word in done.stdout


@pytest.mark.parametrize("args, last_line", [
    ([], "quorlib: error: the following arguments are required: COMMAND"),
    (["compress"], "quorlib compress: error: the following arguments are required: -c/--config"),
    (["auto_pipeline", "x", "--xy-tile-size", "big"],
     "quorlib auto_pipeline: error: argument --xy-tile-size: invalid int value: 'big'"),
    (["auto_pipeline", "x", "--block-size", "0"],
     "quorlib auto_pipeline: error: argument --block-size: must be a positive integer, got '0'"),
    (["auto_pipeline", "x", "--block-size", "-63"],
     "quorlib auto_pipeline: error: argument --block-size: must be a positive integer, got '-63'"),
    (["auto_pipeline", "x", "--block-size", "2.5"],
     "quorlib auto_pipeline: error: argument --block-size: invalid int value: '2.5'"),
    # The planner would take a budget of 0 or less as its smallest one, silently.
    (["auto_pipeline", "x", "--gpu-mem-gb", "-1"],
     "quorlib auto_pipeline: error: argument --gpu-mem-gb: must be a number of GB above 0, got '-1'"),
    (["auto_pipeline", "x", "--gpu-mem-gb", "0"],
     "quorlib auto_pipeline: error: argument --gpu-mem-gb: must be a number of GB above 0, got '0'"),
    (["auto_pipeline", "x", "--gpu-mem-gb", "nan"],
     "quorlib auto_pipeline: error: argument --gpu-mem-gb: must be a number of GB above 0, got 'nan'"),
    (["auto_pipeline", "x", "--gpu-mem-gb", "lots"],
     "quorlib auto_pipeline: error: argument --gpu-mem-gb: invalid float value: 'lots'"),
])
def test_usage_errors_exit_2(cube, tmp_path, args, last_line):
    args = [cube if a == "x" else a for a in args]  # a real input, so only the argument is wrong
    done = quorlib_cmd(*args, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("usage: ") and done.stderr.splitlines()[-1] == last_line
    assert "Traceback" not in done.stderr and list(tmp_path.iterdir()) == []


def test_version_is_the_packages():
    done = quorlib_cmd("--version")
    assert done.returncode == 0 and done.stdout == f"quorlib {quorlib.__version__}\n"
    assert re.fullmatch(r"\d+\.\d+\.\d+", quorlib.__version__)
    # One place: the wheel's metadata reads the package's own version.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert "version" not in project["project"] and project["project"]["dynamic"] == ["version"]
    assert project["tool"]["setuptools"]["dynamic"]["version"] == {"attr": "quorlib.__version__"}


def test_dry_run_from_a_shell(cube, tmp_path):
    done = quorlib_cmd("auto_pipeline", cube, tmp_path / "o.qrva", "--dry-run", "--xy-tile-size", "8")
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("--- Auto-estimated params") == 1
    assert done.stdout.endswith("\n\n(dry-run: not training)\n")
    assert list(tmp_path.iterdir()) == []


def test_an_undated_folder_from_a_shell_gets_the_dates_the_run_uses(tmp_path):
    """No file name dated: the dry run shows the frames one day apart from 1 January 2025, and the saved
    configuration passes no date range, so the run spaces them so."""
    from encoder_fixtures import write_geotiff
    root = tmp_path / "undated"
    root.mkdir()
    for i in range(8):
        write_geotiff(root / f"scene_{i}.tif", [np.full((8, 8), 1000 + 50 * i, np.uint16)])
    done = quorlib_cmd("auto_pipeline", root, tmp_path / "o.qrva", "--dry-run")
    assert done.returncode == 0, done.stderr
    assert "  Dates:   2025-01-01 -> 2025-01-08\n" in done.stdout
    cfg_path = tmp_path / "plan.yaml"
    done = quorlib_cmd("auto_pipeline", root, tmp_path / "o.qrva", "--save-config", cfg_path)
    assert done.returncode == 0, done.stderr
    data = yaml.safe_load(cfg_path.read_text())["data"]
    assert (data["global_start_date"], data["global_end_date"]) == (None, None)


def test_saved_config_edited_then_compressed(cube, tmp_path):
    cfg_path = tmp_path / "plan.yaml"
    out = tmp_path / "edited.qrva"
    done = quorlib_cmd("auto_pipeline", cube, out, "--save-config", cfg_path, "--block-size", "1")
    assert done.returncode == 0, done.stderr
    assert not out.exists() and "quorlib compress -c" in done.stdout
    text = cfg_path.read_text()
    assert "quorlib compress -c <this file>" in text
    d = yaml.safe_load(text)
    assert d["train"]["mode"] == "native_wgpu" and d["paths"]["output_model"] == str(out)
    d["train"].update(mode="native_cpu", epochs=2, decoder_hidden=8, n_hidden_layers=1, early_stop=False,
                      importance_sampling=False, batch_size=2048)
    cfg_path.write_text(yaml.safe_dump(d, sort_keys=False))
    done = quorlib_cmd("compress", "-c", cfg_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == str(out) and out.is_file()
    assert "Training native_cpu" in done.stderr + done.stdout


@pytest.fixture(scope="module")
def pressure(tmp_path_factory):
    """Surface pressure in Pa as float32 GeoTIFFs: every value beyond float16's 65,504."""
    from osgeo import gdal
    from encoder_fixtures import write_geotiff
    root = tmp_path_factory.mktemp("cli_pressure") / "pressure"
    root.mkdir()
    y, x = np.mgrid[0:16, 0:16] / 16
    frames = [(107000 + 8000 * np.sin(2 * np.pi * (x + y)) + 100 * t).astype(np.float32) for t in range(3)]
    for t, f in enumerate(frames):
        write_geotiff(root / f"SP_{(dt.date(2023, 3, 1) + dt.timedelta(days=5 * t)):%Y%m%d}.tif", [f],
                      gdal_type=gdal.GDT_Float32)
    return root, np.stack(frames).astype(np.float64)[..., None]


def read_back_rmse(path, source):
    with quorlib.open(str(path)) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(source.shape[0])])
    return float(np.sqrt(np.mean((got - source) ** 2)))


def test_auto_pipeline_keeps_values_beyond_float16_and_prints_their_true_error(pressure, tmp_path):
    """Every value came back as 65,504 with 'RMSE=0.0000' printed and exit status 0."""
    root, source = pressure
    out = tmp_path / "p.qrva"
    done = quorlib_cmd("auto_pipeline", root, out)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "exceed the float16 range" not in done.stdout + done.stderr
    rmse = read_back_rmse(out, source)
    assert [float(v) for v in re.findall(r"quality band_1: RMSE=([0-9.]+) ", done.stdout)] == [
        pytest.approx(rmse, abs=1e-4)]
    # The same plan trained in float32 (train_dtype: float32 in the configuration file).
    cfg_path = tmp_path / "plan.yaml"
    assert quorlib_cmd("auto_pipeline", root, tmp_path / "f32.qrva", "--save-config", cfg_path).returncode == 0
    d = yaml.safe_load(cfg_path.read_text())
    d["train"]["train_dtype"] = "float32"
    cfg_path.write_text(yaml.safe_dump(d, sort_keys=False))
    done = quorlib_cmd("compress", "-c", cfg_path)
    assert done.returncode == 0, done.stderr[-3000:]
    float32_rmse = read_back_rmse(tmp_path / "f32.qrva", source)
    # "auto" trains the plan's native_wgpu on float16 resident targets: near the float32 run's error (clamped, it
    # was 42,000). Repeated runs of this input vary: 11.4-14.5 for "auto", 9.5-10.6 for float32.
    assert rmse < 2 * float32_rmse and 1.5 * float32_rmse < 100


def test_an_int8_folder_of_the_packages_own_export_reads_back_its_signed_values_and_gaps(tmp_path):
    """int8 frames written by the package's exporter (Byte marked PIXELTYPE=SIGNEDBYTE, nodata -128) through
    --save-config and compress -c: they read as unsigned bytes, planned as reflectance, with no gap (RMSE 26.8)."""
    from quorlib.raster_exchange import frame_to_rasterio
    root = tmp_path / "int8"
    root.mkdir()
    y, x = np.mgrid[0:16, 0:16] / 16
    frames = np.stack([np.rint(-5 + 40 * np.sin(2 * np.pi * (x + y)) + 5 * t) for t in range(3)]).astype(np.int8)
    for t in range(3):
        frames[t, t:t + 2, 3:8] = -128
        with frame_to_rasterio(frames[t], None, (30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0), nodata=-128) as f:
            (root / f"S2_{(dt.date(2023, 3, 1) + dt.timedelta(days=5 * t)):%Y%m%d}.tif").write_bytes(f.read())
    cfg_path, out = tmp_path / "plan.yaml", tmp_path / "int8.qrva"
    done = quorlib_cmd("auto_pipeline", root, out, "--save-config", cfg_path)
    assert done.returncode == 0, done.stderr
    assert "  Shape:   16 x 16 x 1 bands  (int8)\n" in done.stdout
    d = yaml.safe_load(cfg_path.read_text())
    d["train"].update(mode="native_cpu", epochs=2, decoder_hidden=8, n_hidden_layers=1, early_stop=False,
                      importance_sampling=False, batch_size=2048)
    cfg_path.write_text(yaml.safe_dump(d, sort_keys=False))
    done = quorlib_cmd("compress", "-c", cfg_path)
    assert done.returncode == 0, done.stderr[-3000:]
    with quorlib.open(str(out)) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(3)])[..., 0]
    gaps = frames == -128
    np.testing.assert_array_equal(np.isnan(got), gaps)
    # The signed values, not their unsigned bytes (-9 as 247): the field follows them, within a small share of
    # their spread (the sanitizer build's smaller batches fit two epochs less closely).
    observed = frames[~gaps].astype(np.float64)
    assert np.corrcoef(got[~gaps], observed)[0, 1] > 0.95
    assert np.sqrt(np.mean((got[~gaps] - observed) ** 2)) < 0.5 * observed.std()


@pytest.mark.parametrize("args,message", [
    (["auto_pipeline", "/nonexistent/scene"], "not found"),
    (["compress", "-c", "/nonexistent/c.yaml"], "No such file"),
])
def test_errors_are_one_line_with_status_1(args, message):
    done = quorlib_cmd(*args)
    assert done.returncode == 1
    assert done.stderr.startswith(f"quorlib {args[0]}: error: ") and message in done.stderr
    assert "Traceback" not in done.stderr


WITHOUT_TQDM = """
import importlib.abc, sys
class Absent(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == "tqdm":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, Absent())
from quorlib.cli import main
sys.exit(main(sys.argv[1:]))
"""


def test_one_line_errors_keep_their_cause(cube, tmp_path):
    # As in an environment without tqdm: the module that needs it fails to initialise.
    done = subprocess.run([sys.executable, "-c", WITHOUT_TQDM, "auto_pipeline", str(cube), str(tmp_path / "o.qrva")],
                          env=child_env(), capture_output=True, text=True, timeout=240)
    assert done.returncode == 1
    assert done.stderr == "quorlib auto_pipeline: error: initialization failed: No module named 'tqdm'\n"


def test_bad_config_file_is_reported(tmp_path):
    path = tmp_path / "c.yaml"
    path.write_text("train:\n  epochs: many\npaths:\n  input_path: /a\n  output_model: /b\n")
    done = quorlib_cmd("compress", "-c", path)
    assert done.returncode == 1 and "train.epochs must be an integer" in done.stderr


def test_entry_point_names_the_same_main():
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    module, _, name = scripts["quorlib"].partition(":")
    import importlib
    main = getattr(importlib.import_module(module), name)
    assert main(["--help"]) == 0 and main(["compress"]) == 2


# ------------------------------------------------------------------ one line for every error of a run

def edited_config(cube, tmp_path, lr_text):
    """The saved plan of `cube`, made small, with `lr_text` written as it stands for train.lr."""
    cfg_path = tmp_path / "plan.yaml"
    done = quorlib_cmd("auto_pipeline", cube, tmp_path / "o.qrva", "--save-config", cfg_path)
    assert done.returncode == 0, done.stderr
    d = yaml.safe_load(cfg_path.read_text())
    d["train"].update(mode="native_cpu", epochs=2, decoder_hidden=8, n_hidden_layers=1, early_stop=False,
                      importance_sampling=False, batch_size=2048, lr="LR_TEXT")
    cfg_path.write_text(yaml.safe_dump(d, sort_keys=False).replace("LR_TEXT", lr_text))
    return cfg_path


INTERRUPTED = """
import sys, tqdm
def interrupt(self, n=1):
    raise KeyboardInterrupt
tqdm.tqdm.update = interrupt  # as Ctrl-C arrives while the first training bar advances
from quorlib.cli import main
sys.exit(main(sys.argv[1:]))
"""

RESUMES = "; running the same command again resumes the run, reusing the chunks it has trained so far"
ZARR_CALL = ("is a Zarr store: the command compresses GeoTIFFs, a Zarr store is compressed from Python: "
             "enc = QRVACompressor('float32', START, END, 'native_cpu'); enc.load_dataset_zarr('{store}', "
             "variable=NAME, valid_range=(LOW, HIGH))")


@pytest.mark.parametrize("case, status, expected", [
    ("interrupted", 130, "quorlib auto_pipeline: interrupted" + RESUMES),
    ("no display", 1, "quorlib view: error: the viewer needs a display: run it in a desktop session, over 'ssh -X', "
                      "or on a virtual screen with 'xvfb-run quorlib view FILE' (Debian's xvfb): "),
    ("lr as text", 1, "quorlib compress: error: configuration value train.lr must be a number, not str "
                      "('1e-3' is read as text by YAML; write it as 1.0e-3)"),
    ("diverged", 1, "quorlib compress: error: training diverged at learning rate 1000000000.0 (the field's weights "
                    "became non-finite); a lower learning rate helps (train.lr in a configuration file, lr in "
                    "Python): component '"),
    ("large block", 1, "quorlib auto_pipeline: error: a block holds at most 65536 values (bands x block rows x block "
                       "columns), not 1 x 100000 x 100000: with 1 bands a block edge is at most 256"),
    ("zarr store", 1, "quorlib auto_pipeline: error: {store} " + ZARR_CALL),
])
def test_run_errors_are_one_line(cube, tmp_path, case, status, expected):
    out = tmp_path / "o.qrva"
    if case == "interrupted":
        done = subprocess.run([sys.executable, "-c", INTERRUPTED, "auto_pipeline", str(cube), str(out)],
                              env=child_env(), capture_output=True, text=True, timeout=240)
    elif case == "no display":
        env = {k: v for k, v in child_env().items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        done = subprocess.run([sys.executable, "-m", "quorlib", "view"], env=env, capture_output=True, text=True,
                              timeout=240)
    elif case in ("lr as text", "diverged"):
        done = quorlib_cmd("compress", "-c", edited_config(cube, tmp_path, "1e-3" if case == "lr as text" else "1.0e+9"))
    elif case == "large block":
        done = quorlib_cmd("auto_pipeline", cube, out, "--block-size", "100000")
    else:
        from encoder_fixtures import days, write_zarr
        store = write_zarr(tmp_path / "era5.zarr", np.ones((2, 3, 4), np.float32), days(0, 1), [1, 2, 3], [1, 2, 3, 4])
        expected = expected.format(store=store)
        done = quorlib_cmd("auto_pipeline", store)
    assert done.returncode == status, done.stderr[-3000:]
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    assert lines[-1].startswith(expected), lines[-1]
    # The run's own lines (bars, warnings) come before; the error is the one line of its kind.
    assert sum(line.startswith("quorlib ") for line in lines) == 1
