// The viewer's information and settings dialogs: the model information
// summary and window, the WGPU adapter and CUDA device choices, the chunk
// cache size, the display settings and the time-series settings. Each dialog
// is a top-level window transient for the main window that holds the input
// grab while open; the chunk cache asks through the toolkit's blocking
// integer dialog. Texts and preselection are core/viewer.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "quorlib/viewer/interactive_glue.hpp"
#include "viewer/dialogs.hpp"
#include "viewer/region.hpp"

namespace quorlib_py::viewer::interactive {
namespace {

// Width of the model information's CRS cell, in characters.
constexpr std::size_t kCrsCellChars = 60;

// A new top-level window of the main window, in front of it, taking the
// application's input.
py::object modal_window(py::handle self, const std::string& title) {
  py::object root = self.attr("root");
  py::object win = imp("tkinter").attr("Toplevel")(root);
  win.attr("title")(title);
  // Marking the window transient keeps it above the main window and ties it to that window's
  // iconified state.
  win.attr("transient")(root);
  try {
    win.attr("grab_set")();
  } catch (py::error_already_set& e) {
    // A grab needs the window on screen; wait until it is mapped.
    if (!e.matches(imp("tkinter").attr("TclError"))) throw;
    // wait_visibility runs the event loop until the window is shown, so other callbacks can run
    // here. The second grab is not guarded: if it fails too, its TclError reaches the caller.
    win.attr("wait_visibility")();
    win.attr("grab_set")();
  }
  return win;
}

// The callback holds its own reference to the window, so it can be handed to a button after the
// dialog function has returned. It only destroys the window and applies nothing, which is why
// Close and Cancel share it.
py::cpp_function closer(py::object win) {
  return py::cpp_function([win] { win.attr("destroy")(); });
}

// The fallback stands in for an absent key only. A key that is present with the value None comes
// back as None, so callers that expect a list still have to test for it.
py::object get(py::handle mapping, const char* key, py::object fallback = py::none()) {
  return mapping.attr("get")(key, fallback);
}

// Gives the text of the exception value alone, without its type name or traceback, since it ends
// up in message boxes and notes.
std::string error_text(py::error_already_set& e) { return pyglue::text_of(e.value()); }

// ------------------------------------------------------------ number texts

// A stored metric: None, a number (what float() takes), or its text.
vw::MetricValue metric_of(py::handle v) {
  if (v.is_none()) return {};
  try {
    // Exactly one of the two fields is set here, the number or the text; the None case above
    // leaves both empty.
    return {pyglue::float_value(pyglue::float_of(v)), std::nullopt};
  } catch (py::error_already_set& e) {
    // Only Exception subclasses turn into text. KeyboardInterrupt and SystemExit derive from
    // BaseException directly and must keep propagating.
    if (!e.matches(PyExc_Exception)) throw;
    return {std::nullopt, pyglue::text_of(v)};
  }
}

// Goes through the same conversion as the table cells, so None, numbers and unparsable values
// follow one set of rules.
std::string fmt(py::object v, int nd) { return vw::metric_text(metric_of(v), nd); }

// Formats metric `key` of a band row. The pre-residual figure comes from the row's "_pre" record,
// which gather_model_info attaches. Without that record, or when it lacks the key, an empty
// MetricValue is passed, so metric_cell is called the same way in every case.
std::string cell(py::object b, py::object key, int nd) {
  const vw::MetricValue post = metric_of(b.attr("get")(key));
  py::object pre = b.attr("get")("_pre");
  return vw::metric_cell(post, pyglue::truth(pre) ? metric_of(pre.attr("get")(key)) : vw::MetricValue{}, nd);
}

// None becomes an empty optional and a number is clamped into the int64 range. A value that cannot
// be converted is shown as its own text, so one odd record does not stop the table from being
// built.
std::string count_text(py::object v) {
  try {
    return vw::count_cell(v.is_none() ? std::nullopt : std::optional(pyglue::saturated_int64(v)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return pyglue::text_of(v);
  }
}

std::string human_bytes_of(py::object n) { return vw::human_bytes(pyglue::float_value(pyglue::float_of(n))); }

// ------------------------------------------------------- model information

py::tuple gather_model_info(py::object self) {
  // Combines two sources: the open reader's metadata, where an error propagates to the caller, and
  // the file on disk, where an error while opening or reading the container becomes a note. The
  // window can therefore still show a summary when the metrics are unreadable.
  py::module_ os = imp("os");
  py::object meta = self.attr("reader").attr("dataset_meta");
  py::object shape = pyglue::list_of(meta["shape"]);
  vw::ModelFacts facts;
  // The shape needs at least four entries; a shorter one raises IndexError here. Entries beyond
  // the fourth are ignored.
  for (std::size_t i = 0; i < 4; ++i) facts.dims[i] = pyglue::saturated_int64(shape[py::int_(i)]);
  py::list band_rows, notes;
  py::object path = self.attr("loaded_path");
  facts.file_name = pyglue::text_of(os.attr("path").attr("basename")(path));
  // The file may have been moved or deleted since it was loaded. In that case the size keeps its
  // default, the container is not opened, and the summary rests on the reader alone.
  const bool exists = pyglue::truth(os.attr("path").attr("exists")(path));
  if (exists) facts.file_size = pyglue::saturated_int64(os.attr("path").attr("getsize")(path));
  py::object crs = get(meta, "crs");
  if (pyglue::truth(crs)) facts.crs = pyglue::text_of(crs);

  // Stays None when the file is gone or cannot be opened, and is turned into an empty string
  // further down.
  py::object src_dtype = py::none();
  if (exists) {
    try {
      // Opens the container a second time, independently of the viewer's reader, so it has to be
      // closed here on the success path and on the error path alike.
      py::object container = imp("quorlib.format.container").attr("Container").attr("open")(path);
      try {
        // Read before the metrics, so that a damaged metrics.json still leaves the source dtype in
        // the summary.
        src_dtype = pyglue::attr_or(container.attr("meta"), "dtype", py::none());
        if (!pyglue::truth(container.attr("has_sidecar")("metrics.json"))) {
          notes.append(vw::kNoMetricsNote);
        } else {
          py::object text = container.attr("read_sidecar")("metrics.json").attr("decode")("utf-8");
          py::object m = imp("json").attr("loads")(text);
          py::object bands = get(m, "bands", py::list());
          // Both checks come before band_rows is assigned, so a malformed list leaves the table
          // empty instead of half filled. An explicit null for "bands" also ends here, because
          // get() returns None for it and not the empty list.
          if (!PyList_Check(bands.ptr())) throw quorlib::TypeError("'bands' of metrics.json must be a list");
          for (py::handle b : bands)
            if (!PyDict_Check(b.ptr())) throw quorlib::TypeError("the per-band records of metrics.json must be objects");
          // This borrows the parsed list without copying it, so the "_pre" entries written below
          // land in the very rows that are returned. From here on a later failure adds a note but
          // keeps the rows.
          band_rows = py::reinterpret_borrow<py::list>(bands);
          py::object pre_res = get(m, "pre_residual");
          py::object pre = pyglue::truth(pre_res) ? get(pre_res, "bands", py::list()) : py::list();
          // Covers a "pre_residual" object whose "bands" is an explicit null, which get() hands
          // back as None and which could not be iterated.
          if (pre.is_none()) pre = py::list();
          // Pre-residual records are matched to rows by band name and not by position, so the two
          // lists may differ in order and length. If a name occurs twice, the later record wins.
          py::dict pre_by_name;
          for (py::handle rec : pre) pre_by_name[get(rec, "band")] = rec;
          // For example, a row {"band": "B1", "psnr": 40} and a pre-residual record {"band": "B1",
          // "psnr": 35} meet under the key "B1". The row then carries the second record as "_pre",
          // and cell() can read 40 and 35 from the one row. A row without a partner is left as it
          // was.
          for (py::handle b : band_rows) {
            py::object match = pre_by_name.attr("get")(get(b, "band"));
            if (pyglue::truth(match)) b.attr("__setitem__")("_pre", match);
          }
          // Depends on the pre-residual list having entries, not on any of them having matched a
          // row.
          if (pyglue::truth(pre)) notes.append(vw::kPreResidualNote);
          py::object unit = get(m, "unit");
          if (pyglue::truth(unit)) {
            py::object source = get(m, "source");
            notes.append(vw::metrics_unit_note(pyglue::text_of(unit), pyglue::truth(source)
                                                                          ? std::optional(pyglue::text_of(source))
                                                                          : std::nullopt));
          }
        }
      } catch (...) {
        // Turns whatever is in flight, C++ exceptions included, into a Python error, and holds it
        // in a local while close() runs, so the original cause is what gets rethrown.
        py::error_already_set e = current_python_error();
        container.attr("close")();
        throw e;
      }
      container.attr("close")();
    } catch (...) {
      py::error_already_set e = current_python_error();
      // Interrupts and exits leave the function. Any other failure, from opening the file to
      // decoding the JSON, is reported as a single note.
      if (!e.matches(PyExc_Exception)) throw e;
      notes.append(vw::metadata_error_note(error_text(e)));
    }
  }
  facts.source_dtype = pyglue::truth(src_dtype) ? pyglue::text_of(src_dtype) : std::string();
  facts.residuals = pyglue::truth(self.attr("reader").attr("has_residuals"));
  // The scale factor is read by subscript and converted to a number, so unlike the CRS it is
  // required; a reader whose metadata lacks it makes the whole call fail.
  facts.scale_factor = pyglue::float_value(pyglue::float_of(meta["scale_factor"]));
  py::list summary;
  for (const auto& [label, value] : vw::model_summary(facts)) summary.append(py::make_tuple(label, value));
  return py::make_tuple(summary, band_rows, notes);
}

// A table of `columns` under parent, headings only; `options` go to the Treeview.
py::object table_tree(py::handle parent, std::span<const vw::TableColumn> columns, py::dict options) {
  // The keys name the columns for the heading and column calls below. Rows inserted later are
  // positional, so callers must supply their values in the order of `columns`.
  py::list keys;
  for (const auto& c : columns) keys.append(c.key);
  py::object tree =
      imp("tkinter.ttk").attr("Treeview")(parent, py::arg("columns") = keys, py::arg("show") = "headings", **options);
  for (const auto& c : columns) {
    tree.attr("heading")(c.key, py::arg("text") = c.heading);
    py::dict layout(py::arg("width") = c.width, py::arg("anchor") = c.anchor, py::arg("stretch") = c.stretch);
    // Passed only when the column defines one; otherwise the widget's own minimum stays in force.
    if (c.min_width) layout["minwidth"] = *c.min_width;
    tree.attr("column")(c.key, **layout);
  }
  return tree;
}

void show_model_info_dialog(py::object self) {
  if (refuse_while_exporting(self)) return;
  if (self.attr("loaded_path").is_none()) {
    messagebox("showinfo")("Model Info", "No model loaded. Open a .qrva file first.");
    return;
  }
  // Looked up on the object, so an override in Python is honoured. It runs before any window
  // exists, which means an error here cannot leave a half-built dialog holding the input grab.
  py::tuple info = self.attr("_gather_model_info")();
  py::list summary = info[0], band_rows = info[1], notes = info[2];
  bool has_pre = false;
  // One row with a "_pre" record is enough to make the layout account for pre-residual values in
  // the whole table.
  for (py::handle b : band_rows) has_pre = has_pre || pyglue::truth(get(b, "_pre"));
  py::module_ tk = imp("tkinter"), ttk = imp("tkinter.ttk");
  py::object win = modal_window(self, "Model Info \xE2\x80\x94 Accuracy Metrics");
  const auto n_rows = static_cast<std::size_t>(py::len(band_rows));
  const vw::InfoLayout layout = vw::info_layout(n_rows, has_pre);
  win.attr("minsize")(layout.min_width, layout.min_height);

  py::object box = tk.attr("LabelFrame")(win, py::arg("text") = "Summary", py::arg("font") = label_font());
  box.attr("pack")(py::arg("fill") = "x", py::arg("padx") = 12, py::arg("pady") = py::make_tuple(12, 6));
  int line = 0;
  // Each pair takes one grid row, with the caption in column 0 and the value in column 1; `line`
  // is that row number.
  for (py::handle item : summary) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    tk.attr("Label")(box, py::arg("text") = pyglue::text_of(pair[0]) + ":", py::arg("font") = label_font(),
                     py::arg("anchor") = "w")
        .attr("grid")(py::arg("row") = line, py::arg("column") = 0, py::arg("sticky") = "w",
                      py::arg("padx") = py::make_tuple(8, 12), py::arg("pady") = 2);
    const std::string value = pyglue::text_of(pair[1]);
    // A WKT text is thousands of pixels on one line: the CRS cell shows its
    // authority code (or the text cut), and a read-only field below holds the
    // whole text to select and copy.
    const vw::CrsCell crs = pyglue::text_of(pair[0]) == "CRS" ? vw::crs_cell(value, kCrsCellChars) : vw::CrsCell{value};
    py::object cell;
    if (crs.whole) {
      cell = tk.attr("Label")(box, py::arg("text") = value, py::arg("font") = value_font(), py::arg("anchor") = "w");
    } else {
      cell = tk.attr("Frame")(box);
      tk.attr("Label")(cell, py::arg("text") = crs.text, py::arg("font") = value_font(), py::arg("anchor") = "w")
          .attr("pack")(py::arg("anchor") = "w");
      py::object whole = ttk.attr("Entry")(cell, py::arg("width") = kCrsCellChars, py::arg("font") = value_font());
      // The text has to go in before the state changes, because a ttk entry ignores insert once it
      // is read-only.
      whole.attr("insert")(0, value);
      whole.attr("configure")(py::arg("state") = "readonly");
      whole.attr("pack")(py::arg("anchor") = "w", py::arg("fill") = "x");
    }
    cell.attr("grid")(py::arg("row") = line, py::arg("column") = 1, py::arg("sticky") = "w",
                      py::arg("padx") = py::make_tuple(0, 8), py::arg("pady") = 2);
    ++line;
  }

  // Without per-band records the table is left out entirely, and the notes follow the summary
  // directly.
  if (n_rows > 0) {
    py::object style = ttk.attr("Style")(win);
    // A configured style applies to the whole Tk interpreter, so it gets a name of its own to
    // leave other tables alone. The name must end in ".Treeview", as ttk derives the base layout
    // from the part after the dot.
    style.attr("configure")("ModelInfo.Treeview", py::arg("rowheight") = 26, py::arg("font") = value_font());
    style.attr("configure")("ModelInfo.Treeview.Heading", py::arg("font") = label_font());
    py::object frame = tk.attr("LabelFrame")(win, py::arg("text") = layout.caption, py::arg("font") = label_font());
    frame.attr("pack")(py::arg("fill") = "both", py::arg("expand") = true, py::arg("padx") = 12, py::arg("pady") = 6);
    py::object tree = table_tree(frame, vw::metrics_columns(layout.metric_width),
                                 py::dict(py::arg("height") = layout.table_rows, py::arg("style") = "ModelInfo.Treeview"));
    // The scrollbar and the table are wired both ways: dragging the bar calls yview, and scrolling
    // the table by other means reports back through yscrollcommand.
    py::object bar = ttk.attr("Scrollbar")(frame, py::arg("orient") = "vertical", py::arg("command") = tree.attr("yview"));
    tree.attr("configure")(py::arg("yscrollcommand") = bar.attr("set"));
    tree.attr("pack")(py::arg("side") = "left", py::arg("fill") = "both", py::arg("expand") = true);
    bar.attr("pack")(py::arg("side") = "right", py::arg("fill") = "y");
    for (py::handle item : band_rows) {
      py::object b = py::reinterpret_borrow<py::object>(item);
      py::object band = get(b, "band");
      py::list values;
      // get() gives None both for a missing "band" and for a null one, so the key is tested as
      // well. Only a missing key shows "?"; a null shows its text.
      values.append(band.is_none() && !pyglue::truth(b.attr("__contains__")("band")) ? std::string("?")
                                                                                      : pyglue::text_of(band));
      values.append(cell(b, py::str("psnr"), 2));
      // PSNR above is formatted with nd = 2 and the error metrics here with nd = 4. The appended
      // order (band, psnr, rmse, mae, max, n_valid) must agree with vw::metrics_columns, since the
      // table assigns values by position.
      for (const char* key : {"rmse", "mae", "max"}) values.append(cell(b, py::str(key), 4));
      values.append(count_text(get(b, "n_valid")));
      tree.attr("insert")("", "end", py::arg("values") = values);
    }
  }
  for (py::handle note : notes)
    tk.attr("Label")(win, py::arg("text") = note, py::arg("font") = py::make_tuple("Arial", 9),
                     py::arg("fg") = "#666", py::arg("anchor") = "w", py::arg("justify") = "left",
                     py::arg("wraplength") = 520)
        .attr("pack")(py::arg("fill") = "x", py::arg("padx") = 14, py::arg("pady") = py::make_tuple(0, 2));
  ttk.attr("Button")(win, py::arg("text") = "Close", py::arg("command") = closer(win))
      .attr("pack")(py::arg("pady") = py::make_tuple(6, 12));
}

// ----------------------------------------------------------------- devices

py::object button_row(py::object parent, py::object apply, py::object win) {
  // Both buttons are packed against the right edge in turn, so Apply ends up outermost and Cancel
  // to its left.
  py::module_ ttk = imp("tkinter.ttk");
  py::object row = ttk.attr("Frame")(parent);
  row.attr("pack")(py::arg("fill") = "x");
  ttk.attr("Button")(row, py::arg("text") = "Apply", py::arg("command") = apply).attr("pack")(py::arg("side") = "right");
  ttk.attr("Button")(row, py::arg("text") = "Cancel", py::arg("command") = closer(win))
      .attr("pack")(py::arg("side") = "right", py::arg("padx") = py::make_tuple(0, 6));
  return row;
}

// `wrap` is the line width in pixels at which Tk breaks the text; it does not follow the window
// when that is resized.
py::object note_label(py::object parent, const char* text, int wrap) {
  py::object label = imp("tkinter.ttk").attr("Label")(parent, py::arg("text") = text, py::arg("wraplength") = wrap,
                                                      py::arg("justify") = "left", py::arg("anchor") = "w");
  label.attr("pack")(py::arg("fill") = "x", py::arg("pady") = py::make_tuple(0, 8));
  return label;
}

// The top of the device dialogs: a modal window of the layout's size, a
// padded body with its note, and a read-only choice among `labels` showing
// entry `selected`.
struct ChoiceDialog {
  // Callers pack their table and buttons into `body`, read the choice back from `combo` and
  // destroy `win` when done.
  py::object win, body, combo;
};
ChoiceDialog choice_dialog(py::handle self, const vw::DeviceDialog& layout, const py::list& labels, std::size_t selected) {
  py::module_ ttk = imp("tkinter.ttk");
  ChoiceDialog d;
  d.win = modal_window(self, layout.title);
  d.win.attr("geometry")(layout.geometry);
  d.win.attr("minsize")(layout.min_width, layout.min_height);
  d.body = ttk.attr("Frame")(d.win, py::arg("padding") = 12);
  d.body.attr("pack")(py::arg("fill") = "both", py::arg("expand") = true);
  note_label(d.body, layout.note, static_cast<int>(layout.note_wrap));
  d.combo = ttk.attr("Combobox")(d.body, py::arg("state") = "readonly", py::arg("width") = layout.choice_width,
                                 py::arg("values") = labels);
  // `selected` is a position in `labels` and must be in range, so both callers turn away an empty
  // device list before they get here.
  d.combo.attr("set")(labels[selected]);
  d.combo.attr("pack")(py::arg("fill") = "x", py::arg("pady") = py::make_tuple(0, 10));
  return d;
}

// The message boxes reuse the title of the dialog window, so messages shown before and after it
// opens read as belonging together.
constexpr const char* kWgpuTitle = vw::kWgpuDialog.title;
constexpr const char* kCudaTitle = vw::kCudaDialog.title;

void show_wgpu_adapter_dialog(py::object self) {
  if (refuse_while_exporting(self)) return;
  py::object package, adapters;
  try {
    package = imp("quorlib");
    adapters = package.attr("list_wgpu_adapters")();
  } catch (py::error_already_set& e) {
    // Failing to import the package and failing to list the adapters are reported alike, in a
    // message box; interrupts and exits pass through.
    if (!e.matches(PyExc_Exception)) throw;
    messagebox("showerror")(kWgpuTitle, error_text(e));
    return;
  }
  if (adapters.is_none() || !pyglue::truth(adapters)) {
    messagebox("showwarning")(kWgpuTitle, "No WGPU adapters were found.");
    return;
  }
  // Accepts whatever iterable the package returned and gives it positions, which the table loop
  // needs to pair records[i] with choices[i].
  py::list records(adapters);
  py::list labels;
  py::dict label_to_index;
  std::vector<vw::AdapterRecord> choices;
  auto text = [](py::handle a, const char* key) { return pyglue::text_of(get(a, key, py::str(""))); };
  for (py::handle a : records) {
    // "index" is required and must convert to an integer, as it is what gets saved. The remaining
    // fields fall back to empty text when the record lacks them.
    choices.push_back({pyglue::to_int64(pyglue::int_of(a.attr("__getitem__")("index")), "index"),
                       pyglue::truth(get(a, "preferred")), text(a, "backend"), text(a, "name"), text(a, "device_type"),
                       text(a, "max_storage_buffers_per_shader_stage")});
    const std::string label = vw::adapter_label(choices.back());
    labels.append(label);
    // The combobox hands back only text, so this map is the way from a label to its adapter index.
    // Labels need to be distinct: of two equal ones, the later index would replace the earlier.
    label_to_index[py::str(label)] = choices.back().index;
  }
  py::object index_pref = package.attr("get_wgpu_adapter_index")();
  py::object text_pref = package.attr("get_wgpu_adapter")();
  // No saved index is kept apart from index 0, which is a valid adapter, by using an empty
  // optional. A missing text preference becomes an empty string.
  const std::optional<std::int64_t> want_index =
      index_pref.is_none() ? std::nullopt : std::optional(pyglue::to_int64(pyglue::int_of(index_pref), "index"));
  const std::string want_text = pyglue::truth(text_pref) ? pyglue::text_of(text_pref) : std::string();
  // The result is a position in `choices`, not an adapter index. With adapters numbered 2 and 5
  // and the second one preselected, `chosen` is 1, the combobox shows labels[1], and Apply looks
  // up 5.
  const std::size_t chosen = vw::preselected_record(choices, want_index, want_text);

  py::module_ ttk = imp("tkinter.ttk");
  const ChoiceDialog d = choice_dialog(self, vw::kWgpuDialog, labels, chosen);
  py::object win = d.win, body = d.body, combo = d.combo;

  py::object style = ttk.attr("Style")(win);
  style.attr("configure")("WGPUAdapter.Treeview", py::arg("rowheight") = 30, py::arg("font") = py::make_tuple("Arial", 11));
  style.attr("configure")("WGPUAdapter.Treeview.Heading", py::arg("font") = py::make_tuple("Arial", 11, "bold"));
  py::object table = ttk.attr("Frame")(body);
  table.attr("pack")(py::arg("fill") = "both", py::arg("expand") = true, py::arg("pady") = py::make_tuple(0, 10));
  py::object tree = table_tree(table, vw::kAdapterColumns,
                               py::dict(py::arg("height") = vw::adapter_table_rows(choices.size()),
                                        py::arg("style") = "WGPUAdapter.Treeview"));
  py::object ybar = ttk.attr("Scrollbar")(table, py::arg("orient") = "vertical", py::arg("command") = tree.attr("yview"));
  py::object xbar = ttk.attr("Scrollbar")(table, py::arg("orient") = "horizontal", py::arg("command") = tree.attr("xview"));
  tree.attr("configure")(py::arg("yscrollcommand") = ybar.attr("set"), py::arg("xscrollcommand") = xbar.attr("set"));
  tree.attr("grid")(py::arg("row") = 0, py::arg("column") = 0, py::arg("sticky") = "nsew");
  ybar.attr("grid")(py::arg("row") = 0, py::arg("column") = 1, py::arg("sticky") = "ns");
  xbar.attr("grid")(py::arg("row") = 1, py::arg("column") = 0, py::arg("sticky") = "ew");
  // Only the table's cell has weight, so extra space goes to the table while the scrollbars keep
  // their thickness.
  table.attr("rowconfigure")(0, py::arg("weight") = 1);
  table.attr("columnconfigure")(0, py::arg("weight") = 1);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const auto& a = choices[i];
    tree.attr("insert")("", "end", py::arg("values") = py::make_tuple(records[i].attr("__getitem__")("index"), a.backend,
                                                                       a.device_type, a.storage,
                                                                       vw::adapter_name_cell(a)));
  }
  py::object self_ = self;
  py::cpp_function apply([self_, combo, label_to_index, win, package] {
    // The index is saved first. If the package rejects it, the exception leaves the decode mode
    // unchanged and the dialog open.
    py::object index = label_to_index[combo.attr("get")()];
    package.attr("set_wgpu_adapter_index")(index);
    self_.attr("mode_var").attr("set")("native_wgpu");
    if (is_loaded(self_))
      messagebox("showinfo")(kWgpuTitle,
                             "Adapter preference saved. Restart the viewer to switch an already initialized WGPU device.");
    win.attr("destroy")();
  });
  // Exposes the Apply action on the window object, so code holding the window can run exactly what
  // the button runs.
  win.attr("apply_selection") = apply;
  button_row(body, apply, win);
}

// Whether the tiny-cuda-nn bindings load (interrupts and exits pass through).
bool tinycudann_loads() {
  try {
    imp("tinycudann");
    return true;
  } catch (py::error_already_set& e) {
    // Any ordinary exception counts as not loading, not just ImportError, because a native
    // extension can also fail with other errors while it is being imported.
    if (e.matches(PyExc_Exception)) return false;
    throw;
  }
}

void show_cuda_device_dialog(py::object self) {
  if (refuse_while_exporting(self)) return;
  // The checks run from PyTorch itself to CUDA support to the number of devices. Each needs the
  // previous one to hold, and each refusal returns before a window is created.
  py::object torch = module_attr("torch");
  if (torch.is_none()) {
    messagebox("showerror")(kCudaTitle,
                            "PyTorch is not installed. tcnn_cuda requires a user-installed CUDA build of PyTorch "
                            "together with tiny-cuda-nn.");
    return;
  }
  py::object cuda = torch.attr("cuda");
  if (!pyglue::truth(cuda.attr("is_available")())) {
    messagebox("showwarning")(kCudaTitle, "PyTorch CUDA support is not available in this environment.");
    return;
  }
  const std::int64_t count = pyglue::saturated_int64(cuda.attr("device_count")());
  std::vector<vw::CudaDevice> devices;
  for (std::int64_t i = 0; i < count; ++i) {
    py::object p = cuda.attr("get_device_properties")(i);
    devices.push_back(vw::cuda_device(i, pyglue::text_of(p.attr("name")),
                                      pyglue::float_value(pyglue::float_of(p.attr("total_memory"))),
                                      pyglue::text_of(p.attr("major")), pyglue::text_of(p.attr("minor"))));
  }
  if (devices.empty()) {
    messagebox("showwarning")(kCudaTitle, "No CUDA devices were found.");
    return;
  }
  // Devices were added in the order 0 to count - 1, so a label's position in this list is also its
  // CUDA device number. The callback below relies on that.
  py::list labels;
  for (const auto& d : devices) labels.append(vw::cuda_label(d));
  const std::int64_t current = pyglue::saturated_int64(cuda.attr("current_device")());

  py::module_ ttk = imp("tkinter.ttk");
  const ChoiceDialog d =
      choice_dialog(self, vw::kCudaDialog, labels, vw::preselected_device(current, devices.size()));
  py::object win = d.win, body = d.body, combo = d.combo;
  py::object tree = table_tree(body, vw::kCudaColumns, py::dict(py::arg("height") = 8));
  for (const auto& d : devices)
    tree.attr("insert")("", "end", py::arg("values") = py::make_tuple(d.index, d.name, d.memory, d.capability));
  tree.attr("pack")(py::arg("fill") = "both", py::arg("expand") = true, py::arg("pady") = py::make_tuple(0, 10));
  py::object self_ = self;
  py::cpp_function apply([self_, combo, labels, win, cuda] {
    // Picking the third label gives 2, which is passed to set_device as it is. Should two labels
    // be equal, the first position is returned.
    const std::int64_t index = pyglue::saturated_int64(labels.attr("index")(combo.attr("get")()));
    // Tested when applying and not when opening, so the devices can be viewed without the
    // bindings. The early return leaves the dialog open, with the current device and decode mode
    // untouched.
    if (!tinycudann_loads()) {
      messagebox("showerror")(kCudaTitle, "tiny-cuda-nn is not installed in this environment.");
      return;
    }
    // Comes before the mode change, so a device PyTorch refuses does not leave the viewer switched
    // to tcnn_cuda.
    cuda.attr("set_device")(index);
    self_.attr("mode_var").attr("set")("tcnn_cuda");
    if (is_loaded(self_))
      messagebox("showinfo")(kCudaTitle, "CUDA device selected. Reopen the .qrva file to use tcnn_cuda on this device.");
    win.attr("destroy")();
  });
  win.attr("apply_selection") = apply;
  button_row(body, apply, win);
}

// ------------------------------------------------------------- chunk cache

void show_chunk_cache_dialog(py::object self) {
  if (refuse_while_exporting(self)) return;
  py::object reader = pyglue::attr_or(self, "reader", py::none());
  // With no reader, or a reader without a dataset, `ds` is None. The dialog still opens then,
  // showing zero usage, and stores the new limit on the viewer.
  py::object ds = reader.is_none() ? py::none() : pyglue::attr_or(reader, "_ds", py::none());
  std::int64_t entries = 0;
  double resident = 0;
  std::optional<vw::DecoderPoolFacts> pool_facts;
  // Not every dataset object has to offer cache statistics, so the method is probed first. Once it
  // exists, "entries" and "estimated_resident_bytes" are expected in its result, while
  // "decoder_pool" is optional.
  if (!ds.is_none() && pyglue::has_attr(ds, "chunk_reader_cache_info")) {
    py::object info = ds.attr("chunk_reader_cache_info")();
    entries = pyglue::saturated_int64(pyglue::item(info, "entries"));
    resident = static_cast<double>(pyglue::saturated_int64(pyglue::item(info, "estimated_resident_bytes")));
    py::object pool = get(info, "decoder_pool");
    if (pyglue::truth(pool)) {
      auto at = [&](const char* key) { return pyglue::text_of(pyglue::item(pool, key)); };
      // The two empty strings hold the places of `uploads` and `hits`, which are filled in by the
      // statement after this one.
      pool_facts = vw::DecoderPoolFacts{at("slots"), at("max_slots"), "", "",
                                        pyglue::float_value(pyglue::float_of(pyglue::item(pool, "resident_weight_bytes")))};
      pool_facts->uploads = at("uploads"), pool_facts->hits = at("hits");
    }
  }
  const std::string prompt = vw::chunk_cache_prompt(entries, resident, pool_facts);
  py::object answer = imp("tkinter.simpledialog")
                          .attr("askinteger")("Chunk Cache", prompt, py::arg("parent") = self.attr("root"),
                                              py::arg("initialvalue") = self.attr("max_cached_chunk_readers"),
                                              py::arg("minvalue") = vw::kMinCachedChunks, py::arg("maxvalue") = vw::kMaxCachedChunks);
  // None means the user cancelled, so neither the stored limit nor the open cache changes. Any
  // other answer already lies between the two limits, because askinteger asks again until it does.
  if (answer.is_none()) return;
  self.attr("max_cached_chunk_readers") = answer;
  // Stays 0 when there is no open cache to resize, so the printed line can be built the same way
  // in both cases.
  py::object released = py::int_(0);
  if (!ds.is_none() && pyglue::has_attr(ds, "set_max_cached_readers")) released = ds.attr("set_max_cached_readers")(answer);
  print(vw::chunk_cache_changed_line(pyglue::text_of(answer), pyglue::text_of(released)));
}

// ---------------------------------------------------------------- settings

py::list list_of_texts(const std::vector<std::string>& texts) {
  py::list out;
  for (const auto& t : texts) out.append(t);
  return out;
}

// Apply and Cancel at the bottom of a settings dialog.
void settings_buttons(py::object win, py::object apply) {
  // The row is packed into the window itself and not into the dialog's body, against the bottom
  // edge. Packing from the left puts Apply before Cancel.
  py::module_ ttk = imp("tkinter.ttk");
  py::object buttons = ttk.attr("Frame")(win);
  buttons.attr("pack")(py::arg("side") = "bottom", py::arg("pady") = 8);
  // The explicit py::object gives both pairs the same type, which the braced list needs for its
  // element type to be deduced.
  for (const auto& [text, command] : {std::pair{"Apply", apply}, std::pair{"Cancel", py::object(closer(win))}})
    ttk.attr("Button")(buttons, py::arg("text") = text, py::arg("command") = command)
        .attr("pack")(py::arg("side") = "left", py::arg("padx") = 4);
}

void apply_display_settings(py::object self, py::object r_idx, py::object g_idx, py::object b_idx) {
  const std::string mode = pyglue::text_of(self.attr("display_mode").attr("get")());
  // The band count C is read only in RGB mode; other modes pass 0. When the resulting count is
  // zero, bands_idx keeps its previous value.
  if (const std::size_t n = vw::display_band_count(mode, mode == "RGB" ? pyglue::saturated_int64(self.attr("C")) : 0)) {
    py::list bands;
    // Takes the first n of red, green and blue: n = 2 stores [r, g], and n of 3 or more stores all
    // three.
    for (const py::object& b : {r_idx, g_idx, b_idx})
      if (py::len(bands) < n) bands.append(b);
    self.attr("bands_idx") = bands;
  }
  // Runs in every mode, since switching the mode needs a redraw even when the bands stay the same.
  call_method(self, "render_image_fast");
}

void show_display_settings_dialog(py::object self) {
  py::module_ tk = imp("tkinter"), ttk = imp("tkinter.ttk");
  py::object root = self.attr("root");
  py::object win = modal_window(self, "Display Settings");
  py::object body = ttk.attr("Frame")(win, py::arg("padding") = 10);
  body.attr("pack")(py::arg("fill") = "both", py::arg("expand") = true);
  auto heading = [&](const char* text) {
    ttk.attr("Label")(body, py::arg("text") = text, py::arg("font") = label_font())
        .attr("pack")(py::arg("anchor") = "w", py::arg("pady") = py::make_tuple(4, 2));
  };
  heading("Display Mode:");
  // The radio buttons are bound directly to the viewer's display_mode variable, which
  // apply_display_settings reads again when Apply is pressed.
  for (const char* mode : {"RGB", "NDVI"})
    ttk.attr("Radiobutton")(body, py::arg("text") = mode, py::arg("value") = mode,
                            py::arg("variable") = self.attr("display_mode"))
        .attr("pack")(py::arg("anchor") = "w", py::arg("padx") = 20);
  heading("RGB Bands:");
  py::list labels = list_of_texts(vw::band_labels(pyglue::saturated_int64(self.attr("C")), true));
  const auto opened = vw::display_preselection(py::len(labels));
  auto var = [&](std::size_t i) { return tk.attr("StringVar")(py::arg("master") = root, py::arg("value") = labels[i]); };
  // The three variables are kept on the viewer because a tkinter StringVar unsets its Tcl variable
  // once it is garbage collected, which would cut the combobox off from its text. The loop and the
  // callback below also find them by these names.
  self.attr("rgb_r_var") = var(opened[0]);
  self.attr("rgb_g_var") = var(opened[1]);
  self.attr("rgb_b_var") = var(opened[2]);
  py::object row = ttk.attr("Frame")(body);
  row.attr("pack")(py::arg("fill") = "x", py::arg("pady") = 4);
  int column = 0;
  // `column` advances twice per band, once for the caption and once for its box: R takes columns 0
  // and 1, G 2 and 3, B 4 and 5.
  for (const auto& [caption, name] : {std::pair{"R:", "rgb_r_var"}, {"G:", "rgb_g_var"}, {"B:", "rgb_b_var"}}) {
    ttk.attr("Label")(row, py::arg("text") = caption).attr("grid")(py::arg("row") = 0, py::arg("column") = column++);
    ttk.attr("Combobox")(row, py::arg("state") = "readonly", py::arg("width") = 12, py::arg("values") = labels,
                         py::arg("textvariable") = self.attr(name))
        .attr("grid")(py::arg("row") = 0, py::arg("column") = column++, py::arg("padx") = py::make_tuple(2, 8));
  }
  py::cpp_function apply([self, labels, win] {
    // Turns the selected text back into its position in `labels`, which serves as the band index:
    // the second label gives 1.
    auto pos = [&](const char* name) { return labels.attr("index")(self.attr(name).attr("get")()); };
    // Called through the object, so a Python override takes effect. The window closes only after
    // the redraw has returned; an error there leaves the dialog open.
    self.attr("apply_display_settings")(pos("rgb_r_var"), pos("rgb_g_var"), pos("rgb_b_var"));
    win.attr("destroy")();
  });
  settings_buttons(win, apply);
}

void show_timeseries_settings_dialog(py::object self) {
  if (refuse_while_exporting(self)) return;
  py::module_ tk = imp("tkinter"), ttk = imp("tkinter.ttk");
  py::object win = modal_window(self, "TimeSeries Settings");
  py::object body = ttk.attr("Frame")(win, py::arg("padding") = 10);
  body.attr("pack")(py::arg("fill") = "both", py::arg("expand") = true);
  ttk.attr("Label")(body, py::arg("text") = "Time Series Resolution:").attr("pack")(py::arg("anchor") = "w");
  // Each call packs a new full-width strip below the previous one, so the order of the calls is
  // the order on screen.
  auto row = [&] {
    py::object r = ttk.attr("Frame")(body);
    r.attr("pack")(py::arg("fill") = "x", py::arg("pady") = 3);
    return r;
  };
  auto left = [](py::object w) { w.attr("pack")(py::arg("side") = "left", py::arg("padx") = 2); };
  py::object res = row();
  left(ttk.attr("Label")(res, py::arg("text") = "Res (Days):"));
  left(ttk.attr("Entry")(res, py::arg("width") = 10, py::arg("textvariable") = self.attr("res_var")));
  left(ttk.attr("Label")(res, py::arg("text") = "(0 = Original observation dates)"));
  py::object smooth = row();
  left(ttk.attr("Label")(smooth, py::arg("text") = "Smooth:"));
  py::list methods;
  for (const char* m : vw::kSmoothMethods) methods.append(m);
  left(ttk.attr("Combobox")(smooth, py::arg("state") = "readonly", py::arg("width") = 15, py::arg("values") = methods,
                            py::arg("textvariable") = self.attr("smooth_method")));
  // Created anew with "ALL" each time the dialog opens, whereas the resolution and smoothing
  // fields are bound to variables that already exist and show their current values. It is stored
  // on the viewer so that it outlives this function.
  self.attr("ts_band_var") = tk.attr("StringVar")(py::arg("master") = self.attr("root"), py::arg("value") = "ALL");
  py::list choices = list_of_texts(vw::series_band_choices(pyglue::saturated_int64(self.attr("C"))));
  py::object band = row();
  left(ttk.attr("Label")(band, py::arg("text") = "TS Band:"));
  left(ttk.attr("Combobox")(band, py::arg("state") = "readonly", py::arg("width") = 15, py::arg("values") = choices,
                            py::arg("textvariable") = self.attr("ts_band_var")));
  py::object info = tk.attr("Frame")(body, py::arg("relief") = "sunken", py::arg("bd") = 1);
  info.attr("pack")(py::arg("fill") = "both", py::arg("expand") = true, py::arg("pady") = 6);
  tk.attr("Label")(info, py::arg("text") = vw::kSeriesSettingsHelp, py::arg("justify") = "left", py::arg("anchor") = "nw",
                   py::arg("font") = py::make_tuple("Arial", 9))
      .attr("pack")(py::arg("fill") = "both", py::arg("expand") = true, py::arg("padx") = 6, py::arg("pady") = 6);
  // Every field is bound to a viewer variable that changes as the user edits, so nothing is left
  // to transfer and Apply merely closes the window, just as Cancel does.
  settings_buttons(win, closer(win));
}

}  // namespace

// Publishes the helpers on the module and the dialogs on the viewer class. Two names are also used
// from within this code: the model information window calls `_gather_model_info`, and the display
// dialog calls `apply_display_settings`, both through the object, so renaming either here breaks
// its caller.
void add_dialog_methods(py::module_ m, py::handle cls) {
  m.attr("LABEL_FONT") = label_font();
  m.attr("FONT") = plain_font();
  m.attr("VALUE_FONT") = value_font();
  m.def("_human_bytes", &human_bytes_of, py::arg("n"), "A byte count in multiples of 1024 (B, KB, MB, GB, TB).");
  m.def("_fmt", &fmt, py::arg("v"), py::arg("nd") = 4, "A metric value as its table cell text.");
  m.def("_cell", &cell, py::arg("b"), py::arg("key"), py::arg("nd") = 4,
        "A band row's metric, with its pre-residual value in parentheses when there is one.");
  add_method(cls, "_gather_model_info", &gather_model_info,
             "(summary rows, per-band rows, notes) of the loaded container for the model information window.");
  add_method(cls, "show_model_info_dialog", &show_model_info_dialog,
             "Shows the loaded container's summary, per-band accuracy and notes.");
  add_method(cls, "show_wgpu_adapter_dialog", &show_wgpu_adapter_dialog,
             "Chooses the WGPU adapter used by decoders created afterwards.");
  add_method(cls, "show_cuda_device_dialog", &show_cuda_device_dialog,
             "Chooses the CUDA device of the tcnn_cuda decode mode.");
  add_method(cls, "show_chunk_cache_dialog", &show_chunk_cache_dialog,
             "Asks for the number of decoded chunk models kept resident and resizes the open file's cache.");
  add_method(cls, "apply_display_settings", &apply_display_settings, py::arg("r_idx"), py::arg("g_idx"),
             py::arg("b_idx"), "Stores the RGB bands (RGB mode only) and redraws the current frame.");
  add_method(cls, "show_display_settings_dialog", &show_display_settings_dialog,
             "Chooses the display mode and the bands shown as red, green and blue.");
  add_method(cls, "show_timeseries_settings_dialog", &show_timeseries_settings_dialog,
             "Edits the resolution, smoothing and band of the time-series window.");
}

}  // namespace quorlib_py::viewer::interactive
