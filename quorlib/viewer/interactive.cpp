// quorlib.viewer.interactive: the desktop viewer QRVAInteractiveViewer.
//
// The viewer is a bound class whose whole state lives in its instance
// dictionary; its methods reach each other, the GUI toolkit's dialogs and
// message boxes through attribute lookup at the moment of use, so callers can
// replace any of them on the instance or the module. The per-pixel work
// (sample grid, gathers, stretch, 8-bit conversion, NDVI, colour lookup,
// colour-bar raster, canvas fit) is core/viewer, run without the GIL; the
// pictures go to the image library as arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "pyglue/convert.hpp"
#include "pyglue/errors.hpp"
#include "pyglue/init_guard.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pyobj.hpp"
#include "viewer/dialogs.hpp"
#include "viewer/region.hpp"
#include "viewer/session.hpp"
#include "viewer/viewer.hpp"
#include "quorlib/viewer/interactive_glue.hpp"

namespace py = pybind11;
namespace vw = quorlib::viewer;

namespace quorlib_py::viewer::interactive {
namespace {

using vw::kDefaultCachedChunks, vw::kDefaultWgpuSlots;

// ------------------------------------------------------------- module level

py::object naive_iso(py::object s) {
  // Only text is accepted; a datetime object is refused here, not passed through.
  if (!PyUnicode_Check(s.ptr())) throw quorlib::TypeError("_naive_iso expects str, not " + pyglue::type_name(s));
  const std::string text = vw::naive_iso_text(pyglue::utf8(s));
  py::object dt = imp("datetime").attr("datetime").attr("fromisoformat")(text);
  // replace() removes the offset without moving the clock: a parsed 10:30+08:00 becomes plain
  // 10:30, not 02:30.
  if (!dt.attr("tzinfo").is_none()) dt = dt.attr("replace")(py::arg("tzinfo") = py::none());
  return dt;
}

// construct() finds this through the module attribute _viewer_default_mode, and uses it only when
// the caller gives no mode or an empty one.
std::string viewer_default_mode() { return "native_wgpu"; }

// ------------------------------------------------------------ construction

// The state of a viewer without an open file: what a new viewer starts with
// and what unloading leaves.
void clear_session(py::handle self) {
  // This flag is what the event handlers test before they touch the reader, so it is the first
  // thing to be switched off.
  self.attr("is_loaded") = false;
  // This drops the reference and nothing more. A caller that wants the pool emptied has to call
  // its clear() beforehand, as reset_app_state does.
  self.attr("decoder_pool") = py::none();
  self.attr("meta") = py::dict();
  self.attr("H") = 0, self.attr("W") = 0, self.attr("C") = 0;
  self.attr("has_mask") = false;
  self.attr("external_mask_bool") = py::none();
  // None has a meaning for the code that reads these: without canvas_image_id the next picture
  // creates a new canvas item, without global_vmin and global_vmax the next stretched RGB frame
  // measures its bounds, and without cropped_region the whole frame is drawn.
  for (const char* name : {"tk_image_ref", "canvas_image_id", "global_vmax", "global_vmin", "cached_pil_img",
                           "cropped_region"})
    self.attr(name) = py::none();
  self.attr("crop_mode") = false;
  self.attr("obs_datetimes") = py::list();
  self.attr("valid_dates_set") = py::set();
}

// Builds the viewer in a fixed order: the window, the Tk variables and the reader, the empty
// session, the remaining settings, and last the widgets. The widgets read many of these attributes
// while they are being created, so a new attribute that setup_ui or its helpers need must be set
// above the final call.
void construct(py::object self, py::object master, py::object mode) {
  py::module_ tk = imp("tkinter");
  // DPI awareness belongs to the process and has to be chosen before the first window exists, so
  // this comes ahead of Tk().
  module_attr("enable_high_dpi")();
  py::object root;
  // Only a window created here gets the scaling, size and position of configure_root. A window
  // passed in as master keeps its own and receives just the title.
  if (master.is_none()) {
    root = tk.attr("Tk")();
    root.attr("title")(vw::kViewerTitle);
    module_attr("configure_root")(root);
  } else {
    root = master;
    root.attr("title")(vw::kViewerTitle);
  }
  self.attr("root") = root;
  py::object initial =
      (!mode.is_none() && pyglue::truth(mode)) ? mode : module_attr("_viewer_default_mode")();
  // Naming the master ties each variable to this window's interpreter. Without it tkinter would
  // fall back on its default root, which can be another window when master was passed in.
  auto string_var = [&](py::object value) { return tk.attr("StringVar")(py::arg("master") = root, py::arg("value") = value); };
  auto bool_var = [&](bool value) { return tk.attr("BooleanVar")(py::arg("master") = root, py::arg("value") = value); };
  self.attr("mode_var") = string_var(initial);
  self.attr("reader") = module_attr("QRVAReader")(py::arg("mode") = initial);
  // Written back from the reader, so the Mode menu shows the mode the reader reports, which need
  // not be the one asked for.
  self.attr("mode_var").attr("set")(self.attr("reader").attr("mode"));
  self.attr("loaded_path") = py::none();
  self.attr("max_cached_chunk_readers") = env_count(vw::kCachedChunksVariable, kDefaultCachedChunks);
  self.attr("max_wgpu_decoder_slots") = env_count(vw::kWgpuSlotsVariable, kDefaultWgpuSlots);
  // Runs before setup_ui, because callbacks fired while the widgets are built look at is_loaded
  // and must find it false.
  clear_session(self);
  // Held on the instance, and read again for each frame or open, so a changed limit takes effect
  // without a new viewer.
  self.attr("max_render_dim") = vw::kMaxRenderDim;
  self.attr("full_coord_pixel_limit") = vw::kFullCoordPixelLimit;
  self.attr("bands_idx") = py::none();
  // Not part of clear_session: the cache key holds only colour map, value range and height, so
  // finished colour bars stay usable for the next file.
  self.attr("_cbar_cache") = py::dict();
  self.attr("show_colorbar") = bool_var(true);
  self.attr("img_scale") = 1.0;
  self.attr("img_offset_x") = 0, self.attr("img_offset_y") = 0;
  self.attr("ts_mode") = false;
  self.attr("crop_rect_id") = py::none(), self.attr("crop_start") = py::none();
  self.attr("_overview") = py::none();
  self.attr("current_dt") = py::none();
  self.attr("ts_band_var") = string_var(py::str("ALL"));
  self.attr("display_mode") = string_var(py::str("RGB"));
  self.attr("res_var") = string_var(py::str("0"));
  self.attr("smooth_method") = string_var(py::str("None"));
  self.attr("last_rendered_ts") = 0;
  self.attr("show_current_time_on_ts") = bool_var(true);
  self.attr("apply_mask") = bool_var(true);
  py::list modes;
  py::dict pcts;
  for (const char* name : vw::kStretchModes) {
    modes.append(name);
    // Modes for which stretch_clip gives no percentages stay in the list of choices but get no
    // entry in _STRETCH_PCTS.
    if (const auto clip = vw::stretch_clip(name)) pcts[name] = *clip;
  }
  self.attr("_STRETCH_MODES") = modes;
  self.attr("_STRETCH_PCTS") = pcts;
  self.attr("stretch_mode") = string_var(py::str("Linear 2%"));
  self.attr("mask_is_static") = true;
  // Called by name on the instance, so a subclass or a replaced setup_ui is honoured.
  call_method(self, "setup_ui");
}

// -------------------------------------------------------------- window

// The menu bar: File, Option (display, time series, decode mode) and Tools.
void setup_menus(const py::object& self) {
  py::module_ tk = imp("tkinter");
  py::object root = self.attr("root");
  auto submenu = [&](py::object parent) {
    return tk.attr("Menu")(parent, py::arg("tearoff") = 0, py::arg("font") = ui_font());
  };
  py::object menubar = tk.attr("Menu")(root);
  py::object file_menu = submenu(menubar);
  // The handler is passed as a method name, not as a function, which leaves the lookup to the
  // moment the entry is chosen.
  auto command = [&](py::object menu, const char* label, const char* method) {
    menu.attr("add_command")(py::arg("label") = label, py::arg("command") = later(self, method));
  };
  auto commands = [&](py::object menu, std::span<const vw::MenuCommand> entries) {
    for (const auto& e : entries) {
      // An entry without a label stands for a separator line in the menu table.
      if (e.label) command(menu, e.label, e.method);
      else menu.attr("add_separator")();
    }
  };
  commands(file_menu, vw::kFileMenu);
  file_menu.attr("add_separator")();
  // quit() ends the event loop but does not destroy the window; the mainloop() call in run or
  // start_viewer then returns.
  file_menu.attr("add_command")(py::arg("label") = "Exit", py::arg("command") = root.attr("quit"));
  menubar.attr("add_cascade")(py::arg("label") = "File", py::arg("menu") = file_menu);

  py::object option_menu = submenu(menubar);
  py::object display_menu = submenu(option_menu);
  command(display_menu, "Display Settings...", "show_display_settings_dialog");
  display_menu.attr("add_separator")();
  // This entry has no command: the variable is read when an NDVI picture is composed, so a change
  // shows with the next one drawn. The mask entry below has a command and redraws at once.
  display_menu.attr("add_checkbutton")(py::arg("label") = "Show Colorbar", py::arg("variable") = self.attr("show_colorbar"),
                                       py::arg("onvalue") = true, py::arg("offvalue") = false);
  display_menu.attr("add_checkbutton")(py::arg("label") = "Apply Mask", py::arg("variable") = self.attr("apply_mask"),
                                       py::arg("onvalue") = true, py::arg("offvalue") = false,
                                       py::arg("command") = later(self, "_on_apply_mask_changed"));
  py::object stretch_menu = submenu(display_menu);
  // The entries share the stretch_mode variable with the toolbar's combobox, so a choice in one
  // place shows in the other without further code.
  for (py::handle name : self.attr("_STRETCH_MODES"))
    stretch_menu.attr("add_radiobutton")(py::arg("label") = name, py::arg("value") = name,
                                         py::arg("variable") = self.attr("stretch_mode"),
                                         py::arg("command") = later(self, "_on_stretch_changed"));
  display_menu.attr("add_cascade")(py::arg("label") = "Contrast Stretch (RGB)", py::arg("menu") = stretch_menu);

  py::object ts_menu = submenu(option_menu);
  command(ts_menu, "TimeSeries Settings...", "show_timeseries_settings_dialog");
  ts_menu.attr("add_separator")();
  ts_menu.attr("add_checkbutton")(py::arg("label") = "Show Current Time Line",
                                  py::arg("variable") = self.attr("show_current_time_on_ts"), py::arg("onvalue") = true,
                                  py::arg("offvalue") = false);

  bool native_ok = false;
  // Asking for the native decoder may fail on import. The viewer must still open, so an ordinary
  // error leaves native_ok false, while KeyboardInterrupt and SystemExit, which are not subclasses
  // of Exception, pass through.
  try {
    native_ok = pyglue::truth(imp("quorlib.reader.field_decoder").attr("HAS_NATIVE"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  self.attr("_native_ok") = native_ok;
  py::object mode_menu = submenu(option_menu);
  // Modes that cannot be used are shown greyed out instead of being left out. Choosing one only
  // sets mode_var; open_container reads it, so an open file keeps its decoder until the next open.
  for (const char* name : vw::kDecodeModes)
    mode_menu.attr("add_radiobutton")(py::arg("label") = name, py::arg("value") = name,
                                      py::arg("variable") = self.attr("mode_var"),
                                      py::arg("state") = vw::decode_mode_offered(name, native_ok) ? "normal" : "disabled");
  option_menu.attr("add_cascade")(py::arg("label") = "Display", py::arg("menu") = display_menu);
  option_menu.attr("add_cascade")(py::arg("label") = "TimeSeries", py::arg("menu") = ts_menu);
  option_menu.attr("add_cascade")(py::arg("label") = "Mode", py::arg("menu") = mode_menu);
  menubar.attr("add_cascade")(py::arg("label") = "Option", py::arg("menu") = option_menu);

  py::object tools_menu = submenu(menubar);
  commands(tools_menu, vw::kToolsMenu);
  menubar.attr("add_cascade")(py::arg("label") = "Tools", py::arg("menu") = tools_menu);
  // Attached to the window after the cascades have been filled.
  root.attr("config")(py::arg("menu") = menubar);
}

// The toolbar above the canvas: open, crop, reset, time series, display, mask and stretch.
void setup_toolbar(const py::object& self, const py::object& canvas) {
  py::module_ tk = imp("tkinter");
  py::module_ ttk = imp("tkinter.ttk");
  py::object root = self.attr("root");
  py::object toolbar = tk.attr("Frame")(root, py::arg("bd") = 1, py::arg("relief") = "raised");
  // The canvas is already packed and expands into the free space. Tk hands out space in packing
  // order, so "before" puts the toolbar ahead of the canvas; otherwise it would end up below it.
  toolbar.attr("pack")(py::arg("side") = "top", py::arg("fill") = "x", py::arg("before") = canvas);
  auto tb_sep = [&] {
    ttk.attr("Separator")(toolbar, py::arg("orient") = "vertical")
        .attr("pack")(py::arg("side") = "left", py::arg("fill") = "y", py::arg("padx") = 6, py::arg("pady") = 4);
  };
  auto button = [&](const char* text, py::object cmd) {
    return ttk.attr("Button")(toolbar, py::arg("text") = text, py::arg("command") = cmd);
  };
  button("\xF0\x9F\x93\x82 Open", later(self, "load_model"))
      .attr("pack")(py::arg("side") = "left", py::arg("padx") = 3, py::arg("pady") = 3);
  tb_sep();
  // The temporary string lives until the end of this statement, and button() has turned it into a
  // Python str by then, so the c_str() pointer does not outlive its text.
  py::object crop_btn = button(vw::crop_button_text(false).c_str(), later(self, "toggle_crop_mode"));
  crop_btn.attr("pack")(py::arg("side") = "left", py::arg("padx") = 3);
  // Kept on the instance because sync_crop_btn rewrites its text when crop mode changes.
  self.attr("crop_btn") = crop_btn;
  button("\xE2\x9F\xB3 Reset View", later(self, "reset_to_full_image"))
      .attr("pack")(py::arg("side") = "left", py::arg("padx") = 3);
  py::object ts_btn = button("\xF0\x9F\x93\x88 Time Series", later(self, "toggle_ts_mode"));
  ts_btn.attr("pack")(py::arg("side") = "left", py::arg("padx") = 3);
  self.attr("ts_btn") = ts_btn;
  tb_sep();
  ttk.attr("Label")(toolbar, py::arg("text") = "Display:")
      .attr("pack")(py::arg("side") = "left", py::arg("padx") = py::make_tuple(3, 2));
  // Maps the text shown in the combobox to the display mode it selects. Iterating the dict gives
  // its keys in insertion order, which fills the list, and on_disp uses the same dict to translate
  // the choice back.
  py::dict labels;
  labels["RGB"] = "RGB";
  labels["NDVI"] = "NDVI";
  self.attr("_disp_labels") = labels;
  py::object disp = ttk.attr("Combobox")(toolbar, py::arg("state") = "readonly", py::arg("width") = 13,
                                         py::arg("values") = py::list(labels));
  disp.attr("set")("RGB");
  disp.attr("pack")(py::arg("side") = "left", py::arg("padx") = 3);
  self.attr("_disp_combo") = disp;
  disp.attr("bind")("<<ComboboxSelected>>", later(self, "_on_disp"));
  tb_sep();
  ttk.attr("Checkbutton")(toolbar, py::arg("text") = "Mask", py::arg("variable") = self.attr("apply_mask"),
                          py::arg("command") = later(self, "_on_apply_mask_changed"))
      .attr("pack")(py::arg("side") = "left", py::arg("padx") = 3);
  ttk.attr("Label")(toolbar, py::arg("text") = "Stretch:")
      .attr("pack")(py::arg("side") = "left", py::arg("padx") = py::make_tuple(3, 2));
  // Bound to the variable that the stretch menu uses, so no code has to copy the value between the
  // two.
  py::object stretch = ttk.attr("Combobox")(toolbar, py::arg("state") = "readonly", py::arg("width") = 15,
                                            py::arg("values") = self.attr("_STRETCH_MODES"),
                                            py::arg("textvariable") = self.attr("stretch_mode"));
  stretch.attr("pack")(py::arg("side") = "left", py::arg("padx") = 3);
  // Tk passes an event object to a bound handler, but _on_stretch_changed takes only self. The
  // lambda accepts the event and drops it.
  stretch.attr("bind")("<<ComboboxSelected>>",
                       py::cpp_function([self](py::object) { call_method(self, "_on_stretch_changed"); }));
  self.attr("_stretch_combo") = stretch;
}

// The controls below the canvas: the date, the time slider and the steps between observations.
void setup_controls(const py::object& self) {
  py::module_ tk = imp("tkinter");
  py::module_ ttk = imp("tkinter.ttk");
  py::object root = self.attr("root");
  py::object control = tk.attr("Frame")(root);
  control.attr("pack")(py::arg("side") = "bottom", py::arg("fill") = "x", py::arg("padx") = 10, py::arg("pady") = 10);
  py::object btn_frame = tk.attr("Frame")(control);
  btn_frame.attr("pack")(py::arg("side") = "top", py::arg("fill") = "x", py::arg("pady") = 5);
  py::object label = tk.attr("Label")(btn_frame, py::arg("text") = "Date: YYYY-MM-DD", py::arg("font") = bold_font());
  label.attr("pack")(py::arg("side") = "left", py::arg("padx") = 15);
  self.attr("time_label") = label;
  py::object slider_frame = tk.attr("Frame")(control);
  slider_frame.attr("pack")(py::arg("side") = "top", py::arg("fill") = "x", py::arg("pady") = 5);
  // The range 0 to 1 holds only until a file is opened; open_container replaces it with the POSIX
  // seconds of the first and last observation.
  py::object slider = ttk.attr("Scale")(slider_frame, py::arg("from_") = 0.0, py::arg("to") = 1.0,
                                        py::arg("orient") = "horizontal", py::arg("length") = 400,
                                        py::arg("command") = later(self, "on_slider_change"));
  // A ttk scale runs its command when its value is set by code. No file is loaded yet, so
  // on_slider_change returns at once.
  slider.attr("set")(0);
  slider.attr("pack")(py::arg("side") = "left", py::arg("fill") = "x", py::arg("expand") = true);
  // The "+" adds this handler to existing bindings for the event instead of replacing them.
  slider.attr("bind")("<Button-1>", later(self, "jump_to_click_slider"), "+");
  self.attr("time_slider") = slider;
  py::object step_frame = tk.attr("Frame")(slider_frame);
  step_frame.attr("pack")(py::arg("side") = "right", py::arg("padx") = 5);
  // step_time is looked up on the instance when the button is pressed, and -1 or 1 gives the
  // direction.
  ttk.attr("Button")(step_frame, py::arg("text") = "< Prev Obs",
                     py::arg("command") = py::cpp_function([self] { self.attr("step_time")(-1); }))
      .attr("pack")(py::arg("side") = "left");
  ttk.attr("Button")(step_frame, py::arg("text") = "Next Obs >",
                     py::arg("command") = py::cpp_function([self] { self.attr("step_time")(1); }))
      .attr("pack")(py::arg("side") = "left");
}

// Creates the canvas first, because the toolbar is packed relative to it, then the menus, the
// toolbar, the mouse bindings and the controls at the bottom. It relies on the variables and lists
// that construct has set before.
void setup_ui(py::object self) {
  py::module_ tk = imp("tkinter");
  py::module_ ttk = imp("tkinter.ttk");
  py::object root = self.attr("root");
  // The option database is consulted when a widget is created, so this has to come before the
  // first one. It does not reach the ttk widgets, which take their font from the styles configured
  // below.
  root.attr("option_add")("*Font", ui_font());
  py::object style = ttk.attr("Style")(root);
  for (const char* name : {".", "TButton", "TCombobox", "TRadiobutton"})
    style.attr("configure")(name, py::arg("font") = ui_font());

  py::object canvas = tk.attr("Canvas")(root, py::arg("bg") = "#202020", py::arg("highlightthickness") = 0);
  canvas.attr("pack")(py::arg("side") = "top", py::arg("fill") = "both", py::arg("expand") = true);
  self.attr("main_canvas") = canvas;

  setup_menus(self);
  setup_toolbar(self, canvas);
  canvas.attr("bind")("<Button-1>", later(self, "on_canvas_press"));
  canvas.attr("bind")("<B1-Motion>", later(self, "on_canvas_drag"));
  canvas.attr("bind")("<ButtonRelease-1>", later(self, "on_canvas_release"));
  // Tk also sends this event when the window is first laid out; on_window_resize ignores it while
  // no file is loaded.
  canvas.attr("bind")("<Configure>", later(self, "on_window_resize"));
  setup_controls(self);
}

// The current frame drawn again, however near the last rendered one.
void rerender(py::object self) {
  // on_slider_change skips times too close to the last one drawn. A value of -1.0 stands for
  // "none", so the same slider position gets through again.
  self.attr("last_rendered_ts") = -1.0;
  self.attr("on_slider_change")(self.attr("time_slider").attr("get")());
}

// A change of what is shown (display mode, stretch, mask) drops the stretch
// bounds and draws the frame again.
void restretch(py::object self) {
  // Without an open file the new setting is just kept in its Tk variable and applies once
  // something is drawn.
  if (!is_loaded(self)) return;
  // With both bounds gone, the next stretched RGB frame samples its pixels and computes new ones.
  // They must be cleared before the redraw, or the picture would use those of the old setting.
  self.attr("global_vmax") = py::none();
  self.attr("global_vmin") = py::none();
  rerender(self);
}

void on_disp(py::object self, py::object /*event*/) {
  py::object text = self.attr("_disp_combo").attr("get")();
  py::object labels = self.attr("_disp_labels");
  // A text that is not in the table selects RGB instead of raising an error.
  self.attr("display_mode").attr("set")(labels.contains(text) ? labels[text] : py::str("RGB"));
  restretch(self);
}

// The button text is derived from crop_mode, so code that changes the flag calls this afterwards.
void sync_crop_btn(py::object self) {
  self.attr("crop_btn").attr("config")(py::arg("text") = vw::crop_button_text(pyglue::truth(self.attr("crop_mode"))));
}

// ---------------------------------------------------------------- opening

py::tuple prepare_spatial_coords(py::object self, py::object reader) {
  py::object meta = reader.attr("dataset_meta");
  py::object shape = pyglue::list_of(meta["shape"]);
  // The entries at index 1, 2 and 3 are read as height, width and band count, so a shorter shape
  // must be refused before it is indexed.
  if (py::len(shape) != 4) throw quorlib::ValueError("the reader's shape must hold four numbers");
  const std::int64_t h = pyglue::to_int64(shape[py::int_(1)], "shape"), w = pyglue::to_int64(shape[py::int_(2)], "shape");
  const std::int64_t c = pyglue::to_int64(shape[py::int_(3)], "shape");
  const std::string mode = pyglue::text_of(reader.attr("mode"));
  // The line is a message for large frames only; the sizes returned below stay those of the full
  // frame.
  if (auto line = vw::large_frame_line(mode, h, w, pyglue::to_int64(self.attr("full_coord_pixel_limit"), "limit"),
                                       pyglue::to_int64(self.attr("max_render_dim"), "max_render_dim")))
    print(*line);
  // open_container unpacks this by position into meta, H, W and C, so the order is part of the
  // contract.
  return py::make_tuple(meta, h, w, c);
}

void reset_app_state(py::object self) {
  // Switched off before the reader is reset, so that a callback arriving in between does not draw
  // from a reader that is being emptied.
  self.attr("is_loaded") = false;
  self.attr("reader").attr("reset")();
  // Has to precede clear_session, which replaces decoder_pool with None and would leave nothing to
  // call clear() on.
  if (!self.attr("decoder_pool").is_none()) self.attr("decoder_pool").attr("clear")();
  clear_session(self);
  delete_rect(self);
  // clear_session has just turned crop_mode off, and the button has to follow.
  call_method(self, "_sync_crop_btn");
  // Removes the picture item too. This matches canvas_image_id, which is already None, so the next
  // picture creates a fresh item instead of updating a deleted one.
  self.attr("main_canvas").attr("delete")("all");
  self.attr("last_rendered_ts") = -1.0;
  // Objects caught in reference cycles are not freed by reference counting; an explicit collection
  // frees them now, before another file takes up memory.
  imp("gc").attr("collect")();
}

// What an open has built so far, released again when it fails.
struct OpenParts {
  // None means that the part has not been built, so the error path in load_model skips it.
  py::object dataset = py::none(), pool = py::none();
};

// Opens in stages that depend on each other: unload the old file, build pool, dataset and reader,
// read the overview and sizes, then set mask, bands, stretch and dates, and finally the slider.
// Errors are not handled here but thrown to load_model, which releases what parts holds; a
// resource created here has to be recorded there at once.
void open_container(py::object self, py::object path, OpenParts& parts) {
  // A reader that holds a model counts as open even when is_loaded is false, so it is reset as
  // well.
  if (is_loaded(self) || !pyglue::attr_or(self.attr("reader"), "model", py::none()).is_none()) {
    print("Unloading previous model...");
    call_method(self, "_reset_app_state");
  }
  py::object mode = self.attr("mode_var").attr("get")();
  py::object pool = py::none();
  // Only this mode uses a decoder pool; the others pass None to the dataset. The pool is stored in
  // parts in the same statement, so that it is also released when the dataset constructor below
  // throws.
  if (pyglue::text_of(mode) == "native_wgpu")
    parts.pool = pool = imp("quorlib.reader.field_decoder")
               .attr("NativeWgpuDecoderPool")(py::arg("max_slots") = self.attr("max_wgpu_decoder_slots"));
  py::object dataset =
      imp("quorlib.dataset.dataset")
          .attr("QRVADataset")(path, py::arg("mode") = mode, py::arg("max_cached_readers") = self.attr("max_cached_chunk_readers"),
                               py::arg("decoder_pool") = pool);
  parts.pool = pool;
  // From here on a failure also closes the dataset.
  parts.dataset = dataset;
  self.attr("decoder_pool") = pool;
  self.attr("reader") = imp("quorlib.viewer.mosaic_shim").attr("MultiChunkReaderShim")(dataset);
  // The mode variable again follows the mode of the reader that was actually built.
  self.attr("mode_var").attr("set")(self.attr("reader").attr("mode"));
  // The overview is optional. If it is absent or cannot be read, _overview becomes None and the
  // open goes on, with frames then coming from the reader.
  try {
    py::object ov = imp("quorlib.overview").attr("read_overview")(dataset.attr("_container"));
    self.attr("_overview") = ov.is_none() ? py::none() : py::object(pyglue::as_array<float>(ov[py::int_(0)], "overview"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    self.attr("_overview") = py::none();
  }
  if (!self.attr("_overview").is_none()) {
    py::object shape = self.attr("_overview").attr("shape");
    print(vw::overview_line(pyglue::text_of(shape[py::int_(0)]), pyglue::text_of(shape[py::int_(1)])));
  }
  py::object ds_shape = dataset.attr("shape");
  // Without a pool the slot count is passed as absent, not as the configured number, since no
  // slots are in use.
  const auto slots = pool.is_none() ? std::nullopt : std::optional(pyglue::text_of(self.attr("max_wgpu_decoder_slots")));
  for (const auto& line : vw::opened_lines(py::len(dataset.attr("manifest").attr("chunks")),
                                           pyglue::text_of(ds_shape[py::int_(1)]), pyglue::text_of(ds_shape[py::int_(2)]),
                                           pyglue::text_of(self.attr("max_cached_chunk_readers")), slots))
    print(line);
  self.attr("root").attr("title")(vw::window_title(pyglue::text_of(imp("os.path").attr("basename")(path))));
  self.attr("loaded_path") = path;
  // The sizes are taken through the method on the instance, after the new reader is in place,
  // because it reads the metadata from that reader.
  py::tuple geo = self.attr("_prepare_spatial_coords")(self.attr("reader"));
  self.attr("meta") = geo[0], self.attr("H") = geo[1], self.attr("W") = geo[2], self.attr("C") = geo[3];
  // The value for a file without a mask; it is overwritten below when the reader has one.
  self.attr("mask_is_static") = true;
  py::object reader = self.attr("reader");
  if (reader.attr("mask_vol").is_none()) {
    self.attr("has_mask") = false;
  } else {
    const bool stat = pyglue::truth(reader.attr("mask_is_static"));
    self.attr("mask_is_static") = stat;
    self.attr("has_mask") = true;
    for (const auto& line : vw::mask_lines(stat, pyglue::truth(self.attr("apply_mask").attr("get")()))) print(line);
  }
  const std::int64_t c = pyglue::to_int64(self.attr("C"), "C");
  py::list bands;
  // The starting bands follow from the number of bands in the file. They are used for RGB pictures
  // only.
  for (auto b : vw::default_bands(c)) bands.append(b);
  self.attr("bands_idx") = bands;
  py::object meta = self.attr("meta");
  py::object dtype = meta.attr("get")("dtype", "");
  // Each open sets the stretch anew, whatever was selected before: "None" for data types that
  // count as ready for display, "Linear 2%" otherwise. A missing dtype is judged as an empty text.
  self.attr("stretch_mode").attr("set")(vw::display_referred(pyglue::text_of(dtype)) ? "None" : "Linear 2%");
  // Bounds measured on another file must not be carried over to this one.
  self.attr("global_vmax") = py::none();
  self.attr("global_vmin") = py::none();
  py::list obs;
  py::set days;
  py::object naive = module_attr("_naive_iso");
  for (py::handle text : meta.attr("get")("timestamps", py::list())) {
    py::object dt = naive(text);
    obs.append(dt);
    // Holds one text per calendar day, so several observations on one day give one entry.
    // on_slider_change looks the day up here when it labels the date.
    days.add(py::str(ymd(dt)));
  }
  self.attr("obs_datetimes") = obs;
  self.attr("valid_dates_set") = days;
  // Stops an empty list before obs[0] is read below. load_model turns the error into an error box.
  if (py::len(obs) == 0) throw quorlib::IndexError("list index out of range");
  // The slider works in POSIX seconds. Its ends are the first and the last entry as stored, so the
  // timestamps are expected in time order.
  const double first = posix_seconds(obs[0]), last = posix_seconds(obs[py::len(obs) - 1]);
  py::object slider = self.attr("time_slider");
  slider.attr("configure")(py::arg("from_") = first, py::arg("to") = last);
  // The slider's command fires here while is_loaded is still false and therefore draws nothing.
  // The single first frame comes from the explicit call at the end, once the flag is set.
  slider.attr("set")(first);
  self.attr("is_loaded") = true;
  self.attr("on_slider_change")(first);
}

void load_model(py::object self, py::object path) {
  // An export in progress blocks the open before the path is looked at or a dialog appears.
  if (refuse_while_exporting(self)) return;
  // None and an empty text both mean "ask the user". Processing the pending events with update()
  // lets the window take the focus before the dialog opens.
  if (path.is_none() || !pyglue::truth(path)) {
    py::object root = self.attr("root");
    root.attr("focus_force")();
    root.attr("update")();
    path = imp("tkinter.filedialog")
               .attr("askopenfilename")(py::arg("defaultextension") = ".qrva",
                                        py::arg("filetypes") = file_types(vw::kContainerFiles));
  }
  // A cancelled dialog leaves an empty result. Nothing has been unloaded so far, so the current
  // file stays open.
  if (path.is_none() || !pyglue::truth(path)) return;
  OpenParts parts;
  try {
    open_container(self, path, parts);
  } catch (...) {
    // Errors thrown by C++ code and those raised by Python are both caught and brought into one
    // form, so that the steps below treat them alike.
    py::error_already_set e = current_python_error();
    // KeyboardInterrupt and SystemExit are not subclasses of Exception and go on to the caller
    // without an error box.
    if (!e.matches(PyExc_Exception)) throw e;
    // Nothing of the failed open stays open: the viewer is left unloaded.
    self.attr("is_loaded") = false;
    if (!parts.dataset.is_none()) {
      // An error from close() is swallowed, so that the user sees the reason the open failed and
      // not a follow-up problem.
      try {
        parts.dataset.attr("close")();
      } catch (py::error_already_set&) {
      }
    }
    // Comes after the dataset is closed, since the dataset was given this pool. Resetting
    // decoder_pool keeps a later unload from clearing the same pool again.
    if (!parts.pool.is_none()) {
      parts.pool.attr("clear")();
      self.attr("decoder_pool") = py::none();
    }
    print_trace(e);
    imp("tkinter.messagebox").attr("showerror")("Error", pyglue::text_of(e.value()));
  }
}

// ------------------------------------------------------------- navigation

void on_slider_change(py::object self, py::object val) {
  if (!is_loaded(self)) return;
  // The value comes from the slider's callback as well as from direct calls with a float, so it is
  // converted first.
  const double ts = number(val);
  // A missing attribute counts as "nothing drawn yet", not as an error.
  const auto last = pyglue::has_attr(self, "last_rendered_ts")
                        ? std::optional(pyglue::float_value(self.attr("last_rendered_ts")))
                        : std::nullopt;
  // Dragging produces many nearly equal values; those that slider_renders turns down cost no
  // decoding. Code that needs a redraw at the same place sets last_rendered_ts to -1.0 beforehand.
  if (!vw::slider_renders(ts, last)) return;
  // Recorded before the drawing starts, so a repeated callback with the same time is measured
  // against it.
  self.attr("last_rendered_ts") = ts;
  py::object dt = local_datetime(ts);
  // render_image_fast takes its time from this attribute, not from an argument, so it has to be
  // set before that call.
  self.attr("current_dt") = dt;
  const std::string d = ymd(dt);
  // The text and colour depend on whether the chosen day has an observation, since the slider can
  // also stand between two of them.
  const auto label = vw::date_label(d, self.attr("valid_dates_set").contains(py::str(d)));
  self.attr("time_label").attr("config")(py::arg("text") = label.text, py::arg("fg") = label.colour);
  call_method(self, "render_image_fast");
}

void jump_to_click_slider(py::object self, py::object event) {
  py::object slider = self.attr("time_slider");
  const double width = number(slider.attr("winfo_width")());
  // With no width there is nothing to map the click position onto.
  if (width == 0) return;
  const double x = pyglue::float_value(event.attr("x"));
  // The click is mapped onto the slider's current from and to values, and setting the slider then
  // triggers its command, which draws the frame. No result leaves the slider where it is.
  if (const auto value = vw::slider_value_at(x, width, number(slider.attr("cget")("from")), number(slider.attr("cget")("to"))))
    slider.attr("set")(*value);
}

void step_time(py::object self, py::object step_dir) {
  // An empty list of observations has nothing to step to.
  if (!is_loaded(self) || py::len(self.attr("obs_datetimes")) == 0) return;
  py::list obs = self.attr("obs_datetimes");
  const std::vector<double> ts = observation_times(obs);
  py::object slider = self.attr("time_slider");
  // The step starts from the slider's position, not from a stored index, so it also works after
  // the slider was dragged between two observations.
  const double current = number(slider.attr("get")());
  const std::int64_t step = pyglue::to_int64(pyglue::int_param(step_dir, "step_dir"), "step_dir");
  const auto to = vw::step_observation(ts, current, step);
  // No target in that direction means that nothing moves and nothing is redrawn.
  if (!to) return;
  // The frame jumped to always renders, however near the last rendered one.
  self.attr("last_rendered_ts") = -1.0;
  // Moving the slider runs its command, and that draws the frame; there is no separate render
  // call.
  slider.attr("set")(to->target);
  print(vw::jump_line(to->index, ts.size(), pyglue::text_of(obs[to->index])));
}

void on_window_resize(py::object self, py::object /*event*/) {
  // The picture is rendered again at the current time and fitted to the new canvas size. Until the
  // first frame has set current_dt there is nothing to redraw.
  if (is_loaded(self) && !self.attr("current_dt").is_none()) call_method(self, "render_image_fast");
}

// ---------------------------------------------------------------- stretch

py::array stretch_sample(py::object self, py::object pixels) {
  py::module_ np = imp("numpy");
  py::array a = np.attr("asarray")(pixels);
  // An empty input gives an empty flat array, which render_composite_image recognises by its
  // length and then skips the bounds.
  if (a.size() == 0) return a.attr("ravel")();
  // The last axis is taken as the bands; a single number counts as one band.
  const std::int64_t bands = a.ndim() == 0 ? 1 : a.shape(a.ndim() - 1);
  // float32 data takes the native path without the GIL. Other types go through the NumPy steps
  // below, which keep their type.
  if (a.dtype().is(py::dtype::of<float>()) && bands > 0) {
    auto f = pyglue::as_array<float>(a, "pixels");
    std::vector<float> kept;
    {
      py::gil_scoped_release release;
      kept = vw::stretch_sample({f.data(), static_cast<std::size_t>(f.size())}, bands);
    }
    return array_of(std::move(kept), {static_cast<py::ssize_t>(kept.size())});
  }
  py::object rows = a.attr("reshape")(-1, bands);
  // A pixel is kept if its bands are all finite and at least one of them is not zero. For example
  // (0, 0, 5) stays, while (0, 0, 0), a typical empty pixel, and (nan, 1, 2) are dropped as whole
  // rows.
  py::object keep = np.attr("logical_and")(np.attr("isfinite")(rows).attr("all")(py::arg("axis") = 1),
                                           rows.attr("__ne__")(0).attr("any")(py::arg("axis") = 1));
  return rows.attr("__getitem__")(keep).attr("ravel")();
}

// Gives one pair of bounds for the whole sample, not one per band, so the RGB channels are later
// scaled alike.
py::tuple compute_stretch_bounds(py::object self, py::object sample) {
  auto f = pyglue::as_array<float>(sample, "sample");
  // render_composite_image checks the length before it calls this; the test protects direct
  // callers, since an empty sample has no percentiles.
  if (f.size() == 0) throw quorlib::ValueError("the stretch sample is empty");
  const std::string mode = pyglue::text_of(self.attr("stretch_mode").attr("get")());
  std::pair<double, double> b;
  {
    py::gil_scoped_release release;
    b = vw::stretch_bounds({f.data(), static_cast<std::size_t>(f.size())}, mode);
  }
  return py::make_tuple(b.first, b.second);
}


// ------------------------------------------------------------------ masks

void load_mask(py::object self) {
  // A mask is resampled to the size of the open file, so one must be loaded first.
  if (refuse_while_exporting(self) || !is_loaded(self)) return;
  py::object path =
      imp("tkinter.filedialog").attr("askopenfilename")(py::arg("filetypes") = file_types(vw::kGeoTiffFiles));
  if (path.is_none() || !pyglue::truth(path)) return;
  try {
    py::module_ gdal = imp("osgeo.gdal");
    py::object ds = gdal.attr("Open")(path);
    // Unless its exceptions are switched on, GDAL reports a failed open by returning None.
    if (ds.is_none()) throw quorlib::RuntimeError("could not open " + pyglue::text_of(path) + " as a raster");
    py::object band = ds.attr("GetRasterBand")(1);
    // The buffer size makes GDAL resample the whole band to H x W pixels, so a mask of another
    // size fits the frame. Nearest neighbour copies values without blending them; averaged values
    // at the edges would no longer equal the nodata value compared below.
    py::object values = band.attr("ReadAsArray")(py::arg("buf_xsize") = self.attr("W"), py::arg("buf_ysize") = self.attr("H"),
                                                 py::arg("resample_alg") = gdal.attr("GRIORA_NearestNeighbour"));
    py::object nodata = band.attr("GetNoDataValue")();
    // A GDAL band depends on its dataset, so the band is let go first. The nodata value was read
    // before this, and the array holds its own copy of the pixels.
    band = py::none();
    ds = py::none();
    if (values.is_none()) throw quorlib::RuntimeError("could not read the first band of " + pyglue::text_of(path));
    // True marks a valid pixel. Without a declared nodata value, 0 is taken as invalid.
    py::object valid = values.attr("__ne__")(nodata.is_none() ? py::object(py::int_(0)) : nodata);
    self.attr("external_mask_bool") = imp("numpy").attr("ascontiguousarray")(valid, py::arg("dtype") = "bool");
    self.attr("has_mask") = true;
    // The time has not changed, so only a forced redraw shows the new mask. The stretch bounds
    // stay as they are, unlike after a switch of the mask option.
    rerender(self);
    print("External Mask Loaded: " + pyglue::text_of(path));
  } catch (...) {
    // The mask is assigned only after the reading has succeeded, so a file that cannot be read
    // leaves the earlier mask in place.
    py::error_already_set e = current_python_error();
    if (!e.matches(PyExc_Exception)) throw e;
    imp("tkinter.messagebox").attr("showerror")("Mask Error", pyglue::text_of(e.value()));
  }
}

// -------------------------------------------------------------- rendering

void render_image_fast(py::object self) {
  if (!is_loaded(self)) return;
  py::object mode = self.attr("display_mode").attr("get")();
  py::object reader = self.attr("reader");
  py::object meta = reader.attr("dataset_meta");
  py::object naive = module_attr("_naive_iso");
  // The bounds are made naive, since a naive time and one with an offset cannot be compared in
  // normalize_time.
  py::object start = naive(meta["global_start_date"]);
  py::object end = naive(meta["global_end_date"]);
  py::object current = self.attr("current_dt");
  // Taken from the module attribute at each frame. The position in time comes from the slider,
  // while t_idx below names the nearest stored observation; the reader is given both.
  const double t_norm = py::float_(module_attr("normalize_time")(current, start, end));
  const auto t_idx = static_cast<std::int64_t>(nearest_observation(self));
  const auto region = region_of(self.attr("cropped_region"));
  py::object overview = self.attr("_overview");
  py::object external = self.attr("external_mask_bool");
  // The facts about masks, overview and crop are collected as plain values, so that plan_render
  // can choose the pixel source and the masking without touching Python objects.
  vw::RenderInputs in;
  in.apply_mask = pyglue::truth(self.attr("apply_mask").attr("get")());
  in.has_mask = pyglue::truth(self.attr("has_mask"));
  in.external_mask = !external.is_none(), in.overview = !overview.is_none(), in.region = region.has_value();
  in.t_idx = static_cast<std::size_t>(t_idx);
  const vw::RenderPlan plan = vw::plan_render(in);
  const auto h = pyglue::to_int64(self.attr("H"), "H"), w = pyglue::to_int64(self.attr("W"), "W");
  const auto max_dim = pyglue::to_int64(self.attr("max_render_dim"), "max_render_dim");
  vw::SampleGrid grid;
  {
    py::gil_scoped_release release;
    // Picks the source rows and columns to sample from the region, or from the whole frame without
    // one, within max_dim. Only these pixels are fetched below.
    grid = vw::sample_grid(region, h, w, max_dim);
  }
  const auto& win = grid.window;
  const auto &ri = grid.rows, &ci = grid.cols;
  // The source window and the size of the picture are stored with each frame, so that other
  // methods can read what is on the canvas.
  self.attr("_render_extent") = py::make_tuple(win.left, win.top, win.right, win.bottom);
  self.attr("_render_dims") = py::make_tuple(win.render_w, win.render_h);
  // None means that no pixel is marked as missing.
  py::object nodata = py::none();
  if (plan.external_marks) {
    auto valid = pyglue::as_array<bool>(external, "external_mask_bool");
    if (valid.ndim() != 2) throw quorlib::ValueError("external_mask_bool must be two-dimensional");
    std::vector<std::uint8_t> marks;
    {
      py::gil_scoped_release release;
      // The full-size mask is read only at the sampled rows and columns, which gives one mark per
      // pixel of the picture and matches the values obtained below.
      marks = vw::gather_nodata(flags_of(valid), valid.shape(0), valid.shape(1), ri, ci);
    }
    nodata = array_of(std::move(marks), {win.render_h, win.render_w}).attr("astype")("bool");
  }
  py::object values;
  // The stored overview replaces a decoding run when the plan allows it. It has its own, separate
  // size, so its rows and columns are passed along with the window.
  if (plan.use_overview) {
    auto ov = pyglue::as_array<float>(overview, "_overview");
    if (ov.ndim() != 3) throw quorlib::ValueError("the overview must be rows x columns x bands");
    const std::int64_t oh = ov.shape(0), ow = ov.shape(1), ob = ov.shape(2);
    std::vector<float> px;
    {
      py::gil_scoped_release release;
      px = vw::overview_pixels({ov.data(), static_cast<std::size_t>(ov.size())}, oh, ow, ob, win);
    }
    values = array_of(std::move(px), {win.render_h, win.render_w, ob});
  } else {
    const bool reader_masks = plan.reader_masks;
    // The reader gets explicit row and column numbers and decodes for those alone.
    values = reader.attr("render_decimated_window")(
        py::arg("t_norm") = t_norm, py::arg("t_idx") = t_idx, py::arg("row_idx_np") = pyglue::int64_array(ri),
        py::arg("col_idx_np") = pyglue::int64_array(ci), py::arg("apply_mask") = reader_masks,
        py::arg("add_residuals") = reader.attr("has_residuals"));
    // A mask applied by the reader shows up as non-finite values in its result. They are turned
    // into marks here, because the composing step takes missing pixels as a separate array.
    if (reader_masks) {
      auto v = pyglue::as_array<float>(values, "decoded window");
      // A result with two dimensions counts as a single band.
      const std::int64_t bands = v.ndim() >= 3 ? v.shape(2) : 1;
      const std::int64_t rows = v.ndim() >= 1 ? v.shape(0) : 0, cols = v.ndim() >= 2 ? v.shape(1) : 0;
      std::vector<std::uint8_t> marks;
      {
        py::gil_scoped_release release;
        marks = vw::nonfinite_pixels({v.data(), static_cast<std::size_t>(v.size())}, bands);
      }
      nodata = array_of(std::move(marks), {rows, cols}).attr("astype")("bool");
    }
  }
  py::array arr = imp("numpy").attr("asarray")(values);
  // A window without pixels gets a plain black picture, because the composing step needs values to
  // work on.
  const std::int64_t num_pixels = arr.ndim() >= 2 ? arr.shape(0) * arr.shape(1) : 0;
  py::object image;
  if (num_pixels == 0)
    image = pil_image().attr("new")("RGB", py::make_tuple(win.render_w, win.render_h), py::make_tuple(0, 0, 0));
  else
    image = self.attr("_render_composite_image")(values, mode, nodata, win.render_h, win.render_w);
  self.attr("cached_pil_img") = image;
  // The picture is stored before it is shown; fitting it to the canvas makes a resized copy and
  // leaves the stored one at render size.
  self.attr("display_cropped_image")(image);
}

// ------------------------------------------------------------ composition

struct Window {
  // Keeps the array alive for as long as the window exists. The result of span() points into that
  // memory and must not outlive it.
  pyglue::CArray<float> values;
  std::int64_t rows = 0, cols = 0, bands = 0;
  std::span<const float> span() const { return {values.data(), static_cast<std::size_t>(values.size())}; }
};

Window window_of(py::object vals) {
  Window w{pyglue::as_array<float>(vals, "vals")};
  // A single-band picture without a band axis gets one of length 1, so the code after this handles
  // three dimensions only.
  if (w.values.ndim() == 2) w.values = pyglue::as_array<float>(w.values.attr("reshape")(w.values.shape(0), w.values.shape(1), 1), "vals");
  if (w.values.ndim() != 3) throw quorlib::ValueError("vals must be rows x columns or rows x columns x bands");
  w.rows = w.values.shape(0), w.cols = w.values.shape(1), w.bands = w.values.shape(2);
  return w;
}

std::optional<pyglue::CArray<bool>> marks_of(py::object nodata, const Window& w) {
  if (nodata.is_none()) return std::nullopt;
  auto m = pyglue::as_array<bool>(nodata, "nodata_dec");
  // Only the number of marks is compared, so a flat array of the right length is accepted as well.
  if (m.size() != w.rows * w.cols) throw quorlib::ValueError("nodata_dec must be rows x columns");
  return m;
}

// Turns decoded values into a picture in one of three ways, chosen from the mode and the number of
// bands: an NDVI index sent through a colour map, a grey picture, or three selected bands with an
// optional contrast stretch. Only the last one uses bands_idx and the stretch bounds.
py::object render_composite_image(py::object self, py::object vals, py::object mode, py::object nodata_dec,
                                  py::object render_h, py::object render_w) {
  const std::string m = pyglue::text_of(mode);
  vw::check_display_mode(m);
  Window w = window_of(vals);
  const auto marks = marks_of(nodata_dec, w);
  // A null pointer means that there are no marks. Otherwise it points into the array held by
  // marks, which has to stay in scope until the last native call.
  const std::uint8_t* nd = marks ? flags_of(*marks).data() : nullptr;
  const vw::Composite kind = vw::composite_kind(m, w.bands);
  if (kind == vw::Composite::Ndvi) {
    std::vector<float> index;
    {
      py::gil_scoped_release release;
      index = vw::ndvi(w.span(), w.bands, nd);
    }
    py::object arr = array_of(std::move(index), {w.rows, w.cols});
    const char* renderer = pyglue::truth(self.attr("show_colorbar").attr("get")()) ? "_render_with_colorbar"
                                                                                    : "_render_without_colorbar";
    // NDVI has a fixed value range instead of one taken from the frame, so a colour means the same
    // value on each date.
    return self.attr(renderer)(arr, py::arg("cmap_name") = vw::kNdviColourMap, py::arg("vmin") = vw::kNdviMin,
                               py::arg("vmax") = vw::kNdviMax);
  }
  if (kind == vw::Composite::Grey) {
    std::vector<std::uint8_t> grey;
    {
      py::gil_scoped_release release;
      grey = vw::grey_to_u8(w.span(), w.bands, nd);
    }
    return image_from(std::move(grey), w.rows, w.cols, false);
  }
  std::vector<std::int64_t> chosen;
  // Without a selection the vector stays empty, and composite_bands decides what an empty one
  // stands for.
  if (py::object b = self.attr("bands_idx"); !b.is_none())
    for (py::handle i : b) chosen.push_back(pyglue::to_int64(pyglue::int_of(i), "bands_idx"));
  const std::vector<std::int64_t> list = vw::composite_bands(chosen);
  std::vector<float> rgb;
  {
    py::gil_scoped_release release;
    rgb = vw::select_bands(w.span(), w.bands, list);
  }
  const std::string stretch = pyglue::text_of(self.attr("stretch_mode").attr("get")());
  const bool stretched = vw::stretched(stretch);
  // The bounds are measured once and then kept, so stepping through time does not change the
  // contrast from frame to frame. They are measured again after a change of display mode, stretch
  // or mask, or after a new open, each of which resets them to None.
  if (stretched && (self.attr("global_vmin").is_none() || self.attr("global_vmax").is_none())) {
    std::vector<float> picked;
    {
      py::gil_scoped_release release;
      // A subset of the pixels is enough for the bounds and spares sorting through the whole
      // picture.
      picked = vw::every_tenth(rgb, w.rows, w.cols, nd);
    }
    // The picks lie in sequence as three values per pixel: 300 floats are 100 pixels and become an
    // array of shape (100, 3).
    const auto n = static_cast<py::ssize_t>(picked.size() / 3);
    py::object sample = self.attr("_stretch_sample")(array_of(std::move(picked), {n, 3}));
    // If no usable pixel is left, the bounds stay None. This frame then goes on with absent
    // bounds, and the next one tries to measure them again.
    if (py::len(sample) > 0) {
      py::tuple bounds = self.attr("_compute_stretch_bounds")(sample);
      self.attr("global_vmin") = bounds[0];
      self.attr("global_vmax") = bounds[1];
      print(vw::stretch_line(stretch, pyglue::float_value(bounds[0]), pyglue::float_value(bounds[1])));
    }
  }
  // Reads the attributes at this point, so it sees bounds stored just above as well as older ones.
  auto bound = [&](const char* name) {
    py::object v = self.attr(name);
    return v.is_none() ? std::nullopt : std::optional(pyglue::float_value(v));
  };
  const vw::ValueRange range = vw::stretch_range(bound("global_vmin"), bound("global_vmax"));
  std::vector<std::uint8_t> bytes;
  {
    py::gil_scoped_release release;
    bytes = vw::rgb_to_u8(rgb, stretched, range.vmin, range.vmax, nd);
  }
  return image_from(std::move(bytes), w.rows, w.cols, true);
}

// ----------------------------------------------------------------- colour

std::vector<float> colour_table(py::object name) {
  py::object cmap = imp("matplotlib").attr("colormaps").attr("__getitem__")(name);
  // The native code works with a table of 256 entries, so colour maps of another length are
  // resampled first.
  if (pyglue::to_int64(cmap.attr("N"), "N") != 256) cmap = cmap.attr("resampled")(256);
  // Matplotlib takes integers as positions in the table but floats as fractions from 0 to 1. The
  // integers 0 to 255 therefore return each entry exactly once, as 256 rows of red, green, blue
  // and alpha.
  py::object rgba = cmap(imp("numpy").attr("arange")(256));
  auto t = pyglue::as_array<float>(rgba, "colour table");
  // Copied into a vector, so the table can be used without the GIL and without keeping the NumPy
  // array.
  return std::vector<float>(t.data(), t.data() + t.size());
}

std::optional<double> bound_of(py::handle v) {
  // No value leaves this end of the range to colour_range, which also sees the data.
  if (v.is_none()) return std::nullopt;
  return pyglue::float_value(pyglue::float_of(v));
}

struct Mapped {
  std::vector<std::uint8_t> rgb;
  std::int64_t rows = 0, cols = 0;
  // The range that was really used, with absent ends filled in. The colour bar needs it so that
  // its labels agree with the colours of the picture.
  vw::ValueRange range;
};

Mapped map_colours(py::object arr, py::object cmap_name, py::object vmin, py::object vmax) {
  auto a = pyglue::as_array<float>(arr, "arr");
  if (a.ndim() != 2) throw quorlib::ValueError("arr must be two-dimensional");
  const auto table = colour_table(cmap_name);
  Mapped m;
  m.rows = a.shape(0), m.cols = a.shape(1);
  const auto lo = bound_of(vmin), hi = bound_of(vmax);
  // The GIL stays released until the function returns, so the Python work is done above. Locals
  // are destroyed in reverse order: this guard goes before the array, and the lock is held again
  // when the array is given up.
  py::gil_scoped_release release;
  std::span<const float> values(a.data(), static_cast<std::size_t>(a.size()));
  m.range = vw::colour_range(values, lo, hi);
  m.rgb = vw::colourize(values, table, m.range);
  return m;
}

py::object render_without_colorbar(py::object self, py::object arr, py::object cmap_name, py::object vmin,
                                   py::object vmax) {
  Mapped m = map_colours(arr, cmap_name, vmin, vmax);
  return image_from(std::move(m.rgb), m.rows, m.cols, true);
}

py::object render_with_colorbar(py::object self, py::object arr, py::object cmap_name, py::object vmin,
                                py::object vmax) {
  Mapped m = map_colours(arr, cmap_name, vmin, vmax);
  // Asked for with the resolved range and the height of the picture. The bar may come back with
  // another height, because heights are grouped in the cache.
  py::object bar = self.attr("_get_cached_colorbar")(cmap_name, m.range.vmin, m.range.vmax, m.rows);
  // Converted to three channels, as the joining step expects the same pixel layout for both
  // pictures.
  auto bar_px = pyglue::as_array<std::uint8_t>(imp("numpy").attr("asarray")(bar.attr("convert")("RGB")), "colour bar");
  if (bar_px.ndim() != 3 || bar_px.shape(2) != 3) throw quorlib::ValueError("the colour bar must be an RGB image");
  vw::Raster out;
  {
    py::gil_scoped_release release;
    // This function takes the width before the height, for the picture as well as for the bar,
    // whereas image_from takes rows first.
    out = vw::with_colour_bar(m.rgb, m.cols, m.rows, {bar_px.data(), static_cast<std::size_t>(bar_px.size())},
                              bar_px.shape(1), bar_px.shape(0));
  }
  return image_from(std::move(out.pixels), out.height, out.width, true);
}

py::object get_cached_colorbar(py::object self, py::object cmap_name, py::object vmin, py::object vmax,
                               py::object height) {
  const auto size = vw::colour_bar_size(pyglue::to_int64(pyglue::int_of(height), "height"));
  const double lo = pyglue::float_value(pyglue::float_of(vmin)), hi = pyglue::float_value(pyglue::float_of(vmax));
  // The key holds the grouped height, not the requested one, so similar window heights share one
  // bar and resizing does not fill the cache with near copies. The colour map and both ends of the
  // range must be part of it, since they decide the colours and the labels.
  py::tuple key = py::make_tuple(cmap_name, lo, hi, size.h_bucket);
  py::object cache = self.attr("_cbar_cache");
  // The same image object is handed out each time, so callers must not draw on it.
  // render_with_colorbar only reads a converted copy.
  if (cache.contains(key)) return cache[key];
  const auto table = colour_table(cmap_name);
  std::vector<std::uint8_t> raster;
  {
    py::gil_scoped_release release;
    raster = vw::colour_bar(table, size);
  }
  py::object image = image_from(std::move(raster), size.h_bucket, size.width(), true);
  py::object font;
  // The font file is not present on each system; if it cannot be loaded, Pillow's built-in font
  // takes its place.
  try {
    font = imp("PIL.ImageFont").attr("truetype")("arial.ttf", 42);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    font = imp("PIL.ImageFont").attr("load_default")();
  }
  // The labels are an extra: if drawing them fails, a warning is printed and the bar is used as
  // far as it got.
  try {
    py::object draw = imp("PIL.ImageDraw").attr("Draw")(image);
    for (const auto& label : vw::colour_bar_labels(size, lo, hi))
      draw.attr("text")(py::make_tuple(label.x, label.y), label.text, py::arg("fill") = py::make_tuple(255, 255, 255),
                        py::arg("font") = font);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    print("Warning: Could not add colorbar text labels: " + pyglue::text_of(e.value()));
  }
  // Stored after the labels are drawn. A bar whose labels failed is kept as well, so the warning
  // does not return with each frame.
  cache[key] = image;
  return image;
}

// -------------------------------------------------------------------- fit

void display_cropped_image(py::object self, py::object image) {
  py::object canvas = self.attr("main_canvas");
  const std::int64_t cw = pyglue::to_int64(canvas.attr("winfo_width")(), "width");
  const std::int64_t ch = pyglue::to_int64(canvas.attr("winfo_height")(), "height");
  py::tuple size = image.attr("size");
  // The size is read from the canvas at each call, so the same picture fits anew after the window
  // was resized.
  const auto fit = vw::fit_to_canvas(cw, ch, pyglue::to_int64(size[0], "width"), pyglue::to_int64(size[1], "height"));
  py::object resized =
      image.attr("resize")(py::make_tuple(fit.fitted_w, fit.fitted_h), pil_image().attr("Resampling").attr("BILINEAR"));
  // Tk does not keep a Python PhotoImage alive. Without this reference the object would be
  // collected and the canvas would turn blank.
  self.attr("tk_image_ref") = imp("PIL.ImageTk").attr("PhotoImage")(resized, py::arg("master") = self.attr("root"));
  // One canvas item is created and later only given a new picture and position. A new item per
  // frame would pile up on the canvas, and those drawn above it would be covered.
  if (self.attr("canvas_image_id").is_none()) {
    self.attr("canvas_image_id") = canvas.attr("create_image")(fit.offset_x, fit.offset_y, py::arg("anchor") = "nw",
                                                                py::arg("image") = self.attr("tk_image_ref"));
  } else {
    canvas.attr("itemconfig")(self.attr("canvas_image_id"), py::arg("image") = self.attr("tk_image_ref"));
    canvas.attr("coords")(self.attr("canvas_image_id"), fit.offset_x, fit.offset_y);
  }
  // Scale and offsets describe the picture now on the canvas, so they have to change together with
  // it.
  self.attr("img_scale") = fit.scale;
  self.attr("img_offset_x") = fit.offset_x;
  self.attr("img_offset_y") = fit.offset_y;
}

// ------------------------------------------------------------------ start

void run(py::object self) { self.attr("root").attr("mainloop")(); }

// The class is looked up in the module at the time of the call, so a replaced class is used here
// too.
void start_viewer() {
  py::object viewer = module_attr("QRVAInteractiveViewer")();
  viewer.attr("root").attr("mainloop")();
}

// The `view` command: the viewer with FILE opened, or an empty one.
void cli_view(py::object file) {
  if (file.is_none() || !pyglue::truth(file)) {
    module_attr("start_viewer")();
    return;
  }
  py::object viewer = module_attr("QRVAInteractiveViewer")();
  // fspath() turns path objects into text, which the viewer works with. If the open fails,
  // load_model shows an error box and returns, so the window still starts, without a file.
  viewer.attr("load_model")(imp("os").attr("fspath")(file));
  viewer.attr("run")();
}

int main_entry(py::object argv) {
  py::list args;
  // Without arguments the command line is used, minus the program name at index 0. A list passed
  // in is taken whole, so it must not contain that name.
  if (argv.is_none()) {
    py::list all(imp("sys").attr("argv"));
    for (std::size_t i = 1; i < py::len(all); ++i) args.append(all[i]);
  } else {
    args = py::list(argv);
  }
  const std::size_t n = py::len(args);
  // The text of the argument is passed on only if there is exactly one, since only then can it be
  // a file or a request for help.
  const vw::ViewCommand command = vw::view_command(n, n == 1 ? pyglue::text_of(args[0]) : std::string());
  if (command == vw::ViewCommand::Usage) imp("sys").attr("stderr").attr("write")(vw::kViewUsage);
  if (command == vw::ViewCommand::Help) print(vw::kViewHelp);
  // A usage error ends with exit code 2 and its text on stderr; help is a normal result with code
  // 0.
  if (command != vw::ViewCommand::Run) return command == vw::ViewCommand::Usage ? 2 : 0;
  cli_view(py::len(args) == 1 ? py::object(args[0]) : py::none());
  return 0;
}

// GDAL_DATA, when unset, from the interpreter's installation.
void set_gdal_data() {
  py::module_ os = imp("os");
  py::object env = os.attr("environ");
  // A variable that is set but empty counts as unset, and a value chosen by the user is left
  // alone.
  if (pyglue::truth(env.attr("get")("GDAL_DATA", ""))) return;
  // The environment stays unchanged when no folder is found below the interpreter's prefix.
  if (const auto folder = vw::gdal_data_folder(pyglue::utf8(imp("sys").attr("prefix")))) env["GDAL_DATA"] = *folder;
}

}  // namespace
}  // namespace quorlib_py::viewer::interactive

// Loads the dependencies in a fixed order, publishes replaceable names as module attributes, binds
// the viewer's methods and finally swaps in the real constructor. Importing the packages here
// makes a missing one fail on import instead of in the middle of a GUI callback.
PYBIND11_MODULE(interactive, m) {
  using namespace quorlib_py::viewer::interactive;
  pyglue::install_error_translation(m);
  m.doc() = "The desktop viewer of .qrva containers: QRVAInteractiveViewer and start_viewer.";

  // The GUI toolkit, plotting, arrays, then GDAL (after GDAL_DATA) and images.
  for (const char* name : {"tkinter", "tkinter.filedialog", "tkinter.ttk", "tkinter.messagebox",
                           "tkinter.simpledialog", "matplotlib", "matplotlib.dates", "numpy", "os", "sys", "pathlib"})
    imp(name);
  m.attr("tk") = imp("tkinter");
  m.attr("np") = imp("numpy");
  // Must stay ahead of the next line, so that GDAL finds its data folder set when it is loaded.
  set_gdal_data();
  m.attr("gdal") = imp("osgeo.gdal");
  for (const char* name : {"datetime", "PIL.Image", "PIL.ImageTk", "PIL.ImageDraw", "PIL.ImageFont"}) imp(name);
  // These attributes are what module_attr() looks up later; construct, for example, creates its
  // reader through this name. Removing one breaks the viewer at run time, not at build time.
  m.attr("QRVAReader") = imp("quorlib.reader.reader").attr("QRVAReader");
  m.attr("normalize_time") = imp("quorlib.utils.date_tools").attr("normalize_time");
  m.attr("configure_root") = imp("quorlib.viewer.dpi").attr("configure_root");
  m.attr("enable_high_dpi") = imp("quorlib.viewer.dpi").attr("enable_high_dpi");
  // torch is optional, and only a failed import is tolerated. Another error raised while it loads
  // still stops this module from loading.
  try {
    m.attr("torch") = imp("torch");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("torch") = py::none();
  }
  m.attr("DEFAULT_MAX_CACHED_CHUNK_READERS") = kDefaultCachedChunks;
  m.attr("DEFAULT_MAX_WGPU_DECODER_SLOTS") = kDefaultWgpuSlots;
  m.attr("BASE_FONT_SIZE") = kBaseFontSize;
  m.attr("UI_FONT") = ui_font();
  m.attr("BOLD_FONT") = bold_font();

  m.def("_naive_iso", &naive_iso, py::arg("s"), "A stored observation date text as a naive datetime (offsets dropped).");
  m.def("_viewer_default_mode", &viewer_default_mode, "The decode mode a viewer starts in.");

  // The bound C++ value is empty on purpose: dynamic_attr gives each instance a dictionary, and
  // the methods keep their whole state there.
  struct Viewer {};
  py::class_<Viewer> cls(m, "QRVAInteractiveViewer", py::dynamic_attr(),
                         "Full-featured interactive viewer for QRVA compressed data.");
  cls.def(py::init<>());
  auto method = [&](const char* name, auto fn, auto... extra) { cls.def(name, fn, extra...); };
  method("setup_ui", &setup_ui, "Builds the menus, toolbar, canvas, date label, slider and step buttons.");
  method("_on_disp", &on_disp, py::arg("_e") = py::none());
  method("_sync_crop_btn", &sync_crop_btn);
  method("load_model", &load_model, py::arg("path") = py::none(),
         "Opens a container (asking for it when no path is given); failures show an error box.");
  method("_reset_app_state", &reset_app_state);
  method("_prepare_spatial_coords", &prepare_spatial_coords, py::arg("reader"));
  method("on_slider_change", &on_slider_change, py::arg("val"));
  method("jump_to_click_slider", &jump_to_click_slider, py::arg("event"));
  method("step_time", &step_time, py::arg("step_dir"));
  method("on_window_resize", &on_window_resize, py::arg("event") = py::none());
  method("_stretch_sample", &stretch_sample, py::arg("pixels"));
  method("_compute_stretch_bounds", &compute_stretch_bounds, py::arg("sample"));
  // The same function serves the stretch and the mask callback, because both changes make the old
  // bounds invalid and need a new frame.
  method("_on_stretch_changed", &restretch);
  method("load_mask", &load_mask, "Loads an external GeoTIFF mask (valid where it differs from its nodata).");
  method("_on_apply_mask_changed", &restretch);
  method("render_image_fast", &render_image_fast, "Renders the observation nearest current_dt.");
  method("_render_composite_image", &render_composite_image, py::arg("vals"), py::arg("mode"), py::arg("nodata_dec"),
         py::arg("render_H"), py::arg("render_W"));
  method("_render_without_colorbar", &render_without_colorbar, py::arg("arr"), py::arg("cmap_name") = "viridis",
         py::arg("vmin") = py::none(), py::arg("vmax") = py::none());
  method("_render_with_colorbar", &render_with_colorbar, py::arg("arr"), py::arg("cmap_name") = "viridis",
         py::arg("vmin") = py::none(), py::arg("vmax") = py::none());
  method("_get_cached_colorbar", &get_cached_colorbar, py::arg("cmap_name"), py::arg("vmin"), py::arg("vmax"),
         py::arg("height"));
  method("display_cropped_image", &display_cropped_image, py::arg("image"));
  add_region_methods(m, cls);
  add_dialog_methods(m, cls);
  add_export_methods(cls);
  add_method(cls, "run", &run, "Runs the GUI event loop of the viewer's main window until it closes.");
  pyglue::guard_uninitialised(m);

  // The constructor builds the (empty) bound value, then the viewer itself.
  py::object make_value = cls.attr("__init__");
  // make_value has to fetch the first __init__ before the name is overwritten here, otherwise the
  // new constructor would call itself.
  cls.attr("__init__") = py::cpp_function(
      [make_value](py::object self, py::object master, py::object mode) {
        // pybind11 refuses an instance whose bound value was never constructed, so this call comes
        // before the viewer is built on it.
        make_value(self);
        construct(self, master, mode);
      },
      py::name("__init__"), py::is_method(cls), py::arg("master") = py::none(), py::arg("mode") = py::none());

  m.def("start_viewer", &start_viewer, "Opens a viewer with its own window and runs it until the window closes.");
  m.def("_cli_view", &cli_view, py::arg("file") = py::none(),
        "The view command: a viewer with FILE opened and run, or start_viewer() without one.");
  // The return value is the exit code; turning it into a process exit is left to the caller.
  m.def("main", &main_entry, py::arg("argv") = py::none(), "Command-line entry: view [FILE].");
}
