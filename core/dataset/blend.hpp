// Weighted blending of chunk answers into one output. Each output pixel
// (one position of a window, series or point list) holds `bands` values.
// A chunk adds its values at a pixel with a weight; a contribution whose
// weight is 0 or whose values are not all finite counts for nothing. A pixel
// with one counting contribution gets exactly that chunk's values; one with
// several gets their weighted mean; one with none is NaN in every band.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlib::dataset {

class Blender {
 public:
  Blender(std::size_t pixels, std::size_t bands);

  std::size_t pixels() const noexcept { return count_.size(); }
  std::size_t bands() const noexcept { return bands_; }

  // values: `bands` numbers.
  void add(std::size_t pixel, double weight, std::span<const float> values);
  // out: pixels x bands.
  void finish(std::span<float> out) const;

 private:
  std::size_t bands_;
  std::vector<std::uint32_t> count_;
  std::vector<double> wsum_;
  std::vector<double> acc_;
  std::vector<float> first_;
};

}  // namespace quorlib::dataset
