"""Small input files for the encoder tests, written with GDAL and python3-zarr."""

import numpy as np
import zarr
from osgeo import gdal

gdal.UseExceptions()

GEOTRANSFORM = (500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0)  # GDAL order


def write_geotiff(path, bands, nodata=None, geotransform=GEOTRANSFORM, gdal_type=gdal.GDT_UInt16,
                  descriptions=None):
    """bands: list of (H, W) arrays, one per band."""
    height, width = bands[0].shape
    ds = gdal.GetDriverByName("GTiff").Create(str(path), width, height, len(bands), gdal_type)
    ds.SetGeoTransform(geotransform)
    for i, a in enumerate(bands):
        band = ds.GetRasterBand(i + 1)
        band.WriteArray(np.asarray(a))
        if nodata is not None:
            band.SetNoDataValue(nodata)
        if descriptions:
            band.SetDescription(descriptions[i])
    ds.FlushCache()
    ds = None


def write_zarr(path, data, times, lats, lons, var="t2m", var_attrs=None, time_attrs=None, extra=None,
               compressor="default", filters=None):
    """A store with coordinates time/latitude/longitude and one variable (T, H, W).

    `times` may be datetime64 values or numbers (then time_attrs give the CF units);
    `extra` maps further variable names to (array, attrs).
    """
    root = zarr.open_group(str(path), mode="w")
    t = root.create_dataset("time", data=np.asarray(times))
    t.attrs["_ARRAY_DIMENSIONS"] = ["time"]
    for k, v in (time_attrs or {}).items():
        t.attrs[k] = v
    for name, values in (("latitude", lats), ("longitude", lons)):
        a = root.create_dataset(name, data=np.asarray(values, dtype="f8"))
        a.attrs["_ARRAY_DIMENSIONS"] = [name]
    kwargs = {} if compressor == "default" else {"compressor": compressor}
    # No array fill value, as xarray writes an integer variable without a _FillValue (xarray reads the
    # array's own fill value as the _FillValue, and zarr's default is 0).
    v = root.create_dataset(var, data=np.asarray(data), chunks=(1,) + np.asarray(data).shape[1:],
                            filters=filters, fill_value=None, **kwargs)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    for k, val in (var_attrs or {}).items():
        v.attrs[k] = val
    for name, (values, attrs) in (extra or {}).items():
        e = root.create_dataset(name, data=np.asarray(values), fill_value=None)
        e.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
        for k, val in attrs.items():
            e.attrs[k] = val
    zarr.consolidate_metadata(str(path))
    return str(path)


def days(*offsets, start="2024-01-01"):
    """datetime64[ns] labels `offsets` days after `start` (at midnight)."""
    base = np.datetime64(start, "ns")
    return np.array([base + np.timedelta64(int(d * 86400), "s") for d in offsets], dtype="datetime64[ns]")


def reference_frames(raw, scale, offset, vmin, vmax, dtype):
    """The streaming source's four steps done with numpy, in float32."""
    arr = np.asarray(raw).astype(np.float32)
    if scale != 1.0 or offset != 0.0:
        arr = arr * np.float32(scale) + np.float32(offset)
    np.clip(arr, vmin, vmax, out=arr)
    arr = (arr - np.float32(vmin)) / np.float32((vmax - vmin) + 1e-6)
    return arr[..., None].astype(dtype)


def write_synthetic_cube(folder, frames=24, size=128, bands=4, seed=0):
    """A dated GeoTIFF folder of a smooth field with a seasonal cycle, 1 % noise and cloud-like nodata (0).

    Returns the (frames, size, size, bands) values that were written, as float32 (nodata as NaN).
    """
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size] / size
    cube = np.empty((frames, size, size, bands), np.float32)
    for t in range(frames):
        season = np.sin(2 * np.pi * t / 12)
        for b in range(bands):
            field = 0.5 + 0.25 * np.sin(2 * np.pi * (x * (1 + b) + y)) * np.cos(np.pi * y * (2 - b / bands))
            cube[t, :, :, b] = field + 0.15 * season * (1 + 0.3 * b) + rng.normal(0, 0.01, (size, size))
    raw = np.clip(np.rint(cube * 1000 + 1000), 1, 65535).astype(np.uint16)
    cy, cx = np.mgrid[0:size, 0:size]
    for t in range(frames):
        for _ in range(3):  # a few round clouds per frame
            c = rng.integers(0, size, 2)
            cloud = (cy - c[0]) ** 2 + (cx - c[1]) ** 2 < (size // 10) ** 2
            raw[t][cloud] = 0
    for t in range(frames):
        day = np.datetime64("2023-01-01") + np.timedelta64(15 * t, "D")
        write_geotiff(folder / f"S2_{str(day).replace('-', '')}_tile.tif", [raw[t, :, :, b] for b in range(bands)],
                      nodata=0)
    out = raw.astype(np.float32)
    out[raw == 0] = np.nan
    return out
