// The native trainer before training: device choice, the configurations it
// refuses, seeded initial weights and the forward pass on the field core.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/errors.hpp"
#include "field/field.hpp"
#include "trainer/trainer.hpp"
#include "trainer/weight_init.hpp"

namespace tr = quorlib::trainer;
namespace qf = quorlib::field;

namespace {

// Small enough for quick tests, yet not trivial: block_h 2 and block_w 1 with 2 bands give 2 * 2 *
// 1 = 4 outputs per row, the size the tests below rely on for buffers and loss weights.
tr::TrainerConfig small_config() {
  tr::TrainerConfig s;
  s.field.n_bands = 2;
  s.field.xy = qf::GridParams{4, 2, 10, 4, 2.0};
  s.field.t = qf::GridParams{3, 2, 9, 2, 2.0};
  s.field.decoder_hidden = 16;
  s.field.n_hidden_layers = 2;
  s.field.block_h = 2;
  s.field.block_w = 1;
  return s;
}

}  // namespace

TEST(NativeTrainer, DevicesFallBackToCpu) {
  EXPECT_EQ(tr::parse_device("wgpu"), tr::Device::wgpu);
  try {
    tr::parse_device("gpu");
    // FAIL returns from the test at once; a return without an exception would otherwise pass
    // unnoticed, since the message is checked inside the catch.
    FAIL() << "accepted";
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "native device must be 'cpu', 'wgpu', or 'cuda'");
  }
  // A request for another device is no error: the trainer runs on the CPU, remembers what was
  // asked for and gives a reason. The reason is empty just for a cpu request, where nothing was
  // replaced.
  for (const auto d : {tr::Device::cpu, tr::Device::wgpu, tr::Device::cuda}) {
    const tr::NativeTrainer t(small_config(), d);
    EXPECT_EQ(t.device(), tr::Device::cpu);
    EXPECT_EQ(t.requested_device(), d);
    EXPECT_EQ(t.fallback_reason().empty(), d == tr::Device::cpu);
    EXPECT_EQ(t.output_dim(), 4);
    EXPECT_GT(t.storage_limit_bytes(), 0);
    EXPECT_GT(t.training_scratch_bytes_per_query(), 0);
  }
}

TEST(NativeTrainer, RefusesWhatTheFieldCannotRepresent) {
  auto latent = small_config();
  // Two unsupported settings at once, to show that the refusal lists both in one message instead
  // of stopping at the first.
  latent.temporal_mode = "latent";
  latent.enable_deformation = true;
  try {
    tr::NativeTrainer t(latent, tr::Device::cpu);
    FAIL() << "accepted";
  } catch (const quorlib::NotImplementedError& e) {
    EXPECT_STREQ(e.what(),
                 "The native trainer cannot build temporal_mode='latent', a deformation network; it trains 2-D "
                 "hash3d fields without deformation only.");
  }
  auto three_d = small_config();
  three_d.spatial_dims = 3;
  EXPECT_THROW(tr::NativeTrainer(three_d, tr::Device::cpu), quorlib::NotImplementedError);
  // A grid without levels gives a ValueError, while a setting the trainer does not support gives
  // NotImplementedError, so callers can tell the two apart.
  auto bad = small_config();
  bad.field.xy.n_levels = 0;
  EXPECT_THROW(tr::NativeTrainer(bad, tr::Device::cpu), quorlib::ValueError);
}

TEST(NativeTrainer, SeededInitialWeights) {
  tr::NativeTrainer a(small_config(), tr::Device::cpu), b(small_config(), tr::Device::cpu);
  a.initialize_weights(42);
  b.initialize_weights(42);
  // w is a copy of the seed 42 weights, so it stays valid for the comparison after b is seeded
  // again with 43.
  const auto w = a.weights();
  EXPECT_EQ(w, b.weights());
  b.initialize_weights(43);
  EXPECT_NE(w, b.weights());

  const qf::FieldLayout& L = a.layout();
  // The buffer holds the encoding weights first and the decoder from decoder_offset() on. The
  // first part must start close to zero; ASSERT stops at the first value out of range.
  for (std::size_t i = 0; i < L.decoder_offset(); ++i) ASSERT_LE(std::abs(w[i]), 1e-4f) << i;
  const auto& mlp = L.decoder();
  for (std::size_t k = 0; k < mlp.layers().size(); ++k) {
    const auto& layer = mlp.layers()[k];
    // The stored first layer may be wider than the real input, so its fan-in comes from
    // n_input_dims(). Using in_features there would give the wrong bound and treat padding columns
    // as weights.
    const int fan_in = k == 0 ? mlp.n_input_dims() : layer.in_features;
    // This is the Glorot uniform limit. With 16 inputs and 16 outputs it is sqrt(6 / 32), about
    // 0.433.
    const float bound = static_cast<float>(std::sqrt(6.0 / (fan_in + layer.out_features)));
    double sum_abs = 0;
    for (int r = 0; r < layer.block_rows; ++r)
      for (int c = 0; c < layer.block_cols; ++c) {
        // Each layer is stored row by row with a stride of block_cols, padding included, so row 1,
        // column 2 lies block_cols + 2 past the layer's offset.
        const float v = w[L.decoder_offset() + layer.offset + static_cast<std::size_t>(r * layer.block_cols + c)];
        if (r >= layer.out_features || c >= fan_in)
          ASSERT_EQ(v, 0.0f) << "padding of layer " << k;
        else
          ASSERT_LE(std::abs(v), bound);
        sum_abs += std::abs(v);
      }
    // An all-zero layer would satisfy both checks above, so at least one weight has to differ from
    // zero.
    EXPECT_GT(sum_abs, 0.0);
  }
}

TEST(NativeTrainer, ForwardRunsTheFieldOnItsWeights) {
  tr::NativeTrainer t(small_config(), tr::Device::wgpu);
  t.initialize_weights(42);
  // Two rows of (x, y, t), hence 2 * 4 values in each output buffer.
  const std::vector<float> coords = {0.1f, 0.2f, 0.3f, 0.9f, 0.5f, 1.0f};
  std::vector<float> out(2 * 4), direct(2 * 4);
  t.forward(coords, out);
  const auto w = t.weights();
  qf::forward(t.layout(), w, coords, direct);
  // Exact equality is intended: the trainer's forward must give the same bits as the field's own
  // forward on the same weights, even with a wgpu request.
  EXPECT_EQ(out, direct);
  std::vector<float> wrong(3);
  EXPECT_THROW(t.forward(coords, wrong), quorlib::ValueError);

  // There is one loss weight per output, 1 by default, so a vector of one is refused below.
  EXPECT_EQ(t.loss_weights(), std::vector<float>(4, 1.0f));
  t.set_loss_weights(std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(t.loss_weights(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_THROW(t.set_loss_weights(std::vector<float>{1}), quorlib::ValueError);
  EXPECT_THROW(t.set_weights(std::vector<float>{1}), quorlib::ValueError);
}
