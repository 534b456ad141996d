/*
 * Writes and reads the header that precedes the array data in an NPY file. For writing, npy_descr
 * turns a type name into a descriptor, and npy_header wraps descriptor and shape in a padded
 * dictionary behind the magic, version and length. For reading, read_npy_header loads the front of
 * a file, parse_npy_header checks the binary prefix and walks the dictionary with DictReader, and
 * type_of_descr maps the descriptor back to a type. Both directions share the kTypes table, so
 * names and descriptors agree. Malformed input ends in a ValueError.
 */
#include "raster/npy.hpp"

#include <fcntl.h>

#include <array>
#include <bit>
#include <cctype>
#include <optional>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "io/file_io.hpp"

namespace quorlib::raster {
namespace {

constexpr std::string_view kMagic = "\x93NUMPY";
constexpr char kNativeOrder = std::endian::native == std::endian::little ? '<' : '>';

struct TypeCode {
  std::string_view name;
  char kind;
  std::size_t size;
};
// Each pair of kind and size occurs once, so a lookup by descriptor has at most one match; a new
// row must keep that.
constexpr std::array<TypeCode, 11> kTypes{{{"bool", 'b', 1},
                                           {"int8", 'i', 1},
                                           {"uint8", 'u', 1},
                                           {"int16", 'i', 2},
                                           {"uint16", 'u', 2},
                                           {"int32", 'i', 4},
                                           {"uint32", 'u', 4},
                                           {"int64", 'i', 8},
                                           {"uint64", 'u', 8},
                                           {"float32", 'f', 4},
                                           {"float64", 'f', 8}}};

// A small reader of the header dictionary, which is a Python literal such as
// {'descr': '<u2', 'fortran_order': False, 'shape': (3, 4), }.
class DictReader {
 public:
  DictReader(std::string_view text, const std::string& shown) : s_(text), shown_(shown) {}

  [[noreturn]] void fail(const std::string& why) const {
    throw ValueError("'" + shown_ + "' is not a valid NPY file: " + why);
  }
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Blanks before the cursor are consumed even when the character does not match; only the
  // character itself is left in place then.
  bool take(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("expected '") + c + "' in the header");
  }
  // Looks without consuming, so a caller can check for a closing bracket and leave it for the loop
  // condition that takes it.
  bool at(char c) {
    skip();
    return i_ < s_.size() && s_[i_] == c;
  }
  std::string string() {
    skip();
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) fail("expected a string in the header");
    const char q = s_[i_++];
    std::string out;
    while (i_ < s_.size() && s_[i_] != q) {
      // With escapes refused, the next matching quote is certain to end the string.
      if (s_[i_] == '\\') fail("escapes are not supported in the header");
      out += s_[i_++];
    }
    if (i_ >= s_.size()) fail("unterminated string in the header");
    ++i_;
    return out;
  }
  std::string word() {
    skip();
    std::string out;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) out += s_[i_++];
    if (out.empty()) fail("unexpected character in the header");
    return out;
  }
  std::int64_t integer() {
    skip();
    std::int64_t v = 0;
    std::size_t digits = 0;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      const auto next = checked_mul(v, 10);
      // The digit is checked before it is added, so v cannot overflow. For 9223372036854775807 the
      // last step compares 9223372036854775800 with INT64_MAX - 7, which is equal and passes; a
      // final 8 would fail.
      if (!next || *next > INT64_MAX - (s_[i_] - '0')) fail("a dimension is too large");
      v = *next + (s_[i_] - '0');
      ++i_;
      ++digits;
    }
    if (digits == 0) fail("expected a non-negative integer in the shape");
    // Python 2 wrote long integers with an L suffix, as in (3L, 4L); it is optional and carries no
    // value.
    if (take('L')) {}
    return v;
  }
  bool done() {
    skip();
    return i_ >= s_.size();
  }

 private:
  std::string_view s_;
  // Text and name are borrowed, so both must outlive the reader.
  const std::string& shown_;
  std::size_t i_ = 0;
};

// Returns a pointer into kTypes, or null for a descriptor that is not supported. On a
// little-endian machine "<u2" leaves "u2" once the order mark is removed, giving kind u and size
// 2, hence uint16, while ">u2" gives null.
const TypeCode* type_of_descr(std::string_view d) {
  if (d.size() < 2) return nullptr;
  char order = '|';
  if (d[0] == '<' || d[0] == '>' || d[0] == '|' || d[0] == '=') {
    order = d[0];
    d.remove_prefix(1);
  }
  if (d.size() != 2 || !std::isdigit(static_cast<unsigned char>(d[1]))) return nullptr;
  const char kind = d[0] == '?' ? 'b' : d[0];
  const std::size_t size = static_cast<std::size_t>(d[1] - '0');
  for (const TypeCode& t : kTypes)
    if (t.kind == kind && t.size == size) {
      // Byte order matters only above one byte. A descriptor without a mark keeps '|', so "u1" is
      // accepted and "u2" is not.
      if (size > 1 && order != kNativeOrder && order != '=') return nullptr;
      return &t;
    }
  return nullptr;
}

}  // namespace

std::int64_t NpyHeader::element_count() const {
  // Starting from 1 gives an empty shape, a scalar, one element.
  std::int64_t n = 1;
  for (std::int64_t d : shape) {
    const auto next = checked_mul(n, d);
    if (!next) throw ValueError("NPY shape is too large");
    n = *next;
  }
  return n;
}

std::string npy_descr(std::string_view dtype_name) {
  for (const TypeCode& t : kTypes)
    if (t.name == dtype_name) {
      if (t.kind == 'b') return "|b1";
      return std::string(1, t.size == 1 ? '|' : kNativeOrder) + t.kind + std::to_string(t.size);
    }
  throw ValueError("no NPY element type for data type '" + std::string(dtype_name) + "'");
}

std::string npy_header(std::string_view descr, std::span<const std::int64_t> shape) {
  std::string dict = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': (";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) dict += ", ";
    dict += std::to_string(shape[i]);
  }
  // Python reads (3) as a plain number; the comma in (3,) makes it a tuple.
  if (shape.size() == 1) dict += ",";
  dict += "), }";
  for (int version : {1, 2}) {
    const std::size_t prefix = kMagic.size() + 2 + (version == 1 ? 2 : 4);
    std::size_t total = prefix + dict.size() + 1;
    // Rounds up to a multiple of 64. For "<u2" and shape (3, 4) the dictionary has 59 characters,
    // so 10 + 59 + 1 = 70 becomes 128, len is 118 and 58 blanks are added.
    total = (total + 63) / 64 * 64;
    const std::size_t len = total - prefix;
    if (version == 1 && len > 0xFFFF) continue;
    std::string out(kMagic);
    out += static_cast<char>(version);
    out += '\0';
    // The length is stored low byte first whatever the machine's order: 118 becomes 0x76, 0x00.
    for (int b = 0; b < (version == 1 ? 2 : 4); ++b) out += static_cast<char>((len >> (8 * b)) & 0xFF);
    out += dict;
    out.append(len - dict.size() - 1, ' ');
    out += '\n';
    return out;
  }
  throw ValueError("NPY header is too large");
}

NpyHeader parse_npy_header(std::span<const std::byte> bytes, const std::string& shown) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto bad = [&](const std::string& why) -> ValueError {
    return ValueError("'" + shown + "' is not a valid NPY file: " + why);
  };
  // The size test must come first: it covers the magic comparison and the version byte read below.
  if (bytes.size() < 10 || std::string_view(reinterpret_cast<const char*>(p), kMagic.size()) != kMagic)
    throw bad("missing magic string");
  const unsigned major = p[6];
  std::size_t len_bytes = 0;
  if (major == 1) len_bytes = 2;
  else if (major == 2 || major == 3) len_bytes = 4;
  else throw bad("unsupported version " + std::to_string(major));
  const std::size_t prefix = 8 + len_bytes;
  if (bytes.size() < prefix) throw bad("truncated header");
  std::uint64_t len = 0;
  for (std::size_t b = 0; b < len_bytes; ++b) len |= static_cast<std::uint64_t>(p[8 + b]) << (8 * b);
  // Subtracting the prefix, already known to fit, avoids a sum that a huge len could wrap.
  if (len > bytes.size() - prefix) throw bad("truncated header");
  DictReader r(std::string_view(reinterpret_cast<const char*>(p + prefix), static_cast<std::size_t>(len)), shown);

  NpyHeader h;
  h.data_offset = prefix + len;
  bool have_descr = false, have_order = false, have_shape = false;
  r.expect('{');
  while (!r.take('}')) {
    const std::string key = r.string();
    r.expect(':');
    if (key == "descr") {
      // A structured type is written as a list, so its value does not open with a quote.
      if (!r.at('\'') && !r.at('"'))
        throw ValueError("Object arrays cannot be loaded when allow_pickle=False");  // structured types
      h.descr = r.string();
      have_descr = true;
    } else if (key == "fortran_order") {
      const std::string w = r.word();
      if (w != "True" && w != "False") r.fail("fortran_order must be True or False");
      h.fortran_order = w == "True";
      have_order = true;
    } else if (key == "shape") {
      r.expect('(');
      while (!r.take(')')) {
        h.shape.push_back(r.integer());
        // A number must be followed by a comma or the closing bracket, so (3, 4,) passes and (3 4)
        // fails.
        if (!r.take(',') && !r.at(')')) r.fail("malformed shape");
        if (h.shape.size() > 64) r.fail("too many dimensions");
      }
      have_shape = true;
    } else {
      r.fail("unexpected key '" + key + "'");
    }
    if (!r.take(',') && !r.at('}')) r.fail("malformed header dictionary");
  }
  // The padding blanks and final newline count as whitespace, so they are accepted here.
  if (!r.done()) r.fail("text after the header dictionary");
  if (!have_descr || !have_order || !have_shape) r.fail("the header lacks descr, fortran_order or shape");
  const std::string_view d = h.descr;
  // Comes before the table lookup, which would report "|O" or "|V8" as merely unsupported.
  if (d.find('O') != std::string_view::npos || d.find('V') != std::string_view::npos)
    throw ValueError("Object arrays cannot be loaded when allow_pickle=False");
  const TypeCode* t = type_of_descr(d);
  if (!t) throw bad("unsupported element type '" + h.descr + "'");
  h.item_size = t->size;
  h.dtype_name = std::string(t->name);
  return h;
}

NpyHeader read_npy_header(const std::string& path) {
  const io::UniqueFd fd = io::open_regular_file(path);
  std::vector<std::byte> head(4096);
  std::size_t got = io::pread_full(fd.get(), head, 0, path);
  head.resize(got);
  if (got >= 12) {  // a 2.0 header longer than the first read
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    if (p[6] == 2 || p[6] == 3) {
      std::uint64_t len = 0;
      for (int b = 0; b < 4; ++b) len |= static_cast<std::uint64_t>(p[8 + b]) << (8 * b);
      const std::uint64_t size = io::file_size(fd.get(), path);
      // The declared length is held against the real file size before the buffer grows, so a
      // corrupt length cannot cause a huge allocation. The buffer then stays as it is and the
      // parser reports a truncated header.
      if (len + 12 <= size && len + 12 > got) {
        head.resize(static_cast<std::size_t>(len + 12));
        got = io::pread_full(fd.get(), head, 0, path);
        head.resize(got);
      }
    }
  }
  NpyHeader h = parse_npy_header(head, path);
  const auto bytes = checked_mul(h.element_count(), static_cast<std::int64_t>(h.item_size));
  const std::uint64_t size = io::file_size(fd.get(), path);
  // The offset test guards the unsigned subtraction after it. Shape (3, 4) of uint16 needs 24
  // bytes, so with an offset of 128 the file must hold at least 152; extra bytes at the end are
  // accepted.
  if (!bytes || size < h.data_offset || size - h.data_offset < static_cast<std::uint64_t>(*bytes))
    throw ValueError("'" + path + "' is not a valid NPY file: the data is shorter than its shape");
  return h;
}

}  // namespace quorlib::raster
