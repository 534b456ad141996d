// The network family: maps the encoding's features to the outputs with
// weights held in the flat parameter buffer. Variants live in networks/, one
// file each: the bias-free MLP of the native field (mlp.hpp).
//
// The trainer draws a field's initial decoder weights through its variant. A
// variant's forward and backward run its half of the field on its own; the
// trainer's steps take the fused pass of core/field over encoding and network
// together, which gives the same values, bit for bit.
#pragma once

#include <cstddef>
#include <random>
#include <span>

namespace quorlib::nn {

class Network {
 public:
  virtual ~Network() = default;
  virtual int n_output_dims() const noexcept = 0;
  virtual std::size_t offset() const noexcept = 0;
  virtual std::size_t n_params() const noexcept = 0;
  // Draws its initial weights (params: its part of the buffer), one engine
  // output per float of its blocks in buffer order, padding included.
  virtual void initialize(std::span<float> params, std::mt19937_64& engine) const = 0;
  // The outputs of features.size() / n_input_dims() rows, rows x
  // n_output_dims() values row by row (params: its part of the buffer), on
  // at most n_threads threads (0: all). ValueError for mismatched sizes.
  virtual void forward(std::span<const float> params, std::span<const float> features, std::span<float> out,
                       int n_threads) const = 0;
  // From dL/dout of the same rows: dL/dfeatures into d_features (the size of
  // features) and dL/dparams into grads (n_params() values, overwritten).
  virtual void backward(std::span<const float> params, std::span<const float> features,
                        std::span<const float> d_out, std::span<float> d_features, std::span<float> grads,
                        int n_threads) const = 0;
};

}  // namespace quorlib::nn
