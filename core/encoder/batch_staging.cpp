/*
 * Prepares training batches on the host: it reads the staging settings, decides whether a
 * half-precision mirror fits in memory, and gathers samples into coordinate and target buffers.
 * The fill functions differ in how they choose samples, but all end in copy_row, which splits no
 * index itself and expects row, frame and position from its caller. Rows are gathered in slices on
 * the common pool, and output row k depends only on k, so the worker count does not change a
 * batch.
 */
#include "encoder/batch_staging.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/errors.hpp"
#include "encoder/fit_sizing.hpp"
#include "common/thread_pool.hpp"

namespace quorlib::encoder {

// With no setting the default is the processor count up to 4, an unknown count of 0 being taken as
// 1: 16 processors give 4 threads. A given setting may exceed the processor count but is capped at
// 4096.
int stream_prep_threads(const std::optional<std::string>& setting, unsigned processors) {
  const unsigned count = processors == 0 ? 1 : processors;
  const std::string fallback = std::to_string(std::min(count, 4u));
  const std::int64_t v = parse_int_setting(setting.value_or(fallback));
  if (v <= 0) throw ValueError("QUORLIB_NATIVE_STREAM_PREP_THREADS must be positive");
  return static_cast<int>(std::min<std::int64_t>(v, 1 << 12));
}

int stream_buffer_count(const std::optional<std::string>& setting) {
  const std::int64_t v = parse_int_setting(setting.value_or("3"));
  if (v < 2) throw ValueError("QUORLIB_NATIVE_STREAM_BUFFERS must be at least 2");
  // Each buffer pair is a whole batch; a count far beyond any prefetch depth is
  // kept to what memory can hold by the caller's allocation.
  return static_cast<int>(std::min<std::int64_t>(v, 1 << 16));
}

// Returns nullopt when the file cannot be opened, has no such line or has one in an unexpected
// form; want_fp16_mirror then applies its size limit alone.
std::optional<std::int64_t> available_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // 13 is the length of "MemAvailable:".
    std::istringstream fields(line.substr(13));
    std::int64_t kib = -1;
    std::string unit;
    fields >> kib >> unit;
    // If the number cannot be read, the stream has failed and unit stays empty, so the unit test
    // rejects the line too.
    if (kib < 0 || unit != "kB") return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

bool want_fp16_mirror(const std::optional<std::string>& setting, const std::optional<std::string>& max_mb_text,
                      std::int64_t elements, std::optional<std::int64_t> available) {
  const std::string mode = normalized_setting(setting.value_or("auto"));
  // Switching the mirror off returns before the size limit is parsed, so a bad limit raises an
  // error only in the other modes.
  if (mode == "0" || mode == "false" || mode == "no" || mode == "off") return false;
  // Two bytes per half-precision element.
  const double mirror_bytes = static_cast<double>(elements) * 2.0;
  const double max_mb = parse_float_setting(max_mb_text.value_or("2048"));
  if (max_mb <= 0) throw ValueError("QUORLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB must be positive");
  // NaN passes the test above, because its comparison with 0 is false, and is stopped here
  // together with infinity.
  if (!std::isfinite(max_mb)) throw ValueError("cannot convert float infinity to integer");
  const double budget = std::trunc(max_mb * 1048576.0);
  bool within = mirror_bytes <= budget;
  // The default limit of 2048 allows 2147483648 bytes, or 1073741824 elements. With 4 GiB
  // available, the quarter allowed here is 1 GiB and halves that.
  if (available) within = within && mirror_bytes <= std::trunc(static_cast<double>(*available) * 0.25);
  if (mode == "auto") return within;
  // A mode that is neither an off word nor "auto" takes the mirror whatever its size.
  return true;
}

// Converts as many elements as the shorter span holds. Small inputs get fewer slices, about one
// per 65536 elements: 200000 elements give 200000 / 65536 + 1 = 4 slices at most, however many
// workers are asked for.
void convert_to_half(std::span<const float> in, std::span<Half> out, int workers) {
  const auto n = static_cast<std::int64_t>(std::min(in.size(), out.size()));
  const auto slices = threads::even_slices(n, std::max(1, static_cast<int>(std::min<std::int64_t>(workers, n / 65536 + 1))));
  threads::parallel_for(static_cast<int>(slices.size()), static_cast<int>(slices.size()), [&](int k, int) {
    const auto [a, b] = slices[static_cast<std::size_t>(k)];
    for (std::int64_t i = a; i < b; ++i) out[static_cast<std::size_t>(i)] = to_half(in[static_cast<std::size_t>(i)]);
  });
}

// ------------------------------------------------------------ batch fill

namespace {

template <class Tt, class V>
inline Tt convert_value(V v) {
  if constexpr (std::is_same_v<Tt, V>)
    return v;
  else if constexpr (std::is_same_v<Tt, Half>)
    return to_half(v);
  else
    return to_float(v);
}

template <class V, class Tt>
inline void copy_row(const StageSource<V>& src, std::uint64_t row, std::uint64_t frame, std::uint64_t position,
                     const StageBuffers<Tt>& out, std::size_t k) {
  const auto C = static_cast<std::size_t>(src.columns);
  // The checks divide the sizes instead of multiplying the indices, so a huge index cannot
  // overflow its way past them. They must precede the pointer arithmetic below.
  if (row >= src.values.size() / std::max<std::size_t>(C, 1) || position >= src.spatial_coords.size() / 2 ||
      frame >= src.time_values.size())
    throw IndexError("index " + std::to_string(row) + " is out of bounds for the training samples");
  float* c = out.coords.data() + 3 * k;
  // The network-side order of a coordinate row is the two spatial values, then the time.
  c[0] = src.spatial_coords[2 * position];
  c[1] = src.spatial_coords[2 * position + 1];
  c[2] = src.time_values[frame];
  const V* from = src.values.data() + row * C;
  Tt* to = out.targets.data() + k * C;
  for (std::size_t j = 0; j < C; ++j) to[j] = convert_value<Tt>(from[j]);
}

// gather(a, b) over rows [0, n), in min(max(workers, 1), n) even slices run
// by the common pool's threads beside the training steps (the producer
// waits), so that a run never has more threads running than the pool holds.
template <class Gather>
void run_sliced(std::int64_t n, int workers, const Gather& gather) {
  // There are never more slices than rows: 3 rows with 8 workers give 3 slices, and an empty batch
  // gives none and returns. Gather runs on several threads at once, so it may write only to the
  // rows it is given.
  const int slices = static_cast<int>(std::min<std::int64_t>(std::max(workers, 1), n));
  if (slices <= 0) return;
  const auto bounds = threads::even_slices(n, slices);
  threads::parallel_for_beside(slices, slices, [&](int k, int) {
    const auto [a, b] = bounds[static_cast<std::size_t>(k)];
    gather(a, b);
  });
}

// Runs before the slices start, because the fills divide by spatial_size and copy_row does not
// check the output's size.
template <class V, class Tt>
void check_buffers(std::int64_t n, const StageSource<V>& src, const StageBuffers<Tt>& out) {
  if (src.spatial_size <= 0) throw ValueError("spatial_size must be positive");
  if (out.coords.size() / 3 < static_cast<std::size_t>(n) ||
      out.targets.size() < static_cast<std::size_t>(n) * static_cast<std::size_t>(src.columns))
    throw ValueError("the batch buffers hold fewer rows than the batch");
}

}  // namespace

void check_spatial_table(std::span<const std::int64_t> shape, std::int64_t spatial_size) {
  if (shape.size() == 2 && shape[0] == spatial_size && shape[1] == 2) return;
  // Writes the shape as a Python tuple, with the trailing comma of a single dimension: (5,) or (4,
  // 3).
  std::string got = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) got += (i ? ", " : "") + std::to_string(shape[i]);
  got += shape.size() == 1 ? ",)" : ")";
  throw ValueError("spatial_coords must have shape (spatial_size, 2) = (" + std::to_string(spatial_size) +
                   ", 2), got " + got);
}

template <class I, class V, class Tt>
void fill_stream_batch(std::span<const I> selected, const StageSource<V>& src, const StageBuffers<Tt>& out,
                       int workers) {
  const auto n = static_cast<std::int64_t>(selected.size());
  check_buffers(n, src, out);
  const auto S = static_cast<std::uint64_t>(src.spatial_size);
  auto gather = [&](std::int64_t a, std::int64_t b) {
    for (std::int64_t k = a; k < b; ++k) {
      // Samples are numbered frame by frame: with a spatial_size of 100, index 250 is frame 2,
      // position 50. A negative index wraps to a huge value and fails copy_row's bounds check.
      const auto idx = static_cast<std::uint64_t>(selected[static_cast<std::size_t>(k)]);
      copy_row(src, idx, idx / S, idx % S, out, static_cast<std::size_t>(k));
    }
  };
  run_sliced(n, workers, gather);
}

#define QUORLIB_FILL(I, V, T)                                                                              \
  template void fill_stream_batch<I, V, T>(std::span<const I>, const StageSource<V>&, const StageBuffers<T>&, \
                                           int);
#define QUORLIB_FILL_ALL(I)      \
  QUORLIB_FILL(I, float, float)  \
  QUORLIB_FILL(I, float, Half)   \
  QUORLIB_FILL(I, Half, float)   \
  QUORLIB_FILL(I, Half, Half)
QUORLIB_FILL_ALL(std::uint32_t)
QUORLIB_FILL_ALL(std::int64_t)
QUORLIB_FILL_ALL(std::uint64_t)
#undef QUORLIB_FILL_ALL
#undef QUORLIB_FILL

std::int64_t count_set(std::span<const bool> mask) noexcept {
  return static_cast<std::int64_t>(std::count(mask.begin(), mask.end(), true));
}

// Writes the indices of the set entries in ascending order: {true, false, true} gives 0 and 2. The
// output must have exactly count_set(mask) entries; on a mismatch it may already be partly written
// when the error is thrown.
template <class Index>
void set_positions(std::span<const bool> mask, std::span<Index> out) {
  if constexpr (sizeof(Index) < sizeof(std::uint64_t)) {
    if (mask.size() > static_cast<std::size_t>(std::numeric_limits<Index>::max()))
      throw ValueError("the sample mask has too many entries for 32-bit sample indices");
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    // Tested before the write, so nothing is stored past the end of the output.
    if (k == out.size()) throw ValueError("the sample index holds fewer entries than the mask has set");
    out[k++] = static_cast<Index>(i);
  }
  if (k != out.size()) throw ValueError("the sample index holds more entries than the mask has set");
}
template void set_positions<std::uint32_t>(std::span<const bool>, std::span<std::uint32_t>);
template void set_positions<std::uint64_t>(std::span<const bool>, std::span<std::uint64_t>);

void fused_batch_fill(std::span<const std::uint32_t> valid_positions, const StageSource<float>& src,
                      std::uint64_t start, std::uint64_t stride, std::uint64_t offset, std::int64_t batch,
                      const StageBuffers<float>& out, int workers) {
  if (valid_positions.empty()) throw ValueError("valid_positions must not be empty");
  check_buffers(batch, src, out);
  const auto count = static_cast<std::uint64_t>(valid_positions.size());
  const auto S = static_cast<std::uint64_t>(src.spatial_size);
  auto gather = [&](std::int64_t a, std::int64_t b) {
    for (std::int64_t k = a; k < b; ++k) {
      // Steps through the valid positions by a fixed stride, wrapping at their count. Offset 1,
      // start 2, stride 3 and count 10 give positions 7, 0, 3 for k = 0, 1, 2. When stride and
      // count share no factor, no position repeats within count steps, as long as the 64-bit
      // arithmetic itself does not wrap.
      const std::uint64_t pos = (offset + (start + static_cast<std::uint64_t>(k)) * stride) % count;
      const std::uint64_t idx = valid_positions[pos];
      copy_row(src, idx, idx / S, idx % S, out, static_cast<std::size_t>(k));
    }
  };
  run_sliced(batch, workers, gather);
}

// Maps each entry of order through the sample positions to a sample index, widened to 64 bits
// whichever type the positions have. fill_ordered_batch thus needs only one index type.
std::vector<std::uint64_t> selected_positions(const HostSamples& samples, std::span<const std::uint64_t> order) {
  std::vector<std::uint64_t> sel(order.size());
  std::visit(
      [&](auto pos) {
        for (std::size_t k = 0; k < order.size(); ++k) {
          if (order[k] >= pos.size()) throw IndexError("sample position out of range");
          sel[k] = static_cast<std::uint64_t>(pos[order[k]]);
        }
      },
      samples.positions);
  return sel;
}

void fill_ordered_batch(const HostSamples& samples, std::span<const std::uint64_t> order, std::span<float> coords,
                        const BatchTargets& targets, int workers) {
  const std::vector<std::uint64_t> sel = selected_positions(samples, order);
  const std::span<const std::uint64_t> ids(sel);
  const std::size_t rows = sel.size() * static_cast<std::size_t>(samples.columns);
  // Visiting both variants together picks the fill for the actual pair of value and target types.
  std::visit(
      [&](auto vals, auto out) {
        using V = typename decltype(vals)::value_type;
        using T = typename decltype(out)::value_type;
        const StageSource<V> src{vals, samples.columns, samples.spatial_coords, samples.time_values,
                                 samples.spatial_size};
        // The buffers may be larger than the batch and are cut to its size here. They must hold at
        // least 3 coordinates and `columns` targets per sample, since span's first() requires that
        // many elements.
        fill_stream_batch<std::uint64_t, V, T>(ids, src, {coords.first(sel.size() * 3), out.first(rows)}, workers);
      },
      samples.values, targets);
}

}  // namespace quorlib::encoder
