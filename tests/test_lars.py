"""Lars and min_pos: the worked examples, the failures, and agreement with the plain numpy
versions of tests/reference.py (the routines step by step with numpy)."""

import contextlib
import copy
import traceback
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import Kelvane
from hostile import quietly_set
from memory import assert_flat
import reference
from reference import np_lars, np_min_pos


def outcome(func, *args, quiet=True):
    """(True, result) or (False, (exception type, message)), numpy's warnings silenced if quiet."""
    with np.errstate(all="ignore") if quiet else contextlib.nullcontext():
        try:
            return True, func(*args)
        except Exception as e:
            return False, (type(e), str(e))


def same_array(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind in "fc":
        return bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))
    return bool(np.all(a == b))


def same_min_pos(ours, theirs):
    (m1, i1, j1), (m2, i2, j2) = ours, theirs
    if type(m1) is not type(m2):
        return False
    if not (m1 == m2 or (m1 != m1 and m2 != m2)):
        return False
    return same_array(i1, i2) and same_array(j1, j2)


def names(info):
    return [frame.name for frame in traceback.extract_tb(info.tb)]


# ---------------------------------------------------------------------------------------------
# min_pos

MIN_POS_TABLE = [
    ([[3.0, -1.0], [0.0, 2.0]], [[3.0, 3.0], [3.0, 2.0]], 2.0, [1], [1]),
    ([[2.0, 5.0], [2.0, -4.0]], [[2.0, 5.0], [2.0, 5.0]], 2.0, [0, 1], [0, 0]),
    ([[-1.0, 4.0], [4.0, 0.0]], [[4.0, 4.0], [4.0, 4.0]], 4.0, [0, 0, 1, 1], [0, 1, 0, 1]),
    ([[-1.0, -3.0]], [[-1.0, -1.0]], 0, [0, 0], [0, 1]),
    ([[0.0, -2.0]], [[0.0, 0.0]], 0.0, [0, 0], [0, 1]),
    ([[np.nan, -1.0], [0.0, 2.0]], [[np.nan, np.nan], [np.nan, 2.0]], np.nan, [], []),
    ([[np.inf, -np.inf, 1.0]], [[np.inf, np.inf, 1.0]], 1.0, [0], [2]),
]


@pytest.mark.parametrize("table, after, m, rows, cols", MIN_POS_TABLE)
def test_min_pos_table(table, after, m, rows, cols):
    x = np.array(table)
    found, min_i, min_j = Kelvane.min_pos(x)
    assert same_array(x, np.array(after))
    # A negative maximum is reported as the integer 0, anything else in the array's type.
    assert type(found) is (int if isinstance(m, int) else np.float64)
    assert found == m or (np.isnan(found) and np.isnan(m))
    assert same_array(min_i, np.array(rows, dtype=np.intp))
    assert same_array(min_j, np.array(cols, dtype=np.intp))


def layouts(values):
    """The same values as a contiguous, a Fortran-ordered and a strided view."""
    wide = np.zeros((values.shape[0], 2 * values.shape[1]), dtype=values.dtype)
    wide[:, ::2] = values
    return {"C": values.copy(), "F": np.asfortranarray(values), "strided": wide[:, ::2]}


DTYPES = [
    np.float64,
    np.float32,
    np.float16,
    np.longdouble,
    np.int8,
    np.int16,
    np.int32,
    np.int64,
    np.uint8,
    np.uint16,
    np.uint32,
    np.uint64,
    np.bool_,
    ">f8",
    "<i2",
    np.complex128,
    object,
]


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_min_pos_matches_numpy(dtype, layout):
    rng = np.random.default_rng(7)
    values = rng.integers(-3, 4, size=(6, 3)).astype(dtype)
    mine = layouts(values)[layout]
    theirs = mine.copy()
    assert same_min_pos(Kelvane.min_pos(mine), np_min_pos(theirs))
    assert same_array(mine, theirs)


def read_only():
    x = np.array([[1.0, 2.0]])
    x.flags.writeable = False
    return x


# numpy before 2.1 (2.0 is the newest for Python 3.9) only warns when asked for the non-zero
# entries of a 0-d array, and goes on; it is also quiet on some of the warning cases.
NUMPY_BEFORE_2_1 = np.lib.NumpyVersion(np.__version__) < "2.1.0"
# numpy's name for its division ufunc in its messages ("true_divide" before 2.0).
DIVIDE = np.divide.__name__

MIN_POS_FAILURES = [
    (
        lambda: np.zeros((0, 2)),
        ValueError,
        "zero-size array to reduction operation maximum which has no identity",
    ),
    (lambda: np.array([3.0, -1.0]), IndexError, "tuple index out of range"),
    (lambda: [[1.0, -2.0]], TypeError, "'<=' not supported between instances of 'list' and 'int'"),
    (read_only, ValueError, "assignment destination is read-only"),
    pytest.param(
        lambda: np.array(2.0),
        ValueError,
        None,
        marks=pytest.mark.skipif(
            NUMPY_BEFORE_2_1, reason="this numpy's version of min_pos warns on a 0-d array"
        ),
    ),
    (lambda: None, TypeError, None),
]


@pytest.mark.parametrize("make, error, message", MIN_POS_FAILURES)
def test_min_pos_failures_match_numpy(make, error, message):
    mine, theirs = make(), make()
    with pytest.raises(error) as info:
        Kelvane.min_pos(mine)
    assert names(info)[-1] == "Kelvane.min_pos"
    assert outcome(np_min_pos, theirs) == (False, (error, str(info.value)))
    if message is not None:
        assert str(info.value) == message
    if isinstance(mine, np.ndarray):
        # Whatever ran before the failure has written into the array, as numpy's steps do.
        assert same_array(mine, theirs)


# ---------------------------------------------------------------------------------------------
# Lars

I2, I3 = np.eye(2), np.eye(3)

LARS_EXAMPLES = [
    # The first activation, the candidate table [[1, 5], [2, 4]], the full step C / A_A at
    # m - 1 active variables (2 sqrt 2 times 1 / sqrt 2 is exactly 2), then the stop.
    (
        (I3, np.array([3.0, 2.0, 1.0]), I3, I3, 0, 1.5, 0),
        [[0, 0, 0], [1, 0, 0], [3, 2, 0]],
        [14, 9, 1],
    ),
    ((I2, np.array([3.0, 1.0]), I2, I2, 0, 2, 0), [[0, 0], [3, 0]], [10, 1]),
    ((I3, np.array([0.5, 0.5, 0.5]), I3, I3, 0, 1, 0), [[0, 0, 0]], [0.75]),
    ((np.eye(1), np.array([0.5]), np.eye(1), np.eye(1), 0, 1, 0), [[0]], [0.25]),
    ((np.zeros((4, 0)), None, None, None, 0, 1, 0), np.zeros((1, 0)), []),
    # A statistic equal to the limit does not stop the path.
    (
        (I3, np.array([3.0, 2.0, 1.0]), I3, I3, "t", 9, None),
        [[0, 0, 0], [1, 0, 0], [3, 2, 0]],
        [14, 9, 1],
    ),
    ((I3, np.array([3.0, 2.0, 1.0]), I3, I3, 0, 9.000001, 0), [[0, 0, 0], [1, 0, 0]], [14, 9]),
    # Nested sequences for Y and DIAG, integers for X and D.
    (
        (np.eye(3, dtype=int), [3, 2, 1], np.eye(3, dtype=int), I3.tolist(), 0, 1.5, 0),
        [[0, 0, 0], [1, 0, 0], [3, 2, 0]],
        [14, 9, 1],
    ),
]


@pytest.mark.parametrize("args, beta, mse", LARS_EXAMPLES)
def test_lars_examples(args, beta, mse):
    got_beta, got_mse = Kelvane.Lars(*args)
    assert got_beta.dtype == np.float64 and got_beta.shape == np.shape(beta)
    assert np.array_equal(got_beta, np.array(beta, dtype=float))
    assert all(type(v) is np.float64 for v in got_mse) and got_mse == mse


# Paths of exact products (numpy's SVD of the last step's repeated column aside), so any other
# choice of variable or step length shows: ties in the first selection and in the step length,
# and a table whose positive terms are all equal (every position is reported and the first
# candidate goes next).
EXACT_CASES = [
    (I3, np.array([2.0, -2.0, 1.0]), I3, I3),
    (I3, np.array([2.0, 2.0, -2.0]), I3, I3),
    (np.eye(4), np.array([4.0, 1.0, 3.0, 3.0]), np.eye(4), np.diag([1.0, 2.0, 1.0, 1.0])),
    (np.eye(4)[:, [2, 0, 3, 1]], np.array([1.0, -3.0, 2.0, 0.5]), np.eye(4), np.eye(4)),
]


@pytest.mark.parametrize("x, y, d, diag", EXACT_CASES)
@pytest.mark.parametrize("limit", [0.0, 1.0])
def test_lars_exact_paths_match_numpy(x, y, d, diag, limit):
    ours = outcome(Kelvane.Lars, x, y, d, diag, 0, limit, 0)
    theirs = outcome(np_lars, x, y, d, diag, 0, limit, 0)
    assert ours[0] == theirs[0]
    if ours[0]:
        assert np.allclose(ours[1][0], theirs[1][0], rtol=0, atol=1e-12)
        assert ours[1][1] == theirs[1][1]
    else:
        assert ours[1] == theirs[1]


def problem(m, n, d, seed):
    """X = S D' with S' S = DIAG, so X' X is the metric D DIAG D'."""
    rng = np.random.default_rng(seed)
    vecs, _ = np.linalg.qr(rng.normal(size=(m, m)))
    vecs = vecs[:, :d]
    lam = rng.uniform(0.2, 5.0, size=d)
    q, _ = np.linalg.qr(rng.normal(size=(n, d)))
    return (q * np.sqrt(lam)) @ vecs.T, rng.normal(size=m) * 10, vecs, np.diag(lam)


@pytest.mark.parametrize(
    "m, n, d, seed, limit",
    [
        (2, 4, 2, 1, 1e-9),
        (3, 3, 3, 2, 1e-9),
        (5, 9, 5, 3, 1e-9),
        (8, 12, 8, 4, 1e-9),
        (12, 30, 12, 5, 1e-9),
        (8, 12, 8, 6, 20.0),
        (6, 10, 4, 7, 1e-9),
        (30, 60, 30, 8, 1e-9),
    ],
)
def test_lars_matches_numpy(m, n, d, seed, limit):
    x, y, dd, diag = problem(m, n, d, seed)
    inputs = [a.copy() for a in (x, y, dd, diag)]
    beta, mse = Kelvane.Lars(x, y, dd, diag, 0, limit, 0)
    ref_beta, ref_mse = np_lars(x, y, dd, diag, 0, limit, 0)
    assert beta.shape == ref_beta.shape and len(mse) == len(ref_mse)
    # After the full step at m - 1 variables their correlations are rounding noise, so the
    # signs of the last step (run only when the path never stops) are not reproducible.
    rows = m if beta.shape[0] == m + 1 else beta.shape[0]
    scale = np.abs(ref_beta).max() + 1
    assert np.allclose(beta[:rows], ref_beta[:rows], rtol=1e-8, atol=1e-9 * scale)
    assert np.allclose(mse, ref_mse, rtol=1e-8, atol=1e-9 * ref_mse[0])
    assert all(np.array_equal(a, b) for a, b in zip(inputs, (x, y, dd, diag)))


E3 = np.array([3.0, 2.0, 1.0])
# A variable with an infinite entry makes G_A non-finite once it is active.
INFINITE_X = (np.array([[np.inf, 0, 0], [0, 1, 0], [0, 0, 1]]), E3, I3, I3, 0, 0.5, 0)
# Step 2 appends index 1 again; every sign is 0, A_A infinite, the table NaN (numpy warns).
REPEATED_INDEX = (I3, E3, I3, I3, 0, 0.5, 0)

LARS_FAILURES = [
    (
        REPEATED_INDEX,
        ValueError,
        "zero-size array to reduction operation minimum which has no identity",
    ),
    (
        (I3, np.array([np.nan, 1.0, 1.0]), I3, I3, 0, 0.5, 0),
        IndexError,
        "index 0 is out of bounds for axis 0 with size 0",
    ),
    (
        (I3, E3.reshape(3, 1), I3, I3, 0, 1.5, 0),
        ValueError,
        "The truth value of an array with more than one element is ambiguous. Use a.any() or "
        "a.all()",
    ),
    (
        (I3.tolist(), E3, I3, I3, 0, 1.5, 0),
        AttributeError,
        "'list' object has no attribute 'shape'",
    ),
    ((I3, E3, I3.tolist(), I3, 0, 1.5, 0), AttributeError, "'list' object has no attribute 'T'"),
    ((np.ones(3), E3, I3, I3, 0, 1.5, 0), ValueError, "need more than 1 value to unpack"),
    (
        (np.ones((1, 1, 3)), E3, I3, I3, 0, 1.5, 0),
        ValueError,
        "too many values to unpack (expected 2)",
    ),
    (
        (I3, np.ones(4), I3, I3, 0, 1.5, 0),
        ValueError,
        "operands could not be broadcast together with shapes (4,) (3,) ",
    ),
    (
        (I3, E3, I2, I2, 0, 1.5, 0),
        ValueError,
        "shapes (2,2) and (3,) not aligned: 2 (dim 1) != 3 (dim 0)",
    ),
    (
        (I3, E3, I3, I2, 0, 1.5, 0),
        ValueError,
        "shapes (3,3) and (2,2) not aligned: 3 (dim 1) != 2 (dim 0)",
    ),
    (
        (I3, E3, np.ones((3, 2)), I3, 0, 1.5, 0),
        ValueError,
        "shapes (3,2) and (3,3) not aligned: 2 (dim 1) != 3 (dim 0)",
    ),
    (
        (I3, np.zeros((0, 3)), np.zeros((0, 2)), I2, 0, 1.5, 0),
        ValueError,
        "zero-size array to reduction operation maximum which has no identity",
    ),
    ((I3, E3, I3, I3, 0, None, 0), TypeError, None),
    ((I3, E3, I3, I3, 0, np.array([1.0, 2.0]), 0), ValueError, None),
    ((I3, E3, I3, I3, 0, 10**400, 0), OverflowError, None),
    (INFINITE_X, np.linalg.LinAlgError, "SVD did not converge"),
]


@pytest.mark.parametrize("args, error, message", LARS_FAILURES)
def test_lars_failures(args, error, message):
    warns = pytest.warns(RuntimeWarning) if args is REPEATED_INDEX else contextlib.nullcontext()
    with warns, pytest.raises(error) as info:
        Kelvane.Lars(*args)
    if message is not None:
        assert str(info.value) == message
    assert names(info)[-1] == "Kelvane.Lars"


def test_lars_failure_inside_min_pos_names_both():
    # m = 1: the step-length table has no rows and the maximum over it fails in min_pos.
    with pytest.raises(ValueError, match="reduction operation maximum") as info:
        Kelvane.Lars(np.eye(1), np.array([3.0]), np.eye(1), np.eye(1), 0, 2, 0)
    assert names(info)[-2:] == ["Kelvane.Lars", "Kelvane.min_pos"]


# min_pos is late-bound: Lars calls whatever the module global holds at each step that searches
# the step-length table, and numpy's version, reading its own global, is held to the same answer.
def largest_positive(table):
    big = table.max()
    rows, cols = np.where(table == big)
    return big, rows, cols


SEARCHES = [
    pytest.param(largest_positive, id="another rule"),
    pytest.param(
        lambda t: (1.0, np.array([-1]), np.array([0])),
        id="negative index",
        marks=pytest.mark.skipif(
            not reference.DOT_ROUNDS_AS_ENGINE, reason="numpy 1's dot rounds a limit apart"
        ),
    ),
    pytest.param(lambda t: (1.0, np.array([5]), np.array([0])), id="index out of range"),
    pytest.param(lambda t: (1.0, np.array([0.0]), None), id="float index"),
    pytest.param(lambda t: (1.0, np.array([0])), id="two values"),
    pytest.param(lambda t: (1.0, np.array([0]), np.array([0]), 0), id="four values"),
    pytest.param(lambda t: None, id="not iterable"),
    pytest.param(lambda t: 1 / 0, id="raises"),
]


@pytest.mark.parametrize("search", SEARCHES)
def test_lars_calls_the_min_pos_global(search, monkeypatch):
    tables = []

    def recorded(table):
        tables.append(table.copy())
        return search(table)

    monkeypatch.setattr(Kelvane, "min_pos", recorded)
    monkeypatch.setattr(reference, "np_min_pos", recorded)  # what np_lars calls
    args = (np.eye(4), np.array([4.0, 3.0, 2.0, 1.0]), np.eye(4), np.eye(4), 0, 1.5, 0)
    ours = outcome(Kelvane.Lars, *args)
    ours_tables, tables[:] = tables[:], []
    theirs = outcome(np_lars, *args)
    assert len(ours_tables) == len(tables) > 0
    assert all(same_array(a, b) for a, b in zip(ours_tables, tables))
    assert ours[0] == theirs[0]
    if ours[0]:
        assert np.array_equal(ours[1][0], theirs[1][0]) and ours[1][1] == theirs[1][1]
    else:
        assert ours[1] == theirs[1]


def test_lars_without_min_pos_global(monkeypatch):
    monkeypatch.delattr(Kelvane, "min_pos")
    with pytest.raises(NameError, match="^name 'min_pos' is not defined$") as info:
        Kelvane.Lars(I3, E3, I3, I3, 0, 1.5, 0)
    assert names(info)[-1] == "Kelvane.Lars"
    # Paths that never search (m = 2 takes the full step at once) do not look it up.
    assert Kelvane.Lars(I2, np.array([3.0, 1.0]), I2, I2, 0, 2, 0)[1] == [10, 1]


# numpy's version warns through numpy's error state: the same warnings, in the same order, and
# numpy.errstate and the warning filters decide what becomes of them.
ZERO_X = (np.zeros((2, 3)), E3, I3, I3, 0, 0.5, 0)
WARNING_CASES = [
    pytest.param((I3, E3, I3, I3, 0, 0.5, 0), id="repeated index"),
    pytest.param(ZERO_X, id="X zero"),
    pytest.param((np.zeros((0, 3)), E3, I3, I3, 0, 0.5, 0), id="X without rows"),
    pytest.param((I3, np.array([np.inf, 1.0, 1.0]), I3, I3, 0, 0.5, 0), id="Y infinite"),
    pytest.param((I3, np.array([1e308, -1e308, 1.0]), I3, 2 * I3, 0, 0.5, 0), id="overflow"),
    # The step-length table meets A_A - a = 0 with a non-zero numerator.
    pytest.param(
        (np.array([[1.0, 1.0, 0.0], [0.0, 0.0, 1.0]]), E3, I3, I3, 0, 0.5, 0),
        id="zero divisor in the table",
    ),
]


def warned(func, args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = outcome(func, *args, quiet=False)
    return result, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("args", WARNING_CASES)
def test_lars_warns_as_numpy_does(args):
    (ok, result), ours = warned(Kelvane.Lars, args)
    (ok_np, result_np), theirs = warned(np_lars, args)
    assert ours == theirs
    # Every case warns on numpy 2.1 and later; numpy 2.0 is quiet on some.
    assert ours or NUMPY_BEFORE_2_1
    assert ok == ok_np
    if not ok:
        assert result == result_np


@pytest.mark.parametrize(
    "setting, error, message",
    [
        ({"all": "raise"}, FloatingPointError, f"divide by zero encountered in {DIVIDE}"),
        (
            {"divide": "ignore", "invalid": "raise"},
            FloatingPointError,
            "invalid value encountered in multiply",
        ),
        (
            {"all": "ignore"},
            ValueError,
            "zero-size array to reduction operation minimum which has no identity",
        ),
    ],
)
def test_lars_follows_numpy_errstate(setting, error, message):
    with warnings.catch_warnings(record=True) as caught, np.errstate(**setting):
        warnings.simplefilter("always")
        with pytest.raises(error, match=f"^{message}$") as info:
            Kelvane.Lars(*ZERO_X)
    assert not caught
    assert names(info)[-1] == "Kelvane.Lars"


def test_lars_warning_filters_turn_warnings_into_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match=f"^divide by zero encountered in {DIVIDE}$"):
            Kelvane.Lars(*ZERO_X)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "divide by zero")
        with pytest.raises(ValueError):
            Kelvane.Lars(*ZERO_X)
    assert [str(w.message) for w in caught] == ["invalid value encountered in multiply"]


# ---------------------------------------------------------------------------------------------
# Robustness: random inputs of every kind give a result or a documented exception, never a crash.

DOCUMENTED = (ValueError, IndexError, TypeError, AttributeError, OverflowError)
if np.lib.NumpyVersion(np.__version__) < "1.24.0":
    # Ragged nested lists only warn there, an error under the suite's warning filters.
    DOCUMENTED += (np.VisibleDeprecationWarning,)
REAL_DTYPES = [np.float64, np.float32, np.float16, np.int8, np.int64, np.uint8, np.bool_, ">f8"]
floats = st.floats(allow_nan=True, allow_infinity=True, width=16)


def any_array(max_dims=3):
    return hnp.arrays(
        st.sampled_from(REAL_DTYPES + [np.complex128]),
        hnp.array_shapes(min_dims=0, max_dims=max_dims, min_side=0, max_side=4),
    )


def min_pos_argument():
    return (
        any_array()
        | st.none()
        | st.integers()
        | st.text(max_size=3)
        | st.lists(st.lists(floats, max_size=3), max_size=3)
    )


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(x=min_pos_argument(), transpose=st.booleans())
def test_min_pos_property(x, transpose):
    if NUMPY_BEFORE_2_1 and isinstance(x, np.ndarray) and x.ndim == 0:
        return  # this numpy's version warns and goes on; min_pos raises as later numpy does
    if isinstance(x, np.ndarray) and transpose:
        x = x.T
    theirs = copy.deepcopy(x)
    ours = outcome(Kelvane.min_pos, x)
    expected = outcome(np_min_pos, theirs)
    assert ours[0] == expected[0], (ours, expected)
    if ours[0]:
        assert same_min_pos(ours[1], expected[1])
        if isinstance(x, np.ndarray):
            assert same_array(x, theirs)
    else:
        assert ours[1][0] is expected[1][0] and issubclass(ours[1][0], DOCUMENTED)


def matrix_like(m):
    return (
        hnp.arrays(st.sampled_from(REAL_DTYPES), st.tuples(st.just(m), st.integers(0, 4)))
        | any_array(max_dims=2)
        | st.lists(st.lists(floats, max_size=3), max_size=3)
        | st.none()
    )


@st.composite
def lars_arguments(draw):
    m = draw(st.integers(0, 4))
    n = draw(st.integers(0, 5))
    x = draw(hnp.arrays(st.sampled_from(REAL_DTYPES), (n, m)) | any_array())
    y = draw(
        hnp.arrays(st.sampled_from(REAL_DTYPES), st.sampled_from([(m,), (), (m, 1), (1,)]))
        | st.lists(floats, min_size=m, max_size=m)
        | any_array()
        | st.none()
    )
    d = draw(matrix_like(m))
    size = d.shape[1] if isinstance(d, np.ndarray) and d.ndim == 2 else m
    diag = draw(hnp.arrays(st.sampled_from(REAL_DTYPES), (size, size)) | matrix_like(size))
    limit = draw(
        floats | st.integers() | st.none() | st.just(np.array([1.0, 2.0])) | st.text(max_size=2)
    )
    return x, y, d, diag, None, limit, None


def in_doubles(args):
    """The arguments as Lars computes with them: real arrays in double precision. numpy's own
    products keep float16, float32, integer and boolean arrays in their type (an int8 product
    wraps, a float16 one rounds to half precision)."""
    return tuple(
        a.astype(np.float64) if isinstance(a, np.ndarray) and a.dtype.kind in "biuf" else a
        for a in args
    )


def close(ours, theirs):
    ours, theirs = np.asarray(ours, dtype=float), np.asarray(theirs, dtype=float)
    if ours.shape != theirs.shape:
        return False
    finite = np.isfinite(theirs)
    scale = np.abs(theirs[finite]).max(initial=1.0)
    return bool(
        np.all(np.isnan(ours) == np.isnan(theirs))
        and np.all(ours[~finite & ~np.isnan(theirs)] == theirs[~finite & ~np.isnan(theirs)])
        and np.allclose(ours[finite], theirs[finite], rtol=1e-6, atol=1e-9 * scale)
    )


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(args=lars_arguments())
# float16 D and DIAG, whose product numpy would round to a half-precision tie.
@example(
    args=(
        np.array([[1.0, 0.0]]),
        np.array([1.0, 1.0]),
        np.array([[5.0], [0.0]], np.float16),
        np.array([[0.5977]], np.float16),
        None,
        0.0,
        None,
    )
)
def test_lars_property(args):
    ours = outcome(Kelvane.Lars, *args)
    theirs = outcome(np_lars, *copy.deepcopy(in_doubles(args)))
    if not theirs[0]:
        assert not ours[0], ours
        assert issubclass(ours[1][0], DOCUMENTED + (np.linalg.LinAlgError,)), ours
        return
    if not ours[0] and ("-dimensional" in ours[1][1] or "must hold real numbers" in ours[1][1]):
        # Arrays of other dimensions than the contract's, which numpy's products would broadcast,
        # and complex ones are refused with a message naming the argument.
        assert ours[1][0] in (ValueError, TypeError), ours
        return
    beta, mse = theirs[1]
    m = beta.shape[1]
    # The last step of a path that never stops repeats an index: its signs come from the
    # rounding noise of the full step before it, so only the rows before it are comparable, and
    # it may fail where numpy's noise gives a number.
    rows = m if beta.shape[0] == m + 1 else beta.shape[0]
    if not ours[0]:
        assert rows == m and ours[1][0] is ValueError, ours
        return
    got_beta, got_mse = ours[1]
    assert got_beta.dtype == np.float64 and got_beta.shape == beta.shape
    assert all(type(v) is np.float64 for v in got_mse)
    # .item(): numpy 2.5 and later refuse float() of a one-element array of one dimension
    assert close(got_beta[:rows], beta[:rows]) and close(
        got_mse, [np.asarray(v).item() for v in mse]
    )


# Every route out of the native code, good and bad, many times over: Python memory must stay
# flat, and so must the reference counts of the shared arguments (a reference kept to one of
# them costs no memory that tracemalloc would see).
I1 = np.eye(1)
SHARED = [I1, I2, I3, E3, *INFINITE_X[:4]]


def through_replaced_min_pos():
    Kelvane.min_pos = np_min_pos
    try:
        return Kelvane.Lars(I3, E3, I3, I3, 0, 1.5, 0)
    finally:
        Kelvane.min_pos = OWN_MIN_POS


OWN_MIN_POS = Kelvane.min_pos
LEAK_CASES = {
    "min_pos in place": lambda: Kelvane.min_pos(np.array([[3.0, -1.0], [0.0, 2.0]])),
    "min_pos other types": lambda: (
        Kelvane.min_pos(np.array([[3, -1]], dtype=np.int8)),
        Kelvane.min_pos(np.array([[1 + 1j, -1]])),
        Kelvane.min_pos(np.array([[3.0, -1.0]]).astype(">f8")),
    ),
    "min_pos failures": lambda: [
        outcome(Kelvane.min_pos, a) for a in (np.zeros((0, 2)), np.ones(2), [[1.0]], read_only())
    ],
    "Lars": lambda: Kelvane.Lars(I3, E3, I3, I3, 0, 1.5, 0),
    "Lars through a replaced min_pos": through_replaced_min_pos,
    "Lars failures": lambda: [
        outcome(Kelvane.Lars, *args)
        for args in (
            (I3, E3, I3, I3, 0, 0.5, 0),
            (I1, np.array([3.0]), I1, I1, 0, 2, 0),
            (I3, E3.reshape(3, 1), I3, I3, 0, 1.5, 0),
            (I3, E3, I3, I3, 0, None, 0),
            INFINITE_X,
            (I3, E3, I2, I2, 0, 1.5, 0),
        )
    ],
    "Lars warnings": lambda: warned(Kelvane.Lars, (I3, E3, I3, I3, 0, 0.5, 0)),
}


@pytest.mark.parametrize("name", list(LEAK_CASES))
def test_no_leaks(name):
    assert_flat(LEAK_CASES[name], name, 2000, python_bytes=32 * 1024, shared=SHARED, warmup=100)


# ---------------------------------------------------------------------------------------------
# Hostile callbacks: Python code that Lars runs (conversions, the stop test's comparison, the
# minimum search) reshapes or retypes arrays whose shapes were already checked. Lars computes on
# what it checked, never on memory past the end of the changed arrays.


class Convertible:
    """A matrix-like object whose conversion to an array runs `hook` first."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    @property
    def shape(self):
        return self.value.shape

    def __array__(self, dtype=None, copy=None):
        self.hook()
        return self.value


class HookedT(np.ndarray):
    """An array whose transpose runs `hook` first."""

    hook = staticmethod(lambda: None)

    @property
    def T(self):
        type(self).hook()
        return np.asarray(self).T


class Truth:
    def __init__(self, hook):
        self.hook = hook

    def __bool__(self):
        self.hook()
        return False


class Limit:
    """A limit whose comparison, truth value or conversion runs `hook` first."""

    def __init__(self, hook, where):
        self.hook, self.where = hook, where

    def __gt__(self, other):
        if self.where == "__gt__":
            self.hook()
        return Truth(self.hook) if self.where == "__bool__" else False

    def __float__(self):
        if self.where == "__float__":
            self.hook()
        return 1.5


def reshape(name, shape):
    return lambda a: quietly_set(a[name], "shape", shape)


def retype(name, dtype):
    return lambda a: quietly_set(a[name], "dtype", dtype)


def hook_in_x(a, hit):
    a["X"] = Convertible(a["X"], hit)


def hook_in_diag(a, hit):
    a["DIAG"] = Convertible(a["DIAG"], hit)


def hook_in_d_t(a, hit):
    HookedT.hook = staticmethod(hit)
    a["D"] = a["D"].view(HookedT)


def hook_in_limit(where):
    def install(a, hit):
        a["limit_line"] = Limit(hit, where)

    return install


def hook_in_min_pos(a, hit, monkeypatch):
    def searching(table):
        hit()
        return np_min_pos(table)

    monkeypatch.setattr(Kelvane, "min_pos", searching)


# (where the hook runs, what it does). D, DIAG and Y below are the arrays Lars has checked by then;
# a longdouble view halves the last dimension, an int8 view multiplies it by 8.
HOSTILE = [
    (hook_in_x, reshape("D", (1, 16))),
    (hook_in_x, retype("D", np.int8)),
    (hook_in_x, retype("DIAG", np.longdouble)),
    (hook_in_x, retype("Y", np.longdouble)),
    (hook_in_diag, retype("Y", np.longdouble)),
    (hook_in_d_t, retype("DIAG", np.longdouble)),
    (hook_in_d_t, retype("Y", np.int8)),
    (hook_in_limit("__gt__"), reshape("D", (16, 1))),
    (hook_in_limit("__bool__"), retype("D", np.longdouble)),
    (hook_in_limit("__float__"), retype("Y", np.longdouble)),
    (hook_in_min_pos, reshape("D", (1, 16))),
    (hook_in_min_pos, lambda a: a["D"].resize((64, 64), refcheck=False)),
]


@pytest.mark.parametrize(
    "install, change", HOSTILE, ids=[f"{i.__name__}-{n}" for n, (i, _) in enumerate(HOSTILE)]
)
def test_lars_computes_on_what_it_checked(install, change, monkeypatch):
    # Y holds four float64 values so that a longdouble view of it has two.
    arrays = {
        "X": np.eye(4),
        "Y": np.array([4.0, 3.0, 2.0, 1.0]),
        "D": np.eye(4),
        "DIAG": np.eye(4),
        "limit_line": 1.5,
    }
    expected = Kelvane.Lars(np.eye(4), arrays["Y"].copy(), np.eye(4), np.eye(4), 0, 1.5, 0)
    checked = {}
    calls = []

    def hit():
        calls.append(1)
        if len(calls) == 1:
            change(checked)

    if install is hook_in_min_pos:
        install(arrays, hit, monkeypatch)
    else:
        install(arrays, hit)
    checked.update({name: getattr(v, "value", v) for name, v in arrays.items()})
    beta, mse = Kelvane.Lars(
        arrays["X"], arrays["Y"], arrays["D"], arrays["DIAG"], 0, arrays["limit_line"], 0
    )
    assert calls, "the hook never ran"
    assert np.array_equal(beta, expected[0]) and mse == expected[1]
