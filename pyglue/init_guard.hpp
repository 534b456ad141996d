// Bound objects that Python made without running __init__ (C.__new__(C), a
// subclass whose __init__ skips the base's) hold no C++ value. Every module
// ends its PYBIND11_MODULE body with guard_uninitialised(m): from then on each
// method and property of the module's classes raises
// TypeError("<Class> object is not initialised") for such an object instead
// of reaching the missing value.
#pragma once

#include <pybind11/pybind11.h>

namespace pyglue {

// Guards every class defined in module m (and the classes nested in them).
// Safe to call more than once; call it after the last def() of the module.
void guard_uninitialised(pybind11::module_& m);

// Guards the methods and properties found in one class's own namespace.
void guard_uninitialised(pybind11::handle cls);

// True when obj is a bound instance whose C++ value has not been constructed.
bool is_uninitialised(pybind11::handle obj);

}  // namespace pyglue
