// The keyword arguments of a ProbeResult for a probe's description, shared by
// the GeoTIFF probe and the probe of an opened source. `text` makes the
// Python text of a path or note the core gives.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "raster/input_probe.hpp"

namespace quorlib_py::encoder {

using PathText = pybind11::str (*)(const std::string&);
pybind11::dict probe_record_fields(const quorlib::raster::ProbeInfo& info, PathText text);

}  // namespace quorlib_py::encoder
