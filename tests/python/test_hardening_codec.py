"""The native decoder against non-finite inputs and forks: NaN and infinite
coordinates give NaN rows, as the reference network does, and a child forked
while another thread was inside a query can use the same decoder."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch

import quorlib._native as native
from quorlib.models.QRVANetworkTorch import QRVANetworkTorch

from weights_reference import SMALL_CONFIG

HERE = os.path.dirname(os.path.abspath(__file__))
LAYOUTS = {
    "hash3d": {},
    "block 2x2": dict(block_size=[2, 2], n_bands=2, n_hidden_layers=1, decoder_hidden=16),
    "temporal dropped": dict(disable_temporal=True),
}
NAN, INF = float("nan"), float("inf")
BAD_ROWS = [
    [NAN, 0.5, 0.5], [0.5, NAN, 0.5], [0.5, 0.5, NAN], [NAN, NAN, NAN],
    [INF, 0.5, 0.5], [0.5, -INF, 0.5], [0.5, 0.5, INF], [3e38, -3e38, 0.5],
]


def torch_network(config, flat):
    keys = {k: v for k, v in config.items() if k not in ("type", "norm_mode")}
    n_bands = keys.pop("n_bands")
    if "block_size" in keys:
        keys["block_size"] = tuple(keys["block_size"])
    net = QRVANetworkTorch(n_bands, **keys)
    net.load_weights_from_flat_buffer(torch.from_numpy(flat))
    return net


@pytest.fixture(scope="module", params=sorted(LAYOUTS))
def decoder(request):
    config = dict(SMALL_CONFIG, **LAYOUTS[request.param])
    d = native.FieldDecoder(json.dumps(config))
    flat = np.random.default_rng(5).uniform(-0.8, 0.8, d.n_params).astype(np.float32)
    d.load_weights(flat)
    return d, torch_network(config, flat), config


@pytest.mark.parametrize("n_threads", [1, 0])
def test_non_finite_coordinates_give_nan_rows(decoder, n_threads):
    d, net, _ = decoder
    d.n_threads = n_threads
    good = np.random.default_rng(2).random((150, 3)).astype(np.float32)
    coords = np.concatenate([good[:70], np.array(BAD_ROWS, np.float32), good[70:]])
    out = d.forward(coords)
    bad = slice(70, 70 + len(BAD_ROWS))
    # rows beside the non-finite ones are untouched
    np.testing.assert_array_equal(np.delete(out, np.s_[bad], axis=0), d.forward(good))
    # a non-finite x or y (read by every layout) makes the whole row NaN, and
    # NaN rows are those of the reference network
    assert np.isnan(out[~np.isfinite(coords[:, :2]).all(axis=1)]).all()
    with torch.no_grad():
        ref = net(torch.from_numpy(coords))[0].numpy()
    np.testing.assert_array_equal(np.isnan(out), np.isnan(ref))
    finite = ~np.isnan(ref).any(axis=1)
    np.testing.assert_allclose(out[finite], ref[finite], rtol=1e-4, atol=1e-5)


def test_window_with_nan_time_gives_nan(decoder):
    d, _, config = decoder
    d.n_threads = 0
    window = d.forward_window(0, 0, 8.0, 8.0, 4, 20, NAN)
    uses_time = not config.get("disable_temporal", False)
    assert np.isnan(window).all() == uses_time and np.isnan(window).any() == uses_time
    assert np.isfinite(d.forward_window(0, 0, 8.0, 8.0, 4, 20, 0.25)).all()


# ---------------------------------------------------------------- fork

FORK_SCRIPT = textwrap.dedent("""
    import json, os, sys, threading, time
    import numpy as np
    sys.path.insert(0, {here!r})
    from weights_reference import SMALL_CONFIG
    import quorlib._native as native
    from quorlib.reader.field_decoder import FieldDecoder

    kind = {kind!r}
    config = dict(SMALL_CONFIG)
    if kind == "native":
        d = native.FieldDecoder(json.dumps(config))
        d.load_weights(np.random.default_rng(0).uniform(-0.5, 0.5, d.n_params).astype(np.float32))
    else:
        d = FieldDecoder(config, device="cpu")
        n = native.FieldDecoder(json.dumps(config)).n_params
        d.load_weights(np.random.default_rng(0).uniform(-0.5, 0.5, n).astype(np.float32))
    small = np.random.default_rng(1).random((64, 3)).astype(np.float32)
    expected = d.forward(small)
    native_decoder = d if kind == "native" else d._decoder
    native_decoder.n_threads = 1  # one long query, under the decoder's lock throughout

    inside = threading.Event()
    def query():
        inside.set()
        native_decoder.forward_window(0, 0, 4096.0, 4096.0, 4096, 6_000_000, 0.5)
    t = threading.Thread(target=query, daemon=True)
    t.start()
    inside.wait()
    time.sleep(0.2)  # the thread is now inside the query, holding the decoder's lock
    pid = os.fork()
    if pid == 0:
        ok = np.array_equal(d.forward(small), expected)
        ok = ok and d.forward_window(0, 0, 8.0, 8.0, 4, 16, 0.5).shape[0] == 16
        os._exit(0 if ok else 3)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print(os.waitstatus_to_exitcode(status))
            os._exit(0)
        time.sleep(0.02)
    os.kill(pid, 9)  # hung: never leave it behind
    os.waitpid(pid, 0)
    print("hung")
    os._exit(0)
""")


@pytest.mark.parametrize("kind", ["native", "reader"])
def test_forked_child_uses_a_decoder_busy_in_another_thread(kind):
    script = FORK_SCRIPT.format(here=HERE, kind=kind)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=90)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0", "the forked child could not use the decoder"
