"""Observed values beside a missing band: a value that is not finite is a gap of its band, never a reason to
drop the pixel. A granule series of two sensors through the tiled encoder and a cube with one band missing in
some frames, through both backends, read back every observed value within the model's error; a band without
any observed value decodes as NaN."""
import datetime as dt
import json

import numpy as np
import pytest

import quorlib
from quorlib.encoder.compressor import QRVACompressor
from quorlib.format.chunk_codec import read_chunk_bytes
from quorlib.format.container import Container
from raster_fixtures import L30_ASSETS, S30_ASSETS, utm_wkt, write_tif

SIZES = dict(xy_hash_size=12, xy_base_resolution=8, xy_n_levels=4, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1)


def within_the_models_error(got, truth, bands):
    """Every observed value reads back finite; each band's read-back error is the one its metrics report (over
    the same values, as the chunk is small enough for the quality pass to measure every cell), and its count is
    the number of values the band really had."""
    observed = np.isfinite(truth)
    assert np.isfinite(got[observed]).all()
    for b, m in enumerate(bands):
        err = (got - truth)[..., b][observed[..., b]]
        assert m["n_valid"] == err.size
        assert np.sqrt(np.mean(err ** 2)) == pytest.approx(m["rmse"], rel=0.01, abs=1e-6)
        assert np.abs(err).max() <= m["max"] * 1.01 + 1e-6
    return observed


# ------------------------------------------------------------------ granule series of two sensors

GRID = 230  # every asset of a granule must hold more than 50,000 bytes
GRANULES = ["HLS.S30.T10SEG.2023150T183919.v2.0", "HLS.L30.T10SEG.2023160T183919.v2.0",
            "HLS.S30.T10SEG.2023170T183919.v2.0", "HLS.L30.T10SEG.2023180T183919.v2.0"]
CHANNELS = ["B02", "B03", "B04", "B05", "B06", "B07", "B08", "B8A", "B11", "B12"]
TILE = 64


def encode_granules(root, names, **tiling):
    """Granules of smooth int16 reflectance, encoded through encode_tiled; the source's own values back."""
    from quorlib.encoder.granule_reader import GranuleReaderTileSource
    from quorlib.tiled import encoder as te
    y, x = np.mgrid[0:GRID, 0:GRID] / 64.0
    for t, name in enumerate(names):
        for asset in (S30_ASSETS if ".S30." in name else L30_ASSETS):
            k = CHANNELS.index(asset)
            field = 1500 + 600 * np.sin(np.pi * (x + y * (1 + k % 3))) + 100 * k + 50 * t
            write_tif(root / name / f"{name}.{asset}.tif", [np.rint(field).astype(np.int16)], crs=utm_wkt())
        write_tif(root / name / f"{name}.Fmask.tif", [np.zeros((GRID, GRID), np.uint8)], crs=utm_wkt())
    out = root.parent / "granules.qrva"
    params = dict(SIZES, train_mode="native_cpu", train_dtype="float32", epochs=10, batch_size=4096,
                  early_stop=False, lr=0.01)
    te.encode_tiled(root, out, xy_tile_size=TILE, dataset_mode="granule_reader", data_scale=None,
                    params_override=params, bake_preview=False, **tiling)
    source = GranuleReaderTileSource(root)
    truth = np.stack([source.read_window(t, 0, TILE, 0, 2 * TILE) for t in range(len(names))]).astype(np.float64)
    with quorlib.open(str(out)) as ds:
        got = np.stack([np.asarray(ds.read(t=t), np.float64)[:TILE, :2 * TILE] for t in range(ds.n_timestamps)])
    with Container.open(str(out)) as k:
        metrics = json.loads(k.read_sidecar("metrics.json"))
    return got, truth, metrics


@pytest.fixture(scope="module")
def granule_run(tmp_path_factory):
    """Two S30 and two L30 granules, alternating; one 64 x 64 chunk."""
    got, truth, metrics = encode_granules(tmp_path_factory.mktemp("granules") / "T10SEG", GRANULES, overlap=0,
                                          only_tiles=[[0, 0]])
    return got[..., :TILE, :], truth[..., :TILE, :], metrics


def test_mixed_sensor_granule_series_reads_back_every_observed_value(granule_run):
    got, truth, metrics = granule_run
    # The L30 frames lack the last four channels: gaps of those bands, every other value observed.
    assert np.isnan(truth[1::2, ..., 6:]).all() and np.isfinite(truth[1::2, ..., :6]).all()
    assert np.isfinite(truth[::2]).all()
    within_the_models_error(got, truth, metrics["bands"])
    assert [b["n_valid"] for b in metrics["bands"]] == [4 * TILE * TILE] * 6 + [2 * TILE * TILE] * 4
    for t in (1, 3):  # the L30 frames: every pixel valid, every observed band close to its value
        err = got[t, ..., :6] - truth[t, ..., :6]
        assert np.sqrt(np.mean(err ** 2)) < 0.01  # reflectance of about 0.1 to 0.3


def test_a_time_segment_of_one_sensor_keeps_its_observed_bands(tmp_path):
    # S30, S30, L30, L30 in two time segments: the chunks of the second hold no value of the four channels L30
    # lacks, which decode as NaN there, while its six others are read back through the blend of the spatial halo.
    names = ["HLS.S30.T10SEG.2023150T183919.v2.0", "HLS.S30.T10SEG.2023160T183919.v2.0",
             "HLS.L30.T10SEG.2023170T183919.v2.0", "HLS.L30.T10SEG.2023180T183919.v2.0"]
    got, truth, metrics = encode_granules(tmp_path / "T10SEG", names, overlap=4, t_tile_size=2,
                                          only_tiles=[[0, 0], [0, 1]])
    assert np.isfinite(truth[2:, ..., :6]).all() and np.isnan(truth[2:, ..., 6:]).all()
    observed = np.isfinite(truth)
    assert np.isfinite(got[observed]).all()
    assert np.isnan(got[2:, ..., 6:]).all()  # no data for those bands in that time segment: NaN
    for b, m in enumerate(metrics["bands"]):
        err = (got - truth)[..., b][observed[..., b]]
        assert np.sqrt(np.mean(err ** 2)) < 2 * m["rmse"] + 1e-4  # the blend of two fields at the seam


# ------------------------------------------------------------------ one band missing in some frames

T, H, W, C = 8, 24, 24, 3
DAYS = [dt.datetime(2023, 1, 1) + dt.timedelta(days=40 * t) for t in range(T)]


def smooth_cube():
    y, x = np.mgrid[0:H, 0:W] / H
    return np.stack([np.stack([0.5 + 0.3 * np.sin(2 * np.pi * (x + y * (1 + b))) + 0.1 * np.sin(t / 2)
                               for b in range(C)], -1) for t in range(T)]).astype(np.float32)


@pytest.fixture
def one_thread():
    """The tensor backend's small steps on one thread: more only wait on each other on a busy machine."""
    torch = pytest.importorskip("torch")
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


def encoder(backend, monkeypatch):
    if backend == "native":
        return QRVACompressor("float32", DAYS[0], dt.datetime(2024, 1, 1), "native_cpu")
    from tensor_fixtures import cpu_encoder
    enc = cpu_encoder(monkeypatch)
    enc.global_start_date, enc.global_end_date = DAYS[0], dt.datetime(2024, 1, 1)
    enc.trans_matrix = [0.01, 0.0, 10.0, 0.0, -0.01, 50.0]
    return enc


def encode(backend, monkeypatch, cube, path, **fit):
    enc = encoder(backend, monkeypatch)
    enc.volume = cube.copy()
    enc.nodata_mask_vol = np.zeros((T, H, W), bool)
    enc.meta_info.update(n_bands=C, height=H, width=W, timestamps=[d.strftime("%Y-%m-%d %H:%M:%S") for d in DAYS],
                         t_norms=[(d - DAYS[0]).total_seconds() / (365 * 86400) for d in DAYS])
    enc.prepare_training_data_optimized()
    enc.build_qrva_model(**SIZES)
    assert enc.fit(**dict(dict(epochs=20, batch_size=1024), **fit)) is True
    enc.save_qrva(str(path))
    with quorlib.open(str(path)) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(T)])
    with Container.open(str(path)) as k:
        meta = read_chunk_bytes(k.read_chunk(k.manifest.chunks[0].file)).chunk_meta
    return enc, got, meta


@pytest.mark.long_running
@pytest.mark.parametrize("backend", ["native", "tensor"])
def test_one_band_missing_in_some_frames_reads_back_every_observed_value(backend, monkeypatch, tmp_path, capsys,
                                                                         one_thread):
    truth = smooth_cube()
    cube = truth.copy()
    cube[1::2, :, :, 2] = np.nan  # band 2 missing in every other frame
    enc, got, meta = encode(backend, monkeypatch, cube, tmp_path / "gaps.qrva")
    assert ("Warning: 2304 non-finite value(s) at valid pixels are left out of training (gaps of their band).\n"
            in capsys.readouterr().out)
    observed = within_the_models_error(got, cube.astype(np.float64), meta.extras["quality_metrics"]["bands"])
    assert [b["n_valid"] for b in meta.extras["quality_metrics"]["bands"]] == [T * H * W] * 2 + [T * H * W // 2]
    assert np.sqrt(np.mean((got[observed] - truth[observed]) ** 2)) < 0.01  # values in [0.1, 0.9]
    # A gap holds the model's estimate, de-normalised by the band's observed range.
    assert np.isfinite(got[~observed]).all()
    assert np.sqrt(np.mean((got[~observed] - truth[~observed]) ** 2)) < 0.05
    assert "empty_bands" not in meta.extras


@pytest.mark.long_running
@pytest.mark.parametrize("backend", ["native", "tensor"])
def test_a_band_without_observed_values_decodes_as_nan(backend, monkeypatch, tmp_path, capsys, one_thread):
    cube = smooth_cube()
    cube[..., 1] = np.nan
    enc, got, meta = encode(backend, monkeypatch, cube, tmp_path / "empty.qrva", epochs=2)
    out = capsys.readouterr().out
    assert "Warning: band(s) 1 hold no finite value at a valid pixel; they decode as NaN.\n" in out
    # The band's line shows the range it is stored with, and says it has no observed value.
    assert "    Band 1: Range [nan, nan]\n    Band 1: no observed value; it decodes as NaN\n" in out
    assert meta.extras["empty_bands"] == [1]
    assert np.isnan(meta.train_data_range[1]).all() and np.isfinite(meta.train_data_range[0]).all()
    assert np.isnan(got[..., 1]).all() and np.isfinite(got[..., [0, 2]]).all()
    empty = meta.extras["quality_metrics"]["bands"][1]
    # No value measured: no error to state, never a perfect 0.
    assert empty["n_valid"] == 0 and np.isnan([empty["rmse"], empty["mae"], empty["max"]]).all()


def test_band_weights_of_a_cube_with_gaps(monkeypatch, tmp_path, capsys):
    cube = smooth_cube()
    cube[1::2, :, :, 2] = np.nan
    enc = encoder("native", monkeypatch)
    enc.volume, enc.nodata_mask_vol = cube, np.zeros((T, H, W), bool)
    enc.meta_info.update(n_bands=C, height=H, width=W, t_norms=list(np.linspace(0, 1, T)))
    enc.prepare_training_data_optimized()
    enc.build_qrva_model(**SIZES)
    capsys.readouterr()
    assert enc.fit(epochs=1, batch_size=4096, loss_type="MSE_RRMSE", early_stop=False) is True
    line = next(x for x in capsys.readouterr().out.splitlines() if x.startswith("Native loss: band-wise"))
    assert "nan" not in line
    weights = np.asarray(enc.model.loss_weights)
    assert np.isfinite(weights).all() and weights.mean() == pytest.approx(1.0) and not np.allclose(weights, 1.0)
