# Types of the Kelvane extension module, for type checkers and IDEs.
import datetime as datetime
import json as json
import sys as sys
import time as time
from collections.abc import Mapping, Sequence
from types import ModuleType
from typing import Any, TypedDict, type_check_only

import numpy as np
from numpy.typing import ArrayLike, NDArray

# The runtime lists every public global, in the order the module binds them.
__all__ = [
    "xw",
    "np",
    "pd",
    "plt",
    "norm",
    "chi2",
    "json",
    "sys",
    "pymssql",
    "requests",
    "datetime",
    "f",
    "jenkspy",
    "xlrd",
    "time",
    "config",
    "min_pos",
    "Lars",
    "MSSQL",
    "get_model_by_ID",
    "get_model_by_id_and_version",
    "pca",
    "get_history_value",
    "main",
]

# The packages the module binds: typed loosely where the package ships no types of its own.
xw: ModuleType
pd: ModuleType
plt: ModuleType
norm: Any
chi2: Any
f: Any
pymssql: ModuleType
requests: ModuleType
jenkspy: ModuleType
xlrd: ModuleType
config: ModuleType

# Names for annotations only (import them under `if TYPE_CHECKING:`): they do not exist at run time.
@type_check_only
class PcaResult(TypedDict):
    """The document `pca` returns: one list per variable in the matrices, one value per sample in SPE."""

    sampleData: list[list[float]]
    reconData: list[list[float]]
    errorData: list[list[float]]
    R: float
    SPE: list[float]
    paraState: list[list[float]]

@type_check_only
class MainResult(PcaResult):
    """The document `main` returns: `pca`'s, stamped with the start of the first time window."""

    time: str

class MSSQL:
    host: Any
    user: Any
    pwd: Any
    db: Any
    conn: Any
    def __init__(self, host: Any, user: Any, pwd: Any, database: Any) -> None: ...
    def _MSSQL__GetConnect(self, /) -> Any: ...
    def ExecQuery(
        self, sql: str, sql_params: Sequence[Any] | None = None
    ) -> list[tuple[Any, ...]]: ...
    def ExecNonQuery(self, sql: str) -> None: ...

def min_pos(X: NDArray[Any], /) -> tuple[Any, NDArray[np.intp], NDArray[np.intp]]: ...
def Lars(
    X: NDArray[Any],
    Y: ArrayLike,
    D: NDArray[Any],
    DIAG: ArrayLike,
    t: object,
    limit_line: float,
    lamuta: object,
) -> tuple[NDArray[np.float64], list[np.float64]]: ...
def get_model_by_ID(model_id: Any, version: Any = "v-test") -> Any: ...
def get_model_by_id_and_version(model_id: Any, version: Any) -> Any: ...
def pca(model: Mapping[str, Any], Data_origin: NDArray[Any]) -> PcaResult: ...
def get_history_value(points: str, time: str, interval: Any) -> NDArray[Any]: ...
def main(info: Mapping[str, Any], /) -> MainResult: ...
