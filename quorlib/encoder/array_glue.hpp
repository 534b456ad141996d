// The encoder modules' names for the shared glue helpers: numpy arrays as
// typed core views, element types, date-time arguments, valid ranges and
// Python's conversions, all defined in pyglue/.
#pragma once

#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"

namespace encoder_glue {

namespace py = pybind11;
namespace enc = quorlib::encoder;

using pyglue::bool_span;
using pyglue::const_float_values;
using pyglue::date_arg;
using pyglue::float_type_arg;
using pyglue::float_type_of;
using pyglue::float_values;
using pyglue::native_contiguous;
using pyglue::new_array;
using pyglue::new_bool_array;
using pyglue::numpy_dtype;
using pyglue::raw_values;
using pyglue::repr_of;
using pyglue::text_of;
using pyglue::truth;
using pyglue::valid_range_arg;

}  // namespace encoder_glue
