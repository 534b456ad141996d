// float16 conversions against the compiler's own _Float16 arithmetic: every
// half widened to float, and floats and doubles rounded to half, with the
// rounding boundaries (ties and their neighbours) of every half visited.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/half.hpp"

// The reference is the compiler's own _Float16, which not every compiler
// offers on x86-64 (clang 14 does not); there the comparison is skipped.
#ifdef __FLT16_MANT_DIG__

namespace {

using quorlib::Half;

std::uint16_t bits_of(_Float16 h) { return std::bit_cast<std::uint16_t>(h); }
_Float16 native(Half h) { return std::bit_cast<_Float16>(h.bits); }

// NaN results agree in being NaN and in their sign; the payload is ours to choose.
::testing::AssertionResult same_half(Half got, _Float16 want) {
  const std::uint16_t w = bits_of(want);
  const bool got_nan = (got.bits & 0x7c00u) == 0x7c00u && (got.bits & 0x3ffu) != 0;
  const bool want_nan = (w & 0x7c00u) == 0x7c00u && (w & 0x3ffu) != 0;
  if (want_nan ? got_nan && (got.bits & 0x8000u) == (w & 0x8000u) : got.bits == w)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hex << "got 0x" << got.bits << ", want 0x" << w;
}

void expect_float_rounds_like_native(float f) {
  EXPECT_TRUE(same_half(quorlib::to_half(f), static_cast<_Float16>(f)))
      << "float bits 0x" << std::hex << std::bit_cast<std::uint32_t>(f);
}

void expect_double_rounds_like_native(double d) {
  EXPECT_TRUE(same_half(quorlib::to_half(d), static_cast<_Float16>(d)))
      << "double bits 0x" << std::hex << std::bit_cast<std::uint64_t>(d);
}

}  // namespace

TEST(Half, EveryHalfWidensLikeTheCompiler) {
  for (std::uint32_t b = 0; b <= 0xffffu; ++b) {
    const Half h{static_cast<std::uint16_t>(b)};
    const float got = quorlib::to_float(h);
    const float want = static_cast<float>(native(h));
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << std::hex << b;
      EXPECT_EQ(std::signbit(got), std::signbit(want)) << std::hex << b;
    } else {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << std::hex << b;
    }
    EXPECT_EQ(quorlib::is_finite(h), std::isfinite(want)) << std::hex << b;
  }
}

TEST(Half, EveryHalfSurvivesTheRoundTrip) {
  for (std::uint32_t b = 0; b <= 0xffffu; ++b) {
    const Half h{static_cast<std::uint16_t>(b)};
    if (!quorlib::is_finite(h) && (b & 0x3ffu) != 0) continue;  // NaN
    EXPECT_EQ(quorlib::to_half(quorlib::to_float(h)).bits, b) << std::hex << b;
    EXPECT_EQ(quorlib::to_half(static_cast<double>(quorlib::to_float(h))).bits, b) << std::hex << b;
  }
}

// For each pair of neighbouring halves the float exactly half way between
// them (a tie), and the floats one and two units in the last place either
// side of it. Halves are exact in float, so the midpoint is too.
TEST(Half, FloatsAroundEveryRoundingBoundary) {
  for (std::uint32_t b = 0; b < 0x7c00u; ++b) {
    const float lo = quorlib::to_float(Half{static_cast<std::uint16_t>(b)});
    // The step above the largest finite half leads to infinity: 65520 is its tie.
    const float hi = b == 0x7bffu ? 65536.0f : quorlib::to_float(Half{static_cast<std::uint16_t>(b + 1)});
    const float mid = lo + (hi - lo) / 2;
    const std::uint32_t m = std::bit_cast<std::uint32_t>(mid);
    for (std::uint32_t k = m - 2; k <= m + 2; ++k) {
      const float f = std::bit_cast<float>(k);
      expect_float_rounds_like_native(f);
      expect_float_rounds_like_native(-f);
    }
  }
}

// A stride through the whole float range (a prime, so every exponent and
// many mantissa patterns are met), NaNs and infinities included.
TEST(Half, FloatSweep) {
  constexpr std::uint64_t kStride = 4093;
  for (std::uint64_t b = 0; b <= 0xffffffffu; b += kStride)
    expect_float_rounds_like_native(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
  for (const float f : {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                        std::numeric_limits<float>::max(), 65504.0f, 65519.996f, 65520.0f, 0x1p-24f,
                        0x1p-25f, 0x1.000002p-25f, 0x1.8p-24f, 0x1p-14f, 0x1.ff8p-15f})
    expect_float_rounds_like_native(f);
}

// Doubles are rounded once, straight to half: a double just above or below a
// tie must not be rounded to float (where it would become the tie) first.
TEST(Half, DoublesAroundEveryRoundingBoundary) {
  for (std::uint32_t b = 0; b < 0x7c00u; ++b) {
    const double lo = quorlib::to_float(Half{static_cast<std::uint16_t>(b)});
    const double hi = b == 0x7bffu ? 65536.0 : quorlib::to_float(Half{static_cast<std::uint16_t>(b + 1)});
    const double mid = lo + (hi - lo) / 2;
    for (const double d : {mid, std::nextafter(mid, 0.0), std::nextafter(mid, 1e300), lo, hi}) {
      expect_double_rounds_like_native(d);
      expect_double_rounds_like_native(-d);
    }
  }
}

TEST(Half, DoubleSweep) {
  constexpr std::uint64_t kStride = 0x0000'0fff'ffff'fffbull;  // about 1M steps over the whole range
  for (std::uint64_t b = 0; b < 0xffff'ffff'ffff'ffffull - kStride; b += kStride)
    expect_double_rounds_like_native(std::bit_cast<double>(b));
  for (const double d : {0.0, -0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                         -std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
                         std::numeric_limits<double>::max(), 1e-300, 65519.99999999999, 65520.0, 0x1p-25,
                         0x1.0000000000001p-25, 0x1p-26})
    expect_double_rounds_like_native(d);
}

TEST(Half, ConversionsAreConstantExpressions) {
  static_assert(quorlib::to_half(1.0f).bits == 0x3c00);
  static_assert(quorlib::to_half(-2.0).bits == 0xc000);
  static_assert(quorlib::to_float(Half{0x7bff}) == 65504.0f);
  static_assert(quorlib::to_float(Half{0x0001}) == 0x1p-24f);
  static_assert(!quorlib::is_finite(Half{0xfc00}));
  SUCCEED();
}

#else

TEST(Half, ComparedWithTheCompilersFloat16) { GTEST_SKIP() << "this compiler has no _Float16 on this target"; }

#endif
