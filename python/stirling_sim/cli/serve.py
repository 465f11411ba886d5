"""``stirling serve``: design in the browser. Starts a local web server on a
deck (by default the helium example), prints the page's address with its
token and opens it in the user's browser; Ctrl-C stops it with one line and
exit status 130."""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
import sys
import threading
import time
import webbrowser
from pathlib import Path
from typing import TYPE_CHECKING

from ..deck import Deck
from .common import PROG, Command, CommandFailed, UsageError, read_deck

if TYPE_CHECKING:
    from ..web.server import Server

DEFAULT_PORT = 8765
# Without --port, the next ports are tried when the default is taken.
PORT_TRIES = 20
# After Ctrl-C, how long a simulation still running may take to end (s).
STOP_WAIT_S = 0.5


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
    return read_deck(given)


def serve_command(args: argparse.Namespace) -> int:
    from ..web.access import is_loopback
    from ..web.server import Server

    deck = starting_deck(args.deck)
    host = args.host.strip("[]")
    if not host:
        raise UsageError(f"{PROG} serve: --host takes an address, not an empty one")
    server = Server(deck, host)
    ports = [args.port] if args.port is not None else list(range(DEFAULT_PORT, DEFAULT_PORT + PORT_TRIES))

    async def main() -> None:
        try:
            server.listen(ports)
        except OSError as error:
            where = f"port {ports[0]}" if len(ports) == 1 else f"ports {ports[0]} to {ports[-1]}"
            raise CommandFailed(f"cannot listen on {host}, {where}: {error.strerror or error}") from None
        if not is_loopback(host):
            print(
                f"{PROG} serve: warning: listening on {host}, which other machines may reach; "
                "anyone with the address and its token can use the page",
                file=sys.stderr,
            )
        print(f"Serving {deck.name} at {server.url}", flush=True)
        if args.no_browser:
            print("Open that address in a browser; Ctrl-C stops the server.", flush=True)
        elif can_open_browser():
            print("Opening it in your browser; Ctrl-C stops the server.", flush=True)
            open_browser(server.url)
        else:
            print("No browser can be opened here: open that address in one; Ctrl-C stops the server.", flush=True)
        await server.serve_forever()

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        return stop(server)
    return 0


def stop(server: Server) -> int:
    """After Ctrl-C: every sweep cancelled, one line, status 130. A
    simulation that is still running after a moment (one long operating
    point cannot be stopped halfway) is left behind by ending the process
    at once rather than waiting for it."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C adds no second line
    server.stop()
    deadline = time.monotonic() + STOP_WAIT_S
    while server.workers.busy and time.monotonic() < deadline:
        time.sleep(0.02)
    print(f"{PROG} serve: stopped", file=sys.stderr, flush=True)
    if server.workers.busy:
        sys.stdout.flush()
        os._exit(130)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    return 130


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
        help="the address to listen on (default: 127.0.0.1, this machine only; another prints a warning)",
    )
    parser.add_argument("--no-browser", action="store_true", help="print the address without opening a browser")


COMMAND = Command(
    name="serve",
    help="design in the browser: edit a deck and see its operating point and sweep follow",
    description="Starts a local web server on the deck (by default the helium example) and opens its page: "
    "the deck's 24 values to edit, the P–V loops and cycle at one speed redrawn after each edit, the whole "
    "sweep on demand, a baseline to compare with, and downloads of the deck, the report, the CSV tables and "
    "the figures. The address carries a random token; requests without it are refused. Ctrl-C stops the "
    "server (exit status 130).",
    add_arguments=add_arguments,
    run=serve_command,
)
