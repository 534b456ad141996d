/*
 * Converts code page 437 to UTF-8, checks UTF-8, and renders text as a quoted literal with
 * escapes. Reading UTF-8 goes through decode_one, which returns 0 for a malformed sequence:
 * utf8_error_offset stops there, while quoted writes that byte as an escape and goes on. The cp437
 * path has no failure case, since each byte value maps to a character, directly below 0x80 and
 * through kCp437High from there up.
 */
#include "zip/names.hpp"

#include <array>
#include <cstdint>

namespace quorlib::zip {

namespace {

// Indexed by the byte value minus 0x80, so order and length matter.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Does not check for surrogates or values past 0x10FFFF; its input comes from kCp437High, which
// has neither. For example, 0x00C7 becomes the bytes C3 87.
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

// Decodes one sequence at text[i]; returns its length, 0 when invalid.
std::size_t decode_one(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  // Lead bytes 80 to C1 and F5 to FF are refused below: they are continuation bytes, could only
  // start overlong forms, or would pass 0x10FFFF.
  const std::uint8_t c = b(i);
  std::size_t len;
  // The smallest code point that needs this length. E0 80 AF decodes to 0x2F, which is below
  // 0x800, so it is refused as overlong.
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
    return 0;
  }
  // The subtraction cannot wrap, because callers keep i below text.size().
  if (text.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Every value refused here is below 0x100, which quoted relies on: it writes just two hex digits.
// Refusing a higher code point would lose its upper bits there.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls and the no-break space
  if (cp == 0xAD) return false;                 // soft hyphen (a format character)
  return true;
}

}  // namespace

// Gives the start of the first bad sequence, not the byte that broke it: 61 C3 28 yields 1. For
// valid text, including empty text, it gives text.size().
std::size_t utf8_error_offset(std::string_view text) noexcept {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    const std::size_t n = decode_one(text, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return text.size();
}

bool is_valid_utf8(std::string_view text) noexcept { return utf8_error_offset(text) == text.size(); }

std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  // Only a lower bound, as each byte from 0x80 up grows to two or three.
  out.reserve(raw.size());
  for (char ch : raw) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c < 0x80)
      out += ch;
    else
      append_utf8(out, kCp437High[c - 0x80]);
  }
  return out;
}

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping, as in "it's". With both kinds present,
  // single quotes enclose the text and just the inner single quotes are escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t n = decode_one(text, i, cp);
    if (n == 0) {  // not UTF-8: show the byte
      cp = static_cast<std::uint8_t>(text[i]);
      // Only one byte is skipped, so decoding resumes right behind it: C3 28 comes out as \xc3
      // followed by the parenthesis.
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

}  // namespace quorlib::zip
