"""Every path that reads a Zarr store dates its frames as xarray's own decode of the store does.

Each case writes a small store as xarray writes it (or, for time units that xarray cannot write, as another tool
writes one that xarray reads), and every Zarr path of the encoder (the streaming source, the in-memory and the
streaming loads of both encoders) must give the dates of `xr.open_zarr(store)` with its defaults, compared as dates:
xarray gives numpy datetimes, or cftime dates where the calendar or the years call for them. Calendars whose dates
are no Gregorian dates are refused by every path, with the same line."""
import warnings
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
cftime = pytest.importorskip("cftime")
zarr = pytest.importorskip("zarr")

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
        g.create_dataset(name, data=values).attrs["_ARRAY_DIMENSIONS"] = [name]
    g.create_dataset("t2m", data=cube(len(times))).attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    zarr.consolidate_metadata(str(path))
    return str(path)


@dataclass
class Case:
    name: str
    write: Callable  # (path) -> store
    refused: Optional[str] = None  # the line of a store that every path refuses


CASES = [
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
]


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


def source_dates(store, monkeypatch):
    from quorlib.encoder.cube_streams import ZarrStreamingSource
    return ZarrStreamingSource(store, "t2m", None, None, valid_range=VALID_RANGE).build_meta_info()["timestamps"]


def native(load):
    def dates(store, monkeypatch):
        from quorlib.encoder.compressor import QRVACompressor
        c = QRVACompressor("float32", None, None, "native_cpu")
        getattr(c, load)(store, "t2m", valid_range=VALID_RANGE)
        return c.meta_info["timestamps"]
    return dates


def tensor(load):
    def dates(store, monkeypatch):
        pytest.importorskip("torch")
        from tensor_fixtures import cpu_encoder
        enc = cpu_encoder(monkeypatch)
        getattr(enc, load)(store, "t2m", valid_range=VALID_RANGE)
        return enc.meta_info["timestamps"]
    return dates


PATHS = {
    "streaming source": source_dates,
    "in-memory load": native("load_dataset_zarr"),
    "streaming load": native("load_dataset_zarr_streaming"),
    "tensor in-memory load": tensor("load_dataset_zarr"),
    "tensor streaming load": tensor("load_dataset_zarr_streaming"),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_zarr_paths_date_frames_as_xarray_decodes_them(tmp_path, monkeypatch, capsys, case, path):
    store = case.write(tmp_path / "cube.zarr")
    want = xarray_dates(store)
    if case.refused is None:
        assert PATHS[path](store, monkeypatch) == want
        return
    with pytest.raises(ValueError, match=case.refused):
        PATHS[path](store, monkeypatch)
