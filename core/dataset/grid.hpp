// The chunk grid of a multi-chunk container: where each stored chunk sits in
// the cube (its core box, end-exclusive, without halo) and which span its
// field was trained on (the core widened by the spatial and temporal halo,
// clipped at the cube's edges).
//
// The manifest comes from outside: every bound is checked against the cube
// and every chunk file against the archive before anything is sized by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlib::dataset {

// Half-open interval [lo, hi).
struct Span {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  std::int64_t size() const noexcept { return hi - lo; }
  bool contains(std::int64_t v) const noexcept { return lo <= v && v < hi; }
  bool intersects(const Span& o) const noexcept { return lo < o.hi && o.lo < hi && lo < hi && o.lo < o.hi; }
  Span intersect(const Span& o) const noexcept { return {std::max(lo, o.lo), std::min(hi, o.hi)}; }
  friend bool operator==(const Span&, const Span&) = default;
};

using ChunkId = std::array<std::int64_t, 3>;  // [t, y, x]

// One manifest entry as read: bounds an entry may lack are empty.
struct EntryInput {
  std::vector<std::int64_t> id;
  std::optional<Span> time;  // absent: every frame
  std::optional<Span> y;
  std::optional<Span> x;
  std::string file;
};

// How the manifest's chunk grid splits one axis: n cells; a regular axis
// with a size has cells [i * size, (i + 1) * size), the last one ending at
// the cube's edge (it may be shorter or, where a short remainder was joined
// to it, longer than size).
struct AxisChunking {
  std::int64_t n = 0;
  bool regular = false;
  std::optional<std::int64_t> size;
};

struct GridInput {
  std::int64_t frames = 0;
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t overlap = 0;    // spatial halo, pixels on each side
  std::int64_t t_overlap = 0;  // temporal halo, frames on each side
  std::vector<EntryInput> entries;
  // The manifest's chunk grid along time, y and x; none when it has none.
  std::optional<std::array<AxisChunking, 3>> chunking;
};

struct ChunkExtent {
  ChunkId id{};
  std::string file;
  Span t, y, x;     // the core box
  Span et, ey, ex;  // the trained span: the core with its halo, inside the cube
};

// Size in bytes of an archive entry, or nothing when the archive lacks it.
using EntrySizeLookup = std::function<std::optional<std::uint64_t>(std::string_view)>;

class ChunkGrid {
 public:
  ChunkGrid() = default;

  // ValueError naming the entry for: an id that is not three integers or
  // repeats another's; a missing "y"/"x" bound; a bound that is empty or
  // leaves the cube; a file the archive lacks or holds empty. ValueError
  // for a negative halo or a cube with a negative size.
  //
  // The declared cube must be the one the chunks describe, so that nothing
  // is sized by a shape that no chunk backs. With a chunk grid (ValueError
  // otherwise): each axis has n >= 1 cells, at most one per position of
  // the cube; a regular axis with a size s has (n - 1) * s < extent <
  // (n + 1) * s; every id lies inside the grid and, along a regular axis,
  // its bounds are exactly its cell. Chunks may be missing from the grid
  // (cells without data). Without a chunk grid, the chunks must reach the
  // cube's far edge along every axis, and there must be chunks.
  static ChunkGrid build(const GridInput& input, const EntrySizeLookup& entry_size);

  std::int64_t frames() const noexcept { return frames_; }
  std::int64_t height() const noexcept { return height_; }
  std::int64_t width() const noexcept { return width_; }
  std::int64_t overlap() const noexcept { return overlap_; }
  std::int64_t t_overlap() const noexcept { return t_overlap_; }
  std::span<const ChunkExtent> chunks() const noexcept { return chunks_; }
  const ChunkExtent& chunk(std::size_t i) const { return chunks_.at(i); }

  // Indices (manifest order) of the chunks whose trained span meets the box.
  std::vector<std::size_t> touching(const Span& t, const Span& y, const Span& x) const;
  // Index of the chunk with this id, if any.
  std::optional<std::size_t> find(const ChunkId& id) const noexcept;

 private:
  void check_declared_shape(const GridInput& input) const;

  std::int64_t frames_ = 0, height_ = 0, width_ = 0, overlap_ = 0, t_overlap_ = 0;
  std::vector<ChunkExtent> chunks_;
};

// The text "[t, y, x]" of an id, for messages.
std::string id_text(const ChunkId& id);

// Blending weights of one chunk along one axis, one per position: 1 inside
// the core [core_lo, core_hi), falling linearly across the halo towards the
// extended span's ends (still above 0 at its last position), 0 outside the
// extended span [ext_lo, ext_hi).
std::vector<double> feather_1d(std::span<const std::int64_t> positions, std::int64_t core_lo, std::int64_t core_hi,
                               std::int64_t ext_lo, std::int64_t ext_hi);
double feather_weight(std::int64_t position, std::int64_t core_lo, std::int64_t core_hi, std::int64_t ext_lo,
                      std::int64_t ext_hi) noexcept;

}  // namespace quorlib::dataset
