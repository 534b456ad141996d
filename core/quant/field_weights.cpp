/*
 * Tries to beat the encoding with one scale per component by giving every hash-grid level its own.
 * encode_field_weights makes the plain encoding first, which supplies the byte budget, the error
 * to beat and the result whenever a condition fails. It then measures how strongly the outputs
 * react to each level by back-propagating random signs, and searches over one step constant,
 * building a full candidate payload at every trial. Sensitivities, levels and segments are matched
 * purely by position, spatial levels before temporal ones, so the functions that list levels must
 * keep the same order.
 */
#include "quant/field_weights.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "codec/zstd.hpp"
#include "common/errors.hpp"
#include "field/field.hpp"
#include "field/model_config.hpp"
#include "json/json.hpp"
#include "quant/weight_recipe.hpp"
#include "quant/weight_segments.hpp"

namespace quorlib::quant {
namespace {

constexpr std::size_t kSensitivityRows = 65536;
constexpr int kSensitivityProbes = 2;
constexpr std::uint64_t kSensitivitySeed = 0x5e75e75e75e7ull;
constexpr int kSearchSteps = 16;

// A draw in [0, n) from one engine output (multiply-high).
std::uint64_t bounded_draw(std::mt19937_64& engine, std::uint64_t n) {
  // The product is below n x 2^64, so its high half is below n: with n = 10, an output of 2^63
  // gives 5. Unlike std::uniform_int_distribution, this gives the same draws with every standard
  // library.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(engine()) * n) >> 64);
}

// The 24 bits left after the shift fit a float exactly, so the largest result is 1 - 2^-24 and
// rounding cannot yield 1.0.
float unit_float(std::mt19937_64& engine) { return static_cast<float>(engine() >> 40) * 0x1.0p-24f; }

// +1 or -1 from the bits of (probe, index), the same for any thread order.
float sign_of(std::uint64_t probe, std::uint64_t index) {
  std::uint64_t z = index + probe * 0x9e3779b97f4a7c15ull + kSensitivitySeed;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return (z & 1u) ? 1.0f : -1.0f;
}

// For v = 0.0123456 and 4 digits, e is -2 - 3 = -5, m is 1234.56 rounded to 1235, and the result
// is 1235 / 10^5 = 0.01235. Zero, negative, NaN and infinite values come back unchanged, because
// log10 gives no usable exponent for them.
double round_significant(double v, int digits) {
  if (!(v > 0) || !std::isfinite(v)) return v;
  const double e = std::floor(std::log10(v)) - (digits - 1);
  const double m = std::nearbyint(v / std::pow(10.0, e));
  return e >= 0 ? m * std::pow(10.0, e) : m / std::pow(10.0, -e);
}

// The largest number of 4 significant digits that is at most v (v > 0):
// m x 10^e with both factors exact, so that its shortest decimal text is short.
double floor_significant(double v) {
  // For v = 253.97, e is 2 - 3 = -1, m is 2539 and the result is 253.9.
  const int e = static_cast<int>(std::floor(std::log10(v))) - 3;
  const auto exact = [e](double m) { return e >= 0 ? m * std::pow(10.0, e) : m / std::pow(10.0, -e); };
  double m = std::floor(v / std::pow(10.0, e));
  while (m > 1 && exact(m) > v) m -= 1;  // the division above may round up
  return exact(m);
}

// The native hash3d field whose blocks the components are, or none.
std::optional<field::FieldLayout> matching_layout(std::span<const WeightComponent> components,
                                                  const json::Value& model_config) {
  if (!model_config.is_object()) return std::nullopt;
  std::optional<field::FieldLayout> layout;
  try {
    const field::ModelConfig config = field::parse_model_config(model_config);
    if (config.temporal_mode != "hash3d" || config.enable_deformation || config.spatial_dims != 2)
      return std::nullopt;
    layout.emplace(config.field);
  } catch (const Error&) {
    return std::nullopt;  // not a configuration of the native field
  }
  const auto& blocks = layout->blocks();
  // per_level and estimated_error index components by block position and level offset, so order,
  // names and sizes must all agree; a difference would make the offsets point at other weights.
  if (blocks.size() != components.size()) return std::nullopt;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].name != components[i].name || blocks[i].size != components[i].values.size()) return std::nullopt;
  return layout;
}

// One level of a grid as a segment of its component.
struct Level {
  std::size_t component = 0;
  std::size_t offset = 0;  // within the component
  std::size_t size = 0;
  double sensitivity = 0;
  double max_abs = 0;
};

std::vector<Level> levels_of(const field::FieldLayout& layout, std::span<const double> sensitivity,
                             std::span<const WeightComponent> components) {
  std::vector<Level> out;
  const auto add = [&](const field::LevelTable& table, std::size_t component) {
    for (const field::GridLevel& lv : table.levels) {
      Level l;
      l.component = component;
      l.offset = static_cast<std::size_t>(lv.offset);
      l.size = static_cast<std::size_t>(lv.table_size) * static_cast<std::size_t>(table.features_per_level);
      l.sensitivity = sensitivity[out.size()];
      for (const float v : components[component].values.subspan(l.offset, l.size))
        l.max_abs = std::max(l.max_abs, static_cast<double>(std::fabs(v)));
      out.push_back(l);
    }
  };
  add(layout.spatial(), 0);
  if (layout.temporal() != nullptr) add(*layout.temporal(), 1);
  return out;
}

// The bytes a layout costs: the compressed payload and the text of its
// quantisation information.
std::size_t stored_bytes(const EncodedWeights& e) {
  const std::vector<std::byte> packed = codec::zstd_compress(e.payload);
  // The text counts too: each extra segment adds a scale, a size and a component name to it, which
  // a comparison of payloads alone would miss.
  return packed.size() + json::dumps(quantization_info_json(e), json::DumpOptions::compact(false)).size();
}

// Sensitivity-weighted squared error of the grid weights as the segments
// store them (the decoder is stored the same way by both layouts).
double estimated_error(std::span<const WeightComponent> components, std::span<const Level> levels,
                       const EncodedWeights& e) {
  // Decoded as a reader decodes the section.
  const std::vector<float> decoded =
      decode_weights(e.payload, weight_segments(quantization_info_json(e), e.payload.size(), "").segments);
  double total = 0;
  // component_start turns an offset within a component into an index of the decoded vector: with a
  // first component of 1000 weights, offset 20 in the second is element 1020. It only moves
  // forward, so levels must be ordered by component.
  std::size_t component_start = 0, component = 0;
  for (const Level& l : levels) {
    while (component < l.component) component_start += components[component++].values.size();
    const std::span<const float> w = components[component].values.subspan(l.offset, l.size);
    double sum = 0;
    for (std::size_t i = 0; i < l.size; ++i) {
      const double d = static_cast<double>(decoded[component_start + l.offset + i]) - w[i];
      sum += d * d;
    }
    total += l.sensitivity * sum;
  }
  return total;
}

// The per-level layout for a step constant C (log C given).
EncodedWeights per_level(std::span<const WeightComponent> components, std::span<const Level> levels,
                         int quantization_bit, double log_c, const EncodedWeights& per_component) {
  const double qmax = quantization_bit == 8 ? 127.0 : 32767.0;
  EncodedWeights e;
  e.mode = per_component.mode;
  e.decoder_size = per_component.decoder_size;
  e.decoder_name = per_component.decoder_name;
  e.max_abs = per_component.max_abs;
  e.component_segments.assign(components.size() - 1, 0);
  e.payload.reserve(per_component.payload.size());
  // Segments carry no offsets, so the payload decodes correctly only if the levels cover each grid
  // back to back in this order.
  for (const Level& l : levels) {
    // The 1e-9 keeps the step above zero for a level of zeros. With max_abs 1 and 8 bits the floor
    // is 1 / 127 = 0.00787 and the cap is 2, where even the largest weight scales to under half a
    // code.
    const double floor_step = (l.max_abs + 1e-9) / qmax;  // every code within +-qmax
    const double cap_step = 2.0 * (l.max_abs + 1e-9);     // every code 0
    // A level with zero sensitivity takes the coarsest step, since the probes saw no effect of it
    // on the outputs; this also avoids dividing by a zero root.
    const double step =
        l.sensitivity > 0 ? std::clamp(std::exp(log_c) / std::sqrt(l.sensitivity), floor_step, cap_step) : cap_step;
    // Rounding the scale down can only enlarge the step, so codes stay within qmax: 126.99 becomes
    // 126.9, and a weight of 1 is still code 127.
    const double scale = floor_significant(1.0 / step);
    const std::span<const float> w = components[l.component].values.subspan(l.offset, l.size);
    append_codes(w, static_cast<float>(scale), quantization_bit, e.payload);
    e.scales.push_back(scale);
    e.sizes.push_back(static_cast<std::int64_t>(l.size));
    e.components.push_back(components[l.component].name);
    ++e.component_segments[l.component];
  }
  const std::size_t decoder_bytes = 2 * static_cast<std::size_t>(per_component.decoder_size);
  e.payload.insert(e.payload.end(), per_component.payload.end() - static_cast<std::ptrdiff_t>(decoder_bytes),
                   per_component.payload.end());
  return e;
}

}  // namespace

std::vector<double> level_sensitivities(const field::FieldLayout& layout, std::span<const float> weights,
                                        const EvaluationPoints& points) {
  if (weights.size() != layout.n_params())
    throw ValueError("the field has " + std::to_string(layout.n_params()) + " weights, not " +
                     std::to_string(weights.size()));
  std::mt19937_64 engine(kSensitivitySeed);
  std::vector<float> coords(3 * kSensitivityRows);
  const std::size_t positions = points.spatial.size() / 2;
  const bool grid = positions > 0 && !points.times.empty();
  for (std::size_t k = 0; k < kSensitivityRows; ++k) {
    if (grid) {
      const std::size_t p = bounded_draw(engine, positions);
      coords[3 * k] = points.spatial[2 * p];
      coords[3 * k + 1] = points.spatial[2 * p + 1];
      coords[3 * k + 2] = points.times[bounded_draw(engine, points.times.size())];
    } else {
      for (int d = 0; d < 3; ++d) coords[3 * k + static_cast<std::size_t>(d)] = unit_float(engine);
    }
  }
  // The levels as ranges of the flat buffer.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const auto add = [&](const field::LevelTable& table, std::size_t start) {
    for (const field::GridLevel& lv : table.levels)
      ranges.emplace_back(start + static_cast<std::size_t>(lv.offset),
                          static_cast<std::size_t>(lv.table_size) * static_cast<std::size_t>(table.features_per_level));
  };
  add(layout.spatial(), layout.spatial_offset());
  if (layout.temporal() != nullptr) add(*layout.temporal(), layout.temporal_offset());
  const auto width = static_cast<std::size_t>(layout.output_dim());
  std::vector<float> grads(layout.n_params());
  std::vector<double> sums(ranges.size(), 0.0);
  for (int probe = 0; probe < kSensitivityProbes; ++probe) {
    // The callback supplies signs in place of a loss gradient, so grads receives J^T v for the
    // sign vector v.
    field::forward_backward(
        layout, weights, coords,
        [&](std::size_t first_row, std::span<const float> out, std::span<float> d_out) {
          // The index is that of the output in the whole run, not in the batch, so the signs do
          // not depend on how rows are split: width 3, first_row 100 and i = 4 give 304.
          for (std::size_t i = 0; i < out.size(); ++i)
            d_out[i] = sign_of(static_cast<std::uint64_t>(probe), first_row * width + i);
        },
        grads);
    for (std::size_t l = 0; l < ranges.size(); ++l)
      for (std::size_t i = 0; i < ranges[l].second; ++i) {
        const double g = grads[ranges[l].first + i];
        sums[l] += g * g;
      }
  }
  std::vector<double> out;
  // A level without weights gives 0 / 0; round_significant passes the NaN on, and
  // encode_field_weights then falls back to the plain layout.
  for (std::size_t l = 0; l < ranges.size(); ++l)
    out.push_back(round_significant(sums[l] / (static_cast<double>(ranges[l].second) * kSensitivityProbes), 4));
  return out;
}

EncodedWeights encode_field_weights(std::span<const WeightComponent> components, int quantization_bit,
                                    const json::Value& model_config, const EvaluationPoints& points) {
  // Runs first so that bad components throw whatever the model configuration says.
  EncodedWeights per_component = encode_weights_payload(components, quantization_bit);
  if (quantization_bit != 8 && quantization_bit != 16) return per_component;
  const std::optional<field::FieldLayout> layout = matching_layout(components, model_config);
  if (!layout) return per_component;
  const int n_levels = layout->spatial().n_levels() + (layout->temporal() ? layout->temporal()->n_levels() : 0);
  // The extra 1 is the decoder's segment: 63 levels make 64 segments and go on, 64 levels make 65
  // and fall back.
  if (static_cast<std::size_t>(n_levels) + 1 > kMaxRecipeSegments) return per_component;

  std::vector<float> flat;
  flat.reserve(layout->n_params());
  for (const WeightComponent& c : components) flat.insert(flat.end(), c.values.begin(), c.values.end());
  const std::vector<double> sensitivity = level_sensitivities(*layout, flat, points);
  const std::vector<Level> levels = levels_of(*layout, sensitivity, components);

  // Weights or gradients out of any sensible range: leave them to the plain layout.
  for (const Level& l : levels)
    if (!std::isfinite(l.sensitivity) || l.sensitivity < 0 || l.max_abs > 1e30) return per_component;

  const std::size_t budget = stored_bytes(per_component);
  const double baseline_error = estimated_error(components, levels, per_component);
  // The range of log C over which some level's step is neither at its floor
  // nor at its cap.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  const double qmax = quantization_bit == 8 ? 127.0 : 32767.0;
  for (const Level& l : levels) {
    if (!(l.sensitivity > 0)) continue;
    // At lo no level's C / sqrt(sensitivity) exceeds its floor, and at hi none is below its cap.
    // One 8-bit level with sensitivity 4 and max_abs 1 gives lo = ln(0.00787 x 2) = -4.15 and hi =
    // ln(2 x 2) = 1.39.
    lo = std::min(lo, std::log((l.max_abs + 1e-9) / qmax * std::sqrt(l.sensitivity)));
    hi = std::max(hi, std::log(2.0 * (l.max_abs + 1e-9) * std::sqrt(l.sensitivity)));
  }
  // Without a level of positive sensitivity lo is still +infinity and hi -infinity, so there is
  // nothing to search.
  if (!(lo <= hi)) return per_component;
  std::optional<EncodedWeights> best;
  double best_log_c = 0;
  const auto consider = [&](double log_c) {
    EncodedWeights e = per_level(components, levels, quantization_bit, log_c, per_component);
    if (stored_bytes(e) > budget) return false;
    if (!best || log_c < best_log_c) {
      best = std::move(e);
      best_log_c = log_c;
    }
    return true;
  };
  // The finest steps that fit the budget: all floors when they fit, else a
  // bisection between the floors and the caps.
  if (!consider(lo)) {
    if (!consider(hi)) return per_component;
    // From here b is a constant that fits and a one that does not; each trial replaces the end it
    // agrees with. Compressed size need not grow steadily as C falls, so the result is a fitting
    // constant, not provably the smallest.
    double a = lo, b = hi;
    for (int i = 0; i < kSearchSteps; ++i) {
      const double mid = 0.5 * (a + b);
      if (consider(mid))
        b = mid;
      else
        a = mid;
    }
  }
  // best holds a value here, since either lo or hi fitted. A tie goes to the plain layout.
  if (estimated_error(components, levels, *best) >= baseline_error) return per_component;
  return std::move(*best);
}

}  // namespace quorlib::quant
