// The values a run's settings may take. A compression run is checked when it
// is set up, before any input is read or any chunk trained: each setting on
// its own (a configuration value when it is stored, an argument of the tiled
// encoder, an entry of its per-run overrides), then the combinations the
// chosen training backend allows. Readers of configurations stored inside
// containers keep their own lenient rules; these checks are for new runs only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "pipeline/pipeline.hpp"

namespace quorlib::pipeline {

// Checks `value` (in its JSON form; null is an unset setting and always
// passes) against the rule of the setting called `name`: a configuration's
// flat attribute, an argument of the tiled encoder or a per-run override key
// (the names agree; "valid_range" and "input_valid_range" are one setting).
// Names without a rule pass. `shown_name` names the setting in messages
// (default: `name`), `shown_value` is the value as the caller wrote it
// (default: its JSON text). A value of the wrong kind is a TypeError, one out
// of range a ValueError; both read "<name> must be <what is accepted>, not
// <value>", and texts list the accepted values and their letter case.
void check_setting(std::string_view name, const json::Value& value, std::string_view shown_name = {},
                   std::string_view shown_value = {});

// True when `name` has a rule.
bool has_setting_rule(std::string_view name);

// How much of a value the rule of a setting reads: the lists and mappings
// nested around its scalars (`depth`) and, per level, how many elements of a
// list it needs to see (`widths[level]`; a level past the end: all). Anything
// deeper or further cannot change the verdict once a container stands in for
// it and one element past the width is kept, so bindings convert no more of a
// value than this: a YAML file's aliases (one list repeated at every level)
// are never expanded past what the rule reads.
struct SettingShape {
  int depth = 0;
  std::vector<std::size_t> widths;
};

// The shape the rule of `name` reads (depth 0 for names without a rule).
SettingShape setting_shape(std::string_view name);

// check_setting for a configuration entry, named "section.key" in messages.
void check_entry_setting(const ConfigEntry& entry, const json::Value& value, std::string_view shown_value = {});

// The training mode a text selects: lower-cased, "tcnn" read as "tcnn_cuda",
// an empty text as the default "native_wgpu".
std::string resolved_train_mode(std::string_view train_mode);
// True for the modes that train on the native backend ("native_...").
bool is_native_mode(std::string_view resolved_mode);

// What the backend check reads of a run's resolved settings.
struct BackendChoices {
  std::string train_mode = "native_wgpu";  // as resolved_train_mode gives it
  std::string loss_type = "MSE";
  std::int64_t cords_norm_mode = 3;
  std::string temporal_mode = "hash3d";
  bool enable_deformation = false;
};

// The checks between settings that a run's backend adds: the native backend
// trains with loss "MSE" or "MSE_RRMSE" (any letter case), coordinate
// normalisation mode 3, the temporal mode "hash3d" and no deformation network;
// the tensor backend takes the loss names exactly as listed. ValueError
// naming the settings otherwise.
void check_backend_settings(const BackendChoices& choices);

}  // namespace quorlib::pipeline
