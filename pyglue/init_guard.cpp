/*
 * Puts a check in front of bound methods and properties, so that an object without a constructed
 * C++ value raises TypeError before the call is dispatched. guard_uninitialised walks the classes
 * and their namespaces, record_of finds the pybind11 overload chain behind a callable, and
 * guard_function replaces each method's dispatch pointer with checked_impl after saving the old
 * one in original_impls. At call time checked_impl tests the first argument, then runs the saved
 * function.
 */
#include "pyglue/init_guard.hpp"

#include <string>
#include <unordered_map>

namespace py = pybind11;
namespace pyd = pybind11::detail;

namespace pyglue {

namespace {

using Impl = py::handle (*)(pyd::function_call&);

// The dispatch function each guarded overload had before. Only touched with
// the GIL held (at module import and inside calls from Python).
std::unordered_map<const pyd::function_record*, Impl>& original_impls() {
  static std::unordered_map<const pyd::function_record*, Impl> impls;
  return impls;
}

py::handle checked_impl(pyd::function_call& call) {
  const pyd::function_record& rec = call.func;
  // The scope of a method's record is the class it was defined on. A first argument of another
  // type skips the check and is left to the saved function's own argument conversion.
  if (!call.args.empty() &&
      PyObject_TypeCheck(call.args[0].ptr(), reinterpret_cast<PyTypeObject*>(rec.scope.ptr())) &&
      is_uninitialised(call.args[0]))
    throw py::type_error(py::str(py::type::handle_of(call.args[0]).attr("__name__")).cast<std::string>() +
                         " object is not initialised");
  return original_impls().at(&rec)(call);
}

// Returns null for whatever is not a pybind11 function, such as a plain attribute, a Python
// function or the None of an absent property accessor, so callers can pass namespace values
// unfiltered.
pyd::function_record* record_of(py::handle callable) {
  py::handle fn = pyd::get_function(callable);
  if (!fn || !PyCFunction_Check(fn.ptr())) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(fn.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) return nullptr;
  auto cap = py::reinterpret_borrow<py::capsule>(self);
  if (!pyd::is_function_record_capsule(cap)) return nullptr;
  return cap.get_pointer<pyd::function_record>();
}

void guard_function(py::handle callable) {
  for (pyd::function_record* rec = record_of(callable); rec != nullptr; rec = rec->next) {
    // Constructors (__init__, __setstate__) are what builds the value.
    if (!rec->is_method || rec->is_constructor || rec->impl == &checked_impl) continue;
    original_impls()[rec] = rec->impl;
    rec->impl = &checked_impl;
  }
}

bool is_bound_type(py::handle obj) {
  auto* base = reinterpret_cast<PyTypeObject*>(pyd::get_internals().instance_base);
  return PyType_Check(obj.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(obj.ptr()), base);
}

// A class defined inside cls (its qualified name extends cls's).
bool is_nested_in(py::handle inner, py::handle cls) {
  const std::string outer = py::str(cls.attr("__qualname__"));
  const std::string name = py::str(inner.attr("__qualname__"));
  // The dot keeps similar names apart: for "Outer" the prefix is "Outer.", which "Outer.Inner" has
  // and "OuterX.Y" has not. A class is not nested in itself, so an attribute referring back to its
  // own class starts no recursion.
  return name.size() > outer.size() + 1 && name.compare(0, outer.size() + 1, outer + ".") == 0;
}

}  // namespace

bool is_uninitialised(py::handle obj) {
  auto* base = reinterpret_cast<PyTypeObject*>(pyd::get_internals().instance_base);
  if (!obj || !PyObject_TypeCheck(obj.ptr(), base)) return false;
  auto* inst = reinterpret_cast<pyd::instance*>(obj.ptr());
  // A Python class deriving from several bound classes has one value and holder for each, so a
  // single missing one makes the object uninitialised.
  for (const auto& vh : pyd::values_and_holders(inst))
    if (!vh.holder_constructed()) return true;
  return false;
}

void guard_uninitialised(py::handle cls) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  if (dict == nullptr) return;
  // The namespace is copied first: guarding never changes it, but nested
  // classes are visited while it is walked.
  py::list values = py::reinterpret_steal<py::list>(PyDict_Values(dict));
  for (py::handle value : values) {
    if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset", "fdel"}) guard_function(value.attr(accessor));
    } else if (is_bound_type(value)) {
      if (is_nested_in(value, cls)) guard_uninitialised(value);
    } else {
      guard_function(value);
    }
  }
}

void guard_uninitialised(py::module_& m) {
  const py::object name = m.attr("__name__");
  for (auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    py::handle value = item.second;
    if (!is_bound_type(value) || !py::hasattr(value, "__module__")) continue;
    if (!name.equal(value.attr("__module__"))) continue;  // imported from elsewhere
    guard_uninitialised(value);
  }
}

}  // namespace pyglue
