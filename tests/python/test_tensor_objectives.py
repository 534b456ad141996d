"""What the tensor backend's training minimises and how it spends its steps.

A stand-in network (a learnable constant per output plus a fixed slope in x) makes a fit cheap and lets the tests
read the gradient that one training step sends into the predictions: it must be the gradient of the selected loss
(plus the deformation terms) of those predictions and the batch's targets, which the tests recover from the
coordinates. The same network shows where importance steps draw their rows and when early stop ends a run.
"""
import math
import re

import numpy as np
import pytest
import torch

from tensor_fixtures import assign_cube, cpu_encoder, smooth_cube


class Stop(Exception):
    pass


class StandIn(torch.nn.Module):
    """Records (coords, predictions, offsets) of every call that trains (gradients on); with `steps`, the call
    after that many training steps ends the fit."""

    def __init__(self, outputs, offsets=False, ref_t=-1.0, steps=None):
        super().__init__()
        self.steps = steps
        self.bias = torch.nn.Parameter(torch.full((outputs,), 0.3))
        self.off = torch.nn.Parameter(torch.tensor([0.2, -0.1, 0.4])) if offsets else None
        self.ref_t_for_deformation = ref_t
        self.calls = []

    def forward(self, coords):
        preds = self.bias.expand(coords.shape[0], -1) + 0.1 * coords[:, :1]
        offsets = None if self.off is None else self.off.expand(coords.shape[0], -1)
        if torch.is_grad_enabled():
            if self.steps is not None and len(self.calls) >= self.steps:
                raise Stop
            if not self.calls:
                preds.retain_grad()
                if offsets is not None:
                    offsets.retain_grad()
            self.calls.append((coords.detach().clone(), preds, offsets))
        return preds, offsets


def encoder(monkeypatch, bands=3, spikes=(), **model):
    cube = smooth_cube(frames=3, height=12, width=10, bands=bands)
    for t, y, x in spikes:
        cube[t, y, x, :] += 5.0
    nodata = np.zeros(cube.shape[:3], bool)
    nodata[1, 4:7, 2:5] = True
    enc = assign_cube(cpu_encoder(monkeypatch), cube, nodata)
    enc.prepare_training_data_optimized()
    enc.model = StandIn(bands, **model)
    return enc


def positions_of(enc, coords):
    """Flat training positions of coordinate rows (each row names one pixel of one frame)."""
    spatial = enc.xyz_cache.shape[0]
    key = {}
    for f, t in enumerate(enc.time_lut.tolist()):
        for s, row in enumerate(enc.xyz_cache.tolist()):
            key[tuple(np.round(row + [t], 5))] = f * spatial + s
    return np.array([key[tuple(np.round(r, 5))] for r in coords.tolist()])


def zeroed(t):
    return torch.where(torch.isfinite(t), t, torch.zeros_like(t))


def masked_mse(p, t):
    fin = torch.isfinite(t)
    d = torch.where(fin, p - zeroed(t), torch.zeros_like(p))
    return ((d * d).sum(1) / fin.sum(1).clamp(min=1e-8)).mean()


def finite_mean(e, t):
    fin = torch.isfinite(t)
    return torch.where(fin, e, torch.zeros_like(e)).sum() / fin.sum().clamp(min=1)


def relative(floors):
    def loss(p, t):
        t0 = zeroed(t)
        return finite_mean(((p - t0) / torch.maximum(t0.abs(), floors(t))) ** 2, t)
    return loss


def sam(p, t):
    cos = (p * t).sum(1) / (p.norm(dim=1) * t.norm(dim=1) + 1e-8)
    return torch.acos(cos.clamp(-0.9999999, 0.9999999)).mean()


def rrmse_weights(enc):
    lo, hi = np.asarray(enc.meta_info["data_range"], float).reshape(-1, 2).T
    k = enc.cpu_values.shape[1]
    lo, scale = np.resize(lo, k), np.resize(hi - lo, k)
    rows = enc.cpu_values.numpy().astype(float)[enc.cpu_mask.numpy()] * scale + lo
    fin = np.isfinite(rows)
    power = np.maximum((np.where(fin, rows, 0) ** 2).sum(0) / np.maximum(fin.sum(0), 1), 1e-4)
    raw = scale ** 2 / power
    return power, raw / raw.mean(), raw.mean()


def reference_loss(name, enc):
    full = lambda v: (lambda t: torch.full((t.shape[1],), v))
    b3 = lambda t: torch.tensor([0.03 if c == 2 and t.shape[1] > 2 else 0.05 for c in range(t.shape[1])])
    if name == "MSE_RRMSE":
        w = torch.tensor(rrmse_weights(enc)[1], dtype=torch.float32)
    return {
        "MSE": masked_mse,
        "MSE_REL": relative(full(0.05)),
        "MSE_REL03": relative(full(0.03)),
        "MSE_REL_B3_03": relative(b3),
        "MSE_RRMSE": lambda p, t: finite_mean((p - zeroed(t)) ** 2 * w, t),
        "L1": lambda p, t: finite_mean((p - zeroed(t)).abs(), t),
        "MSE_SAM": lambda p, t: masked_mse(p, t) + 0.01 * sam(p * torch.isfinite(t), zeroed(t)),
        "MSE_LAI_FPAR": lambda p, t: masked_mse(p[:, :1], t[:, :1]) + 5 * masked_mse(p[:, 1:2], t[:, 1:2]),
    }[name]


LINES = {
    "MSE": "Using MSE Loss.",
    "MSE_REL": "Using relative MSE Loss.",
    "MSE_REL03": "Using relative MSE Loss (min scale 0.03).",
    "MSE_REL_B3_03": "Using relative MSE Loss (B3 min scale 0.03, others 0.05).",
    "MSE_RRMSE": "Using global band-wise RRMSE Loss.",
    "L1": "Using L1 Loss.",
    "MSE_SAM": "Using MSE_SAM Loss.",
    "MSE_LAI_FPAR": "Using MSE_LAI_FPAR Loss.",
}


@pytest.mark.parametrize("bands", [3, 2])
@pytest.mark.parametrize("name", list(LINES))
def test_each_loss_sends_its_gradient_into_the_predictions(monkeypatch, capsys, name, bands):
    enc = encoder(monkeypatch, bands=bands)
    values = enc.cpu_values.clone()
    values[::7, 0] = float("nan")  # targets that are not finite are never trained on
    values[::11, :] = float("inf")
    enc.cpu_values = values
    enc.meta_info["data_range"] = [[0.0, 2.0], [-1.0, 1.0], [0.5, 1.5]][:bands]
    enc.model.steps = 1
    with pytest.raises(Stop):
        enc.fit(epochs=1, batch_size=64, lr=1e-3, loss_type=name)
    out = capsys.readouterr().out.splitlines()
    assert LINES[name] in out
    coords, preds, _ = enc.model.calls[0]
    targets = values[positions_of(enc, coords)]
    p = preds.detach().clone().requires_grad_(True)
    reference_loss(name, enc)(p, targets).backward()
    assert torch.isfinite(preds.grad).all()
    np.testing.assert_allclose(preds.grad.numpy(), p.grad.numpy(), rtol=1e-4, atol=1e-9)


def test_deformation_terms_join_the_loss(monkeypatch):
    # The batch is drawn from torch's global generator, which other tests in the same process move on: a fixed
    # seed gives a batch with rows at the reference time and rows elsewhere, whatever ran before.
    torch.manual_seed(0)
    enc = encoder(monkeypatch, bands=2, offsets=True)
    enc.cpu_values[::2, 1] = float("nan")  # gaps: out of the main loss and of the anchor term alike
    ref_t = float(enc.time_lut[1])
    enc.model.ref_t_for_deformation = ref_t
    enc.model.steps = 1
    with pytest.raises(Stop):
        enc.fit(epochs=1, batch_size=64, lr=1e-3)
    coords, preds, offsets = enc.model.calls[0]
    targets = enc.cpu_values[positions_of(enc, coords)]
    p = preds.detach().clone().requires_grad_(True)
    at_ref = (coords[:, -1] - ref_t).abs() < 1e-5
    assert 0 < int(at_ref.sum()) < len(coords)
    assert not torch.isfinite(targets[at_ref]).all()
    (masked_mse(p, targets) + masked_mse(p[at_ref], targets[at_ref])).backward()
    assert torch.isfinite(preds.grad).all()
    np.testing.assert_allclose(preds.grad.numpy(), p.grad.numpy(), rtol=1e-4, atol=1e-9)
    # The regulariser is the mean of the squared offsets over all their elements.
    off = torch.tensor([0.2, -0.1, 0.4]).expand_as(offsets)  # the values before the step moved them
    np.testing.assert_allclose(offsets.grad.numpy(), (2 * off / off.numel()).numpy(), rtol=1e-5)


def test_band_wise_relative_loss_weights_and_postfix(monkeypatch, capsys):
    enc = encoder(monkeypatch, bands=3)
    enc.meta_info["data_range"] = [[0.0, 2.0], [-1.0, 1.0], [0.5, 1.5]]
    enc.fit(epochs=1, batch_size=64, lr=1e-3, loss_type="MSE_RRMSE")
    captured = capsys.readouterr()
    power, weights, scale = rrmse_weights(enc)
    line = next(l for l in captured.out.splitlines() if l.startswith("TCNN loss: global band-wise relative MSE"))
    shown = [np.array(part.split("[")[1].split("]")[0].split(), float) for part in line.split("=")[1:]]
    np.testing.assert_allclose(shown[0], power, atol=5e-5)
    np.testing.assert_allclose(shown[1], weights, atol=5e-4)
    assert math.isclose(weights.mean(), 1.0)
    # Every 1000 steps the bar shows the main loss and the relative error in percent, and no rate.
    assert "rrmse=" in captured.err and "%" in captured.err and "lr=" not in captured.err


@pytest.mark.parametrize("change, message", [
    (lambda enc: setattr(enc, "cpu_values", None), "TCNN MSE_RRMSE requires materialized CPU training values"),
    (lambda enc: enc.meta_info.update(use_log=True), "MSE_RRMSE is not supported together with use_log"),
    (lambda enc: enc.meta_info.update(data_range=[[0, 1], [0, 2], [0, 3]]),
     "MSE_RRMSE output dimension does not match band data ranges"),
])
def test_band_wise_relative_loss_refusals(monkeypatch, capsys, change, message):
    enc = encoder(monkeypatch, bands=2)
    enc.meta_info["data_range"] = [0.0, 1.0]
    change(enc)
    with pytest.raises(ValueError, match=message):
        enc.fit(epochs=1, batch_size=64, loss_type="MSE_RRMSE")
    assert not set(LINES.values()) & set(capsys.readouterr().out.splitlines())
    assert enc.model.calls == []


def test_sam_loss_is_the_mean_spectral_angle():
    from tensor_fixtures import tc
    p = torch.tensor([[1.0, 0.0], [1.0, 1.0], [2.0, 0.0]])
    t = torch.tensor([[0.0, 1.0], [2.0, 2.0], [-1.0, 0.0]])
    got = float(tc.SAMLoss()(p, t))
    # 90 degrees, 0 (clamped just inside 1), 180 (clamped just inside -1)
    want = (math.pi / 2 + math.acos(0.9999999) + math.acos(-0.9999999)) / 3
    assert math.isclose(got, want, rel_tol=1e-5)


SPIKES = [(0, 2, 3), (2, 9, 8), (1, 0, 0)]


@pytest.mark.parametrize("threshold", [None, "0"])
def test_importance_steps_draw_the_badly_fitted_rows(monkeypatch, capsys, threshold):
    if threshold is None:
        monkeypatch.delenv("QUORLIB_STREAM_THRESHOLD_GB", raising=False)
    else:
        monkeypatch.setenv("QUORLIB_STREAM_THRESHOLD_GB", threshold)
    enc = encoder(monkeypatch, bands=2, spikes=SPIKES)
    enc.fit(epochs=1, batch_size=32, lr=1e-2, importance_sampling=True, imp_alpha=1.0)
    out = capsys.readouterr().out.splitlines()
    total = next(l for l in out if l.startswith("Total Steps: "))
    uniform, extra = int(total.split()[2]), int(total.split()[5])
    assert extra > 0 and len(enc.model.calls) == uniform + extra
    assert any(l.startswith("  [importance] ON") for l in out)
    spatial = enc.xyz_cache.shape[0]
    width = enc.meta_info["width"]
    spike_pos = {t * spatial + y * width + x for t, y, x in SPIKES}

    def spike_share(calls):
        pos = np.concatenate([positions_of(enc, c) for c, _, _ in calls])
        return np.isin(pos, list(spike_pos)).mean()

    half = len(enc.model.calls) // 2
    before, after = spike_share(enc.model.calls[: half // 2]), spike_share(enc.model.calls[half + 50:])
    base = len(spike_pos) / int(enc.cpu_mask.sum())
    assert before < 3 * base
    assert after > 3 * base


@pytest.mark.parametrize("threshold, line", [
    (None, "  [importance] ON: uniform warmup {w} steps (30%), then +12.5% error^1.0 correction steps; refresh every "),
    ("0", "  [importance] ON (streaming, per-pool): uniform warmup {w} steps (30%), then error^1.0 correction within "
          "each pool (+12.5% steps)"),
])
def test_importance_line_and_progress_fields(monkeypatch, capsys, threshold, line):
    monkeypatch.delenv("QUORLIB_IMPORTANCE_EXTRA_FRAC", raising=False)
    if threshold is None:
        monkeypatch.delenv("QUORLIB_STREAM_THRESHOLD_GB", raising=False)
    else:
        monkeypatch.setenv("QUORLIB_STREAM_THRESHOLD_GB", threshold)
    enc = encoder(monkeypatch, bands=2)
    enc.fit(epochs=1, batch_size=32, lr=1e-2, importance_sampling=True, imp_warmup_frac=0.3)
    captured = capsys.readouterr()
    out = captured.out.splitlines()
    steps = int(next(l for l in out if l.startswith("Total Steps: ")).split()[2])
    shown = next(l for l in out if l.startswith("  [importance] ON"))
    assert shown.startswith(line.format(w=int(steps * 0.3)))
    # The bar's fields in the order loss, mse, lr (tqdm would sort keyword fields).
    number = r"-?\d\.\d\de[+-]\d\d"
    assert re.search(rf"loss={number}, mse={number}, lr={number}", captured.err)


@pytest.mark.parametrize("alpha, batch", [(1.0, 3), (0.0, 4), (2.0, 100)])
def test_importance_weights(monkeypatch, alpha, batch):
    enc = encoder(monkeypatch, bands=2)
    values = torch.tensor([[0.5, 0.5], [1.0, 0.0], [float("nan"), float("inf")], [0.2, float("nan")], [0.0, 0.0]])
    preds = torch.tensor([[0.5, 0.5], [0.0, 0.0], [3.0, 3.0], [0.4, 9.0], [0.3, 0.1]])
    pos = torch.arange(5, dtype=torch.int64)

    class Rows(torch.nn.Module):  # one model call per slice: answer the slice's own rows
        def __init__(self):
            super().__init__()
            self.start = 0
            self.w = torch.nn.Parameter(torch.zeros(1))

        def forward(self, coords):
            out = preds[self.start:self.start + coords.shape[0]]
            self.start += coords.shape[0]
            return out + 0 * self.w, None

    enc.model = Rows()
    enc.model.eval()
    xyz = torch.zeros(5, 2)
    w = enc._importance_weights(pos, values, xyz, torch.zeros(1), 5, batch, alpha)
    err = np.array([0.0, 0.5, 0.0, 0.04, 0.05])
    np.testing.assert_allclose(w.numpy(), np.maximum(err, 0) ** alpha + 1e-8, rtol=1e-5)
    assert enc.model.training
    empty = enc._importance_weights(pos[:0], values, xyz, torch.zeros(1), 5, batch, alpha)
    assert empty.shape == (0,) and enc.model.start == 5


@pytest.mark.parametrize("kwargs, stopped", [
    ({"early_stop_patience": 1, "early_stop_warmup_epochs": 2, "early_stop_min_delta_rel": 1.0}, 2),
    ({"early_stop_patience": 3, "early_stop_warmup_epochs": 0, "early_stop_min_delta_rel": 1.0}, 3),
    ({"early_stop_patience": 100, "early_stop_warmup_epochs": 2, "early_stop_min_delta_rel": 0.0}, None),
])
def test_early_stop(monkeypatch, capsys, kwargs, stopped):
    enc = encoder(monkeypatch, bands=2)
    enc.fit(epochs=10, batch_size=64, lr=1e-3, early_stop=True, **kwargs)
    out = capsys.readouterr().out.splitlines()
    epoch = int(next(l for l in out if l.startswith("Early stop ON: ")).split("(1 epoch = ")[1].split()[0])
    if stopped is None:
        assert out[-1] == "Training Done."
        assert len(enc.model.calls) == 10 * epoch
    else:
        assert out[-1] == f"Training Done (early stopped at epoch {stopped} of 10)."
        assert len(enc.model.calls) == stopped * epoch


def test_index_that_does_not_fit_the_host_draws_with_replacement(monkeypatch, capsys):
    enc = encoder(monkeypatch, bands=1)
    enc.model = StandIn(1, steps=20)
    mask = enc.cpu_mask.numpy().reshape(3, -1)
    mask[0] = False  # draws with replacement land on frame 0 a third of the time; none of them may train
    enc.cpu_mask = torch.from_numpy(mask.reshape(-1).copy())
    empty = np.empty

    def host_out_of_memory(shape, dtype=float, *args, **kwargs):
        if np.dtype(dtype) == np.int32 and np.prod(shape) == int(enc.cpu_mask.sum()):
            raise MemoryError
        return empty(shape, dtype, *args, **kwargs)

    monkeypatch.setattr(np, "empty", host_out_of_memory)
    with pytest.raises(Stop):
        enc.fit(epochs=1, batch_size=16, lr=1e-3, importance_sampling=True)
    out = capsys.readouterr().out.splitlines()
    assert "  [sampling] index array too large for RAM -> with-replacement random" in out
    assert not any("[importance] ON" in line for line in out)
    times = torch.cat([c[:, -1] for c, _, _ in enc.model.calls])
    assert len(enc.model.calls) == 20 and len(times) > 0
    assert not bool((times == enc.time_lut[0]).any()), "a draw on nodata was trained on"
