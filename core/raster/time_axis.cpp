#include "raster/time_axis.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/errors.hpp"

namespace quorlib::raster {
namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads an unsigned decimal integer of 1..max_digits digits at pos.
std::optional<int> read_int(std::string_view s, std::size_t& pos, std::size_t max_digits) {
  std::size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(s[pos + n]))) {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  pos += n;
  return v;
}

struct ParsedInstant {
  dates::DateTime dt;
  std::int64_t offset_us = 0;  // zone offset east of UTC
};

// Date, optional time, optional zone. Single-digit fields are accepted when
// `loose` (CF reference dates); otherwise the fixed ISO widths are required.
std::optional<ParsedInstant> parse_instant(std::string_view text, bool loose) {
  const std::string_view s = trim(text);
  std::size_t pos = 0;
  const auto year = read_int(s, pos, 4);
  if (!year || (!loose && pos != 4) || pos >= s.size() || s[pos] != '-') return std::nullopt;
  std::size_t start = ++pos;
  const auto month = read_int(s, pos, 2);
  if (!month || (!loose && pos - start != 2) || pos >= s.size() || s[pos] != '-') return std::nullopt;
  start = ++pos;
  const auto day = read_int(s, pos, 2);
  if (!day || (!loose && pos - start != 2)) return std::nullopt;
  int hour = 0, minute = 0, second = 0, micro = 0;
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    std::size_t p = pos + 1;
    while (loose && p < s.size() && s[p] == ' ') ++p;
    start = p;
    const auto h = read_int(s, p, 2);
    if (h && (loose || p - start == 2) && p < s.size() && s[p] == ':') {
      start = ++p;
      const auto mi = read_int(s, p, 2);
      if (!mi || (!loose && p - start != 2)) return std::nullopt;
      hour = *h;
      minute = *mi;
      if (p < s.size() && s[p] == ':') {
        start = ++p;
        const auto sec = read_int(s, p, 2);
        if (!sec || (!loose && p - start != 2)) return std::nullopt;
        second = *sec;
        if (p < s.size() && s[p] == '.') {
          ++p;
          int digits = 0;
          while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
            if (digits < 6) micro = micro * 10 + (s[p] - '0');
            ++digits;
            ++p;
          }
          if (digits == 0) return std::nullopt;
          for (int d = digits; d < 6; ++d) micro *= 10;
        }
      }
      pos = p;
    } else if (!loose) {
      return std::nullopt;
    }
  }
  std::string_view rest = trim(s.substr(pos));
  if (!rest.empty()) {
    const std::string zone = lower(rest);
    if (zone == "z" || zone == "utc" || zone == "gmt") {
      offset = 0;
    } else if (loose && (zone[0] == '+' || zone[0] == '-')) {
      std::size_t p = 1;
      const auto zh = read_int(zone, p, 2);
      int zm = 0;
      if (!zh) return std::nullopt;
      if (p < zone.size() && zone[p] == ':') ++p;
      if (p < zone.size()) {
        const auto m = read_int(zone, p, 2);
        if (!m) return std::nullopt;
        zm = *m;
      }
      if (p != zone.size()) return std::nullopt;
      offset = (static_cast<std::int64_t>(*zh) * 3600 + zm * 60) * kUsPerSecond * (zone[0] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  ParsedInstant out;
  out.dt = dates::DateTime::checked(*year, *month, *day, hour, minute, second, micro);
  out.offset_us = offset;
  return out;
}

std::int64_t unit_microseconds(const std::string& unit) {
  if (unit == "days" || unit == "day" || unit == "d") return 86'400 * kUsPerSecond;
  if (unit == "hours" || unit == "hour" || unit == "hr" || unit == "hrs" || unit == "h") return 3'600 * kUsPerSecond;
  if (unit == "minutes" || unit == "minute" || unit == "min" || unit == "mins") return 60 * kUsPerSecond;
  if (unit == "seconds" || unit == "second" || unit == "sec" || unit == "secs" || unit == "s") return kUsPerSecond;
  if (unit == "milliseconds" || unit == "millisecond" || unit == "msec" || unit == "ms") return 1'000;
  if (unit == "microseconds" || unit == "microsecond" || unit == "usec" || unit == "us") return 1;
  return 0;
}

std::int64_t checked_instant(long double us) {
  constexpr long double lo = 0.0L;
  const long double hi = static_cast<long double>(dates::DateTime{9999, 12, 31, 23, 59, 59, 999999}.to_microseconds());
  if (!(us >= lo && us <= hi)) throw ValueError("time coordinate lies outside the years 1 to 9999");
  return static_cast<std::int64_t>(us);
}

}  // namespace

CfTimeUnits parse_cf_time_units(std::string_view units, std::string_view calendar) {
  const std::string cal = lower(trim(calendar));
  if (!(cal.empty() || cal == "standard" || cal == "gregorian" || cal == "proleptic_gregorian"))
    throw ValueError("unsupported time calendar '" + std::string(calendar) + "'");
  const std::string text = lower(trim(units));
  const auto since = text.find(" since ");
  if (since == std::string::npos) throw ValueError("time units '" + std::string(units) + "' are not '<unit> since <date>'");
  const std::int64_t unit_us = unit_microseconds(std::string(trim(std::string_view(text).substr(0, since))));
  if (unit_us == 0) throw ValueError("unknown time unit in '" + std::string(units) + "'");
  // The reference date is parsed from the original text (the zone letter may be upper case).
  const std::string_view ref = trim(trim(units).substr(since + 7));
  const auto parsed = parse_instant(ref, true);
  if (!parsed) throw ValueError("time units '" + std::string(units) + "' hold no reference date");
  return CfTimeUnits{unit_us, parsed->dt.to_microseconds() - parsed->offset_us};
}

std::vector<std::int64_t> decode_cf_times(std::span<const double> values, const CfTimeUnits& units) {
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (const double v : values) {
    if (!std::isfinite(v)) throw ValueError("time coordinate holds a non-finite value");
    const long double us = std::nearbyint(static_cast<long double>(v) * static_cast<long double>(units.unit_us));
    out.push_back(checked_instant(static_cast<long double>(units.epoch_us) + us));
  }
  return out;
}

std::vector<std::int64_t> decode_cf_times(std::span<const std::int64_t> values, const CfTimeUnits& units) {
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (const std::int64_t v : values)
    out.push_back(checked_instant(static_cast<long double>(units.epoch_us) +
                                  static_cast<long double>(v) * static_cast<long double>(units.unit_us)));
  return out;
}

std::vector<std::int64_t> decode_datetime64(std::span<const std::int64_t> values, std::string_view unit) {
  static const std::int64_t epoch = dates::DateTime{1970, 1, 1}.to_microseconds();
  std::int64_t mul = 0, div = 1;
  if (unit == "D") mul = 86'400 * kUsPerSecond;
  else if (unit == "h") mul = 3'600 * kUsPerSecond;
  else if (unit == "m") mul = 60 * kUsPerSecond;
  else if (unit == "s") mul = kUsPerSecond;
  else if (unit == "ms") mul = 1'000;
  else if (unit == "us") mul = 1;
  else if (unit == "ns") mul = 1, div = 1'000;
  else throw ValueError("unsupported datetime64 unit '" + std::string(unit) + "'");
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (const std::int64_t v : values) {
    if (v == std::numeric_limits<std::int64_t>::min()) throw ValueError("time coordinate holds NaT");
    std::int64_t q = v / div;
    if (v % div != 0 && v < 0) --q;  // floor
    out.push_back(checked_instant(static_cast<long double>(epoch) + static_cast<long double>(q) * mul));
  }
  return out;
}

std::optional<dates::DateTime> parse_timestamp(std::string_view text) {
  const auto parsed = parse_instant(text, false);
  if (!parsed) return std::nullopt;
  if (parsed->offset_us != 0) return std::nullopt;
  return parsed->dt;
}

std::string format_timestamp(const dates::DateTime& dt) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                dt.second);
  return buf;
}

std::vector<std::int64_t> select_time_range(std::span<const std::int64_t> instants,
                                            std::optional<std::int64_t> start_us,
                                            std::optional<std::int64_t> end_us) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < instants.size(); ++i) {
    const std::int64_t t = instants[i];
    if (start_us && t < *start_us) continue;
    if (end_us && t >= *end_us) continue;
    out.push_back(static_cast<std::int64_t>(i));
  }
  return out;
}

namespace {

// A bound of a time selection as the selection applied it: its sub-second
// part shown when it has one, "..." when absent.
std::string bound_text(const std::optional<dates::DateTime>& bound) {
  if (!bound) return "...";
  std::string text = format_timestamp(*bound);
  if (bound->microsecond != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06d", bound->microsecond);
    text += frac;
  }
  return text;
}

}  // namespace

std::optional<std::string> left_out_times_line(std::int64_t steps, std::int64_t selected,
                                               const std::optional<dates::DateTime>& start,
                                               const std::optional<dates::DateTime>& end) {
  if (selected >= steps) return std::nullopt;
  return "Warning: " + std::to_string(steps - selected) + " of the store's " + std::to_string(steps) +
         " time step(s) fall outside [" + bound_text(start) + ", " + bound_text(end) + ") and are left out.";
}

SelectedTimes selected_times(std::span<const std::int64_t> instants, std::span<const std::int64_t> selection,
                             const dates::DateTime& start, const dates::DateTime& end) {
  SelectedTimes out;
  std::vector<dates::SeriesFrame> frames;
  for (const std::int64_t pos : selection) {
    const dates::DateTime dt = dates::DateTime::from_microseconds(instants[static_cast<std::size_t>(pos)]);
    out.timestamps.push_back(format_timestamp(dt));
    frames.push_back({dt, "", false, -1});
  }
  out.times = dates::series_times(frames, start, end);
  return out;
}

}  // namespace quorlib::raster
