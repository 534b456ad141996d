"""Reading .qrva containers: QRVADataset, ChunkReaderPool, QRVACollection and open()."""

from quorlib import _lazy_exports

_LAZY = {
    "QRVADataset": ("quorlib.dataset.dataset", "QRVADataset"),
    "open": ("quorlib.dataset.dataset", "open"),
    "ChunkReaderPool": ("quorlib.dataset.cache", "ChunkReaderPool"),
    "QRVACollection": ("quorlib.dataset.collection", "QRVACollection"),
    "QueryBlock": ("quorlib.dataset.collection", "QueryBlock"),
    "QueryMemoryError": ("quorlib.dataset.collection", "QueryMemoryError"),
}
__all__ = sorted(_LAZY)
__getattr__, __dir__ = _lazy_exports(globals(), _LAZY)
