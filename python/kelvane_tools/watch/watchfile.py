"""The watch file: which models to keep running, how often, and where alerts go.

    {"models": [{"Model_id": 528, "version": "v-test", "points": "TAG1,TAG2,..."}],
     "interval": 300000, "lag_s": 60, "persistence": 3,
     "alerts": {"webhooks": ["http://127.0.0.1:8099/hook"]}}

`points` may be left out (the record's `tags` then apply), `version` too ("v-test"). Further
keys: "max_samples" (samples per model and cycle while catching up, 1440), "onset_samples"
(SPE-alarmed samples the onset ranking takes, 10), "max_missing" (the share of a sample's
variables that may be missing or stale for it to be scored, 0.25), "retry_s" (the first wait
after a failed cycle, 1; doubling up to the interval), "dashboard_url" (the base of the links
in alerts), and under "alerts": "data_quality" (alert on data-quality events too, false),
"retries" (attempts per webhook, 5), "timeout_s" (per attempt, 5), "queue" (undelivered posts
kept, 1000).
"""

import dataclasses
import json
from typing import Optional
from urllib.parse import urlsplit

from ..constants import DEFAULT_VERSION
from ..diagnosis import PERSISTENCE
from ..missing import MAX_MISSING


class WatchFileError(ValueError):
    """A watch file that cannot be run; the message names the key."""


@dataclasses.dataclass(frozen=True)
class WatchedModel:
    model_id: object
    version: str
    points: Optional[str]

    @property
    def label(self):
        return f"model {self.model_id} ({self.version})"


@dataclasses.dataclass(frozen=True)
class Alerts:
    webhooks: tuple = ()
    data_quality: bool = False
    retries: int = 5
    timeout_s: float = 5.0
    queue: int = 1000


@dataclasses.dataclass(frozen=True)
class WatchFile:
    models: tuple
    interval_ms: int
    lag_s: int = 60
    persistence: int = PERSISTENCE
    max_samples: int = 1440
    onset_samples: int = 10
    max_missing: float = MAX_MISSING
    retry_s: float = 1.0
    dashboard_url: Optional[str] = None
    alerts: Alerts = Alerts()

    @property
    def interval_s(self):
        return self.interval_ms // 1000


def _whole(doc, key, default, low=1, where=""):
    value = doc.get(key, default)
    if not isinstance(value, int) or isinstance(value, bool) or value < low:
        bound = "a positive" if low == 1 else f"a whole number of at least {low}, not a"
        raise WatchFileError(f"{where}{key} must be {bound} whole number, got {value!r}")
    return value


def _number(doc, key, default, where=""):
    value = doc.get(key, default)
    if not isinstance(value, (int, float)) or isinstance(value, bool) or not value > 0:
        raise WatchFileError(f"{where}{key} must be a positive number, got {value!r}")
    return float(value)


def _share(doc, key, default):
    value = doc.get(key, default)
    if not isinstance(value, (int, float)) or isinstance(value, bool) or not 0 <= value < 1:
        raise WatchFileError(f"{key} must be a share from 0 up to (not including) 1, got {value!r}")
    return float(value)


def _url(text, where):
    parts = urlsplit(text) if isinstance(text, str) else None
    if parts is None or parts.scheme not in ("http", "https") or not parts.hostname:
        raise WatchFileError(f"{where} must be an http:// or https:// address, got {text!r}")
    return text


def _model(entry, n):
    where = f"models[{n}]"
    if not isinstance(entry, dict):
        raise WatchFileError(f"{where} must be an object")
    if "Model_id" not in entry:
        raise WatchFileError(f"{where}: Model_id missing")
    model_id = entry["Model_id"]
    if not isinstance(model_id, (int, str)) or isinstance(model_id, bool):
        raise WatchFileError(f"{where}: Model_id must be a number or a text")
    version = entry.get("version", DEFAULT_VERSION)
    if not isinstance(version, str) or not version:
        raise WatchFileError(f"{where}: version must be a text")
    points = entry.get("points")
    if points is not None and (not isinstance(points, str) or not points):
        raise WatchFileError(f"{where}: points must be the tags separated by ','")
    return WatchedModel(model_id, version, points)


def parse(doc):
    """The WatchFile of a decoded watch file (WatchFileError when refused)."""
    if not isinstance(doc, dict):
        raise WatchFileError("the watch file must hold a JSON object")
    models = doc.get("models")
    if not isinstance(models, list) or not models:
        raise WatchFileError('models must be a non-empty list of {"Model_id": ...} objects')
    found = [_model(entry, n) for n, entry in enumerate(models)]
    seen = set()
    for m in found:
        key = (json.dumps(m.model_id), m.version)
        if key in seen:
            raise WatchFileError(f"{m.label} is listed twice")
        seen.add(key)
    if "interval" not in doc:
        raise WatchFileError("interval missing (the sampling period in milliseconds)")
    interval = _whole(doc, "interval", None)
    # Request windows are written in whole seconds, so only such a period lands every sample
    # on an instant the next window can start from.
    if interval % 1000:
        raise WatchFileError(
            f"interval must be a whole number of seconds in milliseconds "
            f"(a multiple of 1000), got {interval}"
        )
    alerts = doc.get("alerts", {})
    if not isinstance(alerts, dict):
        raise WatchFileError("alerts must be an object")
    hooks = alerts.get("webhooks", [])
    if not isinstance(hooks, list):
        raise WatchFileError("alerts.webhooks must be a list of addresses")
    hooks = tuple(_url(h, f"alerts.webhooks[{n}]") for n, h in enumerate(hooks))
    quality = alerts.get("data_quality", False)
    if not isinstance(quality, bool):
        raise WatchFileError("alerts.data_quality must be true or false")
    dashboard = doc.get("dashboard_url")
    if dashboard is not None:
        dashboard = _url(dashboard, "dashboard_url").rstrip("/")
    return WatchFile(
        models=tuple(found),
        interval_ms=interval,
        lag_s=_whole(doc, "lag_s", 60, low=0),
        persistence=_whole(doc, "persistence", PERSISTENCE),
        max_samples=_whole(doc, "max_samples", 1440),
        onset_samples=_whole(doc, "onset_samples", 10),
        max_missing=_share(doc, "max_missing", MAX_MISSING),
        retry_s=_number(doc, "retry_s", 1.0),
        dashboard_url=dashboard,
        alerts=Alerts(
            hooks,
            quality,
            _whole(alerts, "retries", 5, where="alerts."),
            _number(alerts, "timeout_s", 5.0, where="alerts."),
            _whole(alerts, "queue", 1000, where="alerts."),
        ),
    )


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except OSError as e:
        raise WatchFileError(f"cannot read {path}: {e.strerror or e}") from None
    except ValueError as e:
        raise WatchFileError(f"{path} is not JSON: {e}") from None
    try:
        return parse(doc)
    except WatchFileError as e:
        raise WatchFileError(f"{path}: {e}") from None
