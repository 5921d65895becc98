"""The deployment's `config` module: found, loaded, bound to Kelvane, shipped to workers.

A deployment gives its config as a file (--config FILE) or as `config` on the import path.
`bound` makes Kelvane read it for the duration of a block; `ship` takes the values a worker
process needs (read here, so a `config` that reads its password from the environment reads
it here), and `install` binds a worker's Kelvane to them.
"""

import contextlib
import importlib
import importlib.util
import os
import sys
import types

from . import cli

# What Kelvane reads from `config`; read also when the module defines them on demand.
CONFIG_NAMES = (
    "_EXA_IP",
    "_EXA_TIMEOUT",
    "_EXA_MAX_BYTES",
    "_SQL_IP",
    "_SQL_PWD",
    "_PORT",
    "_SQL_TIMEOUT",
)
NO_CONFIG = (
    "no deployment config: put config.py on the import path or pass "
    "--config FILE (see examples/config.example.py)"
)


def from_file(path):
    """The config module the file at `path` defines, as the file's code makes it."""
    found = importlib.util.spec_from_file_location("config", path)
    if found is None or found.loader is None:
        raise ImportError(f"cannot load a config module from {path}")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def load(path=None):
    """The deployment's config module: the file at `path`, else `config` on the import path;
    InputError when there is none or its code fails."""
    if path is None:
        try:
            return importlib.import_module("config")
        except ModuleNotFoundError as e:
            if e.name != "config":
                raise
            raise cli.InputError(NO_CONFIG) from None
    if not os.path.isfile(path):
        raise cli.InputError(f"--config {path}: no such file (see examples/config.example.py)")
    try:
        return from_file(path)
    except Exception as e:
        raise cli.InputError(f"--config {path}: {type(e).__name__}: {e}") from None


def _import_kelvane():
    try:
        import Kelvane
    except ModuleNotFoundError as e:  # Kelvane imports `config` as it loads
        if e.name != "config":
            raise
        raise cli.InputError(NO_CONFIG) from None
    return Kelvane


@contextlib.contextmanager
def bound(config=None):
    """Kelvane bound to `config` (a module or a file path) for the duration; None keeps its own."""
    if config is None:
        yield _import_kelvane()
        return
    if isinstance(config, (str, os.PathLike)):
        config = load(os.fspath(config))
    previous = sys.modules.get("config")
    sys.modules["config"] = config
    try:
        kelvane = _import_kelvane()
        saved = kelvane.config
        kelvane.config = config
        try:
            yield kelvane
        finally:
            kelvane.config = saved
    finally:
        if previous is None:
            sys.modules.pop("config", None)
        else:
            sys.modules["config"] = previous


class ShippedConfig:
    """The values of a deployment's `config`, as a worker installs them.

    Its repr names the attributes only: a task's arguments can reach a scheduler's log, and
    these hold the model store's password.
    """

    __slots__ = ("values", "missing")

    def __init__(self, values, missing):
        self.values, self.missing = values, missing

    def __repr__(self):
        return f"<deployment config {', '.join(sorted(self.values))}>"

    def __eq__(self, other):
        return (
            isinstance(other, ShippedConfig)
            and self.values == other.values
            and self.missing == other.missing
        )

    def __getstate__(self):
        return self.values, self.missing

    def __setstate__(self, state):
        self.values, self.missing = state

    def module(self):
        module = types.ModuleType("config", "Deployment config shipped to this worker.")
        module.__dict__.update(self.values)
        missing = dict(self.missing)

        def __getattr__(name):
            raise AttributeError(missing.get(name, f"module 'config' has no attribute {name!r}"))

        # A module-level __getattr__ answers the names the deployment left out.
        module.__dict__.update(__getattr__=__getattr__, __shipped__=self)
        return module


def _plain(value):
    if value is None or isinstance(value, (str, bytes, bool, int, float)):
        return True
    if isinstance(value, (list, tuple)):
        return all(_plain(v) for v in value)
    if isinstance(value, dict):
        return all(isinstance(k, str) and _plain(v) for k, v in value.items())
    return False


def ship(module):
    """A ShippedConfig of `module`: its plain-data attributes and the ones Kelvane reads, the
    latter through the module's own attribute hook; a missing one keeps its error text.
    InputError for a setting that cannot travel."""
    values = {
        name: value
        for name, value in vars(module).items()
        if not name.startswith("__") and _plain(value)
    }
    missing = {}
    for name in CONFIG_NAMES:
        try:
            value = getattr(module, name)
        except AttributeError as e:
            values.pop(name, None)
            missing[name] = str(e)
            continue
        if not _plain(value):
            raise cli.InputError(
                f"config.{name} is a {type(value).__name__}, which cannot travel to the workers"
            )
        values[name] = value
    return ShippedConfig(values, missing)


def install(shipped):
    """Kelvane bound to the shipped config for the rest of this (worker) process; the first
    task in a worker imports it."""
    current = sys.modules.get("config")
    if getattr(current, "__shipped__", None) != shipped:
        current = shipped.module()
        sys.modules["config"] = current
        loaded = sys.modules.get("Kelvane")
        if loaded is not None:
            vars(loaded)["config"] = current
    import Kelvane

    return Kelvane
