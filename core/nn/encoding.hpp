// The encoding family: maps a coordinate row (x, y, t) to a feature vector
// from trainable tables held in the flat parameter buffer. One variant, the
// multiresolution hash grid of the native field (a 2-D grid over (x, y) and,
// unless dropped, a 3-D grid over (s*x, s*y, t)); its evaluation is fused with
// the network's in core/field.
#pragma once

#include <cstddef>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "field/field_layout.hpp"

namespace quorlib::nn {

class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual int n_input_dims() const noexcept = 0;
  virtual int n_output_dims() const noexcept = 0;
  // Floats of its part of the flat parameter buffer, which starts at offset().
  virtual std::size_t offset() const noexcept = 0;
  virtual std::size_t n_params() const noexcept = 0;
  // Its named blocks of the flat buffer, in buffer order.
  virtual std::vector<field::WeightBlock> blocks() const = 0;
  // Draws its initial parameters (params: its part of the buffer), one
  // engine output per float in buffer order.
  virtual void initialize(std::span<float> params, std::mt19937_64& engine) const = 0;
};

class HashGridEncoding final : public Encoding {
 public:
  // Table entries start uniform in [-kInitRange, kInitRange).
  static constexpr double kInitRange = 1e-4;

  // layout must outlive the encoding.
  explicit HashGridEncoding(const field::FieldLayout& layout) noexcept : layout_(&layout) {}

  std::string_view name() const noexcept override { return "hash_grid"; }
  int n_input_dims() const noexcept override { return 3; }
  int n_output_dims() const noexcept override { return layout_->decoder_input_dim(); }
  std::size_t offset() const noexcept override { return 0; }
  std::size_t n_params() const noexcept override { return layout_->decoder_offset(); }
  std::vector<field::WeightBlock> blocks() const override;
  void initialize(std::span<float> params, std::mt19937_64& engine) const override;

 private:
  const field::FieldLayout* layout_;
};

// u in [0, 1) from the top 53 bits of one engine output.
inline double unit_draw(std::mt19937_64& engine) noexcept {
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

}  // namespace quorlib::nn
