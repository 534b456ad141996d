// Entry names of chunk blobs inside a container: "chunks/", one token per
// chunked axis joined by "_", then ".qrvac" — for example
// "chunks/t0000_y0000_x0000.qrvac". A token is the axis's one-letter prefix
// followed by the chunk's index on that axis, zero-padded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace quorlib::format {

inline constexpr std::string_view kChunkNameFolder = "chunks/";
inline constexpr std::string_view kChunkNameSuffix = ".qrvac";
// The pattern a token must match, as a regular expression's text. Matching is
// done by hand: one lower-case ASCII letter, then one or more ASCII digits.
inline constexpr std::string_view kChunkTokenPattern = R"(^([a-z])(\d+)$)";
inline constexpr int kDefaultChunkIndexWidth = 4;

struct AxisPrefix {
  std::string axis;    // "time"
  std::string prefix;  // "t"
};
using AxisPrefixTable = std::vector<AxisPrefix>;

// time -> t, y -> y, x -> x, band -> b, z -> z, in that order.
const AxisPrefixTable& reserved_axis_prefixes();

// Renders a name for an error message; the default quotes it as Python's
// repr() does. The Python binding passes the interpreter's own repr.
using QuoteFn = std::string (*)(std::string_view);

// One token per (index, axis) pair, the index written in decimal and
// zero-padded to at least width characters (a minus sign counts toward the
// width and the zeros follow it). Throws ValueError when the lengths differ
// ("chunk_id length 2 != axes length 3"), when an axis has no prefix in the
// table, or when width is negative.
std::string encode_chunk_filename(std::span<const std::int64_t> chunk_id, std::span<const std::string> axes,
                                  std::int64_t width = kDefaultChunkIndexWidth,
                                  const AxisPrefixTable& prefixes = reserved_axis_prefixes(),
                                  QuoteFn quote = text::python_repr);

struct DecodedChunkName {
  std::vector<std::string> axes;    // axis names, in token order
  std::vector<std::string> digits;  // each index's digits as written (leading zeros kept)

  // The indices as integers; ValueError when one does not fit 64 bits.
  std::vector<std::int64_t> indices() const;
};

// Parses the part of path after its last "/" (the folders before it are not
// checked). Throws ValueError for a name that does not end in ".qrvac", for a
// malformed token and for a prefix the table lacks. When several axes share a
// prefix, the one listed last wins.
DecodedChunkName decode_chunk_filename(std::string_view path,
                                       const AxisPrefixTable& prefixes = reserved_axis_prefixes(),
                                       QuoteFn quote = text::python_repr);

}  // namespace quorlib::format
