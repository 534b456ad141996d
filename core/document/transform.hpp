// The affine transform of "meta.json": six coefficients a..f of
//   x = a*col + b*row + c,   y = d*col + e*row + f
// (format/affine_transform.hpp holds the transform itself).
#pragma once

#include <array>
#include <span>

#include "json/json.hpp"

namespace quorlib::document {

using Coefficients = std::array<double, 6>;

// Six coefficients (a..f), or nine of a row-major 3x3 matrix whose last row
// is 0, 0, 1. ValueError otherwise.
Coefficients affine_coefficients(std::span<const double> values);

// The coefficients a stored value gives, by the rules the binding's
// coerce_affine applies to the value json.loads makes of it: six
// coefficients or nine of a 3x3 matrix, flat or as rows, or an object with
// the keys "a" to "f"; numbers and booleans are coefficients. Throws
// coerce_affine's errors: TypeError for null ("no affine transform given
// (None)"), a text, a number, or a text among the coefficients; KeyError for
// a missing key; ValueError for a wrong count; RuntimeError
// (kUncastableCoefficient) for a coefficient that is null, a list or an
// object where a number belongs.
Coefficients affine_from_json(const json::Value& value);

// What the binding's number conversion says of such a coefficient.
inline constexpr const char* kUncastableCoefficient =
    "Unable to cast Python instance to C++ type (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug "
    "mode for details)";

}  // namespace quorlib::document
