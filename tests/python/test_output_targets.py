"""What the writers do with the file already at the path they are given: a symbolic link there is followed (the file
it names is written, the link stays), the entry points a user names an output container to refuse to replace a
file that is not a container, and every writer refuses an output that is a folder before its work."""

import json
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest

from child_env import child_env
from raster_fixtures import utm_wkt, write_tif

DATA = Path(__file__).parent / "data"
CONTAINER = DATA / "int8_per_tensor.qrva"


@pytest.fixture(scope="module")
def cube(tmp_path_factory):
    """Four dated 8 x 8 frames of one band."""
    root = tmp_path_factory.mktemp("targets") / "cube"
    y, x = np.mgrid[0:8, 0:8]
    for t in range(4):
        write_tif(root / f"S2_2023010{t + 1}_tile.tif", [(1000 + 50 * x + 30 * y + 10 * t).astype("uint16")],
                  crs=utm_wkt(33), nodata=0)
    return root


@pytest.fixture(scope="module")
def trained(cube):
    """A compressor trained for one epoch on the cube, ready to save."""
    from quorlib.encoder.compressor import QRVACompressor
    c = QRVACompressor("float32", "2023-01-01", "2023-02-01", "native_cpu")
    c.load_dataset_folder(str(cube), expected_bands=1, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(xy_hash_size=8, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=1.5,
                       xy_features_per_level=2, t_hash_size=6, t_base_resolution=2, t_n_levels=2,
                       t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=8,
                       n_hidden_layers=1)
    c.fit(epochs=1, batch_size=256, early_stop=False)
    return c


def config_dict(input_path, output):
    return {"paths": {"input_path": str(input_path), "output_model": str(output)},
            "train": {"mode": "native_cpu", "epochs": 1}}


def is_container(path):
    with zipfile.ZipFile(path) as z:
        return {"meta.json", "manifest.json"} <= set(z.namelist())


# ---------------------------------------------------------------- links at the target

def write_yaml(target, cube, trained, tmp_path):
    from quorlib.encoder.config import QRVAConfig
    QRVAConfig.from_dict(config_dict(cube, tmp_path / "o.qrva")).to_yaml(target)


def write_container_call(target, cube, trained, tmp_path):
    from quorlib.format.container import Container, write_container
    with Container(CONTAINER) as c:
        chunks = [(e.file, c.read_chunk(e.file)) for e in c.manifest.chunks]
        write_container(target, c.meta, c.manifest, chunks)


def package_folder_call(target, cube, trained, tmp_path):
    from quorlib.format.container import extract_container, package_folder
    package_folder(extract_container(CONTAINER, tmp_path / "unpacked"), target)


def collection_save(target, cube, trained, tmp_path):
    from quorlib.dataset.collection import QRVACollection
    QRVACollection().save(target)


def save_qrva(target, cube, trained, tmp_path):
    trained.save_qrva(str(target), mask_mode="dynamic", save_residuals=False)


def save_frame_as_tif(target, cube, trained, tmp_path):
    from quorlib.raster_exchange.raster_exchange import save_frame_as_tif as save
    import quorlib
    with quorlib.open(str(CONTAINER)) as ds:
        save(ds.read(time=0), str(target), ds.crs, ds.transform)


# (writer, file name, the old content of the file the link names, check of the new content)
WRITERS = [
    ("to_yaml", write_yaml, "c.yaml", b"old: 1\n", lambda p: "paths" in p.read_text()),
    ("write_container", write_container_call, "c.qrva", b"", is_container),
    ("package_folder", package_folder_call, "c.qrva", b"", is_container),
    ("collection save", collection_save, "c.json", b"{}",
     lambda p: json.loads(p.read_text())["format"] == "qrva_collection"),
    ("save_qrva", save_qrva, "c.qrva", b"", is_container),
    ("save_frame_as_tif", save_frame_as_tif, "c.tif", b"", lambda p: p.read_bytes()[:2] in (b"II", b"MM")),
]


@pytest.mark.parametrize("name, writer, file_name, old, written", WRITERS, ids=[w[0] for w in WRITERS])
@pytest.mark.parametrize("link_kind", ["relative", "absolute", "chain"])
def test_every_writer_follows_a_link_at_its_target(tmp_path, cube, trained, name, writer, file_name, old, written,
                                                   link_kind):
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    real = real_dir / file_name
    real.write_bytes(old)
    link = tmp_path / ("link-" + file_name)
    if link_kind == "relative":
        link.symlink_to(os.path.join("real", file_name))
    elif link_kind == "absolute":
        link.symlink_to(real)
    else:
        middle = tmp_path / ("middle-" + file_name)
        middle.symlink_to(real)
        link.symlink_to(middle.name)
    pointed = os.readlink(link)
    writer(link, cube, trained, tmp_path)
    assert link.is_symlink() and os.readlink(link) == pointed
    assert real.is_file() and not real.is_symlink() and written(real)
    # No temporary is left beside the link or beside the file.
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]
    assert not [p.name for p in real_dir.iterdir() if p.name != file_name]


def test_a_dangling_link_names_the_file_to_create(tmp_path, cube, trained):
    real = tmp_path / "real" / "c.yaml"
    real.parent.mkdir()
    link = tmp_path / "link.yaml"
    link.symlink_to(real)
    write_yaml(link, cube, trained, tmp_path)
    assert link.is_symlink() and "paths" in real.read_text()


# ---------------------------------------------------------------- someone's other file at the output

def run_compress(cube, out):
    from quorlib.encoder.auto_pipeline import compress
    from quorlib.encoder.config import QRVAConfig
    compress(QRVAConfig.from_dict(config_dict(cube, out)))


def run_auto_pipeline(cube, out):
    from quorlib.encoder.auto_pipeline import auto_pipeline
    auto_pipeline(str(cube), str(out))


def run_encode_tiled(cube, out):
    from quorlib.tiled.encoder import encode_tiled
    encode_tiled(str(cube), str(out))


def run_cli(cube, out):
    done = subprocess.run([sys.executable, "-m", "quorlib", "auto_pipeline", str(cube), str(out)], env=child_env(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode != 0
    raise ValueError(done.stderr)


ENTRY_POINTS = {"compress": run_compress, "auto_pipeline": run_auto_pipeline, "encode_tiled": run_encode_tiled,
                "cli": run_cli}


@pytest.mark.parametrize("content", [b"my notes\n", b"PK\x03\x04 not really an archive"], ids=["text", "zip magic"])
@pytest.mark.parametrize("entry", ["compress", "auto_pipeline", "encode_tiled", "cli", "save_qrva"])
def test_an_output_that_is_not_a_container_is_not_replaced(tmp_path, cube, trained, entry, content):
    out = tmp_path / "notes.qrva"
    out.write_bytes(content)
    with pytest.raises(ValueError) as caught:
        if entry == "save_qrva":
            trained.save_qrva(str(out), mask_mode="dynamic", save_residuals=False)
        else:
            ENTRY_POINTS[entry](cube, out)
    assert f"the output {out} exists and is not a container: it is not replaced" in str(caught.value)
    assert out.read_bytes() == content
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes.qrva"]


@pytest.mark.parametrize("old", ["empty", "container"])
def test_an_empty_file_or_a_container_at_the_output_is_replaced(tmp_path, trained, old):
    out = tmp_path / "o.qrva"
    out.write_bytes(b"" if old == "empty" else CONTAINER.read_bytes())
    trained.save_qrva(str(out), mask_mode="dynamic", save_residuals=False)
    assert is_container(out) and out.read_bytes() != CONTAINER.read_bytes()


def test_write_container_keeps_replacing_any_file(tmp_path):
    """The container writer itself replaces whatever is at its target unless told not to."""
    out = tmp_path / "notes.qrva"
    out.write_text("my notes\n")
    write_container_call(out, None, None, tmp_path)
    assert is_container(out)


# ---------------------------------------------------------------- a folder at the output

def run_dry_run(cube, out):
    from quorlib.encoder.auto_pipeline import auto_pipeline
    auto_pipeline(str(cube), str(out), dry_run=True)


def run_cli_dry_run(cube, out):
    done = subprocess.run([sys.executable, "-m", "quorlib", "auto_pipeline", str(cube), str(out), "--dry-run"],
                          env=child_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode != 0
    raise ValueError(done.stderr)


# Each runs (cube, output, a scratch folder elsewhere).
FOLDER_TARGETS = {
    **{name: (lambda run: lambda cube, out, scratch: run(cube, out))(run)
       for name, run in dict(ENTRY_POINTS, **{"dry run": run_dry_run, "cli dry run": run_cli_dry_run}).items()},
    **{name: (lambda writer: lambda cube, out, scratch: writer(out, cube, None, scratch))(writer)
       for name, writer, *_ in WRITERS if name != "save_qrva"},
}


@pytest.mark.parametrize("entry", [*FOLDER_TARGETS, "save_qrva"])
def test_an_output_that_is_a_folder_is_refused_in_words_before_the_work(tmp_path, tmp_path_factory, monkeypatch, capfd,
                                                                       cube, trained, entry):
    """`output_model: adir` naming an existing folder: refused before anything is trained or written, saying so."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "adir").mkdir()
    (tmp_path / "adir" / "inside.txt").write_text("mine")
    capfd.readouterr()
    with pytest.raises(ValueError) as caught:
        if entry == "save_qrva":
            trained.save_qrva("adir", mask_mode="dynamic", save_residuals=False)
        else:
            FOLDER_TARGETS[entry](cube, Path("adir"), tmp_path_factory.mktemp("scratch"))
    assert re.search(r"adir is a folder, not a file: give the path of the file to write", str(caught.value))
    assert "Training Start" not in capfd.readouterr().out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["adir"]
    assert [p.name for p in (tmp_path / "adir").iterdir()] == ["inside.txt"]


def test_the_folder_refusal_offers_a_container_path_that_works(tmp_path, tmp_path_factory, cube):
    (tmp_path / "adir").mkdir()
    with pytest.raises(ValueError) as caught:
        run_encode_tiled(cube, tmp_path / "adir")
    offered = str(caught.value).rsplit("such as ", 1)[1]
    assert offered == str(tmp_path / "adir" / "adir.qrva")
    FOLDER_TARGETS["write_container"](cube, Path(offered), tmp_path_factory.mktemp("scratch"))
    assert is_container(offered)
