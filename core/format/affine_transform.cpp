/*
 * Builds a pixel-to-world transform from the six coefficients, a to f in order, that
 * document::affine_coefficients returns.
 */
#include "format/affine_transform.hpp"

#include "document/transform.hpp"

namespace quorlib::format {

Affine Affine::from_coefficients(std::span<const double> v) {
  const document::Coefficients c = document::affine_coefficients(v);
  return {c[0], c[1], c[2], c[3], c[4], c[5]};
}

}  // namespace quorlib::format
