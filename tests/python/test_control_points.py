"""GeoTIFFs georeferenced only by ground control points (as Sentinel-1 GRD products are delivered): the control
points are not read, so a folder of them gives frames without a CRS or transform, and every GeoTIFF path says so in
one Warning line naming gdalwarp; a folder that mixes them with files on a grid is refused in one line."""
import contextlib
import io

import numpy as np
import pytest
from osgeo import gdal, osr

import quorlib

gdal.UseExceptions()

H, W = 12, 16
GEOTRANSFORM = (500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0)
NAMES = ["S1_20230101_grd.tif", "S1_20230102_grd.tif"]
FAST = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=1.5, xy_features_per_level=2,
            t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
            spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1, disable_temporal=False, train_mode="native_cpu",
            train_dtype="float32", epochs=2, batch_size=1024, early_stop=False)
WARNING = "is georeferenced only by 4 ground control points, which are not read"


def utm33():
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    return srs.ExportToWkt()


def write(path, t, control_points):
    ds = gdal.GetDriverByName("GTiff").Create(str(path), W, H, 1, gdal.GDT_UInt16)
    if control_points:
        ds.SetGCPs([gdal.GCP(500000.0 + 30 * x, 4200000.0 - 30 * y, 0.0, x, y) for x, y in
                    ((0, 0), (W, 0), (0, H), (W, H))], utm33())
    else:
        ds.SetGeoTransform(GEOTRANSFORM)
        ds.SetProjection(utm33())
    ds.GetRasterBand(1).WriteArray(np.random.default_rng(t).integers(1000, 3000, (H, W)).astype(np.uint16))


def folder(root, control_points):
    """The folder of two frames, each georeferenced by control points (True) or a geotransform (False)."""
    root.mkdir()
    for t, (name, gcps) in enumerate(zip(NAMES, control_points)):
        write(root / name, t, gcps)
    ds = gdal.Open(str(root / NAMES[0]))  # GDAL's own reading: no geotransform where there are control points
    assert (ds.GetGCPCount() == 4 and ds.GetProjection() == "") == control_points[0]
    return root


def load_folder(root, out):
    from quorlib.encoder.compressor import QRVACompressor
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(root, expected_bands=1, scale_factor=1.0)


def tiled(root, out):
    from quorlib.tiled.encoder import encode_tiled
    encode_tiled(root, out, xy_tile_size=0, params_override=FAST, data_scale=1.0, bake_preview=False)
    with quorlib.open(str(out)) as ds:
        assert np.isfinite(np.asarray(ds.read(time=0), np.float64)).all()


def dry_run(root, out):
    from quorlib.encoder.auto_pipeline import auto_pipeline
    auto_pipeline(root, out, dry_run=True)


PATHS = {"load_dataset_folder": load_folder, "encode_tiled": tiled, "auto_pipeline --dry-run": dry_run}


@pytest.mark.parametrize("path", PATHS)
def test_a_folder_georeferenced_by_control_points_says_so_once(path, tmp_path, capsys):
    root = folder(tmp_path / "grd", (True, True))
    PATHS[path](root, tmp_path / "out.qrva")
    lines = [line for line in capsys.readouterr().out.splitlines() if WARNING in line]
    assert len(lines) == 1, lines
    assert f"'{root / NAMES[0]}'" in lines[0] and "gdalwarp" in lines[0]
    assert lines[0].startswith("Warning: " if path != "auto_pipeline --dry-run" else "  Note:    ")


# name: (frames by control points (True) or on a grid (False), the refusal's text)
MIXED = {
    "first by control points": ((True, False), "has the geotransform (500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0); "
                                               "the first frame is georeferenced only by 4 ground control points"),
    "second by control points": ((False, True), "is georeferenced only by 4 ground control points; the first frame "
                                                "has the geotransform (500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0)"),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("mixed", MIXED)
def test_a_folder_mixing_control_points_and_a_grid_is_refused(mixed, path, tmp_path):
    gcps, why = MIXED[mixed]
    root = folder(tmp_path / "mixed", gcps)
    with pytest.raises(ValueError) as e, contextlib.redirect_stdout(io.StringIO()) as out:
        PATHS[path](root, tmp_path / "out.qrva")
    assert why in str(e.value) and "gdalwarp" in str(e.value) and f"'{root / NAMES[1]}'" in str(e.value), e.value
    assert WARNING not in out.getvalue() or path == "auto_pipeline --dry-run"
