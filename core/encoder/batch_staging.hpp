// Host staging of training batches: the worker and buffer counts, the
// float16 target mirror's budget, and the batch fill that writes model
// inputs (x, y, t) and targets of a list of flat sample indices into a
// reusable pair of buffers, split over a small pool of worker threads.
//
// Flat sample index r = frame * spatial_size + position, split in unsigned
// 64-bit arithmetic. Targets are copied as they are: a value that is not
// finite stays so (the trainer never trains on it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/half.hpp"

namespace quorlib::encoder {

// QUORLIB_NATIVE_STREAM_PREP_THREADS, default min(processors, 4) (1 when the
// count is unknown or 0). ValueError "... must be positive" for <= 0.
int stream_prep_threads(const std::optional<std::string>& setting, unsigned processors);
// QUORLIB_NATIVE_STREAM_BUFFERS, default 3. ValueError "... must be at least 2".
int stream_buffer_count(const std::optional<std::string>& setting);

// MemAvailable of /proc/meminfo in bytes, or nothing where the figure is missing.
std::optional<std::int64_t> available_memory_bytes();

// Whether a float16 mirror of `elements` float32 targets is made, from
// QUORLIB_NATIVE_STREAM_FP16_MIRROR ("auto" by default: within the budget
// of QUORLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB, default 2048, and a quarter
// of the available memory; "0", "false", "no", "off": never; anything else:
// always). ValueError "QUORLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB must be
// positive" for a budget <= 0, for every setting that is not off.
bool want_fp16_mirror(const std::optional<std::string>& setting, const std::optional<std::string>& max_mb,
                      std::int64_t elements, std::optional<std::int64_t> available);

// float32 -> float16 (to nearest, ties to even) on `workers` threads.
void convert_to_half(std::span<const float> in, std::span<Half> out, int workers);

// A fixed group of worker threads that runs the slices of one call at a
// time; the calling thread runs the first slice. Joined on destruction.
class SliceWorkers {
 public:
  explicit SliceWorkers(int threads);  // threads >= 1; threads - 1 are started
  ~SliceWorkers();
  SliceWorkers(const SliceWorkers&) = delete;
  SliceWorkers& operator=(const SliceWorkers&) = delete;

  int threads() const noexcept { return static_cast<int>(pool_.size()) + 1; }
  // Runs task(k) for k in [0, n); waits for all of them; rethrows the error
  // of the lowest failing k.
  void run(int n, const std::function<void(int)>& task);

 private:
  void work();
  std::vector<std::jthread> pool_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* task_ = nullptr;
  int n_ = 0, next_ = 0, running_ = 0;
  std::uint64_t generation_ = 0;
  bool quit_ = false;
  std::vector<std::exception_ptr> errors_;
};

// The arrays a batch fill reads and writes (row-major).
template <class V>
struct StageSource {
  std::span<const V> values;           // N x columns
  std::int64_t columns = 0;
  std::span<const float> spatial_coords;  // spatial_size x 2
  std::span<const float> time_values;     // frames
  std::int64_t spatial_size = 1;
};
template <class Tt>
struct StageBuffers {
  std::span<float> coords;   // >= n x 3
  std::span<Tt> targets;     // >= n x columns
};

// The spatial table of a fill holds one (x, y) row per position: its shape
// must be (spatial_size, 2). ValueError "spatial_coords must have shape
// (spatial_size, 2) = (S, 2), got (r, c)" for any other shape (read in the
// other layout, its rows would give wrong coordinates without a word).
void check_spatial_table(std::span<const std::int64_t> shape, std::int64_t spatial_size);

// Slice boundaries of the fill: entry i = trunc(i * (n / workers)), the
// quotient in double precision, the last exactly n.
std::vector<std::int64_t> fill_boundaries(std::int64_t n, int workers);

// Rows [0, n) of the buffers from the n flat indices `selected`, split into
// min(max(workers, 1), n) slices run on `pool` (inline without one, or with
// one slice). IndexError for an index whose row, position or frame lies
// outside the source. Instantiated for index types uint32, int64, uint64,
// values float/Half and targets float/Half.
template <class I, class V, class Tt>
void fill_stream_batch(std::span<const I> selected, const StageSource<V>& src, const StageBuffers<Tt>& out,
                       SliceWorkers* pool, int workers);

// The flat indices of the set entries of a sample mask, ascending, built at
// their final width: count the set entries, size `out` to that count, then
// fill it (no wider intermediate list). Index is std::uint32_t (masks of at
// most 2^32 - 1 entries; ValueError beyond) or std::uint64_t. ValueError when
// out.size() differs from the count.
std::int64_t count_set(std::span<const bool> mask) noexcept;
template <class Index>
void set_positions(std::span<const bool> mask, std::span<Index> out);

// The fused gather: row k takes the sample valid_positions[(offset + (start
// + k) * stride) mod valid_count], for every row of `out` (batch rows).
void fused_batch_fill(std::span<const std::uint32_t> valid_positions, const StageSource<float>& src,
                      std::uint64_t start, std::uint64_t stride, std::uint64_t offset, std::int64_t batch,
                      const StageBuffers<float>& out, SliceWorkers* pool);

}  // namespace quorlib::encoder
