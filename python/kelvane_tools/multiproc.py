"""One listening socket served by several worker processes.

The command binds the address once and hands the listening socket to N workers started by
multiprocessing's spawn (which passes a socket on every platform it runs on); each builds its own
server around that socket and loads its own data, and whichever worker is idle accepts the next
connection. One shared socket rather than one per worker (SO_REUSEPORT): the address is bound,
and refused when taken, exactly as by a single process, and no other server can bind into it.

Workers ignore SIGINT and SIGTERM (a terminal's Ctrl-C reaches the whole process group): the
command stops them through their pipes, and a worker whose pipe ends because the command is
gone, even by SIGKILL, stops itself. A worker that dies stops the whole server with exit 1
instead of being restarted: a stand-in that crashes has a fault to look at, which a restart
would hide.
"""

import contextlib
import logging
import os
import signal
import socket
import sys
import threading
import time

from . import cli

# Past this many processes a stand-in only costs memory: each loads the whole recording.
MAX_PROCESSES = 64
START_TIMEOUT = 120.0  # for each worker to load its data and report ready
STOP_TIMEOUT = 10.0  # for the workers to stop once told, before they are killed
_POLL = 0.5  # the foreground waits wake this often, so a signal's handler runs promptly
_SIGNALS = (signal.SIGINT, signal.SIGTERM)

log = logging.getLogger("kelvane_tools.multiproc")


def supported():
    """Whether this platform can start worker processes and hand them a socket."""
    if sys.platform in ("emscripten", "wasi", "ios", "android"):
        return False
    return os.name == "posix" or hasattr(socket.socket, "share")


def process_count(text, option="--processes"):
    """The number of server processes `text` asks for, or InputError."""
    shown = text if len(text) <= 20 else text[:20] + "..."
    count = int(text) if text.isascii() and text.isdigit() else 0
    if not 1 <= count <= MAX_PROCESSES:
        raise cli.InputError(
            f"{option} {shown!r} is not a whole number from 1 to "
            f"{MAX_PROCESSES}; give how many server processes to run"
        )
    if count > 1 and not supported():
        raise cli.InputError(
            f"{option} {count}: this platform cannot start server processes; use {option} 1"
        )
    return count


def listen(host, port, backlog):
    """A TCP socket bound to (host, port) and listening, for workers to share."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # The rule of the single-process server: on Windows SO_REUSEADDR would let a second
        # server take a port in use.
        if sys.platform != "win32":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(backlog)
    except BaseException:
        sock.close()
        raise
    return sock


def _worker(index, build, listener, conn):
    # The command decides when to stop; the signals have been held since spawning.
    for number in _SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _SIGNALS)
    try:
        server, info = build(index, listener)
    except cli.ToolError as e:
        conn.send(("failed", e.code, str(e)))
        return
    try:
        log.info("ready (pid %d)", os.getpid())
        conn.send(("ready", os.getpid(), info))
        # A message or the end of the pipe (the command is gone): either way, stop.
        with contextlib.suppress(EOFError, OSError):
            conn.recv()
    finally:
        server.stop()


class _Worker:
    def __init__(self, index, process, conn):
        self.index, self.process, self.conn = index, process, conn
        self.pid = process.pid

    def died(self):
        """The ToolError saying this worker ended while it should be serving."""
        self.process.join(5.0)
        code = self.process.exitcode
        if code is None:
            how = "closed its pipe"
        elif code < 0:
            try:
                how = f"was killed by {signal.Signals(-code).name}"
            except ValueError:
                how = f"was killed by signal {-code}"
        else:
            how = f"ended with exit code {code}"
        return cli.ToolError(
            f"worker {self.index} (pid {self.pid}) {how}; the server stopped: "
            f"see the log above, then start it again"
        )


@contextlib.contextmanager
def _signals_held():
    """SIGINT and SIGTERM wait while workers are spawned: a child inherits the mask, so neither
    can end it before it ignores them, and the command misses neither."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def serve(listener, count, build, announce):
    """Serves `listener` from `count` worker processes until SIGINT or SIGTERM, then stops them
    all and returns 0.

    build(index, listener), called in worker `index` (1 to count), returns (a started server,
    a picklable info) or raises cli.ToolError; it must be picklable itself (a module-level
    function or a partial of one). announce(info of worker 1) runs once every worker is ready.
    A worker that fails to start or dies raises cli.ToolError (with the worker's own code for a
    failed start) after the others have stopped.
    """
    import multiprocessing

    context = multiprocessing.get_context("spawn")
    stop = threading.Event()

    def on_signal(_signum, _frame):
        stop.set()

    workers = []
    previous = {number: signal.signal(number, on_signal) for number in _SIGNALS}
    try:
        with _signals_held():
            for index in range(1, count + 1):
                ours, theirs = context.Pipe()
                process = context.Process(
                    target=_worker,
                    args=(index, build, listener, theirs),
                    name=f"worker {index}",
                    daemon=True,
                )
                try:
                    process.start()
                except OSError as e:
                    ours.close()
                    raise cli.ToolError(
                        f"cannot start worker {index}: {e.strerror or e}; ask for fewer --processes"
                    ) from None
                finally:
                    theirs.close()
                workers.append(_Worker(index, process, ours))
        infos = _wait_ready(workers, stop)
        # The workers hold the socket now; no connection should wait for this process.
        listener.close()
        if infos is not None:
            announce(infos[0])
            _watch(workers, stop)
    finally:
        listener.close()
        _stop(workers)
        for number, handler in previous.items():
            signal.signal(number, handler)
    return cli.EXIT_DONE


def _wait_ready(workers, stop):
    """Each worker's info once all are ready, or None when told to stop first."""
    from multiprocessing.connection import wait

    pending = {w.conn: w for w in workers}
    infos = {}
    deadline = time.monotonic() + START_TIMEOUT
    while pending:
        if stop.is_set():
            return None
        left = deadline - time.monotonic()
        if left <= 0:
            late = min(w.index for w in pending.values())
            raise cli.ToolError(
                f"worker {late} not ready after {START_TIMEOUT:.0f} s; see the "
                f"log above, or ask for fewer --processes"
            )
        for conn in wait(list(pending), timeout=min(left, _POLL)):
            worker = pending.pop(conn)
            try:
                message = worker.conn.recv()
            except (EOFError, OSError):
                raise worker.died() from None
            if message[0] == "failed":
                error = cli.ToolError(message[2])
                error.code = message[1]
                raise error
            infos[worker.index] = message[2]
    return [infos[w.index] for w in workers]


def _watch(workers, stop):
    """Returns when told to stop; raises when a worker ends first (its pipe closes with it)."""
    from multiprocessing.connection import wait

    by_conn = {w.conn: w for w in workers}
    while not stop.is_set():
        ended = wait(list(by_conn), timeout=_POLL)
        if ended and not stop.is_set():
            raise by_conn[ended[0]].died()


def _stop(workers):
    for worker in workers:
        with contextlib.suppress(OSError):
            worker.conn.send("stop")
    deadline = time.monotonic() + STOP_TIMEOUT
    for worker in workers:
        worker.process.join(max(0.0, deadline - time.monotonic()))
    for worker in workers:
        if worker.process.is_alive():
            log.warning(
                "worker %d (pid %d) did not stop in %.0f s; killed it",
                worker.index,
                worker.pid,
                STOP_TIMEOUT,
            )
            worker.process.kill()
            worker.process.join(5.0)
        worker.conn.close()
