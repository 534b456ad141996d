// The value rules of a run's settings and the checks the training backend
// adds: one table of accepted and refused values, with the messages' texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/settings.hpp"

namespace pipeline = quorlib::pipeline;
namespace json = quorlib::json;

namespace {

// The three ways a call to check_setting can end: it returns, throws ValueError for a value of the
// right kind that breaks the rule, or throws TypeError for a value of the wrong kind. For
// quantization_bit, 4 is a value error and the string "8" a type error.
enum class Outcome { ok, value_error, type_error };

// One row of the table. The message is compared only when a ValueError is caught, so a text given
// in a row with another outcome would go unread.
struct SettingCase {
  const char* name;
  json::Value value;
  Outcome outcome;
  const char* message = "";  // expected text, or a part of it
};

// Every ordered comparison with NaN is false, so a rule written only as "refuse if below 0" would
// let it through. The NaN rows guard against that.
const double kNan = std::numeric_limits<double>::quiet_NaN();
// Infinity is not refused everywhere: lr must be finite, while input_valid_range accepts minus
// infinity as its lower bound.
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Each row is checked by its own call, so no row depends on another setting's value. Failed
// expectations are not fatal here, so one run reports all the rows that disagree. The last row
// pins that a name without a rule is accepted whatever its value.
TEST(RunSettings, EachSettingOnItsOwn) {
  using O = Outcome;
  // The JSON kind of a value matters as much as its size. For epochs, 2.5 and true are type
  // errors, but 9.3e18 is a whole number just above the signed 64-bit limit of about 9.22e18 and
  // so a value error. In the only_tiles rows the inner pair is wrapped in json::Value so that the
  // outer braces mean a list holding one pair, not a copy of the pair itself.
  const std::vector<SettingCase> cases = {
      {"quantization_bit", 8, O::ok},
      {"quantization_bit", 32, O::ok},
      {"quantization_bit", 1e20, O::value_error,
       "quantization_bit must be 8 or 16 (integer weight codes) or 32 (half-precision weights), not 1e+20"},
      {"quantization_bit", 4, O::value_error},
      {"quantization_bit", "8", O::type_error},
      {"mask_mode", "static", O::ok},
      {"mask_mode", "no", O::ok},
      {"mask_mode", "Dynamic", O::value_error,
       "mask_mode must be one of 'dynamic', 'static' or 'no' (in lower case), not 'Dynamic'"},
      {"mask_mode", "dynamic-xor", O::value_error},
      {"temporal_mode", "latent", O::ok},
      {"temporal_mode", "hash4d", O::value_error,
       "temporal_mode must be 'hash3d' or 'latent' (in lower case), not 'hash4d'"},
      {"train_mode", "Native_CPU", O::ok},
      {"train_mode", "tcnn", O::ok},
      {"train_mode", "gpu", O::value_error, "(in any letter case), not 'gpu'"},
      {"train_dtype", "float32", O::ok},
      {"train_dtype", "FLOAT32", O::value_error},
      {"train_loss_type", "mse", O::ok},
      {"train_loss_type", "huber", O::value_error},
      {"residual_dtype", "int8", O::ok},
      {"residual_dtype", "float16", O::value_error},
      {"residual_threshold", 0.005, O::ok},
      {"residual_threshold", json::Array{0.1, 0.0}, O::ok},
      {"residual_threshold", json::Array{}, O::value_error,
       "residual_threshold must be a finite number of at least 0 or a non-empty list of such numbers (one per "
       "band), not []"},
      {"residual_threshold", kNan, O::value_error},
      {"residual_threshold", -0.1, O::value_error},
      {"residual_threshold", json::Array{0.1, "x"}, O::type_error},
      {"epochs", 1, O::ok},
      {"epochs", 0, O::value_error, "epochs must be an integer from 1 to 1000000, not 0"},
      {"epochs", 9.3e18, O::value_error},  // beyond 64 bits: no longer clamped
      {"epochs", 2.5, O::type_error},
      {"epochs", true, O::type_error},
      {"lr", 0.01, O::ok},
      {"lr", 0, O::value_error},
      {"lr", kInf, O::value_error, "lr must be a finite number greater than 0, not Infinity"},
      {"lr_hash", json::Value(), O::ok},  // unset
      {"batch_size", 0, O::value_error},
      {"imp_warmup_frac", 1.5, O::value_error},
      {"early_stop_ema_alpha", 0, O::value_error},
      {"xy_hash_size", 62, O::value_error},
      {"t_n_levels", 0, O::value_error},
      {"code_features_per_level", 2, O::ok},
      {"cords_norm_mode", 4, O::value_error},
      {"data_scale", 0.0001, O::ok},
      {"data_scale", json::Array{0.0001, 0.5}, O::ok},
      {"data_scale", kNan, O::value_error,
       "data_scale must be a finite number other than 0 or a non-empty list of such numbers (one per band), not NaN"},
      {"data_scale", 0, O::value_error},
      {"data_scale", json::Array{}, O::value_error},
      {"valid_range", json::Array{0, 1}, O::ok},
      {"input_valid_range", json::Array{-kInf, 1}, O::ok},
      {"valid_range", json::Array{1, 0}, O::value_error,
       "valid_range must be a pair [lo, hi] of numbers with lo <= hi, not [1, 0]"},
      {"input_valid_range", json::Array{kNan, 1}, O::value_error},
      {"valid_range", json::Array{0, 1, 2}, O::value_error},
      {"only_tiles", json::Array{json::Value(json::Array{0, 1})}, O::ok},
      {"only_tiles", json::Array{json::Value(json::Array{0, -1})}, O::value_error},
      {"only_tiles", json::Array{json::Value(json::Array{0})}, O::value_error},
      {"block_size", 2, O::ok},
      {"block_size", json::Array{2, 4}, O::ok},
      {"block_size", json::Array{0, 1}, O::value_error},
      {"gpu_mem_gb", -1, O::value_error},
      {"preview_max_dim", 0, O::value_error},
      {"no_such_setting", "anything", O::ok},
  };
  for (const SettingCase& c : cases) {
    // Several rows share a setting name, so the label adds the value as JSON to tell which row
    // failed.
    const std::string label = std::string(c.name) + " = " + json::dumps(c.value);
    try {
      pipeline::check_setting(c.name, c.value);
      // Reached only if the call returned. A row that expects an error but gets none fails here,
      // with no separate flag needed.
      EXPECT_EQ(c.outcome, Outcome::ok) << label;
    } catch (const quorlib::TypeError& e) {
      // The text of a TypeError is only printed on a mismatch, not compared. An exception of
      // another type is not caught in this loop and would end the test at that row.
      EXPECT_EQ(c.outcome, Outcome::type_error) << label << ": " << e.what();
    } catch (const quorlib::ValueError& e) {
      EXPECT_EQ(c.outcome, Outcome::value_error) << label << ": " << e.what();
      // A search for a part of the text, so a row may give only the telling end, as train_mode
      // "gpu" does with "(in any letter case), not 'gpu'".
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << label << ": " << e.what();
    }
  }
}

// Covers the optional arguments with which a caller gives the name and the value's text to show,
// and the lookup by schema entry.
TEST(RunSettings, NamesAndShownValues) {
  try {
    // Without the last argument 1e20 would be shown in the form 1e+20, as in the quantization_bit
    // row above. The caller's own spelling must appear in the message instead, and the rule is
    // still looked up by "epochs", not by the longer shown name.
    pipeline::check_setting("epochs", 1e20, "train.epochs", "100000000000000000000");
    // FAIL returns from the test, so the lookups below do not run if no error was thrown.
    FAIL();
  } catch (const quorlib::ValueError& e) {
    EXPECT_STREQ(e.what(), "train.epochs must be an integer from 1 to 1000000, not 100000000000000000000");
  }
  const pipeline::ConfigEntry* e = pipeline::find_attribute("mask_mode");
  // Must be the fatal form, since the pointer is dereferenced on the next line.
  ASSERT_NE(e, nullptr);
  // Checking through an entry keeps the strict letter case of mask_mode: "dynamic" is allowed,
  // "DYNAMIC" is not.
  EXPECT_THROW(pipeline::check_entry_setting(*e, "DYNAMIC"), quorlib::ValueError);
  // Every attribute of the schema that a rule names is checked under its own name.
  for (const char* attribute : {"quantization_bit", "input_valid_range", "train_mode", "epochs", "data_scale"}) {
    EXPECT_NE(pipeline::find_attribute(attribute), nullptr) << attribute;
    EXPECT_TRUE(pipeline::has_setting_rule(attribute)) << attribute;
  }
}

// Resolving ignores letter case and expands the short name: "TCNN" becomes "tcnn_cuda".
TEST(RunSettings, TrainModesResolve) {
  EXPECT_EQ(pipeline::resolved_train_mode(""), "native_wgpu");
  EXPECT_EQ(pipeline::resolved_train_mode("TCNN"), "tcnn_cuda");
  EXPECT_EQ(pipeline::resolved_train_mode("Native_CPU"), "native_cpu");
  // Both names end in "cuda", so the pair shows that the ending does not decide whether a mode is
  // native.
  EXPECT_TRUE(pipeline::is_native_mode("native_cuda"));
  EXPECT_FALSE(pipeline::is_native_mode("tcnn_cuda"));
}

// These rules concern combinations: a choice that one training backend refuses can be valid for
// another.
TEST(RunSettings, WhatEachBackendAllows) {
  struct Case {
    pipeline::BackendChoices choices;
    // Null means that the choices must be accepted; the loop branches on it before using the text.
    const char* refused;  // part of the message, or null
  };
  // Starts from the default choices, applies one change and returns the copy, so a row states only
  // what differs from the defaults.
  const auto with = [](auto change) {
    pipeline::BackendChoices c;
    change(c);
    return c;
  };
  // L1 loss, cords_norm_mode 2 and latent fields are each refused under the default backend, yet
  // accepted together once train_mode is tcnn_cuda. The last row shows the reverse: that backend
  // wants the loss name in its exact letter case, so "mse" fails there, while the default one
  // takes "mse_rrmse".
  const std::vector<Case> cases = {
      {with([](auto&) {}), nullptr},
      {with([](auto& c) { c.loss_type = "mse_rrmse"; }), nullptr},
      {with([](auto& c) { c.loss_type = "L1"; }), "train_loss_type must be 'MSE' or 'MSE_RRMSE' (in any letter case)"},
      {with([](auto& c) { c.cords_norm_mode = 2; }), "requires cords_norm_mode=3"},
      {with([](auto& c) { c.temporal_mode = "latent"; }), "builds 'hash3d' fields only, not temporal_mode 'latent'"},
      {with([](auto& c) { c.enable_deformation = true; }), "enable_deformation must be false"},
      {with([](auto& c) { c.train_mode = "tcnn_cuda"; c.loss_type = "L1"; c.cords_norm_mode = 2;
                          c.temporal_mode = "latent"; }), nullptr},
      {with([](auto& c) { c.train_mode = "tcnn_cuda"; c.loss_type = "mse"; }), "(in the letter case shown)"},
  };
  for (const Case& c : cases) {
    if (c.refused == nullptr) {
      EXPECT_NO_THROW(pipeline::check_backend_settings(c.choices)) << c.choices.loss_type;
      continue;
    }
    try {
      pipeline::check_backend_settings(c.choices);
      // Unlike FAIL, this records the failure and lets the loop go on to the remaining rows.
      ADD_FAILURE() << c.refused;
    } catch (const quorlib::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
    }
  }
}
