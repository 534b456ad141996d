// The plan report: fixed wording, spacing and number formats.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "planning/int_math.hpp"
#include "planning/planner.hpp"

namespace quorlib::planning {
namespace {

using detail::add;
using detail::floor_div;
using detail::mul;

// A value as Python's str() writes it.
std::string show(const json::Value& v);

// Strings inside a list or mapping are quoted, while show() prints a top-level string bare:
// "uint8" alone gives uint8, but in a list it gives ['uint8']. The two functions call each other,
// so nesting of any depth is handled.
std::string show_item(const json::Value& v) {
  return v.is_string() ? text::python_repr(v.as_string()) : show(v);
}

// Kinds are tested one after another, and whatever matches none of the tests is read as an object
// at the end. A new kind of value therefore needs its own branch before that point.
std::string show(const json::Value& v) {
  if (v.is_null()) return "None";
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_float()) return json::format_float(v.as_double());
  if (v.is_string()) return v.as_string();
  std::string out;
  if (v.is_array()) {
    out = "[";
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + show_item(a[i]);
    return out + "]";
  }
  out = "{";
  bool first = true;
  for (const auto& [k, item] : v.as_object()) {
    out += (first ? "" : ", ") + text::python_repr(k) + ": " + show_item(item);
    first = false;
  }
  return out + "}";
}

// A number of the mapping as a double (a truth value counts as 0 or 1).
double number(const json::Value& v, std::string_view key) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.as_double();
  throw TypeError("'" + std::string(key) + "' must be a number, not " + v.kind_name());
}

// Python's int() of a number: fractions truncated toward zero.
std::int64_t integer(const json::Value& v, std::string_view key) {
  // Integers return directly because a detour through double would lose digits above 2^53. Truth
  // values and floats take the path below.
  if (v.is_int()) return v.as_int();
  const double d = number(v, key);
  return detail::to_int64(d, std::string(key).c_str());
}

// A tile size that switches tiling on: set, not zero and positive.
std::optional<std::int64_t> tile_on(const json::Value* v, std::string_view key) {
  if (!v || v->is_null()) return std::nullopt;
  const double d = number(*v, key);
  // Written as a negated comparison so that NaN, for which every comparison is false, also counts
  // as off.
  if (!(d > 0)) return std::nullopt;
  return integer(*v, key);
}

// Resolution of the last level. Levels count from 0, so the exponent is levels - 1: base 10, scale
// 1.5 and 3 levels give 10 * 1.5^2 = 22.5, which rounds half to even to 22. The parameter names
// double as the lookup keys and the labels in type errors.
std::int64_t finest_cells(const json::Object& params, const char* base, const char* scale, const char* levels) {
  const double b = number(params.at(base), base);
  const double s = number(params.at(scale), scale);
  const double l = number(params.at(levels), levels);
  return detail::to_int64(round_half_even(b * std::pow(s, l - 1.0)), "finest resolution");
}

std::string fixed(const json::Object& o, const char* key, int decimals) {
  return text::python_fixed(number(o.at(key), key), decimals);
}

}  // namespace

// All sizes and counts are derived before the first line of text, and the text is gathered in a
// local list, so an exception from a missing key or a wrong type leaves no partial report. Keys
// that are just printed are looked up later, as their line is built.
std::string build_report(const ProbeSummary& probe, const json::Object& params, const json::Object& estimated,
                         const json::Array& downgrades, bool feasible) {
  // Derived values.
  std::int64_t bh = 1, bw = 1;
  // A missing or null block size keeps the 1 x 1 default. Otherwise the first two elements are
  // height and width, and further elements are ignored.
  if (const json::Value* b = params.find("block_size"); b && !b->is_null()) {
    if (!b->is_array()) throw TypeError(std::string("'") + b->kind_name() + "' object is not subscriptable");
    const auto& pair = b->as_array();
    if (pair.size() < 2) throw IndexError("list index out of range");
    bh = integer(pair[0], "block_size");
    bw = integer(pair[1], "block_size");
  }
  // One divisor serves both axes, the longer block side: a (2, 4) block divides the extent by 4.
  const std::int64_t bmul = std::max(bh, bw);
  const auto xy_tile = tile_on(params.find("xy_tile_size"), "xy_tile_size");
  const auto t_tile = tile_on(params.find("t_tile_size"), "t_tile_size");
  // With tiling on, the grid is judged against one tile, otherwise against the longer image side.
  // Coverage and hash ratio below both follow from this choice.
  const std::int64_t extent = xy_tile ? *xy_tile : std::max(probe.width, probe.height);
  const std::int64_t finest_xy = finest_cells(params, "xy_base_resolution", "xy_per_level_scale", "xy_n_levels");
  // Division rounded up, so a partial block at the edge counts as a cell: extent 1001 with bmul 4
  // gives (1001 + 4 - 1) / 4 = 251.
  const std::int64_t block_side = floor_div(add(add(extent, bmul, "block count"), -1, "block count"), bmul);
  // The lower bound of 1 avoids a division by zero when the extent is 0. A finest level of 1024
  // over 512 blocks gives 2.00.
  const double cov = static_cast<double>(finest_xy) / static_cast<double>(std::max<std::int64_t>(block_side, 1));
  const std::int64_t xy_hash = integer(params.at("xy_hash_size"), "xy_hash_size");
  // The clamp keeps the exponent within int for the cast without changing the result, since 2^2000
  // is already infinite and 2^-2000 already zero as a double.
  const double slots = std::ldexp(1.0, static_cast<int>(std::clamp<std::int64_t>(xy_hash, -2000, 2000)));
  // M means 2^20 here, so a hash size of 22 shows as 4.0M slots.
  const double hash_slots_m = slots / 1048576.0;
  const double block_cells = static_cast<double>(block_side) * static_cast<double>(block_side);
  // Slots per cell of the square block grid: hash size 20 over 1024 x 1024 cells gives 1.00. An
  // empty grid counts as one cell.
  const double hash_ratio = slots / (block_cells >= 1.0 ? block_cells : 1.0);
  // Rounded up like the block count: height 2500 with tiles of 1000 gives 3 rows. Zero stands for
  // tiling off, and the text below then leaves the counts out.
  const std::int64_t n_r = xy_tile ? floor_div(add(probe.height, *xy_tile - 1, "tile count"), *xy_tile) : 0;
  const std::int64_t n_c = xy_tile ? floor_div(add(probe.width, *xy_tile - 1, "tile count"), *xy_tile) : 0;
  const std::int64_t n_t = t_tile ? floor_div(add(probe.frames, *t_tile - 1, "segment count"), *t_tile) : 0;
  const bool temporal = !params.at("disable_temporal").truthy();
  // The t_ keys of the grid are read just when the temporal part is enabled, so a mapping with
  // disable_temporal set may omit them.
  const std::int64_t t_finest =
      temporal ? finest_cells(params, "t_base_resolution", "t_per_level_scale", "t_n_levels") : 0;
  // Must precede the search below: on an empty range minmax_element returns the end iterator,
  // which must not be dereferenced. The dates need not be sorted.
  if (probe.dates.empty()) throw ValueError("min() arg is an empty sequence");
  const auto [earliest, latest] = std::minmax_element(probe.dates.begin(), probe.dates.end());
  const auto p = [&](const char* key) { return show(params.at(key)); };

  std::vector<std::string> lines;
  // Input.
  lines.push_back("--- Auto-estimated params " + std::string(25, '-'));
  lines.push_back("Input: " + probe.input_folder);
  lines.push_back("  Files:   " + std::to_string(probe.n_files) + "  (" +
                  text::python_fixed(static_cast<double>(probe.file_size_total) / 1048576.0, 1) + " MB on disk)");
  lines.push_back("  Frames:  " + std::to_string(probe.frames) + "  (" +
                  (probe.frames == 1 ? "single frame, disable_temporal=ON" : "time-series") + ")");
  lines.push_back("  Shape:   " + std::to_string(probe.height) + " x " + std::to_string(probe.width) + " x " +
                  std::to_string(probe.n_bands) + " bands  (" + probe.dtype + ")");
  lines.push_back("  Dates:   " + date_text(*earliest) + " -> " + date_text(*latest));
  if (probe.crs && !probe.crs->empty()) {
    const std::string_view cut = text::utf8_prefix(*probe.crs, 60);
    // The ellipsis appears when the prefix came out shorter than the full text, so a short CRS is
    // printed unchanged.
    lines.push_back("  CRS:     " + std::string(cut) + (cut.size() < probe.crs->size() ? "..." : ""));
  }
  for (const auto& note : probe.notes) lines.push_back("  Note:    " + note);
  // The scaling is worked out again from the probe, not read from params, so this line reflects
  // the input's description alone.
  lines.push_back(value_scaling_line(probe, value_scaling(probe)));

  // Tiling.
  lines.emplace_back();
  lines.emplace_back("Tiling:");
  if (xy_tile)
    lines.push_back("  XY: xy_tile_size=" + std::to_string(*xy_tile) + "  ->  " + std::to_string(n_r) + "x" +
                    std::to_string(n_c) + " spatial tiles (hyperparams sized per tile, extent=" +
                    std::to_string(extent) + ")");
  else
    lines.push_back("  XY: off (image <= 3000 px) \u2014 full image, extent=" + std::to_string(extent));
  // A single frame without time tiling matches neither branch and gets no T line.
  if (t_tile)
    lines.push_back("  T:  t_tile_size=" + std::to_string(*t_tile) + "  ->  " + std::to_string(n_t) +
                    " temporal segments (t-hyperparams sized per segment)");
  else if (probe.frames > 1)
    lines.push_back("  T:  off (<= 200 frames) \u2014 single time chunk over " + std::to_string(probe.frames) +
                    " frames");
  // The product is shown when both axes are tiled: 3 x 3 tiles and 4 segments read "9 x 4 = 36".
  if (xy_tile && t_tile) {
    const std::int64_t tiles = mul(n_r, n_c, "tile count");
    lines.push_back("  => " + std::to_string(tiles) + " x " + std::to_string(n_t) + " = " +
                    std::to_string(mul(tiles, n_t, "chunk count")) + " total chunks");
  }

  // Spatial.
  lines.emplace_back();
  lines.emplace_back("Spatial:");
  const std::string grid = "(n_levels=" + p("xy_n_levels") + ", base=" + p("xy_base_resolution") +
                           ", scale=" + p("xy_per_level_scale") + ")";
  // Left with an open parenthesis on purpose: each branch below appends its own unit and closes
  // it.
  const std::string hash = "  hash_size=" + p("xy_hash_size") + " (" + text::python_fixed(hash_slots_m, 1) +
                           "M slots, " + text::python_fixed(hash_ratio, 2);
  if (bh == 1 && bw == 1) {
    lines.push_back("  finest " + std::to_string(finest_xy) + " px = " + text::python_fixed(cov, 2) +
                    "x extent  " + grid);
    lines.push_back(hash + "x extent\u00b2),  features_per_level=" + p("xy_features_per_level"));
  } else {
    // One query decodes a whole block, so the outputs are bands times block area: 3 bands with a
    // (2, 4) block make 24 channels.
    const std::int64_t channels = mul(mul(integer(params.at("n_bands"), "n_bands"), bh, "channel count"), bw, "channel count");
    lines.push_back("  block_size=(" + std::to_string(bh) + ", " + std::to_string(bw) + ") (decoder outputs " +
                    std::to_string(channels) + " channels per query)");
    lines.push_back("  finest " + std::to_string(finest_xy) + " cells = " + text::python_fixed(cov, 2) +
                    "x block grid (" + std::to_string(block_side) + " cells/axis = extent / " +
                    std::to_string(bmul) + ")  " + grid);
    lines.push_back(hash + "x block grid\u00b2),  features_per_level=" + p("xy_features_per_level"));
  }

  // Temporal.
  if (temporal) {
    lines.emplace_back();
    lines.emplace_back("Temporal:");
    lines.push_back("  finest " + std::to_string(t_finest) + " steps  (n_levels=" + p("t_n_levels") +
                    ", base=" + p("t_base_resolution") + ", scale=" + p("t_per_level_scale") + ")");
    lines.push_back("  hash_size=" + p("t_hash_size") + ", features_per_level=" + p("t_features_per_level") +
                    ", spatial_scale=" + p("spatial_scale"));
  }

  // Decoder and estimates.
  lines.emplace_back();
  lines.push_back("Decoder: " + p("decoder_hidden") + " x " + p("n_hidden_layers") + "  |  quant: int" +
                  p("quantization_bit") + "  |  mask: " + p("mask_mode") + "  |  residuals: " + p("save_residuals"));
  lines.emplace_back();
  lines.emplace_back("Estimated:");
  lines.push_back("  total params:    " + fixed(estimated, "total_params_M", 1) + " M");
  const double need = number(estimated.at("gpu_mem_gb"), "gpu_mem_gb");
  const double budget = number(estimated.at("gpu_mem_budget_gb"), "gpu_mem_budget_gb");
  // The verdict compares the unrounded numbers, and equality passes. A need of 6.84 against a
  // budget of 6.8 prints as 6.8 and 6.8, yet is marked [OVER].
  lines.push_back("  GPU memory:      " + text::python_fixed(need, 1) + " GB  (budget " +
                  text::python_fixed(budget, 1) + " GB, free " + fixed(estimated, "gpu_mem_total_gb", 1) + " GB)" +
                  (need <= budget ? "  [OK]" : "  [OVER]"));
  lines.push_back("  file size:       ~" + fixed(estimated, "file_mb", 0) + " MB");
  lines.push_back("  wall time:       ~" + fixed(estimated, "wall_min", 0) + " min (epochs=" + p("epochs") +
                  ", with early stop)");

  // Feasibility.
  lines.emplace_back();
  lines.push_back("--- Phase 2 feasibility " + std::string(33, '-'));
  for (const auto& d : downgrades) {
    if (!d.is_object()) throw TypeError(std::string("downgrade entries must be mappings, not ") + d.kind_name());
    const auto& entry = d.as_object();
    // Both keys are required in each entry. Going through show() lets them be of any kind, with
    // strings printed unquoted.
    lines.push_back("  [" + show(entry.at("rule")) + "] " + show(entry.at("msg")));
  }
  if (downgrades.empty()) lines.emplace_back("  no downgrades needed.");
  // The caller's flag decides this, independently of the [OK] or [OVER] mark above.
  if (!feasible) {
    lines.emplace_back();
    lines.emplace_back("!! NOT FEASIBLE on this GPU with these inputs.");
  }

  std::string out;
  // Newlines go between lines, so the report ends without one, and the empty entries added above
  // become blank separator lines.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace quorlib::planning
