"""Residual selection and quality metrics of QRVACompressor: the block slot map, the metrics record,
the in-memory residual pass on its three paths (native filter, per-band fallback, slot path), the
streaming residual pass, the sampled and streaming quality passes and their entry points.

The encoders here hold hand-made prepared state and a duck-typed model whose field is known exactly,
so every planted error is known in advance."""

import json

import numpy as np
import pytest

from quorlib import _native
from quorlib.encoder.compressor import QRVACompressor

LO = np.array([0.0, 5.0], np.float32)
HI = np.array([10.0, 25.0], np.float32)
THRESHOLD = [0.5, 1.0]


class LinearField:
    """forward(coords) = per-band linear function of (x, y, t); records every call's row count."""

    def __init__(self, width):
        self.width = width
        self.calls = []

    def forward(self, coords):
        coords = np.asarray(coords, np.float32)
        self.calls.append(coords.copy())
        k = np.arange(1, self.width + 1, dtype=np.float32)
        return (0.2 * coords[:, :1] + 0.3 * coords[:, 1:2] + 0.1 * coords[:, 2:3]) * (k / self.width) * 0.5 + 0.25


class Source:
    """A streaming source over a whole in-memory cube (T, H, W, C), NaN at nodata."""

    def __init__(self, cube):
        self.cube = cube
        self.n_timesteps, _, _, self.n_bands = cube.shape

    def read_timesteps(self, idx):
        return self.cube[np.asarray(idx)]


def spatial_cache(gh, gw):
    ys, xs = np.meshgrid(np.linspace(-1, 1, gh, dtype=np.float32), np.linspace(-1, 1, gw, dtype=np.float32),
                         indexing="ij")
    return np.stack([xs.ravel(), ys.ravel()], axis=1).astype(np.float32)


def planted_cube(T=3, H=6, W=7, seed=0):
    """Normalised targets = the field + small noise, with planted errors. Returns (encoder, cube with NaN at
    nodata, expected outlier indices, indices planted below the threshold)."""
    C = 2
    rng = np.random.default_rng(seed)
    enc = QRVACompressor(train_mode="native_cpu")
    S = H * W
    xyz = spatial_cache(H, W)
    tlut = np.linspace(-1, 1, T, dtype=np.float32)
    rows = np.arange(T * S)
    coords = np.concatenate([xyz[rows % S], tlut[rows // S][:, None]], axis=1).astype(np.float32)
    model = LinearField(C)
    values = model.forward(coords).astype(np.float32)
    model.calls.clear()
    values += rng.uniform(-1e-3, 1e-3, values.shape).astype(np.float32)
    mask = np.ones(T * S, bool)
    mask[rng.choice(T * S, 10, replace=False)] = False
    scale = HI - LO
    flat = values.reshape(-1)
    above = rng.choice(np.flatnonzero(np.repeat(mask, C)), 12, replace=False)
    flat[above] += np.where(above % 2 == 0, 0.2, -0.2).astype(np.float32)
    below = np.setdiff1d(rng.choice(np.flatnonzero(np.repeat(mask, C)), 8, replace=False), above)
    flat[below] += (0.5 * np.array(THRESHOLD, np.float32)[below % C] / scale[below % C]).astype(np.float32)
    flat[np.flatnonzero(np.repeat(~mask, C))] += 0.4  # nodata cells hold large errors that must never count
    nan_pixel = np.flatnonzero(mask)[3]
    values[nan_pixel, 1] = np.nan  # a valid pixel with one non-finite band
    enc.meta_info.update(n_bands=C, data_range=[[float(a), float(b)] for a, b in zip(LO, HI)],
                         timestamps=[f"2020-01-{d + 1:02d}" for d in range(T)], height=H, width=W,
                         original_shape=[T, H, W, C], use_log=False)
    enc.config = {"block_size": [1, 1]}
    enc.cpu_values, enc.cpu_mask, enc._native_pixel_mask = values, mask.copy(), mask.copy()
    enc.xyz_cache, enc.time_lut, enc.model = xyz, tlut, model
    cube = values.copy()
    cube[~mask] = np.nan
    return enc, cube.reshape(T, H, W, C), np.sort(above), below


def expected_track(enc, threshold):
    pred = enc.model.forward(np.concatenate([enc.xyz_cache[np.arange(len(enc.cpu_mask)) % len(enc.xyz_cache)],
                                             enc.time_lut[np.arange(len(enc.cpu_mask)) // len(enc.xyz_cache)][:, None]],
                                            axis=1).astype(np.float32))
    enc.model.calls.clear()
    scale = HI - LO
    d = (enc.cpu_values * scale + LO) - (pred * scale + LO)
    hit = np.isfinite(d) & (np.abs(d) >= np.array(threshold, np.float32)) & enc.cpu_mask[:, None]
    return np.flatnonzero(hit.ravel()), d.ravel()[hit.ravel()]


def assert_records_close(a, b):
    assert a["n_valid"] == b["n_valid"] and a["unit"] == b["unit"] == "physical"
    for x, y in zip(a["bands"], b["bands"]):
        assert x["n_valid"] == y["n_valid"] and x["max"] == y["max"]
        assert x["rmse"] == pytest.approx(y["rmse"], rel=1e-9) and x["mae"] == pytest.approx(y["mae"], rel=1e-9)


# ------------------------------------------------------------ block slot map and record

@pytest.mark.parametrize("block, mask_true, expected_valid, expected_pixels", [
    (5, True, [True, False, True, False], [14, 15, 19, 20]),
    (8, True, [True, False, False, False], [24, 25, 29, 30]),
    (8, False, [False, False, False, False], [24, 25, 29, 30]),
])
def test_block_slot_map_of_a_padded_raster(block, mask_true, expected_valid, expected_pixels):
    enc = QRVACompressor(train_mode="native_cpu")
    enc.config = {"block_size": [2, 2]}
    enc.meta_info.update(original_shape=[1, 5, 5, 1], width=3)
    mask = np.ones(25, bool)
    mask[24] = mask_true
    enc._native_pixel_mask = mask
    valid, pixels = enc._native_block_slot_info(np.array([0]), np.array([block]))
    assert valid.dtype == bool and pixels.dtype == np.int64 and valid.shape == (1, 4)
    assert valid[0].tolist() == expected_valid and pixels[0].tolist() == expected_pixels
    enc._native_pixel_mask = None
    empty_valid, empty_pixels = enc._native_block_slot_info(np.zeros(0, np.int64), np.zeros(0, np.int64))
    assert empty_valid.shape == (0, 4) and empty_pixels.shape == (0, 4)
    with pytest.raises(TypeError, match="takes|incompatible"):
        enc._native_block_slot_info(np.array([0]))


def test_finalize_numpy_metrics_record():
    enc = QRVACompressor(train_mode="native_cpu")
    sums = (np.array([4.0, 16.0]), np.array([2.0, 8.0]), np.array([1.5, 3.0]))
    rec = enc._finalize_numpy_metrics(*sums, np.int64(4), "model")
    assert json.dumps(rec) == json.dumps({"unit": "physical", "source": "model", "n_valid": 4, "bands": [
        {"rmse": 1.0, "mae": 0.5, "max": 1.5}, {"rmse": 2.0, "mae": 2.0, "max": 3.0}]})
    assert type(rec["n_valid"]) is int and type(rec["bands"][0]["rmse"]) is float
    per_band = enc._finalize_numpy_metrics(*sums, 4, "model", band_counts=[4, 1])
    assert per_band["bands"][1] == {"rmse": 4.0, "mae": 8.0, "max": 3.0, "n_valid": 1}
    assert enc._finalize_numpy_metrics(*sums, 0, "model") is None
    assert enc._finalize_numpy_metrics(*sums, -1, "model") is None


# ------------------------------------------------------------ residual passes

PATHS = {
    "native filter": {},
    "per-band fallback": {"QUORLIB_RESIDUAL_NATIVE_FILTER": "0"},
    "slot path": {"QUORLIB_RESIDUAL_FAST_PATH": "0"},
}


def test_pass_calls_the_filter_of_the_native_module(monkeypatch):
    """native_residual_filter_1x1 is looked up per batch: a replacement made after import is the one called."""
    real, calls = _native.native_residual_filter_1x1, []
    monkeypatch.setattr(_native, "native_residual_filter_1x1", lambda *a: calls.append(len(a[0])) or real(*a))
    enc, _, _, _ = planted_cube()
    want_idx, _ = expected_track(enc, THRESHOLD)
    idx, _ = enc.compute_residuals(threshold=THRESHOLD, batch_size=50)
    np.testing.assert_array_equal(idx, want_idx)
    assert len(calls) > 1 and max(calls) <= 50


@pytest.mark.parametrize("path", PATHS)
def test_in_memory_pass_finds_exactly_the_planted_outliers(path, monkeypatch, capsys):
    for k, v in PATHS[path].items():
        monkeypatch.setenv(k, v)
    enc, _, above, below = planted_cube()
    want_idx, want_val = expected_track(enc, THRESHOLD)
    idx, val = enc.compute_residuals(threshold=THRESHOLD, batch_size=50)
    assert idx.dtype == np.int64 and val.dtype == np.float32
    np.testing.assert_array_equal(idx, want_idx)
    np.testing.assert_array_equal(val, want_val)
    assert set(above) <= set(idx) and not set(below) & set(idx)
    assert not np.isin(idx // 2, np.flatnonzero(~enc.cpu_mask)).any()
    assert max(len(c) for c in enc.model.calls) <= 50
    out = capsys.readouterr().out
    assert f" -> Total Pixels to scan: {len(enc.cpu_mask)}" in out
    assert f" -> Outlier escape track: {len(idx)} values ({100.0 * len(idx) / enc.cpu_values.size:.4f}% of values)" in out
    base, resid = enc._quality_metrics_base, enc._quality_metrics_resid
    assert base["source"] == "model" and resid["source"] == "residual"
    assert base["n_valid"] == enc.cpu_mask.sum()  # the NaN pixel still has a finite band
    assert [b["n_valid"] for b in base["bands"]] == [enc.cpu_mask.sum(), enc.cpu_mask.sum() - 1]
    assert resid["bands"][0]["max"] < THRESHOLD[0] <= base["bands"][0]["max"]


def test_in_memory_paths_and_streaming_pass_agree(monkeypatch, capsys):
    enc, cube, _, _ = planted_cube(T=4, H=5, W=9, seed=3)
    runs = {}
    for path, env in PATHS.items():
        with monkeypatch.context() as m:
            for k, v in env.items():
                m.setenv(k, v)
            runs[path] = (*enc.compute_residuals(THRESHOLD), enc._quality_metrics_base, enc._quality_metrics_resid)
    enc.streaming_source = Source(cube)
    enc._streaming_chunk_size = 3
    runs["streaming"] = (*enc.compute_residuals(THRESHOLD), enc._quality_metrics_base, enc._quality_metrics_resid)
    assert " -> Streaming outlier track: " in capsys.readouterr().out
    ref = runs["native filter"]
    for name, run in runs.items():
        np.testing.assert_array_equal(run[0], ref[0], err_msg=name)
        np.testing.assert_array_equal(run[1], ref[1], err_msg=name)
        assert_records_close(run[2], ref[2])
        assert_records_close(run[3], ref[3])


def test_block_packed_grid_never_counts_padding():
    # 5 x 5 raster in 2 x 2 blocks (3 x 3 grid): every padded slot holds a huge error.
    enc = QRVACompressor(train_mode="native_cpu")
    T, C = 2, 1
    enc.config = {"block_size": [2, 2]}
    enc.meta_info.update(n_bands=C, data_range=[0.0, 1.0], timestamps=["a", "b"], height=3, width=3,
                         original_shape=[T, 5, 5, C])
    valid = np.zeros((T * 9, 4), bool)
    pixel = np.zeros((T * 9, 4), np.int64)
    for r in range(T * 9):
        valid[r], pixel[r] = enc._native_block_slot_info(np.array([r // 9]), np.array([r % 9]))
    values = np.where(valid, 0.01, 100.0).astype(np.float32)
    values[4, 0] = 0.9  # one real outlier: frame 0, block (1, 1), slot 0 -> pixel row 2, column 2
    enc.cpu_values, enc.cpu_mask = values, np.ones(T * 9, bool)
    enc.xyz_cache, enc.time_lut = spatial_cache(3, 3), np.array([0.0, 1.0], np.float32)
    enc.model = type("Zero", (), {"forward": staticmethod(lambda c: np.zeros((len(c), 4), np.float32))})()
    idx, val = enc.compute_residuals(threshold=0.5)
    assert idx.tolist() == [12] and val.tolist() == [np.float32(0.9)]
    assert enc._quality_metrics_base["n_valid"] == T * 25
    assert enc._quality_metrics_base["bands"][0]["max"] == pytest.approx(0.9)


@pytest.mark.parametrize("threshold, exc, match", [
    ([0.1, 0.2, 0.3], ValueError, "^residual threshold has 3 values for 2 bands$"),
    (float("nan"), ValueError, "finite"),
    ([0.1, float("inf")], ValueError, "finite"),
])
@pytest.mark.parametrize("streaming", [False, True])
def test_bad_thresholds(threshold, exc, match, streaming):
    enc, cube, _, _ = planted_cube()
    if streaming:
        enc.streaming_source = Source(cube)
    with pytest.raises(exc, match=match):
        enc.compute_residuals(threshold)
    assert enc.model.calls == []


@pytest.mark.parametrize("streaming", [False, True])
@pytest.mark.parametrize("call", ["compute_residuals", "compute_quality_metrics"])
def test_batch_size_must_be_positive(streaming, call):
    enc, cube, _, _ = planted_cube()
    if streaming:
        enc.streaming_source = Source(cube)
    for bad in (0, -5):
        with pytest.raises(ValueError, match="^batch_size must be positive$"):
            getattr(enc, call)(batch_size=bad)


def test_threshold_forms_and_extremes():
    enc, _, _, _ = planted_cube()
    all_idx, _ = enc.compute_residuals(0.0)
    assert len(all_idx) == 2 * enc.cpu_mask.sum() - 1  # every finite valid value
    assert all(b["max"] == 0.0 and b["rmse"] == 0.0 for b in enc._quality_metrics_resid["bands"])
    none_idx, none_val = enc.compute_residuals([[1e9]])
    assert none_idx.shape == (0,) and none_val.dtype == np.float32
    base, resid = enc._quality_metrics_base, enc._quality_metrics_resid
    assert {**resid, "source": "model"} == base
    a = enc.compute_residuals((0.5,))
    b = enc.compute_residuals(np.array([0.5, 0.5]))
    np.testing.assert_array_equal(a[0], b[0])


def test_quantize_note_and_missing_model(capsys):
    enc, _, _, _ = planted_cube()
    # The pass stores nothing: the value type is the save's (its note names the type it stores).
    a = enc.compute_residuals(THRESHOLD, quantize="int8")
    b = enc.compute_residuals(THRESHOLD, 65536, "int16")
    assert "quantize" not in capsys.readouterr().out
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    with pytest.raises(TypeError):
        enc.compute_residuals(THRESHOLD, 1, "int8", 4)
    enc.model = None
    with pytest.raises(RuntimeError, match="^Build and train the Native model before computing residuals.$"):
        enc.compute_residuals()
    assert enc.compute_quality_metrics() is None and capsys.readouterr().out == ""


def test_native_filter_matches_the_core_pass():
    rng = np.random.default_rng(5)
    rows = np.arange(1000, 1000 + 20000, dtype=np.int64)
    diff = rng.normal(0, 1, (20000, 3)).astype(np.float32)
    thr = np.array([1.0, 2.0, 0.5], np.float32)
    out = _native.native_residual_filter_1x1(rows, diff, thr)
    assert len(out) == 8
    hit = np.abs(diff) >= thr
    np.testing.assert_array_equal(out[0], (rows[:, None] * 3 + np.arange(3))[hit])
    np.testing.assert_array_equal(out[1], diff[hit])
    d64 = diff.astype(np.float64)
    np.testing.assert_allclose(out[2], (d64 ** 2).sum(0), rtol=1e-12)
    np.testing.assert_allclose(out[5], (np.where(hit, 0, d64) ** 2).sum(0), rtol=1e-12)
    np.testing.assert_array_equal(out[7], np.where(hit, 0, np.abs(d64)).max(0))
    with pytest.raises(ValueError, match="shape"):
        _native.native_residual_filter_1x1(rows, diff[:, :2], thr)


# ------------------------------------------------------------ quality passes

def test_sampled_quality_metrics_frames_and_record(monkeypatch):
    enc, _, _, _ = planted_cube(T=6)
    rec = enc.compute_quality_metrics(n_frames=3)
    frames = sorted({float(t) for c in enc.model.calls for t in c[:, 2]})
    assert frames == [float(enc.time_lut[i]) for i in (0, 2, 5)]
    assert rec["source"] == "sampled(3 frames, up to 1048576 spatial queries/frame)"
    assert list(rec) == ["unit", "source", "n_valid", "bands"]
    assert list(rec["bands"][0]) == ["rmse", "mae", "max", "n_valid"]
    S = 42
    valid = enc.cpu_mask.reshape(6, S)[[0, 2, 5]]
    assert rec["n_valid"] == valid.sum()
    enc.model.calls.clear()
    monkeypatch.setenv("QUORLIB_NATIVE_QUALITY_BATCH_MAX", "7")
    monkeypatch.setenv("QUORLIB_NATIVE_QUALITY_SAMPLES_PER_FRAME", "10")
    small = enc.compute_quality_metrics(n_frames=1)
    assert max(len(c) for c in enc.model.calls) <= 7 and sum(len(c) for c in enc.model.calls) == 10
    assert small["source"] == "sampled(1 frame, up to 10 spatial queries/frame)"
    monkeypatch.setenv("QUORLIB_NATIVE_QUALITY_BATCH_MAX", "0")
    with pytest.raises(ValueError, match="^QUORLIB_NATIVE_QUALITY_BATCH_MAX must be positive$"):
        enc.compute_quality_metrics()
    monkeypatch.delenv("QUORLIB_NATIVE_QUALITY_BATCH_MAX")
    assert enc.compute_quality_metrics(n_frames=0) is None


def test_quality_metrics_agree_with_the_residual_model_record():
    enc, cube, _, _ = planted_cube(T=4)
    enc.compute_residuals(THRESHOLD)
    whole = enc.compute_quality_metrics(n_frames=24)
    assert_records_close({**whole, "source": "model"}, enc._quality_metrics_base)
    enc.streaming_source = Source(cube)
    streamed = enc.compute_quality_metrics()
    assert streamed["source"] == "streaming-sampled(4 frames)"
    assert_records_close({**streamed, "source": "model"}, enc._quality_metrics_base)
    assert enc.compute_quality_metrics(n_frames=0) is None
