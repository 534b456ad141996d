// Frames read from a streaming source (read_timesteps), checked against what
// was asked before anything trains on them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/stream_plan.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "values/observation.hpp"

namespace quorlib_py::encoder {

// source.read_timesteps(time_indices) as an array, checked to hold `frames`
// frames of height x width pixels x the source's n_bands bands
// (quorlib::encoder::check_read_frames); a source without n_bands is checked
// on its frames and pixels alone.
inline pybind11::array read_source_frames(const pybind11::object& source, const pybind11::object& time_indices,
                                          std::int64_t frames, std::int64_t height, std::int64_t width) {
  namespace py = pybind11;
  py::array out = py::module_::import("numpy").attr("asarray")(source.attr("read_timesteps")(time_indices));
  std::vector<std::int64_t> shape(out.shape(), out.shape() + out.ndim());
  const py::object bands = pyglue::attr_or(source, "n_bands", py::none());
  const std::int64_t C = !bands.is_none() ? pyglue::saturated_int64(bands) : shape.size() == 4 ? shape[3] : 1;
  quorlib::encoder::check_read_frames(shape, frames, height, width, C);
  return out;
}

// The same, with the source's own height and width (a source that does not
// tell them is checked on its frames and bands, its pixels as returned).
inline pybind11::array read_source_frames(const pybind11::object& source, const pybind11::object& time_indices,
                                          std::int64_t frames) {
  namespace py = pybind11;
  const py::object h = pyglue::attr_or(source, "height", py::none()), w = pyglue::attr_or(source, "width", py::none());
  if (!h.is_none() && !w.is_none())
    return read_source_frames(source, time_indices, frames, pyglue::saturated_int64(h), pyglue::saturated_int64(w));
  py::array out = py::module_::import("numpy").attr("asarray")(source.attr("read_timesteps")(time_indices));
  std::vector<std::int64_t> shape(out.shape(), out.shape() + out.ndim());
  const py::object bands = pyglue::attr_or(source, "n_bands", py::none());
  const std::int64_t C = !bands.is_none() ? pyglue::saturated_int64(bands) : shape.size() == 4 ? shape[3] : 1;
  quorlib::encoder::check_read_frames(shape, frames, shape.size() == 4 ? shape[1] : -1,
                                      shape.size() == 4 ? shape[2] : -1, C);
  return out;
}

// Frames read, as the observation rule reads them (pyglue::raw_values of the
// result): native byte order, C-contiguous, and values of another kind than
// bool, integer or real as the float32 they train as. The result holds the
// values; keep it alive while they are read.
inline pybind11::array observable_frames(const pybind11::array& raw) {
  pybind11::array out = pyglue::native_contiguous(raw);
  if (std::string_view("biuf").find(out.dtype().kind()) == std::string_view::npos)
    out = pybind11::module_::import("numpy").attr("ascontiguousarray")(out, pybind11::arg("dtype") = "float32");
  return out;
}

// The frames of an in-memory Zarr load: source._read_counted(time_indices)
// (the frames with the lines of the rule's counts of their stored values),
// checked as read_source_frames checks them; the lines are printed, and a
// selection without an observation is refused as "no observed value in " +
// `what`.
inline pybind11::array read_counted_frames(const pybind11::object& source, const pybind11::object& time_indices,
                                           std::int64_t frames, std::int64_t height, std::int64_t width,
                                           const std::string& what) {
  namespace py = pybind11;
  const py::tuple read = source.attr("_read_counted")(time_indices);
  py::array out = py::module_::import("numpy").attr("asarray")(read[0]);
  std::vector<std::int64_t> shape(out.shape(), out.shape() + out.ndim());
  quorlib::encoder::check_read_frames(shape, frames, height, width, 1);
  if (pyglue::saturated_int64(read[2]) == 0) quorlib::values::throw_no_observation(what);
  for (const py::handle line : read[1]) pyglue::print_line(pyglue::utf8(line));
  return out;
}

}  // namespace quorlib_py::encoder
