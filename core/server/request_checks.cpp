/*
 * Holds the decisions made about a request before it is served: whether its key is accepted, which
 * client address it counts under, whether its coordinates fit the raster, and the texts of the
 * refusals. The functions work on plain values passed in and return a verdict or a message,
 * leaving the response to the caller. The one piece of state kept between calls is the marker of
 * the no-keys warning.
 */
#include "server/request_checks.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <atomic>
#include <vector>

#include "common/fork_safe_mutex.hpp"

namespace quorlib::server {

bool take_no_keys_warning() noexcept {
  // The fork generation that printed the warning; none yet at the start.
  static std::atomic<std::uint64_t> warned_in{UINT64_MAX};
  const std::uint64_t now = threads::fork_generation();
  // The exchange stores and compares in one atomic step, so of several threads arriving together
  // just one gets true. A process with a different fork generation gets true once again.
  return warned_in.exchange(now) != now;
}
namespace {

// A fixed set of characters, independent of the locale and defined for negative char values,
// unlike std::isspace.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool listed(std::span<const std::string> list, std::string_view s) noexcept {
  return std::any_of(list.begin(), list.end(), [s](const std::string& e) { return e == s; });
}

// size - 1 in decimal, also for the smallest 64-bit size.
std::string upper_bound_text(std::int64_t size) {
  // Subtracting 1 from the smallest value would overflow, so that result is spelled out.
  return size > INT64_MIN ? std::to_string(size - 1) : "-9223372036854775809";
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::max(a.size(), b.size());
  // The length difference has to be recorded separately, because the shorter text is padded with
  // zeros below and would otherwise equal one that really ends in zero bytes.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  // Runs to the longer length without an early exit, so the time taken does not show where the
  // first difference lies.
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

KeyVerdict verify_key(std::span<const std::string> configured, std::optional<std::string_view> presented) noexcept {
  if (configured.empty()) return KeyVerdict::open;
  // An empty key counts as missing before any comparison, so an empty configured entry can never
  // be matched.
  if (!presented || presented->empty()) return KeyVerdict::missing;
  bool match = false;
  // Compares against every configured key even after a match, so the time does not tell which one
  // matched.
  for (const std::string& key : configured) match |= constant_time_equal(key, *presented);
  return match ? KeyVerdict::accepted : KeyVerdict::invalid;
}

std::string client_address(std::optional<std::string_view> peer_host, std::span<const std::string> known_proxies,
                           std::optional<std::string_view> forwarded_for, std::optional<std::string_view> real_ip) {
  if (!peer_host) return "unknown";
  // Forwarding headers are read only when the peer is a known proxy, since any client can send
  // them.
  if (!listed(known_proxies, *peer_host)) return std::string(*peer_host);
  if (forwarded_for && !forwarded_for->empty()) {
    std::string_view rest = *forwarded_for;
    // Walks the list from the right, where the nearest proxy appended its entry, and stops at the
    // first one that is not a known proxy. With known proxies P and Q and the header "A, B, Q", Q
    // is skipped and B returned; A, which the client may have written itself, is not used. An
    // empty entry, or a list of nothing but proxies, gives the peer.
    while (true) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry = trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!listed(known_proxies, entry)) return std::string(entry.empty() ? *peer_host : entry);
      if (comma == std::string_view::npos) return std::string(*peer_host);
      rest = rest.substr(0, comma);
    }
  }
  // Reached only when the forwarded list is absent or empty.
  if (real_ip && !real_ip->empty()) return std::string(*real_ip);
  return std::string(*peer_host);
}

std::optional<std::string> coordinate_errors(const Coordinate& row, const Coordinate& col, std::int64_t height,
                                             std::int64_t width) {
  std::vector<std::string> errors;
  const auto check = [&errors](const char* name, const Coordinate& c, std::int64_t size) {
    // Both coordinates are checked before returning, so one answer can name two errors. Row 12
    // with height 10 gives "[0, 9]" as its bounds, and a size of 0 rejects every value.
    if (c.value < 0 || c.value >= size)
      errors.push_back(std::string(name) + "=" + c.text + " is outside bounds [0, " + upper_bound_text(size) + "]");
  };
  check("row", row, height);
  check("col", col, width);
  if (errors.empty()) return std::nullopt;
  std::string detail = "Invalid coordinates: ";
  for (std::size_t i = 0; i < errors.size(); ++i) detail += (i ? "; " : "") + errors[i];
  detail += ". Dataset dimensions: height=" + std::to_string(height) + ", width=" + std::to_string(width);
  return detail;
}

std::string unknown_file_detail(std::string_view file_id) {
  return "No loaded file found with ID: " + std::string(file_id) + ". Load the file first using POST /api/v1/load.";
}

std::string rate_limited_detail(std::int64_t retry_after) {
  return "Rate limit exceeded. Retry after " + std::to_string(retry_after) + " seconds.";
}

}  // namespace quorlib::server
