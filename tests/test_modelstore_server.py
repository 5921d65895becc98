"""The model-store server through real SQL Server clients: pymssql, tsql and pytds."""

import functools
import json
import os
import select
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import tracemalloc
from pathlib import Path

import pymssql
import pytds
import pytest

from fixtures_modelstore import PASSWORD
from kelvane_tools.modelstore import ModelStoreServer
from records import realistic_record

REPO = Path(__file__).resolve().parent.parent
PYTHON_DIR = str(REPO / "python")
TSQL = shutil.which("tsql")


def connect(server, password=None, **options):
    options.setdefault("login_timeout", 5)
    options.setdefault("timeout", 10)
    return pymssql.connect(
        host=server.host,
        port=server.port,
        user="sa",
        password=server.password if password is None else password,
        database="alert",
        charset="utf8",
        **options,
    )


def text(message):
    """A server message as text: pymssql gives bytes up to 2.5 and str from 2.6."""
    return message.decode() if isinstance(message, bytes) else message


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
    with pytds.connect(
        dsn=server.host,
        port=server.port,
        user="sa",
        password=server.password,
        database="alert",
        login_timeout=5,
        timeout=10,
        **options,
    ) as conn:
        with conn.cursor() as cursor:
            cursor.execute(sql)
            return cursor.fetchall()[0][0]


def run_tsql(server, script, password=None):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    # tsql is not built with the sanitizer runtime a sanitizer run preloads into the interpreter.
    for name in ("TDSVER", "FREETDSCONF", "TDSDUMP", "LD_PRELOAD"):
        env.pop(name, None)
    return subprocess.run(
        [
            TSQL,
            "-o",
            "fhq",
            "-H",
            server.host,
            "-p",
            str(server.port),
            "-U",
            "sa",
            "-P",
            server.password if password is None else password,
            "-D",
            "alert",
        ],
        input=script.encode("utf-8"),
        capture_output=True,
        timeout=60,
        env=env,
    )


def read_tsql(server, sql):
    result = run_tsql(server, sql + "\ngo\n")
    assert result.stderr.decode("utf-8", "replace").count("Msg ") == 0, result.stderr
    return result.stdout.decode("utf-8").rstrip("\n")


READERS = [
    pytest.param(read_pymssql, id="pymssql"),
    pytest.param(read_pytds, id="pytds"),
    pytest.param(
        read_tsql,
        id="tsql",
        marks=pytest.mark.skipif(TSQL is None, reason="tsql (freetds-bin) missing"),
    ),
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


@pytest.mark.parametrize(
    "read",
    [
        READERS[0],
        READERS[1],
        pytest.param(functools.partial(read_pytds, blocksize=512), id="pytds-512-byte-packets"),
    ],
)
def test_megabyte_text_crosses_packets_intact(modelstore, read):
    # pytds breaks on any reply packet larger than the size it negotiated, so it checks the split.
    text = record_text(extra_length=1_000_000)
    modelstore.store(528, text)
    assert read(modelstore, SELECT_528) == text


def test_column_types_and_null(modelstore):
    modelstore.store(1, None)
    modelstore.store(2**40, "big")
    with connect(modelstore) as conn:
        rows = query(
            conn,
            "SELECT model_id, model_id * 0.5, Model_info FROM "
            "[alert].[dbo].[Model_CFG] ORDER BY model_id",
        )
        assert rows == [(1, 0.5, None), (2**40, 2.0**39, "big")]
        assert [type(v) for v in rows[0][:2]] == [int, float]
        assert query(conn, "SELECT Model_info FROM Model_CFG WHERE model_id = 3") == []
        assert query(conn, "SELECT TOP 1 model_id FROM dbo.Model_CFG ORDER BY model_id DESC") == [
            (2**40,)
        ]


def test_client_quoting_arrives_as_sent(modelstore):
    version = "v'1 -- ; DROP"
    modelstore.store(7, "yes", version=version)
    modelstore.store(7, "no", version="v")
    with connect(modelstore) as conn:
        rows = query(
            conn,
            "SELECT Model_info FROM [alert].[dbo].[model_version] "
            "WHERE model_id = %s AND version = %s",
            (7, version),
        )
    assert rows == [("yes",)]
    # The set-up statements before it are the client release's own choice; the statement
    # itself must reach the store exactly as the client quoted it.
    assert (
        "SELECT Model_info FROM [alert].[dbo].[model_version] "
        "WHERE model_id = 7 AND version = N'v''1 -- ; DROP'"
    ) in modelstore.queries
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
                    cursor.execute(
                        "INSERT INTO [alert].[dbo].[Model_CFG] VALUES (%s, %s)",
                        (n, "client %d row %d" % (n, k)),
                    )
                before = query(conn, "SELECT Model_info FROM Model_CFG WHERE model_id = %s", (n,))
                conn.commit()
                results[n] = (
                    before,
                    query(conn, "SELECT Model_info FROM Model_CFG WHERE model_id = %s", (n,)),
                )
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
        assert query(reader, count) == []  # uncommitted: not visible
        writer.commit()
        assert query(reader, count) == [(1,)]  # committed: visible, same reader transaction
        writer.cursor().execute(insert, (2, "b"))
        writer.rollback()
        writer.cursor().execute(insert, (3, "c"))
        writer.close()  # sends nothing: the server must roll back
        assert modelstore.wait_connections(1)
        assert query(reader, count) == [(1,)]
        with connect(modelstore, autocommit=True) as auto:
            auto.cursor().execute(insert, (4, "d"))
        assert query(reader, count) == [(1,), (4,)]


def test_pytds_transaction_requests(modelstore):
    with pytds.connect(
        dsn=modelstore.host,
        port=modelstore.port,
        user="sa",
        password=modelstore.password,
        database="alert",
        login_timeout=5,
        timeout=10,
    ) as conn:
        cursor = conn.cursor()
        cursor.execute("INSERT INTO Model_CFG VALUES (1, N'a')")
        conn.rollback()
        cursor.execute("INSERT INTO Model_CFG VALUES (2, N'b')")
        conn.commit()
        cursor.execute("SELECT model_id FROM Model_CFG")
        assert cursor.fetchall() == [(2,)]


ERRORS = [
    (
        "SELECT Model_info FROM [alert].[dbo].[Model_CFGX] WHERE model_id = 1",
        208,
        "Invalid object name 'alert.dbo.Model_CFGX'.",
    ),
    (
        "SELECT Model_info FROM [master].[dbo].[Model_CFG]",
        208,
        "Invalid object name 'master.dbo.Model_CFG'.",
    ),
    ("SELECT Model_inf FROM [alert].[dbo].[Model_CFG]", 207, "Invalid column name 'Model_inf'."),
    ("UPDATE Model_CFG SET nope = 1", 207, "Invalid column name 'nope'."),
    ("SELECT Model_info FROM Model_CFG WHERE model_id = ?", 102, "Incorrect syntax near '?'."),
    ("SELECT FROM WHERE", 102, "Incorrect syntax near"),
    ("EXEC sp_who", 102, "Incorrect syntax near 'EXEC'."),
    ("DROP TABLE Model_CFG", 102, "Incorrect syntax near 'DROP'."),
    ("SELECT @x", 137, 'Must declare the scalar variable "@x".'),
    ("COMMIT TRAN; COMMIT TRAN", 3902, "no corresponding BEGIN TRANSACTION"),
    ("use [master]", 911, "Database 'master' does not exist."),
]


@pytest.mark.parametrize("sql, number, message", ERRORS)
def test_statement_errors_carry_sql_server_numbers(modelstore, sql, number, message):
    with connect(modelstore) as conn:
        with pytest.raises(pymssql.DatabaseError) as caught:
            query(conn, sql)
        assert caught.value.args[0] == number
        assert message in text(caught.value.args[1])
        if number in (102, 207, 208):
            assert isinstance(caught.value, pymssql.ProgrammingError)
        modelstore.store(5, "still usable")
        assert query(conn, "SELECT Model_info FROM Model_CFG") == [("still usable",)]


def test_tsql_and_pytds_see_the_same_errors(modelstore):
    if TSQL is not None:
        result = run_tsql(modelstore, "SELECT x FROM nope\ngo\nSELECT nocol FROM Model_CFG\ngo\n")
        stderr = result.stderr.decode()
        assert "Msg 208" in stderr and "Msg 207" in stderr
    with pytds.connect(
        dsn=modelstore.host,
        port=modelstore.port,
        user="sa",
        password=modelstore.password,
        database="alert",
        autocommit=True,
        login_timeout=5,
        timeout=10,
    ) as conn:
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
        pymssql.connect(
            host=modelstore.host,
            port=modelstore.port,
            user=user,
            password=modelstore.password if password is None else password,
            database="alert",
            login_timeout=5,
        )
    number, message = caught.value.args[0]
    assert number == 18456
    assert text(message).startswith("Login failed for user '%s'." % user)
    assert modelstore.logins == 0
    assert modelstore.wait_connections(0)
    assert modelstore.queries == []


def test_rejected_login_other_clients(modelstore):
    with pytest.raises(pytds.OperationalError) as caught:
        pytds.connect(
            dsn=modelstore.host,
            port=modelstore.port,
            user="sa",
            password="wrong",
            database="alert",
            login_timeout=5,
        )
    assert caught.value.msg_no == 18456
    if TSQL is not None:
        result = run_tsql(modelstore, "SELECT 1\ngo\n", password="wrong")
        assert result.returncode != 0 and b"Msg 18456" in result.stderr
    assert modelstore.logins == 0


def test_unknown_login_database_is_refused(modelstore):
    with pytest.raises(pymssql.OperationalError) as caught:
        pymssql.connect(
            host=modelstore.host,
            port=modelstore.port,
            user="sa",
            password=modelstore.password,
            database="other",
            login_timeout=5,
        )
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
            "INSERT INTO Model_CFG VALUES (2, N'c');COMMIT TRAN"
        )
        assert query(conn, "SELECT * FROM Model_CFG ORDER BY 1") == [(1, "b"), (2, "c")]
        conn.cursor().execute("BEGIN TRANSACTION; DELETE FROM Model_CFG; ROLLBACK TRANSACTION")
        assert len(query(conn, "SELECT * FROM Model_CFG")) == 2


def test_server_needs_a_password(tmp_path):
    with pytest.raises(ValueError):
        ModelStoreServer(tmp_path / "m.sqlite", "")


# ---- hostile clients (raw sockets)

PRELOGIN, LOGIN7, SQL_BATCH = 0x12, 0x10, 0x01


def packet(kind, body, last=True):
    return struct.pack(">BBHHBB", kind, 1 if last else 0, 8 + len(body), 0, 1, 0) + body


def send_message(sock, kind, payload, size=4096):
    room = size - 8
    parts = [payload[i : i + room] for i in range(0, len(payload), room)] or [b""]
    sock.sendall(b"".join(packet(kind, part, i == len(parts) - 1) for i, part in enumerate(parts)))


def _recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_reply(sock):
    """One server message's payload; None on EOF."""
    payload = b""
    while True:
        header = _recv_exact(sock, 8)
        if header is None:
            return None
        _kind, status, length = struct.unpack_from(">BBH", header)
        payload += _recv_exact(sock, length - 8)
        if status & 1:
            return payload


def errors(payload):
    """(number, text) of each ERROR token at the start of a reply."""
    found, pos = [], 0
    while pos < len(payload) and payload[pos] == 0xAA:
        length, number = struct.unpack_from("<Hi", payload, pos + 1)
        (chars,) = struct.unpack_from("<H", payload, pos + 9)
        found.append((number, payload[pos + 11 : pos + 11 + 2 * chars].decode("utf-16-le")))
        pos += 3 + length
    return found


def closed_within(sock, seconds):
    """True if the server closes the connection within `seconds`, whatever it sends first."""
    sock.settimeout(seconds)
    try:
        while sock.recv(65536):
            pass
    except socket.timeout:
        return False
    except ConnectionResetError:
        pass
    return True


def _scramble(raw):
    return bytes(((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5) for b in raw)


def login7(user="sa", password=PASSWORD, database="alert", user_raw=None, password_raw=None):
    """A LOGIN7 payload; a long field is placed last, where its 16-bit offset still fits."""
    fields = [
        "host".encode("utf-16-le"),
        user_raw or user.encode("utf-16-le"),
        _scramble(password_raw or password.encode("utf-16-le")),
        "hostile-test".encode("utf-16-le"),
        b"",
        b"",
        b"",
        b"",
        database.encode("utf-16-le"),
    ]
    offsets, data = [0] * len(fields), b""
    for index in sorted(range(len(fields)), key=lambda i: len(fields[i])):
        offsets[index] = 94 + len(data)
        data += fields[index]
    pairs = b"".join(struct.pack("<HH", offsets[i], len(raw) // 2) for i, raw in enumerate(fields))
    fixed = struct.pack("<IIIIII", 0, 0x74000004, 4096, 7, 0, 0) + bytes(12)
    payload = fixed + pairs + bytes(6) + bytes(12) + bytes(4) + data
    return struct.pack("<I", len(payload)) + payload[4:]


def raw_connect(server):
    return socket.create_connection((server.host, server.port), timeout=10)


def raw_login(server, login=None):
    """A connection past PRELOGIN with `login` sent; returns (socket, login reply)."""
    sock = raw_connect(server)
    send_message(sock, PRELOGIN, b"\xff")
    assert read_reply(sock) is not None
    send_message(sock, LOGIN7, login7() if login is None else login)
    return sock, read_reply(sock)


@pytest.fixture
def limited(tmp_path):
    """Start a server with the given limits (and password PASSWORD); stopped after the test."""
    servers = []

    def start(**limits):
        servers.append(
            ModelStoreServer(tmp_path / ("m%d.sqlite" % len(servers)), PASSWORD, **limits).start()
        )
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


def test_prelogin_without_end_of_message_is_capped(limited):
    server = limited(max_login_bytes=8192)
    with raw_connect(server) as sock:
        try:
            for _ in range(64):  # 256 KB, none of it ending the message
                sock.sendall(packet(PRELOGIN, bytes(4088), last=False))
        except OSError:
            pass  # refused and closed while still sending
        assert [n for n, _ in errors(read_reply(sock))] == [17832]
        assert closed_within(sock, 10)
    assert server.wait_connections(0)
    assert read_pymssql(server, "SELECT 1") == 1


@pytest.mark.parametrize(
    "stage, data",
    [
        ("prelogin", b"\x12\x01"),  # half a header
        ("prelogin", packet(PRELOGIN, b"\xff" * 100)[:60]),  # half a packet
        ("prelogin", b""),  # connected, silent
        ("session", packet(SQL_BATCH, "SELECT 1".encode("utf-16-le"))[:10]),
        ("session", b""),
    ],
    ids=["half-header", "half-packet", "silent", "half-batch", "idle"],
)
def test_stalled_clients_are_dropped(limited, stage, data):
    server = limited(login_timeout=0.5, idle_timeout=0.5)
    if stage == "prelogin":
        sock = raw_connect(server)
    else:
        sock, reply = raw_login(server)
        assert errors(reply) == []
    with sock:
        sock.sendall(data)
        assert closed_within(sock, 10)
    assert server.wait_connections(0)


def test_connections_over_the_cap_are_refused_clearly(limited):
    server = limited(max_connections=2)
    held = [raw_connect(server) for _ in range(2)]
    try:
        assert server.wait_connections(2)
        with pytest.raises(pymssql.OperationalError) as caught:
            connect(server)
        assert caught.value.args[0][0] == 17809
        held.pop().close()
        assert server.wait_connections(1)
        assert read_pymssql(server, "SELECT 1") == 1
    finally:
        for sock in held:
            sock.close()


@pytest.mark.parametrize(
    "fields, max_login_bytes, numbers",
    [
        ({"user": "u" * 40000}, None, [18456]),  # past the pre-login cap
        ({"user": "u" * 40000}, 1 << 20, [18456]),  # within it: the message is cut
        ({"database": "d" * 40000}, 1 << 20, [4060, 18456]),
    ],
)
def test_huge_login_names_fail_the_login(limited, fields, max_login_bytes, numbers):
    server = limited(**({"max_login_bytes": max_login_bytes} if max_login_bytes else {}))
    sock, reply = raw_login(server, login7(**fields))
    with sock:
        found = errors(reply)
        assert [n for n, _ in found] == numbers
        assert all(len(text) < 300 for _, text in found)
        assert closed_within(sock, 10)
    assert server.logins == 0


@pytest.mark.parametrize("surrogate", [b"\x00\xd8", b"\x00\xdc"], ids=["high", "low"])
def test_invalid_utf16_password_is_refused(tmp_path, surrogate):
    # Decoded leniently, a lone surrogate becomes U+FFFD and matches this password.
    raw = "pw".encode("utf-16-le") + surrogate + "1".encode("utf-16-le")
    with ModelStoreServer(tmp_path / "m.sqlite", "pw\ufffd1") as server:
        sock, reply = raw_login(server, login7(password_raw=raw))
        sock.close()
        assert [n for n, _ in errors(reply)] == [18456]
        sock, reply = raw_login(server, login7(password="pw\ufffd1"))
        sock.close()
        assert errors(reply) == [] and server.logins == 1


def test_repeated_failed_logins_are_slowed_down(limited):
    server = limited(failed_login_delay=0.1)
    attempts = 0
    end = time.monotonic() + 1.0
    while time.monotonic() < end and attempts < 1000:
        with pytest.raises(pymssql.OperationalError) as caught:
            connect(server, password="wrong")
        assert caught.value.args[0][0] == 18456
        attempts += 1
    # 3 at once, then 0.1, 0.2, 0.4 s apart, and one begun in time: at most 7.
    assert attempts <= 8
    assert read_pymssql(server, "SELECT 1") == 1  # the right password still gets in


@pytest.mark.parametrize(
    "sql_text, limits, number",
    [
        (
            "INSERT INTO Model_CFG VALUES (1, N'%s')" % ("x" * 600_000),
            {"max_batch_bytes": 1 << 20},
            701,
        ),
        ("SELECT 1 WHERE 1 IN (" + "1," * 3000 + "1)", {"max_batch_tokens": 1000}, 8623),
    ],
)
def test_batches_past_the_caps_get_an_error_and_the_session_goes_on(
    limited, sql_text, limits, number
):
    server = limited(**limits)
    with connect(server) as conn:
        with pytest.raises(pymssql.DatabaseError) as caught:
            query(conn, sql_text)
        assert caught.value.args[0] == number
        assert query(conn, "SELECT COUNT(*) FROM Model_CFG") == [(0,)]
    assert read_pymssql(server, "SELECT 1") == 1


@pytest.mark.parametrize("body", ["x" * 2_000_000, "''x" * 700_000])
def test_a_long_literal_costs_memory_in_proportion(tmp_path, body):
    from kelvane_tools.modelstore import sql

    path = str(tmp_path / "m.sqlite")
    sql.prepare_database(path)
    session = sql.Session(path)
    text = "INSERT INTO Model_CFG VALUES (1, N'%s')" % body
    tracemalloc.start()
    try:
        session.run_batch(text)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
        session.close()
    assert peak < 8 * len(text)  # a backtracking frame per character costs over 100 times


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="descriptor limits via /proc")
def test_accept_backs_off_when_descriptors_run_out(tmp_path):
    code = (
        "import os, resource, sys\n"
        "from kelvane_tools.modelstore import ModelStoreServer\n"
        "with ModelStoreServer(sys.argv[1], sys.argv[2], max_connections=500) as s:\n"
        "    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
        "    resource.setrlimit(resource.RLIMIT_NOFILE,\n"
        "                       (len(os.listdir('/proc/self/fd')) + 4, hard))\n"
        "    print(s.port, flush=True)\n"
        "    sys.stdin.read()\n"
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", code, str(tmp_path / "m.sqlite"), PASSWORD],
        env=_command_env(),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    held = []
    try:
        port = int(proc.stdout.readline())
        held = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(20)]
        time.sleep(0.5)  # the server has taken what it can; the rest wait in the backlog

        def cpu_seconds():
            fields = Path("/proc/%d/stat" % proc.pid).read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        before = cpu_seconds()
        time.sleep(1.0)
        assert cpu_seconds() - before < 0.5  # a spinning accept loop takes the whole second
        for sock in held:
            sock.close()
        held = []
        conn = pymssql.connect(
            host="127.0.0.1",
            port=port,
            user="sa",
            password=PASSWORD,
            database="alert",
            login_timeout=10,
            timeout=10,
        )
        with conn:
            assert query(conn, "SELECT 1") == [(1,)]
    finally:
        for sock in held:
            sock.close()
        proc.stdin.close()
        proc.wait(15)
        proc.stdout.close()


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
    return subprocess.run(
        [sys.executable, "-m", "kelvane_tools.modelstore", *args],
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def served(tmp_path):
    """`serve` as a subprocess on port 0; yields (process, host, port, password)."""
    password = "Serve-pw-2"
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "kelvane_tools.modelstore",
            "serve",
            "--db",
            str(tmp_path / "served.sqlite"),
            "--port",
            "0",
        ],
        env=_command_env(password=password),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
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
        "_SQL_IP = %r\n_PORT = %d\n_SQL_PWD = %r\n" % (host, port, password)
    )
    db = sqlite3.connect(str(tmp_path / "served.sqlite"))
    db.executescript("DROP TABLE Model_CFG; DROP TABLE model_version;")
    db.close()
    env = _command_env(extra_path=deploy)
    for _ in range(2):  # a second init finds the tables and leaves them
        result = _modelstore_command("init", cwd=deploy, env=env)
        assert result.returncode == 0, result.stderr
    old, new = tmp_path / "old.json", tmp_path / "new.json"
    old.write_text(
        json.dumps(realistic_record(seed=1)), encoding="utf-8"
    )  # load refuses a non-record
    new.write_text(record_text(), encoding="utf-8")
    for args in (
        ["--model-id", "528", str(old)],
        ["--model-id", "528", str(new)],
        ["--model-id", "528", "--version", "v'2", str(new)],
    ):
        result = _modelstore_command("load", *args, cwd=deploy, env=env)
        assert result.returncode == 0, result.stderr
    conn = pymssql.connect(
        host=host,
        port=port,
        user="sa",
        password=password,
        database="alert",
        charset="utf8",
        login_timeout=5,
        timeout=10,
    )
    with conn:
        assert query(conn, SELECT_528) == [(record_text(),)]  # replaced, not added
        assert query(conn, "SELECT version, Model_info FROM model_version") == [
            ("v'2", record_text())
        ]
    bad = tmp_path / "bad.json"
    bad.write_text("not json", encoding="utf-8")
    result = _modelstore_command("load", "--model-id", "1", str(bad), cwd=deploy, env=env)
    assert result.returncode != 0 and "not JSON" in result.stderr
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(15) == 0
    assert password not in proc.stdout.read() + proc.stderr.read()


def test_commands_report_a_refused_login(served, tmp_path):
    _proc, host, port, _password = served
    (tmp_path / "config.py").write_text(
        "_SQL_IP = %r\n_PORT = %d\n_SQL_PWD = 'wrong'\n" % (host, port)
    )
    result = _modelstore_command("init", cwd=tmp_path, env=_command_env(extra_path=tmp_path))
    assert result.returncode != 0
    assert "18456" in result.stderr and "Traceback" not in result.stderr


@pytest.mark.parametrize("password", [None, ""])
def test_serve_refuses_to_start_without_a_password(tmp_path, password):
    result = _modelstore_command(
        "serve",
        "--db",
        str(tmp_path / "m.sqlite"),
        "--port",
        "0",
        env=_command_env(password=password),
        timeout=30,
    )
    assert result.returncode != 0
    assert "KELVANE_MODELSTORE_PASSWORD" in result.stderr
    assert "listening" not in result.stdout


def test_help_says_stand_in():
    result = _modelstore_command("serve", "--help", env=_command_env())
    assert result.returncode == 0
    assert "stand-in" in result.stdout and "127.0.0.1" in result.stdout
    assert "--max-connections N" in result.stdout and "(default 64)" in result.stdout


# ---- one address among many


def _from(server, address):
    """A raw connection to `server` from the loopback address `address`."""
    return socket.create_connection(
        (server.host, server.port), timeout=10, source_address=(address, 0)
    )


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs all of 127.0.0.0/8")
def test_one_address_cannot_hold_every_slot(limited):
    server = limited(max_connections=4)
    fragment = packet(PRELOGIN, b"\xff")[:3]
    held = []
    try:
        for _ in range(3):  # the address's share of the sessions: all but a quarter
            held.append(_from(server, "127.0.0.2"))
            held[-1].sendall(fragment)
        assert server.wait_connections(3)
        with _from(server, "127.0.0.2") as sock:  # one more from there is refused at its login
            send_message(sock, PRELOGIN, b"\xff")
            assert read_reply(sock) is not None
            send_message(sock, LOGIN7, login7())
            [(number, text)] = errors(read_reply(sock))
            assert number == 17809 and "this address already holds its share" in text
        assert server.wait_connections(3)
        for _ in range(6 + 2):  # its share of the refusals, held; past it, closed at once
            held.append(_from(server, "127.0.0.2"))
            held[-1].sendall(fragment)
        assert [closed_within(sock, 2) for sock in held[-2:]] == [True, True]
        assert server.wait_connections(3 + 6)
        assert read_pymssql(server, "SELECT 1") == 1  # from 127.0.0.1
        assert server.logins == 1
    finally:
        for sock in held:
            sock.close()


def _seconds(work):
    started = time.monotonic()
    work()
    return time.monotonic() - started


def _guess(server):
    """A failed login from another program at the client's address (its own host and name)."""
    sock, reply = raw_login(server, login7(password="guess"))
    sock.close()
    assert [n for n, _ in errors(reply)] == [18456]


def test_a_good_login_forgives_only_its_own_failures(limited):
    guessed = limited(failed_login_delay=1.0)
    for _ in range(3):  # free
        _guess(guessed)
    assert read_pymssql(guessed, "SELECT 1") == 1  # the right password gets in, after its turn
    assert _seconds(lambda: _guess(guessed)) > 0.5  # and the guesses still wait for theirs

    mistyped = limited(failed_login_delay=1.0)
    for _ in range(3):
        with pytest.raises(pymssql.OperationalError):
            connect(mistyped, password="wrong")
    assert read_pymssql(mistyped, "SELECT 1") == 1
    assert _seconds(lambda: read_pymssql(mistyped, "SELECT 1")) < 0.5  # its own: forgiven
