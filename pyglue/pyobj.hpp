// The small CPython helpers every binding uses: owned references, Python's
// own conversions (int(v), str(v), truth value), attribute and item look-ups.
// Each raises the pending Python error when CPython reports one.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "values/observation.hpp"

namespace pyglue {

// A new reference to p (p must not be null).
inline pybind11::object borrow(PyObject* p) { return pybind11::reinterpret_borrow<pybind11::object>(p); }
// Takes over the reference a CPython call returned; null raises its error.
inline pybind11::object steal(PyObject* p) {
  if (p == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(p);
}

// bool(v)
inline bool truth(pybind11::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw pybind11::error_already_set();
  return t != 0;
}
// a <op> b as Python compares (op: Py_LT, Py_LE, Py_EQ, ...)
inline bool compare(pybind11::handle a, pybind11::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw pybind11::error_already_set();
  return r != 0;
}
// a == b
inline bool equal(pybind11::handle a, pybind11::handle b) { return compare(a, b, Py_EQ); }
// isinstance(v, cls)
inline bool is_instance(pybind11::handle v, pybind11::handle cls) {
  const int r = PyObject_IsInstance(v.ptr(), cls.ptr());
  if (r < 0) throw pybind11::error_already_set();
  return r != 0;
}

// int(v), float(v), list(v), dict(v), str(v) and repr(v) as Python objects
// (str(v) of a str is v itself).
inline pybind11::object int_of(pybind11::handle v) { return steal(PyNumber_Long(v.ptr())); }
inline pybind11::object float_of(pybind11::handle v) { return steal(PyNumber_Float(v.ptr())); }
inline pybind11::object list_of(pybind11::handle v) { return steal(PySequence_List(v.ptr())); }
inline pybind11::object dict_of(pybind11::handle v) {
  return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), v.ptr()));
}
inline pybind11::object str_of(pybind11::handle v) { return steal(PyObject_Str(v.ptr())); }
inline pybind11::object repr_object(pybind11::handle v) { return steal(PyObject_Repr(v.ptr())); }

// Number parameters: any number (str and bytes are not numbers), as int(v)
// (truncated) or float(v); anything else is a TypeError "<name> must be a
// number, not <type>".
bool is_number(pybind11::handle v);
pybind11::object int_param(pybind11::handle v, const char* name);
pybind11::object float_param(pybind11::handle v, const char* name);
// A str parameter, as the object itself or as its UTF-8 text; anything else
// is a TypeError "<name> must be str, not <type>".
pybind11::object str_param(pybind11::handle v, const char* name);
std::string text_param(pybind11::handle v, const char* name);
// int_param(v, name) as a 64-bit integer (ValueError beyond the range).
std::int64_t int64_param(pybind11::handle v, const char* name);
// A new list of Python ints.
pybind11::list int_list(std::initializer_list<std::int64_t> values);
// A band range list as the metadata holds it: [[min, max], ...], one pair per
// band, or `bands` copies of one pair.
pybind11::list range_pairs(std::span<const std::array<double, 2>> pairs);
pybind11::list range_pairs(double lo, double hi, std::int64_t bands);

// int(v) (fractions truncated toward zero) as a 64-bit integer, saturated at
// the ends of the range; float(v) as a double.
std::int64_t saturated_int64(pybind11::handle v);
double float_value(pybind11::handle v);

// A declared nodata value: None as none, an integer (a Python int, a numpy
// integer) exactly where 64 bits hold it, any other number as its double;
// and back, an integer as an int.
std::optional<quorlib::values::NodataValue> nodata_value(pybind11::handle v);
pybind11::object nodata_object(const std::optional<quorlib::values::NodataValue>& v);

// A value as a number, for numeric comparisons: ints, floats and whatever
// float() converts; none for every other value.
std::optional<double> number_or_none(pybind11::handle v);

// os.environ.get(name) as UTF-8 text, or nothing when the variable is unset.
std::optional<std::string> env_var(const char* name);

// str(v) and repr(v) as UTF-8 text (lone surrogates pass through).
std::string text_of(pybind11::handle v);
std::string repr_of(pybind11::handle v);

// Whether v is a str equal to `text`.
bool is_text(pybind11::handle v, std::string_view text);

// An ordinary error (an Exception, not KeyboardInterrupt or SystemExit), and
// str() of a Python error's value.
inline bool is_ordinary(pybind11::error_already_set& e) { return e.matches(PyExc_Exception); }
std::string error_text(pybind11::error_already_set& e);

// module.name of an importable module, imported and read at each call.
pybind11::object module_attr(const char* module, const char* name);

// getattr(obj, name, fallback): only AttributeError selects the fallback.
pybind11::object attr_or(pybind11::handle obj, const char* name, pybind11::object fallback);
// hasattr(obj, name): only AttributeError counts as absent.
bool has_attr(pybind11::handle obj, const char* name);

// mapping[key], or a null object when the mapping raises KeyError (dicts are
// read without calling into Python).
pybind11::object item_or_null(pybind11::handle mapping, const char* key);
// mapping.get(key) for any object with a get method, or a null object when
// the key is absent (a stored None stays None). Mapping subclasses keep
// their own get (a defaultdict does not grow).
pybind11::object get_or_null(pybind11::handle mapping, const char* key);
// mapping.get(key, fallback), with get_or_null's rules.
pybind11::object get_or(pybind11::handle mapping, const char* key, pybind11::object fallback);
// mapping[key], raising the mapping's own KeyError.
pybind11::object item(pybind11::handle mapping, const char* key);

// f(key, value) for each item of a mapping, in its own order: a dict's items
// as they were when the walk began (f may run Python code that changes it),
// another mapping's through its items().
template <class F>
void for_each_item(pybind11::handle mapping, F&& f) {
  if (PyDict_Check(mapping.ptr())) {
    for (pybind11::handle item : steal(PyDict_Items(mapping.ptr())))
      f(pybind11::handle(PyTuple_GET_ITEM(item.ptr(), 0)), pybind11::handle(PyTuple_GET_ITEM(item.ptr(), 1)));
    return;
  }
  for (pybind11::handle item : mapping.attr("items")()) {
    const pybind11::object kv = steal(PySequence_Tuple(item.ptr()));
    if (PyTuple_GET_SIZE(kv.ptr()) != 2) throw pybind11::value_error("mapping items must be pairs");
    f(pybind11::handle(PyTuple_GET_ITEM(kv.ptr(), 0)), pybind11::handle(PyTuple_GET_ITEM(kv.ptr(), 1)));
  }
}

// Arguments declared with a kind, as a compiled signature checks them:
// TypeError "Argument 'name' has incorrect type (expected int, got str)".
[[noreturn]] void argument_type_error(const char* name, const char* expected, pybind11::handle value);
// A declared int: any number, truncated (and saturated to 64 bits).
std::int64_t declared_int(pybind11::handle value, const char* name);

// Runs `body` inside the context manager `ctx` as a with statement does:
// __enter__, the body, then __exit__ with the type, value and traceback of
// the body's error (None for what an error has not got: one raised by
// compiled code carries no traceback; a core error is handed over as the
// Python exception it becomes) or three Nones. The body's error then
// propagates unchanged; an error of __exit__ itself takes its place.
void run_in_context(pybind11::handle ctx, const std::function<void()>& body);

}  // namespace pyglue
