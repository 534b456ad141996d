// Rules of the one-call compression pipeline and of its configuration: which
// settings travel to the tiled encoder as per-run overrides, how a block size
// and a compound layout are normalised, where the container goes by default,
// and the schema (sections, keys, kinds, defaults) a configuration is checked
// against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace quorlib::pipeline {

// ---------------------------------------------------------------- overrides

// The configuration names whose values (when set) become the tiled encoder's
// per-run overrides, in the order they are handed over.
std::span<const std::string_view> tiled_param_keys();

inline constexpr double kDefaultLrHash = 0.005;
inline constexpr std::int64_t kDefaultBatchSize = 524288;

// The native trainers use one learning rate: an unset hash-grid rate follows
// the general one there, and takes kDefaultLrHash in every other mode.
bool lr_hash_follows_lr(std::string_view train_mode);

// Which configuration attribute gives the run's hash-grid learning rate:
// "lr_hash" when it is set, else "lr" where it follows the general rate,
// else none (empty: kDefaultLrHash).
std::string_view lr_hash_attribute(std::string_view train_mode, bool lr_hash_set);

// Where one argument of the tiled run that compress starts comes from.
enum class RunValue {
  kAttribute,  // the configuration attribute `attribute`
  kConstant,   // the integer `constant`
  kBlockSize,  // the configuration's block size, as a (rows, columns) tuple
  kLayout,     // the configuration's compound layout, resolved
  kOverrides,  // the per-run overrides
};
struct RunArgument {
  std::string_view name;
  RunValue from;
  std::string_view attribute = {};
  std::int64_t constant = 0;
};
// Every argument of the tiled run, in the order it is handed over. Without
// tiling the run is one tile in space and time: tile sizes -1, no time
// overlap.
std::span<const RunArgument> tiled_run_arguments(bool tiled);

// ---------------------------------------------------------------- block size

// A block size given as a sequence has one or two entries; any other count
// (checked as the entries are read, so a long iterable stops at the third) is
// a ValueError.
void check_block_size_count(std::size_t count);
// The entries a block size of `count` entries takes as (rows, columns): the
// one entry twice, or the two in order; check_block_size_count's error for
// any other count.
std::array<std::size_t, 2> block_size_entries(std::size_t count);

// ---------------------------------------------------------------- compound inputs

// Dataset modes (already lower-cased) read by the source layer from several
// files per frame rather than as a plain GeoTIFF series.
bool is_compound_mode(std::string_view lowered_mode);
// The two paired LAI/FPAR modes whose layout can be derived from a tile name.
bool is_velmira_mode(std::string_view lowered_mode);

// A tile name becomes a folder name below the input: it must be one path
// component (no "/" or "\", no "..", no NUL). ValueError otherwise.
void check_tile_name(std::string_view tile_name);

// The layout of the paired LAI and FPAR products of one tile: two variables
// under "LAI/<tile>" and "FPAR/<tile>", 73 bands per file, 5 days apart.
json::Object velmira_layout(std::string_view tile_name, double lai_scale, double fpar_scale);

// The error for a Velmira mode without tile name or layout; `mode_repr` is
// the configured mode as Python shows it.
std::string missing_tile_name_message(std::string_view mode_repr);
inline constexpr std::string_view kVelmiraScaleMessage = "Velmira data_scale requires [LAI scale, FPAR scale]";

// ---------------------------------------------------------------- output path

// Where the container goes when no output path is given: a regular file's
// path with its last suffix replaced by ".qrva"; anything else is taken as a
// folder, and the container goes inside it, named after it.
std::string default_output_path(std::string_view resolved_input, bool is_regular_file);

// ---------------------------------------------------------------- configuration schema

// What a configuration value may be. Every kind but kAny refuses booleans
// where numbers are expected (a YAML "yes" is not an epoch count).
enum class Kind {
  kText,      // str
  kPath,      // str or os.PathLike, kept as its text
  kBool,      // bool
  kInt,       // int
  kNumber,    // int or float
  kDate,      // a date, a datetime or a timestamp text
  kBlock,     // int, or a list of one or two ints
  kScale,     // a number, or a list of numbers (one per band or variable)
  kList,      // list (tuples are stored as lists)
  kMapping,   // dict
  kTileName,  // str or int, one path component
};

// The kind a value turned out to be at the boundary.
enum class ValueKind { kNone, kBool, kInt, kFloat, kText, kPath, kDate, kList, kMapping, kOther };

struct ConfigEntry {
  std::string_view section;
  std::string_view key;
  std::string_view attribute;  // the flat attribute name of the configuration object
  Kind kind;
  json::Value fallback;        // the value when the key is absent (null: unset)
  bool required = false;
};

// Section names in file order.
std::span<const std::string_view> config_sections();
// Every entry, sections in file order, keys in their order within a section.
std::span<const ConfigEntry> config_schema();
// The entry of a flat attribute name or of a section key; null when unknown.
const ConfigEntry* find_attribute(std::string_view attribute);
const ConfigEntry* find_key(std::string_view section, std::string_view key);

// ValueError for a section or key the schema does not know (the message
// names the known ones).
void check_section(std::string_view section);
const ConfigEntry& require_key(std::string_view section, std::string_view key);
// TypeError when a value of kind `got` (Python type name `type_name`) cannot
// be stored under the entry. None is accepted by every entry that is not
// required; it reads as the entry's fallback. `text` is the value of a text
// value: one that YAML left as text but that is meant as a number ("1e-3")
// makes the message name the form YAML reads as one.
void check_value(const ConfigEntry& entry, ValueKind got, std::string_view type_name, std::string_view text = {});
// The form of a number text that YAML reads as a float ("1e-3" gives
// "1.0e-3"); empty when `text` is no number with an exponent.
std::string yaml_number_form(std::string_view text);
// KeyError naming the first required key for which `present(section, key)`
// is false.
void check_required(const std::function<bool(std::string_view, std::string_view)>& present);

// "train.epochs": how messages name an entry.
std::string entry_name(const ConfigEntry& entry);

// The errors of a configuration's form, `type_name` being the Python type
// found: a whole that is no mapping, a section or key name that is no text
// (`what` "section" or "key"), and a section that is no mapping.
std::string config_not_mapping_message(std::string_view type_name);
std::string config_name_not_text_message(std::string_view what, std::string_view type_name);
std::string config_section_not_mapping_message(std::string_view section, std::string_view type_name);
// The errors of a configuration file: one YAML cannot read (`detail` is its
// parser's message), one that holds no mapping, and a configuration YAML
// cannot write.
std::string unreadable_config_message(std::string_view path, std::string_view detail);
std::string config_file_not_mapping_message(std::string_view path, std::string_view type_name);
std::string unwritable_config_message(std::string_view detail);

// Files larger than this are refused before they are parsed.
inline constexpr std::uint64_t kMaxConfigFileBytes = 4u << 20;

// ValueError naming the file when a configuration text is longer than
// kMaxConfigFileBytes or not UTF-8 (the message gives the first bad byte
// and its offset).
void check_config_text(std::string_view text, const std::string& path);
// The text of a configuration file: a regular file that check_config_text
// accepts (FileNotFoundError when missing).
std::string read_config_text(const std::string& path);
// Writes a configuration file atomically (temporary in the target folder,
// flushed, renamed over the target).
void write_config_text(const std::string& path, std::string_view text);

}  // namespace quorlib::pipeline
