// Throughput of the native CPU decoder (core/decoder) for the default model:
// point queries and window queries in points per second, on one thread, on
// three and on every thread, beside the bare field forward of the core on the same
// weights, and the expansion of packed weights. bench_decoder.py measures the
// same queries through the Python extension.
#include <benchmark/benchmark.h>

#include "default_model.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <vector>

#include "decoder/cpu_decoder.hpp"
#include "field/field.hpp"
#include "common/thread_pool.hpp"
#include "quant/weight_recipe.hpp"
#include "quant/weights_section.hpp"

namespace qd = quorlib::decoder;
namespace quant = quorlib::quant;

namespace {

// 2^18 = 262144 points per call, which is also 512 x 512, so point and window queries fill the
// same output buffer.
constexpr std::int64_t kRows = std::int64_t{1} << 18;

// Shared by all the benchmarks here. The decoder is declared first because the constructor body
// sizes the buffers from it.
struct Fixture {
  qd::CpuDecoder decoder{bench::kDefaultModel};
  std::vector<float> weights;
  std::vector<float> coords;
  std::vector<float> out;
  quant::EncodedWeights packed;
  quant::WeightRecipe recipe;

  Fixture() {
    weights.resize(decoder.n_params());
    coords.resize(3 * kRows);
    // The random values must be in place before load_weights and the encoding below, which both
    // read them.
    bench::fill_random(weights, coords);
    out.resize(static_cast<std::size_t>(kRows) * static_cast<std::size_t>(decoder.output_dim()));
    decoder.load_weights(weights);

    // The flat weight vector holds the grid tables first and the decoder network last: with 100
    // parameters, 30 of them in the network, the split falls at 70.
    const std::size_t grid = decoder.n_params() - decoder.layout().decoder().n_params();
    const std::vector<quant::WeightComponent> comps{{"spatial", std::span(weights).first(grid)},
                                                 {"decoder", std::span(weights).subspan(grid)}};
    packed = quant::encode_weights_payload(comps, 8);
    // The int8 segment takes its size and scale from the encoding just made, so this must follow
    // it; the float16 segment has scale 1.
    const std::vector<quant::SegmentInfo> infos{{packed.sizes[0], packed.scales[0], quant::WeightKind::int8},
                                             {packed.decoder_size, 1.0, quant::WeightKind::float16}};
    recipe = quant::build_weight_recipe(infos, packed.payload.size());
  }
};

// Built on the first call, which each benchmark makes before its loop, so setup stays out of the
// timings.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The library multiplies the value by the iterations and divides by the elapsed time: 262144 rows
// at 10 ms per iteration give about 26.2 million points/s.
void points_per_second(benchmark::State& state, std::int64_t rows) {
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CoreFieldForward(benchmark::State& state) {
  Fixture& f = fixture();
  // Lives outside the loop so that iterations reuse it; options holds a pointer to it.
  quorlib::field::Workspace workspace;
  const quorlib::field::RunOptions options{static_cast<int>(state.range(0)), quorlib::field::KernelChoice::best,
                                           &workspace};
  for (auto _ : state) {
    quorlib::field::forward(f.decoder.layout(), f.weights, f.coords, f.out, options);
    benchmark::DoNotOptimize(f.out.data());
  }
  points_per_second(state, kRows);
}

void BM_DecoderForward(benchmark::State& state) {
  Fixture& f = fixture();
  // The decoder is shared and keeps the setting of an earlier run, so the count is set each time.
  f.decoder.set_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    f.decoder.forward(f.coords, f.out);
    benchmark::DoNotOptimize(f.out.data());
  }
  points_per_second(state, kRows);
}

void BM_DecoderForwardWindow(benchmark::State& state) {
  Fixture& f = fixture();
  f.decoder.set_threads(static_cast<int>(state.range(0)));
  const qd::WindowQuery q{0, 0, 512.0, 512.0, 512, kRows, 0.5};
  for (auto _ : state) {
    f.decoder.forward_window(q, f.out);
    benchmark::DoNotOptimize(f.out.data());
  }
  points_per_second(state, kRows);
}

// Two decoders on the same weights, each used by one thread.
void BM_DecodersAtOnce(benchmark::State& state) {
  Fixture& f = fixture();
  const int threads = quorlib::threads::hardware_threads();
  f.decoder.set_threads(threads);
  // Static because the library may call this function several times, for both arguments and to
  // find the iteration count.
  static std::unique_ptr<qd::CpuDecoder> second;
  // A separate output, since both decoders write at once; the coordinates are only read.
  static std::vector<float> second_out;
  if (!second) {
    second = std::make_unique<qd::CpuDecoder>(bench::kDefaultModel);
    second->load_weights(f.weights);
    second_out.resize(f.out.size());
  }
  second->set_threads(threads);
  const bool two = state.range(0) == 2;
  using Clock = std::chrono::steady_clock;
  const auto timed = [](qd::CpuDecoder& d, const std::vector<float>& coords, std::vector<float>& out) {
    const auto t0 = Clock::now();
    d.forward(coords, out);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  double slowest = 0;
  for (auto _ : state) {
    if (two) {
      // The async policy forces a new thread; a deferred call would run only at get(), after the
      // first decoder had finished.
      auto other = std::async(std::launch::async, [&] { return timed(*second, f.coords, second_out); });
      const double mine = timed(f.decoder, f.coords, f.out);
      // A round lasts as long as its slower decoder: 12 and 15 ms add 15.
      slowest += std::max(mine, other.get());
    } else {
      slowest += timed(f.decoder, f.coords, f.out);
    }
    benchmark::DoNotOptimize(f.out.data());
  }
  state.counters["slowest ms"] = benchmark::Counter(slowest, benchmark::Counter::kAvgIterations);
  // With two decoders an iteration computes 524288 points, so the rate doubles only if neither
  // slows the other.
  state.counters["points/s"] = benchmark::Counter(static_cast<double>(kRows * state.range(0)),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecoderLoadPacked(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.decoder.load_weight_packing(f.packed.payload, f.recipe.fields));
  state.counters["weights/s"] = benchmark::Counter(static_cast<double>(f.decoder.n_params()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// The guards avoid duplicate runs: 1 hardware thread gives 1; 3 give 1 and 3; 8 give 1, 3 and 8.
void thread_args(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  if (quorlib::threads::hardware_threads() > 3) b->Arg(3);
  if (quorlib::threads::hardware_threads() > 1) b->Arg(quorlib::threads::hardware_threads());
  // Wall time, because CPU time would by default count only the calling thread and miss work done
  // on others.
  b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CoreFieldForward)->Apply(thread_args);
BENCHMARK(BM_DecoderForward)->Apply(thread_args);
BENCHMARK(BM_DecoderForwardWindow)->Apply(thread_args);
BENCHMARK(BM_DecodersAtOnce)->ArgName("decoders")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderLoadPacked)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
