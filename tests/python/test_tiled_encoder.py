"""The tiled encoder from Python: axis splitting, chunk parameters, argument checks, slab reading and the
look-ahead sequence, metrics pooling, and whole runs over a synthetic dated GeoTIFF folder (grid, halos,
resume, fingerprint, only_tiles, nodata cells, overview bake) read back through quorlib.open."""

import datetime as dt
import json
import math
import re
import threading

import numpy as np
import pytest

import quorlib
from quorlib.tiled import encoder as te

SIZES = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1, disable_temporal=False)
FAST = dict(SIZES, train_mode="native_cpu", train_dtype="float32", epochs=3, batch_size=4096, early_stop=False)
FRAMES, SIZE, BANDS = 4, 32, 2
# What a refused staging folder advises: something that works from the command and from encode_tiled.
ADVICE = re.escape("; to train every chunk again, remove the folder, or write to another output (OUTPUT of quorlib "
                   "auto_pipeline, paths.output_model of the configuration of quorlib compress), or pass "
                   "skip_existing=False to encode_tiled (the folder to remove: ")


@pytest.mark.parametrize("length,tile,thr,expected", [
    (0, 300, 0.1, []), (-3, 300, 0.1, []), (500, 0, 0.1, [(0, 500)]), (300, 512, 0.1, [(0, 300)]),
    (1000, 300, 0.1, [(0, 300), (300, 600), (600, 900), (900, 1000)]),
    (920, 300, 0.1, [(0, 300), (300, 600), (600, 920)]),
    (930, 300, 0.1, [(0, 300), (300, 600), (600, 900), (900, 930)]),
    (3, 2, 0.6, [(0, 3)]), (301, 300, 0, [(0, 300), (300, 301)]), (12.9, 12, 0.1, [(0, 12)]),
])
def test_split_axis(length, tile, thr, expected):
    assert te._split_axis(length, tile, thr) == expected


def test_split_axis_type_errors():
    with pytest.raises(TypeError, match=r"Argument 'length' has incorrect type \(expected int, got str\)"):
        te._split_axis("9", 3)
    with pytest.raises(TypeError):
        te._split_axis(9)


def test_train_opts_and_override_path():
    opts = te._resolve_train_opts({})
    assert opts == te._TRAIN_OPT_DEFAULTS and opts is not te._TRAIN_OPT_DEFAULTS
    assert list(opts) == list(te._TRAIN_OPT_DEFAULTS) and len(te._MODEL_KEYS) == 14
    assert te._resolve_train_opts({"lr_hash": None, "other": 1})["lr_hash"] is None
    over = dict(SIZES, temporal_mode="latent", code_n_levels=6, enable_deformation=1, ref_t_for_deformation=0)
    mp, epochs, lr, topts = te._resolve_chunk_model_params(3, 10, 10, 2, over, None, (1, 1))
    assert (epochs, lr) == (30, 0.01)
    assert list(mp)[:14] == list(te._MODEL_KEYS)
    assert mp["enable_deformation"] is True and mp["ref_t_for_deformation"] == 0.0
    assert mp["temporal_mode"] == "latent" and mp["code_n_levels"] == 6 and "t1d_hash_size" not in mp


def test_planning_path_keeps_given_sizes():
    mp, epochs, lr, _ = te._resolve_chunk_model_params(4, 256, 256, 3, {"decoder_hidden": 32}, None, (1, 1))
    assert mp["decoder_hidden"] == 32 and epochs == 30 and lr == 0.001
    assert "temporal_mode" not in mp
    again = te._resolve_chunk_model_params(4, 256, 256, 3, {"decoder_hidden": 32}, None, (1, 1))
    assert again[0] == mp


class FakeSource:
    name = "fake"

    def __init__(self, frames, nodata=None, keep_channel_nan=False):
        self.frames = np.asarray(frames, np.float32)
        self.T, self.H, self.W, self.C = self.frames.shape
        self.nodata, self.keep_channel_nan = nodata, keep_channel_nan
        self.closed, self.readers = 0, set()

    def read_window(self, t, r0, r1, c0, c1):
        self.readers.add(threading.current_thread().name)
        return self.frames[t, r0:r1, c0:c1]

    def close(self):
        self.closed += 1


@pytest.mark.parametrize("keep_channel_nan", [False, True])  # the source's flag no longer changes anything
def test_read_chunk_volume_rules(keep_channel_nan, capsys):
    f = np.zeros((1, 1, 5, 4), np.float32)
    f[0, 0, 1] = [0, 0.5, 0, 0]
    f[0, 0, 2] = [1, 1, 1, 1.01]
    f[0, 0, 3] = [np.nan, 1, 1, np.inf]
    f[0, 0, 4] = [np.nan, 2, 3, -1]
    vol, mask = te._read_chunk_volume(FakeSource(f, nodata=0, keep_channel_nan=keep_channel_nan), 0, 1, 0, 1, 0, 5,
                                      (1.0, 1.0, 1.0, 1.0), (0, 1), dtype=np.float32)
    # Only the nodata rule and pixels without any band left are masked; every gap stays NaN.
    assert vol.dtype == np.float32 and mask.tolist() == [[[True, False, False, False, True]]]
    np.testing.assert_array_equal(vol[0, 0, 2], [1, 1, 1, np.nan])
    np.testing.assert_array_equal(vol[0, 0, 3], [np.nan, 1, 1, np.nan])
    # A band at the nodata value is a gap of that band; each value is counted once, under its cause.
    np.testing.assert_array_equal(vol[0, 0, 1], [np.nan, 0.5, np.nan, np.nan])
    assert capsys.readouterr().out == (
        "Warning: 3 value(s) equal to their band's nodata value are gaps of their band, left out of training.\n"
        "Warning: 2 non-finite value(s) at valid pixels are left out of training (gaps of their band).\n"
        "Warning: 4 value(s) outside the valid range [0.0, 1.0] are gaps of their band, left out of training.\n"
        "Warning: 1 pixel(s) without an observed band are treated as nodata.\n")
    vol, mask = te._read_chunk_volume(FakeSource(f, keep_channel_nan=keep_channel_nan), 0, 1, 0, 1, 0, 5, None, None)
    assert vol.dtype == np.float16 and not mask.any() and np.isnan(vol[0, 0, 3, 0])
    assert np.isnan(vol[0, 0, 3, 3])  # an infinity is a gap as well
    assert capsys.readouterr().out == (
        "Warning: 3 non-finite value(s) at valid pixels are left out of training (gaps of their band).\n")


@pytest.mark.parametrize("enabled", [True, False])
def test_prefetch_order_and_close(enabled):
    src = FakeSource(np.arange(2 * 4 * 4 * 1, dtype=np.float32).reshape(2, 4, 4, 1))
    jobs = [((0, i), (0, 2, 0, 4, i, i + 1)) for i in range(4)]
    seq = te._prefetch_chunk_volumes(jobs, src, None, None, enabled)
    got = [(cid, vol[..., 0].tolist()) for cid, (vol, _) in seq]
    assert [g[0] for g in got] == [(0, i) for i in range(4)]
    assert got[2][1] == src.frames[:, :, 2:3, 0].tolist()
    assert src.closed == 1
    assert any(n.startswith("quorlib-slab-reader") for n in src.readers) == enabled
    untouched = FakeSource(src.frames)
    te._prefetch_chunk_volumes(jobs, untouched, None, None).close()
    assert untouched.closed == 0


def test_encode_tiled_argument_checks(tmp_path):
    out = tmp_path / "o.qrva"
    for kwargs, text in [({"block_size": [2, 2]}, "Argument 'block_size' has incorrect type (expected tuple, got list)"),
                         ({"xy_tile_size": None}, "Argument 'xy_tile_size' has incorrect type (expected int, got NoneType)"),
                         ({"residual_dtype": None}, "Argument 'residual_dtype' has incorrect type (expected str, got NoneType)")]:
        with pytest.raises(TypeError) as e:
            te.encode_tiled(tmp_path, out, **kwargs)
        assert str(e.value) == text
    for kwargs, text in [({"overlap": -1}, "overlap must be >= 0"), ({"t_overlap": -1}, "t_overlap must be >= 0")]:
        with pytest.raises(ValueError, match=text):
            te.encode_tiled(tmp_path, out, **kwargs)


# ------------------------------------------------------------------ whole runs


@pytest.fixture(scope="module")
def cube_folder(tmp_path_factory):
    from encoder_fixtures import write_geotiff
    root = tmp_path_factory.mktemp("tiled_in") / "cube"
    root.mkdir()
    y, x = np.mgrid[0:SIZE, 0:SIZE] / SIZE
    for t in range(FRAMES):
        bands = [np.rint(1000 + 600 * (0.5 + 0.3 * np.sin(2 * np.pi * (x + y * (1 + b))) + 0.1 * t)).astype(np.uint16)
                 for b in range(BANDS)]
        day = (dt.date(2023, 1, 1) + dt.timedelta(days=10 * t)).strftime("%Y%m%d")
        write_geotiff(root / f"S2_{day}_tile.tif", bands, nodata=0)
    return root


def run(folder, out, **kw):
    opts = dict(xy_tile_size=16, overlap=2, t_tile_size=2, t_overlap=1, params_override=FAST, data_scale=1.0,
                quantization_bit=8)
    opts.update(kw)
    return te.encode_tiled(folder, out, **opts)


@pytest.fixture(scope="module")
def tiled_run(cube_folder, tmp_path_factory):
    out = tmp_path_factory.mktemp("tiled_out") / "area.qrva"
    path = run(cube_folder, out)
    return path


def test_container_manifest_metrics_and_read_back(tiled_run, cube_folder):
    assert tiled_run.is_absolute()
    assert not (tiled_run.parent / "area.qrva.parts").exists()
    ds = quorlib.open(str(tiled_run))
    try:
        ids = [list(c.id) for c in ds.manifest.chunks]
        assert ids == sorted(ids) and len(ids) == 8
        first = ds.manifest.chunks[0]
        assert dict(first.bounds) == {"time": [0, 2], "y": [0, 16], "x": [0, 16]}
        assert ds.manifest.overlap == 2 and ds.manifest.t_overlap == 1
        assert ds._container.has_sidecar("metrics.json")
        m = json.loads(ds._container.read_sidecar("metrics.json"))
        assert list(m) == ["unit", "source", "bands"] and len(m["bands"]) == BANDS
    finally:
        ds.close()


@pytest.mark.long_running
def test_resume_trains_only_missing_chunks(cube_folder, tmp_path, capsys, monkeypatch):
    out = tmp_path / "r.qrva"
    parts = tmp_path / "r.qrva.parts"
    real, calls = te._train_chunk, []

    def failing(*args, **kwargs):
        if len(calls) == 2:
            raise RuntimeError("killed")
        calls.append(args[17])
        return real(*args, **kwargs)

    monkeypatch.setattr(te, "_train_chunk", failing)
    with pytest.raises(RuntimeError, match="killed"):
        run(cube_folder, out, bake_preview=False)
    assert len(list(parts.glob("*.qrvac"))) == 2
    (parts / "t0000_y0000_x0001.qrvac").write_bytes(b"broken")
    monkeypatch.setattr(te, "_train_chunk", lambda *a, **k: calls.append(a[17]) or real(*a, **k))
    calls.clear()
    capsys.readouterr()
    run(cube_folder, out, bake_preview=False)
    text = capsys.readouterr().out
    assert text.count("skip existing") == 1 and "Warning: staged chunk" in text
    assert len(calls) == 7
    assert not parts.exists()


def test_changed_grid_fails_with_fingerprint_error(cube_folder, tmp_path):
    out = tmp_path / "f.qrva"
    parts = tmp_path / "f.qrva.parts"
    parts.mkdir()
    (parts / ".encode_tiled-run.json").write_text('{"fingerprint": {"H": 1}}')
    (parts / "t0000_y0000_x0000.qrvac").write_bytes(b"a blob of that run")
    with pytest.raises(ValueError, match=ADVICE):
        run(cube_folder, out)
    (parts / "mine.txt").write_text("user file")
    run(cube_folder, out, only_tiles=[[1, 1]], skip_existing=False, t_tile_size=-1)
    assert (parts / "mine.txt").exists() and not (parts / ".encode_tiled-run.json").exists()


def test_nodata_cells_are_skipped_and_bake_failure_is_reported(tmp_path, capsys):
    from encoder_fixtures import write_geotiff
    folder = tmp_path / "holes"
    folder.mkdir()
    for t in range(2):
        a = np.full((SIZE, SIZE), 1200, np.uint16)
        a[:, 16:] = 0
        write_geotiff(folder / f"S2_2023010{t + 1}_tile.tif", [a], nodata=0)
    out = run(folder, tmp_path / "h.qrva", overlap=0, t_tile_size=-1, t_overlap=0)
    text = capsys.readouterr().out
    assert "-> all nodata, skipped" in text
    assert text.count("] chunk [") == 4
    ds = quorlib.open(str(out))
    try:
        assert len(ds.manifest.chunks) == 2
        assert ds._container.has_sidecar("overview.tif") or "[encode_tiled] overview bake skipped (" in text
    finally:
        ds.close()


def test_prefetch_off_gives_the_same_chunk_bytes(cube_folder, tmp_path):
    from quorlib.format.container import Container
    a = run(cube_folder, tmp_path / "a.qrva", only_tiles=[[0, 1]], bake_preview=False)
    b = run(cube_folder, tmp_path / "b.qrva", only_tiles=[[0, 1]], bake_preview=False, prefetch_chunks=False)
    assert a.read_bytes() == b.read_bytes() or Container.open(str(a)).manifest.to_json() == \
        Container.open(str(b)).manifest.to_json()


# ------------------------------------------------------------------ corrections in whole steps of the source's unit

@pytest.fixture(scope="module")
def int16_folder(tmp_path_factory):
    """int16 frames of whole values, stored at data_scale 1.0: corrections come in whole steps of 1."""
    from encoder_fixtures import write_geotiff
    from osgeo import gdal
    root = tmp_path_factory.mktemp("int16") / "cube"
    root.mkdir()
    y, x = np.mgrid[0:16, 0:16]
    frames = []
    for t in range(3):
        bands = [(300 * np.sin(x / 3 + t) + 200 * np.cos(y / 4) + 50 * b).astype(np.int16) for b in range(2)]
        write_geotiff(root / f"S2_2023010{t + 1}_tile.tif", bands, gdal_type=gdal.GDT_Int16)
        frames.append(np.stack(bands, -1))
    return root, np.stack(frames).astype(np.float64)


@pytest.mark.parametrize("threshold, bound", [(0.3, 0.5), (0.05, 0.5), (0.6, None)])
@pytest.mark.parametrize("path", ["encode_tiled", "compress"])  # compress: what the command line runs
def test_a_threshold_below_half_a_step_is_said_before_training(int16_folder, tmp_path, capsys, path, threshold,
                                                                bound):
    from quorlib.encoder import auto_pipeline as ap
    root, cube = int16_folder
    out = tmp_path / "c.qrva"
    if path == "encode_tiled":
        te.encode_tiled(root, out, xy_tile_size=16, overlap=0, data_scale=1.0, save_residuals=True,
                        residual_threshold=threshold, params_override=FAST, bake_preview=False)
    else:
        cfg = ap.estimate_config(root, out)
        cfg.train_mode, cfg.epochs, cfg.batch_size, cfg.early_stop = "native_cpu", 2, 4096, False
        cfg.decoder_hidden, cfg.n_hidden_layers, cfg.importance_sampling = 8, 1, False
        cfg.data_scale, cfg.save_residuals, cfg.residual_threshold = 1.0, True, threshold
        ap.compress(cfg)
    lines = capsys.readouterr().out.splitlines()
    line = f"Warning: corrections hold values within half a step, {bound}, not {threshold}."
    said = [i for i, text in enumerate(lines) if text == line]
    first_chunk = next(i for i, text in enumerate(lines) if text.startswith("[encode_tiled] chunk "))
    with quorlib.open(str(out)) as ds:
        err = np.abs(np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(3)]) - cube).max()
    if bound is None:
        assert not any("half a step" in text for text in lines)
        assert err <= threshold
    else:
        assert said and said[0] < first_chunk  # before training
        assert threshold < err <= bound



STEP_CASES = {  # numpy type, GDAL type, data_scale, the field's base and amplitude in stored counts
    "uint16 x 1e-4": (np.uint16, "GDT_UInt16", 1e-4, 20000, 40000),
    "int16 x 0.01": (np.int16, "GDT_Int16", 0.01, 1000, 15000),
    "int16 x 1.0": (np.int16, "GDT_Int16", 1.0, 1000, 1500),
    # 32-bit types holding values of moderate magnitude: float32 holds every half step of them
    "int32 x 1.0": (np.int32, "GDT_Int32", 1.0, 1000000, 1500),
    "uint32 x 1.0": (np.uint32, "GDT_UInt32", 1.0, 3000000, 1500),
}


@pytest.fixture(scope="module")
def step_folders(tmp_path_factory):
    """Per case a folder of 3 frames: a smooth field with a sharp disc and a sharp line, in whole stored counts
    that reach far into the type's range, so that corrections are needed and float32 spacing matters."""
    from encoder_fixtures import write_geotiff
    from osgeo import gdal
    root = tmp_path_factory.mktemp("steps")
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:32, 0:32]
    out = {}
    for name, (np_type, gdal_type, scale, base, amp) in STEP_CASES.items():
        folder = root / name.replace(" ", "_")
        folder.mkdir()
        frames = []
        for t in range(3):
            f = base + amp * (0.5 + 0.3 * np.sin(x / 5 + t) * np.cos(y / 6)) + rng.normal(0, amp * 0.01, x.shape)
            f[(x - 10 - t) ** 2 + (y - 12) ** 2 < 9] += amp * 0.3
            f[:, 20 + t] -= amp * 0.2
            frame = np.clip(np.round(f), np.iinfo(np_type).min, np.iinfo(np_type).max).astype(np_type)
            write_geotiff(folder / f"S2_2023010{t + 1}_tile.tif", [frame], gdal_type=getattr(gdal, gdal_type))
            frames.append(frame)
        out[name] = (folder, np.stack(frames)[..., None].astype(np.float64) * scale)
    return out


def _corrected_run(path, folder, out, np_type, scale, threshold):
    """One run with stored corrections on `path` over a folder of `np_type` values stored in steps of `scale`;
    the container that holds them."""
    from quorlib.encoder import auto_pipeline as ap
    from quorlib.encoder.compressor import QRVACompressor
    if path in ("in-memory", "in-memory defaults"):  # the defaults: train_dtype "auto" on "native_wgpu"
        enc = (QRVACompressor("auto", "2023-01-01", "2023-01-04", "native_cpu") if path == "in-memory"
               else QRVACompressor(global_start_date="2023-01-01", global_end_date="2023-01-04"))
        enc.load_dataset_folder(str(folder), scale_factor=scale)
        enc.meta_info["src_dtype"], enc.meta_info["band_scales"] = np.dtype(np_type).name, [scale]
        enc.prepare_training_data_optimized()
        enc.build_qrva_model(**SIZES)
        enc.fit(epochs=3, batch_size=4096)
        enc.save_qrva(str(out), save_residuals=True, residual_threshold=threshold)
        return out.with_name(out.stem + "-rectified.qrva")
    if path == "encode_tiled":  # the plan's mode and train_dtype ("native_wgpu", "auto")
        te.encode_tiled(folder, out, xy_tile_size=32, overlap=0, data_scale=scale, save_residuals=True,
                        residual_threshold=threshold, bake_preview=False,
                        params_override=dict(SIZES, epochs=3, batch_size=4096, early_stop=False))
        return out
    cfg = ap.estimate_config(folder, out)  # what `quorlib compress -c` runs, in the plan's mode
    cfg.epochs, cfg.batch_size, cfg.early_stop, cfg.importance_sampling = 3, 4096, False, False
    cfg.decoder_hidden, cfg.n_hidden_layers, cfg.input_valid_range = 8, 1, None
    cfg.data_scale, cfg.save_residuals, cfg.residual_threshold = scale, True, threshold
    ap.compress(cfg)
    return out


@pytest.mark.parametrize("case, threshold, bound", [
    ("uint16 x 1e-4", 3e-05, 5.2e-05),   # half a step, 5e-05, plus the float32 rounding of values up to 6.55
    ("int16 x 0.01", 0.003, 0.00507),    # 0.005 plus the float32 rounding of the values, up to 161.94
    ("int16 x 1.0", 0.3, 0.5),           # whole values: half a step exactly
    ("int16 x 1.0", 0.5, None),          # the threshold holds
    ("int16 x 0.01", 0.5, None),
    ("int32 x 1.0", 0.3, 0.5),           # values near 1e6, not the type's largest, decide the bound
    ("int32 x 1.0", 0.5, None),
    ("int32 x 1.0", 20.0, None),         # only the values the field misses by more than 19.5 are corrected
    ("uint32 x 1.0", 0.5, None),
    ("uint32 x 1.0", 20.0, None),
])
@pytest.mark.parametrize("path", ["in-memory", "in-memory defaults", "encode_tiled", "compress"])
def test_corrections_hold_the_bound_their_line_states(step_folders, tmp_path, capsys, path, case, threshold, bound):
    folder, cube = step_folders[case]
    np_type, _, scale, _, _ = STEP_CASES[case]
    out = _corrected_run(path, folder, tmp_path / "c.qrva", np_type, scale, threshold)
    text = capsys.readouterr().out
    said = [line for line in text.splitlines() if "half a step" in line]
    # Corrections are taken against float32 values; only the defaults' training targets are float16.
    assert ("Float16 Resident" in text) == (path == "in-memory defaults")
    with quorlib.open(str(out)) as ds:
        err = np.abs(np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(3)]) - cube).max()
    stored = sum(int(n) for n in re.findall(r"for (\d+) outliers\)", text))
    if STEP_CASES[case][2] == 1.0 and threshold >= 10:  # the selection keeps the threshold less half a step
        assert re.findall(r"Residual selection threshold: \[([^]]*)\]", text) == [repr(threshold - 0.5)]
        assert 0 < stored < cube.size  # about half; a selection threshold of 0 corrects all 3,072
    if bound is None:
        assert said == []
        assert err <= threshold
    else:
        # (a tiled run says it before training and again as its chunk's corrections are stored)
        assert said and set(said) == {f"Warning: corrections hold values within half a step, {bound}, not {threshold}."}
        assert threshold < err <= bound


@pytest.fixture(scope="module")
def two_band_int16_folder(tmp_path_factory):
    """3 frames of two int16 bands of stored counts from 1000 to 2500 (band 1 sharper), and the counts."""
    from encoder_fixtures import write_geotiff
    from osgeo import gdal
    folder = tmp_path_factory.mktemp("two_band") / "cube"
    folder.mkdir()
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:32, 0:32]
    frames = []
    for t in range(3):
        bands = [np.round(1750 + 700 * np.sin(x / (4 + b) + t) * np.cos(y / 6) + rng.normal(0, 20, x.shape))
                 .astype(np.int16) for b in range(2)]
        bands[1][:, 20 + t] -= 300
        write_geotiff(folder / f"S2_2023010{t + 1}_tile.tif", bands, gdal_type=gdal.GDT_Int16)
        frames.append(np.stack(bands, -1))
    return folder, np.stack(frames).astype(np.float64)


# Each band's entry of the bound line is the larger of its threshold and its own bound, from its own values
# (up to 25 in band 1 at a scale of 0.01: 0.005 and its float32 rounding) and its own scale.
@pytest.mark.parametrize("path, scales, threshold, line", [
    ("encode_tiled", [1.0, 0.01], [0.3, 0.02], "[0.5, 0.02], not [0.3, 0.02]"),
    ("encode_tiled", [1.0, 0.01], [0.3, 0.002], "[0.5, 0.00501], not [0.3, 0.002]"),
    ("encode_tiled", [1.0, 0.01], [0.6, 0.02], None),
    ("in-memory", [1.0, 1.0], [0.3, 0.6], "[0.5, 0.6], not [0.3, 0.6]"),
])
def test_each_bands_bound_follows_its_own_values_and_scale(two_band_int16_folder, tmp_path, capsys, path, scales,
                                                           threshold, line):
    from quorlib.encoder.compressor import QRVACompressor
    folder, counts = two_band_int16_folder
    out = tmp_path / "c.qrva"
    if path == "encode_tiled":
        te.encode_tiled(folder, out, xy_tile_size=32, overlap=0, data_scale=scales, save_residuals=True,
                        residual_threshold=threshold, bake_preview=False, params_override=FAST)
    else:
        enc = QRVACompressor("float32", "2023-01-01", "2023-01-04", "native_cpu")
        enc.load_dataset_folder(str(folder), expected_bands=2, scale_factor=1.0)
        enc.meta_info["src_dtype"], enc.meta_info["band_scales"] = "int16", scales
        enc.prepare_training_data_optimized()
        enc.build_qrva_model(**SIZES)
        enc.fit(epochs=3, batch_size=4096, early_stop=False)
        enc.save_qrva(str(out), save_residuals=True, residual_threshold=threshold)
        out = out.with_name(out.stem + "-rectified.qrva")
    said = {text for text in capsys.readouterr().out.splitlines() if "half a step" in text}
    assert said == ({f"Warning: corrections hold values within half a step, {line}."} if line else set())
    with quorlib.open(str(out)) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(3)])
    err = np.abs(got - counts * np.asarray(scales)).reshape(-1, 2).max(axis=0)
    held = [float(v) for v in line.split("]")[0][1:].split(", ")] if line else threshold
    assert np.all(err <= held)


WIDE_CASES = {  # numpy type, GDAL type, the field's base and amplitude in stored counts
    "int16 x 1": (np.int16, "GDT_Int16", -20000, 40000),
    "int32 x 1": (np.int32, "GDT_Int32", 2**30, 2**30),
}


def _wide_folder(folder, case):
    """3 frames of whole stored counts: int32 values spanning +-1e6 ("+-1e6"), or a WIDE_CASES field with a sharp
    disc and a sharp line over most of its type's range; the cube of the values."""
    from encoder_fixtures import write_geotiff
    from osgeo import gdal
    folder.mkdir()
    y, x = np.mgrid[0:32, 0:32]
    frames = []
    rng = np.random.default_rng(11)
    for t in range(3):
        if case == "+-1e6":
            f = 9e5 * np.sin(x / 4 + t) * np.cos(y / 5) + rng.normal(0, 1e3, x.shape)
            f[(x - 10 - t) ** 2 + (y - 12) ** 2 < 9] -= 8e5
            np_type, gdal_type = np.int32, "GDT_Int32"
        else:
            np_type, gdal_type, base, amp = WIDE_CASES[case]
            f = base + amp * (0.5 + 0.3 * np.sin(x / 5 + t) * np.cos(y / 6)) + rng.normal(0, amp * 0.01, x.shape)
            f[(x - 10 - t) ** 2 + (y - 12) ** 2 < 9] += amp * 0.3
            f[:, 15 + t] -= amp * 0.2
        info = np.iinfo(np_type)
        frame = np.clip(np.round(f), info.min + 1, info.max - 1).astype(np_type)
        write_geotiff(folder / f"S2_2023010{t + 1}_tile.tif", [frame], gdal_type=getattr(gdal, gdal_type))
        frames.append(frame)
    return np.stack(frames)[..., None].astype(np.float64)


@pytest.mark.parametrize("path, case, threshold", [
    ("in-memory", "+-1e6", 0.5),          # native steps, beyond int16 counts: stored per frame instead
    ("encode_tiled", "+-1e6", 0.5),
    ("in-memory folder", "int16 x 1", 0.003),  # a folder loaded with its type's scale factor: stored per frame
    ("in-memory folder", "int32 x 1", 0.3),
])
def test_corrections_beyond_int16_counts_are_kept_not_clipped(tmp_path, capsys, path, case, threshold):
    """Corrections far beyond 32767 whole steps, or beyond 65534 thresholds of a frame stored per frame, are kept
    to 1/32767 of the frame's largest, not clipped; the run says the bound they hold, and every value meets it."""
    from quorlib.encoder.compressor import QRVACompressor
    cube = _wide_folder(tmp_path / "wide", case)
    if path == "in-memory folder":
        enc = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
        enc.load_dataset_folder(str(tmp_path / "wide"), expected_bands=1, scale_factor=1.0)
        enc.prepare_training_data_optimized()
        enc.build_qrva_model(**SIZES)
        enc.fit(epochs=3, batch_size=4096, early_stop=False)
        enc.save_qrva(str(tmp_path / "c.qrva"), save_residuals=True, residual_threshold=threshold)
        out = tmp_path / "c-rectified.qrva"
    else:
        out = _corrected_run(path, tmp_path / "wide", tmp_path / "c.qrva", np.int32, 1.0, threshold)
    text = capsys.readouterr().out
    assert ("corrections beyond int16 counts, stored as perframe_int16" in text) == (case == "+-1e6")
    held = [float(x) for x in re.findall(r"Warning: corrections stored per frame hold values within ([^,]+), not ", text)]
    with quorlib.open(str(out)) as ds:
        err = np.abs(np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(3)]) - cube).max()
    assert held and threshold < err <= max(held)
    if case == "+-1e6":  # each frame's corrections are kept to half of 1/32767 of its largest, at most 2e6 / 65534
        assert err <= 2e6 / 65534
