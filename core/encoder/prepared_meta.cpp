/*
 * Builds the metadata of one preparation as an ordered list of entries to set plus a list of keys
 * to remove. The values both branches share are made first, then the chosen branch sets them in
 * its own order, so moving a set call changes the order of the entries. No state is kept between
 * calls.
 */
#include "encoder/prepared_meta.hpp"

namespace quorlib::encoder {
namespace {

json::Value int_list(std::initializer_list<std::int64_t> values) {
  json::Array out;
  for (std::int64_t v : values) out.emplace_back(static_cast<long long>(v));
  return out;
}

json::Value ranges_of(const std::vector<std::array<double, 2>>& ranges) {
  json::Array out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.emplace_back(json::Array{r[0], r[1]});
  return out;
}

}  // namespace

PreparedMeta prepared_meta(const PreparedMetaInput& in) {
  const CubeDims& d = in.dims;
  const BlockGrid& g = in.grid;
  const json::Value block_size = int_list({g.block_h, g.block_w});
  const json::Value pixel_norm(json::Object{{"H", static_cast<long long>(g.grid_h)},
                                            {"W", static_cast<long long>(g.grid_w)}});
  const json::Value original = int_list({d.frames, d.height, d.width, d.bands});
  const json::Value padded = int_list({d.frames, g.padded_h, g.padded_w, d.bands});
  PreparedMeta out;
  json::Object& e = out.entries;
  // This branch overwrites "padded_shape", "height" and "width" whatever an earlier preparation
  // left, so it returns no removals and does not look at had_block_layout.
  if (in.branch == PrepBranch::streaming) {
    e.set("data_range", ranges_of(in.channel_ranges));
    e.set("use_log", in.use_log);
    e.set("block_size", block_size);
    e.set("height", static_cast<long long>(g.grid_h));
    e.set("width", static_cast<long long>(g.grid_w));
    e.set("pixel_norm_params", pixel_norm);
    e.set("original_shape", original);
    e.set("padded_shape", padded);
    return out;
  }
  e.set("use_log", in.use_log);
  e.set("original_shape", original);
  // Unit blocks without an earlier block layout match neither branch, and "height", "width" and
  // "padded_shape" are then neither set nor removed.
  if (!g.unit()) {
    e.set("height", static_cast<long long>(g.grid_h));
    e.set("width", static_cast<long long>(g.grid_w));
    e.set("padded_shape", padded);
  } else if (in.had_block_layout) {
    // A block layout of an earlier preparation no longer holds.
    out.removed.emplace_back("padded_shape");
    e.set("height", static_cast<long long>(d.height));
    e.set("width", static_cast<long long>(d.width));
  }
  e.set("data_range", ranges_of(in.channel_ranges));
  e.set("block_size", block_size);
  e.set("pixel_norm_params", pixel_norm);
  return out;
}

}  // namespace quorlib::encoder
