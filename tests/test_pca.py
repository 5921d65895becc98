"""pca: the evaluation against an independent numpy computation, its rounding, edges and errors."""

import collections
import ctypes
import gc
import json
import math
import os
import queue
import re
import shutil
import subprocess
import sys
import sysconfig
import threading
import tracemalloc
import types
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import Kelvane
from hostile import quietly_set
from memory import NUMPY_FREES_WITHOUT_MEMORY, assert_flat
from reference import DOT_ROUNDS_AS_ENGINE, np_model, np_pca, plant

KEYS = ["sampleData", "reconData", "errorData", "R", "SPE", "paraState"]
ORDER = ["Train_X_mean", "Train_X_std", "featValue", "K", "featVec", "selectVec"]


def quiet_reference(model, data):
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np_pca(model, data)


def train(x):
    """A model object the plain numpy way (population standard deviations, ddof 0, unlike
    kelvane_tools.train), decoded from its JSON text with a member the evaluation ignores."""
    return json.loads(json.dumps(dict(np_model(x), trained_on=len(x))))


@pytest.fixture(scope="module")
def realistic():
    """A trained 27-variable model and a day of 5-minute samples with a drifting sensor."""
    sample = plant(27, seed=7)
    model = train(sample(4000))
    data = sample(288)
    data[200:, 5] += np.linspace(0, 40, 88)
    return model, data


def assert_rounded_close(actual, expected):
    """Equal after rounding, except where a different summation order moved a rounding tie."""
    a, e = np.array(actual, dtype=float), np.array(expected, dtype=float)
    assert a.shape == e.shape
    np.testing.assert_allclose(a, e, rtol=1e-12, atol=1.5e-3, equal_nan=True)
    differ = ~((a == e) | (np.isnan(a) & np.isnan(e)))
    assert differ.mean() <= 1e-3


def assert_matches(result, expected):
    assert list(result) == KEYS
    assert result["sampleData"] == expected["sampleData"]
    assert result["paraState"] == expected["paraState"]
    for key in ("reconData", "errorData", "SPE"):
        assert_rounded_close(result[key], expected[key])
    if math.isnan(expected["R"]):
        assert math.isnan(result["R"])
    else:
        assert abs(result["R"] - expected["R"]) <= 1.5e-3


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class TestAgainstReference:
    def test_realistic_model(self, realistic):
        model, data = realistic
        result = Kelvane.pca(model, data)
        assert_matches(result, np_pca(model, data))
        assert 0.9 < result["R"] <= 1.0
        assert max(result["SPE"][200:]) > 10 * max(result["SPE"][:200])

    @pytest.mark.parametrize(
        "k", [0, 3, 27, 40, -1, -26, -100, None, True, False, np.int64(2), Index(4)]
    )
    def test_k_follows_slice_rules(self, realistic, k):
        model, data = realistic
        model = dict(model, K=k)
        assert_matches(Kelvane.pca(model, data), np_pca(model, data))

    @pytest.mark.parametrize(
        "layout",
        [
            lambda d: d.astype(np.float32),
            lambda d: d.astype(np.int64),
            lambda d: d.astype(np.uint16),
            lambda d: d.astype(np.float16),
            lambda d: d.astype(">f8"),
            lambda d: np.asfortranarray(d),
            lambda d: np.repeat(d, 2, axis=1)[:, ::2],
            lambda d: d[::-1],
        ],
        ids=[
            "float32",
            "int64",
            "uint16",
            "float16",
            "big-endian",
            "fortran",
            "strided",
            "reversed",
        ],
    )
    def test_element_types_and_layouts(self, realistic, layout):
        model, data = realistic
        data = layout(data)
        result = Kelvane.pca(model, data)
        expected = quiet_reference(model, data)
        # numpy squares an integer column in its own type, which wraps for uint16; the
        # evaluation works in doubles throughout.
        expected["R"] = quiet_reference(model, data.astype(np.float64))["R"]
        assert_matches(result, expected)
        assert type(result["sampleData"][0][0]) is type(data.T.tolist()[0][0])

    @pytest.mark.parametrize(
        "change",
        [
            lambda m: {k: np.array(v) if isinstance(v, list) else v for k, v in m.items()},
            lambda m: dict(m, Train_X_mean=[m["Train_X_mean"]], Train_X_std=np.float64(2.5)),
            lambda m: dict(m, Train_X_std=np.array(m["Train_X_std"], dtype=np.float32)),
            lambda m: dict(m, featValue=[1.0] * 27, selectVec="unused", extra={"x": 1}),
            lambda m: dict(m, featVec=np.array(m["featVec"]) * 1.5),
            lambda m: dict(m, featValue=[0.5]),
        ],
        ids=[
            "arrays",
            "row-and-scalar",
            "float32-std",
            "unused-members",
            "not-orthonormal",
            "one-eigenvalue",
        ],
    )
    def test_model_forms(self, realistic, change):
        model, data = realistic
        model = change(model)
        assert_matches(Kelvane.pca(model, data), np_pca(model, data))

    def test_members_looked_up_again_for_reconstruction(self, realistic):
        model, data = realistic

        class Drifting(dict):
            seen = []

            def __getitem__(self, key):
                self.seen.append(key)
                value = super().__getitem__(key)
                if self.seen.count(key) == 2 and key in ("Train_X_mean", "Train_X_std"):
                    value = [v * 2 for v in value]
                return value

        result = Kelvane.pca(Drifting(model), data)
        assert Drifting.seen == ORDER + ["Train_X_std", "Train_X_mean"]
        Drifting.seen = []
        assert_matches(result, np_pca(Drifting(model), data))


def identity_model(mean, std=None, k=0):
    m = len(mean)
    return {
        "Train_X_mean": list(mean),
        "Train_X_std": list(std or [1.0] * m),
        "featValue": [1.0] * m,
        "K": k,
        "featVec": np.eye(m).tolist(),
        "selectVec": [],
    }


class TestDocument:
    def test_rounding_table(self):
        values = [0.0125, 0.0025, 0.0035, 0.1235, -0.0004, 1.23456, math.nan, math.inf, -math.inf]
        expected = [0.012, 0.002, 0.004, 0.124, -0.0, 1.235, math.nan, math.inf, -math.inf]
        # K = 0: every reconstruction is the training mean, every error the sample minus it.
        result = Kelvane.pca(identity_model(values), np.zeros((3, len(values))))
        for got, want in zip(result["reconData"], expected):
            assert len(got) == 3
            for g in got:
                assert (math.isnan(g) and math.isnan(want)) or (
                    g == want and math.copysign(1, g) == math.copysign(1, want)
                )
        assert [e[0] for e in result["errorData"][:5]] == [-0.012, -0.002, -0.004, -0.124, 0.0]
        assert math.copysign(1, result["errorData"][4][0]) == 1

    def test_small_document(self):
        data = np.array([[1.23456, 2.0], [3.0, -4.0], [5.0, 6.5]])
        result = Kelvane.pca(identity_model([1.0, 1.0], [2.0, 0.5], k=2), data)
        assert list(result) == KEYS
        assert result["sampleData"] == [[1.23456, 3.0, 5.0], [2.0, -4.0, 6.5]]
        assert result["reconData"] == [[1.235, 3.0, 5.0], [2.0, -4.0, 6.5]]
        assert result["paraState"] == [[0.0] * 3] * 2
        assert all(type(v) is float for row in result["paraState"] for v in row)
        assert [math.copysign(1.0, v) for v in result["SPE"]] == [1.0] * 3
        assert result["SPE"] == [0.0] * 3
        assert result["R"] == 1.0
        for key in ("sampleData", "reconData", "errorData", "SPE", "paraState"):
            assert type(result[key]) is list
        assert type(result["R"]) is float

    def test_k_zero_spe_is_sum_of_squares(self):
        data = np.array([[1.0, 2.0], [3.0, 5.0]])
        result = Kelvane.pca(identity_model([1.0, 2.0], [2.0, 3.0]), data)
        assert result["SPE"] == [0.0, 2.0]
        assert result["errorData"] == [[0.0, 2.0], [0.0, 3.0]]

    def test_spe_the_same_at_any_alignment(self):
        """Each sample's SPE is 0.0625 + 4 * 2^-58, which sums to 0.0625 term by term and to the
        next double up when the small terms go first: either side of a rounding tie. Inputs at
        other addresses and a heap shifted between calls must not move it."""
        tiny = 2.0**-29
        rows = np.tile([0.25, tiny, tiny, tiny, tiny], (37, 1))
        model = identity_model([0.0] * 5)
        documents, kept = set(), []
        for shift in range(8):
            room = np.zeros(rows.size + 8)
            data = room[shift : shift + rows.size].reshape(rows.shape)
            data[...] = rows
            kept.append(bytearray(4096 + 16 * shift))  # the next buffers land elsewhere
            result = Kelvane.pca(model, data)
            assert len(set(result["SPE"])) == 1, result["SPE"]
            documents.add(json.dumps(result))
        assert len(documents) == 1

    @pytest.mark.parametrize("case", ["zero projector", "every component kept"])
    def test_spe_never_negative_zero(self, case):
        """A squared norm: where the quadratic form is -0.0 or rounds to it, SPE reads 0.0."""
        if case == "zero projector":
            model = {
                "Train_X_mean": [5.0],
                "Train_X_std": [2.0],
                "featValue": [1.0],
                "K": 1,
                "featVec": [[1.0]],
                "selectVec": [[1.0]],
            }
            data = np.tile([[1.0], [7.0], [3.0], [5.0], [9.0], [-2.5]], (20, 1))
        else:
            sample = plant(27, seed=7)
            model = train(sample(4000))
            model["K"] = 27
            data = sample(2000)
        spe = Kelvane.pca(model, data)["SPE"]
        assert all(v == 0.0 for v in spe)
        assert all(math.copysign(1.0, v) == 1.0 for v in spe)

    def test_integer_samples_stay_integers(self):
        result = Kelvane.pca(identity_model([0.5, 0.5], k=2), np.array([[1, 2], [3, 4]]))
        assert result["sampleData"] == [[1, 3], [2, 4]]
        assert all(type(v) is int for row in result["sampleData"] for v in row)
        assert all(type(v) is float for row in result["reconData"] for v in row)

    def test_no_samples(self):
        result = Kelvane.pca(identity_model([1.0, 2.0, 3.0]), np.zeros((0, 3)))
        assert result["SPE"] == [] and math.isnan(result["R"])
        for key in ("sampleData", "reconData", "errorData", "paraState"):
            assert result[key] == [[], [], []]

    def test_zero_variable_makes_r_nan(self):
        data = np.array([[0.0, 1.0], [0.0, 2.0], [0.0, 3.0]])
        result = Kelvane.pca(identity_model([0.0, 0.0], k=2), data)
        assert math.isnan(result["R"])
        assert result["reconData"] == [[0.0] * 3, [1.0, 2.0, 3.0]]

    def test_single_sample_cosines(self):
        result = Kelvane.pca(identity_model([0.0, 0.0], k=2), np.array([[2.0, -3.0]]))
        assert result["SPE"] == [0.0] and result["R"] == 1.0

    def test_zero_std_spreads_nan_without_error(self):
        model = identity_model([1.0, 2.0], [0.0, 1.0], k=1)
        data = np.array([[1.0, 2.0], [3.0, 4.0]])
        result = Kelvane.pca(model, data)
        assert all(math.isnan(v) for v in result["SPE"]) and math.isnan(result["R"])
        assert_matches(result, quiet_reference(model, data))

    def test_no_variables_divides_by_zero(self):
        model = {
            "Train_X_mean": [],
            "Train_X_std": [],
            "featValue": [],
            "K": 1,
            "featVec": np.zeros((0, 2)),
            "selectVec": [],
        }
        with pytest.raises(ZeroDivisionError, match="division by zero"):
            Kelvane.pca(model, np.zeros((4, 0)))

    def test_keywords_and_late_bound_np(self, realistic, monkeypatch):
        model, data = realistic
        assert Kelvane.pca(Data_origin=data, model=model) == Kelvane.pca(model, data)
        calls = []
        fake = types.SimpleNamespace(
            array=lambda v: calls.append(1) or np.array(v), transpose=np.transpose
        )
        monkeypatch.setattr(Kelvane, "np", fake)
        assert_matches(Kelvane.pca(model, data), np_pca(model, data))
        assert len(calls) == 2

    def test_inputs_untouched_and_references_balanced(self, realistic):
        model, data = realistic
        before = data.copy()
        objects = [data, model, *(v for v in model.values() if isinstance(v, list))]

        def both():
            Kelvane.pca(model, data)
            with pytest.raises(ValueError):
                Kelvane.pca(dict(model, featVec=model["featVec"][:3]), data)

        assert_flat(both, "pca", 50, shared=objects)
        np.testing.assert_array_equal(data, before)


def bits(values):
    """The exact doubles of a list: equal bytes mean the same value, sign of zero and NaN
    included."""
    return np.array(values, dtype=np.float64).tobytes()


def objects(values):
    return len({id(v) for v in values})


@pytest.fixture(scope="module", params=[(20000, 3), (12000, 100)], ids=["one-chunk", "chunks"])
def repeating(request):
    """A long block on the 3-decimal grid with narrow ranges, so the document shares floats:
    column 1 with signed zeros, NaN and infinities after the first values, column 2 off the
    grid by a hair, the others plain. K = 0 and zero means make reconData the means and
    errorData the samples rounded, so numpy's document is the exact expectation. With 100
    variables the engine hands its results out in several chunks."""
    n, m = request.param
    rng = np.random.default_rng(5)
    data = np.round(rng.normal(0.0, 0.5, size=(n, m)), 3)
    data[3000::7, 1] = -0.0
    data[3001::7, 1] = 0.0
    data[5000::97, 1] = np.nan
    data[5001::89, 1] = np.inf
    data[5002::83, 1] = -np.inf
    data[:, 2] += rng.uniform(1e-9, 1e-7, size=n)
    model = identity_model([0.0] * m, [1.0, 2.0, 4.0] + [1.0] * (m - 3))
    return model, data


@pytest.fixture(scope="module")
def reference_tracer(tmp_path_factory):
    """tests/reftracer.c built against this interpreter and loaded into it."""
    if sys.version_info < (3, 13):
        pytest.skip("reference tracers arrive in CPython 3.13")
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the reference tracer")
    out = tmp_path_factory.mktemp("tracer") / "reftracer.so"
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reftracer.c")
    include = sysconfig.get_paths()["include"]
    cmd = [compiler, "-O2", "-shared", "-fPIC", "-I", include, "-o", str(out), source]
    subprocess.run(cmd, check=True, timeout=120)
    tracer = ctypes.PyDLL(str(out))
    tracer.floats_made.restype = tracer.floats_freed.restype = ctypes.c_ssize_t
    return tracer


class TestSharedFloats:
    def test_same_document_as_distinct_floats(self, repeating):
        model, data = repeating
        result = Kelvane.pca(model, data)
        expected = quiet_reference(model, data)
        assert list(result) == KEYS
        assert json.dumps(result) == json.dumps(expected)
        for key in ("sampleData", "reconData", "errorData", "paraState"):
            assert [bits(v) for v in result[key]] == [bits(v) for v in expected[key]]
        assert result["sampleData"][0] == expected["sampleData"][0]
        assert_rounded_close(result["SPE"], expected["SPE"])
        assert bits(np.isnan(result["SPE"])) == bits(np.isnan(expected["SPE"]))
        assert bits(np.isinf(result["SPE"])) == bits(np.isinf(expected["SPE"]))
        zeros = [v for v in result["errorData"][1] if v == 0.0]
        assert {math.copysign(1.0, v) for v in zeros} == {-1.0, 1.0}

    def test_equal_values_of_a_list_are_one_float(self, repeating):
        model, data = repeating
        result = Kelvane.pca(model, data)
        for key in ("sampleData", "errorData"):
            values = result[key][0]
            assert objects(values) == len({bits([v]) for v in values}) < len(values) / 4
        assert all(objects(values) == 1 for values in result["reconData"])
        # SPE spreads wider with more variables, too wide to share at 100.
        assert (objects(result["SPE"]) < len(data) / 2) is (data.shape[1] == 3)
        assert objects(v for values in result["paraState"] for v in values) == 1

    def test_a_variables_samples_and_reconstruction_share(self, repeating):
        model, data = repeating
        result = Kelvane.pca(model, data)
        zero = result["reconData"][0][0]
        assert math.copysign(1.0, zero) == 1.0
        samples = [v for v in result["sampleData"][0] if v == 0.0 and math.copysign(1.0, v) > 0]
        assert samples and all(v is zero for v in samples)

    def test_equal_errors_of_different_variables_are_one_float(self, repeating):
        model, data = repeating
        errors = Kelvane.pca(model, data)["errorData"]
        first = {bits([v]): v for v in errors[0]}
        common = [v for v in errors[2] if math.isfinite(v) and bits([v]) in first]
        assert len(common) > len(data) / 2
        assert all(v is first[bits([v])] for v in common)

    @pytest.mark.skipif(not DOT_ROUNDS_AS_ENGINE, reason="numpy 1's dot rounds SPE ties apart")
    def test_a_wider_variable_widens_the_shared_errors(self):
        """The second variable's errors spread far beyond the first's: served from the index the
        first hands on, each of its values is still one float, and the document exact."""
        rng = np.random.default_rng(8)
        data = np.round(
            np.column_stack([rng.normal(0.0, 0.01, 20000), rng.normal(0.0, 2.0, 20000)]), 3
        )
        model = identity_model([0.0, 0.0])
        result = Kelvane.pca(model, data)
        assert json.dumps(result) == json.dumps(quiet_reference(model, data))
        wide = result["errorData"][1]
        assert objects(wide) == len({bits([v]) for v in wide}) < len(wide) / 2
        narrow = {bits([v]): v for v in result["errorData"][0]}
        assert all(v is narrow[bits([v])] for v in wide if bits([v]) in narrow)

    @pytest.mark.parametrize(
        "layout",
        [
            lambda d: d[::-1],
            lambda d: np.repeat(d, 2, axis=1)[:, ::2],
            lambda d: np.asfortranarray(d),
        ],
        ids=["reversed", "strided", "fortran"],
    )
    def test_samples_in_any_layout(self, repeating, layout):
        """Long sample columns are read out of the array's rows, whatever its strides."""
        model, data = repeating
        data = layout(data)
        result = Kelvane.pca(model, data)
        assert [bits(v) for v in result["sampleData"]] == [bits(v) for v in data.T.tolist()]

    def test_reference_counts_are_the_references(self, repeating):
        """Every float's reference count is the number of places the document holds it."""
        model, data = repeating
        result = Kelvane.pca(model, data)
        lists = [
            values
            for key in ("sampleData", "reconData", "errorData", "paraState")
            for values in result[key]
        ] + [result["SPE"]]
        held = collections.Counter(id(v) for values in lists for v in values)
        floats = {id(v): v for values in lists for v in values}
        # Beyond the document: the dictionary above and getrefcount's own argument.
        assert all(sys.getrefcount(floats[ident]) == count + 2 for ident, count in held.items())

    def test_floats_are_traced_to_the_call(self, repeating):
        """tracemalloc sees the floats the call makes, in lists that share and lists that do not,
        and names the call."""
        model, data = repeating
        tracemalloc.start()
        try:
            line = sys._getframe().f_lineno + 1
            results = [Kelvane.pca(model, data), Kelvane.pca(model, data[:300])]
            where = [
                tracemalloc.get_object_traceback(values[-1])
                for result in results
                for key in ("sampleData", "reconData", "errorData")
                for values in result[key]
            ]
            where += [tracemalloc.get_object_traceback(result["SPE"][0]) for result in results]
        finally:
            tracemalloc.stop()
        assert where and all(frame is not None and frame[0].lineno == line for frame in where)

    def test_a_reference_tracer_is_told_of_every_float(self, repeating, reference_tracer):
        """A tracer installed by the host hears of each float the document makes and frees,
        shared or not."""
        model, data = repeating
        assert reference_tracer.start_counting() == 0
        try:
            result = Kelvane.pca(model, data)
            made = reference_tracer.floats_made()
            floats = {
                id(v): v
                for key in ("sampleData", "reconData", "errorData", "paraState")
                for values in result[key]
                for v in values
            }
            floats.update((id(v), v) for v in result["SPE"])
            held, before = len(floats), reference_tracer.floats_freed()
            del result, floats
            freed = reference_tracer.floats_freed() - before
        finally:
            reference_tracer.stop_counting()
        assert made >= held and freed >= held

    @pytest.mark.skipif(not NUMPY_FREES_WITHOUT_MEMORY, reason="numpy < 1.20 crashes then")
    def test_memory_running_out_mid_document(self, repeating):
        """An allocation failing anywhere in the call, the lists half filled and the indexes
        holding counted references, raises MemoryError and leaves every float sound."""
        testcapi = pytest.importorskip("_testcapi")
        model, data = repeating
        model, data = identity_model(model["Train_X_mean"][:3]), data[:, :3]
        expected = json.dumps(Kelvane.pca(model, data))
        raised = 0
        starts = [*range(1, 300, 7), *range(300, 200000, 1009)]
        for start in starts:
            testcapi.set_nomemory(start, 0)
            try:
                Kelvane.pca(model, data)
            except MemoryError:
                raised += 1
            finally:
                testcapi.remove_mem_hooks()
        assert 0 < raised < len(starts)  # failures from the first allocation to past the last
        assert json.dumps(Kelvane.pca(model, data)) == expected

    def test_collections_during_the_call(self, repeating):
        """A collection set off by any container the call makes never meets a list still being
        filled, and the document comes out exact."""
        model, data = repeating
        expected = json.dumps(Kelvane.pca(model, data))
        collections_seen = []

        def seen(phase, info):
            if phase == "stop":
                collections_seen.append(info["generation"])

        threshold, enabled = gc.get_threshold(), gc.isenabled()
        # Lists held aside empty the interpreter's spare lists, so every list the call makes
        # is a new allocation that counts towards a collection.
        held = [[] for _ in range(200)]
        gc.enable()
        gc.set_threshold(1)
        gc.callbacks.append(seen)
        try:
            result = Kelvane.pca(model, data)
        finally:
            gc.callbacks.remove(seen)
            gc.set_threshold(*threshold)
            if not enabled:
                gc.disable()
        assert collections_seen and held
        assert json.dumps(result) == expected

    def test_off_the_grid_nothing_is_shared(self, repeating):
        model, data = repeating
        result = Kelvane.pca(model, data)
        assert objects(result["sampleData"][2]) == len(data)

    def test_short_lists_make_every_float(self, repeating):
        model, data = repeating
        short = np.repeat(data[:10, :1], 30, axis=0)
        result = Kelvane.pca(identity_model([0.0]), short)
        assert objects(result["sampleData"][0]) == objects(result["errorData"][0]) == 300

    def test_calls_share_nothing(self, repeating):
        model, data = repeating
        first, second = Kelvane.pca(model, data), Kelvane.pca(model, data)
        seen = {
            id(v)
            for key in ("sampleData", "reconData", "errorData", "paraState")
            for values in first[key]
            for v in values
        } | {id(v) for v in first["SPE"]}
        assert not any(id(v) in seen for values in second["sampleData"] for v in values)
        assert not any(id(v) in seen for v in second["SPE"])
        assert id(second["paraState"][0][0]) not in seen


class TestInterpreterLock:
    """With forced switches pushed out of reach, another thread runs during pca only if pca
    itself gives the lock up."""

    @pytest.mark.parametrize(
        "rows, released", [(288, False), (60000, True)], ids=["small-kept", "large-released"]
    )
    def test_released_only_for_large_calls(self, realistic, rows, released):
        model, data = realistic
        data = np.resize(data, (rows, data.shape[1]))
        state = {"in_pca": False}
        wake, seen = queue.Queue(), queue.Queue()
        helper = threading.Thread(
            target=lambda: (wake.get(timeout=30), seen.put(state["in_pca"])), daemon=True
        )
        helper.start()
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        try:
            state["in_pca"] = True
            wake.put(None)
            Kelvane.pca(model, data)
            state["in_pca"] = False
            helper.join(timeout=30)
        finally:
            sys.setswitchinterval(interval)
        assert seen.get(timeout=1) is released


def without(model, *keys):
    return {k: v for k, v in model.items() if k not in keys}


MODEL = identity_model([1.0, 2.0], [1.0, 2.0], k=1)
DATA = np.arange(10.0).reshape(5, 2)


class TestErrors:
    @pytest.mark.parametrize(
        "missing, reported",
        [((key,), key) for key in ORDER]
        + [
            (("selectVec", "K"), "K"),
            (("featVec", "Train_X_std"), "Train_X_std"),
        ],
    )
    def test_missing_member_in_order_of_use(self, missing, reported):
        with pytest.raises(KeyError) as err:
            Kelvane.pca(without(MODEL, *missing), DATA)
        assert err.value.args == (reported,)

    @pytest.mark.parametrize(
        "model, data",
        [
            ([], DATA),
            (None, DATA),
            (MODEL, DATA.tolist()),
            (MODEL, 3.5),
            (dict(MODEL, K=1.5), DATA),
            (dict(MODEL, K="2"), DATA),
            (dict(MODEL, Train_X_mean=[1.0, 2.0, 3.0]), DATA),
            (dict(MODEL, Train_X_std=[[1.0], [2.0]]), DATA),
            (dict(MODEL, Train_X_mean=[[1.0, 2.0], [3.0]]), DATA),
            (dict(MODEL, featValue=[1.0, 1.0, 1.0]), DATA),
            (dict(MODEL, featValue=5.0), DATA),
            (dict(MODEL, featVec=[1.0, 0.0]), DATA),
            (dict(MODEL, featVec=np.eye(3), featValue=[1.0] * 3), DATA),
            (dict(MODEL, featVec=np.eye(3)), DATA),
            (dict(MODEL, featVec=np.eye(3), featValue=[1.0] * 3), DATA[:0]),
            (dict(MODEL, featVec=[[1.0, 0.0], [0.0]]), DATA),
        ],
        ids=[
            "list-model",
            "none-model",
            "list-data",
            "float-data",
            "float-k",
            "text-k",
            "mean-length",
            "std-column",
            "ragged-mean",
            "featvalue-length",
            "featvalue-0d",
            "featvec-1d",
            "featvec-rows",
            "featvec-vs-featvalue",
            "featvec-no-samples",
            "ragged-featvec",
        ],
    )
    def test_same_failure_as_numpy(self, model, data):
        with pytest.raises(Exception) as expected:
            np_pca(model, data)
        with pytest.raises(type(expected.value), match=re.escape(str(expected.value))):
            Kelvane.pca(model, data)

    @pytest.mark.parametrize(
        "data, exc",
        [
            (np.arange(4.0), ValueError),
            (np.zeros((2, 2, 2)), ValueError),
            (np.zeros((3, 2), dtype=complex), TypeError),
            (np.array([["a", "b"]]), TypeError),
            (np.zeros((5, 1)), ValueError),
        ],
        ids=["1-d", "3-d", "complex", "text", "would-grow"],
    )
    def test_clear_errors_for_unusable_samples(self, data, exc):
        with pytest.raises(exc):
            Kelvane.pca(MODEL, data)


class Hook:
    """A model member whose conversion or index runs `act` first, as hostile or careless code
    may."""

    def __init__(self, value, act):
        self.value, self.act = value, act

    def __index__(self):
        self.act()
        return self.value

    def __array__(self, dtype=None, copy=None):
        self.act()
        return np.array(self.value, dtype=dtype)


class SecondLookupHook(dict):
    """Runs `act` when Train_X_mean is looked up the second time: the last Python code pca runs."""

    def __init__(self, model, act):
        super().__init__(model)
        self.act, self.seen = act, 0

    def __getitem__(self, key):
        if key == "Train_X_mean":
            self.seen += 1
            if self.seen == 2:
                self.act()
        return super().__getitem__(key)


HOOKED_MODEL = identity_model([0.5] * 6, [2.0] * 6, k=2)


def hooked(point, act):
    model = dict(HOOKED_MODEL)
    if point == "lookup":
        return SecondLookupHook(model, act)
    if point == "K":
        model["K"] = Hook(model["K"], act)
    else:
        model[point] = Hook(model[point], act)
    return model


def set_attr(name, value):
    return lambda a: quietly_set(a, name, value)


class TestSamplesChangedUnderTheCall:
    """Code that pca runs between reading the samples' shape and their buffer may reshape or
    retype them in place; the outcome is a clear error, or numpy's result on the samples as they
    stand once that code has run, never a read outside the buffer."""

    @pytest.mark.parametrize("point", ["K", "Train_X_std", "featVec", "lookup"])
    @pytest.mark.parametrize(
        "change, error",
        [
            (set_attr("shape", (1, 24)), ValueError),
            (set_attr("shape", (6, 4)), ValueError),  # every element read would be in the buffer
            (set_attr("shape", (4, 3, 2)), ValueError),
            (set_attr("dtype", np.int32), ValueError),
            (set_attr("dtype", "S8"), TypeError),
            (set_attr("dtype", np.float64), None),
            (lambda a: a.__setitem__(slice(None), a[::-1]), None),
        ],
        ids=["outside", "inside", "3-d", "narrower", "text", "same-size", "refilled"],
    )
    def test_samples(self, point, change, error):
        data = np.arange(24).reshape(4, 6)
        model = hooked(point, lambda: change(data))
        if error is not None:
            with pytest.raises(error, match="Data_origin"):
                Kelvane.pca(model, data)
            return
        result = Kelvane.pca(model, data)
        assert_matches(result, quiet_reference(HOOKED_MODEL, data))

    @pytest.mark.parametrize(
        "change",
        [
            set_attr("shape", (2, 3)),
            set_attr("dtype", np.float32),
        ],
        ids=["reshaped", "retyped"],
    )
    def test_member_reread_as_it_stands(self, change):
        # numpy's version adds Train_X_mean again after the change, and fails there.
        outcomes = []
        for evaluate in (np_pca, Kelvane.pca):
            mean = np.full(6, 0.5)
            model = dict(HOOKED_MODEL, Train_X_mean=mean)
            model["K"] = Hook(2, lambda: change(mean))  # noqa: B023 (called in this round)
            with pytest.raises(ValueError) as err:
                evaluate(model, np.arange(24.0).reshape(4, 6))
            outcomes.append(str(err.value))
        assert outcomes[0] == outcomes[1]

    @pytest.mark.parametrize(
        "dtype",
        [
            np.float32,
            # Fewer columns than K keeps: reading them would leave the buffer.
            pytest.param(
                np.longdouble,
                marks=pytest.mark.skipif(
                    np.dtype(np.longdouble).itemsize != 16, reason="long double is a double here"
                ),
            ),
        ],
    )
    def test_shared_loadings_retyped(self, monkeypatch, dtype):
        feat_vec = np.eye(6)
        monkeypatch.setattr(
            Kelvane, "np", types.SimpleNamespace(array=np.asarray, transpose=np.transpose)
        )
        model = dict(HOOKED_MODEL, featVec=feat_vec)
        model["K"] = Hook(6, lambda: set_attr("dtype", dtype)(feat_vec))
        with pytest.raises(ValueError, match="featVec changed"):
            Kelvane.pca(model, np.arange(24.0).reshape(4, 6))


# Property test: whatever arrives, the outcome is numpy's result, or an error where numpy fails.
DOCUMENTED = (KeyError, TypeError, ValueError, IndexError, ZeroDivisionError)
DTYPES = st.sampled_from(
    [np.float64] * 4
    + [np.float32, np.float16, np.int64, np.int8, np.uint8, np.bool_, np.complex128, np.object_]
)
NICE = st.floats(-1e3, 1e3)
FLOATS = st.one_of(NICE, NICE, NICE, st.floats(allow_nan=True, allow_infinity=True))


def mostly(good, *others):
    """Draws `good` about four times in five, so many examples get far enough to compute."""
    return st.sampled_from([good] * (4 * len(others)) + list(others))


@st.composite
def arguments(draw):
    n, m, q = draw(st.integers(0, 6)), draw(st.integers(0, 4)), draw(st.integers(0, 5))
    dtype = draw(DTYPES)
    shape = draw(mostly((n, m), (n,), (n, m, 2), ()))
    if dtype is np.object_:
        data = np.array([draw(FLOATS) for _ in range(int(np.prod(shape)))], dtype=object)
        data = data.reshape(shape)
    else:
        data = draw(hnp.arrays(dtype, shape, elements=FLOATS if dtype is np.float64 else None))
    data = draw(mostly(data, data.tolist(), None, 1.0))
    vector = lambda size: st.lists(FLOATS, min_size=size, max_size=size)  # noqa: E731
    sizes = mostly(m, 1, m + 1, 0)
    often = lambda good, *bad: st.one_of(*[good] * 6, *bad)  # noqa: E731
    model = {
        "Train_X_mean": draw(often(sizes.flatmap(vector), FLOATS, st.none())),
        "Train_X_std": draw(often(sizes.flatmap(vector), FLOATS)),
        "featValue": draw(often(sizes.flatmap(vector), FLOATS)),
        "K": draw(
            often(
                st.integers(-6, 6),
                st.none(),
                st.booleans(),
                st.integers(-(10**30), 10**30),
                st.floats(),
                st.text(max_size=2),
            )
        ),
        "featVec": draw(
            often(
                sizes.flatmap(lambda r: hnp.arrays(np.float64, (r, q), elements=FLOATS)),
                sizes.flatmap(lambda r: st.lists(vector(q), min_size=r, max_size=r)),
                sizes.flatmap(vector),
            )
        ),
        "selectVec": [],
    }
    for key in draw(mostly((), *((key,) for key in ORDER))):
        del model[key]
    return draw(mostly(model, list(model), None)), data


@st.composite
def consistent_arguments(draw):
    """Shapes that fit, with random element types, values and K: these reach the numbers."""
    n, m, q = draw(st.integers(0, 6)), draw(st.integers(1, 4)), draw(st.integers(0, 5))
    dtype = draw(st.sampled_from([np.float64, np.float32, np.int64, np.uint8, np.bool_]))
    data = draw(hnp.arrays(dtype, (n, m), elements=FLOATS if dtype is np.float64 else None))
    vector = st.lists(FLOATS, min_size=m, max_size=m)
    feat_vec = draw(hnp.arrays(np.float64, (m, q), elements=FLOATS))
    scale = st.lists(st.one_of(st.floats(0.01, 100), FLOATS), min_size=m, max_size=m)
    model = {
        "Train_X_mean": draw(vector),
        "Train_X_std": draw(scale),
        "featValue": draw(vector),
        "K": draw(st.one_of(st.integers(-q - 2, q + 2), st.none())),
        "featVec": draw(st.sampled_from([feat_vec, feat_vec.tolist()])),
        "selectVec": [],
    }
    return model, data


def same_values(a, b):
    """Equal nested lists of numbers, of the same types, where NaN equals NaN."""
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(same_values, a, b))
    return type(a) is type(b) and (a == b or (a != a and b != b))


@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
@given(st.one_of(consistent_arguments(), arguments()))
def test_numpys_outcome_for_any_input(args):
    model, data = args
    try:
        expected = quiet_reference(model, data)
    except Exception:
        with pytest.raises(DOCUMENTED):
            Kelvane.pca(model, data)
        return
    operands = [data] + [model[key] for key in ("Train_X_mean", "Train_X_std", "featVec")]
    if any(np.asarray(v).dtype.kind not in "biuf" for v in operands):
        # The evaluation is defined on real numbers; numpy also computes on complex numbers and
        # objects (None included, when there are no samples to fail on).
        with pytest.raises(TypeError, match="must hold real numbers"):
            Kelvane.pca(model, data)
        return
    result = Kelvane.pca(model, data)
    assert list(result) == KEYS
    assert same_values(result["sampleData"], expected["sampleData"])
    assert same_values(result["paraState"], expected["paraState"])
    n, m = data.shape
    for key in ("reconData", "errorData"):
        assert len(result[key]) == m and all(len(row) == n for row in result[key])
    assert len(result["SPE"]) == n
    if not moderate(model, data):
        return  # huge or non-finite values: another summation order may overflow differently
    # The evaluation computes in doubles; numpy keeps float32 samples in their type against a
    # plain-number mean, and squares integer columns in their own type, which wraps.
    in_doubles = quiet_reference(model, data.astype(float))
    for key in ("reconData", "errorData", "SPE"):
        a = np.array(result[key], dtype=float)
        e = np.array(in_doubles[key], dtype=float)
        np.testing.assert_allclose(a, e, rtol=1e-9, atol=2e-3, equal_nan=True)
    r = in_doubles["R"]
    assert same_values(result["R"], r) or abs(result["R"] - r) <= 2e-3


def moderate(model, data):
    values = [np.asarray(data, dtype=float)]
    values += [
        np.asarray(model[key], dtype=float) for key in ("Train_X_mean", "Train_X_std", "featVec")
    ]
    return all(np.all(np.isfinite(v) & (np.abs(v) < 1e6)) for v in values) and np.all(
        np.abs(np.asarray(model["Train_X_std"], dtype=float)) > 1e-3
    )
