// quorlib.dataset.collection: many .qrva containers on one grid queried as one
// cube (QRVACollection), with its records and helpers.
//
// The rules (members and admission, the collection file, the member cache,
// the memory check, band and time selection, the plans of point, box and
// prefetch jobs) belong to core/collection's Collection; this binding converts
// and hands it one hooks structure (PyCollection::hooks) through which it
// reaches Container, QRVADataset, the ChunkReaderPool and a subclass's
// _open_dataset and _ensure_memory. Queries look up _time_labels and
// _create_output on the collection when used. Member jobs of a parallel query
// run on a Python thread pool (threads named "qrva-query" / "qrva-prefetch")
// whose job bodies are compiled; the consumer waits for them without holding
// the lock and shuts the pool down on every exit path.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/collection.hpp"
#include "collection/workflow.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/record.hpp"

namespace py = pybind11;
namespace cl = quorlib::collection;

namespace quorlib_py::collection {
namespace {

using Index = std::vector<std::int64_t>;

// Exposes the core collection to Python and answers its point, box and prefetch requests. A query
// resolves times and bands first and then builds a lazy sequence of blocks: PointBlocks asks the
// members, while WindowBlocks cuts a box into windows and runs a point query for each. A streamed
// query returns that sequence; otherwise its blocks are copied into one NaN-filled array. The core
// calls back into Python through hooks tied to one PyCollection, whose self pointer core_of must
// refresh before the core or an override is used. Parallel jobs open private datasets that share
// the collection's reader pool.
struct QueryBlockTag {};
// The empty tags only make the two Record instantiations distinct C++ types, so that each can be
// registered as a Python class of its own.
struct MemberTag {};
using QueryBlock = pyglue::Record<QueryBlockTag>;
using MemberRecord = pyglue::Record<MemberTag>;

using pyglue::module_attr;

py::list as_list(py::handle h) { return pyglue::list_of(h); }
py::tuple tuple4(const std::array<double, 4>& b) { return py::make_tuple(b[0], b[1], b[2], b[3]); }

// The type is checked before the conversion so that a number or None gives a TypeError naming the
// argument.
std::string path_text(py::handle p, const char* what) {
  if (!(PyUnicode_Check(p.ptr()) || pyglue::is_pathlike(p)))
    throw quorlib::TypeError(std::string(what) + " must be a str or path object, not " + pyglue::type_name(p));
  return pyglue::fspath(p, what);
}

std::string path_key(py::handle p) { return cl::path_key(path_text(p, "path"), cl::current_folder()); }

py::object query_memory_error() { return module_attr("quorlib.dataset.collection", "QueryMemoryError"); }

// ------------------------------------------------------------ module helpers

std::int64_t parse_memory_limit(py::handle value) {
  // None asks for a limit derived from the memory available at this moment, so two collections
  // opened at different times can get different limits.
  if (value.is_none()) return cl::automatic_memory_limit(cl::available_memory_bytes());
  // This test must precede the integer one: Python's bool is a subclass of int, and True would
  // otherwise pass as a limit of one byte.
  if (PyBool_Check(value.ptr())) throw quorlib::TypeError("memory_limit must be a byte count or a string such as '4 GiB'");
  if (PyLong_Check(value.ptr())) return cl::positive_byte_count(pyglue::saturated_int64(value));
  const std::string text = pyglue::text_of(value);
  const std::optional<std::int64_t> v = cl::parse_byte_size(text);
  if (!v) {
    // The error is built by hand so that it carries a ValueError as its cause, as a chained Python
    // exception would.
    py::object err = py::reinterpret_borrow<py::object>(PyExc_ValueError)("invalid memory_limit: " + pyglue::repr_of(value));
    py::object cause = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
        "invalid literal for int() with base 10: " + quorlib::text::python_repr(text));
    // PyException_SetCause takes over the reference it is given, hence the release(); keeping
    // ownership here would drop the reference twice.
    PyException_SetCause(err.ptr(), cause.release().ptr());
    PyErr_SetObject(PyExc_ValueError, err.ptr());
    throw py::error_already_set();
  }
  return *v;
}

std::string format_bytes(py::handle value) {
  // A bool passes PyLong_Check, so it is refused separately.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
    throw quorlib::TypeError("value must be an integer, not " + pyglue::type_name(value));
  return cl::format_bytes(pyglue::saturated_int64(value));
}

// Gives the text under which a time is looked up. Dates and datetimes go through isoformat() and
// the core's zulu(), strings are taken as they are, and anything else is represented by its str().
std::string time_key(py::handle value) {
  py::object datetime = py::module_::import("datetime");
  if (py::isinstance(value, datetime.attr("datetime")) || py::isinstance(value, datetime.attr("date")))
    return cl::zulu(pyglue::text_of(value.attr("isoformat")()));
  if (PyUnicode_Check(value.ptr())) return pyglue::utf8(value);
  return pyglue::text_of(value);
}

// Container candidates of one or many paths, folders and patterns: absolute,
// resolved, each once, sorted by their case-folded text.
py::list as_paths(py::handle paths) {
  py::object pathlib = py::module_::import("pathlib"), glob = py::module_::import("glob");
  py::object os_path = py::module_::import("os.path");
  std::vector<py::object> items;
  // A str is iterable, so a single path must be recognised before the loop below, which would
  // otherwise take it apart into characters.
  if (PyUnicode_Check(paths.ptr()) || pyglue::is_pathlike(paths)) {
    items.push_back(py::reinterpret_borrow<py::object>(paths));
  } else {
    for (py::handle it : py::iter(paths)) items.push_back(py::reinterpret_borrow<py::object>(it));
  }
  // normcase lowers letters only where Python treats paths as case-insensitive, as on Windows.
  // There A.qrva and a.qrva count as one candidate; on Linux they stay two but still sort by the
  // same folded text.
  const bool fold_case = pyglue::utf8(os_path.attr("normcase")("A")) == "a";
  std::vector<py::object> found;  // resolved candidates in the order found
  std::vector<std::string> keys, sort_keys;
  for (const py::object& item : items) {
    const std::string text = path_text(item, "paths");
    std::vector<py::object> candidates;
    // Text with a wildcard character is treated as a pattern even if a file of exactly that name
    // exists.
    if (text.find_first_of("*?[") != std::string::npos) {
      for (py::handle m : glob.attr("glob")(text)) candidates.push_back(pathlib.attr("Path")(m));
    } else if (pyglue::truth(os_path.attr("isdir")(text))) {
      // Only the folder itself is searched, not its subfolders. Hidden files are included here,
      // which a pattern given by the caller does not do for a leading dot.
      for (py::handle m : glob.attr("glob")(glob.attr("escape")(text).attr("__add__")("/*.qrva"), py::arg("include_hidden") = true))
        candidates.push_back(pathlib.attr("Path")(m));
    } else {
      // Existence is not checked: a missing file stays a candidate, and resolve() accepts it as
      // well.
      candidates.push_back(pathlib.attr("Path")(text));
    }
    for (py::object& c : candidates) {
      // The suffix test covers all three sources, so a file named explicitly but with another
      // suffix is dropped without an error.
      if (!cl::has_container_suffix(pyglue::fspath(c, "path"))) continue;
      py::object resolved = c.attr("resolve")();
      py::str shown(pyglue::text_of(resolved));
      const std::string folded = pyglue::utf8(shown.attr("casefold")());
      // keys, sort_keys and found grow together; candidate_order returns positions that are valid
      // for all three, so no entry may be added to one of them alone.
      keys.push_back(fold_case ? folded : pyglue::utf8(shown));
      sort_keys.push_back(folded);
      found.push_back(std::move(resolved));
    }
  }
  py::list out;
  for (std::size_t i : cl::candidate_order(keys, sort_keys)) out.append(found[i]);
  return out;
}

[[noreturn]] void raise_coordinate_error(const std::string& message) {
  PyErr_SetString(module_attr("quorlib.exceptions", "CoordinateError").ptr(), message.c_str());
  throw py::error_already_set();
}

// Reads the six affine coefficients in the order a to f, so index 0 is the x step per column, 1
// and 3 are the rotation terms and 4 is the y step per row. read_meta relies on these positions.
std::array<double, 6> coefficients(py::handle t) {
  std::array<double, 6> out{};
  const char* names[] = {"a", "b", "c", "d", "e", "f"};
  for (std::size_t i = 0; i < 6; ++i) out[i] = pyglue::float_value(t.attr(names[i]));
  return out;
}

// A container without a transform cannot be placed on the common grid, so it is refused with a
// CoordinateError instead of getting a default position.
std::array<double, 4> meta_bbox(py::handle meta) {
  py::object t = meta.attr("transform");
  if (t.is_none()) raise_coordinate_error("collection members must contain a geospatial transform");
  py::object w = meta.attr("width"), h = meta.attr("height");
  return cl::grid_bbox(coefficients(t), pyglue::float_value(w), pyglue::float_value(h));
}

// ------------------------------------------------------------- collection

// A member dataset opened by the hooks: the Python object, released under the GIL.
struct PyDataset final : cl::MemberDataset {
  // The core holds datasets through shared pointers and may drop the last one while the GIL is
  // released. The destructor therefore takes the GIL and clears the reference itself, leaving the
  // implicit member destructor with nothing to release.
  explicit PyDataset(py::object o) : obj(std::move(o)) {}
  ~PyDataset() override {
    py::gil_scoped_acquire gil;
    obj = py::object();
  }
  py::object obj;
};
// The downcast is unchecked. It holds because the hooks of this binding create only PyDataset
// objects; a hook returning another MemberDataset type would break it.
py::object py_of(const cl::Dataset& d) { return static_cast<PyDataset&>(*d).obj; }

// These keys must match the fields of the _Member record, because member_record passes the
// dictionary on as keyword arguments. The members property also hands them out directly.
py::dict member_fields(const cl::Member& m) {
  return py::dict(py::arg("id") = m.id, py::arg("href") = m.href, py::arg("bbox") = py::cast(m.bbox),
                  py::arg("shape") = py::cast(m.shape), py::arg("size_bytes") = m.size_bytes,
                  py::arg("modified_ns") = m.modified_ns);
}

py::object member_record(const cl::Member& m) {
  return module_attr("quorlib.dataset.collection", "_Member")(**member_fields(m));
}

py::object query_block(py::object data, const std::vector<std::string>& labels, const py::dict& kw) {
  return module_attr("quorlib.dataset.collection", "QueryBlock")(data, py::tuple(py::cast(labels)), **kw);
}

// Opens the container just long enough to copy what admission needs into plain C++ values, so
// nothing in the result refers to the closed file.
cl::MemberMeta read_meta(const std::string& path) {
  py::object container = pyglue::ModuleHook("quorlib.format", "Container").get().attr("open")(module_attr("pathlib", "Path")(path));
  cl::MemberMeta meta;
  // Any failure while reading, including the rotation refusal, has to close the container before
  // the exception goes on.
  try {
    py::object m = container.attr("meta");
    meta.bbox = meta_bbox(m);
    const auto t = coefficients(m.attr("transform"));
    // Indices 1 and 3 are the b and d terms, which are zero in a transform without rotation or
    // shear.
    if (!cl::north_up(t[1], t[3])) raise_coordinate_error(path + ": rotated transforms are not supported in collections");
    // Resolutions are kept as magnitudes, because the y step of a north-up raster is negative: a
    // step of -30 gives a yres of 30.
    meta.xres = std::fabs(t[0]);
    meta.yres = std::fabs(t[4]);
    for (py::handle band : m.attr("bands")) meta.bands.push_back(pyglue::to_json(band.attr("to_dict")()));
    py::object time = m.attr("time");
    // A container without time values is not an error; its list of times stays empty.
    if (!time.is_none() && !time.attr("values").is_none())
      for (py::handle v : time.attr("values")) meta.times.push_back(pyglue::text_of(v));
    py::object crs = m.attr("crs");
    if (!crs.is_none()) meta.crs = pyglue::text_of(crs);
    for (py::handle v : m.attr("shape")) meta.shape.push_back(pyglue::saturated_int64(v));
  } catch (...) {
    container.attr("close")();
    throw;
  }
  container.attr("close")();
  return meta;
}

// The bound object: the core collection, its shared model cache, and the
// hooks through which the core reaches the Python side.
struct PyCollection {
  // A borrowed pointer, not a reference: owning it would make the object keep itself alive. It is
  // null until the first call through core_of, and so during construction too.
  PyObject* self = nullptr;  // the Python object that holds this one, set on each call
  py::object pool;
  cl::Collection core;

  // pool is declared before core and is therefore ready when hooks() runs. The hooks capture this,
  // so the object must keep its address for life; make_collection allocates it once and never
  // moves it.
  PyCollection(cl::Settings s, py::object p) : pool(std::move(p)), core(std::move(s), hooks()) {}

  // True when the Python class of self replaces the named method of the bound class. It needs a
  // current self, so callers go through core_of first or test for null.
  bool replaced(const char* name) const { return pyglue::overridden(self, name, py::type::of<PyCollection>()); }
  py::object method(const char* name) const { return py::handle(self).attr(name); }

  // The collection's own memory check, raising QueryMemoryError.
  void check_memory(std::int64_t bytes) const {
    // The core words the refusal and this method only turns it into the Python exception. No value
    // means that the request fits.
    if (auto refusal = core.memory_refusal(bytes)) {
      PyErr_SetString(query_memory_error().ptr(), refusal->c_str());
      throw py::error_already_set();
    }
  }

  cl::Hooks hooks() {
    cl::Hooks h;
    h.read_meta = &read_meta;
    h.open_member = [this](const cl::Member& m) -> cl::Dataset {
      py::object cls = pyglue::ModuleHook("quorlib.dataset.dataset", "QRVADataset").get();
      // Every dataset gets the same reader pool, so chunk models loaded through one dataset can
      // serve later ones, including the private datasets of parallel jobs.
      return std::make_shared<PyDataset>(cls(m.href, py::arg("mode") = core.settings().mode, py::arg("reader_pool") = pool));
    };
    h.open_dataset = [this](const cl::Member& m) -> cl::Dataset {
      // A null result says that no subclass replaces _open_dataset. During construction self is
      // still null, so an override is not consulted then.
      if (self == nullptr || !replaced("_open_dataset")) return nullptr;
      return std::make_shared<PyDataset>(method("_open_dataset")(member_record(m)));
    };
    h.close_dataset = [](cl::MemberDataset& d) { static_cast<PyDataset&>(d).obj.attr("close")(); };
    h.invalidate_source = [this](const std::string& key) { pool.attr("invalidate_source")(key); };
    h.resident_bytes = [this] { return pyglue::saturated_int64(pool.attr("info")()["resident_bytes"]); };
    h.close_pool = [this] { pool.attr("close")(); };
    // Goes to a subclass's _ensure_memory when there is one. The bound base method calls
    // check_memory directly instead of coming back here, so an override may call super() without
    // recursing.
    h.ensure_memory = [this](std::int64_t bytes) {
      if (self != nullptr && replaced("_ensure_memory")) method("_ensure_memory")(bytes);
      else check_memory(bytes);
    };
    return h;
  }
};

cl::Collection& core_of(py::handle self) {
  // Entry point for methods that receive the Python object: it refreshes self before returning the
  // core, because the hooks may need to find an override during the very call that follows.
  auto& c = self.cast<PyCollection&>();
  c.self = self.ptr();
  return c.core;
}

// None becomes an empty optional, which leaves the choice to the core's setting functions.
// Booleans are refused so that True is not read as a count of 1.
std::optional<std::int64_t> count_arg(py::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  if (!pyglue::is_number(v) || PyBool_Check(v.ptr()))
    throw quorlib::TypeError(std::string(name) + " must be a number, not " + pyglue::type_name(v));
  return pyglue::saturated_int64(pyglue::int_of(v));
}

std::unique_ptr<PyCollection> make_collection(py::object path, py::object mode, py::object memory_limit,
                                              py::object cache_limit, py::object max_open, py::object workers) {
  if (!PyUnicode_Check(mode.ptr())) throw quorlib::TypeError("mode must be a str, not " + pyglue::type_name(mode));
  cl::Settings s;
  // The mode is stored first, since the cache, open-dataset and worker settings below all depend
  // on it.
  s.mode = pyglue::utf8(mode);
  s.memory_limit = parse_memory_limit(memory_limit);
  s.cache_limit = cl::cache_limit_setting(
      s.mode, cache_limit.is_none() ? std::nullopt : std::optional(parse_memory_limit(cache_limit)),
      cl::available_memory_bytes());
  s.max_open = cl::max_open_setting(s.mode, count_arg(max_open, "max_open"));
  s.workers = cl::workers_setting(s.mode, count_arg(workers, "workers"), ::sysconf(_SC_NPROCESSORS_ONLN));
  // The pool takes its byte budget from s, so it must be created before s is moved into the
  // collection on the next line.
  py::object pool = pyglue::ModuleHook("quorlib.dataset.cache", "ChunkReaderPool").get()(s.cache_limit);
  auto c = std::make_unique<PyCollection>(std::move(s), std::move(pool));
  if (!path.is_none()) {
    const std::string p = path_text(path, "path");
    // The path has been converted to a C++ string by now, so the load needs no argument from
    // Python.
    py::gil_scoped_release nogil;
    c->core.load(p);
  }
  return c;
}

// Returns the core's count. The argument's repr goes along as text because the core receives only
// the expanded candidates and not what the caller wrote.
std::int64_t add(py::handle self, py::handle paths) {
  cl::Collection& c = core_of(self);
  std::vector<std::string> candidates;
  for (py::handle p : as_paths(paths)) candidates.push_back(pyglue::text_of(p));
  return c.add(candidates, pyglue::repr_of(paths));
}

py::object save(py::handle self, py::handle path) {
  cl::Collection& c = core_of(self);
  std::optional<std::string> target;
  // Without a path the target stays empty and the core decides where to write; the location it
  // reports is what the caller gets back.
  if (!path.is_none()) target = path_text(path, "path");
  std::string written;
  {
    py::gil_scoped_release nogil;
    written = c.save(target);
  }
  return module_attr("pathlib", "Path")(written);
}

// -------------------------------------------------------------- query front

bool is_integer(py::handle v) { return PyLong_Check(v.ptr()) || py::isinstance(v, module_attr("numpy", "integer")); }

// Only lists, tuples and numpy arrays count as several times. Any other object, another kind of
// iterable included, is taken as one time value.
bool is_list_like(py::handle v) {
  return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || py::isinstance<py::array>(v);
}

cl::TimeValue time_value(py::handle v) {
  cl::TimeValue t;
  // The index is set for integers only. The key and both texts are filled in every case, so an
  // integer can be matched as a position or as text; a bool counts as an integer here.
  if (is_integer(v)) t.index = pyglue::saturated_int64(pyglue::int_of(v));
  t.key = time_key(v);
  t.text = pyglue::text_of(v);
  t.shown = pyglue::repr_of(v);
  return t;
}

std::vector<cl::TimeValue> time_values(py::handle values) {
  std::vector<cl::TimeValue> out;
  for (py::handle v : values) out.push_back(time_value(v));
  return out;
}

std::int64_t timestamp_index(py::handle self, py::handle value) { return core_of(self).timestamp_index(time_value(value)); }

// Translates a Python time argument into a core request and the answer back into Python values.
// None, a slice, a list and a single value each become a request kind of their own. Entries of the
// result are integer positions, or the caller's own object where the core reports a given value.
py::list resolve_times(py::handle self, py::handle time, bool interpolate) {
  using Kind = cl::TimeRequest::Kind;
  cl::TimeRequest r;
  std::vector<py::object> given;
  if (time.is_none()) {
    r.kind = Kind::All;
  } else if (PySlice_Check(time.ptr())) {
    r.kind = Kind::Slice;
    py::object start = time.attr("start"), stop = time.attr("stop"), step = time.attr("step");
    if (!start.is_none()) r.start = time_value(start);
    if (!stop.is_none()) r.stop = time_value(stop);
    if (!step.is_none()) r.step = pyglue::saturated_int64(pyglue::int_of(step));
  } else {
    r.kind = is_list_like(time) ? Kind::List : Kind::One;
    if (r.kind == Kind::List) for (py::handle v : time) given.push_back(py::reinterpret_borrow<py::object>(v));
    else given.push_back(py::reinterpret_borrow<py::object>(time));
    // r.values and given run in parallel, which is what lets s.given below find the caller's
    // original object again.
    for (const py::object& v : given) r.values.push_back(time_value(v));
  }
  py::list out;
  for (const cl::TimeStep& s : core_of(self).resolve_times(r, interpolate)) {
    if (!s.is_given) out.append(s.index);
    else out.append(r.kind == Kind::Slice ? py::reinterpret_borrow<py::object>(time) : given[s.given]);
  }
  return out;
}

py::list resolve_bands(py::handle self, py::handle bands) {
  std::optional<std::vector<cl::BandValue>> want;
  if (!bands.is_none()) {
    py::list items;
    // A str is itself a sequence, so it is caught first: "red" is one band name and not three.
    // Objects that are no sequence at all also become a single entry.
    if (PyUnicode_Check(bands.ptr()) || PyLong_Check(bands.ptr()) || !PySequence_Check(bands.ptr())) items.append(bands);
    else items = as_list(bands);
    // From here on the optional holds a list, even an empty one. None leaves it unset, so the core
    // can tell "no bands argument" from "an empty list".
    want.emplace();
    for (py::handle b : items) {
      if (PyUnicode_Check(b.ptr())) want->emplace_back(pyglue::utf8(b));
      else want->emplace_back(pyglue::saturated_int64(pyglue::int_of(b)));
    }
  }
  return py::cast(core_of(self).resolve_bands(want));
}

// The labels of a query's times: through a replaced _time_labels when there is one.
std::vector<std::string> time_labels(py::handle self, py::handle times, bool interpolate) {
  // core_of comes first on purpose: it refreshes self, which replaced() and method() read below.
  const cl::Collection& core = core_of(self);
  const auto& c = self.cast<const PyCollection&>();
  if (c.replaced("_time_labels")) {
    std::vector<std::string> out;
    for (py::handle v : c.method("_time_labels")(times, interpolate)) out.push_back(pyglue::text_of(v));
    return out;
  }
  return core.time_labels(time_values(times), interpolate);
}

py::object create_output(py::handle path, py::handle shape) {
  py::object p = module_attr("pathlib", "Path")(path);
  // Checked before any folder is created, so a refused output path leaves nothing behind on disk.
  cl::check_output_file(pyglue::fspath(p, "out"));
  p.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  // Mode "w+" creates the .npy file, or overwrites an existing one, and maps it for reading and
  // writing. Blocks are then written straight into the mapped file.
  return module_attr("numpy.lib.format", "open_memmap")(p, py::arg("mode") = "w+", py::arg("dtype") = "float32",
                                                         py::arg("shape") = py::reinterpret_steal<py::tuple>(PySequence_Tuple(shape.ptr())));
}

// An output array: in memory after the memory check, or the .npy file that a
// replaceable _create_output makes; NaN everywhere.
py::array output_array(py::handle self, py::handle out, std::initializer_list<std::int64_t> dims) {
  py::tuple shape(dims.size());
  std::size_t i = 0;
  for (auto d : dims) shape[i++] = py::int_(d);
  if (out.is_none()) {
    // The check must come before the allocation. For 1000 points, 10 times and 4 bands it covers
    // 40,000 floats, or 160,000 bytes. An output file skips it.
    core_of(self).ensure_memory(cl::float32_bytes(dims));
    return module_attr("numpy", "full")(shape, NAN, "float32");
  }
  // Looked up on the Python object so that a subclass's _create_output takes effect.
  py::array result = self.attr("_create_output")(out, shape);
  // Cells that no block writes keep this NaN, which is how points without a member show up in the
  // result.
  result.attr("fill")(NAN);
  return result;
}

// ------------------------------------------------------------- point queries

std::pair<py::array_t<double>, bool> normalize_points(py::handle points) {
  py::array_t<double> a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(points);
  if (!a) throw py::error_already_set();
  // The core reads points as a flat run of x, y pairs, so the array must be contiguous doubles in
  // row order.
  a = py::array_t<double, py::array::c_style>(module_attr("numpy", "ascontiguousarray")(a, "float64"));
  const bool single = cl::single_point(std::vector<std::int64_t>(a.shape(), a.shape() + a.ndim()));
  // A single point is turned into one row here, and the flag lets query_points remove that axis
  // again at the end.
  if (single) a = a.reshape({1, 2});
  return {a, single};
}

// Gives the core's member assignment for the points. The span is taken before the GIL is released;
// the caller's array keeps its memory alive meanwhile.
std::vector<std::int64_t> route(const cl::Collection& c, const py::array_t<double>& pts) {
  const std::span<const double> xy(pts.data(), static_cast<std::size_t>(pts.size()));
  py::gil_scoped_release nogil;
  return c.route(xy);
}

py::array_t<double> take_rows(const py::array_t<double>& pts, const Index& rows) {
  // The output has one x, y row per requested index and follows the order of rows, so row i of a
  // member's answer belongs to rows[i]. Rows {4, 7} give a (2, 2) array of four doubles.
  py::array_t<double> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t{2}});
  cl::gather_points({pts.data(), static_cast<std::size_t>(pts.size())}, rows,
                    {out.mutable_data(), 2 * rows.size()});
  return out;
}

// What one point or prefetch job asks of a member: its times, bands and mode.
struct Request {
  // The times are kept twice: as Python objects to pass to a member's query, and converted in
  // time_values for the core's choice of selector.
  py::list times, bands;
  std::vector<cl::TimeValue> time_values;
  bool interpolate = false;
};

// One member's answer as (k, T, B) float32.
py::array member_answer(py::handle ds, const cl::Collection& c, const py::array_t<double>& pts, const Request& q) {
  // By default the whole list of times is passed. The core may shorten that to None or to the
  // first time alone, depending on the request.
  py::object selector = q.times;
  switch (c.time_selector(q.time_values, q.interpolate)) {
    case cl::TimeSelector::All: selector = py::none(); break;
    case cl::TimeSelector::One: selector = py::len(q.times) ? py::object(q.times[0]) : py::object(py::none()); break;
    case cl::TimeSelector::Many: break;
  }
  py::object answer = ds.attr("query")(py::arg("points") = pts, py::arg("time") = selector, py::arg("bands") = q.bands,
                                       py::arg("interpolate") = q.interpolate);
  py::array a = module_attr("numpy", "ascontiguousarray")(answer, "float32");
  const std::vector<std::int64_t> shape(a.shape(), a.shape() + a.ndim());
  // The answer's shape can vary with the selector, so the core checks it against the expected
  // counts and names the three-axis shape. Callers can then rely on (points, times, bands) even
  // when one count is 1.
  const auto s = cl::answer_shape(shape, pts.shape(0), static_cast<std::int64_t>(py::len(q.times)),
                                  static_cast<std::int64_t>(py::len(q.bands)));
  return a.reshape({s[0], s[1], s[2]});
}

// Runs f on a private member dataset, closing it on every path.
template <class F>
auto with_private_member(const cl::Collection& c, const cl::Member& m, F&& f) {
  // A dataset of its own keeps a job on a worker thread away from the datasets the collection
  // holds open for serial queries.
  py::object ds = py_of(c.open_member(m));
  try {
    auto r = f(ds);
    ds.attr("close")();
    return r;
  } catch (...) {
    // A second failure while closing is swallowed so that the caller sees the error that stopped
    // the work.
    try {
      ds.attr("close")();
    } catch (...) {
    }
    throw;
  }
}

py::object thread_pool(std::int64_t workers, const char* prefix) {
  return module_attr("concurrent.futures", "ThreadPoolExecutor")(py::arg("max_workers") = workers,
                                                                  py::arg("thread_name_prefix") = prefix);
}

// Lazy iterator over the point blocks of one query. Nothing is planned until the first block is
// requested. If an executor was created, blocks arrive in the order jobs finish; without one, jobs
// run one at a time in the calling thread. Once done is set, every further request ends the
// iteration.
struct PointBlocks {
  py::object owner;  // the collection, kept alive
  py::array_t<double> points;
  Request q;
  std::int64_t batch = 4096, workers = 1;
  bool started = false, done = false;
  std::vector<cl::PointJob> jobs;
  std::size_t next = 0;
  std::vector<std::string> labels;
  py::object executor = py::none(), completed = py::none();
  // Maps each future to the point rows it answers, since completion order says nothing about which
  // job finished.
  py::dict positions;

  void shutdown() {
    if (executor.is_none()) return;
    py::object ex = executor;
    // The member is cleared before the Python call, so a second shutdown, from the destructor or
    // from close(), finds nothing to do even if this one throws.
    executor = py::none();
    completed = py::none();
    // Queued jobs are cancelled and running ones are waited for, so no job is still using a
    // dataset when this returns.
    ex.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = true);
  }
  ~PointBlocks() {
    // An exception must not leave a destructor, so a failed shutdown is dropped together with any
    // pending Python error.
    try {
      if (!executor.is_none()) shutdown();
    } catch (...) {
      PyErr_Clear();
    }
  }

  void start() {
    started = true;
    cl::Collection& c = core_of(owner);
    const auto assign = route(c, points);
    labels = time_labels(owner, q.times, q.interpolate);
    jobs = cl::plan_point_jobs(assign, batch, workers > 1);
    // When the core sees no use in parallel work, the executor stays None, and next_block takes
    // that as the sign to run serially.
    if (!cl::parallel_jobs(workers, jobs.size())) return;
    executor = thread_pool(workers, "qrva-query");
    try {
      py::list submitted;
      for (const cl::PointJob& job : jobs) {
        // The job runs later on another thread, so it captures its own copy of the member and of
        // the request, plus references to its points and to the collection.
        const cl::Member member = c.members()[job.member];
        py::array_t<double> pts = take_rows(points, job.rows);
        py::object keep = owner;
        const Request r = q;
        py::cpp_function body([member, pts, r, keep]() -> py::object {
          // Reads the core directly and not through core_of, so the worker threads leave the
          // shared self pointer alone.
          const cl::Collection& coll = keep.cast<PyCollection&>().core;
          return with_private_member(coll, member, [&](py::handle ds) { return member_answer(ds, coll, pts, r); });
        });
        py::object fut = executor.attr("submit")(body);
        positions[fut] = pyglue::int64_array(job.rows);
        submitted.append(fut);
      }
      // as_completed yields futures as they finish. Its waiting happens inside Python's locks,
      // which let go of the GIL, so the job threads can run.
      completed = py::iter(module_attr("concurrent.futures", "as_completed")(submitted));
    } catch (...) {
      // If submitting fails halfway, the jobs already queued must not outlive this sequence.
      shutdown();
      throw;
    }
  }

  py::object next_parallel() {
    try {
      // A null result has two meanings: with a Python error set, the iterator failed; without one,
      // all jobs have been delivered.
      py::object fut = py::reinterpret_steal<py::object>(PyIter_Next(completed.ptr()));
      if (!fut) {
        if (PyErr_Occurred()) throw py::error_already_set();
        shutdown();
        done = true;
        throw py::stop_iteration();
      }
      // result() raises here whatever the job raised on its thread; the handler below then shuts
      // the pool down before the error goes on.
      py::object data = fut.attr("result")();
      return query_block(data, labels, py::dict(py::arg("point_indices") = positions[fut]));
    } catch (py::stop_iteration&) {
      throw;
    } catch (...) {
      shutdown();
      throw;
    }
  }

  py::object next_block() {
    if (done) throw py::stop_iteration();
    try {
      if (!started) start();
      // An existing executor is the only sign of parallel mode, so start() has to run first.
      if (!executor.is_none()) return next_parallel();
      if (next >= jobs.size()) {
        done = true;
        throw py::stop_iteration();
      }
      const cl::PointJob& job = jobs[next++];
      cl::Collection& c = core_of(owner);
      // The serial path goes through the collection's own dataset lookup and leaves the dataset
      // open, unlike the private datasets of the parallel path.
      py::object ds = py_of(c.dataset(c.members()[job.member]));
      py::array data = member_answer(ds, c, take_rows(points, job.rows), q);
      return query_block(data, labels, py::dict(py::arg("point_indices") = pyglue::int64_array(job.rows)));
    } catch (py::stop_iteration&) {
      throw;
    } catch (...) {
      // After an error the sequence counts as finished: asking again ends the iteration and does
      // not resume with the next job. StopIteration passes through the handler above untouched.
      done = true;
      throw;
    }
  }
  void close() {
    done = true;
    shutdown();
  }
};

Request make_request(py::list times, py::list bands, bool interpolate) {
  return Request{times, bands, time_values(times), interpolate};
}

std::span<float> float_span(py::array& a) {
  // The cast does not look at the dtype or the strides. The caller must pass contiguous float32
  // data and keep the array alive while the span is in use.
  return {static_cast<float*>(a.mutable_data()), static_cast<std::size_t>(a.size())};
}
std::span<const float> const_float_span(const py::array& a) {
  return {static_cast<const float*>(a.data()), static_cast<std::size_t>(a.size())};
}

// Runs a point query either as a stream or into one array. Both go through the same PointBlocks
// object; the array form simply consumes it and places each block by its row numbers, so the order
// in which blocks arrive does not matter.
py::object query_points(py::object owner, py::handle points, py::list times, py::list bands, bool interpolate,
                        std::int64_t batch, std::int64_t workers, bool stream, py::handle out) {
  auto [pts, single] = normalize_points(points);
  const std::int64_t n = pts.shape(0), t = static_cast<std::int64_t>(py::len(times)),
                     b = static_cast<std::int64_t>(py::len(bands));
  auto it = std::make_unique<PointBlocks>();
  it->owner = owner;
  it->points = pts;
  it->q = make_request(times, bands, interpolate);
  it->batch = batch;
  it->workers = workers;
  py::object blocks = py::cast(std::move(it));
  // The points have been validated by now, but routing, labels and jobs wait for the first block,
  // so their errors appear while iterating.
  if (stream) return blocks;
  py::array result = output_array(owner, out, {n, t, b});
  std::span<float> o = float_span(result);
  for (py::handle blk : blocks) {
    py::array data = py::array::ensure(blk.attr("data"));
    auto rows = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(blk.attr("point_indices"));
    const std::span<const float> d = const_float_span(data);
    const std::span<const std::int64_t> r(rows.data(), static_cast<std::size_t>(rows.size()));
    // Declared after data and rows, so the GIL is back before their destructors release the Python
    // references.
    py::gil_scoped_release nogil;
    // Each point occupies t * b consecutive floats: with 3 times and 2 bands, point 5 starts at
    // offset 30 of the output.
    cl::scatter_rows(d, r, t * b, n, o);
  }
  py::object res = result;
  if (single) res = res[py::int_(0)];
  // Axes of length one are dropped. With b bands, five points at one time go from (5, 1, b) to (5,
  // b), one point at three times ends as (3, b), and one point at one time as (b).
  if (t == 1) {
    if (single) res = res[py::int_(0)];
    else res = res[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
  }
  return res;
}

// ---------------------------------------------------------------- box queries

std::array<double, 4> four(py::handle v, const char* what) {
  py::list l = as_list(v);
  if (py::len(l) != 4) throw quorlib::ValueError(std::string(what) + " must hold four values");
  std::array<double, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) out[i] = pyglue::float_value(pyglue::float_of(l[i]));
  return out;
}

// Accepts a resolution or an output shape, or neither, in which case both optionals stay empty and
// the core chooses the grid. out_shape is read as height, then width, while a resolution pair is
// x, then y.
cl::OutputGrid output_grid(const cl::Collection& c, std::array<double, 4> b, py::handle resolution, py::handle out_shape) {
  if (!resolution.is_none() && !out_shape.is_none())
    throw quorlib::ValueError("provide resolution or out_shape, not both");
  std::optional<std::array<double, 2>> res;
  std::optional<std::array<std::int64_t, 2>> shape;
  if (!out_shape.is_none()) {
    py::list s = as_list(out_shape);
    if (py::len(s) != 2) throw quorlib::ValueError("out_shape must hold two entries (height, width)");
    shape = {pyglue::saturated_int64(pyglue::int_of(s[0])), pyglue::saturated_int64(pyglue::int_of(s[1]))};
  } else if (PyUnicode_Check(resolution.ptr()) || pyglue::is_number(resolution) ||
             (py::isinstance<py::array>(resolution) && py::reinterpret_borrow<py::array>(resolution).ndim() == 0)) {
    // One number applies to both axes. A zero-dimensional array belongs here as well, because it
    // cannot be iterated as a pair.
    const double r = pyglue::float_value(pyglue::float_of(resolution));
    res = {r, r};
  } else if (!resolution.is_none()) {
    py::list r = as_list(resolution);
    if (py::len(r) != 2) throw quorlib::ValueError("resolution must be one number or an (x, y) pair");
    // Signs of a pair are dropped, so the (30, -30) steps of a north-up raster mean 30 by 30.
    res = {std::fabs(pyglue::float_value(pyglue::float_of(r[0]))), std::fabs(pyglue::float_value(pyglue::float_of(r[1])))};
  }
  return c.output_grid(b, res, shape);
}

// Lazy iterator over the windows of a box query. Each step turns one window and one run of times
// into pixel-centre points, answers them with a complete point query and rearranges the values
// into an image block. No worker pool outlives a step.
struct WindowBlocks {
  py::object owner;
  py::object chunk_arg;  // read when the first block is asked for
  py::list times, bands;
  bool interpolate = false;
  std::int64_t workers = 1;
  bool done = false;
  std::array<double, 4> bbox{};
  cl::OutputGrid grid;
  std::optional<cl::WindowPlan> plan;
  std::size_t t0 = 0;  // the first time of the block handed out last
  std::vector<std::string> labels;

  void start() {
    std::vector<double> sizes;
    for (py::handle v : py::list(chunk_arg)) sizes.push_back(pyglue::float_value(pyglue::float_of(v)));
    // The chunk sizes are first read here, so a bad chunk_shape raises with the first block and
    // not in the query call.
    plan.emplace(grid, cl::chunk_sizes(sizes), py::len(times));
    labels = time_labels(owner, times, interpolate);
  }

  py::object next_block() {
    if (done) throw py::stop_iteration();
    try {
      if (!plan) start();
      const auto block = plan->next();
      if (!block) {
        done = true;
        throw py::stop_iteration();
      }
      const cl::Window w = block->window;
      t0 = block->t0;
      py::list run_times;
      // The run covers times t0 up to but not including t1. The labels are cut with the same
      // bounds, so they stay aligned with the block's first axis.
      for (std::size_t i = block->t0; i < block->t1; ++i) run_times.append(times[i]);
      const std::vector<std::string> run_labels(labels.begin() + static_cast<std::ptrdiff_t>(block->t0),
                                                labels.begin() + static_cast<std::ptrdiff_t>(block->t1));
      const std::int64_t n = w.width * w.height, rt = static_cast<std::int64_t>(block->t1 - block->t0),
                         nb = static_cast<std::int64_t>(py::len(bands));
      // One point per pixel: the default 512 by 512 window makes 262,144 rows.
      py::array_t<double> pts({static_cast<py::ssize_t>(n), py::ssize_t{2}});
      {
        std::span<double> p(pts.mutable_data(), static_cast<std::size_t>(2 * n));
        py::gil_scoped_release nogil;
        cl::window_centres(bbox, grid, w, p);
      }
      // The batch is at least as large as the window, so the batch limit never falls below its
      // pixel count. This inner query allocates in memory and so passes the memory check; 262,144
      // points at 8 times and one band need 8 MiB.
      py::array values = query_points(owner, pts, run_times, bands, interpolate, std::max<std::int64_t>(4096, n), workers,
                                      false, py::none());
      // query_points drops the time axis for a single time. That does no harm, because the values
      // are next read as one flat contiguous run with sizes given separately.
      values = module_attr("numpy", "ascontiguousarray")(values, "float32");
      py::array data = module_attr("numpy", "empty")(py::make_tuple(rt, w.height, w.width, nb), "float32");
      {
        const std::span<const float> src = const_float_span(values);
        std::span<float> dst = float_span(data);
        py::gil_scoped_release nogil;
        // Reorders from (pixel, time, band) to (time, row, column, band).
        cl::points_to_window(src, w.height, w.width, rt, nb, dst);
      }
      const auto wb = cl::window_bounds(bbox, grid, w);
      // Window tuples are column offset, row offset, width, height, whereas array shapes put
      // height first. query_bbox unpacks them in this same order.
      return query_block(data, run_labels,
                         py::dict(py::arg("window") = py::make_tuple(w.col_off, w.row_off, w.width, w.height),
                                  py::arg("bbox") = tuple4(wb)));
    } catch (py::stop_iteration&) {
      throw;
    } catch (...) {
      done = true;
      throw;
    }
  }
};

// The box and the grid are checked before anything is returned, so mistakes in them surface even
// for a stream that is never read. The array form consumes the same WindowBlocks that a streaming
// caller would receive.
py::object query_bbox(py::object owner, py::handle bbox_arg, py::list times, py::list bands, bool interpolate,
                      py::handle resolution, py::handle out_shape, bool stream, py::handle out, py::handle chunk_shape,
                      std::int64_t workers) {
  const cl::Collection& c = core_of(owner);
  const auto b = four(bbox_arg, "bbox");
  cl::check_box(b);
  const cl::OutputGrid g = output_grid(c, b, resolution, out_shape);
  const auto t = static_cast<std::int64_t>(py::len(times)), nb = static_cast<std::int64_t>(py::len(bands));
  auto it = std::make_unique<WindowBlocks>();
  it->owner = owner;
  it->bbox = b;
  it->grid = g;
  it->chunk_arg = py::reinterpret_borrow<py::object>(chunk_shape);
  it->times = times;
  it->bands = bands;
  it->interpolate = interpolate;
  it->workers = workers;
  py::object blocks = py::cast(std::move(it));
  if (stream) return blocks;
  py::array result = output_array(owner, out, {t, g.height, g.width, nb});
  std::span<float> o = float_span(result);
  // This refers to the very object the loop advances, since its __iter__ returns itself. The
  // block's record has no time offset, so t0 must be read here before the next block is requested.
  const auto& wb = blocks.cast<WindowBlocks&>();
  for (py::handle blk : blocks) {
    py::array data = py::array::ensure(blk.attr("data"));
    py::tuple win = blk.attr("window");
    const cl::Window w{pyglue::saturated_int64(win[0]), pyglue::saturated_int64(win[1]), pyglue::saturated_int64(win[2]),
                       pyglue::saturated_int64(win[3])};
    const std::span<const float> d = const_float_span(data);
    const std::int64_t rt = data.shape(0), t0 = static_cast<std::int64_t>(wb.t0);
    py::gil_scoped_release nogil;
    cl::paste_window(d, rt, w, nb, t0, t, g.height, g.width, o);
  }
  // A single time loses its axis, giving (height, width, bands).
  if (t == 1) return result[py::int_(0)];
  return result;
}

std::optional<std::int64_t> workers_of(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return pyglue::saturated_int64(pyglue::int_of(v));
}

// ---------------------------------------------------------------- prefetch

std::int64_t prefetch(py::object owner, py::handle points, py::handle bbox, py::handle time, py::handle interpolate,
                      py::handle workers_arg) {
  const cl::Collection& c = core_of(owner);
  cl::check_call_form(!points.is_none(), !bbox.is_none(), false, false);
  const std::int64_t workers =
      cl::job_workers(c.settings(), workers_of(workers_arg), "parallel model prefetch currently requires mode='native_cpu'");
  // Each job pairs a member with the keyword arguments that choose what it should load: its own
  // points, or the box the core assigned to it.
  std::vector<std::pair<cl::Member, py::dict>> jobs;
  if (!points.is_none()) {
    const auto pts = normalize_points(points).first;
    for (const cl::PointJob& job : cl::plan_point_jobs(route(c, pts), 0, true))
      jobs.emplace_back(c.members()[job.member], py::dict(py::arg("points") = take_rows(pts, job.rows)));
  } else {
    for (const auto& [m, cut] : c.box_jobs(four(bbox, "bbox")))
      jobs.emplace_back(c.members()[m], py::dict(py::arg("bbox") = tuple4(cut)));
  }
  const py::object t = py::reinterpret_borrow<py::object>(time), interp = py::reinterpret_borrow<py::object>(interpolate);
  // The dataset is closed after warming. What remains useful is what it loaded into the
  // collection's shared reader pool, which stays open.
  auto warm = [t, interp](const cl::Collection& coll, const cl::Member& m, const py::dict& sel) -> std::int64_t {
    return with_private_member(coll, m, [&](py::handle ds) {
      return pyglue::saturated_int64(pyglue::int_of(ds.attr("prefetch")(**sel, py::arg("time") = t, py::arg("interpolate") = interp)));
    });
  };
  std::int64_t total = 0;
  if (!cl::parallel_jobs(workers, jobs.size())) {
    // The serial path uses private datasets too, so prefetching does not open datasets through the
    // collection's own lookup.
    for (const auto& [m, sel] : jobs) total += warm(c, m, sel);
    return total;
  }
  py::object executor = thread_pool(workers, "qrva-prefetch");
  try {
    py::list futures;
    for (const auto& [m, sel] : jobs) {
      futures.append(executor.attr("submit")(py::cpp_function([warm, member = m, s = sel, keep = owner]() {
        return warm(keep.cast<PyCollection&>().core, member, s);
      })));
    }
    // Counts are added in submission order, so jobs that report 3 and 5 give 8. The first failure
    // found here cancels what is still queued and waits for the running jobs.
    for (py::handle f : futures) total += pyglue::saturated_int64(f.attr("result")());
  } catch (...) {
    executor.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = true);
    throw;
  }
  executor.attr("shutdown")(py::arg("wait") = true);
  return total;
}

// -------------------------------------------------------------------- query

py::object query(py::object owner, py::handle points, py::handle bbox, py::handle time, py::handle bands,
                 py::handle interpolate_arg, py::handle resolution, py::handle out_shape, py::handle batch_arg,
                 py::handle workers_arg, py::handle stream_arg, py::handle out, py::handle chunk_shape) {
  const cl::Collection& c = core_of(owner);
  const bool interpolate = pyglue::truth(interpolate_arg), stream = pyglue::truth(stream_arg);
  // The form of the call is checked before times and bands are resolved, so contradictory
  // arguments are reported first.
  cl::check_call_form(!points.is_none(), !bbox.is_none(), stream, !out.is_none());
  const std::int64_t batch = pyglue::saturated_int64(pyglue::int_of(batch_arg));
  if (batch <= 0) throw quorlib::ValueError("batch_size must be positive");
  const std::int64_t workers =
      cl::job_workers(c.settings(), workers_of(workers_arg), "parallel member queries currently require mode='native_cpu'");
  // Times and bands are resolved once for both kinds of query; everything after this works on the
  // resolved lists.
  py::list times = resolve_times(owner, time, interpolate);
  py::list band_list = resolve_bands(owner, bands);
  if (!points.is_none()) {
    if (!resolution.is_none() || !out_shape.is_none())
      throw quorlib::ValueError("resolution and out_shape are only valid for bbox queries");
    return query_points(owner, points, times, band_list, interpolate, batch, workers, stream, out);
  }
  // batch_size is validated for every query but only passed to point queries; a box query derives
  // its batches from the window size.
  return query_bbox(owner, bbox, times, band_list, interpolate, resolution, out_shape, stream, out, chunk_shape, workers);
}

// Only id and href are copied; the other fields keep their defaults. Any object with these two
// attributes can therefore be passed to _open_dataset.
cl::Member member_of(py::handle record) {
  cl::Member m;
  m.id = pyglue::text_of(record.attr("id"));
  m.href = pyglue::text_of(record.attr("href"));
  return m;
}

void register_constants_and_error(py::module_& m) {
  m.attr("COLLECTION_FORMAT") = std::string(cl::kCollectionFormat);
  m.attr("COLLECTION_VERSION") = std::string(cl::kCollectionVersion);
  m.attr("_GIB") = cl::kGiB;

  py::object base = module_attr("quorlib.exceptions", "QRVAError");
  py::dict ns;
  ns["__doc__"] = "An in-memory query result would exceed the collection's memory limit.";
  // Created at run time with the package's base error, so code that catches QRVAError catches this
  // one as well. The call returns a new reference, which the assignment below takes over.
  PyObject* err = PyErr_NewException("quorlib.dataset.collection.QueryMemoryError", base.ptr(), ns.ptr());
  if (!err) throw py::error_already_set();
  m.attr("QueryMemoryError") = py::reinterpret_steal<py::object>(err);
}

void register_records(py::module_& m) {
  using pyglue::Field;
  auto block = pyglue::define_record<QueryBlockTag>(
      m, "QueryBlock",
      {Field::required("data"), Field::required("times"), Field::none("point_indices"), Field::none("window"),
       Field::none("bbox")},
      "One block of a streamed collection query.");
  // The getters work by position, so these names must stay in the order of the field list above,
  // and the loop bound must change with them.
  const char* block_fields[] = {"data", "times", "point_indices", "window", "bbox"};
  for (std::size_t i = 0; i < 5; ++i) {
    block.def_property_readonly(block_fields[i], [i](const QueryBlock& r) { return r.values[i]; });
  }
  pyglue::define_record<MemberTag>(m, "_Member",
                                   {Field::required("id"), Field::required("href"), Field::required("bbox"),
                                    Field::required("shape"), Field::required("size_bytes"),
                                    Field::required("modified_ns")},
                                   "The stored description of one collection member.");
}

void register_functions(py::module_& m) {
  m.def("_as_paths", &as_paths, py::arg("paths"), "Container candidates of paths, folders and patterns.");
  m.def("_meta_bbox", [](py::handle meta) { return tuple4(meta_bbox(meta)); },
        py::arg("meta"), "(west, south, east, north) of a container's pixel grid.");
  m.def("_time_key", &time_key, py::arg("value"), "The text by which a time value is matched and labelled.");
  m.def("_available_memory_bytes", [] { return cl::available_memory_bytes(); });
  m.def("_parse_memory_limit", &parse_memory_limit, py::arg("value"));
  m.def("_format_bytes", &format_bytes, py::arg("value"));
}

// Both sequences are their own iterators and can be consumed only once. Closing WindowBlocks just
// marks it done, since it holds no pool between blocks, whereas PointBlocks has to shut its
// executor down.
void register_block_sequences(py::module_& m) {
  py::class_<PointBlocks>(m, "_PointBlocks", "The lazy sequence of point blocks of a streamed point query.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](PointBlocks& it) { return it.next_block(); })
      .def("close", &PointBlocks::close, "Stops the sequence and shuts its worker pool down.");
  py::class_<WindowBlocks>(m, "_WindowBlocks", "The lazy sequence of window blocks of a box query.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](WindowBlocks& it) { return it.next_block(); })
      .def("close", [](WindowBlocks& it) { it.done = true; });
}

using CollectionClass = py::class_<PyCollection>;

void register_collection_properties(CollectionClass& cls) {
  // Makes a getter from a pointer to a Settings field; the values are those fixed when the
  // collection was built.
  auto settings = [](auto field) { return [field](py::handle self) { return core_of(self).settings().*field; }; };
  cls.def(py::init(&make_collection), py::arg("path") = py::none(), py::kw_only(), py::arg("mode") = "native_wgpu",
          py::arg("memory_limit") = py::none(), py::arg("cache_limit") = py::none(), py::arg("max_open") = py::none(),
          py::arg("workers") = py::none())
      .def_property_readonly("mode", settings(&cl::Settings::mode))
      .def_property_readonly("memory_limit", settings(&cl::Settings::memory_limit))
      .def_property_readonly("cache_limit", settings(&cl::Settings::cache_limit))
      .def_property_readonly("max_open", settings(&cl::Settings::max_open))
      .def_property_readonly("workers", settings(&cl::Settings::workers))
      .def_property_readonly("_path", [](py::handle self) -> py::object {
        const auto& p = core_of(self).path();
        return p ? module_attr("pathlib", "Path")(*p) : py::object(py::none());
      })
      .def_property_readonly("_members", [](py::handle self) {
        py::list l;
        for (const auto& mm : core_of(self).members()) l.append(member_record(mm));
        return l;
      })
      .def_property_readonly("_bbox_index", [](py::handle self) {
        // The core returns a flat list with four numbers per member, so 12 values become a (3, 4)
        // array. The copy keeps callers from changing the index itself.
        const auto index = core_of(self).bbox_index();
        py::array_t<double> a({static_cast<py::ssize_t>(index.size() / 4), py::ssize_t{4}});
        std::copy(index.begin(), index.end(), a.mutable_data());
        return a;
      })
      .def_property_readonly("_datasets", [](py::handle self) {
        const cl::Collection& c = core_of(self);
        // Keys and datasets come as two parallel lists, and the OrderedDict preserves the core's
        // order. It is a snapshot: changing it does not open or close anything.
        py::object od = module_attr("collections", "OrderedDict")();
        const auto keys = c.open_keys();
        const auto sets = c.open_datasets();
        for (std::size_t i = 0; i < keys.size(); ++i) od[py::str(keys[i])] = py_of(sets[i]);
        return od;
      })
      .def_readonly("_reader_pool", &PyCollection::pool)
      .def_property_readonly("members", [](py::handle self) {
        py::list l;
        for (const auto& mm : core_of(self).members()) l.append(member_fields(mm));
        return l;
      })
      .def_property_readonly("crs", [](py::handle self) { return pyglue::from_json(core_of(self).crs()); })
      .def_property_readonly("resolution", [](py::handle self) -> py::object {
        const auto& r = core_of(self).resolution();
        return r ? py::object(py::make_tuple((*r)[0], (*r)[1])) : py::object(py::none());
      })
      .def_property_readonly("band_names", [](py::handle self) { return py::cast(core_of(self).band_names()); })
      .def_property_readonly("timestamps", [](py::handle self) { return py::cast(core_of(self).timestamps()); })
      .def_property_readonly("bounds", [](py::handle self) -> py::object {
        const auto b = core_of(self).bounds();
        return b ? py::object(tuple4(*b)) : py::object(py::none());
      });
}

void register_collection_methods(CollectionClass& cls) {
  cls.def("add", &add, py::arg("paths"), "Admits containers; returns how many were added or refreshed.")
      .def("remove", [](py::handle self, py::handle member) { return core_of(self).remove(path_text(member, "member")); },
           py::arg("member"), "Removes a member by id or path; the file is left alone.")
      .def("save", &save, py::arg("path") = py::none(), "Writes the collection file; returns its resolved path.")
      .def("close", [](py::handle self) { core_of(self).close(); },
           "Closes the open member datasets, then the shared model cache.")
      .def("cache_info", [](PyCollection& c) { return c.pool.attr("info")(); })
      .def("info", [](py::handle self) { return core_of(self).info(); }, "A text summary of the collection.")
      .def("query", &query, py::kw_only(), py::arg("points") = py::none(), py::arg("bbox") = py::none(),
           py::arg("time") = py::none(), py::arg("bands") = py::none(), py::arg("interpolate") = false,
           py::arg("resolution") = py::none(), py::arg("out_shape") = py::none(), py::arg("batch_size") = 4096,
           py::arg("workers") = py::none(), py::arg("stream") = false, py::arg("out") = py::none(),
           py::arg("chunk_shape") = py::make_tuple(8, 512, 512),
           "Values at points or over a box: one array, an .npy file (out=) or a stream of QueryBlocks.")
      .def("prefetch", &prefetch, py::kw_only(), py::arg("points") = py::none(), py::arg("bbox") = py::none(),
           py::arg("time") = 0, py::arg("interpolate") = false, py::arg("workers") = py::none(),
           "Loads the chunk models a query would use; returns how many were touched.")
      .def("_rebuild_index", [](py::handle self) { core_of(self).rebuild_index(); })
      .def("_open_dataset", [](py::handle self, py::handle member) { return py_of(core_of(self).open_dataset(member_of(member))); },
           py::arg("member"))
      .def("_ensure_memory", [](const PyCollection& c, py::handle n) { c.check_memory(pyglue::saturated_int64(n)); },
           py::arg("output_bytes"))
      .def("_resolve_bands", &resolve_bands, py::arg("bands"))
      .def("_resolve_times", [](py::handle self, py::handle t, py::handle interp) {
        return resolve_times(self, t, pyglue::truth(interp));
      }, py::arg("time"), py::kw_only(), py::arg("interpolate"))
      .def("_timestamp_index", &timestamp_index, py::arg("value"))
      .def("_time_labels", [](py::handle self, py::handle v, py::handle interp) {
        // Asks the core directly and not the time_labels helper, which would look for an override;
        // an override that calls super() therefore does not come back to itself.
        return py::tuple(py::cast(core_of(self).time_labels(time_values(v), pyglue::truth(interp))));
      }, py::arg("values"), py::arg("interpolate"))
      .def("_member_indices_for_points", [](py::handle self, py::handle pts) {
        return py::array(py::cast(route(core_of(self), normalize_points(pts).first)));
      }, py::arg("points"))
      .def("_output_grid", [](py::handle self, py::handle b, py::handle res, py::handle shape) {
        // Returns height and width before the two resolutions.
        const auto g = output_grid(core_of(self), four(b, "bbox"), res, shape);
        return py::make_tuple(g.height, g.width, g.xres, g.yres);
      }, py::arg("bbox"), py::arg("resolution"), py::arg("out_shape"))
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](py::handle self, py::args) { core_of(self).close(); });
}

void register_collection_statics(CollectionClass& cls) {
  cls.def_static("_path_key", [](py::handle p) { return path_key(p); }, py::arg("path"));
  cls.def_static("_same_crs", [](py::handle left, py::handle right) {
    auto text = [](py::handle v, const char* name) -> std::optional<std::string> {
      if (v.is_none()) return std::nullopt;
      if (!PyUnicode_Check(v.ptr())) throw quorlib::TypeError(std::string(name) + " must be a str or None, not " + pyglue::type_name(v));
      return pyglue::utf8(v);
    };
    // The Python strings are copied before the GIL is released. None stays distinct from an empty
    // string in the comparison.
    const auto a = text(left, "left"), b = text(right, "right");
    py::gil_scoped_release nogil;
    return cl::same_optional_crs(a, b);
  }, py::arg("left"), py::arg("right"));
  cls.def_static("_serialize_href", [](py::handle p, py::handle base) {
    // The working folder is read once so that both paths are made absolute against the same one.
    const std::string cwd = cl::current_folder();
    return cl::serialize_href(cl::path_key(path_text(p, "path"), cwd), cl::path_key(path_text(base, "base"), cwd));
  }, py::arg("path"), py::arg("base"));
  cls.def_static("_normalize_points", [](py::handle p) {
    auto [a, single] = normalize_points(p);
    return py::make_tuple(a, single);
  }, py::arg("points"));
  cls.def_static("_create_output", &create_output, py::arg("path"), py::arg("shape"));
  pyglue::add_classmethod(cls, "load", py::cpp_function([](py::handle klass, py::handle path, py::kwargs kw) {
    // Calls the class it was invoked on, so load on a subclass returns an instance of that
    // subclass.
    return klass(path, **kw);
  }));
}

void register_collection(py::module_& m) {
  py::class_<PyCollection> cls(m, "QRVACollection", "Many georeferenced .qrva containers presented as one cube.");
  register_collection_properties(cls);
  register_collection_methods(cls);
  register_collection_statics(cls);
}

}  // namespace
}  // namespace quorlib_py::collection
// Builds the module. The two lookups of sibling modules come before any registration, so a broken
// dependency fails the import itself and not a later query.
PYBIND11_MODULE(collection, m) {
  using namespace quorlib_py::collection;
  pyglue::install_error_translation(m);
  m.doc() = "Collections: many .qrva containers on one grid, queried as one cube.";
  py::module_::import("quorlib.dataset.dataset");
  // The result is dropped on purpose: the attribute access only confirms that Container can be
  // reached.
  py::module_::import("quorlib.format").attr("Container");

  register_constants_and_error(m);
  register_records(m);
  register_functions(m);
  register_block_sequences(m);
  register_collection(m);
  pyglue::guard_uninitialised(m);
}
