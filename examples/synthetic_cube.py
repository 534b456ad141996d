"""A realistic synthetic reflectance cube, written as a folder of dated GeoTIFFs.

The cube imitates a cloudy optical time series over a mixed landscape:

- the soil and vegetation cover vary smoothly in space (a few octaves of value
  noise), so neighbouring pixels are alike but the field has detail at every scale;
- every pixel has its own seasonal greenness cycle, whose amplitude and phase
  (the date of peak greenness) drift slowly across the scene;
- the four bands (blue, green, red, near infrared) mix a soil and a vegetation
  spectrum by that greenness, plus sensor noise;
- cloud-like blobs, drifting from frame to frame and covering a different share
  of each frame, are nodata in every band.

Values are reflectances stored as uint16 with a scale of 1e-4 and 0 as nodata,
in a UTM frame with 10 m pixels. Used by examples/compress_tour.py and the
benchmarks, which must see the same cube.

    from synthetic_cube import write_cube_folder
    cube = write_cube_folder("out/s2_tiles")      # 36 frames x 480 x 640 x 4 bands
"""

import dataclasses
import os

import numpy as np

SCALE = 1e-4
NODATA = 0
BANDS = ("blue", "green", "red", "nir")
SOIL = np.array([0.08, 0.12, 0.16, 0.24])  # mean bare-soil reflectance per band
SOIL_SPREAD = np.array([0.03, 0.04, 0.05, 0.06])
VEGETATION = np.array([0.03, 0.07, 0.04, 0.42])  # dense canopy
GEOTRANSFORM = (600000.0, 10.0, 0.0, 5100000.0, 0.0, -10.0)  # GDAL order
EPSG = 32632
FIRST_DAY = np.datetime64("2023-01-05")
DAYS_BETWEEN_FRAMES = 10


@dataclasses.dataclass
class SyntheticCube:
    raw: np.ndarray  # (frames, height, width, bands) uint16 as stored, NODATA where clouded
    dates: list  # numpy datetime64[D], one per frame
    paths: list = dataclasses.field(default_factory=list)  # the GeoTIFFs, one per frame

    @property
    def values(self):
        """Reflectance in physical units, float32, NaN where nodata."""
        out = self.raw.astype(np.float32) * np.float32(SCALE)
        out[self.raw == NODATA] = np.nan
        return out

    @property
    def nbytes(self):
        return self.raw.nbytes


def _interpolation_matrix(n_out, n_in, cell):
    """(n_out, n_in) weights of a smooth (smoothstep) interpolation of n_in knots `cell` samples apart."""
    pos = np.arange(n_out) / cell
    lo = np.floor(pos).astype(int)
    f = pos - lo
    f = f * f * (3 - 2 * f)
    m = np.zeros((n_out, n_in))
    m[np.arange(n_out), lo] = 1 - f
    m[np.arange(n_out), lo + 1] = f
    return m


def smooth_noise(rng, height, width, cell):
    """Value noise with features about `cell` pixels wide, mean 0 and roughly unit spread."""
    gh, gw = height // cell + 2, width // cell + 2
    knots = rng.standard_normal((gh, gw))
    return _interpolation_matrix(height, gh, cell) @ knots @ _interpolation_matrix(width, gw, cell).T


def fractal_noise(rng, height, width, cell=128, octaves=4, gain=0.5):
    """A few octaves of value noise, from `cell`-pixel features down, normalised to unit spread."""
    total = np.zeros((height, width))
    amplitude = 1.0
    for _ in range(octaves):
        total += amplitude * smooth_noise(rng, height, width, max(cell, 2))
        cell //= 2
        amplitude *= gain
    return total / total.std()


def make_cube(frames=36, height=480, width=640, bands=4, seed=0, noise=0.004, max_cloud_cover=0.35):
    """The cube as stored values (see the module's description); nothing is written."""
    if not 1 <= bands <= len(BANDS):
        raise ValueError(f"bands must be 1..{len(BANDS)}")
    rng = np.random.default_rng(seed)
    soil_field = fractal_noise(rng, height, width)
    cover = 1 / (1 + np.exp(-1.5 * fractal_noise(rng, height, width, cell=96)))  # share that can green up, 0..1
    peak = 0.45 + 0.08 * fractal_noise(rng, height, width, cell=256)  # date of peak greenness, fraction of a year
    sharpness = 1.5 + 0.5 * np.tanh(fractal_noise(rng, height, width, cell=192))

    margin = 32 * frames
    cloud_field = fractal_noise(rng, height + margin, width + margin, cell=64, octaves=3)
    dates = [FIRST_DAY + np.timedelta64(DAYS_BETWEEN_FRAMES * t, "D") for t in range(frames)]
    raw = np.empty((frames, height, width, bands), np.uint16)
    for t, day in enumerate(dates):
        season = (day - np.datetime64(str(day)[:4] + "-01-01")).astype(int) / 365.0
        phase = np.cos(2 * np.pi * (season - peak))
        greenness = cover * ((0.5 + 0.5 * phase) ** sharpness)
        for b in range(bands):
            soil = SOIL[b] + SOIL_SPREAD[b] * soil_field
            reflectance = soil * (1 - greenness) + VEGETATION[b] * greenness
            reflectance += rng.normal(0.0, noise, (height, width))
            raw[t, :, :, b] = np.clip(np.rint(reflectance / SCALE), 1, 10000)
        # Clouds drift with the wind: each frame sees the cloud field shifted further.
        dy, dx = 24 * t % margin, 32 * t % margin
        clouds = cloud_field[dy:dy + height, dx:dx + width]
        share = rng.uniform(0.0, max_cloud_cover)
        if share > 0.02:
            raw[t][clouds > np.quantile(clouds, 1 - share)] = NODATA
    return SyntheticCube(raw=raw, dates=dates)


def write_geotiffs(cube, folder, prefix="S2"):
    """Writes one GeoTIFF per frame into `folder` (named <prefix>_YYYYMMDD_tile.tif); returns their paths."""
    from osgeo import gdal, osr

    gdal.UseExceptions()
    os.makedirs(folder, exist_ok=True)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(EPSG)
    frames, height, width, bands = cube.raw.shape
    driver = gdal.GetDriverByName("GTiff")
    paths = []
    for t, day in enumerate(cube.dates):
        path = os.path.join(str(folder), f"{prefix}_{str(day).replace('-', '')}_tile.tif")
        ds = driver.Create(path, width, height, bands, gdal.GDT_UInt16, options=["TILED=YES", "COMPRESS=DEFLATE"])
        ds.SetGeoTransform(GEOTRANSFORM)
        ds.SetProjection(srs.ExportToWkt())
        for b in range(bands):
            band = ds.GetRasterBand(b + 1)
            band.WriteArray(cube.raw[t, :, :, b])
            band.SetNoDataValue(NODATA)
            band.SetScale(SCALE)
            band.SetOffset(0.0)
            band.SetDescription(BANDS[b])
        ds.FlushCache()
        ds = None
        paths.append(path)
    cube.paths = paths
    return paths


def write_cube_folder(folder, **kwargs):
    """make_cube(**kwargs) written as a folder of dated GeoTIFFs; returns the cube."""
    cube = make_cube(**kwargs)
    write_geotiffs(cube, folder)
    return cube
