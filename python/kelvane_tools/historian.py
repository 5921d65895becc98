"""A plant historian web service on recorded data, for tests and the demo.

It answers GET /exawebapi/exatime/GetSamplingValueArrayFloat with the query parameters
ItemName (a point tag), StartingTime and TerminalTime (times like "2021-01-13 12:52:40") and
SamplingPeriod (milliseconds, a positive integer), from a recording CSV read by
kelvane_tools.csvread: a time column (increasing), then one column per point tag, an empty
cell where the recording has a gap.

Sampling rule: the instants are StartingTime, StartingTime + SamplingPeriod, ... strictly before
TerminalTime (one day at 300000 ms gives 288 instants). Each instant takes the last value
recorded for the tag at or before it; instants before the tag's first record or after its last
one are skipped, so a window outside the recording gives an empty reply. A gap is no record:
with gaps="hold" (--gaps hold, the default) the instants after it take the value before it, as
many historians answer; with gaps="null" (--gaps null) an instant inside a gap answers null
(the instants before the tag's first record too). Either way a tag's rows end with its last
record, so a tag whose recording stops before the others answers a shorter array: it lags.
Times carry no zone and are read as UTC.

The reply is a JSON array of rows [epoch milliseconds, value]. By default it is delivered the
way the plant service does, as a JSON string holding the array text ("[[...], ...]" in
quotes); with plain=True (--plain) it is the array itself. An unknown path or tag gets 404, a
missing or unparsable parameter 400, each with a body {"error": "..."}. Requests never touch a
file: the data are read once, at start.

Bounds: a client has `timeout` seconds (10) to send its whole request and as long again to take
the reply, or its connection is dropped; past `max_connections` (64) open connections, or past
three quarters of them (48) open from its own address, a new one is closed at once. Only the
last `log_size` requests (1000) are kept; the command keeps none.

Command line:
    kelvane-historian [--data FILE] [--host 127.0.0.1] [--port 9000] [--plain] [--gaps null]
        [--time-format F] [--sep ;] [--decimal ,] [--quiet | --verbose]

It prints its address once it is bound, logs each request (--quiet: only warnings and errors;
--verbose: refused and dropped clients too) and warns when given a port other than 9000, which
the module never calls. Ctrl-C or SIGTERM stops it (exit 0); a recording it cannot read ends it
with 2, an address it cannot bind with 1.

--processes N (default 1) serves the one address from N worker processes sharing its listening
socket (kelvane_tools.multiproc), each loading the recording once and holding every bound above
of its own, its log lines marked "worker K"; a worker that dies stops them all with exit 1.

In-process, for tests:
    with HistorianServer() as server:   # bundled data, port 9000 on a free 127.0.0.x
        ...                             # server.host, server.port, server.requests
"""

import bisect
import collections
import datetime as _dt
import errno
import functools
import io
import json
import logging
import os
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Optional
from urllib.parse import parse_qsl, urlsplit

from . import cli, csvread, multiproc, options
from .constants import HISTORIAN_PORT, TIME_FORMAT
from .serving import Server, serve_until_signalled

ENDPOINT = "/exawebapi/exatime/GetSamplingValueArrayFloat"
PARAMETERS = ("ItemName", "StartingTime", "TerminalTime", "SamplingPeriod")
BUNDLED_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "plant.csv")
# A request may ask for a tiny period over a long window; past this the answer is refused.
MAX_SAMPLES = 1_000_000
# Beyond this a period is longer than any recording (10**18 ms is some 30 million years), and
# text of more than 4300 digits would not even convert.
MAX_PERIOD_DIGITS = 18
GAPS = ("hold", "null")

_EPOCH = _dt.datetime(1970, 1, 1)
log = logging.getLogger("kelvane_tools.historian")  # also when run as __main__


def parse_time(text):
    """Epoch milliseconds of a zone-less "YYYY-MM-DD HH:MM:SS" time read as UTC."""
    moment = _dt.datetime.strptime(text, TIME_FORMAT)
    return (moment - _EPOCH) // _dt.timedelta(milliseconds=1)


@dataclass(frozen=True)
class PlantData:
    """Recorded values: one time axis (epoch ms, increasing) and one value column per tag,
    NaN where the recording has a gap."""

    times: list[int]
    columns: dict[str, list[float]]
    # Per tag with gaps, the instants and values it does have: a gap is no record at all.
    recorded: dict[str, tuple[list[int], list[float]]] = field(
        default_factory=dict, repr=False, compare=False
    )

    def sample(self, tag, start_ms, end_ms, period_ms, gaps="hold"):
        """Rows [epoch ms, value] under the sampling rule of this module (gaps "hold" or
        "null")."""
        if gaps == "null":
            return self._sample_null(tag, start_ms, end_ms, period_ms)
        times, values = self.recorded.get(tag) or (self.times, self.columns[tag])
        if not times or start_ms >= end_ms:
            return []
        first = start_ms
        if first < times[0]:
            first += -(-(times[0] - first) // period_ms) * period_ms
        stop = min(end_ms, times[-1] + 1)
        rows = []
        i = 0
        for instant in range(first, stop, period_ms):
            i = bisect.bisect_right(times, instant, i) - 1
            rows.append([instant, values[i]])
            i += 1
        return rows

    def _sample_null(self, tag, start_ms, end_ms, period_ms):
        """Rows whose value is None where the recording has a gap; a tag's rows still end with
        its last record, so a tag whose recording stops early answers fewer rows."""
        times, values = self.times, self.columns[tag]
        own = self.recorded.get(tag)
        last = (own[0][-1] if own[0] else None) if own else (times[-1] if times else None)
        if last is None or start_ms >= end_ms:
            return []
        first = start_ms
        if first < times[0]:
            first += -(-(times[0] - first) // period_ms) * period_ms
        rows = []
        i = 0
        for instant in range(first, min(end_ms, last + 1), period_ms):
            i = bisect.bisect_right(times, instant, i) - 1
            value = values[i]
            rows.append([instant, None if value != value else value])
            i += 1
        return rows

    def count(self, start_ms, end_ms, period_ms):
        """How many rows sample() would give at most, without building them."""
        if not self.times or start_ms >= end_ms:
            return 0
        first = max(start_ms, self.times[0])
        stop = min(end_ms, self.times[-1] + 1)
        return max(0, -(-(stop - first) // period_ms))


_loaded: dict[tuple, PlantData] = {}
_load_lock = threading.Lock()


def load_data(path=None, time_format=TIME_FORMAT, sep=",", decimal="."):
    """Reads a recording CSV (cached per file version, since tests start many servers)."""
    path = os.path.abspath(path or BUNDLED_DATA)
    stat = os.stat(path)
    key = (path, stat.st_mtime_ns, stat.st_size, time_format, sep, decimal)
    with _load_lock:
        if key not in _loaded:
            _loaded[key] = _read_csv(path, time_format, sep, decimal)
        return _loaded[key]


def _read_csv(path, time_format=TIME_FORMAT, sep=",", decimal="."):
    import numpy as np

    times, tags, values, lines = csvread.read(path, time_format, sep, decimal)
    ms = csvread.epoch_ms(times)
    late = np.flatnonzero(np.diff(ms) <= 0)
    if len(late):
        raise csvread.CsvError(f"{path}: line {lines[late[0] + 1]}: times must increase")
    axis = ms.tolist()
    columns, recorded = {}, {}
    for j, tag in enumerate(tags):
        column = values[:, j]
        columns[tag] = column.tolist()
        held = ~np.isnan(column)
        if not held.all():
            recorded[tag] = (ms[held].tolist(), column[held].tolist())
    return PlantData(axis, columns, recorded)


@dataclass(frozen=True)
class ServedRequest:
    """One request as it arrived: its path, raw query text and the four parameters decoded
    (None where absent)."""

    path: str
    query: str
    params: dict[str, Optional[str]] = field(default_factory=dict)


class _HttpError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class _DeadlineReader(io.RawIOBase):
    """The connection's bytes until a deadline: a socket timeout alone bounds each read, which a
    client sending a byte at a time renews for ever."""

    def __init__(self, sock, deadline):
        super().__init__()
        self._sock, self._deadline = sock, deadline

    def readable(self):
        return True

    def readinto(self, buffer):
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("request not complete in time")
        self._sock.settimeout(left)
        return self._sock.recv_into(buffer)


class _Handler(BaseHTTPRequestHandler):
    server: "_Server"
    server_version = "KelvaneHistorian/1.0"

    def setup(self):
        super().setup()
        # One request per connection (HTTP/1.0), so the connection's deadline is the request's.
        self.rfile.close()
        limit = self.server.historian.timeout
        self.rfile = io.BufferedReader(_DeadlineReader(self.connection, time.monotonic() + limit))

    def do_GET(self):
        parts = urlsplit(self.path)
        decoded: dict[str, str] = {}
        for key, value in parse_qsl(parts.query, keep_blank_values=True):
            decoded.setdefault(key, value)
        params = {name: decoded.get(name) for name in PARAMETERS}
        historian = self.server.historian
        historian._record(ServedRequest(parts.path, parts.query, params))
        try:
            body = historian._answer(parts.path, params)
            status = 200
        except _HttpError as e:
            body, status = json.dumps({"error": str(e)}), e.status
        data = body.encode("utf-8")
        # sendall counts its timeout over the whole reply.
        self.connection.settimeout(historian.timeout)
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_request(self, code="-", size="-"):
        if self.server.historian.verbose:
            log.info(
                "%s %s %s", self.address_string(), self.requestline, getattr(code, "value", code)
            )

    def log_message(self, format, *args):
        # Timeouts and malformed requests: details, not news.
        if self.server.historian.verbose:
            log.debug("%s %s", self.address_string(), format % args)


def address_share(slots):
    """The slots one peer address may hold: all but a quarter, so a client that opens
    connections and sends nothing cannot keep every other address out."""
    return slots - slots // 4


class _Server(ThreadingHTTPServer):
    server_address: tuple[str, int]  # IPv4
    historian: "HistorianServer"  # set by HistorianServer once bound
    daemon_threads = True
    # On Windows SO_REUSEADDR lets a second server take a port in use, which defeats the search
    # for a free address.
    allow_reuse_address = sys.platform != "win32"

    def __init__(self, address, handler, max_connections=64, listener=None):
        self.max_connections = max_connections
        self.address_share = address_share(max_connections)
        self._slots_lock = threading.Lock()
        self._open = 0
        self._held: dict[str, int] = {}  # peer address -> connections it has open
        super().__init__(address, handler, bind_and_activate=listener is None)
        if listener is not None:
            # A socket that several processes serve: whichever is idle accepts, and the others
            # find nothing (it does not block) and wait again.
            self.socket.close()
            self.socket = listener
            listener.setblocking(False)
            self.server_address = listener.getsockname()

    def _take_slot(self, peer):
        """None when the connection may be served, else why not."""
        with self._slots_lock:
            if self._open >= self.max_connections:
                return "%d connections open" % self.max_connections
            held = self._held.get(peer, 0)
            if held >= self.address_share:
                return "%d connections open from this address" % held
            self._open += 1
            self._held[peer] = held + 1
            return None

    def _free_slot(self, peer):
        with self._slots_lock:
            self._open -= 1
            held = self._held.pop(peer) - 1
            if held:
                self._held[peer] = held

    def process_request(self, request, client_address):
        peer = client_address[0]
        refused = self._take_slot(peer)
        if refused is not None:
            self.shutdown_request(request)  # over the cap: closed at once, no thread spent
            log.debug("%s refused: %s", peer, refused)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._free_slot(peer)
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._free_slot(client_address[0])

    def handle_error(self, request, client_address):
        # A peer that resets or vanishes is its own problem, not a traceback on our stderr.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def loopback_hosts():
    """Addresses to try for a server of our own: on Linux all of 127.0.0.0/8 answers, so a
    fixed port can still be had on an address no one else uses."""
    if sys.platform.startswith("linux"):
        return [f"127.0.0.{i}" for i in range(2, 255)]
    return ["127.0.0.1"]


def bind_loopback(handler, port=HISTORIAN_PORT, server_class=_Server):
    """A server bound to `port` on the first free loopback address of loopback_hosts()."""
    last = None
    for host in loopback_hosts():
        try:
            return server_class((host, port), handler)
        except OSError as e:
            if e.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL, errno.EACCES):
                raise
            last = e
    raise OSError(errno.EADDRINUSE, f"no free loopback address for port {port}") from last


class HistorianServer(Server):
    """The historian service in a background thread: start() and stop(), or a context manager.

    data_path: the recording CSV (None: the bundled plant data). host: the address to bind
    (None: port `port` on a free loopback address, see loopback_hosts()). plain: answer plain
    JSON arrays instead of the array text as a JSON string. gaps: "hold" or "null" (above).
    timeout: seconds a client has to send its request, and again to take the reply.
    max_connections: connections served at once, of which one address may hold all but a
    quarter (rounded down).
    After start, `host` and `port` are the bound address and `requests` lists a ServedRequest
    for each of the last `log_size` requests, in arrival order.
    """

    def __init__(
        self,
        data_path=None,
        host=None,
        port=HISTORIAN_PORT,
        plain=False,
        verbose=False,
        log_size=1000,
        timeout=10.0,
        max_connections=64,
        time_format=TIME_FORMAT,
        sep=",",
        decimal=".",
        gaps="hold",
    ):
        if gaps not in GAPS:
            raise ValueError(f"gaps must be one of {', '.join(GAPS)}, got {gaps!r}")
        self.gaps = gaps
        self.data_path = os.path.abspath(data_path or BUNDLED_DATA)
        self.data = load_data(self.data_path, time_format, sep, decimal)
        self.plain = plain
        self.verbose = verbose
        self.timeout = timeout
        self.max_connections = max_connections
        self._log: collections.deque[ServedRequest] = collections.deque(maxlen=log_size)
        self._wanted = (host, port)
        self._lock = threading.Lock()
        self._httpd: Optional[_Server] = None
        self._thread: Optional[threading.Thread] = None
        self.host = host
        self.port = port

    @property
    def requests(self) -> list[ServedRequest]:
        with self._lock:
            return list(self._log)

    def _record(self, request):
        with self._lock:
            self._log.append(request)

    def _bind(self, listener=None):
        host, port = self._wanted
        server_class = functools.partial(_Server, max_connections=self.max_connections)
        if listener is not None:
            httpd = server_class(listener.getsockname(), _Handler, listener=listener)
        elif host is None:
            httpd = bind_loopback(_Handler, port, server_class)
        else:
            httpd = server_class((host, port), _Handler)
        httpd.historian = self
        self._httpd = httpd
        self.host, self.port = httpd.server_address[:2]
        return httpd

    def _answer(self, path, params):
        if path != ENDPOINT:
            raise _HttpError(404, f"no such path {path!r}")
        missing = [name for name in PARAMETERS if params[name] is None]
        if missing:
            raise _HttpError(400, "missing parameter " + ", ".join(missing))
        tag = params["ItemName"]
        if tag not in self.data.columns:
            raise _HttpError(404, f"unknown tag {tag!r}")
        times = []
        for name in ("StartingTime", "TerminalTime"):
            try:
                times.append(parse_time(params[name]))
            except ValueError:
                raise _HttpError(
                    400, f"{name} {params[name]!r} is not a time like '2021-01-13 12:52:40'"
                ) from None
        text = params["SamplingPeriod"]
        shown = text if len(text) <= 40 else text[:40] + "..."
        digits = text.lstrip("0")
        if not (text.isascii() and text.isdigit()) or not digits:
            raise _HttpError(
                400, f"SamplingPeriod {shown!r} is not a positive whole number of milliseconds"
            )
        if len(digits) > MAX_PERIOD_DIGITS:
            raise _HttpError(400, f"SamplingPeriod {shown!r} is longer than any recording")
        period = int(digits)
        if self.data.count(times[0], times[1], period) > MAX_SAMPLES:
            raise _HttpError(400, f"more than {MAX_SAMPLES} samples requested")
        rows = json.dumps(self.data.sample(tag, times[0], times[1], period, self.gaps))
        return rows if self.plain else json.dumps(rows)

    def start(self, listener=None):
        """listener: a socket already bound and listening to serve instead of binding one (one
        of several processes serving an address)."""
        httpd = self._bind(listener)
        self._thread = threading.Thread(
            target=httpd.serve_forever,
            kwargs={"poll_interval": 0.05},
            name=f"historian {self.host}:{self.port}",
            daemon=True,
        )
        self._thread.start()
        return self

    def stop(self, timeout=10.0):
        if self._httpd is None:
            return
        self._httpd.shutdown()
        self._httpd.server_close()
        assert self._thread is not None  # started with the server
        self._thread.join(timeout=timeout)
        self._httpd = self._thread = None


def _command_server(args):
    """The server the command line describes, its recording read, not yet bound."""
    try:
        # A long-running server keeps no request log: it would only grow.
        server = HistorianServer(
            args.data,
            host=args.host,
            port=args.port,
            plain=args.plain,
            verbose=True,
            log_size=0,
            time_format=args.time_format,
            sep=args.sep,
            decimal=args.decimal,
            gaps=args.gaps,
        )
    except OSError as e:
        raise cli.InputError(f"cannot read {args.data}: {e.strerror or e}") from None
    except ValueError as e:
        raise cli.InputError(str(e)) from None
    return server


def _warn_port(args):
    if args.port != HISTORIAN_PORT:
        log.warning(
            "port %d: Kelvane always calls port %d, so the module will not reach this "
            "server; use it only with clients of your own",
            args.port,
            HISTORIAN_PORT,
        )


def _announce(tags, path, host, port):
    shown = f"[{host}]" if ":" in host else host
    print(f"historian: {tags} tags from {path} on http://{shown}:{port}{ENDPOINT}", flush=True)


def _cannot_listen(args, error):
    return cli.ToolError(
        f"cannot listen on {args.host} port {args.port}: {error.strerror or error}"
    )


def _serve(args):
    cli.setup_logging("historian", args)
    processes = multiproc.process_count(args.processes)
    if processes > 1:
        return _serve_processes(args, processes)
    server = _command_server(args)
    _warn_port(args)
    try:
        server.start()
    except OSError as e:
        raise _cannot_listen(args, e) from None
    serve_until_signalled(
        server,
        lambda: _announce(len(server.data.columns), server.data_path, server.host, server.port),
    )
    log.info("stopped")
    return cli.EXIT_DONE


def _process_server(args, index, listener):
    """Worker `index` of --processes: the command's server on the shared socket."""
    handler = cli.setup_logging("historian", args).handlers[0]
    handler.setFormatter(logging.Formatter(f"historian: worker {index}: %(message)s"))
    server = _command_server(args)
    server.start(listener)
    return server, (len(server.data.columns), server.data_path)


def _serve_processes(args, processes):
    _warn_port(args)
    try:
        # Each worker would queue as many connections as a single server does.
        listener = multiproc.listen(args.host, args.port, _Server.request_queue_size * processes)
    except OSError as e:
        raise _cannot_listen(args, e) from None
    host, port = listener.getsockname()[:2]
    log.info("%d worker processes on one address", processes)
    multiproc.serve(
        listener,
        processes,
        functools.partial(_process_server, args),
        # info: worker 1's (tags, path); mypy lets nothing follow a starred argument of unknown
        # length.
        lambda info: _announce(*info, host, port),  # type: ignore[call-arg]
    )
    log.info("stopped")
    return cli.EXIT_DONE


def main(argv=None):
    parser = cli.parser(
        "historian",
        "Serve recorded plant data over the historian's HTTP interface (a test and demo stand-in).",
        server=True,
    )
    parser.add_argument(
        "--data",
        default=BUNDLED_DATA,
        help="recording CSV: a time column, then one column per tag; an empty "
        "cell is a gap (default: the bundled plant data)",
    )
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument(
        "--port",
        type=options.port,
        default=HISTORIAN_PORT,
        help="port (default 9000, the one the module calls)",
    )
    parser.add_argument(
        "--plain",
        action="store_true",
        help="answer plain JSON arrays instead of the array text as a JSON string",
    )
    parser.add_argument(
        "--gaps",
        choices=GAPS,
        default="hold",
        help="what a gap's instants answer: the last value before it (hold, the default) or null",
    )
    csvread.add_options(parser)
    parser.add_argument(
        "--processes",
        default="1",
        metavar="N",
        help="serve the address from N processes, each loading the recording "
        "and holding the bounds of one (default 1)",
    )
    args = parser.parse_args(argv)
    return cli.run_tool("historian", lambda: _serve(args))


if __name__ == "__main__":
    sys.exit(main())
