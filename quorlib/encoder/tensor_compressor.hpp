// quorlib.encoder.tensor_compressor, the tensor-library backend of the
// encoder: shared helpers of its translation units. The encoder object is a
// plain Python object whose attributes live in its __dict__; every method is
// compiled code that reaches the object through `self` and the tensor
// library through its Python API. Row work runs in the core on the tensors'
// host buffers with the GIL released.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace quorlib_py::encoder::tensor {

namespace py = pybind11;

inline constexpr const char* kModule = "quorlib.encoder.tensor_compressor";

py::module_ module();
py::module_ torch();
py::module_ numpy();

// A host tensor's storage as a numpy array (no copy).
py::array host_array(const py::object& tensor);
// A numpy array as a host tensor over the same storage.
py::object tensor_of(const py::object& array);
// Workers for a pass over `rows` rows.
int row_workers(std::int64_t rows);

// Adds the methods of each part to the class namespace.
void add_preparation_methods(py::dict& ns);
void add_training_methods(py::dict& ns);
// The replaceable system queries of the preparation, as module functions.
void add_preparation_functions(py::module_& m);
// SAMLoss and the sampling helpers, as module attributes.
void add_training_functions(py::module_& m);
void add_packaging_methods(py::dict& ns);

// ns[name] = an instance method over fn.
void add_method(py::dict& ns, const char* name, const py::cpp_function& fn);

}  // namespace quorlib_py::encoder::tensor
