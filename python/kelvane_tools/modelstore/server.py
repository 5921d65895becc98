"""A model-store server for tests and demos: SQL Server's login and batches, SQLite behind."""

import hashlib
import hmac
import os
import socket
import socketserver
import sqlite3
import threading
import time
from typing import Optional, Union

from ..constants import DATABASE, LOGIN
from ..serving import Server
from . import sql, tds

# SQL Server's names (sysname) hold at most 128 characters; longer ones are shown cut.
NAME_CHARS = 128
QUERY_LOG = 1000

MAX_CONNECTIONS = 64
LOGIN_TIMEOUT = 30.0
IDLE_TIMEOUT = 300.0
MAX_LOGIN_BYTES = 4 * tds.DEFAULT_PACKET_SIZE
MAX_BATCH_BYTES = 32 << 20
FAILED_LOGIN_DELAY = 0.5

# Connections over the cap still get a clear refusal, up to this many at once.
REFUSALS = 8
FREE_FAILURES = 3  # failed logins in a row that a peer gets without waiting
FORGET_FAILURES = 600.0  # seconds without a failure after which a peer starts afresh
PEERS = 4096  # peers whose failures are remembered
KEYS = 16  # logins (user, client host, program) told apart per peer
LINGER = 1.0  # seconds to drain a refused client, so it reads the error


class ModelStoreServer(Server):
    """Serve database `alert` from a SQLite file to SQL Server clients (pymssql, tsql, pytds).

    Use as a context manager, or start() and stop(); it listens on `host`:`port` (port 0
    picks a free one) in background threads of this process until stopped.

    What a client can hold is bounded; the limits, with their defaults:

    - `max_connections` (64): connections served at once. Up to 8 more are answered with
      error 17809 at their login and closed; any beyond that are closed at once. One peer
      address gets all but a quarter of either (48 and 6), so a client that opens connections
      and sends nothing cannot keep every other address out.
    - `login_timeout` (30 s): time from connecting to a completed login.
    - `idle_timeout` (300 s): time a logged-in client may stay silent, and time any one
      message or reply may take on the wire.
    - `max_login_bytes` (16384): the largest message before login; a larger one is refused
      (18456 for a login, 17832 otherwise) and the connection closed.
    - `max_batch_bytes` (32 MiB): the largest message after login; a larger one is skipped
      unread and answered with error 701, and the session goes on.
    - `max_batch_tokens` (100000): the most words and symbols in one batch (error 8623).
    - `failed_login_delay` (0.5 s): after 3 failed logins in a row from one address, its
      next login is checked no sooner than this long after the previous one, doubling with
      each further failure up to 16 times as long. A successful login forgives only the
      failures of logins naming the same user, client host and program, not those of another
      program at that address.

    `queries` keeps the last 1000 batches' SQL text when `keep_queries` is true.
    """

    # Given from the start, and the bound address once started.
    host: str
    port: int

    def __init__(
        self,
        db_path,
        password,
        host="127.0.0.1",
        port=0,
        keep_queries=True,
        max_connections=MAX_CONNECTIONS,
        login_timeout=LOGIN_TIMEOUT,
        idle_timeout=IDLE_TIMEOUT,
        max_login_bytes=MAX_LOGIN_BYTES,
        max_batch_bytes=MAX_BATCH_BYTES,
        max_batch_tokens=sql.MAX_TOKENS,
        failed_login_delay=FAILED_LOGIN_DELAY,
    ):
        if not isinstance(password, str) or not password:
            raise ValueError("the model-store server needs a non-empty password")
        limits = {
            "max_connections": max_connections,
            "login_timeout": login_timeout,
            "idle_timeout": idle_timeout,
            "max_login_bytes": max_login_bytes,
            "max_batch_bytes": max_batch_bytes,
            "max_batch_tokens": max_batch_tokens,
        }
        for name, value in limits.items():
            if not 0 < value < float("inf"):
                raise ValueError("%s must be positive and finite, not %r" % (name, value))
        if not 0 <= failed_login_delay < float("inf"):
            raise ValueError(
                "failed_login_delay must be 0 or more and finite, not %r" % (failed_login_delay,)
            )
        self.db_path = str(db_path)
        self.password = password
        self._password_digest = hashlib.sha256(password.encode("utf-8", "surrogatepass")).digest()
        # A long-running `serve` keeps no history: it would grow without bound.
        self._keep_queries = keep_queries
        self.host = host
        self.port = port
        self.max_connections = max_connections
        self.login_timeout = login_timeout
        self.idle_timeout = idle_timeout
        self.max_login_bytes = max_login_bytes
        self.max_batch_bytes = max_batch_bytes
        self.max_batch_tokens = max_batch_tokens
        self.queries = []
        self.logins = 0
        self._open = 0
        self._sessions = 0
        self._held = {}  # peer address -> [connections served, connections being refused]
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._clients = set()
        self._threads = set()
        self._listener: Optional[_Listener] = None
        self._serve_thread: Optional[threading.Thread] = None
        self._stopping = threading.Event()
        self._throttle = _LoginThrottle(failed_login_delay, self._stopping)

    # -- life cycle

    def start(self):
        sql.prepare_database(self.db_path)
        family = socket.getaddrinfo(self.host, self.port, type=socket.SOCK_STREAM)[0][0]
        self._listener = _Listener(self, (self.host, self.port), family)
        self.host, self.port = self._listener.server_address[:2]
        self._serve_thread = threading.Thread(
            target=self._listener.serve_forever,
            kwargs={"poll_interval": 0.1},
            name="modelstore-accept",
            daemon=True,
        )
        self._serve_thread.start()
        return self

    def stop(self, timeout=5.0):
        self._stopping.set()
        if self._serve_thread is not None and self._serve_thread.is_alive():
            assert self._listener is not None  # the thread serves it
            self._listener.shutdown()
        if self._listener is not None:
            self._listener.server_close()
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
                conn.execute(
                    "INSERT INTO Model_CFG (model_id, Model_info) VALUES (?, ?)", (model_id, text)
                )
            else:
                conn.execute(
                    "INSERT INTO model_version (model_id, version, Model_info) VALUES (?, ?, ?)",
                    (model_id, version, text),
                )
        finally:
            conn.close()

    # -- connections

    def _admit(self, client, peer):
        """True to serve a new connection, None to close it at once, else the text to refuse
        it with at its login."""
        with self._lock:
            if self._stopping.is_set():
                return None
            held = self._held.setdefault(peer, [0, 0])
            if self._sessions >= self.max_connections:
                refusal = (
                    "Could not connect because the maximum number of '%d' user "
                    "connections has already been reached." % self.max_connections
                )
            elif held[0] >= _share(self.max_connections):
                refusal = (
                    "Could not connect because this address already holds its share "
                    "of '%d' of the '%d' user connections."
                    % (_share(self.max_connections), self.max_connections)
                )
            else:
                refusal = None
            if refusal is not None and (
                self._open - self._sessions >= REFUSALS or held[1] >= _share(REFUSALS)
            ):
                if held == [0, 0]:
                    del self._held[peer]
                return None
            self._open += 1
            self._sessions += refusal is None
            held[0 if refusal is None else 1] += 1
            self._clients.add(client)
            self._idle.notify_all()  # wait_connections also waits for connections to open
            return refusal or True

    def _release(self, client, peer, serve):
        """Gives back what _admit took (the caller holds self._idle)."""
        self._open -= 1
        self._sessions -= serve
        held = self._held[peer]
        held[1 - serve] -= 1
        if held == [0, 0]:
            del self._held[peer]
        self._clients.discard(client)
        self._idle.notify_all()

    def _start_thread(self, client, address, admitted):
        serve = admitted is True
        refusal = None if serve else admitted
        thread = threading.Thread(
            target=self._serve,
            args=(client, address, serve, refusal),
            daemon=True,
            name="modelstore-client",
        )
        with self._lock:
            self._threads.add(thread)
        try:
            thread.start()
        except BaseException:
            with self._idle:
                self._threads.discard(thread)
                self._release(client, address[0], serve)
            raise

    def _serve(self, client, address, serve, refusal):
        try:
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if serve:
                self._conversation(client, address[0])
            else:
                self._refuse(client, refusal)
        except (OSError, tds.ProtocolError):
            pass  # the client went away, stalled or spoke something else: drop it
        finally:
            try:
                client.close()
            finally:
                with self._idle:
                    self._threads.discard(threading.current_thread())
                    self._release(client, address[0], serve)

    def _send(self, client, payload, packet_size=tds.DEFAULT_PACKET_SIZE):
        # sendall's timeout bounds the whole reply: a client that stops reading is dropped.
        client.settimeout(self.idle_timeout)
        client.sendall(tds.packets(payload, packet_size))

    def _send_and_close(self, client, payload):
        """Send a final message, then read and drop what the client still sends for a moment:
        closing with unread input would reset the connection and lose the message."""
        self._send(client, payload)
        client.shutdown(socket.SHUT_WR)
        tds.drain(client, time.monotonic() + LINGER)

    def _prelogin(self, client, deadline):
        """Answer PRELOGIN messages until the LOGIN7 message; its payload, or None to close."""
        while True:
            try:
                message = tds.read_message(client, self.max_login_bytes, deadline)
            except tds.MessageTooLarge as exc:
                if exc.msg_type == tds.LOGIN7:
                    text = (
                        "Login failed: the login packet is larger than %d bytes."
                        % self.max_login_bytes
                    )
                    self._send_and_close(client, _login_failed(text))
                else:
                    self._send_and_close(
                        client,
                        tds.error(
                            17832,
                            "The login packet used to open the connection is larger than "
                            "%d bytes; the connection has been closed." % self.max_login_bytes,
                            severity=20,
                        )
                        + tds.done(tds.DONE_ERROR),
                    )
                return None
            if message is None:
                return None
            kind, payload = message
            if kind == tds.PRELOGIN:
                tds.parse_prelogin(payload)
                self._send(client, tds.prelogin_reply())
                continue
            if kind != tds.LOGIN7:
                return None  # TDS 5.0 and anything else before a login: not this protocol
            return payload

    def _refuse(self, client, refusal):
        payload = self._prelogin(client, time.monotonic() + self.login_timeout)
        if payload is not None:
            self._send_and_close(
                client,
                tds.error(17809, refusal + " The connection has been closed.", severity=20)
                + tds.done(tds.DONE_ERROR),
            )

    def _check_login(self, login):
        # Compare the password in constant time, and always, so a wrong user name takes as long.
        # Digests first, so the time taken does not tell the password's length either.
        given = hashlib.sha256(login.password.encode("utf-8", "surrogatepass")).digest()
        good_pwd = hmac.compare_digest(given, self._password_digest)
        return good_pwd and login.user.lower() == LOGIN

    def _login(self, client, peer, payload, deadline):
        """Check a LOGIN7 message and answer it; the packet size to use, or None if refused."""
        if not self._throttle.wait_turn(peer, deadline):
            self._send(
                client,
                _login_failed(
                    "Login failed: too many failed logins from this address; try again later."
                ),
            )
            return None
        try:
            login = tds.parse_login7(payload)
        except tds.ProtocolError as exc:
            self._throttle.failed(peer, None)
            self._send(client, _login_failed("Login failed: %s." % exc))
            return None
        user = _shown(login.user)
        key = _login_key(login)
        if not self._check_login(login):
            self._throttle.failed(peer, key)
            self._send(client, _login_failed("Login failed for user '%s'." % user))
            return None
        self._throttle.succeeded(peer, key)
        if login.database and login.database.lower() != DATABASE:
            self._send(
                client,
                tds.error(
                    4060,
                    'Cannot open database "%s" requested by the login. The login failed.'
                    % _shown(login.database),
                    severity=11,
                )
                + _login_failed("Login failed for user '%s'." % user),
            )
            return None
        size = login.packet_size or tds.DEFAULT_PACKET_SIZE
        size = min(max(size, tds.MIN_PACKET_SIZE), tds.MAX_PACKET_SIZE)
        with self._lock:
            self.logins += 1  # before the reply, so a client that sees it sees the count too
        self._send(client, tds.login_reply(DATABASE, size))
        return size

    def _conversation(self, client, peer):
        packet_size = self._log_in(client, peer)
        if packet_size is not None:
            self._batches(client, packet_size)

    def _log_in(self, client, peer):
        """PRELOGIN and LOGIN7 within the login timeout; the packet size, or None to close."""
        deadline = time.monotonic() + self.login_timeout
        payload = self._prelogin(client, deadline)
        if payload is None:
            return None
        return self._login(client, peer, payload, deadline)

    def _batches(self, client, packet_size):
        """Answer the logged-in client's messages, one at a time, until it goes."""
        session = sql.Session(self.db_path, self.max_batch_tokens)
        try:
            while True:
                reply = self._answer(client, session)
                if reply is None:
                    return
                self._send(client, reply, packet_size)
        finally:
            try:
                session.close()  # rolls back whatever the client left uncommitted
            except sqlite3.Error:
                pass

    def _answer(self, client, session):
        """Read the next message and make its reply; None once the client has gone."""
        try:
            message = tds.read_message(
                client,
                self.max_batch_bytes,
                time.monotonic() + self.idle_timeout,
                message_time=self.idle_timeout,
            )
        except tds.MessageTooLarge as exc:
            tds.skip_message(client, exc, time.monotonic() + self.idle_timeout)
            return tds.error(
                701,
                "The request is larger than the %d bytes the model-store "
                "server takes; it was not run." % self.max_batch_bytes,
                severity=17,
            ) + tds.done(tds.DONE_ERROR)
        if message is None:
            return None
        kind, payload = message
        message = None
        if kind == tds.SQL_BATCH:
            try:
                text = tds.parse_batch(payload)
            except UnicodeDecodeError:
                return tds.error(
                    102, "The batch is not valid UTF-16 text.", severity=15
                ) + tds.done(tds.DONE_ERROR)
            payload = None  # the text is all the batch needs from here on
            return self._run_batch(session, text)
        if kind == tds.ATTENTION:
            # The reply went out whole already; the client waits for this acknowledgement.
            return tds.done(tds.DONE_ATTN)
        if kind == tds.TRANS_MGR:
            return session.trans_mgr(*tds.parse_trans_mgr(payload))
        if kind == tds.RPC:
            return tds.error(
                102,
                "Remote procedure calls (parameterised statements sent as "
                "RPC) are not supported by the model-store server; send the "
                "statement as literal SQL.",
                severity=15,
            ) + tds.done(tds.DONE_ERROR)
        return tds.error(
            102,
            "TDS request type 0x%02X is not supported by the model-store server." % kind,
            severity=15,
        ) + tds.done(tds.DONE_ERROR)

    def _run_batch(self, session, text):
        self._log(text)
        try:
            return session.run_batch(text)
        except Exception as exc:  # report a fault to the client; keep the session
            return tds.error(
                102,
                "The model-store server failed on this batch: %s: %s" % (type(exc).__name__, exc),
            ) + tds.done(tds.DONE_ERROR)

    def _log(self, text):
        if not self._keep_queries:
            return
        with self._lock:
            self.queries.append(text)
            if len(self.queries) > 2 * QUERY_LOG:
                del self.queries[:-QUERY_LOG]


def _login_key(login):
    """What tells one program's logins from another's at the same address, as a small digest:
    the names may be long, and the throttle keeps keys for thousands of addresses."""
    names = "\0".join((login.user.lower(), login.host, login.app))
    return hashlib.blake2b(names.encode("utf-8", "surrogatepass"), digest_size=16).digest()


def _share(slots):
    """The slots of a kind that one peer address may hold: all but a quarter."""
    return slots - slots // 4


def _shown(name):
    return name if len(name) <= NAME_CHARS else name[:NAME_CHARS] + "..."


def _login_failed(text):
    return tds.error(18456, text, severity=14) + tds.done(tds.DONE_ERROR)


class _Listener(socketserver.TCPServer):
    """The listening socket and accept loop; each admitted connection gets its own thread."""

    server_address: Union[tuple[str, int], tuple[str, int, int, int]]  # IPv4 or IPv6

    # Windows' SO_REUSEADDR lets another program take over the port.
    allow_reuse_address = os.name != "nt"
    request_queue_size = 128

    def __init__(self, owner, address, family):
        self.address_family = family
        self._owner = owner
        self._backoff = 0.0
        # No handler class: process_request hands each connection to the owner.
        super().__init__(address, None)  # type: ignore[arg-type]

    def get_request(self):
        try:
            pair = super().get_request()
        except OSError:
            # Out of descriptors (EMFILE) the pending connection stays queued and the
            # listener stays readable: without a pause the loop would spin on it.
            self._backoff = min(max(2 * self._backoff, 0.01), 1.0)
            self._owner._stopping.wait(self._backoff)
            raise
        self._backoff = 0.0
        return pair

    def process_request(self, request, client_address):
        # Admission comes before a thread is spent on the connection.
        admitted = self._owner._admit(request, client_address[0])
        if admitted is None:
            self.shutdown_request(request)
            return
        self._owner._start_thread(request, client_address, admitted)


class _LoginThrottle:
    """Spaces out the login checks of an address that keeps failing, so guessing stays slow.

    Checks wait for their turn before the password is looked at, so a peer running many
    attempts in parallel gains nothing, and a right password is no faster to find. Failures
    are counted per address and remembered per login key (user, client host, program): a
    successful login takes back only its own key's failures, so a program that logs in
    rightly does not wipe out the count of another guessing from the same address.
    """

    def __init__(self, delay, stopping):
        self._delay = delay
        self._stopping = stopping
        self._lock = threading.Lock()
        # address -> [failures in a row, next check not before, last failure, {key: failures}]
        self._peers = {}

    def _entry(self, peer, now):
        entry = self._peers.get(peer)
        if entry is not None and now - entry[2] > FORGET_FAILURES:
            del self._peers[peer]
            entry = None
        return entry

    def _interval(self, failures):
        return self._delay * 2 ** min(failures - FREE_FAILURES, 4)

    def wait_turn(self, peer, deadline):
        """Wait for this peer's next check; False if its turn comes after deadline."""
        if not self._delay:
            return True
        with self._lock:
            now = time.monotonic()
            entry = self._entry(peer, now)
            if entry is None or entry[0] < FREE_FAILURES:
                return True
            turn = max(now, entry[1])
            if turn > deadline:
                return False
            entry[1] = turn + self._interval(entry[0])
        return not self._stopping.wait(turn - now)

    def failed(self, peer, key):
        """Counts a failed login; key None (a login that could not be read) is never forgiven."""
        if not self._delay:
            return
        with self._lock:
            now = time.monotonic()
            entry = self._entry(peer, now)
            if entry is None:
                if len(self._peers) >= PEERS:
                    del self._peers[next(iter(self._peers))]  # the longest-remembered one
                entry = self._peers[peer] = [0, now, now, {}]
            keys = entry[3]
            if key not in keys and len(keys) >= KEYS:
                key = None  # past the keys told apart: counted, and never forgiven
            keys[key] = keys.get(key, 0) + 1
            entry[0] += 1
            entry[2] = now
            if entry[0] >= FREE_FAILURES:
                entry[1] = max(entry[1], now + self._interval(entry[0]))

    def succeeded(self, peer, key):
        with self._lock:
            entry = self._peers.get(peer)
            if entry is None or key is None:
                return
            entry[0] -= entry[3].pop(key, 0)
            if entry[0] <= 0:
                del self._peers[peer]
