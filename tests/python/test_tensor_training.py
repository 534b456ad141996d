"""Training of the tensor backend on the CPU: both loops, the producer's life, the fall-back after device OOM."""
import re
import threading

import numpy as np
import pytest
import torch

from tensor_fixtures import assign_cube, cpu_encoder, smooth_cube

SIZES = (12, 4, 4, 1.5, 2, 10, 2, 2, 1.5, 2, 1, 16, 1)


@pytest.fixture
def one_thread():
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


def trained_encoder(monkeypatch, block=(1, 1)):
    cube = smooth_cube(frames=3, height=12, width=10, bands=2)
    nodata = np.zeros(cube.shape[:3], bool)
    nodata[1, 4:7, 2:5] = True
    enc = assign_cube(cpu_encoder(monkeypatch), cube, nodata)
    enc.prepare_training_data_optimized(block_size=block)
    sizes = list(SIZES)
    if block != (1, 1):
        sizes[2] = 6  # finer spatial levels for a block grid of fewer cells
    enc.build_qrva_model(*sizes, block_size=block)
    return enc


def predict_all(enc):
    xyz = enc.xyz_cache
    frames = enc.time_lut.numel()
    coords = torch.cat([xyz.repeat(frames, 1), enc.time_lut.repeat_interleave(xyz.shape[0])[:, None]], 1)
    with torch.no_grad():
        return enc.model(coords)[0].numpy()


def producers():
    return [t for t in threading.enumerate()
            if t is not threading.current_thread() and t.daemon and type(t).__name__ != "TMonitor"]


@pytest.mark.long_running
@pytest.mark.parametrize("threshold, block", [(None, (1, 1)), ("0", (1, 1)), (None, (2, 2))])
def test_fit_learns_the_field(monkeypatch, capsys, one_thread, threshold, block):
    if threshold is not None:
        monkeypatch.setenv("QUORLIB_STREAM_THRESHOLD_GB", threshold)
    enc = trained_encoder(monkeypatch, block)
    before = np.sqrt(np.mean((predict_all(enc) - enc.cpu_values.numpy()) ** 2))
    assert enc.fit(epochs=1, batch_size=128, lr=0.02, lr_hash=0.05) is True
    out = capsys.readouterr().out
    assert ("[Mode: Threaded Streaming]" in out) == (threshold == "0")
    valid = enc.cpu_mask.numpy()
    err = (predict_all(enc) - enc.cpu_values.numpy())[valid]
    rmse = np.sqrt(np.mean(err ** 2))
    assert rmse < before and rmse <= 0.03  # the values are normalised to [0, 1]
    assert producers() == []


@pytest.mark.parametrize("kwargs, error, message", [
    ({"loss_type": "mse"}, ValueError, "loss_type must be one of: MSE, MSE_REL, MSE_REL03, MSE_REL_B3_03, MSE_RRMSE"),
    ({"loss_type": "S2_SR"}, NotImplementedError, "S2_SR"),
    ({"batch_size": 0}, ValueError, "batch_size must be positive"),
])
def test_fit_refuses_at_the_top(monkeypatch, capsys, kwargs, error, message):
    enc = trained_encoder(monkeypatch)
    capsys.readouterr()
    with pytest.raises(error, match=message):
        enc.fit(**kwargs)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("exc", [RuntimeError("disk went away"), KeyboardInterrupt()])
def test_producer_failure_reaches_the_caller(monkeypatch, capsys, exc):
    monkeypatch.setenv("QUORLIB_STREAM_THRESHOLD_GB", "0")
    enc = trained_encoder(monkeypatch)

    def sampler(size):
        raise exc

    enc._super_batch_sampler = lambda: sampler
    with pytest.raises(type(exc)) as err:
        enc.fit(epochs=1, batch_size=128)
    assert err.value is exc
    assert producers() == []
    if isinstance(exc, RuntimeError):
        assert "Producer Thread Error: disk went away" in capsys.readouterr().out


def test_interrupt_in_training_stops_the_producer(monkeypatch, one_thread):
    monkeypatch.setenv("QUORLIB_STREAM_THRESHOLD_GB", "0")
    enc = trained_encoder(monkeypatch)
    calls = []
    forward = enc.model.forward

    def interrupted(x):
        calls.append(1)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return forward(x)

    monkeypatch.setattr(enc.model, "forward", interrupted)
    with pytest.raises(KeyboardInterrupt):
        enc.fit(epochs=1, batch_size=128)
    assert producers() == []


def test_device_oom_falls_back_to_streaming(monkeypatch, capsys, one_thread):
    enc = trained_encoder(monkeypatch)
    calls = []
    forward = enc.model.forward

    def flaky(x):
        calls.append(1)
        if len(calls) == 50:
            raise torch.cuda.OutOfMemoryError("CUDA out of memory (injected)")
        return forward(x)

    monkeypatch.setattr(enc.model, "forward", flaky)
    seen = {}
    real_adam = torch.optim.Adam

    def adam(*a, **k):
        seen["opt"] = real_adam(*a, **k)
        return seen["opt"]

    monkeypatch.setattr(torch.optim, "Adam", adam)
    assert enc.fit(epochs=1, batch_size=128, lr=0.02) is True
    out = capsys.readouterr().out
    assert "OOM in in-memory mode! Falling back to Streaming..." in out
    assert "[Mode: Threaded Streaming]" in out
    steps = int(out.split("Total Steps: ")[1].split(" ")[0])
    assert len(calls) == steps + 1  # the failed call, then every planned step once
    assert seen["opt"].param_groups[0]["lr"] == pytest.approx(1e-4)
    assert producers() == []


class Stop(Exception):
    pass


def budget_encoder(monkeypatch, valid, height=1000):
    enc = cpu_encoder(monkeypatch)
    rows = 2 * height * 500
    mask = torch.zeros(rows, dtype=torch.bool)
    mask[:valid] = True
    enc.cpu_values, enc.cpu_mask = torch.zeros(rows, 1), mask
    enc.xyz_cache = torch.zeros(height * 500, 2)
    enc.time_lut = torch.tensor([0.0, 1.0])
    enc.meta_info.update(height=height, width=500, n_bands=1, timestamps=["a", "b"])
    enc.build_qrva_model(*SIZES)

    def stop(x):
        raise Stop

    monkeypatch.setattr(enc.model, "forward", stop)
    return enc


@pytest.mark.parametrize("valid, kwargs, line", [
    (999_999, {}, "Total Steps: 2200 uniform + 0 importance (Batch Size: 524288, 11 complete pass(es)/epoch)"),
    (1_000_000, {}, "Total Steps: 200 uniform + 0 importance (Batch Size: 524288, 1 complete pass(es)/epoch)"),
    (50_000, {"importance_sampling": True},
     "Total Steps: 2100 uniform + 131 importance (Batch Size: 524288, 21 complete pass(es)/epoch)"),
])
def test_step_budgets(monkeypatch, capsys, valid, kwargs, line):
    enc = budget_encoder(monkeypatch, valid)
    with pytest.raises(Stop):
        enc.fit(**kwargs)
    out = capsys.readouterr().out.splitlines()
    assert line in out
    assert f"Valid Pixels: {valid} (Ratio: {100 * valid / 1_000_000:.2f}%)" in out


@pytest.mark.parametrize("threshold, line", [
    (None, "  [router] in-memory cutoff 6.0 GB  (this chunk 0.00 GB)"),
    ("0", "  [router] in-memory cutoff 0.0 GB  (this chunk 0.00 GB)"),
])
def test_router_cutoff_without_cuda(monkeypatch, capsys, threshold, line):
    if threshold is None:
        monkeypatch.delenv("QUORLIB_STREAM_THRESHOLD_GB", raising=False)
    else:
        monkeypatch.setenv("QUORLIB_STREAM_THRESHOLD_GB", threshold)
    enc = budget_encoder(monkeypatch, 10, height=2)
    with pytest.raises(Stop):
        enc.fit()
    assert line in capsys.readouterr().out.splitlines()


def test_no_valid_pixel_skips_training(monkeypatch, capsys):
    enc = budget_encoder(monkeypatch, 0, height=2)
    assert enc.fit() is False
    assert capsys.readouterr().out.splitlines()[-1] == "Warning: No valid pixels found! Skipping training."


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 10, 97, 1000])
def test_coprime_stride(n):
    import math
    from tensor_fixtures import tc
    for _ in range(20):
        s = tc._rand_coprime_stride(n)
        assert s == 1 or (n // 4 + 1 <= s <= n - 1 and math.gcd(s, n) == 1)
    if n == 4:
        assert tc._rand_coprime_stride(4) in (1, 3)


def test_parameter_groups(monkeypatch):
    enc = trained_encoder(monkeypatch)
    hash_params, mlp_params = enc._split_optimizer_params()
    assert [p is enc.model.enc_spatial.params for p in hash_params][:1] == [True]
    assert len(mlp_params) == len(list(enc.model.decoder.parameters()))
    assert enc.config["type"] == "QRVANetwork" and enc.config["block_size"] == [1, 1]
    assert "enable_deformation" not in enc.config and len(enc.config) == 20


def test_streaming_source_end_to_end(monkeypatch, capsys, tmp_path, one_thread):
    from encoder_fixtures import days, write_zarr
    y, x = np.mgrid[0:8, 0:6] / 8
    data = np.stack([280 + 10 * np.sin(2 * np.pi * (x + y)) + t for t in range(5)]).astype("f4")
    data[2, 1:3, 1:3] = np.nan
    path = write_zarr(tmp_path / "s.zarr", data, days(*range(5)), lats=50 - np.arange(8) * 0.25,
                      lons=10 + np.arange(6) * 0.25)
    enc = cpu_encoder(monkeypatch)
    enc.load_dataset_zarr_streaming(path, valid_range=(265, 300))
    enc.prepare_training_data_optimized()
    enc.build_qrva_model(*SIZES)
    assert enc.fit(epochs=1, batch_size=64, lr=0.02) is True
    assert "Force Streaming Mode: zarr_streaming source detected." in capsys.readouterr().out
    want = ((np.clip(data, 265, 300) - 265) / (35 + 1e-6)).reshape(-1)
    got = predict_all(enc)[:, 0]
    ok = np.isfinite(want)
    assert np.sqrt(np.mean((got[ok] - want[ok]) ** 2)) <= 0.03
    assert enc._streaming_pool_uses >= 1 and list(enc._streaming_pool_time_indices) == [0, 1, 2, 3, 4]
    assert producers() == []


def test_geotiff_folder_end_to_end(monkeypatch, capsys, tmp_path, one_thread):
    from encoder_fixtures import write_synthetic_cube
    raw = write_synthetic_cube(tmp_path, frames=4, size=16, bands=1)
    enc = cpu_encoder(monkeypatch)
    enc.global_start_date, enc.global_end_date = "2023-01-01", "2024-01-01"
    enc.load_dataset_folder(str(tmp_path), scale_factor=1.0)
    enc.prepare_training_data_optimized(norm_mode=2)
    enc.build_qrva_model(*SIZES)
    assert enc.fit(epochs=1, batch_size=128, lr=0.02) is True
    valid = enc.cpu_mask.numpy()
    assert valid.sum() == np.isfinite(raw.reshape(-1)).sum()
    err = (predict_all(enc) - enc.cpu_values.numpy())[valid]
    assert np.sqrt(np.mean(err ** 2)) <= 0.03


@pytest.mark.parametrize("threshold", [None, "0"])  # in-memory, threaded streaming
def test_a_diverging_run_fails_with_the_warning(monkeypatch, capsys, one_thread, threshold):
    if threshold is not None:
        monkeypatch.setenv("QUORLIB_STREAM_THRESHOLD_GB", threshold)
    enc = trained_encoder(monkeypatch)
    capsys.readouterr()
    # A learning rate this large blows the weights up within the first steps.
    assert enc.fit(epochs=1, batch_size=128, lr=1e30) is False
    out = capsys.readouterr().out
    assert "Warning: training loss is not finite (nan) at step 1000; training stopped.\n" in out
    assert "Training Done." not in out
    assert producers() == []


@pytest.mark.parametrize("rows", ["host rows", "streaming source"])
def test_the_sampler_draws_from_a_generator_of_its_own(monkeypatch, tmp_path, rows):
    """The producer thread's sampler neither takes from torch's or numpy's global generator (which the model's
    weights and the training thread draw from) nor depends on their state: two samplers draw the same."""
    if rows == "host rows":
        enc = trained_encoder(monkeypatch)
    else:
        enc = cpu_encoder(monkeypatch)
        enc.load_dataset_zarr_streaming(gap_store(tmp_path, np.ones((5, 8, 6), bool)), valid_range=(265, 300))
        enc.prepare_training_data_optimized()
        enc.build_qrva_model(*SIZES)
    drawn = []
    for seed in (1, 2):
        torch.manual_seed(seed)
        np.random.seed(seed)
        torch_state, numpy_state = torch.get_rng_state(), np.random.get_state()
        sampler = enc._super_batch_sampler()
        drawn.append([sampler(64) for _ in range(3)])
        assert torch.equal(torch.get_rng_state(), torch_state)
        assert np.random.get_state()[1].tolist() == numpy_state[1].tolist()
    for (coords_a, values_a), (coords_b, values_b) in zip(*drawn):
        assert torch.equal(torch.as_tensor(coords_a), torch.as_tensor(coords_b))
        assert torch.equal(torch.as_tensor(values_a), torch.as_tensor(values_b))


def gap_store(tmp_path, keep):
    """A 5-frame store of NaN (fill) with the values of `keep` (a boolean (T, H, W) array) observed."""
    from encoder_fixtures import days, write_zarr
    y, x = np.mgrid[0:8, 0:6] / 8
    data = np.stack([280 + 10 * np.sin(2 * np.pi * (x + y)) + t for t in range(5)]).astype("f4")
    data[~keep] = np.nan
    return write_zarr(tmp_path / "g.zarr", data, days(*range(5)), lats=50 - np.arange(8) * 0.25,
                      lons=10 + np.arange(6) * 0.25)


def test_streaming_draws_leave_out_samples_without_a_finite_target(monkeypatch, capsys, tmp_path, one_thread):
    keep = np.zeros((5, 8, 6), bool)
    keep[:, 2, 3] = keep[3] = True
    enc = cpu_encoder(monkeypatch)
    enc.load_dataset_zarr_streaming(gap_store(tmp_path, keep), valid_range=(265, 300))
    enc.prepare_training_data_optimized()
    enc.build_qrva_model(*SIZES)
    coords, targets = enc._super_batch_sampler()(5000)
    assert len(targets) > 0 and torch.isfinite(targets).all()
    assert enc.fit(epochs=1, batch_size=64, lr=0.02) is True
    assert producers() == []


class NanSource:
    """A streaming source whose frames hold no finite value."""

    def __init__(self, inner):
        self.inner = inner

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def read_timesteps(self, time_indices):
        return np.full_like(np.asarray(self.inner.read_timesteps(time_indices)), np.nan)


def test_a_streaming_source_without_any_finite_value_is_an_error(monkeypatch, capsys, tmp_path, one_thread):
    enc = cpu_encoder(monkeypatch)
    # A Zarr store without one is refused when it is loaded.
    store = gap_store(tmp_path, np.zeros((5, 8, 6), bool))
    with pytest.raises(ValueError, match="^" + re.escape(f"no observed value in {store}") + "$"):
        enc.load_dataset_zarr_streaming(store, valid_range=(265, 300))
    # Any other source is refused when training draws from it.
    (tmp_path / "g.zarr").rename(tmp_path / "empty.zarr")
    enc.load_dataset_zarr_streaming(gap_store(tmp_path, np.ones((5, 8, 6), bool)), valid_range=(265, 300))
    enc.streaming_source = NanSource(enc.streaming_source)
    enc.prepare_training_data_optimized()
    enc.build_qrva_model(*SIZES)
    with pytest.raises(RuntimeError, match=r"^the streaming source yields no finite value to train on \(64 draws"):
        enc.fit(epochs=1, batch_size=64, lr=0.02)
    assert "Producer Thread Error: the streaming source yields no finite value" in capsys.readouterr().out
    assert producers() == []
