/*
 * Turns device limits, sample counts and text settings into the batch sizes, step counts and pool
 * budget of a fit. The parsers at the top trim their text and refuse malformed numbers with a
 * ValueError, and the sizing functions below add their own range checks. Both batch functions
 * round their cap with floor_multiple and return a reason only when the batch changes, which
 * run_fit uses to decide what to print. No state is kept between calls, so a result depends only
 * on the arguments.
 */
#include "encoder/fit_sizing.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/errors.hpp"

namespace quorlib::encoder {

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string decimal(std::int64_t v) { return std::to_string(v); }

// round-half-even of a double to a whole number, written without decimals
std::string whole_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(v));
  return buf;
}

}  // namespace

std::string normalized_setting(const std::string& text) {
  std::string s = trimmed(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool setting_is_on(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string s = normalized_setting(*text);
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// Not the opposite of setting_is_on: unset or unrecognised text is neither on nor off, so each
// caller picks its default by which of the two it asks.
bool setting_is_off(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string s = normalized_setting(*text);
  return s == "0" || s == "false" || s == "no" || s == "off";
}

std::int64_t parse_int_setting(const std::string& text) {
  const std::string s = trimmed(text);
  const std::string error = "invalid literal for int() with base 10: " + quoted(text);
  if (s.empty()) throw ValueError(error);
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) throw ValueError(error);
  // Digits are checked before the conversion because strtoll would stop quietly at the first bad
  // character and return the part before it.
  for (std::size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) throw ValueError(error);
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) throw ValueError("integer setting " + quoted(text) + " is out of range");
  return v;
}

double parse_float_setting(const std::string& text) {
  const std::string s = trimmed(text);
  const std::string error = "could not convert string to float: " + quoted(text);
  if (s.empty()) throw ValueError(error);
  for (unsigned char c : s)
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P') throw ValueError(error);  // no hexadecimal floats
  char* end = nullptr;
  // Text such as "inf" and "nan" converts successfully here, so callers have to make their own
  // range or finiteness check.
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) throw ValueError(error);
  return v;
}

std::int64_t floor_multiple(std::int64_t value, std::int64_t multiple) {
  if (value <= 0) return 1;
  if (multiple <= 1) return value;
  // Values below one multiple are kept rather than rounded to zero: with 4096, 10000 gives 8192
  // but 3000 stays 3000. The result is at least 1.
  return std::max((value / multiple) * multiple, std::min(value, multiple));
}

std::string format_mb(std::int64_t byte_count) {
  return whole_text(static_cast<double>(byte_count) / 1048576.0) + " MB";
}

BatchChoice training_batch_size(const DeviceLimits& limits, std::int64_t requested, const BatchSizeSettings& env) {
  if (requested <= 0) throw ValueError("batch_size must be positive");
  auto choice = [requested](std::int64_t batch, std::string reason) {
    BatchChoice c{batch, std::nullopt};
    if (batch != requested) c.reason = std::move(reason);
    return c;
  };
  // An explicit cap takes precedence over the device's limits, which are then not looked at, and
  // applies to every device.
  if (env.batch_cap) {
    const std::int64_t cap = parse_int_setting(*env.batch_cap);
    if (cap <= 0) throw ValueError("QUORLIB_NATIVE_BATCH_CAP must be positive");
    return choice(std::min(requested, cap), "env cap=" + decimal(cap));
  }
  if (limits.device != "wgpu") return {requested, std::nullopt};
  const std::int64_t storage = limits.storage_limit_bytes;
  if (storage <= 0) return choice(std::min<std::int64_t>(requested, 8192), "fallback portable WGPU cap");
  const double fraction = parse_float_setting(env.batch_fraction.value_or("0.75"));
  if (!(fraction > 0.0 && fraction <= 1.0)) throw ValueError("QUORLIB_NATIVE_BATCH_FRACTION must be in (0, 1]");
  std::int64_t scratch = limits.training_scratch_bytes_per_query;
  if (scratch <= 0) scratch = 2048 * 4;
  // With 134217728 bytes of storage, fraction 0.75 and the fallback of 8192 bytes per query, this
  // gives 12288. That is already a multiple of 4096, so a request of 524288 is cut to 12288.
  const double est = std::floor(static_cast<double>(storage) * fraction / static_cast<double>(scratch));
  const std::int64_t estimated = std::max<std::int64_t>(1, static_cast<std::int64_t>(est));
  const std::int64_t default_cap = storage >= 1073741824 ? 262144 : 192512;
  const std::int64_t performance_cap = parse_int_setting(env.batch_max.value_or(decimal(default_cap)));
  if (performance_cap <= 0) throw ValueError("QUORLIB_NATIVE_BATCH_MAX must be positive");
  // The performance cap is applied after the rounding, so a configured maximum such as 5000 is
  // used as it stands.
  const std::int64_t cap = std::min(floor_multiple(estimated, 4096), performance_cap);
  return choice(std::min(requested, cap), "auto WGPU cap=" + decimal(cap) + " from storage limit " +
                                              format_mb(storage) + " at " + whole_text(fraction * 100.0) +
                                              "%, performance max=" + decimal(performance_cap));
}

namespace {
bool blank_setting(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}
}  // namespace

// Only a blank switch leaves the decision to the device, and an absent device compares unequal to
// "cpu". Any other text, such as "0", is an explicit choice and ends the CPU default.
bool cpu_workload_default(const std::optional<std::string>& switch_text, std::optional<std::string_view> device) {
  return blank_setting(switch_text) && device == "cpu";
}

bool workload_cap_on(const std::optional<std::string>& switch_text, std::optional<std::string_view> device) {
  return cpu_workload_default(switch_text, device) || setting_is_on(switch_text);
}

BatchChoice workload_batch_size(std::int64_t batch_size, std::int64_t sample_count, std::int64_t epochs,
                                const std::optional<std::string>& switch_text, std::int64_t min_steps,
                                std::optional<std::string_view> device) {
  if (!workload_cap_on(switch_text, device)) return {batch_size, std::nullopt};
  if (sample_count <= 0 || epochs <= 0 || min_steps <= 0) return {batch_size, std::nullopt};
  // The exact ceiling; the product is taken in 128 bits so that no count overflows.
  const __int128 work = static_cast<__int128>(sample_count) * epochs;
  // Samples times epochs is the total work, and dividing it by min_steps gives the largest batch
  // that still leaves about that many steps. For 1000000 samples, 100 epochs and 1000 steps this
  // is 100000, rounded down to 99328 below.
  const __int128 ceiling = (work + min_steps - 1) / min_steps;
  const std::int64_t raw = ceiling > std::numeric_limits<std::int64_t>::max()
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(ceiling);
  std::int64_t cap = floor_multiple(raw, 1024);
  std::string floor_text;
  if (cpu_workload_default(switch_text, device)) {
    // The floor can raise the cap above what min_steps asks for, trading steps for larger batches.
    // It is limited to sample_count so that a small data set is not given a cap beyond its size.
    const std::int64_t floor = std::min(kCpuMinStepSamples, sample_count);
    if (cap < floor) {
      cap = floor;
      floor_text = ", at least " + decimal(floor) + " samples a step on the CPU";
    }
  }
  // The cap can only lower the batch; a smaller request passes through without a reason.
  const std::int64_t adjusted = std::min(batch_size, cap);
  if (adjusted == batch_size) return {batch_size, std::nullopt};
  return {adjusted, "workload cap=" + decimal(cap) + " for " + decimal(epochs) + " epochs/" + decimal(min_steps) +
                        " min steps" + floor_text};
}

StepPlan step_plan(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs) {
  StepPlan p;
  const double per_pass = std::ceil(static_cast<double>(valid_count) / static_cast<double>(batch_size));
  // A partial batch counts as a step: 1000000 samples at 8192 make 123 steps a pass.
  p.sampling_steps_per_pass = std::max<std::int64_t>(1, static_cast<std::int64_t>(per_pass));
  const __int128 total = static_cast<__int128>(p.sampling_steps_per_pass) * epochs;
  p.total_steps = total > std::numeric_limits<std::int64_t>::max()
                      ? std::numeric_limits<std::int64_t>::max()
                      : std::max<std::int64_t>(static_cast<std::int64_t>(total), kDefaultMinSteps);
  // Derived from the total after its minimum was applied, so a short run can report more steps per
  // epoch than one sampling pass has. The division drops any remainder.
  p.reporting_steps_per_epoch = std::max<std::int64_t>(1, p.total_steps / std::max<std::int64_t>(1, epochs));
  p.epochs = epochs;
  return p;
}

bool resident_pools_enabled(const std::optional<std::string>& setting) {
  // Unset counts as "1", and unrecognised text also leaves the pools enabled; only an explicit off
  // word disables them.
  return !setting_is_off(setting ? setting : std::optional<std::string>("1"));
}

ResidentPoolBudget resident_pool_budget(std::int64_t storage_limit, int target_bytes, std::int64_t columns,
                                        std::int64_t valid_count, std::int64_t frames, std::int64_t batch_size,
                                        bool indices_fit_u32, const ResidentPoolSettings& env) {
  ResidentPoolBudget b;
  // A budget of inf or nan is refused by name, as other bad numbers are.
  auto finite_setting = [](const char* name, const std::string& text) {
    const double v = parse_float_setting(text);
    if (!std::isfinite(v)) throw ValueError(std::string(name) + " must be a finite number");
    return v;
  };
  const double fraction = finite_setting("QUORLIB_NATIVE_RESIDENT_POOL_FRACTION", env.fraction.value_or("0.75"));
  const double max_mb = finite_setting("QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB", env.max_mb.value_or("1536"));
  auto truncated = [](double v) {
    // Finite settings can still overflow when multiplied out, hence this second check. The clamp
    // keeps the cast within 64 bits, where an out-of-range conversion would be undefined.
    if (!std::isfinite(v)) throw ValueError("cannot convert a non-finite pool budget to a byte count");
    return static_cast<std::int64_t>(std::clamp(v, -9.2e18, 9.2e18));
  };
  // The smaller budget wins. At the defaults the two meet at 2 GiB of storage, where three
  // quarters is exactly 1536 MB.
  b.pool_limit = std::min(truncated(static_cast<double>(storage_limit) * fraction), truncated(max_mb * 1048576.0));
  b.bytes_per_sample = 4 + columns * target_bytes + 8;
  b.persistent_max_mb = finite_setting("QUORLIB_NATIVE_PERSISTENT_MAX_MB", env.persistent_max_mb.value_or("8192"));
  b.persistent_bytes = valid_count * b.bytes_per_sample + 4 * frames;
  // Negative limits round away from zero, so a limit of -1 byte gives -1 samples rather than 0.
  const std::int64_t pool_samples = b.pool_limit >= 0 ? b.pool_limit / b.bytes_per_sample
                                                      : -((-b.pool_limit + b.bytes_per_sample - 1) / b.bytes_per_sample);
  b.resident_capacity = std::min(pool_samples, valid_count);
  const std::int64_t persistent_limit = truncated(b.persistent_max_mb * 1048576.0);
  b.rotate_pools = b.persistent_bytes > persistent_limit;
  // Capacity was already limited to valid_count, so fewer samples than one batch also fail this
  // test.
  b.fits_one_batch = b.resident_capacity >= batch_size && indices_fit_u32;
  if (b.fits_one_batch) {
    // When only part of the samples fit, the pool holds whole batches: room for 20000 at a batch
    // of 8192 becomes 16384. A pool that holds every sample keeps its exact count.
    if (b.resident_capacity < valid_count)
      b.resident_capacity = std::max(batch_size, (b.resident_capacity / batch_size) * batch_size);
  } else if (b.rotate_pools) {
    // The size message comes first when the indices are too wide as well. If neither cause applies
    // the line stays empty, and run_fit goes to host streaming without printing one.
    b.host_streaming_line = "Native persistent pools exceed budget (" + format_mb(b.persistent_bytes) + " > " +
                            whole_text(b.persistent_max_mb) + " MB); using threaded host streaming.";
  } else if (!indices_fit_u32) {
    b.host_streaming_line =
        "Native indexed persistent pools require uint32 sample indices; using threaded host streaming.";
  }
  return b;
}

}  // namespace quorlib::encoder
