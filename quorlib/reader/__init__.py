"""Readers of stored chunks."""

from quorlib import _lazy_exports

_LAZY = {
    "QRVAReader": ("quorlib.reader.reader", "QRVAReader"),
}
__all__ = sorted(_LAZY)
__getattr__, __dir__ = _lazy_exports(globals(), _LAZY)
