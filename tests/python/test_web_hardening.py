"""`stirling serve` under abuse: simulations that stop when their client or
page goes away, a page that cannot take every worker, pages that take turns
at long work while operating points go first, stopping by signal with
requests in flight, listening beyond loopback, and what the server prints
and answers when something is wrong."""

from __future__ import annotations

import asyncio
import base64
import gc
import io
import json
import logging
import os
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.parse
from dataclasses import dataclass
from typing import Any

import pytest
from conftest import COMMAND_ENVIRONMENT, STIRLING
from test_web import OpenPage, Served, http_status, start_server

from stirling_sim import Deck
from stirling_sim.web import session as session_module
from stirling_sim.web.session import Workers
from stirling_sim.web.access import Access
from stirling_sim.web.server import Server
from stirling_sim.model.workers import Cancelled

# An operating point at this speed runs for minutes: only a stop flag ends it early.
CRAWL_HZ = "0.0005"
# Generous bounds for "within a second" and "within 3 s": the machine may be busy.
STOPS_WITHIN_S = 5.0
FIRST_POINT_WITHIN_S = 10.0


# -- a server in this process, to watch its workers ------------------------------------


@dataclass
class Live:
    server: Server
    served: Served  # the address and token, as the page helpers of test_web take them

    def busy_until(self, most: int, within: float) -> int:
        """Waits until at most ``most`` simulations run; the number running at the end."""
        deadline = time.monotonic() + within
        while self.server.workers.busy > most and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.server.workers.busy


@pytest.fixture
def live(three_speed_deck):
    server = Server(Deck.read(three_speed_deck))
    loop = asyncio.new_event_loop()
    listening = threading.Event()

    async def start() -> None:
        server.listen([0])
        listening.set()

    def run() -> None:
        asyncio.set_event_loop(loop)
        loop.run_until_complete(start())
        loop.run_forever()

    thread = threading.Thread(target=run, name="live-server", daemon=True)
    thread.start()
    assert listening.wait(30)
    yield Live(server, Served(None, server.url, []))  # type: ignore[arg-type]
    loop.call_soon_threadsafe(server.stop)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(30)


async def held_download(page: OpenPage, name: str) -> tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """A download asked for on a connection of its own, which the caller reads or abandons."""
    address = urllib.parse.urlsplit(page.served.base)
    reader, writer = await asyncio.open_connection(address.hostname, address.port)
    writer.write(
        f"GET /session/{page.session}/download/{name} HTTP/1.1\r\nHost: {address.netloc}\r\n"
        f"X-Stirling-Token: {page.served.token}\r\n\r\n".encode()
    )
    await writer.drain()
    return reader, writer


async def first_point_seconds(served: Served) -> float:
    started = time.monotonic()
    page = await OpenPage(served).open()
    seconds = time.monotonic() - started
    page.connection.close()
    return seconds


@pytest.mark.parametrize("ended_by", ["clients leave", "page closes"])
def test_a_pages_downloads_take_one_worker_and_stop_when_abandoned(live, ended_by):
    """Eight downloads of a point that runs for minutes, as the page at a
    crawling speed asks for them: one runs at a time beside the page's own
    point, a new page still gets its first point, and when the clients
    leave (or the page closes) the downloads stop."""

    async def run() -> dict[str, Any]:
        page = await OpenPage(live.served).open()
        await page.send({"type": "speed", "text": CRAWL_HZ})
        await page.until("speed")
        held = [await held_download(page, "cycle.png") for _ in range(8)]
        await asyncio.sleep(2.0)
        seen: dict[str, Any] = {"busy while held": live.server.workers.busy}
        seen["new page while held"] = await first_point_seconds(live.served)
        if ended_by == "clients leave":
            for _, writer in held:
                writer.close()
            seen["busy after"] = await asyncio.to_thread(live.busy_until, 1, STOPS_WITHIN_S)  # the page's own point
            seen["new page after"] = await first_point_seconds(live.served)
            page.connection.close()
        else:
            page.connection.close()
            seen["busy after"] = await asyncio.to_thread(live.busy_until, 0, STOPS_WITHIN_S)
            seen["answers"] = {await asyncio.wait_for(reader.readline(), STOPS_WITHIN_S) for reader, _ in held}
        return seen

    seen = asyncio.run(run())
    assert seen["busy while held"] == 2  # the page's point and one download
    assert seen["new page while held"] < FIRST_POINT_WITHIN_S
    if ended_by == "clients leave":
        assert seen["busy after"] == 1 and seen["new page after"] < FIRST_POINT_WITHIN_S
    else:
        assert seen["busy after"] == 0 and seen["answers"] == {b"HTTP/1.1 503 Service Unavailable\r\n"}


@pytest.mark.parametrize("ended_by", ["a newer point", "page closes", "download's page closes"])
def test_a_point_run_with_its_baseline_stops_as_one(live, ended_by):
    """With a baseline kept and the deck edited, the point and the
    baseline's at a crawling speed run together on one worker (a download of
    a point figure likewise, on another); a newer speed cancels the point,
    and closing the page stops every simulation it started."""

    async def run() -> dict[str, Any]:
        page = await OpenPage(live.served).open()
        await page.send({"type": "baseline", "keep": True})
        await page.until("point")
        await page.send({"type": "edit", "name": "phase_angle", "text": "100"})
        await page.until("point")
        await page.send({"type": "speed", "text": CRAWL_HZ})
        await page.until("speed")
        held = [await held_download(page, "cycle.png")] if ended_by.startswith("download") else []
        await asyncio.sleep(1.5)
        seen: dict[str, Any] = {"busy": live.server.workers.busy}
        started = time.monotonic()
        if ended_by == "a newer point":
            await page.send({"type": "speed", "text": "3"})
            point = await page.until("point")
            seen["newer"] = (point["speed_hz"], point["baseline"]["speed_hz"], time.monotonic() - started)
        page.connection.close()
        seen["busy after"] = await asyncio.to_thread(live.busy_until, 0, STOPS_WITHIN_S)
        seen["answers"] = {await asyncio.wait_for(reader.readline(), STOPS_WITHIN_S) for reader, _ in held}
        return seen

    seen = asyncio.run(run())
    assert seen["busy"] == (2 if ended_by.startswith("download") else 1)  # the two designs in one call each
    if ended_by == "a newer point":
        speed, baseline_speed, seconds = seen["newer"]
        assert speed == baseline_speed == 3.0 and seconds < STOPS_WITHIN_S
    assert seen["busy after"] == 0
    assert seen["answers"] == ({b"HTTP/1.1 503 Service Unavailable\r\n"} if ended_by.startswith("download") else set())


def test_a_new_sweep_starts_once_the_one_it_cancels_has_stopped(live, monkeypatch):
    """A cancelled sweep that takes a moment to stop (here 0.3 s more) never
    runs beside the page's next one; the last sweep asked for is drawn. The
    sweeps stand in for the deck's: one that is not cancelled within a
    second runs the deck at 3 Hz alone."""
    running, most = 0, 0
    lock = threading.Lock()
    simulate = session_module.simulate

    def sweep_stand_in(deck: Deck, **options: Any) -> Any:
        nonlocal running, most
        if options.get("speeds") is not None:  # an operating point
            return simulate(deck, **options)
        with lock:
            running += 1
            most = max(most, running)
        try:
            if options["cancel"].wait(1.0):
                time.sleep(0.3)
                raise Cancelled("the run was cancelled")
            return simulate(deck, **{**options, "speeds": [3.0]})
        finally:
            with lock:
                running -= 1

    monkeypatch.setattr(session_module, "simulate", sweep_stand_in)

    async def run() -> list[dict]:
        page = await OpenPage(live.served).open()
        for _ in range(3):
            await page.send({"type": "sweep"})
        heard = []
        while not heard or heard[-1]["type"] != "sweep":
            message = json.loads(await asyncio.wait_for(page.connection.read_message(), 120))
            if message["type"] in ("sweep", "sweep-cancelled"):
                heard.append(message)
        page.connection.close()
        return heard

    ends = [(m["type"], m["job"]) for m in asyncio.run(run())]
    assert most == 1
    assert ends[-1] == ("sweep", 3) and ("sweep", 1) not in ends and ("sweep", 2) not in ends


# -- pages taking turns at long work -------------------------------------------------------


def test_long_work_takes_turns_page_by_page_and_an_operating_point_goes_first():
    """With one turn for long work: while page a's first run holds it, an
    operating point still runs at once; then page b's run goes before page
    a's second and third, and a closed page's waiting work never runs."""

    async def run() -> dict[str, Any]:
        workers = Workers(threads=3, long_turns=1)
        started: list[str] = []
        gates = {name: threading.Event() for name in ("a1", "a2", "a3", "b1", "c1")}

        def long(name: str) -> str:
            started.append(name)
            gates[name].wait(60)
            return name

        asked = [("a", "a1"), ("a", "a2"), ("a", "a3"), ("b", "b1"), ("c", "c1")]
        tasks = [asyncio.ensure_future(workers.run_long(owner, long, name)) for owner, name in asked]
        while not started:
            await asyncio.sleep(0.01)
        seen: dict[str, Any] = {"point": await workers.run(lambda: f"point beside {started}"), "waiting": workers.waiting}
        workers.forget("c")  # page c closes
        for ended in range(4):
            while len(started) <= ended:
                await asyncio.sleep(0.01)
            gates[started[ended]].set()
        seen["results"] = await asyncio.gather(*tasks, return_exceptions=True)
        seen["started"] = started
        workers.shutdown()
        return seen

    seen = asyncio.run(run())
    assert seen["point"] == "point beside ['a1']" and seen["waiting"] == 4
    assert seen["started"] == ["a1", "b1", "a2", "a3"]
    assert seen["results"][:4] == ["a1", "a2", "a3", "b1"] and isinstance(seen["results"][4], Cancelled)


def test_a_new_pages_first_point_comes_while_other_pages_sweep(live, monkeypatch):
    """Two threads, as many pages' sweeps as threads, each held until
    released: one sweep runs, the other page hears it waits its turn, and a
    third page's first operating point comes meanwhile (every thread taken
    by sweeps, it would wait for their end)."""
    live.server.workers = live.server.state.workers = Workers(threads=2)
    release = threading.Event()
    running, most = 0, 0
    lock = threading.Lock()
    simulate = session_module.simulate

    def held_sweep(deck: Deck, **options: Any) -> Any:
        nonlocal running, most
        if options.get("speeds") is not None:  # an operating point
            return simulate(deck, **options)
        with lock:
            running += 1
            most = max(most, running)
        try:
            while not release.wait(0.05):
                if options["cancel"].is_set():
                    raise Cancelled("the run was cancelled")
            return simulate(deck, **{**options, "speeds": [3.0]})
        finally:
            with lock:
                running -= 1

    monkeypatch.setattr(session_module, "simulate", held_sweep)

    async def run() -> dict[str, Any]:
        pages = [await OpenPage(live.served).open() for _ in range(2)]
        await pages[0].send({"type": "sweep"})
        while running == 0:
            await asyncio.sleep(0.01)
        await pages[1].send({"type": "sweep"})
        waiting = await asyncio.wait_for(pages[1].until("waiting"), 30)
        newcomer = await asyncio.wait_for(OpenPage(live.served).open(), 30)
        seen = {"waiting": waiting["phase"], "running": running, "released": release.is_set()}
        release.set()
        seen["sweeps"] = [(await page.until("sweep"))["sweep"]["speed_hz"] for page in pages]
        for page in (*pages, newcomer):
            page.connection.close()
        return seen

    seen = asyncio.run(run())
    assert seen == {"waiting": "design", "running": 1, "released": False, "sweeps": [[3.0], [3.0]]}
    assert most == 1


def test_a_page_gone_with_writes_under_way_leaves_no_traceback(live):
    """A page that stops reading while its operating points keep coming,
    then drops its connection: the writes under way fail, and the server
    says nothing of them (not "Task exception was never retrieved")."""
    said: list[str] = []

    class Kept(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            said.append(record.getMessage())

    kept = Kept()
    logging.getLogger("asyncio").addHandler(kept)
    address = urllib.parse.urlsplit(live.served.base)
    try:
        with socket.socket() as page:
            page.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)  # it reads nothing: the writes back up
            page.connect((address.hostname, address.port))
            key = base64.b64encode(os.urandom(16)).decode()
            page.sendall(
                f"GET /socket HTTP/1.1\r\nHost: {address.netloc}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nX-Stirling-Token: {live.served.token}\r\n\r\n".encode()
            )
            deadline = time.monotonic() + 60
            while not live.server.state.sessions and time.monotonic() < deadline:
                time.sleep(0.01)
            (session,) = live.server.state.sessions.values()
            stream = session._send.__self__.ws_connection.stream  # the page's connection, server side
            speed = 1
            while not stream.writing() and time.monotonic() < deadline:
                speed += 1
                page.sendall(masked_frame(json.dumps({"type": "speed", "text": str(speed)})))
                time.sleep(0.1)
            assert stream.writing()
            page.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # a reset, as a crashed tab
        while live.server.state.sessions and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        gc.collect()
        time.sleep(0.2)
    finally:
        logging.getLogger("asyncio").removeHandler(kept)
    assert not live.server.state.sessions, "the page's session outlived its connection"
    assert said == []


def masked_frame(text: str) -> bytes:
    """One WebSocket text frame as a browser sends it (masked)."""
    data = text.encode()
    mask = os.urandom(4)
    return bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


# -- stopping by signal ------------------------------------------------------------------


def start_ignoring_sigint(*args: str) -> Served:
    """``stirling serve`` as a shell script's background job starts: with SIGINT ignored."""
    process = subprocess.Popen(
        [str(STIRLING), "serve", *args, "--no-browser"],
        env=COMMAND_ENVIRONMENT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
    )
    first = process.stdout.readline()
    assert " at http://" in first, first
    return Served(process, first.split(" at ", 1)[1].strip(), [first])


@pytest.mark.parametrize(
    "sent, start, status",
    [
        (signal.SIGINT, start_server, 130),
        (signal.SIGTERM, start_server, 143),
        (signal.SIGINT, start_ignoring_sigint, 130),
    ],
    ids=["Ctrl-C", "SIGTERM", "Ctrl-C, started in the background"],
)
def test_a_signal_stops_it_with_downloads_in_flight_in_one_line(three_speed_deck, sent, start, status):
    served = start(str(three_speed_deck), "--port", "0")

    async def downloads_in_flight() -> list:
        page = await OpenPage(served).open()
        await page.send({"type": "speed", "text": CRAWL_HZ})
        await page.until("speed")
        held = [await held_download(page, name) for name in ("cycle.png", "pv-diagram.png", "cycle.png")]
        await asyncio.sleep(0.5)
        served.process.send_signal(sent)
        await asyncio.to_thread(served.process.wait, 30)
        return held

    try:
        asyncio.run(downloads_in_flight())
    finally:
        if served.process.poll() is None:
            served.process.kill()
    out, err = served.process.communicate(timeout=30)
    assert (served.process.returncode, err) == (status, "stirling serve: stopped\n")
    assert "Traceback" not in out


# -- beyond loopback ---------------------------------------------------------------------


def served_on(host: str, stranger: str) -> tuple[list[str], int, str]:
    """The addresses ``stirling serve --host host`` prints, each with the
    status of the page asked for at it as a colleague would; the status of a
    request that names ``stranger`` in its Host header; the lines on stderr."""
    process = subprocess.Popen(
        [str(STIRLING), "serve", "--port", "0", "--host", host, "--no-browser"],
        env=COMMAND_ENVIRONMENT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        lines = [process.stdout.readline()]
        while lines[-1] and "Ctrl-C" not in lines[-1]:
            lines.append(process.stdout.readline())
        urls = [line.split(" at ", 1)[1].strip() for line in lines if " at http://" in line]
        answers = [f"{url.split('/?')[0]} {http_status(url)[0]}" for url in urls]
        port = urllib.parse.urlsplit(urls[0]).port
        refused = http_status(urls[0], {"Host": f"{stranger}:{port}"})[0]
    finally:
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
    return answers, refused, err


def machine_has_ipv6() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize(
    "host, stranger",
    [("127.0.0.2", "127.0.0.3"), ("0.0.0.0", "198.51.100.1"), ("::", "[2001:db8::1]")],
)
def test_each_address_printed_opens_the_page_and_no_other_is_answered(host, stranger):
    if ":" in host and not machine_has_ipv6():
        pytest.skip("this machine has no IPv6")
    answers, refused, err = served_on(host, stranger)
    assert answers and all(a.endswith(" 200") for a in answers) and refused == 403, (answers, refused)
    shown = [urllib.parse.urlsplit(a.split()[0]).hostname for a in answers]
    if host == "127.0.0.2":
        assert shown == ["127.0.0.2"] and err == "stirling serve: stopped\n"
        return
    # Every address of this machine (IPv4 alone for 0.0.0.0), loopback only when there is no other.
    assert len(shown) == 1 or not any(name.startswith("127.") or name == "::1" for name in shown)
    assert host == "::" or all(":" not in name for name in shown)
    warning, stopped = err.splitlines()
    assert f"listening on {host}, which other machines may reach" in warning
    assert "the page, its token and its cookie travel unencrypted" in warning and stopped == "stirling serve: stopped"


@pytest.mark.parametrize(
    "header, allowed",
    [
        ("192.0.2.7:8765", True),
        ("[fd00::2]:8765", True),
        ("[FD00:0:0::2]:8765", True),  # the same address written another way
        ("localhost:8765", True),
        ("192.0.2.8:8765", False),
        ("[fd00::3]:8765", False),
        ("[fd00::2]:8766", False),
        ("192.0.2.7", False),  # port 80
    ],
)
def test_listening_on_every_address_answers_to_each_of_the_machines(header, allowed):
    access = Access("::", 8765, addresses=["192.0.2.7", "fd00::2"])
    assert access.host_allowed(header) is allowed
    assert access.urls() == [f"http://192.0.2.7:8765/?token={access.token}", f"http://[fd00::2]:8765/?token={access.token}"]


# -- what the server answers and prints ----------------------------------------------------


def test_a_report_is_refused_as_run_refuses_it(program_report, three_speed_deck, tmp_path, capsys):
    from stirling_sim.cli import main

    report = tmp_path / "results"
    report.write_bytes(program_report(three_speed_deck).results)
    assert main(["serve", str(report), "--no-browser"]) == 2
    err = capsys.readouterr().err
    assert err == f"stirling serve: {report} is a results report, not a deck; its echo of the deck is rounded to " \
        "9 decimals: start from the deck file\n"


def test_a_404_names_the_path_as_asked_for(live):
    status, body = http_status(f"{live.served.base}/static/..%2f..%2fserver.py?token={live.served.token}")
    assert (status, json.loads(body)["message"]) == (404, "there is nothing at /static/..%2f..%2fserver.py")


def test_a_failure_the_server_did_not_expect_is_one_line_without_the_token(live, monkeypatch):
    handler = next(h for h in logging.getLogger("tornado.application").handlers if isinstance(h, logging.StreamHandler))
    printed = io.StringIO()
    monkeypatch.setattr(handler, "stream", printed)
    monkeypatch.setattr(live.server.state, "static", {})  # the page itself is missing: a KeyError
    token = live.served.token
    headers = {"X-Stirling-Token": token, "Cookie": f"{live.server.state.access.cookie}={token}"}
    status, body = http_status(f"{live.served.base}/?token={token}", headers)
    assert status == 500 and "the server failed" in json.loads(body)["message"]
    assert printed.getvalue() == "stirling serve: Uncaught exception GET /: KeyError: 'index.html'\n"
