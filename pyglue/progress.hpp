// A tqdm progress bar that is closed however its scope is left: a long job
// that fails or is interrupted never leaves a half-drawn bar behind. Every
// progress bar of the package is one of these. On a terminal the bar redraws
// itself in place; written to anything else (a log file, a pipe) it prints
// one whole line at most every kLogIntervalSeconds, and its last state when
// it closes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace pyglue {

class ProgressBar {
 public:
  static constexpr double kLogIntervalSeconds = 5.0;

  ProgressBar() = default;
  ProgressBar(std::int64_t total, const std::string& desc) { open(total, desc); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();

  void open(std::int64_t total, const std::string& desc);
  void update(std::int64_t n = 1);
  // tqdm's postfix: the fields in the mapping's order.
  void set_postfix(const pybind11::dict& fields);
  // tqdm's set_description(desc).
  void set_description(const std::string& desc);
  // Idempotent; errors of the bar's own close propagate.
  void close();

 private:
  pybind11::object bar_;
  // Written as lines (not a terminal): postfix and description changes wait
  // for the next line instead of drawing one each.
  bool lines_ = false;
};

}  // namespace pyglue
