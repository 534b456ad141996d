// The pipeline's rules: override keys, block-size counts, compound modes and
// layouts, default output paths, and the configuration schema against the
// sections the planner writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

#include "common/errors.hpp"
#include "pipeline/pipeline.hpp"
#include "planning/planner.hpp"

using namespace quorlib::pipeline;
namespace json = quorlib::json;

// The order counts as well as the names: the first, the 23rd and the last key are pinned. The size
// check is fatal because keys[22] is read after it.
TEST(PipelineKeys, FortyThreeUniqueNamesWithoutRatesOrTiling) {
  const auto keys = tiled_param_keys();
  ASSERT_EQ(keys.size(), 43u);
  EXPECT_EQ(keys.front(), "xy_hash_size");
  EXPECT_EQ(keys[22], "train_mode");
  EXPECT_EQ(keys.back(), "t1d_features_per_level");
  const std::set<std::string_view> unique(keys.begin(), keys.end());
  EXPECT_EQ(unique.size(), keys.size());
  for (const auto absent : {"lr_hash", "batch_size", "xy_tile_size", "block_size", "mask_mode"})
    EXPECT_EQ(unique.count(absent), 0u) << absent;
  // Every override name is an attribute of the configuration.
  for (const auto k : keys) EXPECT_NE(find_attribute(k), nullptr) << k;
}

// The test is on the exact prefix: "native_" alone passes, "Native_cpu" with a capital does not.
TEST(PipelineKeys, LrHashFollowsLrOnlyInNativeModes) {
  struct Case { const char* mode; bool follows; };
  for (const Case c : {Case{"native_wgpu", true}, Case{"native_cpu", true}, Case{"native_", true},
                       Case{"tcnn_cuda", false}, Case{"None", false}, Case{"", false}, Case{"Native_cpu", false}})
    EXPECT_EQ(lr_hash_follows_lr(c.mode), c.follows) << c.mode;
}

// A hash rate that was set wins in any mode. Without one, native modes fall back to lr, and for
// the rest the empty name says that there is no rate to read.
TEST(PipelineKeys, TheRunsHashGridRate) {
  struct Case { const char* mode; bool set; std::string_view attribute; };
  for (const Case c : {Case{"native_cpu", true, "lr_hash"}, Case{"tcnn_cuda", true, "lr_hash"},
                       Case{"native_wgpu", false, "lr"}, Case{"tcnn_cuda", false, ""}, Case{"", false, ""}})
    EXPECT_EQ(lr_hash_attribute(c.mode, c.set), c.attribute) << c.mode << " " << c.set;
}

// The tiled run's arguments: each once, read from configuration attributes,
// and without tiling only the tile sizes and the time overlap change.
TEST(PipelineKeys, TheTiledRunsArguments) {
  // The same argument list with tiling on and off. Both must have the same length and order, since
  // the loop compares them position by position.
  const auto tiled = tiled_run_arguments(true), one = tiled_run_arguments(false);
  ASSERT_EQ(tiled.size(), one.size());
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < tiled.size(); ++i) {
    const RunArgument &a = tiled[i], &b = one[i];
    // insert() reports false for a name already in the set, which is how a repeated argument is
    // found.
    EXPECT_TRUE(names.insert(a.name).second) << a.name;
    EXPECT_EQ(a.name, b.name);
    if (a.from == RunValue::kAttribute) {
      EXPECT_NE(find_attribute(a.attribute), nullptr) << a.attribute;
    }
    // Only these three change their source: attributes of the configuration when tiled, and
    // constants otherwise, -1 for the two tile sizes and 0 for the overlap.
    const bool sized = a.name == "xy_tile_size" || a.name == "t_tile_size" || a.name == "t_overlap";
    if (!sized) {
      EXPECT_EQ(a.from, b.from) << a.name;
      EXPECT_EQ(a.attribute, b.attribute) << a.name;
      continue;
    }
    EXPECT_EQ(a.from, RunValue::kAttribute) << a.name;
    EXPECT_EQ(b.from, RunValue::kConstant) << a.name;
    EXPECT_EQ(b.constant, a.name == "t_overlap" ? 0 : -1) << a.name;
  }
  EXPECT_EQ(tiled.size(), 22u);
  for (const auto special : {"block_size", "params_override", "layout"}) EXPECT_EQ(names.count(special), 1u) << special;
}

// The result holds, for each of the two axes, the position of the entry to use. A single entry
// serves both, {0, 0}; two entries are taken in turn, {0, 1}. Any other count is refused by both
// functions, an empty list included.
TEST(PipelineBlockSize, OneOrTwoEntries) {
  EXPECT_NO_THROW(check_block_size_count(1));
  EXPECT_NO_THROW(check_block_size_count(2));
  for (const std::size_t n : {0u, 3u, 7u}) {
    EXPECT_THROW(check_block_size_count(n), quorlib::ValueError) << n;
    EXPECT_THROW(block_size_entries(n), quorlib::ValueError) << n;
  }
  EXPECT_EQ(block_size_entries(1), (std::array<std::size_t, 2>{0, 0}));
  EXPECT_EQ(block_size_entries(2), (std::array<std::size_t, 2>{0, 1}));
}

TEST(PipelineCompound, ModesAndVelmiraLayout) {
  for (const auto m : {"dual_var_multiband", "velmira", "velmira_lai_fpar", "granule_reader"})
    EXPECT_TRUE(is_compound_mode(m)) << m;
  // Mode names are matched with their case, so "Velmira" is not one of them.
  for (const auto m : {"", "standard", "none", "Velmira"}) EXPECT_FALSE(is_compound_mode(m)) << m;
  EXPECT_TRUE(is_velmira_mode("velmira"));
  EXPECT_FALSE(is_velmira_mode("granule_reader"));

  const json::Object layout = velmira_layout("T1", 0.1, 0.004);
  // Compared as text, which fixes the order of the keys too. The tile name ends up as the last
  // folder of each subdir, and the scales go to LAI and FPAR in the order of the arguments.
  EXPECT_EQ(json::dumps(json::Value(layout)),
            R"({"variables": [{"name": "LAI", "subdir": "LAI/T1", "scale": 0.1}, )"
            R"({"name": "FPAR", "subdir": "FPAR/T1", "scale": 0.004}], "bands_per_file": 73, "step_days": 5})");
  EXPECT_EQ(missing_tile_name_message("'Velmira'"), "dataset_mode='Velmira' requires data.tile_name or data.layout");
}

// The name becomes part of a folder path, so a separator or ".." could lead out of the data
// folder. A dot inside a name, as in "a.b", is fine. velmira_layout has to refuse the same names,
// since it builds the paths.
TEST(PipelineCompound, TileNameIsOneComponent) {
  for (const auto ok : {"T1", "h18v04", "7", "a.b"}) EXPECT_NO_THROW(check_tile_name(ok)) << ok;
  for (const auto bad : {"a/b", "..", "../x", "x/..", "a\\b", "/abs"}) {
    EXPECT_THROW(check_tile_name(bad), quorlib::ValueError) << bad;
    EXPECT_THROW(velmira_layout(bad, 1.0, 1.0), quorlib::ValueError) << bad;
  }
  // The length is given because a view made from the bare literal would stop at the zero byte and
  // see just "a".
  EXPECT_THROW(check_tile_name(std::string_view("a\0b", 3)), quorlib::ValueError);
}

// A file's last extension is replaced, so "a.b.tiff" keeps "a.b", and a file without one simply
// gains the new ending. For a folder the output goes inside it under the folder's full name, and
// "s.v2" is not cut at its dot.
TEST(PipelineOutput, DefaultPathsForFilesAndFolders) {
  struct Case { const char* input; bool file; const char* out; };
  for (const Case c : {Case{"/d/cube.tif", true, "/d/cube.qrva"}, Case{"/d/cube", true, "/d/cube.qrva"},
                       Case{"/d/a.b.tiff", true, "/d/a.b.qrva"}, Case{"/d/series", false, "/d/series/series.qrva"},
                       Case{"/d/s.v2", false, "/d/s.v2/s.v2.qrva"}})
    EXPECT_EQ(default_output_path(c.input, c.file), c.out) << c.input;
}

TEST(PipelineSchema, HoldsEveryKeyThePlannerWritesInItsOrder) {
  for (const auto& section : quorlib::planning::config_copied_sections()) {
    // Starts below the first position so that an entry at index 0 passes the strict comparison.
    std::ptrdiff_t last = -1;
    const auto schema = config_schema();
    for (const auto key : section.keys) {
      const ConfigEntry* e = find_key(section.name, key);
      ASSERT_NE(e, nullptr) << section.name << "." << key;
      // The entry's index in the schema. This subtraction needs find_key to return a pointer into
      // the same array that config_schema shows, not to a copy.
      const std::ptrdiff_t at = e - schema.data();
      // Strictly greater, so the schema may hold other keys in between but must list the planner's
      // in the planner's order.
      EXPECT_GT(at, last) << section.name << "." << key;
      last = at;
    }
  }
  for (const auto& t : quorlib::planning::config_tiled_keys()) EXPECT_NE(find_key("tiled", t.key), nullptr) << t.key;
  // Attribute names are unique, so each flat attribute has one home.
  std::set<std::string_view> attrs;
  for (const auto& e : config_schema()) EXPECT_TRUE(attrs.insert(e.attribute).second) << e.attribute;
  // A key can differ from its attribute: "mode" in its section is train_mode as a flat attribute,
  // which keeps it apart from the run's own mode.
  EXPECT_EQ(find_attribute("train_mode")->key, "mode");
  EXPECT_EQ(find_attribute("tile_overlap")->key, "overlap");
  EXPECT_EQ(find_attribute("input_folder")->section, "paths");
}

TEST(PipelineSchema, UnknownSectionsKeysAndWrongKinds) {
  EXPECT_THROW(check_section("trian"), quorlib::ValueError);
  EXPECT_THROW(require_key("train", "epochz"), quorlib::ValueError);
  EXPECT_THROW(require_key("nope", "epochs"), quorlib::ValueError);
  EXPECT_EQ(require_key("train", "epochs").attribute, "epochs");

  struct Case { const char* section; const char* key; ValueKind got; bool ok; };
  // An integer passes for a number but not the reverse, and a boolean is no integer. None is
  // allowed for epochs and not for a required path. tile_name takes an integer because YAML reads
  // an unquoted 7 as one.
  for (const Case c : {Case{"train", "epochs", ValueKind::kInt, true}, Case{"train", "epochs", ValueKind::kFloat, false},
                       Case{"train", "epochs", ValueKind::kBool, false}, Case{"train", "epochs", ValueKind::kNone, true},
                       Case{"train", "lr", ValueKind::kInt, true}, Case{"train", "lr", ValueKind::kText, false},
                       Case{"train", "block_size", ValueKind::kList, true},
                       Case{"train", "block_size", ValueKind::kInt, true},
                       Case{"train", "block_size", ValueKind::kFloat, false},
                       Case{"data", "global_start_date", ValueKind::kText, true},
                       Case{"data", "global_start_date", ValueKind::kDate, true},
                       Case{"data", "global_start_date", ValueKind::kInt, false},
                       Case{"data", "layout", ValueKind::kList, false},
                       Case{"data", "tile_name", ValueKind::kInt, true},
                       Case{"tiled", "enabled", ValueKind::kInt, false},
                       Case{"paths", "input_path", ValueKind::kPath, true},
                       Case{"paths", "input_path", ValueKind::kNone, false},
                       Case{"paths", "output_model", ValueKind::kOther, false}}) {
    const ConfigEntry& e = require_key(c.section, c.key);
    if (c.ok)
      EXPECT_NO_THROW(check_value(e, c.got, "x")) << c.section << "." << c.key;
    else
      EXPECT_THROW(check_value(e, c.got, "x"), quorlib::TypeError) << c.section << "." << c.key;
  }
  try {
    // The entry supplies the dotted name and the expected kind; the last argument is only the type
    // name to print.
    check_value(require_key("train", "epochs"), ValueKind::kText, "str");
    FAIL();
  } catch (const quorlib::TypeError& e) {
    EXPECT_STREQ(e.what(), "configuration value train.epochs must be an integer, not str");
  }
}

// Number texts YAML leaves as texts: the message names the form it reads as
// a number; other texts, and entries that take no number, keep the plain one.
TEST(PipelineSchema, NumberTextsNameTheFormYamlReads) {
  struct Case { const char* key; const char* text; const char* form; };
  // YAML needs a dot in the mantissa and a sign in the exponent to see a number here, so the
  // suggestion adds what is lacking: "1E5" gains ".0" and "+", while ".5e-2" gets its leading
  // zero. An empty form means that no suggestion is expected, as for epochs, which takes an
  // integer.
  for (const Case c : {Case{"lr", "1e-3", "1.0e-3"}, Case{"lr", "1E5", "1.0e+5"}, Case{"lr", "-2.5e3", "-2.5e+3"},
                       Case{"lr", ".5e-2", "0.5e-2"}, Case{"lr", "fast", ""}, Case{"lr", "1e", ""},
                       Case{"lr", "e-3", ""}, Case{"lr", "1e-3x", ""}, Case{"epochs", "1e3", ""}}) {
    const std::string plain = std::string("configuration value train.") + c.key + " must be " +
                              (std::string(c.key) == "lr" ? "a number" : "an integer") + ", not str";
    // *c.form is the first character, zero for an empty form, and so picks the plain message.
    const std::string expected = *c.form ? plain + " ('" + c.text + "' is read as text by YAML; write it as " +
                                               c.form + ")"
                                         : plain;
    try {
      check_value(require_key("train", c.key), ValueKind::kText, "str", c.text);
      // Records the failure without leaving the test, so the remaining texts are still tried.
      ADD_FAILURE() << c.text;
    } catch (const quorlib::TypeError& e) {
      EXPECT_EQ(e.what(), expected) << c.text;
    }
  }
}

TEST(PipelineSchema, RequiredPaths) {
  // The function asks its callback whether a section and key are present. Answering yes to
  // everything must pass, and the second callback denies a single key to see it named in the
  // message.
  EXPECT_NO_THROW(check_required([](std::string_view, std::string_view) { return true; }));
  try {
    check_required([](std::string_view s, std::string_view k) { return !(s == "paths" && k == "output_model"); });
    FAIL();
  } catch (const quorlib::KeyError& e) {
    EXPECT_STREQ(e.what(), "configuration lacks required key paths.output_model");
  }
}

TEST(PipelineFiles, ConfigTextRoundTripAndLimits) {
  // The process id keeps test programs running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("quorlib_pipeline_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "c.yaml").string();
  write_config_text(path, "train:\n  epochs: 3\n");
  EXPECT_EQ(read_config_text(path), "train:\n  epochs: 3\n");
  // Shorter than the first text, so anything left over from it would show up in the next read.
  write_config_text(path, "x: 1\n");  // replaced whole
  EXPECT_EQ(read_config_text(path), "x: 1\n");
  {
    std::ofstream big(dir / "big.yaml", std::ios::binary);
    // One byte over the limit. The block closes the stream, so the whole file is on disk before it
    // is read.
    big << std::string(static_cast<std::size_t>(kMaxConfigFileBytes) + 1, '#');
  }
  EXPECT_THROW(read_config_text((dir / "big.yaml").string()), quorlib::ValueError);
  EXPECT_THROW(read_config_text((dir / "missing.yaml").string()), quorlib::Error);
  // A folder in place of a file must give an error too, not an empty text.
  EXPECT_THROW(read_config_text(dir.string()), quorlib::Error);
  std::filesystem::remove_all(dir);
}

TEST(PipelineSchema, TheMessagesOfAConfigurationsFormAndFile) {
  // The exact wording of the messages, built from a type name, a path or a parser's reason given
  // as text. The last two kinds in each group differ in what they quote: section names and paths
  // stand in quotes, type names do not.
  const std::pair<std::string, const char*> cases[] = {
      {config_not_mapping_message("list"), "a configuration is a mapping of sections, not list"},
      {config_name_not_text_message("section", "int"), "configuration section names must be texts, not int"},
      {config_name_not_text_message("key", "tuple"), "configuration key names must be texts, not tuple"},
      {config_section_not_mapping_message("train", "str"), "configuration section 'train' must be a mapping, not str"},
      {unreadable_config_message("/c.yaml", "bad tag"), "'/c.yaml' is not a readable configuration: bad tag"},
      {config_file_not_mapping_message("/c.yaml", "int"), "'/c.yaml' holds no configuration mapping (found int)"},
      {unwritable_config_message("cannot represent"), "the configuration cannot be written as YAML: cannot represent"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}
