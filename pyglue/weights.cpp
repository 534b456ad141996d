/*
 * Decodes a byte section into a new float32 array: the mapping and the byte count give a layout,
 * its segments are placed over those bytes, and they size the output and drive the dequantization.
 */
#include "pyglue/weights.hpp"

#include <span>
#include <vector>

#include "pyglue/convert.hpp"
#include "pyglue/document.hpp"
#include "quant/weight_segments.hpp"

namespace py = pybind11;
namespace quant = quorlib::quant;

namespace pyglue {

py::array_t<float> decode_weights(py::handle raw, py::handle info) {
  BytesView bytes(raw, "raw");
  const quant::QuantLayout layout =
      quant::weight_segments(keyed_json(info, quant::quant_info_keys()), bytes.size(), "Unsupported quantization mode: ");
  const std::vector<quant::Segment> segments = quant::place_segments(layout.segments, bytes.size());
  py::array_t<float> out(static_cast<py::ssize_t>(quant::decoded_count(segments)));
  const std::span<float> dst(out.mutable_data(), static_cast<std::size_t>(out.size()));
  {
    // Allocating the array needs the GIL, so only the decode runs without it.
    py::gil_scoped_release nogil;
    quant::dequantize(bytes.span(), segments, dst);
  }
  return out;
}

}  // namespace pyglue
