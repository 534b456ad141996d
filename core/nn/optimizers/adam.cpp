/*
 * Adam with bias correction, usable as one call or in parts. reset sizes the two moment buffers,
 * begin_step works out the constants of the coming step, update applies them to a range, and
 * end_step advances the counter. step runs that sequence over slices on the thread pool. Disjoint
 * ranges may run concurrently because update only reads the shared constants and writes its own
 * elements.
 */
#include "nn/optimizers/adam.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/thread_pool.hpp"

namespace quorlib::nn {
namespace {

// Floats per task: large enough to amortise a task, small enough to balance.
constexpr std::size_t kSlice = std::size_t{1} << 16;

}  // namespace

void check_adam_params(const AdamParams& params) {
  // A beta of 1 would make the bias correction divide by zero. NaN fails both comparisons and is
  // rejected as well.
  const auto in_unit = [](float b) { return b >= 0.0f && b < 1.0f; };
  if (!in_unit(params.beta1) || !in_unit(params.beta2))
    throw ValueError("Adam's beta1 and beta2 must lie in [0, 1)");
  if (!std::isfinite(params.eps) || !(params.eps > 0.0f)) throw ValueError("Adam's eps must be a finite number > 0");
}

Adam::Adam(AdamParams params) : params_(params) { check_adam_params(params_); }

void Adam::reset(std::size_t n_params) {
  m_.assign(n_params, 0.0f);
  v_.assign(n_params, 0.0f);
  t_ = 0;
}

void Adam::begin_step(std::span<const float> params, std::span<const float> grads, float lr) {
  if (params.size() != m_.size() || grads.size() != m_.size())
    throw ValueError("the optimiser holds state for " + std::to_string(m_.size()) + " parameters, not " +
                     std::to_string(params.size()));
  if (!std::isfinite(lr)) throw ValueError("the learning rate must be finite");
  // t_ counts finished steps, so the coming one is t_ + 1. Using 0 would make both corrections
  // zero.
  const double t = static_cast<double>(t_ + 1);
  const double bc1 = 1.0 - std::pow(static_cast<double>(params_.beta1), t);
  const double bc2 = 1.0 - std::pow(static_cast<double>(params_.beta2), t);
  // The corrections are folded into two factors, so update needs no power per element. With beta1
  // 0.9 the first step has bc1 = 0.1 and a step size of 10 * lr, which cancels the 0.1 weight of
  // the first gradient in the moment.
  next_ = Coefficients{params_.beta1,
                       1.0f - params_.beta1,
                       params_.beta2,
                       1.0f - params_.beta2,
                       static_cast<float>(static_cast<double>(lr) / bc1),
                       static_cast<float>(1.0 / std::sqrt(bc2)),
                       params_.eps};
}

void Adam::end_step() { ++t_; }

void Adam::update(std::span<float> params, std::span<const float> grads, std::size_t first, std::size_t count) {
  // Written as a subtraction because first + count could wrap around; the first test keeps the
  // subtraction from doing so.
  if (first > m_.size() || count > m_.size() - first || params.size() != m_.size() || grads.size() != m_.size())
    throw ValueError("an Adam update range lies outside its " + std::to_string(m_.size()) + " parameters");
  const Coefficients c = next_;
  float* __restrict p = params.data() + first;
  const float* __restrict g = grads.data() + first;
  float* __restrict m = m_.data() + first;
  float* __restrict v = v_.data() + first;
  for (std::size_t i = 0; i < count; ++i) {
    const float gi = g[i];
    const float mi = c.beta1 * m[i] + c.one_minus_beta1 * gi;
    const float vi = c.beta2 * v[i] + c.one_minus_beta2 * (gi * gi);
    m[i] = mi;
    v[i] = vi;
    // eps is added after the root is corrected and keeps the divisor above zero when a parameter
    // has seen only zero gradients.
    p[i] -= c.step_size * mi / (std::sqrt(vi) * c.inv_bc2_sqrt + c.eps);
  }
}

void Adam::step(std::span<float> params, std::span<const float> grads, float lr, int n_threads) {
  begin_step(params, grads, lr);
  const std::size_t n = params.size();
  // Rounds up: 65,537 parameters make two jobs, the second with a single float.
  const int jobs = static_cast<int>((n + kSlice - 1) / kSlice);
  threads::parallel_for(jobs, n_threads, [&](int job, int) {
    const std::size_t first = static_cast<std::size_t>(job) * kSlice;
    update(params, grads, first, std::min(kSlice, n - first));
  });
  // Counted after the slices. If begin_step throws, neither the parameters nor the counter have
  // changed.
  end_step();
}

}  // namespace quorlib::nn
