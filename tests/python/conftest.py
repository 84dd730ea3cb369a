"""Shared helpers of the Python tests."""
import contextlib

import pytest


@contextlib.contextmanager
def _raises_fatal(message=None):
    # kestrovan.FatalError is no module attribute and no Exception: match it by its name.
    with pytest.raises(BaseException) as info:
        yield info
    err_type = type(info.value)
    assert (err_type.__module__, err_type.__name__) == ("kestrovan", "FatalError"), repr(info.value)
    if message is not None:
        assert info.value.args == (message,)


@pytest.fixture
def raises_fatal():
    """`with raises_fatal("message"):` expects kestrovan.FatalError carrying that message."""
    return _raises_fatal


@pytest.fixture
def address_limit():
    """Skips a test that runs children under an address-space limit (RLIMIT_AS) when the address
    sanitizer is loaded: it reserves terabytes of address space, so no such limit can work."""
    with open("/proc/self/maps") as maps:
        if "libasan" in maps.read():
            pytest.skip("an address-space limit cannot work under the address sanitizer")


@pytest.fixture
def plain_allocator():
    """Skips a test that measures the resident memory of children when the address sanitizer is
    loaded: its allocator keeps freed memory in quarantine and pads every block."""
    with open("/proc/self/maps") as maps:
        if "libasan" in maps.read():
            pytest.skip("resident memory under the address sanitizer is not the allocator's")
