/*
 * Turns a chunk's residual section into per-frame lists of corrections and looks single values up
 * in them. check_outliers validates the metadata and the layout once, and its result can then be
 * decoded for different sets of frames. StoredOutliers holds its own copy of the section and, when
 * the whole decoded track is small enough, also keeps decoded frames for its reads to share under
 * a lock. Requested frames are sorted and made distinct before decoding, because a track finds its
 * frames by binary search.
 */
#include "chunk/outlier_stage.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "common/fork_safe_mutex.hpp"

namespace quorlib::chunk {

// Needs positions in ascending order, with values running parallel to them. With positions 3 and
// 8, looking up 8 returns the second value, while looking up 5 lands on 8, does not match and
// returns 0.
float FrameOutliers::at(std::int64_t p) const noexcept {
  const auto it = std::lower_bound(positions.begin(), positions.end(), p);
  if (it == positions.end() || *it != p) return 0.0f;
  return values[static_cast<std::size_t>(it - positions.begin())];
}

// Null means the frame was not read into this track; a frame that was read but has no corrections
// gives an object with empty lists. The track shares ownership of the object, so the pointer
// should not be kept beyond it.
const FrameOutliers* OutlierTrack::frame(std::int64_t t) const noexcept {
  const auto it = std::lower_bound(frame_ids.begin(), frame_ids.end(), t);
  if (it == frame_ids.end() || *it != t) return nullptr;
  return frames[static_cast<std::size_t>(it - frame_ids.begin())].get();
}

// Bands vary fastest, then columns, then rows: with width 10 and 4 bands, row 2, column 3, band 1
// is position (2 * 10 + 3) * 4 + 1 = 93. The caller keeps r, c and b inside the grid, since column
// 10 would name the next row's first pixel.
float OutlierTrack::correction(std::int64_t t, std::int64_t r, std::int64_t c, std::int64_t b) const noexcept {
  const FrameOutliers* fr = frame(t);
  return fr ? fr->at((r * width + c) * bands + b) : 0.0f;
}

residual::EncodedResiduals write_outliers(const residual::OutlierGrid& grid, std::span<const std::int64_t> indices,
                                          std::span<const float> values, residual::ValueMode mode,
                                          std::span<const double> steps, bool perframe_on_overflow) {
  return residual::encode_residual_section(grid, indices, values, mode, steps, perframe_on_overflow);
}

// steps is filled in the native mode alone; in the other case read_outliers takes the scale stored
// with each frame.
CheckedOutliers check_outliers(std::span<const std::byte> section, const residual::ResidualInfo& info,
                               const ChunkGrid& grid) {
  CheckedOutliers out;
  out.mode = residual::value_mode_of(info);
  out.grid = grid;
  if (info.dtype != "int8" && info.dtype != "int16")
    throw ValueError("chunk metadata 'residual_info.dtype' must be 'int8' or 'int16', got '" + info.dtype + "'");
  if (info.outlier_layout != "chunked_v1")
    throw ValueError("chunk metadata 'residual_info.outlier_layout' '" + info.outlier_layout + "' is not supported");
  if (out.mode == residual::ValueMode::native) {
    if (!info.band_scales || info.band_scales->empty())
      throw ValueError("chunk metadata 'residual_info.band_scales' is required in the native value mode");
    out.steps = *info.band_scales;
    if (out.steps.size() == 1) out.steps.assign(static_cast<std::size_t>(grid.bands), out.steps[0]);
    // read_outliers indexes steps by band without a further check, so there must be exactly one
    // step per band.
    if (static_cast<std::int64_t>(out.steps.size()) != grid.bands)
      throw ValueError("chunk metadata 'residual_info.band_scales' has " + std::to_string(out.steps.size()) +
                       " values for " + std::to_string(grid.bands) + " bands");
  }
  // The header, the grid and every record, before anything is decompressed.
  out.layout = residual::read_residual_layout(
      section, info.dtype, residual::OutlierGrid{grid.frames, grid.height, grid.width, grid.bands});
  return out;
}

namespace {

// The listed frames, checked against the grid, ascending and each once.
std::vector<std::int64_t> distinct_frames(std::span<const std::int64_t> frames, const ChunkGrid& grid) {
  for (const std::int64_t t : frames)
    if (t < 0 || t >= grid.frames)
      throw IndexError("frame " + std::to_string(t) + " is outside the chunk's " + std::to_string(grid.frames) +
                       " frames");
  std::vector<std::int64_t> out(frames.begin(), frames.end());
  // std::unique drops only equal neighbours, so the sort has to come first: 5, 2, 5 becomes 2, 5,
  // 5 and then 2, 5.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

OutlierTrack read_outliers(const CheckedOutliers& checked, std::span<const std::int64_t> frames) {
  const ChunkGrid& grid = checked.grid;
  OutlierTrack track;
  track.width = grid.width;
  track.bands = grid.bands;
  track.frame_ids = distinct_frames(frames, grid);
  const residual::ResidualLayout& layout = checked.layout;
  if (!layout.has_outliers) {
    // The listed frames share one empty object, so lookups still find a frame and return 0.
    const auto empty = std::make_shared<const FrameOutliers>();
    track.frames.assign(track.frame_ids.size(), empty);
    return track;
  }
  // What the listed frames store, held against the budget before any is
  // decoded. Counts are below 2^32 and frames below 2^31: the sum fits.
  std::int64_t count = 0;
  for (const std::int64_t t : track.frame_ids) count += layout.frames[static_cast<std::size_t>(t)].count;
  require_within_budget(checked_size({count, kTrackBytesPerCorrection}, "the residual track"),
                        "reading the residual track");
  // Each frame is decoded from its own record, one at a time.
  track.frames.reserve(track.frame_ids.size());
  for (std::size_t k = 0; k < track.frame_ids.size(); ++k) {
    residual::DecodedFrame f = residual::decode_residual_frame(layout, static_cast<std::size_t>(track.frame_ids[k]));
    auto decoded = std::make_shared<FrameOutliers>();
    FrameOutliers& out = *decoded;
    out.values.resize(f.stored.size());
    for (std::size_t i = 0; i < f.stored.size(); ++i) {
      // Since bands vary fastest, the remainder is the band: position 93 with 4 bands uses
      // steps[1], and a stored 7 with a step of 0.5 becomes 3.5. The product is formed in double
      // and rounded once to float.
      const double unit = checked.mode == residual::ValueMode::native
                              ? checked.steps[static_cast<std::size_t>(f.positions[i] % grid.bands)]
                              : static_cast<double>(f.scale);
      out.values[i] = static_cast<float>(static_cast<double>(f.stored[i]) * unit);
    }
    // Moved only after the loop, which still reads the positions to find the band.
    out.positions = std::move(f.positions);
    track.frames.push_back(std::move(decoded));
  }
  return track;
}

OutlierTrack read_outliers(std::span<const std::byte> section, const residual::ResidualInfo& header,
                           const ChunkGrid& grid, std::span<const std::int64_t> frames) {
  return read_outliers(check_outliers(section, header, grid), frames);
}

std::vector<std::int64_t> every_frame(const ChunkGrid& grid) {
  // A negative frame count gives an empty list; converted directly to size_t it would ask for a
  // huge vector.
  std::vector<std::int64_t> out(static_cast<std::size_t>(std::max<std::int64_t>(grid.frames, 0)));
  for (std::size_t t = 0; t < out.size(); ++t) out[t] = static_cast<std::int64_t>(t);
  return out;
}

// The frames a small track decoded so far (null where none yet), under a
// lock that a child of fork replaces (the child forgets them: a thread of
// the parent may have been storing one).
struct StoredOutliers::Kept {
  threads::ForkSafeMutex mutex;
  // Indexed by frame number, not by place in a request. A filled slot keeps its object until a
  // fork reset clears them.
  std::vector<std::shared_ptr<const FrameOutliers>> frames;
};

namespace {

// The most a track holds once every frame is decoded; nothing when that
// overflows.
std::optional<std::int64_t> whole_track_bytes(const residual::ResidualLayout& layout) {
  const auto values = checked_mul(layout.total_count(), kTrackBytesPerCorrection);
  const auto frames = checked_mul(static_cast<std::int64_t>(layout.frames.size()),
                                  static_cast<std::int64_t>(sizeof(FrameOutliers) + 2 * sizeof(void*)));
  return values && frames ? checked_add(*values, *frames) : std::nullopt;
}

}  // namespace

// checked_ is built from the object's own section_ and not from the caller's span, so section_
// must be declared before checked_ in the class.
StoredOutliers::StoredOutliers(std::span<const std::byte> section, const residual::ResidualInfo& header,
                               const ChunkGrid& grid)
    : section_(section.begin(), section.end()), checked_(check_outliers(section_, header, grid)) {
  // kept_ stays null for a section without outliers and for a track that is too large or whose
  // size overflows; read then decodes on each call.
  if (const auto whole = whole_track_bytes(checked_.layout);
      checked_.layout.has_outliers && whole && *whole <= kKeptTrackBytes) {
    kept_ = std::make_shared<Kept>();
    kept_->frames.resize(checked_.layout.frames.size());
  }
}

// Works in two locked passes: the first collects kept frames and lists the missing ones, the
// second stores what was decoded in between. Decoding outside the lock lets other reads proceed
// meanwhile.
OutlierTrack StoredOutliers::read(std::span<const std::int64_t> frames) const {
  if (!kept_) return read_outliers(checked_, frames);
  OutlierTrack track;
  track.width = checked_.grid.width;
  track.bands = checked_.grid.bands;
  track.frame_ids = distinct_frames(frames, checked_.grid);
  track.frames.resize(track.frame_ids.size());
  std::vector<std::int64_t> missing;
  {
    const std::lock_guard lock(kept_->mutex);
    if (kept_->mutex.take_fork_reset()) kept_->frames.assign(checked_.layout.frames.size(), nullptr);
    for (std::size_t k = 0; k < track.frame_ids.size(); ++k) {
      track.frames[k] = kept_->frames[static_cast<std::size_t>(track.frame_ids[k])];
      if (!track.frames[k]) missing.push_back(track.frame_ids[k]);
    }
  }
  if (missing.empty()) return track;
  // Decoded unlocked; a frame another read kept meanwhile is taken as kept.
  OutlierTrack decoded = read_outliers(checked_, missing);
  const std::lock_guard lock(kept_->mutex);
  if (kept_->mutex.take_fork_reset()) kept_->frames.assign(checked_.layout.frames.size(), nullptr);
  // decoded.frames follows the order of missing, so m advances only at gaps. With frames 2, 5, 9
  // requested and 5 already kept, 2 takes entry 0 and 9 takes entry 1. m must advance even when
  // the slot was filled by another read.
  for (std::size_t k = 0, m = 0; k < track.frame_ids.size(); ++k) {
    if (track.frames[k]) continue;
    auto& slot = kept_->frames[static_cast<std::size_t>(track.frame_ids[k])];
    if (!slot) slot = decoded.frames[m];
    track.frames[k] = slot;
    ++m;
  }
  return track;
}

// Splits the list, in its given order, into consecutive runs and returns the end index of each.
// Three frames of 4 bytes under a cap of 8 give 2 and 3. A frame larger than the cap gets a run of
// its own, and an empty list gives the single end 0. The discarded distinct_frames call is there
// for its range check, which the indexing below relies on.
std::vector<std::size_t> StoredOutliers::runs(std::span<const std::int64_t> frames, std::int64_t cap) const {
  (void)distinct_frames(frames, checked_.grid);
  const residual::ResidualLayout& layout = checked_.layout;
  std::vector<std::size_t> ends;
  std::int64_t held = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Counts are below 2^32: a frame's bytes fit, and so does a run's sum
    // below the cap plus one frame.
    const std::int64_t bytes =
        layout.has_outliers
            ? static_cast<std::int64_t>(layout.frames[static_cast<std::size_t>(frames[i])].count) *
                  kTrackBytesPerCorrection
            : 0;
    // Without i > 0 an oversized first frame would produce an empty run before it.
    if (i > 0 && held + bytes > cap) {
      ends.push_back(i);
      held = 0;
    }
    held += bytes;
  }
  ends.push_back(frames.size());
  return ends;
}

// With kept_ set this charges the whole decoded track from the start, so the figure does not
// change as reads fill the slots.
std::size_t StoredOutliers::bytes() const noexcept {
  return section_.size() + checked_.layout.offsets.size() * sizeof(std::uint64_t) +
         checked_.layout.frames.size() * sizeof(residual::FrameRecord) + checked_.steps.size() * sizeof(double) +
         (kept_ ? static_cast<std::size_t>(whole_track_bytes(checked_.layout).value_or(0)) : 0);
}

}  // namespace quorlib::chunk
