"""How the frames of a GeoTIFF folder get their dates and times, the same in the in-memory loader and the tiled
encoder: frames are never merged (equal dates, a date borrowed by an undated name, a range that clamps several
frames onto one bound) and the refusal's advice works when followed, a start after the end is refused, a folder
without dates is spaced evenly, and a file in another CRS, of another size or on a shifted grid is refused -- by a
dry run as by the run, before anything is trained."""

import re
import subprocess
import sys
from datetime import datetime

import numpy as np
import pytest
from osgeo import gdal, osr

import quorlib
from child_env import child_env
from encoder_fixtures import GEOTRANSFORM
from quorlib.encoder.compressor import QRVACompressor
from quorlib.tiled import encode_tiled

from test_tiled_encoder import FAST

SIZE = 8


def write_frames(folder, names, epsg=None, epsg_of=None, width_of=None, geotransform_of=None):
    """One small single-band uint16 GeoTIFF per name; `epsg_of`, `width_of` and `geotransform_of` give some names
    another CRS, width or geotransform."""
    folder.mkdir(exist_ok=True)
    for k, name in enumerate(names):
        width = (width_of or {}).get(name, SIZE)
        y, x = np.mgrid[0:SIZE, 0:width]
        ds = gdal.GetDriverByName("GTiff").Create(str(folder / name), width, SIZE, 1, gdal.GDT_UInt16)
        ds.SetGeoTransform((geotransform_of or {}).get(name, GEOTRANSFORM))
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


# ---------------------------------------------------------------- advice that works when followed

def run_dry(folder, start=None, end=None):
    from quorlib.encoder.auto_pipeline import auto_pipeline
    assert start is None and end is None  # the plan takes its range from the files
    auto_pipeline(folder, folder.parent / "out.qrva", dry_run=True)
    return None, None


ADVISED = dict(PATHS, **{"dry run": run_dry})
HOURLY = [f"st4_2018-09-13T{h:02d}00.tif" for h in (19, 20, 21, 22, 23)] + \
         [f"st4_2018-09-14T{h:02d}00.tif" for h in (0, 1, 2, 3)]


def hourly_rename(name):
    day, hour = re.search(r"(\d{4}-\d{2}-\d{2})T(\d{2})00", name).groups()
    return f"st4_D{day.replace('-', '')}T{hour}0000_.tif"


def sensor_rename(name):
    sensor, day = re.match(r"(\w\w)_(\d{8})", name).groups()
    return f"{sensor}_D{day}T{'101500' if sensor == 'S2' else '103000'}_.tif"


@pytest.mark.parametrize("path", ADVISED)
@pytest.mark.parametrize("names, rename", [
    (HOURLY, hourly_rename),  # an hourly folder: the names' dates keep no time of day
    (["S2_20230301.tif", "L8_20230301.tif", "S2_20230311.tif"], sensor_rename),  # two sensors on one day
], ids=["hourly", "two sensors one day"])
def test_frames_of_one_day_are_told_the_time_of_day_form_and_renaming_works(tmp_path, path, names, rename):
    folder = write_frames(tmp_path / "in", names)
    with pytest.raises(ValueError, match="frames are never merged") as e:
        ADVISED[path](folder)
    message = str(e.value)
    assert "give each frame a date of its own" in message and "_D<YYYYMMDD>T<HHMMSS>_" in message, message
    # The advice, followed: the files renamed to the form, and the range it offers (when it offers one).
    for name in names:
        (folder / name).rename(folder / rename(name))
    offered = re.search(r"such as (\S+ \S+) to (\S+ \S+)", message)
    dates = [datetime.fromisoformat(d) for d in offered.groups()] if offered else [None, None]
    stamps, t_norms = ADVISED[path](folder, *dates)
    if stamps is not None:
        assert len(set(stamps)) == len(names)
    if t_norms is not None:
        assert len(set(t_norms)) == len(names)


def test_the_hourly_refusal_offers_whole_days_with_the_names_to_fix(tmp_path):
    """Under the default range of the in-memory loader the 2018 frames are clamped as well: the message asks for
    both steps, and its range covers any time of day the new names give."""
    folder = write_frames(tmp_path / "in", HOURLY)
    with pytest.raises(ValueError) as e:
        load_in_memory(folder)
    assert re.search(r"_D<YYYYMMDD>T<HHMMSS>_ \(for 2018-09-13: _D20180913T<HHMMSS>_\), and give a date range that "
                     r"covers every frame, such as 2018-09-13 00:00:00 to 2018-09-15 00:00:00$", str(e.value))


@pytest.mark.parametrize("path", PATHS)
def test_a_start_after_the_end_is_refused_saying_so(tmp_path, path):
    folder = write_frames(tmp_path / "in", ["S2_20230115.tif", "S2_20230215.tif"])
    with pytest.raises(ValueError) as e:
        PATHS[path](folder, datetime(2023, 6, 1), datetime(2023, 1, 1))
    assert str(e.value) == ("the date range starts at 2023-06-01 00:00:00, after its end 2023-01-01 00:00:00: give a "
                            "start date that is not after the end date")
    assert not (tmp_path / "out.qrva").exists()


def test_a_zarr_store_refuses_a_start_after_the_end_saying_so(tmp_path):
    from test_hardening_zarr import small_store
    from quorlib.encoder.cube_streams import ZarrStreamingSource
    with pytest.raises(ValueError, match=r"^the date range starts at 2024-03-01 00:00:00, after its end 2024-01-01 "):
        ZarrStreamingSource(small_store(tmp_path), None, datetime(2024, 3, 1), datetime(2024, 1, 1))


# ---------------------------------------------------------------- a file off the grid, refused before training

def run_pipeline(folder, dry_run):
    from quorlib.encoder.auto_pipeline import auto_pipeline
    auto_pipeline(folder, folder.parent / "out.qrva", dry_run=dry_run)


def run_cli(folder, dry_run):
    done = subprocess.run([sys.executable, "-m", "quorlib", "auto_pipeline", str(folder), str(folder.parent / "out.qrva"),
                           *(["--dry-run"] if dry_run else [])], env=child_env(), capture_output=True, text=True,
                          timeout=300)
    assert done.returncode != 0 and "Training Start" not in done.stdout, done.stdout
    raise ValueError(done.stderr)


RUNS = {
    "in-memory loader": lambda folder, dry_run: load_in_memory(folder, *YEAR),
    "tiled encoder": lambda folder, dry_run: load_tiled(folder, *YEAR),
    "auto_pipeline": run_pipeline,
    "cli": run_cli,
}
NAMES = ["S2_20230101.tif", "S2_20230111.tif", "S2_20230121.tif"]
SHIFTED = (GEOTRANSFORM[0] + 30.0,) + GEOTRANSFORM[1:]


@pytest.mark.parametrize("dry_run", [False, True], ids=["run", "dry run"])
@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("off_grid, expected", [
    (dict(epsg_of={NAMES[2]: 32632}), r"S2_20230121.tif' is in the CRS EPSG:32632; the first frame is in EPSG:32633"),
    (dict(width_of={NAMES[2]: SIZE + 1}), r"S2_20230121.tif' is 8x9 pixels; the first frame is 8x8"),
    (dict(geotransform_of={NAMES[2]: SHIFTED}), r"S2_20230121.tif' has the geotransform \(500030.0, 30.0, 0.0, "
                                                 r"4600000.0, 0.0, -30.0\); the first frame has \(500000.0, "),
], ids=["another CRS", "another size", "shifted geotransform"])
def test_a_file_off_the_grid_is_refused_by_a_dry_run_as_by_the_run(tmp_path, capsys, run, dry_run, off_grid, expected):
    if dry_run and run in ("in-memory loader", "tiled encoder"):
        pytest.skip("no dry run")
    folder = write_frames(tmp_path / "in", NAMES, epsg=32633, **off_grid)
    with pytest.raises(ValueError, match=expected):
        RUNS[run](folder, dry_run)
    assert "Training Start" not in capsys.readouterr().out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in"]


@pytest.mark.parametrize("run", ["auto_pipeline", "cli"])
def test_a_dry_run_refuses_frames_of_one_date_as_the_run_does(tmp_path, run):
    folder = write_frames(tmp_path / "in", ["a_20230301.tif", "b_20230301.tif", "c_20230311.tif"])
    for dry_run in (True, False):
        with pytest.raises(ValueError, match=r"frames are never merged.*_D<YYYYMMDD>T<HHMMSS>_"):
            RUNS[run](folder, dry_run)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in"]


# ---------------------------------------------------------------- the time of day of a name, on every path

def stamps_text(dates):
    return [str(d).replace("T", " ")[:19] for d in dates]


def probed(folder, start, end):
    from quorlib.encoder.data_probe import probe
    return stamps_text(probe(folder).dates)


def staged(folder, start, end):
    import json
    from quorlib.encoder.frame_stager import convert_tif_folder_to_npy
    meta = convert_tif_folder_to_npy(folder, folder.parent / "npy")
    with open(meta) as f:
        return stamps_text(frame["date"] for frame in json.load(f)["frames"])


def tiled_source(folder, start, end):
    from quorlib.encoder.sources import open_source
    return stamps_text(open_source(folder).dates)


def command_dry_run(folder, start, end):
    """The command's dry run plans the folder (refusing frames that share a time) and prints its dates."""
    done = subprocess.run([sys.executable, "-m", "quorlib", "auto_pipeline", str(folder),
                           str(folder.parent / "out.qrva"), "--dry-run"], env=child_env(), capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return re.search(r"Dates: +(\S+) -> (\S+)", done.stdout).groups()


TIMED_PATHS = {"in-memory loader": lambda f, s, e: stamps_text(load_in_memory(f, s, e)[0]),
               "tiled encoder": lambda f, s, e: stamps_text(load_tiled(f, s, e)[0]),
               "input probe": probed, "frame stager": staged, "tiled source": tiled_source,
               "command": command_dry_run}


@pytest.mark.parametrize("path", TIMED_PATHS)
@pytest.mark.parametrize("names, expected", [
    (["guam_20091231T180000.tif", "guam_20091231T120000.tif"], ["2009-12-31 12:00:00", "2009-12-31 18:00:00"]),
    (["era5_t2m_2020-01-05T06.tif", "era5_t2m_2020-01-05T18.tif"], ["2020-01-05 06:00:00", "2020-01-05 18:00:00"]),
    (["S2B_MSIL2A_20230105T103419_N0509_R108_T32TPT_20230105T150000.tif",
      "S2A_MSIL2A_20230105T101411_N0509_R022_T32TPT_20230105T140000.tif"],
     ["2023-01-05 10:14:11", "2023-01-05 10:34:19"]),
    (["st4_2018-09-13T19-30.tif", "st4_2018-09-13T20_45_10.tif", "st4_2018-09-13T21:00:00.tif"],
     ["2018-09-13 19:30:00", "2018-09-13 20:45:10", "2018-09-13 21:00:00"]),
    (["scan_20240302.tif", "scan_20240301T0915.tif"], ["2024-03-01 09:15:00", "2024-03-02 10:30:00"]),
    # "_10m" and "_100m" are heights, not minutes.
    (["era5_2020-01-05T06_10m_u_component_of_wind.tif", "era5_2020-01-05T07_100m_u_component_of_wind.tif"],
     ["2020-01-05 06:00:00", "2020-01-05 07:00:00"]),
    (["scene_2023-01-05T06:30:00+02:00.tif", "scene_2023-01-05T05-00-00+01-00.tif", "scene_2023-01-05T05:00:00Z.tif"],
     ["2023-01-05 04:00:00", "2023-01-05 04:30:00", "2023-01-05 05:00:00"]),
    (["x_20240105T240000.tif", "x_20240105T120000.tif"], ["2024-01-05 12:00:00", "2024-01-06 00:00:00"]),
    (["OR_ABI-L2-CMIPC-M6C13_G16_s20231001201172_e20231001203545_c20231001204012.tif",
      "OR_ABI-L2-CMIPC-M6C13_G16_s20231011201172_e20231011203545_c20231011204012.tif",
      "OR_ABI-L2-CMIPC-M6C13_G16_s20231021201172_e20231021203545_c20231021204012.tif"],
     ["2023-04-10 12:01:17", "2023-04-11 12:01:17", "2023-04-12 12:01:17"]),
    (["MOD13Q1.A2021081.h08v05.061.2021098012345.tif", "MOD13Q1.A2021097.h08v05.061.2021114012345.tif"],
     ["2021-03-22 10:30:00", "2021-04-07 10:30:00"]),
], ids=["basic", "extended to the hour", "satellite", "extended separators", "a date alone", "heights",
        "zone offsets", "24 hours", "GOES start times", "MODIS days of the year"])
def test_a_time_of_day_in_a_name_dates_its_frame_on_every_path(tmp_path, path, names, expected):
    folder = write_frames(tmp_path / "in", names)
    first, last = (datetime.fromisoformat(d) for d in (expected[0], expected[-1]))
    # A range of whole days that covers every frame.
    start, end = datetime(first.year, first.month, first.day), datetime(last.year, last.month, last.day, 23, 59)
    got = TIMED_PATHS[path](folder, start, end)
    if path == "command":
        assert got == (expected[0][:10], expected[-1][:10])
    else:
        assert got == expected


def noted(path, folder, capsys):
    """The date note a path gives: the line it prints, or the probe's and the source's record of it."""
    if path == "input probe":
        from quorlib.encoder.data_probe import probe
        return [n for n in probe(folder).notes if "eight digits" in n]
    if path == "tiled source":
        from quorlib.encoder.sources import open_source
        return [open_source(folder).date_note]
    if path == "command":
        done = subprocess.run([sys.executable, "-m", "quorlib", "auto_pipeline", str(folder),
                               str(folder.parent / "out.qrva"), "--dry-run"], env=child_env(), capture_output=True,
                              text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        out = done.stdout
    else:
        TIMED_PATHS[path](folder, datetime(2023, 1, 1), datetime(2024, 1, 1))
        out = capsys.readouterr().out
    return [line.split("Note:", 1)[1].strip() for line in out.splitlines() if "eight digits" in line]


@pytest.mark.parametrize("path", TIMED_PATHS)
def test_a_date_from_eight_digits_of_a_longer_number_is_noted_once_on_every_path(tmp_path, path, capsys):
    folder = write_frames(tmp_path / "in", ["x_20231011201172.tif", "x_20231001201172.tif", "x_20231021201172.tif"])
    assert noted(path, folder, capsys) == [
        "'x_20231001201172.tif' is dated 2023-10-01 by the first eight digits of the number 20231001201172 in its "
        "name (2 more file(s) likewise); where that is not its date, put the date in the name as YYYY-MM-DD or "
        "_D<YYYYMMDD>_."]
    # Names whose eight digits stand alone, or that a day-of-year form dates, get no note.
    plain = write_frames(tmp_path / "plain", ["x_20231001.tif", "MOD13Q1.A2021081.h08v05.061.2021098012345.tif"])
    assert noted(path, plain, capsys) in ([], [None])


@pytest.mark.parametrize("path", [p for p in TIMED_PATHS if p != "command"])
@pytest.mark.parametrize("name, expected", [
    ("MOD13Q1.A2021366.h08v05.061.2022001012345.tif", "'A2021366' in the file name 'MOD13Q1.A2021366.h08v05.061."
                                                      "2022001012345.tif' is no date: 2021 has the days 001 to 365, "
                                                      "not 366"),
    ("x_2023-01-05T24:30.tif", "24:30:00 is no time of day (the hour 24 is only 24:00:00, the end of a day)"),
])
def test_a_name_that_is_no_date_is_refused_in_one_line_on_every_path(tmp_path, path, name, expected):
    folder = write_frames(tmp_path / "in", [name, "x_20230101.tif"])
    with pytest.raises(ValueError) as e:
        TIMED_PATHS[path](folder, datetime(2020, 1, 1), datetime(2024, 1, 1))
    assert expected in str(e.value) and "\n" not in str(e.value) and "does not match" not in str(e.value)
