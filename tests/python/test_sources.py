"""The tile-source layer: DataSource as a base, open_source over each kind of input, window reads against
GDAL's own, and source_to_probe."""
import json
from datetime import datetime

import numpy as np
import pytest
from osgeo import gdal

from quorlib.encoder.sources import DataSource, open_source, source_to_probe
from raster_fixtures import utm_wkt, write_tif

gdal.UseExceptions()


def cube(t, shape=(6, 7), bands=2, dtype=np.int16):
    return (np.arange(bands * shape[0] * shape[1]).reshape(bands, *shape) + 100 * t).astype(dtype)


@pytest.fixture
def folder(tmp_path):
    for t, name in enumerate(["f_20200103.tif", "f_20200101.tif", "f_20200102.tif"]):
        write_tif(tmp_path / "dated" / name, cube(t), crs=utm_wkt(), nodata=-1, descriptions=["red", ""])
    return tmp_path / "dated"


def gdal_window(path, band, r0, r1, c0, c1):
    ds = gdal.Open(str(path))   # the dataset must outlive its band
    return ds.GetRasterBand(band + 1).ReadAsArray(c0, r0, c1 - c0, r1 - r0)


def test_data_source_base_is_subclassable():
    class Mine(DataSource):
        T, H, W, C, dtype = 1, 2, 3, 1, "uint8"

        def __init__(self):
            super().__init__()
            self.releases = 0

        def read_window(self, t, r0, r1, c0, c1):
            return np.zeros((r1 - r0, c1 - c0, 1), np.float32)

        def close(self):
            self.releases += 1
            super().close()

    s = Mine()
    assert s.read_window(0, 0, 2, 0, 3).shape == (2, 3, 1)
    assert (s.nodata, s.scales, s.keep_channel_nan, s.sensor_ids, s.dates) == (None, None, False, None, None)
    with s:
        pass
    assert s.closed and s.releases == 1
    with pytest.raises(NotImplementedError):
        DataSource().read_window(0, 0, 1, 0, 1)


def test_dated_folder(folder):
    s = open_source(folder)
    assert (s.name, s.T, s.H, s.W, s.C, s.dtype, s.nodata) == ("geotiff_folder", 3, 6, 7, 2, "int16", -1.0)
    assert s.dates == [datetime(2020, 1, d, 10, 30) for d in (1, 2, 3)]
    assert s.transform == [30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0]
    assert s.band_names == ["red", "band_2"] and s.crs
    for t, name in enumerate(["f_20200101.tif", "f_20200102.tif", "f_20200103.tif"]):
        w = s.read_window(t, 1, 5, 2, 6)
        assert w.shape == (4, 4, 2) and w.dtype == np.float32
        for b in range(2):
            np.testing.assert_array_equal(w[..., b], gdal_window(folder / name, b, 1, 5, 2, 6))


# (stored type, the window's type, a stored value beside the nodata value, the nodata value): integers that
# float32 would round keep their own type, and a 64-bit band's nodata value is declared exactly (a Python int).
# int8 is stored as GDAL before 3.7 stores it (Byte marked PIXELTYPE=SIGNEDBYTE): its values are signed.
STORED_WINDOWS = [("uint16", "float32", 65534, 65535.0), ("float64", "float32", 0.25, -9999.0),
                  ("int32", "int32", 2**24, 2**24 + 1.0), ("uint32", "uint32", 2**32 - 2, 2**32 - 1.0),
                  ("int64", "int64", 2**63 - 2, 2**63 - 1), ("uint64", "uint64", 2**64 - 2, 2**64 - 1),
                  ("int8", "float32", -9, -128.0)]


@pytest.mark.parametrize("stored, window, value, nodata", STORED_WINDOWS)
def test_a_window_keeps_the_integers_float32_would_round(tmp_path, stored, window, value, nodata):
    kind = {"uint16": gdal.GDT_UInt16, "float64": gdal.GDT_Float64, "int32": gdal.GDT_Int32,
            "uint32": gdal.GDT_UInt32, "int64": gdal.GDT_Int64, "uint64": gdal.GDT_UInt64,
            "int8": gdal.GDT_Byte}[stored]
    options = ["PIXELTYPE=SIGNEDBYTE"] if stored == "int8" else []
    (tmp_path / "f").mkdir()
    for t in range(2):
        ds = gdal.GetDriverByName("GTiff").Create(str(tmp_path / "f" / f"f_2020010{t + 1}.tif"), 3, 2, 2, kind,
                                                  options)
        ds.SetGeoTransform((500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0))
        for b in range(2):
            band = ds.GetRasterBand(b + 1)
            band.WriteArray(np.array([[value, nodata, 7], [1, 2, 3]], dtype=stored))
            {gdal.GDT_Int64: band.SetNoDataValueAsInt64,
             gdal.GDT_UInt64: band.SetNoDataValueAsUInt64}.get(kind, band.SetNoDataValue)(nodata)
        ds = None
    s = open_source(tmp_path / "f")
    assert s.dtype == stored
    w = s.read_window(1, 0, 2, 0, 3)
    assert w.dtype == np.dtype(window) and w.shape == (2, 3, 2)
    np.testing.assert_array_equal(w[..., 1], np.array([[value, nodata, 7], [1, 2, 3]], dtype=stored).astype(window))
    assert s.nodata == nodata and s.band_nodata == [nodata, nodata]
    assert type(s.nodata) is type(nodata)


@pytest.mark.parametrize("bands_as_time, shape", [(True, (3, 6, 7, 1)), (False, (1, 6, 7, 3))])
def test_single_multiband_file(tmp_path, bands_as_time, shape):
    path = write_tif(tmp_path / "stack.tif", cube(0, bands=3))
    s = open_source(path, bands_as_time=bands_as_time)
    assert (s.T, s.H, s.W, s.C) == shape and s.dates is None
    whole = np.stack([s.read_window(t, 0, 6, 0, 7) for t in range(s.T)])
    np.testing.assert_array_equal(whole.reshape(3, 6, 7) if bands_as_time else np.moveaxis(whole[0], -1, 0),
                                  cube(0, bands=3))


def write_compound(root, years=(2020, 2021), bands=4):
    for v, var in enumerate(["LAI", "FPAR"]):
        for y in years:
            write_tif(root / var / "T7" / f"{var}_T7_{y}-01-01.tif",
                      [np.full((5, 6), 10 * v + b + y % 10, np.uint8) for b in range(bands)])


@pytest.mark.parametrize("mode", ["dual_var_multiband", "velmira", "Velmira_LAI_FPAR"])
def test_compound_layout(tmp_path, mode):
    write_compound(tmp_path)
    layout = {"variables": [{"name": "LAI", "subdir": "LAI/T7", "scale": 0.1},
                            {"name": "FPAR", "subdir": "FPAR/T7", "scale": 0.004}],
              "bands_per_file": 3, "step_days": 5}
    s = open_source(tmp_path, dataset_mode=mode, layout=layout)
    assert (s.T, s.C, s.band_names, s.scales) == (6, 2, ["LAI", "FPAR"], [0.1, 0.004])
    assert s.dates[:4] == [datetime(2020, 1, 1, 10, 30), datetime(2020, 1, 6, 10, 30),
                           datetime(2020, 1, 11, 10, 30), datetime(2021, 1, 1, 10, 30)]
    w = s.read_window(4, 0, 2, 0, 3)   # 2021, second band
    np.testing.assert_array_equal(w[..., 0], 2.0)
    np.testing.assert_array_equal(w[..., 1], 12.0)


def test_velmira_modes_without_layout(tmp_path):
    for d in ("2020-01-01", "2020-01-09"):
        write_tif(tmp_path / "a" / f"VELMIRA_LAI_T7_{d}.tif", [np.full((3, 3), 5, np.uint8)])
        write_tif(tmp_path / "a" / f"VELMIRA_FPAR_T7_{d}.tif", [np.full((3, 3), 9, np.uint8)])
    pair = open_source(tmp_path / "a", dataset_mode="velmira_lai_fpar")
    assert (pair.T, pair.C, pair.band_names) == (2, 2, ["LAI", "FPAR"])
    np.testing.assert_array_equal(pair.read_window(1, 0, 3, 0, 3)[0, 0], [5, 9])
    single = open_source(tmp_path / "a", dataset_mode="velmira")
    assert (single.T, single.C) == (4, 1)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"dataset_mode": "bogus"}, ValueError, "unknown dataset_mode 'bogus'"),
    ({"dataset_mode": "dual_var_multiband"}, ValueError, "requires a layout"),
    ({"dataset_mode": "velmira", "layout": {"variables": [{"name": "X", "subdir": "../x"}]}}, ValueError,
     "leaves the input folder"),
    ({"dataset_mode": "velmira", "layout": {"variables": [{"name": "X", "subdir": "/etc"}]}}, ValueError,
     "must be a relative path"),
    ({"dataset_mode": "velmira", "layout": [1]}, TypeError, "layout must be a mapping"),
    ({"dataset_mode": 3}, TypeError, "dataset_mode"),
    ({"global_start_date": 5}, TypeError, "global_start_date"),
])
def test_open_source_argument_errors(folder, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        open_source(folder, **kwargs)


def test_compound_variables_must_pair(tmp_path):
    write_compound(tmp_path)
    (tmp_path / "FPAR" / "T7" / "FPAR_T7_2021-01-01.tif").unlink()
    layout = {"variables": [{"name": "LAI", "subdir": "LAI/T7"}, {"name": "FPAR", "subdir": "FPAR/T7"}]}
    with pytest.raises(ValueError, match="different numbers of files"):
        open_source(tmp_path, dataset_mode="velmira", layout=layout)


def test_file_off_the_grid_is_named(folder):
    """Refused as the source opens, before anything is read; a file that leaves the grid later, when it is read."""
    bad = folder / "f_20200104.tif"
    write_tif(bad, cube(0, shape=(6, 8)), crs=utm_wkt())
    with pytest.raises(ValueError, match=f"{bad}' is 6x8 pixels; the first frame is 6x7"):
        open_source(folder)
    write_tif(bad, cube(0, shape=(6, 7)), crs=utm_wkt())
    s = open_source(folder)
    write_tif(bad, cube(0, shape=(6, 8)), crs=utm_wkt())
    with pytest.raises(ValueError, match=str(bad)):
        s.read_window(3, 0, 1, 0, 1)


@pytest.mark.parametrize("window, exc", [((3, 0, 1, 0, 1), IndexError), ((-1, 0, 1, 0, 1), IndexError),
                                         ((0, 0, 7, 0, 1), ValueError), ((0, 2, 1, 0, 1), ValueError),
                                         ((0, 0, 10**12, 0, 10**12), ValueError), ((0, 0, 2**70, 0, 1), ValueError),
                                         ((0, 0, 1, 0, "1"), TypeError)])
def test_window_checks(folder, window, exc):
    with pytest.raises(exc):
        open_source(folder).read_window(*window)


def test_close_twice_then_reads_fail(folder):
    s = open_source(folder)
    s.close()
    s.close()
    with pytest.raises(ValueError, match="closed"):
        s.read_window(0, 0, 1, 0, 1)


@pytest.mark.parametrize("make", ["npy", "tif"])
def test_hostile_npy_series_is_refused(tmp_path, make):
    out = tmp_path / "s"
    out.mkdir()
    meta = {"format": "quorlib-npy-series", "format_version": 1, "layout": "HWC", "shape": [1, 2, 2, 1],
            "dtype": "uint8", "crs": None, "transform": None, "nodata": None, "band_names": ["B1"],
            "frames": [{"file": "../escape.npy" if make == "tif" else "a.npy", "date": "2020-01-01T00:00:00",
                        "source_file": "a.tif"}]}
    (out / "metadata.json").write_text(json.dumps(meta))
    np.save(out / "a.npy", np.array([{"x": 1}] * 4, dtype=object).reshape(2, 2, 1), allow_pickle=True)
    with pytest.raises(ValueError, match="not a file name inside|allow_pickle"):
        open_source(out)


@pytest.fixture
def data_probe():
    return pytest.importorskip("quorlib.encoder.data_probe")


def test_source_to_probe(folder, data_probe):
    s = open_source(folder)
    p = source_to_probe(s, folder)
    assert isinstance(p, data_probe.ProbeResult)
    assert (p.H, p.W, p.T, p.n_bands, p.dtype, p.has_nodata) == (6, 7, 3, 2, "int16", True)
    assert p.dates == s.dates and p.input_folder == folder and len(p.input_files) == 3
    assert p.bounds == (500000.0, 4200000.0 - 6 * 30.0, 500000.0 + 7 * 30.0, 4200000.0)
    # Stored values are sampled through the source: 0 to 83 + 200 over the three frames.
    assert (p.sampled_min, p.sampled_max, p.scaled_by_source) == (0.0, 283.0, False)
    # Each band's largest: band 0 holds 0 to 41 + 200, band 1 42 to 83 + 200.
    assert p.sampled_band_largest == [241.0, 283.0]


def test_a_source_with_scales_of_its_own_is_not_sampled(data_probe):
    class Scaling(DataSource):
        T, H, W, C, dtype, name, transform, crs, dates = 2, 3, 4, 1, "int16", "mine", None, None, None
        scales = [0.0001]

        def read_window(self, *args):
            raise AssertionError("no window is read")

    p = source_to_probe(Scaling(), ".")
    assert (p.sampled_min, p.sampled_max, p.scaled_by_source) == (None, None, True)
    assert p.sampled_band_largest is None


def test_source_to_probe_fills_dates_of_an_undated_source(tmp_path, data_probe):
    path = write_tif(tmp_path / "stack.tif", cube(0, bands=3))
    p = source_to_probe(open_source(path, bands_as_time=True), path)
    assert p.T == 3 and p.dates == [datetime(2025, 1, d) for d in (1, 2, 3)]
    assert p.input_folder == tmp_path and p.file_size_total == path.stat().st_size and not p.has_nodata
