"""What the tools add to one window beside `pca`, and the array road against plain numpy.

    PYTHONPATH=build/dev-NAME:python env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \\
        .venv/bin/python bench/bench_window.py [--rounds N]

1. Per window: the model is trained on the bundled plant data's normal period (27 tags); a
   window is (288, 27) or (8640, 27) samples of that period (repeated to the length), either
   as it is ("normal") or with a bias of eight training sds on one tag, so that every sample
   alarms on SPE and is isolated ("all alarmed"). The tools' part is everything after the
   result document exists: `diagnose` (record check, T², data quality, alarms, episodes,
   isolation in one native call), `summarize`, the report document and the strict JSON of a
   fleet's results line (`to_json` of summary and report), once from the result document
   alone and once given the sample matrix the caller passed `pca` (`samples`, which spares
   reading `sampleData` back). The baseline is `Kelvane.pca` on the same window. Target:
   tools / pca <= 1.
2. The array road: `diagnosis.evaluate_arrays` (standardise, project, residual, SPE, T², both
   alarms) on 1000 samples of 50 variables, against plain numpy doing the same. Target:
   array road / numpy <= 1.

Both run their arms interleaved, the order alternating from round to round; every figure is
the median over rounds of one arm's time over the other's.
"""

import argparse
import os
import statistics
import sys
import time
import types
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np

sys.modules.setdefault("config", types.ModuleType("config"))
import Kelvane  # noqa: E402  (needs config first)

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from records import NORMAL, PLANT_DATA, model_of, plant_record, trained  # noqa: E402

from kelvane_tools import diagnosis, train  # noqa: E402

SIZES = (288, 8640)
BIAS_SD = 8.0
START = "2021-01-13 00:00:00"


def interleaved(arms, rounds, repeat):
    """Per round, each arm's seconds for `repeat` calls; the order alternates by round."""
    times = {name: [] for name in arms}
    names = list(arms)
    for i in range(rounds):
        for name in names if i % 2 == 0 else names[::-1]:
            function = arms[name]
            start = time.perf_counter()
            for _ in range(repeat):
                function()
            times[name].append(time.perf_counter() - start)
    return times


def ratio(times, over, under):
    return statistics.median(a / b for a, b in zip(times[over], times[under]))


def request_for(tags, n):
    end = np.datetime64(START) + np.timedelta64(n, "m")
    window = f"{START},{str(end).replace('T', ' ')}"
    return {
        "Model_id": 1,
        "Test_Data": {"points": ",".join(tags), "time": window, "interval": 60000},
    }


def windows():
    record = plant_record()
    model = model_of(record)
    frame = train.read_samples(PLANT_DATA)
    normal = train.period(frame, *NORMAL)[model["tags"]].to_numpy(float)
    std = np.asarray(model["Train_X_std"], float)
    for n in SIZES:
        X = np.ascontiguousarray(np.resize(normal, (n, normal.shape[1])))
        biased = X.copy()
        biased[:, 5] += BIAS_SD * std[5]
        for label, samples in (("normal", X), ("all alarmed", biased)):
            yield record, request_for(model["tags"], n), samples, f"({n}, 27) {label}"


def tools_part(record, request, result, samples=None):
    diag = diagnosis.diagnose(record, request, result, samples=samples)
    summary = diagnosis.summarize(request, result, diag)
    return diagnosis.to_json({"status": "done", "summary": summary, "report": diag.report})


def per_window(rounds):
    print("tools' part of a window (diagnosis, summary, report, results line) / pca:")
    for record, request, X, label in windows():
        model = model_of(record)
        result = Kelvane.pca(model, X)
        result["time"] = START
        report = diagnosis.reduce(record, request, result)
        alarmed = sum(report["samples"]["alarm"])
        repeat = max(1, 2000 // len(X))
        times = interleaved(
            {
                "pca": lambda: Kelvane.pca(model, X),
                "tools": lambda: tools_part(record, request, result),
                "tools, samples held": lambda: tools_part(record, request, result, X),
            },
            rounds,
            repeat,
        )
        document = ratio(times, "tools", "pca")
        held = ratio(times, "tools, samples held", "pca")
        print(
            f"  {label:<24} {document:5.2f} from the document alone, {held:5.2f} with the "
            f"samples given pca  ({alarmed} of {len(X)} alarmed, {len(report['episodes'])} "
            f"episodes; target <= 1: {'met' if max(document, held) <= 1 else 'missed'})"
        )


def array_road(rounds):
    record = trained(m=50, k=8, n=4000, seed=3)
    model = model_of(record)
    table, _ = diagnosis.limits(model)
    noise = np.random.default_rng(4).normal(size=(1000, 50))
    X = np.ascontiguousarray(noise * model["Train_X_std"] + model["Train_X_mean"])
    arrays = diagnosis.ModelArrays(model)
    mean, std, P, values = arrays.mean, arrays.std, arrays.P, arrays.values
    spe_limit, t2_limit = table["SPE"]["0.99"], table["T2"]["0.99"]

    def plain():
        Z = (X - mean) / std
        T = Z @ P
        R = Z - T @ P.T
        spe = (R * R).sum(axis=1)
        t2 = (T * T / values).sum(axis=1)
        return spe > spe_limit, t2 > t2_limit

    road = diagnosis.evaluate_arrays(arrays, X, table)
    reference = plain()
    assert (road.spe_alarm == reference[0]).all() and (road.t2_alarm == reference[1]).all()
    times = interleaved(
        {
            "numpy": plain,
            "road": lambda: diagnosis.evaluate_arrays(arrays, X, table),
            "road from the model object": lambda: diagnosis.evaluate_arrays(model, X, table),
        },
        rounds,
        200,
    )
    figure = ratio(times, "road", "numpy")
    print(
        f"SPE, T2 and alarms of (1000, 50), evaluate_arrays / plain numpy: {figure:.2f} "
        f"(target <= 1: {'met' if figure <= 1 else 'missed'}); from the model object, "
        f"converting its lists each call: {ratio(times, 'road from the model object', 'numpy'):.2f}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    rounds = parser.parse_args().rounds
    per_window(rounds)
    array_road(rounds)


if __name__ == "__main__":
    main()
