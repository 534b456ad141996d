/*
 * Writes per-chunk results into whole-image arrays: float renders, byte masks and residual frames,
 * all flat and row-major with the bands of a pixel side by side. A render goes through the
 * compositor, which is built over the caller's buffer, then fed chunks by overwriting or by
 * weighted accumulation, and finished once the last blended chunk is in. Masking and residual
 * addition work on a chunk's values before they are handed over. The mask and residual placers are
 * independent functions that copy a box or a selection of cells from an answer grid into an image.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "mosaic/mosaic.hpp"

namespace quorlib::mosaic {
namespace {

// Marks a value without data. Blending skips it, and output that no chunk reaches keeps it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string named(std::string_view who, const std::string& what) { return std::string(who) + ": " + what; }

std::string span_text(Span s) { return "[" + std::to_string(s.lo) + ", " + std::to_string(s.hi) + ")"; }

// Spans are half-open, so `hi` may equal the image size and an empty box with lo == hi is
// accepted. The loops of the callers rely on this check for their raw pointer offsets.
void check_box(const Box& box, std::int64_t height, std::int64_t width, std::string_view who) {
  if (box.y.lo < 0 || box.x.lo < 0 || box.y.lo > box.y.hi || box.x.lo > box.x.hi || box.y.hi > height ||
      box.x.hi > width)
    throw ValueError(named(who, "bounds rows " + span_text(box.y) + ", cols " + span_text(box.x) +
                                    " leave the " + std::to_string(height) + " x " + std::to_string(width) +
                                    " image"));
}

// The box, shifted to the answer's grid, must lie inside the answer.
void check_answer(const Box& box, std::int64_t oy, std::int64_t ox, std::int64_t ah, std::int64_t aw,
                  std::string_view who) {
  // First row and column of the box inside the answer. A box over rows [10, 14) with the answer
  // starting at row 8 gives r0 = 2 and needs an answer of at least 6 rows.
  const std::int64_t r0 = box.y.lo - oy, c0 = box.x.lo - ox;
  if (r0 < 0 || c0 < 0 || r0 + box.y.size() > ah || c0 + box.x.size() > aw)
    throw ValueError(named(who, "answer of " + std::to_string(ah) + " x " + std::to_string(aw) +
                                    " does not hold the chunk's rows " + span_text(box.y) + ", cols " +
                                    span_text(box.x) + " of a grid starting at (" + std::to_string(oy) + ", " +
                                    std::to_string(ox) + ")"));
}

void check_locals(const Selection& s, std::int64_t extent, const char* axis, std::string_view who) {
  for (const std::int64_t v : s.local)
    if (v < 0 || v >= extent)
      throw ValueError(named(who, std::string("local ") + axis + " " + std::to_string(v) + " is outside the answer's " +
                                      std::to_string(extent) + " " + axis + "s"));
}

}  // namespace

// One flag covers all bands of its pixel. A nonzero flag turns them into NaN, which accumulate
// later leaves out of the average and paste copies as it is.
void apply_mask(std::span<const std::uint8_t> flags, std::size_t bands, std::span<float> values) {
  if (values.size() != flags.size() * bands) throw ValueError("mask and values differ in size");
  for (std::size_t k = 0; k < flags.size(); ++k)
    if (flags[k]) std::fill_n(values.data() + k * bands, bands, kNaN);
}

// Adds a frame to chunk values in place. `rows` and `cols` index the frame, and `values` holds
// their cross product in that order. A frame with one band is added to every band of the target.
void add_residual(const FrameView& f, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                  std::size_t bands, std::span<float> values, std::string_view who) {
  const auto fb = static_cast<std::size_t>(f.bands);
  if (f.height < 0 || f.width < 0 || !(fb == 1 || fb == bands))
    throw ValueError(named(who, "residual frame has " + std::to_string(f.bands) + " bands, expected 1 or " +
                                    std::to_string(bands)));
  // The product is checked for overflow before its comparison with the data size, so a huge shape
  // can't wrap around to a matching number.
  const auto cells = checked_product({f.height, f.width, f.bands});
  if (!cells || static_cast<std::size_t>(*cells) != f.data.size())
    throw ValueError(named(who, "residual frame data do not match its shape"));
  if (values.size() != rows.size() * cols.size() * bands) throw ValueError("residual target has the wrong size");
  // Every index is checked before the first addition, so a bad one throws with `values` still
  // unchanged.
  for (const std::int64_t r : rows)
    if (r < 0 || r >= f.height)
      throw ValueError(named(who, "local row " + std::to_string(r) + " is outside the residual frame's " +
                                      std::to_string(f.height) + " rows"));
  for (const std::int64_t c : cols)
    if (c < 0 || c >= f.width)
      throw ValueError(named(who, "local column " + std::to_string(c) + " is outside the residual frame's " +
                                      std::to_string(f.width) + " columns"));
  float* o = values.data();
  for (const std::int64_t r : rows)
    for (const std::int64_t c : cols) {
      // Cell offset in floats: row 2, column 3 of a frame 10 wide with 4 bands starts at (2 * 10 +
      // 3) * 4 = 92.
      const float* src = f.data.data() + (static_cast<std::size_t>(r) * static_cast<std::size_t>(f.width) +
                                          static_cast<std::size_t>(c)) * fb;
      for (std::size_t b = 0; b < bands; ++b) o[b] += src[fb == 1 ? 0 : b];
      o += bands;
    }
}

// Keeps a view of `out`, not a copy, so the buffer must outlive the compositor. The blend flag
// decides whether the accumulation buffers exist, and the other methods read the mode from whether
// `acc_` is empty.
Compositor::Compositor(std::span<float> out, std::size_t rows, std::size_t cols, std::size_t bands, bool blend)
    : out_(out), cols_(cols), bands_(bands) {
  if (out.size() != rows * cols * bands) throw ValueError("render output has the wrong size");
  std::fill(out_.begin(), out_.end(), kNaN);
  if (blend) {
    acc_.assign(out.size(), 0.0f);
    // Weights are summed per band, not per pixel, because a chunk can be valid in one band and NaN
    // in another.
    wsum_.assign(out.size(), 0.0f);
  }
}

// Overwrites the selected cells, NaN included, so where chunks overlap the last one pasted wins.
// `values` follows the order of the two selections, and their `at` positions must lie inside the
// output grid.
void Compositor::paste(const Selection& r, const Selection& c, std::span<const float> values) {
  if (values.size() != r.size() * c.size() * bands_) throw ValueError("chunk values have the wrong size");
  // Row blocks may run on several threads without locks. That holds as long as no output row
  // appears twice in `r.at`, since two blocks would then write the same cells.
  for_row_blocks(r.size(), c.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi; ++a) {
      const float* src = values.data() + a * c.size() * bands_;
      float* row = out_.data() + r.at[a] * cols_ * bands_;
      for (const std::size_t j : c.at) {
        for (std::size_t k = 0; k < bands_; ++k) row[j * bands_ + k] = src[k];
        src += bands_;
      }
    }
  });
}

// Adds one chunk to the running sums; the output itself changes only in finish. `wy` and `wx` hold
// one weight per selected row and column.
void Compositor::accumulate(const Selection& r, const Selection& c, std::span<const float> wy,
                            std::span<const float> wx, std::span<const float> values) {
  if (acc_.empty()) throw RuntimeError("compositor does not blend");
  if (values.size() != r.size() * c.size() * bands_ || wy.size() != r.size() || wx.size() != c.size())
    throw ValueError("chunk values have the wrong size");
  for_row_blocks(r.size(), c.size(), [&](std::size_t lo, std::size_t hi) {
  for (std::size_t a = lo; a < hi; ++a) {
    const float* src = values.data() + a * c.size() * bands_;
    for (std::size_t b = 0; b < c.size(); ++b, src += bands_) {
      // The weight of a pixel is the product of its row and column weights: 0.5 and 0.25 give
      // 0.125.
      const float w = wy[a] * wx[b];
      const std::size_t p = r.at[a] * cols_ + c.at[b];
      float* acc = acc_.data() + p * bands_;
      float* wsum = wsum_.data() + p * bands_;
      // Each band on its own: a value that is not finite contributes nothing
      // to its band, beside the chunk's finite bands.
      for (std::size_t k = 0; k < bands_; ++k) {
        if (!std::isfinite(src[k])) continue;
        acc[k] += w * src[k];
        wsum[k] += w;
      }
    }
  }
  });
}

// Divides by the weight actually gathered, so weights needn't add up to 1: values 10 and 20 with
// weights 0.5 and 1 give 25 / 1.5, about 16.67. Where nothing finite arrived the sum stays 0 and
// the output keeps what it held, NaN from the constructor unless something was pasted. Without
// blending there is nothing to do.
void Compositor::finish() {
  if (acc_.empty()) return;
  for (std::size_t k = 0; k < wsum_.size(); ++k)
    if (wsum_[k] > 0.0f) out_[k] = acc_[k] / wsum_[k];
}

// Sets the box to one value and leaves the rest of the mask as it was.
void fill_mask(std::span<std::uint8_t> out, std::int64_t height, std::int64_t width, const Box& box,
               std::uint8_t value, std::string_view who) {
  check_box(box, height, width, who);
  if (out.size() != static_cast<std::size_t>(height * width)) throw ValueError("mask has the wrong size");
  for (std::int64_t r = box.y.lo; r < box.y.hi; ++r)
    std::fill_n(out.data() + r * width + box.x.lo, box.x.size(), value);
}

// `box` is in image coordinates, and (oy, ox) is the image position of the answer's first cell.
// Pixels outside the box are not touched.
void place_mask(std::span<std::uint8_t> out, std::int64_t height, std::int64_t width, const Box& box,
                std::int64_t oy, std::int64_t ox, std::span<const std::uint8_t> answer, std::int64_t ah,
                std::int64_t aw, std::string_view who) {
  check_box(box, height, width, who);
  check_answer(box, oy, ox, ah, aw, who);
  if (out.size() != static_cast<std::size_t>(height * width)) throw ValueError("mask has the wrong size");
  if (answer.size() != static_cast<std::size_t>(ah * aw)) throw ValueError(named(who, "mask answer size"));
  for (std::int64_t r = box.y.lo; r < box.y.hi; ++r) {
    // With the box at (10, 5), the grid at (8, 3) and an answer 20 wide, reading starts at 2 * 20
    // + 2 = 42.
    const std::uint8_t* src = answer.data() + (r - oy) * aw + (box.x.lo - ox);
    std::uint8_t* dst = out.data() + r * width + box.x.lo;
    // Any nonzero answer is stored as 1.
    for (std::int64_t c = 0; c < box.x.size(); ++c) dst[c] = src[c] != 0;
  }
}

// Replaces the output values in the box, where add_residual adds to them. A single-band answer is
// repeated over all output bands.
void place_residual(std::span<float> out, std::int64_t height, std::int64_t width, std::int64_t bands,
                    const Box& box, std::int64_t oy, std::int64_t ox, const FrameView& a, std::string_view who) {
  check_box(box, height, width, who);
  // Together with the box check this also rules out a negative answer height or width, so the size
  // product below starts from valid factors.
  check_answer(box, oy, ox, a.height, a.width, who);
  if (!(a.bands == 1 || a.bands == bands))
    throw ValueError(named(who, "residual frame has " + std::to_string(a.bands) + " bands, expected 1 or " +
                                    std::to_string(bands)));
  if (a.data.size() != static_cast<std::size_t>(a.height * a.width * a.bands))
    throw ValueError(named(who, "residual frame data do not match its shape"));
  if (out.size() != static_cast<std::size_t>(height * width * bands))
    throw ValueError("residual output has the wrong size");
  const auto nb = static_cast<std::size_t>(bands), ab = static_cast<std::size_t>(a.bands);
  for (std::int64_t r = box.y.lo; r < box.y.hi; ++r)
    for (std::int64_t c = box.x.lo; c < box.x.hi; ++c) {
      const float* src = a.data.data() + static_cast<std::size_t>((r - oy) * a.width + (c - ox)) * ab;
      float* dst = out.data() + static_cast<std::size_t>(r * width + c) * nb;
      for (std::size_t b = 0; b < nb; ++b) dst[b] = src[ab == 1 ? 0 : b];
    }
}

// Copies scattered cells: `at` gives the position in `out`, `local` the matching position in
// `answer`. The local indices are checked up front, the output positions only as the loop reaches
// them.
void sample_mask(std::span<std::uint8_t> out, std::size_t rows, std::size_t cols, const Selection& r,
                 const Selection& c, std::span<const std::uint8_t> answer, std::int64_t ah, std::int64_t aw,
                 std::string_view who) {
  if (out.size() != rows * cols) throw ValueError("mask has the wrong size");
  if (answer.size() != static_cast<std::size_t>(ah * aw)) throw ValueError(named(who, "mask answer size"));
  check_locals(r, ah, "row", who);
  check_locals(c, aw, "column", who);
  for (std::size_t a = 0; a < r.size(); ++a) {
    if (r.at[a] >= rows) throw ValueError("mask row position out of range");
    for (std::size_t b = 0; b < c.size(); ++b) {
      if (c.at[b] >= cols) throw ValueError("mask column position out of range");
      out[r.at[a] * cols + c.at[b]] = answer[static_cast<std::size_t>(r.local[a] * aw + c.local[b])] != 0;
    }
  }
}

void mark(std::span<std::uint8_t> out, std::size_t rows, std::size_t cols, const Selection& r, const Selection& c,
          std::uint8_t value) {
  if (out.size() != rows * cols) throw ValueError("mask has the wrong size");
  // Positions outside the grid are skipped silently, whereas sample_mask throws for them.
  for (const std::size_t i : r.at)
    for (const std::size_t j : c.at)
      if (i < rows && j < cols) out[i * cols + j] = value;
}

// Writes a chunk's per-frame flags into the frames of `t`; `offset` is the place in `series` that
// belongs to t.lo.
void place_series(std::span<std::uint8_t> out, Span t, std::int64_t offset, std::span<const std::uint8_t> series,
                  std::string_view who) {
  if (t.lo < 0 || t.lo > t.hi || t.hi > static_cast<std::int64_t>(out.size()))
    throw ValueError(named(who, "time bounds " + span_text(t) + " leave the " + std::to_string(out.size()) +
                                    " frames"));
  if (offset < 0) throw ValueError(named(who, "time bounds start before the chunk's frames"));
  const auto len = static_cast<std::int64_t>(series.size());
  // A short series fills only the frames it covers. With 5 entries, offset 3 and a span of 4
  // frames, k is 2 and the last two frames keep their old flags. An offset past the end clamps to
  // 0 and writes nothing.
  const std::int64_t k = std::clamp<std::int64_t>(len - offset, 0, t.size());
  for (std::int64_t i = 0; i < k; ++i) out[static_cast<std::size_t>(t.lo + i)] = series[static_cast<std::size_t>(offset + i)] != 0;
}

}  // namespace quorlib::mosaic
