/*
 * Implements records whose type is a list of fields and whose instance is a parallel list of
 * Python objects, values[i] belonging to fields[i]. Binding fills that list from call arguments
 * and defaults; repr, equality and saved state read it back in the same order. A second part turns
 * records and containers recursively into plain lists and dicts, which the JSON functions can
 * write. Thread-local depth counters shared by the recursive calls turn a cycle into an error
 * before the stack runs out.
 */
#include "pyglue/record.hpp"

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"

namespace py = pybind11;

namespace pyglue::detail {

std::vector<py::object> bind_record_args(const char* type_name, const std::vector<Field>& fields,
                                         const py::args& args, const py::kwargs& kwargs) {
  const std::string fn = std::string(type_name) + ".__init__()";
  // Both counts in the message include self, as Python's do: two fields and three arguments read
  // "takes 3 positional arguments but 4 were given".
  if (args.size() > fields.size())
    throw quorlib::TypeError(fn + " takes " + std::to_string(fields.size() + 1) + " positional arguments but " +
                             std::to_string(args.size() + 1) + " were given");
  // A null object marks a field not given yet. An explicit None is not null, so it counts as given
  // and does not bring in the default.
  std::vector<py::object> values(fields.size());
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (auto item : kwargs) {
    const std::string key = utf8(item.first);
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    if (i == fields.size()) throw quorlib::TypeError(fn + " got an unexpected keyword argument '" + key + "'");
    if (values[i]) throw quorlib::TypeError(fn + " got multiple values for argument '" + key + "'");
    values[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (values[i]) continue;
    // A field without a make function is required, and the first one missing in field order is
    // reported. Otherwise make runs for this call alone, after all arguments are bound.
    if (!fields[i].make)
      throw quorlib::TypeError(fn + " missing 1 required positional argument: '" + fields[i].name + "'");
    values[i] = fields[i].make();
  }
  return values;
}

py::str record_repr(py::handle self, const std::vector<Field>& fields, const std::vector<py::object>& values) {
  // A positive result means that this object's repr is already running on this thread, so a record
  // that contains itself prints "..." instead of recursing without end.
  const int busy = Py_ReprEnter(self.ptr());
  if (busy < 0) throw py::error_already_set();
  if (busy > 0) return py::str("...");
  // Leaves through a destructor because a field's repr may throw; without the matching
  // Py_ReprLeave the object would go on printing as "...".
  struct Leave {
    PyObject* p;
    ~Leave() { Py_ReprLeave(p); }
  } leave{self.ptr()};
  std::string out = utf8(self.get_type().attr("__qualname__")) + "(";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].name + "=" + (fields[i].show ? fields[i].show(values[i]) : repr_of(values[i]));
  }
  return to_str(out + ")");
}

bool record_values_equal(const std::vector<py::object>& a, const std::vector<py::object>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!equal(a[i], b[i])) return false;
  return true;
}

void require_initialised(py::handle obj) {
  if (is_uninitialised(obj))
    throw quorlib::TypeError(utf8(py::type::handle_of(obj).attr("__name__")) + " object is not initialised");
}

py::tuple record_state(py::handle self, const std::vector<py::object>& values) {
  py::tuple fields(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) fields[i] = values[i];
  // The second element is the instance's __dict__ itself, not a copy, and carries attributes set
  // beside the fields.
  return py::make_tuple(std::move(fields), self.attr("__dict__"));
}

std::vector<py::object> values_of_state(const char* type_name, std::size_t n_fields, const py::tuple& state) {
  // The order of the tests matters: the size is checked before indexing, and the length of
  // state[0] is taken once it is known to be a tuple. A state with another number of fields is
  // refused.
  if (state.size() != 2 || !PyTuple_Check(state[0].ptr()) || !PyDict_Check(state[1].ptr()) ||
      py::len(state[0]) != n_fields)
    throw quorlib::ValueError(std::string("invalid state for ") + type_name);
  std::vector<py::object> values;
  values.reserve(n_fields);
  for (py::handle v : py::reinterpret_borrow<py::tuple>(state[0])) values.push_back(borrow(v.ptr()));
  return values;
}

}  // namespace pyglue::detail

namespace pyglue {

void add_classmethod(py::handle cls, const char* name, py::cpp_function fn) {
  // The wrapper passes the class as the first argument of fn, and a subclass passes itself.
  py::setattr(cls, name, steal(PyClassMethod_New(fn.ptr())));
}

}  // namespace pyglue

namespace pyglue {

namespace {

// The lists, dicts and records around the value to_plain converts, on this
// thread (nested to_dict() calls continue the count).
thread_local int plain_depth = 0;

// Objects converted through their own to_dict() or to_list() around the
// value, on this thread. Each such call goes through the interpreter and
// costs far more C stack than a list level, so their nesting has a lower
// bound of its own (records nest a few levels deep; deeper is a cycle).
constexpr int kMaxCallNesting = 100;
thread_local int call_depth = 0;

class CallNesting {
 public:
  CallNesting() {
    // Checked before the increment: a constructor that throws gets no destructor call, so the
    // counter stays balanced. One hundred nested calls are allowed and the next one raises.
    if (call_depth >= kMaxCallNesting) raise_too_deep("converting a record to plain values");
    ++call_depth;
  }
  ~CallNesting() { --call_depth; }
  CallNesting(const CallNesting&) = delete;
  CallNesting& operator=(const CallNesting&) = delete;
};

// Counts one container level for as long as it lives, also when an exception unwinds it. The limit
// is tested on entry to to_plain and fields_to_plain, not here.
class Nesting {
 public:
  Nesting() { ++plain_depth; }
  ~Nesting() { --plain_depth; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
};

}  // namespace

py::object to_plain(py::handle value) {
  if (plain_depth > quorlib::json::max_depth) raise_too_deep("converting a record to plain values");
  // These come back as the same object; bool passes as a subclass of int.
  if (value.is_none() || PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
    return py::reinterpret_borrow<py::object>(value);
  // Tuples become lists as well: (1, (2, 3)) gives [1, [2, 3]].
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    const Nesting nest;
    py::list out;
    for (py::handle item : value) out.append(to_plain(item));
    return out;
  }
  if (PyDict_Check(value.ptr())) {
    const Nesting nest;
    // A snapshot of the items: a to_dict() called on the way may change the dict.
    PyObject* items = PyDict_Items(value.ptr());
    if (items == nullptr) throw py::error_already_set();
    const py::list held = py::reinterpret_steal<py::list>(items);
    py::dict out;
    // The pairs are borrowed from held, which keeps keys and values alive during the conversion.
    // Keys are taken over unconverted.
    for (py::handle item : held)
      out[PyTuple_GET_ITEM(item.ptr(), 0)] = to_plain(PyTuple_GET_ITEM(item.ptr(), 1));
    return out;
  }
  // Tested after the built-in containers, so a dict or list subclass is converted by its items
  // even if it has a to_dict. The method's result is returned as it is, without another pass.
  if (py::hasattr(value, "to_dict")) {
    const CallNesting call;
    return value.attr("to_dict")();
  }
  if (py::hasattr(value, "to_list")) {
    const CallNesting call;
    return value.attr("to_list")();
  }
  // An object of any other type is handed back unchanged and without an error.
  return py::reinterpret_borrow<py::object>(value);
}

namespace detail {

py::dict fields_to_plain(const std::vector<Field>& fields, const std::vector<py::object>& values) {
  // A record's to_dict() that comes through here continues the count of the to_plain call around
  // it, so the limit covers the whole nesting and not each record separately.
  if (plain_depth > quorlib::json::max_depth) raise_too_deep("converting a record to plain values");
  const Nesting nest;
  py::dict d;
  for (std::size_t i = 0; i < fields.size(); ++i) d[fields[i].name.c_str()] = to_plain(values[i]);
  return d;
}

}  // namespace detail

py::bytes json_bytes(py::handle plain, int indent) {
  const std::string text = quorlib::json::dumps(to_json(plain), quorlib::json::DumpOptions::indented(indent, false));
  return to_bytes(text);
}

py::object parse_json(py::handle data) {
  if (PyUnicode_Check(data.ptr())) return from_json(quorlib::json::loads(utf8(data)));
  // Named, not a temporary, so that the view lasts until loads has finished reading the text.
  BytesView view(data, "data");
  return from_json(quorlib::json::loads(view.view()));
}

}  // namespace pyglue
