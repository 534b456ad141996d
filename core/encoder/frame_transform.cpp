// Compiled without floating-point contraction (see CMakeLists.txt): the
// scale-and-offset step is a multiply followed by an add, each rounded.
#include "encoder/frame_transform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>
#include <type_traits>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "encoder/prepare.hpp"
#include "common/thread_pool.hpp"
#include "values/observation.hpp"

namespace quorlib::encoder {
namespace {

// The observation rule of the source's values: a fill value or NaN is a
// gap; anything else is scaled and clipped to the valid range (an infinity
// too).
values::ObservationRules frame_rules(const FrameScaling& sc) {
  // Shared by scale_typed and both counting functions, so the counts describe the same gaps and
  // observations that the scaled output shows.
  values::ObservationRules rules;
  rules.nodata = {sc.fill_values};
  rules.scale = {sc.scale_factor};
  rules.offset = sc.add_offset;
  rules.valid_range = std::pair<double, double>(sc.vmin, sc.vmax);
  // A value beyond the range is moved to its nearer bound and remains an observation: with a range
  // of 0 to 100, a scaled 130 becomes 100.
  rules.clip = true;
  return rules;
}

std::int64_t values_of(const raster::RawValues& raw) noexcept {
  return static_cast<std::int64_t>(std::visit([](auto s) { return s.size(); }, raw));
}

// An empty span means that no flags were given; otherwise there must be one per raw value, as they
// are read at the same offsets.
void check_unwritten(const raster::RawValues& raw, std::span<const std::uint8_t> unwritten) {
  if (!unwritten.empty() && static_cast<std::int64_t>(unwritten.size()) != values_of(raw))
    throw ValueError("the never-written flags do not match the slab");
}

// Writes the frames named by `order` one after another into `out`, working by output rows so that
// a single large frame is also shared among the workers. All sizes and positions are checked
// before the parallel part, whose indexing relies on them.
template <class R, class Out>
void scale_typed(std::span<const R> slab, std::int64_t H, std::int64_t W, std::span<const std::int64_t> order,
                 const FrameScaling& sc, std::span<Out> out, int workers, std::span<const std::uint8_t> unwritten) {
  const std::int64_t frame = H * W;
  // A frame without values would divide by zero, so its slab counts as holding none.
  const std::int64_t n_slab = frame == 0 ? 0 : static_cast<std::int64_t>(slab.size()) / frame;
  if (frame != 0 && static_cast<std::int64_t>(slab.size()) != n_slab * frame)
    throw ValueError("slab does not hold whole frames");
  if (static_cast<std::int64_t>(out.size()) != static_cast<std::int64_t>(order.size()) * frame)
    throw ValueError("output does not match the frames asked for");
  for (const std::int64_t k : order)
    if (frame != 0 && (k < 0 || k >= n_slab)) throw ValueError("frame position outside the slab");

  // The observation rule decides each value (a gap is NaN); an observation
  // is normalised here.
  values::BandRule<R, float> rule = values::resolve_rules<R, float>(frame_rules(sc), 1).front();
  rule.offset_set = rule.scaled;  // the stored offset is added whenever the values are scaled
  const float lo = static_cast<float>(sc.vmin);
  // The width is taken in double and rounded to float once. With vmin equal to vmax the divisor is
  // kRangeEpsilon alone.
  const float den = static_cast<float>((sc.vmax - sc.vmin) + kRangeEpsilon);
  const float nan = std::numeric_limits<float>::quiet_NaN();

  // With H zero there are no rows, so the division by H below is not reached.
  const std::int64_t rows = static_cast<std::int64_t>(order.size()) * H;
  const auto slices = threads::even_slices(rows, workers);
  threads::parallel_for(static_cast<int>(slices.size()), workers, [&](int k, int) {
    const threads::RowSlice s = slices[static_cast<std::size_t>(k)];
    for (std::int64_t r = s.first; r < s.second; ++r) {
      // Output row r maps back to a frame and a row in it. With H = 4, row 6 is row 2 of frame 1,
      // read from stored row 1 when the rows are flipped.
      const std::int64_t f = r / H, y = r % H;
      const std::int64_t src_y = sc.flip_rows ? H - 1 - y : y;
      // `order` may name a slab frame more than once; it is then read again for each output frame.
      const std::int64_t at = order[static_cast<std::size_t>(f)] * frame + src_y * W;
      const R* src = slab.data() + at;
      const std::uint8_t* never = unwritten.empty() ? nullptr : unwritten.data() + at;
      // The flip affects the source row alone. Each output row belongs to one slice, so the
      // workers write without a lock.
      Out* dst = out.data() + r * W;
      for (std::int64_t x = 0; x < W; ++x) {
        float v;
        bool clipped;
        // Looked at before the rule, so a value never written is a gap whatever its raw content.
        if (never != nullptr && never[x] != 0) {
          v = nan;
        } else if (rule.classify(src[x], v, clipped) == values::Cause::observed) {
          // Maps vmin to 0 and vmax to just about 1: with a range of 10 to 30, a value of 15 gives
          // 5 / 20, about 0.25. Without normalising, the scaled and clipped value is written.
          if (sc.normalise) {
            v = v - lo;
            v = v / den;
          }
        } else {
          v = nan;
        }
        if constexpr (std::is_same_v<Out, double>)
          dst[x] = static_cast<double>(v);
        else
          dst[x] = raster::narrow<Out>(v);
      }
    }
  });
}

}  // namespace

// Returns a view of the same memory, not a copy, so the storage behind `raw` must outlive it. An
// unsigned 8-bit 255 is read as -1 once the signedness is flipped.
raster::RawValues read_as(raster::RawValues raw, const FrameScaling& scaling) noexcept {
  if (!scaling.flip_signedness) return raw;
  return std::visit(
      [](auto s) -> raster::RawValues {
        using T = std::remove_const_t<typename decltype(s)::element_type>;
        // Floating-point values have no unsigned counterpart and pass through unchanged.
        if constexpr (std::is_integral_v<T>) {
          // The signed and unsigned types of one size may alias each other.
          using O = std::conditional_t<std::is_signed_v<T>, std::make_unsigned_t<T>, std::make_signed_t<T>>;
          return std::span<const O>(reinterpret_cast<const O*>(s.data()), s.size());
        } else {
          return s;
        }
      },
      raw);
}

namespace {

// Adds to `part` the rule's counts of values [first, first + n) of `slab`
// under `rules`, the values `unwritten` flags counted apart; `values` and
// `flags` are scratch of n entries at least.
void count_block(raster::RawValues slab, std::int64_t first, std::size_t n, std::span<const std::uint8_t> unwritten,
                 const values::ObservationRules& rules, std::vector<float>& values, std::vector<std::uint8_t>& flags,
                 values::ObservationCounts& part) {
  // The scratch is reused from block to block, so marks of the previous one must be cleared first.
  std::fill(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(n), std::uint8_t{0});
  std::visit(
      [&](auto s) {
        using Raw = std::remove_const_t<typename decltype(s)::element_type>;
        std::span<const Raw> block = s.subspan(static_cast<std::size_t>(first), n);
        // The values never written are left out of the rule, counted apart.
        std::vector<Raw> written;
        if (!unwritten.empty()) {
          const auto never = unwritten.subspan(static_cast<std::size_t>(first), n);
          // Counts what is not zero, so any nonzero flag marks a value as never written. Flags 0,
          // 1, 0, 0, 2, 0 give 2 absent and leave 4 values for the rule.
          const auto absent = static_cast<std::int64_t>(n) - std::count(never.begin(), never.end(), std::uint8_t{0});
          // The copy is made when something is absent; otherwise the block stays a view of the
          // slab.
          if (absent > 0) {
            part.unwritten += absent;
            written.reserve(n - static_cast<std::size_t>(absent));
            for (std::size_t i = 0; i < n; ++i)
              if (never[i] == 0) written.push_back(block[i]);
            // `written` is declared outside this branch because the view must stay valid until the
            // rule has run.
            block = written;
          }
        }
        const std::size_t m = block.size();
        part.add(values::observe<Raw, float>(block, 1, rules, std::span<float>(values.data(), m),
                                             std::span<std::uint8_t>(flags.data(), m)));
      },
      slab);
}

}  // namespace

// Gives one total for all frames together. Blocks may cross from one frame into the next, which
// does not matter because the counts are summed over a single band.
values::ObservationCounts count_scaled_frames(raster::RawValues stored, std::int64_t height, std::int64_t width,
                                              const FrameScaling& scaling, int workers,
                                              std::span<const std::uint8_t> unwritten) {
  // Checked apart from the product, since two negative sizes would multiply to a positive one.
  if (height < 0 || width < 0) throw ValueError("frame size must not be negative");
  check_unwritten(stored, unwritten);
  // The same reading of the stored type as in scale_frames, so fill values are compared with the
  // same numbers.
  const raster::RawValues slab = read_as(stored, scaling);
  const auto total = values_of(slab);
  values::ObservationCounts counts;
  counts.observed_per_band.assign(1, 0);
  const std::int64_t frame = height * width;
  // Returns counts of zero and keeps the remainder below from dividing by zero.
  if (frame == 0) return counts;
  if (total % frame != 0) throw ValueError("slab does not hold whole frames");
  // The stored values a block at a time, in parallel blocks: every value is
  // counted once whatever its place.
  constexpr std::int64_t kBlockValues = std::int64_t{1} << 20;
  values::ObservationRules rules = frame_rules(scaling);
  rules.zero_nodata_pixels = false;
  // Rounded up, so a short last block is included: 2500000 values make 3 blocks.
  const std::int64_t blocks = (total + kBlockValues - 1) / kBlockValues;
  // No more jobs than blocks, so each job has work; with no values there are no jobs and the
  // counts stay zero.
  const int jobs = static_cast<int>(std::min<std::int64_t>(std::max(workers, 1), blocks));
  // One tally per job lets the workers add without a lock; they are summed once all jobs are done.
  std::vector<values::ObservationCounts> parts(static_cast<std::size_t>(jobs));
  threads::parallel_for(jobs, jobs, [&](int job, int) {
    std::vector<float> values(static_cast<std::size_t>(std::min(kBlockValues, total)));
    std::vector<std::uint8_t> flags(values.size());
    values::ObservationCounts& part = parts[static_cast<std::size_t>(job)];
    part.observed_per_band.assign(1, 0);
    // Each job takes every jobs-th block. With 3 jobs and 8 blocks, job 1 counts blocks 1, 4 and
    // 7.
    for (std::int64_t b = job; b < blocks; b += jobs) {
      const std::int64_t first = b * kBlockValues;
      count_block(slab, first, static_cast<std::size_t>(std::min(kBlockValues, total - first)), unwritten, rules,
                  values, flags, part);
    }
  });
  for (const values::ObservationCounts& p : parts) counts.add(p);
  return counts;
}

// Like count_scaled_frames, but with one result per frame in slab order, and the frames rather
// than the blocks are shared among the jobs.
std::vector<values::ObservationCounts> count_each_scaled_frame(raster::RawValues stored, std::int64_t height,
                                                               std::int64_t width, const FrameScaling& scaling,
                                                               int workers, std::span<const std::uint8_t> unwritten) {
  if (height < 0 || width < 0) throw ValueError("frame size must not be negative");
  check_unwritten(stored, unwritten);
  const raster::RawValues slab = read_as(stored, scaling);
  const auto total = values_of(slab);
  const std::int64_t frame = height * width;
  if (frame == 0) {
    // With an empty frame size the number of frames cannot be worked out from the slab, so an
    // empty slab gives no counts and any values are refused.
    if (total != 0) throw ValueError("slab does not hold whole frames");
    return {};
  }
  if (total % frame != 0) throw ValueError("slab does not hold whole frames");
  values::ObservationRules rules = frame_rules(scaling);
  rules.zero_nodata_pixels = false;
  const std::int64_t frames = total / frame;
  std::vector<values::ObservationCounts> out(static_cast<std::size_t>(frames));
  for (values::ObservationCounts& c : out) c.observed_per_band.assign(1, 0);
  // The frames in parallel runs, each counted with one set of scratch.
  const int jobs = static_cast<int>(std::min<std::int64_t>(std::max(workers, 1), frames));
  constexpr std::int64_t kBlockValues = std::int64_t{1} << 20;
  threads::parallel_for(jobs, jobs, [&](int job, int) {
    std::vector<float> values(static_cast<std::size_t>(std::min(kBlockValues, frame)));
    std::vector<std::uint8_t> flags(values.size());
    // A frame belongs to one job, so its entry in `out` is written by one thread. A frame of
    // 2500000 values is counted in blocks of 1048576, 1048576 and 402848, all added to that entry.
    for (std::int64_t f = job; f < frames; f += jobs)
      for (std::int64_t first = 0; first < frame; first += kBlockValues)
        count_block(slab, f * frame + first, static_cast<std::size_t>(std::min(kBlockValues, frame - first)),
                    unwritten, rules, values, flags, out[static_cast<std::size_t>(f)]);
  });
  return out;
}

std::vector<RowWindow> row_windows(std::int64_t height, std::int64_t width, std::int64_t item_size,
                                   std::int64_t chunk_rows, std::int64_t window_bytes) {
  if (height < 0 || width < 0 || item_size <= 0 || chunk_rows <= 0 || window_bytes <= 0)
    throw ValueError("row windows need positive sizes");
  std::vector<RowWindow> out;
  if (height == 0) return out;
  // A width of zero is taken as one, which keeps the divisor below above zero.
  const std::int64_t row_bytes = std::max<std::int64_t>(1, width) * item_size;
  // At least one row, even when a single row is larger than the window.
  std::int64_t rows = std::max<std::int64_t>(1, window_bytes / row_bytes);
  // Rounded down to whole chunks so that windows start on chunk borders and a chunk is not split
  // between two. Rows of 4000 bytes in a window of 1000000 give 250, cut to 192 for chunks of 64
  // rows. When less than one chunk fits, the rows stay as they are.
  if (rows >= chunk_rows) rows -= rows % chunk_rows;
  // Comes after the rounding: a height of 100 with 192 rows allowed stays one window, whereas
  // capping first would cut it to 64 rows and need a second.
  rows = std::min(rows, height);
  for (std::int64_t r = 0; r < height; r += rows) out.push_back({r, std::min(height, r + rows)});
  return out;
}

void scale_frames(raster::RawValues slab, std::int64_t height, std::int64_t width, std::span<const std::int64_t> order,
                  const FrameScaling& scaling, raster::FloatValues out, int workers,
                  std::span<const std::uint8_t> unwritten) {
  if (height < 0 || width < 0) throw ValueError("frame size must not be negative");
  check_unwritten(slab, unwritten);
  // The visit over both variants picks the scale_typed instance for the pair of stored and output
  // types.
  std::visit([&](auto in, auto o) { scale_typed(in, height, width, order, scaling, o, workers, unwritten); },
             read_as(slab, scaling), out);
}

// Reduces a read to its distinct store positions in ascending order and records where each wanted
// frame is found among them. Selection 10, 20, 30 with wanted 2, 0, 2 gives distinct 10, 30 and
// order 1, 0, 1.
FrameGather gather_frames(std::span<const std::int64_t> wanted, std::span<const std::int64_t> selection) {
  const auto n = static_cast<std::int64_t>(selection.size());
  for (const std::int64_t k : wanted)
    if (k < 0 || k >= n) throw IndexError("time_indices out of range [0, " + std::to_string(n) + ")");
  std::vector<std::int64_t> stored;
  stored.reserve(wanted.size());
  for (const std::int64_t k : wanted) stored.push_back(selection[static_cast<std::size_t>(k)]);
  // `distinct` starts as a copy, because `stored` must keep the order asked for until the lookup
  // below.
  FrameGather g{stored, {}};
  // Both unique, which drops neighbouring equals, and the binary search below need sorted
  // positions.
  std::sort(g.distinct.begin(), g.distinct.end());
  g.distinct.erase(std::unique(g.distinct.begin(), g.distinct.end()), g.distinct.end());
  g.order.reserve(stored.size());
  for (const std::int64_t s : stored)
    g.order.push_back(std::lower_bound(g.distinct.begin(), g.distinct.end(), s) - g.distinct.begin());
  return g;
}

std::int64_t frame_read_bytes(std::int64_t frames, std::int64_t height, std::int64_t width, std::int64_t out_size,
                              std::int64_t item_size, std::int64_t window_bytes, std::string_view what) {
  const std::string read = "reading " + std::to_string(frames) + " frame(s)";
  const std::int64_t out_bytes = checked_size({frames, height, width, out_size}, read);
  const std::int64_t frame_raw = checked_size({height, width, item_size}, "one frame");
  // Asks for the whole output plus one raw frame or one window, whichever is smaller. Ten frames
  // of 1000 x 1000 with 4-byte output, 2-byte items and a window of 1000000 need 40000000 +
  // 1000000 bytes.
  require_within_budget(out_bytes + std::min(frame_raw, window_bytes),
                        read + " of " + std::to_string(height) + " x " + std::to_string(width) + " values of " +
                            std::string(what));
  // The full raw size of one frame, not lowered to the window.
  return frame_raw;
}

// One worker per whole million values, at least one and at most what machine_threads(8) gives:
// 3500000 values allow 3, and 500000 run on one.
int scaling_workers(std::int64_t values) {
  const std::int64_t per_million = values / 1'000'000;
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads::machine_threads(8), per_million)));
}

}  // namespace quorlib::encoder
