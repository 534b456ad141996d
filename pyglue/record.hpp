// Records for the Python side: a class with named fields held as Python
// objects, as a data class has them. The constructor takes the fields in
// order (by position or by name) with defaults; the class has attribute
// access, equality of all fields within one class, a repr in the data class
// style (a record inside itself shows as "..."), pickling and copying (the
// fields plus any attributes set on the instance), __match_args__, and
// garbage-collector support (a record may sit in a cycle through its fields).
// Modules add their own conversions (to_dict, from_json, ...) to the class
// that define_record returns; the documents' records have theirs from their
// field tables (pyglue/document.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pyglue {

struct Field {
  // A field with no make is required; otherwise make() builds its default at
  // each construction (so list and dict defaults are never shared).
  std::string name;
  std::function<pybind11::object()> make;
  // How the repr shows the value; empty means repr(value).
  std::function<std::string(pybind11::handle)> show = {};

  static Field required(std::string name) { return {std::move(name), {}}; }
  static Field none(std::string name) {
    return {std::move(name), [] { return pybind11::object(pybind11::none()); }};
  }
  template <class T>
  static Field with(std::string name, T value) {
    return {std::move(name), [value] { return pybind11::object(pybind11::cast(value)); }};
  }
  static Field new_list(std::string name) {
    return {std::move(name), [] { return pybind11::object(pybind11::list()); }};
  }
  static Field new_dict(std::string name) {
    return {std::move(name), [] { return pybind11::object(pybind11::dict()); }};
  }
  static Field made_by(std::string name, std::function<pybind11::object()> make) {
    return {std::move(name), std::move(make)};
  }
  // The same field, shown in the repr by show(value).
  Field shown_by(std::function<std::string(pybind11::handle)> how) && {
    show = std::move(how);
    return std::move(*this);
  }
};

template <class Tag>
struct Record {
  std::vector<pybind11::object> values;

  static std::vector<Field>& fields() {
    static std::vector<Field> f;
    return f;
  }
  static std::size_t index_of(std::string_view name) {
    const auto& f = fields();
    for (std::size_t i = 0; i < f.size(); ++i)
      if (f[i].name == name) return i;
    throw std::logic_error("record has no field " + std::string(name));
  }
  pybind11::object& operator[](std::string_view name) { return values[index_of(name)]; }
  const pybind11::object& operator[](std::string_view name) const { return values[index_of(name)]; }
};

namespace detail {
// Fills values from (args, kwargs) by the field table; raises TypeError like a
// Python function with the same signature would.
std::vector<pybind11::object> bind_record_args(const char* type_name, const std::vector<Field>& fields,
                                               const pybind11::args& args, const pybind11::kwargs& kwargs);
// The data class repr of self: its class's qualified name and each field.
pybind11::str record_repr(pybind11::handle self, const std::vector<Field>& fields,
                          const std::vector<pybind11::object>& values);
bool record_values_equal(const std::vector<pybind11::object>& a, const std::vector<pybind11::object>& b);
// Raises "<Class> object is not initialised" for an instance whose value was
// never constructed (a cast would reach uninitialised memory).
void require_initialised(pybind11::handle obj);
// (values, __dict__) of a record, and the values back from such a state.
pybind11::tuple record_state(pybind11::handle self, const std::vector<pybind11::object>& values);
std::vector<pybind11::object> values_of_state(const char* type_name, std::size_t n_fields,
                                              const pybind11::tuple& state);

// The garbage-collector hooks of a record class: they visit and clear the
// fields as well as the instance's __dict__.
template <class R>
struct RecordGc {
  // The record inside an instance, or nullptr while it is not constructed.
  // Looks at the instance layout only: this runs inside the collector, where
  // nothing may allocate.
  static R* peek(PyObject* self) noexcept {
    auto v_h = reinterpret_cast<pybind11::detail::instance*>(self)->get_value_and_holder();
    if (!v_h || !v_h.holder_constructed()) return nullptr;
    return v_h.template value_ptr<R>();
  }
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    if (const R* r = peek(self))
      for (const auto& v : r->values) Py_VISIT(v.ptr());
    return pybind11::detail::pybind11_traverse(self, visit, arg);
  }
  static int clear(PyObject* self) {
    if (R* r = peek(self))
      for (auto& v : r->values) v = pybind11::none();
    return pybind11::detail::pybind11_clear(self);
  }
  // An instance leaves the collector before its fields go away.
  static void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    pybind11::detail::pybind11_object_dealloc(self);
  }
  static void setup(PyHeapTypeObject* heap_type) {
    auto* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &traverse;
    type->tp_clear = &clear;
    type->tp_dealloc = &dealloc;
  }
};
}  // namespace detail

template <class Tag>
pybind11::class_<Record<Tag>> define_record(pybind11::module_& m, const char* name, std::vector<Field> fields,
                                            const char* doc = "") {
  namespace py = pybind11;
  using R = Record<Tag>;
  R::fields() = std::move(fields);
  py::class_<R> cls(m, name, py::dynamic_attr(), py::custom_type_setup(&detail::RecordGc<R>::setup), doc);
  cls.def(py::init([name](const py::args& args, const py::kwargs& kwargs) {
    R r;
    r.values = detail::bind_record_args(name, R::fields(), args, kwargs);
    return r;
  }));
  for (std::size_t i = 0; i < R::fields().size(); ++i) {
    cls.def_property(
        R::fields()[i].name.c_str(), [i](const R& r) { return r.values[i]; },
        [i](R& r, py::object v) { r.values[i] = std::move(v); });
  }
  // Records of different classes do not compare, as with data classes.
  cls.def("__eq__", [](py::handle self, py::handle other) -> py::object {
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    detail::require_initialised(other);
    return py::bool_(detail::record_values_equal(self.cast<const R&>().values, other.cast<const R&>().values));
  }, py::arg("other"));
  cls.attr("__hash__") = py::none();
  // The state is restored into a new object, so cycles through a record's
  // fields copy as Python's copy.deepcopy copies them.
  cls.def(py::pickle(
      [](py::handle self) { return detail::record_state(self, self.cast<const R&>().values); },
      [name](const py::tuple& state) {
        R r;
        r.values = detail::values_of_state(name, R::fields().size(), state);
        return std::make_pair(std::move(r), py::reinterpret_borrow<py::dict>(state[1]));
      }));
  cls.def("__repr__", [](py::handle self) { return detail::record_repr(self, R::fields(), self.cast<const R&>().values); });
  py::list field_names;
  for (const auto& f : R::fields()) field_names.append(f.name);
  cls.attr("_fields") = py::tuple(field_names);
  cls.attr("__match_args__") = py::tuple(field_names);
  return cls;
}

// Attaches fn(cls, *args) as a classmethod `name` of cls, so that subclasses
// construct themselves.
void add_classmethod(pybind11::handle cls, const char* name, pybind11::cpp_function fn);

}  // namespace pyglue

namespace pyglue {

// A JSON-ready form of a field value: records and other objects with a
// to_dict() (or to_list()) method are converted through it, lists, tuples and
// dicts element by element; anything else is returned as it is. Values nested
// deeper than JSON allows (counting through nested to_dict() calls), cycles
// among them, raise RecursionError.
pybind11::object to_plain(pybind11::handle value);

namespace detail {
pybind11::dict fields_to_plain(const std::vector<Field>& fields, const std::vector<pybind11::object>& values);
}

// {field name: to_plain(value)} in field order.
template <class Tag>
pybind11::dict record_to_plain(const Record<Tag>& r) {
  return detail::fields_to_plain(Record<Tag>::fields(), r.values);
}

// UTF-8 JSON bytes of a plain value, indented as json.dumps(indent=n) does,
// non-ASCII characters kept as they are.
pybind11::bytes json_bytes(pybind11::handle plain, int indent);
// Parses JSON text given as bytes, bytearray, memoryview or str.
pybind11::object parse_json(pybind11::handle data);

}  // namespace pyglue
