"""HTTP API support: rate-limiter checks per second, and a pixel series through a real server beside the reader.

1. `RateLimiter.is_allowed` checks per second on 1 and on 8 threads (all threads share one limiter, as the
   request threads of a server do; each thread cycles through its own set of clients).
2. One pixel time series requested from a uvicorn server on 127.0.0.1 (API-key check, rate limit, file-id and
   pixel checks, registry, JSON), beside the same `reconstruct_pixel_series` call on the reader alone, the
   registry's `pixel_series`, and a route that declares no dependency.

    PYTHONPATH=$PWD /usr/bin/python3 bench/bench_server.py [--checks 200000] [--requests 300] [--size 64]
"""

import argparse
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python")]

import httpx  # noqa: E402

from quorlib.server.api.v1 import dependencies as deps  # noqa: E402
from quorlib.server.api.v1.dependencies import RateLimiter  # noqa: E402
from quorlib.server.config import config  # noqa: E402
from quorlib.server.services.cube_host import cube_host  # noqa: E402
from server_fixtures import build_app, running_server, write_container  # noqa: E402


def checks_per_second(threads, checks):
    limiter = RateLimiter(100, 60)
    per_thread = checks // threads
    start = threading.Barrier(threads + 1)

    def work(t):
        key = f"key-{t}"
        ips = [f"10.{t}.{i // 256}.{i % 256}" for i in range(1000)]
        start.wait()
        for i in range(per_thread):
            limiter.is_allowed(key, ips[i % 1000])

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for p in pool:
        p.start()
    start.wait()
    t0 = time.perf_counter()
    for p in pool:
        p.join()
    return per_thread * threads / (time.perf_counter() - t0)


def best_ms(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best * 1e3


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--checks", type=int, default=200_000)
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--size", type=int, default=64, help="raster size of the synthetic container")
    args = ap.parse_args()

    for threads in (1, 8):
        print(f"is_allowed, {threads} thread(s): {checks_per_second(threads, args.checks):,.0f} checks/s")

    with tempfile.TemporaryDirectory() as tmp:
        path = write_container(Path(tmp), frames=12, size=args.size, bands=4)
        config.api_keys = ["bench-key"]
        deps.rate_limiter = RateLimiter(10 ** 9, 60)
        file_id = cube_host.load(path, mode="native_cpu")
        reader = cube_host.get_reader(file_id)
        row, col = args.size // 2, args.size // 3
        direct = best_ms(lambda: reader.reconstruct_pixel_series(row=row, col=col, apply_mask=True,
                                                                 add_residuals=True), args.requests)
        registry = best_ms(lambda: cube_host.pixel_series(file_id, row, col), args.requests)
        app = build_app()

        @app.get("/bare/{file_id}/{row}/{col}")
        def bare(file_id: str, row: int, col: int):  # the same series with no request dependency
            out = cube_host.pixel_series(file_id, row, col)
            for step in out["series"]:
                step["values"] = [None if v != v else v for v in step["values"]]
            return out

        with running_server(app) as url, httpx.Client(base_url=url, headers={"X-API-Key": "bench-key"}) as c:
            route = f"/api/v1/files/{file_id}/pixel/{row}/{col}"
            assert c.get(route).status_code == 200
            served = best_ms(lambda: c.get(route), args.requests)
            bare_route = f"/bare/{file_id}/{row}/{col}"
            assert c.get(bare_route).status_code == 200
            served_bare = best_ms(lambda: c.get(bare_route), args.requests)
        cube_host.unload_all()
    print(f"pixel series (12 frames x 4 bands), best of {args.requests}:")
    print(f"  reader.reconstruct_pixel_series   {direct:8.3f} ms")
    print(f"  cube_host.pixel_series            {registry:8.3f} ms")
    print(f"  GET through the server (httpx)    {served:8.3f} ms")
    print(f"  GET, route without dependencies   {served_bare:8.3f} ms")


if __name__ == "__main__":
    main()
