"""Progress bars: redrawn in place on a terminal, whole lines at most every few seconds anywhere else (a log file,
a pipe), so a long run's log stays readable."""
import os
import pty
import subprocess
import sys
import textwrap

import pytest

from child_env import child_env

FIT = textwrap.dedent("""
    import time
    import numpy as np
    from quorlib.encoder.compressor import QRVACompressor
    c = QRVACompressor("float32", train_mode="native_cpu")
    c.volume = np.random.default_rng(0).random((3, 8, 8, 2)).astype(np.float32)
    c.nodata_mask_vol = np.zeros((3, 8, 8), bool)
    c.meta_info.update(t_norms=[0.0, 0.5, 1.0], n_bands=2, height=8, width=8)
    c.prepare_training_data_optimized()
    c.build_qrva_model(xy_hash_size=8, xy_base_resolution=4, xy_n_levels=2, xy_per_level_scale=2.0,
                       xy_features_per_level=2, t_hash_size=6, t_base_resolution=2, t_n_levels=2,
                       t_per_level_scale=2.0, t_features_per_level=2, spatial_scale=1.0, decoder_hidden=8,
                       n_hidden_layers=1)
    start = time.monotonic()
    c.fit(epochs=1, batch_size=64, early_stop=False)
    print(f"elapsed {time.monotonic() - start:.3f}")
""")


def run_fit(terminal):
    if not terminal:
        done = subprocess.run([sys.executable, "-c", FIT], env=child_env(QUORLIB_THREADS="2"), capture_output=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        return done.stdout.decode(), done.stderr.decode()
    main, child = pty.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-c", FIT], env=child_env(QUORLIB_THREADS="2"),
                                stdout=subprocess.PIPE, stderr=child)
        os.close(child)
        child = -1
        err = b""
        while True:  # until the child closes its end
            try:
                data = os.read(main, 65536)
            except OSError:
                break
            if not data:
                break
            err += data
        out = proc.communicate(timeout=120)[0]
        assert proc.returncode == 0, err[-2000:]
        return out.decode(), err.decode(errors="replace")
    finally:
        os.close(main)
        if child >= 0:
            os.close(child)


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
def test_training_bar_lines(terminal):
    out, err = run_fit(terminal)
    elapsed = float(out.split("elapsed ")[-1])
    bar = [line for line in err.replace("\r\n", "\n").split("\n") if "Training native_cpu" in line]
    if terminal:
        assert "\r" in err  # redrawn in place
        return
    assert "\r" not in err
    assert all(line.startswith("Training native_cpu: ") for line in bar)
    assert bar[0].startswith("Training native_cpu:   0%") and "2005/2005" in bar[-1]
    # The opening line, one at most every five seconds, and the closing one.
    assert len(bar) <= 2 + elapsed / 5
