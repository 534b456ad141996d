// The encoding family: maps a coordinate row (x, y, t) to a feature vector
// from trainable tables held in the flat parameter buffer. Variants live in
// encodings/, one file each: the multiresolution hash grid of the native
// field (hash_grid.hpp).
//
// The trainer draws a field's initial table entries through its variant. A
// variant's forward and backward run its half of the field on its own; the
// trainer's steps take the fused pass of core/field over encoding and network
// together, which gives the same values, bit for bit.
#pragma once

#include <cstddef>
#include <random>
#include <span>

namespace quorlib::nn {

class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual int n_output_dims() const noexcept = 0;
  // Floats of its part of the flat parameter buffer, which starts at offset().
  virtual std::size_t offset() const noexcept = 0;
  virtual std::size_t n_params() const noexcept = 0;
  // Draws its initial parameters (params: its part of the buffer), one
  // engine output per float in buffer order.
  virtual void initialize(std::span<float> params, std::mt19937_64& engine) const = 0;
  // The features of coords.size() / n_input_dims() rows, rows x
  // n_output_dims() values row by row, from its parameters (params: its part
  // of the buffer), on at most n_threads threads (0: all). ValueError for
  // mismatched sizes.
  virtual void forward(std::span<const float> params, std::span<const float> coords, std::span<float> features,
                       int n_threads) const = 0;
  // dL/dparams into grads (n_params() values, overwritten) from dL/dfeatures
  // of the same rows (the size of the features forward gives).
  virtual void backward(std::span<const float> params, std::span<const float> coords,
                        std::span<const float> d_features, std::span<float> grads, int n_threads) const = 0;
};

}  // namespace quorlib::nn
