/*
 * Answers requests for pictures, masks, pixel series and residual frames by walking the chunks in
 * layout order and combining what their hooks return. The constructor works out each chunk's
 * trained spans once; every later query uses the core spans to decide ownership and the trained
 * spans' low ends to turn global positions into local ones. A chunk is opened only after the span
 * tests pass, and before any other hook is asked about it. Answers have their declared shape
 * checked against their data before being composed into the caller's buffer, which is filled up
 * front in the mask and residual queries and managed by a Compositor in a render.
 */
#include "mosaic/render.hpp"

#include <algorithm>
#include <utility>

#include "common/checked.hpp"
#include "common/errors.hpp"

namespace quorlib::mosaic {

void require_buffer(std::initializer_list<std::int64_t> shape, std::int64_t item, std::string_view what) {
  const std::int64_t n = checked_size(shape, what);
  // An element count that fits can still overflow as bytes: 2^61 values of 4 bytes need 2^63, one
  // more than a signed 64-bit integer holds.
  const auto bytes = checked_product({n, item});
  if (!bytes) throw ValueError(std::string(what) + " is too large: its size overflows");
  require_within_budget(*bytes, what);
}

namespace {

std::string dims(std::int64_t rows, std::int64_t cols) { return std::to_string(rows) + " x " + std::to_string(cols); }

// Runs once at construction, so the queries can call these hooks without testing them. The feather
// hook is left out because render_chunk has a fallback for it.
void require_hooks(const MosaicHooks& h) {
  if (!h.open || !h.decode || !h.has_mask || !h.has_residuals || !h.mask_points || !h.mask_frame ||
      !h.mask_series || !h.residual || !h.release || !h.warn)
    throw RuntimeError("mosaic: every hook must be given");
}

// The view borrows the answer's data, so the answer must outlive it.
FrameView view_of(const FrameAnswer& a) { return {a.data, a.height, a.width, a.bands}; }

void check_frame(const FrameAnswer& a, const std::string& who) {
  const auto n = checked_product({a.height, a.width, a.bands});
  // The sign tests are needed besides the product: -2 x -3 x 1 gives 6 and would match six values.
  // The overflow test must come before the product is read.
  if (a.height < 0 || a.width < 0 || a.bands < 0 || !n || static_cast<std::size_t>(*n) != a.data.size())
    throw ValueError(who + ": residual frame does not hold " + dims(a.height, a.width) + " x " +
                     std::to_string(a.bands) + " values");
}

void check_flags(const FlagAnswer& a, const std::string& who, const char* what) {
  const auto n = checked_product({a.rows, a.cols});
  if (a.rows < 0 || a.cols < 0 || !n || static_cast<std::size_t>(*n) != a.flags.size())
    throw ValueError(who + ": " + what + " does not hold " + dims(a.rows, a.cols) + " flags");
}

}  // namespace

Mosaic::Mosaic(MosaicLayout layout, MosaicHooks hooks) : layout_(std::move(layout)), hooks_(std::move(hooks)) {
  require_hooks(hooks_);
  // blends() reads this clamped value, so a negative halo also turns blending off.
  overlap_ = std::max<std::int64_t>(layout_.overlap, 0);
  const std::int64_t t_overlap = std::max<std::int64_t>(layout_.t_overlap, 0);
  entries_.reserve(layout_.chunks.size());
  for (const MosaicChunk& c : layout_.chunks) {
    Entry e{c, "chunk " + c.label, {}, {}, {}};
    // With core frames [10, 20), a halo of 2 and 21 frames in all, the trained span is [8, 21):
    // clipped at the high end, and global frame 10 is local frame 2.
    e.et = extended_span(c.t, t_overlap, layout_.frames);
    e.ey = extended_span(c.y, overlap_, layout_.height);
    e.ex = extended_span(c.x, overlap_, layout_.width);
    entries_.push_back(std::move(e));
  }
}

void Mosaic::render(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                    const RenderOptions& options, std::span<float> out) const {
  const auto B = static_cast<std::size_t>(std::max<std::int64_t>(layout_.bands, 0));
  // An empty request returns before the size check, so no chunk is opened and `out` is left
  // untouched.
  if (rows.empty() || cols.empty()) return;
  if (out.size() != rows.size() * cols.size() * B)
    throw ValueError("mosaic: the rendered window does not hold rows x columns x bands values");
  Compositor comp(out, rows.size(), cols.size(), B, blends());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    // Time is tested against the core, not the trained span, so a frame lying only in a chunk's
    // temporal halo does not select that chunk.
    if (options.t && !e.chunk.t.contains(*options.t)) continue;
    // Space is selected by the trained span, so neighbouring chunks can both answer in their
    // shared halo, which is what blending needs.
    const Selection rs = select(rows, e.ey, e.ey.lo), cs = select(cols, e.ex, e.ex.lo);
    if (rs.empty() || cs.empty()) continue;
    hooks_.open(i);
    // The reader is given back on failure too, unless readers are retained. A failure of `open`
    // itself lies outside this block and triggers no release.
    try {
      render_chunk(i, rs, cs, rows, cols, options, comp);
    } catch (...) {
      if (!options.retain_readers) {
        try {
          hooks_.release(i);
        } catch (...) {  // the render's own error is the one to report
        }
      }
      throw;
    }
    if (!options.retain_readers) hooks_.release(i);
  }
  comp.finish();
}

// Decodes one chunk, then masks, adds residuals and composites, in that order. Masked points are
// NaN by the time residuals are added and stay NaN through the addition. A bad decode or bad
// weights end the render, whereas mask and residual errors only skip their step.
void Mosaic::render_chunk(std::size_t i, const Selection& rs, const Selection& cs, std::span<const std::int64_t> rows,
                          std::span<const std::int64_t> cols, const RenderOptions& options, Compositor& comp) const {
  const Entry& e = entries_[i];
  DecodedValues got = hooks_.decode(i, rs.local, cs.local);
  if (got.bands != layout_.bands)
    throw ValueError(e.who + ": decoded " + std::to_string(got.bands) + " bands, the dataset has " +
                     std::to_string(layout_.bands));
  const auto B = static_cast<std::size_t>(layout_.bands);
  if (got.data.size() != rs.size() * cs.size() * B)
    throw ValueError(e.who + ": decoded values do not cover " + dims(static_cast<std::int64_t>(rs.size()),
                                                                      static_cast<std::int64_t>(cs.size())) +
                     " points");
  std::span<float> values(got.data);
  // Catches only the library's Error; the chunk is still composited afterwards from the values it
  // has.
  auto step = [&](const char* what, auto&& body) {
    try {
      body();
    } catch (const Error& err) {
      hooks_.warn("Warning: " + e.chunk.label + " " + what + " step skipped: " + err.what());
    }
  };
  if (options.apply_mask && options.t && hooks_.has_mask(i))
    step("mask", [&] {
      // The hook wants a local frame: global frame 12 in a trained span starting at 8 is asked for
      // as 4.
      const auto m = hooks_.mask_points(i, *options.t - e.et.lo, rs.local, cs.local);
      if (!m) return;
      // The shape is compared as well as the count, since a 3 x 2 answer to a 2 x 3 request holds
      // six flags too but in another layout.
      if (static_cast<std::size_t>(m->rows) != rs.size() || static_cast<std::size_t>(m->cols) != cs.size())
        throw ValueError(e.who + ": decimated mask is " + dims(m->rows, m->cols) + ", expected " +
                         dims(static_cast<std::int64_t>(rs.size()), static_cast<std::int64_t>(cs.size())));
      check_flags(*m, e.who, "decimated mask");
      apply_mask(m->flags, B, values);
    });
  if (options.add_residuals && options.t && hooks_.has_residuals(i))
    step("residual", [&] {
      const auto r = hooks_.residual(i, *options.t - e.et.lo);
      if (!r) return;
      check_frame(*r, e.who);
      add_residual(view_of(*r), rs.local, cs.local, B, values, e.who);
    });
  if (blends()) {
    auto weights = [&](std::span<const std::int64_t> request, const Selection& sel, Span core, Span ext) {
      if (!hooks_.feather) return feather(request, sel, core, ext);
      std::vector<std::int64_t> pos(sel.size());
      // Gathers the selected global positions: a request {5, 40, 12} with sel.at {0, 2} gives {5,
      // 12}. The weights must come back in this order.
      for (std::size_t k = 0; k < sel.size(); ++k) pos[k] = request[sel.at[k]];
      std::vector<float> w = hooks_.feather(pos, core, ext);
      if (w.size() != sel.size())
        throw ValueError(e.who + ": " + std::to_string(w.size()) + " blending weights for " +
                         std::to_string(sel.size()) + " positions");
      return w;
    };
    const auto wy = weights(rows, rs, e.chunk.y, e.ey), wx = weights(cols, cs, e.chunk.x, e.ex);
    comp.accumulate(rs, cs, wy, wx, values);
  } else {
    comp.paste(rs, cs, values);
  }
}

// Starts from all nodata and lets each chunk covering frame t write its core box, so where boxes
// overlap the later chunk wins. Unlike in render, an error from a mask hook propagates.
void Mosaic::mask(std::int64_t t, std::span<std::uint8_t> out) const {
  const std::int64_t H = layout_.height, W = layout_.width;
  std::fill(out.begin(), out.end(), std::uint8_t{1});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.chunk.t.contains(t)) continue;
    const Box box{e.chunk.y, e.chunk.x};
    hooks_.open(i);
    const auto a = hooks_.has_mask(i) ? hooks_.mask_frame(i, t - e.et.lo) : std::nullopt;
    if (!a) {
      fill_mask(out, H, W, box, 0, e.who);
      continue;
    }
    check_flags(*a, e.who, "mask");
    // The answer covers the trained span, so its origin is that span's low corner while only the
    // core box is copied.
    place_mask(out, H, W, box, e.ey.lo, e.ex.lo, a->flags, a->rows, a->cols, e.who);
  }
}

void Mosaic::mask_points(std::optional<std::int64_t> t, std::span<const std::int64_t> rows,
                         std::span<const std::int64_t> cols, std::span<std::uint8_t> out) const {
  const std::size_t R = rows.size(), C = cols.size();
  if (out.size() != R * C) throw ValueError("mosaic: the mask does not hold rows x columns flags");
  // Without a frame the fill value is already the final answer and no chunk is opened.
  std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(t ? 1 : 0));
  if (!t) return;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.chunk.t.contains(*t)) continue;
    // The core box selects; positions are local to the trained span.
    const Selection rs = select(rows, e.chunk.y, e.ey.lo), cs = select(cols, e.chunk.x, e.ex.lo);
    if (rs.empty() || cs.empty()) continue;
    hooks_.open(i);
    // Fetches the whole frame and samples it here, using local indices into the trained span,
    // instead of calling the mask_points hook that render uses.
    const auto a = hooks_.has_mask(i) ? hooks_.mask_frame(i, *t - e.et.lo) : std::nullopt;
    if (!a) {
      mark(out, R, C, rs, cs, 0);
      continue;
    }
    check_flags(*a, e.who, "mask");
    sample_mask(out, R, C, rs, cs, a->flags, a->rows, a->cols, e.who);
  }
}

// Selects chunks by space alone; each one that owns the pixel fills its own core frames, and
// frames no chunk reaches stay nodata.
void Mosaic::pixel_mask_series(std::int64_t row, std::int64_t col, std::span<std::uint8_t> out) const {
  std::fill(out.begin(), out.end(), std::uint8_t{1});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.chunk.y.contains(row) || !e.chunk.x.contains(col)) continue;
    hooks_.open(i);
    if (!hooks_.has_mask(i)) {
      // A chunk without a mask counts as valid over its whole core; a reversed time span is
      // treated as length 0.
      const std::vector<std::uint8_t> valid(static_cast<std::size_t>(std::max<std::int64_t>(e.chunk.t.size(), 0)), 0);
      place_series(out, e.chunk.t, 0, valid, e.who);
      continue;
    }
    const FlagAnswer a = hooks_.mask_series(i, row - e.ey.lo, col - e.ex.lo);
    check_flags(a, e.who, "mask series");
    // The series starts at the trained span's first frame, so the leading halo is skipped: core
    // start 10 and trained start 8 give offset 2, and frame 10 receives series[2].
    place_series(out, e.chunk.t, e.chunk.t.lo - e.et.lo, a.flags, e.who);
  }
}

// Writes core boxes only, so halo residuals are never added twice; overlapping cores overwrite
// instead of summing. A false result leaves `out` all zeros.
bool Mosaic::residual(std::int64_t t, std::span<float> out) const {
  std::fill(out.begin(), out.end(), 0.0f);
  bool answered = false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.chunk.t.contains(t)) continue;
    hooks_.open(i);
    if (!hooks_.has_residuals(i)) continue;
    const auto a = hooks_.residual(i, t - e.et.lo);
    if (!a) continue;
    check_frame(*a, e.who);
    place_residual(out, layout_.height, layout_.width, layout_.bands, {e.chunk.y, e.chunk.x}, e.ey.lo, e.ex.lo,
                   view_of(*a), e.who);
    answered = true;
  }
  return answered;
}

}  // namespace quorlib::mosaic
