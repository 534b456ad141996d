// The package's optional dependencies: which extra of the package and which
// Debian package bring each module, so that a missing one is named with the
// two ways to install it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace pyglue {

// " (install the extra: pip install 'quorlib[zarr]', or Debian's package:
// apt-get install python3-zarr)" for a module (or a submodule) of an optional
// dependency; empty for any other module.
std::string optional_module_hint(std::string_view module);

// import(module); a missing module raises ImportError "No module named
// 'zarr' (install the extra: ...)" from the original error.
pybind11::module_ import_optional(const char* module);

}  // namespace pyglue
