"""Reading containers back through quorlib.open: one-chunk containers written by save_qrva and tiled
containers assembled here from chunk blobs (2 x 2 tiles with a spatial halo, two time segments with a
temporal halo). Values are checked against the chunk readers, against the field decoded independently
here, and against the blend recomputed here with _feather_1d."""

import datetime as dt
import os
import subprocess
import sys

import numpy as np
import pytest

import quorlib
from quorlib.dataset.cache import ChunkReaderPool
from quorlib.dataset.dataset import QRVADataset, _feather_1d
from quorlib.encoder.compressor import QRVACompressor
from quorlib.format.container import Container, write_container
from quorlib.format.manifest import AxisChunking, ChunkEntry, Manifest
from child_env import child_env

SIZES = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1)
FRAMES, SIZE, BANDS = 6, 32, 2
OVERLAP, T_OVERLAP = 2, 1
TILE, SEGMENT = 16, 3
GT = (500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0)


def frame_day(t):
    return dt.date(2023, 1, 1) + dt.timedelta(days=15 * t)


def train(folder, start, end):
    c = QRVACompressor("float32", start, end, "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=BANDS, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=2, batch_size=4096, early_stop=False)
    return c


def write_folder(folder, raw, t0, y0, x0):
    from encoder_fixtures import write_geotiff
    folder.mkdir(parents=True)
    gt = (GT[0] + x0 * GT[1], GT[1], 0.0, GT[3] + y0 * GT[5], 0.0, GT[5])
    for i in range(raw.shape[0]):
        day = frame_day(t0 + i).strftime("%Y%m%d")
        write_geotiff(folder / f"S2_{day}_tile.tif", [raw[i, :, :, b] for b in range(raw.shape[3])],
                      nodata=0, geotransform=gt)


@pytest.fixture(scope="module")
def raw_cube():
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:SIZE, 0:SIZE] / SIZE
    cube = np.empty((FRAMES, SIZE, SIZE, BANDS), np.float32)
    for t in range(FRAMES):
        for b in range(BANDS):
            cube[t, :, :, b] = 0.5 + 0.3 * np.sin(2 * np.pi * (x + y * (1 + b))) + 0.1 * np.sin(t / 2)
    raw = np.clip(np.rint(cube * 1000 + 1000), 1, 65535).astype(np.uint16)
    for t in range(FRAMES):  # one cloud per frame
        c = rng.integers(4, SIZE - 4, 2)
        raw[t][(np.mgrid[0:SIZE, 0:SIZE][0] - c[0]) ** 2 + (np.mgrid[0:SIZE, 0:SIZE][1] - c[1]) ** 2 < 9] = 0
    return raw


@pytest.fixture(scope="module")
def one_chunk(raw_cube, tmp_path_factory):
    root = tmp_path_factory.mktemp("one")
    write_folder(root / "cube", raw_cube, 0, 0, 0)
    c = train(root / "cube", "2023-01-01", "2024-01-01")
    c.save_qrva(str(root / "one.qrva"), mask_mode="dynamic", save_residuals=True, residual_threshold=0.001)
    return root / "one.qrva", root / "one-rectified.qrva"


def spans(n_tiles, size, halo, extent):
    out = []
    for i in range(n_tiles):
        lo, hi = i * size, min((i + 1) * size, extent)
        out.append(((lo, hi), (max(lo - halo, 0), min(hi + halo, extent))))
    return out


@pytest.fixture(scope="module")
def tiled(raw_cube, one_chunk, tmp_path_factory):
    """A 2 x 2 x 2 tiled container; each chunk trained on its haloed span over its own time segment."""
    root = tmp_path_factory.mktemp("tiled")
    entries, blobs = [], []
    for ti, ((t0, t1), (et0, et1)) in enumerate(spans(2, SEGMENT, T_OVERLAP, FRAMES)):
        for yi, ((y0, y1), (ey0, ey1)) in enumerate(spans(2, TILE, OVERLAP, SIZE)):
            for xi, ((x0, x1), (ex0, ex1)) in enumerate(spans(2, TILE, OVERLAP, SIZE)):
                folder = root / f"c{ti}{yi}{xi}"
                write_folder(folder, raw_cube[et0:et1, ey0:ey1, ex0:ex1], et0, ey0, ex0)
                c = train(folder, frame_day(et0).isoformat(), frame_day(et1 - 1).isoformat())
                blob = root / f"c{ti}{yi}{xi}.qrvac"
                c.save_chunk_blob(blob, 8, "dynamic", True, 0.001)
                name = f"chunks/t{ti:04d}_y{yi:04d}_x{xi:04d}.qrvac"
                data = blob.read_bytes()
                entries.append(ChunkEntry(id=[ti, yi, xi], bounds={"time": [t0, t1], "y": [y0, y1], "x": [x0, x1]},
                                          file=name, size_bytes=len(data)))
                blobs.append((name, data))
    with Container.open(str(one_chunk[0])) as k:
        meta = k.meta
    grid = {"time": AxisChunking(2, True, SEGMENT), "y": AxisChunking(2, True, TILE), "x": AxisChunking(2, True, TILE)}
    manifest = Manifest(chunk_grid=grid, chunks=entries, overlap=OVERLAP, t_overlap=T_OVERLAP)
    path = root / "tiled.qrva"
    write_container(str(path), meta, manifest, blobs)
    return path


# ------------------------------------------------------------ references


def chunk_extent(entry, manifest, shape):
    b = entry.bounds
    o, to = manifest.overlap, manifest.t_overlap
    t0, t1 = b["time"]
    (y0, y1), (x0, x1) = b["y"], b["x"]
    return ((t0, t1), (max(t0 - to, 0), min(t1 + to, shape[0])), (y0, y1), (max(y0 - o, 0), min(y1 + o, shape[1])),
            (x0, x1), (max(x0 - o, 0), min(x1 + o, shape[2])))


def blended_reference(ds, frames, **opts):
    """The full frames recomputed from each chunk reader's own grid and _feather_1d weights."""
    T, H, W, B = ds.shape
    acc = np.zeros((len(frames), H, W, B))
    wsum = np.zeros((len(frames), H, W))
    for entry in ds.manifest.chunks:
        (t0, t1), (et0, et1), (y0, y1), (ey0, ey1), (x0, x1), (ex0, ex1) = chunk_extent(entry, ds.manifest, ds.shape)
        sel = [i for i, f in enumerate(frames) if et0 <= f < et1]
        if not sel:
            continue
        reader = ds._chunk_reader(entry)
        vals = reader.read_window(frames=[frames[i] - et0 for i in sel], **opts)
        wt = _feather_1d(np.array([frames[i] for i in sel]), t0, t1, et0, et1)
        wy = _feather_1d(np.arange(ey0, ey1), y0, y1, ey0, ey1)
        wx = _feather_1d(np.arange(ex0, ex1), x0, x1, ex0, ex1)
        w = wt[:, None, None] * wy[None, :, None] * wx[None, None, :]
        w = np.where(np.isfinite(vals).all(axis=-1), w, 0.0)
        acc[sel, ey0:ey1, ex0:ex1] += w[..., None] * np.nan_to_num(vals)
        wsum[sel, ey0:ey1, ex0:ex1] += w
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(wsum[..., None] > 0, acc / wsum[..., None], np.nan)


def decoded_by_field(reader, local_t, t_norm):
    """One frame of a chunk decoded here: the field at pixel centres, de-normalised by the stored range."""
    meta = reader.dataset_meta
    _, h, w, b = meta["shape"]
    yy, xx = np.mgrid[0:h, 0:w]
    coords = np.stack([(xx.ravel() + 0.5) / w, (yy.ravel() + 0.5) / h, np.full(h * w, t_norm)], 1).astype(np.float32)
    out = np.asarray(reader.model.forward(coords), np.float32).reshape(h, w, b)
    lo = np.array([r[0] for r in meta["data_range"]], np.float32)
    hi = np.array([r[1] for r in meta["data_range"]], np.float32)
    return out * (hi - lo) + lo


def segment_time(day, start, end):
    return (day - start).total_seconds() / max((end - start).total_seconds(), 1.0)


# ------------------------------------------------------------ one chunk


def test_one_chunk_reads_in_every_form(one_chunk):
    with quorlib.open(str(one_chunk[0])) as ds:
        assert isinstance(ds, QRVADataset) and ds.mode == "native_cpu"
        assert (ds.n_timestamps, ds.height, ds.width, ds.n_bands) == (FRAMES, SIZE, SIZE, BANDS)
        assert ds.band_names == ["band_1", "band_2"] and ds.transform.a == 30.0
        assert ds._meta.get("timestamps", []) == ds.timestamps and len(ds.timestamps) == FRAMES
        reader = ds._chunk_reader(ds.manifest.chunks[0])
        every = ds.read()
        assert every.shape == (FRAMES, SIZE, SIZE, BANDS) and every.dtype == np.float32
        np.testing.assert_array_equal(every, reader.read_window())
        for t in range(FRAMES):
            np.testing.assert_array_equal(ds.read(time=t), every[t])
        np.testing.assert_array_equal(ds.read(t=3, bands=[1])[..., 0], every[3, :, :, 1])
        np.testing.assert_array_equal(ds.read(time=[4, 1], window=(3, 5, 7, 2)), every[[4, 1], 5:7, 3:10])
        np.testing.assert_array_equal(ds.series(rowcol=(9, 20)), every[:, 9, 20])
        np.testing.assert_array_equal(ds._extract(window=(1, 2, 4, 3), t_idx=5), every[5, 2:5, 1:5])
        # A world bbox away from the image's corner: the whole pixels it covers.
        bbox = (GT[0] + 1.5 * 30.0, GT[3] - 5.5 * 30.0, GT[0] + 4.5 * 30.0, GT[3] - 2.5 * 30.0)
        np.testing.assert_array_equal(ds._extract(bbox=bbox, t_idx=5), every[5, 2:6, 1:5])


@pytest.mark.parametrize("first, second", [("one_chunk", "tiled"), ("tiled", "one_chunk")])
def test_the_container_is_opened_once(first, second, request, tmp_path, monkeypatch):
    """The records and the chunks come from one open file: a container replaced atomically right after its records
    were read is still read whole from the file that was opened, never with the other file's chunks."""
    import os
    import shutil
    import quorlib.format.container as container_module

    files = {name: request.getfixturevalue(name) for name in (first, second)}
    files = {k: v[0] if isinstance(v, tuple) else v for k, v in files.items()}
    with quorlib.open(str(files[first])) as ds:
        want, want_transform = ds.read(), ds.transform.to_list()
    path, spare = tmp_path / "cube.qrva", tmp_path / "spare.qrva"
    shutil.copy(files[first], path)
    shutil.copy(files[second], spare)

    class Replaced(container_module.Container):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            os.replace(spare, path)

    monkeypatch.setattr(container_module, "Container", Replaced)
    with quorlib.open(str(path)) as ds:
        monkeypatch.undo()
        assert not spare.exists() and ds.transform.to_list() == want_transform
        np.testing.assert_array_equal(ds.read(), want)


def open_counter(path):
    """Counts the open(2) calls on one file, from this process or the compiled code it runs (inotify)."""
    import ctypes
    import os
    import struct

    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK)
    if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(path), 0x20) < 0:  # IN_OPEN
        pytest.skip("inotify is not available here")

    def count():
        n = 0
        while True:
            try:
                events = os.read(fd, 4096)
            except BlockingIOError:
                return n
            at = 0
            while at < len(events):
                _, mask, _, name = struct.unpack_from("iIII", events, at)
                at += 16 + name
                n += bool(mask & 0x20)

    return count, lambda: os.close(fd)


@pytest.mark.parametrize("name", ["one_chunk", "tiled"])
def test_the_container_file_is_opened_once_across_reads(name, request, tmp_path):
    """Opening reads the records, and every later read (frames, series, points, the composite render of the
    viewer) takes its chunks through the handle of that one open."""
    import shutil
    from quorlib.viewer.mosaic_shim import MultiChunkReaderShim

    source = request.getfixturevalue(name)
    path = tmp_path / "cube.qrva"
    shutil.copy(source[0] if isinstance(source, tuple) else source, path)
    count, stop = open_counter(path)
    try:
        opens = []
        with quorlib.open(str(path)) as ds:
            opens.append(("open", count()))
            ds.read(time=0)
            ds.read()
            opens.append(("read", count()))
            ds.series(rowcol=(17, 14))
            opens.append(("series", count()))
            centres = np.array([[GT[0] + 2.5 * GT[1], GT[3] + 1.5 * GT[5]], [GT[0] + 29.5 * GT[1], GT[3] + 30.5 * GT[5]]])
            ds.query(points=centres, time=None)
            ds.query(points=centres, time=[2, 3], interpolate=True)
            opens.append(("query", count()))
            shim = MultiChunkReaderShim(ds)
            shim.render_decimated_window(None, 4, np.arange(0, SIZE, 3), np.arange(0, SIZE, 5))
            shim.get_mask(2)
            opens.append(("composite", count()))
        assert opens == [("open", 1), ("read", 0), ("series", 0), ("query", 0), ("composite", 0)]
    finally:
        stop()


def test_one_chunk_values_are_the_decoded_field(one_chunk, raw_cube):
    with quorlib.open(str(one_chunk[0])) as ds:
        reader = ds._chunk_reader(ds.manifest.chunks[0])
        start, end = dt.datetime(2023, 1, 1), dt.datetime(2024, 1, 1)
        for t in (0, 5):
            day = dt.datetime.combine(frame_day(t), dt.time(10, 30))
            expected = decoded_by_field(reader, t, segment_time(day, start, end))
            got = ds.read(time=t, apply_mask=False, add_residuals=False)
            np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-3)
        # Physical units: close to the source where it is valid.
        source = raw_cube[2].astype(np.float32)
        valid = (source > 0).all(axis=-1)
        err = np.abs(ds.read(time=2)[valid] - source[valid])
        assert np.nanmean(err) < 0.1 * source[valid].mean()


@pytest.mark.parametrize("apply_mask", [True, False])
def test_masks_blank_exactly_the_stored_nodata(one_chunk, apply_mask):
    with quorlib.open(str(one_chunk[1])) as ds:
        reader = ds._chunk_reader(ds.manifest.chunks[0])
        assert reader.mask_vol is not None
        for t in range(FRAMES):
            frame = ds.read(time=t, apply_mask=apply_mask)
            nodata = reader.get_mask(t)
            assert nodata.any()
            np.testing.assert_array_equal(np.isnan(frame).any(axis=-1), nodata if apply_mask else False)


def test_residuals_are_added_when_asked(one_chunk):
    with quorlib.open(str(one_chunk[1])) as ds:
        reader = ds._chunk_reader(ds.manifest.chunks[0])
        assert reader.has_residuals
        for t in (0, 3):
            plain = ds.read(time=t, add_residuals=False, apply_mask=False)
            corrected = ds.read(time=t, add_residuals=True, apply_mask=False)
            residual = reader.get_residual(t)
            assert np.abs(residual).max() > 0
            np.testing.assert_allclose(corrected, plain + residual, rtol=1e-6, atol=1e-3)
        series = ds.series(rowcol=(4, 4), add_residuals=False)
        np.testing.assert_array_equal(series, reader.reconstruct_pixel_series(row=4, col=4, add_residuals=False))


# --------------------------------------------------------------- tiled


@pytest.mark.parametrize("apply_mask", [True, False])
def test_tiled_reads_are_the_blend_of_the_chunks(tiled, apply_mask):
    with quorlib.open(str(tiled)) as ds:
        frames = list(range(FRAMES))
        expected = blended_reference(ds, frames, apply_mask=apply_mask)
        got = ds.read(apply_mask=apply_mask)
        assert got.shape == expected.shape
        np.testing.assert_array_equal(np.isnan(got), np.isnan(expected))
        np.testing.assert_allclose(got, expected, rtol=2e-6, atol=1e-4)
        # A window across the seams is cut from the same blend.
        np.testing.assert_array_equal(ds.read(time=[2, 3], window=(10, 12, 12, 9), apply_mask=apply_mask),
                                      got[2:4, 12:21, 10:22])


def test_each_chunk_reader_has_the_transform_of_its_own_span(tiled):
    with quorlib.open(str(tiled)) as ds:
        assert ds.transform is not None
        for entry in ds.manifest.chunks:
            meta = ds._chunk_reader(entry).dataset_meta
            (_, _), (y0, _), (x0, _) = meta["extent"]
            assert meta["transform"] == ds.transform.translate_pixel(x0, y0).to_list()


def test_tiled_chunks_use_their_own_grid_and_segment_time(tiled):
    with quorlib.open(str(tiled)) as ds:
        core_only = ds.read(time=1, apply_mask=False, add_residuals=False)
        entry = ds.manifest.chunks[0]  # t0 y0 x0: frames 0..3, rows and columns 0..17
        reader = ds._chunk_reader(entry)
        assert reader.dataset_meta["shape"] == [SEGMENT + T_OVERLAP, TILE + OVERLAP, TILE + OVERLAP, BANDS]
        start = dt.datetime.combine(frame_day(0), dt.time())
        end = dt.datetime.combine(frame_day(SEGMENT + T_OVERLAP - 1), dt.time())
        day = dt.datetime.combine(frame_day(1), dt.time(10, 30))
        field = decoded_by_field(reader, 1, segment_time(day, start, end))
        # Rows and columns no other chunk reaches, at a frame no other segment holds.
        inner = TILE - OVERLAP
        np.testing.assert_allclose(core_only[:inner, :inner], field[:inner, :inner], rtol=1e-5, atol=1e-3)


def test_tiled_blend_has_no_seams(tiled, raw_cube):
    with quorlib.open(str(tiled)) as ds:
        got = ds.read(apply_mask=False)
        # Every pixel is covered and finite; steps across the tile borders are no larger than inside.
        assert np.isfinite(got).all()
        step = np.abs(np.diff(got, axis=2))
        border = step[:, :, TILE - 1]
        inside = np.delete(step, [TILE - 1], axis=2)
        assert border.mean() < 3 * inside.mean()


def test_tiled_series_and_query_agree_with_read(tiled):
    with quorlib.open(str(tiled)) as ds:
        every = ds.read()
        for r, c in [(0, 0), (15, 16), (17, 14), (31, 31)]:
            np.testing.assert_allclose(ds.series(rowcol=(r, c)), every[:, r, c], rtol=1e-6, atol=1e-5)
        rows, cols = np.array([1, 15, 16, 30]), np.array([2, 17, 14, 29])
        centres = np.stack([GT[0] + (cols + 0.5) * GT[1], GT[3] + (rows + 0.5) * GT[5]], 1)
        q = ds.query(points=centres, time=None, bands=[1, 0], interpolate=False)
        assert q.shape == (4, FRAMES, 2)
        np.testing.assert_allclose(q, every[:, rows, cols][..., [1, 0]].transpose(1, 0, 2), rtol=1e-6, atol=1e-5)
        one = ds.query(points=centres, time=3, bands=[0], interpolate=True)
        assert one.shape == (4, 1)
        np.testing.assert_allclose(one[:, 0], every[3, rows, cols, 0], rtol=1e-6, atol=1e-5)
        # interpolate=True blends in time, never in space: a point between two pixel centres reads its own pixel.
        mid = np.array([[GT[0] + 5.0 * GT[1], GT[3] + 20.5 * GT[5]]])
        half = ds.query(points=mid, time=[0], bands=None, interpolate=True)
        assert half.shape == (1, 1, BANDS)
        np.testing.assert_allclose(half[0, 0], every[0, 20, 5], rtol=1e-6, atol=1e-5)


@pytest.mark.parametrize("kwargs, count", [
    (dict(points=[[GT[0] + 45.0, GT[3] - 45.0]], time=0), 1),
    (dict(points=[[GT[0] + 45.0, GT[3] - 45.0]], time=[0, 4]), 2),
    (dict(bbox=(GT[0], GT[3] - 32 * 30.0, GT[0] + 32 * 30.0, GT[3]), time=0), 4),
    (dict(bbox=(GT[0], GT[3] - 32 * 30.0, GT[0] + 32 * 30.0, GT[3]), time=None), 8),
    (dict(bbox=(GT[0] + 100 * 30.0, GT[3] - 200 * 30.0, GT[0] + 200 * 30.0, GT[3] - 100 * 30.0), time=0), 0),
])
def test_prefetch_loads_the_chunks_it_counts(tiled, kwargs, count):
    with QRVADataset(str(tiled), mode="native_cpu", max_cached_readers=16) as ds:
        assert ds.prefetch(**kwargs) == count
        assert ds.chunk_reader_cache_info()["entries"] == count
        assert len(ds._chunk_readers) == count


def test_reader_cache_limits_and_release(tiled):
    with QRVADataset(str(tiled), mode="native_wgpu", max_cached_readers=3) as ds:
        ds.read(time=2)  # frame 2 touches all 8 chunks
        info = ds.chunk_reader_cache_info()
        assert info["entries"] == 3 and info["estimated_resident_bytes"] > 0
        assert ds.set_max_cached_readers(1) == 2
        [key] = list(ds._chunk_readers)
        assert isinstance(key, tuple) and len(key) == 3
        reader = ds._chunk_readers.pop(key, None)
        assert reader is not None and ds._chunk_readers.pop(key, None) is None
        reader.reset()
        with pytest.raises(RuntimeError):
            reader.dataset_meta
        assert ds.chunk_reader_cache_info()["entries"] == 0
        ds._chunk_reader(ds.manifest.chunks[5])
        assert list(ds._chunk_readers) == [tuple(ds.manifest.chunks[5].id)]
        del ds._chunk_readers[tuple(ds.manifest.chunks[5].id)]
        assert len(ds._chunk_readers) == 0
        with pytest.raises(ValueError):
            ds.set_max_cached_readers(0)


def test_shared_pool_keeps_models_after_close(tiled):
    pool = ChunkReaderPool(1 << 30)
    first = QRVADataset(str(tiled), mode="native_cpu", reader_pool=pool)
    assert first.prefetch(bbox=(GT[0], GT[3] - 960.0, GT[0] + 960.0, GT[3]), time=0) == 4
    first.close()
    resident = pool.info()["resident_bytes"]
    assert resident > 0 and pool.info()["entries"] == 4
    second = QRVADataset(str(tiled), mode="native_cpu", reader_pool=pool)
    np.testing.assert_array_equal(second.read(time=0), quorlib.open(str(tiled)).read(time=0))
    assert pool.info()["loads"] == 4  # frame 0 needs no chunk the first dataset did not load
    second.close()
    assert pool.invalidate_source(str(tiled)) == 4
    assert pool.info()["resident_bytes"] == 0
    small = ChunkReaderPool(1)
    with QRVADataset(str(tiled), reader_pool=small) as ds:
        ds.read(time=0)
    assert small.info()["entries"] == 1  # the byte budget keeps only the newest model
    pool.close()
    pool.close()


def test_concurrent_reads_through_one_pool(tiled):
    from concurrent.futures import ThreadPoolExecutor
    pool = ChunkReaderPool(1 << 30)
    expected = quorlib.open(str(tiled)).read(time=4)

    def work(_):
        with QRVADataset(str(tiled), reader_pool=pool) as ds:
            return ds.read(time=4)

    with ThreadPoolExecutor(6) as ex:
        results = list(ex.map(work, range(12)))
    for r in results:
        np.testing.assert_array_equal(r, expected)
    assert pool.info()["loads"] == 4


def test_close_releases_and_repeats(tiled):
    ds = quorlib.open(str(tiled))
    ds.read(time=0)
    ds.close()
    ds.close()
    for call in (lambda: ds.read(time=0), lambda: ds.series(rowcol=(0, 0)),
                 lambda: ds._chunk_reader(ds.manifest.chunks[0])):
        with pytest.raises(RuntimeError, match="closed"):
            call()
    assert len(ds._chunk_readers) == 0


@pytest.mark.parametrize("call, error", [
    (lambda ds: ds.read(time=FRAMES), IndexError),
    (lambda ds: ds.read(time=0, bands=[BANDS]), IndexError),
    (lambda ds: ds.read(time=0, window=(30, 0, 5, 5)), IndexError),
    (lambda ds: ds.read(time="0"), TypeError),
    (lambda ds: ds.read(time=0, t=0), TypeError),
    (lambda ds: ds.series(rowcol=(SIZE, 0)), IndexError),
    (lambda ds: ds.query(points=[[1.0, 2.0, 3.0]]), ValueError),
    (lambda ds: ds._chunk_reader(ChunkEntry(id=[9, 9, 9], bounds={}, file="x")), KeyError),
])
def test_bad_arguments_raise(tiled, call, error):
    with quorlib.open(str(tiled)) as ds:
        with pytest.raises(error):
            call(ds)


class Interrupting:
    """A key whose items cannot be read: the user pressed Ctrl-C meanwhile."""

    def __iter__(self):
        raise KeyboardInterrupt


def test_an_interrupt_is_not_taken_for_a_missing_key(tiled):
    with quorlib.open(str(tiled)) as ds:
        assert ds._chunk_readers.get((9, 9, 9)) is None
        with pytest.raises(KeyboardInterrupt):
            ds._chunk_readers.get(Interrupting())


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, i):
        self.i = i

    def __index__(self):
        return self.i


POINT = [GT[0] + 1.5 * GT[1], GT[3] + 1.5 * GT[5]]  # inside pixel (1, 1)


@pytest.mark.parametrize("call, same_as", [
    (lambda ds: ds.read(time=np.int64(2)), lambda ds: ds.read(time=2)),
    (lambda ds: ds.read(t=Index(2)), lambda ds: ds.read(time=2)),
    (lambda ds: ds.read(time=np.array(2, np.int16)), lambda ds: ds.read(time=2)),
    (lambda ds: ds.read(time=[np.int32(4), Index(1)]), lambda ds: ds.read(time=[4, 1])),
    (lambda ds: ds.read(time=np.array([4, 1], np.uint8)), lambda ds: ds.read(time=[4, 1])),
    (lambda ds: ds.read(time=(i for i in (4, 1))), lambda ds: ds.read(time=[4, 1])),
    (lambda ds: ds.read(time=0, bands=np.int8(1)), lambda ds: ds.read(time=0, bands=1)),
    (lambda ds: ds.series(rowcol=(3, 4), bands=[Index(1)]), lambda ds: ds.series(rowcol=(3, 4), bands=[1])),
    (lambda ds: ds.query(points=POINT, time=np.uint16(3)), lambda ds: ds.query(points=POINT, time=3)),
    (lambda ds: ds.query(points=POINT, time=[Index(0), np.int64(5)]), lambda ds: ds.query(points=POINT, time=[0, 5])),
])
def test_frame_and_band_indices_of_every_integer_kind(one_chunk, call, same_as):
    with quorlib.open(str(one_chunk[0])) as ds:
        got, want = call(ds), same_as(ds)
        assert got.shape == want.shape
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("call, message", [
    (lambda ds: ds.read(time=1.5), "time must be an integer or a sequence of integers, not float"),
    (lambda ds: ds.read(t=1.5), "t must be an integer or a sequence of integers, not float"),
    (lambda ds: ds.read(time=True), "time must be an integer or a sequence of integers, not bool"),
    (lambda ds: ds.read(time=np.True_), "time must be an integer or a sequence of integers, not numpy.bool_"),
    (lambda ds: ds.read(time=np.float64(1)), "time must be an integer or a sequence of integers, not numpy.float64"),
    (lambda ds: ds.read(time="1"), "time must be an integer or a sequence of integers, not str"),
    (lambda ds: ds.read(time=[0, 1.0]), "time must be an integer or a sequence of integers; entry 1 is float"),
    (lambda ds: ds.read(time=[False]), "time must be an integer or a sequence of integers; entry 0 is bool"),
    (lambda ds: ds.read(time=np.array([0.0, 1.0])),
     "time must be an integer or a sequence of integers, not an array of float64"),
    (lambda ds: ds.read(time=0, bands=0.5), "bands must be an integer or a sequence of integers, not float"),
    (lambda ds: ds.series(rowcol=(1, 1), bands=[True]), "bands must be an integer or a sequence of integers; entry 0"),
    (lambda ds: ds.query(points=POINT, time=2.0), "time must be an integer or a sequence of integers, not float"),
    (lambda ds: ds.query(points=POINT, time=True), "time must be an integer or a sequence of integers, not bool"),
    (lambda ds: ds.prefetch(points=POINT, time=0.5), "time must be an integer or a sequence of integers, not float"),
    (lambda ds: ds._chunk_reader(ds.manifest.chunks[0]).get_mask(True), "local_t must be an integer, not bool"),
    (lambda ds: ds._chunk_reader(ds.manifest.chunks[0]).read_window(frames=[0.5]),
     "frames must be an integer or a sequence of integers; entry 0 is float"),
])
def test_frame_and_band_arguments_of_other_types_are_refused(one_chunk, call, message):
    with quorlib.open(str(one_chunk[0])) as ds:
        with pytest.raises(TypeError) as err:
            call(ds)
    assert str(err.value) == message or str(err.value).startswith(message)


def test_unknown_mode_is_refused_at_open(one_chunk):
    with pytest.raises(ValueError, match="unknown mode"):
        QRVADataset(str(one_chunk[0]), mode="fast")


@pytest.mark.parametrize("mode, text", [("native_cuda", "CUDA field decoder"), ("tcnn_cuda", "tiny-cuda-nn")])
@pytest.mark.parametrize("decode", [
    lambda ds: ds.read(time=0),
    lambda ds: ds.series(rowcol=(0, 0)),
    lambda ds: ds.query(points=[[0.5, 0.5]], time=0),
    lambda ds: ds.prefetch(points=[[0.5, 0.5]], time=0),
    lambda ds: ds._chunk_reader(ds.manifest.chunks[0]),
], ids=["read", "series", "query", "prefetch", "chunk_reader"])
def test_modes_without_a_decoder_here_fail_at_the_first_decode(one_chunk, mode, text, decode):
    # The container opens and describes itself (a viewer paints its overview without decoding).
    with QRVADataset(str(one_chunk[0]), mode=mode) as ds:
        assert ds.mode == mode and ds.n_timestamps > 0 and ds.width > 0
        with pytest.raises(RuntimeError, match=text):
            decode(ds)


def test_feather_weights():
    pos = np.arange(-3, 24)
    w = _feather_1d(pos, 4, 16, 1, 19)
    assert w.shape == pos.shape and np.isfinite(w).all() and (w >= 0).all()
    assert (w[(pos >= 4) & (pos < 16)] == 1).all()
    assert (w[(pos < 1) | (pos >= 19)] == 0).all()
    assert (w[(pos >= 1) & (pos < 19)] > 0).all()


def test_adapter_functions():
    assert quorlib.list_wgpu_adapters() == []
    assert quorlib.get_wgpu_adapter_index() is None
    quorlib.set_wgpu_adapter_index(0)
    assert quorlib.get_wgpu_adapter_index() == 0
    assert quorlib.get_wgpu_adapter() is None  # no adapter carries that index here
    quorlib.set_wgpu_adapter_index(None)


# ------------------------------------------------------- hostile manifests

HOSTILE = r"""
import sys
from quorlib.format.container import Container, write_container
from quorlib.format.manifest import Manifest
import quorlib
src, dst, how = sys.argv[1], sys.argv[2], sys.argv[3]
with Container.open(src) as k:
    meta, manifest = k.meta, k.manifest
    blobs = [(e.file, k.read_chunk(e.file)) for e in manifest.chunks]
entry = manifest.chunks[3]
if how == "y_out":
    entry.bounds = dict(entry.bounds, y=[16, 40])
elif how == "x_negative":
    entry.bounds = dict(entry.bounds, x=[-4, 16])
elif how == "time_out":
    entry.bounds = dict(entry.bounds, time=[3, 99])
elif how == "no_y":
    entry.bounds = {k: v for k, v in entry.bounds.items() if k != "y"}
elif how == "missing_file":
    blobs = [b for b in blobs if b[0] != entry.file]
    manifest_written = manifest
elif how == "bad_id":
    entry.id = [0, 1]
write_container(dst, meta, manifest, blobs) if how != "missing_file" else None
if how == "missing_file":
    import zipfile, shutil
    shutil.copy(src, dst)
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w") as zout:
        for item in zin.infolist():
            if item.filename != entry.file:
                zout.writestr(item, zin.read(item.filename))
try:
    quorlib.open(dst)
except ValueError as e:
    print("ValueError:", e)
"""


@pytest.mark.parametrize("how, text", [
    ("y_out", "'y' bounds"),
    ("x_negative", "'x' bounds"),
    ("time_out", "'time' bounds"),
    ("no_y", "missing 'y' bounds"),
    ("missing_file", "no such chunk file"),
    ("bad_id", "three integers"),
])
def test_hostile_manifests_name_the_entry(tiled, tmp_path, how, text):
    out = subprocess.run([sys.executable, "-c", HOSTILE, str(tiled), str(tmp_path / "bad.qrva"), how],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "ValueError:" in out.stdout and "manifest entry 3" in out.stdout and text in out.stdout, out.stdout


# ------------------------------------------------- declared shapes and windows

DECLARED = r"""
import json, sys, zipfile
import quorlib
src, dst, how = sys.argv[1], sys.argv[2], sys.argv[3]
with zipfile.ZipFile(src) as z:
    entries = {i.filename: z.read(i.filename) for i in z.infolist()}
meta, manifest = json.loads(entries["meta.json"]), json.loads(entries["manifest.json"])
T, H, W, B = meta["shape"]
read = lambda ds: ds.read(time=0)
if how == "25000^2":
    meta["shape"] = [T, 25000, 25000, B]
elif how == "2^31^2":
    meta["shape"] = [T, 2 ** 31, 2 ** 31, B]
elif how == "300000 bands":
    meta["shape"] = [T, H, W, 300000]
elif how == "grid of 10^18":
    manifest["chunk_grid"] = {a: {"n": 10 ** 6, "regular": True, "size": 1} for a in ("time", "y", "x")}
elif how == "window of 2^40":
    read = lambda ds: ds.read(time=0, window=(0, 0, 2 ** 40, 2 ** 40))
elif how == "chunk window of 2^40":
    read = lambda ds: ds._chunk_reader(ds.manifest.chunks[0]).read_window(window=(0, 2 ** 40, 0, 2 ** 40))
entries["meta.json"], entries["manifest.json"] = json.dumps(meta), json.dumps(manifest)
with zipfile.ZipFile(dst, "w") as z:
    for name, data in entries.items():
        z.writestr(name, data)
try:
    with quorlib.open(dst) as ds:
        read(ds)
    print("read")
except (ValueError, IndexError) as e:
    print(type(e).__name__ + ":", e)
peak_kib = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print("peak below 300 MiB:", peak_kib < 300 * 1024)
"""


@pytest.mark.parametrize("how, error", [
    ("25000^2", "ValueError: manifest chunk_grid 'y' (n=1, size=32) disagrees with the dataset's height of 25000"),
    ("2^31^2", "ValueError: manifest chunk_grid 'y' (n=1, size=32) disagrees with the dataset's height of 2147483648"),
    ("300000 bands", "ValueError: the dataset declares 300000 bands, but the model of its chunk "
                     "chunks/t0000_y0000_x0000.qrvac has 2"),
    ("grid of 10^18", "ValueError: manifest chunk_grid 'time' has n=1000000 cells, more than the dataset's frame "
                      "count of 6"),
    ("window of 2^40", "IndexError: window (col_off 0, row_off 0, width 1099511627776, height 1099511627776) is "
                       "outside the 32 x 32 image"),
    ("chunk window of 2^40", "IndexError: window rows [0, 1099511627776) x columns [0, 1099511627776) is outside "
                             "the chunk's 32x32 grid"),
])
def test_declared_shapes_and_windows_are_checked_before_anything_is_sized(one_chunk, tmp_path, how, error):
    """A few kilobytes that claim a huge cube, a band count no chunk has or a grid the chunk list disagrees with are
    refused when the dataset opens; absurd windows are refused before any array is made."""
    out = subprocess.run([sys.executable, "-c", DECLARED, str(one_chunk[0]), str(tmp_path / "bad.qrva"), how],
                         capture_output=True, text=True, timeout=120, env=child_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [error, "peak below 300 MiB: True"]


@pytest.mark.parametrize("read, loaded", [
    (lambda ds: ds.read(time=0, window=(0, 0, 4, 4)), 1),      # inside one tile's core, first segment
    (lambda ds: ds.read(time=5, window=(13, 0, 6, 4)), 2),     # across the column halo, second segment
    (lambda ds: ds.series(rowcol=(0, 0)), 2),                  # one pixel, both segments
    (lambda ds: ds.read(time=2, window=(0, 0, 1, 1)), 2),      # frame 2 lies in both segments' spans
])
def test_reads_load_only_the_chunks_they_touch(tiled, read, loaded):
    with quorlib.open(str(tiled)) as ds:
        read(ds)
        assert ds.chunk_reader_cache_info()["entries"] == loaded


FORKED = r"""
import os, sys, threading
import numpy as np
from quorlib.dataset.cache import ChunkReaderPool
from quorlib.dataset.dataset import QRVADataset
pool = ChunkReaderPool(1 << 30)
ds = QRVADataset(sys.argv[1], reader_pool=pool)
expected = ds.read(time=1)
stop = threading.Event()
def spin():
    while not stop.is_set():
        pool.invalidate_source(sys.argv[1])
        ds.read(time=1, window=(0, 0, 3, 3))
workers = [threading.Thread(target=spin) for _ in range(3)]
for w in workers:
    w.start()
pids = [os.fork() for _ in range(1)]
if pids[0] == 0:
    ok = np.array_equal(QRVADataset(sys.argv[1], reader_pool=pool).read(time=1), expected, equal_nan=True)
    os._exit(0 if ok else 3)
stop.set()
for w in workers:
    w.join()
_, status = os.waitpid(pids[0], 0)
print("child", os.waitstatus_to_exitcode(status))
"""


@pytest.mark.no_sanitizer("fork while reader threads run: the child hangs under the sanitizer runtime")
def test_pool_keeps_working_in_a_forked_child(tiled):
    out = subprocess.run([sys.executable, "-c", FORKED, str(tiled)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "child 0" in out.stdout


# ------------------------------------------------------------ points in degrees of WGS 84


def _projected_container(folder, crs, gt, size=16):
    """A 2-frame, size x size one-band cube on grid `gt` of `crs`, trained briefly."""
    from osgeo import gdal, osr
    from encoder_fixtures import write_geotiff
    folder.mkdir(parents=True)
    srs = osr.SpatialReference()
    srs.SetFromUserInput(crs)
    y, x = np.mgrid[0:size, 0:size]
    for t in range(2):
        path = folder / f"S2_2023010{t + 1}_tile.tif"
        write_geotiff(path, [(1000 + 40 * x + 7 * y + t).astype(np.uint16)], geotransform=gt)
        ds = gdal.Open(str(path), gdal.GA_Update)
        ds.SetProjection(srs.ExportToWkt())
        ds = None
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=1, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=1, batch_size=4096, early_stop=False)
    c.save_qrva(str(folder / "cube.qrva"))
    return folder / "cube.qrva", srs


def _latlng_of_pixel(srs, gt, row, col):
    """GDAL's own answer: the centre of pixel (row, col) in degrees of WGS 84."""
    from osgeo import osr
    wgs84 = osr.SpatialReference()
    wgs84.SetWellKnownGeogCS("WGS84")
    for s in (srs, wgs84):
        s.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    x, y = gt[0] + (col + 0.5) * gt[1], gt[3] + (row + 0.5) * gt[5]
    lng, lat, _ = osr.CoordinateTransformation(srs, wgs84).TransformPoint(x, y)
    return lat, lng


@pytest.mark.parametrize("crs, gt", [
    # Albers over the conterminous US: (lat, lng) taken as (y, x) lay outside the image (an IndexError)
    ("EPSG:5070", (-500000.0, 1000.0, 0.0, 1800000.0, 0.0, -1000.0)),
    # a Web Mercator grid over the origin: every point in degrees fell in its centre pixel (one value for all)
    ("EPSG:3857", (-8000.0, 1000.0, 0.0, 8000.0, 0.0, -1000.0)),
    # a geographic grid: longitude and latitude are its x and y
    ("EPSG:4326", (10.0, 0.01, 0.0, 46.0, 0.0, -0.01)),
])
def test_extract_latlng_is_a_point_of_wgs84_transformed_to_the_dataset_crs(tmp_path, crs, gt):
    path, srs = _projected_container(tmp_path / "cube", crs, gt)
    with quorlib.open(str(path)) as ds:
        for row, col in [(2, 3), (9, 14), (15, 0)]:
            lat, lng = _latlng_of_pixel(srs, gt, row, col)
            np.testing.assert_array_equal(ds._extract(latlng=(lat, lng)), ds._extract(rowcol=(row, col)),
                                          err_msg=f"{crs} pixel {(row, col)}")


# ------------------------------------------------------------ boxes of a rotated grid

ROTATED_GT = (1841001.75, 1.5, -5.0, 1144003.25, -5.0, -1.5)  # GDAL's order: 20 x 20 pixels cover 130 x 130 m


def _corner_box(gt, box):
    """The box around GDAL's places of the four corners of `box` under the geotransform `gt`."""
    from osgeo import gdal
    xs, ys = zip(*[gdal.ApplyGeoTransform(gt, u, v) for u in (box[0], box[2]) for v in (box[1], box[3])])
    return min(xs), min(ys), max(xs), max(ys)


def test_a_rotated_grids_bbox_reads_the_pixels_whose_centres_lie_in_it(tmp_path):
    """GDAL's geotransform arithmetic is the reference: a bbox reads the pixels its four corners span (held to the
    image while the bbox lies within the raster's bounds), so every pixel whose centre lies in it."""
    import math
    from osgeo import gdal
    path, _ = _projected_container(tmp_path / "cube", "EPSG:3035", ROTATED_GT, size=20)
    inverse = gdal.InvGeoTransform(ROTATED_GT)
    cx, cy = gdal.ApplyGeoTransform(ROTATED_GT, 10.5, 10.5)
    footprint = _corner_box(ROTATED_GT, (0, 0, 20, 20))
    centres = {(row, col): gdal.ApplyGeoTransform(ROTATED_GT, col + 0.5, row + 0.5)
               for row in range(20) for col in range(20)}
    with quorlib.open(str(path)) as ds:
        frame = ds.read(time=0)
        for box, held in [((cx - 15, cy - 15, cx + 15, cy + 15), 37), (footprint, 400)]:
            c0, r0, c1, r1 = _corner_box(inverse, box)
            c0, r0 = max(0, math.floor(c0)), max(0, math.floor(r0))
            c1, r1 = min(20, math.ceil(c1)), min(20, math.ceil(r1))
            np.testing.assert_array_equal(ds._extract(bbox=box, t_idx=0), frame[r0:r1, c0:c1])
            inside = [p for p, (x, y) in centres.items() if box[0] <= x <= box[2] and box[1] <= y <= box[3]]
            assert len(inside) == held
            assert all(r0 <= row < r1 and c0 <= col < c1 for row, col in inside)
        assert ds._extract(bbox=footprint, t_idx=0).shape == frame.shape
        assert ds.prefetch(bbox=footprint, time=0) == 1
        beyond = (footprint[0] - 10, footprint[1], footprint[2], footprint[3])
        with pytest.raises(IndexError, match="is outside"):
            ds._extract(bbox=beyond, t_idx=0)


def _proj_grid(name):
    """The path of a grid file installed in one of PROJ's data folders, or None."""
    from osgeo import osr
    for folder in osr.GetPROJSearchPaths() or []:
        if os.path.isfile(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return None


def test_extract_latlng_uses_the_grids_installed_with_proj(tmp_path):
    """DHDN / 3-degree Gauss-Kruger zone 3 at 1 m: GDAL transforms from WGS 84 through PROJ's installed BETA2007
    grid, some 0.4 m from the transformation without a grid, so points near a pixel's edges landed on its
    neighbours. Points at the four quarters of pixels, placed by GDAL's own transformation, land on their pixel."""
    if _proj_grid("BETA2007.gsb") is None:
        pytest.skip("PROJ's BETA2007.gsb grid is not installed (Debian's proj-data package holds it)")
    gt = (3500000.0, 1.0, 0.0, 5500016.0, 0.0, -1.0)
    path, srs = _projected_container(tmp_path / "cube", "EPSG:31467", gt)
    from osgeo import osr
    wgs84 = osr.SpatialReference()
    wgs84.SetWellKnownGeogCS("WGS84")
    for s in (srs, wgs84):
        s.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    to_wgs84 = osr.CoordinateTransformation(srs, wgs84)
    with quorlib.open(str(path)) as ds:
        for row, col in [(1, 1), (4, 11), (8, 8), (13, 2), (14, 14)]:
            want = ds._extract(rowcol=(row, col))
            for dx, dy in [(0.2, 0.2), (0.8, 0.2), (0.2, 0.8), (0.8, 0.8)]:
                lng, lat, _ = to_wgs84.TransformPoint(gt[0] + (col + dx) * gt[1], gt[3] + (row + dy) * gt[5])
                np.testing.assert_array_equal(ds._extract(latlng=(lat, lng)), want,
                                              err_msg=f"pixel {(row, col)} at {(dx, dy)}")
