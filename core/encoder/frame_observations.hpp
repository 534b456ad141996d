// The observation counts of a streaming run over a caller's own source: the
// frames the run reads, counted through the one observation rule (its
// defaults: a non-finite value is a gap of its band, a pixel without a
// finite band is nodata), each frame once however often it is read again.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "raster/values.hpp"
#include "values/observation.hpp"

namespace quorlib::encoder {

// The rule's counts of `values` (pixels x `bands` values, band-fastest),
// worked through a bounded buffer whatever their number. ValueError for a
// band count that is not positive or values that are not whole pixels.
values::ObservationCounts count_frame_values(raster::RawValues values, std::int64_t bands);

// The counts of one run; add() may be called from any thread.
class FrameObservations {
 public:
  // `frame_count` frames of the source, `bands` values per pixel.
  FrameObservations(std::int64_t frame_count, std::int64_t bands);

  // Counts the frames of `values` (frames.size() frames one after another,
  // frame k being source frame frames[k]) that were not counted before.
  // Once every frame is counted without an observation, throws the
  // invalid-value error "no observed value in the cube". ValueError for a
  // frame number outside the source or values that are not whole frames.
  void add(std::span<const std::int64_t> frames, raster::RawValues values);

  values::ObservationCounts counts() const;
  // The warning lines of the counts so far.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t bands_;
  std::vector<bool> counted_;
  std::int64_t remaining_;
  values::ObservationCounts counts_;
};

}  // namespace quorlib::encoder
