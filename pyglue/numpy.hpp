// Numpy arrays at the Python boundary: C-contiguous arrays of a C++ type,
// element types, and typed core views of arrays (without copies).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "raster/values.hpp"
#include "pyglue/convert.hpp"

namespace pyglue {

template <class T>
using CArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

// obj as a C-contiguous array of T, converted as numpy.asarray(obj, dtype=T)
// converts it (no copy where the array already fits). None, str and bytes are
// a TypeError naming param; numpy's own conversion errors (ValueError,
// TypeError) pass through.
template <class T>
CArray<T> as_array(pybind11::handle obj, const char* param) {
  PyObject* p = obj.ptr();
  if (p == Py_None || PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p))
    throw quorlib::TypeError(std::string(param) + " must be an array of numbers, not " + type_name(obj));
  return CArray<T>(pybind11::reinterpret_borrow<pybind11::object>(obj));
}

using ValueType = quorlib::raster::ValueType;

// numpy.dtype(obj) for a float16, float32 or float64 type; anything else is
// a TypeError naming the parameter.
ValueType float_type_arg(pybind11::handle obj, const char* param);
pybind11::dtype numpy_dtype(ValueType type);
// The element type of a native-order float array, if it is float16, float32
// or float64.
std::optional<ValueType> float_type_of(const pybind11::array& a);

// A new C-contiguous array of the element type.
pybind11::array new_array(ValueType type, const std::vector<pybind11::ssize_t>& shape);
pybind11::array_t<bool> new_bool_array(const std::vector<pybind11::ssize_t>& shape);

// Typed views of a C-contiguous, native-order array of that type (checked).
quorlib::raster::FloatValues float_values(pybind11::array& a);
quorlib::raster::ConstFloatValues const_float_values(const pybind11::array& a);
// Any native-order numeric C-contiguous array (bool as uint8).
quorlib::raster::RawValues raw_values(const pybind11::array& a);
std::span<std::uint8_t> bool_span(pybind11::array_t<bool>& a);
std::span<const std::uint8_t> bool_span(const pybind11::array_t<bool>& a);
// The elements of a float32 array made here (C-contiguous).
inline std::span<float> float_span(pybind11::array_t<float>& a) {
  return {a.mutable_data(), static_cast<std::size_t>(a.size())};
}
// A new float32 array of that shape.
pybind11::array_t<float> float_array(std::initializer_list<std::size_t> shape);

// Every element of obj, converted as as_array<std::int64_t> converts it, in C
// order; and the other way, a new one-dimensional int64 array.
std::vector<std::int64_t> int64_vector(pybind11::handle obj, const char* param);
pybind11::array_t<std::int64_t> int64_array(std::span<const std::int64_t> values);

// `a` as a C-contiguous array in native byte order (a copy only when needed).
pybind11::array native_contiguous(pybind11::handle a);

// Index arguments (frames, bands, rows). One index is a Python int, a numpy
// integer (or a 0-d integer array) or any object with __index__; bool and
// numpy.bool_ are not indices. A list of them is any iterable of indices or a
// one-dimensional integer array. Anything else is a TypeError naming param and
// what it takes ("time must be an integer or a sequence of integers, not
// float"); an index beyond 64 bits is a ValueError. Ranges are the callee's.
std::int64_t index_arg(pybind11::handle obj, const char* param);
// The one index obj stands for, or nothing when obj is not one index.
std::optional<std::int64_t> as_index(pybind11::handle obj, const char* param);
struct IndexList {
  std::vector<std::int64_t> values;
  bool scalar = false;  // one index was given, not a sequence
};
IndexList index_list_arg(pybind11::handle obj, const char* param);

}  // namespace pyglue
