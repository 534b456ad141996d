/*
 * Turns canvas input into grid coordinates and mode changes, and prepares the values and texts
 * that the dialogs and the time-series chart show. The functions keep no state between calls:
 * drags and clicks are mapped through the ShownPicture passed in, and mode switches return a
 * description of the changes for the caller to apply. Chart limits are found by pooling the values
 * of the chosen bands. CRS cells first look for an authority code with a small forward-moving WKT
 * cursor and fall back to shortened text.
 */
#include "viewer/region.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "viewer/viewer.hpp"

namespace quorlib::viewer {

namespace {

// trunc(v) as an integer, saturated at the ends of the 64-bit range.
std::int64_t trunc_int(double v) noexcept {
  if (std::isnan(v)) return 0;
  // Just below 2^63, about 9.22e18, because casting a double outside the integer's range is
  // undefined.
  constexpr double kLimit = 9.2e18;
  return static_cast<std::int64_t>(std::trunc(std::clamp(v, -kLimit, kLimit)));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

CropOutcome crop_from_drag(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                           const ShownPicture& shown, std::int64_t width, std::int64_t height) {
  // Sorting the corners lets the drag run in any direction.
  const auto left = std::min(x0, x1), top = std::min(y0, y1), right = std::max(x0, x1), bottom = std::max(y0, y1);
  CropOutcome out;
  // The outcome is still at its default kind here, so these cases report Ignored.
  if (right - left < 10 || bottom - top < 10 || !shown.extent) return out;
  // First step of the mapping: canvas to render pixels, by removing the offset and dividing by the
  // scale, which must not be zero.
  const double ix0 = (static_cast<double>(left) - shown.offset_x) / shown.scale;
  const double iy0 = (static_cast<double>(top) - shown.offset_y) / shown.scale;
  const double ix1 = (static_cast<double>(right) - shown.offset_x) / shown.scale;
  const double iy1 = (static_cast<double>(bottom) - shown.offset_y) / shown.scale;
  const auto [l, t, r, b] = *shown.extent;
  // Second step: full-resolution pixels per render pixel. With left 1000, right 3000, a render 500
  // wide, offset 10 and scale 2, canvas x = 210 is render x = 100, sx is 4 and the result is
  // column 1400.
  const double sx = static_cast<double>(r - l) / static_cast<double>(std::max<std::int64_t>(1, shown.dims[0]));
  const double sy = static_cast<double>(b - t) / static_cast<double>(std::max<std::int64_t>(1, shown.dims[1]));
  // Limits apply to the whole grid and not to the extent shown, so a drag that leaves a zoomed
  // picture can reach past its edges.
  const std::int64_t nl = std::max<std::int64_t>(0, trunc_int(static_cast<double>(l) + ix0 * sx));
  const std::int64_t nt = std::max<std::int64_t>(0, trunc_int(static_cast<double>(t) + iy0 * sy));
  const std::int64_t nr = std::min<std::int64_t>(width, trunc_int(static_cast<double>(l) + ix1 * sx));
  const std::int64_t nb = std::min<std::int64_t>(height, trunc_int(static_cast<double>(t) + iy1 * sy));
  // Happens, for example, when the whole drag lies beside the picture, or when it shrinks to less
  // than one pixel after truncation.
  if (nr <= nl || nb <= nt) {
    out.kind = CropOutcome::Kind::Invalid;
    return out;
  }
  out.kind = CropOutcome::Kind::Region;
  out.region = {nl, nt, nr, nb};
  return out;
}

std::pair<std::int64_t, std::int64_t> pixel_from_click(double cx, double cy, const ShownPicture& shown) {
  const double ix = (cx - shown.offset_x) / shown.scale;
  const double iy = (cy - shown.offset_y) / shown.scale;
  // Without an extent the render coordinates are returned as they are. Both returns put the row
  // first, the reverse of the (x, y) arguments.
  if (!shown.extent) return {trunc_int(iy), trunc_int(ix)};
  const auto [l, t, r, b] = *shown.extent;
  const double rw = static_cast<double>(std::max<std::int64_t>(1, shown.dims[0]));
  const double rh = static_cast<double>(std::max<std::int64_t>(1, shown.dims[1]));
  const std::int64_t col = trunc_int(static_cast<double>(l) + ix * static_cast<double>(r - l) / rw);
  const std::int64_t row = trunc_int(static_cast<double>(t) + iy * static_cast<double>(b - t) / rh);
  return {row, col};
}

ModeSwitch toggle_crop_mode(ClickModes m) {
  ModeSwitch s;
  // The series flag is carried over unchanged; it is toggle_series_mode that reports "disabled"
  // for the crop button while series mode is on.
  s.modes = {!m.crop, m.series};
  s.sync_crop_button = true;
  // The rectangle goes only when selection was on before the switch, that is, on leaving it.
  s.drop_rectangle = m.crop;
  return s;
}

ModeSwitch toggle_series_mode(ClickModes m) {
  ModeSwitch s;
  s.modes = {m.crop, !m.series};
  if (s.modes.series) {
    // Entering series mode ends a running selection. The caller is told to remove the rectangle
    // before the crop button follows; when crop was off, none of these flags is set.
    if (m.crop) s.modes.crop = false, s.drop_rectangle = s.sync_crop_button = s.drop_before_sync = true;
    s.cursor = "crosshair", s.series_text = "\xF0\x9F\x93\x88 Exit Time Series", s.crop_state = "disabled";
  } else {
    s.cursor = "", s.series_text = "\xF0\x9F\x93\x88 Time Series", s.crop_state = "normal";
  }
  return s;
}

std::string crop_button_text(bool crop) {
  return crop ? "\xE2\x9C\x82 Stop Selecting" : "\xE2\x9C\x82 Select Region";
}

Press press_action(ClickModes m) noexcept {
  // Crop is tested first, so it wins if both flags are set.
  if (m.crop) return Press::StartSelection;
  return m.series ? Press::SeriesClick : Press::None;
}

std::string series_window_title(std::int64_t row, std::int64_t col) {
  return "Raw Observation @ (" + std::to_string(row) + ", " + std::to_string(col) + ")";
}

std::string series_chart_title(std::int64_t row, std::int64_t col) {
  return "Time Series: Pixel (" + std::to_string(row) + ", " + std::to_string(col) + ")";
}

std::pair<double, double> series_y_limits(std::span<const double> values) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool any = false;
  for (double v : values) {
    // Skipping NaN also lets an all-NaN series reach the 0 to 1 default instead of infinite
    // limits.
    if (std::isnan(v)) continue;
    any = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!any) return {0.0, 1.0};
  double span = hi - lo;
  // A flat curve is widened around its centre: 0.5 alone becomes 0.45 to 0.55, and the margin of
  // 0.03 then gives 0.42 to 0.58.
  if (span < 0.1) {
    const double centre = (hi + lo) / 2;
    lo = centre - 0.05;
    hi = centre + 0.05;
    span = 0.1;
  }
  const double margin = 0.3 * span;
  return {std::max(lo - margin, 0.0), hi + margin};
}

std::pair<double, double> series_y_limits(std::span<const double> series, std::int64_t cols,
                                          std::span<const SeriesBand> bands) {
  // Comes before the shape check, so an empty choice gives default limits even when cols is 0.
  if (bands.empty()) return {0.0, 1.0};
  if (cols <= 0 || series.size() % static_cast<std::size_t>(cols) != 0)
    throw ValueError("the series must be rows x bands");
  const auto width = static_cast<std::size_t>(cols), rows = series.size() / width;
  std::vector<double> drawn;
  drawn.reserve(rows * bands.size());
  for (const auto& b : bands) {
    // Checked for each band before its column is read, since the index below would otherwise run
    // into a neighbouring row or past the end.
    if (b.position < 0 || b.position >= cols)
      throw IndexError("band " + std::to_string(b.position) + " is out of bounds for a series of " +
                       std::to_string(cols) + " bands");
    for (std::size_t r = 0; r < rows; ++r) drawn.push_back(series[r * width + static_cast<std::size_t>(b.position)]);
  }
  // The values of all chosen bands are pooled, so their curves share one pair of limits.
  return series_y_limits(drawn);
}

std::vector<SeriesBand> series_bands(std::string_view choice, std::int64_t bands) {
  std::vector<SeriesBand> out;
  if (choice == "ALL") {
    // Positions count from 0 but labels from 1, so position 0 is "B1".
    for (std::int64_t p = 0; p < std::min<std::int64_t>(bands, 10); ++p) {
      std::string label = "B";
      label += std::to_string(p + 1);
      out.push_back({p, std::move(label)});
    }
    return out;
  }
  if (!choice.starts_with("Band ")) return out;
  // The second blank-separated word, as Python's int() reads it.
  std::string_view rest = choice.substr(5);
  // With blanks only, the search returns npos; the minimum turns that into removing everything, as
  // removing more than the size is undefined.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  rest = rest.substr(0, rest.find_first_of(" \t"));
  std::int64_t number = 0;
  try {
    number = parse_int_text(rest);
  } catch (...) {
    // Text that is not a number selects nothing, and the parse error does not reach the caller.
    return out;
  }
  const std::int64_t p = number - 1;
  // "Band 3" gives position 2 and keeps the full choice as its label; "Band 0" gives -1 and
  // selects nothing.
  if (p >= 0 && p < bands) out.push_back({p, std::string(choice)});
  return out;
}

std::string_view series_colour(std::size_t i) noexcept {
  static constexpr std::array<std::string_view, 7> kColours{"r", "g", "b", "c", "m", "y", "k"};
  return kColours[i % kColours.size()];
}

std::size_t preselected_adapter(std::span<const AdapterChoice> adapters, std::optional<std::int64_t> index_pref,
                                std::string_view text_pref) {
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    // Finds the fallback first: the first preferred adapter, or position 0.
    if (adapters[i].preferred) {
      chosen = i;
      break;
    }
  }
  if (index_pref) {
    for (std::size_t i = 0; i < adapters.size(); ++i)
      if (adapters[i].index == *index_pref) return i;
    // An index preference that matches no adapter goes straight to the fallback; the text
    // preference is not tried.
    return chosen;
  }
  // An empty text must be left out here, because find would report it inside the first adapter's
  // text.
  if (!text_pref.empty()) {
    const std::string want = lower(text_pref);
    for (std::size_t i = 0; i < adapters.size(); ++i)
      if (lower(adapters[i].text).find(want) != std::string::npos) return i;
  }
  return chosen;
}

std::string thousands(std::int64_t v) {
  const bool negative = v < 0;
  // Digits of |v| without overflowing at the lowest value.
  std::string digits = std::to_string(v);
  if (negative) digits.erase(0, 1);
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A comma goes in wherever a multiple of three digits remains: for 1234567 that is before the
    // 2 and the 5, giving 1,234,567.
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string human_bytes(double n) {
  static constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  double x = n;
  for (std::size_t u = 0; u < kUnits.size(); ++u) {
    // The last unit accepts a value of any size, so the loop always returns from here. 1536 is
    // divided once and becomes "1.5 KB".
    if (x < 1024 || u + 1 == kUnits.size()) {
      if (u == 0) return std::to_string(trunc_int(x)) + " B";
      return text::python_fixed(x, 1) + " " + kUnits[u];
    }
    x /= 1024;
  }
  return {};
}

std::int64_t dtype_item_size(std::string_view dtype) noexcept {
  const std::string t = lower(dtype);
  // Long names count bits and short ones bytes, so "uint8" is 1 byte while "u8" further down is 8.
  if (t == "uint8" || t == "int8" || t == "bool" || t == "u1" || t == "i1") return 1;
  if (t == "uint16" || t == "int16" || t == "float16" || t == "u2" || t == "i2" || t == "f2") return 2;
  if (t == "uint32" || t == "int32" || t == "float32" || t == "u4" || t == "i4" || t == "f4") return 4;
  if (t == "uint64" || t == "int64" || t == "float64" || t == "u8" || t == "i8" || t == "f8") return 8;
  return 1;
}

std::string mib_text(double bytes, bool zero_plain) {
  // Without zero_plain, zero takes the normal path and keeps its decimal.
  if (zero_plain && bytes == 0) return "0 MiB";
  return text::python_fixed(bytes / 1048576.0, 1) + " MiB";
}

// The divisor is 2^30, so 8589934592 bytes read "8.0 GB".
std::string gib_text(double bytes) { return text::python_fixed(bytes / 1073741824.0, 1) + " GB"; }

// ------------------------------------------------------------- CRS texts

namespace {

// A cursor over WKT text: keywords, quoted texts ("" inside is one quote),
// numbers and the brackets [ ] or ( ) that WKT allows alike.
struct WktCursor {
  std::string_view s;
  // Position of the next unread character. Methods only move it forward, and copying the cursor is
  // a cheap way to look ahead without losing the place.
  std::size_t i = 0;

  void blanks() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  bool at_end() const { return i >= s.size(); }
  bool opens() const { return i < s.size() && (s[i] == '[' || s[i] == '('); }
  bool closes() const { return i < s.size() && (s[i] == ']' || s[i] == ')'); }
  std::string keyword() {
    // The word is returned in upper case, so callers can compare with "ID" whatever the case in
    // the text; it is empty when no word starts here.
    std::string out;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++])));
    return out;
  }
  // A quoted text; nothing (and the cursor unmoved) where none starts.
  std::optional<std::string> quoted() {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    std::string out;
    // Scans with its own index, so the cursor moves only once the closing quote is found, and
    // unterminated text leaves it in place.
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] != '"') {
        out += s[j];
      } else if (j + 1 < s.size() && s[j + 1] == '"') {
        out += '"';
        ++j;
      } else {
        i = j + 1;
        return out;
      }
    }
    return std::nullopt;  // unterminated
  }
  // A bare value (a number) up to the next separator.
  std::string bare() {
    std::string out;
    // The separator itself is left unread for the caller to check.
    while (i < s.size() && s[i] != ',' && !closes() && !opens() && !std::isspace(static_cast<unsigned char>(s[i])) &&
           s[i] != '"')
      out += s[i++];
    return out;
  }
  // Skips one value of any kind (keyword with its brackets, quoted text,
  // number); false on text that is not WKT. depth bounds the nesting.
  bool skip_value(int depth) {
    blanks();
    // Each nested list adds one level, so this limits how deep skip_value and skip_list can call
    // each other on the stack.
    if (depth > 64) return false;
    if (i < s.size() && s[i] == '"') return quoted().has_value();
    if (i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
      keyword();
      blanks();
      // A word without brackets is a complete value too.
      return opens() ? skip_list(depth + 1) : true;
    }
    // An empty result means that a separator stands where a value should be, as after a trailing
    // comma.
    return !bare().empty();
  }
  // Skips a bracketed list, the cursor on its opening bracket.
  bool skip_list(int depth) {
    // On success the cursor stands just after the closing bracket. Either closing kind ends the
    // list, whichever kind opened it.
    ++i;
    blanks();
    if (closes()) return ++i, true;
    for (;;) {
      if (!skip_value(depth)) return false;
      blanks();
      if (closes()) return ++i, true;
      if (i >= s.size() || s[i] != ',') return false;
      ++i;
    }
  }
};

bool plain_code(const std::string& v) {
  // Together with the allowed characters this keeps blanks and colons out, so the joined NAME:CODE
  // has exactly one colon.
  if (v.empty() || v.size() > 32) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

std::optional<std::string> wkt_authority_code(std::string_view wkt) {
  WktCursor c{wkt};
  c.blanks();
  if (c.keyword().empty()) return std::nullopt;
  c.blanks();
  if (!c.opens()) return std::nullopt;
  ++c.i;
  // The values of the top-level element, in order; the first ID or
  // AUTHORITY among them is the text's own.
  for (;;) {
    c.blanks();
    // Remembered because reading the keyword moves the cursor; skip_value needs to start again
    // from the front of the same element.
    const std::size_t start = c.i;
    if (c.i < c.s.size() && (std::isalpha(static_cast<unsigned char>(c.s[c.i])) || c.s[c.i] == '_')) {
      const std::string key = c.keyword();
      c.blanks();
      if ((key == "ID" || key == "AUTHORITY") && c.opens()) {
        // The element is read on a copy, starting inside its bracket.
        WktCursor e = c;
        ++e.i;
        e.blanks();
        const auto name = e.quoted();
        e.blanks();
        if (name && e.i < e.s.size() && e.s[e.i] == ',') {
          ++e.i;
          e.blanks();
          const auto quoted = e.quoted();
          // The code may be quoted, as in AUTHORITY["EPSG","32633"], or a bare number, as in
          // ID["EPSG",32633].
          const std::string code = quoted ? *quoted : e.bare();
          e.blanks();
          // Further values (a version, a citation) may follow the code.
          if (plain_code(*name) && plain_code(code) && (e.closes() || (e.i < e.s.size() && e.s[e.i] == ',')))
            return *name + ":" + code;
        }
        // The first such element decides: if it is malformed, later ones are not tried.
        return std::nullopt;
      }
      c.i = start;
    }
    // Nested elements are skipped whole, so an AUTHORITY inside a GEOGCS is never taken for that
    // of the surrounding PROJCS.
    if (!c.skip_value(1)) return std::nullopt;
    c.blanks();
    if (c.closes()) return std::nullopt;
    if (c.at_end() || c.s[c.i] != ',') return std::nullopt;
    ++c.i;
  }
}

CrsCell crs_cell(std::string_view crs, std::size_t max_chars) {
  // The code stands in for the text, so whole is false.
  if (auto code = wkt_authority_code(crs)) return {*code, false};
  std::string flat;
  bool blank = false;
  for (char ch : crs) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      // A blank is only noted here and written before the next visible character, which drops
      // white space at both ends and joins runs into one.
      blank = !flat.empty();
      continue;
    }
    if (blank) flat += ' ';
    blank = false;
    flat += ch;
  }
  // Even when it fits, the cell counts as whole only if closing up the blanks changed nothing.
  if (text::utf8_length(flat) <= max_chars) return {flat, flat == crs};
  // One code point is kept for the ellipsis: a limit of 10 leaves 9 from the text. The test for 0
  // prevents the unsigned subtraction from wrapping.
  const std::size_t keep = max_chars > 0 ? max_chars - 1 : 0;
  return {std::string(text::utf8_prefix(flat, keep)) + "\xE2\x80\xA6", false};
}

}  // namespace quorlib::viewer
