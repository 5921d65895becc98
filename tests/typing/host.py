"""A host program as a type checker sees it: `mypy --strict` passes it with Kelvane's stub."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

import Kelvane

if TYPE_CHECKING:
    from Kelvane import MainResult, PcaResult


def alarms(request: dict[str, Any], limit: float) -> list[str]:
    result: MainResult = Kelvane.main(request)
    start: str = result["time"]
    spe: list[float] = result["SPE"]
    return [f"{start} +{i}" for i, value in enumerate(spe) if value > limit]


def evaluate(model_id: int, version: str, points: str, time: str) -> PcaResult:
    record = Kelvane.get_model_by_id_and_version(model_id, version)
    current = Kelvane.get_model_by_ID(model_id)
    same = Kelvane.get_model_by_ID(model_id=model_id, version="v-test")
    assert current == same
    data: NDArray[Any] = Kelvane.get_history_value(points, time, interval=300000)
    result = Kelvane.pca(record["para"]["Model_info"], Data_origin=data)
    recon: list[list[float]] = result["reconData"]
    errors: list[list[float]] = result["errorData"]
    r: float = result["R"]
    assert len(recon) == len(errors) == len(result["sampleData"]) == len(result["paraState"])
    assert r <= 1.0
    return result


def isolate(x: NDArray[np.float64], y: NDArray[np.float64], limit: float) -> list[int]:
    beta, mse = Kelvane.Lars(x, y, x, np.eye(x.shape[1]), 0, limit, 0)
    last: NDArray[np.float64] = beta[-1]
    assert float(mse[-1]) >= 0.0
    return [int(j) for j in np.flatnonzero(last)]


def smallest_step(table: NDArray[np.float64]) -> tuple[float, list[int]]:
    gamma, rows, cols = Kelvane.min_pos(table.copy())
    assert rows.shape == cols.shape
    return float(gamma), [int(i) for i in rows]


def store_rows(host: str, password: str) -> list[tuple[Any, ...]]:
    db = Kelvane.MSSQL(host, "sa", password, database="alert")
    db.ExecNonQuery("UPDATE [alert].[dbo].[Model_CFG] SET model_id = model_id")
    rows = db.ExecQuery(
        "SELECT model_id FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", (528,)
    )
    rows += db.ExecQuery("SELECT 1")
    assert db.db == "alert"
    return rows


numpy_module = Kelvane.np
settings = Kelvane.config
