// Integer arithmetic of the planner: Python's results where they fit in 64
// bits, a ValueError where they do not.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "common/errors.hpp"

namespace quorlib::planning::detail {

inline std::int64_t mul(std::int64_t a, std::int64_t b, const char* what) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw ValueError(std::string(what) + " does not fit in 64 bits");
  return r;
}

inline std::int64_t add(std::int64_t a, std::int64_t b, const char* what) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw ValueError(std::string(what) + " does not fit in 64 bits");
  return r;
}

// a // b: the quotient rounded toward minus infinity.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ValueError("integer division or modulo by zero");
  if (a == INT64_MIN && b == -1) throw ValueError("integer division result does not fit in 64 bits");
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// int(x) of a real: the fraction truncated toward zero.
inline std::int64_t to_int64(double x, const char* what) {
  if (std::isnan(x)) throw ValueError(std::string("cannot convert float NaN to integer (") + what + ")");
  if (!(x >= -9.2233720368547758e18 && x < 9.2233720368547758e18))
    throw ValueError(std::string(what) + " does not fit in 64 bits");
  return static_cast<std::int64_t>(x);
}

}  // namespace quorlib::planning::detail
