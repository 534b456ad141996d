"""NativeTrainer's training from Python: streamed batches, host-memory pools,
loss read-back, reproducible weights and refused arguments."""

import math

import numpy as np
import pytest

from quorlib.encoder.native_trainer import NativeTrainer
from network_fixtures import network_of

CONFIG = {"type": "QRVANetwork", "n_bands": 2, "xy_hash_size": 12, "xy_base_resolution": 8, "xy_n_levels": 6,
          "xy_per_level_scale": 1.5, "xy_features_per_level": 2, "t_hash_size": 10, "t_base_resolution": 4,
          "t_n_levels": 4, "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
          "decoder_hidden": 16, "n_hidden_layers": 2, "spatial_dims": 2, "block_size": [1, 1],
          "temporal_mode": "hash3d"}


def smooth_batch(n, seed=0):
    rng = np.random.default_rng(seed)
    coords = rng.random((n, 3), dtype=np.float32)
    x, y, t = coords.T
    targets = np.stack([0.5 + 0.4 * np.sin(3 * x) * np.cos(2 * y), 0.2 + 0.6 * t], axis=1)
    return coords, targets.astype(np.float32)


def trainer(threads=0, seed=42):
    t = NativeTrainer(CONFIG)
    t.n_threads = threads
    t.initialize_weights(seed)
    return t


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_training_lowers_the_loss(dtype):
    coords, targets = smooth_batch(4096)
    t = trainer()
    first = t.train_step_streaming(coords, targets.astype(dtype), 0.01, read_loss=True)
    for _ in range(150):
        assert t.train_step_streaming(coords, targets.astype(dtype), 0.01) is None
    last = t.train_step_streaming(coords, targets.astype(dtype), 0.01, read_loss=True)
    assert isinstance(last, float) and last < 0.05 * first
    assert t.steps_taken == 152
    # The trained field predicts the target through forward.
    rmse = float(np.sqrt(np.mean((t.forward(coords) - targets) ** 2)))
    assert rmse < 0.05


@pytest.mark.parametrize("threads", [1, 3])
def test_two_runs_give_identical_weights(threads):
    coords, targets = smooth_batch(5000, seed=1)
    runs = []
    for _ in range(2):
        t = trainer(threads)
        for _ in range(4):
            t.train_step_streaming(coords, targets, 0.01)
        runs.append(t.get_weights())
    assert np.array_equal(runs[0], runs[1])


def test_float16_targets_train_as_their_float32_values():
    coords, targets = smooth_batch(1000, seed=2)
    half = targets.astype(np.float16)
    half[3, 1] = np.nan
    a, b = trainer(), trainer()
    la = a.train_step_streaming(coords, half, 0.01, True)
    lb = b.train_step_streaming(coords, half.astype(np.float32), 0.01, read_loss=np.bool_(True))
    assert la == lb and math.isfinite(la)
    assert np.array_equal(a.get_weights(), b.get_weights())


def test_non_finite_targets_are_not_trained_on():
    coords, targets = smooth_batch(500, seed=3)
    holes = targets.copy()
    holes[::5, 0] = np.nan
    other = holes.copy()
    other[::5, 0] = np.inf
    a, b = trainer(), trainer()
    assert a.train_step_streaming(coords, holes, 0.01, True) == b.train_step_streaming(coords, other, 0.01, True)
    assert np.array_equal(a.get_weights(), b.get_weights())
    # A batch without any finite target trains nothing: no loss, the weights stay.
    weights = a.get_weights()
    assert a.train_step_streaming(coords, np.full_like(targets, np.nan), 0.01, True) is None
    assert np.array_equal(a.get_weights(), weights)


def test_the_caller_may_refill_its_buffers_after_a_step():
    coords, targets = smooth_batch(300, seed=4)
    a, b = trainer(), trainer()
    buf_c, buf_t = coords.copy(), targets.copy()
    a.train_step_streaming(buf_c, buf_t, 0.01)
    buf_c[:] = 0
    buf_t[:] = 0
    b.train_step_streaming(coords, targets, 0.01)
    assert np.array_equal(a.get_weights(), b.get_weights())


def test_loss_weights_scale_the_outputs():
    coords, targets = smooth_batch(200, seed=5)
    a, b = trainer(), trainer()
    b.set_loss_weights(np.array([2.0, 0.0], np.float32))
    out = a.forward(coords)
    la = a.train_step_streaming(coords, targets, 0.0, True)
    lb = b.train_step_streaming(coords, targets, 0.0, True)
    assert la == pytest.approx(float(np.mean((out - targets) ** 2)), rel=1e-5)
    assert lb == pytest.approx(float(np.mean(2 * (out[:, 0] - targets[:, 0]) ** 2) / 2), rel=1e-5)


def test_adam_constants():
    coords, targets = smooth_batch(300, seed=9)
    t = trainer()
    assert t.adam_constants == pytest.approx((0.85, 0.95, 1e-8), rel=1e-6)
    t.train_step_streaming(coords, targets, 0.01)
    t.set_adam_constants(beta1=0.9, beta2=0.999, eps=1e-8)
    assert t.adam_constants == pytest.approx((0.9, 0.999, 1e-8), rel=1e-6) and t.steps_taken == 0
    # The constants reach the steps: from the same start, other constants give other weights after a few steps.
    other = trainer()
    t.initialize_weights(42)
    for _ in range(3):
        t.train_step_streaming(coords, targets, 0.01)
        other.train_step_streaming(coords, targets, 0.01)
    assert not np.array_equal(t.get_weights(), other.get_weights())


def test_pool_steps_match_streamed_batches():
    coords, targets = smooth_batch(400, seed=6)
    pooled, streamed = trainer(), trainer()
    pooled.upload_training_pool(coords, targets)
    assert pooled.training_pool_count == 1
    picked = (5 + 3 * np.arange(64)) % 400
    lp = pooled.train_step_from_pool_range(5, 3, 64, 0.01)
    ls = streamed.train_step_streaming(coords[picked], targets[picked], 0.01, True)
    assert lp == ls
    assert pooled.train_step_from_pool_range_async(5, 3, 64, 0.01) is None
    streamed.train_step_streaming(coords[picked], targets[picked], 0.01)
    assert np.array_equal(pooled.get_weights(), streamed.get_weights())
    for importance in (False, True, np.bool_(True), 1):
        assert math.isfinite(pooled.train_step_from_pool(32, 0.01, importance=importance))
        assert pooled.train_step_from_pool_async(32, 0.01, importance=importance) is None
    pooled.set_training_pool_importance_alpha(0.5)
    pooled.refresh_training_pool_cdf()
    pooled.clear_training_pools()
    assert pooled.training_pool_count == 0


@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_indexed_pools_take_pixel_centres(dtype):
    height, width, frames = 4, 5, 3
    times = np.array([0.0, 0.5, 1.0], np.float32)
    indices = np.array([0, 7, 59, 33], np.uint32)
    targets = np.arange(8, dtype=np.float32).reshape(4, 2) / 8
    frame, cell = indices // (height * width), indices % (height * width)
    coords = np.stack([(cell % width + 0.5) / width, (cell // width + 0.5) / height, times[frame]], 1)
    pooled, streamed = trainer(), trainer()
    pooled.append_indexed_training_pool(indices, targets, times, height * width, width, dtype)
    pooled.append_indexed_training_pool(indices[:2], targets[:2], times, height * width, width, dtype)
    pooled.select_training_pool(0)
    lp = pooled.train_step_from_pool_range(0, 1, 4, 0.01)
    ls = streamed.train_step_streaming(coords.astype(np.float32), targets.astype(dtype), 0.01, True)
    assert lp == ls


def test_config_params_match_the_reference_network():
    t = NativeTrainer(CONFIG)
    assert t.config_params == network_of(CONFIG).config_params


def bad_pool_index(t):
    t.upload_training_pool(*smooth_batch(10))
    t.select_training_pool(1)


@pytest.mark.parametrize("call, error", [
    (lambda t: t.train_step_streaming(np.zeros((4, 2), np.float32), np.zeros((4, 2), np.float32), 0.01), ValueError),
    (lambda t: t.train_step_streaming(np.zeros((4, 3), np.float32), np.zeros((3, 2), np.float32), 0.01), ValueError),
    (lambda t: t.train_step_streaming(np.zeros((4, 3), np.float32), np.zeros((4, 1), np.float32), 0.01), ValueError),
    (lambda t: t.train_step_streaming(np.zeros((0, 3), np.float32), np.zeros((0, 2), np.float32), 0.01), ValueError),
    (lambda t: t.train_step_streaming(np.zeros((4, 3), np.float32), np.zeros((4, 2), np.float32), float("nan")),
     ValueError),
    (lambda t: t.train_step_streaming(None, np.zeros((4, 2), np.float32), 0.01), TypeError),
    (lambda t: t.train_step_streaming(np.zeros((4, 3), np.float32), "abc", 0.01), TypeError),
    (lambda t: t.train_step_streaming(np.zeros((4, 3), np.float32), np.zeros((4, 2), np.float32), "x"), TypeError),
    (lambda t: t.train_step_from_pool(8, 0.01), RuntimeError),
    (lambda t: t.refresh_training_pool_cdf(), RuntimeError),
    (bad_pool_index, IndexError),
    (lambda t: t.append_indexed_training_pool(np.zeros(2, np.uint32), np.zeros((2, 2), np.float32),
                                              np.zeros(1, np.float32), 4, 2, "float64"), ValueError),
    (lambda t: t.append_indexed_training_pool(np.array([9], np.uint32), np.zeros((1, 2), np.float32),
                                              np.zeros(2, np.float32), 4, 2, "float32"), ValueError),
    (lambda t: t.append_indexed_training_pool(np.zeros(2, np.uint32), np.zeros((2, 2), np.float32),
                                              np.zeros(1, np.float32), 4, 3, "float32"), ValueError),
    (lambda t: t.set_loss_weights(np.array([1.0, np.nan], np.float32)), ValueError),
    (lambda t: setattr(t, "n_threads", -2), ValueError),
    (lambda t: t.set_adam_constants(0.9, 1.0, 1e-8), ValueError),
    (lambda t: t.set_adam_constants(0.9, 0.99, 0.0), ValueError),
    (lambda t: t.set_adam_constants(0.9, 0.99, "x"), TypeError),
    (lambda t: t.set_default_loss_weights(np.array([1.0, np.nan], np.float32)), ValueError),
    (lambda t: (t.upload_training_pool(*smooth_batch(10)), t.train_step_from_pool(2**40, 0.01)), ValueError),
    (lambda t: (t.upload_training_pool(*smooth_batch(10)), t.train_step_from_pool_range(0, 1, 2**40, 0.01)),
     ValueError),
])
def test_bad_arguments(call, error):
    t = trainer()
    before = t.get_weights()
    with pytest.raises(error):
        call(t)
    assert np.array_equal(t.get_weights(), before)
