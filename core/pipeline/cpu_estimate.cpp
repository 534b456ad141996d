#include "pipeline/cpu_estimate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <tuple>
#include <utility>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/half.hpp"
#include "common/text.hpp"
#include "encoder/fit_sizing.hpp"
#include "encoder/resident_pools.hpp"
#include "field/model_config.hpp"
#include "pipeline/settings.hpp"
#include "planning/int_math.hpp"

namespace quorlib::pipeline {
namespace {

using encoder::thousands;
using planning::detail::add;
using planning::detail::mul;

// The largest batch timed, and the steps timed at each size (after one
// untimed step that touches the buffers): about 0.3 s on one thread for the
// planner's larger chunks, a few tens of milliseconds on all of them.
constexpr std::int64_t kMaxTimedBatch = 16384;
// Targets of the timed batch at most (wide decoders time fewer rows).
constexpr std::int64_t kMaxTimedTargets = std::int64_t{1} << 22;
constexpr int kTimedSteps = 2;
// The training state (weights, gradients, two optimiser moments) timed at
// most: a quarter of the memory budget, and never above 1 GiB.
constexpr std::int64_t kStateBytesPerWeight = 16;
constexpr std::int64_t kMaxTimedStateBytes = std::int64_t{1} << 30;

std::int64_t number_of(const json::Value* v, std::string_view key, std::int64_t fallback) {
  if (!v || v->is_null()) return fallback;
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  if (v->is_int()) return v->as_int();
  if (v->is_number()) return static_cast<std::int64_t>(std::clamp(v->as_double(), -9e18, 9e18));
  throw TypeError("'" + std::string(key) + "' must be a number, not " + v->kind_name());
}

std::int64_t number_param(const json::Object& params, std::string_view key, std::int64_t fallback) {
  return number_of(params.find(key), key, fallback);
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return b <= 0 ? a : a / b + (a % b != 0); }

// The extents of the tiles an axis of `extent` is cut into by `tile` (0 or
// less, or at least the extent: one tile), with their counts.
std::vector<std::pair<std::int64_t, std::int64_t>> tile_extents(std::int64_t extent, std::int64_t tile) {
  if (extent <= 0) return {};
  if (tile <= 0 || tile >= extent) return {{extent, 1}};
  std::vector<std::pair<std::int64_t, std::int64_t>> out{{tile, extent / tile}};
  if (extent % tile) out.emplace_back(extent % tile, 1);
  return out;
}

// The mean time of kTimedSteps steps of `batch` samples, after an untimed
// one when `warm_up`.
double timed_step(trainer::NativeTrainer& trainer, std::span<const float> coords, const nn::TargetView& all_targets,
                  std::int64_t batch, int width, bool warm_up) {
  const auto rows = static_cast<std::size_t>(batch);
  const std::span<const float> c = coords.first(rows * 3);
  const std::size_t n_targets = rows * static_cast<std::size_t>(width);
  const nn::TargetView targets = all_targets.is_half()
                                     ? nn::TargetView(std::span<const Half>(all_targets.f16(), n_targets))
                                     : nn::TargetView(std::span<const float>(all_targets.f32(), n_targets));
  if (warm_up) trainer.train_step(c, targets, 1e-3f, false);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTimedSteps; ++i) trainer.train_step(c, targets, 1e-3f, false);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kTimedSteps;
}

std::string duration_text(double seconds) {
  std::string out = "~";
  if (seconds < 90.0)
    out.append(text::python_fixed(std::max(1.0, std::round(seconds)), 0)).append(" s");
  else if (seconds < 90.0 * 60.0)
    out.append(text::python_fixed(std::round(seconds / 60.0), 0)).append(" min");
  else
    out.append(text::python_fixed(seconds / 3600.0, 1)).append(" h");
  return out;
}

std::string step_text(double seconds) {
  const double ms = seconds * 1000.0;
  return text::python_fixed(ms, ms < 10.0 ? 2 : ms < 100.0 ? 1 : 0) + " ms";
}

// The start of the line: where the run goes.
std::string line_head(std::string_view mode, bool falls_back) {
  return "On this machine's CPU" + (falls_back ? " (" + std::string(mode) + " falls back to it)" : std::string()) +
         ": ";
}

// Where the mode trains; nothing outside the native trainer.
std::optional<trainer::Device> native_device(std::string_view mode) {
  const std::string resolved = resolved_train_mode(mode);
  if (!is_native_mode(resolved)) return std::nullopt;
  const std::string_view name = std::string_view(resolved).substr(std::string_view("native_").size());
  if (name != "cpu" && name != "wgpu" && name != "cuda") return std::nullopt;
  return trainer::parse_device(name);
}

}  // namespace

std::vector<CpuChunkWork> cpu_chunk_work(const planning::ProbeSummary& probe, const json::Object& params,
                                         const CpuRunSettings& settings) {
  const std::int64_t epochs = number_param(params, "epochs", 30);
  std::int64_t bh = 1, bw = 1;
  if (const json::Value* b = params.find("block_size"); b && b->is_array() && b->as_array().size() >= 2) {
    bh = std::max<std::int64_t>(1, number_of(&b->as_array()[0], "block_size", 1));
    bw = std::max<std::int64_t>(1, number_of(&b->as_array()[1], "block_size", 1));
  }
  const bool tiled = number_param(params, "tiled_enabled", 0) != 0;
  const std::int64_t xy_tile = tiled ? number_param(params, "xy_tile_size", -1) : -1;
  const std::int64_t t_tile = tiled ? number_param(params, "t_tile_size", -1) : -1;

  const encoder::DeviceLimits cpu{"cpu", 0, 0};
  const encoder::BatchSizeSettings batch_env{settings.batch_cap, std::nullopt, std::nullopt};
  const std::int64_t requested = number_param(params, "batch_size", settings.requested_batch);
  const std::int64_t batch = encoder::training_batch_size(cpu, requested, batch_env).batch_size;

  // Chunk shapes in a fixed order, with their counts.
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::int64_t> shapes;
  for (const auto& [h, nh] : tile_extents(probe.height, xy_tile))
    for (const auto& [w, nw] : tile_extents(probe.width, xy_tile))
      for (const auto& [t, nt] : tile_extents(probe.frames, t_tile)) {
        std::int64_t& n = shapes[{h, w, t}];
        n = add(n, mul(mul(nh, nw, "chunk count"), nt, "chunk count"), "chunk count");
      }

  std::vector<CpuChunkWork> out;
  for (const auto& [shape, count] : shapes) {
    const auto [h, w, t] = shape;
    CpuChunkWork c;
    c.count = count;
    c.samples = mul(mul(ceil_div(h, bh), ceil_div(w, bw), "sample count"), t, "sample count");
    c.batch = encoder::workload_batch_size(batch, c.samples, epochs, settings.workload_cap,
                                           encoder::kDefaultMinSteps, "cpu")
                  .batch_size;
    c.steps = encoder::step_plan(c.samples, c.batch, epochs).total_steps;
    out.push_back(c);
  }
  return out;
}

double step_seconds(const StepTiming& timing, std::int64_t batch) noexcept {
  return timing.fixed_seconds + timing.seconds_per_sample * static_cast<double>(batch);
}

StepTiming time_training_steps(trainer::NativeTrainer& trainer, std::int64_t largest_batch, bool half_targets) {
  const int width = trainer.output_dim();
  const std::int64_t most = std::max<std::int64_t>(1, std::min(kMaxTimedBatch, kMaxTimedTargets / width));
  const std::int64_t high = std::clamp<std::int64_t>(largest_batch, 1, most);
  const std::int64_t low = high / 4;
  // Random samples from a fixed seed: the work of a step does not depend on the values.
  std::mt19937 engine(20240611u);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> coords(static_cast<std::size_t>(high) * 3);
  for (float& c : coords) c = unit(engine);
  std::vector<float> f32(static_cast<std::size_t>(high) * static_cast<std::size_t>(width));
  for (float& v : f32) v = unit(engine);
  std::vector<Half> f16;
  if (half_targets) {
    f16.reserve(f32.size());
    for (float v : f32) f16.push_back(to_half(v));
  }
  const nn::TargetView targets =
      half_targets ? nn::TargetView(std::span<const Half>(f16)) : nn::TargetView(std::span<const float>(f32));

  trainer.initialize_weights(1);
  StepTiming timing;
  timing.threads = trainer.thread_count();
  timing.timed_batch = high;
  const double t_high = timed_step(trainer, coords, targets, high, width, true);
  if (low < 256) {
    timing.seconds_per_sample = t_high / static_cast<double>(high);
    return timing;
  }
  const double t_low = timed_step(trainer, coords, targets, low, width, false);
  // A step costs a part that grows with the batch and a part that does not
  // (the optimiser's pass over every weight); noise may tip the fit, so
  // neither part goes below zero.
  const double per_sample = std::max(0.0, (t_high - t_low) / static_cast<double>(high - low));
  timing.seconds_per_sample = std::min(per_sample, t_high / static_cast<double>(high));
  timing.fixed_seconds = std::max(0.0, t_high - timing.seconds_per_sample * static_cast<double>(high));
  return timing;
}

std::string cpu_estimate_line(std::string_view mode, bool falls_back, std::span<const CpuChunkWork> work,
                              const StepTiming& timing) {
  std::int64_t chunks = 0, steps = 0, batch = 0;
  double seconds = 0.0, slowest = 0.0;
  for (const CpuChunkWork& c : work) {
    chunks = add(chunks, c.count, "chunk count");
    steps = add(steps, mul(c.count, c.steps, "step count"), "step count");
    batch = std::max(batch, c.batch);
    const double step = step_seconds(timing, c.batch);
    seconds += static_cast<double>(c.count) * static_cast<double>(c.steps) * step;
    slowest = std::max(slowest, step);
  }
  std::string line = line_head(mode, falls_back) + "up to " + duration_text(seconds) + " of training, ";
  if (chunks == 1)
    line += thousands(steps) + " steps of " + thousands(batch) + " samples at " + step_text(slowest) + " a step";
  else
    line += thousands(chunks) + " chunks, " + thousands(steps) + " steps in all of up to " + thousands(batch) +
            " samples, at up to " + step_text(slowest) + " a step";
  line += " (measured on " + std::to_string(timing.threads) + (timing.threads == 1 ? " thread" : " threads");
  if (batch > timing.timed_batch) line += ", extrapolated from " + thousands(timing.timed_batch) + " samples";
  return line + ")";
}

std::string cpu_estimate(const planning::ProbeSummary& probe, const json::Object& params,
                         const CpuRunSettings& settings) {
  const json::Value* mode_value = params.find("mode");
  const std::string mode = mode_value && mode_value->is_string() ? mode_value->as_string() : "native_wgpu";
  const std::optional<trainer::Device> device = native_device(mode);
  if (!device) return {};
  const trainer::TrainerConfig config = field::parse_model_config(json::Value(params));
  const field::FieldLayout layout(config.field);
  const auto weights = static_cast<std::int64_t>(layout.n_params());
  const std::int64_t state = weights * kStateBytesPerWeight;
  const std::int64_t limit = std::min(kMaxTimedStateBytes, memory_budget_bytes() / 4);

  const std::vector<CpuChunkWork> work = cpu_chunk_work(probe, params, settings);
  if (work.empty()) return {};
  std::int64_t largest = 0;
  for (const CpuChunkWork& c : work) largest = std::max(largest, c.batch);

  if (state > limit) {
    // The native trainer trains on the CPU whatever device is asked for.
    return line_head(mode, *device != trainer::Device::cpu) +
           "not timed: the training state of the planned network's " +
           text::python_fixed(static_cast<double>(weights) / 1e6, 1) + " M weights (" +
           human_bytes(state) + ") is too large to try out";
  }
  trainer::NativeTrainer trainer(config, *device);
  if (trainer.device() != trainer::Device::cpu) return {};
  // The run trains half-precision targets where the mode's automatic type
  // picks them (a WGPU request), single precision otherwise.
  const json::Value* dtype = params.find("train_dtype");
  const std::string type = dtype && dtype->is_string() ? dtype->as_string() : "auto";
  const bool half = type == "float16" || (type == "auto" && *device == trainer::Device::wgpu);
  const StepTiming timing = time_training_steps(trainer, largest, half);
  return cpu_estimate_line(mode, !trainer.fallback_reason().empty(), work, timing);
}

}  // namespace quorlib::pipeline
