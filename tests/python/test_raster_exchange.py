"""Frames out as GeoTIFFs (read back with GDAL's own bindings) and datasets as xarray datasets: on a real
container trained here, and on small stand-in datasets for the naming, ordering and failure rules."""

import datetime as dt
import subprocess
import sys

import numpy as np
import pytest
from osgeo import gdal, osr

import quorlib
from quorlib.encoder.compressor import QRVACompressor
from quorlib.raster_exchange.raster_exchange import (dataset_to_xarray, frame_to_rasterio, save_all_tifs,
                                                     save_frame_as_tif)

from child_env import TESTS, child_env

gdal.UseExceptions()

SIZES = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1)
H, W, BANDS = 12, 20, 2
GT = (500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0)
# Frames 0 and 1 fall on the same day.
STAMPS = [dt.datetime(2023, 3, 1, 9, 0), dt.datetime(2023, 3, 1, 15, 30), dt.datetime(2023, 4, 2, 10, 30),
          dt.datetime(2023, 5, 5, 10, 30)]


def write_tif(path, bands, nodata=0):
    out = gdal.GetDriverByName("GTiff").Create(str(path), W, H, len(bands), gdal.GDT_UInt16)
    out.SetGeoTransform(GT)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    out.SetProjection(srs.ExportToWkt())
    for i, a in enumerate(bands):
        out.GetRasterBand(i + 1).WriteArray(a)
        out.GetRasterBand(i + 1).SetNoDataValue(nodata)
    out = None


@pytest.fixture(scope="module")
def container(tmp_path_factory):
    root = tmp_path_factory.mktemp("exchange")
    folder = root / "cube"
    folder.mkdir()
    y, x = np.mgrid[0:H, 0:W]
    for t, stamp in enumerate(STAMPS):
        bands = [np.rint(1000 + 400 * np.sin((x + 2 * y * (b + 1)) / 7 + t)).astype(np.uint16) for b in range(BANDS)]
        for band in bands:  # a cloud at the nodata value in every band, so masked pixels come out as NaN
            band[2:4, 3:6] = 0
        write_tif(folder / f"S2_D{stamp:%Y%m%dT%H%M%S}_tile.tif", bands)
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=BANDS, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=2, batch_size=4096, early_stop=False)
    path = root / "cube.qrva"
    c.save_qrva(str(path), mask_mode="dynamic", save_residuals=True, residual_threshold=0.001)
    return path


def as_cast(frame, dtype):
    info = np.iinfo(dtype)
    return np.clip(np.trunc(np.nan_to_num(frame.astype(np.float64), nan=0.0)), info.min, info.max).astype(dtype)


def assert_same_crs(wkt, crs):
    a, b = osr.SpatialReference(), osr.SpatialReference()
    a.ImportFromWkt(wkt)
    b.SetFromUserInput(str(crs))
    assert a.IsSame(b)


@pytest.mark.parametrize("out_dtype", ["float32", "int16", "uint8"])
def test_every_frame_of_a_container_reads_back_in_gdal(container, tmp_path, out_dtype):
    with quorlib.open(str(container)) as ds:
        assert ds.crs is not None and ds.n_timestamps == len(STAMPS)
        save_all_tifs(ds, str(tmp_path / "out"), out_dtype=out_dtype, progress=False)
        names = [f"Frame_{s:%Y%m%dT%H%M%S}Z.tif" for s in STAMPS]
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(names)
        for t, name in enumerate(names):
            expected = ds.read(t=t)
            assert np.isnan(expected).any()
            f = gdal.Open(str(tmp_path / "out" / name))
            assert (f.RasterYSize, f.RasterXSize, f.RasterCount) == (H, W, BANDS)
            assert f.GetGeoTransform() == GT
            assert_same_crs(f.GetProjection(), ds.crs)
            got = np.stack([f.GetRasterBand(b + 1).ReadAsArray() for b in range(BANDS)], -1)
            assert got.dtype == np.dtype(out_dtype)
            nodata = f.GetRasterBand(1).GetNoDataValue()
            if out_dtype == "float32":
                assert np.isnan(nodata)
                np.testing.assert_array_equal(got, expected)
            else:
                assert nodata == 0
                np.testing.assert_array_equal(got, as_cast(expected, out_dtype))


def test_container_as_xarray_matches_read(container):
    with quorlib.open(str(container)) as ds:
        out = dataset_to_xarray(ds)
        assert list(out.data_vars) == ds.band_names
        a, c, e, f = ds.transform.a, ds.transform.c, ds.transform.e, ds.transform.f
        np.testing.assert_array_equal(out["x"].values, c + (np.arange(W) + 0.5) * a)
        np.testing.assert_array_equal(out["y"].values, f + (np.arange(H) + 0.5) * e)
        assert list(out["time"].values) == list(ds.timestamps)
        assert out.attrs == {"crs": str(ds.crs)}
        for b, name in enumerate(ds.band_names):
            var = out[name]
            assert var.dims == ("time", "y", "x") and var.dtype == np.float32
            for t in range(ds.n_timestamps):
                np.testing.assert_array_equal(var.values[t], ds.read(t=t)[:, :, b])
        picked = dataset_to_xarray(ds, times=[3, 1])
        np.testing.assert_array_equal(picked[ds.band_names[1]].values[0], ds.read(t=3)[:, :, 1])
        assert list(picked["time"].values) == [ds.timestamps[3], ds.timestamps[1]]


class Recording:
    """Forwards to a dataset and records the reads: a dataset object that is not the package's."""

    def __init__(self, ds):
        self._ds, self.reads = ds, []

    def __getattr__(self, name):
        return getattr(self._ds, name)

    def read(self, **kw):
        self.reads.append(kw)
        return self._ds.read(**kw)


def test_container_export_reads_whole_frames_with_the_per_band_values(container):
    # The package's dataset is read one frame (all bands) per time; another object keeps one read per band
    # and time, and both give the same arrays.
    import xarray as xr
    with quorlib.open(str(container)) as ds:
        times = [2, 0, 3]
        whole = dataset_to_xarray(ds, times=times)
        foreign = Recording(ds)
        per_band = dataset_to_xarray(foreign, times=times)
        assert foreign.reads == [{"t": t, "bands": [b]} for b in range(BANDS) for t in times]
        xr.testing.assert_identical(whole, per_band)
    sub = type("OwnRead", (type(ds),), {"read": lambda self, **kw: (self.reads.append(kw),
                                                                       super(type(self), self).read(**kw))[1]})
    with sub(str(container)) as ds:
        ds.reads = []
        xr.testing.assert_identical(dataset_to_xarray(ds, times=times), whole)
        assert ds.reads == [{"t": t, "bands": [b]} for b in range(BANDS) for t in times]


# ------------------------------------------------------------ stand-in datasets


class Affine:
    def __init__(self, a, b, c, d, e, f):
        self.a, self.b, self.c, self.d, self.e, self.f = a, b, c, d, e, f


class Meta:
    def __init__(self, stamps):
        self.stamps = stamps

    def get(self, key, default=None):
        return self.stamps if key == "timestamps" else default


class Cube:
    """A dataset stand-in over an in-memory (T, H, W, B) array; it records its reads."""

    def __init__(self, values, stamps=None, names=None, crs="EPSG:4326", transform=Affine(10, 0, 500, 0, -10, 900)):
        self.values = values
        self.n_timestamps, self.height, self.width, self.n_bands = values.shape
        self.timestamps = stamps if stamps is not None else [f"2024-01-{t + 1:02d}" for t in range(values.shape[0])]
        self._meta = Meta(self.timestamps)
        self.band_names, self.crs, self.transform = names, crs, transform
        self.reads = []

    def read(self, t, bands=None):
        self.reads.append((t, bands))
        frame = self.values[t]
        return frame if bands is None else frame[:, :, bands]


def cube(t=3, h=4, w=5, b=2, **kw):
    return Cube(np.arange(t * h * w * b, dtype=np.float32).reshape(t, h, w, b), **kw)


@pytest.mark.parametrize("stamps, prefix, names", [
    (["2024-05-03 10:30:00", "2024-05-04"], "Frame", ["Frame_20240503.tif", "Frame_20240504.tif", "Frame_2.tif"]),
    (["2024-05-03T10:30:00"], "S", ["S_20240503T103000.tif", "S_1.tif", "S_2.tif"]),
    (["2024-05-03", "2024-05-03 23:00:00", "2024-05-03"], "F", ["F_20240503.tif", "F_20240503_2.tif",
                                                              "F_20240503_3.tif"]),
    (["../../../escape", "/etc/passwd", "a\\b"], "../x", ["..x_......escape.tif", "..x_etcpasswd.tif",
                                                        "..x_ab.tif"]),
])
def test_file_names_from_timestamps(tmp_path, stamps, prefix, names):
    ds = cube(stamps=stamps)
    save_all_tifs(ds, str(tmp_path / "out"), progress=False, name_prefix=prefix)
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(names)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    assert ds.reads == [(0, None), (1, None), (2, None)]
    last = gdal.Open(str(tmp_path / "out" / names[2]))
    np.testing.assert_array_equal(last.GetRasterBand(2).ReadAsArray(), ds.values[2, :, :, 1])


def test_empty_dataset_leaves_an_empty_folder(tmp_path):
    save_all_tifs(cube(t=0), str(tmp_path / "a" / "b"), progress=True)
    assert list((tmp_path / "a" / "b").iterdir()) == []


@pytest.mark.parametrize("shape, bands", [((4, 5), 1), ((4, 5, 4), 4)])
def test_saved_frame_layout(tmp_path, shape, bands):
    frame = np.random.default_rng(1).normal(size=shape).astype(np.float64)
    path = tmp_path / "deep" / "f.tif"
    save_frame_as_tif(frame, str(path), "EPSG:4326", GT)
    assert path.read_bytes()[:4] == b"II+\x00"  # BigTIFF
    f = gdal.Open(str(path))
    assert f.GetMetadata("IMAGE_STRUCTURE").get("COMPRESSION") == "LZW"
    assert f.RasterCount == bands and f.GetGeoTransform() == (GT[2], GT[0], GT[1], GT[5], GT[3], GT[4])
    planes = frame.reshape(4, 5, bands)
    for b in range(bands):
        band = f.GetRasterBand(b + 1)
        assert np.isnan(band.GetNoDataValue()) and band.DataType == gdal.GDT_Float32
        np.testing.assert_array_equal(band.ReadAsArray(), planes[:, :, b].astype(np.float32))


@pytest.mark.parametrize("out_dtype, values, stored, clamped", [
    ("int16", [np.nan, 2.9, -2.9, 7.0], [0, 2, -2, 7], 0),
    ("uint8", [np.nan, 255.9, -0.5, 3.0], [0, 255, 0, 3], 0),
    ("uint8", [300.0, -4.0, np.inf, 1.0], [255, 0, 255, 1], 3),
    ("int32", [3e9, -3e9, np.nan, 5.5], [2147483647, -2147483648, 0, 5], 2),
])
def test_integer_output_types(tmp_path, capsys, out_dtype, values, stored, clamped):
    path = tmp_path / "i.tif"
    save_frame_as_tif(np.array(values).reshape(2, 2), str(path), None, None, out_dtype=out_dtype)
    f = gdal.Open(str(path))
    band = f.GetRasterBand(1)
    assert band.GetNoDataValue() == 0
    np.testing.assert_array_equal(band.ReadAsArray().ravel(), stored)
    warnings = [line for line in capsys.readouterr().out.splitlines() if line.startswith("Warning: ")]
    assert len(warnings) == (1 if clamped else 0)
    if clamped:
        assert f" {clamped} " in warnings[0]


def test_clamping_over_all_frames_warns_once(tmp_path, capsys):
    ds = cube()
    ds.values[:, 0, 0, 0] = 1e9
    save_all_tifs(ds, str(tmp_path), out_dtype="int16", progress=False)
    assert capsys.readouterr().out.count("Warning: ") == 1


@pytest.mark.parametrize("call, exc, word", [
    (lambda p: save_frame_as_tif(np.zeros((2, 2)), 5, None, None), TypeError, "path"),
    (lambda p: save_frame_as_tif(np.zeros((2, 2)), str(p / "x.tif"), None, None, out_dtype=np.int16), TypeError,
     "out_dtype"),
    (lambda p: save_frame_as_tif(np.zeros((2, 2, 2, 2)), str(p / "x.tif"), None, None), ValueError, "dimensions"),
    (lambda p: save_frame_as_tif(np.zeros((2, 2)), str(p / "x.tif"), None, None, out_dtype="bogus"), ValueError,
     "bogus"),
    (lambda p: save_all_tifs(cube(), p / "o", name_prefix=3), TypeError, "name_prefix"),
    (lambda p: save_all_tifs(cube(), p / "o", out_dtype=None), TypeError, "out_dtype"),
    (lambda p: frame_to_rasterio(np.zeros(3), None, None), ValueError, "dimensions"),
    (lambda p: dataset_to_xarray(cube(), times=(0, 1)), TypeError, "times"),
])
def test_bad_arguments_write_nothing(tmp_path, call, exc, word):
    with pytest.raises(exc, match=word):
        call(tmp_path)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("dtype, nodata, stored_nodata", [
    (np.float64, float("nan"), "nan"), (np.float32, -9999.0, -9999.0), (np.int16, float("nan"), None),
    (np.uint8, 255, 255.0),
])
def test_in_memory_geotiff(dtype, nodata, stored_nodata):
    frame = np.arange(24).reshape(2, 3, 4).astype(dtype)
    mem = frame_to_rasterio(frame, "EPSG:4326", Affine(1, 0, 10, 0, -1, 50), nodata=nodata)
    name = mem.name
    f = mem.open()
    assert f.RasterCount == 4 and f.GetGeoTransform() == (10, 1, 0, 50, 0, -1)
    assert f.GetRasterBand(1).ReadAsArray().dtype == np.dtype(dtype)
    got = f.GetRasterBand(1).GetNoDataValue()
    assert (np.isnan(got) if stored_nodata == "nan" else got == stored_nodata)
    np.testing.assert_array_equal(f.GetRasterBand(3).ReadAsArray(), frame[:, :, 2])
    f = None
    assert mem.read()[:2] == b"II" and len(mem) == len(mem.read())
    mem.close()
    mem.close()
    assert mem.closed
    with pytest.raises(RuntimeError):
        gdal.Open(name)


def test_in_memory_geotiff_as_context_manager():
    with frame_to_rasterio(np.ones((3, 3), np.float32), None, None) as mem:
        assert gdal.Open(mem.name).RasterCount == 1
    assert mem.closed


@pytest.mark.parametrize("kw, times, expect", [
    ({}, None, dict(vars=["band_0", "band_1"], t=[0, 1, 2], x=[505.0, 515.0], y=[895.0, 885.0], crs=True)),
    ({"names": ["red", "nir"], "crs": None}, [2, 0], dict(vars=["red", "nir"], t=[2, 0], crs=False)),
    ({"transform": None}, [1], dict(t=[1], x=[0.0, 1.0, 2.0, 3.0, 4.0], y=[0.0, 1.0, 2.0, 3.0])),
    ({"names": []}, [0], dict(vars=["band_0", "band_1"])),
])
def test_stand_in_as_xarray(kw, times, expect):
    ds = cube(**kw)
    out = dataset_to_xarray(ds, times=times)
    order = times if times is not None else [0, 1, 2]
    if "vars" in expect:
        assert list(out.data_vars) == expect["vars"]
    if "t" in expect:
        assert list(out["time"].values) == [ds.timestamps[t] for t in expect["t"]]
    for key in ("x", "y"):
        if key in expect:
            assert out[key].dtype == np.float64
            np.testing.assert_array_equal(out[key].values[:len(expect[key])], expect[key])
    if "crs" in expect:
        assert ("crs" in out.attrs) == expect["crs"]
    for b, name in enumerate(out.data_vars):
        np.testing.assert_array_equal(out[name].values, ds.values[order, :, :, b])
    assert ds.reads == [(t, [b]) for b in range(2) for t in order]


def test_repeated_band_names_keep_every_band(capsys):
    ds = cube(b=4, names=["b", "b", "b_1", "b"])
    out = dataset_to_xarray(ds)
    assert list(out.data_vars) == ["b", "b_2", "b_1", "b_3"]
    for b, name in enumerate(["b", "b_2", "b_1", "b_3"]):
        np.testing.assert_array_equal(out[name].values, ds.values[..., b])
    assert capsys.readouterr().out.count("Warning: ") == 1


def test_empty_time_selection():
    with pytest.raises(ValueError):
        dataset_to_xarray(cube(), times=[])
    assert len(dataset_to_xarray(cube(b=0), times=[]).data_vars) == 0


MISSING = {
    "xarray": ("from quorlib.raster_exchange.raster_exchange import dataset_to_xarray\n"
               "try:\n    dataset_to_xarray(object())\nexcept ImportError as e:\n    print(e)\n"),
    "tqdm": ("import os, tempfile\n"
             "from quorlib.raster_exchange.raster_exchange import save_all_tifs\n"
             "from test_raster_exchange import cube\n"
             "d = tempfile.mkdtemp()\nsave_all_tifs(cube(), d, progress=True)\nprint(len(os.listdir(d)))\n"),
}


@pytest.mark.parametrize("blocked", sorted(MISSING))
def test_missing_optional_facilities(blocked):
    prelude = f"import sys\nsys.modules[{blocked!r}] = None\n"
    out = subprocess.run([sys.executable, "-c", prelude + MISSING[blocked]], env=child_env(TESTS), capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    if blocked == "xarray":
        assert "xarray" in out.stdout and "install" in out.stdout
    else:
        assert out.stdout.strip().endswith("3")
