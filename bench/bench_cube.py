"""The synthetic cube the comparison benchmarks compress: surface reflectance-like bands over a landscape of
smooth regions, a per-pixel seasonal cycle, sensor noise and cloud-like nodata, stored as uint16 with scale 1e-4.

make_cube(...) returns the physical values (on the uint16 grid), the valid mask, the dates and the georeferencing;
write_cube_folder(...) writes them as a folder of dated GeoTIFFs, read_cube_folder(...) reads such a folder back.
"""

from datetime import date, timedelta
from pathlib import Path

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

SCALE = 1e-4
NODATA = 0
CRS = "EPSG:32633"


def smooth_noise(rng, shape, scale):
    """Gaussian noise low-pass filtered to features of about `scale` pixels, rescaled to [0, 1]."""
    h, w = shape
    ky = np.fft.fftfreq(h)[:, None]
    kx = np.fft.rfftfreq(w)[None, :]
    spectrum = np.fft.rfft2(rng.standard_normal(shape)) * np.exp(-((ky ** 2 + kx ** 2) * (np.pi * scale) ** 2))
    field = np.fft.irfft2(spectrum, s=shape)
    field -= field.min()
    return field / max(float(field.max()), 1e-12)


def make_cube(frames=36, height=512, width=512, bands=4, seed=0, cloud_cover=0.2, noise=0.004, start="2023-01-03",
              step_days=10):
    """Returns (values, valid, dates, (transform, crs)).

    values: float32 (T, H, W, C) in reflectance units, multiples of 1e-4 (what the uint16 files store), 0 where
    nodata; valid: bool (T, H, W), False under clouds; dates: list of datetime.date; transform: GDAL geotransform.
    """
    rng = np.random.default_rng(seed)
    shape = (height, width)
    # Land cover: soil brightness, vegetation fraction and a water body, each smooth at its own scale.
    soil = smooth_noise(rng, shape, 40.0)
    veg = np.clip(1.4 * smooth_noise(rng, shape, 12.0) - 0.2, 0.0, 1.0)
    water = smooth_noise(rng, shape, 60.0) > 0.82
    peak_day = 150 + 60 * smooth_noise(rng, shape, 25.0)  # phenology peaks between late May and late July
    # Per band: soil reflectance range, vegetation response, water reflectance (blue, green, red, NIR, ...).
    base = np.array([0.06, 0.09, 0.12, 0.25, 0.30, 0.22])[:bands]
    soil_gain = np.array([0.05, 0.06, 0.08, 0.10, 0.12, 0.14])[:bands]
    veg_gain = np.array([-0.03, 0.01, -0.07, 0.30, 0.15, -0.05])[:bands]
    water_val = np.array([0.05, 0.04, 0.03, 0.01, 0.005, 0.003])[:bands]
    if bands > len(base):
        raise ValueError(f"at most {len(base)} bands")
    first = date.fromisoformat(start)
    dates = [first + timedelta(days=step_days * t) for t in range(frames)]
    values = np.empty((frames, height, width, bands), np.float32)
    valid = np.ones((frames, height, width), bool)
    for t, d in enumerate(dates):
        doy = d.timetuple().tm_yday
        greenness = veg * np.exp(-(((doy - peak_day) / 55.0) ** 2))
        for b in range(bands):
            v = base[b] + soil_gain[b] * soil + veg_gain[b] * greenness
            v = np.where(water, water_val[b], v) + rng.normal(0.0, noise, shape)
            values[t, :, :, b] = v
        # Clouds: blobs of thresholded smooth noise, cover varying from frame to frame.
        cover = float(np.clip(rng.normal(cloud_cover, cloud_cover / 2), 0.0, 0.8))
        if cover > 0:
            blobs = smooth_noise(rng, shape, 18.0)
            valid[t] = blobs < np.quantile(blobs, 1.0 - cover)
    raw = np.clip(np.rint(values / SCALE), 1, 65535).astype(np.uint16)
    raw[~valid] = NODATA
    values = raw.astype(np.float32) * np.float32(SCALE)
    transform = (500000.0, 10.0, 0.0, 5200000.0, 0.0, -10.0)
    return values, valid, dates, (transform, CRS)


def write_cube_folder(folder, values, valid, dates, georef, creation_options=(), suffix=".tif"):
    """Writes one C-band uint16 GeoTIFF per date (nodata 0, scale 1e-4); returns the paths."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    transform, crs = georef
    T, H, W, C = values.shape
    paths = []
    for t, d in enumerate(dates):
        raw = np.rint(values[t] / SCALE).astype(np.uint16)
        raw[~valid[t]] = NODATA
        path = folder / f"S2_{d:%Y%m%d}_tile{suffix}"
        ds = gdal.GetDriverByName("GTiff").Create(str(path), W, H, C, gdal.GDT_UInt16, list(creation_options))
        ds.SetGeoTransform(transform)
        ds.SetProjection(crs_wkt(crs))
        for b in range(C):
            band = ds.GetRasterBand(b + 1)
            band.SetNoDataValue(NODATA)
            band.SetScale(SCALE)
            band.WriteArray(raw[:, :, b])
        ds = None
        paths.append(path)
    return paths


def read_cube_folder(folder, scale=SCALE, nodata=NODATA):
    """(values, valid, dates, georef) of a folder of dated GeoTIFFs, one file per date in name order."""
    from quorlib.utils.date_tools import extract_date_from_filename

    paths = sorted(p for p in Path(folder).iterdir() if p.suffix.lower() in (".tif", ".tiff"))
    if not paths:
        raise FileNotFoundError(f"no GeoTIFFs in {folder}")
    frames, masks, dates = [], [], []
    georef = None
    for p in paths:
        ds = gdal.Open(str(p))
        raw = np.stack([ds.GetRasterBand(b + 1).ReadAsArray() for b in range(ds.RasterCount)], axis=-1)
        georef = georef or (ds.GetGeoTransform(), ds.GetProjection())
        ds = None
        masks.append(~np.all(raw == nodata, axis=-1))
        frames.append(raw.astype(np.float32) * np.float32(scale))
        dates.append(extract_date_from_filename(p.name))
    return np.stack(frames), np.stack(masks), dates, georef


def crs_wkt(crs):
    from osgeo import osr

    if crs.startswith("EPSG:"):
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(int(crs.split(":")[1]))
        return srs.ExportToWkt()
    return crs
