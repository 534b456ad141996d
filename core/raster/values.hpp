// Typed views of the value arrays the encoder works on: training values are
// float16, float32 or float64; raw values read from a store may be of any
// numeric type. Each view is a span over memory owned elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/half.hpp"

namespace quorlib::raster {

enum class ValueType { float16, float32, float64 };

// "float16", "float32" or "float64".
std::string_view value_type_name(ValueType type) noexcept;
std::size_t value_type_size(ValueType type) noexcept;

using FloatValues = std::variant<std::span<Half>, std::span<float>, std::span<double>>;
using ConstFloatValues = std::variant<std::span<const Half>, std::span<const float>, std::span<const double>>;

// Raw numeric values as read from a store (bool is read as uint8).
using RawValues = std::variant<std::span<const std::int8_t>, std::span<const std::uint8_t>,
                               std::span<const std::int16_t>, std::span<const std::uint16_t>,
                               std::span<const std::int32_t>, std::span<const std::uint32_t>,
                               std::span<const std::int64_t>, std::span<const std::uint64_t>,
                               std::span<const Half>, std::span<const float>, std::span<const double>>;

// A view of untyped memory as values of `type`.
FloatValues float_values(ValueType type, void* data, std::size_t count);
ConstFloatValues const_float_values(ValueType type, const void* data, std::size_t count);

// Element access in float arithmetic. Half values are widened exactly and
// narrowed with round-to-nearest-even.
inline float load_float(Half h) noexcept { return to_float(h); }
inline float load_float(float f) noexcept { return f; }
inline double load_double(Half h) noexcept { return static_cast<double>(to_float(h)); }
inline double load_double(float f) noexcept { return static_cast<double>(f); }
inline double load_double(double d) noexcept { return d; }

template <class T>
inline T narrow(float f) noexcept {
  if constexpr (std::is_same_v<T, Half>)
    return to_half(f);
  else
    return static_cast<T>(f);
}
template <class T>
inline T narrow(double d) noexcept {
  if constexpr (std::is_same_v<T, Half>)
    return to_half(d);
  else
    return static_cast<T>(d);
}

// Element-type conversion as numpy's astype: widening is exact, narrowing
// rounds once to nearest-even. in and out have the same length.
void convert_values(ConstFloatValues in, FloatValues out, int workers = 1);

}  // namespace quorlib::raster
