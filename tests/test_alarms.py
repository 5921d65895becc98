"""Alarms an engineer can trust: calibrated limits, K, transposed data, onset isolation, lags."""

import json
import sys
import types

import numpy as np
import pytest
from scipy.stats import chi2

import Kelvane
from records import correlated, model_of
from kelvane_tools import benchplant, components, diagnosis, dynamic, fleet, isolation, run, train


@pytest.fixture(scope="module")
def plant():
    return benchplant.generate()


@pytest.fixture(scope="module")
def plant_csv(plant, tmp_path_factory):
    path = tmp_path_factory.mktemp("plant") / "plant.csv"
    benchplant.write_csv(path, benchplant.frame(plant))
    return path


def period_text(plant, name):
    first, stop = plant.parts[name]
    return (
        f"{plant.times[first]:%Y-%m-%d %H:%M:%S}",
        f"{plant.times[stop]:%Y-%m-%d %H:%M:%S}" if stop < len(plant.times) else None,
    )


class TestTheoreticalLimits:
    # One large and many small residual eigenvalues make Jackson-Mudholkar's h0 negative.
    SKEWED = [5.0, 3.0, 1.0] + [0.01] * 100

    def test_box_where_h0_is_not_positive(self):
        assert diagnosis.spe_method(self.SKEWED, 2) == "Box"
        table = diagnosis.compute_limits(self.SKEWED, 2, 1000)["SPE"]
        theta1, theta2 = 2.0, 1.0 + 100 * 1e-4
        g, h = theta2 / theta1, theta1**2 / theta2
        assert table["0.99"] == pytest.approx(g * chi2.ppf(0.99, h))
        assert table["0.99"] > table["0.95"] > theta1  # above the mean SPE, in order

    @pytest.mark.parametrize(
        "values, k",
        [
            (SKEWED, 2),
            ([4.0, 2.0, 1.0, 0.5, 0.25, 0.125], 2),
            (list(np.geomspace(10, 1e-4, 40)), 5),
            ([1.0] * 12, 3),
        ],
    )
    def test_monotone_in_confidence(self, values, k):
        method = diagnosis.spe_method(values, k, (0.5, 0.9, 0.95, 0.99, 0.999))
        limits = [diagnosis.spe_limit(values, k, c, method) for c in (0.5, 0.9, 0.95, 0.99, 0.999)]
        assert limits == sorted(limits) and len(set(limits)) == 5


@pytest.fixture(scope="module")
def trained(plant):
    return train.train_frame_model(benchplant.frame(plant, name="training"))


class TestCalibratedLimits:
    def test_record_keeps_both_sets_and_how(self, trained):
        model = model_of(trained.record)
        how = model["limits_method"]
        assert how["used"] == "calibrated" and model["limits"] == model["limits_calibrated"]
        assert how["calibration"] == "cross-validation over 5 time blocks"
        assert how["values"] == model["samples"] and how["episodes"]["interval_s"] == 60
        assert model["limits_theoretical"] == diagnosis.compute_limits(
            model["featValue"], model["K"], model["samples"]
        )
        for table in (model["limits"], model["limits_theoretical"]):
            assert all(t["0.99"] > t["0.95"] > 0 for t in table.values())
        json.dumps(trained.record, allow_nan=False)

    def test_calibrated_limits_hold_on_the_later_period(self, plant, trained):
        # The out-of-sample values flag at most their share; the later normal period, which no
        # model saw, stays within the targets, where the theoretical limits flag far more.
        model = model_of(trained.record)
        spe, t2, _ = trained.calibration["cross-validation"]
        assert np.mean(spe > model["limits"]["SPE"]["0.99"]) <= 0.01
        assert np.mean(t2 > model["limits"]["T2"]["0.99"]) <= 0.01
        later = plant.period("normal")
        calibrated = train.false_alarm_rates(trained.record, later)
        theoretical = train.false_alarm_rates(trained.record, later, model["limits_theoretical"])
        assert calibrated["SPE"] <= 0.02 and calibrated["T2"] <= 0.02
        assert theoretical["either"] > 3 * calibrated["either"]

    def test_episodes_held_to_the_target(self):
        # Values above the 99 % quantile in runs of four give an episode each; raising the
        # limit to the level that leaves one run in 2 × 48 h of samples keeps 1 per 48 h.
        rng = np.random.default_rng(3)
        spe = rng.random(5760)
        for start in range(100, 5700, 600):
            spe[start : start + 4] = 2.0 + rng.random(4)
        t2 = np.zeros(len(spe))
        table = {
            "SPE": {"0.95": 0.95, "0.99": float(np.quantile(spe, 0.99))},
            "T2": {"0.95": 0.0, "0.99": 0.0},
        }
        before = len(diagnosis.episodes(spe > table["SPE"]["0.99"], 3))
        raised, level = train.calibration.held_to_episodes(spe, t2, [len(spe)], table, 2880)
        after = len(diagnosis.episodes(spe > raised["SPE"]["0.99"], 3))
        assert before == 10 and after <= 2 and level > 0.99
        assert raised["SPE"]["0.95"] == 0.95

    def test_validation_period_and_rates_printed(self, plant, plant_csv, tmp_path, capsys):
        start, end = period_text(plant, "training")
        later = ",".join(period_text(plant, "normal"))
        out = tmp_path / "record.json"
        assert (
            train.main(
                [
                    "--data",
                    str(plant_csv),
                    "--start",
                    start,
                    "--end",
                    end,
                    "--validate",
                    later,
                    "--out",
                    str(out),
                ]
            )
            == 0
        )
        text = capsys.readouterr().out
        how = model_of(json.loads(out.read_text()))["limits_method"]
        assert how["calibration"] == "cross-validation over 5 time blocks and validation period"
        assert how["values"] == 7200 + 2880
        for line in (
            "calibrated limits (used)",
            "theoretical limits",
            "flag cross-validation",
            "flag validation period",
            "flag training data",
        ):
            assert line in text
        assert "limits used: calibrated, empirical quantiles of 10080 out-of-sample values" in text

    def test_refused_when_limits_flag_unseen_data(self, plant, plant_csv, tmp_path, capsys):
        start, end = period_text(plant, "training")
        out = tmp_path / "record.json"
        argv = [
            "--data",
            str(plant_csv),
            "--start",
            start,
            "--end",
            end,
            "--out",
            str(out),
            "--theoretical",
        ]
        assert train.main(argv) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and err.startswith("train: the theoretical 99 % limits flag ")
        assert "of the cross-validation values by T2, more than 5%" in err and "--keep" in err
        assert not out.exists()
        assert train.main(argv + ["--keep"]) == 0
        assert "kept (--keep) although" in capsys.readouterr().out
        assert model_of(json.loads(out.read_text()))["limits_method"]["used"] == "theoretical"

    def test_too_few_samples_keep_theoretical_limits(self):
        model = model_of(train.train_array(correlated(60), k=2))
        assert model["limits_method"]["used"] == "theoretical"
        assert "fewer than the 100" in model["limits_method"]["why"]
        assert model["limits"] == model["limits_theoretical"]


class TestShape:
    @pytest.mark.parametrize("n, m", [(10, 20), (29, 6), (3, 400)])
    def test_transposed_looking_matrix_refused(self, n, m):
        X = np.random.default_rng(0).normal(size=(n, m))
        with pytest.raises(
            ValueError,
            match=f"has {n} samples of {m} variables, fewer than 5 "
            "samples per variable: is the file transposed",
        ):
            train.train_array(X, k=1)

    def test_command_line_names_both_counts(self, tmp_path, capsys):
        rows = ["time," + ",".join(f"T{j}" for j in range(30))]
        rows += [
            f"2021-01-10 00:{i:02d}:00," + ",".join(str((i * 7 + j * 3) % 11) for j in range(30))
            for i in range(40)
        ]
        (tmp_path / "wide.csv").write_text("\n".join(rows) + "\n")
        assert (
            train.main(["--data", str(tmp_path / "wide.csv"), "--out", str(tmp_path / "r.json")])
            == 2
        )
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and "40 samples of 30 variables" in err


class TestChoiceOfK:
    @pytest.mark.parametrize(
        "method, factors", [("cv", 2), ("cv", 3), ("cv", 5), ("parallel", 2), ("parallel", 3)]
    )
    def test_finds_the_latent_factors(self, method, factors):
        X = correlated(3000, seed=factors, m=12, factors=factors, noise=0.4)
        model = model_of(train.train_array(X, k_method=method))
        assert model["K"] == factors
        assert model["K_curve"]["values"] and model["K_method"].startswith(
            "element-wise" if method == "cv" else "parallel"
        )

    def test_press_turns_up_after_the_factors(self):
        X = correlated(3000, seed=1, m=10, factors=3, noise=0.4)
        press = components.press_curve(X)
        assert np.argmin(press) == 2 and press[5] > press[2]

    def test_variance_and_k_remain(self):
        X = correlated(500, m=6)
        assert model_of(train.train_array(X, variance=0.85))["K_method"] == (
            "the share of variance 0.85"
        )
        assert model_of(train.train_array(X, k=3))["K"] == 3

    def test_command_line_prints_curve_and_plots_it(self, plant_csv, tmp_path, capsys):
        png = tmp_path / "train.png"
        assert (
            train.main(
                [
                    "--data",
                    str(plant_csv),
                    "--end",
                    "2022-03-06 00:00:00",
                    "--out",
                    str(tmp_path / "r.json"),
                    "--plot",
                    str(png),
                ]
            )
            == 0
        )
        text = capsys.readouterr().out
        assert "by element-wise cross-validation over 5 time blocks" in text
        assert "PRESS per value for K = 1, 2, …: " in text and "* the chosen K" in text
        assert png.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


TAGS = [f"PX_T:V{j}.PNT" for j in range(6)]
WINDOW = "2021-01-13 00:00:00,2021-01-13 10:00:00"  # 120 instants at 5 min


def request(points=TAGS, time=WINDOW):
    return {
        "Test_Data": {"points": ",".join(points), "time": time, "interval": 300000},
        "Model_id": 5,
        "version": "v-test",
    }


@pytest.fixture(scope="module")
def record():
    return train.train_array(correlated(5000, seed=1), tags=TAGS, k=2)


class TestOnsetIsolation:
    def test_onset_names_where_the_fault_enters(self, record):
        # Variable 1 is biased first; from the twentieth alarmed sample on a larger deviation
        # of variable 4 (the fault spreading downstream) dominates the whole episode.
        std = np.asarray(model_of(record)["Train_X_std"])
        X = correlated(120, seed=2)
        X[40:100, 1] += 6.0 * std[1]
        X[60:100, 4] += 14.0 * std[4]
        result = Kelvane.pca(model_of(record), X)
        (episode,) = diagnosis.reduce(record, request(), result, lars=Kelvane.Lars)["episodes"]
        assert episode["onset"] == 10
        assert episode["isolated"][0]["tag"] == TAGS[1]
        assert episode["isolated"][0]["magnitude_sd"] == pytest.approx(6.0, rel=0.2)
        assert episode["isolated_episode"][0]["tag"] == TAGS[4]
        assert episode["rbc"][0]["tag"] == TAGS[1] and episode["agree"] is True
        wide = diagnosis.reduce(record, request(), result, lars=Kelvane.Lars, onset=60)
        assert wide["episodes"][0]["isolated"][0]["tag"] == TAGS[4]

    def test_rbc_is_the_drop_of_spe_along_each_variable(self, record):
        model = model_of(record)
        C = diagnosis.residual_projector(model)
        z = np.random.default_rng(4).normal(size=6) * 3
        contribution, size = isolation.rbc(C, z[None, :])
        spe = z @ C @ z
        for j in range(6):
            corrected = z.copy()
            corrected[j] -= size[0, j]
            assert spe - corrected @ C @ corrected == pytest.approx(contribution[0, j])
            # No other correction along j lowers SPE further.
            for step in (-0.1, 0.1):
                other = corrected.copy()
                other[j] += step
                assert other @ C @ other >= corrected @ C @ corrected

    def test_t2_only_episode_and_a_disagreement_in_the_summary(self, record):
        model = model_of(record)
        X = correlated(120, seed=3)
        direction = np.array(model["featVec"])[:, 0] * np.sqrt(model["featValue"][0])
        X[30:60] += 6.0 * direction * model["Train_X_std"]
        (episode,) = diagnosis.reduce(record, request(), Kelvane.pca(model, X))["episodes"]
        assert episode["statistics"] == ["T2"] and episode["rbc"] == [] and episode["agree"] is None
        assert episode["isolated"] == episode["isolated_episode"]
        entry = {"tag": "A", "magnitude": 1.0, "magnitude_sd": 1.0}
        report = {
            "episodes": [
                {
                    "start": "s",
                    "end": "e",
                    "statistics": ["SPE"],
                    "peak": {"SPE": 9.0},
                    "onset": 10,
                    "isolated": [entry],
                    "isolated_episode": [entry],
                    "agree": False,
                    "rbc": [{"tag": "B", "rbc": 3.0, "magnitude_sd": 2.0}],
                }
            ]
        }
        lines = diagnosis.format_episodes(report)
        assert lines[1].endswith("(SPE peak 9; isolated over its first 10 SPE alarms)")
        assert lines[-1] == (
            "    the onset's top differs: least-angle corrections rank A "
            "first, reconstruction-based contributions B"
        )

    def test_onset_must_be_positive(self, record):
        with pytest.raises(ValueError, match="onset must be a positive integer"):
            isolation.onset_rows(np.arange(5), 0)


class TestLags:
    def test_lagged_matrix_and_names(self):
        X = np.arange(12.0).reshape(6, 2)
        np.testing.assert_array_equal(dynamic.lagged(X, 2)[0], [4, 5, 2, 3, 0, 1])
        assert dynamic.lagged(X, 2).shape == (4, 6)
        assert dynamic.lagged_tags(["A", "B"], 2) == [
            "A",
            "B",
            "A[t-1]",
            "B[t-1]",
            "A[t-2]",
            "B[t-2]",
        ]
        np.testing.assert_array_equal(
            dynamic.lag_runs(X, [3, 3], 1),
            np.vstack([dynamic.lagged(X[:3], 1), dynamic.lagged(X[3:], 1)]),
        )

    def test_training_on_a_frame_lags_before_dropping_gaps(self):
        import pandas as pd

        X = correlated(400, m=3)
        frame = pd.DataFrame(
            X, columns=list("abc"), index=pd.date_range("2021-01-10", periods=400, freq="60s")
        )
        frame.iloc[100, 1] = np.nan
        model = model_of(train.train_frame(frame, lags=2, dropna=True, k=2))
        assert model["lags"] == 2 and model["tags"][:4] == ["a", "b", "c", "a[t-1]"]
        assert model["samples"] == 400 - 2 - 3  # the gap spoils the rows that lag it
        np.testing.assert_allclose(model["Train_X_mean"][3:6], model["Train_X_mean"][:3], rtol=0.05)
        assert diagnosis.check_model(model) is model

    @pytest.fixture
    def served(self, monkeypatch):
        X = correlated(700, m=4, factors=1, noise=0.2, seed=5)
        tags = [f"PX_A:T{j}.PNT" for j in range(4)]
        record = train.train_array(
            dynamic.lagged(X[:600], 2), tags=dynamic.lagged_tags(tags, 2), lags=2, k=2
        )
        sample = X[600:700].copy()
        sample[60:, 2] += 30.0
        monkeypatch.setattr(Kelvane, "get_model_by_ID", lambda model_id: record)
        monkeypatch.setattr(Kelvane, "get_history_value", lambda points, time, interval: sample)
        doc = {
            "Test_Data": {
                "points": ",".join(tags),
                "interval": 300000,
                "time": "2021-01-13 00:00:00,2021-01-13 04:10:00;"
                "2021-01-14 00:00:00,2021-01-14 04:10:00",
            },
            "Model_id": 7,
        }
        return record, sample, doc

    def test_main_refuses_through_the_tags_guard(self, served):
        record, _, doc = served
        with pytest.raises(ValueError, match="request has 4 points, model has 12 tags"):
            Kelvane.main(doc)

    def test_run_builds_the_lagged_matrix_per_window(self, served, tmp_path):
        record, sample, doc = served
        summary = run.report(Kelvane, doc, out=tmp_path / "result.json", onset=3)
        report = summary["report"]
        times = report["samples"]["time"]
        assert len(times) == 100 - 2 * 2
        assert times[0] == "2021-01-13 00:10:00" and times[48] == "2021-01-14 00:10:00"
        model = model_of(record)
        rows = dynamic.lag_runs(sample, [50, 50], 2)
        Z = (rows - model["Train_X_mean"]) / model["Train_X_std"]
        np.testing.assert_allclose(
            report["samples"]["SPE"], diagnosis.spe_of(model, Z), atol=1.5e-3
        )
        last = report["episodes"][-1]
        assert last["onset"] == 3 and last["isolated"][0]["tag"].startswith("PX_A:T2.PNT")
        assert summary["largest_errors"][0]["tag"].startswith("PX_A:T2.PNT")

    def test_points_of_a_lagged_record_are_its_base_tags(self, served):
        record, _, doc = served
        diagnosis.check_points(model_of(record), doc)
        lagged = dict(
            doc, Test_Data=dict(doc["Test_Data"], points=",".join(model_of(record)["tags"]))
        )
        with pytest.raises(diagnosis.RequestError, match="request has 12 points, model has 4"):
            diagnosis.check_points(model_of(record), lagged)

    def test_fleet_task_on_a_lagged_record(self, served, monkeypatch):
        _, _, doc = served
        monkeypatch.setitem(sys.modules, "config", sys.modules["config"])
        monkeypatch.setattr(Kelvane, "config", Kelvane.config)
        config = types.ModuleType("config")
        config._EXA_IP, config._SQL_IP, config._PORT, config._SQL_PWD = ("127.0.0.1",) * 2 + (
            1433,
            "unused",
        )
        line = json.loads(fleet.run_task(doc, fleet.ship_config(config), onset=4))
        assert line["status"] == "done", line.get("error")
        assert len(line["report"]["samples"]["time"]) == 96
        assert line["report"]["episodes"][-1]["onset"] == 4

    @pytest.mark.parametrize(
        "lags, message", [(-1, "lags is -1"), (4, "lags is 4"), (True, "lags is True")]
    )
    def test_record_check(self, served, lags, message):
        model = dict(model_of(served[0]), lags=lags)
        with pytest.raises(diagnosis.RecordError, match=message):
            diagnosis.check_model(model)
