"""Native training loop of QRVACompressor: the module's helpers and fit, against a recording trainer double."""

import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import quorlib.encoder.compressor as cm
from quorlib.encoder.compressor import QRVACompressor


THREAD = "qrva-native-batch-prefetch"
SIZES = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=2.0, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=2, t_n_levels=2, t_per_level_scale=2.0, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1)
NO_STOP = dict(early_stop=False)


def producer_threads():
    return [t for t in threading.enumerate() if t.name == THREAD]


class Trainer:
    """Records what the loop hands over; the loss is a callable of the step number."""

    def __init__(self, output_dim=2, device="cpu", loss=lambda step: 0.5, storage_limit_bytes=0):
        self.device, self.output_dim, self.storage_limit_bytes = device, output_dim, storage_limit_bytes
        self.loss, self.steps, self.loss_weights, self.forward_rows = loss, [], None, 0

    def set_loss_weights(self, weights):
        self.loss_weights = np.array(weights)

    def train_step_streaming(self, coords, targets, lr, read_loss=False):
        self.steps.append((coords.copy(), targets.copy(), lr, read_loss))
        return self.loss(len(self.steps)) if read_loss else None

    def forward(self, coords):
        self.forward_rows += len(coords)
        return np.zeros((len(coords), self.output_dim), np.float32)

    def clear_training_pools(self):
        pass


@pytest.fixture
def encoder():
    """A prepared 3 x 8 x 8 x 2 cube with one nodata pixel per frame and the trainer double."""
    c = QRVACompressor("float32", train_mode="native_cpu")
    rng = np.random.default_rng(0)
    c.volume = rng.random((3, 8, 8, 2)).astype(np.float32)
    mask = np.zeros((3, 8, 8), bool)
    mask[:, 0, 0] = True
    c.nodata_mask_vol = mask
    c.meta_info.update(t_norms=[0.0, 0.5, 1.0], n_bands=2, height=8, width=8)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.model = Trainer()
    return c


@pytest.fixture(autouse=True)
def uncapped(monkeypatch):
    """The loop's tests hand over the batch they ask for: the CPU workload cap is off unless a test turns it on."""
    monkeypatch.setenv("QUORLIB_NATIVE_WORKLOAD_CAP", "0")


# ---------------------------------------------------------------- sizing and staging helpers


@pytest.mark.parametrize("call, expected", [
    ((0, 4096), 1), ((-5, 4096), 1), ((5000, 1), 5000), ((5000, 0), 5000), ((3000, 4096), 3000),
    ((8191, 4096), 4096), ((3 * 4096 - 1, 4096), 8192), ((8191.9, 4096), 4096)])
def test_floor_multiple(call, expected):
    assert cm._floor_multiple(*call) == expected


@pytest.mark.parametrize("count, text", [(0, "0 MB"), (524288, "0 MB"), (1048576, "1 MB"), (1572864, "2 MB"),
                                         (2621440, "2 MB"), (3670016, "4 MB"), (8589934592, "8192 MB")])
def test_format_mb(count, text):
    assert cm._format_mb(count) == text


class Device:
    def __init__(self, device, storage=None, scratch=None):
        self.device = device
        if storage is not None:
            self.storage_limit_bytes = storage
        if scratch is not None:
            self.training_scratch_bytes_per_query = scratch


@pytest.mark.parametrize("env, model, requested, expected", [
    ({"QUORLIB_NATIVE_BATCH_CAP": "65536"}, Device("cuda"), 524288, (65536, "env cap=65536")),
    ({"QUORLIB_NATIVE_BATCH_CAP": "65536"}, Device("cuda"), 4096, (4096, None)),
    ({}, Device("cpu"), 524288, (524288, None)),
    ({}, Device("wgpu"), 524288, (8192, "fallback portable WGPU cap")),
    ({}, Device("wgpu", storage=None), 4096, (4096, None)),
    ({}, Device("wgpu", 2147483648), 524288,
     (196608, "auto WGPU cap=196608 from storage limit 2048 MB at 75%, performance max=262144")),
    ({}, Device("wgpu", 1073741823), 524288,
     (94208, "auto WGPU cap=94208 from storage limit 1024 MB at 75%, performance max=192512")),
    ({}, Device("wgpu", 2147483648, 16384), 524288,
     (98304, "auto WGPU cap=98304 from storage limit 2048 MB at 75%, performance max=262144")),
    ({"QUORLIB_NATIVE_BATCH_FRACTION": "0.5"}, Device("wgpu", 2147483648), 524288,
     (131072, "auto WGPU cap=131072 from storage limit 2048 MB at 50%, performance max=262144")),
    ({"QUORLIB_NATIVE_BATCH_MAX": "100000"}, Device("wgpu", 8589934592), 524288,
     (100000, "auto WGPU cap=100000 from storage limit 8192 MB at 75%, performance max=100000")),
])
def test_training_batch_size(monkeypatch, env, model, requested, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert cm._native_training_batch_size(model, requested) == expected


@pytest.mark.parametrize("env, requested, message", [
    ({"QUORLIB_NATIVE_BATCH_CAP": "65536"}, 0, "^batch_size must be positive$"),
    ({"QUORLIB_NATIVE_BATCH_CAP": "0"}, 10, "^QUORLIB_NATIVE_BATCH_CAP must be positive$"),
    ({"QUORLIB_NATIVE_BATCH_CAP": ""}, 10, "invalid literal"),
    ({"QUORLIB_NATIVE_BATCH_FRACTION": "1.5"}, 10, r"^QUORLIB_NATIVE_BATCH_FRACTION must be in \(0, 1\]$"),
    ({"QUORLIB_NATIVE_BATCH_MAX": "0"}, 10, "^QUORLIB_NATIVE_BATCH_MAX must be positive$"),
])
def test_training_batch_size_refusals(monkeypatch, env, requested, message):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(ValueError, match=message):
        cm._native_training_batch_size(Device("wgpu", 2147483648), requested)


@pytest.mark.parametrize("switch, samples, epochs, expected", [
    (None, 0, 100, (524288, None)),
    (" ON ", 1000000, 100, (49152, "workload cap=49152 for 100 epochs/2005 min steps")),
    ("1", 10000, 10, (50, "workload cap=50 for 10 epochs/2005 min steps")),
    ("yes", 50000000, 100, (524288, None)),
    ("on", 0, 100, (524288, None)),
])
def test_workload_batch_size(monkeypatch, switch, samples, epochs, expected):
    monkeypatch.delenv("QUORLIB_NATIVE_WORKLOAD_CAP")
    if switch is not None:
        monkeypatch.setenv("QUORLIB_NATIVE_WORKLOAD_CAP", switch)
    assert cm._native_workload_batch_size(524288, samples, epochs) == expected


CAP_50 = (50, "workload cap=50 for 10 epochs/2005 min steps")
# The CPU default keeps at least the floor of samples a step, here every one of the 10,000.
CPU_DEFAULT = (10000, "workload cap=10000 for 10 epochs/2005 min steps, at least 10000 samples a step on the CPU")


@pytest.mark.parametrize("switch, device, expected", [
    (None, "cpu", CPU_DEFAULT), ("", "cpu", CPU_DEFAULT), ("  ", "cpu", CPU_DEFAULT), ("on", "cpu", CAP_50),
    ("0", "cpu", (524288, None)), ("off", "cpu", (524288, None)), ("False", "cpu", (524288, None)),
    ("maybe", "cpu", (524288, None)),
    (None, "wgpu", (524288, None)), (None, "cuda", (524288, None)), ("1", "wgpu", CAP_50),
    (None, None, (524288, None)),
])
def test_workload_cap_is_on_by_default_on_the_cpu(monkeypatch, switch, device, expected):
    monkeypatch.delenv("QUORLIB_NATIVE_WORKLOAD_CAP", raising=False)
    if switch is not None:
        monkeypatch.setenv("QUORLIB_NATIVE_WORKLOAD_CAP", switch)
    assert cm._native_workload_batch_size(524288, 10000, 10, device=device) == expected


# 189 valid samples over 2 epochs in 2005 steps: the cap alone gives a batch of one sample, the CPU default
# every sample.
@pytest.mark.parametrize("device, switch, batch", [("cpu", None, 189), ("cpu", "on", 1), ("cpu", "0", 4096),
                                                   ("wgpu", None, 4096)])
def test_fit_passes_the_trainer_device_to_the_workload_cap(encoder, capsys, monkeypatch, device, switch, batch):
    monkeypatch.delenv("QUORLIB_NATIVE_WORKLOAD_CAP", raising=False)
    if switch is not None:
        monkeypatch.setenv("QUORLIB_NATIVE_WORKLOAD_CAP", switch)
    encoder.model = Trainer(device=device)
    encoder.fit(epochs=2, batch_size=4096, lr=0.01, **NO_STOP)
    out = capsys.readouterr().out
    assert ("workload cap=" in out) == (batch != 4096)
    assert len(encoder.model.steps) == 2005
    assert {len(c) for c, *_ in encoder.model.steps} == {batch}


@pytest.mark.parametrize("var, value, getter, expected", [
    ("QUORLIB_NATIVE_STREAM_PREP_THREADS", "16", cm._native_stream_prep_threads, 16),
    ("QUORLIB_NATIVE_STREAM_PREP_THREADS", "0", cm._native_stream_prep_threads, "must be positive"),
    ("QUORLIB_NATIVE_STREAM_PREP_THREADS", "-2", cm._native_stream_prep_threads, "must be positive"),
    ("QUORLIB_NATIVE_STREAM_BUFFERS", "2", cm._native_stream_buffer_count, 2),
    ("QUORLIB_NATIVE_STREAM_BUFFERS", "1", cm._native_stream_buffer_count, "must be at least 2"),
])
def test_staging_counts(monkeypatch, var, value, getter, expected):
    monkeypatch.setenv(var, value)
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            getter()
    else:
        assert getter() == expected


def test_staging_defaults(monkeypatch):
    monkeypatch.delenv("QUORLIB_NATIVE_STREAM_PREP_THREADS", raising=False)
    monkeypatch.delenv("QUORLIB_NATIVE_STREAM_BUFFERS", raising=False)
    import os
    # The package's thread count: QUORLIB_THREADS, else the CPUs the process may run on.
    threads = int(os.environ.get("QUORLIB_THREADS") or len(os.sched_getaffinity(0)))
    assert cm._native_stream_prep_threads() == min(threads, 4)
    assert cm._native_stream_buffer_count() == 3
    mem = cm._available_memory_bytes()
    assert mem is None or mem > 0


def test_target_mirror(monkeypatch, capsys):
    values = np.linspace(0, 1, 12, dtype=np.float32).reshape(6, 2)
    monkeypatch.setenv("QUORLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "0")
    assert cm._native_stream_values(values, np.float32) is values  # the budget is not read for float32
    half = values.astype(np.float16)
    assert cm._native_stream_values(half, np.float16) is half
    with pytest.raises(ValueError, match="^QUORLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB must be positive$"):
        cm._native_stream_values(values, np.float16)
    monkeypatch.setenv("QUORLIB_NATIVE_STREAM_FP16_MIRROR", " OFF ")
    assert cm._native_stream_values(values, np.float16) is values
    monkeypatch.setenv("QUORLIB_NATIVE_STREAM_FP16_MIRROR", "auto")
    monkeypatch.setenv("QUORLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "1")
    capsys.readouterr()
    mirror = cm._native_stream_values(values, np.float16)
    assert mirror.dtype == np.float16 and np.array_equal(mirror, values.astype(np.float16))
    assert capsys.readouterr().out == "Native CUDA host target mirror: FP16 0 MB (avoids per-batch FP32 conversion)\n"


@pytest.mark.parametrize("workers, executor", [(1, None), (8, None), (3, object()), (8, object()), (0, object())])
@pytest.mark.parametrize("index_dtype", ["uint32", "int64", "int16"])
def test_fill_batch(workers, executor, index_dtype):
    # spatial_size 4, 3 frames; index 9 is frame 2, position 1
    values = np.arange(24, dtype=np.float32).reshape(12, 2)
    values[5, 1] = np.nan
    spatial = np.arange(8, dtype=np.float32).reshape(4, 2) / 8
    times = np.array([0.0, 0.5, 1.0], np.float32)
    selected = np.array([9, 0, 11, 5, 2, 3, 7, 1, 4, 6], dtype=index_dtype)
    coords = np.full((12, 3), -1, np.float32)
    targets = np.full((12, 2), -1, np.float16)
    cm._fill_native_stream_batch(selected, values, spatial, times, 4, coords, targets, executor=executor,
                                 workers=workers)
    idx = selected.astype(np.int64)
    assert np.array_equal(coords[:10, :2], spatial[idx % 4]) and np.array_equal(coords[:10, 2], times[idx // 4])
    assert np.array_equal(targets[:10], values[idx].astype(np.float16), equal_nan=True)
    assert np.isnan(targets[3, 1])  # a NaN target stays NaN
    assert (coords[10:] == -1).all() and (targets[10:] == -1).all()
    assert coords[0].tolist() == [0.25, 0.375, 1.0]


def test_fill_batch_refusals():
    values = np.zeros((4, 1), np.float32)
    args = (values, np.zeros((2, 2), np.float32), np.zeros(2, np.float32), 2)
    with pytest.raises(IndexError):
        cm._fill_native_stream_batch(np.array([4]), *args, np.zeros((1, 3), np.float32), np.zeros((1, 1), np.float32))
    with pytest.raises(ValueError, match="fewer rows"):
        cm._fill_native_stream_batch(np.array([0, 1]), *args, np.zeros((1, 3), np.float32),
                                     np.zeros((1, 1), np.float32))
    with pytest.raises(ValueError, match="coords"):
        cm._fill_native_stream_batch(np.array([0]), *args, np.zeros((1, 3), np.float64), np.zeros((1, 1), np.float32))


@pytest.mark.parametrize("table", [np.zeros((2, 3), np.float32), np.zeros((3, 2), np.float32),
                                   np.zeros(4, np.float32), np.zeros((1, 4), np.float32)])
def test_fill_batch_refuses_a_spatial_table_of_another_shape(table):
    # Read in another layout, the table's rows would give wrong coordinates without a word.
    coords, targets = np.full((1, 3), -1, np.float32), np.full((1, 1), -1, np.float32)
    shape = "(" + ", ".join(map(str, table.shape)) + ("," if table.ndim == 1 else "") + ")"
    with pytest.raises(ValueError, match=re.escape(f"spatial_coords must have shape (spatial_size, 2) = (2, 2), "
                                                   f"got {shape}")):
        cm._fill_native_stream_batch(np.array([1]), np.zeros((4, 1), np.float32), table, np.zeros(2, np.float32), 2,
                                     coords, targets)
    assert (coords == -1).all() and (targets == -1).all()


class Uniforms:
    """An rng whose random(n) hands out the given values in order."""

    def __init__(self, *values):
        self.values = list(values)

    def random(self, n):
        out, self.values = self.values[:n], self.values[n:]
        return np.array(out)


WORKED = (np.array([1, 3, 3, 7, 5], np.float32), np.array([3.0, 10, 15]), np.array([3.0, 7, 5]), 2)


@pytest.mark.parametrize("uniforms, expected", [
    ((0.1, 0.5, 0.9, 0.5, 0.5, 0.5), [1, 3, 4]),
    ((0.0, 0.0, 1 / 3, 1.0), [0, 1]),
    ((0.0, 0.0), [0]),
])
def test_sample_hierarchical_cdf(uniforms, expected):
    out = cm._sample_hierarchical_cdf(Uniforms(*uniforms), WORKED, len(uniforms) // 2, 5)
    assert out.dtype == np.int64 and out.tolist() == expected


def test_hierarchical_cdf_flatten_and_seeded_draws():
    assert cm._flatten_hierarchical_cdf(WORKED, 5).tolist() == [1, 3, 6, 10, 15]
    assert cm._sample_hierarchical_cdf(Uniforms(), WORKED, 0, 5).tolist() == []
    draws = [cm._sample_hierarchical_cdf(np.random.default_rng(5), WORKED, 64, 5) for _ in range(2)]
    assert np.array_equal(*draws) and (np.diff(draws[0]) >= 0).all()
    with pytest.raises(ValueError):
        cm._sample_hierarchical_cdf(Uniforms(0.5, 0.5), (WORKED[0], WORKED[1][:2], WORKED[2], 2), 1, 5)


@pytest.mark.parametrize("values, valid, ranges, power, weights, scale", [
    (np.full((3, 2), 0.5), [0, 1, 2], [[0, 10], [100, 200]], [25, 22500], [1.8, 0.2], 2.2222222222),
    (np.zeros((3, 2)), [0, 2], [[0, 10], [100, 200]], [0.0001, 10000], [1.999998, 0.000002], 500000.5),
    (np.zeros((3, 2)), [], [[0, 10], [100, 200]], [0.0001, 0.0001], [0.0198, 1.9802], None),
    (np.full((2, 4), 0.5), [0, 1], [0, 1], [0.25] * 4, [1, 1, 1, 1], 4.0),
    (np.full((2, 2), 0.5), [1], [[3, 3], [0, 1]], [9, 0.25], [0, 2], 2.0),
])
def test_rrmse_loss_weights(values, valid, ranges, power, weights, scale):
    w, p, s = cm._native_rrmse_loss_weights(values.astype(np.float32), np.array(valid, np.uint32), ranges)
    assert w.dtype == np.float32
    np.testing.assert_allclose(p, power, rtol=1e-6)
    np.testing.assert_allclose(w, weights, rtol=1e-3, atol=1e-6)
    if scale is not None:
        assert s == pytest.approx(scale)


def test_rrmse_loss_weights_refusals():
    v = np.zeros((2, 6), np.float32)
    with pytest.raises(ValueError, match="^MSE_RRMSE is not supported together with use_log$"):
        cm._native_rrmse_loss_weights(v, np.array([0]), [[0, 1]] * 4, use_log=True)
    with pytest.raises(ValueError, match="^MSE_RRMSE output dimension does not match band data ranges$"):
        cm._native_rrmse_loss_weights(v, np.array([0]), [[0, 1]] * 4)
    with pytest.raises(ZeroDivisionError):
        cm._native_rrmse_loss_weights(v, np.array([0]), np.zeros((0, 2)))
    with pytest.raises(IndexError):
        cm._native_rrmse_loss_weights(v, np.array([0]), [1.0])


def test_as_numpy():
    a = np.zeros(3)
    assert cm._as_numpy(a) is a
    torch = pytest.importorskip("torch")
    assert np.array_equal(cm._as_numpy(torch.ones(2, requires_grad=True)), [1, 1])
    with pytest.raises(AttributeError):
        cm._as_numpy([1, 2])


# ---------------------------------------------------------------- fit: the entry


def test_fit_prints_plan_and_trains_every_step(encoder, capsys):
    capsys.readouterr()
    assert encoder.fit(epochs=2, batch_size=50, **NO_STOP) is True
    out = capsys.readouterr().out
    assert out == "Native Training Start: backend=native_cpu, epochs=2, LR=0.01, batch=50\n"
    steps = encoder.model.steps
    # 189 valid samples, 4 steps a pass: 2005 steps in all, one epoch every 1002 steps
    assert len(steps) == 2005
    assert np.array_equal(encoder.model.loss_weights, [1, 1])
    lrs = [s[2] for s in steps]
    assert lrs[0] == 0.01 and lrs[-1] == pytest.approx(0.000100006, rel=1e-4)
    assert all(a >= b for a, b in zip(lrs, lrs[1:]))
    reads = [i + 1 for i, s in enumerate(steps) if s[3]]
    assert reads[:3] == [100, 200, 300] and 1002 in reads and reads[-1] == 2005
    assert not producer_threads()


def test_fit_batches_are_a_permutation_per_pass(encoder):
    encoder.fit(epochs=1, batch_size=64, **NO_STOP)
    valid = np.flatnonzero(encoder.cpu_mask)
    values = np.asarray(encoder.cpu_values)
    one_pass = np.concatenate([s[1] for s in encoder.model.steps[:3]])  # 3 steps of 64 cover 189 samples
    rows = {tuple(r) for r in values[valid]}
    assert {tuple(r) for r in one_pass} == rows
    # inputs and targets travel together
    coords, targets = encoder.model.steps[5][0], encoder.model.steps[5][1]
    xy = np.asarray(encoder.xyz_cache)
    for c, t in zip(coords[:5], targets[:5]):
        pos = int(np.flatnonzero((xy == c[:2]).all(axis=1))[0])
        frame = int(np.flatnonzero(np.asarray(encoder.time_lut) == c[2])[0])
        assert np.array_equal(values[frame * 64 + pos], t)


def test_two_runs_hand_over_identical_batches(encoder):
    encoder.fit(epochs=1, batch_size=40, **NO_STOP)
    first = encoder.model.steps
    encoder.model = Trainer()
    encoder.fit(epochs=1, batch_size=40, **NO_STOP)
    assert all(np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1]) for a, b in zip(first, encoder.model.steps))


def test_rrmse_loss_line_and_status(encoder, capsys):
    capsys.readouterr()
    assert encoder.fit(epochs=1, batch_size=64, loss_type="mse_rrmse", lr_hash=0.001, **NO_STOP)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Native training uses one Adam learning rate; lr_hash is ignored."
    assert out[1].startswith("Native loss: band-wise relative MSE (power=[") and ", weights=[" in out[1]
    assert encoder.model.loss_weights.mean() == pytest.approx(1.0)


@pytest.mark.parametrize("loss_type", ["mse", "MSE_RRMSE"])
def test_fit_keeps_loss_weights_the_caller_set(encoder, capsys, loss_type):
    trainer = encoder.build_qrva_model(**SIZES)
    trainer.set_loss_weights(np.array([3.0, 0.5], np.float32))
    capsys.readouterr()
    assert encoder.fit(epochs=1, batch_size=189, loss_type=loss_type, **NO_STOP)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Native loss: keeping the loss weights set on the trainer (weights=[3, 0.5])"
    assert trainer.loss_weights.tolist() == [3.0, 0.5] and trainer.loss_weights_from_caller
    # Weights chosen by nobody give way to fit's default again.
    trainer.reset_loss_weights()
    encoder.fit(epochs=1, batch_size=189, loss_type=loss_type, **NO_STOP)
    assert not trainer.loss_weights_from_caller
    assert trainer.loss_weights.mean() == pytest.approx(1.0) and trainer.loss_weights.tolist() != [3.0, 0.5]
    if loss_type == "mse":
        assert trainer.loss_weights.tolist() == [1.0, 1.0]


def test_early_stop_without_improvement(encoder, capsys):
    # 189 samples, batch 189: epochs of 20 steps for 100 epochs; a flat loss stops after epoch 14.
    capsys.readouterr()
    encoder.fit(epochs=100, batch_size=189)
    assert len(encoder.model.steps) == 14 * 20
    assert capsys.readouterr().out.splitlines()[-1] == "Training Done (early stopped at epoch 14 of 100)."


def test_non_finite_loss_ends_as_failure(encoder, capsys):
    encoder.model = Trainer(loss=lambda step: float("nan") if step >= 200 else 0.5)
    capsys.readouterr()
    assert encoder.fit(epochs=1, batch_size=64, **NO_STOP) is False
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "Warning: native training loss is not finite (nan) at step 200; training stopped."
    assert len(encoder.model.steps) == 200 and not producer_threads()


def test_importance_sampling_rebuilds_from_the_model(encoder, capsys):
    capsys.readouterr()
    encoder.fit(epochs=2, batch_size=50, importance_sampling=True, imp_warmup_frac=0.0, imp_alpha=0.5,
                imp_refresh_epochs=1, **NO_STOP)
    assert "Native importance sampling: warmup=0 steps, error^0.5, refresh=1002 steps\n" in capsys.readouterr().out
    assert encoder.model.forward_rows == 3 * 189  # at steps 0, 1002 and 2004, every valid sample once


def test_importance_sampler_record(encoder):
    values = np.asarray(encoder.cpu_values)
    valid = np.flatnonzero(encoder.cpu_mask).astype(np.uint32)
    local, block_cdf, totals, size = encoder._native_importance_sampler(
        values, valid, encoder.xyz_cache, encoder.time_lut, 64, 1000, 1.0)
    expected = np.cumsum(np.float32(1e-8) + (values[valid].astype(np.float32) ** 2).mean(axis=1, dtype=np.float32),
                         dtype=np.float32)
    np.testing.assert_allclose(local, expected, rtol=1e-5)
    assert size == 1 << 20 and totals.tolist() == [float(local[-1])] and block_cdf.tolist() == totals.tolist()


def test_no_valid_sample(encoder, capsys):
    encoder.cpu_mask = np.zeros_like(encoder.cpu_mask)
    capsys.readouterr()
    assert encoder.fit() is False
    assert capsys.readouterr().out == "Warning: No valid pixels found! Skipping training.\n"
    assert encoder.model.loss_weights is None and not encoder.model.steps


@pytest.mark.parametrize("kwargs, message", [
    (dict(loss_type="mae"), "^native training currently supports loss_type='MSE' or 'MSE_RRMSE'$"),
    (dict(imp_warmup_frac=1.5), "^imp_warmup_frac must be between 0 and 1$"),
    (dict(imp_alpha=-0.1), "^imp_alpha must be non-negative$"),
    (dict(imp_refresh_epochs=0), "^imp_refresh_epochs must be positive$"),
    (dict(batch_size=0, epochs=0), "^batch_size must be positive$"),
    (dict(epochs=0), "^epochs must be positive$"),
])
def test_fit_option_checks(encoder, capsys, kwargs, message):
    capsys.readouterr()
    with pytest.raises(ValueError, match=message):
        encoder.fit(**kwargs)
    assert encoder.model.loss_weights is None and capsys.readouterr().out == ""


def test_fit_native_requires_keywords(encoder):
    with pytest.raises(TypeError):
        encoder._fit_native(epochs=1)
    with pytest.raises(TypeError):
        encoder.fit(*range(16))


def test_streaming_source_trains_pool_by_pool(encoder):
    """An attached source is read in pools of whole time chunks and every batch is rows of the read frames."""
    cube = np.random.default_rng(5).random((3, 8, 8, 2)).astype(np.float32)

    class Source:
        n_timesteps, n_bands, valid_range = 3, 2, (0.0, 1.0)
        reads = []

        def read_timesteps(self, time_indices):
            self.reads.append(list(time_indices))
            return cube[np.asarray(time_indices)].copy()

    encoder.streaming_source = Source()
    encoder._streaming_chunk_size, encoder._streaming_chunks_in_pool = 1, 2
    assert encoder.fit(epochs=1, batch_size=64, **NO_STOP)
    steps = encoder.model.steps
    assert len(steps) == 2005
    assert Source.reads and all(len(r) == 2 and len(set(r)) == 2 for r in Source.reads)
    for coords, targets, _, _ in steps[::97]:
        frame = np.rint(coords[:, 2] * 2).astype(int)
        col = np.rint(coords[:, 0] * 8 - 0.5).astype(int)
        row = np.rint(coords[:, 1] * 8 - 0.5).astype(int)
        np.testing.assert_array_equal(targets, cube[frame, row, col])
    assert not [t for t in threading.enumerate() if t.name.startswith("qrva-native-stream")]


def test_gpu_trainer_without_pools_falls_back_to_host_streaming(encoder, capsys):
    class NoPools(Trainer):
        def clear_training_pools(self):
            raise RuntimeError("no device pools")

    encoder.model = NoPools(device="wgpu", storage_limit_bytes=1 << 30)
    capsys.readouterr()
    assert encoder.fit(epochs=1, batch_size=64, **NO_STOP)
    assert "Native resident GPU pool unavailable; using CPU batches: no device pools\n" in capsys.readouterr().out
    assert encoder.model.steps


def test_fit_calls_the_package_attributes_callers_replace(encoder, monkeypatch):
    """Each is looked up on its module when the fit reaches it, so a replacement made after import is the one called."""
    import quorlib._native as native
    calls = []

    def spy(module, name):
        real = getattr(module, name)
        monkeypatch.setattr(module, name, lambda *a, **k: calls.append(name) or real(*a, **k))

    spy(cm, "_native_training_batch_size")
    spy(cm, "_native_rrmse_loss_weights")
    spy(cm, "_native_stream_values")
    spy(native, "NativeBatchGather")
    monkeypatch.setenv("QUORLIB_NATIVE_FUSED_GATHER", "1")
    encoder.model = Trainer(device="wgpu")  # no device pools: the host loop with the fused gather
    assert encoder.fit(epochs=1, batch_size=64, loss_type="mse_rrmse", **NO_STOP)
    assert sorted(calls) == ["NativeBatchGather", "_native_rrmse_loss_weights", "_native_stream_values",
                             "_native_training_batch_size"]
    assert len(encoder.model.steps) > 1 and all(len(step[0]) == 64 for step in encoder.model.steps)


# ---------------------------------------------------------------- fit: the producer thread on every exit path


def test_producer_error_reaches_the_caller_as_the_same_object(encoder, monkeypatch):
    error = LookupError("gather failed")
    own = cm._fill_native_stream_batch
    calls = []

    def failing(*args, **kwargs):
        calls.append(1)
        if len(calls) == 5:
            raise error
        return own(*args, **kwargs)

    monkeypatch.setattr(cm, "_fill_native_stream_batch", failing)
    with pytest.raises(LookupError) as info:
        encoder.fit(epochs=1, batch_size=64, **NO_STOP)
    assert info.value is error
    assert len(encoder.model.steps) == 4  # the batches before the failure were trained on
    assert not producer_threads()


def test_training_step_error_stops_the_producer(encoder):
    def boom(*args, **kwargs):
        raise RuntimeError("step failed")

    encoder.model.train_step_streaming = boom
    with pytest.raises(RuntimeError, match="^step failed$"):
        encoder.fit(epochs=1, batch_size=64)
    assert not producer_threads()


def test_keyboard_interrupt_while_waiting_for_a_batch():
    """Ctrl-C while the training thread waits on a slow producer: no producer thread is left."""
    script = textwrap.dedent("""
        import sys, threading, time, _thread
        sys.path[:0] = [{root!r}, {tests!r}]
        import numpy as np
        import quorlib.encoder.compressor as cm
        from test_encoder_fit import Trainer, SIZES
        c = cm.QRVACompressor("float32", train_mode="native_cpu")
        c.volume = np.random.default_rng(0).random((3, 8, 8, 2)).astype(np.float32)
        c.nodata_mask_vol = np.zeros((3, 8, 8), bool)
        c.meta_info.update(t_norms=[0.0, 0.5, 1.0], n_bands=2, height=8, width=8)
        c.prepare_training_data_optimized()
        c.build_qrva_model(**SIZES)
        c.model = Trainer()
        own = cm._fill_native_stream_batch
        calls = [0]
        def slow(*a, **k):
            # The interrupt is asked for once the trainer has taken batches,
            # however loaded the machine; the run is far too long to finish first.
            calls[0] += 1
            if calls[0] == 6:
                threading.Timer(0.05, _thread.interrupt_main).start()
            time.sleep(0.05)
            own(*a, **k)
        cm._fill_native_stream_batch = slow
        try:
            c.fit(epochs=400, batch_size=64, early_stop=False)
            print("no interrupt")
        except KeyboardInterrupt:
            alive = [t for t in threading.enumerate() if t.name == "qrva-native-batch-prefetch"]
            print("interrupted", len(c.model.steps) > 0, alive)
    """)
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", script.format(root=os.path.dirname(os.path.dirname(here)),
                                                                tests=here)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "interrupted True []"


# ---------------------------------------------------------------- NativeBatchGather


def test_native_batch_gather_follows_the_uniform_order():
    from quorlib._native import NativeBatchGather
    values = np.arange(24, dtype=np.float32).reshape(12, 2)
    spatial = np.arange(8, dtype=np.float32).reshape(4, 2)
    times = np.array([0.0, 0.5, 1.0], np.float32)
    valid = np.array([1, 3, 5, 7, 9], np.uint32)
    coords, targets = np.zeros((4, 3), np.float32), np.zeros((4, 2), np.float32)
    NativeBatchGather(2).fill(valid, values, spatial, times, 4, 4, 2, 1, coords, targets)
    rows = valid[(1 + (4 + np.arange(4)) * 2) % 5]
    assert np.array_equal(targets, values[rows]) and np.array_equal(coords[:, 2], times[rows // 4])
    with pytest.raises(TypeError):
        NativeBatchGather(2).fill(valid.astype(np.int64), values, spatial, times, 4, 0, 1, 0, coords, targets)


# ---------------------------------------------------------------- end to end with the CPU trainer

E2E_SIZES = dict(xy_hash_size=14, xy_base_resolution=16, xy_n_levels=8, xy_per_level_scale=1.5,
                 xy_features_per_level=2, t_hash_size=12, t_base_resolution=4, t_n_levels=4, t_per_level_scale=1.5,
                 t_features_per_level=2, spatial_scale=1.0, decoder_hidden=32, n_hidden_layers=2)


class LossLog:
    """The real trainer with every read-back loss recorded."""

    def __init__(self, trainer):
        self._trainer, self.losses = trainer, []

    def __getattr__(self, name):
        return getattr(self._trainer, name)

    def train_step_streaming(self, coords, targets, lr, read_loss=False):
        loss = self._trainer.train_step_streaming(coords, targets, lr, read_loss=read_loss)
        if loss is not None:
            self.losses.append(loss)
        return loss


def train_synthetic(folder):
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=4, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**E2E_SIZES)
    c.model = LossLog(c.model)
    c.initial_mse = float(np.mean((c.model.forward(valid_coords(c)[0]) - valid_coords(c)[1]) ** 2))
    assert c.fit(epochs=20, batch_size=16384, early_stop=False)
    return c


def valid_coords(c):
    """(coords, targets) of every valid sample of the prepared encoder."""
    valid = np.flatnonzero(c.cpu_mask)
    hw = c.meta_info["height"] * c.meta_info["width"]
    coords = np.concatenate([np.asarray(c.xyz_cache)[valid % hw], np.asarray(c.time_lut)[valid // hw, None]], axis=1)
    return coords.astype(np.float32), np.asarray(c.cpu_values, np.float32)[valid]


@pytest.mark.no_sanitizer("two 20-epoch fits of a 24 x 128 x 128 x 4 cube take over ten minutes on the sanitizer "
                          "build; the smaller fits of this file run the same kernels there")
def test_synthetic_cube_trains_to_three_percent(tmp_path):
    from encoder_fixtures import write_synthetic_cube
    write_synthetic_cube(tmp_path)
    c = train_synthetic(tmp_path)
    losses = c.model.losses
    assert losses[-1] < losses[0] < 0.2 * c.initial_mse  # the loss falls from the untrained field's error
    coords, targets = valid_coords(c)
    rmse = np.sqrt(np.mean((c.model.forward(coords) - targets) ** 2, axis=0))  # normalised units: the range is 1
    assert (rmse <= 0.03).all(), rmse
    again = train_synthetic(tmp_path)
    assert np.array_equal(c.model.get_weights(), again.model.get_weights())
    assert not producer_threads()
