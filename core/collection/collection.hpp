// The computational side of a collection of .qrva containers that share one
// CRS, resolution, band list and time axis: parsing and printing byte sizes,
// the normalised path keys by which members are known, the hrefs stored in a
// collection file, looking up a time on the shared axis, comparing CRS
// definitions, routing points to member boxes, and the output grid and window
// arithmetic of bounding-box queries. None of it touches Python; the array
// helpers take spans over numpy buffers and may run without the interpreter
// lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace quorlib::collection {

inline constexpr std::int64_t kGiB = 1073741824;
inline constexpr std::int64_t kMinAutoLimit = 268435456;  // 256 MiB

// ------------------------------------------------------------ byte sizes

// Bytes of physical memory available now; 4 GiB when the system cannot tell.
std::int64_t available_memory_bytes();
// A quarter of the available memory, at most 8 GiB and at least 256 MiB.
std::int64_t automatic_memory_limit(std::int64_t available);
// A quarter of the available memory, at least 1 GiB and at most 4 GiB.
std::int64_t default_cache_limit(std::int64_t available);

// A byte size written as text ("4 GiB", "1.5mb", "512"): trimmed, lower-cased,
// blanks removed, then a unit suffix (b, kb, mb, gb powers of 1000; kib, mib,
// gib powers of 1024) or a plain integer. Returns nullopt for text without a
// unit that is no integer (the caller names the argument in its message);
// throws ValueError for a size <= 0 or a malformed number before a unit.
std::optional<std::int64_t> parse_byte_size(std::string_view text);

// A byte count given as an integer; ValueError "memory_limit must be
// positive" unless it is.
std::int64_t positive_byte_count(std::int64_t value);

// "1.50 GiB", "1.0 MiB", "1.5 KiB", "1023 B".
std::string format_bytes(std::int64_t value);

// "(30.0, 30.0)": numbers in their shortest round-trip form.
std::string format_tuple(std::span<const double> values);

// ----------------------------------------------------------------- paths

// The absolute, textually normalised form of `path` ("." and doubled
// separators dropped, each ".." removing the component before it), relative
// paths joined to `cwd`. Links are not followed.
std::string path_key(std::string_view path, std::string_view cwd);

// What a collection file in folder `base` stores for the container at
// `path` (both absolute): the path relative to `base` when the container lies
// inside base's tree, else `path` unchanged.
std::string serialize_href(std::string_view path, std::string_view base);

// True when the last suffix of the file name is `suffix` (lower case) in any
// letter case; has_container_suffix asks it of ".qrva".
bool has_suffix(std::string_view path, std::string_view suffix);
bool has_container_suffix(std::string_view path);

// The order in which candidates of an admission are taken, by their identity
// keys and sort keys (one of each per candidate, in the order found): each
// key once, at the place it was last found, then stably sorted by sort key.
std::vector<std::size_t> candidate_order(std::span<const std::string> keys, std::span<const std::string> sort_keys);

// ------------------------------------------------------------------ times

// Every "+00:00" replaced by "Z".
std::string zulu(std::string text);

// The position on `axis` of a time key: first an exact match, then a match
// with "Z" and "+00:00" taken as equal, each over the whole axis, then the
// first timestamp of the same calendar date (the first ten characters).
std::optional<std::size_t> match_timestamp(std::string_view key, std::span<const std::string> axis);

// ------------------------------------------------------------------- CRS

// Two CRS definitions (authority codes, WKT or PROJ texts) describe the same
// system. Equal texts are equal without parsing; a text that raster::SpatialRef
// refuses or cannot parse is unequal to any other.
bool same_crs(const std::string& left, const std::string& right);
// The same for CRS that may be missing: two missing ones are the same, a
// missing one and a stated one are not.
bool same_optional_crs(const std::optional<std::string>& left, const std::optional<std::string>& right);

// ------------------------------------------------------ routing and grids

// For each (x, y) point of `xy` (2 values per point), the first member box
// (west, south, east, north; 4 values per member) with west <= x < east and
// south <= y < north, or -1.
void route_points(std::span<const double> xy, std::span<const double> boxes, std::span<std::int64_t> out);

// The form of a query's point array of dimensions `shape`: true for one
// (x, y) pair, false for (N, 2) points; ValueError "a point must be an (x, y)
// pair" for one axis of another length, "points must have shape (N, 2)" for
// any other form.
bool single_point(std::span<const std::int64_t> shape);

// The box (west, south, east, north) of a width x height pixel grid under
// the transform (a, b, c, d, e, f): the extremes of its four corners
// (world_box).
std::array<double, 4> grid_bbox(const std::array<double, 6>& transform, double width, double height);

// The rows `rows` of (x, y) points `xy`, in that order, into `out` (two
// values per row).
void gather_points(std::span<const double> xy, std::span<const std::int64_t> rows, std::span<double> out);

struct OutputGrid {
  std::int64_t height = 0, width = 0;
  double xres = 0.0, yres = 0.0;
};

// A grid anchored at (west, north) with cells of the given size, reaching
// past east and below south by less than one cell; at least 1 x 1.
OutputGrid grid_for_resolution(std::array<double, 4> bbox, double xres, double yres);
// A grid of exactly height x width cells covering the box.
OutputGrid grid_for_shape(std::array<double, 4> bbox, std::int64_t height, std::int64_t width);

struct Window {
  std::int64_t col_off = 0, row_off = 0, width = 0, height = 0;
};

// The cell centres of a window in row-major order, (x, y) per cell.
void window_centres(std::array<double, 4> bbox, const OutputGrid& grid, const Window& w, std::span<double> out);

// The bounds of a window: its own south edge, its east edge limited to the box.
std::array<double, 4> window_bounds(std::array<double, 4> bbox, const OutputGrid& grid, const Window& w);

// The windows of a grid in row bands from north to south, west to east in
// each band.
std::vector<Window> grid_windows(const OutputGrid& grid, std::int64_t y_chunk, std::int64_t x_chunk);

// (h*w, T, B) values of a window's points to (T, h, w, B).
void points_to_window(std::span<const float> points, std::int64_t h, std::int64_t w, std::int64_t t,
                      std::int64_t b, std::span<float> out);

// Writes a (t, h, w, B) block into a (T, H, W, B) array at time t0 and the
// window's offsets.
void paste_window(std::span<const float> block, std::int64_t t, const Window& w, std::int64_t b, std::int64_t t0,
                  std::int64_t total_t, std::int64_t height, std::int64_t width, std::span<float> out);

// Writes block rows (k, row) into out rows rows[i] (out has `row` values per
// row and n_rows rows).
void scatter_rows(std::span<const float> block, std::span<const std::int64_t> rows, std::int64_t row,
                  std::int64_t n_rows, std::span<float> out);

// ------------------------------------------------------- collection file

inline constexpr std::string_view kCollectionFormat = "qrva_collection";
inline constexpr std::string_view kCollectionVersion = "1.0";

// The text form Python's str() gives a JSON value; its repr() with `nested`.
std::string python_str(const json::Value& v, bool nested = false);

// The file's text: two-space indentation, non-ASCII kept, no final newline.
std::string collection_text(const json::Value& document);
// Writes the text through an exclusive temporary renamed over `target`
// (whose folder is created first).
void write_collection_file(const std::string& target, std::string_view text);
// One member record of a collection file.
struct MemberEntry {
  std::string id;    // the "id" value's text form
  std::string href;  // absolute: a relative "href" joined to the file's folder and resolved
  std::vector<double> bbox;
  std::vector<std::int64_t> shape;
  std::int64_t size_bytes = 0, modified_ns = 0;
};

// What a collection file holds.
struct CollectionDocument {
  json::Value crs;  // as stored (null when missing); a text is checked as raster::crs_refusal says
  std::optional<std::array<double, 2>> resolution;
  json::Array bands;
  std::vector<std::string> timestamps;  // each value's text form
  std::vector<MemberEntry> members;     // in file order
};

// The collection file's text parsed and checked: its format and version
// (ValueError "not a QRVA collection: <shown>" / "unsupported QRVA
// collection version: '<version>'"), then every field. `folder` is the
// file's folder, against which relative hrefs are resolved. A member without
// "id", "href", "bbox" or "shape" is a KeyError, any other fault (text that
// is not UTF-8 or not JSON, a field of the wrong kind, an href that is empty
// or holds a NUL, a refused CRS text) a ValueError; each message starts with
// "'<shown>': " and names the member ("members[i]", with its id once known)
// and the field.
CollectionDocument parse_collection_text(std::string_view text, const std::string& shown,
                                         const std::string& folder);
// Reads a collection file (a regular file) and parses it as above.
CollectionDocument read_collection_file(const std::string& path, const std::string& shown);

// For a member container at `shown` whose metadata states `crs`: ValueError
// "<shown>: <refusal>" when raster::crs_refusal refuses the text.
void check_member_crs(const std::string& shown, std::string_view crs);

}  // namespace quorlib::collection
