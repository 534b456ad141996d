/*
 * Finds where each time entry lies on the frame axis and mixes sampled values there. place_times
 * turns entries of each kind into FramePositions; those that need dates share one microsecond
 * axis, built from the dataset's time values. frames_of reduces the positions to the distinct
 * frames they touch, and sample_times samples those frames once and blends them per entry. Placing
 * comes before sampling, so an entry that cannot be placed throws before a frame is read.
 */
#include "dataset/time_query.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "json/json.hpp"
#include "raster/time_axis.hpp"

namespace quorlib::dataset {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int64_t kUsPerMinute = 60'000'000;

// JSON has no spelling for nan or infinity, so those take the other formatter.
std::string number_text(double v) { return std::isfinite(v) ? json::format_float(v) : text::python_fixed(v, 0); }

std::string iso_text(std::int64_t instant_us) {
  const dates::DateTime dt = dates::DateTime::from_microseconds(instant_us);
  std::string s = dt.to_string();  // "YYYY-MM-DD HH:MM:SS[.ffffff]"
  // The date fills characters 0 to 9, so character 10 is the blank before the hour.
  s[10] = 'T';
  return s + "Z";
}

// The dates of the frames and the range normalised time spans.
struct AxisTimes {
  std::vector<std::int64_t> frames;  // one instant per frame, never decreasing
  std::int64_t start = 0, end = 0;   // normalised time 0 and 1
};

std::int64_t axis_instant(const std::string& text, const char* what) {
  const auto us = parse_instant(text);
  if (!us) throw ValueError(std::string(what) + " '" + text + "' is not an ISO date-time");
  return *us;
}

// Needs at least one time value, because front() and back() are taken below; place_times checks
// this before it calls.
AxisTimes axis_times(const TimeAxis& time) {
  AxisTimes a;
  for (const std::string& v : time.values) {
    a.frames.push_back(axis_instant(v, "dataset time value"));
    // Equal neighbours pass and only a step back is refused, since place_instant runs a binary
    // search that relies on ascending instants.
    if (a.frames.size() > 1 && a.frames.back() < a.frames[a.frames.size() - 2])
      throw ValueError("the dataset's time values go back in time at '" + v + "': times cannot be interpolated");
  }
  // Both global ends must be present; with only one, normalised time spans the first to the last
  // frame. The global range may differ from the frames' own range, so normalised 0 or 1 can fall
  // outside the observed axis.
  if (time.global_start && time.global_end) {
    a.start = axis_instant(*time.global_start, "dataset global start");
    a.end = axis_instant(*time.global_end, "dataset global end");
  } else {
    a.start = a.frames.front();
    a.end = a.frames.back();
  }
  return a;
}

std::string axis_span_text(const AxisTimes& a) {
  return "(" + iso_text(a.frames.front()) + " to " + iso_text(a.frames.back()) + ")";
}

// The position of an instant on the dated frames.
FramePosition place_instant(const AxisTimes& a, std::int64_t us, const std::string& shown) {
  // This check guarantees that the search below finds a frame, and that f1 is at least 1 when the
  // instant is not exactly on one.
  if (us < a.frames.front() || us > a.frames.back())
    throw ValueError("time " + shown + " lies outside the observed time axis " + axis_span_text(a));
  const auto it = std::lower_bound(a.frames.begin(), a.frames.end(), us);
  const auto f1 = static_cast<std::int64_t>(it - a.frames.begin());
  // With repeated dates the first such frame wins: for instants 0, 10, 10, 20, the instant 10
  // gives frame 1, while 15 lies between frames 2 and 3 with w = 0.5.
  if (*it == us) return {f1, f1, 0.0};
  const std::int64_t t0 = a.frames[static_cast<std::size_t>(f1 - 1)];
  const double w = static_cast<double>(us - t0) / static_cast<double>(*it - t0);
  return {f1 - 1, f1, w};
}

// A fractional frame position p in [0, frames - 1].
FramePosition place_fraction(double p) {
  // For p = 2.25 this gives frames 2 and 3 with w = 0.25. The upper limit frames - 1 is a whole
  // number and takes the early return, so f0 + 1 stays within the frames.
  const double f = std::floor(p);
  const auto f0 = static_cast<std::int64_t>(f);
  if (p == f) return {f0, f0, 0.0};
  return {f0, f0 + 1, p - f};
}

}  // namespace

// Each factory sets the kind and its one matching field; place_times reads only the field that the
// kind selects.
TimeEntry TimeEntry::frame(std::int64_t index) {
  TimeEntry e;
  e.kind = Kind::kIndex;
  e.index = index;
  return e;
}

TimeEntry TimeEntry::instant(std::int64_t instant_us) {
  TimeEntry e;
  e.kind = Kind::kInstant;
  e.instant_us = instant_us;
  return e;
}

TimeEntry TimeEntry::date_text(std::string text) {
  TimeEntry e;
  e.kind = Kind::kText;
  e.text = std::move(text);
  return e;
}

TimeEntry TimeEntry::normalised(double t) {
  TimeEntry e;
  e.kind = Kind::kNormalised;
  e.t = t;
  return e;
}

std::optional<std::int64_t> parse_instant(std::string_view text) {
  std::int64_t offset_us = 0;
  // A trailing "+HH:MM" or "-HH:MM" after the date names the zone.
  const std::size_t n = text.size();
  // A date (10 characters) plus an offset (6) makes 16, so an offset is split off only when
  // something stands between them; "2020-01-01+02:00" goes to parse_timestamp whole.
  if (n > 16 && (text[n - 6] == '+' || text[n - 6] == '-') && text[n - 3] == ':') {
    const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(text[i])) != 0; };
    if (!(digit(n - 5) && digit(n - 4) && digit(n - 2) && digit(n - 1))) return std::nullopt;
    const int hh = (text[n - 5] - '0') * 10 + (text[n - 4] - '0');
    const int mm = (text[n - 2] - '0') * 10 + (text[n - 1] - '0');
    if (hh > 23 || mm > 59) return std::nullopt;
    // The offset is subtracted at the end: 12:00+02:00 becomes 10:00 UTC. kUsPerMinute is 64-bit,
    // which keeps the product from overflowing an int.
    offset_us = (hh * 60 + mm) * kUsPerMinute * (text[n - 6] == '-' ? -1 : 1);
    text = text.substr(0, n - 6);
  }
  std::optional<dates::DateTime> dt;
  // A ValueError and an empty result both become nullopt, so that callers can word the error with
  // the text they were given.
  try {
    dt = raster::parse_timestamp(text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (!dt) return std::nullopt;
  return dt->to_microseconds() - offset_us;
}

std::vector<FramePosition> place_times(std::span<const TimeEntry> entries, const TimeAxis& time, std::int64_t frames) {
  // Positions found among the dates are used directly as frame indices, so the two counts must
  // agree.
  if (!time.values.empty() && static_cast<std::int64_t>(time.values.size()) != frames)
    throw ValueError("the dataset has " + std::to_string(time.values.size()) + " time values for " +
                     std::to_string(frames) + " frames");
  std::optional<AxisTimes> axis;
  // The axis is built at the first entry that needs it and then reused. A query by index alone
  // parses no dates and is not refused for dates that run backwards.
  const auto dated = [&]() -> const AxisTimes& {
    if (time.values.empty()) throw ValueError("the dataset has no timestamps: a date-time cannot be placed on its frames");
    if (!axis) axis = axis_times(time);
    return *axis;
  };
  std::vector<FramePosition> out;
  out.reserve(entries.size());
  for (const TimeEntry& e : entries) {
    switch (e.kind) {
      case TimeEntry::Kind::kIndex:
        if (e.index < 0 || e.index >= frames)
          throw IndexError("time index " + std::to_string(e.index) + " out of range for " + std::to_string(frames) +
                           " frames");
        out.push_back({e.index, e.index, 0.0});
        break;
      case TimeEntry::Kind::kInstant:
        out.push_back(place_instant(dated(), e.instant_us, iso_text(e.instant_us)));
        break;
      case TimeEntry::Kind::kText: {
        const auto us = parse_instant(e.text);
        if (!us) throw ValueError("time '" + e.text + "' is not an ISO date-time");
        out.push_back(place_instant(dated(), *us, "'" + e.text + "'"));
        break;
      }
      case TimeEntry::Kind::kNormalised: {
        if (!std::isfinite(e.t)) throw ValueError("normalised time " + number_text(e.t) + " is not finite");
        if (time.values.empty()) {
          if (e.t < 0.0 || e.t > 1.0)
            throw ValueError("normalised time " + number_text(e.t) + " lies outside [0, 1]");
          // Without dates the frames are evenly spaced: with 5 frames, t = 0.3 gives p = 1.2, a
          // blend of frames 1 and 2 with w near 0.2. With a single frame every t lands on frame 0.
          out.push_back(place_fraction(e.t * static_cast<double>(std::max<std::int64_t>(frames - 1, 0))));
          break;
        }
        const AxisTimes& a = dated();
        const double span = static_cast<double>(a.end - a.start);
        // With dates, t is not held to [0, 1]: a value beyond it is accepted if the instant falls
        // among the observed frames. A range of 100 days places t = 0.25 at day 25 after the
        // global start.
        const double us = static_cast<double>(a.start) + std::nearbyint(e.t * span);
        // Compared as doubles before the cast, because a large finite t can give a value, even
        // infinity, that does not fit 64 bits.
        if (!(us >= static_cast<double>(a.frames.front()) && us <= static_cast<double>(a.frames.back())))
          throw ValueError("normalised time " + number_text(e.t) + " lies outside the observed time axis " +
                           axis_span_text(a));
        const auto instant = static_cast<std::int64_t>(us);
        out.push_back(place_instant(a, instant, iso_text(instant)));
        break;
      }
    }
  }
  return out;
}

std::vector<std::int64_t> frames_of(std::span<const FramePosition> positions) {
  std::vector<std::int64_t> out;
  for (const FramePosition& p : positions) {
    out.push_back(p.f0);
    // On an exact frame f1 repeats f0, so it is added only for a blend. Positions (2, 3, 0.5) and
    // (3, 3, 0) yield frames 2 and 3.
    if (p.w > 0.0) out.push_back(p.f1);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void sample_times(const Dataset& ds, std::span<const TimeEntry> entries, std::span<const double> rows,
                  std::span<const double> cols, std::span<const std::int64_t> band_list,
                  const reader::ReadOptions& options, std::span<float> out) {
  const std::size_t k = rows.size(), ne = entries.size(), nb = band_list.size();
  if (cols.size() != k) throw ValueError("rows and cols differ in length");
  if (out.size() != k * ne * nb) throw ValueError("sample output has the wrong size");
  const std::vector<FramePosition> pos = place_times(entries, ds.time_axis(), ds.grid().frames());
  const std::vector<std::int64_t> frames = frames_of(pos);
  const std::size_t nf = frames.size();
  // Laid out as points, then distinct frames, then bands; the output has entries in place of
  // frames.
  std::vector<float> values(k * nf * nb);
  ds.sample(frames, rows, cols, band_list, false, options, values);
  // The search always hits exactly, since frames_of kept every f0 and every f1 with a positive
  // weight.
  const auto slot = [&](std::int64_t f) {
    return static_cast<std::size_t>(std::lower_bound(frames.begin(), frames.end(), f) - frames.begin());
  };
  for (std::size_t i = 0; i < ne; ++i) {
    const FramePosition& p = pos[i];
    const std::size_t s0 = slot(p.f0), s1 = p.w > 0.0 ? slot(p.f1) : s0;
    for (std::size_t q = 0; q < k; ++q) {
      // With nf = 3 and nb = 2, point 1 at slot 2 starts at (1 * 3 + 2) * 2 = 10.
      const float* a = values.data() + (q * nf + s0) * nb;
      const float* b = values.data() + (q * nf + s1) * nb;
      float* o = out.data() + (q * ne + i) * nb;
      for (std::size_t c = 0; c < nb; ++c) {
        if (p.w == 0.0) {
          // Copied without arithmetic, so an entry on a frame returns the sampled float unchanged.
          o[c] = a[c];
        } else if (std::isnan(a[c]) || std::isnan(b[c])) {
          o[c] = kNaN;
        } else {
          // Blended in double and narrowed once: 10 and 20 with w = 0.25 give 12.5.
          o[c] = static_cast<float>((1.0 - p.w) * static_cast<double>(a[c]) + p.w * static_cast<double>(b[c]));
        }
      }
    }
  }
}

}  // namespace quorlib::dataset
