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
