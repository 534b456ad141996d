// The last steps of packaging one trained chunk, shared by the native and the
// tensor-library encoders: the dataset and chunk records, the quality metrics
// they carry, and the artifacts mapping in its key order.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace quorlib_py::encoder {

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
