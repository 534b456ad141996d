/*
 * Refuses unusable fit options with a ValueError at the first rule broken, with one set of rules
 * for the in-memory fit and a narrower one for streaming, and words the notice about a second
 * learning rate.
 */
#include "encoder/fit_options.hpp"

#include "common/errors.hpp"

namespace quorlib::encoder {

void check_fit_options(const FitOptions& o) {
  if (o.loss_type != "MSE" && o.loss_type != "MSE_RRMSE")
    throw ValueError("native training currently supports loss_type='MSE' or 'MSE_RRMSE'");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(o.imp_warmup_frac >= 0.0 && o.imp_warmup_frac <= 1.0))
    throw ValueError("imp_warmup_frac must be between 0 and 1");
  if (o.imp_alpha < 0.0) throw ValueError("imp_alpha must be non-negative");
  if (o.imp_refresh_epochs <= 0) throw ValueError("imp_refresh_epochs must be positive");
  if (o.batch_size <= 0) throw ValueError("batch_size must be positive");
  if (o.epochs <= 0) throw ValueError("epochs must be positive");
}

void check_stream_options(const FitOptions& o) {
  if (o.loss_type != "MSE") throw ValueError("native streaming currently supports loss_type='MSE' only");
  if (o.epochs <= 0 || o.batch_size <= 0) throw ValueError("epochs and batch_size must be positive");
  if (!(o.imp_warmup_frac >= 0.0 && o.imp_warmup_frac <= 1.0))
    throw ValueError("imp_warmup_frac must be between 0 and 1");
  if (o.imp_alpha < 0.0 || o.imp_refresh_epochs <= 0)
    throw ValueError("importance alpha must be non-negative and refresh positive");
}

std::optional<std::string> lr_hash_line(const FitOptions& o) {
  // An lr_hash exactly equal to lr changes nothing, so it earns no line, just like an unset one.
  if (!o.lr_hash || *o.lr_hash == o.lr) return std::nullopt;
  return "Native training uses one Adam learning rate; lr_hash is ignored.";
}

}  // namespace quorlib::encoder
