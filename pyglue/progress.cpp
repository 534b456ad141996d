#include "pyglue/progress.hpp"

namespace py = pybind11;

namespace pyglue {

ProgressBar::~ProgressBar() {
  if (!bar_) return;
  try {
    close();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("closing a progress bar");
  } catch (...) {
  }
}

void ProgressBar::open(std::int64_t total, const std::string& desc) {
  close();
  bar_ = py::module_::import("tqdm").attr("tqdm")(py::arg("total") = total, py::arg("desc") = desc);
}

void ProgressBar::update(std::int64_t n) {
  if (bar_) bar_.attr("update")(n);
}

void ProgressBar::set_postfix(const py::dict& fields) {
  // As the ordered mapping, not as keywords: tqdm sorts keyword fields by name.
  if (bar_) bar_.attr("set_postfix")(fields);
}

void ProgressBar::set_description(const std::string& desc) {
  if (bar_) bar_.attr("set_description")(desc);
}

void ProgressBar::close() {
  py::object bar = std::move(bar_);
  bar_ = py::object();
  if (bar) bar.attr("close")();
}

}  // namespace pyglue
