/*
 * Puts zlib, libbz2 and liblzma behind one call, run, so that the caller can feed compressed
 * pieces without knowing the method. make_decoder picks the class; each object decodes one stream
 * from start to end and keeps the library's state between calls, so going back means making a new
 * decoder. Library error codes become BadArchiveError through corrupt. A call that merely makes no
 * headway reports zero counts, and the caller decides whether the data was cut short.
 */
#include "zip/decoders.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::zip {

namespace {

constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kMethodBzip2 = 12;
constexpr std::uint16_t kMethodLzma = 14;

// Every library here counts in unsigned int; larger spans go in pieces.
constexpr std::size_t kMaxPiece = UINT_MAX;

[[noreturn]] void corrupt(const std::string& entry, const std::string& why) {
  throw BadArchiveError("Error while decompressing " + text::python_repr(entry) + ": " + why);
}

class DeflateDecoder final : public EntryDecoder {
 public:
  // Negative window bits select raw deflate: ZIP entries carry no zlib header or checksum around
  // the stream.
  explicit DeflateDecoder(std::string entry) : entry_(std::move(entry)) {
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw RuntimeError("zlib could not be initialised");
  }
  ~DeflateDecoder() override { inflateEnd(&z_); }
  // The stream struct owns memory inside zlib, so a copied object would end the same state twice.
  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;

  Step run(std::span<const std::byte> in, std::span<std::byte> out) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
    // A longer span is used only in part; the returned counts tell the caller where to go on.
    z_.avail_in = static_cast<uInt>(std::min(in.size(), kMaxPiece));
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(std::min(out.size(), kMaxPiece));
    const uInt in0 = z_.avail_in, out0 = z_.avail_out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible, for example with empty input and
    // nothing left to drain. It is passed on as a step with zero counts, not as corruption.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      corrupt(entry_, z_.msg ? z_.msg : "invalid data");
    return {in0 - z_.avail_in, out0 - z_.avail_out, rc == Z_STREAM_END};
  }

 private:
  std::string entry_;
  z_stream z_{};
};

class Bzip2Decoder final : public EntryDecoder {
 public:
  explicit Bzip2Decoder(std::string entry) : entry_(std::move(entry)) {
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) throw RuntimeError("libbz2 could not be initialised");
  }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&s_); }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  Step run(std::span<const std::byte> in, std::span<std::byte> out) override {
    s_.next_in = reinterpret_cast<char*>(const_cast<std::byte*>(in.data()));
    s_.avail_in = static_cast<unsigned>(std::min(in.size(), kMaxPiece));
    s_.next_out = reinterpret_cast<char*>(out.data());
    s_.avail_out = static_cast<unsigned>(std::min(out.size(), kMaxPiece));
    const unsigned in0 = s_.avail_in, out0 = s_.avail_out;
    const int rc = BZ2_bzDecompress(&s_);
    // libbz2 returns BZ_OK even when it could do nothing. After BZ_STREAM_END a further call gives
    // a sequence error, which lands here as corrupt data, so callers must stop once ended is set.
    if (rc != BZ_OK && rc != BZ_STREAM_END) corrupt(entry_, "invalid bzip2 data (error " + std::to_string(rc) + ")");
    return {in0 - s_.avail_in, out0 - s_.avail_out, rc == BZ_STREAM_END};
  }

 private:
  std::string entry_;
  bz_stream s_{};
};

// The ZIP form of LZMA: a version (2 bytes), the size of the properties
// (2 bytes, little-endian), the LZMA1 properties, then the raw LZMA1 stream.
class LzmaDecoder final : public EntryDecoder {
 public:
  LzmaDecoder(std::string entry, std::uint64_t uncompressed_size)
      : entry_(std::move(entry)), size_(uncompressed_size) {}
  ~LzmaDecoder() override {
    if (started_) lzma_end(&s_);
  }
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  Step run(std::span<const std::byte> in, std::span<std::byte> out) override {
    Step step;
    if (!started_) {
      // The header may arrive split over several calls. Until it is whole, take_header uses up all
      // of the input and the step reports no output; afterwards the rest of the same input goes
      // straight to the decoder.
      step.consumed = take_header(in);
      in = in.subspan(step.consumed);
      if (!started_) return step;
    }
    s_.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    s_.avail_in = in.size();
    s_.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s_.avail_out = out.size();
    const lzma_ret rc = lzma_code(&s_, LZMA_RUN);
    if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR)
      corrupt(entry_, "invalid LZMA data (error " + std::to_string(static_cast<int>(rc)) + ")");
    step.consumed += in.size() - s_.avail_in;
    step.produced = out.size() - s_.avail_out;
    step.ended = rc == LZMA_STREAM_END;
    return step;
  }

 private:
  static constexpr std::size_t kLzma1Props = 5;

  // Collects the header; once whole, starts the raw decoder.
  std::size_t take_header(std::span<const std::byte> in) {
    std::size_t used = 0;
    // The full header length is known only once four bytes are in, so the target is 4 at first.
    // Size bytes 05 00 then raise it to 4 + 5 = 9.
    const auto want = [&] {
      return header_.size() < 4 ? 4 : 4 + (static_cast<std::size_t>(std::to_integer<unsigned>(header_[2])) |
                                            (static_cast<std::size_t>(std::to_integer<unsigned>(header_[3])) << 8));
    };
    while (used < in.size() && header_.size() < want()) {
      header_.push_back(in[used++]);
      // Checked as soon as the size field is complete, so a false size of up to 65535 is never
      // collected.
      if (header_.size() == 4 && want() != 4 + kLzma1Props)
        corrupt(entry_, "unsupported LZMA properties size " + std::to_string(want() - 4));
    }
    if (header_.size() == 4 + kLzma1Props) start();
    return used;
  }

  void start() {
    // liblzma reads the filter list up to the LZMA_VLI_UNKNOWN entry, so the terminator has to
    // stay last.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    const auto* props = reinterpret_cast<const std::uint8_t*>(header_.data() + 4);
    // On success this allocates the options with malloc, as no allocator is passed; hence the
    // std::free once the decoder has been set up.
    if (lzma_properties_decode(&filters[0], nullptr, props, kLzma1Props) != LZMA_OK)
      corrupt(entry_, "invalid LZMA properties");
    // The dictionary never needs to be larger than the entry, and the entry's
    // declared size is outside input too: a header asking for gigabytes must
    // not make the decoder reserve them. Bounded at 64 MiB (streams that reach
    // further back fail as corrupt).
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    constexpr std::uint64_t kMaxDictionary = std::uint64_t{64} << 20;
    // An entry of 1000 bytes gets the library's minimum of 4096, one of 200 MiB gets 64 MiB. The
    // limit only ever lowers the dictionary size from the header, and it always fits the 32-bit
    // field.
    const std::uint64_t enough = std::min(std::max<std::uint64_t>(size_, LZMA_DICT_SIZE_MIN), kMaxDictionary);
    if (options->dict_size > enough) options->dict_size = static_cast<std::uint32_t>(enough);
    const lzma_ret rc = lzma_raw_decoder(&s_, filters);
    std::free(filters[0].options);
    if (rc != LZMA_OK) corrupt(entry_, "the LZMA decoder could not be started");
    // Set last: from here on run skips the header code and the destructor has a stream to end.
    started_ = true;
  }

  std::string entry_;
  std::uint64_t size_;
  std::vector<std::byte> header_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<EntryDecoder> make_decoder(std::uint16_t method, const std::string& entry,
                                           std::uint64_t uncompressed_size) {
  switch (method) {
    case 0:
      return nullptr;
    case kMethodDeflated:
      return std::make_unique<DeflateDecoder>(entry);
    case kMethodBzip2:
      return std::make_unique<Bzip2Decoder>(entry);
    case kMethodLzma:
      return std::make_unique<LzmaDecoder>(entry, uncompressed_size);
    default:
      throw NotImplementedError("That compression method is not supported");
  }
}

}  // namespace quorlib::zip
