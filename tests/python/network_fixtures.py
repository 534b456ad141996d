"""Networks, weights and coordinates shared by the model and decoder tests."""

import numpy as np
import torch

from quorlib.models.QRVANetworkTorch import QRVANetworkTorch

# Model configuration keys that are not constructor parameters of the network.
_NOT_PARAMETERS = ("type", "norm_mode", "train_mode", "block_pixels", "decoder_output_dim", "n_output_dims")


def network_of(config):
    """QRVANetworkTorch built from a model configuration (fresh weights)."""
    keys = {k: v for k, v in config.items() if k not in _NOT_PARAMETERS}
    n_bands = keys.pop("n_bands")
    if "block_size" in keys:
        keys["block_size"] = tuple(keys["block_size"])
    return QRVANetworkTorch(n_bands, **keys)


def randomise(net, seed, bound=1.0, decoder_scale=0.3):
    """Every parameter uniform in [-bound, bound] from a seeded generator, the
    decoder's linear weights then multiplied by decoder_scale (which keeps the
    outputs of order 1)."""
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for p in net.parameters():
            p.uniform_(-bound, bound, generator=gen)
        if decoder_scale != 1.0:
            for m in net.decoder.modules():
                if isinstance(m, torch.nn.Linear):
                    m.weight.mul_(decoder_scale)
    return net


def flat_buffer(net):
    """The network's flat weight buffer as a float32 tensor."""
    comps, _ = net.export_weight_components()
    return torch.cat([c.detach().reshape(-1) for c in comps])


def flat_weights(net):
    """The network's flat weight buffer as a float32 numpy array."""
    return flat_buffer(net).numpy()


def random_weights(n, seed=0, bound=0.5):
    """n float32 values uniform in [-bound, bound]."""
    return np.random.default_rng(seed).uniform(-bound, bound, n).astype(np.float32)


def coordinates(n, seed):
    """n rows of (x, y, t), mostly in [-0.05, 1.05], the first four at corners and outside."""
    gen = torch.Generator().manual_seed(seed)
    x = torch.rand(n, 3, generator=gen) * 1.1 - 0.05
    x[:4] = torch.tensor([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [0.5, 0.25, 0.125], [-0.3, 1.2, 0.5]])
    return x
