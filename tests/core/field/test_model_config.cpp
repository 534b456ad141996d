// The model configuration codec: the network's parameters and the binding of
// a call to them, the read of a configuration, the native profile, and the
// configuration the native encoder writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "field/model_config.hpp"
#include "json/json.hpp"

namespace qf = quorlib::field;
using quorlib::json::loads;

namespace {

// Holds the model configuration codec to exact values, key orders and error texts. Most reading
// tests start from the JSON text below, add or remove entries, parse it and look at the resulting
// sizes or at the message thrown. Around them, other tests bind call arguments to the network's
// parameter list, check which configurations the native profile accepts, and compare the key lists
// the writer produces for its three forms. Several messages follow Python's wording and quoting,
// so a change of punctuation or check order is a failure here.
const char* kConfig = R"({"type": "QRVANetwork", "n_bands": 3, "xy_hash_size": 10, "xy_base_resolution": 8,
  "xy_n_levels": 5, "xy_per_level_scale": 1.6, "xy_features_per_level": 2, "t_hash_size": 10,
  "t_base_resolution": 4, "t_n_levels": 3, "t_per_level_scale": 1.5, "t_features_per_level": 2,
  "spatial_scale": 0.3, "decoder_hidden": 32, "n_hidden_layers": 2, "norm_mode": 3, "block_size": [1, 2]})";

// kConfig with entries added (or replaced: a later key wins in JSON objects).
std::string with(const std::string& extra) {
  std::string c = kConfig;
  // Cuts the closing brace to append more entries, so kConfig must end in exactly that character,
  // with no space or newline after it.
  c.pop_back();
  return c + ", " + extra + "}";
}

// kConfig without one key.
quorlib::json::Value without(std::string_view key) {
  quorlib::json::Value config = loads(kConfig);
  // Each call parses the text anew, so the erased key is gone only from this copy.
  config.as_object().erase(key);
  return config;
}

// The caller names the expected error type and the callable is deduced. An exception of another
// type is not caught and fails the test, so type and text are checked together.
template <class Error, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  // Matches none of the expected messages, so a call that does not throw fails with a readable
  // text.
  return "(no error)";
}

}  // namespace

// ---------------------------------------------------------------- network parameters

TEST(ModelConfigNetwork, ParametersAndDefaults) {
  ASSERT_EQ(qf::kNetworkParameters.size(), 30u);
  std::size_t required = 0;
  for (const qf::NetworkParameter& p : qf::kNetworkParameters) {
    if (p.required()) {
      // The pointer difference is the parameter's index. It must equal the number of required ones
      // seen so far, which rules out an optional parameter standing before a required one.
      EXPECT_EQ(required, static_cast<std::size_t>(&p - qf::kNetworkParameters.data())) << "required ones lead";
      ++required;
    } else {
      // Defaults are kept as JSON text, so each must parse by itself.
      EXPECT_NO_THROW(loads(p.default_json)) << p.name;
    }
  }
  EXPECT_EQ(required, 14u);
  // Both sides are parsed, so spacing in the stored text does not matter.
  EXPECT_EQ(loads(qf::kNetworkParameters[qf::network_param::block_size].default_json),
            loads("[1, 1]"));
  EXPECT_EQ(loads(qf::kNetworkParameters[qf::network_param::temporal_mode].default_json), loads(R"("hash3d")"));
  EXPECT_EQ(loads(qf::kNetworkParameters[qf::network_param::ref_t_for_deformation].default_json), loads("-1.0"));
}

TEST(ModelConfigNetwork, BindsPositionalKeywordAndDefault) {
  const std::vector<std::string> keywords = {"block_size", "n_hidden_layers"};
  // Thirteen positional values fill parameters 0 to 12; n_hidden_layers, the fourteenth and last
  // required one, comes by keyword.
  const qf::NetworkArguments a = qf::bind_network_arguments(13, keywords);
  EXPECT_EQ(a[0].kind, qf::ArgumentSource::positional);
  EXPECT_EQ(a[12].kind, qf::ArgumentSource::positional);
  EXPECT_EQ(a[12].index, 12u);
  EXPECT_EQ(a[qf::network_param::n_hidden_layers].kind, qf::ArgumentSource::keyword);
  // For a keyword the index is the place in the caller's keyword list, not in the parameter list:
  // n_hidden_layers was passed second, so 1. The kind must be read first to know which list the
  // index belongs to.
  EXPECT_EQ(a[qf::network_param::n_hidden_layers].index, 1u);
  EXPECT_EQ(a[qf::network_param::block_size].kind, qf::ArgumentSource::keyword);
  EXPECT_EQ(a[qf::network_param::block_size].index, 0u);
  EXPECT_EQ(a[qf::network_param::spatial_dims].kind, qf::ArgumentSource::default_value);
  // With 30 positional values nothing is left for keywords or defaults, and each index equals the
  // parameter's own.
  const qf::NetworkArguments all = qf::bind_network_arguments(30, {});
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].index, i);
}

// The positional count leaves out self, while the messages include it: 31 values read as "32 were
// given", and 14 required of 30 parameters read as "from 15 to 31".
struct CallCase {
  std::size_t n_positional;
  std::vector<std::string> keywords;
  std::string message;  // after "QRVANetworkTorch.__init__() "
};

class ModelConfigCallErrors : public testing::TestWithParam<CallCase> {};

TEST_P(ModelConfigCallErrors, AsPythonStatesThem) {
  const CallCase& c = GetParam();
  EXPECT_EQ(error_text<quorlib::TypeError>([&] { qf::bind_network_arguments(c.n_positional, c.keywords); }),
            "QRVANetworkTorch.__init__() " + c.message);
}

// Missing names are listed in parameter order: 11 values plus the keyword n_hidden_layers leave
// spatial_scale and decoder_hidden. The joining changes with the count: one name alone, two with
// "and", three with commas and a final "and". Keyword faults come before missing arguments too, as
// the row with no positional values shows, and the first faulty keyword is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelConfigCallErrors,
    testing::Values(
        CallCase{13, {}, "missing 1 required positional argument: 'n_hidden_layers'"},
        CallCase{12, {}, "missing 2 required positional arguments: 'decoder_hidden' and 'n_hidden_layers'"},
        CallCase{11, {"n_hidden_layers"}, "missing 2 required positional arguments: 'spatial_scale' and 'decoder_hidden'"},
        CallCase{11, {}, "missing 3 required positional arguments: 'spatial_scale', 'decoder_hidden', and 'n_hidden_layers'"},
        CallCase{31, {}, "takes from 15 to 31 positional arguments but 32 were given"},
        // Keywords are checked before the positional count, in their order.
        CallCase{31, {"bogus"}, "got an unexpected keyword argument 'bogus'"},
        CallCase{31, {"t1d_n_levels"}, "got multiple values for argument 't1d_n_levels'"},
        CallCase{2, {"xy_hash_size", "bogus"}, "got multiple values for argument 'xy_hash_size'"},
        CallCase{0, {"bogus", "n_output_dims"}, "got an unexpected keyword argument 'bogus'"},
        CallCase{14, {"self"}, "got an unexpected keyword argument 'self'"}));

// ---------------------------------------------------------------- reading

TEST(ModelConfigRead, FieldSizes) {
  const qf::ModelConfig m = qf::parse_model_config(loads(kConfig));
  const qf::FieldConfig& f = m.field;
  EXPECT_EQ(f.n_bands, 3);
  // block_size is [height, width], so [1, 2] is one row of two pixels.
  EXPECT_EQ(f.block_h, 1);
  EXPECT_EQ(f.block_w, 2);
  EXPECT_EQ(f.xy.n_levels, 5);
  EXPECT_EQ(f.xy.log2_hashmap_size, 10);
  EXPECT_DOUBLE_EQ(f.xy.per_level_scale, 1.6);
  EXPECT_DOUBLE_EQ(f.t.per_level_scale, 1.5);
  EXPECT_DOUBLE_EQ(f.spatial_scale, 0.3);
  EXPECT_EQ(f.decoder_hidden, 32);
  EXPECT_EQ(f.n_hidden_layers, 2);
  // This and the three checks below read keys that kConfig does not have, so they pin the
  // defaults.
  EXPECT_FALSE(f.disable_temporal);
  EXPECT_EQ(m.temporal_mode, "hash3d");
  EXPECT_FALSE(m.enable_deformation);
  EXPECT_EQ(m.spatial_dims, 2);
}

TEST(ModelConfigRead, LayoutChoices) {
  const qf::ModelConfig m = qf::parse_model_config(
      loads(with(R"("temporal_mode": "latent", "enable_deformation": "no", "spatial_dims": 3.9)")));
  EXPECT_EQ(m.temporal_mode, "latent");
  EXPECT_TRUE(m.enable_deformation);  // a non-empty text is true
  // 3.9 is cut to 3, not rounded to 4.
  EXPECT_EQ(m.spatial_dims, 3);
  // For these three keys null means the same as leaving the key out: it gives the default and no
  // type error.
  const qf::ModelConfig nulls =
      qf::parse_model_config(loads(with(R"("temporal_mode": null, "spatial_dims": null, "block_size": null)")));
  EXPECT_EQ(nulls.temporal_mode, "hash3d");
  EXPECT_EQ(nulls.spatial_dims, 2);
  EXPECT_EQ(nulls.field.block_h, 1);
  EXPECT_EQ(nulls.field.block_w, 1);
  EXPECT_EQ(qf::parse_model_config(without("block_size")).field.block_w, 1);
}

TEST(ModelConfigRead, BandsUnderEitherName) {
  quorlib::json::Value config = without("n_bands");
  // With n_bands gone, the count is taken from n_output_dims; the last check shows that this is
  // only a fallback.
  config.as_object().set("n_output_dims", 7);
  EXPECT_EQ(qf::parse_model_config(config).field.n_bands, 7);
  // n_bands wins where both are present.
  EXPECT_EQ(qf::parse_model_config(loads(with(R"("n_output_dims": 7)"))).field.n_bands, 3);
}

TEST(ModelConfigRead, TemporalGridNotReadWhenDropped) {
  quorlib::json::Value config = without("t_hash_size");
  EXPECT_THROW(qf::parse_model_config(config), quorlib::KeyError);
  // The same configuration, still without t_hash_size, now reads, because the temporal keys are
  // not required once the grid is dropped.
  config.as_object().set("disable_temporal", true);
  EXPECT_TRUE(qf::parse_model_config(config).field.disable_temporal);
}

TEST(ModelConfigRead, MissingKeyNamesItAndTheKeysThereAre) {
  // The error names the first absent key in reading order, so the order is part of the contract:
  // band count, then xy_hash_size, then xy_base_resolution.
  EXPECT_EQ(error_text<quorlib::KeyError>([] { qf::parse_model_config(loads(R"({"n_bands": 3})")); }),
            "model configuration has no 'xy_hash_size'; available: ['n_bands']");
  EXPECT_EQ(error_text<quorlib::KeyError>(
                [] { qf::parse_model_config(loads(R"({"n_bands": 3, "xy_hash_size": 12})")); }),
            "model configuration has no 'xy_base_resolution'; available: ['n_bands', 'xy_hash_size']");
  // A key holding an apostrophe is shown in double quotes, as Python's repr does. The band count
  // is the one lookup with two accepted names, and the message gives both.
  EXPECT_EQ(error_text<quorlib::KeyError>([] { qf::parse_model_config(loads(R"({"it's": 1})")); }),
            "model configuration has no 'n_bands' (nor 'n_output_dims'); available: [\"it's\"]");
}

// The entry is JSON text that with() appends to kConfig. Where kConfig already has the key, the
// test relies on the later one winning.
struct BadValue {
  std::string entry;
  std::string message;
};

class ModelConfigBadValues : public testing::TestWithParam<BadValue> {};

TEST_P(ModelConfigBadValues, Refused) {
  const BadValue& c = GetParam();
  // Caught as the common base class, so only the message is compared, not the exact error type.
  EXPECT_EQ(error_text<quorlib::Error>([&] { qf::parse_model_config(loads(with(c.entry))); }), c.message);
}

// Numbers given as text are refused, even "32", unlike in the native profile check, where "3"
// passes. 1e30 is a valid JSON number but does not fit the integer. For block_size a wrong shape
// is reported before its elements are looked at, and a bad element is named by its index.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelConfigBadValues,
    testing::Values(BadValue{R"("decoder_hidden": 0)", "decoder_hidden must be positive"},
                    BadValue{R"("decoder_hidden": -3)", "decoder_hidden must be positive"},
                    BadValue{R"("n_hidden_layers": -1)", "n_hidden_layers must not be negative"},
                    BadValue{R"("decoder_hidden": "32")", "decoder_hidden must be a number, not str"},
                    BadValue{R"("xy_base_resolution": [8])", "xy_base_resolution must be a number, not list"},
                    BadValue{R"("n_bands": 1e30)", "n_bands is out of range"},
                    BadValue{R"("block_size": [2])", "block_size must be a list of two integers"},
                    BadValue{R"("block_size": 2)", "block_size must be a list of two integers"},
                    BadValue{R"("block_size": [2, "3"])", "block_size[1] must be a number, not str"}));

TEST(ModelConfigRead, NotAnObject) {
  EXPECT_EQ(error_text<quorlib::TypeError>([] { qf::parse_model_config(loads("[]")); }),
            "model configuration must be a JSON object, not list");
}

// ---------------------------------------------------------------- native profile

TEST(ModelConfigProfile, ProblemsOfJsonConfigurations) {
  // Returns an empty text when the profile accepts the configuration. Only ValueError is caught,
  // so the cases that raise TypeError go through error_text instead.
  const auto message = [](const std::string& json) -> std::string {
    try {
      qf::require_native_profile(loads(json));
    } catch (const quorlib::ValueError& e) {
      return e.what();
    }
    return "";
  };
  // Absent keys count as the supported values, so an empty configuration passes.
  EXPECT_EQ(message("{}"), "");
  EXPECT_EQ(message(kConfig), "");
  // Values are converted before they are compared: "3" and 2.0 become integers, and 0 is false for
  // the deformation switch.
  EXPECT_EQ(message(R"({"norm_mode": "3", "spatial_dims": 2.0, "enable_deformation": 0})"), "");
  // A null norm_mode passes, but a null spatial_dims raises a TypeError, as checked further down.
  EXPECT_EQ(message(R"({"norm_mode": null, "spatial_dims": "2", "temporal_mode": "hash3d"})"), "");
  // Problems are joined in check order, not in the order of the keys. norm_mode is printed as
  // written, 2.0, while spatial_dims is printed after conversion, which is why 3.0 shows as 3
  // below.
  EXPECT_EQ(message(R"({"spatial_dims": 3, "temporal_mode": "latent", "norm_mode": 2.0})"),
            "Native V1 cannot interpret spatial_dims=3, norm_mode=2.0, temporal_mode='latent'; this native-only "
            "build supports norm_mode=3 hash3d models only.");
  // The text "false" is not empty and so counts as true, which reports a deformation network.
  EXPECT_EQ(message(R"({"type": "it's", "enable_deformation": "false"})"),
            "Native V1 cannot interpret model type \"it's\", deformation network; this native-only build supports "
            "norm_mode=3 hash3d models only.");
  EXPECT_EQ(message(R"({"type": null, "spatial_dims": 3.0})"),
            "Native V1 cannot interpret model type 'None', spatial_dims=3; this native-only build supports "
            "norm_mode=3 hash3d models only.");
  // A text that is no number raises the conversion's own message in place of the list of problems.
  EXPECT_EQ(message(R"({"spatial_dims": "two"})"), "invalid literal for int() with base 10: 'two'");
  // Python's int() ignores outer spaces and allows single underscores between digits, so " 1_0 "
  // is 10.
  EXPECT_EQ(message(R"({"spatial_dims": " 1_0 "})"),
            "Native V1 cannot interpret spatial_dims=10; this native-only build supports norm_mode=3 hash3d models "
            "only.");
  EXPECT_EQ(error_text<quorlib::TypeError>([] { qf::native_profile_problems(loads(R"({"norm_mode": [3]})")); }),
            "int() argument must be a string, a bytes-like object or a real number, not 'list'");
  EXPECT_EQ(error_text<quorlib::TypeError>([] { qf::native_profile_problems(loads(R"({"spatial_dims": null})")); }),
            "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
  // The parser accepts the bare token NaN, so the failure comes from the conversion to an integer.
  EXPECT_EQ(error_text<quorlib::ValueError>([] { qf::native_profile_problems(loads(R"({"norm_mode": NaN})")); }),
            "cannot convert float NaN to integer");
}

TEST(ModelConfigProfile, ProblemsInCheckOrder) {
  // The keys are given in the reverse of the check order, so the result cannot just follow the
  // input. The list [0] is true because it is not empty, and the number 1 is shown as the text
  // '1'.
  const std::vector<std::string> problems = qf::native_profile_problems(
      loads(R"({"temporal_mode": 1, "enable_deformation": [0], "norm_mode": 2, "spatial_dims": 1, "type": "x"})"));
  EXPECT_EQ(problems, (std::vector<std::string>{"model type 'x'", "spatial_dims=1", "norm_mode=2",
                                                "deformation network", "temporal_mode='1'"}));
}

TEST(ModelConfigProfile, KeysTheBindingsConvert) {
  std::vector<std::string_view> names;
  for (const qf::ConfigKey& k : qf::native_profile_keys()) names.push_back(k.name);
  // The same order in which the problems are reported.
  EXPECT_EQ(names, (std::vector<std::string_view>{"type", "norm_mode", "spatial_dims", "enable_deformation",
                                                  "temporal_mode"}));
  // Every key the read looks at is listed for conversion: a configuration
  // holding only those keys reads as the full one does.
  const quorlib::json::Value full = loads(kConfig);
  quorlib::json::Object only;
  // Copies only the listed keys that kConfig has; listed ones it lacks are skipped, as they are in
  // the full configuration.
  for (const qf::ConfigKey& k : qf::model_config_keys())
    if (const quorlib::json::Value* v = full.as_object().find(k.name)) only.set(std::string(k.name), *v);
  // If a required key were not listed, this read would throw a KeyError; block_w of 2 also shows
  // that the optional block_size was carried over, since its default is 1.
  EXPECT_EQ(qf::parse_model_config(quorlib::json::Value(only)).field.block_w, 2);
  EXPECT_EQ(qf::parse_model_config(quorlib::json::Value(only)).field.xy.base_resolution, 8.0);
}

// ---------------------------------------------------------------- writing

namespace {

// Keeps the order of the entries, because the tests compare key order as well as the set of keys.
std::vector<std::string_view> keys_of(const std::vector<qf::ConfigEntry>& entries) {
  std::vector<std::string_view> keys;
  for (const qf::ConfigEntry& e : entries) keys.push_back(e.key);
  return keys;
}

// The 13 size keys appear as one unbroken run in the three written forms, so the expected lists
// share them.
const std::vector<std::string_view> kSizes{
    "xy_hash_size",      "xy_base_resolution", "xy_n_levels",          "xy_per_level_scale", "xy_features_per_level",
    "t_hash_size",       "t_base_resolution",  "t_n_levels",           "t_per_level_scale",  "t_features_per_level",
    "spatial_scale",     "decoder_hidden",     "n_hidden_layers"};
// The 10 keys that the tensor and published forms add when the latent setting is on.
const std::vector<std::string_view> kLatent{
    "code_hash_size", "code_base_resolution", "code_n_levels", "code_per_level_scale", "code_features_per_level",
    "t1d_hash_size",  "t1d_base_resolution",  "t1d_n_levels",  "t1d_per_level_scale",  "t1d_features_per_level"};

// Appends the parts in the order given, without sorting or removing duplicates, so a key written
// twice would show up as a mismatch.
std::vector<std::string_view> joined(std::initializer_list<std::vector<std::string_view>> parts) {
  std::vector<std::string_view> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(ModelConfigWrite, TheEncodersTwentyTwoKeysInOrder) {
  // Values differ from the defaults where it helps, so a setting that the writer dropped would be
  // noticed.
  qf::EncoderModelSettings s;
  s.norm_mode = 3.0;
  s.enable_deformation = true;
  s.ref_t_for_deformation = 0.25;
  s.block_h = 2;
  s.block_w = 3;
  const std::vector<qf::ConfigEntry> entries = qf::write_model_config(qf::ConfigForm::native_encoder, s);
  // An entry without a value is one the writer leaves for its caller to fill in: train_mode,
  // n_bands, the 13 sizes and temporal_mode, 16 of the 22. The other six come from the settings or
  // are fixed.
  std::vector<std::string_view> callers;
  for (const qf::ConfigEntry& e : entries)
    if (!e.value) callers.push_back(e.key);
  EXPECT_EQ(keys_of(entries), joined({{"type", "train_mode", "n_bands"}, kSizes,
                                      {"spatial_dims", "enable_deformation", "ref_t_for_deformation",
                                       "disable_temporal", "block_size", "temporal_mode"}}));
  EXPECT_EQ(callers.size(), 16u);
  EXPECT_EQ(callers.front(), "train_mode");
  EXPECT_EQ(callers.back(), "temporal_mode");
  // Dereferences the entry's value, so it may be asked only for keys the writer fills in itself.
  // An unknown key gives a null value, which equals none of the expected ones.
  const auto value = [&](std::string_view key) {
    for (const qf::ConfigEntry& e : entries)
      if (e.key == key) return *e.value;
    return quorlib::json::Value();
  };
  EXPECT_EQ(value("type"), loads(R"("QRVANetwork")"));
  // Derived from norm_mode 3, not set directly.
  EXPECT_EQ(value("spatial_dims"), loads("2"));
  EXPECT_EQ(value("enable_deformation"), loads("true"));
  EXPECT_EQ(value("ref_t_for_deformation"), loads("0.25"));
  EXPECT_EQ(value("disable_temporal"), loads("false"));
  EXPECT_EQ(value("block_size"), loads("[2, 3]"));
  EXPECT_NO_THROW(qf::require_native_training(s));
}

// The tensor backend's configuration and a network's published parameters
// come from the same writer: the same spelling, the same spatial_dims rule.
TEST(ModelConfigWrite, TheTensorBackendsAndThePublishedForms) {
  qf::EncoderModelSettings s;
  s.norm_mode = 0.0;
  s.block_h = 2;
  s.block_w = 3;
  s.output_dim = 24;
  const auto tensor = qf::write_model_config(qf::ConfigForm::tensor_encoder, s);
  EXPECT_EQ(keys_of(tensor), joined({{"type", "train_mode", "n_bands"}, kSizes,
                                     {"spatial_dims", "disable_temporal", "block_size", "temporal_mode"}}));
  // Index 16 is spatial_dims, after 3 leading keys and 13 sizes. A norm_mode of 0 gives 3
  // dimensions.
  EXPECT_EQ(*tensor[16].value, loads("3"));
  // The same settings object is changed and written again: the latent keys and then the
  // deformation pair follow the earlier keys, whose order stays as it was.
  s.latent = true;
  s.enable_deformation = true;
  const auto rebuilt = qf::write_model_config(qf::ConfigForm::tensor_encoder, s);
  EXPECT_EQ(keys_of(rebuilt), joined({keys_of(tensor), kLatent, {"enable_deformation", "ref_t_for_deformation"}}));
  // The last two entries are the deformation switch, which is filled in, and the reference time,
  // which is not.
  EXPECT_EQ(*rebuilt[rebuilt.size() - 2].value, loads("true"));
  EXPECT_FALSE(rebuilt.back().value);  // the caller's reference time

  const auto published = qf::write_model_config(qf::ConfigForm::published, s);
  // This form has no type, train_mode or deformation keys, although deformation is still switched
  // on in the settings.
  EXPECT_EQ(keys_of(published),
            joined({{"n_output_dims", "n_bands", "block_size", "block_pixels", "decoder_output_dim"}, kSizes,
                    {"spatial_dims", "disable_temporal", "temporal_mode"}, kLatent}));
  EXPECT_EQ(*published[2].value, loads("[2, 3]"));
  // block_pixels is 2 x 3 = 6, and decoder_output_dim below is the output_dim set above.
  EXPECT_EQ(*published[3].value, loads("6"));
  EXPECT_EQ(*published[4].value, loads("24"));
  // Five leading keys and 13 sizes put spatial_dims at index 18. Here it is not derived from
  // norm_mode: the caller supplies it, with 2 as the fallback.
  const qf::ConfigEntry& dims = published[5 + kSizes.size()];
  EXPECT_TRUE(!dims.value && dims.fallback == loads("2") && !dims.as_text);
  // Two places further on, past disable_temporal. The as_text flag is set for this entry and not
  // for spatial_dims.
  const qf::ConfigEntry& mode = published[7 + kSizes.size()];
  EXPECT_TRUE(!mode.value && mode.fallback == loads(R"("hash3d")") && mode.as_text);
}

TEST(ModelConfigWrite, SpatialDimsAndTheNativeTrainingMode) {
  // Only modes 2 and 3 give two dimensions. The comparison is exact, so 2.5 gives 3, and so does
  // having no mode at all.
  EXPECT_EQ(qf::encoder_spatial_dims(2.0), 2);
  EXPECT_EQ(qf::encoder_spatial_dims(3.0), 2);
  EXPECT_EQ(qf::encoder_spatial_dims(0.0), 3);
  EXPECT_EQ(qf::encoder_spatial_dims(2.5), 3);
  EXPECT_EQ(qf::encoder_spatial_dims(std::nullopt), 3);
  qf::EncoderModelSettings s;
  // Mode 2 has the same two spatial dimensions as mode 3 but is still refused for native training,
  // so spatial_dims alone cannot decide it. An unset mode is refused with the same message.
  for (const std::optional<double> mode : {std::optional<double>(2.0), std::optional<double>()}) {
    s.norm_mode = mode;
    EXPECT_EQ(error_text<quorlib::ValueError>([&] { qf::require_native_training(s); }),
              "native training integration currently requires cords_norm_mode=3");
  }
}
