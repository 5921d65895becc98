"""The project's tools for a test run on an interpreter older than they support (3.6).

The tools need 3.9+, but the module's tests start the tools' servers and train records with
them. On an older interpreter `install()` puts stand-ins for the tool modules the tests import
into sys.modules; each forwards attribute reads and calls to one worker process on the 3.9+
interpreter named by KELVANE_TOOLS_PYTHON, which runs the real tools. Plain data (numbers, text,
containers, dates, arrays, dataclass records) comes back as values; anything else (servers,
classes, functions) as a handle the next read or call goes through; the worker keeps what it
handed out until the run ends. The worker's servers listen on loopback as they do in-process,
and it ends when the test run closes its pipe.

Run as `python bridge.py` by 3.9+ it is that worker: frames in on stdin, out on the original
stdout; everything the tools print goes to stderr.
"""

import builtins
import datetime
import itertools
import os
import pickle
import select
import struct
import subprocess
import sys
import time
import types

try:
    import dataclasses
except ImportError:  # 3.6: nothing here is a dataclass
    dataclasses = None

PROTOCOL = 4  # the newest both 3.6 and the tools' interpreter read
MODULES = [
    "kelvane_tools",
    "kelvane_tools.historian",
    "kelvane_tools.modelstore",
    "kelvane_tools.modelstore.sql",
    "kelvane_tools.train",
]
# Seconds one request may take: training on the bundled data is the slowest.
TIMEOUT = 300
_PLAIN = (
    type(None),
    bool,
    int,
    float,
    complex,
    str,
    bytes,
    datetime.datetime,
    datetime.date,
    datetime.timedelta,
    os.PathLike,
)


class Handle:
    """A reference to an object in the other process, by its number there."""

    def __init__(self, number):
        self.number = number


class BridgeError(Exception):
    """An exception raised by the tools whose type has no namesake here."""


def _is_record(v):
    """A dataclass instance with no methods of its own: its fields say all of it."""
    cls = type(v)
    return (
        dataclasses is not None
        and dataclasses.is_dataclass(v)
        and not isinstance(v, type)
        and not any(callable(x) for n, x in vars(cls).items() if not n.startswith("_"))
    )


# Arrays cross as dtype, shape and bytes: each side's numpy pickles under its own module names.
def _encode(value, keep):
    import numpy as np

    def walk(v):
        if isinstance(v, Remote):
            return Handle(v._number)
        if isinstance(v, np.ndarray) and v.dtype != object:
            return ("__ndarray__", v.dtype.str, v.shape, np.ascontiguousarray(v).tobytes())
        if isinstance(v, np.generic):
            return v.item()
        if isinstance(v, _PLAIN):
            return v
        if isinstance(v, (list, tuple, set, frozenset)) and type(v) in (
            list,
            tuple,
            set,
            frozenset,
        ):
            return type(v)(walk(x) for x in v)
        if type(v) is dict:
            return {walk(k): walk(x) for k, x in v.items()}
        if _is_record(v):
            fields = {f.name: walk(getattr(v, f.name)) for f in dataclasses.fields(v)}
            return types.SimpleNamespace(**fields)
        if isinstance(v, types.SimpleNamespace):
            return types.SimpleNamespace(**{k: walk(x) for k, x in vars(v).items()})
        return keep(v)

    return walk(value)


def _decode(value, resolve):
    import numpy as np

    def walk(v):
        if isinstance(v, Handle):
            return resolve(v.number)
        if isinstance(v, tuple) and len(v) == 4 and v[0] == "__ndarray__":
            return np.frombuffer(v[3], dtype=v[1]).reshape(v[2]).copy()
        if type(v) in (list, tuple, set, frozenset):
            return type(v)(walk(x) for x in v)
        if type(v) is dict:
            return {walk(k): walk(x) for k, x in v.items()}
        if isinstance(v, types.SimpleNamespace):
            return types.SimpleNamespace(**{k: walk(x) for k, x in vars(v).items()})
        return v

    return walk(value)


def _send(stream, message):
    data = pickle.dumps(message, protocol=PROTOCOL)
    stream.write(struct.pack("<Q", len(data)) + data)
    stream.flush()


def _read(stream, size, deadline):
    data = b""
    while len(data) < size:
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([stream], [], [], left)[0]:
                raise TimeoutError("the tools' worker did not answer in %d s" % TIMEOUT)
        chunk = os.read(stream.fileno(), size - len(data))
        if not chunk:
            raise EOFError("the tools' worker closed its pipe")
        data += chunk
    return data


def _receive(stream, timeout=None):
    deadline = None if timeout is None else time.monotonic() + timeout
    (size,) = struct.unpack("<Q", _read(stream, 8, deadline))
    return pickle.loads(_read(stream, size, deadline))


class _Worker:
    def __init__(self, python):
        here = os.path.dirname(os.path.abspath(__file__))
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([os.path.join(os.path.dirname(here), "python"), here])
        self.process = subprocess.Popen(
            [python, os.path.join(here, "bridge.py")],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
        )

    def request(self, *message):
        _send(self.process.stdin, _encode(message, lambda v: v))
        try:
            status, payload = _receive(self.process.stdout, TIMEOUT)
        except (TimeoutError, EOFError):
            self.process.kill()  # a reply still on its way would answer the next request
            raise
        if status == "ok":
            return _decode(payload, Remote)
        kind, text = payload
        error = getattr(builtins, kind, None)
        if isinstance(error, type) and issubclass(error, Exception):
            raise error(text)
        raise BridgeError("%s: %s" % (kind, text))

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.stdout.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


_worker = None


def _the_worker():
    global _worker
    if _worker is None:
        python = os.environ.get("KELVANE_TOOLS_PYTHON")
        if not python:
            raise RuntimeError("KELVANE_TOOLS_PYTHON names no 3.9+ interpreter to run the tools")
        _worker = _Worker(python)
        import atexit

        atexit.register(_worker.close)
    return _worker


class Remote:
    """An object in the worker: attribute reads, calls and `with` go through to it."""

    def __init__(self, number):
        object.__setattr__(self, "_number", number)

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        return _the_worker().request("getattr", self._number, name)

    def __setattr__(self, name, value):
        _the_worker().request("setattr", self._number, name, value)

    def __call__(self, *args, **kwargs):
        return _the_worker().request("call", self._number, args, kwargs)

    def __enter__(self):
        return _the_worker().request("call_method", self._number, "__enter__", (), {})

    def __exit__(self, *exc):
        return _the_worker().request(
            "call_method", self._number, "__exit__", (None, None, None), {}
        )


class _RemoteModule(types.ModuleType):
    """A stand-in module whose attributes are read from the worker's module of that name."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        value = _the_worker().request("module_attr", self.__name__, name)
        setattr(self, name, value)
        return value


def loopback_hosts():
    """As the tools' historian: on Linux all of 127.0.0.0/8 answers."""
    if sys.platform.startswith("linux"):
        return ["127.0.0.%d" % i for i in range(2, 255)]
    return ["127.0.0.1"]


def bind_loopback(handler, port=9000):
    """As the tools' historian: a threading HTTP server in this process for a handler of the
    test's own, on the first free loopback address."""
    import errno
    import http.server
    import socketserver

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    for host in loopback_hosts():
        try:
            return Server((host, port), handler)
        except OSError as e:
            if e.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL, errno.EACCES):
                raise
    raise OSError(errno.EADDRINUSE, "no free loopback address for port %d" % port)


# What the tests take from the tools and use in their own process, so it must run here.
LOCAL = {
    "kelvane_tools.historian": {"bind_loopback": bind_loopback, "loopback_hosts": loopback_hosts}
}


def install():
    """Stand-ins for the tool modules the module's tests import, on this older interpreter."""
    for name in MODULES:
        module = _RemoteModule(name)
        module.__path__ = []
        vars(module).update(LOCAL.get(name, {}))
        sys.modules[name] = module
        parent, _, child = name.rpartition(".")
        if parent:
            setattr(sys.modules[parent], child, module)


def _serve():
    import importlib

    out = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    objects = {}
    numbers = itertools.count(1)

    def keep(value):
        number = next(numbers)
        objects[number] = value
        return Handle(number)

    stdin = sys.stdin.buffer
    while True:
        try:
            message = _decode(_receive(stdin), lambda n: objects[n])
        except EOFError:
            return
        op, *args = message
        try:
            if op == "module_attr":
                result = getattr(importlib.import_module(args[0]), args[1])
            elif op == "getattr":
                result = getattr(objects[args[0]], args[1])
            elif op == "setattr":
                setattr(objects[args[0]], args[1], args[2])
                result = None
            elif op == "call":
                result = objects[args[0]](*args[1], **args[2])
            elif op == "call_method":
                result = getattr(objects[args[0]], args[1])(*args[2], **args[3])
            else:
                raise ValueError("unknown request %r" % (op,))
            reply = ("ok", _encode(result, keep))
        except Exception as e:
            reply = ("error", (type(e).__name__, str(e)))
        _send(out, reply)


if __name__ == "__main__":
    import bridge  # frames name this module's classes by its importable name

    bridge._serve()
