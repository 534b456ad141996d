#include "common/checked.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/errors.hpp"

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

std::int64_t physical_memory_bytes() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return checked_mul(pages, page).value_or(INT64_MAX);
}

std::int64_t memory_budget_bytes() noexcept {
  const std::int64_t physical = physical_memory_bytes();
  return physical > 0 ? physical / 2 : std::int64_t{4} << 30;
}

std::string byte_size_text(std::int64_t bytes) {
  char gib[32];
  std::snprintf(gib, sizeof gib, "%.1f", static_cast<double>(bytes) / static_cast<double>(std::int64_t{1} << 30));
  return std::to_string(bytes) + " bytes (" + gib + " GiB)";
}

void require_within_budget(std::int64_t bytes, std::string_view what, std::int64_t budget) {
  if (bytes <= budget) return;
  throw ValueError(std::string(what) + " needs " + byte_size_text(bytes) + ", more than the memory budget of " +
                   byte_size_text(budget));
}

}  // namespace quorlib
