#include "quant_info_glue.hpp"

#include <limits>
#include <string>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"

namespace py = pybind11;
namespace quant = quorlib::quant;

namespace reader_glue {
namespace {

py::object steal(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// info[key], or a null object when the mapping lacks it.
py::object lookup(py::handle info, const char* key) {
  py::str k(key);
  if (PyDict_Check(info.ptr())) {
    PyObject* v = PyDict_GetItemWithError(info.ptr(), k.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
  }
  PyObject* v = PyObject_GetItem(info.ptr(), k.ptr());
  if (v == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
  }
  return steal(v);
}

// info[key], raising the mapping's KeyError when absent.
py::object required(py::handle info, const char* key) {
  py::str k(key);
  return steal(PyObject_GetItem(info.ptr(), k.ptr()));
}

// int(v) as an int64. Values beyond the range saturate, keeping their parity so
// that offsets derived from them stay odd or even as the true sums would.
std::int64_t size_of(py::handle v) {
  py::object i = steal(PyNumber_Long(v.ptr()));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
  if (overflow > 0) {
    py::object odd = steal(PyNumber_And(i.ptr(), py::int_(1).ptr()));
    const bool is_odd = PyObject_IsTrue(odd.ptr()) == 1;
    return std::numeric_limits<std::int64_t>::max() - (is_odd ? 0 : 1);
  }
  return n;
}

double scale_of(py::handle v) {
  py::object f = steal(PyNumber_Float(v.ptr()));
  return PyFloat_AS_DOUBLE(f.ptr());
}

quant::QuantMode mode_of(py::handle info, const char* unsupported) {
  py::object mode = lookup(info, "mode");
  if (!mode) return quant::QuantMode::float16;
  if (PyUnicode_Check(mode.ptr())) {
    if (auto m = quant::parse_quant_mode(pyglue::utf8(mode))) return *m;
  }
  throw quorlib::ValueError(std::string(unsupported) + pyglue::utf8(steal(PyObject_Str(mode.ptr()))));
}

}  // namespace

QuantLayout read_quant_layout(py::handle info, std::size_t raw_size, const char* unsupported) {
  QuantLayout out{mode_of(info, unsupported), {}};
  const quant::WeightKind kind = quant::main_kind(out.mode);
  if (quant::is_per_tensor(out.mode)) {
    py::object sizes = required(info, "sizes");
    py::object scales = required(info, "scales");
    const Py_ssize_t n = PyObject_Length(sizes.ptr());
    if (n < 0) throw py::error_already_set();
    const Py_ssize_t m = PyObject_Length(scales.ptr());
    if (m < 0) throw py::error_already_set();
    if (n != m) throw quorlib::ValueError("Quantization sizes and scales differ in length");
    py::object size_items = steal(PySequence_Fast(sizes.ptr(), "sizes must be a sequence"));
    py::object scale_items = steal(PySequence_Fast(scales.ptr(), "scales must be a sequence"));
    const Py_ssize_t pairs = std::min(PySequence_Fast_GET_SIZE(size_items.ptr()),
                                      PySequence_Fast_GET_SIZE(scale_items.ptr()));
    out.segments.reserve(static_cast<std::size_t>(pairs) + 1);
    for (Py_ssize_t i = 0; i < pairs; ++i) {
      const std::int64_t size = size_of(PySequence_Fast_GET_ITEM(size_items.ptr(), i));
      const double scale = scale_of(PySequence_Fast_GET_ITEM(scale_items.ptr(), i));
      out.segments.push_back({size, scale, kind});
    }
    if (quant::has_float16_decoder(out.mode))
      out.segments.push_back({size_of(required(info, "decoder_size")), 1.0, quant::WeightKind::float16});
    return out;
  }
  const std::int64_t size = quant::whole_payload_size(out.mode, raw_size);
  py::object scale = lookup(info, "scale");
  out.segments.push_back({size, scale ? scale_of(scale) : 1.0, kind});
  return out;
}

}  // namespace reader_glue
