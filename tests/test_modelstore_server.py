"""The model-store server through real SQL Server clients: pymssql, tsql and pytds."""
import functools
import json
import os
import select
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
from pathlib import Path

import pymssql
import pytds
import pytest

from kelvane_tools.modelstore import ModelStoreServer
from fixtures_modelstore import realistic_record

REPO = Path(__file__).resolve().parent.parent
PYTHON_DIR = str(REPO / "python")
TSQL = shutil.which("tsql")


def connect(server, password=None, **options):
    options.setdefault("login_timeout", 5)
    options.setdefault("timeout", 10)
    return pymssql.connect(host=server.host, port=server.port, user="sa",
                           password=server.password if password is None else password,
                           database="alert", charset="utf8", **options)


def query(conn, sql, params=None):
    cursor = conn.cursor()
    cursor.execute(sql, params)
    return cursor.fetchall()


def record_text(extra_length=0):
    return json.dumps(realistic_record(note_padding=extra_length), ensure_ascii=False)


def read_pymssql(server, sql):
    conn = connect(server)
    try:
        return query(conn, sql)[0][0]
    finally:
        conn.close()


def read_pytds(server, sql, **options):
    with pytds.connect(dsn=server.host, port=server.port, user="sa", password=server.password,
                       database="alert", login_timeout=5, timeout=10, **options) as conn:
        with conn.cursor() as cursor:
            cursor.execute(sql)
            return cursor.fetchall()[0][0]


def run_tsql(server, script, password=None):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    # tsql is not built with the sanitizer runtime a sanitizer run preloads into the interpreter.
    for name in ("TDSVER", "FREETDSCONF", "TDSDUMP", "LD_PRELOAD"):
        env.pop(name, None)
    return subprocess.run(
        [TSQL, "-o", "fhq", "-H", server.host, "-p", str(server.port), "-U", "sa",
         "-P", server.password if password is None else password, "-D", "alert"],
        input=script.encode("utf-8"), capture_output=True, timeout=60, env=env)


def read_tsql(server, sql):
    result = run_tsql(server, sql + "\ngo\n")
    assert result.stderr.decode("utf-8", "replace").count("Msg ") == 0, result.stderr
    return result.stdout.decode("utf-8").rstrip("\n")


READERS = [
    pytest.param(read_pymssql, id="pymssql"),
    pytest.param(read_pytds, id="pytds"),
    pytest.param(read_tsql, id="tsql",
                 marks=pytest.mark.skipif(TSQL is None, reason="tsql (freetds-bin) missing")),
]

SELECT_528 = "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = 528"


@pytest.mark.parametrize("read", READERS)
def test_each_client_reads_the_stored_record(modelstore, read):
    text = record_text()
    assert 18000 < len(text.encode("utf-8")) < 26000
    modelstore.store(528, text)
    modelstore.store(528, "other", version="v1")
    assert read(modelstore, SELECT_528) == text
    assert modelstore.queries[-1].strip() == SELECT_528
    assert modelstore.wait_connections(0)


@pytest.mark.parametrize("read", [
    READERS[0], READERS[1],
    pytest.param(functools.partial(read_pytds, blocksize=512), id="pytds-512-byte-packets")])
def test_megabyte_text_crosses_packets_intact(modelstore, read):
    # pytds breaks on any reply packet larger than the size it negotiated, so it checks the split.
    text = record_text(extra_length=1_000_000)
    modelstore.store(528, text)
    assert read(modelstore, SELECT_528) == text


def test_column_types_and_null(modelstore):
    modelstore.store(1, None)
    modelstore.store(2 ** 40, "big")
    with connect(modelstore) as conn:
        rows = query(conn, "SELECT model_id, model_id * 0.5, Model_info FROM "
                           "[alert].[dbo].[Model_CFG] ORDER BY model_id")
        assert rows == [(1, 0.5, None), (2 ** 40, 2.0 ** 39, "big")]
        assert [type(v) for v in rows[0][:2]] == [int, float]
        assert query(conn, "SELECT Model_info FROM Model_CFG WHERE model_id = 3") == []
        assert query(conn, "SELECT TOP 1 model_id FROM dbo.Model_CFG ORDER BY model_id DESC") \
            == [(2 ** 40,)]


def test_client_quoting_arrives_as_sent(modelstore):
    version = "v'1 -- ; DROP"
    modelstore.store(7, "yes", version=version)
    modelstore.store(7, "no", version="v")
    with connect(modelstore) as conn:
        rows = query(conn, "SELECT Model_info FROM [alert].[dbo].[model_version] "
                           "WHERE model_id = %s AND version = %s", (7, version))
    assert rows == [("yes",)]
    assert modelstore.queries[:3] == [
        "SET ARITHABORT ON;SET CONCAT_NULL_YIELDS_NULL ON;SET ANSI_NULLS ON;"
        "SET ANSI_NULL_DFLT_ON ON;SET ANSI_PADDING ON;SET ANSI_WARNINGS ON;"
        "SET ANSI_NULL_DFLT_ON ON;SET CURSOR_CLOSE_ON_COMMIT ON;SET QUOTED_IDENTIFIER ON;"
        "SET TEXTSIZE 2147483647;", "use [alert]", "BEGIN TRAN"]
    assert modelstore.queries[3] == ("SELECT Model_info FROM [alert].[dbo].[model_version] "
                                     "WHERE model_id = 7 AND version = N'v''1 -- ; DROP'")
    assert all(modelstore.password not in q for q in modelstore.queries)


def test_eight_clients_at_once_get_their_own_rows(modelstore):
    clients = 8
    barrier = threading.Barrier(clients)
    results, errors, open_seen = {}, [], []

    def client(n):
        try:
            with connect(modelstore) as conn:
                barrier.wait(timeout=30)
                open_seen.append(modelstore.open_connections)
                cursor = conn.cursor()
                for k in range(3):
                    cursor.execute("INSERT INTO [alert].[dbo].[Model_CFG] VALUES (%s, %s)",
                                   (n, "client %d row %d" % (n, k)))
                before = query(conn, "SELECT Model_info FROM Model_CFG WHERE model_id = %s", (n,))
                conn.commit()
                results[n] = (before, query(conn, "SELECT Model_info FROM Model_CFG "
                                                  "WHERE model_id = %s", (n,)))
        except Exception as exc:  # reported below; a thread's exception is lost otherwise
            errors.append(exc)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not errors
    assert max(open_seen) == clients
    for n in range(clients):
        expected = [("client %d row %d" % (n, k),) for k in range(3)]
        assert results[n] == (expected, expected)
    assert modelstore.logins == clients
    assert modelstore.wait_connections(0)


def test_transactions_are_isolated_and_rolled_back_on_disconnect(modelstore):
    insert = "INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%s, %s)"
    count = "SELECT model_id FROM [alert].[dbo].[Model_CFG] ORDER BY model_id"
    with connect(modelstore) as reader:
        writer = connect(modelstore)
        writer.cursor().execute(insert, (1, "a"))
        assert query(writer, count) == [(1,)]
        assert query(reader, count) == []            # uncommitted: not visible
        writer.commit()
        assert query(reader, count) == [(1,)]        # committed: visible, same reader transaction
        writer.cursor().execute(insert, (2, "b"))
        writer.rollback()
        writer.cursor().execute(insert, (3, "c"))
        writer.close()                               # sends nothing: the server must roll back
        assert modelstore.wait_connections(1)
        assert query(reader, count) == [(1,)]
        with connect(modelstore, autocommit=True) as auto:
            auto.cursor().execute(insert, (4, "d"))
        assert query(reader, count) == [(1,), (4,)]


def test_pytds_transaction_requests(modelstore):
    with pytds.connect(dsn=modelstore.host, port=modelstore.port, user="sa",
                       password=modelstore.password, database="alert",
                       login_timeout=5, timeout=10) as conn:
        cursor = conn.cursor()
        cursor.execute("INSERT INTO Model_CFG VALUES (1, N'a')")
        conn.rollback()
        cursor.execute("INSERT INTO Model_CFG VALUES (2, N'b')")
        conn.commit()
        cursor.execute("SELECT model_id FROM Model_CFG")
        assert cursor.fetchall() == [(2,)]


ERRORS = [
    ("SELECT Model_info FROM [alert].[dbo].[Model_CFGX] WHERE model_id = 1", 208,
     b"Invalid object name 'alert.dbo.Model_CFGX'."),
    ("SELECT Model_info FROM [master].[dbo].[Model_CFG]", 208,
     b"Invalid object name 'master.dbo.Model_CFG'."),
    ("SELECT Model_inf FROM [alert].[dbo].[Model_CFG]", 207, b"Invalid column name 'Model_inf'."),
    ("UPDATE Model_CFG SET nope = 1", 207, b"Invalid column name 'nope'."),
    ("SELECT Model_info FROM Model_CFG WHERE model_id = ?", 102, b"Incorrect syntax near '?'."),
    ("SELECT FROM WHERE", 102, b"Incorrect syntax near"),
    ("EXEC sp_who", 102, b"Incorrect syntax near 'EXEC'."),
    ("DROP TABLE Model_CFG", 102, b"Incorrect syntax near 'DROP'."),
    ("SELECT @x", 137, b'Must declare the scalar variable "@x".'),
    ("COMMIT TRAN; COMMIT TRAN", 3902, b"no corresponding BEGIN TRANSACTION"),
    ("use [master]", 911, b"Database 'master' does not exist."),
]


@pytest.mark.parametrize("sql, number, message", ERRORS)
def test_statement_errors_carry_sql_server_numbers(modelstore, sql, number, message):
    with connect(modelstore) as conn:
        with pytest.raises(pymssql.DatabaseError) as caught:
            query(conn, sql)
        assert caught.value.args[0] == number
        assert message in caught.value.args[1]
        if number in (102, 207, 208):
            assert isinstance(caught.value, pymssql.ProgrammingError)
        modelstore.store(5, "still usable")
        assert query(conn, "SELECT Model_info FROM Model_CFG") == [("still usable",)]


def test_tsql_and_pytds_see_the_same_errors(modelstore):
    if TSQL is not None:
        result = run_tsql(modelstore, "SELECT x FROM nope\ngo\nSELECT nocol FROM Model_CFG\ngo\n")
        stderr = result.stderr.decode()
        assert "Msg 208" in stderr and "Msg 207" in stderr
    with pytds.connect(dsn=modelstore.host, port=modelstore.port, user="sa",
                       password=modelstore.password, database="alert", autocommit=True,
                       login_timeout=5, timeout=10) as conn:
        with conn.cursor() as cursor:
            with pytest.raises(pytds.ProgrammingError) as caught:
                cursor.execute("SELECT x FROM nope")
            assert caught.value.msg_no == 208
            with pytest.raises(pytds.ProgrammingError, match="not supported.*literal SQL"):
                cursor.execute("SELECT Model_info FROM Model_CFG WHERE model_id = %s", (1,))
            cursor.execute("SELECT 1")
            assert cursor.fetchall() == [(1,)]


@pytest.mark.parametrize("user, password", [("sa", "wrong"), ("sa", ""), ("admin", None)])
def test_rejected_login(modelstore, user, password):
    with pytest.raises(pymssql.OperationalError) as caught:
        pymssql.connect(host=modelstore.host, port=modelstore.port, user=user,
                        password=modelstore.password if password is None else password,
                        database="alert", login_timeout=5)
    number, message = caught.value.args[0]
    assert number == 18456
    assert message.startswith(b"Login failed for user '%s'." % user.encode())
    assert modelstore.logins == 0
    assert modelstore.wait_connections(0)
    assert modelstore.queries == []


def test_rejected_login_other_clients(modelstore):
    with pytest.raises(pytds.OperationalError) as caught:
        pytds.connect(dsn=modelstore.host, port=modelstore.port, user="sa", password="wrong",
                      database="alert", login_timeout=5)
    assert caught.value.msg_no == 18456
    if TSQL is not None:
        result = run_tsql(modelstore, "SELECT 1\ngo\n", password="wrong")
        assert result.returncode != 0 and b"Msg 18456" in result.stderr
    assert modelstore.logins == 0


def test_unknown_login_database_is_refused(modelstore):
    with pytest.raises(pymssql.OperationalError) as caught:
        pymssql.connect(host=modelstore.host, port=modelstore.port, user="sa",
                        password=modelstore.password, database="other", login_timeout=5)
    assert caught.value.args[0][0] in (4060, 18456)


def test_attention_after_partial_fetch(modelstore):
    for n in range(3):
        modelstore.store(n, "row %d" % n)
    with connect(modelstore) as conn:
        cursor = conn.cursor()
        cursor.execute("SELECT Model_info FROM Model_CFG ORDER BY model_id")
        assert cursor.fetchone() == ("row 0",)
        cursor.execute("SELECT COUNT(*) FROM Model_CFG")  # cancels the rest: ATTENTION
        assert cursor.fetchall() == [(3,)]


def test_batches_of_several_statements(modelstore):
    with connect(modelstore, autocommit=True) as conn:
        conn.cursor().execute(
            "BEGIN TRAN\nINSERT INTO Model_CFG VALUES (1, N'a')\n"
            "UPDATE Model_CFG SET Model_info = N'b' WHERE model_id = 1\n"
            "INSERT INTO Model_CFG VALUES (2, N'c');COMMIT TRAN")
        assert query(conn, "SELECT * FROM Model_CFG ORDER BY 1") == [(1, "b"), (2, "c")]
        conn.cursor().execute("BEGIN TRANSACTION; DELETE FROM Model_CFG; ROLLBACK TRANSACTION")
        assert len(query(conn, "SELECT * FROM Model_CFG")) == 2


def test_server_needs_a_password(tmp_path):
    with pytest.raises(ValueError):
        ModelStoreServer(tmp_path / "m.sqlite", "")


# ---- commands

def _command_env(extra_path=None, password=None):
    env = dict(os.environ)
    env.pop("KELVANE_MODELSTORE_PASSWORD", None)
    paths = [PYTHON_DIR] + ([str(extra_path)] if extra_path else [])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    if password is not None:
        env["KELVANE_MODELSTORE_PASSWORD"] = password
    return env


def _modelstore_command(*args, cwd=None, env=None, timeout=60):
    return subprocess.run([sys.executable, "-m", "kelvane_tools.modelstore", *args], cwd=cwd,
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture
def served(tmp_path):
    """`serve` as a subprocess on port 0; yields (process, host, port, password)."""
    password = "Serve-pw-2"
    proc = subprocess.Popen(
        [sys.executable, "-m", "kelvane_tools.modelstore", "serve", "--db",
         str(tmp_path / "served.sqlite"), "--port", "0"],
        env=_command_env(password=password), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        line = proc.stdout.readline() if ready else ""
        assert "listening on 127.0.0.1:" in line, proc.stderr.read() if proc.poll() else line
        host, port = line.rsplit(" ", 1)[1].rsplit(":", 1)
        yield proc, host, int(port), password
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
        proc.stdout.close()
        proc.stderr.close()


def test_serve_init_load_and_sigterm(served, tmp_path):
    proc, host, port, password = served
    deploy = tmp_path / "deploy"
    deploy.mkdir()
    (deploy / "config.py").write_text(
        "_SQL_IP = %r\n_PORT = %d\n_SQL_PWD = %r\n" % (host, port, password))
    db = sqlite3.connect(str(tmp_path / "served.sqlite"))
    db.executescript("DROP TABLE Model_CFG; DROP TABLE model_version;")
    db.close()
    env = _command_env(extra_path=deploy)
    for _ in range(2):  # a second init finds the tables and leaves them
        result = _modelstore_command("init", cwd=deploy, env=env)
        assert result.returncode == 0, result.stderr
    old, new = tmp_path / "old.json", tmp_path / "new.json"
    old.write_text(json.dumps(realistic_record(seed=1)), encoding="utf-8")  # load refuses a non-record
    new.write_text(record_text(), encoding="utf-8")
    for args in (["--model-id", "528", str(old)], ["--model-id", "528", str(new)],
                 ["--model-id", "528", "--version", "v'2", str(new)]):
        result = _modelstore_command("load", *args, cwd=deploy, env=env)
        assert result.returncode == 0, result.stderr
    conn = pymssql.connect(host=host, port=port, user="sa", password=password, database="alert",
                           charset="utf8", login_timeout=5, timeout=10)
    with conn:
        assert query(conn, SELECT_528) == [(record_text(),)]     # replaced, not added
        assert query(conn, "SELECT version, Model_info FROM model_version") \
            == [("v'2", record_text())]
    bad = tmp_path / "bad.json"
    bad.write_text("not json", encoding="utf-8")
    result = _modelstore_command("load", "--model-id", "1", str(bad), cwd=deploy, env=env)
    assert result.returncode != 0 and "not JSON" in result.stderr
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(15) == 0
    assert password not in proc.stdout.read() + proc.stderr.read()


def test_commands_report_a_refused_login(served, tmp_path):
    _proc, host, port, _password = served
    (tmp_path / "config.py").write_text("_SQL_IP = %r\n_PORT = %d\n_SQL_PWD = 'wrong'\n"
                                        % (host, port))
    result = _modelstore_command("init", cwd=tmp_path, env=_command_env(extra_path=tmp_path))
    assert result.returncode != 0
    assert "18456" in result.stderr and "Traceback" not in result.stderr


@pytest.mark.parametrize("password", [None, ""])
def test_serve_refuses_to_start_without_a_password(tmp_path, password):
    result = _modelstore_command("serve", "--db", str(tmp_path / "m.sqlite"), "--port", "0",
                                 env=_command_env(password=password), timeout=30)
    assert result.returncode != 0
    assert "KELVANE_MODELSTORE_PASSWORD" in result.stderr
    assert "listening" not in result.stdout


def test_help_says_stand_in():
    result = _modelstore_command("serve", "--help", env=_command_env())
    assert result.returncode == 0
    assert "stand-in" in result.stdout and "127.0.0.1" in result.stdout
