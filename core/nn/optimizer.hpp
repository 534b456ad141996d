// The optimiser family: updates the flat parameter buffer from its gradient,
// with the learning rate given per step. Variants live in optimizers/, one
// file each: Adam with bias correction (adam.hpp). An update is element-wise
// and split over the thread pool (or over the caller's ranges), so its result
// does not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorlib::nn {

class Optimizer {
 public:
  virtual ~Optimizer() = default;
  virtual std::string_view name() const noexcept = 0;
  // Forgets its state and sizes it for n parameters.
  virtual void reset(std::size_t n_params) = 0;
  // One update of params from grads (same size as at reset) with rate lr,
  // on at most n_threads threads (0: all).
  virtual void step(std::span<float> params, std::span<const float> grads, float lr, int n_threads) = 0;
  // The same update in parts, for a caller that gets the gradient range by
  // range: begin_step sets the constants of one step for rate lr;
  // update applies them to params[first, first + count) from the same range
  // of grads (from any thread, concurrently for disjoint ranges; each
  // parameter once per step); end_step counts the step. The result is that
  // of step(), bit for bit.
  virtual void begin_step(std::span<const float> params, std::span<const float> grads, float lr) = 0;
  virtual void update(std::span<float> params, std::span<const float> grads, std::size_t first,
                      std::size_t count) = 0;
  virtual void end_step() = 0;
  virtual std::int64_t steps() const noexcept = 0;
};

}  // namespace quorlib::nn
