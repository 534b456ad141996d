"""Which values are observations, decided once: a small cube with every kind of gap planted (non-finite, a band's
declared nodata value, outside the valid range, a pixel whose bands are all nodata, all non-finite, all out of range)
gives the same values and the same counts through every path that reads it: the GeoTIFF folder loader, the tiled
slab reader, encode_tiled / compress, and (for its one band, where the range clips) the Zarr loader and the Zarr
streaming source. The granule source is fed the same kinds of gaps in its own product's terms (fill values, a value
outside the range) beside a GeoTIFF folder of the same stored values. Runs without an observed value are refused in
every path. A band whose range is wider than float16's reads back as with float32 through every path that may hold
it as float16."""
import contextlib
import datetime as dt
import io
import re

import numpy as np
import pytest
from osgeo import gdal

import quorlib
from quorlib.encoder.compressor import QRVACompressor
from quorlib.encoder.loaders import QRVADatasetLoader
from quorlib.encoder.sources import DataSource, open_source
from quorlib.format.chunk_codec import read_chunk_bytes
from quorlib.format.container import Container
from quorlib.tiled import encoder as te

T, H, W, C = 2, 8, 8, 3
NODATA = [-9999.0] * 3  # a GeoTIFF declares it per band (GDAL keeps one value for a file)
GEOTRANSFORM = (500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0)
# The frames are of January 2023: the loader normalises their dates over this range.
YEAR = dict(global_start_date="2023-01-01", global_end_date="2024-01-01")
SIZES = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1, disable_temporal=False)
FAST = dict(SIZES, train_mode="native_cpu", train_dtype="float32", epochs=2, batch_size=1024, early_stop=False)

# One line per cause, each value counted once: the declared-nodata pixel is an ordinary nodata pixel (no line),
# a band's nodata value is never "outside the range", a value the range removed is never "non-finite", and the
# values of the pixel without a finite band are that nodata pixel's, not values at valid pixels.
LINES = [
    "Warning: 2 value(s) equal to their band's nodata value are gaps of their band, left out of training.",
    "Warning: 1 non-finite value(s) at valid pixels are left out of training (gaps of their band); 1 pixel(s) "
    "without a finite band are treated as nodata.",
    "Warning: 6 value(s) outside the valid range [0.0, 1.0] are gaps of their band, left out of training.",
    "Warning: 1 pixel(s) without an observed band are treated as nodata.",
]


def write_tif(path, cube_t, nodata=NODATA):
    ds = gdal.GetDriverByName("GTiff").Create(str(path), W, H, C, gdal.GDT_Float32)
    ds.SetGeoTransform(GEOTRANSFORM)
    for b in range(C):
        band = ds.GetRasterBand(b + 1)
        band.WriteArray(cube_t[..., b])
        if nodata[b] is not None:
            band.SetNoDataValue(nodata[b])
    ds.FlushCache()


def planted():
    """The cube as stored, and what the rule makes of it (NaN gaps, nodata pixels)."""
    y, x = np.mgrid[0:H, 0:W] / H
    cube = np.stack([np.stack([0.2 + 0.5 * x * y + 0.1 * b + 0.05 * t for b in range(C)], -1)
                     for t in range(T)]).astype(np.float32)
    cube[0, 0, 0, 0] = np.nan        # non-finite
    cube[0, 0, 1, 0] = -9999         # band 0's nodata value
    cube[0, 0, 2, :2] = [-1, -9999]  # out of range in band 0, the nodata value in band 1
    cube[0, 0, 3, 2] = 1.5           # out of range
    cube[0, 0, 4, 2] = -5            # out of range
    cube[1, 1, 1] = NODATA           # every band at its nodata value: an ordinary nodata pixel
    cube[1, 2, 2] = np.nan           # no finite band
    cube[1, 3, 3] = [2.0, 5.0, -0.5]  # every band out of range
    want = cube.copy()
    for t, r, c, b in [(0, 0, 0, 0), (0, 0, 1, 0), (0, 0, 2, 0), (0, 0, 2, 1), (0, 0, 3, 2), (0, 0, 4, 2)]:
        want[t, r, c, b] = np.nan
    mask = np.zeros((T, H, W), bool)
    for t, r, c in [(1, 1, 1), (1, 2, 2), (1, 3, 3)]:
        mask[t, r, c] = True
    return cube, want, mask


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("planted") / "cube"
    root.mkdir()
    cube, _, _ = planted()
    for t in range(T):
        write_tif(root / f"S2_2023010{t + 1}_tile.tif", cube[t])
    return root


def warnings_of(text):
    return [line for line in text.splitlines() if line.startswith("Warning: ") and "Date" not in line]


def test_the_folder_loader_and_the_slab_reader_give_the_same_values_and_counts(folder, capsys):
    _, want, want_mask = planted()
    observed = ~np.isnan(want) & ~want_mask[..., None]
    capsys.readouterr()
    vol, mask, _ = QRVADatasetLoader(dtype=np.float32).load_folder(folder, expected_bands=C, scale_factor=1.0,
                                                                   valid_range=(0.0, 1.0), **YEAR)
    assert warnings_of(capsys.readouterr().out) == LINES
    np.testing.assert_array_equal(mask, want_mask)
    np.testing.assert_array_equal(vol[observed], want[observed])
    assert np.isnan(vol[~observed & ~want_mask[..., None]]).all()
    assert (vol[want_mask] == 0).all()

    src = open_source(folder)
    assert src.band_nodata == NODATA
    slab, slab_mask = te._read_chunk_volume(src, 0, T, 0, H, 0, W, (1.0,) * C, (0.0, 1.0), dtype=np.float32)
    assert warnings_of(capsys.readouterr().out) == LINES
    np.testing.assert_array_equal(slab_mask, want_mask)
    # Within one float32 step: the granule source scales in float32, the folder loader in double.
    np.testing.assert_allclose(slab[observed], vol[observed], rtol=np.finfo(np.float32).eps, atol=0)
    assert np.isnan(slab[~observed & ~want_mask[..., None]]).all()


def test_preparation_does_not_count_the_loaders_gaps_again(folder, capsys):
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(folder, expected_bands=C, scale_factor=1.0, valid_range=(0.0, 1.0))
    assert warnings_of(capsys.readouterr().out) == LINES
    c.prepare_training_data_optimized()
    assert warnings_of(capsys.readouterr().out) == []
    _, want, want_mask = planted()
    assert c.cpu_mask.sum() == T * H * W - want_mask.sum()


def test_encode_tiled_counts_each_value_once_and_reads_back_the_observed_values(folder, tmp_path):
    _, want, want_mask = planted()
    out = tmp_path / "planted.qrva"
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        te.encode_tiled(folder, out, xy_tile_size=W, overlap=0, data_scale=1.0, valid_range=[0.0, 1.0],
                        params_override=FAST, bake_preview=False)
    assert warnings_of(buf.getvalue()) == LINES  # the slab's lines; the chunk's preparation adds none
    with quorlib.open(str(out)) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(T)])
    with Container.open(str(out)) as k:
        bands = read_chunk_bytes(k.read_chunk(k.manifest.chunks[0].file)).chunk_meta.extras["quality_metrics"]["bands"]
    observed = ~np.isnan(want) & ~want_mask[..., None]
    assert np.isfinite(got[observed]).all()
    assert [b["n_valid"] for b in bands] == observed.reshape(-1, C).sum(axis=0).tolist()


@pytest.mark.parametrize("grid", [
    dict(xy_tile_size=4, overlap=2, t_tile_size=1, t_overlap=1),  # 2 time segments x 2 x 2 tiles, both halos
    dict(xy_tile_size=3, overlap=4, prefetch_chunks=False),         # halos wider than the tiles
])
def test_a_tiled_run_with_halos_counts_each_value_once_and_prints_its_lines_once(folder, tmp_path, grid):
    """Neighbouring chunks read the cells they share (their halos); the run counts each value under the chunk
    that owns it and prints the run's lines once, after its last chunk."""
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        te.encode_tiled(folder, tmp_path / "halo.qrva", data_scale=1.0, valid_range=[0.0, 1.0],
                        params_override=FAST, bake_preview=False, **grid)
    lines = buf.getvalue().splitlines()
    assert warnings_of(buf.getvalue()) == LINES
    first = lines.index(LINES[0])
    assert lines[first:first + len(LINES)] == LINES
    after = [line for line in lines[first + len(LINES):] if line]
    assert " chunks trained, " in after[0]  # after the chunk loop, before the summary


def write_planted_zarr(path):
    """The planted cube's first band as a Zarr store (NaN, the fill value -9999, values out of range); returns it."""
    from encoder_fixtures import write_zarr
    band = planted()[0][..., 0].copy()
    write_zarr(path, band, np.array(["2023-01-01", "2023-01-02"], dtype="datetime64[ns]"), np.linspace(50, 49, H),
               np.linspace(10, 11, W), var_attrs={"_FillValue": -9999.0})
    return band


# The Zarr source counts its stored values: its two fill values are ordinary nodata pixels of its one band (no
# line), its two NaN pixels without a finite band. A source that hands its fill values on as NaN, and a run that
# counts what a source returns, see four.
ZARR_LINES = ["Warning: 2 pixel(s) without a finite band are treated as nodata."]
RUN_LINES = ["Warning: 4 pixel(s) without a finite band are treated as nodata."]


class OwnSource:
    """A user's own streaming source over one band, written as a user would: its fill values and NaN as NaN, the
    other values clipped to the valid range and normalised by it."""

    def __init__(self, band, lo=0.0, hi=1.0):
        gaps = np.isnan(band) | (band == -9999)
        normalised = (np.clip(band, lo, hi) - np.float32(lo)) / np.float32(hi - lo + 1e-6)
        self.frames = np.where(gaps, np.nan, normalised).astype(np.float32)[..., None]
        self.n_timesteps, self.height, self.width = band.shape
        self.n_bands, self.valid_range, self.scale_factor = 1, (lo, hi), 1.0

    def read_timesteps(self, time_indices):
        return self.frames[np.asarray(time_indices)]


STREAM_SIZES = (12, 4, 4, 2.0, 2, 10, 2, 4, 2.0, 2, 1.0, 16, 1)


def fit_own_source(source):
    """An encoder that trains from `source` by the streaming fit; the fit's result."""
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.streaming_source = source
    c.meta_info.update(height=source.height, width=source.width, n_bands=source.n_bands,
                       t_norms=list(np.linspace(0, 1, source.n_timesteps)))
    c.prepare_training_data_optimized()
    c.build_qrva_model(*STREAM_SIZES)
    return c.fit(epochs=1, batch_size=64, early_stop=False)


@pytest.mark.parametrize("mode", ["in memory", "streaming", "own source"])
def test_the_zarr_paths_apply_the_rule_to_their_fill_and_non_finite_values(mode, tmp_path, capsys):
    """Both Zarr paths count the store's fill values and NaN once, under the one rule, and print the same lines:
    the in-memory loader over the volume it read, the streaming source over the frames before training. A user's
    own streaming source of the same band is counted by the streaming fit over the frames it reads, once each."""
    pytest.importorskip("zarr")
    band = write_planted_zarr(tmp_path / "s.zarr")
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    if mode == "in memory":
        vol, mask = c.load_dataset_zarr(str(tmp_path / "s.zarr"), "t2m", 1.0, (0.0, 1.0))
    elif mode == "own source":
        source = OwnSource(band)
        assert fit_own_source(source)
        vol = source.read_timesteps(np.arange(T))
        mask = np.isnan(vol[..., 0])
    else:
        c.load_dataset_zarr_streaming(str(tmp_path / "s.zarr"), "t2m", 1.0, (0.0, 1.0))
        vol = np.asarray(c.streaming_source.read_timesteps(np.arange(T)), np.float32)
        mask = np.isnan(vol[..., 0])
    gaps = np.isnan(band) | (band == -9999)
    np.testing.assert_array_equal(mask, gaps)
    # Counted once: the Zarr paths under the store's fill value, a user's source as the NaN it returns.
    assert warnings_of(capsys.readouterr().out) == (RUN_LINES if mode == "own source" else ZARR_LINES)
    inside = ~gaps & (band >= 0) & (band <= 1)
    np.testing.assert_allclose(vol[..., 0][inside], band[inside] / np.float32(1 + 1e-6), rtol=1e-6)
    assert ((vol[..., 0][~gaps] >= 0) & (vol[..., 0][~gaps] <= 1)).all()  # clipped, not gaps


def test_a_zarr_store_without_an_observed_value_is_refused_before_streaming(tmp_path):
    pytest.importorskip("zarr")
    from encoder_fixtures import write_zarr
    times = np.array(["2023-01-01", "2023-01-02"], dtype="datetime64[ns]")
    store = tmp_path / "nan.zarr"
    write_zarr(store, np.full((T, H, W), np.nan, np.float32), times, np.linspace(50, 49, H), np.linspace(10, 11, W))
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    with pytest.raises(ValueError, match="^" + re.escape(f"no observed value in {store}") + "$"):
        c.load_dataset_zarr_streaming(str(store), "t2m", 1.0, (0.0, 1.0))


class Wrapped:
    """A user's wrapper around a source: it hands on the wrapped source's frames and tells nothing else of it."""

    def __init__(self, inner):
        self.inner = inner
        self.n_timesteps, self.height, self.width = inner.n_timesteps, inner.height, inner.width
        self.n_bands, self.valid_range, self.scale_factor = inner.n_bands, inner.valid_range, inner.scale_factor

    def read_timesteps(self, time_indices):
        return self.inner.read_timesteps(time_indices)


@pytest.mark.parametrize("wrappers", [0, 1, 2])
def test_a_wrapped_zarr_source_trained_by_a_streaming_fit_prints_each_count_line_once(wrappers, tmp_path, capsys):
    """The Zarr source counts its own frames; the run that reads it through any wrapper does not count them again."""
    pytest.importorskip("zarr")
    write_planted_zarr(tmp_path / "s.zarr")
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_zarr_streaming(str(tmp_path / "s.zarr"), "t2m", 1.0, (0.0, 1.0))
    for _ in range(wrappers):
        c.streaming_source = Wrapped(c.streaming_source)
    c.prepare_training_data_optimized()
    c.build_qrva_model(*STREAM_SIZES)
    assert c.fit(epochs=1, batch_size=64, early_stop=False)
    assert warnings_of(capsys.readouterr().out) == ZARR_LINES


def test_a_zarr_source_attached_without_its_metadata_is_counted_by_the_run(tmp_path, capsys):
    """A Zarr source that never built its metadata does not count its frames: the run counts what it returns."""
    pytest.importorskip("zarr")
    from quorlib.encoder.cube_streams import ZarrStreamingSource
    write_planted_zarr(tmp_path / "s.zarr")
    source = ZarrStreamingSource(str(tmp_path / "s.zarr"), "t2m", None, None, valid_range=(0.0, 1.0),
                                 dtype_np=np.float32)
    assert fit_own_source(source)
    assert warnings_of(capsys.readouterr().out) == RUN_LINES


class OwnBands(OwnSource):
    """A user's own streaming source over every band of the planted cube: its gaps as NaN, normalised by the range."""

    def __init__(self, cube):
        _, want, mask = planted()
        self.frames = np.where(mask[..., None], np.nan, np.clip(want, 0, 1) / np.float32(1 + 1e-6)).astype(np.float32)
        self.n_timesteps, self.height, self.width, self.n_bands = self.frames.shape
        self.valid_range, self.scale_factor = (0.0, 1.0), 1.0


@pytest.mark.parametrize("mode", ["zarr streaming", "own source of three bands"])
def test_a_streaming_source_stores_the_pixels_the_rule_keeps(mode, tmp_path):
    """The container's mask of a streaming encoder is the rule's: a pixel is nodata when every band is a gap, and a
    pixel with a gap in one band keeps its other bands."""
    if mode == "zarr streaming":
        pytest.importorskip("zarr")
        write_planted_zarr(tmp_path / "s.zarr")
        c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
        c.load_dataset_zarr_streaming(str(tmp_path / "s.zarr"), "t2m", 1.0, (0.0, 1.0))
    else:
        c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
        c.streaming_source = source = OwnBands(planted()[0])
        c.meta_info.update(height=H, width=W, n_bands=source.n_bands, t_norms=[0.0, 1.0],
                           timestamps=["2023-01-01", "2023-01-02"])
    frames = np.asarray(c.streaming_source.read_timesteps(np.arange(T)), np.float32)
    nodata = np.isnan(frames).all(axis=-1)
    partial = np.isnan(frames).any(axis=-1) & ~nodata  # pixels that keep a band beside a gap
    assert nodata.any() and (partial.any() or frames.shape[-1] == 1)
    c.prepare_training_data_optimized()
    c.build_qrva_model(*STREAM_SIZES)
    with contextlib.redirect_stdout(io.StringIO()):
        assert c.fit(epochs=1, batch_size=64, early_stop=False)
        c.save_qrva(str(tmp_path / "s.qrva"), mask_mode="dynamic")
    with quorlib.open(str(tmp_path / "s.qrva")) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64).reshape(H, W, -1) for t in range(T)])
    assert np.isnan(got[nodata]).all()
    assert np.isfinite(got[~nodata]).all()


def test_opening_a_large_zarr_store_does_not_read_every_frame(tmp_path, capsys):
    """A store larger than the source reads at once: opening it for streaming counts its leading frames only (the
    last frame's chunk is unreadable then, and only a read of that frame meets it); the source counts that frame
    when a read reaches it, and prints the lines of the whole store once."""
    zarr = pytest.importorskip("zarr")
    from encoder_fixtures import write_zarr
    rows, cols = 2048, 4096  # 16 MiB frames of float16: four fit within what the source reads at once
    frame = np.where(np.arange(rows * cols) % 256 == 7, np.nan, 1.0).astype(np.float16).reshape(1, rows, cols)
    frames = np.broadcast_to(frame, (5, rows, cols))
    path = tmp_path / "large.zarr"
    write_zarr(path, frames, np.array([f"2023-01-0{d}" for d in range(1, 6)], dtype="datetime64[ns]"),
               np.linspace(50, 49, rows), np.linspace(10, 11, cols))
    chunk = path / "t2m" / "4.0.0"
    stored = chunk.read_bytes()
    chunk.write_bytes(b"not a chunk")
    with pytest.raises(RuntimeError, match="decompression"):
        zarr.open_consolidated(str(path), mode="r")["t2m"][4]
    c = QRVACompressor("float16", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_zarr_streaming(str(path), "t2m", 1.0, (0.0, 255.0))
    out = capsys.readouterr().out
    assert "Streaming source: 5 timesteps, 2048 x 4096 grid, 1 channel(s)" in out and warnings_of(out) == []
    with pytest.raises(ValueError, match=r"^Zarr array 't2m' chunk '4\.0\.0' cannot be decoded with blosc"):
        c.streaming_source.read_timesteps([4])
    chunk.write_bytes(stored)
    gaps = 5 * rows * cols // 256  # NaN, once in every 256 values
    c.streaming_source.read_timesteps([4, 0])
    assert warnings_of(capsys.readouterr().out) == [
        f"Warning: {gaps} pixel(s) without a finite band are treated as nodata."]
    c.streaming_source.read_timesteps([4])
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------------ no observed value anywhere

def empty_folder(root):
    root.mkdir()
    nan = np.full((H, W, C), np.nan, np.float32)
    for t in range(T):
        write_tif(root / f"S2_2023010{t + 1}_tile.tif", nan)
    return root


@pytest.mark.parametrize("path", ["compressor arrays", "own streaming source", "folder loader", "encode_tiled"])
def test_a_run_without_an_observed_value_fails_and_writes_nothing(path, tmp_path):
    if path == "compressor arrays":
        c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
        c.volume = np.full((T, H, W, C), np.nan, np.float32)
        c.nodata_mask_vol = np.zeros((T, H, W), bool)
        c.meta_info.update(n_bands=C, height=H, width=W, t_norms=[0.0, 1.0])
        with pytest.raises(ValueError, match="^no observed value in the cube$"):
            c.prepare_training_data_optimized()
        return
    if path == "own streaming source":
        with pytest.raises(ValueError, match="^no observed value in the cube$"):
            fit_own_source(OwnSource(np.full((T, H, W), np.nan, np.float32)))
        return
    root = empty_folder(tmp_path / "nan")
    if path == "folder loader":
        with pytest.raises(ValueError, match="^" + re.escape(f"no observed value in {root}") + "$"):
            QRVADatasetLoader().load_folder(root, expected_bands=C, scale_factor=1.0, **YEAR)
        return
    with pytest.raises(ValueError, match="^" + re.escape(f"no observed value in {root.resolve()}") + "$"):
        te.encode_tiled(root, tmp_path / "e.qrva", xy_tile_size=W, overlap=0, data_scale=1.0,
                        params_override=FAST, bake_preview=False)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["nan"]


# ------------------------------------------------------------------ a band at its nodata value in some frames

def test_a_band_at_its_nodata_value_is_a_gap_of_that_band_only(tmp_path):
    """A float folder declaring nodata -9999 with band 0 at -9999 in some frames: the other bands stay observed
    and band 0 reads back near its true range (never near -9999)."""
    root = tmp_path / "wind"
    root.mkdir()
    y, x = np.mgrid[0:16, 0:16] / 16
    truth = []
    for t in range(4):
        bands = np.stack([10 * np.sin(np.pi * (x + y + 0.1 * t + b)) for b in range(2)], -1).astype(np.float32)
        truth.append(bands.copy())
        if t % 2:
            bands[4:12, :, 0] = -9999
        ds = gdal.GetDriverByName("GTiff").Create(str(root / f"W_2023010{t + 1}.tif"), 16, 16, 2, gdal.GDT_Float32)
        ds.SetGeoTransform(GEOTRANSFORM)
        for b in range(2):
            ds.GetRasterBand(b + 1).WriteArray(bands[..., b])
            ds.GetRasterBand(b + 1).SetNoDataValue(-9999)
        ds.FlushCache()
        ds = None
    truth = np.stack(truth).astype(np.float64)
    out = tmp_path / "w.qrva"
    with contextlib.redirect_stdout(io.StringIO()):
        te.encode_tiled(root, out, xy_tile_size=16, overlap=0, data_scale=1.0,
                        params_override=dict(FAST, epochs=20), bake_preview=False)
    with quorlib.open(str(out)) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(4)])
    assert np.isfinite(got).all()
    assert np.abs(got).max() < 30  # the gaps hold the model's estimate, not -9999
    assert np.sqrt(np.mean((got[..., 1] - truth[..., 1]) ** 2)) < 5
    assert np.sqrt(np.mean((got[::2, ..., 0] - truth[::2, ..., 0]) ** 2)) < 5


def test_a_stripe_at_the_nodata_value_in_one_band_is_no_real_zero(tmp_path, capsys):
    """A Sentinel-2-like folder (uint16, nodata 0 in every band) with a stripe that is 0 in band 0 only: the
    stripe is a gap of band 0 (NaN, left out of training) on both readers, and its other bands stay observed."""
    from encoder_fixtures import write_geotiff
    root = tmp_path / "s2"
    root.mkdir()
    rng = np.random.default_rng(5)
    for t in range(2):
        bands = [rng.integers(500, 3000, (H, W)).astype(np.uint16) for _ in range(C)]
        bands[0][:, 3] = 0
        write_geotiff(root / f"S2_2023010{t + 1}_tile.tif", bands, nodata=0)
    vol, mask, _ = QRVADatasetLoader(dtype=np.float32).load_folder(root, expected_bands=C, scale_factor=1e-4, **YEAR)
    slab, slab_mask = te._read_chunk_volume(open_source(root), 0, T, 0, H, 0, W, (1e-4,) * C, (0.0, 1.0),
                                            dtype=np.float32)
    for v, m in [(vol, mask), (slab, slab_mask)]:
        assert not m.any()
        assert np.isnan(v[:, :, 3, 0]).all() and np.isfinite(v[:, :, 3, 1:]).all()
        assert np.isfinite(np.delete(v, 3, axis=2)).all()
    line = ("Warning: 16 value(s) equal to their band's nodata value are gaps of their band, left out of "
            "training.")
    assert warnings_of(capsys.readouterr().out) == [line, line]


# ------------------------------------------------------------------ the granule source

def planted_granules(root):
    """Two Sentinel-2 granules (ten int16 channels, fill value -9999) with gaps planted in their first 8 x 8 pixels,
    and a GeoTIFF folder of the same stored values declaring -9999 in every band."""
    from quorlib.encoder import granule_reader as g
    from raster_fixtures import GRID, utm_wkt, write_tif
    assets = list(g._source_assets("s30_asset").values())
    stored = np.stack([np.stack([np.full((GRID, GRID), 2000 + 300 * c + 100 * t, np.int16) for c in range(10)])
                       for t in range(T)])
    stored[0, 0, 0, 1] = -9999   # channel 0's fill value
    stored[0, 2, 0, 3] = 15000   # outside [0, 1]
    stored[1, :, 3, 3] = -9999   # every channel at its fill value
    folder = root / "tifs"
    for t in range(T):
        name = f"HLS.S30.T10SEG.202300{t + 1}T100000.v2.0"
        for c, asset in enumerate(assets):
            write_tif(root / "T10SEG" / name / f"{name}.{asset}.tif", [stored[t, c]], crs=utm_wkt())
        write_tif(root / "T10SEG" / name / f"{name}.Fmask.tif", [np.zeros((GRID, GRID), np.uint8)], crs=utm_wkt())
        write_tif(folder / f"S2_2023010{t + 1}.tif", stored[t, :, :H, :W], crs=utm_wkt(), nodata=-9999)
    return g.GranuleReaderTileSource(root / "T10SEG"), folder


def test_the_granule_source_reads_the_values_the_folder_loader_reads(tmp_path, capsys):
    granules, folder = planted_granules(tmp_path)
    vol, mask, _ = QRVADatasetLoader(dtype=np.float32).load_folder(folder, expected_bands=10, scale_factor=1e-4,
                                                                   valid_range=(0.0, 1.0), **YEAR)
    slab, slab_mask = te._read_chunk_volume(granules, 0, T, 0, H, 0, W, (1.0,) * 10, (0.0, 1.0), dtype=np.float32)
    np.testing.assert_array_equal(slab_mask, mask)
    assert mask.sum() == 1
    valid = ~mask
    np.testing.assert_array_equal(np.isnan(slab[valid]), np.isnan(vol[valid]))
    assert np.isnan(vol[valid]).sum() == 2  # the fill value and the value outside the range: gaps of their band
    observed = valid[..., None] & ~np.isnan(vol)
    # Within one float32 step: the granule source scales in float32, the folder loader in double.
    np.testing.assert_allclose(slab[observed], vol[observed], rtol=np.finfo(np.float32).eps, atol=0)


def test_the_granule_source_counts_its_fill_values_as_the_folder_loader_does(tmp_path, capsys):
    """The source hands its fill values on as NaN, which it declares as each channel's nodata value: a fill value is
    counted as its band's nodata value (not as a non-finite value), a pixel at the fill value in every channel is an
    ordinary nodata pixel, as in the folder of the same stored values."""
    granules, folder = planted_granules(tmp_path)
    assert all(np.isnan(v) for v in granules.band_nodata) and len(granules.band_nodata) == 10
    QRVADatasetLoader(dtype=np.float32).load_folder(folder, expected_bands=10, scale_factor=1e-4,
                                                    valid_range=(0.0, 1.0), **YEAR)
    folder_lines = warnings_of(capsys.readouterr().out)
    te._read_chunk_volume(granules, 0, T, 0, H, 0, W, (1.0,) * 10, (0.0, 1.0), dtype=np.float32)
    assert warnings_of(capsys.readouterr().out) == folder_lines


# ------------------------------------------------------------------ integer fill values, compared exactly

# (stored type, fill value): 64-bit fill values at the top of their type and past 2^53, where a double no longer
# tells a value from its neighbours; 32-bit ones past 2^24 and at the top of uint32, where float32 no longer does;
# int8's bottom, which GDAL before 3.7 stores as the byte 128 of a Byte band marked PIXELTYPE=SIGNEDBYTE.
INTEGER_FILLS = [("int64", 2**63 - 1), ("int64", 2**53 + 1), ("uint64", 2**64 - 1), ("uint64", 2**53 + 1),
                 ("uint64", 2**63 - 1), ("int32", 2**24 + 1), ("uint32", 2**32 - 1), ("int8", -128)]
GDAL_INTEGER_TYPES = {"int32": gdal.GDT_Int32, "uint32": gdal.GDT_UInt32, "int64": gdal.GDT_Int64,
                      "uint64": gdal.GDT_UInt64}


def integer_band(dtype, fill):
    """One band of stored integers: the fill value at one pixel of each frame, values the type's float does not
    tell from it (2^53 beside 2^53 + 1 for a double, 2^24 beside 2^24 + 1 for float32, the fill value less one) at
    two others, small values elsewhere. Bytes: negative values, whose bytes read unsigned would be other values
    (-9 as 247, -100 as 156), and the fill value plus one."""
    band = np.full((T, H, W), 1000 if np.dtype(dtype).itemsize > 1 else -100, dtype)
    band[:, 0, 0] = fill
    band[:, 0, 1] = {8: 2**53, 4: 2**24, 1: -9}[band.itemsize]
    band[:, 0, 2] = fill - 1 if fill > np.iinfo(dtype).min else fill + 1
    return band


def write_integer_tifs(root, band, fill):
    root.mkdir()
    if band.dtype == np.int8:  # as the package's own export writes int8 frames
        from quorlib.raster_exchange import frame_to_rasterio
        affine = (GEOTRANSFORM[1], GEOTRANSFORM[2], GEOTRANSFORM[0], GEOTRANSFORM[4], GEOTRANSFORM[5], GEOTRANSFORM[3])
        for t in range(T):
            with frame_to_rasterio(band[t], None, affine, nodata=fill) as f:
                (root / f"S2_2023010{t + 1}_tile.tif").write_bytes(f.read())
        return
    kind = GDAL_INTEGER_TYPES[band.dtype.name]
    for t in range(T):
        ds = gdal.GetDriverByName("GTiff").Create(str(root / f"S2_2023010{t + 1}_tile.tif"), W, H, 1, kind)
        ds.SetGeoTransform(GEOTRANSFORM)
        out = ds.GetRasterBand(1)
        out.WriteArray(band[t])
        set_nodata = {gdal.GDT_Int64: out.SetNoDataValueAsInt64, gdal.GDT_UInt64: out.SetNoDataValueAsUInt64}
        set_nodata.get(kind, out.SetNoDataValue)(fill)
        ds.FlushCache()
        ds = None


class IntegerTiles(DataSource):
    """A user's own tile source handing over its stored integers as they are, with its fill value as a Python int."""
    name, T, H, W, C = "integer_tiles", T, H, W, 1

    def __init__(self, band, fill):
        super().__init__()
        self.band, self.nodata, self.dtype = band, fill, band.dtype.name
        self.dates = [dt.datetime(2023, 1, 1 + t) for t in range(T)]

    def read_window(self, t, r0, r1, c0, c1):
        return self.band[t, r0:r1, c0:c1, None]


def tiled_mask(root_or_source, tmp_path, monkeypatch):
    """The nodata mask a tiled run over the folder (or the user's source) writes, and its slab's values."""
    src = root_or_source
    if not isinstance(src, IntegerTiles):
        src = open_source(root_or_source)
    else:
        monkeypatch.setattr(te, "open_source", lambda *a, **k: src)
        root_or_source = tmp_path / "own"
        root_or_source.mkdir()
    slab, slab_mask = te._read_chunk_volume(src, 0, T, 0, H, 0, W, (1.0,), None, None, np.float32)
    out = tmp_path / "ints.qrva"
    with contextlib.redirect_stdout(io.StringIO()) as buf:
        te.encode_tiled(root_or_source, out, xy_tile_size=W, overlap=0, data_scale=1.0, params_override=FAST,
                        bake_preview=False)
    print(buf.getvalue())
    with quorlib.open(str(out)) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(T)])
    np.testing.assert_array_equal(np.isnan(got[..., 0]), slab_mask)
    return slab, slab_mask


@pytest.mark.parametrize("path", ["in-memory Zarr", "streaming Zarr", "GeoTIFF folder", "tiled GeoTIFF folder",
                                  "tiled own source"])
@pytest.mark.parametrize("dtype, fill", INTEGER_FILLS)
def test_an_integer_fill_value_meets_the_stored_integers_exactly(dtype, fill, path, tmp_path, capsys, monkeypatch):
    """Only the pixels at the fill value are nodata, as numpy's == finds them; they are ordinary nodata pixels of
    the one band (no line, never "non-finite"), and the values beside the fill value stay observed."""
    band = integer_band(dtype, fill)
    top = (0.0, 2.0**64)
    if path in ("GeoTIFF folder", "tiled GeoTIFF folder"):
        root = tmp_path / "ints"
        write_integer_tifs(root, band, fill)
        if path == "GeoTIFF folder":
            vol, mask, _ = QRVADatasetLoader(dtype=np.float32).load_folder(root, expected_bands=1, scale_factor=1.0,
                                                                           **YEAR)
        else:
            vol, mask = tiled_mask(root, tmp_path, monkeypatch)
        np.testing.assert_array_equal(vol[~mask][..., 0], band[~mask].astype(np.float64).astype(np.float32))
    elif path == "tiled own source":
        vol, mask = tiled_mask(IntegerTiles(band, fill), tmp_path, monkeypatch)
        np.testing.assert_array_equal(vol[~mask][..., 0], band[~mask].astype(np.float64).astype(np.float32))
    else:
        pytest.importorskip("zarr")
        from encoder_fixtures import write_zarr
        store = write_zarr(tmp_path / "ints.zarr", band, np.array(["2023-01-01", "2023-01-02"], dtype="datetime64[ns]"),
                           np.linspace(50, 49, H), np.linspace(10, 11, W), var_attrs={"_FillValue": fill})
        c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
        if path == "in-memory Zarr":
            vol, mask = c.load_dataset_zarr(store, "t2m", 1.0, top)
        else:
            c.load_dataset_zarr_streaming(store, "t2m", 1.0, top)
            mask = np.isnan(np.asarray(c.streaming_source.read_timesteps(np.arange(T)))[..., 0])
    np.testing.assert_array_equal(mask, band == fill)
    assert warnings_of(capsys.readouterr().out) == []


# Files that declare their own nodata values, as numpy's == on each band's own array finds them: an archive that
# changed its convention (int16 fields filled with -9999 in its first files, -32768 in the later ones, each file's
# value also planted where the other file's convention fills), and a compound layout whose int32 variable (heights
# x 100,000, filled with 2^28 + 1 beside real heights float32 does not tell from it) sits beside a float32 one.
OWN_T = 4


def write_bands(path, bands, kind, nodata):
    ds = gdal.GetDriverByName("GTiff").Create(str(path), W, H, len(bands), kind)
    ds.SetGeoTransform(GEOTRANSFORM)
    for b, values in enumerate(bands):
        ds.GetRasterBand(b + 1).WriteArray(values)
        ds.GetRasterBand(b + 1).SetNoDataValue(nodata)
    ds.FlushCache()


def files_of_two_conventions(root):
    """(how to open it, the stored cube (T, H, W, 1), each frame's fill per band, data_scale)."""
    rng = np.random.default_rng(56)
    cube = (rng.normal(15, 7, (OWN_T, H, W, 1)) * 100).astype(np.int16)
    fills = [[-9999]] * 2 + [[-32768]] * 2
    for t in range(OWN_T):
        cube[t, t, :4, 0] = fills[t][0]
        cube[t, t, 4:, 0] = -32768 if fills[t][0] == -9999 else -9999  # the other convention: a value here
        write_bands(root / f"t2m_2023{t + 1:02d}01.tif", [cube[t, ..., 0]], gdal.GDT_Int16, fills[t][0])
    return {}, cube, fills, [0.01]


def int32_beside_float32(root):
    rng = np.random.default_rng(4)
    fill = 2**28 + 1
    (root / "hgt").mkdir()
    (root / "tmp").mkdir()
    heights = (rng.uniform(2600, 2700, (OWN_T, H, W)) * 100000).astype(np.int32)
    heights[:, 0, :3] = fill
    heights[:, 1, :4] = [fill - 1, fill + 1, fill - 8, fill + 8]  # observed heights
    temps = rng.normal(0, 1, (OWN_T, H, W)).astype(np.float32)
    temps[:, 2, :2] = -9999.0
    for k in range(OWN_T // 2):
        write_bands(root / "hgt" / f"hgt_202301{2 * k + 1:02d}.tif", list(heights[2 * k:2 * k + 2]), gdal.GDT_Int32, fill)
        write_bands(root / "tmp" / f"tmp_202301{2 * k + 1:02d}.tif", list(temps[2 * k:2 * k + 2]), gdal.GDT_Float32, -9999.0)
    layout = dict(variables=[dict(name="hgt", subdir="hgt"), dict(name="tmp", subdir="tmp")], bands_per_file=2)
    return (dict(dataset_mode="dual_var_multiband", layout=layout), np.stack([heights, temps], -1).astype(np.float64),
            [[fill, -9999.0]] * OWN_T, [1e-5, 1.0])


OWN_NODATA = {"files of two conventions": files_of_two_conventions, "int32 beside float32": int32_beside_float32}


def own_nodata_gaps(case, path, tmp_path):
    """The band gaps (T, H, W, C) a path makes of the case's files, and the observations it counts per band."""
    root = tmp_path / "own"
    root.mkdir()
    opened, cube, fills, scale = OWN_NODATA[case](root)
    if path == "folder loader":
        vol, mask, _ = QRVADatasetLoader(dtype=np.float32).load_folder(root, expected_bands=1, scale_factor=scale[0],
                                                                       **YEAR)
        gaps = np.isnan(vol) | mask[..., None]
        return cube, fills, gaps, (~gaps).reshape(-1, cube.shape[-1]).sum(0).tolist()
    if path == "slab reader":
        src = open_source(root, **opened)
        assert [src.frame_nodata(t) for t in range(OWN_T)] == fills
        slab, _ = te._read_chunk_volume(src, 0, OWN_T, 0, H, 0, W, tuple(scale), None, None, np.float32)
        gaps = np.isnan(slab)
        return cube, fills, gaps, (~gaps).reshape(-1, cube.shape[-1]).sum(0).tolist()
    out = tmp_path / "own.qrva"
    with contextlib.redirect_stdout(io.StringIO()):
        if path == "encode_tiled":
            te.encode_tiled(root, out, xy_tile_size=W, overlap=0, data_scale=scale, params_override=FAST,
                            bake_preview=False, **opened)
        else:
            from quorlib.encoder.auto_pipeline import compress
            from quorlib.encoder.config import QRVAConfig
            train = dict({k: v for k, v in FAST.items() if k not in ("xy_hash_size", "train_mode") and
                          not k.startswith(("xy_", "t_"))}, mode="native_cpu", importance_sampling=False)
            compress(QRVAConfig.from_dict({
                "paths": {"input_path": str(root), "output_model": str(out)},
                "data": dict(data_scale=scale, dataset_mode=opened.get("dataset_mode", "standard"),
                             layout=opened.get("layout")),
                "train": train, "output": {"bake_preview": False},
                "tiled": {"enabled": True, "xy_tile_size": W, "overlap": 0}}))
    with quorlib.open(str(out)) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(OWN_T)])
    with Container.open(str(out)) as k:
        bands = read_chunk_bytes(k.read_chunk(k.manifest.chunks[0].file)).chunk_meta.extras["quality_metrics"]["bands"]
    return cube, fills, np.isnan(got), [b["n_valid"] for b in bands]


@pytest.mark.parametrize("case, path", [(case, path) for case in OWN_NODATA
                                        for path in ["folder loader", "slab reader", "encode_tiled", "compress"]
                                        if (case, path) != ("int32 beside float32", "folder loader")])
def test_each_band_of_each_file_meets_its_own_nodata_value(case, path, tmp_path):
    """Each frame's gaps are the values of each band equal to its own file's nodata value, compared in the band's
    own type (numpy's == on the band's array): another file's fill value is an observation, and integers beside
    an integer fill stay observed. A read-back (its mask) shows gaps only where a pixel has no band left."""
    cube, fills, gaps, n_valid = own_nodata_gaps(case, path, tmp_path)
    want = np.stack([np.stack([cube[t, ..., c] == fills[t][c] for c in range(cube.shape[-1])], -1)
                     for t in range(OWN_T)])
    if path in ("encode_tiled", "compress"):
        np.testing.assert_array_equal(gaps.all(-1), want.all(-1))
    else:
        np.testing.assert_array_equal(gaps, want)
    assert n_valid == (~want).reshape(-1, cube.shape[-1]).sum(0).tolist()


# ------------------------------------------------------------------ a band whose range is wider than float16's

WIDE_T, WIDE_SIZE = 4, 32


def wide_band(kind):
    """A smooth band whose values float16 holds but whose range it does not: +/-40,000 as float32, or a field packed
    to int16 the usual NetCDF way (-32,767 ... 32,767, the fill value -32,768 at a few pixels)."""
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:WIDE_SIZE, 0:WIDE_SIZE] / WIDE_SIZE
    # broad crests and troughs: many values near both ends, as a field packed to its full range has
    wave = np.stack([np.tanh(3 * np.sin(2 * np.pi * (x + y) + 0.3 * t)) + 0.001 * rng.normal(size=x.shape)
                     for t in range(WIDE_T)])
    wave = 2 * (wave - wave.min()) / (wave.max() - wave.min()) - 1
    if kind == "+/-40,000":
        return (40000.0 * wave).astype(np.float32), None
    if kind == "50,000 +/- 5":  # float16's spacing there is 32
        return (50000.0 + 5.0 * wave).astype(np.float32), None
    if kind == "constant 50,000":  # float16 holds it as 49,984
        return np.full(wave.shape, 50000.0, np.float32), None
    band = np.rint(32767.0 * wave).astype(np.int16)
    band[:, 5, 7::9] = -32768
    return band, -32768


def write_wide_folder(root, band, fill):
    root.mkdir()
    kind = gdal.GDT_Float32 if band.dtype == np.float32 else gdal.GDT_Int16
    for t in range(WIDE_T):
        ds = gdal.GetDriverByName("GTiff").Create(str(root / f"S2_2023010{t + 1}_tile.tif"), WIDE_SIZE, WIDE_SIZE, 1,
                                                  kind)
        ds.SetGeoTransform(GEOTRANSFORM)
        out = ds.GetRasterBand(1)
        out.WriteArray(band[t])
        if fill is not None:
            out.SetNoDataValue(fill)
        ds.FlushCache()
        ds = None


def wide_read_back_rmse(path, band, fill):
    with quorlib.open(str(path)) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64)[..., 0] for t in range(WIDE_T)])
    # int16's largest value is a saturated value, a gap on the paths that plan the run
    observed = np.ones(band.shape, bool) if fill is None else (band != fill) & (band != 32767)
    assert np.isfinite(got[observed]).all()
    return float(np.sqrt(np.mean((got[observed] - band[observed]) ** 2)))


def wide_run(path, precision, root, band, fill, tmp_path):
    """The container `path` (a way the band is encoded) writes with float16 values ("float16") or float32 ones."""
    out = tmp_path / f"{precision}.qrva"
    if path in ("compressor arrays", "folder loader"):
        c = QRVACompressor(precision, "2023-01-01", "2024-01-01", "native_cpu")
        with contextlib.redirect_stdout(io.StringIO()) as buf:
            if path == "folder loader":
                c.load_dataset_folder(str(root), expected_bands=1, scale_factor=1.0)
            else:  # the user's numpy cube in the encoder's own value type
                c.volume = np.where(band == fill, np.nan, band)[..., None].astype(c.dtype_np)
                c.nodata_mask_vol = np.zeros(band.shape, bool) if fill is None else band == fill
                days = [dt.datetime(2023, 1, 1 + t) for t in range(WIDE_T)]
                c.meta_info.update(n_bands=1, height=WIDE_SIZE, width=WIDE_SIZE,
                                   timestamps=[d.strftime("%Y-%m-%d %H:%M:%S") for d in days],
                                   t_norms=[(d - days[0]).total_seconds() / (365 * 86400) for d in days])
            c.prepare_training_data_optimized()
            c.build_qrva_model(**SIZES)
            assert c.fit(epochs=40, batch_size=1024, early_stop=False) is True
            c.save_qrva(str(out))
    elif path.startswith("encode_tiled"):
        # "auto" reads float16 slabs for values float16 holds; the plan's data_scale of an int16 field is 1.0
        opts = dict(FAST, lr=0.003)  # a rate both precisions train alike at (at 0.01 the one chunk is erratic)
        if precision == "float32":
            opts["train_dtype"] = "float32"
        elif path == "encode_tiled, float16 asked for":
            opts["train_dtype"] = "float16"
        else:
            del opts["train_dtype"]
        with contextlib.redirect_stdout(io.StringIO()) as buf:
            te.encode_tiled(root, out, xy_tile_size=WIDE_SIZE, overlap=0, data_scale=1.0, params_override=opts,
                            bake_preview=False)
        assert "exceed the float16 range" not in buf.getvalue()
    else:
        from test_cli import quorlib_cmd
        if path == "auto_pipeline" and precision == "float16":  # the plain command: "auto"
            done = quorlib_cmd("auto_pipeline", root, out)
        else:  # the saved plan, as it stands ("auto") or trained in float32
            cfg_path = tmp_path / f"{precision}.yaml"
            assert quorlib_cmd("auto_pipeline", root, out, "--save-config", cfg_path).returncode == 0
            if precision == "float32":
                import yaml
                d = yaml.safe_load(cfg_path.read_text())
                d["train"]["train_dtype"] = "float32"
                cfg_path.write_text(yaml.safe_dump(d, sort_keys=False))
            done = quorlib_cmd("compress", "-c", cfg_path)
        assert done.returncode == 0, done.stderr[-3000:]
        return wide_read_back_rmse(out, band, fill), done.stdout + done.stderr
    return wide_read_back_rmse(out, band, fill), buf.getvalue()


@pytest.mark.long_running
@pytest.mark.parametrize("path", ["compressor arrays", "folder loader", "encode_tiled", "encode_tiled, float16 asked for",
                                  "auto_pipeline", "compress -c"])
@pytest.mark.parametrize("kind", ["+/-40,000", "int16 packed", "50,000 +/- 5", "constant 50,000"])
def test_a_band_whose_range_is_wider_than_float16s_reads_back_as_with_float32(kind, path, tmp_path):
    """v - min and the band's range overflowed in float16 (80,000 > 65,504): every value read back as the band's
    minimum, RMSE 44,000 against 160 with float32, and the run succeeded without a word."""
    offset = kind in ("50,000 +/- 5", "constant 50,000")
    if offset and path == "compressor arrays":
        pytest.skip("the cube is given as float16 values, rounded before the compressor sees them")
    band, fill = wide_band(kind)
    root = tmp_path / "in"
    write_wide_folder(root, band, fill)
    half, said = wide_run(path, "float16", root, band, fill, tmp_path)
    single, _ = wide_run(path, "float32", root, band, fill, tmp_path)
    rounded = "float16 rounds the values of 1 band(s) more coarsely than their range needs" in said
    if offset and path in ("folder loader", "encode_tiled, float16 asked for"):
        assert rounded, said[-3000:]  # float16 asked for by name keeps the rounded values, and says so
    else:
        assert half <= 2 * single, (half, single)
        assert not rounded
