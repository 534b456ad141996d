"""Overview images: a tiled container's preview baked into it as overview.tif, read back, replaced and removed."""

import shutil
import subprocess
import sys
import zipfile

import numpy as np
import pytest

from child_env import child_env
from quorlib import overview
from quorlib.format.container import Container
from quorlib.format.meta import Meta

from test_dataset import BANDS, FRAMES, SIZES, frame_day, one_chunk, raw_cube, spans, tiled, write_folder  # noqa


def entries(path):
    with zipfile.ZipFile(path) as z:
        return [(i.filename, i.date_time, i.external_attr, i.compress_type, z.read(i)) for i in z.infolist()]


@pytest.fixture
def container(tiled, tmp_path):
    path = tmp_path / "tiled.qrva"
    shutil.copyfile(tiled, path)
    return path


def folder(path):
    return sorted(p.name for p in path.parent.iterdir())


def test_bake_read_rebake_strip(container, capsys):
    from osgeo import gdal
    import quorlib
    before = entries(container)
    with quorlib.open(str(container)) as ds:
        height, width, meta_t = ds.height, ds.width, ds._meta.transform
    assert overview.bake_overview(container, max_dim=7) is True
    out = capsys.readouterr().out
    with Container.open(str(container)) as k:
        arr, t = overview.read_overview(k)
        raw = k.read_sidecar(overview.SIDECAR_NAME)
    assert arr.dtype == np.float32 and arr.ndim == 3 and arr.shape[2] == BANDS
    assert out.startswith(f"[overview] baked {arr.shape[0]}x{arr.shape[1]}x{arr.shape[2]} -> overview.tif (")
    assert out.rstrip().endswith(" KB) into tiled.qrva")
    assert max(arr.shape[:2]) <= 7
    a, b, c, d, e, f = meta_t.to_list()
    assert list(t) == pytest.approx([a * width / arr.shape[1], b, c, d, e * height / arr.shape[0], f])

    gdal.FileFromMemBuffer("/vsimem/check.tif", raw)
    try:
        g = gdal.Open("/vsimem/check.tif")
        assert g.GetMetadata("IMAGE_STRUCTURE").get("COMPRESSION") == "DEFLATE"
        assert all(g.GetRasterBand(i + 1).GetNoDataValue() is None for i in range(g.RasterCount))
        ta, tb, tc, td, te, tf = list(t)
        assert g.GetGeoTransform() == pytest.approx((tc, ta, tb, tf, td, te))
        np.testing.assert_array_equal(np.moveaxis(g.ReadAsArray(), 0, -1).reshape(arr.shape), arr)
        g = None
    finally:
        gdal.Unlink("/vsimem/check.tif")
    assert np.isfinite(arr).all()

    assert overview.bake_overview(str(container), max_dim=5, verbose=False) is True
    after = entries(container)
    assert [n for n, *_ in after].count("overview.tif") == 1 and after[-1][0] == "overview.tif"
    assert after[:-1] == before
    assert overview.strip_overview(container) is True
    assert entries(container) == before
    assert overview.strip_overview(container) is False
    assert "[overview] no overview.tif in tiled.qrva" in capsys.readouterr().out
    with Container.open(str(container)) as k:
        assert overview.read_overview(k) is None
    assert folder(container) == ["tiled.qrva"]


def test_nan_is_stored_as_zero():
    arr = np.array([[[np.nan, 1.0], [np.inf, -np.inf]]], np.float32)
    raw = overview._overview_tif_bytes(arr, (2.0, 0.0, 10.0, 0.0, -2.0, 20.0), None)

    class K:
        meta = Meta(shape=[1, 1, 2, 2])  # the cube the overview samples: one row, two columns, two bands

        def has_sidecar(self, name):
            return name == "overview.tif"

        def read_sidecar(self, name):
            return raw

    back, t = overview.read_overview(K())
    big = np.finfo(np.float32).max
    np.testing.assert_array_equal(back, [[[0.0, 1.0], [big, -big]]])
    assert list(t) == [2.0, 0.0, 10.0, 0.0, -2.0, 20.0]


@pytest.mark.parametrize("given", ["tiled.qrva", object()], ids=["a path", "another object"])
def test_read_overview_takes_an_open_container(given):
    with pytest.raises(TypeError, match=r"^container must be an open Container"):
        overview.read_overview(given)


HOSTILE_SIDECAR = r"""
import sys, zipfile
import numpy as np
from osgeo import gdal
from quorlib.format.container import Container
from quorlib.overview import read_overview
src, dst, rows, cols, bands, sparse = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), \
    sys.argv[6] == "sparse"
options = ["COMPRESS=DEFLATE", "TILED=YES"] + (["SPARSE_OK=TRUE"] if sparse else [])
ds = gdal.GetDriverByName("GTiff").Create("/vsimem/o.tif", cols, rows, bands, gdal.GDT_Float32, options)
if not sparse:
    ds.WriteRaster(0, 0, cols, rows, np.ones((bands, rows, cols), np.float32).tobytes())
ds = None
f = gdal.VSIFOpenL("/vsimem/o.tif", "rb"); gdal.VSIFSeekL(f, 0, 2); n = gdal.VSIFTellL(f); gdal.VSIFSeekL(f, 0, 0)
tif = gdal.VSIFReadL(1, n, f); gdal.VSIFCloseL(f)
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w") as zout:
    for i in zin.infolist():
        if i.filename != "overview.tif":
            zout.writestr(i.filename, zin.read(i.filename))
    zout.writestr("overview.tif", tif)
try:
    arr, _ = read_overview(Container(dst))
    print("read", arr.shape)
except ValueError as e:
    print("ValueError:", e)
peak_kib = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print("peak below 400 MiB:", peak_kib < 400 * 1024)
"""


@pytest.mark.parametrize("rows, cols, bands, sparse, answer", [
    (20000, 20000, 1, "sparse", "ValueError: the overview is 20000 x 20000, which no sampling of the container's "
                                "32 x 32 image gives (ceil(height / s) x ceil(width / s) for a whole s >= 1)"),
    (16, 16, 3, "dense", "ValueError: the overview has 3 bands, the container 2"),
    (12, 11, 2, "dense", "ValueError: the overview is 12 x 11, which no sampling of the container's 32 x 32 image "
                         "gives (ceil(height / s) x ceil(width / s) for a whole s >= 1)"),
    (11, 11, 2, "dense", "read (11, 11, 2)"),
])
def test_hostile_sidecars_are_refused_before_reading(tiled, tmp_path, rows, cols, bands, sparse, answer):
    """The viewer reads the overview on every open: a sidecar that claims a size sampling the container cannot give
    (a sparse 20000 x 20000 file of a few kilobytes), or another band count, is refused before any pixel is read."""
    out = subprocess.run([sys.executable, "-c", HOSTILE_SIDECAR, str(tiled), str(tmp_path / "h.qrva"), str(rows),
                          str(cols), str(bands), sparse], capture_output=True, text=True, timeout=120, env=child_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [answer, "peak below 400 MiB: True"]


class FakeDs:
    def __init__(self, h, w, transform):
        self.height, self.width = h, w
        self._meta = type("M", (), {"transform": transform})()


@pytest.mark.parametrize("call, error", [
    (lambda p: overview.bake_overview(p, max_dim=0), ValueError),
    (lambda p: overview.bake_overview(p, max_dim=2.0), TypeError),
    (lambda p: overview.bake_overview(p, t_idx=True), TypeError),
    (lambda p: overview.render_overview(FakeDs(4, 4, None), max_dim=-5), ValueError),
    (lambda p: overview.render_overview(FakeDs(4, 4, None), t_idx=1.0), TypeError),
    (lambda p: overview._overview_tif_bytes(np.zeros((2, 2), np.float32), (1, 0, 0, 0, 1, 0), None), ValueError),
])
def test_refused_calls_leave_the_container(container, call, error):
    before = container.read_bytes()
    with pytest.raises(error):
        call(container)
    assert container.read_bytes() == before
    assert folder(container) == ["tiled.qrva"]


class SignalOnClose:
    """The real dataset, except that close() raises SIGINT from C (ctypes) and returns without running Python code,
    so that Python's handler first runs at the rewrite's first check."""

    def __init__(self, ds):
        import ctypes
        import functools
        import signal
        self._ds = ds
        self.close = functools.partial(ctypes.CDLL(None)["raise"], signal.SIGINT)

    def __getattr__(self, name):
        return getattr(self._ds, name)


def test_interrupted_rewrite_leaves_the_container(container, monkeypatch):
    import quorlib
    before = container.read_bytes()
    opened = []
    real_open = quorlib.open

    def open_with_signal(path):
        opened.append(real_open(path))
        return SignalOnClose(opened[-1])

    monkeypatch.setattr(quorlib, "open", open_with_signal)
    with pytest.raises(KeyboardInterrupt):
        overview.bake_overview(container, max_dim=4, verbose=False)
    opened[0].close()
    assert container.read_bytes() == before
    assert folder(container) == ["tiled.qrva"]


@pytest.mark.parametrize("delay", [0.05, 0.2, 0.4, 0.8])
def test_a_rewrite_killed_outright_leaves_a_whole_container(container, delay):
    """SIGKILL at any moment of a bake: the container is the old one byte for byte, or the whole new one."""
    import os
    import signal
    import subprocess
    import sys
    import time
    from child_env import child_env
    from quorlib.format.container import write_container

    # A larger container keeps the rewrite busy long enough to be caught in the middle of it.
    big = container.with_name("big.qrva")
    with Container.open(str(container)) as k:
        meta, manifest = k.meta, k.manifest
        chunks = [(e.file, k.read_chunk(e.file)) for e in manifest.chunks]
    write_container(str(big), meta, manifest, chunks, sidecars={"padding.bin": os.urandom(64 << 20)})
    before, before_entries = big.read_bytes(), entries(big)
    child = subprocess.Popen([sys.executable, "-c", "import sys; from quorlib import overview; "
                              "overview.bake_overview(sys.argv[1], max_dim=8, verbose=False)", str(big)],
                             env=child_env())
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    child.wait()
    if big.read_bytes() != before:
        # The bake got to its rename: every old entry is there unchanged, with the overview.
        assert [e for e in entries(big) if e[0] != overview.SIDECAR_NAME] == before_entries
        with Container.open(str(big)) as k:
            assert overview.read_overview(k) is not None
    assert [p for p in folder(big) if not p.startswith(".")] == ["big.qrva", "tiled.qrva"]


def test_temporaries_of_killed_bakes_are_removed_by_the_next_writer(container):
    """Bakes killed in the middle of their rewrite leave their hidden temporaries; the next writer of the container
    removes those of writers that no longer run."""
    import os
    import signal
    import subprocess
    import sys
    import time
    from child_env import child_env
    from quorlib.format.container import write_container

    big = container.with_name("big.qrva")
    with Container.open(str(container)) as k:
        meta, manifest = k.meta, k.manifest
        chunks = [(e.file, k.read_chunk(e.file)) for e in manifest.chunks]
    write_container(str(big), meta, manifest, chunks, sidecars={"padding.bin": os.urandom(64 << 20)})
    before = big.read_bytes()

    def temporaries():
        return {p for p in folder(big) if p.startswith(".big.qrva.")}

    killed = set()
    for _ in range(3):
        child = subprocess.Popen([sys.executable, "-c", "import sys; from quorlib import overview; "
                                  "overview.bake_overview(sys.argv[1], max_dim=8, verbose=False)", str(big)],
                                 env=child_env())
        deadline = time.monotonic() + 60
        while child.poll() is None and not temporaries() - killed and time.monotonic() < deadline:
            time.sleep(0.001)
        child.send_signal(signal.SIGKILL)
        child.wait()
        if child.returncode == -signal.SIGKILL:
            killed |= temporaries()
    assert killed, "no bake was caught in its rewrite"
    # Each bake removed the temporaries of the bakes killed before it.
    assert len(temporaries()) <= 1
    assert big.read_bytes() == before or overview.read_overview(Container.open(str(big))) is not None
    overview.bake_overview(big, max_dim=8, verbose=False)
    assert temporaries() == set()
