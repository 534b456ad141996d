// The last steps of packaging one trained chunk, shared by the native and the
// tensor-library encoders: the dataset and chunk records, the quality metrics
// they carry, and the artifacts mapping in its key order.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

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

// The sections already built for the chunk.
struct ChunkSections {
  pybind11::object weights, quant_info, mask, residual_bytes, residual_info;
  bool with_residuals = false;
};

// Builds the records through `self` (_build_outer_meta, _build_chunk_meta)
// and returns {meta, chunk_meta_std, chunk_meta_rect, weights_bytes,
// mask_bytes, residual_bytes, residual_outliers}. Without residuals the
// standard record carries `std_quality`, or, when it is not given,
// self.compute_quality_metrics() asked for now; with residuals the records
// carry the residual pass's "_quality_metrics_base" / "_quality_metrics_resid".
pybind11::dict assemble_artifacts(const pybind11::object& self, const pybind11::object& pixel_shape,
                                  const ChunkSections& sections, std::optional<pybind11::object> std_quality);

}  // namespace quorlib_py::encoder
