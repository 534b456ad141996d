"""prepare_chunk: the memory estimate, the refusal paths and the prepared record."""

import numpy as np
import pytest

from quorlib.format.chunk_codec import ChunkMeta, QuantizationInfo, write_chunk_bytes
from quorlib.reader.preparation import PreparedChunk, prepare_chunk
from quorlib.reader.weight_packing import PackedWeights
from quorlib.utils.compression import fast_compress

from weights_reference import dequantize, write_payload


def blob_of(weights_section, info):
    meta = ChunkMeta({"type": "QRVANetwork"}, QuantizationInfo.from_dict(info), [[0.0, 1.0]])
    return write_chunk_bytes(meta, weights_section, b"\x00mask")


def chunk(bit, sizes=(64, 32, 20), seed=0):
    rng = np.random.default_rng(seed)
    comps = [rng.normal(0, 0.2, n).astype(np.float32) for n in sizes]
    raw, info = write_payload(comps, ["spatial", "phenology", "decoder"][-len(sizes):], bit)
    return blob_of(fast_compress(raw), info), raw, info


def frame_without_size(payload):
    # One zstd frame whose header leaves the content size out: a 1 KiB window
    # and one raw block.
    assert len(payload) < 1024
    header = (1 | (len(payload) << 3)).to_bytes(3, "little")
    return b"\x28\xb5\x2f\xfd\x00\x00" + header + payload


HUGE = 1 << 40


@pytest.mark.parametrize("bit, quantized, factor", [
    (8, False, 6), (8, True, 1), (16, False, 4), (16, True, 1), (32, False, 4), (32, True, 1),
])
def test_estimate_admits_exactly_the_budget(bit, quantized, factor):
    blob, raw, info = chunk(bit)
    estimate = 2 * len(blob) + factor * len(raw)
    assert prepare_chunk(blob, estimate - 1, quantized=quantized) is blob
    assert prepare_chunk(blob, estimate - 0.1, quantized=quantized) is blob  # int() truncates
    prep = prepare_chunk(blob, estimate + 0.9, quantized=quantized)
    assert isinstance(prep, PreparedChunk)
    assert (prep.payload_bytes, prep.estimated_peak_bytes, prep.weights_raw) == (len(blob), estimate, raw)
    assert prep.sections.chunk_meta.quantization_info.to_dict()["mode"] == info["mode"]
    assert prep.sections.mask_bytes == b"\x00mask"
    if quantized:
        assert isinstance(prep.weights, PackedWeights) and prep.weights.raw == prep.weights_raw
        assert prep.weights.info == prep.sections.chunk_meta.quantization_info.to_dict()
    else:
        assert prep.weights.dtype == np.float32
        np.testing.assert_array_equal(prep.weights, dequantize(raw, info))


def test_doubled_blob_is_tested_first_without_parsing():
    junk = b"not a chunk blob"
    assert prepare_chunk(junk, 2 * len(junk) - 1) is junk
    with pytest.raises(ValueError, match="chunk blob"):
        prepare_chunk(junk, 2 * len(junk))  # exactly twice the length passes and is parsed


def refusals():
    blob, raw, info = chunk(8)
    no_size = blob_of(frame_without_size(raw[:100]), info)
    not_zstd = blob_of(b"\x00" * 32, info)
    bad = dict(info, sizes=info["sizes"][:-1], scales=info["scales"][:-1])
    mismatched = blob_of(fast_compress(raw), bad)
    odd_raw, odd_info = write_payload([np.ones(3, np.float32), np.ones(2, np.float32)], ["spatial", "decoder"], 8)
    odd = blob_of(fast_compress(odd_raw), odd_info)
    return {
        "budget below twice the blob": (blob, 2 * len(blob) - 1, False),
        "estimate over the budget": (blob, 2 * len(blob) + 6 * len(raw) - 1, False),
        "undeclared content size": (no_size, HUGE, False),
        "unreadable frame header": (not_zstd, HUGE, False),
        "payload does not match its information": (mismatched, HUGE, True),
        "float16 decoder at an odd offset": (odd, HUGE, True),
    }


@pytest.mark.parametrize("case", sorted(refusals()))
def test_refusals_return_the_same_blob(case):
    blob, budget, quantized = refusals()[case]
    assert prepare_chunk(blob, budget, quantized=quantized) is blob


def test_errors_that_pass_on():
    blob, raw, info = chunk(16)
    with pytest.raises(ValueError, match="trailing bytes"):
        prepare_chunk(blob + b"x", HUGE)
    no_key = blob_of(fast_compress(raw), {"mode": "int16_per_tensor_f16dec", "sizes": info["sizes"],
                                          "scales": info["scales"]})
    with pytest.raises(KeyError):
        prepare_chunk(no_key, HUGE, quantized=True)  # only invalid values mean "cannot be packed"
    bad = dict(info, sizes=info["sizes"][:-1], scales=info["scales"][:-1])
    with pytest.raises(ValueError, match="payload"):
        prepare_chunk(blob_of(fast_compress(raw), bad), HUGE)  # the float32 decode raises


def with_declared_size(frame, size):
    # Rewrites a zstd frame header to declare `size` bytes (8-byte field, single segment).
    fhd = frame[4]
    fcs_len = (1 if fhd & 0x20 else 0, 2, 4, 8)[fhd >> 6]
    header_len = 5 + (0 if fhd & 0x20 else 1) + (0, 1, 2, 4)[fhd & 3] + fcs_len
    return frame[:4] + bytes([0xE0 | (fhd & 0x07)]) + size.to_bytes(8, "little") + frame[header_len:]


def test_hostile_declared_size_is_refused_before_decompressing():
    _, raw, info = chunk(32)
    hostile = blob_of(with_declared_size(fast_compress(raw), 2**40), info)
    assert prepare_chunk(hostile, 10**12) is hostile  # 4 x 2^40 bytes do not fit
    with pytest.raises(ValueError, match="more than its .* compressed bytes can hold"):
        prepare_chunk(hostile, 10**14)  # admitted: the decompressor refuses the claim without allocating it


@pytest.mark.parametrize("blob, budget, message", [
    (bytearray(8), 100, "blob must be bytes"),
    (None, 100, "blob must be bytes"),
    (b"", "100", "budget must be a number"),
    (b"", None, "budget must be a number"),
])
def test_argument_types(blob, budget, message):
    with pytest.raises(TypeError, match=message):
        prepare_chunk(blob, budget)


def test_quantized_is_keyword_only():
    with pytest.raises(TypeError):
        prepare_chunk(b"", 0, True)
    assert prepare_chunk(b"ab", 3, quantized=[]) == b"ab"


def test_record():
    a = PreparedChunk(1, b"r", [1.0], 10, 20)
    assert a == PreparedChunk(sections=1, weights_raw=b"r", weights=[1.0], payload_bytes=10,
                              estimated_peak_bytes=20)
    assert a.payload_bytes == 10
    with pytest.raises(TypeError):
        PreparedChunk(1, b"r", [1.0], 10)
