// quorlib.server.services.cube_host: the process-wide registry of the
// containers the HTTP API has loaded, with their metadata and pixel series.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "server/registry.hpp"

namespace py = pybind11;
namespace server = quorlib::server;

namespace quorlib_py::server_services {
namespace {

// This module's own import name. load looks up the reader class through it, so it must stay equal
// to the path the module is imported under.
constexpr const char* kModule = "quorlib.server.services.cube_host";

// KeyError(file_id), carrying the id itself.
[[noreturn]] void raise_missing(const py::object& file_id) {
  // The id object becomes the exception's argument, so Python code can read back what was asked
  // for. Setting it must come before the throw, which picks up the pending error.
  PyErr_SetObject(PyExc_KeyError, file_id.ptr());
  throw py::error_already_set();
}

// An optional entry of a mapping; a stored None counts as absent.
py::object entry_or_none(py::handle mapping, const char* key) { return pyglue::get_or(mapping, key, py::none()); }

// PySequence_GetItem returns a new reference, so it is stolen; borrowing it would leak one
// reference per item.
py::object item_at(py::handle seq, Py_ssize_t i) { return pyglue::steal(PySequence_GetItem(seq.ptr(), i)); }

// A stored list (None or absent: empty) as a Python list.
py::list list_entry(py::handle mapping, const char* key) {
  py::object v = entry_or_none(mapping, key);
  // release() hands the reference over without a count change. reinterpret_steal checks no types,
  // so the result of list_of must really be a list.
  return v.is_none() ? py::list() : py::reinterpret_steal<py::list>(pyglue::list_of(v).release());
}

// The model configuration's n_bands as stored; 1 without one.
py::object band_count(py::handle model_config) { return pyglue::get_or(model_config, "n_bands", py::int_(1)); }

// Makes one entry for each index below n_bands, however long the name and wavelength lists are.
// With n_bands 3 and two names, band 2 gets None as its name; surplus names are left out.
py::list band_entries(py::handle meta, py::handle model_config) {
  const std::int64_t n_bands = pyglue::to_int64(band_count(model_config), "n_bands");
  py::object names = entry_or_none(meta, "band_names");
  py::object waves = entry_or_none(meta, "band_wavelengths");
  // An absent list counts as length 0, so the index tests in the loop send its entries to None
  // without touching the missing sequence.
  const Py_ssize_t n_names = names.is_none() ? 0 : py::len(names);
  const Py_ssize_t n_waves = waves.is_none() ? 0 : py::len(waves);
  py::list bands;
  for (std::int64_t i = 0; i < n_bands; ++i) {
    py::dict band;
    band["index"] = py::int_(i);
    band["name"] = i < n_names ? item_at(names, static_cast<Py_ssize_t>(i)) : py::none();
    band["wavelength"] = i < n_waves ? item_at(waves, static_cast<Py_ssize_t>(i)) : py::none();
    bands.append(std::move(band));
  }
  return bands;
}

// Joins the two stored lists by position. pair_times sees both lengths and gives the number of
// pairs, which must not exceed either list because the loop indexes both.
py::list timestamp_entries(py::handle meta) {
  const py::list stamps = list_entry(meta, "timestamps");
  const py::list t_norms = list_entry(meta, "t_norms");
  const server::TimePairing pairing = server::pair_times(stamps.size(), t_norms.size());
  const std::size_t n = pairing.count;
  if (pairing.warning) pyglue::print_line(*pairing.warning);
  py::list out;
  for (std::size_t k = 0; k < n; ++k) {
    py::dict entry;
    entry["index"] = py::int_(k);
    // Stored as text whatever type the timestamp had, while t_norm below becomes a float.
    entry["datetime"] = pyglue::str_of(stamps[k]);
    entry["t_norm"] = pyglue::float_of(t_norms[k]);
    out.append(std::move(entry));
  }
  return out;
}

// A multi-chunk container, opened as a dataset behind the single-chunk
// reader's surface. One pixel series is read at once, so that a container
// this build cannot decode (or whose first chunks are broken) fails here, as
// the single-chunk reader's load does: every failure but a missing file is
// the reader's load error, an invalid value.
py::object load_dataset(const py::object& file_path, const py::object& mode) {
  // Both modules are imported at the time of the call, so the single-chunk path of load does not
  // go through them.
  py::object dataset = py::module_::import("quorlib.dataset.dataset").attr("QRVADataset");
  py::object shim_type = py::module_::import("quorlib.viewer.mosaic_shim").attr("MultiChunkReaderShim");
  // Lives outside the try block so that the handler can close it. It is still null if the
  // dataset's constructor was what failed.
  py::object ds;
  try {
    ds = dataset(file_path, py::arg("mode") = mode);
    py::object shim = shim_type(ds);
    shim.attr("reconstruct_pixel_series")(0, 0);
    return shim;
  } catch (py::error_already_set& e) {
    if (ds) {
      try {
        ds.attr("close")();
      } catch (py::error_already_set& closing) {
        // A failure while closing is reported on the side and dropped, so that the first error
        // stays the one the caller gets.
        closing.discard_as_unraisable("closing a dataset the registry could not load");
      }
    }
    // The second test lets through what does not derive from Exception, such as KeyboardInterrupt.
    // Turning that into a load error would swallow an interrupt.
    if (e.matches(PyExc_FileNotFoundError) || !e.matches(PyExc_Exception)) throw;
    py::object load_error = py::module_::import("quorlib.reader.reader").attr("ChunkLoadError");
    // An error that already has the right class is rethrown as it is, which keeps its traceback
    // and arguments.
    if (e.matches(load_error)) throw;
    // The message text alone is carried over into the new load error.
    PyErr_SetObject(load_error.ptr(), pyglue::str_of(e.value()).ptr());
    throw py::error_already_set();
  }
}

// A loaded reader and the file it serves.
struct Served {
  // Copying a Served takes another reference to the same reader, so the reader object outlives its
  // removal from the registry for as long as a copy exists.
  py::object reader;
  server::LoadedFile file;
};

// Refuses a file that is no longer the one loaded, without the GIL for the
// stat(2).
void check_unchanged(const server::LoadedFile& file) {
  // Other Python threads can run during the file check, so no Python object may be touched here.
  // If the check throws, the destructor takes the GIL back while unwinding. The file must stay
  // alive meanwhile: callers hold it through a copy or a lease.
  const py::gil_scoped_release nogil;
  file.check_unchanged();
}

// Keeps readers and metadata in two maps under the same id. load inserts the reader first and the
// metadata second; unload removes them in that order too. pixel_series leases the reader while it
// works, and unload waits for such leases before resetting it.
class CubeHost {
 public:
  py::str load(const py::object& file_path, const py::object& mode) {
    // Called for its check alone, so a bad path is reported before a bad mode and before an id is
    // drawn. The converted path is taken further down.
    pyglue::fspath(file_path, "file_path");
    pyglue::str_param(mode, "mode");
    const std::string id = server::random_file_id();
    py::object reader;
    std::string path = pyglue::fspath(file_path, "file_path");
    server::ReaderKind kind;
    std::optional<server::LoadedFile> file;
    {
      // The GIL is released for the file access. This is possible because the block works on the
      // C++ string alone and not on the Python path object.
      py::gil_scoped_release nogil;
      // Stamped before the reader opens it: a file changed during the load
      // is then a changed file at the first request.
      file.emplace(path);
      kind = server::reader_kind(path);
    }
    if (kind == server::ReaderKind::dataset) {
      // The two branches differ just in how the reader is made. From here on the dataset shim is
      // used through the same attributes as a single-chunk reader.
      reader = load_dataset(file_path, mode);
    } else {
      py::object reader_type = py::module_::import(kModule).attr("QRVAReader");
      reader = reader_type(py::arg("mode") = mode);
      reader.attr("load")(file_path);
    }
    // The stamp is moved into the registry, so file must not be read after this line. The reader
    // is now visible to unload_all, although its metadata does not exist yet.
    readers_.insert(id, Served{reader, std::move(*file)});
    py::object meta;
    try {
      meta = extract_metadata(reader, server::unrecorded_file_path(kind, path));
    } catch (...) {
      // The id was never handed out, so no other call holds this reader.
      if (readers_.take(id)) {
        // Taking the slot decides who resets the reader. If take finds nothing, an unload_all has
        // already claimed it and does the reset, so it is not done twice.
        try {
          reader.attr("reset")();
        } catch (const py::error_already_set&) {
          // The failed metadata build is the error to report.
        }
      }
      throw;
    }
    // An unload running before this insertion finds no metadata to remove, and the check below
    // then drops it. An unload that takes the reader after the check finds the metadata in place
    // and removes it itself. Either way no entry is left without a reader.
    metadata_.insert(id, meta);
    // An unload_all that ran between the two insertions leaves no reader.
    if (!readers_.contains(id)) metadata_.take(id);
    return py::str(id);
  }

  bool is_loaded(const py::object& file_id) const { return readers_.contains(pyglue::text_param(file_id, "file_id")); }

  py::object get_metadata(const py::object& file_id) const {
    const std::string id = pyglue::text_param(file_id, "file_id");
    // The reader's entry is copied out first, so the file check does not depend on the map. With
    // no reader the check is skipped and the metadata lookup alone decides.
    if (std::optional<Served> served = readers_.get(id)) check_unchanged(served->file);
    std::optional<py::object> meta = metadata_.get(id);
    // pixel_coords relies on this being a KeyError, which it turns into a 404.
    if (!meta) raise_missing(file_id);
    return std::move(*meta);
  }

  py::object get_reader(const py::object& file_id) const {
    std::optional<Served> served = readers_.get(pyglue::text_param(file_id, "file_id"));
    // The missing id is tested before the file, so an unknown id gives KeyError and a changed file
    // gives the error of check_unchanged.
    if (!served) raise_missing(file_id);
    check_unchanged(served->file);
    // Moves out of the local copy; the registry keeps its own reference to the reader.
    return std::move(served->reader);
  }

  py::dict pixel_series(const py::object& file_id, const py::object& row_arg, const py::object& col_arg,
                        const py::object& band_indices, const py::object& apply_mask_arg) {
    // The arguments are converted before the lease is taken, so a bad one fails without holding up
    // an unload.
    const std::string id = pyglue::text_param(file_id, "file_id");
    const py::object row = pyglue::int_param(row_arg, "row");
    const py::object col = pyglue::int_param(col_arg, "col");
    if (!band_indices.is_none() && !PyList_Check(band_indices.ptr()))
      throw quorlib::TypeError("band_indices must be a list or None, not " + pyglue::type_name(band_indices));
    const bool apply_mask = pyglue::truth(apply_mask_arg);

    // Must stay in scope to the end of the method. unload waits for leases before it resets the
    // reader, so dropping this one early could let the reset run during the series or the mask
    // call.
    auto lease = readers_.lease(id);
    if (!lease) raise_missing(file_id);
    std::optional<py::object> meta = metadata_.get(id);
    // Can be missing although the reader is there, in the gap between the two insertions in load.
    if (!meta) raise_missing(file_id);
    check_unchanged(lease->value().file);
    const py::object& reader = lease->value().reader;

    const py::object values = reader.attr("reconstruct_pixel_series")(
        py::arg("row") = row, py::arg("col") = col, py::arg("apply_mask") = apply_mask, py::arg("add_residuals") = true);
    const py::list stamps = py::reinterpret_steal<py::list>(pyglue::list_of(pyglue::item(*meta, "timestamps")).release());
    const py::list bands = py::reinterpret_steal<py::list>(pyglue::list_of(pyglue::item(*meta, "bands")).release());

    // Rows of the series as lists of numbers, cut to the selected columns.
    server::check_series_rows(py::len(values), stamps.size());
    // One list per stored timestamp. The row count was compared with the timestamps just above,
    // because the loops below index both by the same k.
    std::vector<py::list> rows;
    rows.reserve(stamps.size());
    for (std::size_t k = 0; k < stamps.size(); ++k) {
      py::object r = item_at(values, static_cast<Py_ssize_t>(k));
      // tolist() turns array rows into plain Python numbers, where iterating an array would yield
      // its scalar objects.
      py::object as_list = pyglue::has_attr(r, "tolist") ? r.attr("tolist")() : pyglue::list_of(r);
      // A tolist() need not return a list, and the steal below does not check the type.
      if (!PyList_Check(as_list.ptr())) as_list = pyglue::list_of(as_list);
      rows.push_back(py::reinterpret_steal<py::list>(as_list.release()));
    }

    py::list selected_bands = bands;
    if (!band_indices.is_none()) {
      std::vector<std::int64_t> wanted;
      for (py::handle i : band_indices) wanted.push_back(pyglue::to_int64(i, "band_indices items"));
      // The first row gives the number of value columns. With no rows the band count takes its
      // place, so the indices are still resolved.
      const std::size_t columns = rows.empty() ? bands.size() : rows.front().size();
      const auto picks = server::resolve_band_indices(wanted, columns, bands.size());
      selected_bands = py::list();
      // In a pick, second indexes the band entries and first indexes the columns of a row. The two
      // must not be swapped, as the column count and the band count are passed separately.
      for (const auto& pick : picks) selected_bands.append(bands[pick.second]);
      for (py::list& r : rows) {
        // Resolved again for each row with that row's own length, so first is matched to the list
        // it indexes and not to the first row's length.
        const auto cut = server::resolve_band_indices(wanted, r.size(), bands.size());
        py::list kept;
        for (const auto& pick : cut) kept.append(r[pick.first]);
        // r refers to the element in rows, so this replaces the full row by the cut one in place.
        r = std::move(kept);
      }
    }

    py::list series;
    for (std::size_t k = 0; k < stamps.size(); ++k) {
      py::dict step;
      step["t"] = pyglue::item(stamps[k], "datetime");
      step["t_index"] = pyglue::item(stamps[k], "index");
      step["values"] = rows[k];
      series.append(std::move(step));
    }
    py::dict result;
    result["series"] = std::move(series);
    result["bands"] = std::move(selected_bands);
    // The nan_mask key is present just when a mask was asked for and the reader has one, so
    // callers must allow for its absence.
    if (apply_mask && !pyglue::attr_or(reader, "mask_vol", py::none()).is_none()) {
      const py::object flags = pyglue::list_of(reader.attr("get_pixel_mask_series")(row, col));
      py::list mask;
      // Each flag becomes a Python bool, whatever type the reader gave it.
      for (py::handle f : flags) mask.append(py::bool_(pyglue::truth(f)));
      result["nan_mask"] = std::move(mask);
    }
    return result;
  }

  bool unload(const py::object& file_id) {
    const std::string id = pyglue::text_param(file_id, "file_id");
    // Taking the slot out first makes later lookups of the id fail and makes a second unload
    // return False. Work that already holds a lease goes on.
    auto slot = readers_.take(id);
    if (!slot) return false;
    {
      // The wait must not hold the GIL: a pixel series that has the lease needs the GIL to finish,
      // and the two would block each other.
      py::gil_scoped_release nogil;
      readers_.wait_idle(*slot, [] {
        // The callback takes the GIL back briefly to run pending signal handlers, so that Ctrl-C
        // can end a long wait.
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      });
    }
    // Removed after the wait, so a pixel series that had its lease but had not yet fetched the
    // metadata still finds it.
    metadata_.take(id);
    slot->value.reader.attr("reset")();
    return true;
  }

  std::size_t unload_all() {
    // Works from a list of ids taken up front, since unload changes the map. A file loaded after
    // this point stays loaded, and the count returned is the length of this list.
    const std::vector<std::string> ids = readers_.ids();
    for (const std::string& id : ids) unload(py::str(id));
    return ids.size();
  }

  // Counts readers, so a file whose metadata is still being built is included.
  std::size_t loaded_count() const { return readers_.size(); }

  // Needs nothing but the reader, so it is static and can also be called from Python. It reads
  // stored attributes and entries, not pixel data.
  static py::dict extract_metadata(const py::object& reader, const std::optional<std::string>& unrecorded_path) {
    const py::object meta = reader.attr("dataset_meta");
    const py::object model_config = reader.attr("model_config");
    const py::object shape = pyglue::item(meta, "shape");
    const py::object n_times = item_at(shape, 0), height = item_at(shape, 1), width = item_at(shape, 2);

    py::object bounds = py::none(), resolution = py::none();
    const py::object t = entry_or_none(meta, "transform");
    if (!t.is_none()) {
      // Checked before the items are read, because the loop and the two lookups below index the
      // transform by fixed positions.
      server::check_transform_size(py::len(t));
      quorlib::AffineCoefficients coefficients{};
      for (std::size_t i = 0; i < coefficients.size(); ++i) coefficients[i] = pyglue::float_value(item_at(t, i));
      const server::Bounds b =
          server::raster_bounds(coefficients, pyglue::float_value(height), pyglue::float_value(width));
      const py::object a = item_at(t, 0), e = item_at(t, 4);
      py::dict rec;
      rec["left"] = py::float_(b.left);
      rec["bottom"] = py::float_(b.bottom);
      rec["right"] = py::float_(b.right);
      rec["top"] = py::float_(b.top);
      bounds = std::move(rec);
      // Items 0 and 4 are the x and y scales, and the y scale is negative when rows run downwards.
      // A transform (10, 0, 500000, 0, -10, 4000000) gives the resolution (10, 10). Taking the
      // absolute value in Python leaves the stored number type to decide the result's type.
      resolution = py::make_tuple(pyglue::steal(PyNumber_Absolute(a.ptr())), pyglue::steal(PyNumber_Absolute(e.ptr())));
    }
    py::list bands = band_entries(meta, model_config);
    const py::object source = pyglue::get_or_null(meta, "source_path");

    py::dict out;
    // This tests for a null handle, not for None: a source_path stored as None is kept as None.
    // The fallback applies when the key is absent.
    out["file_path"] = source ? source : py::str(unrecorded_path.value_or(""));
    out["height"] = height;
    out["width"] = width;
    // The value as stored, while band_entries works with its int64 conversion.
    out["n_bands"] = band_count(model_config);
    out["n_timestamps"] = n_times;
    out["crs"] = entry_or_none(meta, "crs");
    out["bounds"] = bounds;
    out["resolution"] = resolution;
    out["band_names"] = entry_or_none(meta, "band_names");
    out["has_residuals"] = reader.attr("has_residuals");
    // A missing attribute and a None both mean no mask. pixel_series uses the same test, so this
    // flag agrees with whether it can return a nan_mask.
    out["has_mask"] = py::bool_(!pyglue::attr_or(reader, "mask_vol", py::none()).is_none());
    out["timestamps"] = timestamp_entries(meta);
    out["global_start_date"] = entry_or_none(meta, "global_start_date");
    out["global_end_date"] = entry_or_none(meta, "global_end_date");
    out["bands"] = std::move(bands);
    return out;
  }

  py::dict readers() const {
    py::dict out;
    // The dict is new at each access, but its values are the live reader objects.
    for (auto& [id, served] : readers_.entries()) out[py::str(id)] = served.reader;
    return out;
  }
  py::dict metadata() const {
    py::dict out;
    for (auto& [id, meta] : metadata_.entries()) out[py::str(id)] = meta;
    return out;
  }

 private:
  // No lock here spans both maps, so another thread can see one changed and the other not. The
  // order of steps in load and unload is what keeps them in agreement.
  server::SlotMap<Served> readers_;
  server::SlotMap<py::object> metadata_;
};

}  // namespace
}  // namespace quorlib_py::server_services

// The reader class is imported while the module loads, so a failure in that import also makes this
// module's import fail.
PYBIND11_MODULE(cube_host, m) {
  using quorlib_py::server_services::CubeHost;
  pyglue::install_error_translation(m);
  m.doc() = "The containers loaded by the HTTP API, named by random file ids, with their metadata and pixel series.";
  // The reader class is looked up here at every load, so it can be replaced.
  m.attr("QRVAReader") = py::module_::import("quorlib.reader.reader").attr("QRVAReader");

  py::class_<CubeHost>(m, "CubeHost",
                       "Loaded containers by file id: each reader with the metadata built at load. A file rewritten "
                       "or replaced at its path since its load is refused by the metadata, reader and pixel-series "
                       "queries (ValueError) until it is loaded again.")
      .def(py::init<>())
      .def("load", &CubeHost::load, py::arg("file_path"), py::arg("mode") = "native_wgpu",
           "Opens a container with a new reader and returns its new file id.")
      .def("is_loaded", &CubeHost::is_loaded, py::arg("file_id"))
      .def("get_metadata", &CubeHost::get_metadata, py::arg("file_id"),
           "The metadata mapping built at load (the stored mapping itself).")
      .def("get_reader", &CubeHost::get_reader, py::arg("file_id"))
      .def("pixel_series", &CubeHost::pixel_series, py::arg("file_id"), py::arg("row"), py::arg("col"),
           py::arg("band_indices") = py::none(), py::arg("apply_mask") = true,
           "One pixel's values at every stored timestamp, in the selected bands, with corrections.")
      .def("unload", &CubeHost::unload, py::arg("file_id"),
           "Forgets a file and resets its reader once no pixel series uses it; False when it was not loaded.")
      .def("unload_all", &CubeHost::unload_all, "Unloads every file; returns how many were loaded.")
      .def_property_readonly("loaded_count", &CubeHost::loaded_count)
      .def_static(
          "_extract_metadata", [](const py::object& reader) { return CubeHost::extract_metadata(reader, std::nullopt); },
          py::arg("reader"))
      .def_property_readonly("_readers", &CubeHost::readers, "A snapshot of the readers by file id.")
      .def_property_readonly("_metadata", &CubeHost::metadata, "A snapshot of the metadata by file id.");
  pyglue::guard_uninitialised(m);
  // Made after the class is registered, since it is built by calling the Python class. Code that
  // imports this object shares one registry, so an id from one caller's load is valid for the
  // others.
  m.attr("cube_host") = m.attr("CubeHost")();
}
