// Registration functions of the parts of quorlib._native; module.cpp calls
// each once.
#pragma once

#include <pybind11/pybind11.h>

namespace quorlib_py::native {

// FieldDecoder (CPU), NativeWgpuDecoder, NativeCudaDecoder, wgpu_adapters_json.
void bind_decoders(pybind11::module_& m);
// NativeBatchGather, the fused batch gather of host-streaming training.
void bind_batch_gather(pybind11::module_& m);
// native_residual_filter_1x1, the per-pixel residual selection.
void bind_residual_filter(pybind11::module_& m);

}  // namespace quorlib_py::native
