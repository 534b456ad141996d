"""The tensor backend's module, construction, loading and preparation, run on the CPU."""
import os
import stat
import subprocess
import sys

import numpy as np
import pytest
import torch

from child_env import child_env
from encoder_fixtures import days, write_zarr
from tensor_fixtures import assign_cube, cpu_encoder, smooth_cube, tc

BINDINGS_TEXT = ("train_mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as 'tinycudann'. "
                 "Build/install tiny-cuda-nn for your CUDA/PyTorch environment first.")
FACTORY_TEXT = ("train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch CUDA and "
                "tiny-cuda-nn's torch bindings importable as 'tinycudann'.")


def test_fresh_import_sets_kmp_variable():
    code = ("import os; os.environ['KMP_DUPLICATE_LIB_OK'] = 'no'\n"
            "import quorlib.encoder.tensor_compressor\n"
            "print(os.environ['KMP_DUPLICATE_LIB_OK'])")
    out = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "TRUE"


def test_native_factory_raises_the_bindings_text(capsys):
    from quorlib.encoder.compressor import QRVACompressor
    if tc._has_tinycudann():
        pytest.skip("tinycudann is installed here")
    for kwargs, args in (({"train_mode": "tcnn"}, ()), ({}, ("auto", None, None, "TCNN_CUDA"))):
        with pytest.raises(ImportError) as err:
            QRVACompressor(*args, **kwargs)
        assert str(err.value) == FACTORY_TEXT
        assert str(err.value.__cause__) == BINDINGS_TEXT
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("mode, tcnn, cuda, expected", [
    ("tcnn", True, True, "tcnn_cuda"),
    ("TCNN_Cuda", True, True, "tcnn_cuda"),
    (None, True, True, "tcnn_cuda"),
    ("", True, True, "tcnn_cuda"),
    (" tcnn_cuda", False, False, ValueError),
    ("native_cuda", False, False, ValueError),
    ("tcnn_cpu", False, False, ValueError),
    ("tcnn", False, False, ImportError),   # the bindings are probed before the device
    ("tcnn", False, True, ImportError),
    ("tcnn", True, False, RuntimeError),
])
def test_mode_table_and_error_order(monkeypatch, capsys, mode, tcnn, cuda, expected):
    monkeypatch.setattr(tc, "_has_tinycudann", lambda: tcnn)
    monkeypatch.setattr(tc, "_cuda_available", lambda: cuda)
    if isinstance(expected, str):
        assert tc._resolve_train_mode(mode) == expected
        return
    with pytest.raises(expected) as err:
        tc.TcnnQRVACompressor(train_mode=mode)
    messages = {ValueError: "tcnn compressor only supports train_mode='tcnn_cuda'", ImportError: BINDINGS_TEXT,
                RuntimeError: "train_mode='tcnn_cuda' requires torch.cuda.is_available()."}
    assert str(err.value) == messages[expected]
    assert capsys.readouterr().out == ""


def test_has_tinycudann_reports_any_load_failure(monkeypatch, tmp_path):
    (tmp_path / "tinycudann.py").write_text("raise OSError('libcuda.so.1: cannot open shared object file')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "tinycudann", raising=False)
    assert tc._has_tinycudann() is False


@pytest.mark.parametrize("train_dtype, amp, np_type, nbytes, stored, line", [
    ("auto", True, np.float16, 2, "float16", "Using Float16 (Mixed Precision) Mode."),
    ("float16", True, np.float16, 2, "float16", "Using Float16 (Mixed Precision) Mode."),
    ("float32", False, np.float32, 4, "float32", "Using Float32 (High Precision) Mode."),
    ("FLOAT32", True, np.float16, 2, "FLOAT32", "Using Float16 (Mixed Precision) Mode."),
    ("bogus", True, np.float16, 2, "bogus", "Using Float16 (Mixed Precision) Mode."),
])
def test_precision_table(monkeypatch, capsys, train_dtype, amp, np_type, nbytes, stored, line):
    enc = cpu_encoder(monkeypatch, train_dtype)
    assert (enc.use_amp, enc.dtype_np, enc.bytes_per_pixel, enc.train_dtype_str) == (amp, np_type, nbytes, stored)
    assert capsys.readouterr().out.splitlines() == [line, "Training mode: tcnn_cuda"]
    assert (enc.train_backend, enc.train_mode, enc.meta_info, enc.model, enc.cpu_values) == (
        "tcnn", "tcnn_cuda", {}, None, None)
    assert list(vars(enc))[:3] == ["train_mode", "train_backend", "device"]


def test_construction_arity(monkeypatch):
    cpu_encoder(monkeypatch)
    with pytest.raises(TypeError, match="positional arguments but 6 were given"):
        tc.TcnnQRVACompressor("auto", None, None, "tcnn", 5)


def reference_blocks(values, mask, T, H, W, C, bh, bw):
    Hp, Wp = -(-H // bh) * bh, -(-W // bw) * bw
    v = np.zeros((T, Hp, Wp, C), values.dtype)
    v[:, :H, :W] = values.reshape(T, H, W, C)
    m = np.zeros((T, Hp, Wp), bool)
    m[:, :H, :W] = mask.reshape(T, H, W)
    v = v.reshape(T, Hp // bh, bh, Wp // bw, bw, C).transpose(0, 1, 3, 2, 4, 5).reshape(-1, bh * bw * C)
    m = m.reshape(T, Hp // bh, bh, Wp // bw, bw).transpose(0, 1, 3, 2, 4).reshape(-1, bh * bw).any(1)
    return v, m


def block_encoder(monkeypatch, T=2, H=5, W=7, C=3, dtype=np.float32):
    enc = cpu_encoder(monkeypatch)
    rng = np.random.default_rng(1)
    values = rng.random((T * H * W, C)).astype(dtype)
    mask = rng.random(T * H * W) > 0.6
    enc.cpu_values, enc.cpu_mask = torch.from_numpy(values.copy()), torch.from_numpy(mask.copy())
    enc.meta_info.update(height=H, width=W, n_bands=C, timestamps=["a"] * T)
    return enc, values, mask


@pytest.mark.parametrize("H, W, bh, bw, dtype, pad", [
    (5, 7, 2, 2, np.float32, "(pad: +1 rows, +1 cols)"),
    (4, 6, 2, 3, np.float16, "(pad: +0 rows, +0 cols)"),
    (3, 3, 4, 4, np.float32, "(pad: +1 rows, +1 cols)"),
])
def test_block_reshape_layout(monkeypatch, capsys, H, W, bh, bw, dtype, pad):
    enc, values, mask = block_encoder(monkeypatch, H=H, W=W, dtype=dtype)
    capsys.readouterr()
    enc._apply_block_reshape((bh, bw))
    want_v, want_m = reference_blocks(values, mask, 2, H, W, 3, bh, bw)
    assert enc.cpu_values.dtype == torch.from_numpy(values).dtype
    np.testing.assert_array_equal(enc.cpu_values.numpy(), want_v)
    np.testing.assert_array_equal(enc.cpu_mask.numpy(), want_m)
    Hb, Wb = -(-H // bh), -(-W // bw)
    assert (enc.meta_info["height"], enc.meta_info["width"]) == (Hb, Wb)
    assert enc.meta_info["original_shape"] == [2, H, W, 3]
    assert enc.meta_info["padded_shape"] == [2, Hb * bh, Wb * bw, 3]
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == (f"[block reshape] block=[{bh}, {bw}]: (2, {H}, {W}, 3) -> (2, {Hb}, {Wb}, {bh * bw * 3})  "
                        + pad)
    assert lines[-1] == (f"[block reshape] cpu_values ({2 * Hb * Wb}, {bh * bw * 3}), cpu_mask ({2 * Hb * Wb},), "
                         f"valid blocks {int(want_m.sum())}/{2 * Hb * Wb}")


def test_block_reshape_memmap_scratch_file(monkeypatch, capsys, tmp_path):
    enc, values, mask = block_encoder(monkeypatch)
    monkeypatch.setattr(tc, "_available_memory_bytes", lambda: 0)
    monkeypatch.setenv("QUORLIB_TMPDIR", str(tmp_path))
    enc._apply_block_reshape([2, 2])
    out = capsys.readouterr().out
    assert "=> memmap output buffer" in out
    assert f"[block reshape]   candidate {tmp_path} free = " in out and " [OK]" in out
    path = enc._block_mmap_path
    assert path == str(tmp_path / f"qrva_blk_{os.getpid()}_{id(enc)}.dat")
    assert not os.path.exists(path)  # unlinked once mapped; the mapping stays usable
    want_v, want_m = reference_blocks(values, mask, 2, 5, 7, 3, 2, 2)
    np.testing.assert_array_equal(enc.cpu_values.numpy(), want_v)
    enc.cpu_values.add_(1.0)


def test_block_reshape_scratch_search(monkeypatch, capsys, tmp_path):
    enc, values, mask = block_encoder(monkeypatch)
    before = dict(enc.meta_info)
    monkeypatch.setattr(tc, "_available_memory_bytes", lambda: 0)
    monkeypatch.setattr(tc, "_disk_free_bytes", lambda p: 0 if p == str(tmp_path) else -1 if "missing" in p
                        else (_ for _ in ()).throw(OSError("gone")))
    monkeypatch.setenv("QUORLIB_TMPDIR", str(tmp_path))
    with pytest.raises(RuntimeError, match=r"^No tmp dir found with 0\.0 GB free\. Set QUORLIB_TMPDIR=<path>"):
        enc._apply_block_reshape((2, 2))
    out = capsys.readouterr().out
    assert f"candidate {tmp_path} free = 0.0 GB [too small]" in out
    assert enc.meta_info == before and enc.cpu_values.shape == (70, 3)
    assert not hasattr(enc, "_block_mmap_path")


def test_block_reshape_refuses_before_changing(monkeypatch):
    enc, values, mask = block_encoder(monkeypatch)
    before = dict(enc.meta_info)
    with pytest.raises(ValueError):
        enc._apply_block_reshape((2, 2, 2))
    enc.meta_info["height"] = 6
    with pytest.raises(ValueError, match="T\\*H\\*W"):
        enc._apply_block_reshape((2, 2))
    assert enc.cpu_values.shape == (70, 3) and before["width"] == enc.meta_info["width"]


def test_existing_scratch_file_is_never_replaced(monkeypatch, tmp_path):
    enc, values, mask = block_encoder(monkeypatch)
    monkeypatch.setattr(tc, "_available_memory_bytes", lambda: 0)
    monkeypatch.setenv("QUORLIB_TMPDIR", str(tmp_path))
    victim = tmp_path / "victim"
    victim.write_text("keep")
    os.symlink(victim, tmp_path / f"qrva_blk_{os.getpid()}_{id(enc)}.dat")
    with pytest.raises(FileExistsError):
        enc._apply_block_reshape((2, 2))
    assert victim.read_text() == "keep"


def expected_cache(mode, H, W, a=0.01, c=10.0, e=-0.01, f=50.0):
    if mode == 3:
        return np.stack(np.broadcast_arrays(((np.arange(W) + 0.5) / W)[None, :],
                                            ((np.arange(H) + 0.5) / H)[:, None]), -1).reshape(-1, 2)
    if mode == 2:
        lon = c + (np.arange(W) + 0.5) * a
        lat = f + (np.arange(H) + 0.5) * e
        x = (lon - lon.min()) / (lon.max() - lon.min() + 1e-6)
        y = (lat - lat.min()) / (lat.max() - lat.min() + 1e-6)
        return np.stack(np.broadcast_arrays(x[None, :], y[:, None]), -1).reshape(-1, 2)
    lon = np.radians(c + (np.arange(W) + 0.5) * a)[None, :]
    lat = np.radians(f + (np.arange(H) + 0.5) * e)[:, None]
    xyz = np.stack(np.broadcast_arrays(np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)),
                   -1).reshape(-1, 3)
    if mode == 0:
        return (xyz + 1) * 0.5
    return (xyz - xyz.min(0)) / (xyz.max(0) - xyz.min(0) + 1e-6)


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_prepare_in_memory(monkeypatch, capsys, mode, block):
    cube = smooth_cube(frames=3, height=6, width=8, bands=2)
    nodata = np.zeros(cube.shape[:3], bool)
    nodata[0, :2, :2] = True
    cube[1, 3, 3, 0] = np.nan  # a gap of band 0: the pixel stays valid by its band 1
    raw = cube.copy()
    enc = assign_cube(cpu_encoder(monkeypatch), cube, nodata)
    enc.prepare_training_data_optimized(norm_mode=mode, block_size=list(block))
    out = capsys.readouterr().out
    assert out.count("Warning: ") == 1
    assert "Warning: 1 non-finite value(s) at valid pixels are left out of training (gaps of their band).\n" in out
    assert enc.volume is None and enc.nodata_mask_vol is None
    ok = ~nodata.reshape(-1)
    lo = np.nanmin(raw.reshape(-1, 2)[ok], 0)
    hi = np.nanmax(raw.reshape(-1, 2)[ok], 0)
    np.testing.assert_allclose(np.array(enc.meta_info["data_range"]), np.stack([lo, hi], 1), rtol=1e-6)
    want = np.where(ok[:, None], (raw.reshape(-1, 2) - lo) / (hi - lo + 1e-6), 0)
    if block == (1, 1):
        np.testing.assert_allclose(enc.cpu_values.numpy(), want, atol=1e-6)
        np.testing.assert_array_equal(enc.cpu_mask.numpy(), ok)
    else:
        want_v, want_m = reference_blocks(want.astype(np.float32), ok, 3, 6, 8, 2, 2, 2)
        np.testing.assert_allclose(enc.cpu_values.numpy(), want_v, atol=1e-6)
        np.testing.assert_array_equal(enc.cpu_mask.numpy(), want_m)
    H, W = 6 // block[0], 8 // block[1]
    assert enc.meta_info["block_size"] == list(block)
    assert enc.xyz_cache.dtype == torch.float32
    if block == (1, 1):  # local XYZ magnifies float32 rounding by 1 / span
        np.testing.assert_allclose(enc.xyz_cache.numpy(), expected_cache(mode, H, W), atol=5e-4 if mode == 1 else 2e-6)
    assert enc.xyz_cache.shape == (H * W, 2 if mode >= 2 else 3)
    np.testing.assert_allclose(enc.time_lut.numpy(), [0.0, 0.5, 1.0])


@pytest.mark.parametrize("change, message", [
    ({"norm_mode": 4}, "norm_mode must be 0, 1, 2 or 3"),
    ({"meta": {"height": 7}}, "does not match meta_info"),
    ({"meta": {"t_norms": [0.0, 1.0]}}, "t_norms"),
    ({"meta": {"timestamps": ["x"]}}, "differ in length"),
])
def test_prepare_refuses_before_anything_changes(monkeypatch, change, message):
    enc = assign_cube(cpu_encoder(monkeypatch), smooth_cube(frames=3, height=6, width=8))
    enc.meta_info.update(change.get("meta", {}))
    before = dict(enc.meta_info)
    raw = enc.volume.copy()
    with pytest.raises(ValueError, match=message):
        enc.prepare_training_data_optimized(norm_mode=change.get("norm_mode", 3))
    assert enc.meta_info == before and enc.cpu_values is None
    np.testing.assert_array_equal(enc.volume, raw)


def nan_gap_store(tmp_path):
    rng = np.random.default_rng(3)
    data = (280 + 10 * rng.random((6, 5, 4))).astype("f4")
    data[2, 1, 1] = np.nan
    data[4, :, 0] = np.nan
    path = write_zarr(tmp_path / "gaps.zarr", data, days(*range(6)), lats=[50, 49.75, 49.5, 49.25, 49.0],
                      lons=[10, 10.25, 10.5, 10.75])
    return path, data


def test_zarr_in_memory_load_masks_gaps(monkeypatch, capsys, tmp_path):
    path, data = nan_gap_store(tmp_path)
    enc = cpu_encoder(monkeypatch, "float16")
    enc.load_dataset_zarr(path, valid_range=(270, 300))
    out = capsys.readouterr().out.splitlines()
    assert out[-3] == ">>> Using Zarr In-Memory Loader (variable=None) <<<"
    assert out[-2] == "  Loading full volume into RAM: (6, 5, 4, 1) float16 ~0.0 GB, normalised to [0, 1] by valid_range"
    assert out[-1] == "Warning: 6 pixel(s) without a finite band are treated as nodata."  # as the native loader says
    finite = np.isfinite(data.reshape(-1))
    np.testing.assert_array_equal(enc.cpu_mask.numpy(), finite)
    assert enc.cpu_values.dtype == torch.float16 and torch.isfinite(enc.cpu_values).all()
    assert enc.channel_ranges == [[270.0, 300.0]] and enc.meta_info["data_range"] is enc.channel_ranges
    assert enc.volume is None and enc.meta_info["use_log"] is False
    enc.prepare_training_data_optimized(block_size=(2, 2))
    assert enc.meta_info["height"] == 3 and enc.cpu_values.shape == (6 * 3 * 2, 4)
    with pytest.raises(NotImplementedError, match="zarr in-memory"):
        enc.prepare_training_data_optimized(use_log=True)


def test_zarr_load_needs_valid_range(monkeypatch, tmp_path):
    path, _ = nan_gap_store(tmp_path)
    enc = cpu_encoder(monkeypatch)
    with pytest.raises(ValueError, match="^load_dataset_zarr requires input_valid_range"):
        enc.load_dataset_zarr(path)
    assert enc.cpu_values is None


def test_streaming_preparation(monkeypatch, capsys, tmp_path):
    path, _ = nan_gap_store(tmp_path)
    enc = cpu_encoder(monkeypatch)
    enc.load_dataset_zarr_streaming(path, valid_range=[270, 300])
    with pytest.raises(NotImplementedError, match=r"block_size != \(1,1\)"):
        enc.prepare_training_data_optimized(block_size=(2, 2))
    capsys.readouterr()
    enc.prepare_training_data_optimized()
    assert "    Band 0: Range [270.0000, 300.0000] (from input_valid_range)" in capsys.readouterr().out
    assert enc.cpu_values is None and enc.channel_ranges == [[270.0, 300.0]]
    assert enc.xyz_cache.shape == (20, 2)
