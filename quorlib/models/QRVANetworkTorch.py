"""The reference network of a chunk's neural field, on LibTorch.

Multiresolution hash-grid encodings followed by a bias-free MLP decoder, in
the flat weight layout shared with the GPU-kernel network and the native
decoders. The classes here are the torch.nn.Module shells that torch needs;
their numerics are compiled ATen code in ``_qrva_torch_ops``.
"""

import torch
from torch import nn

from quorlib.models import _qrva_torch_ops as _ops


class _HashGridTorch(nn.Module):
    """One multiresolution hash-grid encoding."""

    PRIMES = list(_ops.HASH_PRIMES)

    def __init__(self, dim, n_levels, n_features_per_level, log2_hashmap_size, base_resolution,
                 per_level_scale):
        super().__init__()
        _ops.grid_init(self, dim, n_levels, n_features_per_level, log2_hashmap_size,
                       base_resolution, per_level_scale)

    @property
    def output_dim(self):
        return self.n_levels * self.n_features_per_level

    @property
    def n_params(self):
        return self.hash_table.numel()

    @property
    def params(self):
        return self.hash_table

    def forward(self, coords):
        return self._interp_all_levels(coords)

    def _interp_all_levels(self, coords):
        return _ops.grid_interp_all_levels(self, coords)

    def _interp(self, coords, level):
        return _ops.grid_interp(self, coords, level)

    def _hash_index(self, c, table_size):
        return _ops.hash_index(c, table_size)

    def _hash_index_batched(self, c, table_size):
        return _ops.hash_index_batched(c, table_size)

    def _ravel_index(self, c, n_verts):
        return _ops.ravel_index(c, n_verts, self.dim)

    def _ravel_index_batched(self, c, n_verts):
        return _ops.ravel_index_batched(c, n_verts)


def _make_grid(dim, n_levels, nf, log2_hash, base_res, scale):
    return _HashGridTorch(dim=dim, n_levels=n_levels, n_features_per_level=nf,
                          log2_hashmap_size=log2_hash, base_resolution=base_res,
                          per_level_scale=scale)


def _out_dim(grid):
    return grid.output_dim


def _load_hash_from_flat(grid, flat):
    return _ops.load_hash_from_flat(grid, flat)


def _pad16(x):
    return _ops.pad16(x)


def _build_mlp(in_dim, hidden_dim, out_dim, n_hidden):
    return _ops.build_mlp(in_dim, hidden_dim, out_dim, n_hidden)


def _flatten_mlp_to_tcnn(seq, n_input_dims, n_output_dims, width):
    return _ops.flatten_mlp(seq, n_input_dims, n_output_dims, width)


def _load_mlp_from_flat(seq, flat, n_input_dims, n_output_dims, width, n_hidden_layers):
    return _ops.load_mlp_from_flat(seq, flat, n_input_dims, n_output_dims, width)


class QRVANetworkTorch(nn.Module):
    """The neural field of one chunk: coordinate rows to normalised band values."""

    def __init__(self, *args, **kwargs):
        values = _ops.network_arguments(args, kwargs)
        super().__init__()
        _ops.network_init(self, values)

    __init__.__signature__ = _ops.network_signature()

    def forward(self, x):
        return _ops.network_forward(self, x)

    def export_weight_components(self):
        return _ops.export_weight_components(self)

    def load_weights_from_flat_buffer(self, buffer):
        _ops.load_weights_from_flat_buffer(self, buffer)

    def verify_against_tcnn(self, tcnn_model, n_samples=500, tol=0.01):
        return _ops.verify_against_tcnn(self, tcnn_model, n_samples, tol)
