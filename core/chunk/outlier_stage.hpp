// The outlier stage of a chunk: the sparse track of corrections stored for
// the values the field reproduces worst, in the residual section (layout
// "chunked_v1", residual/outlier_section.hpp), whose own header gives the
// grid and the frame offsets. The stage's header in the chunk metadata is
// the residual information: the stored integer type, the layout, and the
// value mode with its band steps.
//
// A section is checked whole (its header, its grid and every frame record)
// before anything of it is decompressed; its frames are then decoded only
// when a read asks for them, each from its own record, so that a read holds
// the corrections of the frames it returns and no others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chunk/grid.hpp"
#include "residual/outlier_section.hpp"
#include "residual/residual_info.hpp"

namespace quorlib::chunk {

// The corrections of one frame in physical units.
struct FrameOutliers {
  std::vector<std::int64_t> positions;  // within-frame ((y*W + x)*C + b), ascending
  std::vector<float> values;

  // The stored correction at within-frame position p, 0 when none.
  float at(std::int64_t p) const noexcept;
};

// Bytes a track holds for one correction: its position and its value.
inline constexpr std::int64_t kTrackBytesPerCorrection = sizeof(std::int64_t) + sizeof(float);

// The corrections of the frames a read asked for.
struct OutlierTrack {
  std::int64_t width = 0, bands = 0;
  std::vector<std::int64_t> frame_ids;  // the frames held, ascending, each once
  // One per held frame (empty where nothing is stored), shared with the
  // track that keeps them (StoredOutliers).
  std::vector<std::shared_ptr<const FrameOutliers>> frames;

  // The corrections of frame t, or null when the track does not hold it.
  const FrameOutliers* frame(std::int64_t t) const noexcept;
  // The stored correction of value (t, r, c, b), 0 when none is stored or
  // the track does not hold frame t. The caller checks the indices against
  // the grid.
  float correction(std::int64_t t, std::int64_t r, std::int64_t c, std::int64_t b) const noexcept;
};

// The section of a track (residual::encode_residual_section, whose errors it
// throws); residual::describe_section gives its header.
residual::EncodedResiduals write_outliers(const residual::OutlierGrid& grid, std::span<const std::int64_t> indices,
                                          std::span<const float> values, residual::ValueMode mode,
                                          std::span<const double> steps, bool perframe_on_overflow = false);

// A section checked against its header and the chunk's grid, nothing of it
// decompressed yet: its layout points into the section checked.
struct CheckedOutliers {
  residual::ResidualLayout layout;
  residual::ValueMode mode = residual::ValueMode::perframe_int16;
  std::vector<double> steps;  // one per band in the native value mode
  ChunkGrid grid;
};

// ValueError naming the entry for a header with another integer type than
// "int8" or "int16", another layout than "chunked_v1", or a native value mode
// without one band scale (or one per band); ValueError for a malformed
// section (residual::read_residual_layout: a section grid other than the
// chunk's, frame records that overlap or leave the section, a frame storing
// more corrections than it has values). Nothing is decompressed.
CheckedOutliers check_outliers(std::span<const std::byte> section, const residual::ResidualInfo& header,
                               const ChunkGrid& grid);

// The corrections of the listed frames (any order, repeats allowed), each
// decoded from its own record; the records of other frames are not touched.
// IndexError for a frame outside the grid; ValueError for corrections of the
// listed frames beyond the memory budget (kTrackBytesPerCorrection each,
// checked before any is decoded), and for a listed frame whose payloads hold
// another count or whose positions are out of order or range. A section
// without outliers gives empty frames.
OutlierTrack read_outliers(const CheckedOutliers& checked, std::span<const std::int64_t> frames);
// check_outliers, then read_outliers of the listed frames.
OutlierTrack read_outliers(std::span<const std::byte> section, const residual::ResidualInfo& header,
                           const ChunkGrid& grid, std::span<const std::int64_t> frames);

// Every frame of a grid, 0 .. grid.frames - 1.
std::vector<std::int64_t> every_frame(const ChunkGrid& grid);

// A stored track keeps the frames it decoded when the whole track, decoded,
// holds at most this much: reads of its frames then decode each once.
inline constexpr std::int64_t kKeptTrackBytes = std::int64_t{32} << 20;

// The outlier stage as a loaded chunk keeps it: a copy of its section, whose
// payloads stay compressed, checked when it is made (check_outliers, with
// its errors). Reads decode the frames they return (read_outliers) and no
// others; a track of at most kKeptTrackBytes keeps the frames decoded so far
// for later reads (safe to read from several threads at once, and in a child
// of fork). Movable, not copyable (the checked layout points into the copy).
class StoredOutliers {
 public:
  StoredOutliers() = default;  // no section: a track of no frames
  StoredOutliers(std::span<const std::byte> section, const residual::ResidualInfo& header, const ChunkGrid& grid);
  StoredOutliers(StoredOutliers&&) noexcept = default;
  StoredOutliers& operator=(StoredOutliers&&) noexcept = default;
  StoredOutliers(const StoredOutliers&) = delete;
  StoredOutliers& operator=(const StoredOutliers&) = delete;

  // read_outliers of the listed frames, with its errors (frames kept from
  // earlier reads are not decoded again).
  OutlierTrack read(std::span<const std::int64_t> frames) const;
  // Where runs of the listed frames (in their order) end that each hold at
  // most `cap` bytes as a track, by the counts their records state: the end
  // index of each run, the last frames.size(). A frame whose own corrections
  // hold more is a run of its own. A read that holds one run's track at a
  // time holds at most that much. IndexError for a frame outside the track.
  std::vector<std::size_t> runs(std::span<const std::int64_t> frames, std::int64_t cap) const;
  // Bytes held: the section, its frame records and, for a track that keeps
  // its decoded frames, all of them as they will be once read.
  std::size_t bytes() const noexcept;

 private:
  struct Kept;
  std::vector<std::byte> section_;
  CheckedOutliers checked_;
  std::shared_ptr<Kept> kept_;  // null when the track is too large to keep
};

}  // namespace quorlib::chunk
