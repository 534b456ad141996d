// Python values of a run's settings in the JSON form the core's setting checks
// and run fingerprints read.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace pyglue {

// A setting's value as JSON, taken loosely so that any value a run may be
// given has one: None, bools, texts and mappings (keys as their str()) as
// they are; any integer (numpy's included) as an integer, or as a float when
// it does not fit 64 bits; any other real number as a float; tuples, lists and
// arrays as lists; path-like objects as their text; anything else as its
// repr(). Nesting deeper than JSON allows raises RecursionError; more than a
// million values in all (lists, mappings and items) a ValueError.
quorlib::json::Value setting_json(pybind11::handle value);

// A value as setting messages show it: its repr(), built only up to a few
// hundred characters and cut there ("..." added), so a value whose lists
// repeat one another (YAML aliases) is never written out whole.
std::string shown_value(pybind11::handle value);

// pipeline::check_setting for a Python value, shown in messages as
// shown_value gives it. Only as much of the value is converted as the rule
// reads (pipeline::setting_shape).
void check_setting(std::string_view name, pybind11::handle value, std::string_view shown_name = {});

}  // namespace pyglue
