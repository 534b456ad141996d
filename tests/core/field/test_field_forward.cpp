// Forward and backward passes of the native field against a direct,
// row-by-row evaluation of the definitions, for every kernel variant the
// processor supports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "field/field.hpp"
#include "field_configs.hpp"
#include "field/grid_index.hpp"

namespace qf = quorlib::field;

namespace {

// ---- reference evaluation, in double after the float32 cell positions ----

// Appends the features of one grid at one position, from double tables.
void ref_grid(const qf::LevelTable& table, const double* w, const float* pos,
              std::vector<double>& x) {
  const int dim = table.dim;
  const int nf = table.features_per_level;
  for (const qf::GridLevel& level : table.levels) {
    float frac[3];
    std::int64_t base[3];
    // The cell is found in float32 on purpose, as rounding decides which cell a coordinate near a
    // boundary falls in. Floor, not truncation, keeps the fraction in range below zero: at scale
    // 8, position -0.3 gives s = -1.9, base -2 and fraction 0.1.
    for (int d = 0; d < dim; ++d) {
      const float s = pos[d] * static_cast<float>(level.scale) + 0.5f;
      const float f = std::floor(s);
      frac[d] = s - f;
      base[d] = static_cast<std::int64_t>(f);
    }
    std::vector<double> acc(static_cast<std::size_t>(nf), 0.0);
    // Bit d of c selects the lower or upper vertex along axis d, so in three dimensions c = 5
    // means upper on axes 0 and 2 and lower on axis 1. The corner weights are products of the
    // fractions or their complements and sum to 1 up to rounding.
    for (int c = 0; c < (1 << dim); ++c) {
      std::int64_t vertex[3];
      double wc = 1.0;
      for (int d = 0; d < dim; ++d) {
        const int bit = (c >> d) & 1;
        vertex[d] = base[d] + bit;
        wc *= bit ? frac[d] : 1.0f - frac[d];
      }
      // level_index turns a vertex into an entry number within its level. An entry spans nf
      // consecutive values, and level.offset counts values rather than entries, hence the e * nf
      // below.
      const std::int64_t e = qf::level_index(
          level, std::span<const std::int64_t>(vertex, static_cast<std::size_t>(dim)));
      for (int f = 0; f < nf; ++f)
        acc[static_cast<std::size_t>(f)] += wc * w[level.offset + e * nf + f];
    }
    // Levels are appended in table order. The decoder's weights are tied to input positions, so
    // changing this order would change the output.
    x.insert(x.end(), acc.begin(), acc.end());
  }
}

// Output row of one coordinate row (x, y, t).
std::vector<double> ref_row(const qf::FieldLayout& layout, const std::vector<double>& w,
                            const float* xyt) {
  std::vector<double> x;
  ref_grid(layout.spatial(), w.data(), xyt, x);
  // The temporal grid is optional. When it exists, x and y are scaled in float32 before the lookup
  // and t is left as it is; its features follow the spatial ones in the decoder's input.
  if (layout.temporal()) {
    const float s = static_cast<float>(layout.config().spatial_scale);
    const float p[3] = {xyt[0] * s, xyt[1] * s, xyt[2]};
    ref_grid(*layout.temporal(), w.data() + layout.temporal_offset(), p, x);
  }
  // The input is widened to the decoder's padded size with ones, not zeros, so the weights in
  // those extra columns add constant terms to the first layer.
  x.resize(static_cast<std::size_t>(layout.decoder().padded_input_dims()), 1.0);
  // Weights are stored row by row with a stride of block_cols, which may exceed in_features
  // because of padding. The sum reads in_features columns and out_features rows, so padding beyond
  // them has no effect on the reference. A layer has no separate bias term.
  for (const qf::MlpLayer& l : layout.decoder().layers()) {
    std::vector<double> y(static_cast<std::size_t>(l.out_features), 0.0);
    for (int i = 0; i < l.out_features; ++i) {
      double& yi = y[static_cast<std::size_t>(i)];
      for (int j = 0; j < l.in_features; ++j)
        yi +=
            w[layout.decoder_offset() + l.offset + static_cast<std::size_t>(i) * l.block_cols + j] *
            x[static_cast<std::size_t>(j)];
      // The clamp depends on the layer's own flag, so a layer without it can pass on negative
      // values.
      if (l.relu) yi = std::max(0.0, yi);
    }
    x = std::move(y);
  }
  return x;
}

// ---- fixtures ----

struct FieldCase {
  const char* name;
  qf::FieldConfig config;
};

using quorlib_test::field_config;

// Small grids with dense and hashed levels, every features-per-level path,
// hidden widths on and off multiples of 16, and no hidden layer at all.
const std::vector<FieldCase>& cases() {
  // Built once and returned by reference. Several tests below take cases()[0] alone, so putting
  // another entry first changes what they cover.
  static const std::vector<FieldCase> all = {
      {"dense and hashed, F 2", field_config(3, {5, 2, 10, 8, 1.7}, {3, 2, 10, 4, 2.0}, 32, 2)},
      {"F 4 and 1", field_config(2, {4, 4, 9, 6, 1.5}, {3, 1, 9, 4, 1.6}, 24, 1)},
      {"F 3 and 8, block 2x2", field_config(1, {3, 3, 8, 8, 1.4}, {2, 8, 8, 3, 2.0}, 16, 3, false, 2, 2)},
      {"spatial only", field_config(4, {6, 2, 11, 4, 1.8}, {1, 1, 8, 4, 1.0}, 64, 2, true)},
      {"no hidden layer", field_config(5, {4, 2, 10, 8, 1.5}, {2, 2, 10, 4, 1.5}, 8, 0)},
  };
  return all;
}

// The fixed seed makes each run use the same weights. Table values lie between -1 and 1; the
// decoder's, which run from decoder_offset to the end, are then shrunk to between -0.3 and 0.3.
std::vector<float> random_weights(const qf::FieldLayout& layout, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> w(layout.n_params());
  for (float& v : w) v = u(gen);
  for (float& v : std::span<float>(w).subspan(layout.decoder_offset())) v *= 0.3f;
  return w;
}

// Rows in [0, 1] with exact cell boundaries, plus rows outside the unit cube.
std::vector<float> coordinates(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  // The range reaches slightly past both ends of the unit interval, so random rows also land
  // outside it.
  std::uniform_real_distribution<float> u(-0.05f, 1.05f);
  std::vector<float> c(3 * n);
  for (float& v : c) v = u(gen);
  const float edges[][3] = {
      {0, 0, 0}, {1, 1, 1}, {0.5f, 0.25f, 0.125f}, {-0.3f, 1.2f, 0.5f}, {1, 0, 1}};
  // The fixed rows overwrite the first random ones. When fewer than five rows are requested, as
  // many fixed rows as fit are used.
  for (std::size_t i = 0; i < std::size(edges) && i < n; ++i)
    std::copy_n(edges[i], 3, c.begin() + 3 * i);
  return c;
}

// A variant the processor lacks is skipped, not failed, so the set that gets compared depends on
// the machine running the tests.
std::vector<qf::KernelChoice> variants() {
  std::vector<qf::KernelChoice> v;
  for (auto k :
       {qf::KernelChoice::x86_64_v4, qf::KernelChoice::x86_64_v3, qf::KernelChoice::baseline})
    if (qf::kernel_supported(k)) v.push_back(k);
  return v;
}

constexpr std::size_t kRows = 150;  // two full blocks and a partial one

TEST(FieldForward, MatchesTheDefinitionForEveryVariant) {
  for (const FieldCase& fc : cases()) {
    const qf::FieldLayout layout(fc.config);
    const std::vector<float> w32 = random_weights(layout, 7);
    // Widening float32 to double is exact, so the reference works from the same weights as the
    // kernels, and differences come from the arithmetic alone.
    const std::vector<double> w(w32.begin(), w32.end());
    const std::vector<float> coords = coordinates(kRows, 11);
    const int d_out = layout.output_dim();
    for (qf::KernelChoice k : variants()) {
      SCOPED_TRACE(std::string(fc.name) + " / " + qf::kernel_name(k));
      std::vector<float> out(kRows * static_cast<std::size_t>(d_out));
      qf::forward(layout, w32, coords, out, {.n_threads = 3, .kernels = k});
      for (std::size_t r = 0; r < kRows; ++r) {
        const std::vector<double> expect = ref_row(layout, w, coords.data() + 3 * r);
        for (int o = 0; o < d_out; ++o)
          ASSERT_NEAR(out[r * d_out + o], expect[static_cast<std::size_t>(o)],
                      1e-5 * (1.0 + std::abs(expect[static_cast<std::size_t>(o)])))
              << "row " << r << " output " << o;
      }
    }
  }
}

TEST(FieldForward, ResultsDoNotDependOnTheThreadCount) {
  const qf::FieldLayout layout(cases()[0].config);
  const std::vector<float> w = random_weights(layout, 3);
  const std::vector<float> coords = coordinates(1000, 5);
  const std::size_t n_out = 1000 * static_cast<std::size_t>(layout.output_dim());
  std::vector<float> one(n_out), many(n_out);
  // The workspace serves both of the later runs, so the second one starts with whatever the first
  // left in it.
  qf::Workspace ws;
  qf::forward(layout, w, coords, one, {.n_threads = 1});
  qf::forward(layout, w, coords, many, {.n_threads = 0, .workspace = &ws});
  // Exact equality, with no tolerance: splitting the rows differently must not alter a single
  // value.
  EXPECT_EQ(one, many);
  std::vector<float> again(n_out);
  qf::forward(layout, w, coords, again, {.n_threads = 0, .workspace = &ws});
  EXPECT_EQ(many, again);
}

// <grad, v> against the central difference of the double reference along v.
TEST(FieldBackward, GradientMatchesDirectionalDerivative) {
  for (const FieldCase& fc : cases()) {
    const qf::FieldLayout layout(fc.config);
    const std::vector<float> w32 = random_weights(layout, 21);
    const std::vector<float> coords = coordinates(kRows, 23);
    const int d_out = layout.output_dim();
    // One random direction tests the whole gradient with a single number, where a check per
    // parameter would need two loss evaluations for each one.
    std::mt19937 gen(29);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> d_out_rows(kRows * static_cast<std::size_t>(d_out));
    for (float& v : d_out_rows) v = u(gen);
    std::vector<double> dir(layout.n_params());
    for (double& v : dir) v = u(gen);

    // The loss is the sum of outputs times d_out_rows, so its derivative with respect to the
    // outputs is d_out_rows itself. That is why the same array can be handed to backward as the
    // output gradient.
    const auto loss = [&](double eps) {
      std::vector<double> w(w32.begin(), w32.end());
      for (std::size_t i = 0; i < w.size(); ++i) w[i] += eps * dir[i];
      double sum = 0;
      for (std::size_t r = 0; r < kRows; ++r) {
        const std::vector<double> y = ref_row(layout, w, coords.data() + 3 * r);
        for (int o = 0; o < d_out; ++o)
          sum += y[static_cast<std::size_t>(o)] * d_out_rows[r * d_out + o];
      }
      return sum;
    };
    // A step this small needs the double reference: float32 values near 1 are about 1e-7 apart, so
    // weights moved by 1e-6 would be badly rounded.
    const double eps = 1e-6;
    // The difference on both sides cancels the second-order term, leaving an error that shrinks
    // with the square of eps.
    const double expect = (loss(eps) - loss(-eps)) / (2 * eps);

    for (qf::KernelChoice k : variants()) {
      SCOPED_TRACE(std::string(fc.name) + " / " + qf::kernel_name(k));
      std::vector<float> grads(layout.n_params());
      qf::backward(layout, w32, coords, d_out_rows, grads, {.n_threads = 4, .kernels = k});
      // The sum is kept in double so that adding up many parameters brings little rounding of its
      // own into the comparison.
      double got = 0;
      for (std::size_t i = 0; i < grads.size(); ++i) got += grads[i] * dir[i];
      EXPECT_NEAR(got, expect, 1e-4 * (1.0 + std::abs(expect)));

      // The padding rows of the decoder's last layer carry no gradient.
      const qf::MlpLayer& last = layout.decoder().layers().back();
      // Offsets within the decoder are relative to its own start, so both are needed to find the
      // last layer in the full gradient.
      const std::size_t start = layout.decoder_offset() + last.offset;
      // Rows from out_features up to block_rows exist only to fill the block. They feed no output,
      // so their gradient must be exactly zero; anything else would let an optimiser move unused
      // weights.
      for (int row = last.out_features; row < last.block_rows; ++row)
        for (int col = 0; col < last.block_cols; ++col)
          ASSERT_EQ(grads[start + static_cast<std::size_t>(row) * last.block_cols + col], 0.0f);
    }
  }
}

// The same gradient, bit for bit, on every thread count: the decoder's sums
// follow a fixed split of the rows and the table scatter (split into ranges
// of entries on several threads) adds each entry's terms in row order.
TEST(FieldBackward, DeterministicAndIndependentOfChunkingAndThreads) {
  for (const FieldCase& fc : cases()) {
    SCOPED_TRACE(fc.name);
    const qf::FieldLayout layout(fc.config);
    const std::vector<float> w = random_weights(layout, 31);
    const std::size_t n = 70000;  // more than one backward chunk
    const std::vector<float> coords = coordinates(n, 37);
    std::mt19937 gen(39);
    std::uniform_real_distribution<float> u(-0.01f, 0.01f);
    std::vector<float> d_out(n * static_cast<std::size_t>(layout.output_dim()));
    for (float& v : d_out) v = u(gen);
    // grads are overwritten, whatever they held.
    std::vector<float> a(layout.n_params(), 7.0f), b(layout.n_params(), -1.0f),
        single(layout.n_params());
    // Sharing one workspace between the runs also checks that scratch data left by the first does
    // not leak into the second.
    qf::Workspace ws;
    qf::backward(layout, w, coords, d_out, a, {.n_threads = 6, .workspace = &ws});
    qf::backward(layout, w, coords, d_out, b, {.n_threads = 6, .workspace = &ws});
    EXPECT_EQ(a, b);
    // The single-threaded result is the yardstick for the other thread counts, and it is computed
    // without a shared workspace.
    qf::backward(layout, w, coords, d_out, single, {.n_threads = 1});
    for (const int threads : {2, 3, 6, 13}) {
      std::vector<float> many(layout.n_params(), 3.0f);
      qf::backward(layout, w, coords, d_out, many, {.n_threads = threads});
      EXPECT_EQ(many, single) << threads << " threads";
    }
  }
}

// The two halves chained (encode, decode_backward, encode_backward) give the
// fused pass's gradient bit for bit, on any thread count: both scatters hand
// the rows of a split level to its ranges in row order.
TEST(FieldBackward, TheHalvesGiveTheFusedGradient) {
  for (const FieldCase& fc : cases()) {
    SCOPED_TRACE(fc.name);
    const qf::FieldLayout layout(fc.config);
    const std::vector<float> w = random_weights(layout, 51);
    const std::size_t n = 70000;  // more than one backward chunk
    const std::vector<float> coords = coordinates(n, 53);
    std::mt19937 gen(55);
    std::uniform_real_distribution<float> u(-0.01f, 0.01f);
    std::vector<float> d_out(n * static_cast<std::size_t>(layout.output_dim()));
    for (float& v : d_out) v = u(gen);
    std::vector<float> fused(layout.n_params());
    qf::backward(layout, w, coords, d_out, fused, {.n_threads = 1});
    // Parameters are laid out with the grid tables first and the decoder after them, so one offset
    // cuts the vector into the two spans the half passes take.
    const std::size_t split = layout.decoder_offset();
    const std::span<const float> grid(w.data(), split), decoder(w.data() + split, w.size() - split);
    const std::size_t d_in = static_cast<std::size_t>(layout.decoder_input_dim());
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      const qf::RunOptions options{.n_threads = threads};
      // Features hold d_in values per row. The grid gradient starts at 5 so that leftovers from a
      // pass that failed to overwrite it would show up in the comparison.
      std::vector<float> features(n * d_in), d_features(n * d_in), decoder_grads(decoder.size()),
          grid_grads(split, 5.0f);
      // The order is fixed by the data: encode fills the features that decode_backward reads, and
      // decode_backward fills the feature gradients that encode_backward scatters into the tables.
      qf::encode(layout, grid, coords, features, options);
      qf::decode_backward(layout, decoder, features, d_out, d_features, decoder_grads, options);
      qf::encode_backward(layout, grid, coords, d_features, grid_grads, options);
      // The grid tables come first in the parameter vector, so their gradient is compared with the
      // first split values of the fused one.
      EXPECT_TRUE(std::equal(grid_grads.begin(), grid_grads.end(), fused.begin()));
    }
  }
}

TEST(FieldBackward, CallbackSeesTheForwardOutputs) {
  const qf::FieldLayout layout(cases()[0].config);
  const std::vector<float> w = random_weights(layout, 41);
  const std::vector<float> coords = coordinates(kRows, 43);
  const std::size_t d_out = static_cast<std::size_t>(layout.output_dim());
  // The filler of -99 makes any row the callback was never given stand out when seen is compared
  // with the forward outputs.
  std::vector<float> out(kRows * d_out), seen(kRows * d_out, -99.0f);
  qf::forward(layout, w, coords, out);
  std::vector<float> grads(layout.n_params());
  qf::forward_backward(
      layout, w, coords,
      [&](std::size_t first, std::span<const float> o, std::span<float> g) {
        // The callback gets its outputs in pieces; first is a row number, so it is multiplied by
        // the outputs per row to find where the piece belongs.
        std::copy(o.begin(), o.end(), seen.begin() + static_cast<std::ptrdiff_t>(first * d_out));
        // A zero output gradient must make the whole parameter gradient zero, which the last check
        // relies on.
        std::fill(g.begin(), g.end(), 0.0f);
      },
      grads);
  EXPECT_EQ(seen, out);
  EXPECT_TRUE(std::all_of(grads.begin(), grads.end(), [](float g) { return g == 0.0f; }));
}

TEST(FieldForward, RejectsMismatchedSizes) {
  const qf::FieldLayout layout(cases()[0].config);
  const std::vector<float> w = random_weights(layout, 1);
  const std::vector<float> coords = coordinates(4, 2);
  const std::size_t d_out = static_cast<std::size_t>(layout.output_dim());
  std::vector<float> out(4 * d_out);
  std::vector<float> grads(layout.n_params());
  // One weight short of the parameter count is enough to be refused.
  const std::span<const float> short_w(w.data(), w.size() - 1);
  EXPECT_THROW(qf::forward(layout, short_w, coords, out), quorlib::ValueError);
  // Four rows take 12 coordinates; 10 is not even a whole number of rows, as each row is x, y and
  // t.
  EXPECT_THROW(qf::forward(layout, w, std::span<const float>(coords).first(10), out),
               quorlib::ValueError);
  EXPECT_THROW(qf::forward(layout, w, coords, std::span<float>(out).first(3)), quorlib::ValueError);
  EXPECT_THROW(qf::backward(layout, w, coords, out, std::span<float>(grads).first(5)),
               quorlib::ValueError);
  EXPECT_THROW(qf::backward(layout, w, coords, std::span<const float>(out).first(2), grads),
               quorlib::ValueError);
  // Weights may be longer than the parameter count, in contrast to the spans above, whose sizes
  // are checked against the rows or the layout. The extra value must leave the outputs exactly as
  // they were.
  std::vector<float> longer = w;
  longer.push_back(5.0f);  // trailing values are ignored
  std::vector<float> out2(4 * d_out);
  qf::forward(layout, w, coords, out);
  qf::forward(layout, longer, coords, out2);
  EXPECT_EQ(out, out2);
}

}  // namespace
