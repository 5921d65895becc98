"""The dashboard over a replayed state: its API, its guard, and its pages in a real headless
Chromium (screenshots under build/test-output/dashboard/)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import requests

from fixtures_modelstore import PASSWORD
from fixtures_watch import FAULTS, SINCE, replay, watch_file
from kelvane_tools import cli
from kelvane_tools.watch import __main__ as watch_main
from kelvane_tools.watch import dashboard, state

pytest.importorskip("fastapi")
SHOTS = Path(__file__).resolve().parent.parent / "build" / "test-output" / "dashboard"
PART = "2021-01-11 10:00:00"  # both faults' episodes are over by then
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")


@pytest.fixture(scope="module")
def replayed(plant, tmp_path_factory):
    """A state folder with the recording replayed up to PART."""
    folder = tmp_path_factory.mktemp("dashboard")
    watch = watch_file(folder / "watch.json", max_samples=24)
    replay(folder / "state", watch, plant.config, until=PART)
    return folder


@pytest.fixture(scope="module")
def spoilt_served(spoilt, tmp_path_factory):
    """The dashboard over a replay of the spoilt recording (gaps, a frozen value, an outage,
    a tag that stops early)."""
    folder = tmp_path_factory.mktemp("dashboard-spoilt")
    replay(folder / "state", watch_file(folder / "watch.json", max_samples=24), spoilt.config)
    server = dashboard.serve(folder / "state", "127.0.0.1", 0)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def served(replayed):
    server = dashboard.serve(replayed / "state", "127.0.0.1", 0)
    yield server
    server.stop()


def get(server, path, **kwargs):
    answer = requests.get(server.url + path, timeout=10, **kwargs)
    return answer


# ---------------------------------------------------------------------------- the API


def test_api_overview_model_and_episodes(served, plant):
    models = get(served, "/api/models").json()["models"]
    assert [
        (m["Model_id"], m["version"], m["state"], m["last_sample"], m["episodes"]) for m in models
    ] == [(528, "v-test", "normal", PART, len(FAULTS))]
    model = get(served, f"/api/models/{models[0]['id']}").json()
    assert model["tags"] == plant.tags and model["limits"]["SPE"]["0.99"] > 0
    found = get(served, f"/api/models/{model['id']}/episodes").json()
    assert [e["isolated"][0]["tag"] for e in found] == [tag for tag, *_ in FAULTS]
    episode = get(served, f"/api/episodes/{found[0]['id']}").json()
    assert episode["ranks"][0] == {"tag": FAULTS[0][0], "onset": 1, "episode": 1}
    signals = get(served, f"/api/episodes/{found[0]['id']}/signals?top=2").json()
    assert [s["tag"] for s in signals][0] == FAULTS[0][0]
    times = signals[0]["time"]
    assert (times[0], times[-1]) == (episode["start"], episode["end"])
    measured, recon = (np.array(signals[0][k], float) for k in ("measured", "reconstructed"))
    assert np.nanmean(measured - recon) > 10  # the +15 degC bias against what the model expects
    assert get(served, "/api/episodes/999").status_code == 404


def test_data_quality_stretches_with_names_over_a_range(spoilt_served, plant):
    everything = get(spoilt_served, "/api/models/1/data_quality").json()
    assert {(e["tag"], e["kind"]) for e in everything} >= {
        (plant.tags[5], "missing"),
        (plant.tags[7], "stale"),
        (plant.tags[20], "missing"),
    }
    assert all({"description", "unit"} <= set(e) for e in everything)
    # A range takes the stretches that overlap it, the frozen one from before it too.
    some = get(
        spoilt_served,
        "/api/models/1/data_quality?start=2021-01-11 06:00:00&end=2021-01-11 06:30:00",
    ).json()
    assert [(e["tag"], e["kind"], e["start"]) for e in some] == [
        (plant.tags[7], "stale", "2021-01-11 05:15:00")
    ]
    latest = get(spoilt_served, "/api/models/1/data_quality?limit=2").json()
    assert latest == everything[-2:]
    assert get(spoilt_served, "/api/models/9/data_quality").status_code == 404


def test_samples_downsampled_on_the_server_keep_every_alarmed_one(served):
    full = get(served, "/api/models/1/samples").json()
    assert full["total"] == len(full["time"]) and not full["downsampled"]
    few = get(served, "/api/models/1/samples?max_points=20").json()
    assert few["downsampled"] and few["total"] == full["total"]
    alarmed = {t for t, a in zip(full["time"], full["alarm"]) if a}
    assert len(alarmed) >= 20 and alarmed <= set(few["time"])
    assert max(v for v in few["SPE"] if v is not None) == max(v for v in full["SPE"] if v)
    after = get(served, f"/api/models/1/samples?after={full['time'][-3]}").json()
    assert after["time"] == full["time"][-2:]
    assert get(served, "/api/models/1/samples?start=yesterday").status_code == 400


def test_downsample_keeps_extremes_and_alarms_of_a_month():
    rng = np.random.default_rng(1)
    n = 30 * 1440
    spe, t2 = rng.gamma(2, size=n), rng.gamma(3, size=n)
    spe[rng.choice(n, 100, replace=False)] = np.nan
    alarmed = np.zeros(n, bool)
    alarmed[rng.choice(n, 50, replace=False)] = True
    keep = dashboard.downsample([spe, t2], alarmed)
    assert len(keep) <= dashboard.MAX_POINTS + 50
    assert set(np.flatnonzero(alarmed)) <= set(keep)
    assert {0, n - 1, int(np.nanargmax(spe)), int(np.nanargmin(spe)), int(np.argmax(t2))} <= set(
        keep
    )


def test_openapi_and_pages_without_outside_resources(served):
    paths = get(served, "/api/openapi.json").json()["paths"]
    assert {"/api/models", "/api/models/{model}/samples", "/api/episodes/{episode}"} <= set(paths)
    assert get(served, "/docs").status_code == 404
    for page in ("/", "/model/1", "/episode/1"):
        text = get(served, page).text
        assert re.findall(r'(?:src|href)="([^"]+)"', text) and all(
            link.startswith("/") for link in re.findall(r'(?:src|href)="([^"]+)"', text)
        )
    script = get(served, "/static/dashboard.js").text
    assert "http://" not in script and "https://" not in script
    bundle = get(served, "/static/plotly.min.js")
    assert bundle.status_code == 200 and "plotly" in bundle.text[:2000].lower()


def leaked(secret, text):
    """Whether `secret` stands in `text`; a port or an address only as a whole value, not as
    digits inside a longer number (a 5-digit port is often inside a float's)."""
    if not re.fullmatch(r"[\d.:]+", secret):
        return secret in text
    return re.search(r"(?<!\d)(?<!\d\.)" + re.escape(secret) + r"(?!\.?\d)", text) is not None


@pytest.mark.parametrize(
    "secret, text, found",
    [
        ("44027", '{"SPE": 2.2159440272459467}', False),
        ("44027", "[1.44027, 3]", False),
        ("44027", "127.0.0.1:440270", False),
        ("44027", '{"port": 44027}', True),
        ("44027", "refused on port 44027.", True),
        ("127.0.0.1", "at 127.0.0.1:1433", True),
        ("127.0.0.1", "at 127.0.0.12", False),
        ("pw-0", "pw-0123", True),
    ],
)
def test_leaked_matches_whole_values_only(secret, text, found):
    assert leaked(secret, text) is found


def test_read_only_and_no_config_value_in_any_answer(served, plant):
    assert requests.post(served.url + "/api/models", timeout=10).status_code == 405
    assert requests.delete(served.url + "/api/models/1", timeout=10).status_code == 405
    answers = [
        get(served, p).text
        for p in (
            "/",
            "/model/1",
            "/episode/1",
            "/api/models",
            "/api/models/1",
            "/api/models/1/samples",
            "/api/models/1/episodes",
            "/api/models/1/events",
            "/api/models/1/data_quality",
            "/api/episodes/1",
            "/api/cycles",
            "/api/episodes/1/signals",
        )
    ]
    secrets = [
        PASSWORD,
        f"{plant.store.host}:{plant.store.port}",
        str(plant.store.port),
        plant.historian.host,
    ]
    for text in answers:
        for secret in secrets:
            assert not leaked(secret, text), secret


def test_token_on_every_request(replayed):
    token = "t0ken-for-the-dashboard-test"
    server = dashboard.serve(replayed / "state", "127.0.0.1", 0, token)
    try:
        assert get(server, "/api/models").status_code == 401
        assert (
            get(server, "/api/models", headers={"Authorization": "Bearer wrong-token"}).status_code
            == 401
        )
        assert (
            get(server, "/api/models", headers={"Authorization": f"Bearer {token}"}).status_code
            == 200
        )
        with requests.Session() as browser:
            first = browser.get(f"{server.url}/model/1?token={token}", timeout=10)
            assert first.status_code == 200 and first.history[0].status_code == 303
            assert first.url == f"{server.url}/model/1" and token not in first.text
            assert browser.get(f"{server.url}/api/models/1", timeout=10).status_code == 200
    finally:
        server.stop()


@pytest.mark.parametrize(
    "host, token, refused",
    [
        ("0.0.0.0", None, "an address other than loopback needs a token"),
        ("192.0.2.1", "short", "at least 16 characters"),
        ("127.0.0.1", None, None),
        ("::1", None, None),
        ("localhost", None, None),
    ],
)
def test_token_required_off_loopback(host, token, refused, monkeypatch):
    monkeypatch.delenv(watch_main.TOKEN_ENV, raising=False)
    if refused is None:
        assert watch_main.dashboard_token(host, token) is None
    else:
        with pytest.raises(cli.InputError, match=refused):
            watch_main.dashboard_token(host, token)


def test_dashboard_command_off_loopback_without_token_in_one_line(replayed, capfd, monkeypatch):
    monkeypatch.delenv(watch_main.TOKEN_ENV, raising=False)
    code = watch_main.main(
        ["dashboard", "--state", str(replayed / "state"), "--dashboard", "0.0.0.0:0"]
    )
    assert code == 2
    assert capfd.readouterr().err.splitlines() == [
        "watch: --dashboard 0.0.0.0: an address other than loopback needs a token; pass "
        f"--token or set {watch_main.TOKEN_ENV}"
    ]


def _environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


@pytest.mark.parametrize("form", ["watcher", "alone"])
def test_both_command_forms_serve_and_stop_on_sigterm(form, replayed, plant, tmp_path):
    if form == "watcher":
        watch = watch_file(tmp_path / "watch.json", max_samples=2)
        command = [
            str(watch),
            "--state",
            str(tmp_path / "state"),
            "--config",
            str(plant.config),
            "--since",
            SINCE,
        ]
    else:
        command = ["dashboard", "--state", str(replayed / "state")]
    proc = subprocess.Popen(
        [sys.executable, "-m", "kelvane_tools.watch", *command, "--dashboard", "127.0.0.1:0"],
        env=_environment(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        url = re.search(r"http://127\.0\.0\.1:\d+", line).group(0)
        deadline = time.monotonic() + 30
        last = None
        while last is None and time.monotonic() < deadline:
            models = requests.get(url + "/api/models", timeout=5).json()["models"]
            last = models[0]["last_sample"] if models else None
            time.sleep(0.05)
        assert last is not None
    finally:
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err


# ---------------------------------------------------------------------------- in the browser

needs_browser = pytest.mark.skipif(
    CHROMIUM is None or DRIVER is None,
    reason="no headless Chromium here: install Debian's chromium and chromium-driver "
    "(scripts/setup does)",
)


def _browser_environment():
    """This environment less a sanitizer's preload, which the browser was not built for."""
    return {
        k: v
        for k, v in os.environ.items()
        if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    }


@pytest.fixture(scope="module")
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1400,1000",
        "--hide-scrollbars",
        "--force-device-scale-factor=1",
        "--no-proxy-server",
        "--disable-extensions",
        "--disable-background-networking",
    ):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(DRIVER, env=_browser_environment()), options=options)
    driver.set_page_load_timeout(30)
    SHOTS.mkdir(parents=True, exist_ok=True)
    yield driver
    driver.quit()


def wait_for(driver, script, timeout=15.0):
    """The first truthy value of `script` in the page, within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"the page never satisfied: {script}")


def shot(driver, name):
    time.sleep(0.3)  # plotly's transitions
    path = SHOTS / f"{name}.png"
    driver.save_screenshot(str(path))
    return path


@needs_browser
def test_overview_lists_the_model_with_its_state(browser, served):
    browser.get(served.url + "/")
    text = wait_for(
        browser, "const r = document.querySelector('#models tbody tr');return r && r.innerText;"
    )
    assert "model 528" in text and "normal" in text and PART in text
    shot(browser, "overview")


@needs_browser
def test_model_chart_shows_the_replayed_faults_episodes(browser, served):
    browser.get(served.url + "/model/1")
    shapes = wait_for(
        browser,
        "const c = document.getElementById('chart');"
        "return c && c.layout && c.layout.shapes && "
        "c.layout.shapes.filter(s => s.type === 'rect')"
        ".map(s => [s.x0, s.x1]);",
    )
    episodes = requests.get(served.url + "/api/models/1/episodes", timeout=10).json()
    assert shapes == [[e["start"], e["end"]] for e in episodes] and len(shapes) == len(FAULTS)
    limits = browser.execute_script(
        "return document.getElementById('chart').layout.shapes"
        ".filter(s => s.type === 'line' && s.xref === 'paper')"
        ".length"
    )
    assert limits == 4  # 95 % and 99 % of SPE and T²
    shot(browser, "model")


@needs_browser
def test_model_chart_marks_data_quality_per_tag(browser, spoilt_served, plant):
    browser.get(spoilt_served.url + "/model/1")
    rows = wait_for(
        browser,
        "const c = document.getElementById('chart');"
        "return c && c.data && c.layout.yaxis3 && "
        "c.data.filter(t => t.yaxis === 'y3').map(t => [t.name, t.y.filter(v => v)]);",
    )
    bars = {name: set(tags) for name, tags in rows}
    assert bars["missing"] >= {plant.tags[5], plant.tags[20]}
    assert bars["stale (held too long)"] == {plant.tags[7]}
    table = browser.execute_script("return document.getElementById('quality').innerText")
    assert plant.tags[7] in table and "stale" in table
    browser.execute_script("document.getElementById('chart').scrollIntoView()")
    shot(browser, "model-data-quality")


@needs_browser
def test_episode_page_names_the_isolated_tag(browser, served):
    browser.get(served.url + "/episode/1")
    top = wait_for(
        browser, "const e = document.getElementById('top-isolated');return e && e.innerText;"
    )
    assert top == FAULTS[0][0]
    wait_for(browser, "return document.querySelectorAll('#signals .js-plotly-plot').length >= 1")
    table = browser.execute_script("return document.getElementById('isolated').innerText")
    assert FAULTS[0][0] in table
    shot(browser, "episode")


@needs_browser
def test_new_sample_appears_without_reload(browser, replayed, plant, tmp_path):
    folder = tmp_path / "state"
    shutil.copytree(replayed / "state", folder)
    server = dashboard.serve(folder, "127.0.0.1", 0)
    try:
        browser.get(server.url + "/model/1")
        before = wait_for(
            browser,
            "const c = document.getElementById('chart');return c && c.data && c.data[0].x.length;",
        )
        browser.execute_script("window.stillTheSamePage = true")
        replay(
            folder,
            watch_file(tmp_path / "watch.json", max_samples=2),
            plant.config,
            until="2021-01-11 10:20:00",
        )
        after = wait_for(
            browser,
            f"const c = document.getElementById('chart');"
            f"return c.data[0].x.length > {before} && c.data[0].x;",
        )
        assert after[-1] == "2021-01-11 10:20:00"
        assert browser.execute_script("return window.stillTheSamePage") is True
        shot(browser, "model-live")
    finally:
        server.stop()


def test_state_folder_without_a_watcher_is_refused(tmp_path, capfd):
    code = watch_main.main(["dashboard", "--state", str(tmp_path)])
    assert code == 2
    assert capfd.readouterr().err.splitlines() == [
        f"watch: {tmp_path / state.DATABASE} does not exist: start 'kelvane-watch WATCH.json "
        f"--state {tmp_path}' first, or give the folder it uses"
    ]


def test_live_demo_shows_the_injected_fault_as_a_live_episode(tmp_path):
    from kelvane_tools.watch import live

    stop, ready = threading.Event(), []
    worker = threading.Thread(
        target=live.live,
        args=(tmp_path, 3000.0, ("127.0.0.1", 0)),
        kwargs={"stop": stop, "ready": ready.append},
        daemon=True,
    )
    worker.start()
    try:
        deadline = time.monotonic() + 90
        tags = []
        while "PX_K1_10DCS01A:HAD10CT102.PNT" not in tags and time.monotonic() < deadline:
            time.sleep(0.2)
            if ready:
                found = requests.get(ready[0] + "/api/models/1/episodes", timeout=5)
                tags = [e["isolated"][0]["tag"] for e in found.json()] if found.ok else []
        assert "PX_K1_10DCS01A:HAD10CT102.PNT" in tags
    finally:
        stop.set()
        worker.join(30)
    assert not worker.is_alive()
