// Reading a quantization-information mapping (the to_dict form of a chunk's
// QuantizationInfo) into the segment list of its weights payload, with
// Python's own conversions and in the order the packed-weights check reads
// its keys: "mode"; then "sizes", "scales" and "decoder_size" for per-tensor
// modes, or "scale" for whole-payload modes. Shared by the reader's float32
// decode and the packed-weights recipe.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "quant/weights_section.hpp"

namespace reader_glue {

struct QuantLayout {
  quorlib::quant::QuantMode mode;
  std::vector<quorlib::quant::SegmentInfo> segments;
};

// `unsupported` begins the message of the invalid-value error for a mode that
// is not one of the seven (the mode's str() follows). A missing "mode" reads
// as "float16". Missing keys raise KeyError; conversion errors pass on.
QuantLayout read_quant_layout(pybind11::handle info, std::size_t raw_size, const char* unsupported);

}  // namespace reader_glue
