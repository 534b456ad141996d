// libFuzzer target: a compression run's configuration file from a hostile
// author. The YAML itself is parsed by Python's YAML library; this target
// covers the core's checks around it: the text check made before the YAML
// parser sees the file (size, UTF-8), then, with the input read as the JSON
// form of the mapping the parser would return, the schema checks every
// section, key and value goes through. Only the core's own errors may escape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "json/json.hpp"
#include "pipeline/pipeline.hpp"

namespace json = quorlib::json;
namespace pipeline = quorlib::pipeline;

namespace {

pipeline::ValueKind kind_of(const json::Value& v) {
  using K = pipeline::ValueKind;
  if (v.is_null()) return K::kNone;
  if (v.is_bool()) return K::kBool;
  if (v.is_int()) return K::kInt;
  if (v.is_float()) return K::kFloat;
  if (v.is_string()) return K::kText;
  if (v.is_array()) return K::kList;
  return K::kMapping;
}

template <class F>
void expect_typed_errors(F&& f) {
  try {
    f();
  } catch (const quorlib::Error&) {
  }
}

// The checks the configuration object makes when it stores `value`.
void store(const pipeline::ConfigEntry& entry, const json::Value& value) {
  pipeline::check_value(entry, kind_of(value), value.kind_name());
  if (entry.kind == pipeline::Kind::kTileName && value.is_string()) pipeline::check_tile_name(value.as_string());
  if (entry.kind == pipeline::Kind::kBlock && value.is_array())
    pipeline::check_block_size_count(value.as_array().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    pipeline::check_config_text(text, "fuzz.yaml");
  } catch (const quorlib::Error&) {
    return 0;
  }
  json::Value doc;
  try {
    doc = json::loads(text);
  } catch (const quorlib::Error&) {
    return 0;
  }
  if (!doc.is_object()) return 0;
  expect_typed_errors([&] {
    for (const auto& [section, body] : doc.as_object()) {
      pipeline::check_section(section);
      if (!body.is_object()) continue;
      for (const auto& [key, value] : body.as_object()) store(pipeline::require_key(section, key), value);
    }
    pipeline::check_required([&](std::string_view s, std::string_view k) {
      const json::Value* body = doc.as_object().find(s);
      const json::Value* v = body && body->is_object() ? body->as_object().find(k) : nullptr;
      return v && !v->is_null();
    });
  });
  return 0;
}
