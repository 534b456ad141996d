"""The viewer's long exports over a tiled container (2 x 2 chunks of 400 x 400, 5 bands, 4 frames).

Reported: the raw time-series export of every frame beside decoding the same windows alone
(_generate_raw_data_for_t), so the difference is the export's own overhead (GeoTIFF writing, event passes);
and the GIF export per frame (render, scale 0.5, quantisation and writing). Dialogs and boxes are answered by
the script. Needs a display; run it under Xvfb:

    PYTHONPATH=$PWD xvfb-run -a -s "-screen 0 1920x1080x24" /usr/bin/python3 bench/bench_viewer_export.py
"""

import sys
import tempfile
import time
import tkinter.filedialog
import tkinter.messagebox
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "bench")]

from bench_mosaic import tiled_container, train_chunk  # noqa: E402


def bench(path, out):
    from quorlib.viewer.interactive import QRVAInteractiveViewer
    for kind in ("showinfo", "showwarning", "showerror"):
        setattr(tkinter.messagebox, kind, lambda *a, **k: None)
    v = QRVAInteractiveViewer(mode="native_cpu")
    v.root.update()
    v.load_model(str(path))
    n = len(v.obs_datetimes)
    v._generate_raw_data_for_t(0)  # loads the chunk readers
    t0 = time.perf_counter()
    for t in range(n):
        v._generate_raw_data_for_t(t)
    decode = time.perf_counter() - t0
    tkinter.filedialog.askdirectory = lambda **k: str(out)
    t0 = time.perf_counter()
    v.save_time_series_raw()
    export = time.perf_counter() - t0
    print(f"raw time series, {n} frames of {v.W} x {v.H} x {v.C}:")
    print(f"  decode alone  {decode * 1e3 / n:8.1f} ms/frame")
    print(f"  export        {export * 1e3 / n:8.1f} ms/frame   (own overhead {(export - decode) * 1e3 / n:.1f} ms/frame)")
    tkinter.filedialog.asksaveasfilename = lambda **k: str(out / "anim.gif")
    v.export_gif_animation()
    t0 = time.perf_counter()
    v.start_export()
    gif = time.perf_counter() - t0
    w, h = v._render_dims
    print(f"GIF, {n} frames rendered at {w} x {h}, scale 0.5: {gif * 1e3 / n:8.1f} ms/frame")
    v._reset_app_state()
    v.root.destroy()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        blob, meta = train_chunk(root, 400, frames=4, bands=5)
        path = tiled_container(root / "tiles2x2.qrva", blob, meta, 2, 2, 400)
        (root / "out").mkdir()
        bench(path, root / "out")


if __name__ == "__main__":
    main()
