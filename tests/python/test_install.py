"""The package as users install it: pip into a fresh virtual environment, then used from outside the repository."""
import importlib.metadata
import json
import os
import re
import fcntl
import subprocess
import sys
import textwrap
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TESTS = Path(__file__).resolve().parent
BUILD = Path(os.environ.get("QUORLIB_BUILD_DIR") or ROOT / "build")

pytestmark = [
    pytest.mark.skipif(not (BUILD / "build.ninja").is_file(), reason=f"no CMake build in {BUILD} to reuse"),
    pytest.mark.no_sanitizer("installs the modules of the regular build, which do not load the sanitizer runtime"),
]


def clean_env(**variables):
    """os.environ without the paths that would make the repository importable."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "LD_PRELOAD")}
    env.update(variables)
    return env


def pip(python, *args, build_dir=BUILD, check=True):
    # pip builds in the tree's one build-python folder: runs of other workers wait for this one.
    (ROOT / "build-python").mkdir(exist_ok=True)
    with open(ROOT / "build-python" / ".pip.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = subprocess.run([str(python), "-m", "pip", *args, "--no-build-isolation", "--no-index", "--no-deps",
                               "--no-cache-dir", "--disable-pip-version-check", str(ROOT)],
                              env=clean_env(QUORLIB_BUILD_DIR=str(build_dir)), cwd=ROOT, capture_output=True,
                              text=True, timeout=600)
    if check:
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory):
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    pip(python, "install")
    return python


USE = textwrap.dedent("""
    import json, sys
    import numpy as np
    import quorlib
    from quorlib.encoder.compressor import QRVACompressor
    from quorlib.format.container import Container
    from encoder_fixtures import write_synthetic_cube
    from pathlib import Path


    def read_back(path):
        # Read step: a frame and a pixel series in physical units, and what the container holds.
        with Container.open(str(path)) as k:
            chunks = len(k.manifest.chunks)
        with quorlib.open(str(path)) as ds:
            frame = np.asarray(ds.read(time=2))
            series = np.asarray(ds.series(rowcol=(3, 4)))
        return {"shape": [ds.n_timestamps, ds.height, ds.width, ds.n_bands], "chunks": chunks,
                "frame": list(frame.shape), "series": list(series.shape),
                "finite": bool(np.isfinite(frame).any() and np.isfinite(series).any())}


    folder = Path("cube")
    folder.mkdir()
    write_synthetic_cube(folder, frames=6, size=32)
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=4, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(xy_hash_size=12, xy_base_resolution=8, xy_n_levels=4, xy_per_level_scale=1.5,
                       xy_features_per_level=2, t_hash_size=10, t_base_resolution=4, t_n_levels=2,
                       t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=16,
                       n_hidden_layers=1)
    trained = c.fit(epochs=2, batch_size=4096, early_stop=False)
    c.save_qrva("cube.qrva", save_residuals=True)
    modules = [m.__file__ for m in (quorlib, sys.modules["quorlib.encoder.compressor"])]
    read = read_back("cube.qrva")
    # The shared core every module loaded, by the file the process mapped.
    with open("/proc/self/maps") as maps:
        cores = sorted({line.split()[-1] for line in maps if line.rstrip().endswith("/libquorlib_core.so.1")})
    print(json.dumps({"trained": trained, "modules": modules, "read": read, "cores": cores}))
""")


def test_installed_package_compresses_and_reads_outside_the_repository(venv_python, tmp_path):
    site = subprocess.run([str(venv_python), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                          capture_output=True, text=True, check=True, env=clean_env()).stdout.strip()
    # Only the tests' own helpers are added to the path; quorlib must come from the environment.
    done = subprocess.run([str(venv_python), "-c", USE], cwd=tmp_path, capture_output=True, text=True, timeout=300,
                          env=clean_env(PYTHONPATH=str(TESTS), PYTHONSAFEPATH="1"))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["trained"] is True
    for module in result["modules"]:
        assert module.startswith(site + os.sep) and not module.startswith(str(ROOT) + os.sep), module
    # One core, the one installed beside the modules (their run path is relative), not the build tree's.
    assert result["cores"] == [os.path.realpath(os.path.join(site, "quorlib", "libquorlib_core.so.1"))]
    assert result["read"] == {"shape": [6, 32, 32, 4], "chunks": 1, "frame": [32, 32, 4], "series": [6, 4],
                              "finite": True}


def test_wheel_holds_the_whole_package(tmp_path):
    out = tmp_path / "wheels"
    pip("/usr/bin/python3", "wheel", "-w", str(out))
    [wheel] = out.glob("*.whl")
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert wheel.name.startswith("quorlib-") and f"-{tag}-{tag}-linux_" in wheel.name, wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    packages = sorted({str(p.parent.relative_to(ROOT)) for p in (ROOT / "quorlib").rglob("__init__.py")})
    modules = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "quorlib").rglob("*.so"))
    assert modules, "the build made no extension module"
    assert "quorlib/libquorlib_core.so.1" in names  # the shared core the modules load
    missing = [f"{p}/__init__.py" for p in packages if f"{p}/__init__.py" not in names]
    missing += [m for m in modules if m not in names]
    assert not missing
    assert [n for n in names if not n.startswith(("quorlib/", "quorlib-"))] == []


def test_build_folder_of_another_tree_is_refused(tmp_path):
    other = tmp_path / "other-build"
    other.mkdir()
    (other / "build.ninja").write_text("")
    (other / "CMakeCache.txt").write_text(f"CMAKE_HOME_DIRECTORY:INTERNAL={tmp_path / 'elsewhere'}\n")
    done = pip("/usr/bin/python3", "wheel", "-w", str(tmp_path / "wheels"), build_dir=other, check=False)
    assert done.returncode != 0
    assert "is a build of" in done.stdout + done.stderr
    assert not list(tmp_path.glob("wheels/*.whl"))


# Modules the package looks for only to report that this build lacks them (the GPU library of the tensor
# backend's "tcnn_cuda" mode, which Debian does not package): no distribution to declare.
PROBED_ONLY = {"tinycudann"}
IMPORTS = re.compile(r'\b(?:import|imp|import_module)\("([A-Za-z_][A-Za-z0-9_]*)|^\s*(?:from|import)\s+([A-Za-z_]\w*)', re.M)


def imported_modules():
    """Top-level names of the modules the package's sources import, by file."""
    found = {}
    for path in (ROOT / "quorlib").rglob("*"):
        if path.suffix in (".cpp", ".hpp", ".py"):
            for m in IMPORTS.finditer(path.read_text(encoding="utf-8")):
                found.setdefault(m.group(1) or m.group(2), set()).add(str(path.relative_to(ROOT)))
    return found


def test_every_imported_distribution_is_declared():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    declared = set(project["dependencies"]) | {d for extra in project["optional-dependencies"].values() for d in extra}
    assert {"numpy", "tqdm", "PyYAML"} <= set(project["dependencies"])
    assert {"viewer", "server", "zarr"} <= set(project["optional-dependencies"])
    owners = importlib.metadata.packages_distributions()
    missing = {}
    for name, files in imported_modules().items():
        if name in sys.stdlib_module_names or name in ("quorlib", "builtins") or name in PROBED_ONLY:
            continue
        dists = owners.get(name)
        assert dists, f"{name} (imported by {sorted(files)}) is installed by no distribution here"
        if not declared & set(dists):
            missing[name] = (dists, sorted(files))
    assert not missing, f"imported but not declared in pyproject.toml: {missing}"
    # Every declared name is the one Debian's package installs, so pip finds it.
    for name in declared:
        importlib.metadata.version(name)


def test_installed_metadata_names_its_requirements(venv_python):
    done = subprocess.run([str(venv_python), "-c", "import importlib.metadata as m, json, quorlib; print(json.dumps("
                           "[m.version('quorlib'), quorlib.__version__, m.requires('quorlib')]))"],
                          capture_output=True, text=True, env=clean_env(), cwd="/", timeout=60)
    assert done.returncode == 0, done.stderr
    installed, package, requires = json.loads(done.stdout)
    assert installed == package
    assert {"numpy", "tqdm", "PyYAML"} <= set(requires)
    assert "zarr ; extra == 'zarr'" in requires and "fastapi ; extra == 'server'" in requires
    # The system's own packages satisfy every requirement under its declared name (pip check also lists faults
    # among Debian's own packages, which are not ours).
    check = subprocess.run([str(venv_python), "-m", "pip", "check"], capture_output=True, text=True, env=clean_env(),
                           timeout=120)
    assert [line for line in check.stdout.splitlines() if line.startswith("quorlib ")] == [], check.stdout
