"""The input probe on small synthetic GeoTIFF files and folders: frame order and dates, notes, ignored entries,
metadata of the first file, the record's own behaviour and the three failures."""
import copy
import os
import pickle
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal, osr

from quorlib.encoder.data_probe import ProbeResult, probe

gdal.UseExceptions()

GT = (500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0)
PLACEHOLDER = datetime(2025, 1, 1)
PLACEHOLDER_NOTE = "No dates parseable from filenames; using placeholder 2025-01-01."


def tif(path, height=4, width=6, bands=1, gdal_type=gdal.GDT_UInt16, nodata=None, epsg=None, geotransform=GT):
    ds = gdal.GetDriverByName("GTiff").Create(str(path), width, height, bands, gdal_type)
    if geotransform is not None:
        ds.SetGeoTransform(geotransform)
    if epsg is not None:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(epsg)
        ds.SetProjection(srs.ExportToWkt())
    for b in range(bands):
        band = ds.GetRasterBand(b + 1)
        band.WriteArray(np.zeros((height, width)))
        if nodata is not None:
            band.SetNoDataValue(nodata)
    ds = None
    return path


def folder_of(tmp_path, names):
    for n in names:
        tif(tmp_path / n)
    return tmp_path


def names(result):
    return [p.name for p in result.input_files]


@pytest.mark.parametrize("listing, order, dates, notes", [
    # every name dated: date order, whatever the path order
    (["b_20240301.tif", "a_20240501.tif", "c_20240101.tif"],
     ["c_20240101.tif", "b_20240301.tif", "a_20240501.tif"],
     [datetime(2024, 1, 1, 10, 30), datetime(2024, 3, 1, 10, 30), datetime(2024, 5, 1, 10, 30)], []),
    # no name dated: path order, one day apart from the placeholder at midnight (the dates the run gives them), one note
    (["b.tif", "a.tif", "C.tif"], ["C.tif", "a.tif", "b.tif"],
     [PLACEHOLDER + timedelta(days=d) for d in range(3)], [PLACEHOLDER_NOTE]),
    # an undated file takes the date of the dated file before it in path order
    (["x_2024-03-05.tif", "y.tif", "z_2024-01-01.tif"],
     ["z_2024-01-01.tif", "x_2024-03-05.tif", "y.tif"],
     [datetime(2024, 1, 1, 10, 30), datetime(2024, 3, 5, 10, 30), datetime(2024, 3, 5, 10, 30)],
     ["Only 2/3 files had parseable dates; missing ones reuse the previous file's date."]),
    # undated files before every dated one take the first dated file's date
    (["a.tif", "b_20240601.tif", "c_20240101.tif"],
     ["c_20240101.tif", "a.tif", "b_20240601.tif"],
     [datetime(2024, 1, 1, 10, 30), datetime(2024, 6, 1, 10, 30), datetime(2024, 6, 1, 10, 30)],
     ["Only 2/3 files had parseable dates; missing ones reuse the previous file's date."]),
    # equal dates: all kept, lower-cased name first, then the name itself
    (["B_20240101.tif", "a_20240101.tif", "c_20240101.tif"],
     ["a_20240101.tif", "B_20240101.tif", "c_20240101.tif"],
     [datetime(2024, 1, 1, 10, 30)] * 3, []),
    # a full date-time in the name keeps its time of day
    (["s_D20240102T081500_x.tif", "s_D20240101_x.tif"], ["s_D20240101_x.tif", "s_D20240102T081500_x.tif"],
     [datetime(2024, 1, 1, 10, 30), datetime(2024, 1, 2, 8, 15)], []),
])
def test_folder_order_dates_and_notes(tmp_path, listing, order, dates, notes):
    r = probe(folder_of(tmp_path, listing))
    assert names(r) == order
    assert r.dates == dates
    assert r.notes == notes
    assert r.dated == (notes != [PLACEHOLDER_NOTE])
    assert r.T == len(order) == len(r.dates)
    assert all(isinstance(d, datetime) and d.tzinfo is None for d in r.dates)


def test_ignored_entries_and_path_types(tmp_path):
    tif(tmp_path / "a.tif")
    tif(tmp_path / "B.TIF")
    tif(tmp_path / "._c.tif")
    (tmp_path / "c.tif.aux.xml").write_text("<x/>")
    (tmp_path / ".tif").write_bytes(b"")
    (tmp_path / "d.tif").mkdir()
    (tmp_path / "notes.txt").write_text("x")
    os.symlink(tmp_path / "a.tif", tmp_path / "e.tif")
    os.symlink(tmp_path / "missing.tif", tmp_path / "f.tif")
    r = probe(str(tmp_path))
    assert names(r) == ["._c.tif", "B.TIF", "a.tif", "e.tif"]
    assert r.input_folder == tmp_path.resolve()
    assert isinstance(r.input_folder, Path) and all(isinstance(p, Path) and p.is_absolute() for p in r.input_files)
    assert r.file_size_total == sum(p.stat().st_size for p in r.input_files)
    assert probe(input_path=tmp_path) == r


@pytest.mark.parametrize("name, date, notes", [
    ("scene_20240305.TIFF", datetime(2024, 3, 5, 10, 30), []),
    ("scene.tiff", PLACEHOLDER, [PLACEHOLDER_NOTE]),
])
def test_single_file(tmp_path, name, date, notes):
    f = tif(tmp_path / name)
    r = probe(f)
    assert (r.T, r.input_files, r.input_folder, r.dates, r.notes) == (1, [f], tmp_path, [date], notes)


def test_single_file_through_a_link_resolves(tmp_path):
    f = tif(tmp_path / "real.tif")
    (tmp_path / "sub").mkdir()
    os.symlink(f, tmp_path / "sub" / "link.tif")
    r = probe(tmp_path / "sub" / "link.tif")
    assert r.input_files == [f] and r.input_folder == tmp_path


@pytest.mark.parametrize("gdal_type, dtype", [
    (gdal.GDT_Byte, "uint8"), (gdal.GDT_UInt16, "uint16"), (gdal.GDT_Int16, "int16"), (gdal.GDT_Int32, "int32"),
    (gdal.GDT_Float32, "float32"), (gdal.GDT_Float64, "float64"),
])
def test_numpy_dtype_names(tmp_path, gdal_type, dtype):
    assert probe(tif(tmp_path / "a.tif", gdal_type=gdal_type)).dtype == dtype


def test_metadata_comes_from_the_first_file_by_path(tmp_path):
    tif(tmp_path / "a_20240601.tif", height=5, width=7, bands=3, gdal_type=gdal.GDT_Float32, nodata=float("nan"),
        epsg=32633)
    tif(tmp_path / "b_20240101.tif", height=9, width=9, bands=1)
    r = probe(tmp_path)
    assert names(r) == ["b_20240101.tif", "a_20240601.tif"]
    assert (r.H, r.W, r.n_bands, r.dtype, r.has_nodata) == (5, 7, 3, "float32", True)
    assert "32633" in r.crs or "UTM zone 33N" in r.crs
    assert r.bounds == (500000.0, 4600000.0 - 5 * 30.0, 500000.0 + 7 * 30.0, 4600000.0)


def test_no_crs_no_nodata_no_georeference(tmp_path):
    r = probe(tif(tmp_path / "a.tif", geotransform=None))
    assert (r.crs, r.has_nodata, r.bounds) == (None, False, None)


@pytest.mark.parametrize("make, error, message", [
    (lambda d: tif(d / "scene.png"), ValueError, "{p}: expected .tif/.tiff"),
    (lambda d: d, FileNotFoundError, "No .tif/.tiff files found in {p}"),
    (lambda d: d / "missing" / "x.tif", FileNotFoundError, "{p} not found"),
])
def test_failures(tmp_path, make, error, message):
    (tmp_path / "x.txt").write_text("x")
    target = make(tmp_path)
    with pytest.raises(error) as info:
        probe(target)
    assert str(info.value) == message.format(p=target.resolve())


def test_relative_missing_path_is_named_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError, match="^" + str(tmp_path.resolve() / "nope") + " not found$"):
        probe("nope")


def test_a_first_file_gdal_cannot_read_fails(tmp_path):
    (tmp_path / "a.tif").write_bytes(b"not a tiff at all")
    with pytest.raises(ValueError):
        probe(tmp_path)


def test_argument_types():
    with pytest.raises(TypeError):
        probe(12)
    with pytest.raises(TypeError):
        probe()


def record(**changes):
    fields = dict(input_folder=Path("chunk"), input_files=[Path("chunk/a.tif")], H=4, W=5, T=1, n_bands=2,
                  dtype="uint8", dates=[datetime(2020, 1, 1)], has_nodata=True)
    fields.update(changes)
    return ProbeResult(**fields)


def test_record_defaults_equality_and_copies():
    r = record()
    assert (r.crs, r.bounds, r.file_size_total, r.notes) == (None, None, 0, [])
    assert (r.sampled_min, r.sampled_max, r.scaled_by_source) == (None, None, False)
    assert r.notes is not record().notes
    assert r == record() and r != record(H=5)
    assert pickle.loads(pickle.dumps(r)) == r
    assert copy.deepcopy(r) == r and copy.copy(r) == r
    assert repr(r).startswith("ProbeResult(input_folder=PosixPath('chunk'), input_files=[PosixPath('chunk/a.tif')]")
    assert ProbeResult._fields[:3] == ("input_folder", "input_files", "H") and len(ProbeResult._fields) == 21
    assert ProbeResult._fields[13:] == ("sampled_min", "sampled_max", "scaled_by_source", "sampled_count",
                                        "sampled_in_unit", "sampled_unsaturated_max", "dated", "sampled_band_largest")
    assert (r.sampled_count, r.sampled_in_unit, r.sampled_unsaturated_max, r.dated) == (None, None, None, True)
    assert r.sampled_band_largest is None
    with pytest.raises(TypeError):
        ProbeResult(input_folder=Path("chunk"))


def test_a_name_whose_date_is_no_calendar_date_fails(tmp_path):
    folder_of(tmp_path, ["a_20240101.tif", "b_20241301.tif"])
    with pytest.raises(ValueError):
        probe(tmp_path)


def test_record_of_a_huge_raster_is_read_from_its_header(tmp_path):
    # A sparse 200000 x 100000 file: only its header exists on disk.
    path = tmp_path / "big.tif"
    ds = gdal.GetDriverByName("GTiff").Create(str(path), 100000, 200000, 2, gdal.GDT_UInt16,
                                              options=["SPARSE_OK=TRUE", "TILED=YES", "BIGTIFF=YES"])
    ds = None
    r = probe(path)
    assert (r.H, r.W, r.n_bands, r.bounds) == (200000, 100000, 2, None)
    assert r.file_size_total == path.stat().st_size < 10 * 1024 * 1024
