// Naive calendar date-times, dates read from file names, and the mapping of
// date-times to normalised time t in [0, 1] over a global range.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlib::dates {

// A proleptic-Gregorian date and time of day with no time zone.
struct DateTime {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;

  // Throws ValueError for fields out of range, with Python's messages.
  static DateTime checked(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                          int microsecond = 0);
  // Microseconds since 0001-01-01 00:00:00.
  std::int64_t to_microseconds() const noexcept;
  static DateTime from_microseconds(std::int64_t us);
  // "2023-12-31 00:00:00", with ".ffffff" when there are microseconds.
  std::string to_string() const;
  auto operator<=>(const DateTime&) const = default;
};

inline constexpr DateTime kDefaultGlobalStart{2024, 1, 1, 10, 30, 0, 0};
inline constexpr DateTime kDefaultGlobalEnd{2025, 1, 1, 10, 30, 0, 0};
// Dates read from file names without a time of day are taken at 10:30:00.
inline constexpr int kDefaultHour = 10;
inline constexpr int kDefaultMinute = 30;

// The acquisition date-time in a file name, by the first form that matches
// (leftmost match each):
//  1. "_D<YYYYMMDD>T<HHMMSS>_";
//  2. an ISO 8601 date-time, in the basic form "YYYYMMDDTHHMMSS" or
//     "YYYYMMDDTHHMM" or the extended form "YYYY-MM-DDTHH[:MM[:SS]]" (with
//     '-' or '_' in place of ':'). A minute or second is two digits that
//     neither a letter nor a digit follows ("T06_10m_" is 06:00). A zone may
//     follow: "Z", "+HH[MM]" or "+HH<sep>MM", and "-HH[[:]MM]" after a time
//     written with ':' (a '-' after the other forms begins another part of
//     the name); the time is then taken to UTC. 24:00:00 is the next day's
//     00:00:00;
//  3. a GOES start time "_s<YYYYDDDHHMMSS>" with an optional tenths digit
//     (not kept): day DDD of the year YYYY at that time;
//  then the dates alone, at 10:30:00:
//  4. "_D<YYYYMMDD>_";  5. "YYYY-MM-DD";
//  6. "A<YYYYDDD>" between '.' or '_' on both sides (MODIS, VIIRS);
//  7. the first eight digits in a row "<YYYYMMDD>", which may begin a longer
//     number (`number` is that number then).
// Absent when none matches; a match that is no valid date and time (day 000
// or 366 of a common year, 24:30, a minute 60, an offset +25:00) throws
// ValueError in one line naming the name, the text and why.
// Every path that dates files by their names (folder loads, the tiled
// sources, frame dates, the command line) dates them with this function.
struct NameDate {
  DateTime date;
  std::string number;  // form 7 only: the longer run of digits the date's eight digits begin
};
std::optional<NameDate> date_of_name(std::string_view name);
// date_of_name's date.
std::optional<DateTime> extract_date_from_filename(std::string_view name);

// The one note of a listing whose names are dated by the first eight digits
// of a longer number: it names the first such file and its date, and counts
// the others. Every path that dates a listing of names gives it.
class LongerNumberNote {
 public:
  void add(std::string_view name, const NameDate& date);
  // Without the "Note: " that a printed line puts before it; absent when no
  // name was dated so.
  std::optional<std::string> text() const;

 private:
  std::string name_;
  NameDate first_;
  std::size_t count_ = 0;
};

// The calendar a series' dates are labels of: the proleptic Gregorian one
// (file names, datetime64, most stores), or the standard one of CF time
// units, whose dates before 1582-10-15 are Julian dates.
enum class Calendar { proleptic_gregorian, standard };

// Days from the proleptic-Gregorian 0001-01-01 to a Julian-calendar date of
// the years 1 to 9999 (through the Julian day number): -2 for the Julian
// 0001-01-01.
std::int64_t julian_days(int y, int m, int d) noexcept;

// The elapsed time of a date: microseconds since the proleptic-Gregorian
// 0001-01-01 of the instant the date names in `calendar`. A standard-calendar
// date before 1582-10-15 is a Julian date (1582-10-04 lies one day before
// 1582-10-15); the dates that calendar skips, 1582-10-05 to 1582-10-14, name
// its first Gregorian instant, 1582-10-15 00:00:00. Every normalised time is
// taken from elapsed times, so frames lie as far apart as they are in time.
std::int64_t elapsed_microseconds(const DateTime& date, Calendar calendar) noexcept;

struct NormalizedTime {
  double t = 0.0;             // clamped to [0, 1]
  bool out_of_bounds = false;  // dt lay before start or after end
};

// (dt - start) / (end - start) in elapsed time (elapsed_microseconds), clamped.
NormalizedTime normalize_time(const DateTime& dt, const DateTime& start = kDefaultGlobalStart,
                              const DateTime& end = kDefaultGlobalEnd,
                              Calendar calendar = Calendar::proleptic_gregorian);

// The line printed when normalize_time clamps.
std::string out_of_bounds_warning(const DateTime& dt);

// ---------------------------------------------------------------- the times of a series

// The file-name form that keeps a time of day ("_D<YYYYMMDD>T<HHMMSS>_",
// the first pattern extract_date_from_filename tries): the advice every
// refusal of frames on one date gives.
inline constexpr std::string_view kTimeOfDayNameForm = "_D<YYYYMMDD>T<HHMMSS>_";

// A date range given by both of its bounds whose start comes after its end
// is a ValueError saying so, with both bounds as given. Every path that takes
// a global date range checks it before it uses the range.
void check_date_range(const std::optional<DateTime>& start, const std::optional<DateTime>& end);

// One frame of a series as its dates are turned into normalised times.
struct SeriesFrame {
  DateTime date;
  std::string name;               // the file it comes from; "" names it by its index
  bool date_borrowed = false;     // its name carried no date: it took a neighbour's
  std::int64_t sensor = -1;       // frames of two sensors may share one time (granules)
};

struct SeriesTimes {
  std::vector<double> t;                // one per frame, normalize_time over the range
  std::vector<std::string> warnings;    // out_of_bounds_warning of each clamped frame, in frame order
};

// The one rule by which a series' dates become normalised times: each frame's
// normalize_time over [start, end]. Frames are never merged: two frames of
// one sensor whose times come out equal (in double precision) -- equal
// dates, a date borrowed from a neighbour, or clamping onto a bound of a
// range that does not cover them -- are a ValueError naming the frames, their
// dates and the range, and saying what to do about every frame that shares
// a time, so that following it works: a date in the name of each frame that
// borrowed one, a time of day in the kTimeOfDayNameForm form for frames of
// one date, and a range that covers every frame (whole days when names are
// to get a time of day). A clamped frame that no other frame shares its time
// with is only a warning.
SeriesTimes series_times(std::span<const SeriesFrame> frames, const DateTime& start, const DateTime& end,
                         Calendar calendar = Calendar::proleptic_gregorian);

// The placeholder date of a series without any dates: its first frame's date
// unless a start is given. Every path that needs it uses this constant, and
// its messages name it through placeholder_date_text().
inline constexpr DateTime kPlaceholderDate{2025, 1, 1, 0, 0, 0, 0};
// "2025-01-01": the placeholder's calendar date as the messages write it.
std::string placeholder_date_text();

// The dates of a series without any (a source or folder whose frames carry
// no date): with one frame the start; otherwise `frames` dates spaced evenly
// from the start to the end, both included. The start is kPlaceholderDate
// unless given, the end the start plus one day per further frame unless
// given. Instants are rounded to the microsecond (ties to even). Every path
// that loads such a series (the tiled run's time axis, the folder loader,
// the source probe) spaces it with this function.
std::vector<DateTime> evenly_spaced_dates(std::int64_t frames, const std::optional<DateTime>& start,
                                          const std::optional<DateTime>& end);

// The fractional calendar year of normalised time t: the instant
// start + t * (end - start), as its year plus the elapsed part of that year,
// (instant - 1 January) / (1 January of the next year - 1 January), so leap
// years count 366 days. Throws ValueError for a t that is not finite or an
// instant outside the years 1 to 9999.
double denormalize_time_to_year_fraction(double t, const DateTime& start, const DateTime& end);

}  // namespace quorlib::dates
