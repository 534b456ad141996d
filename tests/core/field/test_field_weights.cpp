// A field's weights quantised with a scale per level of its grids: on a
// trained field the per-level layout stores fewer or as many bytes with a
// smaller output error than one scale per component, unchanged readers
// (host decoding and the GPU recipe) decode it, and anything that is not a
// native hash3d field, or a layout that does not pay off, is written as
// before.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec/zstd.hpp"
#include "common/errors.hpp"
#include "field/field.hpp"
#include "field/model_config.hpp"
#include "json/json.hpp"
#include "quant/field_weights.hpp"
#include "quant/weight_recipe.hpp"
#include "quant/weight_segments.hpp"
#include "trainer/trainer.hpp"
#include "trainer/weight_init.hpp"

namespace quant = quorlib::quant;
namespace json = quorlib::json;
namespace qf = quorlib::field;
namespace tr = quorlib::trainer;

namespace {

json::Value model_config(int xy_levels = 6) {
  json::Object c;
  c.set("type", "QRVANetwork");
  c.set("n_bands", 2);
  c.set("xy_hash_size", 11);
  c.set("xy_base_resolution", 4);
  c.set("xy_n_levels", xy_levels);
  c.set("xy_per_level_scale", 1.6);
  c.set("xy_features_per_level", 2);
  c.set("t_hash_size", 10);
  c.set("t_base_resolution", 3);
  c.set("t_n_levels", 3);
  c.set("t_per_level_scale", 1.6);
  c.set("t_features_per_level", 2);
  c.set("spatial_scale", 1.0);
  c.set("decoder_hidden", 16);
  c.set("n_hidden_layers", 1);
  c.set("temporal_mode", "hash3d");
  return json::Value(std::move(c));
}

struct Trained {
  qf::FieldLayout layout;
  std::vector<float> weights;
};

// A field trained for a while on a smooth target with a few sharp bumps.
Trained trained_field(const json::Value& config) {
  tr::NativeTrainer t(qf::parse_model_config(config), tr::Device::cpu);
  t.initialize_weights(5);
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> coords, targets;
  for (int i = 0; i < 4096; ++i) {
    const float x = u(gen), y = u(gen), s = u(gen);
    coords.insert(coords.end(), {x, y, s});
    const float bump = std::exp(-((x - 0.3f) * (x - 0.3f) + (y - 0.6f) * (y - 0.6f)) * 200.0f);
    targets.push_back(0.5f + 0.3f * std::sin(4.0f * x) * std::cos(3.0f * y) + 0.3f * bump);
    targets.push_back(0.2f + 0.5f * s * y);
  }
  const quorlib::nn::TargetView view{std::span<const float>(targets)};
  for (int i = 0; i < 300; ++i) t.train_step(coords, view, 0.01f, false);
  return {t.layout(), t.weights()};
}

std::vector<quant::WeightComponent> components_of(const Trained& f) {
  std::vector<quant::WeightComponent> out;
  for (const qf::WeightBlock& b : f.layout.blocks())
    out.push_back({std::string(b.name), std::span<const float>(f.weights).subspan(b.offset, b.size)});
  return out;
}

std::vector<float> decoded(const quant::EncodedWeights& e) {
  const quant::QuantLayout l = quant::weight_segments(quant::quantization_info_json(e), e.payload.size(), "mode: ");
  return quant::decode_weights(e.payload, l.segments);
}

// RMS difference of the outputs of two weight vectors at random points.
double output_rms(const qf::FieldLayout& layout, std::span<const float> a, std::span<const float> b) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> coords(3 * 20000);
  for (float& c : coords) c = u(gen);
  const std::size_t n = coords.size() / 3 * static_cast<std::size_t>(layout.output_dim());
  std::vector<float> oa(n), ob(n);
  qf::forward(layout, a, coords, oa);
  qf::forward(layout, b, coords, ob);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(oa[i]) - ob[i];
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

std::size_t stored(const quant::EncodedWeights& e) {
  return quorlib::codec::zstd_compress(e.payload).size() +
         json::dumps(quant::quantization_info_json(e), json::DumpOptions::compact(false)).size();
}

}  // namespace

TEST(FieldWeights, CoarseLevelsWeighMoreThanFineOnes) {
  const Trained f = trained_field(model_config());
  const std::vector<double> s = quant::level_sensitivities(f.layout, f.weights, {});
  ASSERT_EQ(s.size(), 9u);
  for (const double v : s) EXPECT_GT(v, 0.0);
  // A weight of the coarsest spatial level is read by far more points than one of the finest.
  EXPECT_GT(s[0], 10 * s[5]);
  EXPECT_EQ(s, quant::level_sensitivities(f.layout, f.weights, {}));  // a fixed draw
  // Points from given positions and frame times.
  const std::vector<float> spatial{0.25f, 0.25f, 0.75f, 0.5f}, times{0.0f, 0.5f};
  const std::vector<double> at = quant::level_sensitivities(f.layout, f.weights, {spatial, times});
  EXPECT_NE(at, s);
  EXPECT_THROW(quant::level_sensitivities(f.layout, std::span<const float>(f.weights).first(10), {}),
               quorlib::ValueError);
}

TEST(FieldWeights, PerLevelScalesLowerTheErrorAtNoMoreBytes) {
  const json::Value config = model_config();
  const Trained f = trained_field(config);
  const std::vector<quant::WeightComponent> comps = components_of(f);
  for (const int bits : {8, 16}) {
    const quant::EncodedWeights old = quant::encode_weights_payload(comps, bits);
    const quant::EncodedWeights e = quant::encode_field_weights(comps, bits, config, {});
    SCOPED_TRACE(bits);
    EXPECT_EQ(e.mode, old.mode);
    ASSERT_EQ(e.component_segments, (std::vector<std::size_t>{6, 3}));
    ASSERT_EQ(e.sizes.size(), 9u);
    std::vector<std::int64_t> level_sizes;
    for (const qf::GridLevel& l : f.layout.spatial().levels) level_sizes.push_back(2 * l.table_size);
    for (const qf::GridLevel& l : f.layout.temporal()->levels) level_sizes.push_back(2 * l.table_size);
    EXPECT_EQ(e.sizes, level_sizes);
    EXPECT_EQ(e.components, (std::vector<std::string>{"spatial", "spatial", "spatial", "spatial", "spatial", "spatial",
                                                      "phenology", "phenology", "phenology"}));
    EXPECT_EQ(e.decoder_size, old.decoder_size);
    EXPECT_EQ(e.payload.size(), old.payload.size());
    EXPECT_LE(stored(e), stored(old));
    // Each level's codes stay within the code range; decoding is code x (1 / scale).
    const std::vector<float> w_new = decoded(e), w_old = decoded(old);
    ASSERT_EQ(w_new.size(), f.weights.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < e.sizes.size(); ++k) {
      const double step = 1.0 / e.scales[k];
      double max_code = 0;
      for (std::int64_t i = 0; i < e.sizes[k]; ++i, ++at) {
        EXPECT_LE(std::fabs(w_new[at] - f.weights[at]), 0.5 * step * (1 + 1e-5) + 1e-7) << k;
        max_code = std::max(max_code, std::fabs(static_cast<double>(f.weights[at])) * e.scales[k]);
      }
      EXPECT_LE(max_code, bits == 8 ? 127.5 : 32767.5);
    }
    // The decoder is stored as before.
    EXPECT_TRUE(std::equal(w_new.begin() + static_cast<std::ptrdiff_t>(at), w_new.end(),
                           w_old.begin() + static_cast<std::ptrdiff_t>(at)));
    // The error the grids' codes add to the outputs (the decoder kept exact, since at 16 bits its float16
    // rounding would hide it).
    const auto grids_only = [&](std::vector<float> w) {
      std::copy(f.weights.begin() + static_cast<std::ptrdiff_t>(at), f.weights.end(),
                w.begin() + static_cast<std::ptrdiff_t>(at));
      return w;
    };
    const double err_new = output_rms(f.layout, f.weights, grids_only(w_new));
    const double err_old = output_rms(f.layout, f.weights, grids_only(w_old));
    EXPECT_LT(err_new, 0.95 * err_old) << err_new << " against " << err_old;
    // The GPU recipe expands it like the host decode.
    const quant::QuantLayout l = quant::weight_segments(quant::quantization_info_json(e), e.payload.size(), "mode: ");
    const quant::WeightRecipe r = quant::build_weight_recipe(l.segments, e.payload.size());
    std::vector<float> expanded(r.count);
    quant::dequantize(e.payload, quant::recipe_segments(r.fields, e.payload.size(), r.count), expanded);
    EXPECT_EQ(expanded, w_new);
    // The same inputs give the same bytes.
    EXPECT_EQ(quant::encode_field_weights(comps, bits, config, {}).payload, e.payload);
  }
}

TEST(FieldWeights, OtherwiseThePerComponentLayout) {
  const json::Value config = model_config();
  const Trained f = trained_field(config);
  const std::vector<quant::WeightComponent> comps = components_of(f);
  const auto same = [](const quant::EncodedWeights& a, const quant::EncodedWeights& b) {
    return a.payload == b.payload && a.mode == b.mode && a.scales == b.scales && a.sizes == b.sizes &&
           a.components == b.components && a.component_segments == b.component_segments;
  };
  // float16 modes, a configuration that is not the components' field, or not a field at all.
  EXPECT_TRUE(same(quant::encode_field_weights(comps, 4, config, {}), quant::encode_weights_payload(comps, 4)));
  const quant::EncodedWeights plain = quant::encode_weights_payload(comps, 8);
  EXPECT_TRUE(same(quant::encode_field_weights(comps, 8, model_config(5), {}), plain));
  EXPECT_TRUE(same(quant::encode_field_weights(comps, 8, json::Value(), {}), plain));
  json::Value latent = model_config();
  latent.as_object().set("temporal_mode", "latent");
  EXPECT_TRUE(same(quant::encode_field_weights(comps, 8, latent, {}), plain));
  std::vector<quant::WeightComponent> renamed = comps;
  renamed[1].name = "time";
  EXPECT_TRUE(same(quant::encode_field_weights(renamed, 8, config, {}), quant::encode_weights_payload(renamed, 8)));
  // Untrained weights (every table entry within +-1e-4): one scale per grid is as good.
  std::vector<float> flat(f.layout.n_params());
  tr::initialize_field_weights(f.layout, 1, flat);
  const Trained fresh{f.layout, flat};
  const std::vector<quant::WeightComponent> untrained = components_of(fresh);
  const quant::EncodedWeights e = quant::encode_field_weights(untrained, 8, config, {});
  EXPECT_LE(stored(e), stored(quant::encode_weights_payload(untrained, 8)));
  // The writer's refusals stay the same.
  std::vector<float> bad = f.weights;
  bad[3] = std::nanf("");
  const Trained broken{f.layout, bad};
  EXPECT_THROW(quant::encode_field_weights(components_of(broken), 8, config, {}), quorlib::ValueError);
}
