// The network family: maps the encoding's features to the outputs with
// weights held in the flat parameter buffer. One variant, the bias-free MLP
// of the native field (ReLU between layers, the first layer's padding inputs
// fed with 1.0 acting as its bias); its evaluation is fused with the
// encoding's in core/field.
#pragma once

#include <cstddef>
#include <random>
#include <span>
#include <string_view>

#include "field/field_layout.hpp"

namespace quorlib::nn {

class Network {
 public:
  virtual ~Network() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual int n_input_dims() const noexcept = 0;
  virtual int n_output_dims() const noexcept = 0;
  virtual std::size_t offset() const noexcept = 0;
  virtual std::size_t n_params() const noexcept = 0;
  // Multiply-adds per evaluated row.
  virtual std::size_t macs_per_row() const noexcept = 0;
  // Draws its initial weights (params: its part of the buffer), one engine
  // output per float of its blocks in buffer order, padding included.
  virtual void initialize(std::span<float> params, std::mt19937_64& engine) const = 0;
};

class BiasFreeMlp final : public Network {
 public:
  // layout must outlive the network.
  explicit BiasFreeMlp(const field::FieldLayout& layout) noexcept : layout_(&layout) {}

  std::string_view name() const noexcept override { return "bias_free_mlp"; }
  int n_input_dims() const noexcept override { return layout_->decoder_input_dim(); }
  int n_output_dims() const noexcept override { return layout_->output_dim(); }
  std::size_t offset() const noexcept override { return layout_->decoder_offset(); }
  std::size_t n_params() const noexcept override { return layout_->decoder().n_params(); }
  std::size_t macs_per_row() const noexcept override { return layout_->decoder().macs_per_row(); }
  // Xavier-uniform in [-b, b) with b = sqrt(6 / (fan_in + fan_out)) over the
  // unpadded fan-in and fan-out of each layer; padding starts at 0.
  void initialize(std::span<float> params, std::mt19937_64& engine) const override;

 private:
  const field::FieldLayout* layout_;
};

}  // namespace quorlib::nn
