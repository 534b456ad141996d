"""QRVAConfig: built from the planner's nested mapping, read and changed through flat attributes, checked against
its schema, and round-tripped through YAML with the safe loader (object tags refused)."""

import copy
import datetime as dt
import pickle
import subprocess
import sys
from pathlib import Path

import pytest

from child_env import SANITIZER, child_env, run_limited
from quorlib.encoder.config import QRVAConfig


def planner_like():
    return {"project": {"name": "auto_x", "description": "d"},
            "paths": {"input_path": "/in/x", "output_model": "/out/x.qrva"},
            "data": {"dataset_mode": "standard", "n_bands": 2, "global_start_date": "2023-01-01",
                     "data_scale": 0.0001, "input_valid_range": [0, 1]},
            "train": {"epochs": 30, "lr": 0.001, "mode": "native_wgpu", "block_size": [1, 1],
                      "xy_per_level_scale": 1.5},
            "output": {"quantization_bit": 8, "residual_threshold": [0.005, 0.004]},
            "tiled": {"enabled": True, "xy_tile_size": 512, "t_tile_size": -1, "overlap": 4, "t_overlap": 0}}


def test_flat_attributes_and_defaults():
    c = QRVAConfig.from_dict(planner_like())
    assert (c.input_folder, c.output_model, c.train_mode, c.epochs) == ("/in/x", "/out/x.qrva", "native_wgpu", 30)
    assert (c.tiled_enabled, c.xy_tile_size, c.tile_overlap, c.t_tile_overlap) == (True, 512, 4, 0)
    assert c.global_start_date == dt.datetime(2023, 1, 1) and c.global_end_date is None
    assert c.block_size == (1, 1) and c.project_name == "auto_x"
    # unset settings read as their defaults
    assert (c.lr_hash, c.batch_size, c.mask_mode, c.bake_preview, c.prefetch_chunks, c.only_tiles) == (
        None, None, "dynamic", True, True, None)
    with pytest.raises(AttributeError):
        c.not_a_setting
    with pytest.raises(AttributeError):
        c.not_a_setting = 1


@pytest.mark.parametrize("attr,value,read", [
    ("block_size", 3, (3, 3)), ("block_size", [2], (2, 2)), ("block_size", (2, 4), (2, 4)),
    ("input_folder", Path("/p/q"), "/p/q"), ("global_end_date", dt.date(2024, 2, 3), dt.datetime(2024, 2, 3)),
    ("epochs", None, None), ("mask_mode", None, "dynamic"), ("tile_name", 7, 7), ("lr", 1, 1),
])
def test_setting_attributes(attr, value, read):
    c = QRVAConfig.from_dict(planner_like())
    setattr(c, attr, value)
    assert getattr(c, attr) == read


@pytest.mark.parametrize("attr,value,error,match", [
    ("epochs", "3", TypeError, "train.epochs must be an integer, not str"),
    ("epochs", 2.5, TypeError, "integer"),
    ("tiled_enabled", 1, TypeError, "tiled.enabled must be true or false"),
    ("block_size", [1, 2, 3], ValueError, "1-2 element"),
    ("block_size", [1.5], TypeError, "integers"),
    ("global_start_date", "soon", ValueError, "timestamp"),
    ("layout", [1], TypeError, "mapping"),
    ("input_folder", None, TypeError, "required"),
    ("tile_name", "../up", ValueError, "tile_name"),
    ("tile_name", "a/b", ValueError, "tile_name"),
])
def test_wrong_values_are_refused(attr, value, error, match):
    c = QRVAConfig.from_dict(planner_like())
    with pytest.raises(error, match=match):
        setattr(c, attr, value)


@pytest.mark.parametrize("change,error,match", [
    (lambda d: d.update(trian={}), ValueError, "unknown configuration section 'trian'"),
    (lambda d: d["train"].update(epochz=3), ValueError, "unknown configuration key 'train.epochz'"),
    (lambda d: d["paths"].pop("output_model"), KeyError, "paths.output_model"),
    (lambda d: d.pop("paths"), KeyError, "paths.input_path"),
    (lambda d: d.update(train=[1]), TypeError, "section 'train' must be a mapping"),
    (lambda d: d["output"].update(mask_mode=3), TypeError, "output.mask_mode must be a text"),
    (lambda d: d["data"].update(tile_name="x/../y"), ValueError, "tile_name"),
])
def test_from_dict_errors(change, error, match):
    d = planner_like()
    change(d)
    with pytest.raises(error, match=match):
        QRVAConfig.from_dict(d)


def test_from_dict_needs_a_mapping():
    with pytest.raises(TypeError, match="mapping"):
        QRVAConfig.from_dict([("paths", {})])


def test_yaml_round_trip_pickle_and_copy(tmp_path):
    c = QRVAConfig.from_dict(planner_like())
    c.only_tiles = [(0, 1)]
    path = tmp_path / "c.yaml"
    c.to_yaml(path)
    back = QRVAConfig.from_yaml(str(path))
    assert back == c and back.to_dict() == c.to_dict() and back.only_tiles == [[0, 1]]
    assert list(back.to_dict()) == ["project", "paths", "data", "train", "output", "tiled"]
    assert pickle.loads(pickle.dumps(c)) == c and copy.deepcopy(c) == c
    assert [p.name for p in tmp_path.iterdir()] == ["c.yaml"]  # no temporary left behind

    class Mine(QRVAConfig):
        pass

    assert type(Mine.from_yaml(path)) is Mine and type(Mine.from_dict(planner_like())) is Mine


def test_hand_edited_yaml(tmp_path):
    path = tmp_path / "c.yaml"
    path.write_text("paths:\n  input_path: /a\n  output_model: /a/a.qrva\n"
                    "data:\n  global_start_date: 2023-05-01\ntrain:\n  mode: native_cpu\n  epochs: 2\n")
    c = QRVAConfig.from_yaml(path)
    assert (c.train_mode, c.epochs, c.global_start_date) == ("native_cpu", 2, dt.datetime(2023, 5, 1))


@pytest.mark.parametrize("text,match", [
    ("paths: !!python/object/apply:os.mkdir [MARK]\n", "not a readable configuration"),
    ("!!python/object/new:os.system [echo MARK]\n", "not a readable configuration"),
    ("paths: [unclosed\n", "not a readable configuration"),
    ("- a\n- b\n", "holds no configuration mapping"),
    ("", "holds no configuration mapping"),
])
def test_unsafe_or_malformed_yaml_is_refused(tmp_path, text, match):
    mark = tmp_path / "made-by-tag"
    path = tmp_path / "c.yaml"
    path.write_text(text.replace("MARK", str(mark)))
    with pytest.raises(ValueError, match=match):
        QRVAConfig.from_yaml(path)
    assert not mark.exists()


@pytest.mark.parametrize("body, offset, byte", [
    (b"paths:\n  input_path: caf\xe9\n", 24, "e9"),
    (b"\xff\xfep\x00a\x00", 0, "ff"),
    (b"project: \xed\xa0\x80\n", 9, "ed"),
])
def test_yaml_that_is_not_utf8_names_the_file(tmp_path, body, offset, byte):
    path = tmp_path / "latin1.yaml"
    path.write_bytes(body)
    with pytest.raises(ValueError) as caught:
        QRVAConfig.from_yaml(path)
    assert str(caught.value) == (f"configuration file '{path}' is not UTF-8 text (invalid byte 0x{byte} at offset "
                                 f"{offset})")


def test_unreadable_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        QRVAConfig.from_yaml(tmp_path / "missing.yaml")
    big = tmp_path / "big.yaml"
    big.write_bytes(b"#" * (4 << 20) + b"\n")
    with pytest.raises(ValueError, match="larger than"):
        QRVAConfig.from_yaml(big)
    with pytest.raises(OSError):
        QRVAConfig.from_yaml(tmp_path)


def test_deeply_nested_yaml_fails_cleanly(tmp_path):
    path = tmp_path / "deep.yaml"
    path.write_text("data:\n  layout: " + "[" * 200000 + "]" * 200000 + "\n")
    code = ("from quorlib.encoder.config import QRVAConfig\n"
            "try:\n    QRVAConfig.from_yaml(%r)\nexcept (RecursionError, ValueError, TypeError):\n"
            "    print('refused')\n" % str(path))
    done = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "refused", done.stderr[-2000:]


def test_uninitialised_object_raises():
    c = QRVAConfig.__new__(QRVAConfig)
    with pytest.raises(TypeError):
        c.to_dict()


def alias_bomb(depth, fan):
    """A YAML flow list that names one list `fan` times at each of `depth` levels: a few hundred bytes of text for
    fan ** depth pairs once expanded."""
    text = "&a0 [0, 0]"
    for level in range(1, depth + 1):
        text = f"&a{level} [{text}" + f", *a{level - 1}" * (fan - 1) + "]"
    return text


BOMB_CALLS = {
    "from_yaml": "from quorlib.encoder.config import QRVAConfig\nQRVAConfig.from_yaml({path!r})",
    "compress": "from quorlib.encoder.auto_pipeline import compress\ncompress({path!r})",
}


@pytest.mark.parametrize("call", list(BOMB_CALLS))
@pytest.mark.parametrize("section, key, error, must", [
    ("tiled", "only_tiles", "ValueError", "a list of [row, column] pairs"),
    ("data", "input_valid_range", "ValueError", "a pair [lo, hi] of numbers"),
    ("output", "residual_threshold", "TypeError", "a finite number of at least 0 or a non-empty list"),
])
def test_yaml_alias_bomb_is_refused_without_expanding_it(tmp_path, call, section, key, error, must):
    """A short file whose aliases repeat one list at every level is refused at its first wrong element, in little
    memory and with a short message."""
    path = tmp_path / "bomb.yaml"
    path.write_text("paths:\n  input_path: /in/x\n  output_model: " + str(tmp_path / "out.qrva") +
                    f"\n{section}:\n  {key}: " + alias_bomb(6, 20) + "\n")
    assert path.stat().st_size < 2000
    done, peak = run_limited(f"""
        try:
            {BOMB_CALLS[call].format(path=str(path)).replace(chr(10), chr(10) + ' ' * 12)}
            print("accepted")
        except (TypeError, ValueError) as e:
            print(type(e).__name__ + ":", e)
    """, seconds=120, memory_mib=2048)
    assert done is not None, "the child was killed after 120 s"
    assert done.returncode == 0, done.stderr[-2000:]
    line = done.stdout.splitlines()[-2]
    assert line.startswith(f"{error}: {section}.{key} must be {must}"), line
    assert line.endswith("...") and len(line) < 700, line
    if not SANITIZER:  # the sanitizer's shadow memory and quarantine inflate the peak
        assert peak < 300 << 20, f"peak {peak >> 20} MiB"
    assert not (tmp_path / "out.qrva").exists()
