"""Training from a Zarr streaming source on the CPU trainer: pools of time chunks, threads on every exit path."""

import signal
import subprocess
import sys
import textwrap
import re
import threading
from pathlib import Path

import numpy as np
import pytest

import quorlib.encoder.compressor as cm
from child_env import start_limited
from encoder_fixtures import days, write_zarr
from quorlib.encoder.compressor import QRVACompressor

T, H, W = 40, 16, 12
STREAM_THREADS = ("qrva-native-stream-io", "qrva-native-stream-batches")
SIZES = (12, 4, 4, 2.0, 2, 10, 2, 4, 2.0, 2, 1.0, 16, 1)


@pytest.fixture(autouse=True)
def uncapped(monkeypatch):
    """The batches these tests ask for, pool by pool: the CPU workload cap is off."""
    monkeypatch.setenv("QUORLIB_NATIVE_WORKLOAD_CAP", "0")


def stream_threads():
    return [t for t in threading.enumerate() if t.name in STREAM_THREADS]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A smooth 40-frame cube with nodata pixels (the declared fill value)."""
    yy, xx = np.mgrid[0:H, 0:W]
    data = np.stack([1000 + 400 * np.sin(xx / 3.0 + t / 5.0) + 300 * np.cos(yy / 4.0) for t in range(T)]).astype("i2")
    data[3, 2, 1] = data[17, 0, 0] = data[39, 15, 11] = -9999
    path = tmp_path_factory.mktemp("stream") / "cube.zarr"
    return write_zarr(path, data, days(*range(T)), list(np.linspace(41, 40, H)), list(np.linspace(10, 11, W)),
                      var_attrs={"_FillValue": -9999})


def streaming_encoder(store, chunk=4, chunks_in_pool=2):
    c = QRVACompressor(train_mode="native_cpu")
    c.load_dataset_zarr_streaming(store, valid_range=(0, 2000))
    c.prepare_training_data_optimized()
    c.build_qrva_model(*SIZES)
    c._streaming_chunk_size = chunk
    if chunks_in_pool is not None:
        c._streaming_chunks_in_pool = chunks_in_pool
    return c


def cube_error(c):
    """RMSE of the field over every valid value of the whole cube (normalised units)."""
    target = c.streaming_source.read_timesteps(np.arange(T)).astype(np.float32).reshape(T, H * W, -1)
    coords = np.concatenate([np.column_stack([c.xyz_cache, np.full(H * W, t, np.float32)]) for t in c.time_lut])
    pred = np.asarray(c.model.forward(coords.astype(np.float32))).reshape(target.shape)
    valid = np.isfinite(target)
    assert (~valid).sum() == 3
    return float(np.sqrt(np.mean((pred[valid] - target[valid]) ** 2)))


def test_fit_from_the_stream_lowers_the_error_and_leaves_no_thread(store, capsys):
    c = streaming_encoder(store)
    before = cube_error(c)
    assert c.fit(epochs=2, batch_size=256, lr=0.01, early_stop=False)
    after = cube_error(c)
    assert np.isfinite(after) and after < 0.5 * before
    out = capsys.readouterr().out
    assert "Native Streaming Start: backend=native_cpu, steps=2005, batch=256, pool reuse=16 passes\n" in out
    assert not stream_threads()


class OneBuffer:
    """The real source's frames handed over in one buffer that each read refills (fresh=False), or as a new array
    per read (fresh=True)."""

    def __init__(self, inner, fresh):
        self.inner, self.fresh, self.buffer = inner, fresh, None
        for name in ("n_timesteps", "height", "width", "n_bands", "valid_range", "scale_factor"):
            setattr(self, name, getattr(inner, name))

    def read_timesteps(self, time_indices):
        frames = np.asarray(self.inner.read_timesteps(time_indices), np.float32)
        if self.fresh:
            return frames
        if self.buffer is None or self.buffer.shape != frames.shape:
            self.buffer = np.empty_like(frames)
        self.buffer[...] = frames
        return self.buffer


@pytest.mark.parametrize("use_log", [False, True])
def test_a_source_that_refills_one_buffer_trains_as_one_returning_new_arrays(store, use_log):
    """Each pool owns its values: training goes on over one pool while the next read refills the source's buffer."""
    weights = []
    for fresh in (True, False):
        np.random.seed(3)
        c = QRVACompressor("float32", train_mode="native_cpu")
        c.load_dataset_zarr_streaming(store, valid_range=(0, 2000))
        c.streaming_source = OneBuffer(c.streaming_source, fresh)
        c.prepare_training_data_optimized(use_log=use_log)
        c.build_qrva_model(*SIZES)
        c._streaming_chunk_size, c._streaming_chunks_in_pool, c._streaming_pool_refresh_every = 1, 2, 1
        assert c.fit(epochs=2, batch_size=64, early_stop=False)
        weights.append(np.asarray(c.model.get_weights()))
    np.testing.assert_array_equal(weights[0], weights[1])


class FailingSource:
    """The real source, failing with one fixed exception object from its n-th read on."""

    def __init__(self, inner, fail_at, error):
        self.inner, self.fail_at, self.error, self.reads = inner, fail_at, error, 0

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def read_timesteps(self, time_indices):
        self.reads += 1
        if self.reads >= self.fail_at:
            raise self.error
        return self.inner.read_timesteps(time_indices)


@pytest.mark.parametrize("fail_at", [1, 3])
def test_a_source_error_reaches_the_caller_unchanged(store, fail_at):
    c = streaming_encoder(store)
    error = OSError("the store went away")
    c.streaming_source = FailingSource(c.streaming_source, fail_at, error)
    with pytest.raises(OSError) as raised:
        c.fit(epochs=2, batch_size=256, early_stop=False)
    assert raised.value is error
    assert not stream_threads()


def test_a_batch_error_reaches_the_caller_unchanged(store, monkeypatch):
    c = streaming_encoder(store)
    error = LookupError("gather failed")
    own = cm._fill_native_stream_batch
    calls = []

    def fill(*args, **kwargs):
        calls.append(1)
        if len(calls) == 50:
            raise error
        return own(*args, **kwargs)

    monkeypatch.setattr(cm, "_fill_native_stream_batch", fill)
    with pytest.raises(LookupError) as raised:
        c.fit(epochs=2, batch_size=256, early_stop=False)
    assert raised.value is error
    assert not stream_threads()


def test_a_trainer_error_stops_both_threads(store):
    c = streaming_encoder(store)

    class Failing:
        def __init__(self, inner):
            self.inner, self.steps = inner, 0

        def __getattr__(self, name):
            return getattr(self.inner, name)

        def train_step_streaming(self, *args, **kwargs):
            self.steps += 1
            if self.steps == 100:
                raise RuntimeError("device lost")
            return self.inner.train_step_streaming(*args, **kwargs)

    c.model = Failing(c.model)
    with pytest.raises(RuntimeError, match="^device lost$"):
        c.fit(epochs=2, batch_size=256, early_stop=False)
    assert not stream_threads()


@pytest.mark.parametrize("slow", ["fill", "source"])  # the training thread waits for a batch, or for a pool
def test_ctrl_c_while_waiting_stops_both_threads(store, slow):
    script = textwrap.dedent("""
        import sys, threading, time, _thread
        sys.path[:0] = [{root!r}, {tests!r}]
        import quorlib.encoder.compressor as cm
        from test_encoder_streaming import FailingSource, stream_threads, streaming_encoder
        c = streaming_encoder({store!r})
        calls = [0]
        def slowly():
            # The interrupt is asked for once training is under way, however loaded the machine.
            calls[0] += 1
            if calls[0] == 3:
                threading.Timer(0.05, _thread.interrupt_main).start()
            if calls[0] >= 3:
                time.sleep(0.2)
        if {slow!r} == "fill":
            own = cm._fill_native_stream_batch
            def fill(*a, **k):
                slowly()
                own(*a, **k)
            cm._fill_native_stream_batch = fill
        else:
            class Slow(FailingSource):
                def read_timesteps(self, time_indices):
                    slowly()
                    return self.inner.read_timesteps(time_indices)
            c.streaming_source = Slow(c.streaming_source, 10**9, None)
        try:
            c.fit(epochs=50, batch_size=256, early_stop=False)
            print("no interrupt")
        except KeyboardInterrupt:
            print("interrupted", [t.name for t in stream_threads()])
    """)
    here = Path(__file__).resolve().parent
    out = subprocess.run([sys.executable, "-c", script.format(root=str(here.parent.parent), tests=str(here),
                                                              store=str(store), slow=slow)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "interrupted []"


@pytest.mark.parametrize("later", ["blocks for ever", "returns after the interrupt"])
def test_ctrl_c_stops_a_fit_whose_source_blocks(store, later):
    """A real SIGINT while the loader thread is blocked in the source: the fit raises KeyboardInterrupt once its
    joins timed out, leaving the still blocked thread (a daemon) to end by itself; what it reads later is dropped."""
    child = start_limited(f"""
        import sys, threading
        from test_encoder_streaming import FailingSource, stream_threads, streaming_encoder
        c = streaming_encoder({str(store)!r})
        release = threading.Event()

        class Blocking(FailingSource):
            def read_timesteps(self, time_indices):
                self.reads += 1
                if self.reads == 3:
                    print("blocked", flush=True)
                    release.wait()
                return self.inner.read_timesteps(time_indices)

        c.streaming_source = Blocking(c.streaming_source, 10**9, None)
        try:
            c.fit(epochs=50, batch_size=256, early_stop=False)
            print("no interrupt")
        except KeyboardInterrupt:
            print("interrupted", [t.name for t in stream_threads() if t.daemon])
        if {later == "returns after the interrupt"!r}:
            release.set()
            for t in stream_threads():
                t.join(60)
            print("left", [t.name for t in stream_threads()])
        sys.stdout.flush()
    """, memory_mib=4096)
    try:
        while child.stdout.readline() not in ("blocked\n", ""):
            pass
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        pytest.fail("the fit did not stop after SIGINT")
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    expected = ["interrupted ['qrva-native-stream-io']"]
    if later == "returns after the interrupt":
        expected.append("left []")
    assert [line for line in out.splitlines() if line.startswith(("interrupted", "left", "no "))] == expected
    assert "Exception" not in err and "Traceback" not in err, err


class RecordingSource(FailingSource):
    """The real source, recording the frame count of every pool it reads."""

    def __init__(self, inner):
        super().__init__(inner, float("inf"), None)
        self.pool_frames = []

    def read_timesteps(self, time_indices):
        self.pool_frames.append(len(time_indices))
        return super().read_timesteps(time_indices)


# 10 chunks of 4 frames of 16 x 12 single-band float32 values: 3,072 bytes a chunk, 61,440 for two whole pools.
@pytest.mark.parametrize("chunks_in_pool, budget, frames, line", [
    (None, 18432, 12, "Native streaming pool shrunk to 3 chunks of 4 frames (from 10: two pools of 30.0 KiB exceed "
                      "the memory budget of 18.0 KiB).\n"),
    (None, 4000, 4, "Native streaming pool shrunk to 1 chunk of 4 frames (from 10: two pools of 30.0 KiB exceed "
                    "the memory budget of 3.9 KiB).\n"),
    (None, 61440, 40, None),  # two whole pools fit
    (5, 16000, 20, None),     # the caller's count wins over the budget (two pools of 5 chunks: 30,720 bytes)
])
def test_pools_shrink_to_the_memory_budget(store, monkeypatch, capsys, chunks_in_pool, budget, frames, line):
    c = streaming_encoder(store, chunks_in_pool=chunks_in_pool)
    monkeypatch.setenv("QUORLIB_MEMORY_BUDGET", str(budget))
    c.streaming_source = source = RecordingSource(c.streaming_source)
    assert c.fit(epochs=1, batch_size=1024, early_stop=False)
    assert set(source.pool_frames) == {frames}
    out = capsys.readouterr().out
    if line:
        assert out.count("Native streaming pool") == 1 and line in out
        assert out.index(line) < out.index("Native Streaming Start")
    else:
        assert "Native streaming pool" not in out
    assert not stream_threads()


@pytest.mark.parametrize("attr", ["_streaming_chunk_size", "_streaming_chunks_in_pool", "_streaming_pool_refresh_every"])
def test_pool_settings_must_be_positive(store, attr):
    c = streaming_encoder(store)
    setattr(c, attr, 0)
    with pytest.raises(ValueError, match="^native streaming pool settings must be positive$"):
        c.fit(epochs=1, batch_size=256)
    assert not stream_threads()


@pytest.mark.parametrize("options, message", [
    (dict(loss_type="mse_rrmse"), "native streaming currently supports loss_type='MSE' only"),
    (dict(epochs=0), "epochs and batch_size must be positive"),
    (dict(imp_warmup_frac=1.5), "imp_warmup_frac must be between 0 and 1"),
    (dict(imp_warmup_frac=float("nan")), "imp_warmup_frac must be between 0 and 1"),
    (dict(imp_refresh_epochs=0), "importance alpha must be non-negative and refresh positive"),
])
def test_options_are_checked_before_any_thread(store, options, message):
    c = streaming_encoder(store)
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        c.fit(**options)
    assert not stream_threads()


def test_importance_sampling_and_early_stop_train(store):
    c = streaming_encoder(store, chunk=8, chunks_in_pool=3)
    before = cube_error(c)
    assert c.fit(epochs=4, batch_size=512, importance_sampling=True, imp_warmup_frac=0.1, early_stop=True,
                 early_stop_patience=1, early_stop_warmup_epochs=0)
    assert cube_error(c) < before
    assert not stream_threads()


class GpuTrainer:
    """The real CPU trainer (its resident pool in host memory) reporting "wgpu"; records the pool calls."""

    device = "wgpu"

    def __init__(self, inner, storage_limit_bytes=1 << 30):
        self.inner, self.storage_limit_bytes = inner, storage_limit_bytes
        self.uploads, self.alphas, self.pool_steps, self.host_steps, self.refreshes = [], [], [], 0, 0

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def upload_training_pool(self, coords, targets):
        assert coords.dtype == targets.dtype == np.float32 and coords.flags.c_contiguous and targets.flags.c_contiguous
        self.uploads.append((coords.copy(), targets.copy()))
        self.inner.upload_training_pool(coords, targets)

    def set_training_pool_importance_alpha(self, alpha):
        self.alphas.append(alpha)
        self.inner.set_training_pool_importance_alpha(alpha)

    def refresh_training_pool_cdf(self):
        self.refreshes += 1
        self.inner.refresh_training_pool_cdf()

    def train_step_from_pool(self, batch_size, lr, importance=False):
        self.pool_steps.append((importance, [t.name for t in stream_threads()]))
        return self.inner.train_step_from_pool(batch_size, lr, importance=importance)

    def train_step_from_pool_async(self, batch_size, lr, importance=False):
        self.pool_steps.append((importance, [t.name for t in stream_threads()]))
        return self.inner.train_step_from_pool_async(batch_size, lr, importance=importance)

    def train_step_streaming(self, *args, **kwargs):
        self.host_steps += 1
        return self.inner.train_step_streaming(*args, **kwargs)


def test_a_gpu_trainer_trains_from_uploaded_pools(store, monkeypatch):
    monkeypatch.setenv("QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB", "0.01")  # 10485 bytes: 436 samples of 24 bytes
    c = streaming_encoder(store)
    before = cube_error(c)
    c.model = gpu = GpuTrainer(c.model)
    assert c.fit(epochs=2, batch_size=256, importance_sampling=True, imp_refresh_epochs=1, early_stop=False)
    assert gpu.host_steps == 0 and len(gpu.pool_steps) == 2005
    # A pool of 8 frames (2 chunks of 4) holds 1536 samples; the budget keeps 436 of them, drawn from the pool.
    assert len(gpu.uploads) == -(-2005 // (2 * 16)) and gpu.alphas == [1.0] * len(gpu.uploads)
    coords, targets = gpu.uploads[0]
    assert coords.shape == (436, 3) and targets.shape == (436, 1)
    assert set(np.unique(coords[:, 2])) <= set(c.time_lut.tolist())
    assert len(np.unique(coords[:, 2])) <= 8
    # The batch thread runs only for host-fed pools; importance draws start after a refresh.
    assert all(names == ["qrva-native-stream-io"] or not names for _, names in gpu.pool_steps)
    assert gpu.refreshes == 0  # each pool trains 32 steps, fewer than an epoch: no refresh
    assert not any(imp for imp, _ in gpu.pool_steps)
    assert cube_error(c) < 0.5 * before
    assert not stream_threads()


@pytest.mark.parametrize("env, resident", [({}, True), ({"QUORLIB_NATIVE_RESIDENT_POOL_FRACTION": "0.000001"}, False),
                                           ({"QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB": "0.001"}, False)])
def test_the_feed_follows_the_pool_budget(store, monkeypatch, env, resident):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    c = streaming_encoder(store, chunk=40, chunks_in_pool=1)
    c.model = gpu = GpuTrainer(c.model)
    assert c.fit(epochs=10, batch_size=256, importance_sampling=True, imp_refresh_epochs=1, early_stop=False)
    assert bool(gpu.uploads) is resident and (gpu.host_steps == 0) is resident
    if resident:
        # A pool of the whole cube (7680 samples) trains 30 x 16 steps, longer than an epoch of 200: it refreshes.
        assert gpu.refreshes > 0 and any(imp for imp, _ in gpu.pool_steps)
    assert not stream_threads()


@pytest.mark.parametrize("value", ["nan", "inf", "-inf"])
def test_a_pool_budget_that_is_not_finite_is_refused_by_name(store, monkeypatch, value):
    monkeypatch.setenv("QUORLIB_NATIVE_RESIDENT_POOL_FRACTION", value)
    c = streaming_encoder(store)
    c.model = GpuTrainer(c.model)
    with pytest.raises(ValueError, match="QUORLIB_NATIVE_RESIDENT_POOL_FRACTION"):
        c.fit(epochs=1, batch_size=256)
    assert not stream_threads()


def test_a_bad_learning_rate_after_the_start_still_stops_the_loader(store):
    c = streaming_encoder(store)
    with pytest.raises(ValueError, match="could not convert string to float"):
        c.fit(epochs=1, batch_size=256, lr="fast")
    assert not stream_threads()


DIVERGED = "Warning: native training loss is not finite (nan) at step 100; training stopped.\n"


@pytest.mark.parametrize("gpu", [False, True])  # host-fed batches, pools uploaded to the trainer
def test_a_diverging_run_fails_with_the_warning(store, monkeypatch, capsys, gpu):
    monkeypatch.setenv("QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB", "0.01")
    c = streaming_encoder(store)
    if gpu:
        c.model = GpuTrainer(c.model)
    capsys.readouterr()
    # A learning rate this large blows the weights up within the first steps.
    assert c.fit(epochs=1, batch_size=256, lr=1e30, early_stop=False) is False
    out = capsys.readouterr().out
    assert DIVERGED in out
    assert not stream_threads()


@pytest.fixture(scope="module")
def sparse_store(tmp_path_factory):
    """Fill values everywhere but at one pixel of every frame: most batches hold no finite target."""
    data = np.full((T, H, W), -9999, "i2")
    data[:, 5, 5] = 1000 + 10 * np.arange(T)
    path = tmp_path_factory.mktemp("sparse") / "cube.zarr"
    return write_zarr(path, data, days(*range(T)), list(np.linspace(41, 40, H)), list(np.linspace(10, 11, W)),
                      var_attrs={"_FillValue": -9999})


def test_batches_without_a_finite_target_are_skipped(sparse_store, capsys):
    c = streaming_encoder(sparse_store)
    capsys.readouterr()
    assert c.fit(epochs=1, batch_size=64, early_stop=False) is True
    assert "Warning" not in capsys.readouterr().out
    assert np.isfinite(c.model.get_weights()).all()
    assert not stream_threads()


def test_early_stop_from_the_stream_says_so(store, capsys):
    c = streaming_encoder(store)
    capsys.readouterr()
    assert c.fit(epochs=10, batch_size=256, lr=0.01, early_stop=True, early_stop_patience=1,
                 early_stop_min_delta_rel=0.99, early_stop_warmup_epochs=1)
    out = capsys.readouterr().out.splitlines()
    assert re.fullmatch(r"Training Done \(early stopped at epoch [2-9] of 10\)\.", out[-1]), out[-3:]


class ShapedSource(FailingSource):
    """The real source, its frames cut to another shape."""

    def __init__(self, inner, cut):
        super().__init__(inner, 10**9, None)
        self.cut = cut

    def read_timesteps(self, time_indices):
        return self.cut(self.inner.read_timesteps(time_indices))


@pytest.mark.parametrize("cut, got", [
    (lambda a: a[:, :-1], r"\(4, 15, 12, 1\) for 4 frame\(s\) of 16 x 12 pixels x 1 band\(s\), the shape \(4, 16, 12, 1\)"),
    (lambda a: a[:1], r"\(1, 16, 12, 1\) for 4 frame\(s\) of 16 x 12 pixels x 1 band\(s\), the shape \(4, 16, 12, 1\)"),
    (lambda a: a[..., 0], r"\(4, 16, 12\) for 4 frame\(s\)"),
])
def test_frames_of_another_shape_are_refused_naming_both_shapes(store, cut, got):
    c = streaming_encoder(store, chunk=4, chunks_in_pool=1)
    c.streaming_source = ShapedSource(c.streaming_source, cut)
    with pytest.raises(ValueError, match="read_timesteps returned an array of shape " + got):
        c.fit(epochs=2, batch_size=256, early_stop=False)
    assert not stream_threads()


def test_a_fit_before_the_preparation_asks_for_it_by_name(store):
    c = QRVACompressor(train_mode="native_cpu")
    c.load_dataset_zarr_streaming(store, valid_range=(0, 2000))
    c.build_qrva_model(*SIZES)
    with pytest.raises(RuntimeError, match=r"prepare_training_data_optimized\(\)"):
        c.fit(epochs=1)
    assert not stream_threads()
