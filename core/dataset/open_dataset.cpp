/*
 * Turns requests against an open chunked dataset (frame and band selections, pixel windows, world
 * points and boxes, times) into plans of checked indices, then runs those plans against the shared
 * core. The plan functions resolve indices and place world coordinates through the inverse
 * transform, and have the core size the result before they return; the matching read overload
 * takes the plan and fills the caller's buffer. Reads and plans enter through decoding(), which
 * refuses a closed dataset or a mode without a decoder. The free functions do the index and
 * geometry work and hold no state. The dataset object shares its closed flag, source name and
 * model cache between its methods, and close() is final.
 */
#include "dataset/open_dataset.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/grid_transform.hpp"
#include "common/text.hpp"
#include "format/date_text.hpp"
#include "raster/crs_text.hpp"
#include "zip/reader.hpp"

namespace quorlib::dataset {
namespace {

// An empty frame list means no limit in time. Otherwise the test uses the trained time span, halo
// included, so a chunk counts even when a frame lies only in its temporal halo.
bool meets(const ChunkExtent& c, std::span<const std::int64_t> frames) {
  if (frames.empty()) return true;
  return std::any_of(frames.begin(), frames.end(), [&](std::int64_t f) { return c.et.contains(f); });
}

}  // namespace

// ------------------------------------------------------------ selections

Index resolve_indices(const IndexRequest& request, std::int64_t count, std::string_view what) {
  // Order and duplicates of the request are kept, and an empty list gives an empty result. A
  // single bad index fails the whole request.
  Index out;
  if (request.all) {
    for (std::int64_t i = 0; i < count; ++i) out.push_back(i);
    return out;
  }
  out.reserve(request.values.size());
  for (const std::int64_t i : request.values) {
    // Negative indices count from the end: with count 10, -1 becomes 9, while -11 becomes -1 and
    // is refused, as is 10.
    const std::int64_t j = i < 0 ? i + count : i;
    if (j < 0 || j >= count)
      throw IndexError(std::string(what) + " " + std::to_string(i) + " out of range for " + std::to_string(count));
    out.push_back(j);
  }
  return out;
}

std::int64_t pixel_int(double v, std::string_view what) {
  // NaN has to go first, because std::clamp lets it through and casting it to an integer is
  // undefined. Infinities are fine: they clamp to the limit. The cast truncates towards zero, so
  // -0.5 becomes 0; callers that need floor or ceil apply it before calling.
  if (std::isnan(v)) throw ValueError(std::string(what) + " must be numbers, not nan");
  constexpr double kLimit = 9223372036854774784.0;  // the largest double below 2^63
  return static_cast<std::int64_t>(std::clamp(v, -kLimit, kLimit));
}

// Returns an empty string when the mode can decode here, otherwise the reason it cannot. The
// constructor stores that text and decoding() throws it later, so a dataset in a CUDA mode still
// opens; an unknown mode throws at once.
std::string missing_decoder(std::string_view mode) {
  if (mode == "native_cpu" || mode == "native_wgpu") return {};
  if (mode == "native_cuda") return "mode 'native_cuda' needs the CUDA field decoder, which this build does not include";
  if (mode == "tcnn_cuda")
    return "mode 'tcnn_cuda' needs a CUDA device and the tiny-cuda-nn extension, which this build does not include";
  throw ValueError("unknown mode " + text::python_repr(mode) +
                   "; expected 'native_cpu', 'native_wgpu', 'native_cuda' or 'tcnn_cuda'");
}

// ---------------------------------------------------------- world places

std::vector<double> world_points(std::span<const double> values, std::span<const std::int64_t> shape, bool* one_point,
                                 std::string_view refusal) {
  const auto refuse = [&] { return ValueError(std::string(refusal)); };
  if (shape.empty()) throw refuse();
  const bool one = shape.size() == 1;
  // Passing one_point also turns on the strict shape check: only [2] or [k, 2] is accepted.
  // Without it, only the number of values has to fit the first dimension.
  if (one_point) {
    *one_point = one;
    if (!(shape.size() == 2 && shape[1] == 2) && !(one && shape[0] == 2)) throw refuse();
  }
  // A flat shape is one point, not a count: [2] gives k = 1 and needs 2 values, [3, 2] gives k = 3
  // and needs 6.
  const std::size_t k = one ? 1 : static_cast<std::size_t>(shape[0]);
  if (values.size() != 2 * k) throw refuse();
  return {values.begin(), values.end()};
}

// Gives a span only for two whole, finite numbers. The limit of 9.0e15 stays below 2^53, where
// doubles still hold every integer exactly. The order of the two bounds is not checked here.
std::optional<Span> integer_span(std::span<const double> bounds) {
  if (bounds.size() != 2) return std::nullopt;
  for (double x : bounds)
    if (!std::isfinite(x) || x != std::floor(x) || std::fabs(x) > 9.0e15) return std::nullopt;
  return Span{static_cast<std::int64_t>(bounds[0]), static_cast<std::int64_t>(bounds[1])};
}

namespace {

PixelOf inverse_of(const std::optional<Affine>& t) {
  if (!t) throw ValueError("the dataset has no transform: world coordinates cannot be placed");
  const std::optional<PixelOf> inverse = PixelOf::of({t->a, t->b, t->c, t->d, t->e, t->f});
  if (!inverse) throw ValueError("the dataset's transform is not invertible");
  return *inverse;
}

}  // namespace

PixelPlaces world_to_pixel(const std::optional<Affine>& t, std::span<const double> xs, std::span<const double> ys) {
  // Inverting before the loop means a missing or singular transform throws even for an empty list
  // of points.
  const PixelOf pixel_of = inverse_of(t);
  PixelPlaces p;
  p.rows.resize(xs.size());
  p.cols.resize(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // Positions stay fractional and may lie outside the image; callers floor them to find the
    // pixel. There must be at least as many ys as xs.
    const auto [col, row] = pixel_of(xs[i], ys[i]);
    p.cols[i] = col;
    p.rows[i] = row;
  }
  return p;
}

PlaneBox world_box_to_pixels(const std::optional<Affine>& t, const std::array<double, 4>& bbox) {
  return pixel_box(inverse_of(t), bbox);
}

namespace {

// A pixel position within a millionth of a pixel of a pixel edge, that edge:
// a box drawn on pixel edges of a pixel size that binary fractions do not
// hold (0.00833 degrees, 28.5 m) maps a rounding off them, which floor and
// ceil would turn into a row or column more.
double snapped_to_edge(double position) {
  // For example 12.0000004 becomes 12, so ceil gives 12 and not 13, while 12.3 is left alone.
  const double edge = std::nearbyint(position);
  return std::abs(position - edge) <= 1e-6 ? edge : position;
}

}  // namespace

std::array<std::int64_t, 4> bbox_window(const std::optional<Affine>& t, const std::array<double, 4>& b,
                                        std::int64_t width, std::int64_t height) {
  // This throws when there is no transform, which is what allows t to be dereferenced further
  // down. The result is ordered column, row, column, row.
  const PlaneBox p = world_box_to_pixels(t, b);
  const char* what = "bbox";
  // Low edges are floored and high edges ceiled, so partly covered pixels are included: columns
  // 2.3 to 5.1 become [2, 6), a width of 4.
  auto c0 = pixel_int(std::floor(snapped_to_edge(p[0])), what), r0 = pixel_int(std::floor(snapped_to_edge(p[1])), what);
  auto c1 = pixel_int(std::ceil(snapped_to_edge(p[2])), what), r1 = pixel_int(std::ceil(snapped_to_edge(p[3])), what);
  // A box within the raster's bounds reads the pixels of the image it spans:
  // the box of a rotated grid's footprint spans pixel positions beyond the
  // image around it. A box beyond the bounds, or one that meets no pixel of
  // the image (a corner of a rotated grid's bounds), keeps its window, which
  // is refused as outside the image.
  const PlaneBox bounds = world_box({t->a, t->b, t->c, t->d, t->e, t->f},
                                    {0.0, 0.0, static_cast<double>(width), static_cast<double>(height)});
  // The min and max let the box's corners come in either order.
  if (std::min(b[0], b[2]) >= bounds[0] && std::min(b[1], b[3]) >= bounds[1] && std::max(b[0], b[2]) <= bounds[2] &&
      std::max(b[1], b[3]) <= bounds[3]) {
    const auto held = [](std::int64_t v, std::int64_t n) { return std::clamp<std::int64_t>(v, 0, n); };
    // The clamped window is used only if it keeps at least one pixel on both axes. At width 100,
    // columns [-3, 8) become [0, 8), but [-7, -2) would collapse to [0, 0), so the window stays as
    // it was.
    if (held(c0, width) < held(c1, width) && held(r0, height) < held(r1, height)) {
      c0 = held(c0, width), c1 = held(c1, width);
      r0 = held(r0, height), r1 = held(r1, height);
    }
  }
  // The sizes are -1 (refused as a window) when they overflow.
  const auto size = [](std::int64_t lo, std::int64_t hi) {
    // Both ends may have been clamped near the 64-bit limits by pixel_int, so a plain subtraction
    // could overflow, for example for an infinite box.
    std::int64_t n = 0;
    return __builtin_sub_overflow(hi, lo, &n) ? std::int64_t{-1} : n;
  };
  return {c0, r0, size(c0, c1), size(r0, r1)};
}

std::int64_t nearest_frame(double t_norm, std::int64_t frames) {
  // Maps [0, 1] onto the first to the last frame, with halves rounded up: with 11 frames, 0.25
  // gives 2.5 and so frame 3. Values outside the range go to the nearest end, and a single frame
  // is always 0.
  return frames > 1 ? std::llround(std::clamp(t_norm, 0.0, 1.0) * static_cast<double>(frames - 1)) : 0;
}

// Tests the trained spans, so a point near a border also selects neighbours whose halo covers it.
// Results are in manifest order.
std::vector<std::size_t> chunks_at(const ChunkGrid& g, const PixelPlaces& places, std::span<const std::int64_t> frames) {
  std::vector<std::size_t> out;
  for (std::size_t ci = 0; ci < g.chunks().size(); ++ci) {
    const ChunkExtent& c = g.chunk(ci);
    if (!meets(c, frames)) continue;
    for (std::size_t i = 0; i < places.rows.size(); ++i) {
      const double r = places.rows[i], col = places.cols[i];
      // Places that are not finite select nothing; casting them to an integer would be undefined.
      if (!(std::isfinite(r) && std::isfinite(col))) continue;
      // Floor, not truncation: a row of -0.4 must become -1 and miss the image, where a plain cast
      // would put it in row 0.
      if (c.ey.contains(static_cast<std::int64_t>(std::floor(r))) &&
          c.ex.contains(static_cast<std::int64_t>(std::floor(col)))) {
        out.push_back(ci);
        // One hit is enough, and stopping here keeps each chunk in the list at most once.
        break;
      }
    }
  }
  return out;
}

std::vector<std::size_t> chunks_in_box(const ChunkGrid& g, const PlaneBox& pixels, std::span<const std::int64_t> frames) {
  std::vector<std::size_t> out;
  // std::max(0.0, NaN) is 0 and std::min(width, NaN) is width, so without this test a box of NaNs
  // would select the whole grid.
  if (std::isnan(pixels[0])) return out;
  // Clipping to the grid while still in doubles keeps infinite or huge edges within what the casts
  // below can hold.
  const double c0 = std::max(0.0, std::floor(pixels[0]));
  const double r0 = std::max(0.0, std::floor(pixels[1]));
  const double c1 = std::min(static_cast<double>(g.width()), std::ceil(pixels[2]));
  const double r1 = std::min(static_cast<double>(g.height()), std::ceil(pixels[3]));
  if (!(r0 < r1 && c0 < c1)) return out;
  // The lookup covers the full time range, because the frames may be scattered; meets then drops
  // chunks that hold none of them.
  for (const std::size_t ci : g.touching(Span{0, g.frames()},
                                         Span{static_cast<std::int64_t>(r0), static_cast<std::int64_t>(r1)},
                                         Span{static_cast<std::int64_t>(c0), static_cast<std::int64_t>(c1)}))
    if (meets(g.chunk(ci), frames)) out.push_back(ci);
  return out;
}

// --------------------------------------------------------- chunk readers

ChunkWindow plan_chunk_window(const reader::ChunkField& f, const IndexRequest& frames,
                              const std::optional<std::array<double, 4>>& window, const IndexRequest& bands) {
  ChunkWindow p;
  p.frames = resolve_indices(frames, f.frames(), "frames");
  p.bands = resolve_indices(bands, f.bands(), "bands");
  p.window = {0, f.height(), 0, f.width()};
  if (window) {
    const char* what = "window (y0, y1, x0, x1)";
    const auto& w = *window;
    // The order here is y0, y1, x0, x1 with end positions, unlike the offset and size form that
    // plan_read takes.
    p.window = {pixel_int(w[0], what), pixel_int(w[1], what), pixel_int(w[2], what), pixel_int(w[3], what)};
  }
  // No result is kept and the field is const, so this call matters only for refusing a bad plan by
  // throwing.
  f.window_values(p.frames, p.window, p.bands);
  return p;
}

std::int64_t local_frame(const reader::ChunkField& f, std::int64_t frame) {
  // Negative frames are refused here, not counted from the end as in resolve_indices.
  if (frame < 0 || frame >= f.frames())
    throw IndexError("frame " + std::to_string(frame) + " out of range for " + std::to_string(f.frames()));
  return frame;
}

json::Object describe_chunk(const reader::ChunkField& f, const ChunkExtent& e, const std::optional<Affine>& transform) {
  json::Value moved = nullptr;
  if (transform) {
    const Affine& s = *transform;
    // The field covers the trained span, so its grid starts at the halo's corner and not the
    // core's: a core from column 256 with a halo of 8 starts at column 248.
    const auto t = derived_grid({s.a, s.b, s.c, s.d, s.e, s.f}, static_cast<double>(e.ex.lo), static_cast<double>(e.ey.lo));
    moved = json::Array(t.begin(), t.end());
  }
  const auto pair = [](auto lo, auto hi) { return json::Value(json::Array{json::Value(lo), json::Value(hi)}); };
  json::Array range;
  for (std::size_t b = 0; b < f.data_min().size(); ++b) range.push_back(pair(f.data_min()[b], f.data_max()[b]));
  const json::Value& head = f.chunk_meta();
  // The fallback applies only when the key is absent or the metadata is not an object; a key
  // stored as null stays null.
  const auto of_head = [&](std::string_view key, json::Value fallback) {
    const json::Value* v = head.is_object() ? head.as_object().find(key) : nullptr;
    return v ? *v : fallback;
  };
  return json::Object{
      {"t_norms", json::Array(f.t_norms().begin(), f.t_norms().end())},
      {"shape", json::Array{f.frames(), f.height(), f.width(), f.bands()}},
      {"n_bands", f.bands()},
      {"data_range", std::move(range)},
      {"use_log", f.use_log()},
      {"transform", std::move(moved)},
      {"norm_mode", of_head("norm_mode", 3)},
      {"local_xyz_params", of_head("local_xyz_params", nullptr)},
      {"local_planar_params", of_head("local_planar_params", nullptr)},
      {"global_start_date", format::iso_date_text(f.time_range().start.to_string())},
      {"global_end_date", format::iso_date_text(f.time_range().end.to_string())},
      {"chunk_id", json::Array(e.id.begin(), e.id.end())},
      {"extent", json::Array{pair(e.et.lo, e.et.hi), pair(e.ey.lo, e.ey.hi), pair(e.ex.lo, e.ex.hi)}},
  };
}

// ------------------------------------------------------------- the dataset

OpenDataset::OpenDataset(std::unique_ptr<zip::ZipReader> archive, DatasetSpec spec, std::string source,
                         Options options)
    : mode_(std::move(options.mode)),
      decoder_missing_(missing_decoder(mode_)),
      source_(std::move(source)),
      own_cache_(!options.pool),
      cache_(options.pool ? std::move(options.pool) : make_field_cache({options.max_cached_readers, std::nullopt})),
      transform_(options.transform),
      crs_(options.crs && !options.crs->empty() ? std::move(options.crs) : std::nullopt) {
  // Uses source_ because the source argument has already been moved from. The core and this object
  // must hold the same source text and cache, since resident_ids and close look up entries by that
  // source.
  core_ = std::make_shared<Dataset>(std::move(archive), std::move(spec), source_, cache_);
}

const Dataset& OpenDataset::core() const {
  // The closed flag is tested first, so use after close() gives this error whatever the decoder
  // state.
  if (closed_.load() || !core_) throw RuntimeError("dataset is closed");
  return *core_;
}

const Dataset& OpenDataset::decoding() const {
  const Dataset& c = core();
  if (!decoder_missing_.empty()) throw RuntimeError(decoder_missing_);
  return c;
}

std::size_t OpenDataset::chunk_of(const ChunkId& id) const {
  // An index into the grid's chunk list is returned, not the id; the other methods and the cache
  // key lookup take that index.
  const auto i = decoding().grid().find(id);
  if (!i) throw KeyError("no chunk with id " + id_text(id) + " in the manifest");
  return *i;
}

std::vector<ChunkId> OpenDataset::resident_ids() const {
  std::vector<ChunkId> out;
  // A closed dataset reports no residents instead of throwing.
  if (closed_.load()) return out;
  for (const CacheKey& k : cache_->keys(source_))
    if (core_->grid().find(k.id)) out.push_back(k.id);
  return out;
}

FieldPtr OpenDataset::resident(std::size_t chunk, bool remove) const {
  // Neither path loads anything. A lookup leaves the eviction order and hit count alone; a removal
  // also cancels the claim of a load still running, so its result is not kept.
  const CacheKey k = core_->key(chunk);
  return remove ? cache_->erase(k) : cache_->find(k);
}

std::size_t OpenDataset::set_max_cached_readers(std::int64_t n) {
  // Checked before the pool test, so a bad limit throws even where it would have no effect.
  if (n < 1 || n > 256) throw ValueError("max_cached_readers must be between 1 and 256, got " + std::to_string(n));
  // A pool passed in is shared, so one dataset does not change its limit and reports nothing
  // released.
  if (!own_cache_) return 0;
  return cache_->set_max_entries(static_cast<std::size_t>(n));
}

WindowPlan OpenDataset::plan_read(const IndexRequest& time, std::string_view time_name, const IndexRequest& bands,
                                  const std::optional<std::array<double, 4>>& window) const {
  const Dataset& core = decoding();
  const ChunkGrid& g = core.grid();
  WindowPlan p;
  p.y = {0, g.height()};
  p.x = {0, g.width()};
  if (window) {
    const char* what = "window (col_off, row_off, width, height)";
    const auto& w = *window;
    // The request gives column before row, but pixel_window returns the row span first.
    std::tie(p.y, p.x) =
        core.pixel_window(pixel_int(w[0], what), pixel_int(w[1], what), pixel_int(w[2], what), pixel_int(w[3], what));
  }
  p.bands = resolve_indices(bands, core.bands(), "bands");
  // Sized before the frame list exists.
  if (time.all) core.window_values(static_cast<std::size_t>(g.frames()), p.y, p.x, p.bands.size());
  p.frames = resolve_indices(time, g.frames(), time_name);
  p.one_frame = !time.all && time.scalar;
  // Run again with the resolved count, which is the only size check for an explicit list of
  // frames.
  core.window_values(p.frames.size(), p.y, p.x, p.bands.size());
  return p;
}

void OpenDataset::read(const WindowPlan& p, const reader::ReadOptions& options, std::span<float> out) const {
  // Goes through decoding() again, so a dataset closed between planning and reading throws here.
  decoding().read_window(p.frames, p.y, p.x, p.bands, options, out);
}

SeriesPlan OpenDataset::plan_series(std::array<double, 2> rowcol, const IndexRequest& bands) const {
  const Dataset& core = decoding();
  SeriesPlan p;
  // The request is row first. Fractions are cut off, so row 12.7 reads row 12.
  p.rows = {pixel_int(rowcol[0], "rowcol")};
  p.cols = {pixel_int(rowcol[1], "rowcol")};
  p.bands = resolve_indices(bands, core.bands(), "bands");
  // Sized for one place over all frames before the frame list is built.
  core.point_values(1, static_cast<std::size_t>(core.grid().frames()), p.bands.size());
  p.frames = resolve_indices(IndexRequest::every(), core.grid().frames(), "time");
  return p;
}

void OpenDataset::read(const SeriesPlan& p, const reader::ReadOptions& options, std::span<float> out) const {
  decoding().read_pixels(p.frames, p.rows, p.cols, p.bands, options, out);
}

Index OpenDataset::query_frames(const TimeRequest& time) const {
  const Dataset& core = decoding();
  // Only whole-frame requests are resolved by index. Interpolated times are placed on the time
  // axis instead, and give the frames they draw on.
  if (!time.interpolate) return resolve_indices(time.indices, core.grid().frames(), "time");
  if (time.all) return {};  // every frame: no chunk is left out by time
  return frames_of(place_times(time.entries, core.time_axis(), core.grid().frames()));
}

QueryPlan OpenDataset::plan_query(std::span<const double> points, bool one_point, const TimeRequest& time,
                                  const IndexRequest& bands) const {
  const Dataset& core = decoding();
  QueryPlan q;
  q.one_point = one_point;
  const std::size_t k = points.size() / 2;
  std::vector<double> xs(k), ys(k);
  // Points arrive interleaved as x0, y0, x1, y1, so six values make three points.
  for (std::size_t i = 0; i < k; ++i) xs[i] = points[2 * i], ys[i] = points[2 * i + 1];
  q.places = world_to_pixel(transform_, xs, ys);
  q.in_time = time.interpolate;
  q.bands = resolve_indices(bands, core.bands(), "bands");
  // Sized before any list exists: a query in time reads the two frames
  // around each of its times.
  const std::int64_t every = core.grid().frames();
  // The two kinds of time request keep their own "all" flag, and only the one in use may be read.
  const bool all = q.in_time ? time.all : time.indices.all;
  if (all) core.sample_values(k, static_cast<std::size_t>(every), q.bands.size(), false);
  if (q.in_time) {
    if (time.all) {
      // Asking for every frame in an interpolated query becomes one exact frame entry per frame,
      // so the read has a single path for times.
      for (std::int64_t f = 0; f < every; ++f) q.entries.push_back(TimeEntry::frame(f));
    } else {
      q.entries = time.entries;
      q.one_time = time.scalar;
    }
  } else {
    q.frames = resolve_indices(time.indices, every, "time");
    q.one_time = !time.indices.all && time.indices.scalar;
  }
  const std::size_t nt = q.times();
  // The interpolated case counts two frames per time: 5 times are sized as 10 frames.
  core.sample_values(k, q.in_time ? 2 * nt : nt, q.bands.size(), false);
  return q;
}

void OpenDataset::read(const QueryPlan& q, std::span<float> out) const {
  const Dataset& core = decoding();
  if (q.in_time)
    sample_times(core, q.entries, q.places.rows, q.places.cols, q.bands, reader::ReadOptions{}, out);
  else
    core.sample(q.frames, q.places.rows, q.places.cols, q.bands, false, reader::ReadOptions{}, out);
}

WindowPlan OpenDataset::plan_extract(const ExtractRequest& r, const IndexRequest& bands) const {
  const Dataset& core = decoding();
  // With neither t_idx nor t_norm, the first frame is read; t_idx wins when both are given.
  IndexRequest t = IndexRequest::listed({0}, true);
  if (r.t_idx)
    t = *r.t_idx;
  else if (r.t_norm)
    t = IndexRequest::listed({nearest_frame(*r.t_norm, core.grid().frames())}, true);
  std::optional<std::array<double, 4>> window;
  const auto as_window = [](std::int64_t c, std::int64_t row, std::int64_t w, std::int64_t h) {
    return std::array<double, 4>{static_cast<double>(c), static_cast<double>(row), static_cast<double>(w),
                                 static_cast<double>(h)};
  };
  // The first place given wins, in the order window, bbox, rowcol, latlng. With none of them the
  // window stays empty and plan_read takes the whole plane.
  if (r.window) {
    window = r.window;
  } else if (r.bbox) {
    const auto w = bbox_window(transform_, *r.bbox, core.grid().width(), core.grid().height());
    window = as_window(w[0], w[1], w[2], w[3]);
  } else if (r.rowcol) {
    // Row and column are swapped here, because a window starts with the column.
    window = as_window(pixel_int((*r.rowcol)[1], "rowcol"), pixel_int((*r.rowcol)[0], "rowcol"), 1, 1);
  } else if (r.latlng) {
    const auto [lat, lng] = *r.latlng;
    // Without a CRS the coordinates are taken as the transform's own, with longitude as x and
    // latitude as y.
    const std::array<double, 2> world = crs_ ? raster::latlng_to_crs(raster::SpatialRef(*crs_), lat, lng)
                                             : std::array<double, 2>{lng, lat};
    const std::array<double, 1> x{world[0]}, y{world[1]};
    const PixelPlaces p = world_to_pixel(transform_, x, y);
    // Floored first because pixel_int truncates: a column of -0.4 has to become -1, not pixel 0.
    window = as_window(pixel_int(std::floor(p.cols[0]), "latlng"), pixel_int(std::floor(p.rows[0]), "latlng"), 1, 1);
  }
  return plan_read(t, "t_idx", bands, window);
}

std::size_t OpenDataset::prefetch(const PrefetchRequest& r) const {
  const Dataset& core = decoding();
  // Without a time the list is empty, which the chunk selection reads as every frame.
  const Index frames = r.time ? query_frames(*r.time) : Index{};
  std::vector<std::size_t> chunks;
  // Points take precedence when a box is given too.
  if (r.points) {
    const std::vector<double>& pts = *r.points;
    const std::size_t k = pts.size() / 2;
    std::vector<double> xs(k), ys(k);
    for (std::size_t i = 0; i < k; ++i) xs[i] = pts[2 * i], ys[i] = pts[2 * i + 1];
    chunks = chunks_at(core.grid(), world_to_pixel(transform_, xs, ys), frames);
  } else if (r.bbox) {
    chunks = chunks_in_box(core.grid(), world_box_to_pixels(transform_, *r.bbox), frames);
  } else {
    throw ValueError("prefetch needs points= or bbox=");
  }
  return core.prefetch(chunks);
}

void OpenDataset::close() noexcept {
  // The exchange lets only the first caller go on, so repeated or concurrent calls do nothing.
  if (closed_.exchange(true)) return;
  if (!core_) return;
  core_->close();
  // Entries in a shared pool are left for its other users. In an own cache, running loads lose
  // their claims too, so their values reach the waiting callers but are not kept.
  if (own_cache_) cache_->erase_source(source_);
}

}  // namespace quorlib::dataset
