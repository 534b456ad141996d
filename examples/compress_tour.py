"""Compresses a realistic cube and reads it back.

Writes a synthetic cloudy reflectance cube (examples/synthetic_cube.py: 36 dated
frames of 480 x 640 pixels, 4 bands, uint16 with a scale of 1e-4) as a folder
of GeoTIFFs, compresses it with QRVACompressor on the CPU trainer into a
container and a rectified container (the field plus stored corrections of the
values it misses by at least RESIDUAL_THRESHOLD), opens both, reads a frame
and a pixel series, and prints the sizes, the compression ratios, the share of
corrected values, the error over the valid values in reflectance units and the
time of each stage. It uses only the package's public calls.

Run from the repository root after building:
    PYTHONPATH=. /usr/bin/python3 examples/compress_tour.py [out-dir] [--epochs N] [--small]
"""

import argparse
import math
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from synthetic_cube import BANDS, write_cube_folder  # noqa: E402

import quorlib  # noqa: E402
from quorlib.encoder.compressor import QRVACompressor  # noqa: E402
from quorlib.format.chunk_codec import read_chunk_bytes  # noqa: E402
from quorlib.format.container import Container  # noqa: E402
from quorlib.utils.date_tools import extract_date_from_filename  # noqa: E402

MODEL = dict(xy_hash_size=16, xy_base_resolution=16, xy_n_levels=8, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=16, t_base_resolution=4, t_n_levels=6, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=32, n_hidden_layers=2)
# In physical units (reflectance), like the values: a value the field misses by more than this gets a stored
# correction in the rectified container. The field's RMSE here is about 0.004, so 0.01 corrects the values it
# fits worst (about one in a hundred).
RESIDUAL_THRESHOLD = 0.01


def errors(decoded, original):
    """RMSE and maximum absolute error over the values that are valid in `original` (NaN elsewhere)."""
    valid = np.isfinite(original)
    diff = decoded[valid].astype(np.float64) - original[valid]
    return float(np.sqrt(np.mean(diff ** 2))), float(np.abs(diff).max()), int(valid.sum())


def up(error):
    """A maximum error as printed: rounded up to five decimals, so that a maximum printed within a threshold is
    within it (0.0100009 prints as 0.01001, not 0.01000)."""
    return f"{math.ceil(error * 1e5) / 1e5:.5f}"


def chunk_record(path):
    """The chunk metadata stored in a one-chunk container: its quality records and its residual information."""
    with Container.open(path) as container:
        [entry] = container.manifest.chunks
        return read_chunk_bytes(container.read_chunk(entry.file)).chunk_meta


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?", default=None, help="output folder (a temporary one by default)")
    parser.add_argument("--epochs", type=int, default=6, help="training epochs")
    parser.add_argument("--small", action="store_true", help="a 12-frame 120 x 160 cube (a quick check)")
    args = parser.parse_args()
    out = args.out or tempfile.mkdtemp(prefix="quorlib-compress-")
    os.makedirs(out, exist_ok=True)
    folder = os.path.join(out, "s2_tiles")
    target = os.path.join(out, "cube.qrva")
    shape = dict(frames=12, height=120, width=160) if args.small else dict(frames=36, height=480, width=640)

    start = time.perf_counter()
    cube = write_cube_folder(folder, **shape)
    write_seconds = time.perf_counter() - start
    frames, height, width, bands = cube.raw.shape
    cloudy = float((cube.raw[..., 0] == 0).mean())
    print(f"wrote {frames} GeoTIFFs of {height} x {width} pixels x {bands} bands to {folder} "
          f"({cloudy:.1%} of the pixels clouded) in {write_seconds:.1f} s")

    start = time.perf_counter()
    # The date range runs from the first frame's date to the last one's, as the loader reads them from the file
    # names: a range that does not cover every frame would clamp frames onto its bounds, and is refused.
    dates = sorted(extract_date_from_filename(name) for name in os.listdir(folder) if name.endswith(".tif"))
    enc = QRVACompressor("float32", dates[0], dates[-1], "native_cpu")
    enc.load_dataset_folder(folder, expected_bands=bands, scale_factor=1e-4)
    enc.prepare_training_data_optimized()
    enc.build_qrva_model(**MODEL)
    enc.fit(epochs=args.epochs, batch_size=1 << 18, early_stop=False)
    enc.save_qrva(target, mask_mode="dynamic", save_residuals=True, residual_threshold=RESIDUAL_THRESHOLD)
    compress_seconds = time.perf_counter() - start
    rectified = target.replace(".qrva", "-rectified.qrva")

    start = time.perf_counter()
    frame_index, row, col = frames // 2, height // 3, width // 4
    reads = {}
    for label, path in (("field", target), ("with corrections", rectified)):
        if os.path.exists(path):
            with quorlib.open(path) as dataset:
                reads[label] = (np.asarray(dataset.read(time=frame_index)),
                                np.asarray(dataset.series(rowcol=(row, col))))
    read_seconds = time.perf_counter() - start

    values = cube.values
    valid_values = int(np.isfinite(values).sum())
    raw_bytes = cube.nbytes
    print()
    print(f"raw cube            {raw_bytes:>12,d} bytes  ({frames} x {height} x {width} x {bands} uint16)")
    for label, path in (("container", target), ("with corrections", rectified)):
        if not os.path.exists(path):
            print(f"{label:<19} not written: no value needed a correction")
            continue
        size = os.path.getsize(path)
        print(f"{label:<19} {size:>12,d} bytes  ratio {raw_bytes / size:8.1f} : 1  ({os.path.basename(path)})")
    if os.path.exists(rectified):
        corrected = chunk_record(rectified).residual_info.outlier_count
        # The encoder's "Outlier escape track" line counts against every value of the cube, nodata included.
        print(f"corrections         {corrected:>12,d} values  ({corrected / valid_values:.2%} of the {valid_values:,d} "
              f"valid values, off by at least {RESIDUAL_THRESHOLD} reflectance; {corrected / values.size:.4%} of "
              f"all {values.size:,d} values, nodata included, as the encoder's outlier escape track counts)")
    for label, (frame, series) in reads.items():
        for what, decoded, original in ((f"frame {frame_index}", frame, values[frame_index]),
                                        (f"series at ({row}, {col})", series, values[:, row, col])):
            rmse, worst, n = errors(decoded, original)
            print(f"{what + ', ' + label:<40} RMSE {rmse:.5f}, max error {up(worst)} reflectance over {n:,d} "
                  f"valid values")
    # The encoder's own measurement over the whole cube, as each container records it.
    records = [("field", chunk_record(target).extras.get("quality_metrics"))]
    if os.path.exists(rectified):
        records.append(("with corrections", chunk_record(rectified).extras.get("quality_metrics")))
    for label, metrics in records:
        if metrics:
            per_band = ", ".join(f"{BANDS[b]} {m['rmse']:.5f}/{up(m['max'])}"
                                 for b, m in enumerate(metrics["bands"]))
            print(f"{'whole cube, ' + label:<40} RMSE/max per band: {per_band}")
    series = reads["with corrections" if "with corrections" in reads else "field"][1]
    print(f"pixel ({row}, {col}) {BANDS[-1]} stored  ", np.round(values[:8, row, col, -1], 4))
    print(f"pixel ({row}, {col}) {BANDS[-1]} decoded ", np.round(series[:8, -1], 4))
    print(f"times: write {write_seconds:.1f} s, compress {compress_seconds:.1f} s, read {read_seconds:.2f} s")


if __name__ == "__main__":
    main()
