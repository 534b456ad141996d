// The field's normalised outputs in physical units. Rows of outputs hold F
// slots x C bands, slot-major: column j is slot j / C and band j % C.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorlib::values {

// Normalised to physical units: v * scale + offset per column (float32, no
// fused multiply-add), then expm1 when the data were log-transformed.
struct PhysicalConversion {
  std::vector<float> offset;  // F x C entries
  std::vector<float> scale;   // F x C entries
  bool use_log = false;

  // dmin/dmax per band, repeated `block_factor` times end to end. ValueError
  // for lows and highs of different counts or a block factor below 1.
  PhysicalConversion(std::span<const float> dmin, std::span<const float> dmax, std::int64_t block_factor,
                     bool use_log);
  std::int64_t columns() const { return static_cast<std::int64_t>(offset.size()); }
  float apply(float v, std::int64_t column) const;
  // apply() on every value of whole rows of columns() values, in place.
  // ValueError when values.size() is not a multiple of columns().
  void apply_rows(std::span<float> values) const;
};

}  // namespace quorlib::values
