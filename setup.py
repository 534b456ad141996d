"""Build hook of the wheel.

The extension modules come from the repository's own CMake build (the
configuration scripts/build.sh uses); the package tree that build fills
(quorlib/ with its extension modules, the shared core libquorlib_core.so.1 they
find through their relative run path, and the Python files) is copied as it
stands into the wheel.

QUORLIB_BUILD_DIR names a CMake build folder to reuse: the package's modules of
an existing build there are brought up to date (seconds when nothing changed),
an empty folder is configured as scripts/build.sh does.
Without it the modules are built from scratch in a temporary folder (without
the test and benchmark programs, which the wheel does not carry).
CMAKE_BUILD_PARALLEL_LEVEL caps the build's parallel jobs (default: one per CPU).
"""

import importlib.machinery
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
CONFIGURE = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"]
PACKAGE_PATTERNS = ("*.py", "*.pyi", "py.typed", "*.so", "*.so.[0-9]*")


def cmake_cache(build_dir):
    """The CMakeCache.txt entries of `build_dir` as {name: value}."""
    entries = {}
    for line in (build_dir / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace").splitlines():
        if line.startswith(("#", "//")) or "=" not in line:
            continue
        key, value = line.split("=", 1)
        entries[key.split(":", 1)[0]] = value
    return entries


def run(command):
    print("+", " ".join(map(str, command)), flush=True)
    subprocess.run([str(c) for c in command], check=True)


def build_jobs():
    """Ninja's job count: the CPUs this process may run on (its affinity), not every CPU of the machine."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def build_package_tree(scratch):
    """Runs the CMake build; returns the folder that holds the built quorlib/ package."""
    reused = os.environ.get("QUORLIB_BUILD_DIR")
    if reused:
        build_dir = Path(reused).resolve()
        if not (build_dir / "build.ninja").is_file():
            run(["cmake", "-S", ROOT, "-B", build_dir, *CONFIGURE, f"-DPython3_EXECUTABLE={sys.executable}"])
    else:
        build_dir = Path(scratch) / "cmake"
        # The package tree inside the build folder: CMake then gives the modules only their relative run path
        # to the shared core, never the scratch folder's own.
        run(["cmake", "-S", ROOT, "-B", build_dir, *CONFIGURE, f"-DPython3_EXECUTABLE={sys.executable}",
             "-DQUORLIB_TESTS=OFF", "-DQUORLIB_BENCH=OFF", f"-DQUORLIB_PACKAGE_DIR={build_dir / 'pkg'}"])
    cache = cmake_cache(build_dir)
    source = Path(cache.get("CMAKE_HOME_DIRECTORY", "")).resolve()
    if source != ROOT:
        sys.exit(f"QUORLIB_BUILD_DIR={build_dir} is a build of {source}, not of {ROOT}")
    # The package's modules only, on the CPUs this process may run on (or as
    # many jobs as CMAKE_BUILD_PARALLEL_LEVEL says).
    run(["ninja", "-C", build_dir, f"-j{build_jobs()}", "quorlib_package"])
    return Path(cache.get("QUORLIB_PACKAGE_DIR") or ROOT).resolve()


def package_files(package_root):
    """(source, relative path) of every file of package_root/quorlib that belongs in the wheel."""
    tree = package_root / "quorlib"
    found = set()
    for pattern in PACKAGE_PATTERNS:
        for path in tree.rglob(pattern):
            if path.is_file() and "__pycache__" not in path.parts:
                found.add(path.relative_to(package_root))
    return sorted(found)


class BuildWithCMake(build_py):
    """Fills build_lib with the package tree of the CMake build."""

    def run(self):
        with tempfile.TemporaryDirectory(prefix="quorlib-cmake-") as scratch:
            package_root = build_package_tree(scratch)
            files = package_files(package_root)
            suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
            if not any(str(f).endswith(suffix) for f in files):
                sys.exit(f"the CMake build in {package_root} holds no extension module for this interpreter "
                         f"(*{suffix}); configure it with -DPython3_EXECUTABLE={sys.executable}")
            # build_lib outlives a build: files of an earlier tree must not reach this wheel.
            shutil.rmtree(Path(self.build_lib) / "quorlib", ignore_errors=True)
            for rel in files:
                target = Path(self.build_lib) / rel
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(package_root / rel, target)


class BinaryDistribution(Distribution):
    """The wheel carries compiled modules: tag it for this interpreter and platform."""

    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildWithCMake}, distclass=BinaryDistribution,
      options={"build": {"build_base": "build-python"}})
