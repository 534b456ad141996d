// libFuzzer target: a model configuration from untrusted JSON text, as a
// chunk stores it, read the way the decoders read it: the native profile
// check, the read of the field's sizes, and the field's layout. Only the
// core's own errors may escape; anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.hpp"
#include "field/field_layout.hpp"
#include "field/model_config.hpp"
#include "json/json.hpp"

namespace qf = quorlib::field;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const quorlib::json::Value config = quorlib::json::loads(text);
    (void)qf::native_profile_problems(config);
    const qf::ModelConfig model = qf::parse_model_config(config);
    const qf::FieldLayout layout(model.field);
    (void)layout.n_params();
  } catch (const quorlib::Error&) {
  }
  return 0;
}
