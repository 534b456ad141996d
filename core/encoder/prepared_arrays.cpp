/*
 * Holds typed arrays as a data pointer plus a shared owner, and groups the arrays of a prepared
 * cube into named slots. An array gets its storage from allocate or takes over existing storage
 * through adopt; both count the elements with overflow checks. Reshaped arrays share that storage
 * instead of copying it. build_tables fills the coordinate and time slots, which drop_rows keeps
 * and clear releases.
 */
#include "encoder/prepared_arrays.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "encoder/prepare.hpp"

namespace quorlib::encoder {

std::size_t element_size(ElementType type) noexcept {
  switch (type) {
    case ElementType::boolean: return 1;
    case ElementType::float16: return 2;
    case ElementType::float32: return 4;
    case ElementType::float64: return 8;
  }
  return 1;
}

// Half the gap between 1 and the next larger value: float16 has an 11-bit significand, so that gap
// is 2^-10 and the result 2^-11. Booleans round nothing and give 0.
double unit_roundoff(ElementType type) noexcept {
  switch (type) {
    case ElementType::float16: return 0x1p-11;
    case ElementType::float32: return 0x1p-24;
    case ElementType::float64: return 0x1p-53;
    case ElementType::boolean: break;
  }
  return 0.0;
}

const char* element_name(ElementType type) noexcept {
  switch (type) {
    case ElementType::boolean: return "bool";
    case ElementType::float16: return "float16";
    case ElementType::float32: return "float32";
    case ElementType::float64: return "float64";
  }
  return "bool";
}

namespace {

// Multiplies the extents with a check at each step: {2, 3, 4} runs 1, 2, 6, 24. An empty shape
// counts as one element, and a zero extent brings the count to 0.
std::int64_t element_count(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (const std::int64_t d : shape) {
    if (d < 0) throw ValueError("array extents must not be negative");
    const auto p = checked_mul(n, d);
    if (!p) throw ValueError("array too large");
    n = *p;
  }
  return n;
}

// Storage from malloc must go back through free, not delete. The shared_ptr made in allocate takes
// this deleter over.
struct FreeBytes {
  void operator()(std::byte* p) const noexcept { std::free(p); }
};

}  // namespace

// The elements are left uninitialised, so the caller must write them before reading.
HostArray HostArray::allocate(ElementType type, std::vector<std::int64_t> shape) {
  const std::int64_t n = element_count(shape);
  const auto bytes = checked_mul(n, static_cast<std::int64_t>(element_size(type)));
  if (!bytes) throw ValueError("array too large");
  // One byte at least, so that an array of no elements still has storage.
  // malloc, not new: a request the system cannot meet comes back as null and
  // is raised as bad_alloc here (a sanitized build aborts on a failed new).
  std::unique_ptr<std::byte, FreeBytes> bytes_held(static_cast<std::byte*>(std::malloc(static_cast<std::size_t>(*bytes) + 1)));
  if (!bytes_held) throw std::bad_alloc();
  // Creating the shared owner allocates too; if that throws, bytes_held still owns the block and
  // frees it.
  std::shared_ptr<std::byte> storage(std::move(bytes_held));
  HostArray a;
  a.type_ = type;
  a.shape_ = std::move(shape);
  a.size_ = n;
  a.data_ = storage.get();
  a.owner_ = std::move(storage);
  return a;
}

// Nothing is copied: owner must keep data alive for as long as the array or a copy of it is used.
// Null is refused even for a shape of no elements.
HostArray HostArray::adopt(ElementType type, std::vector<std::int64_t> shape, void* data, std::shared_ptr<void> owner) {
  if (data == nullptr) throw ValueError("an adopted array needs storage");
  HostArray a;
  a.type_ = type;
  // Count before the next line moves shape away.
  a.size_ = element_count(shape);
  a.shape_ = std::move(shape);
  a.data_ = data;
  a.owner_ = std::move(owner);
  return a;
}

// Only the shape changes, so writes through the result show in this array too. 24 elements as {6,
// 4} may become {2, 12}, but not {5, 5}.
HostArray HostArray::reshaped(std::vector<std::int64_t> shape) const {
  if (element_count(shape) != size_) throw ValueError("cannot reshape an array of " + std::to_string(size_) + " elements");
  HostArray a = *this;
  a.shape_ = std::move(shape);
  return a;
}

// An array without storage passes for every wanted type.
void HostArray::check_element(ElementType wanted) const {
  if (data_ != nullptr && wanted != type_)
    throw TypeError(std::string("the array holds ") + element_name(type_) + ", not " + element_name(wanted));
}

// Although const, this gives writable values: constness covers the array's description, not its
// elements.
raster::FloatValues HostArray::floats() const {
  switch (type_) {
    case ElementType::float16: return raster::float_values(raster::ValueType::float16, data_, static_cast<std::size_t>(size_));
    case ElementType::float32: return raster::float_values(raster::ValueType::float32, data_, static_cast<std::size_t>(size_));
    case ElementType::float64: return raster::float_values(raster::ValueType::float64, data_, static_cast<std::size_t>(size_));
    case ElementType::boolean: break;
  }
  throw TypeError("the array holds bool, not real numbers");
}

// Compares bytes, not numbers: NaNs with identical bits match, while 0.0 and -0.0 differ. Two
// empty arrays match whatever their type or shape.
bool HostArray::same_elements(const HostArray& other) const noexcept {
  if (empty() || other.empty()) return empty() && other.empty();
  if (type_ != other.type_ || shape_ != other.shape_) return false;
  return std::memcmp(data_, other.data_, static_cast<std::size_t>(size_) * element_size(type_)) == 0;
}

const char* slot_name(PreparedSlot slot) noexcept {
  switch (slot) {
    case PreparedSlot::values: return "cpu_values";
    case PreparedSlot::mask: return "cpu_mask";
    case PreparedSlot::pixel_mask: return "_native_pixel_mask";
    case PreparedSlot::spatial: return "xyz_cache";
    case PreparedSlot::times: return "time_lut";
  }
  return "cpu_values";
}

// Only the values slot keeps float16 or float64 as given; other accepted kinds become float32
// there. Masks become boolean and both tables float32, whatever accepted kind comes in.
ElementType stored_element(PreparedSlot slot, GivenKind given, const std::string& dtype) {
  if (given == GivenKind::other)
    throw TypeError(std::string(slot_name(slot)) + " must hold real numbers, not " + dtype);
  switch (slot) {
    case PreparedSlot::values:
      if (given == GivenKind::float16) return ElementType::float16;
      if (given == GivenKind::float64) return ElementType::float64;
      return ElementType::float32;
    case PreparedSlot::mask:
    case PreparedSlot::pixel_mask: return ElementType::boolean;
    case PreparedSlot::spatial:
    case PreparedSlot::times: return ElementType::float32;
  }
  return ElementType::float32;
}

HostArray& PreparedArrays::operator[](PreparedSlot slot) noexcept {
  switch (slot) {
    case PreparedSlot::values: return values;
    case PreparedSlot::mask: return mask;
    case PreparedSlot::pixel_mask: return pixel_mask;
    case PreparedSlot::spatial: return spatial;
    case PreparedSlot::times: return times;
  }
  return values;
}

const HostArray& PreparedArrays::operator[](PreparedSlot slot) const noexcept {
  // Casting const away is sound here because the other overload only selects a member and writes
  // nothing.
  return const_cast<PreparedArrays&>(*this)[slot];
}

// Releases this object's hold on the row storage; a copy elsewhere keeps its storage alive.
void PreparedArrays::drop_rows() noexcept {
  values = {};
  mask = {};
  pixel_mask = {};
}

void PreparedArrays::clear() noexcept {
  drop_rows();
  spatial = {};
  times = {};
}

// Both tables are finished in locals before either slot is assigned, so an exception while
// building them leaves the old pair in place. A 2 x 3 grid gives a {6, 2} coordinate table.
void build_tables(PreparedArrays& arrays, std::int64_t grid_h, std::int64_t grid_w, std::span<const double> t_norms) {
  const auto cells = checked_mul(grid_h, grid_w);
  if (!cells) throw ValueError("array too large");
  HostArray spatial = HostArray::allocate(ElementType::float32, {*cells, 2});
  fill_coordinate_cache(grid_h, grid_w, spatial.as<float>());
  const std::vector<float> lut = time_table(t_norms);
  HostArray times = HostArray::allocate(ElementType::float32, {static_cast<std::int64_t>(lut.size())});
  std::copy(lut.begin(), lut.end(), times.as<float>().begin());
  arrays.spatial = std::move(spatial);
  arrays.times = std::move(times);
}

}  // namespace quorlib::encoder
