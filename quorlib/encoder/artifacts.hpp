// The last steps of packaging one trained chunk, shared by the native and the
// tensor-library encoders: the dataset and chunk records, the quality metrics
// they carry, and the artifacts mapping in its key order.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace quorlib_py::encoder {

// The chunk's pixel shape (T, H, W, C) as Python ints, and as numbers.
struct ChunkShape {
  pybind11::list pixel_shape;
  std::int64_t t = 0, h = 0, w = 0, c = 0;
};

// The first steps of packaging: the trained network's "config_params" merged
// into self.config (a missing "block_size" becomes [1, 1]), and the pixel
// shape from meta_info's "original_shape" (exactly four values) or else from
// its timestamps, height, width and n_bands.
ChunkShape prepare_chunk_shape(const pybind11::object& self);

// The arguments of _build_v09_artifacts, as given.
struct AssemblyArgs {
  pybind11::object quantization_bit, mask_mode, save_residuals, residual_threshold, residual_dtype;
};

// The sections and records through `self` (_build_weights_bytes,
// _build_mask_bytes, _build_residual_bytes, compute_quality_metrics,
// _build_outer_meta, _build_chunk_meta, and with `measure_stored_weights`
// _serialized_model), in the order and with the error records the core's
// assembly gives them; returns {meta, chunk_meta_std, chunk_meta_rect,
// weights_bytes, mask_bytes, residual_bytes, residual_outliers}.
pybind11::dict assemble_artifacts(const pybind11::object& self, const ChunkShape& shape, const AssemblyArgs& args,
                                  bool measure_stored_weights);

}  // namespace quorlib_py::encoder
