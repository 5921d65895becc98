"""get_history_value against the project's historian server, and the server and its data."""

import contextlib
import gzip
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import tracemalloc
import traceback
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qsl, urlsplit

import numpy as np
import pytest
import requests
from hypothesis import given, settings, strategies as st

import Kelvane
from fakes import FakeRequests
from kelvane_tools import historian as hist
from kelvane_tools.historian import HistorianServer, bind_loopback, loopback_hosts, parse_time

A = "PX_K1_10DCS01A:HAD10CT101.PNT"
B = "PX_K1_10DCS01A:HAD10CT102.PNT"
DAY = "2021-01-13 12:52:40,2021-01-14 12:52:40"
W1 = "2021-01-11 00:00:00,2021-01-11 02:00:00"
W2 = "2021-01-12 06:00:00,2021-01-12 07:00:00"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def expected(server, tags, windows, period):
    """The sample matrix straight from the recording, under the server's sampling rule."""
    cols = []
    for tag in tags:
        col = []
        for window in windows:
            st_, et = window.split(",")[:2]
            col += [v for _, v in server.data.sample(tag, parse_time(st_), parse_time(et), period)]
        cols.append(col)
    return np.array(cols, dtype=float).T


def reference(replies):
    """The plain Python client on already-fetched reply texts (one list of texts per point)."""
    value_array = []
    for texts in replies:
        group = []
        for text in texts:
            value = json.loads(text.replace('"[', "[").replace(']"', "]"))
            group += [row[1] for row in value]
        value_array.append(group)
    return np.transpose(np.array(value_array))


def assert_same_matrix(got, want):
    assert (got.dtype, got.shape, got.strides) == (want.dtype, want.shape, want.strides)
    if want.dtype.kind in "biuf":
        assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes()
    else:
        assert got.tolist() == want.tolist()


def outcome(call):
    try:
        return "ok", call()
    except Exception as e:
        return type(e), str(e)


def item_names(server):
    return [r.params["ItemName"] for r in server.requests]


class Canned:
    """A loopback server on port 9000 answering every GET with answer(params) -> (status, body)
    or (status, body, headers); a body is text or bytes."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                params = dict(parse_qsl(urlsplit(self.path).query, keep_blank_values=True))
                outer.requests.append(params)
                status, body, *headers = outer.answer(params)
                data = body if isinstance(body, bytes) else body.encode()
                self.send_response(status)
                for name, value in (headers[0] if headers else {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = bind_loopback(Handler)
        self.host = self.httpd.server_address[0]

    def __enter__(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


@pytest.fixture
def canned(config):
    """Starts a Canned server and points config._EXA_IP at it."""
    servers = []

    def start(answer):
        server = Canned(answer).__enter__()
        servers.append(server)
        config._EXA_IP = server.host
        return server

    yield start
    for server in servers:
        server.__exit__(None, None, None)


def loopback_socket(listen):
    """A TCP socket holding port 9000 on a free loopback address, listening or merely bound."""
    for host in loopback_hosts():
        s = socket.socket()
        try:
            s.bind((host, 9000))
        except OSError:
            s.close()
            continue
        if listen:
            s.listen(8)
        return s
    pytest.skip("no free loopback address for port 9000")


class RawPeer:
    """A loopback peer on port 9000 that reads each request's head and hands the connection to
    talk(conn, stop): for replies no well-behaved server sends."""

    def __init__(self, talk):
        self.talk = talk
        self.sock = loopback_socket(listen=True)
        self.sock.settimeout(0.05)
        self.host = self.sock.getsockname()[0]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                head = b""
                try:
                    while b"\r\n\r\n" not in head and len(head) < 65536:
                        part = conn.recv(4096)
                        if not part:
                            break
                        head += part
                    self.talk(conn, self.stop)
                except OSError:
                    pass  # the client gave up, which is the point

    def close(self):
        self.stop.set()
        self.thread.join(10)
        self.sock.close()


def dribble(conn, stop, data, pause):
    """Sends `data` a byte at a time; a bounded loop, ended early by the client or by `stop`."""
    for i in range(len(data)):
        if stop.wait(pause):
            return
        conn.sendall(data[i : i + 1])


@pytest.fixture
def raw_peer(config):
    """Starts a RawPeer and points config._EXA_IP at it."""
    peers = []

    def start(talk):
        peer = RawPeer(talk)
        peers.append(peer)
        config._EXA_IP = peer.host
        return peer

    yield start
    for peer in peers:
        peer.close()


class TestExchanges:
    def test_order_columns_and_rows_for_two_points_and_two_windows(self, historian_config):
        got = Kelvane.get_history_value(f"{A},{B}", f"{W1};{W2}", 600000)
        served = [
            (r.params["ItemName"], r.params["StartingTime"], r.params["TerminalTime"])
            for r in historian_config.requests
        ]
        s1, e1 = W1.split(",")
        s2, e2 = W2.split(",")
        assert served == [(A, s1, e1), (A, s2, e2), (B, s1, e1), (B, s2, e2)]
        assert {r.path for r in historian_config.requests} == {hist.ENDPOINT}
        assert got.shape == (12 + 6, 2)
        assert_same_matrix(got, expected(historian_config, [A, B], [W1, W2], 600000))

    @pytest.mark.parametrize("plain", [False, True], ids=["string-wrapped", "plain"])
    def test_demo_window_from_both_reply_forms(self, config, plain):
        with HistorianServer(plain=plain) as server:
            config._EXA_IP = server.host
            got = Kelvane.get_history_value(f"{A},{B}", DAY, 300000)
        assert got.shape == (288, 2) and got.dtype == np.float64
        np.testing.assert_array_equal(got, expected(server, [A, B], [DAY], 300000))

    def test_query_encoding(self, historian_config):
        with pytest.raises(requests.HTTPError):  # " B" is no tag of the recording
            Kelvane.get_history_value(f"{A}, {B}", DAY, 300000)
        first, second = [r.query for r in historian_config.requests]
        assert first == (
            "ItemName=PX_K1_10DCS01A%3AHAD10CT101.PNT"
            "&StartingTime=2021-01-13+12%3A52%3A40"
            "&TerminalTime=2021-01-14+12%3A52%3A40&SamplingPeriod=300000"
        )
        assert second.startswith("ItemName=+PX_K1_10DCS01A%3AHAD10CT102.PNT&")

    def test_window_outside_the_recording_gives_zero_rows(self, historian_config):
        before = "2020-01-01 00:00:00,2020-01-02 00:00:00"
        got = Kelvane.get_history_value(f"{A},{B}", before, 300000)
        assert_same_matrix(got, np.transpose(np.array([[], []])))

    def test_three_field_window_uses_the_first_two(self, historian_config):
        got = Kelvane.get_history_value(A, W2 + ",2021-01-14 00:00:00", 600000)
        (r,) = historian_config.requests
        assert (r.params["StartingTime"], r.params["TerminalTime"]) == tuple(W2.split(","))
        assert got.shape == (6, 1)

    def test_trailing_semicolon_fails_after_the_earlier_exchanges(self, historian_config):
        with pytest.raises(IndexError, match="list index out of range") as info:
            Kelvane.get_history_value(f"{A},{B}", f"{W1};", 600000)
        assert item_names(historian_config) == [A]
        assert "Kelvane.get_history_value" in [f.name for f in traceback.extract_tb(info.tb)]

    def test_trailing_comma_requests_an_empty_tag(self, canned):
        server = canned(lambda p: (200, '"[[1, 1.5], [2, 2.5]]"'))
        got = Kelvane.get_history_value("X,", "s,e", 1)
        assert [r["ItemName"] for r in server.requests] == ["X", ""]
        assert got.tolist() == [[1.5, 1.5], [2.5, 2.5]]

    def test_integer_replies_give_an_integer_matrix(self, canned):
        replies = {"X": "[[1, 5], [2, 6]]", "Y": '"[[1, 7], [2, 8]]"'}
        canned(lambda p: (200, replies[p["ItemName"]]))
        got = Kelvane.get_history_value("X,Y", "s,e", 1)
        assert_same_matrix(got, np.transpose(np.array([[5, 6], [7, 8]])))


class TestMendedFaults:
    def test_unknown_tag_status_is_raised_with_the_reply_readable(self, historian_config):
        with pytest.raises(requests.HTTPError) as info:
            Kelvane.get_history_value("NO:SUCH.PNT", DAY, 300000)
        assert info.value.response.status_code == 404
        assert "unknown tag" in info.value.response.json()["error"]

    def test_failing_service_with_a_decodable_body_is_not_data(self, canned):
        canned(lambda p: (500, "[]"))
        with pytest.raises(requests.HTTPError, match="500"):
            Kelvane.get_history_value("X", "s,e", 1)

    def test_silent_historian_times_out_under_the_configured_limit(self, config, monkeypatch):
        quiet = loopback_socket(listen=True)  # the kernel accepts; nobody ever answers
        try:
            config._EXA_IP = quiet.getsockname()[0]
            monkeypatch.setattr(config, "_EXA_TIMEOUT", (2, 0.2), raising=False)
            with pytest.raises(requests.exceptions.ReadTimeout):
                Kelvane.get_history_value("X", "s,e", 1)
        finally:
            quiet.close()

    @pytest.mark.parametrize("body", ['{"a": 1}', '"text"', "5", "null"])
    def test_non_array_reply_prints_aaa_then_names_point_and_window(self, canned, capsys, body):
        canned(lambda p: (200, body))
        with pytest.raises(ValueError) as info:
            Kelvane.get_history_value("X", "s,e", 1)
        assert capsys.readouterr().out == "aaa\n"
        assert "'X'" in str(info.value) and "'s,e'" in str(info.value)

    def test_ragged_points_name_each_count(self, canned):
        canned(lambda p: (200, "[[1, 1.5], [2, 2.5]]" if p["ItemName"] == "X" else "[[1, 1.5]]"))
        with pytest.raises(ValueError, match=r"'X': 2, 'Y': 1"):
            Kelvane.get_history_value("X,Y", "s,e", 1)


class TestReachingTheHistorian:
    def test_connection_refused(self, config):
        closed = loopback_socket(listen=False)
        try:
            config._EXA_IP = closed.getsockname()[0]
            with pytest.raises(requests.ConnectionError):
                Kelvane.get_history_value("X", "s,e", 1)
        finally:
            closed.close()

    def test_config_without_host_fails_before_any_exchange(
        self, historian_config, config, monkeypatch
    ):
        monkeypatch.delattr(config, "_EXA_IP")
        with pytest.raises(AttributeError, match="_EXA_IP"):
            Kelvane.get_history_value(A, DAY, 300000)
        assert historian_config.requests == []

    def test_non_text_arguments_fail_before_any_exchange(self, historian_config):
        with pytest.raises(AttributeError, match="split"):
            Kelvane.get_history_value(A, 5, 300000)
        assert historian_config.requests == []


HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"


class TestBoundedExchanges:
    """With the real requests package every exchange has a total deadline and a body cap."""

    @pytest.mark.parametrize(
        "talk",
        [
            # Headers at once, then a byte every 50 ms of a body that would take a minute.
            lambda conn, stop: (
                conn.sendall(HEAD + b"Content-Length: 1200\r\n\r\n"),
                dribble(conn, stop, b"[[1, 1.5]]" + b" " * 1190, 0.05),
            ),
            # The head itself a byte every 30 ms: each read is quick, the whole is not.
            lambda conn, stop: dribble(conn, stop, HEAD + b"Content-Length: 2\r\n\r\n[]", 0.03),
            # A byte every 0.3 s: each read is inside the limit, the head alone would take 24 s.
            lambda conn, stop: dribble(conn, stop, HEAD + b"Content-Length: 2\r\n\r\n[]", 0.3),
        ],
        ids=["body", "head", "head within each read's limit"],
    )
    def test_trickling_historian_is_given_up_on_at_the_deadline(
        self, raw_peer, config, monkeypatch, talk
    ):
        raw_peer(talk)
        monkeypatch.setattr(config, "_EXA_TIMEOUT", (2, 0.5), raising=False)
        started = time.monotonic()
        with pytest.raises(
            requests.exceptions.ReadTimeout, match=r"point 'X', window 's,e'.*0\.5 s.*_EXA_TIMEOUT"
        ):
            Kelvane.get_history_value("X", "s,e", 1)
        assert time.monotonic() - started < 5  # the dribble alone would last 24 s or more

    def test_trickling_proxy_is_given_up_on_at_the_deadline(self, raw_peer, config, monkeypatch):
        peer = raw_peer(
            lambda conn, stop: dribble(conn, stop, HEAD + b"Content-Length: 2\r\n\r\n[]", 0.3)
        )
        for name in ("no_proxy", "NO_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("http_proxy", f"http://{peer.host}:9000")
        config._EXA_IP = "historian.invalid"  # reached only through the proxy
        monkeypatch.setattr(config, "_EXA_TIMEOUT", (2, 0.5), raising=False)
        started = time.monotonic()
        with pytest.raises(requests.exceptions.ReadTimeout, match=r"point 'X'.*0\.5 s"):
            Kelvane.get_history_value("X", "s,e", 1)
        assert time.monotonic() - started < 5

    def test_real_package_streams_under_the_configured_limit(
        self, historian_config, config, monkeypatch
    ):
        seen = []
        send = requests.Session.request

        def spy(session, method, url, **kwargs):
            seen.append((kwargs["timeout"], kwargs["stream"]))
            return send(session, method, url, **kwargs)

        monkeypatch.setattr(requests.Session, "request", spy)
        Kelvane.get_history_value(A, W2, 600000)
        monkeypatch.setattr(config, "_EXA_TIMEOUT", 7, raising=False)
        Kelvane.get_history_value(A, W2, 600000)
        assert seen == [((10, 60), True), (7, True)]

    BOMB = gzip.compress(b" " * 50_000_000)

    @pytest.mark.parametrize(
        "body, headers, cap, refused",
        [
            (b"[[1, 1.5]]" + b" " * 990, {}, 1000, False),
            (b"[[1, 1.5]]" + b" " * 991, {}, 1000, True),
            (gzip.compress(b'"[[1, 1.5]]"'), {"Content-Encoding": "gzip"}, 1000, False),
            (BOMB, {"Content-Encoding": "gzip"}, 1_000_000, True),
        ],
        ids=["plain at the cap", "plain past it", "gzip", "gzip inflating past it"],
    )
    def test_body_cap_counts_the_inflated_bytes(
        self, canned, config, monkeypatch, body, headers, cap, refused
    ):
        canned(lambda p: (200, body, headers))
        monkeypatch.setattr(config, "_EXA_MAX_BYTES", cap, raising=False)
        if not refused:
            assert Kelvane.get_history_value("X", "s,e", 1).tolist() == [[1.5]]
            return
        tracemalloc.start()
        try:
            with pytest.raises(
                requests.RequestException,
                match=rf"point 'X'.* larger than {cap} bytes.*_EXA_MAX_BYTES",
            ):
                Kelvane.get_history_value("X", "s,e", 1)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak < cap + 4_000_000  # the bomb inflates to 50 MB

    @pytest.mark.parametrize("cap, error", [(-1, ValueError), ("big", TypeError)])
    def test_bad_cap_fails_before_any_exchange(
        self, historian_config, config, monkeypatch, cap, error
    ):
        monkeypatch.setattr(config, "_EXA_MAX_BYTES", cap, raising=False)
        with pytest.raises(error, match="_EXA_MAX_BYTES"):
            Kelvane.get_history_value(A, W2, 600000)
        assert historian_config.requests == []

    @pytest.mark.parametrize(
        "setting",
        ["10", (1, "x"), (1, 2, 3), [1, 2], -1, 0, (5, 0), True, float("nan"), float("inf")],
    )
    def test_unusable_timeout_is_named_before_any_exchange(
        self, historian_config, config, monkeypatch, setting
    ):
        monkeypatch.setattr(config, "_EXA_TIMEOUT", setting, raising=False)
        with pytest.raises(ValueError, match=r"^config\._EXA_TIMEOUT must be a positive number"):
            Kelvane.get_history_value(A, W2, 600000)
        assert historian_config.requests == []

    @pytest.mark.parametrize(
        "setting",
        [None, (2, None), np.float64(5), requests.adapters.TimeoutSauce(connect=2, read=5)],
        ids=["none", "no read limit", "numpy", "urllib3"],
    )
    def test_every_timeout_requests_takes_still_works(
        self, historian_config, config, monkeypatch, setting
    ):
        monkeypatch.setattr(config, "_EXA_TIMEOUT", setting, raising=False)
        assert Kelvane.get_history_value(A, W2, 600000).shape == (6, 1)


@pytest.fixture
def fake(monkeypatch, config):
    def install(replies):
        stand_in = FakeRequests(replies)
        monkeypatch.setattr(Kelvane, "requests", stand_in)
        return stand_in

    return install


REPLIES = {
    "floats and ints mix to float64": ["[[1, 1.5], [2, 2]]", "[[1, -0.0], [2, 9007199254740993]]"],
    "ints stay ints": ["[[1, 3], [2, -4]]", "[[1, 9223372036854775807], [2, 0]]"],
    "big int beyond 64 bits": ["[[1, 36893488147419103232], [2, 1]]", "[[1, 2], [2, 3]]"],
    "bools are numpy's business": ["[[1, true], [2, 3]]", "[[1, false], [2, 3]]"],
    "None makes objects": ["[[1, 1.5], [2, null]]", "[[1, 2.5], [2, 3.5]]"],
    "constants": ["[[1, NaN], [2, Infinity]]", "[[1, -Infinity], [2, 1e400]]"],
    "strings in other elements": ['"[["2021-01-13 12:52:40", 1.25, "ok"]]"', "[[0, 2.5, {}]]"],
    "plain and wrapped": ["[[1, 1.5]]", '"[[1, 0.1]]"'],
    "whitespace and exponents": [" [ [1 , 1E+2 ] ,\n[2,\t2.50e-1]] ", "[[1,1],[2,2.0]]"],
    "many digits": [
        "[[1, 0.30000000000000004], [2, 123456789.12345678901234]]",
        "[[1, 2.2250738585072014e-308], [2, 5e-324]]",
    ],
    "nothing": ["[]", '"[]"'],
}


DECIMAL = r"-?(0|[1-9][0-9]{0,6})\.[0-9]{1,22}([eE][-+]?[0-9]{1,3})?"


class TestMatrixMatchesPlainPython:
    @pytest.mark.parametrize("texts", REPLIES.values(), ids=REPLIES.keys())
    def test_against_numpy_of_the_decoded_values(self, fake, texts):
        fake({"X": texts[0], "Y": texts[1]})
        got = Kelvane.get_history_value("X,Y", "s,e", 1)
        assert_same_matrix(got, reference([[texts[0]], [texts[1]]]))

    def test_large_reply_across_windows(self, fake):
        rng = np.random.default_rng(3)
        values = np.round(rng.normal(50, 9, 8640), 4).tolist()
        rows = [[1610542360000 + 10000 * i, v] for i, v in enumerate(values)]
        fake({f"P{i}": json.dumps(json.dumps(rows)) for i in range(27)})
        points = ",".join(f"P{i}" for i in range(27))
        got = Kelvane.get_history_value(points, "a,b;c,d", 10000)
        assert_same_matrix(got, reference([[json.dumps(json.dumps(rows))] * 2] * 27))

    @settings(max_examples=150, deadline=None)
    @given(
        st.lists(
            st.one_of(
                st.floats(allow_nan=False),
                st.integers(-(2**70), 2**70),
                st.from_regex(DECIMAL, fullmatch=True),
            ),
            max_size=20,
        ),
        st.booleans(),
    )
    def test_numbers_decode_exactly(self, values, wrapped):
        row_text = ", ".join(
            f"[{i}, {v if isinstance(v, str) else json.dumps(v)}]" for i, v in enumerate(values)
        )
        text = f'"[{row_text}]"' if wrapped else f"[{row_text}]"
        stand_in = FakeRequests({"X": text})
        saved, Kelvane.requests = Kelvane.requests, stand_in
        try:
            got = Kelvane.get_history_value("X", "s,e", 1)
        finally:
            Kelvane.requests = saved
        assert_same_matrix(got, reference([[text]]))

    @settings(max_examples=300, deadline=None)
    @given(st.text(alphabet='[]0123456789.,-+eE "tn', max_size=30))
    def test_any_reply_text_fails_or_succeeds_as_python_does(self, text):
        stand_in = FakeRequests({"X": text})
        saved, Kelvane.requests = Kelvane.requests, stand_in
        try:
            got = outcome(lambda: Kelvane.get_history_value("X", "s,e", 1))
        finally:
            Kelvane.requests = saved
        want = outcome(lambda: reference([[text]]))
        decoded = outcome(lambda: json.loads(text.replace('"[', "[").replace(']"', "]")))
        if decoded[0] == "ok" and not isinstance(decoded[1], list):
            assert got[0] is ValueError  # the mended non-array case
        elif want[0] == "ok" and got[0] == "ok":
            assert_same_matrix(got[1], want[1])
        else:
            assert got == want

    @pytest.mark.parametrize("where", ["module global", "package attribute"])
    def test_substitute_gets_exactly_the_described_call(self, config, monkeypatch, where):
        stand_in = FakeRequests({"X": "[[1, 1.5]]"})
        if where == "module global":
            monkeypatch.setattr(Kelvane, "requests", stand_in)
        else:
            monkeypatch.setattr(requests, "get", stand_in.get)
        config._EXA_IP = 10
        assert Kelvane.get_history_value("X", "s,e,f", 300000).tolist() == [[1.5]]
        (c,) = stand_in.calls
        assert c["url"] == "http://10:9000/exawebapi/exatime/GetSamplingValueArrayFloat"
        assert c["headers"] == {"Content-Type": "application/json;charset=utf-8"}
        assert list(c["params"].items()) == [
            ("ItemName", "X"),
            ("StartingTime", "s"),
            ("TerminalTime", "e"),
            ("SamplingPeriod", 300000),
        ]

    def test_substituted_json_is_used(self, fake, monkeypatch):
        fake({"X": '"[[1, 1.5]]"'})
        seen = []

        def loads(text):
            seen.append(text)
            return [[0, 7.5]]

        monkeypatch.setattr(Kelvane, "json", type("J", (), {"loads": staticmethod(loads)}))
        assert Kelvane.get_history_value("X", "s,e", 1).tolist() == [[7.5]]
        monkeypatch.undo()
        fake({"X": '"[[1, 1.5]]"'})
        monkeypatch.setattr(json, "loads", loads)
        assert Kelvane.get_history_value("X", "s,e", 1).tolist() == [[7.5]]
        assert seen == ["[[1, 1.5]]", "[[1, 1.5]]"]

    @pytest.mark.parametrize(
        "body, error",
        [
            ("[[1]]", IndexError),
            ("[1, 2]", TypeError),
            ("[[1, 2]", ValueError),
            ("[[1, 2],]", ValueError),
        ],
    )
    def test_bad_rows_raise_what_python_raises(self, fake, body, error):
        fake({"X": body})
        with pytest.raises(error) as info:
            Kelvane.get_history_value("X", "s,e", 1)
        with pytest.raises(error) as plain:
            reference([[body]])
        assert str(info.value) == str(plain.value)


def csv_file(tmp_path, text):
    path = tmp_path / "rec.csv"
    path.write_text(text)
    return str(path)


class TestServer:
    @pytest.fixture
    def small(self, tmp_path):
        data = csv_file(
            tmp_path,
            "time,T:A.PNT,T:B.PNT\n2021-01-10 00:00:00,1.0,10\n"
            "2021-01-10 00:01:00,2.5,20\n2021-01-10 00:02:00,3.0,30\n",
        )
        with HistorianServer(data, plain=True) as server:
            yield server

    def get(self, server, **params):
        base = {
            "ItemName": "T:A.PNT",
            "StartingTime": "2021-01-09 23:59:30",
            "TerminalTime": "2021-01-10 00:03:00",
            "SamplingPeriod": "30000",
        }
        base.update(params)
        return requests.get(
            f"http://{server.host}:{server.port}{hist.ENDPOINT}",
            params={k: v for k, v in base.items() if v is not None},
            timeout=10,
        )

    def test_sampling_rule(self, small):
        reply = self.get(small)
        t0 = parse_time("2021-01-10 00:00:00")
        # 23:59:30 precedes the recording; the end is exclusive; past 00:02:00 nothing is recorded.
        assert reply.json() == [
            [t0, 1.0],
            [t0 + 30000, 1.0],
            [t0 + 60000, 2.5],
            [t0 + 90000, 2.5],
            [t0 + 120000, 3.0],
        ]
        assert reply.headers["Content-Type"].startswith("application/json")

    def test_string_wrapped_by_default_and_requests_recorded(self, tmp_path):
        data = csv_file(tmp_path, "time,T:A.PNT\n2021-01-10 00:00:00,1.5\n")
        with HistorianServer(data) as server:
            reply = self.get(server, StartingTime="2021-01-10 00:00:00", SamplingPeriod="60000")
        assert json.loads(reply.json()) == [[parse_time("2021-01-10 00:00:00"), 1.5]]
        (r,) = server.requests
        assert r.params == {
            "ItemName": "T:A.PNT",
            "StartingTime": "2021-01-10 00:00:00",
            "TerminalTime": "2021-01-10 00:03:00",
            "SamplingPeriod": "60000",
        }
        assert server.host.startswith("127.") and server.port == 9000

    @pytest.mark.parametrize(
        "params, status",
        [
            ({"ItemName": "T:C.PNT"}, 404),
            ({"StartingTime": "yesterday"}, 400),
            ({"TerminalTime": "2021-01-10T00:03:00"}, 400),
            ({"SamplingPeriod": "0"}, 400),
            ({"SamplingPeriod": "1.5"}, 400),
            ({"SamplingPeriod": None}, 400),
            ({"SamplingPeriod": "1"}, 400),  # more samples than the server's limit (set low here)
            ({"SamplingPeriod": "9" * 4301}, 400),  # past the interpreter's integer-text limit
        ],
    )
    def test_bad_requests_get_an_error_status_and_json_body(
        self, small, params, status, monkeypatch
    ):
        monkeypatch.setattr(hist, "MAX_SAMPLES", 1000)
        reply = self.get(small, **params)
        assert reply.status_code == status
        assert set(reply.json()) == {"error"}

    def test_request_log_keeps_the_latest(self, tmp_path):
        data = csv_file(tmp_path, "time,T:A.PNT\n2021-01-10 00:00:00,1.5\n")
        with HistorianServer(data, log_size=2) as server:
            for period in ("1000", "2000", "3000"):
                self.get(server, SamplingPeriod=period)
            assert [r.params["SamplingPeriod"] for r in server.requests] == ["2000", "3000"]

    @pytest.mark.parametrize(
        "sent, pause",
        [
            (b"", 0),
            (b"GET / HTTP/1.0\r\nX: " + b"y" * 200, 0.05),
        ],
        ids=["silent", "dribbling"],
    )
    def test_stalled_client_is_dropped(self, small, monkeypatch, sent, pause):
        monkeypatch.setattr(small, "timeout", 0.5)
        with socket.create_connection((small.host, small.port), timeout=5) as s:
            started = time.monotonic()
            closed = False
            for i in range(len(sent) + 1):  # the dribble alone would last 10 s
                s.sendall(sent[i : i + 1])
                s.settimeout(pause or 5)
                try:
                    closed = s.recv(1) == b""
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    closed = True
                break
            assert closed and time.monotonic() - started < 5

    def test_connections_past_the_cap_are_closed_at_once(self, tmp_path):
        data = csv_file(tmp_path, "time,T:A.PNT\n2021-01-10 00:00:00,1.5\n")
        with HistorianServer(data, max_connections=1) as server:
            with socket.create_connection((server.host, server.port), timeout=5) as holder:
                holder.sendall(b"GET")  # holds the one slot
                with socket.create_connection((server.host, server.port), timeout=5) as extra:
                    assert extra.recv(1) == b""
            for _ in range(100):  # the slot comes back once the server sees the holder leave
                try:
                    if self.get(server).status_code == 200:
                        break
                except requests.ConnectionError:
                    time.sleep(0.05)
            else:
                pytest.fail("the server did not take connections again")

    @pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs 127.0.0.0/8")
    def test_one_address_cannot_hold_every_slot(self, tmp_path):
        data = csv_file(
            tmp_path, "time,T:A.PNT\n2021-01-10 00:00:00,1.0\n2021-01-10 00:01:00,2.5\n"
        )
        server = HistorianServer(data, plain=True, max_connections=4)
        with server, contextlib.ExitStack() as held:
            hoard = []
            for _ in range(5):  # each sends a fragment and holds its connection open
                sock = held.enter_context(
                    socket.create_connection(
                        (server.host, server.port), timeout=5, source_address=("127.0.0.2", 0)
                    )
                )
                sock.sendall(b"GET")
                hoard.append(sock)
            closed = []
            for sock in hoard:
                sock.settimeout(0.5)
                try:
                    closed.append(sock.recv(1) == b"")
                except socket.timeout:
                    closed.append(False)
                except ConnectionResetError:
                    closed.append(True)
            # All but a quarter of the slots, then closed at once.
            assert closed == [False, False, False, True, True]
            other = http.client.HTTPConnection(
                server.host, server.port, timeout=5, source_address=("127.0.0.3", 0)
            )
            held.callback(other.close)
            other.request(
                "GET",
                hist.ENDPOINT + "?ItemName=T:A.PNT&SamplingPeriod=60000"
                "&StartingTime=2021-01-10+00:00:00&TerminalTime=2021-01-10+00:02:00",
            )
            reply = other.getresponse()
            assert (reply.status, json.loads(reply.read())) == (
                200,
                [[1610236800000, 1.0], [1610236860000, 2.5]],
            )

    def test_unknown_path(self, small):
        reply = requests.get(f"http://{small.host}:{small.port}/etc/passwd", timeout=10)
        assert reply.status_code == 404 and "error" in reply.json()

    @pytest.mark.parametrize(
        "text",
        [
            "",
            "time\n",
            "time,A,A\n",
            "time,A\n2021-01-10 00:01:00,1\n2021-01-10 00:00:00,2\n",
            "time,A\n2021-01-10 00:00:00,x\n",
        ],
    )
    def test_bad_recordings_are_refused_at_start(self, tmp_path, text):
        with pytest.raises(ValueError):
            HistorianServer(csv_file(tmp_path, text))

    def test_command_line(self, tmp_path):
        data = csv_file(tmp_path, "time,T:A.PNT\n2021-01-10 00:00:00,4.25\n")
        holder = loopback_socket(listen=False)
        host = holder.getsockname()[0]
        holder.close()
        proc = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "kelvane_tools.historian",
                "--data",
                data,
                "--host",
                host,
                "--port",
                "9000",
                "--plain",
            ],
            env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        try:
            reply = None
            for _ in range(100):
                try:
                    reply = requests.get(
                        f"http://{host}:9000{hist.ENDPOINT}",
                        timeout=5,
                        params={
                            "ItemName": "T:A.PNT",
                            "StartingTime": "2021-01-10 00:00:00",
                            "TerminalTime": "2021-01-10 00:00:01",
                            "SamplingPeriod": "1000",
                        },
                    )
                    break
                except requests.ConnectionError:
                    assert proc.poll() is None, proc.stderr.read().decode()
                    time.sleep(0.1)
            assert reply is not None and reply.json() == [[parse_time("2021-01-10 00:00:00"), 4.25]]
        finally:
            proc.terminate()
            proc.wait(10)
            proc.stderr.close()

    def test_recording_with_gaps(self, tmp_path):
        data = csv_file(
            tmp_path,
            "time,T:A.PNT,T:B.PNT\n2021-01-10 00:00:00,1.0,\n"
            "2021-01-10 00:01:00,,20\n2021-01-10 00:02:00,3.0,\n"
            "2021-01-10 00:03:00,,\n",
        )
        t0 = parse_time("2021-01-10 00:00:00")
        with HistorianServer(data, plain=True) as server:
            a = self.get(server, StartingTime="2021-01-10 00:00:00", SamplingPeriod="60000").json()
            b = self.get(
                server,
                ItemName="T:B.PNT",
                StartingTime="2021-01-10 00:00:00",
                SamplingPeriod="60000",
            ).json()
        # A gap is no record: the instant takes the value before it; past a tag's last value,
        # and before its first, nothing is served.
        assert a == [[t0, 1.0], [t0 + 60000, 1.0], [t0 + 120000, 3.0]]
        assert b == [[t0 + 60000, 20.0]]

    @pytest.mark.parametrize(
        "options, logged, warned",
        [
            ([], True, False),
            (["--quiet"], False, False),
            (["--port", "9001"], True, True),
            (["--port", "9001", "--quiet"], False, True),
        ],
    )
    def test_command_line_announces_once_bound(self, options, logged, warned):
        holder = loopback_socket(listen=False)
        host = holder.getsockname()[0]
        holder.close()
        port = options[options.index("--port") + 1] if "--port" in options else "9000"
        proc = subprocess.Popen(
            [sys.executable, "-m", "kelvane_tools.historian", "--host", host, *options],
            env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            line = proc.stdout.readline()
            assert line.endswith(f"on http://{host}:{port}{hist.ENDPOINT}\n"), proc.stderr.read()
            # The line comes once the port is bound, so the first request already gets through.
            reply = requests.get(f"http://{host}:{port}/", timeout=5)
            assert reply.status_code == 404
        finally:
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=10)
        assert proc.returncode == 0
        assert ("GET / HTTP/1.1 404" in err) == logged
        warnings = [e for e in err.splitlines() if "always calls port 9000" in e]
        assert len(warnings) == int(warned)
        assert all(e.startswith("historian: ") for e in err.splitlines())

    def test_command_line_address_in_use(self, historian):
        done = subprocess.run(
            [sys.executable, "-m", "kelvane_tools.historian", "--host", historian.host],
            env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")),
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert done.returncode == 1 and done.stdout == ""
        assert done.stderr.startswith(f"historian: cannot listen on {historian.host} port 9000: ")
        assert done.stderr.count("\n") == 1


class TestBundledData:
    def test_shape_tags_and_grid(self):
        data = hist.load_data()
        assert len(data.columns) == 27
        tag = re.compile(r"[A-Z0-9]+(_[A-Z0-9]+)*:[A-Z0-9]+\.PNT")
        assert all(tag.fullmatch(t) for t in data.columns)
        assert data.times[0] == parse_time("2021-01-10 00:00:00")
        assert data.times[-1] == parse_time("2021-01-15 00:00:00")
        assert set(np.diff(data.times).tolist()) == {60000}
        assert os.path.getsize(hist.BUNDLED_DATA) < 4 * 1024 * 1024

    def test_generator_reproduces_the_committed_file(self, tmp_path):
        out = tmp_path / "plant.csv"
        subprocess.run(
            [
                sys.executable,
                os.path.join(ROOT, "scripts", "make_plant_data.py"),
                "--out",
                str(out),
            ],
            check=True,
            capture_output=True,
            timeout=120,
        )
        with open(hist.BUNDLED_DATA, "rb") as committed:
            assert out.read_bytes() == committed.read()

    def test_fault_stands_out_in_spe(self):
        data = hist.load_data()
        tags = list(data.columns)
        x = np.array([data.columns[t] for t in tags]).T
        t = np.array(data.times)
        train = x[t < parse_time("2021-01-13 00:00:00")]
        mean, std = train.mean(0), train.std(0, ddof=1)
        z = (train - mean) / std
        vals, vecs = np.linalg.eigh(np.cov(z.T))
        p = vecs[:, np.argsort(vals)[::-1][:4]]

        def spe(rows):
            r = (rows - mean) / std
            r = r - r @ p @ p.T
            return (r**2).sum(1)

        limit = np.percentile(spe(train), 99.9)

        def between(a, b):
            return (t >= parse_time(a)) & (t < parse_time(b))

        late_fault = between("2021-01-14 00:00:00", "2021-01-14 06:00:00")
        after = between("2021-01-14 06:00:00", "2021-01-14 12:52:40")
        assert spe(x[late_fault]).min() > 5 * limit
        assert np.mean(spe(x[after]) > limit) < 0.01


def _descendants(pid):
    """Children of `pid`, found in /proc (empty where there is none)."""
    found = []
    for entry in os.listdir("/proc") if os.path.isdir("/proc") else []:
        with contextlib.suppress(OSError, IndexError):
            with open(f"/proc/{entry}/stat") as f:
                # The command name may hold spaces; the fields after its ")" do not.
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    return True


def _gone_within(pids, seconds):
    deadline = time.monotonic() + seconds
    while any(_running(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [p for p in pids if _running(p)]


class TestProcesses:
    TAGS = [f"T:P{j}.PNT" for j in range(3)]

    @pytest.fixture
    def recording(self, tmp_path):
        rows = [
            f"2021-01-10 00:{i:02d}:00," + ",".join(f"{i * 10 + j}.5" for j in range(3))
            for i in range(60)
        ]
        return csv_file(tmp_path, "time," + ",".join(self.TAGS) + "\n" + "\n".join(rows) + "\n")

    @pytest.fixture
    def serve(self, tmp_path):
        """Starts kelvane-historian with the options given on 127.0.0.1 and a free port; returns
        the process, its base URL and a reader of its log so far."""
        started = []

        def start(*options):
            log = tmp_path / f"log-{len(started)}"
            with log.open("w") as err:
                proc = subprocess.Popen(
                    [
                        sys.executable,
                        "-m",
                        "kelvane_tools.historian",
                        "--host",
                        "127.0.0.1",
                        "--port",
                        "0",
                        *options,
                    ],
                    env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")),
                    stdout=subprocess.PIPE,
                    stderr=err,
                    text=True,
                    start_new_session=True,
                )
            started.append(proc)
            import select

            ready, _, _ = select.select([proc.stdout], [], [], 60)
            assert ready, log.read_text()
            line = proc.stdout.readline()
            found = re.search(r"on (http://127\.0\.0\.1:\d+)" + re.escape(hist.ENDPOINT), line)
            assert found, (line, log.read_text())
            return proc, found.group(1), log.read_text

        yield start
        for proc in started:
            # The whole group: a worker may outlive its command when the test fails.
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
            proc.stdout.close()

    @staticmethod
    def workers(text):
        return {
            int(k): int(pid) for k, pid in re.findall(r"worker (\d+): ready \(pid (\d+)\)", text)
        }

    def test_requests_from_many_connections_spread_over_the_workers(self, recording, serve):
        proc, base, log = serve("--data", recording, "--plain", "--processes", "3")
        assert sorted(self.workers(log())) == [1, 2, 3]
        data = hist.load_data(recording)
        t0 = parse_time("2021-01-10 00:00:00")
        failures, served_by = [], set()

        def client(n):
            for i in range(20):
                tag, start = self.TAGS[(n + i) % 3], (n * 7 + i) % 50
                params = {
                    "ItemName": tag,
                    "StartingTime": f"2021-01-10 00:{start:02d}:00",
                    "TerminalTime": "2021-01-10 01:00:00",
                    "SamplingPeriod": "120000",
                }
                try:
                    got = requests.get(base + hist.ENDPOINT, params=params, timeout=10).json()
                except (requests.RequestException, ValueError) as e:
                    failures.append(repr(e))
                    continue
                want = data.sample(tag, t0 + start * 60000, t0 + 3600000, 120000)
                if got != want or not got:
                    failures.append((params, got))

        deadline = time.monotonic() + 60
        while len(served_by) < 2 and time.monotonic() < deadline:
            threads = [threading.Thread(target=client, args=(n,)) for n in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            assert not failures, failures[:3]
            served_by = set(re.findall(r"worker (\d+): 127\.0\.0\.1 GET \S+ HTTP/1\.1 200", log()))
        assert len(served_by) >= 2, log()
        assert proc.poll() is None

    @pytest.mark.parametrize(
        "target, signum, code",
        [
            ("command", signal.SIGTERM, 0),
            ("group", signal.SIGINT, 0),  # Ctrl-C in a terminal
            ("command", signal.SIGKILL, -signal.SIGKILL),
            ("worker", signal.SIGKILL, 1),
        ],
    )
    def test_no_process_outlives_the_command(self, recording, serve, target, signum, code):
        proc, base, log = serve("--data", recording, "--processes", "3")
        requests.get(base + "/", timeout=10)
        workers = self.workers(log())
        assert len(workers) == 3
        children = set(workers.values()) | set(_descendants(proc.pid))
        if target == "group":
            os.killpg(proc.pid, signum)
        else:
            os.kill(workers[2] if target == "worker" else proc.pid, signum)
        assert proc.wait(30) == code
        assert _gone_within(children, 20) == []
        text = log()
        lines = text.splitlines()
        assert all(line.startswith("historian: ") for line in lines), text
        if code == 0:
            assert lines[-1] == "historian: stopped" and "did not stop" not in text, text
        elif code == 1:
            assert lines[-1].startswith(
                f"historian: worker 2 (pid {workers[2]}) was killed by SIGKILL; the server stopped"
            ), text

    @pytest.mark.parametrize("value", ["0", "-2", "x", "2.5", "", "65", "9" * 40])
    def test_bad_process_counts_are_refused(self, value):
        done = subprocess.run(
            [sys.executable, "-m", "kelvane_tools.historian", f"--processes={value}"],
            capture_output=True,
            text=True,
            timeout=60,
            env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python")),
        )
        assert done.returncode == 2 and done.stdout == ""
        assert done.stderr.startswith("historian: --processes ")
        assert done.stderr.count("\n") == 1, done.stderr

    def test_failures_before_serving_keep_their_codes(self, tmp_path, historian):
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
        bad = csv_file(tmp_path, "time,A\n2021-01-10 00:01:00,1\n2021-01-10 00:00:00,2\n")
        for options, code, line in [
            (
                ["--host", "127.0.0.1", "--port", "0", "--data", bad],
                2,
                r"historian: .*rec\.csv: line 3: times must increase",
            ),
            (
                ["--host", historian.host],
                1,
                rf"historian: cannot listen on {re.escape(historian.host)} port 9000: .+",
            ),
        ]:
            done = subprocess.run(
                [sys.executable, "-m", "kelvane_tools.historian", "--processes", "2", *options],
                capture_output=True,
                text=True,
                timeout=120,
                env=env,
            )
            assert done.returncode == code and done.stdout == "", done.stderr
            assert re.fullmatch(line, done.stderr.splitlines()[-1]), done.stderr
            assert "Traceback" not in done.stderr
