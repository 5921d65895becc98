"""Deployment settings read by Kelvane: copy to config.py on the host program's import path.

Kelvane imports `config` once while loading and reads these attributes at the moment of each
call, so a host program may change them at run time.
"""
import os

# Host of the plant historian's web service (name or address); the port 9000 is fixed.
_EXA_IP = "historian.plant.example"

# Optional: how long to wait for the historian, in seconds: one number for connecting and for
# reading, or a (connect, read) pair. The read limit also bounds each whole exchange, however
# the reply trickles in; None for it waits for ever. Without the setting, (10, 60) applies.
# _EXA_TIMEOUT = (5, 120)

# Optional: the largest historian reply body accepted, in bytes after any gzip inflation; a
# larger one fails the call instead of filling memory. Without it, 256 MiB applies.
# _EXA_MAX_BYTES = 64 * 1024 * 1024

# SQL Server holding the database `alert` with the model records.
_SQL_IP = "modelstore.plant.example"
_PORT = 1433

# Optional: how long to wait for SQL Server, in seconds (rounded up to whole ones): one number
# for the login and for each statement, or a (login, query) pair. Without it, (30, 300) applies.
# _SQL_TIMEOUT = (10, 120)

# The password of the model-store login comes from the environment, never from this file.
_PASSWORD_VARIABLE = "KELVANE_SQL_PWD"


def __getattr__(name):
    # Read at each use, so a missing variable fails the call that needs it, not Kelvane's import.
    if name == "_SQL_PWD":
        try:
            return os.environ[_PASSWORD_VARIABLE]
        except KeyError:
            raise AttributeError(f"config._SQL_PWD: set the environment variable {_PASSWORD_VARIABLE}") from None
    raise AttributeError(f"module 'config' has no attribute {name!r}")
