"""How the frames of a GeoTIFF folder get their dates and times, the same in the in-memory loader and the tiled
encoder: frames are never merged (equal dates, a date borrowed by an undated name, a range that clamps several
frames onto one bound), a folder without dates is spaced evenly, and a file in another CRS is refused."""

import re
from datetime import datetime

import numpy as np
import pytest
from osgeo import gdal, osr

import quorlib
from encoder_fixtures import GEOTRANSFORM
from quorlib.encoder.compressor import QRVACompressor
from quorlib.tiled import encode_tiled

from test_tiled_encoder import FAST

SIZE = 8


def write_frames(folder, names, epsg=None, epsg_of=None):
    """One small single-band uint16 GeoTIFF per name; `epsg_of` gives some names another CRS."""
    folder.mkdir(exist_ok=True)
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    for k, name in enumerate(names):
        ds = gdal.GetDriverByName("GTiff").Create(str(folder / name), SIZE, SIZE, 1, gdal.GDT_UInt16)
        ds.SetGeoTransform(GEOTRANSFORM)
        code = (epsg_of or {}).get(name, epsg)
        if code:
            srs = osr.SpatialReference()
            srs.ImportFromEPSG(code)
            ds.SetProjection(srs.ExportToWkt())
        ds.GetRasterBand(1).WriteArray((1000 + 100 * k + 10 * x + y).astype(np.uint16))
        ds = None
    return folder


def load_in_memory(folder, start=None, end=None):
    enc = QRVACompressor("float32", start, end, "native_cpu")
    enc.load_dataset_folder(str(folder), expected_bands=1, scale_factor=1.0)
    return enc.meta_info["timestamps"], enc.meta_info["t_norms"]


def load_tiled(folder, start=None, end=None):
    out = encode_tiled(folder, folder.parent / "out.qrva", xy_tile_size=0, params_override=FAST, data_scale=1.0,
                       global_start_date=start, global_end_date=end, bake_preview=False)
    with quorlib.open(str(out)) as ds:
        return [str(d) for d in ds.timestamps], None


PATHS = {"in-memory loader": load_in_memory, "tiled encoder": load_tiled}
YEAR = (datetime(2023, 1, 1), datetime(2024, 1, 1))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("names, dates, expected", [
    # Two files of one date.
    (["a_20230301.tif", "b_20230301.tif"], (None, None),
     ["'.*a_20230301.tif', 2023-03-01 10:30:00", "'.*b_20230301.tif', 2023-03-01 10:30:00", "a date of its own"]),
    # Monthly frames of two years under a one-year range: the second year is clamped onto its end.
    (["S2_20230115.tif", "S2_20230715.tif", "S2_20240115.tif", "S2_20240715.tif"], YEAR,
     ["S2_20240115.tif', 2024-01-15 10:30:00", "S2_20240715.tif', 2024-07-15 10:30:00",
      "date range 2023-01-01 00:00:00 to 2024-01-01 00:00:00", "clamps them onto its end",
      "covers every frame, such as 2023-01-15 10:30:00 to 2024-07-15 10:30:00"]),
])
def test_frames_that_would_share_a_time_are_refused_naming_them(tmp_path, path, names, dates, expected):
    folder = write_frames(tmp_path / "in", names)
    with pytest.raises(ValueError, match="frames are never merged") as e:
        PATHS[path](folder, *dates)
    for piece in expected:
        assert re.search(piece, str(e.value)), (piece, str(e.value))
    assert not (tmp_path / "out.qrva").exists()


def test_an_undated_name_that_borrows_a_date_is_refused_by_the_tiled_encoder(tmp_path):
    folder = write_frames(tmp_path / "in", ["S2_20230101.tif", "S2_20230111.tif", "S2_extra.tif"])
    with pytest.raises(ValueError, match=r"S2_extra.tif', 2023-01-11 10:30:00, a date taken from a neighbouring "
                                         r"file.*put each frame's date in its file name"):
        load_tiled(folder)


def test_a_lone_clamped_frame_is_a_warning(tmp_path, capsys):
    folder = write_frames(tmp_path / "in", ["S2_20230115.tif", "S2_20230715.tif", "S2_20240115.tif"])
    stamps, t = load_in_memory(folder, *YEAR)
    assert t[-1] == 1.0 and len(set(t)) == 3
    assert capsys.readouterr().out.count("Clamping.") == 1


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("dates, expected", [
    ((None, None), ["2025-01-01 00:00:00", "2025-01-02 00:00:00", "2025-01-03 00:00:00"]),
    ((datetime(2024, 1, 1), datetime(2024, 1, 11)), ["2024-01-01 00:00:00", "2024-01-06 00:00:00",
                                                    "2024-01-11 00:00:00"]),
])
def test_a_folder_without_dates_is_spaced_evenly_in_every_path(tmp_path, path, dates, expected):
    folder = write_frames(tmp_path / "in", ["c.tif", "a.tif", "b.tif"])
    stamps, t_norms = PATHS[path](folder, *dates)
    assert [s.replace("T", " ")[:19] for s in stamps] == expected
    if t_norms is not None:
        assert t_norms == [0.0, 0.5, 1.0]


@pytest.mark.parametrize("path", PATHS)
def test_a_file_in_another_crs_is_refused_naming_it_and_both_crs(tmp_path, path):
    names = ["S2_20230101.tif", "S2_20230111.tif", "S2_20230121.tif"]
    folder = write_frames(tmp_path / "in", names, epsg=32633, epsg_of={"S2_20230111.tif": 32632})
    with pytest.raises(ValueError, match=r"S2_20230111.tif'.*EPSG:32632.*EPSG:32633"):
        PATHS[path](folder, *YEAR)
    # The same CRS in every file loads.
    same = write_frames(tmp_path / "same", names, epsg=32633)
    assert len(PATHS[path](same, *YEAR)[0]) == 3
