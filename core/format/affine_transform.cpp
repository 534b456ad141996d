#include "format/affine_transform.hpp"

#include <string>

#include "common/errors.hpp"

namespace quorlib::format {

Affine Affine::from_coefficients(std::span<const double> v) {
  if (v.size() == 9) {
    if (v[6] != 0.0 || v[7] != 0.0 || v[8] != 1.0)
      throw ValueError("affine matrix must have a last row of 0, 0, 1");
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
  }
  if (v.size() != 6)
    throw ValueError("affine transform needs 6 coefficients, got " + std::to_string(v.size()));
  return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

}  // namespace quorlib::format
