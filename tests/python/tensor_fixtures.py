"""Tensor-backend encoders on the CPU: the two runtime probes replaced, the device set to "cpu"."""
import numpy as np
import pytest

tc = pytest.importorskip("quorlib.encoder.tensor_compressor")


def cpu_encoder(monkeypatch, train_dtype="float32", global_start_date=None, global_end_date=None, seed=0):
    """A tensor-backend encoder on the CPU, with torch's global generator seeded: the network it builds takes its
    first weights (and its training thread its draws) from a known state, whatever ran before in the process."""
    import torch
    torch.manual_seed(seed)
    monkeypatch.setattr(tc, "_has_tinycudann", lambda: True)
    monkeypatch.setattr(tc, "_cuda_available", lambda: True)
    enc = tc.TcnnQRVACompressor(train_dtype, global_start_date, global_end_date)
    enc.device = "cpu"
    return enc


def smooth_cube(frames=4, height=12, width=10, bands=2, seed=0):
    """A smooth (T, H, W, C) float32 field with a seasonal cycle and a little noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    y, x = y / height, x / width
    cube = np.empty((frames, height, width, bands), np.float32)
    for t in range(frames):
        for b in range(bands):
            cube[t, :, :, b] = (0.5 + 0.3 * np.sin(2 * np.pi * (x + y * (1 + b))) + 0.1 * np.cos(t)
                                + rng.normal(0, 0.002, (height, width)))
    return cube


def assign_cube(enc, cube, nodata=None, trans=(0.01, 0.0, 10.0, 0.0, -0.01, 50.0)):
    frames, height, width, bands = cube.shape
    enc.volume = cube
    enc.nodata_mask_vol = np.zeros(cube.shape[:3], bool) if nodata is None else nodata
    enc.trans_matrix = list(trans)
    enc.meta_info.update(height=height, width=width, n_bands=bands,
                         t_norms=[t / max(1, frames - 1) for t in range(frames)],
                         timestamps=[f"2024-01-{t + 1:02d} 00:00:00" for t in range(frames)])
    return enc
