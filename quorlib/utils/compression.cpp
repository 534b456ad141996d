// quorlib.utils.compression: byte compression of weights sections.
#include <pybind11/pybind11.h>

#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "utils/compression.hpp"

namespace py = pybind11;
namespace ut = quorlib::utils;

namespace {

py::bytes fast_compress(py::object data, int level) {
  pyglue::BytesView view(data, "data");
  std::vector<std::byte> out;
  {
    py::gil_scoped_release nogil;
    out = ut::zstd_compress(view.span(), level);
  }
  return pyglue::to_bytes(out);
}

py::bytes fast_decompress(py::object data) {
  pyglue::BytesView view(data, "data");
  std::vector<std::byte> out;
  {
    py::gil_scoped_release nogil;
    out = ut::zstd_decompress(view.span());
  }
  return pyglue::to_bytes(out);
}

}  // namespace

PYBIND11_MODULE(compression, m) {
  pyglue::install_error_translation(m);
  m.doc() = "One zstd frame per payload, with its content size in the frame header.";
  m.def("fast_compress", &fast_compress, py::arg("data"), py::arg("level") = ut::kDefaultZstdLevel,
        "Compresses a bytes-like payload into one zstd frame that declares its content size.");
  m.def("fast_decompress", &fast_decompress, py::arg("data"),
        "Restores the payload of one zstd frame written by fast_compress.");
}
