"""Reading .qrva containers: QRVADataset, ChunkReaderPool and open()."""

from quorlib import _lazy_exports

_LAZY = {
    "QRVADataset": ("quorlib.dataset.dataset", "QRVADataset"),
    "open": ("quorlib.dataset.dataset", "open"),
    "ChunkReaderPool": ("quorlib.dataset.cache", "ChunkReaderPool"),
}
__all__ = sorted(_LAZY)
__getattr__, __dir__ = _lazy_exports(globals(), _LAZY)
