/*
 * Turns a C++ exception in flight into the pending Python error. translate rethrows it and picks
 * the Python type by catch clause; an exception that matches no clause leaves translate again,
 * which tells pybind11 to try its next translator. The translator registered for the module and
 * set_python_error_from_current_exception share this one mapping, and the second adds a final
 * catch because no other translator follows it.
 */
#include "pyglue/errors.hpp"

#include <cerrno>

#include "common/errors.hpp"

namespace py = pybind11;

namespace pyglue {

namespace {

void raise_os_error(const quorlib::OsError& e) {
  // OSError(errno, strerror, filename) picks the subclass from errno.
  py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
  py::object exc = os_error(e.error_number(), std::strerror(e.error_number()), e.path());
  // The type is taken from the built object, since calling OSError with errno 2 already yields a
  // FileNotFoundError; raising under PyExc_OSError would not name that subclass.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

void raise_bad_archive(const quorlib::BadArchiveError& e) {
  try {
    py::object cls = py::module_::import("quorlib.exceptions").attr("BadArchiveError");
    PyErr_SetString(cls.ptr(), e.what());
  } catch (py::error_already_set& err) {
    // When the import or the attribute look-up fails, that failure becomes the pending error, so a
    // Python error is set on this path too.
    err.restore();
  }
}

void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const quorlib::BadArchiveError& e) {
    raise_bad_archive(e);
  } catch (const quorlib::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const quorlib::TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const quorlib::KeyError& e) {
    PyErr_SetObject(PyExc_KeyError, py::str(e.what()).ptr());
  } catch (const quorlib::IndexError& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const quorlib::FileNotFoundError& e) {
    PyErr_SetString(PyExc_FileNotFoundError, e.what());
  } catch (const quorlib::FileExistsError& e) {
    PyErr_SetString(PyExc_FileExistsError, e.what());
  } catch (const quorlib::NotImplementedError& e) {
    PyErr_SetString(PyExc_NotImplementedError, e.what());
  } catch (const quorlib::OverflowError& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const quorlib::OsError& e) {
    raise_os_error(e);
  } catch (const quorlib::RuntimeError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const quorlib::Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const py::cast_error& e) {
    // A Python value that does not convert to the C++ type asked for.
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const py::reference_cast_error& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  }
}

}  // namespace

void install_error_translation(py::module_& m) { py::register_local_exception_translator(translate); }

// Call it inside a catch handler: elsewhere std::current_exception() is null, and rethrowing a
// null pointer is undefined.
void set_python_error_from_current_exception() {
  try {
    translate(std::current_exception());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

}  // namespace pyglue
