// What the encoder's extension modules share at the Python boundary: numpy
// arrays as typed core views (without copies), element types, date-time
// arguments, valid ranges and truth values.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "raster/values.hpp"
#include "common/dates.hpp"

namespace encoder_glue {

namespace py = pybind11;
namespace raster = quorlib::raster;

// numpy.dtype(obj) for a float16, float32 or float64 type; anything else is
// a TypeError naming the parameter.
raster::ValueType float_type_arg(py::handle obj, const char* param);
py::dtype numpy_dtype(raster::ValueType type);
// The element type of a float array, if it is float16, float32 or float64.
std::optional<raster::ValueType> float_type_of(const py::array& a);

// A new C-contiguous array of the element type.
py::array new_array(raster::ValueType type, const std::vector<py::ssize_t>& shape);
py::array_t<bool> new_bool_array(const std::vector<py::ssize_t>& shape);

// Typed views of a C-contiguous, native-order array of that type (checked).
raster::FloatValues float_values(py::array& a);
raster::ConstFloatValues const_float_values(const py::array& a);
// Any native-order numeric C-contiguous array (bool as uint8).
raster::RawValues raw_values(const py::array& a);
std::span<std::uint8_t> bool_span(py::array_t<bool>& a);
std::span<const std::uint8_t> bool_span(const py::array_t<bool>& a);

// `a` as a C-contiguous array in native byte order (a copy only when needed).
py::array native_contiguous(py::handle a);

// A date-time argument: a datetime (fields as they stand), a date (at
// midnight) or a timestamp text; none stays absent. TypeError otherwise,
// ValueError for a text that is no timestamp.
std::optional<quorlib::dates::DateTime> date_arg(py::handle obj, const char* param);

// (vmin, vmax) from a sequence of at least two numbers (further entries are
// ignored); none stays absent. Fewer entries raise IndexError; vmin above
// vmax or a non-finite bound raises ValueError naming the parameter.
std::optional<std::pair<double, double>> valid_range_arg(py::handle obj, const char* param);

bool truth(py::handle obj);
// str(obj) as UTF-8.
std::string text_of(py::handle obj);
// Python's repr(obj) as UTF-8.
std::string repr_of(py::handle obj);

}  // namespace encoder_glue
