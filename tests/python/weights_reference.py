"""An independent numpy rendering of the weights-section layout, for tests.

``write_payload`` quantizes flat-buffer components the way the chunk packager
stores them (signed codes per grid component with the decoder in float16, or
float16 throughout), and ``dequantize`` rebuilds the float32 weights from such
a payload the way a reader must: code x float32(1 / scale), float16 widened.
"""

import numpy as np

# Small networks keep the tests fast; every layout here is inside the native profile.
SMALL_CONFIG = dict(
    type="QRVANetwork", n_bands=3, xy_hash_size=10, xy_base_resolution=8, xy_n_levels=5,
    xy_per_level_scale=1.6, xy_features_per_level=2, t_hash_size=10, t_base_resolution=4,
    t_n_levels=3, t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=0.3,
    decoder_hidden=32, n_hidden_layers=2, norm_mode=3,
)


def write_payload(components, names, quantization_bit):
    """(raw payload bytes, quantization-information mapping)."""
    arrays = [np.asarray(c, dtype=np.float32).reshape(-1) for c in components]
    if quantization_bit not in (8, 16):
        return np.concatenate(arrays).astype("<f2").tobytes(), {"mode": "float16"}
    qmax = 127 if quantization_bit == 8 else 32767
    code = np.dtype("<i1" if quantization_bit == 8 else "<i2")
    parts, scales, sizes = [], [], []
    for w in arrays[:-1]:
        s = qmax / (float(np.max(np.abs(w))) + 1e-9)
        parts.append(np.rint(w * np.float32(s)).astype(code).tobytes())
        scales.append(s)
        sizes.append(int(w.size))
    parts.append(arrays[-1].astype("<f2").tobytes())
    info = {
        "mode": f"int{quantization_bit}_per_tensor_f16dec",
        "scales": scales,
        "sizes": sizes,
        "components": list(names[:-1]),
        "decoder_size": int(arrays[-1].size),
        "decoder_name": names[-1],
    }
    return b"".join(parts), info


def dequantize(raw, info):
    """The float32 flat buffer a payload written by ``write_payload`` stands for."""
    mode = info["mode"]
    if mode == "float16":
        return np.frombuffer(raw, dtype="<f2").astype(np.float32)
    code = np.dtype("<i1" if mode.startswith("int8") else "<i2")
    out, offset = [], 0
    for size, scale in zip(info["sizes"], info["scales"]):
        codes = np.frombuffer(raw, dtype=code, count=size, offset=offset)
        out.append(codes.astype(np.float32) * np.float32(1.0 / scale))
        offset += size * code.itemsize
    out.append(np.frombuffer(raw, dtype="<f2", count=info["decoder_size"], offset=offset).astype(np.float32))
    return np.concatenate(out)
