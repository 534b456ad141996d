"""Stored corrections read back within their threshold of the input as read, on every path that selects them."""
import json
import re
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


# The differential table: every path, every train type, linear and log, against the input as numpy reads it.
# Values of 500 to 6,000 make float16's step (up to 4) and float32's step of a logarithm near ln 6,000 (0.0056 a
# step) larger than the thresholds; the run's printed bound lines say what it holds beyond the threshold.
def physical_cube(seed):
    """float32 (T, H, W, C) values of 500 to 6,000: a smooth field the small model misses by a spread of errors."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:SIZE, 0:SIZE] / SIZE
    frames = [np.stack([3200 + 2500 * np.sin(2 * np.pi * (x * (1 + b) + y + 0.1 * t)) + rng.normal(0, 40, (SIZE, SIZE))
                        for b in range(BANDS)], -1) for t in range(FRAMES)]
    return np.clip(frames, 500, 6000).astype(np.float32)


def write_physical(root, cube):
    from osgeo import gdal
    from encoder_fixtures import write_geotiff, write_zarr
    folder = root / "tifs"
    folder.mkdir()
    for t, frame in enumerate(cube):
        write_geotiff(folder / f"S2_202301{t + 1:02d}_tile.tif", [frame[..., b] for b in range(BANDS)],
                      gdal_type=gdal.GDT_Float32)
    times = np.datetime64("2023-01-01") + np.arange(FRAMES).astype("timedelta64[D]")
    store = write_zarr(root / "cube.zarr", cube[..., 0], times, np.linspace(45.0, 44.0, SIZE),
                       np.linspace(7.0, 8.0, SIZE), var="v")
    return {"folder": folder, "zarr": store}


def run_folder(train_dtype, use_log):
    def compress(inputs, out, threshold):
        c = trained_compressor(lambda c: c.load_dataset_folder(str(inputs["folder"]), expected_bands=BANDS,
                                                               scale_factor=1.0), use_log, train_dtype)
        return saved(c, out, threshold)
    return compress


def run_zarr(loader):
    def for_type(train_dtype, use_log):
        def compress(inputs, out, threshold):
            c = trained_compressor(lambda c: getattr(c, loader)(inputs["zarr"], "v", valid_range=(0.0, 7000.0)),
                                   use_log, train_dtype)
            return saved(c, out, threshold)
        return compress
    return for_type


def run_tiled(train_dtype, use_log):
    def compress(inputs, out, threshold):
        opts = dict(SIZES, train_mode="native_cpu", epochs=2, batch_size=4096, early_stop=False, use_log=use_log)
        if train_dtype != "auto":
            opts["train_dtype"] = train_dtype
        return te.encode_tiled(inputs["folder"], out / "tiled.qrva", xy_tile_size=SIZE, params_override=opts,
                               data_scale=1.0, save_residuals=True, residual_threshold=threshold, bake_preview=False)
    return compress


def run_tensor(load):
    def for_type(train_dtype, use_log):
        def compress(inputs, out, threshold):
            return tensor_in(load, use_log, train_dtype)(inputs, out, 1.0, threshold)
        return compress
    return for_type


def tensor_physical_folder(c, inputs, scale):
    c.load_dataset_folder(str(inputs["folder"]), expected_bands=BANDS, scale_factor=1.0)


def tensor_physical_zarr(c, inputs, scale):
    c.load_dataset_zarr(inputs["zarr"], "v", valid_range=(0.0, 7000.0))


DIFFERENTIAL_PATHS = {"folder-in-memory": (run_folder, "folder"), "folder-tiled": (run_tiled, "folder"),
                      "zarr-in-memory": (run_zarr("load_dataset_zarr"), "zarr"),
                      "zarr-streaming": (run_zarr("load_dataset_zarr_streaming"), "zarr"),
                      "tensor-folder-in-memory": (run_tensor(tensor_physical_folder), "folder"),
                      "tensor-zarr-in-memory": (run_tensor(tensor_physical_zarr), "zarr")}

BOUND_LINE = re.compile(r"^Warning: (?:corrections|corrections stored per frame|values held as float16) .*?"
                        r"within (?:half a step, )?(\[[^\]]*\]|[0-9.e+-]+), not ", re.M)


def stated_bounds(output, threshold, bands):
    """Per band, the bound the run states: the threshold, or the largest that a bound line of its output gives."""
    bound = np.full(bands, threshold)
    for text in BOUND_LINE.findall(output):
        values = np.atleast_1d(np.asarray(json.loads(text), np.float64))
        bound = np.maximum(bound, np.broadcast_to(values, (bands,)))
    return bound


@pytest.mark.parametrize("path", DIFFERENTIAL_PATHS)
@pytest.mark.parametrize("train_dtype", ["float32", "float16", "auto"])
@pytest.mark.parametrize("use_log", [False, True], ids=["linear", "log"])
@pytest.mark.parametrize("threshold", [0.003, 0.01])
def test_every_value_reads_back_within_the_bound_the_run_states(tmp_path, capfd, path, train_dtype, use_log,
                                                                threshold):
    run, kind = DIFFERENTIAL_PATHS[path]
    if use_log and path.endswith("zarr-in-memory"):
        pytest.skip("a Zarr cube read into memory trains without the logarithm")
    cube = physical_cube(seed=11)
    inputs = write_physical(tmp_path, cube)
    as_read = cube if kind == "folder" else cube[..., :1]
    rectified = run(train_dtype, use_log)(inputs, tmp_path, threshold)
    bound = stated_bounds(capfd.readouterr().out, threshold, as_read.shape[-1])
    with quorlib.open(str(rectified)) as ds:
        got = np.stack([np.asarray(ds.read(time=t), np.float64) for t in range(FRAMES)])
    error = np.abs(got - as_read.astype(np.float64))
    beyond = error > bound
    assert not beyond.any(), f"{int(beyond.sum())} values beyond {bound.tolist()} (max {error.max():.6g})"
    # The selection leaves values to the field where the bound allows it.
    assert 0 < corrections_stored(rectified)
