#include "trainer/weight_init.hpp"

#include <cmath>
#include <random>

#include "common/errors.hpp"

namespace quorlib::trainer {
namespace {

// u in [0, 1) from the top 53 bits of one draw.
double unit_draw(std::mt19937_64& engine) { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

}  // namespace

void initialize_field_weights(const field::FieldLayout& layout, std::uint64_t seed, std::span<float> weights) {
  if (weights.size() != layout.n_params()) throw ValueError("weight buffer does not match the field layout");
  std::mt19937_64 engine(seed);
  const std::size_t dec = layout.decoder_offset();
  for (std::size_t i = 0; i < dec; ++i)
    weights[i] = static_cast<float>((2.0 * unit_draw(engine) - 1.0) * kTableInitRange);

  const field::MlpLayout& mlp = layout.decoder();
  const auto& layers = mlp.layers();
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const field::MlpLayer& L = layers[k];
    const int fan_in = k == 0 ? mlp.n_input_dims() : L.in_features;
    const int fan_out = L.out_features;
    const double bound = std::sqrt(6.0 / static_cast<double>(fan_in + fan_out));
    float* block = weights.data() + dec + L.offset;
    for (int r = 0; r < L.block_rows; ++r)
      for (int c = 0; c < L.block_cols; ++c) {
        const double u = unit_draw(engine);
        const bool padding = r >= L.out_features || c >= fan_in;
        block[static_cast<std::size_t>(r) * static_cast<std::size_t>(L.block_cols) + static_cast<std::size_t>(c)] =
            padding ? 0.0f : static_cast<float>((2.0 * u - 1.0) * bound);
      }
  }
}

}  // namespace quorlib::trainer
