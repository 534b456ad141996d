"""The viewer's render of one 1600 x 1600 picture over a tiled container (4 x 4 chunks of 400 x 400, 5 bands).

render_image_fast of a decoded observation (not the overview), with the chunk readers already cached by a first
render. Reported: the whole render, the mosaic reader's decode (render_decimated_window) and the viewer's own
share (sample grid, nodata map, stretch, 8-bit composition, image conversion and the canvas fit), for the RGB
and the NDVI picture. Targets: the viewer's own share <= 50 ms, the whole render with cached readers < 0.5 s.
Needs a display; run it under Xvfb:

    PYTHONPATH=$PWD xvfb-run -a -s "-screen 0 1920x1080x24" /usr/bin/python3 bench/bench_viewer.py
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "bench")]

from bench_mosaic import tiled_container, train_chunk  # noqa: E402


class TimedReader:
    """The viewer's mosaic reader with its decode timed."""

    def __init__(self, reader):
        self._reader = reader
        self.decode = 0.0

    def __getattr__(self, name):
        return getattr(self._reader, name)

    def render_decimated_window(self, **kw):
        t0 = time.perf_counter()
        out = self._reader.render_decimated_window(**kw)
        self.decode += time.perf_counter() - t0
        return out


def bench(path, repeat):
    from quorlib.viewer.interactive import QRVAInteractiveViewer
    v = QRVAInteractiveViewer(mode="native_cpu")
    v.root.update()
    v.load_model(str(path))
    timed = TimedReader(v.reader)
    v.reader = timed
    v.current_dt = v.obs_datetimes[1]  # a decoded observation
    v.render_image_fast()  # loads the chunk readers
    for mode in ("RGB", "NDVI"):
        v.display_mode.set(mode)
        best = None
        for _ in range(repeat):
            timed.decode = 0.0
            t0 = time.perf_counter()
            v.render_image_fast()
            total = time.perf_counter() - t0
            if best is None or total < best[0]:
                best = (total, timed.decode)
        total, decode = best
        w, h = v._render_dims
        print(f"render_image_fast {w} x {h}, {mode}, cached readers, best of {repeat}:")
        print(f"  whole render   {total * 1e3:8.1f} ms   (target < 500 ms)")
        print(f"  reader decode  {decode * 1e3:8.1f} ms")
        print(f"  viewer's share {(total - decode) * 1e3:8.1f} ms   (target <= 50 ms)")
    v.root.destroy()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        blob, meta = train_chunk(root, 400, frames=2, bands=5)
        path = tiled_container(root / "tiles4x4.qrva", blob, meta, 4, 4, 400)
        bench(path, a.repeat)


if __name__ == "__main__":
    main()
