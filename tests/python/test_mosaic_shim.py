"""MultiChunkReaderShim: a multi-chunk dataset behind the single-chunk reader surface.

Duck-typed datasets and chunk readers pin down the construction flags, the metadata, the placement of
masks and residual frames (chunk readers answer in their own halo-extended grid and frames), chunk-local
time, grid decoding and rendering; real tiled containers check that a strided render equals the dataset's
own full-resolution values."""

import datetime as dt
import subprocess
import sys

import numpy as np
import pytest

from quorlib.viewer.mosaic_shim import MultiChunkReaderShim, _CompositeMaskSentinel, _CompositeModelSentinel

NO_FLAGS = object()


# ------------------------------------------------------------------ fakes


class Entry:
    def __init__(self, id, y, x, time=None, file=None):
        self.id = list(id)
        self.bounds = {"y": list(y), "x": list(x)}
        if time is not None:
            self.bounds["time"] = list(time)
        self.file = file or "chunks/%d_%d_%d.qrvac" % tuple(id)


class Manifest:
    def __init__(self, chunks, overlap=0, t_overlap=0):
        self.chunks, self.overlap, self.t_overlap = chunks, overlap, t_overlap


class Container:
    def __init__(self, flags):
        self.flags = flags

    def peek_chunk_flags(self, file):
        f = self.flags.get(file, NO_FLAGS)
        if f is NO_FLAGS:
            raise KeyError(file)
        return f


class Time:
    def __init__(self, values, global_start=None, global_end=None, calendar="gregorian"):
        self.values, self.global_start, self.global_end = values, global_start, global_end
        self.calendar = calendar


class Affine:
    def __init__(self, a, b, c, d, e, f):
        self.a, self.b, self.c, self.d, self.e, self.f = a, b, c, d, e, f

    def to_list(self):
        return [self.a, self.b, self.c, self.d, self.e, self.f]


class Band:
    scale_factor = 0.5


class Meta:
    def __init__(self, T, H, W, C, time=None, transform=None, bands=(), crs=None, use_log=False, **extra):
        self.n_frames, self.height, self.width, self.n_bands = T, H, W, C
        self.time, self.transform, self.bands, self.crs, self.use_log = time, transform, list(bands), crs, use_log
        for k, v in extra.items():
            setattr(self, k, v)


class ConstantModel:
    """A field decoder whose every output is one value; it records its inputs."""

    def __init__(self, value, width):
        self.value, self.width, self.calls = value, width, []

    def forward(self, coords):
        self.calls.append(np.array(coords))
        return np.full((len(coords), self.width), self.value, np.float32)


class Reader:
    def __init__(self, shape, value=1.0, mask=None, residual=None, backend="native", block=(1, 1), **meta):
        T, H, W, C = shape
        self.mask_vol = None if mask is None else True
        self._mask = mask  # (T, H, W) in the chunk's own grid
        self.has_residuals = residual is not None
        self._residual = residual
        self.model_config = {"block_size": list(block)}
        if backend is not None:
            self.backend = backend
        self.model = ConstantModel(value, C * block[0] * block[1])
        self.dataset_meta = {"norm_mode": 3, "n_bands": C, "shape": [T, H, W, C], **meta}
        self.resets = 0

    def get_mask(self, local_t):
        return self._mask[local_t]

    def get_mask_decimated(self, local_t, rows, cols):
        return self._mask[local_t][np.ix_(rows, cols)]

    def get_pixel_mask_series(self, row, col):
        return self._mask[:, row, col]

    def get_residual(self, local_t):
        return None if self._residual is None else self._residual[local_t]

    def reset(self):
        self.resets += 1


class Dataset:
    def __init__(self, entries, readers=None, meta=None, overlap=0, t_overlap=0, flags=None, mode="native_cpu"):
        self.mode = mode
        self.manifest = Manifest(entries, overlap, t_overlap)
        self._container = Container(flags if flags is not None else
                                    {e.file: {"has_residuals": False, "has_mask": False, "mask_is_static": False}
                                     for e in entries})
        self._meta = meta or Meta(4, 8, 8, 2)
        self.height, self.width, self.n_bands = self._meta.height, self._meta.width, self._meta.n_bands
        self.n_timestamps = self._meta.n_frames
        self.readers = readers or {}
        self._chunk_readers = {}
        self.requested, self.calls, self.closed = [], [], 0

    def _chunk_reader(self, entry):
        key = tuple(entry.id)
        self.requested.append(key)
        self._chunk_readers[key] = self.readers[key]
        return self.readers[key]

    def close(self):
        self.closed += 1

    def _extract(self, **kw):
        self.calls.append(("_extract", kw))
        c, r, w, h = kw["window"]
        return np.arange(h * w * self.n_bands, dtype=np.float32).reshape(h, w, self.n_bands)

    def read(self, **kw):
        self.calls.append(("read", kw))
        return np.arange(self.height * self.width * self.n_bands, dtype=np.float32).reshape(
            self.height, self.width, self.n_bands)

    def series(self, **kw):
        self.calls.append(("series", kw))
        return "the series"


def flags(res, mask, static):
    return {"has_residuals": res, "has_mask": mask, "mask_is_static": static}


# ------------------------------------------------------- construction


@pytest.mark.parametrize("chunk_flags, has_res, has_mask, static", [
    ([], False, False, False),
    ([flags(False, True, True), flags(False, False, False), flags(True, True, False)], True, True, False),
    ([flags(False, True, True), flags(False, True, True), flags(False, False, True)], False, True, True),
    ([NO_FLAGS, flags(False, True, True)], False, True, True),
    ([NO_FLAGS, flags(True, False, False)], True, False, False),
])
def test_flags_of_the_chunks(chunk_flags, has_res, has_mask, static, capsys):
    entries = [Entry((0, 0, i), (0, 8), (i, i + 1)) for i in range(len(chunk_flags))]
    table = {e.file: f for e, f in zip(entries, chunk_flags) if f is not NO_FLAGS}
    shim = MultiChunkReaderShim(Dataset(entries, flags=table))
    assert shim.has_residuals is has_res and shim.mask_is_static is static
    assert (shim.mask_vol is not None) is has_mask
    if has_mask:
        assert isinstance(shim.mask_vol, _CompositeMaskSentinel) and bool(shim.mask_vol)
        assert repr(shim.mask_vol) == "<composite-mask>"
    unreadable = sum(f is NO_FLAGS for f in chunk_flags)
    lines = [l for l in capsys.readouterr().out.splitlines() if l.startswith("Warning: ")]
    assert len(lines) == unreadable
    assert shim.quant_mode is None and shim.is_composite is True and MultiChunkReaderShim.is_composite is True


@pytest.mark.parametrize("mode, device", [("native_wgpu", "gpu"), ("native_cuda", "gpu"), ("tcnn_cuda", "cuda"),
                                          ("native_cpu", "cpu"), ("something", "cpu")])
def test_device_of_each_mode(mode, device):
    shim = MultiChunkReaderShim(dataset=Dataset([], mode=mode))
    assert shim.mode == mode and shim.device == device


def test_model_sentinel():
    model = MultiChunkReaderShim(Dataset([])).model
    assert isinstance(model, _CompositeModelSentinel) and model.eval() is model and bool(model)
    assert list(model.parameters()) == []
    with pytest.raises(NotImplementedError, match="is not directly callable"):
        model(1, x=2)


def test_dataset_meta_keys_and_fixed_values():
    meta = Meta(3, 8, 9, 2, transform=Affine(10, 0, 100, 0, -10, 900), bands=[Band()], crs="EPSG:32633",
                use_log=1, dtype="uint16")
    ds = Dataset([], meta=meta)
    m = MultiChunkReaderShim(ds).dataset_meta
    assert list(m) == ["shape", "height", "width", "n_bands", "dtype", "timestamps", "global_start_date",
                       "global_end_date", "crs", "transform", "trans_matrix", "scale_factor", "data_range", "use_log",
                       "block_size", "norm_mode", "local_xyz_params", "local_planar_params", "bounds", "t_norms"]
    assert m["shape"] == [3, 8, 9, 2] and m["dtype"] == "uint16" and m["use_log"] is True
    assert m["transform"] == [10, 0, 100, 0, -10, 900] and m["trans_matrix"] is m["transform"]
    assert m["scale_factor"] == 0.5 and m["crs"] == "EPSG:32633"
    assert (m["data_range"], m["block_size"], m["norm_mode"]) == ([0.0, 1.0], [1, 1], 2)
    assert m["local_xyz_params"] is m["local_planar_params"] is m["bounds"] is None
    assert (m["timestamps"], m["global_start_date"], m["global_end_date"], m["t_norms"]) == ([], None, None, [])
    bare = MultiChunkReaderShim(Dataset([], meta=Meta(1, 2, 2, 1))).dataset_meta
    assert bare["transform"] is None and bare["trans_matrix"] is None and bare["scale_factor"] == 1.0
    assert bare["dtype"] == ""


Y24 = ["2024-01-01T10:30:00Z", "2024-07-01T10:30:00Z", "2025-01-01T10:30:00Z"]


@pytest.mark.parametrize("values, start, end, expected, warnings", [
    (Y24, None, None, [0.0, 182 / 366, 1.0], 0),
    (["2024-03-05 10:30:00", "2024-03-07T10:30:00"], "2024-03-05", "2024-03-09", [10.5 / 96, 58.5 / 96], 0),
    (["2024-03-05T10:30:00", "2024-03-07T10:30:00"], "2024-03-05T00:00:00Z", "2024-03-09T00:00:00Z", [], 1),
    (Y24, Y24[1], Y24[1], [0.0, 0.0, 0.0], 2),
    (Y24[:2] + ["not a date"], None, None, [], 1),
])
def test_t_norms(values, start, end, expected, warnings, capsys):
    m = MultiChunkReaderShim(Dataset([], meta=Meta(len(values), 2, 2, 1, time=Time(values, start, end)))).dataset_meta
    assert m["timestamps"] == values
    assert m["global_start_date"] == (start or values[0]) and m["global_end_date"] == (end or values[-1])
    assert m["t_norms"] == pytest.approx(expected, abs=1e-12)
    out = capsys.readouterr().out.splitlines()
    assert len([l for l in out if l.startswith("Warning: ")]) == warnings


@pytest.mark.parametrize("calendar, expected", [("standard", [0.0, 1 / 11, 1.0]), ("gregorian", [0.0, 11 / 21, 1.0])])
def test_t_norms_are_elapsed_times_of_the_recorded_calendar(calendar, expected):
    """A container that records the standard calendar holds Julian dates before 1582-10-15 (1582-10-04 is the day
    before 1582-10-15); "gregorian", as every container has written it, holds proleptic Gregorian ones."""
    values = ["1582-10-04T00:00:00", "1582-10-15T00:00:00", "1582-10-25T00:00:00"]
    time = Time(values, None, None, calendar=calendar)
    m = MultiChunkReaderShim(Dataset([], meta=Meta(3, 2, 2, 1, time=time))).dataset_meta
    assert m["timestamps"] == values
    assert m["t_norms"] == pytest.approx(expected, abs=1e-12)


def test_reset_swallows_ordinary_errors_only():
    class Closing(Dataset):
        error = ValueError("closing")

        def close(self):
            self.closed += 1
            raise self.error

    ds = Closing([])
    shim = MultiChunkReaderShim(ds)
    assert shim.reset() is None and shim.reset() is None and ds.closed == 2
    ds.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        shim.reset()


# ---------------------------------------------------- windows and frames


@pytest.mark.parametrize("band_idx, bands, channels", [(2, 4, [2]), (-1, 4, [0, 1, 2, 3]), (None, 4, [0, 1, 2, 3]),
                                                        (9, 4, []), (3, 1, [0])])
def test_reconstruct_window(band_idx, bands, channels):
    ds = Dataset([], meta=Meta(5, 20, 30, bands))
    shim = MultiChunkReaderShim(ds)
    assert shim.reconstruct_window().shape == (0, 0, bands) and ds.calls == []
    got = shim.reconstruct_window(t_idx=4, row_off=10, col_off=20, height=5, width=7, band_idx=band_idx)
    assert ds.calls == [("_extract", dict(window=(20, 10, 7, 5), bbox=None, rowcol=None, latlng=None, bands=None,
                                          t_idx=4, t_norm=None))]
    full = np.arange(5 * 7 * bands, dtype=np.float32).reshape(5, 7, bands)
    np.testing.assert_array_equal(got, full[..., channels])


@pytest.mark.parametrize("args, bands, expected", [
    ((3,), 4, (slice(None), slice(None), slice(None))),
    ((3,), 1, (slice(None), slice(None), 0)),
    ((3, 1), 4, (slice(None), slice(None), 1)),
    ((2.7,), 4, (slice(None), slice(None), slice(None))),
])
def test_reconstruct_single_frame(args, bands, expected):
    ds = Dataset([], meta=Meta(5, 3, 4, bands))
    shim = MultiChunkReaderShim(ds)
    got = shim.reconstruct_single_frame(*args)
    np.testing.assert_array_equal(got, ds.read()[expected])
    assert ds.calls[0] == ("read", {"time": int(args[0])})
    np.testing.assert_array_equal(shim.reconstruct_single_frame(3, apply_mask=False, add_residuals=False,
                                                                chunk_size=1), shim.reconstruct_single_frame(3))
    with pytest.raises(IndexError):
        MultiChunkReaderShim(Dataset([], meta=Meta(5, 3, 4, 4))).reconstruct_single_frame(3, band_idx=9)


def test_pixel_series_and_coordinates():
    ds = Dataset([], meta=Meta(1, 4, 4, 1, transform=Affine(10, 0, 100, 0, -10, 900)))
    shim = MultiChunkReaderShim(ds)
    assert shim.reconstruct_pixel_series(5.0, 6.0) == "the series" and ds.calls == [("series", {"rowcol": (5, 6)})]
    # The single-chunk reader's switches, as the registry passes them, go on to the dataset.
    shim.reconstruct_pixel_series(row=1, col=2, apply_mask=0, add_residuals=True)
    assert ds.calls[-1] == ("series", {"rowcol": (1, 2), "apply_mask": False, "add_residuals": True})
    assert shim.model_config == {"n_bands": 1}
    for lonlat, rowcol in [((135, 885), (2, 4)), ((125, 875), (2, 2)), ((144, 899), (0, 4))]:
        assert shim._lonlat_to_rowcol(*lonlat) == rowcol
    with pytest.raises(ValueError, match="dataset has no transform; lonlat unavailable"):
        MultiChunkReaderShim(Dataset([]))._lonlat_to_rowcol(1, 2)
    for args, kwargs in [((), {}), ((1, 2), {"x": 3})]:
        with pytest.raises(NotImplementedError, match="composite chunks have per-chunk coord spaces"):
            shim._coords_from_rowcol(*args, **kwargs)


# ------------------------------------------------- composite masks

def masked(T, H, W, *cells):
    m = np.zeros((T, H, W), bool)
    for c in cells:
        m[c] = True
    return m


def two_chunks(first_masks, second_mask=True, overlap=0, t_overlap=0):
    """Two chunks on an 8 x 8 image, core columns [0, 4) and [3, 8) (they share column 3), 4 frames."""
    a, b = Entry((0, 0, 0), (0, 8), (0, 4)), Entry((0, 0, 1), (0, 8), (3, 8))
    ea = (0, min(4 + overlap, 8))
    eb = (max(3 - overlap, 0), 8)
    ra = Reader((4, 8, ea[1] - ea[0], 2), mask=masked(4, 8, ea[1] - ea[0], *([(1, 2, 3)] if first_masks else [])))
    rb = Reader((4, 8, eb[1] - eb[0], 2), mask=masked(4, 8, eb[1] - eb[0]) if second_mask else None)
    return Dataset([a, b], {(0, 0, 0): ra, (0, 0, 1): rb}, Meta(4, 8, 8, 2), overlap, t_overlap)


@pytest.mark.parametrize("first_masks, second_mask, pixel_nodata", [
    (True, True, False),   # the later chunk's valid mask wins
    (True, False, False),  # a later chunk without a mask writes valid
    (False, True, False),
])
def test_mask_placement_later_chunk_wins(first_masks, second_mask, pixel_nodata):
    ds = two_chunks(first_masks, second_mask)
    shim = MultiChunkReaderShim(ds)
    m = shim.get_mask(1)
    assert m.shape == (8, 8) and m.dtype == bool and bool(m[2, 3]) is pixel_nodata and not m.any()
    d = shim.get_mask_decimated(1, np.array([2, 2, 5]), np.array([3, 0]))
    np.testing.assert_array_equal(d, m[np.ix_([2, 2, 5], [3, 0])])


def test_mask_in_reverse_order_and_uncovered_pixels():
    ds = two_chunks(True)
    ds.manifest.chunks.reverse()
    shim = MultiChunkReaderShim(ds)
    assert shim.get_mask(1)[2, 3] and shim.get_mask_decimated(1, np.array([2]), np.array([3]))[0, 0]
    assert shim.get_mask(7).all()  # no chunk holds frame 7
    assert shim.get_mask_decimated(7, np.array([0, 1]), np.array([0])).all()
    # t_idx None: all valid, no reader opened.
    ds.requested.clear()
    assert not shim.get_mask_decimated(None, np.array([0, 1]), np.array([0])).any() and ds.requested == []


def test_decimated_mask_opens_only_intersecting_readers():
    ds = two_chunks(True)
    shim = MultiChunkReaderShim(ds)
    shim.get_mask_decimated(1, np.array([0, 1]), np.array([5, 6]))
    assert ds.requested == [(0, 0, 1)]


def test_masks_and_series_read_the_extended_grid_with_halos():
    """Overlap 1 and t_overlap 1: chunk answers start one column / one frame before the core."""
    a = Entry((0, 0, 0), (0, 4), (0, 4), time=(0, 2))
    b = Entry((1, 0, 1), (0, 4), (2, 4), time=(2, 4))
    # Chunk b's grid: columns [1, 4), frames [1, 4).
    mb = masked(3, 4, 3, (1, 1, 2))  # its frame 1 = global frame 2, column 2 = global column 3
    ra = Reader((3, 4, 4, 1), mask=masked(3, 4, 4))
    rb = Reader((3, 4, 3, 1), mask=mb)
    meta = Meta(4, 4, 4, 1)
    a.bounds["x"] = [0, 2]
    ds = Dataset([a, b], {(0, 0, 0): ra, (1, 0, 1): rb}, meta, overlap=1, t_overlap=1)
    shim = MultiChunkReaderShim(ds)
    m = shim.get_mask(2)
    assert m[1, 3] and m.sum() == 1 + 8  # chunk a holds frames [0, 2) only: its columns stay nodata
    assert shim.get_mask_decimated(2, np.array([1]), np.array([3, 2]))[0].tolist() == [True, False]
    series = shim.get_pixel_mask_series(1, 3)
    assert series.tolist() == [True, True, True, False]  # frames 0, 1 belong to no chunk at column 3


def test_pixel_mask_series_segments_and_lengths():
    a = Entry((0, 0, 0), (0, 4), (0, 4), time=(0, 3))
    b = Entry((1, 0, 0), (0, 4), (0, 4), time=(3, 6))
    ra = Reader((3, 4, 4, 1), mask=masked(3, 4, 4, (1, 2, 2)))
    short = Reader((1, 4, 4, 1), mask=masked(1, 4, 4, (0, 2, 2)))
    ds = Dataset([a, b], {(0, 0, 0): ra, (1, 0, 0): short}, Meta(6, 4, 4, 1))
    shim = MultiChunkReaderShim(ds)
    assert shim.get_pixel_mask_series(2, 2).tolist() == [False, True, False, True, True, True]
    assert shim.get_pixel_mask_series(9, 9).tolist() == [True] * 6  # outside every chunk


def test_residual_frames():
    a, b = Entry((0, 0, 0), (0, 4), (0, 2)), Entry((0, 0, 1), (0, 4), (2, 4))
    ra = Reader((2, 4, 2, 3), residual=np.full((2, 4, 2), 1.5, np.float32))         # 2-D: every band
    rb = Reader((2, 4, 2, 3), residual=np.arange(2 * 4 * 2 * 3, dtype=np.float32).reshape(2, 4, 2, 3))
    table = {e.file: flags(True, False, False) for e in (a, b)}
    ds = Dataset([a, b], {(0, 0, 0): ra, (0, 0, 1): rb}, Meta(2, 4, 4, 3), flags=table)
    shim = MultiChunkReaderShim(ds)
    r = shim.get_residual(1)
    assert r.shape == (4, 4, 3) and r.dtype == np.float32
    assert (r[:, :2] == 1.5).all()
    np.testing.assert_array_equal(r[:, 2:], rb._residual[1])
    assert shim.get_residual(5) is None  # no chunk holds frame 5
    ds.requested.clear()
    assert MultiChunkReaderShim(Dataset([a, b], ds.readers, Meta(2, 4, 4, 3))).get_residual(1) is None
    assert ds.requested == []
    ra._residual = rb._residual = None
    assert shim.get_residual(1) is None  # readers answer None: not zeros


@pytest.mark.parametrize("call", [
    lambda s: s.get_mask(0),
    lambda s: s.get_residual(0),
    lambda s: s.get_pixel_mask_series(0, 0),
])
def test_answers_that_do_not_fit_are_value_errors_naming_the_chunk(call):
    e = Entry((0, 3, 4), (0, 4), (0, 4))
    r = Reader((1, 2, 2, 1), mask=masked(1, 2, 2), residual=np.zeros((1, 2, 2), np.float32))
    r.get_pixel_mask_series = lambda row, col: np.zeros((1, 1), bool)  # not one flag per frame
    ds = Dataset([e], {(0, 3, 4): r}, Meta(1, 4, 4, 1), flags={e.file: flags(True, True, True)})
    with pytest.raises(ValueError, match=r"\[0, 3, 4\]"):
        call(MultiChunkReaderShim(ds))


def test_an_interrupt_while_labelling_a_chunk_propagates():
    class Interrupting(list):
        def __iter__(self):
            raise KeyboardInterrupt

    ds = Dataset([Entry((0, 0, 0), (0, 4), (0, 4))])
    ds.manifest.chunks[0].id = Interrupting([0, 0, 0])
    with pytest.raises(KeyboardInterrupt):
        MultiChunkReaderShim(ds).render_decimated_window(None, 0, np.array([6]), np.array([6]))


def test_absurd_image_sizes_are_refused():
    ds = Dataset([], meta=Meta(1, 10 ** 9, 10 ** 9, 4), flags={})
    shim = MultiChunkReaderShim(ds)
    shim.has_residuals = True
    for call in (lambda: shim.get_mask(0), lambda: shim.get_residual(0)):
        with pytest.raises(ValueError, match="memory|too large"):
            call()


# ------------------------------------------------------- chunk time


@pytest.mark.parametrize("meta, t_idx, t_norm, tb, expected", [
    ({"t_norms": [0.0, 0.25, 0.5, 0.75, 1.0]}, 12, None, (10, 15), 0.5),
    ({}, 12, None, (10, 15), 0.5),
    ({}, 20, None, (10, 15), 2.5),
    ({}, 9, None, (10, 15), -0.25),
    ({"t_norms": [0.0, 0.25, 0.5, 0.75, 1.0]}, 9, None, (10, 15), -0.25),
    ({}, 4, None, (4, 5), 0.0),
    ({"t_norms": [0.0, 0.25, 0.5]}, 11, 0.9, (10, 15), 0.25),
    ({}, None, None, (0, 3), 0.0),
])
def test_chunk_t_val_from_frames(meta, t_idx, t_norm, tb, expected):
    shim = MultiChunkReaderShim(Dataset([]))
    r = Reader((5, 1, 1, 1), **meta)
    assert shim._chunk_t_val(r, t_idx, t_norm, tb) == pytest.approx(expected)


@pytest.mark.parametrize("meta, t_idx, tb, expected", [
    # Core bounds [6, 12) of a 12-frame cube with t_overlap 1: the chunk was trained on frames 5 to 11.
    ({}, 6, (6, 12), 1 / 6),
    ({}, 11, (6, 12), 1.0),
    ({}, 5, (6, 12), 0.0),
    ({"t_norms": [0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6]}, 6, (6, 12), 0.1),
    # The first segment [0, 6) has no frame before it: frames 0 to 6.
    ({}, 6, (0, 6), 1.0),
    ({}, 0, (0, 6), 0.0),
])
def test_chunk_t_val_counts_from_the_chunks_halo(meta, t_idx, tb, expected):
    shim = MultiChunkReaderShim(Dataset([], meta=Meta(12, 8, 8, 2), t_overlap=1))
    r = Reader((7, 1, 1, 1), **meta)
    assert shim._chunk_t_val(r, t_idx, None, tb) == pytest.approx(expected)


@pytest.mark.parametrize("start, end, c0, c1, t_norm, expected", [
    ("2024-01-01T00:00:00Z", "2024-01-11T00:00:00Z", "2024-01-06T00:00:00Z", "2024-01-11T00:00:00Z", 0.6, 0.2),
    ("2024-01-01T00:00:00Z", "2024-01-11T00:00:00Z", "2024-01-06T00:00:00Z", "2024-01-11T00:00:00Z", 0.3, -0.4),
    ("2024-01-01T00:00:00Z", "2024-01-11T00:00:00Z", "2024-01-06T00:00:00Z", "2024-01-11T00:00:00Z", 1.0, 1.0),
    ("2024-01-01T00:00:00Z", "2024-01-11T00:00:00Z", "2024-01-06 00:00:00", dt.datetime(2024, 1, 11), 0.0, -1.0),
    ("2024-01-01T00:00:00Z", "2024-01-11T00:00:00Z", "2024-01-06", "2024-01-06", 0.6, 0.0),
    (None, None, None, None, 0.3, 0.3),
    ("", "2024-01-11", None, None, 0.7, 0.7),
])
def test_chunk_t_val_from_normalised_time(start, end, c0, c1, t_norm, expected):
    time = None if start is None else Time([], start, end)
    shim = MultiChunkReaderShim(Dataset([], meta=Meta(1, 1, 1, 1, time=time)))
    r = Reader((1, 1, 1, 1), global_start_date=c0, global_end_date=c1)
    assert shim._chunk_t_val(r, None, t_norm, (0, 1)) == pytest.approx(expected, abs=1e-12)


# ----------------------------------------------------- grid decoding


class EchoModel:
    """Outputs every input coordinate of each point, repeated: column j = coords[:, j % 3]."""

    def __init__(self, width):
        self.width = width

    def forward(self, coords):
        assert coords.dtype == np.float32 and coords.flags.c_contiguous
        return np.stack([coords[:, j % 3] for j in range(self.width)], 1)


@pytest.mark.parametrize("meta, error", [({"norm_mode": 2}, NotImplementedError), ({}, NotImplementedError)])
def test_native_decoding_needs_the_pixel_grid(meta, error):
    r = Reader((1, 4, 4, 1))
    r.dataset_meta = {"n_bands": 1, "shape": [1, 4, 4, 1], **meta}
    with pytest.raises(error, match="native viewer render supports norm_mode=3 only"):
        MultiChunkReaderShim(Dataset([]))._decode_grid_native(r, np.array([0]), np.array([0]), 0.0, 1, 1)


def test_native_decoding_coordinates_and_block_select():
    shim = MultiChunkReaderShim(Dataset([]))
    r = Reader((1, 5, 5, 1), block=(2, 2))
    r.model = EchoModel(4)  # 2 x 2 block slots, one band: slot (i, j) echoes coordinate (2i + j) % 3
    got = shim._decode_grid_native(r, np.array([4, 1]), np.array([1, 9]), 0.75, 2, 2)
    assert got.shape == (2, 2, 1) and got.dtype == np.float32
    # Row 4 -> block row 2 of 3, slot row 0; column 1 -> block col 0, slot col 1 -> echoes y.
    assert got[0, 0, 0] == pytest.approx(2.5 / 3)
    # Row 1 -> slot row 1, column 9 -> slot col 1: slot 3 echoes x, clipped to 1 beyond the grid.
    assert got[1, 1, 0] == pytest.approx(1.0)
    r1 = Reader((1, 4, 4, 1))
    r1.model = EchoModel(1)
    assert shim._decode_grid_native(r1, np.array([3]), np.array([0]), 0.5, 1, 1)[0, 0, 0] == pytest.approx(0.125)


@pytest.mark.parametrize("data_range, use_log, bands, expected", [
    ([[0, 10], [100, 200]], False, 2, [5.0, 150.0]),
    ([0, 1000], False, 3, [500.0] * 3),
    ([[0, 1000]], False, 3, [500.0] * 3),
    ([0, 2], True, 1, [np.expm1(1.0)]),
    (None, False, 2, [0.5, 0.5]),
])
def test_native_decoding_physical_values(data_range, use_log, bands, expected):
    extra = {} if data_range is None else {"data_range": data_range}
    r = Reader((1, 2, 2, bands), value=0.5, use_log=use_log, **extra)
    got = MultiChunkReaderShim(Dataset([]))._decode_grid_native(r, np.array([0, 1]), np.array([1]), 0.0, 1, 1)
    np.testing.assert_allclose(got, np.broadcast_to(np.array(expected, np.float32), (2, 1, bands)), rtol=1e-6)


@pytest.mark.parametrize("data_range", [[0, 1, 2], [[0, 1], [0, 1]]])
def test_data_ranges_of_another_count_are_refused(data_range):
    r = Reader((1, 2, 2, 3), value=0.5, data_range=data_range)
    with pytest.raises(ValueError, match="data_range"):
        MultiChunkReaderShim(Dataset([]))._decode_grid_native(r, np.array([0]), np.array([0]), 0.0, 1, 1)


# ------------------------------------------------------------ render


def tiles(overlap=0, mask=None, residual=None, values=(1.0, 3.0), t_overlap=0):
    """An 8 x 8 image, two bands, two chunks side by side: core columns [0, 4) and [4, 8), 4 frames."""
    a, b = Entry((0, 0, 0), (0, 8), (0, 4)), Entry((0, 0, 1), (0, 8), (4, 8))
    wa, wb = min(4 + overlap, 8), 8 - max(4 - overlap, 0)
    ra = Reader((4, 8, wa, 2), value=values[0], mask=mask(wa) if mask else None,
                residual=residual(wa) if residual else None)
    rb = Reader((4, 8, wb, 2), value=values[1])
    table = {a.file: flags(residual is not None, mask is not None, True), b.file: flags(False, False, False)}
    return Dataset([a, b], {(0, 0, 0): ra, (0, 0, 1): rb}, Meta(4, 8, 8, 2), overlap, t_overlap, flags=table)


def test_render_pastes_chunks_and_leaves_nan_outside():
    ds = tiles()
    ds.manifest.chunks[1].bounds["x"] = [4, 7]  # column 7 belongs to no chunk
    shim = MultiChunkReaderShim(ds)
    out = shim.render_decimated_window(None, 1, np.array([0, 3, 3]), np.array([7, 5, 0]))
    assert out.shape == (3, 3, 2) and out.dtype == np.float32
    assert np.isnan(out[:, 0]).all() and (out[:, 1] == 3.0).all() and (out[:, 2] == 1.0).all()
    for rows, cols in [([], [1, 2]), ([1], [])]:
        assert shim.render_decimated_window(None, 1, np.array(rows, np.int64), np.array(cols, np.int64)).shape == \
            (0, 0, 2)


def test_render_skips_chunks_the_window_misses():
    ds = tiles()
    shim = MultiChunkReaderShim(ds)
    shim.render_decimated_window(None, 0, np.arange(8), np.array([5, 6]))
    assert ds.requested == [(0, 0, 1)]
    ds.requested.clear()
    assert np.isnan(shim.render_decimated_window(None, 9, np.arange(8), np.arange(8))).all()
    assert ds.requested == []


def test_render_blends_overlaps_with_feather_weights():
    from quorlib.dataset.dataset import _feather_1d
    ds = tiles(overlap=2)
    shim = MultiChunkReaderShim(ds)
    cols = np.arange(8)
    out = shim.render_decimated_window(None, 0, np.array([0]), cols)
    wa = _feather_1d(cols, 0, 4, 0, 6)
    wb = _feather_1d(cols, 4, 8, 2, 8)
    np.testing.assert_allclose(out[0, :, 0], (1.0 * wa + 3.0 * wb) / (wa + wb), rtol=1e-6)
    # Chunk a's local columns start at 0, chunk b's at its extended start 2.
    xs_b = ds.readers[(0, 0, 1)].model.calls[-1][:, 0]
    assert xs_b[0] == pytest.approx((0 + 0.5) / 6)


def test_render_asks_the_dataset_modules_feathering_when_it_is_used(monkeypatch):
    import quorlib.dataset.dataset as dataset_module
    asked = []

    def equal_weights(pos, lo, hi, ext_lo, ext_hi):
        asked.append((list(pos), lo, hi, ext_lo, ext_hi))
        return np.ones(len(pos))

    monkeypatch.setattr(dataset_module, "_feather_1d", equal_weights)
    out = MultiChunkReaderShim(tiles(overlap=2)).render_decimated_window(None, 0, np.array([0]), np.array([3, 5]))
    assert asked == [([0], 0, 8, 0, 8), ([3, 5], 0, 4, 0, 6), ([0], 0, 8, 0, 8), ([3, 5], 4, 8, 2, 8)]
    np.testing.assert_allclose(out[0, :, 0], [2.0, 2.0])  # the mean of 1 and 3 under equal weights
    asked.clear()
    MultiChunkReaderShim(tiles()).render_decimated_window(None, 0, np.array([0]), np.array([3, 5]))
    assert asked == []  # no halo: nothing to blend


@pytest.mark.parametrize("t_idx, apply_mask, nan_expected", [(1, True, True), (1, False, False), (None, True, False)])
def test_render_masks_pixels(t_idx, apply_mask, nan_expected):
    ds = tiles(mask=lambda w: masked(4, 8, w, (1, 2, 1)))
    out = MultiChunkReaderShim(ds).render_decimated_window(0.2, t_idx, np.array([2]), np.array([1, 2]),
                                                           apply_mask=apply_mask)
    assert bool(np.isnan(out[0, 0]).all()) is nan_expected and (out[0, 1] == 1.0).all()


def test_render_masked_overlap_takes_the_other_chunk():
    ds = tiles(overlap=2, mask=lambda w: masked(4, 8, w, (0, 0, 4), (0, 0, 1)))
    out = MultiChunkReaderShim(ds).render_decimated_window(None, 0, np.array([0]), np.array([1, 4]))
    assert np.isnan(out[0, 0]).all()  # only chunk a covers column 1
    assert (out[0, 1] == 3.0).all()   # chunk a masked it, chunk b decodes it


@pytest.mark.parametrize("residual, expected", [
    (lambda w: np.full((4, 8, w), 0.25, np.float32), [1.25, 1.25]),
    (lambda w: np.broadcast_to(np.array([0.5, -0.5], np.float32), (4, 8, w, 2)).copy(), [1.5, 0.5]),
])
def test_render_adds_residuals_per_band_or_broadcast(residual, expected):
    ds = tiles(residual=residual)
    shim = MultiChunkReaderShim(ds)
    out = shim.render_decimated_window(None, 2, np.array([3]), np.array([0]))
    np.testing.assert_allclose(out[0, 0], expected)
    assert (shim.render_decimated_window(None, 2, np.array([3]), np.array([0]), add_residuals=False) == 1.0).all()


def test_render_steps_that_fail_warn_and_go_on(capsys):
    ds = tiles(mask=lambda w: masked(4, 8, w), residual=lambda w: np.zeros((4, 2, 2), np.float32))
    r = ds.readers[(0, 0, 0)]
    r.get_mask_decimated = lambda *a: (_ for _ in ()).throw(OSError("mask unreadable"))
    out = MultiChunkReaderShim(ds).render_decimated_window(None, 0, np.array([5]), np.array([0]))
    assert (out == 1.0).all()
    lines = capsys.readouterr().out.splitlines()
    assert any(l.startswith("Warning: [0, 0, 0] mask step skipped: ") and "mask unreadable" in l for l in lines)
    assert any(l.startswith("Warning: [0, 0, 0] residual step skipped: ") for l in lines)


def test_render_releases_readers_when_asked():
    ds = tiles()
    ds._chunk_readers[(0, 0, 1)] = ds.readers[(0, 0, 1)]  # cached, never visited below
    shim = MultiChunkReaderShim(ds)
    shim.render_decimated_window(None, 0, np.arange(8), np.array([0]), retain_readers=False)
    assert (0, 0, 0) not in ds._chunk_readers and ds.readers[(0, 0, 0)].resets == 1
    assert (0, 0, 1) in ds._chunk_readers and ds.readers[(0, 0, 1)].resets == 0
    shim.render_decimated_window(None, 0, np.arange(8), np.array([0]))
    assert (0, 0, 0) in ds._chunk_readers


@pytest.mark.parametrize("backend, text", [(None, "None"), ("wgpu", "'wgpu'"), ("absent", "None")])
def test_unsupported_backend(backend, text):
    ds = tiles()
    r = ds.readers[(0, 0, 0)]
    if backend == "absent":
        del r.backend
    else:
        r.backend = backend
    shim = MultiChunkReaderShim(ds)
    with pytest.raises(RuntimeError, match="^Unsupported viewer decode backend: " + text + "$"):
        shim.render_decimated_window(None, 0, np.array([0]), np.array([0]), retain_readers=False)
    assert (0, 0, 0) not in ds._chunk_readers and r.resets == 1


def test_render_takes_positional_flags_as_an_error():
    with pytest.raises(TypeError):
        MultiChunkReaderShim(tiles()).render_decimated_window(None, 0, np.array([0]), np.array([0]), True)


def test_objects_made_without_init_raise_instead_of_crashing():
    code = ("from quorlib.viewer.mosaic_shim import MultiChunkReaderShim as S\n"
            "s = S.__new__(S)\n"
            "for call in (lambda: s.get_mask(0), lambda: s.render_decimated_window(None, 0, [0], [0]),"
            " lambda: s.dataset_meta):\n"
            "    try:\n        call()\n    except TypeError:\n        pass\n"
            "print('ok')\n")
    from child_env import child_env
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env(), timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


# ------------------------------------------------- real tiled containers

from test_dataset import BANDS, FRAMES, SIZES, frame_day, one_chunk, raw_cube, spans, tiled, write_folder  # noqa


PACKED, PACKED_TILE, PACKED_OVERLAP, BLOCK = 15, 8, 1, (2, 2)


@pytest.fixture(scope="module")
def packed(raw_cube, one_chunk, tmp_path_factory):
    """A 15 x 15 image in 2 x 2 block-packed chunks (2 x 2 blocks) of odd sizes, one time segment."""
    from quorlib.encoder.compressor import QRVACompressor
    from quorlib.format.container import Container, write_container
    from quorlib.format.manifest import AxisChunking, ChunkEntry, Manifest
    from quorlib.format.meta import Meta as MetaRecord
    root = tmp_path_factory.mktemp("packed")
    cube = raw_cube[:, :PACKED, :PACKED]
    entries, blobs = [], []
    for yi, ((y0, y1), (ey0, ey1)) in enumerate(spans(2, PACKED_TILE, PACKED_OVERLAP, PACKED)):
        for xi, ((x0, x1), (ex0, ex1)) in enumerate(spans(2, PACKED_TILE, PACKED_OVERLAP, PACKED)):
            folder = root / f"c{yi}{xi}"
            write_folder(folder, cube[:, ey0:ey1, ex0:ex1], 0, ey0, ex0)
            c = QRVACompressor("float32", frame_day(0).isoformat(), frame_day(FRAMES - 1).isoformat(), "native_cpu")
            c.load_dataset_folder(str(folder), expected_bands=BANDS, scale_factor=1.0)
            c.prepare_training_data_optimized(block_size=BLOCK)
            c.build_qrva_model(**SIZES, block_size=BLOCK)
            c.fit(epochs=2, batch_size=4096, early_stop=False)
            blob = root / f"c{yi}{xi}.qrvac"
            c.save_chunk_blob(blob, 8, "dynamic", True, 0.001)
            name = f"chunks/t0000_y{yi:04d}_x{xi:04d}.qrvac"
            data = blob.read_bytes()
            entries.append(ChunkEntry(id=[0, yi, xi], bounds={"time": [0, FRAMES], "y": [y0, y1], "x": [x0, x1]},
                                      file=name, size_bytes=len(data)))
            blobs.append((name, data))
    with Container.open(str(one_chunk[0])) as k:
        d = k.meta.to_dict()
    d["shape"] = [FRAMES, PACKED, PACKED, BANDS]
    grid = {"time": AxisChunking(1, True, FRAMES), "y": AxisChunking(2, True, PACKED_TILE),
            "x": AxisChunking(2, True, PACKED_TILE)}
    manifest = Manifest(chunk_grid=grid, chunks=entries, overlap=PACKED_OVERLAP, t_overlap=0)
    path = root / "packed.qrva"
    write_container(str(path), MetaRecord.from_dict(d), manifest, blobs)
    return path


def open_shim(path):
    import quorlib
    ds = quorlib.open(str(path))
    return ds, MultiChunkReaderShim(ds)


# Frames outside every time halo: there the dataset takes each pixel from its own segment, as rendering does.
@pytest.mark.parametrize("which, t", [("tiled", 0), ("tiled", 1), ("tiled", 4), ("tiled", 5), ("packed", 2)])
@pytest.mark.parametrize("add_residuals", [True, False])
def test_strided_render_equals_the_dataset(which, t, add_residuals, request):
    ds, shim = open_shim(request.getfixturevalue(which))
    with ds:
        H, W = ds.height, ds.width
        rows, cols = np.arange(0, H, 3), np.arange(1, W, 2)[::-1]
        got = shim.render_decimated_window(None, t, rows, cols, add_residuals=add_residuals)
        full = ds.read(time=t, add_residuals=add_residuals)[np.ix_(rows, cols)]
        assert got.shape == full.shape and got.dtype == np.float32
        np.testing.assert_array_equal(np.isnan(got), np.isnan(full))
        assert np.isfinite(full).any() and (which == "packed" or np.isnan(full).any())  # clouds are NaN
        np.testing.assert_allclose(got, full, rtol=1e-4, atol=1e-2, equal_nan=True)
        if not add_residuals:
            unmasked = shim.render_decimated_window(None, t, rows, cols, apply_mask=False, add_residuals=False)
            assert np.isfinite(unmasked).all()


@pytest.mark.parametrize("t", [1, 3, 4])
def test_composite_masks_match_the_dataset_nodata(tiled, t):
    ds, shim = open_shim(tiled)
    with ds:
        assert shim.mask_vol is not None and shim.has_residuals
        nodata = np.isnan(ds.read(time=t, add_residuals=False)).all(axis=-1)
        np.testing.assert_array_equal(shim.get_mask(t), nodata)
        rows, cols = np.array([0, 17, 5, 31]), np.arange(0, 32, 5)
        np.testing.assert_array_equal(shim.get_mask_decimated(t, rows, cols), nodata[np.ix_(rows, cols)])
        r, c = np.argwhere(nodata)[0]
        series = np.isnan(ds.series(rowcol=(int(r), int(c)), add_residuals=False)).all(axis=-1)
        np.testing.assert_array_equal(shim.get_pixel_mask_series(r, c), series)
        res = shim.get_residual(t)
        assert res.shape == (32, 32, BANDS) and np.isfinite(res).all()


def test_real_render_releases_readers(tiled):
    ds, shim = open_shim(tiled)
    with ds:
        shim.render_decimated_window(None, 1, np.arange(0, 32, 4), np.arange(0, 32, 4), retain_readers=False)
        assert len(ds._chunk_readers) == 0
        shim.render_decimated_window(None, 1, np.arange(0, 32, 4), np.arange(0, 32, 4))
        assert len(ds._chunk_readers) == 4
        meta = shim.dataset_meta
        start, year = dt.datetime(2023, 1, 1), dt.timedelta(days=365)
        expected = [(dt.datetime.combine(frame_day(t), dt.time(10, 30)) - start) / year for t in range(FRAMES)]
        assert meta["t_norms"] == pytest.approx(expected, abs=1e-12)


# ------------------------------------------------- tensor-library grid decoding


class EchoNetwork:
    """A tensor-library network stand-in: echoes input column j % D into output column j, and records the calls."""

    def __init__(self, width):
        self.width, self.inputs, self.evaluated = width, [], False

    def eval(self):
        self.evaluated = True
        return self

    def __call__(self, x):
        import torch
        assert x.dtype == torch.float32 and not torch.is_grad_enabled()
        self.inputs.append(x.clone())
        return torch.stack([x[:, j % x.shape[1]] for j in range(self.width)], 1), None


def tcnn_reader(shape, block=(1, 1), **meta):
    r = Reader(shape, backend="tcnn", block=block, **meta)
    r.model = EchoNetwork(shape[3] * block[0] * block[1])
    r.device = "cpu"
    return r


PLANAR = {"lon_min": 10.0, "lon_span": 5.0, "lat_min": 45.0, "lat_span": 5.0}
TRANSFORM = [0.5, 0.0, 10.0, 0.0, -0.5, 50.0]  # (a, b, c, d, e, f)


@pytest.mark.parametrize("meta, inputs", [
    ({"norm_mode": 3}, [0.125, 0.125, 0.25]),                                      # pixel grid of a 4 x 4 chunk
    ({"norm_mode": 2, "transform": TRANSFORM, "local_planar_params": PLANAR}, [0.05, 0.95, 0.25]),
    ({"transform": TRANSFORM, "local_planar_params": PLANAR}, [0.05, 0.95, 0.25]),  # absent: local planar
    ({"norm_mode": 0, "transform": [1.0, 0, -0.5, 0, -1.0, 0.5]}, [1.0, 0.5, 0.5, 0.25]),  # lon 0, lat 0
    ({"norm_mode": 1, "transform": [1.0, 0, -0.5, 0, -1.0, 0.5]}, [1.0, 0.5, 0.5, 0.25]),  # no xyz params
])
def test_tensor_decoding_inputs_of_each_coordinate_system(meta, inputs):
    pytest.importorskip("torch")
    r = tcnn_reader((1, 4, 4, 1), **meta)
    if "norm_mode" not in meta:
        del r.dataset_meta["norm_mode"]
    got = MultiChunkReaderShim(Dataset([]))._decode_grid_tcnn(r, np.array([0]), np.array([0]), 0.25, 1, 1)
    assert r.model.evaluated and got.shape == (1, 1, 1)
    np.testing.assert_allclose(r.model.inputs[0].numpy()[0], inputs, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("meta, text", [
    ({"norm_mode": 2, "transform": None, "local_planar_params": PLANAR}, "GeoTransform is required for tcnn norm_mode 0, 1, or 2"),
    ({"norm_mode": 0}, "GeoTransform is required for tcnn norm_mode 0, 1, or 2"),
    ({"norm_mode": 2, "transform": TRANSFORM}, "local_planar_params are required for norm_mode=2"),
])
def test_tensor_decoding_refusals_come_before_the_network(meta, text):
    pytest.importorskip("torch")
    r = tcnn_reader((1, 4, 4, 1), **meta)
    with pytest.raises(RuntimeError, match=text):
        MultiChunkReaderShim(Dataset([]))._decode_grid_tcnn(r, np.array([0]), np.array([0]), 0.0, 1, 1)
    assert r.model.inputs == []


def test_tensor_decoding_unpacks_blocks_and_denormalises():
    pytest.importorskip("torch")
    # 2 x 2 blocks over a 5 x 5 chunk, one band: slot (i, j) echoes input column (2i + j) % 3 (x, y, t).
    r = tcnn_reader((1, 5, 5, 1), block=(2, 2), norm_mode=3, data_range=[[10.0, 20.0]])
    got = MultiChunkReaderShim(Dataset([]))._decode_grid_tcnn(r, np.array([4, 1]), np.array([1, 2]), 0.75, 2, 2)
    assert got.shape == (2, 2, 1)
    # Row 4, column 1: block (2, 0), slot (0, 1) echoes y = 2.5 / 3; row 1, column 2: slot (1, 0) echoes t.
    assert got[0, 0, 0] == pytest.approx(10 + 10 * 2.5 / 3)
    assert got[1, 1, 0] == pytest.approx(10 + 10 * 0.75)
    r = tcnn_reader((1, 4, 4, 2), norm_mode=3, use_log=True, data_range=[0.0, 2.0])
    r.model = EchoNetwork(2)
    got = MultiChunkReaderShim(Dataset([]))._decode_grid_tcnn(r, np.array([0]), np.array([0]), 0.5, 1, 1)
    np.testing.assert_allclose(got[0, 0], np.expm1([0.25, 0.25]), rtol=1e-6)


def test_tensor_decoding_refuses_a_device_it_cannot_reach():
    pytest.importorskip("torch")
    r = tcnn_reader((1, 4, 4, 1), norm_mode=3)
    r.device = "cuda"
    with pytest.raises(RuntimeError, match="CPU"):
        MultiChunkReaderShim(Dataset([]))._decode_grid_tcnn(r, np.array([0]), np.array([0]), 0.0, 1, 1)


def test_tensor_decoding_batches_of_two_to_the_21_rows():
    pytest.importorskip("torch")
    n = (1 << 21) + 1
    r = tcnn_reader((1, 1, n, 1), norm_mode=3)
    got = MultiChunkReaderShim(Dataset([]))._decode_grid_tcnn(r, np.array([0]), np.arange(n), 0.0, 1, 1)
    assert [len(x) for x in r.model.inputs] == [1 << 21, 1] and got.shape == (1, n, 1)
