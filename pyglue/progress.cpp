#include "pyglue/progress.hpp"

#include <string>

namespace py = pybind11;

namespace pyglue {

namespace {

// The bar's stream when it is a terminal (None for tqdm's own choice);
// otherwise a writer that turns each redraw into a line of its own: tqdm
// starts a redraw with a carriage return and pads it with blanks.
py::object bar_file(py::object& line_writer) {
  py::object err = py::module_::import("sys").attr("stderr");
  if (err.is_none()) return py::none();
  bool terminal = false;
  try {
    terminal = py::cast<bool>(err.attr("isatty")());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
  }
  if (terminal) return py::none();
  py::cpp_function write([err](py::str text) {
    std::string s = text.cast<std::string>();
    const std::size_t begin = s.find_last_of('\r');
    if (begin != std::string::npos) s.erase(0, begin + 1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    if (!s.empty()) err.attr("write")(s + "\n");
    return py::len(text);
  });
  py::cpp_function flush([err] {
    if (py::hasattr(err, "flush")) err.attr("flush")();
  });
  line_writer = py::module_::import("types").attr("SimpleNamespace")(py::arg("write") = write,
                                                                     py::arg("flush") = flush);
  return line_writer;
}

}  // namespace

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
  py::object writer;
  const py::object file = bar_file(writer);
  const py::object tqdm = py::module_::import("tqdm").attr("tqdm");
  lines_ = !file.is_none();
  if (file.is_none())
    bar_ = tqdm(py::arg("total") = total, py::arg("desc") = desc);
  else
    bar_ = tqdm(py::arg("total") = total, py::arg("desc") = desc, py::arg("file") = file,
                py::arg("mininterval") = kLogIntervalSeconds, py::arg("ascii") = true);
}

void ProgressBar::update(std::int64_t n) {
  if (bar_) bar_.attr("update")(n);
}

void ProgressBar::set_postfix(const py::dict& fields) {
  // As the ordered mapping, not as keywords: tqdm sorts keyword fields by name.
  if (bar_) bar_.attr("set_postfix")(fields, py::arg("refresh") = !lines_);
}

void ProgressBar::set_description(const std::string& desc) {
  if (bar_) bar_.attr("set_description")(desc, py::arg("refresh") = !lines_);
}

void ProgressBar::close() {
  py::object bar = std::move(bar_);
  bar_ = py::object();
  if (bar) bar.attr("close")();
}

}  // namespace pyglue
