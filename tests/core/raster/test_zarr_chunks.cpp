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
