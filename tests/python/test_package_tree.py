"""The package tree as Python sees it: every module that pkgutil finds in it imports, so nothing else in the tree (the
shared core library beside the extension modules) passes for a module."""
import importlib
import pkgutil

import quorlib


def test_every_module_found_in_the_package_imports():
    failed = {}

    def refused(name):
        failed[name] = "the package could not be walked"

    names = [m.name for m in pkgutil.walk_packages(quorlib.__path__, "quorlib.", onerror=refused)]
    assert "quorlib.dataset.dataset" in names and "quorlib.encoder.compressor" in names
    # A package's __main__ is the program `python -m` runs (the viewer opens its window), not a module to import.
    for name in (n for n in names if not n.endswith(".__main__")):
        try:
            importlib.import_module(name)
        except Exception as e:  # noqa: BLE001 - every failure is reported, by module
            failed[name] = f"{type(e).__name__}: {e}"
    assert failed == {}
