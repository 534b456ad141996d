"""Every path that reads GeoTIFFs reads them as GDAL does, with its mask: a table of small layouts written with GDAL
as real producers write them (a mask inside the file, a ".msk" mask beside it, a ".msk" file of a mask per band,
gdalwarp -dstalpha followed by gdal_translate -mask, an alpha band, a nodata value, no mask) is run through the
in-memory folder load, the slab reader over a folder source and over one file, encode_tiled, compress and the granule
source. The reference is GDAL's own read: a band's values, and its mask (band.GetMaskBand()) wherever GetMaskFlags()
names one that is not an alpha band's -- an alpha band stays a band of its own. The masked pixels are gaps of their
bands; where every band of a pixel is masked it is nodata, and a read-back shows it as such."""
import contextlib
import io

import numpy as np
import pytest
from osgeo import gdal

import quorlib
from quorlib.encoder.compressor import QRVACompressor
from quorlib.encoder.sources import open_source
from quorlib.tiled import encoder as te

gdal.UseExceptions()

T, H, W = 2, 12, 16
GEOTRANSFORM = (500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0)
YEAR = ("2023-01-01", "2024-01-01")
FAST = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=1.5, xy_features_per_level=2,
            t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
            spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1, disable_temporal=False, train_mode="native_cpu",
            train_dtype="float32", epochs=2, batch_size=1024, early_stop=False)
NOTE = "  Note:    The files carry a mask band (internal or .msk): the pixels it marks invalid are gaps of their bands."


def frame_data(t, bands):
    """Frame t's stored reflectances (bands, H, W) and its invalid pixels: a border that moves with t, as the edge
    of a warped scene does, and one pixel inside."""
    rng = np.random.default_rng(100 + t)
    data = rng.integers(1500, 4000, (bands, H, W)).astype(np.uint16)
    invalid = np.zeros((H, W), bool)
    invalid[:, :3 + t] = True
    invalid[:2 + t, :] = True
    invalid[7, 9] = True
    return data, invalid


@contextlib.contextmanager
def config_option(key, value):
    """GDAL's configuration option `key` set to `value` in this thread, for the block."""
    old = gdal.GetThreadLocalConfigOption(key, None)
    gdal.SetThreadLocalConfigOption(key, value)
    try:
        yield
    finally:
        gdal.SetThreadLocalConfigOption(key, old)


def create(path, data, extra_bands=0, options=()):
    h, w = data.shape[-2:]
    ds = gdal.GetDriverByName("GTiff").Create(str(path), w, h, len(data) + extra_bands, gdal.GDT_UInt16,
                                              list(options))
    ds.SetGeoTransform(GEOTRANSFORM)
    for b, values in enumerate(data):
        ds.GetRasterBand(b + 1).WriteArray(values)
    return ds


def with_mask(internal):
    def write(path, data, invalid):
        with config_option("GDAL_TIFF_INTERNAL_MASK", "YES" if internal else "NO"):
            ds = create(path, data)
            ds.CreateMaskBand(gdal.GMF_PER_DATASET)
            ds.GetRasterBand(1).GetMaskBand().WriteArray(np.where(invalid, 0, 255).astype(np.uint8))
            ds = None
        return invalid
    return write


def with_band_masks(last_only):
    """A ".msk" file beside the raster with a mask band of each band's own (GDAL_TIFF_INTERNAL_MASK=NO and
    band.CreateMaskBand(0), as GDAL writes no such masks inside the file): every band masks the invalid pixels and
    each but the last also a column of its own, so that the bands' masks differ. With last_only, the last band alone
    has a mask (the others none): no pixel is invalid in every band. A band's masked values hold 0, as a producer's
    fill."""
    def write(path, data, invalid):
        first = len(data) - 1 if last_only else 0
        columns = np.arange(invalid.shape[1])
        own = [invalid | (columns == 10 + b) if b < len(data) - 1 else invalid for b in range(len(data))]
        with config_option("GDAL_TIFF_INTERNAL_MASK", "NO"):
            ds = create(path, np.stack([np.where(own[b], 0, v) if b >= first else v for b, v in enumerate(data)]))
            for b in range(first, len(data)):
                band = ds.GetRasterBand(b + 1)
                band.CreateMaskBand(0)
                band.GetMaskBand().WriteArray(np.where(own[b], 0, 255).astype(np.uint8))
            ds = None
        return np.zeros_like(invalid) if last_only and len(data) > 1 else invalid
    return write


def with_alpha(path, data, invalid):
    ds = create(path, data, extra_bands=1, options=["ALPHA=YES"] if len(data) in (1, 3) else [])
    alpha = ds.GetRasterBand(len(data) + 1)
    alpha.SetColorInterpretation(gdal.GCI_AlphaBand)
    alpha.WriteArray(np.where(invalid, 0, 65535).astype(np.uint16))
    ds = None
    return invalid


def with_nodata(path, data, invalid):
    ds = create(path, np.where(invalid, 0, data))
    for b in range(len(data)):
        ds.GetRasterBand(b + 1).SetNoDataValue(0)
    ds = None
    return invalid


def unmasked(path, data, invalid):
    create(path, data)
    return invalid


def warped_then_masked(path, data, invalid):
    """gdalwarp -dstalpha onto a wider grid, then GDAL_TIFF_INTERNAL_MASK=YES gdal_translate -b 1 ... -mask <alpha>:
    the pixels outside the scene (its first 3 rows and 4 columns) become the internal mask's invalid pixels."""
    src = f"/vsimem/{path.name}.src.tif"
    ds = gdal.GetDriverByName("GTiff").Create(src, W - 4, H - 3, len(data), gdal.GDT_UInt16)
    ds.SetGeoTransform((GEOTRANSFORM[0] + 4 * 30.0, 30.0, 0.0, GEOTRANSFORM[3] - 3 * 30.0, 0.0, -30.0))
    for b, values in enumerate(data):
        ds.GetRasterBand(b + 1).WriteArray(values[3:, 4:])
    ds = None
    warped = f"/vsimem/{path.name}.warped.tif"
    gdal.Warp(warped, src, dstAlpha=True, resampleAlg="near", width=W, height=H,
              outputBounds=(GEOTRANSFORM[0], GEOTRANSFORM[3] - 30.0 * H, GEOTRANSFORM[0] + 30.0 * W, GEOTRANSFORM[3]))
    with config_option("GDAL_TIFF_INTERNAL_MASK", "YES"):
        gdal.Translate(str(path), warped, bandList=list(range(1, len(data) + 1)), maskBand=len(data) + 1)
    gdal.Unlink(src)
    gdal.Unlink(warped)
    invalid = np.zeros((H, W), bool)
    invalid[:3] = invalid[:, :4] = True
    return invalid


# name: (writer, data bands, whether GDAL's flags name a mask the reads apply)
LAYOUTS = {
    "internal mask": (with_mask(True), 2, True),
    ".msk mask beside the file": (with_mask(False), 2, True),
    "per-band .msk masks": (with_band_masks(False), 2, True),
    "per-band .msk masks (three bands)": (with_band_masks(False), 3, True),
    "a .msk mask of the last band only": (with_band_masks(True), 2, True),
    "gdalwarp -dstalpha, gdal_translate -mask": (warped_then_masked, 2, True),
    "alpha band (grey and alpha)": (with_alpha, 1, False),
    "alpha band (RGBA)": (with_alpha, 3, False),
    "nodata value": (with_nodata, 2, False),
    "no mask": (unmasked, 2, False),
}


def write_folder(root, layout):
    """The folder of the layout's frames, and the pixels (T, H, W) its writer made invalid."""
    writer, bands, _ = LAYOUTS[layout]
    root.mkdir(parents=True)
    invalid = [writer(root / f"S2_2023010{t + 1}_scene.tif", *frame_data(t, bands)) for t in range(T)]
    return root, np.stack(invalid)


def gdal_read(path):
    """GDAL's read of a file: its values (H, W, C) as float64 and its gaps (H, W, C), the pixels each band's mask
    marks invalid, except where that mask is an alpha band's."""
    ds = gdal.Open(str(path))
    values, gaps = [], []
    for b in range(1, ds.RasterCount + 1):
        band = ds.GetRasterBand(b)
        values.append(band.ReadAsArray().astype(np.float64))
        invalid = band.GetMaskBand().ReadAsArray() == 0
        gaps.append(invalid & (band.GetMaskFlags() & gdal.GMF_ALPHA == 0))
    return np.stack(values, -1), np.stack(gaps, -1)


def reference(files):
    reads = [gdal_read(f) for f in files]
    return np.stack([v for v, _ in reads]), np.stack([g for _, g in reads])


def folder_files(root):
    return sorted(root.glob("*.tif"))


def read_back(path, frames):
    with quorlib.open(str(path)) as ds:
        return np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(frames)])


def folder_load(root, bands, tmp_path):
    c = QRVACompressor("float32", *YEAR, "native_cpu")
    vol, mask = c.load_dataset_folder(root, expected_bands=bands, scale_factor=1.0)
    return folder_files(root), np.asarray(vol, np.float64), np.asarray(mask)


def slab_of(src, files):
    with contextlib.redirect_stdout(io.StringIO()):
        slab, mask = te._read_chunk_volume(src, 0, src.T, 0, H, 0, W, (1.0,) * src.C, None, dtype=np.float32)
    return files, np.asarray(slab, np.float64), np.asarray(mask)


def slab_reader_folder(root, bands, tmp_path):
    return slab_of(open_source(root), folder_files(root))


def slab_reader_one_file(root, bands, tmp_path):
    first = folder_files(root)[0]
    return slab_of(open_source(first), [first])


def encoded(run, root, tmp_path):
    out = tmp_path / "masked.qrva"
    with contextlib.redirect_stdout(io.StringIO()):
        run(out)
    got = read_back(out, T)
    return folder_files(root), got, np.isnan(got).all(-1)


def encode_tiled(root, bands, tmp_path):
    return encoded(lambda out: te.encode_tiled(root, out, xy_tile_size=W, overlap=0, data_scale=1.0,
                                               params_override=FAST, bake_preview=False), root, tmp_path)


def compress(root, bands, tmp_path):
    from quorlib.encoder.auto_pipeline import compress as run
    from quorlib.encoder.config import QRVAConfig
    train = dict({k: v for k, v in FAST.items() if k not in ("xy_hash_size", "train_mode") and
                  not k.startswith(("xy_", "t_"))}, mode="native_cpu", importance_sampling=False)
    return encoded(lambda out: run(QRVAConfig.from_dict({
        "paths": {"input_path": str(root), "output_model": str(out)}, "data": dict(data_scale=[1.0] * bands),
        "train": train, "output": {"bake_preview": False},
        "tiled": {"enabled": True, "xy_tile_size": W, "overlap": 0}})), root, tmp_path)


# name: (read, whether it reads back a trained field: its values are approximations, its gaps whole pixels)
PATHS = {
    "QRVACompressor.load_dataset_folder": (folder_load, False),
    "slab reader over the folder source": (slab_reader_folder, False),
    "slab reader over one GeoTIFF": (slab_reader_one_file, False),
    "encode_tiled": (encode_tiled, True),
    "compress": (compress, True),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_geotiff_path_reads_the_values_and_gaps_gdal_reads(layout, path, tmp_path):
    _, bands, masked = LAYOUTS[layout]
    root, invalid = write_folder(tmp_path / "scene", layout)
    read, trained = PATHS[path]
    files, got, nodata = read(root, bands + (1 if layout.startswith("alpha") else 0), tmp_path)
    want, gaps = reference(files)
    if masked or layout == "nodata value":  # the layout's invalid pixels, as GDAL sees them
        np.testing.assert_array_equal(gaps.all(-1), invalid[:len(files)])
    else:
        assert not gaps.any()
    np.testing.assert_array_equal(nodata, gaps.all(-1))
    if trained:
        assert np.isfinite(got[~nodata]).all()
        return
    assert np.isnan(got[gaps & ~nodata[..., None]]).all()
    observed = ~gaps & ~nodata[..., None]
    np.testing.assert_array_equal(got[observed], want[observed])


@pytest.mark.parametrize("layout", [".msk mask beside the file", "per-band .msk masks"])
def test_a_sources_window_mask_is_gdals_mask_of_that_window(layout, tmp_path):
    root, _ = write_folder(tmp_path / "scene", layout)
    src = open_source(root)
    assert src._has_mask
    _, gaps = reference(folder_files(root))
    np.testing.assert_array_equal(src._read_window_mask(1, 2, 9, 3, 11), gaps[1, 2:9, 3:11])
    plain = open_source(write_folder(tmp_path / "plain", "no mask")[0])
    assert not plain._has_mask and plain._read_window_mask(0, 0, H, 0, W) is None
    with pytest.raises(ValueError):
        src._read_window_mask(0, 0, H + 1, 0, W)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_the_plan_report_says_whether_the_folder_has_a_mask(layout, tmp_path, capsys):
    from quorlib.encoder import auto_pipeline as ap
    root, _ = write_folder(tmp_path / "scene", layout)
    ap.estimate_config(root, tmp_path / "o.qrva")
    assert (NOTE in capsys.readouterr().out.splitlines()) == LAYOUTS[layout][2]


@pytest.mark.parametrize("layout", ["gdalwarp -dstalpha, gdal_translate -mask", "per-band .msk masks"])
@pytest.mark.parametrize("how", ["probe of the folder", "probe of its source"])
def test_the_probe_samples_only_the_values_gdal_leaves_valid(how, layout, tmp_path):
    """The warped scene holds 0 outside its footprint, where its mask band marks it invalid, and a band of a mask
    of its own holds 0 where that mask marks it invalid: the probe's sample (from which the planner decides the value
    scaling) never sees those zeros, and its notes say the folder has a mask."""
    from quorlib.encoder.data_probe import probe
    from quorlib.encoder.sources import source_to_probe
    root, invalid = write_folder(tmp_path / "scene", layout)
    want, gaps = reference(folder_files(root))
    assert (want[invalid] == 0).all() and gaps[invalid].all() and (want[gaps] == 0).all()
    result = probe(root) if how == "probe of the folder" else source_to_probe(open_source(root), root)
    assert result.sampled_min == want[~gaps].min() and result.sampled_max == want[~gaps].max()
    assert NOTE.split("Note:    ")[1] in result.notes


def stop_after_first_chunk(monkeypatch, root, out, **kw):
    """encode_tiled(root, out, **kw) stopped as an interrupted run is, once it staged its first chunk."""
    real, trained = te._train_chunk, []

    def interrupted(*a, **k):
        if trained:
            raise RuntimeError("interrupted")
        trained.append(1)
        return real(*a, **k)
    with monkeypatch.context() as m:
        m.setattr(te, "_train_chunk", interrupted)
        with contextlib.redirect_stdout(io.StringIO()), pytest.raises(RuntimeError, match="interrupted"):
            te.encode_tiled(root, out, **kw)


@pytest.mark.parametrize("per_band", [False, True], ids=["a mask of the file", "a mask of each band"])
def test_a_run_staged_before_its_files_gained_a_mask_is_not_resumed(per_band, tmp_path, monkeypatch):
    """A .msk file written beside the frames (the frames themselves untouched) changes what the slabs read: the
    blobs staged before are refused by name, never reused."""
    root, _ = write_folder(tmp_path / "scene", "no mask")
    out = tmp_path / "scene.qrva"
    kw = dict(xy_tile_size=8, overlap=0, data_scale=1.0, params_override=FAST, bake_preview=False)
    stop_after_first_chunk(monkeypatch, root, out, **kw)
    stamps = [f.stat().st_mtime_ns for f in folder_files(root)]
    for t in range(T):
        with config_option("GDAL_TIFF_INTERNAL_MASK", "NO"):
            ds = gdal.Open(str(root / f"S2_2023010{t + 1}_scene.tif"))  # read-only: the mask goes to a .msk file
            for band in [ds.GetRasterBand(b + 1) for b in range(2)] if per_band else [ds]:
                band.CreateMaskBand(0 if per_band else gdal.GMF_PER_DATASET)
            for b in range(2 if per_band else 1):
                ds.GetRasterBand(b + 1).GetMaskBand().WriteArray(
                    np.where(frame_data(t, 2)[1], 0, 255).astype(np.uint8))
            ds = None
    assert len(list(root.glob("*.msk"))) == T and [f.stat().st_mtime_ns for f in folder_files(root)] == stamps
    refused = r"other settings \(source\.masked differ\)"
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError, match=refused):
        te.encode_tiled(root, out, **kw)


# ------------------------------------------------------------------ granules

GRANULE_LAYOUTS = ["internal mask", ".msk mask beside the file", "per-band .msk masks", "alpha band (grey and alpha)",
                   "nodata value", "no mask"]


def write_granules(root, layout):
    """Two Sentinel-2 granules whose band assets are written in the layout (each asset's first band holds uint16
    stored values, its invalid pixels those of frame_data in the corner the test reads), and whose Fmask marks
    nothing."""
    from quorlib.encoder import granule_reader as g
    from raster_fixtures import GRID, utm_wkt, write_tif
    writer = LAYOUTS[layout][0]
    assets = list(g._source_assets("s30_asset").values())
    files = []
    for t in range(T):
        name = f"HLS.S30.T10SEG.202300{t + 1}T100000.v2.0"
        folder = root / "T10SEG" / name
        folder.mkdir(parents=True)
        _, invalid = frame_data(t, 1)
        big = np.zeros((GRID, GRID), bool)
        big[:H, :W] = invalid
        for c, asset in enumerate(assets):
            data = np.full((1, GRID, GRID), 2000 + 100 * c + 10 * t, np.uint16)
            path = folder / f"{name}.{asset}.tif"
            writer(path, data, big)
            files.append(path)
        write_tif(folder / f"{name}.Fmask.tif", [np.zeros((GRID, GRID), np.uint8)], crs=utm_wkt())
    return g.GranuleReaderTileSource(root / "T10SEG"), files, assets


@pytest.mark.parametrize("layout", GRANULE_LAYOUTS)
def test_the_granule_source_reads_each_assets_values_and_gaps_as_gdal_does(layout, tmp_path):
    granules, files, assets = write_granules(tmp_path, layout)
    _, got, nodata = slab_of(granules, None)
    per_frame = len(assets)
    for t in range(T):
        for c in range(per_frame):
            values, gaps = gdal_read(files[t * per_frame + c])
            values, gaps = values[:H, :W, 0] * 1e-4, gaps[:H, :W, 0]
            np.testing.assert_array_equal(np.isnan(got[t, ..., c]), gaps | nodata[t], err_msg=f"{t} {c}")
            np.testing.assert_allclose(got[t, ..., c][~gaps], values[~gaps], rtol=1e-6)
    invalid = np.stack([frame_data(t, 1)[1] for t in range(T)])
    np.testing.assert_array_equal(nodata, invalid if LAYOUTS[layout][2] or layout == "nodata value" else False)


# ------------------------------------------------------------------ a mask of one file of a frame

def lai_fpar_pair(root):
    """LAI and FPAR files of one tile and two dates; the LAI files carry an internal mask, the FPAR files none."""
    root.mkdir()
    invalid = []
    for t in range(T):
        data, hole = frame_data(t, 2)
        with_mask(True)(root / f"VELMIRA_LAI_T31UFQ_2023010{t + 1}.tif", data[:1], hole)
        unmasked(root / f"VELMIRA_FPAR_T31UFQ_2023010{t + 1}.tif", data[1:], hole)
        invalid.append(hole)
    files = [[root / f"VELMIRA_{p}_T31UFQ_2023010{t + 1}.tif" for p in ("LAI", "FPAR")] for t in range(T)]
    return files, np.stack(invalid)


def pair_folder_load(root):
    from quorlib.encoder.loaders import QRVADatasetLoader
    vol, mask, _ = QRVADatasetLoader(dtype=np.float32).load_folder_Velmira_LAI_FPAR(
        root, tile_name="T31UFQ", scale_factor=1.0, global_start_date=YEAR[0], global_end_date=YEAR[1])
    return vol, mask


def pair_slab_reader(root):
    src = open_source(root, dataset_mode="velmira_lai_fpar")
    slab, mask = te._read_chunk_volume(src, 0, T, 0, H, 0, W, (1.0, 1.0), None, dtype=np.float32)
    return slab, mask


@pytest.mark.parametrize("read", [pair_folder_load, pair_slab_reader], ids=["folder load", "slab reader"])
def test_a_mask_of_one_file_of_a_frame_makes_gaps_of_that_files_band_only(read, tmp_path, capsys):
    """The masked pixels of the LAI files are gaps of LAI: the pixels stay valid by their FPAR value, and the
    run's line counts the masked values, apart from the values equal to a declared nodata value."""
    files, invalid = lai_fpar_pair(tmp_path / "pair")
    capsys.readouterr()
    got, nodata = read(tmp_path / "pair")
    lines = [line for line in capsys.readouterr().out.splitlines()
             if line.startswith("Warning: ") and "Date" not in line]
    want = np.stack([np.concatenate([gdal_read(f)[0] for f in frame], -1) for frame in files])
    gaps = np.stack([np.concatenate([gdal_read(f)[1] for f in frame], -1) for frame in files])
    np.testing.assert_array_equal(gaps[..., 0], invalid)
    assert not gaps[..., 1].any() and not nodata.any()
    np.testing.assert_array_equal(np.isnan(got), gaps)
    np.testing.assert_array_equal(got[~gaps], want[~gaps])
    assert lines == [f"Warning: {invalid.sum()} value(s) that their file's mask band marks invalid are gaps of their "
                     "band, left out of training."]


def test_a_resumed_run_over_masked_files_prints_the_lines_of_an_uninterrupted_one(tmp_path, monkeypatch):
    """The masked values a staged chunk counted are kept with its blob: a run stopped after its first chunk and run
    again prints the mask band's line with the count of a run that trained every chunk."""
    lai_fpar_pair(tmp_path / "pair")
    kw = dict(xy_tile_size=8, overlap=0, data_scale=1.0, params_override=FAST, bake_preview=False,
              dataset_mode="velmira_lai_fpar")

    def warnings(out):
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            te.encode_tiled(tmp_path / "pair", out, **kw)
        return [line for line in printed.getvalue().splitlines() if line.startswith("Warning: ")]

    whole = warnings(tmp_path / "whole.qrva")
    assert any("mask band marks invalid" in line for line in whole), whole
    stop_after_first_chunk(monkeypatch, tmp_path / "pair", tmp_path / "resumed.qrva", **kw)
    assert warnings(tmp_path / "resumed.qrva") == whole
