"""The request dependencies and the registry behind a real server: a test app served by uvicorn on 127.0.0.1,
driven with httpx, on a container read through QRVAReader."""
import subprocess
import sys
import uuid
from concurrent.futures import ThreadPoolExecutor

import httpx
import numpy as np
import pytest

from child_env import child_env
from quorlib.server.api.v1 import dependencies as deps
from quorlib.server.api.v1.dependencies import RateLimiter
from quorlib.server.config import config
from quorlib.server.services.cube_host import cube_host
from server_fixtures import build_app, running_server, write_container, write_tiled_container

KEYS = ["key-one", "Key-Two"]


@pytest.fixture(scope="module")
def container(tmp_path_factory):
    return write_container(tmp_path_factory.mktemp("cube"))


@pytest.fixture(scope="module")
def base_url():
    with running_server(build_app()) as url:
        yield url


@pytest.fixture(autouse=True)
def settings(monkeypatch):
    config.reset()
    config.api_keys = list(KEYS)
    monkeypatch.setattr(deps, "rate_limiter", RateLimiter(1000, 60))
    yield
    config.reset()
    cube_host.unload_all()


@pytest.fixture
def client(base_url):
    with httpx.Client(base_url=base_url, headers={"X-API-Key": KEYS[0]}, timeout=60) as c:
        yield c


def load(client, path):
    r = client.post("/api/v1/load", json={"file_path": path, "mode": "native_cpu"})
    assert r.status_code == 200, r.text
    return r.json()["file_id"]


def test_load_metadata_and_pixel_series(client, container):
    file_id = load(client, container)
    assert uuid.UUID(file_id).version == 4 and str(uuid.UUID(file_id)) == file_id
    meta = client.get(f"/api/v1/files/{file_id}/metadata").json()
    assert list(meta) == list(cube_host.get_metadata(file_id))
    assert meta["has_mask"] is True and meta["n_bands"] == 3
    assert meta["file_path"] == container  # the file the reader loaded
    series = client.get(f"/api/v1/files/{file_id}/pixel/3/9").json()
    reader = cube_host.get_reader(file_id)
    expected = reader.reconstruct_pixel_series(row=3, col=9, apply_mask=True, add_residuals=True)
    got = np.array([[np.nan if v is None else v for v in s["values"]] for s in series["series"]], np.float32)
    np.testing.assert_array_equal(got, expected)
    assert [s["t"] for s in series["series"]] == [t["datetime"] for t in meta["timestamps"]]
    assert series["nan_mask"] == [bool(v) for v in reader.get_pixel_mask_series(3, 9)]


@pytest.fixture(scope="module")
def tiled(tmp_path_factory):
    return write_tiled_container(tmp_path_factory.mktemp("tiled"))


def test_tiled_container_is_served_as_the_dataset_reads_it(client, tiled):
    """A container of several chunks loads through the dataset: its metadata describes the whole cube and every
    pixel series is the dataset's own (blended across the tiles' halos and the time segments), with its mask."""
    import quorlib
    from quorlib.viewer.mosaic_shim import MultiChunkReaderShim

    file_id = load(client, tiled)
    reader = cube_host.get_reader(file_id)
    assert isinstance(reader, MultiChunkReaderShim) and reader.model_config == {"n_bands": 2}
    meta = client.get(f"/api/v1/files/{file_id}/metadata").json()
    with quorlib.open(tiled) as ds:
        assert len(ds.manifest.chunks) == 8
        assert (meta["n_timestamps"], meta["height"], meta["width"], meta["n_bands"]) == tuple(ds.shape)
        assert [t["datetime"] for t in meta["timestamps"]] == ds.timestamps
        a, _, c, _, e, f = ds.transform.to_list()
        assert meta["bounds"] == {"left": c, "bottom": f + e * ds.height, "right": c + a * ds.width, "top": f}
        assert meta["has_mask"] is True
        # The file it serves, as a single-chunk container's metadata names its own.
        assert meta["file_path"] == tiled
        shim = MultiChunkReaderShim(ds)
        for row, col in [(0, 0), (15, 16), (21, 22), (31, 31)]:  # a corner, the tiles' seam, the cloud, the end
            got = client.get(f"/api/v1/files/{file_id}/pixel/{row}/{col}").json()
            values = np.array([[np.nan if v is None else v for v in s["values"]] for s in got["series"]], np.float32)
            np.testing.assert_array_equal(values, ds.series(rowcol=(row, col)))
            assert got["nan_mask"] == shim.get_pixel_mask_series(row, col).tolist()
        assert any(client.get(f"/api/v1/files/{file_id}/pixel/21/22").json()["nan_mask"])


@pytest.mark.parametrize("spoil, text", [
    ("chunks/t0000_y0000_x0000.qrvac", "chunk blob truncated"),
    ("mode", "mode 'native_cuda' needs the CUDA field decoder"),
    ("chunks/t0001_y0001_x0001.qrvac", "chunks/t0001_y0001_x0001.qrvac: chunk blob truncated"),
])
def test_a_tiled_container_that_cannot_be_served_is_a_400(client, tiled, tmp_path, spoil, text):
    """What the registry cannot serve is an invalid-value error, answered 400 with its text: when the container is
    loaded (a broken first chunk, a mode this build cannot decode) or when a request reaches a broken chunk."""
    import zipfile

    path = tmp_path / "spoiled.qrva"
    with zipfile.ZipFile(tiled) as zin, zipfile.ZipFile(path, "w") as zout:
        for item in zin.infolist():
            zout.writestr(item, zin.read(item.filename)[:40] if item.filename == spoil else zin.read(item.filename))
    r = client.post("/api/v1/load", json={"file_path": str(path), "mode": "native_cuda" if spoil == "mode" else
                                          "native_cpu"})
    if spoil.endswith("x0001.qrvac"):  # not among the chunks the load reads
        assert r.status_code == 200, r.text
        r = client.get(f"/api/v1/files/{r.json()['file_id']}/pixel/31/31")
    else:
        assert cube_host.loaded_count == 0
    assert r.status_code == 400 and text in r.json()["detail"], r.text


def test_request_validation_stays_422(client):
    """Only the invalid values the registry raises become 400: the framework's own request validation (a value
    error too) keeps its 422 answer."""
    assert client.post("/api/v1/load", json={}).status_code == 422


def detail(response):
    return response.status_code, response.json()["detail"]


def test_refusals_carry_their_details(client, container):
    file_id = load(client, container)
    meta = cube_host.get_metadata(file_id)
    h, w = meta["height"], meta["width"]
    assert detail(client.get("/whoami", headers={"X-API-Key": ""})) == (
        401, "Missing API key. Provide X-API-Key header.")
    with httpx.Client(base_url=client.base_url, timeout=60) as anonymous:
        assert detail(anonymous.get("/whoami")) == (401, "Missing API key. Provide X-API-Key header.")
    assert detail(client.get("/whoami", headers={"X-API-Key": "KEY-ONE"})) == (403, "Invalid API key.")
    assert client.get("/whoami", headers={"X-API-Key": KEYS[1]}).json()["identity"] == KEYS[1]
    assert detail(client.get("/api/v1/files/no-such-id/pixel/0/0")) == (
        404, "No loaded file found with ID: no-such-id. Load the file first using POST /api/v1/load.")
    assert detail(client.get(f"/api/v1/files/{file_id}/pixel/{h}/-1")) == (
        400, f"Invalid coordinates: row={h} is outside bounds [0, {h - 1}]; col=-1 is outside bounds "
             f"[0, {w - 1}]. Dataset dimensions: height={h}, width={w}")
    assert client.get(f"/api/v1/files/{file_id}/pixel/{h - 1}/{w - 1}").status_code == 200


def test_unload_between_the_checks_answers_404(client, container, monkeypatch):
    """Another request unloads the file right after this one's file-id check: the pixel check answers as for a file
    never loaded (404 with the file-id check's detail), not with an internal error."""
    file_id = load(client, container)

    class UnloadedRightAfterTheCheck:
        def is_loaded(self, fid):
            loaded = cube_host.is_loaded(fid)
            cube_host.unload(fid)
            return loaded

        def get_metadata(self, fid):
            return cube_host.get_metadata(fid)

    monkeypatch.setattr(deps, "cube_host", UnloadedRightAfterTheCheck())
    assert detail(client.get(f"/api/v1/files/{file_id}/pixel/0/0")) == (
        404, f"No loaded file found with ID: {file_id}. Load the file first using POST /api/v1/load.")


def test_too_many_requests(client, monkeypatch):
    clock = [100.0]
    limiter = RateLimiter(2, 60)
    limiter._set_clock(lambda: clock[0])
    monkeypatch.setattr(deps, "rate_limiter", limiter)
    for now in (100.0, 110.5):
        clock[0] = now
        r = client.get("/api/v1/ping")
        assert r.json() == {"identity": KEYS[0]} and "X-RateLimit-Limit" not in r.headers
    clock[0] = 120.0
    r = client.get("/api/v1/ping")
    assert detail(r) == (429, "Rate limit exceeded. Retry after 41 seconds.")
    names = [k.decode().lower() for k, _ in r.headers.raw]
    limit_headers = [n for n in names if n in ("x-ratelimit-limit", "x-ratelimit-remaining", "retry-after")]
    assert limit_headers == ["x-ratelimit-limit", "x-ratelimit-remaining", "retry-after"]
    assert (r.headers["X-RateLimit-Limit"], r.headers["X-RateLimit-Remaining"], r.headers["Retry-After"]) == (
        "2", "0", "41")
    # A bad key never reaches the limiter.
    assert client.get("/api/v1/ping", headers={"X-API-Key": "bad"}).status_code == 403
    assert list(limiter._buckets) == [KEYS[0] + ":127.0.0.1"]


def test_forwarding_from_a_known_and_an_unknown_peer(client):
    headers = {"X-Forwarded-For": "203.0.113.7, 127.0.0.1", "X-Real-IP": "198.51.100.1"}
    config.known_proxies = ["127.0.0.1"]
    assert client.get("/whoami", headers=headers).json()["client"] == "203.0.113.7"
    only_real = {"X-Forwarded-For": "", "X-Real-IP": "198.51.100.1"}
    assert client.get("/whoami", headers=only_real).json()["client"] == "198.51.100.1"
    config.known_proxies = []
    assert client.get("/whoami", headers=headers).json()["client"] == "127.0.0.1"


def test_limit_holds_exactly_across_threads(base_url, container, monkeypatch):
    monkeypatch.setattr(deps, "rate_limiter", RateLimiter(25, 3600))
    file_id = cube_host.load(container, mode="native_cpu")

    def burst(_):
        with httpx.Client(base_url=base_url, headers={"X-API-Key": KEYS[0]}, timeout=120) as c:
            return [c.get(f"/api/v1/files/{file_id}/metadata").status_code for _ in range(8)]

    with ThreadPoolExecutor(8) as pool:
        codes = [code for batch in pool.map(burst, range(8)) for code in batch]
    assert codes.count(200) == 25 and codes.count(429) == 64 - 25


CHILD = """
import sys
sys.path.insert(0, {tests!r})
import httpx
from quorlib.server.config import config
from server_fixtures import build_app, running_server
config.api_keys = []
with running_server(build_app()) as url:
    for key in (None, "anything", None):
        headers = {{}} if key is None else {{"X-API-Key": key}}
        print("identity", httpx.get(url + "/whoami", headers=headers, timeout=60).json()["identity"], flush=True)
"""


def test_no_keys_means_dev_key_and_one_warning():
    from child_env import TESTS

    out = subprocess.run([sys.executable, "-c", CHILD.format(tests=TESTS)], env=child_env(), capture_output=True,
                         text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert [l for l in lines if l.startswith("identity")] == ["identity dev-key"] * 3
    assert len([l for l in lines if l.startswith("Warning: ")]) == 1
