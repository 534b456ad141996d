// quorlib.dataset.dataset: a .qrva container opened for reading (QRVADataset),
// its chunk readers, the shared chunk reader pool and the package's open().
//
// The binding converts arguments and makes one core call per read, with the
// interpreter lock released; the chunk grid, blending and the reader cache
// live in core/dataset.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/checked.hpp"
#include "common/errors.hpp"
#include "raster/time_axis.hpp"
#include "dataset/dataset.hpp"
#include "dataset/open_dataset.hpp"
#include "dataset/time_query.hpp"
#include "format/date_text.hpp"
#include "io/unique_fd.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/datetime.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/hooks.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "zip/byte_source.hpp"
#include "zip/reader.hpp"

namespace py = pybind11;
namespace ds = quorlib::dataset;
namespace rd = quorlib::reader;

namespace quorlib_py::dataset {
namespace {

using Index = std::vector<std::int64_t>;
using pyglue::borrow;

// The cache key of a container: absolute, normalised, case-folded where the
// file system folds case.
std::string source_key(py::handle path) {
  // The path is resolved through Python's own os and os.path, so every spelling Python accepts
  // gives the same key. abspath makes it absolute and collapses ".." but does not follow symbolic
  // links, so a link and its target get two keys. From a working directory /data, "a/../b.qrva"
  // becomes "/data/b.qrva".
  py::object os_path = py::module_::import("os.path");
  py::object p = py::module_::import("os").attr("fspath")(path);
  // os.fspath may hand back bytes for a bytes path. Decoding with fsdecode makes b"x.qrva" and
  // "x.qrva" lead to one key.
  if (PyBytes_Check(p.ptr())) p = py::module_::import("os").attr("fsdecode")(p);
  // normcase changes the text on Windows and returns it unchanged on POSIX systems, which is where
  // the case folding depends on the platform.
  return pyglue::utf8(os_path.attr("normcase")(os_path.attr("abspath")(p)));
}

// ------------------------------------------------------------------ pool

struct ReaderPool {
  // Shared ownership: make_dataset hands this same cache to each dataset opened with the pool, so
  // models loaded through one dataset count against the budget of all of them.
  std::shared_ptr<ds::FieldCache> cache;
};

// Turns the cache's counters into a plain dict, a snapshot taken at the time of the call.
py::dict pool_info(const ReaderPool& p) {
  const ds::CacheInfo i = p.cache->info();
  py::dict d;
  d["resident_bytes"] = i.resident_bytes;
  d["entries"] = i.entries;
  // A cache without a byte limit is reported as 0. Pools built by ChunkReaderPool are created with
  // a limit, so for them this is the number given as cache_limit.
  d["cache_limit"] = i.max_bytes.value_or(0);
  d["loads"] = i.loads;
  d["hits"] = i.hits;
  return d;
}

// -------------------------------------------------------- argument helpers

// A frame or band argument: None (every index), one index or a sequence of
// them (pyglue::index_list_arg).
ds::IndexRequest index_request(py::handle v, const char* what) {
  // None becomes an explicit request for every index, distinct from an empty sequence, which is a
  // list of no indices.
  if (v.is_none()) return ds::IndexRequest::every();
  pyglue::IndexList given = pyglue::index_list_arg(v, what);
  // The scalar flag travels with the values, because 3 and [3] select the same data but differ in
  // the result's shape: a single time index drops the frame axis.
  return ds::IndexRequest::listed(std::move(given.values), given.scalar);
}

// Reads any Python iterable into doubles and insists on exactly n of them. The count is checked
// after the whole iterable has been read, so the message can give the real number: three values
// for a rowcol yield "rowcol must hold 2 numbers, got 3".
std::vector<double> number_list(py::handle v, std::size_t n, const char* what) {
  std::vector<double> out;
  for (py::handle x : py::iter(v)) out.push_back(pyglue::float_value(pyglue::float_param(x, what)));
  if (out.size() != n)
    throw quorlib::ValueError(std::string(what) + " must hold " + std::to_string(n) + " numbers, got " +
                              std::to_string(out.size()));
  return out;
}

// Reads one axis of an entry's bounds. A missing axis and an explicit None both give nullopt and
// are no error at this point; a value that is present must be a pair of integers.
std::optional<ds::Span> bound_of(py::handle bounds, const char* axis, const std::string& label) {
  py::object b = pyglue::get_or_null(bounds, axis);
  if (!b || b.is_none()) return std::nullopt;
  try {
    // number_list accepts any two numbers and integer_span decides whether they form an integer
    // span. When it returns nothing, control falls through to the same error as a failed
    // conversion.
    if (const auto span = ds::integer_span(number_list(b, 2, "bounds"))) return span;
  } catch (const quorlib::Error&) {
  } catch (py::error_already_set& e) {
    // Ordinary Python errors are swallowed here and replaced by the message below, which names the
    // entry and the axis. Other exceptions must go on to the caller and are rethrown.
    if (!pyglue::is_ordinary(e)) throw;
  }
  throw quorlib::ValueError(label + ": '" + axis + "' bounds must be two integers, got " + pyglue::repr_of(b));
}

// Copies the Python meta and manifest records into plain C++ values, so that the core can build
// its chunk grid later without the interpreter lock. Malformed records are reported with the
// manifest entry or axis they belong to.
ds::GridInput grid_input(py::handle meta, py::handle manifest) {
  ds::GridInput g;
  g.frames = pyglue::to_int64(meta.attr("n_frames"), "frames");
  g.height = pyglue::to_int64(meta.attr("height"), "height");
  g.width = pyglue::to_int64(meta.attr("width"), "width");
  py::object ov = manifest.attr("overlap"), tov = manifest.attr("t_overlap");
  // A manifest may carry None for an overlap, which counts as no halo at all, the same as 0.
  g.overlap = ov.is_none() ? 0 : pyglue::to_int64(ov, "manifest overlap");
  g.t_overlap = tov.is_none() ? 0 : pyglue::to_int64(tov, "manifest t_overlap");
  py::object grid = manifest.attr("chunk_grid");
  if (!PyDict_Check(grid.ptr())) throw quorlib::ValueError("manifest chunk_grid must be a mapping");
  // An empty chunk_grid mapping is allowed and leaves g.chunking unset. A mapping that holds
  // something must describe all three axes.
  if (PyDict_Size(grid.ptr()) > 0) {
    std::array<ds::AxisChunking, 3> axes;
    // The order time, y, x fixes the slots of the axes array and matches the [t, y, x] order of
    // the chunk ids. Changing it here would pair axis sizes with the wrong id component.
    const char* names[] = {"time", "y", "x"};
    for (std::size_t a = 0; a < 3; ++a) {
      py::object axis = pyglue::get_or_null(grid, names[a]);
      if (!axis) throw quorlib::ValueError(std::string("manifest chunk_grid has no '") + names[a] + "' axis");
      const std::string what = std::string("manifest chunk_grid '") + names[a] + "'";
      try {
        axes[a].n = pyglue::to_int64(axis.attr("n"), (what + " n").c_str());
        axes[a].regular = pyglue::truth(axis.attr("regular"));
        py::object size = axis.attr("size");
        // A size of None keeps the default of AxisChunking, so an axis can be described by n and
        // regular alone.
        if (!size.is_none()) axes[a].size = pyglue::to_int64(size, (what + " size").c_str());
      } catch (const quorlib::TypeError& e) {
        throw quorlib::ValueError(e.what());  // a malformed container, not a wrong argument
      }
    }
    // Assigned after the loop, so the grid input carries either three fully read axes or no
    // chunking.
    g.chunking = axes;
  }
  std::size_t i = 0;
  for (py::handle entry : manifest.attr("chunks")) {
    // Labels count from 0 in manifest order, so the third entry is reported as "manifest entry 2".
    // The file name joins the label once it has been read, which is why the file check just below
    // uses the shorter form.
    const std::string label = "manifest entry " + std::to_string(i++);
    ds::EntryInput e;
    py::object file = entry.attr("file");
    if (!PyUnicode_Check(file.ptr())) throw quorlib::ValueError(label + ": file must be a text");
    e.file = pyglue::utf8(file);
    const std::string named = label + " ('" + e.file + "')";
    try {
      for (py::handle x : py::iter(entry.attr("id"))) e.id.push_back(pyglue::to_int64(x, "id"));
    } catch (...) {
      throw quorlib::ValueError(named + ": id must hold three integers [t, y, x]");
    }
    py::object bounds = entry.attr("bounds");
    // Checked before the three lookups, so that a bounds value of the wrong kind is reported as
    // such and not as a problem with its 'time' axis.
    if (!PyDict_Check(bounds.ptr())) throw quorlib::ValueError(named + ": bounds must be a mapping");
    e.time = bound_of(bounds, "time", named);
    e.y = bound_of(bounds, "y", named);
    e.x = bound_of(bounds, "x", named);
    g.entries.push_back(std::move(e));
  }
  return g;
}

// Keeps None apart from text: None gives nullopt, anything else goes through text_of.
std::optional<std::string> optional_text(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return pyglue::text_of(v);
}

// Builds the time axis from the container's meta. A container without a time record gives a
// default axis with no values, which is not an error here.
ds::TimeAxis time_axis(py::handle meta) {
  ds::TimeAxis t;
  py::object time = meta.attr("time");
  if (time.is_none()) return t;
  for (py::handle v : time.attr("values")) t.values.push_back(pyglue::text_of(v));
  t.global_start = optional_text(time.attr("global_start"));
  t.global_end = optional_text(time.attr("global_end"));
  // A time record that lacks the calendar attribute is treated exactly like one whose calendar is
  // None, so records without the attribute still open.
  t.calendar = quorlib::raster::calendar_of(optional_text(pyglue::attr_or(time, "calendar", py::none())).value_or(""));
  return t;
}

// The two flags are placed by position, mask first and residuals second. Both are bool, so
// swapping them would still compile and would silently exchange their meaning. Python truthiness
// applies, so 1 and 0 work as well.
rd::ReadOptions read_options(py::handle apply_mask, py::handle add_residuals) {
  return {pyglue::truth(apply_mask), pyglue::truth(add_residuals)};
}

// ----------------------------------------------------------- chunk reader

struct ChunkReader {
  // Keeps the core dataset alive for as long as the reader exists, because extent() looks up the
  // chunk grid through it on each call.
  std::shared_ptr<const ds::Dataset> owner;
  std::size_t index = 0;
  // The reader's own hold on the loaded model. It lets the reader go on working after the cache
  // has dropped the entry; reset() clears it, and the memory can be freed once no other holder is
  // left.
  ds::FieldPtr field;
  std::string mode;
  std::optional<ds::Affine> transform;  // the dataset's

  // The gate to the model: methods that need the values go through here, so after reset() they
  // raise an error and do not dereference a null pointer.
  const rd::ChunkField& loaded() const {
    if (!field) throw quorlib::RuntimeError("chunk reader was reset");
    return *field;
  }
  // Depends on the owner's grid and not on the model, so the extent can still be looked up after
  // reset().
  const ds::ChunkExtent& extent() const { return owner->grid().chunk(index); }
};

// Describes the chunk as a dict. JSON has no tuples, so the parsed result holds lists, and the
// parts that callers expect as tuples are rebuilt below.
py::dict chunk_dataset_meta(const ChunkReader& r) {
  py::dict d = pyglue::from_json(ds::describe_chunk(r.loaded(), r.extent(), r.transform));
  py::list range;  // (min, max) pairs
  // data_range stays a list, but each pair in it becomes a tuple: [[0, 1], [2, 5]] turns into [(0,
  // 1), (2, 5)].
  for (py::handle pair : d["data_range"]) range.append(py::tuple(py::reinterpret_borrow<py::object>(pair)));
  d["data_range"] = range;
  // This holds its own reference to the parsed list, so replacing the dict entry on the next line
  // does not free it while its three parts are being read.
  py::list extent = d["extent"];
  d["extent"] = py::make_tuple(py::tuple(extent[0]), py::tuple(extent[1]), py::tuple(extent[2]));
  return d;
}

// Copies byte flags into a new NumPy bool array, where any nonzero byte becomes True. The loop
// writes flags.size() elements without looking at the shape, so the shape given must multiply out
// to that same count: a 2 by 3 mask needs 6 flags.
py::array_t<bool> bool_array(const std::vector<std::uint8_t>& flags, std::vector<py::ssize_t> shape) {
  py::array_t<bool> a(shape);
  auto* out = a.mutable_data();
  for (std::size_t i = 0; i < flags.size(); ++i) out[i] = flags[i] != 0;
  return a;
}

// Converts a Python frame argument to an index in the chunk's own frames. The argument is called
// local_t in messages, matching the keyword of the methods that use it.
std::int64_t local_frame(const rd::ChunkField& f, py::handle t) {
  return ds::local_frame(f, pyglue::index_arg(t, "local_t"));
}

// ------------------------------------------------------------- the dataset

struct Dataset {
  // Created as the last step of make_dataset and kept after close_dataset, which closes the core
  // without destroying it.
  std::unique_ptr<ds::OpenDataset> core;
  py::object container, meta, manifest, reader_pool, decoder_pool;

  // Access to the core for calls that need it. Methods that call this first may use d.core
  // directly afterwards, as chunk_reader does.
  ds::OpenDataset& open() const {
    if (!core) throw quorlib::RuntimeError("dataset is closed");
    return *core;
  }
  // A core that was never set and a core that has been closed both count as closed, so this can be
  // asked at any time without raising.
  bool closed() const { return !core || core->closed(); }
};

// Reads the six coefficients by attribute name, so any object with a to f works. None means that
// the dataset has no transform.
std::optional<ds::Affine> affine_of(py::handle t) {
  if (t.is_none()) return std::nullopt;
  const auto v = [&](const char* k) { return pyglue::float_value(t.attr(k)); };
  return ds::Affine{v("a"), v("b"), v("c"), v("d"), v("e"), v("f")};
}

// Opens a container in two stages. The Python Container reads the records first, then the core
// gets a duplicate of its file descriptor and reads the chunks through that. All Python objects
// are converted before the interpreter lock is released for the second stage.
std::unique_ptr<Dataset> make_dataset(py::object path, py::object mode, py::object max_cached, py::object decoder_pool,
                                      py::object reader_pool) {
  auto d = std::make_unique<Dataset>();
  ds::OpenDataset::Options options;
  options.mode = pyglue::text_param(mode, "mode");
  ds::missing_decoder(options.mode);  // an unknown mode is refused before the file is opened
  if (!max_cached.is_none())
    options.max_cached_readers =
        static_cast<std::size_t>(pyglue::to_int64(max_cached, "max_cached_readers", 1, 1 << 20));
  const std::string fs_path = pyglue::fspath(path, "path");
  // The same key function serves invalidate_source on the pool, and that is what lets a path given
  // there find the models loaded by this dataset. fs_path, by contrast, goes to the file source.
  std::string source = source_key(path);
  if (!reader_pool.is_none()) {
    if (!py::isinstance<ReaderPool>(reader_pool))
      throw quorlib::TypeError("reader_pool must be a ChunkReaderPool, not " + pyglue::type_name(reader_pool));
    options.pool = reader_pool.cast<ReaderPool&>().cache;
  }
  // Both Python objects are kept on the dataset so that they live at least as long as it does. The
  // decoder pool is used in this binding only to add its figures to cache_info.
  d->reader_pool = reader_pool;
  d->decoder_pool = decoder_pool;
  d->container = pyglue::ModuleHook("quorlib.format.container", "Container").get()(path);
  // The container is open from this point on, so any failure below, including a malformed
  // manifest, has to close it before the error leaves.
  try {
    d->meta = d->container.attr("meta");
    d->manifest = d->container.attr("manifest");
    ds::DatasetSpec spec;
    spec.grid = grid_input(d->meta, d->manifest);
    spec.bands = pyglue::to_int64(d->meta.attr("n_bands"), "bands");
    spec.use_log = pyglue::truth(d->meta.attr("use_log"));
    spec.time = time_axis(d->meta);
    options.transform = affine_of(d->meta.attr("transform"));
    // A crs is passed to the core only when it is text. The Python property crs reads the meta
    // record directly and so still returns a value of another kind.
    if (const py::object crs = d->meta.attr("crs"); PyUnicode_Check(crs.ptr())) options.crs = pyglue::utf8(crs);
    // The chunks are read from the file the records came from: the path is
    // opened once, so a container replaced meanwhile is never mixed in.
    quorlib::io::UniqueFd fd(pyglue::to_int<int>(d->container.attr("_duplicate_fd")(), "file descriptor"));
    // Building the archive and the core needs no Python objects, so other threads may run
    // meanwhile. No Python call may be added below this line inside the block.
    py::gil_scoped_release nogil;
    auto archive = std::make_unique<quorlib::zip::ZipReader>(
        std::make_unique<quorlib::zip::FileSource>(std::move(fd), fs_path));
    d->core = std::make_unique<ds::OpenDataset>(std::move(archive), std::move(spec), std::move(source),
                                                std::move(options));
  } catch (...) {
    // Leaving the try block has already destroyed the lock release above, so the interpreter lock
    // is held again here and calling a Python method is allowed.
    d->container.attr("close")();
    throw;
  }
  return d;
}

// Closes the core first and the Python container second. A second call returns at once, so an
// explicit close() inside a with block does no harm when the block ends.
void close_dataset(Dataset& d) {
  if (d.closed()) return;
  {
    py::gil_scoped_release nogil;
    // The lock is released only for this call and is taken back at the end of the inner scope,
    // because the container's close() below is a Python call.
    d.core->close();
  }
  if (d.container) d.container.attr("close")();
}

// Accepts a manifest entry with an id attribute or a bare sequence such as (0, 2, 1), so both
// entries and the keys of ChunkReaderMap can be used.
ds::ChunkId entry_id(py::handle entry) {
  py::object id = pyglue::has_attr(entry, "id") ? entry.attr("id") : py::reinterpret_borrow<py::object>(entry);
  ds::ChunkId key{};
  std::size_t n = 0;
  for (py::handle x : py::iter(id)) {
    // Checked before the write, since key has room for three values: a fourth element raises here
    // and never reaches key[3]. Too few elements are caught after the loop. Both are KeyErrors, as
    // for any other id that cannot be found.
    if (n >= 3) throw quorlib::KeyError("chunk id must hold three integers");
    key[n++] = pyglue::to_int64(x, "chunk id");
  }
  if (n != 3) throw quorlib::KeyError("chunk id must hold three integers");
  return key;
}

// Puts a reader together from a field that is already loaded. The mode and the transform are taken
// from the dataset at this moment, and the shared core handle is what ties the reader's lifetime
// to the core.
ChunkReader make_reader(const Dataset& d, std::size_t chunk, ds::FieldPtr field) {
  return ChunkReader{d.core->shared(), chunk, std::move(field), d.core->mode(), affine_of(d.meta.attr("transform"))};
}

ChunkReader chunk_reader(const Dataset& d, py::handle entry) {
  // The id is resolved while the interpreter lock is held, because entry_id walks a Python object.
  // Only the load that follows runs without it.
  const std::size_t chunk = d.open().chunk_of(entry_id(entry));
  ds::FieldPtr f;
  {
    py::gil_scoped_release nogil;
    f = d.core->field(chunk);
  }
  return make_reader(d, chunk, std::move(f));
}

// N numbers, or none for None.
template <std::size_t N>
std::optional<std::array<double, N>> numbers(py::handle v, const char* what) {
  if (v.is_none()) return std::nullopt;
  const auto n = number_list(v, N, what);
  std::array<double, N> out{};
  std::copy(n.begin(), n.end(), out.begin());
  return out;
}

// A new float32 array of `shape`, filled by `read` with the interpreter lock released.
template <class Read>
py::array_t<float> read_into(std::initializer_list<std::size_t> shape, Read&& read) {
  py::array_t<float> out = pyglue::float_array(shape);
  {
    // The span is taken from the array before the lock is released, since that step touches a
    // Python object. The callable then sees only raw memory and must not call Python itself.
    const std::span<float> o = pyglue::float_span(out);
    py::gil_scoped_release nogil;
    read(o);
  }
  return out;
}

// Runs a finished window plan. The output axes are frames, rows, columns and bands, in that order,
// and the core fills the buffer directly with no copy in between.
py::array read_window(const ds::OpenDataset& core, const ds::WindowPlan& p, py::handle apply_mask,
                      py::handle add_residuals) {
  const rd::ReadOptions opts = read_options(apply_mask, add_residuals);
  py::array_t<float> out = read_into({p.frames.size(), static_cast<std::size_t>(p.y.size()),
                                      static_cast<std::size_t>(p.x.size()), p.bands.size()},
                                     [&](std::span<float> o) { core.read(p, opts, o); });
  // Indexing with 0 drops the frame axis, so one frame of 10 by 20 pixels and 3 bands goes from
  // (1, 10, 20, 3) to (10, 20, 3).
  if (p.one_frame) return out[py::int_(0)];
  return out;
}

// Converts the arguments, lets the core plan the read and passes the plan to read_window.
// time_name is the keyword the caller used, so an error about a bad index names the right
// argument.
py::array read_frames(const Dataset& d, py::handle time, py::handle bands, py::handle window, py::handle apply_mask,
                      py::handle add_residuals, const char* time_name) {
  const ds::OpenDataset& core = d.open();
  core.decoding();
  const auto w = numbers<4>(window, "window (col_off, row_off, width, height)");
  const ds::IndexRequest b = index_request(bands, "bands");
  const ds::IndexRequest t = index_request(time, time_name);
  return read_window(core, core.plan_read(t, time_name, b, w), apply_mask, add_residuals);
}

// Reads one pixel through all planned frames, giving (frames, bands). Planning happens with the
// interpreter lock held, and only the read inside read_into runs without it.
py::array series(const Dataset& d, py::handle rowcol, py::handle bands, py::handle apply_mask,
                 py::handle add_residuals) {
  const ds::OpenDataset& core = d.open();
  core.decoding();
  const auto rc = number_list(rowcol, 2, "rowcol");
  const ds::SeriesPlan p = core.plan_series({rc[0], rc[1]}, index_request(bands, "bands"));
  const rd::ReadOptions opts = read_options(apply_mask, add_residuals);
  return read_into({p.frames.size(), p.bands.size()}, [&](std::span<float> o) { core.read(p, opts, o); });
}

// (aware ones in UTC, naive ones taken as UTC), a date (at midnight), a
// numpy datetime64, a date-time text, or a normalised time (any other real).
ds::TimeEntry time_entry(py::handle v) {
  // Integers are tested first because they are also real numbers: 3 must mean frame 3, while 3.0
  // can reach the last branch and be taken as a normalised time.
  if (const auto i = pyglue::as_index(v, "time")) return ds::TimeEntry::frame(*i);
  if (PyUnicode_Check(v.ptr())) return ds::TimeEntry::date_text(pyglue::utf8(v));
  // Aware datetimes are handled apart because they have to be converted to UTC. Naive ones fall
  // through to the date branch further down, since datetime is a subclass of date.
  if (pyglue::is_datetime(v) && pyglue::is_aware(v))
    return ds::TimeEntry::instant(pyglue::comparable_datetimes({v}, {"time"}).front().to_microseconds());
  const py::module_ np = py::module_::import("numpy");
  if (pyglue::is_instance(v, np.attr("datetime64"))) {
    // NumPy stores NaT as the smallest int64, so without this test it would pass as an extremely
    // early instant.
    if (pyglue::truth(np.attr("isnat")(v))) throw quorlib::ValueError("time NaT is not an instant");
    // NumPy counts microseconds from 1970, while DateTime has its own zero point. Adding the
    // DateTime value of 1970-01-01 moves a NumPy count onto the scale used by the other branches.
    // datetime64("1970-01-02") gives a NumPy count of 86400000000, which is added to this
    // constant.
    static const std::int64_t epoch = quorlib::dates::DateTime{1970, 1, 1}.to_microseconds();
    const py::object us = v.attr("astype")("datetime64[us]").attr("astype")("int64");
    return ds::TimeEntry::instant(epoch + pyglue::saturated_int64(us));
  }
  const py::module_ datetime = py::module_::import("datetime");
  if (pyglue::is_instance(v, datetime.attr("date")))
    return ds::TimeEntry::instant(pyglue::date_arg(v, "time")->to_microseconds());
  // Python's bool is a kind of int and therefore also a Real, so it is excluded here to keep True
  // from being read as the normalised time 1.0.
  if (!PyBool_Check(v.ptr()) && pyglue::is_instance(v, py::module_::import("numbers").attr("Real")))
    return ds::TimeEntry::normalised(pyglue::float_value(v));
  throw quorlib::TypeError("time entries of an interpolating query are frame indices, date-times, date-time texts or "
                           "normalised times, not " + pyglue::type_name(v));
}

// What a query asks for in time. Interpolating: None = every frame; a
// list, tuple or array = its entries; anything else = one entry.
ds::TimeRequest time_request(py::handle time, bool interpolate) {
  ds::TimeRequest r;
  r.interpolate = interpolate;
  // Without interpolation only frame indices are meaningful, so the request goes through
  // index_request and the entry list stays unused.
  if (!interpolate) {
    r.indices = index_request(time, "time");
    return r;
  }
  if (time.is_none()) return r;
  // Tells a given time from None. An empty list therefore asks for no times at all, not for every
  // frame.
  r.all = false;
  const py::object ndarray = py::module_::import("numpy").attr("ndarray");
  const bool array = pyglue::is_instance(time, ndarray);
  // A NumPy array without dimensions cannot be iterated. Indexing it with an empty tuple takes out
  // its single value, which is then treated like a plain scalar.
  if (array && pyglue::to_int64(time.attr("ndim"), "time") == 0) {
    r.scalar = true;
    r.entries.push_back(time_entry(time[py::tuple()]));
  } else if (!array && !PyList_Check(time.ptr()) && !PyTuple_Check(time.ptr())) {
    r.scalar = true;
    r.entries.push_back(time_entry(time));
  } else {
    for (py::handle v : py::iter(time)) r.entries.push_back(time_entry(v));
  }
  return r;
}

// World points: (k, 2) x, y, or one (x, y) pair (`one_point`).
std::vector<double> world_points(py::handle points, bool* one_point, const char* refusal) {
  // The points are converted to a double array, and its shape is passed on separately, so that the
  // core can tell one (x, y) pair from a list of points and refuse other shapes with the caller's
  // message.
  const auto pts = pyglue::as_array<double>(points, "points");
  const std::vector<std::int64_t> shape(pts.shape(), pts.shape() + pts.ndim());
  return ds::world_points({pts.data(), static_cast<std::size_t>(pts.size())}, shape, one_point, refusal);
}

// Plans and runs a point query. The core fills an array of points by times by bands, and axes that
// the caller asked for as a single value are dropped afterwards.
py::array query(const Dataset& d, py::handle points, py::handle time, py::handle bands, py::handle interpolate) {
  const ds::OpenDataset& core = d.open();
  core.decoding();
  bool one_point = false;
  const std::vector<double> pts = world_points(points, &one_point, "points must be (k, 2) world x, y or one (x, y) pair");
  const ds::IndexRequest b = index_request(bands, "bands");
  const ds::QueryPlan q = core.plan_query(pts, one_point, time_request(time, pyglue::truth(interpolate)), b);
  py::object result =
      read_into({q.places.rows.size(), q.times(), q.bands.size()}, [&](std::span<float> o) { core.read(q, o); });
  // The time axis goes first, while it is still axis 1. For one point, one time and 4 bands the
  // shape goes from (1, 1, 4) to (1, 4) and then to (4). In the reverse order, [:, 0] would cut
  // into the bands.
  if (q.one_time) result = result[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
  if (q.one_point) result = result[py::int_(0)];
  return result;
}

// Loads models ahead of a later read. When points are given they decide which chunks are needed,
// and bbox is looked at only without them.
std::size_t prefetch(const Dataset& d, py::handle points, py::handle bbox, py::handle time, py::handle interpolate) {
  const ds::OpenDataset& core = d.open();
  core.decoding();
  ds::PrefetchRequest r;
  // A time of None leaves r.time unset. That differs from the Python default of 0, which asks for
  // frame 0.
  if (!time.is_none()) r.time = time_request(time, pyglue::truth(interpolate));
  if (!points.is_none())
    r.points = world_points(points, nullptr, "points must be (k, 2) world x, y");
  else if (!bbox.is_none())
    r.bbox = numbers<4>(bbox, "bbox (west, south, east, north)");
  // All arguments have been turned into C++ values by now, so the loading itself can run while
  // other Python threads work.
  py::gil_scoped_release nogil;
  return core.prefetch(r);
}

// Reads part of one frame chosen by a window, box or pixel. The locations are all handed to the
// core, which plans from them; for time, an index takes precedence over a normalised time.
py::array extract(const Dataset& d, py::handle window, py::handle bbox, py::handle rowcol, py::handle latlng,
                  py::handle bands, py::handle t_idx, py::handle t_norm) {
  const ds::OpenDataset& core = d.open();
  core.decoding();
  ds::ExtractRequest r;
  if (!t_idx.is_none())
    r.t_idx = index_request(t_idx, "t_idx");
  else if (!t_norm.is_none())
    r.t_norm = pyglue::float_value(pyglue::float_param(t_norm, "t_norm"));
  r.window = numbers<4>(window, "window (col_off, row_off, width, height)");
  r.bbox = numbers<4>(bbox, "bbox (west, south, east, north)");
  r.rowcol = numbers<2>(rowcol, "rowcol");
  r.latlng = numbers<2>(latlng, "latlng");
  const ds::WindowPlan p = core.plan_extract(r, index_request(bands, "bands"));
  // This path has no switches for masks and residuals, so both are always applied, as with the
  // defaults of read().
  return read_window(core, p, py::bool_(true), py::bool_(true));
}

// Reports this dataset's own use of the cache, plus its entry limit when one exists and the
// figures of the decoder pool when it offers any.
py::dict cache_info(const Dataset& d) {
  const ds::OpenDataset& core = d.open();
  py::dict out;
  const auto [n, bytes] = core.usage();
  out["entries"] = n;
  out["estimated_resident_bytes"] = bytes;
  const ds::CacheInfo i = core.cache().info();
  // The key is left out when the cache has no limit on entries, so callers must not rely on it
  // being there.
  if (i.max_entries) out["max_cached_readers"] = *i.max_entries;
  // Only the presence of a cache_info method is tested, so any object with one can serve as the
  // decoder pool here.
  if (!d.decoder_pool.is_none() && pyglue::has_attr(d.decoder_pool, "cache_info"))
    out["decoder_pool"] = d.decoder_pool.attr("cache_info")();
  return out;
}

// ----------------------------------------------------- _chunk_readers view

struct ReaderMap {
  Dataset* owner;  // kept alive by the Python reference below
  // The Python reference to the dataset that makes the raw owner pointer valid. A map kept by the
  // user therefore keeps its dataset alive too.
  py::object keep;
};

py::tuple id_tuple(const ds::ChunkId& id) { return py::make_tuple(id[0], id[1], id[2]); }

// Finds the chunk index for a key, or nothing when the dataset is closed or the key is malformed
// or unknown. That makes "x" in readers answer False, as a dict would, where a raised error would
// surprise the caller.
std::optional<std::size_t> map_chunk(const ReaderMap& m, py::handle key) {
  if (m.owner->closed()) return std::nullopt;
  try {
    return m.owner->core->chunk_of(entry_id(key));
  } catch (const quorlib::Error&) {
    return std::nullopt;
  } catch (py::error_already_set& e) {
    if (!pyglue::is_ordinary(e)) throw;
    return std::nullopt;
  }
}

// Returns a new list of the ids resident right now. Because it is a snapshot, the other methods
// can remove entries while walking through it.
py::list map_keys(const ReaderMap& m) {
  py::list out;
  if (m.owner->closed()) return out;
  for (const ds::ChunkId& id : m.owner->core->resident_ids()) out.append(id_tuple(id));
  return out;
}

// The common path of lookup, pop and delete. It only finds models that are already resident and
// does not load missing ones; remove also takes the entry out of the cache. The ChunkReader is
// built anew on each call, so two lookups of one key give two reader objects over the loaded
// model.
py::object map_get(const ReaderMap& m, py::handle key, py::object fallback, bool remove) {
  const auto chunk = map_chunk(m, key);
  if (!chunk) return fallback;
  ds::FieldPtr f = m.owner->core->resident(*chunk, remove);
  if (!f) return fallback;
  return py::cast(make_reader(*m.owner, *chunk, std::move(f)));
}

void register_reader_pool(py::module_& m) {
  py::class_<ReaderPool>(m, "ChunkReaderPool",
                         "A byte-budgeted cache of loaded chunk models shared by the datasets of a collection.")
      .def(py::init([](py::handle limit) {
             const std::int64_t n = pyglue::to_int64(limit, "cache_limit", 1);
             // No limit is set on the number of entries, only on the bytes, so how many models fit
             // depends on their sizes.
             return ReaderPool{ds::make_field_cache({std::nullopt, static_cast<std::size_t>(n)})};
           }),
           py::arg("cache_limit"))
      .def("info", &pool_info, "Resident bytes, entries, the byte budget and load counters.")
      .def(
          "invalidate_source",
          [](ReaderPool& p, py::handle path) {
            // The key is worked out before the lock is released because source_key calls into
            // Python.
            const std::string key = source_key(path);
            py::gil_scoped_release nogil;
            return p.cache->erase_source(key);
          },
          py::arg("path"), "Forgets every model loaded from that container; returns how many were resident.")
      .def("close", [](ReaderPool& p) { p.cache->clear(); }, "Releases every model (may be called again).");
}

// The masks, corrections and values of a loaded chunk reader.
void register_chunk_reads(py::class_<ChunkReader>& cls) {
  cls.def(
          "get_mask",
          [](const ChunkReader& r, py::handle t) -> py::object {
            const auto& f = r.loaded();
            // A chunk without a mask answers None rather than an array of one value, so callers
            // can tell the two cases apart.
            if (!f.has_mask()) return py::none();
            return bool_array(f.mask_window(local_frame(f, t), rd::Window{0, f.height(), 0, f.width()}),
                              {f.height(), f.width()});
          },
          py::arg("local_t"))
      .def(
          "get_mask_decimated",
          [](const ChunkReader& r, py::handle t, py::handle rows, py::handle cols) -> py::object {
            const auto& f = r.loaded();
            if (!f.has_mask()) return py::none();
            const Index rr = pyglue::int64_vector(rows, "local_rows"), cc = pyglue::int64_vector(cols, "local_cols");
            // The rows and columns are combined as a grid, not paired up: 3 rows and 4 columns
            // give a (3, 4) array of 12 flags.
            return bool_array(f.mask_points(local_frame(f, t), rr, cc),
                              {static_cast<py::ssize_t>(rr.size()), static_cast<py::ssize_t>(cc.size())});
          },
          py::arg("local_t"), py::arg("local_rows"), py::arg("local_cols"))
      .def(
          "get_pixel_mask_series",
          [](const ChunkReader& r, py::handle row, py::handle col) {
            const auto& f = r.loaded();
            return bool_array(f.pixel_mask_series(pyglue::to_int64(row, "row"), pyglue::to_int64(col, "col")),
                              {f.frames()});
          },
          py::arg("row"), py::arg("col"))
      .def(
          "get_residual",
          [](const ChunkReader& r, py::handle t) -> py::object {
            const auto& f = r.loaded();
            if (!f.has_residuals()) return py::none();
            // The core returns one flat run of values, copied below into an array shaped rows,
            // columns, bands.
            const auto frame = f.residual_frame(local_frame(f, t));
            py::array_t<float> a({f.height(), f.width(), f.bands()});
            std::copy(frame.begin(), frame.end(), a.mutable_data());
            return a;
          },
          py::arg("local_t"))
      .def(
          "reconstruct_pixel_series",
          [](const ChunkReader& r, py::handle row, py::handle col, py::handle apply_mask, py::handle add_residuals) {
            const auto& f = r.loaded();
            const auto opts = read_options(apply_mask, add_residuals);
            const std::int64_t rr = pyglue::to_int64(row, "row"), cc = pyglue::to_int64(col, "col");
            std::vector<float> v;
            {
              // Only the reconstruction runs without the lock. The result array is created after
              // this block, since making a NumPy array needs the interpreter.
              py::gil_scoped_release nogil;
              v = f.pixel_series(rr, cc, opts);
            }
            py::array_t<float> a({f.frames(), f.bands()});
            std::copy(v.begin(), v.end(), a.mutable_data());
            return a;
          },
          py::kw_only(), py::arg("row"), py::arg("col"), py::arg("apply_mask") = true, py::arg("add_residuals") = true)
      .def(
          "read_window",
          [](const ChunkReader& r, py::handle frames, py::handle window, py::handle bands, py::handle apply_mask,
             py::handle add_residuals) {
            const auto& f = r.loaded();
            // This window is (y0, y1, x0, x1) in the chunk's local grid, unlike the dataset's
            // (col_off, row_off, width, height). Rows 2 to 4 and columns 10 to 13 are written (2,
            // 5, 10, 14) here, whereas the dataset's form of such a block would be (10, 2, 4, 3).
            const auto w = numbers<4>(window, "window (y0, y1, x0, x1)");
            const ds::ChunkWindow p = ds::plan_chunk_window(f, index_request(frames, "frames"), w,
                                                            index_request(bands, "bands"));
            const auto opts = read_options(apply_mask, add_residuals);
            return read_into({p.frames.size(), static_cast<std::size_t>(p.window.rows()),
                              static_cast<std::size_t>(p.window.cols()), p.bands.size()},
                             [&](std::span<float> o) { f.read_window(p.frames, p.window, p.bands, opts, o); });
          },
          py::arg("frames") = py::none(), py::arg("window") = py::none(), py::arg("bands") = py::none(),
          py::kw_only(), py::arg("apply_mask") = true, py::arg("add_residuals") = true,
          "Values of the trained grid: (frames, rows, cols, bands) in physical units; window is (y0, y1, x0, x1).")
      .def("reset", [](ChunkReader& r) { r.field.reset(); }, "Releases this reader's hold on the loaded model.");
}

void register_chunk_reader(py::module_& m) {
  py::class_<ChunkReader> cls(m, "ChunkReader",
                          "One chunk of a dataset, loaded: it answers in its own trained grid and frames (halo "
                          "included), local index 0 being the first row, column and frame of that span.");
  cls.def_readonly("mode", &ChunkReader::mode)
      .def_property_readonly("backend", [](const ChunkReader&) { return "native"; })
      .def_property_readonly("device", [](const ChunkReader&) { return "cpu"; })
      .def_property_readonly("loaded", [](const ChunkReader& r) { return static_cast<bool>(r.field); })
      .def_property_readonly("dataset_meta", &chunk_dataset_meta)
      .def_property_readonly("model_config", [](const ChunkReader& r) { return pyglue::from_json(r.loaded().model_config()); })
      .def_property_readonly("chunk_meta", [](const ChunkReader& r) { return pyglue::from_json(r.loaded().chunk_meta()); })
      .def_property_readonly("has_residuals", [](const ChunkReader& r) { return r.loaded().has_residuals(); })
      .def_property_readonly("resident_bytes", [](const ChunkReader& r) { return r.loaded().resident_bytes(); })
      .def_property_readonly("model",
                             [](const ChunkReader& r) -> py::object {
                               // Builds a new Python FieldDecoder on each access and copies the
                               // weights into it, so changes made to the returned object do not
                               // reach the native model. Callers who need it repeatedly should
                               // keep the result.
                               const auto& f = r.loaded();
                               py::object decoder_type =
                                   py::module_::import("quorlib.reader.field_decoder").attr("FieldDecoder");
                               py::object dec = decoder_type(pyglue::from_json(f.model_config()), py::arg("device") = "cpu");
                               const auto w = f.weights();
                               py::array_t<float> flat(static_cast<py::ssize_t>(w.size()));
                               std::copy(w.begin(), w.end(), flat.mutable_data());
                               dec.attr("load_weights")(flat);
                               return dec;
                             })
      .def_property_readonly("mask_vol",
                             [](const ChunkReader& r) -> py::object {
                               const auto& f = r.loaded();
                               if (!f.has_mask()) return py::none();
                               // The first axis is mask_frames(), not frames(), so that the shape
                               // follows the size of the mask volume itself.
                               return bool_array(f.mask_volume(), {f.mask_frames(), f.height(), f.width()});
                             });
  register_chunk_reads(cls);
}

void register_reader_map(py::module_& m) {
  py::class_<ReaderMap>(m, "ChunkReaderMap", "The dataset's resident chunk readers, keyed by tuple(entry.id).")
      .def("__len__", [](const ReaderMap& mp) { return py::len(map_keys(mp)); })
      .def("__iter__", [](const ReaderMap& mp) { return py::iter(map_keys(mp)); })
      .def("keys", &map_keys)
      .def("__contains__", [](const ReaderMap& mp, py::handle k) { return !map_get(mp, k, py::none(), false).is_none(); })
      .def("__getitem__",
           [](const ReaderMap& mp, py::handle k) {
             py::object r = map_get(mp, k, py::none(), false);
             if (r.is_none()) throw py::key_error(pyglue::repr_of(k));
             return r;
           })
      .def("get", [](const ReaderMap& mp, py::handle k, py::object d) { return map_get(mp, k, d, false); },
           py::arg("key"), py::arg("default") = py::none())
      .def("pop",
           [](const ReaderMap& mp, py::handle k, py::args rest) {
             // The count in the message includes the key, as in Python's own dict.pop, so rest may
             // hold one default at most.
             if (rest.size() > 1) throw quorlib::TypeError("pop expected at most 2 arguments");
             py::object r = map_get(mp, k, py::none(), true);
             if (r.is_none()) {
               // A default is recognised by its presence and not by its value, so pop(key, None)
               // returns None while pop(key) raises KeyError.
               if (rest.size() == 1) return py::reinterpret_borrow<py::object>(rest[0]);
               throw py::key_error(pyglue::repr_of(k));
             }
             return r;
           })
      .def("__delitem__",
           [](const ReaderMap& mp, py::handle k) {
             if (map_get(mp, k, py::none(), true).is_none()) throw py::key_error(pyglue::repr_of(k));
           })
      .def("values",
           [](const ReaderMap& mp) {
             py::list out;
             for (py::handle k : map_keys(mp)) out.append(map_get(mp, k, py::none(), false));
             return out;
           })
      .def("items",
           [](const ReaderMap& mp) {
             py::list out;
             for (py::handle k : map_keys(mp)) out.append(py::make_tuple(k, map_get(mp, k, py::none(), false)));
             return out;
           })
      .def("clear", [](const ReaderMap& mp) {
        // Walks a snapshot of the keys and removes each one, discarding the readers that come
        // back. Readers already handed out keep their models.
        for (py::handle k : map_keys(mp)) map_get(mp, k, py::none(), true);
      });
}

void register_dataset(py::module_& m) {
  py::class_<Dataset> cls(m, "QRVADataset", "A .qrva container opened for reading, one chunk or a grid of chunks.");
  cls.def(py::init(&make_dataset), py::arg("path"), py::kw_only(), py::arg("mode") = "native_cpu",
          py::arg("max_cached_readers") = py::none(), py::arg("decoder_pool") = py::none(),
          py::arg("reader_pool") = py::none())
      .def_property_readonly("mode", [](const Dataset& d) { return d.open().mode(); })
      .def_readonly("manifest", &Dataset::manifest)
      .def_readonly("_container", &Dataset::container)
      .def_readonly("_meta", &Dataset::meta)
      .def_property_readonly("closed", [](const Dataset& d) { return d.closed(); })
      .def_property_readonly("height", [](const Dataset& d) { return d.meta.attr("height"); })
      .def_property_readonly("width", [](const Dataset& d) { return d.meta.attr("width"); })
      .def_property_readonly("n_bands", [](const Dataset& d) { return d.meta.attr("n_bands"); })
      .def_property_readonly("n_frames", [](const Dataset& d) { return d.meta.attr("n_frames"); })
      .def_property_readonly("n_timestamps", [](const Dataset& d) { return d.meta.attr("n_frames"); })
      .def_property_readonly("shape", [](const Dataset& d) { return py::tuple(d.meta.attr("shape")); })
      .def_property_readonly("timestamps",
                             [](const Dataset& d) -> py::object {
                               py::object t = d.meta.attr("time");
                               // A container without a time record gives an empty list, so callers
                               // can iterate without testing for None.
                               return t.is_none() ? py::list() : py::list(t.attr("values"));
                             })
      .def_property_readonly("band_names",
                             [](const Dataset& d) {
                               py::list out;
                               for (py::handle b : d.meta.attr("bands")) out.append(b.attr("name"));
                               return out;
                             })
      .def_property_readonly("crs", [](const Dataset& d) { return d.meta.attr("crs"); })
      .def_property_readonly("transform", [](const Dataset& d) { return d.meta.attr("transform"); })
      .def(
          "read",
          [](const Dataset& d, py::object time, py::object t, py::object bands, py::object window,
             py::object apply_mask, py::object add_residuals) {
            // t is a second name for time. Only None counts as not given, so t=0 together with
            // time=0 is refused although both agree.
            if (!time.is_none() && !t.is_none()) throw quorlib::TypeError("read takes time= or t=, not both");
            return read_frames(d, time.is_none() ? t : time, bands, window, apply_mask, add_residuals,
                               time.is_none() && !t.is_none() ? "t" : "time");
          },
          py::kw_only(), py::arg("time") = py::none(), py::arg("t") = py::none(), py::arg("bands") = py::none(),
          py::arg("window") = py::none(), py::arg("apply_mask") = true, py::arg("add_residuals") = true,
          "Frames in physical units, bands last: (H, W, B) for one time index, (n, H, W, B) for a list or None "
          "(every frame). window is (col_off, row_off, width, height); masked pixels are NaN.")
      .def("series", &series, py::kw_only(), py::arg("rowcol"), py::arg("bands") = py::none(),
           py::arg("apply_mask") = true, py::arg("add_residuals") = true,
           "The pixel (row, col) at every frame: (T, bands).")
      .def("_extract", &extract, py::kw_only(), py::arg("window") = py::none(), py::arg("bbox") = py::none(),
           py::arg("rowcol") = py::none(), py::arg("latlng") = py::none(), py::arg("bands") = py::none(),
           py::arg("t_idx") = py::none(), py::arg("t_norm") = py::none(),
           "(height, width, bands) of one frame over a window, a world bbox (west, south, east, north) or one pixel.")
      .def("query", &query, py::kw_only(), py::arg("points"), py::arg("time") = py::none(),
           py::arg("bands") = py::none(), py::arg("interpolate") = false,
           "Values at world points (k, 2) of x, y in the dataset's CRS: (k, T, B), or (k, B) for one time index "
           "(one point drops the k axis), each the value of the pixel containing the point. time selects frame indices "
           "(None: every frame); with interpolate=True its entries may also be instants (datetime, date, "
           "datetime64), date-time texts or normalised times (floats over the dataset's global date range), each "
           "the linear blend in time of the two frames around it.")
      .def("prefetch", &prefetch, py::kw_only(), py::arg("points") = py::none(), py::arg("bbox") = py::none(),
           py::arg("time") = 0, py::arg("interpolate") = false,
           "Loads the chunk models that points or a world bbox need at the given time; returns how many.")
      .def("_chunk_reader", &chunk_reader, py::arg("entry"), "The loaded chunk reader of a manifest entry.")
      .def_property_readonly("_chunk_readers",
                             [](py::object self) {
                               // The map gets both a raw pointer to the dataset and the Python
                               // object itself, and the second is what keeps the first valid.
                               return ReaderMap{&self.cast<Dataset&>(), self};
                             })
      .def("chunk_reader_cache_info", &cache_info)
      .def(
          "set_max_cached_readers",
          [](Dataset& d, py::handle n) -> std::size_t {
            const std::int64_t v = pyglue::to_int64(n, "max_cached_readers", 1, 256);
            return d.open().set_max_cached_readers(v);
          },
          py::arg("n"), "New reader limit; returns how many resident models were released.")
      .def("close", &close_dataset, "Releases the container and, unless they live in a shared pool, the models.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Dataset& d, py::args) { close_dataset(d); });
}

void register_functions(py::module_& m) {
  m.def(
      "_feather_1d",
      [](py::handle pos, py::handle core_lo, py::handle core_hi, py::handle ext_lo, py::handle ext_hi) {
        // The positions and spans are all coordinates along the same axis, and the result has one
        // weight for each position in the order given.
        const Index p = pyglue::int64_vector(pos, "positions");
        const auto w = quorlib::dataset::feather_1d(p, pyglue::to_int64(core_lo, "core_lo"),
                                                    pyglue::to_int64(core_hi, "core_hi"),
                                                    pyglue::to_int64(ext_lo, "ext_lo"), pyglue::to_int64(ext_hi, "ext_hi"));
        py::array_t<double> out(static_cast<py::ssize_t>(w.size()));
        std::copy(w.begin(), w.end(), out.mutable_data());
        return out;
      },
      py::arg("pos_global"), py::arg("core_lo"), py::arg("core_hi"), py::arg("ext_lo"), py::arg("ext_hi"),
      "Blending weights along one axis: 1 in the core span, falling linearly across the halo, 0 outside the "
      "extended span.");
  m.def(
      "open",
      [](py::object path, py::object mode, py::kwargs kwargs) {
        // The class is looked up by module and name at each call, in the same way that
        // make_dataset finds Container.
        py::object cls = pyglue::ModuleHook("quorlib.dataset.dataset", "QRVADataset").get();
        // mode is a named parameter of open() and so is absent from kwargs; it has to be put back
        // before forwarding. The remaining keywords pass through unchecked, and the constructor
        // rejects names it does not know.
        kwargs["mode"] = mode;
        return cls(path, **kwargs);
      },
      py::arg("path"), py::arg("mode") = "native_cpu", "Opens a .qrva container for reading (a QRVADataset).");
}

}  // namespace
}  // namespace quorlib_py::dataset

PYBIND11_MODULE(dataset, m) {
  using namespace quorlib_py::dataset;
  pyglue::install_error_translation(m);
  m.doc() = "Multi-chunk .qrva datasets: QRVADataset, its chunk readers, ChunkReaderPool and open().";

  // The classes are registered before the dataset whose methods return them, so that pybind11 can
  // write their Python names into the generated signatures.
  register_reader_pool(m);
  register_chunk_reader(m);
  register_reader_map(m);
  register_dataset(m);
  register_functions(m);
  pyglue::guard_uninitialised(m);
}
