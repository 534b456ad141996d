"""The viewer's reading side: MultiChunkReaderShim shows a multi-chunk container as one reader."""

from quorlib import _lazy_exports

_LAZY = {
    "MultiChunkReaderShim": ("quorlib.viewer.mosaic_shim", "MultiChunkReaderShim"),
}
__all__ = sorted(_LAZY)
__getattr__, __dir__ = _lazy_exports(globals(), _LAZY)
