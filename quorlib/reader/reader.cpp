// quorlib.reader.reader: the single-chunk reader. This module holds the
// float32 decode of a chunk's weights section, which packed weights, chunk
// preparation and the chunk packager share.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "quant/weights_section.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "quant_info_glue.hpp"

namespace py = pybind11;
namespace quant = quorlib::quant;

namespace quorlib_py::reader::reader {
namespace {

class QRVAReader {};

// The flat float32 weight vector of a decompressed weights section.
py::array_t<float> decode_weights_from_raw(py::object raw, py::object info) {
  pyglue::BytesView bytes(raw, "raw");
  const quant::QuantLayout layout =
      quorlib_py::reader::read_quant_layout(info, bytes.size(), "Unsupported quantization mode: ");
  const std::vector<quant::Segment> segments = quant::place_segments(layout.segments, bytes.size());
  py::array_t<float> out(static_cast<py::ssize_t>(quant::decoded_count(segments)));
  const std::span<float> dst(out.mutable_data(), static_cast<std::size_t>(out.size()));
  {
    py::gil_scoped_release nogil;
    quant::dequantize(bytes.span(), segments, dst);
  }
  return out;
}

}  // namespace
}  // namespace quorlib_py::reader::reader

PYBIND11_MODULE(reader, m) {
  using namespace quorlib_py::reader::reader;
  pyglue::install_error_translation(m);
  m.doc() = "The single-chunk reader.";
  py::class_<QRVAReader>(m, "QRVAReader", "Reader of one stored chunk.")
      .def_static("_decode_weights_from_raw", &decode_weights_from_raw, py::arg("raw"), py::arg("info"),
                  "Decodes a decompressed weights section into the chunk's flat float32 weights, as its "
                  "quantization information (mode, scales, sizes, decoder_size, scale) describes them.");
  pyglue::guard_uninitialised(m);
}
