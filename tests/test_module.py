"""The module frame: load sequence, lazy globals, function objects, arguments, tracebacks, main."""

import concurrent.futures
import copy
import importlib.util
import inspect
import multiprocessing
import os
import pickle
import subprocess
import sys
import textwrap
import traceback
import weakref

import numpy as np
import pytest

import Kelvane

LOAD_ORDER = [
    "np",
    "json",
    "sys",
    "pymssql",
    "requests",
    "datetime",
    "time",
    "config",
    "min_pos",
    "Lars",
    "MSSQL",
    "get_model_by_ID",
    "get_model_by_id_and_version",
    "pca",
    "get_history_value",
    "main",
]
LAZY = ["xw", "pd", "plt", "norm", "chi2", "f", "jenkspy", "xlrd"]
# What a module importing everything eagerly binds, in its namespace order.
PUBLIC = [
    "xw",
    "np",
    "pd",
    "plt",
    "norm",
    "chi2",
    "json",
    "sys",
    "pymssql",
    "requests",
    "datetime",
    "f",
    "jenkspy",
    "xlrd",
    "time",
    "config",
    "min_pos",
    "Lars",
    "MSSQL",
    "get_model_by_ID",
    "get_model_by_id_and_version",
    "pca",
    "get_history_value",
    "main",
]
FUNCTIONS = [
    "min_pos",
    "Lars",
    "get_model_by_ID",
    "get_model_by_id_and_version",
    "pca",
    "get_history_value",
    "main",
]
METHODS = ["__init__", "_MSSQL__GetConnect", "ExecQuery", "ExecNonQuery"]
CALLABLES = [getattr(Kelvane, n) for n in FUNCTIONS] + [vars(Kelvane.MSSQL)[n] for n in METHODS]


def run_python(code, env_extra=None, path=None):
    """Runs code in a fresh interpreter that finds this Kelvane build."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [path, os.path.dirname(Kelvane.__file__), env.get("PYTHONPATH", "")] if p
    )
    env.update(env_extra or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def config_dir(tmp_path):
    (tmp_path / "config.py").write_text("_EXA_IP = '127.0.0.1'\n")
    return str(tmp_path)


class TestLoad:
    def test_namespace_order_and_doc(self):
        names = [n for n in vars(Kelvane) if not n.startswith("__")]
        assert [n for n in names if n in LOAD_ORDER] == LOAD_ORDER
        assert Kelvane.__doc__.startswith(
            "\nCreated on Sun Feb 28 10:04:26 2016\nPCA source code\n"
        )
        assert Kelvane.__doc__.count("\n") == 4 and Kelvane.__doc__.endswith("\n")

    def test_built_for_this_interpreter_loads_without_version_warning(self, config_dir):
        out = run_python(
            """
            import warnings
            warnings.filterwarnings("error", "compiletime version", RuntimeWarning)
            import Kelvane
            print("loaded")
            """,
            path=config_dir,
        )
        assert out.stdout.split() == ["loaded"], out.stderr

    def test_missing_config_fails_with_init_entry(self, tmp_path):
        out = run_python(
            """
            import sys, traceback
            try:
                import Kelvane
            except ModuleNotFoundError as e:
                names = [f.name for f in traceback.extract_tb(e.__traceback__)]
                print(e.name, "init Kelvane" in names, "Kelvane" in sys.modules)
            """,
            path=str(tmp_path),
        )
        assert out.stdout.split() == ["config", "True", "False"], out.stderr

    @pytest.mark.skipif(sys.version_info < (3, 7), reason="3.6 binds every global at load")
    def test_unused_packages_bound_on_first_access(self, config_dir):
        out = run_python(
            """
            import sys
            import Kelvane
            before = [m for m in ("pandas", "matplotlib.pyplot", "scipy.stats", "jenkspy",
                                  "xlrd", "xlsxwriter") if m in sys.modules]
            from Kelvane import pd
            import scipy.stats, xlsxwriter
            ok = (pd is sys.modules["pandas"] and Kelvane.chi2 is scipy.stats.chi2
                  and Kelvane.norm is scipy.stats.norm and Kelvane.f is scipy.stats.f
                  and Kelvane.xw is xlsxwriter
                  and Kelvane.plt is sys.modules["matplotlib.pyplot"]
                  and "pd" in vars(Kelvane))
            print(before, ok, all(n in dir(Kelvane) for n in %r))
            """
            % (LAZY,),
            path=config_dir,
        )
        assert out.stdout.split() == ["[]", "True", "True"], out.stderr

    def test_missing_unused_package_still_fails_the_load(self, config_dir, tmp_path):
        # A site folder holding everything but jenkspy: the finders must report it missing.
        site = tmp_path / "site"
        site.mkdir()
        for entry in {os.path.dirname(np.__path__[0])}:
            for name in os.listdir(entry):
                if not name.lower().startswith("jenkspy"):
                    (site / name).symlink_to(os.path.join(entry, name))
        out = run_python(
            f"""
            import sys
            sys.path[:] = [p for p in sys.path if "site-packages" not in p] + [{str(site)!r}]
            try:
                import Kelvane
            except ModuleNotFoundError as e:
                print(e.name, "numpy" in sys.modules)
            """,
            path=config_dir,
        )
        assert out.stdout.split() == ["jenkspy", "True"], out.stderr

    @pytest.mark.parametrize(
        "blocked", ["xlsxwriter", "matplotlib.pyplot", "scipy", "numpy", "config"]
    )
    def test_blocked_package_fails_the_load(self, config_dir, blocked):
        out = run_python(
            f"""
            import sys, traceback
            sys.modules[{blocked!r}] = None
            try:
                import Kelvane
            except ModuleNotFoundError as e:
                names = [f.name for f in traceback.extract_tb(e.__traceback__)]
                print(repr((e.name, str(e), "init Kelvane" in names, "Kelvane" in sys.modules)))
            """,
            path=config_dir,
        )
        expected = (blocked, f"import of {blocked} halted; None in sys.modules", True, False)
        if sys.version_info < (3, 7) and blocked == "scipy":
            # 3.6 imports scipy.stats at load: the import system names the submodule.
            expected = (
                "scipy.stats",
                "No module named 'scipy.stats'; 'scipy' is not a package",
                True,
                False,
            )
        assert out.stdout.strip() == repr(expected), out.stderr

    def test_star_import_binds_every_public_global(self, config_dir):
        out = run_python(
            """
            import sys
            ns = {}
            exec("from Kelvane import *", ns)
            import Kelvane
            names = [n for n in ns if n != "__builtins__"]
            same = all(ns[n] is getattr(Kelvane, n) for n in names)
            print(repr((names, same, "pandas" in sys.modules, ns["plt"].__name__)))
            """,
            path=config_dir,
        )
        assert out.stdout.strip() == repr((PUBLIC, True, True, "matplotlib.pyplot")), out.stderr
        assert Kelvane.__all__ == PUBLIC

    def test_unknown_attribute(self):
        with pytest.raises(AttributeError, match="no attribute 'nothing_here'"):
            Kelvane.nothing_here  # noqa: B018 (the lookup is what fails)


class TestFunctionObjects:
    @pytest.mark.parametrize(
        "name",
        [
            "min_pos",
            "Lars",
            "get_model_by_ID",
            "get_model_by_id_and_version",
            "pca",
            "get_history_value",
            "main",
        ],
    )
    def test_attributes(self, name):
        f = getattr(Kelvane, name)
        assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
            name,
            name,
            "Kelvane",
            None,
        )
        assert f.__dict__ == {}
        assert f.__defaults__ == (("v-test",) if name == "get_model_by_ID" else None)

    @pytest.mark.parametrize(
        "name, text",
        [
            ("pca", "(model, Data_origin)"),
            ("get_model_by_ID", "(model_id, version='v-test')"),
            ("main", "(info, /)"),
            ("Lars", "(X, Y, D, DIAG, t, limit_line, lamuta)"),
        ],
    )
    def test_signature(self, name, text):
        assert str(inspect.signature(getattr(Kelvane, name))) == text

    def test_binds_as_method(self):
        class Host:
            evaluate = Kelvane.main

        with pytest.raises(TypeError, match=r"main\(\) takes exactly one argument \(2 given\)"):
            Host().evaluate(1)
        # Through the instance the instance itself is the one argument.
        with pytest.raises(TypeError, match="not subscriptable"):
            Host().evaluate()
        assert Host.evaluate is Kelvane.main

    def test_function_dict_and_renaming(self):
        f = Kelvane.get_model_by_ID
        f.note = 1
        try:
            assert f.__dict__ == {"note": 1}
        finally:
            del f.note


class TestLikeInterpreterFunctions:
    """Pickling, copying and weak references behave as for the interpreter's own functions."""

    @pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
    @pytest.mark.parametrize("f", CALLABLES, ids=lambda f: f.__qualname__)
    def test_pickle_copy_and_weakref(self, f, protocol):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
        assert copy.copy(f) is f and copy.deepcopy(f) is f
        held = copy.deepcopy({"step": [f]})
        assert held["step"][0] is f
        assert weakref.ref(f)() is f and f in weakref.WeakSet([f])

    def test_pickled_by_name(self, monkeypatch):
        data = pickle.dumps(vars(Kelvane.MSSQL)["_MSSQL__GetConnect"], 4)
        assert b"MSSQL._MSSQL__GetConnect" in data and b"Kelvane" in data
        original = Kelvane.pca
        monkeypatch.setattr(Kelvane, "pca", lambda *a: None)
        with pytest.raises(pickle.PicklingError):
            pickle.dumps(original)

    def test_module_text_on_the_type_and_on_each_function(self, monkeypatch):
        # Tools such as stubgen read type(f).__module__ and expect a text.
        assert all(type(type(f).__dict__["__module__"]) is str for f in CALLABLES)
        assert type(Kelvane.main).__module__ == "Kelvane"
        monkeypatch.setattr(Kelvane.pca, "__module__", "elsewhere")
        assert (Kelvane.pca.__module__, Kelvane.main.__module__) == ("elsewhere", "Kelvane")
        assert Kelvane.pca.__dict__ == {}

    def test_submitted_to_a_process_pool(self, config_dir, monkeypatch):
        monkeypatch.syspath_prepend(config_dir)
        model = {
            "Train_X_mean": [1.0, 1.0],
            "Train_X_std": [2.0, 0.5],
            "featValue": [1.0, 1.0],
            "K": 1,
            "featVec": np.eye(2).tolist(),
            "selectVec": [],
        }
        data = np.array([[1.23456, 2.0], [3.0, -4.0], [5.0, 6.5]])
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
            remote = pool.submit(Kelvane.pca, model, data).result(timeout=120)
        assert remote == Kelvane.pca(model, data)

    @pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="needs mypy")
    def test_stubgen_reads_the_module(self, config_dir, tmp_path):
        out = run_python(
            f"""
            import sys
            from mypy.stubgen import main
            main(["-m", "Kelvane", "-o", {str(tmp_path)!r}])
            """,
            path=config_dir,
        )
        assert out.returncode == 0, out.stderr
        assert "class MSSQL" in (tmp_path / "Kelvane.pyi").read_text()


ARGUMENT_ERRORS = [
    (Kelvane.main, (), {}, "main() takes exactly one argument (0 given)"),
    (Kelvane.main, (1, 2), {}, "main() takes exactly one argument (2 given)"),
    (Kelvane.main, (), {"info": {}}, "main() takes no keyword arguments"),
    (Kelvane.min_pos, (np.ones((1, 1)),), {"X": 1}, "min_pos() takes no keyword arguments"),
    (
        Kelvane.get_history_value,
        ("a", "b"),
        {},
        "get_history_value() takes exactly 3 positional arguments (2 given)",
    ),
    (
        Kelvane.get_history_value,
        (),
        {"points": "a", "interval": 1},
        "get_history_value() takes exactly 3 positional arguments (1 given)",
    ),
    (
        Kelvane.get_model_by_ID,
        (),
        {},
        "get_model_by_ID() takes at least 1 positional argument (0 given)",
    ),
    (
        Kelvane.get_model_by_ID,
        (1, 2, 3),
        {},
        "get_model_by_ID() takes at most 2 positional arguments (3 given)",
    ),
    (
        Kelvane.get_model_by_ID,
        (),
        {"version": "v"},
        "get_model_by_ID() takes at least 1 positional argument (0 given)",
    ),
    (
        Kelvane.get_model_by_id_and_version,
        (1,),
        {},
        "get_model_by_id_and_version() takes exactly 2 positional arguments (1 given)",
    ),
    (Kelvane.pca, (1, 2), {"model": 1}, "pca() got multiple values for keyword argument 'model'"),
    (
        Kelvane.pca,
        (1,),
        {"Data_origin": 2, "extra": 3},
        "pca() got an unexpected keyword argument 'extra'",
    ),
    (Kelvane.pca, (1, 2, 3), {"model": 1}, "pca() takes exactly 2 positional arguments (3 given)"),
    (Kelvane.Lars, (), {}, "Lars() takes exactly 7 positional arguments (0 given)"),
]


@pytest.mark.parametrize("func, args, kwargs, message", ARGUMENT_ERRORS)
def test_argument_convention(func, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    assert str(info.value) == message
    assert traceback.extract_tb(info.tb)[-1].name == "Kelvane." + func.__name__


def test_non_text_keyword_reaches_the_convention():
    import ctypes

    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    with pytest.raises(TypeError, match=r"^pca\(\) keywords must be strings$"):
        call(Kelvane.pca, (1, 2), {3: 4})
    assert Kelvane.get_model_by_ID.__defaults__ == ("v-test",)


class FakeSteps:
    """Stands in for the store, the historian and the evaluation, recording each call."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.record = {"para": {"Model_info": {"K": 1}}}
        for name in ("get_model_by_ID", "get_model_by_id_and_version", "get_history_value", "pca"):
            monkeypatch.setattr(Kelvane, name, self._recorder(name))

    def _recorder(self, name):
        def step(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name.startswith("get_model"):
                return self.record
            if name == "get_history_value":
                return np.zeros((2, 1))
            return {"SPE": [0.0, 0.0]}

        return step


def request(**overrides):
    doc = {
        "Test_Data": {
            "points": "A,B",
            "time": "2021-01-13 12:52:40,2021-01-14 12:52:40;x,y",
            "interval": 300000,
        },
        "Model_id": 528,
        "version": "v-test",
    }
    doc.update(overrides)
    return {k: v for k, v in doc.items() if v is not None}


class TestMain:
    @pytest.mark.parametrize(
        "version, expected",
        [
            (None, ("get_model_by_ID", (528,))),
            ("v-test", ("get_model_by_ID", (528,))),
            ("V-TEST", ("get_model_by_id_and_version", (528, "V-TEST"))),
            (" v-test", ("get_model_by_id_and_version", (528, " v-test"))),
            (3, ("get_model_by_id_and_version", (528, 3))),
        ],
    )
    def test_version_choice(self, monkeypatch, version, expected):
        steps = FakeSteps(monkeypatch)
        result = Kelvane.main(request(version=version))
        assert steps.calls[0][:2] == expected and steps.calls[0][2] == {}
        assert [c[0] for c in steps.calls[1:]] == ["get_history_value", "pca"]
        assert steps.calls[1][1] == ("A,B", "2021-01-13 12:52:40,2021-01-14 12:52:40;x,y", 300000)
        assert steps.calls[2][1][0] == {"K": 1}
        assert list(result) == ["SPE", "time"] and result["time"] == "2021-01-13 12:52:40"

    @pytest.mark.parametrize(
        "doc, missing, calls",
        [
            (request(Model_id=None), "Model_id", []),
            ({"Model_id": 1}, "Test_Data", ["get_model_by_ID"]),
            (request(Test_Data={"points": "A", "time": "a,b"}), "interval", ["get_model_by_ID"]),
        ],
    )
    def test_missing_members(self, monkeypatch, doc, missing, calls):
        steps = FakeSteps(monkeypatch)
        with pytest.raises(KeyError) as info:
            Kelvane.main(doc)
        assert info.value.args == (missing,)
        assert [c[0] for c in steps.calls] == calls
        assert traceback.extract_tb(info.tb)[-1].name == "Kelvane.main"

    def test_record_without_model_costs_no_historian_exchange(self, monkeypatch):
        steps = FakeSteps(monkeypatch)
        steps.record = {"other": 1}
        with pytest.raises(KeyError, match="para"):
            Kelvane.main(request())
        assert [c[0] for c in steps.calls] == ["get_model_by_ID"]

    def test_only_key_errors_of_version_are_caught(self, monkeypatch):
        FakeSteps(monkeypatch)

        class Picky(dict):
            def __getitem__(self, key):
                if key == "version":
                    raise LookupError("not a key error")
                return super().__getitem__(key)

        with pytest.raises(LookupError, match="not a key error"):
            Kelvane.main(Picky(request()))

    def test_late_binding_and_name_errors(self, monkeypatch):
        steps = FakeSteps(monkeypatch)
        fixed = np.full((3, 1), 7.0)
        monkeypatch.setattr(Kelvane, "get_history_value", lambda *a: fixed)
        Kelvane.main(request())
        assert steps.calls[-1][1][1] is fixed
        monkeypatch.delattr(Kelvane, "pca")
        with pytest.raises(NameError, match="^name 'pca' is not defined$"):
            Kelvane.main(request())

    def test_failure_inside_a_step_keeps_both_entries(self, monkeypatch):
        FakeSteps(monkeypatch)

        def broken(*args):
            raise RuntimeError("historian down")

        monkeypatch.setattr(Kelvane, "get_history_value", broken)
        with pytest.raises(RuntimeError) as info:
            Kelvane.main(request())
        entries = traceback.extract_tb(info.tb)
        main_entry = [e for e in entries if e.name == "Kelvane.main"]
        assert main_entry and main_entry[0].filename == "Kelvane"
        assert entries[-1].name == "broken"
