/*
 * Builds and parses the entry names of chunk blobs, with one table of axis prefixes used in both
 * directions. Encoding looks up each axis's prefix, appends the padded index and joins the tokens
 * between folder and suffix; decoding strips folder and suffix, walks the tokens and maps each
 * letter back to an axis. Indices stay as digit text after decoding, so leading zeros survive, and
 * become integers only when indices() is called.
 */
#include "format/chunk_names.hpp"

#include <charconv>
#include <system_error>

#include "common/errors.hpp"

namespace quorlib::format {

const AxisPrefixTable& reserved_axis_prefixes() {
  static const AxisPrefixTable table = {
      {"time", "t"}, {"y", "y"}, {"x", "x"}, {"band", "b"}, {"z", "z"},
  };
  return table;
}

namespace {

// The prefix of axis, or nullptr when the table has none.
const std::string* prefix_of(const AxisPrefixTable& table, std::string_view axis) {
  // Stops at the first match, unlike axis_of. The pointer refers into table, so it holds only
  // while the table is left unchanged.
  for (const auto& entry : table)
    if (entry.axis == axis) return &entry.prefix;
  return nullptr;
}

// The axis whose prefix is letter; the entry listed last wins.
const std::string* axis_of(const AxisPrefixTable& table, std::string_view letter) {
  const std::string* found = nullptr;
  for (const auto& entry : table)
    if (entry.prefix == letter) found = &entry.axis;
  return found;
}

// The sign is written before the zeros: index -5 at width 4 has used = 2, so two zeros follow the
// minus and the result is -005. An index wider than width is written in full.
void append_padded(std::string& out, std::int64_t index, std::size_t width) {
  const bool negative = index < 0;
  // Magnitude through unsigned arithmetic, so the most negative index works too.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(index) + 1 : static_cast<std::uint64_t>(index);
  // An unsigned 64-bit value has at most 20 decimal digits, so to_chars cannot run out of room and
  // its error code needs no check.
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, magnitude);
  const auto n_digits = static_cast<std::size_t>(res.ptr - digits);
  const std::size_t used = n_digits + (negative ? 1 : 0);
  if (negative) out += '-';
  if (width > used) out.append(width - used, '0');
  out.append(digits, n_digits);
}

bool is_token(std::string_view token) {
  if (token.size() < 2 || token[0] < 'a' || token[0] > 'z') return false;
  for (std::size_t i = 1; i < token.size(); ++i)
    if (token[i] < '0' || token[i] > '9') return false;
  return true;
}

}  // namespace

std::string encode_chunk_filename(std::span<const std::int64_t> chunk_id, std::span<const std::string> axes,
                                  std::int64_t width, const AxisPrefixTable& prefixes, QuoteFn quote) {
  if (chunk_id.size() != axes.size())
    throw ValueError("chunk_id length " + std::to_string(chunk_id.size()) + " != axes length " +
                     std::to_string(axes.size()));
  if (width < 0) throw ValueError("width must be non-negative, got " + std::to_string(width));
  std::string name(kChunkNameFolder);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const std::string* prefix = prefix_of(prefixes, axes[i]);
    if (prefix == nullptr)
      throw ValueError("axis " + quote(axes[i]) +
                       " has no reserved chunk-filename prefix; declare one in "
                       "quorlib.format.chunk_codec._AXIS_PREFIX");
    if (i > 0) name += '_';
    name += *prefix;
    append_padded(name, chunk_id[i], static_cast<std::size_t>(width));
  }
  name += kChunkNameSuffix;
  return name;
}

std::vector<std::int64_t> DecodedChunkName::indices() const {
  std::vector<std::int64_t> out;
  out.reserve(digits.size());
  for (const auto& d : digits) {
    std::int64_t v = 0;
    const auto res = std::from_chars(d.data(), d.data() + d.size(), v);
    // A value such as 9223372036854775808 sets the error code; the pointer check also refuses text
    // with anything after the number.
    if (res.ec != std::errc() || res.ptr != d.data() + d.size())
      throw ValueError("chunk index " + d + " does not fit 64 bits");
    out.push_back(v);
  }
  return out;
}

DecodedChunkName decode_chunk_filename(std::string_view path, const AxisPrefixTable& prefixes, QuoteFn quote) {
  const std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!base.ends_with(kChunkNameSuffix)) throw ValueError("not a chunk filename: " + quote(path));
  base.remove_suffix(kChunkNameSuffix.size());

  DecodedChunkName out;
  while (true) {
    // For the last token find gives npos, and substr then takes all that is left. A leading,
    // doubled or trailing underscore yields an empty token, which is_token refuses.
    const std::size_t cut = base.find('_');
    const std::string_view token = base.substr(0, cut);
    if (!is_token(token))
      throw ValueError("malformed chunk filename token: " + quote(token) + " in " + quote(path));
    const std::string_view letter = token.substr(0, 1);
    const std::string* axis = axis_of(prefixes, letter);
    if (axis == nullptr) throw ValueError("unknown axis prefix " + quote(letter) + " in " + quote(path));
    out.axes.push_back(*axis);
    out.digits.emplace_back(token.substr(1));
    if (cut == std::string_view::npos) break;
    base.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace quorlib::format
