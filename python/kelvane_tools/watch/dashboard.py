"""The dashboard: pages and a JSON API over the watcher's state, read-only.

Pages (/, /model/ID, /episode/ID) are small HTML shells; their script reads the JSON API under
/api (documented at /api/openapi.json) and draws with plotly, whose browser bundle is served
from the plotly package itself, so nothing is fetched from outside. The state database is
opened read-only. With a token, every request must carry it: "Authorization: Bearer TOKEN", or
once as ?token=TOKEN, which sets a cookie and sends the browser on without it.
"""

import contextlib
import hmac
import html
import json
import math
import threading
import time
from importlib import resources
from pathlib import Path
from typing import Optional
from urllib.parse import urlencode

import numpy as np

from . import episodes, state
from .state import stamp

COOKIE = "kelvane_watch_token"
MAX_POINTS = 2000  # points per series a chart gets for any range; alarmed samples come on top
MAX_STRETCHES = 2000  # data-quality stretches one answer holds at most: the latest
LIVE_POLL_MS = 2000


def _plotly_js():
    import plotly

    return Path(plotly.__file__).parent / "package_data" / "plotly.min.js"


def downsample(values, alarmed, max_points=MAX_POINTS):
    """Positions of the samples a chart needs: all of them up to `max_points`, else per bucket
    the lowest and highest of each series in `values` (a list of arrays), plus every alarmed
    sample and the first and last of the range."""
    n = len(alarmed)
    if n <= max_points:
        return np.arange(n)
    keep = [np.flatnonzero(alarmed), np.array([0, n - 1])]
    buckets = max(1, max_points // (2 * len(values)))
    edges = np.linspace(0, n, buckets + 1).astype(int)
    for series in values:
        series = np.asarray(series, float)
        low = np.where(np.isnan(series), np.inf, series)
        high = np.where(np.isnan(series), -np.inf, series)
        for a, b in zip(edges[:-1], edges[1:]):
            if b > a:
                keep.append(np.array([a + np.argmin(low[a:b]), a + np.argmax(high[a:b])]))
    return np.unique(np.concatenate(keep))


def _num(value):
    return (
        None if value is None or (isinstance(value, float) and not math.isfinite(value)) else value
    )


def _where(model, *bounds):
    """(conditions, arguments) of one model's rows within the (condition, value) bounds given,
    a bound whose value is None left out."""
    where, args = ["model = ?"], [model]
    for condition, value in bounds:
        if value is not None:
            where.append(condition)
            args.append(value)
    return where, args


class Reader:
    """Queries of the API over a read-only connection per call."""

    def __init__(self, folder):
        self.folder = folder

    def _con(self):
        # closed when the query is done: a connection left to the collector holds its file
        return contextlib.closing(state.open_readonly(self.folder))

    def _model_doc(self, row, con):
        opened = [
            r["id"]
            for r in con.execute(
                "SELECT id FROM episodes WHERE model = ? AND open = 1 ORDER BY start", (row["id"],)
            )
        ]
        count = con.execute(
            "SELECT count(*) FROM episodes WHERE model = ?", (row["id"],)
        ).fetchone()[0]
        return {
            "id": row["id"],
            "Model_id": json.loads(row["model_id"]),
            "version": row["version"],
            "state": _state_name(row["status"]),
            "last_sample": stamp(row["last_t"]),
            "open_episodes": opened,
            "episodes": count,
            "error": row["error"],
            "interval_ms": row["interval_ms"],
        }

    def models(self):
        with self._con() as con:
            return [
                self._model_doc(r, con) for r in con.execute("SELECT * FROM models ORDER BY id")
            ]

    def model(self, model):
        with self._con() as con:
            row = con.execute("SELECT * FROM models WHERE id = ?", (model,)).fetchone()
            if row is None:
                return None
            doc = self._model_doc(row, con)
            doc.update(
                tags=state.json_or(row["tags"], []),
                descriptions=state.json_or(row["descriptions"], []),
                units=state.json_or(row["units"], []),
                limits=state.json_or(row["limits"]),
                limits_source=row["limits_source"],
            )
            first = con.execute("SELECT min(t) FROM samples WHERE model = ?", (model,)).fetchone()
            doc["first_sample"] = stamp(first[0])
            return doc

    def samples(self, model, start=None, end=None, after=None, max_points=MAX_POINTS):
        where, args = _where(model, ("t > ?", after), ("t >= ?", start), ("t <= ?", end))
        with self._con() as con:
            cur = con.cursor()
            cur.row_factory = None  # plain tuples: a month of samples is 43200 rows
            rows = cur.execute(
                f"SELECT t, spe, t2, spe_alarm, t2_alarm, unscored FROM samples "
                f"WHERE {' AND '.join(where)} ORDER BY t",
                args,
            ).fetchall()
        total = len(rows)
        if not rows:
            return {
                "time": [],
                "SPE": [],
                "T2": [],
                "alarm": [],
                "SPE_alarm": [],
                "T2_alarm": [],
                "unscored": [],
                "total": 0,
                "downsampled": False,
            }
        table = np.array(rows, dtype=float)  # a NULL statistic becomes NaN
        t = table[:, 0].astype(np.int64)
        spe, t2 = table[:, 1], table[:, 2]
        spe_alarm, t2_alarm, unscored = (table[:, k] != 0 for k in (3, 4, 5))
        alarm = spe_alarm | t2_alarm
        edges = unscored & ~np.r_[False, unscored[:-1]] | unscored & ~np.r_[unscored[1:], False]
        keep = downsample([spe, t2], alarm | edges, max_points)
        return {
            "time": [stamp(int(v)) for v in t[keep]],
            "SPE": [None if not np.isfinite(v) else float(v) for v in spe[keep]],
            "T2": [None if not np.isfinite(v) else float(v) for v in t2[keep]],
            "alarm": alarm[keep].tolist(),
            "SPE_alarm": spe_alarm[keep].tolist(),
            "T2_alarm": t2_alarm[keep].tolist(),
            "unscored": unscored[keep].tolist(),
            "total": total,
            "downsampled": len(keep) < total,
        }

    def _names(self, con, model):
        row = con.execute("SELECT model_id, version FROM models WHERE id = ?", (model,)).fetchone()
        return json.loads(row["model_id"]), row["version"]

    def episodes(self, model, start=None, end=None):
        where, args = _where(model, ('"end" >= ?', start), ("start <= ?", end))
        with self._con() as con:
            model_id, version = self._names(con, model)
            return [
                episodes.document(r, model_id, version, f"/episode/{r['id']}")
                for r in con.execute(
                    f"SELECT * FROM episodes WHERE {' AND '.join(where)} ORDER BY start", args
                )
            ]

    def episode(self, episode_id):
        with self._con() as con:
            row = con.execute("SELECT * FROM episodes WHERE id = ?", (episode_id,)).fetchone()
            if row is None:
                return None
            model_id, version = self._names(con, row["model"])
            doc = episodes.document(row, model_id, version, f"/episode/{row['id']}")
            doc["model"] = row["model"]
            whole = {e["tag"]: n for n, e in enumerate(doc["isolated_episode"], start=1)}
            onset = {e["tag"]: n for n, e in enumerate(doc["isolated"], start=1)}
            doc["ranks"] = [
                {"tag": tag, "onset": onset.get(tag), "episode": whole.get(tag)}
                for tag in list(onset) + [t for t in whole if t not in onset]
            ]
            return doc

    def signals(self, episode_id, top=3):
        """Measured against reconstructed values of the episode's top isolated tags."""
        with self._con() as con:
            row = con.execute("SELECT * FROM episodes WHERE id = ?", (episode_id,)).fetchone()
            if row is None:
                return None
            model = con.execute(
                "SELECT tags, units, descriptions FROM models WHERE id = ?", (row["model"],)
            ).fetchone()
            tags = state.json_or(model["tags"], [])
            units = state.json_or(model["units"], [])
            descriptions = state.json_or(model["descriptions"], [])
            chosen = [e["tag"] for e in json.loads(row["isolated"])[:top]]
            for e in json.loads(row["isolated_episode"]):
                if len(chosen) >= top:
                    break
                if e["tag"] not in chosen:
                    chosen.append(e["tag"])
            vectors = con.execute(
                "SELECT t, measured, recon FROM vectors WHERE model = ? "
                "AND t BETWEEN ? AND ? ORDER BY t",
                (row["model"], row["start"], row["end"]),
            ).fetchall()
        vectors = [
            v for v in vectors if v["measured"] is not None and len(v["measured"]) == 8 * len(tags)
        ]  # of the current record's variables
        times = [stamp(v["t"]) for v in vectors]
        measured = np.array([state.unpack(v["measured"]) for v in vectors]).reshape(-1, len(tags))
        recon = np.array([state.unpack(v["recon"]) for v in vectors]).reshape(-1, len(tags))
        out = []
        for tag in chosen:
            j = tags.index(tag)
            out.append(
                {
                    "tag": tag,
                    "description": descriptions[j] if descriptions else None,
                    "unit": units[j] if units else None,
                    "time": times,
                    "measured": [_num(float(v)) for v in measured[:, j]],
                    "reconstructed": [_num(float(v)) for v in recon[:, j]],
                }
            )
        return out

    def events(self, model, start=None, end=None):
        where, args = _where(model, ("t >= ?", start), ("t <= ?", end))
        with self._con() as con:
            return [
                {"time": stamp(r["t"]), "kind": r["kind"], "detail": r["detail"]}
                for r in con.execute(
                    f"SELECT * FROM events WHERE {' AND '.join(where)} ORDER BY t", args
                )
            ]

    def data_quality(self, model, start=None, end=None, limit=None):
        """The missing and stale stretches per tag that overlap the range, as the run's report
        lists them (with each tag's description and unit): the latest `limit` of them."""
        where, args = _where(model, ('"end" >= ?', start), ("start <= ?", end))
        with self._con() as con:
            row = con.execute(
                "SELECT tags, descriptions, units FROM models WHERE id = ?", (model,)
            ).fetchone()
            tags = state.json_or(row["tags"], []) if row else []
            descriptions = state.json_or(row["descriptions"], []) if row else []
            units = state.json_or(row["units"], []) if row else []
            rows = con.execute(
                f"SELECT * FROM quality WHERE {' AND '.join(where)} "
                "ORDER BY start DESC, tag DESC LIMIT ?",
                args + [limit or MAX_STRETCHES],
            ).fetchall()
        named = {
            t: (
                descriptions[j] if j < len(descriptions) else None,
                units[j] if j < len(units) else None,
            )
            for j, t in enumerate(tags)
        }
        return [
            {
                "tag": r["tag"],
                "description": named.get(r["tag"], (None, None))[0],
                "unit": named.get(r["tag"], (None, None))[1],
                "kind": r["kind"],
                "start": stamp(r["start"]),
                "end": stamp(r["end"]),
            }
            for r in reversed(rows)
        ]

    def cycles(self, limit=50):
        with self._con() as con:
            return [
                {
                    "id": r["id"],
                    "started": r["started"],
                    "finished": r["finished"],
                    "status": r["status"],
                    "samples": r["samples"],
                    "failed": r["failed"],
                    "detail": r["detail"],
                }
                for r in con.execute("SELECT * FROM cycles ORDER BY id DESC LIMIT ?", (limit,))
            ]


def _state_name(status):
    return {
        "episode": "in an episode",
        "missing": "data missing",
        "failing": "failing",
        "normal": "normal",
    }.get(status, status)


def _time_param(text, name):
    from fastapi import HTTPException

    if text is None:
        return None
    try:
        return state.parse_stamp(text)
    except ValueError:
        raise HTTPException(
            400, f"{name} {text!r} is not a time like '2021-01-13 12:52:40'"
        ) from None


PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="/static/dashboard.css">
<script src="/static/plotly.min.js"></script>
<script src="/static/dashboard.js" defer></script></head>
<body data-page="{page}" data-id="{ident}" data-poll="{poll}">
<header><a href="/" class="home">Kelvane watch</a><span id="crumb">{crumb}</span>
<span id="updated"></span></header>
<main id="main"><p class="muted">loading…</p></main>
</body></html>
"""


def _page(page, title, crumb="", ident=""):
    from fastapi.responses import HTMLResponse

    return HTMLResponse(
        PAGE.format(
            page=page,
            title=html.escape(title),
            ident=html.escape(ident),
            crumb=html.escape(crumb),
            poll=LIVE_POLL_MS,
        ),
        headers={"Cache-Control": "no-store"},
    )


def create_app(folder, token=None):
    """The dashboard's ASGI application over the state folder `folder`."""
    from fastapi import FastAPI, HTTPException, Query, Request
    from fastapi.responses import FileResponse, JSONResponse, PlainTextResponse, RedirectResponse

    reader = Reader(folder)
    app = FastAPI(
        title="Kelvane watch",
        version="1",
        description="Read-only view of a kelvane-watch state folder: models, samples, "
        "episodes, data-quality events and cycles.",
        docs_url=None,
        redoc_url=None,
        openapi_url="/api/openapi.json",
    )
    static = resources.files(__package__) / "static"

    @app.middleware("http")
    async def guard(request: Request, call_next):
        if request.method not in ("GET", "HEAD"):
            return PlainTextResponse("the dashboard is read-only", status_code=405)
        if token is not None:
            given = request.query_params.get("token")
            if given is not None and hmac.compare_digest(given.encode(), token.encode()):
                rest = [(k, v) for k, v in request.query_params.multi_items() if k != "token"]
                target = request.url.path + ("?" + urlencode(rest) if rest else "")
                answer = RedirectResponse(target, status_code=303)
                answer.set_cookie(COOKIE, token, httponly=True, samesite="strict")
                return answer
            header = request.headers.get("authorization", "")
            offered = (
                header[7:]
                if header.lower().startswith("bearer ")
                else request.cookies.get(COOKIE, "")
            )
            if not hmac.compare_digest(offered.encode(), token.encode()):
                return PlainTextResponse(
                    "a token is required: open the dashboard with "
                    "?token=TOKEN or send 'Authorization: Bearer TOKEN'",
                    status_code=401,
                )
        answer = await call_next(request)
        answer.headers.setdefault("X-Content-Type-Options", "nosniff")
        return answer

    def found(value, what):
        if value is None:
            raise HTTPException(404, f"no such {what}")
        return value

    def guarded(work):
        try:
            return work()
        except state.StateError as e:
            raise HTTPException(503, str(e)) from None

    @app.get("/", include_in_schema=False)
    def overview_page():
        return _page("overview", "Kelvane watch")

    @app.get("/model/{model}", include_in_schema=False)
    def model_page(model: int):
        doc = found(guarded(lambda: reader.model(model)), "model")
        label = f"model {doc['Model_id']} ({doc['version']})"
        return _page("model", f"{label} · Kelvane watch", label, str(model))

    @app.get("/episode/{episode}", include_in_schema=False)
    def episode_page(episode: int):
        doc = found(guarded(lambda: reader.episode(episode)), "episode")
        label = f"model {doc['Model_id']} ({doc['version']}) · episode from {doc['start']}"
        return _page("episode", f"{label} · Kelvane watch", label, str(episode))

    @app.get("/static/plotly.min.js", include_in_schema=False)
    def plotly_js():
        return FileResponse(
            _plotly_js(), media_type="text/javascript", headers={"Cache-Control": "max-age=86400"}
        )

    @app.get("/static/{name}", include_in_schema=False)
    def own_static(name: str):
        if name not in ("dashboard.js", "dashboard.css"):
            raise HTTPException(404, "no such file")
        kind = "text/javascript" if name.endswith(".js") else "text/css"
        return PlainTextResponse(
            (static / name).read_text(encoding="utf-8"),
            media_type=kind,
            headers={"Cache-Control": "no-cache"},
        )

    @app.get("/api/models", summary="Every model's state, last sample and open episodes")
    def api_models():
        return {"models": guarded(reader.models), "time": stamp(int(time.time()))}

    @app.get("/api/models/{model}", summary="One model: state, tags, units and limits")
    def api_model(model: int):
        return found(guarded(lambda: reader.model(model)), "model")

    @app.get(
        "/api/models/{model}/samples",
        summary="SPE, T² and alarms over a range, downsampled to max_points per series "
        "(every alarmed sample kept)",
    )
    def api_samples(
        model: int,
        start: Optional[str] = None,
        end: Optional[str] = None,
        after: Optional[str] = None,
        max_points: int = Query(MAX_POINTS, ge=10, le=100_000),
    ):
        found(guarded(lambda: reader.model(model)), "model")
        return guarded(
            lambda: reader.samples(
                model,
                _time_param(start, "start"),
                _time_param(end, "end"),
                _time_param(after, "after"),
                max_points,
            )
        )

    def over_range(read, model, start, end, *more):
        """What `read` gives of one known model between two time parameters."""
        found(guarded(lambda: reader.model(model)), "model")
        return guarded(
            lambda: read(model, _time_param(start, "start"), _time_param(end, "end"), *more)
        )

    @app.get("/api/models/{model}/episodes", summary="The model's episodes over a range")
    def api_episodes(model: int, start: Optional[str] = None, end: Optional[str] = None):
        return over_range(reader.episodes, model, start, end)

    @app.get("/api/models/{model}/events", summary="The model's data-quality events")
    def api_events(model: int, start: Optional[str] = None, end: Optional[str] = None):
        return over_range(reader.events, model, start, end)

    @app.get(
        "/api/models/{model}/data_quality",
        summary="The model's missing and stale stretches per tag over a range (the latest "
        "`limit` of them)",
    )
    def api_data_quality(
        model: int,
        start: Optional[str] = None,
        end: Optional[str] = None,
        limit: int = Query(MAX_STRETCHES, ge=1, le=100_000),
    ):
        return over_range(reader.data_quality, model, start, end, limit)

    @app.get(
        "/api/episodes/{episode}",
        summary="One episode: times, statistics, peaks, both rankings and whether they agree",
    )
    def api_episode(episode: int):
        return found(guarded(lambda: reader.episode(episode)), "episode")

    @app.get(
        "/api/episodes/{episode}/signals",
        summary="Measured against reconstructed values of the top isolated tags",
    )
    def api_signals(episode: int, top: int = Query(3, ge=1, le=20)):
        return found(guarded(lambda: reader.signals(episode, top)), "episode")

    @app.get("/api/cycles", summary="The latest cycles of the watch loop")
    def api_cycles(limit: int = Query(50, ge=1, le=1000)):
        return guarded(lambda: reader.cycles(limit))

    @app.exception_handler(HTTPException)
    async def http_error(_request, error):
        return JSONResponse({"error": error.detail}, status_code=error.status_code)

    return app


class Served:
    """A dashboard served by uvicorn from a background thread."""

    def __init__(self, server, thread, host, port):
        self._server, self._thread = server, thread
        self.host, self.port = host, port

    @property
    def url(self):
        shown = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{shown}:{self.port}"

    def stop(self, timeout=10.0):
        self._server.should_exit = True
        self._thread.join(timeout)


def serve(folder, host="127.0.0.1", port=8050, token=None):
    """Start the dashboard on (host, port) in a thread; port 0 takes a free one. OSError when
    the address cannot be bound."""
    import socket

    import uvicorn

    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
    except OSError:
        sock.close()
        raise
    bound = sock.getsockname()[1]
    config = uvicorn.Config(
        create_app(folder, token),
        log_level="warning",
        access_log=False,
        timeout_keep_alive=5,
        limit_concurrency=64,
        lifespan="off",
        h11_max_incomplete_event_size=64 * 1024,
    )
    server = uvicorn.Server(config)
    # uvicorn installs signal handlers only on the main thread: the process's owner keeps its own.
    thread = threading.Thread(
        target=server.run, kwargs={"sockets": [sock]}, name=f"dashboard {host}:{bound}", daemon=True
    )
    thread.start()
    deadline = time.monotonic() + 10
    while not server.started and thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.02)
    return Served(server, thread, host, bound)
