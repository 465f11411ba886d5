"""`stirling serve`: the server's gate (token, Host), what the page sends
in, the command's lines and exit statuses, and the page itself driven in
headless Chromium through Selenium: edits, the operating point, the sweep,
the baseline, files in and out."""

from __future__ import annotations

import asyncio
import importlib.util
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest
from conftest import COMMAND_ENVIRONMENT, EXAMPLES, STIRLING

from stirling_sim import Deck, simulate
from stirling_sim.web.edits import EditRefused, apply_edit, checked_speed, read_uploaded_deck, UploadRefused
from stirling_sim.web.server import STARTING_DECK

CHROMIUM = Path("/usr/bin/chromium")
CHROMEDRIVER = Path("/usr/bin/chromedriver")
# Generous: the page loads Plotly's JavaScript (8 MB) and the machine may be busy.
WAIT_S = 120.0


# -- what the page sends in ----------------------------------------------------------


@pytest.fixture(scope="module")
def air_deck(three_speed_deck) -> Deck:
    return Deck.read(three_speed_deck)


@pytest.mark.parametrize(
    "name, text, words",
    [
        ("heater_temp", "hot", "heater_temp takes a number, not 'hot'"),
        ("heater_tube_count", "2.5", "heater_tube_count is a count: a whole number, not 2.5"),
        ("heater_tube_count", "3000000000", "within ±2147483647"),
        ("heater_temp", "1e400", "cannot be written exactly in a 21-column field"),
        ("mean_pressure", "9" * 400, "within the range of a double"),
        ("heater_tube_count", "9" * 400, "a whole number of 400 digits"),
        ("piston_colour", "1", "unknown deck value 'piston_colour'"),
    ],
)
def test_a_refused_edit_carries_the_decks_own_message(air_deck, name, text, words):
    with pytest.raises(EditRefused) as refused:
        apply_edit(air_deck, name, text)
    assert words in str(refused.value) and refused.value.field == name and refused.value.text == text


@pytest.mark.parametrize(
    "name, text, value",
    [
        ("mean_pressure", "4.13e6", 4130000.0),
        ("mean_pressure", " 200000 ", 200000.0),  # a whole number for a real: a float, not the deck's implied decimals
        ("heater_tube_count", "48", 48),
        ("heater_tube_count", "48.0", 48),
        ("phase_angle", "97.5", 97.5),
    ],
)
def test_an_accepted_edit_is_the_number_typed(air_deck, name, text, value):
    changed = apply_edit(air_deck, name, text)
    assert changed[name] == value and type(changed[name]) is type(value)
    assert changed.replace(**{name: air_deck[name]}) == air_deck  # nothing else moved


@pytest.mark.parametrize("text", ["0", "-1", "500.01", "nan", "inf", "fast", "", "60000rpm", "2500 rpms", "rpm"])
def test_a_speed_outside_the_models_range_is_refused(text):
    with pytest.raises(EditRefused) as refused:
        checked_speed(text)
    assert refused.value.field == "speed"


@pytest.mark.parametrize(
    "text, hz",
    [
        ("41.67", 41.67),
        ("500", 500.0),
        ("0.5", 0.5),
        ("2500rpm", 2500 / 60),  # as --speed takes it
        (" 2500 RPM ", 2500 / 60),
        ("41.67 Hz", 41.67),
    ],
)
def test_a_speed_in_range_is_taken(text, hz):
    assert checked_speed(text) == hz


@pytest.mark.parametrize(
    "text, words",
    [
        ("60000rpm", "60000rpm is not a speed above 0 and at most 500 Hz"),
        ("600", "600 Hz is not a speed above 0 and at most 500 Hz"),
        ("2500 rpms", "expected a speed in Hz (41.67) or rpm (2500rpm), not '2500 rpms'"),
    ],
)
def test_a_refused_speed_is_named_as_typed(text, words):
    with pytest.raises(EditRefused) as refused:
        checked_speed(text)
    assert str(refused.value) == words


@pytest.mark.parametrize(
    "data, words",
    [
        (b"x" * (64 * 1024 + 1), "65,537 bytes; a deck is at most 64 kB"),
        (b"\x89PNG\r\n\x1a\n" + b"\0" * 200, "is not a deck (record 2:"),
        (b"", "is not a deck (record 1:"),
    ],
    ids=["too large", "an image", "empty"],
)
def test_an_upload_that_is_no_deck_is_refused_by_name(data, words):
    with pytest.raises(UploadRefused) as refused:
        read_uploaded_deck("engine.png", data)
    assert str(refused.value).startswith("engine.png") and words in str(refused.value)


def test_an_uploaded_deck_is_read_as_the_program_reads_it(three_speed_deck):
    deck = read_uploaded_deck("C:\\designs\\my engine.deck", three_speed_deck.read_bytes())
    assert deck == Deck.read(three_speed_deck) and deck.name == "my-engine"


def test_the_page_starts_from_the_helium_example():
    assert STARTING_DECK.read_bytes() == (EXAMPLES / "helium-engine.deck").read_bytes()


def test_the_page_says_what_the_command_says_of_a_matrix_unlike_the_decks_void(three_speed_deck):
    import pandas as pd

    from stirling_sim.model.brake import BRAKE_COLUMNS
    from stirling_sim.model.losses import Losses, Regenerator
    from stirling_sim.model.regenerator import void_volume_remark
    from stirling_sim.web.views import brake_view

    deck = Deck.read(three_speed_deck)
    table = pd.DataFrame({name: [1.0, 2.0] for name in BRAKE_COLUMNS}).assign(converged=True, note="")
    matrix = Regenerator(8, 22.6, 22.6, 40.0, 0.697)  # the helium engine's, far larger than this deck's void
    remark = void_volume_remark(deck, matrix)
    assert remark is not None and "set regen_void_volume to" in remark
    shown = brake_view(table, deck, "helium-losses.toml", ("W", 1.0), Losses(regenerator=matrix))
    assert shown["remarks"] == [remark[0].upper() + remark[1:] + "."]
    assert brake_view(table, deck, "tubes.toml", ("W", 1.0), Losses())["remarks"] == []
    assert brake_view(table, deck, "tubes.toml", ("W", 1.0))["remarks"] == []


# -- the figures the page downloads -----------------------------------------------------

BASELINE_GREY = "#a3abb5"  # the page's baseline, charts.js COLOURS.baseline


@pytest.fixture(scope="module")
def two_designs(three_speed_deck, three_speed_run):
    # The edited design at the fastest speed alone: the quickest to settle, and held by both.
    edited = Deck.read(three_speed_deck).replace(phase_angle=100.0)
    return three_speed_run, simulate(edited, speeds=[float(three_speed_run.speeds[-1])], threads=1)


@pytest.mark.parametrize("name", ["performance.png", "energy-balance.png", "pv-diagram.png", "cycle.png"])
def test_a_downloaded_figure_draws_the_baseline_grey_as_the_page_does(two_designs, name):
    import matplotlib.colors

    from stirling_sim.web.downloads import point_figure, sweep_figure

    baseline, current = two_designs
    speed = float(current.speeds[0])

    def colours(base):
        figure = sweep_figure(name, current, base) if name in ("performance.png", "energy-balance.png") else (
            point_figure(name, current, base, speed))
        return [matplotlib.colors.to_hex(line.get_color()) for ax in figure.axes for line in ax.get_lines()]

    alone, both = colours(None), colours(baseline)
    assert BASELINE_GREY not in alone and BASELINE_GREY in both
    assert matplotlib.colors.to_hex("tab:orange") not in both  # no run colour of its own for the baseline
    if name == "cycle.png":  # each of the baseline's seven lines under the design's own, which keep their colours
        assert both.count(BASELINE_GREY) == 7 and [c for c in both if c != BASELINE_GREY] == alone


# -- the command ----------------------------------------------------------------------


@dataclass
class Served:
    process: subprocess.Popen
    url: str  # with the token
    lines: list[str]

    @property
    def base(self) -> str:
        return self.url.split("/?", 1)[0]

    @property
    def token(self) -> str:
        return self.url.split("token=", 1)[1]


def start_server(*args: str) -> Served:
    process = subprocess.Popen(
        [str(STIRLING), "serve", *args, "--no-browser"],
        env=COMMAND_ENVIRONMENT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    first = process.stdout.readline()
    if " at http://" not in first:
        process.kill()
        raise AssertionError(f"no address printed: {first!r} {process.communicate()[1]!r}")
    second = process.stdout.readline()
    return Served(process, first.split(" at ", 1)[1].strip(), [first, second])


def stop_server(served: Served) -> tuple[int, str]:
    os.killpg(served.process.pid, signal.SIGINT)  # Ctrl-C in its terminal
    _, err = served.process.communicate(timeout=30)
    return served.process.returncode, err


@pytest.fixture(scope="module")
def server(three_speed_deck):
    served = start_server(str(three_speed_deck), "--port", "0")
    yield served
    if served.process.poll() is None:
        stop_server(served)


def http_status(url: str, headers: dict[str, str] | None = None) -> tuple[int, str]:
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read(200).decode("utf-8", "replace")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode("utf-8", "replace")


def test_the_command_prints_the_address_with_a_token_on_loopback(server):
    assert server.url.startswith("http://127.0.0.1:") and len(server.token) >= 32
    assert server.lines[0].startswith("Serving three-speed-air at ")


@pytest.mark.parametrize(
    "path, token, host, status, words",
    [
        ("/", None, None, 403, "with its token"),
        ("/", "wrong", None, 403, "with its token"),
        ("/static/app.js", None, None, 403, "with its token"),
        ("/socket", None, None, 403, "with its token"),
        ("/", "right", "attacker.example:{port}", 403, "does not answer to that host name"),
        ("/", "right", "127.0.0.1:1", 403, "does not answer to that host name"),
        ("/", "right", None, 200, "<!doctype html>"),
        ("/", "right", "localhost:{port}", 200, "<!doctype html>"),
        ("/static/..%2f..%2fserver.py", "right", None, 404, "nothing at"),
        ("/session/none/download/deck", "right", None, 404, "session has ended"),
    ],
)
def test_only_requests_with_the_token_to_this_server_are_answered(server, path, token, host, status, words):
    port = server.base.rsplit(":", 1)[1]
    # The wrong token differs from the right one in its first character only.
    wrong = ("y" if server.token.startswith("x") else "x") + server.token[1:]
    query = {None: "", "wrong": f"?token={wrong}", "right": f"?token={server.token}"}[token]
    headers = {"Host": host.format(port=port)} if host else {}
    got, body = http_status(server.base + path + query, headers)
    assert (got, words in body) == (status, True), body


def upload_over_socket(served: Served, body: bytes, kind: str = "deck", until: str = "") -> tuple[int, str, list[dict]]:
    """Opens a page's socket (as the page does), posts a file to its session
    (``kind``: deck or losses) and, with ``until``, reads what the server
    sends until a message of that type: the status, the message, what was sent."""
    from tornado.httpclient import AsyncHTTPClient, HTTPClientError, HTTPRequest
    from tornado.websocket import websocket_connect

    async def run() -> tuple[int, str, list[dict]]:
        headers = {"X-Stirling-Token": served.token}
        socket_url = served.base.replace("http://", "ws://") + "/socket"
        connection = await websocket_connect(HTTPRequest(socket_url, headers=headers))
        session = json.loads(await connection.read_message())["session"]
        request = HTTPRequest(
            f"{served.base}/session/{session}/{kind}",
            method="POST",
            body=body,
            headers={**headers, "X-File-Name": f"big.{'deck' if kind == 'deck' else 'toml'}"},
        )
        try:
            response = await AsyncHTTPClient().fetch(request)
            code, text = response.code, response.body.decode()
        except HTTPClientError as error:
            code, text = error.code, error.response.body.decode() if error.response else str(error)
        heard: list[dict] = []
        while until and (not heard or heard[-1]["type"] != until):
            heard.append(json.loads(await asyncio.wait_for(connection.read_message(), WAIT_S)))
        connection.close()
        return code, json.loads(text)["message"], heard

    return asyncio.run(run())


@pytest.mark.parametrize(
    "body, status, words",
    [
        (b"1\n" * 40000, 413, "big.deck is 80,000 bytes; a deck is at most 64 kB"),
        (b"label\nnot a number\n", 400, "big.deck is not a deck (record 2:"),
        (b"heat_transfer = 'tubes'\nsmoke = 1\n", 400, "big.toml is not a losses file (smoke: unknown key"),
        (b"heat_transfer = \n", 400, "big.toml is not a losses file (is not TOML"),
        (
            b"heat_transfer = 'tubes'\n[friction]\nper_rpm2_w = 1e308\n",
            400,
            "big.toml is not a losses file (friction.per_rpm2_w: 1e+308 W/rpm\u00b2 is outside what it can physically be",
        ),
        (
            b"heat_transfer = 'tubes'\n[shuttle]\ndisplacer_diameter_mm = 70.0\nstroke_mm = 30.0\nlength_mm = 60.0\n"
            b"gap_mm = 1" + b"0" * 400 + b"\n",
            400,
            "big.toml is not a losses file (shuttle.gap_mm: a whole number of 401 digits is beyond",
        ),
        (
            b"heat_transfer = 'tubes'\nx = " + b"[" * 5000 + b"]" * 5000,
            400,
            "big.toml is not a losses file (its arrays or tables are nested too deeply to read)",
        ),
    ],
    ids=["too large", "not a deck", "unknown loss", "not TOML", "friction beyond its range", "a number too long", "nested too deeply"],
)
def test_the_server_refuses_an_upload_with_a_message_and_keeps_running(server, body, status, words):
    kind = "losses" if b"heat_transfer" in body else "deck"
    code, message, _ = upload_over_socket(server, body, kind)
    assert code == status and words in message
    assert http_status(server.url)[0] == 200


def socket_conversation(served: Served, sends: list[dict], *last: str) -> list[dict]:
    """What the server sends a page that sends ``sends`` once its first
    operating point is drawn, until it has sent a message of each type in ``last``."""
    from tornado.httpclient import HTTPRequest
    from tornado.websocket import websocket_connect

    async def run() -> list[dict]:
        socket_url = served.base.replace("http://", "ws://") + "/socket"
        connection = await websocket_connect(HTTPRequest(socket_url, headers={"X-Stirling-Token": served.token}))
        while json.loads(await connection.read_message())["type"] != "point":
            pass
        for message in sends:
            await connection.write_message(json.dumps(message))
        heard = []
        while not set(last) <= {m["type"] for m in heard}:
            heard.append(json.loads(await asyncio.wait_for(connection.read_message(), WAIT_S)))
        connection.close()
        return heard

    return asyncio.run(run())


def test_a_new_sweep_cancels_the_one_still_running(server):
    heard = socket_conversation(server, [{"type": "sweep"}, {"type": "sweep"}], "sweep", "sweep-cancelled")
    ends = sorted((m["type"], m["job"]) for m in heard if m["type"] in ("sweep-cancelled", "sweep"))
    assert ends == [("sweep", 2), ("sweep-cancelled", 1)]
    progress = [m["speed_hz"] for m in heard if m["type"] == "progress" and m["job"] == 2]
    assert progress == [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "message, words",
    [
        ({"type": "launch"}, "unknown kind 'launch'"),
        ({"name": "phase_angle"}, "does not understand"),
        ({"type": "edit", "name": "phase_angle", "text": 90}, "typed as text"),
    ],
)
def test_a_message_the_server_cannot_mean_is_answered_and_the_page_goes_on(server, message, words):
    heard = socket_conversation(server, [message, {"type": "speed", "text": "3"}], "point")
    answers = [m.get("message", "") for m in heard if m["type"] in ("error", "edit")]
    assert len(answers) == 1 and words in answers[0]
    assert heard[-1]["speed_hz"] == 3.0


class OpenPage:
    """A page's socket opened as the page opens it, in a running event loop."""

    def __init__(self, served: Served) -> None:
        self.served = served
        self.headers = {"X-Stirling-Token": served.token}

    async def open(self) -> OpenPage:
        from tornado.httpclient import HTTPRequest
        from tornado.websocket import websocket_connect

        socket_url = self.served.base.replace("http://", "ws://") + "/socket"
        self.connection = await websocket_connect(HTTPRequest(socket_url, headers=self.headers))
        self.session = json.loads(await self.connection.read_message())["session"]
        await self.until("point")
        return self

    async def send(self, message: dict) -> None:
        await self.connection.write_message(json.dumps(message))

    async def until(self, kind: str) -> dict:
        while True:
            message = json.loads(await asyncio.wait_for(self.connection.read_message(), WAIT_S))
            if message["type"] == kind:
                return message

    async def download(self, name: str) -> bytes:
        return (await self.fetch(name)).body

    async def fetch(self, name: str):
        """The download's whole response, its headers with it."""
        from tornado.httpclient import AsyncHTTPClient

        url = f"{self.served.base}/session/{self.session}/download/{name}"
        return await AsyncHTTPClient().fetch(url, headers=self.headers, request_timeout=WAIT_S)


def test_two_pages_keep_their_own_decks(server, three_speed_deck):
    async def run() -> tuple[dict, dict]:
        first, second = await OpenPage(server).open(), await OpenPage(server).open()
        await first.send({"type": "edit", "name": "phase_angle", "text": "100"})
        await second.send({"type": "speed", "text": str(SPEED_HZ)})
        return await first.until("point"), await second.until("point")

    edited, untouched = asyncio.run(run())
    deck = Deck.read(three_speed_deck)
    for point, shown in ((edited, deck.replace(phase_angle=100.0)), (untouched, deck)):
        run = simulate(shown, speeds=[SPEED_HZ], threads=1)
        assert point["values"]["power_w"] == run.summaries["power_w"].iloc[0]


def test_the_report_download_is_the_programs_results(server, three_speed_deck, program_report):
    async def run() -> bytes:
        page = await OpenPage(server).open()
        return await page.download("results")

    assert asyncio.run(run()) == program_report(three_speed_deck).results


def test_downloads_carry_the_decks_name_and_edited_once_edited(server):
    # Download, its file after the deck's name (as opened, or edited) and its type.
    kinds = {
        "deck": ("{stem}.deck", "text/plain; charset=utf-8"),
        "results": ("{stem}-results.txt", "text/plain; charset=utf-8"),
        "speed_table.csv": ("{stem}-speed_table.csv", "text/csv; charset=utf-8"),
        "cycle.png": ("{stem}-cycle.png", "image/png"),
    }

    async def run() -> list[tuple[str, str, str, str]]:
        page = await OpenPage(server).open()
        await page.send({"type": "sweep"})
        await page.until("sweep")
        heard = []
        # As opened; edited; edited back to the deck as opened. Only the deck's sweep is run (once).
        for edit, stem, names in (
            ("", "three-speed-air", list(kinds)),
            ("100", "three-speed-air-edited", ["deck", "cycle.png"]),
            ("90", "three-speed-air", ["deck"]),
        ):
            if edit:
                await page.send({"type": "edit", "name": "phase_angle", "text": edit})
                await page.until("point")
            for name in names:
                response = await page.fetch(name)
                heard.append((name, stem, response.headers["Content-Disposition"], response.headers["Content-Type"]))
        return heard

    for name, stem, disposition, content_type in asyncio.run(run()):
        file, kind = kinds[name]
        assert (disposition, content_type) == (f"attachment; filename*=UTF-8''{file.format(stem=stem)}", kind), name


def test_a_losses_file_adds_brake_power_at_the_sweeps_speeds(server, three_speed_deck, tmp_path):
    from stirling_sim import brake, read_losses

    losses = tmp_path / "losses.toml"
    losses.write_text('heat_transfer = "ideal"\n[friction]\nconstant_w = 0.25\nper_rpm_w = 0.001\n')
    code, _, heard = upload_over_socket(server, losses.read_bytes(), "losses", until="brake")
    assert code == 200
    shown = heard[-1]["brake"]
    expected = brake(Deck.read(three_speed_deck), read_losses(losses), speeds=[1.0, 2.0, 3.0])
    assert shown["speed_hz"] == [1.0, 2.0, 3.0] and shown["power_unit"] == "W"
    assert shown["power"] == list(expected["brake_power_w"])
    assert shown["heater_gas_temp_k"] == list(expected["heater_gas_temp_k"])
    best = expected.loc[expected["brake_power_w"].idxmax()]
    assert shown["peak"] == {"value": best["brake_power_w"], "speed_hz": best["speed_hz"]}
    assert shown["friction_note"] is None  # 0.25 W and a milliwatt per rpm: less than the engine gives
    assert shown["remarks"] == []  # no matrix
    progress = [m["speed_hz"] for m in heard if m["type"] == "progress" and m["phase"] == "brake"]
    assert sorted(progress) == [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "args, status, words",
    [
        (["no-such.deck"], 1, "stirling: no-such.deck: cannot be read: No such file"),
        (["--port", "70000"], 2, "expected a port from 0 to 65535"),
        (["--port", "http"], 2, "expected a port number"),
        (["--host", ""], 2, "--host takes an address"),
    ],
)
def test_a_wrong_start_is_one_line(tmp_path, monkeypatch, capsys, args, status, words):
    from stirling_sim.cli import main

    monkeypatch.chdir(tmp_path)
    assert main(["serve", *args, "--no-browser"]) == status
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1 and words in err, err


def test_a_port_in_use_is_one_line(three_speed_deck, capsys):
    from stirling_sim.cli import main

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        status = main(["serve", str(three_speed_deck), "--port", str(port), "--no-browser"])
    err = capsys.readouterr().err
    assert status == 1 and len(err.splitlines()) == 1
    assert f"stirling: cannot listen on 127.0.0.1, port {port}: " in err


def test_ctrl_c_stops_it_with_one_line_and_status_130_and_another_host_warns(three_speed_deck):
    served = start_server(str(three_speed_deck), "--port", "0", "--host", "0.0.0.0")
    status, err = stop_server(served)
    lines = err.splitlines()
    assert status == 130 and "Traceback" not in err
    assert len(lines) == 2 and "warning: listening on 0.0.0.0" in lines[0] and lines[1] == "stirling serve: stopped"


# -- the page in a browser -------------------------------------------------------------


def browser_missing() -> str | None:
    if importlib.util.find_spec("selenium") is None:
        return "selenium is not installed (Debian's python3-selenium; scripts/install-dependencies installs it)"
    for program, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(program, os.X_OK):
            return f"{program} is missing (Debian's {package}; scripts/install-dependencies installs it)"
    return None


needs_browser = pytest.mark.skipif(browser_missing() is not None, reason=str(browser_missing()))


def start_browser(downloads: Path):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = str(CHROMIUM)
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--window-size=1440,900",
        f"--user-data-dir={tempfile.mkdtemp(prefix='stirling-chromium-')}",
    ):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(str(CHROMEDRIVER)), options=options)
    driver.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride", {"width": 1440, "height": 900, "deviceScaleFactor": 1, "mobile": False}
    )
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


@pytest.fixture(scope="module")
def downloads(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("downloads")


@pytest.fixture(scope="module")
def browser(downloads):
    driver = start_browser(downloads)
    yield driver
    driver.quit()


def wait_until(driver, script: str, what: str):
    """Polls a JavaScript expression until it is truthy; its value."""
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        value = driver.execute_script(f"return {script};")
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"the page never showed {what}")


class Page:
    """The page of one session, opened afresh."""

    def __init__(self, driver, served: Served) -> None:
        self.driver = driver
        driver.get(served.url)
        self.drawn = 0
        self.wait_drawn()

    def js(self, script: str):
        return self.driver.execute_script(f"return {script};")

    def wait_drawn(self) -> None:
        """Until an operating point newer than the last one seen is on screen."""
        seen = self.drawn
        number = wait_until(
            self.driver, f"Number(document.getElementById('values').dataset.drawn || 0) > {seen} && "
            "document.getElementById('values').dataset.drawn", "an operating point drawn"
        )
        self.drawn = int(number)

    def field(self, name: str):
        from selenium.webdriver.common.by import By

        return self.driver.find_element(By.ID, f"field-{name}")

    def type_into(self, name: str, text: str) -> None:
        from selenium.webdriver.common.keys import Keys

        # Select what is there and type over it, as a person does (clear() would send an empty edit).
        self.field(name).send_keys(Keys.CONTROL, "a")
        self.field(name).send_keys(text, Keys.ENTER)

    def tile(self, name: str) -> float:
        return float(self.js(f"document.querySelector('#values [data-name={name}]').dataset.value"))

    def traces(self, chart: str) -> list[dict]:
        return self.js(f"document.getElementById('{chart}').data.map(t => ({{name: t.name, x: t.x, y: t.y}}))")

    def click(self, element_id: str) -> None:
        self.js(f"document.getElementById('{element_id}').click()")

    def upload(self, path: Path) -> None:
        from selenium.webdriver.common.by import By

        self.js("document.getElementById('open-deck').hidden = false")
        self.driver.find_element(By.ID, "open-deck").send_keys(str(path))

    def message(self) -> str:
        return wait_until(self.driver, "!document.getElementById('message').hidden && "
                          "document.getElementById('message-text').textContent", "a message")


SPEED_HZ = 41.67


@needs_browser
def test_the_page_shows_the_deck_grouped_with_units_and_the_first_point(browser, server, three_speed_deck):
    page = Page(browser, server)
    groups = page.js("[...document.querySelectorAll('#deck-form legend')].map(l => l.textContent)")
    assert groups == ["Pistons and volumes", "Heater tubes", "Cooler tubes", "Regenerator", "Gas", "Operating point"]
    rows = page.js(
        "[...document.querySelectorAll('.field')].map(r => [r.dataset.name, r.querySelector('input').value, "
        "r.querySelector('.unit').textContent])"
    )
    deck = Deck.read(three_speed_deck)
    assert sorted(name for name, _, _ in rows) == sorted(Deck.names)
    for name, text, unit in rows:
        assert float(text) == deck[name] and unit == ("" if unit == "" and Deck.units[name] == "count" else Deck.units[name])
    run = simulate(deck, speeds=[SPEED_HZ], threads=1)
    assert page.tile("power_w") == run.summaries["power_w"].iloc[0]
    assert page.js("document.getElementById('rpm').textContent") == "2,500 rpm"


@needs_browser
def test_an_edit_redraws_the_loops_with_the_numbers_of_simulate(browser, server, three_speed_deck):
    page = Page(browser, server)
    page.type_into("phase_angle", "100")
    page.wait_drawn()
    run = simulate(Deck.read(three_speed_deck).replace(phase_angle=100.0), speeds=[SPEED_HZ], threads=1)
    cycle = run.cycle(SPEED_HZ)
    summary = run.summaries.iloc[0]
    assert page.tile("power_w") == summary["power_w"]
    assert page.tile("efficiency_pct") == summary["efficiency_pct"]
    unit = page.js("document.getElementById('pv').layout.yaxis.title.text")
    factor = {"Pressure (MPa)": 1e-6, "Pressure (kPa)": 1e-3, "Pressure (Pa)": 1.0}[unit]
    drawn = page.traces("pv")
    for trace, (volume, pressure) in zip(
        drawn,
        [("exp_volume_m3", "exp_pressure_pa"), ("comp_volume_m3", "comp_pressure_pa"), ("total_volume_m3", "dead_pressure_pa")],
    ):
        np.testing.assert_allclose(trace["x"], cycle[volume] * 1e6, rtol=1e-14)
        np.testing.assert_allclose(trace["y"], cycle[pressure] * factor, rtol=1e-14)
    assert page.js("document.querySelector('.field[data-name=phase_angle]').classList.contains('changed')")


@needs_browser
@pytest.mark.parametrize(
    "name, text, words",
    [
        ("heater_tube_count", "2.5", "a whole number, not 2.5"),
        ("heater_temp", "warm", "takes a number, not 'warm'"),
    ],
)
def test_a_refused_value_shows_its_message_beside_the_field(browser, server, three_speed_deck, name, text, words):
    page = Page(browser, server)
    power = page.tile("power_w")
    page.type_into(name, text)
    message = wait_until(
        browser, f"document.getElementById('field-{name}-message').textContent", "the field's message"
    )
    assert words in message
    assert page.js("document.getElementById('message').hidden")  # no failed request, no banner
    assert page.tile("power_w") == power  # the deck kept its value
    page.type_into(name, str(Deck.read(three_speed_deck)[name]))
    wait_until(browser, f"document.getElementById('field-{name}-message').textContent === ''", "the message cleared")


@needs_browser
def test_a_refused_speed_shows_its_message(browser, server):
    from selenium.webdriver.common.keys import Keys

    Page(browser, server)
    speed = browser.find_element("id", "speed")
    speed.send_keys(Keys.CONTROL, "a")
    speed.send_keys("600", Keys.ENTER)
    assert "at most 500 Hz" in wait_until(browser, "document.getElementById('speed-message').textContent", "a message")


@needs_browser
def test_the_sweep_runs_to_its_end_and_marks_the_peak_of_run(browser, server, three_speed_deck):
    page = Page(browser, server)
    page.click("run-sweep")
    wait_until(browser, "document.getElementById('progress-text').dataset.state === 'done'", "the sweep done")
    run = simulate(Deck.read(three_speed_deck))
    peak = run.peak_power
    assert page.js("document.getElementById('progress-bar').style.width") == "100%"
    assert page.js("document.getElementById('progress-text').textContent").startswith(f"{len(run.speeds)} speeds, 1 to")
    assert float(page.js("document.getElementById('peak').dataset.value")) == peak.value
    assert float(page.js("document.getElementById('peak').dataset.speed")) == peak.speed_hz
    power = next(t for t in page.traces("sweep-chart") if t["name"] == "Indicated power")
    assert power["x"] == list(run.speed_table["speed_hz"])


@needs_browser
def test_a_baseline_is_drawn_under_the_edited_design_with_what_differs(browser, server):
    page = Page(browser, server)
    page.click("keep-baseline")
    wait_until(browser, "!document.getElementById('clear-baseline').disabled", "the baseline kept")
    page.wait_drawn()
    page.type_into("cooler_temp", "320")
    page.wait_drawn()
    names = [t["name"] for t in page.traces("pv")]
    assert len(names) == 6 and all(n.startswith("baseline") for n in names[0::2])
    rows = page.js("[...document.querySelectorAll('#differences tbody tr')].map(r => r.dataset.name)")
    assert rows[0] == "cooler_temp" and "power" in rows
    cells = page.js("[...document.querySelectorAll('#differences tbody tr')[0].cells].map(c => c.textContent)")
    assert cells == ["Cooler temperature (K)", "300.0", "320.0"]  # as the deck file writes them


@needs_browser
def test_the_downloaded_deck_is_what_deck_write_writes(browser, server, downloads, three_speed_deck, tmp_path):
    page = Page(browser, server)
    page.type_into("mean_pressure", "2.5e5")
    page.wait_drawn()
    page.click("downloads-button")
    browser.find_element("css selector", "[data-download=deck]").click()
    saved = downloads / "three-speed-air-edited.deck"  # not the opened deck's name: no overwrite
    deadline = time.monotonic() + WAIT_S
    while not saved.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    expected = tmp_path / "expected.deck"
    Deck.read(three_speed_deck).replace(mean_pressure=250000.0).write(expected)
    assert saved.read_bytes() == expected.read_bytes()


@needs_browser
def test_an_upload_that_is_no_deck_shows_a_message_and_changes_nothing(browser, server, tmp_path):
    page = Page(browser, server)
    picture = tmp_path / "engine.png"
    picture.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(300))
    page.upload(picture)
    assert page.message().startswith("engine.png is not a deck (record 2:")
    assert page.js("document.getElementById('deck-name').textContent") == "three-speed-air"
    big = tmp_path / "big.deck"
    big.write_bytes(b"0\n" * 40000)
    page.upload(big)
    wait_until(browser, "document.getElementById('message-text').textContent.startsWith('big.deck')", "the size")
    assert "at most 64 kB" in page.message()


# Every text on the page shown whole: each box holds its text (scrollWidth within
# clientWidth), lies inside its panel and on the screen (a row of a list that
# scrolls only across), the parts of a panel and the tiles apart, and each
# chart's titles, axis titles, numbers and the values on its bars inside the
# chart and none over another. The deck's fields are boxes to type in, which
# scroll: only that each is on the screen is checked. The table of differences
# shows whole up to eight rows. A list of what is cut or overlaps, one line each.
TEXT_SHOWN_WHOLE_JS = r"""
// Every text on the page shown whole: each box holds its text (scrollWidth
// within clientWidth), lies inside its panel, and no two texts of a chart or
// of a row of tiles overlap. Returns what is cut or overlaps, as lines.
const faults = [];
const rect = (el) => el.getBoundingClientRect();
const name = (el) => `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""}${el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : ""} "${(el.value || el.textContent).trim().slice(0, 40)}"`;
const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
const inside = (inner, outer, slack = 0.5) =>
  inner.left >= outer.left - slack && inner.right <= outer.right + slack && inner.top >= outer.top - slack && inner.bottom <= outer.bottom + slack;
const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
const view = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
if (document.documentElement.scrollWidth > window.innerWidth || document.documentElement.scrollHeight > window.innerHeight)
  faults.push("the page scrolls");
for (const panel of document.querySelectorAll(".panel")) {
  if (panel.scrollHeight > panel.clientHeight + 1 || panel.scrollWidth > panel.clientWidth + 1) faults.push(`${name(panel).slice(0, 30)} scrolls`);
}
// The parts of a panel one under another, none over the next.
for (const panel of document.querySelectorAll(".panel, .point-head, .sweep-head, .baseline, .baseline-head")) {
  const parts = [...panel.children].filter((c) => shown(c) && !c.hidden);
  parts.forEach((a, i) => parts.slice(i + 1).forEach((b) => {
    if (overlap(rect(a), rect(b))) faults.push(`${name(a).slice(0, 40)} overlaps ${name(b).slice(0, 40)}`);
  }));
}
const texts = "h1, h2, legend, label, button, .unit, .field-message, .what, .number, .then, .rpm, .status, " +
  "#speed, .progress-text, #sweep-notes > div, #losses-text, #baseline-text, #point-notices, .differences td, .differences th, .menu-heading";
for (const el of document.querySelectorAll(texts)) {
  if (!shown(el) || el.closest("[hidden]")) continue;
  if (el.scrollWidth > el.clientWidth + 0.5 && getComputedStyle(el).display !== "inline") faults.push(`${name(el)} is cut: ${el.scrollWidth} > ${el.clientWidth}`);
  const box = el.closest(".panel, .bar") || document.body;
  // A row of a list that scrolls (the table of differences) is whole once scrolled to: only its width counts.
  let scroller = el.parentElement;
  while (scroller !== box && !["auto", "scroll"].includes(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
  const r = rect(el);
  const across = scroller === box ? r : { left: r.left, right: r.right, top: rect(box).top, bottom: rect(box).top };
  if (!inside(across, rect(box))) faults.push(`${name(el)} leaves its panel`);
  if (!inside(across, view)) faults.push(`${name(el)} is off the screen`);
}
for (const field of document.querySelectorAll("#deck-form input")) {
  if (!inside(rect(field), view)) faults.push(`${name(field)} is off the screen`);
}
const differences = document.querySelector(".differences-box");
const rows = document.querySelectorAll("#differences tbody tr").length;
if (shown(differences) && rows <= 8 && differences.scrollHeight > differences.clientHeight + 1)
  faults.push(`the table of differences scrolls with ${rows} rows`);
// Tiles: each number and label inside its tile, and the tiles apart.
const tiles = [...document.querySelectorAll("#values .value")];
for (const tile of tiles) {
  for (const part of tile.children) if (!inside(rect(part), rect(tile))) faults.push(`${name(part)} leaves its tile`);
}
tiles.forEach((a, i) => tiles.slice(i + 1).forEach((b) => { if (overlap(rect(a), rect(b))) faults.push(`${name(a)} overlaps ${name(b)}`); }));
// Charts: titles, axis titles, annotations and tick labels inside the chart and apart.
for (const chart of document.querySelectorAll(".chart")) {
  const box = rect(chart);
  const parts = [...chart.querySelectorAll(".annotation-text, .gtitle, .g-xtitle text, .g-ytitle text, .g-x2title text, .g-y2title text, " +
    ".g-x3title text, .g-y3title text, .g-y4title text, .xtick text, .ytick text, .x2tick text, .y2tick text, .x3tick text, .y3tick text, .y4tick text, .legendtext, .bartext")]
    .filter((t) => shown(t) && t.textContent.trim() !== "");
  for (const t of parts) if (!inside(rect(t), box)) faults.push(`${chart.id}: "${t.textContent}" leaves the chart`);
  parts.forEach((a, i) => parts.slice(i + 1).forEach((b) => {
    if (overlap(rect(a), rect(b))) faults.push(`${chart.id}: "${a.textContent}" overlaps "${b.textContent}"`);
  }));
}
return faults;
"""

# The viewports of a laptop's and a large screen's browser windows (1366 x 768 and 1920 x 1080 screens).
PAGE_SIZES = [(1366, 625), (1920, 950)]


def faults_at_each_size(driver) -> dict[str, list[str]]:
    """The faults of the page as drawn (no resize has redrawn it), then at each of PAGE_SIZES."""
    time.sleep(0.5)  # the charts follow their boxes, which the last message's lines may have moved
    faults = {"as drawn": driver.execute_script(TEXT_SHOWN_WHOLE_JS)}
    try:
        for width, height in PAGE_SIZES:
            driver.execute_cdp_cmd(
                "Emulation.setDeviceMetricsOverride",
                {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
            )
            time.sleep(0.5)  # the charts follow their boxes' new size
            wait_until(driver, "document.getElementById('values').dataset.drawn", "the page redrawn")
            faults[f"{width}x{height}"] = driver.execute_script(TEXT_SHOWN_WHOLE_JS)
    finally:
        driver.execute_cdp_cmd(
            "Emulation.setDeviceMetricsOverride", {"width": 1440, "height": 900, "deviceScaleFactor": 1, "mobile": False}
        )
    return faults


@needs_browser
def test_every_text_shows_whole_on_a_laptop_and_a_large_screen(browser, server, tmp_path):
    page = Page(browser, server)
    empty = faults_at_each_size(browser)  # before any sweep: its figure's hint
    # The fullest the page gets: a sweep beside a baseline's, brake power with its legend and
    # the line that friction exceeds the indicated power everywhere, the table of differences.
    page.click("run-sweep")
    wait_until(browser, "document.getElementById('progress-text').dataset.state === 'done'", "the sweep done")
    page.click("keep-baseline")
    wait_until(browser, "!document.getElementById('clear-baseline').disabled", "the baseline kept")
    page.wait_drawn()
    page.type_into("phase_angle", "100")
    page.wait_drawn()
    page.click("run-sweep")
    wait_until(browser, "document.getElementById('progress-text').dataset.state === 'done'", "the sweep done")
    losses = tmp_path / "another-engines-losses.toml"
    losses.write_text('heat_transfer = "ideal"\n[friction]\nconstant_w = 200.0\n')
    page.js("document.getElementById('open-losses').hidden = false")
    browser.find_element("id", "open-losses").send_keys(str(losses))
    page.js("document.getElementById('open-losses').hidden = true")
    wait_until(browser, "document.getElementById('progress-text').dataset.state === 'brake-done'", "brake power")
    assert page.js("document.getElementById('friction-note').textContent").startswith(
        "Friction exceeds the indicated power at every speed"
    )
    assert page.js("[...document.querySelectorAll('#sweep-legend span')].map(s => s.textContent)") == [
        "indicated", "brake", "baseline",  # every speed converged: no hollow points to name
    ]
    # The losses panel under the cycle: indicated power at the walls stepping down to brake power (no matrix here).
    assert page.js("!document.getElementById('losses-chart').hidden && document.getElementById('losses-chart').data[0].x") == [
        "walls", "heat", "friction", "brake",
    ]
    full = faults_at_each_size(browser)
    assert (empty, full) == ({size: [] for size in empty}, {size: [] for size in full})
    # Tiles: a number of at most four significant digits and an SI prefix, as near the value as that allows;
    # powers in W up to 10,000 W and in kW from there, as the figures say them.
    tiles = page.js(
        "[...document.querySelectorAll('#values .value')].map(t => [t.dataset.value, t.querySelector('.number').textContent])"
    )
    prefixes = {"G": 1e9, "M": 1e6, "k": 1e3, "": 1.0, "m": 1e-3, "µ": 1e-6, "n": 1e-9}
    units = {"W": 1.0, "J": 1.0, "N·m": 1.0, "Pa": 1.0, "g": 1e-3, "%": 1.0}  # to the tile's value (kg for g)
    for value, text in tiles:
        number, unit = text.split(" ", 1)
        digits = number.replace(",", "").replace("-", "").replace(".", "").lstrip("0").rstrip("0")
        assert len(digits) <= 4, text
        base = next(u for u in units if unit.endswith(u))
        shown = float(number.replace(",", ""))
        assert shown * prefixes[unit.removesuffix(base)] * units[base] == pytest.approx(float(value), rel=5e-4), text
        if unit == "W":
            assert 1 <= abs(shown) < 10000, text
        elif unit == "kW":
            assert abs(shown) >= 10, text
        else:
            assert base == "%" or 1 <= abs(shown) < 1000, text


@needs_browser
@pytest.mark.parametrize(
    "value, unit, text",
    [
        (-0.0001351, "W", "-135.1 µW"),
        (-3.2e-6, "W", "-3.200 µW"),
        (0.09224, "N·m", "92.24 mN·m"),
        (999.96, "W", "1.000 kW"),  # rounds up into the next prefix
        (12345.0, "W", "12.35 kW"),
        (101325.0, "Pa", "101.3 kPa"),
        (0.0, "J", "0 J"),
        (None, "J", "not a number"),
    ],
)
def test_a_value_reads_with_an_si_prefix_and_four_digits(browser, server, value, unit, text):
    if not browser.current_url.startswith(server.base):
        Page(browser, server)
    script = "const [v, u, done] = arguments; import('/static/format.js').then((f) => done(f.si(v, u)));"
    assert browser.execute_async_script(script, value, unit) == text


@needs_browser
@pytest.mark.parametrize(
    "watts, text",
    [
        (-0.0001351, "-135.1 µW"),
        (0.512, "512.0 mW"),
        (999.96, "1,000 W"),  # kW only from 10,000 W, as the figures and text.power_unit
        (5000.0, "5,000 W"),
        (9999.6, "10.00 kW"),  # rounds up into kW
        (12345.0, "12.35 kW"),
        (0.0, "0 W"),
        (None, "not a number"),
    ],
)
def test_a_power_reads_in_kilowatts_from_ten_thousand_watts(browser, server, watts, text):
    if not browser.current_url.startswith(server.base):
        Page(browser, server)
    script = "const [v, done] = arguments; import('/static/format.js').then((f) => done(f.power(v)));"
    assert browser.execute_async_script(script, watts) == text


@needs_browser
def test_the_speed_box_takes_rpm(browser, server, three_speed_deck):
    from selenium.webdriver.common.keys import Keys

    page = Page(browser, server)
    speed = browser.find_element("id", "speed")
    speed.send_keys(Keys.CONTROL, "a")
    speed.send_keys("150rpm", Keys.ENTER)
    page.wait_drawn()
    assert float(page.js("document.getElementById('values').dataset.speed")) == 2.5
    assert page.js("document.getElementById('rpm').textContent") == "150 rpm"
    assert page.js("document.getElementById('speed-slider').value") == "2.5"
    run = simulate(Deck.read(three_speed_deck), speeds=[2.5], threads=1)
    assert page.tile("power_w") == run.summaries["power_w"].iloc[0]


@needs_browser
def test_a_deck_opened_from_disk_replaces_the_one_edited(browser, server):
    page = Page(browser, server)
    page.upload(EXAMPLES / "air-engine.deck")
    wait_until(browser, "document.getElementById('deck-name').textContent === 'air-engine'", "the new deck")
    page.wait_drawn()
    run = simulate(Deck.read(EXAMPLES / "air-engine.deck"), speeds=[SPEED_HZ], threads=1)
    assert page.tile("power_w") == run.summaries["power_w"].iloc[0]


# -- brake power's losses, and losses that do not suit the deck -------------------------


@needs_browser
def test_the_page_names_indicated_power_and_marks_the_peak_of_brake_power(browser, server, tmp_path):
    """The model's power in the text module's words, and where brake power
    comes from; with a losses file the power panel labels the peak brake
    power (not the indicated one), brake efficiency and torque are left out
    where friction takes all the power (2 and 3 Hz here), and the losses
    chart has its legend and a value on every bar."""
    from stirling_sim.figures.brake import LOSS_WORDS
    from stirling_sim.text import BRAKE_POWER_SOURCE, INDICATED_POWER_MEANING

    page = Page(browser, server)
    tile = page.js("[...document.querySelectorAll('#values [data-name=power_w] .what')].map(t => [t.textContent, t.title])")
    assert tile == [["Indicated power", f"Indicated power: {INDICATED_POWER_MEANING}"]]
    source = page.js("[document.getElementById('losses-text').textContent, document.getElementById('losses-text').dataset.state]")
    assert source == [f"{BRAKE_POWER_SOURCE[0].upper()}{BRAKE_POWER_SOURCE[1:]}, or Open losses… here.", "source"]

    def drawn() -> dict:
        return page.js(
            "(() => { const c = document.getElementById('sweep-chart'); return {"
            "notes: c.layout.annotations.map(a => a.text),"
            "lines: c.layout.shapes.filter(s => s.xref === 'x' && s.line.dash === 'dot').map(s => s.x0),"
            "traces: Object.fromEntries(c.data.filter(t => t.name).map(t => [t.name, t.y])) }; })()"
        )

    page.click("run-sweep")
    wait_until(browser, "document.getElementById('progress-text').dataset.state === 'done'", "the sweep done")
    before = drawn()
    assert "Indicated power (W)" in before["notes"] and before["lines"] == [1.0]
    assert [n for n in before["notes"] if n.startswith("<b>peak")] == ["<b>peak 696.7 mW</b><br>at 1 Hz"]
    # Friction of 0.5 W: brake power 0.197 W at 1 Hz, below zero at 2 and 3 Hz.
    losses = tmp_path / "half-a-watt.toml"
    losses.write_text('heat_transfer = "ideal"\n[friction]\nconstant_w = 0.5\n')
    page.js("document.getElementById('open-losses').hidden = false")
    browser.find_element("id", "open-losses").send_keys(str(losses))
    page.js("document.getElementById('open-losses').hidden = true")
    wait_until(browser, "document.getElementById('progress-text').dataset.state === 'brake-done'", "brake power")
    after = drawn()
    assert "Indicated power and brake power (W)" in after["notes"]
    assert [n for n in after["notes"] if n.startswith("<b>peak")] == ["<b>peak brake 196.7 mW</b> at 1 Hz"]
    assert after["lines"] == [1.0]
    brake_power = after["traces"]["brake power"]
    assert brake_power[0] > 0 and brake_power[1] < 0 and brake_power[2] < 0
    for name in ("brake efficiency", "brake torque"):
        assert after["traces"][name][0] > 0 and after["traces"][name][1:] == [None, None], name
    legend = page.js("[...document.querySelectorAll('#losses-legend span')].map(s => s.textContent)")
    assert legend == [LOSS_WORDS["heat_transfer"], LOSS_WORDS["friction"], "all losses"]
    bars = page.js("document.getElementById('losses-chart').data.filter(t => t.type === 'bar').map(t => t.text)")
    values = page.js("[...document.querySelectorAll('#losses-chart .bartext')].map(t => t.textContent)")
    assert [len(b) for b in bars] == [4, 3] and sorted(values) == sorted(sum(bars, [])) and all(values)


def brake_rows(**columns) -> "pd.DataFrame":
    """A brake table of three speeds as ``brake`` gives it, with ``columns`` replaced."""
    import pandas as pd

    table = {
        "speed_hz": [1.0, 2.0, 3.0],
        "indicated_power_ideal_w": [10.0, 30.0, 40.0],
        "indicated_power_regenerator_w": [10.0, 30.0, 40.0],  # no matrix: the deck's own fractions
        "indicated_power_w": [8.0, 25.0, 30.0],
        "friction_power_w": [1.0, 2.0, 20.0],
        "brake_power_w": [7.0, 23.0, 10.0],
        "heater_power_w": [50.0, 90.0, 120.0],
        "conduction_power_w": [5.0, 5.0, 5.0],
        "shuttle_power_w": [0.0, 0.0, 0.0],
        "heat_input_w": [55.0, 95.0, 125.0],
        "regenerator_pumping_w": [float("nan")] * 3,
        "regenerator_effectiveness": [float("nan")] * 3,
    }
    return pd.DataFrame({**table, **columns})


@pytest.mark.parametrize(
    "columns, losses, peak",
    [
        ({}, ["heat_transfer", "friction"], {"speed_hz": 2.0, "steps_w": {"heat_transfer": 5.0, "friction": 2.0}}),
        (
            # The indicated power is the matrix's pumping less already, as brake gives it; the
            # matrix's fractions give 2 W more than the deck's at the walls, the tubes take 6 W.
            {
                "regenerator_pumping_w": [0.5, 1.0, 4.0],
                "regenerator_effectiveness": [0.99, 0.98, 0.97],
                "indicated_power_regenerator_w": [11.0, 32.0, 41.0],
            },
            ["regenerator", "heat_transfer", "matrix_pumping", "friction"],
            {
                "speed_hz": 2.0,
                "effectiveness": 0.98,
                "steps_w": {"regenerator": -2.0, "heat_transfer": 6.0, "matrix_pumping": 1.0, "friction": 2.0},
            },
        ),
        ({"brake_power_w": [float("nan"), -1.0, 10.0]}, ["heat_transfer", "friction"], {"speed_hz": 3.0}),
        ({"brake_power_w": [float("nan")] * 3}, ["heat_transfer", "friction"], None),
    ],
    ids=["no matrix", "matrix", "a speed without brake power", "no brake power"],
)
def test_the_losses_view_is_the_losses_figures_steps_at_peak_brake_power(columns, losses, peak):
    from stirling_sim.web.views import losses_view

    view = losses_view(brake_rows(**columns), ("W", 1.0))
    assert [loss["name"] for loss in view["losses"]] == losses
    assert [part["words"] for part in view["heat_parts"]] == ["heater", "conduction", "shuttle"]
    if peak is None:
        assert view["peak"] is None
        return
    shown = view["peak"]
    assert {key: shown[key] for key in peak} == peak
    # The steps lead from indicated power at the walls down to brake power.
    assert shown["ideal_w"] - sum(shown["steps_w"].values()) == pytest.approx(shown["brake_w"])
    assert shown["heat_input_w"] == sum(shown["heat_w"].values())


def test_the_point_and_the_baselines_are_those_of_simulate(server, three_speed_deck):
    from stirling_sim.web import views

    async def run() -> dict:
        page = await OpenPage(server).open()
        await page.send({"type": "baseline", "keep": True})
        await page.until("point")
        await page.send({"type": "edit", "name": "phase_angle", "text": "100"})
        await page.until("point")
        await page.send({"type": "speed", "text": "2.5"})  # neither design has a point at 2.5 Hz yet
        return await page.until("point")

    point = asyncio.run(run())
    deck = Deck.read(three_speed_deck)
    runs = [simulate(d, speeds=[2.5], threads=1) for d in (deck.replace(phase_angle=100.0), deck)]
    units = views.point_units(runs[0], 2.5)
    for shown, expected in ((point, views.point_view(runs[0], 2.5, units)), (point["baseline"], views.point_view(runs[1], 2.5, units))):
        assert {k: shown[k] for k in ("values", "pv", "cycle")} == json.loads(json.dumps({k: expected[k] for k in ("values", "pv", "cycle")}))


@pytest.mark.parametrize(
    "friction, words",
    [
        ("per_rpm_w = -0.05", "(friction.per_rpm_w: -0.05 makes the friction power negative at 1 Hz (60 rpm)"),
    ],
    ids=["negative"],
)
def test_friction_that_does_not_suit_the_deck_is_said_in_one_line(server, friction, words):
    body = f'heat_transfer = "ideal"\n[friction]\nconstant_w = 1.0\n{friction}\n'.encode()

    async def run() -> tuple[list[dict], int, str]:
        from tornado.httpclient import AsyncHTTPClient, HTTPClientError, HTTPRequest

        page = await OpenPage(server).open()
        heard = []

        request = HTTPRequest(
            f"{server.base}/session/{page.session}/losses", method="POST", body=body,
            headers={**page.headers, "X-File-Name": "big.toml"},
        )
        await AsyncHTTPClient().fetch(request)
        while not heard or heard[-1]["type"] not in ("losses-refused", "sweep-error", "brake"):
            heard.append(json.loads(await asyncio.wait_for(page.connection.read_message(), WAIT_S)))
        try:
            await page.fetch("brake.csv")
            code, message = 200, ""
        except HTTPClientError as error:
            code, message = error.code, json.loads(error.response.body)["message"]
        return heard, code, message

    heard, code, message = asyncio.run(run())
    refusal = heard[-1]
    assert refusal["type"] == "losses-refused"
    assert refusal["message"].startswith(f"big.toml cannot give brake power for this deck {words}")
    assert "\n" not in refusal["message"] and "server failed" not in refusal["message"]
    assert (code, message) == (400, f"brake.csv cannot be made: {refusal['message']}")


def test_the_losses_show_and_download_as_stirling_brake_draws_them(server, three_speed_deck):
    from stirling_sim import Losses, brake
    from stirling_sim.model.losses import Friction
    from stirling_sim.web.views import losses_unit, losses_view

    body = b'heat_transfer = "tubes"\n[friction]\nconstant_w = 0.25\n'

    async def run() -> tuple[dict, object]:
        from tornado.httpclient import AsyncHTTPClient, HTTPRequest

        page = await OpenPage(server).open()
        request = HTTPRequest(
            f"{server.base}/session/{page.session}/losses", method="POST", body=body,
            headers={**page.headers, "X-File-Name": "bench.toml"},
        )
        await AsyncHTTPClient().fetch(request)
        shown = await page.until("brake")
        return shown, await page.fetch("losses.png")

    shown, response = asyncio.run(run())
    table = brake(Deck.read(three_speed_deck), Losses(heat_transfer="tubes", friction=Friction(constant_w=0.25)), speeds=[1.0, 2.0, 3.0])
    assert shown["brake"]["losses_breakdown"] == json.loads(json.dumps(losses_view(table, losses_unit(table))))
    assert response.headers["Content-Disposition"] == "attachment; filename*=UTF-8''three-speed-air-losses.png"
    assert response.body.startswith(b"\x89PNG")


@needs_browser
def test_losses_refused_for_the_deck_show_their_line_not_the_opened_one(browser, server, tmp_path):
    page = Page(browser, server)
    # With the sweep run, brake refuses the losses at once, often before the upload's own answer comes.
    page.click("run-sweep")
    wait_until(browser, "document.getElementById('progress-text').dataset.state === 'done'", "the sweep done")
    losses = tmp_path / "pushing.toml"
    losses.write_text('heat_transfer = "ideal"\n[friction]\nconstant_w = 1.0\nper_rpm_w = -0.05\n')
    page.js("document.getElementById('open-losses').hidden = false")
    browser.find_element("id", "open-losses").send_keys(str(losses))
    page.js("document.getElementById('open-losses').hidden = true")
    wait_until(browser, "document.getElementById('losses-text').dataset.state === 'refused'", "the refusal")
    time.sleep(0.5)  # the upload's answer ("opened ...") has come by now, and must not replace it
    line = "pushing.toml cannot give brake power for this deck (friction.per_rpm_w: -0.05 makes the friction power negative"
    assert page.message().startswith(line)
    assert page.js("document.getElementById('losses-text').textContent").startswith(line)
    assert page.js("document.getElementById('losses-chart').hidden")
