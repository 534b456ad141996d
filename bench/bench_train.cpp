// One training step of the native trainer (core/trainer) on the default
// model: forward, loss gradient, backward and the Adam update, on one thread
// and on every thread, in samples per second and as a share of the measured
// FMA peak (counting the forward and backward FLOPs), with the share of the
// step that the Adam update takes. When built with the embedded interpreter
// it also times the same step in LibTorch on the CPU: QRVANetworkTorch's
// forward, autograd backward of the mean squared error and torch.optim.Adam,
// on the same weights, batch and targets.
#include <benchmark/benchmark.h>

#include "default_model.hpp"
#include "fma_peak.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "field/field.hpp"
#include "common/thread_pool.hpp"
#include "nn/optimizers/adam.hpp"
#include "trainer/trainer.hpp"

#if defined(QUORLIB_BENCH_EMBED_PYTHON)
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#endif

namespace qf = quorlib::field;
namespace tr = quorlib::trainer;
namespace threads = quorlib::threads;

namespace {

// The inputs of one batch size, shared by the native and the LibTorch benchmark so that both start
// from the same data. coords holds 3 floats per row and targets output_dim() floats per row.
struct Fixture {
  std::size_t rows;
  tr::TrainerConfig config;
  std::vector<float> weights, coords, targets;

  explicit Fixture(std::size_t n) : rows(n) {
    config.field = bench::default_field_config();
    const qf::FieldLayout layout(config.field);
    weights.resize(layout.n_params());
    coords.resize(3 * rows);
    // Both vectors must be sized before this call, which fills them in place. The weights are
    // drawn first from one seeded stream, so both batch sizes get the same weights.
    bench::fill_random(weights, coords);
    targets.resize(rows * static_cast<std::size_t>(layout.output_dim()));
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& t : targets) t = u(gen);
  }
};

// Both fixtures are built the first time their declarations are reached, whichever size is asked
// for, and live until the program ends. A size other than 2^16 gets the 2^19 batch, so a new batch
// size needs a fixture here as well.
Fixture& fixture(std::size_t rows) {
  static Fixture small(std::size_t{1} << 16);
  static Fixture large(std::size_t{1} << 19);
  return rows == small.rows ? small : large;
}

// Forward, then the decoder's input and weight gradients (2 x its MACs) and
// the scatter of the feature gradients; the Adam update is not counted.
double step_flops(const qf::FieldLayout& layout) {
  const qf::RowCost c = qf::row_cost(layout);
  // A MAC counts as two FLOPs. With M decoder MACs and E encoding MACs the sum is 6M + 4E: M = 10
  // and E = 5 give 30 forward and 50 backward, 80 together.
  return 2.0 * static_cast<double>(c.mlp_macs + c.encode_macs) +
         2.0 * static_cast<double>(2 * c.mlp_macs + c.encode_macs);
}

// Peaks in FLOP/s. main must set both before the benchmarks run, because measure divides by them.
double g_peak_one = 0;
double g_peak_all = 0;

// Runs body once per iteration and returns the mean seconds of one step, which BM_TrainStep needs
// for the Adam share. The clock spans the whole loop, so setup belongs before the call.
template <class Body>
double measure(benchmark::State& state, const qf::FieldLayout& layout, std::size_t rows, Body&& body) {
  const int threads = static_cast<int>(state.range(0));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double samples = static_cast<double>(rows) * static_cast<double>(state.iterations());
  const double flops = samples * step_flops(layout) / seconds;
  state.counters["samples/s"] = samples / seconds;
  state.counters["GFLOP/s"] = flops * 1e-9;
  // The second peak was measured on hardware_threads() threads, so the thread argument must be 1
  // or that count for the share to mean anything. A rate of 30 GFLOP/s against a peak of 100 shows
  // as 30.
  state.counters["peak%"] = 100.0 * flops / (threads == 1 ? g_peak_one : g_peak_all);
  return seconds / static_cast<double>(state.iterations());
}

void BM_TrainStep(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(1)));
  tr::NativeTrainer trainer(f.config, tr::Device::cpu);
  trainer.set_thread_count(static_cast<int>(state.range(0)));
  trainer.set_weights(f.weights);
  const quorlib::nn::TargetView targets{std::span<const float>(f.targets)};
  const double per_step = measure(state, trainer.layout(), f.rows, [&] {
    // DoNotOptimize keeps the step's result in use, so the compiler cannot drop the work as dead.
    benchmark::DoNotOptimize(trainer.train_step(f.coords, targets, 1e-3f, false));
  });
  // The Adam update alone, on a buffer of the same size and thread count.
  quorlib::nn::Adam adam;
  adam.reset(f.weights.size());
  // The update works on a copy, so the shared fixture keeps its starting weights for later runs.
  std::vector<float> params = f.weights, grads(f.weights.size(), 1e-3f);
  // One step before the clock starts keeps first-use costs out of the average.
  adam.step(params, grads, 1e-3f, static_cast<int>(state.range(0)));
  constexpr int kAdamSteps = 5;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kAdamSteps; ++i) adam.step(params, grads, 1e-3f, static_cast<int>(state.range(0)));
  const double adam_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kAdamSteps;
  state.counters["adam_ms"] = adam_s * 1e3;
  // Five steps in 50 ms give 10 ms per update; against a full step of 200 ms that is 5%.
  state.counters["adam%"] = 100.0 * adam_s / per_step;
}

// The order inside Args is what the benchmarks read back: range(0) is the thread count and
// range(1) the batch size. Real time is used because CPU time of the calling thread would miss the
// work of other threads.
void step_args(benchmark::internal::Benchmark* b) {
  for (const long rows : {1L << 16, 1L << 19}) {
    b->Args({1, rows});
    // Without this test a machine with one hardware thread would register the same case twice.
    if (threads::hardware_threads() > 1) b->Args({threads::hardware_threads(), rows});
  }
  b->ArgNames({"threads", "batch"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TrainStep)->Apply(step_args);

// ---- the same step in LibTorch ----

#if defined(QUORLIB_BENCH_EMBED_PYTHON)
namespace py = pybind11;

struct TorchFixture {
  py::module_ torch;
  py::object net, optimiser, x, y;
};

// Released in main before the interpreter ends: Python objects must not
// outlive it.
std::optional<TorchFixture> g_torch;

// Keeps the fixture of one batch size at a time. Asking for another size destroys the previous
// one, so a returned pointer holds only until then or until main resets g_torch.
TorchFixture* torch_fixture(std::size_t rows) {
  static std::size_t made_for = 0;
  static bool ok = false;
  if (made_for == rows) return ok ? &*g_torch : nullptr;
  // Set before the attempt, so a failure is remembered too and the next call with this size
  // returns null without importing again.
  made_for = rows;
  TorchFixture& t = g_torch.emplace();
  try {
    // Goes to the front of the search path, and before the quorlib import, so that the package is
    // looked up in the source tree first.
    py::module_::import("sys").attr("path").attr("insert")(0, QUORLIB_SOURCE_DIR);
    t.torch = py::module_::import("torch");
    const py::module_ models = py::module_::import("quorlib.models.QRVANetworkTorch");
    Fixture& f = fixture(rows);
    const qf::FieldConfig& c = f.config.field;
    // The arguments are passed by position, so their order must match the Python constructor.
    t.net = models.attr("QRVANetworkTorch")(c.n_bands, c.xy.log2_hashmap_size, c.xy.base_resolution, c.xy.n_levels,
                                            c.xy.per_level_scale, c.xy.features_per_level, c.t.log2_hashmap_size,
                                            c.t.base_resolution, c.t.n_levels, c.t.per_level_scale,
                                            c.t.features_per_level, c.spatial_scale, c.decoder_hidden,
                                            c.n_hidden_layers);
    // The array copies v, from_numpy shares the array's memory, and clone gives the tensor memory
    // of its own. The product of shape must equal v.size().
    const auto array = [&](const std::vector<float>& v, std::vector<py::ssize_t> shape) {
      return t.torch.attr("from_numpy")(py::array_t<float>(shape, v.data())).attr("clone")();
    };
    t.net.attr("load_weights_from_flat_buffer")(array(f.weights, {static_cast<py::ssize_t>(f.weights.size())}));
    t.x = array(f.coords, {static_cast<py::ssize_t>(rows), 3});
    t.y = array(f.targets, {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(c.output_dim())});
    t.optimiser = t.torch.attr("optim").attr("Adam")(t.net.attr("parameters")(), py::arg("lr") = 1e-3);
    ok = true;
  } catch (const std::exception& e) {
    // Python errors arrive as C++ exceptions derived from std::exception, so a missing torch skips
    // this benchmark and the native results still appear.
    std::fprintf(stderr, "QRVANetworkTorch not available: %s\n", e.what());
    ok = false;
  }
  return ok ? &t : nullptr;
}

// The network and its optimiser persist between calls of the same size, so a later call continues
// from the weights the earlier one trained.
void BM_TorchTrainStep(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(1));
  TorchFixture* t = torch_fixture(rows);
  if (t == nullptr) return state.SkipWithError("QRVANetworkTorch not available");
  t->torch.attr("set_num_threads")(state.range(0));
  const qf::FieldLayout layout(fixture(rows).config.field);
  measure(state, layout, rows, [&] {
    // Autograd adds to existing gradients, so without this each step would also apply those of the
    // steps before.
    t->optimiser.attr("zero_grad")();
    const py::object out = t->net(t->x)[py::int_(0)];
    const py::object diff = out - t->y;
    (diff * diff).attr("mean")().attr("backward")();
    t->optimiser.attr("step")();
  });
}

void torch_args(benchmark::internal::Benchmark* b) {
  b->Args({1, 1L << 16});
  if (threads::hardware_threads() > 1) b->Args({threads::hardware_threads(), 1L << 16});
  b->ArgNames({"threads", "batch"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TorchTrainStep)->Apply(torch_args);
#endif

}  // namespace

// The interpreter is created first because the LibTorch benchmark needs it, and Initialize takes
// its own flags out of argv before the check for unknown ones.
int main(int argc, char** argv) {
#if defined(QUORLIB_BENCH_EMBED_PYTHON)
  py::scoped_interpreter interpreter;
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const qf::FieldLayout layout(bench::default_field_config());
  g_peak_one = bench::fma_peak_one_thread();
  g_peak_all = bench::fma_peak_all_threads(threads::hardware_threads());
  std::printf("field: %zu weights, %d outputs; kernels %s; FLOP/sample of a step %.0f (Adam not counted)\n",
              layout.n_params(), layout.output_dim(), qf::kernel_name(qf::KernelChoice::best), step_flops(layout));
  std::printf("measured FMA peak: %.1f GFLOP/s on 1 thread, %.1f GFLOP/s on %d threads\n", g_peak_one * 1e-9,
              g_peak_all * 1e-9, threads::hardware_threads());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#if defined(QUORLIB_BENCH_EMBED_PYTHON)
  g_torch.reset();
#endif
  return 0;
}
