"""Hostile or careless Zarr stores and GeoTIFF folders: declared sizes against the memory budget, fill values in
the stored type, allow-list checks on the arrays actually read, coordinates checked against the grid."""

import bz2
import json
import lzma
import re
import subprocess
import sys
import textwrap
import zlib
from pathlib import Path

import numcodecs
import numpy as np
import pytest
import zarr
from numcodecs import Pickle
from osgeo import gdal

from encoder_fixtures import days, write_geotiff, write_zarr
from quorlib.encoder.cube_streams import ZarrStreamingSource
from quorlib.encoder.loaders import QRVADatasetLoader
from child_env import SANITIZER, child_env

LATS8 = [41.0 - 0.5 * i for i in range(8)]
LONS8 = [10.0 + 0.25 * i for i in range(8)]
GiB = 1 << 30
MiB = 1 << 20


def edit_zarray(store, name, **changes):
    """Rewrites entries of one array's .zarray and consolidates the store again."""
    path = Path(store) / name / ".zarray"
    doc = json.loads(path.read_text())
    doc.update(changes)
    path.write_text(json.dumps(doc))
    zarr.consolidate_metadata(str(store))


def small_store(tmp_path, data=None, lats=LATS8, lons=LONS8, name="s.zarr", **kw):
    if data is None:
        data = np.arange(2 * 8 * 8, dtype="f4").reshape(2, 8, 8)
    return write_zarr(tmp_path / name, data, days(*range(len(data))), lats, lons, **kw)


def run_isolated(code, budget=None):
    """Runs `code` in a fresh interpreter; returns (exit code, output, peak RSS in bytes)."""
    env = child_env()
    env.pop("QUORLIB_MEMORY_BUDGET", None)
    if budget is not None:
        env["QUORLIB_MEMORY_BUDGET"] = str(budget)
    # VmHWM is the high-water mark of this process image; ru_maxrss would also count the pages of the forked
    # parent (the test runner).
    prog = textwrap.dedent(code) + textwrap.dedent("""
        hwm = next(line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:"))
        print("peak", int(hwm) * 1024)
    """)
    r = subprocess.run([sys.executable, "-c", prog], env=env, capture_output=True, text=True, timeout=600)
    peak = int(r.stdout.split("peak ")[-1]) if "peak " in r.stdout else None
    return r.returncode, r.stdout + r.stderr, peak


def refusal_program(call):
    return f"""
        from quorlib.encoder.cube_streams import ZarrStreamingSource
        from quorlib.encoder.compressor import QRVACompressor
        from quorlib.encoder.loaders import QRVADatasetLoader
        try:
            {call}
            print("accepted")
        except ValueError as e:
            print("ValueError:", e)
    """


BOUNDED_READS = {
    "stream": "ZarrStreamingSource(s, None, None, None, valid_range=(0, 200)).read_timesteps([0, 1])",
    "in-memory": "QRVACompressor(train_mode='native_cpu').load_dataset_zarr(s, valid_range=(0, 200))",
}



# ---------------------------------------------------------------- declared sizes and the memory budget


@pytest.fixture(scope="module")
def huge_chunk_store(tmp_path_factory):
    """An 8 x 8 frame stored in one chunk of 8192 x 8192 float32 zeros (about 1 MB of zlib data)."""
    path = tmp_path_factory.mktemp("chunk") / "c.zarr"
    write_zarr(path, np.zeros((1, 8, 8), "f4"), days(0), LATS8, LONS8, compressor=zarr.Zlib(level=9))
    edit_zarray(path, "t2m", chunks=[1, 8192, 8192])
    z = zlib.compressobj(1)
    piece = bytes(1 << 24)
    with open(path / "t2m" / "0.0.0", "wb") as f:
        for _ in range(8192 * 8192 * 4 // len(piece)):
            f.write(z.compress(piece))
        f.write(z.flush())
    return str(path)


@pytest.fixture(scope="module")
def huge_shape_store(tmp_path_factory):
    """A few KB declaring one 60000 x 60000 int16 frame (no chunk written: every value is the fill)."""
    path = tmp_path_factory.mktemp("shape") / "h.zarr"
    root = zarr.open_group(str(path), mode="w")
    for name, values in (("time", days(0)), ("latitude", np.linspace(60, -60, 60000)),
                         ("longitude", np.linspace(-120, 120, 60000))):
        a = root.create_dataset(name, data=values, chunks=(60000,))
        a.attrs["_ARRAY_DIMENSIONS"] = [name]
    v = root.create_dataset("t2m", shape=(1, 60000, 60000), chunks=(1, 1000, 1000), dtype="i2", fill_value=None)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    zarr.consolidate_metadata(str(path))
    return str(path)


@pytest.fixture(scope="module")
def sparse_tiff_folder(tmp_path_factory):
    """Two sparse 20000 x 20000 GeoTIFFs of a few dozen KB each."""
    folder = tmp_path_factory.mktemp("sparse")
    for day in ("20240101", "20240102"):
        ds = gdal.GetDriverByName("GTiff").Create(str(folder / f"s_{day}.tif"), 20000, 20000, 1, gdal.GDT_UInt16,
                                                  ["SPARSE_OK=TRUE", "TILED=YES", "COMPRESS=DEFLATE"])
        ds.SetGeoTransform((0.0, 1.0, 0.0, 0.0, 0.0, -1.0))
        ds = None
    return str(folder)


@pytest.mark.parametrize("call, budget, message", [
    ("ZarrStreamingSource({huge_chunk!r}, None, None, None, valid_range=(0, 1))", 128 << 20,
     r"decoding one chunk of Zarr array 't2m' needs 256.0 MiB of memory, more than the memory budget of 128.0 MiB"),
    ("ZarrStreamingSource({huge_shape!r}, None, None, None, valid_range=(0, 1)).read_timesteps([0])", GiB,
     r"reading 1 frame\(s\) of 60000 x 60000 values of 't2m' needs 6.8 GiB of memory, more than the memory "
     r"budget of 1.0 GiB"),
    ("QRVACompressor(train_mode='native_cpu').load_dataset_zarr({huge_shape!r}, valid_range=(0, 1))", GiB,
     r"needs 13.5 GiB of memory"),  # float32 training values
    ("QRVADatasetLoader().load_folder({sparse!r})", GiB,
     r"loading a cube of 2 x 20000 x 20000 x 1 values needs 3.7 GiB of memory, more than the memory budget"),
    ("QRVADatasetLoader().load_folder({sparse!r}, expected_bands=2**31 - 1)", None,
     r"s_20240101.tif' has 1 band\(s\); 2147483647 expected"),
], ids=["zarr-huge-chunk", "zarr-huge-shape", "zarr-in-memory-load", "geotiff-cube", "geotiff-bands"])
def test_declared_sizes_are_refused_before_allocating(huge_chunk_store, huge_shape_store, sparse_tiff_folder,
                                                      call, budget, message):
    code = refusal_program(call.format(huge_chunk=huge_chunk_store, huge_shape=huge_shape_store,
                                       sparse=sparse_tiff_folder))
    rc, out, peak = run_isolated(code, budget)
    assert rc == 0, out
    assert "ValueError:" in out and re.search(message, out), out
    assert peak < 400 << 20, f"peak RSS {peak / 2**20:.0f} MiB"


def long_axis_store(path, axis):
    """A few KB: a 3 x 8 x 8 grid but for `axis`, which declares 2**27 values (all in absent chunks of 2**20)."""
    n = 1 << 27
    shape = {"time": (n, 8, 8), "latitude": (3, n, 8), "longitude": (3, 8, n)}[axis]
    root = zarr.open_group(str(path), mode="w")
    for i, name in enumerate(("time", "latitude", "longitude")):
        if name == axis:
            a = root.create_dataset(name, shape=(n,), chunks=(1 << 20,), dtype="i8" if name == "time" else "f8",
                                    fill_value=0)
        else:
            a = root.create_dataset(name, data=np.asarray(days(0, 1, 2)) if name == "time" else
                                    np.linspace(41, 40, 8) if name == "latitude" else np.linspace(10, 11, 8))
        if name == "time":
            a.attrs["units"] = "days since 2024-01-01"
        a.attrs["_ARRAY_DIMENSIONS"] = [name]
    v = root.create_dataset("t2m", shape=shape, chunks=tuple(min(s, 1 << 20) for s in (1,) + shape[1:]), dtype="f4",
                            fill_value=np.nan)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    zarr.consolidate_metadata(str(path))
    return str(path)


def oversized_chunk_store(path, chunks):
    """Three 8 x 8 float32 frames (768 bytes) whose chunks declare `chunks`; never read."""
    store = write_zarr(path, np.zeros((3, 8, 8), "f4"), days(0, 1, 2), LATS8, LONS8)
    edit_zarray(store, "t2m", chunks=chunks)
    return store


def bz2_of(pattern, total):
    """A bz2 chunk that decodes to `total` bytes of `pattern` repeated: streams of 16 MiB one after another."""
    piece = bz2.compress(pattern * ((16 * MiB) // len(pattern)), 9)
    return piece * (total // (16 * MiB))


def whole_array_chunk_store(path):
    """4 KB: 2**22 frames of 8 x 8 float32 in one chunk equal to the array (1 GiB of zeros, bz2)."""
    n = 1 << 22
    root = zarr.open_group(str(path), mode="w")
    t = root.create_dataset("time", shape=(n,), chunks=(1 << 20,), dtype="i8", fill_value=0)
    t.attrs.update({"units": "days since 2024-01-01", "_ARRAY_DIMENSIONS": ["time"]})
    for name, values in (("latitude", np.linspace(41, 40, 8)), ("longitude", np.linspace(10, 11, 8))):
        root.create_dataset(name, data=values).attrs["_ARRAY_DIMENSIONS"] = [name]
    v = root.create_dataset("t2m", shape=(n, 8, 8), chunks=(n, 8, 8), dtype="f4", compressor=numcodecs.BZ2(9))
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    (Path(path) / "t2m" / "0.0.0").write_bytes(bz2_of(bytes(8), n * 8 * 8 * 4))
    zarr.consolidate_metadata(str(path))
    return str(path)


def one_chunk_time_store(path):
    """20 KB: a time coordinate of 2**26 days in one chunk of delta + bz2 (512 MiB decoded)."""
    n = 1 << 26
    root = zarr.open_group(str(path), mode="w")
    t = root.create_dataset("time", shape=(n,), chunks=(n,), dtype="i8", fill_value=None,
                            filters=[numcodecs.Delta("i8")], compressor=numcodecs.BZ2(9))
    t.attrs.update({"units": "days since 2024-01-01", "_ARRAY_DIMENSIONS": ["time"]})
    (Path(path) / "time" / "0").write_bytes(bz2_of(np.ones(1, "i8").tobytes(), n * 8))
    for name, values in (("latitude", np.linspace(41, 40, 8)), ("longitude", np.linspace(10, 11, 8))):
        root.create_dataset(name, data=values).attrs["_ARRAY_DIMENSIONS"] = [name]
    v = root.create_dataset("t2m", shape=(n, 8, 8), chunks=(1, 8, 8), dtype="f4", fill_value=np.nan)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    zarr.consolidate_metadata(str(path))
    return str(path)


def small_grid_store(path, frames, side=2):
    """A root with a time coordinate of `frames` days and a latitude and longitude of `side` values."""
    root = zarr.open_group(str(path), mode="w")
    t = root.create_dataset("time", data=np.arange(frames, dtype="i8"))
    t.attrs.update({"units": "days since 2024-01-01", "_ARRAY_DIMENSIONS": ["time"]})
    for name, values in (("latitude", np.linspace(41, 40, side)), ("longitude", np.linspace(10, 11, side))):
        root.create_dataset(name, data=values).attrs["_ARRAY_DIMENSIONS"] = [name]
    return root


def widened_by_its_filter_store(path):
    """25 KB: 2 frames of 16 x 16 uint8 in chunks of 2 x 8192 x 8192 whose astype filter decodes float64 first
    (128 MiB as uint8, 1 GiB of zeros as float64, bz2)."""
    root = small_grid_store(path, 2, 16)
    v = root.create_dataset("t2m", shape=(2, 16, 16), chunks=(2, 8192, 8192), dtype="u1", compressor=numcodecs.BZ2(9),
                            filters=[numcodecs.AsType(encode_dtype="f8", decode_dtype="u1")])
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    (Path(path) / "t2m" / "0.0.0").write_bytes(bz2_of(bytes(8), 2 * 8192 * 8192 * 8))
    zarr.consolidate_metadata(str(path))
    return str(path)


def chunks_outside_their_array_store(path):
    """32 KB: 40 frames of 2 x 2 float32, each in its own chunk of 8192 x 8192 (256 MiB of zeros, bz2): 10 GiB to
    decode for 640 bytes."""
    root = small_grid_store(path, 40)
    v = root.create_dataset("t2m", shape=(40, 2, 2), chunks=(1, 8192, 8192), dtype="f4", compressor=numcodecs.BZ2(9))
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    chunk = bz2_of(bytes(4), 8192 * 8192 * 4)
    for k in range(40):
        (Path(path) / "t2m" / f"{k}.0.0").write_bytes(chunk)
    zarr.consolidate_metadata(str(path))
    return str(path)


RECHUNK = ("; rechunk the store with xarray: drop the chunks of each variable's encoding "
           "(del ds[v].encoding['chunks']), then ds.chunk(")

HOSTILE_DECLARATIONS = {
    # Coordinates were read whole, whatever their length: 2.1 GiB and 2-16 s before "not strictly monotonic".
    "latitude-2**27": (lambda p: long_axis_store(p, "latitude"), 256 * MiB,
                       "reading the 'latitude' coordinate needs 1.0 GiB of memory, more than the memory budget of "
                       "256.0 MiB"),
    "longitude-2**27": (lambda p: long_axis_store(p, "longitude"), 256 * MiB,
                        "reading the 'longitude' coordinate needs 1.0 GiB of memory"),
    "time-2**27": (lambda p: long_axis_store(p, "time"), 256 * MiB, "reading the 'time' coordinate needs 1.0 GiB"),
    # A chunk was judged against the budget alone: 1.0 GiB a read of 4-11 s, and 3.0 GiB.
    "frame-chunk-1000MiB": (lambda p: oversized_chunk_store(p, [1, 16384, 16000]), None,
                            "Zarr array 't2m' declares chunks of 1000.0 MiB decoded, more than the 256.0 MiB one "
                            "chunk may hold" + RECHUNK + "{'time': 1, 'latitude': 8}).to_zarr(out)."),
    "time-chunk-3000MiB": (lambda p: oversized_chunk_store(p, [12288000, 8, 8]), None,
                           "Zarr array 't2m' declares chunks of 2.9 GiB decoded, more than the 256.0 MiB one chunk "
                           "may hold" + RECHUNK + "{'time': 3}).to_zarr(out)."),
    # One chunk as large as its array: reading 3 frames would decode the whole 1 GiB chunk (7 s, 1.1 GiB).
    "array-chunk-1GiB-bz2": (whole_array_chunk_store, None,
                             "Zarr array 't2m' declares chunks of 1.0 GiB decoded, more than the 256.0 MiB one chunk "
                             "may hold" + RECHUNK + "{'time': 1048576}).to_zarr(out)."),
    # A filter that decodes wider values than the array's: the chunk is judged at its filter's width, not the array's.
    "chunk-widened-by-astype": (widened_by_its_filter_store, None,
                                "Zarr array 't2m' declares chunks of 1.0 GiB decoded, more than the 256.0 MiB one "
                                "chunk may hold" + RECHUNK),
    # Chunks of the cap each, lying almost wholly outside the array: 48 s to read 640 bytes.
    "chunks-outside-their-array": (chunks_outside_their_array_store, None,
                                   "Zarr array 't2m' is stored in 40 chunks of 256.0 MiB decoded, 10.0 GiB to decode "
                                   "for an array of 640 bytes; its chunks may decode to at most 16 times the bytes of its "
                                   "array or 1.0 GiB" + RECHUNK),
    # The time coordinate in one chunk of 512 MiB: 53 s and 1,600 MiB to open.
    "time-coordinate-chunk-512MiB": (one_chunk_time_store, None,
                                     "Zarr array 'time' declares chunks of 512.0 MiB decoded, more than the 256.0 "
                                     "MiB one chunk may hold" + RECHUNK + "{'time': 33554432}).to_zarr(out)."),
}


@pytest.mark.parametrize("call", list(BOUNDED_READS))
@pytest.mark.parametrize("kind", list(HOSTILE_DECLARATIONS))
def test_declarations_beyond_the_grid_or_budget_are_refused_from_the_metadata(tmp_path, kind, call):
    make, budget, message = HOSTILE_DECLARATIONS[kind]
    store = make(tmp_path / "h.zarr")
    assert sum(f.stat().st_size for f in Path(store).rglob("*") if f.is_file()) < 100_000
    rc, out, peak = run_isolated(refusal_program(f"s = {store!r}; {BOUNDED_READS[call]}"), budget)
    assert rc == 0, out
    assert "ValueError: " + message in out, out
    if not SANITIZER:
        assert peak < 100 * MiB, f"peak RSS {peak / MiB:.0f} MiB"


# Under the default budget these stores of fill values were read whole, 1.1 GiB (2.1 GiB for time: the instants and
# the selection) and 2-9 s, before the coordinate was refused (the time one only once its frames' times were taken).
HOSTILE_COORDINATES = {
    "latitude-2**27-fill": (lambda p: long_axis_store(p, "latitude"),
                            "the 'latitude' coordinate is not strictly monotonic"),
    "longitude-2**27-fill": (lambda p: long_axis_store(p, "longitude"),
                             "the 'longitude' coordinate is not strictly increasing"),
    "time-2**27-fill": (lambda p: long_axis_store(p, "time"),
                        "frames are never merged, but frames 0 and 1 of the store share the time 2024-01-01 00:00:00"),
}


@pytest.mark.parametrize("call", list(BOUNDED_READS))
@pytest.mark.parametrize("kind", list(HOSTILE_COORDINATES))
def test_coordinates_are_refused_within_one_read_window(tmp_path, kind, call):
    make, message = HOSTILE_COORDINATES[kind]
    store = make(tmp_path / "h.zarr")
    assert sum(f.stat().st_size for f in Path(store).rglob("*") if f.is_file()) < 100_000
    rc, out, peak = run_isolated(refusal_program(f"s = {store!r}; {BOUNDED_READS[call]}"))
    assert rc == 0, out
    assert "ValueError: " + message in out, out
    if not SANITIZER:
        assert peak < 256 * MiB, f"peak RSS {peak / MiB:.0f} MiB"


def test_large_frames_are_read_in_windows_with_the_same_values(tmp_path):
    # Frames of more than 64 MiB of raw values are read in row windows (two per frame here); every window lands
    # where the one-read path would put it, rows flipped north-up.
    rng = np.random.default_rng(5)
    data = rng.integers(-100, 2000, size=(2, 1100, 8192)).astype("f8")
    data[0, 5, 7] = -9999
    lats = np.linspace(-60, 60, 1100)  # ascending
    lons = np.linspace(0, 180, 8192)
    store = write_zarr(tmp_path / "big.zarr", data, days(0, 1), lats, lons,
                       var_attrs={"_FillValue": -9999, "scale_factor": 0.5})
    src = ZarrStreamingSource(store, None, None, None, valid_range=(0, 1000), dtype_np=np.float32)
    got = src.read_timesteps([1, 0, 1])[..., 0]
    want = data[[1, 0, 1], ::-1, :].astype("f4") * np.float32(0.5)
    want = (np.clip(want, 0, 1000) - np.float32(0)) / np.float32(1000 + 1e-6)
    want[1, 1100 - 1 - 5, 7] = np.nan
    np.testing.assert_array_equal(got, want)


# ---------------------------------------------------------------- fill values


@pytest.mark.parametrize("fill", [9.96921e36, 1e20, -9999.9])
def test_float32_fill_values_match_in_the_stored_type(tmp_path, fill):
    data = np.ones((1, 8, 8), "f4")
    data[0, 2, 3] = fill
    store = small_store(tmp_path, data, var_attrs={"_FillValue": float(np.float32(fill))})
    got = ZarrStreamingSource(store, None, None, None, valid_range=(0, 2)).read_timesteps([0])[0, ..., 0]
    assert np.isnan(got).sum() == 1 and np.isnan(got[2, 3])


@pytest.mark.parametrize("dtype, fill, json_fill", [
    ("i2", -32768, -32768),
    ("u1", 255, 255),
    ("f4", np.nan, "NaN"),
    ("f4", -9999.9, float(np.float32(-9999.9))),
])
def test_array_fill_value_counts_as_the_fill_for_xarray_stores(tmp_path, dtype, fill, json_fill):
    # xarray keeps _FillValue as the array's own fill_value; the attributes then name none.
    data = np.full((1, 8, 8), 7, dtype)
    data[0, 4, 4] = fill
    store = small_store(tmp_path, data)
    edit_zarray(store, "t2m", fill_value=json_fill)
    src = ZarrStreamingSource(store, None, None, None, valid_range=(0, 10))
    got = src.read_timesteps([0])[0, ..., 0]
    assert np.isnan(got).sum() == 1 and np.isnan(got[4, 4])
    # Without _ARRAY_DIMENSIONS the array's fill value is only zarr's padding, not a missing-value marker.
    del zarr.open_group(store, mode="a")["t2m"].attrs["_ARRAY_DIMENSIONS"]
    zarr.consolidate_metadata(store)
    if not np.isnan(fill):
        src = ZarrStreamingSource(store, "t2m", None, None, valid_range=(0, 1000))
        assert not np.isnan(src.read_timesteps([0])).any()


# ---------------------------------------------------------------- the allow-list covers what is read


def add_object_array(store, name):
    g = zarr.open_group(store, mode="a")
    a = g.create_dataset(name, shape=(8,), dtype=object, object_codec=Pickle(), overwrite=True)
    a[:] = list(range(8))
    a.attrs["_ARRAY_DIMENSIONS"] = [name.split("/")[-1]]
    zarr.consolidate_metadata(store)


@pytest.mark.parametrize("name", ["labels", "extra/labels"])
def test_unrelated_unsafe_arrays_do_not_block_the_store(tmp_path, name):
    store = small_store(tmp_path)
    add_object_array(store, name)
    edit_zarray(store, "latitude")  # consolidates again
    src = ZarrStreamingSource(store, "t2m", None, None, valid_range=(0, 200))
    assert src.read_timesteps([1]).shape == (1, 8, 8, 1)


@pytest.mark.parametrize("name", ["t2m", "time", "latitude", "longitude"])
def test_unsafe_arrays_that_are_read_are_refused(tmp_path, name):
    store = small_store(tmp_path)
    edit_zarray(store, name, filters=[{"id": "pickle"}])
    with pytest.raises(ValueError, match=rf"^Zarr array '{name}' uses the codec 'pickle', which is not a numeric"):
        ZarrStreamingSource(store, "t2m", None, None)


# ---------------------------------------------------------------- invalid values


@pytest.mark.parametrize("kw, message", [
    ({"lats": LATS8[:3]}, r"the 'latitude' coordinate has 3 value\(s\) for a grid of 8"),
    ({"lons": LONS8 + [12.0]}, r"the 'longitude' coordinate has 9 value\(s\) for a grid of 8"),
    ({"lats": LATS8[:4] + [np.nan] + LATS8[5:]}, r"the 'latitude' coordinate holds a value that is not finite"),
    ({"lats": [41.0, 40.5, 40.0, 40.5, 40.0, 39.5, 39.0, 38.5]}, r"the 'latitude' coordinate is not strictly monotonic"),
    ({"lats": [41.0, 40.5, 40.0, 39.5, 39.0, 38.5, 38.0, 30.0]}, r"the 'latitude' coordinate is not evenly spaced"),
    ({"lons": LONS8[::-1]}, r"the 'longitude' coordinate is not strictly increasing"),
    ({"var_attrs": {"scale_factor": float("nan")}}, r"the 'scale_factor' attribute must be a finite number"),
    ({"var_attrs": {"add_offset": float("inf")}}, r"the 'add_offset' attribute must be a finite number"),
])
def test_invalid_coordinates_and_attributes(tmp_path, kw, message):
    store = small_store(tmp_path, **kw)
    with pytest.raises(ValueError, match=message):
        ZarrStreamingSource(store, None, None, None, valid_range=(0, 200))


@pytest.mark.parametrize("scale", [float("nan"), float("inf")])
def test_scale_factor_argument_must_be_finite(tmp_path, scale):
    with pytest.raises(ValueError, match=r"^scale_factor must be a finite number$"):
        ZarrStreamingSource(small_store(tmp_path), None, None, None, scale_factor=scale)


@pytest.mark.parametrize("changes, message", [
    ({"chunks": [0, 0, 0]}, r"^Zarr array 't2m' has a chunk size that is not positive$"),
    ({"chunks": [1, 8]}, r"^Zarr array 't2m' declares 2 chunk size\(s\) for 3 dimension\(s\)$"),
    ({"filters": [{"id": "astype", "encode_dtype": "<f4", "decode_dtype": "|O"}]},
     r"^Zarr array 't2m' has a astype filter whose decode_dtype is not numeric; refusing to decode it\.$"),
    ({"shape": [2, -8, 8]}, r"^Zarr array 't2m' has a malformed shape; refusing to decode it\.$"),
    ({"dimension_separator": "-"}, r"^Zarr array 't2m' has an unknown dimension_separator; refusing to decode it\.$"),
])
def test_malformed_array_metadata(tmp_path, changes, message):
    store = small_store(tmp_path)
    edit_zarray(store, "t2m", **changes)
    with pytest.raises(ValueError, match=message):
        ZarrStreamingSource(store, None, None, None, valid_range=(0, 200)).read_timesteps([0])


def test_store_without_consolidated_metadata_is_named(tmp_path):
    store = small_store(tmp_path)
    (Path(store) / ".zmetadata").unlink()
    with pytest.raises(ValueError, match=rf"^Zarr store '{re.escape(store)}' has no consolidated metadata "
                                         r"\(\.zmetadata\); write it with zarr\.consolidate_metadata\(store\) first$"):
        ZarrStreamingSource(store, None, None, None)
    zarr.consolidate_metadata(store)  # the advice the message gives
    assert ZarrStreamingSource(store, None, None, None, valid_range=(0, 200)).read_timesteps([1]).shape == (1, 8, 8, 1)


def test_time_coordinate_of_another_length_is_refused_before_it_is_read(tmp_path):
    store = small_store(tmp_path)
    edit_zarray(store, "time", shape=[10 ** 12], chunks=[10 ** 12])
    with pytest.raises(ValueError, match=r"^Zarr array 'time' declares chunks of 7.3 TiB decoded, more than the 256.0 MiB "
                                         r"one chunk may hold"):
        ZarrStreamingSource(store, None, None, None)
    edit_zarray(store, "time", shape=[10 ** 12], chunks=[2])
    with pytest.raises(ValueError, match=r"^the 'time' coordinate has 1000000000000 value\(s\) for a time axis of 2$"):
        ZarrStreamingSource(store, None, None, None)
    edit_zarray(store, "time", shape=[3], chunks=[3])
    with pytest.raises(ValueError, match=r"^the 'time' coordinate has 3 value\(s\) for a time axis of 2$"):
        ZarrStreamingSource(store, None, None, None)


def test_geotiff_frames_with_another_geotransform_name_the_file(tmp_path):
    band = np.arange(12, dtype="u2").reshape(3, 4)
    write_geotiff(tmp_path / "a_20240101.tif", [band])
    write_geotiff(tmp_path / "a_20240102.tif", [band], geotransform=(500030.0, 30.0, 0.0, 4600000.0, 0.0, -30.0))
    with pytest.raises(ValueError, match=r"a_20240102\.tif' has the geotransform \(500030\.0, 30\.0, 0\.0, "
                                         r"4600000\.0, 0\.0, -30\.0\); the first frame has \(500000\.0, "):
        QRVADatasetLoader().load_folder(tmp_path)


# ---------------------------------------------------------------- absent chunks


def sparse_store(path, shape, chunks, stored, fill_value=np.nan, dimension_separator=None):
    """A store whose variable declares `shape` in `chunks` and holds only the chunks written by `stored`
    (a list of (index, values) pairs)."""
    root = zarr.open_group(str(path), mode="w")
    t = root.create_dataset("time", data=np.asarray(days(*range(shape[0]))))
    t.attrs["_ARRAY_DIMENSIONS"] = ["time"]
    for name, n in (("latitude", shape[1]), ("longitude", shape[2])):
        a = root.create_dataset(name, data=(60 - 0.01 * np.arange(n)) if name == "latitude" else 0.01 * np.arange(n))
        a.attrs["_ARRAY_DIMENSIONS"] = [name]
    v = root.create_dataset("t2m", shape=shape, chunks=chunks, dtype="f4", fill_value=fill_value,
                            dimension_separator=dimension_separator)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    for index, values in stored:
        v[index] = values
    zarr.consolidate_metadata(str(path))
    return str(path)


COUNTED_READ = """
    import sys
    import numpy as np
    import zarr, zarr.storage
    from quorlib.encoder.cube_streams import ZarrStreamingSource
    lookups = [0]
    for name in ("__getitem__", "__contains__"):
        def counted(self, key, _orig=getattr(zarr.storage.DirectoryStore, name)):
            lookups[0] += 1
            return _orig(self, key)
        setattr(zarr.storage.DirectoryStore, name, counted)
    src = ZarrStreamingSource({store!r}, None, None, None, valid_range=(0, 10), dtype_np=np.float32)
    before = lookups[0]
    got = src.read_timesteps({frames!r})[..., 0]
    print("lookups", lookups[0] - before)
    np.save(sys.argv[1], got)
"""


@pytest.mark.parametrize("shape, chunks, stored, separator, fill", [
    # One stored value among a million 1 x 1 chunks (the hostile store: about 7 KB).
    ((1, 1000, 1000), (1, 1, 1), [((0, 500, slice(7, 9)), [3.0, 4.0]), ((0, 999, 999), 5.0)], None, np.nan),
    ((2, 1024, 1024), (1, 1, 1), [((1, 0, 0), 1.0)], "/", np.nan),
    ((4, 600, 500), (2, 7, 9), [((3, slice(0, 7), slice(0, 9)), 2.0), ((2, 599, 499), 6.0)], None, 1.5),
    ((1, 300, 300), (1, 10, 10), [], None, None),
    # Without a fill value, an absent chunk read in one go (zarr would leave it as memory happens to be).
    ((3, 8, 8), (1, 8, 8), [((1,), 5.0)], None, None),
    ((2, 8, 8), (1, 8, 8), [((1,), 5.0)], "/", None),
    # A store cut from a longer one keeps its time chunks, 24 steps each on an axis of 5 or 6 (a chunk of
    # 24 MiB holding 5 MiB of the array, and one of 6 KiB).
    ((5, 512, 512), (24, 512, 512), [((slice(0, 5), slice(None), slice(3, 7)), np.tile(np.arange(4.0), (5, 512, 1))),
                                     ((4, 511, 511), 9.0)], None, np.nan),
    ((6, 8, 8), (24, 8, 8), [((slice(0, 6), 2), np.tile(np.arange(8.0), (6, 1)))], None, np.nan),
], ids=["million-one-by-one", "nested-layout", "time-chunks", "nothing-stored", "no-fill-read-at-once",
        "no-fill-nested", "subset-of-longer-time-chunks",
        "subset-small-frames"])
def test_absent_chunks_are_filled_without_a_lookup_each(tmp_path, shape, chunks, stored, separator, fill):
    store = sparse_store(tmp_path / "s.zarr", shape, chunks, stored, fill, separator)
    frames = list(range(shape[0]))[::-1]
    out = tmp_path / "got.npy"
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(COUNTED_READ.format(store=store, frames=frames)),
                        str(out)], env=child_env(), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    lookups = int(r.stdout.split("lookups ")[-1])
    assert lookups <= 4 * (len(stored) + 1), r.stdout
    # Absent chunks hold the fill value, which the source reads as nodata (it is the variable's _FillValue for
    # xarray); without one their values were never written, gaps; latitudes descend, so rows stay as stored.
    raw = np.full(shape, np.nan if fill is None else fill, "f4")
    for index, values in stored:
        raw[index] = values
    raw = raw[frames]
    want = (np.clip(raw, 0, 10) - np.float32(0)) / np.float32(10 + 1e-6)
    if fill is not None:
        want[raw == np.float32(fill)] = np.nan
    np.testing.assert_array_equal(np.load(out), want)


KEYED_READ = """
    import collections
    import numpy as np
    import zarr, zarr.storage
    from quorlib.encoder.cube_streams import ZarrStreamingSource
    reads = collections.Counter()
    def counted(self, key, _orig=zarr.storage.DirectoryStore.__getitem__):
        reads[key] += 1
        return _orig(self, key)
    zarr.storage.DirectoryStore.__getitem__ = counted
    src = ZarrStreamingSource({store!r}, None, None, None, valid_range=(0, 10), dtype_np=np.float32)
    reads.clear()
    got = src.read_timesteps({frames!r})
    print("most", max((n for k, n in reads.items() if k.startswith("t2m/") and "/." not in k), default=0))
"""


@pytest.mark.parametrize("shape, chunks, stored, frames", [
    # Time chunks of 6 frames, a sparse chunk grid: the frames of a read share the runs of stored chunks.
    ((6, 1000, 8), (6, 1, 8), [((slice(0, 6), 10), np.ones((6, 8))), ((slice(0, 6), 500), np.ones((6, 8)))],
     [5, 0, 3, 3, 1]),
    ((12, 600, 4), (4, 3, 4), [((slice(0, 12), slice(30, 33)), 2.0)], list(range(12))),
], ids=["one-time-chunk", "three-time-chunks"])
def test_a_read_decodes_each_chunk_once_for_all_its_frames(tmp_path, shape, chunks, stored, frames):
    # Each frame read its chunks again: a chunk of six frames was decoded six times a read.
    store = sparse_store(tmp_path / "s.zarr", shape, chunks, stored)
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(KEYED_READ.format(store=store, frames=frames))],
                       env=child_env(), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout.split("most ")[-1]) == 1, r.stdout


def test_chunk_grid_beyond_a_million_chunks_per_frame_is_refused(tmp_path):
    store = sparse_store(tmp_path / "s.zarr", (1, 3000, 3000), (1, 1, 1), [((0, 0, 0), 1.0)])
    with pytest.raises(ValueError, match=r"^Zarr array 't2m' is stored in 9000000 chunks per frame \(3000 x 3000 "
                                         r"chunks of 1 x 1 values\); at most 1048576 are read$"):
        ZarrStreamingSource(store, None, None, None, valid_range=(0, 1))


# ---------------------------------------------------------------- chunk streams beyond their declared chunk

BOMB_BYTES = 128 * MiB  # of zeros, from a few KB to 1 MB of stream


def _streamed(compressor, flush):
    piece, out = bytes(16 * MiB), bytearray()
    for _ in range(BOMB_BYTES // len(piece)):
        out += compressor.compress(piece)
    return bytes(out + flush(compressor))


CHUNK_CODECS = {
    "zlib": (lambda: numcodecs.Zlib(level=9), lambda: _streamed(zlib.compressobj(9), lambda c: c.flush())),
    "gzip": (lambda: numcodecs.GZip(level=9), lambda: _streamed(zlib.compressobj(9, wbits=31), lambda c: c.flush())),
    "bz2": (lambda: numcodecs.BZ2(level=9), lambda: _streamed(bz2.BZ2Compressor(9), lambda c: c.flush())),
    "lzma": (lambda: numcodecs.LZMA(), lambda: _streamed(lzma.LZMACompressor(preset=1), lambda c: c.flush())),
    "zstd": (lambda: numcodecs.Zstd(), None),
    "blosc": (lambda: numcodecs.Blosc(), None),
    "lz4": (lambda: numcodecs.LZ4(), None),
}


def chunk_stream(codec, data):
    """The stored bytes of `data` under `codec`; a bomb of BOMB_BYTES zeros for data=None."""
    make, stream = CHUNK_CODECS[codec]
    if data is None and stream is not None:
        return stream()
    return bytes(make().encode(np.zeros(BOMB_BYTES, "u1") if data is None else data))


def codec_store(tmp_path, codec, name="c.zarr", **kw):
    """Two 8 x 8 float32 frames, one 256-byte chunk each, under `codec`."""
    data = np.arange(2 * 64, dtype="f4").reshape(2, 8, 8)
    return small_store(tmp_path, data=data, name=name, compressor=CHUNK_CODECS[codec][0](), **kw), data


@pytest.mark.parametrize("call", list(BOUNDED_READS))
@pytest.mark.parametrize("codec", list(CHUNK_CODECS))
def test_chunk_that_inflates_beyond_its_declared_size_is_refused_within_memory(tmp_path, codec, call):
    # 8 x 8 float32 chunks hold 256 bytes; the first chunk's stream inflates to 128 MiB, which the codecs' own
    # decoders produced whole (zlib, bz2 and lzma took twice that and more before any check).
    store, _ = codec_store(tmp_path, codec)
    (Path(store) / "t2m" / "0.0.0").write_bytes(chunk_stream(codec, None))
    rc, out, peak = run_isolated(refusal_program(f"s = {store!r}; {BOUNDED_READS[call]}"))
    assert rc == 0, out
    assert ("ValueError: Zarr array 't2m' chunk '0.0.0' decodes to more than the 256 bytes of one chunk; "
            "refusing to decode it.") in out, out
    if not SANITIZER:  # the sanitizer's shadow memory and quarantine inflate the peak
        assert peak < 100 * MiB, f"peak RSS {peak / MiB:.0f} MiB"


@pytest.mark.parametrize("codec", list(CHUNK_CODECS))
def test_chunk_of_exactly_its_declared_size_reads_and_one_byte_more_is_refused(tmp_path, codec):
    store, data = codec_store(tmp_path, codec)
    # Rewritten through the codec as this test writes it, the stored chunk still reads value for value.
    (Path(store) / "t2m" / "1.0.0").write_bytes(chunk_stream(codec, data[1].tobytes()))
    src = ZarrStreamingSource(store, None, None, None, valid_range=(0, 200))
    np.testing.assert_array_equal(src.read_timesteps([1])[..., 0].astype("f4"),
                                  np.float16(data[1:2] / np.float32(200 + 1e-6)).astype("f4"))
    (Path(store) / "t2m" / "0.0.0").write_bytes(chunk_stream(codec, data[0].tobytes() + b"\0"))
    with pytest.raises(ValueError, match=r"^Zarr array 't2m' chunk '0\.0\.0' decodes to more than the 256 bytes"):
        ZarrStreamingSource(store, None, None, None, valid_range=(0, 200)).read_timesteps([0])


def refilter(store, name, filters, compressor):
    """Writes array `name` of the store again under `filters` and `compressor`, keeping its values and attributes."""
    root = zarr.open_group(store, mode="a")
    old = root[name]
    values, attrs = old[...], dict(old.attrs)
    new = root.create_dataset(name, data=values, chunks=old.chunks, filters=filters, compressor=compressor,
                              fill_value=None, overwrite=True)
    new.attrs.update(attrs)
    zarr.consolidate_metadata(store)


@pytest.mark.parametrize("name, dtype, filters, compressor", [
    ("t2m", "f4", [numcodecs.AsType(encode_dtype="f8", decode_dtype="f4")], numcodecs.Zlib()),
    ("t2m", "f4", [numcodecs.Delta(dtype="f4", astype="f8"), numcodecs.CRC32()], numcodecs.BZ2()),
    ("t2m", "f4", [numcodecs.Shuffle(elementsize=4)], numcodecs.LZMA()),
    ("t2m", "f4", [numcodecs.FixedScaleOffset(offset=0, scale=1, dtype="f4", astype="i2")], numcodecs.Zstd()),
    ("t2m", "f4", [numcodecs.Quantize(digits=3, dtype="f4"), numcodecs.BitRound(keepbits=10)], numcodecs.Blosc()),
    ("t2m", "f4", [numcodecs.AsType(encode_dtype="f8", decode_dtype="f4"), numcodecs.Adler32()], None),
    ("t2m", "f4", [numcodecs.Delta(dtype="f4")], None),
    ("t2m", "?", [numcodecs.PackBits()], numcodecs.LZ4()),
    ("latitude", "f4", [numcodecs.FixedScaleOffset(offset=41, scale=2, dtype="f8", astype="i2")], numcodecs.Zlib()),
    ("longitude", "f4", [numcodecs.Delta(dtype="f8")], None),
    ("time", "f4", [numcodecs.Shuffle(elementsize=8), numcodecs.CRC32()], None),
], ids=["astype-wider", "delta-checksum", "shuffle", "fixedscaleoffset", "quantize-bitround", "astype-raw",
        "delta-raw", "packbits", "latitude-fixedscaleoffset", "longitude-delta-raw", "time-shuffle-checksum-raw"])
def test_ordinary_filter_chains_read_back_exactly(tmp_path, name, dtype, filters, compressor):
    # The compressor (or the stored chunk) gives back the filters' encoding of one chunk, which may be wider than
    # the chunk itself; each filter then decodes what its types give one chunk, on every array the source reads.
    data = np.arange(2 * 64, dtype="f4").reshape(2, 8, 8)
    data = (data % 3 == 0) if dtype == "?" else data
    plain = small_store(tmp_path, data=data, name="plain.zarr")
    store = small_store(tmp_path, data=data, name="filtered.zarr")
    refilter(store, name, filters, compressor)
    assert zarr.open_consolidated(store)[name].filters
    src = ZarrStreamingSource(store, None, None, None, valid_range=(0, 200))
    np.testing.assert_array_equal(src.read_timesteps([0, 1])[..., 0].astype("f4"),
                                  np.float16(data / np.float32(200 + 1e-6)).astype("f4"))
    want = ZarrStreamingSource(plain, None, None, None, valid_range=(0, 200)).build_meta_info()
    got = src.build_meta_info()
    assert (got["transform"], got["timestamps"]) == (want["transform"], want["timestamps"])


@pytest.mark.parametrize("name", ["time", "latitude", "longitude"])
def test_coordinate_chunk_beyond_its_declared_size_is_refused(tmp_path, name):
    store, _ = codec_store(tmp_path, "zlib")
    edit_zarray(store, name, compressor={"id": "zlib", "level": 1})
    length = {"time": 2, "latitude": 8, "longitude": 8}[name]
    (Path(store) / name / "0").write_bytes(zlib.compress(bytes(8 * length + 1)))
    with pytest.raises(ValueError, match=rf"^Zarr array '{name}' chunk '0' decodes to more than the "
                                         rf"{8 * length} bytes of one chunk"):
        ZarrStreamingSource(store, None, None, None, valid_range=(0, 200))


# ---------------------------------------------------------------- filter chains and dtypes beyond their chunk

ASTYPE_WIDER = {"id": "astype", "encode_dtype": "|u1", "decode_dtype": "<c16"}
PACKBITS_PAIR = [{"id": "packbits"}, {"id": "astype", "encode_dtype": "|b1", "decode_dtype": "|u1"}]


def expanding_store(tmp_path, kind):
    """A small store whose chunk (an 8 x 8 frame of 256 bytes, a latitude of 64) zarr's own filters or an absent
    chunk of its dtype would expand to a GiB or more."""
    store = small_store(tmp_path, compressor=numcodecs.Zlib(level=1))
    chunk = Path(store) / "t2m" / "0.0.0"
    if kind == "astype-chain":  # six filters, each 16 times wider: 12 bytes of stream
        edit_zarray(store, "t2m", filters=[ASTYPE_WIDER] * 6)
        chunk.write_bytes(zlib.compress(bytes(64)))
    elif kind == "astype-chain-raw":
        edit_zarray(store, "t2m", filters=[ASTYPE_WIDER] * 6, compressor=None)
        chunk.write_bytes(bytes(64))
    elif kind == "packbits-chain":  # ten filters, each 8 times wider: 10 bytes of stream
        edit_zarray(store, "t2m", filters=[{"id": "packbits"}] * 10)
        chunk.write_bytes(zlib.compress(bytes(2)))
    elif kind == "packbits-bool-chain":  # types that chain, padding counts that do not
        edit_zarray(store, "t2m", dtype="|b1", filters=PACKBITS_PAIR * 9 + [{"id": "packbits"}])
        chunk.write_bytes(zlib.compress(bytes([0, 255])))
    elif kind == "fixedscaleoffset-latitude":  # eight filters on a coordinate, each 8 times wider
        fso = {"id": "fixedscaleoffset", "offset": 0, "scale": 1, "dtype": "<f8", "astype": "|u1"}
        edit_zarray(store, "latitude", filters=[fso] * 8, compressor=None)
        (Path(store) / "latitude" / "0").write_bytes(bytes(8))
    elif kind == "structured-dtype":  # 16 KiB a value, no chunk stored: zarr fills 1 GiB
        store = small_store(tmp_path, data=np.zeros((1, 256, 256), "f4"), name="wide.zarr",
                            lats=np.linspace(60, 50, 256), lons=np.linspace(0, 10, 256))
        edit_zarray(store, "t2m", dtype=",".join(["<f4"] * 4096))
        (Path(store) / "t2m" / "0.0.0").unlink()
    return store


EXPANDING = {
    "astype-chain": "Zarr array 't2m' has filters whose types do not chain: filter 1 (astype) decodes to '<c16', "
                    "where the array holds '<f4'; refusing to decode it.",
    "astype-chain-raw": "Zarr array 't2m' has filters whose types do not chain: filter 1 (astype) decodes to "
                        "'<c16', where the array holds '<f4'; refusing to decode it.",
    "packbits-chain": "Zarr array 't2m' has filters whose types do not chain: filter 1 (packbits) decodes to '|b1', "
                      "where the array holds '<f4'; refusing to decode it.",
    "packbits-bool-chain": "Zarr array 't2m' chunk '0.0.0' decodes at filter 19 (packbits) to more than the 2 bytes "
                           "of one chunk; refusing to decode it.",
    "fixedscaleoffset-latitude": "Zarr array 'latitude' has filters whose types do not chain: filter 2 "
                                 "(fixedscaleoffset) decodes to '<f8', where filter 1 (fixedscaleoffset) encodes to "
                                 "'|u1'; refusing to decode it.",
    "structured-dtype": "Zarr array 't2m' has a structured dtype; refusing to decode it.",
}


@pytest.mark.parametrize("call", list(BOUNDED_READS))
@pytest.mark.parametrize("kind", list(EXPANDING))
def test_filter_chains_and_dtypes_that_expand_are_refused_within_memory(tmp_path, kind, call):
    # zarr's own filters took 1.0-1.2 GiB for these stores (210 MiB for the latitude) before a reshape error,
    # and the structured dtype filled 1.1 GiB: each filter is held to what its declared types give one chunk, and
    # a dtype is one plain numeric type.
    store = expanding_store(tmp_path, kind)
    rc, out, peak = run_isolated(refusal_program(f"s = {store!r}; {BOUNDED_READS[call]}"))
    assert rc == 0, out
    assert "ValueError: " + EXPANDING[kind] in out, out
    if not SANITIZER:  # the sanitizer's shadow memory and quarantine inflate the peak
        assert peak < 100 * MiB, f"peak RSS {peak / MiB:.0f} MiB"
