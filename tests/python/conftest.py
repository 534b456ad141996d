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
        "long_running: among the longest tests of the suite (a minute or more on the sanitizer build); each "
        "pytest-xdist worker starts with its share of them, so that none of them ends the run alone")


def long_tests_spread(items, workers):
    """The collection reordered so that each of `workers` pytest-xdist workers begins with its share of the
    long_running tests: the scheduler hands each worker one run of consecutive tests first (a quarter of its
    share, at least two), so the long tests go one or two at the head of each run; the rest keep their order."""
    long = [item for item in items if item.get_closest_marker("long_running") is not None]
    rest = [item for item in items if item.get_closest_marker("long_running") is None]
    if workers <= 1:
        return long + rest
    chunk = max(len(items) // workers // 4, 2)
    out = []
    for worker in range(workers):
        head = long[worker::workers][:chunk]
        out += head + rest[:chunk - len(head)]
        del rest[:chunk - len(head)]
    placed = {id(item) for item in out}
    return out + [item for item in long if id(item) not in placed] + rest


def pytest_collection_modifyitems(config, items):
    items[:] = long_tests_spread(items, getattr(config, "workerinput", {}).get("workercount", 1))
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
