#include "field/field.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "field/kernels.hpp"
#include "common/thread_pool.hpp"

namespace quorlib::field {
namespace {

using detail::GemmMode;
using detail::KernelSet;
using detail::LevelView;

constexpr int B = detail::kBlockRows;
// Rows per backward pass; bounds the two feature-gradient buffers.
constexpr std::size_t kChunkRows = std::size_t{1} << 16;
// Jobs the decoder gradient of one chunk is split into: a fixed number, so
// that the sum (per job, then over the jobs in order) is the same on every
// thread count. Enough jobs that a slow thread does not hold up the rest.
constexpr std::size_t kDecoderJobs = 64;

constexpr std::size_t round16(std::size_t x) noexcept { return (x + 15) / 16 * 16; }

// 64-byte aligned floats; grows, never shrinks.
class AlignedFloats {
 public:
  float* data() noexcept { return data_.get(); }
  void reserve(std::size_t n) {
    if (n <= size_) return;
    const std::size_t bytes = std::max<std::size_t>(64, (n * sizeof(float) + 63) / 64 * 64);
    void* p = std::aligned_alloc(64, bytes);
    if (p == nullptr) throw std::bad_alloc();
    data_.reset(static_cast<float*>(p));
    size_ = n;
  }

 private:
  struct Free {
    void operator()(float* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<float[], Free> data_;
  std::size_t size_ = 0;
};

}  // namespace

struct Workspace::Impl {
  AlignedFloats packed;                // decoder weights, padded, and their transposes
  std::vector<AlignedFloats> scratch;  // one per worker
  AlignedFloats mlp_grads;             // one decoder-gradient accumulator per job
  AlignedFloats feature_grads;         // dL/dfeatures of one chunk of rows
};

Workspace::Workspace() : impl_(std::make_unique<Impl>()) {}
Workspace::~Workspace() = default;
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;

namespace {

struct LevelRef {
  int dim = 0;
  int features = 0;
  int column = 0;  // first column of the level's features in the decoder input
  bool temporal = false;
  LevelView view;
  std::size_t weight_offset = 0;  // start of the level's block in the flat buffer
  std::size_t table_floats = 0;
  double cost = 0;  // relative work of scattering one row
};

struct GridRef {
  int dim = 0;
  int features = 0;
  int column = 0;
  bool temporal = false;
  std::vector<LevelView> views;  // the grid's levels, in order
};

struct LayerRef {
  const MlpLayer* layer = nullptr;
  int mp = 0;  // rows and columns padded to multiples of 16
  int kp = 0;
  std::size_t w = 0;        // mp x kp weight in the packed buffer
  std::size_t wt = 0;       // its kp x mp transpose
  std::size_t grad = 0;     // mp x kp accumulator within one job's set
  std::size_t act_in = 0;   // kp x B input activations in the worker scratch
  std::size_t act_out = 0;  // mp x B output activations
};

// Everything one call derives from the layout, computed once per call.
struct Plan {
  KernelSet ks{};
  std::vector<GridRef> grids;
  std::vector<LevelRef> levels;
  std::vector<LayerRef> layers;
  int d_in = 0;
  int kp0 = 0;
  int d_out = 0;
  bool temporal = false;
  float spatial_scale = 1;
  std::size_t packed_floats = 0;
  std::size_t grad_floats = 0;
  // Worker scratch, in floats: positions, activations, two gradient buffers,
  // a transposed activation block, and one block of output rows and their
  // gradients.
  std::size_t pos = 0, dbuf0 = 0, dbuf1 = 0, xt = 0, rows_out = 0, rows_dout = 0;
  std::size_t scratch_floats = 0;
};

// Relative work of scattering one row into a level: per corner, a unit of
// arithmetic plus the cache misses of a table larger than a core's cache,
// which grow with the log of its size.
double scatter_cost(int dim, std::size_t table_floats) {
  const double bytes = 4.0 * static_cast<double>(table_floats);
  const double misses = std::max(0.0, std::log2(bytes / (256.0 * 1024.0)));
  return static_cast<double>(1 << dim) * (1.0 + misses);
}

// weights: the flat buffer, or null for a plan that reads no grid table.
Plan make_plan(const FieldLayout& layout, const float* weights, KernelChoice choice) {
  Plan p;
  p.ks = detail::kernel_set(choice);
  p.temporal = layout.temporal() != nullptr;
  p.spatial_scale = static_cast<float>(layout.config().spatial_scale);
  int column = 0;
  const auto add_grid = [&](const LevelTable& table, std::size_t base, bool temporal) {
    GridRef g;
    g.dim = table.dim;
    g.features = table.features_per_level;
    g.column = column;
    g.temporal = temporal;
    for (const GridLevel& level : table.levels) {
      if (level.hashed && (level.table_size & (level.table_size - 1)) != 0)
        throw RuntimeError("hashed level without a power-of-two table");
      LevelRef r;
      r.dim = table.dim;
      r.features = table.features_per_level;
      r.column = column;
      r.temporal = temporal;
      r.weight_offset = base + static_cast<std::size_t>(level.offset);
      r.table_floats =
          static_cast<std::size_t>(level.table_size) * static_cast<std::size_t>(r.features);
      r.view = LevelView{weights ? weights + r.weight_offset : nullptr, level.n_verts, level.table_size,
                         static_cast<float>(level.scale), level.hashed};
      r.cost = scatter_cost(r.dim, r.table_floats);
      column += r.features;
      g.views.push_back(r.view);
      p.levels.push_back(r);
    }
    p.grids.push_back(std::move(g));
  };
  add_grid(layout.spatial(), layout.spatial_offset(), false);
  if (p.temporal) add_grid(*layout.temporal(), layout.temporal_offset(), true);

  p.d_in = layout.decoder_input_dim();
  p.kp0 = layout.decoder().padded_input_dims();
  p.d_out = layout.output_dim();

  std::size_t s = 0;
  p.pos = s;
  s += 5 * B;
  std::size_t max_dim = static_cast<std::size_t>(p.kp0);
  for (const MlpLayer& layer : layout.decoder().layers()) {
    LayerRef r;
    r.layer = &layer;
    r.mp = static_cast<int>(round16(static_cast<std::size_t>(layer.out_features)));
    r.kp = static_cast<int>(round16(static_cast<std::size_t>(layer.in_features)));
    const std::size_t n = static_cast<std::size_t>(r.mp) * static_cast<std::size_t>(r.kp);
    r.w = p.packed_floats;
    r.wt = r.w + n;
    p.packed_floats += 2 * n;
    r.grad = p.grad_floats;
    p.grad_floats += n;
    r.act_in = s;
    s += static_cast<std::size_t>(r.kp) * B;
    max_dim = std::max({max_dim, static_cast<std::size_t>(r.mp), static_cast<std::size_t>(r.kp)});
    p.layers.push_back(r);
  }
  for (std::size_t k = 0; k + 1 < p.layers.size(); ++k)
    p.layers[k].act_out = p.layers[k + 1].act_in;
  p.layers.back().act_out = s;
  s += static_cast<std::size_t>(p.layers.back().mp) * B;
  p.dbuf0 = s;
  s += max_dim * B;
  p.dbuf1 = s;
  s += max_dim * B;
  p.xt = s;
  s += max_dim * B;
  const std::size_t rows = round16(static_cast<std::size_t>(B) * static_cast<std::size_t>(p.d_out));
  p.rows_out = s;
  s += rows;
  p.rows_dout = s;
  s += rows;
  p.scratch_floats = s;
  return p;
}

// Pads each layer to multiples of 16 rows and columns (zeros) and keeps its
// transpose for the backward pass.
void pack_decoder(const Plan& p, const float* decoder, float* packed) {
  std::fill(packed, packed + p.packed_floats, 0.0f);
  for (const LayerRef& r : p.layers) {
    const MlpLayer& l = *r.layer;
    float* w = packed + r.w;
    float* wt = packed + r.wt;
    const float* src = decoder + l.offset;
    for (int i = 0; i < l.out_features; ++i) {
      for (int j = 0; j < l.in_features; ++j) {
        const float v = src[static_cast<std::size_t>(i) * l.block_cols + j];
        w[static_cast<std::size_t>(i) * r.kp + j] = v;
        wt[static_cast<std::size_t>(j) * r.mp + i] = v;
      }
    }
  }
}

// Lays the decoder gradient (padded, as the accumulators hold it) out like
// the weights; the padding cells of `decoder` are left as they are (0).
void unpack_decoder_gradient(const Plan& p, const float* mlp_grads, float* decoder) {
  for (const LayerRef& r : p.layers) {
    const MlpLayer& l = *r.layer;
    for (int i = 0; i < l.out_features; ++i)
      for (int j = 0; j < l.in_features; ++j)
        decoder[l.offset + static_cast<std::size_t>(i) * l.block_cols + j] =
            mlp_grads[r.grad + static_cast<std::size_t>(i) * r.kp + j];
  }
}

// Coordinates of rows [row0, row0 + n) as columns: x, y, s*x, s*y, t. The
// rest of the block is zero.
void fill_positions(const Plan& p, const float* coords, std::size_t row0, int n, float* pos) {
  float* x = pos;
  float* y = pos + B;
  float* t = pos + 4 * B;
  for (int b = 0; b < n; ++b) {
    const float* c = coords + 3 * (row0 + static_cast<std::size_t>(b));
    x[b] = c[0];
    y[b] = c[1];
    t[b] = c[2];
  }
  for (int b = n; b < B; ++b) x[b] = y[b] = t[b] = 0.0f;
  if (p.temporal) {
    float* sx = pos + 2 * B;
    float* sy = pos + 3 * B;
    const float s = p.spatial_scale;
    for (int b = 0; b < B; ++b) {
      sx[b] = x[b] * s;
      sy[b] = y[b] * s;
    }
  }
}

// The position columns a grid reads: (x, y) or (s*x, s*y, t).
struct GridPositions {
  const float* xy[2];
  const float* xyt[3];
  explicit GridPositions(const float* pos)
      : xy{pos, pos + B}, xyt{pos + 2 * B, pos + 3 * B, pos + 4 * B} {}
  const float* const* of(bool temporal) const { return temporal ? xyt : xy; }
};

// Grid features of one block (feature-major, kp0 x B) with the 1.0 columns
// that feed the first layer's bias weights.
void encode_block(const Plan& p, float* scratch, float* features) {
  const GridPositions positions(scratch + p.pos);
  for (const GridRef& g : p.grids)
    p.ks.encode(g.dim, g.features, g.views.data(), static_cast<int>(g.views.size()),
                positions.of(g.temporal), features + static_cast<std::size_t>(g.column) * B);
  std::fill(features + static_cast<std::size_t>(p.d_in) * B, features + static_cast<std::size_t>(p.kp0) * B,
            1.0f);
}

void decoder_forward(const Plan& p, const float* packed, float* scratch) {
  for (const LayerRef& r : p.layers)
    p.ks.gemm(r.layer->relu ? GemmMode::store_relu : GemmMode::store, r.mp, B, r.kp, packed + r.w,
              r.kp, scratch + r.act_in, B, scratch + r.act_out, B);
}

void forward_block(const Plan& p, const float* packed, const float* coords, std::size_t row0, int n,
                   float* scratch) {
  fill_positions(p, coords, row0, n, scratch + p.pos);
  encode_block(p, scratch, scratch + p.layers.front().act_in);
  decoder_forward(p, packed, scratch);
}

// The decoder's backward pass over a block whose forward pass left its
// activations in scratch s, from dL/dout of its n rows (row by row): adds the
// block's decoder gradient to the accumulator acc and returns dL/d(first
// layer's input), feature-major (kp0 x B), in s.
const float* decoder_backward_block(const Plan& p, const float* packed, float* s, int n, const float* d_out,
                                    float* acc) {
  float* cur = s + p.dbuf0;
  float* nxt = s + p.dbuf1;
  const LayerRef& last_layer = p.layers.back();
  std::fill(cur, cur + static_cast<std::size_t>(last_layer.mp) * B, 0.0f);
  p.ks.transpose(n, p.d_out, d_out, p.d_out, cur, B);

  for (std::size_t k = p.layers.size(); k-- > 0;) {
    const LayerRef& r = p.layers[k];
    const float* a_in = s + r.act_in;
    float* xt = s + p.xt;
    p.ks.transpose(r.kp, B, a_in, B, xt, r.kp);
    p.ks.gemm(GemmMode::accumulate, r.mp, r.kp, B, cur, B, xt, r.kp, acc + r.grad, r.kp);
    p.ks.gemm(GemmMode::store, r.kp, B, r.mp, packed + r.wt, r.mp, cur, B, nxt, B);
    if (k > 0) p.ks.relu_mask(static_cast<std::size_t>(r.kp) * B, a_in, nxt);
    std::swap(cur, nxt);
  }
  return cur;
}

// The first layer's input of a block from n feature rows (row by row), as
// encode_block leaves it: feature-major, the columns past n zero, the bias
// inputs 1.0.
void load_features_block(const Plan& p, const float* rows, int n, float* features) {
  std::fill(features, features + static_cast<std::size_t>(p.d_in) * B, 0.0f);
  p.ks.transpose(n, p.d_in, rows, p.d_in, features, B);
  std::fill(features + static_cast<std::size_t>(p.d_in) * B, features + static_cast<std::size_t>(p.kp0) * B,
            1.0f);
}

// Output rows of a block from the feature-major last activation.
void gather_rows(const Plan& p, const float* scratch, int n, float* rows) {
  p.ks.transpose(p.d_out, n, scratch + p.layers.back().act_out, B, rows, p.d_out);
}

std::size_t checked_rows(std::span<const float> coords) {
  if (coords.size() % 3 != 0) throw ValueError("coords must hold rows of 3 values (x, y, t)");
  return coords.size() / 3;
}

std::size_t row_count(const FieldLayout& layout, std::span<const float> weights,
                      std::span<const float> coords) {
  const std::size_t rows = checked_rows(coords);
  if (weights.size() < layout.n_params())
    throw ValueError("the flat weight buffer holds " + std::to_string(weights.size()) +
                     " values, the field needs " + std::to_string(layout.n_params()));
  return rows;
}

void check_rows(std::span<const float> v, std::size_t rows, int width, const char* name) {
  if (v.size() != rows * static_cast<std::size_t>(width))
    throw ValueError(std::string(name) + " must hold " + std::to_string(rows) + " x " +
                     std::to_string(width) + " values");
}

int resolve_threads(int n_threads) { return n_threads > 0 ? n_threads : threads::pool_threads(); }

void reserve_scratch(Workspace::Impl& ws, const Plan& p, int workers) {
  if (ws.scratch.size() < static_cast<std::size_t>(workers))
    ws.scratch.resize(static_cast<std::size_t>(workers));
  for (int w = 0; w < workers; ++w)
    ws.scratch[static_cast<std::size_t>(w)].reserve(p.scratch_floats);
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// The decoder's weights packed into the workspace for the block kernels.
const float* packed_decoder(Workspace::Impl& ws, const Plan& p, const float* decoder_weights) {
  ws.packed.reserve(p.packed_floats);
  pack_decoder(p, decoder_weights, ws.packed.data());
  return ws.packed.data();
}

// fn(scratch, row0, n) for every block of B rows (n of them in the last) on
// the pool, each worker on its own scratch of `ws`.
template <class Fn>
void for_each_row_block(Workspace::Impl& ws, const Plan& p, std::size_t n_rows, int n_threads, Fn&& fn) {
  const std::size_t n_blocks = ceil_div(n_rows, B);
  const int workers =
      static_cast<int>(std::min<std::size_t>(n_blocks, static_cast<std::size_t>(resolve_threads(n_threads))));
  reserve_scratch(ws, p, workers);
  threads::parallel_for(static_cast<int>(n_blocks), workers, [&](int job, int worker) {
    float* scratch = ws.scratch[static_cast<std::size_t>(worker)].data();
    const std::size_t row0 = static_cast<std::size_t>(job) * B;
    fn(scratch, row0, static_cast<int>(std::min<std::size_t>(B, n_rows - row0)));
  });
}

// One task of the table scatter: the entries of a level whose first float
// lies in [first, last).
struct ScatterTask {
  int level = 0;
  std::int64_t first = 0, last = 0;
  double cost = 0;
};

// The scatter's tasks for a chunk of `rows` rows, costliest first. With
// `split` (for a phase without decoder jobs to fill the gaps) on several
// threads, a level whose cost exceeds about half a thread's share is split
// into ranges of entries (each task reads every row of the chunk and updates
// its range), so that the largest tables do not hold up the rest. No two
// tasks touch the same entries and a split does not change the sums.
std::vector<ScatterTask> scatter_tasks(const Plan& p, int threads, std::size_t rows, bool hand_over,
                                       bool split) {
  // In about nanoseconds on one thread: the scatter of `rows` rows, and the
  // optimiser's pass over the level when its range is handed over.
  std::vector<double> cost(p.levels.size());
  double total = 0;
  for (std::size_t l = 0; l < p.levels.size(); ++l) {
    const LevelRef& r = p.levels[l];
    cost[l] = 1.8 * static_cast<double>(rows) * r.cost;
    if (hand_over) cost[l] += 1.1 * static_cast<double>(r.table_floats);
    total += cost[l];
  }
  const double share = total / (2.0 * static_cast<double>(threads));
  std::vector<ScatterTask> tasks;
  for (std::size_t l = 0; l < p.levels.size(); ++l) {
    const LevelRef& r = p.levels[l];
    const std::int64_t entries = r.view.table_size;
    std::int64_t parts = 1;
    if (split && threads > 1) parts = static_cast<std::int64_t>(std::ceil(cost[l] / share));
    parts = std::clamp<std::int64_t>(parts, 1, std::min<std::int64_t>(threads, entries));
    for (std::int64_t k = 0; k < parts; ++k)
      tasks.push_back({static_cast<int>(l), entries * k / parts * r.features,
                       entries * (k + 1) / parts * r.features, cost[l] / static_cast<double>(parts)});
  }
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const ScatterTask& a, const ScatterTask& b) { return a.cost > b.cost; });
  return tasks;
}

}  // namespace

std::size_t gradient_block_rows() noexcept { return B; }

void forward(const FieldLayout& layout, std::span<const float> weights,
             std::span<const float> coords, std::span<float> out, const RunOptions& options) {
  const std::size_t n_rows = row_count(layout, weights, coords);
  check_rows(out, n_rows, layout.output_dim(), "out");
  if (n_rows == 0) return;
  Workspace local;
  Workspace::Impl& ws = (options.workspace ? *options.workspace : local).impl();

  const Plan p = make_plan(layout, weights.data(), options.kernels);
  const float* packed = packed_decoder(ws, p, weights.data() + layout.decoder_offset());
  for_each_row_block(ws, p, n_rows, options.n_threads, [&](float* scratch, std::size_t row0, int n) {
    forward_block(p, packed, coords.data(), row0, n, scratch);
    gather_rows(p, scratch, n, out.data() + row0 * static_cast<std::size_t>(p.d_out));
  });
}

void forward_backward(const FieldLayout& layout, std::span<const float> weights,
                      std::span<const float> coords, const OutputGradient& gradient,
                      std::span<float> grads, const RunOptions& options,
                      const GradientReady& ready) {
  const std::size_t n_rows = row_count(layout, weights, coords);
  if (grads.size() != layout.n_params())
    throw ValueError("grads must hold " + std::to_string(layout.n_params()) + " values");
  if (n_rows == 0) {
    std::fill(grads.begin(), grads.end(), 0.0f);
    if (ready) ready(0, grads.size());
    return;
  }
  // The grid blocks are cleared by their level tasks (in parallel), the
  // decoder block here.
  std::fill(grads.begin() + static_cast<std::ptrdiff_t>(layout.decoder_offset()), grads.end(),
            0.0f);
  Workspace local;
  Workspace::Impl& ws = (options.workspace ? *options.workspace : local).impl();

  const Plan p = make_plan(layout, weights.data(), options.kernels);
  const float* packed = packed_decoder(ws, p, weights.data() + layout.decoder_offset());

  const int threads = resolve_threads(options.n_threads);
  const std::size_t chunk_rows = std::min(kChunkRows, n_rows);
  const std::size_t n_chunks = ceil_div(n_rows, kChunkRows);
  // The decoder gradient is summed per job over a fixed split of each chunk's
  // blocks, then over the jobs in order: the same result for every run and
  // every thread count.
  const int jobs = static_cast<int>(std::min(ceil_div(chunk_rows, B), kDecoderJobs));
  // The scatter of a chunk but the last runs beside decoder jobs, one task
  // per level; the last chunk's runs alone, split, and hands its ranges over.
  const std::vector<ScatterTask> tasks = scatter_tasks(p, threads, chunk_rows, false, false);
  const std::size_t last_rows = n_rows - (n_chunks - 1) * kChunkRows;
  const std::vector<ScatterTask> last_tasks =
      scatter_tasks(p, threads, last_rows, static_cast<bool>(ready), true);
  const int sum_parts = std::min(threads, 8);
  const int workers =
      std::min(threads, std::max(jobs + static_cast<int>(tasks.size()),
                                 static_cast<int>(last_tasks.size()) + sum_parts));
  reserve_scratch(ws, p, workers);
  ws.mlp_grads.reserve(static_cast<std::size_t>(jobs) * p.grad_floats);
  float* mlp_grads = ws.mlp_grads.data();
  // Two feature-gradient buffers when there are several chunks: the scatter
  // of one chunk runs beside the decoder jobs of the next.
  const std::size_t dfeat_floats = chunk_rows * static_cast<std::size_t>(p.d_in);
  ws.feature_grads.reserve((n_chunks > 1 ? 2 : 1) * dfeat_floats);
  const auto dfeat_of = [&](std::size_t chunk) {
    return ws.feature_grads.data() + chunk % 2 * dfeat_floats;
  };
  const auto chunk_size = [&](std::size_t chunk) {
    return std::min(kChunkRows, n_rows - chunk * kChunkRows);
  };

  // The decoder's forward and backward passes over one job's blocks of a
  // chunk: the loss gradient, the decoder gradient into the job's
  // accumulator and the feature gradients into the chunk's buffer.
  const auto decoder_job = [&](std::size_t chunk, int job, int worker) {
    const std::size_t chunk0 = chunk * kChunkRows;
    const std::size_t nc = chunk_size(chunk);
    const std::size_t nb = ceil_div(nc, B);
    float* dfeat = dfeat_of(chunk);
    float* s = ws.scratch[static_cast<std::size_t>(worker)].data();
    float* acc = mlp_grads + static_cast<std::size_t>(job) * p.grad_floats;
    if (chunk == 0) std::fill(acc, acc + p.grad_floats, 0.0f);
    const std::size_t first = nb * static_cast<std::size_t>(job) / static_cast<std::size_t>(jobs);
    const std::size_t last =
        nb * static_cast<std::size_t>(job + 1) / static_cast<std::size_t>(jobs);
    for (std::size_t blk = first; blk < last; ++blk) {
      const std::size_t local_row = blk * B;
      const std::size_t row0 = chunk0 + local_row;
      const int n = static_cast<int>(std::min<std::size_t>(B, nc - local_row));
      const std::size_t width = static_cast<std::size_t>(n) * static_cast<std::size_t>(p.d_out);
      forward_block(p, packed, coords.data(), row0, n, s);
      gather_rows(p, s, n, s + p.rows_out);
      gradient(row0, std::span<const float>(s + p.rows_out, width),
               std::span<float>(s + p.rows_dout, width));

      const float* cur = decoder_backward_block(p, packed, s, n, s + p.rows_dout, acc);
      for (const GridRef& g : p.grids) {
        for (std::size_t l = 0; l < g.views.size(); ++l) {
          const std::size_t features = static_cast<std::size_t>(g.features);
          const std::size_t column = static_cast<std::size_t>(g.column) + l * features;
          p.ks.transpose(g.features, n, cur + column * B, B,
                         dfeat + nc * column + local_row * features, g.features);
        }
      }
    }
  };

  // One scatter task over every row of a chunk, in row order; the last
  // chunk's hands its range over.
  const auto scatter_task = [&](std::size_t chunk, const ScatterTask& task) {
    const std::size_t chunk0 = chunk * kChunkRows;
    const std::size_t nc = chunk_size(chunk);
    const LevelRef& r = p.levels[static_cast<std::size_t>(task.level)];
    float* g = grads.data() + r.weight_offset;
    if (chunk == 0) std::fill(g + task.first, g + task.last, 0.0f);
    const float* dl = dfeat_of(chunk) + nc * static_cast<std::size_t>(r.column);
    alignas(64) float pos[5 * B];
    const GridPositions positions(pos);
    for (std::size_t local_row = 0; local_row < nc; local_row += B) {
      const int n = static_cast<int>(std::min<std::size_t>(B, nc - local_row));
      fill_positions(p, coords.data(), chunk0 + local_row, n, pos);
      p.ks.scatter(r.dim, r.features, r.view, positions.of(r.temporal), n,
                   dl + local_row * static_cast<std::size_t>(r.features), g, task.first, task.last);
    }
    if (ready && chunk + 1 == n_chunks)
      ready(r.weight_offset + static_cast<std::size_t>(task.first),
            static_cast<std::size_t>(task.last - task.first));
  };

  // The jobs' decoder gradients summed in job order, over one part of them.
  const std::size_t sum_slice =
      round16(ceil_div(p.grad_floats, static_cast<std::size_t>(sum_parts)));
  const auto sum_part = [&](int part) {
    const std::size_t begin = std::min(p.grad_floats, static_cast<std::size_t>(part) * sum_slice);
    const std::size_t end = std::min(p.grad_floats, begin + sum_slice);
    for (int job = 1; job < jobs; ++job) {
      const float* src = mlp_grads + static_cast<std::size_t>(job) * p.grad_floats;
      for (std::size_t i = begin; i < end; ++i) mlp_grads[i] += src[i];
    }
  };

  // One parallel call per phase: phase k runs the scatter of chunk k - 1
  // (after the decoder jobs of that chunk, in the phase before) beside the
  // decoder jobs of chunk k; the last phase sums the decoder gradients. A
  // chunk's scatter into an entry follows the previous chunk's, and a job's
  // accumulator takes the chunks in order.
  for (std::size_t phase = 0; phase <= n_chunks; ++phase) {
    const std::vector<ScatterTask>& phase_tasks = phase == n_chunks ? last_tasks : tasks;
    const int n_sum = phase == n_chunks ? sum_parts : 0;
    const int n_sc = phase > 0 ? static_cast<int>(phase_tasks.size()) : 0;
    const int n_dec = phase < n_chunks ? jobs : 0;
    const int n_tasks = n_sum + n_sc + n_dec;
    threads::parallel_for(n_tasks, std::min(workers, n_tasks), [&](int t, int worker) {
      if (t < n_sum)
        sum_part(t);
      else if (t < n_sum + n_sc)
        scatter_task(phase - 1, phase_tasks[static_cast<std::size_t>(t - n_sum)]);
      else
        decoder_job(phase, t - n_sum - n_sc, worker);
    });
  }

  unpack_decoder_gradient(p, mlp_grads, grads.data() + layout.decoder_offset());
  if (ready) ready(layout.decoder_offset(), layout.n_params() - layout.decoder_offset());
}

void backward(const FieldLayout& layout, std::span<const float> weights,
              std::span<const float> coords, std::span<const float> d_out, std::span<float> grads,
              const RunOptions& options) {
  const std::size_t n_rows = row_count(layout, weights, coords);
  check_rows(d_out, n_rows, layout.output_dim(), "d_out");
  const std::size_t width = static_cast<std::size_t>(layout.output_dim());
  forward_backward(
      layout, weights, coords,
      [&](std::size_t first_row, std::span<const float>, std::span<float> g) {
        std::copy_n(d_out.begin() + static_cast<std::ptrdiff_t>(first_row * width), g.size(),
                    g.begin());
      },
      grads, options);
}

// ------------------------------------------------------------ the two halves

namespace {

void check_at_least(std::span<const float> v, std::size_t n, const char* name) {
  if (v.size() < n)
    throw ValueError(std::string(name) + " holds " + std::to_string(v.size()) + " values, the field needs " +
                     std::to_string(n));
}

// The rows of a decoder half's `features`, with the decoder weights checked.
std::size_t decoder_rows(const FieldLayout& layout, std::span<const float> decoder_weights,
                         std::span<const float> features) {
  const std::size_t d_in = static_cast<std::size_t>(layout.decoder_input_dim());
  if (features.size() % d_in != 0)
    throw ValueError("features must hold rows of " + std::to_string(d_in) + " values");
  check_at_least(decoder_weights, layout.decoder().n_params(), "the decoder weights");
  return features.size() / d_in;
}

}  // namespace

void encode(const FieldLayout& layout, std::span<const float> grid_weights, std::span<const float> coords,
            std::span<float> features, const RunOptions& options) {
  const std::size_t n_rows = checked_rows(coords);
  check_at_least(grid_weights, layout.decoder_offset(), "the grid weights");
  check_rows(features, n_rows, layout.decoder_input_dim(), "features");
  if (n_rows == 0) return;
  Workspace local;
  Workspace::Impl& ws = (options.workspace ? *options.workspace : local).impl();
  const Plan p = make_plan(layout, grid_weights.data(), options.kernels);
  for_each_row_block(ws, p, n_rows, options.n_threads, [&](float* scratch, std::size_t row0, int n) {
    fill_positions(p, coords.data(), row0, n, scratch + p.pos);
    float* block = scratch + p.layers.front().act_in;
    encode_block(p, scratch, block);
    p.ks.transpose(p.d_in, n, block, B, features.data() + row0 * static_cast<std::size_t>(p.d_in), p.d_in);
  });
}

void encode_backward(const FieldLayout& layout, std::span<const float> grid_weights,
                     std::span<const float> coords, std::span<const float> d_features, std::span<float> grads,
                     const RunOptions& options) {
  const std::size_t n_rows = checked_rows(coords);
  check_at_least(grid_weights, layout.decoder_offset(), "the grid weights");
  check_rows(d_features, n_rows, layout.decoder_input_dim(), "d_features");
  if (grads.size() != layout.decoder_offset())
    throw ValueError("grads must hold " + std::to_string(layout.decoder_offset()) + " values");
  std::fill(grads.begin(), grads.end(), 0.0f);
  if (n_rows == 0) return;
  const Plan p = make_plan(layout, grid_weights.data(), options.kernels);
  // Level by level, as the scatter of the fused pass reads them: rows x
  // features of a level, the levels one after another.
  const std::size_t d_in = static_cast<std::size_t>(p.d_in);
  std::vector<float> by_level(n_rows * d_in);
  for (const LevelRef& r : p.levels) {
    const std::size_t features = static_cast<std::size_t>(r.features);
    float* dst = by_level.data() + n_rows * static_cast<std::size_t>(r.column);
    for (std::size_t row = 0; row < n_rows; ++row)
      std::copy_n(d_features.data() + row * d_in + static_cast<std::size_t>(r.column), features,
                  dst + row * features);
  }
  const int threads = resolve_threads(options.n_threads);
  const std::vector<ScatterTask> tasks = scatter_tasks(p, threads, n_rows, false, true);
  threads::parallel_for(static_cast<int>(tasks.size()), std::min(threads, static_cast<int>(tasks.size())),
                        [&](int t, int) {
    const ScatterTask& task = tasks[static_cast<std::size_t>(t)];
    const LevelRef& r = p.levels[static_cast<std::size_t>(task.level)];
    const float* dl = by_level.data() + n_rows * static_cast<std::size_t>(r.column);
    alignas(64) float pos[5 * B];
    const GridPositions positions(pos);
    for (std::size_t row0 = 0; row0 < n_rows; row0 += B) {
      const int n = static_cast<int>(std::min<std::size_t>(B, n_rows - row0));
      fill_positions(p, coords.data(), row0, n, pos);
      p.ks.scatter(r.dim, r.features, r.view, positions.of(r.temporal), n,
                   dl + row0 * static_cast<std::size_t>(r.features), grads.data() + r.weight_offset, task.first,
                   task.last);
    }
  });
}

void decode(const FieldLayout& layout, std::span<const float> decoder_weights, std::span<const float> features,
            std::span<float> out, const RunOptions& options) {
  const std::size_t d_in = static_cast<std::size_t>(layout.decoder_input_dim());
  const std::size_t n_rows = decoder_rows(layout, decoder_weights, features);
  check_rows(out, n_rows, layout.output_dim(), "out");
  if (n_rows == 0) return;
  Workspace local;
  Workspace::Impl& ws = (options.workspace ? *options.workspace : local).impl();
  const Plan p = make_plan(layout, nullptr, options.kernels);
  const float* packed = packed_decoder(ws, p, decoder_weights.data());
  for_each_row_block(ws, p, n_rows, options.n_threads, [&](float* scratch, std::size_t row0, int n) {
    load_features_block(p, features.data() + row0 * d_in, n, scratch + p.layers.front().act_in);
    decoder_forward(p, packed, scratch);
    gather_rows(p, scratch, n, out.data() + row0 * static_cast<std::size_t>(p.d_out));
  });
}

void decode_backward(const FieldLayout& layout, std::span<const float> decoder_weights,
                     std::span<const float> features, std::span<const float> d_out, std::span<float> d_features,
                     std::span<float> grads, const RunOptions& options) {
  const std::size_t d_in = static_cast<std::size_t>(layout.decoder_input_dim());
  const std::size_t n_rows = decoder_rows(layout, decoder_weights, features);
  check_rows(d_out, n_rows, layout.output_dim(), "d_out");
  check_rows(d_features, n_rows, layout.decoder_input_dim(), "d_features");
  if (grads.size() != layout.decoder().n_params())
    throw ValueError("grads must hold " + std::to_string(layout.decoder().n_params()) + " values");
  std::fill(grads.begin(), grads.end(), 0.0f);
  if (n_rows == 0) return;
  Workspace local;
  Workspace::Impl& ws = (options.workspace ? *options.workspace : local).impl();
  const Plan p = make_plan(layout, nullptr, options.kernels);
  const float* packed = packed_decoder(ws, p, decoder_weights.data());
  // The fused pass's split: chunks of rows in order, each cut into the same
  // number of jobs, one accumulator per job summed in job order at the end.
  const std::size_t n_chunks = ceil_div(n_rows, kChunkRows);
  const int jobs = static_cast<int>(std::min(ceil_div(std::min(kChunkRows, n_rows), B), kDecoderJobs));
  const int workers = std::min(resolve_threads(options.n_threads), jobs);
  reserve_scratch(ws, p, workers);
  ws.mlp_grads.reserve(static_cast<std::size_t>(jobs) * p.grad_floats);
  float* mlp_grads = ws.mlp_grads.data();
  std::fill(mlp_grads, mlp_grads + static_cast<std::size_t>(jobs) * p.grad_floats, 0.0f);
  for (std::size_t chunk = 0; chunk < n_chunks; ++chunk) {
    const std::size_t chunk0 = chunk * kChunkRows;
    const std::size_t nb = ceil_div(std::min(kChunkRows, n_rows - chunk0), B);
    threads::parallel_for(jobs, workers, [&](int job, int worker) {
      float* s = ws.scratch[static_cast<std::size_t>(worker)].data();
      float* acc = mlp_grads + static_cast<std::size_t>(job) * p.grad_floats;
      const std::size_t first = nb * static_cast<std::size_t>(job) / static_cast<std::size_t>(jobs);
      const std::size_t last = nb * static_cast<std::size_t>(job + 1) / static_cast<std::size_t>(jobs);
      for (std::size_t blk = first; blk < last; ++blk) {
        const std::size_t row0 = chunk0 + blk * B;
        const int n = static_cast<int>(std::min<std::size_t>(B, n_rows - row0));
        load_features_block(p, features.data() + row0 * d_in, n, s + p.layers.front().act_in);
        decoder_forward(p, packed, s);
        const float* d_first = decoder_backward_block(
            p, packed, s, n, d_out.data() + row0 * static_cast<std::size_t>(p.d_out), acc);
        p.ks.transpose(p.d_in, n, d_first, B, d_features.data() + row0 * d_in, p.d_in);
      }
    });
  }
  for (int job = 1; job < jobs; ++job) {
    const float* src = mlp_grads + static_cast<std::size_t>(job) * p.grad_floats;
    for (std::size_t i = 0; i < p.grad_floats; ++i) mlp_grads[i] += src[i];
  }
  unpack_decoder_gradient(p, mlp_grads, grads.data());
}

RowCost row_cost(const FieldLayout& layout) {
  RowCost cost;
  cost.mlp_macs = layout.decoder().macs_per_row();
  const auto add = [&](const LevelTable& t) {
    const std::size_t corners = std::size_t{1} << t.dim;
    cost.table_reads += corners * t.levels.size();
    cost.encode_macs += corners * t.levels.size() * static_cast<std::size_t>(t.features_per_level);
  };
  add(layout.spatial());
  if (layout.temporal()) add(*layout.temporal());
  return cost;
}

}  // namespace quorlib::field
