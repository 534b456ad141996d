// datetime.datetime <-> quorlib::dates::DateTime through CPython's datetime
// API (never pybind11's chrono caster, which reads naive values as local time).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "common/dates.hpp"

namespace pyglue {

bool is_datetime(pybind11::handle obj);
// True for a datetime whose utcoffset() is not None.
bool is_aware(pybind11::handle obj);

// The fields of a datetime as they stand (the time zone is not applied).
// TypeError naming the parameter for anything that is not a datetime.
quorlib::dates::DateTime to_datetime(pybind11::handle obj, const char* param);

// Several datetimes made comparable as Python compares them: all naive, or all
// aware and moved to UTC. Mixing the two is Python's TypeError.
std::vector<quorlib::dates::DateTime> comparable_datetimes(const std::vector<pybind11::handle>& values,
                                                           const std::vector<const char*>& params);

pybind11::object from_datetime(const quorlib::dates::DateTime& dt);

// A date-time argument: a datetime (fields as they stand), a date (at
// midnight) or a timestamp text; None stays absent. TypeError otherwise,
// ValueError for a text that is no timestamp.
std::optional<quorlib::dates::DateTime> date_arg(pybind11::handle obj, const char* param);

}  // namespace pyglue
