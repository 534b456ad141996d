// Time coordinates of a Zarr store and date-time texts: CF-encoded numbers
// ("days since 2000-01-01"), numpy datetime64 values, and timestamp texts.
// Instants are microseconds since 0001-01-01 00:00:00, as
// dates::DateTime::to_microseconds counts them, with no time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.hpp"

namespace quorlib::raster {

// The calendars a CF time coordinate is read in: the dates of both are
// Gregorian dates from 1582-10-15 on. The standard calendar ("standard",
// "gregorian", and the calendar of a coordinate that names none) is the
// Julian calendar before 1582-10-15 (its day before is 1582-10-04);
// "proleptic_gregorian" is the Gregorian calendar throughout.
using CfCalendar = dates::Calendar;

// The name of a calendar as a container's time record writes it: "standard"
// for the standard one, "gregorian" for the proleptic Gregorian one.
// calendar_of reads it back: "standard" is the standard calendar, anything
// else the proleptic Gregorian one (a record's "gregorian" labels are
// proleptic dates).
std::string_view calendar_name(CfCalendar calendar) noexcept;
CfCalendar calendar_of(std::string_view name) noexcept;
// The calendar of decoded labels that a series records: the standard one
// only where some label lies before 1582-10-15, since after it the two read
// every label alike (and the record keeps the name "gregorian").
CfCalendar labels_calendar(std::span<const std::int64_t> labels, CfCalendar calendar) noexcept;

struct CfTimeUnits {
  std::int64_t unit_us = 0;   // microseconds per unit
  // The reference instant as elapsed time: microseconds since 0001-01-01
  // 00:00:00 of the proleptic Gregorian calendar (the Julian 0001-01-01 of
  // the standard calendar lies two days before, at -2 days).
  std::int64_t epoch_us = 0;
  CfCalendar calendar = CfCalendar::standard;
};

// Parses "<unit> since <date>[ <time>][ <zone>]" with its date in the
// calendar named (case aside) "standard", "gregorian" or
// "proleptic_gregorian", or in the standard calendar when `calendar` is
// empty. Other calendars (noleap, 360_day, julian, ...) are a ValueError
// naming them, as is a text that is not understood or a reference date the
// calendar does not have (1582-10-05 to 1582-10-14 in the standard one).
CfTimeUnits parse_cf_time_units(std::string_view units, std::string_view calendar);

// Numbers in CF units to instants (rounded to the microsecond): the
// reference instant plus value * unit of elapsed time, labelled with the
// date and time of day it has in the units' calendar (so a standard-calendar
// instant before 1582-10-15 carries its Julian date). A non-finite number, an
// instant outside the years 1 to 9999, or a Julian 29 February that the
// Gregorian calendar lacks (1500-02-29) is a ValueError.
std::vector<std::int64_t> decode_cf_times(std::span<const double> values, const CfTimeUnits& units);
std::vector<std::int64_t> decode_cf_times(std::span<const std::int64_t> values, const CfTimeUnits& units);

// numpy datetime64 counts of `unit` since 1970-01-01 to instants, as numpy
// reads them: "Y" and "M" count calendar years and months (each value is the
// first day of its year or month), "W" weeks of 7 days, "D", "h", "m", "s",
// "ms", "us", "ns", "ps", "fs" and "as" fixed spans (sub-microsecond parts
// are floored). NaT, another unit and an instant outside the years 1 to 9999
// are a ValueError.
std::vector<std::int64_t> decode_datetime64(std::span<const std::int64_t> values, std::string_view unit);

// "YYYY-MM-DD", optionally followed by "T" or a blank and "HH:MM[:SS[.f]]"
// and an optional "Z". Absent when the text has another form; a date that
// does not exist is a ValueError.
std::optional<dates::DateTime> parse_timestamp(std::string_view text);

// "%Y-%m-%d %H:%M:%S" (sub-second parts are not shown).
std::string format_timestamp(const dates::DateTime& dt);

// Positions of the instants t with start <= t < end (in_time_range),
// whatever their spacing (sub-hourly labels and an end off the hour
// included); an absent bound leaves that side open.
bool in_time_range(std::int64_t t, std::optional<std::int64_t> start_us, std::optional<std::int64_t> end_us) noexcept;
std::vector<std::int64_t> select_time_range(std::span<const std::int64_t> instants,
                                            std::optional<std::int64_t> start_us,
                                            std::optional<std::int64_t> end_us);

// The instants of a store's time coordinate as they are decoded, window by
// window, kept in order. The frames that select_time_range keeps of them
// ([start, end)) are never merged, and the times of the frames decide how
// they are told apart (dates::series_times refuses frames that share one):
// two kept instants that are equal are refused (ValueError "frames are never
// merged, but frames <i> and <j> of the store share the time ...") as soon
// as one window shows them, with the last instant kept before it, so that a
// store whose time steps are all one is refused within its first window.
class TimeStepInstants {
 public:
  TimeStepInstants(std::optional<std::int64_t> start_us, std::optional<std::int64_t> end_us,
                   std::int64_t expected = 0);
  // The instants of the next time steps.
  void add(std::span<const std::int64_t> instants);
  std::vector<std::int64_t> take() && { return std::move(instants_); }

 private:
  std::optional<std::int64_t> start_us_, end_us_;
  std::vector<std::int64_t> instants_;
  std::optional<std::int64_t> last_kept_;  // the position of the last instant kept so far
};

// The line of a time selection that leaves out some of a store's `steps`
// time steps (`selected` of them kept), naming the range [start, end) that
// select_time_range applied ("..." for an absent bound, a bound's
// sub-second part shown when it has one); nothing when every step is kept.
std::optional<std::string> left_out_times_line(std::int64_t steps, std::int64_t selected,
                                               const std::optional<dates::DateTime>& start,
                                               const std::optional<dates::DateTime>& end);

// The labels of the selected instants (`selection` holds their positions in
// `instants`, microseconds) as format_timestamp writes them, and their
// normalised times over [start, end] by the one series rule, in elapsed time
// of the labels' calendar.
struct SelectedTimes {
  std::vector<std::string> timestamps;
  dates::SeriesTimes times;
};
SelectedTimes selected_times(std::span<const std::int64_t> instants, std::span<const std::int64_t> selection,
                             const dates::DateTime& start, const dates::DateTime& end,
                             CfCalendar calendar = CfCalendar::proleptic_gregorian);

}  // namespace quorlib::raster
