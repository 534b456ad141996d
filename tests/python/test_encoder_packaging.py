"""Saving a trained chunk: sections, metadata, containers and blobs, read back as a user would."""
import struct
import subprocess
import sys

import numpy as np
import pytest

from quorlib.encoder.compressor import QRVACompressor
from quorlib.format.chunk_codec import ChunkMeta, QuantizationInfo, read_chunk_bytes
from quorlib.format.container import Container
from quorlib.reader.field_decoder import FieldDecoder
from quorlib.reader.preparation import prepare_chunk
from quorlib.utils.compression import fast_decompress

SIZES = dict(xy_hash_size=12, xy_base_resolution=8, xy_n_levels=4, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=10, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1)


def grid_coords(c):
    hw = c.meta_info["height"] * c.meta_info["width"]
    rows = np.arange(len(c.cpu_mask))
    return np.concatenate([np.asarray(c.xyz_cache)[rows % hw], np.asarray(c.time_lut)[rows // hw, None]],
                          axis=1).astype(np.float32)


def metrics(err, valid, source):
    e = np.abs(err[valid])
    return {"unit": "physical", "source": source, "n_valid": int(valid.sum()),
            "bands": [{"rmse": float(np.sqrt(np.mean(e[:, b].astype(np.float64) ** 2))),
                       "mae": float(np.mean(e[:, b].astype(np.float64))), "max": float(e[:, b].max())}
                      for b in range(err.shape[1])]}


class ResidualPass:
    """Stands in for the residual pass: evaluates the encoder's model (the stored weights while saving)."""

    def __init__(self, c, fail=False):
        self.c, self.fail, self.calls = c, fail, []

    def __call__(self, threshold=0.005, batch_size=1 << 20, quantize="int8"):
        c = self.c
        self.calls.append(c.model)
        if self.fail:
            raise RuntimeError("measurement failed")
        pred = np.asarray(c.model.forward(grid_coords(c)), np.float32)
        data = np.asarray(c.cpu_values, np.float32)
        valid = np.asarray(c.cpu_mask, bool)
        err = data - pred
        hit = (np.abs(err) >= threshold) & valid[:, None]
        self.indices = np.flatnonzero(hit).astype(np.int64)
        self.values = err.ravel()[self.indices].astype(np.float32)
        left = err.copy()
        left[hit] = 0.0
        c._quality_metrics_base = metrics(err, valid, "model")
        c._quality_metrics_resid = metrics(left, valid, "residual")
        return self.indices, self.values


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    from encoder_fixtures import write_synthetic_cube
    folder = tmp_path_factory.mktemp("cube")
    write_synthetic_cube(folder, frames=6, size=32)
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=4, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=2, batch_size=4096, early_stop=False)
    return c


def decode_residuals(section, info, grid):
    t_, h, w, c = grid
    assert struct.unpack_from("<IB", section) == (0, 1)
    assert struct.unpack_from("<iiiiI", section, 5) == (t_, h, w, c, t_ + 1)
    offsets = struct.unpack_from(f"<{t_ + 1}Q", section, 25)
    area = section[25 + 8 * (t_ + 1):]
    assert offsets[-1] == len(area)
    code = np.int8 if info["dtype"] == "int8" else np.int16
    idx, vals = [], []
    import lzma
    for t in range(t_):
        p = offsets[t]
        scale, plen = struct.unpack_from("<fI", area, p)
        deltas = np.frombuffer(fast_decompress(area[p + 8:p + 8 + plen]), np.int32) if plen else np.zeros(0, np.int32)
        count, vlen = struct.unpack_from("<II", area, p + 8 + plen)
        q = area[p + 16 + plen:p + 16 + plen + vlen]
        stored = np.frombuffer(lzma.decompress(q), code) if vlen else np.zeros(0, code)
        assert len(deltas) == len(stored) == count
        idx.append(np.cumsum(deltas.astype(np.int64)) + t * h * w * c)
        vals.append(stored.astype(np.float64) * scale)
    return np.concatenate(idx), np.concatenate(vals)


def test_save_qrva_with_residuals_reads_back(trained, tmp_path, capsys):
    c = trained
    trainer = c.model
    fake = ResidualPass(c)
    c.compute_residuals = fake
    target = tmp_path / "cube.qrva"
    c.save_qrva(str(target), save_residuals=True, residual_threshold=0.01)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Packaging QRVA assets..." and out[-1] == "All Versions Saved."
    assert f"=== Saving Rectified Version: {tmp_path / 'cube-rectified.qrva'} ===" in out
    assert c.model is trainer and isinstance(fake.calls[0], FieldDecoder)
    assert len(fake.indices) > 0

    T, H, W, C = c.meta_info["original_shape"]
    valid = np.asarray(c.cpu_mask, bool)
    data = np.asarray(c.cpu_values, np.float32)
    for name, rectified in (("cube.qrva", False), ("cube-rectified.qrva", True)):
        with Container.open(str(tmp_path / name)) as k:
            assert k.meta.shape == [T, H, W, C]
            [entry] = k.manifest.chunks
            blob = k.read_chunk(entry.file)
            assert entry.size_bytes == len(blob)
        sections = read_chunk_bytes(blob)
        cm = sections.chunk_meta
        assert cm.has_residuals is rectified
        assert cm.train_data_range == [list(r) for r in c.meta_info["data_range"]]
        # Weights: the reader's decoding gives the field the measurement saw.
        prepared = prepare_chunk(blob, 1 << 30)
        dec = FieldDecoder(cm.model_config, device="cpu")
        dec.load_weights(prepared.weights)
        pred = np.asarray(dec.forward(grid_coords(c)))
        err = data - pred
        base = metrics(err, valid, "model")
        # Mask: static, nodata only where every frame is nodata.
        mask = sections.mask_bytes
        assert struct.unpack_from("<Biii", mask) == (0, 1, H, W)
        (flen,) = struct.unpack_from("<I", mask, 13)
        bits = np.unpackbits(np.frombuffer(fast_decompress(mask[17:17 + flen]), np.uint8))[:H * W]
        np.testing.assert_array_equal(bits.astype(bool), ~valid.reshape(T, H * W).any(axis=0))
        q = cm.extras["quality_metrics"]
        if not rectified:
            assert sections.residual_bytes == b""
            for got, want in zip(q["bands"], base["bands"]):
                assert got == pytest.approx(want, rel=1e-5, abs=1e-7)
            continue
        assert cm.extras["quality_metrics_pre_residual"] == c._quality_metrics_base
        info = cm.residual_info.to_dict()
        assert info["outlier_count"] == len(fake.indices) and info["value_mode"] == "perframe_int16"
        idx, vals = decode_residuals(sections.residual_bytes, info, (T, H, W, C))
        np.testing.assert_array_equal(idx, fake.indices)
        np.testing.assert_allclose(vals, fake.values, atol=float(np.abs(fake.values).max()) / 32767)
        # The stored corrections leave exactly the error the chunk reports.
        corrected = err.ravel().astype(np.float64)
        corrected[idx] -= vals
        after = metrics(corrected.reshape(err.shape), valid, "residual")
        for got, want in zip(q["bands"], after["bands"]):
            assert got == pytest.approx(want, rel=1e-4, abs=1e-7)


@pytest.fixture(scope="module")
def trained_field():
    """An 8 x 32 x 32 x 2 cube of smooth waves and a bump, trained for fit's 2005 steps: a field whose levels
    the outputs depend on very unequally."""
    frames, size = 8, 32
    y, x = np.mgrid[0:size, 0:size] / size
    bump = 0.1 * np.exp(-((x - 0.3) ** 2 + (y - 0.6) ** 2) * 80)
    vol = np.stack([np.stack([0.5 + 0.3 * np.sin(2 * np.pi * (x * (1 + b) + t / 8)) * np.cos(3 * y) + bump
                              for b in range(2)], -1) for t in range(frames)]).astype(np.float32)
    c = QRVACompressor("float32", train_mode="native_cpu")
    c.volume, c.nodata_mask_vol = vol, np.zeros(vol.shape[:3], bool)
    c.meta_info.update(t_norms=list(np.linspace(0, 1, frames)), n_bands=2, height=size, width=size)
    c.prepare_training_data_optimized()
    c.build_qrva_model(xy_hash_size=11, xy_base_resolution=4, xy_n_levels=6, xy_per_level_scale=1.6,
                       xy_features_per_level=2, t_hash_size=10, t_base_resolution=3, t_n_levels=3,
                       t_per_level_scale=1.6, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=16,
                       n_hidden_layers=1)
    c.fit(epochs=1, batch_size=1024, early_stop=False)
    return c


@pytest.mark.parametrize("bits", [8, 16])
def test_trained_field_weights_take_a_scale_per_level(trained_field, capsys, bits):
    from quorlib.reader.reader import QRVAReader
    from quorlib.reader.weight_packing import packed_weights
    c = trained_field
    capsys.readouterr()
    section, info = c._build_weights_bytes(bits)
    out = capsys.readouterr().out.splitlines()
    xy, t = c.config["xy_n_levels"], c.config["t_n_levels"]
    assert info["mode"] == f"int{bits}_per_tensor_f16dec"
    assert info["components"] == ["spatial"] * xy + ["phenology"] * t and len(info["scales"]) == xy + t
    assert out[0].startswith("   - spatial:   ") and out[0].endswith(f"({xy} levels)")
    assert f"int{bits} scales=" in out[0]
    assert out[1].endswith(f"({t} levels)") and out[2].startswith("   - decoder: ")
    # Unchanged readers decode it: the host decoder and the GPU recipe, each level within half its step.
    raw = fast_decompress(section)
    flat = QRVAReader._decode_weights_from_raw(raw, info)
    np.testing.assert_array_equal(packed_weights(raw, info).decode(), flat)
    assert len(packed_weights(raw, info).recipe) == 5 * (xy + t + 1)
    weights = c.model.get_weights().astype(np.float64)
    at = 0
    for size, scale in zip(info["sizes"], info["scales"]):
        assert np.abs(flat[at:at + size] - weights[at:at + size]).max() <= 0.5 / scale * (1 + 1e-5) + 1e-7
        at += size


def test_trainer_comes_back_when_measurement_fails(trained, tmp_path):
    c = trained
    trainer = c.model
    c.compute_residuals = ResidualPass(c, fail=True)
    with pytest.raises(RuntimeError, match="measurement failed"):
        c.save_qrva(str(tmp_path / "x.qrva"), save_residuals=True)
    assert c.model is trainer
    assert not (tmp_path / "x.qrva").exists()


@pytest.fixture(scope="module", params=["native", "tensor"])
def saver(request, trained, tmp_path_factory):
    """A trained encoder of either backend, on the same kind of cube."""
    if request.param == "native":
        return trained
    pytest.importorskip("torch")
    from encoder_fixtures import write_synthetic_cube
    from tensor_fixtures import cpu_encoder
    folder = tmp_path_factory.mktemp("tensor_cube")
    write_synthetic_cube(folder, frames=4, size=16)
    with pytest.MonkeyPatch.context() as mp:
        enc = cpu_encoder(mp, global_start_date="2023-01-01", global_end_date="2024-01-01")  # covers the frames
        enc.load_dataset_folder(str(folder), expected_bands=4, scale_factor=1.0)
        enc.prepare_training_data_optimized()
        enc.build_qrva_model(**SIZES)
        enc.fit(epochs=1, batch_size=256)
    return enc


# Errors of the core's residual and quality steps while the stored weights stand in for the trainer.
SAVE_ERRORS = [
    (dict(save_residuals=True, residual_threshold=[0.1, 0.2, 0.3]), {}, ValueError, "3 values for 4 bands"),
    (dict(save_residuals=True, residual_threshold=float("nan")), {}, ValueError, "must be finite"),
    (dict(save_residuals=True, residual_threshold=float("inf")), {}, ValueError, "must be finite"),
    (dict(save_residuals=True, residual_threshold=None), {}, TypeError, "NoneType"),
    (dict(), {"QUORLIB_NATIVE_QUALITY_BATCH_MAX": "0"}, ValueError, "QUORLIB_NATIVE_QUALITY_BATCH_MAX must be positive"),
]


@pytest.mark.parametrize("kw,env,error,message", SAVE_ERRORS)
@pytest.mark.parametrize("method", ["save_qrva", "save_chunk_blob"])
def test_core_errors_while_saving_reach_the_caller_and_the_trainer_comes_back(saver, tmp_path, monkeypatch, method,
                                                                             kw, env, error, message):
    c = saver
    if env and not isinstance(c, QRVACompressor):
        pytest.skip("the tensor backend reads no such setting")
    vars(c).pop("compute_residuals", None)  # the real residual pass, not a stand-in of another test
    trainer = c.model
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(error, match=message):
        getattr(c, method)(str(tmp_path / "x.qrva"), **kw)
    assert c.model is trainer
    assert not (tmp_path / "x.qrva").exists()
    monkeypatch.undo()
    # The trainer still trains (the native one: fit failed with AttributeError before) and saves.
    if isinstance(c, QRVACompressor):
        c.fit(epochs=1, batch_size=4096, early_stop=False)
    _, _, size = c.save_chunk_blob(tmp_path / "ok.qrvac", save_residuals=True, residual_threshold=0.01)
    assert c.model is trainer and (tmp_path / "ok.qrvac").stat().st_size == size



def with_value(a, at, value):
    a = np.array(a, np.float32)
    a.flat[at] = value
    return a


# Tables assigned after the fit, each refused by the fit's check.
TABLE_FAULTS = [
    ("xyz_cache", lambda c: np.concatenate([c.xyz_cache, np.zeros((len(c.xyz_cache), 3), np.float32)], 1),
     "^xyz_cache, time_lut and meta_info's height and width do not match cpu_values$"),
    ("xyz_cache", lambda c: with_value(c.xyz_cache, 7, np.inf), "^xyz_cache must hold finite numbers$"),
    ("time_lut", lambda c: with_value(c.time_lut, 1, np.nan), "^time_lut must hold finite numbers$"),
    ("time_lut", lambda c: np.asarray(c.time_lut)[:2],
     "^xyz_cache, time_lut and meta_info's height and width do not match cpu_values$"),
]


@pytest.mark.parametrize("attr,bad,message", TABLE_FAULTS)
@pytest.mark.parametrize("method", ["fit", "save_qrva", "save_chunk_blob"])
def test_saving_refuses_the_tables_the_fit_refuses(trained, tmp_path, monkeypatch, method, attr, bad, message):
    c = trained
    trainer = c.model
    monkeypatch.setattr(c, attr, bad(c))
    with pytest.raises(ValueError, match=message):
        if method == "fit":
            c.fit(epochs=1, batch_size=4096, early_stop=False)
        else:
            getattr(c, method)(str(tmp_path / "x.qrva"), save_residuals=True)
    assert c.model is trainer
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("outliers", [True, False])
def test_save_chunk_blob(trained, tmp_path, capsys, outliers):
    c = trained
    c.compute_residuals = ResidualPass(c)
    target = tmp_path / "deep" / "er" / "chunk.qrvac"
    meta, cm, size = c.save_chunk_blob(target, 8, "dynamic-xor", True, 0.01 if outliers else 1e9)
    assert target.stat().st_size == size
    assert cm.has_residuals is outliers
    assert [p.name for p in target.parent.iterdir()] == ["chunk.qrvac"]  # no temporary left
    s = read_chunk_bytes(target.read_bytes())
    assert s.chunk_meta.quantization_info.mode == "int8_per_tensor_f16dec"
    assert s.mask_bytes[0] == 1  # dynamic
    out = capsys.readouterr().out
    assert ("0 outliers: saved as no-residual chunk" in out) is not outliers
    assert meta.shape == list(c.meta_info["original_shape"])


def stub_encoder(**attrs):
    c = QRVACompressor("float32", None, None, "native_cpu")
    for k, v in attrs.items():
        setattr(c, k, v)
    return c


@pytest.mark.parametrize("name,rectified", [
    ("Cube.QRVA", "Cube-rectified.qrva"), ("cube.dat", "cube.dat-rectified.qrva"),
    ("cube", "cube-rectified.qrva"), ("cube.qrva.bak", "cube.qrva.bak-rectified.qrva")])
def test_rectified_names(name, rectified):
    written = []
    cm = ChunkMeta(model_config={}, quantization_info=QuantizationInfo.from_dict({"mode": "float16"}),
                   train_data_range=[[0.0, 1.0]], has_residuals=True)
    art = {"meta": None, "chunk_meta_std": cm, "chunk_meta_rect": cm, "weights_bytes": b"w", "mask_bytes": b"",
           "residual_bytes": b"r", "residual_outliers": 3}
    c = stub_encoder(_build_v09_artifacts=lambda **kw: art,
                     _write_v09_container=lambda fn, meta, blob: written.append(fn))
    c.save_qrva(name, save_residuals=True)
    assert written == [name, rectified]


class Export:
    device = "cpu"

    def __init__(self, decoder):
        self.decoder = decoder

    def export_weight_components(self):
        return [np.ones(4, np.float32), self.decoder], ["spatial", "decoder"]


@pytest.mark.parametrize("bits", [8, 16, 32])
def test_non_finite_weights_are_refused(bits):
    c = stub_encoder(model=Export(np.array([1.0, np.inf], np.float32)), config={})
    with pytest.raises(ValueError, match="'decoder'"):
        c._build_weights_bytes(bits)


class FrameSource:
    def __init__(self, frames):
        self.frames = frames
        self.reads = 0

    def read_timesteps(self, time_indices):
        self.reads += 1
        return self.frames[np.asarray(time_indices)]


@pytest.mark.parametrize("mode,kind,stored", [("static", 0, [[0, 0, 1, 0]]), ("dynamic", 1, [[1, 0, 1, 0], [0, 0, 1, 1]])])
def test_streaming_source_keeps_its_mask(mode, kind, stored):
    frames = np.ones((2, 2, 2, 1), np.float32)
    frames[0, 0, 0] = frames[0, 1, 0] = frames[1, 1, 0] = frames[1, 1, 1] = np.nan
    src = FrameSource(frames)
    c = stub_encoder(streaming_source=src, config={})
    mask = c._build_mask_bytes(mode, 2, 2, 2)
    assert src.reads == 2
    assert struct.unpack_from("<Biii", mask) == (kind, len(stored), 2, 2)
    at, got = 13, []
    for _ in stored:
        (n,) = struct.unpack_from("<I", mask, at)
        got.append(np.unpackbits(np.frombuffer(fast_decompress(mask[at + 4:at + 4 + n]), np.uint8))[:4].tolist())
        at += 4 + n
    assert got == stored


def test_no_mask_without_flags(capsys):
    c = stub_encoder(config={})
    assert c._build_mask_bytes("static", 2, 2, 2) == b""
    assert capsys.readouterr().out.splitlines()[-1] == " -> Mask (Real): None"


def test_rejected_transform_warns():
    code = ("from quorlib.encoder.compressor import QRVACompressor as Q\n"
            "c = Q('float32', None, None, 'native_cpu'); c.meta_info = {'transform': 'nonsense'}\n"
            "m = c._build_outer_meta([1, 2, 2, 1]); assert m.transform is None\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1].startswith("Warning: transform 'nonsense'")


def test_native_residuals_fold_each_bands_own_count(capsys):
    # Band 0: 2.4 stores 2 steps of 1.0 (error 0.4) over 4 values; band 1 has no measured value.
    bands = [{"rmse": 0.0, "mae": 0.0, "max": 0.0, "n_valid": 4}, {"rmse": 0.5, "mae": 0.5, "max": 0.5, "n_valid": 0}]
    resid = {"unit": "physical", "source": "residual", "n_valid": 99, "bands": bands}
    seen = {}

    def residuals(threshold, quantize):
        seen["threshold"] = threshold
        return np.array([0, 1], np.int64), np.array([2.4, 3.0], np.float32)

    c = stub_encoder(meta_info={"band_scales": [1.0], "src_dtype": "uint16"}, config={"block_size": [1, 1]},
                     compute_residuals=residuals, _quality_metrics_resid=resid)
    section, info = c._build_residual_bytes(1, 1, 1, 2, residual_threshold=[1.2], residual_dtype="int16")
    assert seen["threshold"] == [pytest.approx(0.7), pytest.approx(0.7)]
    assert (info["value_mode"], info["dtype"], info["band_scales"], info["threshold"]) == (
        "native", "int8", [1.0, 1.0], [1.2])
    assert info["outlier_count"] == 2 and info["outlier_vals_codec"] == "lzma"
    assert bands[0]["rmse"] == pytest.approx(np.sqrt(0.4 ** 2 / 4), rel=1e-6)
    assert bands[0]["mae"] == pytest.approx(0.1, rel=1e-6) and bands[0]["max"] == pytest.approx(0.4, rel=1e-6)
    assert bands[1] == {"rmse": 0.5, "mae": 0.5, "max": 0.5, "n_valid": 0}
    out = capsys.readouterr().out
    assert " -> Residual value mode: native DN (per-band scale=[1.0, 1.0])" in out
    assert " -> Residual selection threshold: [0.7, 0.7] (reserves native-DN rounding error)" in out
    idx, vals = decode_residuals(section, info, (1, 1, 1, 2))
    assert idx.tolist() == [0, 1]


NATIVE = {"band_scales": [1.0], "src_dtype": "uint16"}


@pytest.mark.parametrize("meta, values, asked, line", [
    (NATIVE, [2.4, 3.0], "int16", "Native residuals store int8 residual payloads; ignoring quantize= int16"),
    (NATIVE, [2.4, 3.0], "int8", None),
    (NATIVE, [2.4, 300.0], "int16", None),
    ({}, [0.5, -0.25], "int8", "Native residuals store int16 residual payloads; ignoring quantize= int8"),
    ({}, [0.5, -0.25], "int16", None),
    ({}, [0.5, -0.25], None, "Native residuals store int16 residual payloads; ignoring quantize= None"),
    ({}, [], "int8", None),
])
def test_the_quantize_note_names_the_stored_payload_type(capsys, meta, values, asked, line):
    def residuals(threshold, quantize):
        assert quantize == asked
        return np.arange(len(values), dtype=np.int64), np.array(values, np.float32)

    c = stub_encoder(meta_info=meta, config={"block_size": [1, 1]}, compute_residuals=residuals)
    _, info = c._build_residual_bytes(1, 1, 1, 2, residual_threshold=[1.2], residual_dtype=asked)
    notes = [l for l in capsys.readouterr().out.splitlines() if "quantize" in l]
    assert notes == ([line] if line else [])
    if line:
        assert f" store {info['dtype']} " in line


@pytest.mark.parametrize("threshold, said", [
    (0.3, ["Warning: corrections hold values within half a step, 0.5, not 0.3."]),
    ([0.05, 0.7], ["Warning: corrections hold values within half a step, [0.5, 0.7], not [0.05, 0.7]."]),
    ([1.2], []), (0.5, [])])
def test_the_encoders_residual_section_says_when_whole_steps_miss_the_threshold(capsys, threshold, said):
    c = stub_encoder(meta_info=NATIVE, config={"block_size": [1, 1]},
                     compute_residuals=lambda threshold, quantize: (np.zeros(0, np.int64), np.zeros(0, np.float32)))
    c._build_residual_bytes(1, 1, 1, 2, residual_threshold=threshold, residual_dtype="int8")
    assert [line for line in capsys.readouterr().out.splitlines() if "half a step" in line] == said


@pytest.mark.parametrize("meta,config", [
    ({"band_scales": [1.0], "src_dtype": "float32"}, {}),
    ({"band_scales": [1.0, 2.0], "src_dtype": "uint16"}, {}),
    ({"band_scales": [0.0], "src_dtype": "uint16"}, {}),
    ({"band_scales": [1.0], "src_dtype": "uint16"}, {"block_size": [2, 2]}),
    ({"band_scales": [1.0], "src_dtype": "no such type"}, {}),
    ({}, {})])
def test_perframe_mode_otherwise(meta, config):
    c = stub_encoder(meta_info=meta, config=config,
                     compute_residuals=lambda threshold, quantize: (np.zeros(0, np.int64), np.zeros(0, np.float32)))
    section, info = c._build_residual_bytes(1, 1, 1, 3, residual_threshold=0.5, residual_dtype="int8")
    assert section == b"\0" * 5
    assert (info["value_mode"], info["dtype"], info["outlier_value_scale"], info["threshold"]) == (
        "perframe_int16", "int16", 1.0, 0.5)


@pytest.mark.parametrize("meta,scale", [({}, 1.0), ({"scale_factor": 0.5}, 0.5),
                                        ({"scale_factor": [0.25, 2.0]}, 0.25)])
def test_residual_information_scale(meta, scale):
    # A per-band scale factor gives the first band's, as the dataset metadata reports it.
    c = stub_encoder(meta_info=meta, config={},
                     compute_residuals=lambda threshold, quantize: (np.zeros(0, np.int64), np.zeros(0, np.float32)))
    _, info = c._build_residual_bytes(1, 1, 1, 2, residual_threshold=0.5, residual_dtype="int16")
    assert info["scale"] == scale


@pytest.mark.parametrize("info,shape,check", [
    ({}, [2, 4, 4, 3], lambda m: ([b.name for b in m.bands], m.dtype, m.time, m.use_log, m.transform, m.crs) ==
     (["B1", "B2", "B3"], "uint8", None, False, None, None)),
    ({"band_names": [], "scale_factor": [0.5, 2.0], "crs": ""}, [1, 1, 1, 3],
     lambda m: [(b.name, b.scale_factor) for b in m.bands] == [("B1", 0.5), ("B2", 2.0), ("B3", 1.0)] and m.crs is None),
    ({"scale_factor": 0.0001, "data_range": [0.0, 10000.0]}, [1, 1, 1, 2],
     lambda m: [(b.scale_factor, b.valid_range) for b in m.bands] == [(0.0001, [0.0, 10000.0])] * 2),
    ({"data_range": [[0.0, 1.0], [2.0, 3.0], [9.0, 9.5]]}, [1, 1, 1, 2],
     lambda m: [b.valid_range for b in m.bands] == [[0.0, 1.0], [2.0, 3.0]]),
    ({"bands": [{"name": "red"}, {"name": "nir"}]}, [1, 1, 1, 4], lambda m: [b.name for b in m.bands] == ["red", "nir"]),
    ({"timestamps": ["2024-01-05 10:30:00", "2024-01-06T10:30:00+02:00", "2024-01-07"], "sensor_id": [1, 2, "2"],
      "use_log": 1, "transform": []}, [3, 1, 1, 1],
     lambda m: (m.time.values, m.time.sensor_id, m.time.global_start, m.use_log, m.transform) ==
     (["2024-01-05T10:30:00Z", "2024-01-06T10:30:00+02:00", "2024-01-07Z"], [1, 2, 2], None, True, None)),
])
def test_outer_meta(info, shape, check):
    c = stub_encoder(meta_info=info)
    m = c._build_outer_meta(shape)
    assert m.shape == shape and m.axes == ["time", "y", "x", "band"]
    assert check(m)


def test_outer_meta_refusals():
    c = stub_encoder(meta_info={"data_range": [[0.0, 1.0]]})
    with pytest.raises(ValueError):
        c._build_outer_meta([1, 2, 3])
    with pytest.raises(IndexError):
        c._build_outer_meta([1, 1, 1, 2])


@pytest.mark.parametrize("info,expected", [
    ({"n_bands": 3}, [[0.0, 1.0]] * 3),
    ({"n_bands": 2, "data_range": (5.0, 10.0)}, [[5.0, 10.0]] * 2),
    ({"n_bands": 2, "data_range": [[0.0, 1.0], [2.0, 3.0]]}, [[0.0, 1.0], [2.0, 3.0]]),
    ({"original_shape": [1, 1, 1, 2], "n_bands": 7, "data_range": [0, 1]}, [[0, 1]] * 2),
])
def test_chunk_meta_has_one_range_per_band(info, expected):
    c = stub_encoder(meta_info=dict(info, norm_mode=3, local_xyz_params=None), config={"a": 1},
                     global_start_date="2024-01-01 10:30:00", global_end_date="2024-02-01T00:00:00Z")
    first = c._build_chunk_meta({"mode": "float16"}, has_residuals=0, residual_info_dict=None)
    assert first.train_data_range == expected
    assert first.extras == {"norm_mode": 3} and first.has_residuals is False and first.residual_info is None
    assert (first.train_time_range.start, first.train_time_range.end) == ("2024-01-01T10:30:00Z", "2024-02-01T00:00:00Z")
    second = c._build_chunk_meta({"mode": "float16"}, has_residuals=True, residual_info_dict=None)
    first.model_config["a"] = 2
    first.extras["x"] = 1
    assert second.model_config == {"a": 1} == c.config and "x" not in second.extras


def test_chunk_meta_refuses_ranges_that_miss_bands():
    c = stub_encoder(meta_info={"n_bands": 4, "data_range": [[0.0, 1.0]]}, config={})
    with pytest.raises(ValueError, match="1 \\[min, max\\] pairs for 4 bands"):
        c._build_chunk_meta({"mode": "float16"}, has_residuals=False, residual_info_dict=None)


def test_one_chunk_container_manifest(tmp_path):
    c = stub_encoder(meta_info={}, config={})
    meta = c._build_outer_meta([12, 256, 300, 1])
    cm = ChunkMeta(model_config={}, quantization_info=QuantizationInfo.from_dict({"mode": "float16"}),
                   train_data_range=[[0.0, 1.0]], has_residuals=False)
    from quorlib.format.chunk_codec import write_chunk_bytes
    for blob in (write_chunk_bytes(cm, b"w", b""), write_chunk_bytes(cm, b"ww", b"m")):
        c._write_v09_container(str(tmp_path / "one.qrva"), meta, blob)
        with Container.open(str(tmp_path / "one.qrva")) as k:
            grid = k.manifest.chunk_grid
            assert [(a, g.n, g.regular, g.size) for a, g in grid.items()] == [
                ("time", 1, True, 12), ("y", 1, True, 256), ("x", 1, True, 300)]
            [entry] = k.manifest.chunks
            assert (entry.id, entry.file, entry.size_bytes) == ([0, 0, 0], "chunks/t0000_y0000_x0000.qrvac", len(blob))
            assert entry.bounds == {"time": [0, 12], "y": [0, 256], "x": [0, 300]}
            assert k.read_chunk(entry.file) == blob


# ------------------------------------------------------------ a static mask's unmarked gaps

GAP_FRAMES, GAP_SIZE = 4, 16
STATIC_GAPS_LINE = ("Warning: the static mask marks a pixel as nodata only where no frame has a value: 19 pixel(s) "
                    "without a value in 2 frame(s) read back as values; mask_mode='dynamic' keeps them as nodata.")


@pytest.fixture(scope="module")
def gappy_inputs(tmp_path_factory):
    """One cube as a GeoTIFF folder (nodata 0) and a Zarr store (_FillValue -9999): 4 pixels without a value in
    every frame, 9 more in frame 1 and 10 more in frame 2."""
    from encoder_fixtures import days, write_geotiff, write_zarr
    root = tmp_path_factory.mktemp("gappy")
    y, x = np.mgrid[0:GAP_SIZE, 0:GAP_SIZE]
    raw = np.stack([1000 + 40 * x + 30 * y + 50 * t for t in range(GAP_FRAMES)]).astype(np.int16)
    gap = np.zeros(raw.shape, bool)
    gap[:, 0:2, 0:2] = True
    gap[1, 4:7, 4:7] = True
    gap[2, 8:10, 0:5] = True
    folder = root / "tifs"
    folder.mkdir()
    for t in range(GAP_FRAMES):
        write_geotiff(folder / f"S2_2024010{t + 1}_tile.tif", [np.where(gap[t], 0, raw[t]).astype(np.uint16)], nodata=0)
    store = write_zarr(root / "cube.zarr", np.where(gap, -9999, raw).astype(np.int16), days(*range(GAP_FRAMES)),
                       list(np.linspace(41, 40, GAP_SIZE)), list(np.linspace(10, 11, GAP_SIZE)),
                       var_attrs={"_FillValue": -9999})
    return {"folder": folder, "zarr": store, "gap": gap}


# The tiled runs: one chunk; two time tiles whose halo frame the other owns; four spatial tiles whose halos reach
# the gaps of their neighbours.
TILINGS = {
    "tiled": dict(xy_tile_size=GAP_SIZE),
    "tiled_time_overlap": dict(xy_tile_size=GAP_SIZE, t_tile_size=2, t_overlap=1),
    "tiled_space_overlap": dict(xy_tile_size=GAP_SIZE // 2, overlap=3),
}


def save_with_mask(path, inputs, out, mask_mode):
    """Trains the cube on one path and saves it with `mask_mode`: the container's path."""
    if path in TILINGS:
        from quorlib.tiled import encoder as te
        fast = dict(SIZES, train_mode="native_cpu", train_dtype="float32", epochs=1, batch_size=1024, early_stop=False)
        return te.encode_tiled(inputs["folder"], out, params_override=fast, data_scale=1.0, mask_mode=mask_mode,
                               bake_preview=False, **TILINGS[path])
    c = QRVACompressor("float32", "2024-01-01", "2024-01-05", "native_cpu")
    if path == "folder":
        c.load_dataset_folder(str(inputs["folder"]), expected_bands=1, scale_factor=1.0)
    elif path == "zarr":
        c.load_dataset_zarr(inputs["zarr"], variable="t2m", valid_range=(0.0, 5000.0))
    else:
        c.load_dataset_zarr_streaming(inputs["zarr"], "t2m", valid_range=(0.0, 5000.0))
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=1, batch_size=1024, early_stop=False)
    c.save_qrva(str(out), **({} if mask_mode == "static" else {"mask_mode": mask_mode}))  # static: the default
    return out


@pytest.mark.parametrize("path", ["folder", "zarr", "zarr_streaming", *TILINGS])
@pytest.mark.parametrize("mask_mode,warned", [("static", True), ("dynamic", False)])
def test_a_static_mask_warns_of_the_gaps_it_leaves_unmarked(gappy_inputs, tmp_path, capsys, path, mask_mode, warned):
    """save_qrva's default static mask marks only pixels without a value in every frame: the 19 gaps of frames 1
    and 2 read back as values, and one line counts them and names the mask mode that keeps them. A tiled run prints
    that one line for the whole run, each gap counted once however many chunks' halos hold it."""
    import quorlib
    out = save_with_mask(path, gappy_inputs, tmp_path / "cube.qrva", mask_mode)
    lines = [line for line in capsys.readouterr().out.splitlines() if "static mask" in line]
    assert lines == ([STATIC_GAPS_LINE] if warned else [])
    gap = gappy_inputs["gap"]
    with quorlib.open(str(out)) as ds:
        frames = np.stack([np.asarray(ds.read(time=t), np.float64)[..., 0] for t in range(GAP_FRAMES)])
    assert np.isnan(frames[:, 0:2, 0:2]).all()
    once = gap & ~gap.all(axis=0)
    assert np.isfinite(frames[once]).all() if warned else np.isnan(frames[once]).all()
    assert np.isfinite(frames[~gap]).all()
