"""ZarrStreamingSource and the encoder's Zarr loaders, on stores written by python3-zarr."""

from datetime import datetime

import numpy as np
import pytest
import zarr
from numcodecs import Pickle

from encoder_fixtures import days, reference_frames, write_zarr
from quorlib.encoder.compressor import QRVACompressor
from quorlib.encoder.cube_streams import ZarrStreamingSource

LATS_DESC = [41.0, 40.5, 40.0, 39.5]
LATS_ASC = LATS_DESC[::-1]
LONS = [10.0, 10.25, 10.5]
META_KEYS = ["timestamps", "t_norms", "crs", "transform", "trans_matrix", "width", "height", "n_bands", "bounds",
             "scale_factor", "source_units", "source_long_name", "source_variable", "source_zarr_path"]
WGS84 = ('GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],'
         'UNIT["degree",0.0174532925199433],AUTHORITY["EPSG","4326"]]')


@pytest.fixture
def raw():
    rng = np.random.default_rng(3)
    data = rng.integers(-50, 2500, size=(5, 4, 3)).astype("i2")
    data[1, 2, 1] = -9999  # declared fill value
    return data


@pytest.fixture
def store(tmp_path, raw):
    return write_zarr(tmp_path / "cube.zarr", raw, days(0, 1, 2, 3, 4), LATS_DESC, LONS,
                      var_attrs={"scale_factor": 0.1, "add_offset": 5.0, "_FillValue": -9999,
                                 "units": "K", "long_name": "air temperature"})


def source(path, variable=None, start=None, end=None, **kw):
    return ZarrStreamingSource(path, variable, start, end, **kw)


def test_source_properties_and_metadata(store, capsys):
    s = source(store, valid_range=(0, 200), dtype_np=np.float32)
    assert (s.n_timesteps, s.height, s.width, s.n_bands) == (5, 4, 3, 1)
    assert s.scale_factor == 0.1 and s._add_offset == 5.0 and s.valid_range == (0.0, 200.0)
    assert s._global_start_date == datetime(2024, 1, 1) and s._global_end_date == datetime(2024, 1, 5)
    meta = s.build_meta_info()
    assert list(meta) == META_KEYS
    assert meta["timestamps"][0] == "2024-01-01 00:00:00" and len(meta["timestamps"]) == 5
    assert meta["t_norms"] == [0.0, 0.25, 0.5, 0.75, 1.0]
    assert meta["crs"] == WGS84
    assert meta["transform"] == meta["trans_matrix"] == [0.25, 0.0, 9.875, 0.0, -0.5, 41.25]
    assert meta["bounds"] == [9.875, 39.25, 10.625, 41.25]
    assert (meta["width"], meta["height"], meta["n_bands"]) == (3, 4, 1)
    assert (meta["source_units"], meta["source_long_name"], meta["source_variable"]) == ("K", "air temperature", "t2m")
    assert meta["source_zarr_path"] == store
    # No frame was read before: the source counts the store's one fill value itself, as the band's nodata value:
    # an ordinary nodata pixel of its one band, without a line.
    assert capsys.readouterr().out == ""
    s.build_meta_info()
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("dtype", [np.float16, np.float32])
def test_read_timesteps_scales_clips_normalises(store, raw, dtype):
    s = source(store, valid_range=(0, 200), dtype_np=dtype)
    got = s.read_timesteps([3, 0, 3, 1])
    assert got.shape == (4, 4, 3, 1) and got.dtype == dtype
    want = reference_frames(raw[[3, 0, 3, 1]], 0.1, 5.0, 0.0, 200.0, dtype)
    fill = np.zeros(want.shape, bool)
    fill[3, 2, 1, 0] = True
    assert np.isnan(got[fill]).all()
    np.testing.assert_array_equal(got[~fill], want[~fill])
    assert got[~fill].min() >= 0.0 and got[~fill].max() == want.max() <= 1.0  # 200 and above are clipped
    assert s.read_timesteps(np.array([], dtype=np.int64)).shape == (0, 4, 3, 1)


def test_rows_come_out_north_up_whatever_the_latitude_order(tmp_path, raw):
    desc = source(write_zarr(tmp_path / "d.zarr", raw, days(0, 1, 2, 3, 4), LATS_DESC, LONS), valid_range=(-10, 3000))
    asc = source(write_zarr(tmp_path / "a.zarr", raw[:, ::-1, :], days(0, 1, 2, 3, 4), LATS_ASC, LONS),
                 valid_range=(-10, 3000))
    np.testing.assert_array_equal(asc.read_timesteps([0, 4]), desc.read_timesteps([0, 4]))
    assert asc.build_meta_info()["transform"] == desc.build_meta_info()["transform"]
    assert asc.build_meta_info()["bounds"] == [9.875, 39.25, 10.625, 41.25]
    assert asc._rows_flipped and not desc._rows_flipped


def test_read_timesteps_errors_in_order(store):
    with_range = source(store, valid_range=(0, 1))
    without = source(store)
    for s in (with_range, without):
        with pytest.raises(ValueError, match="^time_indices must be 1-D$"):
            s.read_timesteps(2)
        with pytest.raises(ValueError, match="^time_indices must be 1-D$"):
            s.read_timesteps([[0, 1]])
        with pytest.raises(IndexError, match=r"^time_indices out of range \[0, 5\)$"):
            s.read_timesteps([0, 5])
        with pytest.raises(IndexError, match=r"out of range"):
            s.read_timesteps([-1])
    with pytest.raises(ValueError, match=r"^read_timesteps requires valid_range to be set \(used as normalisation "
                                         r"endpoints to keep values within fp16 range\)\.$"):
        without.read_timesteps([0])
    assert without.valid_range is None and len(without.build_meta_info()) == 14


def test_time_selection_and_dates(store, capsys):
    s = source(store, None, datetime(2024, 1, 2), "2024-01-04", valid_range=(0, 200))
    assert s.n_timesteps == 2  # [start, end): labels 2024-01-02 and 2024-01-03
    meta = s.build_meta_info()
    assert meta["timestamps"] == ["2024-01-02 00:00:00", "2024-01-03 00:00:00"]
    assert meta["t_norms"] == [0.0, 0.5]
    assert s._global_end_date == "2024-01-04"
    # Frame 0 of the selection is store frame 1.
    np.testing.assert_array_equal(s.read_timesteps([0]), source(store, valid_range=(0, 200)).read_timesteps([1]))
    late = source(store, None, datetime(2024, 1, 3), None)
    assert late.n_timesteps == 3
    with pytest.raises(ValueError, match=r"^Empty time slice for variable 't2m' between 2025-01-01 00:00:00 and None$"):
        source(store, None, datetime(2025, 1, 1), None)
    narrow = source(store, None, datetime(2024, 1, 2), datetime(2024, 1, 3), valid_range=(0, 1))
    narrow.build_meta_info()
    assert narrow.n_timesteps == 1
    # A global range that does not cover every label clamps with a warning.
    s2 = source(store, None, None, datetime(2024, 1, 3))
    assert s2.n_timesteps == 2
    capsys.readouterr()


def test_cf_time_units(tmp_path, raw):
    path = write_zarr(tmp_path / "cf.zarr", raw, np.array([0, 12, 24, 36, 48], "i4"), LATS_DESC, LONS,
                      time_attrs={"units": "hours since 2023-12-31 12:00:00", "calendar": "proleptic_gregorian"})
    meta = source(path).build_meta_info()
    assert meta["timestamps"] == ["2023-12-31 12:00:00", "2024-01-01 00:00:00", "2024-01-01 12:00:00",
                                  "2024-01-02 00:00:00", "2024-01-02 12:00:00"]


def test_variable_resolution(tmp_path, raw):
    two = write_zarr(tmp_path / "two.zarr", raw, days(0, 1, 2, 3, 4), LATS_DESC, LONS,
                     extra={"precip": (raw, {})})
    with pytest.raises(ValueError, match=r"^Zarr store contains 2 data variables \['precip', 't2m'\]; "
                                         r"specify zarr_variable in the config\.$"):
        source(two)
    with pytest.raises(KeyError, match=r"Variable 'snow' not in Zarr store; available: \['precip', 't2m'\]"):
        source(two, "snow")
    assert source(two, "precip")._variable == "precip"
    assert ZarrStreamingSource._resolve_variable(zarr.open_consolidated(two, mode="r"), "t2m") == "t2m"

    empty = zarr.open_group(str(tmp_path / "empty.zarr"), mode="w")
    empty.create_dataset("time", data=np.zeros(1, "i8")).attrs["_ARRAY_DIMENSIONS"] = ["time"]
    zarr.consolidate_metadata(str(tmp_path / "empty.zarr"))
    with pytest.raises(ValueError, match=r"^Zarr store contains 0 data variables \[\]"):
        source(str(tmp_path / "empty.zarr"))


@pytest.mark.parametrize("kwargs, error", [
    ({"zarr_path": 5}, TypeError),
    ({"variable": 3}, TypeError),
    ({"scale_factor": "0.1"}, TypeError),
    ({"valid_range": (1,)}, IndexError),
    ({"valid_range": (5, 1)}, ValueError),
    ({"global_start_date": 20240101}, TypeError),
])
def test_constructor_argument_errors(store, kwargs, error):
    args = {"zarr_path": store, "variable": None, "global_start_date": None, "global_end_date": None}
    args.update(kwargs)
    with pytest.raises(error):
        ZarrStreamingSource(**args)


def test_big_endian_store_and_missing_store(tmp_path, raw):
    path = write_zarr(tmp_path / "be.zarr", raw.astype(">i2"), days(0, 1, 2, 3, 4), LATS_DESC, LONS,
                      var_attrs={"scale_factor": 0.1})
    np.testing.assert_array_equal(source(path, valid_range=(0, 300)).read_timesteps([2]),
                                  reference_frames(raw[[2]], 0.1, 0.0, 0.0, 300.0, np.float16))
    with pytest.raises(FileNotFoundError, match="No such Zarr store"):
        source(str(tmp_path / "missing.zarr"))


def test_integer_scale_factor_overrides_the_attribute(store, raw):
    s = source(store, scale_factor=2, valid_range=(0, 10000))
    assert s.scale_factor == 2.0 and isinstance(s.scale_factor, float)
    got = s.read_timesteps([0])
    np.testing.assert_array_equal(got, reference_frames(raw[[0]], 2.0, 5.0, 0.0, 10000.0, np.float16))


def test_stores_that_could_run_code_are_refused(tmp_path, raw):
    write_zarr(tmp_path / "p.zarr", raw, days(0, 1, 2, 3, 4), LATS_DESC, LONS)
    pickled = zarr.open_group(str(tmp_path / "p.zarr"), mode="a")
    obj = pickled.create_dataset("labels", shape=(2,), dtype=object, object_codec=Pickle())
    obj[:] = ["a", "b"]
    zarr.consolidate_metadata(str(tmp_path / "p.zarr"))
    # An object array that the source does not read does not stand in its way.
    assert source(str(tmp_path / "p.zarr"), "t2m").n_timesteps == 5
    # One that it reads is refused before it is opened.
    lat = pickled.create_dataset("latitude", shape=(4,), dtype=object, object_codec=Pickle(), overwrite=True)
    lat[:] = LATS_DESC
    lat.attrs["_ARRAY_DIMENSIONS"] = ["latitude"]
    zarr.consolidate_metadata(str(tmp_path / "p.zarr"))
    with pytest.raises(ValueError, match=r"^Zarr array 'latitude' has an object dtype; refusing to decode it\.$"):
        source(str(tmp_path / "p.zarr"), "t2m")

    filtered = write_zarr(tmp_path / "f.zarr", raw, days(0, 1, 2, 3, 4), LATS_DESC, LONS, filters=[Pickle()])
    with pytest.raises(ValueError, match=r"^Zarr array 't2m' uses the codec 'pickle', which is not a numeric codec"):
        source(filtered)


# ---------------------------------------------------------------- encoder loaders


def encoder(**kw):
    return QRVACompressor(train_mode="native_cpu", **kw)


def test_in_memory_load_matches_the_stream_value_for_value(store, capsys):
    c = encoder(train_dtype="float16")
    vol, mask = c.load_dataset_zarr(store, valid_range=(0, 200))
    out = capsys.readouterr().out
    assert ">>> Using Zarr In-Memory Loader (variable=None) <<<\n" in out
    assert "  Loading full volume into RAM: (5, 4, 3, 1) float16 ~0.0 GB, normalised to [0, 1] by valid_range\n" in out
    assert vol is c.volume and mask is c.nodata_mask_vol
    assert vol.shape == (5, 4, 3, 1) and vol.dtype == np.float16 and vol.flags.c_contiguous
    stream = source(store, valid_range=(0, 200)).read_timesteps(np.arange(5))
    nan = np.isnan(stream[..., 0])
    np.testing.assert_array_equal(mask, nan)
    assert mask.sum() == 1 and vol[mask].tolist() == [[0.0]]
    np.testing.assert_array_equal(vol[~nan], stream[~nan])
    assert c.channel_ranges == [[0.0, 200.0]] and c.meta_info["data_range"] is c.channel_ranges
    assert c.meta_info["use_log"] is False and c.meta_info["scale_factor"] == 0.1
    assert c.trans_matrix == c.meta_info["transform"]
    assert list(c.meta_info)[:14] == META_KEYS


def test_in_memory_load_requires_a_valid_range(store, capsys):
    c = encoder()
    with pytest.raises(ValueError, match=r"^load_dataset_zarr requires input_valid_range \(used as both physical-unit "
                                         r"clip and normalisation endpoints\)\. Pass it as the keyword "
                                         r"valid_range=\(low, high\), in the variable's physical units\.$"):
        c.load_dataset_zarr(store, variable="t2m")
    assert capsys.readouterr().out.endswith(">>> Using Zarr In-Memory Loader (variable='t2m') <<<\n")
    assert c.volume is None and c.meta_info == {}


@pytest.mark.parametrize("use_log", [False, True])
def test_in_memory_zarr_cube_keeps_its_physical_range(store, use_log):
    c = encoder()
    vol, _ = c.load_dataset_zarr(store, valid_range=(0, 10000))
    before = vol.copy()
    c.prepare_training_data_optimized(use_log=use_log)
    f32 = np.float32
    if use_log:
        lo, hi = np.log1p(f32(0)), np.log1p(f32(10000))
        assert c.meta_info["data_range"] == [[float(lo), float(hi)]]
        phys = before * f32(10000 + 1e-6) + f32(0)
        want = (np.log1p(phys) - lo) / f32(float(hi - lo) + 1e-6)
        np.testing.assert_allclose(c.cpu_values[:, 0], want.reshape(-1), rtol=0, atol=2e-7)
    else:
        assert c.meta_info["data_range"] == [[0.0, 10000.0]]
        np.testing.assert_array_equal(c.cpu_values[:, 0], before.reshape(-1))
    assert c.cpu_mask.sum() == 5 * 12 - 1


def test_streaming_attach_prepare_and_build(store, capsys, monkeypatch):
    monkeypatch.setenv("QUORLIB_NATIVE_PREP_THREADS", "0")  # only the in-memory branch reads it
    c = encoder()
    assert c.load_dataset_zarr_streaming(store, scale_factor=0.5) is None
    out = capsys.readouterr().out
    assert out.splitlines()[-3:] == [">>> Using Zarr Streaming Mode (variable=None) <<<",
                                     "Warning: the variable declares scale_factor 0.1 and add_offset 5.0; the load "
                                     "applies the scale_factor given, 0.5, in place of the declared one: it reads the "
                                     "stored values times 0.5 plus 5.0.",
                                     "  Streaming source: 5 timesteps, 4 x 3 grid, 1 channel(s)"]
    assert c.volume is None and c.meta_info["scale_factor"] == 0.5 and "data_range" not in c.meta_info
    with pytest.raises(ValueError, match="^native streaming requires input_valid_range$"):
        c.prepare_training_data_optimized()

    c.load_dataset_zarr_streaming(store, "t2m", valid_range=(0, 10000))
    c.prepare_training_data_optimized(use_log=True, block_size=(2, 2))
    out = capsys.readouterr().out
    assert out.endswith(" -> Native streaming spatial cache: Shape (4, 2)\nReady for Native Streaming Training.\n")
    assert c.cpu_values is None and c.cpu_mask is None
    assert c.meta_info["data_range"] == [[0.0, float(np.log1p(np.float32(10000)))]]
    assert c.meta_info["use_log"] is True and c.meta_info["block_size"] == [2, 2]
    assert c.meta_info["pixel_norm_params"] == {"H": 2, "W": 2}
    assert (c.meta_info["height"], c.meta_info["width"]) == (2, 2)
    assert c.meta_info["original_shape"] == [5, 4, 3, 1] and c.meta_info["padded_shape"] == [5, 4, 4, 1]
    np.testing.assert_array_equal(c.xyz_cache, np.array([[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]],
                                                        np.float32))
    assert c.time_lut.dtype == np.float32 and c.time_lut.tolist() == [0.0, 0.25, 0.5, 0.75, 1.0]
    c.prepare_training_data_optimized(block_size=(2, 2))  # repeatable, nothing is consumed
    model = c.build_qrva_model(12, 4, 2, 2.0, 2, 10, 2, 2, 2.0, 2, 1.0, 16, 1, block_size=(2, 2))
    assert model.output_dim == 4 and model.forward(np.array([[0.25, 0.25, 0.5]], np.float32)).shape == (1, 4)


def test_lat_lon_store_is_refused_before_its_values_are_read(tmp_path, capsys):
    root = zarr.open_group(str(tmp_path / "latlon.zarr"), mode="w")
    for name, values in (("time", np.asarray(days(0, 1))), ("lat", [41.0, 40.5, 40.0]), ("lon", [10.0, 10.5])):
        root.create_dataset(name, data=np.asarray(values)).attrs["_ARRAY_DIMENSIONS"] = [name]
    v = root.create_dataset("t2m", data=np.ones((2, 3, 2), np.float32), chunks=(1, 3, 2))
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "lat", "lon"]
    zarr.consolidate_metadata(str(tmp_path / "latlon.zarr"))
    c = encoder()
    with pytest.raises(KeyError, match=r"Zarr store has no 'longitude' coordinate \(the store has: lat, lon, t2m, "
                                       r"time\)"):
        c.load_dataset_zarr(str(tmp_path / "latlon.zarr"), variable="t2m", valid_range=(0, 10))
    assert "Loading full volume" not in capsys.readouterr().out and c.volume is None


def every(first, minutes, count):
    """`count` datetime64[ns] labels `minutes` apart from `first`."""
    return np.datetime64(first, "ns") + np.arange(count) * np.timedelta64(minutes, "m")


@pytest.mark.parametrize("load", ["in memory", "streaming"])
@pytest.mark.parametrize("labels, start, end, first, last, line", [
    # The end is exclusive: an end on the last frame's date leaves that frame out, and says so.
    (days(0, 1, 2, 3, 4), "2024-01-01", "2024-01-05", "2024-01-01 00:00:00", "2024-01-04 00:00:00",
     "Warning: 1 of the store's 5 time step(s) fall outside [2024-01-01 00:00:00, 2024-01-05 00:00:00) and are "
     "left out."),
    (days(0, 1, 2, 3, 4), "2024-01-02", "2024-01-04", "2024-01-02 00:00:00", "2024-01-03 00:00:00",
     "Warning: 3 of the store's 5 time step(s) fall outside [2024-01-02 00:00:00, 2024-01-04 00:00:00) and are "
     "left out."),
    (days(0, 1, 2, 3, 4), "2024-01-01", "2024-01-06", "2024-01-01 00:00:00", "2024-01-05 00:00:00", None),
    # Every label t with start <= t < end is kept, whatever the spacing: the half hour before a whole-hour end,
    # and the last whole hour before an end off the hour.
    (every("2024-01-01T18:30", 30, 6), "2024-01-01 19:00", "2024-01-01 21:00", "2024-01-01 19:00:00",
     "2024-01-01 20:30:00",
     "Warning: 2 of the store's 6 time step(s) fall outside [2024-01-01 19:00:00, 2024-01-01 21:00:00) and are "
     "left out."),
    (every("2024-01-01T18:00", 60, 24), "2024-01-01 19:00", "2024-01-02 16:30", "2024-01-01 19:00:00",
     "2024-01-02 16:00:00",
     "Warning: 2 of the store's 24 time step(s) fall outside [2024-01-01 19:00:00, 2024-01-02 16:30:00) and are "
     "left out."),
], ids=["daily-end-on-last", "daily-inner", "daily-all", "half-hourly", "hourly-end-off-the-hour"])
def test_a_time_selection_keeps_start_to_before_end_and_names_what_it_leaves_out(tmp_path, capsys, load, labels,
                                                                                  start, end, first, last, line):
    rng = np.random.default_rng(11)
    store = write_zarr(tmp_path / "cube.zarr", rng.integers(0, 200, size=(len(labels), 4, 3)).astype("i2"),
                       labels, LATS_DESC, LONS)
    c = QRVACompressor("float32", start, end, "native_cpu")
    if load == "in memory":
        c.load_dataset_zarr(store, "t2m", None, (0, 200))
    else:
        c.load_dataset_zarr_streaming(store, "t2m", None, (0, 200))
    out = capsys.readouterr().out.splitlines()
    assert [x for x in out if "time step(s)" in x] == ([line] if line else [])
    stamps = c.meta_info["timestamps"]
    assert (stamps[0], stamps[-1]) == (first, last)
    kept = [str(t).replace("T", " ")[:19] for t in labels
            if np.datetime64(start) <= t < np.datetime64(end)]
    assert stamps == kept
