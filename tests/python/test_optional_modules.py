"""A missing optional dependency is named with the two ways to install it: the package's extra and Debian's
package, from Python and from the command line."""
import subprocess
import sys

import pytest

from child_env import child_env

WITHOUT = """
import importlib.abc, sys
class Absent(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == {module!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, Absent())
"""


def hint(module, extra, debian):
    return (f"No module named '{module}' (install the extra: pip install 'quorlib[{extra}]', or Debian's package: "
            f"apt-get install {debian})")


@pytest.mark.parametrize("module, code, last_line", [
    ("zarr", "from quorlib.encoder.compressor import QRVACompressor\n"
             "QRVACompressor(train_mode='native_cpu').load_dataset_zarr(sys.argv[1], valid_range=(0, 1))",
     "ImportError: " + hint("zarr", "zarr", "python3-zarr")),
    ("fastapi", "from quorlib.server.api.v1 import dependencies",
     "ImportError: " + hint("fastapi", "server", "python3-fastapi")),
    ("matplotlib", "from quorlib.cli import main\nsys.exit(main(['view']))",
     "quorlib view: error: initialization failed: " + hint("matplotlib", "viewer", "python3-matplotlib")),
])
def test_missing_optional_module_names_extra_and_package(tmp_path, module, code, last_line):
    done = subprocess.run([sys.executable, "-c", WITHOUT.format(module=module) + code, str(tmp_path)],
                          env=child_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith(last_line), done.stderr[-2000:]
