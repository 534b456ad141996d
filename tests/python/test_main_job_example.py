"""The main job's compression example (examples/compress_tour.py) on its small cube: its residual threshold
corrects a visible share of the values, it prints that share and reads the corrected container back, and it uses
only the package's public calls."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

from child_env import child_env

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "compress_tour.py"


def test_the_example_uses_only_public_calls():
    tree = ast.parse(EXAMPLE.read_text(encoding="utf-8"))
    private = sorted({node.attr for node in ast.walk(tree)
                      if isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.endswith("__")})
    assert private == []


@pytest.mark.long_running
def test_the_example_shows_its_corrections(tmp_path):
    # The CPU workload cap keeps the run short; what is checked does not depend on it.
    done = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path), "--small"], capture_output=True, text=True,
                          env=child_env(QUORLIB_NATIVE_WORKLOAD_CAP="1"), timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    out = done.stdout
    assert "not written" not in out and (tmp_path / "cube-rectified.qrva").is_file()
    share = re.search(r"^corrections +([\d,]+) values +\((\d+\.\d+)% of the ([\d,]+) valid values, off by at "
                      r"least 0\.01 reflectance; (\d+\.\d+)% of all ([\d,]+) values, nodata included, as the "
                      r"encoder's outlier escape track counts\)$", out, re.M)
    assert share and float(share.group(2)) >= 0.1, out
    # The two shares of one count: over the valid values and, as the encoder's own line, over every value.
    count, valid, total = (int(share.group(k).replace(",", "")) for k in (1, 3, 5))
    assert valid < total and float(share.group(4)) == pytest.approx(100 * count / total, abs=5e-5)
    track = re.search(r"^ -> Outlier escape track: (\d+) values \((\d+\.\d+)% of values\)$", out, re.M)
    assert track and int(track.group(1)) == count, out
    assert float(track.group(2)) == pytest.approx(float(share.group(4)), abs=1e-4)
    field = re.search(r"^frame \d+, field +RMSE [\d.]+, max error ([\d.]+) ", out, re.M)
    corrected = re.search(r"^frame \d+, with corrections +RMSE [\d.]+, max error ([\d.]+) ", out, re.M)
    assert field and corrected
    # Maxima are printed rounded up: every corrected value read back lies within the threshold.
    assert float(corrected.group(1)) <= 0.0100 < float(field.group(1))
    whole = re.search(r"^whole cube, with corrections +RMSE/max per band: (.*)$", out, re.M)
    assert whole, out
    assert all(float(band.split("/")[1]) <= 0.0100 for band in whole.group(1).split(", ")), out
    # The count is of the values the field, as a reader decodes it, misses by at least the threshold: numpy's
    # reading of the GeoTIFFs against the container without corrections.
    assert count == values_off_by_at_least(tmp_path, 0.01)


def values_off_by_at_least(out, threshold):
    from osgeo import gdal
    import numpy as np
    import quorlib
    files = sorted((out / "s2_tiles").glob("*.tif"))
    with quorlib.open(str(out / "cube.qrva")) as ds:
        decoded = [np.asarray(ds.read(time=t), np.float64) for t in range(len(files))]
    off = 0
    for path, field in zip(files, decoded):
        raster = gdal.Open(str(path))
        bands = [raster.GetRasterBand(b + 1) for b in range(raster.RasterCount)]
        stored = np.stack([band.ReadAsArray() for band in bands], -1)
        as_read = stored.astype(np.float32) * np.float32(1e-4)
        nodata = bands[0].GetNoDataValue()
        error = np.abs(field - as_read)
        valid = np.isfinite(error) if nodata is None else np.isfinite(error) & (stored != nodata)
        off += int((error[valid] >= np.float32(threshold)).sum())
    return off
