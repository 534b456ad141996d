"""QRVADatasetLoader on folders of dated GeoTIFFs written with GDAL, and the whole front of the
native encoder on them: load, prepare, build the model."""

import subprocess
import sys
from datetime import datetime

import numpy as np
import pytest
from osgeo import gdal

from child_env import child_env
from encoder_fixtures import write_geotiff
from quorlib.encoder.compressor import QRVACompressor
from quorlib.encoder.loaders import QRVADatasetLoader

DATES = ["20240301", "20240105", "20240601"]  # written out of order


@pytest.fixture
def frames():
    rng = np.random.default_rng(11)
    return {d: [rng.integers(0, 250, (6, 5)).astype(np.uint16) for _ in range(2)] for d in DATES}


@pytest.fixture
def folder(tmp_path, frames):
    for d, bands in frames.items():
        bands[0][0, 0] = 255  # nodata of band 1
        write_geotiff(tmp_path / f"S2_{d}_tile.tif", bands, nodata=255, descriptions=["red", "nir"])
    (tmp_path / "readme.tif").write_bytes(b"")  # no date: skipped
    (tmp_path / "notes.txt").write_text("x")
    return tmp_path


def test_load_folder_standard(folder, frames, capsys):
    vol, mask, meta = QRVADatasetLoader(dtype=np.float32).load_folder(
        folder, expected_bands=2, scale_factor=0.5, global_start_date=datetime(2024, 1, 1),
        global_end_date="2025-01-01")
    out = capsys.readouterr().out
    assert "Warning: 1 GeoTIFF file(s) without a date in the name were skipped.\n" in out
    assert ">>> Loaded 3 frame(s) of 6 x 5 pixels, 2 band(s) <<<\n" in out
    assert vol.shape == (3, 6, 5, 2) and vol.dtype == np.float32 and mask.shape == (3, 6, 5) and mask.dtype == bool
    ordered = sorted(DATES)
    for t, d in enumerate(ordered):
        stack = np.stack(frames[d], axis=-1).astype(np.float64) * 0.5
        stack[0, 0, 0] = np.nan  # band 1 at its nodata value: a gap of that band only
        np.testing.assert_array_equal(vol[t], stack.astype(np.float32))
    assert not mask.any()  # the pixel keeps its observed second band
    assert ("Warning: 3 value(s) equal to their band's nodata value are gaps of their band, left out of "
            "training.\n") in out
    assert meta["timestamps"] == ["2024-01-05 10:30:00", "2024-03-01 10:30:00", "2024-06-01 10:30:00"]
    span = (datetime(2025, 1, 1) - datetime(2024, 1, 1)).total_seconds()
    assert meta["t_norms"] == pytest.approx([(datetime(2024, int(d[4:6]), int(d[6:]), 10, 30)
                                              - datetime(2024, 1, 1)).total_seconds() / span for d in ordered])
    assert meta["n_bands"] == 2 and (meta["height"], meta["width"]) == (6, 5)
    assert meta["transform"] == meta["trans_matrix"] == [30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0]
    assert meta["bounds"] == [500000.0, 4600000.0 - 180.0, 500150.0, 4600000.0]
    assert meta["band_names"] == ["red", "nir"] and meta["dtype"] == "uint16" and meta["nodata"] == 255.0
    assert meta["scale_factor"] == 0.5


def test_load_folder_options(folder, frames, capsys):
    loader = QRVADatasetLoader(dtype=np.float16)
    vol, mask, meta = loader.load_folder(folder, scale_factor=1.0, valid_range=(10, 200))
    assert vol.shape == (3, 6, 5, 1) and vol.dtype == np.float16
    first = frames[sorted(DATES)[0]][0]
    np.testing.assert_array_equal(mask[0], (first < 10) | (first > 200))
    assert meta["band_names"] == ["red"] and meta["valid_range"] == (10.0, 200.0)
    # Out-of-range dates clamp with the date library's warning.
    capsys.readouterr()
    loader.load_folder(folder, scale_factor=1.0, global_start_date=datetime(2024, 2, 1))
    assert "Warning: Date 2024-01-05 10:30:00 is out of global bounds. Clamping.\n" in capsys.readouterr().out

    _, _, meta99 = QRVADatasetLoader().load_folder(folder, scale_factor=1.0, p99_removal=True)
    assert len(meta99["p99_values"]) == 1

    big, _, _ = loader.load_folder(folder, scale_factor=1000.0)
    assert big.dtype == np.float32 and "exceed the float16 range" in capsys.readouterr().out


@pytest.mark.parametrize("call, error, match", [
    (lambda l, f: l.load_folder(f, expected_bands=3), ValueError, "has 2 band"),
    (lambda l, f: l.load_folder(f / "missing"), FileNotFoundError, "No such folder"),
    (lambda l, f: l.load_folder(f, valid_range=(5, 1)), ValueError, "valid_range minimum must not exceed"),
    (lambda l, f: l.load_folder(f, expected_bands=0), ValueError, "expected_bands"),
    (lambda l, f: l.load_folder_Velmira_LAI_FPAR(f, tile_name="tile"), FileNotFoundError, "No dated GeoTIFF"),
])
def test_load_folder_errors(folder, call, error, match):
    with pytest.raises(error, match=match):
        call(QRVADatasetLoader(), folder)


def test_velmira_layouts(tmp_path):
    rng = np.random.default_rng(2)
    (tmp_path / "2020").mkdir()
    (tmp_path / "2021").mkdir()
    for year in (2020, 2021):
        for md in ("0101", "0111"):
            for product in ("LAI", "FPAR"):
                if year == 2021 and md == "0111" and product == "FPAR":
                    continue
                write_geotiff(tmp_path / str(year) / f"VELMIRA_{product}_T31UFQ_{year}{md}.tif",
                              [rng.integers(0, 100, (3, 4)).astype(np.uint8)], gdal_type=gdal.GDT_Byte)
    write_geotiff(tmp_path / "2020" / "VELMIRA_LAI_T32ABC_20200101.tif", [np.zeros((3, 4), np.uint8)],
                  gdal_type=gdal.GDT_Byte)
    loader = QRVADatasetLoader()
    years = dict(global_start_date=datetime(2020, 1, 1), global_end_date=datetime(2022, 1, 1))
    # Files of one date are frames of one time, which are never merged.
    with pytest.raises(ValueError, match="frames are never merged.*VELMIRA_FPAR_T31UFQ_20200101.tif"):
        loader.load_folder_Velmira(tmp_path, scale_factor=0.1, **years)

    vol, mask, meta = loader.load_folder_Velmira_LAI_FPAR(tmp_path, tile_name="t31ufq", scale_factor=0.1, **years)
    assert vol.shape == (3, 3, 4, 2) and meta["band_names"] == ["LAI", "FPAR"]
    assert meta["timestamps"][0].startswith("2020-01-01") and meta["product"] == "velmira_lai_fpar"
    lai = gdal.Open(str(tmp_path / "2020" / "VELMIRA_LAI_T31UFQ_20200101.tif")).ReadAsArray()
    fpar = gdal.Open(str(tmp_path / "2020" / "VELMIRA_FPAR_T31UFQ_20200101.tif")).ReadAsArray()
    np.testing.assert_array_equal(vol[0, ..., 0], (lai * 0.1).astype(np.float32))
    np.testing.assert_array_equal(vol[0, ..., 1], (fpar * 0.1).astype(np.float32))
    vol, _, meta = loader.load_folder_Velmira_LAI_FPAR(tmp_path, tile_name="T31UFQ", year_range=(2021, 2021), **years)
    assert vol.shape[0] == 1 and meta["timestamps"] == ["2021-01-01 10:30:00"]

    for f in [*tmp_path.glob("*/VELMIRA_FPAR_*.tif"), tmp_path / "2020" / "VELMIRA_LAI_T32ABC_20200101.tif"]:
        f.unlink()
    vol, mask, meta = loader.load_folder_Velmira(tmp_path, scale_factor=0.1, **years)
    assert vol.shape == (4, 3, 4, 1) and meta["product"] == "velmira"  # every dated file is a frame


SIZES = dict(xy_hash_size=12, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=2.0, xy_features_per_level=2,
             t_hash_size=10, t_base_resolution=2, t_n_levels=2, t_per_level_scale=2.0, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1)


def test_folder_to_model(folder, capsys):
    c = QRVACompressor("float16", "2024-01-01", "2025-01-01", "native_cpu")
    vol, mask = c.load_dataset_folder(folder, expected_bands=2, scale_factor=0.5)
    assert vol is c.volume and c.meta_info["scale_factor"] == 0.5
    assert c.trans_matrix == [30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0]
    c.prepare_training_data_optimized(block_size=(2, 2))
    assert c.cpu_values.shape == (3 * 3 * 3, 8) and c.cpu_values.dtype == np.float16
    assert c.meta_info["padded_shape"] == [3, 6, 6, 2]
    assert c.cpu_mask.all()  # every block keeps a valid pixel
    assert c._native_pixel_mask[0]  # its first band is a gap, its second observed
    model = c.build_qrva_model(**SIZES, block_size=(2, 2))
    assert model.output_dim == 8 and c.config["n_bands"] == 2
    rows = np.concatenate([c.xyz_cache, np.full((9, 1), c.time_lut[1], np.float32)], axis=1)
    pred = model.forward(rows)
    assert pred.shape == (9, 8) and np.isfinite(pred).all()
    assert "Ready for Native Training." in capsys.readouterr().out


_CACHE_PROBE = """
import sys
from osgeo import gdal
from quorlib.encoder.loaders import QRVADatasetLoader
QRVADatasetLoader().load_folder(sys.argv[1], expected_bands=2)
print(gdal.GetCacheMax())
"""


@pytest.mark.parametrize("variables, expected", [
    ({"QUORLIB_MEMORY_BUDGET": str(160 << 20)}, 10 << 20),   # a sixteenth of the budget
    ({"QUORLIB_MEMORY_BUDGET": str(64 << 30)}, 64 << 20),    # never above 64 MiB
    ({"QUORLIB_MEMORY_BUDGET": str(160 << 20), "GDAL_CACHEMAX": "100"}, 100 << 20),  # the user's choice stays
])
def test_gdal_block_cache_held_to_the_budget(folder, variables, expected):
    # Set once per process, at the first GDAL use: each case is its own interpreter.
    env = child_env(**variables)
    if "GDAL_CACHEMAX" not in variables:
        env.pop("GDAL_CACHEMAX", None)
    out = subprocess.run([sys.executable, "-c", _CACHE_PROBE, str(folder)], env=env, capture_output=True, text=True,
                         check=True).stdout
    assert int(out.split()[-1]) == expected


@pytest.mark.parametrize("call, line", [
    (lambda f: QRVACompressor("float32", "2024-01-01", "2025-01-01", "native_cpu").load_dataset_folder(f),
     "Warning: reading 1 of the 2 bands of each file (expected_bands=1)."),
    (lambda f: QRVADatasetLoader().load_folder(f, expected_bands=1),
     "Warning: reading 1 of the 2 bands of each file (expected_bands=1)."),
    (lambda f: QRVADatasetLoader().load_folder(f, expected_bands=2), None),
])
def test_a_load_that_reads_fewer_bands_than_the_files_hold_says_so(call, line, folder, capsys):
    """The default reads one band of each file, as before; the line says how many the files hold."""
    vol = call(folder)[0]
    out = capsys.readouterr().out.splitlines()
    assert [x for x in out if "bands of each file" in x] == ([line] if line else [])
    assert vol.shape[-1] == (1 if line else 2)


@pytest.mark.parametrize("kw, expected, said", [
    ({}, 30.0, True),                      # the default 0.1, said
    ({"scale_factor": 1.0}, 300.0, False),  # what the line advises: the values as stored
    ({"scale_factor": 0.1}, 30.0, False),   # given: applied without a word
])
def test_a_folder_loaded_without_a_scale_factor_says_which_it_applies(tmp_path, capsys, kw, expected, said):
    """2 m temperature of 300 K loads as 30 under the default scale_factor: a line names the default and the
    argument that keeps the values."""
    for day in ("20230101", "20230201"):
        write_geotiff(tmp_path / f"t2m_{day}.tif", [np.full((4, 4), 300.0, np.float32)], gdal_type=gdal.GDT_Float32)
    capsys.readouterr()
    vol, _ = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu").load_dataset_folder(
        str(tmp_path), **kw)
    np.testing.assert_allclose(vol, expected, rtol=1e-6)
    notes = [x for x in capsys.readouterr().out.splitlines() if "scale_factor" in x]
    assert notes == (["Note: load_dataset_folder multiplies the values it loads by its default scale_factor=0.1 (a "
                      "value of 300 loads as 30); pass scale_factor=1.0 to load the values as stored."]
                     if said else [])


def _offset_band_folder(folder):
    """Two float32 frames of 50,000 +/- 5: float16's spacing there (32) is far coarser than the band's range."""
    folder.mkdir()
    y, x = np.mgrid[0:8, 0:8] / 8
    for t in range(2):
        write_geotiff(folder / f"sp_2023010{t + 1}.tif", [(50000 + 5 * np.sin(2 * np.pi * (x + y)) + t)
                                                          .astype(np.float32)], gdal_type=gdal.GDT_Float32)


def _float16_by_the_encoder(folder, out):
    QRVACompressor("float16", "2023-01-01", "2024-01-01", "native_cpu").load_dataset_folder(str(folder),
                                                                                              scale_factor=1.0)


def _float16_by_the_run(folder, out):
    from quorlib.tiled import encoder as te
    from test_tiled_encoder import FAST
    te.encode_tiled(folder, out, params_override=dict(FAST, train_dtype="float16"), data_scale=1.0,
                    bake_preview=False)


def _float16_config(folder, out):
    """estimate_config's configuration of the folder, asking for float16 and cut down to a quick run."""
    from quorlib.encoder import auto_pipeline as ap
    cfg = ap.estimate_config(folder, out)
    cfg.train_mode, cfg.train_dtype, cfg.save_residuals, cfg.bake_preview = "native_cpu", "float16", False, False
    cfg.epochs, cfg.batch_size, cfg.decoder_hidden, cfg.n_hidden_layers, cfg.early_stop = 1, 1024, 8, 1, False
    return ap, cfg


def _float16_by_a_configuration(folder, out):
    ap, cfg = _float16_config(folder, out)
    ap.compress(cfg)


def _float16_by_a_configuration_file(folder, out):
    ap, cfg = _float16_config(folder, out)
    path = out.parent / "run.yaml"
    cfg.to_yaml(path)
    ap.compress(str(path))


# Each entry point names what keeps float values on it, and nothing another entry point takes.
@pytest.mark.parametrize("ask, advice, not_there", [
    # QRVACompressor takes no configuration file and no params_override: its first argument is what works
    (_float16_by_the_encoder, 'create the encoder with train_dtype "float32", its first argument '
                              '(QRVACompressor("float32", ...))', ["params_override", "configuration"]),
    (_float16_by_the_run, 'pass train_dtype="float32" (or "auto") in params_override',
     ["QRVACompressor", "configuration"]),
    (_float16_by_a_configuration, 'set config.train_dtype = "float32" (or "auto") on the configuration before '
                                  'compress(config)', ["QRVACompressor", "params_override", "FILE.yaml"]),
    (_float16_by_a_configuration_file, 'set train_dtype: float32 (or auto) in the train section of the '
                                       'configuration file (quorlib compress -c FILE.yaml)',
     ["QRVACompressor", "params_override", "config.train_dtype"]),
])
def test_the_float16_rounding_warning_names_what_works_where_float16_was_asked_for(tmp_path, capsys, ask, advice,
                                                                                    not_there):
    _offset_band_folder(tmp_path / "in")
    capsys.readouterr()
    ask(tmp_path / "in", tmp_path / "out.qrva")
    lines = [x for x in capsys.readouterr().out.splitlines() if "more coarsely than their range needs" in x]
    assert len(lines) == 1
    assert advice in lines[0] and not any(other in lines[0] for other in not_there), lines[0]


# ------------------------------------------------------------ a declared scale and offset the run does not apply

SCALED_SIZES = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=1.5,
                    xy_features_per_level=2, t_hash_size=8, t_base_resolution=2, t_n_levels=2, t_per_level_scale=1.5,
                    t_features_per_level=2, spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1)


def scaled_folder(root, scaling):
    """Three dated uint16 frames of raw values 3,000-6,850 (reflectance 0.3-0.69 by their type), each band
    declaring `scaling` (scale, offset), or nothing."""
    folder = root / "scaled"
    folder.mkdir()
    y, x = np.mgrid[0:16, 0:16]
    for t in range(3):
        path = folder / f"S2_2024010{t + 1}_tile.tif"
        write_geotiff(path, [(3000 + 150 * x + 100 * y + 50 * t).astype(np.uint16)])
        if scaling is not None:
            ds = gdal.Open(str(path), gdal.GA_Update)
            ds.GetRasterBand(1).SetScale(scaling[0])
            ds.GetRasterBand(1).SetOffset(scaling[1])
            ds = None
    return folder


def run_scaled(path, folder, out):
    if path == "folder":
        QRVACompressor("float32", None, None, "native_cpu").load_dataset_folder(str(folder), expected_bands=1,
                                                                                 scale_factor=1e-4)
        return
    fast = dict(SCALED_SIZES, train_mode="native_cpu", train_dtype="float32", epochs=1, batch_size=512,
                early_stop=False)
    if path == "encode_tiled":  # data_scale by the type, as the planner chooses it
        from quorlib.tiled import encoder as te
        te.encode_tiled(folder, out, xy_tile_size=16, params_override=fast, bake_preview=False)
        return
    from quorlib.encoder.auto_pipeline import compress, estimate_config
    config = estimate_config(folder, out)
    assert config.data_scale == pytest.approx(1e-4)
    for key, value in fast.items():
        setattr(config, key, value)
    config.bake_preview = False
    compress(config)


@pytest.mark.parametrize("path", ["folder", "encode_tiled", "compress"])
@pytest.mark.parametrize("scaling,warned", [((2.75e-05, -0.2), True), ((1e-4, -0.2), True), ((1e-4, 0.0), False),
                                            (None, False)])
def test_a_declared_scale_and_offset_the_run_does_not_apply_is_named(tmp_path, capsys, path, scaling, warned):
    """Every path reads a uint16 GeoTIFF as stored × data_scale 0.0001 (its type's scale, or given); where a band
    declares another scale or an offset, one line names the file's, the data_scale used and how many bands
    declare theirs."""
    folder = scaled_folder(tmp_path, scaling)
    run_scaled(path, folder, tmp_path / "out.qrva")
    lines = [line for line in capsys.readouterr().out.splitlines() if "declares scale" in line]
    first = sorted(folder.glob("*.tif"))[0]
    assert lines == ([f"Warning: band 1 of {first} declares scale {scaling[0]!r} and offset {scaling[1]!r} (and 2 "
                      "more band(s) of the input declare their own), which the run does not apply: it reads the "
                      "stored values times data_scale 0.0001."] if warned else [])


@pytest.mark.parametrize("load", ["load_dataset_zarr", "load_dataset_zarr_streaming"])
@pytest.mark.parametrize("given,warned", [(None, False), (0.1, False), (0.5, True)])
def test_a_zarr_scale_factor_given_in_place_of_the_declared_one_is_named(tmp_path, capsys, load, given, warned):
    """A store's scale_factor and add_offset apply; a scale_factor given in place of the declared one is said, with
    both declared values and what the load applies."""
    from encoder_fixtures import days, write_zarr
    raw = np.full((2, 3, 4), 2800, np.int16)
    store = write_zarr(tmp_path / "t.zarr", raw, days(0, 1), [3, 2, 1], [1, 2, 3, 4],
                       var_attrs={"scale_factor": 0.1, "add_offset": 1.5})
    getattr(QRVACompressor("float32", None, None, "native_cpu"), load)(store, "t2m", scale_factor=given,
                                                                        valid_range=(0.0, 1000.0))
    lines = [line for line in capsys.readouterr().out.splitlines() if "declares scale_factor" in line]
    assert lines == (["Warning: the variable declares scale_factor 0.1 and add_offset 1.5; the load applies the "
                      "scale_factor given, 0.5, in place of the declared one: it reads the stored values times 0.5 "
                      "plus 1.5."] if warned else [])
