// Training from sample pools resident in the trainer: the plan of a run
// (pool sizes, passes per epoch, importance correction steps, the summary
// lines), the chunk-wide upload order that splits the valid samples into
// pools, and the run itself against an abstract trainer.
//
// Every epoch sweeps each pool completely in a strided order drawn from one
// generator (seed 29071); steps carry only (start, stride, count), the
// trainer gathers the samples from its resident pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encoder/cdf_sampling.hpp"
#include "encoder/fit_options.hpp"

namespace quorlib::encoder {

inline constexpr std::uint64_t kResidentPoolSeed = 29071;

// `n` with a comma between groups of three digits.
std::string thousands(std::int64_t n);

// QUORLIB_IMPORTANCE_EXTRA_FRAC (default "0.125"): 0 with importance off;
// ValueError "QUORLIB_IMPORTANCE_EXTRA_FRAC must be non-negative" when
// negative, "... must be a finite number" for inf or nan.
double importance_extra_fraction(const std::optional<std::string>& text, bool importance_sampling);

struct ResidentPlan {
  std::int64_t valid_count = 0;
  std::int64_t batch_size = 1;
  std::int64_t epochs = 0;
  std::int64_t resident_capacity = 0;  // lowered to valid_count
  std::int64_t pass_steps = 1;
  std::int64_t passes_per_epoch = 1;
  std::int64_t uniform_steps_per_epoch = 1;
  std::int64_t warmup_epochs = 0;
  double importance_extra_frac = 0;
  std::vector<std::int64_t> pool_sizes, pool_offsets;
  std::int64_t correction_steps_per_pass = 0;
  std::int64_t total_steps = 0;

  std::int64_t correction_steps(std::int64_t count) const;
};
ResidentPlan plan_resident_run(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs,
                               std::int64_t resident_capacity, double importance_extra_frac, double imp_warmup_frac);

// The summary lines printed before the first upload.
std::vector<std::string> resident_summary_lines(const ResidentPlan& plan, std::int64_t pool_bytes_per_sample);

// A stride coprime with `count`: 1 for count <= 2 (no draw), else a draw in
// [max(1, count / 4), count) moved up to the next coprime value.
std::uint64_t random_stride(FitRandom& rng, std::uint64_t count);

// The flat grid positions of the pool at upload places [first, first+count):
// place u holds valid_positions[(u * stride + offset) mod N], as uint32.
template <class I>
std::vector<std::uint32_t> pool_positions(std::span<const I> valid_positions, std::uint64_t first,
                                          std::uint64_t count, std::uint64_t stride, std::uint64_t offset);

// What the run needs of the trainer, the console and the progress bar.
class ResidentPoolTrainer {
 public:
  virtual ~ResidentPoolTrainer() = default;
  virtual void clear_pools() = 0;
  // Appends the pool of these flat grid positions (the trainer's next index).
  virtual void append_pool(std::vector<std::uint32_t> positions) = 0;
  virtual void select_pool(std::int64_t index) = 0;
  virtual void set_importance_alpha(double alpha) = 0;
  virtual void refresh_cdf() = 0;
  // One range step; the loss when `read_loss`.
  virtual std::optional<double> range_step(std::int64_t start, std::int64_t stride, std::int64_t count, double lr,
                                           bool read_loss) = 0;
  virtual void importance_step(std::int64_t batch, double lr) = 0;
  virtual void print(const std::string& line) = 0;
  virtual void open_progress(std::int64_t total) = 0;
  virtual void advance_progress() = 0;
  // The progress bar's fields after a read loss (loss_fields).
  virtual void show_fields(const std::vector<std::pair<std::string, std::string>>& fields) = 0;
  virtual void close_progress() = 0;
};

struct ResidentRunOptions {
  FitOptions fit;  // its lr, early stop and importance refresh and alpha
  bool rotate_pools = false;
  std::int64_t pool_bytes_per_sample = 0;
  std::optional<double> rrmse_scale;  // relative scale of a band-wise loss
};

// The whole run (summary lines included); true when a step was submitted and
// no read loss was non-finite. A non-finite loss stops the run with the
// divergence warning (stream_training.hpp); a step without a loss (a skipped
// batch) is no failure. Errors of the trainer propagate; the progress bar is
// closed first.
template <class I>
bool run_resident_pools(const ResidentPlan& plan, const ResidentRunOptions& options,
                        std::span<const I> valid_positions, ResidentPoolTrainer& trainer);

}  // namespace quorlib::encoder
