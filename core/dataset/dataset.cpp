/*
 * Opens a chunked container and answers reads by decoding the chunks that meet the request and
 * merging their values. The constructor validates grid, dates and band count, so later code can
 * index by them. A read checks its arguments, sizes its output against the memory budget, fills it
 * with NaN, then walks the chunks in grid order and fetches a field through the cache just for
 * those that contribute. With zero overlaps the answers go to the output unweighted; otherwise a
 * Blender merges them. Sampling turns its points into weighted pixels, reads those and blends the
 * answers once more.
 */
#include "dataset/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "dataset/blend.hpp"
#include "format/qrva_container.hpp"
#include "zip/reader.hpp"

namespace quorlib::dataset {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A negative value would wrap to a huge count, so the result must not be used before the input has
// been range-checked.
std::size_t to_size(std::int64_t v) { return static_cast<std::size_t>(v); }

// With both overlaps 0 each trained span equals its core span, so feather weights would all be 1
// and the reads can skip the Blender.
bool no_halo(const ChunkGrid& g) { return g.overlap() == 0 && g.t_overlap() == 0; }

// Takes global coordinates, like the spans it compares them with. The three axis weights multiply:
// a pixel inside the core on two axes and at 2/3 on the third weighs 2/3, one at 2/3 on two axes
// weighs 4/9.
double chunk_weight(const ChunkExtent& c, std::int64_t f, std::int64_t r, std::int64_t col) {
  return feather_weight(f, c.t.lo, c.t.hi, c.et.lo, c.et.hi) * feather_weight(r, c.y.lo, c.y.hi, c.ey.lo, c.ey.hi) *
         feather_weight(col, c.x.lo, c.x.hi, c.ex.lo, c.ex.hi);
}

}  // namespace

std::shared_ptr<FieldCache> make_field_cache(CacheLimits limits) {
  return std::make_shared<FieldCache>(limits, [](const reader::ChunkField& f) { return f.resident_bytes(); });
}

Dataset::Dataset(const std::string& path, DatasetSpec spec, std::string source, std::shared_ptr<FieldCache> cache)
    : Dataset(std::make_unique<zip::ZipReader>(path), std::move(spec), std::move(source), std::move(cache)) {}

Dataset::Dataset(std::unique_ptr<zip::ZipReader> archive, DatasetSpec spec, std::string source,
                 std::shared_ptr<FieldCache> cache)
    : zip_(std::move(archive)),
      bands_(spec.bands),
      use_log_(spec.use_log),
      time_(std::move(spec.time)),
      source_(std::move(source)),
      cache_(std::move(cache)) {
  // The null checks come first because the grid lookup below dereferences the archive, and cache()
  // and the loads dereference the cache.
  if (!zip_) throw ValueError("dataset needs an archive");
  if (!cache_) throw ValueError("dataset needs a chunk cache");
  if (bands_ < 1) throw ValueError("dataset must have at least one band, got " + std::to_string(bands_));
  const std::uint64_t budget = static_cast<std::uint64_t>(memory_budget_bytes());
  // The lookup gives the grid each chunk file's unpacked size from the archive's entry info, so no
  // chunk data is read here. An absent entry returns nullopt, which the grid turns into an error
  // naming the manifest entry.
  grid_ = ChunkGrid::build(spec.grid, [&](std::string_view name) -> std::optional<std::uint64_t> {
    const zip::EntryInfo* info = zip_->find(name);
    if (!info) return std::nullopt;
    // Loading unpacks a chunk file whole, so one larger than the budget is refused when the
    // dataset opens rather than at the first read.
    if (info->uncompressed_size > budget)
      throw ValueError("chunk file '" + std::string(name) + "' is " + std::to_string(info->uncompressed_size) +
                       " bytes, more than the memory budget");
    return info->uncompressed_size;
  });
  // The count must match the frames because load() slices this list by frame number. Parsing every
  // date now makes a malformed one fail on opening, whichever chunk it belongs to.
  if (!time_.values.empty()) {
    if (static_cast<std::int64_t>(time_.values.size()) != grid_.frames())
      throw ValueError("dataset has " + std::to_string(grid_.frames()) + " frames but " +
                       std::to_string(time_.values.size()) + " time values");
    for (const std::string& v : time_.values) reader::parse_meta_date(v, "dataset 'time.values' entry");
  }
  check_first_chunk_bands();
  const auto chunks = grid_.chunks();
  // True for a single chunk whose trained span is the entire cube; load() picks the time scaling
  // from it. A lone chunk that covers just part of the cube is treated like one of a tiled
  // container.
  one_chunk_ = chunks.size() == 1 && chunks[0].et == Span{0, grid_.frames()} &&
               chunks[0].ey == Span{0, grid_.height()} && chunks[0].ex == Span{0, grid_.width()};
}

Dataset::~Dataset() = default;

// Reads are sized by the declared band count before any chunk is loaded, so
// it is held against the model of the first chunk (its head alone) when the
// dataset opens; the others are checked as they load.
void Dataset::check_first_chunk_bands() const {
  // A manifest with a chunk grid may list no chunks at all; there is then no model to compare
  // with.
  if (grid_.chunks().empty()) return;
  const std::string& file = grid_.chunk(0).file;
  std::int64_t held = 0;
  try {
    held = reader::chunk_model_bands(format::peek_chunk_meta(*zip_, file));
  } catch (const BadArchiveError&) {
    // This handler stands first so that an archive error leaves with its own type, even where it
    // would also match a handler below. The others become ValueError with the file name in front.
    throw;
  } catch (const ValueError& e) {
    throw ValueError(file + ": " + e.what());
  } catch (const TypeError& e) {  // a malformed blob, not a wrong argument
    throw ValueError(file + ": " + e.what());
  } catch (const KeyError& e) {
    throw ValueError(file + ": " + e.what());
  }
  if (held != bands_)
    throw ValueError("the dataset declares " + std::to_string(bands_) + " bands, but the model of its chunk " + file +
                     " has " + std::to_string(held));
}

void Dataset::close() noexcept {
  // The flag is raised before the archive is closed, so a load that starts afterwards stops at its
  // own test and does not reach the archive.
  closed_ = true;
  zip_->close();
}

// The source keeps equal chunk ids of different containers apart when several datasets share one
// cache.
CacheKey Dataset::key(std::size_t chunk) const { return {source_, grid_.chunk(chunk).id}; }

// Does the work of a cache miss: reads the chunk file and builds its field from the blob and the
// chunk's trained span. It bypasses the cache, so callers go through field() instead.
FieldPtr Dataset::load(std::size_t chunk) const {
  if (closed_.load()) throw RuntimeError("dataset is closed");
  const ChunkExtent& c = grid_.chunk(chunk);
  const std::vector<std::byte> blob = zip_->read(c.file);
  try {
    reader::ChunkSpan span;
    span.frames = c.et.size();
    // The dates cover the trained span, halo included, because local frame 0 is et.lo. With a core
    // of frames [10, 20) and t_overlap 2 in a longer cube, dates 8 to 21 are passed. The slice
    // stays in range since the constructor matched the date count to the frames.
    if (!time_.values.empty())
      span.timestamps.assign(time_.values.begin() + c.et.lo, time_.values.begin() + c.et.hi);
    span.global_start = time_.global_start;
    span.global_end = time_.global_end;
    span.calendar = time_.calendar;
    span.use_log = use_log_;
    span.height = c.ey.size();
    span.width = c.ex.size();
    span.bands = bands_;
    span.scale = one_chunk_ ? reader::TimeScale::clamped : reader::TimeScale::segment;
    return std::make_shared<const reader::ChunkField>(blob, span);
  } catch (const ValueError& e) {
    // Model errors do not know which chunk they came from, so the file name is added here. Errors
    // of the archive read above are outside this try block and pass unchanged.
    throw ValueError(c.file + ": " + e.what());
  }
}

FieldPtr Dataset::field(std::size_t chunk) const {
  return cache_->get_or_load(key(chunk), [&] { return load(chunk); });
}

// Looks in the cache alone and never triggers a load, so it also works after close().
FieldPtr Dataset::resident(std::size_t chunk) const { return cache_->find(key(chunk)); }

std::size_t Dataset::prefetch(std::span<const std::size_t> chunks) const {
  // The returned pointers are dropped, so it is up to the cache to keep the fields. A failing load
  // ends the loop with its exception, and a chunk listed twice counts twice.
  for (const std::size_t c : chunks) field(c);
  return chunks.size();
}

// Accepts frames in any order and with repeats; the reads below give each listed position its own
// output.
void Dataset::check_frames(std::span<const std::int64_t> frames) const {
  for (const std::int64_t f : frames)
    if (f < 0 || f >= grid_.frames())
      throw IndexError("time index " + std::to_string(f) + " out of range for " + std::to_string(grid_.frames()) +
                       " frames");
}

void Dataset::check_bands(std::span<const std::int64_t> bands) const {
  for (const std::int64_t b : bands)
    if (b < 0 || b >= bands_)
      throw IndexError("band index " + std::to_string(b) + " out of range for " + std::to_string(bands_) + " bands");
}

std::string Dataset::image_text() const {
  return "the " + std::to_string(grid_.height()) + " x " + std::to_string(grid_.width()) + " image";
}

std::pair<Span, Span> Dataset::pixel_window(std::int64_t col_off, std::int64_t row_off, std::int64_t width,
                                            std::int64_t height) const {
  // The ends are optional: empty means the sum overflowed, and the test below must see that before
  // it dereferences them. Offsets (col 10, row 2) with width 5 and height 3 give rows [2, 5) and
  // columns [10, 15). A zero-sized window is valid, even at the image's edge.
  const auto col_end = checked_add(col_off, width), row_end = checked_add(row_off, height);
  if (col_off < 0 || row_off < 0 || width < 0 || height < 0 || !col_end || !row_end || *col_end > grid_.width() ||
      *row_end > grid_.height())
    throw IndexError("window (col_off " + std::to_string(col_off) + ", row_off " + std::to_string(row_off) +
                     ", width " + std::to_string(width) + ", height " + std::to_string(height) + ") is outside " +
                     image_text());
  return {Span{row_off, *row_end}, Span{col_off, *col_end}};
}

// What a read holds besides its output: each chunk's answers (at most one
// output's worth) and, where chunks overlap, the blend's sums (a double and
// a float per value, a count and a weight per pixel).
std::size_t Dataset::read_values(std::size_t pixels, std::size_t bands, std::string_view what) const {
  const auto p = static_cast<std::int64_t>(pixels), b = static_cast<std::int64_t>(bands);
  const std::int64_t values = checked_size({p, b}, what);
  const bool blended = !no_halo(grid_);
  const std::optional<std::int64_t> value_bytes = checked_mul(values, blended ? 20 : 8);
  const std::optional<std::int64_t> pixel_bytes = checked_mul(p, blended ? 12 : 0);
  // An overflow in either product or in the sum leaves this empty, so one test covers all three
  // before the budget check.
  const std::optional<std::int64_t> bytes =
      value_bytes && pixel_bytes ? checked_add(*value_bytes, *pixel_bytes) : std::nullopt;
  if (!bytes) throw ValueError(std::string(what) + " is too large: its size overflows");
  require_within_budget(*bytes, what);
  // Returns the count of values, not bytes; callers compare it with the length of their output.
  return to_size(values);
}

std::size_t Dataset::window_values(std::size_t frames, Span y, Span x, std::size_t bands) const {
  // Equal bounds pass, so an empty window is allowed and yields 0 values; reversed bounds are
  // refused, which keeps the sizes below from going negative.
  if (y.lo < 0 || x.lo < 0 || y.hi > grid_.height() || x.hi > grid_.width() || y.lo > y.hi || x.lo > x.hi)
    throw IndexError("window rows [" + std::to_string(y.lo) + ", " + std::to_string(y.hi) + "), cols [" +
                     std::to_string(x.lo) + ", " + std::to_string(x.hi) + ") is outside " + image_text());
  const std::int64_t pixels = checked_size({static_cast<std::int64_t>(frames), y.size(), x.size()}, "the window read");
  return read_values(to_size(pixels), bands, "the window read");
}

std::size_t Dataset::point_values(std::size_t points, std::size_t frames, std::size_t bands) const {
  const std::int64_t pixels =
      checked_size({static_cast<std::int64_t>(points), static_cast<std::int64_t>(frames)}, "the point read");
  return read_values(to_size(pixels), bands, "the point read");
}

std::size_t Dataset::sample_values(std::size_t points, std::size_t frames, std::size_t bands, bool bilinear) const {
  // Each point reads up to four pixels, then blends them into its own.
  const std::int64_t pixels = checked_size({static_cast<std::int64_t>(points), bilinear ? 5 : 2}, "the point read");
  (void)point_values(to_size(pixels), frames, bands);
  // This product cannot overflow, because the larger one with 2 or 5 pixels per point has just
  // been checked.
  return points * frames * bands;
}

void Dataset::read_window(std::span<const std::int64_t> frames, Span y, Span x, std::span<const std::int64_t> band_list,
                          const reader::ReadOptions& options, std::span<float> out) const {
  check_frames(frames);
  check_bands(band_list);
  const std::size_t nb = band_list.size(), h = to_size(y.size()), w = to_size(x.size());
  // Rejects spans outside the image, so h and w above must not be used before this call.
  const std::size_t values = window_values(frames.size(), y, x, nb);
  const std::size_t pixels = frames.size() * h * w;
  if (out.size() != values) throw ValueError("window output has the wrong size");
  // Pixels that no chunk covers keep this NaN on the direct path.
  std::fill(out.begin(), out.end(), kNaN);
  if (pixels == 0 || nb == 0) return;

  const bool direct = no_halo(grid_);
  std::optional<Blender> blend;
  if (!direct) blend.emplace(pixels, nb);
  std::vector<float> buf;
  for (std::size_t ci = 0; ci < grid_.chunks().size(); ++ci) {
    const ChunkExtent& c = grid_.chunk(ci);
    const Span ry = c.ey.intersect(y), rx = c.ex.intersect(x);
    // Chunks that miss the window or all the frames are skipped before field() is called, so they
    // are not loaded for nothing.
    if (ry.lo >= ry.hi || rx.lo >= rx.hi) continue;
    // picked holds positions in the caller's frame list and local the matching frame numbers
    // inside the chunk. A frame listed twice is picked twice and fills both places.
    std::vector<std::size_t> picked;
    std::vector<std::int64_t> local;
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (c.et.contains(frames[i])) picked.push_back(i), local.push_back(frames[i] - c.et.lo);
    if (picked.empty()) continue;
    const FieldPtr f = field(ci);
    const std::size_t rh = to_size(ry.size()), rw = to_size(rx.size());
    const reader::Window local_window{ry.lo - c.ey.lo, ry.hi - c.ey.lo, rx.lo - c.ex.lo, rx.hi - c.ex.lo};
    if (direct) {
      // Each pixel is its one chunk's value: decoded straight into the output.
      std::vector<std::size_t> offsets(picked.size());
      // Each offset is where the chunk's first value for that frame lands in the output; rows then
      // follow at a stride of w * nb. For h=4, w=5, nb=2, list position 1, and a chunk starting 1
      // row and 2 columns into the window, it is ((1*4 + 1)*5 + 2)*2 = 54.
      for (std::size_t i = 0; i < picked.size(); ++i)
        offsets[i] = ((picked[i] * h + to_size(ry.lo - y.lo)) * w + to_size(rx.lo - x.lo)) * nb;
      f->read_window_into(local, local_window, band_list, options,
                          reader::ChunkField::WindowTarget{out, offsets, w * nb});
      continue;
    }
    // Holds this chunk's answer as (picked frames, rh, rw, nb). The vector is reused, so its
    // memory can serve the next chunk too.
    buf.assign(picked.size() * rh * rw * nb, 0.0f);
    f->read_window(local, local_window, band_list, options, buf);
    for (std::size_t i = 0; i < picked.size(); ++i)
      for (std::size_t r = 0; r < rh; ++r) {
        const std::int64_t gr = ry.lo + static_cast<std::int64_t>(r);
        // Counts pixels, not values, because the Blender is addressed by pixel; src, in contrast,
        // is scaled by nb.
        const std::size_t row_base = (picked[i] * h + to_size(gr - y.lo)) * w + to_size(rx.lo - x.lo);
        const float* src = buf.data() + ((i * rh + r) * rw) * nb;
        for (std::size_t col = 0; col < rw; ++col) {
          const double wgt = chunk_weight(c, frames[picked[i]], gr, rx.lo + static_cast<std::int64_t>(col));
          blend->add(row_base + col, wgt, std::span<const float>(src + col * nb, nb));
        }
      }
  }
  if (blend) blend->finish(out);
}

void Dataset::read_pixels(std::span<const std::int64_t> frames, std::span<const std::int64_t> rows,
                          std::span<const std::int64_t> cols, std::span<const std::int64_t> band_list,
                          const reader::ReadOptions& options, std::span<float> out) const {
  check_frames(frames);
  check_bands(band_list);
  if (rows.size() != cols.size()) throw ValueError("rows and cols differ in length");
  for (std::size_t k = 0; k < rows.size(); ++k)
    if (rows[k] < 0 || rows[k] >= grid_.height() || cols[k] < 0 || cols[k] >= grid_.width())
      throw IndexError("pixel (" + std::to_string(rows[k]) + ", " + std::to_string(cols[k]) + ") is outside " +
                       image_text());
  const std::size_t nb = band_list.size(), nf = frames.size();
  const std::size_t values = point_values(rows.size(), nf, nb);
  const std::size_t pixels = rows.size() * nf;
  if (out.size() != values) throw ValueError("point output has the wrong size");
  std::fill(out.begin(), out.end(), kNaN);
  if (pixels == 0 || nb == 0) return;

  // The chunk loop is the outer one, so each chunk's field is fetched at most once per call,
  // however the points are ordered.
  const bool direct = no_halo(grid_);
  std::optional<Blender> blend;
  if (!direct) blend.emplace(pixels, nb);
  std::vector<std::int64_t> lf, lr, lc;
  std::vector<std::size_t> slot;
  std::vector<double> weight;
  std::vector<float> buf;
  for (std::size_t ci = 0; ci < grid_.chunks().size(); ++ci) {
    const ChunkExtent& c = grid_.chunk(ci);
    // These lists run in parallel: entry j is one (frame, row, column) request in chunk
    // coordinates, with its output pixel in slot. weight is filled only when blending.
    lf.clear(), lr.clear(), lc.clear(), slot.clear(), weight.clear();
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (!c.ey.contains(rows[k]) || !c.ex.contains(cols[k])) continue;
      for (std::size_t i = 0; i < nf; ++i) {
        if (!c.et.contains(frames[i])) continue;
        lf.push_back(frames[i] - c.et.lo);
        lr.push_back(rows[k] - c.ey.lo);
        lc.push_back(cols[k] - c.ex.lo);
        // Output pixels are ordered by point, then frame: with 3 frames, point 2 at list position
        // 1 goes to slot 7.
        slot.push_back(k * nf + i);
        if (!direct) weight.push_back(chunk_weight(c, frames[i], rows[k], cols[k]));
      }
    }
    if (slot.empty()) continue;
    const FieldPtr f = field(ci);
    buf.assign(slot.size() * nb, 0.0f);
    f->read_points(lf, lr, lc, band_list, options, buf);
    for (std::size_t j = 0; j < slot.size(); ++j) {
      const std::span<const float> v(buf.data() + j * nb, nb);
      if (direct)
        std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(slot[j] * nb));
      else
        blend->add(slot[j], weight[j], v);
    }
  }
  if (blend) blend->finish(out);
}

void Dataset::sample(std::span<const std::int64_t> frames, std::span<const double> rows, std::span<const double> cols,
                     std::span<const std::int64_t> band_list, bool bilinear, const reader::ReadOptions& options,
                     std::span<float> out) const {
  if (rows.size() != cols.size()) throw ValueError("rows and cols differ in length");
  const std::size_t k = rows.size(), nf = frames.size(), nb = band_list.size();
  if (out.size() != sample_values(k, nf, nb, bilinear)) throw ValueError("sample output has the wrong size");
  std::fill(out.begin(), out.end(), kNaN);
  // A point that fails the range test below adds no pixels, so its output remains NaN.
  const double H = static_cast<double>(grid_.height()), W = static_cast<double>(grid_.width());
  // Each point reads up to four pixels with weights; `owner` maps them back.
  std::vector<std::int64_t> pr, pc;
  std::vector<std::size_t> owner;
  std::vector<double> pw;
  for (std::size_t p = 0; p < k; ++p) {
    const double r = rows[p], c = cols[p];
    if (!(r >= 0.0 && r < H && c >= 0.0 && c < W)) continue;  // also refuses NaN
    if (!bilinear) {
      pr.push_back(static_cast<std::int64_t>(std::floor(r)));
      pc.push_back(static_cast<std::int64_t>(std::floor(c)));
      owner.push_back(p);
      pw.push_back(1.0);
      continue;
    }
    // Subtracting 0.5 moves from pixel edges to pixel centres. Row 2.75 gives fr=2.25, so r0=2 and
    // ar=0.25: row 2 gets 0.75 and row 3 gets 0.25. Within half a pixel of the border the clamp
    // leaves the edge pixel alone to answer. The range test above ensures H and W are at least 1,
    // as clamp needs.
    const double fr = std::clamp(r - 0.5, 0.0, H - 1.0), fc = std::clamp(c - 0.5, 0.0, W - 1.0);
    const std::int64_t r0 = static_cast<std::int64_t>(std::floor(fr)), c0 = static_cast<std::int64_t>(std::floor(fc));
    const double ar = fr - static_cast<double>(r0), ac = fc - static_cast<double>(c0);
    for (int dr = 0; dr < 2; ++dr)
      for (int dc = 0; dc < 2; ++dc) {
        const double wgt = (dr ? ar : 1.0 - ar) * (dc ? ac : 1.0 - ac);
        const std::int64_t rr = std::min<std::int64_t>(r0 + dr, grid_.height() - 1);
        const std::int64_t cc = std::min<std::int64_t>(c0 + dc, grid_.width() - 1);
        // A neighbour with weight 0 is not requested, which spares reads and possibly a chunk
        // load; the base pixel is always kept.
        if (wgt <= 0.0 && (dr || dc)) continue;
        pr.push_back(rr);
        pc.push_back(cc);
        owner.push_back(p);
        pw.push_back(wgt);
      }
  }
  std::vector<float> values(pr.size() * nf * nb);
  // Called even when no point is inside the cube, so a bad frame or band index is still refused.
  read_pixels(frames, pr, pc, band_list, options, values);
  Blender blend(k * nf, nb);
  // Neighbours are blended separately for each frame. If the pixel with weight 0.375 of 0.375,
  // 0.375, 0.125, 0.125 is masked, the mean is taken over the remaining 0.625.
  for (std::size_t j = 0; j < pr.size(); ++j)
    for (std::size_t i = 0; i < nf; ++i)
      blend.add(owner[j] * nf + i, std::max(pw[j], 1e-300),
                std::span<const float>(values.data() + (j * nf + i) * nb, nb));
  blend.finish(out);
}

}  // namespace quorlib::dataset
