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

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The count of digits from pos on.
std::size_t digit_run(std::string_view s, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
  return n;
}

// Whether a field of a name ends at pos: at the end, or before anything but
// a letter or a digit.
bool ends_field(std::string_view s, std::size_t pos) { return pos >= s.size() || !is_alnum(s[pos]); }

// The zone letter Z of UTC at pos, ending a field.
bool zulu_at(std::string_view s, std::size_t pos) { return pos < s.size() && s[pos] == 'Z' && ends_field(s, pos + 1); }

// Two digits at pos that make a field of a time: neither a letter (but the
// zone letter Z) nor a digit follows.
bool two_digit_field(std::string_view s, std::size_t pos) {
  return all_digits(s, pos, 2) && (ends_field(s, pos + 2) || zulu_at(s, pos + 2));
}

// A date, and time of day, read from a file name, before any calendar checks
// them: the fields as written and the text they were read from.
struct NameFields {
  int year = 1, month = 1, day = 1;  // day: of the month, or of the year when day_of_year
  bool day_of_year = false;
  int hour = kDefaultHour, minute = kDefaultMinute, second = 0;
  std::int64_t offset_minutes = 0;  // the zone offset east of UTC the name gives
  std::string text;
  std::string number;  // the longer run of digits the eight digits of a date came from
};

[[noreturn]] void refuse(std::string_view name, const NameFields& f, bool with_time, const std::string& reason) {
  std::string where = "'" + f.text + "'";
  if (!f.number.empty()) where += " (the first eight digits of the number " + f.number + ")";
  throw ValueError(std::string(with_time ? "the date-time " : "the date ") + where + " in the file name '" +
                   std::string(name) + "' is no " + (with_time ? "date and time" : "date") + ": " + reason);
}

// The instant of the fields, as UTC: checked, with the hour 24 as the end of
// its day (24:00:00 is the next day's 00:00:00) and the zone offset taken off.
DateTime checked_name_date(std::string_view name, const NameFields& f, bool with_time) {
  char buf[160];
  if (f.year < 1) refuse(name, f, with_time, "the years begin with 0001");
  int month = f.month, day = f.day;
  if (f.day_of_year) {
    const int days = is_leap(f.year) ? 366 : 365;
    if (f.day < 1 || f.day > days) {
      std::snprintf(buf, sizeof buf, "%04d has the days 001 to %d, not %03d", f.year, days, f.day);
      refuse(name, f, with_time, buf);
    }
    const DateTime d = DateTime::from_microseconds(DateTime{f.year, 1, 1}.to_microseconds() + (f.day - 1) * kUsPerDay);
    month = d.month;
    day = d.day;
  } else {
    if (month < 1 || month > 12) {
      std::snprintf(buf, sizeof buf, "a year has the months 01 to 12, not %02d", month);
      refuse(name, f, with_time, buf);
    }
    if (day < 1 || day > days_in_month(f.year, month)) {
      std::snprintf(buf, sizeof buf, "month %02d of %04d has the days 01 to %02d, not %02d", month, f.year,
                    days_in_month(f.year, month), day);
      refuse(name, f, with_time, buf);
    }
  }
  if (f.hour > 24 || (f.hour == 24 && (f.minute != 0 || f.second != 0))) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d is no time of day (the hour 24 is only 24:00:00, the end of a day)",
                  f.hour, f.minute, f.second);
    refuse(name, f, with_time, buf);
  }
  if (f.minute > 59 || f.second > 59) {
    std::snprintf(buf, sizeof buf, "an hour has the minutes 00 to 59 and a minute the seconds 00 to 59, not %02d:%02d",
                  f.minute, f.second);
    refuse(name, f, with_time, buf);
  }
  const std::int64_t us = DateTime{f.year, month, day}.to_microseconds() +
                          ((static_cast<std::int64_t>(f.hour) * 60 + f.minute - f.offset_minutes) * 60 + f.second) *
                              kUsPerSecond;
  if (us < 0 || us > kLastInstant) refuse(name, f, with_time, "it lies outside the years 0001 to 9999 in UTC");
  return DateTime::from_microseconds(us);
}

// A zone offset at pos after a time whose fields are separated by `sep`
// ('\0' for the basic form): "Z"; "+HH", "+HHMM" or "+HH<sep>MM"; and,
// where the time is written with ':', "-HH", "-HHMM" or "-HH:MM". A '-' after a
// time of the other forms is not read as an offset: names put '-' between
// their parts ("T0630-01", "T06-30" itself). Absent when none is there.
struct ZoneOffset {
  std::int64_t minutes = 0;
  std::size_t end = 0;
};

std::optional<ZoneOffset> zone_offset_at(std::string_view s, std::size_t pos, char sep) {
  if (pos >= s.size()) return std::nullopt;
  if (zulu_at(s, pos)) return ZoneOffset{0, pos + 1};
  const char sign = s[pos];
  if (!(sign == '+' || (sign == '-' && sep == ':'))) return std::nullopt;
  std::size_t p = pos + 1;
  int hours = 0, minutes = 0;
  if (all_digits(s, p, 4) && ends_field(s, p + 4)) {
    hours = number(s, p, 2);
    minutes = number(s, p + 2, 2);
    p += 4;
  } else if (two_digit_field(s, p)) {
    hours = number(s, p, 2);
    p += 2;
    if (sep != '\0' && p < s.size() && s[p] == sep && two_digit_field(s, p + 1)) {
      minutes = number(s, p + 1, 2);
      p += 3;
    }
  } else {
    return std::nullopt;
  }
  if (hours > 23 || minutes > 59)
    throw ValueError("the zone offset '" + std::string(s.substr(pos, p - pos)) + "' in the file name '" +
                     std::string(s) + "' is no offset from UTC: an offset has the hours 00 to 23 and the minutes 00 "
                     "to 59");
  const std::int64_t total = static_cast<std::int64_t>(hours) * 60 + minutes;
  return ZoneOffset{sign == '-' ? -total : total, p};
}

// The end of a decimal fraction of the seconds at pos ('.' or ',' and
// digits that end a field, as ISO 8601 writes "17.5"), or pos where none is
// there. The fraction is not kept (a time is read to the second); what
// follows it, a zone offset, is.
std::size_t fraction_end(std::string_view s, std::size_t pos) {
  if (pos >= s.size() || (s[pos] != '.' && s[pos] != ',')) return pos;
  const std::size_t run = digit_run(s, pos + 1);
  if (run == 0 || !(ends_field(s, pos + 1 + run) || zulu_at(s, pos + 1 + run))) return pos;
  return pos + 1 + run;
}

// The ISO 8601 date-time that starts at p: the basic form YYYYMMDDTHHMMSS
// or YYYYMMDDTHHMM, or the extended form YYYY-MM-DDTHH[:MM[:SS]] with ':',
// '-' or '_' (one of them throughout) between the fields of the time. A
// minute or second is two digits that neither a letter nor a digit follows
// ("T06_10m" is 06:00, its "10m" no minute); a zone offset may follow the
// time (zone_offset_at).
std::optional<NameFields> iso_date_time_at(std::string_view s, std::size_t p) {
  NameFields out;
  std::size_t end = 0;
  char sep = '\0';
  if (all_digits(s, p, 8) && p + 8 < s.size() && s[p + 8] == 'T') {
    const std::size_t run = digit_run(s, p + 9);
    if (run != 6 && run != 4) return std::nullopt;
    end = p + 9 + run;
    if (!ends_field(s, end) && !zulu_at(s, end)) return std::nullopt;
    out.year = number(s, p, 4);
    out.month = number(s, p + 4, 2);
    out.day = number(s, p + 6, 2);
    out.hour = number(s, p + 9, 2);
    out.minute = number(s, p + 11, 2);
    out.second = run == 6 ? number(s, p + 13, 2) : 0;
    if (run == 6) end = fraction_end(s, end);
  } else {
    const bool date = all_digits(s, p, 4) && p + 4 < s.size() && s[p + 4] == '-' && all_digits(s, p + 5, 2) &&
                      p + 7 < s.size() && s[p + 7] == '-' && all_digits(s, p + 8, 2);
    if (!date || p + 10 >= s.size() || s[p + 10] != 'T' || digit_run(s, p + 11) != 2) return std::nullopt;
    out.year = number(s, p, 4);
    out.month = number(s, p + 5, 2);
    out.day = number(s, p + 8, 2);
    out.hour = number(s, p + 11, 2);
    out.minute = 0;
    out.second = 0;
    end = p + 13;
    const char c = end < s.size() ? s[end] : '\0';
    if ((c == ':' || c == '-' || c == '_') && two_digit_field(s, end + 1)) {
      sep = c;
      out.minute = number(s, end + 1, 2);
      end += 3;
      if (end < s.size() && s[end] == sep && two_digit_field(s, end + 1)) {
        out.second = number(s, end + 1, 2);
        end = fraction_end(s, end + 3);
      }
    }
  }
  if (const auto zone = zone_offset_at(s, end, sep)) {
    out.offset_minutes = zone->minutes;
    end = zone->end;
  }
  out.text = std::string(s.substr(p, end - p));
  return out;
}

// A GOES start time "_s" + YYYYDDDHHMMSS and an optional tenths digit (not
// kept), a run of digits that ends there.
std::optional<NameFields> goes_start_at(std::string_view s, std::size_t p) {
  if (s.substr(p, 2) != "_s") return std::nullopt;
  const std::size_t run = digit_run(s, p + 2);
  if (run != 13 && run != 14) return std::nullopt;
  NameFields out;
  out.year = number(s, p + 2, 4);
  out.day = number(s, p + 6, 3);
  out.day_of_year = true;
  out.hour = number(s, p + 9, 2);
  out.minute = number(s, p + 11, 2);
  out.second = number(s, p + 13, 2);
  out.text = std::string(s.substr(p + 1, run + 1));
  return out;
}

// A day-of-year date "A" + YYYYDDD between '.' or '_' on both sides (MODIS,
// VIIRS), at 10:30:00.
std::optional<NameFields> year_day_at(std::string_view s, std::size_t p) {
  if (p == 0 || (s[p - 1] != '.' && s[p - 1] != '_') || s[p] != 'A' || !all_digits(s, p + 1, 7) ||
      p + 8 >= s.size() || (s[p + 8] != '.' && s[p + 8] != '_'))
    return std::nullopt;
  NameFields out;
  out.year = number(s, p + 1, 4);
  out.day = number(s, p + 5, 3);
  out.day_of_year = true;
  out.text = std::string(s.substr(p, 8));
  return out;
}

// The first match of a form, leftmost.
template <class Form>
std::optional<NameFields> first_of(std::string_view s, Form form) {
  for (std::size_t p = 0; p < s.size(); ++p)
    if (auto f = form(s, p)) return f;
  return std::nullopt;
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

std::optional<NameDate> date_of_name(std::string_view s) {
  // _D<YYYYMMDD>T<HHMMSS>_ : time of day from the name
  if (auto f = first_of(s, [](std::string_view n, std::size_t p) -> std::optional<NameFields> {
        if (!(n.substr(p, 2) == "_D" && all_digits(n, p + 2, 8) && p + 10 < n.size() && n[p + 10] == 'T' &&
              all_digits(n, p + 11, 6) && p + 17 < n.size() && n[p + 17] == '_'))
          return std::nullopt;
        NameFields out;
        out.year = number(n, p + 2, 4);
        out.month = number(n, p + 6, 2);
        out.day = number(n, p + 8, 2);
        out.hour = number(n, p + 11, 2);
        out.minute = number(n, p + 13, 2);
        out.second = number(n, p + 15, 2);
        out.text = std::string(n.substr(p + 2, 15));
        return out;
      }))
    return NameDate{checked_name_date(s, *f, true), {}};
  // An ISO 8601 date-time, then a GOES start time: the time of day from the name
  if (auto f = first_of(s, iso_date_time_at)) return NameDate{checked_name_date(s, *f, true), {}};
  if (auto f = first_of(s, goes_start_at)) return NameDate{checked_name_date(s, *f, true), {}};
  // The dates alone, at 10:30:00: _D<YYYYMMDD>_, YYYY-MM-DD, A<YYYYDDD>
  const auto date_alone = [&](std::size_t p, std::size_t year, std::size_t month, std::size_t day, std::size_t n) {
    NameFields out;
    out.year = number(s, p + year, 4);
    out.month = number(s, p + month, 2);
    out.day = number(s, p + day, 2);
    out.text = std::string(s.substr(p + year, n));
    return NameDate{checked_name_date(s, out, false), {}};
  };
  if (auto i = leftmost(s, [&](std::size_t p) {
        return s.substr(p, 2) == "_D" && all_digits(s, p + 2, 8) && p + 10 < s.size() && s[p + 10] == '_';
      }))
    return date_alone(*i, 2, 6, 8, 8);
  if (auto i = leftmost(s, [&](std::size_t p) {
        return all_digits(s, p, 4) && p + 4 < s.size() && s[p + 4] == '-' && all_digits(s, p + 5, 2) &&
               p + 7 < s.size() && s[p + 7] == '-' && all_digits(s, p + 8, 2);
      }))
    return date_alone(*i, 0, 5, 8, 10);
  if (auto f = first_of(s, year_day_at)) return NameDate{checked_name_date(s, *f, false), {}};
  // the first run of eight digits, which may be the start of a longer number
  if (auto i = leftmost(s, [&](std::size_t p) { return all_digits(s, p, 8); })) {
    const std::size_t run = digit_run(s, *i);
    NameFields out;
    out.year = number(s, *i, 4);
    out.month = number(s, *i + 4, 2);
    out.day = number(s, *i + 6, 2);
    out.text = std::string(s.substr(*i, 8));
    if (run > 8) out.number = std::string(s.substr(*i, run));
    return NameDate{checked_name_date(s, out, false), out.number};
  }
  return std::nullopt;
}

std::optional<DateTime> extract_date_from_filename(std::string_view name) {
  if (auto d = date_of_name(name)) return d->date;
  return std::nullopt;
}

void LongerNumberNote::add(std::string_view name, const NameDate& date) {
  if (date.number.empty()) return;
  if (count_++ == 0) {
    name_ = std::string(name);
    first_ = date;
  }
}

std::optional<std::string> LongerNumberNote::text() const {
  if (count_ == 0) return std::nullopt;
  std::string out = "'" + name_ + "' is dated " + first_.date.to_string().substr(0, 10) +
                    " by the first eight digits of the number " + first_.number + " in its name";
  if (count_ > 1) out += " (" + std::to_string(count_ - 1) + " more file(s) likewise)";
  return out + "; where that is not its date, put the date in the name as YYYY-MM-DD or _D<YYYYMMDD>_.";
}

std::int64_t julian_days(int y, int m, int d) noexcept {
  const std::int64_t a = (14 - m) / 12;
  const std::int64_t yy = y + 4800 - a, mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - 32083 - 1'721'426;
}

std::int64_t elapsed_microseconds(const DateTime& date, Calendar calendar) noexcept {
  static constexpr DateTime kGregorianStart{1582, 10, 15};
  static constexpr DateTime kSkippedStart{1582, 10, 5};
  if (calendar == Calendar::proleptic_gregorian || date >= kGregorianStart) return date.to_microseconds();
  if (date >= kSkippedStart) return kGregorianStart.to_microseconds();
  const std::int64_t day_start = DateTime{date.year, date.month, date.day}.to_microseconds();
  return julian_days(date.year, date.month, date.day) * kUsPerDay + (date.to_microseconds() - day_start);
}

NormalizedTime normalize_time(const DateTime& dt, const DateTime& start, const DateTime& end, Calendar calendar) {
  NormalizedTime out;
  out.out_of_bounds = dt < start || dt > end;
  // As timedelta.total_seconds(): exact microseconds, then one division.
  const std::int64_t origin = elapsed_microseconds(start, calendar);
  const double delta = static_cast<double>(elapsed_microseconds(dt, calendar) - origin) / 1e6;
  const double span = static_cast<double>(elapsed_microseconds(end, calendar) - origin) / 1e6;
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

SeriesTimes series_times(std::span<const SeriesFrame> frames, const DateTime& start, const DateTime& end,
                         Calendar calendar) {
  SeriesTimes out;
  out.t.reserve(frames.size());
  std::vector<bool> clamped(frames.size(), false);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const NormalizedTime nt = normalize_time(frames[i].date, start, end, calendar);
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
