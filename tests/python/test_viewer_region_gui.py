"""The viewer's region zoom, time-series click mode and chart, and its information and settings dialogs on a real
display (scripts/test.sh runs this under Xvfb), driven with real Tk events on one viewer holding the tiled test
container: drags on the canvas, the zoomed picture on screen against the decoded window, clicks opening the pixel
chart (its curves checked on a screenshot), the model information window, the device, cache, display and
time-series settings dialogs."""

import json
import types
import zipfile

import numpy as np
import pytest

import viewer_fixtures as vf
from viewer_fixtures import boxes, cube  # noqa: F401  (fixtures)
from test_viewer_gui import _REASON, button, screenshot, shown_area, widgets

pytestmark = pytest.mark.skipif(_REASON is not None, reason=_REASON or "")

if _REASON is None:
    import matplotlib.figure
    import tkinter

    from quorlib.viewer import interactive as vi

SELECT, STOP = "\u2702 Select Region", "\u2702 Stop Selecting"
TS_ON, TS_OFF = "\U0001F4C8 Exit Time Series", "\U0001F4C8 Time Series"


@pytest.fixture(scope="module")
def v(cube):
    viewer = vi.QRVAInteractiveViewer()
    viewer.root.update()
    viewer.load_model(str(cube))
    viewer.root.update()
    yield viewer
    viewer._reset_app_state()
    viewer.root.destroy()


def toplevels(v):
    return [w for w in v.root.winfo_children() if isinstance(w, tkinter.Toplevel)]


def dialog(v, title):
    v.root.update()
    found = [w for w in toplevels(v) if w.title() == title]
    assert len(found) == 1, [w.title() for w in toplevels(v)]
    return found[0]


@pytest.fixture(autouse=True)
def clean(request):
    """Every test starts on the whole picture, both modes off and no window left open."""
    yield
    if "v" not in request.fixturenames:
        return
    viewer = request.getfixturevalue("v")
    for w in toplevels(viewer):
        w.destroy()
    if viewer.ts_mode:
        viewer.toggle_ts_mode()
    if viewer.crop_mode:
        viewer.toggle_crop_mode()
    viewer.display_mode.set("RGB")
    viewer.bands_idx = [0, 3, 2]
    viewer.reset_to_full_image()
    viewer.root.update()


def canvas_point(v, ix, iy):
    return round(v.img_offset_x + ix * v.img_scale), round(v.img_offset_y + iy * v.img_scale)


def drag(v, start, end):
    c = v.main_canvas
    c.event_generate("<ButtonPress-1>", x=start[0], y=start[1])
    mid = ((start[0] + end[0]) // 2, (start[1] + end[1]) // 2)
    c.event_generate("<B1-Motion>", x=mid[0], y=mid[1])
    c.event_generate("<B1-Motion>", x=end[0], y=end[1])
    c.event_generate("<ButtonRelease-1>", x=end[0], y=end[1])
    v.root.update()


def mapped_region(v, start, end):
    """The region a drag selects, mapped as the viewer documents it."""
    (l, t, r, b), (rw, rh) = v._render_extent, v._render_dims
    left, right = sorted((start[0], end[0]))
    top, bottom = sorted((start[1], end[1]))
    sx, sy = (r - l) / max(1, rw), (b - t) / max(1, rh)
    s, ox, oy = v.img_scale, v.img_offset_x, v.img_offset_y
    return (max(0, int(l + (left - ox) / s * sx)), max(0, int(t + (top - oy) / s * sy)),
            min(v.W, int(l + (right - ox) / s * sx)), min(v.H, int(t + (bottom - oy) / s * sy)))


def stretched_window(v, region):
    """The decoded window of the region at full resolution, stretched and composed as the viewer shows it."""
    left, top, right, bottom = region
    meta = v.reader.dataset_meta
    t_norm = vi.normalize_time(v.current_dt, vi._naive_iso(meta["global_start_date"]),
                               vi._naive_iso(meta["global_end_date"]))
    vals = np.asarray(v.reader.reconstruct_window(t_idx=0, t_norm=t_norm, row_off=top, col_off=left,
                                                  height=bottom - top, width=right - left))
    rgb = vals[..., v.bands_idx]
    span = max(v.global_vmax - v.global_vmin, 1e-6)
    return (np.clip((rgb - v.global_vmin) / span, 0, 1) * 255).astype(np.uint8)


# ----------------------------------------------------------------------------- region selection

def test_a_drag_zooms_to_the_region_at_full_resolution_and_reset_returns(v, capsys):
    assert v.crop_btn.cget("text") == SELECT and not v.crop_mode
    button(v, SELECT).invoke()
    assert v.crop_mode and v.crop_btn.cget("text") == STOP
    start, end = canvas_point(v, 40.3, 44.6), canvas_point(v, 10.2, 9.7)  # dragged up and to the left
    expected = mapped_region(v, start, end)
    drag(v, start, end)
    assert v.cropped_region == expected
    assert expected[0] in (9, 10) and expected[2] in (39, 40)
    left, top, right, bottom = expected
    assert v.cached_pil_img.size == (right - left, bottom - top) and v._render_extent == expected
    assert v.crop_rect_id is None and not v.main_canvas.find_withtag("all")[1:]
    assert v.crop_mode and v.crop_btn.cget("text") == STOP  # the mode stays on
    # The picture is the decoded window itself (every pixel, stretched with the viewer's bounds) ...
    shown = np.asarray(v.cached_pil_img).astype(int)
    diff = np.abs(shown - stretched_window(v, expected).astype(int))
    assert np.mean(diff <= 1) > 0.99
    # ... and it is what the canvas shows.
    shot, fitted = shown_area(v)
    assert np.abs(shot - fitted).mean() < 3
    assert np.abs(shot - 0x20).sum(axis=2).mean() > 30

    # A second selection zooms further, through the extent now shown.
    start, end = canvas_point(v, 2, 2), canvas_point(v, 20, 22)
    expected2 = mapped_region(v, start, end)
    drag(v, start, end)
    assert v.cropped_region == expected2
    assert expected2[0] >= left and expected2[2] < right

    button(v, "\u27F3 Reset View").invoke()
    v.root.update()
    assert v.cropped_region is None and v.cached_pil_img.size == (vf.SIZE, vf.SIZE)
    assert v._render_extent == (0, 0, vf.SIZE, vf.SIZE)
    assert v.crop_mode  # reset leaves the mode as it was
    capsys.readouterr()
    v.reset_to_full_image()  # nothing to reset: no render
    assert v.cached_pil_img.size == (vf.SIZE, vf.SIZE)


def test_drags_that_select_nothing(v, capsys):
    v.toggle_crop_mode()
    assert v.img_offset_x > 30  # the picture stands in the middle of the wide canvas
    picture = v.cached_pil_img
    capsys.readouterr()
    drag(v, (5, 100), (v.img_offset_x - 15, 300))  # wholly left of the picture
    assert capsys.readouterr().out == "Invalid crop region.\n"
    assert v.cropped_region is None and v.cached_pil_img is picture
    assert v.crop_rect_id is not None  # the rectangle stays after an ignored release
    x, y = canvas_point(v, 10, 10)
    drag(v, (x, y), (x + 9, y + 200))  # 9 canvas pixels wide
    assert capsys.readouterr().out == ""
    assert v.cropped_region is None and v.cached_pil_img is picture
    assert v.main_canvas.type(v.crop_rect_id) == "rectangle"
    assert v.main_canvas.itemcget(v.crop_rect_id, "outline") == "yellow"
    assert float(v.main_canvas.itemcget(v.crop_rect_id, "width")) == 2.0
    # Entering time-series mode removes the rectangle, ends the selection and disables the crop button.
    rect = v.crop_rect_id
    button(v, TS_OFF).invoke()
    assert v.crop_rect_id is None and not v.main_canvas.find_withtag(rect)
    assert not v.crop_mode and v.crop_btn.cget("text") == SELECT
    assert str(v.crop_btn.cget("state")) == "disabled" and v.ts_btn.cget("text") == TS_ON
    assert str(v.main_canvas.cget("cursor")) == "crosshair"
    # In time-series mode a drag draws nothing and selects nothing.
    v.popup_trend_window = lambda row, col: None
    try:
        drag(v, canvas_point(v, 5, 5), canvas_point(v, 30, 30))
    finally:
        del v.popup_trend_window
    assert v.crop_rect_id is None and v.cropped_region is None
    button(v, TS_ON).invoke()
    assert not v.ts_mode and not v.crop_mode and str(v.crop_btn.cget("state")) == "normal"
    assert v.ts_btn.cget("text") == TS_OFF and str(v.main_canvas.cget("cursor")) == ""


# ----------------------------------------------------------------------------- time series

@pytest.fixture
def figures(monkeypatch):
    made = []

    class Recording(matplotlib.figure.Figure):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(vi, "Figure", Recording)
    return made


class MaskedDates:
    """The viewer's reader with chosen dates of every pixel flagged nodata."""

    def __init__(self, reader, flags):
        self._reader, self._flags = reader, flags

    def __getattr__(self, name):
        return getattr(self._reader, name)

    def get_pixel_mask_series(self, row, col):
        return np.array(self._flags)


def near(picture, rgb, tol=30):
    return int((np.abs(picture - np.array(rgb)).max(axis=2) <= tol).sum())


def test_a_click_opens_the_pixel_chart(v, figures, capsys):
    button(v, TS_OFF).invoke()
    row, col = 20, 30
    x, y = canvas_point(v, col + 0.5, row + 0.5)
    capsys.readouterr()
    v.main_canvas.event_generate("<ButtonPress-1>", x=x, y=y)
    v.root.update()
    assert capsys.readouterr().out == f"Clicked Pixel: {row}, {col}\n"
    win = dialog(v, f"Raw Observation @ ({row}, {col})")
    fig, = figures
    ax, = fig.axes
    series = np.asarray(v.reader.reconstruct_pixel_series(row, col))
    lines = ax.get_lines()
    curves, current = lines[:-1], lines[-1]
    assert [c.get_label() for c in curves] == [f"B{b + 1} Obs" for b in range(vf.BANDS)]
    assert [c.get_color() for c in curves] == ["r", "g", "b", "c", "m", "y"]
    for b, c in enumerate(curves):
        np.testing.assert_allclose(np.asarray(c.get_ydata(), float), series[:, b], rtol=1e-6)
        assert list(c.get_xdata()) == v.obs_datetimes
    assert current.get_label() == "Current Date" and current.get_xdata()[0] == v.current_dt
    assert ax.get_title() == f"Time Series: Pixel ({row}, {col})" and ax.get_ylabel() == "Reflectance / Value"
    assert ax.xaxis.get_major_formatter().fmt == "%Y-%m"
    lo, hi = ax.get_ylim()
    span = max(series.max() - series.min(), 0.1)
    assert (lo, hi) == pytest.approx((max(series.min() - 0.3 * span, 0.0), series.max() + 0.3 * span))
    assert ax.get_legend()._ncols == 3

    # The chart on screen: the Agg picture, with the curves in their colours and the dashed current-date line.
    widget = fig.canvas.get_tk_widget()
    win.lift()
    v.root.update()
    drawn = np.asarray(fig.canvas.buffer_rgba())[..., :3].astype(np.int16)
    x0, y0 = widget.winfo_rootx(), widget.winfo_rooty()
    shot = np.asarray(screenshot().crop((x0, y0, x0 + drawn.shape[1], y0 + drawn.shape[0])), np.int16)
    assert np.abs(shot - drawn).mean() < 3
    # Colours at 0.9 opacity over white: red, green (0, 128, 0), blue, cyan, magenta, yellow (191 levels).
    for rgb in [(255, 25, 25), (25, 141, 25), (25, 25, 255), (25, 197, 197), (197, 25, 197), (197, 197, 25)]:
        assert near(shot, rgb) > 20, rgb
    line_x = int(round(ax.transData.transform((matplotlib.dates.date2num(v.current_dt), 0))[0]))
    box = ax.get_window_extent()
    rows = slice(int(drawn.shape[0] - box.y1) + 2, int(drawn.shape[0] - box.y0) - 2)
    column = shot[rows, line_x - 1:line_x + 2]
    dark = (column.max(axis=2) < 110).any(axis=1).mean()
    assert dark > 0.3


@pytest.mark.parametrize("apply_mask,flags,band,show_now,expect", [
    (True, [False, True, False, True], "ALL", True, "gaps"),
    (False, [False, True, False, True], "ALL", True, "all"),
    (True, [True, True, True, True], "ALL", False, "empty"),
    (True, [False] * 4, "Band 3", False, "one"),
    (True, [False] * 4, "Band 9", True, "none"),
])
def test_chart_masks_bands_and_limits(v, figures, monkeypatch, apply_mask, flags, band, show_now, expect):
    monkeypatch.setattr(v, "reader", MaskedDates(v.reader, flags))
    monkeypatch.setattr(v, "ts_band_var", tkinter.StringVar(master=v.root, value=band))
    v.apply_mask.set(apply_mask)
    v.show_current_time_on_ts.set(show_now)
    try:
        v.popup_trend_window(12, 14)
    finally:
        v.apply_mask.set(True)
        v.show_current_time_on_ts.set(True)
    ax, = figures[0].axes
    series = np.asarray(v.reader.reconstruct_pixel_series(12, 14), float)
    labels = [line.get_label() for line in ax.get_lines()]
    assert ("Current Date" in labels) == show_now
    curves = [line for line in ax.get_lines() if line.get_label() != "Current Date"]
    if expect == "none":
        assert curves == [] and ax.get_ylim() == (0.0, 1.0) and ax.get_legend()._ncols == 1
        return
    if expect == "one":
        assert [c.get_label() for c in curves] == ["Band 3 Obs"] and curves[0].get_color() == "r"
        np.testing.assert_allclose(np.asarray(curves[0].get_ydata(), float), series[:, 2], rtol=1e-6)
        assert ax.get_legend()._ncols == 2
        return
    ys = np.array([np.asarray(c.get_ydata(), float) for c in curves]).T
    if expect == "all":
        np.testing.assert_allclose(ys, series, rtol=1e-6)
    else:
        masked = np.array(flags)
        assert np.isnan(ys[masked]).all() and not np.isnan(ys[~masked]).any()
        np.testing.assert_allclose(ys[~masked], series[~masked], rtol=1e-6)
    if expect == "empty":
        assert ax.get_ylim() == (0.0, 1.0)
    else:
        kept = ys[~np.isnan(ys)]
        span = max(kept.max() - kept.min(), 0.1)
        assert ax.get_ylim() == pytest.approx((max(kept.min() - 0.3 * span, 0), kept.max() + 0.3 * span))


@pytest.mark.parametrize("point,pixel", [
    ("centre", (24, 24)), ("left margin", None), ("right edge", (24, vf.SIZE - 1)),
])
def test_clicks_map_to_grid_pixels(v, monkeypatch, capsys, point, pixel):
    opened = []
    monkeypatch.setattr(v, "popup_trend_window", lambda row, col: opened.append((row, col)))
    v.toggle_ts_mode()
    s = v.img_scale
    x = {"centre": v.img_offset_x + 24.5 * s, "left margin": v.img_offset_x - 2 * s,
         "right edge": v.img_offset_x + (vf.SIZE - 0.5) * s}[point]
    v.main_canvas.event_generate("<ButtonPress-1>", x=int(x), y=int(v.img_offset_y + 24.5 * s))
    v.root.update()
    assert opened == ([pixel] if pixel else [])
    assert capsys.readouterr().out == (f"Clicked Pixel: {pixel[0]}, {pixel[1]}\n" if pixel else "")


# ----------------------------------------------------------------------------- model information

def rewritten(cube, tmp_path, metrics):
    out = tmp_path / "cube.qrva"
    with zipfile.ZipFile(cube) as src, zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            if info.filename != "metrics.json":
                dst.writestr(info, src.read(info.filename))
        if metrics is not None:
            dst.writestr("metrics.json", metrics)
    return out


METRICS = {
    "unit": "physical", "source": "",
    "bands": [
        {"band": "band_1", "psnr": 35.123, "rmse": 0.01234, "mae": 0.02, "max": None, "n_valid": 1000000},
        {"band": "band_2", "rmse": "n/a", "n_valid": 12.9},
        {"psnr": float("nan")},
    ],
    "pre_residual": {"bands": [{"band": "band_1", "rmse": 0.04561, "mae": 0.03, "max": 0.5}, {"band": "band_2"},
                               {"band": "band_9", "rmse": 1.0}, {}]},
}


def test_model_information_with_pre_residual_metrics(v, cube, tmp_path, monkeypatch):
    path = rewritten(cube, tmp_path, json.dumps(METRICS))
    monkeypatch.setattr(v, "loaded_path", str(path))
    summary, bands, notes = v._gather_model_info()
    labels = [label for label, _ in summary]
    assert labels == ["File", "File size", "Dimensions (T\u00d7H\u00d7W\u00d7C)", "Raw cube size",
                      "Compression ratio", "Weight quantization", "Residual correction", "Scale factor"]
    values = dict(summary)
    size = path.stat().st_size
    raw = vf.FRAMES * vf.SIZE * vf.SIZE * vf.BANDS * 2
    assert values["File"] == "cube.qrva" and values["File size"] == vi._human_bytes(size)
    assert values["Dimensions (T\u00d7H\u00d7W\u00d7C)"] == f"{vf.FRAMES} \u00d7 {vf.SIZE} \u00d7 {vf.SIZE} \u00d7 {vf.BANDS}"
    assert values["Raw cube size"] == f"{vi._human_bytes(raw)} (uint16)"
    assert values["Compression ratio"] == f"{raw / size:.1f} : 1"
    assert values["Residual correction"] == "no" and values["Scale factor"] == "1.0"
    # A record without metrics still attaches; an empty one (here matched by its absent band) does not.
    assert bands[0]["_pre"]["rmse"] == 0.04561 and bands[1]["_pre"] == {"band": "band_2"}
    assert "_pre" not in bands[2] and len(bands) == 3
    assert notes == ["Columns: 'post' = decoded accuracy (after residual track); 'pre' = model-only (before residuals).",
                     "Metrics unit: physical"]

    v.show_model_info_dialog()
    win = dialog(v, "Model Info \u2014 Accuracy Metrics")
    assert win.minsize() == (820, 300 + 26 * 3)
    assert str(win.grab_current()) == str(win) and str(win.wm_transient()) == str(v.root)
    tree, = [w for w in widgets(win) if w.winfo_class() == "Treeview"]
    assert str(tree.cget("style")) == "ModelInfo.Treeview" and int(tree.cget("height")) == 3
    assert [tree.heading(c, "text") for c in tree["columns"]] == ["Band", "PSNR (dB)", "RMSE", "MAE", "Max",
                                                                   "N valid"]
    widths = [tree.column(c, "width") for c in tree["columns"]]
    assert widths[1:] == [90, 150, 150, 150, 110] and widths[0] >= 90  # the band column takes what is left
    assert {tree.column(c, "minwidth") for c in tree["columns"]} == {70}
    assert [bool(tree.column(c, "stretch")) for c in tree["columns"]] == [True] + [False] * 5
    rows = [[tree.set(item, c) for c in tree["columns"]] for item in tree.get_children()]
    assert rows == [["band_1", "35.12", "0.0123 (0.0456)", "0.0200 (0.0300)", "\u2014 (0.5000)", "1,000,000"],
                    ["band_2", "\u2014", "n/a", "\u2014", "\u2014", "12"],
                    ["?", "nan", "\u2014", "\u2014", "\u2014", "\u2014"]]
    texts = [w.cget("text") for w in widgets(win) if w.winfo_class() == "Label"]
    assert "Residual correction:" in texts and "Metrics unit: physical" in texts
    frames = [w.cget("text") for w in widgets(win) if w.winfo_class() == "Labelframe"]
    assert frames == ["Summary",
                      "Per-band accuracy (physical units) \u2014 value = post-residual, (parens) = pre-residual"]
    button_close = next(w for w in widgets(win) if w.winfo_class() == "TButton" and w.cget("text") == "Close")
    button_close.invoke()
    v.root.update()
    assert not toplevels(v)


class WithCrs:
    """The loaded reader, its metadata naming another CRS."""

    def __init__(self, reader, crs):
        self._reader, self.dataset_meta = reader, dict(reader.dataset_meta, crs=crs)

    def __getattr__(self, name):
        return getattr(self._reader, name)


def utm33(version="WKT1"):
    from osgeo import osr
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    return srs.ExportToWkt([f"FORMAT={version}"]) if version != "WKT1" else srs.ExportToWkt()


def without_own_authority(wkt):
    return wkt[:wkt.rindex(',AUTHORITY[')] + "]"  # the nested elements keep theirs


@pytest.mark.parametrize("crs, shown", [
    (lambda: utm33(), "EPSG:32633"),
    (lambda: utm33("WKT2_2019"), "EPSG:32633"),
    (lambda: without_own_authority(utm33()), lambda wkt: wkt[:59] + "\u2026"),
    (lambda: "EPSG:4326", "EPSG:4326"),
])
def test_model_information_fits_the_screen(v, cube, tmp_path, monkeypatch, crs, shown):
    crs = crs()
    shown = shown(crs) if callable(shown) else shown
    monkeypatch.setattr(v, "loaded_path", str(rewritten(cube, tmp_path, json.dumps(METRICS))))
    monkeypatch.setattr(v, "reader", WithCrs(v.reader, crs))
    summary, _, _ = v._gather_model_info()
    assert len(summary) == 9 and dict(summary)["CRS"] == crs  # the whole text is gathered

    v.show_model_info_dialog()
    win = dialog(v, "Model Info \u2014 Accuracy Metrics")
    win.update()
    screen_w, screen_h = win.winfo_screenwidth(), win.winfo_screenheight()
    left, top = win.winfo_rootx(), win.winfo_rooty()
    assert 0 <= left and left + win.winfo_width() <= screen_w and top + win.winfo_height() <= screen_h
    assert win.winfo_reqwidth() <= screen_w
    # The CRS cell, and the whole text in a read-only field where the cell shows less.
    labels = [w.cget("text") for w in widgets(win) if w.winfo_class() == "Label"]
    assert shown in labels and crs not in labels or shown == crs
    fields = [w for w in widgets(win) if w.winfo_class() == "TEntry"]
    if shown == crs:
        assert fields == []
    else:
        [field] = fields
        assert field.get() == crs and str(field.cget("state")) == "readonly"
        assert field.winfo_rootx() + field.winfo_width() <= left + win.winfo_width()
    # Every column header lies inside the window and on the screen, and is drawn there.
    tree, = [w for w in widgets(win) if w.winfo_class() == "Treeview"]
    shot = screenshot()
    x = 0
    for i, column in enumerate(tree["columns"]):
        width = tree.column(column, "width")
        middle = x + width // 2
        assert tree.identify_region(middle, 5) == "heading" and tree.identify_column(middle) == f"#{i + 1}"
        right = tree.winfo_rootx() + x + width
        assert right <= left + win.winfo_width() and right <= screen_w
        strip = np.asarray(shot.crop((tree.winfo_rootx() + x + 2, tree.winfo_rooty() + 2,
                                      tree.winfo_rootx() + x + width - 2, tree.winfo_rooty() + 18)), np.int16)
        assert strip.std() > 10, f"heading {tree.heading(column, 'text')!r} not drawn"
        x += width


@pytest.mark.parametrize("metrics,note", [
    (None, "No per-band quality metrics (metrics.json) stored in this file."),
    ("{not json", "Could not read container metadata: "),
    (b"\xff\xfe", "Could not read container metadata: "),
    ('{"bands": {"band": "b1"}}', "Could not read container metadata: 'bands' of metrics.json must be a list"),
    ('{"bands": [{"band": "b1"}, 3]}', "Could not read container metadata: the per-band records"),
    ('[1, 2]', "Could not read container metadata: "),
])
def test_model_information_without_usable_metrics(v, cube, tmp_path, monkeypatch, metrics, note):
    path = rewritten(cube, tmp_path, metrics)
    monkeypatch.setattr(v, "loaded_path", str(path))
    summary, bands, notes = v._gather_model_info()
    assert bands == [] and len(notes) == 1 and notes[0].startswith(note)
    assert dict(summary)["Raw cube size"].endswith(" (uint16)")  # the metadata was read before the sidecar
    v.show_model_info_dialog()
    win = dialog(v, "Model Info \u2014 Accuracy Metrics")
    assert win.minsize() == (600, 300)
    assert not [w for w in widgets(win) if w.winfo_class() == "Treeview"]


@pytest.mark.parametrize("n,text", [(0, "0 B"), (1023, "1023 B"), (1024, "1.0 KB"), (1536, "1.5 KB"),
                                    (1048575, "1024.0 KB"), (1048576, "1.0 MB"), (1024 ** 5, "1024.0 TB"),
                                    (2048.0 * 1024 ** 4, "2048.0 TB")])
def test_human_bytes(n, text):
    assert vi._human_bytes(n) == text


@pytest.mark.parametrize("value,nd,text", [
    (None, 4, "\u2014"), (0.01234, 4, "0.0123"), ("0.5", 2, "0.50"), ("n/a", 4, "n/a"), (float("nan"), 4, "nan"),
    (float("-inf"), 2, "-inf"), (3, 2, "3.00"), (True, 1, "1.0"),
])
def test_fmt(value, nd, text):
    assert vi._fmt(value, nd) == text


@pytest.mark.parametrize("row,key,text", [
    ({"rmse": 0.01234, "_pre": {"rmse": 0.04561}}, "rmse", "0.0123 (0.0456)"),
    ({"psnr": 35.123, "_pre": {"rmse": 1.0}}, "psnr", "35.1230"),
    ({"rmse": 0.5, "_pre": {}}, "rmse", "0.5000"),
    ({"_pre": {"rmse": 0.25}}, "rmse", "\u2014 (0.2500)"),
    ({"rmse": 0.5, "_pre": {"rmse": None}}, "rmse", "0.5000"),
])
def test_cell(row, key, text):
    assert vi._cell(row, key) == text


# ----------------------------------------------------------------------------- chunk cache

def test_chunk_cache_dialog_resizes_the_open_cache(v, monkeypatch, capsys):
    v.step_time(1)  # decode the chunks of the second observation
    ds = v.reader._ds
    before = ds.chunk_reader_cache_info()
    assert before["entries"] == 4
    asked = []

    def answer(title, prompt, **kw):
        asked.append((title, prompt, kw))
        return 2

    monkeypatch.setattr("tkinter.simpledialog.askinteger", answer)
    capsys.readouterr()
    v.show_chunk_cache_dialog()
    (title, prompt, kw), = asked
    assert title == "Chunk Cache"
    assert kw == {"parent": v.root, "initialvalue": 9, "minvalue": 1, "maxvalue": 256}
    size = before["estimated_resident_bytes"]
    pool = before.get("decoder_pool")
    pool_line = (f"\nGPU slots: {pool['slots']}/{pool['max_slots']}; weights: "
                 f"{pool['resident_weight_bytes'] / 1048576:.1f} MiB; uploads: {pool['uploads']}; hits: "
                 f"{pool['hits']}.") if pool else ""
    assert prompt == ("Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: 4 model(s), "
                      f"estimated {size / 1048576:.1f} MiB.\n{pool_line}\n"
                      "Lower values reduce memory use; higher values make repeated pan/zoom faster.")
    assert capsys.readouterr().out == "[viewer] chunk reader LRU cache changed to 2; released 2 resident model(s)\n"
    assert v.max_cached_chunk_readers == 2 and ds.chunk_reader_cache_info()["entries"] == 2

    monkeypatch.setattr("tkinter.simpledialog.askinteger", lambda *a, **kw: None)
    v.show_chunk_cache_dialog()
    assert capsys.readouterr().out == "" and v.max_cached_chunk_readers == 2
    v.step_time(-1)


# ----------------------------------------------------------------------------- devices

ADAPTERS = [
    {"index": 0, "backend": "Vulkan", "name": "llvmpipe (LLVM 15)", "device_type": "Cpu",
     "max_storage_buffers_per_shader_stage": 16},
    {"index": 1, "backend": "Vulkan", "name": "NVIDIA RTX 4090", "device_type": "DiscreteGpu", "preferred": True,
     "max_storage_buffers_per_shader_stage": 1000000},
    {"index": 2, "backend": "Gl", "name": "Intel UHD", "device_type": "IntegratedGpu"},
]


def test_wgpu_dialog_with_the_real_adapter_list(v, boxes):
    import quorlib
    listed = quorlib.list_wgpu_adapters()
    v.show_wgpu_adapter_dialog()
    if listed:
        dialog(v, "WGPU Adapter")
    else:
        assert boxes == [("showwarning", "WGPU Adapter", "No WGPU adapters were found.")]
        assert not toplevels(v)


@pytest.mark.parametrize("index_pref,text_pref,shown", [
    (None, None, 1), (2, "nvidia", 2), (7, "intel", 1), (None, "INTEL", 2), (None, "vulkan: llvm", 0),
    (None, "cpu", 1),
])
def test_wgpu_dialog_preselects_and_applies(v, boxes, monkeypatch, index_pref, text_pref, shown):
    import quorlib
    chosen = []
    monkeypatch.setattr(quorlib, "list_wgpu_adapters", lambda: [dict(a) for a in ADAPTERS], raising=False)
    monkeypatch.setattr(quorlib, "get_wgpu_adapter_index", lambda: index_pref, raising=False)
    monkeypatch.setattr(quorlib, "get_wgpu_adapter", lambda: text_pref, raising=False)
    monkeypatch.setattr(quorlib, "set_wgpu_adapter_index", chosen.append, raising=False)
    mode = v.mode_var.get()
    v.show_wgpu_adapter_dialog()
    win = dialog(v, "WGPU Adapter")
    assert win.minsize() == (760, 360) and str(win.wm_transient()) == str(v.root)
    combo, = [w for w in widgets(win) if w.winfo_class() == "TCombobox"]
    labels = list(combo.cget("values"))
    assert labels == ["[0] Vulkan: llvmpipe (LLVM 15) (Cpu)", "[1] Vulkan: NVIDIA RTX 4090 (DiscreteGpu) [preferred]",
                      "[2] Gl: Intel UHD (IntegratedGpu)"]
    assert combo.get() == labels[shown]
    tree, = [w for w in widgets(win) if w.winfo_class() == "Treeview"]
    assert int(tree.cget("height")) == 4
    rows = [[tree.set(item, c) for c in tree["columns"]] for item in tree.get_children()]
    assert rows[1] == ["1", "Vulkan", "DiscreteGpu", "1000000", "NVIDIA RTX 4090 [preferred]"]
    assert rows[2] == ["2", "Gl", "IntegratedGpu", "", "Intel UHD"]
    combo.set(labels[0])
    next(w for w in widgets(win) if w.winfo_class() == "TButton" and w.cget("text") == "Apply").invoke()
    v.root.update()
    try:
        assert chosen == [0] and v.mode_var.get() == "native_wgpu"
        assert boxes == [("showinfo", "WGPU Adapter", "Adapter preference saved. Restart the viewer to switch an "
                                                      "already initialized WGPU device.")]
        assert not toplevels(v)
    finally:
        v.mode_var.set(mode)


def test_wgpu_dialog_reports_a_failing_list(v, boxes, monkeypatch):
    import quorlib

    def broken():
        raise RuntimeError("no backend")

    monkeypatch.setattr(quorlib, "list_wgpu_adapters", broken, raising=False)
    v.show_wgpu_adapter_dialog()
    assert boxes == [("showerror", "WGPU Adapter", "no backend")] and not toplevels(v)


def fake_torch(memories, current=0):
    set_to = []
    props = [types.SimpleNamespace(name=f"Fake GPU {i}", total_memory=m, major=8, minor=6 - i)
             for i, m in enumerate(memories)]
    cuda = types.SimpleNamespace(is_available=lambda: True, device_count=lambda: len(props),
                                 get_device_properties=lambda i: props[i], current_device=lambda: current,
                                 set_device=set_to.append)
    return types.SimpleNamespace(cuda=cuda), set_to


def test_cuda_dialog_with_the_installed_torch(v, boxes):
    v.show_cuda_device_dialog()
    if vi.torch is None:
        assert boxes[0][:2] == ("showerror", "CUDA Device")
    elif not vi.torch.cuda.is_available():
        assert boxes == [("showwarning", "CUDA Device", "PyTorch CUDA support is not available in this environment.")]
    else:
        pytest.skip("a CUDA device is present")
    assert not toplevels(v)


def test_cuda_dialog_lists_devices_and_refuses_without_tiny_cuda_nn(v, boxes, monkeypatch):
    import importlib.util
    if importlib.util.find_spec("tinycudann") is not None:
        pytest.skip("tiny-cuda-nn is installed here")
    torch, set_to = fake_torch([8 * 10 ** 9, 8 * 2 ** 30], current=1)
    monkeypatch.setattr(vi, "torch", torch)
    mode = v.mode_var.get()
    v.show_cuda_device_dialog()
    win = dialog(v, "CUDA Device")
    assert win.minsize() == (620, 300)
    combo, = [w for w in widgets(win) if w.winfo_class() == "TCombobox"]
    assert list(combo.cget("values")) == ["[0] Fake GPU 0 (7.5 GB)", "[1] Fake GPU 1 (8.0 GB)"]
    assert combo.get() == "[1] Fake GPU 1 (8.0 GB)"
    tree, = [w for w in widgets(win) if w.winfo_class() == "Treeview"]
    assert int(tree.cget("height")) == 8
    assert [[tree.set(item, c) for c in tree["columns"]] for item in tree.get_children()] == [
        ["0", "Fake GPU 0", "7.5 GB", "8.6"], ["1", "Fake GPU 1", "8.0 GB", "8.5"]]
    next(w for w in widgets(win) if w.winfo_class() == "TButton" and w.cget("text") == "Apply").invoke()
    v.root.update()
    assert boxes == [("showerror", "CUDA Device", "tiny-cuda-nn is not installed in this environment.")]
    assert win.winfo_exists() and set_to == [] and v.mode_var.get() == mode

    monkeypatch.setattr(vi, "torch", None)
    win.destroy()
    v.show_cuda_device_dialog()
    assert boxes[-1][:2] == ("showerror", "CUDA Device") and "tiny-cuda-nn" in boxes[-1][2]


# ----------------------------------------------------------------------------- display and time-series settings

def test_display_settings_apply_re_renders_with_the_chosen_bands(v):
    v.apply_display_settings(0, 1, 2)
    plain = np.asarray(v.cached_pil_img)
    v.show_display_settings_dialog()
    win = dialog(v, "Display Settings")
    assert str(win.grab_current()) == str(win)
    combos = [w for w in widgets(win) if w.winfo_class() == "TCombobox"]
    assert [c.get() for c in combos] == ["Band 1", "Band 3", "Band 2"]
    assert list(combos[0].cget("values")) == [f"Band {b + 1}" for b in range(vf.BANDS)]
    next(w for w in widgets(win) if w.winfo_class() == "TButton" and w.cget("text") == "Apply").invoke()
    v.root.update()
    assert v.bands_idx == [0, 2, 1] and not toplevels(v)  # the lists open at bands 1, 3, 2
    swapped = np.asarray(v.cached_pil_img)
    assert (swapped[..., 0] == plain[..., 0]).all()
    assert (swapped[..., 1] == plain[..., 2]).all() and (swapped[..., 2] == plain[..., 1]).all()
    shot, fitted = shown_area(v)
    assert np.abs(shot - fitted).mean() < 3

    # NDVI chosen in the dialog: Apply redraws in that mode and leaves the bands alone.
    v.show_display_settings_dialog()
    win = dialog(v, "Display Settings")
    next(w for w in widgets(win) if w.winfo_class() == "TRadiobutton" and w.cget("text") == "NDVI").invoke()
    assert v.display_mode.get() == "NDVI"
    combos = [w for w in widgets(win) if w.winfo_class() == "TCombobox"]
    combos[0].set("Band 5")
    next(w for w in widgets(win) if w.winfo_class() == "TButton" and w.cget("text") == "Apply").invoke()
    v.root.update()
    assert v.bands_idx == [0, 2, 1] and v.cached_pil_img.width > vf.SIZE  # with the colour bar


@pytest.mark.parametrize("bands,expected", [(1, [3]), (3, [3, 0, 1])])
def test_apply_display_settings_by_band_count(v, monkeypatch, bands, expected):
    renders = []
    monkeypatch.setattr(v, "C", bands)
    monkeypatch.setattr(v, "render_image_fast", lambda: renders.append(1))
    v.apply_display_settings(r_idx=3, g_idx=0, b_idx=1)
    assert v.bands_idx == expected and renders == [1]


def test_timeseries_settings_dialog(v):
    old = v.ts_band_var
    old.set("Band 2")
    v.show_timeseries_settings_dialog()
    win = dialog(v, "TimeSeries Settings")
    assert v.ts_band_var is not old and v.ts_band_var.get() == "ALL"
    combos = [w for w in widgets(win) if w.winfo_class() == "TCombobox"]
    assert [list(c.cget("values")) for c in combos] == [
        ["None", "Simple", "Savitzky-Golay"], ["ALL"] + [f"Band {b + 1}" for b in range(vf.BANDS)]]
    help_text, = [w.cget("text") for w in widgets(win) if w.winfo_class() == "Label"]
    assert help_text.splitlines()[:4] == ["TimeSeries Settings:", "",
                                          "\u2022 Res (Days): Time interval for time series reconstruction.",
                                          "  0 = use original observation dates only."]
    assert help_text.endswith("\n\n\u2022 TS Band: Band to display in time series chart.")
    entry, = [w for w in widgets(win) if w.winfo_class() == "TEntry"]
    entry.delete(0, "end")
    entry.insert(0, "7")
    combos[0].set("Savitzky-Golay")
    combos[1].set("Band 4")
    next(w for w in widgets(win) if w.winfo_class() == "TButton" and w.cget("text") == "Cancel").invoke()
    v.root.update()
    assert not toplevels(v)
    assert (v.res_var.get(), v.smooth_method.get(), v.ts_band_var.get()) == ("7", "Savitzky-Golay", "Band 4")
    v.res_var.set("0"), v.smooth_method.set("None"), v.ts_band_var.set("ALL")


# ----------------------------------------------------------------------------- further dialog cases

class StatsDataset:
    """A dataset reporting chosen cache statistics and recording resizes."""

    def __init__(self, info, released=0):
        self.info, self.released, self.sizes = info, released, []

    def chunk_reader_cache_info(self):
        return self.info

    def set_max_cached_readers(self, n):
        self.sizes.append(n)
        return self.released


POOL = {"slots": 2, "max_slots": 9, "resident_weight_bytes": 3 * 1048576 + 104858, "uploads": 5, "hits": 11}


@pytest.mark.parametrize("info,middle", [
    ({"entries": 3, "estimated_resident_bytes": 150 * 1048576, "decoder_pool": POOL},
     "3 model(s), estimated 150.0 MiB.\n\nGPU slots: 2/9; weights: 3.1 MiB; uploads: 5; hits: 11.\n"),
    ({"entries": 1, "estimated_resident_bytes": 1, "decoder_pool": {}}, "1 model(s), estimated 0.0 MiB.\n\n"),
    ({"entries": 0, "estimated_resident_bytes": 0}, "0 model(s), estimated 0 MiB.\n\n"),
])
def test_chunk_cache_prompt_figures(v, monkeypatch, capsys, info, middle):
    ds = StatsDataset(info, released=1)
    monkeypatch.setattr(v, "reader", types.SimpleNamespace(_ds=ds))
    monkeypatch.setattr(v, "max_cached_chunk_readers", 9)
    prompts = []
    monkeypatch.setattr("tkinter.simpledialog.askinteger", lambda title, prompt, **kw: prompts.append(prompt) or 4)
    v.show_chunk_cache_dialog()
    assert prompts == ["Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: " + middle +
                       "Lower values reduce memory use; higher values make repeated pan/zoom faster."]
    assert ds.sizes == [4] and v.max_cached_chunk_readers == 4
    assert capsys.readouterr().out.endswith("changed to 4; released 1 resident model(s)\n")


def test_dialogs_before_a_file_is_opened(boxes, monkeypatch, capsys):
    root = tkinter.Tk()
    try:
        viewer = vi.QRVAInteractiveViewer(master=root)
        viewer.show_model_info_dialog()
        assert boxes == [("showinfo", "Model Info", "No model loaded. Open a .qrva file first.")]
        prompts = []
        monkeypatch.setattr("tkinter.simpledialog.askinteger", lambda t, prompt, **kw: prompts.append(prompt) or 3)
        viewer.show_chunk_cache_dialog()  # the placeholder reader has no dataset
        assert "Currently resident: 0 model(s), estimated 0 MiB.\n\nLower" in prompts[0]
        assert capsys.readouterr().out.endswith("changed to 3; released 0 resident model(s)\n")
        assert viewer.max_cached_chunk_readers == 3
        viewer.show_display_settings_dialog()
        win = dialog(viewer, "Display Settings")
        combos = [w for w in widgets(win) if w.winfo_class() == "TCombobox"]
        assert [c.get() for c in combos] == ["Band 1"] * 3 and list(combos[0].cget("values")) == ["Band 1"]
        next(w for w in widgets(win) if w.winfo_class() == "TButton" and w.cget("text") == "Apply").invoke()
        assert viewer.bands_idx == [0] and viewer.cached_pil_img is None
        viewer.show_timeseries_settings_dialog()
        win = dialog(viewer, "TimeSeries Settings")
        assert list([w for w in widgets(win) if w.winfo_class() == "TCombobox"][1].cget("values")) == ["ALL"]
        assert not boxes[1:]
    finally:
        root.destroy()


class Residuals:
    def __init__(self, reader):
        self._reader = reader

    def __getattr__(self, name):
        return True if name == "has_residuals" else getattr(self._reader, name)


def test_model_information_of_a_vanished_file_and_residual_chunks(v, cube, tmp_path, monkeypatch):
    monkeypatch.setattr(v, "loaded_path", str(tmp_path / "gone.qrva"))
    monkeypatch.setattr(v, "reader", Residuals(v.reader))
    summary, bands, notes = v._gather_model_info()
    assert [label for label, _ in summary] == ["File", "Dimensions (T\u00d7H\u00d7W\u00d7C)", "Weight quantization",
                                              "Residual correction", "Scale factor"]
    assert dict(summary)["Residual correction"] == "yes (dtype=?)" and bands == [] and notes == []
    junk = tmp_path / "junk.qrva"
    junk.write_bytes(b"not a zip")
    monkeypatch.setattr(v, "loaded_path", str(junk))
    summary, bands, notes = v._gather_model_info()
    raw = vf.FRAMES * vf.SIZE * vf.SIZE * vf.BANDS
    assert dict(summary)["Raw cube size"] == f"{vi._human_bytes(raw)} (uint8?)"
    assert len(notes) == 1 and notes[0].startswith("Could not read container metadata: ") and bands == []


@pytest.mark.parametrize("count,height", [(1, 4), (12, 8)])
def test_wgpu_table_height_and_a_single_adapter(v, boxes, monkeypatch, count, height):
    import quorlib
    listed = [{"index": i, "backend": "Vulkan", "name": f"GPU {i}", "device_type": "DiscreteGpu"} for i in range(count)]
    monkeypatch.setattr(quorlib, "list_wgpu_adapters", lambda: listed, raising=False)
    monkeypatch.setattr(quorlib, "get_wgpu_adapter_index", lambda: 5, raising=False)
    monkeypatch.setattr(quorlib, "get_wgpu_adapter", lambda: "gpu 3", raising=False)
    monkeypatch.setattr(v, "is_loaded", False)
    chosen = []
    monkeypatch.setattr(quorlib, "set_wgpu_adapter_index", chosen.append, raising=False)
    v.show_wgpu_adapter_dialog()
    win = dialog(v, "WGPU Adapter")
    tree, = [w for w in widgets(win) if w.winfo_class() == "Treeview"]
    combo, = [w for w in widgets(win) if w.winfo_class() == "TCombobox"]
    assert int(tree.cget("height")) == height and len(tree.get_children()) == count
    assert combo.get() == ("[0] Vulkan: GPU 0 (DiscreteGpu)" if count == 1 else "[5] Vulkan: GPU 5 (DiscreteGpu)")
    mode = v.mode_var.get()
    try:
        next(w for w in widgets(win) if w.winfo_class() == "TButton" and w.cget("text") == "Apply").invoke()
        assert boxes == [] and v.mode_var.get() == "native_wgpu" and not toplevels(v)  # no box without a file
        assert chosen == [0 if count == 1 else 5]
    finally:
        v.mode_var.set(mode)


def test_cuda_apply_with_tiny_cuda_nn(v, boxes, monkeypatch):
    torch, set_to = fake_torch([8 * 2 ** 30])
    monkeypatch.setattr(vi, "torch", torch)
    monkeypatch.setitem(__import__("sys").modules, "tinycudann", types.ModuleType("tinycudann"))
    mode = v.mode_var.get()
    v.show_cuda_device_dialog()
    win = dialog(v, "CUDA Device")
    try:
        next(w for w in widgets(win) if w.winfo_class() == "TButton" and w.cget("text") == "Apply").invoke()
        assert set_to == [0] and v.mode_var.get() == "tcnn_cuda" and not toplevels(v)
        assert boxes == [("showinfo", "CUDA Device",
                          "CUDA device selected. Reopen the .qrva file to use tcnn_cuda on this device.")]
    finally:
        v.mode_var.set(mode)
