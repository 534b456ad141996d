"""packed_weights, PackedWeights and the float32 decode of weights payloads."""

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

from quorlib.reader.reader import QRVAReader
from quorlib.reader.weight_packing import PackedWeights, packed_weights

from weights_reference import dequantize, write_payload

decode_raw = QRVAReader._decode_weights_from_raw


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


WORKED = {"mode": "int8_per_tensor_f16dec", "sizes": [6, 2], "scales": [2.0, 4.0], "decoder_size": 4}


def test_worked_example():
    raw = bytes(range(8)) + np.array([1.5, -2.0, 0.25, 0.0], "<f2").tobytes()
    p = packed_weights(raw, WORKED)
    assert p.recipe == [0, 0, 6, 0, bits(0.5), 6, 6, 2, 0, bits(0.25), 8, 8, 4, 2, bits(1.0)]
    assert (p.count, p.nbytes, p.raw) == (12, 48, raw)
    assert p.info == WORKED and p.info is not WORKED
    expected = [0, 0.5, 1, 1.5, 2, 2.5, 1.5, 1.75, 1.5, -2.0, 0.25, 0.0]
    np.testing.assert_array_equal(p.decode(), np.array(expected, np.float32))
    assert p.decode().dtype == np.float32 and p.decode() is not p.decode()


@pytest.mark.parametrize("info, raw_len, segments, count", [
    ({}, 10, [(0, 0, 5, 2, 1.0)], 5),
    ({"scale": 4.0}, 10, [(0, 0, 5, 2, 0.25)], 5),
    ({"mode": "int8", "scale": 2.0}, 3, [(0, 0, 3, 0, 0.5)], 3),
    ({"mode": "int16"}, 4, [(0, 0, 2, 1, 1.0)], 2),
    ({"mode": "int16_per_tensor", "sizes": [1, 2], "scales": [1.0, 8.0]}, 6,
     [(0, 0, 1, 1, 1.0), (2, 1, 2, 1, 0.125)], 3),
    ({"mode": "int16_per_tensor_f16dec", "sizes": [3], "scales": [0.5], "decoder_size": 1}, 8,
     [(0, 0, 3, 1, 2.0), (6, 3, 1, 2, 1.0)], 4),
    ({"mode": "int8_per_tensor", "sizes": [], "scales": []}, 0, [], 0),
    # sizes and scales are converted like int() and float() do
    ({"mode": "int8_per_tensor", "sizes": ["2", 1.9], "scales": ["4", 1]}, 3,
     [(0, 0, 2, 0, 0.25), (2, 2, 1, 0, 1.0)], 3),
])
def test_recipes(info, raw_len, segments, count):
    p = packed_weights(bytes(raw_len), info)
    assert p.recipe == [v for seg in segments for v in (*seg[:4], bits(seg[4]))]
    assert p.count == count == len(p.decode())


def test_segment_limits_are_inclusive():
    info = {"mode": "int8_per_tensor", "sizes": [1] * 64, "scales": [1.0] * 64}
    assert len(packed_weights(bytes(64), info).recipe) == 320
    info = {"mode": "int8_per_tensor", "sizes": [1] * 65, "scales": [1.0] * 65}
    with pytest.raises(ValueError, match="^Quantized recipe does not match the payload$"):
        packed_weights(bytes(65), info)


UNSUPPORTED = "Unsupported GPU quantization mode: "
INVALID = "Invalid quantization segment size or scale"
MISMATCH = "Quantized recipe does not match the payload"


@pytest.mark.parametrize("raw_len, info, error, message", [
    (4, {"mode": "INT8"}, ValueError, UNSUPPORTED + "INT8"),
    (4, {"mode": 8}, ValueError, UNSUPPORTED + "8"),
    (4, {"mode": None}, ValueError, UNSUPPORTED + "None"),
    (4, {"mode": "int8_per_tensor", "scales": [1.0]}, KeyError, "sizes"),
    (4, {"mode": "int8_per_tensor", "sizes": [4]}, KeyError, "scales"),
    (4, {"mode": "int8_per_tensor", "sizes": [2, 2], "scales": [1.0]}, ValueError,
     "Quantization sizes and scales differ in length"),
    (4, {"mode": "int8_per_tensor", "sizes": ["x"], "scales": [1.0]}, ValueError, "invalid literal"),
    (4, {"mode": "int8_per_tensor", "sizes": [None], "scales": [1.0]}, TypeError, "int"),
    (4, {"mode": "int8_per_tensor", "sizes": [4], "scales": ["x"]}, ValueError, "could not convert"),
    (4, {"mode": "int8_per_tensor_f16dec", "sizes": [2], "scales": [1.0]}, KeyError, "decoder_size"),
    (4, {"mode": "int8_per_tensor_f16dec", "sizes": [2], "scales": [1.0], "decoder_size": "x"}, ValueError,
     "invalid literal"),
    (3, {"mode": "float16"}, ValueError, "Unaligned quantized payload"),
    (3, {"mode": "int16"}, ValueError, "Unaligned quantized payload"),
    (4, {"mode": "int8", "scale": "x"}, ValueError, "could not convert"),
    (0, {"mode": "int8"}, ValueError, INVALID),
    (4, {"mode": "int8", "scale": 0.0}, ValueError, INVALID),
    (4, {"mode": "int8", "scale": -1.0}, ValueError, INVALID),
    (4, {"mode": "int8", "scale": float("nan")}, ValueError, INVALID),
    (4, {"mode": "int8", "scale": float("inf")}, ValueError, INVALID),
    (4, {"mode": "int8_per_tensor", "sizes": [0, 4], "scales": [1.0, 1.0]}, ValueError, INVALID),
    (4, {"mode": "int8_per_tensor", "sizes": [-1, 5], "scales": [1.0, 1.0]}, ValueError, INVALID),
    (4, {"mode": "int8", "scale": 1e-39}, ValueError, "Nonfinite quantization multiplier"),
    (5, {"mode": "int8_per_tensor_f16dec", "sizes": [3], "scales": [1.0], "decoder_size": 1}, ValueError,
     "Unaligned 16-bit weight segment"),
    (17, WORKED, ValueError, MISMATCH),
    (15, WORKED, ValueError, MISMATCH),
    (4, {"mode": "int8_per_tensor", "sizes": [4, 2**32], "scales": [1.0, 1.0]}, ValueError, MISMATCH),
    # a size beyond 64 bits keeps its parity: the float16 segment after it is still unaligned
    (4, {"mode": "int8_per_tensor_f16dec", "sizes": [2**70 + 1], "scales": [1.0], "decoder_size": 1},
     ValueError, "Unaligned 16-bit weight segment"),
])
def test_errors(raw_len, info, error, message):
    before = dict(info)
    with pytest.raises(error, match=message if error is not KeyError else None) as exc:
        packed_weights(bytes(raw_len), info)
    if error is KeyError:
        assert exc.value.args == (message,)
    elif message in (UNSUPPORTED + "INT8", INVALID, MISMATCH, "Unaligned quantized payload"):
        assert str(exc.value) == message
    assert info == before


@pytest.mark.parametrize("raw, info, name", [
    (bytearray(4), {}, "raw"), (None, {}, "raw"), (b"ab", [("mode", "float16")], "info"), (b"ab", None, "info"),
])
def test_argument_types(raw, info, name):
    with pytest.raises(TypeError, match=f"^{name} must be"):
        packed_weights(raw, info)


def test_record():
    info = {"mode": "float16"}
    p = packed_weights(b"\0\0", info)
    info["mode"] = "int8"
    assert p.info == {"mode": "float16"}
    assert p == PackedWeights(b"\0\0", {"mode": "float16"}, [0, 0, 1, 2, bits(1.0)], 1)
    assert p == PackedWeights(raw=b"\0\0", info={"mode": "float16"}, recipe=p.recipe, count=1)
    assert p != PackedWeights(b"\0\0", {"mode": "float16"}, p.recipe, 2)
    with pytest.raises(TypeError):
        PackedWeights(b"", {}, [])


def test_reader_loads_at_first_decode():
    code = (
        "import sys\n"
        "from quorlib.reader.weight_packing import packed_weights\n"
        "p = packed_weights(b'\\0<', {})\n"
        "assert 'quorlib.reader.reader' not in sys.modules\n"
        "assert p.decode().tolist() == [1.0]\n"
        "assert 'quorlib.reader.reader' in sys.modules\n"
    )
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    subprocess.run([sys.executable, "-c", code], check=True, cwd=root)


# ---- the float32 decode of the reader ----

def components(seed, sizes=(40, 24, 17)):
    rng = np.random.default_rng(seed)
    return [rng.normal(0, 0.3, n).astype(np.float32) for n in sizes], ["spatial", "phenology", "decoder"]


@pytest.mark.parametrize("bit", [8, 16, 32])
@pytest.mark.parametrize("sizes", [(40, 24, 17), (7, 17), (5,)])  # odd int8 totals; a decoder alone
def test_decode_reads_the_writer_layout(bit, sizes):
    comps, names = components(bit, sizes)
    raw, info = write_payload(comps, names[-len(sizes):], bit)
    got = decode_raw(raw, info)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, dequantize(raw, info))
    bound = {8: 0.3 * 4 / 127, 16: 0.3 * 4 / 32767, 32: 1e-3}[bit]
    np.testing.assert_allclose(got, np.concatenate(comps), atol=bound, rtol=1e-3)


def test_decode_of_the_writer_example():
    raw = bytes.fromhex("7FC000003C00C0")  # codes 127, -64, 0; float16 1.0, -2.0 at the odd offset 3
    info = {"mode": "int8_per_tensor_f16dec", "scales": [127 / 0.500000001], "sizes": [3],
            "components": ["spatial"], "decoder_size": 2, "decoder_name": "decoder"}
    m = np.float32(1 / (127 / 0.500000001))
    np.testing.assert_array_equal(decode_raw(raw, info), np.array([127 * m, -64 * m, 0, 1, -2], np.float32))
    with pytest.raises(ValueError, match="Unaligned 16-bit weight segment"):
        packed_weights(raw, info)  # the device recipe refuses what the host decode reads


@pytest.mark.parametrize("info, raw, expected", [
    ({"mode": "int8", "scale": 2.0}, bytes([1, 255]), [0.5, -0.5]),
    ({"mode": "int16", "scale": 4.0}, struct.pack("<hh", 8, -4), [2.0, -1.0]),
    ({"mode": "float16", "scale": 0.5}, np.array([1.5], "<f2").tobytes(), [3.0]),
    ({}, np.array([0.25], "<f2").tobytes(), [0.25]),
    ({"mode": "int16_per_tensor", "sizes": [1, 1], "scales": [1.0, 2.0]}, struct.pack("<hh", 3, 3), [3.0, 1.5]),
    ({"mode": "int8", "scale": 2.0}, b"", []),
])
def test_decode_of_every_mode(info, raw, expected):
    np.testing.assert_array_equal(decode_raw(raw, info), np.array(expected, np.float32))
    np.testing.assert_array_equal(decode_raw(memoryview(raw), info), np.array(expected, np.float32))


@pytest.mark.parametrize("raw_len, info, message", [
    (16, {"mode": "int4"}, "^Unsupported quantization mode: int4$"),
    (17, WORKED, "describes 16 payload bytes, but the weights payload holds 17"),
    (3, {"mode": "int16"}, "^Unaligned quantized payload$"),
    (4, {"mode": "int8", "scale": 0}, "^Invalid quantization segment size or scale$"),
])
def test_decode_errors(raw_len, info, message):
    with pytest.raises(ValueError, match=message):
        decode_raw(bytes(raw_len), info)


def test_decode_of_a_hostile_size_allocates_nothing():
    info = {"mode": "int8_per_tensor", "sizes": [2**62], "scales": [1.0]}
    with pytest.raises(ValueError, match="describes 4611686018427387904 payload bytes"):
        decode_raw(b"\0" * 8, info)
