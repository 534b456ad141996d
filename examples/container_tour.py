"""Writes a small .qrva container with chunks and sidecars, reopens it and prints what it holds.

Run from the repository root after building:  PYTHONPATH=. /usr/bin/python3 examples/container_tour.py [out-dir]
"""

import io
import os
import sys
import tempfile

from quorlib.format.chunk_codec import (ChunkMeta, QuantizationInfo, TrainTimeRange, encode_chunk_filename,
                                        read_chunk_bytes, write_chunk_bytes)
from quorlib.format.container import Container, extract_container, is_qrva_container, package_folder, write_container
from quorlib.format.affine import coerce_affine
from quorlib.format.manifest import AxisChunking, ChunkEntry, Manifest
from quorlib.format.meta import BandInfo, Meta, TimeInfo
from quorlib.utils.compression import fast_compress
from quorlib.utils.date_tools import extract_date_from_filename, normalize_time

T, H, W, C = 4, 64, 64, 2
names = [f"LAI_2024{m:02d}15.tif" for m in (1, 4, 7, 10)]
dates = [extract_date_from_filename(n) for n in names]
t_norms = [normalize_time(d) for d in dates]

out_dir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="quorlib-tour-")
os.makedirs(out_dir, exist_ok=True)
path = os.path.join(out_dir, "tour.qrva")

meta = Meta(shape=[T, H, W, C], dtype="float32", bands=[BandInfo(name="LAI"), BandInfo(name="FPAR")],
            crs="EPSG:4326", transform=coerce_affine([0.01, 0.0, 10.0, 0.0, -0.01, 50.0]),
            time=TimeInfo(values=[d.isoformat() for d in dates]))

entries, blobs = [], []
for x in range(2):
    file = encode_chunk_filename([0, 0, x], ["time", "y", "x"])
    cm = ChunkMeta(model_config={"type": "QRVANetwork", "n_bands": C},
                   quantization_info=QuantizationInfo(mode="fp16"),
                   train_data_range=[[0.0, 7.0], [0.0, 1.0]],
                   train_time_range=TrainTimeRange(start=dates[0].isoformat(), end=dates[-1].isoformat(), n_frames=T))
    cm.extras["quality_metrics"] = {"unit": "physical", "n_valid": H * W * T}
    blob = write_chunk_bytes(cm, fast_compress(bytes(1024 * (x + 1))), b"\x00" + bytes(16))
    entries.append(ChunkEntry(id=[0, 0, x], bounds={"time": [0, T], "y": [0, H], "x": [x * 32, x * 32 + 32]},
                              file=file, size_bytes=len(blob)))
    blobs.append((file, blob))
manifest = Manifest(chunk_grid={"time": AxisChunking(n=1, size=T), "y": AxisChunking(n=1, size=H),
                                "x": AxisChunking(n=2, size=32)}, chunks=entries)

written = write_container(path, meta, manifest, blobs, sidecars={"metrics.json": b'{"bands": []}'})
print(f"wrote {written} ({os.path.getsize(written)} bytes); is a container: {is_qrva_container(written)}")
print(f"dates {[d.date().isoformat() for d in dates]} -> t {[round(t, 4) for t in t_norms]}")

with Container.open(written) as c:
    print(c)
    print("  shape", c.meta.shape, "bands", [b.name for b in c.meta.bands])
    for e in c.manifest.chunks:
        sections = read_chunk_bytes(c.read_chunk(e.file))
        print(f"  {e.file}: {c.chunk_size(e.file)} bytes, flags {c.peek_chunk_flags(e.file)}, "
              f"weights {len(sections.weights_bytes)} B, extras {list(sections.chunk_meta.extras)}")
    print("  sidecar metrics.json:", c.read_sidecar("metrics.json"))

with open(written, "rb") as f:
    with Container.open(io.BytesIO(f.read())) as c:
        print("from memory:", c)

folder = extract_container(written, os.path.join(out_dir, "tour-unpacked"))
again = package_folder(folder, os.path.join(out_dir, "tour-repacked.qrva"))
print(f"extracted to {folder}, packaged again as {again}")
