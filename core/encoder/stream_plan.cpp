/*
 * Turns the size of a streaming source into the numbers a run works with: how many time chunks
 * exist, how many go in a pool, how many steps to train and how each pool reaches the trainer.
 * Integer products saturate instead of wrapping, so an oversized request reads as too large, not
 * as a small or negative number. PoolChunkPlan keeps state between calls: its generator advances
 * with the pools drawn, so their order depends on the seed and on the calls before.
 */
#include "encoder/stream_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "encoder/fit_sizing.hpp"

namespace quorlib::encoder {

void check_read_frames(std::span<const std::int64_t> shape, std::int64_t frames, std::int64_t height,
                       std::int64_t width, std::int64_t bands) {
  const std::int64_t want[4] = {frames, height, width, bands};
  // The length test must come first, since equal walks all of shape and a longer one would read
  // past the four entries of want.
  if (shape.size() == 4 && std::equal(shape.begin(), shape.end(), want)) return;
  const auto text = [](std::span<const std::int64_t> dims) {
    std::string out = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
    return out + (dims.size() == 1 ? ",)" : ")");
  };
  throw ValueError("the streaming source's read_timesteps returned an array of shape " + text(shape) + " for " +
                   std::to_string(frames) + " frame(s) of " + std::to_string(height) + " x " + std::to_string(width) +
                   " pixels x " + std::to_string(bands) + " band(s), the shape " + text(want));
}
namespace {

// Rounds up without forming a + b - 1, which could overflow. It needs a >= 0 and b > 0, which the
// callers ensure: 10 over 4 gives 2 + 1 = 3.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// An overflow gives the largest int64 whatever the signs, so this suits only operands that are not
// negative.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::int64_t>::max();
  return r;
}

// double -> int64, truncated toward zero and clamped.
std::int64_t trunc_i64(double v) {
  if (std::isnan(v)) return 0;
  // The bounds sit just inside the int64 limits of about 9.223e18, because casting a double beyond
  // them is undefined.
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

double finite_setting(const std::optional<std::string>& text, const char* fallback, const char* name) {
  double v = 0;
  try {
    v = parse_float_setting(text.value_or(fallback));
  } catch (const ValueError&) {
    throw ValueError(std::string(name) + " must be a number, got '" + text.value_or("") + "'");
  }
  // Reading *text relies on the fallback being a finite number itself: a non-finite value can then
  // only have come from text.
  if (!std::isfinite(v)) throw ValueError(std::string(name) + " must be a finite number, got '" + *text + "'");
  return v;
}

}  // namespace

void check_stream_pool_settings(const StreamPoolSettings& s) {
  if (s.chunk_size < 1 || s.chunks_in_pool < 1 || s.pool_reuse < 1)
    throw ValueError("native streaming pool settings must be positive");
}

StreamPoolBudget stream_pool_budget(std::int64_t frame_count, std::int64_t spatial_size, std::int64_t channel_count,
                                    const StreamPoolSettings& settings, bool chunks_set_by_caller,
                                    std::int64_t budget) {
  check_stream_pool_settings(settings);
  StreamPoolBudget b;
  b.budget = budget;
  b.requested_chunks = settings.chunks_in_pool;
  const std::int64_t chunk_bytes =
      sat_mul(sat_mul(sat_mul(settings.chunk_size, std::max<std::int64_t>(spatial_size, 0)),
                      std::max<std::int64_t>(channel_count, 0)),
              std::int64_t{4});
  const std::int64_t chunk_count = stream_chunk_count(frame_count, settings.chunk_size);
  const auto bytes_of = [&](std::int64_t chunks) { return sat_mul(std::min(chunks, chunk_count), chunk_bytes); };
  b.requested_pool_bytes = bytes_of(settings.chunks_in_pool);
  b.chunks_in_pool = settings.chunks_in_pool;
  const std::int64_t two_pools = sat_mul(b.requested_pool_bytes, 2);
  // A saturated size is refused even when the budget is the largest int64, as the true size is
  // unknown.
  const bool fits = two_pools < std::numeric_limits<std::int64_t>::max() && two_pools <= budget;
  if (!fits && !chunks_set_by_caller) {
    const std::int64_t per_two = sat_mul(chunk_bytes, 2);
    // Chunks of 24 frames, 1000 pixels and 1 channel take 96000 bytes, so two pools cost 192000
    // per chunk and a budget of 1000000 holds 5. With no pixels or no channels per_two is 0, and
    // the test avoids dividing by it.
    const std::int64_t fit_chunks = per_two > 0 ? std::max<std::int64_t>(budget, 0) / per_two : settings.chunks_in_pool;
    b.chunks_in_pool = std::clamp<std::int64_t>(fit_chunks, 1, settings.chunks_in_pool);
  }
  b.pool_bytes = bytes_of(b.chunks_in_pool);
  if (b.chunks_in_pool != settings.chunks_in_pool)
    b.message = "Native streaming pool shrunk to " + std::to_string(b.chunks_in_pool) +
                (b.chunks_in_pool == 1 ? " chunk of " : " chunks of ") +
                std::to_string(settings.chunk_size) + " frames (from " +
                std::to_string(std::min(settings.chunks_in_pool, chunk_count)) +
                ": two pools of " + human_bytes(b.requested_pool_bytes) + " exceed the memory budget of " +
                human_bytes(budget) + ").";
  return b;
}

StreamPoolBudget stream_pool_budget(std::int64_t frame_count, std::int64_t spatial_size, std::int64_t channel_count,
                                    const StreamPoolSettings& settings, bool chunks_set_by_caller) {
  return stream_pool_budget(frame_count, spatial_size, channel_count, settings, chunks_set_by_caller,
                            memory_budget_bytes());
}

StreamStepPlan stream_step_plan(std::int64_t frame_count, std::int64_t spatial_size, std::int64_t batch_size,
                                std::int64_t epochs, double warmup_frac) {
  if (batch_size <= 0 || epochs <= 0) throw ValueError("epochs and batch_size must be positive");
  StreamStepPlan p;
  p.total_pixels = sat_mul(std::max<std::int64_t>(frame_count, 0), std::max<std::int64_t>(spatial_size, 0));
  p.steps_per_epoch = std::max<std::int64_t>(ceil_div(p.total_pixels, batch_size), 1);
  // The minimum can outweigh the epochs: 10000 pixels at batch 4096 make 3 steps per epoch, and
  // 100 epochs make 300 steps, raised to 2005. reporting_steps is then 2005 / 100 = 20 and no
  // longer equals steps_per_epoch.
  p.total_steps = std::max<std::int64_t>(sat_mul(p.steps_per_epoch, epochs), kDefaultMinSteps);
  p.reporting_steps = std::max<std::int64_t>(p.total_steps / epochs, 1);
  p.warmup_steps = trunc_i64(std::floor(static_cast<double>(p.total_steps) * warmup_frac));
  p.epochs = epochs;
  return p;
}

std::int64_t steps_for_pool(std::int64_t samples, std::int64_t batch_size, std::int64_t pool_reuse,
                            std::int64_t total_steps, std::int64_t completed_steps) {
  if (batch_size <= 0) throw ValueError("batch_size must be positive");
  // 10000 rows at batch 4096 make 3 batches, so a reuse of 16 gives 48 steps, or only 15 when 1990
  // of 2005 are done. An empty pool counts as one batch.
  const std::int64_t passes = std::max<std::int64_t>(ceil_div(std::max<std::int64_t>(samples, 0), batch_size), 1);
  return std::max<std::int64_t>(std::min(sat_mul(passes, pool_reuse), total_steps - completed_steps), 0);
}

std::int64_t stream_chunk_count(std::int64_t frame_count, std::int64_t chunk_size) {
  if (chunk_size < 1) throw ValueError("native streaming pool settings must be positive");
  return std::max<std::int64_t>(1, ceil_div(std::max<std::int64_t>(frame_count, 0), chunk_size));
}

PoolChunkPlan::PoolChunkPlan(std::int64_t frame_count, const StreamPoolSettings& settings, std::uint64_t seed)
    : frames_(frame_count), chunk_size_(settings.chunk_size), chunks_(0), per_pool_(0), rng_(seed) {
  check_stream_pool_settings(settings);
  if (frame_count < 1) throw ValueError("a streaming source needs at least one frame");
  chunks_ = stream_chunk_count(frame_count, chunk_size_);
  // Never above chunks_, which next_chunks relies on to have an entry left for each draw.
  per_pool_ = std::min(chunks_, settings.chunks_in_pool);
}

std::vector<std::int64_t> PoolChunkPlan::next_chunks() {
  // A partial Fisher-Yates shuffle: the first per_pool_ entries are a uniform
  // draw without replacement, in drawn order.
  std::vector<std::int64_t> all(static_cast<std::size_t>(chunks_));
  for (std::int64_t c = 0; c < chunks_; ++c) all[static_cast<std::size_t>(c)] = c;
  for (std::int64_t i = 0; i < per_pool_; ++i) {
    // j must lie from i to chunks_ - 1: an entry may stay where it is, and those already drawn are
    // out of reach.
    const std::int64_t j = rng_.integer(i, chunks_);
    std::swap(all[static_cast<std::size_t>(i)], all[static_cast<std::size_t>(j)]);
  }
  all.resize(static_cast<std::size_t>(per_pool_));
  return all;
}

std::vector<std::int64_t> PoolChunkPlan::next_time_indices() {
  std::vector<std::int64_t> frames;
  for (const std::int64_t c : next_chunks()) {
    const std::int64_t first = c * chunk_size_;
    // The last chunk may be short: with 50 frames in chunks of 24, chunk 2 gives only frames 48
    // and 49, so pools can differ in length.
    const std::int64_t end = std::min(first + chunk_size_, frames_);
    for (std::int64_t f = first; f < end; ++f) frames.push_back(f);
  }
  return frames;
}

StreamFeed stream_feed(const std::string& device, std::int64_t storage_limit_bytes, std::int64_t channel_count,
                       std::int64_t pool_size, std::int64_t batch_size, const std::optional<std::string>& fraction_text,
                       const std::optional<std::string>& max_mb_text) {
  StreamFeed f;
  f.bytes_per_sample = sat_mul(3 + std::max<std::int64_t>(channel_count, 0) + 2, 4);
  // Other devices leave before the two settings are parsed, so an invalid value raises nothing
  // there.
  if (device != "wgpu" && device != "cuda") return f;
  const double fraction = finite_setting(fraction_text, "0.5", "QUORLIB_NATIVE_RESIDENT_POOL_FRACTION");
  const double max_mb = finite_setting(max_mb_text, "512", "QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB");
  // With a storage limit of 134217728 bytes and both defaults, half the storage, 67108864, is
  // below 512 MiB and wins. At 24 bytes a sample (1 channel) it holds 2796202 samples.
  f.pool_limit = std::min(trunc_i64(max_mb * 1048576.0), trunc_i64(static_cast<double>(storage_limit_bytes) * fraction));
  f.resident_count = std::max<std::int64_t>(std::min(f.pool_limit / f.bytes_per_sample, pool_size), 0);
  f.resident = f.resident_count >= batch_size;
  if (!f.resident) f.resident_count = 0;
  return f;
}

}  // namespace quorlib::encoder
