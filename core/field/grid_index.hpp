// Table addressing of hash-grid vertices: the spatial hash, the dense
// (row-major, x fastest) index and the floored modulo that keeps every
// vertex, also one beyond the last or below zero, inside its level's table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "field/level_table.hpp"

namespace quorlib::field {

// Entry d multiplies coordinate d in the hash, so a hashed grid has at most
// seven dimensions.
inline constexpr std::array<std::uint32_t, 7> kHashPrimes = {
    1u, 2654435761u, 805459861u, 3674653429u, 2097192037u, 1434869437u, 2165219737u};
inline constexpr int kMaxHashDims = static_cast<int>(kHashPrimes.size());

// Remainder that takes the sign of the divisor (m > 0), as Python's %.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t m) noexcept {
  const std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// XOR over d of (vertex[d] * prime[d]) modulo 2^32. A negative coordinate
// enters as its two's complement; only the low 32 bits of each product count.
// Precondition: vertex.size() <= kMaxHashDims.
constexpr std::uint32_t hash_vertex(std::span<const std::int64_t> vertex) noexcept {
  std::uint32_t h = 0;
  for (std::size_t d = 0; d < vertex.size(); ++d)
    h ^= static_cast<std::uint32_t>(vertex[d]) * kHashPrimes[d];
  return h;
}

// The hashed table index: hash_vertex modulo table_size (> 0).
constexpr std::int64_t hash_index(std::span<const std::int64_t> vertex,
                                  std::int64_t table_size) noexcept {
  return static_cast<std::int64_t>(hash_vertex(vertex)) % table_size;
}

// The hash multiplier of coordinate `axis`: IndexError "list index out of
// range" beyond the seventh. And the hashed index of a vertex of any size:
// the same IndexError for more than seven coordinates, ValueError
// "table_size must be positive" for an empty table.
std::int64_t hash_prime(std::int64_t axis);
std::int64_t checked_hash_index(std::span<const std::int64_t> vertex, std::int64_t table_size);

// Dense index with strides 1, n_verts, n_verts^2, ... and no modulo.
// Products wrap in two's complement, as 64-bit integer tensors do.
constexpr std::int64_t ravel_index(std::span<const std::int64_t> vertex,
                                   std::int64_t n_verts) noexcept {
  std::uint64_t idx = 0;
  std::uint64_t stride = 1;
  for (std::size_t d = 0; d < vertex.size(); ++d) {
    idx += static_cast<std::uint64_t>(vertex[d]) * stride;
    stride *= static_cast<std::uint64_t>(n_verts);
  }
  return static_cast<std::int64_t>(idx);
}

// Entry of a vertex in its level's table, in [0, table_size).
constexpr std::int64_t level_index(const GridLevel& level,
                                   std::span<const std::int64_t> vertex) noexcept {
  return level.hashed ? hash_index(vertex, level.table_size)
                      : floor_mod(ravel_index(vertex, level.n_verts), level.table_size);
}

}  // namespace quorlib::field
