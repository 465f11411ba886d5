"""``stirling serve``: design in the browser. Starts a local web server on a
deck (by default the helium example), prints the page's address with its
token and opens it in the user's browser. Ctrl-C (SIGINT) or SIGTERM stops
it with one line and exit status 130 (143 for SIGTERM); the command installs
its own handlers, so that it stops even when started in the background by a
shell that ignores SIGINT for its background jobs."""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import signal
import sys
import threading
import time
import webbrowser
from pathlib import Path
from typing import TYPE_CHECKING

from ..files.deck import Deck
from ..files.results_reader import looks_like_report
from .common import PROG, Command, CommandFailed, UsageError, read_deck

if TYPE_CHECKING:
    from ..web.server import Server

DEFAULT_PORT = 8765
# Without --port, the next ports are tried when the default is taken.
PORT_TRIES = 20
# After Ctrl-C, how long a simulation still running may take to end (s).
STOP_WAIT_S = 0.5
# The signals that stop the server, and the exit status each gives.
STOP_SIGNALS = {signal.SIGINT: 130, signal.SIGTERM: 143}


def port_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a port number, not {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"expected a port from 0 to 65535, not {text!r}")
    return value


def can_open_browser() -> bool:
    """Whether a graphical browser can be started here (a terminal browser would take over the terminal)."""
    if sys.platform in ("darwin", "win32"):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def open_browser(url: str) -> None:
    def start() -> None:
        try:
            webbrowser.open(url)
        except Exception:  # the address is printed; a browser that fails to start is not an error
            pass

    threading.Thread(target=start, daemon=True).start()


def starting_deck(path: str | None) -> Deck:
    from ..web.server import STARTING_DECK

    if path is None:
        return read_deck(STARTING_DECK)
    given = Path(path)
    if os.path.isdir(given):  # False for a name too long: read_deck says that
        raise CommandFailed(f"{given}: is a folder; serve takes a deck file")
    # A report, whole or damaged, is never served as a deck: its echo of the deck is rounded.
    if looks_like_report(given):
        raise UsageError(
            f"{PROG} serve: {given} is a results report, not a deck; its echo of the deck is rounded to "
            "9 decimals: start from the deck file"
        )
    return read_deck(given)


def remote_warning(host: str) -> str:
    return (
        f"{PROG} serve: warning: listening on {host}, which other machines may reach; anyone with the "
        "address and its token can use the page, and the page, its token and its cookie travel "
        "unencrypted (plain HTTP): use it on a network you trust"
    )


def serve_command(args: argparse.Namespace) -> int:
    from ..web.access import is_loopback
    from ..web.server import Server

    deck = starting_deck(args.deck)
    host = args.host.strip("[]")
    if not host:
        raise UsageError(f"{PROG} serve: --host takes an address, not an empty one")
    server = Server(deck, host)
    ports = [args.port] if args.port is not None else list(range(DEFAULT_PORT, DEFAULT_PORT + PORT_TRIES))
    stopped_by: list[int] = []

    async def main() -> None:
        try:
            server.listen(ports)
        except OSError as error:
            where = f"port {ports[0]}" if len(ports) == 1 else f"ports {ports[0]} to {ports[-1]}"
            raise CommandFailed(f"cannot listen on {host}, {where}: {error.strerror or error}") from None
        stop = asyncio.Event()
        catch_stop_signals(stop, stopped_by)
        if not is_loopback(host):
            print(remote_warning(host), file=sys.stderr)
        first, *others = server.urls
        print(f"Serving {deck.name} at {first}", flush=True)
        for url in others:
            print(f"  and at {url}", flush=True)
        if args.no_browser:
            print("Open that address in a browser; Ctrl-C stops the server.", flush=True)
        elif can_open_browser():
            print("Opening it in your browser; Ctrl-C stops the server.", flush=True)
            open_browser(server.url)
        else:
            print("No browser can be opened here: open that address in one; Ctrl-C stops the server.", flush=True)
        await stop.wait()
        await wind_down(server)

    try:
        asyncio.run(main())
    except KeyboardInterrupt:  # before the handlers were installed
        stopped_by.append(signal.SIGINT)
    if not stopped_by:
        return 0
    return finish(server, STOP_SIGNALS.get(signal.Signals(stopped_by[0]), 130))


def catch_stop_signals(stop: asyncio.Event, stopped_by: list[int]) -> None:
    """SIGINT and SIGTERM set ``stop`` (and say which came first), whatever
    the process inherited: a shell starts background jobs with SIGINT ignored."""
    loop = asyncio.get_running_loop()

    def caught(number: int) -> None:
        if not stopped_by:
            stopped_by.append(number)
        stop.set()

    for number in STOP_SIGNALS:
        try:
            loop.add_signal_handler(number, caught, number)
        except (NotImplementedError, RuntimeError):  # no such handlers on this platform
            signal.signal(number, lambda n, _frame: loop.call_soon_threadsafe(caught, n))


async def wind_down(server: Server) -> None:
    """Every page's work cancelled; the requests waiting on it given a
    moment to end, and whatever is left dropped without a word (its
    client is gone with the server)."""
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, _context: None)
    logging.getLogger("tornado.application").disabled = True
    logging.getLogger("asyncio").disabled = True
    server.stop()
    deadline = time.monotonic() + STOP_WAIT_S
    while server.workers.busy and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    await asyncio.sleep(0)  # the requests whose simulations stopped answer now


def finish(server: Server, status: int) -> int:
    """After SIGINT or SIGTERM: one line, status 130 or 143. A simulation
    still running after a moment (one long operating point cannot be
    stopped halfway) is left behind by ending the process at once rather
    than waiting for it."""
    for number in STOP_SIGNALS:
        signal.signal(number, signal.SIG_IGN)  # a second Ctrl-C adds no second line
    print(f"{PROG} serve: stopped", file=sys.stderr, flush=True)
    for name in ("tornado.application", "asyncio"):
        logging.getLogger(name).disabled = False
    if server.workers.busy:
        sys.stdout.flush()
        os._exit(status)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    return status


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("deck", nargs="?", help="the engine deck to start from (default: the helium example)")
    parser.add_argument(
        "--port",
        type=port_number,
        metavar="N",
        help=f"the port to listen on (default: {DEFAULT_PORT}, or the next free one; 0: any free port)",
    )
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        metavar="ADDRESS",
        help="the address to listen on (default: 127.0.0.1, this machine only; 0.0.0.0: every IPv4 address; "
        "'::': every address; another than loopback prints a warning and each address to open)",
    )
    parser.add_argument("--no-browser", action="store_true", help="print the address without opening a browser")


COMMAND = Command(
    name="serve",
    help="design in the browser: edit a deck and see its operating point and sweep follow",
    description="Starts a local web server on the deck (by default the helium example) and opens its page: "
    "the deck's 24 values to edit, the P–V loops and cycle at one speed redrawn after each edit, the whole "
    "sweep on demand, a baseline to compare with, and downloads of the deck, the report, the CSV tables and "
    "the figures. The address carries a random token; requests without it are refused. Ctrl-C or SIGTERM "
    "stops the server (exit status 130, or 143 for SIGTERM).",
    add_arguments=add_arguments,
    run=serve_command,
)
