"""Frames of a dataset as GeoTIFF files or in-memory GeoTIFFs, and a dataset as a labelled array."""

from quorlib import _lazy_exports

_LAZY = {
    name: ("quorlib.raster_exchange.raster_exchange", name)
    for name in ("frame_to_rasterio", "save_frame_as_tif", "save_all_tifs", "dataset_to_xarray", "InMemoryGeoTiff")
}
__all__ = sorted(_LAZY)
__getattr__, __dir__ = _lazy_exports(globals(), _LAZY)
