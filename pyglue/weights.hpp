// The float32 decode of a chunk's decompressed weights section, shared by the
// single-chunk reader, packed weights and chunk preparation.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace pyglue {

// The flat float32 weights of a decompressed weights section `raw` (any
// bytes-like object), as its quantization information `info` (a mapping:
// mode, scales, sizes, decoder_size, scale) describes them.
pybind11::array_t<float> decode_weights(pybind11::handle raw, pybind11::handle info);

}  // namespace pyglue
