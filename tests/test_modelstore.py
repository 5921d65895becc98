"""Model store access: the MSSQL wrapper and the model record lookups."""

import inspect
import json
import socket
import threading
import time
import traceback
import types

import pymssql
import pytest

import Kelvane
from fakes import ClientError, FakeCursor, FakeSqlClient
from kelvane_tools.modelstore import ModelStoreServer
from kelvane_tools.modelstore import sql as modelstore_sql
from records import realistic_record

MSSQL = Kelvane.MSSQL

NO_DATABASE = "没有设置数据库信息"
CONNECT_FAILED = "连接数据库失败"
CURRENT_SQL = "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s"
VERSION_SQL = (
    "SELECT Model_info FROM [alert].[dbo].[model_version] WHERE model_id = %s AND version = %s"
)


def entries(excinfo):
    """Traceback entry names, outermost first."""
    return [frame.name for frame in traceback.extract_tb(excinfo.tb)]


@pytest.fixture
def client(monkeypatch, config):
    fake = FakeSqlClient()
    monkeypatch.setattr(Kelvane, "pymssql", fake)
    return fake


def connect_event(host="h", user="u", password="p", database="db", port=1433):
    return (
        "connect",
        [
            ("host", host),
            ("user", user),
            ("password", password),
            ("database", database),
            ("port", port),
            ("charset", "utf8"),
        ],
    )


CURSOR, FETCH, COMMIT, CLOSE = (
    ("cursor", None),
    ("fetchall", None),
    ("commit", None),
    ("close", None),
)


# ---------------------------------------------------------------------------------------------


class TestClass:
    def test_built_by_type_with_its_namespace(self):
        assert type(MSSQL) is type and MSSQL.__bases__ == (object,)
        assert (MSSQL.__name__, MSSQL.__qualname__, MSSQL.__module__, MSSQL.__doc__) == (
            "MSSQL",
            "MSSQL",
            "Kelvane",
            None,
        )
        assert list(vars(MSSQL))[:5] == [
            "__module__",
            "__init__",
            "_MSSQL__GetConnect",
            "ExecQuery",
            "ExecNonQuery",
        ]

    @pytest.mark.parametrize(
        "key, name, signature, doc",
        [
            ("__init__", "__init__", "(self, host, user, pwd, database)", None),
            (
                "_MSSQL__GetConnect",
                "__GetConnect",
                "(self, /)",
                "\n        得到连接信息\n        返回: conn.cursor()\n        ",
            ),
            (
                "ExecQuery",
                "ExecQuery",
                "(self, sql, sql_params=None)",
                "\n        执行查询语句\n"
                "        返回的是一个包含tuple的list，list的元素是记录行，"
                "tuple的元素是每行记录的字段\n        ",
            ),
            (
                "ExecNonQuery",
                "ExecNonQuery",
                "(self, sql)",
                "\n        执行非查询语句\n\n        调用示例：\n"
                "            cur = self.__GetConnect()\n            cur.execute(sql)\n"
                "            self.conn.commit()\n            self.conn.close()\n        ",
            ),
        ],
    )
    def test_methods(self, key, name, signature, doc):
        f = vars(MSSQL)[key]
        assert (f.__name__, f.__qualname__, f.__module__) == (name, "MSSQL." + name, "Kelvane")
        assert f.__doc__ == doc
        assert str(inspect.signature(f)) == signature
        assert f.__defaults__ == ((None,) if key == "ExecQuery" else None)
        assert MSSQL("h", "u", "p", "db").__getattribute__(key).__func__ is f

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: MSSQL(), "__init__() takes exactly 5 positional arguments (1 given)"),
            (
                lambda: MSSQL("h", "u", "p"),
                "__init__() takes exactly 5 positional arguments (4 given)",
            ),
            (
                lambda: MSSQL("h", "u", "p", "d", host="x"),
                "__init__() got multiple values for keyword argument 'host'",
            ),
            (
                lambda: MSSQL("h", "u", "p", db="d"),
                "__init__() takes exactly 5 positional arguments (4 given)",
            ),
            (
                lambda: MSSQL("h", "u", "p", "d").ExecQuery(),
                "ExecQuery() takes at least 2 positional arguments (1 given)",
            ),
            (
                lambda: MSSQL("h", "u", "p", "d").ExecQuery("q", (), 3),
                "ExecQuery() takes at most 3 positional arguments (4 given)",
            ),
            (
                lambda: MSSQL("h", "u", "p", "d").ExecQuery("q", params=()),
                "ExecQuery() got an unexpected keyword argument 'params'",
            ),
            (
                lambda: MSSQL("h", "u", "p", "d").ExecNonQuery(),
                "ExecNonQuery() takes exactly 2 positional arguments (1 given)",
            ),
            (
                lambda: MSSQL("h", "u", "p", "d")._MSSQL__GetConnect(1),
                "__GetConnect() takes exactly one argument (2 given)",
            ),
            (
                lambda: MSSQL("h", "u", "p", "d")._MSSQL__GetConnect(x=1),
                "__GetConnect() takes no keyword arguments",
            ),
        ],
    )
    def test_argument_errors(self, client, call, message):
        with pytest.raises(TypeError) as excinfo:
            call()
        assert str(excinfo.value) == message
        assert client.events == []


class TestStatements:
    def test_constructor_stores_settings_only(self, client):
        m = MSSQL(database="db", pwd="p", user="u", host="h")
        assert list(vars(m).items()) == [("host", "h"), ("user", "u"), ("pwd", "p"), ("db", "db")]
        assert client.events == []

    def test_exec_query(self, client):
        client.rows = [(1, "a"), (2, "b")]
        m = MSSQL("h", "u", "p", "db")
        assert m.ExecQuery("SELECT 1") == [(1, "a"), (2, "b")]
        assert client.events == [connect_event(), CURSOR, ("execute", ("SELECT 1",)), FETCH, CLOSE]
        assert m.conn is client.connections[0] and m.conn.closed

    @pytest.mark.parametrize(
        "args, kwargs, executed",
        [
            (("q",), {}, ("q",)),
            (("q", (528, "it's")), {}, ("q", (528, "it's"))),
            (("q",), {"sql_params": [1]}, ("q", [1])),
            (("q", None), {}, ("q", None)),
            (("q", ()), {}, ("q", ())),
        ],
    )
    def test_sql_params_reach_execute_only_when_given(self, client, args, kwargs, executed):
        MSSQL("h", "u", "p", "db").ExecQuery(*args, **kwargs)
        assert client.events[2] == ("execute", executed)

    def test_rebound_default_is_used_like_any_default(self, client, monkeypatch):
        monkeypatch.setattr(MSSQL.ExecQuery, "__defaults__", ([7],))
        MSSQL("h", "u", "p", "db").ExecQuery("q")
        assert client.events[2] == ("execute", ("q", [7]))
        monkeypatch.setattr(MSSQL.ExecQuery, "__defaults__", None)
        with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(2 given\)"):
            MSSQL("h", "u", "p", "db").ExecQuery("q")

    def test_exec_non_query_commits_once(self, client):
        m = MSSQL("h", "u", "p", "db")
        assert m.ExecNonQuery("DELETE FROM t") is None
        assert client.events == [
            connect_event(),
            CURSOR,
            ("execute", ("DELETE FROM t",)),
            COMMIT,
            CLOSE,
        ]

    def test_connection_step_leaves_connection_open(self, client):
        m = MSSQL("h", "u", "p", "db")
        cur = m._MSSQL__GetConnect()
        assert isinstance(cur, FakeCursor)
        assert client.events == [connect_event(), CURSOR]
        assert m.conn is client.connections[0] and not m.conn.closed

    def test_each_statement_reads_port_and_settings_when_it_connects(self, client, config):
        m = MSSQL("h", "u", "p", "db")
        config._PORT = 1500
        m.ExecQuery("q")
        config._PORT = "1501"
        m.host, m.pwd = "", ""
        m.ExecNonQuery("q")
        connects = [e for e in client.events if e[0] == "connect"]
        assert connects == [
            connect_event(port=1500),
            connect_event(host="", password="", port="1501"),
        ]
        first, second = client.connections
        assert m.conn is second and first.closed and second.closed

    @pytest.mark.parametrize("database", ["", None, 0, ()])
    @pytest.mark.parametrize(
        "method, args",
        [("ExecQuery", ("q",)), ("ExecNonQuery", ("q",)), ("_MSSQL__GetConnect", ())],
    )
    def test_no_database_fails_before_contact(self, client, database, method, args):
        m = MSSQL("h", "u", "p", database)
        with pytest.raises(NameError) as excinfo:
            getattr(m, method)(*args)
        assert str(excinfo.value) == NO_DATABASE
        assert client.events == [] and not hasattr(m, "conn")
        assert entries(excinfo)[-1] == "Kelvane.MSSQL.__GetConnect"
        assert traceback.extract_tb(excinfo.tb)[-1].filename == "Kelvane"

    def test_no_usable_cursor(self, client):
        client.usable_cursor = False
        m = MSSQL("h", "u", "p", "db")
        with pytest.raises(NameError, match=f"^{CONNECT_FAILED}$") as excinfo:
            m.ExecQuery("q")
        assert client.events == [connect_event(), CURSOR]
        assert m.conn is client.connections[0]
        assert entries(excinfo)[-2:] == ["Kelvane.MSSQL.ExecQuery", "Kelvane.MSSQL.__GetConnect"]

    def test_missing_port_fails_before_contact(self, client, config, monkeypatch):
        monkeypatch.delattr(config, "_PORT")
        m = MSSQL("h", "u", "p", "db")
        with pytest.raises(AttributeError, match="_PORT"):
            m.ExecQuery("q")
        assert client.events == [] and not hasattr(m, "conn")

    def test_failed_connect_keeps_previous_connection(self, client):
        m = MSSQL("h", "u", "p", "db")
        m.ExecQuery("q")
        error = client.fail["connect"] = ClientError(20009, b"unreachable")
        with pytest.raises(ClientError) as excinfo:
            m.ExecNonQuery("q")
        assert excinfo.value is error
        assert m.conn is client.connections[0]

    @pytest.mark.parametrize("close_fails", [False, True])
    @pytest.mark.parametrize(
        "method, failing, before",
        [
            ("ExecQuery", "execute", [("execute", ("q",))]),
            ("ExecQuery", "fetchall", [("execute", ("q",)), FETCH]),
            ("ExecNonQuery", "execute", [("execute", ("q",))]),
            ("ExecNonQuery", "commit", [("execute", ("q",)), COMMIT]),
        ],
    )
    def test_failed_statement_closes_its_connection(
        self, client, method, failing, before, close_fails
    ):
        error = client.fail[failing] = ClientError(208, b"Invalid object name 't'.")
        if close_fails:
            client.fail["close"] = OSError("socket already gone")
        m = MSSQL("h", "u", "p", "db")
        with pytest.raises(ClientError) as excinfo:
            getattr(m, method)("q")
        assert excinfo.value is error
        assert client.events == [connect_event(), CURSOR, *before, CLOSE]
        assert m.conn.closed != close_fails
        assert "Kelvane.MSSQL." + method in entries(excinfo)


class TestLookups:
    RECORD = {"para": {"Model_info": {"K": 1, "名称": "泵"}}, "extra": [1, 2.5]}

    @pytest.mark.parametrize(
        "lookup, args, kwargs, sql, params",
        [
            ("get_model_by_ID", (528,), {}, CURRENT_SQL, (528,)),
            ("get_model_by_ID", (528, "v2"), {}, CURRENT_SQL, (528,)),
            ("get_model_by_ID", (), {"version": "v2", "model_id": "528"}, CURRENT_SQL, ("528",)),
            (
                "get_model_by_id_and_version",
                (528, "it's -- x"),
                {},
                VERSION_SQL,
                (528, "it's -- x"),
            ),
            (
                "get_model_by_id_and_version",
                (),
                {"version": "v1", "model_id": 7},
                VERSION_SQL,
                (7, "v1"),
            ),
        ],
    )
    def test_one_login_one_bound_query(self, client, config, lookup, args, kwargs, sql, params):
        config._SQL_IP, config._SQL_PWD, config._PORT = "10.0.0.5", "secret", 1444
        client.rows = [(json.dumps(self.RECORD),)]
        assert getattr(Kelvane, lookup)(*args, **kwargs) == self.RECORD
        assert client.events == [
            connect_event(
                host="10.0.0.5", user="sa", password="secret", database="alert", port=1444
            ),
            CURSOR,
            ("execute", (sql, params)),
            FETCH,
            CLOSE,
        ]

    @pytest.mark.parametrize(
        "rows, expected",
        [
            ([('{"a": 1}',), ('{"a": 2}',)], {"a": 1}),
            ([("[1, 2]",)], [1, 2]),
            ([("3.5",)], 3.5),
            ([], IndexError),
            ([(None,)], TypeError),
            ([("not json",)], json.JSONDecodeError),
            ([("",)], json.JSONDecodeError),
        ],
    )
    @pytest.mark.parametrize(
        "lookup, args", [("get_model_by_ID", (1,)), ("get_model_by_id_and_version", (1, "v1"))]
    )
    def test_first_row_decoded_after_close(self, client, rows, expected, lookup, args):
        client.rows = rows
        if isinstance(expected, type):
            with pytest.raises(expected) as excinfo:
                getattr(Kelvane, lookup)(*args)
            assert entries(excinfo)[1] == "Kelvane." + lookup
        else:
            assert getattr(Kelvane, lookup)(*args) == expected
        assert client.events[-1] == CLOSE

    @pytest.mark.parametrize("attribute", ["_SQL_IP", "_SQL_PWD", "_PORT"])
    def test_missing_setting_fails_before_contact(self, client, config, monkeypatch, attribute):
        monkeypatch.delattr(config, attribute)
        with pytest.raises(AttributeError, match=attribute):
            Kelvane.get_model_by_id_and_version(1, "v1")
        assert client.events == []

    def test_client_error_passes_both_entries(self, client):
        error = client.fail["execute"] = ClientError(208, b"Invalid object name")
        with pytest.raises(ClientError) as excinfo:
            Kelvane.get_model_by_ID(1)
        assert excinfo.value is error
        names = entries(excinfo)
        assert names.index("Kelvane.get_model_by_ID") < names.index("Kelvane.MSSQL.ExecQuery")
        assert client.events[-1] == CLOSE

    def test_wrapper_and_decoder_are_looked_up_per_call(self, monkeypatch, config):
        made = []

        class Recorder:
            def __init__(self, **kwargs):
                made.append(list(kwargs.items()))

            def ExecQuery(self, sql, sql_params):
                made.append((sql, sql_params))
                return [("text",)]

        config._SQL_IP, config._SQL_PWD = "db.example", "pw"
        monkeypatch.setattr(Kelvane, "MSSQL", Recorder)
        monkeypatch.setattr(Kelvane, "json", types.SimpleNamespace(loads=lambda t: ("decoded", t)))
        assert Kelvane.get_model_by_ID(5) == ("decoded", "text")
        assert made == [
            [("host", "db.example"), ("user", "sa"), ("pwd", "pw"), ("database", "alert")],
            (CURRENT_SQL, (5,)),
        ]


# ---------------------------------------------------------------------------------------------
# Through the real client against the project's model-store server.


def stored(server, model_id, value, version=None):
    if value is not None and not isinstance(value, str):
        value = json.dumps(value, ensure_ascii=False)
    server.store(model_id, value, version)


def statements(server, prefix="SELECT"):
    """The SQL texts the server received that start with `prefix` (no login chatter)."""
    return [q for q in server.queries if q.startswith(prefix)]


INSERT = "INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%d, N'{\"n\": %d}')"
IDS = "SELECT model_id FROM [alert].[dbo].[Model_CFG] ORDER BY model_id"


@pytest.fixture
def store(modelstore_config):
    return modelstore_config


def wrapper(server, database="alert"):
    return MSSQL(server.host, "sa", server.password, database)


class TestAgainstServer:
    @pytest.mark.parametrize(
        "lookup, args, sql",
        [
            ("get_model_by_ID", (528,), CURRENT_SQL % 528),
            ("get_model_by_ID", (528, "v2"), CURRENT_SQL % 528),
            ("get_model_by_id_and_version", (528, "v2"), VERSION_SQL % (528, "N'v2'")),
        ],
    )
    def test_lookup_returns_stored_record(self, store, lookup, args, sql):
        current, versioned = realistic_record(1), realistic_record(2)
        assert len(json.dumps(current, ensure_ascii=False)) > 18000
        stored(store, 528, current)
        stored(store, 528, versioned, "v2")
        stored(store, 529, realistic_record(3))
        expected = versioned if lookup == "get_model_by_id_and_version" else current
        assert getattr(Kelvane, lookup)(*args) == expected
        assert statements(store) == [sql]
        assert store.logins == 1 and store.wait_connections(0)

    @pytest.mark.parametrize(
        "lookup, args, result, sql",
        [
            (
                "get_model_by_id_and_version",
                (7, "it's -- v2"),
                {"n": 1},
                "SELECT Model_info FROM [alert].[dbo].[model_version] "
                "WHERE model_id = 7 AND version = N'it''s -- v2'",
            ),
            (
                "get_model_by_id_and_version",
                (7, "x' OR '1'='1"),
                IndexError,
                "SELECT Model_info FROM [alert].[dbo].[model_version] "
                "WHERE model_id = 7 AND version = N'x'' OR ''1''=''1'",
            ),
            (
                "get_model_by_ID",
                ("7",),
                {"n": 3},
                "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = N'7'",
            ),
            (
                "get_model_by_ID",
                ("7 OR 1=1",),
                IndexError,
                "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = N'7 OR 1=1'",
            ),
        ],
    )
    def test_values_are_compared_as_plain_text(self, store, lookup, args, result, sql):
        stored(store, 7, {"n": 1}, "it's -- v2")
        stored(store, 7, {"n": 2}, "it")
        stored(store, 7, {"n": 3})
        stored(store, 8, {"n": 4})
        if isinstance(result, type):
            with pytest.raises(result):
                getattr(Kelvane, lookup)(*args)
        else:
            assert getattr(Kelvane, lookup)(*args) == result
        assert statements(store) == [sql]

    @pytest.mark.parametrize(
        "lookup, args, version",
        [("get_model_by_ID", (9,), None), ("get_model_by_id_and_version", (9, "v1"), "v1")],
    )
    def test_first_of_several_rows_wins(self, store, lookup, args, version):
        for n in (1, 2, 3):
            stored(store, 9, {"n": n}, version)
        assert getattr(Kelvane, lookup)(*args) == {"n": 1}

    @pytest.mark.parametrize(
        "value, error",
        [
            (None, TypeError),
            ("{not json", json.JSONDecodeError),
            ("", json.JSONDecodeError),
        ],
    )
    def test_unusable_record_text(self, store, value, error):
        stored(store, 3, value)
        with pytest.raises(error):
            Kelvane.get_model_by_ID(3)
        assert store.wait_connections(0)

    def test_no_row_fails_after_closing(self, store):
        stored(store, 3, {"n": 1})
        with pytest.raises(IndexError):
            Kelvane.get_model_by_id_and_version(3, "v-none")
        assert store.logins == 1 and store.wait_connections(0)

    def test_wrong_password(self, store, config):
        config._SQL_PWD = store.password + "x"
        with pytest.raises(pymssql.OperationalError) as excinfo:
            Kelvane.get_model_by_ID(1)
        assert excinfo.value.args[0][0] == 18456
        assert store.logins == 0 and store.wait_connections(0)

    def test_login_failure_after_a_full_store_has_its_own_number(self, tmp_path, config):
        # Clients before pymssql 2.4.8 kept the number of the earlier refusal for every later
        # failed login of the process.
        with ModelStoreServer(tmp_path / "m.sqlite", "pw", max_connections=1) as server:
            config._SQL_IP, config._PORT, config._SQL_PWD = server.host, server.port, "pw"
            with socket.create_connection((server.host, server.port)):
                assert server.wait_connections(1)
                with pytest.raises(pymssql.OperationalError) as full:
                    Kelvane.get_model_by_ID(1)
            assert server.wait_connections(0)
            config._SQL_PWD = "wrong"
            with pytest.raises(pymssql.OperationalError) as refused:
                Kelvane.get_model_by_ID(1)
        assert (full.value.args[0][0], refused.value.args[0][0]) == (17809, 18456)

    def test_server_down(self, config, monkeypatch):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        config._SQL_IP, config._PORT = probe.getsockname()
        probe.close()
        # A bounded login wait, in case something else takes the port meanwhile.
        monkeypatch.setattr(config, "_SQL_TIMEOUT", 3, raising=False)
        with pytest.raises(pymssql.OperationalError):
            Kelvane.get_model_by_ID(1)

    @pytest.mark.parametrize("attribute", ["_SQL_IP", "_SQL_PWD", "_PORT"])
    def test_missing_setting_contacts_nothing(self, store, config, monkeypatch, attribute):
        monkeypatch.delattr(config, attribute)
        with pytest.raises(AttributeError, match=attribute):
            Kelvane.get_model_by_ID(1)
        assert store.queries == [] and store.logins == 0

    @pytest.mark.parametrize(
        "attribute, value", [("_SQL_PWD", 12345), ("_SQL_PWD", b"pw"), ("_SQL_IP", 2130706433)]
    )
    def test_setting_of_the_wrong_type_is_named(self, store, config, attribute, value):
        setattr(config, attribute, value)
        with pytest.raises(
            TypeError,
            match=rf"^config\.{attribute} must be text .*, not "
            rf"{type(value).__name__}$",
        ):
            Kelvane.get_model_by_id_and_version(1, "v1")
        assert store.queries == [] and store.logins == 0

    def test_empty_database_contacts_nothing(self, store):
        with pytest.raises(NameError, match=NO_DATABASE):
            wrapper(store, "").ExecQuery("SELECT 1")
        assert store.queries == [] and store.logins == 0

    def test_exec_non_query_commits_and_exec_query_does_not(self, store):
        writer, reader = wrapper(store), wrapper(store)
        assert writer.ExecNonQuery(INSERT % (11, 1)) is None
        assert reader.ExecQuery(IDS) == [(11,)]
        assert writer.ExecQuery(INSERT % (12, 2) + "; SELECT 1") == [(1,)]
        assert reader.ExecQuery(IDS) == [(11,)]
        assert Kelvane.get_model_by_ID(11) == {"n": 1}
        assert store.queries.count("COMMIT TRAN") == 1
        assert store.logins == 5 and store.wait_connections(0)

    @pytest.mark.parametrize(
        "method, sql, error, number",
        [
            (
                "ExecQuery",
                "SELECT Model_info FROM [alert].[dbo].[nope]",
                pymssql.ProgrammingError,
                208,
            ),
            (
                "ExecQuery",
                "SELECT nope FROM [alert].[dbo].[Model_CFG]",
                pymssql.ProgrammingError,
                207,
            ),
            (
                "ExecQuery",
                INSERT % (13, 3),
                pymssql.OperationalError,
                None,
            ),  # no result set to fetch
            (
                "ExecNonQuery",
                "UPDATE [alert].[dbo].[nope] SET x = 1",
                pymssql.ProgrammingError,
                208,
            ),
            ("ExecNonQuery", INSERT % (13, 3) + "; SELEC 1", pymssql.ProgrammingError, 102),
        ],
    )
    def test_failing_statement_leaves_no_open_connection(self, store, method, sql, error, number):
        m = wrapper(store)
        with pytest.raises(error) as excinfo:
            getattr(m, method)(sql)
        if number is not None:
            assert excinfo.value.args[0] == number
        # The object is still alive, so an unclosed connection would still be open here.
        assert store.wait_connections(0)
        assert m.ExecQuery(IDS) == []


# ---------------------------------------------------------------------------------------------
# Deadlines: the real client is given a login and a query limit; a stand-in never is.


class TestDeadlines:
    @pytest.mark.parametrize(
        "setting, query_seconds",
        [(None, 300), (7, 7), (2.5, 3), (0.01, 1), ((5, 9), 9), ([4, 6], 6)],
    )
    def test_query_limit_reaches_the_connection(
        self, store, config, monkeypatch, setting, query_seconds
    ):
        if setting is not None:
            monkeypatch.setattr(config, "_SQL_TIMEOUT", setting, raising=False)
        m = wrapper(store)
        m._MSSQL__GetConnect()
        try:
            assert m.conn._conn.query_timeout == query_seconds
        finally:
            m.conn.close()

    @pytest.mark.parametrize(
        "setting, error",
        [
            (0, ValueError),
            (-1, ValueError),
            (float("nan"), ValueError),
            (float("inf"), ValueError),
            ((5, 0), ValueError),
            ("30", TypeError),
            (True, TypeError),
            (None, TypeError),
            ((1, 2, 3), TypeError),
            ((1, "x"), TypeError),
        ],
    )
    def test_unusable_setting_fails_before_contact(
        self, store, config, monkeypatch, setting, error
    ):
        monkeypatch.setattr(config, "_SQL_TIMEOUT", setting, raising=False)
        m = wrapper(store)
        with pytest.raises(error, match=r"^config\._SQL_TIMEOUT must be a positive number"):
            m.ExecQuery("SELECT 1")
        assert not hasattr(m, "conn") and store.logins == 0 and store.wait_connections(0)

    def test_stand_ins_get_only_the_documented_keywords(self, client, config, monkeypatch):
        monkeypatch.setattr(config, "_SQL_TIMEOUT", "not even read", raising=False)
        MSSQL("h", "u", "p", "db").ExecQuery("q")
        recorded = []
        monkeypatch.setattr(Kelvane, "pymssql", pymssql)
        monkeypatch.setattr(
            pymssql,
            "connect",
            lambda **kw: recorded.append(list(kw.items())) or client.connect(**kw),
        )
        MSSQL("h", "u", "p", "db").ExecQuery("q")
        assert [client.events[0], ("connect", recorded[0])] == [connect_event()] * 2

    @pytest.fixture
    def stalled_store(self, store, monkeypatch):
        """The store logs in, then never answers a SELECT (until the test is over)."""
        release = threading.Event()
        run_batch = modelstore_sql.Session.run_batch

        def stalled(session, text):
            if text.startswith("SELECT"):
                release.wait(30)
            return run_batch(session, text)

        monkeypatch.setattr(modelstore_sql.Session, "run_batch", stalled)
        yield store
        release.set()

    def test_silent_store_is_given_up_on(self, stalled_store, config, monkeypatch):
        monkeypatch.setattr(config, "_SQL_TIMEOUT", (5, 1), raising=False)
        started = time.monotonic()
        with pytest.raises(pymssql.OperationalError) as excinfo:
            Kelvane.get_model_by_ID(1)
        assert time.monotonic() - started < 20
        assert stalled_store.logins == 1 and "timed out" in str(excinfo.value)

    @pytest.mark.parametrize("setting, login_seconds", [((1, 300), 1), ((2, 5), 2), (3, 3)])
    def test_store_silent_at_login_is_given_up_on(
        self, config, monkeypatch, setting, login_seconds
    ):
        # FreeTDS's default protocol choice retried the login and took 2 * limit + 5 s.
        with socket.create_server(("127.0.0.1", 0)) as silent:
            config._SQL_IP, config._PORT = silent.getsockname()
            monkeypatch.setattr(config, "_SQL_TIMEOUT", setting, raising=False)
            started = time.monotonic()
            with pytest.raises(pymssql.OperationalError, match="timed out"):
                Kelvane.get_model_by_ID(1)
            assert time.monotonic() - started < login_seconds + 2
