// A stored chunk read back: blobs built with the core writers (weights,
// mask, residual track) must read back the field's values in physical units,
// with the mask and the corrections applied as asked, and hostile blobs fail
// with a typed error.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/zstd.hpp"
#include "common/errors.hpp"
#include "dataset/open_dataset.hpp"
#include "decoder/cpu_decoder.hpp"
#include "document/residual_info.hpp"
#include "format/chunk_blob.hpp"
#include "format/mask_section.hpp"
#include "json/json.hpp"
#include "quant/weight_segments.hpp"
#include "quant/weights_section.hpp"
#include "reader/chunk_field.hpp"
#include "reader/decode_mode.hpp"
#include "reader/one_chunk_read.hpp"
#include "residual/outlier_section.hpp"
#include "residual/residual_info.hpp"

namespace json = quorlib::json;
namespace rd = quorlib::reader;
namespace res = quorlib::residual;

namespace {

// The sizes are all different and small, so an index that mixes up two axes lands on another
// value. None of the multi-pixel block shapes used below divides 7 x 5 evenly, so the last block
// row or column is partly outside the grid. A full chunk has 105 pixels and 210 values.
constexpr std::int64_t T = 3, H = 7, W = 5, C = 2;

// The text fixes n_bands at 2, which has to stay equal to C. Changing `hidden` changes how many
// weights the model needs, which is how a later test makes a model that its stored weights do not
// fit.
std::string config_text(int bh, int bw, int hidden = 16) {
  return R"({"type": "QRVANetwork", "n_bands": 2, "xy_hash_size": 10, "xy_base_resolution": 4, "xy_n_levels": 3, "xy_per_level_scale": 1.5, "xy_features_per_level": 2,
  "t_hash_size": 8, "t_base_resolution": 2, "t_n_levels": 2, "t_per_level_scale": 1.5, "t_features_per_level": 2,
  "spatial_scale": 1.0, "decoder_hidden": )" + std::to_string(hidden) + R"(, "n_hidden_layers": 1, "block_size": [)" +
         std::to_string(bh) + ", " + std::to_string(bw) + "]}";
}

struct Spec {
  int bh = 1, bw = 1;
  bool use_log = false;
  bool mask = false;
  bool dynamic_mask = false;
  bool residuals = false;
  // The mode also sets the tolerance of the comparison, so it matters to the test even when
  // `residuals` is false.
  res::ValueMode mode = res::ValueMode::perframe_int16;
  int quantization_bit = 16;
};

// What went into a blob, kept beside it so that a read can be checked against it. `valid` and
// `corrections` are always full size: without a mask every flag is 1, and without residuals every
// correction is 0.
struct Built {
  std::vector<std::byte> blob;
  std::vector<float> weights;            // as the decoder holds them
  std::vector<std::uint8_t> valid;        // T x H x W, 1 = valid
  std::vector<float> corrections;         // T x H x W x C, as stored
  // One time per frame, so the length must equal T. The gaps differ (0.35, then 0.45), so the
  // frames are not evenly spaced.
  std::vector<double> t_norms{0.1, 0.45, 0.9};
};

// Lower end of each band's range; the network's output is scaled by the width and shifted by this.
// The widths are 5 and 40, so using the wrong band's range gives a visibly different value.
const float kMin[C] = {-2.0f, 10.0f};
const float kMax[C] = {3.0f, 50.0f};

// Makes a blob in the order its parts depend on each other: random weights from a fixed seed,
// their quantized payload, the mask, the residual section, then the metadata that describes them.
// The fixed seed gives the same weights on each run with one standard library. Without a `config`,
// the text is made from the spec's block size.
Built build(const Spec& spec, std::string config = "") {
  if (config.empty()) config = config_text(spec.bh, spec.bw);
  Built b;
  quorlib::decoder::CpuDecoder probe(config);
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-0.4f, 0.4f);
  std::vector<float> w(probe.n_params());
  for (float& x : w) x = u(gen);
  const std::size_t dec = probe.layout().n_params() / 4;  // any split: the decoder part is stored as float16
  // The two spans cover `w` once, in order and without a gap: the first w.size() - dec values,
  // then the last `dec`. The reader needs them back in this order to fill the network.
  const quorlib::quant::WeightComponent comps[] = {{"spatial", std::span(w).first(w.size() - dec)},
                                                  {"decoder", std::span(w).last(dec)}};
  const auto enc = quorlib::quant::encode_weights_payload(comps, spec.quantization_bit);
  const json::Value qinfo = quorlib::quant::quantization_info_json(enc);
  const auto layout = quorlib::quant::weight_segments(qinfo, enc.payload.size(), "bad mode: ");
  // The weights are decoded back from the payload instead of keeping `w`. They then carry the loss
  // of quantization, so the reference can be compared exactly with a read at any bit depth.
  b.weights = quorlib::quant::decode_weights(enc.payload, layout.segments);
  const auto weights = quorlib::codec::zstd_compress(enc.payload);

  // The rule below marks pixel 2 and every eleventh one after it (2 * 7 = 14, and 14 % 11 = 3),
  // ten of the 105. A frame has 35 pixels, which 11 does not divide, so the pattern shifts: pixels
  // 2, 13, 24 in frame 0, but 0, 11, 22, 33 in frame 1.
  b.valid.assign(T * H * W, 1);
  for (std::int64_t i = 0; i < T * H * W; ++i)
    if ((i * 7) % 11 == 3) b.valid[static_cast<std::size_t>(i)] = 0;
  std::vector<std::byte> mask;
  if (spec.mask) {
    const auto kind = spec.dynamic_mask ? quorlib::format::MaskKind::dynamic_mask : quorlib::format::MaskKind::static_mask;
    // Frame 0's flags are copied to the later frames. As first drawn, no pixel is nodata in all
    // three frames, so a static mask would have nothing to keep.
    if (!spec.dynamic_mask)  // a static mask keeps what is nodata in every frame
      for (std::int64_t t = 1; t < T; ++t)
        for (std::int64_t p = 0; p < H * W; ++p) b.valid[static_cast<std::size_t>(t * H * W + p)] = b.valid[p];
    mask = quorlib::format::encode_mask_section(b.valid, {T, H, W, 1, 1}, kind);
  } else {
    // With no mask section every pixel counts as valid. The test expects NaN wherever a mask is
    // asked for and `valid` is 0, even for a blob without a mask, so the pattern must be cleared
    // here.
    std::fill(b.valid.begin(), b.valid.end(), 1);
  }

  // Corrections are sparse: positions that are not listed below stay 0, and a read must return the
  // plain reconstruction there.
  b.corrections.assign(T * H * W * C, 0.0f);
  json::Object meta{{"model_config", json::loads(config)},
                    {"quantization_info", qinfo},
                    {"train_data_range", json::Array{json::Array{kMin[0], kMax[0]}, json::Array{kMin[1], kMax[1]}}},
                    {"has_residuals", spec.residuals}};
  std::vector<std::byte> section;
  if (spec.residuals) {
    std::vector<std::int64_t> idx;
    std::vector<float> val;
    // Indices rise by 9 from 5, an odd step, so they alternate between the two bands. Values are
    // multiples of 0.5 from -3 to 3: index 5 gives 0.5 * 5 - 3 = -0.5, and index 32 gives 0.5 * 6
    // - 3 = 0, a stored correction of zero.
    for (std::int64_t i = 5; i < T * H * W * C; i += 9) {
      idx.push_back(i);
      val.push_back(0.5f * static_cast<float>(i % 13) - 3.0f);
    }
    // One step per band. Each value above is a whole multiple of 0.5, so the native mode stores it
    // without rounding and the test can use a tolerance of zero for it.
    const std::vector<double> steps{0.5, 0.5};
    // Only the native mode carries steps. The encoder and the metadata description both take them
    // from this plan, so the section and its description agree.
    const res::ValuePlan plan{spec.mode, spec.mode == res::ValueMode::native ? steps : std::vector<double>{}};
    auto r = res::encode_residual_section({T, H, W, C}, idx, val, spec.mode, plan.steps);
    // The value before encoding is recorded. In the int16 mode the stored one may differ by
    // rounding, which the test's tolerance allows for.
    for (std::size_t k = 0; k < idx.size(); ++k) b.corrections[static_cast<std::size_t>(idx[k])] = val[k];
    meta.set("residual_info", quorlib::document::residual_info_to_json(res::describe_section(r, plan, {0.1}, false, 1.0)));
    // Moved only after the description above has been made from `r`; moving the bytes out first
    // would leave it describing an emptied section.
    section = std::move(r.section);
  }
  const std::string text = json::dumps(meta);
  // Whether there are residuals is stated twice, in the metadata and in this last field, both from
  // the same flag.
  b.blob = quorlib::format::join_chunk_blob({text, weights, mask, section, spec.residuals});
  return b;
}

// The blob's metadata made here has no frame times, grid size or log flag, so the reader gets them
// from this context. The test passes the same `use_log` to it as the reference uses.
rd::ChunkContext context(const Built& b, bool use_log) { return {b.t_norms, use_log, H, W, C}; }

// The value the encoder's reconstruction gives for (t, y, x, c), before mask
// and corrections.
std::vector<float> reference(const Spec& spec, const Built& b) {
  // An independent path to the same values: one forward pass per pixel with the decoded weights.
  // The model has the default hidden size, so this fits only blobs built without a config of their
  // own.
  quorlib::decoder::CpuDecoder d(config_text(spec.bh, spec.bw));
  d.load_weights(b.weights);
  // Blocks per axis, rounded up so that a partial block at the edge counts: 7 rows in blocks of 2
  // give (7 + 1) / 2 = 4, and 5 columns in blocks of 3 give (5 + 2) / 3 = 2.
  const std::int64_t gh = (H + spec.bh - 1) / spec.bh, gw = (W + spec.bw - 1) / spec.bw;
  std::vector<float> out(T * H * W * C), row(static_cast<std::size_t>(d.output_dim()));
  for (std::int64_t t = 0; t < T; ++t)
    for (std::int64_t y = 0; y < H; ++y)
      for (std::int64_t x = 0; x < W; ++x) {
        // The centre of the pixel's block, in the order x, y, t. The division of x by the block
        // width is an integer one, so all pixels of a block share one input: with blocks 2 wide, x
        // = 4 is in block 2 of 3 and gives 2.5 / 3. A partial block is still placed as a whole
        // one.
        const float coords[3] = {(static_cast<float>(x / spec.bw) + 0.5f) / static_cast<float>(gw),
                                 (static_cast<float>(y / spec.bh) + 0.5f) / static_cast<float>(gh),
                                 static_cast<float>(b.t_norms[static_cast<std::size_t>(t)])};
        d.forward(coords, row);
        // Position inside the block, row by row. In 2 x 3 blocks, pixel (3, 4) is at row 1, column
        // 1, so its slot is 1 * 3 + 1 = 4 and its bands are outputs 8 and 9.
        const std::int64_t slot = (y % spec.bh) * spec.bw + x % spec.bw;
        for (std::int64_t c = 0; c < C; ++c) {
          const float range = kMax[c] - kMin[c];
          // Scaled first, then shifted, in single precision. The test compares uncorrected values
          // for exact equality, so a change in the order or precision of these steps can make it
          // fail.
          const float prod = row[static_cast<std::size_t>(slot * C + c)] * range;
          float v = prod + kMin[c];
          // Comes after the shift because the range itself is in log space here; expm1 undoes
          // log1p and gives the physical value.
          if (spec.use_log) v = std::expm1(v);
          out[static_cast<std::size_t>(((t * H + y) * W + x) * C + c)] = v;
        }
      }
  return out;
}

// Flat index with the band running fastest, then x, y and t: at(1, 2, 3, 1) = ((1 * 7 + 2) * 5 +
// 3) * 2 + 1 = 97. Nothing is range checked, so a caller must stay inside the chunk.
std::size_t at(std::int64_t t, std::int64_t y, std::int64_t x, std::int64_t c) {
  return static_cast<std::size_t>(((t * H + y) * W + x) * C + c);
}

class ChunkFieldReads : public ::testing::TestWithParam<Spec> {};

// Opens the built blob and compares it with the reference for each combination of mask and
// corrections. The window read is checked against the reference first; pixel series are then
// checked against a full window read.
TEST_P(ChunkFieldReads, WindowsPointsAndSeriesAreTheFieldInPhysicalUnits) {
  const Spec spec = GetParam();
  const Built b = build(spec);
  const rd::ChunkField f(b.blob, context(b, spec.use_log));
  EXPECT_EQ(f.frames(), T);
  EXPECT_EQ(f.bands(), C);
  EXPECT_EQ(f.has_mask(), spec.mask);
  EXPECT_EQ(f.has_residuals(), spec.residuals);
  // The decoded weights alone set the lower limit; the field has to count more than them.
  EXPECT_GT(f.resident_bytes(), b.weights.size() * sizeof(float));
  const std::vector<float> ref = reference(spec, b);
  // Step of the stored corrections: exact in the native mode, half a
  // per-frame step in the int16 mode.
  const float tol = spec.mode == res::ValueMode::native ? 0.0f : 3.0f / 32767.0f;

  // All four combinations run for each spec. Asking for a mask or corrections that the blob lacks
  // must change nothing, and the expected values follow because `valid` is then all 1 and the
  // corrections are all 0.
  for (const bool mask : {false, true})
    for (const bool add : {false, true}) {
      SCOPED_TRACE(std::to_string(mask) + std::to_string(add));
      const rd::ReadOptions opt{mask, add};
      // An odd window cut across blocks, frames out of order, bands swapped.
      const std::vector<std::int64_t> frames{2, 0}, bands{1, 0};
      // Half-open as y0, y1, x0, x1: five rows by three columns. The output for two frames and two
      // bands is 2 * 5 * 3 * 2 = 60 values.
      const rd::Window win{1, 6, 1, 4};
      std::vector<float> out(frames.size() * win.rows() * win.cols() * bands.size());
      f.read_window(frames, win, bands, opt, out);
      for (std::size_t fi = 0; fi < frames.size(); ++fi)
        for (std::int64_t y = win.y0; y < win.y1; ++y)
          for (std::int64_t x = win.x0; x < win.x1; ++x)
            for (std::size_t j = 0; j < bands.size(); ++j) {
              const std::int64_t t = frames[fi], c = bands[j];
              // The output follows positions in the request, not frame or band numbers: fi = 0 is
              // frame 2 and j = 0 is band 1. The first value of frame 0 is therefore at ((1 * 5 +
              // 0) * 3 + 0) * 2 = 30.
              const float got = out[((fi * win.rows() + (y - win.y0)) * win.cols() + (x - win.x0)) * bands.size() + j];
              // A masked pixel is NaN even when a correction is asked for there. The loop must
              // move on at this point, since a comparison with NaN would fail.
              if (mask && !b.valid[static_cast<std::size_t>((t * H + y) * W + x)]) {
                EXPECT_TRUE(std::isnan(got));
                continue;
              }
              const float corr = add ? b.corrections[at(t, y, x, c)] : 0.0f;
              ASSERT_NEAR(got, ref[at(t, y, x, c)] + corr, tol + 1e-5f * std::abs(ref[at(t, y, x, c)]))
                  << t << " " << y << " " << x << " " << c;
              // Where nothing is added, the read has to equal the reference exactly; the tolerance
              // above is only for stored corrections and the rounding of the sum.
              if (corr == 0.0f) {
                EXPECT_EQ(got, ref[at(t, y, x, c)]);
              }
            }
      // Pixel series and points agree with the window.
      const std::vector<float> series = f.pixel_series(4, 3, opt);
      std::vector<float> whole(T * H * W * C);
      const std::vector<std::int64_t> all_frames{0, 1, 2}, all_bands{0, 1};
      f.read_window(all_frames, {0, H, 0, W}, all_bands, opt, whole);
      for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t c = 0; c < C; ++c) {
          const float a = series[static_cast<std::size_t>(t * C + c)], w = whole[at(t, 4, 3, c)];
          // NaN does not compare equal to itself, so two masked values need their own test;
          // otherwise both reads must give the same float.
          EXPECT_TRUE((std::isnan(a) && std::isnan(w)) || a == w);
        }
    }
  // Masks and residual frames.
  const auto series = f.pixel_mask_series(2, 2);
  for (std::int64_t t = 0; t < T; ++t) {
    // The reader's flags are the inverse of `valid`: 1 means nodata. A blob without a mask gives 0
    // in each frame.
    EXPECT_EQ(series[static_cast<std::size_t>(t)], spec.mask ? !b.valid[static_cast<std::size_t>((t * H + 2) * W + 2)] : 0);
    const auto m = f.mask_window(t, {0, H, 0, W});
    // A dense frame of H x W x C values with 0 where nothing is stored, also for a blob without a
    // residual section.
    const auto r = f.residual_frame(t);
    for (std::int64_t p = 0; p < H * W; ++p) {
      EXPECT_EQ(m[static_cast<std::size_t>(p)], spec.mask ? !b.valid[static_cast<std::size_t>(t * H * W + p)] : 0);
      for (std::int64_t c = 0; c < C; ++c)
        EXPECT_NEAR(r[static_cast<std::size_t>(p * C + c)], spec.residuals ? b.corrections[at(t, p / W, p % W, c)] : 0.0f,
                    tol);
    }
  }
  // The mask as stored: one frame for a static mask, each frame's flags in turn otherwise.
  const std::int64_t stored = !spec.mask ? 0 : spec.dynamic_mask ? T : 1;
  EXPECT_EQ(f.mask_frames(), stored);
  const auto volume = f.mask_volume();
  ASSERT_EQ(volume.size(), static_cast<std::size_t>(stored * H * W));
  // Does not run for a blob without a mask, whose volume is empty. For a static mask it compares
  // just the one stored frame.
  for (std::int64_t t = 0; t < stored; ++t) {
    const auto m = f.mask_window(t, {0, H, 0, W});
    EXPECT_TRUE(std::equal(m.begin(), m.end(), volume.begin() + t * H * W)) << t;
  }
}

TEST(ChunkReaderPlans, WindowsFramesAndBandsOfTheChunksOwnSpan) {
  namespace ds = quorlib::dataset;
  const Built b = build({});
  const rd::ChunkField f(b.blob, context(b, false));
  // Frame -1 counts from the end and gives T - 1. The row bound 1.9 is cut down to 1, so rows 1 to
  // 3 are two rows; rounding it up would leave one.
  const auto p = ds::plan_chunk_window(f, ds::IndexRequest::listed({-1}, true), std::array<double, 4>{1.9, 3, 0, 2},
                                       ds::IndexRequest::every());
  EXPECT_EQ(p.frames, (ds::Index{T - 1}));
  EXPECT_EQ(p.bands.size(), static_cast<std::size_t>(C));
  EXPECT_EQ(p.window.rows(), 2);
  EXPECT_EQ(p.window.cols(), 2);
  const auto whole = ds::plan_chunk_window(f, ds::IndexRequest::every(), std::nullopt, ds::IndexRequest::every());
  EXPECT_EQ(whole.window.rows(), H);
  EXPECT_EQ(whole.window.cols(), W);
  // A bound past the grid and a bound that is not a number are told apart by type: the first is an
  // index error, the NaN below a value error.
  EXPECT_THROW(ds::plan_chunk_window(f, ds::IndexRequest::every(), std::array<double, 4>{0, H + 1, 0, 1},
                                     ds::IndexRequest::every()),
               quorlib::IndexError);
  EXPECT_THROW(ds::plan_chunk_window(f, ds::IndexRequest::every(), std::array<double, 4>{0, NAN, 0, 1},
                                     ds::IndexRequest::every()),
               quorlib::ValueError);
  // Unlike the plan above, this takes no negative frame: -1 is refused just as T is.
  EXPECT_EQ(ds::local_frame(f, T - 1), T - 1);
  EXPECT_THROW(ds::local_frame(f, T), quorlib::IndexError);
  EXPECT_THROW(ds::local_frame(f, -1), quorlib::IndexError);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ChunkFieldReads,
    ::testing::Values(Spec{}, Spec{.bh = 2, .bw = 2, .mask = true}, Spec{.bh = 2, .bw = 3, .use_log = true},
                      Spec{.mask = true, .dynamic_mask = true, .residuals = true},
                      Spec{.bh = 3, .bw = 2, .mask = true, .dynamic_mask = true, .residuals = true,
                           .mode = res::ValueMode::native, .quantization_bit = 8},
                      Spec{.residuals = true, .quantization_bit = 0}));

// The buffer holds four values, the size of each 2 x 2 request in the list, so those can fail only
// on a frame, band or window outside the chunk. The 2 x 3 request after them is inside the chunk
// but needs six values, which is a value error instead.
TEST(ChunkField, QueriesOutsideTheChunkAreIndexErrors) {
  const Built b = build({});
  const rd::ChunkField f(b.blob, context(b, false));
  std::vector<float> out(4);
  const std::vector<std::int64_t> zero{0}, bands{0}, bad_frame{3}, bad_band{2};
  struct Case {
    std::span<const std::int64_t> frames, bands;
    rd::Window w;
  };
  for (const Case& c : {Case{bad_frame, bands, {0, 2, 0, 2}}, Case{zero, bad_band, {0, 2, 0, 2}},
                        Case{zero, bands, {6, 8, 0, 2}}, Case{zero, bands, {0, 2, -1, 1}}})
    EXPECT_THROW(f.read_window(c.frames, c.w, c.bands, {}, out), quorlib::IndexError);
  EXPECT_THROW(f.read_window(zero, {0, 2, 0, 3}, bands, {}, out), quorlib::ValueError);
  EXPECT_THROW(f.pixel_series(H, 0, {}), quorlib::IndexError);
  EXPECT_THROW(f.pixel_mask_series(0, W), quorlib::IndexError);
  EXPECT_THROW(f.residual_frame(-1), quorlib::IndexError);
  EXPECT_THROW(f.mask_window(T, {0, 1, 0, 1}), quorlib::IndexError);
}

// Starts from a blob that fits and changes one thing at a time, in the metadata, the context or a
// section. Opening the field must throw, so a mismatch is found before any read.
TEST(ChunkField, BlobsThatDoNotFitTheirChunkAreRefused) {
  const Built good = build({.mask = true, .residuals = true});
  // Takes the good blob apart, edits a copy of its metadata and joins it again with the same
  // sections. The residual flag is worked out from the edited metadata, so the edit is the only
  // difference.
  const auto with_meta = [&](const std::function<void(json::Object&)>& edit) {
    const auto split = quorlib::format::split_chunk_blob(good.blob);
    json::Value meta = split.head.meta;
    edit(meta.as_object());
    const std::string text = json::dumps(meta);
    const bool res = quorlib::format::chunk_meta_has_residuals(meta);
    return quorlib::format::join_chunk_blob(
        {text, split.sections.weights, split.sections.mask, split.sections.residual, res});
  };
  struct Case {
    const char* name;
    std::vector<std::byte> blob;
    rd::ChunkContext ctx;
  };
  // Entries with a context of their own keep the good blob and disagree about the grid, frames or
  // bands; the rest keep the context and damage the blob. A hidden size of 24 needs more weights
  // than the 16 it was stored with.
  const std::vector<Case> cases{
      {"truncated", std::vector<std::byte>(good.blob.begin(), good.blob.end() - 3), context(good, false)},
      {"taller grid", good.blob, {good.t_norms, false, H + 1, W, C}},
      {"more frames", good.blob, {{0.1, 0.2, 0.3, 0.4}, false, H, W, C}},
      {"other band count", good.blob, {good.t_norms, false, H, W, 3}},
      {"empty grid", good.blob, {good.t_norms, false, 0, W, C}},
      {"non-finite time", good.blob, {{0.1, NAN, 0.3}, false, H, W, C}},
      {"model needs other weights", with_meta([](json::Object& m) { m.set("model_config", json::loads(config_text(1, 1, 24))); }),
       context(good, false)},
      {"no model", with_meta([](json::Object& m) { m.erase("model_config"); }), context(good, false)},
      {"frame count", with_meta([](json::Object& m) {
         m.set("train_time_range", json::Object{{"start", "2024-01-01"}, {"end", "2024-02-01"}, {"n_frames", 9}});
       }),
       context(good, false)},
      {"residual dtype", with_meta([](json::Object& m) {
         json::Value info = m.at("residual_info");
         info.as_object().set("dtype", "int32");
         m.set("residual_info", info);
       }),
       context(good, false)},
      {"range pairs", with_meta([](json::Object& m) { m.set("train_data_range", json::Array{json::Value(json::Array{1, "x"})}); }),
       context(good, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the general error type is asked for, since the list mixes several kinds of failure; the
    // two swapped sections below must give a value error.
    EXPECT_THROW(rd::ChunkField(c.blob, c.ctx), quorlib::Error);
  }
  // Sections of another grid: a mask one column wider, a residual track of
  // one frame more.
  const auto split = quorlib::format::split_chunk_blob(good.blob);
  const std::vector<std::uint8_t> wide(T * H * (W + 1), 1);
  const auto mask = quorlib::format::encode_mask_section(wide, {T, H, W + 1, 1, 1},
                                                         quorlib::format::MaskKind::static_mask);
  const std::vector<std::int64_t> idx{0};
  const std::vector<float> val{1.0f};
  // A valid section with a single correction at index 0, which lies inside the real chunk. Its
  // frame count of 4 is what does not fit.
  const auto track = res::encode_residual_section({T + 1, H, W, C}, idx, val, res::ValueMode::perframe_int16, {});
  for (const auto& blob :
       {quorlib::format::join_chunk_blob({split.head.meta_json, split.sections.weights, mask, split.sections.residual, true}),
        quorlib::format::join_chunk_blob({split.head.meta_json, split.sections.weights, split.sections.mask, track.section, true})})
    EXPECT_THROW(rd::ChunkField(blob, context(good, false)), quorlib::ValueError);
  // The unchanged blob opens, so the refusals above come from the edits and not from the way it
  // was built.
  EXPECT_NO_THROW(rd::ChunkField(good.blob, context(good, false)));
}

TEST(ChunkTime, OneChunkAndSegmentScales) {
  using quorlib::dates::DateTime;
  // A range of ten days, so the dates below are at -1, 5 and 15 days: -0.1, 0.5 and 1.5. The
  // clamped scale limits these to 0 to 1, the segment scale keeps them.
  const DateTime start{2024, 1, 1}, end{2024, 1, 11};
  const std::vector<DateTime> d{{2023, 12, 31}, {2024, 1, 6}, {2024, 1, 16}};
  EXPECT_EQ(rd::frame_times(d, start, end, rd::TimeScale::clamped), (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_EQ(rd::frame_times(d, start, end, rd::TimeScale::segment), (std::vector<double>{-0.1, 0.5, 1.5}));
  const std::vector<DateTime> one{{2024, 1, 1, 0, 0, 1}};
  // The range starts and ends at the same moment. A date one second later gives 1.0 instead of a
  // division by zero.
  EXPECT_EQ(rd::frame_times(one, start, start, rd::TimeScale::segment), std::vector<double>{1.0});

  struct Case {
    std::optional<std::string> ts, te, gs, ge;
    DateTime start, end;
  };
  const Case cases[] = {
      {"2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z", "2020-01-01", "2021-01-01", {2024, 2, 1}, {2024, 3, 1}},
      {std::nullopt, "2024-03-01", "2020-01-01T10:30:00Z", "2021-01-01", {2020, 1, 1, 10, 30}, {2021, 1, 1}},
      {std::nullopt, std::nullopt, std::nullopt, "2021-01-01", quorlib::dates::kDefaultGlobalStart,
       quorlib::dates::kDefaultGlobalEnd},
  };
  // The first pair is used only when both its ends are given, then the second pair on the same
  // terms, then both defaults. Ends are not mixed: in the second case the given end of 2024-03-01
  // is dropped along with its missing start.
  for (const Case& c : cases) {
    const auto r = rd::choose_time_range(c.ts, c.te, c.gs, c.ge);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
  }
  // A date that cannot be read is an error; it does not fall back to the defaults as a missing one
  // does.
  EXPECT_THROW(rd::choose_time_range("yesterday", "2024-01-01", std::nullopt, std::nullopt), quorlib::ValueError);
}

TEST(ChunkTime, FrameTimesFromTheChunkAndTheDataset) {
  const json::Value trained = json::Object{
      {"train_time_range", json::Object{{"start", "2024-01-01T00:00:00Z"}, {"end", "2024-01-05T00:00:00Z"}, {"n_frames", 3}}}};
  const json::Value untrained = json::Object{};
  // One, two and eight days after the training start. The training range is four days, giving
  // 0.25, 0.5 and 2.0, the last clamped to 1. Over the global range of eight days they are 0.125,
  // 0.25 and 1. With no range, the frames' own seven days give 0, 1/7 and 1.
  const std::vector<std::string> stamps{"2024-01-02T00:00:00Z", "2024-01-03T00:00:00Z", "2024-01-09T00:00:00Z"};
  struct Case {
    const char* name;
    const json::Value* meta;
    std::optional<std::string> gs, ge;
    rd::TimeScale scale;
    std::vector<double> t;
  };
  const Case cases[] = {
      {"training range, clamped", &trained, "2020-01-01", "2030-01-01", rd::TimeScale::clamped, {0.25, 0.5, 1.0}},
      {"training range, segment", &trained, std::nullopt, std::nullopt, rd::TimeScale::segment, {0.25, 0.5, 2.0}},
      {"global range", &untrained, "2024-01-01T00:00:00Z", "2024-01-09T00:00:00Z", rd::TimeScale::clamped,
       {0.125, 0.25, 1.0}},
      {"own frames, segment", &untrained, std::nullopt, std::nullopt, rd::TimeScale::segment, {0.0, 1.0 / 7.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rd::ChunkSpan span{stamps, 3, c.gs, c.ge, false, H, W, C, c.scale};
    const auto times = rd::chunk_times(*c.meta, span);
    ASSERT_EQ(times.t_norms.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(times.t_norms[i], c.t[i]);
  }
  // The defaults of the one-chunk loader, and frames without dates.
  const auto frames = [](std::vector<std::string> stamps, std::int64_t n) {
    rd::ChunkSpan s;
    s.timestamps = std::move(stamps);
    s.frames = n;
    return s;
  };
  // With neither a training nor a global range the default bounds apply, and this moment lies
  // half-way between them.
  EXPECT_DOUBLE_EQ(rd::chunk_times(untrained, frames({"2024-07-02T10:30:00Z"}, 1)).t_norms[0], 0.5);
  // Without dates the frames are spread evenly from 0 to 1 by position: 0/2, 1/2, 2/2. A list that
  // is present but shorter than the frame count, as below, is refused.
  EXPECT_EQ(rd::chunk_times(untrained, frames({}, 3)).t_norms, (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_THROW(rd::chunk_times(untrained, frames({"2024-01-01"}, 2)), quorlib::ValueError);
  EXPECT_THROW(rd::chunk_times(untrained, frames({"not a date"}, 1)), quorlib::ValueError);
  // A field built from a span takes those times.
  const Built b = build({});
  const rd::ChunkField f(b.blob, rd::ChunkSpan{stamps, 3, "2024-01-01T00:00:00Z", "2024-01-09T00:00:00Z", false, H, W});
  EXPECT_EQ(std::vector<double>(f.t_norms().begin(), f.t_norms().end()), (std::vector<double>{0.125, 0.25, 1.0}));
  EXPECT_EQ(f.time_range().end, (quorlib::dates::DateTime{2024, 1, 9}));
}

// ------------------------------------------------------ a one-chunk read

struct ReadSpanCase {
  std::optional<rd::AxisSpan> given;
  std::int64_t size;
  std::int64_t lo, hi;     // the span read, when accepted
  const char* refusal;     // empty when accepted
};

class OneChunkReadSpan : public ::testing::TestWithParam<ReadSpanCase> {};

// Handles both outcomes: an accepted span must have no refusal text, so a case that should have
// been refused fails on that check, and a thrown error must carry the exact text.
TEST_P(OneChunkReadSpan, WithinTheAxisAndNotEmpty) {
  const auto& c = GetParam();
  try {
    const rd::AxisSpan s = rd::read_span(c.given, c.size, "rows");
    EXPECT_STREQ(c.refusal, "");
    EXPECT_EQ(s.lo, c.lo);
    EXPECT_EQ(s.hi, c.hi);
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), c.refusal);
  }
}

// Spans are half-open, so [0, 7) is the whole axis of 7 and [5, 8) goes one past it. Equal and
// reversed ends are both refused as empty, and no span at all means the full axis.
INSTANTIATE_TEST_SUITE_P(
    Spans, OneChunkReadSpan,
    ::testing::Values(ReadSpanCase{std::nullopt, 7, 0, 7, ""}, ReadSpanCase{rd::AxisSpan{2, 5}, 7, 2, 5, ""},
                      ReadSpanCase{rd::AxisSpan{0, 7}, 7, 0, 7, ""},
                      ReadSpanCase{rd::AxisSpan{3, 3}, 7, 0, 0, "rows [3, 3) is not a non-empty span of the dataset's 7"},
                      ReadSpanCase{rd::AxisSpan{-1, 2}, 7, 0, 0, "rows [-1, 2) is not a non-empty span of the dataset's 7"},
                      ReadSpanCase{rd::AxisSpan{5, 8}, 7, 0, 0, "rows [5, 8) is not a non-empty span of the dataset's 7"},
                      ReadSpanCase{rd::AxisSpan{4, 2}, 7, 0, 0, "rows [4, 2) is not a non-empty span of the dataset's 7"}));

TEST(OneChunkRead, DimensionsAndTimeValuesOfTheMetadata) {
  EXPECT_EQ(rd::dataset_dimension(3, "height"), 3);
  try {
    rd::dataset_dimension(0, "height");
    ADD_FAILURE();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "dataset metadata 'height' must be positive, got 0");
  }
  // No time values at all is accepted, as is one per frame; a partial list is refused.
  EXPECT_NO_THROW(rd::check_time_values(0, 4));
  EXPECT_NO_THROW(rd::check_time_values(4, 4));
  try {
    rd::check_time_values(3, 4);
    ADD_FAILURE();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "dataset metadata 'time.values' has 3 entries for 4 frames");
  }
}

TEST(OneChunkRead, DescriptionOfThePartRead) {
  Spec spec;
  spec.bh = 2;
  spec.bw = 1;
  const Built b = build(spec);
  const rd::ChunkField f(b.blob, context(b, false));
  // Frames 1 to 3, rows 0 to 4 and columns 2 to 5 of two bands, so the shape is [2, 4, 3, 2]. The
  // log flag comes from the last argument: it is true here although the field was opened with
  // false.
  const json::Object d = rd::describe_read(f, {rd::AxisSpan{1, 3}, rd::AxisSpan{0, 4}, rd::AxisSpan{2, 5}}, C, true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  // The order of the keys is compared too, so moving one in the description fails the test even if
  // its value is right.
  EXPECT_EQ(keys, (std::vector<std::string>{"shape", "height", "width", "n_bands", "dtype", "timestamps",
                                            "global_start_date", "global_end_date", "crs", "transform",
                                            "trans_matrix", "scale_factor", "data_range", "use_log", "block_size",
                                            "norm_mode", "local_xyz_params", "local_planar_params", "bounds",
                                            "t_norms", "band_names", "band_wavelengths", "source_path"}));
  const auto doc = [&](std::string_view key) { return *d.find(key); };
  EXPECT_EQ(json::dumps(doc("shape")), "[2, 4, 3, 2]");
  EXPECT_EQ(json::dumps(doc("bounds")), R"({"time": [1, 3], "y": [0, 4], "x": [2, 5]})");
  EXPECT_EQ(json::dumps(doc("block_size")), "[2, 1]");
  EXPECT_EQ(json::dumps(doc("data_range")), "[[-2.0, 3.0], [10.0, 50.0]]");
  EXPECT_EQ(json::dumps(doc("norm_mode")), "3");  // the default without one in the chunk
  EXPECT_TRUE(doc("use_log").as_bool());
  // What the blob does not tell is present as null, not left out.
  for (const char* k : {"dtype", "crs", "transform", "source_path", "local_xyz_params"}) EXPECT_TRUE(doc(k).is_null()) << k;
  // The times are those of the whole chunk, three here, although just two frames are read.
  EXPECT_EQ(doc("t_norms").as_array().size(), static_cast<std::size_t>(T));
}

struct ModeCase {
  const char* mode;
  const char* device;          // before a chunk is held
  const char* decoder_device;  // of the chunk's field decoder
  const char* refusal;         // empty for a mode this build decodes
};

class DecodeModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DecodeModes, DeviceAndWhetherThisBuildDecodes) {
  const auto& c = GetParam();
  EXPECT_EQ(rd::mode_device(c.mode), c.device);
  EXPECT_EQ(rd::decoder_device(c.mode), c.decoder_device);
  // No value means this build can decode the mode, which the table writes as an empty refusal.
  EXPECT_EQ(rd::undecodable_mode(c.mode).value_or(""), c.refusal);
}

// The two CUDA modes report "cuda" before a chunk is held, but their field decoder is on the CPU,
// as this build has no CUDA decoder. Names are case-sensitive: "NATIVE_CPU" is unknown, and an
// unknown name still reports "cpu" for both devices.
INSTANTIATE_TEST_SUITE_P(
    Modes, DecodeModes,
    ::testing::Values(
        ModeCase{"native_cpu", "cpu", "cpu", ""}, ModeCase{"native_wgpu", "gpu", "wgpu", ""},
        ModeCase{"native_cuda", "cuda", "cpu",
                 "mode 'native_cuda' needs the native CUDA decoder, which this build does not include; use "
                 "'native_cpu' or 'native_wgpu'"},
        ModeCase{"tcnn_cuda", "cuda", "cpu",
                 "mode 'tcnn_cuda' needs torch with CUDA and the tiny-cuda-nn bindings, which this build does not "
                 "include; use 'native_cpu' or 'native_wgpu'"},
        ModeCase{"NATIVE_CPU", "cpu", "cpu",
                 "unknown decode mode 'NATIVE_CPU'; expected 'native_cpu', 'native_wgpu', 'native_cuda' or "
                 "'tcnn_cuda'"},
        ModeCase{"", "cpu", "cpu",
                 "unknown decode mode ''; expected 'native_cpu', 'native_wgpu', 'native_cuda' or 'tcnn_cuda'"}));

TEST(OneChunkRead, OnlyContainersOfOneChunk) {
  EXPECT_NO_THROW(rd::require_one_chunk(1));
  // Tries the counts on either side of one, so an empty container is refused as well as one with
  // several chunks.
  for (std::size_t n : {0, 2}) {
    try {
      rd::require_one_chunk(n);
      ADD_FAILURE() << n;
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "container holds " + std::to_string(n) +
                                           " chunks; QRVAReader reads one-chunk containers (use QRVADataset)");
    }
  }
}

TEST(OneChunkRead, DefaultWindowBandsAndDescription) {
  const Built b = build(Spec{});
  const rd::ChunkField f(b.blob, context(b, false));
  // An end that is not given becomes the size of its axis, independently for rows and columns; the
  // second window below gives the row end but leaves out the column end.
  const rd::Window whole = rd::window_of(f, 0, std::nullopt, 0, std::nullopt);
  EXPECT_EQ(std::vector<std::int64_t>({whole.y0, whole.y1, whole.x0, whole.x1}), (std::vector<std::int64_t>{0, H, 0, W}));
  const rd::Window part = rd::window_of(f, 2, 4, 1, std::nullopt);
  EXPECT_EQ(std::vector<std::int64_t>({part.y0, part.y1, part.x0, part.x1}), (std::vector<std::int64_t>{2, 4, 1, W}));
  EXPECT_EQ(rd::all_bands(3), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_TRUE(rd::all_bands(0).empty());
  EXPECT_EQ(rd::reader_repr("native_cpu", std::nullopt, nullptr), "<QRVAReader mode='native_cpu' (not loaded)>");
  // A path with an apostrophe is put in double quotes, in the way Python's repr does it. The sizes
  // at the end are frames, rows, columns and bands, and appear because a field is passed; the null
  // one above reads "(not loaded)".
  EXPECT_EQ(rd::reader_repr("native_wgpu", std::string("it's.qrva"), &f),
            "<QRVAReader mode='native_wgpu' file=\"it's.qrva\" 3x7x5x2>");
}

}  // namespace
