// The viewer's region selection, time-series click mode and the pixel
// time-series window. The mapping of canvas points to full-resolution pixels
// and the chart's limits and band choice are core/viewer; this file reads the
// viewer's state, draws and plots.
#include <optional>
#include <string>
#include <vector>

#include "quorlib/viewer/interactive_glue.hpp"
#include "viewer/region.hpp"

namespace quorlib_py::viewer::interactive {
namespace {

// The fit of the picture shown and the window of the last render.
vw::ShownPicture shown_picture(py::handle self) {
  vw::ShownPicture s;
  s.scale = pyglue::float_value(self.attr("img_scale"));
  s.offset_x = pyglue::float_value(self.attr("img_offset_x"));
  s.offset_y = pyglue::float_value(self.attr("img_offset_y"));
  // An absent or None _render_extent leaves extent unset and dims at their defaults. _render_dims
  // is read only once an extent exists, so whoever sets the extent must set the dimensions as
  // well.
  py::object extent = pyglue::attr_or(self, "_render_extent", py::none());
  if (!extent.is_none()) {
    py::object e = pyglue::list_of(extent);
    py::object d = pyglue::list_of(self.attr("_render_dims"));
    std::array<std::int64_t, 4> box{};
    for (std::size_t i = 0; i < 4; ++i) box[i] = pyglue::saturated_int64(e[py::int_(i)]);
    s.extent = box;
    s.dims = {pyglue::saturated_int64(d[py::int_(0)]), pyglue::saturated_int64(d[py::int_(1)])};
  }
  return s;
}

// Press, drag and release all read their points through here, so both corners of a selection are
// raw event coordinates. on_click_canvas instead converts its point with canvasx and canvasy.
std::int64_t event_coord(py::handle event, const char* name) {
  return pyglue::saturated_int64(event.attr(name));
}

// A snapshot by value: the toggles take it before switching, so that apply_switch can still
// compare the old modes with the new ones.
vw::ClickModes click_modes(py::handle self) {
  return {pyglue::truth(self.attr("crop_mode")), pyglue::truth(self.attr("ts_mode"))};
}

// Applies a mode switch to the instance and the widgets.
void apply_switch(py::handle self, const vw::ClickModes& was, const vw::ModeSwitch& s) {
  // Only a flag that changed is written. Going from crop on, series off to both off writes
  // crop_mode and leaves ts_mode alone. Both flags are stored before any widget work, so
  // _sync_crop_btn runs with the new modes in place.
  if (s.modes.series != was.series) self.attr("ts_mode") = s.modes.series;
  if (s.modes.crop != was.crop) self.attr("crop_mode") = s.modes.crop;
  // The rectangle is dropped at most once, since this test and the one after the button sync
  // exclude each other; drop_before_sync only chooses the side.
  if (s.drop_rectangle && s.drop_before_sync) delete_rect(self);
  if (s.sync_crop_button) call_method(self, "_sync_crop_btn");
  if (s.drop_rectangle && !s.drop_before_sync) delete_rect(self);
  // An empty optional means the widget keeps its present setting.
  if (s.cursor) self.attr("main_canvas").attr("config")(py::arg("cursor") = *s.cursor);
  if (s.series_text) self.attr("ts_btn").attr("config")(py::arg("text") = *s.series_text);
  // The crop button may be missing or None, and is then skipped. main_canvas and ts_btn have no
  // such fallback and must exist whenever their setting is present.
  py::object crop_btn = pyglue::attr_or(self, "crop_btn", py::none());
  if (s.crop_state && !crop_btn.is_none()) crop_btn.attr("config")(py::arg("state") = *s.crop_state);
}

void toggle_crop_mode(py::object self) {
  if (refuse_while_exporting(self, true)) return;
  const vw::ClickModes was = click_modes(self);
  apply_switch(self, was, vw::toggle_crop_mode(was));
}

void on_canvas_press(py::object self, py::object event) {
  if (refuse_while_exporting(self, true)) return;
  const vw::Press press = vw::press_action(click_modes(self));
  // The start corner is kept on the viewer because drag and release arrive as separate events. The
  // series click goes through the instance's attribute, so an on_click_canvas replaced in Python
  // is honoured.
  if (press == vw::Press::StartSelection)
    self.attr("crop_start") = py::make_tuple(event_coord(event, "x"), event_coord(event, "y"));
  else if (press == vw::Press::SeriesClick)
    self.attr("on_click_canvas")(event);
}

// Crop mode can be on before any press has set a first corner, so both conditions are checked
// before crop_start is unpacked as a tuple.
bool selecting(py::handle self) {
  return pyglue::truth(self.attr("crop_mode")) && !self.attr("crop_start").is_none();
}

void on_canvas_drag(py::object self, py::object event) {
  if (!selecting(self)) return;
  // crop_rect_id holds a single canvas item, so the previous rectangle must go before its id is
  // overwritten. Dragging from (10, 10) through (12, 15) to (20, 30) thus leaves one rectangle,
  // not two.
  delete_rect(self);
  py::tuple start = self.attr("crop_start");
  self.attr("crop_rect_id") = self.attr("main_canvas").attr("create_rectangle")(
      start[0], start[1], event_coord(event, "x"), event_coord(event, "y"), py::arg("outline") = "yellow",
      py::arg("width") = 2);
}

void on_canvas_release(py::object self, py::object event) {
  if (!selecting(self)) return;
  py::tuple start = self.attr("crop_start");
  vw::ShownPicture shown = shown_picture(self);
  // Without a cached picture the extent of the last render is not used; the mapping then gets only
  // the scale, the offsets and the grid size W by H.
  if (self.attr("cached_pil_img").is_none()) shown.extent.reset();
  const auto out = vw::crop_from_drag(pyglue::saturated_int64(start[0]), pyglue::saturated_int64(start[1]),
                                      event_coord(event, "x"), event_coord(event, "y"), shown,
                                      pyglue::saturated_int64(self.attr("W")), pyglue::saturated_int64(self.attr("H")));
  // Neither an ignored nor an invalid drag changes cropped_region or renders. The drawn rectangle
  // also stays until the next call of delete_rect, for instance on the next drag.
  if (out.kind == vw::CropOutcome::Kind::Ignored) return;
  if (out.kind == vw::CropOutcome::Kind::Invalid) {
    print("Invalid crop region.");
    return;
  }
  const auto& r = out.region;
  // Stored before the render so that the new picture can use it, and as exactly four numbers,
  // because region_of throws a ValueError for any other length.
  self.attr("cropped_region") = py::make_tuple(r[0], r[1], r[2], r[3]);
  call_method(self, "render_image_fast");
  delete_rect(self);
}

void reset_to_full_image(py::object self) {
  if (refuse_while_exporting(self, true)) return;
  // With no region set the whole grid is already selected, so no render is spent.
  if (self.attr("cropped_region").is_none()) return;
  self.attr("cropped_region") = py::none();
  delete_rect(self);
  call_method(self, "render_image_fast");
}

void toggle_ts_mode(py::object self) {
  if (refuse_while_exporting(self, true)) return;
  const vw::ClickModes was = click_modes(self);
  apply_switch(self, was, vw::toggle_series_mode(was));
}

void on_click_canvas(py::object self, py::object event) {
  if (refuse_while_exporting(self, true)) return;
  if (!is_loaded(self)) return;
  py::object canvas = self.attr("main_canvas");
  // Event coordinates are relative to the visible part of the widget, while canvasx and canvasy
  // add the scroll offset: with the view scrolled 100 pixels right, x = 40 becomes 140. The answer
  // may come back as a number or as text, and number() takes both.
  const double cx = number(canvas.attr("canvasx")(event.attr("x")));
  const double cy = number(canvas.attr("canvasy")(event.attr("y")));
  const auto [row, col] = vw::pixel_from_click(cx, cy, shown_picture(self));
  // A click outside the W by H grid is dropped silently, so the reader is not asked for a pixel
  // that does not exist.
  if (!vw::on_grid(row, col, pyglue::saturated_int64(self.attr("W")), pyglue::saturated_int64(self.attr("H")))) return;
  print("Clicked Pixel: " + std::to_string(row) + ", " + std::to_string(col));
  self.attr("popup_trend_window")(row, col);
}

void popup_trend_window(py::object self, std::int64_t row, std::int64_t col) {
  py::module_ np = imp("numpy");
  py::object reader = self.attr("reader");
  py::object series = np.attr("asarray")(reader.attr("reconstruct_pixel_series")(row, col));
  // A one-dimensional series becomes a single column, so 24 values turn into shape (24, 1) and the
  // column indexing below works for one band as for several.
  if (pyglue::saturated_int64(series.attr("ndim")) == 1) series = series.attr("reshape")(-1, 1);
  if (pyglue::truth(self.attr("apply_mask").attr("get")()) && !reader.attr("mask_vol").is_none()) {
    // NaN needs a floating-point type, and astype returns a copy by default, so blanking values
    // here does not write into an array the reader may still hold.
    series = series.attr("astype")(np.attr("float32"));
    // The bool type makes this a mask and not a list of positions: [0, 1, 0] as integers would
    // blank rows 0 and 1, as flags only row 1. One flag per date blanks that date in every band.
    py::object flags = np.attr("asarray")(reader.attr("get_pixel_mask_series")(row, col), py::arg("dtype") = "bool");
    series.attr("__setitem__")(flags, np.attr("nan"));
  }
  py::object win = imp("tkinter").attr("Toplevel")(self.attr("root"));
  win.attr("title")(vw::series_window_title(row, col));
  // Nine by five inches at 100 dots per inch gives an initial figure of 900 by 500 pixels.
  py::object fig = module_attr("Figure")(py::arg("figsize") = py::make_tuple(9, 5), py::arg("dpi") = 100);
  py::object ax = fig.attr("add_subplot")(111);

  const auto bands = vw::series_bands(pyglue::text_of(self.attr("ts_band_var").attr("get")()),
                                      pyglue::saturated_int64(self.attr("C")));
  py::object dates = self.attr("obs_datetimes");
  // Used only for the y limits; the lines are drawn from series itself. It is taken after masking,
  // so blanked values reach the limits as NaN and not as their original numbers.
  auto wide = pyglue::as_array<double>(np.attr("asarray")(series, py::arg("dtype") = np.attr("float64")), "series");
  for (std::size_t i = 0; i < bands.size(); ++i) {
    // Equivalent to series[:, position]. The column must have as many entries as obs_datetimes, or
    // matplotlib refuses to plot it.
    py::object column = series.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                  bands[i].position));
    ax.attr("plot")(dates, column, py::arg("color") = std::string(vw::series_colour(i)), py::arg("linestyle") = "-",
                    py::arg("linewidth") = 1.2, py::arg("marker") = "o", py::arg("markersize") = 4,
                    py::arg("alpha") = 0.9, py::arg("label") = bands[i].label + " Obs");
  }
  ax.attr("xaxis").attr("set_major_formatter")(module_attr("DateFormatter")("%Y-%m"));
  ax.attr("xaxis").attr("set_major_locator")(module_attr("AutoDateLocator")());
  fig.attr("autofmt_xdate")();
  ax.attr("set_ylabel")(vw::kSeriesYLabel, py::arg("fontsize") = 14);
  ax.attr("set_title")(vw::series_chart_title(row, col), py::arg("fontsize") = 16, py::arg("fontweight") = "bold");
  ax.attr("tick_params")(py::arg("axis") = "both", py::arg("which") = "major", py::arg("labelsize") = 12);
  // The values are passed as one flat run together with the number of columns, which is what
  // locates a band's values: 24 dates by 6 bands arrive as 144 values with width 6.
  const auto [lo, hi] = vw::series_y_limits({wide.data(), static_cast<std::size_t>(wide.size())},
                                            wide.ndim() == 2 ? wide.shape(1) : 0, bands);
  ax.attr("set_ylim")(lo, hi);
  ax.attr("grid")(true, py::arg("linestyle") = "--", py::arg("alpha") = 0.5);
  py::object current = self.attr("current_dt");
  // Drawn before the legend is built, because the legend collects the labelled lines present at
  // that moment.
  if (pyglue::truth(self.attr("show_current_time_on_ts").attr("get")()) && !current.is_none())
    ax.attr("axvline")(py::arg("x") = current, py::arg("color") = "black", py::arg("linestyle") = "--",
                       py::arg("linewidth") = 1.5, py::arg("alpha") = 0.8, py::arg("label") = "Current Date");
  ax.attr("legend")(py::arg("loc") = "best", py::arg("ncol") = vw::legend_columns(bands.size()),
                    py::arg("fontsize") = "large");
  py::object canvas = module_attr("FigureCanvasTkAgg")(fig, py::arg("master") = win);
  canvas.attr("draw")();
  canvas.attr("get_tk_widget")().attr("pack")(py::arg("fill") = "both", py::arg("expand") = true);
}

}  // namespace

// The chart classes are stored as attributes of the module, where module_attr looks them up each
// time a window opens; m must therefore be the module named by kModule. Importing them here makes
// a missing matplotlib fail at registration and not at the first click.
void add_region_methods(py::module_ m, py::handle cls) {
  // The chart of the pixel time-series window: a figure of its own on a Tk
  // canvas (no process-wide figure registry).
  m.attr("Figure") = imp("matplotlib.figure").attr("Figure");
  m.attr("FigureCanvasTkAgg") = imp("matplotlib.backends.backend_tkagg").attr("FigureCanvasTkAgg");
  m.attr("DateFormatter") = imp("matplotlib.dates").attr("DateFormatter");
  m.attr("AutoDateLocator") = imp("matplotlib.dates").attr("AutoDateLocator");
  add_method(cls, "toggle_crop_mode", &toggle_crop_mode, "Switches region-selection mode.");
  // add_method marks each function as a method, so pybind11 supplies the self argument and py::arg
  // names only the parameters after it.
  add_method(cls, "on_canvas_press", &on_canvas_press, py::arg("event"),
             "Starts a selection, or passes the press to the time-series mode.");
  add_method(cls, "on_canvas_drag", &on_canvas_drag, py::arg("event"), "Draws the selection rectangle.");
  add_method(cls, "on_canvas_release", &on_canvas_release, py::arg("event"),
             "Turns the dragged rectangle into cropped_region and renders it.");
  add_method(cls, "reset_to_full_image", &reset_to_full_image, "Returns to the whole grid.");
  add_method(cls, "toggle_ts_mode", &toggle_ts_mode, "Switches time-series click mode.");
  add_method(cls, "on_click_canvas", &on_click_canvas, py::arg("event"),
             "Maps a press to a full-resolution pixel and opens its time series.");
  // Row and column are bound as 64-bit integers, so a Python caller passing a float gets a
  // TypeError.
  add_method(cls, "popup_trend_window", &popup_trend_window, py::arg("row"), py::arg("col"),
             "Opens a window charting the pixel's values at every observation date.");
}

}  // namespace quorlib_py::viewer::interactive
