"""Training-data preparation against careless calls: block sizes that overflow or exceed the memory
budget, failed allocations that must leave the caller's data, log scaling of ranges it cannot take,
and loads that replace the previous source."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from encoder_fixtures import days, write_zarr
from quorlib.encoder.compressor import QRVACompressor
from child_env import child_env

TESTS = os.path.dirname(os.path.abspath(__file__))

def run_isolated(body, env=None):
    """Runs `body` in a fresh interpreter (a crash fails the test instead of the run); returns its stdout."""
    code = ("import numpy as np\nfrom quorlib.encoder.compressor import QRVACompressor\n"
            "from test_hardening_prepare import make_store\n" + textwrap.dedent(body))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=child_env(TESTS, **(env or {})))
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def make_store(path):
    """A 5-frame 4 x 3 store holding 0..59; each test gives the source its valid range."""
    data = np.arange(60, dtype="i2").reshape(5, 4, 3)
    return write_zarr(path, data, days(0, 1, 2, 3, 4), [41.0, 40.5, 40.0, 39.5], [10.0, 10.25, 10.5])


def encoder(volume, nodata=None, dtype="float32"):
    c = QRVACompressor(dtype, train_mode="native_cpu")
    c.volume = volume
    c.nodata_mask_vol = np.zeros(volume.shape[:3], bool) if nodata is None else nodata
    c.meta_info = {"t_norms": list(np.linspace(0, 1, volume.shape[0])), "n_bands": volume.shape[3],
                   "height": volume.shape[1], "width": volume.shape[2]}
    return c


# ---------------------------------------------------------------- block sizes

OVERFLOW = "gives sizes too large to count|pads a .* raster to sides too large to count|is too large$"
BUDGET = r"needs [\d.]+ [KMGTPE]iB of memory, more than the memory budget of [\d.]+ [KMGTPE]iB"

# (block size, cube shape (T, H, W, C), message). 65536 x 65536 blocks on 2 x 2 frames pad each frame
# to 2**32 values: with 64 frames of 4 bands the training matrix would need 4 TiB.
IN_MEMORY_BLOCKS = [
    ((2**32, 2**32), (1, 2, 2, 1), OVERFLOW),
    ((2**62, 2**62), (1, 2, 2, 1), OVERFLOW),
    ((3037000500, 3037000500), (1, 2, 2, 1), OVERFLOW),
    ((2**63 - 1, 1), (1, 2, 2, 1), OVERFLOW),
    ((2**70, 2), (1, 2, 2, 1), OVERFLOW),
    ((2**31, 2**31), (1, 3, 3, 2), OVERFLOW),
    ((65536, 65536), (64, 2, 2, 4), BUDGET),
    ((2**20, 2**20), (1, 2, 2, 1), BUDGET),
]


@pytest.mark.parametrize("block_size, shape, message", IN_MEMORY_BLOCKS)
def test_in_memory_block_sizes_beyond_memory_are_refused(block_size, shape, message):
    out = run_isolated(f"""
        import re
        vol = np.arange(np.prod({shape}), dtype=np.float32).reshape({shape})
        keep = vol.copy()
        c = QRVACompressor("float32", train_mode="native_cpu")
        c.volume, c.nodata_mask_vol = vol, np.zeros({shape}[:3], bool)
        c.meta_info = {{"t_norms": [0.0] * {shape[0]}, "n_bands": {shape[3]}}}
        try:
            c.prepare_training_data_optimized(block_size={block_size})
        except ValueError as e:
            assert re.search({message!r}, str(e)), str(e)
            print("refused:", e)
        assert c.volume is vol and (vol == keep).all() and c.cpu_values is None
        assert "padded_shape" not in c.meta_info and "use_log" not in c.meta_info
        c.prepare_training_data_optimized(block_size=(2, 2))  # the cube is still there
        assert c.cpu_values.shape[1] == 4 * {shape[3]}
    """)
    assert "refused:" in out


@pytest.mark.parametrize("block_size", [(2**32, 2**32), (2**62, 2**62), (3037000500, 3037000500), (2**20, 2**20)])
def test_streaming_block_sizes_beyond_memory_are_refused(block_size, tmp_path):
    out = run_isolated(f"""
        c = QRVACompressor("float32", train_mode="native_cpu")
        c.load_dataset_zarr_streaming(make_store({str(tmp_path / "s.zarr")!r}), valid_range=(0, 100))
        try:
            c.prepare_training_data_optimized(block_size={block_size})
        except ValueError as e:
            print("refused:", e)
        assert c.xyz_cache is None and "padded_shape" not in c.meta_info and "data_range" not in c.meta_info
        c.prepare_training_data_optimized(block_size=(2, 2))
        assert c.meta_info["padded_shape"] == [5, 4, 4, 1]
    """)
    assert f"block_size {block_size} on a (5, 4, 3, 1) cube" in out


def test_a_raster_smaller_than_one_block_is_padded():
    vol = np.arange(12, dtype=np.float32).reshape(2, 2, 3, 1)
    c = encoder(vol.copy())
    c.prepare_training_data_optimized(block_size=(64, 64))
    assert c.cpu_values.shape == (2, 4096) and c.meta_info["padded_shape"] == [2, 64, 64, 1]
    assert c.cpu_mask.all()
    # The 2 x 3 pixels sit at the block's top left, normalised over their range 0..11; the padding is zero.
    block = c.cpu_values.reshape(2, 64, 64)
    np.testing.assert_array_equal(block[:, :2, :3], vol[..., 0] / np.float32(11 + 1e-6))
    assert np.count_nonzero(block) == 11 and not block[:, 2:].any() and not block[:, :, 3:].any()


# ---------------------------------------------------------------- a failed allocation keeps the caller's data

@pytest.mark.parametrize("dtype, shape, block_size, margin_mib", [
    ("float32", (1, 4, 4, 1), (16384, 16384), 256),   # the padded matrix (1 GiB) cannot be allocated
    ("float64", (1, 2048, 2048, 1), (1, 1), 24),      # nor the float32 copy of a float64 cube and its caches
])
def test_failed_allocation_leaves_the_callers_cube(dtype, shape, block_size, margin_mib):
    out = run_isolated(f"""
        import resource
        vol = np.random.default_rng(1).uniform(3, 9, {shape}).astype("{dtype}")
        keep = vol.copy()
        c = QRVACompressor("float32", train_mode="native_cpu")
        c.volume, c.nodata_mask_vol = vol, np.zeros({shape}[:3], bool)
        c.meta_info = {{"t_norms": [0.0], "n_bands": 1}}
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + {margin_mib} * 2**20, resource.RLIM_INFINITY))
        try:
            c.prepare_training_data_optimized(block_size={block_size})
        except MemoryError:
            print("out of memory")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert c.volume is vol and c.nodata_mask_vol is not None and c.cpu_values is None
        assert (vol == keep).all(), "the caller's cube was changed"
        c.prepare_training_data_optimized()
        assert c.cpu_values is not None
    """, env={"QUORLIB_NATIVE_PREP_THREADS": "1"})
    assert "out of memory" in out


# ---------------------------------------------------------------- log scaling of a valid range

@pytest.mark.parametrize("valid_range, shown", [((-1, 100), "-1.0"), ((-5.5, 100), "-5.5"),
                                                ((-0.99999999, 100), "-0.99999999")])
def test_log_of_a_valid_range_reaching_minus_one_is_refused(valid_range, shown, tmp_path):
    message = rf"^use_log requires a valid range minimum above -1 \(.*\), not {shown}$"
    store = make_store(tmp_path / "s.zarr")
    stream = QRVACompressor("float32", train_mode="native_cpu")
    stream.load_dataset_zarr_streaming(store, valid_range=valid_range)
    with pytest.raises(ValueError, match=message):
        stream.prepare_training_data_optimized(use_log=True)
    assert "data_range" not in stream.meta_info and stream.xyz_cache is None

    memory = QRVACompressor("float32", train_mode="native_cpu")
    vol, _ = memory.load_dataset_zarr(store, valid_range=valid_range)
    keep = vol.copy()
    with pytest.raises(ValueError, match=message):
        memory.prepare_training_data_optimized(use_log=True)
    assert memory.volume is vol and (vol == keep).all() and memory.cpu_values is None
    memory.prepare_training_data_optimized()  # without log scaling the range is fine
    assert np.isfinite(memory.meta_info["data_range"]).all()


def test_log_of_a_range_above_minus_one(tmp_path):
    c = QRVACompressor("float32", train_mode="native_cpu")
    c.load_dataset_zarr_streaming(make_store(tmp_path / "s.zarr"), valid_range=(-0.5, 100))
    c.prepare_training_data_optimized(use_log=True)
    lo, hi = c.meta_info["data_range"][0]
    assert lo == float(np.log1p(np.float32(-0.5))) and hi == float(np.log1p(np.float32(100)))


# ---------------------------------------------------------------- a load replaces the previous source

@pytest.fixture
def store(tmp_path):
    return make_store(tmp_path / "s.zarr")


def test_in_memory_load_detaches_the_stream(store, capsys):
    c = QRVACompressor("float32", train_mode="native_cpu")
    c.load_dataset_zarr_streaming(store, valid_range=(0, 100))
    c.prepare_training_data_optimized(block_size=(2, 2))
    c.load_dataset_zarr(store, valid_range=(0, 100))
    assert c.streaming_source is None and c.xyz_cache is None and c.time_lut is None
    capsys.readouterr()
    c.prepare_training_data_optimized()
    assert "Ready for Native Training." in capsys.readouterr().out
    assert c.cpu_values.shape == (60, 1) and c.xyz_cache.shape == (12, 2)


def test_folder_load_detaches_the_stream(store, monkeypatch):
    from quorlib.encoder import compressor as compressor_module

    class Loader:
        def __init__(self, dtype=None):
            pass

        def load_folder(self, **kw):
            return np.ones((1, 2, 2, 1), np.float32), np.zeros((1, 2, 2), bool), {"t_norms": [0.0], "n_bands": 1}

    monkeypatch.setattr(compressor_module, "QRVADatasetLoader", Loader)
    c = QRVACompressor("float32", train_mode="native_cpu")
    c.load_dataset_zarr_streaming(store, valid_range=(0, 100))
    c.load_dataset_folder("/data")
    assert c.streaming_source is None and c.volume is not None
    c.prepare_training_data_optimized()
    assert c.cpu_values.shape == (4, 1)


def test_streaming_attach_drops_the_in_memory_cube(store):
    c = QRVACompressor("float32", train_mode="native_cpu")
    c.load_dataset_zarr(store, valid_range=(0, 100))
    c.prepare_training_data_optimized()
    c.load_dataset_zarr(store, valid_range=(0, 100))
    c.load_dataset_zarr_streaming(store, valid_range=(0, 50))
    assert c.volume is None and c.nodata_mask_vol is None
    assert c.cpu_values is None and c.cpu_mask is None and c._native_pixel_mask is None
    c.prepare_training_data_optimized()
    assert c.meta_info["data_range"] == [[0.0, 50.0]]


def test_padded_shape_follows_the_last_block_size(store):
    c = encoder(np.ones((2, 5, 7, 1), np.float32))
    c.prepare_training_data_optimized(block_size=(2, 2))
    assert c.meta_info["padded_shape"] == [2, 6, 8, 1] and c.meta_info["height"] == 3
    c.volume, c.nodata_mask_vol = np.ones((2, 5, 7, 1), np.float32), np.zeros((2, 5, 7), bool)
    c.prepare_training_data_optimized(block_size=(1, 1))
    assert "padded_shape" not in c.meta_info
    assert (c.meta_info["height"], c.meta_info["width"]) == (5, 7)
    assert c.meta_info["pixel_norm_params"] == {"H": 5, "W": 7} and c.meta_info["block_size"] == [1, 1]

    s = QRVACompressor("float32", train_mode="native_cpu")
    s.load_dataset_zarr_streaming(store, valid_range=(0, 100))
    s.prepare_training_data_optimized(block_size=(2, 2))
    s.prepare_training_data_optimized(block_size=(3, 3))
    assert s.meta_info["padded_shape"] == [5, 6, 3, 1] and s.meta_info["block_size"] == [3, 3]
    assert (s.meta_info["height"], s.meta_info["width"]) == (2, 1)


# ---------------------------------------------------------------- packing the corrections

# (memory budget in MiB, what the save does). The xz coder of one frame alone takes about 94 MiB.
PACKING_BUDGETS = [
    (64, "refused"),
    (256, "saved"),
]


@pytest.mark.parametrize("budget_mib, outcome", PACKING_BUDGETS)
def test_packing_corrections_is_held_to_the_memory_budget(tmp_path, budget_mib, outcome):
    """Corrections on every value: a budget that cannot hold the coding of one frame is refused in one line before
    any container is written; one that can holds the packing to fewer frames at once and saves both versions."""
    out = run_isolated(f"""
        import os, re
        from pathlib import Path
        from encoder_fixtures import write_synthetic_cube
        folder = Path({str(tmp_path)!r})
        write_synthetic_cube(folder, frames=4, size=32, seed=3)
        c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
        c.load_dataset_folder(str(folder), expected_bands=4, scale_factor=1.0)
        c.prepare_training_data_optimized()
        c.build_qrva_model(xy_hash_size=8, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=1.5,
                           xy_features_per_level=2, t_hash_size=6, t_base_resolution=2, t_n_levels=2,
                           t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=8,
                           n_hidden_layers=1)
        c.fit(epochs=1, batch_size=4096, early_stop=False)
        try:
            c.save_qrva(str(folder / "cube.qrva"), save_residuals=True, residual_threshold=1e-9)
        except ValueError as e:
            assert re.fullmatch(r"packing \\d+ residual corrections " + {BUDGET!r} + r" \\(QUORLIB_MEMORY_BUDGET\\)",
                                str(e)), str(e)
            print("refused:", e)
        else:
            print("saved")
        print(sorted(p.name for p in folder.iterdir() if p.suffix == ".qrva"))
    """, env={"QUORLIB_MEMORY_BUDGET": str(budget_mib << 20)})
    lines = out.splitlines()
    assert lines[-2].startswith(outcome), out
    assert lines[-1] == ("[]" if outcome == "refused" else "['cube-rectified.qrva', 'cube.qrva']")
