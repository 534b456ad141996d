// Throughput of the native encoder's data preparation on a cube of 10^8
// values (25 frames of 2000 x 2000 pixels, one band, 5 % nodata), beside a
// plain copy of the same bytes:
//
//   MemoryCopy             memcpy of the float32 cube
//   PrepareValues          nodata zeroing, band statistics and normalisation
//                          in place (the preparation's two passes)
//   PrepareAndPack2x2      the same, then 2 x 2 block packing into float16
//                          targets, the coordinate cache and the time table
//   ScaleFrames            the streaming source's per-frame arithmetic,
//                          int16 frames to float16 training values
//
// items_per_second counts cube values. The worker count is the one
// preparation would use: min(8, processors, rows / 10^6); "/threads:1" runs
// the passes on one thread.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "encoder/frame_transform.hpp"
#include "encoder/prepare.hpp"
#include "common/thread_pool.hpp"

namespace enc = quorlib::encoder;
namespace threads = quorlib::threads;

namespace {

constexpr enc::CubeDims kDims{25, 2000, 2000, 1};

struct Cube {
  std::vector<float> values;
  std::vector<std::uint8_t> nodata;

  Cube() : values(static_cast<std::size_t>(kDims.values())), nodata(static_cast<std::size_t>(kDims.pixels())) {
    std::mt19937_64 rng(1);
    for (auto& v : values) v = static_cast<float>(rng() % 10000) * 0.1f;
    for (auto& n : nodata) n = rng() % 20 == 0;
  }
};

Cube& cube() {
  static Cube c;
  return c;
}

int workers_for(const benchmark::State& state) {
  return state.range(0) == 1 ? 1 : enc::prep_worker_count(kDims.pixels(), threads::machine_threads(8));
}

void report(benchmark::State& state, int workers) {
  state.SetItemsProcessed(state.iterations() * kDims.values());
  state.SetBytesProcessed(state.iterations() * kDims.values() * static_cast<std::int64_t>(sizeof(float)));
  state.counters["workers"] = workers;
}

void MemoryCopy(benchmark::State& state) {
  const auto& src = cube().values;
  std::vector<float> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  report(state, 1);
}

// Preparation is idempotent in cost: running it again on its own output does
// the same work, so the cube is prepared once per iteration without a refill.
void PrepareValues(benchmark::State& state) {
  Cube& c = cube();
  std::vector<float> values = c.values;
  std::vector<std::uint8_t> valid(c.nodata.size());
  enc::ValuePrepOptions opt;
  opt.workers = workers_for(state);
  for (auto _ : state) {
    auto r = enc::prepare_values(std::span<float>(values), kDims, c.nodata, valid, opt);
    benchmark::DoNotOptimize(r);
  }
  report(state, opt.workers);
}

void PrepareAndPack2x2(benchmark::State& state) {
  Cube& c = cube();
  std::vector<float> values = c.values;
  std::vector<std::uint8_t> valid(c.nodata.size());
  const auto grid = enc::block_grid(kDims.height, kDims.width, 2, 2);
  const std::int64_t rows = kDims.frames * grid.cells();
  std::vector<quorlib::Half> packed(static_cast<std::size_t>(rows * grid.row_width(kDims.bands)));
  std::vector<std::uint8_t> row_mask(static_cast<std::size_t>(rows));
  std::vector<float> coords(static_cast<std::size_t>(grid.cells() * 2));
  const std::vector<double> t_norms(static_cast<std::size_t>(kDims.frames), 0.5);
  enc::ValuePrepOptions opt;
  opt.workers = workers_for(state);
  for (auto _ : state) {
    auto r = enc::prepare_values(std::span<float>(values), kDims, c.nodata, valid, opt);
    enc::pack_blocks(std::span<const float>(values), kDims, grid, valid, std::span<quorlib::Half>(packed), row_mask,
                     opt.workers);
    enc::fill_coordinate_cache(grid.grid_h, grid.grid_w, coords);
    auto lut = enc::time_table(t_norms);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(lut.data());
  }
  report(state, opt.workers);
}

void ScaleFrames(benchmark::State& state) {
  std::vector<std::int16_t> slab(static_cast<std::size_t>(kDims.values()));
  std::mt19937_64 rng(2);
  for (auto& v : slab) v = static_cast<std::int16_t>(rng() % 30000);
  std::vector<std::int64_t> order(static_cast<std::size_t>(kDims.frames));
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::int64_t>(k);
  std::vector<quorlib::Half> out(slab.size());
  enc::FrameScaling sc;
  sc.scale_factor = 0.01;
  sc.add_offset = 250.0;
  sc.vmin = 200.0;
  sc.vmax = 500.0;
  const int workers = workers_for(state);
  for (auto _ : state) {
    enc::scale_frames(std::span<const std::int16_t>(slab), kDims.height, kDims.width, order, sc,
                      std::span<quorlib::Half>(out), workers);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, workers);
}

}  // namespace

BENCHMARK(MemoryCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PrepareValues)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PrepareAndPack2x2)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ScaleFrames)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
