import os

import pytest

from quorlib.utils.compression import fast_compress, fast_decompress


@pytest.mark.parametrize("payload", [b"", b"x", os.urandom(1000), bytes(1 << 20), b"abc" * 10000])
def test_round_trip_single_frame_with_size(payload):
    frame = fast_compress(payload)
    # one zstd frame (magic 28 b5 2f fd) whose header declares the content size
    assert frame[:4] == b"\x28\xb5\x2f\xfd"
    assert fast_decompress(frame) == payload
    assert fast_decompress(bytearray(frame)) == payload
    assert fast_decompress(memoryview(frame)) == payload


def test_hostile_frames_are_refused_before_allocating():
    frame = bytearray(fast_compress(b"hello world"))
    # declared sizes that the compressed bytes cannot hold
    huge = bytearray(b"\x28\xb5\x2f\xfd\xe0") + (1 << 60).to_bytes(8, "little") + b"\x01\x00\x00"
    cases = [bytes(huge), b"not zstd", bytes(frame[:-2]), bytes(frame) + b"tail", b""]
    for bad in cases:
        with pytest.raises(ValueError):
            fast_decompress(bad)
    with pytest.raises(TypeError):
        fast_compress("text")
