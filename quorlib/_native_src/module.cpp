// quorlib._native: the native extension of quorlib.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"

// Binds the decoders, the batch gather and the residual filter into one extension, with error
// translation installed first and guard_uninitialised run last.
PYBIND11_MODULE(_native, m) {
  pyglue::install_error_translation(m);
  m.doc() = "Native decoding kernels and the residual filter of quorlib.";
  quorlib_py::native::bind_decoders(m);
  quorlib_py::native::bind_batch_gather(m);
  quorlib_py::native::bind_residual_filter(m);
  pyglue::guard_uninitialised(m);
}
