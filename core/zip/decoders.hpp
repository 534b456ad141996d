// Streaming decompressors for the ZIP entry methods the reader supports:
// deflate (8), bzip2 (12) and LZMA (14, with the ZIP's own 4-byte header in
// front of the LZMA properties).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quorlib::zip {

class EntryDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
    bool ended = false;        // the end-of-stream marker was reached
  };
  virtual ~EntryDecoder() = default;
  // Decodes from `in` into `out`. Input may be empty (to drain what the
  // decoder still holds). Malformed data is a BadArchiveError naming `entry`.
  virtual Step run(std::span<const std::byte> in, std::span<std::byte> out) = 0;
};

// A new decoder for `method`, or nullptr for stored entries. The LZMA
// dictionary is bounded by `uncompressed_size`.
// NotImplementedError for any other method.
std::unique_ptr<EntryDecoder> make_decoder(std::uint16_t method, const std::string& entry,
                                           std::uint64_t uncompressed_size);

}  // namespace quorlib::zip
