"""Pytest fixtures: the project's model-store server (SQL Server's protocol over SQLite) on loopback."""
import random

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


def realistic_record(seed=7, variables=27, retained=5, note_padding=0):
    """A trained model record as stored: 27 variables (about 20 KB of JSON), non-ASCII extras."""
    rng = random.Random(seed)
    vec = [[rng.uniform(-1, 1) for _ in range(variables)] for _ in range(variables)]
    return {
        "para": {
            "Model_info": {
                "Train_X_mean": [rng.uniform(0, 500) for _ in range(variables)],
                "Train_X_std": [rng.uniform(0.1, 20) for _ in range(variables)],
                "featValue": sorted((rng.uniform(0, 9) for _ in range(variables)), reverse=True),
                "featVec": vec,
                "K": retained,
                "selectVec": [row[:retained] for row in vec],
            },
            "描述": "一号泵 出口压力 ü € 😀 it's",
            "points": ["Kühlwasser-Temperatur °C %02d" % j for j in range(variables)],
        },
        "note": "Druck 压力 — Ölstand ≥ 5 € 😀 it's \"quoted\"" + "x" * note_padding,
    }
