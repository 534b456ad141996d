// The training arrays a preparation leaves on the encoder object: the value
// matrix, its row and pixel masks, the coordinate cache and the time table.
// Each is a typed, C-contiguous host array; its storage is either the
// encoder's own or a caller's array it adopted (kept alive by an owner
// handle), so that the fit, the passes and the packager read spans of it
// without a lookup or a conversion per use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/half.hpp"
#include "raster/values.hpp"

namespace quorlib::encoder {

// Epsilon added to every normalisation range.
inline constexpr double kRangeEpsilon = 1e-6;

enum class ElementType : std::uint8_t { boolean, float16, float32, float64 };

std::size_t element_size(ElementType type) noexcept;
// "bool", "float16", "float32" or "float64".
const char* element_name(ElementType type) noexcept;
// The unit roundoff of a float type (2^-11, 2^-24, 2^-53); 0 for bool.
double unit_roundoff(ElementType type) noexcept;

class HostArray {
 public:
  HostArray() = default;
  // New storage of that shape, its elements not yet written (ValueError for
  // a negative or overflowing extent; std::bad_alloc when memory runs out).
  static HostArray allocate(ElementType type, std::vector<std::int64_t> shape);
  // Storage kept alive by `owner`, holding at least the shape's elements.
  static HostArray adopt(ElementType type, std::vector<std::int64_t> shape, void* data, std::shared_ptr<void> owner);

  bool empty() const noexcept { return data_ == nullptr; }
  ElementType type() const noexcept { return type_; }
  const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
  std::int64_t size() const noexcept { return size_; }
  void* data() const noexcept { return data_; }
  const std::shared_ptr<void>& owner() const noexcept { return owner_; }
  // The same storage under another shape of as many elements (ValueError otherwise).
  HostArray reshaped(std::vector<std::int64_t> shape) const;

  // The elements as T (bool arrays as std::uint8_t or bool); TypeError when
  // the element type differs, an empty span for an empty array.
  template <class T>
  std::span<T> as() const {
    check_element(type_of<std::remove_const_t<T>>());
    return {static_cast<T*>(data_), static_cast<std::size_t>(size_)};
  }
  // The elements of a float array as the raster layer's typed view.
  raster::FloatValues floats() const;
  // Whether both hold the same shape, element type and elements.
  bool same_elements(const HostArray& other) const noexcept;

 private:
  template <class T>
  static constexpr ElementType type_of() {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t>) return ElementType::boolean;
    else if constexpr (std::is_same_v<T, Half>) return ElementType::float16;
    else if constexpr (std::is_same_v<T, float>) return ElementType::float32;
    else {
      static_assert(std::is_same_v<T, double>, "a host array holds bool, float16, float32 or float64");
      return ElementType::float64;
    }
  }
  void check_element(ElementType wanted) const;

  ElementType type_ = ElementType::float32;
  std::vector<std::int64_t> shape_;
  std::int64_t size_ = 0;
  void* data_ = nullptr;
  std::shared_ptr<void> owner_;
};

// The kind of a caller's array assigned to one of the prepared arrays.
enum class GivenKind : std::uint8_t { boolean, integer, float16, float32, float64, other };

enum class PreparedSlot : std::uint8_t { values, mask, pixel_mask, spatial, times };

// The attribute name of a slot ("cpu_values", "cpu_mask", "_native_pixel_mask",
// "xyz_cache", "time_lut").
const char* slot_name(PreparedSlot slot) noexcept;

// The element type a caller's array of `given` kind is held as in `slot`:
// the matrix keeps float16, float32 and float64 and takes booleans and
// integers as float32; the masks are booleans; the coordinate cache and the
// time table are float32. TypeError ("cpu_values must hold real numbers, not
// complex128") for another kind, named by `dtype`.
ElementType stored_element(PreparedSlot slot, GivenKind given, const std::string& dtype);

struct PreparedArrays {
  HostArray values;      // cpu_values: one row per frame and grid cell
  HostArray mask;        // cpu_mask: a row with at least one valid pixel
  HostArray pixel_mask;  // _native_pixel_mask: the valid pixels (T*H*W)
  HostArray spatial;     // xyz_cache: the grid cells' coordinates
  HostArray times;       // time_lut: one normalised time per frame

  HostArray& operator[](PreparedSlot slot) noexcept;
  const HostArray& operator[](PreparedSlot slot) const noexcept;
  // The training rows and masks (the tables stay).
  void drop_rows() noexcept;
  void clear() noexcept;
};

// The coordinate cache of a grid_h x grid_w block grid (cells x 2,
// fill_coordinate_cache) and the time table of `t_norms` (time_table), in
// new storage.
void build_tables(PreparedArrays& arrays, std::int64_t grid_h, std::int64_t grid_w, std::span<const double> t_norms);

}  // namespace quorlib::encoder
