/*
 * Turns the manifest's entries into a validated list of chunk extents and supplies the weights for
 * blending them. Building checks each entry on its own first, then the whole list against the
 * declared shape, and throws ValueError at the first mismatch, so a finished grid has in-range,
 * non-empty core spans and unique ids and files. Each extent carries its core span and the span
 * widened by the overlap; lookups by box use the widened one. The feather functions take both
 * spans and fade a weight from the core outwards.
 */
#include "dataset/grid.hpp"

#include <algorithm>
#include <set>

#include "common/checked.hpp"
#include "common/errors.hpp"

namespace quorlib::dataset {
namespace {

std::string entry_label(const EntryInput& e, std::size_t index) {
  // Joins as many numbers as the id has, since the label is needed for the error about an id of
  // the wrong length.
  std::string id(1, '[');
  for (std::size_t i = 0; i < e.id.size(); ++i) {
    if (i) id.append(", ");
    id.append(std::to_string(e.id[i]));
  }
  id.push_back(']');
  return "manifest entry " + std::to_string(index) + " (id " + id + ", file '" + e.file + "')";
}

// Bounds are half-open, so hi may equal the extent. On an axis of extent 0 no bound can pass.
Span checked_bound(const std::optional<Span>& bound, std::string_view axis, std::int64_t extent,
                   const std::string& label) {
  if (!bound) throw ValueError(label + ": missing '" + std::string(axis) + "' bounds");
  if (bound->lo < 0 || bound->hi > extent || bound->lo >= bound->hi)
    throw ValueError(label + ": '" + std::string(axis) + "' bounds [" + std::to_string(bound->lo) + ", " +
                     std::to_string(bound->hi) + "] are not a non-empty range inside [0, " + std::to_string(extent) +
                     "]");
  return *bound;
}

// The halo is cut at the cube's edges: core [4, 8) with halo 2 on an extent of 9 gives [2, 9).
Span widened(const Span& core, std::int64_t halo, std::int64_t extent) {
  return {std::max<std::int64_t>(core.lo - halo, 0), std::min(core.hi + halo, extent)};
}

// Both tables follow the axis order of a chunk id (time, y, x); the loops below index them, the
// ids and the extents with the same number.
constexpr std::array<std::string_view, 3> kAxes = {"time", "y", "x"};
constexpr std::array<std::string_view, 3> kExtents = {"frame count", "height", "width"};

std::string span_text(const Span& s) { return "[" + std::to_string(s.lo) + ", " + std::to_string(s.hi) + "]"; }

// The checks of one axis of the chunk grid against the cube's extent.
void check_axis(const AxisChunking& a, std::size_t axis, std::int64_t extent) {
  const std::string name = "manifest chunk_grid '" + std::string(kAxes[axis]) + "'";
  const std::string declared = "the dataset's " + std::string(kExtents[axis]) + " of " + std::to_string(extent);
  if (a.n < 1) throw ValueError(name + " must have n >= 1, got " + std::to_string(a.n));
  // An axis of extent 0 may still declare one cell. The bound also keeps n + 1 small enough for
  // the products below.
  if (a.n > std::max<std::int64_t>(extent, 1))
    throw ValueError(name + " has n=" + std::to_string(a.n) + " cells, more than " + declared);
  // Without a regular size there is nothing to compute cell edges from, so only the cell count is
  // checked.
  if (!a.regular || !a.size) return;
  const std::int64_t s = *a.size;
  if (s < 1) throw ValueError(name + " size must be >= 1, got " + std::to_string(s));
  // (n - 1) * s < extent < (n + 1) * s, without overflow (n <= extent here).
  const auto below = checked_mul(a.n - 1, s), above = checked_mul(a.n + 1, s);
  // The last cell may be short or may take in the remainder. With extent 10 and size 4, n=2 passes
  // (4 < 10 < 12) with cells [0, 4) and [4, 10), and n=3 passes with a last cell [8, 10); n=4
  // fails as 12 >= 10. An overflow of the upper product counts as larger than any extent, one of
  // the lower product as an error.
  if (!below || *below >= extent || (above && *above <= extent))
    throw ValueError(name + " (n=" + std::to_string(a.n) + ", size=" + std::to_string(s) + ") disagrees with " +
                     declared);
}

// Cell i of a regular axis: [i * s, (i + 1) * s), the last one to the edge.
Span cell(const AxisChunking& a, std::int64_t i, std::int64_t extent) {
  // Cannot overflow: check_axis has shown (n - 1) * size to be below the extent, and the caller
  // has checked that i is below n.
  const std::int64_t lo = i * *a.size;
  return {lo, i == a.n - 1 ? extent : lo + *a.size};
}

}  // namespace

ChunkGrid ChunkGrid::build(const GridInput& in, const EntrySizeLookup& entry_size) {
  if (in.frames < 0 || in.height < 0 || in.width < 0) throw ValueError("dataset shape has a negative size");
  if (in.overlap < 0) throw ValueError("manifest overlap must be >= 0, got " + std::to_string(in.overlap));
  if (in.t_overlap < 0) throw ValueError("manifest t_overlap must be >= 0, got " + std::to_string(in.t_overlap));
  ChunkGrid g;
  g.frames_ = in.frames;
  g.height_ = in.height;
  g.width_ = in.width;
  g.overlap_ = in.overlap;
  g.t_overlap_ = in.t_overlap;
  std::set<ChunkId> seen;
  std::set<std::string> files;
  g.chunks_.reserve(in.entries.size());
  for (std::size_t i = 0; i < in.entries.size(); ++i) {
    const EntryInput& e = in.entries[i];
    const std::string label = entry_label(e, i);
    if (e.id.size() != 3) throw ValueError(label + ": id must hold three integers [t, y, x]");
    ChunkExtent c;
    c.id = {e.id[0], e.id[1], e.id[2]};
    if (!seen.insert(c.id).second) throw ValueError(label + ": id repeats an earlier entry");
    c.file = e.file;
    // Time bounds are optional and default to all frames, while y and x must be given.
    c.t = e.time ? checked_bound(e.time, "time", in.frames, label) : Span{0, in.frames};
    c.y = checked_bound(e.y, "y", in.height, label);
    c.x = checked_bound(e.x, "x", in.width, label);
    c.et = widened(c.t, in.t_overlap, in.frames);
    c.ey = widened(c.y, in.overlap, in.height);
    c.ex = widened(c.x, in.overlap, in.width);
    // Each file may back one chunk only; a second entry naming it is refused before its size is
    // looked up.
    if (!files.insert(e.file).second) throw ValueError(label + ": file is shared with an earlier entry");
    // The callback may throw errors of its own, which leave build() unchanged.
    const std::optional<std::uint64_t> size = entry_size(e.file);
    if (!size) throw ValueError(label + ": the container holds no such chunk file");
    if (*size == 0) throw ValueError(label + ": the chunk file is empty");
    // Every entry adds exactly one chunk, so chunk i belongs to entry i; check_declared_shape
    // relies on that for its labels.
    g.chunks_.push_back(std::move(c));
  }
  g.check_declared_shape(in);
  return g;
}

void ChunkGrid::check_declared_shape(const GridInput& in) const {
  const std::array<std::int64_t, 3> extent = {frames_, height_, width_};
  if (!in.chunking) {
    if (chunks_.empty())
      throw ValueError("the manifest lists no chunks and has no chunk grid: nothing backs the dataset's " +
                       std::to_string(frames_) + " x " + std::to_string(height_) + " x " + std::to_string(width_) +
                       " cube");
    // With no declared chunk grid, the furthest core end on each axis must equal the extent.
    // Bounds were already limited to the extent, so a mismatch means the chunks stop short of it.
    for (std::size_t axis = 0; axis < 3; ++axis) {
      std::int64_t reach = 0;
      for (const ChunkExtent& c : chunks_) reach = std::max(reach, (axis == 0 ? c.t : axis == 1 ? c.y : c.x).hi);
      if (reach != extent[axis])
        throw ValueError("the manifest's chunks reach a " + std::string(kExtents[axis]) + " of " +
                         std::to_string(reach) + ", but the dataset declares " + std::to_string(extent[axis]));
    }
    return;
  }
  const auto& grid = *in.chunking;
  // All axes are checked before any entry, because cell() depends on the limits proved here.
  for (std::size_t axis = 0; axis < 3; ++axis) check_axis(grid[axis], axis, extent[axis]);
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const ChunkExtent& c = chunks_[i];
    const std::string label = entry_label(in.entries[i], i);
    const std::array<Span, 3> bounds = {c.t, c.y, c.x};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const AxisChunking& a = grid[axis];
      const std::int64_t id = c.id[axis];
      // The id must be in range before its cell is computed; on an axis without a regular size
      // this is the only test.
      if (id < 0 || id >= a.n)
        throw ValueError(label + ": id lies outside the chunk grid's " + std::to_string(a.n) + " '" +
                         std::string(kAxes[axis]) + "' cells");
      if (!a.regular || !a.size) continue;
      const Span want = cell(a, id, extent[axis]);
      // The core bounds are compared, not the widened ones, and they must match the cell exactly.
      if (bounds[axis] != want)
        throw ValueError(label + ": '" + std::string(kAxes[axis]) + "' bounds " + span_text(bounds[axis]) +
                         " are not its cell " + span_text(want) + " of the chunk grid");
    }
  }
}

std::vector<std::size_t> ChunkGrid::touching(const Span& t, const Span& y, const Span& x) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const ChunkExtent& c = chunks_[i];
    // Uses the widened spans, so a chunk that reaches the box with its halo alone is listed too.
    // Indices come out in ascending order.
    if (c.et.intersects(t) && c.ey.intersects(y) && c.ex.intersects(x)) out.push_back(i);
  }
  return out;
}

std::optional<std::size_t> ChunkGrid::find(const ChunkId& id) const noexcept {
  // Ids are unique after build(), so the first match is the only one.
  for (std::size_t i = 0; i < chunks_.size(); ++i)
    if (chunks_[i].id == id) return i;
  return std::nullopt;
}

std::string id_text(const ChunkId& id) {
  std::string out(1, '[');
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i) out.append(", ");
    out.append(std::to_string(id[i]));
  }
  out.push_back(']');
  return out;
}

// Weight of position p on one axis: 1 in the core, 0 outside the trained span, and a linear ramp
// in the halo. For core [4, 8) inside [2, 10), positions 2 and 3 weigh 1/3 and 2/3, and positions
// 8 and 9 weigh 2/3 and 1/3.
double feather_weight(std::int64_t p, std::int64_t core_lo, std::int64_t core_hi, std::int64_t ext_lo,
                      std::int64_t ext_hi) noexcept {
  if (p < ext_lo || p >= ext_hi) return 0.0;
  if (p >= core_lo && p < core_hi) return 1.0;
  if (p < core_lo) {
    // The extra 1 keeps the outermost halo position above 0 and the innermost below 1. It also
    // keeps the divisor from being 0.
    const double ramp = static_cast<double>(core_lo - ext_lo) + 1.0;
    return static_cast<double>(p - ext_lo + 1) / ramp;
  }
  const double ramp = static_cast<double>(ext_hi - core_hi) + 1.0;
  return static_cast<double>(ext_hi - p) / ramp;
}

// Weights come back in the order of the positions, which need not be sorted or distinct.
std::vector<double> feather_1d(std::span<const std::int64_t> positions, std::int64_t core_lo, std::int64_t core_hi,
                               std::int64_t ext_lo, std::int64_t ext_hi) {
  std::vector<double> w(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i)
    w[i] = feather_weight(positions[i], core_lo, core_hi, ext_lo, ext_hi);
  return w;
}

}  // namespace quorlib::dataset
