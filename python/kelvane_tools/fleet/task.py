"""One task of a fleet, as a worker runs it: the request's road through the pipeline, retried
after a refused or reset connection, and its results line."""

import sys
import time

from .. import deployment, diagnosis, missing, pipeline
from ..failures import explained, transient
from ..request import Request
from .fleetfile import task_key

RETRIES = 3
BACKOFF = 1.0
MAX_BACKOFF = 30.0

_sleep = time.sleep  # the wait between attempts, one name to substitute


def _head(request, persistence):
    model, version, window = Request.identity(request)
    return {
        "key": task_key(request),
        "model": model,
        "version": version,
        "window": window,
        "persistence": persistence,
    }


def _strict_line(line):
    try:
        return diagnosis.to_json(line)
    except (TypeError, ValueError) as e:
        kept = {k: line[k] for k in ("key", "model", "version", "window", "persistence", "request")}
        return diagnosis.to_json(
            {
                **kept,
                "status": "failed",
                "attempts": line.get("attempts"),
                "error": f"the result cannot be written as JSON: {e}",
            }
        )


def run_task(
    request,
    config,
    persistence=diagnosis.PERSISTENCE,
    retries=RETRIES,
    backoff=BACKOFF,
    onset=diagnosis.ONSET,
    max_missing=missing.MAX_MISSING,
):
    """One task in a worker: the results line (strict JSON text) of `request` (a request
    document) under the ShippedConfig `config`. Never raises for the work's own failures,
    which the line records.

    The record is looked up once per attempt, by the pipeline, not again by `main`."""
    started = time.monotonic()
    line = _head(request, persistence)
    attempts = 0
    while True:
        attempts += 1
        try:
            done = pipeline.monitor(
                deployment.install(config),
                Request.parse(request),
                persistence,
                onset,
                max_missing,
            )
            line.update(status="done", summary=done.summary, report=done.diagnosis.report)
            break
        except Exception as e:  # the task's failure is its line, not the fleet's
            if attempts <= retries and transient(e):
                _sleep(min(backoff * 2 ** (attempts - 1), MAX_BACKOFF))
                continue
            line.update(status="failed", error=str(explained(e, sys.modules.get("config"))))
            break
    line.update(attempts=attempts, seconds=round(time.monotonic() - started, 3), request=request)
    return _strict_line(line)
