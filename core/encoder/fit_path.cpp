/*
 * Chooses which fit runs and settles its batch size, loss scale and step plan before handing over.
 * A streaming source leaves through its own hook at once; otherwise run_fit fills one FitSettings
 * step by step, and each later step reads what the earlier ones wrote. The device's batch limit
 * comes first, then the loss weights, the workload cap and the step plan, and last the choice
 * between resident pools and host streaming. The table check stands apart: run_fit does not call
 * it.
 */
#include "encoder/fit_path.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::encoder {

std::string batch_adjusted_line(std::int64_t batch, std::int64_t requested, const std::string& reason) {
  return "Native batch size auto-adjusted to " + std::to_string(batch) + " (requested " + std::to_string(requested) +
         "; " + reason + ").";
}

std::string workload_adjusted_line(std::int64_t batch, std::int64_t from, const std::string& reason) {
  return "Native batch size workload-adjusted to " + std::to_string(batch) + " (from " + std::to_string(from) + "; " +
         reason + ").";
}

std::string decimal_list(std::span<const double> values, int decimals) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string s = text::python_fixed(values[i], decimals);
    // Only text with a point is stripped, so whole numbers keep their zeros. With three decimals
    // 0.250 becomes 0.25 and 10.000 becomes 10, because the loop stops at the point, which then
    // goes too.
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    out += (i ? ", " : "") + s;
  }
  return out + "]";
}

namespace {

// Offers the default loss weights; a trainer that keeps its own says so.
bool offer_weights(const FitHooks& h, bool rrmse) {
  const WeightsOffer offer = h.offer_default_weights(rrmse);
  if (!offer.taken)
    h.print("Native loss: keeping the loss weights set on the trainer (weights=" + decimal_list(offer.kept, 3) + ")");
  return offer.taken;
}

}  // namespace

void check_fit_tables(std::int64_t mask_entries, std::int64_t rows, std::span<const std::int64_t> spatial_shape,
                      std::span<const float> spatial, std::span<const float> times, std::int64_t spatial_size) {
  if (mask_entries != rows)
    throw ValueError("cpu_mask has " + std::to_string(mask_entries) + " entries for " + std::to_string(rows) +
                     " rows of cpu_values");
  const auto frames = static_cast<std::int64_t>(times.size());
  // The order matters: a non-positive spatial_size ends the test before the divisions, and the
  // shape's length is checked before its entries are read. A partly filled last frame needs its
  // own time, so 10 rows at 4 per frame need 3 times.
  if (spatial_size <= 0 || spatial_shape.size() != 2 || spatial_shape[1] != 2 || spatial_shape[0] < spatial_size ||
      frames < rows / spatial_size + (rows % spatial_size != 0 ? 1 : 0))
    throw ValueError("xyz_cache, time_lut and meta_info's height and width do not match cpu_values");
  const auto finite = [](std::span<const float> v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
  };
  if (!finite(spatial)) throw ValueError("xyz_cache must hold finite numbers");
  if (!finite(times)) throw ValueError("time_lut must hold finite numbers");
}

bool resident_pool_device(const std::string& device) { return device == "wgpu" || device == "cuda"; }

bool run_fit(const FitInput& in, const FitHooks& h) {
  if (in.streaming_source) {
    if (!in.prepared)
      throw RuntimeError("Prepare the streaming source's coordinates (prepare_training_data_optimized()) before "
                         "native fit().");
    return h.fit_streaming();
  }
  if (!in.prepared) throw RuntimeError("Prepare in-memory training data before native fit().");
  const FitOptions& o = in.options;
  check_fit_options(o);
  if (const auto line = lr_hash_line(o)) h.print(*line);

  FitSettings s;
  const BatchChoice batch = h.training_batch_size(o.batch_size);
  s.batch_size = batch.batch_size;
  if (batch.reason) h.print(batch_adjusted_line(batch.batch_size, o.batch_size, *batch.reason));

  // Without samples the run ends here with false, before the hooks for loss weights and fitting
  // are called.
  if (in.data.valid_count == 0) {
    h.print("Warning: No valid pixels found! Skipping training.");
    return false;
  }
  const FitData& data = in.data;
  s.valid_count = data.valid_count;

  // The loss weights below are the default: the trainer keeps weights its
  // caller chose.
  if (o.loss_type == "MSE_RRMSE") {
    // Must come before the offer, which hands the trainer the weights of the latest call. If the
    // trainer keeps its own, rrmse_scale stays unset and the band-wise line is not printed.
    const RrmseWeights w = h.rrmse_loss_weights();
    if (offer_weights(h, true)) {
      s.rrmse_scale = w.relative_scale;
      h.print("Native loss: band-wise relative MSE (power=" + decimal_list(w.band_power, 4) +
              ", weights=" + decimal_list(w.weights, 3) + ")");
    }
  } else {
    offer_weights(h, false);
  }

  s.device = in.device;
  // Starts from the batch already sized for the device. The result is adopted only with a
  // non-empty reason; otherwise the earlier batch stands.
  const BatchChoice work = h.workload_batch_size(s.batch_size, s.valid_count, o.epochs);
  if (work.reason && !work.reason->empty()) {
    h.print(workload_adjusted_line(work.batch_size, s.batch_size, *work.reason));
    s.batch_size = work.batch_size;
  }
  // Planned only once the batch is final, since the steps per pass depend on it.
  s.steps = step_plan(s.valid_count, s.batch_size, o.epochs);
  h.print("Native Training Start: backend=native_" + s.device + ", epochs=" + o.epochs_text +
          ", LR=" + o.lr_text + ", batch=" + std::to_string(s.batch_size));
  if (s.device == "cpu" && s.valid_count > 10000000)
    h.print("Warning: native CPU training is a compatibility fallback and may be slow.");

  // Resident pools on a GPU device when one batch fits; a device that refuses
  // them leaves the run to host streaming.
  if (resident_pool_device(s.device) && resident_pools_enabled(in.env.resident_pool)) {
    const ResidentPoolBudget budget =
        resident_pool_budget(in.storage_limit_bytes, in.target_bytes, data.columns, s.valid_count, data.frames,
                             s.batch_size, data.index32, in.env.pools);
    if (budget.fits_one_batch) {
      // An attempt that ran is final even when its result is false. Only one that did not run
      // clears the trainer's pools and goes on to host streaming.
      const PoolAttempt attempt = h.fit_resident_pools(s, budget);
      if (attempt.ran) return attempt.result;
      h.clear_training_pools();
      h.print("Native resident GPU pool unavailable; using CPU batches: " + attempt.failure);
    } else if (!budget.host_streaming_line.empty()) {
      h.print(budget.host_streaming_line);
    }
  }
  return h.fit_host_streaming(s);
}

}  // namespace quorlib::encoder
