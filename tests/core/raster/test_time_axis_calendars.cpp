// The calendars of time coordinates: CF numbers in the standard calendar
// (Julian before 1582-10-15, Gregorian from then on) and the proleptic
// Gregorian one, and numpy datetime64 values of every unit numpy names.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/dates.hpp"
#include "common/errors.hpp"
#include "raster/time_axis.hpp"

namespace raster = quorlib::raster;
using quorlib::dates::DateTime;

namespace {

struct CfCase {
  const char* units;
  const char* calendar;
  std::int64_t value;
  DateTime want;
};

// Dates as the CF conventions define them for each calendar (the values a
// reanalysis writes counted from the Julian 0001-01-01 among them).
const CfCase kCfCases[] = {
    {"hours since 1-1-1 00:00:0.0", "standard", 17067072, {1948, 1, 1}},
    {"hours since 1-1-1 00:00:0.0", "standard", 17067816, {1948, 2, 1}},
    {"hours since 1-1-1 00:00:0.0", "gregorian", 17068512, {1948, 3, 1}},
    {"hours since 1-1-1 00:00:0.0", "proleptic_gregorian", 17067072, {1948, 1, 3}},
    {"days since 1000-01-01", "", 365237, {2000, 1, 1}},
    {"days since 1000-01-01", "Standard", 365242, {2000, 1, 6}},
    {"days since 1000-01-01", "proleptic_gregorian", 365242, {2000, 1, 1}},
    // Both sides of the change of calendar, and instants before it.
    {"days since 1582-10-04", "standard", 1, {1582, 10, 15}},
    {"days since 1582-10-15", "standard", -1, {1582, 10, 4}},
    {"days since 1582-10-15 12:00", "standard", -11, {1582, 9, 24, 12}},
    {"days since 1582-10-15", "proleptic_gregorian", -1, {1582, 10, 14}},
    {"days since 2000-01-01", "standard", -438291, {799, 12, 28}},
    {"days since 1500-02-28", "standard", 2, {1500, 3, 1}},  // the Julian 1500 is a leap year
    {"days since 1500-02-29", "standard", 1, {1500, 3, 1}},
    {"hours since 1000-03-01 06:00 +02:00", "standard", 1, {1000, 3, 1, 5}},
    // The first days of the years: Julian 0001-01-01 lies two days before the Gregorian one.
    {"days since 1-1-1", "standard", 0, {1, 1, 1}},
    {"days since 1970-01-01", "standard", -719163, {1, 1, 2}},
    {"days since 1970-01-01", "proleptic_gregorian", -719162, {1, 1, 1}},
    {"days since 2024-01-01", "", 366, {2025, 1, 1}},
    // References to the hour, or to the hour and minute, as xarray reads them.
    {"hours since 2020-01-05T06", "standard", 1, {2020, 1, 5, 7}},
    {"hours since 2020-01-05 06", "proleptic_gregorian", 30, {2020, 1, 6, 12}},
    {"hours since 2020-01-05T06:30", "standard", 2, {2020, 1, 5, 8, 30}},
    {"minutes since 2020-01-05T06Z", "", 90, {2020, 1, 5, 7, 30}},
    {"hours since 2020-01-05T06-02", "", 0, {2020, 1, 5, 8}},
    {"hours since 2020-01-05T06 +02:00", "", 0, {2020, 1, 5, 4}},
};

TEST(TimeAxisCalendars, CfNumbersGiveTheDatesOfTheirCalendar) {
  for (const CfCase& c : kCfCases) {
    const raster::CfTimeUnits u = raster::parse_cf_time_units(c.units, c.calendar);
    const std::vector<std::int64_t> ints{c.value};
    const std::vector<double> reals{static_cast<double>(c.value)};
    EXPECT_EQ(DateTime::from_microseconds(raster::decode_cf_times(ints, u).at(0)).to_string(), c.want.to_string())
        << c.units << " (" << c.calendar << ") " << c.value;
    EXPECT_EQ(DateTime::from_microseconds(raster::decode_cf_times(reals, u).at(0)).to_string(), c.want.to_string())
        << c.units << " (" << c.calendar << ") " << c.value << " as a real";
  }
}

TEST(TimeAxisCalendars, RefusesWhatNoGregorianDateHolds) {
  struct Case {
    const char* units;
    const char* calendar;
    std::int64_t value;  // decoded when the units parse
  };
  const Case cases[] = {
      {"days since 2024-01-01", "noleap", 0},
      {"days since 2024-01-01", "360_day", 0},
      {"days since 2024-01-01", "julian", 0},
      {"days since 1582-10-10", "standard", 0},  // the days the change of calendar skips
      {"days since 1582-10-05", "", 0},
      {"days since 1500-02-28", "standard", 1},  // the Julian 1500-02-29
      {"days since 1501-02-29", "standard", 0},
      {"days since 0-1-1", "standard", 0},
      {"days since 1-1-1", "standard", -1},
      {"days since 1-1-1", "proleptic_gregorian", -1},
      {"days since 9999-12-31", "standard", 1},
      // An hour of one digit without minutes (xarray reads 00:00), or of three.
      {"hours since 2020-01-05T6", "standard", 0},
      {"hours since 2020-01-05T063", "standard", 0},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(
        {
          const raster::CfTimeUnits u = raster::parse_cf_time_units(c.units, c.calendar);
          const std::vector<std::int64_t> v{c.value};
          raster::decode_cf_times(v, u);
        },
        quorlib::ValueError)
        << c.units << " (" << c.calendar << ") " << c.value;
  }
}

TEST(TimeAxisCalendars, Datetime64UnitsReadAsNumpyReadsThem) {
  struct Case {
    const char* unit;
    std::vector<DateTime> want;  // of the counts -1, 0, 1, 25, -7
  };
  const std::vector<std::int64_t> counts{-1, 0, 1, 25, -7};
  const Case cases[] = {
      {"Y", {{1969, 1, 1}, {1970, 1, 1}, {1971, 1, 1}, {1995, 1, 1}, {1963, 1, 1}}},
      {"M", {{1969, 12, 1}, {1970, 1, 1}, {1970, 2, 1}, {1972, 2, 1}, {1969, 6, 1}}},
      {"W", {{1969, 12, 25}, {1970, 1, 1}, {1970, 1, 8}, {1970, 6, 25}, {1969, 11, 13}}},
      {"D", {{1969, 12, 31}, {1970, 1, 1}, {1970, 1, 2}, {1970, 1, 26}, {1969, 12, 25}}},
      {"h", {{1969, 12, 31, 23}, {1970, 1, 1}, {1970, 1, 1, 1}, {1970, 1, 2, 1}, {1969, 12, 31, 17}}},
      {"ps",
       {{1969, 12, 31, 23, 59, 59, 999999}, {1970, 1, 1}, {1970, 1, 1}, {1970, 1, 1},
        {1969, 12, 31, 23, 59, 59, 999999}}},
      {"as",
       {{1969, 12, 31, 23, 59, 59, 999999}, {1970, 1, 1}, {1970, 1, 1}, {1970, 1, 1},
        {1969, 12, 31, 23, 59, 59, 999999}}},
  };
  for (const Case& c : cases) {
    const std::vector<std::int64_t> us = raster::decode_datetime64(counts, c.unit);
    ASSERT_EQ(us.size(), c.want.size()) << c.unit;
    for (std::size_t i = 0; i < us.size(); ++i)
      EXPECT_EQ(DateTime::from_microseconds(us[i]).to_string(), c.want[i].to_string()) << c.unit << " " << counts[i];
  }
  // Outside the years 1 to 9999, NaT and no unit at all are refused.
  const std::vector<std::int64_t> far_years{9999 - 1970 + 1};
  const std::vector<std::int64_t> far_months{(1 - 1970) * 12 - 1};
  const std::vector<std::int64_t> extreme{std::numeric_limits<std::int64_t>::max()};
  const std::vector<std::int64_t> nat{std::numeric_limits<std::int64_t>::min()};
  EXPECT_THROW(raster::decode_datetime64(far_years, "Y"), quorlib::ValueError);
  EXPECT_THROW(raster::decode_datetime64(far_months, "M"), quorlib::ValueError);
  EXPECT_THROW(raster::decode_datetime64(extreme, "M"), quorlib::ValueError);
  EXPECT_THROW(raster::decode_datetime64(extreme, "W"), quorlib::ValueError);
  EXPECT_THROW(raster::decode_datetime64(nat, "M"), quorlib::ValueError);
  EXPECT_THROW(raster::decode_datetime64(counts, "generic"), quorlib::ValueError);
}

}  // namespace

TEST(TimeAxisCalendars, NormalisedTimesAreElapsedTimesOfTheLabelsCalendar) {
  // In the standard calendar the days 3, 4 and 14 since 1582-10-01 are 1582-10-04, 1582-10-15 and 1582-10-25.
  const raster::CfTimeUnits u = raster::parse_cf_time_units("days since 1582-10-01", "standard");
  const std::vector<std::int64_t> days{3, 4, 14};
  const std::vector<std::int64_t> labels = raster::decode_cf_times(days, u);
  EXPECT_EQ(raster::labels_calendar(labels, u.calendar), raster::CfCalendar::standard);
  const std::vector<std::int64_t> all{0, 1, 2};
  const DateTime first = DateTime::from_microseconds(labels.front()), last = DateTime::from_microseconds(labels.back());
  const raster::SelectedTimes standard = raster::selected_times(labels, all, first, last, u.calendar);
  EXPECT_EQ(standard.timestamps, (std::vector<std::string>{"1582-10-04 00:00:00", "1582-10-15 00:00:00",
                                                            "1582-10-25 00:00:00"}));
  ASSERT_EQ(standard.times.t.size(), 3u);
  EXPECT_DOUBLE_EQ(standard.times.t[0], 0.0);
  EXPECT_DOUBLE_EQ(standard.times.t[1], 1.0 / 11.0);
  EXPECT_DOUBLE_EQ(standard.times.t[2], 1.0);
  // The same labels as proleptic Gregorian dates lie 11 and 10 days apart.
  const raster::SelectedTimes proleptic = raster::selected_times(labels, all, first, last);
  EXPECT_DOUBLE_EQ(proleptic.times.t[1], 11.0 / 21.0);
  // After the change of calendar the two read every label alike.
  const std::vector<std::int64_t> later{DateTime{1600, 1, 1}.to_microseconds()};
  EXPECT_EQ(raster::labels_calendar(later, raster::CfCalendar::standard), raster::CfCalendar::proleptic_gregorian);
  // The days the standard calendar skips name its first Gregorian instant.
  using quorlib::dates::Calendar;
  using quorlib::dates::elapsed_microseconds;
  EXPECT_EQ(elapsed_microseconds({1582, 10, 10, 12}, Calendar::standard),
            elapsed_microseconds({1582, 10, 15}, Calendar::standard));
  EXPECT_EQ(elapsed_microseconds({1582, 10, 15}, Calendar::standard) -
                elapsed_microseconds({1582, 10, 4, 6}, Calendar::standard),
            18LL * 3600 * 1000000);
  EXPECT_EQ(raster::calendar_of(raster::calendar_name(raster::CfCalendar::standard)), raster::CfCalendar::standard);
  EXPECT_EQ(raster::calendar_of("gregorian"), raster::CfCalendar::proleptic_gregorian);
}
