"""Files beside a GeoTIFF that GDAL takes as its sidecars: a FIFO, a device or a folder in their place, or a mask
sidecar that is not a TIFF and names a FIFO or a device, hung every GeoTIFF loader in GDAL's open of the sidecar.
Every path that opens GeoTIFFs hands GDAL the raster's regular sibling files itself and takes a mask only from a
TIFF: each hostile sidecar beside the first file of a folder is run through every path in a child interpreter with
a watchdog, and the ordinary sidecars (a .msk TIFF, an .aux.xml with a nodata value or a CRS, a .tfw world file)
still read as GDAL reads them."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from osgeo import gdal, osr

from child_env import child_env
from raster_fixtures import GEOTRANSFORM, utm_wkt, write_tif

gdal.UseExceptions()

HANG = 120
T, H, W = 2, 12, 16
NAMES = [f"S2_2023010{t + 1}_scene.tif" for t in range(T)]
GRANULE = "HLS.S30.T10SEG.2023150T183919.v2.0"
FAST = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=3, xy_per_level_scale=1.5, xy_features_per_level=2,
            t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
            spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1, disable_temporal=False, train_mode="native_cpu",
            train_dtype="float32", epochs=2, batch_size=1024, early_stop=False)


def frame(t):
    return np.random.default_rng(40 + t).integers(1000, 3000, (H, W)).astype(np.uint16)


def write_scene(root, *, geotransform=GEOTRANSFORM, crs=None):
    root.mkdir(parents=True)
    for t, name in enumerate(NAMES):
        write_tif(root / name, [frame(t)], geotransform=geotransform, crs=utm_wkt(33) if crs is None else crs or None)
    return root


def mask_vrt(source, raw=False):
    """A .msk file as a VRT that GDAL takes as a per-dataset mask, its band read from `source`: a FIFO through a
    simple source, or a device as a raw band."""
    band = (f'<VRTRasterBand dataType="Byte" band="1" subClass="VRTRawRasterBand"><SourceFilename '
            f'relativeToVRT="0">{source}</SourceFilename><ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset>'
            f'<LineOffset>{W}</LineOffset></VRTRasterBand>' if raw else
            f'<VRTRasterBand dataType="Byte" band="1"><SimpleSource><SourceFilename relativeToVRT="0">{source}'
            f'</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand>')
    return (f'<VRTDataset rasterXSize="{W}" rasterYSize="{H}"><Metadata><MDI key="INTERNAL_MASK_FLAGS_1">2</MDI>'
            f'</Metadata>{band}</VRTDataset>')


# Each writer puts its sidecar beside the raster `name` of `folder`.
def fifo(extension, of_stem=False):
    def write(folder, name):
        os.mkfifo(folder / ((name[:-len(".tif")] if of_stem else name) + extension))
    return write


def vrt_mask(raw):
    def write(folder, name):
        if raw:
            source = "/dev/zero"
        else:
            source = folder / "mask_source.fifo"
            os.mkfifo(source)
        (folder / f"{name}.msk").write_text(mask_vrt(source, raw))
    return write


def overview_file_fifo(folder, name):
    """An .aux.xml naming a FIFO as the raster's overview file (GDAL opens it when overviews are asked for)."""
    os.mkfifo(folder / "overviews.fifo")
    (folder / f"{name}.aux.xml").write_text(
        f'<PAMDataset><Metadata domain="OVERVIEWS"><MDI key="OVERVIEW_FILE">{folder / "overviews.fifo"}</MDI>'
        '</Metadata></PAMDataset>')


def symlink_to_fifo(folder, name):
    os.mkfifo(folder / "elsewhere.fifo")
    os.symlink(folder / "elsewhere.fifo", folder / f"{name}.msk")


def write_mask(folder, name, t=0):
    """A per-dataset mask that GDAL writes beside the raster `name` (GDAL_TIFF_INTERNAL_MASK=NO): a .msk TIFF."""
    gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", "NO")
    try:
        ds = gdal.Open(str(folder / name))
        ds.CreateMaskBand(gdal.GMF_PER_DATASET)
        invalid = np.zeros((ds.RasterYSize, ds.RasterXSize), bool)
        invalid[:3 + t, :] = invalid[:, :2] = True
        ds.GetRasterBand(1).GetMaskBand().WriteArray(np.where(invalid, 0, 255).astype(np.uint8))
        ds = None
    finally:
        gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", None)


def beside_a_tiff_mask(extension):
    """A FIFO named as a sidecar of the raster's .msk TIFF, which GDAL opens without the sibling list."""
    def write(folder, name):
        write_mask(folder, name)
        os.mkfifo(folder / (name + extension))
    return write


def folder_msk(folder, name):
    (folder / f"{name}.msk").mkdir()


# name: (writer of the sidecar beside the first file, the text of the refusal, or None where it is no sidecar)
HOSTILE = {
    "fifo .msk": (fifo(".msk"), None),
    "fifo .MSK": (fifo(".MSK"), None),
    "fifo .aux.xml": (fifo(".aux.xml"), None),
    "fifo .tfw": (fifo(".tfw", of_stem=True), None),
    "fifo .ovr": (fifo(".ovr"), None),
    "fifo .RPB": (fifo(".RPB", of_stem=True), None),
    "fifo .IMD": (fifo(".IMD", of_stem=True), None),
    "fifo _RPC.TXT": (fifo("_RPC.TXT", of_stem=True), None),
    "symlink .msk to a fifo": (symlink_to_fifo, None),
    "folder .msk": (folder_msk, None),
    ".aux.xml naming a fifo as overview file": (overview_file_fifo, None),
    "fifo .msk.aux.xml beside a .msk TIFF": (beside_a_tiff_mask(".msk.aux.xml"), "is not a regular file: GDAL "
                                             "looks the mask's own sidecars up in the folder"),
    "fifo world file of a .msk TIFF": (beside_a_tiff_mask(".mkw"), "is not a regular file: GDAL looks the mask's "
                                       "own sidecars up in the folder"),
    "vrt .msk naming a fifo": (vrt_mask(False), "is not a TIFF but a file of GDAL's VRT driver"),
    "vrt .msk naming /dev/zero as a raw band": (vrt_mask(True), "is not a TIFF but a file of GDAL's VRT driver"),
}

# Each path's child program: it prints "values" and the values it read with its nodata flags (as lists), "done"
# when it read none it can compare, or the refusal's type and text.
PATHS = {
    "load_dataset_folder": """
        from quorlib.encoder.compressor import QRVACompressor
        vol, mask = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu").load_dataset_folder(
            ROOT, expected_bands=1, scale_factor=1.0)
        print("values", json.dumps([np.asarray(vol, np.float64)[..., 0].tolist(), np.asarray(mask, bool).tolist()]))
    """,
    "slab reader": """
        from quorlib.encoder.sources import open_source
        from quorlib.tiled import encoder as te
        src = open_source(ROOT)
        with contextlib.redirect_stdout(io.StringIO()):
            slab, mask = te._read_chunk_volume(src, 0, src.T, 0, src.H, 0, src.W, (1.0,), None, dtype=np.float32)
        print("values", json.dumps([np.asarray(slab, np.float64)[..., 0].tolist(), np.asarray(mask, bool).tolist()]))
    """,
    "probe": """
        from quorlib.encoder.data_probe import probe
        with contextlib.redirect_stdout(io.StringIO()):
            probe(ROOT)
        print("done")
    """,
    "granules": """
        from quorlib.encoder import granule_reader as g
        from quorlib.tiled import encoder as te
        src = g.GranuleReaderTileSource(ROOT)
        with contextlib.redirect_stdout(io.StringIO()):
            te._read_chunk_volume(src, 0, src.T, 0, 8, 0, 8, (1.0,) * src.C, None, dtype=np.float32)
        print("done")
    """,
    "encode_tiled": """
        from quorlib.tiled import encoder as te
        with contextlib.redirect_stdout(io.StringIO()):
            te.encode_tiled(ROOT, OUT, xy_tile_size=16, overlap=0, data_scale=1.0, params_override=FAST,
                            bake_preview=False)
        import quorlib
        with quorlib.open(OUT) as ds:
            assert np.isfinite(np.asarray(ds.read(time=0), np.float64)).all()
        print("done")
    """,
    "compress": """
        from quorlib.encoder.auto_pipeline import compress
        from quorlib.encoder.config import QRVAConfig
        train = dict({k: v for k, v in FAST.items() if k not in ("xy_hash_size", "train_mode") and
                      not k.startswith(("xy_", "t_"))}, mode="native_cpu", importance_sampling=False)
        with contextlib.redirect_stdout(io.StringIO()):
            compress(QRVAConfig.from_dict({
                "paths": {"input_path": ROOT, "output_model": OUT}, "data": dict(data_scale=[1.0]),
                "train": train, "output": {"bake_preview": False},
                "tiled": {"enabled": True, "xy_tile_size": 16, "overlap": 0}}))
        print("done")
    """,
}
CLI = "quorlib auto_pipeline DIR OUT --dry-run"


def run_path(path, root, out, **variables):
    """Runs `path` on the folder in a child; returns (its refusal line or None, the values it read with NaN at its
    gaps and nodata pixels, or None)."""
    if path == CLI:
        command = [sys.executable, "-m", "quorlib", "auto_pipeline", str(root), str(out), "--dry-run"]
    else:
        program = textwrap.dedent("""
            import contextlib, io, json, sys
            import numpy as np
            ROOT, OUT, FAST = sys.argv[1], sys.argv[2], eval(sys.argv[3])
            try:
        """) + textwrap.indent(textwrap.dedent(PATHS[path]), "    ") + textwrap.dedent("""
            except (ValueError, OSError) as e:
                print("refused", type(e).__name__ + ": " + str(e))
        """)
        command = [sys.executable, "-c", program, str(root), str(out), repr(FAST)]
    try:
        done = subprocess.run(command, env=child_env(**variables), capture_output=True, text=True, timeout=HANG)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{path} hung")
    if path == CLI:
        if done.returncode != 0:
            return done.stderr.strip().splitlines()[-1], None
        assert "Auto-estimated params" in done.stdout, done.stdout
        return None, None
    assert done.returncode == 0, done.stderr
    last = done.stdout.strip().splitlines()[-1]
    if last.startswith("refused "):
        return last[len("refused "):], None
    if last.startswith("values "):
        values, nodata = (np.array(v) for v in json.loads(last[len("values "):]))
        return None, np.where(nodata, np.nan, values)
    assert last == "done", done.stdout
    return None, None


@pytest.mark.parametrize("path", [*PATHS, CLI])
@pytest.mark.parametrize("sidecar", HOSTILE)
def test_a_hostile_sidecar_beside_a_geotiff_hangs_no_path(sidecar, path, tmp_path):
    """The FIFO, link to a FIFO, folder and overview file named in the .aux.xml are no sidecars: every path reads the
    frames' values as GDAL reads the files alone. A .msk that is a VRT, which GDAL would take as the mask and
    whose source is a FIFO or a device, is refused in one line naming it."""
    write, refusal = HOSTILE[sidecar]
    if path == "granules":
        from raster_fixtures import write_granule
        root = tmp_path / "T10SEG"
        first = write_granule(root / GRANULE, 1)
        name = f"{GRANULE}.B02.tif"
        write(first, name)
    else:
        root = write_scene(tmp_path / "scene")
        name = NAMES[0]
        write(root, name)
    refused, values = run_path(path, root, tmp_path / "out.qrva")
    if refusal:
        assert refused is not None and refusal in refused and f"{name}.msk" in refused, refused
        assert len(refused.splitlines()) == 1
        return
    assert refused is None, refused
    if values is not None:
        np.testing.assert_array_equal(values, np.stack([frame(t) for t in range(T)]).astype(np.float64))


@pytest.mark.parametrize("setting", ["FALSE", "TRUE", "EMPTY_DIR"])
@pytest.mark.parametrize("sidecar", ["fifo .msk", "fifo .aux.xml"])
def test_gdals_folder_listing_setting_does_not_bring_the_fifo_back(sidecar, setting, tmp_path):
    """GDAL_DISABLE_READDIR_ON_OPEN makes GDAL look sidecars up by name instead of listing the folder; the sibling
    list it is handed holds either way."""
    root = write_scene(tmp_path / "scene")
    HOSTILE[sidecar][0](root, NAMES[0])
    refused, values = run_path("load_dataset_folder", root, tmp_path / "out.qrva",
                               GDAL_DISABLE_READDIR_ON_OPEN=setting)
    assert refused is None, refused
    np.testing.assert_array_equal(values, np.stack([frame(t) for t in range(T)]).astype(np.float64))


def test_gdal_reads_no_aux_xml_that_is_not_in_the_sibling_list(tmp_path):
    """GDAL reads a raster's .aux.xml only when the sibling list it is handed names it: the list is what keeps a
    FIFO in its place from being opened (here a regular .aux.xml that declares a nodata value, left out of the
    list, is not read; named in it, it is)."""
    root = write_scene(tmp_path / "scene")
    (root / f"{NAMES[0]}.aux.xml").write_text(
        '<PAMDataset><PAMRasterBand band="1"><NoDataValue>7</NoDataValue></PAMRasterBand></PAMDataset>')
    path = str(root / NAMES[0])
    left_out = gdal.OpenEx(path, gdal.OF_RASTER, ["GTiff"], sibling_files=[NAMES[0]])
    named = gdal.OpenEx(path, gdal.OF_RASTER, ["GTiff"], sibling_files=[NAMES[0], f"{NAMES[0]}.aux.xml"])
    assert left_out.GetRasterBand(1).GetNoDataValue() is None
    assert named.GetRasterBand(1).GetNoDataValue() == 7


# ------------------------------------------------------------------ ordinary sidecars, read as GDAL reads them

def tiff_mask(capitals):
    """A mask GDAL writes beside the file, its name's extension in capitals or not."""
    def write(root, t):
        write_mask(root, NAMES[t], t)
        if capitals:
            os.rename(root / f"{NAMES[t]}.msk", root / f"{NAMES[t]}.MSK")
    return write


def aux_nodata(root, t):
    (root / f"{NAMES[t]}.aux.xml").write_text(
        f'<PAMDataset><PAMRasterBand band="1"><NoDataValue>{int(frame(t)[4, 5])}</NoDataValue></PAMRasterBand>'
        '</PAMDataset>')


def aux_crs(root, t):
    (root / f"{NAMES[t]}.aux.xml").write_text(f"<PAMDataset><SRS>{utm_wkt(33)}</SRS></PAMDataset>")


def world_file(root, t):
    c, a, b, f, d, e = GEOTRANSFORM
    # A world file names the centre of the upper left pixel.
    (root / f"{NAMES[t][:-len('.tif')]}.tfw").write_text("\n".join(map(repr, [a, d, b, e, c + a / 2, f + e / 2])))


# name: (writer of a file's sidecar, keyword arguments of the scene: files without a geotransform or a CRS where
# the sidecar gives them)
ORDINARY = {
    ".msk TIFF": (tiff_mask(False), {}),
    ".MSK TIFF": (tiff_mask(True), {}),
    ".aux.xml with a nodata value": (aux_nodata, {}),
    ".aux.xml with a CRS": (aux_crs, {"crs": ""}),
    ".tfw world file": (world_file, {"geotransform": None}),
}


@pytest.mark.parametrize("sidecar", ORDINARY)
def test_ordinary_sidecars_read_as_gdal_reads_them(sidecar, tmp_path):
    """Each file's sidecar gives what GDAL's own open of the file reads from it: its mask and nodata value as gaps
    (load_dataset_folder and the slab reader), its CRS and transform (the folder's source)."""
    from quorlib.encoder.sources import open_source
    write, scene = ORDINARY[sidecar]
    root = write_scene(tmp_path / "scene", **scene)
    for t in range(T):
        write(root, t)
    want = []
    for name in NAMES:
        ds = gdal.Open(str(root / name))
        band = ds.GetRasterBand(1)
        want.append(np.where(band.GetMaskBand().ReadAsArray() == 0, np.nan, band.ReadAsArray().astype(np.float64)))
    want = np.stack(want)
    assert np.isnan(want).any() == (sidecar in (".msk TIFF", ".MSK TIFF", ".aux.xml with a nodata value"))
    for path in ("load_dataset_folder", "slab reader"):
        refused, got = run_path(path, root, tmp_path / "out.qrva")
        assert refused is None, refused
        np.testing.assert_array_equal(got, want, err_msg=path)
    ds = gdal.Open(str(root / NAMES[0]))
    src = open_source(root)
    c, a, b, f, d, e = ds.GetGeoTransform()
    assert tuple(src.transform)[:6] == pytest.approx((a, b, c, d, e, f))
    assert osr.SpatialReference(wkt=ds.GetProjection()).IsSame(osr.SpatialReference(wkt=src.crs)), src.crs
