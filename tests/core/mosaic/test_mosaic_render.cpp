// The multi-chunk picture's rules: which chunks a request opens, what each is
// asked, optional steps that fail with a warning, readers given back, and
// how masks, series and residual frames compose across chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "mosaic/render.hpp"

namespace mo = quorlib::mosaic;

namespace {

// Chunks answering constants: chunk i decodes value[i] in every band; its
// mask flags every point of the columns listed in masked_cols[i].
struct Fake {
  // The number of values should match the chunks of the layout, because decode indexes this list
  // by chunk number.
  explicit Fake(std::vector<float> v) : value(std::move(v)) {}
  std::vector<float> value;
  // The key alone makes a chunk count as masked, even when its column list is empty.
  std::map<std::size_t, std::vector<std::int64_t>> masked_cols;  // chunks with a mask
  std::map<std::size_t, float> residual;                         // chunks with residuals
  std::int64_t bands = 1, decoded_bands = 1;
  bool mask_fails = false, decode_fails = false;
  // The log records only opens and releases, in call order, which is what the tests compare.
  std::vector<std::string> log, warnings;

  // The hooks capture this object by pointer, so it must outlive the mosaic that holds them. In
  // return, a field changed between two calls takes effect without building new hooks.
  mo::MosaicHooks hooks() {
    mo::MosaicHooks h;
    h.open = [this](std::size_t i) { log.push_back("open " + std::to_string(i)); };
    h.decode = [this](std::size_t i, std::span<const std::int64_t> r, std::span<const std::int64_t> c) {
      // A plain logic_error, unlike the library error thrown for masks below, stands for a failure
      // that must not be turned into a warning.
      if (decode_fails) throw std::logic_error("decoder down");
      // The same band count sets both the buffer size and the reported number, so a wrong count is
      // still consistent in itself.
      return mo::DecodedValues{std::vector<float>(r.size() * c.size() * decoded_bands, value[i]), decoded_bands};
    };
    // count looks a chunk up without adding it; operator[] would insert an entry, and the chunk
    // would report a mask from then on.
    h.has_mask = [this](std::size_t i) { return masked_cols.count(i) > 0; };
    h.has_residuals = [this](std::size_t i) { return residual.count(i) > 0; };
    h.mask_points = [this](std::size_t i, std::int64_t, std::span<const std::int64_t> r,
                           std::span<const std::int64_t> c) -> std::optional<mo::FlagAnswer> {
      if (mask_fails) throw quorlib::RuntimeError("no mask today");
      // Flags are appended row by row, so the answer has r.size() * c.size() entries in row-major
      // order.
      mo::FlagAnswer a{{}, static_cast<std::int64_t>(r.size()), static_cast<std::int64_t>(c.size())};
      for (std::size_t y = 0; y < r.size(); ++y)
        for (std::int64_t x : c) a.flags.push_back(contains(masked_cols[i], x));
      return a;
    };
    h.mask_frame = [this](std::size_t i, std::int64_t) -> std::optional<mo::FlagAnswer> {
      mo::FlagAnswer a{{}, 4, 4};  // trained spans of 4 x 4 in these layouts
      for (int y = 0; y < 4; ++y)
        for (std::int64_t x = 0; x < 4; ++x) a.flags.push_back(contains(masked_cols[i], x));
      return a;
    };
    h.mask_series = [this](std::size_t i, std::int64_t, std::int64_t col) {
      mo::FlagAnswer a{std::vector<std::uint8_t>(3, contains(masked_cols[i], col)), 3, 1};
      // Clearing the first frame makes the series uneven in time, so a shift of one frame would
      // show in the result.
      a.flags[0] = 0;
      return a;
    };
    h.residual = [this](std::size_t i, std::int64_t) -> std::optional<mo::FrameAnswer> {
      return mo::FrameAnswer{std::vector<float>(16, residual[i]), 4, 4, 1};
    };
    h.release = [this](std::size_t i) { log.push_back("release " + std::to_string(i)); };
    h.warn = [this](const std::string& line) { warnings.push_back(line); };
    return h;
  }
  static bool contains(const std::vector<std::int64_t>& v, std::int64_t x) {
    for (std::int64_t y : v)
      if (y == x) return true;
    return false;
  }
};

// Two chunks side by side on a 4 x 8 image, frames [0, 2) and [0, 4).
mo::MosaicLayout side_by_side(std::int64_t overlap = 0) {
  mo::MosaicLayout l;
  l.height = 4, l.width = 8, l.frames = 4, l.bands = 1, l.overlap = overlap;
  l.chunks = {{"[0, 0, 0]", {0, 2}, {0, 4}, {0, 4}}, {"[0, 0, 1]", {0, 4}, {0, 4}, {4, 8}}};
  return l;
}

// The output has 2 x 3 points: indices 0 to 2 are row 0 and 3 to 5 are row 3, each with columns 1,
// 5 and 9.
const std::vector<std::int64_t> kRows{0, 3}, kCols{1, 5, 9};

// Builds a new mosaic for each call, while the log and warnings gather in the Fake across calls.
std::vector<float> render(Fake& f, const mo::RenderOptions& o, std::int64_t overlap = 0) {
  const mo::Mosaic m(side_by_side(overlap), f.hooks());
  std::vector<float> out(kRows.size() * kCols.size());
  m.render(kRows, kCols, o, out);
  return out;
}

TEST(MosaicRender, OpensOnlyTheChunksTheRequestTouchesAndGivesThemBack) {
  struct Case {
    std::optional<std::int64_t> t;
    bool retain;
    std::vector<std::string> log;
  };
  // Without a frame the time bounds exclude no chunk. With retain off, each reader is released
  // before the next one is opened.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, true, {"open 0", "open 1"}},
           {3, true, {"open 1"}},  // the first chunk's time bounds end at 2
           {1, false, {"open 0", "release 0", "open 1", "release 1"}},
       }) {
    Fake f({1.0f, 2.0f});
    mo::RenderOptions o;
    o.t = c.t, o.retain_readers = c.retain;
    const auto out = render(f, o);
    EXPECT_EQ(f.log, c.log);
    if (c.t == 3)
      EXPECT_TRUE(std::isnan(out[0])) << "the first chunk was not asked";
    else
      EXPECT_EQ(out[0], 1.0f) << "column 1 is the first chunk's";
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_TRUE(std::isnan(out[2])) << "column 9 lies outside every chunk";
  }
}

// A mask failure costs only that step and leaves a warning, while a decoder failure reaches the
// caller after the open reader has been released.
TEST(MosaicRender, FailedOptionalStepsWarnAndOtherErrorsReleaseTheReader) {
  Fake f({1.0f, 2.0f});
  f.masked_cols[1] = {1};  // local column 1: column 5 of the image
  f.mask_fails = true;
  mo::RenderOptions o;
  // Frame 1 lies within the time bounds of both chunks.
  o.t = 1;
  auto out = render(f, o);
  EXPECT_EQ(out[1], 2.0f) << "the mask step was skipped";
  // Just one line: the first chunk has no mask, so its failing hook is not called.
  EXPECT_EQ(f.warnings, (std::vector<std::string>{"Warning: [0, 0, 1] mask step skipped: no mask today"}));

  f.mask_fails = false;
  out = render(f, o);
  // Indices 1 and 4 are column 5 in the two requested rows.
  EXPECT_TRUE(std::isnan(out[1]) && std::isnan(out[4]));
  EXPECT_EQ(out[0], 1.0f);

  // Without a frame neither masks nor residuals are asked for.
  f.residual[0] = 10.0f;
  EXPECT_EQ(render(f, {})[1], 2.0f);
  o.apply_mask = false;
  // The residual is added to the decoded value: 1 + 10 = 11. Turning the mask off does not turn
  // residuals off.
  EXPECT_EQ(render(f, o)[0], 11.0f);

  Fake broken({1.0f, 2.0f});
  broken.decode_fails = true;
  o.retain_readers = false;
  EXPECT_THROW(render(broken, o), std::logic_error);
  // The second chunk is never opened, because the error ends the render at the first one.
  EXPECT_EQ(broken.log, (std::vector<std::string>{"open 0", "release 0"}));
}

TEST(MosaicRender, DecodedBandsMustBeTheDatasets) {
  Fake f({1.0f, 2.0f});
  f.decoded_bands = 2;
  try {
    render(f, {});
    FAIL() << "a chunk decoding two bands into a one-band image";
  } catch (const quorlib::ValueError& e) {
    // The whole message is compared, so the chunk label and both band counts are part of the
    // contract.
    EXPECT_STREQ(e.what(), "chunk [0, 0, 0]: decoded 2 bands, the dataset has 1");
  }
}

TEST(MosaicRender, HalosAreFeatheredTogether) {
  Fake f({1.0f, 3.0f});
  // Only the strict order is checked, so the test does not depend on the exact shape of the
  // default weights.
  const auto out = render(f, {}, 2);
  // Column 5 lies in the second chunk's core and in the first one's halo.
  EXPECT_GT(out[1], 1.0f);
  EXPECT_LT(out[1], 3.0f);
  EXPECT_EQ(out[0], 1.0f) << "column 1 is outside the second chunk's halo";
}

// Replaces the weight function to see its arguments. It is called once for rows and once for
// columns of each chunk, with image positions and not chunk-local ones.
TEST(MosaicRender, AReplacedFeatheringIsAskedWithGlobalPositionsAndChecked) {
  Fake f({1.0f, 3.0f});
  mo::MosaicHooks h = f.hooks();
  std::vector<std::string> asked;
  h.feather = [&](std::span<const std::int64_t> pos, mo::Span core, mo::Span ext) {
    std::string a = std::to_string(core.lo) + "-" + std::to_string(core.hi) + "/" + std::to_string(ext.lo) + "-" +
                    std::to_string(ext.hi) + ":";
    for (std::int64_t p : pos) a.append(" ").append(std::to_string(p));
    asked.push_back(a);
    // The second chunk counts three times the first wherever both answer.
    return std::vector<float>(pos.size(), core.lo == 4 ? 3.0f : 1.0f);
  };
  std::vector<float> out(kRows.size() * kCols.size());
  mo::Mosaic(side_by_side(2), h).render(kRows, kCols, {}, out);
  // The row span stays 0-4 because the overlap is clipped at the image edge. Column 9 is not
  // passed on, as it lies in neither extended span.
  EXPECT_EQ(asked, (std::vector<std::string>{"0-4/0-4: 0 3", "0-4/0-6: 1 5", "0-4/0-4: 0 3", "4-8/2-8: 5"}));
  // The row weights are 1, so the column weights decide: (1 * 1 + 3 * 3) / 4 = 2.5.
  EXPECT_FLOAT_EQ(out[1], (1.0f * 1.0f + 3.0f * 3.0f) / 4.0f);

  h.feather = [](std::span<const std::int64_t>, mo::Span, mo::Span) { return std::vector<float>{1.0f}; };
  // One weight comes back for two requested rows; the length is checked before the weights are
  // used.
  EXPECT_THROW(mo::Mosaic(side_by_side(2), h).render(kRows, kCols, {}, out), quorlib::ValueError);
}

// Nodata is 1 and valid is 0 in the full mask, the point mask and the series, and each value comes
// from the chunk whose core holds the pixel.
TEST(MosaicComposite, MasksSeriesAndResidualsComposeOverTheCoreBoxes) {
  Fake f({1.0f, 2.0f});
  f.masked_cols[0] = {1};  // the second chunk has no mask: all valid
  const mo::Mosaic m(side_by_side(), f.hooks());

  std::vector<std::uint8_t> mask(32);
  m.mask(3, mask);  // the first chunk ends at frame 2: its box is nodata
  EXPECT_EQ(mask[1], 1);
  EXPECT_EQ(mask[0], 1);
  // Column 5 belongs to the second chunk, which covers frame 3 and has no mask.
  EXPECT_EQ(mask[5], 0);
  m.mask(1, mask);
  EXPECT_EQ(mask[1], 1);
  // The same buffer is used again; the 1 left by frame 3 must be replaced by 0.
  EXPECT_EQ(mask[0], 0);

  std::vector<std::uint8_t> points(kRows.size() * kCols.size());
  f.log.clear();
  m.mask_points(std::nullopt, kRows, kCols, points);
  EXPECT_EQ(points, std::vector<std::uint8_t>(6, 0));
  EXPECT_TRUE(f.log.empty()) << "without a frame no chunk is asked";
  m.mask_points(1, kRows, kCols, points);
  // In both rows column 1 is masked, column 5 is valid, and column 9 is nodata because no chunk
  // holds it.
  EXPECT_EQ(points, (std::vector<std::uint8_t>{1, 0, 1, 1, 0, 1}));

  std::vector<std::uint8_t> series(4);
  m.pixel_mask_series(2, 1, series);
  // Row 2, column 1: the first chunk covers frames 0 and 1 and gives 0 and 1; frames 2 and 3 keep
  // 1.
  EXPECT_EQ(series, (std::vector<std::uint8_t>{0, 1, 1, 1})) << "frames the first chunk does not cover stay nodata";
  m.pixel_mask_series(2, 6, series);
  EXPECT_EQ(series, (std::vector<std::uint8_t>{0, 0, 0, 0}));

  std::vector<float> frame(32);
  // False means that no chunk has a residual; after the entry is added below, the same mosaic
  // returns true.
  EXPECT_FALSE(m.residual(1, frame));
  f.residual[1] = 0.5f;
  EXPECT_TRUE(m.residual(1, frame));
  EXPECT_EQ(frame[0], 0.0f);
  // Column 4 is the first column of the second chunk; the first chunk, having no residual, stays
  // at 0.
  EXPECT_EQ(frame[4], 0.5f);
}

TEST(MosaicComposite, AnswersThatDoNotFitNameTheChunk) {
  Fake f({1.0f, 2.0f});
  // The empty list is needed: without an entry has_mask would be false and the replaced mask_frame
  // would not be asked.
  f.masked_cols[1] = {};
  mo::MosaicHooks h = f.hooks();
  h.mask_frame = [](std::size_t, std::int64_t) -> std::optional<mo::FlagAnswer> {
    return mo::FlagAnswer{std::vector<std::uint8_t>(3), 2, 2};  // says 2 x 2, holds 3
  };
  h.residual = [](std::size_t, std::int64_t) -> std::optional<mo::FrameAnswer> {
    return mo::FrameAnswer{std::vector<float>(3), 4, 4, 1};
  };
  f.residual[1] = 1.0f;
  const mo::Mosaic m(side_by_side(), h);
  std::vector<std::uint8_t> mask(32);
  std::vector<float> frame(32);
  // The inner catch checks the text and throws the error again, so that the macro can still check
  // its type.
  EXPECT_THROW(
      {
        try {
          m.mask(1, mask);
        } catch (const quorlib::ValueError& e) {
          EXPECT_NE(std::string(e.what()).find("chunk [0, 0, 1]"), std::string::npos) << e.what();
          throw;
        }
      },
      quorlib::ValueError);
  EXPECT_THROW(m.residual(1, frame), quorlib::ValueError);
  // Missing hooks are refused when the mosaic is built, not at the first call that needs one.
  EXPECT_THROW(mo::Mosaic(side_by_side(), mo::MosaicHooks{}), quorlib::RuntimeError);
  // The product of this shape does not fit in 64 signed bits: (2^62 - 1) * 4 would wrap to -4. It
  // must be refused, not compared with the buffer size after wrapping.
  EXPECT_THROW(mo::require_buffer({INT64_MAX / 2, 4}, 8, "window"), quorlib::ValueError);
}

}  // namespace
