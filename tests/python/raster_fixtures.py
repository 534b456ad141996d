"""Small GeoTIFF writers for the source tests: plain rasters and synthetic granule trees."""
from pathlib import Path

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()

# int8 as GDAL before 3.7 stores it: Byte, marked PIXELTYPE=SIGNEDBYTE (SIGNED_BYTES).
GDAL_TYPES = {np.dtype(np.uint8): gdal.GDT_Byte, np.dtype(np.int8): gdal.GDT_Byte, np.dtype(np.int16): gdal.GDT_Int16,
              np.dtype(np.uint16): gdal.GDT_UInt16, np.dtype(np.int32): gdal.GDT_Int32,
              np.dtype(np.float32): gdal.GDT_Float32, np.dtype(np.float64): gdal.GDT_Float64}
GEOTRANSFORM = (500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0)
SIGNED_BYTES = ["PIXELTYPE=SIGNEDBYTE"]


def utm_wkt(zone=10):
    srs = osr.SpatialReference()
    srs.SetUTM(zone, True)
    srs.SetWellKnownGeogCS("WGS84")
    return srs.ExportToWkt()


def write_tif(path, bands, *, geotransform=GEOTRANSFORM, crs=None, nodata=None, descriptions=None,
              band_types=None):
    """Writes `bands` (a (C, H, W) array or a list of (H, W) arrays) as an uncompressed GeoTIFF."""
    bands = [np.asarray(b) for b in bands]
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    h, w = bands[0].shape
    first_type = GDAL_TYPES[bands[0].dtype]
    options = SIGNED_BYTES if bands[0].dtype == np.int8 else []
    ds = gdal.GetDriverByName("GTiff").Create(str(path), w, h, len(bands), first_type, options)
    if geotransform is not None:
        ds.SetGeoTransform(geotransform)
    if crs is not None:
        ds.SetProjection(crs)
    for i, b in enumerate(bands):
        band = ds.GetRasterBand(i + 1)
        band.WriteArray(b)
        if nodata is not None:
            band.SetNoDataValue(nodata)
        if descriptions and descriptions[i]:
            band.SetDescription(descriptions[i])
    ds.FlushCache()
    ds = None
    return path


# Stored value of every pixel of an asset raster: a code per asset, so the channel each asset lands in shows.
ASSET_CODE = {"B02": 2, "B03": 3, "B04": 4, "B05": 5, "B06": 6, "B07": 7, "B08": 8, "B8A": 9, "B11": 11,
              "B12": 12}
S30_ASSETS = ["B02", "B03", "B04", "B8A", "B11", "B12", "B05", "B06", "B07", "B08"]
L30_ASSETS = ["B02", "B03", "B04", "B05", "B06", "B07"]
GRID = 230  # 230 x 230 pixels: every asset, the uint8 Fmask included, holds more than 50,000 bytes


def stored_value(asset, sensor_id):
    return ASSET_CODE[asset] * 100 + 1000 * sensor_id


def write_granule(folder, sensor_id, *, assets=None, fmask=True, small_asset=None):
    """A granule folder of single-band int16 assets and a uint8 Fmask on one grid.

    Pixel (0, 0) of every band holds 10000; pixel (0, 1) of B03 holds -9999 (no nodata declared); B04 declares
    nodata 0 and holds it at pixel (0, 2). Fmask row 1 holds 1, 255, 16, 8, 32, 64, 128, 2, 4 in its first
    columns."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    name = folder.name
    for asset in (assets if assets is not None else (S30_ASSETS if sensor_id == 1 else L30_ASSETS)):
        data = np.full((GRID, GRID), stored_value(asset, sensor_id), np.int16)
        data[0, 0] = 10000
        nodata = None
        if asset == "B03":
            data[0, 1] = -9999
        if asset == "B04":
            data[0, 2] = 0
            nodata = 0
        rows = 10 if asset == small_asset else GRID
        write_tif(folder / f"{name}.{asset}.tif", [data[:rows, :rows]], crs=utm_wkt(), nodata=nodata)
    if fmask:
        mask = np.zeros((GRID, GRID), np.uint8)
        mask[1, :9] = [1, 255, 16, 8, 32, 64, 128, 2, 4]
        write_tif(folder / f"{name}.Fmask.tif", [mask], crs=utm_wkt())
    return folder
