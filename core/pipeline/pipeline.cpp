/*
 * Builds the configuration schema and the argument tables of the tiled run once, as function-local
 * statics, and answers questions about them with spans, pointers and messages. A value is checked
 * by finding its entry (by section and key, or by flat attribute name) and passing that entry to
 * check_value, which compares the kind found with the kind declared. The returned spans and
 * pointers refer to those statics, which are not changed after they are built, so callers may keep
 * them. The remaining functions are small rules without state: block sizes, tile names, output
 * paths, and the bounded reading and atomic writing of the configuration file.
 */
#include "pipeline/pipeline.hpp"

#include <array>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "field/model_config.hpp"
#include "io/atomic_file.hpp"
#include "io/file_io.hpp"
#include "io/paths.hpp"

namespace quorlib::pipeline {
namespace {

namespace param = field::network_param;

// The names of the network's parameters first..last, in their order.
void add_parameter_names(std::vector<std::string_view>& out, std::size_t first, std::size_t last) {
  // `last` is included, so the caller names the final parameter itself. The range is only
  // meaningful while the index constants follow the order of kNetworkParameters.
  for (std::size_t p = first; p <= last; ++p) out.push_back(field::kNetworkParameters[p].name);
}

// The network's thirteen sizes and its deformation and temporal switches,
// the training settings, then the temporal mode and the latent grids' sizes.
std::vector<std::string_view> build_tiled_param_keys() {
  // The vector holds views, not copies, so each name put in it must live as long as the program
  // does.
  std::vector<std::string_view> keys;
  add_parameter_names(keys, param::xy_hash_size, param::n_hidden_layers);
  keys.push_back(field::kNetworkParameters[param::enable_deformation].name);
  keys.push_back(field::kNetworkParameters[param::disable_temporal].name);
  // These are flat attribute names, not section keys: the schema's "mode" key under "train"
  // appears here as "train_mode", and "quantization_bit" comes from the "output" section.
  for (std::string_view k : {"quantization_bit", "epochs", "lr", "train_loss_type", "use_log", "force_zero_training",
                             "train_dtype", "train_mode", "early_stop", "early_stop_patience",
                             "early_stop_min_delta_rel", "early_stop_warmup_epochs", "early_stop_ema_alpha",
                             "importance_sampling", "imp_alpha", "imp_warmup_frac", "imp_refresh_epochs"})
    keys.push_back(k);
  keys.push_back(field::kNetworkParameters[param::temporal_mode].name);
  add_parameter_names(keys, param::code_hash_size, param::t1d_features_per_level);
  return keys;
}

// A section used in build_schema has to be listed here as well, since check_section consults this
// array and not the schema. Its order is also the one in which an error message receives the known
// names.
constexpr std::array<std::string_view, 6> kSections = {"project", "paths", "data", "train", "output", "tiled"};

// An empty `attribute` means that the flat name equals the key. Entries start as not required, and
// a default-constructed `fallback` stands for an unset value.
ConfigEntry entry(std::string_view section, std::string_view key, Kind kind, json::Value fallback = {},
                  std::string_view attribute = {}) {
  return ConfigEntry{section, key, attribute.empty() ? key : attribute, kind, std::move(fallback), false};
}

// Hash-grid families share one shape: hash size, base resolution, levels,
// per-level scale, features per level (the network's parameters from
// `first`).
void add_grid(std::vector<ConfigEntry>& out, std::string_view section, std::size_t first) {
  // The kinds pair by position with five consecutive network parameters starting at `first`:
  // `first + 0` is the hash size (an integer), `first + 1` the base resolution (a number), and so
  // on. Reordering either side would give a key the wrong kind.
  const std::array<Kind, 5> kinds = {Kind::kInt, Kind::kNumber, Kind::kInt, Kind::kNumber, Kind::kInt};
  for (std::size_t i = 0; i < kinds.size(); ++i)
    out.push_back(entry(section, field::kNetworkParameters[first + i].name, kinds[i]));
}

std::vector<ConfigEntry> build_schema() {
  // The order of these calls is visible outside: it is the order of config_schema, of the known
  // keys handed to require_key's message, and of the search for a missing required key.
  std::vector<ConfigEntry> s;
  // Flat attribute names share one namespace across sections and find_attribute returns the first
  // match, so general keys such as "name", "enabled" or "overlap" get a more specific attribute.
  s.push_back(entry("project", "name", Kind::kText, {}, "project_name"));
  s.push_back(entry("project", "description", Kind::kText));
  // entry() has no parameter for `required`, so the two mandatory paths are built as locals and
  // flagged before they are stored.
  ConfigEntry input = entry("paths", "input_path", Kind::kPath, {}, "input_folder");
  input.required = true;
  s.push_back(input);
  ConfigEntry output = entry("paths", "output_model", Kind::kPath);
  output.required = true;
  s.push_back(output);

  s.push_back(entry("data", "dataset_mode", Kind::kText));
  s.push_back(entry("data", "n_bands", Kind::kInt));
  s.push_back(entry("data", "global_start_date", Kind::kDate));
  s.push_back(entry("data", "global_end_date", Kind::kDate));
  s.push_back(entry("data", "data_scale", Kind::kScale));
  s.push_back(entry("data", "input_valid_range", Kind::kList));
  s.push_back(entry("data", "input_p99_removal", Kind::kBool, false));
  s.push_back(entry("data", "tile_name", Kind::kTileName));
  s.push_back(entry("data", "layout", Kind::kMapping));

  s.push_back(entry("train", "epochs", Kind::kInt));
  s.push_back(entry("train", "lr", Kind::kNumber));
  s.push_back(entry("train", "lr_hash", Kind::kNumber));
  s.push_back(entry("train", "batch_size", Kind::kInt));
  s.push_back(entry("train", "use_log", Kind::kBool));
  s.push_back(entry("train", "cords_norm_mode", Kind::kInt, 3));
  s.push_back(entry("train", "force_zero_training", Kind::kBool));
  s.push_back(entry("train", "mode", Kind::kText, {}, "train_mode"));
  s.push_back(entry("train", "train_dtype", Kind::kText));
  s.push_back(entry("train", "train_loss_type", Kind::kText));
  add_grid(s, "train", param::xy_hash_size);
  add_grid(s, "train", param::t_hash_size);
  s.push_back(entry("train", "spatial_scale", Kind::kNumber));
  s.push_back(entry("train", "decoder_hidden", Kind::kInt));
  s.push_back(entry("train", "n_hidden_layers", Kind::kInt));
  s.push_back(entry("train", "disable_temporal", Kind::kBool));
  // The fallback is already in list form, (1, 1) for rows and columns, although the kind also
  // admits a single integer.
  s.push_back(entry("train", "block_size", Kind::kBlock, json::Array{json::Value(1), json::Value(1)}));
  s.push_back(entry("train", "enable_deformation", Kind::kBool));
  s.push_back(entry("train", "early_stop", Kind::kBool));
  s.push_back(entry("train", "early_stop_patience", Kind::kInt));
  s.push_back(entry("train", "early_stop_min_delta_rel", Kind::kNumber));
  s.push_back(entry("train", "early_stop_warmup_epochs", Kind::kInt));
  s.push_back(entry("train", "early_stop_ema_alpha", Kind::kNumber));
  s.push_back(entry("train", "importance_sampling", Kind::kBool));
  s.push_back(entry("train", "imp_alpha", Kind::kNumber));
  s.push_back(entry("train", "imp_warmup_frac", Kind::kNumber));
  s.push_back(entry("train", "imp_refresh_epochs", Kind::kInt));
  s.push_back(entry("train", "temporal_mode", Kind::kText));
  add_grid(s, "train", param::code_hash_size);
  add_grid(s, "train", param::t1d_hash_size);

  s.push_back(entry("output", "quantization_bit", Kind::kInt, 8));
  s.push_back(entry("output", "mask_mode", Kind::kText, "dynamic"));
  s.push_back(entry("output", "out_dtype", Kind::kText));
  s.push_back(entry("output", "bake_preview", Kind::kBool, true));
  s.push_back(entry("output", "save_residuals", Kind::kBool, false));
  s.push_back(entry("output", "residual_threshold", Kind::kScale, 0.005));

  s.push_back(entry("tiled", "enabled", Kind::kBool, false, "tiled_enabled"));
  // The fallback of -1 equals the constant that tiled_run_arguments passes for an untiled run, so
  // enabling tiling without giving sizes still means one tile along these axes.
  s.push_back(entry("tiled", "xy_tile_size", Kind::kInt, -1));
  s.push_back(entry("tiled", "t_tile_size", Kind::kInt, -1));
  s.push_back(entry("tiled", "overlap", Kind::kInt, 0, "tile_overlap"));
  s.push_back(entry("tiled", "t_overlap", Kind::kInt, 0, "t_tile_overlap"));
  s.push_back(entry("tiled", "only_tiles", Kind::kList));
  s.push_back(entry("tiled", "prefetch_chunks", Kind::kBool, true));
  return s;
}

// The switch has no default, which lets a compiler that checks enum switches point out a Kind
// added without its text. The return after it covers values outside the enumeration.
const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::kText: return "a text";
    case Kind::kPath: return "a path text";
    case Kind::kBool: return "true or false";
    case Kind::kInt: return "an integer";
    case Kind::kNumber: return "a number";
    case Kind::kDate: return "a date or a timestamp text";
    case Kind::kBlock: return "an integer or a list of one or two integers";
    case Kind::kScale: return "a number or a list of numbers";
    case Kind::kList: return "a list";
    case Kind::kMapping: return "a mapping";
    case Kind::kTileName: return "a text or an integer";
  }
  return "a value";
}

// Only the outer kind is compared. A list passes for kBlock whatever its length or contents, a
// text passes for kDate without being parsed, and a float is refused for kInt even when it is
// whole, such as 3.0. Booleans have their own ValueKind, so they do not slip in as integers.
bool accepts(Kind kind, ValueKind got) {
  switch (kind) {
    case Kind::kText: return got == ValueKind::kText;
    case Kind::kPath: return got == ValueKind::kText || got == ValueKind::kPath;
    case Kind::kBool: return got == ValueKind::kBool;
    case Kind::kInt: return got == ValueKind::kInt;
    case Kind::kNumber: return got == ValueKind::kInt || got == ValueKind::kFloat;
    case Kind::kDate: return got == ValueKind::kDate || got == ValueKind::kText;
    case Kind::kBlock: return got == ValueKind::kInt || got == ValueKind::kList;
    case Kind::kScale: return got == ValueKind::kInt || got == ValueKind::kFloat || got == ValueKind::kList;
    case Kind::kList: return got == ValueKind::kList;
    case Kind::kMapping: return got == ValueKind::kMapping;
    case Kind::kTileName: return got == ValueKind::kText || got == ValueKind::kInt;
  }
  return false;
}

}  // namespace

// The list is built on the first call; initialisation of a local static is thread-safe in C++, so
// no lock is needed.
std::span<const std::string_view> tiled_param_keys() {
  static const std::vector<std::string_view> keys = build_tiled_param_keys();
  return keys;
}

bool lr_hash_follows_lr(std::string_view train_mode) { return train_mode.starts_with("native_"); }

// With "native_wgpu" and no lr_hash set, the result is "lr"; with a mode lacking the "native_"
// prefix it is empty, and an explicit lr_hash wins in both cases.
std::string_view lr_hash_attribute(std::string_view train_mode, bool lr_hash_set) {
  if (lr_hash_set) return "lr_hash";
  return lr_hash_follows_lr(train_mode) ? "lr" : "";
}

std::span<const RunArgument> tiled_run_arguments(bool tiled) {
  using V = RunValue;
  // Chooses between the configured attribute and a fixed value. For an untiled run a configured
  // t_tile_overlap of 4 is therefore ignored and t_overlap is handed over as the constant 0.
  const auto sized = [](std::string_view name, std::string_view attribute, std::int64_t untiled, bool on) {
    return on ? RunArgument{name, V::kAttribute, attribute} : RunArgument{name, V::kConstant, {}, untiled};
  };
  // Both variants come from this one list, so their names and order cannot drift apart; they
  // differ only in the rows made by `sized`. The spatial overlap is read from the configuration in
  // either case.
  const auto build = [&](bool on) {
    return std::vector<RunArgument>{
        {"input_path", V::kAttribute, "input_folder"},
        {"output_path", V::kAttribute, "output_model"},
        sized("xy_tile_size", "xy_tile_size", -1, on),
        sized("t_tile_size", "t_tile_size", -1, on),
        {"overlap", V::kAttribute, "tile_overlap"},
        sized("t_overlap", "t_tile_overlap", 0, on),
        {"block_size", V::kBlockSize},
        {"params_override", V::kOverrides},
        {"only_tiles", V::kAttribute, "only_tiles"},
        {"quantization_bit", V::kAttribute, "quantization_bit"},
        {"mask_mode", V::kAttribute, "mask_mode"},
        {"save_residuals", V::kAttribute, "save_residuals"},
        {"residual_threshold", V::kAttribute, "residual_threshold"},
        {"cords_norm_mode", V::kAttribute, "cords_norm_mode"},
        {"data_scale", V::kAttribute, "data_scale"},
        {"valid_range", V::kAttribute, "input_valid_range"},
        {"global_start_date", V::kAttribute, "global_start_date"},
        {"global_end_date", V::kAttribute, "global_end_date"},
        {"dataset_mode", V::kAttribute, "dataset_mode"},
        {"layout", V::kLayout},
        {"bake_preview", V::kAttribute, "bake_preview"},
        {"prefetch_chunks", V::kAttribute, "prefetch_chunks"},
    };
  };
  // Both tables are built on the first call whatever `tiled` is. They must not depend on that
  // argument, because later calls with the other value reuse them.
  static const std::vector<RunArgument> with_tiles = build(true), one_tile = build(false);
  return tiled ? with_tiles : one_tile;
}

void check_block_size_count(std::size_t count) {
  if (count == 0 || count > 2) throw ValueError("block_size must be an int or a 1-2 element sequence");
}

// Returns indices into the given sequence, not sizes: a count of 1 gives {0, 0}, so the single
// entry serves rows and columns, and a count of 2 gives {0, 1}. The check has to come first, since
// `count - 1` would wrap around for 0.
std::array<std::size_t, 2> block_size_entries(std::size_t count) {
  check_block_size_count(count);
  return {0, count - 1};
}

// Matching is exact and case-sensitive, so the caller lower-cases the mode beforehand. Both modes
// accepted by is_velmira_mode are listed here too; a new one belongs in both functions.
bool is_compound_mode(std::string_view m) {
  return m == "dual_var_multiband" || m == "velmira" || m == "velmira_lai_fpar" || m == "granule_reader";
}

bool is_velmira_mode(std::string_view m) { return m == "velmira" || m == "velmira_lai_fpar"; }

void check_tile_name(std::string_view name) {
  // ".." is refused anywhere in the name, so "a..b" fails as well as "..". Both slash forms are
  // refused on every platform, which keeps one configuration valid or invalid everywhere.
  const bool bad = name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
                   name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos;
  if (bad)
    throw ValueError("tile_name must be a single folder name without path separators or '..', not '" +
                     std::string(name) + "'");
}

// The name is checked before it is joined into a path. For tile "T1" the variables read from
// "LAI/T1" and "FPAR/T1", with LAI first, matching the order of the two scales.
json::Object velmira_layout(std::string_view tile_name, double lai_scale, double fpar_scale) {
  check_tile_name(tile_name);
  const auto variable = [&](std::string_view name, double scale) {
    return json::Object{{"name", std::string(name)},
                        {"subdir", std::string(name) + "/" + std::string(tile_name)},
                        {"scale", scale}};
  };
  // 73 bands at 5 days apart span 365 days, so one file covers one year without a leap day.
  return json::Object{{"variables", json::Array{variable("LAI", lai_scale), variable("FPAR", fpar_scale)}},
                      {"bands_per_file", 73},
                      {"step_days", 5}};
}

std::string missing_tile_name_message(std::string_view mode_repr) {
  return "dataset_mode=" + std::string(mode_repr) + " requires data.tile_name or data.layout";
}

// "/data/a.b.tif" as a regular file gives "/data/a.b.qrva", while the folder "/data/series" gives
// "/data/series/series.qrva". The caller supplies the file test, so nothing here touches the disk.
std::string default_output_path(std::string_view resolved_input, bool is_regular_file) {
  if (is_regular_file) return io::with_suffix(resolved_input, ".qrva");
  return io::join_path(resolved_input, std::string(io::file_name(resolved_input)) + ".qrva");
}

std::span<const std::string_view> config_sections() { return kSections; }

std::span<const ConfigEntry> config_schema() {
  // find_attribute and find_key return pointers into this vector; altering it after construction
  // could leave them dangling.
  static const std::vector<ConfigEntry> schema = build_schema();
  return schema;
}

// Searches flat names: "train_mode" is found here, whereas the same entry is reached through
// find_key as ("train", "mode"). Both scan linearly.
const ConfigEntry* find_attribute(std::string_view attribute) {
  for (const auto& e : config_schema())
    if (e.attribute == attribute) return &e;
  return nullptr;
}

const ConfigEntry* find_key(std::string_view section, std::string_view key) {
  for (const auto& e : config_schema())
    if (e.section == section && e.key == key) return &e;
  return nullptr;
}

void check_section(std::string_view section) {
  for (const auto s : kSections)
    if (s == section) return;
  throw ValueError(text::unknown_name_message("configuration section", section, "", kSections));
}

// The section is checked first, so a misspelt section is reported as such and not as an unknown
// key with an empty list of alternatives. The returned reference points into the static schema.
const ConfigEntry& require_key(std::string_view section, std::string_view key) {
  check_section(section);
  if (const ConfigEntry* e = find_key(section, key)) return *e;
  // The candidates are collected only on failure and limited to the one section, so the message
  // does not suggest keys that belong elsewhere.
  std::vector<std::string_view> known;
  for (const auto& e : config_schema())
    if (e.section == section) known.push_back(e.key);
  throw ValueError(text::unknown_name_message("configuration key", std::string(section) + "." + std::string(key),
                                             " in " + std::string(section), known));
}

std::string entry_name(const ConfigEntry& entry) { return std::string(entry.section) + "." + std::string(entry.key); }

// Walks the text once with a shared index: sign, whole digits, optional point and fraction, then
// the exponent. "1e-3" becomes "1.0e-3", and "-.5E2" becomes "-0.5e+2" through the filled-in zero,
// the lower-case "e" and the default plus sign.
std::string yaml_number_form(std::string_view text) {
  // YAML 1.1 reads a number with an exponent as a float only when its
  // mantissa has a decimal point and its exponent a sign: 1e-3 and 1.0e3
  // are texts, 1.0e-3 and 1.0e+3 numbers.
  std::size_t i = 0;
  std::string sign;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = std::string(1, text[i++]);
  // May consume nothing, which is no error at this point; the callers test the collected strings
  // for emptiness afterwards.
  const auto digits = [&](std::string& out) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') out += text[i++];
  };
  std::string whole, fraction, exponent;
  digits(whole);
  const bool point = i < text.size() && text[i] == '.';
  if (point) {
    ++i;
    digits(fraction);
  }
  // Rejects a mantissa without digits ("." or "e5") and a number without exponent ("12"). The
  // bounds test stands before the access to `text[i]`, which would otherwise read past the end for
  // "12".
  if ((whole.empty() && fraction.empty()) || i >= text.size() || (text[i] != 'e' && text[i] != 'E')) return {};
  ++i;
  char exp_sign = '+';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_sign = text[i++];
  digits(exponent);
  // An exponent without digits ("1e+") or characters left over ("1e3x") mean that the text is no
  // number, so no form is suggested.
  if (exponent.empty() || i != text.size()) return {};
  return sign + (whole.empty() ? "0" : whole) + "." + (fraction.empty() ? "0" : fraction) + "e" + exp_sign +
         exponent;
}

void check_value(const ConfigEntry& entry, ValueKind got, std::string_view type_name, std::string_view text) {
  // None has to be handled before accepts(), which admits it for no kind; otherwise an optional
  // key explicitly set to null would raise an error.
  if (got == ValueKind::kNone) {
    if (entry.required) throw TypeError("configuration value " + entry_name(entry) + " is required, not None");
    return;
  }
  if (!accepts(entry.kind, got)) {
    std::string message = "configuration value " + entry_name(entry) + " must be " + kind_text(entry.kind) +
                          ", not " + std::string(type_name);
    // The hint is added only where a float would be accepted, that is for kNumber and kScale.
    // "1e-3" for train.lr gets it; "1e3" for train.epochs does not, because the rewritten form
    // would be a float and be refused too.
    if (got == ValueKind::kText && accepts(entry.kind, ValueKind::kFloat))
      if (const std::string form = yaml_number_form(text); !form.empty())
        message += " ('" + std::string(text) + "' is read as text by YAML; write it as " + form + ")";
    throw TypeError(message);
  }
}

// Stops at the first absent key in schema order, so with both paths missing the error names
// paths.input_path.
void check_required(const std::function<bool(std::string_view, std::string_view)>& present) {
  for (const auto& e : config_schema())
    if (e.required && !present(e.section, e.key)) throw KeyError("configuration lacks required key " + entry_name(e));
}

std::string config_not_mapping_message(std::string_view type_name) {
  return "a configuration is a mapping of sections, not " + std::string(type_name);
}

std::string config_name_not_text_message(std::string_view what, std::string_view type_name) {
  return "configuration " + std::string(what) + " names must be texts, not " + std::string(type_name);
}

std::string config_section_not_mapping_message(std::string_view section, std::string_view type_name) {
  return "configuration section '" + std::string(section) + "' must be a mapping, not " + std::string(type_name);
}

std::string unreadable_config_message(std::string_view path, std::string_view detail) {
  std::string text = "'";
  text.append(path).append("' is not a readable configuration: ").append(detail);
  return text;
}

std::string config_file_not_mapping_message(std::string_view path, std::string_view type_name) {
  std::string text = "'";
  text.append(path).append("' holds no configuration mapping (found ").append(type_name).append(")");
  return text;
}

std::string unwritable_config_message(std::string_view detail) {
  return "the configuration cannot be written as YAML: " + std::string(detail);
}

// The length is tested first, so an oversized text is refused without being scanned.
void check_config_text(std::string_view text, const std::string& path) {
  if (text.size() > kMaxConfigFileBytes)
    throw ValueError("configuration file '" + path + "' is larger than " + std::to_string(kMaxConfigFileBytes) +
                     " bytes");
  // utf8_error_offset signals valid text by returning the text's size, hence the comparison; any
  // smaller value is the index of the offending byte.
  if (const std::size_t at = text::utf8_error_offset(text); at != text.size()) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Plain char may be signed, and a byte above 0x7f would then give a negative index into kHex.
    // As unsigned, 0xe9 splits into 14 and 9 and prints as "e9".
    const auto byte = static_cast<unsigned char>(text[at]);
    throw ValueError("configuration file '" + path + "' is not UTF-8 text (invalid byte 0x" + kHex[byte >> 4] +
                     kHex[byte & 15] + " at offset " + std::to_string(at) + ")");
  }
}

std::string read_config_text(const std::string& path) {
  // The size is taken from the open descriptor and not from the path, so it describes the same
  // file that is read even if the path is replaced meanwhile. The descriptor's owner closes it
  // when a later step throws.
  const io::UniqueFd fd = io::open_regular_file(path);
  const std::uint64_t size = io::file_size(fd.get(), path);
  const auto too_large = [&] {
    return ValueError("configuration file '" + path + "' is larger than " + std::to_string(kMaxConfigFileBytes) +
                      " bytes");
  };
  // Refusing here bounds the allocation below to the limit plus one byte.
  if (size > kMaxConfigFileBytes) throw too_large();
  // One byte more than announced tells a file that grew while it was read.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  // A file announced at exactly the limit that has since grown fills the extra byte, making `got`
  // the limit plus one, and is refused.
  const std::size_t got = io::read_full(fd.get(), std::as_writable_bytes(std::span(text)), path);
  if (got > kMaxConfigFileBytes) throw too_large();
  // Drops the unread tail of the buffer. Its NUL bytes are valid UTF-8, so check_config_text would
  // let them through as part of the configuration.
  text.resize(got);
  check_config_text(text, path);
  return text;
}

// commit() comes last because it puts the new file in place; if the write throws, it is not
// reached and the previous configuration stays as it was.
void write_config_text(const std::string& path, std::string_view text) {
  io::AtomicFile file(path);
  file.write(std::as_bytes(std::span(text.data(), text.size())));
  file.commit();
}

}  // namespace quorlib::pipeline
