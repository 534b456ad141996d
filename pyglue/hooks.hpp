// The places where core workflows call back into Python. A workflow object of
// the core takes a hooks structure of std::function members; its binding fills
// them with the helpers below, so that every re-entry into Python is one of:
//   - a module attribute that callers may replace (ModuleHook: looked up at
//     each use, so a replacement made after import is seen),
//   - a method a subclass or an instance may override (overridden()),
//   - a check for Ctrl-C between slices of a long wait (interrupt_check()).
// Hooks run on any thread, with or without the GIL: each takes the GIL for
// the call only. A Python error raised by a hook travels through the core as
// pybind11::error_already_set (whose state is released under the GIL) and
// reaches the caller unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>

namespace pyglue {

// An attribute of a package module, read when used.
class ModuleHook {
 public:
  ModuleHook(std::string module, std::string name) : module_(std::move(module)), name_(std::move(name)) {}
  // The attribute's current value (needs the GIL).
  pybind11::object get() const;
  // The attribute's current value, or None when the module lacks it (needs the GIL).
  pybind11::object find() const;
  // Whether the attribute is still `own`, the object the module defined (needs the GIL).
  bool is(pybind11::handle own) const;
  const std::string& module() const { return module_; }
  const std::string& name() const { return name_; }

 private:
  std::string module_, name_;
};

// Whether `self` replaces the method `name` of `base`: set on the instance, or
// defined by a subclass (needs the GIL).
bool overridden(pybind11::handle self, const char* name, pybind11::handle base);

// Runs f with the GIL held, from any thread; returns what f returns.
template <class F>
decltype(auto) with_gil(F&& f) {
  pybind11::gil_scoped_acquire gil;
  return std::forward<F>(f)();
}

// Raises the pending KeyboardInterrupt (or another signal handler's error) as
// error_already_set; takes the GIL for the check. For the core's waits.
void check_signals();
inline std::function<void()> interrupt_check() { return [] { check_signals(); }; }

}  // namespace pyglue
