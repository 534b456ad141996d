// quorlib.models._qrva_torch_ops: the compiled half of
// quorlib.models.QRVANetworkTorch.
#include <c10/util/Exception.h>

#include "field/grid_index.hpp"
#include "pyglue/errors.hpp"
#include "quorlib/models/torch_ops.hpp"

namespace quorlib_py::models::torch_ops {

// The import runs at call time, not when the extension loads; after the first time it is a lookup
// in sys.modules.
py::module_ shell_module() { return py::module_::import("quorlib.models.QRVANetworkTorch"); }

// The Python error must be set before the throw, because the constructor of error_already_set
// picks up the pending one.
void raise_python(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

namespace {

// Errors of the tensor library reach Python as they do from torch itself.
void translate_torch_errors(std::exception_ptr p) {
  // The derived types must stand before c10::Error, their base class, or they would arrive as
  // RuntimeError. Exceptions of other types leave this function again, and pybind11 offers them to
  // the next translator.
  try {
    std::rethrow_exception(p);
  } catch (const c10::IndexError& e) {
    PyErr_SetString(PyExc_IndexError, e.what_without_backtrace());
  } catch (const c10::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what_without_backtrace());
  } catch (const c10::TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what_without_backtrace());
  } catch (const c10::NotImplementedError& e) {
    PyErr_SetString(PyExc_NotImplementedError, e.what_without_backtrace());
  } catch (const c10::Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
  }
}

}  // namespace
}  // namespace quorlib_py::models::torch_ops

PYBIND11_MODULE(_qrva_torch_ops, m) {
  namespace qm = quorlib_py::models::torch_ops;
  namespace py = pybind11;
  pyglue::install_error_translation(m);
  // Registered as local, so it applies to functions bound in this module and leaves other
  // extension modules alone.
  py::register_local_exception_translator(qm::translate_torch_errors);

  py::list primes;
  // The list is a copy made at import; changing it from Python does not affect the compiled hash.
  for (std::uint32_t p : quorlib::field::kHashPrimes) primes.append(p);
  m.attr("HASH_PRIMES") = primes;

  // These bindings name no arguments and give no defaults, so Python must pass each argument by
  // position.
  m.def("grid_init", &qm::grid_init);
  m.def("grid_interp_all_levels", &qm::grid_interp_all_levels);
  m.def("grid_interp", &qm::grid_interp);
  m.def("hash_index", &qm::hash_index);
  m.def("hash_index_batched", &qm::hash_index_batched);
  m.def("ravel_index", &qm::ravel_index);
  m.def("ravel_index_batched", &qm::ravel_index_batched);
  m.def("load_hash_from_flat", &qm::load_hash_from_flat);

  // mlp_block_floats is not bound here; load_weights_from_flat_buffer calls it directly from C++.
  m.def("pad16", &qm::pad16);
  m.def("build_mlp", &qm::build_mlp);
  m.def("flatten_mlp", &qm::flatten_mlp);
  m.def("load_mlp_from_flat", &qm::load_mlp_from_flat);

  m.def("network_arguments", &qm::network_arguments);
  m.def("network_signature", &qm::network_signature);
  m.def("network_init", &qm::network_init);
  m.def("network_forward", &qm::network_forward);
  m.def("export_weight_components", &qm::export_weight_components);
  m.def("load_weights_from_flat_buffer", &qm::load_weights_from_flat_buffer);
  m.def("verify_against_tcnn", &qm::verify_against_tcnn);
}
