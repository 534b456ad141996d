// quorlib.utils.date_tools: dates from file names and normalised time.
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "common/dates.hpp"

namespace py = pybind11;
namespace dates = quorlib::dates;

namespace quorlib_py::utils::date_tools {
namespace {

py::object extract_date_from_filename(py::object filename) {
  // Other path-like objects are refused, not converted; callers pass the name as str.
  if (!PyUnicode_Check(filename.ptr()))
    throw quorlib::TypeError("filename must be str, not " + pyglue::type_name(filename));
  const auto dt = dates::extract_date_from_filename(pyglue::utf8(filename));
  // A name without a date is an ordinary result and gives None, not an exception.
  return dt ? pyglue::from_datetime(*dt) : py::none();
}

double normalize_time(py::object dt, py::object global_start_date, py::object global_end_date) {
  // params[i] names values[i], so the two lists must grow together. A bound given as None enters
  // neither list, which makes the position of the end date depend on whether a start date was
  // given.
  std::vector<py::handle> values{dt};
  std::vector<const char*> params{"dt"};
  if (!global_start_date.is_none()) {
    values.push_back(global_start_date);
    params.push_back("global_start_date");
  }
  if (!global_end_date.is_none()) {
    values.push_back(global_end_date);
    params.push_back("global_end_date");
  }
  // An absent bound is the naive default, so a zone-aware dt cannot meet it.
  if (values.size() < 3 && pyglue::is_aware(dt))
    throw quorlib::TypeError("can't compare offset-naive and offset-aware datetimes");
  // dt and the given bounds are converted in one call, so they come back as values that can be
  // compared with each other.
  const auto parsed = pyglue::comparable_datetimes(values, params);
  // parsed[0] is dt, and k walks over the bounds that were given. With both, start takes index 1
  // and end index 2; with only an end date, start takes the default, k stays 1 and end reads
  // parsed[1]. Start must therefore be read before end.
  std::size_t k = 1;
  const dates::DateTime start = global_start_date.is_none() ? dates::kDefaultGlobalStart : parsed[k++];
  const dates::DateTime end = global_end_date.is_none() ? dates::kDefaultGlobalEnd : parsed[k++];
  const auto result = dates::normalize_time(parsed[0], start, end);
  // Being outside the range is no error: the warning is printed and t is returned all the same.
  if (result.out_of_bounds) {
    // The warning shows dt as the caller passed it.
    pyglue::print_line("Warning: Date " + pyglue::utf8(py::str(dt)) + " is out of global bounds. Clamping.");
  }
  return result.t;
}

// The inverse direction has no default range, so None is not replaced here as it is in
// normalize_time. Both bounds go through one conversion and keep their order, start at index 0 and
// end at index 1.
double denormalize_time_to_year_fraction(double t_val, py::object global_start_date, py::object global_end_date) {
  const auto parsed = pyglue::comparable_datetimes({global_start_date, global_end_date},
                                                   {"global_start_date", "global_end_date"});
  return dates::denormalize_time_to_year_fraction(t_val, parsed[0], parsed[1]);
}

}  // namespace
}  // namespace quorlib_py::utils::date_tools

PYBIND11_MODULE(date_tools, m) {
  using namespace quorlib_py::utils::date_tools;
  // Set up before the functions are bound, so that the quorlib errors they throw can reach Python
  // as exceptions.
  pyglue::install_error_translation(m);
  m.doc() = "Dates read from file names, and normalised time over a global date range.";
  m.def("extract_date_from_filename", &extract_date_from_filename, py::arg("filename"),
        "The acquisition date-time in a file name (with the time of day the name carries, else at 10:30:00), or None "
        "when no date pattern matches.");
  m.def("normalize_time", &normalize_time, py::arg("dt"), py::arg("global_start_date") = py::none(),
        py::arg("global_end_date") = py::none(),
        "t in [0, 1] of dt over the global range (default 2024-01-01 10:30 to 2025-01-01 10:30); "
        "dates outside it are clamped with a warning.");
  m.def("denormalize_time_to_year_fraction", &denormalize_time_to_year_fraction, py::arg("t_val"),
        py::arg("global_start_date"), py::arg("global_end_date"),
        "The fractional calendar year of normalised time t_val: the de-normalised instant's year plus the elapsed "
        "part of that year (leap years have 366 days).");
}
