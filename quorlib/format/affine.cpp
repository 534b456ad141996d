// quorlib.format.affine: the affine transform of a dataset's pixel grid.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "common/errors.hpp"
#include "format/affine_transform.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/record.hpp"

namespace py = pybind11;
using quorlib::format::Affine;

namespace quorlib_py::format::affine {
namespace {

// The coefficients of values, flattened (rows of a matrix in order). Nesting
// deeper than JSON allows raises RecursionError.
std::vector<double> numbers_of(py::handle values, int depth = 0) {
  // A list that contains itself would otherwise recurse until the C++ stack ran out. The depth
  // starts at 0 and grows by one with each nested row.
  if (depth > quorlib::json::max_depth) pyglue::raise_too_deep("reading affine coefficients");
  // Text and bytes are iterable too, and iterating bytes yields integers: without this test
  // b"abcdef" would pass as the six numbers 97 to 102.
  if (PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr()))
    throw quorlib::TypeError("affine coefficients must be numbers, not " + pyglue::type_name(values));
  std::vector<double> out;
  for (py::handle item : py::iter(values)) {
    if (PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()))
      throw quorlib::TypeError("affine coefficients must be numbers, not str");
    // Whatever has a __len__ counts as a row, not only lists and tuples. [(1, 0, 5), (0, 1, 7),
    // (0, 0, 1)] comes out as 1, 0, 5, 0, 1, 7, 0, 0, 1.
    if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()) || py::hasattr(item, "__len__")) {
      for (double v : numbers_of(item, depth + 1)) out.push_back(v);  // rows of a 3x3 matrix
    } else {
      out.push_back(py::reinterpret_borrow<py::object>(item).cast<double>());
    }
  }
  return out;
}

// Accepts an Affine, six coefficients a..f, a 3x3 matrix (nested or flat), or
// a mapping with the keys "a" to "f".
Affine coerce_affine(py::handle value) {
  // The cast copies, so changing the caller's Affine later does not alter the result.
  if (py::isinstance<Affine>(value)) return value.cast<Affine>();
  if (value.is_none()) throw quorlib::TypeError("no affine transform given (None)");
  // Tested before the general path because iterating a dict yields its keys, which numbers_of
  // would refuse as strings. The coefficients are read in the order a to f whatever the dict's own
  // order, and other keys are ignored.
  if (PyDict_Check(value.ptr())) {
    py::dict d = py::reinterpret_borrow<py::dict>(value);
    std::vector<double> v;
    for (const char* k : {"a", "b", "c", "d", "e", "f"}) {
      if (!d.contains(k)) throw quorlib::KeyError(k);
      v.push_back(py::object(d[k]).cast<double>());
    }
    return Affine::from_coefficients(v);
  }
  return Affine::from_coefficients(numbers_of(value));
}

// Builds a new list on each call, shared by to_list, iteration and pickling, so a caller may
// change the list without touching the transform.
py::list coefficients(const Affine& t) {
  py::list out;
  for (double v : t.to_list()) out.append(v);
  return out;
}

}  // namespace
}  // namespace quorlib_py::format::affine

PYBIND11_MODULE(affine, m) {
  using namespace quorlib_py::format::affine;
  pyglue::install_error_translation(m);
  m.doc() = "Affine transform from pixel (column, row) to world coordinates.";

  // For example, a=10, b=0, c=500, d=0, e=-10, f=900 takes column 2, row 3 to x = 20 + 500 = 520
  // and y = -30 + 900 = 870.
  py::class_<Affine> cls(m, "Affine", "x = a*col + b*row + c, y = d*col + e*row + f");
  // The defaults form the identity transform, and the identity classmethod below depends on them.
  cls.def(py::init([](double a, double b, double c, double d, double e, double f) { return Affine{a, b, c, d, e, f}; }),
          py::arg("a") = 1.0, py::arg("b") = 0.0, py::arg("c") = 0.0, py::arg("d") = 0.0, py::arg("e") = 1.0,
          py::arg("f") = 0.0)
      .def_readwrite("a", &Affine::a)
      .def_readwrite("b", &Affine::b)
      .def_readwrite("c", &Affine::c)
      .def_readwrite("d", &Affine::d)
      .def_readwrite("e", &Affine::e)
      .def_readwrite("f", &Affine::f)
      .def("to_list", [](const Affine& t) { return coefficients(t); })
      .def("translate_pixel", &Affine::translate_pixel, py::arg("col"), py::arg("row"))
      .def("map_pixel_to_world",
           [](const Affine& t, double col, double row) {
             auto [x, y] = t.map_pixel_to_world(col, row);
             return py::make_tuple(x, y);
           },
           py::arg("col"), py::arg("row"))
      .def("__iter__", [](const Affine& t) { return py::iter(coefficients(t)); })
      .def("__eq__", [](const Affine& t, py::object other) -> py::object {
        // NotImplemented lets Python try the other operand's comparison and then fall back to
        // identity, so Affine() == 3 is False instead of an error.
        if (!py::isinstance<Affine>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(t == other.cast<Affine>());
      })
      // Pickled and copied as its six coefficients.
      .def(py::pickle([](const Affine& t) { return py::tuple(coefficients(t)); },
                      [](const py::tuple& state) { return Affine::from_coefficients(numbers_of(state)); }))
      .def("__repr__", [](const Affine& t) {
        std::string s = "Affine(";
        const char* names = "abcdef";
        auto v = t.to_list();
        for (int i = 0; i < 6; ++i) {
          if (i) s += ", ";
          s += names[i];
          s += '=';
          // Python's own float repr keeps enough digits to read back the same value. The default
          // transform shows as Affine(a=1.0, b=0.0, c=0.0, d=0.0, e=1.0, f=0.0), which is also a
          // valid constructor call.
          s += pyglue::utf8(py::repr(py::float_(v[static_cast<std::size_t>(i)])));
        }
        return s + ")";
      });
  // The coefficients can be reassigned and equality compares values, so a hash made from them
  // could change while the object sits in a dict or set. None makes instances unhashable.
  cls.attr("__hash__") = py::none();
  // The result is built by calling cls, not by returning t, so a subclass gets an instance of its
  // own type. Such a subclass must accept the six coefficients as positional arguments.
  pyglue::add_classmethod(cls, "from_iterable", py::cpp_function([](py::object cls, py::object values) {
    Affine t = Affine::from_coefficients(numbers_of(values));
    return cls(t.a, t.b, t.c, t.d, t.e, t.f);
  }));
  pyglue::add_classmethod(cls, "identity", py::cpp_function([](py::object cls) { return cls(); }));
  m.def("coerce_affine", &coerce_affine, py::arg("value"),
        "An Affine from an Affine, six coefficients a..f, a 3x3 matrix or a mapping of a..f.");
  pyglue::guard_uninitialised(m);
}
