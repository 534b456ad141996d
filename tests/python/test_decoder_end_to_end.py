"""From a trained-looking network to decoded values: QRVANetworkTorch weights,
quantized in each mode of the weights section, stored in a chunk blob,
prepared and evaluated by FieldDecoder on the CPU."""

import numpy as np
import pytest
import torch

from quorlib.format.chunk_codec import ChunkMeta, QuantizationInfo, write_chunk_bytes
from quorlib.reader.field_decoder import FieldDecoder
from quorlib.reader.preparation import PreparedChunk, prepare_chunk
from quorlib.reader.weight_packing import PackedWeights
from quorlib.utils.compression import fast_compress

from network_fixtures import network_of, randomise
from weights_reference import SMALL_CONFIG, dequantize, write_payload

LAYOUTS = {
    "hash3d": {},
    "block 2x2, one hidden layer": dict(block_size=[2, 2], n_bands=2, n_hidden_layers=1, decoder_hidden=16),
    "temporal dropped": dict(disable_temporal=True),
}
# Largest output error allowed per mode, for outputs of order 1.
TOLERANCE = {8: 1e-2, 16: 1e-3, 32: 1e-3}


def network(config):
    return randomise(network_of(config), 3)


def stored_chunk(net, config, bit):
    comps, names = net.export_weight_components()
    raw, info = write_payload([c.detach().numpy() for c in comps], names, bit)
    meta = ChunkMeta(dict(config, **net.config_params), QuantizationInfo.from_dict(info), [[0.0, 1.0]])
    return write_chunk_bytes(meta, fast_compress(raw), b""), raw, info


def torch_out(net, coords):
    with torch.no_grad():
        return net(torch.from_numpy(coords))[0].numpy()


@pytest.fixture(scope="module", params=sorted(LAYOUTS))
def layout(request):
    config = dict(SMALL_CONFIG, **LAYOUTS[request.param])
    return config, network(config)


COORDS = np.random.default_rng(11).random((500, 3)).astype(np.float32)


@pytest.mark.parametrize("bit", [8, 16, 32])
def test_stored_chunk_decodes_to_the_network(layout, bit):
    config, net = layout
    blob, raw, info = stored_chunk(net, config, bit)
    prep = prepare_chunk(blob, 1 << 30)
    assert isinstance(prep, PreparedChunk)
    decoder = FieldDecoder(prep.sections.chunk_meta.model_config, "cpu")
    assert decoder.load_weights(prep.weights) == prep.weights.size
    got = decoder.forward(COORDS)
    assert got.shape == (len(COORDS), decoder.out_dim) and got.dtype == np.float32

    # The stored weights, exactly: the network loaded with the dequantised buffer.
    stored = network(config)
    stored.load_weights_from_flat_buffer(torch.from_numpy(dequantize(raw, info)))
    np.testing.assert_allclose(got, torch_out(stored, COORDS), rtol=1e-4, atol=1e-5)
    # The trained weights, within the quantisation error of the mode.
    assert np.max(np.abs(got - torch_out(net, COORDS))) < TOLERANCE[bit]

    # The packed path expands the same payload in the decoder: identical values.
    packed = prepare_chunk(blob, 1 << 30, quantized=True)
    assert isinstance(packed.weights, PackedWeights)
    direct = FieldDecoder(prep.sections.chunk_meta.model_config, "cpu")
    direct.load_weights(packed.weights)
    np.testing.assert_array_equal(direct.forward(COORDS), got)

    # A WGPU request on this machine decodes on the CPU, silently, with the same values.
    gpu = FieldDecoder(prep.sections.chunk_meta.model_config, "wgpu")
    gpu.load_weights(packed.weights)
    assert gpu.device == "cpu" and gpu.fallback_reason
    np.testing.assert_array_equal(gpu.forward(COORDS), got)


def test_window_is_the_grid_of_pixel_centres(layout):
    config, net = layout
    blob, _, _ = stored_chunk(net, config, 16)
    prep = prepare_chunk(blob, 1 << 30)
    decoder = FieldDecoder(prep.sections.chunk_meta.model_config)
    decoder.load_weights(prep.weights)
    off_c, off_r, div_w, div_h, width, n, t = 5, 2, 40.0, 30.0, 7, 45, 0.375
    k = np.arange(n)
    coords = np.stack([(off_c + k % width + 0.5) / div_w, (off_r + k // width + 0.5) / div_h,
                       np.full(n, t)], axis=1).astype(np.float32)
    window = decoder.forward_window(off_c, off_r, div_w, div_h, width, n, t)
    np.testing.assert_array_equal(window, decoder.forward(coords))
    np.testing.assert_allclose(window, torch_out(network_with(config, prep.weights), coords), rtol=1e-4, atol=1e-5)
    assert decoder.forward_window(0, 0, 1.0, 1.0, 3, 0, 0.0).shape == (0, decoder.out_dim)


def network_with(config, flat):
    net = network(config)
    net.load_weights_from_flat_buffer(torch.from_numpy(flat))
    return net
