// quorlib.exceptions: the package's own error classes.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace quorlib_py::exceptions {
namespace {

// Creates the class at run time and both publishes it on m and returns it, so that one call's
// result can serve as a base in the next. The name must be dotted: PyErr_NewException takes the
// text before the last dot as __module__ and the rest as the class name.
py::object new_error(py::module_& m, const char* name, py::object bases, const char* doc) {
  const std::string qualified = std::string("quorlib.exceptions.") + name;
  py::dict ns;
  ns["__doc__"] = doc;
  PyObject* cls = PyErr_NewException(qualified.c_str(), bases.ptr(), ns.ptr());
  if (!cls) throw py::error_already_set();
  // PyErr_NewException hands over a new reference, so it is stolen here; borrowing would leak one.
  py::object obj = py::reinterpret_steal<py::object>(cls);
  m.attr(name) = obj;
  return obj;
}

}  // namespace
}  // namespace quorlib_py::exceptions

PYBIND11_MODULE(exceptions, m) {
  using namespace quorlib_py::exceptions;
  m.doc() = "Error classes of the quorlib package.";
  py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
  py::object base = new_error(m, "QRVAError", py::reinterpret_borrow<py::object>(PyExc_Exception),
                              "Base class of the errors that quorlib defines.");
  // The two bases let a handler for either QRVAError or ValueError catch this, so base has to
  // exist first.
  new_error(m, "CoordinateError", py::make_tuple(base, value_error),
            "A coordinate, transform or georeference that cannot be used.");
  new_error(m, "BadArchiveError", py::make_tuple(base, value_error),
            "A container or ZIP archive whose structure is malformed.");
}
