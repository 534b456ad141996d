"""The hash-grid encoding and the decoder MLP against an independent numpy
reference (field_reference.py), for the core's native field and for
QRVANetworkTorch. The reference shares no level-table or index code with
either, so a fault common to both shows here.

Tolerance: table entries and coordinates are float32 and the reference sums
in float64. Grid features, a weighted mean of at most eight table entries in
[-1, 1], agree within 2e-6 absolute; network outputs of order 1 within 1e-5
relative plus 1e-5 of the largest output magnitude.
"""

import numpy as np
import pytest
import torch

from quorlib.models import QRVANetworkTorch as M
from quorlib.models import _field_core

import field_reference as ref
from network_fixtures import network_of

FEATURE_ATOL = 2e-6
OUT_RTOL = 1e-5
OUT_ATOL = 1e-5


def sample_coords(n, dim, seed):
    """Mostly inside [0, 1], some outside (negative vertices, vertices past the
    last), and exact 0, 1 and cell-boundary values."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-0.1, 1.1, (n, dim)).astype(np.float32)
    special = np.array([0.0, 1.0, 0.5, 0.25, -0.5, 1.5, 1.0 / 3.0], dtype=np.float32)
    x[:len(special) ** 2, :2] = np.stack(np.meshgrid(special, special), axis=-1).reshape(-1, 2)
    return x


# Level tables of the formulas: (dim, levels, features, log2 size, base, scale) and
# the resolutions, table sizes and hashed flags they give.
@pytest.mark.parametrize("args, resolutions, sizes, hashed", [
    ((2, 8, 2, 19, 16, 2.0), [16, 32, 64, 128, 256, 512, 1024, 2048],
     [256, 1024, 4096, 16384, 65536, 262144, 524288, 524288], [False] * 6 + [True] * 2),
    ((3, 4, 2, 19, 16, 2.0), [16, 32, 64, 128], [4096, 32768, 262144, 524288], [False] * 3 + [True]),
    ((2, 3, 2, 19, 5, 2.0), [5, 10, 20], [32, 104, 400], [False] * 3),
    ((2, 1, 2, 19, 724, 2.0), [724], [524176], [False]),
    ((2, 1, 2, 19, 725, 2.0), [725], [524288], [True]),
    ((3, 4, 2, 14, 16, 1.5), [16, 24, 36, 54], [4096, 13824, 16384, 16384], [False, False, True, True]),
])
def test_reference_level_table(args, resolutions, sizes, hashed):
    levels, n_params = ref.level_table(*args)
    assert [lv.n_verts for lv in levels] == resolutions
    assert [lv.size for lv in levels] == sizes
    assert [lv.hashed for lv in levels] == hashed
    assert n_params == args[2] * sum(sizes)


# Grids small enough to hold dense levels (some with aligned padding) and hashed ones.
GRIDS = {
    "2-D dense": (2, 3, 2, 19, 5, 2.0),
    "2-D dense and hashed": (2, 6, 2, 10, 8, 1.6),
    "2-D one feature, hashed from level 1": (2, 4, 1, 7, 9, 1.8),
    "3-D dense and hashed": (3, 4, 2, 10, 4, 1.5),
    "3-D four features": (3, 3, 4, 9, 3, 2.0),
}


@pytest.mark.parametrize("name", sorted(GRIDS))
def test_grid_encoding_matches_the_torch_grid(name):
    dim, n_levels, nf, log2_size, base, scale = GRIDS[name]
    levels, n_params = ref.level_table(dim, n_levels, nf, log2_size, base, scale)
    assert any(not lv.hashed for lv in levels)
    grid = M._HashGridTorch(dim, n_levels, nf, log2_size, base, scale)
    assert grid.n_params == n_params
    assert grid.resolutions == [lv.n_verts for lv in levels]
    assert grid.level_is_hashed == [lv.hashed for lv in levels]
    table = np.random.default_rng(5).uniform(-1.0, 1.0, n_params).astype(np.float32)
    M._load_hash_from_flat(grid, torch.from_numpy(table))
    x = sample_coords(400, dim, 6)
    with torch.no_grad():
        got = grid(torch.from_numpy(x)).numpy()
    np.testing.assert_allclose(got, ref.encode(table, levels, nf, x), rtol=0, atol=FEATURE_ATOL)


BASE = dict(
    n_bands=3, xy_hash_size=10, xy_base_resolution=8, xy_n_levels=6, xy_per_level_scale=1.6,
    xy_features_per_level=2, t_hash_size=10, t_base_resolution=4, t_n_levels=4,
    t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=0.3, decoder_hidden=32,
    n_hidden_layers=2,
)
NETWORKS = {
    "hash3d": {},
    "features 4 and 1, one hidden layer of 24": dict(xy_features_per_level=4, t_features_per_level=1,
                                                     decoder_hidden=24, n_hidden_layers=1),
    "temporal dropped, inputs a multiple of 16": dict(disable_temporal=True, xy_n_levels=8),
    "block 2x3": dict(block_size=[2, 3], n_bands=2),
    "no hidden layer": dict(n_hidden_layers=0, decoder_hidden=16),
    "three hidden layers, spatial scale 1": dict(n_hidden_layers=3, decoder_hidden=16, spatial_scale=1.0),
}


@pytest.fixture(scope="module", params=sorted(NETWORKS))
def network_case(request):
    config = {**BASE, **NETWORKS[request.param]}
    reference = ref.Network(config)
    weights = reference.random_weights(seed=8)
    x = sample_coords(500, 3, 9)
    return config, reference, weights, x, reference.forward(weights, x)


def test_reference_network_has_dense_and_hashed_levels(network_case):
    config, reference, *_ = network_case
    grids = [reference.spatial] + ([reference.temporal] if reference.temporal else [])
    for levels in grids:
        assert any(lv.hashed for lv in levels) and any(not lv.hashed for lv in levels)


@pytest.mark.parametrize("kernels", _field_core.kernel_variants())
def test_core_field_matches_the_reference(network_case, kernels):
    config, reference, weights, x, expect = network_case
    field = _field_core.Field(config)
    assert [(name, size) for name, _, size in field.blocks] == reference.blocks
    assert field.n_params == reference.n_params
    assert field.output_dim == reference.n_out
    got = field.forward(weights, x, n_threads=3, kernels=kernels)
    np.testing.assert_allclose(got, expect, rtol=OUT_RTOL, atol=OUT_ATOL * np.abs(expect).max())


def test_torch_network_matches_the_reference(network_case):
    config, reference, weights, x, expect = network_case
    net = network_of(config)
    comps, names = net.export_weight_components()
    assert [(n, c.numel()) for n, c in zip(names, comps)] == reference.blocks
    net.load_weights_from_flat_buffer(torch.from_numpy(weights))
    with torch.no_grad():
        got = net(torch.from_numpy(x))[0].numpy()
    np.testing.assert_allclose(got, expect, rtol=OUT_RTOL, atol=OUT_ATOL * np.abs(expect).max())
