// Shared by the source files of quorlib.viewer.interactive: the lookups,
// conversions and picture helpers every part of the viewer uses, and the
// way a source file adds its methods to the viewer class.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <cstdint>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/numpy.hpp"
#include "common/errors.hpp"
#include "pyglue/pyobj.hpp"
#include "viewer/session.hpp"
#include "viewer/viewer.hpp"

namespace quorlib_py::viewer::interactive {

namespace py = pybind11;
namespace vw = quorlib::viewer;

inline constexpr const char* kModule = "quorlib.viewer.interactive";

// Adds `fn` to the viewer class as the method `name` (the other source files
// of the module register their methods through this).
template <class Fn, class... Extra>
void add_method(py::handle cls, const char* name, Fn&& fn, const Extra&... extra) {
  py::setattr(cls, name,
              py::cpp_function(std::forward<Fn>(fn), py::name(name), py::is_method(cls),
                               py::sibling(py::getattr(cls, name, py::none())), extra...));
}

inline constexpr int kBaseFontSize = 12;

inline py::module_ imp(const char* name) { return py::module_::import(name); }
inline py::object module_attr(const char* name) { return imp(kModule).attr(name); }
inline py::object call_method(py::handle self, const char* name) { return self.attr(name)(); }
inline void print(const std::string& line) { pyglue::print_line(line); }

inline py::tuple ui_font() { return py::make_tuple("Arial", kBaseFontSize); }
inline py::tuple bold_font() { return py::make_tuple("Arial", kBaseFontSize + 2, "bold"); }
// The fonts of the dialogs: labels, plain texts, values.
inline py::tuple label_font() { return py::make_tuple("Arial", 10, "bold"); }
inline py::tuple plain_font() { return py::make_tuple("Arial", 10); }
inline py::tuple value_font() { return py::make_tuple("Consolas", 10); }

inline py::object messagebox(const char* name) { return imp("tkinter.messagebox").attr(name); }

// A command that looks the method up on the viewer when it runs.
inline py::cpp_function later(py::object self, std::string name) {
  return py::cpp_function([self, name](py::args args) { return self.attr(name.c_str())(*args); });
}

// An array that takes over the vector's buffer (no copy).
template <class T>
inline py::array_t<T> array_of(std::vector<T>&& v, std::vector<py::ssize_t> shape) {
  auto owner = std::make_unique<std::vector<T>>(std::move(v));
  T* data = owner->data();
  py::capsule keep(owner.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
  owner.release();
  return py::array_t<T>(shape, data, keep);
}

// A C-contiguous bool array as bytes (numpy's bool is one byte, 0 or 1).
inline std::span<const std::uint8_t> flags_of(const pyglue::CArray<bool>& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.data()), static_cast<std::size_t>(a.size())};
}

inline py::object pil_image() { return imp("PIL.Image"); }

inline py::object image_from(std::vector<std::uint8_t>&& bytes, std::int64_t rows, std::int64_t cols, bool rgb) {
  std::vector<py::ssize_t> shape{rows, cols};
  if (rgb) shape.push_back(3);
  return pil_image().attr("fromarray")(array_of(std::move(bytes), shape), rgb ? "RGB" : "L");
}

inline double posix_seconds(py::handle naive) { return py::float_(naive.attr("timestamp")()); }
inline py::object local_datetime(double ts) { return imp("datetime").attr("datetime").attr("fromtimestamp")(ts); }

// The observation dates' POSIX seconds.
inline std::vector<double> observation_times(py::handle dates) {
  std::vector<double> ts;
  for (py::handle dt : dates) ts.push_back(posix_seconds(dt));
  return ts;
}
// The observation nearest current_dt (0 when there are none).
inline std::size_t nearest_observation(py::handle self) {
  const auto ts = observation_times(self.attr("obs_datetimes"));
  return ts.empty() ? 0 : vw::nearest_index(ts, posix_seconds(self.attr("current_dt")));
}

inline std::string ymd(py::handle dt) { return pyglue::utf8(dt.attr("strftime")("%Y-%m-%d")); }

// The (name, patterns) pairs of a file dialog's filetypes.
inline py::list file_types(std::span<const vw::FileKind> kinds) {
  py::list types;
  for (const auto& k : kinds) types.append(py::make_tuple(k.name, k.patterns));
  return types;
}

// The error being handled, as a Python exception (core errors translated).
inline py::error_already_set current_python_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return std::move(e);
  } catch (...) {
    pyglue::set_python_error_from_current_exception();
    return py::error_already_set();
  }
}

inline void print_trace(py::error_already_set& e) {
  auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::none(); };
  imp("traceback").attr("print_exception")(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
}

// A number the toolkit hands back: a float, an int, a text or a Tcl value.
inline double number(py::handle v) {
  if (pyglue::is_number(v)) return pyglue::float_value(pyglue::float_of(v));
  return pyglue::float_value(pyglue::float_of(pyglue::str_of(v)));
}

// The crop region (left, top, right, bottom) as four integers (truncated),
// or none when no region is set.
inline std::optional<std::array<std::int64_t, 4>> region_of(py::handle region) {
  if (region.is_none()) return std::nullopt;
  py::object items = pyglue::list_of(region);
  if (py::len(items) != 4) throw quorlib::ValueError("cropped_region must hold four numbers");
  std::array<std::int64_t, 4> r{};
  for (std::size_t i = 0; i < 4; ++i) r[i] = pyglue::to_int64(pyglue::int_of(items[py::int_(i)]), "cropped_region");
  return r;
}

// The selection rectangle removed from the canvas, when there is one.
inline void delete_rect(py::handle self) {
  if (self.attr("crop_rect_id").is_none()) return;
  self.attr("main_canvas").attr("delete")(self.attr("crop_rect_id"));
  self.attr("crop_rect_id") = py::none();
}

inline bool is_loaded(py::handle self) { return pyglue::truth(pyglue::attr_or(self, "is_loaded", py::bool_(false))); }

inline long env_count(const char* name, long fallback) { return vw::environment_count(pyglue::env_var(name), fallback); }

// While an export runs ("series" or "gif" in _export_running), commands that
// would disturb it (vw::export_blocks) show "An export is running." and answer true.
inline bool refuse_while_exporting(py::handle self, bool region_command = false) {
  py::object running = pyglue::attr_or(self, "_export_running", py::none());
  if (!vw::export_blocks(running.is_none() ? std::nullopt : std::optional(pyglue::utf8(pyglue::str_of(running))),
                         region_command))
    return false;
  imp("tkinter.messagebox").attr("showwarning")("Warning", vw::kExportRunningText);
  return true;
}

// Methods defined in the other source files of the module.
void add_region_methods(py::module_ m, py::handle cls);
void add_dialog_methods(py::module_ m, py::handle cls);
void add_export_methods(py::handle cls);

}  // namespace quorlib_py::viewer::interactive
