"""Fixtures: the project's model-store server (SQL Server's protocol over SQLite) on loopback."""

import pytest

from kelvane_tools.modelstore import ModelStoreServer

PASSWORD = "Kelvane-test-pw1"


@pytest.fixture
def modelstore(tmp_path):
    """A fresh server on a fresh SQLite file, on 127.0.0.1 and a free port, password PASSWORD."""
    with ModelStoreServer(tmp_path / "modelstore.sqlite", PASSWORD) as server:
        yield server


@pytest.fixture
def modelstore_config(modelstore, config):
    """The deployment config pointed at `modelstore`; returns the server."""
    config._SQL_IP = modelstore.host
    config._PORT = modelstore.port
    config._SQL_PWD = modelstore.password
    return modelstore
