/*
 * Turns JSON text into Value trees and back, and gives those trees typed access, comparison and
 * ordered objects. loads() runs a recursive-descent Parser over the text with one cursor, pos_,
 * which advances as input is accepted; members go in through Object::set, so a repeated key keeps
 * its first position and its last value. dumps() walks a tree with Writer, which appends to one
 * output string. Both recursions pass the nesting level down and check it against max_depth. Code
 * that switches on the variant's index depends on the order of the alternatives in Value::Storage.
 */
#include "json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::json {

// ---------------------------------------------------------------- Object

Object::Object(std::initializer_list<Item> items) {
  // Going through set() collapses repeated keys: the first position and the last value survive.
  for (const auto& item : items) set(item.first, item.second);
}

namespace {
// Below this many keys, lookups scan items_ and index_ stays empty; the sixteenth key brings the
// index into being.
constexpr std::size_t kIndexThreshold = 16;
}

std::ptrdiff_t Object::index_of(std::string_view key) const noexcept {
  // A non-empty index_ covers all the items, so a miss in it is final and no scan follows.
  if (!index_.empty()) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].first == key) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// Keeps the invariant that index_ is empty below kIndexThreshold items and otherwise maps each key
// to its place in items_. When one of 16 items is erased, the 15 left go back to being scanned.
void Object::rebuild_index() {
  index_.clear();
  if (items_.size() < kIndexThreshold) return;
  index_.reserve(items_.size() * 2);
  for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
}

const Value* Object::find(std::string_view key) const noexcept {
  const auto i = index_of(key);
  return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)].second;
}

Value* Object::find(std::string_view key) noexcept {
  const auto i = index_of(key);
  return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)].second;
}

const Value& Object::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(std::string(key));
}

// The returned reference points into items_, so adding another key or erasing one may invalidate
// it. Replacing a value leaves the index alone because the position stays the same.
Value& Object::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  items_.emplace_back(std::move(key), std::move(value));
  // At 15 items the index is still empty; adding the 16th indexes all of them at once, and from
  // then on each new key is entered singly.
  if (!index_.empty()) index_.emplace(items_.back().first, items_.size() - 1);
  else if (items_.size() == kIndexThreshold) rebuild_index();
  return items_.back().second;
}

bool Object::erase(std::string_view key) {
  const auto i = index_of(key);
  if (i < 0) return false;
  // Removal moves the later items down one place, which makes their stored positions stale, so the
  // index is rebuilt as a whole. The cost is linear in the size of the object.
  items_.erase(items_.begin() + i);
  rebuild_index();
  return true;
}

// Items are compared pairwise in order, so two objects with the same members in a different order
// are unequal.
bool Object::operator==(const Object& other) const { return items_ == other.items_; }

// ---------------------------------------------------------------- Value

namespace {
// The unsigned constructors refuse what an int64 cannot hold; unsigned_integer() is the way to
// keep such a number.
std::int64_t checked_int(unsigned long long i) {
  if (i > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    throw ValueError("integer too large for a JSON value: " + std::to_string(i));
  return static_cast<std::int64_t>(i);
}
}  // namespace

Value::Value(unsigned long i) : v_(checked_int(i)) {}
Value::Value(unsigned long long i) : v_(checked_int(i)) {}

// Values up to INT64_MAX are stored as int64, so the uint64 alternative holds only larger ones,
// and truthy() and is_float() build on that. For example, 2^63 - 1 becomes an int, while 2^63
// becomes a value that counts as a float.
Value Value::unsigned_integer(std::uint64_t u) noexcept {
  Value v;
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    v.v_ = u;
  else
    v.v_ = static_cast<std::int64_t>(u);
  return v;
}

// Doubles give nullopt even when they are whole, such as 1.0, and so do negative ints.
std::optional<std::uint64_t> Value::exact_unsigned() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v_); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// With a uint64 on either side, both must be floats and are compared after conversion to double:
// 2^63 equals the double of that value, and an int64 is unequal to it. Otherwise the variants
// compare by kind first, so the int 1 and the float 1.0 differ.
bool Value::operator==(const Value& other) const {
  if (std::holds_alternative<std::uint64_t>(v_) || std::holds_alternative<std::uint64_t>(other.v_))
    return is_float() && other.is_float() && as_double() == other.as_double();
  return v_ == other.v_;
}

// The case numbers are positions in Storage. The default is the uint64 alternative, named as a
// float to agree with is_float().
const char* Value::kind_name() const noexcept {
  switch (v_.index()) {
    case 0: return "NoneType";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float";
    case 4: return "str";
    case 5: return "list";
    case 6: return "dict";
    default: return "float";
  }
}

namespace {
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
  throw TypeError(std::string("expected ") + wanted + ", got " + v.kind_name());
}
}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(*this, "bool");
  return std::get<bool>(v_);
}
std::int64_t Value::as_int() const {
  if (!is_int()) wrong_kind(*this, "int");
  return std::get<std::int64_t>(v_);
}
// Ints are converted first because is_float() is false for them. After the check, the value is
// either the uint64 alternative or a double. Integers beyond 2^53 may be rounded.
double Value::as_double() const {
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(v_));
  if (!is_float()) wrong_kind(*this, "float");
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::get<double>(v_);
}
const std::string& Value::as_string() const {
  if (!is_string()) wrong_kind(*this, "str");
  return std::get<std::string>(v_);
}
const Array& Value::as_array() const {
  if (!is_array()) wrong_kind(*this, "list");
  return std::get<Array>(v_);
}
Array& Value::as_array() {
  if (!is_array()) wrong_kind(*this, "list");
  return std::get<Array>(v_);
}
const Object& Value::as_object() const {
  if (!is_object()) wrong_kind(*this, "dict");
  return std::get<Object>(v_);
}
Object& Value::as_object() {
  if (!is_object()) wrong_kind(*this, "dict");
  return std::get<Object>(v_);
}

bool Value::truthy() const noexcept {
  switch (v_.index()) {
    case 0: return false;
    case 1: return std::get<bool>(v_);
    case 2: return std::get<std::int64_t>(v_) != 0;
    // NaN counts as true, because it compares unequal to 0.0.
    case 3: return std::get<double>(v_) != 0.0;
    case 4: return !std::get<std::string>(v_).empty();
    case 5: return !std::get<Array>(v_).empty();
    case 6: return !std::get<Object>(v_).empty();
    default: return true;  // above INT64_MAX
  }
}

// ---------------------------------------------------------------- writing

DumpOptions DumpOptions::indented(int indent, bool ensure_ascii) {
  DumpOptions o;
  o.indent = indent;
  o.item_separator = ",";
  o.key_separator = ": ";
  o.ensure_ascii = ensure_ascii;
  return o;
}

DumpOptions DumpOptions::compact(bool ensure_ascii) {
  DumpOptions o;
  o.ensure_ascii = ensure_ascii;
  return o;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out by Python's repr rule:
  // positional for exponents in [-4, 16), scientific otherwise.
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so buf is large enough
  // and res.ec needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  // stoi accepts the signed, zero-padded exponent that to_chars writes: "+16" gives 16 and "-05"
  // gives -5.
  const int exp10 = std::stoi(sci.substr(e + 1));
  const int ndigits = static_cast<int>(digits.size());
  if (exp10 >= -4 && exp10 < 16) {
    // 0.00123 has the digits 123 and exp10 -3, so two zeros follow "0." before the digits.
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += digits;
    } else if (exp10 + 1 >= ndigits) {
      // All digits stand before the point here. 1200.0 has the digits 12 and exp10 3, so two zeros
      // are added; the final ".0" makes the text read back as a float and not an int.
      out += digits;
      out.append(static_cast<std::size_t>(exp10 + 1 - ndigits), '0');
      out += ".0";
    } else {
      // 1234.5 has the digits 12345 and exp10 3, so the first four digits go before the point and
      // the rest after it.
      out += digits.substr(0, static_cast<std::size_t>(exp10 + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp10 + 1));
    }
  } else {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    const int a = exp10 < 0 ? -exp10 : exp10;
    // Python prints at least two exponent digits, so a single digit is padded, as in "1e-05".
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
  return out;
}

std::string format_float_list(std::span<const double> values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += ", ";
    s += format_float(values[i]);
  }
  return s + "]";
}

namespace {

const char kHex[] = "0123456789abcdef";

// Takes one UTF-16 unit, at most 0xFFFF, since just four hex digits are written; a higher code
// point must first be split into a surrogate pair.
void append_u_escape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Decodes one UTF-8 sequence; surrogates encoded in three bytes pass, as
// Python's surrogatepass produces them.
std::size_t decode_utf8(std::string_view s, std::size_t i, unsigned& cp) {
  char32_t c = 0;
  const std::size_t n = text::decode_utf8(s, i, c, /*allow_surrogates=*/true);
  // A length of zero marks a malformed sequence. It has to throw, because the callers advance by
  // the returned length and would otherwise loop on the same byte.
  if (n == 0) throw ValueError("invalid UTF-8 in string");
  cp = static_cast<unsigned>(c);
  return n;
}

void append_utf8(std::string& out, unsigned cp) { text::append_utf8(out, static_cast<char32_t>(cp)); }

// Recursive writer for one dumps() call. It keeps references to the output string and the options,
// so both must outlive it.
class Writer {
 public:
  Writer(std::string& out, const DumpOptions& o) : out_(out), o_(o) {}

  void write(const Value& v, int level) {
    // The root is level 0, so a value inside 1000 containers is written and one inside 1001
    // throws; Parser::parse_value draws the same line.
    if (level > max_depth) throw ValueError("JSON nested too deeply");
    const auto& s = v.storage();
    switch (s.index()) {
      case 0: out_ += "null"; break;
      case 1: out_ += std::get<bool>(s) ? "true" : "false"; break;
      case 2: out_ += std::to_string(std::get<std::int64_t>(s)); break;
      case 3: write_float(std::get<double>(s)); break;
      case 4: append_string_literal(out_, std::get<std::string>(s), o_.ensure_ascii); break;
      case 5: write_array(std::get<Array>(s), level); break;
      case 6: write_object(std::get<Object>(s), level); break;
      default: out_ += std::to_string(std::get<std::uint64_t>(s)); break;  // above INT64_MAX, as written
    }
  }

 private:
  // The non-finite spellings are chosen here because format_float() would return "nan" and "inf",
  // which the parser does not accept.
  void write_float(double d) {
    if (std::isnan(d)) out_ += "NaN";
    else if (std::isinf(d)) out_ += d > 0 ? "Infinity" : "-Infinity";
    else out_ += format_float(d);
  }

  // An indent of 0 still breaks lines, with no blanks after the break; a negative one leaves the
  // output on one line.
  void newline(int level) {
    if (o_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(o_.indent) * static_cast<std::size_t>(level), ' ');
  }

  void write_array(const Array& a, int level) {
    // Returning early keeps an empty array as "[]" even when indenting, with no line break between
    // the brackets.
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : a) {
      if (!first) out_ += o_.item_separator;
      first = false;
      newline(level + 1);
      write(item, level + 1);
    }
    // The closing bracket is indented to the array's own level, one less than its items.
    newline(level);
    out_ += ']';
  }

  void write_object(const Object& obj, int level) {
    if (obj.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : obj) {
      if (!first) out_ += o_.item_separator;
      first = false;
      newline(level + 1);
      append_string_literal(out_, k, o_.ensure_ascii);
      out_ += o_.key_separator;
      write(v, level + 1);
    }
    newline(level);
    out_ += '}';
  }

  std::string& out_;
  const DumpOptions& o_;
};

}  // namespace

// Bytes below 0x80 are handled one at a time. Longer sequences are decoded even when their bytes
// are then copied through, so malformed UTF-8 throws with either setting of ensure_ascii; out may
// by then hold part of the literal.
void append_string_literal(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) append_u_escape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const std::size_t n = decode_utf8(s, i, cp);
    if (!ensure_ascii) {
      out.append(s.substr(i, n));
    } else if (cp >= 0x10000) {
      const unsigned v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += n;
  }
  out += '"';
}

std::string dumps(const Value& value, const DumpOptions& options) {
  std::string out;
  Writer(out, options).write(value, 0);
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

// One-pass parser for a single document. It holds a view of the text and a pointer to the list,
// not copies, so both must outlive parse_document().
class Parser {
 public:
  explicit Parser(std::string_view s, StreamedList* list = nullptr) : s_(s), list_(list) {}

  Value parse_document() {
    skip_ws();
    Value v = parse_value(0);
    skip_ws();
    // Nothing but white space may follow the value, so "1 2" is rejected here.
    if (pos_ != s_.size()) fail("Extra data");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& msg) const { fail_at(msg, pos_); }

  [[noreturn]] void fail_at(const std::string& msg, std::size_t at) const {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw ValueError(msg + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
                     std::to_string(at) + ")");
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++pos_;
      else break;
    }
  }

  bool consume(std::string_view word) {
    // substr stops at the end of the text, so a truncated "nul" just fails to match, and pos_
    // stays where it was.
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  Value parse_value(int depth) {
    if (depth > max_depth) fail("JSON nested too deeply");
    if (pos_ >= s_.size()) fail("Expecting value");
    const char c = s_[pos_];
    switch (c) {
      case '{': return parse_object(depth);
      case '[': return parse_array(depth);
      case '"': return Value(parse_string());
      case 'n': if (consume("null")) return Value(nullptr); break;
      case 't': if (consume("true")) return Value(true); break;
      case 'f': if (consume("false")) return Value(false); break;
      case 'N': if (consume("NaN")) return Value(std::numeric_limits<double>::quiet_NaN()); break;
      case 'I': if (consume("Infinity")) return Value(std::numeric_limits<double>::infinity()); break;
      case '-':
        // This has to be tried before parse_number(), which demands a digit after the minus sign.
        if (consume("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
    }
    fail("Expecting value");
  }

  Value parse_number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      const std::size_t d0 = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - d0;
    };
    if (pos_ >= s_.size() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) fail_at("Expecting value", start);
    // A leading zero ends the integer part: "01" reads as 0, and the leftover 1 becomes an error
    // in the caller.
    if (s_[pos_] == '0') ++pos_;
    else digits();
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      const std::size_t dot = pos_;
      ++pos_;
      if (digits() == 0) {
        pos_ = dot;  // "1." reads as 1 followed by extra data, as Python does
      } else {
        is_float = true;
      }
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      const std::size_t e = pos_;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      // An exponent without digits is given back, so "1e" reads as 1 with the e left over for the
      // caller to reject.
      if (digits() == 0) pos_ = e;
      else is_float = true;
    }
    const char* b = s_.data() + start;
    const char* en = s_.data() + pos_;
    if (!is_float) {
      // int64 is tried first, then uint64 if there is no minus sign. 9223372036854775808 overflows
      // the first and is kept exactly by the second; -9223372036854775809 fits neither and goes on
      // to the double.
      std::int64_t i = 0;
      auto r = std::from_chars(b, en, i);
      if (r.ec == std::errc() && r.ptr == en) return Value(i);
      std::uint64_t u = 0;
      if (s_[start] != '-') {
        const auto ru = std::from_chars(b, en, u);
        if (ru.ec == std::errc() && ru.ptr == en) return Value::unsigned_integer(u);
      }
      // Beyond 64 bits: keep the magnitude as a double.
    }
    double d = 0;
    auto r = std::from_chars(b, en, d);
    if (r.ec == std::errc::result_out_of_range) {
      d = (s_[start] == '-') ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      // from_chars reports underflow as out of range too
      bool neg_exp = false;
      for (const char* p = b; p != en; ++p)
        if ((*p == 'e' || *p == 'E') && p + 1 != en && p[1] == '-') neg_exp = true;
      if (neg_exp) d = (s_[start] == '-') ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      fail_at("Expecting value", start);
    }
    return Value(d);
  }

  unsigned parse_hex4() {
    // pos_ moves only once all four digits are accepted, so an error is reported at the first of
    // them.
    if (pos_ + 4 > s_.size()) fail("Invalid \\uXXXX escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_ + static_cast<std::size_t>(k)];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("Invalid \\uXXXX escape");
    }
    pos_ += 4;
    return v;
  }

  std::string parse_string() {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail_at("Unterminated string starting at", start);
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) fail_at("Unterminated string starting at", start);
        const char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            unsigned cp = parse_hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
              const std::size_t save = pos_;
              pos_ += 2;
              const unsigned lo = parse_hex4();
              if (lo >= 0xDC00 && lo <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              else pos_ = save;
            }
            append_utf8(out, cp);  // a lone surrogate stays, encoded in three bytes
            break;
          }
          // The backslash and the character after it are both consumed by now, so pos_ - 2 is the
          // backslash.
          default: fail_at("Invalid \\escape", pos_ - 2);
        }
        continue;
      }
      if (c < 0x20) fail("Invalid control character at");
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      unsigned cp = 0;
      // Decoding serves to validate the sequence and find its length; the bytes themselves are
      // copied unchanged.
      const std::size_t n = decode_utf8(s_, pos_, cp);
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  // The elements of an array or the members of an object, from its opening
  // bracket to `close`: `one` reads each, this reads the separators.
  template <class One>
  void for_each_element(char close, One one) {
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return;
    }
    while (true) {
      // After a comma an element is required, because the closing bracket is accepted only at the
      // start or after an element. The trailing comma in "[1,]" therefore fails inside one(),
      // which finds the bracket where a value should be.
      skip_ws();
      one();
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == close) {
        ++pos_;
        return;
      }
      fail("Expecting ',' delimiter");
    }
  }

  Value parse_array(int depth) {
    Array a;
    for_each_element(']', [&] { a.push_back(parse_value(depth + 1)); });
    return Value(std::move(a));
  }

  // parse_array for the streamed list: each element goes to the taker.
  void stream_array(int depth) {
    // Streaming bypasses parse_value() for the list itself, so its depth check is repeated here;
    // the elements are counted at the same depth as in parse_array().
    if (depth > max_depth) fail("JSON nested too deeply");
    for_each_element(']', [&] { list_->take(parse_value(depth + 1)); });
  }

  Value parse_object(int depth) {
    Object o;
    for_each_element('}', [&] {
      if (pos_ >= s_.size() || s_[pos_] != '"')
        fail("Expecting property name enclosed in double quotes");
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      // Depth 0 limits streaming to the outermost object, so the same key in a nested object is
      // parsed normally. restart runs each time the key is met, even if the new value is not a
      // list, since that value also replaces the earlier elements.
      if (depth == 0 && list_ != nullptr && key == list_->key) {
        if (list_->restart) list_->restart();
        list_->streamed = pos_ < s_.size() && s_[pos_] == '[';
        if (list_->streamed) {
          stream_array(depth + 1);
          // The empty array holds the key's place in the result and overwrites whatever an earlier
          // occurrence of the key stored.
          o.set(std::move(key), Value(Array{}));
          return;
        }
      }
      Value v = parse_value(depth + 1);
      o.set(std::move(key), std::move(v));
    });
    return Value(std::move(o));
  }

  std::string_view s_;
  StreamedList* list_ = nullptr;
  std::size_t pos_ = 0;
};

}  // namespace

Value loads(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return Parser(text).parse_document();
}

Value loads(std::string_view text, StreamedList& list) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // The parser sets this flag only when it meets the key, so a value left from an earlier call
  // must be cleared for documents without it.
  list.streamed = false;
  return Parser(text, &list).parse_document();
}

}  // namespace quorlib::json
