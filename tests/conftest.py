"""Shared test set-up: a deployment `config` module registered before Kelvane loads."""

import sys
import types

import pytest

if sys.version_info < (3, 9):
    import backports
    import bridge  # the tools need 3.9+: the tests reach them on such an interpreter

    backports.install()
    bridge.install()

_DEFAULTS = {"_EXA_IP": "127.0.0.1", "_SQL_IP": "127.0.0.1", "_SQL_PWD": "", "_PORT": 1433}

if "config" not in sys.modules:
    _config = types.ModuleType("config")
    _config.__dict__.update(_DEFAULTS)
    sys.modules["config"] = _config

import Kelvane  # noqa: E402  (needs config first)

pytest_plugins = ["fixtures_historian", "fixtures_modelstore"]
if sys.version_info >= (3, 9):  # the watcher is a tool, which needs 3.9+
    pytest_plugins.append("fixtures_watch")


@pytest.fixture
def config(monkeypatch):
    """The deployment configuration Kelvane reads; attributes set here are undone after the test."""
    cfg = Kelvane.config
    for key, value in _DEFAULTS.items():
        monkeypatch.setattr(cfg, key, value, raising=False)
    return cfg


@pytest.fixture(autouse=True)
def _namespace_order():
    """Tests delete and restore module globals, which moves them to the end of the namespace;
    put them back in the load order the module guarantees, so no test depends on another."""
    order = list(vars(Kelvane))
    yield
    namespace = vars(Kelvane)
    if list(namespace) != order and set(namespace) == set(order):
        items = [(name, namespace[name]) for name in order]
        namespace.clear()
        namespace.update(items)


@pytest.fixture
def kelvane():
    return Kelvane
