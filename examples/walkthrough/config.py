"""Deployment settings for the walk-through: both servers on this machine.

The model store's password is read from the environment at each use, never written here.
"""
import os

_EXA_IP = "127.0.0.1"  # the historian; Kelvane always calls its port 9000
_SQL_IP = "127.0.0.1"  # the model store
_PORT = 1433
_PASSWORD_VARIABLE = "KELVANE_MODELSTORE_PASSWORD"  # the one the local server reads


def __getattr__(name):
    if name == "_SQL_PWD":
        try:
            return os.environ[_PASSWORD_VARIABLE]
        except KeyError:
            raise AttributeError(f"config._SQL_PWD: set the environment variable {_PASSWORD_VARIABLE}") from None
    raise AttributeError(f"module 'config' has no attribute {name!r}")
