// Server settings as the environment spells them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlib::server {

// Environment variables of the settings.
inline constexpr const char* kApiKeysVar = "QUORLIB_SERVER_API_KEYS";
inline constexpr const char* kKnownProxiesVar = "QUORLIB_SERVER_KNOWN_PROXIES";
inline constexpr const char* kRateLimitVar = "QUORLIB_SERVER_RATE_LIMIT";
inline constexpr const char* kRateLimitRequestsVar = "QUORLIB_SERVER_RATE_LIMIT_REQUESTS";
inline constexpr const char* kRateLimitWindowVar = "QUORLIB_SERVER_RATE_LIMIT_WINDOW_SECONDS";

// Defaults when a variable is unset.
std::vector<std::string> default_known_proxies();
inline constexpr bool kDefaultRateLimit = true;
inline constexpr std::int64_t kDefaultRateLimitRequests = 100;
inline constexpr std::int64_t kDefaultRateLimitWindow = 60;

// "a, b,,c" -> {"a", "b", "c"}: comma-separated, each entry trimmed, empty
// entries dropped.
std::vector<std::string> parse_list(std::string_view text);
// 1/true/yes/on or 0/false/no/off, in any letter case and with surrounding
// spaces; anything else is a ValueError naming the variable.
bool parse_switch(std::string_view text, std::string_view variable);
// A decimal integer with optional sign and surrounding spaces; anything else
// is a ValueError naming the variable.
std::int64_t parse_integer(std::string_view text, std::string_view variable);

}  // namespace quorlib::server
