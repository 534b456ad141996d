// Opens a container (any ZIP archive) from the fuzzer's bytes, then walks it
// as the container reader does: "meta.json" and "manifest.json" read as the
// records read them, the entry lists, every entry read whole and through a
// seeking stream, and the chunk flags and metadata of every entry (the
// metadata also as the chunk records read it).
// The core's typed errors are the expected outcome for malformed input;
// anything else (a crash, a sanitizer report, a huge allocation, another
// exception) is a bug.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/errors.hpp"
#include "document/chunk_meta.hpp"
#include "document/manifest.hpp"
#include "document/meta.hpp"
#include "format/constants.hpp"
#include "format/qrva_container.hpp"
#include "zip/byte_source.hpp"
#include "zip/reader.hpp"

namespace {

using namespace quorlib;

template <class F>
void expect_typed_errors(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  std::unique_ptr<zip::ZipReader> archive;
  try {
    archive = std::make_unique<zip::ZipReader>(std::make_unique<zip::MemorySource>(bytes));
  } catch (const Error&) {
    return 0;
  }
  zip::ZipReader& z = *archive;
  (void)format::has_required_entries(z);
  expect_typed_errors([&] { (void)document::read_meta(format::read_record_entry(z, format::kMetaFilename, "fuzz")); });
  expect_typed_errors([&] {
    (void)document::read_manifest(format::read_record_entry(z, format::kManifestFilename, "fuzz")).files();
  });
  (void)format::list_chunk_files(z);
  (void)format::unrecognized_entries(z);
  for (const zip::EntryInfo& e : z.entries()) {
    expect_typed_errors([&] { (void)z.read(e.name); });
    expect_typed_errors([&] { (void)z.read_prefix(e.name, 13); });
    expect_typed_errors([&] { (void)format::peek_chunk_flags(z, e.name); });
    expect_typed_errors([&] { (void)document::chunk_meta_from_json(format::peek_chunk_meta(z, e.name)); });
    expect_typed_errors([&] {
      zip::EntryStream s = z.open(e);
      (void)s.read(7);
      s.seek(s.size() / 2);
      (void)s.read(64);
      s.seek(3);
      (void)s.read(16);
    });
  }
  z.close();
  expect_typed_errors([&] {
    if (!z.entries().empty()) (void)z.read(z.entries().front().name);
  });
  return 0;
}
