// quorlib.format.container: the .qrva container - reading (Container),
// recognition, atomic writing, extraction and packaging.
//
// Locking: a Container's ZIP reader has its own mutex. Every call into it is
// made with the interpreter lock released, and a Python file-like source takes
// the interpreter lock back inside its reads, so no thread ever waits for the
// reader's mutex while holding the interpreter lock.
#include <pybind11/pybind11.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "document/manifest.hpp"
#include "document/meta.hpp"
#include "format/qrva_container.hpp"
#include "format/constants.hpp"
#include "io/paths.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/document.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/pyobj.hpp"
#include "pyglue/record.hpp"
#include "zip/reader.hpp"

namespace py = pybind11;
namespace fmt = quorlib::format;
namespace zip = quorlib::zip;
namespace doc = quorlib::document;

namespace quorlib_py::format::container {
namespace {

// ------------------------------------------------------------ small helpers

py::object path_object(const std::string& fs_path) {
  // The file system codec is used rather than plain UTF-8, so a path whose bytes are not valid
  // text still becomes a str that encodes back to the same bytes.
  return py::module_::import("pathlib").attr("Path")(
      pyglue::steal(PyUnicode_DecodeFSDefaultAndSize(fs_path.data(), static_cast<Py_ssize_t>(fs_path.size()))));
}


// Bytes handed over by Python: a bytes-like object held without copying, or
// the UTF-8 text of a str.
class HeldBytes {
 public:
  // Exactly one member ends up in use: a str fills text_ and leaves view_ empty, while anything
  // else has to be accepted by BytesView.
  HeldBytes(py::handle obj, const char* param) {
    if (PyUnicode_Check(obj.ptr()))
      text_ = pyglue::utf8(obj);
    else
      view_.emplace(obj, param);
  }
  // The span borrows from this object, so it is valid only while the HeldBytes lives and stays
  // where it is. A short text sits inside the std::string itself, so even a move would leave the
  // span dangling.
  std::span<const std::byte> span() const noexcept {
    return view_ ? view_->span() : std::as_bytes(std::span<const char>(text_.data(), text_.size()));
  }

 private:
  std::optional<pyglue::BytesView> view_;
  std::string text_;
};

// Python's `a, b = item`.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
  PyObject* it = PyObject_GetIter(item.ptr());
  if (!it) {
    // The pending Python error is dropped because the C++ exception thrown next takes its place.
    PyErr_Clear();
    throw quorlib::TypeError("cannot unpack non-iterable " + pyglue::type_name(item) + " object");
  }
  const py::object iter = pyglue::steal(it);
  std::vector<py::object> got;
  while (PyObject* x = PyIter_Next(iter.ptr())) {
    got.push_back(pyglue::steal(x));
    // Stops at the third item instead of draining the iterator, so an endless one still ends in an
    // error.
    if (got.size() > 2) throw quorlib::ValueError("too many values to unpack (expected 2)");
  }
  // PyIter_Next returns null both at the end and on failure, and only the error indicator tells
  // them apart. Without this check an iterator that raised after one item would be reported as
  // "got 1".
  if (PyErr_Occurred()) throw py::error_already_set();
  if (got.size() < 2)
    throw quorlib::ValueError("not enough values to unpack (expected 2, got " + std::to_string(got.size()) + ")");
  return {got[0], got[1]};
}

// The `file` names of a manifest's chunks, in order.
std::vector<std::string> manifest_files(py::handle manifest) {
  std::vector<std::string> out;
  // The names are read through attributes, so any object with an iterable `chunks` whose entries
  // have a `file` will do. Duplicates are kept.
  for (py::handle entry : manifest.attr("chunks")) out.push_back(pyglue::text_param(entry.attr("file"), "file"));
  return out;
}

// ------------------------------------------------------- Python file source

// A seekable binary file-like object read through its seek and read methods.
// Reads come from threads that do not hold the interpreter lock: each takes it.
class PyFileSource final : public zip::ByteSource {
 public:
  // Measures the file once by seeking to its end (whence 2), so later growth is not seen. This
  // calls Python and needs the interpreter lock, which open_zip still holds at this point.
  explicit PyFileSource(py::object file) : file_(std::move(file)) {
    file_.attr("seek")(0, 2);
    size_ = pyglue::to_int<std::uint64_t>(file_.attr("tell")(), "tell() result");
  }
  // The reader may drop its source on a thread without the interpreter lock, and releasing a
  // Python reference needs it. The member is emptied here because its own destructor runs after
  // `gil` has gone, and then has nothing left to release.
  ~PyFileSource() override {
    py::gil_scoped_acquire gil;
    file_ = py::object();
  }
  std::uint64_t size() const override { return size_; }
  // Moves the file's own position and leaves it moved, which is why is_container_filelike saves
  // and restores it. The result is smaller than the request when the file ends early.
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) override {
    py::gil_scoped_acquire gil;
    file_.attr("seek")(offset);
    std::size_t done = 0;
    // A read may return less than asked, as raw files do, so the loop asks for the rest: a request
    // for 10 bytes answered with 6 is followed by one for 4. An empty result means end of file.
    while (done < out.size()) {
      const py::object chunk = file_.attr("read")(out.size() - done);
      const pyglue::BytesView view(chunk, "read() result");
      if (view.size() == 0) break;
      // Clamped so that a `read` returning more than it was asked for cannot write past the end of
      // `out`.
      const std::size_t n = std::min(view.size(), out.size() - done);
      std::memcpy(out.data() + done, view.span().data(), n);
      done += n;
    }
    return done;
  }

 private:
  py::object file_;
  std::uint64_t size_ = 0;
};

// A pathlib.Path has read_bytes and read_text but no `read`, so it counts as a path.
bool is_filelike(py::handle obj) { return py::hasattr(obj, "read"); }

// Opens `src` (a path, or a file-like read through) as a ZIP archive.
std::unique_ptr<zip::ZipReader> open_zip(py::handle src) {
  if (is_filelike(src)) {
    // The source is built while the lock is held, since its constructor calls seek and tell. Only
    // the ZipReader constructor runs without it, and its reads take the lock back in read_at.
    auto source = std::make_unique<PyFileSource>(pyglue::borrow(src.ptr()));
    py::gil_scoped_release nogil;
    return std::make_unique<zip::ZipReader>(std::move(source));
  }
  // The path becomes a plain string first, as no Python object may be touched once the lock is
  // released.
  const std::string path = pyglue::fspath(src, "src");
  py::gil_scoped_release nogil;
  return std::make_unique<zip::ZipReader>(path);
}

// ---------------------------------------------------------------- recognition

// The buffer test; the caller restores the position.
bool probe_filelike(py::handle buf) {
  try {
    buf.attr("seek")(0);
    const py::object head = buf.attr("read")(4);
    // Four bytes settle most negatives before an archive is opened. A file shorter than the magic
    // gives a shorter view, which compares unequal, so an empty file yields false.
    if (pyglue::BytesView(head, "read() result").view() != fmt::kZipMagic) return false;
    buf.attr("seek")(0);
    const std::unique_ptr<zip::ZipReader> archive = open_zip(buf);
    const bool ok = fmt::has_required_entries(*archive);
    {
      py::gil_scoped_release nogil;
      // Ends the reader only: PyFileSource has no call to the file's own close, so the caller's
      // object stays open.
      archive->close();
    }
    return ok;
  } catch (py::error_already_set& e) {
    // An I/O failure raised by the Python object means "not a container", like the two C++ errors
    // below. Other Python exceptions, a KeyboardInterrupt for example, go on to the caller.
    if (e.matches(PyExc_OSError)) return false;
    throw;
  } catch (const quorlib::OsError&) {
    return false;
  } catch (const quorlib::BadArchiveError&) {
    return false;
  }
}

bool is_container_filelike(py::handle buf) {
  // Taken outside the try: if tell fails, there is no position to restore and the error goes
  // straight out.
  const py::object pos = buf.attr("tell")();
  bool result;
  try {
    result = probe_filelike(buf);
  } catch (...) {
    // Restoring is a best effort here. A failing seek is swallowed so that the exception from the
    // probe is the one the caller sees.
    try {
      buf.attr("seek")(pos);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  // After a normal probe, whether true or false, a failing seek is reported, because the caller
  // relies on the position being back.
  buf.attr("seek")(pos);
  return result;
}

bool is_qrva_container(py::handle path) {
  // File-likes go first because their test needs Python calls; a path is tested wholly in the core
  // with the lock released.
  if (is_filelike(path)) return is_container_filelike(path);
  const std::string p = pyglue::fspath(path, "path");
  py::gil_scoped_release nogil;
  return fmt::is_container_file(p);
}

// ------------------------------------------------------------------ Container

struct Container {
  // Closing leaves this pointer set, so calls made after close reach a closed reader and not a
  // null pointer.
  std::unique_ptr<zip::ZipReader> zip;
  std::string source_label;
  // Both records are built once in make_container and hold no tie to the reader, so they can still
  // be read after the container is closed.
  py::object meta;
  py::object manifest;
};

std::vector<std::byte> read_entry(Container& c, const std::string& name) {
  // Only C++ values are used while the lock is released. The callers turn the returned bytes into
  // a Python object after it has been taken back.
  py::gil_scoped_release nogil;
  return c.zip->read(name);
}

std::vector<std::byte> read_record(Container& c, std::string_view name) {
  py::gil_scoped_release nogil;
  return fmt::read_record_entry(*c.zip, name, c.source_label);
}

std::unique_ptr<Container> make_container(py::object src, py::object label) {
  // Checked before the archive is opened, so a wrong label costs no I/O.
  if (!label.is_none() && !PyUnicode_Check(label.ptr()))
    throw quorlib::TypeError("label must be str or None, not " + pyglue::type_name(label));
  auto c = std::make_unique<Container>();
  c->zip = open_zip(src);
  const bool filelike = is_filelike(src);
  // str(src) is evaluated only for a path; a file-like passes an empty string, and the flag tells
  // the core which case it has.
  c->source_label = fmt::source_label(label.is_none() ? std::nullopt : std::optional(pyglue::utf8(label)), filelike,
                                      filelike ? std::string() : pyglue::utf8(py::str(src)));
  // From here on the reader is open, so every failure has to pass through the catch below, which
  // closes it before the exception leaves.
  try {
    fmt::require_entries(*c->zip, c->source_label);
    const doc::Meta meta = doc::read_meta(read_record(*c, fmt::kMetaFilename));
    // Printed before the manifest is read, so the warnings appear even if the manifest then turns
    // out to be unreadable.
    for (const std::string& warning : meta.warnings) pyglue::print_line(warning);
    c->meta = pyglue::record_from_fields(doc::meta_table(), doc::meta_fields(meta));
    const doc::Manifest manifest = doc::read_manifest(read_record(*c, fmt::kManifestFilename));
    // The entries become records one at a time: their values never all exist at once.
    py::object chunks = py::none();
    // A manifest without chunks keeps None, which stays distinct from an empty list.
    if (manifest.chunks) {
      py::list list;
      for (const doc::ChunkEntry& e : *manifest.chunks)
        list.append(pyglue::record_from_fields(doc::chunk_entry_table(), e.fields()));
      chunks = std::move(list);
    }
    c->manifest = pyglue::record_from_fields(doc::manifest_table(), doc::manifest_fields_but_chunks(manifest), "chunks",
                                             std::move(chunks));
  } catch (...) {
    // Closing calls into the reader, so the lock is released here too. The guard ends with this
    // block, which means `c` and its Python members are destroyed with the lock held again.
    py::gil_scoped_release nogil;
    c->zip->close();
    throw;
  }
  return c;
}

py::dict flags_dict(const fmt::ChunkFlags& f) {
  py::dict flags;
  flags["has_residuals"] = py::bool_(f.has_residuals);
  flags["has_mask"] = py::bool_(f.has_mask);
  flags["mask_is_static"] = py::bool_(f.mask_is_static);
  return flags;
}

py::list str_list(const std::vector<std::string>& names) {
  py::list out;
  for (const auto& n : names) out.append(pyglue::to_str(n));
  return out;
}

std::string container_repr(const Container& c) {
  // Shape is printed as Python prints it: a shape list of [8, 64, 64, 3] with two chunks ends the
  // text in "shape=[8, 64, 64, 3], chunks=2)".
  return "Container(" + pyglue::py_repr(c.source_label) + ", shape=" + pyglue::utf8(py::str(c.meta.attr("shape"))) +
         ", chunks=" + std::to_string(py::len(c.manifest.attr("chunks"))) + ")";
}

// ------------------------------------------------------------------- writing

// What a write hands to the core, with the Python objects it borrows from.
struct WriteInput {
  // A deque, because adding at its end never moves the elements already there. The spans below
  // point into them, and a growing vector would relocate short texts and break those spans.
  std::deque<HeldBytes> held;  // keeps every buffer alive while the core reads it
  // write_parts moves both lists out, so a WriteInput serves a single write.
  std::vector<fmt::NamedBytes> chunks;
  std::vector<fmt::NamedBytes> sidecars;
};

std::string write_parts(const std::string& target, py::handle meta, py::handle manifest,
                        const std::vector<std::string>& declared, WriteInput& in, bool overwrite) {
  // Runs before either record is serialised, so a rejected delivery costs no JSON work and touches
  // no file.
  fmt::check_delivery(declared, in.chunks);
  // The JSON texts join `held` like the chunk data. This reference survives the next emplace_back
  // for the same reason the spans do.
  const HeldBytes& meta_json = in.held.emplace_back(meta.attr("to_json")(py::arg("indent") = 2), "to_json() result");
  const HeldBytes& manifest_json =
      in.held.emplace_back(manifest.attr("to_json")(py::arg("indent") = 2), "to_json() result");
  fmt::ContainerParts parts;
  parts.meta_json = meta_json.span();
  parts.manifest_json = manifest_json.span();
  parts.manifest_files = declared;
  parts.chunks = std::move(in.chunks);
  parts.sidecars = std::move(in.sidecars);
  // The core sees only strings and spans from here on. The Python objects behind them stay
  // referenced by in.held, which the caller owns and destroys after the lock is back.
  py::gil_scoped_release nogil;
  return fmt::write_container(target, parts, overwrite);
}

py::object write_container(py::object path, py::object meta, py::object manifest, py::object chunks,
                           py::object sidecars, py::object overwrite) {
  if (!sidecars.is_none() && !PyDict_Check(sidecars.ptr()))
    throw quorlib::TypeError("sidecars must be a dict or None, not " + pyglue::type_name(sidecars));
  const bool replace = pyglue::truth(overwrite);
  const std::string target = quorlib::io::resolve_path(pyglue::fspath(path, "path"));
  // Asked before `chunks` is iterated: it may be a generator that computes each blob, and a
  // refused target should not cost that work.
  fmt::check_target_free(target, replace);

  WriteInput in;
  // Takes any iterable of pairs, one item at a time, yet each blob stays held until the write is
  // over, so all of them are in memory together.
  for (py::handle item : py::iter(chunks)) {
    auto [name, blob] = unpack_pair(item);
    const std::string entry = pyglue::text_param(name, "chunk name");
    in.chunks.push_back({entry, in.held.emplace_back(blob, "chunk data").span()});
  }
  // Read only after the chunks are drained, so a manifest that the iteration itself fills in is
  // seen in its final state.
  const std::vector<std::string> declared = manifest_files(manifest);
  if (!sidecars.is_none()) {
    // Sidecars are passed on in the dict's insertion order.
    for (auto [name, data] : py::reinterpret_borrow<py::dict>(sidecars)) {
      const std::string entry = pyglue::text_param(name, "sidecar name");
      in.sidecars.push_back({entry, in.held.emplace_back(data, "sidecar data").span()});
    }
  }
  return path_object(write_parts(target, meta, manifest, declared, in, replace));
}

py::object extract_container(py::object src, py::object dest) {
  const std::string source = pyglue::fspath(src, "src");
  std::optional<std::string> target;
  // None stays an empty optional, which leaves the choice of folder to the core.
  if (!dest.is_none()) target = pyglue::fspath(dest, "dest");
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = fmt::extract_container(source, target);
  }
  return path_object(out);
}

py::object package_folder(py::object folder, py::object output, py::object overwrite) {
  const std::string source = pyglue::fspath(folder, "folder");
  std::optional<std::string> target;
  if (!output.is_none()) target = pyglue::fspath(output, "output");
  const bool replace = pyglue::truth(overwrite);
  std::string out;
  {
    py::gil_scoped_release nogil;
    // The core calls this back while the lock is released, so it takes the lock for the print and
    // gives it up again afterwards.
    out = fmt::package_folder(source, target, replace, [](const std::string& warning) {
      py::gil_scoped_acquire gil;
      pyglue::print_line(warning);
    });
  }
  return path_object(out);
}

}  // namespace
}  // namespace quorlib_py::format::container

PYBIND11_MODULE(container, m) {
  using namespace quorlib_py::format::container;
  // The functions below throw quorlib's C++ exceptions; this is set up first so that they reach
  // Python as Python exceptions.
  pyglue::install_error_translation(m);
  m.doc() = "The .qrva container: reading, recognition, atomic writing, extraction and packaging.";

  m.def("is_qrva_container", &is_qrva_container, py::arg("path"),
        "True when path (a path or a seekable binary file-like) holds a .qrva container.");
  // The buffer test alone, without the choice between path and file-like that is_qrva_container
  // makes first.
  m.def("_is_container_filelike", [](py::handle buf) { return is_container_filelike(buf); }, py::arg("buf"));

  py::class_<Container> cls(m, "Container", "An open .qrva container, read on demand.");
  cls.def(py::init(&make_container), py::arg("src"), py::kw_only(), py::arg("label") = py::none())
      .def_property_readonly("source_label", [](const Container& c) { return pyglue::to_str(c.source_label); })
      .def_readonly("meta", &Container::meta)
      .def_readonly("manifest", &Container::manifest)
      .def(
          "read_chunk",
          [](Container& c, py::handle file) {
            const std::string name = pyglue::text_param(file, "file");
            // The name is checked before the read, with py_repr handed in for quoting it as Python
            // would. read_sidecar goes to read_entry without this step.
            fmt::require_chunk_entry(*c.zip, name, c.source_label, pyglue::py_repr);
            return pyglue::to_bytes(read_entry(c, name));
          },
          py::arg("file"))
      .def(
          "chunk_size",
          [](Container& c, py::handle file) {
            // The size after decompression, taken from the entry's info, so the chunk itself is
            // not unpacked.
            return c.zip->info(pyglue::text_param(file, "file")).uncompressed_size;
          },
          py::arg("file"))
      .def(
          "peek_chunk_flags",
          [](Container& c, py::handle file) {
            const std::string name = pyglue::text_param(file, "file");
            fmt::ChunkFlags flags;
            {
              // The flags are declared outside this block so that the dict can be built from them
              // once the lock is back.
              py::gil_scoped_release nogil;
              flags = fmt::peek_chunk_flags(*c.zip, name);
            }
            return flags_dict(flags);
          },
          py::arg("file"))
      .def("list_chunk_files", [](Container& c) { return str_list(fmt::list_chunk_files(*c.zip)); })
      .def(
          "has_sidecar", [](Container& c, py::handle name) { return c.zip->contains(pyglue::text_param(name, "name")); },
          py::arg("name"))
      .def(
          "read_sidecar",
          [](Container& c, py::handle name) { return pyglue::to_bytes(read_entry(c, pyglue::text_param(name, "name"))); },
          py::arg("name"))
      .def("unrecognized_entries", [](Container& c) { return str_list(fmt::unrecognized_entries(*c.zip)); })
      .def(
          "_duplicate_fd", [](Container& c) { return c.zip->duplicate_fd().release(); },
          "A new descriptor (close-on-exec) of the file this container was read from: a reader built on it reads "
          "the same file, whatever has become of its path. The caller owns it.")
      .def("close",
           [](Container& c) {
             py::gil_scoped_release nogil;
             c.zip->close();
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Container& c, py::args) {
        // The three exception arguments are ignored and None is returned, so an exception raised
        // inside the `with` block carries on.
        py::gil_scoped_release nogil;
        c.zip->close();
      })
      .def("__repr__", &container_repr);

  // Container.open: a class method, so subclasses construct themselves.
  pyglue::add_classmethod(
      cls, "open",
      py::cpp_function(
          [](py::object klass, py::object src, py::object label) { return klass(src, py::arg("label") = label); },
          py::arg("cls"), py::arg("src"), py::kw_only(), py::arg("label") = py::none(), py::name("open"),
          py::doc("Opens src (a path or a seekable binary file-like) as an instance of the class it is called on.")));

  m.def("write_container", &write_container, py::arg("path"), py::arg("meta"), py::arg("manifest"), py::arg("chunks"),
        py::kw_only(), py::arg("sidecars") = py::none(), py::arg("overwrite") = true,
        "Writes a container atomically: to a hidden temporary of its own beside path, flushed, then renamed over path.");
  m.def("extract_container", &extract_container, py::arg("src"), py::arg("dest") = py::none(),
        "Unpacks a container into a folder (default: src without its suffix).");
  m.def("package_folder", &package_folder, py::arg("folder"), py::arg("output") = py::none(), py::kw_only(),
        py::arg("overwrite") = true, "Packs an unpacked container folder back into a container.");
  // Called last, so that it sees the module with its class already defined.
  pyglue::guard_uninitialised(m);
}
