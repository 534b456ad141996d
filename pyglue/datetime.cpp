/*
 * Copies date-times between Python and the core's DateTime field by field, through the C macros of
 * CPython's datetime module. Those macros need an API pointer that ensure_api loads; is_datetime
 * calls it, so code that runs after that check can use them. UTC offsets are applied only in
 * comparable_datetimes, and the other conversions leave the zone out.
 */
#include "pyglue/datetime.hpp"

#include <datetime.h>

#include "common/errors.hpp"
#include "raster/time_axis.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;
using quorlib::dates::DateTime;

namespace pyglue {

namespace {
// PyDateTimeAPI is a static pointer of this translation unit and stays null until the import.
// After the first success, a call costs one test.
void ensure_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

// Python normalises a negative offset to negative days and positive seconds: UTC-5 is -1 day and
// 68400 s, which gives -18000 s here, in microseconds.
std::int64_t utc_offset_us(py::handle obj) {
  py::object off = obj.attr("utcoffset")();
  if (off.is_none()) return 0;
  ensure_api();
  const std::int64_t days = PyDateTime_DELTA_GET_DAYS(off.ptr());
  const std::int64_t secs = PyDateTime_DELTA_GET_SECONDS(off.ptr());
  const std::int64_t us = PyDateTime_DELTA_GET_MICROSECONDS(off.ptr());
  return (days * 86400 + secs) * 1'000'000 + us;
}
}  // namespace

bool is_datetime(py::handle obj) {
  ensure_api();
  return PyDateTime_Check(obj.ptr());
}

bool is_aware(py::handle obj) { return is_datetime(obj) && !obj.attr("utcoffset")().is_none(); }

DateTime to_datetime(py::handle obj, const char* param) {
  if (!is_datetime(obj))
    throw quorlib::TypeError(std::string(param) + " must be a datetime.datetime, not " + type_name(obj));
  PyObject* p = obj.ptr();
  return DateTime{PyDateTime_GET_YEAR(p),        PyDateTime_GET_MONTH(p),       PyDateTime_GET_DAY(p),
                  PyDateTime_DATE_GET_HOUR(p),   PyDateTime_DATE_GET_MINUTE(p), PyDateTime_DATE_GET_SECOND(p),
                  PyDateTime_DATE_GET_MICROSECOND(p)};
}

// The two vectors run in parallel, so params needs a name for each value.
std::vector<DateTime> comparable_datetimes(const std::vector<py::handle>& values, const std::vector<const char*>& params) {
  std::vector<DateTime> out;
  std::size_t aware = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.push_back(to_datetime(values[i], params[i]));
    if (is_aware(values[i])) ++aware;
  }
  if (aware != 0 && aware != values.size())
    throw quorlib::TypeError("can't compare offset-naive and offset-aware datetimes");
  // Subtracting the offset moves to UTC: 12:00 at +02:00 becomes 10:00.
  if (aware != 0)
    for (std::size_t i = 0; i < values.size(); ++i)
      out[i] = DateTime::from_microseconds(out[i].to_microseconds() - utc_offset_us(values[i]));
  return out;
}

py::object from_datetime(const DateTime& dt) {
  ensure_api();
  PyObject* p = PyDateTime_FromDateAndTime(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond);
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

std::optional<DateTime> date_arg(py::handle obj, const char* param) {
  if (obj.is_none()) return std::nullopt;
  // Must come before the date test: datetime is a subclass of date, and its time of day would be
  // lost there.
  if (is_datetime(obj)) return to_datetime(obj, param);
  ensure_api();
  if (PyDate_Check(obj.ptr()))
    return DateTime::checked(PyDateTime_GET_YEAR(obj.ptr()), PyDateTime_GET_MONTH(obj.ptr()),
                             PyDateTime_GET_DAY(obj.ptr()));
  if (PyUnicode_Check(obj.ptr())) {
    const std::string text = utf8(obj);
    if (const auto dt = quorlib::raster::parse_timestamp(text)) return dt;
    throw quorlib::ValueError(std::string(param) + " is not a timestamp: " + repr_of(obj));
  }
  throw quorlib::TypeError(std::string(param) + " must be a datetime, a timestamp text or None, not " +
                           type_name(obj));
}

}  // namespace pyglue
