"""`main` over real connections to the project's model-store and historian servers."""

import json
from pathlib import Path

import numpy as np
import pytest

import Kelvane
from records import plant_record

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = json.loads((ROOT / "examples" / "request.json").read_text())


@pytest.fixture(scope="module")
def records():
    """Three records trained on the bundled plant data, told apart by K."""
    return {k: plant_record(k) for k in (3, 5, 8)}


@pytest.fixture
def served(historian_config, modelstore_config, records):
    """Both servers behind the config; model 528 current is K=3, version v2 K=5, V-TEST K=8."""
    store = modelstore_config
    store.store(528, json.dumps(records[3]))
    store.store(528, json.dumps(records[5]), version="v2")
    store.store(528, json.dumps(records[8]), version="V-TEST")
    return historian_config, store


def request(**changes):
    doc = json.loads(json.dumps(EXAMPLE))
    doc["Test_Data"].update(changes.pop("Test_Data", {}))
    doc.update(changes)
    return doc


def model(record):
    return record["para"]["Model_info"]


def same_document(a, b):
    assert json.dumps(a, sort_keys=False) == json.dumps(b, sort_keys=False)


def test_example_request(served, records):
    historian, store = served
    doc = request()
    result = Kelvane.main(doc)
    assert result["time"] == "2021-01-13 12:52:40"
    assert list(result) == ["sampleData", "reconData", "errorData", "R", "SPE", "paraState", "time"]
    assert store.logins == 1 and len(historian.requests) == 27
    data = doc["Test_Data"]
    X = Kelvane.get_history_value(data["points"], data["time"], data["interval"])
    assert X.shape == (len(result["SPE"]), 27) and X.shape[0] > 200
    expected = Kelvane.pca(model(records[3]), X)
    expected["time"] = "2021-01-13 12:52:40"
    same_document(result, expected)
    # The request is the caller's: main leaves it as it was.
    assert doc == request()


def test_two_windows(served):
    historian, _ = served
    windows = "2021-01-13 12:52:40,2021-01-13 14:52:40;2021-01-14 00:00:00,2021-01-14 01:00:00"
    doc = request(Test_Data={"time": windows})
    result = Kelvane.main(doc)
    assert result["time"] == "2021-01-13 12:52:40"
    assert len(historian.requests) == 54
    first = Kelvane.get_history_value(doc["Test_Data"]["points"], windows.split(";")[0], 300000)
    second = Kelvane.get_history_value(doc["Test_Data"]["points"], windows.split(";")[1], 300000)
    assert len(result["SPE"]) == len(first) + len(second)
    np.testing.assert_array_equal(np.array(result["sampleData"]).T, np.vstack([first, second]))


@pytest.mark.parametrize(
    "version, k, table",
    [
        ("v-test", 3, "Model_CFG"),
        (None, 3, "Model_CFG"),
        ("v2", 5, "model_version"),
        ("V-TEST", 8, "model_version"),
    ],
)
def test_version_chooses_the_record(served, records, version, k, table):
    _, store = served
    doc = request()
    if version is None:
        del doc["version"]
    else:
        doc["version"] = version
    result = Kelvane.main(doc)
    data = doc["Test_Data"]
    X = Kelvane.get_history_value(data["points"], data["time"], data["interval"])
    assert result["SPE"] == Kelvane.pca(model(records[k]), X)["SPE"]
    selects = [q for q in store.queries if "Model_info" in q]
    assert store.logins == 1 and len(selects) == 1
    assert f"[alert].[dbo].[{table}]" in selects[0]


@pytest.mark.parametrize("missing", ["Test_Data", "points", "time", "interval"])
def test_missing_test_data_member_after_one_login(served, missing):
    historian, store = served
    doc = request()
    if missing == "Test_Data":
        del doc["Test_Data"]
    else:
        del doc["Test_Data"][missing]
    with pytest.raises(KeyError) as caught:
        Kelvane.main(doc)
    assert caught.value.args == (missing,)
    assert store.logins == 1 and len(historian.requests) == 0


@pytest.mark.parametrize(
    "record, key",
    [
        ({"model": {}}, "para"),
        ({"para": {"model": {}}}, "Model_info"),
    ],
)
def test_record_without_model_object(historian_config, modelstore_config, record, key):
    modelstore_config.store(528, json.dumps(record))
    with pytest.raises(KeyError) as caught:
        Kelvane.main(request())
    assert caught.value.args == (key,)
    assert modelstore_config.logins == 1 and len(historian_config.requests) == 0


def test_replaced_historian_client_used_by_next_call(served, records, monkeypatch):
    historian, _ = served
    fixed = np.array(model(records[3])["Train_X_mean"]) + np.linspace(-1, 1, 27 * 4).reshape(4, 27)
    seen = []

    def fixed_history(points, time, interval):
        seen.append((points, time, interval))
        return fixed

    monkeypatch.setattr(Kelvane, "get_history_value", fixed_history)
    result = Kelvane.main(request())
    data = EXAMPLE["Test_Data"]
    assert seen == [(data["points"], data["time"], data["interval"])]
    assert len(historian.requests) == 0
    assert result["SPE"] == Kelvane.pca(model(records[3]), fixed)["SPE"]


def _swap(tags):
    return [tags[1], tags[0]] + tags[2:]


@pytest.mark.parametrize(
    "points, message",
    [
        (
            _swap,
            "at position 0: request has 'PX_K1_10DCS01A:HAD10CT102.PNT', "
            "model has 'PX_K1_10DCS01A:HAD10CT101.PNT'",
        ),
        (lambda tags: tags[:-1], "at position 26: request has 26 points, model has 27 tags"),
        (lambda tags: tags + tags[:1], "at position 27: request has 28 points, model has 27 tags"),
        (
            lambda tags: tags[:3] + [tags[3] + " "] + tags[4:],
            "at position 3: request has 'PX_K1_10DCS01A:HAD10CF101.PNT '",
        ),
    ],
)
def test_points_must_follow_the_record_tags(served, points, message):
    historian, store = served
    tags = EXAMPLE["Test_Data"]["points"].split(",")
    with pytest.raises(ValueError, match="^points differ from the model's tags " + message):
        Kelvane.main(request(Test_Data={"points": ",".join(points(tags))}))
    assert store.logins == 1 and len(historian.requests) == 0


def test_record_without_tags_is_not_checked(historian_config, modelstore_config, records):
    bare = json.loads(json.dumps(records[3]))
    del model(bare)["tags"]
    modelstore_config.store(528, json.dumps(bare))
    doc = request()
    doc["Test_Data"]["points"] = ",".join(_swap(doc["Test_Data"]["points"].split(",")))
    result = Kelvane.main(doc)
    data = doc["Test_Data"]
    X = Kelvane.get_history_value(data["points"], data["time"], data["interval"])
    assert result["SPE"] == Kelvane.pca(model(bare), X)["SPE"]


class HostModel:
    """A host's own model object: no mapping, yet what its pca stand-in expects."""


@pytest.mark.parametrize(
    "model", ["a text record", ["tags"], HostModel()], ids=["text", "list", "object"]
)
def test_models_that_are_not_mappings_reach_pca_untouched(monkeypatch, model):
    seen = []
    monkeypatch.setattr(
        Kelvane, "get_model_by_ID", lambda model_id: {"para": {"Model_info": model}}
    )
    monkeypatch.setattr(Kelvane, "get_history_value", lambda *args: "history")
    monkeypatch.setattr(Kelvane, "pca", lambda m, data: seen.append((m, data)) or {})
    result = Kelvane.main(
        {"Model_id": 1, "Test_Data": {"points": "A,B", "time": "t0,t1", "interval": 1}}
    )
    assert seen == [(model, "history")] and seen[0][0] is model
    assert result == {"time": "t0"}


def test_tags_edited_while_the_message_is_built(monkeypatch):
    # The repr in the message is the tag's own code; it may empty the list it came from.
    tags = []

    class Tag(str):
        def __repr__(self):
            tags.clear()
            return "Tag(" + str.__repr__(self) + ")"

    tags += [Tag("A"), Tag("B")]
    fetched = []
    monkeypatch.setattr(
        Kelvane, "get_model_by_ID", lambda model_id: {"para": {"Model_info": {"tags": tags}}}
    )
    monkeypatch.setattr(Kelvane, "get_history_value", lambda *args: fetched.append(args))
    with pytest.raises(ValueError, match=r"position 1: request has 'C', model has Tag\('B'\)"):
        Kelvane.main({"Model_id": 1, "Test_Data": {"points": "A,C", "time": "t", "interval": 1}})
    assert fetched == []
