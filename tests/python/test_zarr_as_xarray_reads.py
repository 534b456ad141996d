"""Every path that reads a Zarr store decodes it as xarray's open_zarr does.

Each case writes a small store the way a real producer does (xarray, through NetCDF where that is how such stores
come about, or another tool where xarray cannot write the store but reads it); each path (the in-memory load, the
streaming load, the tensor encoder's loads) reads it, and what it reads is compared with xarray's own decode of the
same store, `xr.open_zarr(store)` with its defaults: the values (clipped to the valid range and normalised by it, as
every path hands them to training), where the gaps are, the georeference of the coordinates and the dates of the
frames (xarray gives numpy datetimes, or cftime dates where the calendar or the years call for them: compared as
dates). Where xarray leaves a value undefined (a chunk never written to an array without a fill value, which zarr
leaves as memory happens to be), the reference is a gap. A store whose dates are no Gregorian dates (calendars
such as noleap) is refused by every path, with the same line.
"""

import json
import os
import warnings
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
zarr = pytest.importorskip("zarr")
cftime = pytest.importorskip("cftime")

from quorlib.encoder.compressor import QRVACompressor  # noqa: E402


@dataclass
class Case:
    name: str
    write: Callable  # (path) -> None: writes the store at path
    valid_range: tuple = (0.0, 1.0)
    lines: Optional[list] = None  # the warning lines every path prints, where the case lists them
    refused: Optional[str] = None  # the line of a store that every path refuses


def warnings_of(text):
    return [line for line in text.splitlines() if line.startswith("Warning: ") and "Date" not in line]


def grid(frames, lats, lons, values, start="2020-01-01", freq="D"):
    """A Dataset of one variable `t2m` (time, latitude, longitude) over the given coordinates."""
    times = np.array([np.datetime64(start, "D") + np.timedelta64(k * (31 if freq == "M" else 1), "D")
                      for k in range(frames)], "datetime64[ns]")
    return xr.Dataset({"t2m": (("time", "latitude", "longitude"), values)},
                      coords={"time": times, "latitude": lats, "longitude": lons})


# ---------------------------------------------------------------- producers


def unsigned_bytes_from_netcdf3(path):
    """Bytes a NetCDF-3 file held as signed with _Unsigned = "true", copied to Zarr by xarray."""
    rng = np.random.default_rng(11)
    data = rng.integers(0, 255, size=(3, 4, 5)).astype(np.uint8)
    data[0, 0] = [10, 200, 255, 128, 127]
    data[0, 1, 0] = 0
    data[1, 2, 3] = 255  # the fill value
    pytest.importorskip("scipy")  # xarray's NetCDF-3 writer
    nc = str(path) + ".nc"
    grid(3, [41.0, 40.5, 40.0, 39.5], [10.0, 10.25, 10.5, 10.75, 11.0], data).to_netcdf(
        nc, engine="scipy", encoding={"t2m": {"dtype": "i1", "_Unsigned": "true", "_FillValue": -1}})
    with xr.open_dataset(nc, engine="scipy") as ds:
        ds.to_zarr(path)


def unsigned_shorts_scaled(path):
    """Scaled shorts with _Unsigned = "true", through NetCDF-3: counts above 32767 are stored negative."""
    counts = np.random.default_rng(12).integers(0, 65000, size=(2, 3, 4)).astype(np.uint16)
    counts[0, 0, 0] = 60000  # stored as -5536
    physical = counts * 0.001
    physical[1, 1, 1] = np.nan  # the fill value
    pytest.importorskip("scipy")  # xarray's NetCDF-3 writer
    nc = str(path) + ".nc"
    grid(2, [10.0, 10.5, 11.0], [5.0, 5.5, 6.0, 6.5], physical).to_netcdf(
        nc, engine="scipy", encoding={"t2m": {"dtype": "i2", "_Unsigned": "true", "_FillValue": -1,
                                               "scale_factor": 0.001}})
    with xr.open_dataset(nc, engine="scipy") as ds:
        ds.to_zarr(path)


def signed_bytes_stored_unsigned(path):
    """Unsigned bytes that declare _Unsigned = "false": signed values."""
    data = np.array([[[250, 5, 128], [127, 0, 255]]], np.uint8)
    ds = grid(1, [1.0, 0.0], [0.0, 1.0, 2.0], data)
    ds.t2m.attrs["_Unsigned"] = "false"
    ds.to_zarr(path)


def monthly_temperature(rng, frames, height, width):
    """A seasonal temperature in degrees Celsius over a small grid, land pixels (a fixed block) missing."""
    y, x = np.mgrid[0:height, 0:width]
    t = np.arange(frames)[:, None, None]
    temp = (15 - 0.8 * y + 10 * np.sin(2 * np.pi * (t - 3) / 12) + rng.normal(0, 0.3, (frames, height, width)))
    temp = temp.astype(np.float32)
    temp[:, :2, :3] = np.nan
    return temp


def drop_chunks(path, var, frames):
    """Removes the chunks of `frames` of `var`: what a region write that stopped before them leaves."""
    for name in os.listdir(os.path.join(path, var)):
        if not name.startswith(".") and int(name.split(".")[0]) in frames:
            os.remove(os.path.join(path, var, name))


def unfinished_months_missing_value(path):
    """Twelve months with CF missing_value and no fill value (zarr's fill_value null), written month by month into
    a variable made beside xarray's coordinates; months 7 to 12 never written."""
    temp = monthly_temperature(np.random.default_rng(13), 12, 6, 8)
    temp[np.isnan(temp)] = -999.0
    grid(12, np.linspace(50, 47.5, 6), np.linspace(5, 8.5, 8), temp, freq="M").drop_vars("t2m").to_zarr(
        path, consolidated=False)
    v = zarr.open_group(str(path)).create_dataset("t2m", shape=temp.shape, chunks=(1, 6, 8), dtype="f4",
                                                  fill_value=None)
    v.attrs.update({"_ARRAY_DIMENSIONS": ["time", "latitude", "longitude"], "missing_value": -999.0,
                    "units": "degC"})
    for month in range(6):
        v[month] = temp[month]
    zarr.consolidate_metadata(str(path))


def unfinished_months_nested_ints(path):
    """Scaled shorts with CF missing_value (xarray then writes no fill value) in chunks of two months and half the
    rows, two of them never written."""
    temp = monthly_temperature(np.random.default_rng(14), 6, 6, 4)
    ds = grid(6, np.linspace(47.5, 50, 6), np.linspace(5, 6.5, 4), temp, freq="M")
    ds.to_zarr(path, encoding={"t2m": {"dtype": "i2", "scale_factor": 0.01, "missing_value": -32768,
                                       "chunks": (2, 3, 4)}})
    os.remove(os.path.join(str(path), "t2m", "1.1.0"))
    os.remove(os.path.join(str(path), "t2m", "2.0.0"))


def unfinished_months_with_fill_value(path):
    """Months never written to an array with a fill value: zarr reads them as the fill value, xarray as gaps."""
    temp = monthly_temperature(np.random.default_rng(15), 6, 4, 5)
    ds = grid(6, np.linspace(50, 49.25, 4), np.linspace(5, 6, 5), temp, freq="M")
    ds.to_zarr(path, encoding={"t2m": {"dtype": "i2", "scale_factor": 0.01, "_FillValue": -32768,
                                       "chunks": (1, 4, 5)}})
    drop_chunks(str(path), "t2m", range(3, 6))


def float32_grid(lat0, lon0, step, height, width, ascending=False):
    lats = (lat0 + (1 if ascending else -1) * step * np.arange(height)).astype(np.float32)
    lons = (lon0 + step * np.arange(width)).astype(np.float32)
    return lats, lons


def hundredth_degree_float32_near_170e(path):
    """A 0.01 degree grid near 170 degrees east, latitude and longitude stored as float32."""
    lats, lons = float32_grid(-20.0, 169.95, 0.01, 5, 16)
    sst = (25 + np.random.default_rng(16).normal(0, 0.5, (2, 5, 16))).astype(np.float32)
    grid(2, lats, lons, sst).to_zarr(path)


def thirty_arc_seconds_float32(path):
    """A 30 arc-second grid near the antimeridian, latitudes ascending, stored as float32."""
    lats, lons = float32_grid(60.0, 179.9, 1 / 120, 6, 12, ascending=True)
    elev = np.random.default_rng(17).uniform(0, 900, (2, 6, 12)).astype(np.float32)
    grid(2, lats, lons, elev).to_zarr(path)


# Stores that differ in how their time axis is declared.

LATS = [1.0, 0.0]
LONS = [0.0, 1.0]
VALID_RANGE = (0.0, 1.0)


def cube(frames):
    return np.random.default_rng(7).random((frames, len(LATS), len(LONS))).astype("f4")


def xarray_store(path, times, time_attrs=None, time_encoding=None):
    """A store written by xarray: `times` as numbers with their CF attributes, or as dates that xarray encodes
    (with `time_encoding` for its units and calendar)."""
    ds = xr.Dataset({"t2m": (("time", "latitude", "longitude"), cube(len(times)))},
                    coords={"time": ("time", times, dict(time_attrs or {})), "latitude": LATS, "longitude": LONS})
    if time_encoding:
        ds.time.encoding.update(time_encoding)
    ds.to_zarr(str(path), mode="w")
    return str(path)


def zarr_store(path, times):
    """A store of another tool that xarray reads: `times` as they are, with xarray's dimension names."""
    g = zarr.open_group(str(path), mode="w")
    for name, values in (("time", np.asarray(times)), ("latitude", np.asarray(LATS)),
                         ("longitude", np.asarray(LONS))):
        # No fill value: xarray would read a coordinate value equal to it as missing.
        g.create_dataset(name, data=values, fill_value=None).attrs["_ARRAY_DIMENSIONS"] = [name]
    g.create_dataset("t2m", data=cube(len(times))).attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    zarr.consolidate_metadata(str(path))
    return str(path)


def longitude_before_latitude(path):
    """A variable laid out (time, longitude, latitude), both coordinates evenly spaced, as xarray writes it."""
    values = np.random.default_rng(14).random((3, 8, 6)).astype(np.float32)
    grid(3, np.linspace(50, 47.5, 6), np.linspace(5, 8.5, 8), values.transpose(0, 2, 1)).transpose(
        "time", "longitude", "latitude").to_zarr(path)


# ---------------------------------------------------------------- cuts that keep their chunks
# xarray keeps a store's chunks through isel(...).to_zarr(out) and through appends: a cut of a few steps or of a
# region declares chunks of 70-190 MiB decoded over an array of kilobytes to a few megabytes. Such a chunk holds at
# most 256 MiB, and every path reads it as xarray does.


def cut_of_a_store(path, shape, chunks, dtype="f4", step="D", **cut):
    """isel(**cut) of a store of `shape` chunked by `chunks`, written by xarray with the chunks it keeps. The
    source holds random values where the cut lies and NaN elsewhere (so that it compresses to little)."""
    frames, height, width = shape
    values = np.full(shape, np.nan, dtype)
    keep = tuple(cut.get(d, slice(None)) for d in ("time", "latitude", "longitude"))
    values[keep] = np.random.default_rng(21).random(values[keep].shape).astype(dtype)
    times = np.datetime64("2021-01-01T00", "h") + np.arange(frames) * np.timedelta64(1, step)
    ds = xr.Dataset({"t2m": (("time", "latitude", "longitude"), values)},
                    coords={"time": times.astype("M8[ns]"), "latitude": np.linspace(90, -90, height),
                            "longitude": np.linspace(0, 360, width, endpoint=False)})
    src = str(path) + ".src"
    ds.to_zarr(src, encoding={"t2m": {"chunks": chunks}})
    with xr.open_zarr(src) as full:
        full.isel(**cut).to_zarr(path)


def hourly_store_appended(path, steps, chunks=(8760, 32, 64)):
    """An hourly store written a step at a time by xarray (to_zarr, then to_zarr(append_dim="time"))."""
    ds = xr.Dataset({"t2m": (("time", "latitude", "longitude"),
                             np.random.default_rng(22).random((steps,) + chunks[1:]).astype("f4"))},
                    coords={"time": (np.datetime64("2021-01-01T00", "h") + np.arange(steps)).astype("M8[ns]"),
                            "latitude": np.linspace(60, 40, chunks[1]), "longitude": np.linspace(0, 30, chunks[2])})
    ds.isel(time=[0]).to_zarr(path, encoding={"t2m": {"chunks": chunks}, "time": {"units": "hours since 2021-01-01"}})
    for k in range(1, steps):
        ds.isel(time=[k]).to_zarr(path, append_dim="time")


ERA5_HOURS = dict(shape=(24, 721, 1440), chunks=(24, 721, 1440), step="h")
YEAR_OF_DAYS = dict(shape=(365, 180, 360), chunks=(365, 180, 360))

CUT_CASES = [
    Case("1 step of 24-hour chunks", lambda p: cut_of_a_store(p, **ERA5_HOURS, time=slice(0, 1)), lines=[]),
    Case("2 steps of 24-hour chunks", lambda p: cut_of_a_store(p, **ERA5_HOURS, time=slice(0, 2)), lines=[]),
    Case("a 10 x 10 degree region of 24-hour chunks",
         lambda p: cut_of_a_store(p, **ERA5_HOURS, latitude=slice(160, 200), longitude=slice(40, 80)), lines=[]),
    Case("10 days of yearly chunks", lambda p: cut_of_a_store(p, **YEAR_OF_DAYS, time=slice(0, 10)), lines=[]),
    Case("31 days of yearly chunks", lambda p: cut_of_a_store(p, **YEAR_OF_DAYS, time=slice(0, 31)), lines=[]),
    Case("10 days of yearly float64 chunks",
         lambda p: cut_of_a_store(p, **YEAR_OF_DAYS, dtype="f8", time=slice(0, 10)), lines=[]),
    Case("45 days of yearly float64 chunks",
         lambda p: cut_of_a_store(p, **YEAR_OF_DAYS, dtype="f8", time=slice(0, 45)), lines=[]),
    Case("January of an hourly year",
         lambda p: cut_of_a_store(p, (8760, 32, 64), (8760, 32, 64), step="h", time=slice(0, 744)), lines=[]),
    Case("an hourly store appended, 1 step", lambda p: hourly_store_appended(p, 1), lines=[]),
    Case("an hourly store appended, 2 steps", lambda p: hourly_store_appended(p, 2), lines=[]),
]


UNWRITTEN_LINE = ("Warning: {} value(s) of the Zarr store that were never written (chunks absent from an array "
                  "without a fill value) are gaps, left out of training.")

CASES = [
    Case("unsigned bytes from NetCDF-3", unsigned_bytes_from_netcdf3, (0.0, 255.0), []),
    Case("unsigned bytes in a signed range", unsigned_bytes_from_netcdf3, (-128.0, 255.0)),
    Case("unsigned shorts scaled", unsigned_shorts_scaled, (0.0, 70.0), []),
    Case("signed bytes stored unsigned", signed_bytes_stored_unsigned, (-128.0, 127.0), []),
    Case("months never written, missing_value", unfinished_months_missing_value, (-40.0, 50.0),
         [UNWRITTEN_LINE.format(6 * 6 * 8)]),
    Case("chunks never written, scaled shorts", unfinished_months_nested_ints, (-40.0, 50.0),
         [UNWRITTEN_LINE.format(2 * 3 * 4 * 2)]),
    Case("months never written, fill value", unfinished_months_with_fill_value, (-40.0, 50.0), []),
    Case("0.01 degree float32 grid near 170E", hundredth_degree_float32_near_170e, (0.0, 40.0), []),
    Case("30 arc-second float32 grid", thirty_arc_seconds_float32, (0.0, 1000.0), []),
    # A reanalysis's time axis, counted in hours from the Julian 0001-01-01 of the standard calendar.
    Case("standard calendar from year 1",
         lambda p: xarray_store(p, np.array([17067072.0, 17067816.0, 17068512.0]),
                                {"units": "hours since 1-1-1 00:00:0.0", "calendar": "standard"})),
    # The same dates as xarray encodes them in those units ("hours since 0001-1-1T00:00:0.0").
    Case("xarray's encoding from year 1",
         lambda p: xarray_store(p, np.array(["1948-01-01", "1948-02-01", "1948-03-01"], "M8[ns]"),
                                time_encoding={"units": "hours since 1-1-1 00:00:0.0", "calendar": "standard",
                                               "dtype": "f8"})),
    Case("no calendar attribute",
         lambda p: xarray_store(p, np.array([365237, 365238], "i8"), {"units": "days since 1000-01-01"})),
    Case("gregorian across the change of calendar",
         lambda p: xarray_store(p, np.array([0, 1, 2], "i4"),
                                {"units": "days since 1582-10-04", "calendar": "gregorian"})),
    Case("proleptic_gregorian stays proleptic",
         lambda p: xarray_store(p, np.array([0.0, 365242.0]),
                                {"units": "days since 1000-01-01", "calendar": "proleptic_gregorian"})),
    # Dates before 1582 as xarray writes cftime dates: the Julian 1500-02-29 lies between the first two.
    Case("Julian dates written by xarray",
         lambda p: xarray_store(p, [cftime.DatetimeGregorian(1500, 2, 28), cftime.DatetimeGregorian(1500, 3, 1),
                                    cftime.DatetimeGregorian(1582, 10, 4), cftime.DatetimeGregorian(1582, 10, 15)])),
    # References given to the hour, or to the hour and minute (ISO 8601's reduced forms).
    Case("a reference to the hour",
         lambda p: xarray_store(p, np.array([0, 6, 30], "i4"), {"units": "hours since 2020-01-05T06",
                                                                "calendar": "standard"})),
    Case("a reference to the hour, with a space",
         lambda p: xarray_store(p, np.array([0.0, 1.5]), {"units": "hours since 2020-01-05 06",
                                                          "calendar": "proleptic_gregorian"})),
    Case("a reference to the minute",
         lambda p: xarray_store(p, np.array([0, 90, 1440], "i8"), {"units": "minutes since 2020-01-05T06:30"})),
    Case("a reference to the hour with a zone",
         lambda p: xarray_store(p, np.array([0, 1], "i4"), {"units": "hours since 2020-01-05T06Z",
                                                            "calendar": "gregorian"})),
    Case("the days across the change of calendar, from before it",
         lambda p: xarray_store(p, np.array([3, 4, 5], "i4"), {"units": "days since 1582-10-01",
                                                               "calendar": "standard"})),
    Case("datetime64 in months", lambda p: zarr_store(p, np.array([-1, 0, 30], "M8[M]"))),
    Case("datetime64 in years", lambda p: zarr_store(p, np.array([0, 1, 30], "M8[Y]"))),
    Case("datetime64 in weeks", lambda p: zarr_store(p, np.array([-2, 0, 1, 30], "M8[W]"))),
    Case("noleap calendar",
         lambda p: xarray_store(p, np.array([0.0, 1.0]), {"units": "days since 2001-02-28", "calendar": "noleap"}),
         refused="unsupported time calendar 'noleap'"),
    Case("360_day calendar",
         lambda p: xarray_store(p, np.array([0.0, 1.0]), {"units": "days since 2001-02-28", "calendar": "360_day"}),
         refused="unsupported time calendar '360_day'"),
    Case("a Julian day without a Gregorian date",
         lambda p: xarray_store(p, np.array([0, 1], "i4"), {"units": "days since 1500-02-28", "calendar": "standard"}),
         refused=r"time coordinate holds 1500-02-29 of the standard calendar"),
    # xarray reads any order of the axes; the readers take theirs, and say how to give it.
    Case("longitude before latitude", longitude_before_latitude,
         refused=r"^Zarr variable 't2m' is laid out \(time, longitude, latitude\); the Zarr readers take \(time, "
                 r"latitude, longitude\): transpose it with ds\.transpose\('time', 'latitude', 'longitude'\)"
                 r"\.to_zarr\(out\)$"),
]


# ---------------------------------------------------------------- the reference


def never_written(store, var, shape):
    """The values of `var` that no stored chunk holds, when its array declares no fill value."""
    zarray = json.loads(open(os.path.join(store, var, ".zarray")).read())
    absent = np.zeros(shape, bool)
    if zarray["fill_value"] is not None:
        return absent
    chunks = zarray["chunks"]
    stored = set(os.listdir(os.path.join(store, var)))
    for index in np.ndindex(*[-(-n // c) for n, c in zip(shape, chunks)]):
        if ".".join(map(str, index)) not in stored:
            absent[tuple(slice(i * c, (i + 1) * c) for i, c in zip(index, chunks))] = True
    return absent


def xarray_reads(store, valid_range):
    """What xarray decodes: normalised values north-up (NaN for gaps) and the transform of the grid."""
    with xr.open_zarr(store) as ds:
        (var,) = ds.data_vars
        x = ds[var].values.astype(np.float64)
        lats = ds["latitude"].values.astype(np.float64)
        lons = ds["longitude"].values.astype(np.float64)
    x[never_written(store, var, x.shape)] = np.nan
    if lats[0] < lats[-1]:
        x, lats = x[:, ::-1], lats[::-1]
    lo, hi = valid_range
    want = (np.clip(x, lo, hi) - lo) / (hi - lo + 1e-6)
    px = (lons[-1] - lons[0]) / (len(lons) - 1)
    py = (lats[0] - lats[-1]) / (len(lats) - 1)
    return want, [px, 0.0, lons[0] - px / 2, 0.0, -py, lats[0] + py / 2]


def xarray_dates(store):
    """The dates xarray's decode gives, as the encoder's labels write them."""
    with warnings.catch_warnings():
        # xarray says where it pads a reference year and where it keeps cftime dates.
        warnings.simplefilter("ignore", xr.SerializationWarning)
        with xr.open_zarr(store) as ds:
            values = ds.time.values
    if values.dtype.kind == "M":
        values = values.astype("M8[us]").tolist()
    return [f"{d.year:04d}-{d.month:02d}-{d.day:02d} {d.hour:02d}:{d.minute:02d}:{d.second:02d}" for d in values]


# ---------------------------------------------------------------- the paths
# Each gives (values, gaps, transform, dates) as it read them; values is None where the path hands no values out.


def native(load):
    def read(store, valid_range, monkeypatch):
        c = QRVACompressor("float32", None, None, "native_cpu")
        if load == "load_dataset_zarr":
            vol, mask = c.load_dataset_zarr(store, None, None, valid_range)
            values, gaps = np.asarray(vol, np.float64)[..., 0], np.asarray(mask, bool)
        else:
            c.load_dataset_zarr_streaming(store, None, None, valid_range)
            src = c.streaming_source
            values = np.asarray(src.read_timesteps(np.arange(src.n_timesteps)), np.float64)[..., 0]
            gaps = np.isnan(values)
        return values, gaps, c.meta_info["transform"], c.meta_info["timestamps"]
    return read


def tensor(load):
    def read(store, valid_range, monkeypatch):
        pytest.importorskip("torch")
        from tensor_fixtures import cpu_encoder
        enc = cpu_encoder(monkeypatch, "float32")
        getattr(enc, load)(store, None, None, valid_range)
        meta = enc.meta_info
        if load != "load_dataset_zarr":
            return None, None, meta["transform"], meta["timestamps"]
        shape = (len(meta["timestamps"]), meta["height"], meta["width"])
        values = enc.cpu_values.numpy().astype(np.float64)[:, 0].reshape(shape)
        return values, ~enc.cpu_mask.numpy().reshape(shape), meta["transform"], meta["timestamps"]
    return read


PATHS = {
    "in memory": native("load_dataset_zarr"),
    "streaming": native("load_dataset_zarr_streaming"),
    "tensor": tensor("load_dataset_zarr"),
    "tensor streaming": tensor("load_dataset_zarr_streaming"),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", CASES + CUT_CASES, ids=[c.name for c in CASES + CUT_CASES])
def test_every_zarr_path_reads_what_xarray_decodes(case, path, tmp_path, monkeypatch, capsys):
    store = str(tmp_path / "store.zarr")
    case.write(store)
    if case.refused is not None:
        with pytest.raises(ValueError, match=case.refused):
            PATHS[path](store, case.valid_range, monkeypatch)
        return
    want, transform = xarray_reads(store, case.valid_range)
    dates = xarray_dates(store)
    capsys.readouterr()
    got, gaps, got_transform, got_dates = PATHS[path](store, case.valid_range, monkeypatch)
    out = capsys.readouterr().out
    assert got_dates == dates
    np.testing.assert_allclose(got_transform, transform, rtol=1e-12, atol=1e-12)
    if case.lines is not None:
        assert warnings_of(out) == case.lines, out
    if got is None:
        return
    np.testing.assert_array_equal(gaps, np.isnan(want))
    np.testing.assert_allclose(got[~gaps], want[~gaps], rtol=0, atol=2e-6)
