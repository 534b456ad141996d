"""A small tiled container for the viewer tests: several dated frames of six bands, a nodata corner, and the
overview sidecar, written by the tiled encoder."""

import datetime as dt

import numpy as np
import pytest

FRAMES, SIZE, BANDS = 4, 48, 6
FIRST_DAY = dt.date(2023, 3, 1)
SIZES = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1, disable_temporal=False)
FAST = dict(SIZES, train_mode="native_cpu", train_dtype="float32", epochs=3, batch_size=4096, early_stop=False)


def day(t):
    return FIRST_DAY + dt.timedelta(days=12 * t)


def write_cube_folder(root):
    """Dated six-band GeoTIFFs; the top-left 6 x 6 corner is nodata (0) in every frame."""
    from encoder_fixtures import write_geotiff
    root.mkdir(parents=True, exist_ok=True)
    y, x = np.mgrid[0:SIZE, 0:SIZE] / SIZE
    for t in range(FRAMES):
        bands = []
        for b in range(BANDS):
            wave = 0.5 + 0.35 * np.sin(2 * np.pi * (x * (1 + 0.3 * b) + y)) * (1 if t % 2 == 0 else -1)
            a = np.rint(800 + 1800 * wave + 300 * b).astype(np.uint16)
            a[:6, :6] = 0
            bands.append(a)
        write_geotiff(root / f"S2_{day(t).strftime('%Y%m%d')}_tile.tif", bands, nodata=0)
    return root


def encode_cube(folder, out):
    from quorlib.tiled import encoder as te
    return te.encode_tiled(folder, out, xy_tile_size=24, overlap=2, t_tile_size=FRAMES, t_overlap=0,
                           params_override=FAST, data_scale=1.0, quantization_bit=8)


# Fixtures shared by the viewer's test files (imported by name there).

@pytest.fixture(scope="session")
def cube(tmp_path_factory):
    """The container, written once for every viewer test file that reads it as it is."""
    base = tmp_path_factory.mktemp("viewer")
    write_cube_folder(base / "in")
    return encode_cube(base / "in", base / "cube.qrva")


@pytest.fixture
def boxes(monkeypatch):
    """Every message box shown, as (kind, title, text)."""
    shown = []
    for kind in ("showinfo", "showwarning", "showerror"):
        monkeypatch.setattr(f"tkinter.messagebox.{kind}",
                            lambda title, text, _k=kind, **kw: shown.append((_k, title, text)))
    return shown
