"""Request dependencies of the HTTP API's routes: the API-key check, the client's address, the rate limit, the
file-id and pixel checks against the loaded containers, and the answer to containers that cannot be served.
FastAPI reads these signatures; each function forwards to its compiled check."""
from typing import Iterator, Optional, Tuple

from quorlib.server.api.v1 import _checks

try:
    from fastapi import Depends, Request, Security
    from fastapi.security import APIKeyHeader
except ModuleNotFoundError as e:
    raise ImportError(f"No module named {e.name!r}{_checks.optional_module_hint(e.name or 'fastapi')}") from e

from quorlib.server.api.v1._checks import RateLimiter
from quorlib.server.config import config
from quorlib.server.services.cube_host import cube_host

__all__ = ["api_key_header", "verify_api_key", "get_client_ip", "RateLimiter", "rate_limiter",
           "rate_limit_dependency", "get_file_id_or_404", "validate_pixel_coords", "invalid_value_as_400",
           "client_errors_as_4xx"]

api_key_header = APIKeyHeader(name="X-API-Key", auto_error=False)

rate_limiter = RateLimiter(config.rate_limit_requests, config.rate_limit_window_seconds)


def verify_api_key(api_key: Optional[str] = Security(api_key_header)) -> str:
    """The caller's identity: its configured key, or "dev-key" while no key is configured."""
    return _checks.verify_api_key(config.api_keys, api_key)


def get_client_ip(request: Request) -> str:
    """The client's address, from forwarding headers only when the peer is a known proxy."""
    return _checks.client_ip(request, config.known_proxies)


def rate_limit_dependency(request: Request, api_key: str = Depends(verify_api_key)) -> str:
    """The identity, once the client's request fits in its rate limit."""
    if not config.rate_limit_enabled:
        return api_key
    return _checks.rate_limit(rate_limiter, api_key, get_client_ip(request))


def get_file_id_or_404(file_id: str) -> str:
    """The file id, when it names a loaded container."""
    return _checks.loaded_file_id(cube_host, file_id)


def validate_pixel_coords(file_id: str, row: int, col: int) -> Tuple[int, int]:
    """(row, col), when both lie inside the container's raster."""
    return _checks.pixel_coords(cube_host, file_id, row, col)


def invalid_value_as_400() -> Iterator[None]:
    """Turns an invalid-value error raised while the request is served (a container the registry cannot load or
    read) into a 400 answer naming the fault, instead of an internal error."""
    try:
        yield
    except ValueError as error:
        refusal = _checks.invalid_value_refusal(error)
        if refusal is None:
            raise
        raise refusal from error


def client_errors_as_4xx(request: Request) -> Iterator[None]:
    """Turns the errors of the client's raised while the request is served into 4xx answers instead of internal
    errors: an invalid value or a container that cannot be read (a truncated or overwritten file, a text file, a
    loaded file changed at its path since its load) 400, a path that names no file 404, a folder 400, and the registry's KeyError for the request's file id once
    that id is no longer loaded (unloaded while the request was served) 404, as for an id never loaded."""
    try:
        yield
    except Exception as error:
        refusal = _checks.request_refusal(error, cube_host, request.path_params.get("file_id"))
        if refusal is None:
            raise
        raise refusal from error
