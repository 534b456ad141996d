// The native CPU decoder: construction from a configuration, weight loading
// (float32 and packed), point and window queries against the field core.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "decoder/cpu_decoder.hpp"
#include "field/field.hpp"
#include "quant/weight_recipe.hpp"
#include "quant/weights_section.hpp"
#include "json/json.hpp"

namespace qd = quorlib::decoder;
namespace quant = quorlib::quant;

namespace {

// The tests' expected sizes follow from these numbers: the encoders feed the decoder 5 levels * 2
// features + 3 levels * 2 features = 16 inputs, and 3 bands over a 1 by 2 block give 6 outputs per
// point. Changing them means changing the literal 6s below.
const char* kConfig = R"({"type": "QRVANetwork", "n_bands": 3, "xy_hash_size": 10, "xy_base_resolution": 8,
  "xy_n_levels": 5, "xy_per_level_scale": 1.6, "xy_features_per_level": 2, "t_hash_size": 10,
  "t_base_resolution": 4, "t_n_levels": 3, "t_per_level_scale": 1.5, "t_features_per_level": 2,
  "spatial_scale": 0.3, "decoder_hidden": 32, "n_hidden_layers": 2, "norm_mode": 3, "block_size": [1, 2]})";

// The fixed seed makes repeated calls in one run return the same numbers, so a failure can be
// repeated. Different seeds keep weights and coordinates unrelated.
std::vector<float> random_floats(std::size_t n, unsigned seed, float lo, float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(gen);
  return v;
}

// Drops the closing brace, appends the extra member and closes the object again. This works only
// while kConfig ends exactly in "}"; extra is a bare member such as "key": value, without braces.
std::string with(const std::string& extra) {
  std::string c = kConfig;
  c.pop_back();
  return c + ", " + extra + "}";
}

}  // namespace

TEST(CpuDecoder, ForwardIsTheFieldCore) {
  qd::CpuDecoder d(kConfig);
  EXPECT_EQ(d.output_dim(), 6);
  EXPECT_EQ(d.decoder_in_dim(), 16);
  const std::vector<float> w = random_floats(d.n_params(), 1, -0.5f, 0.5f);
  // 301 points of three floats each. The range runs past 0 and 1 on both sides, so coordinates
  // outside the unit interval are compared too.
  const std::vector<float> coords = random_floats(3 * 301, 2, -0.1f, 1.1f);
  std::vector<float> out(301 * 6), ref(301 * 6);
  // A query before any weights are loaded must throw rather than return values.
  EXPECT_THROW(d.forward(coords, out), quorlib::RuntimeError);
  EXPECT_EQ(d.load_weights(w), d.n_params());
  d.forward(coords, out);
  quorlib::field::forward(d.layout(), w, coords, ref);
  EXPECT_EQ(out, ref);
  d.set_threads(1);
  // Clearing the buffer keeps the first run's results from passing as the single-threaded ones.
  std::fill(out.begin(), out.end(), 0.0f);
  d.forward(coords, out);
  EXPECT_EQ(out, ref);
  // Zero points with an empty output buffer is a valid query, not an error.
  std::vector<float> none;
  d.forward({}, none);
  // Four floats are not a whole number of three-float points.
  EXPECT_THROW(d.forward(std::span(coords).first(4), out), quorlib::ValueError);
  EXPECT_THROW(d.load_weights(std::span(w).first(w.size() - 1)), quorlib::ValueError);
  EXPECT_THROW(qd::CpuDecoder(with(R"("temporal_mode": "latent")")), quorlib::ValueError);
}

TEST(CpuDecoder, RowJobsGiveForwardsOutputs) {
  // Rows made by the coordinate callback and read back by the output
  // callback, in jobs of several sizes (the last one short) on 1 and 3
  // threads: forward()'s values, every row once.
  qd::CpuDecoder d(kConfig);
  const std::vector<float> w = random_floats(d.n_params(), 3, -0.5f, 0.5f);
  const std::vector<float> coords = random_floats(3 * 1001, 4, -0.1f, 1.1f);
  std::vector<float> ref(1001 * 6);
  // A job's row count is implied by its span: xyz.size() / 3 rows starting at row first, hence the
  // offset 3 * first.
  const auto fill = [&](std::int64_t first, std::span<float> xyz) {
    std::copy_n(coords.begin() + 3 * first, xyz.size(), xyz.begin());
  };
  EXPECT_THROW(d.forward_rows(10, 4, fill, [](std::int64_t, std::span<float>) {}), quorlib::RuntimeError);
  d.load_weights(w);
  d.forward(coords, ref);
  for (const int threads : {1, 3}) {
    d.set_threads(threads);
    // With 1001 rows, jobs of 64 give 15 full ones and a last of 41, jobs of 100 leave a last of
    // 1, and 2048 gives a single job shorter than its nominal size.
    for (const std::int64_t job_rows : {1, 64, 100, 2048}) {
      std::vector<float> out(ref.size(), -1.0f);
      std::vector<int> seen(1001, 0);
      // Callbacks may run on several threads at once. They need no lock because each job writes
      // only its own rows in out and its own ints in seen.
      d.forward_rows(1001, job_rows, fill, [&](std::int64_t first, std::span<float> rows) {
        ASSERT_EQ(rows.size() % 6, 0u);
        std::copy(rows.begin(), rows.end(), out.begin() + 6 * first);
        for (std::size_t k = 0; k < rows.size() / 6; ++k) seen[static_cast<std::size_t>(first) + k] += 1;
      });
      EXPECT_EQ(out, ref) << threads << " threads, jobs of " << job_rows;
      // A row delivered twice would still leave out correct, so the counts are checked separately:
      // all 1001 must be exactly 1.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1001);
    }
  }
  d.forward_rows(0, 8, fill, [](std::int64_t, std::span<float>) { FAIL() << "no rows"; });
  EXPECT_THROW(d.forward_rows(-1, 8, fill, [](std::int64_t, std::span<float>) {}), quorlib::ValueError);
  EXPECT_THROW(d.forward_rows(5, 0, fill, [](std::int64_t, std::span<float>) {}), quorlib::ValueError);
  // An exception from the output callback must reach the caller with its type kept. Jobs of 50
  // start at multiples of 50, so one does start at row 500, and the decoder is still set to 3
  // threads from the loop above.
  EXPECT_THROW(d.forward_rows(1001, 50, fill,
                              [](std::int64_t first, std::span<float>) {
                                if (first == 500) throw quorlib::IndexError("row 500");
                              }),
               quorlib::IndexError);
}

TEST(CpuDecoder, WindowIsTheGridOfPixelCentres) {
  qd::CpuDecoder d(kConfig);
  d.load_weights(random_floats(d.n_params(), 3, -0.5f, 0.5f));
  // Nine columns and 100 points make 11 full rows and one point of a twelfth, so the window need
  // not be a full rectangle.
  const qd::WindowQuery q{3, 7, 50.0, 40.0, 9, 100, 0.625};
  std::vector<float> coords(3 * 100);
  for (int k = 0; k < 100; ++k) {
    // The division is done in double and narrowed once at the end, since the results are compared
    // exactly. For k = 10 the pixel is column 4, row 8, giving x = 4.5 / 50 = 0.09 and y = 8.5 /
    // 40 = 0.2125.
    coords[3 * k] = static_cast<float>((3 + k % 9 + 0.5) / 50.0);
    coords[3 * k + 1] = static_cast<float>((7 + k / 9 + 0.5) / 40.0);
    coords[3 * k + 2] = 0.625f;
  }
  std::vector<float> window(600), points(600);
  d.forward_window(q, window);
  d.forward(coords, points);
  EXPECT_EQ(window, points);
  // Rows from any first point (mid-row, negative offsets); a window of
  // several coordinate slices on several threads.
  const std::pair<qd::WindowQuery, std::int64_t> slices[] = {
      {q, 23}, {{-5, -2, 7.0, 3.0, 4, 30, 0}, 9}, {{1, 2, 333.0, 200.0, 333, 40000, 0.25}, 0}};
  // Starting q at point 23 lands in column 23 % 9 = 5 of row 2. The second window starts at point
  // 9 with column -5 + 9 % 4 = -4, so x = -3.5 / 7 = -0.5.
  for (const auto& [query, first] : slices) {
    const std::int64_t n = query.n - first;
    std::vector<float> expect(3 * static_cast<std::size_t>(n)), got(expect.size());
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t k = first + i;
      const auto col = static_cast<double>(query.off_c + k % query.width);
      const auto row = static_cast<double>(query.off_r + k / query.width);
      expect[3 * i] = static_cast<float>((col + 0.5) / query.div_w);
      expect[3 * i + 1] = static_cast<float>((row + 0.5) / query.div_h);
      expect[3 * i + 2] = static_cast<float>(query.t);
    }
    qd::window_coordinates(query, first, got);
    EXPECT_EQ(got, expect) << "first " << first;
    // forward_window takes no starting point, so only a case that begins at point 0 can be
    // compared with it.
    if (first == 0) {
      const std::size_t values = static_cast<std::size_t>(n) * static_cast<std::size_t>(d.output_dim());
      std::vector<float> win(values), pts(values);
      d.set_threads(3);
      d.forward_window(query, win);
      d.forward(expect, pts);
      EXPECT_EQ(win, pts);
    }
  }
  // In turn: zero width, zero divisor, NaN divisor and negative point count. NaN needs care
  // because a plain "<= 0" test is false for it.
  for (const qd::WindowQuery bad : {qd::WindowQuery{0, 0, 1, 1, 0, 4, 0}, qd::WindowQuery{0, 0, 0, 1, 2, 4, 0},
                                    qd::WindowQuery{0, 0, 1, NAN, 2, 4, 0}, qd::WindowQuery{0, 0, 1, 1, 2, -1, 0}})
    EXPECT_THROW(qd::check_window(bad), quorlib::ValueError);
}

TEST(CpuDecoder, PackedWeightsExpandInTheDecoder) {
  qd::CpuDecoder d(kConfig);
  const std::size_t n = d.n_params();
  const std::vector<float> w = random_floats(n, 4, -0.5f, 0.5f);
  // The decoder's own parameters sit at the end of the flat weight vector, so everything before
  // this index belongs to the grids.
  const std::size_t grid = n - d.layout().decoder().n_params();
  const std::vector<quant::WeightComponent> comps{{"spatial", std::span(w).first(grid)},
                                               {"decoder", std::span(w).subspan(grid)}};
  const quant::EncodedWeights e = quant::encode_weights_payload(comps, 16);
  // The segments must be listed in payload order, with the sizes and scale the encoder returned:
  // the grids as int16, then the decoder as float16 with scale 1.
  const std::vector<quant::SegmentInfo> infos{{e.sizes[0], e.scales[0], quant::WeightKind::int16},
                                           {e.decoder_size, 1.0, quant::WeightKind::float16}};
  const quant::WeightRecipe r = quant::build_weight_recipe(infos, e.payload.size());
  EXPECT_EQ(d.load_weight_packing(e.payload, r.fields), n);

  // The reference loads the same payload after decoding it to floats. Comparing with w itself
  // would fail, because packing rounds the weights.
  qd::CpuDecoder ref(kConfig);
  ref.load_weights(quant::decode_weights(e.payload, infos));
  const std::vector<float> coords = random_floats(3 * 64, 5, 0.0f, 1.0f);
  std::vector<float> a(64 * 6), b(64 * 6);
  d.forward(coords, a);
  ref.forward(coords, b);
  EXPECT_EQ(a, b);

  // A refused recipe keeps the weights the decoder had.
  std::vector<std::uint64_t> broken = r.fields;
  broken[2] += 1;
  EXPECT_THROW(d.load_weight_packing(e.payload, broken), quorlib::ValueError);
  // Running the query again shows that the refused load left the earlier weights usable and
  // unchanged.
  d.forward(coords, a);
  EXPECT_EQ(a, b);
}
