"""The README's HTTP app itself, extracted from README.md and served by uvicorn on 127.0.0.1: what a client gets
wrong (a file that is no container, a path that names no file, a file overwritten while served or unloaded while a
request is served) is answered 400 or 404, never 500."""
import os
import re
import shutil
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import pytest

from quorlib.server.config import config
from quorlib.server.services.cube_host import cube_host
from server_fixtures import running_server, write_container, write_tiled_container

ROOT = Path(__file__).resolve().parents[2]


def readme_app():
    """The README's app, run from its code block as a user's app.py would run."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = [b for b in re.findall(r"^```python\n(.*?)^```", text, re.S | re.M) if "app = FastAPI(" in b]
    assert len(blocks) == 1
    scope = {"__name__": "app"}
    exec(compile(blocks[0], "README.md:app", "exec"), scope)
    return scope["app"]


@pytest.fixture(scope="module")
def container(tmp_path_factory):
    return write_container(tmp_path_factory.mktemp("cube"))


@pytest.fixture(scope="module")
def tiled(tmp_path_factory):
    return write_tiled_container(tmp_path_factory.mktemp("tiled"))


@pytest.fixture(scope="module")
def client():
    config.reset()
    config.rate_limit_enabled = False
    with running_server(readme_app()) as url, httpx.Client(base_url=url, timeout=60) as c:
        yield c
    config.reset()
    cube_host.unload_all()


def load(client, path):
    return client.post("/api/v1/load", json={"file_path": str(path)})


def test_the_app_serves_a_container(client, container):
    r = load(client, container)
    assert r.status_code == 200, r.text
    file_id = r.json()["file_id"]
    assert client.get(f"/api/v1/files/{file_id}").json()["n_timestamps"] == 5
    assert len(client.get(f"/api/v1/files/{file_id}/pixel/3/4").json()["series"]) == 5
    # The registry's 404 names the route the app has.
    r = client.get("/api/v1/files/nope")
    assert r.status_code == 404 and r.json()["detail"].endswith("Load the file first using POST /api/v1/load.")
    assert load(client, container).status_code == 200 and client.post("/load", json={}).status_code == 404


@pytest.mark.parametrize("what, status, text", [
    ("truncated", 400, ""),
    ("text file", 400, ""),
    ("folder", 400, "Is a directory"),
    ("missing", 404, "No such file"),
    ("/etc/passwd", 400, ""),
])
def test_what_cannot_be_loaded_is_a_4xx(client, container, tmp_path, what, status, text):
    path = tmp_path / "c.qrva"
    if what == "truncated":
        path.write_bytes(Path(container).read_bytes()[:3000])
    elif what == "text file":
        path.write_text("not a container\n")
    elif what == "folder":
        path.mkdir()
    elif what == "/etc/passwd":
        path = Path("/etc/passwd")
    r = load(client, path)
    assert r.status_code == status, r.text
    assert text in r.json()["detail"]


def test_a_served_file_overwritten_in_place_is_a_400(client, tiled, tmp_path):
    """A tiled container reads its chunks when a request reaches them: one rewritten in place since is a 400."""
    path = tmp_path / "served.qrva"
    shutil.copy(tiled, path)
    r = load(client, path)
    assert r.status_code == 200, r.text
    with open(path, "r+b") as f:  # rewritten in place (same file), as a writer that does not rename would
        f.truncate(path.stat().st_size // 2)
    r = client.get(f"/api/v1/files/{r.json()['file_id']}/pixel/31/31")
    assert r.status_code == 400, r.text


@pytest.fixture(scope="module")
def smaller(tmp_path_factory):
    return write_container(tmp_path_factory.mktemp("smaller"), size=8)


def truncate_and_rewrite(path, other):
    with open(path, "r+b") as f:  # the same file, truncated and written anew
        f.truncate(0)
        f.write(Path(other).read_bytes())


def rename_over(path, other):
    shutil.copy(other, path.with_name("new.qrva"))
    os.replace(path.with_name("new.qrva"), path)


@pytest.mark.parametrize("replace", [truncate_and_rewrite, rename_over])
def test_a_served_file_replaced_by_a_smaller_container_is_a_400_until_loaded_again(client, container, smaller,
                                                                                   tmp_path, replace):
    """The loaded 16 x 16 container is replaced by an 8 x 8 one: a pixel of the old grid outside the new one is
    not answered from the old data, nor is the metadata; loaded again, the file is the new one."""
    path = tmp_path / "served.qrva"
    shutil.copy(container, path)
    file_id = load(client, path).json()["file_id"]
    assert client.get(f"/api/v1/files/{file_id}/pixel/12/12").status_code == 200
    replace(path, smaller)
    changed = f"{path} has changed since it was loaded; load it again"
    for url in (f"/api/v1/files/{file_id}/pixel/12/12", f"/api/v1/files/{file_id}"):
        r = client.get(url)
        assert (r.status_code, r.json()["detail"]) == (400, changed), url
    again = load(client, path).json()["file_id"]
    assert client.get(f"/api/v1/files/{again}").json()["height"] == 8
    r = client.get(f"/api/v1/files/{again}/pixel/12/12")
    assert r.status_code == 400 and r.json()["detail"] != changed, r.text
    assert client.get(f"/api/v1/files/{again}/pixel/7/7").status_code == 200


def test_unloads_while_requests_are_served_answer_404_not_500(client, container):
    """Rounds of loads, requests in flight and an unload among them: every answer is 200 or 404."""
    answers = []
    lock = threading.Lock()

    def ask(url):
        status = client.get(url).status_code
        with lock:
            answers.append(status)

    with ThreadPoolExecutor(8) as pool:
        for _ in range(6):
            file_id = load(client, container).json()["file_id"]
            urls = [f"/api/v1/files/{file_id}" if k % 2 else f"/api/v1/files/{file_id}/pixel/{k % 16}/3"
                    for k in range(48)]
            futures = [pool.submit(ask, u) for u in urls[:24]]
            cube_host.unload(file_id)
            futures += [pool.submit(ask, u) for u in urls[24:]]
            for f in futures:
                f.result()
    assert len(answers) == 6 * 48
    assert set(answers) <= {200, 404}, sorted(set(answers))
    assert 404 in answers
