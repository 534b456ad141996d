"""Helpers of the HTTP API tests: a small container read through QRVAReader, a tiled one, stand-in readers with
chosen metadata, a test app whose routes declare the request dependencies, and a uvicorn server on a free local
port."""
import socket
import threading
import time
from contextlib import contextmanager

import numpy as np

from encoder_fixtures import write_synthetic_cube

SIZES = dict(xy_hash_size=10, xy_base_resolution=8, xy_n_levels=2, xy_per_level_scale=1.5, xy_features_per_level=2,
             t_hash_size=8, t_base_resolution=4, t_n_levels=2, t_per_level_scale=1.5, t_features_per_level=2,
             spatial_scale=1.0, decoder_hidden=8, n_hidden_layers=1)


def write_container(folder, frames=5, size=16, bands=3):
    """A trained cube saved with a nodata mask; returns the container's path."""
    from quorlib.encoder.compressor import QRVACompressor

    write_synthetic_cube(folder, frames=frames, size=size, bands=bands)
    c = QRVACompressor("float32", "2023-01-01", "2024-01-01", "native_cpu")
    c.load_dataset_folder(str(folder), expected_bands=bands, scale_factor=1.0)
    c.prepare_training_data_optimized()
    c.build_qrva_model(**SIZES)
    c.fit(epochs=1, batch_size=1024, early_stop=False)
    path = folder / "cube.qrva"
    c.save_qrva(str(path), mask_mode="dynamic")
    return str(path)


def write_tiled_container(folder, frames=4, size=32, bands=2):
    """A container of 2 x 2 tiles in two time segments, with halos and a nodata mask, written by encode_tiled;
    returns its path."""
    import datetime as dt

    from encoder_fixtures import write_geotiff
    from quorlib.tiled import encoder as te

    cube = folder / "cube"
    cube.mkdir(parents=True)
    y, x = np.mgrid[0:size, 0:size] / size
    for t in range(frames):
        planes = [np.rint(1000 + 600 * (0.5 + 0.3 * np.sin(2 * np.pi * (x + y * (1 + b))) + 0.1 * t)).astype(np.uint16)
                  for b in range(bands)]
        for p in planes:  # a cloud that moves: nodata in every band of those pixels
            p[20:24, 20 + t:24 + t] = 0
        day = (dt.date(2023, 1, 1) + dt.timedelta(days=10 * t)).strftime("%Y%m%d")
        write_geotiff(cube / f"S2_{day}_tile.tif", planes, nodata=0)
    fast = dict(SIZES, disable_temporal=False, train_mode="native_cpu", train_dtype="float32", epochs=2,
                batch_size=4096, early_stop=False)
    return str(te.encode_tiled(cube, folder / "tiled.qrva", xy_tile_size=16, overlap=2, t_tile_size=2, t_overlap=1,
                               params_override=fast, data_scale=1.0, quantization_bit=8, bake_preview=False))


def reader_class(meta=None, model_config=None, series=None, mask=None, has_residuals=False, on_series=None,
                 fail_reset=False):
    """A stand-in for QRVAReader whose members are the given values. `series` is the (T, bands) array every
    pixel returns; `on_series` runs inside reconstruct_pixel_series; `mask` is the per-step mask series."""

    class Reader:
        instances = []

        def __init__(self, mode):
            self.mode = mode
            self.loaded_path = None
            self.resets = 0
            self.calls = []
            self.dataset_meta = dict(meta if meta is not None else {"shape": [4, 10, 20]})
            self.model_config = dict(model_config if model_config is not None else {"n_bands": 2})
            self.has_residuals = has_residuals
            self.mask_vol = None if mask is None else np.zeros((1, 1, 1), bool)
            Reader.instances.append(self)

        def load(self, file_path):
            self.loaded_path = file_path

        def reconstruct_pixel_series(self, *, row, col, apply_mask, add_residuals):
            self.calls.append((row, col, apply_mask, add_residuals))
            if on_series is not None:
                on_series(self)
            return np.asarray(series if series is not None else np.zeros((4, 2), np.float32))

        def get_pixel_mask_series(self, row, col):
            return np.asarray(mask)

        def reset(self):
            self.resets += 1
            if fail_reset:
                raise RuntimeError("reset failed")

    return Reader


def build_app():
    """Routes that load, describe and read a container, declaring the request dependencies as a host would."""
    from fastapi import Depends, FastAPI, Request
    from pydantic import BaseModel

    from quorlib.server.api.v1 import dependencies as deps
    from quorlib.server.services.cube_host import cube_host

    class LoadBody(BaseModel):
        file_path: str
        mode: str = "native_cpu"

    app = FastAPI()

    @app.post("/api/v1/load", dependencies=[Depends(deps.invalid_value_as_400)])
    def load(body: LoadBody, identity: str = Depends(deps.rate_limit_dependency)):
        return {"file_id": cube_host.load(body.file_path, mode=body.mode)}

    @app.get("/api/v1/files/{file_id}/metadata", dependencies=[Depends(deps.invalid_value_as_400)])
    def metadata(file_id: str = Depends(deps.get_file_id_or_404), identity: str = Depends(deps.rate_limit_dependency)):
        return cube_host.get_metadata(file_id)

    @app.get("/api/v1/files/{file_id}/pixel/{row}/{col}", dependencies=[Depends(deps.invalid_value_as_400)])
    def pixel(file_id: str = Depends(deps.get_file_id_or_404), rc=Depends(deps.validate_pixel_coords),
              identity: str = Depends(deps.rate_limit_dependency)):
        out = cube_host.pixel_series(file_id, rc[0], rc[1])
        for step in out["series"]:  # JSON has no NaN: masked values go out as null
            step["values"] = [None if v != v else v for v in step["values"]]
        return out

    @app.get("/api/v1/ping")
    def ping(identity: str = Depends(deps.rate_limit_dependency)):
        return {"identity": identity}

    @app.get("/whoami")
    def whoami(request: Request, identity: str = Depends(deps.verify_api_key)):
        return {"identity": identity, "client": deps.get_client_ip(request)}

    return app


@contextmanager
def running_server(app):
    """The app served by uvicorn on 127.0.0.1 in a thread; yields its base URL and stops it on exit."""
    import uvicorn

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    # The peer stays the real peer: the forwarding headers are the dependencies' business, not uvicorn's.
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan="off",
                                           proxy_headers=False))
    server.install_signal_handlers = lambda: None
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + 30
        while not server.started:
            if not thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("the test server did not start")
            time.sleep(0.01)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join(30)
        sock.close()
