"""QRVACompressor: module load, construction and mode resolution, the calling order, folder
loading through the loader, and the model configuration with its trainer."""

import re
import subprocess
import sys
import types

import numpy as np
import pytest

from quorlib.encoder import compressor as compressor_module
from quorlib.encoder.compressor import QRVACompressor, _resolve_train_mode
from quorlib.encoder.native_trainer import NativeTrainer
from child_env import child_env

F16_LINE = "Using Float16 Resident Target Mode (Float32 compute)."
F32_LINE = "Using Float32 (High Precision) Mode."
TCNN_IMPORT = ("train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch CUDA and "
               "tiny-cuda-nn's torch bindings importable as 'tinycudann'.")
CONFIG_KEYS = ["type", "train_mode", "n_bands", "xy_hash_size", "xy_base_resolution", "xy_n_levels",
               "xy_per_level_scale", "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels",
               "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden", "n_hidden_layers",
               "spatial_dims", "enable_deformation", "ref_t_for_deformation", "disable_temporal", "block_size",
               "temporal_mode"]
SIZES = dict(xy_hash_size=12, xy_base_resolution=8, xy_n_levels=3, xy_per_level_scale=2.0, xy_features_per_level=2,
             t_hash_size=10, t_base_resolution=2, t_n_levels=2, t_per_level_scale=2.0, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1)


def test_module_load():
    code = ("import os, sys; os.environ['KMP_DUPLICATE_LIB_OK'] = 'no'\n"
            "import quorlib.encoder\n"
            "assert 'quorlib.encoder.compressor' not in sys.modules\n"
            "import quorlib.encoder.compressor as c\n"
            "assert os.environ['KMP_DUPLICATE_LIB_OK'] == 'TRUE'\n"
            "assert 'quorlib.encoder.native_trainer' not in sys.modules\n"
            "assert 'quorlib.encoder.cube_streams' not in sys.modules\n"
            "from quorlib.utils.compression import fast_compress, fast_decompress\n"
            "assert c.fast_compress is fast_compress and c.fast_decompress is fast_decompress\n"
            "import quorlib.encoder.compression as ec\n"
            "assert ec.fast_decompress(ec.fast_compress(b'abc')) == b'abc'\n"
            "assert quorlib.encoder.QRVACompressor is c.QRVACompressor\n")
    env = child_env()
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


@pytest.mark.parametrize("args, kwargs, mode, device, precision, first_line", [
    ((), {}, "native_wgpu", "wgpu", "float16", F16_LINE),
    ((), {"train_mode": "NATIVE_CPU"}, "native_cpu", "cpu", "float32", F32_LINE),
    ((), {"train_mode": "native_cuda"}, "native_cuda", "cuda", "float32", F32_LINE),
    ((), {"train_mode": None}, "native_wgpu", "wgpu", "float16", F16_LINE),
    ((), {"train_mode": ""}, "native_wgpu", "wgpu", "float16", F16_LINE),
    (("auto", None, None, "native_cuda"), {}, "native_cuda", "cuda", "float32", F32_LINE),
    (("float16",), {"train_mode": "native_cpu"}, "native_cpu", "cpu", "float16", F16_LINE),
    (("float32",), {}, "native_wgpu", "wgpu", "float32", F32_LINE),
])
def test_construction(args, kwargs, mode, device, precision, first_line, capsys):
    c = QRVACompressor(*args, **kwargs)
    assert type(c) is QRVACompressor
    assert capsys.readouterr().out == f"{first_line}\nTraining mode: {mode}\n"
    assert (c.train_mode, c.train_backend, c.native_device, c.device) == (mode, "native", device, "cpu")
    assert c.train_dtype_str == precision
    assert c.dtype_np is (np.float16 if precision == "float16" else np.float32)
    assert c.bytes_per_pixel == (2 if precision == "float16" else 4) and c.use_amp is False
    # "auto" loads float32 values: only the training pools' targets follow a float16 choice
    held = c.dtype_np if args[:1] in (("float16",), ("float32",)) else np.float32
    assert c.meta_info == {} and c.loader.dtype == held
    for name in ("model", "volume", "nodata_mask_vol", "trans_matrix", "streaming_source", "cpu_values", "cpu_mask",
                 "xyz_cache", "time_lut", "channel_ranges", "_native_pixel_mask", "config", "native_fallback_reason",
                 "_quality_metrics_base", "_quality_metrics_resid", "global_start_date", "global_end_date"):
        assert getattr(c, name) is None, name
    assert not hasattr(c, "_streaming_chunk_size")


@pytest.mark.parametrize("mode", [" native_cpu", "native_cpu ", "wgpu", "native", "cpu_native", 3])
def test_bad_modes(mode, capsys):
    with pytest.raises(ValueError, match="^train_mode must be one of: native_cpu, native_wgpu, native_cuda, "
                                         "tcnn_cuda$"):
        QRVACompressor(train_mode=mode)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("before, after", [("float32", "float16"), ("float16", "float32")])
def test_precision_set_after_construction_is_the_one_prepared(before, after):
    """The precision is one setting: the dtype, the bytes per value and the prepared matrix follow a change."""
    c = QRVACompressor(before, train_mode="native_cpu")
    c.train_dtype_str = after
    assert (c.train_dtype_str, c.dtype_np, c.bytes_per_pixel) == (after, getattr(np, after), 2 if after == "float16" else 4)
    c.volume = np.random.default_rng(0).random((2, 3, 3, 1)).astype(np.float32)
    c.nodata_mask_vol = np.zeros((2, 3, 3), bool)
    c.meta_info.update(t_norms=[0.0, 1.0], n_bands=1, height=3, width=3)
    c.prepare_training_data_optimized()
    assert c.cpu_values.dtype == getattr(np, after)
    with pytest.raises(ValueError, match=re.escape("Native training requires train_dtype='float16' or 'float32'.")):
        c.train_dtype_str = "float64"
    assert c.train_dtype_str == after


@pytest.mark.parametrize("train_dtype, given, held", [
    ("auto", np.float32, np.float32),    # "auto" chooses float16 targets on native_wgpu, the values stay float32
    ("auto", np.float64, np.float32),
    ("auto", np.float16, np.float16),    # a float16 volume holds exactly its values
    ("float16", np.float32, np.float16),
    ("float32", np.float16, np.float32),
])
def test_prepared_values_keep_what_corrections_are_taken_against(train_dtype, given, held):
    c = QRVACompressor(train_dtype)
    c.volume = np.random.default_rng(0).random((2, 3, 3, 1)).astype(given)
    c.nodata_mask_vol = np.zeros((2, 3, 3), bool)
    c.meta_info.update(t_norms=[0.0, 1.0], n_bands=1, height=3, width=3)
    c.prepare_training_data_optimized()
    assert c.cpu_values.dtype == held
    assert c.train_dtype_str == ("float32" if train_dtype == "float32" else "float16")


@pytest.mark.parametrize("value, want", [(None, "native_wgpu"), ("", "native_wgpu"), (False, "native_wgpu"),
                                         ("TCNN", "tcnn_cuda"), ("Native_Wgpu", "native_wgpu")])
def test_resolve_train_mode(value, want):
    assert _resolve_train_mode(value) == want
    assert _resolve_train_mode() == "native_wgpu"


@pytest.mark.parametrize("dtype", ["FLOAT16", "float64", "half", None, np.float32])
def test_bad_precision(dtype, capsys):
    with pytest.raises(ValueError, match=r"^Native training requires train_dtype='float16' or 'float32'\.$"):
        QRVACompressor(dtype, train_mode="native_cpu")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("call", [
    lambda: QRVACompressor(train_mode="tcnn"),
    lambda: QRVACompressor(train_mode="TcNn_CuDa"),
    lambda: QRVACompressor("auto", None, None, "tcnn"),
])
def test_tensor_mode_without_its_backend(call, capsys):
    with pytest.raises(ImportError) as info:
        call()
    assert str(info.value) == TCNN_IMPORT
    assert isinstance(info.value.__cause__, ImportError)
    assert capsys.readouterr().out == ""


def test_tensor_mode_hands_over_the_callers_arguments(monkeypatch):
    calls = []

    class Tensor:
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))

    fake = types.ModuleType("quorlib.encoder.tensor_compressor")
    fake.TcnnQRVACompressor = Tensor
    monkeypatch.setitem(sys.modules, "quorlib.encoder.tensor_compressor", fake)
    assert type(QRVACompressor("float32", train_mode="TCNN")) is Tensor
    assert type(QRVACompressor("auto", "2024-01-01", None, "tcnn")) is Tensor
    assert calls == [(("float32",), {"train_mode": "tcnn_cuda"}), (("auto", "2024-01-01", None, "tcnn_cuda"), {})]
    # A backend module without the class is an import error too.
    monkeypatch.setitem(sys.modules, "quorlib.encoder.tensor_compressor", types.ModuleType("x"))
    with pytest.raises(ImportError, match="tinycudann"):
        QRVACompressor(train_mode="tcnn_cuda")


def test_derived_class_skips_the_hand_off(capsys):
    class Derived(QRVACompressor):
        pass

    d = Derived(train_mode="tcnn_cuda")
    assert type(d) is Derived and isinstance(d, QRVACompressor)
    assert (d.train_backend, d.native_device, d.device, d.train_dtype_str) == ("tcnn", None, "cuda", "float32")
    assert capsys.readouterr().out == f"{F32_LINE}\nTraining mode: tcnn_cuda\n"
    d.meta_info["n_bands"] = 1
    assert d.build_qrva_model(**SIZES) is None
    assert d.config is None and d.model is None
    with pytest.raises(RuntimeError, match=r"^Build the Native model before fit\(\)\.$"):
        d.fit()


def test_calling_order_checks():
    c = QRVACompressor(train_mode="native_cpu")
    with pytest.raises(RuntimeError, match="^native data preparation requires an in-memory volume and mask$"):
        c.prepare_training_data_optimized()
    with pytest.raises(ValueError, match="^native training integration currently requires cords_norm_mode=3$"):
        c.prepare_training_data_optimized(norm_mode=2)
    assert c.meta_info["norm_mode"] == 2
    with pytest.raises(RuntimeError, match=r"^Build the Native model before fit\(\)\.$"):
        c.fit(epochs=1)
    with pytest.raises(RuntimeError, match=r"^Build and train the Native model before computing residuals\.$"):
        c.compute_residuals()
    assert c.compute_quality_metrics() is None
    c.meta_info.update(n_bands=1, norm_mode=3)
    c.build_qrva_model(**SIZES)
    with pytest.raises(RuntimeError, match=r"^Prepare in-memory training data before native fit\(\)\.$"):
        c.fit()
    with pytest.raises(KeyError):
        QRVACompressor(train_mode="native_cpu").build_qrva_model(**SIZES)


# ---------------------------------------------------------------- folder loading through the loader


class FakeLoader:
    def __init__(self, dtype=None, meta=None, parts=3):
        self.calls = []
        self.meta = meta if meta is not None else {"t_norms": [0.0], "n_bands": 1, "scale_factor": 7.0}
        self.parts = parts

    def _result(self, name, kwargs):
        self.calls.append((name, kwargs))
        out = (np.zeros((1, 2, 2, 1), np.float32), np.zeros((1, 2, 2), bool), dict(self.meta))
        return out[:self.parts]

    def load_folder(self, **kw):
        return self._result("load_folder", kw)

    def load_folder_Velmira(self, **kw):
        return self._result("load_folder_Velmira", kw)

    def load_folder_Velmira_LAI_FPAR(self, **kw):
        return self._result("load_folder_Velmira_LAI_FPAR", kw)


@pytest.fixture
def fake_encoder(monkeypatch):
    monkeypatch.setattr(compressor_module, "QRVADatasetLoader", FakeLoader)
    c = QRVACompressor("float32", "2024-01-01", None, "native_cpu")
    assert isinstance(c.loader, FakeLoader)
    return c


@pytest.mark.parametrize("kwargs, method, line, passed", [
    ({}, "load_folder", None,
     dict(expected_bands=1, scale_factor=0.1, valid_range=None, p99_removal=False)),
    ({"mode": "Velmira", "expected_bands": 4}, "load_folder", None,
     dict(expected_bands=4, scale_factor=0.1, valid_range=None, p99_removal=False)),
    ({"mode": "velmira", "tile_name": "T1", "expected_bands": 3, "year_range": (1, 2), "valid_range": (0, 9)},
     "load_folder_Velmira", ">>> Using Velmira Loader Mode <<<",
     dict(scale_factor=0.1, valid_range=(0, 9), p99_removal=False)),
    ({"mode": "velmira_lai_fpar", "tile_name": "", "year_range": (2019, 2020), "p99_removal": True},
     "load_folder_Velmira_LAI_FPAR", ">>> Using Velmira Pair Loader (LAI + FPAR) for Tile  <<<",
     dict(tile_name="", scale_factor=0.1, valid_range=None, p99_removal=True, year_range=(2019, 2020))),
    # A scale factor given, the default's own value too, is applied without a word.
    ({"scale_factor": 0.1}, "load_folder", None,
     dict(expected_bands=1, scale_factor=0.1, valid_range=None, p99_removal=False)),
    ({"mode": "velmira", "scale_factor": 1.0}, "load_folder_Velmira", ">>> Using Velmira Loader Mode <<<",
     dict(scale_factor=1.0, valid_range=None, p99_removal=False)),
])
def test_load_dataset_folder_dispatch(fake_encoder, kwargs, method, line, passed, capsys):
    capsys.readouterr()
    vol, mask = fake_encoder.load_dataset_folder("/data", **kwargs)
    out = capsys.readouterr().out
    # The default scale factor is applied in every mode, and said.
    default = [] if "scale_factor" in kwargs else [DEFAULT_SCALE_LINE]
    assert out.splitlines() == ([line] if line else []) + default
    name, got = fake_encoder.loader.calls[-1]
    assert name == method
    assert got == dict(folder_path="/data", global_start_date="2024-01-01", global_end_date=None, **passed)
    assert vol is fake_encoder.volume and mask is fake_encoder.nodata_mask_vol
    # the argument wins over the loader's value
    assert fake_encoder.meta_info["scale_factor"] == passed["scale_factor"]


DEFAULT_SCALE_LINE = ("Note: load_dataset_folder multiplies the values it loads by its default scale_factor=0.1 (a "
                      "value of 300 loads as 30); pass scale_factor=1.0 to load the values as stored.")


def test_load_dataset_folder_metadata_merge(fake_encoder, capsys):
    capsys.readouterr()
    with pytest.raises(ValueError, match=r"^Mode 'velmira_lai_fpar' requires 'tile_name' to be specified\.$"):
        fake_encoder.load_dataset_folder("/data", mode="velmira_lai_fpar")
    assert fake_encoder.loader.calls == [] and capsys.readouterr().out == ""

    fake_encoder.loader.meta = {"t_norms": [0.0], "n_bands": 1, "trans_matrix": [1, 0, 0, 0, -1, 0], "first": 1}
    fake_encoder.load_dataset_folder("/a")
    fake_encoder.loader.meta = {"t_norms": [0.5], "n_bands": 1}
    fake_encoder.load_dataset_folder("/b", scale_factor=2)
    assert fake_encoder.trans_matrix == [1, 0, 0, 0, -1, 0]
    assert fake_encoder.meta_info["first"] == 1 and fake_encoder.meta_info["t_norms"] == [0.5]
    assert fake_encoder.meta_info["scale_factor"] == 2

    fake_encoder.loader.parts = 2
    before = fake_encoder.volume
    with pytest.raises(ValueError):
        fake_encoder.load_dataset_folder("/c")
    assert fake_encoder.volume is before


# ---------------------------------------------------------------- model configuration


def prepared(n_bands=2, **meta):
    c = QRVACompressor(train_mode="native_cpu")
    c.meta_info.update(n_bands=n_bands, **meta)
    return c


def test_build_qrva_model_configuration(capsys):
    c = prepared(n_bands=2, norm_mode=3)
    capsys.readouterr()
    model = c.build_qrva_model(12, 8, 3, 2, 2, 10, 2, 2, 2.0, 2, 1.0, 16, 1, 0, -1, 0, (2.9, 3), "hash3d",
                               code_hash_size=99, t1d_n_levels=5)
    assert model is c.model and isinstance(model, NativeTrainer)
    assert list(c.config) == CONFIG_KEYS and len(c.config) == 22
    cfg = c.config
    assert cfg["type"] == "QRVANetwork" and cfg["train_mode"] == "native_cpu" and cfg["n_bands"] == 2
    assert cfg["xy_per_level_scale"] == 2 and type(cfg["xy_per_level_scale"]) is int
    assert type(cfg["t_per_level_scale"]) is float
    assert cfg["spatial_dims"] == 2
    assert cfg["enable_deformation"] is False and cfg["disable_temporal"] is False
    assert cfg["ref_t_for_deformation"] == -1.0 and type(cfg["ref_t_for_deformation"]) is float
    assert cfg["block_size"] == [2, 3] and cfg["temporal_mode"] == "hash3d"
    assert "code_hash_size" not in cfg
    assert model.output_dim == 2 * 2 * 3
    # A deformation network is stored as asked, but the native trainer cannot build one.
    with pytest.raises(NotImplementedError, match="deformation"):
        c.build_qrva_model(**SIZES, enable_deformation=1)
    assert c.config["enable_deformation"] is True and c.model is model


def test_build_qrva_model_makes_the_trainer_class_of_its_module(monkeypatch):
    """native_trainer.NativeTrainer is looked up at each build: a replacement made after import is the one made."""
    import quorlib.encoder.native_trainer as native_trainer

    class Recorded(NativeTrainer):
        pass

    monkeypatch.setattr(native_trainer, "NativeTrainer", Recorded)
    assert type(prepared(n_bands=1).build_qrva_model(**SIZES)) is Recorded


def test_build_qrva_model_prints_and_trainer(capsys):
    c = prepared(n_bands=1)
    capsys.readouterr()
    model = c.build_qrva_model(**SIZES, block_size=[4, 4, 9])
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Building QRVA Model (Quality: xy=12, t=10, disable_temporal=False)..."
    assert lines[1] == "Detected Spatial Dims: 2 (based on norm_mode=3)"
    assert lines[2] == f"Native trainer ready: native_cpu ({model.adapter_name}, portable f32)"
    assert len(lines) == 3
    assert c.config["block_size"] == [4, 4] and model.output_dim == 16
    assert c.native_fallback_reason == "" and model.device == "cpu"
    assert model.n_params == sum(a.size for a in model.export_weight_components()[0])
    first = model.get_weights()
    assert np.abs(first).max() > 0
    # A second call builds a new trainer that starts again from seed 42.
    again = c.build_qrva_model(**SIZES, block_size=[4, 4, 9])
    assert again is not model
    np.testing.assert_array_equal(again.get_weights(), first)


def test_build_qrva_model_on_wgpu_falls_back_to_the_cpu(capsys):
    c = QRVACompressor(train_mode="native_wgpu")
    c.meta_info.update(n_bands=1, norm_mode=3.0)
    capsys.readouterr()
    model = c.build_qrva_model(**SIZES)
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "Detected Spatial Dims: 2 (based on norm_mode=3.0)"
    assert lines[2].startswith("Native trainer ready: native_cpu (")
    assert lines[3] == "Native WGPU unavailable; using CPU fallback: " + model.fallback_reason
    assert model.fallback_reason and c.native_fallback_reason == model.fallback_reason
    assert c.config["train_mode"] == "native_wgpu"  # the requested mode stays


@pytest.mark.parametrize("norm_mode, dims", [(2, 2), (0, 3), (1, 3)])
def test_build_qrva_model_other_norm_modes(norm_mode, dims, capsys):
    c = prepared(norm_mode=norm_mode)
    capsys.readouterr()
    with pytest.raises(ValueError, match="^native training integration currently requires cords_norm_mode=3$"):
        c.build_qrva_model(**SIZES)
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == f"Detected Spatial Dims: {dims} (based on norm_mode={norm_mode})"
    assert c.config is None and c.model is None


@pytest.mark.parametrize("block_size, error", [(5, TypeError), ((2,), IndexError), (("a", 1), ValueError)])
def test_build_qrva_model_bad_block_size(block_size, error):
    c = prepared()
    with pytest.raises(error):
        c.build_qrva_model(**SIZES, block_size=block_size)
    assert c.config is None


def test_trainer_failures_leave_the_previous_model():
    c = prepared()
    first = c.build_qrva_model(**SIZES)
    with pytest.raises(NotImplementedError, match="temporal_mode='latent'"):
        c.build_qrva_model(**SIZES, temporal_mode="latent")
    assert c.config["temporal_mode"] == "latent" and c.model is first


def test_native_trainer_direct():
    cfg = {"n_bands": 1, **SIZES}
    t = NativeTrainer(cfg, device="cuda")
    assert (t.device, t.requested_device) == ("cpu", "cuda") and t.fallback_reason
    assert t.cooperative_matrix_enabled is False and t.fused_mlp_enabled is False
    assert t.storage_limit_bytes > 0 and t.training_scratch_bytes_per_query > 0
    cfg["n_bands"] = 7
    assert t.config["n_bands"] == 1  # the trainer keeps its own copy
    t.initialize_weights(seed=42)
    out = t.forward([[0.5, 0.5, 0.5], [0.1, 0.9, 0.0]])
    assert out.shape == (2, 1) and out.dtype == np.float32
    t.set_loss_weights(np.array([2.0], np.float32))
    assert t.loss_weights.tolist() == [2.0]
    with pytest.raises(ValueError, match="^native device must be 'cpu', 'wgpu', or 'cuda'$"):
        NativeTrainer({"n_bands": 1, **SIZES}, device="gpu")
    with pytest.raises(KeyError, match="xy_base_resolution"):
        NativeTrainer({"n_bands": 1, "xy_hash_size": 12})
    with pytest.raises(ValueError):
        t.forward(np.zeros((2, 2), np.float32))
