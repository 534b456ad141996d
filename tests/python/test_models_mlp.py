"""The MLP helpers and their padded flat layout."""

import pytest
import torch

from quorlib.models import QRVANetworkTorch as M


def linear_shapes(seq):
    return [tuple(m.weight.shape) for m in seq if isinstance(m, torch.nn.Linear)]


def test_pad16():
    assert [M._pad16(x) for x in (0, 1, 16, 17, 35)] == [0, 16, 16, 32, 48]


def test_build_mlp():
    seq = M._build_mlp(35, 64, 3, 2)
    assert isinstance(seq, torch.nn.Sequential)
    assert [type(m).__name__ for m in seq] == ["Linear", "ReLU", "Linear", "ReLU", "Linear"]
    assert linear_shapes(seq) == [(64, 48), (64, 64), (3, 64)]
    assert all(m.bias is None for m in seq if isinstance(m, torch.nn.Linear))
    assert linear_shapes(M._build_mlp(35, 64, 3, 0)) == [(3, 48)]


@pytest.mark.parametrize("n_hidden, size", [(2, 64 * 48 + 64 * 64 + 16 * 64), (0, 64 * 48)])
def test_export_and_load_round_trip(n_hidden, size):
    seq = M._build_mlp(35, 64, 3, n_hidden)
    flat = M._flatten_mlp_to_tcnn(seq, 35, 3, 64)
    assert flat.shape == (size,) and flat.dtype == torch.float32
    assert flat.requires_grad
    layers = [m for m in seq if isinstance(m, torch.nn.Linear)]
    last = flat[size - 16 * 64:].view(16, 64) if n_hidden else flat.view(64, 48)
    assert torch.count_nonzero(last[3:]) == 0

    other = M._build_mlp(35, 64, 3, n_hidden)
    assert M._load_mlp_from_flat(other, flat.detach(), 35, 3, 64, 99) == size
    for a, b in zip(layers, [m for m in other if isinstance(m, torch.nn.Linear)]):
        assert torch.equal(a.weight, b.weight)


def test_load_failures():
    seq = M._build_mlp(35, 64, 3, 2)
    first = seq[0].weight.detach().clone()
    flat = torch.rand(64 * 48 + 100)
    with pytest.raises(RuntimeError):
        M._load_mlp_from_flat(seq, flat, 35, 3, 64, 2)
    # Layers before the short one keep their new values.
    assert not torch.equal(seq[0].weight.detach(), first)
    with pytest.raises(RuntimeError):
        M._load_mlp_from_flat(seq, torch.rand(8192), 10, 3, 64, 2)
    assert M._load_mlp_from_flat(torch.nn.Sequential(), torch.rand(4), 1, 1, 1, 0) == 0
    with pytest.raises(RuntimeError):
        M._flatten_mlp_to_tcnn(torch.nn.Sequential(), 1, 1, 1)
