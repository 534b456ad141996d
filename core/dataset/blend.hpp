// Weighted blending of chunk answers into one output. Each output pixel
// (one position of a window, series or point list) holds `bands` values.
// A chunk adds its values at a pixel with a weight; a contribution whose
// weight is 0 counts for nothing, and each band is blended on its own: a
// value that is not finite (a masked pixel, or a band the chunk had no data
// for) counts for nothing in its band, beside the chunk's finite bands. A
// band with one counting value gets exactly that value; one with several
// gets their weighted mean; one with none is NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlib::dataset {

class Blender {
 public:
  Blender(std::size_t pixels, std::size_t bands);

  std::size_t pixels() const noexcept { return bands_ == 0 ? 0 : count_.size() / bands_; }
  std::size_t bands() const noexcept { return bands_; }

  // values: `bands` numbers.
  void add(std::size_t pixel, double weight, std::span<const float> values);
  // out: pixels x bands.
  void finish(std::span<float> out) const;

 private:
  std::size_t bands_;
  // Per value: the counting contributions (0, 1 or 2 for more), their weight
  // sum and weighted sum, and the first one.
  std::vector<std::uint8_t> count_;
  std::vector<double> wsum_;
  std::vector<double> acc_;
  std::vector<float> first_;
};

}  // namespace quorlib::dataset
