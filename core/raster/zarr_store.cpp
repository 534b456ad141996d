/*
 * Reads the JSON metadata of a Zarr store, decides which arrays may be decoded and at what cost,
 * and plans which stored chunks a window touches. ZarrStoreMeta::from_consolidated builds one
 * ZarrArrayMeta per array and keeps a problem as text in it; check_decodable throws that text once
 * the array is wanted. ZarrChunkIndex runs check_chunks first, collects chunk keys through add,
 * and needs finish to sort them before plan or never_written searches them. Coordinates pass their
 * metadata checks, are split into windows of whole chunks, and are judged window by window by
 * GridCoordinateCheck, which ends with its own finish.
 */
#include "raster/zarr_store.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <bit>
#include <filesystem>
#include <limits>
#include <sstream>

#include "codec/bounded.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/checked.hpp"

namespace quorlib::raster {
namespace {

// Filter ids accepted besides the checksums. An id that has no branch of its own in filter_chain
// is taken to keep its input type, so a converting filter added here needs a branch there as well.
constexpr std::array<std::string_view, 7> kFilters = {"delta",   "fixedscaleoffset", "quantize", "bitround",
                                                      "shuffle", "packbits",         "astype"};
// filter_chain gives each of these raw bytes as output, and ZarrFilter counts exactly four extra
// bytes for them, so a checksum of another width does not fit this list.
constexpr std::array<std::string_view, 3> kChecksums = {"crc32", "adler32", "fletcher32"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// For a >= 0 and b > 0.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

// `why` is a verb phrase without a full stop, such as "has no dtype", because it is set between
// the array's name and the closing words. Every refusal text stored in this code follows that
// form.
std::string refusal_text(const std::string& name, const std::string& why) {
  return "Zarr array " + text::python_repr(name) + " " + why + "; refusing to decode it.";
}

// Why decoding with this codec is unsafe, or "".
std::string codec_problem(const json::Value& codec, bool filter) {
  // A null inside the filters list is refused here too; the caller skips only a null compressor or
  // a null list.
  if (!codec.is_object()) return "has a codec entry that is not a mapping";
  const json::Object& c = codec.as_object();
  const json::Value* id = c.find("id");
  if (!id || !id->is_string()) return "has a codec without an id";
  const std::string& text = id->as_string();
  // The two roles accept different ids: a filter must stand in one of the tables above, a
  // compressor must be known to codec::byte_codec.
  if (filter ? !(listed(kFilters, text) || listed(kChecksums, text)) : !codec::byte_codec(text))
    return "uses the codec " + text::python_repr(text) + ", which is not a numeric codec";
  // Filters that convert (astype, delta, fixedscaleoffset, quantize) name
  // their types; decoding to an object type would run the object codec.
  for (const char* key : {"dtype", "astype", "encode_dtype", "decode_dtype"}) {
    // The four keys are checked on every codec, whatever its id. An absent or null one passes
    // here; filter_chain later refuses a converting filter that lacks a type it cannot do without.
    const json::Value* t = c.find(key);
    if (!t || t->is_null()) continue;
    if (!t->is_string() || !parse_numeric_dtype(t->as_string()))
      return "has a " + text + " filter whose " + key + " is not numeric";
  }
  return "";
}

// The type a filter names under `key` (checked numeric by codec_problem),
// or none when it names none.
std::optional<ZarrDtype> named_type(const json::Object& f, const char* key) {
  // codec_problem lets a null through, so a null has to count as not named here.
  const json::Value* t = f.find(key);
  if (!t || !t->is_string()) return std::nullopt;
  return parse_numeric_dtype(t->as_string());
}

// The filters of an array of `type` (each passed codec_problem) in encoding
// order into `out`, each checked to decode to the type the step before it
// encodes to; why they cannot be decoded otherwise, or "".
std::string filter_chain(const json::Array& filters, const ZarrDtype& type, std::vector<ZarrFilter>& out) {
  // These hold the same field values that parse_numeric_dtype gives for "|b1" and "|u1", so they
  // can be compared with types parsed from the metadata.
  const ZarrDtype boolean{'b', 1, false, ""}, bytes{'u', 1, false, ""};
  // The type of the values as they reach filter i while encoding: the array's own at first, then
  // whatever the filter before it encodes to.
  ZarrDtype current = type;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    // as_object and the unchecked find("id") rely on decode_problem having passed every filter
    // through codec_problem before this call.
    const json::Object& f = filters[i].as_object();
    ZarrFilter step;
    step.id = f.find("id")->as_string();
    const std::string which = "filter " + std::to_string(i + 1) + " (" + step.id + ")";
    const char* decoded_key = nullptr;
    const char* encoded_key = nullptr;
    // In both branches the decoded key names the side nearer the array and the encoded key the
    // side nearer the stored bytes.
    if (step.id == "astype") {
      decoded_key = "decode_dtype";
      encoded_key = "encode_dtype";
    } else if (step.id == "delta" || step.id == "fixedscaleoffset" || step.id == "quantize") {
      decoded_key = "dtype";
      encoded_key = "astype";
    }
    if (decoded_key) {
      step.step = ZarrFilter::Step::convert;
      const std::optional<ZarrDtype> decoded = named_type(f, decoded_key);
      if (!decoded) return "has a " + step.id + " filter that names no " + decoded_key;
      step.decoded = *decoded;
      const std::optional<ZarrDtype> encoded = named_type(f, encoded_key);
      // Without "astype", the delta, fixedscaleoffset and quantize filters store the type they
      // decode to, so the encoded type falls back to the decoded one below. The astype filter has
      // no such default.
      if (!encoded && step.id == "astype") return "has a astype filter that names no encode_dtype";
      step.encoded = encoded ? *encoded : *decoded;
    } else if (step.id == "packbits") {
      step.step = ZarrFilter::Step::packbits;
      step.decoded = boolean;
      step.encoded = bytes;
    } else if (listed(kChecksums, step.id)) {
      step.step = ZarrFilter::Step::checksum;
      // A checksum accepts any input, so it passes the chain test, but what follows it sees plain
      // bytes: a delta on "<f4" after a crc32 is refused.
      step.decoded = current;
      step.encoded = bytes;
    } else {
      step.decoded = step.encoded = current;  // bitround, shuffle
    }
    // For a "<f4" array, an astype from "<f4" to "<i2" makes `current` "<i2"; a following delta
    // with dtype "<i4" then decodes to the wrong type and is refused as filter 2. When i > 0,
    // `out` holds i steps, so out.back() exists.
    if (!(step.decoded == current))
      return "has filters whose types do not chain: " + which + " decodes to " + text::python_repr(step.decoded.str()) +
             ", where " +
             (i == 0 ? "the array holds " : "filter " + std::to_string(i) + " (" + out.back().id + ") encodes to ") +
             text::python_repr(current.str());
    current = step.encoded;
    out.push_back(std::move(step));
  }
  return "";
}

// Why the dtype and codecs make the array unsafe to decode, or ""; the
// filters of a decodable array into `chain`.
std::string decode_problem(const json::Object& o, const std::string& dtype_text, const std::optional<ZarrDtype>& type,
                           std::vector<ZarrFilter>& chain) {
  // dtype_text is empty both for a missing dtype and for one that is not a string, so the JSON
  // value itself is asked to tell the two apart.
  const json::Value* dtype = o.find("dtype");
  if (!dtype) return "has no dtype";
  // Structured types come either as a list of fields or as one string with commas, such as
  // "<f4,<i4".
  if (!dtype->is_string() || dtype_text.find(',') != std::string::npos) return "has a structured dtype";
  // Past this return `type` holds a value, which the dereference for filter_chain below relies on.
  if (!type) return dtype_kind(dtype_text) == 'O' ? "has an object dtype" : "has a dtype that is not numeric";
  if (const json::Value* comp = o.find("compressor"); comp && !comp->is_null())
    if (std::string why = codec_problem(*comp, false); !why.empty()) return why;
  if (const json::Value* filters = o.find("filters"); filters && !filters->is_null()) {
    if (!filters->is_array()) return "has malformed filters";
    // All filters are vetted before filter_chain runs, since that function reads their ids and
    // types without checking them again.
    for (const json::Value& f : filters->as_array())
      if (std::string why = codec_problem(f, true); !why.empty()) return why;
    std::vector<ZarrFilter> out;
    if (std::string why = filter_chain(filters->as_array(), *type, out); !why.empty()) return why;
    // `chain` is set only after the whole list passed, so a refused array does not carry a partial
    // list of filters.
    chain = std::move(out);
  }
  return "";
}

// JSON has no literals for NaN and the infinities, so the metadata spells them as strings. Null,
// any other string and any list or mapping give none, and the array then counts as having no fill,
// which never_written depends on.
std::optional<values::NodataValue> fill_number(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return values::NodataValue::of_json(*v);
  if (v->is_bool()) return values::NodataValue::integer(std::int64_t{v->as_bool() ? 1 : 0});
  if (v->is_string()) {
    const std::string& t = v->as_string();
    if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (t == "Infinity") return std::numeric_limits<double>::infinity();
    if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// A list of sizes; a problem ("has no shape") is kept in `problem` unless
// one was found before.
std::vector<std::int64_t> int_list(const json::Object& o, const char* key, bool required, std::string& problem) {
  // A null counts as missing. One entry that is negative or not an integer spoils the whole list:
  // [10, -1] returns an empty list and "has a malformed shape", not {10}.
  std::vector<std::int64_t> out;
  const json::Value* v = o.find(key);
  const bool missing = !v || v->is_null();
  bool bad = !missing && !v->is_array();
  if (!missing && !bad)
    for (const json::Value& n : v->as_array()) {
      if (!n.is_int() || n.as_int() < 0) {
        bad = true;
        break;
      }
      out.push_back(n.as_int());
    }
  // `problem` may already hold the reason decode_problem found, and the first reason is the one
  // reported.
  if (problem.empty() && missing && required) problem = std::string("has no ") + key;
  if (problem.empty() && bad) problem = std::string("has a malformed ") + key;
  // Callers see no sizes at all rather than the ones before the bad entry.
  if (bad) out.clear();
  return out;
}

// Records a problem in `refusal` and does not throw it, so an array that cannot be decoded does
// not keep the rest of the store from being read. Shape, chunks, fill and attributes are still
// filled in for a refused array, unless its metadata is not a mapping at all.
ZarrArrayMeta read_array(const std::string& name, const json::Value& doc, const json::Value* attrs) {
  ZarrArrayMeta a;
  a.name = name;
  if (!doc.is_object()) {
    a.refusal = "has malformed metadata";
    return a;
  }
  const json::Object& o = doc.as_object();
  if (const json::Value* dtype = o.find("dtype"); dtype && dtype->is_string()) a.dtype = dtype->as_string();
  a.type = parse_numeric_dtype(a.dtype);
  // This assigns `refusal`, so it has to come before the int_list calls and the separator check,
  // which only add a reason while none is set.
  a.refusal = decode_problem(o, a.dtype, a.type, a.filters);
  a.shape = int_list(o, "shape", true, a.refusal);
  a.chunks = int_list(o, "chunks", false, a.refusal);
  a.fill = fill_number(o.find("fill_value"));
  if (a.fill) a.fill_value = a.fill->as_double();
  if (const json::Value* sep = o.find("dimension_separator"); sep && !sep->is_null()) {
    if (sep->is_string() && (sep->as_string() == "." || sep->as_string() == "/"))
      a.dimension_separator = sep->as_string().front();
    else if (a.refusal.empty())
      a.refusal = "has an unknown dimension_separator";
  }
  if (attrs && attrs->is_object()) {
    a.attrs = attrs->as_object();
    // Entries that are not strings are dropped, which leaves `dims` shorter than `shape`. Code
    // that looks up an axis through `dims` therefore compares the two sizes first and otherwise
    // goes by position.
    if (const json::Value* dims = a.attrs.find("_ARRAY_DIMENSIONS"); dims && dims->is_array())
      for (const json::Value& d : dims->as_array())
        if (d.is_string()) a.dims.push_back(d.as_string());
  }
  return a;
}

// The attribute is one string of names separated by white space, so "lat lon" adds two names and
// an empty string adds none. Repeated names stay in the list, which is only searched.
void add_coordinate_list(const json::Object& attrs, std::vector<std::string>& out) {
  const json::Value* coords = attrs.find("coordinates");
  if (!coords || !coords->is_string()) return;
  std::istringstream in(coords->as_string());
  for (std::string name; in >> name;) out.push_back(name);
}

}  // namespace

void ZarrArrayMeta::check_decodable() const {
  if (!refusal.empty()) throw ValueError(refusal_text(name, refusal));
}

// Gives 0 for any text parse_numeric_dtype refuses, object types included, so a caller has to test
// the result before dividing by it.
std::int64_t dtype_item_size(std::string_view dtype) {
  const std::optional<ZarrDtype> type = parse_numeric_dtype(dtype);
  return type ? type->size : 0;
}

namespace {

// The xarray call that rechunks `a` (whose chunk sizes are positive, one per
// dimension) within kMaxChunkBytes: its leading dimensions cut as little as
// that takes, named as its "_ARRAY_DIMENSIONS" say (without them, a
// coordinate's own name, else "dim_0", "dim_1", ...).
std::string rechunk_call(const ZarrArrayMeta& a, std::int64_t value_bytes) {
  // `rest` is the bytes of a chunk below axis i. Were the cap 1000 bytes, 8-byte values in chunks
  // of 10 x 50 x 20 on a large array give rest = 8000: axis 0 is cut to 1, rest becomes 8000 / 50
  // = 160, axis 1 is cut to 1000 / 160 = 6, and the loop stops. The new chunk is 1 x 6 x 20
  // values, 960 bytes.
  std::string sizes;
  std::int64_t rest = value_bytes;
  for (std::size_t i = 1; i < a.chunks.size(); ++i) rest *= a.chunks[i];  // a chunk's size fits (check_chunks)
  for (std::size_t i = 0; i < a.chunks.size(); ++i) {
    // The quotient is 0 while the axes below alone exceed the cap, and an axis may have length 0;
    // a chunk size must still be at least 1.
    const std::int64_t fit =
        std::max<std::int64_t>(1, std::min({a.chunks[i], a.shape[i], kMaxChunkBytes / rest}));
    const std::string dim = a.dims.size() == a.shape.size() ? a.dims[i]
                            : a.shape.size() == 1        ? a.name.substr(a.name.rfind('/') + 1)
                                                         : "dim_" + std::to_string(i);
    sizes += (sizes.empty() ? "" : ", ") + text::python_repr(dim) + ": " + std::to_string(fit);
    // Once the axes below fit, cutting axis i was enough and the others keep their chunks. The
    // second test keeps chunks[i + 1] in range.
    if (rest <= kMaxChunkBytes || i + 1 == a.chunks.size()) break;
    // The division is exact, since chunks[i + 1] is one of the factors multiplied into `rest`.
    rest /= a.chunks[i + 1];
  }
  return "ds.chunk({" + sizes + "}).to_zarr(out)";
}

// The widest value a chunk of `a` passes through as it is decoded: its
// filters may hold wider values before they convert them to the array's type
// (an astype from float64 to uint8 decodes eight bytes a value first).
std::int64_t widest_value_bytes(const ZarrArrayMeta& a) {
  // Needs a.type to be set; check_chunks tests that before it calls this.
  std::int64_t widest = a.type->size;
  for (const ZarrFilter& f : a.filters) widest = std::max({widest, f.decoded.size, f.encoded.size});
  return widest;
}

}  // namespace

// Returns the bytes of one chunk in the array's own type, although the limits are applied to the
// widest type its filters pass through. The checks are ordered: equal counts, a known type and
// positive chunk sizes come first because the later steps index both lists together and divide by
// the chunk sizes.
std::int64_t check_chunks(const ZarrArrayMeta& a) {
  const std::string what = "Zarr array " + text::python_repr(a.name);
  if (a.chunks.size() != a.shape.size())
    throw ValueError(what + " declares " + std::to_string(a.chunks.size()) + " chunk size(s) for " +
                     std::to_string(a.shape.size()) + " dimension(s)");
  if (!a.type) throw ValueError(what + " has a dtype of unknown size");
  const std::int64_t widest = widest_value_bytes(a);
  // A uint8 array in chunks of 100 x 100 with an astype filter that stores float64 has a `chunk`
  // of 10000 bytes but a `decoded` of 80000.
  std::int64_t chunk = a.type->size, decoded = widest;
  for (const std::int64_t c : a.chunks) {
    if (c <= 0) throw ValueError(what + " has a chunk size that is not positive");
    chunk = checked_size({chunk, c}, "one chunk of " + what);
    decoded = checked_size({decoded, c}, "one chunk of " + what);
  }
  // A lambda, so the advice is built only when an error is thrown; it may be called only after the
  // loop above has shown every chunk size to be positive.
  const auto rechunk = [&] {
    return "; rechunk the store with xarray: drop the chunks of each variable's encoding (del "
           "ds[v].encoding['chunks']), then " + rechunk_call(a, widest) + ".";
  };
  // A chunk costs its declared bytes to decode, at the widest its filters
  // hold its values, however much of it lies inside the array: one cap holds
  // for every array, and the budget too.
  if (decoded > kMaxChunkBytes)
    throw ValueError(what + " declares chunks of " + human_bytes(decoded) + " decoded, more than the " +
                     human_bytes(kMaxChunkBytes) + " one chunk may hold" + rechunk());
  require_within_budget(decoded, "decoding one chunk of " + what);
  // One-dimensional arrays are left out here; readable_coordinate applies the chunk count to them
  // after their length has been compared with the variable's.
  if (a.shape.size() > 1) check_chunk_count(a);
  // Reading the array once decodes each of its chunks: chunks that lie
  // mostly outside it may not make that far more work than its own bytes.
  // Products beyond std::int64_t saturate: such an array is refused here.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Multiplies without overflow for values that are not negative; a zero y gives 0 and is tested
  // first to keep the division valid.
  const auto times = [](std::int64_t x, std::int64_t y) { return y != 0 && x > kMax / y ? kMax : x * y; };
  std::int64_t count = 1, values = widest;
  for (std::size_t i = 0; i < a.chunks.size(); ++i) {
    count = times(count, ceil_div(a.shape[i], a.chunks[i]));
    values = times(values, a.shape[i]);
  }
  // A 10 x 10 float32 array in one chunk of 1000 x 1000 has values = 400 bytes but all = 4000000,
  // ten thousand times as much.
  const std::int64_t all = times(count, decoded);
  // Both limits must be passed, so a small array in one oversized chunk is still read. Dividing
  // `all` avoids the overflow that multiplying `values` could cause; the division rounds down,
  // which lets a remainder smaller than the multiple through.
  if (all > kMaxDecodeBytes && all / kMaxDecodeMultiple > values)
    throw ValueError(what + " is stored in " + std::to_string(count) + " chunks of " + human_bytes(decoded) +
                     " decoded, " + human_bytes(all) + " to decode for an array of " + human_bytes(values) +
                     "; its chunks may decode to at most " + std::to_string(kMaxDecodeMultiple) +
                     " times the bytes of its array or " + human_bytes(kMaxDecodeBytes) + rechunk());
  return chunk;
}

// chunks_per_frame answers -1 when the chunk sizes do not match the shape or are not positive, and
// that passes here without an error; check_chunks is what reports those cases.
void check_chunk_count(const ZarrArrayMeta& a) {
  const std::int64_t n = chunks_per_frame(a);
  if (n <= kMaxChunksPerFrame) return;
  std::string grid, sizes;
  // Skips the leading axis just as chunks_per_frame does, so the grid in the message multiplies to
  // n. Shape 365 x 720 x 1440 in chunks of 1 x 90 x 90 gives "8 x 16 chunks of 90 x 90 values" and
  // n = 128.
  for (std::size_t i = a.shape.size() > 1 ? 1 : 0; i < a.shape.size(); ++i) {
    grid += (grid.empty() ? "" : " x ") + std::to_string(ceil_div(a.shape[i], a.chunks[i]));
    sizes += (sizes.empty() ? "" : " x ") + std::to_string(a.chunks[i]);
  }
  throw ValueError("Zarr array " + text::python_repr(a.name) + " is stored in " + std::to_string(n) + " chunks" +
                   (a.shape.size() > 1 ? " per frame" : "") + " (" + grid + " chunks of " + sizes +
                   " values); at most " + std::to_string(kMaxChunksPerFrame) + " are read");
}

// Gives -1 when there is no valid chunk grid and the largest std::int64_t when the count would
// overflow, so it can stay noexcept. An axis of length 0 makes the count 0, and an array without
// dimensions counts as one chunk.
std::int64_t chunks_per_frame(const ZarrArrayMeta& a) noexcept {
  if (a.chunks.size() != a.shape.size()) return -1;
  std::int64_t n = 1;
  for (std::size_t i = 0; i < a.shape.size(); ++i) {
    if (a.chunks[i] <= 0) return -1;
    // The leading axis is left out of the count only after its chunk size was tested, so a bad one
    // still gives -1.
    if (i == 0 && a.shape.size() > 1) continue;
    const std::int64_t count = ceil_div(a.shape[i], a.chunks[i]);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (count != 0 && n > kMax / count) return kMax;
    n *= count;
  }
  return n;
}

// ------------------------------------------------------------ chunk index

ZarrChunkIndex::ZarrChunkIndex(const ZarrArrayMeta& a) {
  if (a.shape.size() != 3) throw ValueError("Zarr array " + text::python_repr(a.name) + " is not three-dimensional");
  (void)check_chunks(a);
  // check_chunks has just shown that there are three chunk sizes and that each is positive, which
  // the divisions here and in plan need.
  for (std::size_t i = 0; i < 3; ++i) {
    shape_[i] = a.shape[i];
    chunks_[i] = a.chunks[i];
    grid_[i] = ceil_div(a.shape[i], a.chunks[i]);
  }
  has_fill_ = a.fill_value.has_value();
}

namespace {

// A chunk index as zarr writes it: decimal digits without a sign or
// leading zeros, below `limit`; -1 otherwise.
std::int64_t chunk_number(std::string_view part, std::int64_t limit) noexcept {
  // Eighteen digits stay below 10^18, which fits std::int64_t, so the loop cannot overflow. "0" is
  // accepted but "00" and "07" are not, so each index has a single spelling.
  if (part.empty() || part.size() > 18 || (part.size() > 1 && part.front() == '0')) return -1;
  std::int64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n < limit ? n : -1;
}

}  // namespace

bool chunk_indices(std::string_view key, char separator, std::span<const std::int64_t> grid,
                   std::span<std::int64_t> out) noexcept {
  if (grid.empty() || out.size() != grid.size()) return false;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const std::size_t end = i + 1 < grid.size() ? key.find(separator) : key.size();
    if (end == std::string_view::npos) return false;
    out[i] = chunk_number(key.substr(0, end), grid[i]);
    if (out[i] < 0) return false;
    key.remove_prefix(i + 1 < grid.size() ? end + 1 : end);
  }
  return true;
}

// Keys that do not name a chunk inside the grid, such as ".zarray", are dropped without an error,
// so callers may pass whole listings.
void ZarrChunkIndex::add(std::string_view key, char separator) {
  std::array<std::int64_t, 3> at{};
  if (chunk_indices(key, separator, grid_, at)) stored_.push_back(at);
}

// Orders the chunks by time, row and column, which the binary search and the joining of neighbours
// in plan need. A chunk listed in both dotted and nested form would otherwise be counted twice in
// `stored` and make a complete window look wrong.
void ZarrChunkIndex::finish() {
  std::sort(stored_.begin(), stored_.end());
  stored_.erase(std::unique(stored_.begin(), stored_.end()), stored_.end());
}

// Each call of `list` gives the entry names directly under one path of the array. A nested layout
// is walked down three levels, with one listing for each time index and one for each row index
// found.
ZarrChunkIndex ZarrChunkIndex::scan(const ZarrArrayMeta& a, const Lister& list) {
  ZarrChunkIndex index(a);
  for (const std::string& entry : list("")) {
    // A listing may give the keys of a nested layout in their dotted form.
    index.add(entry, '.');
    // Entries that are not a time index below the grid's limit are not descended into, which
    // spares listings of other files and of keys already taken in dotted form.
    if (a.dimension_separator != '/' || chunk_number(entry, index.grid_[0]) < 0) continue;
    for (const std::string& row : list(entry)) {
      if (chunk_number(row, index.grid_[1]) < 0) continue;
      for (const std::string& col : list(entry + "/" + row)) index.add(entry + "/" + row + "/" + col, '/');
    }
  }
  index.finish();
  return index;
}

// The separator is told from each key, not from the metadata, so both forms may be mixed. Keys
// must be relative to the array: in "sst/0/0/0" the first part is not a number and the key is
// dropped.
ZarrChunkIndex ZarrChunkIndex::from_keys(const ZarrArrayMeta& a, std::span<const std::string> keys) {
  ZarrChunkIndex index(a);
  for (const std::string& key : keys) index.add(key, key.find('/') != std::string::npos ? '/' : '.');
  index.finish();
  return index;
}

// Rows and columns are half-open ranges, and the index must have been finished. With chunks of 100
// x 100, rows 50 to 150 and columns 0 to 300 touch 6 chunks. If columns 0 and 1 of chunk row 0 and
// column 2 of chunk row 1 are stored, `stored` is 3 and the runs are rows 50 to 100, columns 0 to
// 200, and rows 100 to 150, columns 200 to 300.
ZarrChunkIndex::WindowPlan ZarrChunkIndex::plan(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                                std::int64_t c1) const {
  if (t < 0 || t >= shape_[0] || r0 < 0 || r1 > shape_[1] || r0 >= r1 || c0 < 0 || c1 > shape_[2] || c0 >= c1)
    throw ValueError("the window lies outside the Zarr array");
  const std::int64_t tc = t / chunks_[0];
  // The end is exclusive, hence r1 - 1: with chunks of 100, r1 = 200 ends in chunk 1, not in chunk
  // 2.
  const std::int64_t rc0 = r0 / chunks_[1], rc1 = (r1 - 1) / chunks_[1];
  const std::int64_t cc0 = c0 / chunks_[2], cc1 = (c1 - 1) / chunks_[2];
  WindowPlan out;
  out.chunks = (rc1 - rc0 + 1) * (cc1 - cc0 + 1);
  for (std::int64_t rc = rc0; rc <= rc1; ++rc) {
    // Jumps to the first stored chunk of this chunk row at or after the window's first column; the
    // loop then leaves as soon as time, row or column passes the window.
    auto it = std::lower_bound(stored_.begin(), stored_.end(), std::array<std::int64_t, 3>{tc, rc, cc0});
    std::int64_t run_end = -2;  // the chunk column after the open run
    for (; it != stored_.end() && (*it)[0] == tc && (*it)[1] == rc && (*it)[2] <= cc1; ++it) {
      const std::int64_t cc = (*it)[2];
      ++out.stored;
      // A direct neighbour only moves the right edge of the open run. Runs are not joined across
      // chunk rows, since run_end starts anew for each.
      if (cc == run_end) {
        out.runs.back().col1 = std::min(c1, (cc + 1) * chunks_[2]);
      } else {
        out.runs.push_back({std::max(r0, rc * chunks_[1]), std::min(r1, (rc + 1) * chunks_[1]),
                            std::max(c0, cc * chunks_[2]), std::min(c1, (cc + 1) * chunks_[2])});
      }
      run_end = cc + 1;
    }
  }
  // Many short runs are taken as one read of the whole window: were kChunksPerRead 4, three runs
  // among 12 chunks would reach 3 * 4 >= 12. A window with nothing stored has no runs and gets
  // false.
  out.one_read = out.stored == out.chunks ||
                 static_cast<std::int64_t>(out.runs.size()) * kChunksPerRead >= out.chunks;
  return out;
}

// Returns one byte per value, frame after frame and row by row, with 1 where no chunk is stored.
// An empty result means there is nothing to mark, so callers must not index it without testing.
std::vector<std::uint8_t> ZarrChunkIndex::never_written(std::span<const std::int64_t> frames, std::int64_t r0,
                                                        std::int64_t r1, std::int64_t c0, std::int64_t c1) const {
  std::vector<std::uint8_t> out;
  // With a fill value, the values of an absent chunk are defined, so none is marked.
  if (has_fill_) return out;
  const std::string what = "the never-written values of a read";
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const WindowPlan p = plan(frames[k], r0, r1, c0, c1);  // the window is inside the array
    if (p.stored == p.chunks) continue;
    const std::int64_t cols = c1 - c0, window = checked_size({r1 - r0, cols}, what);
    // The mask is allocated at the first frame with a gap, so a fully stored read costs no memory.
    // It starts as zeros, which is already right for the complete frames passed over before or
    // after.
    if (out.empty())
      out.assign(static_cast<std::size_t>(checked_size({static_cast<std::int64_t>(frames.size()), window}, what)),
                 std::uint8_t{0});
    std::uint8_t* const frame = out.data() + static_cast<std::size_t>(static_cast<std::int64_t>(k) * window);
    // The whole frame is marked first and the stored runs are then cleared, so gaps need not be
    // worked out one by one.
    std::fill(frame, frame + window, std::uint8_t{1});
    for (const Piece& run : p.runs)
      for (std::int64_t r = run.row0; r < run.row1; ++r) {
        std::uint8_t* const row = frame + (r - r0) * cols;
        std::fill(row + (run.col0 - c0), row + (run.col1 - c0), std::uint8_t{0});
      }
  }
  return out;
}

namespace {

// Decimal digits without a sign or leading zero, at most four of them; -1
// otherwise.
std::int64_t small_number(std::string_view digits) noexcept {
  // Four digits keep the value at 9999 or less, so it cannot overflow, and the ban on a leading
  // zero also excludes a size of 0.
  if (digits.empty() || digits.size() > 4 || digits.front() == '0') return -1;
  std::int64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool byte_order(char c) noexcept { return c == '<' || c == '>' || c == '|' || c == '='; }

}  // namespace

// Accepts only fixed-size numbers, booleans and dates with a unit; strings, raw bytes and objects
// give none. In "<M8[ns]" the kind is 'M', `rest` is "8[ns]", the bracket stands at 1, the size is
// 8 and the unit is "ns".
std::optional<ZarrDtype> parse_numeric_dtype(std::string_view text) {
  if (text.size() < 3 || !byte_order(text[0])) return std::nullopt;
  ZarrDtype t;
  t.kind = text[1];
  std::string_view rest = text.substr(2);
  const std::size_t bracket = rest.find('[');
  t.size = small_number(rest.substr(0, bracket));
  bool fits = false;
  switch (t.kind) {
    case 'b': fits = t.size == 1; break;
    case 'i': case 'u': fits = t.size == 1 || t.size == 2 || t.size == 4 || t.size == 8; break;
    case 'f': fits = t.size == 2 || t.size == 4 || t.size == 8; break;
    case 'c': fits = t.size == 8 || t.size == 16; break;
    case 'M': case 'm': fits = t.size == 8; break;
    default: break;
  }
  // A size that small_number could not read is -1, which matches no kind, so malformed sizes end
  // here too.
  if (!fits) return std::nullopt;
  if (t.kind == 'M' || t.kind == 'm') {
    // A date or time span names its unit: "<M8[ns]".
    constexpr std::array<std::string_view, 13> kUnits = {"Y", "M", "W", "D", "h", "m", "s",
                                                         "ms", "us", "ns", "ps", "fs", "as"};
    // Testing for the closing bracket first keeps the length below from wrapping: `rest` then
    // holds both brackets. A date without a unit is refused, as is one with a multiple such as
    // "[25s]", which is not in the list.
    if (bracket == std::string_view::npos || rest.back() != ']') return std::nullopt;
    const std::string_view unit = rest.substr(bracket + 1, rest.size() - bracket - 2);
    if (std::find(kUnits.begin(), kUnits.end(), unit) == kUnits.end()) return std::nullopt;
    t.unit = std::string(unit);
  } else if (bracket != std::string_view::npos) {
    return std::nullopt;
  }
  const bool native_big = std::endian::native == std::endian::big;
  // '|' and '=' mean the machine's own order for wider types. One-byte types are never marked
  // big-endian, so "<u1", ">u1" and "|u1" parse to the same value.
  t.big_endian = t.size > 1 && (text[0] == '>' || (text[0] != '<' && native_big));
  return t;
}

// Writes one normal form, whatever the spelling read: "<u1" comes back as "|u1", and "=f4" as
// "<f4" on a little-endian machine.
std::string ZarrDtype::str() const {
  const char order = size == 1 ? '|' : big_endian ? '>' : '<';
  return std::string{order, kind} + std::to_string(size) + (unit.empty() ? "" : "[" + unit + "]");
}

// Expects a whole number of values in `decoded_bytes`. 800 bytes of float64 stored as int16 are
// 100 values and give 200 bytes.
std::int64_t ZarrFilter::encoded_size(std::int64_t decoded_bytes, std::string_view what) const {
  switch (step) {
    case Step::convert:
      return checked_size({decoded_bytes / decoded.size, encoded.size}, what);
    case Step::packbits:
      // Eight booleans share a byte, and one byte ahead of them holds the padding count: 10
      // booleans need 2 + 1 = 3 bytes.
      return ceil_div(decoded_bytes, 8) + 1;
    case Step::checksum:
      if (const std::optional<std::int64_t> out = checked_add(decoded_bytes, 4)) return *out;
      throw ValueError(std::string(what) + " is too large: its size overflows");
    case Step::same:
      break;
  }
  return decoded_bytes;
}

// Takes the encoded bytes themselves and not just their number, because packbits keeps its padding
// count in the first one. Being noexcept, it answers an overflow with the largest std::int64_t,
// which the caller has to treat as too large.
std::int64_t ZarrFilter::decoded_size(std::span<const std::byte> bytes) const noexcept {
  const auto n = static_cast<std::int64_t>(bytes.size());
  switch (step) {
    case Step::convert: {
      // A partial value at the end is counted as a whole one, so the result is not too small for
      // uneven input.
      const std::optional<std::int64_t> out = checked_mul(ceil_div(n, encoded.size), decoded.size);
      return out ? *out : std::numeric_limits<std::int64_t>::max();
    }
    case Step::packbits: {
      // The first byte counts the padding bits that end the unpacked bits.
      if (n == 0) return 0;
      const std::int64_t bits = (n - 1) * 8;
      // Three bytes that start with a count of 6 give 16 - 6 = 10 values. The minimum keeps a
      // count larger than the bits present from making the size negative.
      return bits - std::min<std::int64_t>(bits, std::to_integer<std::int64_t>(bytes.front()));
    }
    case Step::checksum:
      return std::max<std::int64_t>(0, n - 4);
    case Step::same:
      break;
  }
  return n;
}

// 'O' is returned so that an object dtype can be named in a refusal; it does not mean the type can
// be decoded. Any other text that does not parse gives 0.
char dtype_kind(std::string_view dtype) {
  if (const std::optional<ZarrDtype> type = parse_numeric_dtype(dtype)) return type->kind;
  // The object type, which no reader decodes ("|O", "|O8").
  if (dtype.size() >= 2 && byte_order(dtype[0]) && dtype[1] == 'O' &&
      (dtype.size() == 2 || small_number(dtype.substr(2)) > 0))
    return 'O';
  return 0;
}

// The overloads with an error code are used, so a path that is missing or cannot be read gives
// false instead of an exception.
bool is_zarr_store(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return false;
  for (const char* doc : {".zmetadata", ".zgroup", ".zarray"})
    if (std::filesystem::is_regular_file(std::filesystem::path(path) / doc, ec)) return true;
  return false;
}

std::string zarr_valid_range_required() {
  return "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and normalisation "
         "endpoints). Pass it as the keyword valid_range=(low, high), in the variable's physical units.";
}

std::string missing_consolidated_metadata(const std::string& store) {
  return "Zarr store '" + store + "' has no consolidated metadata (.zmetadata); write it with "
         "zarr.consolidate_metadata(store) first";
}

// Arrays are found by their keys: "sst/.zarray" gives "sst", "a/b/.zarray" gives "a/b", and a bare
// ".zarray" is the root array with an empty name. Other keys are skipped, and each array's
// attributes are looked up beside it.
ZarrStoreMeta ZarrStoreMeta::from_consolidated(const json::Object& metadata) {
  ZarrStoreMeta store;
  constexpr std::string_view kArray = "/.zarray";
  for (const auto& [key, doc] : metadata) {
    std::string name;
    if (key == ".zarray")
      name = "";
    else if (key.size() > kArray.size() && key.compare(key.size() - kArray.size(), kArray.size(), kArray) == 0)
      name = key.substr(0, key.size() - kArray.size());
    else
      continue;
    const json::Value* attrs = metadata.find(name.empty() ? ".zattrs" : name + "/.zattrs");
    store.arrays_.push_back(read_array(name, doc, attrs));
  }
  // Sorting makes the order of variables, and of the names in messages, independent of the order
  // of the metadata keys.
  std::sort(store.arrays_.begin(), store.arrays_.end(),
            [](const ZarrArrayMeta& a, const ZarrArrayMeta& b) { return a.name < b.name; });
  // Every dimension name and every name in a "coordinates" attribute counts as a coordinate for
  // the whole store, which is what data_variables leaves out.
  for (const ZarrArrayMeta& a : store.arrays_) {
    for (const std::string& d : a.dims) store.coordinate_names_.push_back(d);
    add_coordinate_list(a.attrs, store.coordinate_names_);
  }
  if (const json::Value* root = metadata.find(".zattrs"); root && root->is_object())
    add_coordinate_list(root->as_object(), store.coordinate_names_);
  return store;
}

// Arrays inside groups are not found, even by their full path. The pointer refers to an element of
// this store's own list and is valid only as long as that list is.
const ZarrArrayMeta* ZarrStoreMeta::find(std::string_view name) const noexcept {
  for (const ZarrArrayMeta& a : arrays_)
    if (a.root_level() && a.name == name) return &a;
  return nullptr;
}

// With sst on (time, latitude, longitude), arrays for those three, and "mask" listed under
// "coordinates", only sst is left. The root array is skipped because it has no name to select it
// by.
std::vector<std::string> ZarrStoreMeta::data_variables() const {
  std::vector<std::string> out;
  for (const ZarrArrayMeta& a : arrays_) {
    if (!a.root_level() || a.name.empty()) continue;
    if (std::find(coordinate_names_.begin(), coordinate_names_.end(), a.name) != coordinate_names_.end()) continue;
    out.push_back(a.name);
  }
  return out;
}

namespace {

// Treats a null attribute as absent, so the readers below need only one test.
const json::Value* attribute(const ZarrArrayMeta& a, const std::string& key) {
  const json::Value* v = a.attrs.find(key);
  return v && !v->is_null() ? v : nullptr;
}

double finite_number(double v, const std::string& what) {
  if (!std::isfinite(v)) throw ValueError(what + " must be a finite number");
  return v;
}

std::string names_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + text::python_repr(names[i]);
  return out + "]";
}

}  // namespace

// A given name must be a data variable, so asking for a coordinate such as "time" is refused even
// though the array exists. Without a name the store must hold exactly one data variable; none and
// several are both errors.
std::string ZarrStoreMeta::resolve_variable(const std::optional<std::string>& name) const {
  const std::vector<std::string> vars = data_variables();
  if (name) {
    if (std::find(vars.begin(), vars.end(), *name) == vars.end())
      throw KeyError("Variable " + text::python_repr(*name) + " not in Zarr store; available: " + names_list(vars));
    return *name;
  }
  if (vars.size() != 1)
    throw ValueError("Zarr store contains " + std::to_string(vars.size()) + " data variables " + names_list(vars) +
                     "; specify zarr_variable in the config.");
  return vars.front();
}

// Values that are not strings come back as their JSON text. A missing attribute and an empty one
// both give "".
std::string attribute_text(const ZarrArrayMeta& a, const std::string& key) {
  const json::Value* v = attribute(a, key);
  if (!v) return "";
  if (v->is_string()) return v->as_string();
  return json::dumps(*v);
}

// A list with a single number, such as [0.01], is read as that number. The fallback serves only an
// absent or null attribute: one that is present but is not a finite number throws.
double number_attribute(const ZarrArrayMeta& a, const std::string& key, double fallback) {
  const json::Value* v = attribute(a, key);
  if (!v) return fallback;
  const std::string what = "the '" + key + "' attribute";
  if (v->is_array() && v->as_array().size() == 1 && v->as_array()[0].is_number())
    return finite_number(v->as_array()[0].as_double(), what);
  if (!v->is_number()) throw ValueError(what + " is not a number");
  return finite_number(v->as_double(), what);
}

// Only the kind changes; size and byte order stay those of the stored type. The attribute counts
// only as the string "true" or "false", so a JSON boolean is ignored.
std::optional<ZarrDtype> read_type(const ZarrArrayMeta& a) {
  if (!a.type) return std::nullopt;
  ZarrDtype t = *a.type;
  const json::Value* v = attribute(a, "_Unsigned");
  if (!v || !v->is_string()) return t;
  if (t.kind == 'i' && v->as_string() == "true") t.kind = 'u';
  else if (t.kind == 'u' && v->as_string() == "false") t.kind = 'i';
  return t;
}

namespace {

// `v` cast to the integer type `to` as numpy casts a number to it under
// "_Unsigned": a whole number modulo 2^bits; anything else as it is (it
// matches no integer).
values::NodataValue wrapped(const values::NodataValue& v, const ZarrDtype& to) {
  // Cast to uint8, -1 keeps its low eight bits and becomes 255. Cast to int8, 255 has bit 7 set,
  // the bits above are filled in, and it becomes -1.
  std::uint64_t bits = 0;
  if (const auto i = v.as_raw<std::int64_t>())
    bits = static_cast<std::uint64_t>(*i);
  else if (const auto u = v.as_raw<std::uint64_t>())
    bits = *u;
  else
    return v;
  const auto width = static_cast<int>(to.size * 8);
  // A shift by 64 is undefined in C++, so the 64-bit case takes its mask separately.
  const std::uint64_t mask = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  bits &= mask;
  if (to.kind == 'u') return values::NodataValue::integer(bits);
  if (width < 64 && (bits >> (width - 1)) != 0) bits |= ~mask;  // the sign, extended
  return values::NodataValue::integer(static_cast<std::int64_t>(bits));
}

}  // namespace

// A fill must be compared with values as they are read: an int8 array with "_Unsigned" set to
// "true" and a "_FillValue" of -1 is read as uint8, so the fill becomes 255. Entries of
// "missing_value" are added without that cast. The result may hold duplicates.
std::vector<values::NodataValue> declared_fill_values(const ZarrArrayMeta& a) {
  const std::optional<ZarrDtype> read = read_type(a);
  const bool recast = read && a.type && read->kind != a.type->kind;
  std::vector<values::NodataValue> out;
  const auto add = [&](const values::NodataValue& v, bool fill) {
    out.push_back(recast && fill ? wrapped(v, *read) : v);
  };
  for (const char* key : {"_FillValue", "missing_value"}) {
    const json::Value* v = attribute(a, key);
    if (!v) continue;
    const bool fill = std::string_view(key) == "_FillValue";
    if (v->is_number()) add(values::NodataValue::of_json(*v), fill);
    if (v->is_string() && v->as_string() == "NaN") out.emplace_back(std::nan(""));
    if (v->is_array())
      for (const auto& e : v->as_array())
        if (e.is_number()) add(values::NodataValue::of_json(e), fill);
  }
  // The array's own fill_value stands in when there is no "_FillValue", but only for arrays that
  // carry "_ARRAY_DIMENSIONS", the attribute xarray writes.
  if (!attribute(a, "_FillValue") && a.attrs.find("_ARRAY_DIMENSIONS") && a.fill) add(*a.fill, true);
  return out;
}

namespace {

// Checks what can be told without the variable; comparing the length is left to the callers. The
// reference points into `meta`, which must outlive it.
const ZarrArrayMeta& coordinate_meta(const ZarrStoreMeta& meta, const std::string& name) {
  const ZarrArrayMeta* a = meta.find(name);
  if (!a) throw KeyError("Zarr store has no '" + name + "' coordinate");
  a->check_decodable();
  if (a->shape.size() != 1) throw ValueError("the '" + name + "' coordinate must be one-dimensional");
  check_chunks(*a);
  return *a;
}

// The checks of coordinate `a` once its length matched: few enough chunks,
// and its read within the memory budget.
const ZarrArrayMeta& readable_coordinate(const ZarrArrayMeta& a) {
  // check_chunks leaves this count out for one-dimensional arrays, so it is made here.
  check_chunk_count(a);
  require_within_budget(coordinate_read_bytes(a), "reading the " + text::python_repr(a.name) + " coordinate");
  return a;
}

}  // namespace

// `position` is used when the names do not cover all axes, but also when they do and `name` is not
// among them: with dims (time, lat, lon), "latitude" at position 1 gives the length of "lat".
std::int64_t dimension_length(const ZarrArrayMeta& var, std::string_view name, std::size_t position) {
  if (var.dims.size() == var.shape.size())
    for (std::size_t i = 0; i < var.dims.size(); ++i)
      if (var.dims[i] == name) return var.shape[i];
  if (position >= var.shape.size())
    throw ValueError("Zarr array " + text::python_repr(var.name) + " has no " + text::python_repr(std::string(name)) +
                     " dimension");
  return var.shape[position];
}

// Throws only when a known axis stands in the wrong place. Arrays that are not three-dimensional,
// lack names or know none of the axes pass. For (lat, lon, time), "time" belongs first and the
// others follow in their order, so the advice is (time, lat, lon).
void check_axis_order(const ZarrArrayMeta& var, const std::string& shown) {
  constexpr std::array<std::string_view, 3> kAxes{"time", "latitude", "longitude"};
  if (var.dims.size() != var.shape.size() || var.dims.size() != kAxes.size()) return;
  // The order that gives the readers theirs: each known axis in its place,
  // the variable's other dimensions in the places left, in their order.
  std::array<std::string, 3> wanted;
  std::vector<std::string> others;
  bool in_order = true;
  for (std::size_t i = 0; i < var.dims.size(); ++i) {
    const auto known = std::find(kAxes.begin(), kAxes.end(), var.dims[i]);
    if (known == kAxes.end()) {
      others.push_back(var.dims[i]);
      continue;
    }
    const auto place = static_cast<std::size_t>(known - kAxes.begin());
    if (!wanted[place].empty()) return;  // a name given twice: taken by position
    wanted[place] = var.dims[i];
    in_order = in_order && place == i;
  }
  if (in_order) return;
  auto other = others.begin();
  // Each of the three dimensions went either into `wanted` or into `others`, so there are exactly
  // as many empty places as names left, and `other` does not run past the end.
  for (std::string& w : wanted)
    if (w.empty()) w = *other++;
  std::string layout, transpose;
  for (std::size_t i = 0; i < var.dims.size(); ++i) {
    layout += (i ? ", " : "") + var.dims[i];
    transpose += (i ? ", " : "") + text::python_repr(wanted[i]);
  }
  throw ValueError("Zarr variable " + shown + " is laid out (" + layout +
                   "); the Zarr readers take (time, latitude, longitude): transpose it with ds.transpose(" +
                   transpose + ").to_zarr(out)");
}

// The length is compared before the chunk count and the memory budget are checked, so a mismatch
// is reported as such.
const ZarrArrayMeta& time_coordinate_meta(const ZarrStoreMeta& meta, const ZarrArrayMeta& var) {
  const ZarrArrayMeta& t = coordinate_meta(meta, "time");
  const std::int64_t frames = dimension_length(var, "time", 0);
  if (t.shape[0] != frames)
    throw ValueError("the 'time' coordinate has " + std::to_string(t.shape[0]) + " value(s) for a time axis of " +
                     std::to_string(frames));
  return readable_coordinate(t);
}

// Booleans, complex numbers and dates are refused by their kind. For a variable without usable
// names, longitude is taken from axis 2 and any other name from axis 1.
const ZarrArrayMeta& grid_coordinate_meta(const ZarrStoreMeta& meta, const ZarrArrayMeta& var,
                                          const std::string& name) {
  const ZarrArrayMeta& a = coordinate_meta(meta, name);
  const char kind = dtype_kind(a.dtype);
  if (kind != 'i' && kind != 'u' && kind != 'f')
    throw ValueError("the '" + name + "' coordinate does not hold real numbers");
  const std::int64_t count = dimension_length(var, name, name == "longitude" ? 2 : 1);
  if (a.shape[0] != count)
    throw ValueError("the '" + name + "' coordinate has " + std::to_string(a.shape[0]) + " value(s) for a grid of " +
                     std::to_string(count));
  return readable_coordinate(a);
}

namespace {

// The entries of one window of coordinate `a`: whole chunks, one or as many
// as hold about kCoordinateWindowBytes.
std::int64_t window_entries(const ZarrArrayMeta& a) {
  // Windows of whole chunks mean no chunk is decoded for two windows. Were the window 64000 bytes,
  // 8-byte values in chunks of 1000 would give 64000 / 8 / 1000 = 8 chunks, or 8000 entries; a
  // chunk larger than the window gives 0, raised to 1.
  if (a.shape.size() != 1 || a.chunks.size() != 1 || a.chunks[0] <= 0 || !a.type)
    throw ValueError("Zarr array " + text::python_repr(a.name) + " is not a one-dimensional coordinate");
  const std::int64_t chunk = a.chunks[0];
  return chunk * std::max<std::int64_t>(1, kCoordinateWindowBytes / a.type->size / chunk);
}

}  // namespace

// For 2500 values and a step of 1000 the windows are 0 to 1000, 1000 to 2000 and 2000 to 2500.
// Advancing by the smaller of step and remainder keeps `first` from overflowing. An empty
// coordinate has no windows.
std::vector<CoordinateWindow> coordinate_windows(const ZarrArrayMeta& a) {
  const std::int64_t n = a.shape[0], step = window_entries(a);
  std::vector<CoordinateWindow> out;
  for (std::int64_t first = 0; first < n; first += std::min(step, n - first))
    out.push_back({first, first + std::min(step, n - first)});
  return out;
}

// Counts eight bytes for each value of the coordinate, plus one window at its stored size and
// eight bytes more a value. 10000 float32 values with a window of 8000 come to 80000 + 8000 * 12 =
// 176000 bytes.
std::int64_t coordinate_read_bytes(const ZarrArrayMeta& a) {
  const std::int64_t window = std::min(window_entries(a), a.shape[0]);
  const std::string what = "reading the " + text::python_repr(a.name) + " coordinate";
  const std::optional<std::int64_t> total =
      checked_add(checked_size({a.shape[0], 8}, what), checked_size({window, a.type->size + 8}, what));
  if (!total) throw ValueError(what + " is too large: its size overflows");
  return *total;
}

void require_latlon_coordinates(const ZarrStoreMeta& meta) {
  for (const char* name : {"longitude", "latitude"}) {
    if (meta.find(name)) continue;
    std::string has;
    for (const ZarrArrayMeta& a : meta.arrays()) has += (has.empty() ? "" : ", ") + a.name;
    // CF stores often name them "lon" and "lat": say how to read them, or
    // that a two-dimensional one makes a curvilinear grid.
    std::string remedy;
    // The second letter tells "longitude" from "latitude", the only two names in the loop.
    const std::string short_name = name[1] == 'o' ? "lon" : "lat";
    if (const ZarrArrayMeta* other = meta.find(short_name); other && other->shape.size() != 1) {
      remedy = "; its '" + short_name + "' coordinate has " + std::to_string(other->shape.size()) +
               " dimensions, a curvilinear grid, which is not read: regrid it onto a regular latitude and longitude "
               "first";
    } else if (other) {
      // Both renames are given at once where both are needed, although the loop stops at the first
      // missing name; otherwise the user would meet the second error after fixing the first.
      std::string renames;
      for (const auto& [from, to] : {std::pair{"lat", "latitude"}, std::pair{"lon", "longitude"}})
        if (!meta.find(to) && meta.find(from))
          renames += (renames.empty() ? "'" : ", '") + std::string(from) + "': '" + to + "'";
      remedy = "; rename it: ds.rename({" + renames + "}).to_zarr(out)";
    }
    throw KeyError(std::string("Zarr store has no '") + name + "' coordinate (the store has: " + has + ")" + remedy);
  }
}

// Integers give 0.0, so their tolerance comes from the step alone. Half precision has ten fraction
// bits, hence 2^-10.
double coordinate_epsilon(const ZarrArrayMeta& a) noexcept {
  if (!a.type || a.type->kind != 'f') return 0.0;
  switch (a.type->size) {
    case 2: return 0x1p-10;
    case 4: return static_cast<double>(std::numeric_limits<float>::epsilon());
    default: return std::numeric_limits<double>::epsilon();
  }
}

// `ends` must hold the first and last values, read beforehand: none for an empty coordinate, one
// for a single value, two otherwise, as coordinate_end_windows lays them out.
GridCoordinateCheck::GridCoordinateCheck(const std::string& name, std::int64_t count, bool increasing_only,
                                         double epsilon, std::span<const double> ends)
    : what_("the " + text::python_repr(name) + " coordinate"), count_(count), increasing_only_(increasing_only) {
  if (count < 0 || static_cast<std::int64_t>(ends.size()) != std::min<std::int64_t>(count, 2))
    throw ValueError(what_ + " is checked with " + std::to_string(ends.size()) + " end value(s) for " +
                     std::to_string(count) + " value(s)");
  if (ends.empty()) return;
  for (const double v : ends)
    if (!std::isfinite(v)) fail(" holds a value that is not finite");
  first_ = ends.front();
  last_ = ends.back();
  // The line through the first and the last value, against which each value
  // is judged: a stored type rounds each value by up to half its spacing
  // there, the first and last ones included, and a producer that computes
  // the values in that type rounds a few times more. The largest magnitude of
  // a strictly monotonic coordinate is that of one of its ends.
  const double largest = std::max(std::abs(first_), std::abs(last_));
  // 1440 float32 longitudes from 0 to 359.75 have a step of 0.25. The rounding term is about
  // 1.7e-4 and a thousandth of the step is 2.5e-4, so the larger, 2.5e-4, is allowed.
  const double step = count > 1 ? (last_ - first_) / static_cast<double>(count - 1) : 0.0;
  tolerance_ = std::max(4.0 * epsilon * largest, 1e-3 * std::abs(step));
}

void GridCoordinateCheck::fail(const std::string& why) const { throw ValueError(what_ + why); }

// Takes the values in order, one window after another; the count, the previous value and the first
// step carry over, so a fault at the seam of two windows is found too.
void GridCoordinateCheck::add(std::span<const double> values) {
  if (static_cast<std::int64_t>(values.size()) > count_ - seen_)
    fail(" has more than " + std::to_string(count_) + " value(s) for a grid of " + std::to_string(count_));
  for (const double v : values)
    if (!std::isfinite(v)) fail(" holds a value that is not finite");
  const std::string order = increasing_only_ ? " is not strictly increasing" : " is not strictly monotonic";
  const std::int64_t start = seen_;
  for (const double v : values) {
    const std::int64_t i = seen_++;
    // The ends judged are the ends read.
    if ((i == 0 && v != first_) || (i == count_ - 1 && v != last_)) fail(" changed while it was read");
    // The first step fixes the direction. Later steps must have its sign, so that their product is
    // positive; a repeated value gives 0 and fails.
    if (i == 1) {
      first_step_ = v - previous_;
      if (first_step_ == 0.0 || (increasing_only_ && first_step_ < 0.0)) fail(order);
    }
    if (i > 0 && !((v - previous_) * first_step_ > 0.0)) fail(order);
    previous_ = v;
  }
  // Then the spacing of the window's values, all in order.
  const auto n = static_cast<double>(count_ - 1);
  // Each value is compared with the straight line between the ends and not with its neighbour, so
  // a slow drift made of tiny errors is caught.
  const double span = last_ - first_;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::int64_t i = start + static_cast<std::int64_t>(k);
    // The ends define the line and need no test. Skipping them also keeps a single value, for
    // which n is 0, from reaching the division.
    if (i == 0 || i + 1 >= count_) continue;
    const double on_line = first_ + span * (static_cast<double>(i) / n);
    if (std::abs(values[k] - on_line) > tolerance_) fail(" is not evenly spaced");
  }
}

// add stops surplus values, but only this call notices missing ones, so it must follow the last
// window.
void GridCoordinateCheck::finish() const {
  if (seen_ != count_)
    fail(" has " + std::to_string(seen_) + " value(s) for a grid of " + std::to_string(count_));
}

// Runs values already in memory through the same check as a windowed read, as one window with its
// ends taken from the values themselves.
void check_grid_coordinate(std::span<const double> values, std::int64_t count, const std::string& name,
                           bool increasing_only, double epsilon) {
  if (static_cast<std::int64_t>(values.size()) != count)
    throw ValueError("the " + text::python_repr(name) + " coordinate has " + std::to_string(values.size()) +
                     " value(s) for a grid of " + std::to_string(count));
  std::vector<double> ends;
  if (!values.empty()) ends.push_back(values.front());
  if (values.size() > 1) ends.push_back(values.back());
  GridCoordinateCheck check(name, count, increasing_only, epsilon, ends);
  check.add(values);
  check.finish();
}

std::vector<CoordinateWindow> coordinate_end_windows(const ZarrArrayMeta& a) {
  if (a.shape.size() != 1)
    throw ValueError("Zarr array " + text::python_repr(a.name) + " is not a one-dimensional coordinate");
  const std::int64_t n = a.shape[0];
  std::vector<CoordinateWindow> out;
  if (n > 0) out.push_back({0, 1});
  if (n > 1) out.push_back({n - 1, n});
  return out;
}

// A single latitude has no direction and gives false, as do descending ones.
bool latitudes_ascend(std::span<const double> lats) noexcept {
  return lats.size() > 1 && lats.front() < lats.back();
}

// Takes longitudes from west to east and latitudes from north to south, so the front values mark
// the upper left corner; ascending latitudes have to be reversed first.
LatLonGrid latlon_grid(std::span<const double> lons, std::span<const double> lats) {
  if (lons.empty() || lats.empty()) throw ValueError("latitude and longitude coordinates must not be empty");
  // A single value has no spacing, so a step of 0.25 is assumed.
  const auto mean_step = [](std::span<const double> v) {
    return v.size() > 1 ? std::abs(v.back() - v.front()) / static_cast<double>(v.size() - 1) : 0.25;
  };
  const double px = mean_step(lons);
  const double py = mean_step(lats);
  LatLonGrid g;
  // Coordinates are cell centres, while the transform and bounds describe edges, hence the half
  // steps. Longitudes 0 to 359.75 and latitudes 90 to -90, both in steps of 0.25, give an origin
  // of (-0.125, 90.125) and bounds of -0.125, -90.125, 359.875, 90.125.
  g.transform = {px, 0.0, lons.front() - px / 2, 0.0, -py, lats.front() + py / 2};
  g.bounds = {lons.front() - px / 2, lats.back() - py / 2, lons.back() + px / 2, lats.front() + py / 2};
  return g;
}

}  // namespace quorlib::raster
