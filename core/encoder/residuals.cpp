/*
 * Measures how far a field's predictions lie from its data and picks out the values that need
 * correcting. A slot map ties each slot of a block-packed row to a raster pixel; its two arrays,
 * together with differences in physical units, go into one shared scan that yields per-band sums
 * and, when selecting, outliers. Thresholds have to be settled before that scan, and its sums can
 * then be turned into a quality record. The threaded passes cut rows into jobs of fixed size, so
 * the split does not depend on the thread count. No state is kept between calls.
 */
#include "encoder/residuals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"
#include "encoder/prepared_arrays.hpp"

namespace quorlib::encoder {
namespace {

// C++ division truncates toward zero, so an inexact quotient of operands with opposite signs comes
// out one too high. For -1 / 4 the truncated quotient is 0 and the result is -1, which lets
// block_slot_map put block -1 in the row above the grid at column 3 instead of column -1. b must
// not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Rows per job of the batch passes: large enough that the merge is cheap.
constexpr std::int64_t kRowsPerJob = 4096;

// Rounds up, so 4097 rows make two jobs. Zero rows still make one job, whose row range is empty.
int job_count(std::int64_t rows) {
  return static_cast<int>(std::max<std::int64_t>(1, (rows + kRowsPerJob - 1) / kRowsPerJob));
}

// Flags are counted per slot, not per value: 24 differences with 4 slots and 3 bands are 2 rows
// and need 8 flags.
void check_layout(std::span<const float> difference, std::int64_t block_factor, std::int64_t bands,
                  std::span<const std::uint8_t> valid) {
  // Comes first because the product of the two is a divisor below.
  if (block_factor <= 0 || bands <= 0) throw ValueError("block factor and band count must be positive");
  const auto width = static_cast<std::size_t>(block_factor * bands);
  if (difference.size() % width != 0) throw ValueError("differences do not hold whole rows of slots and bands");
  const std::size_t slots = difference.size() / width * static_cast<std::size_t>(block_factor);
  if (!valid.empty() && valid.size() != slots) throw ValueError("slot flags do not match the differences");
}

}  // namespace

std::vector<float> frame_block_rows(std::span<const float> frame, std::span<const std::int64_t> blocks,
                                    const BlockGrid& grid, std::int64_t bands) {
  // The products are checked for overflow before sizes are compared, so huge grid dimensions end
  // in the error below instead of wrapping to a number that happens to match.
  const auto pixels = checked_product({grid.height, grid.width});
  const auto values = pixels ? checked_product({*pixels, bands}) : std::nullopt;
  if (bands <= 0 || !values || static_cast<std::int64_t>(frame.size()) != *values)
    throw ValueError("a frame of " + std::to_string(frame.size()) + " values is not " + std::to_string(grid.height) +
                     " x " + std::to_string(grid.width) + " pixels of " + std::to_string(bands) + " band(s)");
  // Giving each block frame 0 drops the time term, so the map's pixel indices are offsets into
  // this single frame.
  const std::vector<std::int64_t> first(blocks.size(), 0);
  const SlotMap slots = block_slot_map(first, blocks, grid, nullptr);
  const auto C = static_cast<std::size_t>(bands);
  std::vector<float> out(slots.valid.size() * C, 0.0f);
  for (std::size_t k = 0; k < slots.valid.size(); ++k) {
    if (slots.valid[k] == 0) continue;
    const std::int64_t p = slots.pixel[k];
    // The map tests only the lower and right edges, so a negative block can be marked valid with a
    // negative pixel. With 2 x 2 blocks, 3 block columns and width 6, the first slot of block -1
    // is row -2, column 4, pixel -8; copying from there would read before the frame.
    if (p < 0 || p >= *pixels) throw ValueError("a block lies before the grid's first");
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(p) * C), C,
                out.begin() + static_cast<std::ptrdiff_t>(k * C));
  }
  return out;
}

// Splits each block number into a block row and column, then walks the block's slots row by row.
// With 2 x 2 blocks, 3 block columns and a raster 4 high and 5 wide, block 4 is block row 1,
// column 1; its slot 3 is pixel row 3, column 3, which in frame 2 has index (2 * 4 + 3) * 5 + 3 =
// 58.
SlotMap block_slot_map(std::span<const std::int64_t> frames, std::span<const std::int64_t> blocks,
                       const BlockGrid& grid, const std::span<const std::uint8_t>* mask) {
  if (frames.size() != blocks.size()) throw ValueError("frame and block index arrays differ in length");
  if (grid.block_height <= 0 || grid.block_width <= 0) throw ValueError("block size must be positive");
  if (grid.grid_width == 0) throw ValueError("block grid width must not be zero");
  // An empty mask is accepted when there are no rows, because the loop that would clip to its last
  // entry does not run.
  if (mask != nullptr && mask->empty() && !frames.empty()) throw IndexError("pixel mask is empty");
  const std::int64_t F = grid.block_factor();
  const std::size_t n = frames.size();
  SlotMap out;
  out.valid.assign(n * static_cast<std::size_t>(F), 0);
  out.pixel.assign(n * static_cast<std::size_t>(F), 0);
  const auto last = mask != nullptr ? static_cast<std::int64_t>(mask->size()) - 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t brow = floor_div(blocks[i], grid.grid_width);
    const std::int64_t bcol = blocks[i] - brow * grid.grid_width;
    for (std::int64_t s = 0; s < F; ++s) {
      const std::int64_t row = brow * grid.block_height + s / grid.block_width;
      const std::int64_t col = bcol * grid.block_width + s % grid.block_width;
      // Padding slots fail this test, yet their index is still stored and can equal that of a real
      // pixel: at width 5, row 0, column 5 gives index 5, which is row 1, column 0. Users of the
      // map must therefore test valid before pixel.
      bool inside = row < grid.height && col < grid.width;
      std::int64_t p = 0;
      // Builds (frame * height + row) * width + column in place and stops at the first overflow.
      // Padding slots go through this too, so an index out of range there also fails the whole
      // call.
      if (__builtin_mul_overflow(frames[i], grid.height, &p) || __builtin_add_overflow(p, row, &p) ||
          __builtin_mul_overflow(p, grid.width, &p) || __builtin_add_overflow(p, col, &p))
        throw ValueError("pixel index is out of the 64-bit range");
      if (mask != nullptr) {
        // Only the lookup is clipped; the stored index stays as computed. A frame past the end of
        // the mask thus takes the flag of the mask's last entry.
        const std::int64_t at = std::clamp<std::int64_t>(p, 0, last);
        inside = inside && (*mask)[static_cast<std::size_t>(at)] != 0;
      }
      const std::size_t k = i * static_cast<std::size_t>(F) + static_cast<std::size_t>(s);
      out.valid[k] = inside ? 1 : 0;
      out.pixel[k] = p;
    }
  }
  return out;
}

// Each job writes only its own rows of out, so no locking is needed. A target of 0.5 and a
// prediction of 0.25 with scale 2 and offset 1 become 2 and 1.5, a difference of 0.5.
void physical_difference(std::span<const float> targets, std::span<const float> predictions,
                         const PhysicalConversion& conversion, std::span<float> out, int threads) {
  if (targets.size() != predictions.size() || targets.size() != out.size())
    throw ValueError("targets, predictions and differences differ in size");
  const std::int64_t width = conversion.columns();
  if (width <= 0 || targets.size() % static_cast<std::size_t>(width) != 0)
    throw ValueError("values do not hold whole rows of the conversion's columns");
  const auto rows = static_cast<std::int64_t>(targets.size()) / width;
  threads::parallel_for(job_count(rows), threads, [&](int job, int) {
    const std::int64_t r0 = job * kRowsPerJob, r1 = std::min(rows, r0 + kRowsPerJob);
    const float* scale = conversion.scale.data();
    const float* offset = conversion.offset.data();
    for (std::int64_t r = r0; r < r1; ++r) {
      const auto row = static_cast<std::size_t>(r * width);
      const float* t = targets.data() + row;
      const float* p = predictions.data() + row;
      float* o = out.data() + row;
      // expm1 is not linear, so each side has to be converted in full before subtracting; the
      // difference of two log values is not a physical difference.
      if (conversion.use_log) {
        for (std::int64_t j = 0; j < width; ++j)
          o[j] = std::expm1(t[j] * scale[j] + offset[j]) - std::expm1(p[j] * scale[j] + offset[j]);
      } else {
        for (std::int64_t j = 0; j < width; ++j) o[j] = (t[j] * scale[j] + offset[j]) - (p[j] * scale[j] + offset[j]);
      }
    }
  });
}

// out doubles as the working buffer: it takes the predictions, is converted in place and is then
// replaced by the difference. It must not share storage with reference, which the copy would
// overwrite before the last loop reads it.
void reader_difference(std::span<const float> reference, std::span<const float> predictions,
                       const PhysicalConversion& conversion, std::span<float> out) {
  if (reference.size() != predictions.size() || reference.size() != out.size())
    throw ValueError("references, predictions and differences differ in size");
  std::copy(predictions.begin(), predictions.end(), out.begin());
  conversion.apply_rows(out);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = reference[i] - out[i];
}

// Both objects need the same band count, since the loop runs over this one's bands and indexes the
// other with them.
void BandSums::merge(const BandSums& o) {
  for (std::size_t b = 0; b < bands(); ++b) {
    sse[b] += o.sse[b];
    sae[b] += o.sae[b];
    max[b] = std::max(max[b], o.max[b]);
    count[b] += o.count[b];
  }
}

// Pixel counts can simply be added because scan hands each slot to exactly one job, so no pixel
// slot is counted twice.
void ErrorTotals::merge(const ErrorTotals& o) {
  model.merge(o.model);
  residual.merge(o.residual);
  pixels += o.pixels;
}

// Both arrays grow by the same call, which keeps index and value paired. The order of the appends
// becomes the order of the track.
void Outliers::append(const Outliers& o) {
  index.insert(index.end(), o.index.begin(), o.index.end());
  value.insert(value.end(), o.value.begin(), o.value.end());
}

namespace {

// The shared scan of select_residuals and measure_errors.
template <bool Select>
ResidualBatch scan(std::span<const float> difference, std::int64_t F, std::int64_t C,
                   std::span<const std::uint8_t> valid, std::span<const std::int64_t> pixel,
                   std::span<const float> thresholds, int threads) {
  check_layout(difference, F, C, valid);
  const auto rows = static_cast<std::int64_t>(difference.size()) / (F * C);
  // Only selection reads thresholds and pixel, so measure_errors can pass them empty. The inner
  // loop indexes both without bounds checks and relies on these sizes.
  if constexpr (Select) {
    if (thresholds.size() != static_cast<std::size_t>(C)) throw ValueError("one threshold per band is needed");
    if (pixel.size() != static_cast<std::size_t>(rows * F)) throw ValueError("pixel indices do not match the slots");
  }
  const int jobs = job_count(rows);
  // One part per job, not per thread, lets jobs write without locks. Since job boundaries follow
  // from the row count alone, the floating-point sums are added in the same order for any number
  // of threads.
  std::vector<ResidualBatch> parts(static_cast<std::size_t>(jobs),
                                   ResidualBatch{ErrorTotals(static_cast<std::size_t>(C)), {}});
  threads::parallel_for(jobs, threads, [&](int job, int) {
    ResidualBatch& part = parts[static_cast<std::size_t>(job)];
    const std::int64_t r0 = job * kRowsPerJob, r1 = std::min(rows, r0 + kRowsPerJob);
    for (std::int64_t r = r0; r < r1; ++r)
      for (std::int64_t s = 0; s < F; ++s) {
        const auto slot = static_cast<std::size_t>(r * F + s);
        if (!valid.empty() && valid[slot] == 0) continue;
        // A pixel counts once if at least one band is finite: errors of 0.5, NaN and 2 add one
        // pixel and two band counts.
        bool any_finite = false;
        for (std::int64_t b = 0; b < C; ++b) {
          const float d = difference[slot * static_cast<std::size_t>(C) + static_cast<std::size_t>(b)];
          if (!std::isfinite(d)) continue;
          any_finite = true;
          const auto band = static_cast<std::size_t>(b);
          const double e = d;
          part.totals.model.add(band, e);
          if constexpr (Select) {
            // The comparison is strict, so an error equal to the threshold is an outlier, and a
            // zero or negative threshold makes each finite error one.
            if (std::fabs(d) < thresholds[band]) {
              part.totals.residual.add(band, e);
            } else {
              // The zero is still counted, which keeps the residual count equal to the model
              // count. Errors 0.5 and 2 under a threshold of 1 leave a square sum of 0.25 over two
              // values, not over one.
              part.totals.residual.add(band, 0.0);
              // Wrapping arithmetic: a hostile pixel index cannot cause undefined behaviour.
              part.outliers.index.push_back(static_cast<std::int64_t>(
                  static_cast<std::uint64_t>(pixel[slot]) * static_cast<std::uint64_t>(C) +
                  static_cast<std::uint64_t>(b)));
              part.outliers.value.push_back(d);
            }
          }
        }
        if (any_finite) ++part.totals.pixels;
      }
  });
  ResidualBatch out{ErrorTotals(static_cast<std::size_t>(C)), {}};
  // Merging in job order, not in order of completion, is what keeps the outliers sorted by row.
  for (const ResidualBatch& part : parts) {
    out.totals.merge(part.totals);
    out.outliers.append(part.outliers);
  }
  return out;
}

}  // namespace

ResidualBatch select_residuals(std::span<const float> difference, std::int64_t block_factor, std::int64_t bands,
                               std::span<const std::uint8_t> valid, std::span<const std::int64_t> pixel,
                               std::span<const float> thresholds, int threads) {
  // A NaN threshold would fail the comparison in scan and turn each finite error into an outlier,
  // while positive infinity would select none.
  for (float t : thresholds)
    if (!std::isfinite(t)) throw ValueError("residual thresholds must be finite");
  return scan<true>(difference, block_factor, bands, valid, pixel, thresholds, threads);
}

// Without selection the residual sums stay at zero; only the model sums and the pixel count carry
// a result.
ErrorTotals measure_errors(std::span<const float> difference, std::int64_t block_factor, std::int64_t bands,
                           std::span<const std::uint8_t> valid, int threads) {
  return scan<false>(difference, block_factor, bands, valid, {}, {}, threads).totals;
}

// Spreads k positions so that the first and last frames are both included when k is at least 2.
// Three of 10 frames give a step of 4.5 and positions 0, 4.5 and 9, rounded to 0, 4 and 9 in the
// default rounding mode. A single sample is frame 0.
std::vector<std::int64_t> evenly_spaced_frames(std::int64_t n_frames, std::int64_t frame_count) {
  const std::int64_t k = std::min(n_frames, frame_count);
  if (k < 0) throw ValueError("Number of samples, " + std::to_string(k) + ", must be non-negative.");
  std::vector<std::int64_t> out;
  if (k == 0) return out;
  const double step = k > 1 ? static_cast<double>(frame_count - 1) / static_cast<double>(k - 1) : 0.0;
  for (std::int64_t i = 0; i < k; ++i) {
    // The last position is set directly, so rounding in i * step cannot miss the final frame.
    const double pos = i + 1 == k && k > 1 ? static_cast<double>(frame_count - 1) : static_cast<double>(i) * step;
    out.push_back(static_cast<std::int64_t>(std::nearbyint(pos)));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::int64_t> sampled_cells(std::span<const std::uint8_t> flags, std::int64_t max_samples) {
  const auto S = static_cast<std::uint64_t>(flags.size());
  std::uint64_t valid = 0;
  for (std::uint8_t f : flags) valid += f != 0 ? 1 : 0;
  // A negative max_samples is raised to 0 before the unsigned cast, which would otherwise turn it
  // into a huge limit.
  const std::uint64_t n = std::min<std::uint64_t>(valid, static_cast<std::uint64_t>(std::max<std::int64_t>(0, max_samples)));
  std::vector<std::int64_t> out;
  if (n == 0) return out;
  out.reserve(n);
  // With all cells valid, a cell's rank is its own index, so no list is needed: 4 of 10 cells are
  // 0, 2, 5 and 7.
  if (valid == S && n < S) {
    for (std::uint64_t q = 0; q < n; ++q) out.push_back(static_cast<std::int64_t>(q * S / n));
    return out;
  }
  std::vector<std::int64_t> cells;
  cells.reserve(valid);
  for (std::uint64_t i = 0; i < S; ++i)
    if (flags[i] != 0) cells.push_back(static_cast<std::int64_t>(i));
  if (n == valid) return cells;
  // Spacing is even in rank among the valid cells, not in position. For cells 2, 5, 6, 9 and 11
  // and n = 2, the ranks are 0 and 2, giving cells 2 and 6. As q < n, the rank stays below valid.
  for (std::uint64_t q = 0; q < n; ++q) out.push_back(cells[q * valid / n]);
  return out;
}

std::vector<float> row_coordinates(std::span<const std::int64_t> rows, std::int64_t spatial_size,
                                   std::span<const float> spatial, std::int64_t spatial_columns,
                                   std::span<const float> times) {
  if (spatial_size <= 0 || spatial_columns < 2) throw ValueError("spatial coordinates need S rows of x and y");
  // This one check covers the lookups in the loop, because a remainder by spatial_size is below
  // spatial_size.
  if (spatial.size() < static_cast<std::size_t>(spatial_size * spatial_columns))
    throw IndexError("spatial coordinates hold fewer rows than the grid has cells");
  std::vector<float> out(rows.size() * 3);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A negative row would give a negative remainder and so a negative table index. With 5 cells
    // per frame, row 13 is cell 3 of frame 2.
    if (rows[i] < 0) throw IndexError("row index is negative");
    const std::int64_t f = rows[i] / spatial_size, p = rows[i] % spatial_size;
    if (static_cast<std::uint64_t>(f) >= times.size()) throw IndexError("row lies beyond the time table");
    out[3 * i] = spatial[static_cast<std::size_t>(p * spatial_columns)];
    out[3 * i + 1] = spatial[static_cast<std::size_t>(p * spatial_columns + 1)];
    out[3 * i + 2] = times[static_cast<std::size_t>(f)];
  }
  return out;
}

// sse and sae are sums and are divided by count, while max passes through unchanged. Sums of 8 and
// 4 over 2 values give an RMSE of 2 and an MAE of 2.
BandErrorMeasures band_error_measures(double sse, double sae, double max, std::int64_t count) noexcept {
  // A band without a measured value has no error to state: NaN, never a
  // perfect 0.
  if (count <= 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan, nan};
  }
  const double n = static_cast<double>(count);
  return {std::pow(sse / n, 0.5), sae / n, max};
}

json::Value error_record(const BandSums& sums, std::int64_t pixels, std::string_view source, bool band_counts) {
  if (pixels <= 0) return nullptr;
  json::Array bands;
  for (std::size_t b = 0; b < sums.bands(); ++b) {
    // A band with a count of 0 gets NaN measures while the other bands keep theirs, because each
    // is divided separately.
    const std::int64_t count = band_counts ? sums.count[b] : pixels;
    const BandErrorMeasures m = band_error_measures(sums.sse[b], sums.sae[b], sums.max[b], count);
    json::Object band{{"rmse", m.rmse}, {"mae", m.mae}, {"max", m.max}};
    if (band_counts) band.set("n_valid", count);
    bands.emplace_back(std::move(band));
  }
  return json::Object{{"unit", "physical"}, {"source", source}, {"n_valid", pixels}, {"bands", std::move(bands)}};
}

PhysicalConversion band_conversion(std::vector<float> low, std::vector<float> high, bool shared, std::int64_t bands,
                                   std::int64_t block_factor, bool use_log) {
  // The shared pair is repeated per band, taking the first entry of each vector. An empty shared
  // range skips this and fails the count check below when bands is positive.
  if (shared && !low.empty() && !high.empty() && bands > 0) {
    low.assign(static_cast<std::size_t>(bands), low.front());
    high.assign(static_cast<std::size_t>(bands), high.front());
  }
  if (static_cast<std::int64_t>(low.size()) != bands)
    throw ValueError("data_range has " + std::to_string(low.size()) + " band pairs for " + std::to_string(bands) +
                     " bands");
  return PhysicalConversion(low, high, block_factor, use_log);
}

// Looking at the two ends is enough because expm1 is increasing, so the largest magnitude lies at
// one of them. A range of -3 to 2 without log gives 3. If the spans differ in length, the shorter
// one sets the result's length.
std::vector<double> range_magnitudes(std::span<const float> low, std::span<const float> high, bool use_log) {
  const auto physical = [use_log](float v) { return use_log ? std::expm1(static_cast<double>(v)) : static_cast<double>(v); };
  std::vector<double> out;
  for (std::size_t b = 0; b < std::min(low.size(), high.size()); ++b)
    out.push_back(std::max(std::abs(physical(low[b])), std::abs(physical(high[b]))));
  return out;
}

std::vector<float> band_thresholds(std::span<const float> given, std::int64_t bands) {
  std::vector<float> out(given.begin(), given.end());
  // Widening comes before the count check, so a single value passes for any positive band count.
  if (out.size() == 1 && bands > 0) out.assign(static_cast<std::size_t>(bands), out[0]);
  if (static_cast<std::int64_t>(out.size()) != bands)
    throw ValueError("residual threshold has " + std::to_string(out.size()) + " values for " + std::to_string(bands) +
                     " bands");
  for (const float t : out)
    if (!std::isfinite(t)) throw ValueError("residual threshold must be finite");
  return out;
}

// Adds up the error bounds per band as slack and subtracts it from the threshold.
std::vector<float> prepared_selection_thresholds(std::span<const float> thresholds,
                                                 const PhysicalConversion& conversion, double roundoff) {
  const std::size_t bands = thresholds.size();
  if (bands == 0 || static_cast<std::size_t>(conversion.columns()) % bands != 0)
    throw ValueError("one threshold per band of the conversion is needed");
  // The epsilon leaves a target at most its size off (the normalised value
  // is at most 1); the roundings are bounded with a factor of two to spare:
  // the normalised value is rounded twice in its own type at most (the
  // subtraction and the division, or the storage), the conversion twice in
  // float32.
  constexpr double float32_rounding = 0x1p-23;
  // The preparation's range epsilon, as float16 rounds it at most.
  constexpr double range_epsilon = 1.1 * kRangeEpsilon;
  std::vector<float> out(bands);
  for (std::size_t b = 0; b < bands; ++b) {
    // Columns are slot-major, so the first columns are the bands of slot 0, and index b reads that
    // slot's scale and offset.
    const double scale = conversion.scale[b], low = conversion.offset[b];
    // The converted value at normalised 0 is low and at 1 is low + scale; the larger magnitude
    // bounds the rounding of the sum.
    const double top = std::max(std::abs(low), std::abs(low + scale));
    // With scale 100, low 0 and a roundoff of 2^-24, the two rounding terms add up to 100 * 2^-21,
    // about 0.00005, on top of the range epsilon.
    double slack = range_epsilon + 2.0 * (roundoff + float32_rounding) * std::abs(scale) + float32_rounding * top;
    if (conversion.use_log) {
      const double high = std::max(low, low + scale);
      const double largest = std::max(std::abs(std::expm1(low)), std::abs(std::expm1(low + scale)));
      // The slack so far is in log units. The slope of expm1 is exp, largest at the upper end, so
      // exp(high) scales it to physical units; the second term adds the rounding of the expm1
      // result. Taking the larger end also covers a negative scale.
      slack = std::exp(high) * slack + float32_rounding * largest;
    }
    out[b] = static_cast<float>(static_cast<double>(thresholds[b]) - slack);
  }
  return out;
}

std::string outlier_track_line(std::string_view lead, std::size_t outliers, std::int64_t values_total,
                               std::string_view tail) {
  // The divisor is at least 1, so an empty track over zero values reads 0.0000. 12 outliers of
  // 120000 values read 0.0100.
  const double pct =
      100.0 * static_cast<double>(outliers) / static_cast<double>(std::max<std::int64_t>(values_total, 1));
  // The parenthesis opened here is left for tail to close.
  return std::string(lead) + std::to_string(outliers) + " values (" + text::python_fixed(pct, 4) + std::string(tail);
}

}  // namespace quorlib::encoder
