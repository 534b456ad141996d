// Decoding a Zarr array's chunks: the bytes each stage of its filter chain
// takes for one chunk, and the bounds every stage is held to while a chunk
// is decoded.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "json/json.hpp"
#include "raster/zarr_chunks.hpp"
#include "raster/zarr_store.hpp"

namespace json = quorlib::json;
namespace raster = quorlib::raster;

namespace {

// The ".zarray" document of an 8 x 8 chunked array of `dtype`.
std::string zarray(const std::string& dtype, const std::string& filters, const std::string& compressor = "null") {
  return R"({"zarr_format": 2, "shape": [2, 8, 8], "chunks": [1, 8, 8], "dtype": ")" + dtype +
         R"(", "compressor": )" + compressor + R"(, "filters": )" + filters + R"(, "fill_value": null, "order": "C"})";
}

raster::ZarrChunkCodec chunk_codec(const std::string& doc) {
  const json::Value meta = json::loads(R"({"v/.zarray": )" + doc + "}");
  const auto store = raster::ZarrStoreMeta::from_consolidated(meta.as_object());
  const raster::ZarrArrayMeta& a = store.arrays().at(0);
  a.check_decodable();
  return raster::zarr_chunk_codec(a, meta.as_object().find("v/.zarray")->as_object());
}

}  // namespace

TEST(ZarrChunkCodec, OrdinaryChainsTakeTheBytesTheirTypesGive) {
  struct Case {
    const char* dtype;
    const char* filters;
    std::vector<std::size_t> stages;  // one chunk before each filter, then stored
  };
  const Case cases[] = {
      {"<f4", "null", {256}},
      {"<f4", R"([{"id": "astype", "encode_dtype": "<f8", "decode_dtype": "<f4"}])", {256, 512}},
      {"<f8", R"([{"id": "astype", "encode_dtype": "<f4", "decode_dtype": "<f8"}])", {512, 256}},
      {"<f4", R"([{"id": "astype", "encode_dtype": "<f4", "decode_dtype": "=f4"}])", {256, 256}},
      {"<i8", R"([{"id": "delta", "dtype": "<i8"}])", {512, 512}},
      {"<f4", R"([{"id": "delta", "dtype": "<f4", "astype": "<f8"}, {"id": "crc32"}])", {256, 512, 516}},
      {"<f8", R"([{"id": "fixedscaleoffset", "offset": 1, "scale": 10, "dtype": "<f8", "astype": "|u1"}])", {512, 64}},
      {"<f4", R"([{"id": "quantize", "digits": 3, "dtype": "<f4", "astype": "<f4"}, {"id": "bitround", "keepbits": 9},
                  {"id": "shuffle", "elementsize": 4}, {"id": "adler32"}])",
       {256, 256, 256, 256, 260}},
      {"|b1", R"([{"id": "packbits"}])", {64, 9}},
      {"|b1", R"([{"id": "packbits"}, {"id": "astype", "encode_dtype": "|b1", "decode_dtype": "|u1"},
                  {"id": "packbits"}])",
       {64, 9, 9, 3}},
      {">i2", R"([{"id": "delta", "dtype": ">i2", "astype": ">i4"}, {"id": "fletcher32"}])", {128, 256, 260}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dtype) + " " + c.filters);
    const raster::ZarrChunkCodec codec = chunk_codec(zarray(c.dtype, c.filters));
    EXPECT_EQ(codec.stages, c.stages);
    EXPECT_EQ(codec.bound, c.stages.back());
  }
}

namespace {

// A filter decoder that produces `sizes[index]` zero bytes (or what the filter's
// types give, for -1) and records the filters it ran.
struct FakeFilters {
  const raster::ZarrChunkCodec* codec = nullptr;
  std::vector<long long> sizes;
  std::vector<std::size_t> ran;
  std::size_t operator()(std::size_t index, std::span<const std::byte> encoded, const quorlib::codec::ByteSink& sink) {
    ran.push_back(index);
    const long long n = sizes.at(index) >= 0 ? sizes[index] : codec->filters.at(index).decoded_size(encoded);
    const std::span<std::byte> out = sink(static_cast<std::size_t>(n));
    std::fill(out.begin(), out.end(), std::byte{0});
    return out.size();
  }
};

}  // namespace

TEST(ZarrChunkCodec, EveryFilterIsHeldToItsStageOfOneChunk) {
  const std::string packed = R"([{"id": "packbits"}, {"id": "astype", "encode_dtype": "|b1", "decode_dtype": "|u1"},
                                 {"id": "packbits"}])";
  struct Case {
    std::string doc;
    std::vector<std::byte> stored;
    std::vector<long long> sizes;  // what each fake filter gives; -1: what its types give
    std::vector<std::size_t> ran;  // the filters run, in order
    std::string error;             // "" when decoded (then to the declared chunk)
  };
  const auto bytes = [](std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int b : v) out.push_back(static_cast<std::byte>(b));
    return out;
  };
  const Case cases[] = {
      // Stored as its types encode it: three bytes, the last filter's padding 7.
      {zarray("|b1", packed), bytes({7, 0xff, 0x01}), {-1, -1, -1}, {2, 1, 0}, ""},
      // The same bytes claiming no padding unpack to more than the 9 bytes
      // the packed chunk takes: refused before the filter runs.
      {zarray("|b1", packed), bytes({0, 0xff, 0x01}), {-1, -1, -1}, {},
       "Zarr array 'v' chunk '0.0.0' decodes at filter 3 (packbits) to more than the 9 bytes of one chunk; refusing "
       "to decode it."},
      // Stored without a compressor, one byte beyond the stored form.
      {zarray("|b1", packed), bytes({7, 0xff, 0x01, 0}), {-1, -1, -1}, {},
       "Zarr array 'v' chunk '0.0.0' holds more than the 3 bytes of one chunk; refusing to decode it."},
      // A filter that gives more than its types say is stopped at its stage.
      {zarray("<f4", R"([{"id": "delta", "dtype": "<f4", "astype": "<f8"}])"), std::vector<std::byte>(512),
       {257}, {0},
       "Zarr array 'v' chunk '0.0.0' decodes at filter 1 (delta) to more than the 256 bytes of one chunk; refusing "
       "to decode it."},
      {zarray("<f4", R"([{"id": "delta", "dtype": "<f4", "astype": "<f8"}])"), std::vector<std::byte>(512), {-1},
       {0}, ""},
      {zarray("<f4", R"([{"id": "crc32"}])"), std::vector<std::byte>(260), {-1}, {0}, ""},
      {zarray("<f4", R"([{"id": "crc32"}])"), std::vector<std::byte>(261), {-1}, {},
       "Zarr array 'v' chunk '0.0.0' holds more than the 260 bytes of one chunk; refusing to decode it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const raster::ZarrChunkCodec codec = chunk_codec(c.doc);
    FakeFilters filters{&codec, c.sizes, {}};
    std::vector<std::byte> out;
    std::string got;
    try {
      const std::size_t n = raster::decode_zarr_chunk(
          codec, "0.0.0", c.stored,
          [&out](std::size_t size) {
            out.resize(size);
            return std::span<std::byte>(out);
          },
          std::ref(filters));
      EXPECT_EQ(n, codec.stages.front());
      EXPECT_EQ(out.size(), codec.stages.front());
    } catch (const quorlib::ValueError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error);
    EXPECT_EQ(filters.ran, c.ran);
  }
}

namespace {

raster::ZarrArrayMeta array_of(const std::string& shape, const std::string& chunks, const std::string& extra = "") {
  const std::string doc = R"({"zarr_format": 2, "shape": )" + shape + R"(, "chunks": )" + chunks +
                          R"(, "dtype": "<u2", "compressor": null, "filters": null, "fill_value": null)" + extra + "}";
  const auto store = raster::ZarrStoreMeta::from_consolidated(json::loads(R"({"v/.zarray": )" + doc + "}").as_object());
  return store.arrays().at(0);
}

// A decoded chunk of `count` two-byte values numbered from 1 (the value at each position tells where it came from).
std::vector<std::byte> numbered(std::size_t count) {
  std::vector<std::byte> out(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = static_cast<std::byte>((i + 1) & 0xff);
    out[2 * i + 1] = static_cast<std::byte>((i + 1) >> 8);
  }
  return out;
}

}  // namespace

TEST(ZarrChunkParts, AnEdgeChunkMuchLargerThanItsPartIsKeptAsThatPartAndRestoredInPlace) {
  // Chunk `key` of each array, decoded, kept and restored into a zeroed chunk: the values inside the array come
  // back where they were (in the chunk's own order), zeros elsewhere; a chunk at most kEdgeChunkRatio times its
  // part is decoded again instead.
  struct Case {
    const char *name, *shape, *chunks, *order, *key;
    bool any, kept;
    std::vector<std::size_t> inside;  // positions of the chunk inside the array
    std::string separator = "";
  };
  const std::vector<Case> cases{
      {"time cut", "[2, 2, 2]", "[10, 2, 2]", "C", "0.0.0", true, true, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"window of a frame", "[1, 2, 3]", "[1, 8, 8]", "C", "0.0.0", true, true, {0, 1, 2, 8, 9, 10}},
      {"window, column-major", "[1, 2, 3]", "[1, 8, 8]", "F", "0.0.0", true, true, {0, 1, 8, 9, 16, 17}},
      {"second chunk of a row", "[1, 2, 9]", "[1, 2, 8]", "C", "0.0.1", true, true, {0, 8}},
      {"a full chunk of the same array", "[1, 2, 9]", "[1, 2, 8]", "C", "0.0.0", true, false, {}},
      {"four times its part", "[1, 2, 5]", "[1, 2, 4]", "C", "0.0.1", false, false, {}},
      {"an edge chunk half full", "[1, 2, 6]", "[1, 2, 4]", "C", "0.0.1", false, false, {}},
      {"nested keys", "[2, 2, 2]", "[10, 2, 2]", "C", "0/0/0", true, true, {0, 1, 2, 3, 4, 5, 6, 7}, "/"},
      {"a key outside the grid", "[2, 2, 2]", "[10, 2, 2]", "C", "1.0.0", true, false, {}},
      {"a key of another form", "[2, 2, 2]", "[10, 2, 2]", "C", "0.0", true, false, {}},
      {"a key with a leading zero", "[2, 2, 2]", "[10, 2, 2]", "C", "00.0.0", true, false, {}},
      {"one dimension", "[3]", "[100]", "C", "0", true, true, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string extra = c.separator.empty() ? "" : R"(, "dimension_separator": ")" + c.separator + "\"";
    raster::ZarrChunkParts parts(array_of(c.shape, c.chunks, extra), c.order[0]);
    EXPECT_EQ(parts.any(), c.any);
    const std::vector<std::byte> chunk = numbered(parts.chunk_bytes() / 2);
    EXPECT_FALSE(parts.holds(c.key));
    parts.keep(c.key, chunk);
    EXPECT_EQ(parts.holds(c.key), c.kept);
    std::vector<std::byte> back(parts.chunk_bytes());
    EXPECT_EQ(parts.restore(c.key, back), c.kept);
    if (!c.kept) {
      EXPECT_EQ(back, std::vector<std::byte>(parts.chunk_bytes()));
      EXPECT_EQ(parts.kept_bytes(), 0);
      continue;
    }
    std::vector<std::byte> want(parts.chunk_bytes());
    for (const std::size_t i : c.inside) {
      want[2 * i] = chunk[2 * i];
      want[2 * i + 1] = chunk[2 * i + 1];
    }
    EXPECT_EQ(back, want);
    EXPECT_EQ(parts.kept_bytes(), static_cast<std::int64_t>(c.inside.size() * 2));
    std::vector<std::byte> wrong(parts.chunk_bytes() + 2);
    EXPECT_THROW(parts.restore(c.key, wrong), quorlib::ValueError);
  }
  // A chunk of another size is left alone, and so is an order other than C and F.
  raster::ZarrChunkParts parts(array_of("[2, 2, 2]", "[10, 2, 2]"), 'C');
  parts.keep("0.0.0", numbered(3));
  EXPECT_FALSE(parts.holds("0.0.0"));
  EXPECT_THROW(raster::ZarrChunkParts(array_of("[2, 2, 2]", "[10, 2, 2]"), 'K'), quorlib::ValueError);
}

TEST(ZarrChunkParts, ThePartsKeptStayWithinTheArraysBytesAndTheirBound) {
  // 10 x 5000 x 1000 two-byte values (95.4 MiB) in chunks of 1 x 4096 x 8192 (64 MiB): each frame's two chunks
  // hold 4096 x 1000 and 904 x 1000 of their values; the parts kept stop at kMaxEdgePartBytes (64 MiB).
  raster::ZarrChunkParts parts(array_of("[10, 5000, 1000]", "[1, 4096, 8192]"), 'C');
  ASSERT_TRUE(parts.any());
  const std::vector<std::byte> chunk(parts.chunk_bytes());
  std::int64_t want = 0;
  for (int t = 0; t < 10; ++t)
    for (int r = 0; r < 2; ++r) {
      const std::string key = std::to_string(t) + "." + std::to_string(r) + ".0";
      const std::int64_t part = (r == 0 ? 4096 : 904) * 1000 * 2;
      const bool fits = want + part <= raster::ZarrChunkParts::kMaxEdgePartBytes;
      if (fits) want += part;
      parts.keep(key, chunk);
      EXPECT_EQ(parts.holds(key), fits) << key;
    }
  EXPECT_EQ(parts.kept_bytes(), want);
  EXPECT_GT(want, 0);
  // A small array bounds them by its own bytes: all of it is kept.
  raster::ZarrChunkParts small(array_of("[3, 8, 8]", "[1, 4096, 4096]"), 'C');
  const std::vector<std::byte> big(small.chunk_bytes());
  for (const char* key : {"0.0.0", "1.0.0", "2.0.0"}) small.keep(key, big);
  EXPECT_EQ(small.kept_bytes(), 3 * 8 * 8 * 2);
}
