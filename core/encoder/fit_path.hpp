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

#include "encoder/fit_sizing.hpp"

namespace quorlib::encoder {

// What the in-memory fit is asked for, converted and checked.
struct FitRequest {
  std::int64_t batch_size = 1;  // requested
  std::int64_t epochs = 1;
  bool rrmse_loss = false;       // loss_type "MSE_RRMSE"
  std::string epochs_text, lr_text;  // as the caller wrote them, for the start line
};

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

struct FitHooks {
  std::function<void(const std::string&)> print;
  // The encoder trains from a streaming source (its own fit then runs).
  std::function<bool()> has_streaming_source;
  std::function<bool()> fit_streaming;
  // The request, read and checked once the in-memory path is chosen.
  std::function<FitRequest()> read_request;
  // The batch the trainer's device holds for the requested one.
  std::function<BatchChoice(std::int64_t requested)> training_batch_size;
  // Counts the valid samples; then builds their index and checks the tables.
  std::function<std::int64_t()> count_valid;
  std::function<FitData()> index_valid;
  std::function<RrmseWeights()> rrmse_loss_weights;
  // Offers the default weights: the band-wise ones of the last
  // rrmse_loss_weights (`rrmse`), or ones.
  std::function<WeightsOffer(bool rrmse)> offer_default_weights;
  std::function<std::string()> device;
  // The workload cap's batch for `samples` samples over `epochs`.
  std::function<BatchChoice(std::int64_t batch, std::int64_t samples, std::int64_t epochs)> workload_batch_size;
  // Read only when resident pools are considered.
  std::function<std::int64_t()> storage_limit_bytes;
  std::function<int()> target_bytes;
  std::function<PoolAttempt(const FitSettings&, const ResidentPoolBudget&)> fit_resident_pools;
  std::function<void()> clear_training_pools;
  std::function<bool(const FitSettings&)> fit_host_streaming;
};

// The environment the fit path reads.
struct FitEnvironment {
  std::optional<std::string> resident_pool;  // QUORLIB_NATIVE_RESIDENT_POOL
  ResidentPoolSettings pools;
};

// "Native batch size auto-adjusted to 8192 (requested 524288; <reason>)."
std::string batch_adjusted_line(std::int64_t batch, std::int64_t requested, const std::string& reason);
// "Native batch size workload-adjusted to 4096 (from 8192; <reason>)."
std::string workload_adjusted_line(std::int64_t batch, std::int64_t from, const std::string& reason);
// [1, 0.25, 0.5]: at most `decimals` digits after the point, trailing zeros dropped.
std::string decimal_list(std::span<const double> values, int decimals);

// The in-memory fit of the encoder: a streaming source trains through its own
// fit; otherwise the request is sized, the loss weights offered, and resident
// pools tried on a GPU device when they fit one batch, falling back to host
// streaming when the device refuses them. True when a step ran.
bool run_fit(const FitHooks& hooks, const FitEnvironment& env);

}  // namespace quorlib::encoder
