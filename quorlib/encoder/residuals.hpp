// Residual selection and quality metrics of quorlib.encoder.compressor: the
// block slot map, the metrics record, the in-memory and streaming residual
// and quality passes and their entry points compute_residuals and
// compute_quality_metrics.
//
// The methods take the encoder as a Python object and read its members
// (config, meta_info, model, streaming_source) and training arrays as
// members of the encoder object (state_access.hpp); the replaceable methods
// are called through the object, so a subclass is honoured. The arithmetic runs in the core (encoder/residuals.hpp)
// with the GIL released.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace quorlib_py::encoder::compressor {

void bind_residual_methods(pybind11::handle cls);

// The largest magnitude of each band's values in physical units, from the
// data range the encoder normalised by (one for every band when it holds one
// pair); empty when the encoder holds none.
std::vector<double> data_magnitudes(const pybind11::object& self);

}  // namespace quorlib_py::encoder::compressor
