/*
 * Gives untyped memory typed float views and converts values between them. float_values and
 * const_float_values pair a pointer with its element type; convert_values takes two such views,
 * picks the convert_range for their pair of types and runs it slice by slice through the thread
 * pool. The caller owns both arrays.
 */
#include "raster/values.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/thread_pool.hpp"
#include "json/json.hpp"

namespace quorlib::raster {

std::string_view value_type_name(ValueType type) noexcept {
  switch (type) {
    case ValueType::float16: return "float16";
    case ValueType::float32: return "float32";
    case ValueType::float64: return "float64";
  }
  // Reached only by a value outside the enumerators; value_type_size falls back to the matching 4
  // bytes, while the two view functions throw.
  return "float32";
}

std::size_t value_type_size(ValueType type) noexcept {
  switch (type) {
    case ValueType::float16: return 2;
    case ValueType::float32: return 4;
    case ValueType::float64: return 8;
  }
  return 4;
}

// count is in elements, so data has to hold count * value_type_size(type) bytes, aligned for that
// type.
FloatValues float_values(ValueType type, void* data, std::size_t count) {
  switch (type) {
    case ValueType::float16: return std::span<Half>(static_cast<Half*>(data), count);
    case ValueType::float32: return std::span<float>(static_cast<float*>(data), count);
    case ValueType::float64: return std::span<double>(static_cast<double*>(data), count);
  }
  throw ValueError("unknown value type");
}

ConstFloatValues const_float_values(ValueType type, const void* data, std::size_t count) {
  switch (type) {
    case ValueType::float16: return std::span<const Half>(static_cast<const Half*>(data), count);
    case ValueType::float32: return std::span<const float>(static_cast<const float*>(data), count);
    case ValueType::float64: return std::span<const double>(static_cast<const double*>(data), count);
  }
  throw ValueError("unknown value type");
}

namespace {

template <class In, class Out>
void convert_range(std::span<const In> in, std::span<Out> out, std::size_t lo, std::size_t hi) {
  // A double is narrowed directly, since going through float would round twice: 1 + 2^-11 + 2^-40
  // would become 1 + 2^-11 as a float and then 1 as a Half, where one rounding gives 1 + 2^-10.
  for (std::size_t i = lo; i < hi; ++i) {
    if constexpr (std::is_same_v<In, Out>)
      out[i] = in[i];
    else if constexpr (std::is_same_v<In, double>)
      out[i] = narrow<Out>(in[i]);
    else if constexpr (std::is_same_v<Out, double>)
      out[i] = load_double(in[i]);
    else
      out[i] = narrow<Out>(load_float(in[i]));
  }
}

}  // namespace

void convert_values(ConstFloatValues in, FloatValues out, int workers) {
  std::visit(
      [&](auto src, auto dst) {
        // Checked before any slice is converted, so unequal lengths leave out untouched.
        if (src.size() != dst.size()) throw ValueError("value arrays differ in length");
        const auto slices = threads::even_slices(static_cast<std::int64_t>(src.size()), workers);
        threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
          convert_range(src, dst, static_cast<std::size_t>(slices[static_cast<std::size_t>(k)].first),
                        static_cast<std::size_t>(slices[static_cast<std::size_t>(k)].second));
        });
      },
      in, out);
}

}  // namespace quorlib::raster
