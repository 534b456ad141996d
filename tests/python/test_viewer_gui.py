"""The desktop viewer on a real display (scripts/test.sh runs this under Xvfb): the view command, the window and
its controls, opening a tiled container, screenshots of the first, the next, an NDVI and an externally masked
frame checked against the rendered picture, bad input ending in the "Error" box, the decode mode without a CUDA
device, construction settings (environment, modes), and the canvas fit."""

import json
import os
import shutil
import subprocess
import sys
import time
import zipfile

import numpy as np
import pytest

import viewer_fixtures as vf
from viewer_fixtures import cube  # noqa: F401  (fixtures)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _display_reason():
    if not os.environ.get("DISPLAY"):
        return "no X display (DISPLAY is unset); scripts/test.sh runs these tests under xvfb-run"
    try:
        import tkinter
        root = tkinter.Tk()
        root.destroy()
    except Exception as exc:  # TclError when the display cannot be reached
        return f"the X display {os.environ['DISPLAY']} is not reachable: {exc}"
    return None


_REASON = _display_reason()
pytestmark = pytest.mark.skipif(_REASON is not None, reason=_REASON or "")

if _REASON is None:
    import tkinter
    from PIL import Image

    from quorlib.viewer import interactive as vi


@pytest.fixture(scope="module")
def no_dates(cube, tmp_path_factory):
    """The cube with its time axis removed from the metadata."""
    out = tmp_path_factory.mktemp("viewer_bad") / "no_dates.qrva"
    with zipfile.ZipFile(cube) as src, zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename == "meta.json":
                meta = json.loads(data)
                meta["time"] = None
                data = json.dumps(meta).encode()
            dst.writestr(info, data)
    return out


@pytest.fixture
def errors(monkeypatch):
    boxes = []
    monkeypatch.setattr("tkinter.messagebox.showerror", lambda title, text, **kw: boxes.append((title, text)))
    return boxes


@pytest.fixture
def viewer():
    v = vi.QRVAInteractiveViewer()
    v.root.update()
    yield v
    if v.is_loaded:
        v._reset_app_state()
    v.root.destroy()


def open_files(path):
    """Paths of this process's open file descriptors that name `path`."""
    target = os.path.realpath(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.path.realpath(os.readlink(f"/proc/self/fd/{fd}")) == target:
                found.append(fd)
        except OSError:
            pass
    return found


def widgets(widget):
    yield widget
    for child in widget.winfo_children():
        yield from widgets(child)


def button(v, text):
    return next(w for w in widgets(v.root) if w.winfo_class() == "TButton" and w.cget("text") == text)


def menu_labels(menu):
    out = []
    for i in range(menu.index("end") + 1):
        kind = menu.type(i)
        if kind != "tearoff":
            out.append("---" if kind == "separator" else menu.entrycget(i, "label"))
    return out


def cascade(menu, label):
    return menu.nametowidget(menu.entrycget(menu.index(label), "menu"))


def screenshot():
    png = subprocess.run(["import", "-window", "root", "png:-"], check=True, capture_output=True).stdout
    import io
    return Image.open(io.BytesIO(png)).convert("RGB")


def shown_area(v):
    """The canvas picture on screen and the rendered picture fitted as the viewer fits it."""
    v.root.update()
    fitted = v.cached_pil_img.convert("RGB").resize((v.tk_image_ref.width(), v.tk_image_ref.height()),
                                                    Image.Resampling.BILINEAR)
    x = v.main_canvas.winfo_rootx() + v.img_offset_x
    y = v.main_canvas.winfo_rooty() + v.img_offset_y
    for _ in range(20):  # the X server draws what Tk flushed; a few updates settle it
        shot = screenshot().crop((x, y, x + fitted.width, y + fitted.height))
        diff = np.abs(np.asarray(shot, np.int16) - np.asarray(fitted, np.int16))
        if diff.mean() < 3:
            break
        time.sleep(0.05)
        v.root.update()
    return np.asarray(shot, np.int16), np.asarray(fitted, np.int16)


def check_on_screen(v):
    shot, fitted = shown_area(v)
    assert np.abs(shot - fitted).mean() < 3
    assert np.abs(shot - 0x20).sum(axis=2).mean() > 30  # not the #202020 canvas background
    return shot


# ----------------------------------------------------------------------------- as a user starts it

@pytest.mark.parametrize("command", [["-m", "quorlib.viewer"], ["-m", "quorlib", "view"]])
def test_view_command_opens_the_titled_window(cube, command):
    if command[1] == "quorlib" and not os.path.exists(os.path.join(ROOT, "quorlib", "__main__.py")):
        pytest.skip("this tree has no quorlib command (quorlib/__main__.py)")
    env = dict(os.environ, PYTHONPATH=ROOT)
    proc = subprocess.Popen([sys.executable, *command, os.path.basename(cube)], cwd=os.path.dirname(cube), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        tree = ""
        for _ in range(300):
            tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
            if '"Quorvia Viewer - cube.qrva"' in tree or proc.poll() is not None:
                break
            time.sleep(0.1)
        assert '"Quorvia Viewer - cube.qrva"' in tree
        assert proc.poll() is None
    finally:
        proc.terminate()
        out = proc.communicate(timeout=30)[0]
    assert "[viewer] opened native container: 4 chunks, 48x48 px" in out
    assert "[viewer] shared WGPU decoder pool: max 9 resident model slots" in out  # default mode native_wgpu


# ----------------------------------------------------------------------------- window and first paint

def test_window_controls_and_first_paint_from_the_overview(viewer, cube, capsys):
    v = viewer
    assert v.root.geometry() == "1689x885+115+97"
    assert v.root.title() == "Quorvia Orbiscope Viewer"
    assert v.mode_var.get() == "native_wgpu"
    menubar = v.root.nametowidget(v.root.cget("menu"))
    assert menu_labels(menubar) == ["File", "Option", "Tools"]
    file_menu = cascade(menubar, "File")
    assert menu_labels(file_menu) == [
        "Open Model...", "Load Mask (Optional)...", "---", "Save Current View as TIF (Visual)...", "---",
        "Export Current Frame (Raw Data)...", "Export Time Series (Raw Data)...", "---", "Export GIF Animation...",
        "---", "Exit"]
    option = cascade(menubar, "Option")
    assert menu_labels(option) == ["Display", "TimeSeries", "Mode"]
    display = cascade(option, "Display")
    assert menu_labels(display) == ["Display Settings...", "---", "Show Colorbar", "Apply Mask",
                                    "Contrast Stretch (RGB)"]
    stretch = cascade(display, "Contrast Stretch (RGB)")
    assert menu_labels(stretch) == v._STRETCH_MODES
    tools = cascade(menubar, "Tools")
    assert menu_labels(tools) == ["WGPU Adapter...", "CUDA Device...", "Chunk Cache...", "---", "Model Info..."]
    for m in (file_menu, option, display, stretch, tools):
        assert m.cget("tearoff") == 0
    texts = [w.cget("text") for w in widgets(v.root) if w.winfo_class() == "TButton"]
    assert texts == ["\U0001F4C2 Open", "\u2702 Select Region", "\u27F3 Reset View", "\U0001F4C8 Time Series",
                     "< Prev Obs", "Next Obs >"]
    assert v._disp_combo.get() == "RGB" and v._stretch_combo.get() == "Linear 2%"
    assert v.time_label.cget("text") == "Date: YYYY-MM-DD"
    assert v.main_canvas.cget("bg") == "#202020"
    assert (float(v.time_slider.cget("from")), float(v.time_slider.cget("to"))) == (0.0, 1.0)

    capsys.readouterr()
    v.load_model(str(cube))
    out = capsys.readouterr().out.splitlines()
    assert out[:4] == [
        "[viewer] overview 48x48 loaded - full-extent first paint is instant; zoom loads chunks on demand",
        "[viewer] opened native container: 4 chunks, 48x48 px",
        "[viewer] chunk reader LRU cache: max 9 host-cached models",
        "[viewer] shared WGPU decoder pool: max 9 resident model slots"]
    assert "Mask available (Type: Dynamic)" in out or "Mask available (Type: Static)" in out
    assert "Apply Mask is ON \u2014 filtering pixels" in out
    assert sum(line.startswith("Stretch [Linear 2%]: [") for line in out) == 1
    assert v.root.title() == "Quorvia Viewer - cube.qrva"
    assert v.is_loaded and (v.H, v.W, v.C) == (48, 48, 6) and v.bands_idx == [0, 3, 2]
    assert len(v.reader._ds._chunk_readers) == 0  # painted from the overview, no chunk decoded
    assert v.cached_pil_img.size == (48, 48) and v._render_dims == (48, 48)
    assert v.time_label.cget("text") == f"Date: {vf.day(0)}"
    assert str(v.time_label.cget("fg")) == "blue"
    first = check_on_screen(v)

    capsys.readouterr()
    button(v, "Next Obs >").invoke()
    assert capsys.readouterr().out.splitlines()[-1] == f"Jump to Frame 2/{vf.FRAMES}: {vf.day(1)} 10:30:00"
    assert v.time_label.cget("text") == f"Date: {vf.day(1)}"
    assert len(v.reader._ds._chunk_readers) > 0
    second = check_on_screen(v)
    assert np.abs(second - first).mean() > 10  # the decoded next frame, not the first again
    # The nodata corner of the cube is black in the decoded frame.
    assert np.asarray(v.cached_pil_img)[:5, :5].max() == 0

    v._disp_combo.set("NDVI")
    v._on_disp()
    img = v.cached_pil_img
    assert img.width > 48 and v.display_mode.get() == "NDVI"
    shot = check_on_screen(v)
    # The colour strip at the right: the top rows RdYlGn's last colour (green), the bottom rows its first (red).
    scale = v.img_scale
    strip_x = int((48 + 4 + 6) * scale)
    top, bottom = shot[int(3 * scale), strip_x], shot[int((img.height - 3) * scale), strip_x]
    assert top[1] > top[0] and bottom[0] > bottom[1]

    v._disp_combo.set("RGB")
    v._on_disp()


def test_external_mask_turns_pixels_black(viewer, cube, tmp_path, monkeypatch, capsys):
    from encoder_fixtures import write_geotiff
    from osgeo import gdal
    mask = np.ones((vf.SIZE, vf.SIZE), np.uint8)
    mask[:, 30:] = 0  # no nodata declared: 0 hides
    write_geotiff(tmp_path / "mask.tif", [mask], gdal_type=gdal.GDT_Byte)
    v = viewer
    v.load_model(str(cube))
    button(v, "Next Obs >").invoke()
    assert np.asarray(v.cached_pil_img)[10:, 30:].max() > 0
    monkeypatch.setattr("tkinter.filedialog.askopenfilename", lambda **kw: str(tmp_path / "mask.tif"))
    v.load_mask()
    assert capsys.readouterr().out.splitlines()[-1] == f"External Mask Loaded: {tmp_path / 'mask.tif'}"
    assert v.external_mask_bool.shape == (vf.SIZE, vf.SIZE) and v.has_mask
    pic = np.asarray(v.cached_pil_img)
    assert pic[:, 30:].max() == 0 and pic[10:, :30].max() > 0
    shot = check_on_screen(v)
    x0 = int(np.ceil(31 * v.img_scale))
    assert shot[:, x0:].max() == 0
    # Back on the first observation the masked frame is decoded, not painted from the overview.
    v.step_time(-1)
    pic = np.asarray(v.cached_pil_img)
    assert v.time_label.cget("text") == f"Date: {vf.day(0)}"
    assert pic[:, 30:].max() == 0 and pic[10:, :30].max() > 0


# ----------------------------------------------------------------------------- bad input

def test_bad_input_ends_in_the_error_box(viewer, cube, no_dates, tmp_path, errors, monkeypatch):
    v = viewer
    junk = tmp_path / "junk.qrva"
    junk.write_bytes(b"this is not a container")
    v.load_model(str(junk))
    assert len(errors) == 1 and errors[0][0] == "Error" and errors[0][1]
    assert not v.is_loaded and not open_files(junk)

    v.load_model(str(no_dates))
    assert errors[1] == ("Error", "list index out of range")
    assert not v.is_loaded and not open_files(no_dates)
    assert v.decoder_pool is None

    # A good open afterwards unloads what the failed one left behind.
    v.load_model(str(cube))
    assert v.is_loaded and len(errors) == 2
    reader = v.reader
    monkeypatch.setattr("tkinter.filedialog.askopenfilename", lambda **kw: "")
    v.load_model()
    assert v.is_loaded and v.reader is reader and v.loaded_path == str(cube)


def test_cuda_mode_without_a_device_fails_and_leaves_the_viewer_usable(viewer, cube, errors, capsys):
    # The container opens and its overview paints without decoding; the first decode meets the missing decoder,
    # whose error reaches the toolkit's callback report, and the previous picture stays.
    v = viewer
    v.mode_var.set("native_cuda")
    v.load_model(str(cube))
    assert v.is_loaded and errors == [] and v.time_label.cget("text") == f"Date: {vf.day(0)}"
    first = v.cached_pil_img
    try:
        v.step_time(1)
        v.root.update()
    except RuntimeError as e:  # when the render runs in this call rather than from the event loop
        assert "needs the CUDA field decoder" in str(e)
    else:
        assert "RuntimeError: mode 'native_cuda' needs the CUDA field decoder" in capsys.readouterr().err
    assert v.is_loaded and v.cached_pil_img is first
    v.mode_var.set("native_cpu")
    v.load_model(str(cube))
    assert v.is_loaded and v.mode_var.get() == "native_cpu" and errors == []
    v.step_time(1)
    assert v.cached_pil_img.size == (48, 48) and v.time_label.cget("text") == f"Date: {vf.day(1)}"


# ----------------------------------------------------------------------------- construction settings

@pytest.mark.parametrize("chunks,slots,expected", [
    (None, None, (9, 9)), ("0", "-4", (1, 1)), (" 12 ", "3", (12, 3)), ("2.5", None, ValueError),
    (None, "abc", ValueError),
])
def test_cache_sizes_from_the_environment(chunks, slots, expected, monkeypatch):
    for name, value in (("QUORLIB_VIEWER_MAX_CACHED_CHUNKS", chunks), ("QUORLIB_VIEWER_WGPU_SLOTS", slots)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    root = tkinter.Tk()
    try:
        if expected is ValueError:
            with pytest.raises(ValueError, match="invalid literal for int"):
                vi.QRVAInteractiveViewer(master=root)
        else:
            v = vi.QRVAInteractiveViewer(master=root, mode="")
            assert (v.max_cached_chunk_readers, v.max_wgpu_decoder_slots) == expected
            assert v.mode_var.get() == "native_wgpu" and root.title() == "Quorvia Orbiscope Viewer"
    finally:
        root.destroy()


@pytest.mark.parametrize("has_native,states", [
    (True, ["normal", "normal", "normal", "normal"]),
    (False, ["disabled", "disabled", "disabled", "normal"]),
    ("broken", ["disabled", "disabled", "disabled", "normal"]),
])
def test_mode_entries_follow_the_native_flag(has_native, states, monkeypatch):
    import quorlib.reader.field_decoder as fd
    if has_native == "broken":
        monkeypatch.delattr(fd, "HAS_NATIVE")
    else:
        monkeypatch.setattr(fd, "HAS_NATIVE", has_native)
    root = tkinter.Tk()
    try:
        v = vi.QRVAInteractiveViewer(master=root, mode="tcnn_cuda")
        menubar = root.nametowidget(root.cget("menu"))
        mode_menu = cascade(cascade(menubar, "Option"), "Mode")
        assert menu_labels(mode_menu) == ["native_wgpu", "native_cuda", "native_cpu", "tcnn_cuda"]
        assert [str(mode_menu.entrycget(i, "state")) for i in range(4)] == states
        assert v.mode_var.get() == "tcnn_cuda"
    finally:
        root.destroy()


@pytest.mark.parametrize("canvas,size,expected", [
    ((900, 700), (100, 50), (9.0, 900, 450, 0, 125)),
    ((900, 700), (200, 160), (4.375, 875, 700, 12, 0)),
    ((901, 700), (200, 160), (4.375, 875, 700, 13, 0)),
    ((900, 700), (1, 5000), (0.14, 1, 700, 449, 0)),
])
def test_canvas_fit(canvas, size, expected):
    root = tkinter.Tk()
    try:
        v = vi.QRVAInteractiveViewer(master=root)
        v.main_canvas.pack_forget()
        frame = tkinter.Canvas(root, width=canvas[0], height=canvas[1], highlightthickness=0, bd=0)
        frame.pack()
        root.update()
        v.main_canvas = frame
        v.display_cropped_image(Image.new("RGB", size, (200, 10, 10)))
        first = v.canvas_image_id
        assert (v.img_scale, v.tk_image_ref.width(), v.tk_image_ref.height(), v.img_offset_x,
                v.img_offset_y) == pytest.approx(expected)
        assert tuple(frame.coords(first)) == (expected[3], expected[4])
        v.display_cropped_image(Image.new("RGB", size, (10, 200, 10)))
        assert v.canvas_image_id == first and len(frame.find_all()) == 1
    finally:
        root.destroy()
