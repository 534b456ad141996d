/*
 * Parses ISO-like stamps into instants with an optional UTC offset and turns them into normalised
 * times. composite_times fills in missing bounds and calls composite_time_norms, which calls
 * dataset_time_norms and turns an Error into a warning with an empty result. The last functions
 * work on chunks: which frames to read around a core, and what time a frame or a dataset-wide
 * normalised time has within a chunk.
 */
#include <algorithm>
#include <cstdio>

#include "common/errors.hpp"
#include "mosaic/mosaic.hpp"
#include "raster/time_axis.hpp"

namespace quorlib::mosaic {
namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;

bool digits(std::string_view s) {
  for (const char ch : s)
    if (ch < '0' || ch > '9') return false;
  return !s.empty();
}

[[noreturn]] void not_a_date(std::string_view text) {
  throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
}

}  // namespace

// The fields hold local time, so the offset is subtracted: 12:00 at +02:00 becomes 10:00 UTC. An
// instant without an offset is taken as it stands.
std::int64_t Instant::utc_us() const noexcept { return fields.to_microseconds() - offset_us.value_or(0); }

std::string Instant::text() const {
  std::string out = fields.to_string();
  if (offset_us) {
    std::int64_t off = *offset_us / (60 * kUsPerSecond);
    // The sign is taken before negating, because division alone would lose it for offsets under an
    // hour: -30 minutes must print as -00:30.
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(off / 60), static_cast<int>(off % 60));
    out += buf;
  }
  return out;
}

Instant parse_instant(std::string_view original) {
  std::string s;
  for (const char ch : original) {
    // Z becomes a numeric zero offset, so one branch below handles both spellings.
    if (ch == 'Z') s += "+00:00";
    else s.push_back(ch);
  }
  // Only the first blank is replaced; a second one makes the body check below fail.
  if (s.find('T') == std::string::npos) {
    const auto blank = s.find(' ');
    if (blank != std::string::npos) s[blank] = 'T';
  }
  Instant out;
  // An offset follows the time of day: "+HH:MM" or "-HH:MM" after the date.
  std::string_view body = s;
  if (s.size() > 10) {
    // The search starts after the ten characters of the date, whose own hyphens would otherwise be
    // taken for a sign.
    const auto sign = s.find_first_of("+-", 10);
    if (sign != std::string::npos) {
      const std::string_view zone = std::string_view(s).substr(sign + 1);
      if (zone.size() != 5 || zone[2] != ':' || !digits(zone.substr(0, 2)) || !digits(zone.substr(3, 2)))
        not_a_date(original);
      const int hh = (zone[0] - '0') * 10 + (zone[1] - '0'), mm = (zone[3] - '0') * 10 + (zone[4] - '0');
      if (hh > 23 || mm > 59) not_a_date(original);
      // +05:30 gives (5 * 60 + 30) * 60 seconds, which is 19,800,000,000 microseconds.
      const std::int64_t off = (std::int64_t{hh} * 60 + mm) * 60 * kUsPerSecond;
      out.offset_us = s[sign] == '-' ? -off : off;
      body = std::string_view(s).substr(0, sign);
    }
  }
  if (body.size() < 10 || body.find(' ') != std::string_view::npos) not_a_date(original);
  std::optional<dates::DateTime> dt;
  try {
    // A ValueError from here is swallowed so that the one thrown below quotes the caller's text,
    // not the rewritten copy.
    dt = raster::parse_timestamp(body);
  } catch (const ValueError&) {
  }
  if (!dt || (body.size() > 10 && body[10] != 'T')) not_a_date(original);
  out.fields = *dt;
  return out;
}

std::vector<double> dataset_time_norms(std::span<const std::string> stamps, std::string_view start,
                                       std::string_view end, std::vector<std::string>& warnings,
                                       dates::Calendar calendar) {
  const Instant g0 = parse_instant(start), g1 = parse_instant(end);
  std::vector<Instant> all;
  all.reserve(stamps.size());
  for (const std::string& s : stamps) all.push_back(parse_instant(s));
  // This check comes before any normalising, since utc_us() would silently treat an instant
  // without an offset as UTC.
  for (const Instant& i : all)
    if (i.aware() != g0.aware() || g0.aware() != g1.aware())
      throw TypeError("can't compare offset-naive and offset-aware datetimes");
  const auto utc = [](const Instant& i) { return dates::DateTime::from_microseconds(i.utc_us()); };
  std::vector<double> out;
  out.reserve(all.size());
  // Warnings are gathered locally and appended after the loop, so a stamp that throws midway
  // leaves the caller's list without partial output.
  std::vector<std::string> lines;
  for (const Instant& i : all) {
    const auto n = dates::normalize_time(utc(i), utc(g0), utc(g1), calendar);
    if (n.out_of_bounds) lines.push_back("Warning: Date " + i.text() + " is out of global bounds. Clamping.");
    out.push_back(n.t);
  }
  warnings.insert(warnings.end(), lines.begin(), lines.end());
  return out;
}

std::vector<double> composite_time_norms(std::span<const std::string> stamps, const std::optional<std::string>& start,
                                         const std::optional<std::string>& end, std::vector<std::string>& warnings,
                                         dates::Calendar calendar) {
  if (stamps.empty() || !start || !end || start->empty() || end->empty()) return {};
  try {
    return dataset_time_norms(stamps, *start, *end, warnings, calendar);
  } catch (const Error& e) {
    warnings.push_back(std::string("Warning: normalised times left empty: ") + e.what());
    return {};
  }
}

CompositeTimes composite_times(std::span<const std::string> stamps, const std::optional<std::string>& start,
                               const std::optional<std::string>& end, std::vector<std::string>& warnings,
                               dates::Calendar calendar) {
  CompositeTimes out;
  // An empty string counts as a missing bound, as in composite_time_norms.
  const auto own = [](const std::optional<std::string>& b) { return b && !b->empty() ? b : std::nullopt; };
  out.start = own(start);
  out.end = own(end);
  if (!stamps.empty()) {
    // The defaults are the first and last stamps in the given order; nothing is sorted here.
    if (!out.start) out.start = stamps.front();
    if (!out.end) out.end = stamps.back();
  }
  out.t_norms = composite_time_norms(stamps, out.start, out.end, warnings, calendar);
  return out;
}

ChunkFrames chunk_frames(Span core, std::int64_t t_overlap, std::int64_t frames) noexcept {
  const std::int64_t h = std::max<std::int64_t>(t_overlap, 0);
  // Each side is widened by at most h frames and stops at the ends of the data. With core 10 to
  // 20, overlap 3 and 21 frames, before is 3 and after is 1, so the result starts at 7 and holds
  // 14 frames.
  const std::int64_t before = std::clamp<std::int64_t>(core.lo, 0, h);
  const std::int64_t after = std::clamp<std::int64_t>(frames - core.hi, 0, h);
  return {core.lo - before, core.hi - core.lo + before + after};
}

double chunk_time_of_frame(std::int64_t local, std::span<const double> t_norms, std::int64_t frames) noexcept {
  if (local >= 0 && local < static_cast<std::int64_t>(t_norms.size())) return t_norms[static_cast<std::size_t>(local)];
  // Without a stored time the frame's even position is used: frame 3 of 5 gives 0.75. The max
  // avoids dividing by zero for a single frame.
  return static_cast<double>(local) / static_cast<double>(std::max<std::int64_t>(1, frames - 1));
}

double chunk_time_of_norm(double t_norm, const Instant& g0, const Instant& g1, const Instant& c0, const Instant& c1) {
  const auto seconds = [](std::int64_t us) { return static_cast<double>(us) / static_cast<double>(kUsPerSecond); };
  double ds_span = seconds(g1.utc_us() - g0.utc_us());
  // A dataset of zero length is treated as one second long.
  if (ds_span == 0.0) ds_span = 1.0;
  const double instant = seconds(g0.utc_us()) + t_norm * ds_span;
  const double ch_span = seconds(c1.utc_us() - c0.utc_us());
  if (ch_span == 0.0) return 0.0;
  // The result is not clamped, so instants outside the chunk fall below 0 or above 1. For a
  // dataset of 0 to 100 s and a chunk of 40 to 60 s, t_norm 0.5 is 50 s and gives 0.5.
  return (instant - seconds(c0.utc_us())) / ch_span;
}

}  // namespace quorlib::mosaic
