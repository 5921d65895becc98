"""Alerts out of the state's outbox: a line in alerts.jsonl, a POST to each webhook, a log line.

An alert is written into the state with the samples that raise it, so a watcher killed before
it went out sends it after the restart; one that reached alerts.jsonl before the kill is not
appended twice (each line carries the alert's "id"). Webhooks are posted from a thread of their
own with bounded attempts, a backoff between them and a bounded queue: a sink that is down or
slow costs log lines, never the loop's time.
"""

import json
import logging
import os
import threading
import time
from urllib.parse import urlsplit

from . import state

log = logging.getLogger("kelvane_tools.watch")

BACKOFF = 1.0
MAX_BACKOFF = 60.0
# How much of the end of alerts.jsonl is read to find lines written just before a kill.
TAIL_BYTES = 1 << 20
# A webhook's answer is not read beyond this.
MAX_ANSWER = 64 * 1024


def shown(url):
    """A webhook's address for the log: no user, password or query, which may hold a secret."""
    parts = urlsplit(url)
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    port = f":{parts.port}" if parts.port else ""
    return f"{parts.scheme}://{host}{port}{parts.path}"


def line_text(body):
    return json.dumps(body, allow_nan=False, ensure_ascii=False)


def describe(body):
    """The log line of an alert."""
    who = f"model {body['Model_id']} ({body['version']})"
    if body["event"] == "data_quality":
        return f"{who}: data quality at {body['time']}: {body['detail']}"
    top = body.get("isolated") or []
    what = ""
    if top:
        first = top[0]
        unit = f" {first['unit']}" if first.get("unit") else ""
        size = (
            ""
            if first.get("magnitude") is None
            else f" ({first['magnitude']:+.4g}{unit}, {first['magnitude_sd']:+.3g} sd)"
        )
        what = f"; isolated {first['tag']}{size}"
    if body["event"] == "start":
        return (
            f"{who}: episode started at {body['start']} UTC on "
            f"{' and '.join(body['statistics'])}{what}"
        )
    return (
        f"{who}: episode ended, {body['start']} to {body['end']} UTC on "
        f"{' and '.join(body['statistics'])}{what}"
    )


def _logged_ids(path):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - TAIL_BYTES))
            tail = f.read()
    except FileNotFoundError:
        return set()
    found = set()
    for text in tail.splitlines():
        try:
            found.add(json.loads(text)["id"])
        except (ValueError, KeyError, TypeError):
            continue  # the first line of the tail, cut in two, or a line torn by a kill
    return found


def flush_lines(con, folder, checked=None):
    """Append the alerts not yet in alerts.jsonl and mark them; returns how many."""
    pending = con.execute(
        "SELECT id, key, body FROM alerts WHERE logged = 0 ORDER BY id"
    ).fetchall()
    if not pending:
        return 0
    path = os.path.join(folder, state.ALERTS)
    present = _logged_ids(path) if checked is None else checked
    written = 0
    with open(path, "a", encoding="utf-8") as f:
        for row in pending:
            body = json.loads(row["body"])
            if row["key"] not in present:
                f.write(line_text(body) + "\n")
                written += 1
            log.info("%s", describe(body))
        f.flush()
        os.fsync(f.fileno())
    with con:
        con.executemany("UPDATE alerts SET logged = 1 WHERE id = ?", [(r["id"],) for r in pending])
    return written


class Sender:
    """Posts the pending deliveries of the state's outbox, in a thread of its own."""

    def __init__(self, folder, alerts, session=None):
        self.folder = folder
        self.alerts = alerts
        self._wake = threading.Event()
        self._stop = threading.Event()
        self._thread = None
        self._session = session

    def start(self):
        if not self.alerts.webhooks:
            return self
        self._thread = threading.Thread(target=self._run, name="watch webhooks", daemon=True)
        self._thread.start()
        return self

    def poke(self):
        self._wake.set()

    def drain(self, timeout=10.0):
        """Wait (at most `timeout` seconds) until no delivery is pending."""
        if self._thread is None:
            return
        con = state.open_state(self.folder)
        try:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                left = con.execute(
                    "SELECT count(*) FROM deliveries WHERE status = 'pending'"
                ).fetchone()[0]
                if not left:
                    return
                self._wake.set()
                time.sleep(0.05)
        finally:
            con.close()

    def stop(self, timeout=10.0):
        self._stop.set()
        self._wake.set()
        if self._thread is not None:
            self._thread.join(timeout)
            self._thread = None

    def _run(self):
        import requests

        con = state.open_state(self.folder)
        session = self._session or requests.Session()
        try:
            while not self._stop.is_set():
                try:
                    self._bound(con)
                    due = con.execute(
                        "SELECT d.id, d.url, d.attempts, a.body FROM deliveries d "
                        "JOIN alerts a ON a.id = d.alert WHERE d.status = 'pending' "
                        "AND d.next_try <= ? ORDER BY d.id LIMIT 20",
                        (time.time(),),
                    ).fetchall()
                    for row in due:
                        if self._stop.is_set():
                            break
                        self._post(con, session, row)
                except Exception as e:
                    log.warning("webhooks: %s: %s", type(e).__name__, e)
                    due = []
                if not due:
                    self._wake.wait(0.5)
                    self._wake.clear()
        finally:
            con.close()

    def _bound(self, con):
        count = con.execute("SELECT count(*) FROM deliveries WHERE status = 'pending'").fetchone()[
            0
        ]
        extra = count - self.alerts.queue
        if extra > 0:
            with con:
                con.execute(
                    "UPDATE deliveries SET status = 'dropped', error = 'queue full' "
                    "WHERE id IN (SELECT id FROM deliveries WHERE status = 'pending' "
                    "ORDER BY id LIMIT ?)",
                    (extra,),
                )
            log.warning(
                "webhooks: %d undelivered alerts dropped, the oldest first (more than "
                "alerts.queue = %d waiting)",
                extra,
                self.alerts.queue,
            )

    def _post(self, con, session, row):
        attempts = row["attempts"] + 1
        try:
            with session.post(
                row["url"],
                data=row["body"].encode("utf-8"),
                headers={"Content-Type": "application/json"},
                timeout=(min(3.0, self.alerts.timeout_s), self.alerts.timeout_s),
                allow_redirects=False,
                stream=True,
            ) as answer:
                answer.raw.read(MAX_ANSWER)
                ok, error = 200 <= answer.status_code < 300, f"answered {answer.status_code}"
        except Exception as e:
            # The class only: the text of a client's error repeats the address with its query.
            ok, error = False, f"no answer ({type(e).__name__})"
        with con:
            if ok:
                con.execute(
                    "UPDATE deliveries SET status = 'done', attempts = ?, error = NULL "
                    "WHERE id = ?",
                    (attempts, row["id"]),
                )
            elif attempts >= self.alerts.retries:
                con.execute(
                    "UPDATE deliveries SET status = 'failed', attempts = ?, error = ? WHERE id = ?",
                    (attempts, error, row["id"]),
                )
                log.warning(
                    "webhook %s: %s; gave up after %d attempts", shown(row["url"]), error, attempts
                )
            else:
                wait = min(BACKOFF * 2 ** (attempts - 1), MAX_BACKOFF)
                con.execute(
                    "UPDATE deliveries SET attempts = ?, error = ?, next_try = ? WHERE id = ?",
                    (attempts, error, time.time() + wait, row["id"]),
                )
                log.info("webhook %s: %s; trying again in %g s", shown(row["url"]), error, wait)
