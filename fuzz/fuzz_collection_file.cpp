// libFuzzer target: a collection file from a hostile author, parsed and
// checked as a collection reads it (format, version, shared axes, CRS text,
// every member record), then the members' CRS texts and boxes as admission
// and routing use them. Only the core's own errors may escape, and every
// member href that comes back is absolute and free of NUL characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "collection/collection.hpp"
#include "common/errors.hpp"

namespace cl = quorlib::collection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cl::CollectionDocument doc;
  try {
    doc = cl::parse_collection_text(text, "fuzz.json", "/data/collections");
  } catch (const quorlib::Error&) {
    return 0;
  }
  std::vector<double> boxes;
  for (const cl::MemberEntry& m : doc.members) {
    if (m.href.empty() || m.href.front() != '/' || m.href.find('\0') != std::string::npos) std::abort();
    if (m.bbox.size() == 4) boxes.insert(boxes.end(), m.bbox.begin(), m.bbox.end());
  }
  if (doc.crs.is_string()) {
    try {
      cl::check_member_crs("fuzz.qrva", doc.crs.as_string());
    } catch (const quorlib::Error&) {
      std::abort();  // the reader let through a text that admission refuses
    }
  }
  const std::vector<double> points{0.0, 0.0, 1.5, -2.5};
  std::vector<std::int64_t> routed(points.size() / 2);
  cl::route_points(points, boxes, routed);
  for (const std::int64_t r : routed)
    if (r < -1 || r >= static_cast<std::int64_t>(boxes.size() / 4)) std::abort();
  return 0;
}
