// Throughput of the native field (core/field) for the default model size:
// forward (points per second) and forward + backward (samples per second),
// on one thread and on every thread, beside the FLOPs per point and the
// machine's measured FMA peak (barrier-timed). When built with the embedded
// interpreter it also times QRVANetworkTorch's forward and autograd backward
// on the same weights and batch, and the same network with a plain per-level
// embedding (a fairer comparator: the reference computes both the hashed and
// the dense index of every level). Each figure is the median of three runs,
// each after two untimed calls.
#include <benchmark/benchmark.h>

#include "default_model.hpp"
#include "fma_peak.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "field/field.hpp"
#include "common/thread_pool.hpp"

#if defined(QUORLIB_BENCH_EMBED_PYTHON)
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#endif

namespace qf = quorlib::field;
namespace threads = quorlib::threads;

namespace {

constexpr std::size_t kRows = std::size_t{1} << 16;

qf::FieldConfig default_config() { return bench::default_field_config(); }

struct Fixture {
  qf::FieldLayout layout{default_config()};
  std::vector<float> weights;
  std::vector<float> coords;
  std::vector<float> out;
  std::vector<float> d_out;
  std::vector<float> grads;
  qf::Workspace workspace;

  Fixture() {
    weights.resize(layout.n_params());
    coords.resize(3 * kRows);
    bench::fill_random(weights, coords);
    out.resize(kRows * static_cast<std::size_t>(layout.output_dim()));
    d_out.resize(out.size());
    std::mt19937 gen(2);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (float& g : d_out) g = u(gen);
    grads.resize(layout.n_params());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// ---- FLOPs and the FMA peak ----

double forward_flops(const qf::FieldLayout& layout) {
  const qf::RowCost c = qf::row_cost(layout);
  return 2.0 * static_cast<double>(c.mlp_macs + c.encode_macs);
}

// Forward, then the decoder's input and weight gradients (2 x its MACs) and
// the scatter of the feature gradients.
double forward_backward_flops(const qf::FieldLayout& layout) {
  const qf::RowCost c = qf::row_cost(layout);
  return forward_flops(layout) + 2.0 * static_cast<double>(2 * c.mlp_macs + c.encode_macs);
}

double g_peak_one = 0;
double g_peak_all = 0;
constexpr int kWarmUpCalls = 2;

// Runs `body` once per iteration and sets the throughput counters.
template <class Body>
void measure(benchmark::State& state, double flops_per_row, Body&& body) {
  const int threads = static_cast<int>(state.range(0));
  // Warm-up, untimed: caches, the pool's threads, the allocators of torch.
  for (int i = 0; i < kWarmUpCalls; ++i) body();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rows = static_cast<double>(kRows) * static_cast<double>(state.iterations());
  const double flops = rows * flops_per_row / seconds;
  state.counters["rows/s"] = rows / seconds;
  state.counters["FLOP/row"] = flops_per_row;
  state.counters["GFLOP/s"] = flops * 1e-9;
  // Achieved FLOP/s against the measured FMA peak of as many threads.
  state.counters["peak%"] = 100.0 * flops / (threads == 1 ? g_peak_one : g_peak_all);
}

// ---- the core ----

void BM_FieldForward(benchmark::State& state) {
  Fixture& f = fixture();
  const qf::RunOptions options{static_cast<int>(state.range(0)), qf::KernelChoice::best,
                               &f.workspace};
  measure(state, forward_flops(f.layout), [&] {
    qf::forward(f.layout, f.weights, f.coords, f.out, options);
    benchmark::DoNotOptimize(f.out.data());
  });
}

void BM_FieldForwardBackward(benchmark::State& state) {
  Fixture& f = fixture();
  const qf::RunOptions options{static_cast<int>(state.range(0)), qf::KernelChoice::best,
                               &f.workspace};
  measure(state, forward_backward_flops(f.layout), [&] {
    qf::backward(f.layout, f.weights, f.coords, f.d_out, f.grads, options);
    benchmark::DoNotOptimize(f.grads.data());
  });
}

void thread_args(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  if (threads::hardware_threads() > 1) b->Arg(threads::hardware_threads());
  // The median of three runs (each after its warm-up) is the figure to read.
  b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_FieldForward)->Apply(thread_args);
BENCHMARK(BM_FieldForwardBackward)->Apply(thread_args);

// ---- QRVANetworkTorch on the same weights and batch ----

#if defined(QUORLIB_BENCH_EMBED_PYTHON)
namespace py = pybind11;

struct TorchFixture {
  py::module_ torch;
  py::object net;
  py::object plain;  // the same network with a plain per-level embedding
  py::object x;
  py::object d_out;
};

// A comparator for this benchmark only: the network of QRVANetworkTorch (its
// tables and decoder, shared) with a plain embedding per level, computing on
// each level only the index that level uses (hashed or dense), where the
// reference computes both for every level. Its outputs are the reference's.
constexpr const char* kPlainEmbedding = R"(
import torch
from torch import nn
from quorlib.models import _qrva_torch_ops as ops


class PlainGrid(nn.Module):
    def __init__(self, grid):
        super().__init__()
        self.grid = grid
        self.nf = grid.n_features_per_level
        self.levels = list(zip(grid.level_scales, grid.resolutions, grid.level_sizes, grid.level_is_hashed,
                               grid.level_offsets_list[:-1]))
        self.corners = grid.corner_offsets.clone()
        self.mask = grid.corner_mask.clone()
        self.primes = [int(p) for p in ops.HASH_PRIMES][:grid.dim]

    def forward(self, x):
        table = self.grid.hash_table
        out = []
        for scale, n_verts, size, hashed, offset in self.levels:
            pos = x * torch.tensor(scale, dtype=torch.float32) + 0.5
            floor = torch.floor(pos)
            frac = (pos - floor).unsqueeze(1)
            vertex = floor.long().unsqueeze(1) + self.corners
            weight = torch.where(self.mask, frac, 1.0 - frac).prod(-1)
            if hashed:
                index = vertex[..., 0] * self.primes[0]
                for d in range(1, vertex.shape[-1]):
                    index = index ^ (vertex[..., d] * self.primes[d])
                index = index & (size - 1)
            else:
                index = vertex[..., 0]
                stride = 1
                for d in range(1, vertex.shape[-1]):
                    stride *= n_verts
                    index = index + vertex[..., d] * stride
                index = index % size
            embedding = table[offset:offset + size * self.nf].view(size, self.nf)
            out.append((embedding[index] * weight.unsqueeze(-1)).sum(1))
        return torch.cat(out, 1)


class PlainNetwork(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net
        self.spatial = PlainGrid(net.enc_spatial)
        self.temporal = PlainGrid(net.enc_phenology)
        self.width = (net._decoder_in_dim + 15) // 16 * 16

    def forward(self, x):
        scaled = x.clone()
        scaled[:, :2] *= self.net.spatial_scale
        features = torch.cat([self.spatial(x[:, :2].contiguous()), self.temporal(scaled)], 1)
        if self.width > features.shape[1]:
            features = torch.cat([features, torch.ones(features.shape[0], self.width - features.shape[1])], 1)
        return self.net.decoder(features), None
)";

// Released in main before the interpreter ends: Python objects must not
// outlive it.
std::optional<TorchFixture> g_torch;

TorchFixture* torch_fixture() {
  static TorchFixture* made = []() -> TorchFixture* {
    TorchFixture& t = g_torch.emplace();
    try {
      py::module_::import("sys").attr("path").attr("insert")(0, QUORLIB_SOURCE_DIR);
      t.torch = py::module_::import("torch");
      const py::module_ models = py::module_::import("quorlib.models.QRVANetworkTorch");
      Fixture& f = fixture();
      const qf::FieldConfig c = default_config();
      t.net = models.attr("QRVANetworkTorch")(
          c.n_bands, c.xy.log2_hashmap_size, c.xy.base_resolution, c.xy.n_levels,
          c.xy.per_level_scale, c.xy.features_per_level, c.t.log2_hashmap_size, c.t.base_resolution,
          c.t.n_levels, c.t.per_level_scale, c.t.features_per_level, c.spatial_scale,
          c.decoder_hidden, c.n_hidden_layers);
      const auto array = [&](const std::vector<float>& v, std::vector<py::ssize_t> shape) {
        return t.torch.attr("from_numpy")(py::array_t<float>(shape, v.data())).attr("clone")();
      };
      t.net.attr("load_weights_from_flat_buffer")(
          array(f.weights, {static_cast<py::ssize_t>(f.weights.size())}));
      t.x = array(f.coords, {static_cast<py::ssize_t>(kRows), 3});
      t.d_out = array(f.d_out, {static_cast<py::ssize_t>(kRows), f.layout.output_dim()});
      py::dict scope;
      py::exec(kPlainEmbedding, scope);
      t.plain = scope["PlainNetwork"](t.net);
      {
        const py::object guard = t.torch.attr("no_grad")();
        guard.attr("__enter__")();
        const py::object a = t.net(t.x)[py::int_(0)], b = t.plain(t.x)[py::int_(0)];
        const double diff = (a - b).attr("abs")().attr("max")().attr("item")().cast<double>();
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        std::printf("plain per-level embedding: largest difference from QRVANetworkTorch %.3g\n", diff);
      }
      return &t;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "QRVANetworkTorch not available: %s\n", e.what());
      g_torch.reset();
      return nullptr;
    }
  }();
  return made;
}

// The two passes of the torch side, through the reference network or the
// plain embedding (which shares the reference's parameters, so both clear
// the reference's gradients).
void torch_forward(benchmark::State& state, py::object TorchFixture::*model) {
  TorchFixture* t = torch_fixture();
  if (t == nullptr) return state.SkipWithError("QRVANetworkTorch not available");
  t->torch.attr("set_num_threads")(state.range(0));
  const py::object no_grad = t->torch.attr("no_grad");
  measure(state, forward_flops(fixture().layout), [&] {
    const py::object guard = no_grad();
    guard.attr("__enter__")();
    benchmark::DoNotOptimize((t->*model)(t->x));
    guard.attr("__exit__")(py::none(), py::none(), py::none());
  });
}

void torch_forward_backward(benchmark::State& state, py::object TorchFixture::*model) {
  TorchFixture* t = torch_fixture();
  if (t == nullptr) return state.SkipWithError("QRVANetworkTorch not available");
  t->torch.attr("set_num_threads")(state.range(0));
  measure(state, forward_backward_flops(fixture().layout), [&] {
    t->net.attr("zero_grad")();
    const py::object out = (t->*model)(t->x)[py::int_(0)];
    (out * t->d_out).attr("sum")().attr("backward")();
  });
}

void BM_TorchForward(benchmark::State& state) { torch_forward(state, &TorchFixture::net); }
void BM_TorchForwardBackward(benchmark::State& state) { torch_forward_backward(state, &TorchFixture::net); }
void BM_PlainEmbeddingForward(benchmark::State& state) { torch_forward(state, &TorchFixture::plain); }
void BM_PlainEmbeddingForwardBackward(benchmark::State& state) { torch_forward_backward(state, &TorchFixture::plain); }

BENCHMARK(BM_TorchForward)->Apply(thread_args);
BENCHMARK(BM_TorchForwardBackward)->Apply(thread_args);
BENCHMARK(BM_PlainEmbeddingForward)->Apply(thread_args);
BENCHMARK(BM_PlainEmbeddingForwardBackward)->Apply(thread_args);
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(QUORLIB_BENCH_EMBED_PYTHON)
  py::scoped_interpreter interpreter;
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const qf::FieldLayout& layout = fixture().layout;
  const qf::RowCost cost = qf::row_cost(layout);
  g_peak_one = bench::fma_peak_one_thread();
  g_peak_all = bench::fma_peak_all_threads(threads::hardware_threads());
  std::printf("field: %zu weights, %d -> %d features -> %d outputs; kernels %s; batch %zu rows\n",
              layout.n_params(), layout.decoder_input_dim(), layout.decoder().padded_input_dims(),
              layout.output_dim(), qf::kernel_name(qf::KernelChoice::best), kRows);
  std::printf(
      "FLOP/row: forward %.0f (decoder %zu MACs, interpolation %zu MACs, %zu corner reads), "
      "forward+backward %.0f\n",
      forward_flops(layout), cost.mlp_macs, cost.encode_macs, cost.table_reads,
      forward_backward_flops(layout));
  std::printf("measured FMA peak: %.1f GFLOP/s on 1 thread, %.1f GFLOP/s on %d threads\n",
              g_peak_one * 1e-9, g_peak_all * 1e-9, threads::hardware_threads());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#if defined(QUORLIB_BENCH_EMBED_PYTHON)
  g_torch.reset();
#endif
  return 0;
}
