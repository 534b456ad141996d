// The in-memory fit of the encoder once its model is built: which fit runs,
// the settings it decides on and what it falls back to.
//
// The workflow owns the rules and the printed lines. Everything it does not
// own - the data and the trainer of the encoder, replaceable functions of the
// package, methods a subclass may override - it reaches through one hooks
// structure, so every place where the caller re-enters is listed below. A
// hook may throw; the error reaches the workflow's caller unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder/fit_options.hpp"
#include "encoder/fit_sizing.hpp"

namespace quorlib::encoder {

// The prepared samples the fit trains on.
struct FitData {
  std::int64_t valid_count = 0;
  std::int64_t columns = 0;      // values per sample
  std::int64_t frames = 0;       // entries of the time table
  bool index32 = true;           // sample indices fit 32 bits
};

// The settings a fit decides on, handed to the fit that runs.
struct FitSettings {
  std::string device;
  std::int64_t batch_size = 1;
  std::int64_t valid_count = 0;
  StepPlan steps;
  std::optional<double> rrmse_scale;  // relative scale of the band-wise loss
};

// Band-wise relative loss weights of the samples.
struct RrmseWeights {
  std::vector<double> weights, band_power;
  double relative_scale = 1.0;
};

// The trainer's answer to default loss weights: taken, or the weights it keeps.
struct WeightsOffer {
  bool taken = true;
  std::vector<double> kept;
};

// The outcome of trying resident sample pools: the fit's result, or why the
// pools could not be used (`failure`: the device error's text).
struct PoolAttempt {
  bool ran = false;
  bool result = false;
  std::string failure;
};

// The re-entry points of the fit: the encoder's methods a subclass may
// replace, the package functions looked up when used, and the trainer (a
// duck-typed collaborator). Nothing else of the caller is reached.
struct FitHooks {
  std::function<void(const std::string&)> print;
  // _fit_native_streaming: the encoder's fit from its streaming source.
  std::function<bool()> fit_streaming;
  // _native_training_batch_size: the batch the trainer's device holds.
  std::function<BatchChoice(std::int64_t requested)> training_batch_size;
  // _native_rrmse_loss_weights over the prepared samples.
  std::function<RrmseWeights()> rrmse_loss_weights;
  // Offers the trainer the default weights: the band-wise ones of the last
  // rrmse_loss_weights (`rrmse`), or ones.
  std::function<WeightsOffer(bool rrmse)> offer_default_weights;
  // _native_workload_batch_size: the workload cap's batch for `samples`
  // samples over `epochs`.
  std::function<BatchChoice(std::int64_t batch, std::int64_t samples, std::int64_t epochs)> workload_batch_size;
  // _fit_native_resident_pools, and the trainer's clear_training_pools after
  // the device refused them.
  std::function<PoolAttempt(const FitSettings&, const ResidentPoolBudget&)> fit_resident_pools;
  std::function<void()> clear_training_pools;
  // The host-streaming loop over the prepared samples.
  std::function<bool(const FitSettings&)> fit_host_streaming;
};

// The environment the fit path reads.
struct FitEnvironment {
  std::optional<std::string> resident_pool;  // QUORLIB_NATIVE_RESIDENT_POOL
  ResidentPoolSettings pools;
};

// What the encoder holds for a fit, converted once by its binding.
struct FitInput {
  FitOptions options;
  bool streaming_source = false;  // trains through its own fit
  bool prepared = false;          // training values and their mask are held (a streaming
                                  // source's: its coordinate tables)
  FitData data;                   // the prepared samples (valid_count 0: none)
  std::string device;             // the trainer's
  std::int64_t storage_limit_bytes = 0;  // the trainer's, on a device with resident pools
  int target_bytes = 4;           // bytes of one training value
  FitEnvironment env;
};

// The prepared tables of an in-memory fit agree, as the fit and the save read
// them: one mask entry per row of values, a spatial table of at least
// spatial_size rows of (x, y), a time for every frame of rows, and every
// coordinate and time finite. ValueError "cpu_mask has <m> entries for <r>
// rows of cpu_values", "xyz_cache, time_lut and meta_info's height and width
// do not match cpu_values", "xyz_cache must hold finite numbers" or
// "time_lut must hold finite numbers".
void check_fit_tables(std::int64_t mask_entries, std::int64_t rows, std::span<const std::int64_t> spatial_shape,
                      std::span<const float> spatial, std::span<const float> times, std::int64_t spatial_size);

// Devices that hold resident sample pools (the trainer's storage limit is
// read for them only).
bool resident_pool_device(const std::string& device);

// "Native batch size auto-adjusted to 8192 (requested 524288; <reason>)."
std::string batch_adjusted_line(std::int64_t batch, std::int64_t requested, const std::string& reason);
// "Native batch size workload-adjusted to 4096 (from 8192; <reason>)."
std::string workload_adjusted_line(std::int64_t batch, std::int64_t from, const std::string& reason);
// [1, 0.25, 0.5]: at most `decimals` digits after the point, trailing zeros dropped.
std::string decimal_list(std::span<const double> values, int decimals);

// The in-memory fit of the encoder: a streaming source trains through its own
// fit; otherwise the options are checked (RuntimeError "Prepare in-memory
// training data before native fit()." without prepared samples), the request is sized, the loss weights offered, and resident
// pools tried on a GPU device when they fit one batch, falling back to host
// streaming when the device refuses them. True when a step ran.
bool run_fit(const FitInput& input, const FitHooks& hooks);

}  // namespace quorlib::encoder
