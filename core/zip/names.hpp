// Text helpers for archive entry names: UTF-8 checks, the legacy cp437 name
// encoding, and quoting names for messages.
#pragma once

#include <string>
#include <string_view>

namespace quorlib::zip {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;
// Byte offset of the first invalid sequence, or text.size() when valid.
std::size_t utf8_error_offset(std::string_view text) noexcept;

// Decodes a name stored in IBM code page 437 (the encoding of ZIP names
// without the UTF-8 flag) to UTF-8.
std::string cp437_to_utf8(std::string_view raw);

// The name quoted the way Python's repr() quotes a str: 'name', or "it's"
// when the text holds a single quote; backslashes and control characters escaped.
std::string quoted(std::string_view utf8_text);

}  // namespace quorlib::zip
