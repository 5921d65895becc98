"""Data quality: missing, lagging and frozen values, scored on what is there and reported apart."""

import datetime
import json
import sys

import numpy as np
import pytest

import Kelvane
from kelvane_tools import diagnosis, fleet, historian, missing, quality, run, train
from records import correlated, model_of

TAGS = [f"PX_Q:V{j}.PNT" for j in range(6)]
START = datetime.datetime(2021, 1, 13)


def request(points=TAGS, time="2021-01-13 00:00:00,2021-01-13 10:00:00", interval=300000):
    return {
        "Test_Data": {"points": ",".join(points), "time": time, "interval": interval},
        "Model_id": 5,
        "version": "v-test",
    }


@pytest.fixture(scope="module")
def record():
    return train.train_array(correlated(5000, seed=1), tags=TAGS, k=2, interval_s=300)


def standardised(record, X):
    model = model_of(record)
    return (X - np.asarray(model["Train_X_mean"])) / np.asarray(model["Train_X_std"])


def result_of(record, X):
    return Kelvane.pca(model_of(record), np.ascontiguousarray(X, dtype=float))


class TestScoring:
    @pytest.mark.parametrize("gone", [[0], [3], [1, 4]])
    def test_limits_flag_the_same_share_of_normal_samples(self, record, gone):
        model = model_of(record)
        table = model["limits_theoretical"]
        Z = standardised(record, correlated(20000, seed=7))
        Z[:, gone] = np.nan
        scores = missing.Scorer(model, max_missing=0.4).score(Z)
        assert scores.scored.all()
        spe_alarm, t2_alarm = diagnosis.alarms(scores.spe, scores.t2, table)
        # Raw statistics of the completed samples would flag far fewer than 1 %.
        assert 0.005 < spe_alarm.mean() < 0.02 and 0.005 < t2_alarm.mean() < 0.02

    def test_complete_samples_score_as_without_missing_values(self, record):
        Z = standardised(record, correlated(50, seed=3))
        scores = missing.Scorer(model_of(record)).score(Z)
        np.testing.assert_allclose(scores.spe, diagnosis.spe_of(model_of(record), Z))
        np.testing.assert_allclose(scores.t2, diagnosis.t2_of(model_of(record), Z))

    def test_a_redundant_tag_is_filled_from_the_others(self):
        rng = np.random.default_rng(0)
        base = rng.normal(size=(3000, 1))
        X = np.hstack([base, base, base]) + 0.05 * rng.normal(size=(3000, 3))
        X = np.hstack([X, rng.normal(size=(3000, 3))])
        rec = train.train_array(X, k=4)
        Z = standardised(rec, X[:20])
        gapped = Z.copy()
        gapped[:, 1] = np.nan
        filled = missing.Scorer(model_of(rec)).score(gapped).completed
        np.testing.assert_allclose(filled[:, 1], Z[:, 1], atol=0.25)

    @pytest.mark.parametrize(
        "gone, max_missing, scored",
        [
            ([0], 0.25, True),
            ([0, 1], 0.25, False),
            ([0, 1], 0.5, True),
            ([5], 0.25, False),
        ],
    )
    def test_unscored(self, gone, max_missing, scored):
        rng = np.random.default_rng(1)
        base = rng.normal(size=(3000, 1))
        X = np.hstack([base + 0.1 * rng.normal(size=(3000, 5)), 3 * rng.normal(size=(3000, 1))])
        rec = train.train_array(X, k=2)  # the second component is tag 5 alone
        scorer = missing.Scorer(model_of(rec), max_missing)
        assert scorer.indispensable() == [5]
        Z = standardised(rec, X[:4])
        Z[:, gone] = np.nan
        assert scorer.score(Z).scored.tolist() == [scored] * 4


@pytest.mark.parametrize(
    "alarm, scored, expected",
    [
        ("AAA..AAA", "11100111", [(0, 7)]),  # an unscored stretch does not end the episode
        ("AAAAA...", "11111000", [(0, 4)]),
        ("..A.AA..", "11101111", [(2, 5)]),  # scored samples either side are consecutive
        ("A..AA.AA", "10011111", [(0, 7)]),
        ("AA.A.AA.", "11111111", []),
        ("A.AA..A.", "11001101", []),
    ],
)
def test_episodes_pass_over_unscored_samples(alarm, scored, expected):
    flags = [c == "A" for c in alarm]
    assert diagnosis.episodes(flags, 3, scored=[c == "1" for c in scored]) == expected


class TestStale:
    @pytest.mark.parametrize(
        "held, interval_ms, stale",
        [
            (4, 60000, False),  # as long as training ever held a value (4 samples of 60 s)
            (5, 60000, True),
            (2, 300000, False),  # two equal samples are chance
            (3, 300000, True),  # 600 s held, more than training's 180 s
        ],
    )
    def test_held_longer_than_in_training(self, held, interval_ms, stale):
        model = {"longest_run": [4, 1], "sampling_s": 60}
        X = np.column_stack([np.arange(20.0), np.arange(20.0)])
        X[6 : 6 + held, 0] = X[6, 0]
        mask = quality.stale_mask(model, X, [20], interval_ms)
        assert mask[:, 1].sum() == 0
        assert mask[:, 0].tolist() == [stale and 6 <= i < 6 + held for i in range(20)]

    @pytest.mark.parametrize("cut", [3, 7, 8, 10, 11, 13])
    def test_a_hold_across_windows_is_found_as_in_one(self, cut):
        """The watcher's batches: a run carried in from the window before counts whole, so the
        later window marks what one window over both marks there."""
        model = {"longest_run": [2, 2], "sampling_s": 60}
        X = np.column_stack([np.arange(20.0), np.arange(20.0) % 2])
        X[7:11, 0] = X[7, 0]  # held four samples
        X[12, 1] = np.nan  # a gap ends the other column's runs
        whole = quality.stale_mask(model, X, [20], 60000)
        before = quality.last_runs(X[:cut])
        later = quality.stale_mask(model, X[cut:], [20 - cut], 60000, before)
        assert later.tolist() == whole[cut:].tolist()
        assert quality.last_runs(X[cut:], before) == quality.last_runs(X)

    def test_a_record_without_runs_marks_nothing(self):
        assert not quality.stale_mask({}, np.zeros((10, 2)), [10], 60000).any()

    def test_training_stores_the_longest_runs(self):
        X = correlated(200, seed=1)
        X[50:57, 2] = X[50, 2]
        rec = train.train_array(X, k=2, interval_s=60)
        assert model_of(rec)["longest_run"] == [1, 1, 7, 1, 1, 1]
        assert model_of(rec)["sampling_s"] == 60


class TestDiagnosis:
    def test_gapped_and_frozen_tags_are_never_isolated(self, record):
        model = model_of(record)
        X = correlated(120, seed=2)
        X[40:90, 3] += 8.0 * model["Train_X_std"][3]  # a sensor bias on tag 3
        X[60:70, 3] = np.nan  # and a gap of that tag inside it
        X[50:80, 1] = X[50, 1]  # and another tag frozen meanwhile
        d = diagnosis.diagnose(record, request(), result_of(record, X))
        (episode,) = d.report["episodes"]
        assert episode["isolated"][0]["tag"] == TAGS[3]
        assert np.isnan(d.corrections[60:70, 3]).all() and np.isnan(d.corrections[50:80, 1]).all()
        times = d.report["samples"]["time"]
        assert d.report["data_quality"] == [
            {"tag": TAGS[1], "start": times[50], "end": times[79], "kind": "stale"},
            {"tag": TAGS[3], "start": times[60], "end": times[69], "kind": "missing"},
        ]

    def test_an_outage_inside_an_episode_keeps_it_one(self, record):
        X = correlated(120, seed=2)
        X[40:90, 3] += 8.0 * model_of(record)["Train_X_std"][3]
        X[55:75, :4] = np.nan  # most tags gone: unscored
        d = diagnosis.diagnose(record, request(), result_of(record, X))
        samples = d.report["samples"]
        assert not any(samples["scored"][55:75]) and all(samples["scored"][:55])
        assert not any(samples["alarm"][55:75])
        assert [(e["start"], e["end"]) for e in d.report["episodes"]] == [
            (samples["time"][40], samples["time"][89])
        ]
        lines = run.format_summary(run.summarize(request(), result_of(record, X), d))
        assert (
            "(20 unscored)" in lines
            and "missing PX_Q:V0.PNT: 2021-01-13 04:35:00 to 2021-01-13 06:10:00 UTC (20 samples)"
            in lines
        )


def write_recording(path, X, start=START, step_s=300):
    with open(path, "w") as f:
        f.write("time," + ",".join(TAGS) + "\n")
        for i, row in enumerate(X):
            t = start + datetime.timedelta(seconds=step_s * i)
            f.write(
                f"{t:%Y-%m-%d %H:%M:%S},"
                + ",".join("" if np.isnan(v) else f"{v:.6f}" for v in row)
                + "\n"
            )


def X_complete(X):
    """The recording before its gaps: the fixture's generator, without the NaNs."""
    full = correlated(120, seed=5)
    full[:, 0] = X[:, 0]
    return full


@pytest.fixture
def gapped(tmp_path, record, monkeypatch):
    """A recording of 120 instants with tag 2 gapped for 20 and tag 4 stopping 15 early."""
    X = correlated(120, seed=5)
    X[60:100, 0] += 8.0 * model_of(record)["Train_X_std"][0]
    X[30:50, 2] = np.nan
    X[105:, 4] = np.nan
    path = tmp_path / "recording.csv"
    write_recording(path, X)
    monkeypatch.setattr(Kelvane, "get_model_by_ID", lambda *args: record)
    return path, X


class TestThroughTheHistorian:
    def test_plant_data_served_with_nulls_and_a_lagging_tag(self, gapped):
        data = historian.load_data(str(gapped[0]))
        t0 = historian.parse_time("2021-01-13 00:00:00")
        end = historian.parse_time("2021-01-13 10:00:00")
        null = data.sample(TAGS[2], t0, end, 300000, "null")
        held = data.sample(TAGS[2], t0, end, 300000, "hold")
        assert len(null) == len(held) == 120
        assert [v for _, v in null[30:50]] == [None] * 20
        assert [v for _, v in held[30:50]] == [held[29][1]] * 20
        assert len(data.sample(TAGS[4], t0, end, 300000, "null")) == 105
        assert len(data.sample(TAGS[4], t0, end, 300000, "hold")) == 105

    @pytest.mark.parametrize(
        "gaps, end, kind, error",
        [
            ("null", "10:00", "missing", ValueError),  # a lagging tag: unequal lengths
            ("null", "08:00", "missing", TypeError),  # nulls alone
            ("hold", "10:00", "stale", ValueError),
        ],
    )
    def test_run_reports_what_main_refuses(self, gapped, config, tmp_path, gaps, end, kind, error):
        path, X = gapped
        doc = request(time=f"2021-01-13 00:00:00,2021-01-13 {end}:00")
        with historian.HistorianServer(str(path), gaps=gaps) as server:
            config._EXA_IP = server.host
            with pytest.raises(error):  # main keeps its contract
                Kelvane.main(doc)
            before = len(server.requests)
            summary = run.report(
                Kelvane, doc, out=str(tmp_path / "result.json"), plot=str(tmp_path / "chart.png")
            )
            asked = server.requests[before:]
        report = summary["report"]
        times = report["samples"]["time"]
        # The module's exchanges once whole, once per point: 6 + 6.
        assert [r.params["ItemName"] for r in asked] == TAGS + TAGS
        lagging = [e for e in report["data_quality"] if e["tag"] == TAGS[4]]
        assert lagging == (
            [{"tag": TAGS[4], "start": times[105], "end": times[-1], "kind": "missing"}]
            if end == "10:00"
            else []
        )
        gap = [e for e in report["data_quality"] if e["tag"] == TAGS[2]]
        assert [(e["kind"], e["start"]) for e in gap] == [
            (kind, times[30 if gaps == "null" else 29])
        ]
        assert all(report["samples"]["scored"])
        # The same episodes as the complete recording gives.
        whole = diagnosis.reduce(
            Kelvane.get_model_by_ID(5),
            doc,
            result_of(Kelvane.get_model_by_ID(5), X_complete(X)[: len(times)]),
        )
        assert (
            [(e["start"], e["end"]) for e in report["episodes"]]
            == [(e["start"], e["end"]) for e in whole["episodes"]]
            != []
        )
        assert (tmp_path / "chart.png").stat().st_size > 0

    def test_a_window_past_the_newest_data(self, gapped, config, tmp_path):
        with historian.HistorianServer(str(gapped[0]), gaps="null") as server:
            config._EXA_IP = server.host
            summary = run.report(
                Kelvane,
                request(time="2021-01-13 00:00:00,2021-01-13 12:00:00"),
                out=str(tmp_path / "result.json"),
            )
        report = summary["report"]
        times = report["samples"]["time"]
        assert len(times) == 144 and report["samples"]["scored"] == [True] * 120 + [False] * 24
        assert {
            "tag": TAGS[0],
            "start": times[120],
            "end": times[143],
            "kind": "missing",
        } in report["data_quality"]


def test_a_fleet_task_reports_the_gaps(gapped, config, monkeypatch):
    # The task binds the shipped config as the worker's own; undo that afterwards.
    monkeypatch.setitem(sys.modules, "config", sys.modules["config"])
    monkeypatch.setattr(Kelvane, "config", Kelvane.config)
    with historian.HistorianServer(str(gapped[0]), gaps="null") as server:
        config._EXA_IP = server.host
        line = json.loads(fleet.run_task(request(), fleet.ship_config(config)))
    assert line["status"] == "done", line.get("error")
    assert {e["tag"] for e in line["report"]["data_quality"]} == {TAGS[2], TAGS[4]}


class TestNames:
    def test_names_file_reaches_the_record_and_summary(self, tmp_path, record):
        names = tmp_path / "names.csv"
        names.write_text(
            "tag,description,unit\n"
            + "".join(f"{t},sensor {j},degC\n" for j, t in enumerate(TAGS))
            + "OTHER,not used,bar\n"
        )
        data = tmp_path / "train.csv"
        write_recording(data, correlated(400, seed=1))
        out = tmp_path / "record.json"
        assert (
            train.main(["--data", str(data), "--out", str(out), "--names", str(names), "--k", "2"])
            == 0
        )
        stored = model_of(json.loads(out.read_text()))
        assert stored["names"] == {
            t: {"description": f"sensor {j}", "unit": "degC"} for j, t in enumerate(TAGS)
        }
        assert (
            quality.label(TAGS[3] + "[t-1]", stored["names"]) == f"{TAGS[3]}[t-1] (sensor 3, degC)"
        )

    @pytest.mark.parametrize(
        "text, message",
        [
            ("", "is empty"),
            ("tag,unit\nA,bar\n", "needs the columns tag, description, unit"),
            ("tag,description,unit\nA,x\n", "line 2 has 2 fields"),
            ("tag,description,unit\nA,x,bar\nA,y,bar\n", "line 3 names tag 'A' a second time"),
            ("tag,description,unit\n,x,bar\n", "line 2 has no tag"),
        ],
    )
    def test_names_file_refused(self, tmp_path, text, message):
        path = tmp_path / "names.csv"
        path.write_text(text)
        with pytest.raises(quality.NamesError, match=message):
            quality.read_names(path)
