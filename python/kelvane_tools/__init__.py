"""Companion tools for the Kelvane module: servers, training, runner, demo."""

from importlib import metadata as _metadata

try:
    # The one version of the project is the package's: pyproject.toml sets it, the metadata
    # carries it.
    __version__ = _metadata.version("kelvane")
except _metadata.PackageNotFoundError:  # run from a checkout that was never installed
    __version__ = "0+unknown"
