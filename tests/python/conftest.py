import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

# Set by scripts/sanitize.sh, which runs this suite on the ASan + UBSan build.
SANITIZER = os.environ.get("QUORLIB_SANITIZER") == "1"


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "no_sanitizer(reason): the test cannot hold under AddressSanitizer (it measures the memory of the "
        "process, whose shadow memory and quarantine the sanitizer inflates) or takes many minutes there; skipped "
        "on the sanitizer build")
    config.addinivalue_line(
        "markers",
        "long_running: among the longest tests of the suite (a minute or more on the sanitizer build); collected "
        "first, so that the workers start them first and none of them ends the run alone")


def pytest_collection_modifyitems(config, items):
    items.sort(key=lambda item: item.get_closest_marker("long_running") is None)  # stable: the rest keep their order
    if not SANITIZER:
        return
    for item in items:
        marker = item.get_closest_marker("no_sanitizer")
        if marker is not None:
            reason = marker.args[0] if marker.args else marker.kwargs.get("reason", "incompatible with ASan")
            item.add_marker(pytest.mark.skip(reason="sanitizer build: " + reason))


def pytest_make_parametrize_id(config, val, argname):
    # Long byte strings and texts are named by their size, not spelled out in the test id.
    if isinstance(val, (bytes, bytearray, str)) and len(val) > 64:
        return f"{argname}-{type(val).__name__}{len(val)}"
    return None
