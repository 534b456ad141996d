// Evaluation of the native field on CPU: the forward pass over rows of
// normalised coordinates (x, y, t), and the backward pass that gives the
// gradient of a loss with respect to every weight of the flat buffer (hash
// table entries and decoder MLP weights), for the CPU trainer.
//
// Rows are processed in blocks on the field's thread pool; the kernels are
// vectorised for the best instruction set the processor supports. For a
// given thread count the results, gradients included, do not depend on
// timing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "field/field_layout.hpp"
#include "field/kernel_choice.hpp"

namespace quorlib::field {

// Scratch memory of forward and backward calls, kept between calls so that
// a loop of calls allocates nothing after the first. Used by one call at a
// time.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(Workspace&&) noexcept;
  Workspace& operator=(Workspace&&) noexcept;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct RunOptions {
  int n_threads = 0;                          // 0: every thread of the process's CPU set
  KernelChoice kernels = KernelChoice::best;  // kernel variant (tests compare them)
  Workspace* workspace = nullptr;             // null: a temporary one for the call
};

// Evaluates coords.size() / 3 rows. weights holds at least layout.n_params()
// values (more are ignored); out receives rows x layout.output_dim() values,
// row by row. Throws ValueError for mismatched sizes.
void forward(const FieldLayout& layout, std::span<const float> weights,
             std::span<const float> coords, std::span<float> out, const RunOptions& options = {});

// Gives the loss gradient with respect to the outputs of rows
// [first_row, first_row + out.size() / output_dim): `out` holds their
// outputs, and d_out (same size) receives dL/dout. Called from worker
// threads, concurrently, for disjoint rows.
using OutputGradient =
    std::function<void(std::size_t first_row, std::span<const float> out, std::span<float> d_out)>;

// Rows of the blocks OutputGradient is called with: first_row is a multiple
// of it, and every block but the last of a call holds that many rows.
std::size_t gradient_block_rows() noexcept;

// Hands over a range [first, first + count) of the gradient buffer once it
// holds its final value. Called from worker threads, concurrently for
// disjoint ranges; every value of the buffer is in exactly one range. The
// pass reads no weight of a range after handing it over, so the callee may
// update those weights (the trainer applies its optimiser there).
using GradientReady = std::function<void(std::size_t first, std::size_t count)>;

// Runs the forward pass, asks `gradient` for dL/dout block by block, and
// writes dL/dweights to grads (layout.n_params() values, overwritten; the
// padding rows of the decoder's last layer get 0). With `ready`, each range
// of grads is handed to it as soon as it is final, before the call returns.
void forward_backward(const FieldLayout& layout, std::span<const float> weights,
                      std::span<const float> coords, const OutputGradient& gradient,
                      std::span<float> grads, const RunOptions& options = {},
                      const GradientReady& ready = {});

// The same with dL/dout given for every row (rows x output_dim values).
void backward(const FieldLayout& layout, std::span<const float> weights,
              std::span<const float> coords, std::span<const float> d_out, std::span<float> grads,
              const RunOptions& options = {});

// The two halves of the field on their own, for the encoding and network
// families of core/nn: the grid encoding (coordinates to features) and the
// decoder (features to outputs). The calls above fuse them and remain the
// fast path; these use the same kernels and the same order of sums, so that
// decode_backward's feature gradient given to encode_backward yields the
// gradient forward_backward writes. Features are rows x
// layout.decoder_input_dim() values, row by row (the first layer's bias
// inputs are not among them).

// grid_weights: the encoding's part of the flat buffer (at least
// layout.decoder_offset() values).
void encode(const FieldLayout& layout, std::span<const float> grid_weights, std::span<const float> coords,
            std::span<float> features, const RunOptions& options = {});
// Writes dL/d(grid weights) to grads (layout.decoder_offset() values,
// overwritten) from dL/dfeatures.
void encode_backward(const FieldLayout& layout, std::span<const float> grid_weights,
                     std::span<const float> coords, std::span<const float> d_features, std::span<float> grads,
                     const RunOptions& options = {});
// decoder_weights: the decoder's part of the flat buffer
// (layout.decoder().n_params() values).
void decode(const FieldLayout& layout, std::span<const float> decoder_weights, std::span<const float> features,
            std::span<float> out, const RunOptions& options = {});
// From dL/dout: dL/dfeatures into d_features (same size as features) and
// dL/d(decoder weights) into grads (decoder_weights' size, overwritten; the
// padding cells get 0).
void decode_backward(const FieldLayout& layout, std::span<const float> decoder_weights,
                     std::span<const float> features, std::span<const float> d_out, std::span<float> d_features,
                     std::span<float> grads, const RunOptions& options = {});

// Work per evaluated row, for throughput figures.
struct RowCost {
  std::size_t mlp_macs = 0;     // multiply-adds of the decoder (unpadded)
  std::size_t encode_macs = 0;  // multiply-adds of the interpolation
  std::size_t table_reads = 0;  // corner entries read (each features_per_level floats)
};
RowCost row_cost(const FieldLayout& layout);

}  // namespace quorlib::field
