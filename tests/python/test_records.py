import copy
import gc
import json
import pickle
import weakref

import pytest

from quorlib.format import spec
from quorlib.format.affine import Affine, coerce_affine
from quorlib.format.manifest import AxisChunking, ChunkEntry, Manifest
from quorlib.format.meta import BandInfo, Meta, SensorInfo, TimeInfo


def sample_meta():
    return Meta(
        shape=[3, 4, 5, 2], dtype="int16",
        bands=[BandInfo(name="Bé", scale_factor=0.0001, valid_range=[0, 10000]), BandInfo(name="NIR")],
        crs="EPSG:32633", transform=Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0),
        time=TimeInfo(values=["2024-01-01T00:00:00Z"] * 3, sensor_id=[1, 2, 1]),
        sensors=[SensorInfo(id=1, name="L30"), SensorInfo(id=2, name="S30")],
        missing_fill=float("nan"),
    )


def test_meta_json_round_trip_and_derived_sizes():
    m = sample_meta()
    raw = m.to_json(indent=2)
    assert isinstance(raw, bytes)
    text = raw.decode("utf-8")
    assert "Bé" in text and text.startswith('{\n  "shape": [')
    assert json.loads(text)["bands"][0]["scale_factor"] == 0.0001  # Python reads what we write
    back = Meta.from_json(raw)
    assert back.bands == m.bands and back.transform == m.transform and back.time == m.time
    assert back.sensors[1].name == "S30" and isinstance(back.sensors[0], SensorInfo)
    assert (back.n_frames, back.height, back.width, back.n_bands, back.n_timestamps) == (3, 4, 5, 2, 3)
    assert back.missing_fill != back.missing_fill  # NaN survives as NaN


def test_record_defaults_are_fresh_and_keywords_checked():
    a, b = Meta(), Meta()
    a.shape.append(1)
    assert b.shape == [] and a.axes == ["time", "y", "x", "band"] and a.axes is not b.axes
    assert TimeInfo().calendar == "gregorian" and Meta().pixel_anchor == "upper_left"
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        BandInfo(name="x", colour="red")
    with pytest.raises(TypeError, match="required"):
        BandInfo()
    assert SensorInfo.from_dict({"id": 3, "other": 1}) == SensorInfo(id=3)
    with pytest.raises(KeyError):
        SensorInfo.from_dict({"name": "no id"})


def test_manifest_round_trip_keeps_chunk_order():
    entries = [ChunkEntry(id=[0, 0, i], bounds={"time": [0, 3], "y": [0, 4], "x": [i, i + 1]},
                          file=f"chunks/t0000_y0000_x{i:04d}.qrvac", size_bytes=10 + i) for i in (2, 0, 1)]
    grid = {ax: AxisChunking(n=n, regular=True, size=s) for ax, n, s in (("time", 1, 3), ("y", 1, 4), ("x", 3, 1))}
    m = Manifest(chunk_grid=grid, chunks=entries, overlap=2)
    back = Manifest.from_json(m.to_json())
    assert back == m
    assert [c.file for c in back.chunks] == [c.file for c in entries]
    assert list(back.chunk_grid) == ["time", "y", "x"] and back.t_overlap == 0


@pytest.mark.parametrize("value", [
    [1, 0, 10, 0, -1, 20],
    (1.0, 0.0, 10.0, 0.0, -1.0, 20.0),
    [[1, 0, 10], [0, -1, 20], [0, 0, 1]],
    {"a": 1, "b": 0, "c": 10, "d": 0, "e": -1, "f": 20},
    Affine(1, 0, 10, 0, -1, 20),
])
def test_coerce_affine_accepts(value):
    t = coerce_affine(value)
    assert t.to_list() == [1.0, 0.0, 10.0, 0.0, -1.0, 20.0]
    assert t.map_pixel_to_world(2, 3) == (12.0, 17.0)
    assert t.translate_pixel(2, 3).to_list() == [1.0, 0.0, 12.0, 0.0, -1.0, 17.0]


@pytest.mark.parametrize("value, error, message", [
    (None, TypeError, "no affine transform given (None)"),
    ([1, 2, 3], ValueError, "affine transform needs 6 coefficients, got 3"),
    ("abcdef", TypeError, "affine coefficients must be numbers, not str"),
    ([[1, 0, 0], [0, 1, 0], [1, 1, 1]], ValueError, "affine matrix must have a last row of 0, 0, 1"),
    ({"a": 1}, KeyError, "'b'"),
])
def test_coerce_affine_rejects_with_ordinary_errors(value, error, message):
    with pytest.raises(error) as info:
        coerce_affine(value)
    assert type(info.value) is error and str(info.value) == message


def test_container_constants():
    assert spec.META_FILENAME == "meta.json" and spec.MANIFEST_FILENAME == "manifest.json"
    assert spec.CHUNK_DIR == "chunks" and spec.CHUNK_SUFFIX == ".qrvac"
    assert spec.ZIP_MAGIC == b"PK\x03\x04"
    # The sidecars the system itself writes; no folder prefixes.
    assert spec.RESERVED_SIDECARS == ("overview.tif", "metrics.json")


# ------------------------------------------------ one record protocol for all


def every_record():
    """One instance of each record class of the package, fields set by name."""
    from quorlib.format.chunk_codec import ChunkMeta, ChunkSections, QuantizationInfo, ResidualInfo, TrainTimeRange
    from quorlib.reader.preparation import PreparedChunk
    from quorlib.reader.weight_packing import PackedWeights

    quant = QuantizationInfo("int8", scales=[0.5], sizes=[4])
    chunk = ChunkMeta(model_config={"n_bands": 1}, quantization_info=quant, train_data_range=[[0.0, 1.0]])
    sections = ChunkSections(chunk, b"w", b"m")
    meta = sample_meta()
    meta.missing_fill = -1.0  # a NaN is unequal to its own pickled copy
    return [
        BandInfo(name="red", valid_range=[0, 1]),
        TimeInfo(values=["2024-01-01T00:00:00Z"]),
        SensorInfo(id=1, name="L30"),
        meta,
        AxisChunking(n=2, size=3),
        ChunkEntry(id=[0], bounds={"time": [0, 1]}, file="chunks/t0000.qrvac"),
        Manifest(chunks=[ChunkEntry(id=[0], bounds={}, file="f")]),
        quant,
        ResidualInfo(band_scales=[1.0, 2.0]),
        TrainTimeRange("2024-01-01", "2024-02-01", 2),
        chunk,
        sections,
        PackedWeights(raw=b"\0" * 4, info=quant, recipe=[0, 0, 4, 0, 0], count=4),
        PreparedChunk(sections=sections, weights_raw=b"", weights=None, payload_bytes=10, estimated_peak_bytes=20),
    ]


RECORDS = every_record()


def record_id(r):
    return type(r).__name__


def field_values(r):
    return tuple(getattr(r, f) for f in type(r).__match_args__)


@pytest.mark.parametrize("record", RECORDS, ids=record_id)
@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda r: pickle.loads(pickle.dumps(r))],
                         ids=["copy", "deepcopy", "pickle"])
def test_every_record_copies_and_pickles(record, copier):
    clone = copier(record)
    assert type(clone) is type(record) and clone is not record
    assert clone == record and repr(clone) == repr(record)
    # A shallow copy shares the field objects, a deep copy or a pickle does not.
    shared = [a is b for a, b in zip(field_values(clone), field_values(record)) if isinstance(a, (list, dict))]
    assert all(shared) if copier is copy.copy else not any(shared)


@pytest.mark.parametrize("record", RECORDS, ids=record_id)
def test_every_record_matches_by_position_and_compares_by_fields(record):
    cls = type(record)
    assert cls.__match_args__ == cls._fields and len(cls.__match_args__) >= 3
    first, second, *_ = cls.__match_args__
    match record:
        case cls(a, b):
            assert (a, b) == (getattr(record, first), getattr(record, second))
        case _:
            pytest.fail("positional pattern did not match")
    twin = copy.copy(record)
    setattr(twin, first, "changed")
    assert twin != record and getattr(record, first) != "changed"
    with pytest.raises(TypeError):
        hash(record)


@pytest.mark.parametrize("record", RECORDS, ids=record_id)
def test_every_record_repr_is_data_class_style_and_guards_cycles(record):
    cls = type(record)
    text = repr(record)
    assert text.startswith(cls.__name__ + "(" + cls.__match_args__[0] + "=") and text.endswith(")")
    first = cls.__match_args__[0]
    cyclic = copy.copy(record)
    setattr(cyclic, first, [cyclic])
    assert repr(cyclic).startswith(f"{cls.__name__}({first}=[...]")


def test_records_of_a_subclass_compare_and_show_as_data_classes_do():
    class Named(BandInfo):
        pass

    assert Named(name="x") != BandInfo(name="x") and Named(name="x") == Named(name="x")
    assert repr(Named(name="x")).startswith(
        "test_records_of_a_subclass_compare_and_show_as_data_classes_do.<locals>.Named(name='x'")
    assert pickle.loads(pickle.dumps(BandInfo(name="x"))) == BandInfo(name="x")


@pytest.mark.parametrize("record", RECORDS, ids=record_id)
def test_cycles_through_every_record_are_collected(record):
    class Probe:
        pass

    probe = Probe()
    cyclic = copy.copy(record)
    setattr(cyclic, type(record).__match_args__[0], [cyclic, probe])
    ref = weakref.ref(probe)
    del cyclic, probe
    gc.collect()
    assert ref() is None
