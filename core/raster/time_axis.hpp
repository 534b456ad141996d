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

struct CfTimeUnits {
  std::int64_t unit_us = 0;   // microseconds per unit
  std::int64_t epoch_us = 0;  // the reference instant
};

// Parses "<unit> since <date>[ <time>][ <zone>]" for the standard,
// gregorian and proleptic_gregorian calendars (an empty calendar is the
// standard one). Throws ValueError naming the text that is not understood.
CfTimeUnits parse_cf_time_units(std::string_view units, std::string_view calendar);

// Numbers in CF units to instants (rounded to the microsecond). A
// non-finite number is a ValueError.
std::vector<std::int64_t> decode_cf_times(std::span<const double> values, const CfTimeUnits& units);
std::vector<std::int64_t> decode_cf_times(std::span<const std::int64_t> values, const CfTimeUnits& units);

// numpy datetime64 counts of `unit` ("D", "h", "m", "s", "ms", "us", "ns")
// since 1970-01-01 to instants (sub-microsecond parts are floored). NaT is a
// ValueError.
std::vector<std::int64_t> decode_datetime64(std::span<const std::int64_t> values, std::string_view unit);

// "YYYY-MM-DD", optionally followed by "T" or a blank and "HH:MM[:SS[.f]]"
// and an optional "Z". Absent when the text has another form; a date that
// does not exist is a ValueError.
std::optional<dates::DateTime> parse_timestamp(std::string_view text);

// "%Y-%m-%d %H:%M:%S" (sub-second parts are not shown).
std::string format_timestamp(const dates::DateTime& dt);

// Positions of the instants t with start <= t < end, whatever their spacing
// (sub-hourly labels and an end off the hour included); an absent bound
// leaves that side open.
std::vector<std::int64_t> select_time_range(std::span<const std::int64_t> instants,
                                            std::optional<std::int64_t> start_us,
                                            std::optional<std::int64_t> end_us);

// The line of a time selection that leaves out some of a store's `steps`
// time steps (`selected` of them kept), naming the range [start, end) that
// select_time_range applied ("..." for an absent bound, a bound's
// sub-second part shown when it has one); nothing when every step is kept.
std::optional<std::string> left_out_times_line(std::int64_t steps, std::int64_t selected,
                                               const std::optional<dates::DateTime>& start,
                                               const std::optional<dates::DateTime>& end);

// The labels of the selected instants (`selection` holds their positions in
// `instants`, microseconds) as format_timestamp writes them, and their
// normalised times over [start, end] by the one series rule.
struct SelectedTimes {
  std::vector<std::string> timestamps;
  dates::SeriesTimes times;
};
SelectedTimes selected_times(std::span<const std::int64_t> instants, std::span<const std::int64_t> selection,
                             const dates::DateTime& start, const dates::DateTime& end);

}  // namespace quorlib::raster
