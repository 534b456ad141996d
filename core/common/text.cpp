/*
 * Encodes and decodes UTF-8 and builds message text. decode_utf8 does the checking: validation and
 * quoting walk the text with it strictly, while counting and prefixing let surrogates through.
 * Each walk advances by the length returned and decides what a 0 means: stop there, or treat that
 * byte alone.
 */
#include "common/text.hpp"

#include <cmath>
#include <cstdio>

#include <cstdint>

namespace quorlib::text {

namespace {
bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls and the no-break space
  if (cp == 0xAD) return false;                 // soft hyphen (a format character)
  return true;
}
}  // namespace

// Surrogates are not refused: they come out as three bytes, which decode_utf8 takes back only with
// allow_surrogates.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Needs i < text.size(), since the lead byte is read unchecked. After a 0, cp may hold a partial
// value. For E2 82 AC the lead leaves 2, the next bytes make 0x82 and then 0x20AC.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp, bool allow_surrogates) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t c = b(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte cannot lead, C0 and C1 could only start overlong forms, and F5 upward
    // would pass U+10FFFF.
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min catches overlong forms the lead byte lets by: E0 80 80 decodes to 0, below 0x800. F4 90 80
  // 80 gives 0x110000 and fails the upper bound.
  if (cp < min || cp > 0x10FFFF || (!allow_surrogates && cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}



std::size_t utf8_error_offset(std::string_view text) noexcept {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return text.size();
}

bool is_valid_utf8(std::string_view text) noexcept { return utf8_error_offset(text) == text.size(); }

std::string python_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // With both kinds present the single quote wins, and those inside the text get a backslash
  // below.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {  // not UTF-8: show the byte
      cp = static_cast<std::uint8_t>(text[i]);
      n = 1;
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
      i += n;
      continue;
    }
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!is_printable(cp)) {
      // Two digits are enough because is_printable refuses nothing above 0xAD; refusing a larger
      // code point there would lose its high bits here.
      out += "\\x";
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += quote;
  return out;
}

std::string python_fixed(double v, int decimals) {
  // printf may write a NaN with its sign, as -nan.
  if (std::isnan(v)) return "nan";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

namespace {
// Byte length of the code point at text[i]; an invalid byte counts alone.
std::size_t code_point_size(std::string_view text, std::size_t i) noexcept {
  char32_t cp = 0;
  // ED A0 80, a lone surrogate, thus counts as one code point, not three. Never returning 0 keeps
  // the callers' loops moving.
  const std::size_t n = decode_utf8(text, i, cp, true);
  return n == 0 ? 1 : n;
}
}  // namespace

std::size_t utf8_length(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += code_point_size(text, i)) ++count;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) noexcept {
  std::size_t i = 0;
  // Cuts between code points, and the result is a view that shares text's storage.
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += code_point_size(text, i);
  return text.substr(0, i);
}

std::string unknown_name_message(std::string_view what, std::string_view name, std::string_view where,
                                 std::span<const std::string_view> known) {
  std::string names;
  for (const std::string_view n : known) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  return "unknown " + std::string(what) + " '" + std::string(name) + "' (known" + std::string(where) + ": " + names +
         ")";
}

}  // namespace quorlib::text
