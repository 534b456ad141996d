"""Throughput of the tensor backend's host-side row work, beside a plain memory copy.

  preparation (normalisation of a float16 cube) and the 2 x 2 block reshape, >= 1e8 values;
  valid-index build and super-batch gather, in rows/s, on one core and on all cores;
  one CPU training step of the tensor backend beside the native CPU trainer's, same model and batch.

Run: PYTHONPATH=. /usr/bin/python3 bench/bench_tensor_prep.py
"""
import os
import time

import numpy as np
import torch

import quorlib.encoder.tensor_compressor as tc

tc._has_tinycudann = lambda: True
tc._cuda_available = lambda: True

FRAMES, SIDE, BANDS = 25, 1000, 4  # 1e8 values
SIZES = dict(xy_hash_size=14, xy_base_resolution=16, xy_n_levels=8, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=12, t_base_resolution=4, t_n_levels=4, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1, decoder_hidden=32, n_hidden_layers=2)


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def quiet(fn):
    import contextlib
    import io
    with contextlib.redirect_stdout(io.StringIO()):
        return fn()


def encoder(cube):
    enc = quiet(lambda: tc.TcnnQRVACompressor("float16"))
    enc.device = "cpu"
    enc.volume = cube
    enc.nodata_mask_vol = np.zeros(cube.shape[:3], bool)
    enc.trans_matrix = [1.0, 0, 0, 0, -1.0, 0]
    enc.meta_info.update(height=SIDE, width=SIDE, n_bands=BANDS, t_norms=list(np.linspace(0, 1, FRAMES)),
                         timestamps=["t"] * FRAMES)
    return enc


def main():
    rng = np.random.default_rng(0)
    cube = rng.random((FRAMES, SIDE, SIDE, BANDS), dtype=np.float32).astype(np.float16)
    gb = cube.nbytes / 2**30
    t_copy, _ = timed(lambda: cube.copy())
    print(f"values: {cube.size:.2e} float16 ({gb:.2f} GiB); memory copy {t_copy:.3f} s ({gb / t_copy:.1f} GiB/s)")
    enc = encoder(cube)
    t_prep, _ = timed(lambda: quiet(lambda: enc.prepare_training_data_optimized()))
    print(f"prepare (normalise + mask + caches): {t_prep:.3f} s = {t_prep / t_copy:.1f} x copy")
    enc.meta_info.update(height=SIDE, width=SIDE)
    t_blk, _ = timed(lambda: quiet(lambda: enc._apply_block_reshape((2, 2))))
    print(f"2x2 block reshape: {t_blk:.3f} s = {t_blk / t_copy:.1f} x copy")

    mask = torch.from_numpy(rng.random(FRAMES * SIDE * SIDE) > 0.3)
    values = torch.from_numpy(rng.random((mask.numel(), BANDS), dtype=np.float32).astype(np.float16))
    enc = encoder(cube)
    enc.cpu_values, enc.cpu_mask, enc.volume = values, mask, None
    enc.xyz_cache = torch.rand(SIDE * SIDE, 2)
    enc.time_lut = torch.linspace(0, 1, FRAMES)
    enc.streaming_source = None
    cores = os.sched_getaffinity(0)
    for threads in (1, len(cores)):
        os.sched_setaffinity(0, set(sorted(cores)[:threads]))  # the row passes use the cores they may run on
        t_idx, _ = timed(lambda: enc._super_batch_sampler()(1))  # builds the index once
        sampler = enc._super_batch_sampler()
        sampler(1)
        n = 4_194_304
        t_gather, _ = timed(lambda: sampler(n))
        os.sched_setaffinity(0, cores)
        print(f"{threads} core(s): index over {mask.numel():.2e} rows {mask.numel() / t_idx / 1e6:.0f} M rows/s; "
              f"gather of {n} rows {n / t_gather / 1e6:.0f} M rows/s")

    torch.set_num_threads(os.cpu_count())
    net = tc.QRVANetwork(n_output_dims=BANDS, spatial_dims=2, **SIZES)
    opt = torch.optim.Adam(net.parameters(), 1e-2)
    batch = 65536
    x, y = torch.rand(batch, 3), torch.rand(batch, BANDS)

    def step():
        opt.zero_grad()
        p, _ = net(x)
        ((p - y) ** 2).mean().backward()
        opt.step()
    step()
    t_step, _ = timed(lambda: [step() for _ in range(5)])
    print(f"tensor backend CPU step ({batch} rows): {t_step / 5 * 1000:.1f} ms")
    try:
        from quorlib.encoder.native_trainer import NativeTrainer
        cfg = dict(type="QRVANetwork", n_bands=BANDS, spatial_dims=2, disable_temporal=False, block_size=[1, 1],
                   temporal_mode="hash3d", **SIZES)
        tr = NativeTrainer(cfg, device="cpu")
        tr.initialize_weights(seed=42)
        xn, yn = x.numpy(), y.numpy()
        tr.train_step_streaming(xn, yn, 1e-2)
        t_nat, _ = timed(lambda: [tr.train_step_streaming(xn, yn, 1e-2) for _ in range(5)])
        print(f"native CPU trainer step ({batch} rows): {t_nat / 5 * 1000:.1f} ms")
    except Exception as e:  # the native trainer's configuration may differ
        print(f"native CPU trainer step: not measured ({type(e).__name__}: {e})")


if __name__ == "__main__":
    main()
