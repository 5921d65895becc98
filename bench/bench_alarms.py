"""Alarms on the benchmark plant: false alarms on unseen normal operation, detection, isolation.

    PYTHONPATH=build/dev-NAME:python env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \\
        .venv/bin/python bench/bench_alarms.py [--seed S] [--seeds N]

The plant is kelvane_tools.benchplant: five days of autocorrelated normal operation with slow
drifts to train on, the next 48 hours of normal operation that no model sees, and five faults
injected into the 24 hours after that (sensor bias, drift, stuck sensor, a process step, a slow
change of a correlation). Three models are trained on the five days:

- "default": `train`'s defaults (K by element-wise cross-validation, limits calibrated on
  time-blocked cross-validation);
- "lags 2": the same with `--lags 2`;
- "default K, theoretical": default's K with the limits from the training eigenvalues;
- "before": the defaults before calibration (K for 85 % of the variance, limits from the
  training eigenvalues).

Printed for each: the share of the later normal period each 99 % limit flags, the alarm
episodes (persistence 3) in those 48 hours, the share of each fault's samples after its onset
that alarm (SPE or T² above its 99 % limit), and their mean. "before" is also shown with limits
moved to the false-alarm rates of "default" on the same later period (its own quantiles there),
so that detection compares at equal false alarms. Isolation: each fault window goes through
`Kelvane.pca` and the diagnosis (`Kelvane.Lars`, onset 10); for every sensor fault the first
SPE episode after the onset with a full onset (10 SPE alarms) must name the faulty tag first;
the stuck sensor is found when data_quality names its tag stale from the onset (a frozen value
is a data-quality fault, never isolated: kelvane_tools.quality).
Shorter episodes before it are printed with the tag they name first.

Targets (default and lags 2): each 99 % limit flags <= 2 % of the later normal period; <= 1
false episode in 48 h; mean detection >= before's at the same false-alarm rate; lags 2 detects
at least as much as default; isolation names every sensor fault's tag first at the onset.
--seeds N repeats the figures for N - 1 further seeds of the plant (no targets there).
"""

import argparse
import datetime
import sys
import types
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.modules.setdefault("config", types.ModuleType("config"))  # nothing here reads a setting

import Kelvane  # noqa: E402  (needs config first)
from kelvane_tools import benchplant, diagnosis, dynamic, train  # noqa: E402
from kelvane_tools import isolation as isolation_module  # noqa: E402

PERSISTENCE = 3
ALARM = "0.99"


def models(plant):
    frame = benchplant.frame(plant, name="training")
    return {
        "default": train.train_frame(frame),
        "lags 2": train.train_frame(frame, lags=2),
        "default K, theoretical": train.train_frame(frame, use="theoretical"),
        "before": train.train_frame(frame, variance=0.85, use="theoretical"),
    }


def stats(record, X):
    """(SPE, T²) of consecutive rows X under the record (lagged as the record asks)."""
    model = record["para"]["Model_info"]
    rows = dynamic.lagged(X, dynamic.lags_of(model))
    Z = (rows - np.asarray(model["Train_X_mean"])) / np.asarray(model["Train_X_std"])
    return diagnosis.spe_of(model, Z), diagnosis.t2_of(model, Z)


def flags(spe, t2, table):
    return diagnosis.alarms(spe, t2, table)


def normal_figures(record, plant, table):
    spe, t2 = stats(record, plant.period("normal"))
    on_spe, on_t2 = flags(spe, t2, table)
    either = on_spe | on_t2
    return {
        "SPE": on_spe.mean(),
        "T2": on_t2.mean(),
        "either": either.mean(),
        "episodes": len(diagnosis.episodes(either, PERSISTENCE)),
        "spe": spe,
        "t2": t2,
    }


def detection(record, plant, table):
    lags = dynamic.lags_of(record["para"]["Model_info"])
    found = {}
    for fault in benchplant.FAULTS:
        X, onset = benchplant.inject(plant, fault.name)
        spe, t2 = stats(record, X)
        on_spe, on_t2 = flags(spe, t2, table)
        found[fault.name] = float((on_spe | on_t2)[onset - lags :].mean())
    return found


def matched(table, figures, target):
    """`table` with the 99 % limits moved to the quantiles of this model's own later-normal
    statistics that flag the shares `target` flags."""
    out = {s: dict(v) for s, v in table.items()}
    for stat, values in (("SPE", figures["spe"]), ("T2", figures["t2"])):
        share = target[stat]
        out[stat][ALARM] = (
            float(np.quantile(values, 1.0 - share)) if share > 0 else float(np.max(values))
        )
    return out


def request_of(plant, tags):
    times = plant.instants("fault")
    end = times[-1] + datetime.timedelta(seconds=benchplant.STEP_S)
    return {
        "Test_Data": {
            "points": ",".join(tags),
            "interval": benchplant.STEP_S * 1000,
            "time": f"{times[0]:%Y-%m-%d %H:%M:%S},{end:%Y-%m-%d %H:%M:%S}",
        },
        "Model_id": 1,
        "version": "v-test",
    }


def isolation(record, plant):
    """{fault: (first tag at the onset, RBC's first, agree, blips)} for the sensor faults.

    The episode judged is the first after the fault's onset with a full onset (ONSET
    SPE-alarmed samples); `blips` lists the first tags of shorter SPE episodes before it.
    """
    model = record["para"]["Model_info"]
    lags = dynamic.lags_of(model)
    onset_time = plant.instants("fault")[benchplant.FAULT_ONSET * 3600 // benchplant.STEP_S]
    out = {}
    for fault in benchplant.FAULTS:
        if fault.kind != "sensor":
            continue
        X, _ = benchplant.inject(plant, fault.name)
        result = Kelvane.pca(model, np.ascontiguousarray(dynamic.lagged(X, lags)))
        report = diagnosis.reduce(
            record, request_of(plant, dynamic.base_tags(model)), result, lars=Kelvane.Lars
        )
        # A frozen transmitter is stale data, named in data_quality rather than isolated.
        onset_text = f"{onset_time:%Y-%m-%d %H:%M:%S}"
        stale = [
            e
            for e in report["data_quality"]
            if e["kind"] == "stale" and base(e["tag"]) == fault.tag and e["start"] <= onset_text
        ]
        if fault.name == "stuck" and stale:
            out[fault.name] = (fault.tag, fault.tag, True, [])
            continue
        after = [
            e
            for e in report["episodes"]
            if "SPE" in e["statistics"]
            and e["end"] >= f"{onset_time:%Y-%m-%d %H:%M:%S}"
            and e["isolated"]
        ]
        full = [i for i, e in enumerate(after) if e["onset"] >= isolation_module.ONSET]
        if not full:
            out[fault.name] = (None, None, None, [])
            continue
        episode = after[full[0]]
        out[fault.name] = (
            episode["isolated"][0]["tag"],
            episode["rbc"][0]["tag"],
            episode["agree"],
            [e["isolated"][0]["tag"] for e in after[: full[0]]],
        )
    return out


def base(tag):
    return tag.split("[t-")[0] if tag else tag


def run(seed, verbose=True):
    plant = benchplant.generate(seed)
    trained = models(plant)
    rows, failures = {}, []
    for name, record in trained.items():
        model = record["para"]["Model_info"]
        figures = normal_figures(record, plant, model["limits"])
        found = detection(record, plant, model["limits"])
        rows[name] = (model["K"], figures, found)
    # Equal false alarms both ways: before's limits moved to default's rates on the later
    # normal period, and default's moved to before's.
    for name, other, label in (
        ("before", "default", "before, at default's rates"),
        ("default", "before", "default, at before's rates"),
    ):
        record = trained[name]
        moved = matched(record["para"]["Model_info"]["limits"], rows[name][1], rows[other][1])
        rows[label] = (
            rows[name][0],
            normal_figures(record, plant, moved),
            detection(record, plant, moved),
        )
    names = [f.name for f in benchplant.FAULTS]
    if verbose:
        print(
            f"benchmark plant, seed {seed}: {len(plant.tags)} tags, "
            f"{len(plant.period('training'))} training samples, later normal "
            f"{len(plant.period('normal'))} samples (48 h), faults from hour "
            f"{benchplant.FAULT_ONSET} of a 24 h window"
        )
        head = (
            f"{'model':<28}{'K':>4}{'SPE 99%':>9}{'T2 99%':>8}{'either':>8}{'ep/48h':>8}"
            + "".join(f"{n:>12}" for n in names)
            + f"{'mean':>8}"
        )
        print(head)
    means = {}
    for name, (k, figures, found) in rows.items():
        means[name] = float(np.mean(list(found.values())))
        if verbose:
            print(
                f"{name:<28}{k:>4}{figures['SPE']:>9.2%}{figures['T2']:>8.2%}"
                f"{figures['either']:>8.2%}{figures['episodes']:>8d}"
                + "".join(f"{found[n]:>12.1%}" for n in names)
                + f"{means[name]:>8.1%}"
            )
    for name in ("default", "lags 2"):
        figures = rows[name][1]
        for stat in ("SPE", "T2"):
            if figures[stat] > 0.02:
                failures.append(
                    f"{name}: the {stat} 99 % limit flags {figures[stat]:.2%} of "
                    "the later normal period (target <= 2 %)"
                )
        if figures["episodes"] > 1:
            failures.append(f"{name}: {figures['episodes']} false episodes in 48 h (target <= 1)")

    def ratio(a, b):
        return means[a] / means[b] if means[b] > 0 else float("inf")

    pairs = [
        ("default", "before, at default's rates"),
        ("default, at before's rates", "before"),
        ("lags 2", "default"),
    ]
    if verbose:
        print(
            "mean detection ratios (target >= 1): "
            + "; ".join(f"{a} / {b} {ratio(a, b):.2f}" for a, b in pairs)
            + f" (before at its own limits: default / before {ratio('default', 'before'):.2f})"
        )
    for a, b in pairs:
        if ratio(a, b) < 1:
            failures.append(f"mean detection {a} / {b} is {ratio(a, b):.2f}")
    for name in ("default", "lags 2"):
        isolated = isolation(trained[name], plant)
        fault_tags = {f.name: f.tag for f in benchplant.FAULTS}
        hits = sum(base(first) == fault_tags[f] for f, (first, *_) in isolated.items())
        if verbose:
            print(
                f"isolation at the onset ({name}): {hits} of {len(isolated)} sensor faults "
                "name their tag first: "
                + "; ".join(
                    f"{f} {base(first) or 'no episode'}"
                    + (f" (RBC first {base(rbc)})" if agree is False else "")
                    + (
                        f" (after {len(blips)} shorter episode(s), led by "
                        f"{', '.join(sorted({base(t) for t in blips}))})"
                        if blips
                        else ""
                    )
                    for f, (first, rbc, agree, blips) in isolated.items()
                )
            )
        if name == "default" and hits < len(isolated):
            failures.append(f"isolation names {hits} of {len(isolated)} sensor faults first")
    return failures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=benchplant.SEED)
    parser.add_argument(
        "--seeds",
        type=int,
        default=1,
        help="also show this many seeds in all (the targets hold for --seed)",
    )
    args = parser.parse_args(argv)
    failures = run(args.seed)
    for extra in range(1, args.seeds):
        print()
        run(args.seed + extra)
    for line in failures:
        print(f"TARGET MISSED: {line}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
