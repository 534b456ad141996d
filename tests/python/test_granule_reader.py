"""The granule source: product tables, granule ids, completeness, the walk and its filters, and window reads
of a synthetic granule tree written with GDAL."""
import os
from datetime import datetime

import numpy as np
import pytest
from osgeo import gdal

from quorlib.encoder import granule_reader as g
from quorlib.encoder.sources import DataSource, open_source
from raster_fixtures import GRID, GEOTRANSFORM, L30_ASSETS, S30_ASSETS, stored_value, write_granule, write_tif

S_A = "HLS.S30.T10SEG.2023150T183919.v2.0"
L_A = "HLS.L30.T10SEG.2023150T183919.v2.0"   # same second as S_A: L30 first
L_B = "HLS.L30.T10SEG.2023160T120000.v2.0"
S_C = "HLS.S30.T10SEG.2024010T100000"         # no version: the id ends after the time
INCOMPLETE = "HLS.S30.T10SEG.2023155T000000.v2.0"
OTHER_TILE = "HLS.L30.T11ABC.2022100T000000.v2.0"


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("granules")
    tile = root / "T10SEG"
    write_granule(tile / S_A, 1)
    write_granule(tile / "deeper" / L_A, 0)
    write_granule(tile / L_B, 0)
    write_granule(tile / S_C, 1)
    write_granule(tile / INCOMPLETE, 1, fmask=False)
    write_granule(tile / "HLS.S30.notanid" / "HLS.S30.also-not", 1)   # names that are no ids, at any depth
    write_granule(root / "T11ABC" / OTHER_TILE, 0)
    return root


@pytest.fixture(scope="module")
def source(tree):
    return g.GranuleReaderTileSource(tree / "T10SEG")


# --- tables and ids -------------------------------------------------------------------------------------------

def test_tables():
    assert [b.name for b in g.GRANULE_READER_BANDS] == g.CANONICAL_BAND_NAMES
    assert g.L30_BAND_NAMES == g.CANONICAL_BAND_NAMES[:6] and g.S30_BAND_NAMES == g.CANONICAL_BAND_NAMES
    assert all(b.unit == "1" for b in g.GRANULE_READER_BANDS)
    assert g.GRANULE_READER_BANDS[3] == g.GranuleReaderBand("nir_narrow", "nir", "B05", "B8A", 865.0)
    assert list(g._source_assets("s30_asset").values()) == S30_ASSETS
    assert list(g._source_assets("l30_asset").values()) == L30_ASSETS
    l30, s30 = g.GRANULE_READER_SENSORS
    assert (l30.id, l30.name, l30.product, s30.instrument) == (0, "L30", "HLS.L30", "MSI")
    assert l30.bands is not g.L30_BAND_NAMES and l30.bands == g.L30_BAND_NAMES
    assert (g.GRANULE_READER_FILL, g.GRANULE_READER_SCALE, g.FMASK_INVALID_BITS) == (-9999, 0.0001, 15)
    assert g.GRANULE_RE.match(S_A) and not g.GRANULE_RE.match(S_A.lower())


@pytest.mark.parametrize("name, expected", [
    (S_A, (1, "T10SEG", datetime(2023, 5, 30, 18, 39, 19))),
    ("HLS.L30.T10SEG.2023001T000000", (0, "T10SEG", datetime(2023, 1, 1))),
    (f"/data/x/{S_A}/{S_A}.Fmask.tif", (1, "T10SEG", datetime(2023, 5, 30, 18, 39, 19))),
    ("HLS.L30.T10SEG.2023366T000000", (0, "T10SEG", datetime(2024, 1, 1))),   # day 366 of a 365-day year
    ("HLS.L30.T10SEG.2024366T235959", (0, "T10SEG", datetime(2024, 12, 31, 23, 59, 59))),
])
def test_parse_granule_id(name, expected):
    assert g.parse_granule_reader_granule_id(name) == expected


@pytest.mark.parametrize("name, message", [
    ("hls.S30.T10SEG.2023150T183919", "not an HLS granule id: hls.S30.T10SEG.2023150T183919"),
    ("HLS.S30.T10sEG.2023150T183919", "not an HLS granule id: "),
    ("HLS.S30.T10SEG.2023150T1839190", "not an HLS granule id: "),
    ("HLS.S30.T10SEG.2023150T183919v", "not an HLS granule id: "),
    ("/a/b/HLS.X30.T10SEG.2023150T183919", "not an HLS granule id: /a/b/HLS.X30.T10SEG.2023150T183919"),
    ("HLS.S30.T10SEG.2023000T000000", "does not match format"),
    ("HLS.S30.T10SEG.2023367T000000", "does not match format"),
    ("HLS.S30.T10SEG.2023100T240000", "does not match format"),
])
def test_parse_granule_id_errors(name, message):
    with pytest.raises(ValueError, match=message.replace(".", r"\.")):
        g.parse_granule_reader_granule_id(name)


@pytest.mark.parametrize("sensor, expected", [(1, [True] * 10), (0, [True] * 6 + [False] * 4),
                                              (1.7, [True] * 10)])
def test_channel_availability(sensor, expected):
    assert g.channel_availability(sensor).tolist() == expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda: g.channel_availability(2), ValueError, "^unknown HLS sensor_id=2$"),
    (lambda: g.channel_availability("1"), TypeError, "sensor_id"),
    (lambda: g.parse_granule_reader_granule_id(3), TypeError, "name"),
    (lambda: g._source_assets("name"), ValueError, "l30_asset"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


# --- completeness and assets ----------------------------------------------------------------------------------

@pytest.mark.parametrize("sensor, kwargs, complete", [
    (1, {}, True),
    (1, {"fmask": False}, False),
    (1, {"small_asset": "B12"}, False),
    (0, {}, True),                                    # L30 needs no red-edge or B08 file
    (0, {"assets": L30_ASSETS + ["B8A", "B11"]}, True),
    (1, {"assets": L30_ASSETS}, False),
])
def test_granule_complete(tmp_path, sensor, kwargs, complete):
    folder = write_granule(tmp_path / S_A, sensor, **kwargs)
    assert g._granule_complete(folder, sensor) is complete


def test_completeness_size_threshold(tmp_path):
    folder = write_granule(tmp_path / L_A, 0)
    target = folder / f"{L_A}.B07.tif"
    for size, complete in [(50000, True), (49999, False)]:
        with open(target, "r+b") as f:
            f.truncate(size)
        assert g._granule_complete(folder, 0) is complete


def test_asset_path(tmp_path):
    folder = write_granule(tmp_path / L_A, 0, small_asset="B02")
    assert g._asset_path(folder, "B02") == folder / f"{L_A}.B02.tif"
    with pytest.raises(FileNotFoundError, match=f"^B08 not found in {folder}$"):
        g._asset_path(folder, "B08")


# --- the walk -------------------------------------------------------------------------------------------------

def frames_of(records):
    return [(r["dir"].name, r["sensor_id"]) for r in records]


@pytest.mark.parametrize("year, start, end, expected", [
    (None, None, None, [L_A, S_A, L_B, S_C]),
    (2023, None, None, [L_A, S_A, L_B]),
    (None, datetime(2023, 5, 30, 18, 39, 19), datetime(2023, 6, 9, 12), [L_A, S_A, L_B]),   # bounds inclusive
    (None, datetime(2023, 5, 30, 18, 39, 20), None, [L_B, S_C]),
    (2023.0, None, datetime(2023, 5, 30, 18, 39, 18), []),
])
def test_scan_filters(tree, year, start, end, expected):
    found = g.GranuleReaderTileSource._scan_granules(tree / "T10SEG", year, start, end)
    assert [d for d, _ in frames_of(found)] == expected
    if found:
        assert list(found[0]) == ["dir", "sensor_id", "tile", "acquired"]


def test_walk_skips_linked_folders(tree, tmp_path):
    os.symlink(tree / "T10SEG", tmp_path / "link")
    assert g.GranuleReaderTileSource._scan_granules(tmp_path, None) == []
    assert g.GranuleReaderTileSource._scan_granules(tmp_path / "missing", None) == []


# --- the source -----------------------------------------------------------------------------------------------

def test_source_members(source, tree):
    assert isinstance(source, DataSource)
    assert (source.T, source.H, source.W, source.C) == (4, GRID, GRID, 10)
    assert source.sensor_ids == [0, 1, 0, 1]
    assert source.dates[0] == source.dates[1] == datetime(2023, 5, 30, 18, 39, 19)
    assert (source.name, source.keep_channel_nan, source.nodata, source.dtype) == ("granule_reader", True, None,
                                                                                   "int16")
    assert source.tile == "T10SEG" and source.root == tree / "T10SEG"
    assert source.transform == [30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0]
    assert "UTM" in source.crs or "PROJCS" in source.crs
    assert source.scales == [0.0001] * 10 and source.band_names == g.CANONICAL_BAND_NAMES
    assert [s.name for s in source.sensors] == ["L30", "S30"]
    assert (source._row0, source._col0, source._window) == (0, 0, None)
    source.close()
    source.close()


def test_open_source_granule_mode(tree):
    s = open_source(tree / "T10SEG", dataset_mode="granule_reader")
    assert isinstance(s, g.GranuleReaderTileSource) and s.T == 4


@pytest.mark.parametrize("t, sensor", [(0, 0), (1, 1)])
def test_read_window_values(source, t, sensor):
    w = source.read_window(t, 0, 3, 0, 9)
    assert w.shape == (3, 9, 10) and w.dtype == np.float32
    assets = S30_ASSETS if sensor else L30_ASSETS
    expected = np.full(10, np.nan, np.float32)
    for c, asset in enumerate(assets):
        expected[c] = np.float32(stored_value(asset, sensor)) * np.float32(0.0001)
    np.testing.assert_array_equal(w[2, 5], expected)              # a plain pixel
    np.testing.assert_array_equal(w[0, 0, :len(assets)], 1.0)     # stored 10000 -> 1.0
    assert np.isnan(w[0, 1, 1]) and not np.isnan(w[0, 1, [0, 2]]).any()   # -9999 without own nodata
    assert np.isnan(w[0, 2, 2]) and not np.isnan(w[0, 2, [0, 1]]).any()   # the raster's own nodata
    masked = [np.isnan(w[1, c]).all() for c in range(9)]
    assert masked == [True, True, False, True, False, False, False, True, True]   # 1, 255, 16, 8, 32.., 2, 4
    if not sensor:
        assert np.isnan(w[..., 6:]).all()
    assert source.read_window(t, 0, 3, 0, 9) is not w


def test_read_window_index_error(source):
    with pytest.raises(IndexError):
        source.read_window(4, 0, 1, 0, 1)


@pytest.mark.parametrize("r0, r1, c0, c1", [
    (0, GRID + 1, 0, 1), (2, 2, 0, 1), (0, 1, -1, 1), (0, 1, 3, 2),
    (0, 10**12, 0, 10**12),   # refused before anything is allocated
])
def test_read_window_outside_the_grid(source, r0, r1, c0, c1):
    with pytest.raises(ValueError, match=rf"^window rows {r0}:{r1}, columns {c0}:{c1} outside the {GRID}x{GRID} grid$"):
        source.read_window(0, r0, r1, c0, c1)


@pytest.mark.parametrize("window, message", [
    ((0, GRID, 0, GRID), None),
    ((0, GRID + 1, 0, GRID), f"spatial_window (0, {GRID + 1}, 0, {GRID}) outside {GRID}x{GRID}"),
    ((5, 5, 0, 10), f"spatial_window (5, 5, 0, 10) outside {GRID}x{GRID}"),
    ((1, 2, 3), "spatial_window must be [row0, row1, col0, col1]"),
])
def test_spatial_window_checks(tree, window, message):
    if message is None:
        s = g.GranuleReaderTileSource(tree / "T10SEG", spatial_window=list(window))
        assert s.transform == [30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0] and s._window == window
    else:
        with pytest.raises(ValueError) as err:
            g.GranuleReaderTileSource(tree / "T10SEG", spatial_window=window)
        assert str(err.value) == message


def test_length_check_comes_before_the_scan(tmp_path):
    with pytest.raises(ValueError, match=r"must be \[row0"):
        g.GranuleReaderTileSource(tmp_path / "missing", spatial_window=(1, 2, 3))


def test_shifted_window(tree, source):
    s = g.GranuleReaderTileSource(tree / "T10SEG", spatial_window=(1, 4, 100, 110))
    assert (s.H, s.W, s._row0, s._col0) == (3, 10, 1, 100)
    assert s.transform == [30.0, 0.0, 500000.0 + 100 * 30.0, 0.0, -30.0, 4200000.0 - 1 * 30.0]
    np.testing.assert_array_equal(s.read_window(1, 0, 3, 0, 10), source.read_window(1, 1, 4, 100, 110))


@pytest.mark.parametrize("sub, kwargs, exc, message", [
    ("T10SEG/" + INCOMPLETE, {}, FileNotFoundError, "no HLS L30/S30 granules under {root}"),
    ("missing", {}, FileNotFoundError, "no HLS L30/S30 granules under {root}"),
    (".", {}, ValueError, "GranuleReaderTileSource requires one MGRS tile, found ['T10SEG', 'T11ABC']"),
    (".", {"year": 2022}, None, None),
])
def test_construction_errors(tree, sub, kwargs, exc, message):
    root = tree / sub
    if exc is None:
        assert g.GranuleReaderTileSource(root, **kwargs).tile == "T11ABC"
        return
    with pytest.raises(exc) as err:
        g.GranuleReaderTileSource(root, **kwargs)
    assert str(err.value) == message.format(root=root)


def test_asset_off_the_reference_grid(tmp_path):
    folder = write_granule(tmp_path / "T" / L_A, 0)
    data = np.zeros((GRID, GRID), np.int16)
    shifted = (GEOTRANSFORM[0] + 30.0,) + GEOTRANSFORM[1:]
    write_tif(folder / f"{L_A}.B05.tif", [data], geotransform=shifted)
    s = g.GranuleReaderTileSource(tmp_path / "T")
    with pytest.raises(ValueError, match=f"{L_A}.B05.tif"):
        s.read_window(0, 0, 1, 0, 1)


def test_removed_asset_at_read_time(tmp_path):
    folder = write_granule(tmp_path / "T" / L_A, 0)
    s = g.GranuleReaderTileSource(tmp_path / "T")
    (folder / f"{L_A}.Fmask.tif").unlink()
    with pytest.raises(FileNotFoundError, match="^Fmask not found in "):
        s.read_window(0, 0, 1, 0, 1)


def test_uninitialised_instance_raises():
    obj = g.GranuleReaderTileSource.__new__(g.GranuleReaderTileSource)
    with pytest.raises(TypeError):
        obj.read_window(0, 0, 1, 0, 1)


# --- what a read counts, each cause in its own line -----------------------------------------------------------

COUNTED = 24  # the window counted: rows and columns 0..23


def masked_granule(folder, sensor_id, seed):
    """A granule whose assets declare the fill value -9999 and carry an internal mask band (GDAL's per-dataset
    mask): fill values and masked values at pixels drawn apart for each asset, some pixels both; Fmask marks a
    cloud at pixels of row 3 and the fill at (5, 5); every asset holds the fill at (6, 6), which is then a pixel
    without an observed band."""
    from raster_fixtures import utm_wkt
    rng = np.random.default_rng(seed)
    folder.mkdir(parents=True, exist_ok=True)
    for asset in S30_ASSETS if sensor_id == 1 else L30_ASSETS:
        data = rng.integers(100, 9000, (GRID, GRID)).astype(np.int16)
        data[rng.random((GRID, GRID)) < 0.05] = -9999
        data[6, 6] = -9999
        invalid = rng.random((GRID, GRID)) < 0.08
        path = write_tif(folder / f"{folder.name}.{asset}.tif", [data], crs=utm_wkt(), nodata=-9999)
        gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", "YES")
        try:
            ds = gdal.Open(str(path), gdal.GA_Update)
            ds.CreateMaskBand(gdal.GMF_PER_DATASET)
            ds.GetRasterBand(1).GetMaskBand().WriteArray(np.where(invalid, 0, 255).astype(np.uint8))
            ds = None
        finally:
            gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", None)
    fmask = np.zeros((GRID, GRID), np.uint8)
    fmask[3, 2:12] = 2       # cloud
    fmask[5, 5] = 255        # fill
    write_tif(folder / f"{folder.name}.Fmask.tif", [fmask], crs=utm_wkt())


def gdal_counts(root):
    """What GDAL reads of the counted window of each granule below `root`: the values at valid pixels that the
    assets' mask bands mark invalid, those equal to the fill value (unmasked), and the values of the channels each
    frame's product lacks. A valid pixel is one Fmask passes with a value some asset observes."""
    masked = fill = absent = 0
    for folder in sorted(root.iterdir()):
        sensor = 1 if ".S30." in folder.name else 0
        win = (0, 0, COUNTED, COUNTED)
        fm = gdal.Open(str(folder / f"{folder.name}.Fmask.tif")).ReadAsArray(*win).astype(np.int64)
        passes = ((fm & 15) == 0) & (fm != 255)
        bands_masked, bands_fill = [], []
        for asset in S30_ASSETS if sensor else L30_ASSETS:
            ds = gdal.Open(str(folder / f"{folder.name}.{asset}.tif"))
            band = ds.GetRasterBand(1)
            assert band.GetMaskFlags() == gdal.GMF_PER_DATASET
            is_masked = band.GetMaskBand().ReadAsArray(*win) == 0
            bands_masked.append(is_masked)
            bands_fill.append((band.ReadAsArray(*win) == band.GetNoDataValue()) & ~is_masked)
        m, f = np.stack(bands_masked), np.stack(bands_fill)
        valid = passes & ~(m | f).all(axis=0)
        masked += int(m[:, valid].sum())
        fill += int(f[:, valid].sum())
        absent += int(valid.sum()) * (10 - m.shape[0])
    return masked, fill, absent


def test_a_read_counts_masked_fill_and_absent_values_each_in_its_own_line(tmp_path, capsys):
    """An L30 and an S30 granule with mask bands and fill values: the values the mask bands mark invalid, the fill
    values and the values of the four channels L30 lacks are each counted by their own line, as GDAL reads them."""
    from quorlib.tiled import encoder as te
    root = tmp_path / "T10SEG"
    masked_granule(root / L_A, 0, 1)
    masked_granule(root / S_C, 1, 2)
    source = g.GranuleReaderTileSource(root)
    assert source.sensor_ids == [0, 1]
    assert source._absent_bands(0) == [False] * 6 + [True] * 4 and source._absent_bands(1) == [False] * 10
    assert source._read_window_mask(0, 0, 2, 0, 2).shape == (2, 2, 10)
    masked, fill, absent = gdal_counts(root)
    assert masked > 0 and fill > 0 and absent > 0
    capsys.readouterr()
    te._read_chunk_volume(source, 0, 2, 0, COUNTED, 0, COUNTED, (1.0,) * 10, (0.0, 1.0), dtype=np.float32)
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("Warning")]
    assert lines == [
        f"Warning: {fill} value(s) equal to their band's nodata value are gaps of their band, left out of training.",
        f"Warning: {masked} value(s) that their file's mask band marks invalid are gaps of their band, left out of "
        "training.",
        f"Warning: {absent} value(s) of channels that their frame's product lacks are gaps of their band, left out "
        "of training.",
    ]
