import copy
import gc
import json
import math
import pickle
import struct
import sys
import weakref

import numpy as np
import pytest

from quorlib.format import chunk_codec as cc
from quorlib.format.chunk_codec import (
    ChunkMeta,
    ChunkSections,
    QuantizationInfo,
    ResidualInfo,
    TrainTimeRange,
    decode_chunk_filename,
    encode_chunk_filename,
    read_chunk_bytes,
    write_chunk_bytes,
)

RESIDUAL_DEFAULTS = {
    "dtype": "int16",
    "threshold": 0.005,
    "scale": 1.0,
    "main_codec": "zstd",
    "outlier_layout": "chunked_v1",
    "outlier_count": 0,
    "outlier_value_scale": 1.0,
    "outlier_vals_codec": "lzma",
    "value_mode": "perframe_int16",
    "band_scales": None,
}


def meta_dict(**extra):
    d = {
        "model_config": {"type": "QRVANetwork", "n_bands": 2, "block_size": [1, 1]},
        "quantization_info": {"mode": "int8_per_tensor_f16dec", "scale": 0.5},
        "train_data_range": [[0.0, 1.0], [-2, 3.5]],
    }
    d.update(extra)
    return d


@pytest.fixture
def meta():
    return ChunkMeta(
        model_config={"type": "QRVANetwork", "n_bands": 1},
        quantization_info=QuantizationInfo("int8", scales=[0.25], sizes=[10], components=["spatial"]),
        train_data_range=[[0.0, 1.0]],
        train_time_range=TrainTimeRange("2024-01-01T10:30:00", "2024-12-31T10:30:00", 12),
        extras={"quality_metrics": {"unit": "physical", "bands": [{"rmse": 0.1}]}},
    )


def blob_of(meta_text, *sections):
    """A blob laid out by hand: length-prefixed metadata text, then the sections."""
    parts = [meta_text.encode() if isinstance(meta_text, str) else meta_text, *sections]
    return b"".join(len(p).to_bytes(4, "little") + p for p in parts)


# ---------------------------------------------------------------- records


class TestConstruction:
    def test_defaults_and_positional_or_named_fields(self):
        q = QuantizationInfo("m")
        assert (q.scales, q.sizes, q.components, q.decoder_size, q.decoder_name, q.scale) == (None,) * 6
        assert {f: getattr(ResidualInfo(), f) for f in RESIDUAL_DEFAULTS} == RESIDUAL_DEFAULTS
        assert TrainTimeRange("a", "b", 3) == TrainTimeRange(n_frames=3, end="b", start="a")
        m = ChunkMeta({}, q, [])
        assert (m.train_time_range, m.has_residuals, m.residual_info, m.extras) == (None, False, None, {})
        assert ChunkSections(m, b"w", b"m").residual_bytes == b""
        with pytest.raises(TypeError):
            TrainTimeRange("a", "b")

    def test_extras_default_is_a_new_dict_per_record(self):
        a, b = ChunkMeta({}, QuantizationInfo("m"), []), ChunkMeta({}, QuantizationInfo("m"), [])
        a.extras["k"] = 1
        assert b.extras == {}

    def test_records_keep_the_objects_they_are_given(self):
        extras, config = {}, {"type": "x"}
        m = ChunkMeta(config, QuantizationInfo("m"), [], extras=extras)
        assert m.extras is extras and m.model_config is config
        extras["x"] = 1
        m.extras["q"] = 2
        d = m.to_dict()
        assert d["x"] == 1 and d["q"] == 2
        m.has_residuals = True
        assert m.to_dict()["has_residuals"] is True

    def test_equality_is_field_by_field_within_one_class(self):
        assert QuantizationInfo("m", scale=1.0) == QuantizationInfo("m", scale=1.0)
        assert QuantizationInfo("m", scale=1.0) != QuantizationInfo("m", scale=2.0)
        assert TrainTimeRange("a", "b", 1) != ("a", "b", 1)
        with pytest.raises(TypeError):
            hash(QuantizationInfo("m"))

    def test_repr_shows_fields_and_section_sizes(self, meta):
        assert repr(TrainTimeRange("a", "b", 2)) == "TrainTimeRange(start='a', end='b', n_frames=2)"
        s = ChunkSections(meta, b"\0" * 1000, b"m")
        assert "weights_bytes=<1000 bytes>" in repr(s) and "residual_bytes=<0 bytes>" in repr(s)
        meta.extras["self"] = meta
        assert "'self': ..." in repr(meta)

    def test_copy_and_pickle(self, meta):
        for clone in (copy.copy(meta), copy.deepcopy(meta), pickle.loads(pickle.dumps(meta))):
            assert clone == meta and type(clone) is ChunkMeta
        assert copy.copy(meta).extras is meta.extras
        assert copy.deepcopy(meta).extras is not meta.extras

    def test_cycles_through_extras_are_collected(self):
        class Probe:
            pass

        probe = Probe()
        m = ChunkMeta({}, QuantizationInfo("m"), [], extras={"probe": probe})
        m.extras["self"] = m
        ref = weakref.ref(probe)
        del m, probe
        gc.collect()
        assert ref() is None


class TestQuantizationInfo:
    def test_from_dict_keeps_only_known_keys(self):
        q = QuantizationInfo.from_dict(
            {
                "mode": "int8",
                "scales": (0.5, 1),
                "sizes": [3, "4"],
                "components": ["spatial", "decoder"],
                "decoder_size": "64",
                "decoder_name": 7,
                "scale": "0.25",
                "other": 1,
            }
        )
        assert q == QuantizationInfo("int8", [0.5, 1], [3, "4"], ["spatial", "decoder"], 64, 7, 0.25)
        assert q.to_dict() == {
            "mode": "int8",
            "scales": [0.5, 1],
            "sizes": [3, "4"],
            "components": ["spatial", "decoder"],
            "decoder_size": 64,
            "decoder_name": 7,
            "scale": 0.25,
        }

    @pytest.mark.parametrize(
        "d",
        [
            {"mode": "m"},
            {"mode": "m", "scales": None, "sizes": None, "components": None},
            {"mode": "m", "decoder_size": None, "decoder_name": None, "scale": None},
        ],
    )
    def test_null_or_missing_optionals_are_absent(self, d):
        q = QuantizationInfo.from_dict(d)
        assert q == QuantizationInfo("m")
        assert q.to_dict() == {"mode": "m"}

    def test_mode_is_converted_to_text_and_lists_are_copied(self):
        scales = [1.0]
        q = QuantizationInfo.from_dict({"mode": 3, "scales": scales})
        assert q.mode == "3" and q.scales == scales and q.scales is not scales
        assert q.to_dict()["scales"] is not q.scales

    def test_to_dict_keeps_field_order(self):
        q = QuantizationInfo("m", scale=1.0, decoder_name="dec", sizes=[1])
        assert list(q.to_dict()) == ["mode", "sizes", "decoder_name", "scale"]


class TestResidualInfo:
    def test_empty_mapping_gives_defaults(self):
        r = ResidualInfo.from_dict({})
        assert r == ResidualInfo()
        assert r.to_dict() == RESIDUAL_DEFAULTS
        assert list(r.to_dict()) == list(RESIDUAL_DEFAULTS)

    @pytest.mark.parametrize(
        "key, value, stored",
        [
            ("threshold", [0.01, 2], [0.01, 2.0]),
            ("threshold", 1, 1.0),
            ("threshold", "0.5", 0.5),
            ("dtype", None, "None"),
            ("value_mode", "native", "native"),
            ("outlier_count", "12", 12),
            ("outlier_count", 3.9, 3),
            ("scale", 2, 2.0),
            ("outlier_value_scale", "inf", math.inf),
            ("band_scales", [1, "2"], [1.0, 2.0]),
            ("band_scales", [], []),
            ("band_scales", 2.0, None),
            ("band_scales", "1", None),
            ("band_scales", {"a": 1}, None),
            ("band_scales", None, None),
        ],
    )
    def test_present_keys_are_converted(self, key, value, stored):
        r = ResidualInfo.from_dict({key: value, "ignored": 1})
        got = getattr(r, key)
        assert got == stored and type(got) is type(stored)
        assert "ignored" not in r.to_dict()

    @pytest.mark.parametrize(
        "key, value, error",
        [
            ("scale", None, TypeError),
            ("threshold", None, TypeError),
            ("threshold", [0.1, None], TypeError),
            ("outlier_count", None, TypeError),
            ("outlier_count", [1], TypeError),
            ("outlier_count", "1.5", ValueError),
            ("outlier_value_scale", "big", ValueError),
            ("band_scales", ["x"], ValueError),
        ],
    )
    def test_values_that_do_not_convert(self, key, value, error):
        with pytest.raises(error):
            ResidualInfo.from_dict({key: value})

    def test_to_dict_copies_lists(self):
        r = ResidualInfo(threshold=[0.1], band_scales=[1.0])
        d = r.to_dict()
        d["threshold"].append(9)
        d["band_scales"].append(9)
        assert r.threshold == [0.1] and r.band_scales == [1.0]

    @pytest.mark.parametrize("t, out", [(1, 1.0), ("2", 2.0), ([1, "2.5"], [1.0, 2.5]), ([], [])])
    def test_coerce_threshold(self, t, out):
        got = cc._coerce_threshold(t)
        assert got == out and type(got) is type(out)
        if isinstance(t, list):
            assert got is not t


class TestTrainTimeRange:
    def test_from_dict_converts_and_ignores_other_keys(self):
        t = TrainTimeRange.from_dict({"start": 20240101, "end": "e", "n_frames": "5", "x": 0})
        assert t == TrainTimeRange("20240101", "e", 5)
        assert list(t.to_dict().items()) == [("start", "20240101"), ("end", "e"), ("n_frames", 5)]

    @pytest.mark.parametrize(
        "d, missing",
        [({}, "start"), ({"end": "e", "n_frames": 1}, "start"), ({"start": "s", "n_frames": 1}, "end"),
         ({"start": "s", "end": "e"}, "n_frames")],
    )
    def test_required_keys(self, d, missing):
        with pytest.raises(KeyError) as e:
            TrainTimeRange.from_dict(d)
        assert e.value.args == (missing,)


class TestChunkMetaFromDict:
    def test_fields_and_extras(self):
        d = meta_dict(zeta=1, has_residuals=1, alpha={"nested": [1]}, residual_info={"outlier_count": 4})
        m = ChunkMeta.from_dict(d)
        assert m.model_config == d["model_config"] and m.model_config is not d["model_config"]
        assert m.quantization_info == QuantizationInfo("int8_per_tensor_f16dec", scale=0.5)
        assert m.train_data_range == [[0.0, 1.0], [-2, 3.5]]
        assert m.train_data_range[0] is not d["train_data_range"][0]
        assert m.has_residuals is True
        assert m.residual_info == ResidualInfo(outlier_count=4)
        assert m.train_time_range is None
        assert list(m.extras) == ["zeta", "alpha"]
        assert m.extras["alpha"] is d["alpha"]  # taken as they stand

    @pytest.mark.parametrize(
        "value, expected",
        [(1, True), (0, False), ("", False), ("no", True), ([], False), ([0], True), ({}, False),
         (None, False), (0.0, False), (math.nan, True)],
    )
    def test_has_residuals_is_a_truth_value(self, value, expected):
        assert ChunkMeta.from_dict(meta_dict(has_residuals=value)).has_residuals is expected

    def test_missing_has_residuals_is_false(self):
        assert ChunkMeta.from_dict(meta_dict()).has_residuals is False

    def test_null_records_are_absent(self):
        m = ChunkMeta.from_dict(meta_dict(residual_info=None, train_time_range=None))
        assert m.residual_info is None and m.train_time_range is None
        assert "residual_info" not in m.to_dict() and "train_time_range" not in m.to_dict()

    def test_to_dict_order_and_shadowed_extras(self):
        m = ChunkMeta.from_dict(meta_dict(z=0, train_time_range={"start": "s", "end": "e", "n_frames": 2}))
        m.extras["model_config"] = "lost"
        assert list(m.to_dict()) == [
            "model_config", "quantization_info", "train_data_range", "has_residuals", "train_time_range", "z"]
        assert m.to_dict()["model_config"] == m.model_config

    def test_extras_fill_an_absent_standard_key(self):
        m = ChunkMeta({}, QuantizationInfo("m"), [], extras={"train_time_range": {"start": "s", "end": "e",
                                                                                  "n_frames": 1}})
        back = ChunkMeta.from_dict(m.to_dict())
        assert back.train_time_range == TrainTimeRange("s", "e", 1)
        assert back.extras == {}

    def test_round_trip_of_converted_records(self, meta):
        meta.has_residuals = True
        meta.residual_info = ResidualInfo(threshold=[0.1, 0.2], band_scales=[2.0])
        assert ChunkMeta.from_dict(meta.to_dict()) == meta

    def test_to_dict_copies_containers(self, meta):
        d = meta.to_dict()
        d["model_config"]["new"] = 1
        d["train_data_range"][0].append(9)
        assert "new" not in meta.model_config and meta.train_data_range == [[0.0, 1.0]]

    @pytest.mark.parametrize(
        "d, error, text",
        [
            ([], TypeError, "d must be a mapping, not list"),
            ("text", TypeError, "d must be a mapping, not str"),
            (None, TypeError, "d must be a mapping, not NoneType"),
            (meta_dict(quantization_info=[1]), TypeError, "d must be a mapping, not list"),
            (meta_dict(residual_info="x"), TypeError, "d must be a mapping, not str"),
            (meta_dict(train_time_range=5), TypeError, "d must be a mapping, not int"),
            ({"quantization_info": {"mode": "m"}, "train_data_range": []}, KeyError, "'model_config'"),
            ({"train_data_range": []}, KeyError, "'model_config'"),
            ({"model_config": {}, "train_data_range": []}, KeyError, "'quantization_info'"),
            ({"model_config": {}, "quantization_info": {}}, KeyError, "'mode'"),
            ({"model_config": {}, "quantization_info": {"mode": "m"}}, KeyError, "'train_data_range'"),
            (meta_dict(model_config=None), TypeError, None),
            (meta_dict(model_config=3), TypeError, None),
            (meta_dict(train_data_range=3), TypeError, None),
            (meta_dict(train_data_range=[1, 2]), TypeError, None),
            (meta_dict(quantization_info={"mode": "m", "scale": "x"}), ValueError, None),
        ],
    )
    def test_errors(self, d, error, text):
        with pytest.raises(error) as e:
            ChunkMeta.from_dict(d)
        if text is not None:
            assert str(e.value) == text

    def test_errors_follow_the_order_of_the_steps(self):
        # residual_info, train_time_range, model_config, quantization_info, train_data_range
        bad = {"residual_info": {"scale": None}, "train_time_range": {}, "quantization_info": 1,
               "train_data_range": 1}
        with pytest.raises(TypeError, match="float"):
            ChunkMeta.from_dict(bad)
        del bad["residual_info"]
        with pytest.raises(KeyError, match="start"):
            ChunkMeta.from_dict(bad)
        del bad["train_time_range"]
        with pytest.raises(KeyError, match="model_config"):
            ChunkMeta.from_dict(bad)
        bad["model_config"] = {}
        with pytest.raises(TypeError, match="d must be a mapping, not int"):
            ChunkMeta.from_dict(bad)

    def test_other_mappings_and_subclasses(self):
        import types

        m = ChunkMeta.from_dict(types.MappingProxyType(meta_dict(extra=1)))
        assert m.extras == {"extra": 1}

        class MyMeta(ChunkMeta):
            pass

        assert type(MyMeta.from_dict(meta_dict())) is MyMeta


# ------------------------------------------------------------ chunk blobs


class TestWriteRead:
    @pytest.mark.parametrize("has_residuals", [False, True])
    @pytest.mark.parametrize("sections", [(b"W" * 5, b"\x01mask", b"RES"), (b"", b"", b"")])
    def test_round_trip(self, meta, has_residuals, sections):
        meta.has_residuals = has_residuals
        blob = write_chunk_bytes(meta, *sections)
        assert type(blob) is bytes
        s = read_chunk_bytes(blob)
        assert type(s) is ChunkSections
        assert (s.weights_bytes, s.mask_bytes) == sections[:2]
        assert s.residual_bytes == (sections[2] if has_residuals else b"")
        assert s.chunk_meta == ChunkMeta.from_dict(meta.to_dict())

    def test_head_is_the_json_of_to_dict(self, meta):
        meta.extras["band"] = "Réflectance ☃"
        meta.extras["odd"] = [math.nan, math.inf, -math.inf, 1e-7, 0.1]
        blob = write_chunk_bytes(meta, b"w", b"m")
        n = int.from_bytes(blob[:4], "little")
        head = blob[4 : 4 + n]
        assert head.decode() == json.dumps(meta.to_dict(), ensure_ascii=False)
        assert "Réflectance ☃".encode() in head and b"\\u" not in head
        assert b"[NaN, Infinity, -Infinity, 1e-07, 0.1]" in head
        odd = read_chunk_bytes(blob).chunk_meta.extras["odd"]
        assert math.isnan(odd[0]) and odd[1:] == [math.inf, -math.inf, 1e-7, 0.1]

    def test_residual_section_follows_has_residuals(self, meta):
        without = write_chunk_bytes(meta, b"w", b"m", b"ignored")
        assert read_chunk_bytes(without).residual_bytes == b""
        meta.has_residuals = True
        with_empty = write_chunk_bytes(meta, b"w", b"m")
        # 4 bytes of residual length, and "true" is one byte shorter than "false".
        assert len(with_empty) == len(without) + 4 - 1
        assert with_empty.endswith(b"m\0\0\0\0") and read_chunk_bytes(with_empty).residual_bytes == b""
        meta.has_residuals = "yes"  # any truth value counts, on both sides
        s = read_chunk_bytes(write_chunk_bytes(meta, b"w", b"m", b"r"))
        assert s.residual_bytes == b"r" and s.chunk_meta.has_residuals is True

    @pytest.mark.parametrize("kind", [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)])
    def test_reads_any_contiguous_buffer_and_returns_copies(self, meta, kind):
        blob = bytearray(write_chunk_bytes(meta, b"weights", b"mask"))
        s = read_chunk_bytes(kind(blob))
        blob[-1:] = b"X"
        assert type(s.weights_bytes) is bytes and s.mask_bytes == b"mask"

    @pytest.mark.parametrize(
        "args, param, kind",
        [
            ((bytearray(b"w"), b"m"), "weights_bytes", "bytearray"),
            ((b"w", memoryview(b"m")), "mask_bytes", "memoryview"),
            ((b"w", b"m", bytearray()), "residual_bytes", "bytearray"),
            ((b"w", "m"), "mask_bytes", "str"),
        ],
    )
    def test_sections_must_be_bytes(self, meta, args, param, kind):
        with pytest.raises(TypeError, match=f"^{param} must be bytes, not {kind}$"):
            write_chunk_bytes(meta, *args)

    def test_chunk_meta_must_be_a_record(self, meta):
        with pytest.raises(TypeError, match="^chunk_meta must be a ChunkMeta, not dict$"):
            write_chunk_bytes(meta.to_dict(), b"", b"")

    def test_unserialisable_metadata(self, meta):
        meta.extras["x"] = object()
        with pytest.raises(TypeError, match="not JSON serializable"):
            write_chunk_bytes(meta, b"", b"")

    def test_blob_must_be_bytes_like(self):
        for bad in ("text", None, 5, [1, 2]):
            with pytest.raises(TypeError, match="^blob must be a bytes-like object"):
                read_chunk_bytes(bad)

    def test_write_is_pure(self, meta):
        before = meta.to_dict()
        assert write_chunk_bytes(meta, b"a", b"b") == write_chunk_bytes(meta, b"a", b"b")
        assert meta.to_dict() == before


class TestReadErrors:
    def test_truncation_examples(self):
        with pytest.raises(ValueError) as e:
            read_chunk_bytes(b"")
        assert str(e.value) == "chunk blob truncated reading chunk_meta_len: need 4 bytes at offset 0, but blob is 0 bytes"
        with pytest.raises(ValueError) as e:
            read_chunk_bytes(b"\x0a\0\0\0" + b"{}   ")
        assert str(e.value) == (
            "chunk blob truncated reading chunk_meta_json: need 10 bytes at offset 4, but blob is 9 bytes")

    def test_every_truncation_of_a_blob(self, meta):
        meta.has_residuals = True
        blob = write_chunk_bytes(meta, b"ww", b"m", b"rrr")
        n_meta = int.from_bytes(blob[:4], "little")
        labels = ["chunk_meta_len", "chunk_meta_json", "weights_len", "weights_bytes", "mask_len",
                  "mask_bytes", "residual_len", "residual_bytes"]
        sizes = [4, n_meta, 4, 2, 4, 1, 4, 3]
        start = 0
        for label, size in zip(labels, sizes):
            for cut in range(start, start + size):
                with pytest.raises(ValueError) as e:
                    read_chunk_bytes(blob[:cut])
                assert str(e.value) == (f"chunk blob truncated reading {label}: need {size} bytes at offset "
                                        f"{start}, but blob is {cut} bytes")
            start += size
        assert start == len(blob)

    def test_blob_ending_after_mask(self):
        blob = blob_of(json.dumps(meta_dict()), b"w", b"m")
        assert read_chunk_bytes(blob).residual_bytes == b""
        flagged = blob_of(json.dumps(meta_dict(has_residuals=True)), b"w", b"m")
        with pytest.raises(ValueError, match="^chunk blob truncated reading residual_len: need 4 bytes"):
            read_chunk_bytes(flagged)

    @pytest.mark.parametrize("extra", [b"\0", b"abcd"])
    def test_trailing_bytes(self, meta, extra):
        with pytest.raises(ValueError) as e:
            read_chunk_bytes(write_chunk_bytes(meta, b"w", b"m") + extra)
        assert str(e.value) == f"chunk blob has {len(extra)} trailing bytes after declared sections"

    @pytest.mark.parametrize(
        "head, error, text",
        [
            ("[1, 2]", TypeError, "d must be a mapping, not list"),
            ('"text"', TypeError, "d must be a mapping, not str"),
            (json.dumps({"quantization_info": {"mode": "m"}}), KeyError, "'model_config'"),
            (json.dumps(meta_dict(residual_info={"scale": None})), TypeError, None),
            ("{not json", ValueError, None),
            (b'{"a": "\xff"}', ValueError, None),
            ("", ValueError, None),
        ],
    )
    def test_metadata_fails_before_any_section_is_read(self, head, error, text):
        # No sections follow: a metadata error must come before the truncation error.
        with pytest.raises(error) as e:
            read_chunk_bytes(blob_of(head))
        if text is not None:
            assert str(e.value) == text

    def test_utf8_bom_and_foreign_number_forms_are_accepted(self):
        head = '\ufeff{"model_config": {}, "quantization_info": {"mode": "m", "scale": 1E2}, ' \
               '"train_data_range": [[-0, 2.50]], "has_residuals": 0}'
        s = read_chunk_bytes(blob_of(head.encode("utf-8"), b"", b""))
        assert s.chunk_meta.quantization_info.scale == 100.0
        assert s.chunk_meta.train_data_range == [[0, 2.5]]


# ------------------------------------------------------------ chunk names


class TestChunkNames:
    @pytest.mark.parametrize(
        "ids, axes, width, name",
        [
            ([0, 0, 0], ["time", "y", "x"], 4, "chunks/t0000_y0000_x0000.qrvac"),
            ([3, 12], ["y", "x"], 2, "chunks/y03_x12.qrvac"),
            ([12345], ["time"], 4, "chunks/t12345.qrvac"),
            ([-3], ["time"], 4, "chunks/t-003.qrvac"),
            ([1, 2], ["time", "band"], 4, "chunks/t0001_b0002.qrvac"),
            ([], [], 4, "chunks/.qrvac"),
            ([np.int64(7), True], ["z", "x"], 0, "chunks/z7_x1.qrvac"),
        ],
    )
    def test_encode(self, ids, axes, width, name):
        assert encode_chunk_filename(ids, axes, width=width) == name

    def test_width_defaults_to_4_and_is_keyword_only(self):
        assert encode_chunk_filename([5], ["x"]) == "chunks/x0005.qrvac"
        with pytest.raises(TypeError):
            encode_chunk_filename([5], ["x"], 2)

    @pytest.mark.parametrize(
        "path, axes, ids",
        [
            ("chunks/t0000_y0000_x0000.qrvac", ["time", "y", "x"], [0, 0, 0]),
            ("t0001_b0002.qrvac", ["time", "band"], [1, 2]),
            ("elsewhere/deep/t12345.qrvac", ["time"], [12345]),
            ("chunks/t0001_t0002.qrvac", ["time", "time"], [1, 2]),
            ("chunks/t7.qrvac", ["time"], [7]),
            ("chunks/z" + "9" * 30 + ".qrvac", ["z"], [int("9" * 30)]),
        ],
    )
    def test_decode(self, path, axes, ids):
        assert decode_chunk_filename(path) == (axes, ids)

    @pytest.mark.parametrize(
        "call, text",
        [
            (lambda: encode_chunk_filename([0, 0], ["time", "y", "x"]), "chunk_id length 2 != axes length 3"),
            (lambda: encode_chunk_filename([0, 1.5], ["time"]), "chunk_id length 2 != axes length 1"),
            (lambda: encode_chunk_filename([0], ["lat"]),
             "axis 'lat' has no reserved chunk-filename prefix; declare one in "
             "quorlib.format.chunk_codec._AXIS_PREFIX"),
            (lambda: encode_chunk_filename([0], ["time"], width=-1), "width must be non-negative, got -1"),
            (lambda: decode_chunk_filename("chunks/t0000.qrva"), "not a chunk filename: 'chunks/t0000.qrva'"),
            (lambda: decode_chunk_filename("chunks/.qrvac"), "malformed chunk filename token: '' in 'chunks/.qrvac'"),
            (lambda: decode_chunk_filename("chunks/t-003.qrvac"),
             "malformed chunk filename token: 't-003' in 'chunks/t-003.qrvac'"),
            (lambda: decode_chunk_filename("T0001.qrvac"), "malformed chunk filename token: 'T0001' in 'T0001.qrvac'"),
            (lambda: decode_chunk_filename("t\u0663.qrvac"),
             "malformed chunk filename token: 't\u0663' in 't\u0663.qrvac'"),
            (lambda: decode_chunk_filename("t1\n_x1.qrvac"),
             "malformed chunk filename token: 't1\\n' in 't1\\n_x1.qrvac'"),
            (lambda: decode_chunk_filename("chunks/t1_q0002.qrvac"),
             "unknown axis prefix 'q' in 'chunks/t1_q0002.qrvac'"),
            (lambda: decode_chunk_filename("dir/it's.qrvac"),
             "malformed chunk filename token: \"it's\" in \"dir/it's.qrvac\""),
        ],
    )
    def test_value_errors(self, call, text):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text

    def test_negative_index_does_not_decode(self):
        with pytest.raises(ValueError, match="malformed chunk filename token"):
            decode_chunk_filename(encode_chunk_filename([-3], ["time"]))

    @pytest.mark.parametrize(
        "call, text",
        [
            (lambda: encode_chunk_filename((0,), ["time"]), "chunk_id must be a list, not tuple"),
            (lambda: encode_chunk_filename([0], ("time",)), "axes must be a list, not tuple"),
            (lambda: encode_chunk_filename([1.0], ["time"]), "chunk_id[0] must be an integer, not float"),
            (lambda: encode_chunk_filename([0], [None]), "axes[0] must be str, not NoneType"),
            (lambda: encode_chunk_filename([0], ["x"], width=2.0), "width must be an integer, not float"),
            (lambda: decode_chunk_filename(b"t1.qrvac"), "path must be str, not bytes"),
        ],
    )
    def test_type_errors(self, call, text):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text

    def test_prefix_table_is_read_at_each_call(self, monkeypatch):
        assert cc._AXIS_PREFIX == {"time": "t", "y": "y", "x": "x", "band": "b", "z": "z"}
        assert list(cc._AXIS_PREFIX) == ["time", "y", "x", "band", "z"]
        monkeypatch.setitem(cc._AXIS_PREFIX, "lat", "l")
        assert encode_chunk_filename([2], ["lat"]) == "chunks/l0002.qrvac"
        assert decode_chunk_filename("chunks/l0002.qrvac") == (["lat"], [2])
        monkeypatch.setattr(cc, "_AXIS_PREFIX", {"time": "t"})
        with pytest.raises(ValueError, match="unknown axis prefix 'x'"):
            decode_chunk_filename("x0001.qrvac")

    def test_token_pattern_text(self):
        assert cc._FILENAME_RE == r"^([a-z])(\d+)$"

    def test_format_front_module_reexports_encoder(self):
        import quorlib.format

        assert quorlib.format.encode_chunk_filename is encode_chunk_filename


class TestU32:
    @pytest.mark.parametrize("n", [0, 1, 0x12345678, 2**32 - 1])
    def test_pack_unpack(self, n):
        b = cc._U32.pack(n)
        assert b == n.to_bytes(4, "little")
        assert cc._U32.unpack(b) == (n,) and cc._U32.unpack(bytearray(b)) == (n,)
        assert cc._U32.unpack_from(b"xx" + b, 2) == (n,) and cc._U32.unpack_from(b, -4) == (n,)
        assert cc._U32.size == 4 and cc._U32.format == "<I"

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda: cc._U32.pack(-1), ValueError),
            (lambda: cc._U32.pack(2**32), ValueError),
            (lambda: cc._U32.pack(1.0), TypeError),
            (lambda: cc._U32.unpack(b"abc"), ValueError),
            (lambda: cc._U32.unpack(b"abcde"), ValueError),
            (lambda: cc._U32.unpack_from(b"abcd", 1), ValueError),
            (lambda: cc._U32.unpack_from(b"abcd", -5), ValueError),
        ],
    )
    def test_errors(self, call, error):
        with pytest.raises(error):
            call()

    @pytest.mark.parametrize("offset", [2, 5, 6, sys.maxsize])
    def test_short_buffer_message_is_structs(self, offset):
        # The size wanted is offset + 4 even when that passes the largest signed size.
        with pytest.raises(struct.error) as want:
            struct.Struct("<I").unpack_from(b"abcde", offset)
        with pytest.raises(ValueError) as got:
            cc._U32.unpack_from(b"abcde", offset)
        assert str(got.value) == str(want.value)
