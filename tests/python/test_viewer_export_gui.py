"""The viewer's exports on a real display (scripts/test.sh runs this under Xvfb), on a tiled container: the raw
frame and time-series GeoTIFFs read back through GDAL, the rendered view's georeference, the GIF animation and its
dialog, and commands held off while a batch runs. Dialogs and message boxes are answered through the names the
viewer looks up when it uses them."""

import datetime as dt
import math
import os

import numpy as np
import pytest

import viewer_fixtures as vf
from viewer_fixtures import boxes  # noqa: F401  (fixtures)
from test_viewer_gui import _REASON, check_on_screen

pytestmark = pytest.mark.skipif(_REASON is not None, reason=_REASON or "")

if _REASON is None:
    from osgeo import gdal, osr
    from PIL import Image

    from quorlib.viewer import interactive as vi

    gdal.UseExceptions()
    CRS = osr.SpatialReference()
    CRS.ImportFromEPSG(32633)


@pytest.fixture(scope="module")
def viewer(tmp_path_factory):
    """One viewer with the tiled cube open, shared by the tests of this module; each test leaves it unchanged."""
    base = tmp_path_factory.mktemp("viewer_export")
    vf.write_cube_folder(base / "in")
    for tif in (base / "in").iterdir():  # the cube in a projected CRS, which the exports carry
        ds = gdal.Open(str(tif), gdal.GA_Update)
        ds.SetProjection(CRS.ExportToWkt())
        ds = None
    cube = vf.encode_cube(base / "in", base / "cube.qrva")
    v = vi.QRVAInteractiveViewer()
    v.root.update()
    v.load_model(str(cube))
    assert v.is_loaded
    yield v
    v._reset_app_state()
    v.root.destroy()


@pytest.fixture
def v(viewer):
    viewer.cropped_region = None
    viewer.current_dt = viewer.obs_datetimes[0]
    kept = {name: getattr(viewer, name) for name in ("obs_datetimes", "max_render_dim", "bands_idx")}
    viewer.render_image_fast()
    yield viewer
    for name in ("_generate_raw_data_for_t", "render_image_fast"):  # replaced on the instance by a test
        viewer.__dict__.pop(name, None)
    for name, value in kept.items():
        setattr(viewer, name, value)
    viewer.cropped_region = None


@pytest.fixture
def unloaded(viewer):
    """A second viewer, with its own window and no file."""
    other = vi.QRVAInteractiveViewer()
    yield other
    other.root.destroy()


@pytest.fixture
def answer(monkeypatch):
    """answer(name, value): the file dialog `name` returns value; its keyword arguments are recorded."""
    asked = []

    def set_answer(name, value):
        def dialog(**kw):
            asked.append((name, kw))
            return value
        monkeypatch.setattr(f"tkinter.filedialog.{name}", dialog)
    set_answer.asked = asked
    return set_answer


def window_values(v, t, region):
    left, top, right, bottom = region if region else (0, 0, v.W, v.H)
    return v.reader.reconstruct_window(t_idx=t, row_off=top, col_off=left, height=bottom - top, width=right - left)


def expected_transform(v, region):
    a, b, c, d, e, f = v.meta["transform"]
    left, top = (region[0], region[1]) if region else (0, 0)
    return (c + a * left + b * top, a, b, f + d * left + e * top, d, e)


def read_back(path):
    ds = gdal.Open(str(path))
    bands = [ds.GetRasterBand(k + 1) for k in range(ds.RasterCount)]
    return ds, bands, np.dstack([b.ReadAsArray() for b in bands])


# ----------------------------------------------------------------------------- raw values

@pytest.mark.parametrize("region", [None, (10, 20, 40, 44)], ids=["full", "crop"])
def test_raw_frame_export_reads_back_as_the_window(v, region, tmp_path, boxes, answer, capsys):
    v.cropped_region = region
    v.current_dt = v.obs_datetimes[1] + dt.timedelta(hours=1)  # nearest observation: 1
    out = tmp_path / "frame.tif"
    answer("asksaveasfilename", str(out))
    capsys.readouterr()
    v.save_current_frame_raw()
    name = answer.asked[0][1]
    assert name["initialfile"] == f"Raw_{vf.day(1).strftime('%Y%m%d')}_{'Crop' if region else 'Full'}.tif"
    assert (name["defaultextension"], list(name["filetypes"])) == (".tif", [("GeoTIFF", "*.tif")])
    assert capsys.readouterr().out.splitlines() == ["Generating Raw Data...", f"Saved Raw Frame to {out}"]
    assert boxes == [("showinfo", "Success", f"Saved:\n{out}")]
    ds, bands, values = read_back(out)
    assert ds.GetMetadata("IMAGE_STRUCTURE")["COMPRESSION"] == "LZW"
    assert ds.GetMetadata("IMAGE_STRUCTURE").get("PREDICTOR") == "2"
    assert ds.GetMetadata("IMAGE_STRUCTURE").get("INTERLEAVE") == "PIXEL"
    assert [b.DataType for b in bands] == [gdal.GDT_Float32] * v.C
    assert all(math.isnan(b.GetNoDataValue()) for b in bands)
    assert [b.GetDescription() for b in bands] == [f"Band_{k + 1}" for k in range(v.C)]
    assert v.meta["crs"] and osr.SpatialReference(ds.GetProjection()).IsSame(CRS)
    assert ds.GetGeoTransform() == pytest.approx(expected_transform(v, region))
    np.testing.assert_array_equal(values, window_values(v, 1, region))
    assert sorted(os.listdir(tmp_path)) == ["frame.tif"]


def test_raw_frame_export_cancelled_or_unloaded_writes_nothing(v, unloaded, tmp_path, boxes, answer, capsys):
    answer("asksaveasfilename", "")
    capsys.readouterr()
    v.save_current_frame_raw()
    empty = unloaded
    empty.save_current_frame_raw()
    empty.save_time_series_raw()
    assert [name for name, _ in answer.asked] == ["asksaveasfilename"]
    assert capsys.readouterr().out == "" and boxes == [] and os.listdir(tmp_path) == []


def test_time_series_export_writes_every_observation(v, tmp_path, boxes, answer, capsys):
    answer("askdirectory", str(tmp_path))
    capsys.readouterr()
    v.save_time_series_raw()
    assert answer.asked[0][1] == {"title": "Select Output Directory for Time Series"}
    names = [f"QRVA_Raw_{vf.day(t).strftime('%Y%m%d')}_Full.tif" for t in range(vf.FRAMES)]
    assert sorted(os.listdir(tmp_path)) == sorted(names)
    assert capsys.readouterr().out.splitlines() == [f"Starting Batch Export of {vf.FRAMES} frames...",
                                                    "Batch Export Done."]
    assert boxes == [("showinfo", "Success", f"Exported {vf.FRAMES} files to:\n{tmp_path}")]
    for t, name in enumerate(names):
        ds, bands, values = read_back(tmp_path / name)
        assert [b.GetDescription() for b in bands] == [""] * v.C
        assert ds.GetMetadata("IMAGE_STRUCTURE").get("PREDICTOR") == "2"
        np.testing.assert_array_equal(values, window_values(v, t, None))


def five_observations(v, fail_at=None):
    """Five observations, the last two on one day; raw values of observation t are those of frame t % FRAMES."""
    real = v._generate_raw_data_for_t
    calls = []

    def generate(t_idx):
        calls.append(t_idx)
        if t_idx == fail_at:
            raise RuntimeError("decoder lost")
        return real(t_idx % vf.FRAMES)
    base = v.obs_datetimes
    v.obs_datetimes = base + [base[-1] + dt.timedelta(hours=3)]
    v._generate_raw_data_for_t = generate
    return base, calls


@pytest.mark.parametrize("fail_at", [None, 2])
def test_time_series_same_day_names_and_a_failure_midway(v, fail_at, tmp_path, boxes, answer, capsys):
    v.cropped_region = (4, 4, 20, 12)
    base, calls = five_observations(v, fail_at)
    try:
        answer("askdirectory", str(tmp_path))
        capsys.readouterr()
        v.save_time_series_raw()
    finally:
        v.obs_datetimes = base
    last = vf.day(vf.FRAMES - 1).strftime("%Y%m%d")
    names = [f"QRVA_Raw_{vf.day(t).strftime('%Y%m%d')}_Crop.tif" for t in range(vf.FRAMES)]
    names.append(f"QRVA_Raw_{last}_Crop_2.tif")
    out = capsys.readouterr()
    if fail_at is None:
        assert sorted(os.listdir(tmp_path)) == sorted(names)
        assert boxes == [("showinfo", "Success", f"Exported 5 files to:\n{tmp_path}")]
        np.testing.assert_array_equal(read_back(tmp_path / names[4])[2], window_values(v, 0, (4, 4, 20, 12)))
    else:
        assert sorted(os.listdir(tmp_path)) == sorted(names[:2]) and calls == [0, 1, 2]
        assert boxes == [("showerror", "Export Error", "decoder lost")]
        assert "Batch Export Done." not in out.out and "RuntimeError: decoder lost" in out.err
    assert v._export_running is None


def test_commands_are_held_off_while_a_batch_runs(v, tmp_path, boxes, answer):
    opened = []
    answer("askdirectory", str(tmp_path))
    file_menu = v.root.nametowidget(v.root.nametowidget(v.root.cget("menu")).entrycget("File", "menu"))
    # Sent through the event loop: it runs in the batch's first pass of events.
    v.root.after(0, lambda: file_menu.invoke("Open Model..."))
    v.root.after(0, lambda: opened.append(v.reader))
    # A region command and a settings dialog are held off as well; the region stays as it was.
    crop_mode, region = v.crop_mode, v.cropped_region
    v.root.after(0, v.toggle_crop_mode)
    v.root.after(0, v.show_model_info_dialog)
    original = __import__("tkinter.filedialog").filedialog.askopenfilename
    try:
        __import__("tkinter.filedialog").filedialog.askopenfilename = lambda **kw: opened.append("asked") or ""
        v.save_time_series_raw()
    finally:
        __import__("tkinter.filedialog").filedialog.askopenfilename = original
    assert boxes.count(("showwarning", "Warning", "An export is running.")) == 3
    assert (v.crop_mode, v.cropped_region) == (crop_mode, region)
    assert opened == [v.reader]  # not asked for a file; the same reader afterwards
    assert boxes[-1] == ("showinfo", "Success", f"Exported {vf.FRAMES} files to:\n{tmp_path}")
    for t in range(vf.FRAMES):
        name = f"QRVA_Raw_{vf.day(t).strftime('%Y%m%d')}_Full.tif"
        np.testing.assert_array_equal(read_back(tmp_path / name)[2], window_values(v, t, None))


# ----------------------------------------------------------------------------- the rendered view

@pytest.mark.parametrize("region, max_dim, translated", [
    (None, None, False),
    ((10, 8, 40, 30), None, True),     # full resolution: the file's transform moved to the corner
    ((3, 5, 45, 41), 16, False),       # decimated to 16 x 16: steps scaled
], ids=["full", "crop", "decimated"])
def test_view_export_georeferences_each_pixel(v, region, max_dim, translated, tmp_path, boxes, answer, capsys):
    if max_dim:
        v.max_render_dim = max_dim
    v.cropped_region = region
    v.render_image_fast()
    out = tmp_path / "view.tif"
    answer("asksaveasfilename", str(out))
    capsys.readouterr()
    v.save_current_view_as_tif()
    kw = answer.asked[0][1]
    assert kw["initialfile"] == f"QRVA_RGB_{vf.day(0).strftime('%Y%m%d')}.tif"
    assert list(kw["filetypes"]) == [("GeoTIFF", "*.tif;*.tiff")]
    assert capsys.readouterr().out == f"Saved view to {out}\n" and boxes == []
    ds, bands, pixels = read_back(out)
    np.testing.assert_array_equal(pixels, np.asarray(v.cached_pil_img))
    assert [b.DataType for b in bands] == [gdal.GDT_Byte] * 3 and bands[0].GetNoDataValue() is None
    assert ds.GetMetadata("IMAGE_STRUCTURE")["COMPRESSION"] == "LZW"
    gt = ds.GetGeoTransform()
    if translated or region is None:
        assert gt == pytest.approx(expected_transform(v, region))
    left, top, right, bottom = region or (0, 0, v.W, v.H)
    w, h = v._render_dims
    cols = np.rint(np.linspace(left, right - 1, w)).astype(int)
    rows = np.rint(np.linspace(top, bottom - 1, h)).astype(int)
    a, b, c, d, e, f = v.meta["transform"]
    inverse = np.linalg.inv([[a, b], [d, e]])
    for x in (0, w // 3, w - 1):
        for y in (0, h // 2, h - 1):
            world = np.array([gt[0] + gt[1] * (x + .5) + gt[2] * (y + .5), gt[3] + gt[4] * (x + .5) + gt[5] * (y + .5)])
            col, row = inverse @ (world - [c, f]) - 0.5
            assert abs(col - cols[x]) <= 0.5 and abs(row - rows[y]) <= 0.5, (x, y)


def test_view_export_refusals(v, unloaded, tmp_path, boxes, answer):
    empty = unloaded
    empty.save_current_view_as_tif()
    transform = v.reader.dataset_meta["transform"]
    answer("asksaveasfilename", str(tmp_path / "v.tif"))
    v.reader.dataset_meta["transform"] = None
    try:
        v.save_current_view_as_tif()
    finally:
        v.reader.dataset_meta["transform"] = transform
    assert boxes[0] == ("showwarning", "Warning", "No image rendered yet.")
    assert boxes[1][:2] == ("showerror", "Error") and boxes[1][2].startswith("Failed to save TIF:\n")
    assert os.listdir(tmp_path) == []


# ----------------------------------------------------------------------------- the GIF animation

def gif_dialog(v):
    v.export_gif_animation()
    v.root.update()
    state = v._gif_dialog
    return state, {w.cget("text"): w for w in widgets(state["dialog"]) if w.winfo_class() == "TButton"}


def widgets(w):
    yield w
    for child in w.winfo_children():
        yield from widgets(child)


@pytest.mark.parametrize("interval, scale, message", [
    ("0", "0.5", "Invalid interval value. Must be a positive integer."),
    ("-5", "0.5", "Invalid interval value. Must be a positive integer."),
    ("abc", "0.5", "Invalid interval value. Must be a positive integer."),
    ("1.5", "0.5", "Invalid interval value. Must be a positive integer."),
    ("500", "0.05", "Invalid scale value. Must be between 0.1 and 1.0."),
    ("500", "1.5", "Invalid scale value. Must be between 0.1 and 1.0."),
    ("500", "x", "Invalid scale value. Must be between 0.1 and 1.0."),
    ("500", "nan", "Invalid scale value. Must be between 0.1 and 1.0."),
])
def test_gif_dialog_refuses_bad_fields(v, interval, scale, message, boxes):
    state, buttons = gif_dialog(v)
    try:
        state["interval_var"].set(interval)
        state["scale_var"].set(scale)
        buttons["Export"].invoke()
        assert boxes == [("showerror", "Error", message)]
        assert state["dialog"].winfo_exists()
    finally:
        state["dialog"].destroy()


def test_gif_dialog_fields_and_date_refusals(v, unloaded, boxes, answer):
    v.cropped_region = (0, 0, 24, 24)
    state, buttons = gif_dialog(v)
    texts = [w.cget("text") for w in widgets(state["dialog"]) if w.winfo_class() == "TLabel"]
    assert texts == ["Start Date:", "End Date:", "Frame Interval (ms):", "Resolution Scale (0.1-1.0):",
                     "Current Mode: RGB\nRGB Bands: [0, 3, 2]\nCrop Region: Active"]
    assert state["dialog"].title() == "Export GIF Animation" and list(buttons) == ["Export", "Cancel"]
    assert state["date_strings"] == [str(vf.day(t)) for t in range(vf.FRAMES)]
    assert (state["start_var"].get(), state["end_var"].get()) == (str(vf.day(0)), str(vf.day(vf.FRAMES - 1)))
    assert (state["interval_var"].get(), state["scale_var"].get()) == ("500", "0.5")
    state["start_var"].set(str(vf.day(2)))
    state["end_var"].set(str(vf.day(1)))
    buttons["Export"].invoke()
    assert not state["dialog"].winfo_exists()
    assert boxes == [("showerror", "Error", "Start date must be before end date.")]
    empty = unloaded
    empty.export_gif_animation()
    assert boxes[-1] == ("showwarning", "Warning", "No model loaded.") and answer.asked == []


def render_at(v, when, scale):
    v.current_dt = when
    v.render_image_fast()
    img = v.cached_pil_img.convert("RGB")
    size = (max(1, int(img.width * scale)), max(1, int(img.height * scale)))
    return np.asarray(img.resize(size, Image.Resampling.LANCZOS), np.int16)


@pytest.mark.parametrize("fail", [False, True], ids=["success", "failure"])
def test_gif_export_frames_and_restored_view(v, fail, tmp_path, boxes, answer, capsys):
    v.current_dt = v.obs_datetimes[1]
    v.display_mode.set("RGB")
    v.bands_idx = [1, 2, 3]
    v.render_image_fast()
    before = check_on_screen(v)
    label = v.time_label.cget("text")
    out = tmp_path / "anim.gif"
    answer("asksaveasfilename", str(out))
    state, buttons = gif_dialog(v)
    state["start_var"].set(str(vf.day(1)))
    state["interval_var"].set(" 250 ")
    state["scale_var"].set("0.5")
    if fail:
        real, calls = v.render_image_fast, []

        def render():
            calls.append(1)
            if len(calls) == 2:
                raise RuntimeError("render failed")
            real()
        v.render_image_fast = render
    capsys.readouterr()
    buttons["Export"].invoke()
    v.__dict__.pop("render_image_fast", None)
    assert answer.asked[0][1]["initialfile"] == f"QRVA_RGB_{vf.day(1)}_{vf.day(vf.FRAMES - 1)}.gif"
    # The former date, mode and bands, on screen as before.
    assert v.current_dt == v.obs_datetimes[1] and v.display_mode.get() == "RGB" and v.bands_idx == [1, 2, 3]
    assert v.time_label.cget("text") == label
    assert np.abs(check_on_screen(v) - before).mean() < 3
    assert v._export_running is None
    printed = capsys.readouterr()
    if fail:
        assert boxes == [("showerror", "Export Error", "render failed")] and not out.exists()
        assert "RuntimeError: render failed" in printed.err
        return
    assert printed.out.splitlines() == [
        "Generating GIF for 3 frames...", "Progress: 1/3", "Saving GIF with 3 frames...", f"GIF saved to {out}"]
    assert boxes == [("showinfo", "Success", f"GIF saved to:\n{out}")]
    gif = Image.open(out)
    assert gif.n_frames == 3 and gif.info["loop"] == 0
    for k in range(3):
        gif.seek(k)
        assert gif.info["duration"] == 250
        frame = np.asarray(gif.convert("RGB"), np.int16)
        want = render_at(v, v.obs_datetimes[1 + k], 0.5)
        assert frame.shape == want.shape == (24, 24, 3)
        # Within the GIF palette's quantisation of 256 adaptive colours.
        assert np.abs(frame - want).mean() < 6, k
    v.current_dt = v.obs_datetimes[1]
    v.render_image_fast()


# ----------------------------------------------------------------------------- temporaries

def plant_links(folder, name, victim, count=1000):
    """Links at every name the exports' temporaries of `name` used to take (".NAME.<pid>[.<n>].part")."""
    pid = os.getpid()
    names = [f".{name}.{pid}.part"] + [f".{name}.{pid}.{n}.part" for n in range(count)]
    for link in names:
        os.symlink(victim, folder / link)
    return names


def export_by(v, kind, folder, answer):
    """Runs one export of `kind` into `folder` (the answer its dialog gets); returns the file names it writes."""
    if kind == "frame":
        answer("asksaveasfilename", str(folder / "frame.tif"))
        v.save_current_frame_raw()
        return ["frame.tif"]
    if kind == "series":
        answer("askdirectory", str(folder))
        v.save_time_series_raw()
        return [f"QRVA_Raw_{vf.day(t).strftime('%Y%m%d')}_Full.tif" for t in range(vf.FRAMES)]
    if kind == "view":
        answer("asksaveasfilename", str(folder / "view.tif"))
        v.save_current_view_as_tif()
        return ["view.tif"]
    answer("asksaveasfilename", str(folder / "anim.gif"))
    state, buttons = gif_dialog(v)
    state["start_var"].set(str(vf.day(vf.FRAMES - 2)))
    buttons["Export"].invoke()
    return ["anim.gif"]


@pytest.mark.parametrize("kind", ["frame", "series", "view", "gif"])
def test_links_planted_at_temporary_names_redirect_no_export(v, kind, tmp_path, boxes, answer):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    out = tmp_path / "out"
    out.mkdir()
    names = ["frame.tif", "view.tif", "anim.gif"] + [f"QRVA_Raw_{vf.day(t).strftime('%Y%m%d')}_Full.tif"
                                                      for t in range(vf.FRAMES)]
    planted = [link for name in names for link in plant_links(out, name, victim)]
    written = export_by(v, kind, out, answer)
    assert boxes == [] or boxes[-1][0] == "showinfo", boxes
    assert victim.read_bytes() == b"keep"
    for name in written:
        assert (out / name).is_file() and not (out / name).is_symlink(), name
    assert sorted(os.listdir(out)) == sorted(planted + written)


@pytest.mark.parametrize("kind", ["frame", "series", "view", "gif"])
def test_export_errors_name_the_file_asked_for(v, kind, tmp_path, boxes, answer):
    missing = tmp_path / "missing"
    written = export_by(v, kind, missing, answer)
    assert len(boxes) == 1 and boxes[0][0] == "showerror", boxes
    text = boxes[0][2]
    assert str(missing / written[0]) in text and ".part" not in text, text
    assert not missing.exists()
