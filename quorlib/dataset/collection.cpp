// quorlib.dataset.collection: many .qrva containers on one grid queried as one
// cube (QRVACollection), with its records and helpers.
//
// The collection keeps member records and paths; member datasets are opened
// on demand and share one ChunkReaderPool. Routing points to members, cell
// centres, filling and transposing results run in core/collection on numpy
// buffers with the interpreter lock released. Member jobs of a parallel query
// run on a Python thread pool (threads named "qrva-query" / "qrva-prefetch")
// whose job bodies are compiled; the consumer waits for them without holding
// the lock and shuts the pool down on every exit path.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>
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
#include "common/errors.hpp"
#include "common/text.hpp"
#include "io/paths.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/record.hpp"

namespace py = pybind11;
namespace cl = quorlib::collection;

namespace quorlib_py::collection {
namespace {

using Index = std::vector<std::int64_t>;

struct QueryBlockTag {};
struct MemberTag {};
using QueryBlock = pyglue::Record<QueryBlockTag>;
using MemberRecord = pyglue::Record<MemberTag>;

py::object module_attr(const char* module, const char* name) { return py::module_::import(module).attr(name); }

py::list as_list(py::handle h) {
  PyObject* l = PySequence_List(h.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

std::string cwd() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) throw quorlib::RuntimeError("the current folder cannot be read");
  return buf.c_str();
}

std::string path_text(py::handle p, const char* what) {
  if (!(PyUnicode_Check(p.ptr()) || pyglue::is_pathlike(p)))
    throw quorlib::TypeError(std::string(what) + " must be a str or path object, not " + pyglue::type_name(p));
  return pyglue::fspath(p, what);
}

std::string path_key(py::handle p) { return cl::path_key(path_text(p, "path"), cwd()); }

py::object query_memory_error() { return module_attr("quorlib.dataset.collection", "QueryMemoryError"); }

// ------------------------------------------------------------ module helpers

std::int64_t parse_memory_limit(py::handle value) {
  if (value.is_none()) return cl::automatic_memory_limit(cl::available_memory_bytes());
  if (PyBool_Check(value.ptr())) throw quorlib::TypeError("memory_limit must be a byte count or a string such as '4 GiB'");
  if (PyLong_Check(value.ptr())) {
    const std::int64_t v = pyglue::saturated_int64(value);
    if (v <= 0) throw quorlib::ValueError("memory_limit must be positive");
    return v;
  }
  const std::string text = pyglue::text_of(value);
  const std::optional<std::int64_t> v = cl::parse_byte_size(text);
  if (!v) {
    py::object err = py::reinterpret_borrow<py::object>(PyExc_ValueError)("invalid memory_limit: " + pyglue::repr_of(value));
    py::object cause = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
        "invalid literal for int() with base 10: " + quorlib::text::python_repr(text));
    PyException_SetCause(err.ptr(), cause.release().ptr());
    PyErr_SetObject(PyExc_ValueError, err.ptr());
    throw py::error_already_set();
  }
  return *v;
}

std::string format_bytes(py::handle value) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
    throw quorlib::TypeError("value must be an integer, not " + pyglue::type_name(value));
  return cl::format_bytes(pyglue::saturated_int64(value));
}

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
  if (PyUnicode_Check(paths.ptr()) || pyglue::is_pathlike(paths)) {
    items.push_back(py::reinterpret_borrow<py::object>(paths));
  } else {
    for (py::handle it : py::iter(paths)) items.push_back(py::reinterpret_borrow<py::object>(it));
  }
  const bool fold_case = pyglue::utf8(os_path.attr("normcase")("A")) == "a";
  std::vector<std::pair<std::string, py::object>> kept;  // key -> resolved path
  for (const py::object& item : items) {
    const std::string text = path_text(item, "paths");
    std::vector<py::object> candidates;
    if (text.find_first_of("*?[") != std::string::npos) {
      for (py::handle m : glob.attr("glob")(text)) candidates.push_back(pathlib.attr("Path")(m));
    } else if (pyglue::truth(os_path.attr("isdir")(text))) {
      for (py::handle m : glob.attr("glob")(glob.attr("escape")(text).attr("__add__")("/*.qrva"), py::arg("include_hidden") = true))
        candidates.push_back(pathlib.attr("Path")(m));
    } else {
      candidates.push_back(pathlib.attr("Path")(text));
    }
    for (py::object& c : candidates) {
      if (!cl::has_container_suffix(pyglue::fspath(c, "path"))) continue;
      py::object resolved = c.attr("resolve")();
      std::string key = pyglue::text_of(resolved);
      if (fold_case) key = pyglue::utf8(py::str(key).attr("casefold")());
      auto at = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == key; });
      if (at != kept.end()) kept.erase(at);
      kept.emplace_back(std::move(key), resolved);
    }
  }
  std::vector<std::pair<std::string, py::object>> sorted;
  for (auto& [k, p] : kept) sorted.emplace_back(pyglue::utf8(py::str(pyglue::text_of(p)).attr("casefold")()), p);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  py::list out;
  for (auto& s : sorted) out.append(s.second);
  return out;
}

[[noreturn]] void raise_coordinate_error(const std::string& message) {
  PyErr_SetString(module_attr("quorlib.exceptions", "CoordinateError").ptr(), message.c_str());
  throw py::error_already_set();
}

std::array<double, 4> meta_bbox(py::handle meta) {
  py::object t = meta.attr("transform");
  if (t.is_none()) raise_coordinate_error("collection members must contain a geospatial transform");
  py::object w = meta.attr("width"), h = meta.attr("height");
  double xs[4], ys[4];
  const py::object corners[4][2] = {{py::int_(0), py::int_(0)}, {w, py::int_(0)}, {py::int_(0), h}, {w, h}};
  for (int i = 0; i < 4; ++i) {
    py::object xy = t.attr("map_pixel_to_world")(corners[i][0], corners[i][1]);
    xs[i] = pyglue::float_value(xy[py::int_(0)]);
    ys[i] = pyglue::float_value(xy[py::int_(1)]);
  }
  return {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
          *std::max_element(ys, ys + 4)};
}

// ------------------------------------------------------------- collection

struct Member {
  std::string id, href;
  std::vector<double> bbox;
  std::vector<std::int64_t> shape;
  std::int64_t size_bytes = 0, modified_ns = 0;
};

py::object member_record(const Member& m) {
  py::list bbox, shape;
  for (double v : m.bbox) bbox.append(v);
  for (auto v : m.shape) shape.append(v);
  return module_attr("quorlib.dataset.collection", "_Member")(m.id, m.href, bbox, shape, m.size_bytes, m.modified_ns);
}

py::dict member_dict(const Member& m) {
  py::dict d;
  py::list bbox, shape;
  for (double v : m.bbox) bbox.append(v);
  for (auto v : m.shape) shape.append(v);
  d["id"] = m.id;
  d["href"] = m.href;
  d["bbox"] = bbox;
  d["shape"] = shape;
  d["size_bytes"] = m.size_bytes;
  d["modified_ns"] = m.modified_ns;
  return d;
}

struct Collection {
  std::string mode;
  std::int64_t memory_limit = 0, cache_limit = 0, max_open = 0, workers = 0;
  std::optional<std::string> path;
  std::vector<Member> members;
  std::vector<std::pair<std::string, std::size_t>> lookup;  // path key -> member position
  std::vector<std::pair<std::string, py::object>> datasets;  // least recently used first
  py::object reader_pool;
  py::object crs = py::none();
  std::optional<std::pair<double, double>> resolution;
  py::list bands;
  std::vector<std::string> timestamps;
  std::vector<double> bbox_index;  // 4 per member

  void rebuild_index() {
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.id < b.id; });
    lookup.clear();
    std::vector<double> index;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Member& m = members[i];
      if (m.bbox.size() != 4)
        throw quorlib::ValueError("member " + quorlib::text::python_repr(m.id) + ": bbox must hold four numbers");
      index.insert(index.end(), m.bbox.begin(), m.bbox.end());
      const std::string key = cl::path_key(m.href, cwd());
      auto at = std::find_if(lookup.begin(), lookup.end(), [&](const auto& e) { return e.first == key; });
      if (at != lookup.end()) at->second = i;
      else lookup.emplace_back(key, i);
    }
    bbox_index = std::move(index);
  }
  std::optional<std::size_t> find_key(const std::string& key) const {
    for (const auto& [k, i] : lookup)
      if (k == key) return i;
    return std::nullopt;
  }
  std::optional<std::array<double, 4>> bounds() const {
    if (members.empty()) return std::nullopt;
    std::array<double, 4> b{bbox_index[0], bbox_index[1], bbox_index[2], bbox_index[3]};
    for (std::size_t i = 1; i < members.size(); ++i) {
      b[0] = std::min(b[0], bbox_index[4 * i]);
      b[1] = std::min(b[1], bbox_index[4 * i + 1]);
      b[2] = std::max(b[2], bbox_index[4 * i + 2]);
      b[3] = std::max(b[3], bbox_index[4 * i + 3]);
    }
    return b;
  }
  py::list band_names() const {
    py::list out;
    py::ssize_t i = 0;
    for (py::handle b : bands) {
      ++i;
      py::object name = PyMapping_Check(b.ptr()) ? pyglue::get_or_null(b, "name") : py::object(py::none());
      if (name.is_none()) out.append("B" + std::to_string(i));
      else out.append(pyglue::str_of(name));
    }
    return out;
  }
  void clear_grid() {
    crs = py::none();
    resolution.reset();
    bands = py::list();
    timestamps.clear();
  }
};

std::int64_t count_arg(py::handle v, const char* name) {
  if (!pyglue::is_number(v) || PyBool_Check(v.ptr()))
    throw quorlib::TypeError(std::string(name) + " must be a number, not " + pyglue::type_name(v));
  return pyglue::saturated_int64(pyglue::int_of(v));
}

void load_into(Collection& c, py::handle path_arg);

std::unique_ptr<Collection> make_collection(py::object path, py::object mode, py::object memory_limit,
                                            py::object cache_limit, py::object max_open, py::object workers) {
  auto c = std::make_unique<Collection>();
  if (!PyUnicode_Check(mode.ptr())) throw quorlib::TypeError("mode must be a str, not " + pyglue::type_name(mode));
  c->mode = pyglue::utf8(mode);
  const bool gpu = c->mode == "native_wgpu" || c->mode == "native_cuda";
  c->memory_limit = parse_memory_limit(memory_limit);
  c->cache_limit = cache_limit.is_none()
                       ? (gpu ? cl::kGiB : cl::default_cache_limit(cl::available_memory_bytes()))
                       : parse_memory_limit(cache_limit);
  if (max_open.is_none()) c->max_open = gpu ? 2 : 8;
  else c->max_open = count_arg(max_open, "max_open");
  if (c->max_open <= 0) throw quorlib::ValueError("max_open must be positive");
  if (workers.is_none()) {
    c->workers = 1;
    if (c->mode == "native_cpu") {
      const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
      c->workers = std::min<std::int64_t>(n > 0 ? n : 1, 4);
    }
  } else {
    c->workers = count_arg(workers, "workers");
  }
  if (c->workers <= 0) throw quorlib::ValueError("workers must be positive");
  c->reader_pool = module_attr("quorlib.dataset.cache", "ChunkReaderPool")(c->cache_limit);
  if (!path.is_none()) load_into(*c, path);
  return c;
}

// ---------------------------------------------------------------- admission

void accept_metadata(Collection& c, py::handle meta, const std::string& shown) {
  py::object t = meta.attr("transform");
  const double b = pyglue::float_value(t.attr("b")), d = pyglue::float_value(t.attr("d"));
  auto close0 = [](double v) { return std::isfinite(v) && std::fabs(v) <= 1e-12; };
  if (!close0(b) || !close0(d)) raise_coordinate_error(shown + ": rotated transforms are not supported in collections");
  const std::pair<double, double> res{std::fabs(pyglue::float_value(t.attr("a"))),
                                      std::fabs(pyglue::float_value(t.attr("e")))};
  py::list bands;
  for (py::handle band : meta.attr("bands")) bands.append(band.attr("to_dict")());
  std::vector<std::string> times;
  py::object time = meta.attr("time");
  if (!time.is_none()) {
    py::object values = time.attr("values");
    if (!values.is_none())
      for (py::handle v : values) times.push_back(pyglue::text_of(v));
  }
  py::object crs = meta.attr("crs");
  if (!crs.is_none()) cl::check_member_crs(shown, pyglue::text_of(crs));
  if (c.members.empty()) {
    c.crs = crs;
    c.resolution = res;
    c.bands = bands;
    c.timestamps = std::move(times);
    return;
  }
  bool same = false;
  if (c.crs.is_none() || crs.is_none()) same = c.crs.is_none() && crs.is_none();
  else same = cl::same_crs(pyglue::text_of(c.crs), pyglue::text_of(crs));
  if (!same)
    throw quorlib::ValueError(shown + ": CRS " + pyglue::repr_of(crs) + " does not match collection CRS " +
                              pyglue::repr_of(c.crs));
  if (!c.resolution || std::fabs(c.resolution->first - res.first) > 1e-12 ||
      std::fabs(c.resolution->second - res.second) > 1e-12) {
    const double mine[2] = {res.first, res.second};
    std::string theirs = "None";
    if (c.resolution) {
      const double r[2] = {c.resolution->first, c.resolution->second};
      theirs = cl::format_tuple(r);
    }
    throw quorlib::ValueError(shown + ": resolution " + cl::format_tuple(mine) + " does not match " + theirs);
  }
  auto names = [](const py::list& l) {
    py::list out;
    for (py::handle b : l) out.append(PyMapping_Check(b.ptr()) ? pyglue::get_or_null(b, "name") : py::object(py::none()));
    return out;
  };
  if (!pyglue::equal(names(bands), names(c.bands)))
    throw quorlib::ValueError(shown + ": band names do not match the collection");
  if (times != c.timestamps) throw quorlib::ValueError(shown + ": time axis does not match the collection");
}

std::string printed(py::handle paths) { return pyglue::repr_of(paths); }

std::int64_t add(Collection& c, py::handle paths) {
  py::list candidates = as_paths(paths);
  if (py::len(candidates) == 0) {
    PyErr_SetString(PyExc_FileNotFoundError, ("no .qrva files matched " + printed(paths)).c_str());
    throw py::error_already_set();
  }
  py::object container_cls = module_attr("quorlib.format", "Container");
  std::int64_t changed = 0;
  try {
    for (py::handle cand : candidates) {
      const std::string text = pyglue::text_of(cand);
      if (!quorlib::io::is_regular_file(text)) {
        PyErr_SetString(PyExc_FileNotFoundError, text.c_str());
        throw py::error_already_set();
      }
      py::object container = container_cls.attr("open")(cand);
      Member m;
      try {
        py::object meta = container.attr("meta");
        const auto bbox = meta_bbox(meta);
        accept_metadata(c, meta, text);
        struct stat st {};
        if (::stat(text.c_str(), &st) != 0) throw quorlib::FileNotFoundError(text);
        m.id = pyglue::text_of(cand.attr("stem"));
        m.href = quorlib::io::resolve_path(text);
        m.bbox.assign(bbox.begin(), bbox.end());
        for (py::handle v : meta.attr("shape")) m.shape.push_back(pyglue::saturated_int64(v));
        m.size_bytes = static_cast<std::int64_t>(st.st_size);
        m.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
      } catch (...) {
        container.attr("close")();
        throw;
      }
      container.attr("close")();
      const std::string key = cl::path_key(m.href, cwd());
      if (auto at = c.find_key(key)) {
        c.members[*at] = std::move(m);
      } else {
        for (const Member& other : c.members)
          if (other.id == m.id)
            throw quorlib::ValueError("duplicate member id " + quorlib::text::python_repr(m.id) +
                                      "; rename one file or remove the old member");
        c.members.push_back(std::move(m));
        c.rebuild_index();  // keeps the lookup and the bounds in line with the list
      }
      ++changed;
    }
  } catch (...) {
    c.rebuild_index();
    throw;
  }
  c.rebuild_index();
  return changed;
}

void close_dataset(py::handle ds) { ds.attr("close")(); }

bool remove_member(Collection& c, py::handle member) {
  const std::string value = path_text(member, "member");
  const std::string key = cl::path_key(value, cwd());
  auto it = std::find_if(c.members.begin(), c.members.end(), [&](const Member& m) {
    return m.id == value || cl::path_key(m.href, cwd()) == key;
  });
  if (it == c.members.end()) return false;
  const std::string removed_key = cl::path_key(it->href, cwd());
  c.members.erase(it);
  auto ds = std::find_if(c.datasets.begin(), c.datasets.end(), [&](const auto& e) { return e.first == removed_key; });
  if (ds != c.datasets.end()) {
    py::object d = ds->second;
    c.datasets.erase(ds);
    close_dataset(d);
  }
  c.reader_pool.attr("invalidate_source")(removed_key);
  c.rebuild_index();
  if (c.members.empty()) c.clear_grid();
  return true;
}

// --------------------------------------------------------- collection file

quorlib::json::Value number_list(const std::vector<double>& v) {
  quorlib::json::Array a;
  for (double x : v) a.emplace_back(x);
  return a;
}

py::object save(Collection& c, py::handle path) {
  std::string target;
  if (!path.is_none()) target = quorlib::io::resolve_path(path_text(path, "path"));
  else if (c.path) target = *c.path;
  else throw quorlib::ValueError("provide a path the first time a collection is saved");
  const std::string folder = quorlib::io::parent_path(target);
  namespace js = quorlib::json;
  js::Array members;
  for (const Member& m : c.members) {
    js::Object o;
    o.set("id", m.id);
    o.set("href", cl::serialize_href(m.href, folder));
    o.set("bbox", number_list(m.bbox));
    js::Array shape;
    for (auto s : m.shape) shape.emplace_back(s);
    o.set("shape", shape);
    o.set("size_bytes", m.size_bytes);
    o.set("modified_ns", m.modified_ns);
    members.emplace_back(std::move(o));
  }
  js::Object doc;
  doc.set("format", std::string(cl::kCollectionFormat));
  doc.set("version", std::string(cl::kCollectionVersion));
  doc.set("crs", c.crs.is_none() ? js::Value() : js::Value(pyglue::text_of(c.crs)));
  doc.set("resolution", c.resolution ? number_list({c.resolution->first, c.resolution->second}) : js::Value());
  doc.set("bands", pyglue::to_json(c.bands));
  js::Array times;
  for (const auto& t : c.timestamps) times.emplace_back(t);
  doc.set("timestamps", times);
  const auto b = c.bounds();
  doc.set("bounds", b ? number_list({(*b)[0], (*b)[1], (*b)[2], (*b)[3]}) : js::Value());
  doc.set("members", members);
  const std::string text = cl::collection_text(doc);
  {
    py::gil_scoped_release nogil;
    cl::write_collection_file(target, text);
  }
  c.path = target;
  return module_attr("pathlib", "Path")(target);
}

void load_into(Collection& c, py::handle path_arg) {
  const std::string resolved = quorlib::io::resolve_path(path_text(path_arg, "path"));
  cl::CollectionDocument doc;
  {
    py::gil_scoped_release nogil;
    doc = cl::read_collection_file(resolved, resolved);
  }
  py::object crs = py::none();
  if (!doc.crs.is_null()) crs = doc.crs.is_string() ? py::object(py::str(doc.crs.as_string())) : pyglue::from_json(doc.crs);
  std::optional<std::pair<double, double>> resolution;
  if (doc.resolution) resolution = std::make_pair((*doc.resolution)[0], (*doc.resolution)[1]);
  py::list bands;
  for (const auto& b : doc.bands) bands.append(pyglue::from_json(b));
  std::vector<Member> members;
  for (auto& e : doc.members)
    members.push_back(Member{std::move(e.id), std::move(e.href), std::move(e.bbox), std::move(e.shape), e.size_bytes,
                             e.modified_ns});
  c.path = resolved;
  c.crs = crs;
  c.resolution = resolution;
  c.bands = bands;
  c.timestamps = std::move(doc.timestamps);
  c.members = std::move(members);
  c.rebuild_index();
}

// ------------------------------------------------------------ member cache

// A member container may come from a hand-edited collection file: only a
// regular .qrva file is opened.
py::object open_member(const Collection& c, const Member& m) {
  if (!cl::has_container_suffix(m.href))
    throw quorlib::ValueError("member " + quorlib::text::python_repr(m.id) + ": " + m.href + " is not a .qrva container");
  if (!quorlib::io::is_regular_file(m.href)) {
    PyErr_SetString(PyExc_FileNotFoundError, ("member " + quorlib::text::python_repr(m.id) + ": " + m.href).c_str());
    throw py::error_already_set();
  }
  return module_attr("quorlib.dataset.dataset", "QRVADataset")(m.href, py::arg("mode") = c.mode,
                                                                py::arg("reader_pool") = c.reader_pool);
}

py::object open_dataset(Collection& c, const Member& m) {
  const std::string key = cl::path_key(m.href, cwd());
  auto at = std::find_if(c.datasets.begin(), c.datasets.end(), [&](const auto& e) { return e.first == key; });
  if (at != c.datasets.end()) {
    auto entry = std::move(*at);
    c.datasets.erase(at);
    c.datasets.push_back(std::move(entry));
    return c.datasets.back().second;
  }
  py::object ds = open_member(c, m);
  c.datasets.emplace_back(key, ds);
  while (static_cast<std::int64_t>(c.datasets.size()) > c.max_open) {
    py::object old = c.datasets.front().second;
    c.datasets.erase(c.datasets.begin());
    close_dataset(old);
  }
  return ds;
}

void ensure_memory(const Collection& c, std::int64_t bytes) {
  if (bytes <= c.memory_limit) return;
  const std::string msg = "query output requires approximately " + cl::format_bytes(bytes) + ", exceeding the configured " +
                          cl::format_bytes(c.memory_limit) +
                          " memory limit; use stream=True, specify out='result.npy', reduce the spatial resolution, "
                          "or query a shorter time range";
  PyErr_SetString(query_memory_error().ptr(), msg.c_str());
  throw py::error_already_set();
}

void close_collection(Collection& c) {
  while (!c.datasets.empty()) {
    py::object d = c.datasets.front().second;
    close_dataset(d);
    c.datasets.erase(c.datasets.begin());
  }
  c.reader_pool.attr("close")();
}

std::string opt_tuple(const std::optional<std::array<double, 4>>& b) { return b ? cl::format_tuple(*b) : "None"; }

std::string info(Collection& c) {
  std::string lines;
  auto line = [&](const std::string& label, const std::string& value) {
    if (!lines.empty()) lines += "\n";
    lines += label + value;
  };
  line("QRVACollection: ", c.path ? *c.path : "<unsaved>");
  line("  members:       ", std::to_string(c.members.size()));
  line("  bounds:        ", opt_tuple(c.bounds()));
  line("  crs:           ", c.crs.is_none() ? "None" : pyglue::text_of(c.crs));
  std::string res = "None";
  if (c.resolution) {
    const double r[2] = {c.resolution->first, c.resolution->second};
    res = cl::format_tuple(r);
  }
  line("  resolution:    ", res);
  line("  bands:         ", pyglue::utf8(py::str(", ").attr("join")(c.band_names())));
  line("  timestamps:    ", std::to_string(c.timestamps.size()));
  line("  memory limit:  ", cl::format_bytes(c.memory_limit));
  py::object info = c.reader_pool.attr("info")();
  line("  model cache:   ", cl::format_bytes(pyglue::saturated_int64(info["resident_bytes"])) + "/" +
                                cl::format_bytes(c.cache_limit));
  line("  open files:    ", std::to_string(c.datasets.size()) + "/" + std::to_string(c.max_open));
  line("  workers:       ", std::to_string(c.workers));
  return lines;
}

// -------------------------------------------------------------- query front

py::list resolve_bands(const Collection& c, py::handle bands) {
  py::list names = c.band_names();
  const auto n = static_cast<std::int64_t>(py::len(names));
  py::list out;
  if (bands.is_none()) {
    for (std::int64_t i = 0; i < n; ++i) out.append(i);
    return out;
  }
  py::list items;
  if (PyUnicode_Check(bands.ptr()) || PyLong_Check(bands.ptr()) || !PySequence_Check(bands.ptr())) items.append(bands);
  else items = as_list(bands);
  for (py::handle b : items) {
    if (PyUnicode_Check(b.ptr())) {
      bool found = false;
      for (std::int64_t i = 0; i < n; ++i)
        if (pyglue::equal(names[static_cast<std::size_t>(i)], b)) {
          out.append(i);
          found = true;
          break;
        }
      if (!found) {
        std::string avail = "[";
        for (std::int64_t i = 0; i < n; ++i) avail += (i ? ", " : "") + pyglue::repr_of(names[static_cast<std::size_t>(i)]);
        throw quorlib::KeyError("unknown band " + pyglue::repr_of(b) + "; available bands: " + avail + "]");
      }
    } else {
      const std::int64_t i = pyglue::saturated_int64(pyglue::int_of(b));
      if (i < 0 || i >= n) throw quorlib::IndexError("band index " + std::to_string(i) + " out of range");
      out.append(i);
    }
  }
  return out;
}

bool is_integer(py::handle v) {
  return PyLong_Check(v.ptr()) || py::isinstance(v, module_attr("numpy", "integer"));
}

std::int64_t timestamp_index(const Collection& c, py::handle value) {
  const auto n = static_cast<std::int64_t>(c.timestamps.size());
  if (is_integer(value)) {
    const std::int64_t i = pyglue::saturated_int64(pyglue::int_of(value));
    if (i < 0 || i >= n) throw quorlib::IndexError("time index " + std::to_string(i) + " out of range");
    return i;
  }
  const std::string key = time_key(value);
  if (auto i = cl::match_timestamp(key, c.timestamps)) return static_cast<std::int64_t>(*i);
  throw quorlib::KeyError("timestamp " + pyglue::repr_of(value) + " is not in the observed time axis");
}

bool is_list_like(py::handle v) {
  return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || py::isinstance<py::array>(v);
}

py::list resolve_times(const Collection& c, py::handle time, bool interpolate) {
  py::list out;
  const auto n = static_cast<std::int64_t>(c.timestamps.size());
  if (c.timestamps.empty()) {
    if (time.is_none()) out.append(0);
    else if (is_list_like(time)) for (py::handle v : time) out.append(v);
    else out.append(time);
    return out;
  }
  if (time.is_none()) {
    for (std::int64_t i = 0; i < n; ++i) out.append(i);
    return out;
  }
  if (PySlice_Check(time.ptr())) {
    if (interpolate) throw quorlib::ValueError("slice time selection is only available for observed timestamps");
    py::object start = time.attr("start"), stop = time.attr("stop"), step = time.attr("step");
    const std::int64_t a = start.is_none() ? 0 : timestamp_index(c, start);
    const std::int64_t e = stop.is_none() ? n : timestamp_index(c, stop) + 1;
    const std::int64_t s = step.is_none() ? 1 : pyglue::saturated_int64(pyglue::int_of(step));
    if (s == 0) throw quorlib::ValueError("slice step cannot be zero");
    for (std::int64_t i = a; s > 0 ? i < e : i > e; i += s) out.append(i);
    return out;
  }
  if (is_list_like(time)) {
    for (py::handle v : time) {
      if (interpolate) out.append(v);
      else out.append(timestamp_index(c, v));
    }
    return out;
  }
  if (interpolate) out.append(time);
  else out.append(timestamp_index(c, time));
  return out;
}

py::tuple time_labels(const Collection& c, py::handle values, bool interpolate) {
  py::list out;
  for (py::handle v : values) {
    if (interpolate) out.append(time_key(v));
    else if (!c.timestamps.empty())
      out.append(c.timestamps.at(static_cast<std::size_t>(pyglue::saturated_int64(pyglue::int_of(v)))));
    else out.append(pyglue::str_of(v));
  }
  return py::tuple(out);
}

py::object create_output(py::handle path, py::handle shape) {
  py::object p = module_attr("pathlib", "Path")(path);
  if (pyglue::utf8(p.attr("suffix").attr("lower")()) != ".npy")
    throw quorlib::ValueError("the first collection release supports out= only for .npy files");
  p.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  return module_attr("numpy.lib.format", "open_memmap")(p, py::arg("mode") = "w+", py::arg("dtype") = "float32",
                                                         py::arg("shape") = py::reinterpret_steal<py::tuple>(PySequence_Tuple(shape.ptr())));
}

// ------------------------------------------------------------- point queries

std::pair<py::array_t<double>, bool> normalize_points(py::handle points) {
  py::array_t<double> a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(points);
  if (!a) throw py::error_already_set();
  a = py::array_t<double, py::array::c_style>(module_attr("numpy", "ascontiguousarray")(a, "float64"));
  bool single = false;
  if (a.ndim() == 1) {
    if (a.shape(0) != 2) throw quorlib::ValueError("a point must be an (x, y) pair");
    single = true;
    a = a.reshape({1, 2});
  }
  if (a.ndim() != 2 || a.shape(1) != 2) throw quorlib::ValueError("points must have shape (N, 2)");
  return {a, single};
}

std::vector<std::int64_t> route(const Collection& c, const py::array_t<double>& pts) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(pts.shape(0)));
  const std::span<const double> xy(pts.data(), static_cast<std::size_t>(pts.size()));
  py::gil_scoped_release nogil;
  cl::route_points(xy, c.bbox_index, out);
  return out;
}

py::array_t<double> take_rows(const py::array_t<double>& pts, const Index& rows) {
  py::array_t<double> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t{2}});
  double* o = out.mutable_data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    o[2 * i] = pts.data()[2 * rows[i]];
    o[2 * i + 1] = pts.data()[2 * rows[i] + 1];
  }
  return out;
}

bool all_observed(const Collection& c, const py::list& times, bool interpolate) {
  if (interpolate || py::len(times) != c.timestamps.size()) return false;
  for (std::size_t j = 0; j < py::len(times); ++j)
    if (pyglue::saturated_int64(pyglue::int_of(times[j])) != static_cast<std::int64_t>(j)) return false;
  return true;
}

// One member's answer as (k, T, B) float32.
py::array member_answer(py::handle ds, const Collection& c, const py::array_t<double>& pts, const py::list& times,
                        const py::list& bands, bool interpolate) {
  py::object selector;
  if (all_observed(c, times, interpolate)) selector = py::none();
  else if (py::len(times) <= 1) selector = py::len(times) ? py::object(times[0]) : py::object(py::none());
  else selector = times;
  py::object answer = ds.attr("query")(py::arg("points") = pts, py::arg("time") = selector, py::arg("bands") = bands,
                                       py::arg("interpolate") = interpolate);
  py::array a = module_attr("numpy", "ascontiguousarray")(answer, "float32");
  const auto k = static_cast<py::ssize_t>(pts.shape(0));
  const auto t = static_cast<py::ssize_t>(py::len(times)), b = static_cast<py::ssize_t>(py::len(bands));
  if (py::len(times) == 1) {
    if (a.ndim() == 2) a = a.reshape({a.shape(0), py::ssize_t{1}, a.shape(1)});
    else if (a.ndim() == 1) a = a.reshape({py::ssize_t{1}, py::ssize_t{1}, a.shape(0)});
  } else if (a.ndim() == 2) {
    a = a.reshape({py::ssize_t{1}, a.shape(0), a.shape(1)});
  }
  if (a.ndim() != 3 || a.shape(0) != k || a.shape(1) != t || a.shape(2) != b)
    throw quorlib::ValueError("member answer has shape " + pyglue::text_of(py::tuple(a.attr("shape"))) + ", expected (" +
                              std::to_string(k) + ", " + std::to_string(t) + ", " + std::to_string(b) + ")");
  return a;
}

struct Job {
  std::size_t member;
  Index rows;
};

struct PointBlocks {
  py::object owner;  // the collection, kept alive
  Collection* c = nullptr;
  py::array_t<double> points;
  py::list times, bands;
  bool interpolate = false;
  std::int64_t batch = 4096, workers = 1;
  bool started = false, done = false;
  std::vector<Job> jobs;
  std::vector<Member> job_members;
  std::size_t next = 0;
  py::tuple labels;
  py::object executor = py::none(), completed = py::none();
  py::dict positions;

  void shutdown() {
    if (executor.is_none()) return;
    py::object ex = executor;
    executor = py::none();
    completed = py::none();
    ex.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = true);
  }
  ~PointBlocks() {
    try {
      if (!executor.is_none()) shutdown();
    } catch (...) {
      PyErr_Clear();
    }
  }

  void start() {
    started = true;
    const auto assign = route(*c, points);
    labels = time_labels(*c, times, interpolate);
    std::vector<std::int64_t> used(assign);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    for (auto m : used) {
      if (m < 0) continue;
      Index rows;
      for (std::size_t i = 0; i < assign.size(); ++i)
        if (assign[i] == m) rows.push_back(static_cast<std::int64_t>(i));
      if (workers > 1) {
        jobs.push_back({static_cast<std::size_t>(m), std::move(rows)});
      } else {
        for (std::size_t s = 0; s < rows.size(); s += static_cast<std::size_t>(batch))
          jobs.push_back({static_cast<std::size_t>(m),
                          Index(rows.begin() + static_cast<std::ptrdiff_t>(s),
                                rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), s + static_cast<std::size_t>(batch))))});
      }
    }
    for (const Job& j : jobs) job_members.push_back(c->members[j.member]);
    if (workers > 1 && jobs.size() >= 2) {
      py::module_ futures = py::module_::import("concurrent.futures");
      executor = futures.attr("ThreadPoolExecutor")(py::arg("max_workers") = workers,
                                                    py::arg("thread_name_prefix") = "qrva-query");
      try {
        py::list submitted;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
          const Member member = job_members[i];
          const std::string mode = c->mode;
          py::object pool = c->reader_pool;
          py::array_t<double> pts = take_rows(points, jobs[i].rows);
          py::list ts = times, bs = bands;
          const bool interp = interpolate;
          Collection* coll = c;
          py::object keep = owner;
          py::cpp_function body([member, pts, ts, bs, interp, coll, keep]() -> py::object {
            py::object ds = open_member(*coll, member);
            try {
              py::array a = member_answer(ds, *coll, pts, ts, bs, interp);
              ds.attr("close")();
              return a;
            } catch (...) {
              try {
                ds.attr("close")();
              } catch (...) {
              }
              throw;
            }
          });
          py::object fut = executor.attr("submit")(body);
          py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(jobs[i].rows.size()));
          std::copy(jobs[i].rows.begin(), jobs[i].rows.end(), rows.mutable_data());
          positions[fut] = rows;
          submitted.append(fut);
        }
        completed = py::iter(futures.attr("as_completed")(submitted));
      } catch (...) {
        shutdown();
        throw;
      }
    }
  }

  py::object next_block() {
    if (done) throw py::stop_iteration();
    try {
      if (!started) start();
      if (!executor.is_none()) {
        py::object fut;
        try {
          fut = py::reinterpret_steal<py::object>(PyIter_Next(completed.ptr()));
          if (!fut) {
            if (PyErr_Occurred()) throw py::error_already_set();
            shutdown();
            done = true;
            throw py::stop_iteration();
          }
          py::object data = fut.attr("result")();
          py::object rows = positions[fut];
          return module_attr("quorlib.dataset.collection", "QueryBlock")(data, labels, py::arg("point_indices") = rows);
        } catch (py::stop_iteration&) {
          throw;
        } catch (...) {
          shutdown();
          throw;
        }
      }
      if (next >= jobs.size()) {
        done = true;
        throw py::stop_iteration();
      }
      const Job& job = jobs[next];
      const Member& member = job_members[next];
      ++next;
      py::object ds = open_dataset(*c, member);
      py::array data = member_answer(ds, *c, take_rows(points, job.rows), times, bands, interpolate);
      py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(job.rows.size()));
      std::copy(job.rows.begin(), job.rows.end(), rows.mutable_data());
      return module_attr("quorlib.dataset.collection", "QueryBlock")(data, labels, py::arg("point_indices") = rows);
    } catch (py::stop_iteration&) {
      throw;
    } catch (...) {
      done = true;
      throw;
    }
  }
  void close() {
    done = true;
    shutdown();
  }
};

py::object make_point_blocks(py::object owner, py::array_t<double> pts, py::list times, py::list bands, bool interpolate,
                             std::int64_t batch, std::int64_t workers) {
  auto it = std::make_unique<PointBlocks>();
  it->owner = owner;
  it->c = &owner.cast<Collection&>();
  it->points = std::move(pts);
  it->times = std::move(times);
  it->bands = std::move(bands);
  it->interpolate = interpolate;
  it->batch = batch;
  it->workers = workers;
  return py::cast(std::move(it));
}

std::span<float> float_span(py::array& a) {
  return {static_cast<float*>(a.mutable_data()), static_cast<std::size_t>(a.size())};
}
std::span<const float> const_float_span(const py::array& a) {
  return {static_cast<const float*>(a.data()), static_cast<std::size_t>(a.size())};
}

std::int64_t checked_bytes(std::initializer_list<std::int64_t> dims) {
  std::int64_t n = 4;
  for (auto d : dims) {
    if (d != 0 && n > INT64_MAX / d) return INT64_MAX;
    n *= d;
  }
  return n;
}

py::object query_points(py::object owner, py::handle points, py::list times, py::list bands, bool interpolate,
                        std::int64_t batch, std::int64_t workers, bool stream, py::handle out) {
  Collection& c = owner.cast<Collection&>();
  auto [pts, single] = normalize_points(points);
  const std::int64_t n = pts.shape(0), t = static_cast<std::int64_t>(py::len(times)),
                     b = static_cast<std::int64_t>(py::len(bands));
  py::object blocks = make_point_blocks(owner, pts, times, bands, interpolate, batch, workers);
  if (stream) return blocks;
  py::array result;
  if (out.is_none()) {
    ensure_memory(c, checked_bytes({n, t, b}));
    result = module_attr("numpy", "full")(py::make_tuple(n, t, b), NAN, "float32");
  } else {
    result = create_output(out, py::make_tuple(n, t, b));
    result.attr("fill")(NAN);
  }
  std::span<float> o = float_span(result);
  for (py::handle blk : blocks) {
    py::array data = py::array::ensure(blk.attr("data"));
    auto rows = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(blk.attr("point_indices"));
    const std::span<const float> d = const_float_span(data);
    const std::span<const std::int64_t> r(rows.data(), static_cast<std::size_t>(rows.size()));
    py::gil_scoped_release nogil;
    cl::scatter_rows(d, r, t * b, n, o);
  }
  py::object res = result;
  if (single) res = res[py::int_(0)];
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

cl::OutputGrid output_grid(const Collection& c, std::array<double, 4> b, py::handle resolution, py::handle out_shape) {
  if (!resolution.is_none() && !out_shape.is_none())
    throw quorlib::ValueError("provide resolution or out_shape, not both");
  if (!out_shape.is_none()) {
    py::list s = as_list(out_shape);
    if (py::len(s) != 2) throw quorlib::ValueError("out_shape must hold two entries (height, width)");
    return cl::grid_for_shape(b, pyglue::saturated_int64(pyglue::int_of(s[0])), pyglue::saturated_int64(pyglue::int_of(s[1])));
  }
  double xres = 0, yres = 0;
  if (resolution.is_none()) {
    if (!c.resolution) throw quorlib::ValueError("resolution is required for a collection without native resolution");
    xres = c.resolution->first;
    yres = c.resolution->second;
  } else if (PyUnicode_Check(resolution.ptr()) || pyglue::is_number(resolution) ||
             (py::isinstance<py::array>(resolution) && py::reinterpret_borrow<py::array>(resolution).ndim() == 0)) {
    xres = yres = pyglue::float_value(pyglue::float_of(resolution));
  } else {
    py::list r = as_list(resolution);
    if (py::len(r) != 2) throw quorlib::ValueError("resolution must be one number or an (x, y) pair");
    xres = std::fabs(pyglue::float_value(pyglue::float_of(r[0])));
    yres = std::fabs(pyglue::float_value(pyglue::float_of(r[1])));
  }
  return cl::grid_for_resolution(b, xres, yres);
}

struct WindowBlocks {
  py::object owner;
  Collection* c = nullptr;
  py::object bbox_arg, grid_arg, chunk_arg;
  py::list times, bands;
  bool interpolate = false;
  std::int64_t workers = 1;
  bool started = false, done = false;
  std::array<double, 4> bbox{};
  cl::OutputGrid grid;
  std::int64_t t_chunk = 1;
  std::vector<cl::Window> windows;
  py::tuple labels;
  std::size_t run = 0, win = 0;

  void start() {
    started = true;
    bbox = four(bbox_arg, "bbox");
    const auto g = four(grid_arg, "grid");
    grid = {static_cast<std::int64_t>(g[0]), static_cast<std::int64_t>(g[1]), g[2], g[3]};
    py::list cs = py::list(chunk_arg);
    if (py::len(cs) != 3) throw quorlib::ValueError("chunk_shape must hold three entries (times, rows, columns)");
    std::int64_t v[3];
    for (std::size_t i = 0; i < 3; ++i) {
      const double d = pyglue::float_value(pyglue::float_of(cs[i]));
      v[i] = std::max<std::int64_t>(1, std::isfinite(d) ? static_cast<std::int64_t>(std::clamp(d, -1e18, 1e18)) : 1);
    }
    t_chunk = v[0];
    windows = cl::grid_windows(grid, v[1], v[2]);
    labels = time_labels(*c, times, interpolate);
  }

  py::object next_block() {
    if (done) throw py::stop_iteration();
    try {
      if (!started) start();
      const auto n_times = static_cast<std::size_t>(py::len(times));
      if (run * static_cast<std::size_t>(t_chunk) >= n_times || windows.empty()) {
        done = true;
        throw py::stop_iteration();
      }
      const std::size_t t0 = run * static_cast<std::size_t>(t_chunk);
      const std::size_t t1 = std::min(n_times, t0 + static_cast<std::size_t>(t_chunk));
      const cl::Window w = windows[win];
      if (++win == windows.size()) win = 0, ++run;
      py::list run_times, run_labels;
      for (std::size_t i = t0; i < t1; ++i) run_times.append(times[i]), run_labels.append(labels[i]);
      const std::int64_t n = w.width * w.height, rt = static_cast<std::int64_t>(t1 - t0),
                         nb = static_cast<std::int64_t>(py::len(bands));
      py::array_t<double> pts({static_cast<py::ssize_t>(n), py::ssize_t{2}});
      {
        std::span<double> p(pts.mutable_data(), static_cast<std::size_t>(2 * n));
        py::gil_scoped_release nogil;
        cl::window_centres(bbox, grid, w, p);
      }
      py::array values = query_points(owner, pts, run_times, bands, interpolate, std::max<std::int64_t>(4096, n), workers,
                                      false, py::none());
      values = module_attr("numpy", "ascontiguousarray")(values, "float32");
      py::array data = module_attr("numpy", "empty")(py::make_tuple(rt, w.height, w.width, nb), "float32");
      {
        const std::span<const float> src = const_float_span(values);
        std::span<float> dst = float_span(data);
        py::gil_scoped_release nogil;
        cl::points_to_window(src, w.height, w.width, rt, nb, dst);
      }
      const auto wb = cl::window_bounds(bbox, grid, w);
      return module_attr("quorlib.dataset.collection", "QueryBlock")(
          data, py::tuple(run_labels), py::arg("window") = py::make_tuple(w.col_off, w.row_off, w.width, w.height),
          py::arg("bbox") = py::make_tuple(wb[0], wb[1], wb[2], wb[3]));
    } catch (py::stop_iteration&) {
      throw;
    } catch (...) {
      done = true;
      throw;
    }
  }
};

py::object make_window_blocks(py::object owner, py::object bbox, py::list times, py::list bands, bool interpolate,
                              py::object grid, py::object chunk_shape, std::int64_t workers) {
  auto it = std::make_unique<WindowBlocks>();
  it->owner = owner;
  it->c = &owner.cast<Collection&>();
  it->bbox_arg = std::move(bbox);
  it->grid_arg = std::move(grid);
  it->chunk_arg = std::move(chunk_shape);
  it->times = std::move(times);
  it->bands = std::move(bands);
  it->interpolate = interpolate;
  it->workers = workers;
  return py::cast(std::move(it));
}

py::object query_bbox(py::object owner, py::handle bbox_arg, py::list times, py::list bands, bool interpolate,
                      py::handle resolution, py::handle out_shape, bool stream, py::handle out, py::handle chunk_shape,
                      std::int64_t workers) {
  Collection& c = owner.cast<Collection&>();
  const auto b = four(bbox_arg, "bbox");
  if (!(b[0] < b[2] && b[1] < b[3])) throw quorlib::ValueError("bbox must be (west, south, east, north)");
  const cl::OutputGrid g = output_grid(c, b, resolution, out_shape);
  const auto t = static_cast<std::int64_t>(py::len(times)), nb = static_cast<std::int64_t>(py::len(bands));
  py::object blocks = make_window_blocks(owner, py::make_tuple(b[0], b[1], b[2], b[3]), times, bands, interpolate,
                                         py::make_tuple(g.height, g.width, g.xres, g.yres),
                                         py::reinterpret_borrow<py::object>(chunk_shape), workers);
  if (stream) return blocks;
  py::array result;
  const py::tuple shape = py::make_tuple(t, g.height, g.width, nb);
  if (out.is_none()) {
    ensure_memory(c, checked_bytes({t, g.height, g.width, nb}));
    result = module_attr("numpy", "full")(shape, NAN, "float32");
  } else {
    result = create_output(out, shape);
    result.attr("fill")(NAN);
  }
  std::span<float> o = float_span(result);
  auto& wb = blocks.cast<WindowBlocks&>();
  for (py::handle blk : blocks) {
    py::array data = py::array::ensure(blk.attr("data"));
    py::tuple win = blk.attr("window");
    const cl::Window w{pyglue::saturated_int64(win[0]), pyglue::saturated_int64(win[1]), pyglue::saturated_int64(win[2]),
                       pyglue::saturated_int64(win[3])};
    // The block just handed out belongs to the run before the iterator's position.
    const std::size_t run = wb.win == 0 ? wb.run - 1 : wb.run;
    const auto t0 = static_cast<std::int64_t>(run) * wb.t_chunk;
    const std::span<const float> d = const_float_span(data);
    const std::int64_t rt = data.shape(0);
    py::gil_scoped_release nogil;
    cl::paste_window(d, rt, w, nb, t0, t, g.height, g.width, o);
  }
  if (t == 1) return result[py::int_(0)];
  return result;
}

// ---------------------------------------------------------------- prefetch

std::int64_t prefetch(py::object owner, py::handle points, py::handle bbox, py::handle time, py::handle interpolate,
                      py::handle workers_arg) {
  Collection& c = owner.cast<Collection&>();
  if (points.is_none() == bbox.is_none()) throw quorlib::ValueError("provide exactly one of points= or bbox=");
  const std::int64_t workers = workers_arg.is_none() ? c.workers : pyglue::saturated_int64(pyglue::int_of(workers_arg));
  if (workers < 1) throw quorlib::ValueError("workers must be positive");
  if (c.mode != "native_cpu" && workers > 1)
    throw quorlib::ValueError("parallel model prefetch currently requires mode='native_cpu'");
  std::vector<std::pair<Member, py::dict>> jobs;
  if (!points.is_none()) {
    auto [pts, single] = normalize_points(points);
    (void)single;
    const auto assign = route(c, pts);
    for (std::size_t m = 0; m < c.members.size(); ++m) {
      Index rows;
      for (std::size_t i = 0; i < assign.size(); ++i)
        if (assign[i] == static_cast<std::int64_t>(m)) rows.push_back(static_cast<std::int64_t>(i));
      if (rows.empty()) continue;
      py::dict sel;
      sel["points"] = take_rows(pts, rows);
      jobs.emplace_back(c.members[m], sel);
    }
  } else {
    const auto b = four(bbox, "bbox");
    if (!(b[0] < b[2] && b[1] < b[3])) throw quorlib::ValueError("bbox must be (west, south, east, north)");
    for (const Member& m : c.members) {
      if (m.bbox.size() != 4) continue;
      const double w = std::max(b[0], m.bbox[0]), s = std::max(b[1], m.bbox[1]), e = std::min(b[2], m.bbox[2]),
                   n = std::min(b[3], m.bbox[3]);
      if (!(w < e && s < n)) continue;
      py::dict sel;
      sel["bbox"] = py::make_tuple(w, s, e, n);
      jobs.emplace_back(m, sel);
    }
  }
  const py::object t = py::reinterpret_borrow<py::object>(time), interp = py::reinterpret_borrow<py::object>(interpolate);
  auto warm = [&c, t, interp](const Member& m, const py::dict& sel) -> std::int64_t {
    py::object ds = open_member(c, m);
    try {
      py::object n = ds.attr("prefetch")(**sel, py::arg("time") = t, py::arg("interpolate") = interp);
      ds.attr("close")();
      return pyglue::saturated_int64(pyglue::int_of(n));
    } catch (...) {
      try {
        ds.attr("close")();
      } catch (...) {
      }
      throw;
    }
  };
  std::int64_t total = 0;
  if (workers <= 1 || jobs.size() < 2) {
    for (const auto& [m, sel] : jobs) total += warm(m, sel);
    return total;
  }
  py::object executor = module_attr("concurrent.futures", "ThreadPoolExecutor")(
      py::arg("max_workers") = workers, py::arg("thread_name_prefix") = "qrva-prefetch");
  try {
    py::list futures;
    for (const auto& [m, sel] : jobs) {
      const Member member = m;
      const py::dict s = sel;
      py::object keep = owner;
      futures.append(executor.attr("submit")(py::cpp_function([warm, member, s, keep]() { return warm(member, s); })));
    }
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
  Collection& c = owner.cast<Collection&>();
  const bool interpolate = pyglue::truth(interpolate_arg), stream = pyglue::truth(stream_arg);
  if (points.is_none() == bbox.is_none()) throw quorlib::ValueError("provide exactly one of points= or bbox=");
  if (stream && !out.is_none()) throw quorlib::ValueError("stream=True and out= cannot be used together");
  const std::int64_t batch = pyglue::saturated_int64(pyglue::int_of(batch_arg));
  if (batch <= 0) throw quorlib::ValueError("batch_size must be positive");
  const std::int64_t workers = workers_arg.is_none() ? c.workers : pyglue::saturated_int64(pyglue::int_of(workers_arg));
  if (workers <= 0) throw quorlib::ValueError("workers must be positive");
  if (c.mode != "native_cpu" && workers > 1)
    throw quorlib::ValueError("parallel member queries currently require mode='native_cpu'");
  py::list times = resolve_times(c, time, interpolate);
  py::list band_list = resolve_bands(c, bands);
  if (!points.is_none()) {
    if (!resolution.is_none() || !out_shape.is_none())
      throw quorlib::ValueError("resolution and out_shape are only valid for bbox queries");
    return query_points(owner, points, times, band_list, interpolate, batch, workers, stream, out);
  }
  return query_bbox(owner, bbox, times, band_list, interpolate, resolution, out_shape, stream, out, chunk_shape, workers);
}

}  // namespace
}  // namespace quorlib_py::collection

PYBIND11_MODULE(collection, m) {
  using namespace quorlib_py::collection;
  pyglue::install_error_translation(m);
  m.doc() = "Collections: many .qrva containers on one grid, queried as one cube.";
  py::module_::import("quorlib.dataset.dataset");
  py::module_::import("quorlib.format").attr("Container");

  m.attr("COLLECTION_FORMAT") = std::string(cl::kCollectionFormat);
  m.attr("COLLECTION_VERSION") = std::string(cl::kCollectionVersion);
  m.attr("_GIB") = cl::kGiB;

  py::object base = module_attr("quorlib.exceptions", "QRVAError");
  py::dict ns;
  ns["__doc__"] = "An in-memory query result would exceed the collection's memory limit.";
  PyObject* err = PyErr_NewException("quorlib.dataset.collection.QueryMemoryError", base.ptr(), ns.ptr());
  if (!err) throw py::error_already_set();
  m.attr("QueryMemoryError") = py::reinterpret_steal<py::object>(err);

  using pyglue::Field;
  auto block = pyglue::define_record<QueryBlockTag>(
      m, "QueryBlock",
      {Field::required("data"), Field::required("times"), Field::none("point_indices"), Field::none("window"),
       Field::none("bbox")},
      "One block of a streamed collection query.");
  const char* block_fields[] = {"data", "times", "point_indices", "window", "bbox"};
  for (std::size_t i = 0; i < 5; ++i) {
    block.def_property_readonly(block_fields[i], [i](const QueryBlock& r) { return r.values[i]; });
  }
  pyglue::define_record<MemberTag>(m, "_Member",
                                   {Field::required("id"), Field::required("href"), Field::required("bbox"),
                                    Field::required("shape"), Field::required("size_bytes"),
                                    Field::required("modified_ns")},
                                   "The stored description of one collection member.");

  m.def("_as_paths", &as_paths, py::arg("paths"), "Container candidates of paths, folders and patterns.");
  m.def("_meta_bbox", [](py::handle meta) { auto b = meta_bbox(meta); return py::make_tuple(b[0], b[1], b[2], b[3]); },
        py::arg("meta"), "(west, south, east, north) of a container's pixel grid.");
  m.def("_time_key", &time_key, py::arg("value"), "The text by which a time value is matched and labelled.");
  m.def("_available_memory_bytes", [] { return cl::available_memory_bytes(); });
  m.def("_parse_memory_limit", &parse_memory_limit, py::arg("value"));
  m.def("_format_bytes", &format_bytes, py::arg("value"));

  py::class_<PointBlocks>(m, "_PointBlocks", "The lazy sequence of point blocks of a streamed point query.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](PointBlocks& it) { return it.next_block(); })
      .def("close", &PointBlocks::close, "Stops the sequence and shuts its worker pool down.");
  py::class_<WindowBlocks>(m, "_WindowBlocks", "The lazy sequence of window blocks of a box query.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](WindowBlocks& it) { return it.next_block(); })
      .def("close", [](WindowBlocks& it) { it.done = true; });

  py::class_<Collection> cls(m, "QRVACollection", "Many georeferenced .qrva containers presented as one cube.");
  cls.def(py::init(&make_collection), py::arg("path") = py::none(), py::kw_only(), py::arg("mode") = "native_wgpu",
          py::arg("memory_limit") = py::none(), py::arg("cache_limit") = py::none(), py::arg("max_open") = py::none(),
          py::arg("workers") = py::none())
      .def_readonly("mode", &Collection::mode)
      .def_readonly("memory_limit", &Collection::memory_limit)
      .def_readonly("cache_limit", &Collection::cache_limit)
      .def_readonly("max_open", &Collection::max_open)
      .def_readonly("workers", &Collection::workers)
      .def_property_readonly("_path", [](const Collection& c) -> py::object {
        return c.path ? module_attr("pathlib", "Path")(*c.path) : py::object(py::none());
      })
      .def_property_readonly("_members", [](const Collection& c) {
        py::list l;
        for (const auto& mm : c.members) l.append(member_record(mm));
        return l;
      })
      .def_property_readonly("_bbox_index", [](const Collection& c) {
        py::array_t<double> a({static_cast<py::ssize_t>(c.members.size()), py::ssize_t{4}});
        std::copy(c.bbox_index.begin(), c.bbox_index.end(), a.mutable_data());
        return a;
      })
      .def_property_readonly("_datasets", [](const Collection& c) {
        py::object od = module_attr("collections", "OrderedDict")();
        for (const auto& [k, d] : c.datasets) od[py::str(k)] = d;
        return od;
      })
      .def_readonly("_reader_pool", &Collection::reader_pool)
      .def_property_readonly("members", [](const Collection& c) {
        py::list l;
        for (const auto& mm : c.members) l.append(member_dict(mm));
        return l;
      })
      .def_property_readonly("crs", [](const Collection& c) { return c.crs; })
      .def_property_readonly("resolution", [](const Collection& c) -> py::object {
        if (!c.resolution) return py::none();
        return py::make_tuple(c.resolution->first, c.resolution->second);
      })
      .def_property_readonly("band_names", &Collection::band_names)
      .def_property_readonly("timestamps", [](const Collection& c) {
        py::list l;
        for (const auto& t : c.timestamps) l.append(t);
        return l;
      })
      .def_property_readonly("bounds", [](const Collection& c) -> py::object {
        const auto b = c.bounds();
        if (!b) return py::none();
        return py::make_tuple((*b)[0], (*b)[1], (*b)[2], (*b)[3]);
      })
      .def("add", &add, py::arg("paths"), "Admits containers; returns how many were added or refreshed.")
      .def("remove", &remove_member, py::arg("member"), "Removes a member by id or path; the file is left alone.")
      .def("save", &save, py::arg("path") = py::none(), "Writes the collection file; returns its resolved path.")
      .def("close", &close_collection, "Closes the open member datasets, then the shared model cache.")
      .def("cache_info", [](Collection& c) { return c.reader_pool.attr("info")(); })
      .def("info", &info, "A text summary of the collection.")
      .def("query", &query, py::kw_only(), py::arg("points") = py::none(), py::arg("bbox") = py::none(),
           py::arg("time") = py::none(), py::arg("bands") = py::none(), py::arg("interpolate") = false,
           py::arg("resolution") = py::none(), py::arg("out_shape") = py::none(), py::arg("batch_size") = 4096,
           py::arg("workers") = py::none(), py::arg("stream") = false, py::arg("out") = py::none(),
           py::arg("chunk_shape") = py::make_tuple(8, 512, 512),
           "Values at points or over a box: one array, an .npy file (out=) or a stream of QueryBlocks.")
      .def("prefetch", &prefetch, py::kw_only(), py::arg("points") = py::none(), py::arg("bbox") = py::none(),
           py::arg("time") = 0, py::arg("interpolate") = false, py::arg("workers") = py::none(),
           "Loads the chunk models a query would use; returns how many were touched.")
      .def("_rebuild_index", &Collection::rebuild_index)
      .def("_open_dataset", [](Collection& c, py::handle member) {
        Member mm;
        mm.id = pyglue::text_of(member.attr("id"));
        mm.href = pyglue::text_of(member.attr("href"));
        return open_dataset(c, mm);
      }, py::arg("member"))
      .def("_ensure_memory", [](const Collection& c, py::handle n) { ensure_memory(c, pyglue::saturated_int64(n)); },
           py::arg("output_bytes"))
      .def("_resolve_bands", &resolve_bands, py::arg("bands"))
      .def("_resolve_times", [](const Collection& c, py::handle t, py::handle interp) {
        return resolve_times(c, t, pyglue::truth(interp));
      }, py::arg("time"), py::kw_only(), py::arg("interpolate"))
      .def("_timestamp_index", &timestamp_index, py::arg("value"))
      .def("_time_labels", [](const Collection& c, py::handle v, py::handle interp) {
        return time_labels(c, v, pyglue::truth(interp));
      }, py::arg("values"), py::arg("interpolate"))
      .def("_member_indices_for_points", [](const Collection& c, py::handle pts) {
        auto [a, single] = normalize_points(pts);
        (void)single;
        const auto r = route(c, a);
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(r.size()));
        std::copy(r.begin(), r.end(), out.mutable_data());
        return out;
      }, py::arg("points"))
      .def("_output_grid", [](const Collection& c, py::handle b, py::handle res, py::handle shape) {
        const auto g = output_grid(c, four(b, "bbox"), res, shape);
        return py::make_tuple(g.height, g.width, g.xres, g.yres);
      }, py::arg("bbox"), py::arg("resolution"), py::arg("out_shape"))
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Collection& c, py::args) { close_collection(c); });
  cls.def_static("_path_key", [](py::handle p) { return path_key(p); }, py::arg("path"));
  cls.def_static("_same_crs", [](py::handle left, py::handle right) {
    auto text = [](py::handle v, const char* name) -> std::optional<std::string> {
      if (v.is_none()) return std::nullopt;
      if (!PyUnicode_Check(v.ptr())) throw quorlib::TypeError(std::string(name) + " must be a str or None, not " + pyglue::type_name(v));
      return pyglue::utf8(v);
    };
    const auto a = text(left, "left"), b = text(right, "right");
    if (!a || !b) return !a && !b;
    py::gil_scoped_release nogil;
    return cl::same_crs(*a, *b);
  }, py::arg("left"), py::arg("right"));
  cls.def_static("_serialize_href", [](py::handle p, py::handle base) {
    return cl::serialize_href(cl::path_key(path_text(p, "path"), cwd()), cl::path_key(path_text(base, "base"), cwd()));
  }, py::arg("path"), py::arg("base"));
  cls.def_static("_normalize_points", [](py::handle p) {
    auto [a, single] = normalize_points(p);
    return py::make_tuple(a, single);
  }, py::arg("points"));
  cls.def_static("_create_output", &create_output, py::arg("path"), py::arg("shape"));
  pyglue::add_classmethod(cls, "load", py::cpp_function([](py::handle klass, py::handle path, py::kwargs kw) {
    return klass(path, **kw);
  }));
  pyglue::guard_uninitialised(m);
}
