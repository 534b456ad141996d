// Numpy arrays at the Python boundary.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "common/errors.hpp"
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

}  // namespace pyglue
