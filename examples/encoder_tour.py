"""Trains a small cube's field: writes a folder of dated GeoTIFFs, loads it into
QRVACompressor, prepares the training data, builds the model on the native trainer,
trains it on the CPU and reports the error of the trained field over the valid values.

Run from the repository root after building:  PYTHONPATH=. /usr/bin/python3 examples/encoder_tour.py [out-dir]
"""

import os
import sys
import tempfile
import time

import numpy as np
from osgeo import gdal

from quorlib.encoder.compressor import QRVACompressor

gdal.UseExceptions()
T, H, W = 6, 48, 64
out_dir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="quorlib-encoder-")
folder = os.path.join(out_dir, "lai_tiles")
os.makedirs(folder, exist_ok=True)

# A smooth seasonal leaf-area cube with a nodata corner, stored as scaled uint16.
yy, xx = np.mgrid[0:H, 0:W]
for k in range(T):
    lai = 2.0 + 1.5 * np.sin(np.pi * k / T) * np.exp(-((xx - 32) ** 2 + (yy - 24) ** 2) / 600.0)
    raw = np.round(lai * 1000).astype(np.uint16)
    raw[:6, :6] = 65535
    ds = gdal.GetDriverByName("GTiff").Create(os.path.join(folder, f"LAI_2024{2 * k + 1:02d}01.tif"), W, H, 1,
                                              gdal.GDT_UInt16)
    ds.SetGeoTransform((500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0))
    band = ds.GetRasterBand(1)
    band.WriteArray(raw)
    band.SetNoDataValue(65535)
    ds = None

enc = QRVACompressor(train_mode="native_cpu")
volume, mask = enc.load_dataset_folder(folder, expected_bands=1, scale_factor=0.001)
print(f"loaded {volume.shape} cube, {int(mask.sum())} nodata pixels, dates {enc.meta_info['timestamps'][:2]} ...")
enc.prepare_training_data_optimized()
print(f"training matrix {enc.cpu_values.shape} {enc.cpu_values.dtype}, data range {enc.meta_info['data_range']}")
trainer = enc.build_qrva_model(xy_hash_size=14, xy_base_resolution=8, xy_n_levels=6, xy_per_level_scale=1.5,
                               xy_features_per_level=2, t_hash_size=12, t_base_resolution=4, t_n_levels=4,
                               t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0,
                               decoder_hidden=32, n_hidden_layers=2)
print("model configuration:", enc.config)
rows = np.concatenate([enc.xyz_cache, np.full((len(enc.xyz_cache), 1), enc.time_lut[0], np.float32)], axis=1)
pred = trainer.forward(rows)
print(f"untrained field (seed-42 weights) at frame 0: {pred.shape}, mean {float(pred.mean()):.6f}")

start = time.perf_counter()
ok = enc.fit(epochs=30, batch_size=16384)
seconds = time.perf_counter() - start
valid = np.flatnonzero(enc.cpu_mask)
hw = enc.meta_info["height"] * enc.meta_info["width"]
coords = np.concatenate([enc.xyz_cache[valid % hw], enc.time_lut[valid // hw, None]], axis=1).astype(np.float32)
err = trainer.forward(coords) - np.asarray(enc.cpu_values, np.float32)[valid]
lo, hi = enc.meta_info["data_range"][0]
print(f"trained in {seconds:.2f} s (success: {ok}); over {len(valid)} valid values: "
      f"RMSE {float(np.sqrt(np.mean(err ** 2))) * (hi - lo):.4f}, max error {float(np.abs(err).max()) * (hi - lo):.4f} "
      f"(leaf-area units; the data range is {hi - lo:.2f})")
