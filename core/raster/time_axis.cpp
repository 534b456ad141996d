/*
 * Turns the time values of a store (CF numbers with a units text, datetime64 integers, ISO text)
 * into microseconds counted from 0001-01-01, and selects, checks and prints time steps by them.
 * Two counts are in play: elapsed time, in which arithmetic is done, and the label, the count of
 * the date as written. They differ only in the standard calendar before 1582-10-15, and label_of
 * is the step from one to the other. Units are parsed first, then values decoded with them; range
 * selection, the check for shared times and the printed texts all work on the resulting labels.
 */
#include "raster/time_axis.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>
#include <utility>

#include "common/errors.hpp"

namespace quorlib::raster {
namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;

// Works byte by byte, so the result has the length and positions of the input; parse_cf_time_units
// relies on that. The cast to unsigned char is needed because std::tolower is undefined for
// negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads an unsigned decimal integer of 1..max_digits digits at pos.
std::optional<int> read_int(std::string_view s, std::size_t& pos, std::size_t max_digits) {
  // On failure pos stays where it was. Reading stops after max_digits even when more digits
  // follow, which leaves them for the caller's separator check to refuse: "20200105" gives the
  // year 2020 and then fails because '0' is not '-'. The callers ask for at most four digits, so v
  // cannot overflow.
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

// The fields of a date and time as written, before any calendar checks them.
struct ParsedInstant {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::int64_t offset_us = 0;  // zone offset east of UTC
};

// Date, optional time, optional zone. Single-digit fields are accepted when
// `loose` (CF reference dates), and so is a time of the hour alone (two
// digits); otherwise the fixed ISO widths are required.
std::optional<ParsedInstant> parse_instant(std::string_view text, bool loose) {
  const std::string_view s = trim(text);
  std::size_t pos = 0;
  const auto year = read_int(s, pos, 4);
  // The width test is what separates the two modes: "2020-1-5" is a date only when loose,
  // "2020-01-05" in both. Ranges are not looked at here, so month 13 passes and is left to the
  // calendar checks of the callers.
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
    // Minutes are required after the colon, while seconds and their fraction may be missing. In
    // strict mode this is the only form of time accepted.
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
            // Digits after the sixth are read but dropped, so the fraction is cut and not rounded.
            // The loop below pads shorter ones: ".5" gives 5, multiplied by ten five times to
            // 500000.
            if (digits < 6) micro = micro * 10 + (s[p] - '0');
            ++digits;
            ++p;
          }
          if (digits == 0) return std::nullopt;
          for (int d = digits; d < 6; ++d) micro *= 10;
        }
      }
      // pos moves past the separator only once a time has been accepted. Otherwise, in loose mode,
      // it still points at the separator and what follows is tried as a zone, which is how
      // "2000-01-01 UTC" is read.
      pos = p;
    } else if (loose && h && p - start == 2 && (p == s.size() || !std::isdigit(static_cast<unsigned char>(s[p])))) {
      // A reference to the hour ("2020-01-05T06"), as ISO 8601 writes it:
      // two digits (xarray reads a single digit without minutes as 00).
      hour = *h;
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
      // The colon and the minutes are both optional: "+05:30" and "+0530" each give 19,800
      // seconds, and "-3" gives -10,800. Anything left after the minutes refuses the whole text.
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
  return ParsedInstant{*year, *month, *day, hour, minute, second, micro, offset};
}

// Expects the unit in lower case and returns 0 for one it does not know, which parse_cf_time_units
// turns into an error. Months and years are not among the units, so they are refused as well.
std::int64_t unit_microseconds(const std::string& unit) {
  if (unit == "days" || unit == "day" || unit == "d") return 86'400 * kUsPerSecond;
  if (unit == "hours" || unit == "hour" || unit == "hr" || unit == "hrs" || unit == "h") return 3'600 * kUsPerSecond;
  if (unit == "minutes" || unit == "minute" || unit == "min" || unit == "mins") return 60 * kUsPerSecond;
  if (unit == "seconds" || unit == "second" || unit == "sec" || unit == "secs" || unit == "s") return kUsPerSecond;
  if (unit == "milliseconds" || unit == "millisecond" || unit == "msec" || unit == "ms") return 1'000;
  if (unit == "microseconds" || unit == "microsecond" || unit == "usec" || unit == "us") return 1;
  return 0;
}

constexpr std::int64_t kUsPerDay = 86'400 * kUsPerSecond;

// Rounds towards minus infinity, where plain division rounds towards zero: -1 by 12 gives -1 and
// not 0. Instants before an epoch need this to land in the right day, month or microsecond.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool gregorian_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

using dates::julian_days;

// The Julian-calendar date `days` days after the proleptic-Gregorian
// 0001-01-01 (days >= -2, the Julian 0001-01-01).
void julian_from_days(std::int64_t days, int& y, int& m, int& d) {
  // Counts from a year that starts in March, so that the leap day comes last; mm 10 and 11 are
  // January and February of the next year. For days = 577734, c is 2331242, dd 6382, e 217 and mm
  // 7, which gives 1582-10-04. The integer divisions truncate, so their order must stay as it is.
  const std::int64_t c = days + 1'721'426 + 32082;
  const std::int64_t dd = (4 * c + 3) / 1461;
  const std::int64_t e = c - 1461 * dd / 4;
  const std::int64_t mm = (5 * e + 2) / 153;
  d = static_cast<int>(e - (153 * mm + 2) / 5 + 1);
  m = static_cast<int>(mm + 3 - 12 * (mm / 10));
  y = static_cast<int>(dd - 4800 + mm / 10);
}

// The first day of the Gregorian calendar in the standard one, 1582-10-15,
// as elapsed microseconds; the day before it is the Julian 1582-10-04.
std::int64_t gregorian_start_us() {
  static const std::int64_t us = dates::DateTime{1582, 10, 15}.to_microseconds();
  return us;
}

// The earliest instant of a calendar: 0001-01-01 00:00:00 in it.
std::int64_t first_instant_us(CfCalendar calendar) {
  return calendar == CfCalendar::standard ? julian_days(1, 1, 1) * kUsPerDay : 0;
}

// 9999-12-31 23:59:59.999999 (a Gregorian date in both calendars).
std::int64_t last_instant_us() {
  static const std::int64_t us = dates::DateTime{9999, 12, 31, 23, 59, 59, 999999}.to_microseconds();
  return us;
}

std::string date_text(int y, int m, int d) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// Elapsed microseconds of a date and time written in `calendar`.
std::int64_t elapsed_of(const ParsedInstant& p, CfCalendar calendar, std::string_view units) {
  // The tuples compare year, then month, then day. Only dates written before 1582-10-15 in the
  // standard calendar take the Julian path; all others count directly as Gregorian.
  const bool julian = calendar == CfCalendar::standard &&
                      std::tuple(p.year, p.month, p.day) < std::tuple(1582, 10, 15);
  if (!julian) return dates::DateTime::checked(p.year, p.month, p.day, p.hour, p.minute, p.second,
                                               p.microsecond).to_microseconds();
  if (std::tuple(p.month, p.day) > std::tuple(10, 4) && p.year == 1582)
    throw ValueError("time units '" + std::string(units) + "' name " + date_text(p.year, p.month, p.day) +
                     ", a date the standard calendar does not have: its 1582-10-04 (Julian) is followed by "
                     "1582-10-15 (Gregorian)");
  // Fields checked as DateTime checks them, but with the Julian leap years.
  const bool leap_day = p.month == 2 && p.day == 29 && p.year % 4 == 0;
  // Called for its checks alone, so the result is dropped. The 29th of February is passed as the
  // 28th because a Julian leap year such as 1500 is not a Gregorian one and would be refused.
  dates::DateTime::checked(p.year, p.month, leap_day ? 28 : p.day, p.hour, p.minute, p.second, p.microsecond);
  const std::int64_t time_of_day =
      ((static_cast<std::int64_t>(p.hour) * 60 + p.minute) * 60 + p.second) * kUsPerSecond + p.microsecond;
  // Julian and Gregorian days share one running count, so elapsed time has no gap at the switch:
  // 1582-10-04 is day 577734 and 1582-10-15 is day 577735.
  return julian_days(p.year, p.month, p.day) * kUsPerDay + time_of_day;
}

// The label of an elapsed instant: the microseconds of the date and time of
// day it has in `calendar`, as dates::DateTime counts them.
std::int64_t label_of(long double elapsed, CfCalendar calendar) {
  // The range is tested before the cast because converting an out-of-range floating value to int64
  // is undefined. Written as a negation, the test also refuses NaN.
  if (!(elapsed >= static_cast<long double>(first_instant_us(calendar)) &&
        elapsed <= static_cast<long double>(last_instant_us())))
    throw ValueError("time coordinate lies outside the years 1 to 9999");
  const auto us = static_cast<std::int64_t>(elapsed);
  if (calendar != CfCalendar::standard || us >= gregorian_start_us()) return us;
  // Standard-calendar instants can be negative, as Julian 0001-01-01 is day -2. Flooring keeps the
  // time of day within 0 and one day: -1 microsecond is day -1 at 23:59:59.999999.
  const std::int64_t days = floor_div(us, kUsPerDay);
  int y = 0, m = 0, d = 0;
  julian_from_days(days, y, m, d);
  if (m == 2 && d == 29 && !gregorian_leap(y))
    throw ValueError("time coordinate holds " + date_text(y, m, d) +
                     " of the standard calendar (Julian before 1582-10-15), a day the Gregorian calendar does "
                     "not have");
  // The Julian year, month and day are counted again as if they were Gregorian, so the label
  // prints as the date the calendar shows. Order is kept but distances are not: from 1582-10-04 to
  // 1582-10-15 labels advance 11 days while one day elapses. Do not do elapsed-time arithmetic on
  // labels.
  return dates::DateTime{y, m, d}.to_microseconds() + (us - days * kUsPerDay);
}

}  // namespace

CfTimeUnits parse_cf_time_units(std::string_view units, std::string_view calendar) {
  // An absent calendar, "standard" and "gregorian" all mean the mixed Julian and Gregorian
  // calendar here; only "proleptic_gregorian" selects the pure one. Others, such as "noleap", are
  // refused.
  const std::string cal = lower(trim(calendar));
  CfCalendar kind = CfCalendar::standard;
  if (cal == "proleptic_gregorian") kind = CfCalendar::proleptic_gregorian;
  else if (!(cal.empty() || cal == "standard" || cal == "gregorian"))
    throw ValueError("unsupported time calendar '" + std::string(calendar) + "'");
  const std::string text = lower(trim(units));
  // The index found in the trimmed, lowered text is used again on the trimmed original, so both
  // must be trimmed alike. The 7 added there is the length of " since ".
  const auto since = text.find(" since ");
  if (since == std::string::npos) throw ValueError("time units '" + std::string(units) + "' are not '<unit> since <date>'");
  const std::int64_t unit_us = unit_microseconds(std::string(trim(std::string_view(text).substr(0, since))));
  if (unit_us == 0) throw ValueError("unknown time unit in '" + std::string(units) + "'");
  // The reference date is parsed from the original text (the zone letter may be upper case).
  const std::string_view ref = trim(trim(units).substr(since + 7));
  const auto parsed = parse_instant(ref, true);
  if (!parsed) throw ValueError("time units '" + std::string(units) + "' hold no reference date");
  // Subtracting the zone offset brings the epoch to UTC: "2000-01-01 02:00 +02:00" becomes
  // midnight. The epoch stays an elapsed count, not a label, so that values can be added to it.
  return CfTimeUnits{unit_us, elapsed_of(*parsed, kind, units) - parsed->offset_us, kind};
}

std::vector<std::int64_t> decode_cf_times(std::span<const double> values, const CfTimeUnits& units) {
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (const double v : values) {
    if (!std::isfinite(v)) throw ValueError("time coordinate holds a non-finite value");
    // Rounds to a whole microsecond before the epoch is added, since label_of cuts off fractions:
    // 1.9 microseconds count as 2.
    const long double us = std::nearbyint(static_cast<long double>(v) * static_cast<long double>(units.unit_us));
    out.push_back(label_of(static_cast<long double>(units.epoch_us) + us, units.calendar));
  }
  return out;
}

std::vector<std::int64_t> decode_cf_times(std::span<const std::int64_t> values, const CfTimeUnits& units) {
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  // The product is formed in long double because it can exceed int64: 200,000,000 days are
  // 1.728e19 microseconds. Such a value then reaches the range check of label_of and throws
  // instead of overflowing.
  for (const std::int64_t v : values)
    out.push_back(label_of(static_cast<long double>(units.epoch_us) +
                               static_cast<long double>(v) * static_cast<long double>(units.unit_us),
                           units.calendar));
  return out;
}

std::vector<std::int64_t> decode_datetime64(std::span<const std::int64_t> values, std::string_view unit) {
  static const std::int64_t epoch = dates::DateTime{1970, 1, 1}.to_microseconds();
  const bool months = unit == "Y" || unit == "M";
  // A value becomes v / div * mul microseconds. Letter case matters: "M" is months and "m"
  // minutes. Years and months have no fixed length, so they leave mul at 0 and take their own
  // branch in the loop.
  std::int64_t mul = 0, div = 1;
  if (unit == "W") mul = 7 * kUsPerDay;
  else if (unit == "D") mul = kUsPerDay;
  else if (unit == "h") mul = 3'600 * kUsPerSecond;
  else if (unit == "m") mul = 60 * kUsPerSecond;
  else if (unit == "s") mul = kUsPerSecond;
  else if (unit == "ms") mul = 1'000;
  else if (unit == "us") mul = 1;
  else if (unit == "ns") mul = 1, div = 1'000;
  else if (unit == "ps") mul = 1, div = 1'000'000;
  else if (unit == "fs") mul = 1, div = 1'000'000'000;
  else if (unit == "as") mul = 1, div = 1'000'000'000'000;
  else if (!months) throw ValueError("unsupported datetime64 unit '" + std::string(unit) + "'");
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (const std::int64_t v : values) {
    // NaT is stored as the smallest int64, so it has to be caught before the value is used as a
    // number.
    if (v == std::numeric_limits<std::int64_t>::min()) throw ValueError("time coordinate holds NaT");
    if (months) {
      // Calendar years or months since 1970-01: the first day of each.
      const std::int64_t year = unit == "Y" ? v : floor_div(v, 12);
      // Here year is an offset from 1970, so the bounds are -1969 and 8029. Checking first keeps
      // the casts to int below in range.
      if (year < 1 - 1970 || year > 9999 - 1970) throw ValueError("time coordinate lies outside the years 1 to 9999");
      // With the floored year the remainder is 0 to 11, also before 1970: v = -1 gives year -1 and
      // month 12, which is 1969-12.
      const int month = unit == "Y" ? 1 : static_cast<int>(v - year * 12) + 1;
      out.push_back(dates::DateTime{static_cast<int>(1970 + year), month, 1}.to_microseconds());
      continue;
    }
    // Units finer than a microsecond are floored, so -1 ns becomes 1969-12-31 23:59:59.999999.
    const long double us = static_cast<long double>(epoch) + static_cast<long double>(floor_div(v, div)) * mul;
    out.push_back(label_of(us, CfCalendar::proleptic_gregorian));
  }
  return out;
}

// Returns nullopt for text of the wrong form, including a numeric zone such as "+01:00"; "Z",
// "UTC" and "GMT" are accepted. A well-formed but impossible date such as 2021-02-30 gets past the
// parser and is left to DateTime::checked.
std::optional<dates::DateTime> parse_timestamp(std::string_view text) {
  const auto parsed = parse_instant(text, false);
  if (!parsed) return std::nullopt;
  if (parsed->offset_us != 0) return std::nullopt;
  return dates::DateTime::checked(parsed->year, parsed->month, parsed->day, parsed->hour, parsed->minute,
                                  parsed->second, parsed->microsecond);
}

// Microseconds are not shown, so two different instants within one second give the same text.
std::string format_timestamp(const dates::DateTime& dt) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                dt.second);
  return buf;
}

// The range is half-open and an absent bound does not limit it: with start 10 and end 20, 10 is in
// and 20 is out. Equal bounds select nothing.
bool in_time_range(std::int64_t t, std::optional<std::int64_t> start_us, std::optional<std::int64_t> end_us) noexcept {
  return !(start_us && t < *start_us) && !(end_us && t >= *end_us);
}

// Returns positions into instants, not times, in the order of the input; equal times are all kept.
std::vector<std::int64_t> select_time_range(std::span<const std::int64_t> instants,
                                            std::optional<std::int64_t> start_us,
                                            std::optional<std::int64_t> end_us) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < instants.size(); ++i)
    if (in_time_range(instants[i], start_us, end_us)) out.push_back(static_cast<std::int64_t>(i));
  return out;
}

TimeStepInstants::TimeStepInstants(std::optional<std::int64_t> start_us, std::optional<std::int64_t> end_us,
                                   std::int64_t expected)
    : start_us_(start_us), end_us_(end_us) {
  // The expected count only reserves memory and does not limit add. A negative one is taken as 0,
  // since cast to size_t it would be enormous.
  instants_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(expected, 0)));
}

// Windows must be added in store order, because a frame's position is the number of instants added
// before it. Instants outside the range are stored too, to keep those positions right, but they
// are not compared. A kept time is compared with those of its own window and with the last one
// kept before it.
void TimeStepInstants::add(std::span<const std::int64_t> instants) {
  const auto offset = static_cast<std::int64_t>(instants_.size());
  // The kept instants of the window, with the last one kept before it, by
  // time and then position: equal neighbours share a time.
  std::vector<std::pair<std::int64_t, std::int64_t>> kept;
  // Must run before the loop, which overwrites last_kept_. It lets a time shared across the border
  // of two windows be found.
  if (last_kept_) kept.emplace_back(instants_[static_cast<std::size_t>(*last_kept_)], *last_kept_);
  for (std::size_t k = 0; k < instants.size(); ++k)
    if (in_time_range(instants[k], start_us_, end_us_)) {
      kept.emplace_back(instants[k], offset + static_cast<std::int64_t>(k));
      last_kept_ = kept.back().second;
    }
  instants_.insert(instants_.end(), instants.begin(), instants.end());
  std::sort(kept.begin(), kept.end());
  std::optional<std::size_t> shared;  // the pair of the earliest frame that shares a time
  // Only the first pair of each run of equal times counts, and among runs the one with the lowest
  // frame wins. For the times 7, 5, 7, 5, 5 the sorted pairs put frames 1, 3, 4 before 0, 2; k = 1
  // is taken first, then k = 4 replaces it, so frames 0 and 2 are named.
  for (std::size_t k = 1; k < kept.size(); ++k)
    if (kept[k].first == kept[k - 1].first && (k == 1 || kept[k - 2].first != kept[k].first) &&
        (!shared || kept[k - 1].second < kept[*shared - 1].second))
      shared = k;
  if (!shared) return;
  const auto [t, i] = kept[*shared - 1];
  throw ValueError("frames are never merged, but frames " + std::to_string(i) + " and " +
                   std::to_string(kept[*shared].second) + " of the store share the time " +
                   format_timestamp(dates::DateTime::from_microseconds(t)) +
                   " (its 'time' coordinate); give each time step a time of its own, or a date range that keeps "
                   "one of them");
}

namespace {

// A bound of a time selection as the selection applied it: its sub-second
// part shown when it has one, "..." when absent.
std::string bound_text(const std::optional<dates::DateTime>& bound) {
  if (!bound) return "...";
  std::string text = format_timestamp(*bound);
  // format_timestamp drops the fraction, so without this a bound of 250000 microseconds past the
  // second would print as the full second.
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
  // No line is produced when nothing was left out. With 12 steps and 9 selected the text speaks of
  // 3 of 12, and its "[" and ")" match the half-open test of in_time_range.
  if (selected >= steps) return std::nullopt;
  return "Warning: " + std::to_string(steps - selected) + " of the store's " + std::to_string(steps) +
         " time step(s) fall outside [" + bound_text(start) + ", " + bound_text(end) + ") and are left out.";
}

// In these names "gregorian" stands for the proleptic calendar, unlike in parse_cf_time_units,
// where it means the standard one. Read them back with calendar_of, not with that parser.
std::string_view calendar_name(CfCalendar calendar) noexcept {
  return calendar == CfCalendar::standard ? "standard" : "gregorian";
}

// Never fails: whatever is not exactly "standard", the empty name included, gives the proleptic
// calendar.
CfCalendar calendar_of(std::string_view name) noexcept {
  return name == "standard" ? CfCalendar::standard : CfCalendar::proleptic_gregorian;
}

// From 1582-10-15 on both calendars give the same labels, so the standard one is reported only if
// some label lies before that day. No labels at all therefore give the proleptic calendar.
CfCalendar labels_calendar(std::span<const std::int64_t> labels, CfCalendar calendar) noexcept {
  if (calendar != CfCalendar::standard) return calendar;
  const std::int64_t gregorian = gregorian_start_us();
  return std::any_of(labels.begin(), labels.end(), [&](std::int64_t l) { return l < gregorian; })
             ? CfCalendar::standard
             : CfCalendar::proleptic_gregorian;
}

// Each position in selection must be a valid index into instants, as it is not checked. The
// timestamps follow the order of selection and lose their microseconds, while the frames given to
// series_times keep the full instant.
SelectedTimes selected_times(std::span<const std::int64_t> instants, std::span<const std::int64_t> selection,
                             const dates::DateTime& start, const dates::DateTime& end, CfCalendar calendar) {
  SelectedTimes out;
  std::vector<dates::SeriesFrame> frames;
  for (const std::int64_t pos : selection) {
    const dates::DateTime dt = dates::DateTime::from_microseconds(instants[static_cast<std::size_t>(pos)]);
    out.timestamps.push_back(format_timestamp(dt));
    frames.push_back({dt, "", false, -1});
  }
  out.times = dates::series_times(frames, start, end, calendar);
  return out;
}

}  // namespace quorlib::raster
