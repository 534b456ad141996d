// A tqdm progress bar that is closed however its scope is left: a long job
// that fails or is interrupted never leaves a half-drawn bar behind.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace pyglue {

class ProgressBar {
 public:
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
};

}  // namespace pyglue
