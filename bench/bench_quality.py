"""Where a container's error comes from: training, quantisation, corrections, and where its bytes go.

Three synthetic cubes a user would recognise, written as dated GeoTIFF folders and loaded as a user would:
  - reflectance: red, NIR and SWIR surface reflectance of field parcels with their own seasonal greenness,
    clouds as nodata (36 months, 64 x 64);
  - precipitation: daily rain (mm), mostly dry, with sharp rain cells that drift for a few days (48 days);
  - two-band: soil moisture (m3/m3, range ~0.4) beside net radiation (W/m2, range ~400), ranges three orders
    of magnitude apart, smooth as a reanalysis (24 months).
Every field has the same size (about 28,000 weights) and is trained by `fit` for its 2005 steps of 16384
samples at lr 0.01 without early stop. One set of tables per cube:
  1. With --grid: Adam constants. The native fit from the same initial weights and batches at each point of a
     small grid of (beta1, beta2, eps), for several initial-weight seeds; the final MSE over all valid samples
     (normalised units) against the textbook constants, seed by seed. A closing table ranks the points over
     every cube and seed. The trainer's own constants are marked.
  2. The native trainer against a plain torch loop: QRVANetworkTorch from the same initial weights, trained by
     torch.optim.Adam at the trainer's constants on exactly the batches and learning rates that fit hands the
     native trainer (the two step in lockstep): final loss, RMSE over the valid samples (normalised, pooled;
     physical, per band), wall time of the steps.
  3. The error budget of the saved container: the unquantised network, the container at 8 and at 16 bits (with
     the number of scales its weights section holds), each alone and with residual corrections of the values
     missed by more than three times the network's RMSE; RMSE and maximum error in physical units over the
     valid samples, the size in bytes and per section (weights, mask, residuals, and metadata: the chunk head,
     the dataset metadata, the manifest and the archive's own entries), and the share of the container's MSE
     that training leaves (the unquantised network's) against the share quantisation adds. Two rows simulate
     8-bit codes the weights section cannot store (a zero point per level; a scale per feature), with the
     compressed size of their codes.
  4. For the two-band cube: the pooled physical RMSE with fit's default loss weights and with weights
     proportional to each band's squared range, set on the trainer before fit (which keeps them).
  5. With --plan (or --plan-only): the cube trained as the one-call pipeline would, with the network, batch,
     epochs, learning rates, early stop and importance sampling of the plan estimate_config makes for its
     folder, on the CPU: the trainer's default (the CPU workload cap) beside QUORLIB_NATIVE_WORKLOAD_CAP=0 (the
     planned GPU-sized batch); the batch and steps trained, the fit's wall time and the RMSE of the unquantised
     network over the valid samples (normalised, pooled), with the ratios to the uncapped run. --plan-batches
     adds uncapped runs at other batches (same plan otherwise): the error-against-time curve a workload rule
     chooses a point of.

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_quality.py [--grid | --grid-only] [--seeds 42,7,2024]
        [--adam B1,B2,EPS] [--cubes reflectance,precipitation,two-band] [--quick] [--keep DIR]
        [--plan | --plan-only] [--plan-batches 8192,32768]

The torch loop is the slow part (about 0.07 s a step of 16384 samples on 4 idle cores, so two to three minutes
a cube); the whole run takes about ten minutes on an idle machine, --grid adds about as much. --quick trains on
smaller cubes with batches of 4096. The uncapped plan runs are the slow part of --plan (2005 steps of 524,288
samples: about 7 minutes a cube on 4 threads); pin the run (taskset) and set QUORLIB_THREADS to compare
settings within one run. --adam trains the comparison and the containers with other constants (the
textbook ones give the figures of the trainer before its constants were chosen).
"""

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT)]

import torch  # noqa: E402

import quorlib  # noqa: E402
from quorlib.encoder.compressor import QRVACompressor  # noqa: E402
from quorlib.format.chunk_codec import read_chunk_bytes  # noqa: E402
from quorlib.models.QRVANetworkTorch import QRVANetworkTorch  # noqa: E402
from quorlib.utils.compression import fast_compress  # noqa: E402

# A field of about 28,000 weights: a few per cent of a cube's values, as a compressor would store.
SIZES = dict(xy_hash_size=12, xy_base_resolution=8, xy_n_levels=6, xy_per_level_scale=1.6, xy_features_per_level=2,
             t_hash_size=12, t_base_resolution=4, t_n_levels=4, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=32, n_hidden_layers=2)
# Model configuration keys that are not constructor parameters of the torch network.
NOT_NETWORK = ("type", "norm_mode", "train_mode", "block_pixels", "decoder_output_dim", "n_output_dims")
BATCH = 16384
LR = 0.01
GRID = [(0.9, 0.999, 1e-8), (0.9, 0.999, 1e-15), (0.9, 0.99, 1e-8), (0.9, 0.99, 1e-15), (0.9, 0.98, 1e-8),
        (0.9, 0.98, 1e-15), (0.9, 0.95, 1e-8), (0.9, 0.95, 1e-15), (0.9, 0.9, 1e-8), (0.85, 0.95, 1e-8),
        (0.85, 0.95, 1e-15), (0.95, 0.98, 1e-8)]


# ------------------------------------------------------------------ cubes

def blobs(rng, shape, count, radius, amplitude):
    """Sum of `count` Gaussian blobs on an (H, W) grid, radii and amplitudes drawn from the given ranges."""
    h, w = shape
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    out = np.zeros(shape)
    for _ in range(count):
        cy, cx = rng.uniform(0, h), rng.uniform(0, w)
        r = rng.uniform(*radius)
        out += rng.uniform(*amplitude) * np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * r * r))
    return out


def smooth_noise(rng, shape, scale):
    """Smooth random field of unit spread: white noise blurred over about `scale` pixels."""
    f = np.fft.fft2(rng.standard_normal(shape))
    ky, kx = np.meshgrid(np.fft.fftfreq(shape[0]), np.fft.fftfreq(shape[1]), indexing="ij")
    g = np.real(np.fft.ifft2(f * np.exp(-((ky ** 2 + kx ** 2) * (np.pi * scale) ** 2))))
    return g / (g.std() + 1e-12)


def reflectance_cube(rng, t, s):
    """Red, NIR, SWIR reflectance of field parcels with their own seasonal greenness; clouds are NaN."""
    seeds = rng.uniform(0, s, (40, 2))
    y, x = np.mgrid[0:s, 0:s]
    parcel = np.argmin((y[..., None] - seeds[:, 0]) ** 2 + (x[..., None] - seeds[:, 1]) ** 2, axis=-1)
    peak, width, amp = rng.uniform(0.3, 0.7, 40), rng.uniform(0.08, 0.2, 40), rng.uniform(0.3, 0.8, 40)
    soil = 0.02 * smooth_noise(rng, (s, s), 6)
    frames = np.empty((t, s, s, 3), np.float32)
    cloud = np.zeros((t, s, s), bool)
    for k in range(t):
        phase = (k / 12.0) % 1.0  # monthly frames
        green = amp[parcel] * np.exp(-((phase - peak[parcel]) ** 2) / (2 * width[parcel] ** 2)) + 0.1
        frames[k, ..., 0] = 0.12 - 0.08 * green + soil
        frames[k, ..., 1] = 0.18 + 0.35 * green + 0.5 * soil
        frames[k, ..., 2] = 0.28 - 0.12 * green + soil
        cloud[k] = blobs(rng, (s, s), 3, (3, 9), (1, 1)) > 0.5
    frames = np.clip(frames + rng.normal(0, 0.004, frames.shape), 0.005, 1.0).astype(np.float32)
    frames[cloud] = np.nan
    return frames, ["red", "nir", "swir"]


def precipitation_cube(rng, t, s):
    """Daily precipitation (mm): dry background and sharp rain cells that drift with the wind for a few days,
    growing and decaying, heavier over a wetter upland."""
    upland = 1.0 + 0.5 * smooth_noise(rng, (s, s), 10)
    y, x = np.mgrid[0:s, 0:s].astype(np.float64)
    storms = []
    for _ in range(3 * t):
        start, life = rng.uniform(-3, t), rng.uniform(1.5, 5)
        storms.append((start, life, rng.uniform(0, s, 2), rng.uniform(-4, 4, 2), rng.uniform(1.5, 5),
                       rng.exponential(15)))
    frames = np.zeros((t, s, s, 1), np.float32)
    for k in range(t):
        rain = np.zeros((s, s))
        for start, life, pos, wind, radius, peak in storms:
            age = (k - start) / life
            if 0 < age < 1:
                cy, cx = pos + wind * (k - start)
                rain += peak * np.sin(np.pi * age) * np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * radius ** 2))
        rain *= upland
        frames[k, ..., 0] = np.where(rain > 0.2, rain, 0.0)
    return frames, ["precipitation"]


def two_band_cube(rng, t, s):
    """Soil moisture (m3/m3) and net radiation (W/m2): smooth seasonal fields over the same terrain, the kind of
    cube a reanalysis gives."""
    wet = smooth_noise(rng, (s, s), 8)
    relief = smooth_noise(rng, (s, s), 5)
    frames = np.empty((t, s, s, 2), np.float32)
    for k in range(t):
        season = np.cos(2 * np.pi * k / 12.0)
        frames[k, ..., 0] = np.clip(0.25 + 0.06 * wet - 0.05 * season * (1 + 0.3 * relief), 0.02, 0.5)
        frames[k, ..., 1] = 200 - 150 * season + 25 * relief * (1 - 0.5 * season) + 10 * wet * np.sin(2 * np.pi * k / 6)
    return frames, ["soil_moisture", "net_radiation"]


CUBES = [("reflectance", reflectance_cube, 36), ("precipitation", precipitation_cube, 48),
         ("two-band", two_band_cube, 24)]


# ------------------------------------------------------------------ training

@contextlib.contextmanager
def quiet():
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        yield


def write_folder(folder, cube):
    """The cube as a folder of dated float32 GeoTIFFs (one a month from January 2020), NaN as nodata."""
    from osgeo import gdal
    gdal.UseExceptions()
    folder.mkdir(parents=True, exist_ok=True)
    t, h, w, c = cube.shape
    for k in range(t):
        path = folder / f"S2_{2020 + k // 12}{k % 12 + 1:02d}15_tile.tif"
        ds = gdal.GetDriverByName("GTiff").Create(str(path), w, h, c, gdal.GDT_Float32)
        ds.SetGeoTransform((500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0))
        for b in range(c):
            band = ds.GetRasterBand(b + 1)
            band.WriteArray(cube[k, :, :, b])
            band.SetNoDataValue(float("nan"))
        ds.FlushCache()
        ds = None


def prepared_encoder(folder, bands):
    """An encoder holding the cube of `folder` prepared for training, with the trainer built (seed 42)."""
    with quiet():
        enc = QRVACompressor("float32", "2020-01-01", "2024-01-01", "native_cpu")
        enc.load_dataset_folder(str(folder), expected_bands=bands, scale_factor=1.0)
        enc.prepare_training_data_optimized()
        enc.build_qrva_model(**SIZES)
    return enc


def fit(enc, steps, **kwargs):
    with quiet():
        enc.fit(epochs=max(1, steps // max(1, -(-int(np.count_nonzero(enc.cpu_mask)) // BATCH))),
                batch_size=BATCH, lr=LR, early_stop=False, **kwargs)


class Samples:
    """Coordinates, normalised targets and physical values of every valid sample of a prepared encoder."""

    def __init__(self, enc, cube):
        valid = np.flatnonzero(np.asarray(enc.cpu_mask).reshape(-1))
        hw = enc.meta_info["height"] * enc.meta_info["width"]
        self.coords = np.concatenate([np.asarray(enc.xyz_cache)[valid % hw],
                                      np.asarray(enc.time_lut).reshape(-1)[valid // hw, None]], 1).astype(np.float32)
        self.targets = np.asarray(enc.cpu_values, np.float32)[valid]
        lo, hi = np.asarray(enc.meta_info["data_range"], np.float64).T
        self.lo, self.width = lo, hi - lo
        self.physical = cube.reshape(-1, cube.shape[-1])[valid].astype(np.float64)
        self.valid = valid

    def loss(self, pred, weights):
        return float(np.mean(weights * (pred - self.targets) ** 2))

    def rmse(self, pred):
        """Normalised RMSE pooled over bands (a fraction of each band's range)."""
        return float(np.sqrt(np.mean((pred - self.targets) ** 2)))

    def errors(self, physical_pred):
        return physical_pred - self.physical


class Lockstep:
    """Stands in for the native trainer during fit: each batch fit hands over trains the native trainer, then
    the torch network with torch.optim.Adam at the trainer's constants and the same learning rate."""

    def __init__(self, trainer, net):
        self._trainer, self.net = trainer, net
        b1, b2, eps = trainer.adam_constants
        self.opt = torch.optim.Adam(net.parameters(), lr=LR, betas=(b1, b2), eps=eps)
        self.native_seconds = self.torch_seconds = 0.0
        self._weights = None

    def __getattr__(self, name):
        return getattr(self._trainer, name)

    def train_step_streaming(self, coords, targets, lr, read_loss=False):
        t0 = time.perf_counter()
        loss = self._trainer.train_step_streaming(coords, targets, lr, read_loss=read_loss)
        t1 = time.perf_counter()
        if self._weights is None:
            self._weights = torch.from_numpy(np.asarray(self._trainer.loss_weights, np.float32))
        x = torch.from_numpy(np.ascontiguousarray(coords, np.float32))
        y = torch.from_numpy(np.ascontiguousarray(targets, np.float32))
        for group in self.opt.param_groups:
            group["lr"] = lr
        self.opt.zero_grad(set_to_none=True)
        finite = torch.isfinite(y)
        diff = torch.where(finite, self.net(x)[0] - torch.nan_to_num(y), torch.zeros(()))
        ((self._weights * diff * diff).sum() / finite.sum()).backward()
        self.opt.step()
        self.native_seconds += t1 - t0
        self.torch_seconds += time.perf_counter() - t1
        return loss


def torch_network(enc):
    keys = {k: v for k, v in enc.config.items() if k not in NOT_NETWORK}
    n_bands = keys.pop("n_bands")
    keys["block_size"] = tuple(keys.get("block_size", (1, 1)))
    net = QRVANetworkTorch(n_bands, **keys)
    net.load_weights_from_flat_buffer(torch.from_numpy(enc.model.get_weights()))
    return net


def torch_predict(net, coords):
    with torch.no_grad():
        return torch.cat([net(torch.from_numpy(coords[i:i + 262144]))[0]
                          for i in range(0, len(coords), 262144)]).numpy()


# ------------------------------------------------------------------ the plan's own training

# The plan's network and fit settings, by their names in build_qrva_model and fit.
PLAN_MODEL = ("xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale", "xy_features_per_level",
              "t_hash_size", "t_base_resolution", "t_n_levels", "t_per_level_scale", "t_features_per_level",
              "spatial_scale", "decoder_hidden", "n_hidden_layers", "disable_temporal", "block_size",
              "enable_deformation")
PLAN_FIT = ("epochs", "lr", "lr_hash", "early_stop", "early_stop_patience", "early_stop_min_delta_rel",
            "early_stop_warmup_epochs", "early_stop_ema_alpha", "importance_sampling", "imp_warmup_frac", "imp_alpha",
            "imp_refresh_epochs")
PLAN_BATCH = 524288  # what compress asks for when the plan names no batch


def plan_of(folder):
    from quorlib.encoder import auto_pipeline
    with quiet():
        return auto_pipeline.estimate_config(str(folder))


def plan_fit(folder, bands, cfg, samples, cap=None, batch=None):
    """Trains the plan's network with the plan's fit settings; `cap` is QUORLIB_NATIVE_WORKLOAD_CAP (None: the
    default), `batch` the batch asked for (None: the plan's). A dict of the batch trained, the steps, the fit's
    seconds, the RMSE, the workload line printed (or "") and the network's weight count."""
    with quiet():
        enc = QRVACompressor("float32", "2020-01-01", "2024-01-01", "native_cpu")
        enc.load_dataset_folder(str(folder), expected_bands=bands, scale_factor=float(cfg.data_scale))
        enc.prepare_training_data_optimized()
        enc.build_qrva_model(**{k: getattr(cfg, k) for k in PLAN_MODEL})
    kwargs = {k: getattr(cfg, k) for k in PLAN_FIT}
    kwargs["batch_size"] = batch or cfg.batch_size or PLAN_BATCH
    kwargs["loss_type"] = str(cfg.train_loss_type).lower()
    saved = os.environ.pop("QUORLIB_NATIVE_WORKLOAD_CAP", None)
    if cap is not None:
        os.environ["QUORLIB_NATIVE_WORKLOAD_CAP"] = cap
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            t0 = time.perf_counter()
            enc.fit(**kwargs)
            seconds = time.perf_counter() - t0
    finally:
        os.environ.pop("QUORLIB_NATIVE_WORKLOAD_CAP", None)
        if saved is not None:
            os.environ["QUORLIB_NATIVE_WORKLOAD_CAP"] = saved
    lines = out.getvalue().splitlines()
    trained = [int(line.rsplit("batch=", 1)[1]) for line in lines if "Native Training Start" in line]
    adjusted = [line for line in lines if "workload-adjusted" in line]
    return dict(batch=trained[-1] if trained else None, steps=enc.model.steps_taken, seconds=seconds,
                rmse=samples.rmse(enc.model.forward(samples.coords)), line=adjusted[-1] if adjusted else "",
                weights=len(enc.model.get_weights()))


def plan_runs(folder, bands, samples, extra_batches, quick):
    cfg = plan_of(folder)
    if quick:  # a smoke run: a smaller batch than the GPU-sized one
        cfg.batch_size = min(cfg.batch_size or PLAN_BATCH, 16384)
    runs = [("default (cap on)", None, None), ("QUORLIB_NATIVE_WORKLOAD_CAP=0", "0", None)]
    runs += [(f"cap off, batch {b}", "0", b) for b in extra_batches]
    results = []
    for label, cap, batch in runs:
        r = plan_fit(folder, bands, cfg, samples, cap, batch)
        print(f"  ({label}: batch {r['batch']}, {r['steps']} steps, {r['seconds']:.1f} s, RMSE {r['rmse']:.5f})",
              flush=True)
        results.append((label, r))
    default, off = results[0][1], results[1][1]
    rows = [[label, f"{r['batch']}", f"{r['steps']}", f"{r['seconds']:.1f}", f"{r['rmse']:.5f}",
             f"{r['rmse'] / off['rmse']:.3f}", f"{r['seconds'] / off['seconds']:.3f}"] for label, r in results]
    table(f"The plan's own training ({cfg.epochs} epochs, batch {cfg.batch_size or PLAN_BATCH} asked, lr {cfg.lr}, "
          f"early stop {cfg.early_stop}, importance sampling {cfg.importance_sampling}; {default['weights']} "
          f"weights, {len(samples.valid)} valid samples)",
          ["run", "batch", "steps", "fit s", "RMSE (norm.)", "RMSE / cap off", "time / cap off"], rows)
    if default["line"]:
        print(f"  {default['line']}")
    ratio, share = default["rmse"] / off["rmse"], default["seconds"] / off["seconds"]
    print(f"  default against cap off: RMSE x{ratio:.3f}, time x{share:.3f}: "
          + ("within 10 % in at most a third of the time" if ratio <= 1.10 and share <= 1 / 3
             else "MISSES the 10 % / one-third goal"))


# ------------------------------------------------------------------ containers

def container_sizes(path):
    """(file bytes, {section: bytes}) of a one-chunk container; metadata is everything but the three sections."""
    total = os.path.getsize(path)
    with quorlib.open(str(path)) as ds:
        blob = ds._container.read_chunk(ds.manifest.chunks[0].file)
    s = read_chunk_bytes(blob)
    sections = {"weights": len(s.weights_bytes), "mask": len(s.mask_bytes), "residuals": len(s.residual_bytes)}
    sections["metadata"] = total - sum(sections.values())
    return total, sections


def container_errors(path, samples, add_residuals):
    with quorlib.open(str(path)) as ds:
        frames = np.asarray(ds.read(apply_mask=False, add_residuals=add_residuals), np.float64)
    return samples.errors(frames.reshape(-1, frames.shape[-1])[samples.valid])


# ------------------------------------------------------------------ report

def table(title, header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    print(f"\n{title}")
    for r in [header] + rows:
        print("  " + "  ".join(str(x).rjust(w) for x, w in zip(r, widths)))


def adam_grid(make_encoder, samples, steps, seeds, summary):
    """Each point of GRID from the same initial weights of each seed, on the same batches."""
    enc = make_encoder()
    own = tuple(float(np.float32(v)) for v in enc.model.adam_constants)
    mse = np.empty((len(GRID), len(seeds)))
    seconds = np.empty(len(GRID))
    for i, constants in enumerate(GRID):
        t0 = time.perf_counter()
        for j, seed in enumerate(seeds):
            enc.model.initialize_weights(seed)
            enc.model.set_adam_constants(*constants)
            fit(enc, steps)
            mse[i, j] = samples.loss(enc.model.forward(samples.coords), 1.0)
        seconds[i] = (time.perf_counter() - t0) / len(seeds)
    ratio = mse / mse[0]  # against the textbook constants, seed by seed
    rows = []
    for i, (b1, b2, eps) in enumerate(GRID):
        mark = " *" if tuple(float(np.float32(v)) for v in GRID[i]) == own else ""
        summary.setdefault(GRID[i], []).extend(np.log(ratio[i]))
        rows.append([f"{b1:g}", f"{b2:g}", f"{eps:g}{mark}", f"{mse[i].mean():.4e}",
                     f"{np.sqrt(mse[i]).mean():.5f}", " ".join(f"{r:.3f}" for r in ratio[i]),
                     f"{np.exp(np.log(ratio[i]).mean()):.3f}", f"{seconds[i]:.1f}"])
    table(f"Adam constants: native fit from the same start and batches, seeds {' '.join(map(str, seeds))} "
          "(* the trainer's own)",
          ["beta1", "beta2", "eps", "mean MSE", "mean RMSE", "MSE / textbook per seed", "geo. mean", "fit s"], rows)


def grid_summary(summary):
    rows = [[f"{b1:g}", f"{b2:g}", f"{eps:g}", f"{np.exp(np.mean(v)):.3f}", f"{np.exp(np.min(v)):.3f}",
             f"{np.exp(np.max(v)):.3f}"] for (b1, b2, eps), v in sorted(summary.items(), key=lambda kv: np.mean(kv[1]))]
    table("Adam constants over every cube and seed, best first (final MSE against the textbook 0.9, 0.999, 1e-8)",
          ["beta1", "beta2", "eps", "geo. mean", "best", "worst"], rows)


def segments_per_level(enc):
    """(first, size, features) of every level of the grids in the flat weight buffer (from the torch network's
    level tables), and where the grids end."""
    net = torch_network(enc)
    out, start = [], 0
    for grid in (net.enc_spatial, net.enc_phenology):
        offsets = list(grid.level_offsets_list)
        out += [(start + a, b - a, grid.n_features_per_level) for a, b in zip(offsets, offsets[1:])]
        start += offsets[-1]
    return out, start


def beyond_format(enc, samples, segments, grid_end):
    """Simulated 8-bit codes the weights section cannot store, each level on its own: codes with a zero point
    (asymmetric), and one scale per feature (a level's features are interleaved, so no segment can hold one)."""
    weights = enc.model.get_weights()
    rows = []
    for label in ("asymmetric codes per level", "one scale per feature"):
        stored = weights.astype(np.float64)
        codes = []
        for first, size, features in segments:
            w = stored[first:first + size]
            if label.startswith("asym"):
                lo, step = w.min(), (w.max() - w.min()) / 254 + 1e-12
                c = np.rint((w - lo) / step)
                stored[first:first + size] = c * step + lo
                codes.append((c - 127).astype(np.int8))
            else:
                c = np.empty_like(w)
                for f in range(features):
                    step = (np.abs(w[f::features]).max() + 1e-9) / 127
                    c[f::features] = np.rint(w[f::features] / step)
                    stored[first + f:first + size:features] = c[f::features] * step
                codes.append(c.astype(np.int8))
        stored[grid_end:] = weights[grid_end:].astype(np.float16)
        payload = np.concatenate(codes).tobytes() + weights[grid_end:].astype(np.float16).tobytes()
        enc.model.set_weights(stored.astype(np.float32))
        try:
            err = samples.errors(enc.model.forward(samples.coords) * samples.width + samples.lo)
        finally:
            enc.model.set_weights(weights)
        rows.append([f"  (not storable) int8, {label}", f"{np.sqrt(np.mean(err ** 2)):.5g}", f"{np.abs(err).max():.5g}",
                     "", f"~{len(fast_compress(payload))}", "", "", "", "", ""])
    return rows


def budget(enc, samples, tmp, name):
    rows = []
    pred = enc.model.forward(samples.coords).astype(np.float64)
    base = samples.errors(pred * samples.width + samples.lo)
    base_mse = float(np.mean(base ** 2))
    # Corrections for the tail: values the network misses by more than three times its RMSE in their band.
    threshold = [float(v) for v in 3 * np.sqrt(np.mean(base ** 2, axis=0))]
    rows.append(["network (float32, unquantised)", f"{np.sqrt(base_mse):.5g}", f"{np.abs(base).max():.5g}",
                 "", "", "", "", "", "100 %", ""])
    segments, grid_end = segments_per_level(enc)
    for bits in (8, 16):
        path = Path(tmp) / f"{name}-{bits}.qrva"
        with quiet():
            enc.save_qrva(str(path), quantization_bit=bits, save_residuals=True, residual_threshold=threshold)
        rect = path.with_name(path.stem + "-rectified.qrva")
        for label, p, add in ((f"container int{bits}", path, False), ("  + residual corrections", rect, True)):
            if not p.exists():
                rows.append([label, "(no outliers: not written)"] + [""] * 8)
                continue
            err = container_errors(p, samples, add)
            total, sec = container_sizes(p)
            mse = float(np.mean(err ** 2))
            if add:
                shares = ["", ""]
            else:
                with quorlib.open(str(p)) as ds:
                    blob = ds._container.read_chunk(ds.manifest.chunks[0].file)
                n_scales = len(read_chunk_bytes(blob).chunk_meta.quantization_info.to_dict()["scales"])
                label += f" ({n_scales} scales)"
                train = min(1.0, base_mse / mse) if mse > 0 else 1.0
                shares = [f"{100 * train:.0f} %", f"{100 * (1 - train):.0f} %"]
            rows.append([label, f"{np.sqrt(mse):.5g}", f"{np.abs(err).max():.5g}", f"{total}", f"{sec['weights']}",
                         f"{sec['mask']}", f"{sec['residuals']}", f"{sec['metadata']}"] + shares)
        if bits == 8:
            rows += beyond_format(enc, samples, segments, grid_end)
    table("Error budget of the saved container (physical units, all valid samples; shares of the container's MSE; "
          f"corrections beyond {' '.join(f'{v:.3g}' for v in threshold)})",
          ["", "RMSE", "max error", "bytes", "weights", "mask", "residuals", "metadata", "training", "quantisation"],
          rows)


def band_weights(make_encoder, samples, steps):
    rows = []
    ranges = samples.width
    for label, weights in (("default (fit's, all 1)", None),
                           ("proportional to range^2", (ranges ** 2 / np.mean(ranges ** 2)).astype(np.float32))):
        enc = make_encoder()
        if weights is not None:
            enc.model.set_loss_weights(weights)
        fit(enc, steps)
        err = samples.errors(enc.model.forward(samples.coords) * samples.width + samples.lo)
        per_band = np.sqrt(np.mean(err ** 2, axis=0))
        rows.append([label, " ".join(f"{w:.3g}" for w in enc.model.loss_weights), f"{np.sqrt(np.mean(err ** 2)):.5g}",
                     " ".join(f"{r:.4g}" for r in per_band)])
    table("Loss weights of the two bands (physical units, unquantised network)",
          ["weights", "as used", "pooled RMSE", "RMSE per band"], rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--grid", action="store_true", help="also measure the grid of Adam constants (native only)")
    ap.add_argument("--grid-only", action="store_true", help="only the grid of Adam constants")
    ap.add_argument("--seeds", default="42,7,2024", help="initial-weight seeds of the grid (comma-separated)")
    ap.add_argument("--quick", action="store_true", help="smaller cubes and batches (a smoke run)")
    ap.add_argument("--torch-threads", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--adam", metavar="B1,B2,EPS", help="Adam constants of the comparison with torch and the "
                    "containers (default: the trainer's own)")
    ap.add_argument("--keep", metavar="DIR", help="write the cubes and containers to DIR and keep them")
    ap.add_argument("--cubes", default=",".join(n for n, _, _ in CUBES), help="comma-separated cube names")
    ap.add_argument("--plan", action="store_true", help="also train each cube with its estimate_config plan, "
                    "the CPU default beside QUORLIB_NATIVE_WORKLOAD_CAP=0")
    ap.add_argument("--plan-only", action="store_true", help="only the plan runs")
    ap.add_argument("--plan-batches", default="", help="uncapped plan runs at these batches as well "
                    "(comma-separated)")
    args = ap.parse_args()
    torch.set_num_threads(args.torch_threads)
    global BATCH
    size, steps = (32, 2005) if args.quick else (64, 2005)
    BATCH = 4096 if args.quick else BATCH
    wanted = args.cubes.split(",")
    t_start = time.perf_counter()
    seeds = [int(v) for v in args.seeds.split(",")]
    summary = {}
    with (contextlib.nullcontext(args.keep) if args.keep else tempfile.TemporaryDirectory()) as tmp:
        for name, make, frames in CUBES:
            if name not in wanted:
                continue
            cube, bands = make(np.random.default_rng(1), frames // 2 if args.quick else frames, size)
            print(f"\n=== {name}: {cube.shape[0]} x {cube.shape[1]} x {cube.shape[2]} x {cube.shape[3]} "
                  f"({', '.join(bands)}), {100 * np.mean(~np.isfinite(cube).all(-1)):.0f} % nodata, "
                  f"{steps} steps of {BATCH} samples, lr {LR}")
            folder = Path(tmp) / name
            write_folder(folder, cube)

            def make_encoder():
                return prepared_encoder(folder, len(bands))

            enc = make_encoder()
            samples = Samples(enc, cube)
            if args.grid or args.grid_only:
                adam_grid(make_encoder, samples, steps, seeds, summary)
            if args.plan or args.plan_only:
                plan_runs(folder, len(bands), samples, [int(b) for b in args.plan_batches.split(",") if b], args.quick)
            if args.grid_only or args.plan_only:
                continue
            net = torch_network(enc)
            trainer = enc.model
            if args.adam:
                trainer.set_adam_constants(*(float(v) for v in args.adam.split(",")))
            lock = Lockstep(trainer, net)
            enc.model = lock
            try:
                fit(enc, steps)
            finally:
                enc.model = trainer
            weights = np.asarray(trainer.loss_weights, np.float64)
            native, reference = trainer.forward(samples.coords), torch_predict(net, samples.coords)
            constants = tuple(float(f"{v:.6g}") for v in trainer.adam_constants)
            table(f"Native trainer against torch.optim.Adam, constants {constants}",
                  ["trainer", "steps", "final loss", "RMSE (norm.)", "RMSE per band (phys.)", "step wall s"],
                  [[label, f"{trainer.steps_taken}", f"{samples.loss(p, weights):.4e}", f"{samples.rmse(p):.5f}",
                    " ".join(f"{r:.4g}" for r in np.sqrt(np.mean(samples.errors(p * samples.width + samples.lo) ** 2,
                                                                  axis=0))),
                    f"{s:.1f}"]
                   for label, p, s in (("native", native, lock.native_seconds),
                                       ("torch", reference, lock.torch_seconds))])
            ratio = samples.rmse(native) / samples.rmse(reference)
            print(f"  native RMSE / torch RMSE = {ratio:.4f}: "
                  + ("at most 2 % above the torch loop" if ratio <= 1.02 else "MORE than 2 % above the torch loop"))
            budget(enc, samples, tmp, name)
            if len(bands) == 2:
                band_weights(make_encoder, samples, steps)
    if summary:
        grid_summary(summary)
    print(f"\ntotal {time.perf_counter() - t_start:.0f} s")


if __name__ == "__main__":
    main()
