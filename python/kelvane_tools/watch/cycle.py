"""The watch loop: every model, every cycle, the samples since its last one.

Each cycle asks, for each model, for the samples from the one after its newest stored sample up
to the newest the historian should have (now minus `lag_s`, or --until), at most `max_samples`
at a time. The model's record is looked up once a cycle (kelvane_tools.pipeline) and checked;
the samples are fetched with the module's own `get_history_value` and evaluated with its own
`pca`, as `main` composes them, then scored for the report's statistics
(kelvane_tools.diagnosis); samples, episode changes, alerts and the new resume point are
committed in one transaction. A failure (a service down, slow or refusing, a record refused)
marks the model failing with the tool's one-line error and retries it with a doubling wait; the
others go on. While a model is behind, cycles follow each other at once.

Samples with missing or stale values are scored on the tags they have, as the run's report
scores them (kelvane_tools.quality). When the historian's values cannot form a matrix (nulls,
or points of unequal lengths), the history comes again point by point through
`get_history_value` and goes through `pca`. The newest instants no point has a value for yet
are left for a later cycle: they are not yet recorded. A point that lags behind the others
(the window ends `lag_s` before now, so it lags by more than that) has its values there taken
as missing, and the others are scored.
"""

import contextlib
import datetime
import hashlib
import json
import logging
import math
import sqlite3
import threading
import time
from types import ModuleType
from typing import Optional, TypeVar

import numpy as np

from .. import cli, deployment, diagnosis, dynamic, failures, missing, pipeline, quality
from ..constants import DEFAULT_VERSION, TIME_FORMAT
from . import alerts, episodes, state
from .state import pack, stamp

log = logging.getLogger("kelvane_tools.watch")


def utc_now():
    """Whole seconds since the epoch, now (substituted by a replay's clock)."""
    return int(time.time())


class GaveUp(Exception):
    """A replay (--until) cannot finish: a model failed too often in a row."""


GIVE_UP = 5  # consecutive failures of one model after which a replay ends
DRAIN_S = 10.0  # how long a finished replay waits for its webhooks


_T = TypeVar("_T")


def _opened(value: Optional[_T]) -> _T:
    """What Watcher.opened() provides, or RuntimeError outside it."""
    if value is None:
        raise RuntimeError("the watcher is not open: call cycle() inside Watcher.opened()")
    return value


class _Model:
    """One watched model in memory: its state row id, episode tracker and current record."""

    def __init__(self, watched, row, persistence):
        self.watched = watched
        self.id = row["id"]
        self.last_t = row["last_t"]
        self.record_hash = row["record_hash"]
        self.failures = row["failures"]
        self.status = row["status"]
        self.retry_at = 0.0
        self.model = None
        self.scorer = None  # kept while the record stays the same (its patterns are cached)
        self.scorer_hash = None
        self.open_episode = row["open_episode"]
        self.tracker = episodes.Tracker(
            persistence, row["alarmed_run"], row["normal_run"], row["run_start"]
        )

    @property
    def label(self):
        return self.watched.label


class Watcher:
    """Runs the watch file's models against the deployment until stopped or --until is done.

    `clock()` gives the current time in epoch seconds; `stop` is an Event that ends the loop
    after the current write. `since`/`until` are epoch seconds or None; `url` is the
    dashboard's address for the alerts' links (the watch file's dashboard_url first).
    """

    def __init__(
        self,
        watch,
        folder,
        config=None,
        since=None,
        until=None,
        clock=None,
        stop=None,
        url=None,
        cycle_s=None,
    ):
        self.watch = watch
        self.folder = str(folder)
        self.config = config
        self.since, self.until = since, until
        self.clock = clock or utc_now
        # Seconds between cycles once caught up: the interval, unless a replay runs faster.
        self.cycle_s = cycle_s or watch.interval_s
        self.stop = stop or threading.Event()
        self.url = (watch.dashboard_url or url or "http://127.0.0.1:8050").rstrip("/")
        self._con: Optional[sqlite3.Connection] = None
        self._sender: Optional[alerts.Sender] = None
        self._kelvane: Optional[ModuleType] = None
        self.models: list[_Model] = []

    @property
    def con(self) -> sqlite3.Connection:
        """The state database, open inside opened()."""
        return _opened(self._con)

    @property
    def sender(self) -> alerts.Sender:
        """The alerts' sender, started inside opened()."""
        return _opened(self._sender)

    @property
    def kelvane(self) -> ModuleType:
        """Kelvane bound to the deployment, inside opened()."""
        return _opened(self._kelvane)

    # ------------------------------------------------------------------ set-up

    def _load_models(self):
        found = []
        with self.con:
            for w in self.watch.models:
                key = json.dumps(w.model_id)
                self.con.execute(
                    "INSERT OR IGNORE INTO models (model_id, version, points, "
                    "interval_ms) VALUES (?, ?, ?, ?)",
                    (key, w.version, w.points, self.watch.interval_ms),
                )
                row = self.con.execute(
                    "SELECT * FROM models WHERE model_id = ? AND version = ?", (key, w.version)
                ).fetchone()
                if row["interval_ms"] != self.watch.interval_ms and row["last_t"] is not None:
                    log.warning(
                        "%s: interval changed from %d to %d ms; the stored samples keep "
                        "theirs, the new ones follow on from the last",
                        w.label,
                        row["interval_ms"],
                        self.watch.interval_ms,
                    )
                self.con.execute(
                    "UPDATE models SET points = ?, interval_ms = ? WHERE id = ?",
                    (w.points, self.watch.interval_ms, row["id"]),
                )
                m = _Model(w, row, self.watch.persistence)
                if self.since is not None and m.last_t is not None:
                    log.info(
                        "%s: resuming after its last sample, %s UTC (--since applies to "
                        "models without samples)",
                        w.label,
                        stamp(m.last_t),
                    )
                if m.open_episode is not None:
                    ep = self.con.execute(
                        'SELECT start, "end" FROM episodes WHERE id = ?', (m.open_episode,)
                    ).fetchone()
                    m.tracker.open_start, m.tracker.open_end = ep["start"], ep["end"]
                found.append(m)
        # Models no longer in the watch file keep their samples but stop being shown as live.
        ids = [m.id for m in found]
        with self.con:
            self.con.execute(
                f"UPDATE models SET status = 'not watched' WHERE id NOT IN "
                f"({','.join('?' * len(ids))})",
                ids,
            )
        return found

    # ------------------------------------------------------------------ the loop

    def run(self):
        """The loop; returns when stopped or when --until is reached (GaveUp when a replay
        cannot finish)."""
        with self.opened():
            self._loop()

    @contextlib.contextmanager
    def opened(self):
        """The state folder locked and open, the alerts' sender started and Kelvane bound to
        the deployment, for cycle() calls."""
        lock = state.FolderLock(self.folder).acquire()
        try:
            self._con = state.open_state(self.folder)
            with self.con:  # a cycle a kill cut short
                self.con.execute(
                    "UPDATE cycles SET status = 'interrupted' WHERE status = 'running'"
                )
            self.models = self._load_models()
            alerts.flush_lines(self.con, self.folder)
            self._sender = alerts.Sender(self.folder, self.watch.alerts).start()
            with deployment.bound(self.config) as kelvane:
                self._kelvane = kelvane
                try:
                    yield self
                finally:
                    self._kelvane = None
        finally:
            if self._sender is not None:
                self._sender.stop()
                self._sender = None
            if self._con is not None:
                self._con.close()
                self._con = None
            lock.release()

    def _loop(self):
        interval = self.cycle_s
        while not self.stop.is_set():
            began = time.monotonic()
            behind, done = self.cycle()
            if done:
                # A replay's alerts go out before it ends; a stop by signal does not wait.
                self.sender.drain(DRAIN_S)
                return
            if behind:
                continue
            wake = began + interval
            waiting = [m.retry_at for m in self.models if m.retry_at > time.monotonic()]
            if waiting:
                wake = min(wake, min(waiting))
            self.stop.wait(max(0.0, wake - time.monotonic()))

    def horizon(self):
        newest = self.clock() - self.watch.lag_s
        return newest if self.until is None else min(newest, self.until)

    def cycle(self):
        """One pass over the models: (some model is behind, --until reached by all)."""
        started = time.time()
        cur = self.con.execute(
            "INSERT INTO cycles (started, status) VALUES (?, 'running')", (started,)
        )
        self.con.commit()
        cycle_id = cur.lastrowid
        horizon = self.horizon()
        written = failed = 0
        behind = False
        errors = []
        for m in self.models:
            if self.stop.is_set():
                break
            if m.retry_at > time.monotonic():
                failed += 1
                continue
            try:
                count, more = self.step(m, horizon)
                written += count
                behind = behind or more
            except GaveUp as e:
                with self.con:
                    self.con.execute(
                        "UPDATE cycles SET finished = ?, status = 'failed', "
                        "detail = ? WHERE id = ?",
                        (time.time(), str(e), cycle_id),
                    )
                raise
            except Exception as e:
                failed += 1
                errors.append(self._failed(m, e))
        status = "failed" if failed and not written else "partial" if failed else "ok"
        with self.con:
            self.con.execute(
                "UPDATE cycles SET finished = ?, status = ?, samples = ?, "
                "failed = ?, detail = ? WHERE id = ?",
                (time.time(), status, written, failed, "\n".join(errors) or None, cycle_id),
            )
            state.trim_cycles(self.con)
        alerts.flush_lines(self.con, self.folder)
        self.sender.poke()
        done = self.until is not None and all(
            m.last_t is not None and m.last_t + self.watch.interval_s > self.until
            for m in self.models
        )
        return behind and not failed, done

    def _failed(self, m, error):
        config = getattr(self._kelvane, "config", None)
        if isinstance(error, cli.ToolError):
            text = str(error)
        else:
            text = str(failures.explained(error, config))
        shown = redact(text, config)
        m.failures += 1
        wait = min(self.watch.retry_s * 2 ** (m.failures - 1), max(self.watch.interval_s, 1))
        m.retry_at = time.monotonic() + wait
        m.status = "failing"
        with self.con:
            self.con.execute(
                "UPDATE models SET status = 'failing', error = ?, failures = ?, "
                "checked = ? WHERE id = ?",
                (shown, m.failures, time.time(), m.id),
            )
        log.warning("%s: cycle failed: %s (retrying in %g s)", m.label, text, wait)
        if self.until is not None and m.failures >= GIVE_UP:
            raise GaveUp(f"{m.label} failed {m.failures} times in a row, the last time: {text}")
        return f"{m.label}: {shown}"

    # ------------------------------------------------------------------ one model

    def _request(self, m, points, first, last):
        end = last + 1  # the window ends after its last instant, which it thus includes
        request = {
            "Test_Data": {
                "points": points,
                "time": f"{stamp(first)},{stamp(end)}",
                "interval": self.watch.interval_ms,
            },
            "Model_id": m.watched.model_id,
        }
        if m.watched.version != DEFAULT_VERSION:
            request["version"] = m.watched.version
        return request

    def _record(self, m, first, last):
        """The checked record and its request for the window [first, last]."""
        kelvane = self.kelvane
        probe = self._request(m, m.watched.points or "", first, last)
        record = pipeline.explained_record(kelvane, probe)
        model = diagnosis.check_record(record)
        points = m.watched.points
        if points is None:
            if not model.get("tags"):
                raise diagnosis.RecordError(
                    f"{m.label}: the record has no tags and the watch "
                    'file gives no points; add "points"'
                )
            points = ",".join(model["tags"])
        request = self._request(m, points, first, last)
        diagnosis.check_points(model, request)
        digest = hashlib.sha256(json.dumps(model, sort_keys=True).encode()).hexdigest()[:16]
        if m.record_hash is not None and digest != m.record_hash:
            log.info(
                "%s: the record in the store changed; samples from %s UTC on use the new one",
                m.label,
                stamp(first),
            )
        m.record_hash = digest
        return model, request

    def step(self, m, horizon):
        """Fetch, evaluate and commit the model's next samples: (samples written, behind)."""
        step_s = self.watch.interval_s
        if m.last_t is not None:
            first = m.last_t + step_s
        elif self.since is not None:
            first = self.since
        else:
            first = horizon - horizon % step_s
        if first > horizon:
            return 0, False
        n = min(self.watch.max_samples, (horizon - first) // step_s + 1)
        last = first + (n - 1) * step_s
        model, request = self._record(m, first, last)
        try:
            result = self._evaluate(model, request, self._history(request))
        except (ValueError, TypeError) as e:
            if not quality.is_data_problem(e):
                raise
            result, count = self._per_point(model, request, n)
            if count == 0:
                self._missing(m, first, last)
                return 0, False
            self._commit(m, model, result, first, count)
            return count, n == self.watch.max_samples or count < n
        count = len(result["SPE"])
        if count == n + 1 and step_s == 1:
            count = n  # a historian that includes the window's end: that instant comes again
        if count < n and count:
            # Short: the data end early (lagging), unless they start late; a window of exactly
            # the samples given must give as many again for them to be placed from the start.
            check = self._request(
                m, request["Test_Data"]["points"], first, first + (count - 1) * step_s
            )
            if len(self._history(check)) != count:
                count = 0
        if count > n:
            raise diagnosis.RequestError(
                f"the historian gave {count} samples where the window "
                f"{request['Test_Data']['time']} holds {n}"
            )
        if count == 0:
            self._missing(m, first, last)
            return 0, False
        self._commit(m, model, result, first, count)
        return count, n == self.watch.max_samples or count < n

    def _history(self, request):
        """The sample matrix of `request`, as `main` fetches it."""
        data = request["Test_Data"]
        return self.kelvane.get_history_value(data["points"], data["time"], data["interval"])

    def _evaluate(self, model, request, data):
        """`main`'s result document for `request` and its history, the record already found."""
        result = self.kelvane.pca(model, data)
        text = request["Test_Data"]["time"]
        result["time"] = text[: text.index(",")]
        return result

    def _per_point(self, model, request, n):
        """(result, samples to commit) from the history fetched point by point, for what `main`
        refuses; the samples end where `arrived` says."""
        X, _ = quality.history(self.kelvane, request)
        X = X[:n]
        count = arrived(X)
        if count == 0:
            return None, 0
        result = self.kelvane.pca(model, np.ascontiguousarray(X[:count]))
        return result, count

    def _missing(self, m, first, last):
        detail = (
            f"the historian has no samples from {stamp(first)} to {stamp(last)} UTC "
            f"(lag_s {self.watch.lag_s})"
        )
        fresh = m.status != "missing"
        m.status = "missing"
        with self.con:
            self.con.execute(
                "UPDATE models SET status = 'missing', error = ?, failures = 0, "
                "checked = ? WHERE id = ?",
                (detail, time.time(), m.id),
            )
            if fresh:
                self._event(m, first, "missing", detail)
        if fresh:
            log.warning("%s: %s", m.label, detail)
        if self.until is not None:
            m.failures += 1
            m.retry_at = time.monotonic() + min(
                self.watch.retry_s * 2 ** (m.failures - 1), max(self.watch.interval_s, 1)
            )
            if m.failures >= GIVE_UP:
                raise GaveUp(f"{m.label}: {detail}")

    def _event(self, m, t, kind, detail):
        cur = self.con.execute(
            "INSERT OR IGNORE INTO events (model, t, kind, detail) VALUES (?, ?, ?, ?)",
            (m.id, t, kind, detail),
        )
        if cur.rowcount and self.watch.alerts.data_quality:
            body = {
                "event": "data_quality",
                "id": f"{m.id}-{t}-{kind}",
                "Model_id": m.watched.model_id,
                "version": m.watched.version,
                "time": stamp(t),
                "kind": kind,
                "detail": detail,
                "url": f"{self.url}/model/{m.id}",
            }
            self._outbox(body)

    def _outbox(self, body):
        cur = self.con.execute(
            "INSERT OR IGNORE INTO alerts (key, body) VALUES (?, ?)",
            (body["id"], alerts.line_text(body)),
        )
        if cur.rowcount:
            self.con.executemany(
                "INSERT OR IGNORE INTO deliveries (alert, url) VALUES (?, ?)",
                [(cur.lastrowid, url) for url in self.watch.alerts.webhooks],
            )

    def _commit(self, m, model, result, first, count):
        kelvane = self.kelvane
        step_s = self.watch.interval_s
        table, source = diagnosis.limits(model)
        tags = list(
            model.get("tags")
            or diagnosis.request_points({"Test_Data": {"points": m.watched.points or ""}})
        )
        module_spe = [math.nan if v is None else v for v in result["SPE"][:count]]
        measured = diagnosis.sample_matrix([series[:count] for series in result["sampleData"]])
        recon = diagnosis.sample_matrix([series[:count] for series in result["reconData"]])
        base = tags[: len(tags) // (dynamic.lags_of(model) + 1)]
        mean = np.asarray(model["Train_X_mean"], float)
        std = np.asarray(model["Train_X_std"], float)
        held = self._held(m, base)
        if m.scorer is None or m.scorer_hash != m.record_hash:
            m.scorer = missing.Scorer(model, self.watch.max_missing)
            m.scorer_hash = m.record_hash
        q = quality.score(
            model,
            measured,
            module_spe,
            [count],
            self.watch.interval_ms,
            before=held,
            scorer=m.scorer,
        )
        spe, t2, Z = q.spe, q.t2, q.completed
        # The module reconstructs nothing of a sample with a value missing; the model's own
        # reconstruction of the completed sample stands in, as in the run's chart.
        filled = Z @ diagnosis.projector_complement(model) * std + mean
        recon = np.where(np.isfinite(recon), recon, filled)
        spe_alarm, t2_alarm = diagnosis.alarms(spe, t2, table)
        unscored = ~q.scored
        times = [first + i * step_s for i in range(count)]
        corrections = np.full(Z.shape, math.nan)
        on_spe = np.flatnonzero(spe_alarm)
        if len(on_spe):
            corrections[on_spe] = q.isolate(
                on_spe, table["SPE"][f"{diagnosis.ALARM:g}"], kelvane.Lars
            )

        tracker = m.tracker
        changes, keep = [], []
        for i, t in enumerate(times):
            alarm = bool(spe_alarm[i] or t2_alarm[i])
            change = tracker.feed(t, alarm, bool(unscored[i]))
            if change:
                changes.append(change)
            if alarm or tracker.keeps_vectors or (change and change[0] == "close"):
                keep.append(i)

        descriptions, units = episodes.names(model)
        with self.con:
            con = self.con
            con.execute(
                "UPDATE models SET tags = ?, descriptions = ?, units = ?, std = ?, "
                "limits = ?, limits_source = ?, record_hash = ? WHERE id = ?",
                (
                    json.dumps(tags),
                    json.dumps(descriptions),
                    json.dumps(units),
                    json.dumps(list(model["Train_X_std"])),
                    json.dumps(table),
                    source,
                    m.record_hash,
                    m.id,
                ),
            )
            con.executemany(
                "INSERT OR IGNORE INTO samples VALUES (?, ?, ?, ?, ?, ?, ?)",
                [
                    (
                        m.id,
                        t,
                        episodes.finite(spe[i]),
                        episodes.finite(t2[i]),
                        int(spe_alarm[i]),
                        int(t2_alarm[i]),
                        int(unscored[i]),
                    )
                    for i, t in enumerate(times)
                ],
            )
            con.executemany(
                "INSERT OR IGNORE INTO vectors (model, t, measured, recon, z, correction, "
                "unusable) VALUES (?, ?, ?, ?, ?, ?, ?)",
                [
                    (
                        m.id,
                        times[i],
                        pack(measured[i]),
                        pack(recon[i]),
                        pack(Z[i]),
                        pack(corrections[i]) if spe_alarm[i] else None,
                        pack(q.unusable[i]) if q.unusable[i].any() else None,
                    )
                    for i in keep
                ],
            )
            self._quality(m, times, unscored, q, tags)
            self._stretches(m, times, q, measured, base, held)
            touched, raised = set(), []
            open_id = m.open_episode
            for change in changes:
                if change[0] == "open":
                    cur = con.execute(
                        'INSERT INTO episodes (model, start, "end", open, '
                        "statistics, isolated, isolated_episode) "
                        "VALUES (?, ?, ?, 1, '[]', '[]', '[]')",
                        (m.id, change[1], change[1]),
                    )
                    open_id = cur.lastrowid
                    touched.add(open_id)
                    raised.append(("start", open_id))
                else:
                    con.execute(
                        'UPDATE episodes SET "end" = ?, open = 0 WHERE id = ?', (change[2], open_id)
                    )
                    touched.add(open_id)
                    raised.append(("end", open_id))
                    open_id = None
            if open_id is not None:
                con.execute(
                    'UPDATE episodes SET "end" = ? WHERE id = ?', (tracker.open_end, open_id)
                )
                touched.add(open_id)
            for episode_id in touched:
                episodes.refresh(con, episode_id, model, tags, self.watch.onset_samples)
            for event, episode_id in raised:
                row = con.execute("SELECT * FROM episodes WHERE id = ?", (episode_id,)).fetchone()
                body = episodes.document(
                    row, m.watched.model_id, m.watched.version, f"{self.url}/episode/{episode_id}"
                )
                body = {
                    "event": event,
                    **body,
                    "episode": body["id"],
                    "id": f"{m.id}-{row['start']}-{event}",
                }
                self._outbox(body)
            last = times[-1]
            status = "episode" if open_id is not None else "normal"
            con.execute(
                "UPDATE models SET last_t = ?, alarmed_run = ?, normal_run = ?, "
                "run_start = ?, open_episode = ?, status = ?, error = NULL, "
                "failures = 0, checked = ? WHERE id = ?",
                (
                    last,
                    tracker.alarmed,
                    tracker.normal,
                    tracker.run_start,
                    open_id,
                    status,
                    time.time(),
                    m.id,
                ),
            )
        m.open_episode = open_id
        m.last_t = last
        m.failures = 0
        m.retry_at = 0.0
        if m.status in ("failing", "missing"):
            log.info("%s: samples again from %s UTC", m.label, stamp(first))
        m.status = status

    def _quality(self, m, times, unscored, q, tags):
        """A data-quality event where a stretch of unscored samples begins."""
        before = self.con.execute(
            "SELECT unscored FROM samples WHERE model = ? AND t < ? ORDER BY t DESC LIMIT 1",
            (m.id, times[0]),
        ).fetchone()
        previous = bool(before and before["unscored"])
        for i, t in enumerate(times):
            if unscored[i] and not previous:
                said = []
                for what, mask in (("no value for", q.absent[i]), ("held too long:", q.stale[i])):
                    gone = [tags[j] for j in np.flatnonzero(mask)]
                    if gone:
                        said.append(f"{what} {_listed(gone)}")
                self._event(m, t, "unscored", "; ".join(said) or "no value")
            previous = bool(unscored[i])

    def _held(self, m, base):
        """The runs of equal values each base tag ended its last committed sample with."""
        rows = self.con.execute(
            "SELECT tag, value, samples FROM held WHERE model = ?", (m.id,)
        ).fetchall()
        found = {r["tag"]: (r["value"], r["samples"]) for r in rows}
        return [found.get(tag) for tag in base]

    def _stretches(self, m, times, q, measured, base, held):
        """The batch's missing and stale stretches per tag, each joined to the stored one it
        continues; an alert (with data_quality alerts on) where one begins. The tags' runs of
        equal values are kept for the next batch."""
        step_s = self.watch.interval_s
        first = times[0]
        values = measured[:, : len(base)]
        found = quality.events(
            {"missing": q.absent[:, : len(base)], "stale": q.stale}, base, times, [len(times)]
        )
        for entry in found:
            tag, kind, start, end = entry["tag"], entry["kind"], entry["start"], entry["end"]
            j = base.index(tag)
            if kind == "stale" and start == first and held[j] and values[0, j] == held[j][0]:
                # The held run began before this batch: it is stale from its own first sample.
                start = first - held[j][1] * step_s
            joined = None
            if start <= first:
                joined = self.con.execute(
                    "SELECT start FROM quality WHERE model = ? AND tag = ? AND kind = ? "
                    'AND "end" = ?',
                    (m.id, tag, kind, first - step_s),
                ).fetchone()
            if joined is not None:
                self.con.execute(
                    'UPDATE quality SET "end" = ? WHERE model = ? AND tag = ? AND kind = ? '
                    "AND start = ?",
                    (end, m.id, tag, kind, joined["start"]),
                )
                continue
            cur = self.con.execute(
                'INSERT OR IGNORE INTO quality (model, tag, kind, start, "end") '
                "VALUES (?, ?, ?, ?, ?)",
                (m.id, tag, kind, start, end),
            )
            if cur.rowcount and self.watch.alerts.data_quality:
                said = "no value" if kind == "missing" else "value held longer than in training"
                self._outbox(
                    {
                        "event": "data_quality",
                        "id": f"{m.id}-{start}-{kind}-{tag}",
                        "Model_id": m.watched.model_id,
                        "version": m.watched.version,
                        "time": stamp(start),
                        "kind": kind,
                        "tag": tag,
                        "detail": f"{said} for {tag}",
                        "url": f"{self.url}/model/{m.id}",
                    }
                )
        self.con.execute("DELETE FROM held WHERE model = ?", (m.id,))
        self.con.executemany(
            "INSERT INTO held (model, tag, value, samples) VALUES (?, ?, ?, ?)",
            [
                (m.id, tag, run[0], run[1])
                for tag, run in zip(base, quality.last_runs(values, held))
                if run is not None
            ],
        )


def _listed(tags, shown=5):
    return ", ".join(tags[:shown]) + (f" and {len(tags) - shown} more" if len(tags) > shown else "")


def arrived(X):
    """How many leading rows of X (instants × points, NaN where a point has no value) to score
    now: up to the newest instant any point has a value for. Later ones are not yet recorded
    and wait for a later cycle; a point without values before that lags behind the others, and
    since the window already ends `lag_s` before now, by more than `lag_s`: its values there
    are missing."""
    finite = np.isfinite(np.asarray(X, float)).any(axis=1)
    return int(len(finite) - np.argmax(finite[::-1])) if finite.any() else 0


def parse_time(text, option):
    """Epoch seconds of a --since/--until time (ValueError with the option's name)."""
    try:
        return state.epoch(datetime.datetime.strptime(text, TIME_FORMAT))
    except ValueError:
        raise ValueError(f"{option} {text!r} is not a time like '2021-01-13 12:52:40'") from None


def redact(text, config):
    """`text` with every value of the deployment config named instead of shown: the state is
    read by the dashboard, which must not show a host, a port or a password."""
    if config is None:
        return text
    values = []
    for name in dir(config):
        secret = any(word in name.upper() for word in ("PWD", "PASS", "TOKEN", "SECRET", "KEY"))
        if name not in failures.SETTINGS and not secret:
            continue
        try:
            value = getattr(config, name)
        except Exception:
            continue
        if isinstance(value, (str, int, float)) and not isinstance(value, bool):
            shown = str(value)
            if len(shown) >= 2:
                values.append((shown, name))
    for shown, name in sorted(values, key=lambda v: -len(v[0])):
        text = text.replace(shown, f"<config.{name}>")
    return text
