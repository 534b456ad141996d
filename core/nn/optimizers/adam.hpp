// Adam with bias correction, the trainer's optimiser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "nn/optimizer.hpp"

namespace quorlib::nn {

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
