"""One codec per container document: a record built with from_dict from a mapping and the record a container or a
chunk blob with that mapping stored reads back are the same, or fail with the same error."""
import json
import math
import struct

import pytest

from quorlib.format.chunk_codec import ChunkMeta, read_chunk_bytes
from quorlib.format.container import Container, write_container
from quorlib.format.manifest import Manifest
from quorlib.format.meta import Meta

MANIFEST = {"chunks": [{"id": [0, 0, 0], "bounds": {}, "file": "chunks/t0000_y0000_x0000.qrvac"}]}
CHUNK = {"model_config": {"n_bands": 1}, "quantization_info": {"mode": "float16"}, "train_data_range": [[0, 1]]}


class Stored:
    """Stands in for a record when writing: its text as given, and the manifest's chunk list."""

    def __init__(self, d):
        self.text = json.dumps(d).encode()
        self.chunks = Manifest.from_dict(MANIFEST).chunks

    def to_json(self, indent=2):
        return self.text


def outcome(f, capsys):
    try:
        result = f()
    except Exception as e:  # noqa: BLE001 - the error is the outcome compared
        return type(e), str(e), capsys.readouterr().out
    return result, capsys.readouterr().out


def same(a, b):
    """Records equal, NaN equal to NaN."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return a == b or repr(a) == repr(b)


def read_back(tmp_path, meta, manifest):
    path = tmp_path / "c.qrva"
    write_container(path, Stored(meta), Stored(manifest), [(MANIFEST["chunks"][0]["file"], b"")])
    with Container(path) as c:
        return c.meta, c.manifest


def blob_of(head):
    parts = [json.dumps(head).encode(), b"", b""] + ([b""] if head.get("has_residuals") else [])
    return b"".join(struct.pack("<I", len(p)) + p for p in parts)


@pytest.mark.parametrize("meta", [
    {},
    {"shape": [2, 3, 4, 1], "bands": [{"name": "B\u00e9", "valid_range": [0, 1]}], "crs": "EPSG:4326",
     "time": {"values": ["2024-01-01"], "global_start": "2024-01-01"}, "sensors": [{"id": 1}], "extra": 1},
    {"bands": None, "time": None, "missing_fill": float("nan"), "use_log": "yes"},
    {"transform": [[1, 0, 2], [0, -1, 3], [0, 0, 1]]},
    {"transform": {"a": 1, "b": 0, "c": 2, "d": 0, "e": -1, "f": True}},
    {"transform": [1, None, 3, 4, 5, 6]},
    {"transform": "abc"},
    {"transform": {"a": 1}},
    {"transform": [1, 2, 3, 4, 5, [6]]},
    {"bands": {"name": "x"}},
    {"bands": [{"unit": "m"}]},
    {"time": [], "sensors": [{}]},
    [1, 2],
])
def test_meta_from_dict_and_the_container_agree(tmp_path, capsys, meta):
    expected = outcome(lambda: Meta.from_dict(meta), capsys)
    got = outcome(lambda: read_back(tmp_path, meta, MANIFEST)[0], capsys)
    assert len(got) == len(expected) and all(same(a, b) for a, b in zip(got, expected)), (got, expected)


@pytest.mark.parametrize("manifest", [
    {"chunk_grid": {"time": {"n": 1}, "y": {"n": 2, "regular": False, "size": 3}}, "overlap": 2, **MANIFEST},
    {"chunk_grid": None, "t_overlap": "x", **MANIFEST},
    {"chunk_grid": [], **MANIFEST},
    {"chunks": [{"id": 1, "file": "f"}]},
    {"chunk_grid": {"t": {"regular": 1}}},
])
def test_manifest_from_dict_and_the_container_agree(tmp_path, capsys, manifest):
    expected = outcome(lambda: Manifest.from_dict(manifest), capsys)
    got = outcome(lambda: read_back(tmp_path, {}, manifest)[1], capsys)
    assert got == expected


@pytest.mark.parametrize("extra", [
    {},
    {"has_residuals": 1, "z": [1], "a": None, "train_time_range": {"start": 20240101, "end": "e", "n_frames": "5"}},
    {"model_config": [["n_bands", 2]], "train_data_range": ["ab", [1]]},
    {"quantization_info": {"mode": 3, "sizes": ["416", 7.5], "scales": (0.5,), "decoder_size": "512", "scale": "0.5",
                           "decoder_name": 7, "other": 1}},
    {"quantization_info": {"sizes": [1]}},
    {"quantization_info": None},
    {"quantization_info": {"mode": "m", "decoder_size": "1.5"}},
    {"quantization_info": {"mode": "m", "decoder_size": float("inf")}},
    {"residual_info": {"threshold": "30.0", "band_scales": 2.0, "outlier_count": "644", "dtype": 16, "x": 1}},
    {"residual_info": {"outlier_count": -1, "value_mode": "other", "outlier_value_scale": "1", "band_scales": [1, "2"]}},
    {"residual_info": {"threshold": [0.01, 2], "band_scales": []}},
    {"residual_info": {"scale": None}},
    {"residual_info": []},
    {"residual_info": None, "train_time_range": None},
    {"residual_info": {"scale": None}, "train_time_range": {}, "model_config": None},
    {"train_time_range": {"end": "e"}, "quantization_info": 1},
    {"model_config": 5},
    {"model_config": "ab"},
    {"train_data_range": [3]},
])
def test_chunk_meta_from_dict_and_the_blob_agree(capsys, extra):
    head = {**CHUNK, **extra}
    expected = outcome(lambda: ChunkMeta.from_dict(head), capsys)
    got = outcome(lambda: read_chunk_bytes(blob_of(head)).chunk_meta, capsys)
    assert got == expected
    if not isinstance(got[0], type):
        assert got[0].to_dict() == expected[0].to_dict()
