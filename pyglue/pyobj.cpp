/*
 * Wraps CPython calls so that results are owned references and failures become C++ exceptions. The
 * parameter functions check the kind of a value before converting it, so that a wrong argument is
 * reported under its parameter's name. Look-ups that allow absence clear the one Python error that
 * means it and pass other errors on. Everything here works on Python objects, so the caller must
 * hold the GIL.
 */
#include "pyglue/pyobj.hpp"

#include <algorithm>
#include <vector>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"

namespace py = pybind11;

namespace pyglue {

bool is_number(py::handle v) {
  // Text is refused here because int() and float() would parse it, so "12" would pass as 12. A
  // complex number does pass, and then fails with the TypeError of int() or float().
  return PyNumber_Check(v.ptr()) && !PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()) &&
         !PyByteArray_Check(v.ptr());
}

py::object int_param(py::handle v, const char* name) {
  if (!is_number(v)) throw quorlib::TypeError(std::string(name) + " must be a number, not " + type_name(v));
  return int_of(v);
}

py::object float_param(py::handle v, const char* name) {
  if (!is_number(v)) throw quorlib::TypeError(std::string(name) + " must be a number, not " + type_name(v));
  return float_of(v);
}

py::object str_param(py::handle v, const char* name) {
  if (!PyUnicode_Check(v.ptr())) throw quorlib::TypeError(std::string(name) + " must be str, not " + type_name(v));
  return borrow(v.ptr());
}

std::string text_param(py::handle v, const char* name) { return utf8(str_param(v, name)); }

std::optional<double> number_or_none(py::handle v) {
  PyObject* p = v.ptr();
  const PyNumberMethods* n = Py_TYPE(p)->tp_as_number;
  // Types with neither slot are sorted out before the conversion, so a str or None costs no raised
  // and cleared exception.
  if (!PyLong_Check(p) && !PyFloat_Check(p) && (n == nullptr || (n->nb_float == nullptr && n->nb_index == nullptr)))
    return std::nullopt;
  const double d = PyFloat_AsDouble(p);
  // -1.0 is both a valid result and the error mark, so the error indicator decides. Any failed
  // conversion counts as no number, for example the OverflowError of 10**400.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

std::int64_t saturated_int64(py::handle v) {
  const py::object i = int_of(v);
  int overflow = 0;
  const long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  // Overflow is reported through the flag without a pending Python error: 2**70 gives INT64_MAX
  // and -2**70 gives INT64_MIN. An infinity or NaN has already raised in int_of.
  if (overflow != 0) return overflow > 0 ? INT64_MAX : INT64_MIN;
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// The temporary float object lives until the end of the expression, long enough for the macro to
// read its value.
double float_value(py::handle v) { return PyFloat_AS_DOUBLE(float_of(v).ptr()); }

std::optional<std::string> env_var(const char* name) {
  const py::object v = py::module_::import("os").attr("environ").attr("get")(name);
  if (v.is_none()) return std::nullopt;
  return utf8(v);
}

std::string text_of(py::handle v) { return utf8(str_of(v)); }
std::string repr_of(py::handle v) { return utf8(repr_object(v)); }

py::object attr_or(py::handle obj, const char* name, py::object fallback) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v != nullptr) return steal(v);
  // An error raised inside a property must not pass for a missing attribute. The AttributeError
  // has to be cleared before returning, or it would surface in a later, unrelated call.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return fallback;
}

std::int64_t int64_param(py::handle v, const char* name) { return to_int64(int_param(v, name), name); }

py::list int_list(std::initializer_list<std::int64_t> values) {
  py::list l;
  for (std::int64_t v : values) l.append(v);
  return l;
}

py::list range_pairs(std::span<const std::array<double, 2>> pairs) {
  py::list l;
  for (const auto& [lo, hi] : pairs) {
    // A new inner list per pair, so that changing one band's range in Python leaves the others
    // alone.
    py::list pair;
    pair.append(lo);
    pair.append(hi);
    l.append(pair);
  }
  return l;
}

py::list range_pairs(double lo, double hi, std::int64_t bands) {
  // A negative count is raised to 0 and gives an empty list; cast directly to size_t it would
  // become a huge size. With bands = 2, lo = 0 and hi = 1 the result is [[0.0, 1.0], [0.0, 1.0]].
  const std::vector<std::array<double, 2>> pairs(static_cast<std::size_t>(std::max<std::int64_t>(bands, 0)), {lo, hi});
  return range_pairs(pairs);
}

bool is_text(py::handle v, std::string_view text) { return PyUnicode_Check(v.ptr()) && utf8(v) == text; }

std::string error_text(py::error_already_set& e) { return text_of(e.value()); }

py::object module_attr(const char* module, const char* name) { return py::module_::import(module).attr(name); }

bool has_attr(py::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v != nullptr) {
    Py_DECREF(v);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

py::object item_or_null(py::handle mapping, const char* key) {
  const py::str k(key);
  // Exact dicts only: a subclass may define __getitem__ or __missing__, which the direct look-up
  // would bypass. The direct look-up returns a borrowed reference, hence borrow here and steal
  // below.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return v ? borrow(v) : py::object();
  }
  PyObject* v = PyObject_GetItem(mapping.ptr(), k.ptr());
  if (v != nullptr) return steal(v);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return {};
}

py::object get_or_null(py::handle mapping, const char* key) {
  const py::str k(key);
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return v ? borrow(v) : py::object();
  }
  // A fresh sentinel tells "absent" apart from a stored None.
  static PyObject* const missing = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  // The sentinel is shared by all calls and is compared by identity, so no stored value can be
  // mistaken for it.
  py::object v = mapping.attr("get")(k, py::handle(missing));
  return v.ptr() == missing ? py::object() : v;
}

py::object get_or(py::handle mapping, const char* key, py::object fallback) {
  py::object v = get_or_null(mapping, key);
  // The test is for a null object, not for truth: a stored None, 0 or empty string is returned and
  // does not select the fallback.
  return v ? v : fallback;
}

py::object item(py::handle mapping, const char* key) {
  const py::str k(key);
  return steal(PyObject_GetItem(mapping.ptr(), k.ptr()));
}

void argument_type_error(const char* name, const char* expected, py::handle value) {
  throw quorlib::TypeError(std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                           ", got " + type_name(value) + ")");
}

std::int64_t declared_int(py::handle value, const char* name) {
  if (!is_number(value)) argument_type_error(name, "int", value);
  // 3.9 becomes 3 and -3.9 becomes -3; 2**70 becomes INT64_MAX without an error.
  return saturated_int64(value);
}

namespace {

py::object or_none(py::handle h) { return h ? borrow(h.ptr()) : py::object(py::none()); }

void exit_with(py::handle ctx, const py::error_already_set& e) {
  ctx.attr("__exit__")(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
}

}  // namespace

void run_in_context(py::handle ctx, const std::function<void()>& body) {
  // Outside the try block: when __enter__ fails, __exit__ is not called, as in a with statement.
  ctx.attr("__enter__")();
  try {
    body();
  } catch (py::error_already_set& e) {
    // The result of __exit__ is ignored, so a true return value does not suppress the body's
    // error.
    exit_with(ctx, e);
    throw;
  } catch (...) {
    // Kept so that the caller gets the original C++ exception back, not the Python error made from
    // it for __exit__.
    const std::exception_ptr error = std::current_exception();
    try {
      set_python_error_from_current_exception();
    } catch (...) {  // not an error Python knows: __exit__ is told of none
    }
    if (PyErr_Occurred()) {
      const py::error_already_set as_python;  // takes the error over, leaving none pending
      exit_with(ctx, as_python);
    } else {
      ctx.attr("__exit__")(py::none(), py::none(), py::none());
    }
    std::rethrow_exception(error);
  }
  ctx.attr("__exit__")(py::none(), py::none(), py::none());
}

std::optional<quorlib::values::NodataValue> nodata_value(py::handle v) {
  using quorlib::values::NodataValue;
  if (v.is_none()) return std::nullopt;
  // An integer is kept exact because a double cannot hold all 64-bit values: 9007199254740993
  // would become 9007199254740992. A bool skips this branch and ends as 1.0 or 0.0.
  if (!PyBool_Check(v.ptr()) && !PyFloat_Check(v.ptr()) && PyIndex_Check(v.ptr())) {
    if (PyObject* i = PyNumber_Index(v.ptr())) {
      const py::object index = py::reinterpret_steal<py::object>(i);
      if (const auto exact = integer_json(index)) return NodataValue::of_json(*exact);
      return NodataValue(float_value(index));  // beyond 64 bits
    }
    // A type can have the __index__ slot and still refuse, as a numpy array of several elements
    // does; float() then decides and raises its own error.
    PyErr_Clear();
  }
  return NodataValue(float_value(v));
}

py::object nodata_object(const std::optional<quorlib::values::NodataValue>& v) {
  if (!v) return py::none();
  if (v->is_integer()) {
    if (const auto i = v->as_raw<std::int64_t>()) return py::int_(*i);
    // Reached by integers above the int64 range, such as 18446744073709551615.
    if (const auto u = v->as_raw<std::uint64_t>()) return py::int_(*u);
  }
  return py::float_(v->as_double());
}

}  // namespace pyglue
