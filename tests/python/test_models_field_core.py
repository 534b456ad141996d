"""The core's native field against QRVANetworkTorch: values and gradients."""

import copy
import os
import time

import numpy as np
import pytest
import torch

from quorlib.models import QRVANetworkTorch as M
from quorlib.models import _field_core

from network_fixtures import coordinates, flat_weights, network_of, randomise

BASE = dict(
    n_bands=3, xy_hash_size=11, xy_base_resolution=8, xy_n_levels=6, xy_per_level_scale=1.6,
    xy_features_per_level=2, t_hash_size=11, t_base_resolution=4, t_n_levels=4,
    t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=0.3, decoder_hidden=32,
    n_hidden_layers=2,
)

# The layouts the native path evaluates (hash3d, norm_mode 3, no deformation).
LAYOUTS = {
    "hash3d": {},
    "features 4 and 1, width 24": dict(xy_features_per_level=4, t_features_per_level=1,
                                       decoder_hidden=24, n_hidden_layers=1),
    "temporal dropped": dict(disable_temporal=True),
    "block 2x3": dict(block_size=[2, 3], n_bands=2),
    "no hidden layer": dict(n_hidden_layers=0, decoder_hidden=8),
}


def model_config(name):
    return {**BASE, **LAYOUTS[name]}


@pytest.fixture(scope="module", params=list(LAYOUTS))
def case(request):
    config = model_config(request.param)
    torch.manual_seed(0)
    net = randomise(network_of(config), 1)
    return config, net, _field_core.Field(config)


def test_layout_matches_the_network(case):
    config, net, field = case
    comps, names = net.export_weight_components()
    assert [b[0] for b in field.blocks] == names
    assert [b[2] for b in field.blocks] == [c.numel() for c in comps]
    assert field.n_params == sum(c.numel() for c in comps)
    assert field.output_dim == net._n_output_dims
    assert field.decoder_input_dim == net._decoder_in_dim


@pytest.mark.parametrize("kernels", _field_core.kernel_variants())
def test_forward_equals_the_network(case, kernels):
    config, net, field = case
    x = coordinates(300, 2)
    with torch.no_grad():
        expect = net(x)[0].numpy()
    got = field.forward(flat_weights(net), x.numpy(), n_threads=4, kernels=kernels)
    np.testing.assert_allclose(got, expect, rtol=1e-5, atol=1e-5 * np.abs(expect).max())


def test_gradients_equal_autograd(case):
    config, net, field = case
    net = copy.deepcopy(net)
    x = coordinates(300, 3)
    d_out = torch.randn(300, net._n_output_dims, generator=torch.Generator().manual_seed(4))
    net.zero_grad()
    (net(x)[0] * d_out).sum().backward()

    # The expected gradient in the flat layout: grid tables as they are, the
    # decoder's weight gradients laid out like its weights.
    grads_as_weights = copy.deepcopy(net.decoder)
    for m, g in zip(grads_as_weights.modules(), net.decoder.modules()):
        if isinstance(m, torch.nn.Linear):
            m.weight.data.copy_(g.weight.grad)
    comps, names = net.export_weight_components()
    expect = [c.grad.numpy() for c in comps[:-1]]
    expect.append(M._flatten_mlp_to_tcnn(grads_as_weights, net._decoder_in_dim, net._n_output_dims,
                                         net._decoder_hidden).detach().numpy())

    got = field.backward(flat_weights(net), x.numpy(), d_out.numpy(), n_threads=4)
    for (name, offset, size), want in zip(field.blocks, expect):
        block = got[offset:offset + size]
        np.testing.assert_allclose(block, want, rtol=1e-4, atol=1e-5 * np.abs(want).max(),
                                   err_msg=name)


def test_level_tables_agree_with_the_network_grids():
    for dim, args in [(2, (8, 2, 19, 16, 2.0)), (3, (4, 2, 19, 16, 2.0)), (2, (3, 2, 19, 5, 2.0)),
                      (3, (4, 2, 14, 16, 1.5))]:
        grid = M._HashGridTorch(dim, *args)
        table = _field_core.level_table(dim, *args)
        for key, values in table.items():
            assert getattr(grid, key) == values, key
    assert _field_core.level_table(3, 4, 2, 14, 16, 1.5)["resolutions"] == [16, 24, 36, 54]


def test_hash_values():
    h35 = 3 ^ (5 * 2654435761 % 2**32)
    assert _field_core.hash_index([3, 5], 524288) == h35 % 524288
    assert _field_core.hash_index([3, 5, 7], 524288) == (h35 ^ (7 * 805459861 % 2**32)) % 524288
    assert _field_core.hash_index([-1, 0], 524288) == 524287
    with pytest.raises(IndexError):
        _field_core.hash_index([0] * 8, 16)


def test_size_errors():
    field = _field_core.Field(model_config("hash3d"))
    w = np.zeros(field.n_params - 1, np.float32)
    with pytest.raises(ValueError, match="flat weight buffer holds"):
        field.forward(w, np.zeros((2, 3), np.float32))
    with pytest.raises(ValueError, match="rows of 3 values"):
        field.forward(np.zeros(field.n_params, np.float32), np.zeros(5, np.float32))
    with pytest.raises(KeyError):
        _field_core.Field({"n_bands": 1})


def test_forked_child_evaluates():
    """The worker pool is rebuilt in a forked child instead of waiting on absent threads."""
    field = _field_core.Field(model_config("hash3d"))
    w = np.random.default_rng(0).random(field.n_params, dtype=np.float32)
    x = coordinates(5000, 5).numpy()
    expect = field.forward(w, x)
    pid = os.fork()
    if pid == 0:
        os._exit(0 if np.array_equal(field.forward(w, x), expect) else 3)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the forked child did not finish")
