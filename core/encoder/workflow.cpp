/*
 * Steers training through hooks: the decisions, their order and the messages are made here, while
 * devices, buffers and trainers are reached by callback. run_fit settles batch size, loss weights
 * and step plan, then hands over to a streaming, resident-pool or host path. run_host_training is
 * a step loop that takes batches from a channel and lets a TrainingSchedule set the learning rate
 * and the stop. The other functions turn settings into backend choices, per-band range entries and
 * lines of text.
 */
#include "encoder/workflow.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorlib::encoder {

// The comparison is exact, so the text must already be in lower case. A missing mode falls back to
// native_wgpu, while an unknown one throws.
std::string resolve_train_mode(const std::optional<std::string>& lowered) {
  if (!lowered) return "native_wgpu";
  const std::string mode = *lowered == "tcnn" ? std::string("tcnn_cuda") : *lowered;
  if (mode != "native_cpu" && mode != "native_wgpu" && mode != "native_cuda" && mode != "tcnn_cuda")
    throw ValueError("train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda");
  return mode;
}

// Cuts the mode at its first underscore. native_wgpu gives backend native, native_device wgpu and
// device cpu, because native modes keep the general device on the CPU; tcnn_cuda gives backend
// tcnn and device cuda.
BackendSettings backend_settings(const std::string& mode, const std::optional<std::string>& train_dtype,
                                 std::vector<std::string>& lines) {
  BackendSettings s;
  const auto cut = mode.find('_');
  s.mode = mode;
  s.backend = mode.substr(0, cut);
  const std::string requested = cut == std::string::npos ? "" : mode.substr(cut + 1);
  const bool native = s.backend == "native";
  if (native) s.native_device = requested;
  s.device = native ? std::string("cpu") : requested;
  std::string precision = train_dtype.value_or("");
  // With auto, native_wgpu trains in float16, while native_cuda and native_cpu get float32.
  if (precision == "auto") precision = s.native_device == "wgpu" ? "float16" : "float32";
  if (precision != "float16" && precision != "float32")
    throw ValueError("Native training requires train_dtype='float16' or 'float32'.");
  s.float16 = precision == "float16";
  // Lines are added after the precision check, so a throw leaves the caller's list as it was.
  lines.emplace_back(s.float16 ? "Using Float16 Resident Target Mode (Float32 compute)."
                               : "Using Float32 (High Precision) Mode.");
  lines.push_back("Training mode: " + mode);
  return s;
}

std::string trainer_ready_line(const std::string& device, const std::string& adapter, bool cooperative_matrix,
                               const std::optional<std::string>& fused_min_batch) {
  std::string matrix_mode;
  // On cuda the cooperative_matrix flag has no influence on the text.
  if (device == "cuda")
    matrix_mode = ", CUDA f32";
  else
    matrix_mode = cooperative_matrix ? ", cooperative matrix" : ", portable f32";
  const std::string fused = fused_min_batch ? ", fused MLP >= " + *fused_min_batch : std::string();
  return "Native trainer ready: native_" + device + " (" + adapter + matrix_mode + fused + ")";
}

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
    // Zeros are stripped only behind a decimal point, so a whole number such as 100 keeps its own,
    // and the point also ends the loop. With 3 decimals, 0.5 and 1 print as [0.5, 1].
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

// Returns false when there is nothing to train on, otherwise the result of the path that ran. A
// streaming source takes over at once, before the request is read.
bool run_fit(const FitHooks& h, const FitEnvironment& env) {
  if (h.has_streaming_source()) return h.fit_streaming();
  const FitRequest request = h.read_request();

  FitSettings s;
  const BatchChoice batch = h.training_batch_size(request.batch_size);
  s.batch_size = batch.batch_size;
  if (batch.reason) h.print(batch_adjusted_line(batch.batch_size, request.batch_size, *batch.reason));

  // Stops before the index and the step plan are made, so neither has to deal with zero rows.
  if (h.count_valid() == 0) {
    h.print("Warning: No valid pixels found! Skipping training.");
    return false;
  }
  const FitData data = h.index_valid();
  s.valid_count = data.valid_count;

  // The loss weights below are the default: the trainer keeps weights its
  // caller chose.
  if (request.rrmse_loss) {
    const RrmseWeights w = h.rrmse_loss_weights();
    // The scale is recorded only if the trainer took these weights. With weights of its own the
    // loss is a different sum, and the scale would turn it into a wrong percentage.
    if (offer_weights(h, true)) {
      s.rrmse_scale = w.relative_scale;
      h.print("Native loss: band-wise relative MSE (power=" + decimal_list(w.band_power, 4) +
              ", weights=" + decimal_list(w.weights, 3) + ")");
    }
  } else {
    offer_weights(h, false);
  }

  s.device = h.device();
  const BatchChoice work = h.workload_batch_size(s.batch_size, s.valid_count, request.epochs);
  // Works on the batch size already adjusted above. A choice that comes without a reason is
  // ignored, even if its size differs.
  if (work.reason && !work.reason->empty()) {
    h.print(workload_adjusted_line(work.batch_size, s.batch_size, *work.reason));
    s.batch_size = work.batch_size;
  }
  // Must follow both adjustments, since the number of steps depends on the final batch size.
  s.steps = step_plan(s.valid_count, s.batch_size, request.epochs);
  h.print("Native Training Start: backend=native_" + s.device + ", epochs=" + request.epochs_text +
          ", LR=" + request.lr_text + ", batch=" + std::to_string(s.batch_size));
  if (s.device == "cpu" && s.valid_count > 10000000)
    h.print("Warning: native CPU training is a compatibility fallback and may be slow.");

  // Resident pools on a GPU device when one batch fits; a device that refuses
  // them leaves the run to host streaming.
  if ((s.device == "wgpu" || s.device == "cuda") && resident_pools_enabled(env.resident_pool)) {
    const int target_bytes = h.target_bytes();
    const ResidentPoolBudget budget =
        resident_pool_budget(h.storage_limit_bytes(), target_bytes, data.columns, s.valid_count, data.frames,
                             s.batch_size, data.index32, env.pools);
    if (budget.fits_one_batch) {
      const PoolAttempt attempt = h.fit_resident_pools(s, budget);
      // Once the pools have run, their result is final, even when it is false. Only an attempt
      // that did not run is cleared and falls through to host streaming with the same settings.
      if (attempt.ran) return attempt.result;
      h.clear_training_pools();
      h.print("Native resident GPU pool unavailable; using CPU batches: " + attempt.failure);
    } else if (!budget.host_streaming_line.empty()) {
      h.print(budget.host_streaming_line);
    }
  }
  return h.fit_host_streaming(s);
}

std::int64_t chunk_band_count(std::int64_t n_bands, std::optional<std::int64_t> shape_bands) {
  return shape_bands.value_or(n_bands);
}

// Gives each band the number of the range pair it uses. For 3 bands, a shared pair yields 0, 0, 0
// and per-band pairs yield 0, 1, 2; without a range each band gets the kUnitPair marker.
std::vector<std::int64_t> chunk_range_entries(std::int64_t bands, RangeForm form, std::int64_t entries) {
  std::vector<std::int64_t> out;
  for (std::int64_t b = 0; b < bands && form != RangeForm::per_band; ++b)
    out.push_back(form == RangeForm::absent ? kUnitPair : 0);
  if (form != RangeForm::per_band) return out;
  // The count must match exactly here, whereas band_range_entries accepts surplus pairs.
  if (entries != bands)
    throw ValueError("data_range has " + std::to_string(entries) + " [min, max] pairs for " + std::to_string(bands) +
                     " bands");
  for (std::int64_t b = 0; b < bands; ++b) out.push_back(b);
  return out;
}

void mark_empty_bands(std::vector<std::int64_t>& entries, std::span<const std::int64_t> empty_bands) {
  // Overwrites whatever entry the band had, so it has to run after the list is built. at() throws
  // for a band outside the list, and a negative one becomes a huge index that throws as well.
  for (std::int64_t b : empty_bands) entries.at(static_cast<std::size_t>(b)) = kEmptyPair;
}

std::optional<std::vector<std::int64_t>> band_range_entries(std::int64_t bands, RangeForm form, std::int64_t entries) {
  // No range at all is reported as nullopt, so callers can tell it from an empty list, which is
  // what zero bands give.
  if (form == RangeForm::absent) return std::nullopt;
  if (form == RangeForm::per_band && entries < bands)
    throw IndexError("data_range has " + std::to_string(entries) + " entries for " + std::to_string(bands) + " bands");
  std::vector<std::int64_t> out;
  for (std::int64_t b = 0; b < bands; ++b) out.push_back(form == RangeForm::shared ? 0 : b);
  return out;
}

std::vector<std::string> default_band_names(std::int64_t bands) {
  std::vector<std::string> out;
  for (std::int64_t b = 0; b < bands; ++b) {
    std::string name(1, 'B');
    // Names count from 1 while bands count from 0, so band 0 is B1.
    name += std::to_string(b + 1);
    out.push_back(std::move(name));
  }
  return out;
}

namespace {

std::string exp_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2e", v);
  return buf;
}

}  // namespace

std::string importance_line(const ImportancePlan& plan, double alpha) {
  char alpha_text[32];
  std::snprintf(alpha_text, sizeof alpha_text, "%.6g", alpha);
  return "Native importance sampling: warmup=" + std::to_string(plan.warmup_steps) + " steps, error^" + alpha_text +
         ", refresh=" + std::to_string(plan.refresh_steps) + " steps";
}

bool half_stream_targets(const std::string& device, const std::optional<std::string>& target_dtype) {
  // Half precision is the default on cuda: a missing setting counts as float16, and a word other
  // than the four listed below also leaves it on.
  if (device != "cuda") return false;
  const std::string s = normalized_setting(target_dtype.value_or("float16"));
  return !(s == "float32" || s == "f32" || s == "off" || s == "0");
}

// Runs until the planned steps are done, the channel ends, the loss diverges or the schedule stops
// early. Divergence returns false however many steps went before; the other ways out return true
// if at least one step was completed. An error sent through the channel is thrown again on this
// thread.
bool run_host_training(const HostTraining& run, BatchChannel& channel, SamplerSlot& slot,
                       const HostTrainingHooks& h) {
  TrainingSchedule schedule(run.steps, run.lr, run.early_stop);
  const std::int64_t total = run.steps.total_steps;
  h.progress_open(total);
  std::int64_t next_refresh = run.importance.warmup_steps;
  while (schedule.completed_steps() < total) {
    const std::int64_t done = schedule.completed_steps();
    // With a warm-up of 100 and a refresh of 50, a new sampler is published once 100, 150 and 200
    // steps are done. It is shared as const, so a reader still holding the previous one is not
    // disturbed.
    if (run.importance.enabled && done >= next_refresh) {
      slot.publish(std::make_shared<const HierarchicalCdf>(h.importance_sampler()));
      next_refresh += run.importance.refresh_steps;
    }
    const double lr = schedule.learning_rate(done);
    // Waits in spells of 100 ms, so interrupt_check gets its turn even while no batch arrives.
    std::optional<BatchChannel::Item> item;
    while (!(item = channel.take_pending(std::chrono::milliseconds(100)))) h.interrupt_check();
    if (item->kind == BatchChannel::Item::Kind::end) break;
    if (item->kind == BatchChannel::Item::Kind::error) std::rethrow_exception(item->error);
    // done counts finished steps, so the step being run is done + 1. The schedule decides whether
    // its loss is read back, and the result may therefore be empty.
    const std::optional<double> loss =
        channel.use_pair(item->buffer, [&](int buffer) { return h.train_step(buffer, lr, schedule.reads_loss(done + 1)); });
    // Tested before step_done, so a diverged step is not counted as completed.
    if (loss_diverged(loss)) {
      h.print(divergence_warning("native training", *loss, done + 1));
      return false;
    }
    const bool stop_now = schedule.step_done(loss);
    h.progress_step();
    // Reports on each hundredth step, provided its loss was read.
    if (schedule.completed_steps() % 100 == 0 && loss) {
      std::vector<std::pair<std::string, std::string>> fields{{"loss", exp_text(*loss)}};
      // The percentage is 100 * sqrt(loss * scale): a loss of 0.0004 with a scale of 25 shows as
      // 10.00%. The floor of 0 keeps a negative product out of the square root.
      if (run.rrmse_scale)
        fields.emplace_back(
            "rrmse", text::python_fixed(100.0 * std::sqrt(std::max(*loss * *run.rrmse_scale, 0.0)), 2) + "%");
      else
        fields.emplace_back("lr", exp_text(lr));
      h.progress_fields(fields);
    }
    if (stop_now) {
      // This hook may be unset, so it is tested first. Closing the progress display comes before
      // printing the early-stop line.
      if (h.progress_close) h.progress_close();
      h.print(early_stop_line(schedule.epoch(), run.steps.epochs));
      break;
    }
  }
  return schedule.completed_steps() > 0;
}

}  // namespace quorlib::encoder
