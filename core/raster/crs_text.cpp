#include "raster/crs_text.hpp"

#include <cpl_conv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/fork_safe_mutex.hpp"
#include "common/text.hpp"
#include "io/paths.hpp"
#include "json/json.hpp"
#include "raster/gdal_session.hpp"
#include "raster/proj_recorder.hpp"

namespace quorlib::raster {
namespace {

constexpr std::size_t kShownBytes = 200;

char lower(char c) noexcept { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_nocase(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

bool is_word_char(char c) noexcept { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text as messages show it: quoted, cut after kShownBytes.
std::string shown(std::string_view text) {
  const std::string_view cut = text::utf8_prefix(text, kShownBytes);
  return text::python_repr(cut) + (cut.size() < text.size() ? "..." : "");
}

// PROJ parameters whose values are files: the initialisation files, the
// grids of the grid-shift operations, the triangulation and deformation
// model files.
bool names_a_file(std::string_view key) noexcept {
  std::string k;
  for (char c : key) k.push_back(lower(c));
  constexpr std::array<std::string_view, 4> kFileKeys = {"init", "file", "model", "catalog"};
  for (std::string_view f : kFileKeys)
    if (k == f) return true;
  return k.ends_with("grids") || k.ends_with("grid");
}

// PROJ's built-in null grid, as the common Web Mercator definitions name it
// ("@null"): PROJ's grid loader takes exactly "null" without a file, after
// one "@" (which only marks a grid as optional). Any other spelling ("NULL",
// "Null", "@@null") is a file name, which PROJ looks up in its data folders
// and in the working folder.
bool is_null_grid(std::string_view value) noexcept {
  if (value.starts_with('@')) value.remove_prefix(1);
  return value == "null";
}

// Where a parameter's value ends. A PROJ string (a whole text, or a decoded
// string of WKT or PROJJSON, which PROJ may read as one) separates its
// parameters by blanks only. In the raw text of WKT or PROJJSON a string's
// closing quote or an element's closing bracket ends a value too; the
// decoded strings are then checked as PROJ strings.
enum class ValueEnd { blank, blank_quote_or_bracket };

// The first "key=value" whose key names a file, or "".
std::string file_parameter(std::string_view text, ValueEnd value_end) {
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    std::size_t end = eq;
    while (end > 0 && is_blank(text[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && is_word_char(text[begin - 1])) --begin;
    const std::string_view key = text.substr(begin, end - begin);
    if (key.empty() || !names_a_file(key)) continue;
    std::size_t v = eq + 1;
    while (v < text.size() && is_blank(text[v])) ++v;
    std::size_t v_end = v;
    while (v_end < text.size() && !is_blank(text[v_end]) &&
           (value_end == ValueEnd::blank || (text[v_end] != '"' && text[v_end] != ']')))
      ++v_end;
    if (key.ends_with("grids") && is_null_grid(text.substr(v, v_end - v))) continue;
    return std::string(key);
  }
  return "";
}

// WKT ("GEOGCS[", "PROJCRS (" ...), PROJJSON or a PROJ string: texts whose
// parts GDAL never takes for a file name.
bool is_structured(std::string_view t) noexcept {
  if (t.empty()) return false;
  if (t.front() == '+' || t.front() == '{') return true;
  std::size_t i = 0;
  while (i < t.size() && is_word_char(t[i])) ++i;
  if (i == 0) return false;
  while (i < t.size() && is_blank(t[i])) ++i;
  return i < t.size() && (t[i] == '[' || t[i] == '(');
}

bool is_opengis_url(std::string_view t) noexcept {
  for (std::string_view p : {"http://www.opengis.net/", "https://www.opengis.net/", "http://opengis.net/",
                             "https://opengis.net/"})
    if (starts_with_nocase(t, p)) return t.find("..") == std::string_view::npos;
  return false;
}

// What in one piece of text (the whole text, or one decoded string of a
// structured text) names a file, or "".
std::string why_part_refused(std::string_view part, ValueEnd value_end = ValueEnd::blank) {
  for (char c : part) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !is_blank(c)) || u == 0x7f) return "it holds a control character";
  }
  // A method of this name carries a whole projection string, which PROJ
  // instantiates as it stands: a pipeline with +init= or a grid opens it.
  constexpr std::string_view kProjMethod = "PROJ-based operation method";
  for (std::size_t i = 0; i + kProjMethod.size() <= part.size(); ++i)
    if (starts_with_nocase(part.substr(i), kProjMethod))
      if (const std::string key = file_parameter(part.substr(i + kProjMethod.size()), value_end); !key.empty())
        return "its PROJ-based operation method embeds a projection string whose '" + key +
               "=' parameter names a file or grid";
  if (const std::string key = file_parameter(part, value_end); !key.empty())
    return "its '" + key + "=' parameter names a file or grid";
  return "";
}

bool equals_nocase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && starts_with_nocase(a, b);
}

// A parameter whose value is text: PROJ takes such a value for the name of
// a file (an NTv2, NADCON, geoid or velocity grid, ...), which it looks up
// as given, in its data folders and in the working folder.
std::string text_parameter(std::string_view name) {
  return "its parameter " + shown(name) + " has a text value, which names a file";
}
std::string geoid_model(std::string_view element) {
  return "its " + std::string(element) + " element names a geoid model, which PROJ reads from a grid file";
}
std::string deformation_model(std::string_view element) {
  return "its " + std::string(element) + " element names a deformation model, which PROJ reads from a velocity grid";
}

// PROJJSON, walked as PROJ reads it: every key and string value as the JSON
// reader decodes it (escapes such as \u003d are what PROJ sees) is checked
// on its own, and refused are a parameter whose value is a string, a
// "parameter_file" member and a geoid model. Text that does not read as
// JSON is refused: what PROJ would make of it cannot be told.
std::string why_json_refused(std::string_view text) {
  json::Value doc;
  try {
    doc = json::loads(text);
  } catch (const std::exception&) {
    return "it starts as PROJJSON but does not read as JSON";
  }
  std::vector<const json::Value*> todo{&doc};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (std::string why = why_part_refused(v->as_string()); !why.empty()) return why;
    } else if (v->is_array()) {
      for (const json::Value& item : v->as_array()) todo.push_back(&item);
    } else if (v->is_object()) {
      const json::Object& o = v->as_object();
      for (const auto& [key, item] : o) {
        if (std::string why = why_part_refused(key); !why.empty()) return why;
        if (key == "parameter_file") return "its parameter_file element names a file";
        if (key == "geoid_model" || key == "geoid_models") return geoid_model(key);
        if (key == "deformation_models") return deformation_model(key);
        if (key == "value" && item.is_string()) {
          const json::Value* name = o.find("name");
          return text_parameter(name && name->is_string() ? std::string_view(name->as_string()) : "");
        }
        todo.push_back(&item);
      }
    }
  }
  return "";
}

// One element of a WKT text: a keyword with its bracketed items, a quoted
// string (doubled quotes undone) or a bare word or number.
struct WktNode {
  std::string text;
  bool quoted = false;
  bool bracketed = false;
  std::vector<WktNode> items;
};

// Real definitions nest a few levels; deeper text is not read as WKT.
constexpr int kMaxWktDepth = 64;

bool is_keyword(const WktNode& node, std::string_view keyword) noexcept {
  return node.bracketed && equals_nocase(node.text, keyword);
}

// Reads WKT's bracket structure ("[" or "(" opens, "]" or ")" closes, items
// are separated by commas, strings are quoted with doubled quotes inside).
// The text is one well-formed element, or ESRI's form of a compound CRS: a
// horizontal element (PROJCS or GEOGCS) and one vertical element (VERTCS)
// side by side, separated by a comma. Empty when it is neither.
class WktReader {
 public:
  explicit WktReader(std::string_view text) : t_(text) {}

  std::optional<std::vector<WktNode>> read() {
    std::vector<WktNode> roots(1);
    if (!element(roots.back(), 0)) return std::nullopt;
    spans_.push_back(t_.substr(0, i_));
    blanks();
    const bool horizontal = is_keyword(roots.front(), "PROJCS") || is_keyword(roots.front(), "GEOGCS");
    if (horizontal && i_ < t_.size() && t_[i_] == ',') {
      ++i_;
      blanks();
      const std::size_t begin = i_;
      if (!element(roots.emplace_back(), 0) || !is_keyword(roots.back(), "VERTCS")) return std::nullopt;
      spans_.push_back(t_.substr(begin, i_ - begin));
      blanks();
    }
    if (i_ != t_.size()) return std::nullopt;
    return roots;
  }

  // The text of each element read, in order.
  const std::vector<std::string_view>& spans() const noexcept { return spans_; }

 private:
  void blanks() {
    while (i_ < t_.size() && is_blank(t_[i_])) ++i_;
  }
  static bool is_delimiter(char c) noexcept {
    return c == ',' || c == '[' || c == ']' || c == '(' || c == ')' || c == '"';
  }

  bool element(WktNode& node, int depth) {
    if (depth > kMaxWktDepth) return false;
    blanks();
    if (i_ < t_.size() && t_[i_] == '"') {
      node.quoted = true;
      for (++i_;; ++i_) {
        if (i_ >= t_.size()) return false;
        if (t_[i_] != '"') {
          node.text.push_back(t_[i_]);
        } else if (i_ + 1 < t_.size() && t_[i_ + 1] == '"') {
          node.text.push_back('"');
          ++i_;
        } else {
          ++i_;
          return true;
        }
      }
    }
    const std::size_t begin = i_;
    while (i_ < t_.size() && !is_delimiter(t_[i_]) && !is_blank(t_[i_])) ++i_;
    node.text = std::string(t_.substr(begin, i_ - begin));
    blanks();
    if (i_ >= t_.size() || (t_[i_] != '[' && t_[i_] != '(')) return !node.text.empty();
    node.bracketed = true;
    ++i_;
    for (;;) {
      WktNode& item = node.items.emplace_back();
      if (!element(item, depth + 1)) return false;
      blanks();
      if (i_ >= t_.size()) return false;
      const char c = t_[i_++];
      if (c == ']' || c == ')') return true;
      if (c != ',') return false;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<std::string_view> spans_;
};

// What in a WKT element names a file: a parameter file (WKT2's
// PARAMETERFILE, also as PARAMFILE), a parameter whose value is a quoted
// string or whose name is one of ESRI's grid datasets ("Dataset_<file>"), a
// geoid model, a dynamic frame's deformation model, GDAL's PROJ4_GRIDS
// extension, and every quoted string as why_part_refused judges it (a PROJ4
// extension or a PROJ-based method with a file or grid parameter).
std::string why_wkt_refused(const WktNode& node) {
  if (node.quoted) return why_part_refused(node.text);
  if (!node.bracketed) return "";
  const std::string_view kw = node.text;
  const WktNode* first = node.items.empty() ? nullptr : &node.items.front();
  // Quoted or bare: GDAL and PROJ take either as an element's name.
  const std::string_view name = first && !first->bracketed ? std::string_view(first->text) : std::string_view();
  if (equals_nocase(kw, "PARAMETERFILE") || equals_nocase(kw, "PARAMFILE"))
    return "its PARAMETERFILE element names a file";
  if (equals_nocase(kw, "GEOIDMODEL")) return geoid_model("GEOIDMODEL");
  if (equals_nocase(kw, "MODEL") || equals_nocase(kw, "VELOCITYGRID")) return deformation_model("MODEL");
  if (equals_nocase(kw, "PARAMETER")) {
    if (node.items.size() > 1 && node.items[1].quoted) return text_parameter(name);
    if (starts_with_nocase(name, "Dataset_")) return "its parameter " + shown(name) + " names a grid file";
  }
  if (equals_nocase(kw, "EXTENSION") && equals_nocase(name, "PROJ4_GRIDS"))
    return "its PROJ4_GRIDS element names a file";
  for (const WktNode& item : node.items)
    if (std::string why = why_wkt_refused(item); !why.empty()) return why;
  return "";
}

// The text as GDAL reads it: without surrounding blanks and without the
// "ESRI::" that marks ESRI's WKT.
std::string_view definition_of(std::string_view text) noexcept {
  std::string_view t = text;
  while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
  if (starts_with_nocase(t, "ESRI::")) t.remove_prefix(6);
  return t;
}

// How GDAL's user-input reader (OSRSetFromUserInput, GDAL 3.6) takes a
// text, and what it then hands PROJ.
struct GdalReading {
  enum class Kind {
    none,      // not a CRS to GDAL: refused, `why` says so
    nothing,   // GDAL builds the system itself (WGS84, CRS:84) or there is no text
    wkt,       // proj_create_from_wkt(text)
    text,      // proj_create(text): a PROJ string, PROJJSON, a URN, ...
    database,  // proj_create_from_database for each of `codes`
  };
  Kind kind = Kind::none;
  std::string text;
  std::vector<std::pair<std::string, std::string>> codes;  // (authority, code)
  std::string why;
};

// The keywords GDAL reads a text as WKT by (a prefix, in any case).
constexpr std::array<std::string_view, 19> kGdalWktKeywords = {
    "GEOGCS",   "GEOCCS",      "PROJCS",        "VERT_CS",      "COMPD_CS",     "LOCAL_CS",       "GEODCRS",
    "GEOGCRS",  "GEODETICCRS", "GEOGRAPHICCRS", "PROJCRS",      "PROJECTEDCRS", "VERTCRS",        "VERTICALCRS",
    "COMPOUNDCRS", "ENGCRS",   "ENGINEERINGCRS", "BOUNDCRS",    "DERIVEDPROJCRS"};

// The systems GDAL builds itself (SetWellKnownGeogCS) by name: their EPSG codes.
std::optional<std::string_view> well_known_code(std::string_view name) noexcept {
  struct Known {
    std::string_view name, code;
  };
  constexpr std::array<Known, 10> kKnown = {{{"WGS84", "4326"},
                                             {"CRS84", "4326"},
                                             {"CRS:84", "4326"},
                                             {"WGS72", "4322"},
                                             {"NAD27", "4267"},
                                             {"CRS27", "4267"},
                                             {"CRS:27", "4267"},
                                             {"NAD83", "4269"},
                                             {"CRS83", "4269"},
                                             {"CRS:83", "4269"}}};
  for (const Known& k : kKnown)
    if (equals_nocase(name, k.name)) return k.code;
  return std::nullopt;
}

std::vector<std::string_view> split_on(std::string_view text, char sep, bool keep_empty) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    const std::string_view part = text.substr(0, at);
    if (keep_empty || !part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

const std::string kNotForGdal =
    "it is not a coordinate reference system GDAL reads (neither WKT, a PROJ string, PROJJSON nor an authority code)";
const std::string kByName =
    "GDAL hands it to PROJ, which does not read it as written and would search its database for it by name";

GdalReading by_name() { return GdalReading{GdalReading::Kind::none, "", {}, kByName}; }

// A text GDAL hands proj_create as it stands: refused where PROJ would
// search its database for it by name.
GdalReading handed_to_proj(std::string text) {
  if (!proj_reads_by_form(text)) return by_name();
  return GdalReading{GdalReading::Kind::text, std::move(text), {}, ""};
}

GdalReading gdal_reading(std::string_view text) {
  using Kind = GdalReading::Kind;
  std::string_view t = text;
  if (starts_with_nocase(t, "ESRI::")) t.remove_prefix(6);
  if (definition_of(t).empty()) return {Kind::nothing, "", {}, ""};
  for (std::string_view keyword : kGdalWktKeywords)
    if (starts_with_nocase(t, keyword)) return {Kind::wkt, std::string(t), {}, ""};
  for (std::string_view prefix : {"EPSG:", "EPSGA:"}) {
    if (!starts_with_nocase(t, prefix)) continue;
    if (t.find('+') != std::string_view::npos || t.find('@') != std::string_view::npos)
      return handed_to_proj(std::string(t));
    // The number that C's atoi reads after the prefix.
    std::string_view rest = t.substr(prefix.size());
    while (!rest.empty() && (is_blank(rest.front()) || rest.front() == '\v' || rest.front() == '\f'))
      rest.remove_prefix(1);
    std::size_t digits = rest.starts_with('+') || rest.starts_with('-') ? 1 : 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    return {Kind::database, "", {{"EPSG", std::string(rest.substr(0, digits))}}, ""};
  }
  for (std::string_view prefix : {"urn:ogc:def:crs:", "urn:ogc:def:crs,crs:", "urn:x-ogc:def:crs:", "urn:opengis:crs:",
                                  "urn:opengis:def:crs:"})
    if (starts_with_nocase(t, prefix)) return handed_to_proj(std::string(t));
  for (std::string_view prefix : {"http://opengis.net/def/crs", "https://opengis.net/def/crs",
                                  "http://www.opengis.net/def/crs", "https://www.opengis.net/def/crs",
                                  "www.opengis.net/def/crs", "AUTO:"})
    if (starts_with_nocase(t, prefix)) return handed_to_proj(std::string(t));
  for (std::string_view prefix : {"OGC:", "CRS:"}) {
    if (!starts_with_nocase(t, prefix)) continue;
    const std::optional<std::string_view> code =
        well_known_code(prefix == "OGC:" ? t.substr(4) : t);
    if (code) return {Kind::database, "", {{"EPSG", std::string(*code)}}, ""};
    return {Kind::nothing, "", {}, ""};
  }
  if (const std::optional<std::string_view> code = well_known_code(t); code && t.find(':') == std::string_view::npos)
    return {Kind::database, "", {{"EPSG", std::string(*code)}}, ""};
  // PROJJSON: PROJ reads a text that starts with "{" as JSON, and as
  // nothing else.
  if (t.starts_with('{')) return handed_to_proj(std::string(t));
  if (t.find("+proj") != std::string_view::npos || t.find("+init") != std::string_view::npos) {
    std::string handed(t);
    if (handed.find("type=crs") == std::string::npos) handed += " +type=crs";
    return handed_to_proj(std::move(handed));
  }
  if (equals_nocase(t, "osgb:BNG")) return {Kind::database, "", {{"EPSG", "27700"}}, ""};
  // "<authority>:<code>" of PROJ's database (IGNF:LAMB93, ESRI:102100).
  if (const std::vector<std::string_view> parts = split_on(t, ':', false); parts.size() == 2)
    return {Kind::database, "", {{std::string(parts[0]), std::string(parts[1])}}, ""};
  return {Kind::none, "", {}, kNotForGdal};
}

std::string why_refused(std::string_view text) {
  const std::string_view t = definition_of(text);
  const bool wkt_or_json = t.starts_with('{') || (is_structured(t) && t.front() != '+');
  // The raw text first: a structured text is refused for what it holds as
  // written as well as for what its decoded strings hold.
  if (std::string why = why_part_refused(text, wkt_or_json ? ValueEnd::blank_quote_or_bracket : ValueEnd::blank);
      !why.empty())
    return why;
  if (t.starts_with('{')) return why_json_refused(t);
  if (is_structured(t)) {
    if (t.front() == '+') return "";
    // PROJ reads more than well-formed WKT (it ignores what follows the
    // first element, for one): what cannot be read here is refused, since
    // what PROJ would make of it cannot be told.
    const std::optional<std::vector<WktNode>> roots = WktReader(t).read();
    if (!roots) return "it starts as WKT but does not read as WKT";
    for (const WktNode& root : *roots)
      if (std::string why = why_wkt_refused(root); !why.empty()) return why;
    return "";
  }
  // GDAL looks the dictionary file of "DICT:<file>,<code>" up in its data
  // folders and in the working folder, even with file access off.
  if (starts_with_nocase(t, "DICT:")) return "it names a dictionary file";
  const bool slashed = t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos;
  if ((slashed && !is_opengis_url(t)) || t.starts_with('~') || starts_with_nocase(t, "file:") ||
      (!t.empty() && io::lexists(std::string(t))))
    return "it names a path";
  return "";
}

// The rules above, then what GDAL makes of the text: a text GDAL does not
// read as a CRS, or that GDAL would hand PROJ in a form PROJ looks up by
// name (a search of the whole database, seconds for a short text), is
// refused before PROJ sees it.
std::string why_refused_before_proj(std::string_view text) {
  if (std::string why = why_refused(text); !why.empty()) return why;
  return gdal_reading(text).why;
}

// Recording contexts for the checks: each check has one to itself. A
// context keeps what PROJ caches between reads (the database's pages and
// objects, the grids it looked up), which makes a check cost a fraction of
// a fresh context's; since a cached grid lookup opens nothing when it is
// repeated, only a context that was asked for no file and opened no grid
// goes back to the pool. The texts found harmless are remembered, the most
// recently used first, up to kMaxRemembered texts of kMaxRememberedTotal
// bytes: a container's CRS is checked on every read and comparison, and a
// process meets hundreds of distinct texts (a collection of containers in
// as many UTM zones). A forked child starts with an empty pool: the
// parent's contexts hold its database handles.
class RecorderPool {
 public:
  std::unique_ptr<ProjOpenRecorder> take() {
    {
      const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
      if (mutex_.take_fork_reset()) forget_inherited();
      if (!idle_) idle_ = std::make_unique<std::vector<std::unique_ptr<ProjOpenRecorder>>>();
      if (!idle_->empty()) {
        std::unique_ptr<ProjOpenRecorder> recorder = std::move(idle_->back());
        idle_->pop_back();
        return recorder;
      }
    }
    return std::make_unique<ProjOpenRecorder>();
  }

  // Returns a recorder that PROJ asked for no file; after a check of
  // `text`, that text is remembered as harmless (PROJ reads it the same way
  // every time). A recorder that is not kept is destroyed outside the lock.
  void give_back(std::unique_ptr<ProjOpenRecorder> recorder, std::optional<std::string_view> text = std::nullopt) {
    if (!recorder->asked().empty() || recorder->failed() || recorder->opened_grids()) return;
    const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
    if (mutex_.take_fork_reset()) forget_inherited();
    if (idle_ && idle_->size() < kMaxIdle) idle_->push_back(std::move(recorder));
    if (text) remember(*text);
  }

  bool known_harmless(std::string_view text) {
    const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
    if (mutex_.take_fork_reset()) forget_inherited();
    if (!harmless_) return false;
    const auto found = harmless_->index.find(text);
    if (found == harmless_->index.end()) return false;
    harmless_->order.splice(harmless_->order.begin(), harmless_->order, found->second);
    return true;
  }

 private:
  // The remembered texts, most recently used first, and where each stands.
  struct Remembered {
    std::list<std::string> order;
    std::unordered_map<std::string_view, std::list<std::string>::iterator> index;
    std::size_t bytes = 0;
  };

  // Under the lock. The oldest texts make room for a new one.
  void remember(std::string_view text) {
    if (text.size() > kMaxRememberedBytes) return;
    if (!harmless_) harmless_ = std::make_unique<Remembered>();
    Remembered& r = *harmless_;
    if (const auto found = r.index.find(text); found != r.index.end()) {
      r.order.splice(r.order.begin(), r.order, found->second);
      return;
    }
    while (!r.order.empty() && (r.order.size() >= kMaxRemembered || r.bytes + text.size() > kMaxRememberedTotal)) {
      r.bytes -= r.order.back().size();
      r.index.erase(r.order.back());
      r.order.pop_back();
    }
    r.order.emplace_front(text);
    r.index.emplace(r.order.front(), r.order.begin());
    r.bytes += text.size();
  }

  // After a fork the lists may have been left half-changed by a thread that
  // is gone, and the contexts hold the parent's database handles: forgotten,
  // not destroyed.
  void forget_inherited() {
    [[maybe_unused]] auto* idle = idle_.release();
    [[maybe_unused]] auto* harmless = harmless_.release();
  }

  static constexpr std::size_t kMaxIdle = 8;
  static constexpr std::size_t kMaxRemembered = 4096;
  static constexpr std::size_t kMaxRememberedBytes = 16 * 1024;
  static constexpr std::size_t kMaxRememberedTotal = 8 * 1024 * 1024;
  threads::ForkSafeMutex mutex_;
  std::unique_ptr<std::vector<std::unique_ptr<ProjOpenRecorder>>> idle_;
  std::unique_ptr<Remembered> harmless_;
};

RecorderPool& recorder_pool() {
  static RecorderPool pool;
  return pool;
}

// What PROJ would open for the text, read in a recording context, or "".
std::string why_proj_refused(std::string_view text) {
  RecorderPool& pool = recorder_pool();
  if (pool.known_harmless(text)) return "";
  std::unique_ptr<ProjOpenRecorder> recorder = pool.take();
  read_as_gdal_hands_over(text, *recorder);
  std::string why;
  if (!recorder->asked().empty()) {
    // PROJ remembers some lookups for the whole process, so the files asked
    // for may be fewer when a text is read again; the first name in order
    // keeps the message the same.
    std::string name;
    for (const std::string& path : recorder->asked())
      if (std::string n = recorder->shown_name(path); name.empty() || n < name) name = std::move(n);
    why = "PROJ would open the file " + shown(name);
  } else if (recorder->failed()) {
    why = "what PROJ would open for it cannot be told";
  }
  pool.give_back(std::move(recorder), text);
  return why;
}

}  // namespace

// PROJ's own sorting of a text, step by step (PROJ 9's createFromUserInput),
// case-sensitive where PROJ's tests are.
bool proj_reads_by_form(std::string_view t) noexcept {
  t = t.substr(0, t.find('\0'));  // PROJ is handed a C string
  if (const std::size_t first = t.find_first_not_of(" \t\r\n"); first != std::string_view::npos)
    t.remove_prefix(first);
  if (t.starts_with('{')) return true;
  if (!starts_with_nocase(t, "step proj=") && !starts_with_nocase(t, "step +proj="))
    for (std::string_view keyword : kGdalWktKeywords) {
      if (!starts_with_nocase(t, keyword)) continue;
      const std::string_view rest = t.substr(keyword.size());
      const std::size_t at = rest.find_first_not_of(" \t\n\v\f\r");
      if (at != std::string_view::npos && rest[at] == '[') return true;
    }
  std::string_view bare = t;
  if (bare.starts_with('+')) bare.remove_prefix(1);
  for (std::string_view start : {"proj=", "init=", "title="})
    if (bare.starts_with(start)) return true;
  for (std::string_view part : {" +proj=", " proj=", " +init=", " init="})
    if (t.find(part) != std::string_view::npos) return true;
  for (std::string_view url : {"http://opengis.net/def/crs", "https://opengis.net/def/crs",
                               "http://www.opengis.net/def/crs", "https://www.opengis.net/def/crs",
                               "www.opengis.net/def/crs"})
    if (t.starts_with(url)) return true;
  if (starts_with_nocase(t, "AUTO:")) return true;
  const std::vector<std::string_view> tokens = split_on(t, ':', true);
  if (tokens.size() == 2) return true;
  if (tokens.size() == 3 && split_on(tokens[1], '+', true).size() == 2) return true;
  if (t.starts_with("urn:ogc:def:crs,") || t.starts_with("urn:ogc:def:coordinateOperation,")) return true;
  if (tokens.size() == 7 && equals_nocase(tokens[0], "urn")) return true;
  if (tokens.size() > 7 && tokens[0] == "urn" && tokens[4] == "OGC" && starts_with_nocase(tokens[6], "AUTO"))
    return true;
  return tokens.size() == 6 && tokens[0] == "urn";
}

void read_as_gdal_hands_over(std::string_view text, ProjOpenRecorder& recorder) {
  const GdalReading reading = gdal_reading(text);
  switch (reading.kind) {
    case GdalReading::Kind::none:
    case GdalReading::Kind::nothing:
      return;
    case GdalReading::Kind::text:
      recorder.read(reading.text);
      return;
    case GdalReading::Kind::database:
      for (const auto& [authority, code] : reading.codes) recorder.read_from_database(authority, code);
      return;
    case GdalReading::Kind::wkt:
      break;
  }
  recorder.read_wkt(reading.text);
  // ESRI's compound CRS: GDAL reads each element on its own.
  const std::string_view t = definition_of(reading.text);
  WktReader reader(t);
  if (reader.read() && reader.spans().size() > 1)
    for (std::string_view element : reader.spans()) recorder.read_wkt(element);
}

std::string crs_refusal(std::string_view text) {
  std::string why = why_refused_before_proj(text);
  if (why.empty()) why = why_proj_refused(text);
  return why.empty() ? why : "CRS text " + shown(text) + " refused: " + why;
}

void check_crs_text(std::string_view text) {
  if (std::string message = crs_refusal(text); !message.empty()) throw ValueError(message);
}

// GDAL's reading and writing of a system runs PROJ (in GDAL's own
// contexts): under proj_lock(), as the recorders' calls.
using ProjLock = std::lock_guard<threads::ForkHeldMutex>;

void SpatialRef::Free::operator()(void* srs) const noexcept {
  const ProjLock lock(proj_lock());
  OSRDestroySpatialReference(static_cast<OGRSpatialReferenceH>(srs));
}

SpatialRef::SpatialRef(const std::string& text) {
  check_crs_text(text);
  const ProjLock lock(proj_lock());
  srs_.reset(static_cast<void*>(OSRNewSpatialReference(nullptr)));
  if (!srs_) throw RuntimeError("GDAL cannot make a spatial reference");
  GdalQuietErrors quiet;
  // OSRSetFromUserInputEx is GDAL 3.9's; the C++ method has taken options
  // since 3.0.
  const char* const options[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
  OGRSpatialReference* srs = OGRSpatialReference::FromHandle(static_cast<OGRSpatialReferenceH>(srs_.get()));
  if (srs->SetFromUserInput(text.c_str(), options) != OGRERR_NONE)
    throw ValueError("CRS text " + shown(text) + " is not a coordinate reference system GDAL reads: " +
                     GdalQuietErrors::last());
}

std::string SpatialRef::wkt() const {
  const ProjLock lock(proj_lock());
  char* wkt = nullptr;
  if (OSRExportToWkt(static_cast<OGRSpatialReferenceH>(srs_.get()), &wkt) != OGRERR_NONE || !wkt) {
    CPLFree(wkt);
    throw ValueError("GDAL cannot write this coordinate reference system as WKT");
  }
  std::string out(wkt);
  CPLFree(wkt);
  return out;
}

bool SpatialRef::same_as(const SpatialRef& other) const {
  const ProjLock lock(proj_lock());
  return OSRIsSame(static_cast<OGRSpatialReferenceH>(srs_.get()),
                   static_cast<OGRSpatialReferenceH>(other.srs_.get())) != 0;
}

std::string SpatialRef::label() const {
  const ProjLock lock(proj_lock());
  const auto h = static_cast<OGRSpatialReferenceH>(srs_.get());
  const bool projected = OSRIsProjected(h) != 0;
  const char* key = projected ? "PROJCS" : OSRIsGeographic(h) ? "GEOGCS" : nullptr;
  const char* authority = OSRGetAuthorityName(h, key);
  const char* code = OSRGetAuthorityCode(h, key);
  if (authority && code) return std::string(authority) + ":" + code;
  OGRSpatialReference copy(*OGRSpatialReference::FromHandle(h));
  if (copy.AutoIdentifyEPSG() == OGRERR_NONE) {
    authority = copy.GetAuthorityName(key);
    code = copy.GetAuthorityCode(key);
    if (authority && code) return std::string(authority) + ":" + code;
  }
  const char* name = OSRGetName(h);
  return name && *name ? std::string(name) : std::string("an unnamed CRS");
}

std::array<double, 2> latlng_to_crs(const SpatialRef& crs, double lat, double lng) {
  const std::string label = crs.label();
  const std::string bad_point = "latlng (" + json::format_float(lat) + ", " + json::format_float(lng) +
                                ") cannot be transformed to " + label + " (outside its domain)";
  if (!std::isfinite(lat) || !std::isfinite(lng)) throw ValueError(bad_point);
  std::string target;
  {
    const ProjLock lock(proj_lock());
    GdalQuietErrors quiet;
    char* text = nullptr;
    const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
    const OGRErr err = OSRExportToWktEx(static_cast<OGRSpatialReferenceH>(crs.handle()), &text, options);
    const std::unique_ptr<char, void (*)(void*)> owned(text, CPLFree);
    if (err != OGRERR_NONE || text == nullptr) throw ValueError("GDAL cannot write " + label + " as WKT");
    target = text;
  }
  // PROJ looks the grids of candidate operations up as files, in the
  // working folder too: the transformation runs in a recording context that
  // opens only the grids in PROJ's own data folders (as GDAL's does, with
  // the grids installed with PROJ), so a FIFO named like a grid elsewhere is
  // never opened.
  RecorderPool& pool = recorder_pool();
  std::unique_ptr<ProjOpenRecorder> recorder = pool.take();
  const std::optional<std::array<double, 2>> xy = recorder->lnglat_to(target, lng, lat);
  pool.give_back(std::move(recorder));
  if (!xy) throw ValueError(bad_point + "; PROJ has no transformation from WGS 84 to it without grid files other "
                            "than those installed with PROJ, or the point lies outside its domain");
  return *xy;
}

bool same_crs(const std::string& left, const std::string& right) {
  if (left == right) return true;
  try {
    return SpatialRef(left).same_as(SpatialRef(right));
  } catch (const Error&) {
    return false;
  }
}

std::string crs_label(const std::string& text) {
  if (text.empty()) return "none";
  try {
    return SpatialRef(text).label();
  } catch (const Error&) {
    return shown(text);
  }
}

}  // namespace quorlib::raster
