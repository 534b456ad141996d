/*
 * Decides whether one named setting holds an acceptable value, and whether the settings a training
 * backend reads fit together. A table of rules, built on first use, ties each name to a check and
 * to the shape of value that check reads; check_setting finds the rule, prepares the texts for
 * messages and runs the check, which returns quietly or throws. The checks are closures from small
 * factories or plain functions for nested lists, and they rely on wrong_kind and out_of_range
 * never returning. check_backend_settings stands apart from the table and needs a mode that
 * resolved_train_mode has already normalised.
 */
#include "pipeline/settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::pipeline {
namespace {

// How a setting appears in messages. The name is a view of the caller's text and the value an
// owned string, so a Shown must not outlive the check it is passed to.
struct Shown {
  std::string_view name;
  std::string value;
};

// integer_of ends in a call to this without returning a value, which is sound only while this
// function cannot return.
[[noreturn]] void wrong_kind(const Shown& s, std::string_view what) {
  throw TypeError(std::string(s.name) + " must be " + std::string(what) + ", not " + s.value);
}
[[noreturn]] void out_of_range(const Shown& s, std::string_view what) {
  throw ValueError(std::string(s.name) + " must be " + std::string(what) + ", not " + s.value);
}

using Check = std::function<void(const json::Value&, const Shown&)>;

// One row of the table: several spellings can share a check. The shape must cover as much of a
// value as the check looks at, because callers may convert no more than that.
struct Rule {
  std::vector<std::string> names;
  Check check;
  SettingShape shape{};  // scalars unless a row says otherwise
};

// A width for list levels where the check visits each element, so that nothing is cut off.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// ---------------------------------------------------------------- numbers

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// An integer's value; nothing for an integer beyond 64 bits (the binding
// hands those over as floats, which no rule accepts). TypeError for any
// other kind.
std::optional<std::int64_t> integer_of(const json::Value& v, const Shown& s, std::string_view what) {
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    const double d = v.as_double();
    // 9.2e18 lies just under 2^63 (about 9.223e18), so 1e19 comes back as nullopt and the caller
    // reports it as out of range. A float such as 3.0, and also NaN or infinity, falls through to
    // the TypeError.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) >= 9.2e18) return std::nullopt;
  }
  wrong_kind(s, what);
}

// With kNoLimit as the upper end the text drops it: (1, kNoLimit) reads "an integer of at least
// 1", (0, 3) reads "an integer from 0 to 3".
std::string range_text(std::int64_t lo, std::int64_t hi) {
  if (hi == kNoLimit) return "an integer of at least " + std::to_string(lo);
  return "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Both ends are accepted values. They are captured by copy because the closure lives on in the
// table after this call.
Check int_range(std::int64_t lo, std::int64_t hi) {
  return [lo, hi](const json::Value& v, const Shown& s) {
    const std::string what = range_text(lo, hi);
    const auto i = integer_of(v, s, what);
    // An empty i means an integer beyond 64 bits, refused even where hi is kNoLimit. That test has
    // to come first, since the others dereference i.
    if (!i || *i < lo || *i > hi) out_of_range(s, what);
  };
}

// The wording comes from the caller and is not derived from the list, so a change to one needs the
// same change to the other. For quantization_bit, 12 is a ValueError and the text "8" a TypeError.
Check int_choice(std::vector<std::int64_t> allowed, std::string what) {
  return [allowed = std::move(allowed), what = std::move(what)](const json::Value& v, const Shown& s) {
    const auto i = integer_of(v, s, what);
    if (!i || std::find(allowed.begin(), allowed.end(), *i) == allowed.end()) out_of_range(s, what);
  };
}

// Tests the kind only. NaN and infinity get through here and are left to the range test of the
// caller.
double number_of(const json::Value& v, const Shown& s, std::string_view what) {
  if (!v.is_number()) wrong_kind(s, what);
  return v.as_double();
}

// A finite number within the bounds; an open bound excludes its value.
struct NumberBounds {
  // The defaults leave both ends unbounded, so an empty NumberBounds asks only that the number is
  // finite, as ref_t_for_deformation does.
  double lo = -std::numeric_limits<double>::infinity();
  bool lo_open = false;
  double hi = std::numeric_limits<double>::infinity();
  bool hi_open = false;
};

bool within(double x, const NumberBounds& b) {
  // This must precede the comparisons: the default upper bound is infinity and closed, so infinity
  // would otherwise pass as equal to it.
  if (!std::isfinite(x)) return false;
  // With lo at 0, an open bound refuses 0.0 and a closed one takes it.
  if (b.lo_open ? !(x > b.lo) : !(x >= b.lo)) return false;
  if (b.hi_open ? !(x < b.hi) : !(x <= b.hi)) return false;
  return true;
}

// The bounds decide and the text only describes them, so both have to be edited together.
Check number(NumberBounds bounds, std::string what) {
  return [bounds, what = std::move(what)](const json::Value& v, const Shown& s) {
    if (!within(number_of(v, s, what), bounds)) out_of_range(s, what);
  };
}

// The order is lo, lo_open, hi, hi_open. Leaving out the upper pair keeps it unbounded.
const NumberBounds kPositive{0.0, true};
const NumberBounds kNonNegative{0.0, false};
const NumberBounds kFraction{0.0, false, 1.0, false};
constexpr const char* kPositiveText = "a finite number greater than 0";
constexpr const char* kNonNegativeText = "a finite number of at least 0";

// One number, or a non-empty list of them (one per band).
Check per_band_numbers(std::function<bool(double)> ok, std::string one) {
  // The same predicate judges a lone number and each list element. It has to refuse NaN and
  // infinity itself, because number_of does not.
  return [ok = std::move(ok), one = std::move(one)](const json::Value& v, const Shown& s) {
    const std::string what = one + " or a non-empty list of such numbers (one per band)";
    if (v.is_array()) {
      const json::Array& a = v.as_array();
      // An empty list is of the right kind but gives no value, hence a ValueError. The length is
      // not compared with the number of bands, which a check of one setting does not know.
      if (a.empty()) out_of_range(s, what);
      for (const json::Value& x : a)
        if (!ok(number_of(x, s, what))) out_of_range(s, what);
      return;
    }
    if (!ok(number_of(v, s, what))) out_of_range(s, what);
  };
}

// ---------------------------------------------------------------- texts

enum class LetterCase { exact, any };

// Joins with commas and puts "or" before the last name: 'dynamic', 'static' or 'no'.
std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += text::python_repr(names[i]);
  }
  return out;
}

std::string lowered(std::string_view t) {
  std::string out(t);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string case_note(std::span<const std::string_view> names, LetterCase letter_case) {
  if (letter_case == LetterCase::any) return "in any letter case";
  // A name counts as lower case when lowering leaves it unchanged, so digits do no harm: "int8"
  // qualifies, "MSE" does not and leads to "in the letter case shown".
  const bool lower = std::all_of(names.begin(), names.end(), [](std::string_view n) { return lowered(n) == n; });
  return lower ? "in lower case" : "in the letter case shown";
}

// Two names read well as "'int8' or 'int16'", so only other counts get "one of" in front.
std::string choice_text(std::span<const std::string_view> names, LetterCase letter_case) {
  return (names.size() == 2 ? "" : "one of ") + quoted_list(names) + " (" + case_note(names, letter_case) + ")";
}

bool is_choice(std::string_view t, std::span<const std::string_view> names, LetterCase letter_case) {
  const std::string l = lowered(t);
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
    return letter_case == LetterCase::exact ? n == t : lowered(n) == l;
  });
}

// The names are kept as views for as long as the table lives, so they must point at static text
// such as literals.
Check text_choice(std::vector<std::string_view> names, LetterCase letter_case) {
  return [names = std::move(names), letter_case](const json::Value& v, const Shown& s) {
    const std::string what = choice_text(names, letter_case);
    if (!v.is_string()) wrong_kind(s, "a text: " + what);
    if (!is_choice(v.as_string(), names, letter_case)) out_of_range(s, what);
  };
}

// "tcnn" is accepted as a short form here, and resolved_train_mode later turns it into
// "tcnn_cuda".
constexpr std::array<std::string_view, 5> kTrainModes = {"native_cpu", "native_wgpu", "native_cuda", "tcnn_cuda",
                                                         "tcnn"};
constexpr std::array<std::string_view, 8> kLossTypes = {"MSE", "MSE_REL", "MSE_REL03", "MSE_REL_B3_03",
                                                        "MSE_RRMSE", "L1", "MSE_SAM", "MSE_LAI_FPAR"};
// The part of kLossTypes that native modes take. The table accepts the longer list, and
// check_backend_settings narrows it once the mode is known.
constexpr std::array<std::string_view, 2> kNativeLossTypes = {"MSE", "MSE_RRMSE"};

// ---------------------------------------------------------------- shapes

void check_valid_range(const json::Value& v, const Shown& s) {
  const char* what = "a pair [lo, hi] of numbers with lo <= hi";
  if (!v.is_array()) wrong_kind(s, what);
  const json::Array& a = v.as_array();
  if (a.size() != 2) out_of_range(s, what);
  const double lo = number_of(a[0], s, what), hi = number_of(a[1], s, what);
  // NaN needs its own test because lo > hi is false whenever one side is NaN. Equal ends and
  // infinite ends pass, so [1, 1] is a valid range and [2, 1] is not.
  if (std::isnan(lo) || std::isnan(hi) || lo > hi) out_of_range(s, what);
}

// An empty outer list passes, since there is no pair to refuse. Something that is not a list is a
// TypeError, while a pair of the wrong length is a ValueError.
void check_tile_pairs(const json::Value& v, const Shown& s) {
  const char* what = "a list of [row, column] pairs of integers of at least 0";
  if (!v.is_array()) wrong_kind(s, what);
  for (const json::Value& p : v.as_array()) {
    if (!p.is_array()) wrong_kind(s, what);
    const json::Array& rc = p.as_array();
    if (rc.size() != 2) out_of_range(s, what);
    for (const json::Value& x : rc) {
      const auto i = integer_of(x, s, what);
      if (!i || *i < 0) out_of_range(s, what);
    }
  }
}

void check_block(const json::Value& v, const Shown& s) {
  const char* what = "an integer of at least 1 or a list of one or two such integers";
  const auto one = [&](const json::Value& x) {
    const auto i = integer_of(x, s, what);
    if (!i || *i < 1) out_of_range(s, what);
  };
  // Anything but a list is judged as a single integer, and integer_of raises the TypeError for
  // texts or fractions.
  if (!v.is_array()) return one(v);
  const json::Array& a = v.as_array();
  if (a.empty() || a.size() > 2) out_of_range(s, what);
  for (const json::Value& x : a) one(x);
}

// ---------------------------------------------------------------- the table

// The five sizes of a hash-grid family ("xy", "t", "code", "t1d").
void add_grid_rules(std::vector<Rule>& rules, std::string_view family) {
  // The names are put together at run time, "t" giving "t_hash_size", so a Rule has to own its
  // names and cannot hold views of them.
  const auto name = [&](const char* suffix) { return std::string(family) + suffix; };
  rules.push_back({{name("_hash_size")}, int_range(0, 61)});
  rules.push_back({{name("_base_resolution")}, number(kPositive, kPositiveText)});
  rules.push_back({{name("_n_levels")}, int_range(1, 64)});
  rules.push_back({{name("_per_level_scale")}, number(kPositive, kPositiveText)});
  rules.push_back({{name("_features_per_level")}, int_range(1, 64)});
}

// find_rule takes the first row that lists a name, so a name belongs in one row only; a second row
// for it would never be reached.
std::vector<Rule> build_table() {
  std::vector<Rule> r;
  const auto finite_nonzero = [](double x) { return std::isfinite(x) && x != 0.0; };
  const auto finite_nonnegative = [](double x) { return std::isfinite(x) && x >= 0.0; };

  // Saving.
  r.push_back({{"quantization_bit"},
               int_choice({8, 16, 32}, "8 or 16 (integer weight codes) or 32 (half-precision weights)")});
  r.push_back({{"mask_mode"}, text_choice({"dynamic", "static", "no"}, LetterCase::exact)});
  r.push_back({{"residual_dtype"}, text_choice({"int8", "int16"}, LetterCase::exact)});
  // The shape has depth 1 for the list form and full width because each band's number is checked.
  // A lone number fits in it as well.
  r.push_back({{"residual_threshold"}, per_band_numbers(finite_nonnegative, kNonNegativeText), {1, {kAll}}});
  r.push_back({{"preview_max_dim"}, int_range(1, kNoLimit)});

  // Values.
  r.push_back({{"data_scale"}, per_band_numbers(finite_nonzero, "a finite number other than 0"), {1, {kAll}}});
  // Width 2 is enough although the check counts elements: one element past the width is kept, so a
  // list of three still shows up as too long.
  r.push_back({{"valid_range", "input_valid_range"}, check_valid_range, {1, {2}}});
  r.push_back({{"n_bands"}, int_range(1, kNoLimit)});

  // Grid and planning.
  r.push_back({{"only_tiles"}, check_tile_pairs, {2, {kAll, 2}}});
  r.push_back({{"block_size"}, check_block, {1, {2}}});
  r.push_back({{"gpu_mem_gb"}, number(kPositive, kPositiveText)});

  // Model.
  r.push_back({{"temporal_mode"}, text_choice({"hash3d", "latent"}, LetterCase::exact)});
  for (const char* family : {"xy", "t", "code", "t1d"}) add_grid_rules(r, family);
  r.push_back({{"spatial_scale"}, number(kPositive, kPositiveText)});
  r.push_back({{"decoder_hidden"}, int_range(1, kNoLimit)});
  r.push_back({{"n_hidden_layers"}, int_range(0, 64)});
  r.push_back({{"ref_t_for_deformation"}, number({}, "a finite number")});
  r.push_back({{"cords_norm_mode"}, int_range(0, 3)});

  // Training.
  r.push_back({{"train_mode"}, text_choice(std::vector<std::string_view>(kTrainModes.begin(), kTrainModes.end()), LetterCase::any)});
  r.push_back({{"train_dtype"}, text_choice({"auto", "float16", "float32"}, LetterCase::exact)});
  r.push_back({{"train_loss_type"}, text_choice(std::vector<std::string_view>(kLossTypes.begin(), kLossTypes.end()), LetterCase::any)});
  r.push_back({{"epochs"}, int_range(1, 1'000'000)});
  r.push_back({{"lr", "lr_hash"}, number(kPositive, kPositiveText)});
  r.push_back({{"batch_size"}, int_range(1, std::numeric_limits<std::int32_t>::max())});
  r.push_back({{"early_stop_patience"}, int_range(0, kNoLimit)});
  r.push_back({{"early_stop_warmup_epochs"}, int_range(0, kNoLimit)});
  r.push_back({{"early_stop_min_delta_rel"}, number(kNonNegative, kNonNegativeText)});
  r.push_back({{"early_stop_ema_alpha"},
               number(NumberBounds{0.0, true, 1.0, false}, "a number greater than 0 and at most 1")});
  r.push_back({{"imp_alpha"}, number(kNonNegative, kNonNegativeText)});
  r.push_back({{"imp_warmup_frac"}, number(kFraction, "a number from 0 to 1")});
  r.push_back({{"imp_refresh_epochs"}, int_range(1, kNoLimit)});
  return r;
}

// The table is built once, on the first lookup, and not changed afterwards, so the returned
// pointer stays valid while the program runs. A null pointer means the name has no rule.
const Rule* find_rule(std::string_view name) {
  static const std::vector<Rule> table = build_table();
  for (const Rule& rule : table)
    if (std::find(rule.names.begin(), rule.names.end(), name) != rule.names.end()) return &rule;
  return nullptr;
}

std::string default_shown(const json::Value& v) {
  return v.is_string() ? text::python_repr(v.as_string()) : json::dumps(v);
}

}  // namespace

bool has_setting_rule(std::string_view name) { return find_rule(name) != nullptr; }

SettingShape setting_shape(std::string_view name) {
  const Rule* rule = find_rule(name);
  return rule != nullptr ? rule->shape : SettingShape{};
}

void check_setting(std::string_view name, const json::Value& value, std::string_view shown_name,
                   std::string_view shown_value) {
  // An unset setting passes before the lookup, so no check has to deal with null.
  if (value.is_null()) return;
  const Rule* rule = find_rule(name);
  if (rule == nullptr) return;
  // An empty text counts as not given, so a caller cannot ask for an empty name or value to be
  // shown.
  const Shown s{shown_name.empty() ? name : shown_name,
                shown_value.empty() ? default_shown(value) : std::string(shown_value)};
  rule->check(value, s);
}

void check_entry_setting(const ConfigEntry& entry, const json::Value& value, std::string_view shown_value) {
  // The attribute selects the rule, while the entry's name serves only for the message.
  check_setting(entry.attribute, value, entry_name(entry), shown_value);
}

std::string resolved_train_mode(std::string_view train_mode) {
  // Lowering comes first so that "TCNN" also matches the short form below. An unknown mode is
  // returned in lower case without an error, since the table is where it is refused.
  std::string mode = lowered(train_mode);
  if (mode.empty()) return "native_wgpu";
  if (mode == "tcnn") return "tcnn_cuda";
  return mode;
}

// The prefix is compared exactly, so the mode must already be in lower case.
bool is_native_mode(std::string_view resolved_mode) { return resolved_mode.starts_with("native_"); }

void check_backend_settings(const BackendChoices& c) {
  const std::string mode = text::python_repr(c.train_mode);
  // The tensor backend is held to the exact spelling: the table lets "mse" through in any letter
  // case, yet with "tcnn_cuda" it is refused here. No other choice is looked at on this path.
  if (!is_native_mode(c.train_mode)) {
    if (!is_choice(c.loss_type, kLossTypes, LetterCase::exact))
      throw ValueError("train_loss_type must be " + choice_text(kLossTypes, LetterCase::exact) + " for train_mode " +
                       mode + ", not " + text::python_repr(c.loss_type));
    return;
  }
  // The first test that fails throws, so a run with several conflicts is told of one at a time,
  // the loss before the others.
  if (!is_choice(c.loss_type, kNativeLossTypes, LetterCase::any))
    throw ValueError("train_loss_type must be " + choice_text(kNativeLossTypes, LetterCase::any) +
                     " for native training (train_mode " + mode + "), not " + text::python_repr(c.loss_type));
  if (c.cords_norm_mode != 3)
    throw ValueError("native training integration currently requires cords_norm_mode=3 (train_mode " + mode +
                     "), not " + std::to_string(c.cords_norm_mode));
  if (c.temporal_mode != "hash3d")
    throw ValueError("native training (train_mode " + mode + ") builds 'hash3d' fields only, not temporal_mode " +
                     text::python_repr(c.temporal_mode) + "; train_mode 'tcnn_cuda' builds the others");
  if (c.enable_deformation)
    throw ValueError("native training (train_mode " + mode +
                     ") builds no deformation network; enable_deformation must be false");
}

}  // namespace quorlib::pipeline
