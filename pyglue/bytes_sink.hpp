// A Python bytes object that core code fills with the GIL released, growing
// as the core asks (see quorlib::codec::ByteSink). Only the resizes take the
// GIL; the bytes are written once, straight into the object the caller gets.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <new>
#include <span>
#include <utility>

namespace pyglue {

class BytesSink {
 public:
  BytesSink() = default;
  // Destroyed where it was made, with the GIL held.
  ~BytesSink() { Py_XDECREF(obj_); }
  BytesSink(const BytesSink&) = delete;
  BytesSink& operator=(const BytesSink&) = delete;

  // Makes the bytes exactly n long, keeping their start. Call without the GIL.
  std::span<std::byte> resize(std::size_t n) {
    pybind11::gil_scoped_acquire gil;
    if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    const auto size = static_cast<Py_ssize_t>(n);
    if (obj_ == nullptr) {
      obj_ = PyBytes_FromStringAndSize(nullptr, size);
    } else if (_PyBytes_Resize(&obj_, size) != 0) {
      obj_ = nullptr;  // freed by the failed resize
    }
    if (obj_ == nullptr) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    return {reinterpret_cast<std::byte*>(PyBytes_AS_STRING(obj_)), n};
  }

  // The filled bytes (empty bytes when nothing was asked for). Needs the GIL.
  pybind11::bytes take() {
    if (obj_ == nullptr) return pybind11::bytes("", 0);
    return pybind11::reinterpret_steal<pybind11::bytes>(std::exchange(obj_, nullptr));
  }

 private:
  PyObject* obj_ = nullptr;
};

}  // namespace pyglue
