// libFuzzer target: a coordinate reference system text from a hostile file
// (a container's meta.json, a frame series' metadata.json, a collection
// file): raw PROJ strings, WKT with quoted strings and PROJJSON with escapes.
// The check runs before GDAL or PROJ sees the text; it must never crash, its
// message is the fixed form, with the text shown cut, and a text it accepts
// makes PROJ ask for no file when a fresh recording context reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "raster/crs_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string message = quorlib::raster::crs_refusal(text);
  if (message.empty()) {
    quorlib::raster::ProjOpenRecorder recorder;
    quorlib::raster::read_as_gdal_hands_over(text, recorder);
    if (!recorder.asked().empty()) std::abort();
    return 0;
  }
  if (message.rfind("CRS text ", 0) != 0 || message.find(" refused: ") == std::string::npos) std::abort();
  // The text is shown cut: a message never grows with the input.
  if (message.size() > 2048) std::abort();
  return 0;
}
