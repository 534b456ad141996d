/*
 * Packs sparse corrections to a frames x rows x columns x bands grid into a byte section, and
 * reads such sections back. Encoding validates and counts the corrections per frame, picks an
 * integer width, codes frames in parallel within a memory budget, and appends their records in
 * frame order behind an offset table. Reading goes in two steps: read_residual_layout checks the
 * structure and locates each frame's payloads, then decode_residual_frame decompresses one frame
 * from that layout. The remaining functions work out thresholds, error bounds and sample type
 * limits for the corrections.
 */
#include "residual/outlier_section.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <numeric>

#include "codec/xz.hpp"
#include "codec/zstd.hpp"
#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/thread_pool.hpp"

namespace quorlib::residual {

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// A frame of 2^31 values has 2^31 - 1 as its last position, the largest an int32 delta can carry.
constexpr std::int64_t kMaxFrameValues = std::int64_t{1} << 31;

template <class T>
void put(std::vector<std::byte>& out, T v) {
  // Values are copied in native byte order, so the stored layout is little-endian only because the
  // host is. The copy goes through memcpy since fields follow one another without alignment.
  static_assert(std::endian::native == std::endian::little);
  const auto at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

template <class T>
T get(std::span<const std::byte> p, std::size_t& at) {
  // The first test keeps the subtraction from wrapping when the cursor is already past the end.
  if (p.size() < at || p.size() - at < sizeof(T)) throw ValueError("residual section is truncated");
  T v;
  std::memcpy(&v, p.data() + at, sizeof(T));
  at += sizeof(T);
  return v;
}

template <class T>
std::span<const std::byte> as_bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span<const T>(v));
}

double clip(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

std::optional<std::string> ignored_quantize_note(const EncodedResiduals& section,
                                                 std::optional<std::string_view> requested, std::string_view shown) {
  // An absent request compares unequal to every dtype, so it also produces the note when there are
  // corrections.
  if (section.outlier_count == 0 || requested == std::string_view(section.dtype)) return std::nullopt;
  return "Native residuals store " + section.dtype + " residual payloads; ignoring quantize= " + std::string(shown);
}

std::string_view value_mode_name(ValueMode mode) noexcept {
  return mode == ValueMode::native ? "native" : "perframe_int16";
}

bool is_integer_sample_type(std::string_view name) noexcept {
  // Drops at most one byte-order prefix, so "<i2" is looked up as "i2". The lookup is
  // case-sensitive, because "b" and "B" are different types.
  if (!name.empty() && (name[0] == '<' || name[0] == '>' || name[0] == '=' || name[0] == '|')) name.remove_prefix(1);
  static constexpr std::array<std::string_view, 40> kNames = {
      "int8",  "int16",  "int32",    "int64",     "uint8", "uint16", "uint32", "uint64", "i1",    "i2",
      "i4",    "i8",     "u1",       "u2",        "u4",    "u8",     "byte",   "ubyte",  "short", "ushort",
      "intc",  "uintc",  "int_",     "uint",      "long",  "ulong",  "intp",   "uintp",  "b",     "B",
      "h",     "H",      "i",        "I",         "l",     "L",      "q",      "Q",      "longlong", "ulonglong"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Gives the largest absolute value the type can hold: for signed types that is the magnitude of
// the minimum, so int8 gives 128 and not 127. Names that are not integer types give 0.
double integer_sample_magnitude(std::string_view name) noexcept {
  if (!is_integer_sample_type(name)) return 0.0;
  if (!name.empty() && (name[0] == '<' || name[0] == '>' || name[0] == '=' || name[0] == '|')) name.remove_prefix(1);
  const auto in = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (in({"int8", "i1", "byte", "b"})) return 128.0;
  if (in({"uint8", "u1", "ubyte", "B"})) return 255.0;
  if (in({"int16", "i2", "short", "h"})) return 32768.0;
  if (in({"uint16", "u2", "ushort", "H"})) return 65535.0;
  if (in({"int32", "i4", "intc", "i"})) return 2147483648.0;
  if (in({"uint32", "u4", "uintc", "I"})) return 4294967295.0;
  if (in({"uint64", "u8", "uint", "ulong", "uintp", "L", "Q", "ulonglong"})) return 18446744073709551615.0;
  return 9223372036854775808.0;  // the 64-bit signed names
}

std::vector<double> per_band_thresholds(std::span<const double> thresholds, std::size_t bands) {
  // A single threshold applies to every band; otherwise the count must match exactly.
  if (thresholds.size() == 1) return std::vector<double>(bands, thresholds[0]);
  if (thresholds.size() != bands)
    throw ValueError("residual threshold has " + std::to_string(thresholds.size()) + " values for " +
                     std::to_string(bands) + " bands");
  return {thresholds.begin(), thresholds.end()};
}

namespace {

// Whether k * half is a float32 number for every whole k with |k| <= count:
// half's odd mantissa times count fits float32's 24 bits, and half itself
// is a normal float32.
bool half_steps_are_float32(double half, double count) {
  if (!(half > 0.0) || static_cast<double>(static_cast<float>(half)) != half ||
      half < static_cast<double>(std::numeric_limits<float>::min()))
    return false;
  int exponent = 0;
  // frexp gives a fraction in [0.5, 1), and scaling by 2^53 makes it whole; removing factors of
  // two leaves the odd mantissa. For half = 0.75 that is 3, so counts up to 5592405 pass, as 3 *
  // 5592405 = 16777215 is still below 2^24. The loop ends because half > 0 makes the mantissa
  // non-zero.
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(std::frexp(half, &exponent), 53));
  while (mantissa % 2 == 0) mantissa /= 2;
  return count < 16777216.0 && static_cast<double>(mantissa) * count < 16777216.0;
}

}  // namespace

// Rounds up, not to nearest, to three significant digits, so that a bound is not understated:
// 0.012345 has unit 0.0001, 123.45 units become 124, and the result is 0.0124. x must be positive
// and finite for the logarithm. Going through text gives the double nearest the short decimal; if
// that lands below x, the next double up is returned.
double up_to_three_digits(double x) {
  const double unit = std::pow(10.0, std::floor(std::log10(x)) - 2.0);
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2e", std::ceil(x / unit) * unit);
  const double rounded = std::strtod(text.data(), nullptr);
  return rounded >= x ? rounded : std::nextafter(rounded, std::numeric_limits<double>::infinity());
}

namespace {

// The float32 spacing of the binade that holds `largest`.
double float32_spacing(double largest) {
  // The spacing is measured upwards from the value: at 1.0 it is 2^-23, twice the gap just below.
  const float top = static_cast<float>(largest);
  return static_cast<double>(std::nextafter(top, std::numeric_limits<float>::infinity()) - top);
}

}  // namespace

// Rounding to the nearest step errs by at most half a step, which is the whole bound when the half
// steps involved are exact in float32. With step 0.5 and largest 1000, half is 0.25, the count is
// 4000 + 2, and the bound stays 0.25. Step 0.1 is not exact, so with largest 1 four float32
// spacings are added to 0.05 and the sum rounds up to 0.0501.
double native_correction_bound(double step, double largest) {
  const double half = 0.5 * step;
  if (!(largest > 0.0) || !std::isfinite(largest) || !(step > 0.0)) return half;
  if (half_steps_are_float32(half, std::ceil(largest / half) + 2.0)) return half;
  return up_to_three_digits(half + 4.0 * float32_spacing(largest));
}

double stored_correction_bound(double error, double largest) {
  const double rounding = largest > 0.0 && std::isfinite(largest) ? 4.0 * float32_spacing(largest) : 0.0;
  const double bound = std::max(error, 0.0) + rounding;
  // Zero and non-finite bounds are returned as they are, since up_to_three_digits takes a
  // logarithm.
  return bound > 0.0 && std::isfinite(bound) ? up_to_three_digits(bound) : bound;
}

std::vector<double> native_selection_thresholds(std::span<const double> thresholds, std::span<const double> bounds) {
  std::vector<double> out = per_band_thresholds(thresholds, bounds.size());
  // Lowers each band's threshold by its correction bound: 0.5 with bound 0.05 selects from 0.45. A
  // bound above the threshold gives 0 rather than a negative threshold.
  for (std::size_t b = 0; b < out.size(); ++b) out[b] = std::max(out[b] - bounds[b], 0.0);
  return out;
}

EncodedResiduals encode_residual_section(const OutlierGrid& grid, std::span<const std::int64_t> indices,
                                         std::span<const float> values, ValueMode mode,
                                         std::span<const double> steps, bool perframe_on_overflow,
                                         std::optional<std::int64_t> memory_budget) {
  // Plain copies (not a structured binding): the frame coders below capture them.
  const std::int64_t T = grid.t, H = grid.h, W = grid.w, C = grid.c;
  if (indices.size() != values.size())
    throw ValueError("residual indices and values differ in length (" + std::to_string(indices.size()) + " vs " +
                     std::to_string(values.size()) + ")");
  for (const std::int64_t d : {T, H, W, C})
    if (d < 0 || d > kInt32Max) throw ValueError("residual grid dimension out of range: " + std::to_string(d));
  // Steps are read only in native mode, one per band; perframe mode derives its scale from the
  // values and accepts any steps.
  if (mode == ValueMode::native && static_cast<std::int64_t>(steps.size()) != C)
    throw ValueError("native residual values need one step per band");
  EncodedResiduals r;
  r.mode = mode;
  r.sq_error.assign(static_cast<std::size_t>(C), 0.0);
  r.abs_error.assign(static_cast<std::size_t>(C), 0.0);
  r.max_error.assign(static_cast<std::size_t>(C), 0.0);
  // The length of the main payload, which is written as zero; read_residual_layout refuses any
  // other value.
  put<std::uint32_t>(r.section, 0);
  const std::size_t n = indices.size();
  r.outlier_count = static_cast<std::int64_t>(n);
  // Without corrections the section is five bytes, the length and a zero flag, with no grid or
  // offset table. The reader checks that nothing follows.
  if (n == 0) {
    put<std::uint8_t>(r.section, 0);
    return r;
  }
  // Frame size: positions travel as int32 deltas.
  const std::int64_t hw = H * W;
  if (H != 0 && hw / H != W) throw ValueError("residual frame is too large");
  const std::int64_t F = hw * C;
  if (C != 0 && F / C != hw) throw ValueError("residual frame is too large");
  if (F > kMaxFrameValues)
    throw ValueError("residual frame holds " + std::to_string(F) + " values, more than the 2^31 the layout can address");
  const std::int64_t total = F * T;  // F <= 2^31 and T <= 2^31 - 1: fits int64

  // The frame tables (the counts and the offsets) come first of all.
  const std::int64_t budget = memory_budget ? *memory_budget : memory_budget_bytes();
  const std::string packing = "packing " + std::to_string(n) + " residual corrections";
  // Sixteen bytes per entry cover the two tables of T + 1 entries, bounds and offsets, so an
  // oversized frame count is refused before either is allocated.
  require_within_budget(checked_size({T + 1, 16}, "the residual frame table"), packing, budget);

  // One pass over the corrections as given: each in range and finite, the
  // count of every frame, the largest magnitude, and whether they already
  // come in ascending order (then nothing of them is copied).
  std::vector<std::size_t> bounds(static_cast<std::size_t>(T) + 1, 0);
  bool ascending = true;
  double max_mag = 0.0, largest_count = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t at = indices[k];
    const double v = static_cast<double>(values[k]);
    // If any dimension is zero, total is zero and every index is refused here, before the
    // divisions by F and C below.
    if (at < 0 || at >= total)
      throw ValueError("residual index " + std::to_string(at) + " outside the grid of " + std::to_string(total));
    if (!std::isfinite(v)) throw ValueError("residual value is not finite");
    // Catches only neighbouring repeats. Repeats further apart make the input non-ascending and
    // are found in code_frame once the frame is sorted.
    if (k > 0 && at == indices[k - 1]) throw ValueError("residual index " + std::to_string(at) + " repeated");
    ascending = ascending && (k == 0 || at > indices[k - 1]);
    // Counts go one slot up, so that the running sum below turns them into start positions: counts
    // 2, 0, 3 become bounds 0, 2, 2, 5, and frame t owns slots bounds[t] to bounds[t + 1].
    ++bounds[static_cast<std::size_t>(at / F) + 1];
    max_mag = std::max(max_mag, std::abs(v));
    // The largest number of steps decides the integer width: at step 0.01 a value of 1.0 is 100
    // steps and fits int8, while 1.3 is 130 and needs int16.
    if (mode == ValueMode::native)
      largest_count = std::max(largest_count, std::abs(std::nearbyint(v / steps[static_cast<std::size_t>(at % C)])));
  }
  std::partial_sum(bounds.begin(), bounds.end(), bounds.begin());
  // Taken over the whole section for the caller; the coding below divides by the band's step or by
  // the frame's own scale instead. The floor keeps it above zero when all corrections are zero.
  r.outlier_value_scale = std::max(max_mag / 32767.0, 1e-6);

  // Stored integers, before the per-frame scale of the perframe mode.
  bool int8 = false;
  if (mode == ValueMode::native) {
    int8 = largest_count <= 127.0;
    // The fallback replaces the mode for the whole section, so r.mode must change with it for the
    // values to be scaled back correctly. Without the fallback, counts beyond 32767 stay native
    // and are clipped to the int16 limits, and the loss shows in the error sums.
    if (perframe_on_overflow && largest_count > 32767.0) {
      mode = ValueMode::perframe_int16;
      r.mode = mode;
      int8 = false;
    }
  }
  r.dtype = int8 ? "int8" : "int16";
  const double lo = int8 ? -128.0 : -32768.0;
  const double hi = int8 ? 127.0 : 32767.0;
  const std::int64_t width = int8 ? 1 : 2;

  // The memory of the packing: the order of corrections given out of order,
  // the section (reserved at its bound), and the frames coded at once, each
  // with its integers, its coded payloads and the coders' state. A budget
  // that cannot hold even one frame beside the rest is refused here, before
  // anything is coded.
  const bool wide = n > std::numeric_limits<std::uint32_t>::max();
  const std::int64_t order_bytes =
      ascending ? 0 : checked_size({static_cast<std::int64_t>(n), wide ? 8 : 4}, "the residual order");
  const auto frame_count = [&](std::int64_t t) {
    const auto f = static_cast<std::size_t>(t);
    return static_cast<std::int64_t>(bounds[f + 1] - bounds[f]);
  };
  // Counts are below 2^31 a frame: none of these products overflows.
  const auto coded_bound = [&](std::int64_t count) {
    // Worst-case coded size of a frame: four bytes per position delta through zstd, and one or two
    // bytes per value through xz.
    return static_cast<std::int64_t>(codec::zstd_compress_bound(static_cast<std::size_t>(count * 4)) +
                                     codec::xz_compress_bound(static_cast<std::size_t>(count * width)));
  };
  const std::int64_t coder_bytes =
      static_cast<std::int64_t>(codec::xz_compress_memory(codec::kDefaultXzPreset) + codec::kZstdCompressMemory);
  const auto frame_bytes = [&](std::int64_t count) { return count * (4 + width) + coded_bound(count) + coder_bytes; };
  // The fixed 25 bytes are the main length (4), the flag (1), four dimensions (16) and the offset
  // count (4). Each record adds 16 more for its scale, two payload lengths and count.
  std::int64_t section_bytes = 25 + 8 * (T + 1), widest = 0;
  for (std::int64_t t = 0; t < T; ++t) {
    const std::int64_t count = frame_count(t);
    section_bytes += 16 + (count == 0 ? 0 : coded_bound(count));
    widest = std::max(widest, count);
  }
  const std::int64_t held = order_bytes + section_bytes;
  // Passing for the widest frame means any single frame fits later, which is what lets the coding
  // loop admit the first frame of a window without asking the budget.
  require_within_budget(held + frame_bytes(widest), packing, budget);

  // Corrections given out of order: their order, frame by frame (each frame
  // sorted when it is coded).
  std::vector<std::uint32_t> order32;
  std::vector<std::size_t> order64;
  if (!ascending) {
    // One pass of a counting sort: next[t] is the next free slot of frame t, so each frame's
    // corrections end up contiguous but still in input order within it.
    std::vector<std::size_t> next(bounds.begin(), bounds.end() - 1);
    if (wide)
      order64.resize(n);
    else
      order32.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t slot = next[static_cast<std::size_t>(indices[k] / F)]++;
      if (wide)
        order64[slot] = k;
      else
        order32[slot] = static_cast<std::uint32_t>(k);
    }
  }
  // Maps a slot in frame order to the position of its correction in the caller's arrays. For
  // ascending input the two are the same and no order vector exists.
  const auto entry = [&](std::size_t slot) -> std::size_t {
    return ascending ? slot : wide ? order64[slot] : order32[slot];
  };

  // The section: the header with its offset table, then the frame records
  // in frame order, written as they are coded.
  r.section.reserve(static_cast<std::size_t>(section_bytes));
  put<std::uint8_t>(r.section, 1);
  for (const std::int64_t d : {T, H, W, C}) put<std::int32_t>(r.section, static_cast<std::int32_t>(d));
  put<std::uint32_t>(r.section, static_cast<std::uint32_t>(T + 1));
  const std::size_t table = r.section.size();
  // Only space for now: the offsets depend on coded sizes, so the table is filled in after the
  // last record.
  r.section.resize(table + 8 * (static_cast<std::size_t>(T) + 1));
  // Offsets count from here, the first byte after the table, not from the start of the section.
  const std::size_t area = r.section.size();
  std::vector<std::uint64_t> offsets(static_cast<std::size_t>(T) + 1);

  // Frames are coded in parallel, as many at once as the threads and the
  // budget allow, each into its own record; the records are laid out in
  // frame order, so the section depends neither on the threads nor on the
  // budget.
  struct CodedFrame {
    float scale = 1.0f;
    std::uint32_t count = 0;
    std::vector<std::byte> positions, values;
    std::vector<double> sq, abs, max;
  };
  // Runs on pool threads. Each call sorts only its own frame's slots of the shared order and
  // writes only its own record, so no locking is needed; the section itself must not be touched
  // here.
  const auto code_frame = [&](std::int64_t t, CodedFrame& rec) {
    const std::size_t b0 = bounds[static_cast<std::size_t>(t)];
    const std::size_t count = bounds[static_cast<std::size_t>(t) + 1] - b0;
    if (!ascending) {
      const auto by_index = [&](auto a, auto b) { return indices[a] < indices[b]; };
      const auto first = static_cast<std::ptrdiff_t>(b0), last = static_cast<std::ptrdiff_t>(b0 + count);
      if (wide)
        std::sort(order64.begin() + first, order64.begin() + last, by_index);
      else
        std::sort(order32.begin() + first, order32.begin() + last, by_index);
      // After sorting, equal indices are neighbours, so comparing adjacent slots finds every
      // repeat within the frame.
      for (std::size_t k = 1; k < count; ++k)
        if (indices[entry(b0 + k)] == indices[entry(b0 + k - 1)])
          throw ValueError("residual index " + std::to_string(indices[entry(b0 + k)]) + " repeated");
    }
    rec.count = static_cast<std::uint32_t>(count);
    rec.sq.assign(static_cast<std::size_t>(C), 0.0);
    rec.abs.assign(static_cast<std::size_t>(C), 0.0);
    rec.max.assign(static_cast<std::size_t>(C), 0.0);
    {
      // Positions are stored as gaps from the previous one, starting from 0: 5, 9, 20 become 5, 4,
      // 11. The inner scope frees the gaps before the values are coded.
      std::vector<std::int32_t> deltas(count);
      std::int64_t prev = 0;
      for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t p = indices[entry(b0 + k)] - t * F;
        deltas[k] = static_cast<std::int32_t>(p - prev);
        prev = p;
      }
      rec.positions = codec::zstd_compress(as_bytes_of(deltas), codec::kDefaultZstdLevel);
    }
    double frame_scale = 1.0;
    if (mode == ValueMode::perframe_int16) {
      double m = 0.0;
      for (std::size_t k = 0; k < count; ++k)
        m = std::max(m, std::abs(static_cast<double>(values[entry(b0 + k)])));
      // The frame's largest magnitude maps to 32767: a maximum of 65.534 gives scale 0.002, and a
      // value of 1.0 is then stored as 500. The floor avoids dividing by zero in a frame of zeros.
      frame_scale = std::max(m / 32767.0, 1e-6);
    }
    std::vector<std::int8_t> codes8;
    std::vector<std::int16_t> codes16;
    if (int8)
      codes8.reserve(count);
    else
      codes16.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t e = entry(b0 + k);
      const double v = static_cast<double>(values[e]);
      const auto band = static_cast<std::size_t>(indices[e] % C);
      const double unit = mode == ValueMode::native ? steps[band] : frame_scale;
      // Clipping comes before the cast because converting a double outside the integer's range is
      // undefined.
      const double q = clip(std::nearbyint(v / unit), lo, hi);
      if (int8)
        codes8.push_back(static_cast<std::int8_t>(q));
      else
        codes16.push_back(static_cast<std::int16_t>(q));
      // The error against the correction a reader decodes, with the frame scale as stored (float32).
      const double decoded = q * (mode == ValueMode::native ? unit : static_cast<double>(static_cast<float>(unit)));
      const double err = std::abs(v - decoded);
      rec.sq[band] += err * err;
      rec.abs[band] += err;
      rec.max[band] = std::max(rec.max[band], err);
    }
    rec.values = codec::xz_compress(int8 ? as_bytes_of(codes8) : as_bytes_of(codes16), codec::kDefaultXzPreset);
    // The record states both lengths as uint32, so a longer payload could not be described.
    if (rec.positions.size() > std::numeric_limits<std::uint32_t>::max() ||
        rec.values.size() > std::numeric_limits<std::uint32_t>::max())
      throw ValueError("a residual frame's coded data is longer than 32 bits can state");
    // Native mode leaves this at 1.0, as its unit is the band's step, which the section does not
    // store.
    rec.scale = static_cast<float>(frame_scale);
  };
  // The field order here must match the order read_residual_layout reads. It runs on the calling
  // thread in frame order, so the floating-point error sums do not depend on how frames were
  // scheduled.
  const auto append = [&](const CodedFrame& rec) {
    put<float>(r.section, rec.scale);
    put<std::uint32_t>(r.section, static_cast<std::uint32_t>(rec.positions.size()));
    r.section.insert(r.section.end(), rec.positions.begin(), rec.positions.end());
    put<std::uint32_t>(r.section, rec.count);
    put<std::uint32_t>(r.section, static_cast<std::uint32_t>(rec.values.size()));
    r.section.insert(r.section.end(), rec.values.begin(), rec.values.end());
    for (std::size_t band = 0; band < rec.sq.size(); ++band) {
      r.sq_error[band] += rec.sq[band];
      r.abs_error[band] += rec.abs[band];
      r.max_error[band] = std::max(r.max_error[band], rec.max[band]);
    }
    r.position_bytes += rec.positions.size();
    r.value_bytes += rec.values.size();
  };

  const int threads = std::max(1, threads::pool_threads());
  std::int64_t t = 0;
  std::vector<std::int64_t> window;
  // Each round gathers a window of frames, codes them in parallel and appends them before the next
  // round begins.
  while (t < T) {
    // The next frames with corrections, as many as fit beside what is held.
    window.clear();
    std::int64_t in_flight = 0;
    for (; t < T && static_cast<int>(window.size()) < threads; ++t) {
      const std::int64_t count = frame_count(t);
      if (count == 0) {
        if (window.empty()) {  // an empty frame before the window: its record now
          offsets[static_cast<std::size_t>(t)] = r.section.size() - area;
          append(CodedFrame{});
          continue;
        }
        // An empty frame that meets an open window ends it, since its record must follow those
        // still to be coded. t is not advanced, so the next round writes the empty record first.
        break;
      }
      const std::int64_t need = frame_bytes(count);
      // The first frame is always admitted, so every round makes progress; further frames join
      // only while the budget holds them all at once.
      if (!window.empty() && held + in_flight + need > budget) break;
      window.push_back(t);
      in_flight += need;
    }
    std::vector<CodedFrame> coded(window.size());
    threads::parallel_for(static_cast<int>(window.size()), threads, [&](int job, int) {
      code_frame(window[static_cast<std::size_t>(job)], coded[static_cast<std::size_t>(job)]);
    });
    for (std::size_t k = 0; k < window.size(); ++k) {
      offsets[static_cast<std::size_t>(window[k])] = r.section.size() - area;
      append(coded[k]);
      // Releases each frame's payloads as soon as they are copied into the section.
      coded[k] = CodedFrame{};
    }
  }
  // The extra entry holds the end of the last record, so every frame has an end offset; the reader
  // requires it to equal the length of the record area.
  offsets[static_cast<std::size_t>(T)] = r.section.size() - area;
  std::memcpy(r.section.data() + table, offsets.data(), 8 * offsets.size());
  return r;
}

// Adds error sums from storing corrections to a band's averages over the same n values. With n =
// 4, rmse 1 and sq_error 12, the squares total 4 + 12 = 16 and the new rmse is 2. Cross terms
// between the two errors are left out, and the maximum is the larger of the two, not their sum.
BandError fold_storage_error(BandError band, std::int64_t n, double sq_error, double abs_error, double max_error) {
  if (n <= 0) return band;
  const double count = static_cast<double>(n);
  band.rmse = std::sqrt((band.rmse * band.rmse * count + sq_error) / count);
  band.mae = (band.mae * count + abs_error) / count;
  band.max = std::max(band.max, max_error);
  return band;
}

std::int64_t ResidualLayout::total_count() const noexcept {
  std::int64_t n = 0;
  for (const FrameRecord& f : frames) n += f.count;  // at most 2^32 per frame and 2^31 frames: fits
  return n;
}

namespace {

std::string grid_text(const OutlierGrid& g) {
  return std::to_string(g.t) + "x" + std::to_string(g.h) + "x" + std::to_string(g.w) + "x" + std::to_string(g.c);
}

}  // namespace

// Checks the structure without decompressing anything. The frame records refer to bytes inside
// section, so the section must outlive the returned layout.
ResidualLayout read_residual_layout(std::span<const std::byte> section, std::string_view dtype,
                                    const std::optional<OutlierGrid>& expected) {
  if (dtype != "int8" && dtype != "int16") throw ValueError("unknown residual dtype");
  ResidualLayout d;
  d.value_width = dtype == "int8" ? 1 : 2;
  std::size_t at = 0;
  const auto main_len = get<std::uint32_t>(section, at);
  if (main_len != 0) throw ValueError("residual main payload is not supported");
  d.has_outliers = get<std::uint8_t>(section, at) != 0;
  if (!d.has_outliers) {
    if (at != section.size()) throw ValueError("residual section has trailing bytes");
    return d;
  }
  d.grid.t = get<std::int32_t>(section, at);
  d.grid.h = get<std::int32_t>(section, at);
  d.grid.w = get<std::int32_t>(section, at);
  d.grid.c = get<std::int32_t>(section, at);
  if (d.grid.t < 0 || d.grid.h < 0 || d.grid.w < 0 || d.grid.c < 0) throw ValueError("negative residual grid");
  if (expected && (d.grid.t != expected->t || d.grid.h != expected->h || d.grid.w != expected->w ||
                   d.grid.c != expected->c))
    throw ValueError("chunk residual section is " + grid_text(d.grid) + " for a " + grid_text(*expected) + " chunk");
  const auto n_off = get<std::uint32_t>(section, at);
  // Compared in 64 bits, because adding 1 to the largest int32 frame count would overflow.
  if (n_off != static_cast<std::uint64_t>(d.grid.t) + 1) throw ValueError("residual offset count mismatch");
  // Confirms that the table is really present before reserving memory for it, so a large count in
  // a short section allocates nothing.
  if ((section.size() - at) / 8 < n_off) throw ValueError("residual section is truncated");
  d.offsets.reserve(n_off);
  for (std::uint32_t i = 0; i < n_off; ++i) d.offsets.push_back(get<std::uint64_t>(section, at));
  const auto area = section.subspan(at);
  if (d.offsets.back() != area.size()) throw ValueError("residual frame area length mismatch");
  // Dimensions are below 2^31: the product of three fits int64.
  const std::int64_t per_frame = d.frame_values();
  d.frames.reserve(static_cast<std::size_t>(d.grid.t));
  for (std::size_t t = 0; t < static_cast<std::size_t>(d.grid.t); ++t) {
    const std::uint64_t begin = d.offsets[t], end = d.offsets[t + 1];
    if (begin > end) throw ValueError("residual frame offsets are out of order at frame " + std::to_string(t));
    if (end > area.size()) throw ValueError("residual frame " + std::to_string(t) + " ends beyond the record area");
    // Each record lies between its offset and the next: records never overlap,
    // so no payload is read twice.
    const auto record = area.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    std::size_t pos = 0;
    // The argument only selects the type to read; its value is overwritten by the record's bytes.
    const auto field = [&](auto value) {
      if (record.size() < pos || record.size() - pos < sizeof(value))
        throw ValueError("chunk residual frame " + std::to_string(t) + " runs past its record");
      std::memcpy(&value, record.data() + pos, sizeof(value));
      pos += sizeof(value);
      return value;
    };
    // The subtraction cannot wrap, since field has already kept pos within the record.
    const auto payload = [&](std::uint32_t length) {
      if (record.size() - pos < length)
        throw ValueError("chunk residual frame " + std::to_string(t) + " runs past its record");
      const auto bytes = record.subspan(pos, length);
      pos += length;
      return bytes;
    };
    FrameRecord f;
    f.scale = field(float{});
    f.positions = payload(field(std::uint32_t{}));
    f.count = field(std::uint32_t{});
    f.values = payload(field(std::uint32_t{}));
    // Positions within a frame are distinct, so a count above the number of values cannot be
    // genuine.
    if (f.count > per_frame)
      throw ValueError("chunk residual frame " + std::to_string(t) + " stores " + std::to_string(f.count) +
                       " corrections for " + std::to_string(per_frame) + " values");
    d.frames.push_back(f);
  }
  return d;
}

// Decodes one frame independently of the others, so a read can pay only for the frames it needs.
// Values come back as stored integers; turning them into corrections with the frame's scale or the
// band's step is left to the caller.
DecodedFrame decode_residual_frame(const ResidualLayout& layout, std::size_t t) {
  const FrameRecord& rec = layout.frames.at(t);
  DecodedFrame f;
  f.scale = rec.scale;
  // The payloads of a frame that states no corrections are not decompressed.
  if (rec.count == 0) return f;
  const std::size_t count = rec.count;
  // The count fixes both decoded sizes, four bytes per position and value_width per value, and
  // these are handed to the decompressors.
  const auto raw_pos = codec::zstd_decompress(rec.positions, std::uint64_t{count} * 4);
  const auto raw_val = codec::xz_decompress(rec.values, count * layout.value_width);
  const std::int64_t per_frame = layout.frame_values();
  f.positions.resize(count);
  f.stored.resize(count);
  std::int64_t acc = 0;
  // Rebuilds positions by summing the gaps. Checking each gap before adding keeps them strictly
  // rising and below per_frame: with 10 values and acc at 7, a gap of 2 is accepted and 3 is
  // refused.
  for (std::size_t k = 0; k < count; ++k) {
    std::int32_t delta;
    std::memcpy(&delta, raw_pos.data() + 4 * k, 4);
    // The first position is a delta from 0; every later one lies beyond the last.
    if (delta < (k == 0 ? 0 : 1) || delta >= per_frame - acc)
      throw ValueError("chunk residual frame " + std::to_string(t) + " has a position out of order or range");
    acc += delta;
    f.positions[k] = acc;
    if (layout.value_width == 1) {
      // The cast through int8 restores the sign: byte 255 becomes -1.
      f.stored[k] = static_cast<std::int8_t>(std::to_integer<std::uint8_t>(raw_val[k]));
    } else {
      std::int16_t v;
      std::memcpy(&v, raw_val.data() + 2 * k, 2);
      f.stored[k] = v;
    }
  }
  return f;
}

DecodedResiduals decode_residual_section(std::span<const std::byte> section, std::string_view dtype,
                                         const std::optional<OutlierGrid>& expected) {
  const ResidualLayout layout = read_residual_layout(section, dtype, expected);
  DecodedResiduals d;
  d.has_outliers = layout.has_outliers;
  d.grid = layout.grid;
  d.offsets = layout.offsets;
  d.frames.reserve(layout.frames.size());
  // The whole layout has been validated by now, but a damaged payload still throws here, and then
  // no partial result is returned.
  for (std::size_t t = 0; t < layout.frames.size(); ++t) d.frames.push_back(decode_residual_frame(layout, t));
  return d;
}

}  // namespace quorlib::residual
