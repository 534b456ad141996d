"""The request dependencies called directly: settings from the environment, the API-key check, the client
address, the rate limiter on a set clock, and the file-id and pixel checks."""
import subprocess
import sys

import pytest
from fastapi import HTTPException
from starlette.requests import Request

from child_env import child_env
from quorlib.server.api.v1 import dependencies as deps
from quorlib.server.api.v1.dependencies import RateLimiter
from quorlib.server.config import ServerConfig, config


@pytest.fixture(autouse=True)
def fresh_config():
    config.reset()
    yield
    config.reset()


def request(peer=("127.0.0.1", 50000), headers=()):
    scope = {"type": "http", "method": "GET", "path": "/", "query_string": b"",
             "headers": [(k.lower().encode(), v.encode()) for k, v in headers]}
    if peer is not None:
        scope["client"] = peer
    return Request(scope)


ENV_CASES = [
    ({}, {"api_keys": [], "known_proxies": ["127.0.0.1", "::1"], "rate_limit_enabled": True,
          "rate_limit_requests": 100, "rate_limit_window_seconds": 60}),
    ({"QUORLIB_SERVER_API_KEYS": " k1, k2 ,,", "QUORLIB_SERVER_KNOWN_PROXIES": "10.0.0.1",
      "QUORLIB_SERVER_RATE_LIMIT": "off", "QUORLIB_SERVER_RATE_LIMIT_REQUESTS": "7",
      "QUORLIB_SERVER_RATE_LIMIT_WINDOW_SECONDS": "5"},
     {"api_keys": ["k1", "k2"], "known_proxies": ["10.0.0.1"], "rate_limit_enabled": False,
      "rate_limit_requests": 7, "rate_limit_window_seconds": 5}),
    ({"QUORLIB_SERVER_KNOWN_PROXIES": ""}, {"known_proxies": []}),
]


@pytest.mark.parametrize("env,expected", ENV_CASES)
def test_settings_from_the_environment(monkeypatch, env, expected):
    for name in ("API_KEYS", "KNOWN_PROXIES", "RATE_LIMIT", "RATE_LIMIT_REQUESTS", "RATE_LIMIT_WINDOW_SECONDS"):
        monkeypatch.delenv("QUORLIB_SERVER_" + name, raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    cfg = ServerConfig()
    for key, value in expected.items():
        assert getattr(cfg, key) == value, key


def test_host_settings_win_over_the_environment(monkeypatch):
    monkeypatch.setenv("QUORLIB_SERVER_RATE_LIMIT_REQUESTS", "7")
    cfg = ServerConfig()
    cfg.rate_limit_requests = 3
    cfg.api_keys = ("a",)
    assert cfg.rate_limit_requests == 3 and cfg.api_keys == ("a",)
    cfg.reset()
    assert cfg.rate_limit_requests == 7


@pytest.mark.parametrize("name,value,error", [("api_keys", "abc", TypeError), ("api_keys", [1], TypeError),
                                              ("known_proxies", 5, TypeError), ("rate_limit_requests", 1.5, TypeError)])
def test_bad_settings_are_refused(name, value, error):
    with pytest.raises(error, match=name):
        setattr(ServerConfig(), name, value)


@pytest.mark.parametrize("variable,value", [("QUORLIB_SERVER_RATE_LIMIT", "maybe"),
                                            ("QUORLIB_SERVER_RATE_LIMIT_REQUESTS", "ten")])
def test_bad_environment_values_name_the_variable(monkeypatch, variable, value):
    monkeypatch.setenv(variable, value)
    cfg = ServerConfig()
    with pytest.raises(ValueError, match=variable):
        cfg.rate_limit_enabled, cfg.rate_limit_requests


def test_a_limit_below_one_fails_at_start_up():
    code = "from quorlib.server.api.v1 import dependencies"
    out = subprocess.run([sys.executable, "-c", code], env=child_env(QUORLIB_SERVER_RATE_LIMIT_REQUESTS="0"),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode != 0 and "ValueError: requests must be positive" in out.stderr


KEY_CASES = [
    ([], None, "dev-key", None), ([], "whatever", "dev-key", None),
    (["k1", "K2"], None, None, (401, "Missing API key. Provide X-API-Key header.")),
    (["k1", "K2"], "", None, (401, "Missing API key. Provide X-API-Key header.")),
    (["k1", "K2"], "K1", None, (403, "Invalid API key.")), (["k1", "K2"], "dev-key", None, (403, "Invalid API key.")),
    (["k1", "K2"], "K2", "K2", None), (["k1", "K2"], "k1", "k1", None),
]


@pytest.mark.parametrize("keys,key,identity,refusal", KEY_CASES)
def test_api_key_check(keys, key, identity, refusal):
    config.api_keys = keys
    if refusal is None:
        assert deps.verify_api_key(key) == identity
    else:
        with pytest.raises(HTTPException) as err:
            deps.verify_api_key(key)
        assert (err.value.status_code, err.value.detail) == refusal and err.value.headers is None
        assert key is None or key not in err.value.detail or key == ""


ADDRESS_CASES = [
    (("127.0.0.1", 1), [("X-Forwarded-For", " 1.1.1.1 , 2.2.2.2")], "2.2.2.2"),
    (("127.0.0.1", 1), [("X-Forwarded-For", " 1.1.1.1 , ::1")], "1.1.1.1"),
    (("127.0.0.1", 1), [("X-Forwarded-For", ""), ("X-Real-IP", " 3.3.3.3 ")], " 3.3.3.3 "),
    (("127.0.0.1", 1), [], "127.0.0.1"),
    (("8.8.8.8", 1), [("X-Forwarded-For", "1.1.1.1"), ("X-Real-IP", "3.3.3.3")], "8.8.8.8"),
    (None, [("X-Forwarded-For", "1.1.1.1")], "unknown"),
]


@pytest.mark.parametrize("peer,headers,expected", ADDRESS_CASES)
def test_client_address(peer, headers, expected):
    assert deps.get_client_ip(request(peer, headers)) == expected


def limiter_on(clock, requests=3, window=60):
    limiter = RateLimiter(requests, window)
    limiter._set_clock(lambda: clock[0])
    return limiter


def test_limiter_timeline():
    clock = [0.0]
    limiter = limiter_on(clock)
    steps = [(0, True, 2, 0), (10, True, 1, 0), (20, True, 0, 0), (30, False, 0, 31), (60, True, 0, 0)]
    for now, allowed, remaining, retry in steps:
        clock[0] = now
        ok, info = limiter.is_allowed("key", "1.2.3.4")
        assert ok is allowed and list(info.items()) == [("limit", 3), ("remaining", remaining),
                                                         ("retry_after", retry)], now
    assert limiter._buckets == {"key:1.2.3.4": [10.0, 20.0, 60.0]}
    assert (limiter.requests, limiter.window_seconds) == (3, 60)
    assert RateLimiter._get_key("k", "::1") == "k:::1"


def test_cleanup_keeps_a_bucket_exactly_one_window_old():
    clock = [0.0]
    limiter = limiter_on(clock)
    assert limiter.cleanup() == 0
    limiter.is_allowed("a", "x")
    clock[0] = 40.0
    limiter.is_allowed("b", "x")
    clock[0] = 100.0
    assert limiter.cleanup() == 1 and list(limiter._buckets) == ["b:x"]


@pytest.mark.parametrize("args,error", [((0, 60), ValueError), ((-2, 60), ValueError), (("3", 60), TypeError),
                                        ((3, None), TypeError)])
def test_limiter_construction_errors(args, error):
    with pytest.raises(error):
        RateLimiter(*args)


def test_rate_limit_dependency(monkeypatch):
    clock = [0.0]
    limiter = limiter_on(clock, requests=1)
    monkeypatch.setattr(deps, "rate_limiter", limiter)
    req = request(("9.9.9.9", 1))
    assert deps.rate_limit_dependency(req, "id") == "id"
    clock[0] = 0.5
    with pytest.raises(HTTPException) as err:
        deps.rate_limit_dependency(req, "id")
    assert err.value.status_code == 429 and err.value.detail == "Rate limit exceeded. Retry after 60 seconds."
    assert list(err.value.headers.items()) == [("X-RateLimit-Limit", "1"), ("X-RateLimit-Remaining", "0"),
                                               ("Retry-After", "60")]
    # Switched off: the limiter is not consulted, no bucket appears.
    config.rate_limit_enabled = False
    assert deps.rate_limit_dependency(request(("7.7.7.7", 1)), "other") == "other"
    assert list(limiter._buckets) == ["id:9.9.9.9"]
    # Without connection information every request of an identity shares the bucket "unknown".
    config.rate_limit_enabled = True
    assert deps.rate_limit_dependency(request(None), "id") == "id"
    assert "id:unknown" in limiter._buckets


class Host:
    def __init__(self, height=100, width=200):
        self.meta = {"f": {"height": height, "width": width}}

    def is_loaded(self, file_id):
        return file_id in self.meta

    def get_metadata(self, file_id):
        return self.meta[file_id]


COORD_CASES = [
    (99, 199, None), (0, 0, None),
    (100, -1, "Invalid coordinates: row=100 is outside bounds [0, 99]; col=-1 is outside bounds [0, 199]. "
              "Dataset dimensions: height=100, width=200"),
    (-5, 3, "Invalid coordinates: row=-5 is outside bounds [0, 99]. Dataset dimensions: height=100, width=200"),
    (0, 10 ** 30, f"Invalid coordinates: col={10 ** 30} is outside bounds [0, 199]. "
                  "Dataset dimensions: height=100, width=200"),
]


@pytest.mark.parametrize("row,col,detail", COORD_CASES)
def test_pixel_coordinates(monkeypatch, row, col, detail):
    monkeypatch.setattr(deps, "cube_host", Host())
    if detail is None:
        assert deps.validate_pixel_coords("f", row, col) == (row, col)
    else:
        with pytest.raises(HTTPException) as err:
            deps.validate_pixel_coords("f", row, col)
        assert (err.value.status_code, err.value.detail) == (400, detail)


def test_file_id_check(monkeypatch):
    monkeypatch.setattr(deps, "cube_host", Host())
    assert deps.get_file_id_or_404("f") == "f"
    with pytest.raises(HTTPException) as err:
        deps.get_file_id_or_404("nope ")
    assert err.value.status_code == 404
    assert err.value.detail == "No loaded file found with ID: nope . Load the file first using POST /api/v1/load."
    # A file unloaded between the file-id check and the pixel check is answered as one never loaded.
    with pytest.raises(HTTPException) as err:
        deps.validate_pixel_coords("nope", 0, 0)
    assert err.value.status_code == 404
    assert err.value.detail == "No loaded file found with ID: nope. Load the file first using POST /api/v1/load."
