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


# A normalised target lies up to the range epsilon (1e-6 here) and a few roundings from the input as read: a
# difference that far below the threshold is corrected, so that the value reads back within the threshold.
@pytest.mark.parametrize("diff, threshold, outlier", [
    (0.5, 0.5, True), (0.4999, 0.5, False), (0.499999, 0.5, True), (0.0, 0.0, False), (1e-3, 0.0, True),
    (float("nan"), 0.0, False)])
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


# ------------------------------------------------------------ artifacts and records


class Exporting(PerRow):
    """PerRow with stored weights: a spatial grid and a decoder, and configuration entries to merge."""

    def __init__(self, out, spatial=(0.5, -0.25, 1.0), decoder=(0.1, -2.0)):
        super().__init__(out)
        self.spatial = torch.tensor(spatial, dtype=torch.float32)
        self.decoder = torch.tensor(decoder, dtype=torch.float32)
        self.config_params = {"block_size": [1, 1], "decoder_hidden": 16}
        self.exports = 0

    def export_weight_components(self):
        self.exports += 1
        return [self.spatial, self.decoder], ["spatial", "decoder"]


class StoredTable:
    """The decoder of the stored weights a save puts in the trained network's place (host rows in and out), here
    a fixed table as PerRow's."""

    def __init__(self, out):
        self.out = np.asarray(out, np.float32)

    def forward(self, coords):
        return self.out[(coords[:, -1] + coords[:, 0]).astype(np.int64)]


class StoredWeights:
    """_serialized_model's context: the stored weights' decoder is the encoder's model inside it."""

    def __init__(self, enc, stored):
        self.enc, self.stored, self.entered = enc, stored, 0

    def __enter__(self):
        self.entered += 1
        self.trained, self.enc.model = self.enc.model, self.stored

    def __exit__(self, *exc):
        self.enc.model = self.trained


def spiked(monkeypatch, stored=None, **kw):
    """A trained table that misses value 15; the stored weights decode to `stored` (the trained table when
    None)."""
    T, H, W, C = 2, 2, 3, 2
    values = np.full((T * H * W, C), 0.5, np.float32)
    pred = values.copy()
    values[7, 1] = 0.9  # value index 15, an error of 4.0 on a range of 10
    enc = row_indexed(monkeypatch, T, H, W, C, values, pred, data_range=[[0.0, 10.0], [0.0, 10.0]], **kw)
    enc.model = Exporting(pred)
    enc.stored_weights = StoredWeights(enc, StoredTable(pred if stored is None else stored))
    enc._serialized_model = lambda weights, info: enc.stored_weights
    return enc


@pytest.mark.parametrize("residuals", [False, True])
def test_artifacts(monkeypatch, capsys, residuals):
    enc = spiked(monkeypatch)
    enc.config = {"block_size": [9, 9], "keep": 1}
    a = enc._build_v09_artifacts(quantization_bit=8, mask_mode="static", save_residuals=residuals,
                                 residual_threshold=1.0)
    assert list(a) == KEYS
    assert enc.config == {"block_size": [1, 1], "keep": 1, "decoder_hidden": 16}
    assert capsys.readouterr().out.count("Packaging QRVA assets...") == 1
    std, rect = a["chunk_meta_std"], a["chunk_meta_rect"]
    assert std.has_residuals is False and a["meta"].shape == [2, 2, 3, 2]
    q = std.extras["quality_metrics"]
    assert list(q) == ["unit", "source", "n_valid", "bands"] and q["n_valid"] == 24
    assert [list(b) for b in q["bands"]] == [["rmse", "mae", "max", "n_valid"]] * 2
    if not residuals:
        assert rect is None and a["residual_bytes"] == b"" and a["residual_outliers"] == 0
        assert q["source"] == "sampled(2f)"
        return
    assert a["residual_outliers"] == 1 and rect.has_residuals is True
    assert q["source"] == "model" and q["bands"][1]["max"] == pytest.approx(4.0, rel=1e-5)
    assert rect.extras["quality_metrics"]["source"] == "residual"
    assert rect.extras["quality_metrics_pre_residual"] == q
    idx, vals = decode_residuals(a["residual_bytes"], rect.residual_info.to_dict(), (2, 2, 3, 2))
    assert idx.tolist() == [15] and vals[0] == pytest.approx(4.0, rel=1e-4)


# The stored weights decode to a table that reaches the spike of value 15 but misses value 4 by 3.0: the save
# measures and corrects what a reader decodes, not the trained network.
@pytest.mark.parametrize("residuals", [False, True])
def test_records_and_corrections_follow_the_stored_weights(monkeypatch, capsys, residuals):
    stored = np.full((12, 2), 0.5, np.float32)
    stored[7, 1] = 0.9
    stored[2, 0] = 0.2
    enc = spiked(monkeypatch, stored=stored)
    trained = enc.model
    a = enc._build_v09_artifacts(quantization_bit=8, mask_mode="static", save_residuals=residuals,
                                 residual_threshold=1.0)
    assert enc.model is trained and enc.stored_weights.entered == 1
    q = a["chunk_meta_std"].extras["quality_metrics"]
    assert [b["max"] for b in q["bands"]] == pytest.approx([3.0, 0.0], rel=1e-5)
    if residuals:
        idx, vals = decode_residuals(a["residual_bytes"], a["chunk_meta_rect"].residual_info.to_dict(), (2, 2, 3, 2))
        assert idx.tolist() == [4] and vals[0] == pytest.approx(3.0, rel=1e-4)


@pytest.mark.parametrize("change, error, match", [
    ({"original_shape": [1, 65536, 32768, 2]}, ValueError, "2\\^31"),
    ({"original_shape": [1, 2, 3]}, ValueError, "4 values"),
    ({"spatial": (0.5, float("nan"))}, ValueError, "component 'spatial'.*non-finite"),
    ({"decoder": (1e6,)}, ValueError, "component 'decoder'.*float16"),
    ({"spatial": (1e6,), "bits": 32}, ValueError, "component 'spatial'.*float16"),
    ({"streaming": True}, NotImplementedError, "zarr_streaming"),
])
def test_refusals_before_anything_is_stored(monkeypatch, capsys, change, error, match):
    enc = spiked(monkeypatch)
    if "original_shape" in change:
        enc.meta_info["original_shape"] = change["original_shape"]
    for key in ("spatial", "decoder"):
        if key in change:
            setattr(enc.model, key, torch.tensor(change[key], dtype=torch.float32))
    if change.get("streaming"):
        enc.streaming_source = object()
    with pytest.raises(error, match=match):
        enc._build_v09_artifacts(quantization_bit=change.get("bits", 8), mask_mode="static", save_residuals=True)
    if "original_shape" in change or change.get("streaming"):
        assert enc.model.exports == 0  # refused before the weights are built


@pytest.mark.parametrize("bits, mode", [(8, "int8_per_tensor_f16dec"), (16, "int16_per_tensor_f16dec"),
                                        (32, "float16"), (4, "float16")])
def test_weights_lines_and_modes(monkeypatch, capsys, bits, mode):
    from quorlib.reader.reader import QRVAReader
    from quorlib.utils.compression import fast_decompress
    enc = spiked(monkeypatch)
    capsys.readouterr()
    section, info = enc._build_weights_bytes(bits)
    out = capsys.readouterr().out.splitlines()
    assert info["mode"] == mode and "scale" not in info
    flat = np.asarray(QRVAReader._decode_weights_from_raw(fast_decompress(section), info))
    spatial, decoder = enc.model.spatial.numpy(), enc.model.decoder.numpy()
    np.testing.assert_array_equal(flat[3:], decoder.astype(np.float16).astype(np.float32))
    if mode == "float16":
        assert list(info) == ["mode"] and len(out) == 1
        np.testing.assert_array_equal(flat[:3], spatial.astype(np.float16).astype(np.float32))
    else:
        assert list(info) == ["mode", "scales", "sizes", "components", "decoder_size", "decoder_name"]
        assert out[0].startswith(f"   - spatial:           3 params, |max|=1, int{bits} scale=")
        assert out[1] == "   - decoder:         2 params, |max|=2, stored as float16 (0.0 KB)"
        assert np.abs(flat[:3] - spatial).max() <= 0.5 / info["scales"][0] + 1e-9
    assert out[-1].startswith(" -> Weights Ready: ") and out[-1].endswith(f" MB ({mode})")


@pytest.mark.parametrize("stamp, iso", [
    ("2024-01-01 10:30:00", "2024-01-01T10:30:00Z"), ("2024-01-01T10:30:00", "2024-01-01T10:30:00Z"),
    ("2024-01-01T10:30:00Z", "2024-01-01T10:30:00Z"), ("2024-01-01T10:30:00+02:00", "2024-01-01T10:30:00+02:00"),
    ("2024-01-01T10:30:00-05:00", "2024-01-01T10:30:00-05:00"), ("2024-01-01", "2024-01-01Z"),
    ("2024-01-01 10:30:00 UTC", "2024-01-01 10:30:00 UTCZ")  # the "T" of UTC keeps the space,
])
def test_outer_meta_dates(monkeypatch, stamp, iso):
    enc = cpu_encoder(monkeypatch)
    enc.meta_info.update(timestamps=[stamp], n_bands=1)
    enc.global_start_date = stamp
    meta = enc._build_outer_meta([1, 2.0, 3.0, 1])
    assert meta.time.values == [iso] and meta.time.global_start == iso and meta.time.global_end is None
    assert meta.shape == [1, 2, 3, 1] and all(type(v) is int for v in meta.shape)


@pytest.mark.parametrize("info, check", [
    ({}, lambda m: m.dtype == "uint8" and m.time is None and [b.name for b in m.bands] == ["B1", "B2", "B3"]),
    ({"data_range": [0.0, 1.0]}, lambda m: [b.valid_range for b in m.bands] == [[0.0, 1.0]] * 3),
    ({"scale_factor": [0.5, 0.25]}, lambda m: [b.scale_factor for b in m.bands] == [0.5, 0.25, 1.0]),
    ({"scale_factor": 1e-4, "crs": ""}, lambda m: [b.scale_factor for b in m.bands] == [1e-4] * 3 and m.crs is None),
    ({"transform": ()}, lambda m: m.transform is None),
])
def test_outer_meta_bands(monkeypatch, info, check):
    enc = cpu_encoder(monkeypatch)
    enc.meta_info.clear()
    enc.meta_info.update(info)
    assert check(enc._build_outer_meta([1, 1, 1, 3]))


def test_rejected_transform_warns(monkeypatch, capsys):
    enc = cpu_encoder(monkeypatch)
    enc.meta_info.update(transform=["not", "a", "transform"], n_bands=1)
    capsys.readouterr()
    assert enc._build_outer_meta([1, 1, 1, 1]).transform is None
    assert capsys.readouterr().out.startswith("Warning: ")


def mask_frames(section):
    from quorlib.utils.compression import fast_decompress
    kind, frames, h, w = struct.unpack_from("<Biii", section)
    at, out = 13, []
    for _ in range(frames):
        (n,) = struct.unpack_from("<I", section, at)
        bits = np.unpackbits(np.frombuffer(fast_decompress(section[at + 4:at + 4 + n]), np.uint8))[:h * w]
        out.append(bits.reshape(h, w).astype(bool))
        at += 4 + n
    assert at == len(section)
    return kind, np.array(out)


@pytest.mark.parametrize("mode, block, kind", [("static", (1, 1), 0), ("dynamic", (1, 1), 1),
                                               ("anything", (1, 1), 1), ("dynamic", (2, 2), 1),
                                               ("static", (2, 2), 0)])
def test_mask_layouts(monkeypatch, capsys, mode, block, kind):
    bh, bw = block
    N, H, W = 3, 3, 3
    valid = np.zeros((N, -(-H // bh), -(-W // bw)), bool)
    valid[0, 0, 0] = True  # valid in frame 0 only
    valid[:, -1, -1] = True
    enc = cpu_encoder(monkeypatch)
    enc.cpu_mask = torch.as_tensor(valid.ravel())
    enc.config = {"block_size": list(block)}
    got_kind, frames = mask_frames(enc._build_mask_bytes(mode, N, H, W))
    pixel_valid = valid.repeat(bh, 1).repeat(bw, 2)[:, :H, :W]
    want = ~pixel_valid.any(axis=0, keepdims=True) if kind == 0 else ~pixel_valid
    assert got_kind == kind
    np.testing.assert_array_equal(frames, want)
    assert capsys.readouterr().out.splitlines()[-1].endswith(f" MB ({1 if kind == 0 else N} frames)")


@pytest.mark.parametrize("mode, have_mask", [("no", True), ("static", False), ("dynamic", False)])
def test_no_mask_section(monkeypatch, capsys, mode, have_mask):
    enc = cpu_encoder(monkeypatch)
    enc.cpu_mask = torch.ones(4, dtype=torch.bool) if have_mask else None
    capsys.readouterr()
    assert enc._build_mask_bytes(mode, 1, 2, 2) == b""
    assert capsys.readouterr().out == " -> Mask (Real): None\n"


def test_zero_outliers_section(monkeypatch, capsys):
    enc = cpu_encoder(monkeypatch)
    enc.meta_info.update(band_scales=[1e-4], src_dtype="uint16", scale_factor=0.5)
    enc.config = {"block_size": [1, 1]}
    enc.compute_residuals = lambda threshold, quantize: (np.zeros(0, np.int64), np.zeros(0, np.float32))
    section, info = enc._build_residual_bytes(2, 2, 2, 3, residual_threshold=0.25, residual_dtype="int8")
    assert section == b"\0" * 5
    assert info == {"dtype": "int16", "value_mode": "native", "band_scales": [1e-4] * 3, "threshold": 0.25,
                    "scale": 0.5, "main_codec": "zstd", "outlier_layout": "chunked_v1", "outlier_count": 0,
                    "outlier_value_scale": 1.0, "outlier_vals_codec": "lzma"}
    assert capsys.readouterr().out.splitlines()[-1] == " -> Residuals Packed: 0.00 MB (0 outliers)"


def test_block_rows_number_outliers_on_the_pixel_grid(monkeypatch, capsys):
    # 1 frame of 3 x 3 pixels, 1 band, in 2 x 2 blocks: a 2 x 2 block grid whose last row and column pad.
    values = np.full((4, 4), 0.5, np.float32)
    pred = values.copy()
    values[3, 0] = 0.9  # block (1, 1), block pixel 0: pixel (2, 2), index 8
    values[3, 1] = 0.9  # block (1, 1), block pixel 1: pixel (2, 3), padding
    values[1, 2] = 0.8  # block (0, 1), block pixel 2: pixel (1, 2), index 5
    enc = row_indexed(monkeypatch, 1, 2, 2, 1, values, pred)
    enc.config = {"block_size": [2, 2]}
    enc.meta_info["original_shape"] = [1, 3, 3, 1]
    idx, vals = enc.compute_residuals(threshold=0.1)
    assert idx.tolist() == [5, 8] and vals == pytest.approx([0.3, 0.4], rel=1e-5)
    assert enc._quality_metrics_base["n_valid"] == 9  # padding pixels are not measured
    assert enc.compute_quality_metrics()["n_valid"] == 9


def test_modes_restored_when_the_network_fails(monkeypatch, capsys):
    enc = spiked(monkeypatch)

    def broken(x):
        raise RuntimeError("network failed")
    enc.model.forward = broken
    assert torch.is_grad_enabled()
    for call in (lambda: enc.compute_residuals(0.1), lambda: enc.compute_quality_metrics()):
        with pytest.raises(RuntimeError, match="network failed"):
            call()
        assert torch.is_grad_enabled() and getattr(enc, "_quality_metrics_base", None) is None
