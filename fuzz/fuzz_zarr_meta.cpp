// libFuzzer target: the checks of a Zarr store's consolidated metadata, from
// the text of a hostile .zmetadata document, then the questions the Zarr
// source asks of a store that reads: may each array be decoded, what does one
// of its chunks cost at each stage of its filters, how many chunks cover a
// frame and which of them a read takes, do its coordinates fit the grid and
// in which windows they are read. Only the core's own errors may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "raster/zarr_chunks.hpp"
#include "raster/zarr_store.hpp"
#include "json/json.hpp"

namespace json = quorlib::json;
namespace raster = quorlib::raster;

namespace {

template <class F>
void expect_typed_errors(F&& f) {
  try {
    f();
  } catch (const quorlib::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value doc;
  try {
    doc = json::loads(text);
  } catch (const quorlib::Error&) {
    return 0;
  }
  if (!doc.is_object()) return 0;
  const json::Object& top = doc.as_object();
  const json::Value* metadata = top.find("metadata");
  if (metadata != nullptr && !metadata->is_object()) return 0;
  raster::ZarrStoreMeta store;
  try {
    store = raster::ZarrStoreMeta::from_consolidated(metadata ? metadata->as_object() : top);
  } catch (const quorlib::Error&) {
    return 0;
  }
  for (const std::string& name : store.data_variables()) {
    const raster::ZarrArrayMeta* array = store.find(name);
    if (array == nullptr || !array->root_level()) std::abort();
  }
  std::vector<double> axis;
  for (const raster::ZarrArrayMeta& array : store.arrays()) {
    (void)raster::dtype_kind(array.dtype);
    (void)raster::dtype_item_size(array.dtype);
    if (array.root_level() && store.find(array.name) != &array) std::abort();
    expect_typed_errors([&] { array.check_decodable(); });
    expect_typed_errors([&] { (void)raster::check_chunks(array); });
    expect_typed_errors([&] { raster::check_chunk_count(array); });
    // The bytes of each stage of a decodable array's filters: decoding what a
    // filter encodes one chunk to gives back at most that chunk (packed bits
    // up to seven bytes more when their padding count is not given).
    expect_typed_errors([&] {
      array.check_decodable();
      (void)raster::check_chunks(array);
      const json::Object& docs = metadata ? metadata->as_object() : top;
      const json::Value* zarray = docs.find(array.name.empty() ? std::string(".zarray") : array.name + "/.zarray");
      const raster::ZarrChunkCodec codec = raster::zarr_chunk_codec(array, zarray->as_object());
      if (codec.stages.size() != codec.filters.size() + 1 || codec.bound != codec.stages.back()) std::abort();
      for (std::size_t i = 0; i < codec.filters.size(); ++i) {
        if (codec.stages[i + 1] > (std::size_t{1} << 20)) break;
        const std::vector<std::byte> encoded(codec.stages[i + 1]);
        const std::int64_t decoded = codec.filters[i].decoded_size(encoded);
        if (decoded < 0 || decoded > static_cast<std::int64_t>(codec.stages[i]) + 7) std::abort();
      }
    });
    // The parts of edge chunks over keys taken from the document: a part is
    // kept only for a key of the chunk grid, restored where it came from,
    // and the parts together stay within their bound.
    expect_typed_errors([&] {
      raster::ZarrChunkParts parts(array, 'C');
      if (parts.chunk_bytes() > (std::size_t{1} << 20)) return;
      std::vector<std::string> keys(array.dims);
      keys.push_back("0.0.0");
      keys.push_back("0/0/1");
      keys.push_back("0");
      std::vector<std::byte> chunk(parts.chunk_bytes());
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::byte>(i * 131 + 7);
      for (const std::string& key : keys) {
        parts.keep(key, chunk);
        std::vector<std::byte> back(parts.chunk_bytes());
        if (parts.restore(key, back) != parts.holds(key)) std::abort();
        for (std::size_t i = 0; i < back.size(); ++i)
          if (back[i] != std::byte{0} && back[i] != chunk[i]) std::abort();
      }
      if (parts.kept_bytes() > raster::ZarrChunkParts::kMaxEdgePartBytes) std::abort();
    });
    // The stored-chunk index over keys taken from the document, and the plan
    // of a whole frame: bounded by the chunk count check.
    expect_typed_errors([&] {
      std::vector<std::string> keys(array.dims);
      keys.push_back("0.0.0");
      keys.push_back("0/0/1");
      const auto index = raster::ZarrChunkIndex::from_keys(array, keys);
      if (index.stored_chunks() > keys.size()) std::abort();
      const auto plan = index.plan(0, 0, array.shape[1], 0, array.shape[2]);
      if (plan.stored > plan.chunks || plan.runs.size() > static_cast<std::size_t>(plan.stored)) std::abort();
    });
    for (std::int64_t n : array.shape) axis.push_back(static_cast<double>(n));
    if (array.fill_value) axis.push_back(*array.fill_value);
  }
  // The coordinates a reader of each three-dimensional variable takes, and
  // the windows it reads them in: bounded by the chunk count check.
  for (const std::string& name : store.data_variables()) {
    const raster::ZarrArrayMeta& var = *store.find(name);
    if (var.shape.size() != 3) continue;
    for (const char* axis_name : {"time", "latitude", "longitude"}) {
      expect_typed_errors([&] {
        (void)raster::dimension_length(var, axis_name, 0);
        const raster::ZarrArrayMeta& c = std::string_view(axis_name) == "time"
                                             ? raster::time_coordinate_meta(store, var)
                                             : raster::grid_coordinate_meta(store, var, axis_name);
        const auto windows = raster::coordinate_windows(c);
        std::int64_t next = 0;
        for (const auto& w : windows) {
          if (w.first != next || w.last <= w.first) std::abort();
          next = w.last;
        }
        if (next != c.shape[0] || raster::coordinate_read_bytes(c) < c.shape[0] * 8) std::abort();
      });
    }
  }
  if (!axis.empty()) {
    const auto count = static_cast<std::int64_t>(axis.size());
    (void)raster::latitudes_ascend(axis);
    expect_typed_errors([&] { raster::check_grid_coordinate(axis, count, "lat", false); });
    expect_typed_errors([&] { raster::check_grid_coordinate(axis, count - 1, "lon", true); });
    expect_typed_errors([&] { (void)raster::latlon_grid(axis, axis); });
  }
  return 0;
}
