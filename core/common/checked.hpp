// Checked arithmetic for sizes that come from outside (array shapes, block
// sizes, lengths declared by a file), and the memory budget that such sizes
// are held against before anything is allocated.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorlib {

// a * b and a + b of non-negative counts, or nothing when the result does
// not fit std::int64_t (or an operand is negative).
std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) noexcept;
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) noexcept;
// The product of all factors (1 for none; 0 when any factor is 0), or
// nothing when a factor is negative or the product overflows.
std::optional<std::int64_t> checked_product(std::initializer_list<std::int64_t> factors) noexcept;
// The same, throwing ValueError "<what> is too large: its size overflows".
std::int64_t checked_size(std::initializer_list<std::int64_t> factors, std::string_view what);

// Bytes of physical memory of the machine, or 0 when it cannot be told.
std::int64_t physical_memory_bytes() noexcept;

// What one allocation derived from outside sizes may cost: the environment
// variable QUORLIB_MEMORY_BUDGET (a positive whole number of bytes) when set,
// else half the physical memory, or 4 GiB when that cannot be told.
// ValueError for a malformed variable.
std::int64_t memory_budget_bytes();

// "12 bytes", "640.0 KiB", "1.5 GiB".
std::string human_bytes(std::int64_t bytes);

// Throws ValueError "<what> needs <size> of memory, more than the memory
// budget of <budget> (QUORLIB_MEMORY_BUDGET)" when bytes exceeds budget.
void require_within_budget(std::int64_t bytes, std::string_view what, std::int64_t budget);
void require_within_budget(std::int64_t bytes, std::string_view what);

}  // namespace quorlib
