"""Fixtures: the project's historian server on the bundled plant data, on a loopback address."""

import pytest

from kelvane_tools.historian import HistorianServer


@pytest.fixture
def historian():
    """A running HistorianServer (port 9000 on a free 127.0.0.x); `.requests` lists the latest
    requests (1000 of them)."""
    with HistorianServer() as server:
        yield server


@pytest.fixture
def historian_config(historian, config):
    """The historian server, with config._EXA_IP pointing Kelvane at it."""
    config._EXA_IP = historian.host
    return historian
