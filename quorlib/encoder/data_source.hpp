// The C++ side of quorlib.encoder.sources.DataSource, the base of every tile
// source; extension modules that define sources derive their classes from it.
// Also read_window_array, the window read of a core source.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"
#include "raster/geotiff.hpp"

namespace quorlib_py::encoder {

struct DataSource {
  virtual ~DataSource() = default;
  // Releases what the source holds; a second call does nothing.
  virtual void close() { closed = true; }
  bool closed = false;
};

// Frame t, rows r0..r1-1, columns c0..c1-1 of a core source (check_window,
// read_window) as a new array (rows, columns, bands): float32, or the
// frame's window type where the source names one (window_type: an integer
// type whose values float32 would round, or float64 for bands of several
// types). The window is checked before the
// array is made, and read with the GIL released.
template <class Source>
pybind11::array read_window_array(const Source& source, std::int64_t bands, pybind11::handle t, pybind11::handle r0,
                                  pybind11::handle r1, pybind11::handle c0, pybind11::handle c1) {
  namespace py = pybind11;
  constexpr bool typed = requires(const Source& s) { s.window_type(std::int64_t{}); };
  const auto arg = [](py::handle v, const char* n) { return pyglue::saturated_int64(pyglue::int_param(v, n)); };
  const std::int64_t ft = arg(t, "t"), fr0 = arg(r0, "r0"), fr1 = arg(r1, "r1"), fc0 = arg(c0, "c0"),
                     fc1 = arg(c1, "c1");
  source.check_window(ft, fr0, fr1, fc0, fc1);
  std::string type = "float32";
  if constexpr (typed) type = source.window_type(ft);
  py::array out(py::dtype(type), std::vector<py::ssize_t>{static_cast<py::ssize_t>(fr1 - fr0),
                                                          static_cast<py::ssize_t>(fc1 - fc0),
                                                          static_cast<py::ssize_t>(bands)});
  const auto n = static_cast<std::size_t>(out.size());
  void* data = out.mutable_data();
  const auto values = [&] {
    if constexpr (typed) {
      if (type == "int32") return quorlib::raster::WindowValues(std::span(static_cast<std::int32_t*>(data), n));
      if (type == "uint32") return quorlib::raster::WindowValues(std::span(static_cast<std::uint32_t*>(data), n));
      if (type == "int64") return quorlib::raster::WindowValues(std::span(static_cast<std::int64_t*>(data), n));
      if (type == "uint64") return quorlib::raster::WindowValues(std::span(static_cast<std::uint64_t*>(data), n));
      if (type == "float64") return quorlib::raster::WindowValues(std::span(static_cast<double*>(data), n));
      return quorlib::raster::WindowValues(std::span(static_cast<float*>(data), n));
    } else {
      return std::span(static_cast<float*>(data), n);
    }
  }();
  {
    const py::gil_scoped_release release;
    source.read_window(ft, fr0, fr1, fc0, fc1, values);
  }
  return out;
}

}  // namespace quorlib_py::encoder
