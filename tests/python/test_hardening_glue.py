"""The Python boundary against careless callers: objects used before __init__, values nested too deeply or in
cycles, arguments of the wrong type or range, and stored transforms that are not affine transforms. Cases that
used to kill the interpreter run in a child process, so that a regression fails the test instead of the run."""
import copy
import importlib
import io
import json
import pickle
import pkgutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorlib
from quorlib.format.chunk_codec import ChunkMeta, QuantizationInfo, write_chunk_bytes
from quorlib.format.container import Container, is_qrva_container, write_container
from quorlib.format.manifest import ChunkEntry, Manifest
from quorlib.format.meta import BandInfo, Meta
from child_env import PACKAGE_ROOT, child_env

JSON_MAX_DEPTH = 1000  # the JSON reader's limit, shared by every writer


def run_child(code):
    """Runs code in a fresh interpreter; returns its stdout (the test fails if the child dies or fails)."""
    env = child_env()
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, cwd=PACKAGE_ROOT, timeout=120)
    assert proc.returncode == 0, f"child exited with {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def outcome(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - the class is what the tests compare
        return type(e).__name__
    return "ok"


# ------------------------------------------------------- objects before __init__


def bound_classes():
    names = ["quorlib"] + [m.name for m in pkgutil.walk_packages(quorlib.__path__, "quorlib.")]
    found = []
    for name in names:
        try:
            mod = importlib.import_module(name)
        except Exception:  # noqa: BLE001 - optional modules (torch) may be missing
            continue
        for attr, value in sorted(vars(mod).items()):
            if (isinstance(value, type) and value.__module__ == name and not issubclass(value, BaseException)
                    and any(b.__name__ == "pybind11_object" for b in value.__mro__)):
                found.append(f"{name}.{attr}")
    return found


BOUND_CLASSES = bound_classes()


def test_the_sweep_finds_the_classes_that_used_to_crash():
    for name in ["quorlib.format.container.Container", "quorlib.format.meta.Meta",
                 "quorlib.format.manifest.ChunkEntry", "quorlib.format.chunk_codec.ChunkSections",
                 "quorlib.format.chunk_codec.ChunkMeta", "quorlib.format.chunk_codec.QuantizationInfo",
                 "quorlib.format.chunk_codec.ResidualInfo", "quorlib.reader.weight_packing.PackedWeights",
                 "quorlib.reader.preparation.PreparedChunk", "quorlib.encoder.native_trainer.NativeTrainer",
                 "quorlib.encoder.compressor.QRVACompressor", "quorlib.encoder.cube_streams.ZarrStreamingSource",
                 "quorlib.reader.field_decoder.FieldDecoder", "quorlib.reader.field_decoder.NativeWgpuDecoderPool",
                 "quorlib._native.FieldDecoder"]:
        assert name in BOUND_CLASSES


@pytest.mark.parametrize("qualname", BOUND_CLASSES)
def test_uninitialised_object_raises_type_error(qualname):
    # Every property and repr names the missing initialisation; every method raises TypeError (either
    # that one or the missing arguments'); nothing reaches the C++ value that is not there.
    out = run_child(f"""
        import importlib, inspect
        mod, _, cls_name = {qualname!r}.rpartition(".")
        C = getattr(importlib.import_module(mod), cls_name)
        obj = C.__new__(C)
        want = cls_name + " object is not initialised"
        def check(label, fn, exact):
            try:
                fn()
            except TypeError as e:
                assert not exact or str(e) == want, (label, str(e))
                return
            except Exception as e:
                raise AssertionError((label, type(e).__name__, str(e)))
            raise AssertionError((label, "no error"))
        if type(inspect.getattr_static(C, "__repr__")).__name__ == "instancemethod":
            check("repr", lambda: repr(obj), True)
        else:
            repr(obj)  # object's own repr needs no value
        n = 0
        for name in dir(C):
            raw = inspect.getattr_static(C, name)
            if isinstance(raw, property):
                check(name, lambda: getattr(obj, name), True)
                n += 1
            elif type(raw).__name__ == "instancemethod" and name not in ("__init__", "__setstate__"):
                check(name, lambda: getattr(obj, name)(), False)
                n += 1
        del obj
        print("checked", n)
    """)
    assert out.startswith("checked ")


@pytest.mark.parametrize("make, call", [
    ("quorlib.format.container.Container", lambda o: o.read_chunk("chunks/x.qrvac")),
    ("quorlib.format.meta.Meta", lambda o: o.to_json()),
    ("quorlib.format.meta.Meta", lambda o: o == o),
    ("quorlib.format.meta.Meta", lambda o: type(o)() == o),
    ("quorlib.format.chunk_codec.ChunkMeta", lambda o: type(o)({}, None, []) == o),
    ("quorlib._native.FieldDecoder", lambda o: o.load_weights(np.zeros(4, np.float32))),
    ("quorlib._native.FieldDecoder", lambda o: o.forward(np.zeros((1, 3), np.float32))),
    ("quorlib.format.chunk_codec.ChunkMeta", lambda o: o.to_dict()),
    ("quorlib.format.chunk_codec.ChunkMeta", lambda o: o.__getstate__()),
])
def test_uninitialised_methods_with_arguments(make, call):
    mod, _, name = make.rpartition(".")
    cls = getattr(importlib.import_module(mod), name)
    # The guard runs before any argument reaches the object.
    with pytest.raises(TypeError, match=f"^{name} object is not initialised$"):
        call(cls.__new__(cls))


def test_subclass_without_the_base_value():
    class Late(Meta):
        pass

    with pytest.raises(TypeError, match="^Late object is not initialised$"):
        Late.__new__(Late).shape
    assert Meta(shape=[1, 2, 3, 4]).n_bands == 4  # initialised objects are untouched


# ----------------------------------------------------- deep and cyclic values


def nested(levels, leaf=1):
    v = leaf
    for _ in range(levels):
        v = [v]
    return v


@pytest.mark.parametrize("setup, call, error", [
    ("x = []; x.append(x); m = Meta(shape=x)", "m.to_json()", "RecursionError"),
    ("x = []; x.append(x); m = Meta(shape=x)", "m.to_dict()", "RecursionError"),
    ("m = Meta(crs=deep)", "m.to_json()", "RecursionError"),
    ("m = Meta(crs=deep)", "m.to_dict()", "RecursionError"),
    ("m = Meta(); m.crs = m", "m.to_json()", "RecursionError"),
    ("c = chunk(model_config={'k': deep})", "write_chunk_bytes(c, b'w', b'm')", "RecursionError"),
    ("c = chunk(extras={'k': deep})", "write_chunk_bytes(c, b'w', b'm')", "RecursionError"),
    ("d = {}; d['d'] = d; c = chunk(extras={'k': d})", "write_chunk_bytes(c, b'w', b'm')", "ValueError"),
    ("x = []; x.append(x); c = chunk(model_config={'k': x})", "write_chunk_bytes(c, b'w', b'm')", "ValueError"),
    ("import json", "Meta.from_json('[' * 20000)", "ValueError"),
    ("from quorlib.format.affine import coerce_affine", "coerce_affine(deep)", "RecursionError"),
    ("m = Meta(crs=deep)", "repr(m)", "RecursionError"),
    ("import pickle; m = Meta(crs=deep)", "pickle.dumps(m)", "RecursionError"),
    # Python code met on the way changes what is being converted.
    ("class X:\n            def to_dict(self): crs.clear(); return {}\n        crs = {'a': X(), 'b': X()}",
     "Meta(crs=crs).to_dict()", "ok"),
    ("class K(int):\n            def __str__(self): d.clear(); return 'k'\n        d = {K(1): [1], 2: [2]}",
     "assert b'\"1\": [' in Meta(crs=d).to_json()", "ok"),
])
def test_deep_and_cyclic_values(setup, call, error):
    out = run_child(f"""
        from quorlib.format.meta import BandInfo, Meta
        from quorlib.format.chunk_codec import ChunkMeta, QuantizationInfo, write_chunk_bytes
        deep = 1
        for _ in range(20000):
            deep = [deep]
        def chunk(**kw):
            kw.setdefault("model_config", {{}})
            return ChunkMeta(quantization_info=QuantizationInfo("int8"), train_data_range=[[0.0, 1.0]], **kw)
        {setup}
        try:
            {call}
            print("ok")
        except Exception as e:
            print(type(e).__name__)
    """)
    assert out.strip() == error


def crs_text(levels):
    return '{"crs": ' + "[" * levels + "1" + "]" * levels + "}"


def test_what_is_written_reads_back_up_to_the_limit():
    # meta.json is a dict, so crs nested k lists puts its leaf k + 1 levels deep. (Deep lists are compared
    # through their text: Python's own == on them would exceed its recursion limit.)
    text = Meta(shape=[1, 1, 1, 1], crs=nested(JSON_MAX_DEPTH - 1)).to_json()
    assert Meta.from_json(text).to_json() == text
    assert Meta.from_json(crs_text(JSON_MAX_DEPTH - 1)).to_json() == Meta.from_json(text).to_json().replace(
        b'"shape": [\n    1,\n    1,\n    1,\n    1\n  ]', b'"shape": []')
    with pytest.raises(RecursionError):
        Meta(crs=nested(JSON_MAX_DEPTH)).to_json()
    with pytest.raises(ValueError, match="nested too deeply"):
        Meta.from_json(crs_text(JSON_MAX_DEPTH))
    # to_dict stops at the same depth, and the refusal leaves no state behind.
    with pytest.raises(RecursionError):
        Meta(crs=nested(JSON_MAX_DEPTH)).to_dict()
    leaf = Meta(crs=nested(JSON_MAX_DEPTH - 1)).to_dict()["crs"]
    for _ in range(JSON_MAX_DEPTH - 1):
        (leaf,) = leaf
    assert leaf == 1


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda r: pickle.loads(pickle.dumps(r))])
def test_records_copy_and_pickle(copier):
    m = Meta(shape=[1, 2, 3, 4], bands=[BandInfo("red")], crs="EPSG:4326")
    m.note = "kept"
    c = copier(m)
    assert type(c) is Meta and c == m and c is not m and c.note == "kept"
    assert (c.bands[0] is m.bands[0]) == (copier is copy.copy)
    cyclic = Meta()
    cyclic.crs = [cyclic]
    if copier is not copy.copy:
        twin = copier(cyclic)
        assert twin.crs[0] is twin


def test_record_state_is_checked():
    m = Meta.__new__(Meta)
    with pytest.raises(ValueError, match="invalid state for Meta"):
        m.__setstate__(((1, 2), {}))
    with pytest.raises(TypeError, match="^Meta object is not initialised$"):
        m.__getstate__()


# --------------------------------------------------------------- error classes


def native_decoder():
    from quorlib._native import FieldDecoder
    from weights_reference import SMALL_CONFIG

    return FieldDecoder(json.dumps(SMALL_CONFIG))


def native_trainer():
    from quorlib.encoder.native_trainer import NativeTrainer

    return NativeTrainer({"n_bands": 1, "xy_hash_size": 12, "xy_base_resolution": 8, "xy_n_levels": 3,
                          "xy_per_level_scale": 2.0, "xy_features_per_level": 2, "t_hash_size": 10,
                          "t_base_resolution": 2, "t_n_levels": 2, "t_per_level_scale": 2.0,
                          "t_features_per_level": 2, "spatial_scale": 1.0, "decoder_hidden": 16,
                          "n_hidden_layers": 1})


class Tell(io.BytesIO):
    def __init__(self, position):
        super().__init__(b"PK\x03\x04" + bytes(60))
        self.position = position

    def tell(self):
        return self.position


def prepared_compressor():
    from quorlib.encoder.compressor import QRVACompressor

    c = QRVACompressor(train_mode="native_cpu")
    c.volume = np.ones((2, 4, 4, 1), np.float32)
    c.nodata_mask_vol = np.zeros((2, 4, 4, 1), bool)
    return c


@pytest.mark.parametrize("make, call, error", [
    (native_decoder, lambda d: d.load_weights("abc"), TypeError),
    (native_decoder, lambda d: d.load_weights(None), TypeError),
    (native_decoder, lambda d: d.load_weights(b"\x00\x00\x80\x3f"), TypeError),
    (native_decoder, lambda d: d.load_weights(["a", "b"]), ValueError),
    (native_decoder, lambda d: d.load_weights({}), TypeError),
    (native_decoder, lambda d: d.forward("abc"), TypeError),
    (native_decoder, lambda d: d.forward(None), TypeError),
    (native_trainer, lambda t: t.forward("abc"), TypeError),
    (native_trainer, lambda t: t.set_loss_weights("abc"), TypeError),
    (native_trainer, lambda t: t.set_loss_weights(None), TypeError),
    (native_trainer, lambda t: t.set_weights("abc"), TypeError),
    (lambda: Meta.from_json(b'{"shape": "abcd"}'), lambda m: m.n_frames, TypeError),
    (lambda: Meta(shape=[1, 2**70, 1, 1]), lambda m: m.height, ValueError),
    (lambda: Meta(shape=[1.5, 2, 3, 4]), lambda m: m.n_frames, TypeError),
    (lambda: Tell(-5), Container, ValueError),
    (lambda: Tell("x"), Container, TypeError),
    (lambda: Tell(-5), is_qrva_container, ValueError),
    (lambda: Tell("x"), is_qrva_container, TypeError),
    (lambda: Meta(shape=np.array([1, 2])), lambda m: m.to_json(), TypeError),
    (lambda: Meta(crs={"code": np.int64(4326)}), lambda m: m.to_json(), TypeError),
    (lambda: ChunkMeta(model_config={"n": np.int32(3)}, quantization_info=QuantizationInfo("int8"),
                       train_data_range=[[0.0, 1.0]]), lambda c: write_chunk_bytes(c, b"w", b"m"), TypeError),
    (lambda: ChunkMeta(model_config={"a": np.zeros(3)}, quantization_info=QuantizationInfo("int8"),
                       train_data_range=[[0.0, 1.0]]), lambda c: write_chunk_bytes(c, b"w", b"m"), TypeError),
    (prepared_compressor, lambda c: c.prepare_training_data_optimized(norm_mode=2**70), ValueError),
])
def test_wrong_arguments_raise_python_errors(make, call, error):
    obj = make()
    with pytest.raises(error) as info:
        call(obj)
    assert "Internal error" not in str(info.value) and "Unable to cast" not in str(info.value)


def test_values_that_do_not_convert_are_type_errors():
    from quorlib.format.affine import coerce_affine

    with pytest.raises(TypeError):
        coerce_affine({"a": "x", "b": 0, "c": 0, "d": 0, "e": 1, "f": 0})
    with pytest.raises(TypeError):
        coerce_affine(["x"] * 6)


def test_json_refuses_numpy_values_as_python_json_does():
    for value in (np.zeros(2), np.int64(1), np.float32(1.0)):
        with pytest.raises(TypeError, match=f"^Object of type {type(value).__name__} is not JSON serializable$"):
            Meta(crs=value).to_json()
        with pytest.raises(TypeError):
            json.dumps(value)
    # numpy.float64 is a float, for json.dumps and for us.
    assert json.loads(Meta(crs=np.float64(0.5)).to_json())["crs"] == json.loads(json.dumps(np.float64(0.5)))


# ------------------------------------------------------ transforms on reading


def container_with(tmp_path, transform):
    meta = Meta(shape=[1, 4, 4, 1], transform=transform)
    entry = ChunkEntry(id=[0, 0, 0], bounds={"time": [0, 1], "y": [0, 4], "x": [0, 4]},
                       file="chunks/t0000_y0000_x0000.qrvac", size_bytes=0)
    blob = b"\x02\x00\x00\x00{}\x01\x00\x00\x00w"
    return write_container(tmp_path / "cube.qrva", meta, Manifest(chunks=[entry]),
                           [("chunks/t0000_y0000_x0000.qrvac", blob)])


BAD_TRANSFORMS = [[], [1, 2, 3], "a text", {"a": 1.0}, {}, [1, 2, 3, 4, 5, "x"], True]


@pytest.mark.parametrize("transform", BAD_TRANSFORMS)
def test_unusable_transform_reads_as_none(tmp_path, capsys, transform):
    path = container_with(tmp_path, transform)
    assert capsys.readouterr().out == ""
    c = Container(path)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 and lines[0].startswith("Warning: ")
    assert c.meta.transform is None and c.meta.shape == [1, 4, 4, 1]
    assert Meta.from_json(Meta(transform=transform).to_json()).transform is None


def test_valid_transforms_still_read(tmp_path, capsys):
    coefficients = [30.0, 0.0, 500000.0, 0.0, -30.0, 4600000.0]
    c = Container(container_with(tmp_path, coefficients))
    assert c.meta.transform.to_list() == coefficients and capsys.readouterr().out == ""
