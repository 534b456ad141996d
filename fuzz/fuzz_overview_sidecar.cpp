// libFuzzer target: the overview sidecar reader, as the viewer runs it on
// every open. The first six bytes give the container's image (rows and
// columns, 1..65536 each, two bytes each little-endian) and band count (1..16,
// then one spare byte); the rest is the "overview.tif" entry. Only the core's
// own errors may escape, and a sidecar that reads must have the size the
// checks allowed: whatever the file declares, the reader never costs more
// than the file (times deflate's ratio) or the budget set here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/errors.hpp"
#include "overview/preview.hpp"

namespace ov = quorlib::overview;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Well below the fuzzer's RSS limit: GDAL's block cache and the reader's
  // own budget.
  ::setenv("QUORLIB_MEMORY_BUDGET", "134217728", 1);
  ::setenv("GDAL_CACHEMAX", "32", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const ov::CubeShape cube{1 + (data[0] | data[1] << 8), 1 + (data[2] | data[3] << 8), 1 + data[4] % 16};
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data + 6), size - 6);
  try {
    const ov::Image img = ov::decode_geotiff(file, cube);
    if (!ov::is_overview_size(cube.height, cube.width, img.rows, img.cols) || img.bands != cube.bands ||
        img.values.size() != static_cast<std::size_t>(img.rows * img.cols * img.bands))
      std::abort();
  } catch (const quorlib::Error&) {
  }
  return 0;
}
