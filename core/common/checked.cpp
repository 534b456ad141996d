/*
 * Multiplies sizes with overflow detection and holds byte counts against a memory limit. A failed
 * product travels as an empty optional up to checked_size, which turns it into a ValueError. The
 * limit comes from the environment or else from physical memory; the budget check only compares
 * and keeps no running total.
 */
#include "common/checked.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib {

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> checked_product(std::initializer_list<std::int64_t> factors) noexcept {
  bool zero = false;
  // Looks at every factor before multiplying, so the order does not matter: {INT64_MAX, 2, 0}
  // gives 0 instead of overflowing, and {0, -1} is still refused.
  for (const std::int64_t f : factors) {
    if (f < 0) return std::nullopt;
    zero = zero || f == 0;
  }
  if (zero) return 0;
  std::int64_t r = 1;
  for (const std::int64_t f : factors) {
    const auto next = checked_mul(r, f);
    if (!next) return std::nullopt;
    r = *next;
  }
  return r;
}

std::int64_t checked_size(std::initializer_list<std::int64_t> factors, std::string_view what) {
  const auto r = checked_product(factors);
  if (!r) throw ValueError(std::string(what) + " is too large: its size overflows");
  return *r;
}

std::int64_t physical_memory_bytes() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  // Both operands are positive here, so an empty result can only mean overflow, and it saturates.
  return checked_mul(pages, page).value_or(INT64_MAX);
}

std::int64_t memory_budget_bytes() {
  // Set but empty is an error, as for QUORLIB_THREADS: only an unset
  // variable means the default.
  if (const char* env = std::getenv("QUORLIB_MEMORY_BUDGET"); env != nullptr) {
    const std::string_view text(env);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that is no digit, so the end check is what rejects
    // "4G".
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v <= 0)
      throw ValueError("QUORLIB_MEMORY_BUDGET must be a positive number of bytes, not " + text::python_repr(text));
    return v;
  }
  const std::int64_t physical = physical_memory_bytes();
  return physical > 0 ? physical / 2 : std::int64_t{4} << 30;
}

std::string human_bytes(std::int64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double v = static_cast<double>(bytes);
  int unit = -1;
  // 1536 becomes 1.5 at unit 0, "1.5 KiB". The bound on unit keeps the index inside kUnits.
  while (v >= 1024.0 && unit < 5) {
    v /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

void require_within_budget(std::int64_t bytes, std::string_view what, std::int64_t budget) {
  // A size equal to the budget passes.
  if (bytes <= budget) return;
  throw ValueError(std::string(what) + " needs " + human_bytes(bytes) + " of memory, more than the memory budget of " +
                   human_bytes(budget) + " (QUORLIB_MEMORY_BUDGET)");
}

void require_within_budget(std::int64_t bytes, std::string_view what) {
  // The variable is read again on each call, so a malformed one throws here whatever the size.
  require_within_budget(bytes, what, memory_budget_bytes());
}

}  // namespace quorlib
