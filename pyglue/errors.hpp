// Translation of the core's errors into Python exceptions. Every extension
// module calls install_error_translation(m) once in its PYBIND11_MODULE body.
#pragma once

#include <pybind11/pybind11.h>

namespace pyglue {

// Registers a module-local translator: core errors become the Python
// exception of the same name (quorlib::ValueError -> ValueError, ...),
// BadArchiveError becomes quorlib.exceptions.BadArchiveError and OsError an
// OSError subclass chosen by errno (FileNotFoundError for ENOENT, ...).
void install_error_translation(pybind11::module_& m);

// Raises the Python exception for the core error in flight. For code paths that
// must set a Python error by hand (for example inside a C API callback).
void set_python_error_from_current_exception();

}  // namespace pyglue
