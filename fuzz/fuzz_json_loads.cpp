// libFuzzer target: JSON text from untrusted bytes. loads may only fail with
// the core's own errors; a document it accepts must write back to text that
// reads to the same value, in every layout the writer offers (the compact one
// of the metadata documents and an indented, non-ASCII one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "json/json.hpp"

namespace json = quorlib::json;

namespace {

void expect_stable(const json::Value& value, const json::DumpOptions& options) {
  const std::string text = json::dumps(value, options);
  // Compared as text: NaN never equals itself as a value.
  if (json::dumps(json::loads(text), options) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value value;
  try {
    value = json::loads(text);
  } catch (const quorlib::Error&) {
    return 0;
  }
  expect_stable(value, json::DumpOptions::compact(true));
  expect_stable(value, json::DumpOptions::indented(2, false));
  return 0;
}
