"""Staging a dated GeoTIFF series as NPY frames: frames, the metadata file, reuse, mismatch errors and
interrupted runs."""
import json
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal

from child_env import child_env
from quorlib.encoder.frame_stager import _json_nodata, _same_nodata, convert_tif_folder_to_npy
from quorlib.encoder.sources import open_source
from raster_fixtures import GEOTRANSFORM, utm_wkt, write_tif

NAMES = ["scene_2024-03-05.tif", "scene_2024-01-01.tif", "scene_2024-02-10.tif"]


def frame_data(i, shape=(4, 5, 2), dtype=np.uint16, offset=0):
    return (np.arange(np.prod(shape)).reshape(shape) * (i + 1) + offset).astype(dtype)


def write_series(folder, names=NAMES, dtype=np.uint16, offset=0, **kwargs):
    folder.mkdir(parents=True, exist_ok=True)
    for i, name in enumerate(names):
        write_tif(folder / name, np.moveaxis(frame_data(i, dtype=dtype, offset=offset), -1, 0),
                  crs=kwargs.get("crs", utm_wkt()),
                  nodata=kwargs.get("nodata", 0), descriptions=kwargs.get("descriptions", ["red", None]))
    return folder


@pytest.fixture
def series(tmp_path):
    return write_series(tmp_path / "in")


def test_frames_and_metadata(series, tmp_path, capsys):
    out = tmp_path / "out"
    path = convert_tif_folder_to_npy(series, out)
    assert Path(path) == out / "metadata.json"
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["[tif2npy] 1/3 written: scene_2024-01-01.npy", "[tif2npy] 2/3 written: scene_2024-02-10.npy",
                     "[tif2npy] 3/3 written: scene_2024-03-05.npy", f"[tif2npy] dataset ready: {path}"]
    for i, name in enumerate(NAMES):
        arr = np.load(out / name.replace(".tif", ".npy"), allow_pickle=False)
        assert arr.dtype == np.uint16 and arr.flags.c_contiguous
        np.testing.assert_array_equal(arr, frame_data(i))
    expected = {
        "format": "quorlib-npy-series", "format_version": 1, "layout": "HWC", "shape": [3, 4, 5, 2],
        "dtype": "uint16", "crs": gdal.Open(str(series / NAMES[0])).GetProjection(),
        "transform": [GEOTRANSFORM[1], GEOTRANSFORM[2], GEOTRANSFORM[0], GEOTRANSFORM[4], GEOTRANSFORM[5],
                      GEOTRANSFORM[3]],
        "nodata": 0.0, "band_names": ["red", "B2"],
        "frames": [{"file": n.replace(".tif", ".npy"), "date": d, "source_file": n}
                   for n, d in [(NAMES[1], "2024-01-01T10:30:00"), (NAMES[2], "2024-02-10T10:30:00"),
                                (NAMES[0], "2024-03-05T10:30:00")]],
    }
    text = (out / "metadata.json").read_bytes()
    assert text == (json.dumps(expected, indent=2, ensure_ascii=False) + "\n").encode()


def test_second_run_skips_every_frame(series, tmp_path, capsys):
    out = tmp_path / "out"
    convert_tif_folder_to_npy(series, out)
    before = {p.name: p.stat().st_mtime_ns for p in out.glob("*.npy")}
    meta = (out / "metadata.json").read_bytes()
    capsys.readouterr()
    convert_tif_folder_to_npy(str(series), str(out))
    lines = capsys.readouterr().out.splitlines()
    assert [l.split(" ")[2] for l in lines[:3]] == ["skipped:"] * 3
    assert {p.name: p.stat().st_mtime_ns for p in out.glob("*.npy")} == before
    assert (out / "metadata.json").read_bytes() == meta


@pytest.mark.parametrize("change, keys", [
    (dict(shape=(4, 6, 2), crs=""), "width, crs"),
    (dict(nodata=None), "nodata"),
    (dict(descriptions=["red", "nir"]), "band_names"),
    (dict(shape=(4, 5, 3)), "count, band_names"),
    (dict(dtype=np.int16), "dtype"),
    (dict(geotransform=(0.0, 30.0, 0.0, 0.0, 0.0, -30.0)), "transform"),
])
def test_mismatching_source_lists_keys(tmp_path, change, keys):
    folder = write_series(tmp_path / "in", names=NAMES[1:2])
    shape = change.get("shape", (4, 5, 2))
    bad = folder / "scene_2024-06-01.tif"
    descriptions = change.get("descriptions", ["red", None] + [None] * (shape[2] - 2))
    write_tif(bad, np.moveaxis(frame_data(0, shape, change.get("dtype", np.uint16)), -1, 0),
              crs=change.get("crs", utm_wkt()) or None, nodata=change.get("nodata", 0),
              descriptions=descriptions, geotransform=change.get("geotransform", GEOTRANSFORM))
    with pytest.raises(ValueError) as err:
        convert_tif_folder_to_npy(folder, tmp_path / "out")
    assert str(err.value) == f"{bad}: metadata differs from the first TIFF: {keys}"


def test_nan_nodata_matches(tmp_path):
    folder = write_series(tmp_path / "in", nodata=float("nan"))
    convert_tif_folder_to_npy(folder, tmp_path / "out")
    assert json.loads((tmp_path / "out" / "metadata.json").read_text())["nodata"] == "NaN"


def test_infinite_nodata_fails_before_any_frame(tmp_path):
    folder = write_series(tmp_path / "in", nodata=float("inf"))
    with pytest.raises(ValueError, match="not JSON compliant"):
        convert_tif_folder_to_npy(folder, tmp_path / "out")
    assert list((tmp_path / "out").iterdir()) == []


@pytest.mark.parametrize("damage", ["resized", "truncated", "pickled"])
def test_existing_mismatching_frame(series, tmp_path, capsys, damage):
    out = tmp_path / "out"
    convert_tif_folder_to_npy(series, out)
    target = out / "scene_2024-02-10.npy"
    if damage == "resized":
        np.save(target, np.zeros((4, 6, 2), np.uint16))
    elif damage == "truncated":
        target.write_bytes(target.read_bytes()[:60])
    else:
        np.save(target, np.array([{"a": 1}] * 40, dtype=object).reshape(4, 5, 2), allow_pickle=True)
    with pytest.raises(FileExistsError) as err:
        convert_tif_folder_to_npy(series, out)
    assert str(err.value) == f"{target} exists but does not match the source; use --overwrite"
    capsys.readouterr()
    convert_tif_folder_to_npy(series, out, overwrite=True)
    assert [l.split(" ")[2] for l in capsys.readouterr().out.splitlines()[:3]] == ["written:"] * 3
    np.testing.assert_array_equal(np.load(target), frame_data(2))


def test_leftover_temporary_is_replaced(series, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    (out / ".scene_2024-01-01.npy.part").write_bytes(b"half a frame")
    convert_tif_folder_to_npy(series, out)
    assert sorted(p.name for p in out.iterdir()) == ["metadata.json", "scene_2024-01-01.npy",
                                                     "scene_2024-02-10.npy", "scene_2024-03-05.npy"]


def test_a_live_writers_temporary_is_left_alone(series, tmp_path):
    # Another run staging the same frame right now (a live process id in its
    # temporary's name) keeps its temporary; this run writes its own.
    out = tmp_path / "out"
    out.mkdir()
    other = out / f".scene_2024-01-01.npy.{os.getpid()}.0123456789abcdef.part"
    other.write_bytes(b"another writer's frame")
    convert_tif_folder_to_npy(series, out)
    assert other.read_bytes() == b"another writer's frame"
    alone = tmp_path / "alone"
    convert_tif_folder_to_npy(series, alone)
    np.testing.assert_array_equal(np.load(out / "scene_2024-01-01.npy"), np.load(alone / "scene_2024-01-01.npy"))


@pytest.mark.parametrize("name", ["metadata.json", "scene_2024-01-01.npy"])
@pytest.mark.parametrize("link_kind", ["relative", "absolute"])
def test_a_link_at_a_target_is_followed(series, tmp_path, name, link_kind):
    """As every writer does: the file the link names gets the new content and the link stays."""
    out = tmp_path / "out"
    out.mkdir()
    real = tmp_path / "real" / name
    real.parent.mkdir()
    real.write_bytes(b"old")
    (out / name).symlink_to(os.path.join("..", "real", name) if link_kind == "relative" else real)
    pointed = os.readlink(out / name)
    convert_tif_folder_to_npy(series, out, overwrite=True)
    assert (out / name).is_symlink() and os.readlink(out / name) == pointed
    assert real.is_file() and not real.is_symlink()
    if name == "metadata.json":
        assert [f["file"] for f in json.loads(real.read_text())["frames"]][0] == "scene_2024-01-01.npy"
    else:
        np.testing.assert_array_equal(np.load(real, allow_pickle=False), frame_data(1))
    assert not [p.name for d in (out, real.parent) for p in d.iterdir() if p.name.startswith(".")]


def test_linked_temporary_is_not_followed(series, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    os.symlink(victim, out / ".scene_2024-01-01.npy.part")
    convert_tif_folder_to_npy(series, out)
    assert victim.read_text() == "keep me"


def test_interrupted_run_leaves_only_hidden_temporaries(series, tmp_path):
    """A run stopped after its first frame: the finished frame stays, no metadata is written, and a later run
    reuses the frame."""
    out = tmp_path / "out"
    script = textwrap.dedent(f"""
        import os, signal, sys
        from quorlib.encoder.frame_stager import convert_tif_folder_to_npy
        class Stop:
            def write(self, text):
                if "1/3" in text:
                    os.kill(os.getpid(), signal.SIGKILL)
            def flush(self):
                pass
        sys.stdout = Stop()
        convert_tif_folder_to_npy({str(series)!r}, {str(out)!r})
    """)
    proc = subprocess.run([sys.executable, "-c", script], env=child_env(), capture_output=True)
    assert proc.returncode == -signal.SIGKILL, proc.stderr
    visible = [p.name for p in out.iterdir() if not p.name.startswith(".")]
    assert visible == ["scene_2024-01-01.npy"]
    assert all(p.name.endswith(".part") for p in out.iterdir() if p.name.startswith("."))


def test_keyboard_interrupt_stops_the_run(series, tmp_path):
    """An interrupt raised while a progress line is printed stops the run with KeyboardInterrupt."""
    out = tmp_path / "out"
    script = textwrap.dedent(f"""
        import sys
        from quorlib.encoder.frame_stager import convert_tif_folder_to_npy
        class Stop:
            def write(self, text):
                if "2/3" in text:
                    raise KeyboardInterrupt
            def flush(self):
                pass
        sys.stdout = Stop()
        try:
            convert_tif_folder_to_npy({str(series)!r}, {str(out)!r})
        except KeyboardInterrupt:
            sys.exit(3)
    """)
    proc = subprocess.run([sys.executable, "-c", script], env=child_env(), capture_output=True)
    assert proc.returncode == 3, proc.stderr
    assert sorted(p.name for p in out.iterdir()) == ["scene_2024-01-01.npy", "scene_2024-02-10.npy"]


@pytest.mark.parametrize("names, message", [
    (["scene.tif", "scene.tiff"], "input TIFF filenames do not map to unique NPY filenames"),
    (["A.tif", "a.tif"], "input TIFF filenames do not map to unique NPY filenames"),
])
def test_name_collisions(tmp_path, names, message):
    folder = write_series(tmp_path / "in", names=names)
    with pytest.raises(ValueError, match=f"^{message}$"):
        convert_tif_folder_to_npy(folder, tmp_path / "out")
    assert (tmp_path / "out").is_dir()


def test_same_folder_and_nested_output(series):
    with pytest.raises(ValueError, match="^input and output folders must be different$"):
        convert_tif_folder_to_npy(series, series / "." )
    convert_tif_folder_to_npy(series, series / "npy")
    assert (series / "npy" / "metadata.json").is_file()


def test_undated_sources_and_single_file(tmp_path):
    """A folder without dates is staged one day apart from 2025-01-01 in path order, as every loader spaces it
    (never one placeholder date for every frame), and the staged series reads back with those dates."""
    folder = write_series(tmp_path / "in", names=["b.tif", "a.tif", "c.tif"])
    convert_tif_folder_to_npy(folder, tmp_path / "out")
    meta = json.loads((tmp_path / "out" / "metadata.json").read_text())
    assert [(f["file"], f["date"]) for f in meta["frames"]] == [("a.npy", "2025-01-01T00:00:00"),
                                                                ("b.npy", "2025-01-02T00:00:00"),
                                                                ("c.npy", "2025-01-03T00:00:00")]
    assert [d.day for d in open_source(tmp_path / "out").dates] == [1, 2, 3]
    convert_tif_folder_to_npy(folder / "b.tif", tmp_path / "one")
    assert json.loads((tmp_path / "one" / "metadata.json").read_text())["shape"][0] == 1


@pytest.mark.parametrize("value, expected", [(None, None), (0, 0.0), (-9999, -9999.0), (float("nan"), "NaN")])
def test_json_nodata(value, expected):
    assert _json_nodata(value) == expected


@pytest.mark.parametrize("a, b, same", [(None, None, True), (float("nan"), float("nan"), True),
                                        (float("nan"), None, False), (None, 0, False), (1, 1.0, True),
                                        (1, 2, False)])
def test_same_nodata(a, b, same):
    assert _same_nodata(a, b) is same


# (stored type, an offset of the values): int8 stored as GDAL before 3.7 stores it, with negative values.
@pytest.mark.parametrize("dtype, offset", [(np.uint16, 0), (np.int8, -60)])
def test_open_source_reads_staged_series_back(tmp_path, dtype, offset):
    series = write_series(tmp_path / "in", dtype=dtype, offset=offset)
    out = tmp_path / "out"
    convert_tif_folder_to_npy(series, out)
    staged = open_source(out)
    direct = open_source(series)
    assert (staged.T, staged.H, staged.W, staged.C, staged.dtype) == (3, 4, 5, 2, np.dtype(dtype).name)
    assert direct.dtype == staged.dtype
    assert staged.dates == direct.dates and staged.band_names == ["red", "B2"]
    assert staged.transform == direct.transform and staged.crs == direct.crs and staged.nodata == 0.0
    for t, i in enumerate([1, 2, 0]):   # frames in date order
        np.testing.assert_array_equal(staged.read_window(t, 0, 4, 0, 5), direct.read_window(t, 0, 4, 0, 5))
        np.testing.assert_array_equal(staged.read_window(t, 1, 3, 2, 5),
                                      frame_data(i, dtype=dtype, offset=offset)[1:3, 2:5])
        assert np.load(out / NAMES[i].replace(".tif", ".npy")).dtype == dtype
