"""Containers written by an earlier writer (one int8 scale per grid component) read back exactly as they did:
the files under data/ and the frames read from them were written by that writer."""
from pathlib import Path

import numpy as np
import pytest

import quorlib
from quorlib.format.chunk_codec import read_chunk_bytes
from quorlib.reader.reader import QRVAReader
from quorlib.utils.compression import fast_decompress

DATA = Path(__file__).parent / "data"


@pytest.mark.parametrize("name", ["int8_per_tensor", "int8_per_tensor-rectified"])
def test_per_component_containers_read_identically(name):
    with quorlib.open(str(DATA / f"{name}.qrva")) as ds:
        frames = np.asarray(ds.read(apply_mask=True, add_residuals=True), np.float32)
        blob = ds._container.read_chunk(ds.manifest.chunks[0].file)
    np.testing.assert_array_equal(frames, np.load(DATA / f"{name}-frames.npy"))
    info = read_chunk_bytes(blob).chunk_meta.quantization_info.to_dict()
    assert info["components"] == ["spatial", "phenology"] and len(info["scales"]) == 2
    weights = QRVAReader._decode_weights_from_raw(fast_decompress(read_chunk_bytes(blob).weights_bytes), info)
    assert weights.size == sum(info["sizes"]) + info["decoder_size"]
