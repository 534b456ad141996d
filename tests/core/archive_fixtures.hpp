// Helpers for the archive and container tests: a scratch folder, byte
// conversions, and a hand-built ZIP writer whose every field can be bent to
// make malformed archives.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace archive_fixtures {

using Bytes = std::vector<std::byte>;

// The length comes from the view, so zero bytes inside `s` are kept. The result is a copy and does
// not depend on `s` afterwards.
inline Bytes bytes_of(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}
inline std::string text_of(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A fresh folder under /tmp, removed with everything in it afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six trailing X's in place, so the template must be a writable string,
    // and `path_` is set only once the final name is known.
    std::string templ = (std::filesystem::temp_directory_path() / "quorlib-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal in `ec` instead of throwing, since an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would name the same folder, and the first of the two to be destroyed would delete it
  // under the other.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}
inline void write_file(const std::string& path, std::span<const std::byte> content) { write_file(path, text_of(content)); }

// Stream-buffer iterators keep whitespace, and binary mode keeps line ends as they are. A file
// that cannot be opened reads as an empty string.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::uint32_t crc_of(std::string_view s) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline std::string raw_deflate(std::string_view s) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without the zlib header and checksum, which is
  // the form ZIP method 8 stores.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the parameters just set, so it follows deflateInit2. With that much
  // room, one deflate call with Z_FINISH can write the whole stream.
  std::string out(deflateBound(&z, static_cast<uLong>(s.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string bzip2_of(std::string_view s) {
  // bzip2 asks for room of 1% over the input plus 600 bytes: 1000 bytes of input get 1610.
  std::string out(s.size() + s.size() / 100 + 600, '\0');
  // Holds the capacity going in and the compressed length coming out.
  unsigned len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(s.data()), static_cast<unsigned>(s.size()), 9, 0,
                               0) != BZ_OK)
    throw std::runtime_error("bzip2 compression failed");
  out.resize(len);
  return out;
}

// The ZIP form of LZMA: version 9.4, the properties' size, the LZMA1
// properties, then the raw stream with its end marker.
inline std::string zip_lzma_of(std::string_view s) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 6);
  // liblzma finds the end of a filter chain by the LZMA_VLI_UNKNOWN entry.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t props[5];
  if (lzma_properties_encode(filters, props) != LZMA_OK) throw std::runtime_error("lzma properties failed");
  // The explicit length 4 keeps the final zero byte, which a plain C-string conversion would drop.
  // The last two bytes are the little-endian 5 that matches `props`.
  std::string out = std::string("\x09\x04\x05\x00", 4) + std::string(reinterpret_cast<char*>(props), 5);
  const std::size_t head = out.size();
  out.resize(head + s.size() + s.size() / 2 + 1024);
  // The encoder writes from `pos` and advances it, so starting at `head` leaves the nine header
  // bytes intact.
  std::size_t pos = head;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(),
                             reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    throw std::runtime_error("lzma compression failed");
  out.resize(pos);
  return out;
}

// One entry of a hand-built archive. `payload` is what lies in the file
// (compressed for method 8); the size and CRC fields default to the truth.
struct RawEntry {
  std::string name;
  std::string payload;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  // These three stay zero unless a factory below fills them. build_zip writes them as they stand,
  // so a test can change one without touching the payload.
  std::uint32_t crc = 0;
  std::uint64_t csize = 0;
  std::uint64_t usize = 0;
  std::string local_name;    // defaults to name
  std::string central_extra;  // raw extra field of the central record
  std::int64_t offset_shift = 0;  // added to the recorded local-header offset

  static RawEntry stored(std::string name, std::string content) {
    RawEntry e;
    // The CRC and sizes are taken before `content` is moved into the payload.
    e.crc = crc_of(content);
    e.csize = e.usize = content.size();
    e.name = std::move(name);
    e.payload = std::move(content);
    return e;
  }
  static RawEntry deflated(std::string name, std::string_view content) {
    return compressed(std::move(name), content, 8, raw_deflate(content));
  }
  static RawEntry bzip2(std::string name, std::string_view content) {
    return compressed(std::move(name), content, 12, bzip2_of(content));
  }
  static RawEntry lzma(std::string name, std::string_view content) {
    RawEntry e = compressed(std::move(name), content, 14, zip_lzma_of(content));
    e.flags = 2;  // the stream ends with an end marker
    return e;
  }
  // The CRC and `usize` describe the uncompressed content, `csize` the payload. It is read from
  // `e.payload` because the parameter has been moved from by then.
  static RawEntry compressed(std::string name, std::string_view content, std::uint16_t method, std::string payload) {
    RawEntry e;
    e.method = method;
    e.crc = crc_of(content);
    e.payload = std::move(payload);
    e.csize = e.payload.size();
    e.usize = content.size();
    e.name = std::move(name);
    return e;
  }
};

// Appends integers in little-endian order whatever the host's own order. Bytes above the field's
// width are dropped: u16(0x12345) appends 45 23.
class Le {
 public:
  Le& u16(std::uint64_t v) { return put(v, 2); }
  Le& u32(std::uint64_t v) { return put(v, 4); }
  Le& u64(std::uint64_t v) { return put(v, 8); }
  Le& raw(std::string_view s) {
    s_ += s;
    return *this;
  }
  std::string& str() { return s_; }

 private:
  Le& put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  std::string s_;
};

// Builds the archive bytes: `prefix`, the local records, the central
// directory and the end record (32-bit fields, sizes truncated).
inline std::string build_zip(const std::vector<RawEntry>& entries, std::string_view prefix = "") {
  Le out;
  out.raw(prefix);
  std::vector<std::uint64_t> offsets;
  for (const auto& e : entries) {
    // Offsets count from the end of `prefix`, not from the start of the output: with a 10-byte
    // prefix the first entry records 0 but lies at byte 10.
    offsets.push_back(out.str().size() - prefix.size());
    const std::string& ln = e.local_name.empty() ? e.name : e.local_name;
    // The date 0x21 is 1 January 1980 in DOS form, a fixed value that keeps the output the same on
    // each run.
    out.u32(0x04034b50).u16(20).u16(e.flags).u16(e.method).u16(0).u16(0x21).u32(e.crc);
    out.u32(e.csize).u32(e.usize).u16(ln.size()).u16(0).raw(ln).raw(e.payload);
  }
  const std::uint64_t cd_start = out.str().size() - prefix.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out.u32(0x02014b50).u16(20).u16(20).u16(e.flags).u16(e.method).u16(0).u16(0x21).u32(e.crc);
    out.u32(e.csize).u32(e.usize).u16(e.name.size()).u16(e.central_extra.size()).u16(0).u16(0).u16(0).u32(0);
    // The sum is signed so that a shift can go backwards; offset 0 shifted by -1 is recorded as
    // 0xFFFFFFFF.
    out.u32(static_cast<std::uint64_t>(static_cast<std::int64_t>(offsets[i]) + e.offset_shift));
    out.raw(e.name).raw(e.central_extra);
  }
  // Measured before the end record is appended, or that record would count as part of the
  // directory.
  const std::uint64_t cd_size = out.str().size() - prefix.size() - cd_start;
  out.u32(0x06054b50).u16(0).u16(0).u16(entries.size()).u16(entries.size()).u32(cd_size).u32(cd_start).u16(0);
  return out.str();
}

}  // namespace archive_fixtures
