"""An independent numpy rendering of the network's forward pass, for tests.

Written from the formulas of the encoding and the decoder alone (no level
table, index or layout code of the package is used): the float32 level
table, dense and hashed addressing with floored modulo, multilinear
interpolation over the cell corners, the flat weight buffer's block order and
the padded row-major layout of the bias-free MLP. Sums run in float64, so the
package's float32 results are compared against a more exact value.
"""

import math
from dataclasses import dataclass

import numpy as np

PRIMES = (1, 2654435761, 805459861, 3674653429, 2097192037, 1434869437, 2165219737)


@dataclass(frozen=True)
class Level:
    n_verts: int
    scale: float  # maps a coordinate onto the level's vertices
    size: int  # table entries
    hashed: bool
    offset: int  # first float of the level in the grid's table


def pad16(n):
    return (n + 15) // 16 * 16


def level_table(dim, n_levels, n_features, log2_size, base_resolution, per_level_scale):
    """(levels, floats in the grid's table). The scale chain is float32 throughout.

    The logarithm and the power are taken in float64 and rounded to float32,
    which gives the correctly rounded float32 value: numpy's vectorised float32
    exp2 is not correctly rounded on every processor (a last-bit difference
    moves a level's scale)."""
    f32 = np.float32
    log2_scale = f32(math.log2(float(f32(per_level_scale))))
    levels, offset = [], 0
    for level in range(n_levels):
        raw = float(f32(f32(2.0 ** float(f32(f32(level) * log2_scale))) * f32(base_resolution)))
        n_verts = math.ceil(raw)
        vertices = n_verts ** dim
        aligned = (vertices + 7) // 8 * 8
        size = aligned if aligned < 2 ** log2_size else 2 ** log2_size
        levels.append(Level(n_verts, raw - 1.0, size, size < vertices, offset))
        offset += size * n_features
    return levels, offset


def encode(table, levels, n_features, coords):
    """Features (N, levels * n_features) of float32 coordinates (N, dim)."""
    coords = np.asarray(coords, dtype=np.float32)
    n, dim = coords.shape
    out = np.zeros((n, len(levels) * n_features))
    feature = np.arange(n_features)
    for li, lv in enumerate(levels):
        scaled = coords * np.float32(lv.scale) + np.float32(0.5)
        cell = np.floor(scaled)
        frac = (scaled - cell).astype(np.float64)
        cell = cell.astype(np.int64)
        acc = np.zeros((n, n_features))
        for corner in range(2 ** dim):
            step = np.array([(corner >> d) & 1 for d in range(dim)])
            vertex = cell + step
            weight = np.prod(np.where(step == 1, frac, 1.0 - frac), axis=1)
            if lv.hashed:
                index = np.zeros(n, dtype=np.int64)
                for d in range(dim):
                    index ^= (vertex[:, d] * PRIMES[d]) & 0xFFFFFFFF
            else:
                index = sum(vertex[:, d] * lv.n_verts ** d for d in range(dim))
            index = np.mod(index, lv.size)  # floored: negative sums land inside the table
            address = lv.offset + index[:, None] * n_features + feature
            acc += weight[:, None] * np.asarray(table, dtype=np.float64)[address]
        out[:, li * n_features:(li + 1) * n_features] = acc
    return out


def mlp_size(n_in, hidden, n_out, n_hidden):
    if n_hidden == 0:
        return hidden * pad16(n_in)
    return hidden * pad16(n_in) + (n_hidden - 1) * hidden * hidden + pad16(n_out) * hidden


def mlp(flat, n_in, hidden, n_out, n_hidden, features):
    """The bias-free MLP read from its padded layout; ones fill the inputs to pad16(n_in)."""
    flat = np.asarray(flat, dtype=np.float64)
    x = np.concatenate([features, np.ones((features.shape[0], pad16(n_in) - n_in))], axis=1)
    if n_hidden == 0:
        shapes = [(hidden, pad16(n_in), n_out)]
    else:
        shapes = [(hidden, pad16(n_in), hidden)] + [(hidden, hidden, hidden)] * (n_hidden - 1) + \
                 [(pad16(n_out), hidden, n_out)]
    offset = 0
    for k, (rows, cols, used_rows) in enumerate(shapes):
        block = flat[offset:offset + rows * cols].reshape(rows, cols)
        offset += rows * cols
        x = x @ block[:used_rows].T
        if k + 1 < len(shapes):
            x = np.maximum(x, 0.0)
    return x


@dataclass
class Network:
    """The hash3d or temporal-dropped network of a model configuration."""
    config: dict

    def __post_init__(self):
        c = self.config
        bh, bw = c.get("block_size", (1, 1))
        self.n_out = int(c["n_bands"]) * int(bh) * int(bw)
        self.spatial, n_spatial = level_table(2, c["xy_n_levels"], c["xy_features_per_level"], c["xy_hash_size"],
                                              c["xy_base_resolution"], c["xy_per_level_scale"])
        self.blocks = [("spatial", n_spatial)]
        self.n_in = c["xy_n_levels"] * c["xy_features_per_level"]
        self.temporal = None
        if not c.get("disable_temporal", False):
            self.temporal, n_t = level_table(3, c["t_n_levels"], c["t_features_per_level"], c["t_hash_size"],
                                             c["t_base_resolution"], c["t_per_level_scale"])
            self.blocks.append(("phenology", n_t))
            self.n_in += c["t_n_levels"] * c["t_features_per_level"]
        self.blocks.append(("decoder", mlp_size(self.n_in, c["decoder_hidden"], self.n_out, c["n_hidden_layers"])))
        self.n_params = sum(size for _, size in self.blocks)

    def random_weights(self, seed, decoder_scale=0.3):
        """A flat buffer: grid tables uniform in [-1, 1], decoder weights scaled down."""
        w = np.random.default_rng(seed).uniform(-1.0, 1.0, self.n_params).astype(np.float32)
        w[self.n_params - self.blocks[-1][1]:] *= np.float32(decoder_scale)
        return w

    def forward(self, flat, coords):
        c = self.config
        flat = np.asarray(flat, dtype=np.float32)
        assert flat.size == self.n_params
        coords = np.asarray(coords, dtype=np.float32)
        offset = self.blocks[0][1]
        features = [encode(flat[:offset], self.spatial, c["xy_features_per_level"], coords[:, :2])]
        if self.temporal is not None:
            size = self.blocks[1][1]
            space_time = coords[:, :3].copy()
            space_time[:, :2] *= np.float32(c["spatial_scale"])
            features.append(encode(flat[offset:offset + size], self.temporal, c["t_features_per_level"], space_time))
            offset += size
        return mlp(flat[offset:], self.n_in, c["decoder_hidden"], self.n_out, c["n_hidden_layers"],
                   np.concatenate(features, axis=1))
