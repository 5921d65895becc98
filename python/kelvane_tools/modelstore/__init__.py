"""Model-store server: a test and demo stand-in for SQL Server holding the model records."""

from .server import ModelStoreServer

__all__ = ["ModelStoreServer"]
