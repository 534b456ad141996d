// The Zarr streaming source's rules over plain data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "encoder/zarr_stream.hpp"

namespace enc = quorlib::encoder;
namespace raster = quorlib::raster;

namespace {

// Builds just the metadata the rules look at, with no store behind it. The fixed name is the one
// the expected messages quote.
raster::ZarrArrayMeta variable(std::vector<std::int64_t> shape, std::string dtype) {
  raster::ZarrArrayMeta v;
  v.name = "t2m";
  v.shape = std::move(shape);
  v.dtype = std::move(dtype);
  return v;
}

}  // namespace

TEST(ZarrStream, StreamsOnlyCubesOfRealNumbersInTheReadersAxisOrder) {
  struct Case {
    std::vector<std::int64_t> shape;
    const char* dtype;
    const char* error;                     // nullptr: streamed
    std::vector<std::string> dims = {};  // its _ARRAY_DIMENSIONS
  };
  // The messages are assembled in named strings because the table keeps only pointers from
  // c_str(), which must stay valid until the loop ends.
  const std::string order = "; the Zarr readers take (time, latitude, longitude): transpose it with ds.transpose(";
  const std::string swapped = "Zarr variable 't2m' is laid out (time, longitude, latitude)" + order +
                              "'time', 'latitude', 'longitude').to_zarr(out)";
  const std::string time_last = "Zarr variable 't2m' is laid out (latitude, longitude, time)" + order +
                                "'time', 'latitude', 'longitude').to_zarr(out)";
  // The suggested transpose uses the variable's own names, so y appears where the reader expects
  // latitude.
  const std::string other_name = "Zarr variable 't2m' is laid out (time, longitude, y)" + order +
                                 "'time', 'y', 'longitude').to_zarr(out)";
  // Known axis names decide, not lengths: 2 x 2 x 2 is refused when longitude is named before
  // latitude. Unknown names are accepted by position, so (time, y, longitude) passes, but (time,
  // longitude, y) fails because longitude stands second. A list that names only two of the three
  // axes is not used to judge the order.
  const std::vector<Case> cases{
      {{2, 3, 4}, "<i2", nullptr},
      {{2, 3, 4}, "|b1", nullptr},
      {{2, 3, 4}, "|u1", nullptr},
      {{2, 3, 4}, "<f8", nullptr},
      {{3, 4}, "<f4", "Zarr variable 't2m' must have the dimensions (time, latitude, longitude)"},
      {{1, 2, 3, 4}, "<f4", "Zarr variable 't2m' must have the dimensions (time, latitude, longitude)"},
      {{2, 3, 4}, "<c8", "Zarr variable 't2m' does not hold real numbers"},
      {{2, 3, 4}, "<M8[ns]", "Zarr variable 't2m' does not hold real numbers"},
      {{2, 3, 4}, "<U3", "Zarr variable 't2m' does not hold real numbers"},
      // The axes as _ARRAY_DIMENSIONS names them: in the readers' order, or
      // under other names (taken by position), or refused.
      {{2, 3, 4}, "<f4", nullptr, {"time", "latitude", "longitude"}},
      {{2, 3, 4}, "<f4", nullptr, {"t", "y", "x"}},
      {{2, 3, 4}, "<f4", nullptr, {"time", "y", "longitude"}},
      {{2, 3, 4}, "<f4", nullptr, {"time", "latitude"}},  // not every dimension named
      {{2, 4, 3}, "<f4", swapped.c_str(), {"time", "longitude", "latitude"}},
      {{2, 2, 2}, "<f4", swapped.c_str(), {"time", "longitude", "latitude"}},  // lengths alike
      {{3, 4, 2}, "<f4", time_last.c_str(), {"latitude", "longitude", "time"}},
      {{2, 4, 3}, "<f4", other_name.c_str(), {"time", "longitude", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dtype) + " " + std::to_string(c.dims.size()) + " named dimension(s)");
    raster::ZarrArrayMeta v = variable(c.shape, c.dtype);
    v.dims = c.dims;
    // Accepted cases skip the try block, where returning without an exception counts as a failure.
    if (!c.error) {
      EXPECT_NO_THROW(enc::check_stream_variable(v, "'t2m'"));
      continue;
    }
    try {
      enc::check_stream_variable(v, "'t2m'");
      ADD_FAILURE() << "streamed";
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(ZarrStream, ScalesByTheGivenFactorElseTheVariablesAttributes) {
  raster::ZarrArrayMeta v = variable({1, 1, 1}, "<i2");
  // With neither a given factor nor attributes the scaling is the identity, factor 1 and offset 0.
  const enc::StreamScaling plain = enc::stream_scaling(v, std::nullopt);
  EXPECT_EQ(plain.scale_factor, 1.0);
  EXPECT_EQ(plain.add_offset, 0.0);
  v.attrs.set("scale_factor", 0.1);
  v.attrs.set("add_offset", 5.0);
  const enc::StreamScaling declared = enc::stream_scaling(v, std::nullopt);
  EXPECT_EQ(declared.scale_factor, 0.1);
  EXPECT_EQ(declared.add_offset, 5.0);
  EXPECT_EQ(plain.unapplied_line, std::nullopt);
  EXPECT_EQ(declared.unapplied_line, std::nullopt);
  EXPECT_EQ(enc::stream_scaling(v, 0.1).unapplied_line, std::nullopt);  // the declared one, given
  // A given factor replaces only scale_factor; the declared offset still applies. A stored 10
  // reads as 10 * 0.5 + 5 = 10, where the declared factor would give 6, and that difference is why
  // a warning line is returned. It is absent when the given factor equals the declared one.
  const enc::StreamScaling given = enc::stream_scaling(v, 0.5);
  EXPECT_EQ(given.scale_factor, 0.5);
  EXPECT_EQ(given.add_offset, 5.0);
  EXPECT_EQ(given.unapplied_line,
            "Warning: the variable declares scale_factor 0.1 and add_offset 5.0; the load applies the scale_factor "
            "given, 0.5, in place of the declared one: it reads the stored values times 0.5 plus 5.0.");
  // Neither value can scale data to anything meaningful, so both are refused even though the
  // variable declares a usable factor.
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    try {
      enc::stream_scaling(v, bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const quorlib::ValueError& e) {
      EXPECT_STREQ(e.what(), "scale_factor must be a finite number");
    }
  }
}

TEST(ZarrStream, TheSelectionsDatesAreItsFirstAndLastLabelInWholeSeconds) {
  const std::int64_t day = 86'400'000'000;
  // Instants are in microseconds. Labels 1 and 2 carry 1.5 s and 0.999999 s past midnight, and the
  // fractions are cut off, not rounded, leaving 1 s and 0 s.
  const std::vector<std::int64_t> instants{0, day + 1'500'000, 2 * day + 999'999, 3 * day};
  const std::vector<std::int64_t> selection{1, 2};
  const enc::SelectionDates d = enc::selection_dates(instants, selection);
  EXPECT_EQ(d.first.to_microseconds(), day + 1'000'000);
  EXPECT_EQ(d.last.to_microseconds(), 2 * day);
  // An empty selection has no first or last label, and index 4 is one past the four instants.
  EXPECT_THROW(enc::selection_dates(instants, std::vector<std::int64_t>{}), quorlib::ValueError);
  EXPECT_THROW(enc::selection_dates(instants, std::vector<std::int64_t>{4}), quorlib::ValueError);
}

TEST(ZarrStream, AWindowLandsInEveryOutputFrameThatAskedForItsFrameNorthUp) {
  // Frames of 4 rows x 2 columns; output frames 0 and 2 ask for distinct
  // frame 1, output frame 1 for frame 0. Window: rows [1, 3) of frame 1.
  const std::vector<std::int64_t> order{1, 0, 1};
  // Stored row by row: 10, 11 is frame row 1 and 20, 21 is row 2.
  const std::vector<std::uint8_t> raw{10, 11, 20, 21};
  for (const bool flip : {false, true}) {
    SCOPED_TRACE(flip);
    enc::FrameScaling sc;
    sc.vmin = 0.0;
    sc.vmax = 100.0;
    sc.flip_rows = flip;
    // Scaled values here lie between 0 and 1, so a remaining -1 marks an element that was never
    // written.
    std::vector<float> out(3 * 4 * 2, -1.0f);
    enc::scale_window(std::span<const std::uint8_t>(raw), 1, 3, 4, 2, 1, order, sc, std::span<float>(out), 1);
    const auto at = [&](std::size_t k, std::size_t row, std::size_t col) { return out[(k * 4 + row) * 2 + col]; };
    // The divisor is vmax - vmin plus a small term. Near 100 a float cannot resolve 1e-6, so the
    // sum stays 100 and a stored 10 becomes 0.1.
    const float scale = 100.0f + 1e-6f;
    for (const std::size_t k : {std::size_t{0}, std::size_t{2}}) {
      // Without a flip stored rows 1, 2 are rows 1, 2; with it rows 2, 1 (of 4: H - 3 .. H - 1).
      EXPECT_FLOAT_EQ(at(k, 1, 0), (flip ? 20.0f : 10.0f) / scale);
      EXPECT_FLOAT_EQ(at(k, 2, 1), (flip ? 11.0f : 21.0f) / scale);
      // Rows 0 and 3 lie outside the window with or without the flip, so they must keep their fill
      // for other windows to write.
      EXPECT_EQ(at(k, 0, 0), -1.0f);
      EXPECT_EQ(at(k, 3, 1), -1.0f);
    }
    // A frame takes 4 * 2 = 8 elements, so indices 8 to 15 are output frame 1, which asked for a
    // different source frame.
    for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(out[i], -1.0f);  // frame 0's output untouched
  }
  std::vector<float> out(3 * 4 * 2);
  const enc::FrameScaling sc;
  // Rows [3, 5) run past a height of 4. The raw buffer still has the right size for two rows, so
  // the range alone causes the refusal.
  EXPECT_THROW(enc::scale_window(std::span<const std::uint8_t>(raw), 3, 5, 4, 2, 1, order, sc, std::span<float>(out), 1),
               quorlib::ValueError);
  // Two rows of two columns need 4 values and only 3 are given.
  EXPECT_THROW(enc::scale_window(std::span<const std::uint8_t>(raw).first(3), 1, 3, 4, 2, 1, order, sc,
                                 std::span<float>(out), 1),
               quorlib::ValueError);
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // The product of height and width overflows 64 bits here, so the size check must catch that
  // instead of comparing a wrapped number with the buffer length.
  EXPECT_THROW(enc::scale_window(std::span<const std::uint8_t>(raw), 1, 3, huge, huge, 1, order, sc,
                                 std::span<float>(out), 1),
               quorlib::ValueError);
}

TEST(ZarrStream, FramesThatShareATimeChunkAreReadTogether) {
  struct Case {
    std::vector<std::int64_t> distinct;
    std::int64_t chunk_frames, width, item_size, window_bytes;
    // Half-open ranges of indices into distinct, not frame numbers.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
  };
  // Frames share a group when frame / chunk_frames is equal: with chunks of 24, frames 0 to 23
  // fall in chunk 0 and 24 in chunk 1, giving {0, 5} and {5, 6}. The window can split a group
  // further. A row of 1000 items of 4 bytes takes 4000 bytes, so 8000 bytes hold two frames, and a
  // window too small for even one row still yields groups of one.
  const Case cases[] = {
      {{0, 1, 2}, 1, 8, 4, 1 << 20, {{0, 1}, {1, 2}, {2, 3}}},
      {{0, 1, 2}, 3, 8, 4, 1 << 20, {{0, 3}}},
      {{0, 3, 5, 6, 23, 24}, 24, 8, 4, 1 << 20, {{0, 5}, {5, 6}}},
      {{1, 2, 4, 5}, 3, 8, 4, 1 << 20, {{0, 2}, {2, 4}}},
      {{0, 1, 2, 3, 4}, 8, 1000, 4, 8000, {{0, 2}, {2, 4}, {4, 5}}},  // two rows of frames fit a window
      {{0, 1}, 8, 1000, 4, 100, {{0, 1}, {1, 2}}},                     // one frame at least
      {{}, 4, 8, 4, 1 << 20, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const enc::FrameGroup& g : enc::frame_groups(c.distinct, c.chunk_frames, c.width, c.item_size, c.window_bytes))
      got.emplace_back(g.begin, g.end);
    EXPECT_EQ(got, c.groups) << c.distinct.size() << " frames in chunks of " << c.chunk_frames;
  }
  // A chunk length of zero is refused even when there are no frames to group, so the empty list
  // does not hide a bad argument.
  EXPECT_THROW(enc::frame_groups({}, 0, 8, 4, 1), quorlib::ValueError);
}
