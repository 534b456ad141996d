// NPY headers: what the writer produces parses back, and malformed or
// unsafe headers (object arrays, foreign byte order, short data) are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "raster/npy.hpp"

namespace raster = quorlib::raster;

namespace {

// The span only views the string's storage, so the string must outlive every use of the result.
std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Builds a version 1.0 header around the given dictionary text: magic, the two version bytes, then
// the dictionary's length as two bytes, low byte first. A 15-character text gives 0x0F 0x00. The
// zero byte is appended as a char because inside a string literal it would end the text. No
// padding is added, so the text must stay below 65536 characters.
std::string v1(const std::string& dict) {
  std::string h = "\x93NUMPY";
  h += '\x01';
  h += '\x00';
  h += static_cast<char>(dict.size() & 0xFF);
  h += static_cast<char>(dict.size() >> 8);
  return h + dict;
}

struct RoundTrip {
  const char* dtype;
  std::vector<std::int64_t> shape;
};

class NpyRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(NpyRoundTrip, HeaderParsesBack) {
  const RoundTrip& c = GetParam();
  const std::string header = raster::npy_header(raster::npy_descr(c.dtype), c.shape);
  // The header is padded so that the array data after it starts on a 64-byte boundary.
  EXPECT_EQ(header.size() % 64, 0u);
  EXPECT_EQ(header.back(), '\n');
  const raster::NpyHeader h = raster::parse_npy_header(bytes_of(header), "x.npy");
  EXPECT_EQ(h.dtype_name, c.dtype);
  EXPECT_EQ(h.shape, c.shape);
  EXPECT_FALSE(h.fortran_order);
  EXPECT_EQ(h.data_offset, header.size());
}

// The shapes include the forms a tuple parser can trip over: no dimension at all, a single one,
// and a dimension of zero.
INSTANTIATE_TEST_SUITE_P(Types, NpyRoundTrip,
                         ::testing::Values(RoundTrip{"uint8", {4, 5, 1}}, RoundTrip{"int16", {3}},
                                           RoundTrip{"uint16", {}}, RoundTrip{"float32", {2, 0, 3}},
                                           RoundTrip{"float64", {7, 7}}, RoundTrip{"int64", {1, 2, 3, 4}},
                                           RoundTrip{"bool", {9}}));

struct BadHeader {
  const char* name;
  std::string bytes;
  const char* message;
};

class NpyRefused : public ::testing::TestWithParam<BadHeader> {};

// Only ValueError is caught, so another exception type fails the test as well. The message is
// matched as a substring, which ties each refusal to its own cause.
TEST_P(NpyRefused, RaisesValueError) {
  const BadHeader& c = GetParam();
  try {
    raster::parse_npy_header(bytes_of(c.bytes), "x.npy");
    FAIL() << "accepted " << c.name;
  } catch (const quorlib::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

// In "length past end" the header declares 15 dictionary bytes, but the cut at 12 leaves 2 after
// the 10-byte preamble. The "version" bytes are given with an explicit count, since a plain
// literal would stop at its first zero byte.
INSTANTIATE_TEST_SUITE_P(
    Headers, NpyRefused,
    ::testing::Values(
        BadHeader{"magic", "\x93NUMPX\x01\x00\x00\x00", "missing magic"},
        BadHeader{"short", "\x93NUM", "missing magic"},
        BadHeader{"length past end", v1("{'descr': '<u2'").substr(0, 12), "truncated"},
        BadHeader{"object", v1("{'descr': '|O', 'fortran_order': False, 'shape': (2,), }"), "allow_pickle=False"},
        BadHeader{"structured", v1("{'descr': [('a', '<i4')], 'fortran_order': False, 'shape': (2,), }"),
                  "allow_pickle=False"},
        BadHeader{"big endian", v1("{'descr': '>u2', 'fortran_order': False, 'shape': (2,), }"), "element type"},
        BadHeader{"missing shape", v1("{'descr': '<u2', 'fortran_order': False, }"), "lacks"},
        BadHeader{"negative dim", v1("{'descr': '<u2', 'fortran_order': False, 'shape': (-2,), }"),
                  "non-negative"},
        BadHeader{"huge dim", v1("{'descr': '<u2', 'fortran_order': False, 'shape': (99999999999999999999,), }"),
                  "too large"},
        BadHeader{"unknown key", v1("{'descr': '<u2', 'fortran_order': False, 'shape': (2,), 'x': 1}"),
                  "unexpected key"},
        BadHeader{"version", std::string("\x93NUMPY\x07\x00\x00\x00", 10), "version"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "huge dim" becomes
      // "huge_dim".
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(NpyFile, DataShorterThanShapeIsRefused) {
  // The process id keeps test processes running at the same time from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("quorlib_npy_" + std::to_string(::getpid()) + ".npy");
  const std::array<std::int64_t, 2> shape{10, 10};
  const std::string header = raster::npy_header("<u2", shape);
  // Shape (10, 10) of two-byte values needs 200 bytes; 199 is one short.
  for (const std::size_t data : {200u, 199u}) {
    {
      // The inner scope closes the stream, so all bytes are on disk before the header is read.
      // Opening again truncates the file of the previous pass.
      std::ofstream f(path, std::ios::binary);
      f << header << std::string(data, '\0');
    }
    if (data == 200u) {
      EXPECT_EQ(raster::read_npy_header(path.string()).shape, (std::vector<std::int64_t>{10, 10}));
    } else {
      EXPECT_THROW(raster::read_npy_header(path.string()), quorlib::ValueError);
    }
  }
  std::filesystem::remove(path);
}

}  // namespace
