// The HTTP API's request checks: API keys, the client's address behind
// proxies, and pixel coordinates against a raster's size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorlib::server {

// The identity of every caller while no API key is configured.
inline constexpr std::string_view kDevIdentity = "dev-key";

// Whole-text comparison whose time depends only on the lengths, not on where
// the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

enum class KeyVerdict { open, missing, invalid, accepted };

// The verdict on a presented key (none, or empty, counts as missing). With no
// configured keys authentication is off. The key is compared with every
// configured key, so the time taken does not tell which one matched.
KeyVerdict verify_key(std::span<const std::string> configured, std::optional<std::string_view> presented) noexcept;

// The client's address. Forwarding headers count only when the peer is a
// known proxy: "X-Forwarded-For" is walked from its right end past the known
// proxies, and the first other entry (trimmed) names the client; when none
// is left, or it is empty, the peer host is the answer. An absent or empty
// "X-Forwarded-For" defers to "X-Real-IP", taken as sent. Without connection
// information the address is "unknown".
std::string client_address(std::optional<std::string_view> peer_host, std::span<const std::string> known_proxies,
                           std::optional<std::string_view> forwarded_for, std::optional<std::string_view> real_ip);

// A pixel coordinate: its value (saturated to 64 bits) and its decimal text.
struct Coordinate {
  std::int64_t value = 0;
  std::string text;
};

// The refusal text for a row or column outside [0, height) x [0, width), or
// nothing when both lie inside.
std::optional<std::string> coordinate_errors(const Coordinate& row, const Coordinate& col, std::int64_t height,
                                             std::int64_t width);

// Texts of the refusals.
inline constexpr std::string_view kMissingKeyDetail = "Missing API key. Provide X-API-Key header.";
inline constexpr std::string_view kInvalidKeyDetail = "Invalid API key.";
// Printed once per process while no API key is configured:
// take_no_keys_warning() is true at the first call of a process (a child
// made by fork counts as a new one), false after.
inline constexpr std::string_view kNoKeysWarning =
    "Warning: no API keys are configured; authentication is off for every request";
bool take_no_keys_warning() noexcept;
std::string unknown_file_detail(std::string_view file_id);
std::string rate_limited_detail(std::int64_t retry_after);

}  // namespace quorlib::server
