#include "encoder/tensor_fit.hpp"

#include <algorithm>
#include <cmath>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "encoder/fit_sizing.hpp"

namespace quorlib::encoder {
namespace {

constexpr double kGiB = 1073741824.0;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : a / b + (a % b != 0); }

std::int64_t saturated_mul(std::int64_t a, std::int64_t b) {
  return checked_mul(a, b).value_or((a < 0) != (b < 0) ? INT64_MIN : INT64_MAX);
}

// A count of steps from a real product, held to the int64 range (NaN is 0).
std::int64_t step_count(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string tensor_loss_line(const std::string& loss_type, const std::string& shown) {
  static constexpr const char* kLines[] = {"Using MSE Loss.",
                                           "Using relative MSE Loss.",
                                           "Using relative MSE Loss (min scale 0.03).",
                                           "Using relative MSE Loss (B3 min scale 0.03, others 0.05).",
                                           "Using global band-wise RRMSE Loss.",
                                           "Using L1 Loss.",
                                           "Using MSE_SAM Loss.",
                                           "Using MSE_LAI_FPAR Loss."};
  if (loss_type == "S2_SR") throw NotImplementedError("loss_type 'S2_SR' is not supported by the tensor backend");
  const auto* found = std::find(std::begin(kTensorLossTypes), std::end(kTensorLossTypes), loss_type);
  if (found == std::end(kTensorLossTypes))
    throw ValueError("loss_type must be one of: MSE, MSE_REL, MSE_REL03, MSE_REL_B3_03, MSE_RRMSE, L1, "
                     "MSE_SAM, MSE_LAI_FPAR (got " + shown + ")");
  return kLines[found - std::begin(kTensorLossTypes)];
}

std::int64_t passes_per_epoch(std::int64_t valid_count, std::int64_t pass_steps, std::int64_t epochs) {
  if (valid_count >= kRepeatedPassLimit) return 1;
  const std::int64_t minimum = std::max<std::int64_t>(1, ceil_div(kDefaultMinSteps, std::max<std::int64_t>(1, epochs)));
  return std::max<std::int64_t>(1, ceil_div(minimum, std::max<std::int64_t>(1, pass_steps)));
}

TensorStepPlan plan_tensor_steps(std::int64_t valid_count, std::int64_t batch, std::int64_t epochs,
                                 double imp_warmup_frac, double extra_frac) {
  if (batch < 1) throw ValueError("batch_size must be positive");
  TensorStepPlan p;
  p.pass_steps = std::max<std::int64_t>(1, ceil_div(valid_count, batch));
  p.passes = passes_per_epoch(valid_count, p.pass_steps, epochs);
  p.epoch_steps = saturated_mul(p.pass_steps, p.passes);
  p.uniform_steps = saturated_mul(p.epoch_steps, epochs);
  p.importance_warmup = step_count(static_cast<double>(p.uniform_steps) * imp_warmup_frac);
  p.importance_steps =
      step_count(static_cast<double>(std::max<std::int64_t>(0, p.uniform_steps - p.importance_warmup)) * extra_frac);
  p.optimizer_steps = checked_add(p.uniform_steps, p.importance_steps).value_or(INT64_MAX);
  return p;
}

std::vector<std::string> tensor_plan_lines(const TensorStepPlan& p, std::int64_t batch, std::int64_t valid_count,
                                           std::int64_t total_pixels) {
  const double ratio = 100.0 * static_cast<double>(valid_count) / static_cast<double>(std::max<std::int64_t>(1, total_pixels));
  return {"Total Pixels: " + std::to_string(total_pixels),
          "Valid Pixels: " + std::to_string(valid_count) + " (Ratio: " + text::python_fixed(ratio, 2) + "%)",
          "Total Steps: " + std::to_string(p.uniform_steps) + " uniform + " + std::to_string(p.importance_steps) +
              " importance (Batch Size: " + std::to_string(batch) + ", " + std::to_string(p.passes) +
              " complete pass(es)/epoch)"};
}

TensorRoute route_tensor_fit(const TensorRouteInput& in) {
  double cutoff = 6.0;
  if (in.threshold_gb)
    cutoff = parse_float_setting(*in.threshold_gb);
  else if (in.device_total_bytes)
    cutoff = std::max(0.5 * *in.device_total_bytes / kGiB, 2.0);
  TensorRoute r;
  r.streaming = in.data_bytes > cutoff * kGiB;
  r.lines.push_back("  [router] in-memory cutoff " + text::python_fixed(cutoff, 1) + " GB  (this chunk " +
                    text::python_fixed(in.data_bytes / kGiB, 2) + " GB)");
  if (in.streaming_source) {
    r.streaming = true;
    r.lines.push_back("Force Streaming Mode: zarr_streaming source detected.");
  }
  if (in.importance && !r.streaming && in.device_free_bytes) {
    const double peak = in.data_bytes + static_cast<double>(in.total_pixels) +
                        16.0 * static_cast<double>(in.valid_count) + kGiB;
    const double usable = 0.9 * *in.device_free_bytes;
    if (peak > usable) {
      r.streaming = true;
      r.lines.push_back("  [importance] Full-GPU footprint ~" + text::python_fixed(peak / kGiB, 1) + " GB > " +
                        text::python_fixed(usable / kGiB, 1) +
                        " GB free -> routing to streaming (per-pool importance, works at any size)");
    }
  }
  return r;
}

std::int64_t pool_chunk_count(std::int64_t frames, std::int64_t chunk_size) {
  return std::max<std::int64_t>(1, ceil_div(frames, std::max<std::int64_t>(1, chunk_size)));
}

std::vector<std::int64_t> pool_frames(std::span<const std::int64_t> order, std::int64_t chunks_in_pool,
                                      std::int64_t chunk_size, std::int64_t frames) {
  chunk_size = std::max<std::int64_t>(1, chunk_size);
  std::vector<std::int64_t> out;
  const std::size_t take = std::min(order.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, chunks_in_pool)));
  for (std::size_t k = 0; k < take; ++k) {
    const std::int64_t first = saturated_mul(order[k], chunk_size);
    for (std::int64_t t = first; t < std::min(frames, first + chunk_size); ++t) out.push_back(t);
  }
  return out;
}

std::vector<std::int64_t> pool_to_source(std::span<const std::int64_t> positions,
                                         std::span<const std::int64_t> pool_frames, std::int64_t spatial) {
  std::vector<std::int64_t> out;
  out.reserve(positions.size());
  for (const std::int64_t p : positions) {
    const std::int64_t frame = spatial > 0 ? p / spatial : -1;
    if (p < 0 || frame >= static_cast<std::int64_t>(pool_frames.size()) || frame < 0)
      throw IndexError("pool position " + std::to_string(p) + " is outside the pool");
    out.push_back(pool_frames[static_cast<std::size_t>(frame)] * spatial + p % spatial);
  }
  return out;
}

void check_empty_draws(std::int64_t draws_in_a_row, std::int64_t refresh_every) {
  if (draws_in_a_row >= std::max<std::int64_t>(16, saturated_mul(4, refresh_every)))
    throw RuntimeError("the streaming source yields no finite value to train on (" + std::to_string(draws_in_a_row) +
                       " draws in a row)");
}

}  // namespace quorlib::encoder
