// UTF-8 text helpers shared by the JSON codec, the ZIP layer and messages.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorlib::text {

void append_utf8(std::string& out, char32_t cp);

// Decodes the sequence at text[i] into cp and returns its length, or 0 when it
// is not valid UTF-8 (overlong, truncated, above U+10FFFF). Surrogates encoded
// in three bytes are refused unless allow_surrogates is set (Python's
// "surrogatepass" produces them).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp, bool allow_surrogates = false) noexcept;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;
// Byte offset of the first invalid sequence, or text.size() when valid.
std::size_t utf8_error_offset(std::string_view text) noexcept;

// The text quoted the way Python's repr() quotes a str: 'name', or "it's"
// when it holds a single quote and no double quote; backslashes, quotes and
// unprintable characters escaped, bytes that are not UTF-8 shown as \xNN.
std::string python_repr(std::string_view utf8_text);

// v with `decimals` decimals, as Python's format(v, '.Nf') writes it: "nan"
// whatever the sign bit, "inf", "-inf".
std::string python_fixed(double v, int decimals);

// Number of code points of UTF-8 text (an invalid byte counts as one), and
// its first n code points, as Python's len(s) and s[:n] count a str.
std::size_t utf8_length(std::string_view utf8_text) noexcept;
std::string_view utf8_prefix(std::string_view utf8_text, std::size_t n) noexcept;

// The refusal of a name that a table of names does not hold, naming the
// known ones in the table's order: "unknown <what> '<name>' (known<where>:
// a, b, c)"; `where` is empty or " in <place>".
std::string unknown_name_message(std::string_view what, std::string_view name, std::string_view where,
                                 std::span<const std::string_view> known);

}  // namespace quorlib::text
