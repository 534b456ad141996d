// A tiled run's request turned into its plan: the date axis and range, the
// data scale and per-band scales, the band names, the slab type and the
// fingerprint; a chunk's time range and times, and its model parameters with
// the planner as a hook.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <optional>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "common/band_names.hpp"
#include "common/dates.hpp"
#include "common/errors.hpp"
#include "pipeline/pipeline.hpp"
#include "planning/plan_keys.hpp"
#include "tiling/request.hpp"
#include "tiling/run.hpp"
#include "tiling/tiling.hpp"
#include "values/observation.hpp"

namespace tiling = quorlib::tiling;
namespace dates = quorlib::dates;
namespace json = quorlib::json;
using dates::DateTime;

namespace {

// Builds a source of T frames, 4 by 5 pixels and C bands that declares no dates, scales, nodata
// values or sampler, so each test sets just the facts it examines and the rest of the plan comes
// from defaults.
tiling::SourceFacts facts(std::int64_t T, std::int64_t C) {
  tiling::SourceFacts s;
  s.name = "geotiff_folder";
  s.dtype = "float32";
  s.T = T;
  s.H = 4;
  s.W = 5;
  s.C = C;
  return s;
}

// Two calls with the same directory give the same paths, so plans built from both differ just by
// what the test changed in between.
tiling::RunRequest request(const archive_fixtures::ScratchDir& dir) {
  tiling::RunRequest r;
  r.in_path = dir.path();
  r.out_path = dir.path() + "/out.qrva";
  return r;
}

// A row pairs what the source and the caller give with the axis the plan must hold. A missing
// source means an undated input, and g_start and g_end are the expected ends of the axis after any
// derivation.
struct AxisCase {
  const char* name;
  std::optional<std::vector<DateTime>> source;
  std::optional<DateTime> start, end;
  std::vector<DateTime> dates;
  DateTime g_start, g_end;
};

class RunDateAxis : public testing::TestWithParam<AxisCase> {};

TEST_P(RunDateAxis, DatedUndatedAndRanges) {
  const AxisCase& c = GetParam();
  archive_fixtures::ScratchDir dir;
  tiling::RunRequest r = request(dir);
  r.start = c.start;
  r.end = c.end;
  // The frame count is taken from the expected dates, so an undated row that lists three dates
  // describes a source of three frames and the plan has to invent exactly that many.
  tiling::SourceFacts s = facts(static_cast<std::int64_t>(c.dates.size()), 1);
  s.dates = c.source;
  const tiling::RunPlan p = tiling::plan_run(r, s);
  EXPECT_EQ(p.axis.dates, c.dates);
  EXPECT_EQ(p.axis.start, c.g_start);
  EXPECT_EQ(p.axis.end, c.g_end);
  // ASSERT rather than EXPECT matters little here, but the check is of the count alone: the text
  // form of the fingerprint's dates is not fixed by this test.
  ASSERT_EQ(p.fingerprint.dates.size(), c.dates.size());
}

// Three undated frames over 1 to 11 January leave two gaps of 10 / 2 = 5 days, hence the 6th in
// the middle. A lone undated frame would end where it starts, so its end moves one day on. In the
// last row the start of 1 May lies after the source's 1 April; with no end given, the end becomes
// 2 May and the frame keeps its date. The row names become gtest test names, so they may hold
// letters, digits and underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunDateAxis,
    testing::Values(
        AxisCase{"dated", std::vector<DateTime>{{2024, 3, 1}, {2024, 3, 9}}, std::nullopt, std::nullopt,
                 {{2024, 3, 1}, {2024, 3, 9}}, {2024, 3, 1}, {2024, 3, 9}},
        AxisCase{"undated_one_day_apart", std::nullopt, std::nullopt, std::nullopt,
                 {{2025, 1, 1}, {2025, 1, 2}, {2025, 1, 3}}, {2025, 1, 1}, {2025, 1, 3}},
        AxisCase{"undated_with_range", std::nullopt, DateTime{2024, 1, 1}, DateTime{2024, 1, 11},
                 {{2024, 1, 1}, {2024, 1, 6}, {2024, 1, 11}}, {2024, 1, 1}, {2024, 1, 11}},
        AxisCase{"undated_single_frame", std::nullopt, std::nullopt, std::nullopt, {{2025, 1, 1}}, {2025, 1, 1},
                 {2025, 1, 2}},
        AxisCase{"derived_end_before_start_ends_a_day_later", std::vector<DateTime>{{2024, 4, 1}},
                 DateTime{2024, 5, 1}, std::nullopt, {{2024, 4, 1}}, {2024, 5, 1}, {2024, 5, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both ends are given here, which is what separates this from the derived end in the table above:
// a range the caller spelled out the wrong way round is an error and is not moved.
TEST(RunDateAxis, AGivenStartAfterTheGivenEndIsRefusedSayingSo) {
  archive_fixtures::ScratchDir dir;
  tiling::RunRequest r = request(dir);
  r.start = DateTime{2024, 5, 1};
  r.end = DateTime{2024, 4, 1};
  tiling::SourceFacts s = facts(1, 1);
  s.dates = std::vector<DateTime>{{2024, 4, 15}};
  // A plain try block is used because the message is compared as well as the type. An exception of
  // another type is not caught and gtest reports it as a failure.
  try {
    (void)tiling::plan_run(r, s);
    FAIL() << "a reversed range was accepted";
  } catch (const quorlib::ValueError& e) {
    // The whole text is compared, so rewording the message, or changing how the two times are
    // printed, has to be done here too.
    EXPECT_STREQ(e.what(), "the date range starts at 2024-05-01 00:00:00, after its end 2024-04-01 00:00:00: give a "
                           "start date that is not after the end date");
  }
}

TEST(RunDateAxis, FramesThatWouldShareATimeAreRefusedWithTheMessage) {
  archive_fixtures::ScratchDir dir;
  tiling::SourceFacts s = facts(2, 1);
  s.dates = std::vector<DateTime>{{2024, 3, 1}, {2024, 3, 1}};
  // The files and the borrowed flags run parallel to the dates: entry 1 says that b.tif, whose
  // name carries no date, has a borrowed one that now collides with the date of the first frame.
  s.frame_files = {"/d/a_20240301.tif", "/d/b.tif"};
  s.borrowed_dates = {false, true};
  try {
    (void)tiling::plan_run(request(dir), s);
    FAIL() << "frames sharing a time were accepted";
  } catch (const quorlib::ValueError& e) {
    // Just the file with the borrowed date and the shared day are looked for, which leaves the
    // rest of the wording free to change.
    const std::string m = e.what();
    EXPECT_NE(m.find("/d/b.tif"), std::string::npos) << m;
    EXPECT_NE(m.find("2024-03-01"), std::string::npos) << m;
  }
}

// The undated rows of the axis table expect 2025-01-01 as well, so a change of the constant has to
// reach those rows along with this text.
TEST(PlaceholderDate, OneConstantNamedInTheMessages) {
  EXPECT_EQ(dates::placeholder_date_text(), "2025-01-01");
  EXPECT_EQ(dates::evenly_spaced_dates(1, std::nullopt, std::nullopt).front(), dates::kPlaceholderDate);
}

// The three expectations differ on purpose: data_scale is the run's own setting, band_scales has
// one entry for each of the four bands, and fingerprint is the JSON form recorded, a number for
// one value and an array for per-band values.
struct ScaleCase {
  const char* name;
  std::optional<std::vector<double>> given;
  bool per_band;
  std::optional<std::vector<double>> source_scales;
  std::string dtype;
  std::vector<double> data_scale, band_scales;
  json::Value fingerprint;
};

class RunScales : public testing::TestWithParam<ScaleCase> {};

TEST_P(RunScales, GivenSourceOrTypeScaleBroadcastPerBand) {
  const ScaleCase& c = GetParam();
  archive_fixtures::ScratchDir dir;
  tiling::RunRequest r = request(dir);
  r.data_scale = c.given;
  r.data_scale_per_band = c.per_band;
  // Four bands, so that a single scale has to be repeated and a per-band list of four fits
  // exactly.
  tiling::SourceFacts s = facts(1, 4);
  s.dtype = c.dtype;
  s.scales = c.source_scales;
  const tiling::RunPlan p = tiling::plan_run(r, s);
  EXPECT_EQ(p.data_scale, c.data_scale);
  EXPECT_EQ(p.band_scales, c.band_scales);
  EXPECT_EQ(p.fingerprint.data_scale, c.fingerprint);
}

// With source scales the run's data_scale and the fingerprint stay at 1.0 while band_scales
// carries the source's values, so a reader of data_scale alone would miss them. With nothing
// given, uint8 is scaled by 1/255 and int32, which has no scale of its own, by 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunScales,
    testing::Values(
        ScaleCase{"given_one_value", std::vector<double>{0.5}, false, std::nullopt, "float32", {0.5},
                  {0.5, 0.5, 0.5, 0.5}, 0.5},
        ScaleCase{"given_per_band", std::vector<double>{1, 2, 3, 4}, true, std::nullopt, "uint16", {1, 2, 3, 4},
                  {1, 2, 3, 4}, json::Array{1.0, 2.0, 3.0, 4.0}},
        ScaleCase{"source_scales", std::nullopt, false, std::vector<double>{1e-4, 1e-4, 2e-4, 2e-4}, "uint16",
                  {1.0}, {1e-4, 1e-4, 2e-4, 2e-4}, 1.0},
        ScaleCase{"type_scale", std::nullopt, false, std::nullopt, "uint8", {1.0 / 255.0},
                  std::vector<double>(4, 1.0 / 255.0), 1.0 / 255.0},
        ScaleCase{"type_outside_the_table", std::nullopt, false, std::nullopt, "int32", {1.0}, {1, 1, 1, 1}, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Two values for three bands are ambiguous: they can be neither repeated for the whole input nor
// matched band by band, so planning throws instead of choosing.
TEST(RunScales, PerBandCountsThatFitNeitherOneNorTheBandsAreRefused) {
  archive_fixtures::ScratchDir dir;
  tiling::RunRequest r = request(dir);
  r.data_scale = std::vector<double>{1, 2};
  r.data_scale_per_band = true;
  EXPECT_THROW((void)tiling::plan_run(r, facts(1, 3)), quorlib::ValueError);
  // The request is built afresh, since the bad data_scale left in it would throw by itself and
  // hide whether the threshold list is checked.
  r = request(dir);
  r.residual_threshold = json::Array{0.1, 0.2};
  EXPECT_THROW((void)tiling::plan_run(r, facts(1, 3)), quorlib::ValueError);
}

// An empty list means that no names were given at that level, so the lookup moves on to the next
// one.
struct NamesCase {
  const char* name;
  std::vector<std::string> given, source, expected;
};

class RunBandNames : public testing::TestWithParam<NamesCase> {};

TEST_P(RunBandNames, GivenElseSourceElseNumbered) {
  const NamesCase& c = GetParam();
  EXPECT_EQ(quorlib::bands::run_band_names(c.given, c.source, 3), c.expected);
}

// The first row fills both lists, which is what shows that given names win over the source's; with
// just one list filled the order would go untested.
INSTANTIATE_TEST_SUITE_P(Cases, RunBandNames,
                         testing::Values(NamesCase{"given", {"r", "g", "b"}, {"x", "y", "z"}, {"r", "g", "b"}},
                                         NamesCase{"source", {}, {"x", "y", "z"}, {"x", "y", "z"}},
                                         NamesCase{"numbered", {}, {}, {"B1", "B2", "B3"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunBandNames, ACountOtherThanTheBandsIsRefusedAndEachDefaultIsNumberedAsItsFormatAsks) {
  const std::vector<std::string> two{"a", "b"};
  try {
    (void)quorlib::bands::run_band_names(two, {}, 3);
    FAIL();
  } catch (const quorlib::ValueError& e) {
    // The count is compared before any name is used: two names for three bands are refused and the
    // third is not filled up with a default.
    EXPECT_STREQ(e.what(), "2 band names given for an input of 3 bands");
  }
  // The argument is a zero-based band index in all three calls, but two of the functions number
  // from one and the last from zero. Together with the B1 of an unnamed run there are four
  // spellings, so merging these helpers would change names that are written out.
  EXPECT_EQ(quorlib::bands::file_band_name(0), "band_1");
  EXPECT_EQ(quorlib::bands::export_band_description(1), "Band_2");
  EXPECT_EQ(quorlib::bands::variable_band_name(0), "band_0");
}

TEST(RunPlan, TheOverrideNamesTheBandsAndDecidesTheSlabType) {
  archive_fixtures::ScratchDir dir;
  tiling::RunRequest r = request(dir);
  // Two names match the two bands of the facts below. The train_dtype does double duty: it picks
  // the type the slabs are read in and is also handed on to training, and both effects are
  // checked.
  r.params_override = json::Object{{"band_names", json::Array{"red", "nir"}}, {"train_dtype", "float32"}};
  r.tile_size = 0;
  const tiling::RunPlan p = tiling::plan_run(r, facts(1, 2));
  EXPECT_EQ(p.band_names, (std::vector<std::string>{"red", "nir"}));
  EXPECT_TRUE(p.read_float32());
  EXPECT_EQ(p.fingerprint.read_type, "float32");
  EXPECT_EQ(p.settings.xy_tile_size, 0);
  EXPECT_EQ(p.train_opts.at("train_dtype"), json::Value("float32"));
  // The override is recorded whole, keys and values as given, besides the settings derived from
  // it.
  EXPECT_EQ(p.fingerprint.params_override, r.params_override);
}

// The fingerprint records the nodata values the slabs apply, taken from the
// source's declarations by the rule the reads call: each band's own where it
// declares them, so a changed band_nodata refuses the staged blobs.
TEST(RunPlan, TheFingerprintRecordsTheNodataValuesTheSlabsApply) {
  // One directory serves every call of the lambda below, so two fingerprints can differ by their
  // nodata record and not by their paths.
  archive_fixtures::ScratchDir dir;
  const auto recorded = [&](const tiling::SourceNodata& nodata) {
    tiling::SourceFacts s = facts(1, 2);
    s.slab_nodata = nodata;
    return tiling::plan_run(request(dir), s).fingerprint;
  };
  struct Case {
    tiling::SourceNodata nodata;
    const char* record;
  };
  using Bands = std::vector<std::optional<quorlib::values::NodataValue>>;
  // A source-wide value is repeated for both bands, but a band list replaces it entirely: with 0.0
  // for the source and 1.0 and nothing for the bands the record is 1.0 and null, the second band
  // not falling back to 0.0. An integer a double holds is written as that double, so -9999 reads
  // the same whichever way it was declared. 16777217 is 2^24 + 1, which float32 would turn into
  // 16777216.
  for (const Case& c : {Case{{}, "[]"}, Case{{0.0, std::nullopt, std::nullopt}, "[0.0, 0.0]"},
                        Case{{0.0, Bands{1.0, std::nullopt}, std::nullopt}, "[1.0, null]"},
                        Case{{std::nullopt, Bands{-9999.0, -9999.0}, std::nullopt}, "[-9999.0, -9999.0]"},
                        // Exactly: an integer beyond a double's as that integer, float32 rounding none.
                        Case{{16777217.0, std::nullopt, std::nullopt}, "[16777217.0, 16777217.0]"},
                        Case{{quorlib::values::NodataValue::integer(std::int64_t{-9999}), std::nullopt, std::nullopt},
                             "[-9999.0, -9999.0]"},
                        Case{{std::nullopt,
                              Bands{quorlib::values::NodataValue::integer(std::numeric_limits<std::int64_t>::max()),
                                    quorlib::values::NodataValue::integer(std::numeric_limits<std::uint64_t>::max())},
                              std::nullopt},
                             "[9223372036854775807, 18446744073709551615]"},
                        // Each frame's own values where the source reads them per frame: one record while
                        // every frame applies the same, one per frame where its files declare their own.
                        Case{{0.0, Bands{0.0, 0.0}, std::nullopt, {Bands{-9999.0, -9999.0}, Bands{-9999.0, -9999.0}}},
                             "[-9999.0, -9999.0]"},
                        Case{{-9999.0, std::nullopt, std::nullopt, {Bands{-9999.0, -9999.0}, Bands{-32768.0, std::nullopt}}},
                             "[[-9999.0, -9999.0], [-32768.0, null]]"}})
    EXPECT_EQ(json::dumps(recorded(c.nodata).source.at("nodata")), c.record) << c.record;
  // The earlier fingerprint goes through its marker text and back before it is compared, so this
  // also shows that the nodata record survives being written. The second band going from 0.0 to
  // 5.0 must be named as the single difference.
  const tiling::RunFingerprint before = recorded({0.0, Bands{0.0, 0.0}, std::nullopt});
  const auto after = tiling::compare_marker(tiling::marker_text(before), recorded({0.0, Bands{0.0, 5.0}, std::nullopt}));
  EXPECT_EQ(after.differing, std::vector<std::string>{"source.nodata"});
  // A later file's own value changed: the first file's values alone would not tell.
  const tiling::SourceNodata files{-9999.0, Bands{-9999.0}, std::nullopt, {Bands{-9999.0}, Bands{-32768.0}}};
  tiling::SourceNodata changed = files;
  changed.frames.back() = Bands{-9998.0};
  EXPECT_EQ(tiling::compare_marker(tiling::marker_text(recorded(files)), recorded(changed)).differing,
            std::vector<std::string>{"source.nodata"});
}

// Every key some consumer of params_override reads is taken: the model's
// sizes and extras, the training options, band_names, the pipeline's
// overrides and a plan's parameters handed over whole. Any other key is
// refused, as a configuration file's unknown key is.
TEST(RunOverrides, AKeyNoConsumerReadsIsRefused) {
  json::Object pipeline_overrides{{"lr_hash", 0.005}, {"batch_size", 4096}, {"band_names", json::Array{"a"}},
                                  {"ref_t_for_deformation", 0.5}};
  // The keys come from the pipeline's own list, so one added there is covered without touching
  // this test. The value 1 has no meaning: it is the names that are checked.
  for (const std::string_view k : quorlib::pipeline::tiled_param_keys()) pipeline_overrides.set(std::string(k), 1);
  EXPECT_NO_THROW(tiling::check_override_keys(pipeline_overrides));
  json::Object plan;
  // A placement with an empty param has no override key of its own; without this test an empty key
  // would be set and checked as if it were one.
  for (const auto& p : quorlib::planning::config_placements())
    if (!p.param.empty()) plan.set(std::string(p.param), 1);
  EXPECT_NO_THROW(tiling::check_override_keys(plan));
  EXPECT_NO_THROW(tiling::check_override_keys(json::Object{}));
  struct Case {
    json::Object have;
    const char* refused;
  };
  // In the first row both keys are unknown and the message names epoch, the first one inserted,
  // though decoder_hiden sorts before it. In the second row a known key comes first and must not
  // end the search.
  for (const Case& c : {Case{{{"epoch", 2}, {"decoder_hiden", 8}}, "epoch"},
                        Case{{{"decoder_hidden", 8}, {"decoder_hiden", 8}}, "decoder_hiden"},
                        Case{{{"gpu_mem_gb", 2.0}}, "gpu_mem_gb"}}) {
    try {
      tiling::check_override_keys(c.have);
      // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would leave the test at
      // the first one.
      ADD_FAILURE() << c.refused;
    } catch (const quorlib::ValueError& e) {
      const std::string m = e.what();
      // Asking rfind to search from position 0 makes it a test for a prefix: the message has to
      // begin with this text, and the list of known keys that follows may grow.
      EXPECT_EQ(m.rfind("unknown params_override key '" + std::string(c.refused) + "' (known: xy_hash_size, ", 0), 0u)
          << m;
      EXPECT_NE(m.find(", decoder_hidden, "), std::string::npos);
      EXPECT_NE(m.find(", epochs, lr, "), std::string::npos);
    }
  }
  // The configuration file's refusal, by the same rule.
  try {
    (void)quorlib::pipeline::require_key("train", "decoder_hiden");
    ADD_FAILURE();
  } catch (const quorlib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unknown configuration key 'train.decoder_hiden' (known in train: epochs, ", 0),
              0u);
  }
}

// The line a run that stores whole-step corrections states before training:
// its bound follows the largest value the probe sampled (stored values by the
// data scale), the type's largest value where nothing was sampled; the sample
// is asked of integer sources only.
TEST(RunPlan, TheCorrectionBoundLineFollowsTheSampledValues) {
  // With a scale of 1 a sample of 1.0e6 allows a threshold of 0.5, while 0.3 is below the bound
  // and gives the line. Half of a scale of 1e-4 is 5e-05, yet the bound stated is 5.2e-05, and
  // half of 0.01 gives 0.00507: the bound exceeds half the scale by an amount that depends on the
  // size of the values, which is why a sample is needed at all.
  const struct {
    const char* dtype;
    std::optional<double> sampled;
    double scale, threshold;
    std::string line;  // empty: none
    bool asked;
  } cases[] = {
      {"int32", 1.0e6, 1.0, 0.5, "", true},
      {"int32", -1.0e6, 1.0, 0.3, "Warning: corrections hold values within half a step, 0.5, not 0.3.", true},
      {"int32", std::nullopt, 1.0, 0.5, "Warning: corrections hold values within half a step, 1030.0, not 0.5.", true},
      {"uint32", 3002500.0, 1.0, 0.5, "", true},
      {"uint16", 60284.0, 1e-4, 3e-5, "Warning: corrections hold values within half a step, 5.2e-05, not 3e-05.", true},
      {"int16", 16194.0, 0.01, 0.003, "Warning: corrections hold values within half a step, 0.00507, not 0.003.", true},
      {"float32", 1.0e6, 1.0, 0.3, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dtype);
    archive_fixtures::ScratchDir dir;
    tiling::RunRequest r = request(dir);
    r.save_residuals = true;
    r.residual_threshold = c.threshold;
    r.data_scale = std::vector<double>{c.scale};
    tiling::SourceFacts s = facts(1, 1);
    s.dtype = c.dtype;
    int asked = 0;
    // The sampler hands over 0 to the absolute value, so the -1.0e6 of the table reaches the plan
    // as a largest value of 1.0e6. It holds references to locals of this pass through the loop, so
    // the facts must not outlive it.
    s.sampled_range = [&] {
      ++asked;
      return c.sampled ? std::optional<tiling::SampledRange>({0.0, std::abs(*c.sampled)}) : std::nullopt;
    };
    const tiling::RunPlan p = tiling::plan_run(r, s);
    const std::vector<std::string> want = c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line};
    std::vector<std::string> said;
    // Other plan lines are left out by looking for this phrase. If the message is reworded the
    // filter has to follow, since rows that expect no line would go on passing with nothing found.
    for (const std::string& line : p.settings.plan_lines)
      if (line.find("half a step") != std::string::npos) said.push_back(line);
    EXPECT_EQ(said, want);
    EXPECT_EQ(asked, c.asked ? 1 : 0);
  }
}

// Bands of their own scales: each band's bound follows its own sampled
// values by its own scale (the whole sample's largest value where the probe
// does not tell a band's), and states its threshold where that holds.
TEST(RunPlan, EachBandsCorrectionBoundFollowsItsOwnValuesAndScale) {
  using Largest = std::vector<std::optional<double>>;
  // In the first row band 2 holds 10000 x 0.01 = 100 and its threshold of 0.02 is above the bound,
  // so the line repeats 0.02 for it while band 3's 0.002 is raised to 0.00504. In the third, the
  // band without a sample of its own takes the 30000 of the whole sample and gets the same 0.00513
  // as band 1. Three equal thresholds are printed as one number, hence the plain 0.003 at the end.
  const struct {
    const char* name;
    std::vector<double> scales, thresholds;
    Largest band_largest;  // stored values
    std::string line;
  } cases[] = {
      {"own scales", {1.0, 0.01, 0.01}, {0.3, 0.02, 0.002}, {10000.0, 10000.0, 10000.0},
       "Warning: corrections hold values within half a step, [0.5, 0.02, 0.00504], not [0.3, 0.02, 0.002]."},
      // The sample's largest stored value is 30000: 300 by a scale of 0.01.
      {"the sample's largest where the bands are not told", {1.0, 0.01, 0.01}, {0.3, 0.02, 0.002}, {},
       "Warning: corrections hold values within half a step, [0.5, 0.02, 0.00513], not [0.3, 0.02, 0.002]."},
      {"own values", {0.01, 0.01, 0.01}, {0.003, 0.003, 0.003}, {30000.0, 100.0, std::nullopt},
       "Warning: corrections hold values within half a step, [0.00513, 0.00501, 0.00513], not 0.003."},
      {"small values hold a small threshold", {0.01, 0.01, 0.01}, {0.02, 0.02, 0.006}, {30000.0, 30000.0, 100.0},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    archive_fixtures::ScratchDir dir;
    tiling::RunRequest r = request(dir);
    r.save_residuals = true;
    // The thresholds are passed as a JSON array, one for each band, in contrast to the single
    // number of the test before.
    json::Array thresholds;
    for (const double t : c.thresholds) thresholds.emplace_back(t);
    r.residual_threshold = std::move(thresholds);
    r.data_scale = c.scales;
    r.data_scale_per_band = true;
    tiling::SourceFacts s = facts(1, 3);
    s.dtype = "int16";
    // The overall largest value is 30000 in every row; an empty band list leaves the plan with
    // that alone, and a missing entry does so for its one band.
    s.sampled_range = [&] { return std::optional<tiling::SampledRange>({-5.0, 30000.0, c.band_largest}); };
    const tiling::RunPlan p = tiling::plan_run(r, s);
    std::vector<std::string> said;
    for (const std::string& line : p.settings.plan_lines)
      if (line.find("half a step") != std::string::npos) said.push_back(line);
    EXPECT_EQ(said, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

// The slab type: "auto" reads float32 slabs when the probe's sampled values,
// in physical units, reach beyond float16, or lie so far from zero against
// their range that float16 would round them more coarsely than their
// normalised values (the sample is asked only then); "float16" alone clamps
// and rounds; a float16 slab of "auto" is read again as float32 when it
// meets such a value or band.
struct SlabTypeCase {
  const char* name;
  json::Value train_dtype;  // null: not given ("auto")
  bool save_residuals;
  std::optional<tiling::SampledRange> sampled;  // stored values; nullopt: nothing sampled
  // An empty list means no data scale is given, so the scale of the source's float32 type applies.
  std::vector<double> data_scale;
  tiling::SlabType expected;
  // Whether planning may call the sampler: an explicit type, or stored corrections, settles the
  // slab type without looking at the data.
  bool sample_asked;
};

TEST(RunPlan, TheSlabTypeClampsNoValueUnlessFloat16IsAskedFor) {
  using T = tiling::SlabType;
  using R = tiling::SampledRange;
  // The rows bracket both rules. The limit is on the magnitude after scaling: 10000 x 10 goes
  // beyond it and 100000 x 1e-4 = 10 does not. For offsets, a magnitude of 1.0 over a range of 0.5
  // is twice the range and stays float16, while 2731 to 3101 by 0.1 gives 310.1 over 37, about 8.4
  // times, and needs float32. A constant band has a range of zero, so any magnitude but zero
  // counts as far away. Stored corrections force float32 even over a request for float16.
  const SlabTypeCase cases[] = {
      {"pressure in Pa", json::Value(), false, R{95000.0, 117712.0}, {}, T::float32, true},
      {"negative extreme", json::Value("auto"), false, R{-70000.0, 10.0}, {}, T::float32, true},
      {"near 30000", json::Value("auto"), false, R{0.0, 30000.0}, {}, T::float16, true},
      {"largest float16", json::Value("auto"), false, R{0.0, 65504.0}, {}, T::float16, true},
      // +/-40000: a range of 80000 float16 cannot hold, of values it holds
      {"range wider than float16's", json::Value("auto"), false, R{-40000.0, 40000.0}, {}, T::float16, true},
      {"stored in range, scaled beyond", json::Value("auto"), false, R{0.0, 10000.0}, {10.0}, T::float32, true},
      {"stored beyond, scaled in range", json::Value("auto"), false, R{0.0, 100000.0}, {1e-4}, T::float16, true},
      {"reflectance", json::Value("auto"), false, R{0.02, 0.6}, {}, T::float16, true},
      {"magnitude twice the range", json::Value("auto"), false, R{0.5, 1.0}, {}, T::float16, true},
      {"zero throughout", json::Value("auto"), false, R{0.0, 0.0}, {}, T::float16, true},
      // float16's spacing at 50000 is 32: the raw values round far coarser than the normalised ones
      {"offset band 50000 +/- 5", json::Value("auto"), false, R{49995.0, 50005.0}, {}, T::float32, true},
      {"constant band", json::Value("auto"), false, R{50000.0, 50000.0}, {}, T::float32, true},
      {"negative constant band", json::Value("auto"), false, R{-1234.567, -1234.567}, {}, T::float32, true},
      {"offset in stored units", json::Value("auto"), false, R{2731.0, 3101.0}, {0.1}, T::float32, true},
      {"nothing sampled", json::Value("auto"), false, std::nullopt, {}, T::float16, true},
      {"float16 asked for", json::Value("float16"), false, R{95000.0, 117712.0}, {}, T::float16_clamped, false},
      {"float16 asked for an offset band", json::Value("float16"), false, R{49995.0, 50005.0}, {}, T::float16_clamped,
       false},
      {"float32", json::Value("float32"), false, R{0.0, 30000.0}, {}, T::float32, false},
      {"corrections", json::Value("float16"), true, R{0.0, 30000.0}, {}, T::float32, false},
  };
  for (const SlabTypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    archive_fixtures::ScratchDir dir;
    tiling::RunRequest r = request(dir);
    // The key is left out altogether for a null, which is how the first row shows that giving
    // nothing behaves as "auto" does.
    if (!c.train_dtype.is_null()) r.params_override = json::Object{{"train_dtype", c.train_dtype}};
    r.save_residuals = c.save_residuals;
    if (!c.data_scale.empty()) r.data_scale = c.data_scale;
    tiling::SourceFacts s = facts(1, 1);
    int asked = 0;
    s.sampled_range = [&] {
      ++asked;
      return c.sampled;
    };
    const tiling::RunPlan p = tiling::plan_run(r, s);
    EXPECT_EQ(p.slab, c.expected);
    EXPECT_EQ(p.read_float32(), c.expected == T::float32);
    // The fingerprint does not tell the two float16 kinds apart: a slab clamped on request and one
    // chosen by "auto" are both recorded as "float16".
    EXPECT_EQ(p.fingerprint.read_type, c.expected == T::float32 ? "float32" : "float16");
    EXPECT_EQ(asked, c.sample_asked ? 1 : 0);
  }
  // The second argument counts values beyond float16 and the optional third counts bands rounded
  // too coarsely; either one is enough. A clamped slab stays as it is because the caller asked for
  // float16, and a float32 slab has nothing to gain from another read.
  EXPECT_TRUE(tiling::read_again_as_float32(T::float16, 1));
  EXPECT_FALSE(tiling::read_again_as_float32(T::float16, 0));
  EXPECT_FALSE(tiling::read_again_as_float32(T::float16_clamped, 5));
  EXPECT_TRUE(tiling::read_again_as_float32(T::float16, 0, 1));
  EXPECT_FALSE(tiling::read_again_as_float32(T::float16_clamped, 0, 2));
  EXPECT_FALSE(tiling::read_again_as_float32(T::float32, 0, 2));
  // One end sampled alone tells only the magnitude.
  EXPECT_FALSE(tiling::SampledRange::of(std::nullopt, std::nullopt));
  // The single end of -70000 is mirrored, giving -70000 to 70000, so its magnitude is kept
  // although the true other end is unknown.
  const std::optional<R> one = tiling::SampledRange::of(std::nullopt, -70000.0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->min, -70000.0);
  EXPECT_EQ(one->max, 70000.0);
  // The limit itself still fits, so the comparison is strict, and it looks at the magnitude:
  // -65504.5 is beyond as well.
  EXPECT_FALSE(tiling::beyond_float16(65504.0));
  EXPECT_TRUE(tiling::beyond_float16(-65504.5));
}

// ---------------------------------------------------------------- a chunk's times

struct ChunkTimesCase {
  const char* name;
  std::vector<DateTime> dates;
  std::vector<double> t_norms;
};

class ChunkTimesTable : public testing::TestWithParam<ChunkTimesCase> {};

TEST_P(ChunkTimesTable, OverTheSegmentsRangeUnclamped) {
  const ChunkTimesCase& c = GetParam();
  // The range comes from the chunk's own dates here, so the table tests segment_range and
  // chunk_times together, in the order a chunk without a given range would need.
  const auto [start, end] = tiling::segment_range(c.dates);
  const tiling::ChunkTimes t = tiling::chunk_times(c.dates, start, end);
  EXPECT_EQ(t.t_norms, c.t_norms);
  ASSERT_EQ(t.timestamps.size(), c.dates.size());
}

// In the last row the segment starts at noon on 1 January and, as the last date is not later, ends
// at noon on the 2nd. Midnight on the 1st is then 12 hours before the start of a 24 hour range,
// which gives -0.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkTimesTable,
    testing::Values(ChunkTimesCase{"two_days", {{2024, 1, 1}, {2024, 1, 3}}, {0.0, 1.0}},
                    ChunkTimesCase{"single_frame_a_day_long", {{2024, 1, 1}}, {0.0}},
                    ChunkTimesCase{"last_not_later_ends_a_day_after_the_first", {{2024, 1, 1, 12}, {2024, 1, 1}},
                                   {0.0, -0.5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkTimes, TextsAndADateBeforeTheStart) {
  const std::vector<DateTime> d{{2023, 12, 31}, {2024, 3, 5, 10, 30}};
  const tiling::ChunkTimes t = tiling::chunk_times(d, {2024, 1, 1}, {2024, 1, 3});
  // 31 December is one day before the start of a two-day range: -1 / 2 = -0.5. Times outside the
  // range keep their distance instead of being pulled to 0 or 1.
  EXPECT_EQ(t.t_norms.front(), -0.5);
  EXPECT_EQ(t.timestamps.back(), "2024-03-05 10:30:00");
  EXPECT_EQ(tiling::zulu_text({2024, 3, 5, 10, 30}), "2024-03-05T10:30:00Z");
  // A range shorter than a second divides by one second.
  const tiling::ChunkTimes s = tiling::chunk_times(std::vector<DateTime>{{2024, 1, 1, 0, 0, 5}}, {2024, 1, 1},
                                                   {2024, 1, 1});
  // Start and end are equal and the frame is 5 seconds later, so 5 / 1 = 5.0; without the floor of
  // one second this would divide by zero.
  EXPECT_EQ(s.t_norms.front(), 5.0);
}

// ---------------------------------------------------------------- a chunk's model

json::Object plan_params() {
  // The planner's answer for the hook. Its sizes are all 7 so that a planned value can be told
  // from the 4 of complete() and from the 32 a row overrides.
  json::Object o;
  for (const std::string& k : tiling::chunk_model_keys()) o.set(k, 7);
  o.set("epochs", 30);
  o.set("lr", 0.001);
  return o;
}

struct ModelCase {
  const char* name;
  json::Object have;
  // Whether the planner has to be asked, which is the case as soon as one of the model's sizes is
  // missing from the override.
  bool planned;
  json::Value decoder_hidden, epochs, lr;
};

class ChunkModelTable : public testing::TestWithParam<ModelCase> {};

TEST_P(ChunkModelTable, OverrideOrPlannerAndTheExtras) {
  const ModelCase& c = GetParam();
  int calls = 0;
  // The check inside the hook runs just when the hook is called, so the counter is needed to show
  // that it was called, or that a complete override left it alone.
  const tiling::ChunkModel m = tiling::resolve_chunk_model(c.have, {3, 10, 10, 2}, [&](const tiling::ChunkProbe& p) {
    ++calls;
    EXPECT_EQ(p.frames, 3);
    return plan_params();
  });
  EXPECT_EQ(calls, c.planned ? 1 : 0);
  EXPECT_EQ(m.model.at("decoder_hidden"), c.decoder_hidden);
  EXPECT_EQ(m.epochs, c.epochs);
  EXPECT_EQ(m.lr, c.lr);
  // The count equals that of the defaults, so the options are the full set with overrides filled
  // in, and model sizes or other keys do not slip in among them.
  EXPECT_EQ(m.train_opts.size(), tiling::train_option_defaults().size());
  // The extras follow the sizes.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.model) keys.push_back(k);
  // This relies on the object keeping the order of insertion: the sizes come first, so the entry
  // at their count is the first of the extras.
  EXPECT_EQ(keys[tiling::chunk_model_keys().size()], "enable_deformation");
}

// Gives every model size the value 4 and then applies the extra keys, in that order, so an extra
// that names a size replaces the 4. The result is complete and needs no planner.
json::Object complete(json::Object extra) {
  json::Object o;
  for (const std::string& k : tiling::chunk_model_keys()) o.set(k, 4);
  for (const auto& [k, v] : extra) o.set(k, v);
  return o;
}

// Overriding one size still asks the planner for the others, and the override wins over its 7. The
// learning rate tells where the training values come from: 0.001 is the planner's, 0.01 the
// default when it is not asked. The 30 epochs are the same in both cases and prove nothing on
// their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkModelTable,
    testing::Values(ModelCase{"none_planned", {}, true, 7, 30, 0.001},
                    ModelCase{"one_size_over_the_plan", {{"decoder_hidden", 32}}, true, 32, 30, 0.001},
                    ModelCase{"complete_override", complete({}), false, 4, 30, 0.01},
                    ModelCase{"complete_with_epochs_and_lr", complete({{"epochs", 5}, {"lr", 0.02}}), false, 4, 5,
                              0.02}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkModel, LatentKeysDeformationAndTrainingOptions) {
  const json::Object have = complete({{"temporal_mode", "latent"},
                                      {"code_n_levels", 6},
                                      {"t1d_hash_size", 14},
                                      {"enable_deformation", 1},
                                      {"ref_t_for_deformation", 0},
                                      {"lr_hash", nullptr},
                                      {"project_name", "x"}});
  // The empty probe and planner are enough because complete() names every size. The mixed keys are
  // then sorted into the model and the training options.
  const tiling::ChunkModel m = tiling::resolve_chunk_model(have, {}, {});
  EXPECT_EQ(m.model.at("temporal_mode"), json::Value("latent"));
  EXPECT_EQ(m.model.at("code_n_levels"), json::Value(6));
  EXPECT_EQ(m.model.at("t1d_hash_size"), json::Value(14));
  // A latent key that was not given stays absent and is not filled with a default, unlike the
  // training options.
  EXPECT_FALSE(m.model.contains("code_hash_size"));
  // The override's number 1 becomes a boolean and the 0 below a floating-point value, so consumers
  // see one type however the override was written.
  EXPECT_EQ(m.model.at("enable_deformation"), json::Value(true));
  EXPECT_EQ(m.model.at("ref_t_for_deformation"), json::Value(0.0));
  EXPECT_FALSE(m.model.contains("project_name"));
  // An explicit null is kept as a value of its own: the key has to be present and null, not
  // dropped.
  EXPECT_TRUE(m.train_opts.at("lr_hash").is_null());
  EXPECT_FALSE(m.train_opts.contains("project_name"));
  const tiling::ChunkModel hash3d =
      tiling::resolve_chunk_model(complete({{"temporal_mode", "hash3d"}, {"code_n_levels", 6}}), {}, {});
  // In hash3d mode neither the mode nor code_n_levels reaches the model, though both were given:
  // the latent keys pass just with the latent mode.
  EXPECT_FALSE(hash3d.model.contains("temporal_mode"));
  EXPECT_FALSE(hash3d.model.contains("code_n_levels"));
  EXPECT_THROW((void)tiling::resolve_chunk_model(complete({{"ref_t_for_deformation", "abc"}}), {}, {}),
               quorlib::ValueError);
}

// A chunk of a run that stores corrections trains on float32 targets where
// "auto" would leave the choice to the device; an explicit type stays.
TEST(ChunkModel, TheTrainDtypeOfARunThatStoresCorrections) {
  const struct {
    json::Value given;
    bool corrections;
    json::Value trained;
  } cases[] = {
      {"auto", true, "float32"},     {"auto", false, "auto"},         {"float16", true, "float16"},
      {"float32", true, "float32"},  {"float16", false, "float16"},
  };
  // Of the five rows one changes its type: "auto" with corrections becomes float32. Explicit
  // float16 stays even then, so the flag fills in an open choice and does not overrule the caller.
  for (const auto& c : cases) {
    const tiling::ChunkModel m =
        tiling::resolve_chunk_model(complete({{"train_dtype", c.given}}), {}, {}, c.corrections);
    EXPECT_EQ(m.train_opts.at("train_dtype"), c.trained) << json::dumps(c.given) << " " << c.corrections;
  }
}

}  // namespace

namespace {

TEST(SlabReport, TheFloat16ClampLineComesOnlyForFloat16SlabsAndBeforeTheObservationLines) {
  tiling::FrameStats frame;
  frame.above_half_range = 3;
  frame.counts.observed = 10;
  frame.counts.non_finite = 2;
  tiling::SlabReport half, single;
  // The flag says whether the frame went into a float16 slab. Two frames of 3 such values add up
  // to the 6 in the line, and the non-finite counts to 2 + 2 = 4; the same frame added with false
  // gives no clamp line.
  half.add(frame, true);
  half.add(frame, true);
  single.add(frame, false);
  const std::vector<std::string> lines = half.lines(std::nullopt);
  // This has to stop the test when the list is empty, since front() and begin() + 1 below would be
  // undefined on it.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "Warning: 6 slab values exceed the float16 range and were clamped to +/-65504 (train_dtype "
            "\"float16\"); to keep them, pass train_dtype=\"float32\" (or \"auto\") in params_override");
  EXPECT_EQ(half.counts.non_finite, 4);
  const std::vector<std::string> rest = single.lines(std::nullopt);
  EXPECT_EQ(rest, quorlib::values::warning_lines(single.counts, std::nullopt));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            quorlib::values::warning_lines(half.counts, std::nullopt));
}

}  // namespace

namespace {

// The float16 lines of a run name what keeps float values on the entry point
// that started it, by the entry point's name.
TEST(SlabReport, TheFloat16LinesNameTheRemedyOfTheRunsEntryPoint) {
  using quorlib::values::Float16Remedy;
  // The two counters are set directly and the observation counts are left alone, so exactly two
  // lines are expected, one for clamped values and one for coarsely rounded bands.
  tiling::SlabReport report;
  report.above_half_range = 2;
  report.coarse_bands = 1;
  struct Case {
    const char* entry_point;
    Float16Remedy remedy;
    const char* ending;
  };
  const Case cases[] = {
      {"params_override", Float16Remedy::params_override,
       "to keep them, pass train_dtype=\"float32\" (or \"auto\") in params_override"},
      {"configuration_file", Float16Remedy::configuration_file,
       "to keep them, set train_dtype: float32 (or auto) in the train section of the configuration file (quorlib "
       "compress -c FILE.yaml)"},
      {"configuration_object", Float16Remedy::configuration_object,
       "to keep them, set config.train_dtype = \"float32\" (or \"auto\") on the configuration before "
       "compress(config)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tiling::entry_point_remedy(c.entry_point), c.remedy) << c.entry_point;
    const std::vector<std::string> lines = report.lines(std::nullopt, c.remedy);
    ASSERT_EQ(lines.size(), 2u);
    // The two lines begin differently, so just the closing advice is compared; it has to be the
    // same in both.
    for (const std::string& line : lines) EXPECT_TRUE(line.ends_with(c.ending)) << line;
  }
  // A name that is no entry point is refused instead of falling back to one of the three remedies,
  // so a new entry point has to be added to the mapping.
  EXPECT_THROW(tiling::entry_point_remedy("encoder_dtype"), quorlib::ValueError);
}

}  // namespace
