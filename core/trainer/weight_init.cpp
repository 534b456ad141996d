/*
 * Fills a field's flat weight buffer in place from one seed, handing the hash grid and then the
 * decoder their own sections of it.
 */
#include "trainer/weight_init.hpp"

#include <random>

#include "common/errors.hpp"
#include "nn/encodings/hash_grid.hpp"
#include "nn/networks/mlp.hpp"

namespace quorlib::trainer {

void initialize_field_weights(const field::FieldLayout& layout, std::uint64_t seed, std::span<float> weights) {
  if (weights.size() != layout.n_params()) throw ValueError("weight buffer does not match the field layout");
  std::mt19937_64 engine(seed);
  const nn::HashGridEncoding encoding(layout);
  const nn::BiasFreeMlp network(layout);
  // Both calls advance the same engine, so their order decides which draws each section receives.
  encoding.initialize(weights.subspan(encoding.offset(), encoding.n_params()), engine);
  network.initialize(weights.subspan(network.offset(), network.n_params()), engine);
}

}  // namespace quorlib::trainer
