"""quorlib: geospatial raster time series stored as neural fields in .qrva containers.

The package root offers ``open`` and the WGPU adapter functions. Names of the
front modules are imported on first use, so importing ``quorlib`` (or
``quorlib.format``) loads no extension module by itself.
"""

import importlib

# The package's version: the one place it is kept (pyproject.toml reads it for the wheel's metadata).
__version__ = "0.1.0"


def _lazy_exports(module_globals, table):
    """Module-level ``__getattr__`` and ``__dir__`` that import ``table``'s names on first use."""
    package = module_globals["__name__"]

    def __getattr__(name):
        try:
            module_name, attr = table[name]
        except KeyError:
            raise AttributeError(f"module {package!r} has no attribute {name!r}") from None
        value = getattr(importlib.import_module(module_name), attr)
        module_globals[name] = value
        return value

    def __dir__():
        return sorted(set(module_globals) | set(table))

    return __getattr__, __dir__


_LAZY = {
    "open": ("quorlib.dataset.dataset", "open"),
    "list_wgpu_adapters": ("quorlib.reader.adapters", "list_wgpu_adapters"),
    "get_wgpu_adapter_index": ("quorlib.reader.adapters", "get_wgpu_adapter_index"),
    "get_wgpu_adapter": ("quorlib.reader.adapters", "get_wgpu_adapter"),
    "set_wgpu_adapter_index": ("quorlib.reader.adapters", "set_wgpu_adapter_index"),
}
__all__ = sorted(_LAZY)
__getattr__, __dir__ = _lazy_exports(globals(), _LAZY)
