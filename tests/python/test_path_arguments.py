"""Every function that takes a path accepts str and any os.PathLike, as Python's own file functions do: each call
is made with a path object that is not a pathlib.Path (and with a pathlib.Path where the case says so) and gives
what the same call with the text gives."""

import os
import shutil
from pathlib import Path

import numpy as np
import pytest

import quorlib
from encoder_fixtures import days, write_geotiff, write_zarr
from quorlib.encoder.compressor import QRVACompressor

SIZES = dict(xy_hash_size=8, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=6, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1)


class PathObject:
    """An os.PathLike that is not a pathlib.Path."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    root = tmp_path_factory.mktemp("paths")
    folder = root / "cube"
    folder.mkdir()
    rng = np.random.default_rng(0)
    for i, day in enumerate(("20230101", "20230111", "20230121", "20230131")):
        write_geotiff(folder / f"S2_{day}_t.tif", [rng.integers(100, 1000, (16, 16)) for _ in range(2)], nodata=0)
    zarr_store = write_zarr(root / "cube.zarr", rng.integers(0, 100, (3, 4, 5)).astype("i2"), days(0, 1, 2),
                            [1.0, 0.5, 0.0, -0.5], [0.0, 1.0, 2.0, 3.0, 4.0])
    enc = QRVACompressor("float32", "2023-01-01", "2023-02-01", "native_cpu")
    enc.load_dataset_folder(str(folder), expected_bands=2, scale_factor=1.0)
    enc.prepare_training_data_optimized()
    enc.build_qrva_model(**SIZES)
    enc.fit(epochs=1, batch_size=1024, early_stop=False)
    enc.save_qrva(str(root / "one.qrva"))
    return {"root": root, "folder": folder, "zarr": Path(zarr_store), "encoder": enc, "container": root / "one.qrva"}


def new_encoder():
    return QRVACompressor("float32", "2024-01-01", "2024-01-04", "native_cpu")


def fresh(inputs, name):
    """A new empty folder for one call's output."""
    out = inputs["root"] / "out" / name
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    return out


def save_qrva(inputs, path):
    inputs["encoder"].save_qrva(path(fresh(inputs, "save") / "a.qrva"))
    return quorlib.open(str(inputs["root"] / "out" / "save" / "a.qrva")).n_timestamps


def save_chunk_blob(inputs, path):
    return inputs["encoder"].save_chunk_blob(path(fresh(inputs, "blob") / "a.bin"))[2]


def zarr_source(inputs, path):
    from quorlib.encoder.cube_streams import ZarrStreamingSource
    return ZarrStreamingSource(path(inputs["zarr"]), None, None, None).n_timesteps


def zarr_in_memory(inputs, path):
    return new_encoder().load_dataset_zarr(path(inputs["zarr"]), valid_range=(0, 100))[0].shape


def zarr_streaming(inputs, path):
    enc = new_encoder()
    enc.load_dataset_zarr_streaming(path(inputs["zarr"]), valid_range=(0, 100))
    return enc.streaming_source.n_timesteps


def dataset(inputs, path):
    with quorlib.open(path(inputs["container"])) as ds:
        return ds.read(time=0).shape


def reader(inputs, path):
    from quorlib.reader.reader import QRVAReader
    r = QRVAReader(mode="native_cpu")
    r.load(path(inputs["container"]))
    return r.read_window([0]).shape


def container(inputs, path):
    from quorlib.format.container import Container
    with Container.open(path(inputs["container"])) as c:
        return c.meta.shape


def extract(inputs, path):
    from quorlib.format.container import extract_container
    out = fresh(inputs, "extract")
    return sorted(os.listdir(extract_container(path(inputs["container"]), path(out))))


def probe(inputs, path):
    from quorlib.encoder.data_probe import probe
    return probe(path(inputs["folder"])).T


def config_file(inputs, path):
    from quorlib.encoder.auto_pipeline import estimate_config
    from quorlib.encoder.config import QRVAConfig
    out = fresh(inputs, "config")
    estimate_config(path(inputs["folder"]), path(out / "c.qrva")).to_yaml(path(out / "c.yaml"))
    return QRVAConfig.from_yaml(path(out / "c.yaml")).output_model


def export_frames(inputs, path):
    from quorlib.raster_exchange import save_all_tifs
    out = fresh(inputs, "tifs")
    with quorlib.open(str(inputs["container"])) as ds:
        save_all_tifs(ds, path(out), progress=False)
    return sorted(os.listdir(out))


def overview(inputs, path):
    from quorlib.overview import bake_overview, strip_overview
    target = fresh(inputs, "overview") / "a.qrva"
    shutil.copy(inputs["container"], target)
    return bake_overview(path(target), verbose=False), strip_overview(path(target), verbose=False)


def registry(inputs, path):
    from quorlib.server.services.cube_host import CubeHost
    host = CubeHost()
    file_id = host.load(path(inputs["container"]), mode="native_cpu")
    return host.get_metadata(file_id)["height"]


def collection(inputs, path):
    from quorlib.dataset.collection import QRVACollection
    out = fresh(inputs, "collection")
    c = QRVACollection()
    c.add([path(inputs["container"])])
    c.save(path(out / "c.json"))
    return len(QRVACollection(path(out / "c.json")).members)


@pytest.mark.parametrize("call", [save_qrva, save_chunk_blob, zarr_source, zarr_in_memory, zarr_streaming, dataset,
                                  reader, container, extract, probe, config_file, export_frames, overview, registry,
                                  collection])
@pytest.mark.parametrize("kind", [PathObject, Path])
def test_path_arguments_take_path_objects(inputs, capsys, call, kind):
    assert call(inputs, kind) == call(inputs, str)


@pytest.mark.parametrize("call", [save_qrva, zarr_source, registry])
def test_other_types_are_refused_naming_the_argument(inputs, call):
    with pytest.raises(TypeError, match="must be str or os.PathLike, not int"):
        call(inputs, lambda p: 7)
