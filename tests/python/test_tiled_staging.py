"""A tiled run's set-up from Python: a resumed run reuses only blobs staged with the same settings, the staging
folder's life cycle (marker rule, folders without a marker, the lock of a live run, kills), an output that would
overwrite an input, and settings checked before any work."""

import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from osgeo import gdal

import quorlib
from child_env import TESTS, child_env
from quorlib.encoder.config import QRVAConfig
from quorlib.encoder.sources import DataSource
from quorlib.tiled import encoder as te

from test_tiled_encoder import ADVICE, FAST, cube_folder, run  # noqa: F401  (fixture)

MARKER = ".encode_tiled-run.json"


def blobs(parts):
    return sorted(p.name for p in parts.glob("*.qrvac"))


def interrupt_after(count):
    """A _train_chunk that trains `count` chunks, then fails as an interrupted run does."""
    real, done = te._train_chunk, []

    def train(*a, **k):
        if len(done) == count:
            raise RuntimeError("interrupted")
        done.append(1)
        return real(*a, **k)
    return train


@pytest.fixture(scope="module")
def staged(cube_folder, tmp_path_factory):  # noqa: F811
    """The staging folder of a default run interrupted after one chunk, to be copied by each test."""
    out = tmp_path_factory.mktemp("staged") / "area.qrva"
    real = te._train_chunk
    te._train_chunk = interrupt_after(1)
    try:
        with pytest.raises(RuntimeError, match="interrupted"):
            run(cube_folder, out, bake_preview=False)
    finally:
        te._train_chunk = real
    parts = out.with_name("area.qrva.parts")
    assert blobs(parts) == ["t0000_y0000_x0000.qrvac"]
    return parts


def staged_copy(staged, tmp_path):
    out = tmp_path / "area.qrva"
    shutil.copytree(staged, tmp_path / "area.qrva.parts")
    return out, tmp_path / "area.qrva.parts"


def test_the_marker_records_the_resolved_settings(staged, cube_folder):  # noqa: F811
    marker = json.loads((staged / MARKER).read_text())
    assert marker["format"] == 4
    fp = marker["fingerprint"]
    # Every file the run reads, with its size and modification time.
    assert sorted(fp["input_files"]) == sorted(str(p) for p in Path(cube_folder).glob("*.tif"))
    assert all(len(v) == 2 and v[0] > 0 for v in fp["input_files"].values())
    assert fp["data_scale"] == 1.0 and fp["band_scales"] == [1.0, 1.0] and fp["band_names"] == ["band_1", "band_2"]
    assert fp["valid_range"] is None and fp["quantization_bit"] == 8 and fp["mask_mode"] == "dynamic"
    assert fp["residual_threshold"] == 0.005 and fp["save_residuals"] is False and fp["cords_norm_mode"] == 3
    assert fp["params_override"] == json.loads(json.dumps(FAST))
    # Training options with their defaults filled in, and the model, epochs and rate of every chunk extent.
    assert fp["train_opts"]["train_mode"] == "native_cpu" and fp["train_opts"]["early_stop_patience"] == 8
    assert {tuple(m["extent"]) for m in fp["chunk_models"]} >= {(3, 18, 18)}
    assert all(m["epochs"] == 3 and m["model"]["decoder_hidden"] == 8 for m in fp["chunk_models"])
    assert fp["source"]["dtype"] == "uint16" and fp["source"]["nodata"] == [0.0, 0.0]


@pytest.mark.parametrize("change,named", [
    (dict(data_scale=10.0), "data_scale"),
    (dict(data_scale=np.array([10.0, 10.0])), "data_scale"),
    (dict(valid_range=[0.0, 5000.0]), "valid_range"),
    (dict(params_override=dict(FAST, epochs=4)), "params_override.epochs"),
    (dict(params_override=dict(FAST, lr=0.02)), "params_override.lr"),
    (dict(params_override=dict(FAST, decoder_hidden=16)), "params_override.decoder_hidden"),
    (dict(params_override=dict(FAST, band_names=["red", "nir"])), "band_names"),
    (dict(params_override=dict(FAST, train_mode="native_wgpu")), "train_opts.train_mode"),
    (dict(quantization_bit=16), "quantization_bit"),
    (dict(mask_mode="static"), "mask_mode"),
    (dict(save_residuals=True), "save_residuals"),
    (dict(residual_threshold=0.01), "residual_threshold"),
    (dict(residual_dtype="int8"), "residual_dtype"),
    (dict(gpu_mem_gb=2.0), "gpu_mem_gb"),
])
def test_a_resumed_run_reuses_only_blobs_of_the_same_settings(staged, tmp_path, change, named):
    out, parts = staged_copy(staged, tmp_path)
    before = (parts / "t0000_y0000_x0000.qrvac").read_bytes()
    with pytest.raises(ValueError, match=ADVICE) as e:
        run(_input_of(staged), out, **change)
    assert "holds chunks of a run with other settings (" in str(e.value) and named in str(e.value)
    assert (parts / "t0000_y0000_x0000.qrvac").read_bytes() == before


class OwnCube(DataSource):
    """A user's own source of two bands, declaring its nodata values by the attributes given."""
    name = "own_cube"

    def __init__(self, **nodata):
        super().__init__()
        y, x = np.mgrid[0:16, 0:16] / 16
        self.frames = np.stack([np.stack([0.2 + 0.3 * x + 0.1 * t, 0.4 + 0.2 * y], -1)
                                for t in range(3)]).astype(np.float32)
        self.frames[:, :4, :4, 1] = 5.0
        self.T, self.H, self.W, self.C = self.frames.shape
        self.dtype = "float32"
        for key, value in nodata.items():
            setattr(self, key, value)

    def read_window(self, t, r0, r1, c0, c1):
        return self.frames[t, r0:r1, c0:c1]


@pytest.mark.parametrize("first,then,resumed", [
    (dict(nodata=0.0, band_nodata=[0.0, None]), dict(nodata=0.0, band_nodata=[0.0, 5.0]), False),
    (dict(band_nodata=[None, 5.0]), dict(band_nodata=[None, None]), False),
    (dict(nodata=5.0), dict(nodata=0.0), False),
    (dict(nodata=0.0, band_nodata=[0.0, 5.0]), dict(nodata=0.0, band_nodata=[0.0, 5.0]), True),
    (dict(nodata=5.0), dict(band_nodata=[5.0, 5.0]), True),  # the same values applied
])
def test_a_source_whose_nodata_values_changed_is_not_resumed(tmp_path, monkeypatch, capsys, first, then, resumed):
    """The slabs apply each band's own nodata value where the source declares them: blobs staged under other
    values are refused by name, never reused."""
    out, parts = tmp_path / "own.qrva", tmp_path / "own.qrva.parts"
    kw = dict(xy_tile_size=8, overlap=0, t_tile_size=-1, t_overlap=0, data_scale=1.0, bake_preview=False)
    monkeypatch.setattr(te, "open_source", lambda *a, **k: OwnCube(**first))
    monkeypatch.setattr(te, "_train_chunk", interrupt_after(1))
    with pytest.raises(RuntimeError, match="interrupted"):
        run(tmp_path, out, **kw)
    monkeypatch.undo()
    staged = (parts / "t0000_y0000_x0000.qrvac").read_bytes()
    monkeypatch.setattr(te, "open_source", lambda *a, **k: OwnCube(**then))
    capsys.readouterr()
    if resumed:
        run(tmp_path, out, **kw)
        assert "[encode_tiled] chunk [0, 0, 0] skip existing" in capsys.readouterr().out
        return
    with pytest.raises(ValueError, match=r"other settings \(source.nodata differ\)"):
        run(tmp_path, out, **kw)
    assert (parts / "t0000_y0000_x0000.qrvac").read_bytes() == staged


def test_a_later_file_whose_nodata_value_changed_is_not_resumed(tmp_path, monkeypatch):
    """Each file's own nodata value is part of what the staged blobs were read with: a later file written again
    with another value (its size and time kept, so only its declared value tells) refuses the staged blobs by name,
    although the first file's value is the same."""
    from encoder_fixtures import write_geotiff
    root, out = tmp_path / "months", tmp_path / "months.qrva"
    root.mkdir()
    cube = np.full((3, 16, 16), 1500, np.int16)
    for t, nodata in enumerate([-9999, -9999, -8888]):
        write_geotiff(root / f"t2m_2023{t + 1:02d}01.tif", [cube[t]], nodata=nodata, gdal_type=gdal.GDT_Int16)
    kw = dict(xy_tile_size=8, overlap=0, data_scale=0.01, bake_preview=False)
    monkeypatch.setattr(te, "_train_chunk", interrupt_after(1))
    with pytest.raises(RuntimeError, match="interrupted"):
        run(root, out, **kw)
    monkeypatch.undo()
    last = root / "t2m_20230301.tif"
    stamp = last.stat()
    write_geotiff(last, [cube[2]], nodata=-7777, gdal_type=gdal.GDT_Int16)
    os.utime(last, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    assert last.stat().st_size == stamp.st_size
    with pytest.raises(ValueError, match=r"other settings \(source.nodata differ\)"):
        run(root, out, **kw)


def _input_of(parts):
    return type(parts)(json.loads((parts / MARKER).read_text())["fingerprint"]["input"])


def test_other_settings_with_skip_existing_false_clear_what_the_marker_owns(staged, tmp_path, capsys):
    """A run with skip_existing=False on another run's folder removes that run's blobs before it stages its own,
    so an interruption never leaves another input's chunks under its marker."""
    from encoder_fixtures import write_geotiff
    other = tmp_path / "other"
    other.mkdir()
    for t, name in enumerate(sorted(p.name for p in _input_of(staged).glob("*.tif"))):
        write_geotiff(other / name, [np.full((32, 32), 2000 + 10 * t, np.uint16)] * 2, nodata=0)
    out, parts = staged_copy(staged, tmp_path)
    (parts / "notes.txt").write_text("the user's")
    te_real = te._train_chunk
    te._train_chunk = interrupt_after(0)
    try:
        with pytest.raises(RuntimeError, match="interrupted"):
            run(other, out, skip_existing=False, bake_preview=False)
    finally:
        te._train_chunk = te_real
    assert blobs(parts) == [] and (parts / "notes.txt").read_text() == "the user's"
    capsys.readouterr()
    run(other, out, bake_preview=False)
    assert "skip existing" not in capsys.readouterr().out
    assert (parts / "notes.txt").exists() and not (parts / MARKER).exists()


@pytest.mark.parametrize("skip_existing", [True, False])
def test_a_staging_folder_without_marker_is_refused_and_kept(staged, tmp_path, skip_existing):
    out, parts = staged_copy(staged, tmp_path)
    (parts / MARKER).unlink()
    before = (parts / "t0000_y0000_x0000.qrvac").read_bytes()
    with pytest.raises(ValueError, match=f"the staging folder {parts} holds files but no run marker"):
        run(_input_of(staged), out, skip_existing=skip_existing, bake_preview=False)
    assert (parts / "t0000_y0000_x0000.qrvac").read_bytes() == before


CHILD = r"""
import pathlib, sys, time
from quorlib.tiled import encoder as te
from test_tiled_encoder import run
real, done = te._train_chunk, []
def train(*a, **k):
    if done:
        pathlib.Path(sys.argv[3]).write_text("one chunk staged")
        time.sleep(600)
    done.append(1)
    return real(*a, **k)
te._train_chunk = train
run(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), data_scale=1.0, bake_preview=False)
"""


def test_a_killed_run_resumed_with_another_scale(cube_folder, tmp_path, capsys):  # noqa: F811
    """A run staging data_scale=1 blobs is killed; while it lived a second run on its output was refused; after
    it, a run with data_scale=10 is refused by name, and with skip_existing=False decodes at 10x everywhere."""
    out, ready = tmp_path / "k.qrva", tmp_path / "ready"
    parts = tmp_path / "k.qrva.parts"
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(cube_folder), str(out), str(ready)],
                             env=child_env(TESTS), stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while not ready.exists():
            assert child.poll() is None and time.monotonic() < deadline, "the child run did not stage a chunk"
            time.sleep(0.02)
        with pytest.raises(RuntimeError, match=rf"is in use by another running encode_tiled \(process {child.pid}\)"):
            run(cube_folder, out, data_scale=1.0, bake_preview=False)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert blobs(parts) == ["t0000_y0000_x0000.qrvac"]
    with pytest.raises(ValueError, match=r"other settings \(data_scale, band_scales differ\)"):
        run(cube_folder, out, data_scale=10.0, bake_preview=False)
    assert blobs(parts) == ["t0000_y0000_x0000.qrvac"]
    capsys.readouterr()
    run(cube_folder, out, data_scale=10.0, skip_existing=False, bake_preview=False)
    assert "skip existing" not in capsys.readouterr().out and not parts.exists()
    from test_tiled_encoder_output import source_cube
    src = source_cube(cube_folder)
    with quorlib.open(str(out)) as ds:
        got = np.stack([np.asarray(ds.read(t=t), np.float64) for t in range(ds.n_timestamps)])
        for c in ds.manifest.chunks:
            (t0, t1), (r0, r1), (c0, c1) = c.bounds["time"], c.bounds["y"], c.bounds["x"]
            ratio = got[t0:t1, r0:r1, c0:c1].mean() / src[t0:t1, r0:r1, c0:c1].mean()
            assert 8 < ratio < 12, (list(c.id), ratio)


# ------------------------------------------------------------------ outputs that would overwrite an input


def _frames(folder):
    return sorted(folder.glob("*.tif"))


@pytest.mark.parametrize("how", ["same", "symlink", "hardlink", "staging"])
def test_an_output_that_would_overwrite_an_input_is_refused(cube_folder, tmp_path, how):  # noqa: F811
    folder = tmp_path / ("area.qrva.parts" if how == "staging" else "cube")
    shutil.copytree(cube_folder, folder)
    frame = _frames(folder)[1]
    before = frame.read_bytes()
    out = {"same": frame, "symlink": tmp_path / "link.tif", "hardlink": tmp_path / "hard.tif",
           "staging": tmp_path / "area.qrva"}[how]
    if how == "symlink":
        out.symlink_to(frame)
    if how == "hardlink":
        os.link(frame, out)
    message = "lies in .*the staging folder of the output" if how == "staging" else "writing the container would"
    with pytest.raises(ValueError, match=message):
        run(folder, out, bake_preview=False)
    assert frame.read_bytes() == before
    assert not (tmp_path / "area.qrva").exists() or how != "staging"


def test_compress_refuses_an_output_model_that_is_an_input_frame(cube_folder, tmp_path):  # noqa: F811
    from quorlib.encoder.auto_pipeline import compress
    folder = tmp_path / "cube"
    shutil.copytree(cube_folder, folder)
    frame = _frames(folder)[0]
    before = frame.read_bytes()
    cfg = QRVAConfig.from_dict({"paths": {"input_path": str(folder), "output_model": str(frame)},
                                "train": dict(epochs=3, mode="native_cpu", batch_size=4096),
                                "data": {"data_scale": 1.0}})
    with pytest.raises(ValueError, match="is the input"):
        compress(cfg)
    assert frame.read_bytes() == before and not frame.with_name(frame.name + ".parts").exists()


# ------------------------------------------------------------------ settings checked before any work


@pytest.mark.parametrize("kw,error,match", [
    (dict(only_tiles=[[5, 5]]), ValueError, r"only_tiles holds \[5, 5\], outside the grid of 2 row bands x 2 column"),
    (dict(only_tiles=[]), ValueError, "only_tiles is empty"),
    (dict(data_scale=math.nan), ValueError, "data_scale must be a finite number other than 0"),
    (dict(data_scale=[1.0, 1.0, 1.0]), ValueError, "data_scale holds 3 values for an input of 2 bands"),
    (dict(data_scale=np.array([math.nan, 1.0])), ValueError, r"data_scale must be .*, not array\(\[nan,  1\.\]\)"),
    (dict(valid_range=[1.0, 0.0]), ValueError, r"valid_range must be a pair \[lo, hi\] of numbers with lo <= hi"),
    (dict(quantization_bit=10 ** 20), ValueError,
     r"quantization_bit must be 8 or 16 \(integer weight codes\) or 32 \(half-precision weights\), not 1000"),
    (dict(residual_threshold=[]), ValueError, "residual_threshold must be a finite number of at least 0 or a non-e"),
    (dict(residual_threshold=[0.1, 0.1, 0.1]), ValueError, "residual_threshold holds 3 values"),
    (dict(mask_mode="Dynamic"), ValueError, r"one of 'dynamic', 'static' or 'no' \(in lower case\), not 'Dynamic'"),
    (dict(residual_dtype="uint8"), ValueError, r"residual_dtype must be 'int8' or 'int16' \(in lower case\)"),
    (dict(cords_norm_mode=2), ValueError, "native training integration currently requires cords_norm_mode=3"),
    (dict(params_override=dict(FAST, epochs=2 ** 64)), ValueError,
     "epochs must be an integer from 1 to 1000000, not 18446744073709551616"),
    (dict(params_override=dict(FAST, temporal_mode="hash4d")), ValueError,
     r"temporal_mode must be 'hash3d' or 'latent' \(in lower case\), not 'hash4d'"),
    (dict(params_override=dict(FAST, temporal_mode="latent")), ValueError, "builds 'hash3d' fields only"),
    (dict(params_override=dict(FAST, train_loss_type="L1")), ValueError, "for native training"),
    (dict(params_override=dict(FAST, train_mode="gpu")), ValueError, r"\(in any letter case\), not 'gpu'"),
    (dict(params_override=dict(FAST, lr=-1.0)), ValueError, "lr must be a finite number greater than 0"),
    (dict(params_override=dict(FAST, batch_size="4096")), TypeError, "batch_size must be an integer"),
])
def test_invalid_settings_fail_before_any_work(cube_folder, tmp_path, monkeypatch, kw, error, match):  # noqa: F811
    monkeypatch.setattr(te, "_train_chunk", lambda *a, **k: pytest.fail("trained"))
    out = tmp_path / "sub" / "x.qrva"
    with pytest.raises(error, match=match):
        run(cube_folder, out, **kw)
    assert not out.exists() and not out.with_name("x.qrva.parts").exists()


@pytest.mark.parametrize("section,key,value,match", [
    ("output", "quantization_bit", 10 ** 20, r"output.quantization_bit must be 8 or 16 .*, not 100000000000000000000"),
    ("output", "residual_threshold", [], "output.residual_threshold must be"),
    ("output", "mask_mode", "Dynamic", r"output.mask_mode must be one of 'dynamic', 'static' or 'no' \(in lower case"),
    ("train", "epochs", 2 ** 63, "train.epochs must be an integer from 1 to 1000000, not 9223372036854775808"),
    ("train", "temporal_mode", "Latent", "train.temporal_mode must be 'hash3d' or 'latent'"),
    ("train", "mode", "native", r"train.mode must be one of 'native_cpu', .* \(in any letter case\)"),
    ("data", "data_scale", math.nan, "data.data_scale must be"),
    ("data", "input_valid_range", [1, 0], "data.input_valid_range must be a pair"),
    ("tiled", "only_tiles", [[0, -1]], "tiled.only_tiles must be a list of"),
])
def test_the_configuration_refuses_invalid_values(section, key, value, match):
    d = {"paths": {"input_path": "/in", "output_model": "/out.qrva"}, section: {key: value}}
    with pytest.raises(ValueError, match=match):
        QRVAConfig.from_dict(d)


@pytest.mark.parametrize("kind", ["folder", "single GeoTIFF"])
def test_a_resumed_run_of_inputs_rewritten_in_place_is_refused_naming_the_file(cube_folder, tmp_path, kind):  # noqa: F811
    """Blobs are reused only for the same input: a file rewritten under its name (other values) is named."""
    from encoder_fixtures import write_geotiff
    folder = tmp_path / "in"
    shutil.copytree(cube_folder, folder)
    first = sorted(folder.glob("*.tif"))[0]
    source, changed = (folder, sorted(folder.glob("*.tif"))[2]) if kind == "folder" else (first, first)
    out, parts = tmp_path / "area.qrva", tmp_path / "area.qrva.parts"
    real = te._train_chunk
    te._train_chunk = interrupt_after(1)
    try:
        with pytest.raises(RuntimeError, match="interrupted"):
            run(source, out, bake_preview=False)
    finally:
        te._train_chunk = real
    before = (parts / "t0000_y0000_x0000.qrvac").read_bytes()
    write_geotiff(changed, [np.full((32, 32), 3000, np.uint16)] * 2, nodata=0)
    with pytest.raises(ValueError, match=rf"holds chunks made from other input: {changed} was changed.*"
                                         rf"\(the folder to remove: {parts}\)"):
        run(source, out, bake_preview=False)
    assert (parts / "t0000_y0000_x0000.qrvac").read_bytes() == before
    run(source, out, skip_existing=False, bake_preview=False)
    with quorlib.open(str(out)) as ds:
        assert ds.n_timestamps >= 1
    assert not parts.exists()


def test_a_staging_folder_holding_no_blob_is_taken_over(cube_folder, tmp_path):  # noqa: F811
    """A run that failed before staging a chunk leaves its marker and lock only; a corrected run with other
    settings takes the folder over, which a user of the CLI (who cannot pass skip_existing=False) needs."""
    out, parts = tmp_path / "area.qrva", tmp_path / "area.qrva.parts"
    real = te._train_chunk
    te._train_chunk = interrupt_after(0)
    try:
        with pytest.raises(RuntimeError, match="interrupted"):
            run(cube_folder, out, bake_preview=False)
    finally:
        te._train_chunk = real
    assert sorted(p.name for p in parts.iterdir()) == [MARKER, ".encode_tiled.lock"]
    run(cube_folder, out, data_scale=10.0, bake_preview=False)
    assert out.exists() and not parts.exists()


@pytest.mark.parametrize("remedy", ["remove the folder", "another output"])
def test_the_command_refusing_a_staging_folder_advises_what_it_can_do(cube_folder, tmp_path, remedy):  # noqa: F811
    """`quorlib compress` takes no skip_existing: its refusal of another run's staging folder names the folder to
    remove and the configuration's output path, and each makes the same command run."""
    import yaml
    cfg_path, out = tmp_path / "plan.yaml", tmp_path / "area.qrva"
    parts = tmp_path / "area.qrva.parts"
    parts.mkdir()
    (parts / MARKER).write_text('{"fingerprint": {"H": 1}}')
    (parts / "t0000_y0000_x0000.qrvac").write_bytes(b"a blob of that run")

    def command(*args):
        return subprocess.run([sys.executable, "-m", "quorlib", *map(str, args)], env=child_env(),
                              capture_output=True, text=True, timeout=240)

    done = command("auto_pipeline", cube_folder, out, "--save-config", cfg_path)
    assert done.returncode == 0, done.stderr
    d = yaml.safe_load(cfg_path.read_text())
    d["train"].update(mode="native_cpu", epochs=1, decoder_hidden=8, n_hidden_layers=1, early_stop=False,
                      importance_sampling=False, batch_size=2048)
    d["output"]["bake_preview"] = False
    cfg_path.write_text(yaml.safe_dump(d, sort_keys=False))
    done = command("compress", "-c", cfg_path)
    assert done.returncode == 1
    last = done.stderr.splitlines()[-1]
    assert last.startswith(f"quorlib compress: error: the staging folder {parts} holds chunks of a run of an earlier "
                           "version"), last
    assert re.search(ADVICE + re.escape(f"{parts})"), last), last
    assert (parts / "t0000_y0000_x0000.qrvac").read_bytes() == b"a blob of that run"
    if remedy == "remove the folder":
        shutil.rmtree(parts)
    else:
        out = tmp_path / "elsewhere.qrva"
        d["paths"]["output_model"] = str(out)
        cfg_path.write_text(yaml.safe_dump(d, sort_keys=False))
    done = command("compress", "-c", cfg_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == str(out) and out.is_file()


# ------------------------------------------------------------------ what a resumed run prints


class Cube(DataSource):
    """A user's own 3-frame, 16 x 16 source of two bands."""
    name = "own_cube"

    def __init__(self, frames, dtype, **attrs):
        super().__init__()
        self.frames = frames
        self.T, self.H, self.W, self.C = frames.shape
        self.dtype = dtype
        for key, value in attrs.items():
            setattr(self, key, value)

    def read_window(self, t, r0, r1, c0, c1):
        return self.frames[t, r0:r1, c0:c1]


def _smooth():
    y, x = np.mgrid[0:16, 0:16] / 16
    return np.stack([np.stack([0.2 + 0.3 * x + 0.1 * t, 0.4 + 0.2 * y], -1) for t in range(3)]).astype(np.float32)


def _spots(frames, value, band=None):
    """`value` at 1, 2, 3 and 4 pixels of frame 1 in the four 8 x 8 chunks, so that each chunk counts otherwise."""
    for q, (r, c) in enumerate([(0, 0), (0, 8), (8, 0), (8, 8)]):
        for k in range(q + 1):
            frames[1, r + k, c + 1, slice(None) if band is None else band] = value
    return frames


def _non_finite():
    frames = _spots(_smooth(), np.nan)
    frames[1, :, 5, 1] = np.nan
    return frames


RESUME_CASES = {
    "nodata-equal values": (lambda: _spots(_smooth(), 0.0, 0), "float32", dict(nodata=0.0), {}),
    "non-finite values and pixels": (_non_finite, "float32", {}, {}),
    "pixels without an observed band": (lambda: _spots(_spots(_smooth(), 0.0, 0), np.nan, 1), "float32",
                                        dict(nodata=0.0), {}),
    "values outside the valid range": (lambda: _spots(_smooth(), 7.0, 0), "float32", {},
                                       dict(valid_range=(0.0, 1.0))),
    "saturated values": (lambda: _spots((_smooth() * 1000).astype(np.uint16), 65535, 0), "uint16", {},
                         dict(valid_range=(0.0, 10000.0))),
    "values beyond float16 and coarse bands": (lambda: _spots(_smooth(), 70000.0, 0), "float32", {},
                                               dict(params_override=dict(FAST, train_dtype="float16"))),
    "static mask gaps": (lambda: _spots(_smooth(), np.nan), "float32", {}, dict(mask_mode="static")),
    # Printed by each chunk's training: band 1 holds no value in the two chunks of the first rows (their halo
    # included), which the resumed run reuses.
    "bands without a value at a valid pixel": (lambda: _band_gap_rows(_smooth()), "float32", {}, {}),
}


def _band_gap_rows(frames):
    frames[:, :10, :, 1] = np.nan  # with the halo of the chunks below
    return frames


@pytest.mark.parametrize("kind", list(RESUME_CASES))
def test_a_resumed_run_prints_the_warning_lines_of_an_uninterrupted_one(tmp_path, monkeypatch, capsys, kind):
    """A run interrupted after two of its four chunks and run again reuses them, and prints every counted warning
    line as a run that trained all four at once: the counts of the reused chunks are kept with their blobs."""
    make, dtype, attrs, kw = RESUME_CASES[kind]
    monkeypatch.setattr(te, "open_source", lambda *a, **k: Cube(make(), dtype, **attrs))
    opts = dict(xy_tile_size=8, overlap=2, t_tile_size=-1, t_overlap=0, data_scale=1.0, bake_preview=False)
    opts.update(kw)

    def warnings(out):
        capsys.readouterr()
        run(tmp_path, out, **opts)
        printed = capsys.readouterr().out
        return printed, [line for line in printed.splitlines() if line.startswith("Warning")]

    _, whole = warnings(tmp_path / "whole.qrva")
    assert whole
    with monkeypatch.context() as m:
        m.setattr(te, "_train_chunk", interrupt_after(2))
        with pytest.raises(RuntimeError, match="interrupted"):
            run(tmp_path, tmp_path / "resumed.qrva", **opts)
    printed, resumed = warnings(tmp_path / "resumed.qrva")
    assert "of these, 2 trained in this run and 2 reused" in printed
    assert resumed == whole
    assert not (tmp_path / "resumed.qrva.parts").exists()


def test_a_blob_staged_without_its_counts_is_trained_again(tmp_path, monkeypatch, capsys):
    """A staged blob an earlier version wrote has no record of what its read counted: the resumed run trains its
    chunk again (no warning) and prints the lines of an uninterrupted run."""
    make, dtype, attrs, _ = RESUME_CASES["nodata-equal values"]
    monkeypatch.setattr(te, "open_source", lambda *a, **k: Cube(make(), dtype, **attrs))
    opts = dict(xy_tile_size=8, overlap=0, t_tile_size=-1, data_scale=1.0, bake_preview=False)
    capsys.readouterr()
    run(tmp_path, tmp_path / "whole.qrva", **opts)
    whole = [line for line in capsys.readouterr().out.splitlines() if line.startswith("Warning")]
    out, parts = tmp_path / "older.qrva", tmp_path / "older.qrva.parts"
    with monkeypatch.context() as m:
        m.setattr(te, "_train_chunk", interrupt_after(1))
        with pytest.raises(RuntimeError, match="interrupted"):
            run(tmp_path, out, **opts)
    (parts / "t0000_y0000_x0000.qrvac.counts.json").unlink()
    capsys.readouterr()
    run(tmp_path, out, **opts)
    printed = capsys.readouterr().out
    assert ("[encode_tiled] chunk [0, 0, 0]: the staged " + str(parts / "t0000_y0000_x0000.qrvac") +
            " has no record of what its read counted (an earlier version staged it); it is trained again") in printed
    assert "skip existing" not in printed
    assert [line for line in printed.splitlines() if line.startswith("Warning")] == whole
