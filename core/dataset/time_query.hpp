// Values of a dataset between its frames. A query entry (a frame index, an
// instant, a date-time text or a normalised time over the dataset's global
// date range) is placed on the frame axis by its time, and its value is the
// linear blend of the two frames around it, weighted by how near it lies to
// each. An entry on a frame is that frame's value exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dataset/dataset.hpp"

namespace quorlib::dataset {

struct TimeEntry {
  enum class Kind { kIndex, kInstant, kText, kNormalised };
  Kind kind = Kind::kIndex;
  std::int64_t index = 0;       // kIndex: a frame
  std::int64_t instant_us = 0;  // kInstant: microseconds since 0001-01-01 00:00:00 UTC
  std::string text;             // kText: an ISO date-time, UTC unless it names its offset
  double t = 0.0;               // kNormalised: 0 at the global start, 1 at the global end

  static TimeEntry frame(std::int64_t index);
  static TimeEntry instant(std::int64_t instant_us);
  static TimeEntry date_text(std::string text);
  static TimeEntry normalised(double t);
};

// Where an entry lies: between frames f0 and f1 = f0 + 1 with weight w of f1
// (0 < w < 1), or on frame f0 (w = 0, f1 = f0).
struct FramePosition {
  std::int64_t f0 = 0, f1 = 0;
  double w = 0.0;
};

// An ISO date-time text ("YYYY-MM-DD", optionally "T" or a blank and
// "HH:MM[:SS[.f]]", then "Z" or an offset "+HH:MM" / "-HH:MM") as an instant
// in microseconds, UTC; absent for a text of another form.
std::optional<std::int64_t> parse_instant(std::string_view text);

// The positions of the entries on `frames` frames dated by `time` (whose
// values may be empty: then the frames lie evenly over normalised time and
// only indices and normalised times can be placed). Errors:
// - IndexError for an index outside the frames;
// - ValueError for an instant outside the first to the last frame, a text
//   that is no date-time, a normalised time that is not finite (or, without
//   dates, outside [0, 1]), a date on a dataset without dates, and dates
//   that go back in time.
std::vector<FramePosition> place_times(std::span<const TimeEntry> entries, const TimeAxis& time, std::int64_t frames);

// The frames the positions blend, ascending, each once.
std::vector<std::int64_t> frames_of(std::span<const FramePosition> positions);

// (points, entries, bands) of the pixels containing the fractional pixel
// positions (rows, cols), each entry blended in time from its two frames. A
// blend with a NaN frame (a masked pixel there) is NaN; points outside the
// image are NaN.
void sample_times(const Dataset& ds, std::span<const TimeEntry> entries, std::span<const double> rows,
                  std::span<const double> cols, std::span<const std::int64_t> band_list,
                  const reader::ReadOptions& options, std::span<float> out);

}  // namespace quorlib::dataset
