"""QRVANetworkTorch: construction, forward, flat weight buffer, verification."""

import pytest
import torch

from quorlib.models import QRVANetworkTorch as M

import network_fixtures
from network_fixtures import flat_buffer

# n_output_dims and the thirteen grid and MLP sizes, by position.
SIZES = (4, 11, 8, 6, 1.6, 2, 11, 4, 4, 1.5, 2, 0.3, 32, 2)
LATENT = dict(temporal_mode="latent", code_hash_size=10, code_base_resolution=8, code_n_levels=4,
              code_per_level_scale=1.5, code_features_per_level=2, t1d_hash_size=8,
              t1d_base_resolution=4, t1d_n_levels=2, t1d_per_level_scale=2.0,
              t1d_features_per_level=4)
LAYOUTS = {
    "hash3d": ({}, ["spatial", "phenology", "decoder"]),
    "latent": (LATENT, ["spatial", "code", "time", "decoder"]),
    "temporal dropped": (dict(disable_temporal=True), ["spatial", "decoder"]),
    "deformation": (dict(enable_deformation=True, ref_t_for_deformation=0.5),
                    ["deform_grid", "deform_mlp", "spatial", "phenology", "decoder"]),
}


def network(seed=0, **extra):
    torch.manual_seed(seed)
    return M.QRVANetworkTorch(*SIZES, **extra)


def randomise(net, seed):
    return network_fixtures.randomise(net, seed, bound=0.5, decoder_scale=1.0)


def test_defaults_and_config_params():
    net = network()
    params = net.config_params
    assert len(params) == 21
    assert list(params)[:5] == ["n_output_dims", "n_bands", "block_size", "block_pixels",
                                "decoder_output_dim"]
    assert list(params)[-2:] == ["disable_temporal", "temporal_mode"]
    assert params["block_size"] == [1, 1] and params["block_pixels"] == 1
    assert params["decoder_output_dim"] == 4 and params["spatial_dims"] == 2
    assert params["temporal_mode"] == "hash3d" and params["disable_temporal"] is False
    assert net.deformation_spatial_scale is None and net.enc_code is None and net.enc_time is None
    assert not hasattr(net, "enc_deform")
    assert net._decoder_in_dim == 12 + 8

    wide = network(block_size=(2, 3))
    assert (wide._n_output_dims, wide.block_pixels, wide.n_bands) == (24, 6, 4)
    assert wide(torch.rand(5, 3))[0].shape == (5, 24)

    latent = network(**LATENT)
    assert len(latent.config_params) == 31
    assert latent.config_params["code_n_levels"] == 4
    assert latent.config_params["t1d_features_per_level"] == 4
    assert latent.enc_phenology is None and latent._decoder_in_dim == 12 + 8


def test_construction_failures():
    with pytest.raises(TypeError):
        M.QRVANetworkTorch(*SIZES[:13])
    with pytest.raises(TypeError):
        M.QRVANetworkTorch(*SIZES, unknown=1)
    with pytest.raises(AssertionError, match="latent mode: enc_code and enc_time must have equal"):
        network(**{**LATENT, "t1d_features_per_level": 2})
    with pytest.raises(TypeError):
        network(temporal_mode="latent")
    with pytest.raises(IndexError):
        network(block_size=(2,))


def test_temporal_modes():
    assert network(temporal_mode="HASH3D").enc_phenology is not None
    flat = network(disable_temporal=1)
    assert flat.disable_temporal is True and flat.enc_phenology is None
    assert flat._decoder_in_dim == 12
    assert flat.config_params["t_n_levels"] == 4
    # 12 features get 4 columns of 1.0 before the decoder; 16 would get none.
    assert flat.decoder[0].in_features == 16


def test_forward_inputs():
    net = network()
    randomise(net, 1)
    x = torch.rand(40, 3)
    out, offsets = net(x)
    assert out.dtype == torch.float32 and out.shape == (40, 4) and offsets is None
    x4 = torch.cat([x[:, :2], torch.rand(40, 1), x[:, 2:]], 1)
    torch.testing.assert_close(net(x4)[0], out, rtol=0, atol=0)
    torch.testing.assert_close(net(x.double())[0], out, rtol=0, atol=0)
    with pytest.raises(RuntimeError):
        net(torch.rand(4, 2))


def test_spatial_scale_reaches_only_the_space_time_grid():
    net = network()
    randomise(net, 2)
    x = torch.rand(30, 3)
    seen = {}
    net.enc_spatial.register_forward_hook(lambda m, i, o: seen.__setitem__("xy", i[0]))
    net.enc_phenology.register_forward_hook(lambda m, i, o: seen.__setitem__("xyt", i[0]))
    net(x)
    torch.testing.assert_close(seen["xy"], x[:, :2])
    torch.testing.assert_close(seen["xyt"], torch.cat([x[:, :2] * 0.3, x[:, 2:]], 1))


def test_deformation_offsets():
    net = network(enable_deformation=True, ref_t_for_deformation=0.5)
    randomise(net, 3)
    x = torch.rand(20, 3)
    x[:5, 2] = 0.5
    out, offsets = net(x)
    assert offsets.shape == (20, 2)
    assert torch.count_nonzero(offsets[:5]) == 0 and torch.count_nonzero(offsets[5:]) > 0
    net.ref_t_for_deformation = -1.0
    assert torch.count_nonzero(net(x)[1][:5]) > 0
    assert net.deformation_spatial_scale == 0.1 and net._deform_in_dim == 8


def test_latent_time_grid_sees_t_and_zero():
    net = network(**LATENT)
    seen = {}
    net.enc_time.register_forward_hook(lambda m, i, o: seen.__setitem__("t", i[0]))
    x = torch.rand(10, 3)
    net(x)
    torch.testing.assert_close(seen["t"], torch.stack([x[:, 2], torch.zeros(10)], 1))


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_export_then_load_gives_identical_outputs(layout):
    extra, names = LAYOUTS[layout]
    net = network(0, **extra)
    randomise(net, 4)
    comps, got_names = net.export_weight_components()
    assert got_names == names
    assert comps[names.index("spatial")] is net.enc_spatial.hash_table
    buffer = torch.cat([c.detach().reshape(-1) for c in comps] + [torch.rand(7)])

    other = network(1, **extra)
    other.load_weights_from_flat_buffer(buffer.double())
    x = torch.rand(64, 3)
    with torch.no_grad():
        a, b = net(x), other(x)
    torch.testing.assert_close(a[0], b[0], rtol=0, atol=0)
    if b[1] is not None:
        torch.testing.assert_close(a[1], b[1], rtol=0, atol=0)
    for key, value in net.state_dict().items():
        assert torch.equal(value, other.state_dict()[key]), key


def test_export_sizes_and_gradients():
    net = network(block_size=(1, 1))
    comps, names = net.export_weight_components()
    assert [c.numel() for c in comps] == [net.enc_spatial.n_params, net.enc_phenology.n_params,
                                         32 * 32 + 32 * 32 + 16 * 32]
    assert all(c.requires_grad and c.dtype == torch.float32 for c in comps)
    assert names[-1] == "decoder"
    deform = network(enable_deformation=True)
    assert deform.export_weight_components()[0][1].numel() == 2048


def test_short_buffer_raises_before_any_parameter_changes():
    net = network(enable_deformation=True)
    before = {k: v.clone() for k, v in net.state_dict().items()}
    full = flat_buffer(network(5, enable_deformation=True))
    with pytest.raises(RuntimeError, match="too short"):
        net.load_weights_from_flat_buffer(full[:-1])
    for key, value in net.state_dict().items():
        assert torch.equal(value, before[key]), key
    with pytest.raises(AttributeError):
        net.load_weights_from_flat_buffer(full.numpy())


def test_module_behaviour():
    net = network()
    assert {n.split(".")[0] for n, _ in net.named_parameters()} == {"enc_spatial", "enc_phenology",
                                                                     "decoder"}
    assert all(not k.endswith("_tensor") for k in net.state_dict())
    net.to(torch.float64)
    assert net.decoder[0].weight.dtype == torch.float64


class StandIn(torch.nn.Module):
    """A GPU-kernel network stand-in: same call surface, given outputs."""

    def __init__(self, net, shift=0.0):
        super().__init__()
        self.net = net
        self.shift = shift

    def forward(self, x):
        out, offsets = self.net(x)
        return out + self.shift, offsets


def test_verify_against_tcnn(capsys):
    net = network()
    twin = network(9)
    twin.load_weights_from_flat_buffer(flat_buffer(net))
    assert net.verify_against_tcnn(StandIn(twin)) is True
    assert capsys.readouterr().out == "[Verify] MAE=0.000000  MaxErr=0.000000  (PASS)\n"

    # With a zero decoder both outputs are exact: the MAE is 0.25, and a
    # tolerance equal to it fails.
    for m in (net, twin):
        with torch.no_grad():
            m.decoder[-1].weight.zero_()
    assert net.verify_against_tcnn(StandIn(twin, 0.25), n_samples=10, tol=0.25) is False
    assert capsys.readouterr().out == "[Verify] MAE=0.250000  MaxErr=0.250000  (FAIL)\n"

    calls = []
    twin.register_forward_hook(lambda m, i, o: calls.append(i[0].shape))
    net.verify_against_tcnn(StandIn(twin))
    assert calls == [(500, 3)]

    class Single(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.w = torch.nn.Parameter(torch.zeros(1))

        def forward(self, x):
            return (x,)

    with pytest.raises(ValueError, match="not enough values to unpack"):
        net.verify_against_tcnn(Single())
    with pytest.raises(StopIteration):
        net.verify_against_tcnn(torch.nn.ReLU())
