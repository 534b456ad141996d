"""Collection query throughput beside the same reads done member by member through the dataset.

A small container is trained once and re-wrapped as a 4 x 4 grid of 16 members side by side. Two reads, each
timed (best of --repeat) and given in values per second:
- a point query of --points random points over all members, all frames and bands: through QRVACollection.query,
  and through QRVADataset.query per member with the points routed here beforehand;
- a box query over the whole collection on its native grid: through QRVACollection.query, and as one
  QRVADataset.query of each member's cell centres.
The ratio of the two columns is the collection's own overhead (routing, blocks, assembly).

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_collection.py [--points 1000000] [--repeat 3]
"""

import argparse
import copy
import datetime as dt
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python")]

from quorlib.dataset.collection import QRVACollection  # noqa: E402
from quorlib.dataset.dataset import QRVADataset  # noqa: E402
from quorlib.encoder.compressor import QRVACompressor  # noqa: E402
from quorlib.format.affine import Affine  # noqa: E402
from quorlib.format.container import Container, write_container  # noqa: E402

SIZE, FRAMES, BANDS, PIX, X0, Y0 = 64, 4, 2, 30.0, 500000.0, 4600000.0
SIZES = dict(xy_hash_size=12, xy_base_resolution=8, xy_n_levels=4, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=2, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=16, n_hidden_layers=1)


def make_members(root, side=4):
    from encoder_fixtures import write_geotiff
    folder = root / "cube"
    folder.mkdir()
    y, x = np.mgrid[0:SIZE, 0:SIZE] / SIZE
    for t in range(FRAMES):
        day = (dt.date(2023, 1, 1) + dt.timedelta(days=10 * t)).strftime("%Y%m%d")
        write_geotiff(folder / f"S2_{day}_tile.tif",
                      [np.rint(1000 + 400 * np.sin(2 * np.pi * (x + y * (1 + b))) + 50 * t).astype(np.uint16)
                       for b in range(BANDS)], geotransform=(X0, PIX, 0.0, Y0, 0.0, -PIX))
    c = QRVACompressor("float32", "2023-01-01", "2023-02-15", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=BANDS, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=1, batch_size=8192, early_stop=False)
    c.save_qrva(str(root / "base.qrva"))
    with Container.open(root / "base.qrva") as src:
        meta, manifest = src.meta, src.manifest
        chunks = [(e.file, src.read_chunk(e.file)) for e in manifest.chunks]
    paths = []
    for i in range(side):
        for j in range(side):
            m = copy.copy(meta)
            t = m.transform
            m.transform = Affine(t.a, 0.0, t.c + j * SIZE * PIX, 0.0, t.e, t.f - i * SIZE * PIX)
            m.crs = "EPSG:32633"
            p = root / f"m{i}{j}.qrva"
            write_container(p, m, manifest, chunks)
            paths.append(p)
    return paths


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        paths = make_members(Path(tmp))
        coll = QRVACollection(mode="native_cpu", workers=1, memory_limit="8 GiB")
        coll.add(paths)
        w, s, e, n = coll.bounds
        rng = np.random.default_rng(0)
        pts = np.column_stack([rng.uniform(w, e, args.points), rng.uniform(s, n, args.points)])
        members = coll.members
        routed = coll._member_indices_for_points(pts)
        datasets = [QRVADataset(m["href"], mode="native_cpu", reader_pool=coll._reader_pool) for m in members]
        coll.query(points=pts[:1000])  # loads the models once
        for d in datasets:
            d.query(points=pts[:1])

        def direct_points():
            for i, d in enumerate(datasets):
                d.query(points=pts[routed == i])

        n_values = args.points * FRAMES * BANDS
        tc = best(lambda: coll.query(points=pts, batch_size=max(4096, args.points)), args.repeat)
        td = best(direct_points, args.repeat)
        print(f"points  {args.points} x {FRAMES} x {BANDS}: collection {n_values / tc:12.0f} values/s, "
              f"member by member {n_values / td:12.0f} values/s, overhead {tc / td:.2f}x")

        h, wd = 4 * SIZE, 4 * SIZE
        xs = w + (np.arange(wd) + 0.5) * PIX
        ys = n - (np.arange(h) + 0.5) * PIX
        cells = np.column_stack([np.tile(xs, h), np.repeat(ys, wd)])
        cell_member = coll._member_indices_for_points(cells)

        def direct_box():
            for i, d in enumerate(datasets):
                d.query(points=cells[cell_member == i])

        n_box = h * wd * FRAMES * BANDS
        tb = best(lambda: coll.query(bbox=(w, s, e, n)), args.repeat)
        tdb = best(direct_box, args.repeat)
        print(f"box     {h} x {wd} x {FRAMES} x {BANDS}: collection {n_box / tb:12.0f} values/s, "
              f"member by member {n_box / tdb:12.0f} values/s, overhead {tb / tdb:.2f}x")
        for d in datasets:
            d.close()
        coll.close()


if __name__ == "__main__":
    main()
