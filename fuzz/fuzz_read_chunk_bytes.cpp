// libFuzzer target: splitting a chunk blob from untrusted bytes, including the
// parse of its metadata JSON. Only the core's own errors may escape a split;
// anything else (a crash, a sanitizer report, another exception) is a fault.
// A blob that splits must join back to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/errors.hpp"
#include "format/chunk_blob.hpp"
#include "json/json.hpp"

namespace fmt = quorlib::format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> blob(reinterpret_cast<const std::byte*>(data), size);
  fmt::SplitChunkBlob split;
  try {
    split = fmt::split_chunk_blob(blob);
  } catch (const quorlib::Error&) {
    return 0;
  }
  const bool with_residual = fmt::chunk_meta_has_residuals(split.head.meta);
  const auto joined = fmt::join_chunk_blob(
      {split.head.meta_json, split.sections.weights, split.sections.mask, split.sections.residual, with_residual});
  if (joined.size() != size || (size != 0 && std::memcmp(joined.data(), data, size) != 0)) std::abort();

  // The metadata as the writer would store it must read back to the same text.
  const std::string text = quorlib::json::dumps(split.head.meta, quorlib::json::DumpOptions::compact(false));
  if (quorlib::json::dumps(quorlib::json::loads(text), quorlib::json::DumpOptions::compact(false)) != text)
    std::abort();
  return 0;
}
