"""The environment of child interpreters started by the tests: they import the very quorlib package the test run
imports (the one in the source tree, or the sanitizer build's copy), with the tests' own folder importable too."""
import os
from pathlib import Path

import quorlib

PACKAGE_ROOT = str(Path(quorlib.__file__).resolve().parents[1])
TESTS = str(Path(__file__).resolve().parent)


def child_env(*extra_paths, **variables):
    """os.environ with PYTHONPATH starting at the package root (then `extra_paths`), updated by `variables`."""
    env = dict(os.environ)
    paths = [PACKAGE_ROOT, *map(str, extra_paths)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update(variables)
    return env
