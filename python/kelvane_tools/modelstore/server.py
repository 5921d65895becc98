"""A model-store server for tests and demos: SQL Server's login and batches, SQLite behind."""
import hashlib
import hmac
import socket
import sqlite3
import threading
import time

from . import sql, tds

LOGIN_NAME = "sa"


class ModelStoreServer:
    """Serve database `alert` from a SQLite file to SQL Server clients (pymssql, tsql, pytds).

    Use as a context manager; it listens on `host`:`port` (port 0 picks a free one) in
    background threads of this process until the block ends.
    """

    def __init__(self, db_path, password, host="127.0.0.1", port=0, keep_queries=True):
        if not isinstance(password, str) or not password:
            raise ValueError("the model-store server needs a non-empty password")
        self.db_path = str(db_path)
        self.password = password
        self._password_digest = hashlib.sha256(password.encode("utf-8", "surrogatepass")).digest()
        # A long-running `serve` keeps no history: it would grow without bound.
        self._keep_queries = keep_queries
        self.host = host
        self.port = port
        self.queries = []
        self.logins = 0
        self._open = 0
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._clients = set()
        self._threads = set()
        self._listener = None
        self._accept_thread = None
        self._stopping = threading.Event()

    # -- life cycle

    def start(self):
        sql.prepare_database(self.db_path)
        family = socket.getaddrinfo(self.host, self.port, type=socket.SOCK_STREAM)[0][0]
        listener = socket.create_server((self.host, self.port), family=family)
        listener.settimeout(0.2)
        self._listener = listener
        self.host, self.port = listener.getsockname()[:2]
        self._accept_thread = threading.Thread(target=self._accept_loop, name="modelstore-accept",
                                               daemon=True)
        self._accept_thread.start()
        return self

    def stop(self, timeout=5.0):
        self._stopping.set()
        if self._accept_thread is not None:
            self._accept_thread.join(timeout)
        if self._listener is not None:
            self._listener.close()
        with self._lock:
            clients = list(self._clients)
            threads = list(self._threads)
        for client in clients:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + timeout
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def open_connections(self):
        with self._lock:
            return self._open

    def wait_connections(self, count=0, timeout=5.0):
        """Wait until `count` client connections are open; False if that took over `timeout` s."""
        deadline = time.monotonic() + timeout
        with self._idle:
            while self._open != count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._idle.wait(remaining)
            return True

    def store(self, model_id, text, version=None):
        """Write one record row straight into SQLite (committed at once)."""
        conn = sql.connect(self.db_path)
        try:
            if version is None:
                conn.execute("INSERT INTO Model_CFG (model_id, Model_info) VALUES (?, ?)",
                             (model_id, text))
            else:
                conn.execute("INSERT INTO model_version (model_id, version, Model_info) "
                             "VALUES (?, ?, ?)", (model_id, version, text))
        finally:
            conn.close()

    # -- connections

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                client, _addr = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                if self._stopping.is_set():
                    break
                continue
            client.settimeout(None)
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            thread = threading.Thread(target=self._serve, args=(client,), daemon=True,
                                      name="modelstore-client")
            with self._lock:
                self._open += 1
                self._clients.add(client)
                self._threads.add(thread)
            thread.start()

    def _serve(self, client):
        try:
            self._conversation(client)
        except (OSError, tds.ProtocolError, UnicodeDecodeError):
            pass
        finally:
            try:
                client.close()
            finally:
                with self._idle:
                    self._open -= 1
                    self._clients.discard(client)
                    self._threads.discard(threading.current_thread())
                    self._idle.notify_all()

    def _check_login(self, login):
        # Compare the password in constant time, and always, so a wrong user name takes as long.
        # Digests first, so the time taken does not tell the password's length either.
        given = hashlib.sha256(login.password.encode("utf-8", "surrogatepass")).digest()
        good_pwd = hmac.compare_digest(given, self._password_digest)
        return good_pwd and login.user.lower() == LOGIN_NAME

    def _conversation(self, client):
        packet_size = tds.DEFAULT_PACKET_SIZE

        def send(payload):
            client.sendall(tds.packets(payload, packet_size))

        while True:
            message = tds.read_message(client)
            if message is None:
                return
            kind, payload = message
            if kind == tds.PRELOGIN:
                tds.parse_prelogin(payload)
                send(tds.prelogin_reply())
                continue
            if kind != tds.LOGIN7:
                return  # TDS 5.0 and anything else before a login: not this server's protocol
            login = tds.parse_login7(payload)
            if not self._check_login(login):
                send(tds.error(18456, "Login failed for user '%s'." % login.user, severity=14)
                     + tds.done(tds.DONE_ERROR))
                return
            if login.database and login.database.lower() != sql.DATABASE:
                send(tds.error(4060, 'Cannot open database "%s" requested by the login. The login '
                               'failed.' % login.database, severity=11)
                     + tds.error(18456, "Login failed for user '%s'." % login.user, severity=14)
                     + tds.done(tds.DONE_ERROR))
                return
            size = login.packet_size or tds.DEFAULT_PACKET_SIZE
            size = min(max(size, tds.MIN_PACKET_SIZE), tds.MAX_PACKET_SIZE)
            send(tds.login_reply(sql.DATABASE, size))
            packet_size = size
            with self._lock:
                self.logins += 1
            break

        session = sql.Session(self.db_path)
        try:
            while True:
                message = tds.read_message(client)
                if message is None:
                    return
                kind, payload = message
                if kind == tds.SQL_BATCH:
                    try:
                        text = tds.parse_batch(payload)
                    except UnicodeDecodeError:
                        send(tds.error(102, "The batch is not valid UTF-16 text.", severity=15)
                             + tds.done(tds.DONE_ERROR))
                        continue
                    if self._keep_queries:
                        self.queries.append(text)
                    try:
                        reply = session.run_batch(text)
                    except Exception as exc:  # report a fault to the client; keep the session
                        reply = (tds.error(102, "The model-store server failed on this batch: "
                                           "%s: %s" % (type(exc).__name__, exc))
                                 + tds.done(tds.DONE_ERROR))
                    send(reply)
                elif kind == tds.ATTENTION:
                    # The reply went out whole already; the client waits for this acknowledgement.
                    send(tds.done(tds.DONE_ATTN))
                elif kind == tds.TRANS_MGR:
                    send(session.trans_mgr(*tds.parse_trans_mgr(payload)))
                elif kind == tds.RPC:
                    send(tds.error(102, "Remote procedure calls (parameterised statements sent "
                                   "as RPC) are not supported by the model-store server; send "
                                   "the statement as literal SQL.", severity=15)
                         + tds.done(tds.DONE_ERROR))
                else:
                    send(tds.error(102, "TDS request type 0x%02X is not supported by the "
                                   "model-store server." % kind, severity=15)
                         + tds.done(tds.DONE_ERROR))
        finally:
            try:
                session.close()  # rolls back whatever the client left uncommitted
            except sqlite3.Error:
                pass
