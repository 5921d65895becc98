"""Calls a type checker must refuse; each refused line ends with the error code it must draw."""

from __future__ import annotations

import numpy as np

import Kelvane

request = {"Model_id": 528, "Test_Data": {"points": "A", "time": "t0,t1", "interval": 300}}
Kelvane.mian(request)  # attr-defined
Kelvane.main()  # call-arg
Kelvane.main(info=request)  # call-arg
Kelvane.pca({"K": 1})  # call-arg
Kelvane.get_history_value(["A"], "t0,t1", 300)  # arg-type
Kelvane.min_pos(np.eye(2), np.eye(2))  # call-arg
Kelvane.Lars(np.eye(2), np.ones(2), np.eye(2), np.eye(2), 0, 1.0)  # call-arg
Kelvane.MSSQL("host", "sa", "pwd")  # call-arg
Kelvane.MSSQL("host", "sa", "pwd", "alert").GetConnect()  # attr-defined
Kelvane.main(request)["SPEE"]  # typeddict-item
