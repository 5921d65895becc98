"""Stand-ins for the module's clients, put in place of its `requests` and `pymssql` globals.

Each is written to the interface the module documents and no more, so a call outside it
fails. With record=False they keep nothing, for loops that must leave memory flat.
"""

import types


class FakeRequests:
    """Stands in for requests: `get` takes no time limit and answers a reply with nothing but
    its text, by ItemName from `replies`. Calls are recorded in `calls`."""

    def __init__(self, replies, record=True):
        self.replies = replies
        self.record = record
        self.calls = []

    def get(self, url, headers=None, params=None):
        if self.record:
            self.calls.append({"url": url, "headers": headers, "params": dict(params)})
        return types.SimpleNamespace(text=self.replies[params["ItemName"]])


class ClientError(Exception):
    pass


def _raise(failure):
    # A class or factory makes a fresh exception per call: re-raising one instance would grow
    # its traceback with every raise.
    raise failure() if callable(failure) else failure


class FakeSqlClient:
    """Stands in for pymssql: connect, cursor, execute, fetchall, commit and close.

    Every call is recorded as (step, payload) in `events`; `fail` maps a step to the exception
    it raises once recorded (an instance, or a class or factory for a fresh one each time);
    `rows` is what fetchall returns; without `usable_cursor` cursor() gives None.
    """

    def __init__(self, rows=(), record=True):
        self.events = []
        self.rows = list(rows)
        self.fail = {}
        self.usable_cursor = True
        self.connections = []
        self.record = record

    def step(self, name, payload=None):
        if self.record:
            self.events.append((name, payload))
        if name in self.fail:
            _raise(self.fail[name])

    def connect(self, *args, **kwargs):
        assert args == ()
        self.step("connect", list(kwargs.items()))
        conn = FakeConnection(self)
        if self.record:
            self.connections.append(conn)
        return conn


class FakeConnection:
    def __init__(self, client):
        self.client = client
        self.closed = False

    def cursor(self):
        self.client.step("cursor")
        return FakeCursor(self.client) if self.client.usable_cursor else None

    def commit(self):
        self.client.step("commit")

    def close(self):
        self.client.step("close")
        self.closed = True


class FakeCursor:
    def __init__(self, client):
        self.client = client

    def execute(self, *args):
        self.client.step("execute", args)

    def fetchall(self):
        self.client.step("fetchall")
        return list(self.client.rows)
