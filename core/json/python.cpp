/*
 * Converts JSON values the way Python's built-in conversions do, covering text, numbers, lists and
 * dictionaries. Each conversion branches on the kind held by the value and raises a Python-style
 * error for kinds it can't take. Numbers written as text go through two hand-written parsers,
 * which check the whole text and quote the caller's unstripped string in their errors. Rendering
 * is recursive: containers format their elements by repr, which hands non-text values back to str.
 * Dictionary building rests on the list conversion, applied first to the outer value and then to
 * each item.
 */
#include "json/python.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::json {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into the caller's characters, so it must not outlive the string it was cut
// from.
std::string_view stripped(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The value at the end of the int64 range in the direction of `negative`,
// with the parity of the true value.
std::int64_t saturated(bool negative, bool odd) {
  // kMin is even and kMax is odd, so the other parity is found one step inside the range.
  if (negative) return odd ? kMin + 1 : kMin;
  return odd ? kMax : kMax - 1;
}

std::int64_t int_of_text(const std::string& original) {
  const auto invalid = [&] {
    return ValueError("invalid literal for int() with base 10: " + text::python_repr(original));
  };
  const std::string_view s = stripped(original);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Reached by an empty text, a blank one, or a sign with nothing after it.
  if (i == s.size()) throw invalid();
  const std::size_t first = i;
  std::int64_t value = 0;  // the magnitude, negative values built below zero
  bool overflow = false, odd = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // One underscore between two digits groups them.
    if (c == '_' && i > first && i + 1 < s.size() && is_digit(s[i - 1]) && is_digit(s[i + 1])) continue;
    // Misplaced underscores end here too: "_1", "1_" and "1__0" all fail the test above and are
    // not digits.
    if (!is_digit(c)) throw invalid();
    const int digit = c - '0';
    // The last digit alone settles the parity of a decimal number. It is updated before the
    // overflow test because the loop still runs to the end, both for this and to reject bad
    // characters late in a long text.
    odd = (digit % 2) != 0;
    if (overflow) continue;
    // Accumulate toward the sign so that the most negative value fits.
    if (negative ? value < (kMin + digit) / 10 : value > (kMax - digit) / 10) {
      // The limit is tested before multiplying, since signed overflow is undefined. With value
      // 922337203685477580, digit 7 gives exactly kMax and passes; for digit 8 the bound drops to
      // 922337203685477579, so it overflows.
      overflow = true;
      continue;
    }
    value = negative ? value * 10 - digit : value * 10 + digit;
  }
  // "9223372036854775808" is one past kMax and even, so it becomes kMax - 1.
  return overflow ? saturated(negative, odd) : value;
}

// Copies the number without sign and underscores into `clean` while checking its grammar, then
// lets from_chars do the rounding. The words for infinity and NaN are matched beforehand because
// the digit grammar has no place for them.
double float_of_text(const std::string& original) {
  const auto invalid = [&] {
    return ValueError("could not convert string to float: " + text::python_repr(original));
  };
  std::string_view s = stripped(original);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], underscores only between two digits.
  std::string clean;
  std::size_t i = 0, mantissa_digits = 0;
  // Consumes one run of digits, advancing the shared `i` and appending to `clean`. A run can't
  // open with an underscore, so "1._5" stops at the underscore and is rejected by the final length
  // check.
  const auto digits = [&](std::size_t& count) {
    const std::size_t start = i;
    while (i < s.size()) {
      if (is_digit(s[i])) {
        clean += s[i++];
        ++count;
      } else if (s[i] == '_' && i > start && is_digit(s[i - 1]) && i + 1 < s.size() && is_digit(s[i + 1])) {
        ++i;
      } else {
        break;
      }
    }
  };
  digits(mantissa_digits);
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    // Both sides of the point share one counter, so "5." and ".5" pass while "." alone has no
    // digits and fails.
    digits(mantissa_digits);
  }
  if (mantissa_digits == 0) throw invalid();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    std::size_t exponent_digits = 0;
    digits(exponent_digits);
    if (exponent_digits == 0) throw invalid();
  }
  if (i != s.size()) throw invalid();
  double d = 0.0;
  const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is infinite; too small (a negative exponent) is zero.
    const std::size_t e = clean.find_first_of("eE");
    const bool tiny = e != std::string::npos && e + 1 < clean.size() && clean[e + 1] == '-';
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
    throw invalid();
  }
  // The sign goes on last, so "-0" keeps its negative zero.
  return negative ? -d : d;
}

}  // namespace

std::string python_str(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_null()) return "None";
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_float()) return format_float(v.as_double());
  std::string out;
  if (v.is_array()) {
    // Elements use repr, not str, so texts inside a container are quoted although a text at the
    // top level is not.
    for (const Value& e : v.as_array()) out += (out.empty() ? "" : ", ") + python_repr(e);
    return "[" + out + "]";
  }
  for (const auto& [k, e] : v.as_object()) out += (out.empty() ? "" : ", ") + text::python_repr(k) + ": " + python_repr(e);
  return "{" + out + "}";
}

std::string python_repr(const Value& v) { return v.is_string() ? text::python_repr(v.as_string()) : python_str(v); }

std::int64_t python_int(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    const double d = v.as_double();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
    const double t = std::trunc(d);
    // Beyond 2^63 a double is even (it has no fraction bits left).
    if (t >= 9223372036854775808.0) return saturated(false, false);
    // The bounds differ on purpose: -2^63 itself fits in an int64, 2^63 does not. Both are tested
    // before the cast, which is undefined for values out of range.
    if (t < -9223372036854775808.0) return saturated(true, false);
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) return int_of_text(v.as_string());
  throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                  v.kind_name() + "'");
}

double python_float(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.as_double();
  if (v.is_string()) return float_of_text(v.as_string());
  throw TypeError(std::string("float() argument must be a string or a real number, not '") + v.kind_name() + "'");
}

Array python_list(const Value& v) {
  if (v.is_array()) return v.as_array();
  Array out;
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) out.emplace_back(k);
    return out;
  }
  if (v.is_string()) {
    const std::string& s = v.as_string();
    for (std::size_t i = 0; i < s.size();) {
      char32_t cp = 0;
      // Elements are whole UTF-8 characters, not bytes. Where no length comes back, one byte
      // becomes an element by itself, which also keeps the loop moving.
      std::size_t n = text::decode_utf8(s, i, cp, true);
      if (n == 0) n = 1;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  throw TypeError(std::string("'") + v.kind_name() + "' object is not iterable");
}

Object python_dict(const Value& v, std::string_view what) {
  if (v.is_object()) return v.as_object();
  if (!v.is_array() && !v.is_string()) throw TypeError(std::string("'") + v.kind_name() + "' object is not iterable");
  // A text is let through as a sequence of characters. An empty one gives an empty object, while
  // "ab" fails at element #0, because "a" has length 1 and not 2.
  const Array items = python_list(v);
  Object out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    if (!item.is_array() && !item.is_string() && !item.is_object())
      throw TypeError("cannot convert dictionary update sequence element #" + std::to_string(i) + " to a sequence");
    // The item may itself be a text or an object: "ab" yields the key "a" with the value "b", and
    // an object with two keys yields those keys.
    const Array pair = python_list(item);
    if (pair.size() != 2)
      throw ValueError("dictionary update sequence element #" + std::to_string(i) + " has length " +
                       std::to_string(pair.size()) + "; 2 is required");
    if (pair[0].is_array() || pair[0].is_object())
      throw TypeError(std::string("unhashable type: '") + pair[0].kind_name() + "'");
    // Lists and objects were turned away above with Python's unhashable error, so this catches
    // keys such as numbers, booleans and null.
    if (!pair[0].is_string()) throw ValueError(std::string(what) + " has a key that is not a text");
    out.set(pair[0].as_string(), pair[1]);
  }
  return out;
}

}  // namespace quorlib::json
