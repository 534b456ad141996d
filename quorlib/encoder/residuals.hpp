// Residual selection and quality metrics of quorlib.encoder.compressor: the
// block slot map, the metrics record, the in-memory and streaming residual
// and quality passes and their entry points compute_residuals and
// compute_quality_metrics.
//
// The methods take the encoder as a Python object and read its members by
// attribute (config, meta_info, cpu_values, cpu_mask, xyz_cache, time_lut,
// _native_pixel_mask, model, streaming_source), so a subclass or a replaced
// member is honoured. The arithmetic runs in the core (encoder/residuals.hpp)
// with the GIL released.
#pragma once

#include <pybind11/pybind11.h>

namespace quorlib_py::encoder::compressor {

void bind_residual_methods(pybind11::handle cls);

}  // namespace quorlib_py::encoder::compressor
