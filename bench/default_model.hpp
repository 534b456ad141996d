// The model the benchmarks measure, as the planner sizes a 2048 x 2048 pixel,
// 100-frame chunk with 6 bands: 12 spatial levels from 64 (4 features, 2^21
// entries), 8 space-time levels from 16 (4 features, 2^16 entries), a
// 64-wide decoder with 3 hidden layers.
#pragma once

#include <random>
#include <vector>

#include "field/model_config.hpp"
#include "field/field_layout.hpp"
#include "json/json.hpp"

namespace bench {

inline constexpr const char* kDefaultModel =
    R"({"type": "QRVANetwork", "n_bands": 6, "xy_hash_size": 21, "xy_base_resolution": 64, "xy_n_levels": 12,
        "xy_per_level_scale": 1.3713, "xy_features_per_level": 4, "t_hash_size": 16, "t_base_resolution": 16,
        "t_n_levels": 8, "t_per_level_scale": 1.2996, "t_features_per_level": 4, "spatial_scale": 0.1,
        "decoder_hidden": 64, "n_hidden_layers": 3, "norm_mode": 3})";

// The main job's model (examples/compress_tour.py): 8 spatial levels from 16
// and 6 space-time levels from 4 (2 features, 2^16 entries each), a 32-wide
// decoder with 2 hidden layers, 4 bands.
inline constexpr const char* kMainJobModel =
    R"({"type": "QRVANetwork", "n_bands": 4, "xy_hash_size": 16, "xy_base_resolution": 16, "xy_n_levels": 8,
        "xy_per_level_scale": 1.5, "xy_features_per_level": 2, "t_hash_size": 16, "t_base_resolution": 4,
        "t_n_levels": 6, "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 1.0,
        "decoder_hidden": 32, "n_hidden_layers": 2, "norm_mode": 3})";

inline quorlib::field::FieldConfig main_job_field_config() {
  return quorlib::field::parse_model_config(quorlib::json::loads(kMainJobModel)).field;
}

inline quorlib::field::FieldConfig default_field_config() {
  return quorlib::field::parse_model_config(quorlib::json::loads(kDefaultModel)).field;
}

// Weights uniform in [-0.1, 0.1) and coordinate rows uniform in [0, 1), from
// one fixed seed so every benchmark sees the same data.
inline void fill_random(std::vector<float>& weights, std::vector<float>& coords) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (float& w : weights) w = (u(gen) - 0.5f) * 0.2f;
  for (float& c : coords) c = u(gen);
}

}  // namespace bench
