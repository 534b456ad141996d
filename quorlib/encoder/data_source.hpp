// The C++ side of quorlib.encoder.sources.DataSource, the base of every tile
// source; extension modules that define sources derive their classes from it.
// Also read_window_array, the float32 window read of a core source (the
// granule source's; RasterSource keeps the integers float32 would round).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"

namespace quorlib_py::encoder {

struct DataSource {
  virtual ~DataSource() = default;
  // Releases what the source holds; a second call does nothing.
  virtual void close() { closed = true; }
  bool closed = false;
};

// Frame t, rows r0..r1-1, columns c0..c1-1 of a core source (check_window,
// read_window) as a new float32 array (rows, columns, bands): the window is
// checked before the array is made, and read with the GIL released.
template <class Source>
pybind11::array read_window_array(const Source& source, std::int64_t bands, pybind11::handle t, pybind11::handle r0,
                                  pybind11::handle r1, pybind11::handle c0, pybind11::handle c1) {
  namespace py = pybind11;
  const auto arg = [](py::handle v, const char* n) { return pyglue::saturated_int64(pyglue::int_param(v, n)); };
  const std::int64_t ft = arg(t, "t"), fr0 = arg(r0, "r0"), fr1 = arg(r1, "r1"), fc0 = arg(c0, "c0"),
                     fc1 = arg(c1, "c1");
  source.check_window(ft, fr0, fr1, fc0, fc1);
  py::array_t<float> out({static_cast<py::ssize_t>(fr1 - fr0), static_cast<py::ssize_t>(fc1 - fc0),
                          static_cast<py::ssize_t>(bands)});
  const std::span<float> span(out.mutable_data(), static_cast<std::size_t>(out.size()));
  {
    const py::gil_scoped_release release;
    source.read_window(ft, fr0, fr1, fc0, fc1, span);
  }
  return out;
}

}  // namespace quorlib_py::encoder
