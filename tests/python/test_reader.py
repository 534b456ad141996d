"""The single-chunk reader: containers written by save_qrva read back as the encoder reconstructs them, the
reader's other members, its modes, and hostile containers."""
import json
import re
import subprocess
import sys

import numpy as np
import pytest

from child_env import child_env
from encoder_fixtures import days, write_synthetic_cube, write_zarr
from quorlib.encoder.compressor import QRVACompressor
from quorlib.format.chunk_codec import ChunkMeta, read_chunk_bytes
from quorlib.format.container import Container
from quorlib.reader.field_decoder import FieldDecoder
from quorlib.reader.reader import ChunkLoadError, QRVAReader
from quorlib.utils.compression import fast_decompress

SIZES = dict(xy_hash_size=12, xy_base_resolution=8, xy_n_levels=4, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=10, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1)
T, H, W, C = 6, 32, 32, 4


@pytest.fixture(scope="module", params=[((1, 1), False), ((3, 2), True)], ids=["pixels", "log-blocks"])
def saved(request, tmp_path_factory):
    """A trained cube saved with residuals: the source values, the encoder, the standard and rectified files.
    Pixel rows, or blocks of 3 x 2 pixels (cut at the bottom edge) trained on log1p values."""
    block, use_log = request.param
    folder = tmp_path_factory.mktemp("cube")
    cube = write_synthetic_cube(folder, frames=T, size=H)
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=C, scale_factor=1.0)
    c.prepare_training_data_optimized(use_log=use_log, block_size=block)
    c.build_qrva_model(**SIZES, block_size=block)
    c.fit(epochs=2, batch_size=4096, early_stop=False)
    path = folder / "cube.qrva"
    c.save_qrva(str(path), mask_mode="dynamic", save_residuals=True, residual_threshold=30.0)
    return {"cube": cube, "encoder": c, "std": str(path), "rect": str(folder / "cube-rectified.qrva"),
            "block": block, "use_log": use_log}


def loaded(path, mode="native_cpu"):
    r = QRVAReader(path, mode=mode)
    r.load()
    return r


def stored_chunk(path):
    with Container(path) as c:
        return read_chunk_bytes(c.read_chunk(c.manifest.chunks[0].file))


def independent_decode(path, t_norms, block, use_log):
    """The whole cube from the stored weights: FieldDecoder at the block centres, each block row unpacked, then
    de-normalised by the stored range."""
    s = stored_chunk(path)
    cm = s.chunk_meta.to_dict()
    flat = QRVAReader._decode_weights_from_raw(fast_decompress(s.weights_bytes), cm["quantization_info"])
    d = FieldDecoder(cm["model_config"], device="cpu")
    d.load_weights(flat)
    bh, bw = block
    gh, gw = -(-H // bh), -(-W // bw)
    by, bx = np.mgrid[0:gh, 0:gw]
    xy = np.stack([(bx.ravel() + 0.5) / gw, (by.ravel() + 0.5) / gh], 1).astype(np.float32)
    lo, hi = np.asarray(cm["train_data_range"], np.float32).T
    out = np.empty((T, H, W, C), np.float32)
    for t in range(T):
        coords = np.concatenate([xy, np.full((gh * gw, 1), np.float32(t_norms[t]))], 1)
        rows = np.asarray(d.forward(coords), np.float32).reshape(gh, gw, bh, bw, C)
        pixels = rows.transpose(0, 2, 1, 3, 4).reshape(gh * bh, gw * bw, C)[:H, :W]
        out[t] = pixels * (hi - lo) + lo
    return np.expm1(out) if use_log else out


@pytest.mark.parametrize("which", ["std", "rect"])
def test_reads_are_the_stored_field_in_physical_units(saved, which):
    r = loaded(saved[which])
    ref = independent_decode(saved[which], saved["encoder"].meta_info["t_norms"], saved["block"], saved["use_log"])
    plain = r.read_window(list(range(T)), apply_mask=False, add_residuals=False)
    assert plain.dtype == np.float32 and plain.shape == (T, H, W, C)
    np.testing.assert_allclose(plain, ref, rtol=2e-6, atol=1e-6)
    masked = r.read_window(list(range(T)), add_residuals=False)
    mask = np.broadcast_to(r.mask_vol, (T, H, W))
    assert mask.any() and np.isnan(masked[mask]).all() and np.isfinite(masked[~mask]).all()
    np.testing.assert_array_equal(masked[~mask], plain[~mask])


@pytest.mark.parametrize("which", ["std", "rect"])
def test_errors_against_the_source_are_the_encoders_own(saved, which):
    """The quality record the encoder stored (its reconstruction, then the corrections) is the reader's error."""
    r = loaded(saved[which])
    values = r.read_window(list(range(T)), apply_mask=False)
    cube = saved["cube"]
    valid = np.isfinite(cube).all(-1)
    stored = stored_chunk(saved[which]).chunk_meta.extras["quality_metrics"]
    for b, rec in enumerate(stored["bands"]):
        e = (values[..., b] - cube[..., b])[valid].astype(np.float64)
        assert np.sqrt(np.mean(e ** 2)) == pytest.approx(rec["rmse"], rel=1e-4)
        assert np.abs(e).max() == pytest.approx(rec["max"], rel=1e-4)


def test_corrections_are_added_where_stored(saved):
    std, rect = loaded(saved["std"]), loaded(saved["rect"])
    assert not std.has_residuals and std.get_residual(0) is None
    assert rect.has_residuals
    frames = list(range(T))
    with_res = rect.read_window(frames, apply_mask=False)
    without = rect.read_window(frames, apply_mask=False, add_residuals=False)
    np.testing.assert_array_equal(without, std.read_window(frames, apply_mask=False))
    residual = np.stack([rect.get_residual(t) for t in frames])
    assert residual.shape == (T, H, W, C) and residual.dtype == np.float32
    np.testing.assert_allclose(with_res - without, residual, atol=1e-3)
    info = stored_chunk(saved["rect"]).chunk_meta.residual_info.to_dict()
    assert np.count_nonzero(residual) == info["outlier_count"] > 0
    # Corrections bring the values to the source within the threshold.
    cube = saved["cube"]
    hit = residual != 0
    assert np.abs(with_res[hit] - cube[hit]).max() < 30.0 < np.abs(without[hit] - cube[hit]).min() + 1


def test_series_points_and_masks_agree_with_windows(saved):
    r = loaded(saved["rect"])
    frames = list(range(T))
    whole = r.read_window(frames)
    mask = np.broadcast_to(r.mask_vol, (T, H, W))
    rows, cols = [0, 5, 31, 17], [3, 31, 0, 17]
    for y, x in zip(rows, cols):
        series = r.reconstruct_pixel_series(row=y, col=x, apply_mask=True, add_residuals=True)
        assert series.shape == (T, C) and series.dtype == np.float32
        np.testing.assert_array_equal(series, whole[:, y, x])
        np.testing.assert_array_equal(r.get_pixel_mask_series(y, x), mask[:, y, x])
    pts = r.read_points([1, 4, 0, 5], rows, cols, bands=[2, 0])
    np.testing.assert_array_equal(pts, whole[[1, 4, 0, 5], rows, cols][:, [2, 0]])
    part = r.read_window([3, 1], 4, 20, 7, 9, bands=[3])
    np.testing.assert_array_equal(part, whole[[3, 1], 4:20, 7:9][..., [3]])
    for t in (0, T - 1):
        np.testing.assert_array_equal(r.get_mask(t), mask[t])
        np.testing.assert_array_equal(r.get_mask(t, 2, 9, 4, 30), mask[t, 2:9, 4:30])
        np.testing.assert_array_equal(r.get_mask_decimated(t, np.array([0, 8, 31]), np.array([1, 2])),
                                      mask[t][np.ix_([0, 8, 31], [1, 2])])


def test_model_and_metadata(saved):
    r = loaded(saved["rect"])
    assert r.backend == "native" and isinstance(r.model, FieldDecoder) and r.model is r.model
    coords = np.random.default_rng(0).random((50, 3)).astype(np.float32)
    ref = FieldDecoder(r.model_config, device="cpu")
    s = stored_chunk(saved["rect"]).chunk_meta.to_dict()
    ref.load_weights(QRVAReader._decode_weights_from_raw(fast_decompress(stored_chunk(saved["rect"]).weights_bytes),
                                                        s["quantization_info"]))
    np.testing.assert_array_equal(r.model.forward(coords), ref.forward(coords))
    m = r.dataset_meta
    assert m["shape"] == [T, H, W, C] and (m["height"], m["width"], m["n_bands"]) == (H, W, C)
    assert m["t_norms"] == pytest.approx(saved["encoder"].meta_info["t_norms"], abs=0)
    assert m["global_start_date"] == "2023-01-01T00:00:00Z" and m["global_end_date"] == "2024-01-01T00:00:00Z"
    assert len(m["timestamps"]) == T and m["norm_mode"] == 3 and m["block_size"] == list(saved["block"])
    assert len(m["transform"]) == 6 and len(m["data_range"]) == C and m["use_log"] is saved["use_log"]
    assert m["band_names"] and m["source_path"] == saved["rect"]
    assert r.model_config["n_bands"] == C and r.resident_bytes() > 0


def test_from_blob_is_the_loaded_reader(saved):
    with Container(saved["rect"]) as c:
        meta, blob = c.meta, c.read_chunk(c.manifest.chunks[0].file)
    r = QRVAReader._from_blob(blob, meta, frames=(0, T), rows=None, cols=(0, W))
    np.testing.assert_array_equal(r.read_window([0, 5]), loaded(saved["rect"]).read_window([0, 5]))
    assert r.mode == "native_cpu" and r.dataset_meta["bounds"] == {"time": [0, T], "y": [0, H], "x": [0, W]}
    # A span other than the chunk's own frames, or outside the dataset, is refused.
    for kw in ({"frames": (0, 3)}, {"rows": (5, 2)}, {"cols": (0, W + 1)}, {"frames": (0,)}):
        with pytest.raises(ValueError):
            QRVAReader._from_blob(blob, meta, **kw)


def head_edit(key, field, value):
    def edit(head):
        if field is None:
            head.pop(key) if value is None else head.update({key: value})
        elif value is None:
            head[key].pop(field)
        else:
            head[key][field] = value(head[key][field]) if callable(value) else value
    return edit


HEAD_EDITS = {
    "sizes as texts": head_edit("quantization_info", "sizes", lambda v: [str(n) for n in v]),
    "decoder size as text": head_edit("quantization_info", "decoder_size", str),
    "threshold as text": head_edit("residual_info", "threshold", str),
    "band scales a number": head_edit("residual_info", "band_scales", 2.0),
    "outlier count as text": head_edit("residual_info", "outlier_count", str),
    "no mode": head_edit("quantization_info", "mode", None),
    "no quantization info": head_edit("quantization_info", None, None),
    "quantization info null": head_edit("quantization_info", None, []),
    "residual info a list": head_edit("residual_info", None, []),
    "null scale": head_edit("residual_info", "scale", lambda v: None),
}


@pytest.mark.parametrize("edit", HEAD_EDITS, ids=list(HEAD_EDITS))
def test_the_reader_reads_a_chunk_head_as_its_records_do(saved, edit):
    """Chunk metadata that the records read reads the same in the reader, and what they refuse it refuses."""
    with Container(saved["rect"]) as c:
        meta, blob = c.meta, c.read_chunk(c.manifest.chunks[0].file)
    n = int.from_bytes(blob[:4], "little")
    head = json.loads(blob[4:4 + n])
    HEAD_EDITS[edit](head)
    text = json.dumps(head).encode()
    edited = len(text).to_bytes(4, "little") + text + blob[4 + n:]
    try:
        read_chunk_bytes(edited)
    except Exception as e:  # noqa: BLE001 - compared with the reader's refusal
        with pytest.raises(Exception) as refused:
            QRVAReader._from_blob(edited, meta, frames=(0, T), rows=None, cols=(0, W))
        assert refused.value.args[0] == e.args[0]
        return
    r = QRVAReader._from_blob(edited, meta, frames=(0, T), rows=None, cols=(0, W))
    np.testing.assert_array_equal(r.read_window([0, 5]), loaded(saved["rect"]).read_window([0, 5]))


@pytest.mark.parametrize("mode, device", [("native_wgpu", "gpu"), ("native_cuda", "cuda"), ("tcnn_cuda", "cuda"),
                                          ("native_cpu", "cpu"), ("anything", "cpu")])
def test_an_unloaded_reader(mode, device):
    r = QRVAReader(mode=mode)
    assert (r.mode, r.device, r.model, r.mask_vol, r.has_residuals, r.dataset_meta) == (mode, device, None, None,
                                                                                          False, {})
    assert not hasattr(r, "_ds")
    with pytest.raises(RuntimeError, match="not loaded"):
        r.reconstruct_pixel_series(row=0, col=0)
    with pytest.raises(RuntimeError, match="no file"):
        r.load()


@pytest.mark.parametrize("mode, missing", [("native_cuda", "CUDA decoder"), ("tcnn_cuda", "tiny-cuda-nn"),
                                           ("bogus", "unknown decode mode")])
def test_modes_that_do_not_decode_here(saved, mode, missing):
    with pytest.raises(RuntimeError, match=missing):
        QRVAReader(saved["std"], mode=mode).load()


def test_load_forms_and_reset(saved, tmp_path):
    r = QRVAReader(mode="native_wgpu")
    r.load(saved["std"])
    assert r.is_loaded and r.dataset_meta["shape"][0] == T
    np.testing.assert_array_equal(r.read_window([2]), loaded(saved["std"]).read_window([2]))
    r.reset()
    assert not r.is_loaded and r.model is None and r.dataset_meta == {}
    with pytest.raises(FileNotFoundError):
        QRVAReader(mode="native_cpu").load(tmp_path / "absent.qrva")


@pytest.mark.parametrize("call, error", [
    (lambda r: r.reconstruct_pixel_series(row=H, col=0), IndexError),
    (lambda r: r.reconstruct_pixel_series(row=0, col=-1), IndexError),
    (lambda r: r.read_window([T]), IndexError),
    (lambda r: r.read_window([0], 0, H + 1), IndexError),
    (lambda r: r.read_window([0], bands=[C]), IndexError),
    (lambda r: r.read_points([0], [1, 2], [1, 2]), ValueError),
    (lambda r: r.get_mask(T), IndexError),
    (lambda r: r.get_residual(-1), IndexError),
    (lambda r: r.get_pixel_mask_series(0, W), IndexError),
    (lambda r: r.read_window("0"), TypeError),
])
def test_queries_outside_the_chunk(saved, call, error):
    with pytest.raises(error):
        call(loaded(saved["rect"]))


class Index:
    def __index__(self):
        return 1


@pytest.mark.parametrize("call, same_as", [
    (lambda r: r.read_window(np.int8(1)), lambda r: r.read_window([1])),
    (lambda r: r.read_window([Index(), np.uint32(0)], bands=np.int64(0)), lambda r: r.read_window([1, 0], bands=[0])),
    (lambda r: r.read_points(np.array([1, 0]), [1, 2], [3, 4]), lambda r: r.read_points([1, 0], [1, 2], [3, 4])),
    (lambda r: r.get_mask(np.int64(1)), lambda r: r.get_mask(1)),
    (lambda r: r.get_residual(Index()), lambda r: r.get_residual(1)),
])
def test_frame_arguments_of_every_integer_kind(saved, call, same_as):
    r = loaded(saved["rect"])
    np.testing.assert_array_equal(call(r), same_as(r))


@pytest.mark.parametrize("call, message", [
    (lambda r: r.read_window(1.5), "frames must be an integer or a sequence of integers, not float"),
    (lambda r: r.read_window(True), "frames must be an integer or a sequence of integers, not bool"),
    (lambda r: r.read_window([0.0]), "frames must be an integer or a sequence of integers; entry 0 is float"),
    (lambda r: r.read_window([0], bands=[0.0]), "bands must be an integer or a sequence of integers; entry 0 is float"),
    (lambda r: r.read_points([0.5], [1], [1]), "frames must be an integer or a sequence of integers; entry 0 is float"),
    (lambda r: r.get_mask(1.5), "t must be an integer, not float"),
    (lambda r: r.get_mask(True), "t must be an integer, not bool"),
    (lambda r: r.get_mask_decimated(np.True_, [0], [0]), "t must be an integer, not numpy.bool_"),
    (lambda r: r.get_residual(1.0), "t must be an integer, not float"),
])
def test_frame_arguments_of_other_types_are_refused(saved, call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call(loaded(saved["rect"]))


HOSTILE = r'''
import sys
from quorlib.format.chunk_codec import read_chunk_bytes, write_chunk_bytes
from quorlib.format.container import Container, write_container
from quorlib.reader.reader import QRVAReader, ChunkLoadError
src, dst, case = sys.argv[1:]
with Container(src) as c:
    meta, manifest = c.meta, c.manifest
    name = manifest.chunks[0].file
    blob = c.read_chunk(name)
s = read_chunk_bytes(blob)
cm = s.chunk_meta
if case == "truncated blob":
    blob = blob[:-7]
elif case == "mask of another grid":
    meta.shape = [meta.shape[0], meta.shape[1] - 1, meta.shape[2], meta.shape[3]]
elif case == "more frames than dates":
    meta.shape = [meta.shape[0] + 1] + list(meta.shape[1:])
elif case == "weights of another model":
    cm.model_config["decoder_hidden"] = 32
    blob = write_chunk_bytes(cm, s.weights_bytes, s.mask_bytes, s.residual_bytes)
elif case == "garbage weights":
    blob = write_chunk_bytes(cm, b"\x28\xb5\x2f\xfd" + b"\xff" * 40, s.mask_bytes, s.residual_bytes)
elif case == "residual track cut":
    blob = write_chunk_bytes(cm, s.weights_bytes, s.mask_bytes, s.residual_bytes[:60])
elif case == "no bands":
    meta.shape = list(meta.shape[:3]) + [0]
write_container(dst, meta, manifest, [(name, blob)])
try:
    QRVAReader(dst, mode="native_cpu").load()
except ChunkLoadError as e:
    assert isinstance(e, ValueError) and isinstance(e, RuntimeError)
    print("refused:", e)
else:
    print("loaded")
'''


@pytest.mark.parametrize("case", ["truncated blob", "mask of another grid", "more frames than dates",
                                  "weights of another model", "garbage weights", "residual track cut", "no bands"])
def test_hostile_containers_are_refused(saved, tmp_path, case):
    out = subprocess.run([sys.executable, "-c", HOSTILE, saved["rect"], str(tmp_path / "bad.qrva"), case],
                         env=child_env(), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused:"), out.stdout + out.stderr


def test_a_file_that_is_no_container(tmp_path):
    bad = tmp_path / "bad.qrva"
    bad.write_bytes(b"PK\x03\x04" + b"\0" * 100)
    with pytest.raises(RuntimeError):
        QRVAReader(str(bad), mode="native_cpu").load()


def trained_and_loaded(c, path):
    """The loaded compressor `c` prepared, trained for one epoch of small batches, saved to `path` and read back."""
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=1, batch_size=256, early_stop=False)
    c.save_qrva(str(path))
    return loaded(str(path))


def test_zarr_cube_reads_back_at_its_training_times(tmp_path):
    """A store trained without dates is normalised over its own first and last label; the file records that."""
    rng = np.random.default_rng(1)
    raw = (1000 + 300 * rng.random((5, 8, 6))).astype("i2")
    lats, lons = np.linspace(41, 40, 8), np.linspace(10, 11, 6)
    store = write_zarr(tmp_path / "c.zarr", raw, days(0, 3, 4, 9, 20), lats, lons)
    c = QRVACompressor("float32", None, None, "native_cpu")
    c.load_dataset_zarr(store, valid_range=(0, 3000))
    r = trained_and_loaded(c, tmp_path / "z.qrva")
    assert r.dataset_meta["t_norms"] == pytest.approx(c.meta_info["t_norms"], abs=1e-12)
    assert r.dataset_meta["t_norms"][0] == 0 and r.dataset_meta["t_norms"][-1] == 1


@pytest.mark.parametrize("calendar, days_after, want_days", [
    # cftime's elapsed days: the Julian 1582-10-04 lies one day before the Gregorian 1582-10-15.
    ("standard", [3, 4, 14], [0, 1, 11]),
    ("proleptic_gregorian", [3, 4, 14], [0, 1, 11]),
    ("standard", [0, 365, 730], [0, 365, 730]),  # after the change of calendar
], ids=["standard across 1582", "proleptic across 1582", "standard after it"])
def test_normalised_times_are_elapsed_times_in_training_and_reading(tmp_path, calendar, days_after, want_days):
    """Frames lie as far apart in normalised time as they are in time: a label of the standard calendar before
    1582-10-15 is a Julian date. The container keeps the labels as they were and reads back the training's times."""
    cftime = pytest.importorskip("cftime")
    units = "days since 1582-10-01" if days_after[0] == 3 else "days since 2000-01-01"
    rng = np.random.default_rng(3)
    raw = (1000 + 300 * rng.random((3, 8, 6))).astype("i2")
    store = write_zarr(tmp_path / "c.zarr", raw, np.array(days_after, "i4"), np.linspace(41, 40, 8),
                       np.linspace(10, 11, 6), time_attrs={"units": units, "calendar": calendar})
    dates = cftime.num2date(days_after, units, calendar)
    elapsed = [(d - dates[0]).total_seconds() / 86400 for d in dates]
    assert elapsed == want_days
    c = QRVACompressor("float32", None, None, "native_cpu")
    c.load_dataset_zarr(store, valid_range=(0, 3000))
    assert c.meta_info["timestamps"] == [f"{d.year:04d}-{d.month:02d}-{d.day:02d} 00:00:00" for d in dates]
    assert c.meta_info["t_norms"] == pytest.approx([e / elapsed[-1] for e in elapsed], abs=1e-12)
    r = trained_and_loaded(c, tmp_path / "z.qrva")
    assert r.dataset_meta["t_norms"] == pytest.approx(c.meta_info["t_norms"], abs=1e-12)
    import quorlib
    with quorlib.open(str(tmp_path / "z.qrva")) as ds:
        assert [str(d)[:10] for d in ds.timestamps] == [t[:10] for t in c.meta_info["timestamps"]]


def test_threads_share_one_reader(saved):
    """Reads run without the GIL; readers on several threads, and a reset meanwhile, give whole answers."""
    from concurrent.futures import ThreadPoolExecutor
    r = loaded(saved["rect"])
    expected = [r.read_window([t]) for t in range(T)]
    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda k: r.read_window([k % T]), range(48)))
    for k, g in enumerate(got):
        np.testing.assert_array_equal(g, expected[k % T])
    other = loaded(saved["rect"])
    with ThreadPoolExecutor(4) as pool:
        futures = [pool.submit(other.read_window, [k % T]) for k in range(16)]
        other.reset()
        for f in futures:
            try:
                assert f.result().shape == (1, H, W, C)
            except RuntimeError as e:
                assert "not loaded" in str(e)


def test_a_reader_made_without_init_raises():
    r = QRVAReader.__new__(QRVAReader)
    with pytest.raises(TypeError, match="not initialised"):
        r.load()
