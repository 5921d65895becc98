"""Diagnosis of a result: limits, T², episodes, isolation with Lars, record and point checks."""

import copy
import datetime
import json

import numpy as np
import pytest
from scipy.stats import chi2

import Kelvane
from records import correlated, model_of
from kelvane_tools import diagnosis, train
from kelvane_tools.modelstore.__main__ import main as modelstore_command

TAGS = [f"PX_T:V{j}.PNT" for j in range(6)]
WINDOW = "2021-01-13 00:00:00,2021-01-13 10:00:00"  # 120 instants at 5 min


@pytest.fixture(scope="module")
def record():
    return train.train_array(correlated(5000, seed=1), tags=TAGS, k=2)


def request(time=WINDOW, points=TAGS):
    return {
        "Test_Data": {"points": ",".join(points), "time": time, "interval": 300000},
        "Model_id": 5,
        "version": "v-test",
    }


def diagnose(record, X, **options):
    result = Kelvane.pca(model_of(record), X)
    return diagnosis.diagnose(record, request(), result, **options)


class TestEpisodes:
    def test_sensor_bias_is_isolated_with_its_magnitude(self, record):
        model = model_of(record)
        X = correlated(120, seed=2)
        bias_sd = 8.0
        X[40:80, 3] += bias_sd * model["Train_X_std"][3]
        report = diagnose(record, X).report
        (episode,) = report["episodes"]
        assert episode["start"] == "2021-01-13 03:20:00" and episode["end"] == "2021-01-13 06:35:00"
        assert "SPE" in episode["statistics"]
        first = episode["isolated"][0]
        assert first["tag"] == TAGS[3]
        assert first["magnitude_sd"] == pytest.approx(bias_sd, rel=0.15)
        assert first["magnitude"] == pytest.approx(first["magnitude_sd"] * model["Train_X_std"][3])
        assert all(
            abs(e["magnitude_sd"]) < 0.3 * first["magnitude_sd"] for e in episode["isolated"][1:]
        )
        assert episode["peak"]["SPE"] == pytest.approx(max(report["samples"]["SPE"][40:80]))

    def test_upset_along_the_model_is_a_t2_episode(self, record):
        model = model_of(record)
        X = correlated(120, seed=3)
        direction = np.array(model["featVec"])[:, 0] * np.sqrt(model["featValue"][0])
        X[30:60] += 6.0 * direction * model["Train_X_std"]
        report = diagnose(record, X).report
        assert [e["statistics"] for e in report["episodes"]] == [["T2"]]
        isolated = report["episodes"][0]["isolated"]
        assert len(isolated) == 6 and all("contribution" in e for e in isolated)
        shares = [e["contribution"] for e in isolated]
        assert shares == sorted(shares, reverse=True)

    def test_normal_period_has_no_episode(self, record):
        d = diagnose(record, correlated(300, seed=4)[:120])
        assert d.report["episodes"] == []
        assert np.isnan(d.corrections).all()

    @pytest.mark.parametrize(
        "alarm, persistence, runs, expected",
        [
            ("..XXX...X", 3, None, [(2, 4)]),
            ("XX.XX.XX", 3, None, []),  # never three in a row
            ("XXX..XXX...", 3, None, [(0, 7)]),  # two normal samples do not end it
            ("XXXX", 3, None, [(0, 3)]),  # still open at the end
            ("XXXXXX", 3, [3, 3], [(0, 2), (3, 5)]),  # no episode spans two windows
            ("X.X", 1, None, [(0, 0), (2, 2)]),
        ],
    )
    def test_persistence(self, alarm, persistence, runs, expected):
        flags = [c == "X" for c in alarm]
        assert diagnosis.episodes(flags, persistence, runs) == expected

    def test_persistence_must_be_positive(self):
        with pytest.raises(ValueError, match="persistence"):
            diagnosis.episodes([True], 0)


class TestLimits:
    @pytest.mark.parametrize(
        "k, n, confidence, f_quantile",
        [
            (2, 20, 0.95, 3.5546),  # F table values
            (3, 30, 0.99, 4.6009),
        ],
    )
    def test_t2_limit_is_the_f_form(self, k, n, confidence, f_quantile):
        expected = k * (n - 1) * (n + 1) / (n * (n - k)) * f_quantile
        assert diagnosis.t2_limit(k, n, confidence) == pytest.approx(expected, rel=1e-4)

    def test_t2_limit_without_sample_count_is_chi_square(self):
        assert diagnosis.t2_limit(4, None, 0.99) == pytest.approx(chi2.ppf(0.99, 4))
        assert diagnosis.t2_limit(4, 10**7, 0.99) == pytest.approx(chi2.ppf(0.99, 4), rel=1e-4)

    @pytest.mark.parametrize(
        "which, tolerance", [("limits_theoretical", 0.25), ("limits_calibrated", 0.4)]
    )
    def test_limits_hold_their_rate_on_fresh_data(self, record, which, tolerance):
        # On independent samples both sets are right; the calibrated one is an empirical
        # quantile of 5000 values, so it carries its sampling error.
        model = model_of(record)
        X = correlated(40000, seed=9)
        Z = (X - model["Train_X_mean"]) / model["Train_X_std"]
        for stat, values in (
            ("SPE", diagnosis.spe_of(model, Z)),
            ("T2", diagnosis.t2_of(model, Z)),
        ):
            for confidence, limit in model[which][stat].items():
                rate = np.mean(values > limit)
                assert rate == pytest.approx(1 - float(confidence), rel=tolerance), (
                    stat,
                    confidence,
                )

    def test_source_of_the_limits(self, record):
        stored, source = diagnosis.limits(record)
        assert source == "stored in the record (calibrated on cross-validation over 5 time blocks)"
        assert stored == model_of(record)["limits"] == model_of(record)["limits_calibrated"]
        bare = copy.deepcopy(model_of(record))
        del bare["limits_method"]
        assert diagnosis.limits(bare)[1] == "stored in the record"  # a record made before
        del bare["limits"]
        stored = model_of(record)["limits_theoretical"]
        computed, source = diagnosis.limits(bare)
        assert "5000 training samples" in source
        assert computed["T2"]["0.99"] == pytest.approx(stored["T2"]["0.99"])
        del bare["samples"]
        computed, source = diagnosis.limits(bare)
        assert "chi-square" in source and computed["T2"]["0.99"] == pytest.approx(chi2.ppf(0.99, 2))
        assert computed["SPE"] == stored["SPE"]


def _set(path, value):
    def change(model):
        *parents, key = path
        target = model
        for p in parents:
            target = target[p]
        if value is KeyError:
            del target[key]
        else:
            target[key] = value

    return change


RECORD_FAULTS = [
    (_set(["featVec"], KeyError), "member featVec missing"),
    (_set(["selectVec"], KeyError), "member selectVec missing"),
    (_set(["K"], 0), "K is 0, outside 1 … 6"),
    (_set(["K"], 7), "K is 7, outside 1 … 6"),
    (_set(["K"], 2.0), "K is 2.0, not an integer"),
    (_set(["featVec"], [[1.0] * 5] * 6), "featVec is not 6 × 6"),
    (_set(["featValue"], [1.0] * 5), "featValue has 5 entries for 6 variables"),
    (_set(["Train_X_std"], [1.0] * 7), "Train_X_std has 7 entries for 6 variables"),
    (_set(["Train_X_std", 2], 0.0), "Train_X_std entry 2 is not positive"),
    (_set(["Train_X_mean", 1], "12"), "Train_X_mean holds an entry that is not a number"),
    (_set(["tags"], TAGS[:5]), "tags is not a list of 6 texts"),
    (_set(["samples"], 2), "samples is 2, not an integer above K = 2"),
    (_set(["longest_run"], [1] * 5), "longest_run is not a list of 6 whole numbers"),
    (_set(["longest_run"], [1.5] * 6), "longest_run is not a list of 6 whole numbers"),
    (_set(["sampling_s"], 0), "sampling_s is 0, not a positive number"),
    (_set(["names"], {"A": {"unit": 3}}), "names is not an object of"),
]


class TestRecordChecks:
    @pytest.mark.parametrize("change, message", RECORD_FAULTS)
    def test_refused_naming_the_member(self, record, change, message):
        bad = copy.deepcopy(record)
        change(model_of(bad))
        with pytest.raises(diagnosis.RecordError) as caught:
            diagnosis.check_record(bad)
        assert str(caught.value).startswith("model record: " + message)

    @pytest.mark.parametrize("bad, key", [({"model": {}}, "para"), ({"para": {}}, "Model_info")])
    def test_missing_levels(self, bad, key):
        with pytest.raises(diagnosis.RecordError, match=f"member {key} missing"):
            diagnosis.check_record(bad)

    def test_modelstore_load_refuses_before_connecting(self, record, tmp_path, capsys):
        bad = copy.deepcopy(record)
        model_of(bad)["K"] = 9
        path = tmp_path / "bad.json"
        path.write_text(json.dumps(bad))
        assert modelstore_command(["load", "--model-id", "1", str(path)]) == 2
        assert capsys.readouterr().err == (
            f"modelstore: {path}: model record: K is 9, outside 1 … 6 (the number of variables)\n"
        )

    @pytest.mark.parametrize(
        "points, message",
        [
            (
                TAGS[1::-1] + TAGS[2:],
                "position 0: request has 'PX_T:V1.PNT', model has 'PX_T:V0.PNT'",
            ),
            (TAGS[:5], "position 5: request has 5 points, model has 6 tags"),
            (TAGS + ["extra"], "position 6: request has 7 points, model has 6 tags"),
            (TAGS[:2] + [" " + TAGS[2]] + TAGS[3:], "position 2: request has ' PX_T:V2.PNT'"),
        ],
    )
    def test_points_against_tags(self, record, points, message):
        with pytest.raises(
            diagnosis.RequestError, match="points differ from the model's tags at " + message
        ):
            diagnosis.check_points(model_of(record), request(points=points))
        diagnosis.check_points(model_of(record), request())


class TestSampleTimes:
    @pytest.mark.parametrize(
        "time, count, runs",
        [
            ("2021-01-13 00:00:00,2021-01-13 00:15:00", 3, [("00:00:00", "00:10:00", 3)]),
            (
                "2021-01-13 00:00:00,2021-01-13 00:15:00",
                4,
                [("00:00:00", "00:15:00", 4)],
            ),  # end included
            ("2021-01-13 00:00:00,2021-01-13 00:12:00", 3, [("00:00:00", "00:10:00", 3)]),
            (
                "2021-01-13 00:00:00,2021-01-13 00:10:00;2021-01-14 00:00:00,2021-01-14 00:05:00",
                3,
                [("00:00:00", "00:05:00", 2), ("00:00:00", "00:00:00", 1)],
            ),
        ],
    )
    def test_runs_per_window(self, time, count, runs):
        found = diagnosis.sample_times(request(time=time), count)
        assert [
            (r[0].strftime("%H:%M:%S"), r[-1].strftime("%H:%M:%S"), len(r)) for r in found
        ] == runs

    @pytest.mark.parametrize(
        "time, interval, count, message",
        [
            (WINDOW, 300000, 0, "no samples"),
            (WINDOW, 300000, 100, "gave 100 samples where the windows hold 120"),
            (
                "2021-01-13 00:00:00,2021-01-13 00:00:00",
                300000,
                0,
                "window 1 ends at or before its start",
            ),
            ("yesterday,today", 300000, 1, "'yesterday' is not a time"),
            ("2021-01-13 00:00:00", 300000, 1, "has no ','"),
            (WINDOW, 0, 120, "not a positive number"),
        ],
    )
    def test_refused(self, time, interval, count, message):
        doc = request(time=time)
        doc["Test_Data"]["interval"] = interval
        with pytest.raises(diagnosis.RequestError, match=message):
            diagnosis.sample_times(doc, count)


class TestReport:
    def test_keys_json_and_workbook(self, record, tmp_path):
        openpyxl = pytest.importorskip("openpyxl")
        X = correlated(120, seed=2)
        X[40:80, 3] += 8.0 * model_of(record)["Train_X_std"][3]
        X[5, 0] = np.nan  # a missing value: scored on the other tags, reported apart
        d = diagnose(record, X)
        report = json.loads(diagnosis.to_json(d.report))
        assert list(report) == [
            "model_id",
            "version",
            "limits",
            "limits_theoretical",
            "samples",
            "episodes",
            "data_quality",
        ]
        assert report["data_quality"] == [
            {
                "tag": model_of(record)["tags"][0],
                "kind": "missing",
                "start": report["samples"]["time"][5],
                "end": report["samples"]["time"][5],
            }
        ]
        assert report["limits"] == model_of(record)["limits_calibrated"]
        assert report["limits"].keys() == {"SPE", "T2"}
        assert all(t.keys() == {"0.95", "0.99"} for t in report["limits"].values())
        assert list(report["samples"]) == ["time", "SPE", "T2", "alarm", "scored"]
        assert report["samples"]["SPE"][5] is not None and report["samples"]["scored"][5]
        (episode,) = report["episodes"]
        assert list(episode) == [
            "start",
            "end",
            "statistics",
            "peak",
            "onset",
            "isolated",
            "isolated_episode",
            "rbc",
            "agree",
        ]
        assert list(episode["isolated"][0]) == ["tag", "magnitude", "magnitude_sd"]

        path = tmp_path / "report.xlsx"
        diagnosis.write_xlsx(d.report, path)
        book = openpyxl.load_workbook(path, read_only=True)
        rows = list(book["samples"].values)
        assert rows[0] == ("time (UTC)", "SPE", "T2", "alarm", "scored")
        assert [r[0] for r in rows[1:]] == [
            datetime.datetime.strptime(t, diagnosis.TIME_FORMAT) for t in report["samples"]["time"]
        ]
        assert [r[1] for r in rows[1:]] == pytest.approx(report["samples"]["SPE"])
        assert [r[2] for r in rows[1:]] == pytest.approx(report["samples"]["T2"])
        episodes = list(book["episodes"].values)[1:]
        assert [(r[7], r[10], r[11]) for r in episodes] == [
            (e["tag"], pytest.approx(e["magnitude"]), pytest.approx(e["magnitude_sd"]))
            for e in episode["isolated"]
        ]
        quality_rows = list(book["data quality"].values)
        assert quality_rows[1][0] == report["data_quality"][0]["tag"]
        assert quality_rows[1][3:] == ("missing", rows[6][0], rows[6][0], 1)
        limits = {(r[0], r[1]): r[2] for r in list(book["limits"].values)[1:]}
        assert limits == pytest.approx(
            {(s, float(c)): v for s, t in report["limits"].items() for c, v in t.items()}
        )

    def test_isolation_survives_a_failing_path(self, record):
        X = correlated(120, seed=2)
        X[40:80, 3] += 8.0 * model_of(record)["Train_X_std"][3]

        def failing(*args):
            raise ValueError("zero-size array to reduction operation minimum which has no identity")

        report = diagnose(record, X, lars=failing).report
        assert report["episodes"][0]["isolated"] == []

    def test_chart_is_drawn(self, record, tmp_path):
        X = correlated(120, seed=2)
        X[40:80, 3] += 8.0 * model_of(record)["Train_X_std"][3]
        for log in (False, True):
            diagnosis.plot(diagnose(record, X), tmp_path / "chart.png", log=log)
            assert (tmp_path / "chart.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


@pytest.mark.parametrize(
    "position, value, refused",
    [
        (0, -1.0, True),
        (1, 0.0, True),
        (1, -1e-300, True),
        (2, 0.0, False),
        (5, -1e-17, False),  # discarded components: only the SPE limit reads them
    ],
)
def test_kept_eigenvalues_must_be_positive(record, position, value, refused):
    bad = copy.deepcopy(record)
    model_of(bad)["featValue"][position] = value
    if not refused:
        assert diagnosis.check_record(bad) is model_of(bad)
        return
    with pytest.raises(diagnosis.RecordError) as caught:
        diagnosis.check_record(bad)
    assert str(caught.value) == (
        f"model record: featValue entry {position} is not positive "
        "(the first K = 2 are the variances T² divides by)"
    )


def test_workbook_writes_text_as_text(record, tmp_path):
    """A tag that looks like a formula or a link stays a plain text cell."""
    openpyxl = pytest.importorskip("openpyxl")
    X = correlated(120, seed=2)
    X[40:80, 3] += 8.0 * model_of(record)["Train_X_std"][3]
    report = diagnose(record, X).report
    texts = [
        '=HYPERLINK("http://attacker.invalid/","open")',
        "http://attacker.invalid/",
        "+1+1",
        "@SUM(A1)",
    ]
    report["episodes"][0]["isolated"] = [
        {"tag": t, "magnitude": 1.0, "magnitude_sd": 0.5} for t in texts
    ]
    diagnosis.write_xlsx(report, tmp_path / "report.xlsx")
    sheet = openpyxl.load_workbook(tmp_path / "report.xlsx")["episodes"]
    cells = [row[7] for row in sheet.iter_rows(min_row=2, max_row=1 + len(texts))]
    assert [(c.value, c.data_type, c.hyperlink) for c in cells] == [(t, "s", None) for t in texts]
