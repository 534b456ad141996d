// Sizing of a native training run: the batch a device can hold, the
// optional workload cap, the step counts of the schedule and the budget of
// resident sample pools, with the byte and size helpers of the messages.
//
// Environment settings arrive as optional texts (absent = variable unset);
// each function parses and checks the ones it needs, in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlib::encoder {

// The largest multiple of `multiple` not above `value`, but never below
// min(value, multiple); 1 for value <= 0; value itself for multiple <= 1.
std::int64_t floor_multiple(std::int64_t value, std::int64_t multiple);

// Whole units of 1048576 bytes (to nearest, ties to even) and " MB".
std::string format_mb(std::int64_t byte_count);

// A batch size and, exactly when it differs from the one asked for, why.
struct BatchChoice {
  std::int64_t batch_size = 0;
  std::optional<std::string> reason;
};

// What batch sizing reads of the trainer.
struct DeviceLimits {
  std::string device;                             // "cpu", "wgpu" or "cuda"
  std::int64_t storage_limit_bytes = 0;           // 0: not reported
  std::int64_t training_scratch_bytes_per_query = 0;  // 0: not reported
};

struct BatchSizeSettings {
  std::optional<std::string> batch_cap;     // QUORLIB_NATIVE_BATCH_CAP
  std::optional<std::string> batch_fraction;  // QUORLIB_NATIVE_BATCH_FRACTION
  std::optional<std::string> batch_max;     // QUORLIB_NATIVE_BATCH_MAX
};

// The batch the trainer's device can hold. ValueError "batch_size must be
// positive", "QUORLIB_NATIVE_BATCH_CAP must be positive",
// "QUORLIB_NATIVE_BATCH_FRACTION must be in (0, 1]",
// "QUORLIB_NATIVE_BATCH_MAX must be positive" (checked in that order), and
// for a setting that is not a number.
BatchChoice training_batch_size(const DeviceLimits& limits, std::int64_t requested, const BatchSizeSettings& env);

inline constexpr std::int64_t kDefaultMinSteps = 2005;

// Whether the workload cap applies: `switch_text` (QUORLIB_NATIVE_WORKLOAD_CAP)
// "1", "true", "yes" or "on" (trimmed, any case) switches it on, any other
// text off. On the CPU (`device` "cpu") an unset or blank switch means on: the
// GPU-sized batch would make a CPU run take far longer than its data needs.
bool workload_cap_on(const std::optional<std::string>& switch_text, std::optional<std::string_view> device);

// The CPU default's floor on the samples of one step. The cap alone trains
// exactly the asked epochs in its minimum steps, which on a small cube leaves
// batches so small that the error grows well beyond that of the full batch;
// from this many samples a step (or every sample, when there are fewer) the
// error stays within a few per cent of it, in a fraction of its time
// (measured with bench/bench_quality.py --plan).
inline constexpr std::int64_t kCpuMinStepSamples = 32768;

// Whether the CPU default applies: the switch unset or blank on the CPU. A
// switch set to on keeps the plain cap on every device.
bool cpu_workload_default(const std::optional<std::string>& switch_text, std::optional<std::string_view> device);

// The batch lowered so that `epochs` passes over `sample_count` samples take
// at least `min_steps` steps, when the workload cap applies (above); else
// unchanged. Under the CPU default the lowered batch keeps at least
// min(kCpuMinStepSamples, sample_count) samples, and the reason says so:
//   "workload cap=2048 for 30 epochs/2005 min steps" (switch on), or
//   "workload cap=32768 for 30 epochs/2005 min steps, at least 32768 samples a step on the CPU".
BatchChoice workload_batch_size(std::int64_t batch_size, std::int64_t sample_count, std::int64_t epochs,
                                const std::optional<std::string>& switch_text,
                                std::int64_t min_steps = kDefaultMinSteps,
                                std::optional<std::string_view> device = std::nullopt);

// Step counts of one run.
struct StepPlan {
  std::int64_t sampling_steps_per_pass = 1;    // max(1, ceil(valid / batch))
  std::int64_t total_steps = 1;                // max(steps_per_pass * epochs, 2005)
  std::int64_t reporting_steps_per_epoch = 1;  // max(1, total / max(1, epochs))
  std::int64_t epochs = 0;                     // the epochs asked for
};
StepPlan step_plan(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs);

// Budget of resident sample pools on a GPU device.
struct ResidentPoolSettings {
  std::optional<std::string> fraction;        // QUORLIB_NATIVE_RESIDENT_POOL_FRACTION, "0.75"
  std::optional<std::string> max_mb;          // QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB, "1536"
  std::optional<std::string> persistent_max_mb;  // QUORLIB_NATIVE_PERSISTENT_MAX_MB, "8192"
};
struct ResidentPoolBudget {
  std::int64_t pool_limit = 0;
  std::int64_t bytes_per_sample = 0;
  double persistent_max_mb = 0;
  std::int64_t persistent_bytes = 0;
  std::int64_t resident_capacity = 0;  // already lowered to whole batches when below valid_count
  bool rotate_pools = false;
  bool fits_one_batch = false;  // capacity >= batch and 32-bit sample indices
  // The line printed when the pools are not tried (empty: none).
  std::string host_streaming_line;
};
// The switch QUORLIB_NATIVE_RESIDENT_POOL (default "1"): false for "0",
// "false", "no", "off" (trimmed, any case).
bool resident_pools_enabled(const std::optional<std::string>& setting);
ResidentPoolBudget resident_pool_budget(std::int64_t storage_limit, int target_bytes, std::int64_t columns,
                                        std::int64_t valid_count, std::int64_t frames, std::int64_t batch_size,
                                        bool indices_fit_u32, const ResidentPoolSettings& env);

// Parsing as Python's int(text) and float(text) do for plain decimal text
// (surrounding blanks allowed); ValueError "invalid literal ..." otherwise.
std::int64_t parse_int_setting(const std::string& text);
double parse_float_setting(const std::string& text);
// Trimmed and lower-cased.
std::string normalized_setting(const std::string& text);
// "1", "true", "yes" or "on" after normalisation.
bool setting_is_on(const std::optional<std::string>& text);
// "0", "false", "no" or "off" after normalisation.
bool setting_is_off(const std::optional<std::string>& text);

}  // namespace quorlib::encoder
