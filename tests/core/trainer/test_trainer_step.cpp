// The trainer's families and training steps: the loss skips non-finite
// targets, Adam matches a hand-computed update (the trainer's steps with the
// trainer's constants too), a small field learns, steps
// are bit-identical for a thread count, float16 targets train as their
// float32 values, and the host-memory pools draw what they promise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/half.hpp"
#include "field/field.hpp"
#include "nn/losses/weighted_mse.hpp"
#include "nn/optimizers/adam.hpp"
#include "trainer/trainer.hpp"

namespace tr = quorlib::trainer;
namespace qf = quorlib::field;
namespace nn = quorlib::nn;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// No block size is set here, and a row has two outputs, one per band. smooth_batch pushes two
// targets per row to match.
tr::TrainerConfig small_config() {
  tr::TrainerConfig s;
  s.field.n_bands = 2;
  s.field.xy = qf::GridParams{5, 2, 12, 8, 1.6};
  s.field.t = qf::GridParams{3, 2, 10, 4, 1.6};
  s.field.decoder_hidden = 16;
  s.field.n_hidden_layers = 2;
  return s;
}

// A smooth target of (x, y, t) on n random rows.
struct Batch {
  std::vector<float> coords, targets;
};

// The same n and seed give the same batch, so tests can rebuild their data. x, y and t are drawn
// in separate declarators, which fixes their order. Targets are stored row by row, two for every
// three coordinates, and are all finite; tests that need holes put them in afterwards.
Batch smooth_batch(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Batch b;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = u(gen), y = u(gen), t = u(gen);
    b.coords.insert(b.coords.end(), {x, y, t});
    b.targets.push_back(0.5f + 0.4f * std::sin(3.0f * x) * std::cos(2.0f * y));
    b.targets.push_back(0.2f + 0.6f * t);
  }
  return b;
}

// The span borrows the vector's storage, so v must outlive the use of the view. A temporary, as in
// view({}), lasts until the end of the full expression, which is enough for a direct call
// argument.
nn::TargetView view(const std::vector<float>& v) { return nn::TargetView(std::span<const float>(v)); }

// Builds a new trainer for each call, so no optimiser state or weights carry over between runs.
// With the seed fixed at 7, two calls differ just by their arguments, and the returned weights can
// be compared bit for bit.
std::vector<float> train(int threads, int steps, const Batch& b) {
  tr::NativeTrainer t(small_config(), tr::Device::cpu);
  t.set_thread_count(threads);
  t.initialize_weights(7);
  for (int i = 0; i < steps; ++i) t.train_step(b.coords, view(b.targets), 0.01f, false);
  return t.weights();
}

}  // namespace

// ---- loss ----

TEST(WeightedMse, SkipsNonFiniteTargetsInGradientAndMean) {
  nn::WeightedMse loss(2);
  loss.set_weights(std::vector<float>{1.0f, 3.0f});
  const std::vector<float> out{1.0f, 2.0f, 0.5f, -1.0f};
  // Row 0 has the targets (0, NaN) and row 1 has (infinity, 1), so one value per row counts and
  // both kinds of non-finite target occur.
  const std::vector<float> targets{0.0f, kNaN, kInf, 1.0f};
  EXPECT_EQ(loss.count(view(targets), 0, 2), 2u);
  // Filled with 99 so that the zeros expected at d[1] and d[2] prove that skipped entries are
  // written, not left as they were.
  std::vector<float> d(4, 99.0f);
  // The scale of 0.5 applies to the gradient alone; the returned sum stays unscaled, so the caller
  // can divide it by the count.
  const double sum = loss.gradient(out, view(targets), 0, 0.5f, d);
  // 1 * 1^2 + 3 * (-2)^2
  EXPECT_DOUBLE_EQ(sum, 13.0);
  EXPECT_FLOAT_EQ(d[0], 2.0f * 1.0f * 0.5f * 1.0f);
  EXPECT_EQ(d[1], 0.0f);
  EXPECT_EQ(d[2], 0.0f);
  // Twice the weight times the scale times the error: 2 * 3 * 0.5 * (-1 - 1) = -6.
  EXPECT_FLOAT_EQ(d[3], 2.0f * 3.0f * 0.5f * -2.0f);
  std::vector<double> means(2);
  loss.row_means(out, view(targets), 0, means);
  EXPECT_DOUBLE_EQ(means[0], 1.0);
  // The divisor is the number of finite targets in the row, neither the row width nor the sum of
  // weights: 3 * 4 / 1 = 12, not 6 or 4.
  EXPECT_DOUBLE_EQ(means[1], 12.0);
}

TEST(WeightedMse, RefusesBadWeights) {
  nn::WeightedMse loss(2);
  // Refused in turn: a count that differs from the outputs, a NaN and a negative weight.
  EXPECT_THROW(loss.set_weights(std::vector<float>{1.0f}), quorlib::ValueError);
  EXPECT_THROW(loss.set_weights(std::vector<float>{1.0f, kNaN}), quorlib::ValueError);
  EXPECT_THROW(loss.set_weights(std::vector<float>{-1.0f, 1.0f}), quorlib::ValueError);
}

TEST(NativeTrainerStep, LossIsTheMeanOverFiniteTargetsAndIgnoresTheirValues) {
  const Batch b = smooth_batch(300, 1);
  Batch holes = b;
  // The step of 7 is odd, so the holes fall on both outputs. Index 0 becomes minus infinity, 7
  // NaN, 14 minus infinity and so on: 86 of the 600 targets, leaving 514 in the mean.
  for (std::size_t i = 0; i < holes.targets.size(); i += 7) holes.targets[i] = i % 2 ? kNaN : -kInf;
  Batch other = holes;  // the same holes, other values under them: no difference
  for (std::size_t i = 0; i < other.targets.size(); i += 7) other.targets[i] = kNaN;

  tr::NativeTrainer a(small_config(), tr::Device::cpu), c(small_config(), tr::Device::cpu);
  a.initialize_weights(3);
  c.initialize_weights(3);
  const std::vector<float> w0 = a.weights();
  std::vector<float> out(b.targets.size());
  // The forward pass must come before the step, because the step reports the loss of the weights
  // it starts from and then changes them.
  a.forward(b.coords, out);
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::isfinite(holes.targets[i])) {
      sum += std::pow(static_cast<double>(out[i]) - holes.targets[i], 2);
      ++n;
    }
  const auto la = a.train_step(holes.coords, view(holes.targets), 0.01f, true);
  const auto lc = c.train_step(other.coords, view(other.targets), 0.01f, true);
  // The loss is an optional: these checks ask whether it is present, and it must be before it is
  // dereferenced below.
  ASSERT_TRUE(la && lc);
  // The error is taken in float32, its square and the sum in double.
  EXPECT_NEAR(*la, sum / static_cast<double>(n), 1e-6 * *la);
  EXPECT_TRUE(std::isfinite(*la));
  // Both trainers saw the same finite targets, so any influence of the kind of hole would show as
  // a difference in the weights.
  EXPECT_EQ(a.weights(), c.weights());
  EXPECT_NE(a.weights(), w0);

  // No finite target at all: the batch is skipped (no loss, no step), and
  // the weights stay.
  std::vector<float> none(holes.targets.size(), kNaN);
  const auto before = a.weights();
  EXPECT_FALSE(a.train_step(holes.coords, view(none), 0.01f, true));
  // The count is still 1 from the step above. Counting a skipped batch would shift Adam's bias
  // correction for later steps.
  EXPECT_EQ(a.steps_taken(), 1);
  EXPECT_EQ(a.weights(), before);
}

TEST(NativeTrainerPools, APoolBatchWithoutFiniteTargetsIsSkipped) {
  tr::NativeTrainer t(small_config(), tr::Device::cpu);
  t.initialize_weights(3);
  const std::vector<float> coords{0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f};
  const std::vector<float> targets{kNaN, kNaN, kNaN, kNaN};
  t.upload_training_pool(coords, view(targets));
  const auto w = t.weights();
  // Both ways of taking samples, random draws and a fixed range, have to skip. No step is counted
  // and the weights stay, just as for a batch passed in directly.
  EXPECT_FALSE(t.train_step_from_pool(8, 0.01f, false));
  EXPECT_FALSE(t.train_step_from_pool_range(0, 1, 2, 0.01f));
  EXPECT_EQ(t.steps_taken(), 0);
  EXPECT_EQ(t.weights(), w);
}

// ---- optimiser ----

TEST(Adam, MatchesAHandComputedUpdate) {
  nn::Adam adam;
  // The values cover a sign change between steps, a gradient that starts at zero and a very small
  // one. With a zero first gradient both moments are 0, and the small constant in the denominator
  // keeps the update at 0 instead of 0 / 0.
  const std::vector<float> grads1{0.5f, -2.0f, 0.0f, 1e-3f};
  const std::vector<float> grads2{-0.25f, 1.0f, 3.0f, 1e-3f};
  std::vector<float> p{1.0f, -1.0f, 0.25f, 0.0f};
  // The reference runs in double, so the 1e-6 tolerance below is left for the float32 rounding of
  // the optimiser.
  std::vector<double> ref(p.begin(), p.end()), m(4, 0.0), v(4, 0.0);
  adam.reset(p.size());
  const double lrs[2] = {0.1, 0.05};
  // Steps count from 1, since the bias correction 1 - 0.9^step would be 0 at step 0. Traced for
  // the first parameter in step 1: m = 0.05 and v = 0.00025, corrected to 0.5 and 0.25, so the
  // update is 0.1 * 0.5 / 0.5 = 0.1 and the parameter goes from 1.0 to 0.9.
  for (int step = 1; step <= 2; ++step) {
    const auto& g = step == 1 ? grads1 : grads2;
    adam.step(p, g, static_cast<float>(lrs[step - 1]), 0);
    for (std::size_t i = 0; i < p.size(); ++i) {
      m[i] = 0.9 * m[i] + 0.1 * g[i];
      v[i] = 0.999 * v[i] + 0.001 * g[i] * g[i];
      const double mhat = m[i] / (1 - std::pow(0.9, step));
      const double vhat = v[i] / (1 - std::pow(0.999, step));
      ref[i] -= lrs[step - 1] * mhat / (std::sqrt(vhat) + 1e-8);
    }
  }
  EXPECT_EQ(adam.steps(), 2);
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], ref[i], 1e-6) << i;
  // First step moves each parameter by about lr in the gradient's direction.
  nn::Adam fresh;
  std::vector<float> q{0.0f};
  fresh.reset(1);
  // The size of the gradient cancels out: 123 / sqrt(123^2) is 1, so the parameter falls by the
  // learning rate, from 0 to about -0.01.
  fresh.step(q, std::vector<float>{123.0f}, 0.01f, 1);
  EXPECT_NEAR(q[0], -0.01f, 1e-7);
  EXPECT_THROW(fresh.step(q, std::vector<float>{1.0f, 2.0f}, 0.01f, 1), quorlib::ValueError);
}

TEST(Adam, ResultDoesNotDependOnThreads) {
  // Not a multiple of 4, so the work cannot be split into four equal parts and an uneven split is
  // covered as well.
  const std::size_t n = 300001;
  std::vector<float> g(n), p1(n), p4;
  std::mt19937 gen(5);
  std::normal_distribution<float> d;
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = d(gen);
    p1[i] = d(gen);
  }
  // Both runs need the same start. Adam updates each element from its own gradient and moments, so
  // the thread count must not change a single bit.
  p4 = p1;
  nn::Adam a, b;
  a.reset(n);
  b.reset(n);
  for (int s = 0; s < 3; ++s) {
    a.step(p1, g, 0.01f, 1);
    b.step(p4, g, 0.01f, 4);
  }
  EXPECT_EQ(p1, p4);
}

TEST(Adam, RefusesConstantsOutsideTheirRange) {
  // In order: beta1 of 1, beta2 of 1, a negative beta1, eps of 0, infinite eps and a NaN beta2. A
  // beta of 1 would make the bias correction 1 - beta^step zero and divide by it.
  const nn::AdamParams bad[] = {{1.0f, 0.99f, 1e-15f}, {0.9f, 1.0f, 1e-15f},  {-0.1f, 0.99f, 1e-15f},
                                {0.9f, 0.99f, 0.0f},   {0.9f, 0.99f, kInf},   {0.9f, kNaN, 1e-15f}};
  for (const nn::AdamParams& p : bad) EXPECT_THROW(nn::Adam{p}, quorlib::ValueError) << p.beta1 << " " << p.beta2;
  // Zero is a valid beta, meaning no memory of earlier gradients, and eps may be tiny as long as
  // it is above 0.
  EXPECT_NO_THROW(nn::Adam({0.0f, 0.0f, 1e-30f}));
}

// ---- training ----

TEST(NativeTrainerStep, StepsAreAdamWithTheTrainerConstants) {
  // The trainer's constants are the measured ones, not the textbook ones.
  EXPECT_EQ(tr::kTrainerAdam, (nn::AdamParams{0.85f, 0.95f, 1e-8f}));
  tr::NativeTrainer t(small_config(), tr::Device::cpu);
  EXPECT_EQ(t.adam_constants(), tr::kTrainerAdam);
  t.initialize_weights(11);
  // Widened from the float constants rather than written as double literals, because 0.85f is not
  // exactly 0.85 and the reference should use the very values the trainer holds.
  const double b1 = tr::kTrainerAdam.beta1, b2 = tr::kTrainerAdam.beta2, eps = tr::kTrainerAdam.eps;
  const std::size_t n = t.n_params();
  std::vector<double> m(n, 0.0), v(n, 0.0);
  const double lrs[3] = {0.02, 0.01, 0.005};
  std::size_t moved = 0;
  // Three steps on different batches, so that the second moment's memory
  // (beta2) shows in the later updates (the first update does not depend on it).
  for (int step = 1; step <= 3; ++step) {
    const Batch b = smooth_batch(3000, 20 + static_cast<unsigned>(step));
    const std::vector<float> before = t.weights();
    // The gradient of the mean squared error over every target, as the step computes it.
    nn::WeightedMse loss(2);
    std::vector<float> g(n);
    // The targets are all finite, so the count is the full size: 3000 rows * 2 = 6000.
    const float scale = 1.0f / static_cast<float>(b.targets.size());
    // Evaluated at the weights from before the step, so it has to run before train_step. The
    // callback receives blocks of rows, and first tells the loss which targets belong to the
    // block.
    qf::forward_backward(
        t.layout(), before, b.coords,
        [&](std::size_t first, std::span<const float> out, std::span<float> d_out) {
          loss.gradient(out, view(b.targets), first, scale, d_out);
        },
        g);
    t.train_step(b.coords, view(b.targets), static_cast<float>(lrs[step - 1]), false);
    const std::vector<float> after = t.weights();
    for (std::size_t i = 0; i < n; ++i) {
      m[i] = b1 * m[i] + (1 - b1) * g[i];
      v[i] = b2 * v[i] + (1 - b2) * static_cast<double>(g[i]) * g[i];
      const double mhat = m[i] / (1 - std::pow(b1, step));
      const double vhat = v[i] / (1 - std::pow(b2, step));
      const double want = lrs[step - 1] * mhat / (std::sqrt(vhat) + eps);
      // Old minus new, because Adam subtracts its update; want therefore has the sign of the
      // corrected first moment.
      const double got = static_cast<double>(before[i]) - static_cast<double>(after[i]);
      // The second term allows for float32 rounding of the stored weight, which grows with its
      // size and can exceed the fixed 2e-8 of the first term.
      ASSERT_NEAR(got, want, 1e-6 * lrs[0] + 1e-6 * std::fabs(before[i])) << "step " << step << ", weight " << i;
      // Counts updates larger than 2e-6. Without this, a test in which all updates were near zero
      // would pass the comparison above.
      if (std::fabs(want) > 1e-4 * lrs[0]) ++moved;
    }
  }
  // The count runs over all three steps, so its maximum is 3n, and more than n is required.
  EXPECT_GT(moved, n);  // most weights take part in each step
  EXPECT_EQ(t.steps_taken(), 3);
}

TEST(NativeTrainerStep, AdamConstantsCanBeReplacedAndClearTheOptimiser) {
  const Batch b = smooth_batch(500, 30);
  tr::NativeTrainer t(small_config(), tr::Device::cpu);
  t.initialize_weights(3);
  t.train_step(b.coords, view(b.targets), 0.01f, false);
  const nn::AdamParams textbook{};
  t.set_adam_constants(textbook);
  EXPECT_EQ(t.adam_constants(), textbook);
  // New constants restart the optimiser: moments gathered with the old betas do not fit the new
  // ones.
  EXPECT_EQ(t.steps_taken(), 0);
  EXPECT_THROW(t.set_adam_constants({0.9f, 1.5f, 1e-8f}), quorlib::ValueError);
  // A refused set leaves the constants already in force untouched.
  EXPECT_EQ(t.adam_constants(), textbook);
  // Two trainers with the same constants from the same start take the same steps.
  tr::NativeTrainer u(small_config(), tr::Device::cpu);
  u.set_adam_constants(textbook);
  // t has already trained for one step, so it is seeded again to start from the same weights as u.
  t.initialize_weights(3);
  u.initialize_weights(3);
  for (int i = 0; i < 3; ++i) {
    t.train_step(b.coords, view(b.targets), 0.01f, false);
    u.train_step(b.coords, view(b.targets), 0.01f, false);
  }
  EXPECT_EQ(t.weights(), u.weights());
  // The control: the same start and batches with the trainer's default constants must end
  // elsewhere, or the replaced constants would have no effect.
  tr::NativeTrainer own(small_config(), tr::Device::cpu);
  own.initialize_weights(3);
  for (int i = 0; i < 3; ++i) own.train_step(b.coords, view(b.targets), 0.01f, false);
  EXPECT_NE(own.weights(), u.weights());
}

TEST(NativeTrainerLossWeights, DefaultsYieldToTheCallersWeights) {
  tr::NativeTrainer t(small_config(), tr::Device::cpu);
  EXPECT_FALSE(t.loss_weights_from_caller());
  // The result tells whether the default was taken. Taking one does not mark the weights as the
  // caller's, so a later default could still replace it.
  EXPECT_TRUE(t.set_default_loss_weights(std::vector<float>{0.5f, 1.5f}));
  EXPECT_EQ(t.loss_weights(), (std::vector<float>{0.5f, 1.5f}));
  EXPECT_FALSE(t.loss_weights_from_caller());
  t.set_loss_weights(std::vector<float>{2.0f, 0.25f});
  EXPECT_TRUE(t.loss_weights_from_caller());
  // Once the caller has set weights, a default is turned down by returning false, not by an
  // exception, and the caller's values stay.
  EXPECT_FALSE(t.set_default_loss_weights(std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(t.loss_weights(), (std::vector<float>{2.0f, 0.25f}));
  // A default is checked even when it is not taken.
  EXPECT_THROW(t.set_default_loss_weights(std::vector<float>{1.0f, kNaN}), quorlib::ValueError);
  EXPECT_THROW(t.set_default_loss_weights(std::vector<float>{1.0f}), quorlib::ValueError);
  // Goes back to weights of 1 and also clears the caller's claim, which is why the next default is
  // accepted again.
  t.reset_loss_weights();
  EXPECT_FALSE(t.loss_weights_from_caller());
  EXPECT_EQ(t.loss_weights(), (std::vector<float>{1.0f, 1.0f}));
  EXPECT_TRUE(t.set_default_loss_weights(std::vector<float>{3.0f, 1.0f}));
  EXPECT_EQ(t.loss_weights(), (std::vector<float>{3.0f, 1.0f}));
}

// A step applied range by range is step() bit for bit.
TEST(Adam, StepInRangesEqualsTheWholeStep) {
  const std::size_t n = 5003;
  std::vector<float> g(n), p(n);
  std::mt19937 gen(8);
  std::normal_distribution<float> d;
  for (std::size_t i = 0; i < n; ++i) {
    // Every seventh gradient is zero, so elements whose moments stay at 0 are covered too.
    g[i] = i % 7 == 0 ? 0.0f : d(gen);
    p[i] = d(gen);
  }
  std::vector<float> whole = p, parts = p;
  nn::Adam a, b;
  a.reset(n);
  b.reset(n);
  for (int s = 0; s < 2; ++s) {
    a.step(whole, g, 0.01f, 1);
    // The order is begin_step, then update for the ranges, then end_step. Both optimisers must see
    // the same gradients and learning rate for the comparison after each step to hold.
    b.begin_step(parts, g, 0.01f);
    // Out of order on purpose, but covering every element once: 0 to 999, 1000 to 3998 and 3999 to
    // 5002. An element updated twice would have its moments advanced twice.
    const std::pair<std::size_t, std::size_t> ranges[] = {{3999, n - 3999}, {0, 1000}, {1000, 2999}};
    for (const auto& [first, count] : ranges) b.update(parts, g, first, count);
    b.end_step();
    EXPECT_EQ(parts, whole);
  }
  EXPECT_EQ(b.steps(), 2);
  // The range starts at the last element and has length 2, so it would end one past the buffer.
  EXPECT_THROW(b.update(parts, g, n - 1, 2), quorlib::ValueError);
}

TEST(NativeTrainerStep, SmallFieldLearnsASmoothTarget) {
  const Batch b = smooth_batch(4096, 2);
  tr::NativeTrainer t(small_config(), tr::Device::cpu);
  t.initialize_weights(42);
  // Dereferencing is allowed here because the loss is requested and all targets are finite. The
  // value belongs to the initial weights, before the first update.
  const double first = *t.train_step(b.coords, view(b.targets), 0.01f, true);
  double last = first;
  for (int i = 0; i < 200; ++i) last = *t.train_step(b.coords, view(b.targets), 0.01f, true);
  // The loss has to fall at least fiftyfold over the 200 further steps.
  EXPECT_LT(last, first * 0.02) << first << " -> " << last;
  EXPECT_EQ(t.steps_taken(), 201);
}

TEST(NativeTrainerStep, BitIdenticalWeightsForAThreadCount) {
  // Enough rows for several blocks per job and several backward chunks' jobs.
  const Batch b = smooth_batch(20000, 3);
  // Each thread count is compared with itself here, which catches results that depend on how
  // threads are scheduled.
  for (const int threads : {1, 4}) {
    const auto w1 = train(threads, 5, b);
    const auto w2 = train(threads, 5, b);
    EXPECT_EQ(w1, w2) << threads << " threads";
  }
}

// The trainer applies Adam to each range of weights as the backward pass
// finishes it; the weights are those of the backward pass followed by
// Adam's step over the whole buffer, on any thread count.
TEST(NativeTrainerStep, FusedUpdateEqualsBackwardThenAdamOnAnyThreadCount) {
  const Batch b = smooth_batch(70000, 6);  // two backward chunks
  const std::vector<float> lrs{0.01f, 0.005f};
  tr::NativeTrainer init(small_config(), tr::Device::cpu);
  init.initialize_weights(9);
  // The layout is borrowed from init, which therefore has to stay alive as long as the reference
  // is used.
  const qf::FieldLayout& layout = init.layout();
  std::vector<float> ref = init.weights(), grads(ref.size());
  // The trainer's constants must be passed in, since a default Adam uses others and the weights
  // could not match.
  nn::Adam adam(tr::kTrainerAdam);
  adam.reset(ref.size());
  const nn::WeightedMse loss(layout.output_dim());
  // 1 / 140000, from 70000 rows with two finite targets each. The final check is exact, so even
  // the last bit of this factor matters.
  const float scale = static_cast<float>(1.0 / static_cast<double>(b.targets.size()));
  // Two steps, so that the second one also checks the moments kept from the first.
  for (const float lr : lrs) {
    qf::forward_backward(
        layout, ref, b.coords,
        [&](std::size_t first, std::span<const float> out, std::span<float> d_out) {
          loss.gradient(out, view(b.targets), first, scale, d_out);
        },
        grads, {.n_threads = 1});
    adam.step(ref, grads, lr, 1);
  }
  for (const int threads : {1, 3, 8}) {
    tr::NativeTrainer t(small_config(), tr::Device::cpu);
    t.set_thread_count(threads);
    t.initialize_weights(9);
    for (const float lr : lrs) t.train_step(b.coords, view(b.targets), lr, false);
    EXPECT_EQ(t.steps_taken(), 2);
    EXPECT_EQ(t.weights(), ref) << threads << " threads";
  }
}

TEST(NativeTrainerStep, Float16TargetsTrainAsTheirFloat32Values) {
  Batch b = smooth_batch(2000, 4);
  // A NaN has to survive the conversion to half and back, so that the float16 path skips the same
  // target, the second output of row 2.
  b.targets[5] = kNaN;
  std::vector<quorlib::Half> half(b.targets.size());
  for (std::size_t i = 0; i < half.size(); ++i) {
    half[i] = quorlib::to_half(b.targets[i]);
    // The float targets are replaced by the rounded values, so both trainers get the same numbers
    // and differ just in how these are stored.
    b.targets[i] = quorlib::to_float(half[i]);
  }
  tr::NativeTrainer a(small_config(), tr::Device::cpu), c(small_config(), tr::Device::cpu);
  a.initialize_weights(1);
  c.initialize_weights(1);
  for (int i = 0; i < 3; ++i) {
    const auto la = a.train_step(b.coords, view(b.targets), 0.01f, true);
    const auto lc = c.train_step(b.coords, nn::TargetView(std::span<const quorlib::Half>(half)), 0.01f, true);
    EXPECT_EQ(*la, *lc);
  }
  EXPECT_EQ(a.weights(), c.weights());
}

TEST(NativeTrainerStep, RefusesBadBatches) {
  tr::NativeTrainer t(small_config(), tr::Device::cpu);
  const Batch b = smooth_batch(10, 5);
  // 19 values where 10 rows need 20.
  const std::vector<float> short_targets(b.targets.begin(), b.targets.end() - 1);
  EXPECT_THROW(t.train_step(b.coords, view(short_targets), 0.01f, true), quorlib::ValueError);
  EXPECT_THROW(t.train_step({}, view({}), 0.01f, true), quorlib::ValueError);
  EXPECT_THROW(t.train_step(b.coords, view(b.targets), kNaN, true), quorlib::ValueError);
  EXPECT_THROW(t.train_step(b.coords, view(b.targets), -1.0f, true), quorlib::ValueError);
  EXPECT_THROW(t.set_thread_count(-1), quorlib::ValueError);
  // None of the refused calls above may count as a step.
  EXPECT_EQ(t.steps_taken(), 0);
}

// ---- pools ----

TEST(NativeTrainerPools, RangeStepOnAnUploadedPoolEqualsTheSameStreamedBatch) {
  const Batch b = smooth_batch(500, 6);
  tr::NativeTrainer pooled(small_config(), tr::Device::cpu), streamed(small_config(), tr::Device::cpu);
  pooled.initialize_weights(9);
  streamed.initialize_weights(9);
  pooled.upload_training_pool(b.coords, view(b.targets));
  EXPECT_EQ(pooled.training_pool_count(), 1u);
  EXPECT_EQ(pooled.selected_pool_size(), 500u);
  // Positions (3 + 7k) mod 500 for k < 100.
  Batch picked;
  for (int k = 0; k < 100; ++k) {
    // Runs 3, 10, 17 and so on, and wraps at k = 71: 3 + 497 = 500 gives row 0. Because 7 and 500
    // share no factor, no row repeats.
    const std::size_t s = (3 + 7 * static_cast<std::size_t>(k)) % 500;
    picked.coords.insert(picked.coords.end(), b.coords.begin() + 3 * s, b.coords.begin() + 3 * s + 3);
    picked.targets.insert(picked.targets.end(), b.targets.begin() + 2 * s, b.targets.begin() + 2 * s + 2);
  }
  // The arguments are start, stride and count. The streamed batch lists its rows in the same
  // order, since a different order of summation could change the last bits.
  const double lp = *pooled.train_step_from_pool_range(3, 7, 100, 0.01f);
  const double ls = *streamed.train_step(picked.coords, view(picked.targets), 0.01f, true);
  EXPECT_EQ(lp, ls);
  EXPECT_EQ(pooled.weights(), streamed.weights());
  // The start must lie inside the pool, here 0 to 499, and the stride may not be 0.
  EXPECT_THROW(pooled.train_step_from_pool_range(500, 1, 1, 0.01f), quorlib::ValueError);
  EXPECT_THROW(pooled.train_step_from_pool_range(0, 0, 1, 0.01f), quorlib::ValueError);
}

TEST(NativeTrainerPools, IndexedPoolsDeriveCoordinatesFromPositions) {
  // A 4 x 5 grid (width 5), 3 frames; position q = frame * 20 + row * 5 + col.
  const std::vector<float> times{0.0f, 0.5f, 1.0f};
  const std::vector<std::uint32_t> indices{0, 7, 59};
  std::vector<float> targets{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  tr::NativeTrainer pooled(small_config(), tr::Device::cpu), streamed(small_config(), tr::Device::cpu);
  pooled.initialize_weights(2);
  streamed.initialize_weights(2);
  pooled.append_indexed_training_pool(indices, view(targets), times, 20, 5);
  // Coordinates are cell centres: x = (col + 0.5) / 5 and y = (row + 0.5) / 4, with t looked up in
  // times by frame. For 59 = 2 * 20 + 3 * 5 + 4 that gives 4.5 / 5, 3.5 / 4 and times[2] = 1.
  const std::vector<float> coords{0.5f / 5, 0.5f / 4, 0.0f,    // q 0: row 0, col 0
                                  2.5f / 5, 1.5f / 4, 0.0f,    // q 7: row 1, col 2
                                  4.5f / 5, 3.5f / 4, 1.0f};   // q 59: frame 2, row 3, col 4
  EXPECT_EQ(*pooled.train_step_from_pool_range(0, 1, 3, 0.01f),
            *streamed.train_step(coords, view(targets), 0.01f, true));
  EXPECT_EQ(pooled.weights(), streamed.weights());

  // A second append adds a pool beside the first instead of replacing it, so the valid selections
  // become 0 and 1.
  pooled.append_indexed_training_pool(indices, view(targets), times, 20, 5);
  EXPECT_EQ(pooled.training_pool_count(), 2u);
  pooled.select_training_pool(0);
  EXPECT_THROW(pooled.select_training_pool(2), quorlib::IndexError);
  // Three frames of 20 positions end at 59, so 60 is the first index out of range.
  EXPECT_THROW(pooled.append_indexed_training_pool(std::vector<std::uint32_t>{60}, view({0.1f, 0.2f}), times, 20, 5),
               quorlib::ValueError);
  // A width of 3 does not divide the 20 positions of a frame into whole rows.
  EXPECT_THROW(pooled.append_indexed_training_pool(indices, view(targets), times, 20, 3), quorlib::ValueError);
  pooled.clear_training_pools();
  EXPECT_EQ(pooled.training_pool_count(), 0u);
  EXPECT_THROW(pooled.train_step_from_pool(4, 0.01f, false), quorlib::RuntimeError);
}

TEST(NativeTrainerPools, ImportanceDrawsFavourTheLargestErrors) {
  // Two samples: the model (all-zero weights, output 0) is right on the first
  // and far off on the second, so with alpha 1 nearly every draw is the
  // second and a step's loss is that sample's.
  tr::NativeTrainer t(small_config(), tr::Device::cpu);
  const std::vector<float> coords{0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f};
  const std::vector<float> targets{0.0f, 0.0f, 1.0f, 1.0f};
  t.upload_training_pool(coords, view(targets));
  // The weights stay zero because initialize_weights is not called. Alpha is set before the
  // refresh, so that it is in force when the draws are prepared.
  t.set_training_pool_importance_alpha(1.0);
  t.refresh_training_pool_cdf();
  // The learning rate of 0 keeps the model at output 0 for the next check. The tolerance needs all
  // 64 draws to be the second sample: a single draw of the first would lower the loss to 63 / 64,
  // about 0.984.
  EXPECT_NEAR(*t.train_step_from_pool(64, 0.0f, true), 1.0, 1e-6);
  // Uniform draws mix both.
  const double uniform = *t.train_step_from_pool(64, 0.0f, false);
  EXPECT_GT(uniform, 0.2);
  EXPECT_LT(uniform, 0.8);
  EXPECT_THROW(t.set_training_pool_importance_alpha(-1.0), quorlib::ValueError);
}

TEST(TrainerArguments, PoolTypesAndIndexShapes) {
  EXPECT_TRUE(tr::pool_stores_half("float16"));
  EXPECT_FALSE(tr::pool_stores_half("float32"));
  for (const char* bad : {"float64", "FLOAT16", "", "half"}) {
    try {
      tr::pool_stores_half(bad);
      // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining names are still tried.
      ADD_FAILURE() << bad;
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "pool dtype must be 'float16' or 'float32', not '" + std::string(bad) + "'");
    }
  }
  // Just the number of dimensions counts: an empty vector of shape {0} is accepted, while a scalar
  // and a 3 x 1 matrix are refused.
  const std::vector<std::vector<std::int64_t>> shapes{{}, {3}, {3, 1}, {0}};
  for (const auto& shape : shapes) {
    if (shape.size() == 1)
      EXPECT_NO_THROW(tr::check_index_vector_shape(shape));
    else
      EXPECT_THROW(tr::check_index_vector_shape(shape), quorlib::ValueError) << shape.size();
  }
}

TEST(TrainerArguments, LearningRatesAndMatrixShapesAreCheckedByName) {
  EXPECT_EQ(tr::step_learning_rate(0.0), 0.0f);
  EXPECT_EQ(tr::step_learning_rate(0.01), 0.01f);
  // The tiny negative value shows that there is no tolerance below zero. Zero itself is allowed,
  // and the pool test above trains with it.
  for (const double bad : {-1e-9, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    try {
      tr::step_learning_rate(bad);
      ADD_FAILURE() << bad;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "lr must be a finite number >= 0");
    }
  }
  struct Case {
    std::vector<std::int64_t> shape;
    // Without a value any number of rows passes, including none; with one, the count must match
    // and the message names it.
    std::optional<std::int64_t> rows;
    const char* error;  // nullptr: accepted
  };
  // {15} has as many elements as five rows of 3 but the wrong number of dimensions, so it is
  // refused instead of being reshaped.
  const std::vector<Case> cases{
      {{5, 3}, std::nullopt, nullptr},
      {{0, 3}, std::nullopt, nullptr},
      {{5, 4}, std::nullopt, "coords must have shape (rows, 3)"},
      {{15}, std::nullopt, "coords must have shape (rows, 3)"},
      {{5, 3}, 5, nullptr},
      {{4, 3}, 5, "coords must have shape (5, 3)"},
      {{5, 3, 1}, 5, "coords must have shape (5, 3)"},
  };
  for (const Case& c : cases) {
    // Accepted shapes are settled first, since they have no message to compare in the catch below.
    if (!c.error) {
      EXPECT_NO_THROW(tr::check_matrix_shape(c.shape, c.rows, 3, "coords"));
      continue;
    }
    try {
      tr::check_matrix_shape(c.shape, c.rows, 3, "coords");
      ADD_FAILURE() << c.error;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}
