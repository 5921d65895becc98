"""Data quality on the benchmark plant: gaps, frozen values, outages, lagging tags and nulls.

    PYTHONPATH=build/dev-NAME:python env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \\
        .venv/bin/python bench/bench_quality.py [--seed S]

The plant is kelvane_tools.benchplant with `train`'s default model. Into the later normal
period (48 h) and into each of the five fault windows (24 h, fault from hour 4) go: gaps of
one tag, hours long (missing values); a tag frozen at its value for two hours (stale); and an
outage of every tag for an hour (unscored samples). The tags chosen are none a fault enters
or spreads to: a gap in the faulty sensor itself hides the fault, and the episode then ends,
as it should. Each copy goes through `Kelvane.pca` and the diagnosis (persistence 3, onset 10)
beside the same data without the injected stretches (the baseline).

Printed, as rates over all stretches and windows:
- episodes starting inside a gap or frozen stretch that overlap none of the baseline's
  (target 0), and samples where a gapped or frozen tag gets a correction inside
  its stretch (target 0);
- stretches found in `data_quality` with their tag, kind and both ends to within one sample
  (target 100 %);
- scored samples inside and within an hour of a gap or frozen stretch whose alarm state is the
  baseline's (target >= 95 %);
- baseline episodes that a stretch interrupts and that stay one episode (target 100 %); one
  that an outage hides, leaving fewer scored alarms than the persistence, is counted apart;
- requests through the historian stand-in (--gaps null) with one tag lagging two hours, and with
  a three-hour null gap in one tag, whose episodes are the complete data's, start and end
  (target 100 %).
"""

import argparse
import datetime
import sys
import tempfile
import types
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.modules.setdefault("config", types.ModuleType("config"))

import Kelvane  # noqa: E402  (needs config first)
from kelvane_tools import benchplant, diagnosis, historian, run, train  # noqa: E402

PER_HOUR = 3600 // benchplant.STEP_S
GAP_TAGS = (9, 5)  # cooling water temperature, heater pressure: no fault enters or reaches them
FROZEN_TAG = 14  # product temperature
LAG_TAG = 15  # power
NEAR = 10  # samples: how far an episode's ends may move and still match
PERSISTENCE = diagnosis.PERSISTENCE


def request_of(times, tags):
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


def stretches(kind_of_window):
    """[(kind, tag index or None for all, first, stop)] in samples of the window."""
    h = PER_HOUR
    if kind_of_window == "normal":
        return [
            ("gap", GAP_TAGS[0], 10 * h, 14 * h),
            ("gap", GAP_TAGS[1], 30 * h, 33 * h),
            ("frozen", FROZEN_TAG, 38 * h, 40 * h),
            ("outage", None, 20 * h, 21 * h),
        ]
    return [
        ("gap", GAP_TAGS[0], 8 * h, 11 * h),
        ("frozen", FROZEN_TAG, 13 * h, 15 * h),
        ("outage", None, 17 * h, 18 * h),
    ]


def spoil(X, marks):
    X = X.copy()
    for kind, j, first, stop in marks:
        if kind == "frozen":
            X[first:stop, j] = X[first, j]
        elif kind == "gap":
            X[first:stop, j] = np.nan
        else:
            X[first:stop, :] = np.nan
    return X


def diagnose(record, request, X):
    result = Kelvane.pca(record["para"]["Model_info"], np.ascontiguousarray(X))
    return diagnosis.diagnose(record, request, result, lars=Kelvane.Lars)


def spans(report):
    where = {t: i for i, t in enumerate(report["samples"]["time"])}
    return [(where[e["start"]], where[e["end"]]) for e in report["episodes"]]


def judge(record, plant, X, times, marks, tally, label):
    tags = plant.tags
    request = request_of(times, tags)
    base = diagnose(record, request, X)
    spoilt = diagnose(record, request, spoil(X, marks))
    base_spans = spans(base.report)
    found = spans(spoilt.report)
    events = spoilt.report["data_quality"]
    where = {t: i for i, t in enumerate(spoilt.report["samples"]["time"])}
    for kind, j, first, stop in marks:
        columns = range(len(tags)) if j is None else [j]
        # Found in data_quality, with its tag, kind and ends to within one sample.
        want = "stale" if kind == "frozen" else "missing"
        for c in columns:
            tally["listed"][1] += 1
            tally["listed"][0] += any(
                e["tag"] == tags[c]
                and e["kind"] == want
                and abs(where[e["start"]] - first) <= 1
                and abs(where[e["end"]] - (stop - 1)) <= 1
                for e in events
            )
        if kind == "outage":
            continue
        # An episode that overlaps one of the baseline's is that episode with its start moved;
        # only one the baseline has nowhere near is new.
        new = [
            n
            for n, (a, b) in enumerate(found)
            if first <= a < stop and all(b < c or a > d for c, d in base_spans)
        ]
        extra = len(new)
        tally["starts"][1] += 1
        tally["starts"][0] += extra > 0
        if extra:
            # What the new episodes point at, against what the baseline's there point at.
            def named(report, numbers):
                leading = (report["episodes"][n]["isolated"] for n in numbers)
                return sorted({e[0]["tag"] for e in leading if e})

            around = [
                n for n, (c, d) in enumerate(base_spans) if d >= first - PER_HOUR and c < stop
            ]
            tally["differ"].append(
                f"{kind} of {tags[j]} in {label}: {extra} new episodes start inside it, "
                f"isolating {', '.join(named(spoilt.report, new)) or 'nothing'} (the "
                f"baseline's there: {', '.join(named(base.report, around)) or 'none'}); "
                "{} samples change alarm state, {} of them inside the stretch, all within "
                "{:.0%} of a limit".format(*flips(base.report, spoilt.report, first, stop))
            )
        tally["extra"][0] += extra
        tally["isolated"][1] += stop - first
        tally["isolated"][0] += int(np.isfinite(spoilt.corrections[first:stop, j]).sum())
        near = np.arange(max(0, first - PER_HOUR), min(len(X), stop + PER_HOUR))
        near = near[spoilt.scored[near]]
        same = (
            np.asarray(spoilt.report["samples"]["alarm"])[near]
            == np.asarray(base.report["samples"]["alarm"])[near]
        )
        tally["kept"][0] += int(same.sum())
        tally["kept"][1] += len(near)
    alarm = np.asarray(spoilt.report["samples"]["alarm"]) & spoilt.scored
    for a, b in spans(base.report):
        if any(a < first < b or a < stop - 1 < b for _, _, first, stop in marks):
            over = sum(1 for c, d in found if c <= b and d >= a)
            if over == 0 and alarm[a : b + 1].sum() < PERSISTENCE:
                # An outage covers all but too few of its alarms to start an episode: the data
                # do not show it, which is no split.
                tally["hidden"] += 1
                continue
            tally["one"][1] += 1
            tally["one"][0] += over == 1
            if over != 1:
                tally["differ"].append(
                    f"a baseline episode of {label} that a stretch interrupts, "
                    f"{times[a]:%H:%M} to {times[b]:%H:%M}, is {over}; "
                    "{} samples change alarm state, {} of them inside it, all within "
                    "{:.0%} of a limit".format(*flips(base.report, spoilt.report, a, b + 1))
                )


def write_recording(path, times, tags, X):
    with open(path, "w", newline="\n") as f:
        f.write(",".join(["time"] + tags) + "\n")
        for t, row in zip(times, X):
            f.write(
                f"{t:%Y-%m-%d %H:%M:%S},"
                + ",".join("" if np.isnan(v) else f"{v:.4f}" for v in row)
                + "\n"
            )


def flips(base, other, first, stop):
    """How the alarm states of two reports differ: (scored samples that differ, of which inside
    [first, stop), the largest distance of such a sample's baseline statistics from their 99 %
    limits, as a share of the limit, taking for each sample the statistic nearer its limit)."""
    a, b = (np.asarray(r["samples"]["alarm"]) for r in (base, other))
    at = np.flatnonzero((a != b) & np.asarray(other["samples"]["scored"]))
    near = np.full(len(at), np.inf)
    for stat in ("SPE", "T2"):
        values = np.asarray([np.nan if v is None else v for v in base["samples"][stat]])
        gap = np.abs(values[at] / base["limits"][stat]["0.99"] - 1.0)
        near = np.fmin(near, gap)
    far = float(near.max()) if len(at) else 0.0
    return len(at), int(((at >= first) & (at < stop)).sum()), far


def served(record, plant, X, times, tally, folder, label):
    """Requests with a lagging tag and with nulls through the historian, against the complete
    data through the same historian."""
    tags = plant.tags
    request = request_of(times, tags)
    whole = None
    lagging = X.copy()
    lagging[-2 * PER_HOUR :, LAG_TAG] = np.nan
    nulls = X.copy()
    nulls[6 * PER_HOUR : 9 * PER_HOUR, GAP_TAGS[0]] = np.nan
    stretch = {"lagging": (len(X) - 2 * PER_HOUR, len(X)), "nulls": (6 * PER_HOUR, 9 * PER_HOUR)}
    Kelvane.get_model_by_ID = lambda *args: record
    # The complete data go the same road (values as the recording writes them) first.
    for name, data in (("complete", X), ("lagging", lagging), ("nulls", nulls)):
        path = Path(folder) / f"{name}.csv"
        write_recording(path, times, tags, data)
        with historian.HistorianServer(str(path), gaps="null") as server:
            Kelvane.config._EXA_IP = server.host
            with open(Path(folder) / "summary.txt", "w") as sink:
                saved, sys.stdout = sys.stdout, sink
                try:
                    summary = run.report(Kelvane, request, out=str(Path(folder) / "r.json"))
                finally:
                    sys.stdout = saved
        got = spans(summary["report"])
        if whole is None:
            whole, complete = got, summary["report"]
            continue
        tally[name][1] += 1
        tally[name][0] += got == whole
        if got != whole:
            moved = (
                max(
                    (
                        max(abs(a - c), abs(b - d))
                        for (a, b), (c, d) in zip(got, whole)
                        if (a, b) != (c, d)
                    ),
                    default=0,
                )
                if len(got) == len(whole)
                else None
            )
            tally["differ"].append(
                f"{name} in {label}: {len(whole)} episodes, {len(got)} with "
                f"{len(set(got) - set(whole))} changed"
                + (f", ends moved by up to {moved} samples" if moved is not None else "")
                + "; {} samples change alarm state, {} of them inside the stretch, all within "
                "{:.0%} of a limit".format(*flips(complete, summary["report"], *stretch[name]))
            )
        tally[name + " near"][1] += 1
        tally[name + " near"][0] += len(got) == len(whole) and all(
            abs(a - c) <= NEAR and abs(b - d) <= NEAR for (a, b), (c, d) in zip(got, whole)
        )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=benchplant.SEED)
    args = parser.parse_args(argv)
    plant = benchplant.generate(args.seed)
    record = train.train_frame(benchplant.frame(plant, name="training"))
    keys = (
        "starts",
        "extra",
        "isolated",
        "listed",
        "kept",
        "one",
        "lagging",
        "nulls",
        "lagging near",
        "nulls near",
    )
    tally = {k: [0, 0] for k in keys}
    tally["differ"] = []
    tally["hidden"] = 0
    normal = plant.period("normal"), plant.instants("normal")
    judge(record, plant, *normal, stretches("normal"), tally, "normal")
    with tempfile.TemporaryDirectory(prefix="bench-quality-") as folder:
        for fault in benchplant.FAULTS:
            X, _ = benchplant.inject(plant, fault.name)
            judge(record, plant, X, plant.instants("fault"), stretches("fault"), tally, fault.name)
            served(record, plant, X, plant.instants("fault"), tally, folder, fault.name)

    def rate(key):
        done, total = tally[key]
        return done / total if total else float("nan")

    print(
        f"benchmark plant, seed {args.seed}: later normal 48 h and five 24 h fault windows, "
        f"{len(plant.tags)} tags, K = {record['para']['Model_info']['K']}"
    )
    print(
        "  episodes starting inside a gap or frozen stretch that overlap none of the "
        f"baseline's: {tally['extra'][0]}"
    )
    lines = [
        ("stretches where such an episode starts", "starts", lambda r: r == 0, "0"),
        (
            "samples where a gapped or frozen tag is isolated inside its stretch",
            "isolated",
            lambda r: r == 0,
            "0",
        ),
        (
            "stretches in data_quality with tag, kind and ends (within one sample)",
            "listed",
            lambda r: r == 1,
            "100 %",
        ),
        (
            "scored samples in and within 1 h of a stretch keeping their alarm state",
            "kept",
            lambda r: r >= 0.95,
            ">= 95 %",
        ),
        (
            "baseline episodes a stretch interrupts that stay one episode",
            "one",
            lambda r: r == 1,
            "100 %",
        ),
        (
            "requests with a lagging tag giving the complete data's episodes",
            "lagging",
            lambda r: r == 1,
            "100 %",
        ),
        (
            "requests with nulls giving the complete data's episodes",
            "nulls",
            lambda r: r == 1,
            "100 %",
        ),
        (
            f"requests with a lagging tag, episodes one to one with ends within {NEAR} samples",
            "lagging near",
            lambda r: True,
            "none",
        ),
        (
            f"requests with nulls, episodes one to one with ends within {NEAR} samples",
            "nulls near",
            lambda r: True,
            "none",
        ),
    ]
    failures = []
    for text, key, ok, target in lines:
        done, total = tally[key]
        value = rate(key)
        print(f"  {text}: {done} of {total} ({value:.1%}; target {target})")
        if not ok(value) and total:
            failures.append(text)
    if tally["hidden"]:
        print(
            f"  baseline episodes an outage hides (fewer than {PERSISTENCE} scored alarms "
            f"left): {tally['hidden']}"
        )
    for line in tally["differ"]:
        print(f"  differs: {line}")
    for line in failures:
        print(f"TARGET MISSED: {line}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
