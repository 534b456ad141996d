// Sizing of a run that trains from a streaming source: the step budget, the
// pool settings, the random choice of the time chunks of each pool, the steps
// a pool trains, and whether a pool is uploaded into the trainer or fed from
// host batches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder/cdf_sampling.hpp"

namespace quorlib::encoder {

// What a streaming source's read_timesteps returned, against what was asked:
// `frames` frames of height x width pixels x bands. ValueError naming both
// shapes when the array has another shape: a pool of other pixels would be
// trained against the wrong coordinates.
void check_read_frames(std::span<const std::int64_t> shape, std::int64_t frames, std::int64_t height,
                       std::int64_t width, std::int64_t bands);

// Frames per time chunk, chunks per pool and passes over a pool; each must
// be at least 1 (ValueError "native streaming pool settings must be positive").
struct StreamPoolSettings {
  std::int64_t chunk_size = 24;
  std::int64_t chunks_in_pool = 32;
  std::int64_t pool_reuse = 16;
};
void check_stream_pool_settings(const StreamPoolSettings& s);

// The pools' share of memory. The loader holds two pools at a time (the one
// in training and the next, waiting or being read), each of
//   pool_bytes(n) = min(n, chunk count) * chunk_size * spatial_size * channels * 4
// (float32 rows). When 2 * pool_bytes(chunks_in_pool) exceeds the memory
// budget and the caller did not choose chunks_in_pool, the pool takes
//   max(1, floor(budget / (2 * chunk_size * spatial_size * channels * 4)))
// chunks instead (fewer than before, as the larger count did not fit). A
// size that overflows counts as not fitting.
struct StreamPoolBudget {
  std::int64_t chunks_in_pool = 1;        // the count the run uses
  std::int64_t requested_chunks = 1;      // the count of the settings
  std::int64_t requested_pool_bytes = 0;  // one pool at the requested count (saturated)
  std::int64_t pool_bytes = 0;            // one pool at the count used (saturated)
  std::int64_t budget = 0;
  // "Native streaming pool shrunk to <n> chunk(s) of <c> frames (from <m>: two
  // pools of <size> exceed the memory budget of <budget>)." when shrunk; m is
  // the chunks a pool would have held, min(chunks_in_pool, chunk count).
  std::optional<std::string> message;
};
StreamPoolBudget stream_pool_budget(std::int64_t frame_count, std::int64_t spatial_size, std::int64_t channel_count,
                                    const StreamPoolSettings& settings, bool chunks_set_by_caller,
                                    std::int64_t budget);
// The same under memory_budget_bytes() (QUORLIB_MEMORY_BUDGET, else half the
// physical memory).
StreamPoolBudget stream_pool_budget(std::int64_t frame_count, std::int64_t spatial_size, std::int64_t channel_count,
                                    const StreamPoolSettings& settings, bool chunks_set_by_caller);

// Step counts of a streaming run over frame_count x spatial_size samples.
struct StreamStepPlan {
  std::int64_t total_pixels = 0;
  std::int64_t steps_per_epoch = 1;  // max(ceil(total_pixels / batch), 1)
  std::int64_t total_steps = 1;      // max(steps_per_epoch * epochs, 2005)
  std::int64_t reporting_steps = 1;  // max(total_steps / epochs, 1)
  std::int64_t warmup_steps = 0;     // floor(total_steps * warmup_frac)
  std::int64_t epochs = 1;           // the epochs asked for
};
StreamStepPlan stream_step_plan(std::int64_t frame_count, std::int64_t spatial_size, std::int64_t batch_size,
                                std::int64_t epochs, double warmup_frac);

// Steps trained on one pool of `samples` rows:
// min(max(ceil(samples / batch), 1) * reuse, total - completed), never below 0.
std::int64_t steps_for_pool(std::int64_t samples, std::int64_t batch_size, std::int64_t pool_reuse,
                            std::int64_t total_steps, std::int64_t completed_steps);

// The time chunks of a source: chunk c covers frames [c * size, min((c + 1) * size, frames)).
std::int64_t stream_chunk_count(std::int64_t frame_count, std::int64_t chunk_size);

// The frame numbers of successive pools: min(chunks, chunks_in_pool)
// distinct chunks drawn uniformly without replacement (in drawn order), each
// chunk's frames ascending. Seeded with 711.
class PoolChunkPlan {
 public:
  PoolChunkPlan(std::int64_t frame_count, const StreamPoolSettings& settings, std::uint64_t seed = 711);
  std::int64_t chunk_count() const noexcept { return chunks_; }
  std::int64_t chunks_per_pool() const noexcept { return per_pool_; }
  std::vector<std::int64_t> next_chunks();
  std::vector<std::int64_t> next_time_indices();

 private:
  std::int64_t frames_, chunk_size_, chunks_, per_pool_;
  FitRandom rng_;
};

// Feed of one pool: uploaded into the trainer (resident_count samples drawn
// from it) when the device has its own memory and the budget holds one batch.
struct StreamFeed {
  bool resident = false;
  std::int64_t bytes_per_sample = 0;  // (3 + channels + 2) * 4
  std::int64_t pool_limit = 0;        // min(max_mb MiB, storage * fraction), each truncated
  std::int64_t resident_count = 0;    // min(pool_limit / bytes_per_sample, pool_size)
};
// fraction_text: QUORLIB_NATIVE_RESIDENT_POOL_FRACTION ("0.5");
// max_mb_text: QUORLIB_NATIVE_RESIDENT_POOL_MAX_MB ("512"). A value that is
// not a finite number is an invalid-value error naming the variable.
StreamFeed stream_feed(const std::string& device, std::int64_t storage_limit_bytes, std::int64_t channel_count,
                       std::int64_t pool_size, std::int64_t batch_size, const std::optional<std::string>& fraction_text,
                       const std::optional<std::string>& max_mb_text);

}  // namespace quorlib::encoder
