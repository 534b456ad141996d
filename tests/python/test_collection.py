"""Collections of real containers: one trained container written by save_qrva, re-wrapped here with shifted
transforms (two members side by side and one overlapping both) and with mismatching metadata for the admission
refusals. Values read through the collection are checked against the member datasets read directly."""

import copy
import datetime as dt
import json
import os
import threading

import numpy as np
import pytest

from quorlib.dataset import collection as qc
from quorlib.dataset.collection import QRVACollection, QueryBlock, QueryMemoryError
from quorlib.dataset.dataset import QRVADataset
from quorlib.encoder.compressor import QRVACompressor
from quorlib.exceptions import CoordinateError, QRVAError
from quorlib.format.affine import Affine
from quorlib.format.container import Container, write_container

SIZE, FRAMES, BANDS = 16, 3, 2
PIX = 30.0
X0, Y0 = 500000.0, 4600000.0
CRS = "EPSG:32633"
SIZES = dict(xy_hash_size=8, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=6, t_base_resolution=2, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1)
EXTENT = SIZE * PIX


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    from encoder_fixtures import write_geotiff
    root = tmp_path_factory.mktemp("base")
    folder = root / "cube"
    folder.mkdir()
    y, x = np.mgrid[0:SIZE, 0:SIZE] / SIZE
    for t in range(FRAMES):
        day = (dt.date(2023, 1, 1) + dt.timedelta(days=10 * t)).strftime("%Y%m%d")
        bands = [np.rint(1000 + 400 * np.sin(2 * np.pi * (x + y * (1 + b))) + 50 * t).astype(np.uint16)
                 for b in range(BANDS)]
        write_geotiff(folder / f"S2_{day}_tile.tif", bands, geotransform=(X0, PIX, 0.0, Y0, 0.0, -PIX))
    c = QRVACompressor("float32", "2023-01-01", "2023-02-01", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=BANDS, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=1, batch_size=4096, early_stop=False)
    c.save_qrva(str(root / "base.qrva"))
    return root / "base.qrva"


def rewrap(src, dst, *, dx=0.0, dy=0.0, crs=CRS, change=None):
    """The container src with its origin moved by (dx, dy) and other metadata changed by change(meta)."""
    with Container.open(src) as c:
        meta = copy.copy(c.meta)
        manifest = c.manifest
        chunks = [(e.file, c.read_chunk(e.file)) for e in manifest.chunks]
    t = meta.transform
    meta.transform = Affine(t.a, t.b, t.c + dx, t.d, t.e, t.f + dy)
    meta.crs = crs
    if change:
        change(meta)
    dst.parent.mkdir(parents=True, exist_ok=True)
    write_container(dst, meta, manifest, chunks)
    return dst


@pytest.fixture(scope="module")
def members(base, tmp_path_factory):
    """a and b side by side, c overlapping both from the south-east of a."""
    root = tmp_path_factory.mktemp("members")
    return {
        "a": rewrap(base, root / "a.qrva"),
        "b": rewrap(base, root / "b.qrva", dx=EXTENT),
        "c": rewrap(base, root / "c.qrva", dx=EXTENT / 2, dy=-EXTENT / 2),
        "root": root,
    }


def direct(path, points, time=None):
    with QRVADataset(path, mode="native_cpu") as ds:
        return np.asarray(ds.query(points=np.asarray(points, float), time=time), np.float32)


def coll(**kw):
    kw.setdefault("mode", "native_cpu")
    kw.setdefault("workers", 1)
    return QRVACollection(**kw)


# ----------------------------------------------------------------- helpers


@pytest.mark.parametrize("text, expected", [
    ("4 GiB", 4294967296), ("4gib", 4294967296), ("  4 gib ", 4294967296), ("4 GB", 4000000000),
    ("0.5 kib", 512), ("1.9 b", 1), (" 1.5 MiB ", 1572864), ("512", 512), (7, 7)])
def test_memory_limit_texts(text, expected):
    assert qc._parse_memory_limit(text) == expected


@pytest.mark.parametrize("value, error, message", [
    ("4 G", ValueError, "invalid memory_limit: '4 G'"), (2.5, ValueError, "invalid memory_limit: 2.5"),
    ("0 GiB", ValueError, "memory_limit must be positive"), (-5, ValueError, "memory_limit must be positive"),
    (True, TypeError, "memory_limit must be a byte count or a string such as '4 GiB'")])
def test_memory_limit_refusals(value, error, message):
    with pytest.raises(error) as e:
        qc._parse_memory_limit(value)
    assert str(e.value) == message


def test_invalid_limit_carries_its_cause():
    with pytest.raises(ValueError) as e:
        qc._parse_memory_limit("lots")
    assert isinstance(e.value.__cause__, ValueError)


@pytest.mark.parametrize("value, text", [(0, "0 B"), (1023, "1023 B"), (1536, "1.5 KiB"), (1048576, "1.0 MiB"),
                                         (1073741823, "1024.0 MiB"), (1610612736, "1.50 GiB"), (-3, "-3 B")])
def test_format_bytes(value, text):
    assert qc._format_bytes(value) == text


@pytest.mark.parametrize("value, key", [
    (dt.datetime(2020, 1, 5, tzinfo=dt.timezone.utc), "2020-01-05T00:00:00Z"),
    (dt.datetime(2020, 1, 5, 1, 2, 3, 4), "2020-01-05T01:02:03.000004"),
    (dt.datetime(2020, 1, 5, tzinfo=dt.timezone(dt.timedelta(hours=2))), "2020-01-05T00:00:00+02:00"),
    (dt.date(2020, 1, 5), "2020-01-05"), ("2020-01-05T00:00:00+00:00", "2020-01-05T00:00:00+00:00")])
def test_time_keys(value, key):
    assert qc._time_key(value) == key


def test_query_block_is_immutable():
    b = QueryBlock(np.zeros((1, 1, 1), np.float32), ("t",), point_indices=np.array([0]))
    assert b.window is None and b.bbox is None
    with pytest.raises(AttributeError):
        b.data = None


def test_query_memory_error_is_a_package_error():
    assert issubclass(QueryMemoryError, QRVAError)


def test_as_paths_folders_case_and_duplicates(tmp_path, monkeypatch):
    for name in ("b.qrva", "A.qrva", "c.txt", ".h.qrva"):
        (tmp_path / name).write_bytes(b"")
    got = qc._as_paths(tmp_path)
    assert [p.name for p in got] == [".h.qrva", "A.qrva", "b.qrva"]
    monkeypatch.chdir(tmp_path)
    assert [p.name for p in qc._as_paths(["b.qrva", str(tmp_path / "b.qrva"), "notes.txt", "X.QRVA"])] == \
        ["b.qrva", "X.QRVA"]
    assert qc._as_paths(str(tmp_path / "*.none")) == []


# ------------------------------------------------------------ construction


def test_defaults_per_mode():
    c = QRVACollection()
    assert (c.mode, c.cache_limit, c.max_open, c.workers) == ("native_wgpu", 1073741824, 2, 1)
    assert c.bounds is None and c.crs is None and c.resolution is None and c.band_names == [] and c.timestamps == []
    assert QRVACollection(mode="tcnn_cuda").max_open == 8
    assert QRVACollection(max_open=2.9).max_open == 2
    assert 1 <= QRVACollection(mode="native_cpu").workers <= 4


@pytest.mark.parametrize("kw, message", [({"max_open": 0}, "max_open must be positive"),
                                         ({"max_open": -1}, "max_open must be positive"),
                                         ({"workers": 0}, "workers must be positive")])
def test_constructor_refusals(kw, message):
    with pytest.raises(ValueError, match=message):
        QRVACollection(**kw)


def test_fresh_info():
    assert QRVACollection().info().splitlines()[:7] == [
        "QRVACollection: <unsaved>", "  members:       0", "  bounds:        None", "  crs:           None",
        "  resolution:    None", "  bands:         ", "  timestamps:    0"]


# --------------------------------------------------------------- admission


def test_admission_sets_the_grid_and_bounds(members):
    c = coll()
    assert c.add([members["b"], members["a"]]) == 2
    assert [m["id"] for m in c.members] == ["a", "b"]
    assert c.crs == CRS and c.resolution == (30.0, 30.0) and len(c.timestamps) == FRAMES
    assert c.bounds == (X0, Y0 - EXTENT, X0 + 2 * EXTENT, Y0)
    assert c.add(members["a"]) == 1 and len(c.members) == 2  # a refresh
    listed = c.members
    listed[0]["bbox"].append(1.0)
    assert len(c.members[0]["bbox"]) == 4


def mutate_band_names(meta):
    meta.bands = [copy.copy(b) for b in meta.bands][::-1]
    for i, b in enumerate(meta.bands):
        b.name = f"renamed{i}"


def mutate_times(meta):
    meta.time = copy.copy(meta.time)
    meta.time.values = [v.replace("T00:00:00Z", "T00:00:00+00:00") if isinstance(v, str) else v
                        for v in meta.time.values][:-1]


REFUSALS = [
    ("rotated", dict(change=lambda m: setattr(m, "transform", Affine(30.0, 1e-9, X0, 0.0, -30.0, Y0))),
     CoordinateError, "rotated transforms are not supported in collections"),
    ("no-transform", dict(change=lambda m: setattr(m, "transform", None)), CoordinateError,
     "collection members must contain a geospatial transform"),
    ("other-crs", dict(crs="EPSG:4326"), ValueError, "CRS 'EPSG:4326' does not match collection CRS 'EPSG:32633'"),
    ("no-crs", dict(crs=None), ValueError, "CRS None does not match"),
    ("other-res", dict(change=lambda m: setattr(m, "transform", Affine(31.0, 0.0, X0, 0.0, -30.0, Y0))), ValueError,
     r"resolution \(31.0, 30.0\) does not match \(30.0, 30.0\)"),
    ("other-bands", dict(change=mutate_band_names), ValueError, "band names do not match the collection"),
    ("other-times", dict(change=mutate_times), ValueError, "time axis does not match the collection"),
]


@pytest.mark.parametrize("name, kw, error, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_admission_refusals(members, tmp_path, name, kw, error, message):
    from quorlib.dataset.dataset import QRVADataset  # noqa: F401 (the base is a real container)
    bad = rewrap(members["a"], tmp_path / f"{name}.qrva", dx=EXTENT * 3, **kw)
    c = coll()
    c.add(members["a"])
    with pytest.raises(error, match=message) as e:
        c.add(bad)
    if name != "no-transform":
        assert str(e.value).startswith(str(bad))
    assert [m["id"] for m in c.members] == ["a"]


def test_crs_equality_by_the_library(members, tmp_path):
    from osgeo import osr
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    same = rewrap(members["a"], tmp_path / "wkt.qrva", dx=EXTENT * 3, crs=srs.ExportToWkt())
    c = coll()
    c.add([members["a"], same])
    assert len(c.members) == 2
    assert QRVACollection._same_crs("nonsense", "nonsense")
    assert not QRVACollection._same_crs("nonsense", "other nonsense")
    with pytest.raises(TypeError, match="left"):
        QRVACollection._same_crs(1, "x")


def test_duplicate_ids_and_missing_files(members, tmp_path):
    other = rewrap(members["a"], tmp_path / "sub" / "a.qrva", dx=EXTENT * 3)
    c = coll()
    c.add(members["a"])
    with pytest.raises(ValueError, match="duplicate member id 'a'; rename one file or remove the old member"):
        c.add(other)
    with pytest.raises(FileNotFoundError, match="no .qrva files matched"):
        c.add(tmp_path / "empty-pattern-*.qrva")
    with pytest.raises(FileNotFoundError, match="missing.qrva"):
        c.add(tmp_path / "missing.qrva")
    assert len(c.members) == 1


def test_remove_by_id_and_paths(members, monkeypatch):
    c = coll()
    c.add([members["a"], members["b"], members["c"]])
    monkeypatch.chdir(members["root"])
    assert c.remove("a") and c.remove("b.qrva") and c.remove(members["c"].resolve())
    assert not c.remove("a")
    assert c.members == [] and c.crs is None and c.resolution is None and c.timestamps == []
    assert members["a"].exists()


# ------------------------------------------------------------ collection file


def test_save_and_load_with_relative_and_absolute_hrefs(members, tmp_path):
    outside = rewrap(members["a"], tmp_path / "elsewhere" / "z.qrva", dx=EXTENT * 3)
    c = coll()
    c.add([members["a"], members["b"], outside])
    target = c.save(members["root"] / "sub" / ".." / "coll.json")
    assert target == (members["root"] / "coll.json").resolve()
    doc = json.loads(target.read_text("utf-8"))
    assert list(doc) == ["format", "version", "crs", "resolution", "bands", "timestamps", "bounds", "members"]
    assert [m["href"] for m in doc["members"]] == ["a.qrva", "b.qrva", str(outside.resolve())]
    assert list(doc["members"][0]) == ["id", "href", "bbox", "shape", "size_bytes", "modified_ns"]
    back = QRVACollection.load(target, mode="native_cpu", workers=1)
    assert back.members == c.members
    assert (back.crs, back.resolution, back.timestamps, back.band_names) == (c.crs, c.resolution, c.timestamps,
                                                                              c.band_names)
    pts = [[X0 + 15, Y0 - 15], [X0 + EXTENT + 15, Y0 - 15]]
    np.testing.assert_array_equal(back.query(points=pts, time=0), c.query(points=pts, time=0))
    second = back.save(tmp_path / "again.json")
    assert json.loads(second.read_text())["members"][2]["href"] == os.path.join("elsewhere", "z.qrva")
    assert back.save() == second


@pytest.mark.parametrize("version, ok", [("1.7", True), (1.0, True), ("2.0", False), (None, False)])
def test_file_versions(tmp_path, version, ok):
    doc = {"format": "qrva_collection", "members": []}
    if version is not None:
        doc["version"] = version
    p = tmp_path / "c.json"
    p.write_text(json.dumps(doc))
    if ok:
        assert QRVACollection(p).members == []
    else:
        shown = "''" if version is None else repr(version)
        with pytest.raises(ValueError, match=f"^unsupported QRVA collection version: {shown}$"):
            QRVACollection(p)


@pytest.mark.parametrize("body, error, message", [
    (b'{"format": "qrva_collection", "version": "1.0", "crs": "\xff"}', ValueError, "not a JSON text: "),
    (b'{"format": "qrva_collection", "version": "1.0", "members": [{"id": "a", "href": "a\\u0000/x.qrva", '
     b'"bbox": [], "shape": []}]}', ValueError, "members[0] (id 'a'): 'href' holds a NUL character"),
    (b'{"format": "qrva_collection", "version": "1.0", "members": [{"id": "a", "href": "a.qrva", '
     b'"bbox": [0, "x"], "shape": []}]}', ValueError, "members[0] (id 'a'): 'bbox' must hold numbers, not \"x\""),
    (b'{"format": "qrva_collection", "version": "1.0", "members": [{"id": "a", "href": "a.qrva", "bbox": []}]}',
     KeyError, "members[0] (id 'a') has no 'shape'"),
])
def test_file_faults_name_the_file_the_member_and_the_field(tmp_path, body, error, message):
    p = tmp_path / "c.json"
    p.write_bytes(body)
    with pytest.raises(error) as caught:
        QRVACollection(p)
    text = caught.value.args[0]
    assert text.startswith(f"'{p.resolve()}': {message}"), text


def test_file_refusals_and_failed_write(tmp_path):
    p = tmp_path / "c.json"
    p.write_text(json.dumps({"format": "other"}))
    with pytest.raises(ValueError, match="not a QRVA collection: " + str(p.resolve())):
        QRVACollection(p)
    with pytest.raises(FileNotFoundError):
        QRVACollection(tmp_path / "missing.json")
    with pytest.raises(ValueError, match="provide a path the first time"):
        QRVACollection().save()
    good = QRVACollection().save(tmp_path / "keep.json")
    before = good.read_bytes()
    os.chmod(tmp_path, 0o500)
    try:
        if os.access(tmp_path, os.W_OK):
            pytest.skip("running with rights that ignore folder permissions")
        with pytest.raises(OSError):
            QRVACollection().save(good)
    finally:
        os.chmod(tmp_path, 0o700)
    assert good.read_bytes() == before


@pytest.mark.parametrize("href", ["notes.txt", "folder.qrva"])
def test_hand_edited_members_open_only_regular_containers(members, tmp_path, href):
    (tmp_path / "folder.qrva").mkdir()
    (tmp_path / "notes.txt").write_text("x")
    doc = {"format": "qrva_collection", "version": "1.0", "crs": CRS, "resolution": [30, 30], "bands": [],
           "timestamps": [], "members": [{"id": "m", "href": href, "bbox": [0, 0, 10, 10], "shape": [1, 1, 1, 1]}]}
    p = tmp_path / "c.json"
    p.write_text(json.dumps(doc))
    c = QRVACollection(p, mode="native_cpu", workers=1)
    with pytest.raises((FileNotFoundError, ValueError), match="member 'm'"):
        c.query(points=[5.0, 5.0])


# ---------------------------------------------------------------- point queries


def test_point_routing_edges_first_member_and_outside(members):
    c = coll()
    c.add([members["a"], members["b"], members["c"]])
    east_of_a = [X0 + EXTENT, Y0 - 15]           # on b's west edge
    overlap = [X0 + EXTENT * 0.75, Y0 - EXTENT * 0.75]  # in a and c: a first
    in_c_only = [X0 + EXTENT * 1.25, Y0 - EXTENT * 1.25]
    outside = [[X0 + 2 * EXTENT, Y0 - 15], [X0 + 15, Y0], [np.nan, Y0 - 15]]
    pts = np.array([east_of_a, overlap, in_c_only] + outside)
    assert c._member_indices_for_points(pts).tolist() == [1, 0, 2, -1, -1, -1]
    got = c.query(points=pts)
    assert got.shape == (6, FRAMES, BANDS)
    np.testing.assert_array_equal(got[0], direct(members["b"], [east_of_a])[0])
    np.testing.assert_array_equal(got[1], direct(members["a"], [overlap])[0])
    np.testing.assert_array_equal(got[2], direct(members["c"], [in_c_only])[0])
    assert np.isnan(got[3:]).all()


@pytest.mark.parametrize("points, time, shape", [
    ([X0 + 15, Y0 - 15], None, (FRAMES, BANDS)), ([X0 + 15, Y0 - 15], 1, (BANDS,)),
    ([[X0 + 15, Y0 - 15]], None, (1, FRAMES, BANDS)), ([[X0 + 15, Y0 - 15]], 1, (1, BANDS)),
    (np.zeros((0, 2)), None, (0, FRAMES, BANDS))])
def test_point_result_shapes(members, points, time, shape):
    c = coll()
    c.add(members["a"])
    assert c.query(points=points, time=time).shape == shape


@pytest.mark.parametrize("kw, error, message", [
    (dict(), ValueError, "provide exactly one of points= or bbox="),
    (dict(points=[1, 2], bbox=[0, 0, 1, 1]), ValueError, "provide exactly one of points= or bbox="),
    (dict(points=[1, 2], stream=True, out="x.npy", batch_size=0), ValueError, "stream=True and out= cannot"),
    (dict(points=[1, 2], batch_size=0), ValueError, "batch_size must be positive"),
    (dict(points=[1, 2], workers=0), ValueError, "workers must be positive"),
    (dict(points=[1, 2], resolution=10), ValueError, "resolution and out_shape are only valid for bbox queries"),
    (dict(points=[], time=0), ValueError, r"a point must be an \(x, y\) pair"),
    (dict(points=np.zeros((2, 3))), ValueError, r"points must have shape \(N, 2\)"),
    (dict(points=[1, 2], time=-1), IndexError, "time index -1 out of range"),
    (dict(points=[1, 2], bands=-1), IndexError, "band index -1 out of range"),
    (dict(points=[1, 2], time="2031-01-01"), KeyError, "is not in the observed time axis"),
    (dict(points=[1, 2], time=slice(0, 1), interpolate=True), ValueError, "slice time selection"),
    (dict(bbox=[0, 0, 0, 1]), ValueError, r"bbox must be \(west, south, east, north\)"),
    (dict(bbox=[0, 0, 1, 1], resolution=1, out_shape=(2, 2)), ValueError, "provide resolution or out_shape"),
    (dict(bbox=[0, 0, 1, 1], resolution=-20), ValueError, "resolution must be positive"),
    (dict(bbox=[0, 0, 1, 1], out_shape=(0, 5)), ValueError, "out_shape must contain positive integers"),
    (dict(bbox=[0, 0, 1, 1], out="x.tif"), ValueError, "supports out= only for .npy files")])
def test_query_refusals(members, kw, error, message):
    c = coll()
    c.add(members["a"])
    with pytest.raises(error, match=message):
        c.query(**kw)


def test_parallel_queries_need_cpu_mode():
    with pytest.raises(ValueError, match="parallel member queries currently require mode='native_cpu'"):
        QRVACollection(workers=4).query(points=[0.0, 0.0])
    with pytest.raises(ValueError, match="parallel model prefetch currently requires mode='native_cpu'"):
        QRVACollection(workers=2).prefetch(points=[0.0, 0.0])


def test_bands_and_times_resolve(members):
    c = coll()
    c.add(members["a"])
    names = c.band_names
    assert c._resolve_bands([names[1], 0, names[1]]) == [1, 0, 1]
    with pytest.raises(KeyError, match="unknown band 'nir'; available bands: "):
        c._resolve_bands("nir")
    ts = c.timestamps
    assert c._resolve_times(slice(ts[0], ts[2]), interpolate=False) == [0, 1, 2]
    assert c._resolve_times(slice(None, None, -1), interpolate=False) == []
    assert c._resolve_times(ts[1][:10], interpolate=False) == [1]
    assert c._time_labels([0, 1, 2], True) == ("0", "1", "2")
    assert c._time_labels([2], False) == (ts[2],)


def test_streamed_blocks_in_batches(members):
    c = coll()
    c.add(members["a"])
    rng = np.random.default_rng(0)
    pts = np.column_stack([rng.uniform(X0, X0 + EXTENT, 10000), rng.uniform(Y0 - EXTENT, Y0, 10000)])
    blocks = list(c.query(points=pts, time=[0, 2], stream=True))
    assert [len(b.point_indices) for b in blocks] == [4096, 4096, 1808]
    assert all(b.data.shape == (len(b.point_indices), 2, BANDS) for b in blocks)
    assert blocks[0].times == (c.timestamps[0], c.timestamps[2])
    whole = c.query(points=pts, time=[0, 2])
    for b in blocks:
        np.testing.assert_array_equal(whole[b.point_indices], b.data)


def test_parallel_blocks_one_per_member_match_sequential(members):
    c = coll(workers=4)
    c.add([members["a"], members["b"], members["c"]])
    pts = np.array([[X0 + 15, Y0 - 15], [X0 + EXTENT + 15, Y0 - 15], [X0 + EXTENT * 1.25, Y0 - EXTENT * 1.25],
                    [X0 + 45, Y0 - 45]])
    names = []
    real_submit = None  # the pool's threads are seen while the stream is open
    it = c.query(points=pts, stream=True)
    first = next(it)
    names = [t.name for t in threading.enumerate() if t.name.startswith("qrva-query")]
    rest = list(it)
    blocks = [first] + rest
    assert sorted(b.point_indices.tolist() for b in blocks) == [[0, 3], [1], [2]]
    assert names
    assert not [t for t in threading.enumerate() if t.name.startswith("qrva-query")]
    np.testing.assert_array_equal(c.query(points=pts), coll().query(points=pts) if False else
                                  _sequential(members, pts))
    del real_submit


def _sequential(members, pts):
    c = coll()
    c.add([members["a"], members["b"], members["c"]])
    return c.query(points=pts)


def test_memory_error_names_both_sizes(members):
    c = coll(memory_limit=1000)
    c.add(members["a"])
    pts = np.full((100, 2), [X0 + 15, Y0 - 15])
    c._ensure_memory(1000)
    with pytest.raises(QueryMemoryError) as e:
        c.query(points=pts)
    assert str(e.value).startswith("query output requires approximately 2.3 KiB, exceeding the configured 1000 B "
                                   "memory limit; use stream=True")
    assert sum(len(b.point_indices) for b in c.query(points=pts, stream=True)) == 100


def test_out_file_holds_nan_outside(members, tmp_path):
    c = coll()
    c.add(members["a"])
    pts = [[X0 + 15, Y0 - 15], [X0 - 15, Y0 - 15]]
    got = c.query(points=pts, time=0, out=tmp_path / "a" / "b" / "r.NPY")
    assert got.shape == (2, BANDS)
    stored = np.load(tmp_path / "a" / "b" / "r.NPY")
    assert stored.shape == (2, 1, BANDS) and np.isnan(stored[1]).all()
    np.testing.assert_array_equal(stored[0, 0], c.query(points=pts[0], time=0))


# Time values of an interpolating query and where they lie on the members' frames (2023-01-01, 01-11 and 01-21,
# each at 10:30 UTC; global range 2023-01-01 to 2023-02-01): (value, frame before, weight of the frame after).
BETWEEN_FRAMES = [
    (dt.datetime(2023, 1, 6, 10, 30), 0, 0.5),  # naive: UTC, as the containers store times
    (dt.datetime(2023, 1, 13, 12, 30, tzinfo=dt.timezone(dt.timedelta(hours=2))), 1, 0.2),
    ("2023-01-21T10:30:00Z", 2, 0.0),
    ("2023-01-16", 1, 4.5625 / 10),  # midnight
    (np.datetime64("2023-01-03T10:30"), 0, 0.2),
    (0.5, 1, 5.0625 / 10),  # normalised: half of 31 days is 2023-01-16 12:00
    (1, 1, 0.0),  # a frame index
]


def blended(frames, f0, w):
    """Values between two frames of (k, T, B) member values, linear in time."""
    if w == 0.0:
        return frames[:, f0]
    return (1 - w) * frames[:, f0].astype(np.float64) + w * frames[:, f0 + 1].astype(np.float64)


@pytest.mark.parametrize("workers", [1, 2])
def test_interpolated_queries_blend_the_members_frames_in_time(members, workers):
    c = coll(workers=workers)
    c.add([members["a"], members["b"]])
    pts = np.array([[X0 + 45, Y0 - 75], [X0 + EXTENT + 105, Y0 - 15], [X0 + 255, Y0 - 405]])
    # The members' own observations, read without interpolation.
    frames = np.concatenate([direct(members["a"], pts[[0]]), direct(members["b"], pts[[1]]),
                             direct(members["a"], pts[[2]])])
    values = [v for v, _, _ in BETWEEN_FRAMES]
    got = c.query(points=pts, time=values, interpolate=True)
    assert got.shape == (3, len(values), BANDS)
    for i, (value, f0, w) in enumerate(BETWEEN_FRAMES):
        np.testing.assert_allclose(got[:, i], blended(frames, f0, w), rtol=1e-6, err_msg=repr(value))
        one = c.query(points=pts[1], time=value, interpolate=True)
        assert one.shape == (BANDS,)
        np.testing.assert_allclose(one, got[1, i], rtol=1e-6)
    # No time: every observation as it is, not blended with its neighbours in space.
    np.testing.assert_array_equal(c.query(points=pts, interpolate=True), frames)
    blocks = list(c.query(points=pts, time=values[:2], interpolate=True, stream=True))
    assert blocks[0].times == ("2023-01-06T10:30:00", "2023-01-13T12:30:00+02:00")
    # Outside the observed time axis nothing is invented.
    with pytest.raises(ValueError, match="lies outside the observed time axis"):
        c.query(points=pts, time=dt.datetime(2023, 1, 25), interpolate=True)
    assert c.prefetch(points=pts, time=values[0], interpolate=True) == 2


def test_interpolated_box_blends_the_frames_in_time(members):
    c = coll()
    c.add([members["a"], members["b"]])
    box = (X0 + 30, Y0 - 300, X0 + EXTENT + 90, Y0 - 30)
    before, after = c.query(bbox=box, time=[1, 2])
    got = c.query(bbox=box, time=["2023-01-13T10:30:00Z"], interpolate=True, chunk_shape=(1, 4, 5))
    assert got.shape == before.shape  # one time: no time axis
    np.testing.assert_allclose(got, 0.8 * before.astype(np.float64) + 0.2 * after, rtol=1e-6)


# ------------------------------------------------------------------ box queries


def test_box_on_the_native_grid_matches_points(members):
    c = coll()
    c.add([members["a"], members["b"]])
    box = (X0 + 30, Y0 - 300, X0 + EXTENT + 90, Y0 - 30)
    got = c.query(bbox=box, time=[0, 2])
    h, w = 9, 18
    assert got.shape == (2, h, w, BANDS)
    xs = box[0] + (np.arange(w) + 0.5) * PIX
    ys = box[3] - (np.arange(h) + 0.5) * PIX
    pts = np.array([(x, y) for y in ys for x in xs])
    expect = c.query(points=pts, time=[0, 2]).reshape(h, w, 2, BANDS).transpose(2, 0, 1, 3)
    np.testing.assert_array_equal(got, expect)


def test_box_on_a_given_grid_and_outside(members):
    c = coll()
    c.add(members["a"])
    box = (X0 - EXTENT / 2, Y0 - EXTENT, X0 + EXTENT / 2, Y0)
    got = c.query(bbox=box, out_shape=(4, 8), time=1)
    assert got.shape == (4, 8, BANDS)
    assert np.isnan(got[:, :4]).all() and not np.isnan(got[:, 4:]).any()
    assert c._output_grid(box, (20, -20), None)[:2] == (24, 24)
    assert c._output_grid((0, 0, 10, 10), 3, None) == (4, 4, 3.0, 3.0)


def test_box_memory_file_and_stream_agree(members, tmp_path):
    c = coll()
    c.add([members["a"], members["b"], members["c"]])
    box = (X0, Y0 - 1.5 * EXTENT, X0 + 2 * EXTENT, Y0)
    chunk = (2, 5, 7)
    mem = c.query(bbox=box, chunk_shape=chunk)
    filed = c.query(bbox=box, chunk_shape=chunk, out=tmp_path / "box.npy")
    np.testing.assert_array_equal(mem, np.asarray(filed))
    blocks = list(c.query(bbox=box, chunk_shape=chunk, stream=True))
    h, w = mem.shape[1:3]
    assert len(blocks) == 2 * -(-h // 5) * -(-w // 7)
    assert [b.window for b in blocks[:2]] == [(0, 0, 7, 5), (7, 0, 7, 5)]
    assert blocks[-1].times == (c.timestamps[2],)
    rebuilt = np.full_like(mem, np.nan)
    for i, b in enumerate(blocks):
        col, row, bw, bh = b.window
        t0 = 0 if i < len(blocks) // 2 else 2
        rebuilt[t0:t0 + b.data.shape[0], row:row + bh, col:col + bw] = b.data
    np.testing.assert_array_equal(rebuilt, mem)
    tight = coll(memory_limit=mem.nbytes - 1)
    tight.add([members["a"], members["b"], members["c"]])
    with pytest.raises(QueryMemoryError):
        tight.query(bbox=box, chunk_shape=chunk)
    assert len(list(tight.query(bbox=box, chunk_shape=chunk, stream=True))) == len(blocks)


# ------------------------------------------------------------ cache and prefetch


def test_reader_cache_bound_and_close(members):
    c = coll(max_open=2)
    c.add([members["a"], members["b"], members["c"]])
    pa, pb, pc = [X0 + 15, Y0 - 15], [X0 + EXTENT + 15, Y0 - 15], [X0 + EXTENT * 1.25, Y0 - EXTENT * 1.25]
    for p in (pa, pb, pa, pc):
        c.query(points=p, time=0)
    keys = list(c._datasets)
    assert [os.path.basename(k) for k in keys] == ["a.qrva", "c.qrva"]
    opened = list(c._datasets.values())
    assert "open files:    2/2" in c.info()
    c.close()
    assert all(d.closed for d in opened) and len(c._datasets) == 0
    c.close()


def test_prefetch_warms_the_shared_pool(members):
    c = coll(workers=2)
    c.add([members["a"], members["b"], members["c"]])
    assert c.prefetch(points=[[X0 - 100, Y0 + 100]]) == 0
    assert c.cache_info()["resident_bytes"] == 0
    assert c.prefetch(bbox=(X0, Y0 - EXTENT, X0 + 2 * EXTENT, Y0)) == 3
    assert c.cache_info()["resident_bytes"] > 0
    assert c.prefetch(bbox=(X0 - 10, Y0 - 10, X0, Y0)) == 0  # an edge only
    with pytest.raises(ValueError, match=r"bbox must be \(west, south, east, north\)"):
        c.prefetch(bbox=(1, 0, 1, 2))
    assert c.remove("a")
    with c:
        pass


def test_replaced_points_are_used_by_queries(members, tmp_path, monkeypatch):
    """A subclass's member cache, memory check, time labels and output file, and the module's dataset class
    replaced after import, are the ones a query uses."""
    import quorlib.dataset.dataset as dataset_module
    calls = []

    class Traced(QRVACollection):
        def _open_dataset(self, member):
            calls.append(("open", member.id))
            return super()._open_dataset(member)

        def _ensure_memory(self, output_bytes):
            calls.append(("memory", output_bytes))
            super()._ensure_memory(output_bytes)

        def _time_labels(self, values, interpolate):
            calls.append(("labels", tuple(values)))
            return tuple(f"t{v}" for v in values)

        @staticmethod
        def _create_output(path, shape):
            calls.append(("output", tuple(shape)))
            return QRVACollection._create_output(path, shape)

    opened = []

    class Spy(dataset_module.QRVADataset):
        def __init__(self, path, *args, **kw):
            opened.append(os.path.basename(str(path)))
            super().__init__(path, *args, **kw)

    monkeypatch.setattr(dataset_module, "QRVADataset", Spy)
    c = Traced(mode="native_cpu", workers=1)
    c.add([members["a"], members["b"]])
    pts = [[X0 + 15, Y0 - 15], [X0 + EXTENT + 15, Y0 - 15]]
    c.query(points=pts, time=[0, 2])
    assert calls == [("memory", 2 * 2 * BANDS * 4), ("labels", (0, 2)), ("open", "a"), ("open", "b")]
    assert opened == ["a.qrva", "b.qrva"]
    calls.clear()
    blocks = list(c.query(points=pts, time=1, stream=True))
    assert blocks[0].times == ("t1",) and ("open", "a") in calls
    calls.clear()
    c.query(points=pts, time=0, out=tmp_path / "r.npy")
    assert calls[0] == ("output", (2, 1, BANDS))
    c.close()
