"""The live demo: the stand-in servers, the bundled recording replayed as if now, the watcher
and its dashboard, in one process (kelvane-demo --live).

Model 528 is trained on the recording's normal period and stored; the historian replays the
recording from 2021-01-13 17:00 on as if that were now, `speed` times as fast, and the watcher
starts three (replayed) hours back, so the page opens on history and the injected sensor
faults arrive as live episodes. Ctrl-C or SIGTERM ends it.
"""

import json
import os
import secrets
import signal
import tempfile
import threading
from importlib import resources
from pathlib import Path

from .. import train
from ..constants import PASSWORD_ENV
from . import cycle, dashboard, watchfile
from .replay import ReplayClock, ReplayHistorian

MODEL_ID = 528
NORMAL = ("2021-01-10 00:00:00", "2021-01-13 00:00:00")
REPLAY_FROM = "2021-01-13 17:00:00"  # an hour before the first fault
HISTORY_S = 3 * 3600
INTERVAL = 60000  # the recording's own period

CONFIG = '''\
"""Throwaway deployment config of the live demo."""
import os

_EXA_IP = {exa_ip!r}
_EXA_TIMEOUT = 30
_SQL_IP = {sql_ip!r}
_PORT = {port!r}
_SQL_PWD = os.environ[{env!r}]
'''


def live(out_dir, speed=60.0, address=("127.0.0.1", 8050), stop=None, ready=None):
    """Run the live demo until `stop` is set (or SIGINT/SIGTERM in the main thread); `ready` is
    called with the dashboard's address once it serves."""
    from ..modelstore import ModelStoreServer

    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    stop = stop or threading.Event()
    saved_password = os.environ.get(PASSWORD_ENV)
    os.environ[PASSWORD_ENV] = secrets.token_urlsafe(24)
    previous = {}
    if threading.current_thread() is threading.main_thread():
        previous = {
            n: signal.signal(n, lambda *_: stop.set()) for n in (signal.SIGINT, signal.SIGTERM)
        }
    clock = ReplayClock(speed)
    try:
        with (
            tempfile.TemporaryDirectory(prefix="kelvane-live-") as tmp,
            ModelStoreServer(
                Path(tmp) / "modelstore.sqlite", os.environ[PASSWORD_ENV], host="127.0.0.1", port=0
            ) as store,
            ReplayHistorian(clock, REPLAY_FROM) as historian,
        ):
            with resources.as_file(resources.files("kelvane_tools") / "data" / "plant.csv") as data:
                frame = train.read_samples(data)
            record = train.train_frame(frame, start=NORMAL[0], end=NORMAL[1])
            store.store(MODEL_ID, json.dumps(record))
            config = Path(tmp) / "config.py"
            config.write_text(
                CONFIG.format(
                    exa_ip=historian.host, sql_ip=store.host, port=store.port, env=PASSWORD_ENV
                )
            )
            folder = out / "watch-state"
            served = dashboard.serve(folder_ready(folder), *address)
            try:
                watch = watchfile.parse(
                    {
                        "models": [{"Model_id": MODEL_ID}],
                        "interval": INTERVAL,
                        "lag_s": 0,
                        "persistence": 3,
                        "dashboard_url": served.url,
                    }
                )
                print(
                    f"live demo: model {MODEL_ID} trained and stored; the recording replays "
                    f"from {REPLAY_FROM} as if now, {speed:g} times as fast",
                    flush=True,
                )
                print(f"live demo: dashboard on {served.url} (Ctrl-C ends it)", flush=True)
                if ready is not None:
                    ready(served.url)
                start = (clock() - HISTORY_S) // 60 * 60
                cycle.Watcher(
                    watch,
                    folder,
                    str(config),
                    since=start,
                    clock=clock,
                    stop=stop,
                    cycle_s=max(0.5, INTERVAL / 1000 / speed),
                ).run()
            finally:
                served.stop()
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        if saved_password is None:
            os.environ.pop(PASSWORD_ENV, None)
        else:
            os.environ[PASSWORD_ENV] = saved_password


def folder_ready(folder):
    """The state folder emptied and its database made, so the dashboard can open it at once."""
    from . import state

    # Each demo replays from a new "now": samples of an earlier one would not fit its times.
    with state.FolderLock(folder):
        for name in (
            state.DATABASE,
            state.DATABASE + "-wal",
            state.DATABASE + "-shm",
            state.ALERTS,
        ):
            Path(folder, name).unlink(missing_ok=True)
    state.open_state(folder).close()
    return folder
