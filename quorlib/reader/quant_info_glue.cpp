/*
 * Feeds a Python quantization mapping to quant::weight_segments, which drives the reading by
 * calling back into an adapter over the mapping. Numbers are converted by Python's own int and
 * float rules, and a pending Python exception leaves as a C++ one. The adapter keeps the two lists
 * between calls, so list_lengths has to run before pair_count, and pair_count before the indexed
 * reads.
 */
#include "quant_info_glue.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;
namespace quant = quorlib::quant;

namespace quorlib_py::reader {
namespace {

// int(v) as an int64. Values beyond the range saturate, keeping their parity so
// that offsets derived from them stay odd or even as the true sums would.
std::int64_t size_of(py::handle v) {
  const py::object i = pyglue::int_of(v);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  // -1 is also a valid result, so only the pending exception tells a failure from a real -1.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
  if (overflow > 0) {
    // The int64 maximum is odd, so an odd overflow gives the maximum itself and an even one the
    // maximum less 1: 2**63 becomes 9223372036854775806.
    const bool odd = pyglue::truth(pyglue::steal(PyNumber_And(i.ptr(), py::int_(1).ptr())));
    return std::numeric_limits<std::int64_t>::max() - (odd ? 0 : 1);
  }
  return n;
}

double scale_of(py::handle v) { return PyFloat_AS_DOUBLE(pyglue::float_of(v).ptr()); }

// info[key], or a null object when it lacks the key. A dict, subclasses
// included, is read directly (no __missing__, no overridden look-up), as the
// stored metadata is; other mappings through their own __getitem__.
py::object lookup(py::handle info, const char* key) {
  if (!PyDict_Check(info.ptr())) return pyglue::item_or_null(info, key);
  const py::str k(key);
  PyObject* v = PyDict_GetItemWithError(info.ptr(), k.ptr());
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  // PyDict_GetItemWithError gives a borrowed reference, so it goes through borrow and not steal.
  return v ? pyglue::borrow(v) : py::object();
}

Py_ssize_t length_of(const py::object& v) {
  const Py_ssize_t n = PyObject_Length(v.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

class PyQuantInfo final : public quant::QuantInfoSource {
 public:
  explicit PyQuantInfo(py::handle info) : info_(info) {}

  std::optional<Mode> mode() override {
    const py::object mode = lookup(info_, "mode");
    if (!mode) return std::nullopt;
    // The flag records whether the stored mode was a real str; other types are turned into text.
    if (PyUnicode_Check(mode.ptr())) return Mode{pyglue::utf8(mode), true};
    return Mode{pyglue::text_of(mode), false};
  }
  std::pair<std::size_t, std::size_t> list_lengths() override {
    sizes_ = pyglue::item(info_, "sizes");
    scales_ = pyglue::item(info_, "scales");
    const Py_ssize_t n = length_of(sizes_);
    const Py_ssize_t m = length_of(scales_);
    return {static_cast<std::size_t>(n), static_cast<std::size_t>(m)};
  }
  std::size_t pair_count() override {
    // PySequence_Fast yields a list or tuple, which the unchecked item macros in size_at and
    // scale_at need. The shorter list sets the count: 3 sizes and 2 scales give 2 pairs.
    sizes_ = pyglue::steal(PySequence_Fast(sizes_.ptr(), "sizes must be a sequence"));
    scales_ = pyglue::steal(PySequence_Fast(scales_.ptr(), "scales must be a sequence"));
    return static_cast<std::size_t>(
        std::min(PySequence_Fast_GET_SIZE(sizes_.ptr()), PySequence_Fast_GET_SIZE(scales_.ptr())));
  }
  std::int64_t size_at(std::size_t i) override {
    return size_of(PySequence_Fast_GET_ITEM(sizes_.ptr(), static_cast<Py_ssize_t>(i)));
  }
  double scale_at(std::size_t i) override {
    return scale_of(PySequence_Fast_GET_ITEM(scales_.ptr(), static_cast<Py_ssize_t>(i)));
  }
  std::int64_t decoder_size() override { return size_of(pyglue::item(info_, "decoder_size")); }
  std::optional<double> scale() override {
    const py::object v = lookup(info_, "scale");
    if (!v) return std::nullopt;
    return scale_of(v);
  }

 private:
  // Not owned: the caller keeps the mapping alive while the source is in use.
  py::handle info_;
  py::object sizes_, scales_;
};

}  // namespace

quant::QuantLayout read_quant_layout(py::handle info, std::size_t raw_size, const char* unsupported) {
  PyQuantInfo source(info);
  return quant::weight_segments(source, raw_size, unsupported);
}

}  // namespace quorlib_py::reader
