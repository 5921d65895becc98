"""The diagnosis' array road: episodes, sampling instants and stale holds without per-sample
loops, the report's schema, and the statistics against plain numpy and the module."""

import concurrent.futures
import datetime
import json

import numpy as np
import pytest

import Kelvane
from records import PLANT_DATA, correlated, model_of, plant_record, trained
from kelvane_tools import diagnosis, missing, quality, train
from kelvane_tools.diagnosis import derived, report, timeline

EPOCH = datetime.datetime(1970, 1, 1)


def looped_episodes(alarm, persistence, runs, scored):
    """The episode rule sample by sample, as its text states it."""
    found, offset = [], 0
    for length in runs:
        first = last = None
        alarmed, normal = [], 0
        for i in range(offset, offset + length):
            if not scored[i]:
                continue
            if alarm[i]:
                alarmed.append(i)
                normal = 0
                if first is None and len(alarmed) >= persistence:
                    first = alarmed[-persistence]
                if first is not None:
                    last = i
            else:
                alarmed, normal = [], normal + 1
                if first is not None and normal >= persistence:
                    found.append((first, last))
                    first = last = None
        if first is not None:
            found.append((first, last))
        offset += length
    return found


class TestEpisodes:
    @pytest.mark.parametrize(
        "alarm, scored, runs, expected",
        [
            ("XX-X..", "XX.XXX", None, [(0, 3)]),  # an unscored sample neither breaks nor counts
            ("XXX.-.XXX", "XXXX.XXXX", None, [(0, 8)]),  # two normal around one passed over
            ("XXX", "...", None, []),
            ("XXXXXX", "XXXXXX", [0, 3, 0, 3], [(0, 2), (3, 5)]),  # empty windows
            ("XXXX", "XXXX", [2, 2], []),  # a run cut by a window starts nothing
        ],
    )
    def test_passed_over_and_cut(self, alarm, scored, runs, expected):
        flags = [c == "X" for c in alarm]
        marks = [c == "X" for c in scored]
        assert diagnosis.episodes(flags, 3, runs, marks) == expected

    @pytest.mark.parametrize("persistence", [1, 2, 3, 5])
    def test_agree_with_the_rule_sample_by_sample(self, persistence):
        rng = np.random.default_rng(persistence)
        for _ in range(200):
            n = int(rng.integers(0, 60))
            alarm = rng.random(n) < rng.random()
            scored = rng.random(n) > 0.15
            cuts = np.sort(rng.integers(0, n + 1, int(rng.integers(0, 4))))
            runs = np.diff(np.concatenate([[0], cuts, [n]])).tolist()
            expected = looped_episodes(alarm, persistence, runs, scored)
            assert diagnosis.episodes(alarm, persistence, runs, scored) == expected


class TestInstants:
    @pytest.mark.parametrize(
        "microseconds",
        [
            [0, 1, 999_999, 1_000_000, -1],  # few: strftime itself
            list(range(-3_000_000, 3_000_000, 250_000)),  # across 1970, parts of seconds
            (1_610_496_000_000_000 + 60_000_000 * np.arange(3000)).tolist(),  # days of minutes
            (-30_610_224_000_000_000 + 86_399_500_000 * np.arange(40)).tolist(),  # year 999 on
        ],
    )
    def test_stamps_are_strftime(self, microseconds):
        expected = [
            (EPOCH + datetime.timedelta(microseconds=v)).strftime(diagnosis.TIME_FORMAT)
            for v in microseconds
        ]
        assert timeline.stamps(np.array(microseconds, dtype=np.int64)) == expected

    @pytest.mark.parametrize(
        "time, interval, count, drop",
        [
            ("2021-01-13 00:00:00,2021-01-13 02:00:00", 60000, 120, 0),
            ("2021-01-13 00:00:00,2021-01-13 02:00:00", 60000, 119, 2),  # end included
            (
                "2021-01-13 00:00:00,2021-01-13 00:01:00;2021-01-14 00:00:00,2021-01-14 00:00:10",
                1500.5,
                45,
                1,
            ),
        ],
    )
    def test_instants_are_the_sample_times(self, time, interval, count, drop):
        request = {"Test_Data": {"points": "a", "time": time, "interval": interval}}
        runs = diagnosis.sample_times(request, count, drop)
        lengths, micro = diagnosis.sample_instants(request, count, drop)
        assert lengths == [len(r) for r in runs]
        assert timeline.datetimes(micro, lengths) == runs


@pytest.mark.parametrize(
    "column, lengths, longest, sampling_s",
    [
        ([1, 2, 2, 2, 3, 4], [6], 1, None),  # three equal: stale past a training run of one
        ([1, 2, 2, 2, 3, 4], [6], 3, None),  # as long as training held: not stale
        ([1, 2, 2, 2, 2, 3], [6], 3, None),
        ([1, 2, 2, 2, 2, 3], [6], 3, 120),  # training sampled twice as slow: 3 × 2 min held
        ([1, 2, 2, 2, 2, 3], [3, 3], 1, None),  # a window cuts the hold into two of two
        ([5, 5, np.nan, 5, 5, 5], [6], 1, None),  # a missing value ends a hold
        ([7, 7, 7, 7, 7, 7], [6], 1, 60),
    ],
)
def test_stale_holds_as_a_plain_loop_marks_them(column, lengths, longest, sampling_s):
    X = np.column_stack([np.arange(6.0), np.asarray(column, float), np.arange(6.0)[::-1]])
    model = {"longest_run": [1, longest, 1]}
    if sampling_s:
        model["sampling_s"] = sampling_s
    np.testing.assert_array_equal(
        quality.stale_mask(model, X, lengths, 60000), _stale_by_loop(model, X, lengths, 60.0)
    )


def _stale_by_loop(model, X, lengths, step_s):
    """The stale rule value by value: a run of one finite value within a window is stale when
    it holds for MIN_HELD samples and longer than training's longest run."""
    out = np.zeros(X.shape, dtype=bool)
    period = model.get("sampling_s") or step_s
    for j, longest in enumerate(model["longest_run"]):
        offset = 0
        for length in lengths:
            column = X[offset : offset + length, j]
            first = 0
            for i in range(1, length + 1):
                if i < length and np.isfinite(column[i]) and column[i] == column[i - 1]:
                    continue
                n = i - first
                if np.isfinite(column[first]) and n >= quality.MIN_HELD:
                    if (n - 1) * step_s > (longest - 1) * period + 1e-9:
                        out[offset + first : offset + i, j] = True
                first = i
            offset += length
    return out


@pytest.fixture(scope="module")
def plant():
    record = plant_record()
    model = model_of(record)
    normal = train.period(train.read_samples(PLANT_DATA), "2021-01-10", "2021-01-13")
    X = np.ascontiguousarray(normal[model["tags"]].to_numpy(float)[:600])
    X[200:260, 3] += 8 * model["Train_X_std"][3]
    X[400, 7] = np.nan
    request = {
        "Model_id": 1,
        "Test_Data": {
            "points": ",".join(model["tags"]),
            "time": "2021-01-13 00:00:00,2021-01-13 10:00:00",
            "interval": 60000,
        },
    }
    result = Kelvane.pca(model, X)
    result["time"] = "2021-01-13 00:00:00"
    return record, request, X, result


class TestArrays:
    def test_residuals_are_the_results_errors(self, plant):
        record, request, X, result = plant
        diag = diagnosis.diagnose(record, request, result)
        np.testing.assert_array_equal(diag.residuals, np.array(result["errorData"]).T)

    def test_the_samples_given_make_the_same_diagnosis(self, plant):
        record, request, X, result = plant
        read = diagnosis.diagnose(record, request, result)
        given = diagnosis.diagnose(record, request, result, samples=X)
        assert diagnosis.to_json(given.report) == diagnosis.to_json(read.report)
        assert diagnosis.summarize(request, result, given) == diagnosis.summarize(
            request, result, read
        )
        with pytest.raises(diagnosis.RequestError, match="599 rows, the result's SPE 600"):
            diagnosis.diagnose(record, request, result, samples=X[1:])

    def test_the_report_follows_its_schema(self, plant):
        record, request, X, result = plant
        doc = json.loads(diagnosis.to_json(diagnosis.reduce(record, request, result)))

        def keys(kind):
            return kind.__required_keys__, kind.__optional_keys__

        required, optional = keys(report.Report)
        assert required <= doc.keys() <= required | optional
        assert doc["samples"].keys() == report.Samples.__required_keys__
        (episode,) = doc["episodes"]
        assert episode.keys() == report.Episode.__required_keys__
        assert episode["peak"].keys() == report.Peak.__required_keys__
        required, optional = keys(report.Isolated)
        assert all(required <= e.keys() <= required | optional for e in episode["isolated"])
        assert all(e.keys() == report.RBC.__required_keys__ for e in episode["rbc"])
        assert all(e.keys() == report.QualityEvent.__required_keys__ for e in doc["data_quality"])

    def test_evaluate_arrays_against_numpy_and_the_module(self):
        record = trained(m=12, k=3, n=2000, seed=5)
        model = model_of(record)
        table, _ = diagnosis.limits(model)
        X = correlated(400, seed=6, m=12, factors=3)
        X[100:150, 4] += 6 * model["Train_X_std"][4]
        road = diagnosis.evaluate_arrays(diagnosis.ModelArrays(model), X, table)
        Z = (X - model["Train_X_mean"]) / model["Train_X_std"]
        P = np.array(model["featVec"])[:, :3]
        T = Z @ P
        np.testing.assert_allclose(road.spe, ((Z - T @ P.T) ** 2).sum(axis=1), rtol=1e-12)
        np.testing.assert_allclose(road.t2, diagnosis.t2_of(model, Z), rtol=1e-12)
        np.testing.assert_allclose(road.spe, Kelvane.pca(model, X)["SPE"], atol=5e-4)
        np.testing.assert_array_equal(road.spe_alarm, road.spe > table["SPE"]["0.99"])
        np.testing.assert_array_equal(road.t2_alarm, road.t2 > table["T2"]["0.99"])
        assert road.spe_alarm[100:150].all() and road.alarm.sum() < 80

    def test_non_finite_statistics_never_alarm(self):
        table = {"SPE": {"0.99": 1.0}, "T2": {"0.99": None}}
        spe_alarm, t2_alarm = diagnosis.alarms(
            [np.inf, None, 2.0, -np.inf, np.nan], [5.0] * 5, table
        )
        assert spe_alarm.tolist() == [False, False, True, False, False]
        assert not t2_alarm.any()


def test_a_peak_beyond_every_float_is_printed(plant):
    record, request, X, result = plant
    doc = diagnosis.reduce(record, request, result)
    doc["episodes"][0]["peak"]["SPE"] = None  # a partly scored sample past float range
    (line,) = [x for x in diagnosis.format_episodes(doc) if "UTC" in x]
    assert "SPE peak not finite" in line


@pytest.mark.parametrize(
    "start, error",
    [
        ("2021-1-13 0:0:0", None),  # strptime's spelling, read as the tools' own
        (" 2021-01-13 00:00:00 ", None),
        ("2021-02-29 00:00:00", "window 1 start '2021-02-29 00:00:00' is not a time"),
        ("2021-01-13 24:00:00", "window 1 start '2021-01-13 24:00:00' is not a time"),
    ],
)
def test_window_times_read_as_strptime_reads_them(start, error):
    request = {"Test_Data": {"time": f"{start},2021-01-13 00:10:00", "interval": 60000}}
    if error:
        with pytest.raises(diagnosis.RequestError, match=error):
            diagnosis.sample_instants(request, None)
        return
    lengths, micro = diagnosis.sample_instants(request, None)
    assert lengths == [10] and timeline.stamps(micro)[0] == "2021-01-13 00:00:00"


class TestDerivedState:
    """What a diagnosis keeps of a model from one window to the next."""

    @pytest.fixture(autouse=True)
    def empty(self):
        derived.forget()
        yield
        derived.forget()

    def test_a_record_changed_in_place_is_read_again(self, plant):
        record, request, X, result = plant
        record = json.loads(json.dumps(record))
        model = model_of(record)
        before = diagnosis.diagnose(record, request, result, samples=X)
        model["Train_X_mean"][0] += 5 * model["Train_X_std"][0]
        moved = diagnosis.diagnose(record, request, result, samples=X)
        assert not np.array_equal(moved.t2, before.t2)
        model["Train_X_std"][2] = 0.0
        with pytest.raises(diagnosis.RecordError, match="Train_X_std entry 2 is not positive"):
            diagnosis.diagnose(record, request, result, samples=X)
        model["Train_X_std"][2] = True  # equal to 1 and the same hash, not a number
        with pytest.raises(diagnosis.RecordError, match="Train_X_std holds an entry"):
            diagnosis.diagnose(record, request, result, samples=X)

    def test_kept_arrays_are_shared_read_only(self, plant):
        record, request, X, result = plant
        first = diagnosis.diagnose(record, request, result, samples=X)
        again = diagnosis.diagnose(record, request, result, samples=X)
        assert again.arrays is first.arrays
        for shared in (first.std, first.arrays.P, first.arrays.projector):
            with pytest.raises(ValueError, match="read-only"):
                shared[0] = 1.0
        assert diagnosis.to_json(again.report) == diagnosis.to_json(first.report)

    def test_a_model_that_cannot_be_pickled_is_derived_every_time(self, plant):
        record, request, X, result = plant
        model = dict(model_of(record), extra=lambda: None)
        first = diagnosis.diagnose(model, request, result, samples=X)
        again = diagnosis.diagnose(model, request, result, samples=X)
        assert again.arrays is not first.arrays
        assert diagnosis.to_json(again.report) == diagnosis.to_json(
            diagnosis.diagnose(record, request, result, samples=X).report
        )

    def test_threads_sharing_a_model_diagnose_alike(self, plant, monkeypatch):
        record, request, X, result = plant
        monkeypatch.setattr(derived, "MAX_ENTRIES", 2)  # entries made and dropped under load
        models = [dict(model_of(record), samples=1000 + i) for i in range(3)]
        expected = [
            diagnosis.to_json(diagnosis.diagnose(m, request, result, samples=X).report)
            for m in models
        ]
        derived.forget()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            got = list(
                pool.map(
                    lambda i: diagnosis.to_json(
                        diagnosis.diagnose(models[i % 3], request, result, samples=X).report
                    ),
                    range(48),
                )
            )
        assert got == [expected[i % 3] for i in range(48)]
        assert len(derived._entries) <= 2

    def test_the_store_and_a_scorers_fits_are_bounded(self, plant, monkeypatch):
        record, request, X, result = plant
        monkeypatch.setattr(derived, "MAX_ENTRIES", 3)
        model = model_of(record)
        for i in range(6):
            derived.derived(dict(model, samples=1000 + i))
        assert len(derived._entries) == 3
        monkeypatch.setattr(missing, "PATTERN_BYTES", 4000)
        scorer, fresh = missing.Scorer(model), missing.Scorer(model)
        Z = np.random.default_rng(0).normal(size=(40, len(model["Train_X_mean"])))
        for i in range(40):
            Z[i, i % len(model["Train_X_mean"])] = np.nan
        for _ in range(2):
            kept = scorer.score(Z)
        assert 0 < scorer._pattern_bytes <= 4000 and len(scorer._patterns) < 27
        np.testing.assert_array_equal(kept.spe, fresh.score(Z).spe)


@pytest.mark.parametrize(
    "document, parsed",
    [
        (
            {"SPE": [1.5, float("nan"), float("inf")], "R": -0.0, "name": "é"},
            {"SPE": [1.5, None, None], "R": -0.0, "name": "é"},
        ),
        # beyond orjson's integers: the slow road
        ({"big": 2**70, "SPE": [float("-inf")]}, {"big": 2**70, "SPE": [None]}),
    ],
)
def test_strict_json_as_text_and_as_a_files_line(document, parsed):
    text = diagnosis.to_json(document)
    assert diagnosis.to_json_line(document) == (text + "\n").encode()
    assert json.loads(text) == parsed
