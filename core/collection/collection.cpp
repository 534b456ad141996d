/*
 * Turns a collection's stored text into checked records, and does the size, path, time and grid
 * arithmetic that queries over its members need. A file is read through read_collection_file,
 * which hands its bytes to parse_collection_text; that checks format and version before any field
 * and builds each member with read_member. For bounding-box queries, a grid function fixes the
 * cell counts and cell sizes, grid_windows cuts the grid into windows, and window_centres,
 * route_points, gather_points, scatter_rows, points_to_window and paste_window move points and
 * values between the query's layouts. These functions share no mutable state: results are returned
 * or written into spans that the caller has already sized, and bad input is reported by
 * exceptions.
 */
#include "collection/collection.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "common/errors.hpp"
#include "common/grid_transform.hpp"
#include "common/text.hpp"
#include "io/atomic_file.hpp"
#include "io/file_io.hpp"
#include "io/paths.hpp"
#include "raster/crs_text.hpp"

namespace quorlib::collection {

using text::python_fixed;
using text::python_repr;
using text::utf8_prefix;

// ------------------------------------------------------------ byte sizes

std::int64_t available_memory_bytes() {
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGE_SIZE)
  // sysconf gives -1 for a value the system cannot tell, so both results must be positive before
  // they are multiplied.
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) {
    const auto p = static_cast<std::int64_t>(pages), s = static_cast<std::int64_t>(page);
    // Dividing the limit by the page size tests for overflow without causing it; a product too
    // large for 64 bits falls through to the fixed 4 GiB.
    if (p <= std::numeric_limits<std::int64_t>::max() / s) return p * s;
  }
#endif
  return 4 * kGiB;
}

// The floor is applied last, so it wins on small machines: 512 MiB available gives a quarter of
// 128 MiB, raised to 256 MiB. With 100 GiB available the quarter is 25 GiB, cut to 8 GiB.
std::int64_t automatic_memory_limit(std::int64_t available) {
  return std::max(std::min(available / 4, 8 * kGiB), kMinAutoLimit);
}

// With 2 GiB available the quarter is 512 MiB, raised to 1 GiB; with 16 GiB or more the result
// stays at 4 GiB.
std::int64_t default_cache_limit(std::int64_t available) { return std::min(std::max(available / 4, kGiB), 4 * kGiB); }

namespace {

struct Unit {
  std::string_view name;
  std::int64_t factor;
};
// Units are tried in this order and the first matching ending wins. The bare "b" has to stay last
// because the other names also end in it: tried first, it would leave "4gi" as the number of
// "4gib".
constexpr Unit kUnits[] = {{"kib", 1024},       {"mib", 1048576},       {"gib", 1073741824}, {"kb", 1000},
                           {"mb", 1000000},     {"gb", 1000000000},     {"b", 1}};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Shared by the unit branch of parse_byte_size and by positive_byte_count, so both forms of a size
// fail with the same message.
[[noreturn]] void not_positive() { throw ValueError("memory_limit must be positive"); }

// A decimal floating-point number, the whole text (optional sign, fraction, exponent).
double decimal_number(std::string_view text, std::string_view shown) {
  std::string_view body = text;
  // std::from_chars does not accept a leading plus sign, so one is taken off first.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double v = 0.0;
  const auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The number must use up the whole text, so "4x" is refused rather than read as 4. from_chars
  // also reads "inf" and "nan", which cannot be sizes and are turned away here.
  if (body.empty() || ec != std::errc() || p != body.data() + body.size() || std::isnan(v) || std::isinf(v) ||
      (!body.empty() && (body.front() == '-' && body.size() > 1 && body[1] == '+')))
    throw ValueError("could not convert string to float: " + python_repr(shown));
  return v;
}

}  // namespace

// The text is first brought to one compact lower-case form: " 1.5 GiB " becomes "1.5gib", which
// matches the unit "gib", leaves "1.5" and yields 1610612736. Fractions and exponents are accepted
// only in front of a unit; without one the text must be a plain integer.
std::optional<std::int64_t> parse_byte_size(std::string_view text) {
  std::string t;
  std::size_t lo = 0, hi = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (lo < hi && space(text[lo])) ++lo;
  while (hi > lo && space(text[hi - 1])) --hi;
  // Inside the trimmed text only the space character is dropped. A tab or line break there stays
  // and makes the number malformed.
  for (char c : text.substr(lo, hi - lo)) {
    if (c == ' ') continue;
    t.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (const Unit& u : kUnits) {
    if (!ends_with(t, u.name)) continue;
    const std::string_view number = std::string_view(t).substr(0, t.size() - u.name.size());
    const double v = decimal_number(number, number);
    if (!(v > 0.0)) not_positive();
    const double bytes = v * static_cast<double>(u.factor);
    // The bound is 2 to the power 63, the first double that no longer fits std::int64_t, and
    // converting such a value would be undefined. The negated comparison would refuse a NaN as
    // well.
    if (!(bytes < 9.2233720368547758e18)) throw ValueError("memory_limit is too large");
    return static_cast<std::int64_t>(bytes);
  }
  // No unit matched. An empty text, or one such as "4.5" or "lots", gives nullopt, while "-5"
  // parses as an integer and is then refused by positive_byte_count.
  std::string_view body = t;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Tested before the general failure below, so that an integer too long for 64 bits is reported
  // as too large and not as text that is no integer.
  if (ec == std::errc::result_out_of_range) throw ValueError("memory_limit is too large");
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return positive_byte_count(v);
}

std::int64_t positive_byte_count(std::int64_t value) {
  if (value <= 0) not_positive();
  return value;
}

// The unit is chosen from the exact integer before rounding, so a value just under a threshold
// keeps the smaller unit: 1048575 prints as "1024.0 KiB". Values below 1024, negative ones
// included, print as plain bytes.
std::string format_bytes(std::int64_t value) {
  const double v = static_cast<double>(value);
  if (value >= kGiB) return python_fixed(v / 1073741824.0, 2) + " GiB";
  if (value >= 1048576) return python_fixed(v / 1048576.0, 1) + " MiB";
  if (value >= 1024) return python_fixed(v / 1024.0, 1) + " KiB";
  return std::to_string(value) + " B";
}

// An empty span gives "()", and a single value has no trailing comma, unlike a Python tuple.
std::string format_tuple(std::span<const double> values) {
  std::string out = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += json::format_float(values[i]);
  }
  return out + ")";
}

// ----------------------------------------------------------------- paths

std::string path_key(std::string_view path, std::string_view cwd) {
  // An absolute path ignores cwd. An empty path becomes cwd followed by a slash and so normalises
  // to cwd itself.
  std::string full = (!path.empty() && path.front() == '/') ? std::string(path)
                                                            : std::string(cwd) + "/" + std::string(path);
  // The parts are views into full, which must stay alive and unchanged until the result has been
  // joined.
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." with nothing left to remove is dropped, so a path cannot climb above the root. For
    // example "../b/./c" under "/data/a" becomes "/data/b/c".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) (out += '/') += p;
  return out.empty() ? "/" : out;
}

// Both paths are normalised before they are compared, so "/data/x/../a.qrva" with base "/data" is
// stored as "a.qrva". When the container lies elsewhere, the caller's own spelling is returned,
// not the normalised one.
std::string serialize_href(std::string_view path, std::string_view base) {
  const std::string p = path_key(path, "/"), b = path_key(base, "/");
  // The closing slash makes the comparison respect whole components: "/data/ab" is not inside
  // "/data/a". The root already ends in its slash and must not get a second one.
  const std::string prefix = b == "/" ? "/" : b + "/";
  if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0) return p.substr(prefix.size());
  return std::string(path);
}

// Only the path's suffix is lower-cased, and only for ASCII letters, so a suffix argument
// containing capitals would never match.
bool has_suffix(std::string_view path, std::string_view suffix) {
  const std::string_view given = io::path_suffix(path);
  if (given.size() != suffix.size()) return false;
  std::string lower(given);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == suffix;
}

bool has_container_suffix(std::string_view path) { return has_suffix(path, ".qrva"); }

// For the keys a, b, a the first index is dropped when the third is reached, leaving 1 and 2. The
// result holds indices into the caller's arrays, and sort_keys must be at least as long as keys.
// The search through kept makes the cost grow with the square of the number of distinct keys.
std::vector<std::size_t> candidate_order(std::span<const std::string> keys, std::span<const std::string> sort_keys) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto at = std::find_if(kept.begin(), kept.end(), [&](std::size_t k) { return keys[k] == keys[i]; });
    if (at != kept.end()) kept.erase(at);
    kept.push_back(i);
  }
  // A stable sort is needed so that candidates with equal sort keys keep the order in which they
  // were last found.
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) { return sort_keys[a] < sort_keys[b]; });
  return kept;
}

// ------------------------------------------------------------------ times

std::string zulu(std::string text) {
  constexpr std::string_view utc = "+00:00";
  std::string out;
  out.reserve(text.size());
  // The index advances by the whole offset after a replacement and by one character otherwise, so
  // several offsets in one text are each converted.
  for (std::size_t i = 0; i < text.size();) {
    if (std::string_view(text).substr(i, utc.size()) == utc) {
      out.push_back('Z');
      i += utc.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

namespace {
// The reverse of zulu, used only to compare times. It replaces each capital Z wherever it stands,
// which does no harm to the comparison because both sides go through it.
std::string offset_form(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == 'Z') out += "+00:00";
    else out.push_back(c);
  }
  return out;
}
}  // namespace

// Each looser test runs only after the stricter one has failed on the whole axis, so an early
// timestamp of the same day cannot hide an exact match further on. Within one pass the lowest
// position wins, also when the axis holds duplicates.
std::optional<std::size_t> match_timestamp(std::string_view key, std::span<const std::string> axis) {
  for (std::size_t i = 0; i < axis.size(); ++i)
    if (axis[i] == key) return i;
  const std::string k = offset_form(key);
  for (std::size_t i = 0; i < axis.size(); ++i)
    if (offset_form(axis[i]) == k) return i;
  // The date prefix compares characters as the axis stores them (the first
  // ten code points of ISO dates are ASCII).
  const std::string_view kd = utf8_prefix(key, 10);
  for (std::size_t i = 0; i < axis.size(); ++i)
    if (utf8_prefix(axis[i], 10) == kd) return i;
  return std::nullopt;
}

// ------------------------------------------------------------------- CRS

bool same_crs(const std::string& left, const std::string& right) { return raster::same_crs(left, right); }

bool same_optional_crs(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  // Reached when at least one side is missing; the result is true only if both are.
  if (!left || !right) return !left && !right;
  return same_crs(*left, *right);
}

// ------------------------------------------------------ routing and grids

void route_points(std::span<const double> xy, std::span<const double> boxes, std::span<std::int64_t> out) {
  // The output length sets the number of points, and four box values make one member.
  const std::size_t n = out.size(), m = boxes.size() / 4;
  if (xy.size() != 2 * n) throw ValueError("route_points: points and output differ in length");
  std::fill(out.begin(), out.end(), -1);
  for (std::size_t j = 0; j < m; ++j) {
    const double w = boxes[4 * j], s = boxes[4 * j + 1], e = boxes[4 * j + 2], nn = boxes[4 * j + 3];
    for (std::size_t i = 0; i < n; ++i) {
      // A point that already has a member is skipped, so where boxes overlap the lowest member
      // index wins.
      if (out[i] >= 0) continue;
      const double x = xy[2 * i], y = xy[2 * i + 1];
      // The half-open test gives a point on the edge shared by two adjacent boxes to just one of
      // them: with boxes 0 to 10 and 10 to 20, x = 10 goes to the second. A NaN coordinate fails
      // the comparisons and the point keeps -1.
      if (w <= x && x < e && s <= y && y < nn) out[i] = static_cast<std::int64_t>(j);
    }
  }
}

// The number of axes decides, not the number of values: shape (2) is one point, while (1, 2) is an
// array that holds one point.
bool single_point(std::span<const std::int64_t> shape) {
  if (shape.size() == 1) {
    if (shape[0] != 2) throw ValueError("a point must be an (x, y) pair");
    return true;
  }
  if (shape.size() != 2 || shape[1] != 2) throw ValueError("points must have shape (N, 2)");
  return false;
}

std::array<double, 4> grid_bbox(const std::array<double, 6>& t, double width, double height) {
  return world_box(t, {0.0, 0.0, width, height});
}

// Rows may repeat and come in any order. Each index is checked before its point is read, so when
// one is out of range the points before it have already been written to out.
void gather_points(std::span<const double> xy, std::span<const std::int64_t> rows, std::span<double> out) {
  if (out.size() != 2 * rows.size()) throw ValueError("gather_points: rows and output differ in length");
  const auto n = static_cast<std::int64_t>(xy.size() / 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t r = rows[i];
    if (r < 0 || r >= n) throw IndexError("gather_points: row " + std::to_string(r) + " out of range");
    out[2 * i] = xy[2 * static_cast<std::size_t>(r)];
    out[2 * i + 1] = xy[2 * static_cast<std::size_t>(r) + 1];
  }
}

// Cell counts are rounded up and the cell size is kept, so the grid may reach past the box: a
// width of 100 at a resolution of 30 gives 4 columns spanning 120.
OutputGrid grid_for_resolution(std::array<double, 4> b, double xres, double yres) {
  // Written as negated comparisons so that a NaN resolution is refused too; the size test below
  // does the same for NaN extents.
  if (!(xres > 0.0) || !(yres > 0.0)) throw ValueError("resolution must be positive");
  const double w = std::ceil((b[2] - b[0]) / xres), h = std::ceil((b[3] - b[1]) / yres);
  constexpr double kMax = 4.0e18;
  // The counts are compared as doubles before the casts, because converting a double outside the
  // range of std::int64_t is undefined.
  if (!(w < kMax) || !(h < kMax)) throw ValueError("the output grid is too large");
  return {std::max<std::int64_t>(1, static_cast<std::int64_t>(h)), std::max<std::int64_t>(1, static_cast<std::int64_t>(w)),
          xres, yres};
}

// Here the counts are kept and the cell size follows, the opposite of grid_for_resolution: a box
// 100 wide in 4 columns has cells of 25.
OutputGrid grid_for_shape(std::array<double, 4> b, std::int64_t height, std::int64_t width) {
  if (height <= 0 || width <= 0) throw ValueError("out_shape must contain positive integers");
  return {height, width, (b[2] - b[0]) / static_cast<double>(width), (b[3] - b[1]) / static_cast<double>(height)};
}

// Rows count downwards from the north edge and columns eastwards from the west edge. With north at
// 100 and cells of 10, the first row of a window at row offset 2 has its centre at 100 - 2.5 * 10
// = 75. Each coordinate is computed from its index in the whole grid, not by adding up steps, so a
// cell gets the same centre whichever window it falls in.
void window_centres(std::array<double, 4> b, const OutputGrid& g, const Window& w, std::span<double> out) {
  if (out.size() != static_cast<std::size_t>(2 * w.width * w.height)) throw ValueError("window_centres: size");
  std::size_t k = 0;
  for (std::int64_t r = 0; r < w.height; ++r) {
    const double y = b[3] - (static_cast<double>(w.row_off + r) + 0.5) * g.yres;
    for (std::int64_t c = 0; c < w.width; ++c) {
      out[k++] = b[0] + (static_cast<double>(w.col_off + c) + 0.5) * g.xres;
      out[k++] = y;
    }
  }
}

// Only the east edge is clipped. For a box from 0 to 100 on both axes and cells of 30, a window
// over the full 4 x 4 grid has its east edge cut from 120 to 100, while its south edge is 100 -
// 120 = -20.
std::array<double, 4> window_bounds(std::array<double, 4> b, const OutputGrid& g, const Window& w) {
  return {b[0] + static_cast<double>(w.col_off) * g.xres, b[3] - static_cast<double>(w.row_off + w.height) * g.yres,
          std::min(b[2], b[0] + static_cast<double>(w.col_off + w.width) * g.xres),
          b[3] - static_cast<double>(w.row_off) * g.yres};
}

std::vector<Window> grid_windows(const OutputGrid& g, std::int64_t y_chunk, std::int64_t x_chunk) {
  // Chunks below 1 are raised to 1, since the loops would not advance with a step of zero.
  y_chunk = std::max<std::int64_t>(1, y_chunk);
  x_chunk = std::max<std::int64_t>(1, x_chunk);
  std::vector<Window> out;
  // The last window of a band and the last band shrink to what is left. A grid 5 high and 3 wide
  // in chunks of 2 gives 6 windows, the last one a single cell at row 4, column 2. A grid without
  // rows or columns gives none.
  for (std::int64_t r = 0; r < g.height; r += y_chunk)
    for (std::int64_t c = 0; c < g.width; c += x_chunk)
      out.push_back({c, r, std::min(x_chunk, g.width - c), std::min(y_chunk, g.height - r)});
  return out;
}

// Swaps the point and time axes and keeps the b values of each pair together. With 4 points and 2
// times, point 1 at time 1 moves from run 1 * 2 + 1 = 3 to run 1 * 4 + 1 = 5. The spans must not
// overlap.
void points_to_window(std::span<const float> pts, std::int64_t h, std::int64_t w, std::int64_t t, std::int64_t b,
                      std::span<float> out) {
  const auto n = static_cast<std::size_t>(h * w * t * b);
  if (pts.size() != n || out.size() != n) throw ValueError("points_to_window: size");
  for (std::int64_t p = 0; p < h * w; ++p)
    for (std::int64_t k = 0; k < t; ++k) {
      const float* src = pts.data() + (p * t + k) * b;
      float* dst = out.data() + (k * h * w + p) * b;
      std::copy(src, src + b, dst);
    }
}

void paste_window(std::span<const float> block, std::int64_t t, const Window& w, std::int64_t b, std::int64_t t0,
                  std::int64_t total_t, std::int64_t height, std::int64_t width, std::span<float> out) {
  // The copies below go through raw pointers without bounds checks, so sizes and offsets are all
  // tested before the first write, and a refused block leaves the output untouched.
  if (block.size() != static_cast<std::size_t>(t * w.height * w.width * b) ||
      out.size() != static_cast<std::size_t>(total_t * height * width * b) || t0 < 0 || t0 + t > total_t ||
      w.row_off < 0 || w.col_off < 0 || w.row_off + w.height > height || w.col_off + w.width > width)
    throw ValueError("paste_window: the block does not fit the output");
  for (std::int64_t k = 0; k < t; ++k)
    for (std::int64_t r = 0; r < w.height; ++r) {
      const float* src = block.data() + ((k * w.height + r) * w.width) * b;
      // Rows of a window are contiguous in both arrays, so one copy moves a whole row. In an
      // output 4 high and 5 wide, time 1, row 2 and column 1 start at cell (1 * 4 + 2) * 5 + 1 =
      // 31, which is then scaled by b.
      float* dst = out.data() + (((t0 + k) * height + w.row_off + r) * width + w.col_off) * b;
      std::copy(src, src + w.width * b, dst);
    }
}

// The counterpart of gather_points: results computed for a selection of points go back to the
// places those points had. Output rows not named in rows keep their content, and if an index is
// repeated the later block row overwrites the earlier one.
void scatter_rows(std::span<const float> block, std::span<const std::int64_t> rows, std::int64_t row,
                  std::int64_t n_rows, std::span<float> out) {
  if (block.size() != rows.size() * static_cast<std::size_t>(row) ||
      out.size() != static_cast<std::size_t>(n_rows * row))
    throw ValueError("scatter_rows: size");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Indices are checked as the copying proceeds, so the rows before a bad index have already
    // been written when this throws.
    if (rows[i] < 0 || rows[i] >= n_rows) throw IndexError("point index " + std::to_string(rows[i]) + " out of range");
    std::copy(block.data() + i * static_cast<std::size_t>(row), block.data() + (i + 1) * static_cast<std::size_t>(row),
              out.data() + rows[i] * row);
  }
}

// ------------------------------------------------------- collection file

std::string collection_text(const json::Value& document) {
  return json::dumps(document, json::DumpOptions::indented(2, false));
}

// The folder is created before the file is opened, so a target in a new folder works. The commit
// has to come last, once the whole text has been written.
void write_collection_file(const std::string& target, std::string_view text) {
  io::make_dirs(io::parent_path(target));
  io::AtomicFile file(target);
  file.write(std::as_bytes(std::span(text.data(), text.size())));
  file.commit();
}

// The text form Python's str() gives a JSON value.
std::string python_str(const json::Value& v, bool nested) {
  // A string on its own stays bare, but inside a list or object it is quoted as Python's repr
  // does. Hence "a" gives a, while ["a", null] gives ['a', None].
  if (v.is_string()) return nested ? python_repr(v.as_string()) : v.as_string();
  if (v.is_null()) return "None";
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_float()) return json::format_float(v.as_double());
  std::string out;
  if (v.is_array()) {
    // An empty out marks the first element. This works because nested values print at least their
    // quotes or brackets, so out is no longer empty after one element.
    for (const json::Value& e : v.as_array()) out += (out.empty() ? "" : ", ") + python_str(e, true);
    return "[" + out + "]";
  }
  // Whatever is none of the kinds tested above is taken as an object.
  for (const auto& [k, e] : v.as_object())
    out += (out.empty() ? "" : ", ") + python_repr(k) + ": " + python_str(e, true);
  return "{" + out + "}";
}

namespace {

// A value as messages show it: its JSON text, cut after 60 bytes.
std::string shown_value(const json::Value& v) {
  const std::string text = json::dumps(v);
  const std::string_view cut = text::utf8_prefix(text, 60);
  return std::string(cut) + (cut.size() < text.size() ? "..." : "");
}

// Checks the kind of a JSON value and returns its content, or throws a ValueError that names the
// file and the field. It carries the name shown in messages so that the parsing code need not pass
// it to each check.
class DocumentReader {
 public:
  explicit DocumentReader(const std::string& shown) : shown_(shown) {}

  [[noreturn]] void fail(const std::string& why) const { throw ValueError("'" + shown_ + "': " + why); }

  const json::Array& list(const json::Value& v, const std::string& field) const {
    if (!v.is_array()) fail(field + " must be a list, not " + std::string(v.kind_name()));
    return v.as_array();
  }
  double number(const json::Value& v, const std::string& field) const {
    // Booleans are excluded explicitly, so true is not read as 1; the integer check does the same.
    if (!v.is_number() || v.is_bool()) fail(field + " must hold numbers, not " + shown_value(v));
    return v.as_double();
  }
  std::int64_t integer(const json::Value& v, const std::string& field) const {
    if (!v.is_int() || v.is_bool()) fail(field + " must hold integers, not " + shown_value(v));
    return v.as_int();
  }

 private:
  // Held by reference, so the string given to the constructor must outlive the reader.
  const std::string& shown_;
};

// The position in the list identifies the member in messages until its id is known. From then on
// the id is part of where, which the lambda captures by reference, so later messages about missing
// keys show it as well.
MemberEntry read_member(const DocumentReader& r, const json::Value& v, std::size_t index, const std::string& shown,
                        const std::string& folder) {
  std::string where = "members[" + std::to_string(index) + "]";
  if (!v.is_object()) r.fail(where + " is not an object");
  const json::Object& o = v.as_object();
  auto required = [&](const char* key) -> const json::Value& {
    const json::Value* f = o.find(key);
    if (!f) throw KeyError("'" + shown + "': " + where + " has no '" + key + "'");
    return *f;
  };
  MemberEntry m;
  const json::Value& id = required("id");
  // An id need not be a string: the number 7 becomes "7".
  m.id = python_str(id);
  where += " (id " + python_repr(m.id) + ")";
  const json::Value& href = required("href");
  if (!href.is_string()) r.fail(where + ": 'href' must be a text, not " + std::string(href.kind_name()));
  const std::string& h = href.as_string();
  if (h.empty()) r.fail(where + ": 'href' is empty");
  // A NUL would cut the path short where the operating system reads it.
  if (h.find('\0') != std::string::npos) r.fail(where + ": 'href' holds a NUL character");
  // An absolute href is kept exactly as written; only a relative one is joined to the folder and
  // resolved.
  m.href = h.front() == '/' ? h : io::resolve_path(io::join_path(folder, h));
  for (const json::Value& x : r.list(required("bbox"), where + ": 'bbox'"))
    m.bbox.push_back(r.number(x, where + ": 'bbox'"));
  for (const json::Value& x : r.list(required("shape"), where + ": 'shape'"))
    m.shape.push_back(r.integer(x, where + ": 'shape'"));
  // Both file facts are optional and stay 0 when absent, but a value that is present must be an
  // integer.
  if (const json::Value* s = o.find("size_bytes")) m.size_bytes = r.integer(*s, where + ": 'size_bytes'");
  if (const json::Value* s = o.find("modified_ns")) m.modified_ns = r.integer(*s, where + ": 'modified_ns'");
  return m;
}

}  // namespace

CollectionDocument parse_collection_text(std::string_view text, const std::string& shown,
                                         const std::string& folder) {
  const DocumentReader r(shown);
  json::Value doc;
  try {
    // The parser's own ValueError is caught and thrown again through fail, so that the message
    // names the file.
    doc = json::loads(text);
  } catch (const ValueError& e) {
    r.fail(std::string("not a JSON text: ") + e.what());
  }
  if (!doc.is_object()) r.fail("a collection file holds one JSON object, not " + std::string(doc.kind_name()));
  const json::Object& o = doc.as_object();
  const json::Value* format = o.find("format");
  if (!format || !format->is_string() || format->as_string() != kCollectionFormat)
    throw ValueError("not a QRVA collection: " + shown);
  std::string version;
  // The version may be stored as text or as a number: 1.0 prints as "1.0" and passes, but the
  // integer 1 prints as "1" and is refused, since the text must begin with "1.". A missing version
  // stays empty and is refused too.
  if (const json::Value* v = o.find("version")) version = python_str(*v);
  if (version.rfind("1.", 0) != 0) throw ValueError("unsupported QRVA collection version: " + python_repr(version));

  CollectionDocument out;
  if (const json::Value* v = o.find("crs")) out.crs = *v;
  // Only a text is checked. A CRS of another kind is kept as stored, and an empty refusal means
  // the text is accepted.
  if (out.crs.is_string())
    if (const std::string refusal = raster::crs_refusal(out.crs.as_string()); !refusal.empty()) r.fail(refusal);
  // A value that is not truthy counts as no resolution, and the optional stays unset.
  if (const json::Value* v = o.find("resolution"); v && v->truthy()) {
    const json::Array& a = r.list(*v, "'resolution'");
    if (a.size() != 2) r.fail("'resolution' must hold two numbers");
    out.resolution = std::array<double, 2>{r.number(a[0], "'resolution'"), r.number(a[1], "'resolution'")};
  }
  // For bands, timestamps and members, null means the same as a missing field and leaves the list
  // empty. Bands are copied as JSON values without a check of their kind.
  if (const json::Value* v = o.find("bands"); v && !v->is_null()) out.bands = r.list(*v, "'bands'");
  if (const json::Value* v = o.find("timestamps"); v && !v->is_null())
    for (const json::Value& t : r.list(*v, "'timestamps'")) out.timestamps.push_back(python_str(t));
  if (const json::Value* v = o.find("members"); v && !v->is_null()) {
    const json::Array& members = r.list(*v, "'members'");
    for (std::size_t i = 0; i < members.size(); ++i)
      out.members.push_back(read_member(r, members[i], i, shown, folder));
  }
  return out;
}

// The descriptor stays open until the bytes are read. Relative hrefs are resolved against the
// folder of path, while shown appears only in the messages of the parser.
CollectionDocument read_collection_file(const std::string& path, const std::string& shown) {
  const io::UniqueFd fd = io::open_regular_file(path);
  const std::vector<std::byte> bytes = io::read_all(fd.get(), path);
  return parse_collection_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), shown,
                               io::parent_path(path));
}

void check_member_crs(const std::string& shown, std::string_view crs) {
  if (const std::string refusal = raster::crs_refusal(crs); !refusal.empty()) throw ValueError(shown + ": " + refusal);
}

}  // namespace quorlib::collection
