/*
 * Evaluates a field model on the CPU for rows of (x, y, t). The layout comes from the
 * configuration at construction; weights are loaded afterwards, as floats or as packed bytes with
 * a recipe, and evaluation throws until they are. Coordinates arrive ready made, are generated for
 * a pixel window, or are requested from a callback job by job. One mutex guards the weights, the
 * thread count and the scratch buffers and is held through a whole evaluation, so queries on one
 * decoder run one after another.
 */
#include "decoder/cpu_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/thread_pool.hpp"
#include "field/model_config.hpp"
#include "quant/weight_recipe.hpp"
#include "quant/weights_section.hpp"
#include "json/json.hpp"

namespace quorlib::decoder {
namespace {

// Window rows evaluated per forward call: big enough to keep every thread
// busy, small enough that the coordinates stay a few MiB.
constexpr std::int64_t kWindowRows = std::int64_t{1} << 18;
// Window rows whose coordinates one task computes.
constexpr std::int64_t kCoordinateSlice = std::int64_t{1} << 14;

field::FieldConfig parse_config(std::string_view config_json) {
  const json::Value config = json::loads(config_json);
  field::require_native_profile(config);
  return field::parse_model_config(config).field;
}

}  // namespace

// An empty window may have any width, but its divisors are still checked. The width must be
// positive otherwise because window_coordinates divides by it.
void check_window(const WindowQuery& q) {
  if (q.n < 0) throw ValueError("n must not be negative");
  if (q.n > 0 && q.width <= 0) throw ValueError("width must be positive");
  if (!std::isfinite(q.div_w) || !std::isfinite(q.div_h) || q.div_w == 0 || q.div_h == 0)
    throw ValueError("divW and divH must be finite and non-zero");
}

void window_coordinates(const WindowQuery& q, std::int64_t first, std::span<float> out) {
  check_window(q);
  const auto rows = static_cast<std::int64_t>(out.size() / 3);
  // Compared by subtraction, since first + rows could overflow for a large `first`.
  if (first < 0 || rows > q.n - first) throw ValueError("window rows out of range");
  // Must come before the division below: an empty window is allowed a width of zero.
  if (rows == 0) return;
  const auto t = static_cast<float>(q.t);
  // Point k is column k % width and row k / width: one division, then steps.
  std::int64_t col = first % q.width;
  std::int64_t row = first / q.width;
  float y = static_cast<float>((static_cast<double>(q.off_r + row) + 0.5) / q.div_h);
  for (std::int64_t i = 0; i < rows; ++i) {
    float* p = out.data() + 3 * i;
    // Computed afresh from the integer column rather than by adding a step, so rounding errors do
    // not build up along a line.
    p[0] = static_cast<float>((static_cast<double>(q.off_c + col) + 0.5) / q.div_w);
    p[1] = y;
    p[2] = t;
    if (++col == q.width) {
      col = 0;
      ++row;
      y = static_cast<float>((static_cast<double>(q.off_r + row) + 0.5) / q.div_h);
    }
  }
}

CpuDecoder::CpuDecoder(std::string_view config_json) : CpuDecoder(parse_config(config_json)) {}

CpuDecoder::CpuDecoder(const field::FieldConfig& config) : layout_(config) {}

bool CpuDecoder::has_weights() const {
  const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
  return weights_ != nullptr;
}

int CpuDecoder::threads() const {
  const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
  return n_threads_;
}

void CpuDecoder::set_threads(int n_threads) {
  // Zero is accepted and makes forward_rows use the pool's own thread count.
  if (n_threads < 0) throw ValueError("n_threads must not be negative");
  const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
  n_threads_ = n_threads;
}

const char* CpuDecoder::kernel_name() const noexcept { return field::kernel_name(field::KernelChoice::best); }

// Call with mutex_ held; the reference is used for the rest of the evaluation under the same lock.
// After a fork reset the old buffers are released without running their destructors, so their
// memory is not reclaimed.
CpuDecoder::Scratch& CpuDecoder::scratch() {
  if (mutex_.take_fork_reset()) {
    // A thread that is gone may have been resizing these buffers: leave them.
    [[maybe_unused]] Scratch* interrupted = scratch_.release();
    scratch_ = std::make_unique<Scratch>();
  }
  return *scratch_;
}

// Call with mutex_ held, because a load may replace the weights at any other time.
void CpuDecoder::require_weights() const {
  if (!weights_) throw RuntimeError("the decoder has no weights; load them before querying it");
}

std::size_t CpuDecoder::load_weights(std::span<const float> weights) {
  if (weights.size() != layout_.n_params())
    throw ValueError("weights hold " + std::to_string(weights.size()) + " values, but the model has " +
                     std::to_string(layout_.n_params()));
  // Copied before the lock is taken, so a load waits for a running query only to swap the pointer.
  // A failure up to here leaves the previous weights in place.
  auto copy = std::make_unique<const std::vector<float>>(weights.begin(), weights.end());
  const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
  weights_ = std::move(copy);
  return weights_->size();
}

std::size_t CpuDecoder::load_weight_packing(std::span<const std::byte> raw, std::span<const std::uint64_t> recipe) {
  const std::vector<quant::Segment> segments = quant::recipe_segments(recipe, raw.size(), layout_.n_params());
  auto expanded = std::make_unique<std::vector<float>>(layout_.n_params());
  // Expanded into a fresh buffer outside the lock; if the recipe or the bytes are refused by an
  // exception, the decoder keeps its former weights.
  quant::dequantize(raw, segments, *expanded);
  const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
  weights_ = std::move(expanded);
  return weights_->size();
}

void CpuDecoder::forward(std::span<const float> coords, std::span<float> out) {
  if (coords.size() % 3 != 0) throw ValueError("coordinates must be rows of (x, y, t)");
  const std::size_t rows = coords.size() / 3;
  if (out.size() != rows * static_cast<std::size_t>(output_dim()))
    throw ValueError("output buffer does not match the number of rows");
  const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
  // Checked before the empty return, so even a query of no rows throws when no weights are loaded.
  require_weights();
  if (rows == 0) return;
  field::forward(layout_, *weights_, coords, out, {n_threads_, field::KernelChoice::best, &scratch().workspace});
}

void CpuDecoder::forward_window(const WindowQuery& query, std::span<float> out) {
  check_window(query);
  const auto width = static_cast<std::size_t>(output_dim());
  // check_window has already refused a negative n, which this cast would turn into a huge size.
  if (out.size() != static_cast<std::size_t>(query.n) * width)
    throw ValueError("output buffer does not match the number of window points");
  const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
  require_weights();
  Scratch& s = scratch();
  const field::RunOptions options{n_threads_, field::KernelChoice::best, &s.workspace};
  // For n = 600,000 the batches hold 262,144, 262,144 and 75,712 rows.
  for (std::int64_t first = 0; first < query.n; first += kWindowRows) {
    const std::int64_t rows = std::min(kWindowRows, query.n - first);
    // Sized to the batch exactly, since the whole vector is passed on as the coordinates.
    s.window_coords.resize(static_cast<std::size_t>(rows) * 3);
    // The coordinates on the same threads as the field, slice by slice.
    const auto slices = static_cast<int>((rows + kCoordinateSlice - 1) / kCoordinateSlice);
    // The slices write disjoint parts of window_coords, so they need no lock of their own.
    // parallel_for has to finish before the field reads them.
    threads::parallel_for(slices, n_threads_, [&](int k, int) {
      const std::int64_t begin = static_cast<std::int64_t>(k) * kCoordinateSlice;
      const std::int64_t count = std::min(kCoordinateSlice, rows - begin);
      window_coordinates(query, first + begin,
                         std::span<float>(s.window_coords).subspan(static_cast<std::size_t>(begin) * 3,
                                                                   static_cast<std::size_t>(count) * 3));
    });
    field::forward(layout_, *weights_, s.window_coords,
                   out.subspan(static_cast<std::size_t>(first) * width, static_cast<std::size_t>(rows) * width),
                   options);
  }
}

// Both callbacks run on pool workers, possibly at the same time and in no fixed order, so they
// must tell jobs apart by the first row they receive. They must not call this decoder's locking
// methods, because mutex_ is held throughout.
void CpuDecoder::forward_rows(std::int64_t n, std::int64_t job_rows, const RowCoords& coords, const RowOutputs& emit) {
  if (n < 0) throw ValueError("the row count must not be negative");
  if (job_rows <= 0) throw ValueError("the rows of a job must be positive");
  const std::lock_guard<threads::ForkSafeMutex> lock(mutex_);
  require_weights();
  if (n == 0) return;
  Scratch& s = scratch();
  const auto width = static_cast<std::size_t>(output_dim());
  const int threads = n_threads_ > 0 ? n_threads_ : threads::pool_threads();
  // At most kMaxJobs jobs a call of the pool, so that their count fits an int.
  constexpr std::int64_t kMaxJobs = std::int64_t{1} << 20;
  // Rounds up without forming n + job_rows, which could overflow; n is at least 1 here. For n = 10
  // and job_rows = 4 this gives 3 jobs, the last with 2 rows.
  const std::int64_t total_jobs = (n - 1) / job_rows + 1;
  const auto workers = static_cast<std::size_t>(std::min<std::int64_t>(threads, total_jobs));
  // Grown before the workers start, since a resize during the run would invalidate the references
  // they hold. It never shrinks, so later calls reuse the buffers.
  if (s.jobs.size() < workers) s.jobs.resize(workers);
  for (std::int64_t first_job = 0; first_job < total_jobs; first_job += kMaxJobs) {
    const auto jobs = static_cast<int>(std::min(kMaxJobs, total_jobs - first_job));
    threads::parallel_for(jobs, threads, [&](int job, int worker) {
      JobScratch& js = s.jobs[static_cast<std::size_t>(worker)];
      // first_job is 64-bit, so the row number is computed without int overflow.
      const std::int64_t first = (first_job + job) * job_rows;
      const auto rows = static_cast<std::size_t>(std::min(job_rows, n - first));
      js.coords.resize(rows * 3);
      js.out.resize(rows * width);
      coords(first, js.coords);
      // One thread per call, because the jobs themselves are already spread over the pool.
      field::forward(layout_, *weights_, js.coords, js.out, {1, field::KernelChoice::best, &js.workspace});
      // The worker's next job reuses js.out, so emit has to consume the values before it returns.
      emit(first, js.out);
    });
  }
}

}  // namespace quorlib::decoder
