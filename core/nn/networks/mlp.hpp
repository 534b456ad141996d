// The bias-free MLP of the native field: ReLU between layers, no activation
// after the last, the first layer's padding inputs fed with 1.0 acting as its
// bias. Its passes run on the field's kernels (core/field).
#pragma once

#include "field/field_layout.hpp"
#include "nn/network.hpp"

namespace quorlib::nn {

class BiasFreeMlp final : public Network {
 public:
  // layout must outlive the network.
  explicit BiasFreeMlp(const field::FieldLayout& layout) noexcept : layout_(&layout) {}

  int n_output_dims() const noexcept override { return layout_->output_dim(); }
  std::size_t offset() const noexcept override { return layout_->decoder_offset(); }
  std::size_t n_params() const noexcept override { return layout_->decoder().n_params(); }
  // Xavier-uniform in [-b, b) with b = sqrt(6 / (fan_in + fan_out)) over the
  // unpadded fan-in and fan-out of each layer; padding starts at 0.
  void initialize(std::span<float> params, std::mt19937_64& engine) const override;
  void forward(std::span<const float> params, std::span<const float> features, std::span<float> out,
               int n_threads) const override;
  void backward(std::span<const float> params, std::span<const float> features, std::span<const float> d_out,
                std::span<float> d_features, std::span<float> grads, int n_threads) const override;

 private:
  const field::FieldLayout* layout_;
};

}  // namespace quorlib::nn
