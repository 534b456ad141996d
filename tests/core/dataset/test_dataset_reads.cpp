// Reads across the chunks of a real container: two chunk blobs side by side
// with a column halo. Windows, pixels and sampled points must be the chunks'
// own answers where one chunk covers a pixel and their feathered mean where
// both do; only the chunks a read touches are loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive_fixtures.hpp"
#include "codec/zstd.hpp"
#include "common/errors.hpp"
#include "dataset/dataset.hpp"
#include "dataset/open_dataset.hpp"
#include "dataset/time_query.hpp"
#include "decoder/cpu_decoder.hpp"
#include "format/chunk_blob.hpp"
#include "format/qrva_container.hpp"
#include "json/json.hpp"
#include "quant/weight_segments.hpp"
#include "quant/weights_section.hpp"
#include "zip/reader.hpp"

namespace ds = quorlib::dataset;
namespace json = quorlib::json;
namespace rd = quorlib::reader;

namespace {

// The 12 columns split into two tiles of 6. With HALO on each side the tiles are trained on [0, 8)
// and [4, 12), so columns 4 to 7 have two answers and the others one.
constexpr std::int64_t T = 2, H = 5, W = 12, C = 2, HALO = 2;

const std::string kConfig = R"({"type": "QRVANetwork", "n_bands": 2, "xy_hash_size": 8, "xy_base_resolution": 4,
  "xy_n_levels": 2, "xy_per_level_scale": 1.5, "xy_features_per_level": 2, "t_hash_size": 6, "t_base_resolution": 2,
  "t_n_levels": 2, "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0, "decoder_hidden": 8,
  "n_hidden_layers": 1, "block_size": [1, 1]})";

// A chunk blob with random weights, no mask and no corrections.
std::vector<std::byte> chunk_blob(unsigned seed, const std::string& config = kConfig) {
  // The probe decoder is built only to learn how many parameters this configuration needs; the
  // random weights below must match that count.
  quorlib::decoder::CpuDecoder probe(config);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> w(probe.n_params());
  for (float& x : w) x = u(gen);
  // The last quarter of the weights is packed as the decoder component and the rest as the spatial
  // one. The two spans meet without gap or overlap, so each weight is stored once.
  const std::size_t dec = probe.layout().n_params() / 4;
  const quorlib::quant::WeightComponent comps[] = {{"spatial", std::span(w).first(w.size() - dec)},
                                                  {"decoder", std::span(w).last(dec)}};
  const auto enc = quorlib::quant::encode_weights_payload(comps, 16);
  const auto weights = quorlib::codec::zstd_compress(enc.payload);
  // The value ranges given here, [0, 10] and [-5, 5], are read back by the test of describe_chunk
  // at the end of the file. Keep the two in step.
  json::Object meta{{"model_config", json::loads(config)},
                    {"quantization_info", quorlib::quant::quantization_info_json(enc)},
                    {"train_data_range", json::Array{json::Array{0.0, 10.0}, json::Array{-5.0, 5.0}}},
                    {"has_residuals", false}};
  const std::string text = json::dumps(meta);
  return quorlib::format::join_chunk_blob({text, weights, {}, {}, false});
}

// Columns [0, 6) and [6, 12), each trained on its span widened by HALO.
struct TwoTiles {
  // Members are initialised in the order written: path needs dir, and the constructor body needs
  // both path and blobs. Destruction runs the other way, so the directory outlives the rest.
  archive_fixtures::ScratchDir dir;
  std::string path = dir / "two.qrva";
  // Different seeds give the tiles different answers, so a read that takes a pixel from the wrong
  // chunk shows up in the comparisons.
  std::vector<std::vector<std::byte>> blobs{chunk_blob(1), chunk_blob(2)};

  TwoTiles() {
    // The JSON in the container stays empty because the tests hand the dataset its description
    // through spec(). as_bytes only views these strings, so they must live until write_container
    // returns.
    const std::string meta = "{}", manifest = "{}";
    quorlib::format::ContainerParts parts;
    parts.meta_json = std::as_bytes(std::span(meta));
    parts.manifest_json = std::as_bytes(std::span(manifest));
    parts.manifest_files = {"chunks/a.qrvac", "chunks/b.qrvac"};
    parts.chunks = {{"chunks/a.qrvac", blobs[0]}, {"chunks/b.qrvac", blobs[1]}};
    quorlib::format::write_container(path, parts);
  }

  // The halo is a parameter of the description, not of the file, so one container can be opened
  // with or without overlap. The cells stay [0, 6) and [6, 12) either way; only the trained spans
  // change.
  ds::DatasetSpec spec(std::int64_t halo) const {
    ds::DatasetSpec s;
    s.grid = {T, H, W, halo, 0,
              {{{0, 0, 0}, ds::Span{0, T}, ds::Span{0, H}, ds::Span{0, 6}, "chunks/a.qrvac"},
               {{0, 0, 1}, ds::Span{0, T}, ds::Span{0, H}, ds::Span{6, 12}, "chunks/b.qrvac"}},
              std::nullopt};
    s.bands = C;
    // The two frames lie 31 days apart, and the time tests derive their blending weights from that
    // distance.
    s.time.values = {"2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z"};
    return s;
  }
};

// The whole trained grid of one chunk at both frames: (T, H, cols, C).
std::vector<float> chunk_values(const rd::ChunkField& f) {
  // Columns are counted from the chunk's own first trained column. A value sits at ((t * H + y) *
  // width + x) * C + c, where the width is 8 with the halo and 6 without.
  const std::int64_t frames[] = {0, 1}, bands[] = {0, 1};
  std::vector<float> out(static_cast<std::size_t>(T * H * f.width() * C));
  f.read_window(frames, {0, H, 0, f.width()}, bands, {}, out);
  return out;
}

}  // namespace

TEST(DatasetReads, WindowsAreTheFeatheredBlendOfTheChunks) {
  const TwoTiles fx;
  const ds::Dataset d(fx.path, fx.spec(HALO), "two", ds::make_field_cache({}));
  const std::int64_t frames[] = {0, 1}, bands[] = {0, 1};
  std::vector<float> got(static_cast<std::size_t>(T * H * W * C));
  d.read_window(frames, {0, H}, {0, W}, bands, {}, got);

  const auto a = chunk_values(*d.field(0)), b = chunk_values(*d.field(1));
  // b0 is the first global column of the second chunk, so global column x is its local column x -
  // b0: column 6 is local column 2.
  const std::int64_t wa = 6 + HALO, wb = 6 + HALO, b0 = 6 - HALO;  // a spans [0, 8), b spans [4, 12)
  for (std::int64_t t = 0; t < T; ++t)
    for (std::int64_t y = 0; y < H; ++y)
      for (std::int64_t x = 0; x < W; ++x)
        for (std::int64_t c = 0; c < C; ++c) {
          const float g = got[static_cast<std::size_t>(((t * H + y) * W + x) * C + c)];
          const double weight_a = ds::feather_weight(x, 0, 6, 0, 8), weight_b = ds::feather_weight(x, 6, 12, 4, 12);
          // A column outside a chunk's trained span gets NaN here, so choosing the wrong branch
          // below cannot pass by accident.
          const float va = x < 8 ? a[static_cast<std::size_t>(((t * H + y) * wa + x) * C + c)] : NAN;
          const float vb = x >= b0 ? b[static_cast<std::size_t>(((t * H + y) * wb + (x - b0)) * C + c)] : NAN;
          // Columns 0 to 3 and 8 to 11 have one chunk and must match bit for bit. Columns 4 to 7
          // take the weighted mean, compared within a tolerance because the sums are rounded.
          if (x < b0)
            EXPECT_EQ(g, va) << x;  // one chunk: exactly its value
          else if (x >= 8)
            EXPECT_EQ(g, vb) << x;
          else
            EXPECT_NEAR(g, (weight_a * va + weight_b * vb) / (weight_a + weight_b), 1e-5) << x;
        }

  // Pixels and sampled pixel centres give the same numbers.
  const std::int64_t rows[] = {1, 4, 2}, cols[] = {0, 5, 11};
  // Rows and columns are taken in pairs, giving the three pixels (1, 0), (4, 5) and (2, 11) rather
  // than a 3 x 3 block. Column 5 lies where both chunks answer, so the blend is covered too.
  std::vector<float> px(3 * 2 * C);
  d.read_pixels(frames, rows, cols, bands, {}, px);
  // Sample positions count from the pixel's edge, so the centre of row 1 is 1.5. At a centre the
  // bilinear neighbours carry no weight, and both sampling modes must return the pixel exactly.
  const double frow[] = {1.5, 4.5, 2.5}, fcol[] = {0.5, 5.5, 11.5};
  std::vector<float> near(px.size()), bilinear(px.size());
  d.sample(frames, frow, fcol, bands, false, {}, near);
  d.sample(frames, frow, fcol, bands, true, {}, bilinear);
  for (std::size_t k = 0; k < 3; ++k)
    for (std::int64_t t = 0; t < T; ++t)
      for (std::int64_t c = 0; c < C; ++c) {
        const float window_value = got[static_cast<std::size_t>(((t * H + rows[k]) * W + cols[k]) * C + c)];
        // Point reads put the point first and then frames and bands, whereas the window puts the
        // frame first. The same value therefore has two different indices.
        const std::size_t i = (k * T + static_cast<std::size_t>(t)) * C + static_cast<std::size_t>(c);
        EXPECT_EQ(px[i], window_value);
        EXPECT_EQ(near[i], window_value);
        EXPECT_EQ(bilinear[i], window_value);
      }
}

TEST(DatasetReads, WithoutHaloEachPixelIsItsChunksValueAndReadsLoadOnlyWhatTheyTouch) {
  const TwoTiles fx;
  auto cache = ds::make_field_cache({});
  // With a halo of 0 the trained spans are the cells themselves, so columns 9 to 11 can only come
  // from the second chunk.
  const ds::Dataset d(fx.path, fx.spec(0), "two", cache);
  const std::int64_t frames[] = {1}, bands[] = {1};
  std::vector<float> got(static_cast<std::size_t>(H * 3));
  d.read_window(frames, {0, H}, {9, 12}, bands, {}, got);
  // These checks must come right after the read: asking for a field loads its chunk and would blur
  // what the read itself had loaded.
  EXPECT_EQ(cache->info().entries, 1u);
  EXPECT_FALSE(d.resident(0));
  const auto b = chunk_values(*d.field(1));
  // The read asked for frame 1 and band 1 only, so its output is a plain 5 x 3 array. The matching
  // chunk value is at frame 1, local column x - 6, band 1.
  for (std::int64_t y = 0; y < H; ++y)
    for (std::int64_t x = 9; x < 12; ++x)
      EXPECT_EQ(got[static_cast<std::size_t>(y * 3 + (x - 9))],
                b[static_cast<std::size_t>(((1 * H + y) * 6 + (x - 6)) * C + 1)]);
}

// A chunk writes a window into any part of a larger array: frame i of the
// window at frame_offsets[i], rows row_stride apart; the rest stays as it
// was, and a target too small for the window is refused before anything is
// written.
TEST(DatasetReads, AChunkDecodesIntoAPartOfALargerArray) {
  const TwoTiles fx;
  const ds::Dataset d(fx.path, fx.spec(0), "two", ds::make_field_cache({}));
  const auto f = d.field(0);
  const auto whole = chunk_values(*f);
  // Frames and bands are requested in reverse, so a reader that wrote them in stored order would
  // put the wrong values into the slots.
  const std::int64_t frames[] = {1, 0}, bands[] = {1, 0};
  const rd::Window window{1, 4, 2, 5};  // 3 x 3 pixels
  // A row holds 3 pixels of 2 bands, 6 values, and the stride of 11 leaves 5 untouched between
  // rows. A frame spans 2 x 11 + 6 = 28 values: the first requested fills from 40 up to 68, the
  // second from 3 up to 31, so they do not meet.
  constexpr std::size_t kStride = 11, kFrameAt[] = {40, 3};
  std::vector<float> big(80, -7.0f);
  f->read_window_into(frames, window, bands, {}, {big, kFrameAt, kStride});
  std::vector<bool> written(big.size(), false);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::int64_t r = 0; r < 3; ++r)
      for (std::int64_t c = 0; c < 3; ++c)
        for (std::size_t j = 0; j < 2; ++j) {
          // For i = 0, r = 1, c = 2, j = 1 the slot is 40 + 11 + 4 + 1 = 56. It must hold frame 1,
          // row 2, column 4, band 0 of the chunk.
          const std::size_t at = kFrameAt[i] + static_cast<std::size_t>(r) * kStride + static_cast<std::size_t>(c) * 2 + j;
          const std::int64_t y = window.y0 + r, x = window.x0 + c;
          EXPECT_EQ(big[at], whole[static_cast<std::size_t>(((frames[i] * H + y) * 6 + x) * C + bands[j])]);
          written[at] = true;
        }
  // The marker must survive in the gaps between rows, between the two frames and at both ends of
  // the array.
  for (std::size_t k = 0; k < big.size(); ++k)
    if (!written[k]) {
      EXPECT_EQ(big[k], -7.0f) << k;
    }

  std::vector<float> small(40, -7.0f);
  // A frame at 40 starts where the 40 values end. At SIZE_MAX - 2, adding the frame's 28 values
  // wraps round to 25, which would look as if it fitted, so the bounds check may not rely on a
  // plain sum.
  const std::size_t too_far[] = {40, 3}, huge[] = {SIZE_MAX - 2, 0}, one[] = {0};
  EXPECT_THROW(f->read_window_into(frames, window, bands, {}, {small, too_far, kStride}), quorlib::ValueError);
  EXPECT_THROW(f->read_window_into(frames, window, bands, {}, {small, huge, kStride}), quorlib::ValueError);
  EXPECT_THROW(f->read_window_into(frames, window, bands, {}, {small, kFrameAt, SIZE_MAX / 2}), quorlib::ValueError);
  // A stride of 5 is shorter than the 6 values of a row, so consecutive rows would overlap.
  EXPECT_THROW(f->read_window_into(frames, window, bands, {}, {small, kFrameAt, 5}), quorlib::ValueError);
  // One offset for two frames: the list of offsets must have an entry for each requested frame.
  EXPECT_THROW(f->read_window_into(frames, window, bands, {}, {small, one, kStride}), quorlib::ValueError);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](float v) { return v == -7.0f; }));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with its own macro, while Clang answers through
// __has_feature. That query has its own nested #if because a compiler without it could not parse
// the call.
#define QUORLIB_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORLIB_TEST_SANITIZED 1
#endif
#endif

// The peak resident size of the process since the last reset_peak(), in
// bytes.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Finds the kernel's high-water mark of resident memory, which is given in kB and so is multiplied
// by 1024. stoull skips the blanks after the colon and stops at the unit. The result is 0 when the
// line is absent.
std::size_t peak_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Without a halo a full read decodes each chunk straight into the output:
// it holds little besides (it held a buffer of the chunk's answers, copied
// over).
TEST(DatasetReads, AFullReadWithoutHaloHoldsLittleBeyondItsOutput) {
#ifdef QUORLIB_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow and quarantine memory hide the reader's own";
#else
  std::string config = kConfig;
  // Swaps the block size by searching for its exact spelling in kConfig. If that text is
  // reformatted, find returns npos and replace throws, so the two must change together.
  config.replace(config.find("[1, 1]"), 6, "[4, 4]");
  constexpr std::int64_t kT = 4, kH = 1024, kW = 1024;
  archive_fixtures::ScratchDir dir;
  const std::string path = dir / "big.qrva";
  const std::vector<std::byte> blob = chunk_blob(3, config);
  const std::string meta = "{}", manifest = "{}";
  quorlib::format::ContainerParts parts;
  parts.meta_json = std::as_bytes(std::span(meta));
  parts.manifest_json = std::as_bytes(std::span(manifest));
  parts.manifest_files = {"chunks/a.qrvac"};
  parts.chunks = {{"chunks/a.qrvac", blob}};
  quorlib::format::write_container(path, parts);
  // The time values stay empty. That is accepted for a dataset without dates, whereas a list whose
  // length differs from the frame count is refused.
  ds::DatasetSpec spec;
  spec.grid = {kT, kH, kW, 0, 0,
               {{{0, 0, 0}, ds::Span{0, kT}, ds::Span{0, kH}, ds::Span{0, kW}, "chunks/a.qrvac"}},
               std::nullopt};
  spec.bands = C;
  const ds::Dataset d(path, spec, "big", ds::make_field_cache({}));
  const auto f = d.field(0);  // loaded before the peak is taken
  const std::int64_t frames[] = {0, 1, 2, 3}, bands[] = {0, 1};
  const std::size_t out_bytes = static_cast<std::size_t>(kT * kH * kW * C) * sizeof(float);  // 32 MiB
  // Filling the vector touches its pages now, so the output's own 32 MiB already counts as
  // resident when the peak is reset and does not show up as growth.
  std::vector<float> out(out_bytes / sizeof(float), 1.0f);
  reset_peak();
  // Straight after the reset the peak equals the current resident size, so the later difference is
  // what the read added at its highest point.
  const std::size_t before = peak_bytes();
  d.read_window(frames, {0, kH}, {0, kW}, bands, {}, out);
  const std::size_t grown = peak_bytes() - before;
  // The limit is a quarter of the output, 8 MiB. One extra buffer of the chunk's answers would
  // take 32 MiB and exceed it clearly.
  EXPECT_LT(grown, out_bytes / 4) << grown / 1048576 << " MiB";
  // And the values are the chunk's own.
  const std::int64_t last[] = {3};
  // Output is laid out frame by frame, so the last frame is the tail of the full read and can be
  // compared with a separate read of frame 3.
  std::vector<float> frame(static_cast<std::size_t>(kH * kW * C));
  f->read_window(last, {0, kH, 0, kW}, bands, {}, frame);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.end() - static_cast<std::ptrdiff_t>(frame.size())));
#endif
}

TEST(DatasetReads, RefusesWhatLiesOutsideAndLoadsNothingOnceClosed) {
  const TwoTiles fx;
  ds::Dataset d(fx.path, fx.spec(HALO), "two", ds::make_field_cache({}));
  // T and C are one past the last frame and band, the smallest indices that must be refused.
  const std::int64_t frame[] = {0}, bad_frame[] = {T}, band[] = {0}, bad_band[] = {C};
  std::vector<float> one(1);
  EXPECT_THROW(d.read_window(bad_frame, {0, 1}, {0, 1}, band, {}, one), quorlib::IndexError);
  EXPECT_THROW(d.read_window(frame, {0, 1}, {0, 1}, bad_band, {}, one), quorlib::IndexError);
  EXPECT_THROW(d.read_window(frame, {0, 1}, {11, 13}, band, {}, one), quorlib::IndexError);
  const std::int64_t row[] = {H}, col[] = {0};
  EXPECT_THROW(d.read_pixels(frame, row, col, band, {}, one), quorlib::IndexError);
  const double far[] = {-1.0}, inside[] = {0.5};
  // A sample point outside the image is not an error, unlike a pixel index: its answer is NaN, so
  // a batch of points survives a few strays.
  d.sample(frame, far, inside, band, true, {}, one);
  EXPECT_TRUE(std::isnan(one[0]));
  d.close();
  EXPECT_THROW(d.field(0), quorlib::RuntimeError);
}

TEST(DatasetReads, TimeValuesMustMatchTheFrames) {
  const TwoTiles fx;
  auto spec = fx.spec(0);
  // One date for two frames. The count is compared when the dataset is constructed, before
  // anything is read.
  spec.time.values.pop_back();
  EXPECT_THROW(ds::Dataset(fx.path, spec, "two", ds::make_field_cache({})), quorlib::ValueError);
  spec = fx.spec(0);
  // Here the count is right but the text is no date, which must also stop the construction instead
  // of surfacing at the first time query.
  spec.time.values[1] = "next tuesday";
  EXPECT_THROW(ds::Dataset(fx.path, spec, "two", ds::make_field_cache({})), quorlib::ValueError);
}

TEST(DatasetTimes, InstantsBetweenFramesBlendTheTwoFramesByTime) {
  const TwoTiles fx;
  const ds::Dataset d(fx.path, fx.spec(HALO), "two", ds::make_field_cache({}));
  const std::int64_t frames[] = {0, 1}, bands[] = {1, 0};
  const double rows[] = {1.5, 4.2, 2.9}, cols[] = {0.5, 5.5, 11.9};
  // Nearest-pixel samples at the two stored frames are the reference for everything below. They
  // are laid out as point, frame, band, and the bands are reversed so that a mix-up would show.
  std::vector<float> at_frames(3 * 2 * 2);
  d.sample(frames, rows, cols, bands, false, {}, at_frames);
  const auto frame_value = [&](std::size_t k, std::size_t f, std::size_t c) { return at_frames[(k * 2 + f) * 2 + c]; };

  // 2024-01-01 + 7.75 days is a quarter of the way to 2024-02-01 (31 days).
  const std::int64_t jan1 = quorlib::dates::DateTime{2024, 1, 1}.to_microseconds();
  // A quarter of 31 days in microseconds. The product is formed in 64 bits before the division, so
  // nothing is lost to rounding.
  const std::int64_t quarter = jan1 + 31LL * 86'400'000'000LL / 4;
  using E = ds::TimeEntry;
  // The first dated text is 18:00 UTC on 8 January, 7 days and 18 hours after the first frame.
  // That is the same 7.75 days as the instant before it, so both must get the weight 0.25.
  const std::vector<E> entries{E::frame(1), E::instant(quarter), E::date_text("2024-01-08T20:00:00+02:00"),
                               E::normalised(0.5), E::date_text("2024-02-01"), E::instant(jan1)};
  // The global range is the frames' own: normalised 0.5 lies half-way.
  const std::vector<double> weights{-1.0, 0.25, 0.25, 0.5, 1.0, 0.0};  // -1: frame 1 by index
  std::vector<float> got(3 * entries.size() * 2);
  ds::sample_times(d, entries, rows, cols, bands, {}, got);
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t i = 0; i < entries.size(); ++i)
      for (std::size_t c = 0; c < 2; ++c) {
        const float g = got[(k * entries.size() + i) * 2 + c];
        const double w = weights[i] < 0 ? 1.0 : weights[i];
        // On a frame no blending may take place, so equality is exact. Between frames the result
        // is (1 - w) of the first plus w of the second, within rounding.
        if (w == 0.0 || w == 1.0)
          EXPECT_EQ(g, frame_value(k, w == 1.0 ? 1 : 0, c)) << i;  // on a frame: exactly its value
        else
          EXPECT_NEAR(g, (1 - w) * frame_value(k, 0, c) + w * frame_value(k, 1, c), 1e-5) << i;
      }

  // Times outside the frames, and what cannot be a time, are refused.
  const std::vector<std::pair<E, std::string>> refused{
      {E::date_text("2023-12-31T23:59:59Z"), "time '2023-12-31T23:59:59Z' lies outside the observed time axis "
                                             "(2024-01-01T00:00:00Z to 2024-02-01T00:00:00Z)"},
      {E::instant(jan1 - 1), "lies outside the observed time axis"},
      {E::normalised(1.5), "normalised time 1.5 lies outside the observed time axis"},
      {E::normalised(std::nan("")), "normalised time nan is not finite"},
      {E::date_text("soon"), "time 'soon' is not an ISO date-time"},
  };
  // Each entry is tried alone, so one refusal cannot hide another. jan1 - 1 is a single
  // microsecond before the first frame and shows that the axis has no tolerance at its start.
  for (const auto& [entry, message] : refused) {
    const E one[] = {entry};
    std::vector<float> out(3 * 2);
    try {
      ds::sample_times(d, one, rows, cols, bands, {}, out);
      ADD_FAILURE() << message;
    } catch (const quorlib::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // A frame number past the end is an index error, unlike a time outside the axis, which is a
  // value error. Callers can tell the two apart.
  const E past_end[] = {E::frame(T)};
  std::vector<float> out(3 * 2);
  EXPECT_THROW(ds::sample_times(d, past_end, rows, cols, bands, {}, out), quorlib::IndexError);
}

TEST(DatasetTimes, PlacesEntriesOnTheFrameAxis) {
  using E = ds::TimeEntry;
  ds::TimeAxis axis;
  // Two frames share 11 January, so an interval of zero length lies on the axis. Placement must
  // not divide by it.
  axis.values = {"2020-01-01T00:00:00Z", "2020-01-11T00:00:00Z", "2020-01-11T00:00:00Z", "2020-01-31T00:00:00Z"};
  // The global range runs to 10 February, 10 days beyond the last frame. Normalised times refer to
  // this 40-day range, not to the span of the frames.
  axis.global_start = "2020-01-01Z";
  axis.global_end = "2020-02-10Z";
  const E entries[] = {E::date_text("2020-01-06"), E::date_text("2020-01-11T00:00:00Z"), E::normalised(0.5),
                       E::date_text("2020-01-31 00:00")};
  const auto pos = ds::place_times(entries, axis, 4);
  ASSERT_EQ(pos.size(), 4u);
  // 6 January is 5 of the 10 days from frame 0 to frame 1, hence the weight of 0.5.
  EXPECT_EQ(pos[0].f0, 0);
  EXPECT_EQ(pos[0].f1, 1);
  EXPECT_DOUBLE_EQ(pos[0].w, 0.5);
  EXPECT_EQ(pos[1].f0, 1);  // the first of two frames of one instant
  EXPECT_EQ(pos[1].w, 0.0);
  EXPECT_EQ(pos[2].f0, 2);  // 0.5 of [Jan 1, Feb 10] is Jan 21, half-way from Jan 11 to Jan 31
  EXPECT_EQ(pos[2].f1, 3);
  EXPECT_DOUBLE_EQ(pos[2].w, 0.5);
  EXPECT_EQ(pos[3].f0, 3);
  EXPECT_EQ(pos[3].w, 0.0);
  // The places name frames 1 and 3 more than once, yet each appears once and in rising order, so a
  // reader fetches each needed frame a single time.
  EXPECT_EQ(ds::frames_of(pos), (std::vector<std::int64_t>{0, 1, 2, 3}));

  // Without dates the frames lie evenly over normalised time, and dates cannot be placed.
  const ds::TimeAxis undated;
  // With 5 frames, 0.25 x (5 - 1) = 1 falls exactly on frame 1, so the weight is 0. An entry given
  // by frame number needs no dates at all.
  const E fraction[] = {E::normalised(0.25), E::frame(2)};
  const auto even = ds::place_times(fraction, undated, 5);
  EXPECT_EQ(even[0].f0, 1);
  EXPECT_EQ(even[0].w, 0.0);
  EXPECT_EQ(even[1].f0, 2);
  const E dated[] = {E::date_text("2020-01-06")};
  EXPECT_THROW(ds::place_times(dated, undated, 5), quorlib::ValueError);
  const E beyond[] = {E::normalised(-0.1)};
  EXPECT_THROW(ds::place_times(beyond, undated, 5), quorlib::ValueError);

  // An axis that goes back in time cannot be interpolated.
  ds::TimeAxis backwards = axis;
  // Swapping the first and last dates leaves the text valid, so only the order of the axis can
  // cause the refusal.
  std::swap(backwards.values[0], backwards.values[3]);
  EXPECT_THROW(ds::place_times(entries, backwards, 4), quorlib::ValueError);

  // Offsets name the zone: 12:00+02:00 is 10:00 UTC.
  EXPECT_EQ(ds::parse_instant("2020-01-06T12:00:00+02:00"), ds::parse_instant("2020-01-06T10:00:00Z"));
  // A negative offset is added back: 08:30 plus 1:30 is 10:00 UTC. The second text names no zone
  // and uses a blank instead of the T, and is read as UTC.
  EXPECT_EQ(ds::parse_instant("2020-01-06T08:30:00-01:30"), ds::parse_instant("2020-01-06 10:00"));
  EXPECT_FALSE(ds::parse_instant("2020-01-06T12:00:00+25:00"));
  EXPECT_FALSE(ds::parse_instant("06/01/2020"));
}

// Every read is sized by the core before anything is allocated for it: a
// window is checked with checked arithmetic (a window of 2^40, or one whose
// end does not fit 64 bits, is outside the image), and what a read holds is
// held against the memory budget, the blend's sums included across halos.
TEST(DatasetReads, ReadsAreSizedWithCheckedArithmeticAndTheBudget) {
  const TwoTiles fx;
  ds::Dataset halo(fx.path, fx.spec(HALO), "two", ds::make_field_cache({}));
  ds::Dataset plain(fx.path, fx.spec(0), "plain", ds::make_field_cache({}));
  // huge + 5 does not fit a signed 64-bit integer, so an end computed without a check would
  // overflow before it could be compared with the width.
  const std::int64_t big = std::int64_t{1} << 40, huge = INT64_MAX - 3;
  // The arguments are column, row, width and height, but the result gives rows first: rows 1 to 4
  // and columns 2 to 4.
  EXPECT_EQ(halo.pixel_window(2, 1, 3, 4), (std::pair<ds::Span, ds::Span>{{1, 5}, {2, 5}}));
  for (const auto& [c0, r0, w, h] : std::vector<std::array<std::int64_t, 4>>{
           {0, 0, big, big}, {huge, 0, 5, 1}, {0, -1, 1, 1}, {0, 0, -1, 1}, {0, 0, 13, 1}})
    EXPECT_THROW(halo.pixel_window(c0, r0, w, h), quorlib::IndexError);
  EXPECT_THROW((void)halo.window_values(1, {0, big}, {0, 1}, 1), quorlib::IndexError);
  // 2 frames x 2 rows x 12 columns x 2 bands make 96 values.
  EXPECT_EQ(halo.window_values(2, {1, 3}, {0, 12}, 2), 2u * 2 * 12 * 2);
  // 2^62 points times 8 wraps in 64 bits. Point counts have no image edge to be checked against,
  // so this is a value error and not an index error.
  EXPECT_THROW((void)halo.point_values(std::size_t{1} << 62, 8, 1), quorlib::ValueError);
  EXPECT_THROW((void)halo.sample_values(std::size_t{1} << 61, 2, 1, true), quorlib::ValueError);

  // 2 frames x 5 x 12 pixels x 2 bands: 240 values, 120 pixels.
  ::setenv("QUORLIB_MEMORY_BUDGET", std::to_string(240 * 8).c_str(), 1);
  // The budget is 1920 bytes and takes effect although both datasets were opened before it was
  // set. The output's 240 floats take 960 bytes, and without a halo the read stays within the
  // budget.
  EXPECT_EQ(plain.window_values(2, {0, H}, {0, W}, 2), 240u);
  try {
    (void)halo.window_values(2, {0, H}, {0, W}, 2);
    ADD_FAILURE() << "within the budget";
  } catch (const quorlib::ValueError& e) {
    // The same window across a halo needs more, because the blend keeps its sums until the end.
    // The figures are part of the expected text, so a change in what the blend holds changes this
    // line.
    EXPECT_STREQ(e.what(), "the window read needs 6.1 KiB of memory, more than the memory budget of 1.9 KiB "
                           "(QUORLIB_MEMORY_BUDGET)");
  }
  const std::int64_t frames[] = {0, 1}, bands[] = {0, 1};
  std::vector<float> out(240);
  EXPECT_THROW(halo.read_window(frames, {0, H}, {0, W}, bands, {}, out), quorlib::ValueError);
  // The refusal came before any chunk was fetched through the cache. Opening the dataset, which
  // compares the band count with a model, does not count as a load either.
  EXPECT_EQ(halo.cache().info().loads, 0u);
  ::unsetenv("QUORLIB_MEMORY_BUDGET");
}

// The declared band count sizes every read before a chunk is loaded: it must
// be the band count of the first chunk's model when the dataset opens.
TEST(DatasetReads, DeclaredBandsMustBeTheFirstChunksModels) {
  const TwoTiles fx;
  auto spec = fx.spec(0);
  // A wrong band count would give every read a wrong output size, so the constructor must throw
  // and the line after it must not be reached.
  spec.bands = 300000;
  try {
    ds::Dataset d(fx.path, spec, "two", ds::make_field_cache({}));
    ADD_FAILURE() << "opened";
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "the dataset declares 300000 bands, but the model of its chunk chunks/a.qrvac has 2");
  }
}

// ------------------------------------------------------- the opened dataset

TEST(DatasetPlans, IndexSelectionsCountNegativesFromTheEnd) {
  struct Case {
    ds::IndexRequest request;
    ds::Index want;  // empty with `bad`: refused
    bool bad = false;
  };
  // For 3 items the valid range is -3 to 2, and 3 and -4 are the first values outside it. The
  // listed order is kept, so {-1, 0} gives {2, 0} and is not sorted.
  const Case cases[] = {
      {ds::IndexRequest::every(), {0, 1, 2}},
      {ds::IndexRequest::listed({-1, 0}, false), {2, 0}},
      {ds::IndexRequest::listed({-3}, true), {0}},
      {ds::IndexRequest::listed({3}, false), {}, true},
      {ds::IndexRequest::listed({-4}, true), {}, true},
  };
  for (const Case& c : cases) {
    if (c.bad) {
      EXPECT_THROW(ds::resolve_indices(c.request, 3, "bands"), quorlib::IndexError);
    } else {
      EXPECT_EQ(ds::resolve_indices(c.request, 3, "bands"), c.want);
    }
  }
  try {
    ds::resolve_indices(ds::IndexRequest::listed({5}, true), 3, "time");
    FAIL();
  } catch (const quorlib::IndexError& e) {
    // The message shows the index as the caller wrote it and the name passed in, so the same
    // function serves bands and time.
    EXPECT_STREQ(e.what(), "time 5 out of range for 3");
  }
}

TEST(DatasetPlans, PixelNumbersTruncateTowardZeroWithinSixtyFourBits) {
  EXPECT_EQ(ds::pixel_int(2.9, "rowcol"), 2);
  // Flooring would give -3. Numbers too large for 64 bits must stay far outside an image, with
  // their sign, so that a later bounds check refuses them.
  EXPECT_EQ(ds::pixel_int(-2.9, "rowcol"), -2);
  EXPECT_GT(ds::pixel_int(1e300, "rowcol"), std::int64_t{1} << 62);
  EXPECT_LT(ds::pixel_int(-INFINITY, "rowcol"), -(std::int64_t{1} << 62));
  EXPECT_THROW(ds::pixel_int(NAN, "rowcol"), quorlib::ValueError);
}

TEST(DatasetPlans, ModesWithoutADecoderOpenButUnknownModesAreRefused) {
  // An empty answer means the mode can decode; otherwise the text says what is lacking. A mode
  // nobody knows is an exception instead.
  EXPECT_EQ(ds::missing_decoder("native_cpu"), "");
  EXPECT_EQ(ds::missing_decoder("native_wgpu"), "");
  EXPECT_NE(ds::missing_decoder("native_cuda").find("CUDA field decoder"), std::string::npos);
  EXPECT_NE(ds::missing_decoder("tcnn_cuda").find("tiny-cuda-nn"), std::string::npos);
  try {
    ds::missing_decoder("gpu");
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unknown mode 'gpu'; expected", 0), 0u);
  }
}

TEST(DatasetPlans, WorldPlacesGoThroughTheInverseTransform) {
  // x = 10 col + 100 and y = 500 - 10 row, so (125, 480) maps to column 2.5, row 2. The box below
  // spans columns 0.5 to 3.1 and rows 1 to 4.5, widened to whole pixels: offset (0, 1), size 4 x
  // 4.
  const ds::Affine t{10, 0, 100, 0, -10, 500};  // 10-unit pixels, north up
  const double xs[] = {100, 125, 100}, ys[] = {500, 480, 445};
  const auto p = ds::world_to_pixel(t, xs, ys);
  EXPECT_EQ(p.cols, (std::vector<double>{0.0, 2.5, 0.0}));
  EXPECT_EQ(p.rows, (std::vector<double>{0.0, 2.0, 5.5}));
  EXPECT_THROW(ds::world_to_pixel(std::nullopt, xs, ys), quorlib::ValueError);
  // The determinant is 1 x 4 - 2 x 2 = 0, so this transform has no inverse and must be refused
  // rather than divide by zero.
  EXPECT_THROW(ds::world_to_pixel(ds::Affine{1, 2, 0, 2, 4, 0}, xs, ys), quorlib::ValueError);
  // A bbox covers the whole pixels its corners fall in.
  EXPECT_EQ(ds::bbox_window(t, {105, 455, 131, 490}, 8, 8), (std::array<std::int64_t, 4>{0, 1, 4, 4}));
  EXPECT_EQ(ds::bbox_window(t, {-1e300, 455, 1e300, 490}, 8, 8)[2], -1);  // a width beyond 64 bits
  // The nearest frame of a normalised time, clamped.
  EXPECT_EQ(ds::nearest_frame(0.5, 5), 2);
  // A position beyond either end goes to the last or first frame, unlike time queries, which
  // refuse it.
  EXPECT_EQ(ds::nearest_frame(7.0, 5), 4);
  EXPECT_EQ(ds::nearest_frame(-1.0, 5), 0);
  EXPECT_EQ(ds::nearest_frame(0.9, 1), 0);
}

struct PointsCase {
  std::vector<std::int64_t> shape;
  std::size_t values;
  // When false, the test passes a null pointer for the flag, which tells world_points that the
  // caller cannot take a lone pair as a special form.
  bool one_allowed;
  int expect;  // -1: refused, else the number of points
  bool one = false;
};

TEST(DatasetPlans, WorldPointsArePairsOrOnePair) {
  const char* refusal = "points must be pairs";
  // The shape decides, not the number of values: {2, 3} holds six numbers but no pairs. The two
  // forms also differ: {1, 2, 1} passes only when no flag is given, and {2} sets the flag when
  // there is one.
  const PointsCase cases[] = {
      {{3, 2}, 6, true, 3},   {{2}, 2, true, 1, true}, {{0, 2}, 0, true, 0}, {{3}, 3, true, -1},
      {{2, 3}, 6, true, -1},  {{1, 2, 1}, 2, true, -1}, {{}, 1, true, -1},   {{1, 2, 1}, 2, false, 1},
      {{2, 1}, 2, false, -1}, {{2}, 2, false, 1},       {{}, 1, false, -1},  {{4}, 4, false, -1},
  };
  for (const PointsCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape) + (c.one_allowed ? " one allowed" : ""));
    const std::vector<double> values(c.values, 1.5);
    // Starts as the opposite of the expected answer, so a call that forgets to write the flag
    // fails the check.
    bool one = !c.one;
    if (c.expect < 0) {
      try {
        ds::world_points(values, c.shape, c.one_allowed ? &one : nullptr, refusal);
        ADD_FAILURE();
      } catch (const quorlib::ValueError& e) {
        EXPECT_STREQ(e.what(), refusal);
      }
      continue;
    }
    EXPECT_EQ(ds::world_points(values, c.shape, c.one_allowed ? &one : nullptr, refusal).size(), 2u * c.expect);
    if (c.one_allowed) {
      EXPECT_EQ(one, c.one);
    }
  }
}

TEST(DatasetPlans, ManifestBoundsAreTwoFiniteIntegers) {
  using B = std::vector<double>;
  EXPECT_EQ(ds::integer_span(B{0, 16}), (ds::Span{0, 16}));
  // Doubles hold each integer only up to 2^53, about 9.007e15. This value lies below that and is
  // accepted; 9.1e15 lies above it and is refused, since it may already have been rounded.
  EXPECT_EQ(ds::integer_span(B{-4, 9.0e15}), (ds::Span{-4, 9'000'000'000'000'000}));
  for (const B& bad : {B{0, 1.5}, B{0, NAN}, B{-INFINITY, 3}, B{0, 9.1e15}, B{3}, B{1, 2, 3}})
    EXPECT_EQ(ds::integer_span(bad), std::nullopt) << testing::PrintToString(bad);
}

namespace {

ds::OpenDataset open_two(const TwoTiles& fx, std::string mode = "native_cpu",
                         std::shared_ptr<ds::FieldCache> pool = nullptr) {
  ds::OpenDataset::Options o;
  o.mode = std::move(mode);
  o.pool = std::move(pool);
  // World y runs downwards with the row, so the point (10.5, -2.5) is the centre of row 2, column
  // 10. The points and boxes in the tests below rely on this.
  o.transform = ds::Affine{1, 0, 0, 0, -1, 0};  // x = col, y = -row
  return ds::OpenDataset(std::make_unique<quorlib::zip::ZipReader>(fx.path), fx.spec(0), "two", std::move(o));
}

}  // namespace

TEST(DatasetPlans, ReadsArePlannedAndSizedBeforeTheirOutput) {
  const TwoTiles fx;
  const ds::OpenDataset d = open_two(fx);
  // One frame by a negative index drops the frame axis; a window is (col_off, row_off, width, height).
  auto p = d.plan_read(ds::IndexRequest::listed({-1}, true), "time", ds::IndexRequest::every(),
                       std::array<double, 4>{9.7, 1, 3, 2});
  // -1 among two frames is frame 1. The plan stores resolved indices and remembers apart from them
  // that a single frame was asked for.
  EXPECT_EQ(p.frames, (ds::Index{1}));
  EXPECT_TRUE(p.one_frame);
  EXPECT_EQ(p.bands, (ds::Index{0, 1}));
  EXPECT_EQ(p.y, (ds::Span{1, 3}));
  // The offset 9.7 is truncated to 9 before the width of 3 is added, giving columns 9 to 11.
  EXPECT_EQ(p.x, (ds::Span{9, 12}));
  std::vector<float> got(3 * 2 * C);
  d.read(p, {}, got);
  EXPECT_EQ(d.cache().info().entries, 1u);  // the window lies in the second chunk only
  // Columns 10 to 12 would pass the last column, 11. The refusal comes while planning, before the
  // caller has made room for an output.
  EXPECT_THROW(d.plan_read(ds::IndexRequest::every(), "time", ds::IndexRequest::every(),
                           std::array<double, 4>{10, 0, 3, 1}),
               quorlib::IndexError);
  EXPECT_THROW(d.plan_read(ds::IndexRequest::every(), "time", ds::IndexRequest::every(),
                           std::array<double, 4>{NAN, 0, 1, 1}),
               quorlib::ValueError);

  // The series of a pixel and the query at its centre agree with the window.
  const auto s = d.plan_series({2, 10}, ds::IndexRequest::listed({1}, true));
  std::vector<float> series(T);
  d.read(s, {}, series);
  const double point[] = {10.5, -2.5};
  ds::TimeRequest at_frames;
  at_frames.indices = ds::IndexRequest::listed({1}, true);
  const auto q = d.plan_query(point, true, at_frames, ds::IndexRequest::listed({1}, false));
  EXPECT_TRUE(q.one_time && q.one_point);
  std::vector<float> queried(q.times() * q.bands.size());
  d.read(q, queried);
  // The same value is reached in three ways: by a world point, by a pixel series and by a window.
  // In the window, row 2 and column 10 are local row 1 and column 1, hence the index (1 * 3 + 1) *
  // C + 1.
  EXPECT_EQ(queried[0], series[1]);
  EXPECT_EQ(series[1], got[(1 * 3 + 1) * C + 1]);  // row 2, col 10 of the window at frame 1

  // An extract at a pixel is a one-pixel window at frame 0 unless told otherwise.
  ds::ExtractRequest e;
  e.rowcol = std::array<double, 2>{2, 10};
  // With two frames, the normalised time 1.0 is the last one, frame 1.
  e.t_norm = 1.0;
  const auto x = d.plan_extract(e, ds::IndexRequest::every());
  EXPECT_EQ(x.frames, (ds::Index{1}));
  EXPECT_EQ(x.y, (ds::Span{2, 3}));
  EXPECT_EQ(x.x, (ds::Span{10, 11}));
}

TEST(DatasetPlans, PrefetchLoadsTheChunksThePointsOrTheBoxMeet) {
  const TwoTiles fx;
  const ds::OpenDataset d = open_two(fx);
  ds::PrefetchRequest r;
  // Coordinates come as x, y in turn: the first two points fall in rows 1 and 3 of the first
  // chunk. The third is far away and partly NaN, and must be passed over rather than fail the
  // request.
  r.points = std::vector<double>{1.5, -1.5, 2.5, -3.5, 1e300, NAN};
  EXPECT_EQ(d.prefetch(r), 1u);
  EXPECT_TRUE(d.resident(0, false));
  EXPECT_FALSE(d.resident(1, false));
  ds::PrefetchRequest box;
  box.bbox = std::array<double, 4>{5.5, -3, 7, -1};  // columns 5 and 6
  // The count is of the chunks the box meets, not of new loads: the first chunk was already
  // resident from the points above.
  EXPECT_EQ(d.prefetch(box), 2u);
  // A request with neither points nor a box is refused instead of being taken as the whole
  // dataset.
  EXPECT_THROW(d.prefetch({}), quorlib::ValueError);
  ds::TimeRequest late;
  late.indices = ds::IndexRequest::listed({T}, true);
  box.time = late;
  EXPECT_THROW(d.prefetch(box), quorlib::IndexError);
}

TEST(DatasetPlans, TheResidentReadersAndTheirCacheFollowTheDataset) {
  const TwoTiles fx;
  ds::OpenDataset own = open_two(fx);
  own.field(1);
  own.field(0);
  // The chunks are listed from least to most recently used, so the order of the two calls above
  // shows, not the order of the grid.
  EXPECT_EQ(own.resident_ids(), (std::vector<ds::ChunkId>{{0, 0, 1}, {0, 0, 0}}));
  EXPECT_EQ(own.chunk_of({0, 0, 1}), 1u);
  EXPECT_THROW(own.chunk_of({0, 1, 0}), quorlib::KeyError);
  // The second argument is part of what identifies a cached model: the chunk loaded above is found
  // under true and not under false.
  EXPECT_TRUE(own.resident(1, true));
  EXPECT_FALSE(own.resident(1, false));
  EXPECT_EQ(own.set_max_cached_readers(1), 0u);
  own.field(1);
  EXPECT_EQ(own.usage().first, 1u);
  own.close();
  EXPECT_TRUE(own.closed());
  EXPECT_TRUE(own.resident_ids().empty());
  EXPECT_EQ(own.cache().info().entries, 0u);  // its own models go with it
  EXPECT_THROW(own.core(), quorlib::RuntimeError);

  // A shared pool keeps the models, and its limit is not the dataset's to change.
  auto pool = ds::make_field_cache({});
  ds::OpenDataset shared = open_two(fx, "native_cpu", pool);
  shared.field(0);
  EXPECT_EQ(shared.set_max_cached_readers(1), 0u);
  shared.close();
  // Closing a dataset drops its models only from a cache of its own. In a shared pool they stay,
  // as other datasets may be using them.
  EXPECT_EQ(pool->info().entries, 1u);

  // A mode this build cannot decode in opens and describes itself, then refuses to decode.
  const ds::OpenDataset cuda = open_two(fx, "native_cuda");
  EXPECT_EQ(cuda.core().grid().chunks().size(), 2u);
  EXPECT_THROW(cuda.field(0), quorlib::RuntimeError);
  // Even the lookup of a chunk by its id is refused in this mode, while the grid remains readable
  // through core().
  EXPECT_THROW(cuda.chunk_of({0, 0, 0}), quorlib::RuntimeError);
  EXPECT_THROW(open_two(fx, "gpu"), quorlib::ValueError);
}

TEST(DatasetPlans, AChunkReaderDescribesItsOwnSpan) {
  const TwoTiles fx;
  const ds::OpenDataset d = open_two(fx);
  const json::Object m = ds::describe_chunk(*d.field(1), d.core().grid().chunk(1));
  // Opened without a halo, the chunk is 6 columns wide, so its shape is the cell's and not the
  // whole image's.
  EXPECT_EQ(m.at("shape"), json::Value(json::Array{T, H, 6, C}));
  EXPECT_EQ(m.at("data_range"), json::Value(json::Array{json::Array{0.0, 10.0}, json::Array{-5.0, 5.0}}));
  EXPECT_EQ(m.at("norm_mode"), json::Value(3));  // the chunk names none
  EXPECT_TRUE(m.at("local_xyz_params").is_null() && m.at("transform").is_null());
  // With the dataset's transform, the span's own: its origin at the span's first column and row.
  const json::Object moved = ds::describe_chunk(*d.field(1), d.core().grid().chunk(1), ds::Affine{2, 0.5, 100, 0.25, -3, 50});
  // The span starts at column 6, row 0. The origin moves to 100 + 2 x 6 = 112 in x and 50 + 0.25 x
  // 6 = 51.5 in y, while the other four coefficients stay as they are.
  EXPECT_EQ(moved.at("transform"), json::Value(json::Array{2.0, 0.5, 112.0, 0.25, -3.0, 51.5}));
  EXPECT_EQ(m.at("chunk_id"), json::Value(json::Array{0, 0, 1}));
  EXPECT_EQ(m.at("extent"), json::Value(json::Array{json::Array{0, T}, json::Array{0, H}, json::Array{6, 12}}));
  // One normalised time for each frame of the chunk's span.
  EXPECT_EQ(m.at("t_norms").as_array().size(), static_cast<std::size_t>(T));
  EXPECT_EQ(m.at("global_start_date").as_string().back(), 'Z');
}
