"""The model configuration read one way by every binding that takes one (the
trainer, the field core, the extension's CPU decoder and FieldDecoder), and the
network's constructor parameters bound as a Python signature binds them."""

import inspect
import json

import numpy as np
import pytest

import quorlib._native as native
from quorlib.encoder.native_trainer import NativeTrainer
from quorlib.models import _field_core
from quorlib.reader import field_decoder as fd

BASE = dict(type="QRVANetwork", n_bands=2, xy_hash_size=10, xy_base_resolution=8, xy_n_levels=3,
            xy_per_level_scale=1.5, xy_features_per_level=2, t_hash_size=10, t_base_resolution=4,
            t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=0.3,
            decoder_hidden=16, n_hidden_layers=1, norm_mode=3)

# Each reader of a configuration mapping, giving the width of one output row.
READERS = {
    "NativeTrainer": lambda c: NativeTrainer(c).output_dim,
    "_field_core.Field": lambda c: _field_core.Field(c).output_dim,
    "_native.FieldDecoder": lambda c: native.FieldDecoder(json.dumps(c)).output_dim,
    "field_decoder.FieldDecoder": lambda c: fd.FieldDecoder(c, "cpu").out_dim,
}


def without(*keys, **changes):
    return {k: v for k, v in dict(BASE, **changes).items() if k not in keys}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("config, output_dim", [
    (BASE, 2),
    (without("n_bands", n_output_dims=5), 5),
    (dict(BASE, n_output_dims=5), 2),  # n_bands wins
    (dict(BASE, block_size=None), 2),
    (without("block_size"), 2),
    (dict(BASE, block_size=[2, 3]), 12),
    (dict(BASE, block_size=(2, 3, 7)), 12),
    (without("t_hash_size", "t_n_levels", disable_temporal=True), 2),
    (dict(BASE, unrelated=[{"nested": None}]), 2),
], ids=["base", "n_output_dims", "both band keys", "block_size None", "no block_size", "block 2x3",
        "block tuple of three", "temporal dropped", "unrelated key"])
def test_configuration_read_alike(reader, config, output_dim):
    assert READERS[reader](config) == output_dim


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("config, error, message", [
    (dict(BASE, decoder_hidden=0), ValueError, "decoder_hidden must be positive"),
    (dict(BASE, n_hidden_layers=-1), ValueError, "n_hidden_layers must not be negative"),
    (dict(BASE, decoder_hidden="16"), TypeError, "decoder_hidden must be a number, not str"),
    (dict(BASE, block_size=[2]), ValueError, "block_size must be a list of two integers"),
    (dict(BASE, block_size=2), ValueError, "block_size must be a list of two integers"),
    (dict(BASE, n_bands=2**40), ValueError, "n_bands is out of range"),
    (without("xy_n_levels"), KeyError,
     "model configuration has no 'xy_n_levels'; available: ['type', 'n_bands', 'xy_hash_size', "
     "'xy_base_resolution', 'xy_per_level_scale', 'xy_features_per_level', 't_hash_size', "
     "'t_base_resolution', 't_n_levels', 't_per_level_scale', 't_features_per_level', 'spatial_scale', "
     "'decoder_hidden', 'n_hidden_layers', 'norm_mode']"),
    ({"n_bands": 1, "norm_mode": 3}, KeyError,
     "model configuration has no 'xy_hash_size'; available: ['n_bands', 'norm_mode']"),
    ({"norm_mode": 3}, KeyError,
     "model configuration has no 'n_bands' (nor 'n_output_dims'); available: ['norm_mode']"),
], ids=["decoder_hidden 0", "negative layers", "size as text", "short block", "scalar block", "huge band count",
        "missing grid key", "missing first grid key", "no band count"])
def test_configuration_refused_alike(reader, config, error, message):
    with pytest.raises(error) as caught:
        READERS[reader](config)
    assert caught.value.args[0] == message


@pytest.mark.parametrize("reader", ["NativeTrainer", "_field_core.Field"])
def test_mapping_values_convert_as_python_converts_them(reader):
    """Values that JSON cannot hold (numpy scalars and arrays) convert as int()
    and float() do; values of keys that are not read are never touched."""
    config = dict(BASE, n_bands=np.int64(2), xy_base_resolution=np.float32(8), block_size=np.array([2, 1]),
                  disable_temporal=np.bool_(False), unread=object())
    assert READERS[reader](config) == 4
    with pytest.raises(TypeError, match="int\\(\\) argument must be"):
        READERS[reader](dict(BASE, xy_n_levels=object()))


def test_profile_check_reads_only_its_keys():
    fd.validate_native_config(dict(BASE, unread=object(), xy_n_levels=object()))
    fd.validate_native_config({"spatial_dims": np.int64(2), "norm_mode": np.float64(3.0),
                               "enable_deformation": np.bool_(False)})
    with pytest.raises(fd.NativeCapabilityError) as caught:
        fd.validate_native_config({"type": 7, "spatial_dims": np.int32(3), "temporal_mode": b"latent"})
    assert str(caught.value) == ("Native V1 cannot interpret model type '7', spatial_dims=3, "
                                 "temporal_mode=\"b'latent'\"; this native-only build supports norm_mode=3 "
                                 "hash3d models only.")


# ---------------------------------------------------------------- constructor parameters

@pytest.fixture(scope="module")
def M():
    pytest.importorskip("torch")
    from quorlib.models import QRVANetworkTorch
    return QRVANetworkTorch


class Reference:
    """The network's constructor signature written out: Python's own binding is the reference."""

    def __init__(self, n_output_dims, xy_hash_size, xy_base_resolution, xy_n_levels, xy_per_level_scale,
                 xy_features_per_level, t_hash_size, t_base_resolution, t_n_levels, t_per_level_scale,
                 t_features_per_level, spatial_scale, decoder_hidden, n_hidden_layers, spatial_dims=2,
                 enable_deformation=False, ref_t_for_deformation=-1.0, disable_temporal=False, block_size=(1, 1),
                 temporal_mode="hash3d", code_hash_size=None, code_base_resolution=None, code_n_levels=None,
                 code_per_level_scale=None, code_features_per_level=None, t1d_hash_size=None,
                 t1d_base_resolution=None, t1d_n_levels=None, t1d_per_level_scale=None,
                 t1d_features_per_level=None):
        pass


SIZES = (2, 10, 8, 3, 1.5, 2, 10, 4, 2, 1.5, 2, 0.3, 16, 1)


def test_signature_is_the_reference(M):
    assert inspect.signature(M.QRVANetworkTorch) == inspect.signature(Reference)
    assert inspect.signature(M.QRVANetworkTorch.__init__) == inspect.signature(Reference.__init__)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (SIZES[:13], {}),
    (SIZES[:11], {}),
    (SIZES[:10], {"n_hidden_layers": 1}),
    (SIZES * 3, {}),
    (SIZES * 3, {"bogus": 1}),
    (SIZES, {"xy_hash_size": 1}),
    (SIZES * 3, {"t1d_n_levels": 1}),
    (SIZES, {"self": 1}),
    ((), {"bogus": 1, "n_output_dims": 2}),
], ids=["nothing", "one missing", "three missing", "keyword and missing", "too many", "unknown keyword first",
        "repeated", "repeated before too many", "self by keyword", "unknown among keywords"])
def test_call_errors_are_pythons(M, args, kwargs):
    with pytest.raises(TypeError) as expected:
        Reference(*args, **kwargs)
    with pytest.raises(TypeError) as caught:
        M.QRVANetworkTorch(*args, **kwargs)
    assert str(caught.value) == str(expected.value).replace("Reference.", "QRVANetworkTorch.")


def test_arguments_by_position_keyword_and_default(M):
    names = list(inspect.signature(Reference).parameters)
    by_keyword = M.QRVANetworkTorch(**dict(zip(names, SIZES)), block_size=[2, 1], temporal_mode="hash3d")
    by_position = M.QRVANetworkTorch(*SIZES, 2, False, -1.0, False, (2, 1))
    defaults = M.QRVANetworkTorch(*SIZES)
    assert by_keyword.config_params == by_position.config_params
    assert by_keyword.block_size == (2, 1) and defaults.block_size == (1, 1)
    assert defaults.ref_t_for_deformation == -1.0 and defaults.spatial_dims == 2
    assert defaults.temporal_mode == "hash3d" and defaults.enable_deformation is False
