"""The mosaic reader: rendering a decimated window across chunks, and opening a container of many chunks.

1. render_decimated_window of a --window x --window window over a 4 x 4-chunk container (the whole image at
   stride 1 by default). Reported per megapixel of output: the total, the field decoder's own forward, the
   chunk readers' model set-up (the dataset's business), and the rest: the mosaic reader's own work
   (selection, coordinates, block select, physical values, masks, residuals, compositing).
2. Opening a container of --chunks chunks: quorlib.open plus MultiChunkReaderShim (which reads each chunk's head).

One chunk is trained (at the chunk size) and its blob stored under every manifest entry, so the containers are
real but cheap to make.

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_mosaic.py            # 2048 x 2048, 1,000 chunks
    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_mosaic.py --quick    # 512 x 512, 100 chunks
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "bench")]

from bench_cube import make_cube, write_cube_folder  # noqa: E402

SIZES = dict(xy_hash_size=14, xy_base_resolution=16, xy_n_levels=8, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=32, n_hidden_layers=2)


def train_chunk(root, size, frames, bands):
    """(chunk blob bytes, dataset metadata as a mapping) of one chunk trained on a size x size cube."""
    from quorlib.encoder.compressor import QRVACompressor
    from quorlib.format.container import Container
    values, valid, dates, georef = make_cube(frames=frames, height=size, width=size, bands=bands, seed=1)
    folder = root / f"cube{size}"
    write_cube_folder(folder, values, valid, dates, georef)
    c = QRVACompressor("float32", str(dates[0]), str(dates[-1]), "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=bands, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=1, batch_size=65536, early_stop=False)
    one = root / f"one{size}.qrva"
    c.save_qrva(str(one), mask_mode="static", save_residuals=False)
    blob = root / f"chunk{size}.qrvac"
    c.save_chunk_blob(blob, 8, "static", False, 0.001)
    with Container.open(str(one)) as k:
        meta = k.meta.to_dict()
    return blob.read_bytes(), meta


def tiled_container(path, blob, meta, tiles_y, tiles_x, size):
    """A container of tiles_y x tiles_x chunks of size x size (no halo), every one holding `blob`."""
    from quorlib.format.container import write_container
    from quorlib.format.manifest import AxisChunking, ChunkEntry, Manifest
    from quorlib.format.meta import Meta
    frames, bands = meta["shape"][0], meta["shape"][3]
    meta = dict(meta, shape=[frames, tiles_y * size, tiles_x * size, bands])
    entries, chunks = [], []
    for yi in range(tiles_y):
        for xi in range(tiles_x):
            name = f"chunks/t0000_y{yi:04d}_x{xi:04d}.qrvac"
            entries.append(ChunkEntry(id=[0, yi, xi], bounds={"time": [0, frames], "y": [yi * size, (yi + 1) * size],
                                                              "x": [xi * size, (xi + 1) * size]},
                                      file=name, size_bytes=len(blob)))
            chunks.append((name, blob))
    grid = {"time": AxisChunking(1, True, frames), "y": AxisChunking(tiles_y, True, size),
            "x": AxisChunking(tiles_x, True, size)}
    write_container(str(path), Meta.from_dict(meta), Manifest(chunk_grid=grid, chunks=entries, overlap=0, t_overlap=0),
                    chunks)
    return path


class Clock:
    forward = 0.0
    model = 0.0


class TimedModel:
    def __init__(self, model):
        self._model = model

    def forward(self, coords):
        t0 = time.perf_counter()
        out = self._model.forward(coords)
        Clock.forward += time.perf_counter() - t0
        return out


class TimedReader:
    """A chunk reader whose model's forward is timed (and whose model set-up is timed apart)."""

    def __init__(self, reader):
        self._reader = reader

    def __getattr__(self, name):
        return getattr(self._reader, name)

    @property
    def model(self):
        t0 = time.perf_counter()
        m = self._reader.model
        Clock.model += time.perf_counter() - t0
        return TimedModel(m)


class TimedDataset:
    def __init__(self, ds):
        self._ds = ds

    def __getattr__(self, name):
        return getattr(self._ds, name)

    def _chunk_reader(self, entry):
        return TimedReader(self._ds._chunk_reader(entry))


def bench_render(path, window, repeat, apply_mask):
    import quorlib
    from quorlib.viewer.mosaic_shim import MultiChunkReaderShim
    with quorlib.open(str(path)) as ds:
        shim = MultiChunkReaderShim(TimedDataset(ds))
        rows = np.linspace(0, ds.height - 1, window).round().astype(np.int64)
        cols = np.linspace(0, ds.width - 1, window).round().astype(np.int64)
        shim.render_decimated_window(None, 0, rows, cols)  # loads the chunks
        best = None
        for _ in range(repeat):
            Clock.forward = Clock.model = 0.0
            t0 = time.perf_counter()
            out = shim.render_decimated_window(None, 0, rows, cols, apply_mask=apply_mask)
            total = time.perf_counter() - t0
            if best is None or total < best[0]:
                best = (total, Clock.forward, Clock.model)
        assert out.shape == (window, window, ds.n_bands)
    mp = window * window / 1e6
    total, fwd, model = best
    print(f"render_decimated_window {window} x {window} over 4 x 4 chunks ({mp:.2f} MP), "
          f"masks {'on (sampled by the chunk readers)' if apply_mask else 'off'}, best of {repeat}:")
    print(f"  total {total * 1e3:9.1f} ms   {total * 1e3 / mp:8.2f} ms/MP")
    print(f"  forward {fwd * 1e3:7.1f} ms   {fwd * 1e3 / mp:8.2f} ms/MP")
    print(f"  model set-up (chunk readers) {model * 1e3:7.1f} ms")
    rest = total - fwd - model
    print(f"  mosaic reader's own work {rest * 1e3:7.1f} ms   {rest * 1e3 / mp:8.2f} ms/MP  (target: a few ms/MP)")


def bench_open(path, n_chunks, repeat):
    import quorlib
    from quorlib.viewer.mosaic_shim import MultiChunkReaderShim
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        ds = quorlib.open(str(path))
        shim = MultiChunkReaderShim(ds)
        best = min(best, time.perf_counter() - t0)
        shim.reset()
    print(f"open + MultiChunkReaderShim of {n_chunks} chunks, best of {repeat}: {best * 1e3:.1f} ms "
          f"(target: well under a second)")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--window", type=int, default=2048)
    p.add_argument("--chunks", type=int, default=1000, help="chunks of the container to open (a 25 x 40 grid)")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--quick", action="store_true")
    a = p.parse_args()
    if a.quick:
        a.window, a.chunks = 512, 100
    size = a.window // 4
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        blob, meta = train_chunk(root, size, frames=2, bands=2)
        render_path = tiled_container(root / "tiles4x4.qrva", blob, meta, 4, 4, size)
        for apply_mask in (True, False):
            bench_render(render_path, a.window, a.repeat, apply_mask)
        small, small_meta = train_chunk(root, 16, frames=2, bands=2)
        ty = max(1, int(round((a.chunks / 1.6) ** 0.5)))
        tx = max(1, a.chunks // ty)
        many = tiled_container(root / "many.qrva", small, small_meta, ty, tx, 16)
        bench_open(many, ty * tx, a.repeat)


if __name__ == "__main__":
    main()
