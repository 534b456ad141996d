// quorlib.encoder.config: QRVAConfig, the editable configuration of one
// compression run, built from the planner's nested mapping or a YAML file and
// read through flat attributes. The sections, keys, kinds, defaults and value
// rules are the core's; this binding classifies values and keeps them as given.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <string>

#include "common/errors.hpp"
#include "pipeline/pipeline.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/settings.hpp"

namespace py = pybind11;
namespace pipeline = quorlib::pipeline;

namespace quorlib_py::encoder::config {
namespace {

// The values stored per section (section name -> {key -> value}); absent keys
// read as the schema's fallback.
struct Config {
  // A value is put here only after checked() has passed it. A key holding None differs from an
  // absent key: both read as the fallback, but only the None is written out again by to_dict.
  py::dict sections;
};

// The first matching test wins, so the order is part of the result: a subclass has to be tested
// before its base.
pipeline::ValueKind classify(py::handle v) {
  using K = pipeline::ValueKind;
  if (v.is_none()) return K::kNone;
  // Python's bool is a subclass of int, so below the integer test True would be classified as kInt
  // and pass as the number 1.
  if (PyBool_Check(v.ptr())) return K::kBool;
  if (PyLong_Check(v.ptr())) return K::kInt;
  if (PyFloat_Check(v.ptr())) return K::kFloat;
  if (PyUnicode_Check(v.ptr())) return K::kText;
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) return K::kList;
  if (PyDict_Check(v.ptr())) return K::kMapping;
  if (pyglue::is_datetime(v)) return K::kDate;
  // PyDateTimeAPI is a static pointer of this translation unit and is null until the import macro
  // has run; PyDate_Check reads the date type through it.
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  if (PyDate_Check(v.ptr())) return K::kDate;
  if (pyglue::is_pathlike(v)) return K::kPath;
  return K::kOther;
}

// Refuses a name that is not text instead of converting it: a YAML line such as "1: x" loads with
// the integer key 1, which raises TypeError here. The argument what tells the message which level
// the name was at.
py::str text_key(py::handle key, const char* what) {
  if (!PyUnicode_Check(key.ptr()))
    throw quorlib::TypeError(pipeline::config_name_not_text_message(what, pyglue::type_name(key)));
  return py::reinterpret_borrow<py::str>(key);
}

// The value as it is stored: checked against its entry's kind, paths as
// texts, tuples as lists (so the file form is plain YAML).
py::object converted(const pipeline::ConfigEntry& e, py::handle value) {
  using Kind = pipeline::Kind;
  const auto got = classify(value);
  // The kind is checked before the switch, whose branches convert without repeating that test. The
  // text is passed on only for a text value; other kinds hand over an empty string.
  pipeline::check_value(e, got, pyglue::type_name(value),
                        got == pipeline::ValueKind::kText ? pyglue::text_of(value) : std::string());
  // None skips the conversions below and is stored as it is, which lets a caller put a setting
  // back to its fallback.
  if (value.is_none()) return py::none();
  const std::string name = pipeline::entry_name(e);
  switch (e.kind) {
    case Kind::kPath:
      // A pathlib.Path is stored as its text because yaml's safe_dump, which to_yaml uses, cannot
      // represent path objects.
      return pyglue::to_str(pyglue::fspath(value, name.c_str()));
    case Kind::kDate:
      // Called only for its exception; the parsed result is dropped. The value is stored as given,
      // so a text date stays text in the file and read_attribute parses it on reading.
      pyglue::date_arg(value, name.c_str());  // a text must read as a timestamp
      return py::reinterpret_borrow<py::object>(value);
    case Kind::kTileName:
      pipeline::check_tile_name(pyglue::text_of(value));
      return py::reinterpret_borrow<py::object>(value);
    case Kind::kBlock:
      if (got == pipeline::ValueKind::kList) {
        const py::list l = pyglue::list_of(value);
        pipeline::check_block_size_count(l.size());
        // Items go through classify, not a bare integer test, so [64, True] is refused: True comes
        // back as kBool.
        for (py::handle x : l)
          if (classify(x) != pipeline::ValueKind::kInt)
            throw quorlib::TypeError("configuration value " + name + " must hold integers, not " +
                                     pyglue::type_name(x));
        return l;
      }
      return py::reinterpret_borrow<py::object>(value);
    case Kind::kScale:
    case Kind::kList:
      if (got == pipeline::ValueKind::kList) {
        // Pairs such as only_tiles' (row, column) read back from YAML as lists.
        py::list l = pyglue::list_of(value);
        // Only one level is converted: [(0, 1), (2, 3)] becomes [[0, 1], [2, 3]], while a tuple
        // nested deeper stays a tuple.
        for (std::size_t i = 0; i < l.size(); ++i)
          if (PyTuple_Check(l[i].ptr())) l[i] = pyglue::list_of(l[i]);
        return l;
      }
      return py::reinterpret_borrow<py::object>(value);
    default:
      return py::reinterpret_borrow<py::object>(value);
  }
}

// The stored form, then checked against the entry's value rule.
py::object checked(const pipeline::ConfigEntry& e, py::handle value) {
  py::object v = converted(e, value);
  // The rule sees the converted value, not the caller's, so it meets lists where the caller passed
  // tuples and text where the caller passed a path.
  pyglue::check_setting(e.attribute, v, pipeline::entry_name(e));
  return v;
}

// The one way a value gets in, shared by from_mapping and __setattr__. The check comes first, so a
// refused value leaves the old one in place and creates no empty section.
void store(Config& c, const pipeline::ConfigEntry& e, py::handle value) {
  py::object v = checked(e, value);
  const py::str section{std::string(e.section)};
  if (!c.sections.contains(section)) c.sections[section] = py::dict();
  // This is a new reference to the section's dict, not a copy, so the assignment below changes the
  // stored configuration.
  py::dict body = c.sections[section];
  body[py::str(std::string(e.key))] = v;
}

// Returns a null object for an absent section or key, and Python's None for a key set to None.
// Callers have to test for null before using the result as a Python object.
py::object stored(const Config& c, const pipeline::ConfigEntry& e) {
  const py::object body = pyglue::item_or_null(c.sections, std::string(e.section).c_str());
  if (!body) return {};
  return pyglue::item_or_null(body, std::string(e.key).c_str());
}

Config from_mapping(py::handle data) {
  if (!PyDict_Check(data.ptr()))
    throw quorlib::TypeError(pipeline::config_not_mapping_message(pyglue::type_name(data)));
  Config c;
  for (auto [section_obj, body] : py::reinterpret_borrow<py::dict>(data)) {
    const std::string section = pyglue::utf8(text_key(section_obj, "section"));
    pipeline::check_section(section);
    // The section is recorded even when it has no body: a bare "train:" in YAML loads as None and
    // comes back from to_dict as an empty mapping.
    if (!c.sections.contains(py::str(section))) c.sections[py::str(section)] = py::dict();
    if (body.is_none()) continue;
    if (!PyDict_Check(body.ptr()))
      throw quorlib::TypeError(pipeline::config_section_not_mapping_message(section, pyglue::type_name(body)));
    for (auto [key_obj, value] : py::reinterpret_borrow<py::dict>(body)) {
      const std::string key = pyglue::utf8(text_key(key_obj, "key"));
      store(c, pipeline::require_key(section, key), value);
    }
  }
  // Runs after all sections are stored, since a required key may be in any of them. It looks at
  // stored values, not fallbacks, so a required key set to None counts as missing.
  pipeline::check_required([&](std::string_view s, std::string_view k) {
    const py::object v = stored(c, *pipeline::find_key(s, k));
    return v && !v.is_none();
  });
  return c;
}

// An attribute as compress and the tiled encoder take it: the fallback for
// an unset value, dates as datetimes, the block size as a (rows, columns) tuple.
py::object read_attribute(const Config& c, const pipeline::ConfigEntry& e) {
  py::object v = stored(c, e);
  if (!v || v.is_none()) v = pyglue::from_json(e.fallback);
  // A fallback may itself be None; returning here keeps the date branch from dereferencing an
  // empty result.
  if (v.is_none()) return v;
  const std::string name = pipeline::entry_name(e);
  switch (e.kind) {
    case pipeline::Kind::kDate:
      return pyglue::from_datetime(*pyglue::date_arg(v, name.c_str()));
    case pipeline::Kind::kBlock: {
      // A single integer stands for both sides: 256 reads as (256, 256). For a list, the core
      // picks the row and column positions from its length.
      if (PyLong_Check(v.ptr())) return py::make_tuple(v, v);
      const py::list l(v);
      const auto [rows, columns] = pipeline::block_size_entries(l.size());
      return py::make_tuple(l[rows], l[columns]);
    }
    default:
      return v;
  }
}

// Walks the schema rather than the stored dicts, so the order in which settings were assigned does
// not show in the result.
py::dict to_dict(const Config& c) {
  py::dict out;
  for (const auto section : pipeline::config_sections()) {
    const py::str s{std::string(section)};
    if (!c.sections.contains(s)) continue;
    py::dict body;
    for (const auto& e : pipeline::config_schema()) {
      if (e.section != section) continue;
      const py::object v = stored(c, e);
      if (!v) continue;
      body[py::str(std::string(e.key))] = PyList_Check(v.ptr()) ? pyglue::list_of(v) : v;
    }
    out[s] = body;
  }
  return out;
}

// The Python error has to be set before error_already_set is constructed, as that picks up the
// pending error. AttributeError is the type that hasattr and getattr with a default expect.
[[noreturn]] void no_attribute(py::handle self, const std::string& name) {
  PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(self.ptr())->tp_name,
               name.c_str());
  throw py::error_already_set();
}

// Imported at each call, so this module loads without PyYAML and only the YAML methods need it.
py::module_ yaml() { return py::module_::import("yaml"); }

py::object from_yaml(py::handle cls, py::handle path) {
  const std::string p = pyglue::text_of(pyglue::path_or_str(path));
  std::string text;
  {
    // Only C++ strings are used in this block, so other Python threads can run during the file
    // read.
    py::gil_scoped_release nogil;
    text = pipeline::read_config_text(p);
  }
  const py::module_ y = yaml();
  py::object data;
  try {
    // The safe loader builds only plain values: no tag can construct an object.
    data = y.attr("safe_load")(pyglue::to_str(text));
  } catch (py::error_already_set& err) {
    if (!err.matches(y.attr("YAMLError"))) throw;
    throw quorlib::ValueError(pipeline::unreadable_config_message(p, pyglue::text_of(err.value())));
  }
  // An empty file loads as None and stops here with a ValueError naming the file, before the
  // constructor would raise its TypeError.
  if (!PyDict_Check(data.ptr()))
    throw quorlib::ValueError(pipeline::config_file_not_mapping_message(p, pyglue::type_name(data)));
  return cls(data);
}

void to_yaml(const Config& c, py::handle path) {
  const std::string p = pyglue::fspath(path, "path");
  const py::module_ y = yaml();
  py::object text;
  try {
    // sort_keys=False keeps the schema order that to_dict gives; allow_unicode writes non-ASCII
    // text as it is instead of as escapes.
    text = y.attr("safe_dump")(to_dict(c), py::arg("sort_keys") = false, py::arg("default_flow_style") = false,
                               py::arg("allow_unicode") = true);
  } catch (py::error_already_set& err) {
    if (!err.matches(y.attr("YAMLError"))) throw;
    throw quorlib::ValueError(pipeline::unwritable_config_message(pyglue::text_of(err.value())));
  }
  const std::string body = pyglue::utf8(text);
  // The text was copied to a C++ string first, as Python objects may not be touched from here on.
  // Declared last, nogil is destroyed first, so the GIL is held again when the Python references
  // above are dropped.
  py::gil_scoped_release nogil;
  pipeline::write_config_text(p, body);
}

}  // namespace
}  // namespace quorlib_py::encoder::config

PYBIND11_MODULE(config, m) {
  using namespace quorlib_py::encoder::config;
  pyglue::install_error_translation(m);
  m.doc() = "QRVAConfig: the editable configuration of a compression run (sections project, paths, data, train, "
            "output and tiled), read from and written to YAML with the safe loader and dumper only.";
  py::class_<Config> cls(m, "QRVAConfig",
                         "The configuration of one compression run. Built from the nested mapping of sections "
                         "(QRVAConfig(mapping), from_dict) or a YAML file (from_yaml); its settings read and write "
                         "as flat attributes (epochs, train_mode, input_folder, tiled_enabled, ...), checked "
                         "against their kinds. An unset setting reads as its default.");
  cls.def(py::init([](py::handle data) { return from_mapping(data); }), py::arg("data"));
  // Class methods, so a subclass builds instances of itself.
  py::object builtins = py::module_::import("builtins");
  cls.attr("from_dict") = builtins.attr("classmethod")(py::cpp_function(
      [](py::handle klass, py::handle data) { return klass(data); }, py::arg("cls"), py::arg("data"),
      "The configuration of a nested mapping of sections (unknown sections or keys and wrong kinds are errors)."));
  cls.attr("from_yaml") = builtins.attr("classmethod")(py::cpp_function(
      [](py::handle klass, py::handle path) { return from_yaml(klass, path); }, py::arg("cls"), py::arg("path"),
      "The configuration read from a YAML file (safe loading: tags that would build objects are refused)."));
  cls.def("to_dict", &to_dict, "The nested mapping of the settings that are set, sections and keys in file order.");
  cls.def("to_yaml", &to_yaml, py::arg("path"),
          "Writes the configuration as YAML, atomically (the old file stays whole until the new one replaces it).");
  // Python calls __getattr__ only after normal lookup fails, so a method or a subclass attribute
  // takes precedence over a setting of the same name.
  cls.def("__getattr__", [](py::object self, const std::string& name) -> py::object {
    const auto* e = pipeline::find_attribute(name);
    if (e == nullptr) no_attribute(self, name);
    return read_attribute(self.cast<const Config&>(), *e);
  });
  cls.def("__setattr__", [](py::object self, py::str name, py::object value) {
    const auto* e = pipeline::find_attribute(pyglue::utf8(name));
    if (e == nullptr) {
      // Unlike __getattr__, __setattr__ sees every assignment, so other names are passed to
      // object. A plain QRVAConfig has no __dict__, so a misspelt setting raises AttributeError; a
      // Python subclass normally has one and can keep its own attributes.
      py::module_::import("builtins").attr("object").attr("__setattr__")(self, name, value);
      return;
    }
    store(self.cast<Config&>(), *e, value);
  });
  cls.def("__dir__", [](py::object self) {
    py::list names = py::module_::import("builtins").attr("object").attr("__dir__")(self);
    // Settings are resolved in __getattr__ and are not real attributes, so object's listing lacks
    // them.
    for (const auto& e : pipeline::config_schema()) names.append(py::str(std::string(e.attribute)));
    return names;
  });
  cls.def("__eq__", [](py::object self, py::object other) -> py::object {
    // NotImplemented lets Python try the other operand and then compare identity, so comparing
    // with an unrelated object gives False, not an error.
    if (!pyglue::is_instance(other, py::type::of<Config>())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    // Compares what is set, not what is read: a setting assigned its default value differs from
    // the same setting left unset.
    return py::bool_(pyglue::equal(to_dict(self.cast<const Config&>()), to_dict(other.cast<const Config&>())));
  });
  // Instances are mutable and compare by content, so a hash could change while one is a dict key;
  // hash() raises TypeError.
  cls.attr("__hash__") = py::none();
  cls.def("__repr__", [](py::object self) {
    const Config& c = self.cast<const Config&>();
    // Both names are looked up without a null test, so they have to stay in the schema.
    return "QRVAConfig(input_folder=" +
           pyglue::repr_of(read_attribute(c, *pipeline::find_attribute("input_folder"))) + ", output_model=" +
           pyglue::repr_of(read_attribute(c, *pipeline::find_attribute("output_model"))) + ")";
  });
  // The state is the plain nested mapping, and loading goes through from_mapping, so an unpickled
  // configuration passes the same checks as a new one.
  cls.def(py::pickle([](const Config& c) { return py::object(to_dict(c)); },
                     [](py::object state) { return from_mapping(state); }));
  pyglue::guard_uninitialised(m);
}
