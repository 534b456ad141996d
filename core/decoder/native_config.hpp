// The model configuration as the native decoders read it: the "Native V1"
// profile (which layouts they can evaluate without changing their meaning)
// and the field sizes they build the network from.
//
// The profile rules are kept in one place: the Python-facing check converts a
// Python mapping's values into a NativeProfile with Python's own conversions,
// the decoders convert a JSON configuration with the same rules written for
// JSON values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field/field_layout.hpp"
#include "json/json.hpp"

namespace quorlib::decoder {

// The five values the profile looks at, already converted. The quoted and
// text forms are what the issue texts show.
struct NativeProfile {
  std::string type = "QRVANetwork";  // text form of "type"
  std::string type_quoted = "'QRVANetwork'";
  std::int64_t spatial_dims = 2;     // integer of "spatial_dims" (saturated)
  std::string spatial_dims_text = "2";
  std::optional<std::int64_t> norm_mode;  // integer of "norm_mode" when present and not null (saturated)
  std::string norm_mode_text;             // the value itself in text form
  bool deformation = false;               // truth value of "enable_deformation"
  std::string temporal_mode = "hash3d";
  std::string temporal_mode_quoted = "'hash3d'";
};

// Every issue, in the order of the checks: "model type '...'",
// "spatial_dims=N", "norm_mode=V", "deformation network",
// "temporal_mode='...'". Empty when the configuration fits.
std::vector<std::string> native_profile_issues(const NativeProfile& profile);

// "Native V1 cannot interpret <issues joined by ', '>; this native-only build
// supports norm_mode=3 hash3d models only."
std::string native_profile_message(std::span<const std::string> issues);

// Reads the profile values from a JSON model configuration with the rules of
// Python's str(), int() and truth value. Throws TypeError when config is not
// an object, and the conversion errors of int() (ValueError, TypeError).
NativeProfile native_profile_from_json(const json::Value& config);

// Throws ValueError(native_profile_message(...)) when the configuration is
// outside the profile.
void require_native_profile(const json::Value& config);

// The sizes of the field: n_bands (or n_output_dims), the xy_ and t_ grids,
// spatial_scale, decoder_hidden, n_hidden_layers, disable_temporal and
// block_size. Throws KeyError naming a missing key, TypeError / ValueError for
// values that are not numbers of the right kind.
field::FieldConfig field_config_from_json(const json::Value& config);

}  // namespace quorlib::decoder
