// How a series' dates become normalised times: frames are never merged (equal
// dates, borrowed dates, clamping by a range that does not cover them), a lone
// clamped frame is a warning, frames of two sensors may share a time; the
// even spacing of a series without dates; a tiled run's time axis.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/dates.hpp"
#include "common/errors.hpp"
#include "tiling/run.hpp"

namespace dates = quorlib::dates;
namespace tiling = quorlib::tiling;
using dates::DateTime;

namespace {

// The time of day is the one the default range starts and ends with, so whole days from these
// dates divide the range evenly.
DateTime day(int y, int m, int d) { return DateTime{y, m, d, 10, 30, 0, 0}; }

// Returns the message of the refusal, or an empty string when the series is accepted. An error of
// another type passes through and fails the test.
std::string refusal(const std::vector<dates::SeriesFrame>& frames, const DateTime& start, const DateTime& end) {
  try {
    dates::series_times(frames, start, end);
  } catch (const quorlib::ValueError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// A series that must be refused, with the range its dates are normalised by. Only pieces of the
// message are compared, so the text between them may change.
struct SharedTimeCase {
  const char* what;
  std::vector<dates::SeriesFrame> frames;
  DateTime start, end;
  std::vector<std::string> expected;  // pieces of the message
};

class SeriesTimesRefusal : public testing::TestWithParam<SharedTimeCase> {};

TEST_P(SeriesTimesRefusal, NamesTheFramesTheirDatesAndTheRangeAndSaysWhatToDo) {
  const SharedTimeCase& c = GetParam();
  const std::string msg = refusal(c.frames, c.start, c.end);
  // Checked first, so that an accepted series is reported as such and not as a list of missing
  // pieces.
  ASSERT_FALSE(msg.empty()) << c.what;
  EXPECT_NE(msg.find("frames are never merged"), std::string::npos) << msg;
  for (const std::string& piece : c.expected) EXPECT_NE(msg.find(piece), std::string::npos) << c.what << ": " << msg;
}

// A frame is its date, its name, whether the date is borrowed, and its sensor. The advice depends
// on the cause. Equal dates call for a time of day in the names; dates clamped onto a bound call
// for a wider range. With both causes the suggested range is in whole days, 2023-09-13 00:00:00 to
// 2023-09-15 00:00:00, so that it still covers the frames once they get other times of day. With
// clamping alone it runs from the first frame to the last. In an empty range every frame gets the
// time 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeriesTimesRefusal,
    testing::Values(
        SharedTimeCase{"equal dates",
                       {{day(2024, 3, 1), "a_20240301.tif"}, {day(2024, 3, 1), "b_20240301.tif"}},
                       dates::kDefaultGlobalStart,
                       dates::kDefaultGlobalEnd,
                       {"frame 0 ('a_20240301.tif', 2024-03-01 10:30:00)", "frame 1 ('b_20240301.tif', 2024-03-01",
                        "date range 2024-01-01 10:30:00 to 2025-01-01 10:30:00", "a date of its own",
                        "in the form _D<YYYYMMDD>T<HHMMSS>_ (for 2024-03-01: _D20240301T<HHMMSS>_)"}},
        SharedTimeCase{"a borrowed date",
                       {{day(2024, 3, 1), "a_20240301.tif"}, {day(2024, 3, 1), "b.tif", true}},
                       dates::kDefaultGlobalStart,
                       dates::kDefaultGlobalEnd,
                       {"'b.tif'", "its name carries none",
                        "put each frame's date in its file name (with the time of day, as _D<YYYYMMDD>T<HHMMSS>_"}},
        SharedTimeCase{"frames of one day, clamped by a range that does not cover them: both steps, whole days",
                       {{day(2023, 9, 13), "a"}, {day(2023, 9, 13), "b"}, {day(2023, 9, 14), "c"}},
                       dates::kDefaultGlobalStart,
                       dates::kDefaultGlobalEnd,
                       {"clamps them onto its start", "_D<YYYYMMDD>T<HHMMSS>_ (for 2023-09-13: _D20230913T<HHMMSS>_), "
                        "and give a date range that covers every frame, such as 2023-09-13 00:00:00 to 2023-09-15 "
                        "00:00:00"}},
        SharedTimeCase{"clamped onto the end by a range that does not cover them",
                       {{day(2024, 6, 1), ""}, {day(2025, 2, 1), ""}, {day(2025, 3, 1), ""}, {day(2025, 4, 1), ""}},
                       dates::kDefaultGlobalStart,
                       dates::kDefaultGlobalEnd,
                       {"frame 1 (2025-02-01 10:30:00), frame 2 (2025-03-01 10:30:00) and frame 3", "get one normalised "
                        "time, 1,", "clamps them onto its end",
                        "a date range that covers every frame, such as 2024-06-01 10:30:00 to 2025-04-01 10:30:00"}},
        SharedTimeCase{"clamped onto the start",
                       {{day(2023, 1, 1), ""}, {day(2023, 2, 1), ""}, {day(2024, 6, 1), ""}},
                       dates::kDefaultGlobalStart,
                       dates::kDefaultGlobalEnd,
                       {"frame 0 (2023-01-01 10:30:00) and frame 1 (2023-02-01 10:30:00)", "onto its start"}},
        SharedTimeCase{"one sensor twice at one second",
                       {{day(2024, 3, 1), "", false, 1}, {day(2024, 3, 1), "", false, 1}},
                       dates::kDefaultGlobalStart,
                       dates::kDefaultGlobalEnd,
                       {"frame 0", "frame 1"}},
        SharedTimeCase{"an empty range", {{day(2024, 3, 1), ""}, {day(2024, 4, 1), ""}}, day(2024, 3, 1),
                       day(2024, 3, 1), {"get one normalised time, 0,"}}),
    [](const testing::TestParamInfo<SharedTimeCase>& info) { return "Case" + std::to_string(info.index); });

TEST(SeriesTimes, TheAdviceOfAClampedRangeAloneIsTheRangeOfTheFrames) {
  // The first two dates differ but lie before the default start, so both become 0. Here the range
  // is the only thing to change, and the message must end with that advice, without a word on file
  // names after it.
  const std::string msg = refusal({{day(2023, 1, 1), ""}, {day(2023, 2, 1), ""}, {day(2024, 6, 1), ""}},
                                  dates::kDefaultGlobalStart, dates::kDefaultGlobalEnd);
  EXPECT_TRUE(msg.ends_with("; give a date range that covers every frame, such as 2023-01-01 10:30:00 to 2024-06-01 "
                            "10:30:00"))
      << msg;
  // Followed, it works.
  EXPECT_TRUE(refusal({{day(2023, 1, 1), ""}, {day(2023, 2, 1), ""}, {day(2024, 6, 1), ""}}, day(2023, 1, 1),
                      day(2024, 6, 1))
                  .empty());
}

TEST(DateRange, AStartAfterTheEndIsRefusedSayingSo) {
  // Equal ends are accepted, and a range with only one end given has nothing to compare.
  EXPECT_NO_THROW(dates::check_date_range(day(2024, 1, 1), day(2024, 1, 1)));
  EXPECT_NO_THROW(dates::check_date_range(day(2024, 5, 1), std::nullopt));
  EXPECT_NO_THROW(dates::check_date_range(std::nullopt, day(2024, 1, 1)));
  try {
    dates::check_date_range(day(2024, 5, 1), day(2024, 1, 1));
    // FAIL throws no ValueError, so the catch below sees only the refusal itself.
    FAIL() << "a reversed range was accepted";
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "the date range starts at 2024-05-01 10:30:00, after its end 2024-01-01 10:30:00: give a "
                           "start date that is not after the end date");
  }
}

TEST(SeriesTimes, DistinctTimesAndALoneClampedFrameAreKept) {
  // The default range runs from 2024-01-01 to 2025-01-01, 366 days. The first frame lies before it
  // and becomes 0 with a warning; 2024-07-02 is 183 days in, which is exactly 0.5.
  const std::vector<dates::SeriesFrame> frames{{day(2023, 12, 1), ""}, {day(2024, 7, 2), ""}, {day(2024, 9, 1), ""}};
  const dates::SeriesTimes got = dates::series_times(frames, dates::kDefaultGlobalStart, dates::kDefaultGlobalEnd);
  ASSERT_EQ(got.t.size(), 3u);
  EXPECT_EQ(got.t[0], 0.0);  // clamped, but no other frame is at 0
  // An exact comparison is right here, since one half has an exact binary form.
  EXPECT_EQ(got.t[1], 0.5);
  EXPECT_GT(got.t[2], 0.5);
  // Clamping one frame gives exactly one warning, and the frames inside the range add none.
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{"Warning: Date 2023-12-01 10:30:00 is out of global bounds. Clamping."});
  // As normalize_time gives them, frame by frame.
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(got.t[i], dates::normalize_time(frames[i].date).t);
}

TEST(SeriesTimes, FramesOfTwoSensorsMayShareATime) {
  // The last field is the sensor. The same date is refused when both frames have sensor 1, as in
  // the cases above, and kept when the sensors are 0 and 1.
  const std::vector<dates::SeriesFrame> frames{{day(2024, 3, 1), "", false, 0}, {day(2024, 3, 1), "", false, 1}};
  EXPECT_EQ(dates::series_times(frames, dates::kDefaultGlobalStart, dates::kDefaultGlobalEnd).t.size(), 2u);
  // An empty series gives no times and no error, so callers need no check of their own.
  EXPECT_EQ(dates::series_times({}, dates::kDefaultGlobalStart, dates::kDefaultGlobalEnd).t.size(), 0u);
}

// Without a start and an end the spacing is fixed at one day; with both, the range sets it.
struct SpacingCase {
  std::int64_t frames;
  std::optional<DateTime> start, end;
  std::vector<DateTime> expected;
};

class EvenSpacing : public testing::TestWithParam<SpacingCase> {};

TEST_P(EvenSpacing, OneDayApartFromTheFirstOfJanuaryUnlessARangeIsGiven) {
  const SpacingCase& c = GetParam();
  EXPECT_EQ(dates::evenly_spaced_dates(c.frames, c.start, c.end), c.expected);
}

// The step is the range divided by the frames less one, so both ends are hit: 10 days over 3
// frames give steps of 5 days, and one day over 4 frames gives steps of 8 hours. A single frame
// has no step to divide by and stays at the start, whatever the end is. No frames give an empty
// list.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvenSpacing,
    testing::Values(SpacingCase{3, std::nullopt, std::nullopt,
                                {DateTime{2025, 1, 1}, DateTime{2025, 1, 2}, DateTime{2025, 1, 3}}},
                    SpacingCase{3, DateTime{2024, 1, 1}, DateTime{2024, 1, 11},
                                {DateTime{2024, 1, 1}, DateTime{2024, 1, 6}, DateTime{2024, 1, 11}}},
                    SpacingCase{1, std::nullopt, std::nullopt, {DateTime{2025, 1, 1}}},
                    SpacingCase{1, DateTime{2024, 5, 1}, DateTime{2024, 6, 1}, {DateTime{2024, 5, 1}}},
                    SpacingCase{4, DateTime{2024, 1, 1}, DateTime{2024, 1, 2},
                                {DateTime{2024, 1, 1}, DateTime{2024, 1, 1, 8}, DateTime{2024, 1, 1, 16},
                                 DateTime{2024, 1, 2}}},
                    SpacingCase{0, std::nullopt, std::nullopt, {}}));

TEST(TiledTimeAxis, TheSourceDatesOrEvenSpacingAndTheRange) {
  // The arguments are the frame count, the source dates, the start and end of the range, and the
  // names and sensors of the frames. With neither dates nor a range, the frames are spaced by a
  // day and the range becomes that of the first and last frame.
  const tiling::TimeAxis even = tiling::time_axis(3, std::nullopt, std::nullopt, std::nullopt, {}, {});
  EXPECT_EQ(even.dates, (std::vector<DateTime>{DateTime{2025, 1, 1}, DateTime{2025, 1, 2}, DateTime{2025, 1, 3}}));
  EXPECT_EQ(even.start, (DateTime{2025, 1, 1}));
  EXPECT_EQ(even.end, (DateTime{2025, 1, 3}));
  // The range of a single date has the same start and end, and no time could be normalised by a
  // length of zero.
  const tiling::TimeAxis one = tiling::time_axis(1, std::vector<DateTime>{day(2024, 3, 1)}, std::nullopt,
                                                 std::nullopt, {}, {});
  EXPECT_EQ(one.end, day(2024, 3, 2));  // an empty range ends a day after its start
  // The number of dates has to equal the frame count; one date for two frames is refused.
  EXPECT_THROW(tiling::time_axis(2, std::vector<DateTime>{day(2024, 3, 1)}, std::nullopt, std::nullopt, {}, {}),
               quorlib::ValueError);
}

TEST(TiledTimeAxis, FramesThatWouldShareATimeAreRefusedUnlessTheirSensorsDiffer) {
  // The range is not given, so it comes from these equal dates and widening it cannot separate
  // them; only the sensors can.
  const std::vector<DateTime> same{day(2024, 3, 1), day(2024, 3, 1)};
  const std::vector<std::string> names{"/in/a.tif", "/in/b.tif"};
  try {
    tiling::time_axis(2, same, std::nullopt, std::nullopt, names, {});
    ADD_FAILURE() << "no error";
  } catch (const quorlib::ValueError& e) {
    // The names go into the message as they are passed, with their folders.
    EXPECT_NE(std::string(e.what()).find("frame 0 ('/in/a.tif', 2024-03-01 10:30:00) and frame 1 ('/in/b.tif'"),
              std::string::npos)
        << e.what();
  }
  // One entry per frame; an empty list, as in the call above, counts all frames as one sensor.
  const std::vector<std::int64_t> sensors{0, 1};
  EXPECT_NO_THROW(tiling::time_axis(2, same, std::nullopt, std::nullopt, names, sensors));
  // A given range that does not cover two frames clamps them onto one bound.
  const std::vector<DateTime> late{day(2024, 3, 1), day(2024, 4, 1), day(2024, 5, 1)};
  // With the end at 15 March, the frames of April and May are both clamped to 1 and are refused.
  EXPECT_THROW(tiling::time_axis(3, late, day(2024, 1, 1), day(2024, 3, 15), names, {}), quorlib::ValueError);
  // With the end a month later only the frame of May is clamped. It is alone on the bound, so the
  // series is kept.
  EXPECT_NO_THROW(tiling::time_axis(3, late, day(2024, 1, 1), day(2024, 4, 15), names, {}));
}
