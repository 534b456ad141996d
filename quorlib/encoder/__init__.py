"""quorlib.encoder: turning cubes into trained neural fields.

Names are imported on first use, so importing this package loads no
extension module (in particular not the compressor).
"""

from quorlib import _lazy_exports

_LAZY = {
    "QRVACompressor": ("quorlib.encoder.compressor", "QRVACompressor"),
    "ZarrStreamingSource": ("quorlib.encoder.cube_streams", "ZarrStreamingSource"),
    "QRVADatasetLoader": ("quorlib.encoder.loaders", "QRVADatasetLoader"),
    "NativeTrainer": ("quorlib.encoder.native_trainer", "NativeTrainer"),
}
__all__ = sorted(_LAZY)
__getattr__, __dir__ = _lazy_exports(globals(), _LAZY)
