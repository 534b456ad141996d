// libFuzzer target: the readers of the container's documents on untrusted
// bytes. The first byte selects the document ("meta.json", "manifest.json",
// a chunk blob's metadata, its quantization or its residual information), the
// rest is its text. Only the core's own errors may escape a read; a document
// that reads must write a text that reads back to the same record (the same
// text again).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>

#include "common/errors.hpp"
#include "document/chunk_meta.hpp"
#include "document/manifest.hpp"
#include "document/meta.hpp"
#include "document/quant_info.hpp"
#include "document/residual_info.hpp"
#include "json/json.hpp"

namespace doc = quorlib::document;

namespace {

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string compact(const quorlib::json::Value& v) {
  return quorlib::json::dumps(v, quorlib::json::DumpOptions::compact(false));
}

// write(read(bytes)), or empty when the bytes (or a text deeper than JSON
// allows once written) are refused.
using Reread = std::function<std::string(std::span<const std::byte>)>;

void check(const Reread& reread, std::span<const std::byte> bytes) {
  std::string once;
  try {
    once = reread(bytes);
  } catch (const quorlib::Error&) {
    return;
  }
  if (reread(bytes_of(once)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto bytes = std::as_bytes(std::span(data + 1, size - 1));
  switch (data[0] % 5) {
    case 0: check([](auto b) { return doc::write_meta(doc::read_meta(b)); }, bytes); break;
    case 1: check([](auto b) { return doc::write_manifest(doc::read_manifest(b)); }, bytes); break;
    case 2: check([](auto b) { return doc::write_chunk_meta(doc::read_chunk_meta(b)); }, bytes); break;
    case 3: check([](auto b) { return compact(doc::quant_info_to_json(doc::read_quant_info(b))); }, bytes); break;
    default: check([](auto b) { return compact(doc::residual_info_to_json(doc::read_residual_info(b))); }, bytes); break;
  }
  return 0;
}
