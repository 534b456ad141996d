import json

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
