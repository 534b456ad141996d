// How much memory one read of outside data (a Zarr store, a folder of
// GeoTIFFs) may claim, and sizes multiplied without wrapping. A file's
// declared sizes are checked against the budget before anything is
// allocated for them, so a small hostile file cannot make a reader claim
// gigabytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace quorlib::encoder {

// The budget in bytes: the environment variable QUORLIB_MEMORY_BUDGET (a
// positive whole number of bytes) when set, else a quarter of the machine's
// physical memory. ValueError for a malformed variable.
std::uint64_t memory_budget();

// The product of the factors; ValueError naming `what` when it exceeds 2^63.
std::uint64_t checked_product(std::initializer_list<std::uint64_t> factors, const std::string& what);

// ValueError naming `what` and its size when `bytes` exceeds memory_budget().
void check_memory_budget(std::uint64_t bytes, const std::string& what);

// "1.5 GiB", "640 KiB", "12 bytes".
std::string format_bytes(std::uint64_t bytes);

}  // namespace quorlib::encoder
