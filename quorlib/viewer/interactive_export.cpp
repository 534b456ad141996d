// The viewer's exports: the raw values of the current window for one frame
// or for every observation as float32 GeoTIFFs, the rendered view as a
// georeferenced 8-bit GeoTIFF, and a range of observations as an animated
// GIF through its dialog. The GeoTIFFs go through the core's GeoTIFF writer
// without the GIL; the window and transform arithmetic and the picture
// reordering are core/viewer.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>


#include "common/errors.hpp"
#include "export/export.hpp"
#include "io/atomic_file.hpp"
#include "quorlib/viewer/interactive_glue.hpp"
#include "viewer/export.hpp"

namespace quorlib_py::viewer::interactive {
namespace {

namespace ex = quorlib::exchange;
namespace fs = std::filesystem;

// The dialog function is looked up by name when it is needed, so each command names the one it
// wants, such as "asksaveasfilename".
py::object filedialog(const char* name) { return imp("tkinter.filedialog").attr(name); }

// A dialog's answer as a path, or nothing when it was cancelled.
std::optional<std::string> answer_path(py::handle answer) {
  // Tkinter reports a cancelled dialog with an empty value rather than an error, so None, "" and
  // () all end here as "no path". The callers then return without a message.
  if (answer.is_none() || !pyglue::truth(answer)) return std::nullopt;
  return pyglue::utf8(pyglue::str_of(answer));
}

// The save dialog's answer for a file offered as `name`.
std::optional<std::string> ask_save_path(const std::string& name, const char* extension,
                                         std::span<const vw::FileKind> kinds) {
  return answer_path(filedialog("asksaveasfilename")(py::arg("initialfile") = name, py::arg("defaultextension") = extension,
                                                     py::arg("filetypes") = file_types(kinds)));
}

// The crop region (an empty one counts as none).
std::optional<std::array<std::int64_t, 4>> crop_of(py::handle self) {
  // The truth test comes before region_of, so None and an empty sequence both give nullopt and
  // only a filled region is parsed.
  py::object region = self.attr("cropped_region");
  return pyglue::truth(region) ? region_of(region) : std::nullopt;
}

bool cropped(py::handle self) { return crop_of(self).has_value(); }

// Takes the first six items of any sequence and ignores the rest, so a nine-item affine matrix
// works as well as a plain six-tuple. Fewer than six is a ValueError, and None is a TypeError.
vw::Affine affine_of(py::handle transform) {
  if (transform.is_none()) throw quorlib::TypeError("the file stores no transform ('NoneType' object is not iterable)");
  py::object items = pyglue::list_of(transform);
  if (py::len(items) < 6) throw quorlib::ValueError("a transform needs six coefficients");
  vw::Affine a{};
  for (std::size_t i = 0; i < 6; ++i) a[i] = pyglue::float_value(pyglue::float_of(items[py::int_(i)]));
  return a;
}

py::tuple tuple_of(const vw::Affine& a) { return py::make_tuple(a[0], a[1], a[2], a[3], a[4], a[5]); }

// An entry that is present but None gives an empty string, which the writers receive as the CRS. A
// missing key raises instead.
std::string crs_of(py::handle meta) {
  py::object crs = meta[py::str("crs")];  // a missing entry fails here, before any file
  return crs.is_none() ? std::string() : pyglue::utf8(pyglue::str_of(crs));
}

std::string strftime(py::handle dt, const char* format) { return pyglue::utf8(dt.attr("strftime")(format)); }

// Refuses a command while an export runs ("series" or "gif" in
// _export_running) and marks one for as long as it runs.
class ExportRun {
 public:
  // The flag is set in the constructor, so declare the object only once the last dialog has been
  // answered. A command cancelled earlier then never touches the flag.
  ExportRun(py::object self, const char* kind) : self_(std::move(self)) { self_.attr("_export_running") = kind; }
  ~ExportRun() {
    // A destructor must not throw, least of all while another exception is unwinding. A Python
    // error from clearing the flag is therefore dropped.
    try {
      self_.attr("_export_running") = py::none();
    } catch (py::error_already_set&) {
    }
  }
  // A copy would clear the flag when the first of the two objects died, while the export was still
  // running.
  ExportRun(const ExportRun&) = delete;
  ExportRun& operator=(const ExportRun&) = delete;

 private:
  // An owned reference, so the viewer object still exists when the destructor clears its flag.
  py::object self_;
};

// A float32 frame of (rows, columns, bands) as a GeoTIFF (vw::write_raw_frame).
void write_raw_frame(const std::string& path, py::handle values, const vw::Affine& transform, const std::string& crs,
                     bool describe_bands) {
  // arr owns the buffer for the whole write and is declared before the GIL release. It is
  // therefore destroyed after the GIL has been taken back, as dropping a Python reference
  // requires.
  auto arr = pyglue::as_array<float>(values, "values");
  // Rank two is refused here too. generate_raw_data_for_t adds the band axis to single-band data
  // before it gets this far.
  if (arr.ndim() != 3) throw quorlib::ValueError("raw values must be rows x columns x bands");
  py::gil_scoped_release release;
  vw::write_raw_frame(path, {arr.data(), static_cast<std::size_t>(arr.size())}, arr.shape(0), arr.shape(1),
                      arr.shape(2), transform, crs, describe_bands);
}

// Frame t of the current window (_generate_raw_data_for_t) written to path.
void write_raw_frame(const std::string& path, py::handle self, std::int64_t t, bool describe_bands) {
  // The frame is fetched through the Python attribute, so a replacement set on the class or
  // instance is honoured. It must return a pair: the values first, then the transform.
  py::tuple pair = self.attr("_generate_raw_data_for_t")(t);
  const std::string crs = crs_of(self.attr("meta"));
  write_raw_frame(path, pair[0], affine_of(pair[1]), crs, describe_bands);
}

// Runs `work`; an ordinary error is traced to standard error and shown in
// an error box titled `title` with `prefix` before its text.
template <class Work>
void guarded(const char* title, const std::string& prefix, Work&& work) {
  try {
    work();
  } catch (...) {
    // C++ exceptions and Python errors alike are turned into one Python error here, so the trace
    // and the box work the same for both.
    py::error_already_set e = current_python_error();
    // Only Exception and its subclasses become an error box. KeyboardInterrupt and SystemExit are
    // not among them and travel on to the caller.
    if (!e.matches(PyExc_Exception)) throw e;
    print_trace(e);
    messagebox("showerror")(title, prefix + pyglue::text_of(e.value()));
  }
}

// ------------------------------------------------------------- raw values

py::tuple generate_raw_data_for_t(py::object self, py::object t_idx) {
  // The crop region, or nullopt without one, goes in together with the full H and W. The resulting
  // window drives both the transform and the read below, which keeps the pixels and their
  // georeference in step.
  const auto window = vw::raw_window(crop_of(self), pyglue::to_int64(self.attr("H"), "H"), pyglue::to_int64(self.attr("W"), "W"));
  py::object reader = self.attr("reader");
  const auto transform = vw::raw_window_transform(affine_of(reader.attr("dataset_meta")[py::str("transform")]), window);
  py::object values = reader.attr("reconstruct_window")(
      py::arg("t_idx") = t_idx, py::arg("t_norm") = py::none(), py::arg("row_off") = window.row_off,
      py::arg("col_off") = window.col_off, py::arg("height") = window.height, py::arg("width") = window.width,
      py::arg("band_idx") = -1);
  py::object arr = imp("numpy").attr("asarray")(values, py::arg("dtype") = "float32");
  // A single-band result may come back as rows x columns. It gets a last axis, so (512, 256)
  // becomes (512, 256, 1), because write_raw_frame accepts three dimensions only.
  if (py::int_(arr.attr("ndim")).cast<int>() == 2) arr = arr.attr("reshape")(py::make_tuple(arr.attr("shape")[py::int_(0)], arr.attr("shape")[py::int_(1)], 1));
  return py::make_tuple(arr, tuple_of(transform));
}

void save_current_frame_raw(py::object self) {
  if (refuse_while_exporting(self) || !is_loaded(self)) return;
  py::object dates = self.attr("obs_datetimes");
  // The slider's date may fall between observations. The index found here picks both the frame
  // written and the date in the offered file name, so the name states the real observation date.
  const auto t_idx = static_cast<std::int64_t>(nearest_observation(self));
  const std::string name = vw::raw_frame_name(strftime(dates[py::int_(t_idx)], "%Y%m%d"), cropped(self));
  const auto path = ask_save_path(name, ".tif", vw::kRawFrameFiles);
  if (!path) return;
  // Only the generation and the write are guarded. An error while the name is built or the dialog
  // is open goes to the caller without an error box.
  guarded("Export Error", "", [&] {
    print("Generating Raw Data...");
    write_raw_frame(*path, self, t_idx, true);
    print("Saved Raw Frame to " + *path);
    messagebox("showinfo")("Success", "Saved:\n" + *path);
  });
}

void save_time_series_raw(py::object self) {
  if (refuse_while_exporting(self) || !is_loaded(self)) return;
  const auto folder = answer_path(filedialog("askdirectory")(py::arg("title") = "Select Output Directory for Time Series"));
  if (!folder) return;
  // The loop below calls root.update, which can run other commands in the middle of the series.
  // The flag lets them refuse. It sits outside guarded, so it stays set until the closing message
  // box has been answered.
  ExportRun run(self, "series");
  guarded("Export Error", "", [&] {
    py::list dates = py::list(self.attr("obs_datetimes"));
    print(vw::series_start_line(py::len(dates)));
    const bool crop = cropped(self);
    ex::FrameNamer namer("QRVA_Raw");
    py::object join = imp("os.path").attr("join");
    std::size_t written = 0;
    for (std::size_t t = 0; t < py::len(dates); ++t) {
      // The stem holds only the day, so two observations on one day give the same stem. All of
      // them pass through the one namer, which therefore lives outside the loop.
      const std::string path = pyglue::utf8(join(*folder, namer.next(vw::raw_series_stem(strftime(dates[t], "%Y%m%d"), crop))));
      // An error ends the whole series at this frame. The files written before it stay in the
      // folder.
      write_raw_frame(path, self, static_cast<std::int64_t>(t), false);
      ++written;
      // Handles pending window events after each frame, so the window is redrawn and answers
      // during a long series.
      self.attr("root").attr("update")();
    }
    print("Batch Export Done.");
    messagebox("showinfo")("Success", vw::series_done_text(written, *folder));
  });
}

// ------------------------------------------------------------- the view

// The grid of the last render, when there is one.
std::optional<vw::RenderedGrid> rendered_grid(py::handle self) {
  py::object extent = pyglue::attr_or(self, "_render_extent", py::none());
  py::object dims = pyglue::attr_or(self, "_render_dims", py::none());
  // Both halves are needed: the extent gives four numbers and the dimensions two. If either is
  // absent or None, as before a first render, there is no grid.
  if (extent.is_none() || dims.is_none()) return std::nullopt;
  py::object e = pyglue::list_of(extent), d = pyglue::list_of(dims);
  auto at = [](py::handle seq, int i) { return pyglue::to_int64(pyglue::int_of(seq[py::int_(i)]), "render extent"); };
  return vw::RenderedGrid{{at(e, 0), at(e, 1), at(e, 2), at(e, 3)}, at(d, 0), at(d, 1)};
}

void save_current_view_as_tif(py::object self) {
  if (refuse_while_exporting(self)) return;
  py::object image = pyglue::attr_or(self, "cached_pil_img", py::none());
  if (!is_loaded(self) || image.is_none()) {
    messagebox("showwarning")("Warning", "No image rendered yet.");
    return;
  }
  const std::string name = vw::view_file_name(pyglue::utf8(pyglue::str_of(self.attr("display_mode").attr("get")())),
                                             strftime(self.attr("current_dt"), "%Y%m%d"));
  const auto path = ask_save_path(name, ".tif", vw::kGeoTiffFiles);
  if (!path) return;
  guarded("Error", "Failed to save TIF:\n", [&] {
    // A grey picture arrives as rows x columns and a colour one as rows x columns x bands, hence
    // the two ranks allowed and the band count of 1 for the first.
    auto pixels = pyglue::as_array<std::uint8_t>(imp("numpy").attr("asarray")(image), "picture");
    if (pixels.ndim() != 2 && pixels.ndim() != 3) throw quorlib::ValueError("the picture must be grey or RGB");
    const std::int64_t height = pixels.shape(0), width = pixels.shape(1);
    const std::int64_t bands = pixels.ndim() == 3 ? pixels.shape(2) : 1;
    py::object meta = self.attr("reader").attr("dataset_meta");
    const vw::Affine file = affine_of(meta[py::str("transform")]);
    // The file's own transform fits only a picture with the file's origin and pixel size. The
    // rendered picture can be cropped or drawn at another resolution, so its transform is derived
    // from the last grid, the crop and its actual width and height.
    const auto transform = vw::picture_transform(file, rendered_grid(self), crop_of(self), width, height);
    const std::string crs = crs_of(meta);
    {
      // The inner block ends the release before the print below, which needs the GIL again.
      // Everything taken from Python was fetched before it.
      py::gil_scoped_release release;
      vw::write_view(*path, {pixels.data(), static_cast<std::size_t>(pixels.size())}, height, width, bands, transform,
                     crs);
    }
    print("Saved view to " + *path);
  });
}

// ------------------------------------------------------------- animation

py::object rgb_picture(py::object image) {
  // RGB passes through as the same object, grey is expanded by the core, and every other mode is
  // left to Pillow's convert.
  const std::string mode = pyglue::utf8(image.attr("mode"));
  if (mode == "RGB") return image;
  if (mode != "L") return image.attr("convert")("RGB");
  auto grey = pyglue::as_array<std::uint8_t>(imp("numpy").attr("asarray")(image), "picture");
  const std::int64_t rows = grey.shape(0), cols = grey.shape(1);
  // Declared outside the block so the pixels outlive the GIL release. They are then moved into
  // image_from, which runs with the GIL held.
  std::vector<std::uint8_t> rgb;
  {
    py::gil_scoped_release release;
    rgb = vw::grey_to_rgb({grey.data(), static_cast<std::size_t>(grey.size())});
  }
  return image_from(std::move(rgb), rows, cols, true);
}

void export_gif_animation(py::object self) {
  if (refuse_while_exporting(self)) return;
  if (!is_loaded(self)) {
    messagebox("showwarning")("Warning", "No model loaded.");
    return;
  }
  py::list dates = py::list(self.attr("obs_datetimes"));
  // The first and last dates become the default range further down, so an empty list has to stop
  // here.
  if (py::len(dates) == 0) {
    messagebox("showwarning")("Warning", "No time series data available.");
    return;
  }
  py::object tk = imp("tkinter"), ttk = imp("tkinter.ttk");
  py::object root = self.attr("root");
  py::object dialog = tk.attr("Toplevel")(root);
  dialog.attr("title")("Export GIF Animation");
  dialog.attr("transient")(root);
  // Sends input to the dialog alone while it is open, so the main window cannot be operated behind
  // it.
  dialog.attr("grab_set")();
  py::list date_strings;
  // These texts are the choices in both date boxes and also the list start_export searches for the
  // chosen range. They must keep the order of obs_datetimes, because the positions found are used
  // to slice it.
  for (py::handle dt : dates) date_strings.append(py::str(ymd(dt)));
  const std::string mode = pyglue::utf8(pyglue::str_of(self.attr("display_mode").attr("get")()));
  py::object var = tk.attr("StringVar");
  // The dictionary carries the dialog's state to start_export. It also keeps the StringVars alive:
  // tkinter unsets the Tcl variable when its Python object is collected, which would blank the
  // fields.
  py::dict state;
  state["dialog"] = dialog;
  state["date_strings"] = date_strings;
  state["start_var"] = var(py::arg("master") = dialog, py::arg("value") = date_strings[0]);
  state["end_var"] = var(py::arg("master") = dialog, py::arg("value") = date_strings[py::len(date_strings) - 1]);
  state["interval_var"] = var(py::arg("master") = dialog, py::arg("value") = vw::kGifInterval);
  state["scale_var"] = var(py::arg("master") = dialog, py::arg("value") = vw::kGifScale);
  state["mode"] = mode;
  self.attr("_gif_dialog") = state;

  py::object frame = ttk.attr("Frame")(dialog);
  frame.attr("pack")(py::arg("fill") = "both", py::arg("expand") = true, py::arg("padx") = 15, py::arg("pady") = 10);
  // Each field names its variable by its key in state, so a new entry in the table needs a
  // matching key set above or the lookup fails.
  for (const auto& field : vw::kGifFields) {
    ttk.attr("Label")(frame, py::arg("text") = field.caption, py::arg("font") = label_font())
        .attr("pack")(py::arg("anchor") = "w", py::arg("pady") = py::make_tuple(5, 3));
    py::object field_var = state[field.variable];
    // Date fields are read-only lists, so only an existing date can be chosen. The other fields
    // take free text, which start_export checks.
    py::object input = field.date_choice ? ttk.attr("Combobox")(frame, py::arg("textvariable") = field_var,
                                                                 py::arg("values") = date_strings,
                                                                 py::arg("state") = "readonly", py::arg("width") = 20)
                                         : ttk.attr("Entry")(frame, py::arg("textvariable") = field_var, py::arg("width") = 22);
    input.attr("pack")(py::arg("anchor") = "w", py::arg("pady") = py::make_tuple(0, 10));
  }
  const std::string bands =
      mode == "RGB" ? pyglue::utf8(pyglue::repr_object(pyglue::list_of(self.attr("bands_idx")))) : std::string();
  const std::string info = vw::gif_info_text(mode, bands, cropped(self));
  ttk.attr("Label")(frame, py::arg("text") = info, py::arg("font") = plain_font(), py::arg("foreground") = "gray")
      .attr("pack")(py::arg("anchor") = "w", py::arg("pady") = py::make_tuple(10, 5));
  py::object btn_frame = ttk.attr("Frame")(frame);
  btn_frame.attr("pack")(py::arg("side") = "bottom", py::arg("anchor") = "w", py::arg("pady") = py::make_tuple(15, 0));
  state["btn_frame"] = btn_frame;
  ttk.attr("Button")(btn_frame, py::arg("text") = "Export", py::arg("command") = later(self, "start_export"))
      .attr("pack")(py::arg("side") = "left", py::arg("padx") = 5);
  ttk.attr("Button")(btn_frame, py::arg("text") = "Cancel", py::arg("command") = dialog.attr("destroy"))
      .attr("pack")(py::arg("side") = "left", py::arg("padx") = 5);
}

// Text that is not a number gives nothing: "0.5" becomes 0.5, "abc" becomes nullopt. Leaving the
// verdict to gif_settings gives the user a plain message instead of a Python error. Errors other
// than ValueError still propagate.
std::optional<double> number_text(py::handle text) {
  try {
    return pyglue::float_value(pyglue::float_of(pyglue::str_of(text)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
}

// The GIF written to an exclusive temporary beside `path` (never through a
// link) and renamed over it once complete; errors name `path`.
void save_gif(py::object frames, const std::string& path, std::int64_t delay_ms) {
  quorlib::io::AtomicFile temp(fs::absolute(fs::path(path)).string());
  {
    // The descriptor belongs to temp, so closing the Python file must flush it without closing the
    // descriptor.
    py::object file = imp("io").attr("open")(temp.fd(), "wb", py::arg("closefd") = false);
    try {
      // The first frame is the image being saved and the rest are appended to it, so frames must
      // not be empty; start_export checks that. A loop value of 0 makes the GIF repeat without
      // end.
      frames[py::int_(0)].attr("save")(file, py::arg("format") = "GIF", py::arg("save_all") = true,
                                       py::arg("append_images") = frames[py::slice(1, std::nullopt, 1)],
                                       py::arg("duration") = delay_ms, py::arg("loop") = 0);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    // Closing flushes the buffered tail of the GIF to the descriptor. It has to come before the
    // commit, or a truncated file could replace the old one.
    file.attr("close")();
  }
  // Reached only when saving and closing both succeeded. After any error the rename is skipped and
  // an existing file at path keeps its content.
  temp.commit();
}

void start_export(py::object self) {
  py::object state = pyglue::attr_or(self, "_gif_dialog", py::none());
  if (state.is_none()) return;
  py::object dialog = state["dialog"];
  py::object start_text = state["start_var"].attr("get")(), end_text = state["end_var"].attr("get")();
  const auto checked = vw::gif_settings(pyglue::utf8(pyglue::str_of(state["interval_var"].attr("get")())),
                                        number_text(state["scale_var"].attr("get")()));
  // Bad settings leave the dialog and its state in place, so the user can correct the field and
  // press Export again.
  if (!checked.settings) {
    messagebox("showerror")("Error", checked.error, py::arg("parent") = dialog);
    return;
  }
  const vw::GifSettings settings = *checked.settings;
  // All fields have been read by now. A range error below is reported after the dialog has closed,
  // and the user has to open it again.
  dialog.attr("destroy")();
  self.attr("_gif_dialog") = py::none();
  std::vector<std::string> date_strings;
  for (py::handle d : state["date_strings"]) date_strings.push_back(pyglue::utf8(pyglue::str_of(d)));
  const std::string start = pyglue::utf8(pyglue::str_of(start_text)), end = pyglue::utf8(pyglue::str_of(end_text));
  const vw::GifRange range = vw::gif_range(date_strings, start, end);
  if (!range.error.empty()) {
    messagebox("showerror")("Error", range.error);
    return;
  }
  const std::string name = vw::gif_file_name(pyglue::utf8(state["mode"]), start, end);
  const auto path = ask_save_path(name, ".gif", vw::kGifFiles);
  if (!path) return;
  if (const auto notice = vw::gif_delay_notice(settings)) print(*notice);

  ExportRun run(self, "gif");
  // Rendering each frame goes through the viewer's own state, so the date, mode and bands are kept
  // here to be put back afterwards.
  py::object saved_dt = self.attr("current_dt");
  py::object saved_mode = self.attr("display_mode").attr("get")();
  py::object saved_bands = self.attr("bands_idx");
  if (!saved_bands.is_none()) saved_bands = pyglue::list_of(saved_bands);
  bool restored = false;
  auto restore = [&] {
    // Set before the work, not after it, so a restore that fails halfway is not tried a second
    // time by the handler below.
    restored = true;
    self.attr("current_dt") = saved_dt;
    self.attr("display_mode").attr("set")(saved_mode);
    self.attr("bands_idx") = saved_bands;
    self.attr("render_image_fast")();
  };
  try {
    py::list dates = py::list(self.attr("obs_datetimes"));
    // range.last is inclusive while a slice end is not, hence the + 1: first 2 and last 5 give
    // dates[2:6], four observations.
    py::list selected = dates[py::slice(static_cast<py::ssize_t>(range.first), static_cast<py::ssize_t>(range.last + 1), 1)];
    print(vw::gif_start_line(py::len(selected)));
    py::list frames;
    py::object lanczos = pil_image().attr("Resampling").attr("LANCZOS");
    for (std::size_t i = 0; i < py::len(selected); ++i) {
      // render_image_fast draws for current_dt and leaves its picture in cached_pil_img, so the
      // date must be set first and the picture read afterwards.
      self.attr("current_dt") = selected[i];
      self.attr("render_image_fast")();
      py::object image = self.attr("cached_pil_img");
      // A date without a picture is reported and left out, so the GIF may hold fewer frames than
      // the range has dates.
      if (image.is_none()) {
        print(vw::gif_skip_line(i));
        continue;
      }
      // Conversion comes before resizing because Pillow falls back to nearest-neighbour for
      // palette images, which would ignore the LANCZOS filter.
      py::object frame = rgb_picture(image);
      // At exactly 1.0 the frame is used as it is, which avoids a needless resampling.
      if (settings.scale != 1.0) {
        py::tuple size = frame.attr("size");
        const auto [w, h] = vw::scaled_frame_size(size[0].cast<std::int64_t>(), size[1].cast<std::int64_t>(), settings.scale);
        frame = frame.attr("resize")(py::make_tuple(w, h), lanczos);
      }
      frames.append(frame);
      self.attr("root").attr("update")();
      if (const auto line = vw::gif_progress_line(i, py::len(selected))) print(*line);
    }
    // The user's view comes back before the file is written, so it is already in place when any of
    // the message boxes below appears, and a failed save does not need to restore it.
    restore();
    if (py::len(frames) == 0) {
      messagebox("showwarning")("Warning", "No frames generated.");
      return;
    }
    print(vw::gif_saving_line(py::len(frames)));
    save_gif(frames, *path, settings.delay_ms());
    print("GIF saved to " + *path);
    messagebox("showinfo")("Success", "GIF saved to:\n" + *path);
  } catch (...) {
    py::error_already_set first = current_python_error();
    if (!first.matches(PyExc_Exception)) throw first;
    print_trace(first);
    // The loop can fail with the viewer still on some frame's date, so the view is restored here.
    // If that fails too, the second error is only traced and the box still shows the first one.
    if (!restored) {
      try {
        restore();
      } catch (...) {
        py::error_already_set again = current_python_error();
        if (!again.matches(PyExc_Exception)) throw again;
        print_trace(again);
      }
    }
    messagebox("showerror")("Export Error", pyglue::text_of(first.value()));
  }
}

}  // namespace

// The registered names are a contract: write_raw_frame looks up "_generate_raw_data_for_t" and the
// Export button looks up "start_export" by these strings, so a rename must be made in both places.
void add_export_methods(py::handle cls) {
  add_method(cls, "_generate_raw_data_for_t", &generate_raw_data_for_t, py::arg("t_idx"),
             "The current window's values of frame t_idx (rows x columns x bands, float32) and its affine transform.");
  add_method(cls, "save_current_frame_raw", &save_current_frame_raw,
             "Saves the observation nearest the slider's date over the current window as a float32 GeoTIFF.");
  add_method(cls, "save_time_series_raw", &save_time_series_raw,
             "Saves every observation over the current window as float32 GeoTIFFs into a chosen folder.");
  add_method(cls, "save_current_view_as_tif", &save_current_view_as_tif,
             "Saves the rendered picture as a georeferenced 8-bit GeoTIFF.");
  add_method(cls, "export_gif_animation", &export_gif_animation,
             "Opens the dialog that exports a range of observations as an animated GIF.");
  add_method(cls, "start_export", &start_export, "The GIF dialog's Export button: checks the fields and writes the GIF.");
}

}  // namespace quorlib_py::viewer::interactive
