// The segment list of a weights payload from a quantization-information
// mapping (the to_dict form of a chunk's QuantizationInfo), read with Python's
// own conversions (int(v), float(v), str(v)) and the mapping's own KeyError.
// The reading order and the layout rules are the core's
// (quant/weight_segments.hpp). Shared by the reader's float32 decode and the
// packed-weights recipe.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "quant/weight_segments.hpp"

namespace quorlib_py::reader {

quorlib::quant::QuantLayout read_quant_layout(pybind11::handle info, std::size_t raw_size, const char* unsupported);

}  // namespace quorlib_py::reader
