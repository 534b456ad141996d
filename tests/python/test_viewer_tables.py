"""The viewer's rules without a display: date texts, the main window's geometry on a stand-in root, stretch
samples and bounds, composed pixels, colour bars and their cache, the sample grid and the mask sources of a
render, and the slider and step rules. The viewer's methods run on stand-in objects that carry only the state
each rule reads, so no window is needed."""

import datetime as dt

import numpy as np
import pytest

from quorlib.viewer import dpi
from quorlib.viewer import interactive as vi

V = vi.QRVAInteractiveViewer


class Var:
    def __init__(self, value):
        self.value = value

    def get(self):
        return self.value

    def set(self, value):
        self.value = value


def stand_in(*methods, **state):
    """An object whose class holds the named viewer methods and whose instance holds `state`."""
    cls = type("StandIn", (), {name: V.__dict__[name] for name in methods})
    obj = cls()
    obj.__dict__.update(state)
    return obj


# ----------------------------------------------------------------------------- dates

@pytest.mark.parametrize("text,expected", [
    ("2024-03-05 10:30:00", dt.datetime(2024, 3, 5, 10, 30)),
    ("2024-03-05T10:30:00Z", dt.datetime(2024, 3, 5, 10, 30)),
    ("2024-03-05T10:30:00+02:00", dt.datetime(2024, 3, 5, 10, 30)),
    ("2024-03-05T10:30:00-05:00", dt.datetime(2024, 3, 5, 10, 30)),
    ("2024-03-05", dt.datetime(2024, 3, 5)),
    ("2024-03-05T00:00:00", dt.datetime(2024, 3, 5)),
    ("2024-03-05T10:30:00.250", dt.datetime(2024, 3, 5, 10, 30, 0, 250000)),
    ("20240305T103000", dt.datetime(2024, 3, 5, 10, 30)),
    ("2024-03-05 10:30:00 +01:00", ValueError),
    ("not a date", ValueError),
])
def test_naive_iso(text, expected):
    if expected is ValueError:
        with pytest.raises(ValueError):
            vi._naive_iso(text)
    else:
        got = vi._naive_iso(text)
        assert got == expected and got.tzinfo is None


def test_module_constants_and_helpers():
    with pytest.raises(TypeError):
        vi._naive_iso(20240305)
    assert vi._viewer_default_mode() == "native_wgpu"
    assert (vi.DEFAULT_MAX_CACHED_CHUNK_READERS, vi.DEFAULT_MAX_WGPU_DECODER_SLOTS) == (9, 9)
    assert vi.normalize_time is not None and vi.QRVAReader is not None
    assert dpi.enable_high_dpi() is None  # nothing to do off Windows
    assert V.__doc__.startswith("Full-featured interactive viewer for QRVA compressed data.")


# ----------------------------------------------------------------------------- window geometry

class StandInRoot:
    def __init__(self, screen, ppi=96.0):
        self.screen, self.ppi, self.calls = screen, ppi, []
        root = self

        class Tk:
            def call(self, *args):
                root.calls.append(("tk", *args))
        self.tk = Tk()

    def winfo_fpixels(self, distance):
        assert distance == "1i"
        if isinstance(self.ppi, BaseException):
            raise self.ppi
        return self.ppi

    def winfo_screenwidth(self):
        return self.screen[0]

    def winfo_screenheight(self):
        return self.screen[1]

    def geometry(self, text):
        self.calls.append(("geometry", text))

    def minsize(self, w, h):
        self.calls.append(("minsize", w, h))


@pytest.mark.parametrize("screen,geometry,minimum", [
    ((1920, 1080), "1689x885+115+97", (960, 640)),
    ((2560, 1440), "1800x1180+380+130", (960, 640)),
    ((3840, 2160), "1800x1200+1020+480", (960, 640)),
    ((1366, 768), "1202x640+82+64", (960, 640)),
    ((1024, 768), "960x640+32+64", (960, 640)),
    ((800, 600), "800x600+0+0", (800, 600)),
])
def test_configure_root_geometry(screen, geometry, minimum):
    root = StandInRoot(screen, ppi=144.0)
    dpi.configure_root(root)
    assert root.calls == [("tk", "tk", "scaling", 2.0), ("geometry", geometry), ("minsize", *minimum)]


@pytest.mark.parametrize("ppi,scaling", [(72.0, 1.0), (96.0, 96.0 / 72.0), ("96", 96.0 / 72.0),
                                         (RuntimeError("no screen"), None), (ValueError("bad"), None)])
def test_configure_root_scaling(ppi, scaling):
    root = StandInRoot((1920, 1080), ppi=ppi)
    dpi.configure_root(root)
    expected = [] if scaling is None else [("tk", "tk", "scaling", scaling)]
    assert root.calls == expected + [("geometry", "1689x885+115+97"), ("minsize", 960, 640)]


def test_configure_root_lets_interrupts_and_screen_errors_through():
    with pytest.raises(KeyboardInterrupt):
        dpi.configure_root(StandInRoot((1920, 1080), ppi=KeyboardInterrupt()))
    root = StandInRoot(("wide", 1080))
    with pytest.raises(ValueError):
        dpi.configure_root(root)


# ----------------------------------------------------------------------------- stretch

def stretcher(mode):
    return stand_in("_stretch_sample", "_compute_stretch_bounds", stretch_mode=Var(mode))


@pytest.mark.parametrize("sample,mode,expected,tol", [
    (np.linspace(0, 1, 1001), "Linear", (0.0, 1.0), 1e-7),
    (np.linspace(0, 1, 1001), "Linear 5%", (0.05, 0.95), 1e-6),
    (np.linspace(0, 1, 1001), "Optimized Linear", (0.0, 1.0), 1e-3),
    ([4, 1, 3, 2], "Linear", (1.0, 4.0), 0),
    (np.arange(101), "Linear 2%", (2.0, 98.0), 0),
    (np.arange(101), "Linear 1%", (1.0, 99.0), 0),
    ([7.0], "Optimized Linear", (7.0, 7.0), 0),
    ([3.0, 3.0, 3.0], "Linear 5%", (3.0, 3.0), 0),
    ([0, 10], "Optimized Linear", (0.0, 10.0), 1e-9),
    ([0, 0, 0, 10], "Optimized Linear", (-0.025 * 9.7 / 0.965, 9.7 + 0.01 * 9.7 / 0.965), 1e-6),
])
def test_stretch_bounds(sample, mode, expected, tol):
    lo, hi = stretcher(mode)._compute_stretch_bounds(np.asarray(sample, np.float32))
    assert type(lo) is float and type(hi) is float
    assert (lo, hi) == pytest.approx(expected, abs=tol)


@pytest.mark.parametrize("pixels,expected", [
    ([[0, 0, 0], [0, 5, 0], [np.nan, 5, 7], [1, 2, np.inf], [1, 2, 3]], [0, 5, 0, 1, 2, 3]),
    (np.zeros((0, 3)), []),
    ([[0, 0, 0]], []),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_stretch_sample(pixels, expected, dtype):
    got = stretcher("Linear")._stretch_sample(np.asarray(pixels, dtype))
    assert got.ndim == 1 and got.dtype == dtype and got.tolist() == expected


# ----------------------------------------------------------------------------- composition

COMPOSER = ("_render_composite_image", "_stretch_sample", "_compute_stretch_bounds", "_render_with_colorbar",
            "_render_without_colorbar", "_get_cached_colorbar")


def composer(stretch="None", bands_idx=None, colorbar=False):
    return stand_in(*COMPOSER, bands_idx=bands_idx, stretch_mode=Var(stretch), global_vmin=None, global_vmax=None,
                    show_colorbar=Var(colorbar), _cbar_cache={})


def compose(c, vals, mode="RGB", nodata=None):
    vals = np.asarray(vals, np.float32)
    return c._render_composite_image(vals, mode, nodata, vals.shape[0], vals.shape[1])


@pytest.mark.parametrize("vals,bands_idx,expected_mode,expected", [
    ([[[0.25, 9.0]]], [0, 1, 2], "L", [[0]]),  # two bands: grey of band 0 (one pixel: black)
    ([[[0.1, 0.2, 0.3]]], [0, 3, 2], "RGB", [[[25, 76, 76]]]),
    ([[[0.1, 0.2, 0.3, 0.9]]], None, "RGB", [[[25, 51, 76]]]),
    ([[[0.1, 0.2, 0.3, 0.9]]], [], "RGB", [[[25, 51, 76]]]),
    ([[[0.25, 1.7, np.nan]]], None, "RGB", [[[63, 255, 0]]]),
    ([[[np.inf, -np.inf, 0.5]]], None, "RGB", [[[255, 0, 127]]]),
    ([[[1.0], [3.0], [np.nan], [np.inf]]], None, "L", [[0, 254, 0, 255]]),
])
def test_composed_pixels_without_stretch(vals, bands_idx, expected_mode, expected, capsys):
    c = composer("None", bands_idx)
    img = compose(c, vals)
    assert img.mode == expected_mode and np.asarray(img).tolist() == expected
    assert c.global_vmin is None and c.global_vmax is None and capsys.readouterr().out == ""


def test_stretch_bounds_are_set_once_and_shared(capsys):
    c = composer("Linear")
    frame = np.stack([np.linspace(0, 1, 400, dtype=np.float32).reshape(20, 20)] * 3, axis=-1)
    compose(c, frame)
    sampled = frame[::10, ::10, 0].ravel()[1:]  # the all-zero pixel (0, 0) is no sample
    assert (c.global_vmin, c.global_vmax) == pytest.approx((sampled.min(), sampled.max()))
    assert capsys.readouterr().out == f"Stretch [Linear]: [{c.global_vmin:.4f}, {c.global_vmax:.4f}]\n"
    img = compose(c, frame * 10)  # a later frame keeps the bounds
    assert capsys.readouterr().out == "" and np.asarray(img).max() == 255


def test_all_nodata_sample_leaves_the_bounds_unset(capsys):
    c = composer("Linear 2%")
    vals = np.full((3, 3, 3), 0.5, np.float32)
    nodata = np.zeros((3, 3), bool)
    nodata[0, 0] = True  # the only sampled pixel
    img = np.asarray(compose(c, vals, nodata=nodata))
    assert c.global_vmin is None and capsys.readouterr().out == ""
    assert img[0, 0].tolist() == [0, 0, 0] and img[1, 1].tolist() == [127, 127, 127]


def test_equal_bounds_divide_by_a_millionth():
    c = composer("Linear")
    c.global_vmin = c.global_vmax = 0.2
    img = np.asarray(compose(c, [[[0.2, 0.3, 0.1]]]))
    assert img.tolist() == [[[0, 255, 0]]]


def test_grey_and_nodata_rules():
    c = composer("Linear 2%", [0, 1, 2])
    assert np.asarray(compose(c, [[[5.0, 1.0], [5.0, 2.0]]])).tolist() == [[0, 0]]
    nodata = np.array([[False, True]])
    assert np.asarray(compose(c, [[[0.0, 1.0], [9.0, 1.0]]], nodata=nodata)).tolist() == [[0, 0]]
    assert np.asarray(compose(c, [[np.nan, np.nan]])).tolist() == [[0, 0]]  # two-dimensional: one band
    rgb = np.asarray(compose(composer(), [[[0.5, 0.5, 0.5], [0.5, 0.5, 0.5]]], nodata=nodata))
    assert rgb.tolist() == [[[127, 127, 127], [0, 0, 0]]]


def rdylgn(x):
    import matplotlib
    return (np.asarray(matplotlib.colormaps["RdYlGn"](x))[:3] * 255.0).astype(np.uint8).tolist()


# red = -nir gives a huge magnitude (here negative), clipped to the map's end colour.
@pytest.mark.parametrize("red,nir,ndvi", [(0.1, 0.5, 0.4 / 0.6), (0.0, 0.0, 0.0), (0.3, -0.3, None)])
def test_ndvi_pixels(red, nir, ndvi):
    img = compose(composer(), [[[red, nir, 0.0]]], mode="NDVI")
    assert img.mode == "RGB" and img.size == (1, 1)
    expected = rdylgn(np.float32((np.float32(ndvi) + 1) / 2)) if red != 0.3 else rdylgn(0.0)
    assert np.asarray(img)[0, 0].tolist() == expected


def test_ndvi_nodata_colourbar_and_fallback():
    c = composer()
    img = compose(c, [[[0.1, 0.5], [0.1, 0.5]]], mode="NDVI", nodata=np.array([[False, True]]))
    assert np.asarray(img)[0, 1].tolist() == [0, 0, 0]
    c.show_colorbar = Var(True)
    assert compose(c, np.ones((40, 100, 2)), mode="NDVI").size == (100 + 4 + 12 + 120, 64)
    assert compose(c, [[[5.0], [7.0]]], mode="NDVI").mode == "L"  # one band: the grey image


@pytest.mark.parametrize("mode", ["", "rgb", "Grey"])
def test_unknown_mode(mode):
    with pytest.raises(ValueError, match=f"^Unknown mode {mode}$"):
        compose(composer(), [[[1.0, 2.0, 3.0]]], mode=mode)


# ----------------------------------------------------------------------------- colour bars

def test_colour_bar_geometry_and_cache(capsys):
    c = composer()
    arr = np.linspace(-1, 1, 600 * 1000, dtype=np.float32).reshape(600, 1000)
    out = c._render_with_colorbar(arr, cmap_name="RdYlGn", vmin=-1.0, vmax=1.0)
    assert out.size == (1148, 608)
    px = np.asarray(out)
    bar = c._cbar_cache[("RdYlGn", -1.0, 1.0, 608)]
    assert bar.size == (138, 608) and len(c._cbar_cache) == 1
    assert (px[:, 1010:] == np.asarray(bar)).all() and (px[:, 1000:1010] == 0).all() and (px[600:, :1000] == 0).all()
    assert np.asarray(bar)[0, 0].tolist() == rdylgn(1.0) and np.asarray(bar)[-1, 0].tolist() == rdylgn(0.0)
    assert np.asarray(bar)[:, 18:].max() == 255  # white labels in the text area
    assert c._get_cached_colorbar("RdYlGn", -1, 1, 610) is bar
    c._get_cached_colorbar("RdYlGn", -1, 1, 625)
    assert sorted(k[3] for k in c._cbar_cache) == [608, 640]
    assert "Warning" not in capsys.readouterr().out


@pytest.mark.parametrize("height,bucket", [(40, 64), (48, 64), (80, 64), (112, 128), (144, 128)])
def test_colour_bar_buckets(height, bucket):
    c = composer()
    bar = c._get_cached_colorbar("RdYlGn", -1.0, 1.0, height)
    assert bar.size == (max(12, int(bucket * 0.03)) + 120, bucket)


def test_colour_mapping_defaults_and_errors():
    c = composer()
    arr = np.array([[2.0, 4.0, np.nan]], np.float32)
    img = np.asarray(c._render_without_colorbar(arr))
    import matplotlib
    viridis = (np.asarray(matplotlib.colormaps["viridis"]([0, 255]))[:, :3] * 255).astype(np.uint8).tolist()
    assert img.tolist() == [[viridis[0], viridis[1], [0, 0, 0]]]
    with pytest.raises(ValueError):
        c._render_without_colorbar(np.zeros((2, 2, 2), np.float32))
    with pytest.raises(Exception):
        c._render_without_colorbar(arr, cmap_name="no such map")


# ----------------------------------------------------------------------------- frame rendering

class Reader:
    has_residuals = True

    def __init__(self, bands=3, empty=False, nan_at=None):
        self.calls, self.bands, self.empty, self.nan_at = [], bands, empty, nan_at
        self.dataset_meta = {"global_start_date": "2023-01-01T00:00:00", "global_end_date": "2023-12-31T00:00:00"}

    def render_decimated_window(self, **kw):
        self.calls.append(kw)
        rows = 0 if self.empty else len(kw["row_idx_np"])
        out = np.full((rows, len(kw["col_idx_np"]), self.bands), 0.5, np.float32)
        if self.nan_at is not None and rows:
            out[self.nan_at] = np.nan
        return out


OBS = [dt.datetime(2023, 3, 1), dt.datetime(2023, 3, 11), dt.datetime(2023, 3, 21)]


def renderer(H=40, W=60, **state):
    composed, shown = [], []

    def composite(self, vals, mode, nodata, rh, rw):
        composed.append((np.array(vals), mode, None if nodata is None else np.array(nodata), rh, rw))
        return ("image", rh, rw)

    cls = type("StandIn", (), {"render_image_fast": V.__dict__["render_image_fast"],
                                "_render_composite_image": composite,
                                "display_cropped_image": lambda self, img: shown.append(img)})
    obj = cls()
    obj.__dict__.update(dict(is_loaded=True, display_mode=Var("RGB"), reader=Reader(), current_dt=OBS[1],
                             obs_datetimes=list(OBS), cropped_region=None, _overview=None, apply_mask=Var(True),
                             has_mask=False, external_mask_bool=None, H=H, W=W, max_render_dim=1600))
    obj.__dict__.update(state)
    return obj, composed, shown


def test_render_nothing_without_a_container():
    v, composed, shown = renderer(is_loaded=False)
    v.render_image_fast()
    assert v.reader.calls == [] and composed == shown == [] and not hasattr(v, "_render_dims")


@pytest.mark.parametrize("H,W,region,dims,rows,cols", [
    (1000, 1200, None, (1200, 1000), (0, 999, 1000), (0, 1199, 1200)),
    (3000, 3000, None, (1600, 1600), (0, 2999, 1600), (0, 2999, 1600)),
    (100, 6000, (0, 50, 5000, 60), (1600, 10), (50, 59, 10), (0, 4999, 1600)),
    (100, 100, (5, 7, 5, 3), (1, 1), (7, 7, 1), (5, 5, 1)),
])
def test_sample_grid(H, W, region, dims, rows, cols):
    v, composed, shown = renderer(H=H, W=W, cropped_region=region)
    v.render_image_fast()
    call = v.reader.calls[-1]
    r, c = call["row_idx_np"], call["col_idx_np"]
    assert r.dtype == np.int64 and c.dtype == np.int64
    assert (r[0], r[-1], len(r)) == rows and (c[0], c[-1], len(c)) == cols
    assert np.all(np.diff(r) >= 0) and v._render_dims == dims
    left, top = (region or (0, 0))[:2]
    assert v._render_extent == (region if region else (0, 0, W, H)) and (left, top) == (c[0], r[0])
    assert shown == [v.cached_pil_img] == [("image", dims[1], dims[0])]


@pytest.mark.parametrize("current,t_idx", [
    (OBS[0], 0), (OBS[2], 2), (dt.datetime(2023, 3, 6), 0), (dt.datetime(2023, 3, 6, 0, 0, 1), 1),
    (dt.datetime(2023, 3, 17), 2), (dt.datetime(2020, 1, 1), 0),
])
def test_nearest_observation(current, t_idx):
    v, _, _ = renderer(current_dt=current)
    v.render_image_fast()
    assert v.reader.calls[-1]["t_idx"] == t_idx and v.reader.calls[-1]["add_residuals"] is True


def overview(H=4, W=5, C=3):
    return np.arange(H * W * C, dtype=np.float32).reshape(H, W, C)


@pytest.mark.parametrize("apply,has_mask,external,has_overview,current,region,decoded,reader_mask,nodata", [
    (False, True, True, False, OBS[1], None, True, False, None),
    (True, True, True, False, OBS[1], None, True, False, "external"),
    (True, True, False, False, OBS[1], None, True, True, "nonfinite"),
    (True, False, False, False, OBS[1], None, True, False, None),
    (True, True, True, True, OBS[0], None, True, False, "external"),  # an applied external mask decodes
    (False, True, True, True, OBS[0], None, False, None, None),
    (True, True, False, True, OBS[0], None, False, None, None),
    (True, True, False, True, OBS[0], (0, 0, 8, 6), True, True, "nonfinite"),
    (True, True, True, True, OBS[1], None, True, False, "external"),
])
def test_mask_sources(apply, has_mask, external, has_overview, current, region, decoded, reader_mask, nodata):
    H, W = 6, 8
    ext = np.ones((H, W), bool)
    ext[2, 3] = False
    v, composed, _ = renderer(H=H, W=W, apply_mask=Var(apply), has_mask=has_mask, current_dt=current,
                              external_mask_bool=ext if external else None, cropped_region=region,
                              _overview=overview() if has_overview else None, reader=Reader(nan_at=(1, 1, 0)))
    v.render_image_fast()
    assert bool(v.reader.calls) == decoded
    if decoded:
        assert v.reader.calls[-1]["apply_mask"] is reader_mask
    vals, mode, nd, rh, rw = composed[-1]
    assert (mode, rh, rw) == ("RGB", H, W)
    if nodata is None:
        assert nd is None
    elif nodata == "external":
        assert nd.tolist() == (~ext).tolist()
    else:
        expected = np.zeros((H, W), bool)
        expected[1, 1] = True
        assert nd.tolist() == expected.tolist()


def test_overview_is_resampled_to_the_grid():
    v, composed, _ = renderer(H=8, W=10, current_dt=OBS[0], _overview=overview())
    v.render_image_fast()
    vals = composed[-1][0]
    rows = np.rint(np.linspace(0, 3, 8)).astype(int)
    cols = np.rint(np.linspace(0, 4, 10)).astype(int)
    assert v.reader.calls == [] and vals.shape == (8, 10, 3)
    assert (vals == overview()[rows][:, cols]).all()


def test_empty_values_give_a_black_picture():
    v, composed, shown = renderer(H=5, W=7, reader=Reader(empty=True))
    v.render_image_fast()
    assert composed == [] and v.cached_pil_img.size == (7, 5) and v.cached_pil_img.getextrema() == ((0, 0),) * 3


# ----------------------------------------------------------------------------- slider and steps

class Label:
    def __init__(self):
        self.text = self.fg = None

    def config(self, text, fg):
        self.text, self.fg = text, fg


class Slider:
    def __init__(self, viewer, value):
        self.viewer, self.value = viewer, value

    def get(self):
        return self.value

    def set(self, value):
        self.value = float(value)
        self.viewer.on_slider_change(str(self.value))


def navigator(obs=OBS, position=None):
    renders = []
    v = stand_in("on_slider_change", "step_time", is_loaded=True, obs_datetimes=list(obs), last_rendered_ts=0,
                 current_dt=None, valid_dates_set={d.strftime("%Y-%m-%d") for d in obs}, time_label=Label())
    type(v).render_image_fast = lambda self: renders.append(self.current_dt)
    v.time_slider = Slider(v, obs[0].timestamp() if position is None else position)
    return v, renders


@pytest.mark.parametrize("last,value,renders", [(1000.0, 1009.99, False), (1000.0, 1010.0, True),
                                                (1000.0, 990.0, True), (-1.0, 0.0, False), (-1.0, 100.0, True)])
def test_ten_second_rule(last, value, renders):
    v, done = navigator()
    v.last_rendered_ts = last
    v.on_slider_change(str(value))
    assert bool(done) == renders and (v.last_rendered_ts == value) == renders


def test_label_colour_by_observation_day():
    v, done = navigator()
    v.on_slider_change(OBS[1].timestamp() + 3600)
    assert (v.time_label.text, v.time_label.fg) == ("Date: 2023-03-11", "blue")
    v.on_slider_change(dt.datetime(2023, 3, 15, 12).timestamp())
    assert (v.time_label.text, v.time_label.fg) == ("Date: 2023-03-15", "black")
    assert done[-1] == dt.datetime(2023, 3, 15, 12)


@pytest.mark.parametrize("position,step,target,line", [
    (OBS[0], 1, 1, "Jump to Frame 2/3: 2023-03-11 00:00:00"),
    (OBS[2], 1, None, None),
    (OBS[0], -1, None, None),
    (dt.datetime(2023, 3, 12), -1, 0, "Jump to Frame 1/3: 2023-03-01 00:00:00"),
    (dt.datetime(2023, 3, 12), 1, 2, "Jump to Frame 3/3: 2023-03-21 00:00:00"),
    (dt.datetime(2023, 3, 6), 1, 1, "Jump to Frame 2/3: 2023-03-11 00:00:00"),  # a tie counts from the first
    (OBS[1], 7, 2, "Jump to Frame 3/3: 2023-03-21 00:00:00"),
])
def test_step_time(position, step, target, line, capsys):
    v, done = navigator(position=position.timestamp())
    v.last_rendered_ts = v.time_slider.value  # within 10 s of the target would not render otherwise
    v.step_time(step)
    out = capsys.readouterr().out
    if target is None:
        assert done == [] and out == ""
    else:
        assert done == [OBS[target]] and out == line + "\n"


def test_step_renders_observations_seconds_apart(capsys):
    obs = [dt.datetime(2023, 3, 1, 10, 0, 0), dt.datetime(2023, 3, 1, 10, 0, 4)]
    v, done = navigator(obs)
    v.last_rendered_ts = obs[0].timestamp()
    v.step_time(1)
    assert done == [obs[1]] and "Jump to Frame 2/2" in capsys.readouterr().out


def test_handlers_without_a_container():
    v, done = navigator()
    v.is_loaded = False
    v.on_slider_change(OBS[2].timestamp())
    v.step_time(1)
    assert done == [] and v.time_label.text is None and v.current_dt is None


# ----------------------------------------------------------------------------- handlers that re-render

class ClickSlider:
    def __init__(self, width, lo=100.0, hi=300.0):
        self.width, self.bounds, self.values = width, {"from": lo, "to": hi}, []

    def winfo_width(self):
        return self.width

    def cget(self, name):
        return self.bounds[name]

    def set(self, value):
        self.values.append(value)

    def get(self):
        return 150.0


class Event:
    def __init__(self, x=0):
        self.x = x


@pytest.mark.parametrize("width,x,expected", [(200, -5, [100.0]), (200, 0, [100.0]), (200, 100, [200.0]),
                                              (200, 250, [300.0]), (0, 50, [])])
def test_click_on_the_slider(width, x, expected):
    v = stand_in("jump_to_click_slider", time_slider=ClickSlider(width))
    v.jump_to_click_slider(Event(x))
    assert v.time_slider.values == expected


def rerenderer(loaded):
    calls = []
    v = stand_in("_on_stretch_changed", "_on_apply_mask_changed", "on_window_resize", "load_mask", is_loaded=loaded,
                 global_vmin=1.0, global_vmax=2.0, last_rendered_ts=5.0, time_slider=ClickSlider(10),
                 current_dt=OBS[0], H=4, W=4, has_mask=False, external_mask_bool=None)
    type(v).on_slider_change = lambda self, val: calls.append(("slider", val, self.last_rendered_ts))
    type(v).render_image_fast = lambda self: calls.append(("render",))
    return v, calls


@pytest.mark.parametrize("handler,clears", [("_on_stretch_changed", True), ("_on_apply_mask_changed", True)])
@pytest.mark.parametrize("loaded", [True, False])
def test_switches_clear_the_bounds_and_render_again(handler, clears, loaded):
    v, calls = rerenderer(loaded)
    getattr(v, handler)()
    if loaded:
        assert (v.global_vmin, v.global_vmax) == (None, None) and calls == [("slider", 150.0, -1.0)]
    else:
        assert (v.global_vmin, v.global_vmax) == (1.0, 2.0) and calls == [] and v.last_rendered_ts == 5.0


@pytest.mark.parametrize("loaded,current,renders", [(True, OBS[0], True), (True, None, False), (False, OBS[0], False)])
def test_resize_renders_again(loaded, current, renders):
    v, calls = rerenderer(loaded)
    v.current_dt = current
    v.on_window_resize(None)
    v.on_window_resize(None)
    assert calls == ([("render",)] * 2 if renders else [])


def write_mask(path, bands, nodata=None):
    from encoder_fixtures import write_geotiff
    from osgeo import gdal
    write_geotiff(path, [np.asarray(b) for b in bands], nodata=nodata, gdal_type=gdal.GDT_Int16)


@pytest.mark.parametrize("bands,nodata,expected", [
    ([[[1, 0], [0, 1]]], None, np.kron([[1, 0], [0, 1]], np.ones((2, 2), int))),  # 2 x 2 over a 4 x 4 frame
    ([np.array([[255, 0, 3, -2]] * 4)], 255, [[0, 1, 1, 1]] * 4),
    ([np.array([[0, -1, 2, 0]] * 4)], None, [[0, 1, 1, 0]] * 4),
    ([np.ones((4, 4)), np.zeros((4, 4))], None, np.ones((4, 4), int)),  # the first band decides
])
def test_external_mask_files(bands, nodata, expected, tmp_path, monkeypatch, capsys):
    path = tmp_path / "mask.tif"
    write_mask(path, bands, nodata)
    monkeypatch.setattr("tkinter.filedialog.askopenfilename", lambda **kw: str(path))
    v, calls = rerenderer(True)
    v.load_mask()
    assert v.external_mask_bool.dtype == bool and v.external_mask_bool.astype(int).tolist() == np.asarray(
        expected).tolist()
    assert v.has_mask and (v.global_vmin, v.global_vmax) == (1.0, 2.0) and calls == [("slider", 150.0, -1.0)]
    assert capsys.readouterr().out == f"External Mask Loaded: {path}\n"


def test_external_mask_errors_and_no_op_cases(tmp_path, monkeypatch):
    boxes = []
    monkeypatch.setattr("tkinter.messagebox.showerror", lambda title, text, **kw: boxes.append((title, text)))
    v, calls = rerenderer(False)
    monkeypatch.setattr("tkinter.filedialog.askopenfilename", lambda **kw: pytest.fail("no dialog without a file"))
    v.load_mask()
    v, calls = rerenderer(True)
    monkeypatch.setattr("tkinter.filedialog.askopenfilename", lambda **kw: "")
    v.load_mask()
    assert calls == [] and v.external_mask_bool is None and boxes == []
    (tmp_path / "bad.tif").write_bytes(b"not a raster")
    monkeypatch.setattr("tkinter.filedialog.askopenfilename", lambda **kw: str(tmp_path / "bad.tif"))
    v.load_mask()
    assert len(boxes) == 1 and boxes[0][0] == "Mask Error" and v.external_mask_bool is None and not v.has_mask
