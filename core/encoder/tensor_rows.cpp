/*
 * Does bulk row work by cutting the output or the mask into contiguous slices, where each worker
 * writes just its own part, so no locks are needed. The gather functions validate sizes and
 * indices on the calling thread before any worker starts, because the workers index without
 * checks. Positions listed by valid_positions can serve as the index of strided_select, and the
 * int64 values that one draws have the type the gather functions take. strided_select in turn
 * relies on strided_positions to start a pass at an arbitrary cursor.
 */
#include "encoder/tensor_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "common/errors.hpp"
#include "common/thread_pool.hpp"

namespace quorlib::encoder {
namespace {

// How many rows ahead the random-access passes ask the memory for the row
// they will read: enough loads in flight to hide the memory's latency.
constexpr std::int64_t kAhead = 16;

// The division rounds down: 200000 entries allow at most 3 slices, and fewer than 131072 stay in
// one. A worker count of 0 or less is raised to 1. The floor of 1 on the upper bound matters as
// well, since std::clamp needs a lower bound no greater than the upper one.
std::vector<threads::RowSlice> slices_of(std::int64_t n, int workers) {
  // Slices of at least 64 Ki entries, so small inputs stay on one thread.
  const std::int64_t most = std::max<std::int64_t>(1, n / 65536);
  return threads::even_slices(n, static_cast<int>(std::clamp<std::int64_t>(workers, 1, most)));
}

}  // namespace

// Each slice adds up a local counter and stores it once, so the threads do not keep writing to
// neighbouring entries of counts, which may share a cache line. A flag of 1 and a flag of 255 both
// count as one.
std::int64_t count_valid(std::span<const std::uint8_t> mask, int workers) {
  const auto slices = slices_of(static_cast<std::int64_t>(mask.size()), workers);
  std::vector<std::int64_t> counts(slices.size(), 0);
  threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
    const auto [a, b] = slices[static_cast<std::size_t>(k)];
    std::int64_t c = 0;
    for (std::int64_t i = a; i < b; ++i) c += mask[static_cast<std::size_t>(i)] != 0;
    counts[static_cast<std::size_t>(k)] = c;
  });
  std::int64_t total = 0;
  for (auto c : counts) total += c;
  return total;
}

// Works in two passes over the same slices: the first counts the flags of each slice, the second
// writes their positions from the place where the earlier slices end. Both passes must use the
// same cut, or the write ranges would overlap or leave gaps. Slices are in mask order, which makes
// the whole list ascending.
void valid_positions(std::span<const std::uint8_t> mask, PositionSpan out, int workers) {
  const auto slices = slices_of(static_cast<std::int64_t>(mask.size()), workers);
  std::vector<std::int64_t> starts(slices.size() + 1, 0);
  threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
    const auto [a, b] = slices[static_cast<std::size_t>(k)];
    std::int64_t c = 0;
    for (std::int64_t i = a; i < b; ++i) c += mask[static_cast<std::size_t>(i)] != 0;
    // The count goes one place up, so that the running sum below turns counts into start offsets.
    // Counts of 3, 0 and 2 become starts of 0, 3, 3 and 5: the third slice writes from entry 3,
    // and the last value is the total.
    starts[static_cast<std::size_t>(k) + 1] = c;
  });
  for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
  std::visit(
      [&](auto o) {
        using I = typename decltype(o)::value_type;
        // The workers write through a bare pointer with no bound, so this exact match is what
        // keeps them inside the buffer.
        if (static_cast<std::int64_t>(o.size()) != starts.back())
          throw ValueError("position buffer holds " + std::to_string(o.size()) + " entries for " +
                           std::to_string(starts.back()) + " valid rows");
        // The largest possible position is size - 1, so a mask of 2^31 flags still fits int32. The
        // test goes by the mask's length, so a longer mask is refused even when its set flags all
        // lie low. The test for an empty mask comes first because size - 1 would wrap around.
        if (!mask.empty() && static_cast<std::uint64_t>(mask.size() - 1) > static_cast<std::uint64_t>(
                                                                                 std::numeric_limits<I>::max()))
          throw ValueError("positions do not fit the index type");
        threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
          const auto [a, b] = slices[static_cast<std::size_t>(k)];
          I* dst = o.data() + starts[static_cast<std::size_t>(k)];
          for (std::int64_t i = a; i < b; ++i)
            if (mask[static_cast<std::size_t>(i)] != 0) *dst++ = static_cast<I>(i);
        });
      },
      out);
}

void gather_rows(raster::ConstFloatValues values, std::int64_t cols, std::span<const std::int64_t> rows,
                 raster::FloatValues out, int workers) {
  std::visit(
      [&](auto in, auto o) {
        using Out = typename decltype(o)::value_type;
        // The cols < 1 test must stay first, as it guards the remainder from a zero divisor.
        if (cols < 1 || in.size() % static_cast<std::size_t>(cols) != 0)
          throw ValueError("values are not whole rows of " + std::to_string(cols));
        if (o.size() != rows.size() * static_cast<std::size_t>(cols))
          throw ValueError("gather output does not hold one row per index");
        const auto n_rows = static_cast<std::int64_t>(in.size() / static_cast<std::size_t>(cols));
        // This full scan costs one pass over the indices but lets the copy loop below run
        // unchecked, and a bad index leaves out untouched.
        for (auto r : rows)
          if (r < 0 || r >= n_rows)
            throw IndexError("row index " + std::to_string(r) + " out of range [0, " + std::to_string(n_rows) + ")");
        const auto slices = slices_of(static_cast<std::int64_t>(rows.size()), workers);
        const auto C = static_cast<std::size_t>(cols);
        threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
          const auto [a, b] = slices[static_cast<std::size_t>(k)];
          for (std::int64_t i = a; i < b; ++i) {
            // The look-ahead stops at the slice's own end, so it never reads an index past the
            // list. It is a hint for the start of the row and has no effect on the values written.
            if (i + kAhead < b) __builtin_prefetch(in.data() + static_cast<std::size_t>(rows[static_cast<std::size_t>(i + kAhead)]) * C);
            const auto* src = in.data() + static_cast<std::size_t>(rows[static_cast<std::size_t>(i)]) * C;
            Out* dst = o.data() + static_cast<std::size_t>(i) * C;
            for (std::size_t c = 0; c < C; ++c) {
              // Equal element types are copied directly. Otherwise the value goes through double,
              // which holds each float16 and float32 exactly, so rounding can occur only in the
              // narrowing.
              if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*src)>, Out>)
                dst[c] = src[c];
              else
                dst[c] = raster::narrow<Out>(raster::load_double(src[c]));
            }
          }
        });
      },
      values, out);
}

// Runs on the calling thread and appends in input order, so a row listed twice is kept twice.
// Indices can be checked inside the loop here because the result is local: a throw discards it and
// leaves nothing half written.
std::vector<std::int64_t> rows_with_finite_values(raster::ConstFloatValues values, std::int64_t cols,
                                                  std::span<const std::int64_t> rows) {
  return std::visit(
      [&](auto in) {
        if (cols < 1 || in.size() % static_cast<std::size_t>(cols) != 0)
          throw ValueError("values are not whole rows of " + std::to_string(cols));
        const auto C = static_cast<std::size_t>(cols);
        const auto n_rows = static_cast<std::int64_t>(in.size() / C);
        std::vector<std::int64_t> kept;
        kept.reserve(rows.size());
        for (const std::int64_t r : rows) {
          if (r < 0 || r >= n_rows)
            throw IndexError("row index " + std::to_string(r) + " out of range [0, " + std::to_string(n_rows) + ")");
          const auto* v = in.data() + static_cast<std::size_t>(r) * C;
          for (std::size_t c = 0; c < C; ++c)
            if (std::isfinite(raster::load_double(v[c]))) {
              // One finite value settles the row; without the break it would be added once per
              // finite band.
              kept.push_back(r);
              break;
            }
        }
        return kept;
      },
      values);
}

// Splits a flat index into a spatial row and a time step. With 100 spatial rows, index 250 reads
// xyz row 50 and time_lut[2].
void gather_coordinates(std::span<const float> xyz, std::int64_t dims, std::span<const float> time_lut,
                        std::int64_t spatial, std::span<const std::int64_t> idx, std::span<float> out,
                        int workers) {
  if (dims < 1 || spatial < 1 || xyz.size() != static_cast<std::size_t>(spatial * dims))
    throw ValueError("coordinate cache does not hold " + std::to_string(spatial) + " rows of " +
                     std::to_string(dims));
  const auto width = static_cast<std::size_t>(dims + 1);
  if (out.size() != idx.size() * width) throw ValueError("coordinate output does not hold one row per index");
  // An empty time_lut makes the total 0, so any index given is then out of range.
  const std::int64_t total = spatial * static_cast<std::int64_t>(time_lut.size());
  for (auto p : idx)
    if (p < 0 || p >= total)
      throw IndexError("sample index " + std::to_string(p) + " out of range [0, " + std::to_string(total) + ")");
  const auto slices = slices_of(static_cast<std::int64_t>(idx.size()), workers);
  const auto D = static_cast<std::size_t>(dims);
  threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
    const auto [a, b] = slices[static_cast<std::size_t>(k)];
    for (std::int64_t i = a; i < b; ++i) {
      if (i + kAhead < b)
        __builtin_prefetch(xyz.data() + static_cast<std::size_t>(idx[static_cast<std::size_t>(i + kAhead)] % spatial) * D);
      const std::int64_t p = idx[static_cast<std::size_t>(i)];
      const float* src = xyz.data() + static_cast<std::size_t>(p % spatial) * D;
      float* dst = out.data() + static_cast<std::size_t>(i) * width;
      std::copy(src, src + D, dst);
      // The time value takes the last column, after the dims coordinates, which is why the output
      // width is dims + 1.
      dst[D] = time_lut[static_cast<std::size_t>(p / spatial)];
    }
  });
}

// Computes the first position directly and reaches the others by addition, so there is one wide
// division per call rather than one per item. A pass of n draws visits each item once only if
// stride and n share no factor, which the caller must see to: with n = 10, stride 7 reaches all
// ten items but stride 4 just five.
void strided_positions(std::int64_t n, std::int64_t offset, std::int64_t stride, std::int64_t cursor,
                       std::span<std::int64_t> out) {
  if (n < 1) throw ValueError("a strided pass needs at least one item");
  if (out.empty()) return;
  const auto un = static_cast<std::uint64_t>(n);
  // x mod n in [0, n), without the overflow of (x % n + n) for n near 2^63.
  const auto mod = [n](std::int64_t x) {
    // The remainder takes the sign of x in C++: -3 % 10 is -3, which becomes 7 here.
    const std::int64_t r = x % n;
    return static_cast<std::uint64_t>(r < 0 ? r + n : r);
  };
  const std::uint64_t off = mod(offset), st = mod(stride);
  // The first position in 128 bits, then one addition per step (both terms
  // are below n < 2^63, so their sum cannot overflow).
  const auto first = static_cast<unsigned __int128>(mod(cursor)) * st + off;
  // With n = 10, offset 3, stride 7 and cursor 4, the first position is (4 * 7 + 3) mod 10 = 1,
  // followed by 8 and 5.
  std::uint64_t p = static_cast<std::uint64_t>(first % un);
  for (auto& o : out) {
    o = static_cast<std::int64_t>(p);
    p += st;
    // Both terms were below n, so the sum is below 2n and one subtraction brings it back into
    // range.
    if (p >= un) p -= un;
  }
}

void strided_select(ConstPositionSpan index, std::int64_t offset, std::int64_t stride, std::int64_t cursor,
                    std::span<std::int64_t> out, int workers) {
  std::visit(
      [&](auto idx) {
        const auto n = static_cast<std::int64_t>(idx.size());
        const auto slices = slices_of(static_cast<std::int64_t>(out.size()), workers);
        threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
          const auto [a, b] = slices[static_cast<std::size_t>(k)];
          const auto part = out.subspan(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
          // Each slice enters the pass at its own cursor + a, so the result is the same however
          // the output is cut.
          strided_positions(n, offset, stride, cursor + a, part);
          for (std::size_t j = 0; j < part.size(); ++j) {
            // The output doubles as scratch space: part[j] holds a position until the next
            // statement replaces it with the indexed value. Entries ahead of j are still
            // positions, so the prefetch may use them as such; walking backwards would break that.
            if (j + static_cast<std::size_t>(kAhead) < part.size()) __builtin_prefetch(&idx[static_cast<std::size_t>(part[j + static_cast<std::size_t>(kAhead)])]);
            part[j] = static_cast<std::int64_t>(idx[static_cast<std::size_t>(part[j])]);
          }
        });
      },
      index);
}

}  // namespace quorlib::encoder
