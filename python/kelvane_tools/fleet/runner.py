"""A fleet run on a Dask client: tasks handed over a few at a time, results appended as they
come back, the summary written at the end, Ctrl-C kept apart from a half-written line."""

import contextlib
import functools
import json
import signal
import sys
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

from .. import cli, diagnosis, missing
from ..failures import explained
from .fleetfile import task_key
from .results import RESULTS, SUMMARY, read_results, summary_row, write_summary
from .task import BACKOFF, RETRIES, _head, _strict_line, run_task

# Tasks handed to the cluster ahead of the results, per worker thread (at least MIN_IN_FLIGHT);
# the count of threads is asked again every IN_FLIGHT_CHECK_S seconds.
IN_FLIGHT_PER_THREAD = 4
MIN_IN_FLIGHT = 8
IN_FLIGHT_CHECK_S = 10.0
# Failures printed one by one before only the count goes on.
SHOWN_FAILURES = 10


@dataclass
class Outcome:
    total: int
    skipped: int = 0
    done: int = 0
    failed: int = 0
    interrupted: bool = False
    seconds: float = 0.0

    @property
    def exit_code(self):
        if self.interrupted:
            return cli.EXIT_INTERRUPTED
        return cli.EXIT_FAILED if self.failed else cli.EXIT_DONE


class Progress:
    """tasks done / total, failures and rate on one updating line, when `stream` is a terminal."""

    every = 0.2  # seconds between redraws

    def __init__(self, stream, outcome):
        self.stream, self.outcome = stream, outcome
        self.live = hasattr(stream, "isatty") and stream.isatty()
        self.started = self.shown = time.monotonic()
        self.failures_shown = 0

    def _text(self):
        o = self.outcome
        finished = o.done + o.failed
        elapsed = time.monotonic() - self.started
        rate = finished / elapsed if elapsed > 0 else 0.0
        left = o.total - o.skipped - finished
        eta = f", {left / rate:.0f} s left" if rate > 0 and left else ""
        return (
            f"fleet: {finished + o.skipped}/{o.total} tasks, {o.failed} failed, "
            f"{rate:.2f} tasks/s{eta}"
        )

    def update(self, force=False):
        now = time.monotonic()
        if self.live and (force or now - self.shown >= self.every):
            self.shown = now
            self.stream.write("\r" + self._text() + "\033[K")
            self.stream.flush()

    def failure(self, line):
        self.failures_shown += 1
        if self.failures_shown > SHOWN_FAILURES:
            return
        text = " ".join(str(line.get("error", "")).split())
        if len(text) > 300:
            text = text[:300] + "..."
        where = f"model {line.get('model')} ({line.get('version')}), {line.get('window')}"
        suffix = "; further failures only counted" if self.failures_shown == SHOWN_FAILURES else ""
        clear = "\r\033[K" if self.live else ""
        self.stream.write(f"{clear}fleet: failed: {where}: {text}{suffix}\n")
        self.update(force=True)

    def close(self):
        if self.live:
            self.stream.write("\r\033[K")
            self.stream.flush()


def _line_of(future, request, persistence):
    """The results line of a finished future: the task's own, or one naming what the cluster
    did to it (a lost worker, a cancellation)."""
    try:
        return future.result()
    except Exception as e:  # the cluster's failure is the task's line too
        line = _head(request, persistence)
        line.update(status="failed", error=str(explained(e, None)), attempts=None, request=request)
        return _strict_line(line)


class _Interrupts:
    """Ctrl-C held back while a finished task is written and the next ones are handed over, so
    that results.jsonl and the summary agree; it takes effect right after. A second Ctrl-C
    takes effect at once."""

    def __init__(self):
        self.pressed = self.holding = False
        self.previous = None

    def __enter__(self):
        try:
            self.previous = signal.signal(signal.SIGINT, self._handler)
        except ValueError:  # not the main thread: the interrupt stays the caller's
            self.previous = None
        return self

    def __exit__(self, *exc):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)

    def _handler(self, signum, frame):
        if self.holding and not self.pressed:
            self.pressed = True
            return
        raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self):
        self.holding = True
        try:
            yield
        finally:
            self.holding = False
        if self.pressed:
            raise KeyboardInterrupt


def _in_flight(client):
    """How many tasks to keep handed over: enough to keep every worker thread busy while
    results come back, few enough that memory is bounded by them, not by the fleet."""
    try:
        threads = sum(client.nthreads().values())
    except (OSError, TimeoutError):
        threads = 0
    return max(MIN_IN_FLIGHT, IN_FLIGHT_PER_THREAD * threads)


def run_fleet(
    requests,
    out,
    client,
    config,
    persistence=diagnosis.PERSISTENCE,
    retries=RETRIES,
    backoff=BACKOFF,
    stream=None,
    onset=diagnosis.ONSET,
    max_missing=missing.MAX_MISSING,
):
    """Run `requests` (a sequence) on the Dask `client`, appending to out/results.jsonl as tasks
    finish and writing out/summary.csv at the end; tasks done in an earlier run are skipped.
    Tasks are handed over a few at a time as results come back, so a fleet of any size holds
    only those in memory. `config` is a ShippedConfig. Returns the Outcome; Ctrl-C cancels what
    is left and keeps what finished."""
    from distributed import as_completed

    stream = stream or sys.stderr
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    outcome = Outcome(total=0)
    progress = Progress(stream, outcome)
    started = time.monotonic()
    run_id = uuid.uuid4().hex[:8]
    positions: dict = {}  # key -> position of its first request
    rows: dict = {}
    read = False
    in_flight: dict = {}  # future key -> (task key, future)
    with _Interrupts() as interrupts:
        try:
            for n, request in enumerate(requests):
                positions.setdefault(task_key(request), n)
            rows, done, torn = read_results(out / RESULTS, positions, persistence)
            read = True
            outcome.total = len(positions)
            outcome.skipped = len(done)
            todo = (key for key in positions if key not in done)
            # Bound here, not as keywords of map: map takes `retries` as Dask's own.
            task = functools.partial(
                run_task,
                config=config,
                persistence=persistence,
                retries=retries,
                backoff=backoff,
                onset=onset,
                max_missing=max_missing,
            )
            limit, checked = _in_flight(client), time.monotonic()
            queue = as_completed()

            def hand_over():
                nonlocal limit, checked
                if time.monotonic() - checked > IN_FLIGHT_CHECK_S:  # workers come and go
                    limit, checked = _in_flight(client), time.monotonic()
                keys = [key for _, key in zip(range(limit - len(in_flight)), todo)]
                if not keys:
                    return
                futures = client.map(
                    task,
                    [requests[positions[key]] for key in keys],
                    key=[f"kelvane-fleet-{key}-{run_id}" for key in keys],
                    pure=False,
                )
                in_flight.update((future.key, (key, future)) for future, key in zip(futures, keys))
                queue.update(futures)

            with open(out / RESULTS, "a", encoding="utf-8", newline="\n") as sink:
                if torn:
                    sink.write("\n")
                with interrupts.held():
                    hand_over()
                progress.update(force=True)
                for future in queue:
                    with interrupts.held():
                        key, _ = in_flight.pop(future.key)
                        text = _line_of(future, requests[positions[key]], persistence)
                        future.release()
                        sink.write(text + "\n")
                        sink.flush()
                        line = json.loads(text)
                        rows[key] = tuple(summary_row(line).values())
                        if line["status"] == "done":
                            outcome.done += 1
                        else:
                            outcome.failed += 1
                        hand_over()
                    if line["status"] != "done":
                        progress.failure(line)
                    progress.update()
        except KeyboardInterrupt:
            outcome.interrupted = True
            if in_flight:
                client.cancel([future for _, future in in_flight.values()])
        finally:
            progress.close()
            outcome.seconds = time.monotonic() - started
            # An interrupt before the earlier results were read leaves their summary as it is.
            if read:
                write_summary(out / SUMMARY, positions, rows)
    return outcome


def format_outcome(outcome, out):
    ran = outcome.done + outcome.failed
    rate = f", {ran / outcome.seconds:.2f} tasks/s" if ran and outcome.seconds > 0 else ""
    head = "interrupted: " if outcome.interrupted else ""
    return (
        f"fleet: {head}{outcome.total} tasks: {outcome.done} done, {outcome.failed} failed, "
        f"{outcome.skipped} done before{rate}; wrote {Path(out) / RESULTS} and "
        f"{Path(out) / SUMMARY}"
    )
