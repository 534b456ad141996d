"""Container and chunk format: the container class, chunk entry names and the metadata records."""

from quorlib import _lazy_exports

_LAZY = {
    "Container": ("quorlib.format.container", "Container"),
    "encode_chunk_filename": ("quorlib.format.chunk_codec", "encode_chunk_filename"),
    "Meta": ("quorlib.format.meta", "Meta"),
    "BandInfo": ("quorlib.format.meta", "BandInfo"),
    "TimeInfo": ("quorlib.format.meta", "TimeInfo"),
    "SensorInfo": ("quorlib.format.meta", "SensorInfo"),
    "Manifest": ("quorlib.format.manifest", "Manifest"),
    "ChunkEntry": ("quorlib.format.manifest", "ChunkEntry"),
    "AxisChunking": ("quorlib.format.manifest", "AxisChunking"),
    "Affine": ("quorlib.format.affine", "Affine"),
}
__all__ = sorted(_LAZY)
__getattr__, __dir__ = _lazy_exports(globals(), _LAZY)
