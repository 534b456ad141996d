"""Saving a chunk trained by the tensor backend (on the CPU): residual pass, metrics and sections."""
import struct

import numpy as np
import pytest
import torch

from tensor_fixtures import cpu_encoder
from test_encoder_packaging import decode_residuals

KEYS = ["meta", "chunk_meta_std", "chunk_meta_rect", "weights_bytes", "mask_bytes", "residual_bytes",
        "residual_outliers"]


class PerRow(torch.nn.Module):
    """Predicts a fixed table row by row: the coordinates carry the row number (cell in x, frame offset in t)."""

    def __init__(self, out):
        super().__init__()
        self.out = torch.as_tensor(out, dtype=torch.float32)
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        return (self.out[x[:, -1].long() + x[:, 0].long()],)


def row_indexed(monkeypatch, T, H, W, C, values, pred, mask=None, data_range=(0.0, 1.0)):
    S = H * W
    enc = cpu_encoder(monkeypatch)
    enc.cpu_values = torch.as_tensor(values, dtype=torch.float32)
    enc.cpu_mask = torch.as_tensor(np.ones(T * S, bool) if mask is None else mask)
    enc.xyz_cache = torch.arange(S, dtype=torch.float32)[:, None].repeat(1, 2)
    enc.time_lut = torch.arange(T, dtype=torch.float32) * S
    enc.meta_info.update(n_bands=C, data_range=list(data_range), timestamps=[f"2024-01-{t + 1:02d}" for t in range(T)],
                         height=H, width=W)
    enc.config = {"block_size": [1, 1]}
    enc.model = PerRow(pred)
    return enc


@pytest.mark.parametrize("diff, threshold, outlier", [
    (0.5, 0.5, True), (0.4999, 0.5, False), (0.0, 0.0, False), (1e-3, 0.0, True), (float("nan"), 0.0, False)])
def test_outlier_rule(monkeypatch, capsys, diff, threshold, outlier):
    enc = row_indexed(monkeypatch, 1, 1, 1, 1, np.array([[0.25 + diff]], np.float32), np.array([[0.25]], np.float32))
    idx, vals = enc.compute_residuals(threshold=threshold)
    assert (idx.dtype, vals.dtype) == (np.int64, np.float32)
    assert (len(idx) == 1) is outlier
    if np.isnan(diff):
        assert enc._quality_metrics_base is None and enc._quality_metrics_resid is None
    else:
        assert enc._quality_metrics_base["source"] == "model"


def test_residual_indices_and_metrics(monkeypatch, capsys):
    T, H, W, C = 2, 3, 4, 2
    values = np.full((T * H * W, C), 0.5, np.float32)
    pred = values.copy()
    values[(1 * 3 + 0) * 4 + 2, 1] = 0.9  # value index 29
    enc = row_indexed(monkeypatch, T, H, W, C, values, pred, data_range=[[0.0, 10.0], [0.0, 10.0]])
    idx, vals = enc.compute_residuals(threshold=[1.0, 2.0], batch_size=5)
    assert idx.tolist() == [29] and vals[0] == pytest.approx(4.0, rel=1e-5)
    base, resid = enc._quality_metrics_base, enc._quality_metrics_resid
    assert base["n_valid"] == resid["n_valid"] == T * H * W * C
    assert base["bands"][1]["max"] == pytest.approx(4.0, rel=1e-5) and resid["bands"][1]["max"] == 0.0
    out = capsys.readouterr().out
    assert " -> Outlier escape track: 1 values (2.0833% of pixels)" in out


@pytest.mark.parametrize("T, n_frames, source", [(11, 5, "sampled(5f)"), (1, 24, "sampled(1f)"), (3, 1, "sampled(1f)")])
def test_sampled_frames(monkeypatch, T, n_frames, source):
    values = np.repeat(np.arange(T, dtype=np.float32), 2)[:, None] / 100  # frame t errs by t / 100
    enc = row_indexed(monkeypatch, T, 1, 2, 1, values, np.zeros_like(values))
    q = enc.compute_quality_metrics(n_frames)
    assert q["source"] == source


@pytest.mark.parametrize("meta, values, mode, dtype", [
    ({"band_scales": [1e-4], "src_dtype": "uint16"}, [0.0127], "native", "int8"),
    ({"band_scales": [1e-4], "src_dtype": "uint16"}, [0.0128], "native", "int16"),
    ({"band_scales": [1e-4], "src_dtype": "uint16"}, [4.0], "perframe_int16", "int16"),
    ({"band_scales": [1e-4, 2e-4], "src_dtype": "uint16"}, [0.0127], "perframe_int16", "int16"),
    ({"band_scales": [1e-4], "src_dtype": "int99"}, [0.0127], "perframe_int16", "int16"),
])
def test_residual_value_modes(monkeypatch, capsys, meta, values, mode, dtype):
    enc = cpu_encoder(monkeypatch)
    enc.meta_info.update(meta)
    enc.config = {"block_size": [1, 1]}
    enc.compute_residuals = lambda threshold, quantize: (np.array([5], np.int64), np.asarray(values, np.float32))
    section, info = enc._build_residual_bytes(1, 2, 2, 4, residual_threshold=[0.01, 0.02], residual_dtype="int16")
    assert (info["value_mode"], info["dtype"], info["threshold"], info["outlier_count"]) == (mode, dtype, [0.01, 0.02], 1)
    idx, _ = decode_residuals(section, info, (1, 2, 2, 4))
    assert idx.tolist() == [5]
