#include "dataset/grid.hpp"

#include <algorithm>
#include <set>

#include "common/errors.hpp"

namespace quorlib::dataset {
namespace {

std::string entry_label(const EntryInput& e, std::size_t index) {
  std::string id(1, '[');
  for (std::size_t i = 0; i < e.id.size(); ++i) {
    if (i) id.append(", ");
    id.append(std::to_string(e.id[i]));
  }
  id.push_back(']');
  return "manifest entry " + std::to_string(index) + " (id " + id + ", file '" + e.file + "')";
}

Span checked_bound(const std::optional<Span>& bound, std::string_view axis, std::int64_t extent,
                   const std::string& label) {
  if (!bound) throw ValueError(label + ": missing '" + std::string(axis) + "' bounds");
  if (bound->lo < 0 || bound->hi > extent || bound->lo >= bound->hi)
    throw ValueError(label + ": '" + std::string(axis) + "' bounds [" + std::to_string(bound->lo) + ", " +
                     std::to_string(bound->hi) + "] are not a non-empty range inside [0, " + std::to_string(extent) +
                     "]");
  return *bound;
}

Span widened(const Span& core, std::int64_t halo, std::int64_t extent) {
  return {std::max<std::int64_t>(core.lo - halo, 0), std::min(core.hi + halo, extent)};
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
    c.t = e.time ? checked_bound(e.time, "time", in.frames, label) : Span{0, in.frames};
    c.y = checked_bound(e.y, "y", in.height, label);
    c.x = checked_bound(e.x, "x", in.width, label);
    c.et = widened(c.t, in.t_overlap, in.frames);
    c.ey = widened(c.y, in.overlap, in.height);
    c.ex = widened(c.x, in.overlap, in.width);
    if (!files.insert(e.file).second) throw ValueError(label + ": file is shared with an earlier entry");
    const std::optional<std::uint64_t> size = entry_size(e.file);
    if (!size) throw ValueError(label + ": the container holds no such chunk file");
    if (*size == 0) throw ValueError(label + ": the chunk file is empty");
    g.chunks_.push_back(std::move(c));
  }
  return g;
}

std::vector<std::size_t> ChunkGrid::touching(const Span& t, const Span& y, const Span& x) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const ChunkExtent& c = chunks_[i];
    if (c.et.intersects(t) && c.ey.intersects(y) && c.ex.intersects(x)) out.push_back(i);
  }
  return out;
}

std::optional<std::size_t> ChunkGrid::find(const ChunkId& id) const noexcept {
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

double feather_weight(std::int64_t p, std::int64_t core_lo, std::int64_t core_hi, std::int64_t ext_lo,
                      std::int64_t ext_hi) noexcept {
  if (p < ext_lo || p >= ext_hi) return 0.0;
  if (p >= core_lo && p < core_hi) return 1.0;
  if (p < core_lo) {
    const double ramp = static_cast<double>(core_lo - ext_lo) + 1.0;
    return static_cast<double>(p - ext_lo + 1) / ramp;
  }
  const double ramp = static_cast<double>(ext_hi - core_hi) + 1.0;
  return static_cast<double>(ext_hi - p) / ramp;
}

std::vector<double> feather_1d(std::span<const std::int64_t> positions, std::int64_t core_lo, std::int64_t core_hi,
                               std::int64_t ext_lo, std::int64_t ext_hi) {
  std::vector<double> w(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i)
    w[i] = feather_weight(positions[i], core_lo, core_hi, ext_lo, ext_hi);
  return w;
}

}  // namespace quorlib::dataset
