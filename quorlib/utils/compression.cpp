// quorlib.utils.compression: byte compression of weights sections.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "common/errors.hpp"
#include "pyglue/bytes_sink.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "codec/zstd.hpp"

namespace py = pybind11;
namespace codec = quorlib::codec;

namespace quorlib_py::utils::compression {
namespace {

// The view is built while the GIL is held, the codec then reads the raw span without it, and the
// inner block ends before to_bytes creates a Python object. Creating the result inside that block
// would touch the interpreter without the lock.
py::bytes fast_compress(py::object data, int level) {
  pyglue::BytesView view(data, "data");
  std::vector<std::byte> out;
  {
    py::gil_scoped_release nogil;
    out = codec::zstd_compress(view.span(), level);
  }
  return pyglue::to_bytes(out);
}

// None, or a non-negative integer byte count.
std::optional<std::uint64_t> expected_bytes(py::handle v) {
  // No value here means that the caller states no size, which is different from an expected size
  // of 0.
  if (v.is_none()) return std::nullopt;
  // Python's bool is a subclass of int, so without the second test True would pass as a size of 1.
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
    throw quorlib::TypeError("expected_size must be an integer or None, not " + pyglue::type_name(v));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  // -1 is also the error marker of the conversion, so only a pending Python error makes it a
  // failure; a real -1 falls through to the range check.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && n < 0)) throw quorlib::ValueError("expected_size must not be negative");
  // 2**63 or more is not refused as an argument; it becomes 2**64 - 1 and goes to the codec as an
  // expectation.
  if (overflow > 0) return std::numeric_limits<std::uint64_t>::max();  // no frame can declare it
  return static_cast<std::uint64_t>(n);
}

py::bytes fast_decompress(py::object data, py::object expected_size) {
  // Checked before the data is viewed, so a bad expected_size is reported first.
  const std::optional<std::uint64_t> expected = expected_bytes(expected_size);
  pyglue::BytesView view(data, "data");
  pyglue::BytesSink out;
  {
    py::gil_scoped_release nogil;
    // The callback runs while this thread does not hold the GIL.
    codec::zstd_decompress_into(view.span(), expected, [&out](std::size_t n) { return out.resize(n); });
  }
  return out.take();
}

}  // namespace
}  // namespace quorlib_py::utils::compression

PYBIND11_MODULE(compression, m) {
  using namespace quorlib_py::utils::compression;
  pyglue::install_error_translation(m);
  m.doc() = "One zstd frame per payload, with its content size in the frame header.";
  m.def("fast_compress", &fast_compress, py::arg("data"), py::arg("level") = codec::kDefaultZstdLevel,
        "Compresses a bytes-like payload into one zstd frame that declares its content size.");
  m.def("fast_decompress", &fast_decompress, py::arg("data"), py::kw_only(), py::arg("expected_size") = py::none(),
        "Restores the payload of one zstd frame written by fast_compress. With expected_size, the frame must "
        "declare exactly that many bytes; the output grows only with what the frame really holds.");
}
