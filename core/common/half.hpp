// IEEE 754 binary16 ("float16") values: storage type and conversions.
//
// Conversions to half round to nearest, ties to even, directly from the
// source type (a double is not rounded to float first), so they agree bit
// for bit with numpy's astype(float16) for every finite value and infinity.
// Arithmetic on halves is done in float and rounded back once per operation;
// for +, -, * and / that gives the correctly rounded half result.
#pragma once

#include <bit>
#include <cstdint>

namespace quorlib {

struct Half {
  std::uint16_t bits = 0;
};
static_assert(sizeof(Half) == 2);

namespace detail {

// Rounds the magnitude of an IEEE value with `ExpBits` / `MantBits` fields
// (held in U) to binary16 bits, sign excluded.
template <class U, int ExpBits, int MantBits>
constexpr std::uint16_t round_magnitude_to_half(U abs_bits) noexcept {
  constexpr int bias = (1 << (ExpBits - 1)) - 1;
  constexpr U exp_mask = ((U{1} << ExpBits) - 1) << MantBits;
  constexpr U mant_mask = (U{1} << MantBits) - 1;
  if ((abs_bits & exp_mask) == exp_mask)                     // inf or NaN
    return (abs_bits & mant_mask) ? std::uint16_t{0x7e00} : std::uint16_t{0x7c00};
  const int e = static_cast<int>(abs_bits >> MantBits);      // biased exponent
  const U frac = abs_bits & mant_mask;
  if (e - bias > 15) return 0x7c00;                          // 2^16 and above
  if (e - bias >= -14) {                                     // normal half (or overflow by rounding)
    constexpr int drop = MantBits - 10;
    U out = (static_cast<U>(e - bias + 15) << 10) | (frac >> drop);
    const U rem = frac & ((U{1} << drop) - 1);
    const U halfway = U{1} << (drop - 1);
    if (rem > halfway || (rem == halfway && (out & 1))) ++out;  // a carry may reach infinity: correct
    return static_cast<std::uint16_t>(out);
  }
  // Subnormal half: the value in units of 2^-24, rounded to an integer.
  if (e == 0) return 0;  // source subnormals are far below 2^-25
  const U m = frac | (U{1} << MantBits);
  const int shift = MantBits - (e - bias) - 24;  // value = m * 2^(e - bias - MantBits)
  if (shift >= static_cast<int>(sizeof(U) * 8) || shift > MantBits + 1) return 0;
  U out = m >> shift;
  const U rem = m & ((U{1} << shift) - 1);
  const U halfway = U{1} << (shift - 1);
  if (rem > halfway || (rem == halfway && (out & 1))) ++out;
  return static_cast<std::uint16_t>(out);
}

}  // namespace detail

// The float case is on the hot path of the training targets: rounding by
// integer bias for normal results and by one float addition (which rounds to
// nearest even) for subnormal ones. Same results as the general routine.
constexpr Half to_half(float f) noexcept {
  std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = x & 0x80000000u;
  x ^= sign;
  std::uint32_t out;
  if (x >= 0x47800000u) {  // 2^16 and above, inf, NaN
    out = x > 0x7f800000u ? 0x7e00u : 0x7c00u;
  } else if (x < 0x38800000u) {  // below 2^-14: subnormal half or zero
    const float shifted = std::bit_cast<float>(x) + 0.5f;  // aligns the half's 10 bits at the bottom
    out = std::bit_cast<std::uint32_t>(shifted) - 0x3f000000u;
  } else {
    const std::uint32_t odd = (x >> 13) & 1u;
    x += 0xc8000fffu + odd;  // rebias the exponent (-112 << 23) and round half to even
    out = x >> 13;
  }
  return Half{static_cast<std::uint16_t>(out | (sign >> 16))};
}

constexpr Half to_half(double d) noexcept {
  const auto x = std::bit_cast<std::uint64_t>(d);
  const auto sign = static_cast<std::uint16_t>((x >> 48) & 0x8000u);
  return Half{static_cast<std::uint16_t>(
      sign | detail::round_magnitude_to_half<std::uint64_t, 11, 52>(x & 0x7fffffffffffffffull))};
}

constexpr float to_float(Half h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h.bits & 0x8000u) << 16;
  const std::uint32_t e = (h.bits >> 10) & 0x1fu;
  std::uint32_t m = h.bits & 0x3ffu;
  if (e == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (m << 13));
  if (e != 0) return std::bit_cast<float>(sign | ((e + 112) << 23) | (m << 13));
  if (m == 0) return std::bit_cast<float>(sign);
  // Subnormal half: normalise into a float.
  std::uint32_t exp = 113;
  while ((m & 0x400u) == 0) {
    m <<= 1;
    --exp;
  }
  return std::bit_cast<float>(sign | (exp << 23) | ((m & 0x3ffu) << 13));
}

constexpr bool is_finite(Half h) noexcept { return (h.bits & 0x7c00u) != 0x7c00u; }

}  // namespace quorlib
