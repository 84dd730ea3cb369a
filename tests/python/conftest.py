"""Shared helpers of the Python tests."""
import contextlib
import warnings

import pytest


def _sanitized():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# The module runs under the address sanitizer (tools/asan_pytest.sh preloads its runtime).
SANITIZED = _sanitized()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "plain_run(reason): a case that runs in the plain suite only: the sanitizers would "
        "make it slow and add nothing that the smaller cases of its test do not already check")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        mark = item.get_closest_marker("plain_run")
        if mark is not None:
            item.add_marker(pytest.mark.skip(reason=f"plain run only: {mark.args[0]}"))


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
    if SANITIZED:
        pytest.skip("an address-space limit cannot work under the address sanitizer")


@pytest.fixture
def plain_allocator():
    """Skips a test that measures the resident memory of children when the address sanitizer is
    loaded: its allocator keeps freed memory in quarantine and pads every block."""
    if SANITIZED:
        pytest.skip("resident memory under the address sanitizer is not the allocator's")


def solve_silenced(nx, tol, solver):
    """One call of nx.solve with its RuntimeWarning set aside: for tests that read the x a call
    leaves, not how it ended (a tol-0 call cut off at its n iterations warns)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        nx.solve(tol, solver)
