/*
 * Checks the mapping from axis names and indices to chunk file names, the way back, and the
 * quoting that error messages use. The tests are tables of inputs with the exact expected result,
 * so a change in padding, in the order of checks or in the wording of a message fails here.
 * Encoding and decoding are not exact inverses: some names that encode without error are refused
 * on decoding, and digits decode without a check of their range. The reserved prefix table is used
 * unless a test passes its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "format/chunk_names.hpp"

namespace fmt = quorlib::format;

namespace {

// Takes vectors by value so that callers can write braced lists; without a width, indices are
// padded to 4 characters.
std::string encode(std::vector<std::int64_t> ids, std::vector<std::string> axes, std::int64_t width = 4) {
  return fmt::encode_chunk_filename(ids, axes, width);
}

// Turns a ValueError into its text for comparison with ==. Another exception type passes through
// and fails the test, and a call that throws nothing yields the marker text, which matches no
// expected message.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const quorlib::ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

}  // namespace

TEST(ChunkNames, Encode) {
  struct Case {
    std::vector<std::int64_t> ids;
    std::vector<std::string> axes;
    std::int64_t width;
    const char* name;
  };
  // With width 4, -3 becomes "-003": the sign and three digits. The smallest 64-bit value takes 20
  // characters, and its magnitude does not fit the signed type, so negating it before printing
  // would overflow. Empty lists give a bare suffix, which decoding refuses.
  const Case cases[] = {
      {{0, 0, 0}, {"time", "y", "x"}, 4, "chunks/t0000_y0000_x0000.qrvac"},
      {{3, 12}, {"y", "x"}, 2, "chunks/y03_x12.qrvac"},
      {{12345}, {"time"}, 4, "chunks/t12345.qrvac"},  // never cut to the width
      {{-3}, {"time"}, 4, "chunks/t-003.qrvac"},      // the sign counts toward the width
      {{-3}, {"time"}, 0, "chunks/t-3.qrvac"},
      {{5}, {"z"}, 0, "chunks/z5.qrvac"},
      {{1, 2}, {"time", "band"}, 4, "chunks/t0001_b0002.qrvac"},
      {{1, 2}, {"time", "time"}, 1, "chunks/t1_t2.qrvac"},
      {{std::numeric_limits<std::int64_t>::min()}, {"x"}, 4, "chunks/x-9223372036854775808.qrvac"},
      {{}, {}, 4, "chunks/.qrvac"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.ids, c.axes, c.width), c.name);
}

TEST(ChunkNames, EncodeErrors) {
  EXPECT_EQ(error_of([] { encode({0, 0}, {"time", "y", "x"}); }), "chunk_id length 2 != axes length 3");
  // "time" is accepted, so the message must name the axis that failed and not just the first one
  // in the list.
  EXPECT_EQ(error_of([] { encode({0, 0}, {"time", "lat"}); }),
            "axis 'lat' has no reserved chunk-filename prefix; declare one in "
            "quorlib.format.chunk_codec._AXIS_PREFIX");
  EXPECT_EQ(error_of([] { encode({0}, {"time"}, -1); }), "width must be non-negative, got -1");
  // The length check comes first.
  EXPECT_EQ(error_of([] { encode({0}, {}, -1); }), "chunk_id length 1 != axes length 0");
}

TEST(ChunkNames, Decode) {
  struct Case {
    const char* path;
    std::vector<std::string> axes;
    std::vector<std::int64_t> indices;
  };
  const Case cases[] = {
      {"chunks/t0000_y0000_x0000.qrvac", {"time", "y", "x"}, {0, 0, 0}},
      {"t0003_y0012.qrvac", {"time", "y"}, {3, 12}},            // no folder
      {"other/deep/x0001_z0002.qrvac", {"x", "z"}, {1, 2}},     // any folder
      {"chunks/t12345.qrvac", {"time"}, {12345}},
      {"chunks/t7.qrvac", {"time"}, {7}},                        // fewer digits than the width
      {"chunks/t0001_b0002.qrvac", {"time", "band"}, {1, 2}},
      {"chunks/t0001_t0002.qrvac", {"time", "time"}, {1, 2}},   // repeats are not checked
      {"a\\b/t1.qrvac", {"time"}, {1}},                          // only "/" separates folders
  };
  for (const auto& c : cases) {
    const auto d = fmt::decode_chunk_filename(c.path);
    EXPECT_EQ(d.axes, c.axes) << c.path;
    EXPECT_EQ(d.indices(), c.indices) << c.path;
  }
  // Digits stay as text with their leading zeros; indices() does the conversion to numbers.
  EXPECT_EQ(fmt::decode_chunk_filename("t0042.qrvac").digits, std::vector<std::string>{"0042"});
}

TEST(ChunkNames, DecodeErrors) {
  // A doubled or trailing "_" leaves an empty token, which is refused. So is "t-003", although
  // encoding -3 at width 4 produces it: negative indices do not survive a round trip. Names are
  // quoted with escapes, so a newline shows as \n.
  const std::pair<const char*, const char*> cases[] = {
      {"chunks/t0000.qrva", "not a chunk filename: 'chunks/t0000.qrva'"},
      {"chunks/t0000.qrvac/", "not a chunk filename: 'chunks/t0000.qrvac/'"},
      {"chunks/.qrvac", "malformed chunk filename token: '' in 'chunks/.qrvac'"},
      {"chunks/t1__x2.qrvac", "malformed chunk filename token: '' in 'chunks/t1__x2.qrvac'"},
      {"chunks/t1_.qrvac", "malformed chunk filename token: '' in 'chunks/t1_.qrvac'"},
      {"chunks/T0001.qrvac", "malformed chunk filename token: 'T0001' in 'chunks/T0001.qrvac'"},
      {"chunks/t-003.qrvac", "malformed chunk filename token: 't-003' in 'chunks/t-003.qrvac'"},
      {"chunks/t.qrvac", "malformed chunk filename token: 't' in 'chunks/t.qrvac'"},
      {"chunks/0001.qrvac", "malformed chunk filename token: '0001' in 'chunks/0001.qrvac'"},
      {"chunks/tt001.qrvac", "malformed chunk filename token: 'tt001' in 'chunks/tt001.qrvac'"},
      {"chunks/t0001 .qrvac", "malformed chunk filename token: 't0001 ' in 'chunks/t0001 .qrvac'"},
      {"chunks/t0001\n.qrvac", "malformed chunk filename token: 't0001\\n' in 'chunks/t0001\\n.qrvac'"},
      {"chunks/t0001_q0002.qrvac", "unknown axis prefix 'q' in 'chunks/t0001_q0002.qrvac'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { fmt::decode_chunk_filename(c.first); }), c.second);

  // Twenty nines exceed the largest signed 64-bit value, 9223372036854775807. Decoding still
  // succeeds, and the error appears when indices() converts the digits.
  const auto d = fmt::decode_chunk_filename("t99999999999999999999.qrvac");
  EXPECT_EQ(d.digits[0], "99999999999999999999");
  EXPECT_EQ(error_of([&] { (void)d.indices(); }), "chunk index 99999999999999999999 does not fit 64 bits");
}

TEST(ChunkNames, TablesOtherThanTheReservedOne) {
  fmt::AxisPrefixTable table = fmt::reserved_axis_prefixes();
  // Without this entry "lat" is refused, as EncodeErrors shows.
  table.push_back({"lat", "l"});
  const std::vector<std::int64_t> ids{2};
  const std::vector<std::string> axes{"lat"};
  EXPECT_EQ(fmt::encode_chunk_filename(ids, axes, 3, table), "chunks/l002.qrvac");
  EXPECT_EQ(fmt::decode_chunk_filename("l002.qrvac", table).axes, axes);
  // With two axes on one prefix, decoding takes the later entry.
  table.push_back({"time2", "t"});
  EXPECT_EQ(fmt::decode_chunk_filename("t1.qrvac", table).axes, std::vector<std::string>{"time2"});
}

TEST(ChunkNames, QuoteNameLikePythonRepr) {
  // Single quotes are the default. Text with an apostrophe and no double quote is put in double
  // quotes; with both kinds, single quotes return and the apostrophe is escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"lat", "'lat'"},        {"it's", "\"it's\""},     {"a'\"b", "'a\\'\"b'"},
      {"a\\b", "'a\\\\b'"},    {"t\t\x01\x7f", "'t\\t\\x01\\x7f'"}, {"", "''"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quorlib::text::python_repr(in), out) << in;
}
