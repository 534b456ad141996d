// The options of one fit of the native encoder: one record that the
// in-memory fit, the streaming fit, the resident-pool fit and the
// host-streaming loop all take, and the checks each path makes of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorlib::encoder {

struct EarlyStopOptions {
  bool enabled = true;
  std::int64_t patience = 10;
  double min_delta_rel = 1e-4;
  std::int64_t warmup_epochs = 5;
  double ema_alpha = 0.3;
};

struct FitOptions {
  std::int64_t epochs = 100;
  std::int64_t batch_size = 524288;
  double lr = 0.01;
  std::optional<double> lr_hash;
  std::string loss_type = "MSE";  // upper-cased
  EarlyStopOptions early_stop;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.1;
  double imp_alpha = 1.0;
  std::int64_t imp_refresh_epochs = 5;
  // epochs and lr as the caller wrote them, for the start line.
  std::string epochs_text = "100", lr_text = "0.01";
};

// The in-memory fit's checks, in the order the messages are listed:
// ValueError "native training currently supports loss_type='MSE' or
// 'MSE_RRMSE'", "imp_warmup_frac must be between 0 and 1", "imp_alpha must
// be non-negative", "imp_refresh_epochs must be positive", "batch_size must
// be positive", "epochs must be positive".
void check_fit_options(const FitOptions& o);

// The streaming fit's checks, in order: "native streaming currently supports
// loss_type='MSE' only", "epochs and batch_size must be positive",
// "imp_warmup_frac must be between 0 and 1", "importance alpha must be
// non-negative and refresh positive".
void check_stream_options(const FitOptions& o);

// The line a second learning rate earns, or none: the native trainer uses one.
std::optional<std::string> lr_hash_line(const FitOptions& o);

}  // namespace quorlib::encoder
