#include "common/dates.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "common/errors.hpp"

namespace quorlib::dates {

namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;
constexpr std::int64_t kUsPerDay = 86'400 * kUsPerSecond;

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && is_leap(y)) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Days since 0001-01-01 (day 0) of a proleptic-Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 719162;  // 719162: days from 0001-01-01 to 1970-01-01
}

// 9999-12-31 23:59:59.999999, the last instant a date-time can hold.
const std::int64_t kLastInstant = days_from_civil(10000, 1, 1) * kUsPerDay - 1;

void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z = z - 719162 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool all_digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int number(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Leftmost position where matches(pos) holds, if any.
template <class Pred>
std::optional<std::size_t> leftmost(std::string_view s, Pred matches) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (matches(i)) return i;
  return std::nullopt;
}

// Builds the date of a text the way strptime would for a fixed-width format.
DateTime parse_fields(std::string_view text, std::string_view format, int y, int mo, int d, int h, int mi, int s) {
  if (y < 1 || mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 61)
    throw ValueError("time data '" + std::string(text) + "' does not match format '" + std::string(format) + "'");
  if (d < 1 || d > 31)
    throw ValueError("time data '" + std::string(text) + "' does not match format '" + std::string(format) + "'");
  if (s > 59) throw ValueError("second must be in 0..59");
  return DateTime::checked(y, mo, d, h, mi, s, 0);
}

// An ISO 8601 date-time in a file name, and the text and format its errors name.
struct IsoDateTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::string text;
  std::string format;
};

// The count of digits from pos on.
std::size_t digit_run(std::string_view s, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
  return n;
}

// The ISO 8601 date-time that starts at p: the basic form YYYYMMDDTHHMMSS
// or YYYYMMDDTHHMM, or the extended form YYYY-MM-DDTHH[:MM[:SS]] with ':',
// '-' or '_' (one of them throughout) between the fields of the time. Its
// time ends where its last field ends, before anything but a digit.
std::optional<IsoDateTime> iso_date_time_at(std::string_view s, std::size_t p) {
  IsoDateTime out;
  if (all_digits(s, p, 8) && p + 8 < s.size() && s[p + 8] == 'T') {
    const std::size_t run = digit_run(s, p + 9);
    if (run != 6 && run != 4) return std::nullopt;
    out.year = number(s, p, 4);
    out.month = number(s, p + 4, 2);
    out.day = number(s, p + 6, 2);
    out.hour = number(s, p + 9, 2);
    out.minute = number(s, p + 11, 2);
    out.second = run == 6 ? number(s, p + 13, 2) : 0;
    out.text = std::string(s.substr(p, 9 + run));
    out.format = run == 6 ? "%Y%m%dT%H%M%S" : "%Y%m%dT%H%M";
    return out;
  }
  const bool date = all_digits(s, p, 4) && p + 4 < s.size() && s[p + 4] == '-' && all_digits(s, p + 5, 2) &&
                    p + 7 < s.size() && s[p + 7] == '-' && all_digits(s, p + 8, 2);
  if (!date || p + 10 >= s.size() || s[p + 10] != 'T' || digit_run(s, p + 11) != 2) return std::nullopt;
  out.year = number(s, p, 4);
  out.month = number(s, p + 5, 2);
  out.day = number(s, p + 8, 2);
  out.hour = number(s, p + 11, 2);
  std::size_t end = p + 13;
  std::string format = "%Y-%m-%dT%H";
  const char sep = end < s.size() ? s[end] : '\0';
  if ((sep == ':' || sep == '-' || sep == '_') && digit_run(s, end + 1) >= 2) {
    if (digit_run(s, end + 1) != 2) return std::nullopt;
    out.minute = number(s, end + 1, 2);
    end += 3;
    format += std::string(1, sep) + "%M";
    if (end < s.size() && s[end] == sep && digit_run(s, end + 1) >= 2) {
      if (digit_run(s, end + 1) != 2) return std::nullopt;
      out.second = number(s, end + 1, 2);
      end += 3;
      format += std::string(1, sep) + "%S";
    }
  }
  out.text = std::string(s.substr(p, end - p));
  out.format = std::move(format);
  return out;
}

}  // namespace

DateTime DateTime::checked(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
  return {year, month, day, hour, minute, second, microsecond};
}

std::int64_t DateTime::to_microseconds() const noexcept {
  return days_from_civil(year, month, day) * kUsPerDay +
         ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * kUsPerSecond + microsecond;
}

DateTime DateTime::from_microseconds(std::int64_t us) {
  std::int64_t days = us / kUsPerDay;
  std::int64_t rem = us % kUsPerDay;
  if (rem < 0) {
    rem += kUsPerDay;
    --days;
  }
  DateTime dt;
  civil_from_days(days, dt.year, dt.month, dt.day);
  dt.microsecond = static_cast<int>(rem % kUsPerSecond);
  std::int64_t secs = rem / kUsPerSecond;
  dt.second = static_cast<int>(secs % 60);
  dt.minute = static_cast<int>((secs / 60) % 60);
  dt.hour = static_cast<int>(secs / 3600);
  return dt;
}

std::string DateTime::to_string() const {
  char buf[48];
  if (microsecond != 0)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", year, month, day, hour, minute, second,
                  microsecond);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  return buf;
}

std::optional<DateTime> extract_date_from_filename(std::string_view s) {
  // _D<YYYYMMDD>T<HHMMSS>_ : time of day from the name
  if (auto i = leftmost(s, [&](std::size_t p) {
        return s.substr(p, 2) == "_D" && all_digits(s, p + 2, 8) && p + 10 < s.size() && s[p + 10] == 'T' &&
               all_digits(s, p + 11, 6) && p + 17 < s.size() && s[p + 17] == '_';
      })) {
    const std::size_t p = *i + 2;
    std::string text = std::string(s.substr(p, 8)) + std::string(s.substr(p + 9, 6));
    return parse_fields(text, "%Y%m%d%H%M%S", number(text, 0, 4), number(text, 4, 2), number(text, 6, 2),
                        number(text, 8, 2), number(text, 10, 2), number(text, 12, 2));
  }
  // An ISO 8601 date-time: its time of day from the name
  std::optional<IsoDateTime> iso;
  for (std::size_t p = 0; p < s.size() && !iso; ++p) iso = iso_date_time_at(s, p);
  if (iso)
    return parse_fields(iso->text, iso->format, iso->year, iso->month, iso->day, iso->hour, iso->minute,
                        iso->second);
  // _D<YYYYMMDD>_
  if (auto i = leftmost(s, [&](std::size_t p) {
        return s.substr(p, 2) == "_D" && all_digits(s, p + 2, 8) && p + 10 < s.size() && s[p + 10] == '_';
      })) {
    std::string_view text = s.substr(*i + 2, 8);
    return parse_fields(text, "%Y%m%d", number(text, 0, 4), number(text, 4, 2), number(text, 6, 2), kDefaultHour,
                        kDefaultMinute, 0);
  }
  // YYYY-MM-DD
  if (auto i = leftmost(s, [&](std::size_t p) {
        return all_digits(s, p, 4) && p + 4 < s.size() && s[p + 4] == '-' && all_digits(s, p + 5, 2) &&
               p + 7 < s.size() && s[p + 7] == '-' && all_digits(s, p + 8, 2);
      })) {
    std::string_view text = s.substr(*i, 10);
    return parse_fields(text, "%Y-%m-%d", number(text, 0, 4), number(text, 5, 2), number(text, 8, 2), kDefaultHour,
                        kDefaultMinute, 0);
  }
  // the first run of eight digits
  if (auto i = leftmost(s, [&](std::size_t p) { return all_digits(s, p, 8); })) {
    std::string_view text = s.substr(*i, 8);
    return parse_fields(text, "%Y%m%d", number(text, 0, 4), number(text, 4, 2), number(text, 6, 2), kDefaultHour,
                        kDefaultMinute, 0);
  }
  return std::nullopt;
}

NormalizedTime normalize_time(const DateTime& dt, const DateTime& start, const DateTime& end) {
  NormalizedTime out;
  out.out_of_bounds = dt < start || dt > end;
  // As timedelta.total_seconds(): exact microseconds, then one division.
  const double delta = static_cast<double>(dt.to_microseconds() - start.to_microseconds()) / 1e6;
  const double span = static_cast<double>(end.to_microseconds() - start.to_microseconds()) / 1e6;
  if (span == 0.0) return out;
  out.t = std::max(0.0, std::min(1.0, delta / span));
  return out;
}

std::string out_of_bounds_warning(const DateTime& dt) {
  return "Warning: Date " + dt.to_string() + " is out of global bounds. Clamping.";
}

// ---------------------------------------------------------------- the times of a series

namespace {

std::string frame_text(const SeriesFrame& f, std::size_t index) {
  std::string out = "frame " + std::to_string(index) + " (";
  if (!f.name.empty()) out += "'" + f.name + "', ";
  out += f.date.to_string();
  if (f.date_borrowed) out += ", a date taken from a neighbouring file: its name carries none";
  return out + ")";
}

std::string time_text(double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", t);
  return buf;
}

// Why the frames of one sensor that share a time share it: a date borrowed
// from a neighbour, one date read from several names (the earliest such
// date), or different dates that the range clamps onto one bound.
struct SharedCauses {
  bool borrowed = false, clamped = false;
  std::optional<DateTime> same_date;

  // One run of frames that share a time.
  void add(std::span<const SeriesFrame> frames, std::span<const std::size_t> run) {
    std::vector<DateTime> named, all;
    for (std::size_t i : run) {
      all.push_back(frames[i].date);
      if (frames[i].date_borrowed) borrowed = true;
      else named.push_back(frames[i].date);
    }
    std::sort(named.begin(), named.end());
    for (std::size_t k = 1; k < named.size(); ++k)
      if (named[k] == named[k - 1] && (!same_date || named[k] < *same_date)) same_date = named[k];
    std::sort(all.begin(), all.end());
    if (all.front() != all.back()) clamped = true;
  }
};

// "20180913": a date as the time-of-day form of a file name writes it.
std::string compact_date(const DateTime& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", d.year, d.month, d.day);
  return buf;
}

// What to do about every frame that shares a time, in one sentence whose
// steps together make the times distinct.
std::string shared_time_advice(std::span<const SeriesFrame> frames, const SharedCauses& c) {
  std::vector<std::string> steps;
  const bool time_of_day = c.borrowed || c.same_date.has_value();
  if (c.borrowed)
    steps.push_back("put each frame's date in its file name (with the time of day, as " +
                    std::string(kTimeOfDayNameForm) + ", where frames share a day)");
  if (const std::optional<DateTime>& shared_date = c.same_date) {
    std::string step = "give each frame a date of its own (the date in each file name): frames of one day need "
                       "the time of day in their names, in the form " + std::string(kTimeOfDayNameForm);
    step += " (for " + shared_date->to_string().substr(0, 10) + ": _D" + compact_date(*shared_date) + "T<HHMMSS>_)";
    steps.push_back(step);
  }
  if (c.clamped) {
    DateTime lo = frames.front().date, hi = frames.front().date;
    for (const SeriesFrame& f : frames) {
      lo = std::min(lo, f.date);
      hi = std::max(hi, f.date);
    }
    if (time_of_day) {
      // The names' times of day are not known yet: whole days cover them.
      lo = DateTime{lo.year, lo.month, lo.day, 0, 0, 0, 0};
      hi = DateTime::from_microseconds(
          std::min(DateTime{hi.year, hi.month, hi.day, 0, 0, 0, 0}.to_microseconds() + kUsPerDay, kLastInstant));
    }
    steps.push_back("give a date range that covers every frame, such as " + lo.to_string() + " to " +
                    hi.to_string());
  }
  std::string out;
  for (std::size_t k = 0; k < steps.size(); ++k) out += (k == 0 ? "" : ", and ") + steps[k];
  return out;
}

}  // namespace

SeriesTimes series_times(std::span<const SeriesFrame> frames, const DateTime& start, const DateTime& end) {
  SeriesTimes out;
  out.t.reserve(frames.size());
  std::vector<bool> clamped(frames.size(), false);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const NormalizedTime nt = normalize_time(frames[i].date, start, end);
    out.t.push_back(nt.t);
    clamped[i] = nt.out_of_bounds;
  }
  // Frames of one sensor ordered by time: equal neighbours share a time.
  std::vector<std::size_t> order(frames.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t i) { return std::pair(frames[i].sensor, out.t[i]); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<std::size_t> group;  // the shared time of the earliest frame that shares one
  std::size_t sharing = 0;
  SharedCauses causes;
  for (std::size_t k = 0; k < order.size();) {
    std::size_t e = k + 1;
    while (e < order.size() && key(order[e]) == key(order[k])) ++e;
    if (e - k > 1) {
      sharing += e - k;
      std::vector<std::size_t> run(order.begin() + static_cast<std::ptrdiff_t>(k),
                                   order.begin() + static_cast<std::ptrdiff_t>(e));
      std::sort(run.begin(), run.end());
      causes.add(frames, run);
      if (group.empty() || run.front() < group.front()) group = std::move(run);
    }
    k = e;
  }
  if (!group.empty()) {
    constexpr std::size_t kShown = 4;
    std::string listed;
    for (std::size_t k = 0; k < group.size() && k < kShown; ++k)
      listed += (k == 0 ? "" : k + 1 == group.size() ? " and " : ", ") + frame_text(frames[group[k]], group[k]);
    if (group.size() > kShown) listed += " and " + std::to_string(group.size() - kShown) + " more";
    const double t = out.t[group.front()];
    bool same_date = true, any_clamped = false;
    for (std::size_t i : group) {
      same_date = same_date && frames[i].date == frames[group.front()].date;
      any_clamped = any_clamped || clamped[i];
    }
    std::string msg = "frames are never merged, but " + listed + " get one normalised time, " + time_text(t) +
                      ", over the date range " + start.to_string() + " to " + end.to_string();
    if (!same_date && any_clamped) msg += ", which does not cover them and clamps them onto its " +
                                          std::string(t <= 0.0 ? "start" : "end");
    if (sharing > group.size())
      msg += " (" + std::to_string(sharing) + " frames in all share a time with another)";
    msg += "; " + shared_time_advice(frames, causes);
    throw ValueError(msg);
  }
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (clamped[i]) out.warnings.push_back(out_of_bounds_warning(frames[i].date));
  return out;
}

void check_date_range(const std::optional<DateTime>& start, const std::optional<DateTime>& end) {
  if (start && end && *start > *end)
    throw ValueError("the date range starts at " + start->to_string() + ", after its end " + end->to_string() +
                     ": give a start date that is not after the end date");
}

std::string placeholder_date_text() { return kPlaceholderDate.to_string().substr(0, 10); }

std::vector<DateTime> evenly_spaced_dates(std::int64_t frames, const std::optional<DateTime>& start,
                                          const std::optional<DateTime>& end) {
  std::vector<DateTime> out;
  if (frames <= 0) return out;
  const DateTime gs = start.value_or(kPlaceholderDate);
  const std::int64_t origin = gs.to_microseconds();
  if (frames == 1) return {gs};
  const std::int64_t last = end ? end->to_microseconds() : origin + (frames - 1) * kUsPerDay;
  // As the seconds of a timedelta: span * i / (T - 1), then to microseconds.
  const double span = static_cast<double>(last - origin) / 1e6;
  out.reserve(static_cast<std::size_t>(frames));
  for (std::int64_t i = 0; i < frames; ++i) {
    const double seconds = span * static_cast<double>(i) / static_cast<double>(frames - 1);
    const double offset = std::nearbyint(seconds * 1e6);
    if (!(offset >= static_cast<double>(-origin) && offset <= static_cast<double>(kLastInstant - origin)))
      throw ValueError("date value out of range");
    out.push_back(DateTime::from_microseconds(origin + static_cast<std::int64_t>(offset)));
  }
  return out;
}

// ---------------------------------------------------------------- year fraction

double denormalize_time_to_year_fraction(double t, const DateTime& start, const DateTime& end) {
  if (!std::isfinite(t)) throw ValueError("t_val must be a finite number");
  const std::int64_t origin = start.to_microseconds();
  // The instant start + t * (end - start), to the nearest microsecond (ties
  // to even), within the years 1 to 9999.
  const double offset = std::nearbyint(t * static_cast<double>(end.to_microseconds() - origin));
  const auto lowest = static_cast<double>(-origin);
  const auto highest = static_cast<double>(kLastInstant - origin);
  if (!(offset >= lowest && offset <= highest)) throw ValueError("date value out of range");
  const std::int64_t instant = origin + static_cast<std::int64_t>(offset);
  const int year = DateTime::from_microseconds(instant).year;
  const std::int64_t year_start = days_from_civil(year, 1, 1) * kUsPerDay;
  const std::int64_t next_year = days_from_civil(year + 1, 1, 1) * kUsPerDay;
  return static_cast<double>(year) +
         static_cast<double>(instant - year_start) / static_cast<double>(next_year - year_start);
}

}  // namespace quorlib::dates
