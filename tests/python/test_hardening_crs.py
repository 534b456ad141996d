"""CRS texts from hostile files: a container's meta.json, a staged frame series' metadata.json and a collection
file may name a FIFO, an ordinary file or a process's environment through the text itself, a PROJ +init= or grid
parameter or a WKT parameter file. Each is refused with a ValueError naming the text before GDAL or PROJ sees it;
every call runs in a child interpreter with a time limit, since the old failure was a hang, in a working folder
whose FIFOs bear the names PROJ would look a null grid up under."""

import ast
import json
import os
import subprocess
import sys
import textwrap
import zipfile

import numpy as np
import pytest

from child_env import child_env
from osgeo import osr
from raster_fixtures import utm_wkt, write_tif

HANG = 60

# PROJ's built-in null grid is "null" (an "@" before it marks it optional); any other spelling is a file that PROJ
# looks up in its data folders and then in the working folder.
NULL_SPELLINGS = ("null", "@null", "NULL", "@NULL", "Null", "nULL")
# Names that hostile grid lists give beside the null grid.
GRID_FIFOS = ("fifo",)
WEB_MERCATOR = "+proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 +k=1 +units=m +nadgrids=@null +wktext"


def esri_wkt(code):
    """The EPSG definition `code` as ESRI's WKT, which writes a compound CRS as two elements side by side."""
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(code)
    return srs.ExportToWkt(["FORMAT=WKT1_ESRI"])


ESRI_UTM32_NN2000 = esri_wkt(5972)  # ETRS89 / UTM zone 32N + NN2000 height
ESRI_UTM32 = ESRI_UTM32_NN2000[:ESRI_UTM32_NN2000.index(",VERTCS[")]


@pytest.fixture(scope="module")
def null_fifos(tmp_path_factory):
    """The working folder of every child: a FIFO for each spelling of the null grid and for the grids of the hostile
    grid lists, so that a child that looks one of them up blocks."""
    folder = tmp_path_factory.mktemp("null_fifos")
    for name in NULL_SPELLINGS + GRID_FIFOS:
        os.mkfifo(folder / name)
    return folder


def run_child(code, cwd):
    try:
        r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(), capture_output=True,
                           text=True, timeout=HANG, cwd=cwd)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung")
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


@pytest.fixture(scope="module")
def fifo(tmp_path_factory):
    path = tmp_path_factory.mktemp("fifo") / "crs.fifo"
    os.mkfifo(path)
    return str(path)


@pytest.fixture(scope="module")
def crs_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("crsfile") / "crs.txt"
    path.write_text("+proj=longlat +datum=WGS84 +no_defs")
    return str(path)


def bound_projjson(method, parameters=""):
    """A PROJJSON BoundCRS whose transformation method is named `method` (escapes in it kept as written), with the
    parameters given (JSON text of the list's items)."""
    geog = ('{"type":"GeographicCRS","name":"WGS 84","datum":{"type":"GeodeticReferenceFrame","name":"d",'
            '"ellipsoid":{"name":"s","semi_major_axis":6378137,"inverse_flattening":298.257223563}},'
            '"coordinate_system":{"subtype":"ellipsoidal","axis":['
            '{"name":"lat","abbreviation":"lat","direction":"north","unit":"degree"},'
            '{"name":"lon","abbreviation":"lon","direction":"east","unit":"degree"}]}}')
    return ('{"type":"BoundCRS","source_crs":' + geog + ',"target_crs":' + geog +
            ',"transformation":{"name":"t","method":{"name":"' + method + '"},"parameters":[' + parameters +
            ']}}')


# (name, text builder from the FIFO's and the ordinary file's paths, the reason the message gives)
HOSTILE = [
    ("fifo path", lambda fifo, f: fifo, "names a path"),
    ("ordinary file", lambda fifo, f: f, "names a path"),
    ("init fifo", lambda fifo, f: f"+init={fifo}:1", "'init=' parameter"),
    ("nadgrids fifo", lambda fifo, f: f"+proj=longlat +datum=WGS84 +nadgrids=@{fifo}", "'nadgrids=' parameter"),
    ("nadgrids null in capitals", lambda fifo, f: WEB_MERCATOR.replace("@null", "@NULL"), "'nadgrids=' parameter"),
    ("esri compound with a grid dataset", lambda fifo, f: (
        ESRI_UTM32 + f',VERTCS["h",VDATUM["v"],PARAMETER["Dataset_{fifo}",0.0],UNIT["Meter",1.0]]'),
     "names a grid file"),
    ("geoidgrids environ", lambda fifo, f: "+proj=longlat +datum=WGS84 +geoidgrids=/proc/self/environ",
     "'geoidgrids=' parameter"),
    ("wkt parameter file", lambda fifo, f: (
        'BOUNDCRS[SOURCECRS[GEOGCRS["x",DATUM["d",ELLIPSOID["s",6378137,298.25]],CS[ellipsoidal,2],'
        'AXIS["lat",north],AXIS["lon",east],ANGLEUNIT["degree",0.0174532925199433]]],'
        'TARGETCRS[GEOGCRS["WGS 84",DATUM["WGS 84",ELLIPSOID["WGS 84",6378137,298.257223563]],CS[ellipsoidal,2],'
        'AXIS["lat",north],AXIS["lon",east],ANGLEUNIT["degree",0.0174532925199433]]],'
        f'ABRIDGEDTRANSFORMATION["t",METHOD["NTv2"],PARAMETERFILE["Latitude and longitude difference file","{fifo}"]]]'),
     "PARAMETERFILE element"),
    ("projjson escaped init", lambda fifo, f: bound_projjson(
        "PROJ-based operation method: +proj\\u003dpipeline +step +init\\u003d" + fifo + ":1"),
     "PROJ-based operation method embeds"),
    ("projjson escaped grids", lambda fifo, f: bound_projjson(
        "PROJ-based operation method: +proj\\u003dpipeline +step +proj\\u003dhgridshift +grids\\u003d" + fifo),
     "'grids=' parameter"),
    ("wkt quoted init", lambda fifo, f: (
        'BOUNDCRS[SOURCECRS[GEOGCRS["x",DATUM["d",ELLIPSOID["s",6378137,298.25]],CS[ellipsoidal,2],'
        'AXIS["lat",north],AXIS["lon",east],ANGLEUNIT["degree",0.0174532925199433]]],'
        'TARGETCRS[GEOGCRS["WGS 84",DATUM["WGS 84",ELLIPSOID["WGS 84",6378137,298.257223563]],CS[ellipsoidal,2],'
        'AXIS["lat",north],AXIS["lon",east],ANGLEUNIT["degree",0.0174532925199433]]],'
        f'ABRIDGEDTRANSFORMATION["t",METHOD["PROJ-based operation method: +proj=pipeline +step +init=""{fifo}:1"""]]]'),
     "PROJ-based operation method embeds"),
]

def file_parameter(name, value):
    return json.dumps({"name": name, "value": value})


WKT_BOUND = ('BOUNDCRS[SOURCECRS[GEOGCRS["x",DATUM["d",ELLIPSOID["s",6378137,298.25]],CS[ellipsoidal,2],'
             'AXIS["lat",north],AXIS["lon",east],ANGLEUNIT["degree",0.0174532925199433]]],'
             'TARGETCRS[GEOGCRS["WGS 84",DATUM["World Geodetic System 1984",ELLIPSOID["WGS 84",6378137,298.257223563]],'
             'CS[ellipsoidal,2],AXIS["lat",north],AXIS["lon",east],ANGLEUNIT["degree",0.0174532925199433]]],'
             'ABRIDGEDTRANSFORMATION["t",METHOD["NTv2"],{}]]')

# File parameters of transformations, which PROJ opens as named (a relative name in its data folders and the
# working folder); WKT that PROJ reads past the first element of.
HOSTILE += [
    ("projjson ntv2 fifo", lambda fifo, f: bound_projjson(
        "NTv2", file_parameter("Latitude and longitude difference file", fifo)),
     "parameter 'Latitude and longitude difference file' has a text value"),
    ("projjson geoid dev zero", lambda fifo, f: bound_projjson(
        "Geographic3D to GravityRelatedHeight (gtx)", file_parameter("Geoid (height correction) model file",
                                                                     "/dev/zero")),
     "has a text value"),
    ("projjson velocity dev stdin", lambda fifo, f: bound_projjson(
        "Point motion by grid (Canada NTv2_Vel)", file_parameter("Point motion velocity grid file", "/dev/stdin")),
     "has a text value"),
    ("wkt parameter with text value", lambda fifo, f: WKT_BOUND.format(
        f'PARAMETER["Latitude and longitude difference file","{fifo}"]'), "has a text value"),
    ("wkt trailing text", lambda fifo, f: WKT_BOUND.format(
        f'PARAMETERFILE["Latitude and longitude difference file","{fifo}"]') + "]", "does not read as WKT"),
]
# Grid lists that PROJ reads with the blanks around their commas removed ("@null,fifo"): a FIFO of that name sits in
# the working folder, and the absolute path is the FIFO itself.
WKT_PROJ_METHOD = ('BOUNDCRS[SOURCECRS[GEOGCRS["x",DATUM["d",ELLIPSOID["s",6378137,298.25]],CS[ellipsoidal,2],'
                   'AXIS["lat",north],AXIS["lon",east],ANGLEUNIT["degree",0.0174532925199433]]],'
                   'TARGETCRS[GEOGCRS["WGS 84",DATUM["WGS 84",ELLIPSOID["WGS 84",6378137,298.257223563]],'
                   'CS[ellipsoidal,2],AXIS["lat",north],AXIS["lon",east],ANGLEUNIT["degree",0.0174532925199433]]],'
                   'ABRIDGEDTRANSFORMATION["t",METHOD["PROJ-based operation method: {}"]]]')
HOSTILE += [
    ("grid list blank comma", lambda fifo, f: "+proj=longlat +datum=WGS84 +nadgrids=@null ,fifo +no_defs",
     "PROJ would open the file 'fifo'"),
    ("grid list blank comma absolute", lambda fifo, f: f"+proj=longlat +datum=WGS84 +nadgrids=@null , {fifo} +no_defs",
     "PROJ would open the file '/"),
    ("wkt proj method grid list", lambda fifo, f: WKT_PROJ_METHOD.format("+proj=hgridshift +grids=@null ,fifo"),
     "PROJ would open the file 'fifo'"),
    ("projjson method grid list", lambda fifo, f: bound_projjson("PROJ-based operation method: +proj=pipeline +step "
                                                                 "+proj=hgridshift +grids=@null ,fifo"),
     "PROJ would open the file 'fifo'"),
    ("pipeline grid list", lambda fifo, f: "+proj=pipeline +step +proj=hgridshift +grids=@null ,fifo",
     "PROJ would open the file 'fifo'"),
]
IDS = [h[0] for h in HOSTILE]


@pytest.fixture(scope="module")
def container(tmp_path_factory):
    """A one-chunk container trained on four 8 x 8 frames of one band."""
    from quorlib.encoder.compressor import QRVACompressor
    root = tmp_path_factory.mktemp("crs")
    y, x = np.mgrid[0:8, 0:8]
    for t in range(4):
        write_tif(root / "cube" / f"S2_2023010{t + 1}_tile.tif", [(1000 + 50 * x + 30 * y + 10 * t).astype("uint16")],
                  crs=utm_wkt(33), nodata=0)
    c = QRVACompressor("float32", "2023-01-01", "2023-02-01", "native_cpu")
    c.load_dataset_folder(str(root / "cube"), expected_bands=1, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(xy_hash_size=8, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=1.5,
                       xy_features_per_level=2, t_hash_size=6, t_base_resolution=2, t_n_levels=2,
                       t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=8,
                       n_hidden_layers=1)
    c.fit(epochs=1, batch_size=256, early_stop=False)
    path = root / "good.qrva"
    c.save_qrva(str(path), mask_mode="dynamic", save_residuals=False)
    return path


def with_crs(src, dst, crs):
    """A copy of the container whose meta.json states `crs`."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w") as zout:
        for info in zin.infolist():
            data = zin.read(info)
            if info.filename == "meta.json":
                doc = json.loads(data)
                doc["crs"] = crs
                data = json.dumps(doc).encode()
            zout.writestr(info.filename, data)
    return str(dst)


CONTAINER_CALLS = {
    "save_all_tifs": """
        from quorlib.raster_exchange.raster_exchange import save_all_tifs
        with quorlib.open(path) as ds:
            save_all_tifs(ds, out, progress=False)
    """,
    "save_frame_as_tif": """
        from quorlib.raster_exchange.raster_exchange import save_frame_as_tif
        with quorlib.open(path) as ds:
            save_frame_as_tif(ds.read(time=0), out + ".tif", ds.crs, ds.transform)
    """,
    "bake_overview": """
        from quorlib.overview import bake_overview
        bake_overview(path)
    """,
}


@pytest.mark.parametrize("call", list(CONTAINER_CALLS))
@pytest.mark.parametrize("name,text,why", HOSTILE, ids=IDS)
def test_container_crs_is_refused_without_blocking(container, tmp_path, fifo, crs_file, null_fifos, call, name, text,
                                                    why):
    crs = text(fifo, crs_file)
    path = with_crs(container, tmp_path / "hostile.qrva", crs)
    before = open(path, "rb").read()
    out = run_child(f"""
        import quorlib
        path, out = {path!r}, {str(tmp_path / "out")!r}
        try:
{textwrap.indent(textwrap.dedent(CONTAINER_CALLS[call]), " " * 12)}
            print("accepted")
        except ValueError as e:
            print("ValueError:", e)
    """, null_fifos)
    assert out.startswith("ValueError: CRS text ") and why in out, out
    assert crs[:40] in out
    assert not (tmp_path / "out").exists() and not (tmp_path / "out.tif").exists()
    assert open(path, "rb").read() == before


# (name, CRS text, a part of the written GeoTIFF's CRS as GDAL reads it back)
KNOWN = [
    ("epsg code", "EPSG:32633", "32633"),
    ("web mercator with the null grid", WEB_MERCATOR, "Mercator"),
    ("web mercator with the null grid without @", WEB_MERCATOR.replace("@null", "null"), "Mercator"),
    ("esri compound projected", ESRI_UTM32_NN2000, "NN2000 height"),
    ("esri compound geographic", esri_wkt(6697), "JGD2011 (vertical) height"),
    ("esri projected 3d", esri_wkt(9895), "Luxembourg"),
]


# Where each call writes its GeoTIFFs: the export's files, or the overview inside the container.
WRITTEN = {"save_all_tifs": 'glob.glob(out + "/*.tif")', "save_frame_as_tif": '[out + ".tif"]',
           "bake_overview": '["/vsizip/{" + path + "}/overview.tif"]'}


@pytest.mark.parametrize("call", list(CONTAINER_CALLS))
@pytest.mark.parametrize("name,crs,written", KNOWN, ids=[k[0] for k in KNOWN])
def test_container_crs_that_gdal_knows_is_written(container, tmp_path, null_fifos, call, name, crs, written):
    path = with_crs(container, tmp_path / "known.qrva", crs)
    out = run_child(f"""
        import glob
        import quorlib
        from osgeo import gdal
        path, out = {path!r}, {str(tmp_path / "out")!r}
{textwrap.indent(textwrap.dedent(CONTAINER_CALLS[call]), " " * 8)}
        print([gdal.Open(f).GetProjection() for f in {WRITTEN[call]}])
    """, null_fifos)
    tifs = ast.literal_eval(out.splitlines()[-1])
    assert len(tifs) == (4 if call == "save_all_tifs" else 1), out
    assert all(written in wkt for wkt in tifs), out


@pytest.fixture
def staged_series(tmp_path):
    from quorlib.encoder.frame_stager import convert_tif_folder_to_npy
    for t in range(3):
        write_tif(tmp_path / "in" / f"scene_2024-01-0{t + 1}.tif", [np.full((6, 7), 100 + t, "uint16")],
                  crs=utm_wkt(), nodata=0)
    convert_tif_folder_to_npy(tmp_path / "in", tmp_path / "npy")
    return tmp_path / "npy"


@pytest.mark.parametrize("name,text,why", HOSTILE, ids=IDS)
def test_series_metadata_crs_is_refused_before_any_work(staged_series, tmp_path, fifo, crs_file, null_fifos, name, text,
                                                         why):
    crs = text(fifo, crs_file)
    meta_path = staged_series / "metadata.json"
    doc = json.loads(meta_path.read_text())
    doc["crs"] = crs
    meta_path.write_text(json.dumps(doc))
    out = run_child(f"""
        from quorlib.encoder.sources import open_source
        from quorlib.tiled.encoder import encode_tiled
        for call in (lambda: open_source({str(staged_series)!r}),
                     lambda: encode_tiled({str(staged_series)!r}, {str(tmp_path / "out.qrva")!r})):
            try:
                call()
                print("accepted")
            except ValueError as e:
                print("ValueError:", e)
    """, null_fifos)
    lines = out.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1], out
    assert lines[0].startswith(f"ValueError: '{meta_path}': CRS text ") and why in lines[0], out
    assert not (tmp_path / "out.qrva").exists()


@pytest.mark.parametrize("name,crs,written", KNOWN[1:4], ids=[k[0] for k in KNOWN[1:4]])
def test_tiled_run_over_a_known_crs_bakes_its_preview(staged_series, tmp_path, null_fifos, name, crs, written):
    meta_path = staged_series / "metadata.json"
    doc = json.loads(meta_path.read_text())
    doc["crs"] = crs
    meta_path.write_text(json.dumps(doc))
    out_path = tmp_path / "out.qrva"
    out = run_child(f"""
        import zipfile
        import quorlib
        from quorlib.tiled.encoder import encode_tiled
        params = dict(train_mode="native_cpu", train_dtype="float32", epochs=1, batch_size=256, early_stop=False,
                      xy_hash_size=8, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=1.5,
                      xy_features_per_level=2, t_hash_size=6, t_base_resolution=2, t_n_levels=2,
                      t_per_level_scale=1.5, t_features_per_level=2, decoder_hidden=8, n_hidden_layers=1)
        encode_tiled({str(staged_series)!r}, {str(out_path)!r}, xy_tile_size=4, overlap=0, data_scale=1.0,
                     params_override=params)
        with quorlib.open({str(out_path)!r}) as ds:
            print(ds.crs == {crs!r}, any("overview" in n for n in zipfile.ZipFile({str(out_path)!r}).namelist()))
    """, null_fifos)
    assert out.splitlines()[-1] == "True True", out


@pytest.mark.parametrize("name,text,why", HOSTILE, ids=IDS)
def test_collection_crs_is_compared_without_blocking(container, tmp_path, fifo, crs_file, null_fifos, name, text, why):
    crs = text(fifo, crs_file)
    member = with_crs(container, tmp_path / "member.qrva", crs)
    coll = tmp_path / "coll.json"
    coll.write_text(json.dumps({"format": "qrva_collection", "version": "1.0", "crs": crs, "members": []}))
    out = run_child(f"""
        from quorlib.dataset.collection import QRVACollection
        print(QRVACollection._same_crs({crs!r}, "EPSG:4326"), QRVACollection._same_crs("EPSG:4326", {crs!r}))
        for call in (lambda: QRVACollection({str(coll)!r}),
                     lambda: QRVACollection().add([{str(container)!r}, {member!r}])):
            try:
                call()
                print("accepted")
            except ValueError as e:
                print("ValueError:", e)
    """, null_fifos)
    lines = out.splitlines()
    assert lines[0] == "False False", out
    assert lines[1].startswith(f"ValueError: '{coll}': CRS text ") and why in lines[1], out
    assert lines[2].startswith("ValueError: ") and "CRS text " in lines[2] and why in lines[2], out


# The grids PROJ looks up, in the working folder too, for the operations from WGS 84 to NAD27.
NAD27_GRIDS = ("ca_nrc_ntv2_0.tif", "ntv2_0.gsb", "us_noaa_conus.tif", "conus", "ntv1_can.dat")


@pytest.mark.parametrize("crs", ["EPSG:26715", "EPSG:4267"], ids=["nad27 utm", "nad27 geographic"])
def test_a_point_of_wgs84_is_placed_without_opening_grid_files(container, tmp_path, crs):
    """_extract(latlng=) transforms the point to the container's CRS: with FIFOs named as the grids of that
    transformation in the working folder, it gives the pixel GDAL's transformation places the point in, and
    opens none of them."""
    path = with_crs(container, tmp_path / "nad27.qrva", crs)
    folder = tmp_path / "grids"
    folder.mkdir()
    for name in NAD27_GRIDS:
        os.mkfifo(folder / name)
    import quorlib
    with quorlib.open(path) as ds:
        t = ds.transform
        row, col = 5, 2
        x, y = t.c + (col + 0.5) * t.a, t.f + (row + 0.5) * t.e
        wgs84, target = osr.SpatialReference(), osr.SpatialReference()
        wgs84.SetWellKnownGeogCS("WGS84")
        target.SetFromUserInput(crs)
        for s in (wgs84, target):
            s.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        lng, lat, _ = osr.CoordinateTransformation(target, wgs84).TransformPoint(x, y)
        want = float(ds._extract(rowcol=(row, col)).ravel()[0])
    out = run_child(f"""
        import quorlib
        with quorlib.open({path!r}) as ds:
            print(float(ds._extract(latlng=({lat!r}, {lng!r})).ravel()[0]))
    """, folder)
    assert float(out.splitlines()[-1]) == want


# 16 threads check CRS texts (each text unseen, so each check reads PROJ in a recording context, taken from the pool
# or made anew) while the main thread forks; every child checks texts itself, under a watchdog of its own. A child
# once inherited PROJ's database lock held by a thread of the parent and hung in its first check.
FORK_WHILE_CHECKING = """
    import os, threading, time
    from quorlib.dataset.collection import QRVACollection
    from osgeo import osr
    same = QRVACollection._same_crs
    utm33 = osr.SpatialReference()
    utm33.ImportFromEPSG(32633)
    utm33 = utm33.ExportToWkt()
    stop = threading.Event()
    errors = []

    def work(i):
        n = 0
        try:
            while not stop.is_set():
                assert not same(f"+proj=tmerc +lon_0={i}.{n} +ellps=GRS80", "EPSG:4326")
                assert same(f"EPSG:{32601 + (i + n) % 60}", f"EPSG:{32601 + (i + n) % 60}")
                n += 1
        except Exception as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    outcomes = []
    for k in range(FORKS):
        time.sleep(0.02 * (k % 4))
        pid = os.fork()
        if pid == 0:
            ok = same("EPSG:32633", utm33) and not same(f"+proj=tmerc +lon_0=77.{k} +ellps=GRS80", "EPSG:4326")
            pair = [None, None]
            def check(j):
                pair[j] = same(f"+proj=utm +zone={10 + j} +datum=WGS84 +units=m +no_defs", f"EPSG:{32610 + j}")
            helpers = [threading.Thread(target=check, args=(j,)) for j in range(2)]
            for t in helpers:
                t.start()
            for t in helpers:
                t.join()
            os._exit(0 if ok and pair == [True, True] else 3)
        deadline = time.monotonic() + WATCHDOG
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                outcomes.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                outcomes.append("hung")
                break
            time.sleep(0.01)
    stop.set()
    for t in threads:
        t.join()
    print(outcomes, errors)
"""


def test_a_fork_while_threads_check_crs_texts_leaves_a_child_that_checks():
    from child_env import SANITIZER
    forks, watchdog = (4, 60) if SANITIZER else (8, 20)
    code = f"FORKS, WATCHDOG = {forks}, {watchdog}\n" + textwrap.dedent(FORK_WHILE_CHECKING)
    try:
        r = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True, text=True,
                           timeout=forks * watchdog + 120)
    except subprocess.TimeoutExpired:
        pytest.fail("the parent hung")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"{[0] * forks} []", r.stdout + r.stderr
