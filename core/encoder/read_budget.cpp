/*
 * Bounds the memory of a read and does the size arithmetic that goes with it. A caller multiplies
 * declared extents with checked_product and passes the byte count to check_memory_budget, which
 * asks memory_budget afresh on each call, so a changed environment variable takes effect at the
 * next check.
 */
#include "encoder/read_budget.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "common/errors.hpp"

namespace quorlib::encoder {
namespace {

constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 63;

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot determine; the 4 GiB assumed then makes a default
  // budget of 1 GiB.
  if (pages <= 0 || page <= 0) return std::uint64_t{4} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

}  // namespace

std::uint64_t memory_budget() {
  if (const char* env = std::getenv("QUORLIB_MEMORY_BUDGET"); env && *env) {
    const std::string_view text(env);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end test rejects trailing text such as "4GB", which from_chars would otherwise read as
    // 4.
    if (ec != std::errc{} || end != text.data() + text.size() || v == 0)
      throw ValueError("QUORLIB_MEMORY_BUDGET must be a positive number of bytes, not '" + std::string(text) + "'");
    return v;
  }
  return physical_memory() / 4;
}

std::uint64_t checked_product(std::initializer_list<std::uint64_t> factors, const std::string& what) {
  std::uint64_t p = 1;
  for (const std::uint64_t f : factors) {
    // Dividing the limit tests before the product can wrap. A zero factor skips the division, and
    // order matters: {0, 2^40, 2^40} gives 0, while {2^40, 2^40, 0} throws at the second factor.
    if (f != 0 && p > kMaxSize / f) throw ValueError(what + " is too large: its size overflows");
    p *= f;
  }
  return p;
}

void check_memory_budget(std::uint64_t bytes, const std::string& what) {
  const std::uint64_t budget = memory_budget();
  if (bytes > budget)
    throw ValueError(what + " needs " + format_bytes(bytes) + " of memory, more than the memory budget of " +
                     format_bytes(budget) + " (QUORLIB_MEMORY_BUDGET)");
}

std::string format_bytes(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double v = static_cast<double>(bytes);
  int unit = -1;
  while (v >= 1024.0 && unit < 5) {
    v /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

}  // namespace quorlib::encoder
