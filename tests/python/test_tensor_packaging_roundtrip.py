"""A chunk trained by the tensor backend on the CPU, saved and read back as a user would: containers through
quorlib.open and the mosaic reader, sections decoded against the data and the trained network."""
import struct

import numpy as np
import pytest
import torch

import quorlib
from encoder_fixtures import write_geotiff
from quorlib.format.chunk_codec import read_chunk_bytes
from quorlib.reader.reader import QRVAReader
from quorlib.utils.compression import fast_decompress
from quorlib.viewer.mosaic_shim import MultiChunkReaderShim
from tensor_fixtures import cpu_encoder
from test_encoder_packaging import decode_residuals
from test_tensor_packaging import mask_frames

SIZES = (12, 4, 4, 1.5, 2, 10, 2, 2, 1.5, 2, 1, 16, 1)
T, S, C = 4, 16, 2
SPIKES = [(1, 5, 6, 0), (2, 10, 3, 1), (3, 12, 12, 0)]  # (t, y, x, band)
THRESHOLD = 1500.0


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Dated GeoTIFFs of a smooth field (DN about 1000-2000), three spikes of +4000 DN and a nodata patch."""
    folder = tmp_path_factory.mktemp("tensor_cube")
    y, x = np.mgrid[0:S, 0:S] / S
    raw = np.empty((T, S, S, C), np.uint16)
    for t in range(T):
        for b in range(C):
            raw[t, :, :, b] = np.rint(1500 + 400 * np.sin(2 * np.pi * (x + y * (1 + b))) + 100 * np.cos(t))
    for t, yy, xx, b in SPIKES:
        raw[t, yy, xx, b] += 4000
    raw[1, 2:5, 8:12] = 0  # nodata in frame 1
    raw[:, 0, 0] = 0  # nodata in every frame
    for t in range(T):
        write_geotiff(folder / f"S2_2023{t + 1:02d}15_tile.tif", [raw[t, :, :, b] for b in range(C)], nodata=0)
    data = raw.astype(np.float64)
    nodata = (raw == 0).all(axis=-1)
    return folder, data, nodata


def train(folder, block):
    with pytest.MonkeyPatch.context() as mp:
        # A century-long range: the frames get distinct times (never merged) so close together that the small
        # field barely tells them apart and misses the planted spikes, which the corrections then store.
        enc = cpu_encoder(mp, global_start_date="2023-01-01", global_end_date="2123-01-01")
        enc.load_dataset_folder(str(folder), expected_bands=C, scale_factor=1.0)
        enc.prepare_training_data_optimized(block_size=block)
        sizes = list(SIZES)
        if block != (1, 1):
            sizes[2] = 6
        # Seeded before the network is made: its first weights then do not depend on what ran before.
        torch.manual_seed(0)
        enc.build_qrva_model(*sizes, block_size=block)
        enc.fit(epochs=2, batch_size=256, lr=0.02, lr_hash=0.05)
    return enc


def network_prediction(enc):
    """The trained network's physical values at every pixel, (T, H, W, C), 1 x 1 blocks."""
    xyz, times = enc.xyz_cache, enc.time_lut
    coords = torch.cat([xyz.repeat(T, 1), times.repeat_interleave(xyz.shape[0])[:, None]], 1)
    with torch.no_grad():
        pred = enc.model(coords.float())[0].double().numpy()
    lo, hi = np.array(enc.meta_info["data_range"], np.float64).T
    return (pred * (hi - lo) + lo).reshape(T, S, S, C)


def flat(t, y, x, b):
    return ((t * S + y) * S + x) * C + b


@pytest.mark.long_running
@pytest.mark.parametrize("bits, mask_mode", [(8, "static"), (16, "dynamic")])
def test_saved_chunks_read_back(folder, tmp_path, capsys, bits, mask_mode):
    src, data, nodata = folder
    enc = train(src, (1, 1))
    enc.save_qrva(str(tmp_path / "t.qrva"), quantization_bit=bits, mask_mode=mask_mode, save_residuals=True,
                  residual_threshold=THRESHOLD)
    assert "Residual Stream" in capsys.readouterr().err
    pred = network_prediction(enc)
    valid = ~nodata
    report = []
    for name, rectified in (("t.qrva", False), ("t-rectified.qrva", True)):
        with quorlib.open(str(tmp_path / name)) as ds:
            assert (ds.n_timestamps, ds.height, ds.width, ds.n_bands) == (T, S, S, C)
            blob = ds._container.read_chunk(ds.manifest.chunks[0].file)
            decoded = np.stack([ds.read(time=t, apply_mask=False, add_residuals=False) for t in range(T)])
            corrected = np.stack([ds.read(time=t, apply_mask=False, add_residuals=True) for t in range(T)])
            shim = MultiChunkReaderShim(ds)
            for t, y, x, b in SPIKES:
                np.testing.assert_allclose(shim.reconstruct_pixel_series(y, x), corrected[:, y, x], rtol=1e-6)
        s = read_chunk_bytes(blob)
        cm = s.chunk_meta
        assert cm.has_residuals is rectified
        # Weights: each grid segment (a component, or a level of its grid) within half its quantisation step
        # of the trained network's, the decoder as float16.
        info = cm.quantization_info.to_dict()
        raw = np.asarray(QRVAReader._decode_weights_from_raw(fast_decompress(s.weights_bytes), info), np.float64)
        tensors, names = enc.model.export_weight_components()
        assert names[-1] == info["decoder_name"] and sorted(set(info["components"])) == sorted(names[:-1])
        trained = np.concatenate([tensor.detach().double().numpy().ravel() for tensor in tensors])
        at = 0
        for size, scale in zip(info["sizes"], info["scales"]):
            w, got = trained[at:at + size], raw[at:at + size]
            at += size
            # Half a step, and the float32 rounding of the decoded weight.
            assert np.abs(got - w).max() <= 0.5 / scale + 4 * np.finfo(np.float32).eps * np.abs(w).max()
        assert at + info["decoder_size"] == trained.size
        np.testing.assert_array_equal(raw[at:], trained[at:].astype(np.float16).astype(np.float64))
        # Mask: the nodata of the source.
        kind, frames = mask_frames(s.mask_bytes)
        want = nodata.all(axis=0, keepdims=True) if mask_mode == "static" else nodata
        assert kind == (0 if mask_mode == "static" else 1)
        np.testing.assert_array_equal(frames, want)
        err_plain = np.sqrt(np.mean((decoded - data)[valid] ** 2))
        err_corr = np.sqrt(np.mean((corrected - data)[valid] ** 2))
        stored = cm.extras["quality_metrics"]
        gap = np.sqrt(np.mean((decoded - pred)[valid] ** 2))
        report.append(f"{name} int{bits}: decoded rmse {err_plain:.2f}, corrected {err_corr:.2f}, quantisation gap "
                      f"{gap:.3f}, stored "
                      f"{[round(b_['rmse'], 2) for b_ in stored['bands']]} ({stored['source']})")
        if not rectified:
            np.testing.assert_array_equal(corrected, decoded)
            continue
        # Every spike is an outlier whose correction is data - the stored weights' prediction (what the reader
        # decodes) within its storage step.
        idx, vals = decode_residuals(s.residual_bytes, cm.residual_info.to_dict(), (T, S, S, C))
        for t, y, x, b in SPIKES:
            [k] = np.flatnonzero(idx == flat(t, y, x, b))
            record = s.residual_bytes[25 + 8 * (T + 1):]
            offset = struct.unpack_from(f"<{T + 1}Q", s.residual_bytes, 25)[t]
            (scale,) = struct.unpack_from("<f", record, offset)
            assert abs(vals[k] - (data[t, y, x, b] - decoded[t, y, x, b])) <= 0.5 * scale + 1e-3
            # Read back corrected: what is left is the correction's storage step.
            assert abs(corrected[t, y, x, b] - data[t, y, x, b]) < 0.05 * abs(decoded[t, y, x, b] - data[t, y, x, b])
        assert cm.extras["quality_metrics_pre_residual"]["source"] == "model"
        assert [b_["n_valid"] for b_ in stored["bands"]] == [int(valid.sum())] * C
    print("\n" + "\n".join(report))


@pytest.mark.long_running
def test_block_chunk_blob_corrects_the_planted_pixels(folder, tmp_path, capsys):
    src, data, nodata = folder
    enc = train(src, (2, 2))
    meta, cm, size = enc.save_chunk_blob(tmp_path / "c.qrvac", 16, "static", True, THRESHOLD)
    blob = (tmp_path / "c.qrvac").read_bytes()
    assert size == len(blob) and cm.has_residuals is True and meta.shape == [T, S, S, C]
    idx, _ = decode_residuals(read_chunk_bytes(blob).residual_bytes, cm.residual_info.to_dict(), (T, S, S, C))
    assert {flat(*p) for p in SPIKES} <= set(idx.tolist())
    assert not set(idx.tolist()) & {flat(t, y, x, b) for t, y, x in zip(*np.nonzero(nodata)) for b in range(C)}
    enc._write_v09_container(str(tmp_path / "c.qrva"), meta, blob)
    with quorlib.open(str(tmp_path / "c.qrva")) as ds:
        shim = MultiChunkReaderShim(ds)
        for t, y, x, b in SPIKES:
            plain = ds.series(rowcol=(y, x), add_residuals=False)[t, b]
            got = shim.reconstruct_pixel_series(y, x)[t, b]
            assert abs(got - data[t, y, x, b]) < 0.05 * abs(plain - data[t, y, x, b])


def test_streamed_chunk_keeps_the_store_nodata(monkeypatch, capsys, tmp_path):
    from test_tensor_setup import nan_gap_store
    path, data = nan_gap_store(tmp_path)
    enc = cpu_encoder(monkeypatch)
    enc.load_dataset_zarr_streaming(path, valid_range=[270, 300])
    enc.prepare_training_data_optimized()
    enc.model = torch.nn.Identity()
    assert enc.compute_quality_metrics() is None
    kind, frames = mask_frames(enc._build_mask_bytes("dynamic", *data.shape))
    assert kind == 1
    np.testing.assert_array_equal(frames, np.isnan(data))
    with pytest.raises(NotImplementedError, match="zarr_streaming"):
        enc._build_residual_bytes(*data.shape, 1, residual_threshold=0.5, residual_dtype="int16")
