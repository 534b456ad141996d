import os
import subprocess
import sys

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


# ---------------------------------------------------------------- hostile frames

MAGIC = b"\x28\xb5\x2f\xfd"


def frame_header(content, single_segment=True, window_log=20):
    # frame header with an 8-byte content size; without the single-segment
    # flag a window descriptor byte follows the descriptor
    if single_segment:
        return MAGIC + b"\xe0" + content.to_bytes(8, "little")
    return MAGIC + b"\xc0" + bytes([(window_log - 10) << 3]) + content.to_bytes(8, "little")


def block(kind, size, last, body):
    return (int(last) | (kind << 1) | (size << 3)).to_bytes(3, "little") + body


def rle_frame(n_blocks, single_segment=True, window_log=20):
    # every block repeats one byte 128 KiB times: 4 bytes for 128 KiB
    blocks = b"".join(block(1, 128 * 1024, i == n_blocks - 1, b"\x07") for i in range(n_blocks))
    return frame_header(n_blocks * 128 * 1024, single_segment, window_log) + blocks


def garbage_frame(declared, single_segment=True):
    body = bytes(range(256)) * 256  # 64 KiB: its ratio admits about 2 GB
    return frame_header(declared, single_segment) + block(2, len(body), True, body)


SKIPPABLE = b"\x50\x2a\x4d\x18" + (4).to_bytes(4, "little") + b"junk"


@pytest.mark.parametrize("frame, kwargs, message", [
    (SKIPPABLE, {}, "not a zstd frame with a declared content size"),
    (b"\x5f\x2a\x4d\x18" + bytes(4), {}, "not a zstd frame with a declared content size"),
    (fast_compress(b"abc"), {"expected_size": 4}, "declares 3 bytes, but 4 are expected"),
    (fast_compress(b"abc"), {"expected_size": 0}, "declares 3 bytes, but 0 are expected"),
    (fast_compress(b"abc"), {"expected_size": 2**70}, "are expected"),
    # a single-segment frame asks for a window as large as its content (256 MiB)
    (rle_frame(2048), {}, "too much memory"),
    (garbage_frame(2_000_000_000, single_segment=False), {}, "zstd decompression failed"),
    (garbage_frame(1 << 30), {"expected_size": 4096}, "but 4096 are expected"),
    # content beyond the declared size, and less than it
    (frame_header(100, False) + block(0, 200, True, bytes(200)), {}, "zstd"),
    (frame_header(300, False) + block(0, 200, True, bytes(200)), {}, "zstd"),
], ids=["skippable", "skippable-empty", "expected-more", "expected-zero", "expected-huge", "huge-window",
        "garbage", "garbage-expected", "content-beyond-size", "content-short"])
def test_hostile_frames_raise_value_error(frame, kwargs, message):
    with pytest.raises(ValueError, match=message):
        fast_decompress(frame, **kwargs)


@pytest.mark.parametrize("expected_size, error", [
    ("12", TypeError), (1.0, TypeError), (True, TypeError), (-1, ValueError), (-(2**70), ValueError),
])
def test_expected_size_argument_kind(expected_size, error):
    with pytest.raises(error):
        fast_decompress(fast_compress(b"abc"), expected_size=expected_size)


@pytest.mark.parametrize("payload", [b"", b"abc", bytes(8 << 20), os.urandom(300_000) * 3])
def test_expected_size_and_growing_output(payload):
    frame = fast_compress(payload)
    assert fast_decompress(frame, expected_size=len(payload)) == payload
    assert fast_decompress(frame, expected_size=None) == payload


def test_high_ratio_frame_grows_to_its_real_content():
    # 512 RLE blocks: 2 KiB of frame for 64 MiB of content, decoded through a
    # growing destination and a bounded window
    frame = rle_frame(512, single_segment=False)
    out = fast_decompress(frame)
    assert len(out) == 512 * 128 * 1024 and out.count(b"\x07") == len(out)
    with pytest.raises(ValueError, match="expected"):
        fast_decompress(frame, expected_size=len(out) - 1)


@pytest.mark.parametrize("case", ["garbage", "garbage_window", "rle_expected"])
def test_hostile_frames_cost_little_memory(case):
    # peak RSS of a fresh interpreter after refusing a 64 KiB frame that
    # declares about 2 GB (before: 1.9 GB for the garbage frame)
    code = f"""
import sys
sys.path[:0] = {sys.path!r}
from test_compression import garbage_frame, rle_frame
from quorlib.utils.compression import fast_decompress
case = {case!r}
if case == "garbage":
    frame, kw = garbage_frame(2_000_000_000), {{}}
elif case == "garbage_window":
    frame, kw = garbage_frame(2_000_000_000, single_segment=False), {{}}
else:
    frame, kw = rle_frame(16000, single_segment=False), {{"expected_size": 1 << 20}}
try:
    fast_decompress(frame, **kw)
except ValueError:
    pass
else:
    raise SystemExit("accepted")
# the high-water mark of this process image (ru_maxrss would count the
# forked parent's pages too)
print(next(line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")))
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                       cwd=os.path.dirname(__file__))
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) < 300 * 1024  # KiB
