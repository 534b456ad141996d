/*
 * Reads replaceable Python attributes afresh at each use, tells whether a method has been
 * overridden, and runs pending signal handlers for waiting core code.
 */
#include "pyglue/hooks.hpp"

#include "pyglue/pyobj.hpp"

namespace py = pybind11;

namespace pyglue {

py::object ModuleHook::get() const { return py::module_::import(module_.c_str()).attr(name_.c_str()); }

py::object ModuleHook::find() const {
  return attr_or(py::module_::import(module_.c_str()), name_.c_str(), py::none());
}

bool ModuleHook::is(py::handle own) const { return get().is(own); }

bool overridden(py::handle self, const char* name, py::handle base) {
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();  // no instance dictionary: nothing set on the instance
  } else {
    const py::object d = py::reinterpret_steal<py::object>(dict);
    if (PyDict_GetItemString(d.ptr(), name) != nullptr) return true;
  }
  const py::object mine = py::getattr(py::type::handle_of(self), name, py::none());
  const py::object theirs = py::getattr(base, name, py::none());
  // Both look-ups go through types, not instances, so no bound method is created and identity is
  // meaningful. A name missing from both gives None twice and counts as not overridden.
  return !mine.is(theirs);
}

void check_signals() {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace pyglue
