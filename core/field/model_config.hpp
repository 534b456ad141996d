// The model configuration: the flat mapping that describes one chunk's
// network. This is its one codec:
//
//   - the network's 30 constructor parameters (names, defaults, which are
//     required) and the binding of a call's arguments to them;
//   - the read of a configuration into the field's sizes and layout choices;
//   - the "Native V1" profile check, which admits the configurations the
//     native decoders evaluate without changing their meaning;
//   - the writer of the configuration the native encoder builds.
//
// Configurations arrive as JSON values. A binding converts a Python mapping
// with model_config_keys(): only the keys listed there are ever read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field/field_layout.hpp"
#include "json/json.hpp"
#include "json/python.hpp"

namespace quorlib::field {

// ---------------------------------------------------------------- network

// One constructor parameter of the network. `default_json` is the default
// as JSON text ("[1, 1]" stands for the pair (1, 1)); empty when required.
struct NetworkParameter {
  std::string_view name;
  std::string_view default_json;

  constexpr bool required() const noexcept { return default_json.empty(); }
};

inline constexpr std::array<NetworkParameter, 30> kNetworkParameters{{
    {"n_output_dims", ""},
    {"xy_hash_size", ""},
    {"xy_base_resolution", ""},
    {"xy_n_levels", ""},
    {"xy_per_level_scale", ""},
    {"xy_features_per_level", ""},
    {"t_hash_size", ""},
    {"t_base_resolution", ""},
    {"t_n_levels", ""},
    {"t_per_level_scale", ""},
    {"t_features_per_level", ""},
    {"spatial_scale", ""},
    {"decoder_hidden", ""},
    {"n_hidden_layers", ""},
    {"spatial_dims", "2"},
    {"enable_deformation", "false"},
    {"ref_t_for_deformation", "-1.0"},
    {"disable_temporal", "false"},
    {"block_size", "[1, 1]"},
    {"temporal_mode", "\"hash3d\""},
    {"code_hash_size", "null"},
    {"code_base_resolution", "null"},
    {"code_n_levels", "null"},
    {"code_per_level_scale", "null"},
    {"code_features_per_level", "null"},
    {"t1d_hash_size", "null"},
    {"t1d_base_resolution", "null"},
    {"t1d_n_levels", "null"},
    {"t1d_per_level_scale", "null"},
    {"t1d_features_per_level", "null"},
}};

// Positions in kNetworkParameters. A grid's five sizes follow each other in
// the order hash size, base resolution, levels, per-level scale, features.
namespace network_param {
enum : std::size_t {
  n_output_dims,
  xy_hash_size,
  xy_base_resolution,
  xy_n_levels,
  xy_per_level_scale,
  xy_features_per_level,
  t_hash_size,
  t_base_resolution,
  t_n_levels,
  t_per_level_scale,
  t_features_per_level,
  spatial_scale,
  decoder_hidden,
  n_hidden_layers,
  spatial_dims,
  enable_deformation,
  ref_t_for_deformation,
  disable_temporal,
  block_size,
  temporal_mode,
  code_hash_size,
  code_base_resolution,
  code_n_levels,
  code_per_level_scale,
  code_features_per_level,
  t1d_hash_size,
  t1d_base_resolution,
  t1d_n_levels,
  t1d_per_level_scale,
  t1d_features_per_level,
  count
};
}  // namespace network_param

static_assert(network_param::count == kNetworkParameters.size());
static_assert(kNetworkParameters[network_param::block_size].name == "block_size");
static_assert(kNetworkParameters[network_param::t1d_features_per_level].name == "t1d_features_per_level");

// The function name the binding errors speak of.
inline constexpr std::string_view kNetworkInitName = "QRVANetworkTorch.__init__";

// Where one parameter's value comes from.
struct ArgumentSource {
  enum Kind { positional, keyword, default_value } kind = default_value;
  std::size_t index = 0;  // into the positional or the keyword arguments
};
using NetworkArguments = std::array<ArgumentSource, kNetworkParameters.size()>;

// Binds a call with n_positional positional arguments (self not counted) and
// the given keyword names to the parameters, as Python binds a call to the
// signature (self, n_output_dims, ..., t1d_features_per_level=None). Throws
// TypeError with Python's texts: an unexpected or repeated keyword first (in
// keyword order), then too many positional arguments, then the missing ones.
NetworkArguments bind_network_arguments(std::size_t n_positional, std::span<const std::string> keywords);

// ---------------------------------------------------------------- reading

// How a binding converts a value it cannot write as JSON as it stands.
using ValueKind = json::ValueKind;
using ConfigKey = json::KeyKind;

// The keys parse_model_config reads, and the keys the native profile check
// reads (type, norm_mode, spatial_dims, enable_deformation, temporal_mode).
std::span<const ConfigKey> model_config_keys();
std::span<const ConfigKey> native_profile_keys();

// The configuration as the field and the trainer build from it.
struct ModelConfig {
  FieldConfig field;
  std::string temporal_mode = "hash3d";
  bool enable_deformation = false;
  int spatial_dims = 2;
};

// Reads n_bands (or n_output_dims in its place), the xy_ grid, the t_ grid
// unless disable_temporal is true, spatial_scale, decoder_hidden,
// n_hidden_layers and block_size (absent or null: (1, 1)), and temporal_mode,
// enable_deformation and spatial_dims where present and not null. Throws
// TypeError for a configuration that is not an object or a size that is not
// a number, KeyError ("model configuration has no 'key'; available: [...]")
// for a missing key, ValueError for values out of range.
ModelConfig parse_model_config(const json::Value& config);

// ---------------------------------------------------------------- native profile

// The problems of a configuration outside the native profile, in the order of
// the checks: "model type '...'", "spatial_dims=N", "norm_mode=V",
// "deformation network", "temporal_mode='...'". Absent keys take the profile's
// defaults; values convert as Python's str(), int() and truth value do
// json.loads' values. Empty when the configuration fits. Throws TypeError
// when config is not an object, and the errors of int() (ValueError,
// TypeError) for spatial_dims or norm_mode.
std::vector<std::string> native_profile_problems(const json::Value& config);

// "Native V1 cannot interpret <problems joined by ', '>; this native-only
// build supports norm_mode=3 hash3d models only."
std::string native_profile_message(std::span<const std::string> problems);

// Throws ValueError(native_profile_message(...)) outside the profile.
void require_native_profile(const json::Value& config);

// ---------------------------------------------------------------- writing

// The mappings written from a network's settings: the configuration an
// encoder stores with each chunk, and the parameters a network publishes
// (its config_params). One writer serves every form, with the keys spelled
// once, in kNetworkParameters or in the writer.
enum class ConfigForm {
  // The native encoder's 22 entries: type, train_mode, n_bands, the xy_ and
  // t_ sizes, spatial_scale, decoder_hidden, n_hidden_layers, spatial_dims,
  // enable_deformation, ref_t_for_deformation, disable_temporal, block_size
  // ([bh, bw]) and temporal_mode.
  native_encoder,
  // The tensor backend's: type, train_mode, n_bands, the thirteen sizes,
  // spatial_dims, disable_temporal, block_size and temporal_mode; then the
  // ten code_ and t1d_ sizes of a latent temporal encoding, and
  // enable_deformation and ref_t_for_deformation when the deformation
  // network is on (what rebuilding the network needs beyond the rest).
  tensor_encoder,
  // A network's published parameters: n_output_dims and n_bands (both the
  // band count as the caller gives it), block_size, block_pixels,
  // decoder_output_dim, the thirteen sizes and spatial_dims (2 when the
  // caller has none), disable_temporal, temporal_mode (its text, "hash3d"
  // when the caller has none), then the latent sizes of a latent encoding.
  published,
};

// The values of a written configuration that are not the caller's own.
struct EncoderModelSettings {
  std::optional<double> norm_mode;  // the metadata's norm_mode (3 when absent); none when not a number
  bool enable_deformation = false;
  double ref_t_for_deformation = -1.0;
  bool disable_temporal = false;
  bool latent = false;              // the temporal encoding is "latent"
  std::int64_t block_h = 1;
  std::int64_t block_w = 1;
  std::int64_t output_dim = 0;      // the decoder's outputs per row (published)
};

// One entry of a written configuration. Without a value, the entry is the
// object the caller holds under that key, unchanged (or its text when
// as_text): for an encoder its train_mode (the requested mode, also after a
// fallback), n_bands from its metadata, and the caller's sizes and
// temporal_mode. When the caller holds nothing under the key, the entry is
// `fallback`, or left out without one.
struct ConfigEntry {
  std::string_view key;
  std::optional<json::Value> value;
  std::optional<json::Value> fallback = std::nullopt;
  bool as_text = false;
};

// The spatial input width of a coordinate system (a norm_mode): 2 when it
// equals 2 or 3 (the planar and pixel systems), else 3. The one rule, for
// the encoders and the readers.
int encoder_spatial_dims(std::optional<double> norm_mode);

// The entries of a form, in the order they are written.
std::vector<ConfigEntry> write_model_config(ConfigForm form, const EncoderModelSettings& settings);

// Throws ValueError unless norm_mode equals 3, which native training needs.
void require_native_training(const EncoderModelSettings& settings);

}  // namespace quorlib::field
