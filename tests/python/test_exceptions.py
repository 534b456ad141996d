import pytest

from quorlib import exceptions


@pytest.mark.parametrize("name, bases", [
    ("QRVAError", (Exception,)),
    ("CoordinateError", (exceptions.QRVAError, ValueError)),
    ("BadArchiveError", (exceptions.QRVAError, ValueError)),
])
def test_error_hierarchy(name, bases):
    cls = getattr(exceptions, name)
    assert cls.__module__ == "quorlib.exceptions"
    for base in bases:
        assert issubclass(cls, base)
    with pytest.raises(exceptions.QRVAError, match="boom"):
        raise cls("boom")
