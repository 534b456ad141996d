"""Tiled encoding: encode_tiled compresses an input of any size into one multi-chunk container."""

from quorlib import _lazy_exports

_LAZY = {
    "encode_tiled": ("quorlib.tiled.encoder", "encode_tiled"),
}
__all__ = sorted(_LAZY)
__getattr__, __dir__ = _lazy_exports(globals(), _LAZY)
