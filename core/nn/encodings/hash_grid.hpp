// The multiresolution hash grid of the native field: a 2-D grid over (x, y)
// and, unless dropped, a 3-D grid over (s*x, s*y, t), each level's features
// interpolated from the corners of the cell a row falls in. Its passes run on
// the field's kernels (core/field).
#pragma once

#include "field/field_layout.hpp"
#include "nn/encoding.hpp"

namespace quorlib::nn {

class HashGridEncoding final : public Encoding {
 public:
  // Table entries start uniform in [-kInitRange, kInitRange).
  static constexpr double kInitRange = 1e-4;

  // layout must outlive the encoding.
  explicit HashGridEncoding(const field::FieldLayout& layout) noexcept : layout_(&layout) {}

  int n_output_dims() const noexcept override { return layout_->decoder_input_dim(); }
  std::size_t offset() const noexcept override { return 0; }
  std::size_t n_params() const noexcept override { return layout_->decoder_offset(); }
  void initialize(std::span<float> params, std::mt19937_64& engine) const override;
  void forward(std::span<const float> params, std::span<const float> coords, std::span<float> features,
               int n_threads) const override;
  void backward(std::span<const float> params, std::span<const float> coords, std::span<const float> d_features,
                std::span<float> grads, int n_threads) const override;

 private:
  const field::FieldLayout* layout_;
};

}  // namespace quorlib::nn
