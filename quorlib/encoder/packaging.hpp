// Saving a trained chunk, for quorlib.encoder.compressor: the weights, mask
// and residual sections, the dataset and chunk metadata, the assembly that
// measures the stored weights, the one-chunk container and the chunk blob.
#pragma once

#include <pybind11/pybind11.h>

namespace quorlib_py::encoder::compressor {

// save_qrva, save_chunk_blob and their building blocks on the encoder class.
void bind_packaging_methods(pybind11::handle cls);

}  // namespace quorlib_py::encoder::compressor
