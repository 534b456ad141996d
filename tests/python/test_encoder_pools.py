"""Training from resident sample pools, with the real CPU trainer behind a double that reports a GPU device."""

import re

import numpy as np
import pytest

from quorlib.encoder.compressor import QRVACompressor

SIZES = dict(xy_hash_size=12, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=2.0, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=2, t_n_levels=2, t_per_level_scale=2.0, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1)


class GpuTrainer:
    """The real trainer (pools in host memory) reporting "wgpu"; records pool calls, can fail one upload."""

    device = "wgpu"

    def __init__(self, inner, storage_limit_bytes=1 << 30, fail_upload=None):
        self.inner, self.storage_limit_bytes, self.fail_upload = inner, storage_limit_bytes, fail_upload
        self.uploads, self.ranges, self.refreshes, self.clears = [], [], 0, 0

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def clear_training_pools(self):
        self.clears += 1
        self.inner.clear_training_pools()

    def append_indexed_training_pool(self, indices, targets, time_values, spatial_size, width, dtype):
        assert indices.dtype == np.uint32 and targets.flags.c_contiguous
        if self.fail_upload is not None and len(self.uploads) == self.fail_upload:
            raise RuntimeError("device out of memory")
        self.uploads.append(indices.copy())
        self.inner.append_indexed_training_pool(indices, targets, time_values, spatial_size, width, dtype)

    def select_training_pool(self, index):
        self.selected = index
        self.inner.select_training_pool(index)

    def refresh_training_pool_cdf(self):
        self.refreshes += 1
        self.inner.refresh_training_pool_cdf()

    def _range(self, start, stride, count):
        n = len(self.uploads[-1]) if self.selected == 0 and self.rotating else len(self.uploads[self.selected])
        pool = self.uploads[-1] if self.rotating else self.uploads[self.selected]
        self.ranges.append(pool[(start + np.arange(count) * stride) % n])

    def train_step_from_pool_range(self, start, stride, count, lr):
        self._range(start, stride, count)
        return self.inner.train_step_from_pool_range(start, stride, count, lr)

    def train_step_from_pool_range_async(self, start, stride, count, lr):
        self._range(start, stride, count)
        return self.inner.train_step_from_pool_range_async(start, stride, count, lr)


@pytest.fixture
def encoder():
    """A prepared 4 x 16 x 16 x 2 smooth cube with some nodata pixels."""
    c = QRVACompressor("float32", train_mode="native_cpu")
    y, x = np.mgrid[0:16, 0:16] / 16.0
    frames = [np.stack([np.sin(3 * x + t) * 0.5 + 0.5, np.cos(2 * y - t) * 0.5 + 0.5], -1) for t in range(4)]
    c.volume = np.stack(frames).astype(np.float32)
    mask = np.zeros((4, 16, 16), bool)
    mask[:, :2, :3] = True
    c.nodata_mask_vol = mask
    c.meta_info.update(t_norms=[0.0, 0.33, 0.66, 1.0], n_bands=2, height=16, width=16)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    return c


def valid_flat(c):
    return np.flatnonzero(np.asarray(c.cpu_mask).reshape(-1))


def mse(c):
    coords = np.concatenate([np.asarray(c.xyz_cache)[np.arange(256) % 256], np.zeros((256, 1), np.float32)], 1)
    rows = []
    for f, t in enumerate(np.asarray(c.time_lut)):
        coords[:, 2] = t
        rows.append(np.asarray(c.model.forward(coords)))
    pred = np.concatenate(rows)
    keep = valid_flat(c)
    return float(np.mean((pred[keep] - np.asarray(c.cpu_values)[keep]) ** 2))


@pytest.mark.parametrize("persistent_mb, pool_mb, rotating", [("8192", "1536", False), ("0.001", "0.004", True)])
def test_every_sweep_covers_each_pool_once(encoder, monkeypatch, capsys, persistent_mb, pool_mb, rotating):
    monkeypatch.setenv("QUORLIB_NATIVE_PERSISTENT_MAX_MB", persistent_mb)
    monkeypatch.setenv("QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB", pool_mb)
    before = mse(encoder)
    encoder.model = GpuTrainer(encoder.model)
    encoder.model.rotating = rotating
    capsys.readouterr()
    assert encoder.fit(epochs=2, batch_size=64, lr=0.01, early_stop=False)
    out = capsys.readouterr().out
    m = encoder.model
    pools = len(set(map(tuple, (u.tolist() for u in m.uploads))))
    sizes = [len(u) for u in m.uploads[:pools]]
    union = np.concatenate(m.uploads[:pools])
    assert sorted(union.tolist()) == valid_flat(encoder).tolist()  # the pools partition the valid samples
    # Consecutive range steps on one pool make up complete sweeps without repeats.
    trained = np.concatenate(m.ranges)
    start = 0
    sweeps = 0
    while start < len(trained):
        n = sizes[sweeps % pools]
        sweep = trained[start:start + n]
        assert len(set(sweep.tolist())) == n
        start += n
        sweeps += 1
    assert sweeps % pools == 0
    if rotating:
        assert pools > 1 and len(m.uploads) == sweeps  # every shard is uploaded again for each sweep
        assert "Native rotating GPU pools: one shard resident at a time, " in out
        assert re.search(r"^  Persistent pool 2/\d+ uploaded \(\d[\d,]* samples, rotating\)$", out, re.M)
    else:
        assert len(m.uploads) == pools == 1
        assert "  Persistent pool 1/1 uploaded (1,000 samples)\n" in out
        assert "Native resident GPU passes: all 1,000 samples, " in out
    assert re.search(r"^Native epoch coverage: \d+ complete pass\(es\), \d+ uniform steps/epoch$", out, re.M)
    assert re.search(r"^Native optimizer steps: \d+ uniform \+ 0 importance$", out, re.M)
    m.inner.device  # still reachable
    encoder.model = m.inner
    assert mse(encoder) < before * 0.5


def test_importance_correction_refreshes_the_pool(encoder, capsys):
    encoder.model = GpuTrainer(encoder.model)
    encoder.model.rotating = False
    assert encoder.fit(epochs=2, batch_size=64, importance_sampling=True, imp_warmup_frac=0.5, early_stop=False)
    out = capsys.readouterr().out
    assert "Native importance correction: starts after 1 epoch(s), +12.5% weighted steps per resident pool" in out
    assert encoder.model.refreshes >= 1


@pytest.mark.parametrize("persistent_mb, pool_mb, rotating", [("8192", "1536", False), ("0.001", "0.004", True)])
def test_a_diverging_run_fails_with_the_warning(encoder, monkeypatch, capsys, persistent_mb, pool_mb, rotating):
    monkeypatch.setenv("QUORLIB_NATIVE_PERSISTENT_MAX_MB", persistent_mb)
    monkeypatch.setenv("QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB", pool_mb)
    encoder.model = GpuTrainer(encoder.model)
    encoder.model.rotating = rotating
    capsys.readouterr()
    # A learning rate this large blows the weights up within the first steps.
    assert encoder.fit(epochs=2, batch_size=64, lr=1e30, early_stop=False) is False
    out = capsys.readouterr().out
    assert "Warning: native training loss is not finite (nan) at step 100; training stopped.\n" in out
    assert len(encoder.model.ranges) == 100  # no step after the one that showed it


@pytest.mark.parametrize("fail_upload, rotating", [(0, False), (3, True)])
def test_a_failed_upload_falls_back_to_host_batches(encoder, monkeypatch, capsys, fail_upload, rotating):
    if rotating:
        monkeypatch.setenv("QUORLIB_NATIVE_PERSISTENT_MAX_MB", "0.001")
        monkeypatch.setenv("QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB", "0.004")
    encoder.model = GpuTrainer(encoder.model, fail_upload=fail_upload)
    encoder.model.rotating = rotating
    capsys.readouterr()
    assert encoder.fit(epochs=1, batch_size=64, early_stop=False)
    out = capsys.readouterr().out
    assert "Native resident GPU pool unavailable; using CPU batches: device out of memory\n" in out
    assert encoder.model.inner.training_pool_count == 0


@pytest.mark.parametrize("name", ["QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB", "QUORLIB_NATIVE_RESIDENT_POOL_FRACTION",
                                  "QUORLIB_NATIVE_PERSISTENT_MAX_MB"])
@pytest.mark.parametrize("value", ["inf", "nan"])
def test_non_finite_budget_is_refused_by_name(encoder, monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    encoder.model = GpuTrainer(encoder.model)
    with pytest.raises(ValueError, match=f"^{name} must be a finite number$"):
        encoder.fit(epochs=1, batch_size=64)


def test_negative_importance_fraction(encoder, monkeypatch):
    monkeypatch.setenv("QUORLIB_IMPORTANCE_EXTRA_FRAC", "-1")
    encoder.model = GpuTrainer(encoder.model)
    encoder.model.rotating = False
    with pytest.raises(ValueError, match="^QUORLIB_IMPORTANCE_EXTRA_FRAC must be non-negative$"):
        encoder.fit(epochs=1, batch_size=64, importance_sampling=True)
    assert encoder.fit(epochs=1, batch_size=64, importance_sampling=False)  # ignored with importance off


def test_keyword_only_signature(encoder):
    with pytest.raises(TypeError):
        encoder._fit_native_resident_pools(1)
    with pytest.raises(TypeError):
        encoder._fit_native_resident_pools(epochs=1)


# ---------------------------------------------------------------- the streaming pool transform


class Source:
    valid_range = (0.0, 100.0)


def transformer(block=None, use_log=False):
    c = QRVACompressor("float32", train_mode="native_cpu")
    c.meta_info["use_log"] = use_log
    c.config = {} if block is None else {"block_size": block}
    c.streaming_source = Source()
    return c


@pytest.mark.parametrize("block", [None, [1, 1], (1, 1)])
def test_transform_unit_blocks(block):
    c = transformer(block)
    pool = np.random.default_rng(0).random((2, 5, 4, 3)).astype(np.float32)
    out = c._transform_native_streaming_pool(pool)  # the pool's own values: the source may refill its array
    assert not np.shares_memory(out, pool)
    np.testing.assert_array_equal(out, pool)
    half = c._transform_native_streaming_pool(pool=pool.astype(np.float16))
    assert half.dtype == np.float32 and half.shape == pool.shape


@pytest.mark.parametrize("H, W", [(5, 4), (4, 4)])
def test_transform_packs_blocks_with_zero_padding(H, W):
    pool = np.random.default_rng(1).random((2, H, W, 3)).astype(np.float32)
    pool[0, 0, 0, 1] = np.nan
    out = transformer([2, 2])._transform_native_streaming_pool(pool.copy())
    Hb, Wb = -(-H // 2), -(-W // 2)
    assert out.shape == (2, Hb, Wb, 12) and out.dtype == np.float32 and out.flags.c_contiguous
    padded = np.zeros((2, Hb * 2, Wb * 2, 3), np.float32)
    padded[:, :H, :W] = pool
    expected = padded.reshape(2, Hb, 2, Wb, 2, 3).transpose(0, 1, 3, 2, 4, 5).reshape(2, Hb, Wb, 12)
    np.testing.assert_array_equal(out, expected)  # NaN in place, padding exactly 0
    np.testing.assert_array_equal(out[1, 0, 0, :3], pool[1, 0, 0])  # top-left pixel first


def test_transform_log_renormalisation():
    pool = np.array([0.0, 0.5, 1.0, np.nan], np.float32).reshape(1, 1, 4, 1)
    out = transformer(use_log=True)._transform_native_streaming_pool(pool)
    x = np.array([0.0, 0.5, 1.0], np.float64) * (100 + 1e-6)
    ref = (np.log1p(x) - np.log1p(0)) / (np.log1p(100) - np.log1p(0) + 1e-6)
    assert out[0, 0, 0, 0] == 0.0 and np.isnan(out[0, 0, 3, 0])
    np.testing.assert_allclose(out[0, 0, :3, 0], ref, rtol=1e-5)


def test_transform_refusals():
    with pytest.raises(TypeError):
        transformer()._transform_native_streaming_pool()
    with pytest.raises(ValueError):
        transformer([2, 2, 2])._transform_native_streaming_pool(np.zeros((1, 2, 2, 1), np.float32))


# An improvement of 99 % an epoch is never reached: the second epoch after the warm-up stops the run.
HASTY_STOP = dict(early_stop=True, early_stop_patience=1, early_stop_min_delta_rel=0.99, early_stop_warmup_epochs=1)


def test_early_stop_from_resident_pools_says_so(encoder, capsys):
    encoder.model = GpuTrainer(encoder.model)
    encoder.model.rotating = False
    capsys.readouterr()
    assert encoder.fit(epochs=10, batch_size=64, lr=0.01, **HASTY_STOP)
    out = capsys.readouterr().out.splitlines()
    assert re.fullmatch(r"Training Done \(early stopped at epoch [2-9] of 10\)\.", out[-1]), out[-3:]
