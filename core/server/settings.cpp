/*
 * Parses setting texts into lists, switches and integers. Each parser trims blanks first, and the
 * switch and integer parsers refuse other text with a ValueError that starts with the caller's
 * variable name, while a list is accepted in any form.
 */
#include "server/settings.hpp"

#include <cctype>
#include <charconv>

#include "common/errors.hpp"

namespace quorlib::server {
namespace {

// The cast to unsigned char matters: std::isspace is undefined for a negative char.
std::string_view trimmed(std::string_view s) noexcept {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<std::string> default_known_proxies() { return {"127.0.0.1", "::1"}; }

std::vector<std::string> parse_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = trimmed(text.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) return out;
    // After "a," the remaining text is empty, so one more pass finds no comma, drops the empty
    // entry and returns.
    text.remove_prefix(comma + 1);
  }
}

bool parse_switch(std::string_view text, std::string_view variable) {
  const std::string v = lower(trimmed(text));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  throw ValueError(std::string(variable) + " must be one of 1, true, yes, on, 0, false, no, off");
}

std::int64_t parse_integer(std::string_view text, std::string_view variable) {
  std::string_view v = trimmed(text);
  // std::from_chars accepts a leading minus but no plus.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::int64_t out = 0;
  const auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The end test refuses trailing text such as "60s"; err covers non-digits and values beyond 64
  // bits.
  if (v.empty() || err != std::errc{} || end != v.data() + v.size())
    throw ValueError(std::string(variable) + " must be an integer");
  return out;
}

}  // namespace quorlib::server
