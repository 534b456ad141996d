// The optimiser family: updates the flat parameter buffer from its gradient,
// with the learning rate given per step. One variant, Adam with bias
// correction. The update is element-wise and split over the field's thread
// pool (or over the caller's ranges), so its result does not depend on the
// thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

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

// Adam's constants. The defaults are the textbook ones; a user of the family
// chooses its own (the trainer's are in trainer.hpp).
struct AdamParams {
  float beta1 = 0.9f;
  float beta2 = 0.999f;
  float eps = 1e-8f;

  friend bool operator==(const AdamParams&, const AdamParams&) = default;
};

// ValueError unless 0 <= beta1 < 1, 0 <= beta2 < 1 and eps is finite and > 0.
void check_adam_params(const AdamParams& params);

// Step t (from 1):
//   m = beta1 m + (1 - beta1) g,  v = beta2 v + (1 - beta2) g^2,
//   p -= (lr / (1 - beta1^t)) m / (sqrt(v) / sqrt(1 - beta2^t) + eps),
// the moments start at 0 and are kept in float32.
class Adam final : public Optimizer {
 public:
  // Checks the constants (check_adam_params).
  explicit Adam(AdamParams params = {});

  std::string_view name() const noexcept override { return "Adam"; }
  void reset(std::size_t n_params) override;
  void step(std::span<float> params, std::span<const float> grads, float lr, int n_threads) override;
  void begin_step(std::span<const float> params, std::span<const float> grads, float lr) override;
  void update(std::span<float> params, std::span<const float> grads, std::size_t first,
              std::size_t count) override;
  void end_step() override;
  std::int64_t steps() const noexcept override { return t_; }
  const AdamParams& params() const noexcept { return params_; }
  std::span<const float> first_moment() const noexcept { return m_; }
  std::span<const float> second_moment() const noexcept { return v_; }

 private:
  // The constants of step t_ + 1, set by begin_step.
  struct Coefficients {
    float beta1, one_minus_beta1, beta2, one_minus_beta2, step_size, inv_bc2_sqrt, eps;
  };

  AdamParams params_;
  std::vector<float> m_, v_;
  std::int64_t t_ = 0;
  Coefficients next_{};
};

}  // namespace quorlib::nn
