"""Stored corrections read back within their threshold of the input as read, on every path that selects them."""
import warnings

import numpy as np
import pytest

import quorlib
from quorlib.encoder.compressor import QRVACompressor
from quorlib.tiled import encoder as te

SIZES = dict(xy_hash_size=10, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=2, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1)
FRAMES, SIZE, BANDS = 6, 40, 2
DATES = ("2023-01-01", "2023-02-01")


def stored_cube(seed):
    """uint16 counts (T, H, W, C): a smooth field the small model misses by a spread of errors, no nodata."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:SIZE, 0:SIZE] / SIZE
    frames = [np.stack([3000 + 2000 * np.sin(2 * np.pi * (x * (1 + b) + y + 0.1 * t)) + rng.normal(0, 300, (SIZE, SIZE))
                        for b in range(BANDS)], -1) for t in range(FRAMES)]
    return np.clip(np.rint(frames), 1, 60000).astype(np.uint16)


def write_inputs(root, counts, scale):
    """The cube as dated GeoTIFFs of counts, and as a Zarr store of its first band in physical units (float32)."""
    from encoder_fixtures import write_geotiff, write_zarr
    folder = root / "tifs"
    folder.mkdir()
    for t, frame in enumerate(counts):
        write_geotiff(folder / f"S2_202301{t + 1:02d}_tile.tif", [frame[..., b] for b in range(BANDS)])
    times = np.datetime64("2023-01-01") + np.arange(FRAMES).astype("timedelta64[D]")
    store = write_zarr(root / "cube.zarr", counts[..., 0].astype(np.float32) * np.float32(scale), times,
                       np.linspace(45.0, 44.0, SIZE), np.linspace(7.0, 8.0, SIZE), var="v")
    return {"folder": folder, "zarr": store}


def trained_compressor(load, use_log=False, train_dtype="float32"):
    c = QRVACompressor(train_dtype, *DATES, "native_cpu")
    load(c)
    c.prepare_training_data_optimized(use_log=use_log)
    c.build_qrva_model(**SIZES)
    c.fit(epochs=2, batch_size=4096, early_stop=False)
    return c


def saved(c, out, threshold):
    c.save_qrva(str(out / "cube.qrva"), save_residuals=True, residual_threshold=threshold)
    return out / "cube-rectified.qrva"


def folder_in(use_log=False, train_dtype="float32"):
    def compress(inputs, out, scale, threshold):
        c = trained_compressor(lambda c: c.load_dataset_folder(str(inputs["folder"]), expected_bands=BANDS,
                                                               scale_factor=scale), use_log, train_dtype)
        return saved(c, out, threshold)
    return compress


def tensor_in(load, use_log=False, train_dtype="float32"):
    """A chunk the tensor backend trains on the CPU from seeded weights, saved with its corrections."""
    def compress(inputs, out, scale, threshold):
        torch = pytest.importorskip("torch")
        from tensor_fixtures import cpu_encoder  # skips where the tensor backend is not built
        threads = torch.get_num_threads()
        torch.set_num_threads(1)  # its small steps only wait on each other on more threads
        try:
            # The CPU stands in for the CUDA device, whose autocast a float16 run asks for and torch disables.
            with pytest.MonkeyPatch.context() as mp, warnings.catch_warnings():
                warnings.filterwarnings("ignore", "User provided device_type of 'cuda'")
                c = cpu_encoder(mp, train_dtype, *DATES, seed=0)
                load(c, inputs, scale)
                c.prepare_training_data_optimized(use_log=use_log)
                c.build_qrva_model(**SIZES)
                c.fit(epochs=2, batch_size=512, early_stop=False)
                return saved(c, out, threshold)
        finally:
            torch.set_num_threads(threads)
    return compress


def tensor_folder(c, inputs, scale):
    c.load_dataset_folder(str(inputs["folder"]), expected_bands=BANDS, scale_factor=scale)


def tensor_zarr(c, inputs, scale):
    c.load_dataset_zarr(inputs["zarr"], "v", valid_range=(0.0, 7000 * scale))


def zarr_in(loader):
    def compress(inputs, out, scale, threshold):
        c = trained_compressor(lambda c: getattr(c, loader)(inputs["zarr"], "v", valid_range=(0.0, 7000 * scale)))
        return saved(c, out, threshold)
    return compress


def folder_tiled(inputs, out, scale, threshold):
    opts = dict(SIZES, train_mode="native_cpu", epochs=2, batch_size=4096, early_stop=False)
    return te.encode_tiled(inputs["folder"], out / "tiled.qrva", xy_tile_size=SIZE, params_override=opts,
                           data_scale=scale, save_residuals=True, residual_threshold=threshold, bake_preview=False)


PATHS = {"folder-in-memory": (folder_in(), "folder"), "folder-in-memory-log": (folder_in(use_log=True), "folder"),
         "folder-in-memory-float16": (folder_in(train_dtype="float16"), "folder"), "folder-tiled": (folder_tiled, "folder"),
         "zarr-in-memory": (zarr_in("load_dataset_zarr"), "zarr"),
         "zarr-streaming": (zarr_in("load_dataset_zarr_streaming"), "zarr"),
         "tensor-folder-in-memory": (tensor_in(tensor_folder), "folder"),
         "tensor-folder-in-memory-log": (tensor_in(tensor_folder, use_log=True), "folder"),
         "tensor-folder-in-memory-float16": (tensor_in(tensor_folder, train_dtype="float16"), "folder"),
         "tensor-zarr-in-memory": (tensor_in(tensor_zarr), "zarr")}


def corrections_stored(path):
    """The corrections a container's chunks store."""
    from quorlib.format.chunk_codec import read_chunk_bytes
    from quorlib.format.container import Container
    with Container.open(str(path)) as container:
        return sum(read_chunk_bytes(container.read_chunk(entry.file)).chunk_meta.residual_info.outlier_count
                   for entry in container.manifest.chunks)


# Small scales put the errors near the threshold, where the normalisation's range epsilon (1e-6 of the value's
# unit) is a sizeable part of their spread: values just beyond the threshold are then many.
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("scale, threshold", [(1e-7, 3e-6), (1e-7, 1e-5), (1e-6, 1e-5)])
def test_corrected_values_read_back_within_the_threshold(tmp_path, path, scale, threshold):
    compress, kind = PATHS[path]
    counts = stored_cube(seed=7)
    inputs = write_inputs(tmp_path, counts, scale)
    as_read = counts.astype(np.float32) * np.float32(scale)
    if kind == "zarr":
        as_read = as_read[..., :1]
    rectified = compress(inputs, tmp_path, scale, threshold)
    with quorlib.open(str(rectified)) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(FRAMES)])
    error = np.abs(got - as_read)
    assert error.max() <= threshold, f"{int((error > threshold).sum())} values beyond {threshold}"
    # The selection leaves values to the field: not simply every value is corrected.
    assert 0 < corrections_stored(rectified) < as_read.size
