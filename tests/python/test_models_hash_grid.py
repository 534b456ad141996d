"""_HashGridTorch: level table, buffers, addressing and interpolation."""

import pytest
import torch

from quorlib.models import QRVANetworkTorch as M


@pytest.mark.parametrize("dim, args, resolutions, sizes, hashed", [
    (2, (8, 2, 19, 16, 2.0), [16, 32, 64, 128, 256, 512, 1024, 2048],
     [256, 1024, 4096, 16384, 65536, 262144, 524288, 524288], [False] * 6 + [True] * 2),
    (3, (4, 2, 19, 16, 2.0), [16, 32, 64, 128], [4096, 32768, 262144, 524288],
     [False, False, False, True]),
    (2, (3, 2, 19, 5, 2.0), [5, 10, 20], [32, 104, 400], [False] * 3),
    (2, (1, 2, 19, 724, 2.0), [724], [524176], [False]),
    (2, (1, 2, 19, 725, 2.0), [725], [524288], [True]),
    (3, (4, 2, 14, 16, 1.5), [16, 24, 36, 54], [4096, 13824, 16384, 16384],
     [False, False, True, True]),
])
def test_level_table(dim, args, resolutions, sizes, hashed):
    grid = M._HashGridTorch(dim, *args)
    nf = args[1]
    assert grid.resolutions == resolutions
    assert grid.level_scales == [float(r - 1) for r in resolutions]
    assert grid.level_sizes == sizes
    assert grid.level_is_hashed == hashed
    offsets = [0]
    for s in sizes:
        offsets.append(offsets[-1] + nf * s)
    assert grid.level_offsets_list == offsets
    assert grid.n_params == offsets[-1] == grid.hash_table.numel()
    assert grid.output_dim == args[0] * nf
    assert grid.params is grid.hash_table


def test_worked_example_sizes():
    assert M._HashGridTorch(2, 3, 2, 19, 5, 2.0).n_params == 1072
    assert M._HashGridTorch(2, 8, 2, 19, 16, 2.0).level_offsets_list[:3] == [0, 512, 2560]
    deform = M._make_grid(3, 4, 2, 14, 16, 1.5)
    assert M._out_dim(deform) == 8
    assert deform.level_sizes == M._HashGridTorch(3, 4, 2, 14, 16, 1.5).level_sizes


def test_buffers_parameter_and_devices():
    grid = M._HashGridTorch(2, 3, 2, 19, 5, 2.0)
    buffers = dict(grid.named_buffers())
    assert list(buffers) == ["level_offsets", "level_base_offsets", "level_scales_tensor",
                             "resolutions_tensor", "level_sizes_tensor", "level_is_hashed_tensor",
                             "corner_offsets", "corner_mask", "feature_offsets"]
    assert [b.dtype for b in buffers.values()] == [torch.int64] * 2 + [torch.float32] + \
        [torch.int64] * 2 + [torch.bool, torch.int64, torch.bool, torch.int64]
    assert buffers["corner_offsets"].tolist() == [[0, 0], [1, 0], [0, 1], [1, 1]]
    assert buffers["level_base_offsets"].tolist() == [0, 64, 272]
    assert list(grid.state_dict()) == ["hash_table"]
    assert [n for n, _ in grid.named_parameters()] == ["hash_table"]
    assert grid.hash_table.requires_grad and grid.hash_table.dtype == torch.float32
    assert grid.hash_table.abs().max() <= 1e-4
    double = grid.to(torch.float64)
    assert double.hash_table.dtype == torch.float64
    assert double.level_scales_tensor.dtype == torch.float64
    assert M._HashGridTorch.PRIMES == [1, 2654435761, 805459861, 3674653429, 2097192037,
                                       1434869437, 2165219737]


def test_hash_and_ravel_helpers():
    grid = M._HashGridTorch(2, 1, 2, 19, 16, 2.0)
    c = torch.tensor([[3, 5], [-1, 0]])
    h35 = 3 ^ (5 * 2654435761 % 2**32)
    assert grid._hash_index(c, 524288).tolist() == [h35 % 524288, 524287]
    assert grid._hash_index_batched(c.view(1, 2, 2), 524288).tolist() == [[h35 % 524288, 524287]]
    c3 = torch.tensor([[3, 5, 7]])
    assert grid._hash_index(c3, 524288).item() == (h35 ^ (7 * 805459861 % 2**32)) % 524288
    assert grid._ravel_index(torch.tensor([[16, 3, 9]]), 16).tolist() == [64]
    assert grid._ravel_index_batched(torch.tensor([[16, 3, 1]]), 16).tolist() == [64 + 256]


def test_interpolation_edges():
    grid = M._HashGridTorch(2, 1, 1, 19, 16, 2.0)
    with torch.no_grad():
        grid.hash_table.copy_(torch.arange(256, dtype=torch.float32))
    # 0 gives vertices 0 and 1 with weight 0.5 each: entries 0, 1, 16, 17.
    assert grid(torch.zeros(1, 2)).item() == pytest.approx((0 + 1 + 16 + 17) / 4)
    # 1.0 on a 16-vertex level reaches vertex 16, whose entry aliases (0, y + 1).
    x = torch.tensor([[1.0, 0.0]])
    assert grid(x).item() == pytest.approx((15 + 16 + 31 + 32) / 4)
    # Below 0 the dense index wraps into the table.
    assert torch.isfinite(grid(torch.tensor([[-0.5, -0.5]]))).all()


def test_per_level_path_and_range():
    grid = M._HashGridTorch(3, 4, 2, 12, 4, 2.0)
    x = torch.rand(50, 3)
    out = grid(x)
    assert out.shape == (50, 8)
    for level in range(4):
        torch.testing.assert_close(grid._interp(x, level), out[:, 2 * level:2 * level + 2])
    assert out.abs().max() <= 1e-4


def test_load_hash_from_flat():
    grid = M._HashGridTorch(2, 3, 2, 19, 5, 2.0)
    flat = torch.arange(2000, dtype=torch.float64)
    assert M._load_hash_from_flat(grid, flat) == 1072
    assert torch.equal(grid.hash_table.detach(), torch.arange(1072, dtype=torch.float32))
    before = grid.hash_table.detach().clone()
    with pytest.raises(RuntimeError):
        M._load_hash_from_flat(grid, torch.zeros(500))
    assert torch.equal(grid.hash_table.detach(), before)


def test_failures():
    for scale in (0.0, -2.0):
        with pytest.raises(ValueError):
            M._HashGridTorch(2, 2, 2, 19, 16, scale)
    M._HashGridTorch(2, 0, 2, 19, 16, 0.0)
    wide = M._HashGridTorch(8, 1, 1, 4, 2, 2.0)
    with pytest.raises(IndexError):
        wide(torch.rand(3, 8))
