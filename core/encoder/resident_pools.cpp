/*
 * Plans and runs training on sample pools held by a trainer. plan_resident_run splits the valid
 * samples into pools and counts the steps; run_resident_pools takes that plan with the positions
 * it was made for, uploads the pools and sweeps them epoch by epoch. In a pool visit the uniform
 * range steps come first, and importance steps follow once the warm-up is over. One generator
 * feeds the upload order and the sweep orders, so the sequence of draws is part of the result. One
 * counter of completed steps drives the learning rate across both kinds of step.
 */
#include "encoder/resident_pools.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "common/errors.hpp"
#include "encoder/fit_sizing.hpp"
#include "encoder/stream_training.hpp"
#include "encoder/tensor_fit.hpp"

namespace quorlib::encoder {
namespace {

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

}  // namespace

std::string thousands(std::int64_t n) {
  const bool negative = n < 0;
  // Negating after the cast to unsigned keeps the smallest int64 defined, whose magnitude does not
  // fit the signed type.
  std::string digits = std::to_string(negative ? -static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one at
    // i = 1 (six left) and at i = 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

double importance_extra_fraction(const std::optional<std::string>& text, bool importance_sampling) {
  // With importance sampling off the setting is not even parsed, so its text has no effect.
  if (!importance_sampling) return 0.0;
  const double v = parse_float_setting(text.value_or("0.125"));
  // Tested before the sign because nan < 0 is false and nan would pass the second check.
  if (!std::isfinite(v)) throw ValueError("QUORLIB_IMPORTANCE_EXTRA_FRAC must be a finite number");
  if (v < 0.0) throw ValueError("QUORLIB_IMPORTANCE_EXTRA_FRAC must be non-negative");
  return v;
}

// Rounds up twice, to whole batches and then to whole steps, so a non-empty pool gets at least one
// step when the fraction is positive. With batches of 64 and a fraction of 0.125, 1000 samples are
// 16 batches and 2 steps, and 100 samples are 2 batches and 1 step.
std::int64_t ResidentPlan::correction_steps(std::int64_t count) const {
  if (importance_extra_frac <= 0.0) return 0;
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(ceil_div(count, batch_size)) * importance_extra_frac));
}

ResidentPlan plan_resident_run(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs,
                               std::int64_t resident_capacity, double importance_extra_frac, double imp_warmup_frac) {
  if (batch_size < 1) throw ValueError("batch_size must be positive");
  ResidentPlan p;
  p.valid_count = std::max<std::int64_t>(valid_count, 0);
  p.batch_size = batch_size;
  p.epochs = epochs;
  // The floor of 1 keeps the pool loop below finite: with a capacity of 0 it would take pools of
  // no samples and never lower `remaining`.
  p.resident_capacity = std::max<std::int64_t>(1, std::min(resident_capacity, p.valid_count));
  p.pass_steps = std::max<std::int64_t>(1, ceil_div(p.valid_count, batch_size));
  p.passes_per_epoch = passes_per_epoch(p.valid_count, p.pass_steps, epochs);
  p.uniform_steps_per_epoch = p.pass_steps * p.passes_per_epoch;
  const double warm = std::ceil(static_cast<double>(epochs) * imp_warmup_frac);
  // Rounded up and held between 0 and the epoch count: 10 epochs at a fraction of 0.25 give 3
  // warm-up epochs.
  p.warmup_epochs = std::min<std::int64_t>(epochs, std::max<std::int64_t>(0, static_cast<std::int64_t>(warm)));
  p.importance_extra_frac = importance_extra_frac;
  // The last pool takes the remainder: 10 samples at a capacity of 4 give sizes 4, 4, 2 at offsets
  // 0, 4, 8. Without valid samples there are no pools.
  for (std::int64_t remaining = p.valid_count, offset = 0; remaining > 0;) {
    const std::int64_t n = std::min(remaining, p.resident_capacity);
    p.pool_sizes.push_back(n);
    p.pool_offsets.push_back(offset);
    offset += n;
    remaining -= n;
  }
  // Summed pool by pool, since each pool rounds its own steps up and the sum can exceed the count
  // for all samples together.
  for (const std::int64_t n : p.pool_sizes) p.correction_steps_per_pass += p.correction_steps(n);
  const std::int64_t active = std::max<std::int64_t>(0, epochs - p.warmup_epochs);
  // The run uses this total as the length of both the progress bar and the cosine schedule.
  p.total_steps = std::max<std::int64_t>(0, epochs) * p.uniform_steps_per_epoch +
                  active * p.passes_per_epoch * p.correction_steps_per_pass;
  return p;
}

std::vector<std::string> resident_summary_lines(const ResidentPlan& p, std::int64_t pool_bytes_per_sample) {
  const std::string description =
      p.resident_capacity < p.valid_count
          ? thousands(p.resident_capacity) + " of " + thousands(p.valid_count) + " samples per pool"
          : "all " + thousands(p.valid_count) + " samples";
  std::vector<std::string> lines;
  lines.push_back("Native resident GPU passes: " + description + ", " +
                  format_mb(p.resident_capacity * pool_bytes_per_sample) + ", " +
                  std::to_string(p.pool_sizes.size()) + " pool(s)/pass");
  lines.push_back("Native epoch coverage: " + std::to_string(p.passes_per_epoch) + " complete pass(es), " +
                  std::to_string(p.uniform_steps_per_epoch) + " uniform steps/epoch");
  if (p.importance_extra_frac > 0.0) {
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.1f%%", p.importance_extra_frac * 100.0);
    lines.push_back("Native importance correction: starts after " + std::to_string(p.warmup_epochs) +
                    " epoch(s), +" + pct + " weighted steps per resident pool");
  }
  const std::int64_t uniform = std::max<std::int64_t>(0, p.epochs) * p.uniform_steps_per_epoch;
  lines.push_back("Native optimizer steps: " + std::to_string(uniform) + " uniform + " +
                  std::to_string(p.total_steps - uniform) + " importance");
  return lines;
}

// A stride coprime with the count makes a strided walk modulo the count reach each place exactly
// once. For a count of 10, a draw of 4 moves past 5 and 6 to 7. The search ends at count - 1 at
// the latest, which is coprime with the count.
std::uint64_t random_stride(FitRandom& rng, std::uint64_t count) {
  if (count <= 2) return 1;
  const auto lo = static_cast<std::int64_t>(std::max<std::uint64_t>(1, count / 4));
  auto stride = static_cast<std::uint64_t>(rng.integer(lo, static_cast<std::int64_t>(count)));
  while (std::gcd(stride, count) != 1) ++stride;
  return stride;
}

template <class I>
std::vector<std::uint32_t> pool_positions(std::span<const I> valid_positions, std::uint64_t first,
                                          std::uint64_t count, std::uint64_t stride, std::uint64_t offset) {
  const std::uint64_t n = valid_positions.size();
  // No valid samples is an error even for a count of 0; the run does not get here then, as its
  // plan has no pools.
  if (n == 0 || first + count > n) throw IndexError("pool places outside the valid samples");
  std::vector<std::uint32_t> out(static_cast<std::size_t>(count));
  for (std::uint64_t j = 0; j < count; ++j) {
    // With N = 5, stride 3 and offset 1, places 0 to 4 take entries 1, 4, 2, 0, 3. With place and
    // stride below n the product fits 64 bits as long as n is at most 2^32.
    const std::uint64_t place = ((first + j) * stride + offset) % n;
    const auto pos = static_cast<std::uint64_t>(valid_positions[static_cast<std::size_t>(place)]);
    if (pos > std::numeric_limits<std::uint32_t>::max())
      throw ValueError("resident pools need grid positions that fit 32 bits");
    out[static_cast<std::size_t>(j)] = static_cast<std::uint32_t>(pos);
  }
  return out;
}

template <class I>
bool run_resident_pools(const ResidentPlan& plan, const ResidentRunOptions& o, std::span<const I> valid_positions,
                        ResidentPoolTrainer& trainer) {
  if (static_cast<std::int64_t>(valid_positions.size()) != plan.valid_count)
    throw ValueError("the plan does not match the valid positions");
  for (const std::string& line : resident_summary_lines(plan, o.pool_bytes_per_sample)) trainer.print(line);

  // The draws follow in a fixed order: upload stride and offset, then a stride and an offset at
  // each pool visit. An added or moved draw changes the sweeps after it.
  FitRandom rng(kResidentPoolSeed);
  trainer.clear_pools();
  const auto N = static_cast<std::uint64_t>(plan.valid_count);
  // Drawn once for the whole run, so a pool uploaded again in rotation holds the same samples, and
  // the pools together split the valid samples without overlap.
  const std::uint64_t upload_stride = random_stride(rng, N);
  const std::uint64_t upload_offset =
      N > 0 ? static_cast<std::uint64_t>(rng.integer(0, static_cast<std::int64_t>(N))) : 0;
  const std::size_t pools = plan.pool_sizes.size();
  std::optional<std::size_t> gpu_pool_index;
  std::vector<bool> cdf_initialized(pools, false), uploaded(pools, false);

  // Makes pool i the selected one, uploading it if needed. Without rotation the pools stay and
  // keep their own index; with rotation the trainer holds a single pool, at index 0.
  auto upload_pool_shard = [&](std::size_t i) {
    if (!o.rotate_pools && uploaded[i]) {
      trainer.select_pool(static_cast<std::int64_t>(i));
      return;
    }
    if (o.rotate_pools) {
      if (gpu_pool_index == i) {
        trainer.select_pool(0);
        return;
      }
      // The resident shard is gone from here on, also when the upload fails.
      gpu_pool_index.reset();
      trainer.clear_pools();
    }
    const auto count = static_cast<std::uint64_t>(plan.pool_sizes[i]);
    trainer.append_pool(pool_positions(valid_positions, static_cast<std::uint64_t>(plan.pool_offsets[i]), count,
                                       upload_stride, upload_offset));
    gpu_pool_index = i;
    uploaded[i] = true;
    // A fresh upload needs its CDF built again. When several pools rotate, each visit in an
    // importance epoch therefore refreshes it, whatever imp_refresh_epochs says.
    cdf_initialized[i] = false;
    trainer.select_pool(o.rotate_pools ? 0 : static_cast<std::int64_t>(i));
    trainer.set_importance_alpha(o.fit.imp_alpha);
    trainer.print("  Persistent pool " + std::to_string(i + 1) + "/" + std::to_string(pools) + " uploaded (" +
                  thousands(plan.pool_sizes[i]) + " samples" + (o.rotate_pools ? ", rotating" : "") + ")");
  };

  if (o.rotate_pools) {
    trainer.print("Native rotating GPU pools: one shard resident at a time, " + std::to_string(pools) +
                  " shard(s), " + format_mb(plan.resident_capacity * o.pool_bytes_per_sample) + " each");
  } else {
    // Ascending order matters: the trainer numbers pools as they are appended, and select_pool(i)
    // relies on that number being i.
    for (std::size_t i = 0; i < pools; ++i) upload_pool_shard(i);
  }

  // A learning rate already below 1e-4 becomes its own floor, so the schedule stays constant
  // instead of rising.
  const double eta_min = o.fit.lr < 1e-4 ? o.fit.lr : 1e-4;
  std::int64_t completed = 0, patience = 0;
  std::optional<double> ema;
  double best = std::numeric_limits<double>::infinity();
  // Cosine decay from lr to eta_min over the completed steps: with lr = 0.01 the rate is 0.00505
  // halfway.
  auto learning_rate = [&] {
    const double p = static_cast<double>(completed) / static_cast<double>(std::max<std::int64_t>(1, plan.total_steps));
    return eta_min + (o.fit.lr - eta_min) * (1.0 + std::cos(M_PI * p)) * 0.5;
  };

  bool diverged = false;
  std::optional<std::int64_t> stopped_at;
  trainer.open_progress(plan.total_steps);
  try {
    for (std::int64_t epoch = 0; epoch < plan.epochs; ++epoch) {
      double epoch_loss = 0.0;
      std::int64_t epoch_count = 0;
      const bool importance_active = epoch >= plan.warmup_epochs && plan.importance_extra_frac > 0.0;
      for (std::int64_t pass = 0; pass < plan.passes_per_epoch; ++pass) {
        for (std::size_t i = 0; i < pools; ++i) {
          const std::int64_t n = plan.pool_sizes[i];
          upload_pool_shard(i);
          const auto stride = static_cast<std::int64_t>(random_stride(rng, static_cast<std::uint64_t>(n)));
          const std::int64_t offset = rng.integer(0, n);
          for (std::int64_t cursor = 0; cursor < n;) {
            const std::int64_t count = std::min(plan.batch_size, n - cursor);
            // The start continues the walk where the previous batch stopped. With n = 10, stride
            // 3, offset 4 and batches of 4, the starts are 4, 6 and 8, and the last batch holds 2
            // samples.
            const auto start = static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(cursor) * static_cast<std::uint64_t>(stride)) %
                static_cast<std::uint64_t>(n));
            const std::int64_t next_step = completed + 1;
            const bool last = pass == plan.passes_per_epoch - 1 && i == pools - 1 && cursor + count >= n;
            // A loss is asked for at each hundredth step and at the last uniform step of an epoch,
            // so even a short epoch asks for one to feed early stopping.
            const bool read = next_step % 100 == 0 || last;
            const double rate = learning_rate();
            const std::optional<double> loss = trainer.range_step(start, stride, count, rate, read);
            // The diverged step is not counted, and the flag leaves the nested loops before this
            // pool's importance steps and the early-stop update.
            if (loss_diverged(loss)) {
              trainer.print(divergence_warning("native training", *loss, next_step));
              diverged = true;
              break;
            }
            if (read && loss) {
              epoch_loss += *loss;
              ++epoch_count;
              trainer.show_fields(loss_fields(*loss, rate, o.rrmse_scale));
            }
            ++completed;
            trainer.advance_progress();
            cursor += count;
          }
          if (diverged) break;
          if (importance_active) {
            // In a refresh epoch this holds on each pass, not just the first. The floor of 1
            // avoids a modulo by zero.
            if (!cdf_initialized[i] || epoch % std::max<std::int64_t>(1, o.fit.imp_refresh_epochs) == 0) {
              trainer.refresh_cdf();
              cdf_initialized[i] = true;
            }
            for (std::int64_t k = plan.correction_steps(n); k > 0; --k) {
              // These steps return no loss, so they add nothing to the epoch mean, but they do
              // advance the learning rate.
              trainer.importance_step(std::min(plan.batch_size, n), learning_rate());
              ++completed;
              trainer.advance_progress();
            }
          }
        }
        if (diverged) break;
      }
      if (diverged) break;
      if (o.fit.early_stop.enabled && epoch_count > 0) {
        const double mean = epoch_loss / static_cast<double>(epoch_count);
        ema = ema ? o.fit.early_stop.ema_alpha * mean + (1.0 - o.fit.early_stop.ema_alpha) * *ema : mean;
        // The gain must be relative: with a best of 1.0 and min_delta_rel of 0.01 the average has
        // to fall below 0.99. Epochs without enough gain use up patience only from the early-stop
        // warm-up on.
        if (*ema < best * (1.0 - o.fit.early_stop.min_delta_rel)) {
          best = *ema;
          patience = 0;
        } else if (epoch + 1 >= o.fit.early_stop.warmup_epochs) {
          if (++patience >= o.fit.early_stop.patience) {
            stopped_at = epoch + 1;
            break;
          }
        }
      }
    }
  } catch (...) {
    trainer.close_progress();
    throw;
  }
  trainer.close_progress();
  if (stopped_at) trainer.print(early_stop_line(*stopped_at, plan.epochs));
  // An early stop still counts as success; no valid samples or no epochs gives false, since no
  // step was completed.
  return !diverged && completed > 0;
}

// The template bodies live in this source file, so other sources can link only the index types
// instantiated here.
template std::vector<std::uint32_t> pool_positions<std::uint32_t>(std::span<const std::uint32_t>, std::uint64_t,
                                                                  std::uint64_t, std::uint64_t, std::uint64_t);
template std::vector<std::uint32_t> pool_positions<std::int64_t>(std::span<const std::int64_t>, std::uint64_t,
                                                                 std::uint64_t, std::uint64_t, std::uint64_t);
template std::vector<std::uint32_t> pool_positions<std::uint64_t>(std::span<const std::uint64_t>, std::uint64_t,
                                                                  std::uint64_t, std::uint64_t, std::uint64_t);
template bool run_resident_pools<std::uint32_t>(const ResidentPlan&, const ResidentRunOptions&,
                                                std::span<const std::uint32_t>, ResidentPoolTrainer&);
template bool run_resident_pools<std::int64_t>(const ResidentPlan&, const ResidentRunOptions&,
                                               std::span<const std::int64_t>, ResidentPoolTrainer&);
template bool run_resident_pools<std::uint64_t>(const ResidentPlan&, const ResidentRunOptions&,
                                                std::span<const std::uint64_t>, ResidentPoolTrainer&);

}  // namespace quorlib::encoder
