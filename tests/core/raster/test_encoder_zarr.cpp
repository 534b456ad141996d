// The Zarr side of the encoder: store metadata checks, data variables, time
// coordinates, latitude/longitude georeferencing and the per-frame scaling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "encoder/frame_transform.hpp"
#include "encoder/zarr_stream.hpp"
#include "raster/time_axis.hpp"
#include "raster/zarr_store.hpp"
#include "json/json.hpp"
#include "common/dates.hpp"

namespace enc = quorlib::encoder;
namespace json = quorlib::json;
namespace raster = quorlib::raster;
using quorlib::dates::DateTime;

namespace {

// The compressor and filters arguments are spliced in as raw JSON, while dtype lands between
// quotes, so each call must pass valid JSON for the first two and bare text for the dtype. A
// structured dtype is a JSON list and cannot go through here; the test that needs one writes its
// document out by hand.
std::string array_doc(const std::string& dtype, const std::string& compressor = R"({"id": "blosc", "cname": "lz4"})",
                      const std::string& filters = "null") {
  return R"({"zarr_format": 2, "shape": [3, 4, 5], "chunks": [1, 4, 5], "dtype": ")" + dtype +
         R"(", "compressor": )" + compressor + R"(, "filters": )" + filters +
         R"(, "fill_value": null, "order": "C"})";
}

// A consolidated "metadata" mapping with a data variable `var` of `dtype`.
json::Object store(const std::string& var_doc, const std::string& extra = "") {
  // The `extra` text is appended after the last member and just before the closing brace, so a
  // non-empty one must begin with a comma. The "coordinates": "height" attribute on var is what
  // lets a test add an array called height and see it treated as a coordinate. The coordinate
  // arrays reuse the 3 x 4 x 5 document, which does not matter here because these tests read
  // metadata and no values.
  const std::string text = R"({
    ".zgroup": {"zarr_format": 2},
    ".zattrs": {},
    "time/.zarray": )" + array_doc("<i8", "null") + R"(,
    "time/.zattrs": {"_ARRAY_DIMENSIONS": ["time"], "units": "days since 2024-01-01"},
    "latitude/.zarray": )" + array_doc("<f8") + R"(,
    "latitude/.zattrs": {"_ARRAY_DIMENSIONS": ["latitude"]},
    "longitude/.zarray": )" + array_doc("<f8") + R"(,
    "longitude/.zattrs": {"_ARRAY_DIMENSIONS": ["longitude"]},
    "var/.zarray": )" + var_doc + R"(,
    "var/.zattrs": {"_ARRAY_DIMENSIONS": ["time", "latitude", "longitude"], "coordinates": "height"})" +
                           extra + "}";
  return json::loads(text).as_object();
}

// What reading the array `name` of the store says: "<accepted>", or the
// refusal's message.
std::string refusal(const json::Object& meta, const std::string& name = "var") {
  // Parsing the store sits inside the try together with the check, so a ValueError from either
  // step comes back as text. The tests expect such trouble to surface for the array that is asked
  // about, which is why the loop checks the named array and passes over its neighbours.
  try {
    const auto store = raster::ZarrStoreMeta::from_consolidated(meta);
    for (const auto& a : store.arrays())
      if (a.name == name) a.check_decodable();
  } catch (const quorlib::ValueError& e) {
    return e.what();
  }
  return "<accepted>";
}

// Sets QUORLIB_MEMORY_BUDGET for one scope and restores what it was.
class ScopedBudget {
 public:
  // The old value is copied into a std::string before setenv runs, because the pointer getenv
  // returns may be invalidated by a later change to the environment. The final 1 makes setenv
  // overwrite a value that is already there.
  explicit ScopedBudget(const char* bytes) {
    if (const char* was = std::getenv(kName)) was_ = was;
    ::setenv(kName, bytes, 1);
  }
  // A variable that was unset goes back to unset, not to an empty string, because the two are
  // different states to a reader of the environment. Scopes may nest: locals are destroyed in
  // reverse order, so an inner budget puts back the outer one before the outer one puts back what
  // the process started with.
  ~ScopedBudget() {
    if (was_)
      ::setenv(kName, was_->c_str(), 1);
    else
      ::unsetenv(kName);
  }
  // A copy would restore the variable a second time, at whatever moment the copy died, and could
  // undo a budget still in force.
  ScopedBudget(const ScopedBudget&) = delete;
  ScopedBudget& operator=(const ScopedBudget&) = delete;

 private:
  static constexpr const char* kName = "QUORLIB_MEMORY_BUDGET";
  // Empty means the variable did not exist on entry; an existing but empty variable is held as an
  // empty string.
  std::optional<std::string> was_;
};

// Builds a store of one array 'a' without dimension names, which is why the expected advice speaks
// of 'dim_0' and 'dim_1', or of 'a' itself for a one-dimensional array. The shape, chunks and
// filters are raw JSON, so "null" or a list of the wrong length can be passed too.
std::string chunk_error(const std::string& shape, const std::string& chunks, const std::string& dtype = "<f4",
                        const std::string& filters = "null") {
  const std::string doc = R"({"shape": )" + shape + R"(, "chunks": )" + chunks + R"(, "dtype": ")" + dtype +
                          R"(", "compressor": null, "filters": )" + filters + R"(, "fill_value": null})";
  // Parsing stays outside the try on purpose of the result: a ValueError raised here would fail
  // the test as an uncaught exception, so the text returned below can come from check_chunks
  // alone.
  const auto store = raster::ZarrStoreMeta::from_consolidated(json::loads(R"({"a/.zarray": )" + doc + "}").as_object());
  try {
    raster::check_chunks(store.arrays().at(0));
  } catch (const quorlib::ValueError& e) {
    return e.what();
  }
  return "<accepted>";
}

}  // namespace

TEST(ZarrStoreMeta, ListsDataVariablesWithoutCoordinates) {
  // Here b_var has no ".zattrs" entry at all, and its compressor and filter differ from var's. The
  // nested grp/inner array is added so that a store holding one undecodable array can be shown to
  // still give out the others.
  const std::string extra = R"(, "height/.zarray": )" + array_doc("<f4") + R"(, "height/.zattrs": {},
    "b_var/.zarray": )" + array_doc("<u2", R"({"id": "zstd", "level": 3})", R"([{"id": "delta", "dtype": "<u2"}])") +
                            R"(, "grp/inner/.zarray": )" + array_doc("|O", "null", R"([{"id": "pickle"}])");
  // An object array in a nested group is refused when it is read, and stands
  // in the way of no other array.
  EXPECT_EQ(refusal(store(array_doc("<f4"), extra), "grp/inner"),
            "Zarr array 'grp/inner' has an object dtype; refusing to decode it.");
  EXPECT_EQ(refusal(store(array_doc("<f4"), extra)), "<accepted>");

  // The same additions without the object array, so what follows looks at classification alone.
  const std::string ok_extra = R"(, "height/.zarray": )" + array_doc("<f4") + R"(, "height/.zattrs": {},
    "b_var/.zarray": )" + array_doc("<u2", R"({"id": "zstd", "level": 3})", R"([{"id": "delta", "dtype": "<u2"}])");
  const auto meta = raster::ZarrStoreMeta::from_consolidated(store(array_doc("<f4"), ok_extra));
  // height drops out because var names it in its "coordinates" attribute, and time, latitude and
  // longitude drop out as coordinates. b_var stays although it has no attributes. It also comes
  // before var, while the JSON text gives var first, so callers may not count on the order of the
  // text.
  EXPECT_EQ(meta.data_variables(), (std::vector<std::string>{"b_var", "var"}));
  // An assertion that stops the test, since the next lines dereference the pointer; find answers
  // an unknown name with a null pointer, as the last line of the test shows.
  ASSERT_NE(meta.find("var"), nullptr);
  EXPECT_EQ(meta.find("var")->dims, (std::vector<std::string>{"time", "latitude", "longitude"}));
  EXPECT_EQ(meta.find("var")->shape, (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(meta.find("nothing"), nullptr);
}

// Each row breaks one rule of check_decodable, and the loop compares the complete message, so a
// change of wording or of the order in which rules are applied shows up here. The order matters
// where a row breaks two rules.
TEST(ZarrStoreMeta, RefusesCodeRunningArrays) {
  struct Case {
    std::string doc;
    // The middle of the message only; the loop adds the array's name in front and the refusal to
    // decode behind.
    std::string why;
  };
  // The first row has both an object dtype and a text filter, and the dtype is what gets named. In
  // the chain rows, filters are numbered from 1 in the order they encode. For two packbits on
  // '|b1', filter 1 decodes to '|b1' as the array needs, but encodes to '|u1', and filter 2
  // decodes to '|b1', so filter 2 is at fault. Byte order is part of the type: '<f4' does not
  // chain with '>f4'. The last row replaces the whole document by a list, so there is no mapping
  // to look fields up in.
  const Case cases[] = {
      {array_doc("|O", "null", R"([{"id": "vlen-utf8"}])"), "has an object dtype"},
      {array_doc("<f4", "null", R"([{"id": "pickle"}])"), "uses the codec 'pickle', which is not a numeric codec"},
      {array_doc("<f4", R"({"id": "my_plugin"})"), "uses the codec 'my_plugin', which is not a numeric codec"},
      {array_doc("<f4", R"({"cname": "lz4"})"), "has a codec without an id"},
      {R"({"shape": [3, 4, 5], "dtype": [["a", "<f4"]], "compressor": null, "filters": null})", "has a structured dtype"},
      {array_doc("|V8"), "has a dtype that is not numeric"},
      {array_doc("<f4", "null", R"([{"id": "astype", "encode_dtype": "<f4", "decode_dtype": "|O"}])"),
       "has a astype filter whose decode_dtype is not numeric"},
      {array_doc("<f4", "null", R"([{"id": "delta", "dtype": "<f4", "astype": "<U4"}])"),
       "has a delta filter whose astype is not numeric"},
      {array_doc("<f4", "null", R"([{"id": "fixedscaleoffset", "dtype": [["a", "<f4"]]}])"),
       "has a fixedscaleoffset filter whose dtype is not numeric"},
      {array_doc("<f4", "null", R"([{"id": "delta", "dtype": "<f4,<f4"}])"), "has a delta filter whose dtype is not numeric"},
      // A dtype is read whole: one plain numeric type, nothing after it.
      {array_doc("<f4,<f4,<f4"), "has a structured dtype"},
      {array_doc("<f4x"), "has a dtype that is not numeric"},
      {array_doc("<f3"), "has a dtype that is not numeric"},
      {array_doc("<i16"), "has a dtype that is not numeric"},
      {array_doc("|S5"), "has a dtype that is not numeric"},
      {array_doc("<U3"), "has a dtype that is not numeric"},
      {array_doc("<M8[ns]x"), "has a dtype that is not numeric"},
      {array_doc("<M8[parsec]"), "has a dtype that is not numeric"},
      {array_doc("<f04"), "has a dtype that is not numeric"},
      // Each filter decodes to the type the one after it (or the stored
      // form) encodes to; the first to the array's dtype.
      {array_doc("<f4", "null", R"([{"id": "astype", "encode_dtype": "|u1", "decode_dtype": "<c16"},
                                    {"id": "astype", "encode_dtype": "|u1", "decode_dtype": "<c16"}])"),
       "has filters whose types do not chain: filter 1 (astype) decodes to '<c16', where the array holds '<f4'"},
      {array_doc("<f4", "null", R"([{"id": "packbits"}, {"id": "packbits"}])"),
       "has filters whose types do not chain: filter 1 (packbits) decodes to '|b1', where the array holds '<f4'"},
      {array_doc("|b1", "null", R"([{"id": "packbits"}, {"id": "packbits"}])"),
       "has filters whose types do not chain: filter 2 (packbits) decodes to '|b1', where filter 1 (packbits) encodes "
       "to '|u1'"},
      {array_doc("<f8", "null", R"([{"id": "fixedscaleoffset", "offset": 0, "scale": 1, "dtype": "<f8", "astype": "|u1"},
                                    {"id": "fixedscaleoffset", "offset": 0, "scale": 1, "dtype": "<f8", "astype": "|u1"}])"),
       "has filters whose types do not chain: filter 2 (fixedscaleoffset) decodes to '<f8', where filter 1 "
       "(fixedscaleoffset) encodes to '|u1'"},
      {array_doc(">f4", "null", R"([{"id": "delta", "dtype": "<f4"}])"),
       "has filters whose types do not chain: filter 1 (delta) decodes to '<f4', where the array holds '>f4'"},
      {array_doc("<f4", "null", R"([{"id": "crc32"}, {"id": "delta", "dtype": "<f4"}])"),
       "has filters whose types do not chain: filter 2 (delta) decodes to '<f4', where filter 1 (crc32) encodes to "
       "'|u1'"},
      {array_doc("<f4", "null", R"([{"id": "delta"}])"), "has a delta filter that names no dtype"},
      {array_doc("<f4", "null", R"([{"id": "astype", "decode_dtype": "<f4"}])"),
       "has a astype filter that names no encode_dtype"},
      {R"({"dtype": "<f4", "compressor": null, "filters": null})", "has no shape"},
      {R"({"shape": [3, -4, 5], "dtype": "<f4"})", "has a malformed shape"},
      {"[1, 2]", "has malformed metadata"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(store(c.doc)), "Zarr array 'var' " + c.why + "; refusing to decode it.") << c.doc;
  // Numeric codecs and checksums pass.
  EXPECT_EQ(refusal(store(array_doc("<f8", R"({"id": "gzip", "level": 1})",
                                    R"([{"id": "fixedscaleoffset", "offset": 0, "scale": 10, "dtype": "<f8",
                                         "astype": "<i2"},
                                        {"id": "crc32"}])"))),
            "<accepted>");
}

TEST(ZarrStoreMeta, ArrayFillValuesAndItemSizes) {
  // One array for each form a fill value takes in JSON: a number, the texts "NaN" and "-Infinity",
  // a boolean and null. The names run from a to e so that the indices below follow them.
  const auto meta = raster::ZarrStoreMeta::from_consolidated(json::loads(R"({
    "a/.zarray": {"shape": [1], "chunks": [1], "dtype": "<i2", "fill_value": -32768},
    "b/.zarray": {"shape": [1], "chunks": [1], "dtype": "<f4", "fill_value": "NaN"},
    "c/.zarray": {"shape": [1], "chunks": [1], "dtype": "<f8", "fill_value": "-Infinity"},
    "d/.zarray": {"shape": [1], "chunks": [1], "dtype": "|b1", "fill_value": true},
    "e/.zarray": {"shape": [1], "chunks": [1], "dtype": "<f4", "fill_value": null}})")
                                                          .as_object());
  const auto& a = meta.arrays();
  EXPECT_EQ(a[0].fill_value, -32768.0);
  // NaN is unequal to itself, so the optional is tested for a value first and the value then goes
  // to isnan; comparing it with EXPECT_EQ would fail even when it is right.
  EXPECT_TRUE(a[1].fill_value && std::isnan(*a[1].fill_value));
  EXPECT_EQ(a[2].fill_value, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[3].fill_value, 1.0);
  // A null fill value is absent, which is not the same as NaN or 0: ZarrChunkIndex later treats
  // the missing chunks of such an array as never written.
  EXPECT_EQ(a[4].fill_value, std::nullopt);

  // Size 0 is the answer for whatever is not one plain numeric type, so a caller must test for it
  // before multiplying or dividing. That includes texts close to a valid one: a trailing space, a
  // datetime without its unit, a unit on an integer, a float of 16 bytes although a complex of 16
  // is taken, and a digit string too long for an integer, which must end in 0 and not in an
  // overflow.
  const std::pair<const char*, std::int64_t> sizes[] = {
      {"<f4", 4},      {"|b1", 1},     {"<M8[ns]", 8},  {">c16", 16}, {"=i8", 8},        {"|u1", 1},
      {"<U3", 0},      {"|S5", 0},     {"|O", 0},       {"<f", 0},    {"x", 0},          {"<f4,<f4", 0},
      {"<f4 ", 0},     {"<f16", 0},    {"<M8", 0},      {"<b2", 0},   {"<i4[ns]", 0},    {"<f99999999999", 0}};
  for (const auto& [dtype, size] : sizes) EXPECT_EQ(raster::dtype_item_size(dtype), size) << dtype;
  // Kind and size are answered separately: '|O' has the kind 'O' though its size above is 0, so a
  // kind that is not 0 does not promise a usable size. A kind of 0 means the text is not one
  // recognised type.
  const std::pair<const char*, char> kinds[] = {{"<f4", 'f'}, {"|b1", 'b'}, {"<M8[ns]", 'M'}, {"|O", 'O'},
                                                {"<f4,<f4", 0}, {"|S5", 0},     {"|V8", 0},      {"<O4x", 0}};
  for (const auto& [dtype, kind] : kinds) EXPECT_EQ(raster::dtype_kind(dtype), kind) << dtype;
}

TEST(ZarrStoreMeta, ChunksAreCheckedBeforeAnyIsDecoded) {
  // One array layout and the verdict expected for it. The shape and chunks are JSON text, which
  // lets a row hold zero, null, too few entries, or products that overflow 64 bits.
  struct Case {
    const char *shape, *chunks, *dtype;
    // For a refusal this is a part of the message, searched for with find, so long rows may quote
    // just the piece that matters.
    std::string error;              // "" when accepted
    const char* filters = "null";  // the array's filters
  };
  // A budget of twice the 256 MiB chunk cap, so that in the table below the fixed limits decide
  // and not the memory of the machine or a variable set outside the test.
  const ScopedBudget budget("536870912");  // 512 MiB
  // The limits are inclusive. 8192 x 8192 float32 values are 268,435,456 bytes, exactly 256 MiB,
  // and pass; one more column adds 32,768 bytes and is refused, though the message still rounds it
  // to 256.0 MiB. The advice is sized to the cap: a 721 x 1440 float32 frame takes 4,152,960
  // bytes, so 64 frames fit and 65 do not. For the total, 4000 chunks of 998,001 bytes make almost
  // 4 GB, over 1 GiB but under 16 times the array's 1 GB, so the larger of the two allowances
  // counts.
  const Case cases[] = {
      {"[5, 4, 3]", "[1, 4, 3]", "<f4", ""},
      {"[5, 4, 3]", "[8, 8, 8]", "<f4", ""},  // a small padded chunk is fine
      // A chunk costs its declared bytes, however little of it the array fills: stores cut from longer ones
      // keep their chunks (the time chunk longer than the time axis, a global frame's chunk over a window),
      // read while a chunk holds at most 256 MiB decoded, whatever its array's size.
      {"[6, 8, 8]", "[24, 8, 8]", "<f4", ""},
      {"[6, 721, 1440]", "[24, 721, 1440]", "<f4", ""},
      {"[1, 721, 1440]", "[24, 721, 1440]", "<f4", ""},       // 99.0 MiB over 4.0 MiB
      {"[10, 180, 360]", "[365, 180, 360]", "<f4", ""},       // 90.2 MiB over 2.5 MiB
      {"[31, 180, 360]", "[365, 180, 360]", "<f8", ""},       // 180.5 MiB over 15.3 MiB
      {"[1, 41, 41]", "[24, 721, 1440]", "<f4", ""},          // a 10 x 10 degree region of them
      {"[744, 32, 64]", "[8760, 32, 64]", "<f4", ""},         // January of an hourly year
      {"[5, 512, 512]", "[24, 512, 512]", "<f4", ""},
      {"[3, 8, 8]", "[1, 4096, 4097]", "<f4", ""},
      {"[1, 4096, 4096]", "[9, 4096, 4096]", "|u1", ""},
      {"[0, 8, 8]", "[2, 4096, 4096]", "<f4", ""},
      {"[3, 8, 8]", "[1, 8192, 8192]", "<f4", ""},            // exactly the cap
      {"[3, 8, 8]", "[1, 8192, 8193]", "<f4",
       "Zarr array 'a' declares chunks of 256.0 MiB decoded, more than the 256.0 MiB one chunk may hold; rechunk the "
       "store with xarray: drop the chunks of each variable's encoding (del ds[v].encoding['chunks']), then "
       "ds.chunk({'dim_0': 1, 'dim_1': 8}).to_zarr(out)."},
      {"[3, 721, 1440]", "[100, 721, 1440]", "<f4",
       "declares chunks of 396.1 MiB decoded, more than the 256.0 MiB one chunk may hold; rechunk the store with "
       "xarray: drop the chunks of each variable's encoding (del ds[v].encoding['chunks']), then "
       "ds.chunk({'dim_0': 3}).to_zarr(out)."},
      {"[100000, 721, 1440]", "[100, 721, 1440]", "<f4", "ds.chunk({'dim_0': 64}).to_zarr(out)."},
      {"[4194304, 8, 8]", "[4194304, 8, 8]", "<f4", "declares chunks of 1.0 GiB decoded"},
      {"[67108864]", "[67108864]", "<f8", "declares chunks of 512.0 MiB decoded, more than the 256.0 MiB one chunk may "
                                          "hold; rechunk the store with xarray: drop the chunks of each variable's "
                                          "encoding (del ds[v].encoding['chunks']), then "
                                          "ds.chunk({'a': 33554432}).to_zarr(out)."},
      {"[1, 8, 8]", "[1, 16384, 16384]", "<f4", "declares chunks of 1.0 GiB decoded"},
      // All the chunks of an array decode to at most 16 times its bytes or 1 GiB.
      {"[4, 2, 2]", "[1, 8192, 8192]", "<f4", ""},
      {"[40, 2, 2]", "[1, 8192, 8192]", "<f4",
       "Zarr array 'a' is stored in 40 chunks of 256.0 MiB decoded, 10.0 GiB to decode for an array of 640 bytes; its "
       "chunks may decode to at most 16 times the bytes of its array or 1.0 GiB; rechunk the store with xarray"},
      {"[1000, 1000, 1000]", "[1, 999, 999]", "|u1", ""},  // 4 chunks a frame, each mostly inside
      // A chunk is judged at the widest its filters hold its values.
      {"[2, 16, 16]", "[2, 8192, 8192]", "|u1", "declares chunks of 1.0 GiB decoded",
       R"([{"id": "astype", "encode_dtype": "<f8", "decode_dtype": "|u1"}])"},
      {"[2, 16, 16]", "[2, 4096, 4096]", "|u1", "", R"([{"id": "astype", "encode_dtype": "<f8", "decode_dtype": "|u1"}])"},
      {"[2, 16, 16]", "[1, 8192, 8192]", "<f4", "declares chunks of 512.0 MiB decoded",
       R"([{"id": "fixedscaleoffset", "offset": 0, "scale": 1, "dtype": "<f4", "astype": "<f8"}])"},
      {"[6, 721, 1440]", "[240, 721, 1440]", "<f4", "declares chunks of 950.5 MiB decoded"},
      {"[5, 4, 3]", "[0, 0, 0]", "<f4", "has a chunk size that is not positive"},
      {"[5, 4, 3]", "[1, 4]", "<f4", "declares 2 chunk size(s) for 3 dimension(s)"},
      {"[5, 4, 3]", "null", "<f4", "declares 0 chunk size(s) for 3 dimension(s)"},
      {"[1, 1, 1]", "[4294967296, 4294967296, 4294967296]", "<f8", "one chunk of Zarr array 'a' is too large"},
      {"[2]", "[2]", "|O", "has a dtype of unknown size"},
      // Each chunk of a frame costs a store look-up, present or not.
      {"[1, 1024, 1024]", "[1, 1, 1]", "<f4", ""},
      {"[1, 3000, 3000]", "[1, 1, 1]", "<f4",
       "is stored in 9000000 chunks per frame (3000 x 3000 chunks of 1 x 1 values); at most 1048576 are read"},
      {"[100000, 2, 2]", "[1, 2, 2]", "<f4", ""},
      {"[2000000]", "[1]", "<f8", ""},  // a coordinate's chunks are counted once its length is checked
      {"[1, 4611686018427387904, 4611686018427387904]", "[1, 1, 1]", "|u1", "chunks per frame"},
  };
  // With a filter, the widest type on the way decides: 2 x 8192 x 8192 bytes are 128 MiB as '|u1'
  // but 1 GiB as the '<f8' the astype filter encodes to. In the chunk count, 1024 x 1024 is
  // exactly the 1,048,576 allowed per frame, and 100,000 time steps of one chunk each pass because
  // frames are counted singly.
  for (const auto& c : cases) {
    const std::string got = chunk_error(c.shape, c.chunks, c.dtype, c.filters);
    // An empty expected text would be found in any message, so accepted rows need a comparison of
    // their own.
    if (c.error.empty())
      EXPECT_EQ(got, "<accepted>") << c.chunks;
    else
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
  }
  // Within the cap, a chunk must fit the memory budget as well.
  const ScopedBudget small("134217728");  // 128 MiB
  // 4096 x 8192 x 4 bytes is exactly the 128 MiB budget, so the budget is inclusive as well. From
  // here on `small` hides the outer budget; both are undone at the end of the test.
  EXPECT_EQ(chunk_error("[1, 4096, 8192]", "[1, 4096, 8192]"), "<accepted>");
  EXPECT_EQ(chunk_error("[10, 180, 360]", "[365, 180, 360]"), "<accepted>");
  // One column more is 16,384 bytes too many, which rounds away in the message: both figures read
  // 128.0 MiB. The wording differs from that of the fixed cap and names the variable, since this
  // limit is one the user can raise.
  EXPECT_EQ(chunk_error("[1, 4096, 8193]", "[1, 4096, 8193]"),
            "decoding one chunk of Zarr array 'a' needs 128.0 MiB of memory, more than the memory budget of 128.0 MiB "
            "(QUORLIB_MEMORY_BUDGET)");
  // 365 x 180 x 360 float64 values pass the 256 MiB cap, as a row above shows, and are refused
  // here by the budget alone.
  EXPECT_NE(chunk_error("[31, 180, 360]", "[365, 180, 360]", "<f8").find("needs 180.5 MiB of memory"),
            std::string::npos);
}

namespace {

// A store of one float32 array 'v', returned by value so that it outlives the store it was parsed
// from. The default of 4 x 10 x 7 in chunks of 2 x 3 x 3 leaves partial chunks at the lower and
// right edges: chunk row 3 holds just row 9, and chunk column 2 just column 6.
raster::ZarrArrayMeta grid_array(const std::string& extra = "", const std::string& shape = "[4, 10, 7]",
                                 const std::string& chunks = "[2, 3, 3]") {
  // `extra` comes after "fill_value": "NaN", so it must start with a comma. It may repeat a key:
  // the never-written test passes a second "fill_value" of null and relies on the later of two
  // equal keys winning.
  const std::string doc = R"({"shape": )" + shape + R"(, "chunks": )" + chunks +
                          R"(, "dtype": "<f4", "compressor": null, "filters": null, "fill_value": "NaN")" + extra +
                          "}";
  const auto store = raster::ZarrStoreMeta::from_consolidated(json::loads(R"({"v/.zarray": )" + doc + "}").as_object());
  return store.arrays().at(0);
}

}  // namespace

TEST(ZarrStoreMeta, CoordinatesReadWholeAreCountedInChunks) {
  // 1,048,576 chunks is the limit itself and passes. check_chunks leaves the chunks of a
  // one-dimensional array uncounted, as its table shows with 2,000,000 of them, so this separate
  // call is what bounds the look-ups for a coordinate.
  EXPECT_NO_THROW(raster::check_chunk_count(grid_array("", "[1048576]", "[1]")));
  try {
    raster::check_chunk_count(grid_array("", "[2000000]", "[1]"));
    // Reached just when nothing was thrown; without it, an accepted array would let the test pass
    // with no check made.
    ADD_FAILURE() << "accepted";
  } catch (const quorlib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Zarr array 'v' is stored in 2000000 chunks (2000000 chunks of 1 values); at most 1048576 are read");
  }
}

TEST(ZarrChunkIndex, ReadsPlanOnlyTheChunksTheStoreHolds) {
  // A 4 x 10 x 7 array in 2 x 3 x 3 chunks: a grid of 2 x 4 x 3 chunks.
  const raster::ZarrArrayMeta a = grid_array();
  // The first five keys are chunks of the grid, whose indices run over 0-1, 0-3 and 0-2. The rest
  // must not be counted: two metadata files, one index past the end in each dimension, a leading
  // zero, a minus sign, too few and too many parts, and letters. Counting "00.1.1" would mark
  // chunk 0.1.1 as stored although a reader looks it up under another name.
  const std::vector<std::string> keys = {"0.0.0", "0.0.1", "0.0.2", "0.1.2", "1.3.0", ".zarray", ".zattrs",
                                         "0.4.0", "0.0.3", "2.0.0", "00.1.1", "-0.1.1", "0.1", "0.1.1.1", "a.b.c"};
  const auto index = raster::ZarrChunkIndex::from_keys(a, keys);
  EXPECT_EQ(index.stored_chunks(), 5u);
  using Runs = std::vector<std::array<std::int64_t, 4>>;
  // Reduces each run to {first row, end row, first column, end column}, with both ends exclusive,
  // so that plans can be compared as plain lists.
  auto runs = [](const raster::ZarrChunkIndex::WindowPlan& p) {
    Runs out;
    for (const auto& q : p.runs) out.push_back({q.row0, q.row1, q.col0, q.col1});
    return out;
  };
  // Frame 1 lies in time chunk 0, whose first chunk row is stored whole: one run.
  auto plan = index.plan(1, 0, 3, 0, 7);
  // The arguments of plan are the frame, then the row range and the column range, half open.
  // `chunks` counts the chunks the window touches, `stored` those among them that exist, and
  // `runs` the rectangles of values to read.
  EXPECT_EQ(plan.chunks, 3);
  EXPECT_EQ(plan.stored, 3);
  EXPECT_TRUE(plan.one_read);
  EXPECT_EQ(runs(plan), (Runs{{0, 3, 0, 7}}));
  // Rows 2 to 4 touch chunk rows 0 and 1, and columns 4 to 6 touch chunk columns 1 and 2. Of these
  // four chunks 0.1.1 is absent. The runs are cut to the window: the two stored chunks of row 0
  // join into row 2, columns 4 to 6, and chunk 0.1.2 gives rows 3 and 4 of column 6.
  plan = index.plan(0, 2, 5, 4, 7);
  EXPECT_EQ(plan.chunks, 4);
  EXPECT_EQ(plan.stored, 3);
  EXPECT_EQ(runs(plan), (Runs{{2, 3, 4, 7}, {3, 5, 6, 7}}));
  EXPECT_TRUE(plan.one_read);  // two runs for four chunks: cheaper in one go
  // Frame 3 lies in time chunk 1, where the one stored chunk is 1.3.0. Its nominal rows 9 to 11
  // are cut to row 9, the last of the array.
  plan = index.plan(3, 0, 10, 0, 7);
  EXPECT_EQ(plan.chunks, 12);
  EXPECT_EQ(runs(plan), (Runs{{9, 10, 0, 3}}));
  EXPECT_FALSE(plan.one_read);  // a fill and one read of the run
  // Rows 0 to 8 of time chunk 1 hold nothing stored. The plan then has no runs, and one_read must
  // be false, since a fill alone produces the window.
  plan = index.plan(2, 0, 9, 0, 7);
  EXPECT_TRUE(plan.runs.empty());
  EXPECT_FALSE(plan.one_read);
  // A frame past the end, a row past the end and an empty row range are all refused, so a plan in
  // hand covers at least one value inside the array.
  EXPECT_THROW(index.plan(4, 0, 1, 0, 1), quorlib::ValueError);
  EXPECT_THROW(index.plan(0, 0, 11, 0, 1), quorlib::ValueError);
  EXPECT_THROW(index.plan(0, 2, 2, 0, 1), quorlib::ValueError);
  // One stored chunk among a million: a fill and one read of it.
  const auto sparse = raster::ZarrChunkIndex::from_keys(grid_array("", "[1, 1000, 1000]", "[1, 1, 1]"),
                                                        std::vector<std::string>{"0.500.7", "0.500.8", "0.999.999"});
  // Chunks 500.7 and 500.8 are neighbours and merge into one run of columns 7 to 8; 999.999 stands
  // alone. With two runs against a million chunks, one_read is false, where two runs for four
  // chunks above made it true.
  plan = sparse.plan(0, 0, 1000, 0, 1000);
  EXPECT_EQ(plan.chunks, 1000000);
  EXPECT_EQ(plan.stored, 3);
  EXPECT_FALSE(plan.one_read);
  EXPECT_EQ(runs(plan), (Runs{{500, 501, 7, 9}, {999, 1000, 999, 1000}}));
}

TEST(ZarrChunkIndex, ValuesOfAbsentChunksWithoutAFillValueWereNeverWritten) {
  // A 4 x 10 x 7 array in 2 x 3 x 3 chunks; time chunk 0 holds its first chunk row and chunk (1, 2).
  const std::vector<std::string> keys = {"0.0.0", "0.0.1", "0.0.2", "0.1.2"};
  // The null passed here overrides the "NaN" grid_array writes before it. Without a fill value
  // there is nothing an absent chunk could stand for, so its values have to be reported.
  const auto index = raster::ZarrChunkIndex::from_keys(grid_array(R"(, "fill_value": null)"), keys);
  // Rows 2 to 4 (chunk rows 0 and 1) of column 6 (chunk column 2): stored; of columns 2 to 6, the part of
  // chunks (1, 0) and (1, 1) in rows 3 and 4 is absent.
  EXPECT_TRUE(index.never_written(std::vector<std::int64_t>{0, 1}, 2, 5, 6, 7).empty());
  const std::vector<std::int64_t> one{1};
  // One flag for each value of the window, 3 rows of 5 columns, row by row, with 1 for never
  // written. In the check before this one the result is an empty vector: no flags at all stands
  // for no absent value, and callers must accept that form beside the full one.
  EXPECT_EQ(index.never_written(one, 2, 5, 2, 7),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0,    // row 2: chunk row 0, stored
                                       1, 1, 1, 1, 0,    // row 3: chunks (1, 0) and (1, 1) absent
                                       1, 1, 1, 1, 0}));
  // Two frames one after another: time chunk 1 holds nothing.
  const std::vector<std::uint8_t> both = index.never_written(std::vector<std::int64_t>{0, 2}, 0, 1, 0, 7);
  // Frames 0 and 2 are laid one after the other, seven flags each. Frame 0 reads time chunk 0,
  // whose first chunk row is stored, and frame 2 reads time chunk 1, for which there is no key.
  EXPECT_EQ(both, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}));
  // With a fill value, an absent chunk holds it: nothing is never written.
  const auto filled = raster::ZarrChunkIndex::from_keys(grid_array(), keys);
  // The keys are the same and so are the absent chunks; the fill value alone turns the answer to
  // empty, even over whole frames.
  EXPECT_TRUE(filled.never_written(std::vector<std::int64_t>{0, 2}, 0, 10, 0, 7).empty());
  EXPECT_THROW(index.never_written(std::vector<std::int64_t>{4}, 0, 1, 0, 1), quorlib::ValueError);
}

TEST(ZarrChunkIndex, ListsNestedLayoutsOnceThroughTheirFolders) {
  const raster::ZarrArrayMeta a = grid_array(R"(, "dimension_separator": "/")");
  std::vector<std::string> asked;
  // The callback plays the directory listing: it gets a folder relative to the array, "" for the
  // array itself, and returns the bare names in it. Recording each request makes both the order
  // and the number of listings part of the test, as a listing can be a costly call on a remote
  // store.
  const auto index = raster::ZarrChunkIndex::scan(a, [&](const std::string& sub) -> std::vector<std::string> {
    asked.push_back(sub);
    // "0" and "1" are time chunks in the grid, "7" is past its two, "x" is no index, and "1.3.2"
    // is a chunk written in the dotted form, which is counted even though this array declares "/".
    if (sub.empty()) return {".zarray", "0", "1", "7", "x", "1.3.2"};
    if (sub == "0") return {"0", "2", "9"};
    if (sub == "0/0") return {"0", "1", "5"};
    if (sub == "0/2") return {"1"};
    return {};
  });
  // Folders outside the grid ("7", "0/9") and names that are no chunk index are not listed.
  EXPECT_EQ(asked, (std::vector<std::string>{"", "0", "0/0", "0/2", "1"}));
  // Folder 0/0 also lists "5", beyond the three chunk columns, and it is left out of the count.
  EXPECT_EQ(index.stored_chunks(), 4u);  // 0/0/0, 0/0/1, 0/2/1 and the dotted 1.3.2
  // The nested keys feed the same plans as dotted ones: chunks 0/0/0 and 0/0/1 cover columns 0 to
  // 5 of the first chunk row.
  EXPECT_EQ(index.plan(0, 0, 3, 0, 6).stored, 2);
  EXPECT_EQ(index.plan(3, 9, 10, 0, 7).stored, 1);
  // An unknown separator is recorded in the metadata's refusal field while parsing, and does not
  // throw there, so one odd array does not keep the store from being opened.
  EXPECT_EQ(grid_array(R"(, "dimension_separator": "-")").refusal, "has an unknown dimension_separator");
  // 2000 x 2000 chunks per frame exceed the limit of 1,048,576, and the refusal comes from the
  // declared grid, as the list of keys is empty.
  EXPECT_THROW(raster::ZarrChunkIndex::from_keys(grid_array("", "[1, 2000, 2000]", "[1, 1, 1]"), {}),
               quorlib::ValueError);
  // The index takes arrays of time, row and column; one with two dimensions is refused.
  EXPECT_THROW(raster::ZarrChunkIndex::from_keys(grid_array("", "[10, 7]", "[3, 3]"), {}), quorlib::ValueError);
}

TEST(TimeAxis, CfUnits) {
  struct Case {
    const char* units;
    double value;
    DateTime want;
  };
  // The rows cover how freely the reference date may be written: capitals in the unit, a "Z",
  // numbers without leading zeros, and an offset. In the offset row 23:00 at +01:00 is 22:00 UTC,
  // and 60 minutes later it is 23:00 UTC. The last row steps back over the reference, so a
  // negative value must borrow from the day before.
  const Case cases[] = {
      {"days since 2024-01-01", 1.5, {2024, 1, 2, 12, 0, 0, 0}},
      {"hours since 1970-01-01T00:00:00Z", 24, {1970, 1, 2, 0, 0, 0, 0}},
      {"Seconds since 2000-1-1 0:0:0", 61, {2000, 1, 1, 0, 1, 1, 0}},
      {"minutes since 2020-02-28 23:00 +01:00", 60, {2020, 2, 28, 23, 0, 0, 0}},
      {"milliseconds since 2024-01-01", -1, {2023, 12, 31, 23, 59, 59, 999000}},
  };
  for (const auto& c : cases) {
    const auto u = raster::parse_cf_time_units(c.units, "standard");
    const std::vector<double> v{c.value};
    EXPECT_EQ(DateTime::from_microseconds(raster::decode_cf_times(v, u).at(0)), c.want) << c.units;
  }
  // An empty calendar is accepted just as "standard" is.
  const auto days = raster::parse_cf_time_units("days since 2024-01-01", "");
  const std::vector<std::int64_t> ints{0, 366};
  // 2024 is a leap year, so 366 days lead to 1 January 2025. Integers go through an overload of
  // their own, apart from the doubles above.
  EXPECT_EQ(DateTime::from_microseconds(raster::decode_cf_times(ints, days)[1]), (DateTime{2025, 1, 1}));

  // A calendar without leap days would shift dates after February, so it is refused instead of
  // being read as the standard one. The lines after it refuse an unknown unit, a text without a
  // reference date, and NaN as a time.
  EXPECT_THROW(raster::parse_cf_time_units("days since 2024-01-01", "noleap"), quorlib::ValueError);
  EXPECT_THROW(raster::parse_cf_time_units("fortnights since 2024-01-01", ""), quorlib::ValueError);
  EXPECT_THROW(raster::parse_cf_time_units("days", ""), quorlib::ValueError);
  const std::vector<double> nan{std::numeric_limits<double>::quiet_NaN()};
  EXPECT_THROW(raster::decode_cf_times(nan, days), quorlib::ValueError);
}

TEST(TimeAxis, Datetime64AndTexts) {
  // Turning -1 ns into microseconds has to round down: it becomes -1 microsecond, 23:59:59.999999
  // on 31 December 1969. Division that truncates towards zero would give 0 and move the instant to
  // 1970.
  const std::vector<std::int64_t> ns{1'704'067'200'000'000'000, -1};  // 2024-01-01, and 1 ns before 1970
  const auto us = raster::decode_datetime64(ns, "ns");
  EXPECT_EQ(DateTime::from_microseconds(us[0]), (DateTime{2024, 1, 1}));
  EXPECT_EQ(DateTime::from_microseconds(us[1]), (DateTime{1969, 12, 31, 23, 59, 59, 999999}));
  // The smallest 64-bit integer is how datetime64 stores "not a time". It must be refused before
  // any conversion, or it would come out as an ordinary date far in the past.
  const std::vector<std::int64_t> nat{std::numeric_limits<std::int64_t>::min()};
  EXPECT_THROW(raster::decode_datetime64(nat, "ns"), quorlib::ValueError);

  // parse_timestamp has three outcomes: a time, nullopt for a text that is not in the expected
  // form, and a ValueError for one that has the form but names a day that does not exist, such as
  // 30 February. Numbers must have their leading zeros here, although the CF reference dates above
  // may go without.
  EXPECT_EQ(raster::parse_timestamp("2024-03-01"), (DateTime{2024, 3, 1}));
  EXPECT_EQ(raster::parse_timestamp("2024-03-01T10:30"), (DateTime{2024, 3, 1, 10, 30}));
  EXPECT_EQ(raster::parse_timestamp("2024-03-01 10:30:05.25"), (DateTime{2024, 3, 1, 10, 30, 5, 250000}));
  EXPECT_EQ(raster::parse_timestamp("2024-3-1"), std::nullopt);
  EXPECT_EQ(raster::parse_timestamp("yesterday"), std::nullopt);
  EXPECT_THROW(raster::parse_timestamp("2024-02-30"), quorlib::ValueError);
  // The fraction of a second is dropped, so a formatted timestamp does not always parse back to
  // the same instant.
  EXPECT_EQ(raster::format_timestamp({2024, 3, 1, 10, 30, 5, 250000}), "2024-03-01 10:30:05");
}

TEST(TimeAxis, SelectionKeepsExactlyStartToBeforeEnd) {
  const auto at = [](int day, int hour, int minute = 0) {
    return DateTime{2024, 1, day, hour, minute}.to_microseconds();
  };
  // Labels every `step` minutes from `first`.
  const auto labels = [](std::int64_t first, int count, int step) {
    std::vector<std::int64_t> t;
    // The index is widened to 64 bits before the multiplication. In half-hour steps i = 2 already
    // gives 3,600,000,000 microseconds, more than a 32-bit int can hold.
    for (int i = 0; i < count; ++i) t.push_back(first + std::int64_t{i} * step * 60'000'000);
    return t;
  };
  using Positions = std::vector<std::int64_t>;
  struct Case {
    const char* what;
    std::vector<std::int64_t> instants;
    std::optional<std::int64_t> start, end;
    Positions kept;
  };
  // Deliberately out of order: position 3 lies one microsecond before position 2. The selection
  // has to compare each instant by itself, as a search that assumes sorted times would get this
  // wrong.
  const std::vector<std::int64_t> mixed{at(1, 0), at(1, 23), at(2, 0), at(2, 0) - 1, at(3, 0)};
  // The kept numbers are positions in the list, in the order of the store. The range is half open:
  // from the 1st to the 2nd of January keeps position 3, one microsecond before the end, and drops
  // position 2, which is the end. An absent bound leaves that side open, and a start beyond the
  // last instant gives an empty list, not an error.
  const Case cases[] = {
      {"whole hours, whole-hour end", mixed, at(1, 0), at(2, 0), {0, 1, 3}},
      {"open start, end an hour past a label", mixed, std::nullopt, at(2, 1), {0, 1, 2, 3}},
      {"open end", mixed, at(2, 0), std::nullopt, {2, 4}},
      {"nothing from start on", mixed, at(4, 0), std::nullopt, {}},
      {"no bounds", mixed, std::nullopt, std::nullopt, {0, 1, 2, 3, 4}},
      // 18:30 ... 21:00 every half hour: [19:00, 21:00) keeps 19:00, 19:30, 20:00 and 20:30.
      {"half-hourly", labels(at(1, 18, 30), 6, 30), at(1, 19), at(1, 21), {1, 2, 3, 4}},
      {"half-hourly, end on a half hour", labels(at(1, 18, 30), 6, 30), at(1, 19), at(1, 20, 30), {1, 2, 3}},
      // 18:00 on the 1st ... 17:00 on the 2nd: [19:00, 16:30 next day) keeps 19:00 ... 16:00.
      {"hourly, end off the hour", labels(at(1, 18), 24, 60), at(1, 19), at(2, 16, 30),
       [] {
         // Index i stands for 18:00 plus i hours, so 19:00 is index 1 and 16:00 on the next day is
         // index 22. Index 23, at 17:00, is past the 16:30 end.
         Positions p;
         for (std::int64_t i = 1; i <= 22; ++i) p.push_back(i);
         return p;
       }()},
      {"end one microsecond past a label", labels(at(1, 0), 3, 60), std::nullopt, at(1, 1) + 1, {0, 1}},
      {"end on a label", labels(at(1, 0), 3, 60), at(1, 1), at(1, 2), {1}},
  };
  for (const Case& c : cases) EXPECT_EQ(raster::select_time_range(c.instants, c.start, c.end), c.kept) << c.what;
}

// Frames never share a time: the instants a selection keeps are refused as
// soon as one window shows two that are equal.
TEST(TimeAxis, TimeStepsThatShareATimeAreRefusedInTheWindowThatShowsThem) {
  const auto day = [](int d) { return DateTime{2024, 1, d}.to_microseconds(); };
  using Windows = std::vector<std::vector<std::int64_t>>;
  // The instants arrive in several windows, and the row states which one must refuse, so the test
  // also fixes how early a duplicate is found.
  struct Case {
    const char* what;
    Windows windows;
    std::optional<std::int64_t> start, end;
    std::string error;    // "" when accepted
    std::size_t refusing = 0;  // the window that refuses
  };
  // Frame numbers in the messages count every step of the store, including steps the range leaves
  // out: in the last row frame 1 is before the start, and the pair is still named as 0 and 2.
  // Where one window holds two pairs, as with frames 0 and 3 and frames 1 and 4, the first is
  // named. Equal times outside the range are accepted, because those frames are not read.
  const Case cases[] = {
      {"distinct, out of order", {{day(3), day(1)}, {day(2), day(5)}}, std::nullopt, std::nullopt, ""},
      {"a constant run", {{day(1), day(1), day(1)}, {day(1), day(1)}}, std::nullopt, std::nullopt,
       "frames are never merged, but frames 0 and 1 of the store share the time 2024-01-01 00:00:00", 0},
      {"equal neighbours across windows", {{day(1), day(2)}, {day(2), day(3)}}, std::nullopt, std::nullopt,
       "frames are never merged, but frames 1 and 2 of the store share the time 2024-01-02 00:00:00", 1},
      {"apart within one window, the earliest pair named", {{day(4), day(2), day(3), day(4), day(2)}}, std::nullopt,
       std::nullopt, "frames are never merged, but frames 0 and 3 of the store share the time 2024-01-04", 0},
      {"equal outside the range", {{day(1), day(1), day(2)}, {day(3), day(9), day(9)}}, day(2), day(9), ""},
      {"equal at the end, which the range leaves out", {{day(2), day(5), day(5)}}, std::nullopt, day(5), ""},
      {"equal at the start, which the range keeps", {{day(6)}, {day(5), day(5)}}, day(5), std::nullopt,
       "frames 1 and 2 of the store share the time 2024-01-05", 1},
      {"kept instants around one left out", {{day(4), day(1)}, {day(4)}}, day(2), std::nullopt,
       "frames 0 and 2 of the store share the time 2024-01-04", 1},
  };
  for (const Case& c : cases) {
    // A new object for each case, since it remembers the instants of earlier windows; that memory
    // is what finds a pair split between two windows.
    raster::TimeStepInstants steps(c.start, c.end, 4);
    std::string got = "<accepted>";
    // Declared outside the try so that it survives the exception and then holds the index of the
    // window that refused.
    std::size_t w = 0;
    std::vector<std::int64_t> all;
    try {
      for (; w < c.windows.size(); ++w) {
        steps.add(c.windows[w]);
        // Runs just after add has returned, so `all` holds the windows that were accepted.
        all.insert(all.end(), c.windows[w].begin(), c.windows[w].end());
      }
    } catch (const quorlib::ValueError& e) {
      got = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(got, "<accepted>") << c.what;
      // take hands back each instant that was added, also those outside the range, in the order
      // they came. It is called on an rvalue, so the object is not used again afterwards.
      EXPECT_EQ(std::move(steps).take(), all) << c.what;
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.what << ": " << got;
      EXPECT_EQ(w, c.refusing) << c.what;
    }
  }
}

TEST(TimeAxis, LeftOutLineNamesTheRangeApplied) {
  struct Case {
    std::int64_t steps, selected;
    std::optional<DateTime> start, end;
    std::optional<std::string> line;
  };
  // The number left out is the difference of the two counts, as in 5 - 2 = 3. An absent bound is
  // printed as "...", and a fraction of a second is printed when there is one, although
  // format_timestamp drops it; otherwise the line would show a bound that was not the one applied.
  // With nothing left out there is no line at all, not an empty one.
  const Case cases[] = {
      {5, 2, DateTime{2024, 1, 1}, DateTime{2024, 1, 2},
       "Warning: 3 of the store's 5 time step(s) fall outside [2024-01-01 00:00:00, 2024-01-02 00:00:00) and are "
       "left out."},
      {5, 4, std::nullopt, DateTime{2024, 1, 3},
       "Warning: 1 of the store's 5 time step(s) fall outside [..., 2024-01-03 00:00:00) and are left out."},
      {24, 22, DateTime{2024, 1, 1, 19}, DateTime{2024, 1, 2, 16, 30},
       "Warning: 2 of the store's 24 time step(s) fall outside [2024-01-01 19:00:00, 2024-01-02 16:30:00) and are "
       "left out."},
      // A bound between seconds is named as applied.
      {3, 1, DateTime{2024, 1, 1, 0, 0, 0, 500000}, std::nullopt,
       "Warning: 2 of the store's 3 time step(s) fall outside [2024-01-01 00:00:00.500000, ...) and are left out."},
      // Nothing when the selection keeps every step.
      {5, 5, DateTime{2024, 1, 1}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(raster::left_out_times_line(c.steps, c.selected, c.start, c.end), c.line);
}

TEST(TimeAxis, SelectedLabelsAndTimesFollowTheSelection) {
  const auto at = [](int day, int hour) { return DateTime{2024, 1, day, hour}; };
  const std::vector<std::int64_t> t{at(1, 0).to_microseconds(), at(2, 12).to_microseconds(),
                                    at(3, 0).to_microseconds()};
  // Positions in the order wanted, here the last step before the first. The labels and the times
  // must both follow this order and not the order of the store.
  const std::vector<std::int64_t> selection{2, 0};
  const raster::SelectedTimes s = raster::selected_times(t, selection, at(1, 0), at(3, 0));
  EXPECT_EQ(s.timestamps, (std::vector<std::string>{"2024-01-03 00:00:00", "2024-01-01 00:00:00"}));
  // The time values are compared with those series_times gives for frames built by hand with the
  // same bounds, so a series read from a Zarr store gets the same time features as any other.
  const std::vector<quorlib::dates::SeriesFrame> frames{{at(3, 0), "", false, -1}, {at(1, 0), "", false, -1}};
  EXPECT_EQ(s.times.t, quorlib::dates::series_times(frames, at(1, 0), at(3, 0)).t);
  EXPECT_GT(s.times.t[0], s.times.t[1]);
  // An empty selection gives an empty result instead of an error.
  EXPECT_TRUE(raster::selected_times(t, {}, at(1, 0), at(3, 0)).timestamps.empty());
}

TEST(LatLonGrid, NorthUpTransformAndBounds) {
  const std::vector<double> lons{10.0, 10.5, 11.0};
  // latlon_grid is given latitudes from north to south, so they are tested for direction and then
  // reversed, as a caller with a south-first store has to do.
  std::vector<double> lats{40.0, 40.25, 40.5, 40.75};  // ascending: south first
  EXPECT_TRUE(raster::latitudes_ascend(lats));
  std::reverse(lats.begin(), lats.end());
  EXPECT_FALSE(raster::latitudes_ascend(lats));
  const auto g = raster::latlon_grid(lons, lats);
  // Centres become edges by half a pixel: 10.0 - 0.25 = 9.75 for the left edge and 40.75 + 0.125 =
  // 40.875 for the top. The row step is negative because rows run south. All numbers are exact
  // binary fractions, so comparing with equality is sound.
  EXPECT_EQ(g.transform, (std::array<double, 6>{0.5, 0.0, 9.75, 0.0, -0.25, 40.875}));
  // West, south, east, north: three columns of 0.5 from 9.75 reach 11.25, and four rows of 0.25
  // down from 40.875 reach 39.875.
  EXPECT_EQ(g.bounds, (std::array<double, 4>{9.75, 39.875, 11.25, 40.875}));
  // One centre gives no spacing to measure, so a pixel of 0.25 degrees is assumed on each axis,
  // with the centre in its middle: 5.0 - 0.125 = 4.875.
  const auto single = raster::latlon_grid(std::vector<double>{5.0}, std::vector<double>{1.0});
  EXPECT_EQ(single.transform, (std::array<double, 6>{0.25, 0.0, 4.875, 0.0, -0.25, 1.125}));
  // Pixel sizes are the mean spacing, not that of the first two centres (float32 centres differ by a rounding).
  const std::vector<double> f32{static_cast<float>(169.95), static_cast<float>(169.96), static_cast<float>(169.97),
                                static_cast<float>(169.98)};
  const auto rounded = raster::latlon_grid(f32, std::vector<double>{1.0, 0.5, 0.0});
  // Checks the premise of the next line: if the first step happened to equal the mean step, the
  // test could not tell the two ways of computing the pixel size apart.
  EXPECT_NE(f32[1] - f32[0], (f32[3] - f32[0]) / 3);
  EXPECT_EQ(rounded.transform[0], (f32[3] - f32[0]) / 3);
  EXPECT_EQ(rounded.transform[4], -0.5);
}

TEST(LatLonGrid, CoordinatesAreCheckedAgainstTheGrid) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // `epsilon` is the relative precision of the type the values were stored in; left at 0.0, the
  // values are judged as float64.
  struct Case {
    std::vector<double> values;
    std::int64_t count;
    bool increasing_only;
    std::string error;     // "" when accepted
    double epsilon = 0.0;  // of the stored type
  };
  // Regular grids as float32 stores hold them: each centre rounded to float32.
  const auto f32_grid = [](double first, double step, int n) {
    std::vector<double> v;
    // Rounded to float and widened again, which is what reading a float32 coordinate into doubles
    // gives.
    for (int i = 0; i < n; ++i) v.push_back(static_cast<float>(first + step * i));
    return v;
  };
  const double f32 = std::numeric_limits<float>::epsilon();
  // Near 180 neighbouring float32 values are about 0.000015 apart. Against a step of 1/120 degree
  // the rounding can reach some 0.09 % of a step, which is why arc30 passes with the float32
  // epsilon and fails without it. Near 40, with steps of 0.1, the rounding is far smaller and
  // passes at epsilon 0.
  const std::vector<double> hundredth = f32_grid(169.95, 0.01, 16), arc30 = f32_grid(179.9, 1.0 / 120, 12);
  std::vector<double> bent = hundredth;
  bent[7] += 0.002;  // a fifth of a step off the line
  std::vector<double> drifting;  // each step 0.05 % longer than the one before
  // Adjacent steps differ too little to notice one by one, but the last step is almost 2 % longer
  // than the first. A check that compares just neighbours would let this through; it has to be
  // held against an even line over the whole length.
  for (int i = 0; i < 40; ++i) drifting.push_back(i == 0 ? 10.0 : drifting.back() + 0.01 * (1 + 0.0005 * i));
  // Where a coordinate breaks more than one rule, the row fixes which is reported: the count comes
  // first, then values that are not finite, then direction, then spacing. With increasing_only
  // false either direction will do, as long as it is strict, so a repeated value is refused as
  // well.
  const Case cases[] = {
      {hundredth, 16, true, "", f32},
      {arc30, 12, true, "", f32},
      {f32_grid(60.0, -1.0 / 120, 6), 6, false, "", f32},
      {arc30, 12, true, "is not evenly spaced"},  // judged as float64 values, a float32 rounding is too much
      {bent, 16, true, "is not evenly spaced", f32},
      {drifting, 40, true, "is not evenly spaced", f32},
      {{41.0, 40.5, 40.0}, 3, false, ""},
      {{40.0, 40.5, 41.0}, 3, true, ""},
      {{10.0}, 1, true, ""},
      {{40.1f, 40.2f, 40.3f, 40.4f}, 4, true, ""},  // float32 spacing noise
      {{41.0, 40.5, 40.0}, 8, false, "the 'latitude' coordinate has 3 value(s) for a grid of 8"},
      {{41.0, nan, 40.0}, 3, false, "holds a value that is not finite"},
      {{41.0, 40.0, 40.5}, 3, false, "is not strictly monotonic"},
      {{41.0, 41.0, 40.0}, 3, false, "is not strictly monotonic"},
      {{41.0, 40.5, 40.0}, 3, true, "is not strictly increasing"},
      {{40.0, 40.5, 42.0}, 3, false, "is not evenly spaced"},
  };
  for (const auto& c : cases) {
    std::string got = "<accepted>";
    try {
      raster::check_grid_coordinate(c.values, c.count, "latitude", c.increasing_only, c.epsilon);
    } catch (const quorlib::ValueError& e) {
      got = e.what();
    }
    if (c.error.empty())
      EXPECT_EQ(got, "<accepted>");
    else
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
  }
}

// The checker that judges a coordinate window by window refuses what the
// whole-array check refuses, with its message, in the window that shows the
// fault, whatever the windows.
TEST(LatLonGrid, CoordinatesAreCheckedAsTheyStream) {
  // Unlike the table before, `error` is the whole message and is compared for equality.
  struct Case {
    const char* what;
    std::vector<double> values;
    bool increasing_only;
    double epsilon;
    std::string error;  // "" when accepted
    // Left at -1 for the drifting row, where no single value is the one that gives the fault away;
    // the position is then not checked.
    int fault = -1;     // the first value that shows the fault, when one alone does
  };
  const auto grid = [](double first, double step, int n, bool as_float32) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(as_float32 ? static_cast<float>(first + step * i) : first + step * i);
    return v;
  };
  const double f32 = std::numeric_limits<float>::epsilon(), f64 = std::numeric_limits<double>::epsilon();
  // The faults are planted in the middle of otherwise regular grids, at known indices. With
  // windows of 1 to 4 values they fall at the start, inside or at the end of a window, so a
  // comparison that should reach across the border between two windows is exercised too.
  std::vector<double> bent = grid(169.95, 0.01, 16, true);
  bent[7] += 0.002;
  std::vector<double> drifting;  // each step 0.05 % longer than the one before
  for (int i = 0; i < 40; ++i) drifting.push_back(i == 0 ? 10.0 : drifting.back() + 0.01 * (1 + 0.0005 * i));
  std::vector<double> turning = grid(41.0, -0.5, 12, false);  // turns back at the fifth value
  turning[4] = turning[3] + 0.25;
  std::vector<double> back_step = grid(10.0, 0.25, 12, false);  // one step back at the ninth value
  back_step[8] = back_step[7] - 0.1;
  std::vector<double> hole = grid(10.0, 0.25, 12, false);
  hole[9] = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"float32 hundredths near 170E", grid(169.95, 0.01, 16, true), true, f32, ""},
      {"float32 30 arc-seconds", grid(179.9, 1.0 / 120, 25, true), true, f32, ""},
      {"float32 latitudes, north first", grid(60.0, -1.0 / 120, 13, true), false, f32, ""},
      {"float64 quarter degrees", grid(-180.0, 0.25, 21, false), true, f64, ""},
      {"float64 latitudes, south first", grid(-60.0, 0.1, 17, false), false, f64, ""},
      {"one value", {10.0}, true, f64, ""},
      {"two values", {41.0, 40.0}, false, f64, ""},
      {"bent", bent, true, f32, "the 'latitude' coordinate is not evenly spaced", 7},
      {"drifting", drifting, true, f32, "the 'latitude' coordinate is not evenly spaced"},
      {"turning back", turning, false, f64, "the 'latitude' coordinate is not strictly monotonic", 4},
      {"a step back", back_step, true, f64, "the 'latitude' coordinate is not strictly increasing", 8},
      {"decreasing where it must increase", grid(41.0, -0.5, 9, false), true, f64,
       "the 'latitude' coordinate is not strictly increasing", 1},
      {"constant", std::vector<double>(12, 0.0), false, f64, "the 'latitude' coordinate is not strictly monotonic", 1},
      {"a value that is not finite", hole, true, f64, "the 'latitude' coordinate holds a value that is not finite", 9},
  };
  for (const Case& c : cases) {
    const auto count = static_cast<std::int64_t>(c.values.size());
    std::string whole = "<accepted>";
    try {
      raster::check_grid_coordinate(c.values, count, "latitude", c.increasing_only, c.epsilon);
    } catch (const quorlib::ValueError& e) {
      whole = e.what();
    }
    // The whole-array check is held to the expected text first, and then serves as the reference
    // for each window size.
    EXPECT_EQ(whole, c.error.empty() ? "<accepted>" : c.error) << c.what;
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, c.values.size()}) {
      const std::span<const double> all(c.values);
      // The first and last values are handed over before the stream begins. With them the even
      // line is known from the start, so a bent value can be refused in the window that holds it
      // instead of after the last one. A coordinate of one value has a single end.
      std::vector<double> ends{c.values.front()};
      if (c.values.size() > 1) ends.push_back(c.values.back());
      std::string got = "<accepted>";
      // Kept outside the try so that the start of the refusing window can be read after the
      // exception.
      std::size_t refused_at = 0;  // the first value of the window that refused
      try {
        raster::GridCoordinateCheck check("latitude", count, c.increasing_only, c.epsilon, ends);
        for (refused_at = 0; refused_at < all.size(); refused_at += size)
          check.add(all.subspan(refused_at, std::min(size, all.size() - refused_at)));
        // Needed after the last window, because a coordinate that ends too early shows no fault in
        // any window it did deliver.
        check.finish();
      } catch (const quorlib::ValueError& e) {
        got = e.what();
      }
      EXPECT_EQ(got, whole) << c.what << ", windows of " << size;
      if (c.fault >= 0) {
        // Integer division gives the start of the window that holds the faulty value: fault 7 in
        // windows of 3 is 7 / 3 * 3 = 6, in windows of 4 it is 4, and in one window of all values
        // it is 0.
        EXPECT_EQ(refused_at, static_cast<std::size_t>(c.fault) / size * size) << c.what << ", windows of " << size;
      }
    }
  }

  // A coordinate is judged whole: every value it declares, and ends that are its own.
  const std::vector<double> even{40.0, 40.5, 41.0, 41.5};
  // Feeds one window with a count and ends chosen apart from the values, to reach the
  // disagreements a matching set cannot show.
  const auto refusal = [&](std::int64_t count, std::vector<double> ends, std::span<const double> fed) {
    try {
      raster::GridCoordinateCheck check("longitude", count, true, 0.0, ends);
      check.add(fed);
      check.finish();
    } catch (const quorlib::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("<accepted>");
  };
  EXPECT_EQ(refusal(4, {40.0, 41.5}, even), "<accepted>");
  // The ends fit a grid of 8, since 40.0 + 7 x 0.5 = 43.5, so the values themselves look right and
  // it is finish that notices four are missing.
  EXPECT_EQ(refusal(8, {40.0, 43.5}, even), "the 'longitude' coordinate has 4 value(s) for a grid of 8");
  EXPECT_EQ(refusal(3, {40.0, 41.0}, even), "the 'longitude' coordinate has more than 3 value(s) for a grid of 3");
  // The ends were read earlier than the stream. When the last value is 41.5 and the end said 42.0,
  // the two reads do not belong to the same data, and the message says so instead of blaming the
  // spacing.
  EXPECT_EQ(refusal(4, {40.0, 42.0}, even), "the 'longitude' coordinate changed while it was read");
  // Nothing is fed here, so the refusal comes from the ends alone, ahead of the complaint about
  // missing values.
  EXPECT_EQ(refusal(4, {40.0, std::numeric_limits<double>::infinity()}, {}),
            "the 'longitude' coordinate holds a value that is not finite");
  EXPECT_EQ(refusal(0, {}, {}), "<accepted>");
  // Two ends are expected for two or more values, one for a single value and none for an empty
  // coordinate.
  EXPECT_EQ(refusal(4, {40.0}, even), "the 'longitude' coordinate is checked with 1 end value(s) for 4 value(s)");
}

TEST(ZarrStoreMeta, TheEndsOfACoordinateAreReadAlone) {
  struct Case {
    const char* shape;
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  };
  // Windows are half open and one value long. A coordinate of one value gives one window, not the
  // same one twice, and an empty one gives none. The last row shows that the cost does not grow
  // with the length: two values are read out of 134,217,728.
  const Case cases[] = {{"[10]", {{0, 1}, {9, 10}}}, {"[1]", {{0, 1}}}, {"[0]", {}},
                        {"[134217728]", {{0, 1}, {134217727, 134217728}}}};
  for (const Case& c : cases) {
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const auto& w : raster::coordinate_end_windows(grid_array("", c.shape, "[3]"))) got.emplace_back(w.first, w.last);
    EXPECT_EQ(got, c.windows) << c.shape;
  }
}

TEST(ScaleFrames, FillValuesMatchInTheStoredType) {
  enc::FrameScaling sc;
  sc.vmin = -1e38;
  sc.vmax = 1e38;
  const std::vector<std::int64_t> one{0};
  // Float fill values as a float32 store holds them: widened, they differ
  // from the double that names them.
  sc.fill_values = {9.96921e36, 1e20, -9999.9};
  const std::vector<float> f{9.96921e36f, 1e20f, -9999.9f, 5.0f};
  std::vector<float> out(4);
  enc::scale_frames(std::span<const float>(f), 1, 4, one, sc, std::span<float>(out), 1);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]) && std::isnan(out[2]));
  EXPECT_FALSE(std::isnan(out[3]));

  // Integer stores keep only the whole numbers they can hold.
  sc.fill_values = {-32768.0, 1e20, 7.5, 40000.0};
  // Of the four fill values just -32768 can be an int16. The stored -25536 is 40000 - 65536, the
  // number a careless cast of 40000 would produce, and 7 is what 7.5 would be cut to; both must
  // stay ordinary values.
  const std::vector<std::int16_t> i{-32768, 7, 8, -25536};
  std::vector<double> iout(4);
  enc::scale_frames(std::span<const std::int16_t>(i), 1, 4, one, sc, std::span<double>(iout), 1);
  EXPECT_TRUE(std::isnan(iout[0]));
  for (int k = 1; k < 4; ++k) EXPECT_FALSE(std::isnan(iout[static_cast<std::size_t>(k)])) << k;

  // A float16 store matches its own rounding of the fill value.
  sc.fill_values = {-9999.9};
  // Between 8192 and 16384 half-precision numbers are 8 apart, so -9999.9 is stored as -10000. The
  // match works because the fill value is rounded the same way.
  const std::vector<quorlib::Half> h{quorlib::to_half(-9999.9f), quorlib::to_half(1.0f)};
  std::vector<float> hout(2);
  enc::scale_frames(std::span<const quorlib::Half>(h), 1, 2, one, sc, std::span<float>(hout), 1);
  EXPECT_TRUE(std::isnan(hout[0]));
  EXPECT_FALSE(std::isnan(hout[1]));
}

TEST(ScaleFrames, StoredIntegersAreReadAsTheirDeclaredSignedness) {
  // Signed bytes that hold unsigned ones (_Unsigned "true"), the fill value 255 (stored -1).
  const std::vector<std::int8_t> stored{10, -56, -1, -128, 127, 0};
  enc::FrameScaling sc;
  sc.vmin = 0.0;
  sc.vmax = 255.0;
  // The fill value is given as the number a reader sees, 255, not as the stored -1, so it has to
  // be compared after the signedness is flipped.
  sc.fill_values = {quorlib::values::NodataValue::integer(std::int64_t{255})};
  sc.flip_signedness = true;
  std::vector<float> out(6);
  const std::vector<std::int64_t> one{0};
  enc::scale_frames(std::span<const std::int8_t>(stored), 1, 6, one, sc, std::span<float>(out), 1);
  // The same divisor as the code under test: the width of the range plus 1e-6, computed in double
  // and then narrowed to float, so the results can be compared for equality.
  const float den = static_cast<float>(255.0 + 1e-6);
  // Stored -56 reads as 200 and -128 as 128. The third entry is a placeholder for the fill value
  // and is skipped in the loop.
  const std::vector<float> want{10 / den, 200 / den, 0.0f, 128 / den, 127 / den, 0.0f};
  for (std::size_t i = 0; i < 6; ++i) {
    if (i == 2)
      EXPECT_TRUE(std::isnan(out[i]));
    else
      EXPECT_EQ(out[i], want[i]) << i;
  }
  // That nothing is clipped shows the range is applied to the numbers as read: taken as signed,
  // -56 and -128 would lie below vmin.
  const auto counts = enc::count_scaled_frames(std::span<const std::int8_t>(stored), 1, 6, sc, 1);
  EXPECT_EQ(counts.observed, 5);
  EXPECT_EQ(counts.clipped, 0);
  EXPECT_EQ(counts.declared_pixels, 1);
  // Unsigned shorts that hold signed ones (_Unsigned "false"), scaled.
  const std::vector<std::uint16_t> shorts{65535, 1};
  sc.vmin = -1.0;
  sc.vmax = 1.0;
  // The scaling object is used again, so the old fill value is cleared. flip_signedness stays on
  // and now works the other way, as the stored type is unsigned: 65535 reads as -1.
  sc.fill_values = {};
  sc.scale_factor = 0.5;
  std::vector<double> dout(2);
  enc::scale_frames(std::span<const std::uint16_t>(shorts), 1, 2, one, sc, std::span<double>(dout), 1);
  // -1 x 0.5 = -0.5, and 0.5 above the vmin of -1. The second value is 1 x 0.5 = 0.5, and 1.5
  // above it.
  EXPECT_FLOAT_EQ(dout[0], 0.5f / static_cast<float>(2.0 + 1e-6));  // -1 * 0.5
  EXPECT_FLOAT_EQ(dout[1], 1.5f / static_cast<float>(2.0 + 1e-6));
}

TEST(ScaleFrames, PhysicalUnitsAreTheScaledValuesAsRead) {
  // Without the normalisation: the stored value scaled and offset in float32, clipped to the valid range, a fill
  // value a gap; what the residual pass compares a reader's values with.
  const std::vector<std::int16_t> stored{12000, -3, 30000, -9999};
  enc::FrameScaling sc;
  sc.scale_factor = 0.5;
  sc.add_offset = 100.0;
  sc.vmin = 0.0;
  sc.vmax = 10000.0;
  sc.fill_values = {quorlib::values::NodataValue::integer(std::int64_t{-9999})};
  // With this off, the subtraction of vmin and the division are left out, but scaling, clipping
  // and the fill value still apply.
  sc.normalise = false;
  std::vector<float> out(4);
  const std::vector<std::int64_t> one{0};
  enc::scale_frames(std::span<const std::int16_t>(stored), 1, 4, one, sc, std::span<float>(out), 1);
  // 12000 x 0.5 + 100 = 6100. The expected value is computed in float on purpose of an exact
  // comparison, in the same two steps.
  EXPECT_EQ(out[0], 12000.0f * 0.5f + 100.0f);
  EXPECT_EQ(out[1], -3.0f * 0.5f + 100.0f);
  EXPECT_EQ(out[2], 10000.0f);  // 15,100 clipped to the valid range
  EXPECT_TRUE(std::isnan(out[3]));
}

TEST(ScaleFrames, ValuesNeverWrittenAreGapsCountedApart) {
  // Two frames of 2 x 2 values; the second frame's last row was never written (it holds zeros).
  const std::vector<std::int16_t> slab{5, 6, 7, -99, 8, 9, 0, 0};
  // One flag for each value of the slab, in the same layout. The flagged values are zeros, which
  // lie inside the valid range, so the flags are the one thing that tells them from measurements.
  const std::vector<std::uint8_t> never{0, 0, 0, 0, 0, 0, 1, 1};
  enc::FrameScaling sc;
  sc.vmin = 0.0;
  sc.vmax = 10.0;
  sc.fill_values = {-99};
  std::vector<float> out(8);
  const std::vector<std::int64_t> order{1, 0};
  // The flags are indexed like the slab and not like the output. The order {1, 0} swaps the
  // frames, so the flags have to move with their values.
  enc::scale_frames(std::span<const std::int16_t>(slab), 2, 2, order, sc, std::span<float>(out), 1, never);
  EXPECT_FALSE(std::isnan(out[0]) || std::isnan(out[1]));
  EXPECT_TRUE(std::isnan(out[2]) && std::isnan(out[3]));  // output frame 0 is slab frame 1
  EXPECT_TRUE(std::isnan(out[7]));                         // the fill value
  // Of eight values, one is the fill value and two were never written, which leaves five observed.
  // The two kinds of gap are counted apart because just the never-written ones lead to a warning.
  const auto counts = enc::count_scaled_frames(std::span<const std::int16_t>(slab), 2, 2, sc, 2, never);
  EXPECT_EQ(counts.unwritten, 2);
  EXPECT_EQ(counts.observed, 5);
  EXPECT_EQ(counts.declared_pixels, 1);
  EXPECT_EQ(quorlib::values::warning_lines(counts, std::nullopt),
            std::vector<std::string>{"Warning: 2 value(s) of the Zarr store that were never written (chunks absent "
                                     "from an array without a fill value) are gaps, left out of training."});
  // A window through scale_window lands where it belongs with its flags.
  std::vector<float> frames(8, -1.0f);
  // The four values passed are the second frame of the slab, but here they stand for frame 0 of
  // the read. The order {1, 0} puts frame 0 at output frame 1, so they land in frames[4] to
  // frames[7]. The flags are cut with the same offsets as the values; a different cut would mark
  // the wrong ones.
  enc::scale_window(std::span<const std::int16_t>(slab).subspan(4, 4), 0, 2, 2, 2, 0, order, sc,
                    std::span<float>(frames), 1, std::span<const std::uint8_t>(never).subspan(4, 4));
  EXPECT_FALSE(std::isnan(frames[4]) || std::isnan(frames[5]));  // order: output frame 1 is frame 0
  EXPECT_TRUE(std::isnan(frames[6]) && std::isnan(frames[7]));
  // Three flags for eight values are refused before they could be read past their end.
  EXPECT_THROW(enc::count_scaled_frames(std::span<const std::int16_t>(slab), 2, 2, sc, 1,
                                        std::span<const std::uint8_t>(never).first(3)),
               quorlib::ValueError);
}

TEST(ScaleFrames, RowWindows) {
  using W = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Takes the height, the width, the bytes of one value, the rows in a chunk and the bytes a
  // window may hold, and flattens the windows to pairs with the end exclusive.
  const auto windows = [](std::int64_t h, std::int64_t w, std::int64_t item, std::int64_t chunk, std::int64_t bytes) {
    W out;
    for (const auto& r : enc::row_windows(h, w, item, chunk, bytes)) out.emplace_back(r.first, r.last);
    return out;
  };
  EXPECT_EQ(windows(10, 4, 2, 1, 1 << 20), (W{{0, 10}}));
  // A row is 4 x 2 = 8 bytes, so 56 bytes hold 7 rows, rounded down to 6. Windows that end on a
  // chunk border do not decode the same chunk twice.
  EXPECT_EQ(windows(10, 4, 2, 3, 8 * 7), (W{{0, 6}, {6, 10}}));  // 7 rows fit, whole chunks of 3
  // Three rows fit but a chunk has eight, so rounding down to whole chunks would give zero rows
  // and no progress; the row limit is used as it is.
  EXPECT_EQ(windows(10, 4, 2, 8, 8 * 3), (W{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));  // chunks larger than a window
  // One row is 800,000 bytes against a limit of 16. A window still holds one row, so the limit is
  // a target and not a guarantee.
  EXPECT_EQ(windows(3, 100000, 8, 1, 16), (W{{0, 1}, {1, 2}, {2, 3}}));           // at least one row
  EXPECT_TRUE(windows(0, 4, 2, 1, 16).empty());
  EXPECT_THROW(enc::row_windows(4, 4, 0, 1, 16), quorlib::ValueError);
}

// A read of selected frames: each stored frame once, in store order, and the
// entry each output frame takes.
struct GatherCase {
  // `wanted` indexes the selection, `distinct` holds store positions in rising order without
  // repeats, and `order` tells for each output frame which entry of `distinct` it takes. The
  // `order` vector is the one scale_frames expects.
  std::vector<std::int64_t> wanted, distinct, order;
  // True when the distinct frames are neighbours in the store, so that one read covers them.
  bool one_run;
};
class GatherFrames : public ::testing::TestWithParam<GatherCase> {};
TEST_P(GatherFrames, DistinctStoreFramesAndOrder) {
  // The gap between 5 and 9 matters: it tells an index into the selection from a store position,
  // and gives cases whose frames are not neighbours.
  const std::vector<std::int64_t> selection{3, 4, 5, 9};  // store positions of the selected frames
  const enc::FrameGather g = enc::gather_frames(GetParam().wanted, selection);
  EXPECT_EQ(g.distinct, GetParam().distinct);
  EXPECT_EQ(g.order, GetParam().order);
  EXPECT_EQ(g.one_run(), GetParam().one_run);
}
// Second case: indices 2, 0, 2 name store frames 5, 3, 5. Read once each in store order they are
// {3, 5}, and the output takes entries 1, 0, 1. Frames 3 and 5 leave out 4, so they are no single
// run. A repeated frame on its own is one run, and an empty request is not.
INSTANTIATE_TEST_SUITE_P(Cases, GatherFrames,
                         ::testing::Values(GatherCase{{0, 1, 2}, {3, 4, 5}, {0, 1, 2}, true},
                                           GatherCase{{2, 0, 2}, {3, 5}, {1, 0, 1}, false},
                                           GatherCase{{3, 1}, {4, 9}, {1, 0}, false},
                                           GatherCase{{1, 1}, {4}, {0, 0}, true},
                                           GatherCase{{}, {}, {}, false}));

TEST(GatherFrames, IndexOutsideTheSelection) {
  const std::vector<std::int64_t> selection{3, 4};
  // The value just below the range and the one just past its end, since the selection has two
  // entries.
  for (const std::int64_t k : {std::int64_t{-1}, std::int64_t{2}}) {
    try {
      enc::gather_frames(std::vector<std::int64_t>{0, k}, selection);
      ADD_FAILURE() << "accepted " << k;
    } catch (const quorlib::IndexError& e) {
      EXPECT_STREQ(e.what(), "time_indices out of range [0, 2)");
    }
  }
}

TEST(ScaleFrames, ReadBudgetCountsTheOutputAndOneWindow) {
  ::setenv("QUORLIB_MEMORY_BUDGET", "4096", 1);
  // 2 frames of 16 x 16 float16 values (1024 bytes) and one window of at most 1000 raw bytes.
  EXPECT_EQ(enc::frame_read_bytes(2, 16, 16, 2, 4, 1000, "'v'"), 1024);
  // 6 x 16 x 16 x 2 = 3072 bytes of output and a window of 1024 come to 4096, exactly the budget.
  // The seventh frame in the call below adds 512 and is refused.
  EXPECT_EQ(enc::frame_read_bytes(6, 16, 16, 2, 4, 1024, "'v'"), 1024);  // 3072 + 1024: just within
  try {
    enc::frame_read_bytes(7, 16, 16, 2, 4, 1024, "'v'");
    ADD_FAILURE() << "accepted";
  } catch (const quorlib::ValueError& e) {
    // rfind with position 0 can match at the very start alone, so this tests a prefix and leaves
    // the figures after it open.
    EXPECT_EQ(std::string(e.what()).rfind("reading 7 frame(s) of 16 x 16 values of 'v' needs ", 0), 0u) << e.what();
  }
  ::unsetenv("QUORLIB_MEMORY_BUDGET");
  // 2^40 x 2^40 does not fit in 64 bits. Were the product to wrap around, it could come out small
  // and pass the budget, so the overflow itself has to be refused.
  const std::int64_t huge = std::int64_t{1} << 40;
  EXPECT_THROW(enc::frame_read_bytes(huge, huge, 1, 2, 1, 1, "'v'"), quorlib::ValueError);  // overflows
}

TEST(ScaleFrames, ScalesClipsNormalisesInFloat32) {
  // Two stored frames of 2 x 2 int16 values; frames asked as {1, 0, 1}.
  const std::vector<std::int16_t> slab{0, 10, 20, 30, -5, 1000, -999, 7};
  enc::FrameScaling sc;
  sc.scale_factor = 0.5;
  sc.add_offset = 1.0;
  sc.vmin = 0.0;
  sc.vmax = 100.0;
  sc.fill_values = {-999};
  // Slab frame 1 is asked for twice, so an output frame may repeat a source frame and the output
  // is larger than the slab.
  const std::vector<std::int64_t> order{1, 0, 1};
  std::vector<float> out(12);
  enc::scale_frames(std::span<const std::int16_t>(slab), 2, 2, order, sc, std::span<float>(out), 2);
  const float den = static_cast<float>(100.0 + 1e-6);
  // The same operations in the same order and in float32, with the intermediate results stored in
  // a float, so the comparison below can demand equality. No vmin is subtracted because it is 0
  // here.
  auto expect = [&](float stored) {
    float v = stored * 0.5f;
    v = v + 1.0f;
    v = std::min(std::max(v, 0.0f), 100.0f);
    return v / den;
  };
  EXPECT_EQ(out[0], expect(-5));  // clipped to vmin: 0
  EXPECT_EQ(out[0], 0.0f);
  // 1000 x 0.5 + 1 = 501, beyond vmax, so it is held at 100 before the division.
  EXPECT_EQ(out[1], 100.0f / den);  // clipped to vmax: just below 1
  // The stored -999 is compared before scaling. Afterwards it would be -498.5, match nothing and
  // be clipped to 0, a plausible value.
  EXPECT_TRUE(std::isnan(out[2]));   // fill value
  EXPECT_EQ(out[3], expect(7));
  // Output frame 1 is slab frame 0, whose second value is 10.
  EXPECT_EQ(out[5], expect(10));
  for (int i = 0; i < 4; ++i) {
    // NaN never equals NaN, so the place of the fill value is left out when the repeated frame is
    // compared with its first copy.
    if (i == 2) continue;
    EXPECT_EQ(out[static_cast<std::size_t>(8 + i)], out[static_cast<std::size_t>(i)]);
  }

  // Rows flipped, float16 output, NaN passing through, no scaling step.
  const std::vector<float> f{1, 2, std::numeric_limits<float>::quiet_NaN(), 4};
  enc::FrameScaling plain;
  plain.vmin = 1;
  plain.vmax = 4;
  // The stored rows {1, 2} and {NaN, 4} come out as {NaN, 4} and {1, 2}. The value 4 becomes (4 -
  // 1) / 3.000001 and is rounded to half precision last.
  plain.flip_rows = true;
  std::vector<quorlib::Half> h(4);
  const std::vector<std::int64_t> one{0};
  enc::scale_frames(std::span<const float>(f), 2, 2, one, plain, std::span<quorlib::Half>(h), 1);
  EXPECT_TRUE(std::isnan(quorlib::to_float(h[0])));
  EXPECT_EQ(quorlib::to_float(h[1]), quorlib::to_float(quorlib::to_half(3.0f / static_cast<float>(3.0 + 1e-6))));
  EXPECT_EQ(quorlib::to_float(h[2]), 0.0f);

  // Four values make one frame of 2 x 2, so index 1 points past the slab and is refused.
  EXPECT_THROW(enc::scale_frames(std::span<const float>(f), 2, 2, std::vector<std::int64_t>{1}, plain,
                                 std::span<quorlib::Half>(h), 1),
               quorlib::ValueError);
}

TEST(ScaleFrames, CountsWhatTheFramesHoldOnceEach) {
  // Two frames of 2 x 3 int16 values: fill values are the band's nodata
  // value (counted as stored, though they are NaN once normalised), values
  // outside the range are clipped observations.
  const std::vector<std::int16_t> slab{-999, 10, 20, 3000, -5, 7, 1, 2, -999, 4, 5, 6};
  enc::FrameScaling sc;
  sc.vmin = 0.0;
  sc.vmax = 100.0;
  sc.fill_values = {-999};
  sc.flip_rows = true;  // the order of rows changes nothing counted
  const auto counts = enc::count_scaled_frames(std::span<const std::int16_t>(slab), 2, 3, sc, 2);
  // Twelve values less two fill values. The clipped ones still count as observed.
  EXPECT_EQ(counts.observed, 10);
  EXPECT_EQ(counts.declared_pixels, 2);  // the one band at its fill value: ordinary nodata pixels
  EXPECT_EQ(counts.non_finite + counts.gap_pixels + counts.out_of_range, 0);
  EXPECT_EQ(counts.clipped, 2);  // 3000 and -5
  // One entry, because such an array is a single band.
  EXPECT_EQ(counts.observed_per_band, (std::vector<std::int64_t>{10}));
  // The lines the in-memory loader prints for the same frames: none.
  EXPECT_EQ(quorlib::values::warning_lines(counts, std::nullopt), std::vector<std::string>{});

  // NaN is not an observation, even where no fill value matches it.
  const std::vector<float> none{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(enc::count_scaled_frames(std::span<const float>(none), 1, 2, sc, 1).observed, 0);
  // Two values are not a whole number of 3 x 1 frames, so the slab and the frame size contradict
  // each other.
  EXPECT_THROW(enc::count_scaled_frames(std::span<const float>(none), 3, 1, sc, 1), quorlib::ValueError);
}

TEST(ScaleFrames, EachFrameOfASlabIsCountedAsItWouldBeAlone) {
  // Frames of 2 x 2 int16 values (fill values, clipped values, values never written) and of float32 values (NaN):
  // count_each_scaled_frame gives each frame the counts count_scaled_frames gives it alone, whatever the workers.
  enc::FrameScaling sc;
  sc.vmin = 0.0;
  sc.vmax = 10.0;
  sc.fill_values = {-99};
  // Four frames, each with something different to count: one fill value, zeros that the flags turn
  // into gaps, nothing but fill values, and values on both sides of the range. A count that
  // slipped into the neighbouring frame would show.
  const std::vector<std::int16_t> ints{5, 6, 7, -99, 8, 9, 0, 0, -99, -99, -99, -99, 50, -5, 1, 2};
  const std::vector<std::uint8_t> never{0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> floats{nan, 1.0f, 2.0f, 3.0f, nan, nan, nan, nan};
  // Compares the two results field by field, so a counter added to ObservationCounts has to be
  // added here as well or it goes unchecked.
  const auto same = [](const quorlib::values::ObservationCounts& a, const quorlib::values::ObservationCounts& b) {
    return a.observed == b.observed && a.non_finite == b.non_finite && a.nodata_value == b.nodata_value &&
           a.clipped == b.clipped && a.unwritten == b.unwritten && a.declared_pixels == b.declared_pixels &&
           a.gap_pixels == b.gap_pixels && a.non_finite_pixels == b.non_finite_pixels &&
           a.observed_per_band == b.observed_per_band;
  };
  // Three workers cannot share four frames evenly, so the split of the work differs from the
  // single worker's while the counts must not.
  for (const int workers : {1, 3}) {
    for (const bool with_never : {false, true}) {
      // An empty span stands for no flags, which is different from flags that are all zero in form
      // but not in result.
      const std::span<const std::uint8_t> flags =
          with_never ? std::span<const std::uint8_t>(never) : std::span<const std::uint8_t>{};
      const auto each = enc::count_each_scaled_frame(std::span<const std::int16_t>(ints), 2, 2, sc, workers, flags);
      ASSERT_EQ(each.size(), 4u);
      for (std::size_t f = 0; f < 4; ++f) {
        // The flags are cut to the same frame as the values, but an empty span is passed on as it
        // is: taking a subspan beyond the end of an empty span is undefined behaviour.
        const auto alone = enc::count_scaled_frames(std::span<const std::int16_t>(ints).subspan(4 * f, 4), 2, 2, sc,
                                                    1, flags.empty() ? flags : flags.subspan(4 * f, 4));
        EXPECT_TRUE(same(each[f], alone)) << "frame " << f << ", " << workers << " worker(s)";
      }
    }
    // The floating-point slab has two frames, fewer than the three workers of the second round, so
    // a worker may be left without a frame.
    const auto each = enc::count_each_scaled_frame(std::span<const float>(floats), 1, 4, sc, workers);
    ASSERT_EQ(each.size(), 2u);
    EXPECT_EQ(each[0].observed, 3);
    EXPECT_EQ(each[0].non_finite, 1);
    EXPECT_EQ(each[1].observed, 0);
    EXPECT_EQ(each[1].non_finite, 4);
  }
  EXPECT_THROW(enc::count_each_scaled_frame(std::span<const float>(floats), 3, 1, sc, 1), quorlib::ValueError);
  EXPECT_THROW(enc::count_each_scaled_frame(std::span<const float>(floats), 1, 4, sc, 1,
                                            std::span<const std::uint8_t>(never).first(3)),
               quorlib::ValueError);
}

namespace {

// A store of one array `name` (shape, dtype, chunks: its shape when empty),
// beside the variable "var" of `var_shape` whose dimensions `dims` names
// (a JSON list; none when empty).
raster::ZarrStoreMeta coordinate_store(const std::string& name, const std::string& shape, const std::string& dtype,
                                       const std::string& compressor = "null",
                                       const std::string& var_shape = "[3, 4, 5]",
                                       const std::string& dims = "", const std::string& chunks = "") {
  // Without a chunk size the shape text doubles as one, so the coordinate is a single chunk unless
  // a test says otherwise.
  const std::string doc = R"({"shape": )" + shape + R"(, "chunks": )" + (chunks.empty() ? shape : chunks) +
                          R"(, "dtype": ")" + dtype + R"(", "compressor": )" + compressor +
                          R"(, "filters": null, "fill_value": null})";
  const std::string var = R"({"shape": )" + var_shape + R"(, "chunks": [1, 4, 5], "dtype": "<f4", "compressor": null,
                             "filters": null, "fill_value": null})";
  // With no dimension names the variable gets no ".zattrs" entry at all, and the axes then have to
  // be told by position: time, latitude, longitude.
  const std::string attrs = dims.empty() ? "" : R"(, "var/.zattrs": {"_ARRAY_DIMENSIONS": )" + dims + "}";
  return raster::ZarrStoreMeta::from_consolidated(
      json::loads("{\"" + name + "/.zarray\": " + doc + ", \"var/.zarray\": " + var + attrs + "}").as_object());
}

}  // namespace

TEST(ZarrStoreMeta, CoordinatesAreCheckedOnTheMetadataBeforeTheyAreRead) {
  struct Case {
    std::string name, shape, dtype, compressor;
    std::string var;  // the variable's shape
    // A part of the message. The "key: " prefix is added by this test and not by the library, to
    // tell which exception type arrived.
    std::string error;  // "" when accepted; "key: ..." for a KeyError
    std::string dims = "", chunks = "";
  };
  // The budget is fixed so that the rows about memory give the same answer on any machine. It
  // equals the cap on one chunk.
  const ScopedBudget budget("268435456");  // 256 MiB
  // 2^27 values take 1 GiB as 8-byte numbers and 2^24 take 128 MiB.
  const std::string n27 = "134217728", n24 = "16777216";
  // The longitude row stores '<f4', 512 MiB in the store, yet the message says 1.0 GiB, so memory
  // is reckoned at 8 bytes a value. Those rows use chunks of 1,048,576 values so that the chunk
  // cap does not refuse them first. With the dimensions named time, longitude, latitude, the
  // latitude is the third axis, so its length must be 5 and no longer 4. A coordinate of 4 values
  // may still sit in a chunk of 2^25 values, 256 MiB, but not in one of 2^26.
  const Case cases[] = {
      {"latitude", "[4]", "<f8", "null", "[3, 4, 5]", ""},
      {"longitude", "[5]", "<i4", "null", "[3, 4, 5]", ""},
      {"time", "[3]", "<i8", "null", "[3, 4, 5]", ""},
      {"time", "[3]", "<M8[ns]", "null", "[3, 4, 5]", ""},
      {"latitude", "[4]", "<f8", "null", "[3, 8, 5]", "the 'latitude' coordinate has 4 value(s) for a grid of 8"},
      {"time", "[4]", "<i8", "null", "[3, 4, 5]", "the 'time' coordinate has 4 value(s) for a time axis of 3"},
      {"latitude", "[2, 2]", "<f8", "null", "[3, 4, 5]", "the 'latitude' coordinate must be one-dimensional"},
      {"time", "[3, 1]", "<i8", "null", "[3, 4, 5]", "the 'time' coordinate must be one-dimensional"},
      {"longitude", "[5]", "|b1", "null", "[3, 4, 5]", "the 'longitude' coordinate does not hold real numbers"},
      {"latitude", "[4]", "|O", "null", "[3, 4, 5]", "object"},
      {"latitude", "[4]", "<f8", R"({"id": "pickle"})", "[3, 4, 5]", "pickle"},
      {"elsewhere", "[4]", "<f8", "null", "[3, 4, 5]", "key: Zarr store has no 'latitude' coordinate"},
      // The length is the variable's dimension of that name; by position when the variable names none.
      {"latitude", "[5]", "<f8", "null", "[3, 4, 5]", "", R"(["time", "longitude", "latitude"])"},
      {"latitude", "[4]", "<f8", "null", "[3, 4, 5]", "has 4 value(s) for a grid of 5",
       R"(["time", "longitude", "latitude"])"},
      {"time", "[4]", "<i8", "null", "[3, 4, 5]", "", R"(["y", "time", "x"])"},
      {"latitude", "[4]", "<f8", "null", "[3, 4, 5]", "", R"(["time", "latitude"])"},
      // What a read keeps and one window of it within the budget, from the metadata alone.
      {"latitude", "[" + n27 + "]", "<f8", "null", "[3, " + n27 + ", 5]",
       "reading the 'latitude' coordinate needs 1.0 GiB of memory, more than the memory budget of 256.0 MiB", "",
       "[1048576]"},
      {"longitude", "[" + n27 + "]", "<f4", "null", "[3, 4, " + n27 + "]",
       "reading the 'longitude' coordinate needs 1.0 GiB of memory", "", "[1048576]"},
      {"time", "[" + n27 + "]", "<i8", "null", "[" + n27 + ", 4, 5]", "reading the 'time' coordinate needs 1.0 GiB",
       "", "[1048576]"},
      {"latitude", "[" + n24 + "]", "<f8", "null", "[3, " + n24 + ", 5]", "", "", "[1048576]"},
      // A coordinate's chunk is held to the cap of every chunk, whatever the coordinate's length.
      {"latitude", "[4]", "<f8", "null", "[3, 4, 5]", "", "", "[16777216]"},  // 128 MiB
      {"latitude", "[4]", "<f8", "null", "[3, 4, 5]", "", "", "[33554432]"},  // 256 MiB
      {"latitude", "[4]", "<f8", "null", "[3, 4, 5]",
       "Zarr array 'latitude' declares chunks of 512.0 MiB decoded, more than the 256.0 MiB one chunk may hold", "",
       "[67108864]"},
      {"time", "[67108864]", "<i8", "null", "[67108864, 4, 5]",
       "Zarr array 'time' declares chunks of 512.0 MiB decoded, more than the 256.0 MiB one chunk may hold; rechunk "
       "the store with xarray: drop the chunks of each variable's encoding (del ds[v].encoding['chunks']), then "
       "ds.chunk({'time': 33554432}).to_zarr(out).",
       "", "[67108864]"},
  };
  for (const Case& c : cases) {
    // The row that expects a KeyError stores its array under the name "elsewhere", so the test
    // asks for the latitude, which that store lacks; other rows ask for the array they built.
    const std::string asked = c.error.rfind("key: ", 0) == 0 ? "latitude" : c.name;
    std::string got = "<accepted>";
    try {
      const auto meta = coordinate_store(c.name, c.shape, c.dtype, c.compressor, c.var, c.dims, c.chunks);
      // The pointer is dereferenced without a test because coordinate_store writes "var" into each
      // store it builds. The reference points into `meta`, so both live in this block.
      const raster::ZarrArrayMeta& var = *meta.find("var");
      if (asked == "time")
        EXPECT_EQ(raster::time_coordinate_meta(meta, var).name, asked);
      else
        EXPECT_EQ(raster::grid_coordinate_meta(meta, var, asked).name, asked);
    } catch (const quorlib::KeyError& e) {
      got = std::string("key: ") + e.what();
    } catch (const quorlib::ValueError& e) {
      got = e.what();
    }
    if (c.error.empty())
      EXPECT_EQ(got, "<accepted>") << c.name << " " << c.dtype << " " << c.shape;
    else
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
  }
}

TEST(ZarrStoreMeta, CoordinatesAreReadInWindowsOfWholeChunks) {
  struct Case {
    const char *shape, *chunks, *dtype;
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  };
  // Windows end on chunk borders, and small chunks are grouped: two chunks of 400,000 values share
  // a window and a third does not fit. A chunk of 2,000,000 values is more than a window would
  // gather, and gets one to itself since it cannot be split without decoding it twice. The last
  // window stops at the length of the array.
  const Case cases[] = {
      {"[10]", "[3]", "<f8", {{0, 10}}},
      {"[0]", "[3]", "<f8", {}},
      {"[3000000]", "[1000000]", "<f8", {{0, 1000000}, {1000000, 2000000}, {2000000, 3000000}}},
      {"[3000000]", "[400000]", "<f8", {{0, 800000}, {800000, 1600000}, {1600000, 2400000}, {2400000, 3000000}}},
      {"[5000000]", "[2000000]", "<f4", {{0, 2000000}, {2000000, 4000000}, {4000000, 5000000}}},
      {"[5]", "[24]", "<i8", {{0, 5}}},  // a chunk longer than the axis
  };
  for (const Case& c : cases) {
    const auto a = grid_array("", c.shape, c.chunks);
    raster::ZarrArrayMeta typed = a;
    // grid_array declares '<f4' throughout, so the type under test is put into a copy of the
    // metadata afterwards.
    typed.type = raster::parse_numeric_dtype(c.dtype);
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const auto& w : raster::coordinate_windows(typed)) got.emplace_back(w.first, w.last);
    EXPECT_EQ(got, c.windows) << c.shape << " " << c.chunks;
  }
  // The default array has three dimensions, and these windows are defined along one.
  EXPECT_THROW((void)raster::coordinate_windows(grid_array()), quorlib::ValueError);  // three dimensions
}

TEST(ZarrStoreMeta, ALoadNeedsBothLatitudeAndLongitude) {
  // Hides the file's other function of this name within the test. It catches KeyError alone, so an
  // error of another type would escape and fail the test.
  const auto refusal = [](const raster::ZarrStoreMeta& meta) -> std::string {
    try {
      raster::require_latlon_coordinates(meta);
    } catch (const quorlib::KeyError& e) {
      return e.what();
    }
    return "<accepted>";
  };
  // The message lists what the store does hold, which helps when a coordinate goes by another
  // name.
  EXPECT_EQ(refusal(coordinate_store("latitude", "[4]", "<f8")),
            "Zarr store has no 'longitude' coordinate (the store has: latitude, var)");
  EXPECT_EQ(refusal(coordinate_store("longitude", "[5]", "<f8")),
            "Zarr store has no 'latitude' coordinate (the store has: longitude, var)");
  const std::string both = R"({"shape": [4], "chunks": [4], "dtype": "<f8", "compressor": null, "filters": null,
                               "fill_value": null})";
  // A CF store's "lon" and "lat": one-dimensional, renamed; two-dimensional, a curvilinear grid.
  const std::string plane = R"({"shape": [4, 5], "chunks": [4, 5], "dtype": "<f8", "compressor": null,
                                "filters": null, "fill_value": null})";
  // A store with neither of the expected names. The longitude is looked for first, so it is the
  // one the messages name even though both are missing.
  const auto store_of = [](const std::string& lat, const std::string& lon) {
    return raster::ZarrStoreMeta::from_consolidated(
        json::loads("{\"lat/.zarray\": " + lat + ", \"lon/.zarray\": " + lon + "}").as_object());
  };
  // Renaming is offered because these arrays have one dimension each. With two dimensions, as in
  // the next check, a new name would not help, so the advice changes to regridding.
  EXPECT_EQ(refusal(store_of(both, both)), "Zarr store has no 'longitude' coordinate (the store has: lat, lon); "
                                           "rename it: ds.rename({'lat': 'latitude', 'lon': 'longitude'}).to_zarr(out)");
  EXPECT_EQ(refusal(store_of(plane, plane)),
            "Zarr store has no 'longitude' coordinate (the store has: lat, lon); its 'lon' coordinate has 2 "
            "dimensions, a curvilinear grid, which is not read: regrid it onto a regular latitude and longitude "
            "first");
  EXPECT_EQ(refusal(raster::ZarrStoreMeta::from_consolidated(
                json::loads("{\"latitude/.zarray\": " + both + ", \"longitude/.zarray\": " + both + "}").as_object())),
            "<accepted>");
}

TEST(ZarrStoreMeta, AttributesAsAReaderTakesThem) {
  struct Case {
    std::string attrs;                // the array's ".zattrs"
    std::string fill_value = "null";  // its ".zarray" fill value
    std::vector<double> fills;        // declared_fill_values (NaN as NaN)
    std::string scale_error;          // number_attribute("scale_factor"): "" when it reads
    double scale = 1.0;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An attribute that is absent or null leaves the default of 1.0, and a list of one number counts
  // as that number, while a list of two or a text is refused. The array's own fill value is taken
  // up when "_ARRAY_DIMENSIONS" is present and "_FillValue" is absent or null: 7 is declared in
  // the fourth and fifth rows, but not in the sixth, whose attributes are empty.
  const Case cases[] = {
      {R"({})", "null", {}, "", 1.0},
      {R"({"_FillValue": -9999, "missing_value": [1, 2], "scale_factor": 0.5})", "0", {-9999, 1, 2}, "", 0.5},
      {R"({"_FillValue": "NaN", "scale_factor": [0.25]})", "null", {nan}, "", 0.25},
      // xarray keeps the array's own fill value when no attribute declares one.
      {R"({"_ARRAY_DIMENSIONS": ["time"], "scale_factor": null})", "7", {7}, "", 1.0},
      {R"({"_ARRAY_DIMENSIONS": ["time"], "_FillValue": null})", "7", {7}, "", 1.0},
      {R"({})", "7", {}, "", 1.0},
      {R"({"scale_factor": "2"})", "null", {}, "the 'scale_factor' attribute is not a number"},
      {R"({"scale_factor": [1, 2]})", "null", {}, "the 'scale_factor' attribute is not a number"},
      {R"({"scale_factor": Infinity})", "null", {}, "the 'scale_factor' attribute must be a finite number"},
  };
  for (const Case& c : cases) {
    const std::string doc = R"({"shape": [3], "chunks": [3], "dtype": "<f4", "compressor": null, "filters": null,
                                "fill_value": )" + c.fill_value + "}";
    const auto meta = raster::ZarrStoreMeta::from_consolidated(
        json::loads(R"({"v/.zarray": )" + doc + R"(, "v/.zattrs": )" + c.attrs + "}").as_object());
    const raster::ZarrArrayMeta& a = meta.arrays().at(0);
    const auto fills = raster::declared_fill_values(a);
    // Stops the test when the lengths differ, because the loop below indexes both lists.
    ASSERT_EQ(fills.size(), c.fills.size()) << c.attrs;
    for (std::size_t i = 0; i < fills.size(); ++i)
      EXPECT_TRUE(fills[i].as_double() == c.fills[i] || (fills[i].is_nan() && std::isnan(c.fills[i]))) << c.attrs;
    std::string error;
    try {
      // The default passed in is what the rows without a usable attribute compare equal to. When
      // the call throws, the comparison is skipped and the message is checked after the block.
      EXPECT_EQ(raster::number_attribute(a, "scale_factor", 1.0), c.scale) << c.attrs;
    } catch (const quorlib::ValueError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.scale_error) << c.attrs;
  }
  const auto meta = raster::ZarrStoreMeta::from_consolidated(
      json::loads(R"({"v/.zarray": {"shape": [3], "chunks": [3], "dtype": "<f4", "compressor": null,
                      "filters": null, "fill_value": null},
                      "v/.zattrs": {"units": "K", "calendar": null, "flags": [1, 2]}})")
          .as_object());
  // Text comes back without its quotes, null as an empty string, and a list as its JSON text, so a
  // caller gets a string in each case and cannot tell null from "".
  EXPECT_EQ(raster::attribute_text(meta.arrays().at(0), "units"), "K");
  EXPECT_EQ(raster::attribute_text(meta.arrays().at(0), "calendar"), "");
  EXPECT_EQ(raster::attribute_text(meta.arrays().at(0), "flags"), "[1, 2]");
}

TEST(ZarrStoreMeta, IntegerFillValuesAreKeptExactly) {
  // 2^63 - 1 and 2^53 + 1 are no doubles: the store's integers reach the rule as they are written.
  const auto meta = raster::ZarrStoreMeta::from_consolidated(
      json::loads(R"({"v/.zarray": {"shape": [3], "chunks": [3], "dtype": "<i8", "compressor": null,
                      "filters": null, "fill_value": 9007199254740993},
                      "v/.zattrs": {"_ARRAY_DIMENSIONS": ["time"], "missing_value": [9223372036854775807]}})")
          .as_object());
  const raster::ZarrArrayMeta& a = meta.arrays().at(0);
  const auto fills = raster::declared_fill_values(a);
  // The missing_value comes first and the array's own fill value second. The latter is added
  // although missing_value is declared, since no "_FillValue" is.
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].as_raw<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(fills[1].as_raw<std::int64_t>(), (std::int64_t{1} << 53) + 1);
  EXPECT_EQ(fills[1].as_raw<std::uint64_t>(), (std::uint64_t{1} << 53) + 1);
  // The double next to 2^53 + 1 is 2^53, one less. The fill_value field therefore cannot be used
  // to match 64-bit integers exactly, which is why declared_fill_values carries the integer
  // itself.
  EXPECT_EQ(a.fill_value, 9007199254740992.0);  // the number, as a double holds it
  // 2^64 - 1 is beyond the signed 64-bit range, so the number has to stay unsigned from the JSON
  // parser through to the fill value.
  const auto top = raster::ZarrStoreMeta::from_consolidated(
      json::loads(R"({"v/.zarray": {"shape": [3], "chunks": [3], "dtype": "<u8", "compressor": null,
                      "filters": null, "fill_value": null},
                      "v/.zattrs": {"_FillValue": 18446744073709551615}})")
          .as_object());
  EXPECT_EQ(raster::declared_fill_values(top.arrays().at(0)).at(0).as_raw<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ZarrStoreMeta, UnsignedAttributeReadsTheOtherSignedness) {
  struct Case {
    std::string dtype, fill_value, attrs;
    char read_kind;
    std::vector<std::int64_t> fills;  // as the type read holds them
  };
  // The fill value is reread together with the data: -1 in one signed byte is 255 unsigned, and
  // 40000 in an unsigned short is 40000 - 65536 = -25536 signed. A missing_value is not converted,
  // so -2 stays -2 in the same row where -1 becomes 65535. The texts are matched exactly: "True"
  // with a capital changes nothing.
  const Case cases[] = {
      // As xarray writes bytes of a NetCDF-3 file: the _FillValue is the array's, -1 of the stored type.
      {"|i1", "-1", R"("_Unsigned": "true")", 'u', {255}},
      {"<i2", "-1", R"("_Unsigned": "true", "missing_value": -2)", 'u', {-2, 65535}},  // missing_value keeps its number
      {"|i1", "null", R"("_Unsigned": "true", "_FillValue": -128)", 'u', {128}},
      {"|u1", "255", R"("_Unsigned": "false")", 'i', {-1}},
      {"<u2", "null", R"("_Unsigned": "false", "_FillValue": 40000)", 'i', {40000 - 65536}},
      // Other texts, and _Unsigned on a type that already is so, change nothing.
      {"|i1", "-1", R"("_Unsigned": "True")", 'i', {-1}},
      {"|u1", "7", R"("_Unsigned": "true")", 'u', {7}},
      {"|i1", "-1", "", 'i', {-1}},
  };
  for (const Case& c : cases) {
    // The separating comma is added just when there are further attributes, to keep the JSON valid
    // for the last row.
    const std::string attrs = R"({"_ARRAY_DIMENSIONS": ["time"])" + (c.attrs.empty() ? "" : ", " + c.attrs) + "}";
    const auto meta = raster::ZarrStoreMeta::from_consolidated(
        json::loads(R"({"v/.zarray": {"shape": [3], "chunks": [3], "dtype": ")" + c.dtype +
                    R"(", "compressor": null, "filters": null, "fill_value": )" + c.fill_value +
                    R"(}, "v/.zattrs": )" + attrs + "}")
            .as_object());
    const raster::ZarrArrayMeta& a = meta.arrays().at(0);
    SCOPED_TRACE(c.dtype + " " + c.attrs);
    // Has to hold before the next two lines look inside the optional.
    ASSERT_TRUE(raster::read_type(a).has_value());
    EXPECT_EQ(raster::read_type(a)->kind, c.read_kind);
    // Only the kind changes. The number of bytes stays that of the stored type, or the values
    // would be read at wrong offsets.
    EXPECT_EQ(raster::read_type(a)->size, a.type->size);
    std::vector<std::int64_t> fills;
    // A fill value that has no signed 64-bit form turns into -999999, a number no row expects, so
    // it shows up as a mismatch in the list.
    for (const auto& f : raster::declared_fill_values(a)) fills.push_back(f.as_raw<std::int64_t>().value_or(-999999));
    EXPECT_EQ(fills, c.fills);
  }
}

TEST(ZarrStoreMeta, TheVariableAReaderTakes) {
  const auto meta = raster::ZarrStoreMeta::from_consolidated(store(array_doc("<f4")));
  // With a single data variable the name may be left out. Coordinates do not count as candidates,
  // or this store would already be ambiguous.
  EXPECT_EQ(meta.resolve_variable(std::nullopt), "var");
  EXPECT_EQ(meta.resolve_variable("var"), "var");
  try {
    (void)meta.resolve_variable("t2m");
    // Fails the test if no exception came, since the check of the message sits in the catch block
    // alone.
    ADD_FAILURE() << "accepted";
  } catch (const quorlib::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "Variable 't2m' not in Zarr store; available: ['var']");
  }
  // A second data variable makes an omitted name ambiguous. That is a ValueError, as the request
  // is incomplete, whereas an unknown name above is a KeyError. The message lists the names as
  // 'other', 'var', although var comes first in the store's text.
  const auto two = raster::ZarrStoreMeta::from_consolidated(
      store(array_doc("<f4"), R"(, "other/.zarray": )" + array_doc("<f4")));
  try {
    (void)two.resolve_variable(std::nullopt);
    ADD_FAILURE() << "accepted";
  } catch (const quorlib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Zarr store contains 2 data variables ['other', 'var']; specify zarr_variable in the config.");
  }
}
