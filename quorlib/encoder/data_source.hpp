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

// Frame t, rows r0..r1-1, columns c0..c1-1 of a window read, as the
// source's check_window passed them.
struct CheckedWindow {
  std::int64_t t, r0, r1, c0, c1;

  template <class Source>
  CheckedWindow(const Source& source, pybind11::handle ht, pybind11::handle hr0, pybind11::handle hr1,
                pybind11::handle hc0, pybind11::handle hc1)
      : t(arg(ht, "t")), r0(arg(hr0, "r0")), r1(arg(hr1, "r1")), c0(arg(hc0, "c0")), c1(arg(hc1, "c1")) {
    source.check_window(t, r0, r1, c0, c1);
  }

 private:
  static std::int64_t arg(pybind11::handle v, const char* name) {
    return pyglue::saturated_int64(pyglue::int_param(v, name));
  }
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
  const CheckedWindow w(source, t, r0, r1, c0, c1);
  const std::int64_t ft = w.t, fr0 = w.r0, fr1 = w.r1, fc0 = w.c0, fc1 = w.c1;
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

// The mask of frame t's window of a core source (check_window,
// read_window_mask) as a new array (rows, columns, bands): True where the
// source marks the value invalid; None when no band of the frame has a mask
// (told before anything is allocated where the source says so:
// frame_masked). Read with the GIL released.
template <class Source>
pybind11::object read_window_mask_array(const Source& source, std::int64_t bands, pybind11::handle t,
                                        pybind11::handle r0, pybind11::handle r1, pybind11::handle c0,
                                        pybind11::handle c1) {
  namespace py = pybind11;
  const CheckedWindow w(source, t, r0, r1, c0, c1);
  if constexpr (requires(const Source& s) { s.frame_masked(std::int64_t{}); })
    if (!source.frame_masked(w.t)) return py::none();
  py::array_t<bool> out = pyglue::new_bool_array(
      {static_cast<py::ssize_t>(w.r1 - w.r0), static_cast<py::ssize_t>(w.c1 - w.c0), static_cast<py::ssize_t>(bands)});
  const std::span<std::uint8_t> flags = pyglue::bool_span(out);
  bool masked = false;
  {
    const py::gil_scoped_release release;
    masked = source.read_window_mask(w.t, w.r0, w.r1, w.c0, w.c1, flags);
  }
  return masked ? py::object(std::move(out)) : py::object(py::none());
}

}  // namespace quorlib_py::encoder
