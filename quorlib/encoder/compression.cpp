// quorlib.encoder.compression: the byte-compression helpers of the weights
// section under the encoder package's name; the same functions as
// quorlib.utils.compression.
#include <pybind11/pybind11.h>

#include "pyglue/errors.hpp"

namespace py = pybind11;

PYBIND11_MODULE(compression, m) {
  pyglue::install_error_translation(m);
  m.doc() = "fast_compress and fast_decompress of quorlib.utils.compression, for the encoder modules.";
  py::module_ impl = py::module_::import("quorlib.utils.compression");
  m.attr("fast_compress") = impl.attr("fast_compress");
  m.attr("fast_decompress") = impl.attr("fast_decompress");
  m.attr("__all__") = py::make_tuple("fast_compress", "fast_decompress");
}
