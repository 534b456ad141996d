// The one bounded draw of the families' initialisers (and of the trainer's
// sampling): portable across standard libraries, unlike the distributions.
#pragma once

#include <random>

namespace quorlib::nn {

// u in [0, 1) from the top 53 bits of one engine output.
inline double unit_draw(std::mt19937_64& engine) noexcept {
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

}  // namespace quorlib::nn
