"""The loaded-container registry: metadata built at load, pixel series and band selection, unloading, argument
checks, and the reader never reset while a pixel series still uses it."""
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import quorlib.server.services.cube_host as cube_host_module
from child_env import child_env
from quorlib.server.services.cube_host import CubeHost
from server_fixtures import reader_class, write_container

BASE_META = {"shape": [4, 10, 20]}
ROTATED = [1.5, -5.0, 1841001.75, -5.0, -1.5, 1144003.25]  # (a, b, c, d, e, f): 20 x 20 pixels cover 130 x 130 m


def corner_box(transform, height, width):
    """The box (left, bottom, right, top) around GDAL's places of a grid's four corners."""
    from osgeo import gdal
    a, b, c, d, e, f = transform
    corners = [gdal.ApplyGeoTransform([c, a, b, f, d, e], col, row) for col in (0, width) for row in (0, height)]
    xs, ys = [x for x, _ in corners], [y for _, y in corners]
    return {"left": min(xs), "bottom": min(ys), "right": max(xs), "top": max(ys)}


@pytest.fixture
def host():
    h = CubeHost()
    yield h
    h.unload_all()


@pytest.fixture
def use_reader(monkeypatch):
    """Installs a stand-in reader class built by reader_class(**kwargs) and returns it."""
    def install(**kwargs):
        cls = reader_class(**kwargs)
        monkeypatch.setattr(cube_host_module, "QRVAReader", cls)
        return cls
    return install


META_CASES = {
    "no transform": (BASE_META, {"n_bands": 2}, {"bounds": None, "resolution": None}),
    "bounds": ({"shape": [4, 30, 50], "transform": [2, 0, 100, 0, -2, 80]}, {},
               {"bounds": {"left": 100.0, "bottom": 20.0, "right": 200.0, "top": 80.0}, "resolution": (2, 2),
                "height": 30, "width": 50, "n_timestamps": 4}),
    "y step up": ({"shape": [1, 10, 10], "transform": [1.5, 0, 0, 0, 1, 0]}, {},
                  {"bounds": {"left": 0.0, "bottom": 10.0, "right": 15.0, "top": 0.0}, "resolution": (1.5, 1)}),
    "rotated": ({"shape": [1, 20, 20], "transform": ROTATED}, {}, {"bounds": corner_box(ROTATED, 20, 20)}),
    "no n_bands": (BASE_META, {}, {"n_bands": 1, "bands": [{"index": 0, "name": None, "wavelength": None}]}),
    "two names for three bands": (
        {**BASE_META, "band_names": ["a", "b"], "band_wavelengths": [490.0]}, {"n_bands": 3},
        {"band_names": ["a", "b"],
         "bands": [{"index": 0, "name": "a", "wavelength": 490.0}, {"index": 1, "name": "b", "wavelength": None},
                   {"index": 2, "name": None, "wavelength": None}]}),
    "five names for three bands": (
        {**BASE_META, "band_names": list("abcde")}, {"n_bands": 3},
        {"band_names": list("abcde"), "bands": [{"index": i, "name": n, "wavelength": None}
                                                 for i, n in enumerate("abc")]}),
    "no t_norms": ({**BASE_META, "timestamps": ["2024-01-01"]}, {}, {"timestamps": [], "n_timestamps": 4}),
    "timestamps paired": ({**BASE_META, "timestamps": ["a", "b", "c", "d", "e"], "t_norms": [0, "0.5", 1]}, {},
                          {"timestamps": [{"index": 0, "datetime": "a", "t_norm": 0.0},
                                          {"index": 1, "datetime": "b", "t_norm": 0.5},
                                          {"index": 2, "datetime": "c", "t_norm": 1.0}]}),
    "stored entries": ({**BASE_META, "source_path": "/data/x.qrva", "crs": "EPSG:32633",
                        "global_start_date": "2023-01-01", "global_end_date": "2023-12-31"}, {},
                       {"file_path": "/data/x.qrva", "crs": "EPSG:32633", "global_start_date": "2023-01-01",
                        "global_end_date": "2023-12-31"}),
}


@pytest.mark.parametrize("meta,model_config,expected", META_CASES.values(), ids=META_CASES.keys())
def test_metadata_entries(host, use_reader, meta, model_config, expected):
    use_reader(meta=meta, model_config=model_config)
    file_id = host.load("/anywhere/cube.qrva", mode="native_cpu")
    got = host.get_metadata(file_id)
    assert list(got) == ["file_path", "height", "width", "n_bands", "n_timestamps", "crs", "bounds", "resolution",
                         "band_names", "has_residuals", "has_mask", "timestamps", "global_start_date",
                         "global_end_date", "bands"]
    for key, value in expected.items():
        assert got[key] == value, key
    if "file_path" not in expected:
        assert got["file_path"] == ""
    assert host.get_metadata(file_id) is got


def test_unpaired_timestamps_print_one_warning(host, use_reader, capsys):
    use_reader(meta={**BASE_META, "timestamps": list("abcde"), "t_norms": [0, 0.5, 1]})
    host.load("p")
    warnings = [line for line in capsys.readouterr().out.splitlines() if line.startswith("Warning: ")]
    assert len(warnings) == 1


SERIES = np.arange(12, dtype=np.float32).reshape(4, 3)
META3 = {"shape": [4, 10, 20], "timestamps": ["t0", "t1", "t2", "t3"], "t_norms": [0, 0.25, 0.5, 0.75]}


@pytest.mark.parametrize("band_indices,columns", [(None, [0, 1, 2]), ([2, 0], [2, 0]), ([-1], [2]), ([], []),
                                                  ([1, 1], [1, 1])])
def test_band_selection(host, use_reader, band_indices, columns):
    use_reader(meta=META3, model_config={"n_bands": 3}, series=SERIES)
    file_id = host.load("p")
    out = host.pixel_series(file_id, 3, 4, band_indices=band_indices, apply_mask=False)
    assert list(out) == ["series", "bands"]
    assert [b["index"] for b in out["bands"]] == columns
    assert [s["values"] for s in out["series"]] == [SERIES[k, columns].tolist() for k in range(4)]
    assert [(s["t"], s["t_index"]) for s in out["series"]] == [("t0", 0), ("t1", 1), ("t2", 2), ("t3", 3)]


def test_pixel_series_calls_the_reader_with_corrections(host, use_reader):
    cls = use_reader(meta=META3, model_config={"n_bands": 3}, series=SERIES)
    file_id = host.load("p")
    host.pixel_series(file_id, 2.9, -1.5, apply_mask=0)
    assert cls.instances[0].calls == [(2, -1, False, True)]


@pytest.mark.parametrize("mask,apply_mask,expected", [([0, 1, 0, 2], True, [False, True, False, True]),
                                                      ([0, 1, 0, 2], False, None), (None, True, None)])
def test_nan_mask(host, use_reader, mask, apply_mask, expected):
    use_reader(meta=META3, model_config={"n_bands": 3}, series=SERIES, mask=mask)
    out = host.pixel_series(host.load("p"), 0, 0, apply_mask=apply_mask)
    assert out.get("nan_mask") == expected
    assert ("nan_mask" in out) == (expected is not None)


@pytest.mark.parametrize("band_indices", [[3], [-4]])
def test_band_index_outside_the_bands(host, use_reader, band_indices):
    use_reader(meta=META3, model_config={"n_bands": 3}, series=SERIES)
    with pytest.raises(IndexError):
        host.pixel_series(host.load("p"), 0, 0, band_indices=band_indices)


def test_series_shorter_than_the_timestamps(host, use_reader):
    use_reader(meta=META3, model_config={"n_bands": 3}, series=SERIES[:2])
    with pytest.raises(IndexError):
        host.pixel_series(host.load("p"), 0, 0)


def test_no_t_norms_gives_empty_series(host, use_reader):
    use_reader(meta=BASE_META, series=np.zeros((4, 2)))
    assert host.pixel_series(host.load("p"), 0, 0)["series"] == []


def test_loads_unloads_and_counts(host, use_reader):
    cls = use_reader()
    ids = [host.load("same.qrva") for _ in range(2)]
    assert ids[0] != ids[1] and host.loaded_count == 2
    assert len({id(r) for r in cls.instances}) == 2
    assert all(r.loaded_path == "same.qrva" and r.mode == "native_wgpu" for r in cls.instances)
    assert host.get_reader(ids[0]) is cls.instances[0]
    assert host.unload(ids[0]) is True and host.unload(ids[0]) is False
    assert host.unload("not-an-id") is False
    assert cls.instances[0].resets == 1 and not host.is_loaded(ids[0]) and host.is_loaded(ids[1])
    for getter in (host.get_metadata, host.get_reader, lambda i: host.pixel_series(i, 0, 0)):
        with pytest.raises(KeyError) as err:
            getter(ids[0])
        assert err.value.args == (ids[0],)
    ids.append(host.load("b"))
    ids.append(host.load("c"))
    assert host.unload_all() == 3 and host.loaded_count == 0
    assert host.unload_all() == 0
    assert [r.resets for r in cls.instances] == [1, 1, 1, 1]


def test_failed_reset_drops_the_entry_and_its_metadata(host, use_reader):
    use_reader(fail_reset=True)
    file_id = host.load("p")
    with pytest.raises(RuntimeError, match="reset failed"):
        host.unload(file_id)
    assert not host.is_loaded(file_id) and host.loaded_count == 0
    with pytest.raises(KeyError):
        host.get_metadata(file_id)


@pytest.mark.parametrize("meta,model_config,error", [
    ({}, {}, KeyError), ({"shape": [4, 10]}, {}, IndexError),
    ({"shape": [1, 2, 3], "transform": [1, 0, 0, 0, 1]}, {}, (IndexError, ValueError)),
    ({"shape": [1, 2, 3], "timestamps": ["a"], "t_norms": ["x"]}, {}, ValueError),
    ({"shape": [1, 2, 3]}, {"n_bands": "3"}, TypeError)])
def test_failed_metadata_build_releases_the_reader(host, use_reader, meta, model_config, error):
    cls = use_reader(meta=meta, model_config=model_config)
    before = host.loaded_count
    with pytest.raises(error):
        host.load("p")
    assert host.loaded_count == before
    assert cls.instances[-1].resets == 1


def test_load_errors_pass_through(host, tmp_path):
    with pytest.raises(FileNotFoundError):
        host.load(str(tmp_path / "missing.qrva"), mode="native_cpu")
    assert host.loaded_count == 0


ARG_CASES = [
    ("load", (1,), {}, "file_path"), ("load", ("p",), {"mode": 3}, "mode"), ("is_loaded", (5,), {}, "file_id"),
    ("get_metadata", (b"x",), {}, "file_id"), ("get_reader", (None,), {}, "file_id"),
    ("unload", (1.0,), {}, "file_id"), ("pixel_series", ("id", "1", 0), {}, "row"),
    ("pixel_series", ("id", 0, None), {}, "col"), ("pixel_series", ("id", 0, 0), {"band_indices": (0,)}, "band_indices"),
    ("pixel_series", (7, 0, 0), {}, "file_id"),
]


@pytest.mark.parametrize("method,args,kwargs,name", ARG_CASES)
def test_argument_type_errors_name_the_argument(host, method, args, kwargs, name):
    with pytest.raises(TypeError, match=name):
        getattr(host, method)(*args, **kwargs)


def test_unload_during_a_slow_pixel_series_resets_after_it(host, use_reader):
    entered, proceed = threading.Event(), threading.Event()
    events = []

    def slow(reader):
        entered.set()
        assert proceed.wait(30)
        events.append(("series done", reader.resets))

    cls = use_reader(meta=META3, model_config={"n_bands": 3}, series=SERIES, on_series=slow)
    file_id = host.load("p")
    result = {}
    series_thread = threading.Thread(target=lambda: result.update(out=host.pixel_series(file_id, 0, 0)))
    series_thread.start()
    assert entered.wait(30)
    unload_thread = threading.Thread(target=lambda: result.update(unloaded=host.unload(file_id)))
    unload_thread.start()
    deadline = time.monotonic() + 30
    while host.is_loaded(file_id) and time.monotonic() < deadline:  # the entry goes at once...
        time.sleep(0.01)
    assert not host.is_loaded(file_id)
    unload_thread.join(0.2)
    assert unload_thread.is_alive() and events == []  # ...the reset waits for the series
    proceed.set()
    series_thread.join(30)
    unload_thread.join(30)
    assert events == [("series done", 0)] and cls.instances[0].resets == 1
    assert result["unloaded"] is True and len(result["out"]["series"]) == 4
    assert host.loaded_count == 0


def test_uninitialised_registry_raises():
    h = CubeHost.__new__(CubeHost)
    with pytest.raises(TypeError, match="not initialised"):
        h.loaded_count


def test_module_needs_the_reader():
    code = ("import sys; sys.modules['quorlib.reader.reader'] = None\n"
            "try:\n    import quorlib.server.services.cube_host\nexcept ImportError:\n    print('refused')\n")
    out = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "refused", out.stderr


@pytest.fixture(scope="module")
def container(tmp_path_factory):
    return write_container(tmp_path_factory.mktemp("cube"))


def test_real_container_through_the_reader(host, container):
    from quorlib.reader.reader import QRVAReader

    file_id = host.load(container, mode="native_cpu")
    meta = host.get_metadata(file_id)
    reader = QRVAReader(container, mode="native_cpu")
    reader.load()
    assert (meta["n_timestamps"], meta["height"], meta["width"]) == tuple(reader.dataset_meta["shape"][:3])
    assert meta["has_mask"] is True and meta["n_bands"] == 3 and len(meta["timestamps"]) == meta["n_timestamps"]
    out = host.pixel_series(file_id, 5, 7)
    expected = reader.reconstruct_pixel_series(row=5, col=7, apply_mask=True, add_residuals=True)
    np.testing.assert_array_equal(np.array([s["values"] for s in out["series"]], np.float32), expected)
    assert out["nan_mask"] == [bool(v) for v in reader.get_pixel_mask_series(5, 7)]


def rewrite_smaller(path, tmp_path):
    with open(path, "r+b") as f:  # the same file, truncated and written anew
        f.truncate(0)
        f.write(b"small")


def rename_over(path, tmp_path):
    other = tmp_path / "other.qrva"
    other.write_bytes(path.read_bytes())
    os.replace(other, path)


def point_link_elsewhere(path, tmp_path):
    other = tmp_path / "other.qrva"
    other.write_bytes(b"x" * 64)
    link = tmp_path / "link.qrva"
    link.unlink()
    link.symlink_to(other)


def touch_later(path, tmp_path):
    st = path.stat()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


# How the file at the loaded path changed after its load: (change, the path given to load)
CHANGES = {
    "truncated and rewritten smaller": (rewrite_smaller, "cube.qrva"),
    "renamed over": (rename_over, "cube.qrva"),
    "removed": (lambda path, tmp_path: path.unlink(), "cube.qrva"),
    "link pointed elsewhere": (point_link_elsewhere, "link.qrva"),
    "same size, later mtime": (touch_later, "cube.qrva"),
}


@pytest.mark.parametrize("change, given", CHANGES.values(), ids=CHANGES.keys())
def test_a_file_changed_since_its_load_is_refused_until_loaded_again(host, use_reader, tmp_path, change, given):
    use_reader(meta=BASE_META)
    path = tmp_path / "cube.qrva"
    path.write_bytes(b"q" * 64)
    (tmp_path / "link.qrva").symlink_to(path)
    file_id = host.load(str(tmp_path / given), mode="native_cpu")
    assert host.get_metadata(file_id)["height"] == 10
    change(path, tmp_path)
    message = f"^{tmp_path / given} has changed since it was loaded; load it again$"
    for query in (host.get_metadata, host.get_reader, lambda i: host.pixel_series(i, 0, 0)):
        with pytest.raises(ValueError, match=message):
            query(file_id)
    assert host.is_loaded(file_id) and host.unload(file_id)
    if (tmp_path / given).exists():  # loaded again, it is served as it is now
        again = host.load(str(tmp_path / given), mode="native_cpu")
        assert host.get_metadata(again)["height"] == 10 and "series" in host.pixel_series(again, 0, 0)


def test_an_unchanged_file_is_served_after_the_working_folder_changes(host, use_reader, tmp_path, monkeypatch):
    use_reader(meta=BASE_META)
    (tmp_path / "cube.qrva").write_bytes(b"q" * 64)
    monkeypatch.chdir(tmp_path)
    file_id = host.load("cube.qrva", mode="native_cpu")
    monkeypatch.chdir("/")
    assert host.get_metadata(file_id)["height"] == 10 and "series" in host.pixel_series(file_id, 0, 0)
