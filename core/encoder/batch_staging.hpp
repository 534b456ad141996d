// Host staging of training batches: the worker and buffer counts, the
// float16 target mirror's budget, and the batch fill that writes model
// inputs (x, y, t) and targets of a list of flat sample indices into a
// reusable pair of buffers, split into slices run by the common thread pool.
//
// Flat sample index r = frame * spatial_size + position, split in unsigned
// 64-bit arithmetic. Targets are copied as they are: a value that is not
// finite stays so (the trainer never trains on it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// Rows [0, n) of the buffers from the n flat indices `selected`, split into
// min(max(workers, 1), n) even slices (threads::even_slices) run by as many
// threads of the common pool beside the other groups (the training steps),
// the caller waiting (threads::parallel_for_beside): the batch preparation
// adds no running thread to the pool's. IndexError for an index whose row,
// position or frame lies outside the source. Instantiated for index types
// uint32, int64, uint64, values float/Half and targets float/Half.
template <class I, class V, class Tt>
void fill_stream_batch(std::span<const I> selected, const StageSource<V>& src, const StageBuffers<Tt>& out,
                       int workers);

// The samples of a host-streaming run, typed once: the training values,
// the valid-sample positions (flat indices) and the coordinate tables.
struct HostSamples {
  std::variant<std::span<const float>, std::span<const Half>> values;
  std::variant<std::span<const std::uint32_t>, std::span<const std::int64_t>, std::span<const std::uint64_t>>
      positions;
  std::int64_t columns = 0;
  std::span<const float> spatial_coords, time_values;
  std::int64_t spatial_size = 1;
};
using BatchTargets = std::variant<std::span<float>, std::span<Half>>;

// The flat sample indices of `order`, ordinals into the valid positions
// (IndexError "sample position out of range" for one beyond them).
std::vector<std::uint64_t> selected_positions(const HostSamples& samples, std::span<const std::uint64_t> order);

// Rows [0, n) of (coords, targets) for the n ordinals `order`, as
// fill_stream_batch fills them.
void fill_ordered_batch(const HostSamples& samples, std::span<const std::uint64_t> order, std::span<float> coords,
                        const BatchTargets& targets, int workers);

// The flat indices of the set entries of a sample mask, ascending, built at
// their final width: count the set entries, size `out` to that count, then
// fill it (no wider intermediate list). Index is std::uint32_t (masks of at
// most 2^32 - 1 entries; ValueError beyond) or std::uint64_t. ValueError when
// out.size() differs from the count.
std::int64_t count_set(std::span<const bool> mask) noexcept;
template <class Index>
void set_positions(std::span<const bool> mask, std::span<Index> out);

// The fused gather: row k takes the sample valid_positions[(offset + (start
// + k) * stride) mod valid_count], for every row of `out` (batch rows), split
// as fill_stream_batch splits its rows.
void fused_batch_fill(std::span<const std::uint32_t> valid_positions, const StageSource<float>& src,
                      std::uint64_t start, std::uint64_t stride, std::uint64_t offset, std::int64_t batch,
                      const StageBuffers<float>& out, int workers);

}  // namespace quorlib::encoder
