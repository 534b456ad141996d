/*
 * Opens one compressed chunk and evaluates its network back into pixel values. Construction splits
 * the blob into metadata and sections, builds the decoder, loads its weights and keeps the mask
 * and corrections in a shared State that the const read methods use. A read maps pixels to blocks,
 * evaluates one network row per block in parallel jobs, converts the outputs to physical units,
 * adds corrections and then writes NaN at masked pixels. Window and point reads share this path
 * and differ in how they number rows and scatter results. The time functions at the end turn
 * metadata and timestamps into the normalized frame times fed to the network, so they run before a
 * chunk is built from a ChunkSpan.
 */
#include "reader/chunk_field.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "chunk/stages.hpp"
#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/thread_pool.hpp"
#include "decoder/cpu_decoder.hpp"
#include "document/chunk_meta.hpp"
#include "field/model_config.hpp"
#include "format/chunk_blob.hpp"
#include "raster/time_axis.hpp"
#include "values/physical.hpp"

namespace quorlib::reader {
namespace {

// Rows of one job of the pool: evaluated, converted and scattered on one
// thread. Small enough to balance the threads and to keep a job's buffers in
// its core's cache.
constexpr std::int64_t kRowsPerJob = 2048;

// The corrections a read holds at once: its frames are evaluated in runs
// whose decoded corrections hold at most this much (a frame whose own hold
// more, alone), so that a read of many densely corrected frames holds one
// run's track at a time.
constexpr std::int64_t kCorrectionRunBytes = std::int64_t{32} << 20;

using chunk::dims_text;

// Gives null both for a missing key and for a value that is not an object, so callers can look up
// optional metadata without testing the type first.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.as_object().find(key) : nullptr;
}

// The chunk metadata's model configuration.
const json::Value& model_config_of(const json::Value& meta) {
  // The returned reference points into meta, which must outlive it.
  const json::Value* config = member(meta, "model_config");
  if (!config) throw KeyError("chunk metadata has no 'model_config'");
  if (!config->is_object()) throw TypeError("chunk metadata 'model_config' must be an object");
  return *config;
}

// Per-band lows and highs of "train_data_range": C pairs, or one pair for all
// bands; anything else leaves values as the network gives them (0 and 1).
void read_data_range(const json::Value& meta, std::int64_t bands, std::vector<float>& lo, std::vector<float>& hi) {
  // The defaults are written first, so the early returns below leave a usable 0 to 1 range for
  // each band.
  lo.assign(static_cast<std::size_t>(bands), 0.0f);
  hi.assign(static_cast<std::size_t>(bands), 1.0f);
  const json::Value* range = member(meta, "train_data_range");
  if (!range || range->is_null()) return;
  // A missing or null range is accepted, but another type that is not a list is an error rather
  // than a reason to use the defaults.
  if (!range->is_array()) throw TypeError("chunk metadata 'train_data_range' must be a list of [min, max] pairs");
  const auto pair = [](const json::Value& p, float& a, float& b) {
    if (!p.is_array() || p.as_array().size() != 2 || !p.as_array()[0].is_number() || !p.as_array()[1].is_number())
      throw ValueError("chunk metadata 'train_data_range' entries must be [min, max] number pairs");
    a = static_cast<float>(p.as_array()[0].as_double());
    b = static_cast<float>(p.as_array()[1].as_double());
  };
  const json::Array& items = range->as_array();
  // Two entries are ambiguous: the type of the first decides. [0, 5] is one pair, giving three
  // bands lows 0, 0, 0 and highs 5, 5, 5, while [[0, 5], [1, 9]] falls through and is read as one
  // pair per band.
  if (items.size() == 2 && items[0].is_number()) {
    float a = 0, b = 1;
    pair(*range, a, b);
    std::fill(lo.begin(), lo.end(), a);
    std::fill(hi.begin(), hi.end(), b);
    return;
  }
  if (items.size() == 1) {
    float a = 0, b = 1;
    pair(items[0], a, b);
    std::fill(lo.begin(), lo.end(), a);
    std::fill(hi.begin(), hi.end(), b);
    return;
  }
  // A list whose length is neither 1 nor the band count is ignored, not rejected: three pairs for
  // a four-band model leave all bands at 0 and 1.
  if (static_cast<std::int64_t>(items.size()) != bands) return;
  for (std::size_t i = 0; i < items.size(); ++i) pair(items[i], lo[i], hi[i]);
}

}  // namespace

// Everything a chunk needs to answer reads. It lives on the heap behind s_, so moving a ChunkField
// leaves the addresses of these members unchanged. After construction the reads reach it through a
// const reference.
struct ChunkField::State {
  ChunkContext ctx;
  // Filled by the ChunkSpan constructor; with the ChunkContext constructor it keeps its default
  // value.
  TimeRange range;
  std::int64_t frames = 0, height = 0, width = 0, bands = 0;
  // The block size in pixels, then the number of blocks down and across. The network is evaluated
  // once per block and frame, not once per pixel.
  std::int64_t bh = 1, bw = 1, grid_h = 1, grid_w = 1;
  json::Value meta;
  json::Value config;
  std::vector<float> dmin, dmax;
  std::vector<float> weights;
  std::unique_ptr<values::PhysicalConversion> conversion;
  std::unique_ptr<decoder::CpuDecoder> decoder;
  chunk::ChunkMask mask;
  bool has_residuals = false;
  chunk::StoredOutliers outliers;  // the residual section, checked, when has_residuals

  // The checks below run before indices are used, since the reads index arrays with them directly.
  // Negative values are refused too, because a cast to an unsigned size would turn them into huge
  // offsets.
  void check_frame(std::int64_t t) const {
    if (t < 0 || t >= frames)
      throw IndexError("frame " + std::to_string(t) + " is outside the chunk's " + std::to_string(frames) + " frames");
  }
  void check_pixel(std::int64_t r, std::int64_t c) const {
    if (r < 0 || r >= height || c < 0 || c >= width)
      throw IndexError("pixel (" + std::to_string(r) + ", " + std::to_string(c) + ") is outside the chunk's " +
                       dims_text(height, width) + " grid");
  }
  // Windows are half open, so y0 == y1 or x0 == x1 is accepted as an empty window and y1 may equal
  // the height.
  void check_window(const Window& w) const {
    if (w.y0 < 0 || w.x0 < 0 || w.y1 > height || w.x1 > width || w.y0 > w.y1 || w.x0 > w.x1)
      throw IndexError("window rows [" + std::to_string(w.y0) + ", " + std::to_string(w.y1) + ") x columns [" +
                       std::to_string(w.x0) + ", " + std::to_string(w.x1) + ") is outside the chunk's " +
                       dims_text(height, width) + " grid");
  }
  void check_bands(std::span<const std::int64_t> list) const {
    for (const auto b : list)
      if (b < 0 || b >= bands)
        throw IndexError("band " + std::to_string(b) + " is outside the chunk's " + std::to_string(bands) + " bands");
  }
  // Evaluates n network rows in jobs of rows: rows(first, count, visit)
  // calls visit(i, frame, block row, block column) for rows first + i, i <
  // count, in order; emit(first, count, outputs) receives each job's outputs
  // in physical units (rows x output_dim), concurrently.
  template <class RowsFn, class EmitFn>
  void evaluate(std::int64_t n, RowsFn rows, EmitFn emit) const {
    const std::int64_t od = decoder->output_dim();
    // Coordinates, the field, the conversion and the scatter of a job of
    // rows on one thread (each row writes its own pixels).
    decoder->forward_rows(
        n, kRowsPerJob,
        [&](std::int64_t first, std::span<float> xyz) {
          const auto fx = static_cast<float>(grid_w), fy = static_cast<float>(grid_h);
          rows(first, static_cast<std::int64_t>(xyz.size() / 3),
               [&](std::int64_t k, std::int64_t t, std::int64_t by, std::int64_t bx) {
                 float* c = xyz.data() + 3 * k;
                 // The network takes the centre of a block as a fraction of the grid: with four
                 // blocks across, bx 0 gives 0.125 and bx 3 gives 0.875. Both this scaling and the
                 // half-block shift must agree with what the weights were fitted to.
                 c[0] = (static_cast<float>(bx) + 0.5f) / fx;
                 c[1] = (static_cast<float>(by) + 0.5f) / fy;
                 // The frame index selects its normalized time, so t must already have passed
                 // check_frame.
                 c[2] = static_cast<float>(ctx.t_norms[static_cast<std::size_t>(t)]);
               });
        },
        [&](std::int64_t first, std::span<float> out) {
          // Converted in place before the scatter, because corrections are added in physical units
          // and would be wrong on raw network outputs.
          conversion->apply_rows(out);
          emit(first, static_cast<std::int64_t>(out.size()) / od, std::span<const float>(out));
        });
  }
  // The corrections a read of the listed frames adds: those frames' alone,
  // decoded for this read; none when it adds none.
  chunk::OutlierTrack corrections(std::span<const std::int64_t> frame_list, const ReadOptions& o) const {
    // The empty track is not consulted afterwards, as finish and the window read test the same two
    // conditions before they look up a correction.
    if (!o.add_residuals || !has_residuals) return {};
    return outliers.read(frame_list);
  }
  // Where the runs of the listed frames end that a read evaluates one after
  // another, each with its own corrections (StoredOutliers::runs); one run
  // of every frame when the read adds none.
  std::vector<std::size_t> correction_runs(std::span<const std::int64_t> frame_list, const ReadOptions& o) const {
    // The braces make a vector of one element, the list's length, and not a vector of that many
    // elements. An empty list thus still gives one run, ending at 0.
    if (!o.add_residuals || !has_residuals) return {frame_list.size()};
    return outliers.runs(frame_list, kCorrectionRunBytes);
  }
  // Residuals (of the read's track) and mask on one physical value.
  float finish(float v, const chunk::OutlierTrack& track, std::int64_t t, std::int64_t r, std::int64_t c,
               std::int64_t b, const ReadOptions& o) const {
    // The mask comes after the correction, so a masked pixel ends as NaN whatever correction it
    // has.
    if (o.add_residuals && has_residuals) v += track.correction(t, r, c, b);
    if (o.apply_mask && mask.masked(t, r, c)) v = std::numeric_limits<float>::quiet_NaN();
    return v;
  }
};

ChunkField::ChunkField(std::span<const std::byte> blob, ChunkContext context) : s_(std::make_unique<State>()) {
  State& s = *s_;
  // The sections store their grids as 32-bit dimensions; no chunk is larger.
  constexpr std::int64_t kMaxDim = std::numeric_limits<std::int32_t>::max();
  // Height and width must be positive, which later code relies on: mask_points, for one, checks
  // rows against column 0.
  if (context.height <= 0 || context.width <= 0 || context.height > kMaxDim || context.width > kMaxDim ||
      static_cast<std::int64_t>(context.t_norms.size()) > kMaxDim)
    throw ValueError("chunk grid " + std::to_string(context.t_norms.size()) + "x" +
                     dims_text(context.height, context.width) + " is empty or beyond 32-bit dimensions");
  // A NaN or infinite time would go straight into the network's inputs and spoil all values of its
  // frame.
  for (const double t : context.t_norms)
    if (!std::isfinite(t)) throw ValueError("chunk frame times must be finite");
  // The number of frame times defines the number of frames; the metadata's own count is compared
  // with it further down.
  s.frames = static_cast<std::int64_t>(context.t_norms.size());
  s.height = context.height;
  s.width = context.width;
  if (!checked_product({s.frames, s.height, s.width, 4}))
    throw ValueError("chunk grid " + std::to_string(s.frames) + "x" + dims_text(s.height, s.width) + " is too large");

  format::ChunkBlobHead head = format::split_chunk_head(blob);
  // The head as the chunk records read it, with their errors.
  const document::ChunkMeta doc = document::chunk_meta_from_json(head.meta);
  // Whether a residual section is expected comes from the metadata, so it must be known before the
  // rest of the blob is split. The metadata is moved into the state only after doc has been read
  // from it.
  s.has_residuals = doc.has_residuals;
  const format::ChunkBlobSections sections = format::split_chunk_sections(blob, head.end, s.has_residuals);
  s.meta = std::move(head.meta);

  // Model configuration and decoder.
  s.config = doc.model_config;
  // The configuration is parsed here for the block size and band count, while the decoder gets the
  // same JSON as text, so both describe one model.
  const field::ModelConfig parsed = field::parse_model_config(s.config);
  s.decoder = std::make_unique<decoder::CpuDecoder>(json::dumps(s.config));
  s.bands = parsed.field.n_bands;
  // Zero in the context means the caller states no band count, and the model's own is taken.
  if (context.bands != 0 && context.bands != s.bands)
    throw ValueError("chunk model has " + std::to_string(s.bands) + " bands, the dataset " +
                     std::to_string(context.bands));
  s.bh = parsed.field.block_h;
  s.bw = parsed.field.block_w;
  // Rounded up so that a partial block at the edge counts: height 10 with blocks of 4 rows gives
  // 13 / 4 = 3 blocks. The last one covers rows 8 to 11, and the reads drop its rows 10 and 11.
  s.grid_h = (s.height + s.bh - 1) / s.bh;
  s.grid_w = (s.width + s.bw - 1) / s.bw;

  // A differing count would pair frames with the wrong times, so it is refused here.
  if (doc.train_time_range && doc.train_time_range->n_frames != s.frames)
    throw ValueError("chunk metadata 'train_time_range.n_frames' is " + std::to_string(doc.train_time_range->n_frames) +
                     " for " + std::to_string(s.frames) + " frames");

  // Needs the band count found above, and the conversion needs these ranges along with the number
  // of pixels per block, so this order must stay.
  read_data_range(s.meta, s.bands, s.dmin, s.dmax);
  s.conversion = std::make_unique<values::PhysicalConversion>(s.dmin, s.dmax, s.bh * s.bw, context.use_log);

  // The stages: weights, mask and outlier track, each by its own header.
  chunk::ChunkStages stages =
      chunk::read_stages(sections, doc, {s.frames, s.height, s.width, s.bands}, s.decoder->n_params());
  s.weights = std::move(stages.weights);
  s.decoder->load_weights(s.weights);
  s.mask = std::move(stages.mask);
  // Without an outlier stage the member stays default constructed; the reads that add corrections
  // look at has_residuals first.
  if (stages.outliers) s.outliers = std::move(*stages.outliers);
  // Moved last, since the checks and the conversion above still read from context. From here on
  // evaluate takes the frame times from the state.
  s.ctx = std::move(context);
}

// Delegates to the constructor above, which needs frame times that depend on the chunk's own
// metadata. The head is therefore split once here to get them and again by the delegated
// constructor.
ChunkField::ChunkField(std::span<const std::byte> blob, const ChunkSpan& span)
    : ChunkField(blob, [&] {
        ChunkTimes times = chunk_times(format::split_chunk_head(blob).meta, span);
        return ChunkContext{std::move(times.t_norms), span.use_log, span.height, span.width, span.bands};
      }()) {
  // ChunkContext is built without the range, so it is derived again, from the stored metadata and
  // the same span, and matches the times already in use.
  s_->range = chunk_times(s_->meta, span).range;
}

ChunkField::~ChunkField() = default;

// Finds the band count from the metadata alone, without building a decoder or reading weights, so
// it suits a caller that has yet to open the chunk.
std::int64_t chunk_model_bands(const json::Value& chunk_meta) {
  if (!chunk_meta.is_object()) throw TypeError("chunk metadata must be a JSON object");
  return field::parse_model_config(model_config_of(chunk_meta)).field.n_bands;
}
// A move leaves the source with a null s_, so it may then only be destroyed or assigned to.
ChunkField::ChunkField(ChunkField&&) noexcept = default;
ChunkField& ChunkField::operator=(ChunkField&&) noexcept = default;

std::int64_t ChunkField::frames() const noexcept { return s_->frames; }
std::int64_t ChunkField::height() const noexcept { return s_->height; }
std::int64_t ChunkField::width() const noexcept { return s_->width; }
std::int64_t ChunkField::bands() const noexcept { return s_->bands; }
std::int64_t ChunkField::block_height() const noexcept { return s_->bh; }
std::int64_t ChunkField::block_width() const noexcept { return s_->bw; }
bool ChunkField::use_log() const noexcept { return s_->ctx.use_log; }
std::span<const double> ChunkField::t_norms() const noexcept { return s_->ctx.t_norms; }
const TimeRange& ChunkField::time_range() const noexcept { return s_->range; }
const json::Value& ChunkField::chunk_meta() const noexcept { return s_->meta; }
const json::Value& ChunkField::model_config() const noexcept { return s_->config; }
std::span<const float> ChunkField::data_min() const noexcept { return s_->dmin; }
std::span<const float> ChunkField::data_max() const noexcept { return s_->dmax; }
bool ChunkField::has_mask() const noexcept { return !s_->mask.empty(); }
bool ChunkField::has_residuals() const noexcept { return s_->has_residuals; }
// True for one mask plane, which includes a chunk of a single frame with its own mask.
bool ChunkField::static_mask() const noexcept { return s_->mask.frames == 1; }
std::span<const float> ChunkField::weights() const noexcept { return s_->weights; }
std::int64_t ChunkField::output_dim() const noexcept { return s_->decoder->output_dim(); }

// Gives the decoder's raw outputs: no physical conversion, corrections or mask. Coordinates are
// expected on the scale evaluate builds, block centres as fractions of the grid and normalized
// time. With an output_dim of 12, six floats are two rows and need 24 outputs.
void ChunkField::forward(std::span<const float> coords, std::span<float> out) const {
  if (coords.size() % 3 != 0) throw ValueError("coordinates must be rows of (x, y, t)");
  if (out.size() != coords.size() / 3 * static_cast<std::size_t>(output_dim()))
    throw ValueError("output does not hold one row per coordinate row");
  s_->decoder->forward(coords, out);
}

// Validates a window read and returns its size, so both window methods call it before touching
// memory. Frames and bands may be listed repeatedly and count each time: three frames of 10 x 20
// pixels with two bands give 1200 values.
std::size_t ChunkField::window_values(std::span<const std::int64_t> frame_list, const Window& w,
                                     std::span<const std::int64_t> band_list) const {
  const State& s = *s_;
  s.check_window(w);
  s.check_bands(band_list);
  for (const auto t : frame_list) s.check_frame(t);
  return static_cast<std::size_t>(checked_size(
      {static_cast<std::int64_t>(frame_list.size()), w.rows(), w.cols(), static_cast<std::int64_t>(band_list.size())},
      "the window read"));
}

void ChunkField::read_window(std::span<const std::int64_t> frame_list, const Window& w,
                             std::span<const std::int64_t> band_list, const ReadOptions& options,
                             std::span<float> out) const {
  const std::size_t values = window_values(frame_list, w, band_list);
  const auto nf = static_cast<std::int64_t>(frame_list.size());
  const auto nb = static_cast<std::int64_t>(band_list.size());
  if (out.size() != values)
    throw ValueError("output holds " + std::to_string(out.size()) + " values for a " + std::to_string(nf) + "x" +
                     dims_text(w.rows(), w.cols()) + "x" + std::to_string(nb) + " window");
  // Describes a tightly packed frame, row, column, band array for read_window_into. Four rows of
  // five columns with two bands give a row stride of 10, a frame stride of 40 and offsets 0, 40,
  // 80 and so on.
  const std::size_t row_stride = static_cast<std::size_t>(w.cols() * nb);
  const std::size_t frame_stride = static_cast<std::size_t>(w.rows()) * row_stride;
  std::vector<std::size_t> offsets(frame_list.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = i * frame_stride;
  read_window_into(frame_list, w, band_list, options, WindowTarget{out, offsets, row_stride});
}

void ChunkField::read_window_into(std::span<const std::int64_t> frame_list, const Window& w,
                                  std::span<const std::int64_t> band_list, const ReadOptions& options,
                                  const WindowTarget& target) const {
  const State& s = *s_;
  const std::size_t values = window_values(frame_list, w, band_list);
  if (target.frame_offsets.size() != frame_list.size())
    throw ValueError("the window target needs one offset per frame");
  // Nothing to write. Going on with an empty window could make per_frame zero, by which walk
  // divides, and would make h - 1 negative in the size checks.
  if (values == 0) return;
  const auto nb = static_cast<std::int64_t>(band_list.size());
  const std::int64_t h = w.rows(), wd = w.cols();
  // Every frame's rows must lie inside the target, one after another
  // (checked arithmetic).
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  const std::size_t line = static_cast<std::size_t>(wd * nb);
  // The stride may exceed a row's length, leaving gaps for interleaved targets, but not fall short
  // of it. Frames are not compared with one another: the caller must choose offsets that keep them
  // apart, as jobs write concurrently.
  if (h > 1 && target.row_stride < line) throw ValueError("the window target's rows overlap");
  // The last row needs its own length and not a full stride: 3 rows with stride 100 and length 40
  // take 2 * 100 + 40 = 240 elements, so an offset of 1000 needs a target of at least 1240. An
  // overflow at any step leaves an empty optional and is rejected like a target that is too small.
  const std::optional<std::int64_t> last_row =
      target.row_stride <= kMax ? checked_mul(h - 1, static_cast<std::int64_t>(target.row_stride)) : std::nullopt;
  const std::optional<std::int64_t> extent =
      last_row ? checked_add(*last_row, static_cast<std::int64_t>(line)) : std::nullopt;
  for (const std::size_t offset : target.frame_offsets) {
    const std::optional<std::int64_t> end =
        extent && offset <= kMax ? checked_add(*extent, static_cast<std::int64_t>(offset)) : std::nullopt;
    if (!end || static_cast<std::size_t>(*end) > target.out.size())
      throw ValueError("the window target does not hold the window");
  }
  // The blocks the window touches, as half-open ranges. Rows 5 to 8 (y0 5, y1 9) with blocks of 4
  // give by0 = 1 and by1 = 8 / 4 + 1 = 3, so blocks 1 and 2 are evaluated whole and clipped when
  // written.
  const std::int64_t by0 = w.y0 / s.bh, by1 = (w.y1 - 1) / s.bh + 1;
  const std::int64_t bx0 = w.x0 / s.bw, bx1 = (w.x1 - 1) / s.bw + 1;
  const std::int64_t nbx = bx1 - bx0, per_frame = (by1 - by0) * nbx;
  const std::int64_t od = output_dim(), C = s.bands;
  const auto row_stride = static_cast<std::int64_t>(target.row_stride);
  float* const out = target.out.data();
  // Rows walk the window's blocks frame by frame, row by row: the position
  // of a job's first row is divided out once, the others follow by steps.
  const auto walk = [&](std::int64_t first, std::int64_t count, const auto& visit) {
    // With 6 blocks per frame, 3 across, row 10 is frame 1 with k = 4: one block row down and one
    // block to the right of the window's first block. A job can start and end anywhere, even
    // across frames.
    std::int64_t fi = first / per_frame, k = first % per_frame;
    std::int64_t by = by0 + k / nbx, bx = bx0 + k % nbx;
    for (std::int64_t i = 0; i < count; ++i) {
      visit(i, fi, by, bx);
      if (++bx == bx1) {
        bx = bx0;
        if (++by == by1) {
          by = by0;
          ++fi;
        }
      }
    }
  };
  const bool residuals = options.add_residuals && s.has_residuals;
  const bool mask = options.apply_mask && !s.mask.empty();
  // The listed frames run by run, each run with the corrections of its
  // frames alone (each listed frame's found once).
  std::size_t begin = 0;
  // Each end is exclusive and serves as the next run's begin.
  for (const std::size_t end : s.correction_runs(frame_list, options)) {
    const std::span<const std::int64_t> part = frame_list.subspan(begin, end - begin);
    const chunk::OutlierTrack track = s.corrections(part, options);
    std::vector<const chunk::FrameOutliers*> listed(residuals ? part.size() : 0);
    // Looked up once per listed frame, not per pixel. The pointers come from track, so it has to
    // stay alive until evaluate returns.
    for (std::size_t i = 0; i < listed.size(); ++i) listed[i] = track.frame(part[i]);
    // evaluate numbers each run's rows from zero. Adding base turns them back into positions in
    // the whole list, so fi indexes frame_list and the target's offsets directly, while listed,
    // which covers this run alone, needs fi - begin.
    const std::int64_t base = static_cast<std::int64_t>(begin) * per_frame;
    s.evaluate(
        static_cast<std::int64_t>(part.size()) * per_frame,
        [&](std::int64_t first, std::int64_t count, const auto& visit) {
          walk(base + first, count, [&](std::int64_t i, std::int64_t fi, std::int64_t by, std::int64_t bx) {
            visit(i, frame_list[static_cast<std::size_t>(fi)], by, bx);
          });
        },
        [&](std::int64_t first, std::int64_t count, std::span<const float> values) {
          // Repeats the walk used for the inputs, so output row i belongs to the same frame and
          // block as input row i. Changing one walk without the other would put values at the
          // wrong pixels.
          walk(base + first, count, [&](std::int64_t i, std::int64_t fi, std::int64_t by, std::int64_t bx) {
            const std::int64_t t = frame_list[static_cast<std::size_t>(fi)];
            const chunk::FrameOutliers* corrected =
                residuals ? listed[static_cast<std::size_t>(fi) - begin] : nullptr;
            const float* row = values.data() + i * od;
            float* const frame_out = out + target.frame_offsets[static_cast<std::size_t>(fi)];
            const std::int64_t y_first = by * s.bh, x_first = bx * s.bw;
            // Clips the block to the window, which also drops the part of an edge block that lies
            // beyond the grid.
            for (std::int64_t y = std::max(y_first, w.y0); y < std::min(y_first + s.bh, w.y1); ++y)
              for (std::int64_t x = std::max(x_first, w.x0); x < std::min(x_first + s.bw, w.x1); ++x) {
                // A network row holds the block's pixels row by row, with the bands of a pixel
                // together. In 2 x 4 blocks with three bands, the pixel one down and two across
                // has slot 6, and its band 1 is at 6 * 3 + 1 = 19.
                const std::int64_t slot = (y - y_first) * s.bw + (x - x_first);
                float* dst = frame_out + (y - w.y0) * row_stride + (x - w.x0) * nb;
                // The mask has no band axis, so one lookup serves all bands of the pixel.
                const bool nodata = mask && s.mask.masked(t, y, x);
                for (std::int64_t j = 0; j < nb; ++j) {
                  const std::int64_t b = band_list[static_cast<std::size_t>(j)];
                  float v = row[slot * C + b];
                  // Corrections are indexed over the full frame and not the window: width 100,
                  // three bands, y 2, x 5 and band 1 give (2 * 100 + 5) * 3 + 1 = 616.
                  if (corrected) v += corrected->at((y * s.width + x) * C + b);
                  dst[j] = nodata ? std::numeric_limits<float>::quiet_NaN() : v;
                }
              }
          });
        });
    begin = end;
  }
}

// Entry k of the three lists together names one point, and its bands go to out[k * nb] onwards.
// Each point evaluates its whole block, so points that share a block and frame evaluate it again.
void ChunkField::read_points(std::span<const std::int64_t> frame_list, std::span<const std::int64_t> rows,
                             std::span<const std::int64_t> cols, std::span<const std::int64_t> band_list,
                             const ReadOptions& options, std::span<float> out) const {
  const State& s = *s_;
  if (frame_list.size() != rows.size() || rows.size() != cols.size())
    throw ValueError("point frames, rows and columns differ in count");
  s.check_bands(band_list);
  // Checked up front, since the frames index the listed flags below and a failure midway would
  // leave out partly written.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    s.check_frame(frame_list[k]);
    s.check_pixel(rows[k], cols[k]);
  }
  const auto n = static_cast<std::int64_t>(rows.size());
  const auto nb = static_cast<std::int64_t>(band_list.size());
  if (static_cast<std::int64_t>(out.size()) != n * nb)
    throw ValueError("output holds " + std::to_string(out.size()) + " values for " + std::to_string(n) +
                     " points of " + std::to_string(nb) + " bands");
  if (out.empty()) return;
  const std::int64_t od = output_dim(), C = s.bands;
  // The points' frames run by run (in frame order), each run with the
  // corrections of its frames alone: the points of the run's frames. With
  // one run (no corrections added, or few), every point in order.
  std::vector<std::int64_t> frames;  // the points' distinct frames, ascending, when corrections are added
  // Flags remove duplicate frames and give ascending order without a sort. The point selection
  // below depends on that order.
  if (options.add_residuals && s.has_residuals) {
    std::vector<bool> listed(static_cast<std::size_t>(s.frames), false);
    for (const std::int64_t t : frame_list) listed[static_cast<std::size_t>(t)] = true;
    for (std::size_t t = 0; t < listed.size(); ++t)
      if (listed[t]) frames.push_back(static_cast<std::int64_t>(t));
  }
  // When no corrections are added, frames is empty and the single run ends at 0. The loop still
  // runs once, and whole makes it cover all points.
  const std::vector<std::size_t> ends = s.correction_runs(frames, options);
  const bool whole = ends.size() == 1;
  std::vector<std::size_t> points;  // the points of the run, when there are several runs
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    const std::span<const std::int64_t> part = std::span<const std::int64_t>(frames).subspan(begin, end - begin);
    const chunk::OutlierTrack track = s.corrections(part, options);
    if (!whole) {
      points.clear();
      // Comparing with the run's first and last frame is enough, because frames is ascending and
      // holds each frame the points use. For frames 2, 5, 9 with ends 2 and 3, the first run takes
      // points from 2 to 5, which can only be 2 or 5.
      for (std::size_t k = 0; k < frame_list.size(); ++k)
        if (frame_list[k] >= part.front() && frame_list[k] <= part.back()) points.push_back(k);
    }
    const auto point = [&](std::int64_t i) {
      return whole ? static_cast<std::size_t>(i) : points[static_cast<std::size_t>(i)];
    };
    s.evaluate(
        whole ? n : static_cast<std::int64_t>(points.size()),
        [&](std::int64_t first, std::int64_t count, const auto& visit) {
          for (std::int64_t i = 0; i < count; ++i) {
            const std::size_t k = point(first + i);
            visit(i, frame_list[k], rows[k] / s.bh, cols[k] / s.bw);
          }
        },
        [&](std::int64_t first, std::int64_t count, std::span<const float> values) {
          for (std::int64_t i = 0; i < count; ++i) {
            const std::size_t k = point(first + i);
            const std::int64_t t = frame_list[k], y = rows[k], x = cols[k];
            // The pixel's place within its block, matching the division that chose the block: with
            // 4 x 4 blocks, y 9 and x 6 lie in block (2, 1) at slot 1 * 4 + 2 = 6.
            const std::int64_t slot = (y % s.bh) * s.bw + x % s.bw;
            const float* row = values.data() + i * od;
            for (std::int64_t j = 0; j < nb; ++j) {
              const std::int64_t b = band_list[static_cast<std::size_t>(j)];
              // Indexed by the caller's k and not by the position in the run, so the output keeps
              // the order of the points however they were grouped, and no two jobs write the same
              // element.
              out[k * static_cast<std::size_t>(nb) + static_cast<std::size_t>(j)] =
                  s.finish(row[slot * C + b], track, t, y, x, b, options);
            }
          }
        });
    begin = end;
  }
}

// All frames and bands of one pixel, through read_points. Band b of frame t is at t * bands + b.
std::vector<float> ChunkField::pixel_series(std::int64_t row, std::int64_t col, const ReadOptions& options) const {
  const State& s = *s_;
  s.check_pixel(row, col);
  // The declarators are initialized from left to right, so frames has its size before rows and
  // cols use it.
  std::vector<std::int64_t> frames(static_cast<std::size_t>(s.frames)), rows(frames.size(), row),
      cols(frames.size(), col), bands(static_cast<std::size_t>(s.bands));
  for (std::size_t t = 0; t < frames.size(); ++t) frames[t] = static_cast<std::int64_t>(t);
  for (std::size_t b = 0; b < bands.size(); ++b) bands[b] = static_cast<std::int64_t>(b);
  std::vector<float> out(frames.size() * bands.size());
  read_points(frames, rows, cols, bands, options, out);
  return out;
}

std::int64_t ChunkField::mask_frames() const noexcept {
  if (!has_mask()) return 0;
  return static_mask() ? 1 : frames();
}

// Joins the stored mask planes: three frames of 4 x 5 give 60 flags, a static mask 20, and a chunk
// without a mask an empty vector.
std::vector<std::uint8_t> ChunkField::mask_volume() const {
  std::vector<std::uint8_t> out;
  for (std::int64_t t = 0; t < mask_frames(); ++t) {
    const auto flags = mask_window(t, {0, height(), 0, width()});
    out.insert(out.end(), flags.begin(), flags.end());
  }
  return out;
}

// Flags are row by row within the window, 1 where masked. Frame and window are checked even when
// there is no mask, and the result is then all zeros at full size.
std::vector<std::uint8_t> ChunkField::mask_window(std::int64_t frame, const Window& w) const {
  const State& s = *s_;
  s.check_frame(frame);
  s.check_window(w);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w.rows() * w.cols()), 0);
  if (s.mask.empty()) return out;
  for (std::int64_t y = w.y0; y < w.y1; ++y)
    for (std::int64_t x = w.x0; x < w.x1; ++x)
      out[static_cast<std::size_t>((y - w.y0) * w.cols() + (x - w.x0))] = s.mask.masked(frame, y, x) ? 1 : 0;
  return out;
}

// Takes the grid of all rows by all columns, unlike read_points, which pairs them: 3 rows and 4
// columns give 12 flags, with row i and column j at i * 4 + j.
std::vector<std::uint8_t> ChunkField::mask_points(std::int64_t frame, std::span<const std::int64_t> rows,
                                                  std::span<const std::int64_t> cols) const {
  const State& s = *s_;
  s.check_frame(frame);
  // Rows and columns are checked separately against index 0 of the other axis; once each is in
  // range, so is every combination.
  for (const auto r : rows) s.check_pixel(r, 0);
  for (const auto c : cols) s.check_pixel(0, c);
  std::vector<std::uint8_t> out(rows.size() * cols.size(), 0);
  if (s.mask.empty()) return out;
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < cols.size(); ++j) out[i * cols.size() + j] = s.mask.masked(frame, rows[i], cols[j]) ? 1 : 0;
  return out;
}

std::vector<std::uint8_t> ChunkField::pixel_mask_series(std::int64_t row, std::int64_t col) const {
  const State& s = *s_;
  s.check_pixel(row, col);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(s.frames), 0);
  for (std::int64_t t = 0; t < s.frames; ++t) out[static_cast<std::size_t>(t)] = s.mask.masked(t, row, col) ? 1 : 0;
  return out;
}

// Spreads one frame's sparse corrections over a dense height x width x bands array, with zero
// where nothing is stored. Positions use the same full-frame index as the window read.
std::vector<float> ChunkField::residual_frame(std::int64_t frame) const {
  const State& s = *s_;
  s.check_frame(frame);
  std::vector<float> out(static_cast<std::size_t>(s.height * s.width * s.bands), 0.0f);
  if (!s.has_residuals) return out;
  // frame is a local copy, viewed here as a list of one, so the track's first entry is the one
  // wanted.
  const chunk::OutlierTrack track = s.outliers.read(std::span<const std::int64_t>(&frame, 1));
  const chunk::FrameOutliers& fr = *track.frames.front();
  for (std::size_t k = 0; k < fr.positions.size(); ++k) out[static_cast<std::size_t>(fr.positions[k])] = fr.values[k];
  return out;
}

std::size_t ChunkField::resident_bytes() const noexcept {
  const State& s = *s_;
  // An estimate: the weights count twice, and heap memory of the JSON values and the frame times
  // is left out.
  std::size_t n = sizeof(State) + 2 * s.weights.size() * sizeof(float) + s.mask.nodata.size();
  n += (s.dmin.size() + s.dmax.size()) * sizeof(float);
  n += s.outliers.bytes();
  return n;
}

// ---------------------------------------------------------------- time

std::vector<double> frame_times(std::span<const dates::DateTime> frames, const dates::DateTime& start,
                                const dates::DateTime& end, TimeScale scale, dates::Calendar calendar) {
  std::vector<double> out;
  out.reserve(frames.size());
  // The two scales differ outside the range: the clamped one leaves each date to normalize_time,
  // while the linear one below lets dates before start go negative and dates after end exceed 1.
  if (scale == TimeScale::clamped) {
    for (const auto& d : frames) out.push_back(dates::normalize_time(d, start, end, calendar).t);
    return out;
  }
  const auto elapsed = [&](const dates::DateTime& d) {
    return static_cast<double>(dates::elapsed_microseconds(d, calendar)) / 1e6;
  };
  const double s0 = elapsed(start);
  // At least one second, so that equal or reversed ends do not divide by zero or flip the sign.
  // For a ten-day range, day 5 gives 0.5 and day 12 gives 1.2.
  const double span = std::max(elapsed(end) - s0, 1.0);
  for (const auto& d : frames) out.push_back((elapsed(d) - s0) / span);
  return out;
}

dates::DateTime parse_meta_date(std::string_view text, std::string_view what) {
  std::optional<dates::DateTime> d;
  try {
    d = raster::parse_timestamp(text);
  } catch (const ValueError&) {
  }
  // A ValueError from the parser and an empty result both end here, so the message names the field
  // and the text in either case.
  if (!d) throw ValueError(std::string(what) + " '" + std::string(text) + "' is not an ISO date-time");
  return *d;
}

TimeRange choose_time_range(const std::optional<std::string>& train_start, const std::optional<std::string>& train_end,
                            const std::optional<std::string>& global_start,
                            const std::optional<std::string>& global_end) {
  // A pair counts only when both ends are present; half a pair is passed over. A complete training
  // pair that does not parse throws instead of falling back to the global one.
  if (train_start && train_end)
    return {parse_meta_date(*train_start, "train_time_range start"), parse_meta_date(*train_end, "train_time_range end")};
  if (global_start && global_end)
    return {parse_meta_date(*global_start, "time global_start"), parse_meta_date(*global_end, "time global_end")};
  return {};
}

ChunkTimes chunk_times(const json::Value& chunk_meta, const ChunkSpan& span) {
  std::optional<std::string> train_start, train_end;
  // Parts that are missing or of another type are left unset here, and the choice of a range below
  // then falls to the next source.
  if (const json::Value* r = member(chunk_meta, "train_time_range"); r && r->is_object()) {
    if (const json::Value* v = member(*r, "start"); v && v->is_string()) train_start = v->as_string();
    if (const json::Value* v = member(*r, "end"); v && v->is_string()) train_end = v->as_string();
  }
  ChunkTimes out;
  if (span.frames < 0) throw ValueError("chunk frame count must not be negative");
  // Without timestamps the frames are spread evenly by index: five give 0, 0.25, 0.5, 0.75 and 1,
  // and a single frame gives 0 without dividing by zero. The range is still reported but does not
  // affect these times.
  if (span.timestamps.empty()) {
    out.range = choose_time_range(train_start, train_end, span.global_start, span.global_end);
    for (std::int64_t t = 0; t < span.frames; ++t)
      out.t_norms.push_back(span.frames > 1 ? static_cast<double>(t) / static_cast<double>(span.frames - 1) : 0.0);
    return out;
  }
  // Each frame needs its own timestamp, as the times are matched to frames by position.
  if (static_cast<std::int64_t>(span.timestamps.size()) != span.frames)
    throw ValueError("dataset 'time.values' has " + std::to_string(span.timestamps.size()) + " entries for the chunk's " +
                     std::to_string(span.frames) + " frames");
  std::vector<dates::DateTime> stamps;
  stamps.reserve(span.timestamps.size());
  for (const auto& text : span.timestamps) stamps.push_back(parse_meta_date(text, "dataset 'time.values' entry"));
  if (span.scale == TimeScale::clamped) {
    out.range = choose_time_range(train_start, train_end, span.global_start, span.global_end);
  } else if (train_start && train_end) {
    // On the linear scale the global range is not consulted: the training range comes first, then
    // the timestamps themselves.
    out.range = {parse_meta_date(*train_start, "train_time_range start"), parse_meta_date(*train_end, "train_time_range end")};
  } else {
    out.range = {stamps.front(), stamps.back()};
    // A single timestamp, or a last one not after the first, would give no positive length, so the
    // end becomes one day (86,400,000,000 microseconds) after the start. A single frame then gets
    // time 0.
    if (out.range.end <= out.range.start)
      out.range.end = dates::DateTime::from_microseconds(out.range.start.to_microseconds() + 86'400'000'000LL);
  }
  // Comes after the range is settled, so the reported range is the one these times were computed
  // from.
  out.t_norms = frame_times(stamps, out.range.start, out.range.end, span.scale, span.calendar);
  return out;
}

}  // namespace quorlib::reader
