// The native CPU field decoder: one chunk's network built from its model
// configuration, holding its flat float32 weights, evaluated on the field
// core's thread pool.
//
// Weights arrive as a float32 buffer or as a packed payload with its
// dequantisation recipe (quant/weight_recipe.hpp), which the decoder expands
// itself. Queries are coordinate rows (x, y, t) or a regular window of pixel
// centres. One decoder may be shared between threads: calls are serialised,
// and a failed load leaves the previous weights in place. A child process
// created by fork while another thread was inside a call can go on using the
// decoder (see common/fork_safe_mutex.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "field/field.hpp"
#include "field/field_layout.hpp"
#include "common/fork_safe_mutex.hpp"

namespace quorlib::decoder {

// A regular grid of n pixel centres, row by row, `width` per row: point k is
// column off_c + k % width and row off_r + k / width, evaluated at
//   x = (column + 0.5) / div_w,  y = (row + 0.5) / div_h,  t = t
// (computed in double, rounded to float32).
struct WindowQuery {
  std::int64_t off_c = 0;
  std::int64_t off_r = 0;
  double div_w = 1;
  double div_h = 1;
  std::int64_t width = 1;
  std::int64_t n = 0;
  double t = 0;
};

// Writes the query's coordinate rows [first, first + rows) into out (3 floats
// per row). Throws ValueError for a non-positive width, a negative n or a
// divisor that is zero or not finite.
void window_coordinates(const WindowQuery& q, std::int64_t first, std::span<float> out);
void check_window(const WindowQuery& q);

class CpuDecoder {
 public:
  // Parses the model configuration (JSON text), checks it against the native
  // profile and builds the field. Throws ValueError / TypeError / KeyError.
  explicit CpuDecoder(std::string_view config_json);
  explicit CpuDecoder(const field::FieldConfig& config);

  CpuDecoder(const CpuDecoder&) = delete;
  CpuDecoder& operator=(const CpuDecoder&) = delete;

  const field::FieldLayout& layout() const noexcept { return layout_; }
  int output_dim() const noexcept { return layout_.output_dim(); }
  int decoder_in_dim() const noexcept { return layout_.decoder_input_dim(); }
  std::size_t n_params() const noexcept { return layout_.n_params(); }
  bool has_weights() const;

  // Threads of each query; 0 (the default) uses every thread of the process's
  // CPU set.
  int threads() const;
  void set_threads(int n_threads);
  // The kernel variant in use ("x86-64-v4", ...).
  const char* kernel_name() const noexcept;

  // Copies the flat weight buffer; it must hold exactly n_params() values.
  // Returns the number of weights loaded.
  std::size_t load_weights(std::span<const float> weights);

  // Expands a packed payload by its recipe (five integers per segment); the
  // recipe must give exactly n_params() weights. Returns their number.
  std::size_t load_weight_packing(std::span<const std::byte> raw, std::span<const std::uint64_t> recipe);

  // Evaluates coords.size() / 3 rows of (x, y, t); out receives rows x
  // output_dim() values. Throws RuntimeError before any weights are loaded.
  void forward(std::span<const float> coords, std::span<float> out);

  // Evaluates the window's n points; out receives n x output_dim() values.
  void forward_window(const WindowQuery& query, std::span<float> out);

  // Evaluates rows [0, n) in jobs of at most job_rows rows on the pool, each
  // job whole on one thread, so that making the coordinates and using the
  // outputs run in parallel with the field: coords(first, xyz) writes the
  // (x, y, t) rows [first, first + xyz.size() / 3), the field is evaluated on
  // them, and emit(first, out) receives their outputs (rows x output_dim(),
  // which it may change). Both are called concurrently, for disjoint rows.
  // The outputs are forward()'s, row for row. Throws RuntimeError before any
  // weights are loaded; an error of a callback reaches the caller.
  using RowCoords = std::function<void(std::int64_t first, std::span<float> xyz)>;
  using RowOutputs = std::function<void(std::int64_t first, std::span<float> out)>;
  void forward_rows(std::int64_t n, std::int64_t job_rows, const RowCoords& coords, const RowOutputs& emit);

 private:
  void require_weights() const;

  // Buffers a query works in; none of it outlives the query.
  struct JobScratch {
    field::Workspace workspace;
    std::vector<float> coords, out;
  };
  struct Scratch {
    field::Workspace workspace;
    std::vector<float> window_coords;
    std::vector<JobScratch> jobs;  // forward_rows: one per worker
  };
  // The scratch, new after a fork that may have interrupted a query.
  Scratch& scratch();

  field::FieldLayout layout_;
  mutable threads::ForkSafeMutex mutex_;  // guards everything below
  // Replaced as a whole, so a fork during a load leaves the old weights or
  // the new ones, never a half-assigned vector.
  std::unique_ptr<const std::vector<float>> weights_;
  int n_threads_ = 0;
  std::unique_ptr<Scratch> scratch_ = std::make_unique<Scratch>();
};

}  // namespace quorlib::decoder
