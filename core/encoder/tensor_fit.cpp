/*
 * Works out the counts, routing choice and messages of a tensor fit without running any training.
 * plan_tensor_steps turns samples, batch size and epochs into uniform and importance steps, and
 * route_tensor_fit weighs data size against memory to choose between in-memory and streaming
 * training. For streaming, a chunk order from SuperBatchDraws goes through pool_frames to become
 * the pool's frames, and pool_to_source maps positions in that pool back to the source. Only
 * TensorEarlyStop and SuperBatchDraws carry state from call to call; step products saturate
 * instead of overflowing.
 */
#include "encoder/tensor_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "encoder/fit_sizing.hpp"
#include "json/json.hpp"

namespace quorlib::encoder {
namespace {

constexpr double kGiB = 1073741824.0;

// Adding the remainder test after the division avoids the overflow that a + b - 1 could cause: 10
// over 4 is 2 + 1 = 3. b must be positive.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : a / b + (a % b != 0); }

// On overflow the signs of the factors choose the end of the range, so a huge plan stays huge
// instead of wrapping to a negative count.
std::int64_t saturated_mul(std::int64_t a, std::int64_t b) {
  return checked_mul(a, b).value_or((a < 0) != (b < 0) ? INT64_MIN : INT64_MAX);
}

// A count of steps from a real product, held to the int64 range (NaN is 0).
std::int64_t step_count(double v) {
  if (!(v > 0.0)) return 0;
  // The bound lies just under 2^63, about 9.223e18; casting a double beyond the int64 range is
  // undefined.
  if (v >= 9.2e18) return INT64_MAX;
  return static_cast<std::int64_t>(v);
}

// v in C's %.<prec>e notation, as Python's format(v, '.<prec>e') writes it.
std::string scientific(double v, int prec) {
  // Handled by hand because snprintf may write a NaN with a sign, as "-nan".
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", prec, v);
  return buf;
}

// A share as Python's "{:.<decimals>%}" writes it.
std::string percent(double share, int decimals) { return text::python_fixed(100.0 * share, decimals) + "%"; }

// Numbers to `precision` decimals with their trailing zeros dropped, in brackets.
std::string array_text(std::span<const double> v, int precision) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Zeros are dropped only while the text has a decimal point, so "0.5000" becomes "0.5" and
    // "2.0000" becomes "2.", but a "10" written without decimals keeps its zero.
    std::string x = text::python_fixed(v[i], precision);
    while (x.find('.') != std::string::npos && x.back() == '0') x.pop_back();
    out += (i ? " " : "") + x;
  }
  return out + "]";
}

}  // namespace

TensorTrainMode tensor_train_mode(const std::string& lowered) {
  const std::string mode = lowered.empty() || lowered == "tcnn" ? "tcnn_cuda" : lowered;
  if (mode != "tcnn_cuda") throw ValueError("tcnn compressor only supports train_mode='tcnn_cuda'");
  // Only "tcnn_cuda" gets this far, so the underscore is always found, and the parts are "tcnn"
  // and "cuda".
  const auto cut = mode.find('_');
  return {mode, mode.substr(0, cut), mode.substr(cut + 1)};
}

std::string tensor_loss_line(const std::string& loss_type, const std::string& shown) {
  // Matched by index with kTensorLossTypes: "L1" is entry 5 in both. A new loss type needs its
  // line at the same place here, or the wrong line is printed.
  static constexpr const char* kLines[] = {"Using MSE Loss.",
                                           "Using relative MSE Loss.",
                                           "Using relative MSE Loss (min scale 0.03).",
                                           "Using relative MSE Loss (B3 min scale 0.03, others 0.05).",
                                           "Using global band-wise RRMSE Loss.",
                                           "Using L1 Loss.",
                                           "Using MSE_SAM Loss.",
                                           "Using MSE_LAI_FPAR Loss."};
  // Tested before the lookup because this name is not in the list and would otherwise raise the
  // ValueError.
  if (loss_type == "S2_SR") throw NotImplementedError("loss_type 'S2_SR' is not supported by the tensor backend");
  const auto* found = std::find(std::begin(kTensorLossTypes), std::end(kTensorLossTypes), loss_type);
  if (found == std::end(kTensorLossTypes))
    throw ValueError("loss_type must be one of: MSE, MSE_REL, MSE_REL03, MSE_REL_B3_03, MSE_RRMSE, L1, "
                     "MSE_SAM, MSE_LAI_FPAR (got " + shown + ")");
  return kLines[found - std::begin(kTensorLossTypes)];
}

std::int64_t passes_per_epoch(std::int64_t valid_count, std::int64_t pass_steps, std::int64_t epochs) {
  if (valid_count >= kRepeatedPassLimit) return 1;
  // The run's minimum is first shared among the epochs, then converted to whole passes. If the
  // minimum were 1000 steps, 10 epochs would need 100 each, and passes of 30 steps would give 4
  // passes.
  const std::int64_t minimum = std::max<std::int64_t>(1, ceil_div(kDefaultMinSteps, std::max<std::int64_t>(1, epochs)));
  return std::max<std::int64_t>(1, ceil_div(minimum, std::max<std::int64_t>(1, pass_steps)));
}

// For 2,000,000 samples, batch 10,000 and 10 epochs, a pass has 200 steps and runs once an epoch,
// so there are 2000 uniform steps. A warm-up share of 0.25 takes 500 of them, and an extra share
// of 0.5 adds 750 importance steps, 2750 in all.
TensorStepPlan plan_tensor_steps(std::int64_t valid_count, std::int64_t batch, std::int64_t epochs,
                                 double imp_warmup_frac, double extra_frac) {
  if (batch < 1) throw ValueError("batch_size must be positive");
  TensorStepPlan p;
  p.pass_steps = std::max<std::int64_t>(1, ceil_div(valid_count, batch));
  p.passes = passes_per_epoch(valid_count, p.pass_steps, epochs);
  p.epoch_steps = saturated_mul(p.pass_steps, p.passes);
  p.uniform_steps = saturated_mul(p.epoch_steps, epochs);
  p.importance_warmup = step_count(static_cast<double>(p.uniform_steps) * imp_warmup_frac);
  // The extra share applies only to the uniform steps left after the warm-up, so a longer warm-up
  // also means fewer importance steps.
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
  // An explicit threshold wins over the device size. Without one, a 24 GiB device gives a cutoff
  // of 12 and a 3 GiB device gives 2, since half of it is below the floor.
  double cutoff = 6.0;
  if (in.threshold_gb)
    cutoff = parse_float_setting(*in.threshold_gb);
  else if (in.device_total_bytes)
    cutoff = std::max(0.5 * *in.device_total_bytes / kGiB, 2.0);
  TensorRoute r;
  // The comparison is strict: data exactly as large as the cutoff stays in memory.
  r.streaming = in.data_bytes > cutoff * kGiB;
  r.lines.push_back("  [router] in-memory cutoff " + text::python_fixed(cutoff, 1) + " GB  (this chunk " +
                    text::python_fixed(in.data_bytes / kGiB, 2) + " GB)");
  if (in.streaming_source) {
    r.streaming = true;
    r.lines.push_back("Force Streaming Mode: zarr_streaming source detected.");
  }
  // Matters only while the fit would still stay in memory. With 4 GiB of data, 2^30 pixels and
  // 2^28 valid samples, the peak is 4 + 1 + 4 + 1 = 10 GiB; with 10 GiB free only 9 count as
  // usable, so the fit streams.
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

// Call once per epoch, in order, since each call advances the smoothed loss, during the warm-up
// too.
bool TensorEarlyStop::epoch_done(std::int64_t epoch, double mean_loss) {
  ema_ = ema_ ? options_.ema_alpha * mean_loss + (1.0 - options_.ema_alpha) * *ema_ : mean_loss;
  if (epoch < options_.warmup_epochs) {
    // The warm-up takes any lower value without the relative margin, so later epochs are measured
    // against the lowest smoothed loss seen so far.
    best_ = std::min(best_, *ema_);
    return false;
  }
  // With a best of 1.0 and min_delta_rel 0.1, a smoothed loss of 0.95 does not count as a gain.
  // The best then stays at 1.0, so several small gains can still add up to one that passes 0.9.
  if (*ema_ < best_ * (1.0 - options_.min_delta_rel)) {
    best_ = *ema_;
    count_ = 0;
    return false;
  }
  // The count rises before the test, so a patience of 1 stops at the first epoch without a gain.
  if (++count_ < options_.patience) return false;
  stopped_at_ = epoch;
  return true;
}

std::string TensorEarlyStop::stopped_title(std::string_view title) const {
  // Meant for use after a stop; before one the epoch is shown as 0.
  return std::string(title) + "  [early stop @ epoch " + std::to_string(stopped_at_.value_or(0)) +
         " ema=" + scientific(ema_.value_or(0.0), 3) + "]";
}

std::vector<std::pair<std::string, std::string>> tensor_progress_postfix(double total_loss, double main_loss,
                                                                         double lr,
                                                                         std::optional<double> rrmse_scale) {
  if (!rrmse_scale)
    return {{"loss", scientific(total_loss, 2)}, {"mse", scientific(main_loss, 2)}, {"lr", scientific(lr, 2)}};
  return {{"loss", scientific(main_loss, 2)},
          {"rrmse", text::python_fixed(100.0 * std::sqrt(std::max(main_loss * *rrmse_scale, 0.0)), 2) + "%"}};
}

std::string tensor_sampling_line(std::int64_t valid_count, double index_bytes) {
  return "  [sampling] without-replacement over " + std::to_string(valid_count) + " valid pixels (CPU index " +
         text::python_fixed(index_bytes / 1048576.0, 0) + " MB, strided, ~2 MB/step to device)";
}

std::int64_t tensor_importance_refresh(std::int64_t epoch_steps, double refresh_epochs) {
  // The product is truncated, so a small share could give 0; the floor of 1 keeps the period
  // usable as a step interval. 250 steps at 0.5 give 125.
  return std::max<std::int64_t>(1, step_count(static_cast<double>(epoch_steps) * refresh_epochs));
}

std::string tensor_importance_line(std::int64_t warmup_steps, double warmup_frac, double extra_frac, double alpha,
                                   std::int64_t refresh_steps) {
  return "  [importance] ON: uniform warmup " + std::to_string(warmup_steps) + " steps (" + percent(warmup_frac, 0) +
         "), then +" + percent(extra_frac, 1) + " error^" + json::format_float(alpha) +
         " correction steps; refresh every " + std::to_string(refresh_steps) + " uniform steps";
}

std::string tensor_stream_importance_line(std::int64_t warmup_steps, double warmup_frac, double extra_frac,
                                          double alpha) {
  return "  [importance] ON (streaming, per-pool): uniform warmup " + std::to_string(warmup_steps) + " steps (" +
         percent(warmup_frac, 0) + "), then error^" + json::format_float(alpha) + " correction within each pool (+" +
         percent(extra_frac, 1) + " steps)";
}

std::int64_t tensor_super_batch(std::int64_t batch) {
  // Integer division followed by multiplication does the rounding: a batch of 99,999 gives
  // 4,999,950, then 4,999,948. A batch of 1000 gives only 50,000, so the floor of 4,194,304
  // applies.
  return std::max<std::int64_t>(saturated_mul(batch, 50), 4194304) / 4 * 4;
}

ColumnRanges rrmse_column_ranges(std::span<const double> ranges, std::int64_t columns) {
  const auto bands = static_cast<std::int64_t>(ranges.size() / 2);
  // The test for no bands comes first because the remainder by zero would be undefined.
  if (bands == 0 || columns % bands != 0)
    throw ValueError("MSE_RRMSE output dimension does not match band data ranges");
  ColumnRanges out;
  out.mins.reserve(static_cast<std::size_t>(columns));
  out.spans.reserve(static_cast<std::size_t>(columns));
  for (std::int64_t k = 0; k < columns; ++k) {
    // Bands repeat across the columns, and each holds two entries: with 3 bands, column 4 belongs
    // to band 1 and reads ranges[2] and ranges[3].
    const auto b = static_cast<std::size_t>(k % bands) * 2;
    out.mins.push_back(ranges[b]);
    out.spans.push_back(ranges[b + 1] - ranges[b]);
  }
  return out;
}

std::string rrmse_weights_line(std::span<const double> power, std::span<const double> weights) {
  return "TCNN loss: global band-wise relative MSE (power=" + array_text(power, 4) +
         ", weights=" + array_text(weights, 3) + ")";
}

std::int64_t pool_chunk_count(std::int64_t frames, std::int64_t chunk_size) {
  // Ten frames in chunks of 4 make 3 chunks. A source without frames still counts as one chunk.
  return std::max<std::int64_t>(1, ceil_div(frames, std::max<std::int64_t>(1, chunk_size)));
}

std::vector<std::int64_t> pool_frames(std::span<const std::int64_t> order, std::int64_t chunks_in_pool,
                                      std::int64_t chunk_size, std::int64_t frames) {
  // The same floor as in pool_chunk_count, so that both agree on where a chunk begins.
  chunk_size = std::max<std::int64_t>(1, chunk_size);
  std::vector<std::int64_t> out;
  const std::size_t take = std::min(order.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, chunks_in_pool)));
  for (std::size_t k = 0; k < take; ++k) {
    const std::int64_t first = saturated_mul(order[k], chunk_size);
    // The frame count cuts the trailing chunk short. With 10 frames, chunks of 4 and order 2, 0,
    // the pool holds frames 8, 9, 0, 1, 2, 3.
    for (std::int64_t t = first; t < std::min(frames, first + chunk_size); ++t) out.push_back(t);
  }
  return out;
}

std::vector<std::int64_t> pool_to_source(std::span<const std::int64_t> positions,
                                         std::span<const std::int64_t> pool_frames, std::int64_t spatial) {
  std::vector<std::int64_t> out;
  out.reserve(positions.size());
  for (const std::int64_t p : positions) {
    // A spatial size of 0 yields frame -1, which avoids the division and leads to the IndexError.
    // Negative positions need their own test below, because -5 / 100 truncates to frame 0.
    const std::int64_t frame = spatial > 0 ? p / spatial : -1;
    if (p < 0 || frame >= static_cast<std::int64_t>(pool_frames.size()) || frame < 0)
      throw IndexError("pool position " + std::to_string(p) + " is outside the pool");
    // The frame is translated and the cell within it kept: with pool frames 8, 9, 0 and 100 cells,
    // position 105 is cell 5 of source frame 9, index 905.
    out.push_back(pool_frames[static_cast<std::size_t>(frame)] * spatial + p % spatial);
  }
  return out;
}

SuperBatchDraws::PassStart SuperBatchDraws::pass(std::int64_t n) {
  PassStart p;
  // The offset is drawn before the stride; swapping the two would change every later draw for the
  // same seed.
  p.offset = rng_.integer(0, n);
  p.stride = coprime_stride(n, [this](std::int64_t lo, std::int64_t hi) { return rng_.integer(lo, hi); });
  return p;
}

std::vector<std::int64_t> SuperBatchDraws::chunk_order(std::int64_t chunks) {
  std::vector<std::int64_t> order(static_cast<std::size_t>(std::max<std::int64_t>(chunks, 0)));
  // Starts from the identity, and the shuffle only swaps entries, so each chunk appears exactly
  // once. The last entry needs no draw, as nothing is left to choose from.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>(i);
  // Fisher-Yates: entry i takes one of the entries not yet drawn.
  for (std::size_t i = 0; i + 1 < order.size(); ++i)
    std::swap(order[i], order[static_cast<std::size_t>(rng_.integer(static_cast<std::int64_t>(i), chunks))]);
  return order;
}

std::vector<std::int64_t> SuperBatchDraws::positions(std::int64_t n, std::int64_t count) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  // Draws are independent, so a position may occur more than once, unlike in a strided pass.
  for (std::int64_t& p : out) p = rng_.integer(0, n);
  return out;
}

void check_empty_draws(std::int64_t draws_in_a_row, std::int64_t refresh_every) {
  // The caller keeps the count of consecutive empty draws. A refresh period of 10 gives a limit of
  // 40, while a period of 2 gives 8 and is raised to 16.
  if (draws_in_a_row >= std::max<std::int64_t>(16, saturated_mul(4, refresh_every)))
    throw RuntimeError("the streaming source yields no finite value to train on (" + std::to_string(draws_in_a_row) +
                       " draws in a row)");
}

}  // namespace quorlib::encoder
