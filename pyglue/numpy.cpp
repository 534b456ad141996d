/*
 * Checks arrays and index arguments from Python and passes them to the core as typed views or
 * 64-bit integers. The view functions point into the array's own buffer without copying, so the
 * array must outlive the view; native_contiguous prepares arrays whose layout or byte order would
 * not do. as_index is the common integer test under index_arg and index_list_arg: it returns
 * nothing for a value that is no integer, and each caller words its own error.
 */
#include "pyglue/numpy.hpp"

#include <algorithm>

#include "pyglue/pyobj.hpp"

namespace py = pybind11;
namespace raster = quorlib::raster;

namespace pyglue {

ValueType float_type_arg(py::handle obj, const char* param) {
  py::dtype dt;
  try {
    // Takes whatever numpy.dtype accepts, such as the string "float32", the type numpy.float32 or
    // a dtype object.
    dt = py::dtype::from_args(borrow(obj.ptr()));
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    throw quorlib::TypeError(std::string(param) + " must be a floating-point element type, not " + repr_of(obj));
  }
  if (dt.kind() == 'f') {
    if (dt.itemsize() == 2) return ValueType::float16;
    if (dt.itemsize() == 4) return ValueType::float32;
    if (dt.itemsize() == 8) return ValueType::float64;
  }
  // Reached by integer and other kinds, and also by floating types of another width, such as a
  // 16-byte long double.
  throw quorlib::TypeError(std::string(param) + " must be float16, float32 or float64, not " + text_of(dt));
}

py::dtype numpy_dtype(ValueType type) { return py::dtype(std::string(raster::value_type_name(type))); }

std::optional<ValueType> float_type_of(const py::array& a) {
  const py::dtype dt = a.dtype();
  // NumPy marks native order with '=', so on a little-endian machine '>' means swapped bytes,
  // which would give wrong numbers if read as native floats.
  if (dt.kind() != 'f' || dt.byteorder() == '>') return std::nullopt;
  switch (dt.itemsize()) {
    case 2: return ValueType::float16;
    case 4: return ValueType::float32;
    case 8: return ValueType::float64;
    default: return std::nullopt;
  }
}

// The elements are left unset, so the caller has to write each one before the array is read.
py::array new_array(ValueType type, const std::vector<py::ssize_t>& shape) {
  return py::array(numpy_dtype(type), shape);
}

py::array_t<bool> new_bool_array(const std::vector<py::ssize_t>& shape) { return py::array_t<bool>(shape); }

namespace {
void require_c_contiguous(const py::array& a) {
  if (!(a.flags() & py::array::c_style)) throw quorlib::ValueError("array must be C-contiguous");
}
}  // namespace

raster::FloatValues float_values(py::array& a) {
  require_c_contiguous(a);
  const auto t = float_type_of(a);
  if (!t) throw quorlib::TypeError("array must hold float16, float32 or float64 values");
  if (!a.writeable()) throw quorlib::ValueError("array is read-only");
  return raster::float_values(*t, a.mutable_data(), static_cast<std::size_t>(a.size()));
}

raster::ConstFloatValues const_float_values(const py::array& a) {
  require_c_contiguous(a);
  const auto t = float_type_of(a);
  if (!t) throw quorlib::TypeError("array must hold float16, float32 or float64 values");
  return raster::const_float_values(*t, a.data(), static_cast<std::size_t>(a.size()));
}

// The element type of the returned span carries the dtype's kind and width, so the reader needs no
// separate type argument.
raster::RawValues raw_values(const py::array& a) {
  require_c_contiguous(a);
  const py::dtype dt = a.dtype();
  if (dt.byteorder() == '>') throw quorlib::ValueError("array must be in native byte order");
  const auto n = static_cast<std::size_t>(a.size());
  const void* p = a.data();
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  // NumPy stores a bool in one byte, so booleans share the uint8 view. One-byte unsigned values
  // end here too, which is why the unsigned switch below starts at two bytes.
  if (kind == 'b' || (kind == 'u' && size == 1)) return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), n);
  if (kind == 'i') {
    switch (size) {
      case 1: return std::span<const std::int8_t>(static_cast<const std::int8_t*>(p), n);
      case 2: return std::span<const std::int16_t>(static_cast<const std::int16_t*>(p), n);
      case 4: return std::span<const std::int32_t>(static_cast<const std::int32_t*>(p), n);
      case 8: return std::span<const std::int64_t>(static_cast<const std::int64_t*>(p), n);
    }
  }
  if (kind == 'u') {
    switch (size) {
      case 2: return std::span<const std::uint16_t>(static_cast<const std::uint16_t*>(p), n);
      case 4: return std::span<const std::uint32_t>(static_cast<const std::uint32_t*>(p), n);
      case 8: return std::span<const std::uint64_t>(static_cast<const std::uint64_t*>(p), n);
    }
  }
  if (kind == 'f') {
    switch (size) {
      case 2: return std::span<const quorlib::Half>(static_cast<const quorlib::Half*>(p), n);
      case 4: return std::span<const float>(static_cast<const float*>(p), n);
      case 8: return std::span<const double>(static_cast<const double*>(p), n);
    }
  }
  throw quorlib::ValueError("values of dtype " + text_of(dt) + " are not numbers this reader takes");
}

// The array must be C-contiguous, as those from new_bool_array are: the span covers size()
// consecutive bytes and ignores strides.
std::span<std::uint8_t> bool_span(py::array_t<bool>& a) {
  return {reinterpret_cast<std::uint8_t*>(a.mutable_data()), static_cast<std::size_t>(a.size())};
}

py::array_t<float> float_array(std::initializer_list<std::size_t> shape) {
  return py::array_t<float>(std::vector<py::ssize_t>(shape.begin(), shape.end()));
}

std::vector<std::int64_t> int64_vector(py::handle obj, const char* param) {
  const auto a = as_array<std::int64_t>(obj, param);
  // The values are copied out, so the result does not depend on the temporary array.
  return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

py::array_t<std::int64_t> int64_array(std::span<const std::int64_t> values) {
  py::array_t<std::int64_t> a(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), a.mutable_data());
  return a;
}

std::span<const std::uint8_t> bool_span(const py::array_t<bool>& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.data()), static_cast<std::size_t>(a.size())};
}

py::array native_contiguous(py::handle a) {
  py::module_ np = py::module_::import("numpy");
  py::array arr = np.attr("asarray")(a);
  // astype converts the values while changing the byte order; relabelling the dtype alone would
  // leave the bytes swapped.
  if (arr.dtype().byteorder() == '>') arr = arr.attr("astype")(arr.dtype().attr("newbyteorder")("="));
  // Copies only when the layout requires it, so the result may share memory with the input. A
  // zero-dimensional array comes back with one dimension.
  return np.attr("ascontiguousarray")(arr);
}

namespace {

bool is_integer_array(const py::array& a) { return a.dtype().kind() == 'i' || a.dtype().kind() == 'u'; }

bool is_numpy_bool(py::handle obj) {
  return py::isinstance(obj, py::module_::import("numpy").attr("bool_"));
}

std::string list_expected(const char* param) {
  return std::string(param) + " must be an integer or a sequence of integers";
}

}  // namespace

std::optional<std::int64_t> as_index(py::handle obj, const char* param) {
  PyObject* p = obj.ptr();
  // bool is a subclass of int in Python, so it has to be turned away before the integer test, or
  // True would pass as index 1.
  if (PyBool_Check(p)) return std::nullopt;
  if (PyLong_Check(p)) return to_int64(obj, param);
  if (py::isinstance<py::array>(obj)) {
    const auto a = py::reinterpret_borrow<py::array>(obj);
    // Only a zero-dimensional integer array counts as one index; an array of shape (1,) is a list
    // of one and is left to index_list_arg.
    if (a.ndim() != 0 || !is_integer_array(a)) return std::nullopt;
    return to_int64(a.attr("item")(), param);
  }
  // NumPy integer scalars and other objects with __index__ get this far. Those that also act as
  // sequences are refused, as are NumPy booleans.
  if (!PyIndex_Check(p) || PySequence_Check(p) || is_numpy_bool(obj)) return std::nullopt;
  return to_int64(obj, param);
}

std::int64_t index_arg(py::handle obj, const char* param) {
  if (const auto i = as_index(obj, param)) return *i;
  throw quorlib::TypeError(std::string(param) + " must be an integer, not " + type_name(obj));
}

IndexList index_list_arg(py::handle obj, const char* param) {
  IndexList out;
  if (const auto i = as_index(obj, param)) {
    out.values.push_back(*i);
    // Records that the caller passed a bare integer, which the one-element list alone could not
    // tell from [i].
    out.scalar = true;
    return out;
  }
  PyObject* p = obj.ptr();
  if (py::isinstance<py::array>(obj)) {
    const auto a = py::reinterpret_borrow<py::array>(obj);
    // Zero-dimensional integer arrays were taken by as_index above, so a zero-dimensional array
    // here holds another type, such as a float.
    if (!is_integer_array(a) || a.ndim() == 0)
      throw quorlib::TypeError(list_expected(param) + ", not an array of " + text_of(a.dtype()));
    if (a.ndim() != 1) throw quorlib::ValueError(std::string(param) + " must be one-dimensional");
    // uint64 is the one integer dtype whose values may not fit int64. Those from 2^63 up wrap to
    // negative numbers, 2^64 - 1 becoming -1, so a negative result reveals them. For signed arrays
    // negative entries are kept as given.
    const bool wide_unsigned = a.dtype().kind() == 'u' && a.dtype().itemsize() == 8;
    const auto values = CArray<std::int64_t>(py::reinterpret_borrow<py::object>(obj));
    out.values.assign(values.data(), values.data() + values.size());
    if (wide_unsigned)
      for (const auto v : out.values)
        if (v < 0) throw quorlib::ValueError(std::string(param) + " holds an index beyond 64 bits");
    return out;
  }
  // Text and bytes are iterable and must be stopped before the loop: b"ab" would otherwise be read
  // as the indices 97 and 98.
  if (p == Py_None || PyBool_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p))
    throw quorlib::TypeError(list_expected(param) + ", not " + type_name(obj));
  PyObject* it = PyObject_GetIter(p);
  if (it == nullptr) {
    // Only the TypeError of a non-iterable is reworded; another error raised by the object's own
    // __iter__ reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw quorlib::TypeError(list_expected(param) + ", not " + type_name(obj));
  }
  const py::iterator items = py::reinterpret_steal<py::iterator>(it);
  for (py::handle x : items) {
    const auto i = as_index(x, param);
    if (!i)
      throw quorlib::TypeError(list_expected(param) + "; entry " + std::to_string(out.values.size()) + " is " +
                               type_name(x));
    out.values.push_back(*i);
  }
  return out;
}

}  // namespace pyglue
