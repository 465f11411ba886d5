"""The web server behind ``stirling serve``: Tornado on one event loop,
simulations on worker threads.

Addresses, all of them fixed names (none names a file on the server's
disk):

- ``/`` the page; ``/static/NAME`` its files, and Plotly's JavaScript from
  Debian's python3-plotly, so that the page works offline;
- ``/socket`` the page's WebSocket: edits, speeds and sweeps in, deck
  values, operating points, progress and sweeps out (see ``session``);
- ``/session/ID/deck`` and ``/session/ID/losses`` (POST) a deck or a
  losses file opened from disk, at most 64 kB;
- ``/session/ID/download/NAME`` the downloads (see ``downloads``).

Every request needs the token and the server's own name in ``Host``
(``access``); any other gets 403. Errors reach the page as JSON
``{"message": ...}``; the server keeps running. A failure it did not
expect is printed as one line naming the request's method and path, never
its query string or headers, which carry the token.
"""

from __future__ import annotations

import asyncio
import json
import logging
import re
import secrets
import sys
import threading
import urllib.parse
from dataclasses import dataclass, field
from http import HTTPStatus
from pathlib import Path
from typing import Any

import tornado.httpserver
import tornado.netutil
import tornado.web
import tornado.websocket

from ..files.deck import Deck, DeckError
from ..model.workers import Cancelled
from .access import Access
from .downloads import UnknownDownload, download
from .edits import MAX_UPLOAD_BYTES, UploadRefused, read_uploaded_deck, read_uploaded_losses
from .session import Session, Workers

__all__ = ["PLOTLY_JS", "STARTING_DECK", "Server", "ServerState"]

STATIC = Path(__file__).resolve().parent / "static"
# The deck a server starts from without one of its own: the helium example.
STARTING_DECK = Path(__file__).resolve().parent / "helium-engine.deck"
# Plotly's JavaScript as Debian's python3-plotly installs it.
PLOTLY_JS = Path("/usr/share/python3-plotly/plotly.js")
STATIC_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".svg": "image/svg+xml",
}
# The page loads scripts and styles from this server only; Plotly writes
# style attributes and draws into data: images.
# The largest request body read at all (an upload beyond 64 kB is read and refused up to this size).
UPLOAD_READ_LIMIT = 16 * 1024 * 1024
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
}


@dataclass
class ServerState:
    """What every request handler of one server shares."""

    access: Access
    deck: Deck
    workers: Workers
    plotly_js: Path = PLOTLY_JS
    sessions: dict[str, Session] = field(default_factory=dict)
    static: dict[str, bytes] = field(default_factory=dict)

    def load_static(self) -> None:
        self.static = {p.name: p.read_bytes() for p in sorted(STATIC.iterdir()) if p.suffix in STATIC_TYPES}

    def session(self, ident: str) -> Session:
        try:
            return self.sessions[ident]
        except KeyError:
            raise tornado.web.HTTPError(
                HTTPStatus.NOT_FOUND, reason="Not Found", log_message="this page's session has ended: reload the page"
            ) from None


class Guarded(tornado.web.RequestHandler):
    """A request that must carry the token and name this server in ``Host``; errors as JSON messages."""

    state: ServerState

    def initialize(self, state: ServerState) -> None:
        self.state = state

    def set_default_headers(self) -> None:
        for name, value in SECURITY_HEADERS.items():
            self.set_header(name, value)
        self.set_header("Cache-Control", "no-store")

    def given_token(self) -> str | None:
        return (
            self.get_query_argument("token", None)
            or self.request.headers.get("X-Stirling-Token")
            or self.get_cookie(self.state.access.cookie)
        )

    def prepare(self) -> None:
        access = self.state.access
        if not access.host_allowed(self.request.host):
            raise tornado.web.HTTPError(HTTPStatus.FORBIDDEN, log_message="this server does not answer to that host name")
        if not access.token_matches(self.given_token()):
            raise tornado.web.HTTPError(
                HTTPStatus.FORBIDDEN, log_message="open the address stirling serve printed, with its token"
            )

    def write_error(self, status_code: int, **kwargs: Any) -> None:
        message = self._reason
        error = kwargs.get("exc_info", (None, None, None))[1]
        if isinstance(error, tornado.web.HTTPError) and error.log_message:
            # HTTPError keeps a message given without arguments with its % doubled, as a format.
            message = error.log_message % error.args
        elif error is not None and not isinstance(error, tornado.web.HTTPError):
            message = f"the server failed: {error}"
        self.set_header("Content-Type", "application/json")
        self.finish(json.dumps({"message": message}))

    def log_exception(self, typ: Any, value: Any, tb: Any) -> None:
        """A failure the server did not expect, logged by its method and path
        alone: the query string and the headers carry the token."""
        if isinstance(value, tornado.web.HTTPError):
            return  # a refusal is the page's business; it has its message
        tornado.web.app_log.error(
            "Uncaught exception %s %s", self.request.method, self.request.path, exc_info=(typ, value, tb)
        )

    def fail(self, status: int, message: str) -> None:
        self.set_status(status)
        self.set_header("Content-Type", "application/json")
        self.finish(json.dumps({"message": message}))


class PageHandler(Guarded):
    def get(self) -> None:
        # The token travels on in a cookie for this server's own requests only.
        self.set_cookie(self.state.access.cookie, self.state.access.token, httponly=True, samesite="Strict")
        self.set_header("Content-Type", STATIC_TYPES[".html"])
        self.finish(self.state.static["index.html"])


class StaticHandler(Guarded):
    def get(self, name: str) -> None:
        if name == "plotly.js":
            self.plotly()
            return
        data = self.state.static.get(name)
        if data is None:
            self.fail(HTTPStatus.NOT_FOUND, f"the page has no file {name!r}")
            return
        self.set_header("Content-Type", STATIC_TYPES[Path(name).suffix])
        self.set_header("Cache-Control", "no-cache")
        self.finish(data)

    def plotly(self) -> None:
        try:
            data = self.state.plotly_js.read_bytes()
        except OSError as error:
            self.fail(
                HTTPStatus.NOT_FOUND,
                f"Plotly's JavaScript cannot be read from {self.state.plotly_js} ({error.strerror}); "
                "scripts/install-dependencies installs Debian's python3-plotly",
            )
            return
        self.set_header("Content-Type", STATIC_TYPES[".js"])
        self.set_header("Cache-Control", "private, max-age=86400")
        self.finish(data)


class NotFoundHandler(Guarded):
    def prepare(self) -> None:
        super().prepare()
        raise tornado.web.HTTPError(HTTPStatus.NOT_FOUND, log_message=f"there is nothing at {self.request.path}")


class SocketHandler(Guarded, tornado.websocket.WebSocketHandler):
    """One page's connection: its session lives as long as the socket."""

    session: Session | None = None

    def set_default_headers(self) -> None:
        pass  # a WebSocket handshake carries no page

    def open(self) -> None:  # type: ignore[override]
        ident = secrets.token_urlsafe(12)
        self.session = Session(ident, self.state.deck, self.state.workers, self.send_json)
        self.state.sessions[ident] = self.session
        self.session.hello()

    def on_message(self, message: str | bytes) -> None:
        if self.session is None:
            return
        try:
            decoded = json.loads(message)
        except ValueError:
            self.session.error("the page sent a message that is not JSON")
            return
        try:
            self.session.receive(decoded)
        except Exception as error:  # the page hears of it; the server keeps running
            self.session.error(f"the server failed: {error}")

    def on_close(self) -> None:
        if self.session is not None:
            self.session.close()
            self.state.sessions.pop(self.session.ident, None)

    def send_json(self, message: dict[str, Any]) -> None:
        try:
            text = json.dumps(message, allow_nan=False)
        except ValueError as error:
            text = json.dumps({"type": "error", "message": f"the server could not send a {message.get('type')}: {error}"})
        try:
            written = self.write_message(text)
        except tornado.websocket.WebSocketClosedError:
            return
        # A write still under way when the page goes away fails later, with no one waiting
        # for it: its failure is taken here, or asyncio prints it as never retrieved.
        written.add_done_callback(lambda done: done.cancelled() or done.exception())


@tornado.web.stream_request_body
class UploadHandler(Guarded):
    """A deck or losses file opened on the page, at most 64 kB: a deck read
    with the program's reader, a losses file with ``read_losses``."""

    def prepare(self) -> None:
        super().prepare()
        self.parts: list[bytes] = []
        self.size = 0
        # A larger body is read and dropped, so that the page hears why;
        # one beyond this closes the connection.
        self.request.connection.set_max_body_size(UPLOAD_READ_LIMIT)  # type: ignore[union-attr]

    def data_received(self, chunk: bytes) -> None:
        self.size += len(chunk)
        if self.size <= MAX_UPLOAD_BYTES:
            self.parts.append(chunk)

    def file_name(self) -> str:
        return urllib.parse.unquote(self.request.headers.get("X-File-Name", "") or "the file")[:200]

    def too_large(self, size: int, kind: str) -> str:
        what = "a deck" if kind == "deck" else "a losses file"
        return f"{self.file_name()} is {size:,} bytes; {what} is at most {MAX_UPLOAD_BYTES // 1024} kB"

    def post(self, ident: str, kind: str) -> None:
        session = self.state.session(ident)
        if self.size > MAX_UPLOAD_BYTES:
            self.fail(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, self.too_large(self.size, kind))
            return
        name, data = self.file_name(), b"".join(self.parts)
        try:
            if kind == "deck":
                deck = read_uploaded_deck(name, data)
            else:
                losses = read_uploaded_losses(name, data)
        except UploadRefused as refused:
            self.fail(HTTPStatus.BAD_REQUEST, str(refused))
            return
        if kind == "deck":
            session.load(deck)
            opened = f"opened {name}"
        else:
            session.load_losses(name, losses)
            opened = f"opened {name}: brake power and gas temperatures join the sweep"
        self.set_header("Content-Type", "application/json")
        self.finish(json.dumps({"message": opened}))


class DownloadHandler(Guarded):
    """One download of a page; the simulation it needs stops when its client
    goes away or its page closes, and it waits for the page's download before it."""

    stop: threading.Event | None = None

    def on_connection_close(self) -> None:
        if self.stop is not None:
            self.stop.set()

    async def get(self, ident: str, name: str) -> None:
        session = self.state.session(ident)
        self.stop = threading.Event()
        try:
            async with session.download_turn(self.stop):
                made = await download(session, name)
        except Cancelled:  # abandoned, or its page closed before its turn
            if not self.request.connection.stream.closed():  # type: ignore[union-attr]
                self.fail(HTTPStatus.SERVICE_UNAVAILABLE, f"{name} was not made: its page was closed")
            return
        except UnknownDownload as unknown:
            self.fail(HTTPStatus.NOT_FOUND, str(unknown))
            return
        except (DeckError, ValueError, OSError) as error:
            self.fail(HTTPStatus.BAD_REQUEST, f"{name} cannot be made: {error}")
            return
        quoted = urllib.parse.quote(made.filename)
        self.set_header("Content-Type", made.content_type)
        self.set_header("Content-Disposition", f"attachment; filename*=UTF-8''{quoted}")
        self.finish(made.data)


# A token wherever a line might carry one: a query string, a cookie, the header.
TOKEN_IN_TEXT = re.compile(r"(token=|stirling-serve-\d+=|x-stirling-token:\s*)[^\s&;'\"]+", re.IGNORECASE)


def without_token(text: str) -> str:
    return TOKEN_IN_TEXT.sub(r"\1...", text)


class OneLine(logging.Formatter):
    """A failure the server did not expect, as one line: the page has its
    message already. No line shows a token."""

    def format(self, record: logging.LogRecord) -> str:
        error = record.exc_info[1] if record.exc_info else None
        detail = f": {type(error).__name__}: {error}" if error is not None else ""
        return without_token(f"stirling serve: {record.getMessage().splitlines()[0]}{detail}".splitlines()[0])

    def formatException(self, ei: Any) -> str:  # no traceback
        return ""


def quiet_logs() -> None:
    """Refused requests are the page's business, not the terminal's: only
    failures the server did not expect are printed, one line each."""
    logging.getLogger("tornado.access").addHandler(logging.NullHandler())
    logging.getLogger("tornado.access").propagate = False
    logging.getLogger("tornado.general").addHandler(logging.NullHandler())
    logging.getLogger("tornado.general").propagate = False
    application = logging.getLogger("tornado.application")
    if not application.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(OneLine())
        application.addHandler(handler)
        application.propagate = False


def make_app(state: ServerState) -> tornado.web.Application:
    handlers: list[Any] = [
        (r"/", PageHandler, {"state": state}),
        (r"/static/([A-Za-z0-9_.-]+)", StaticHandler, {"state": state}),
        (r"/socket", SocketHandler, {"state": state}),
        (r"/session/([A-Za-z0-9_-]+)/(deck|losses)", UploadHandler, {"state": state}),
        (r"/session/([A-Za-z0-9_-]+)/download/([A-Za-z0-9_.-]+)", DownloadHandler, {"state": state}),
    ]
    return tornado.web.Application(
        handlers,
        default_handler_class=NotFoundHandler,
        default_handler_args={"state": state},
        compress_response=True,
        websocket_ping_interval=20,
        log_function=lambda handler: None,  # no access log: the terminal shows the address and what goes wrong
    )


class Server:
    """One ``stirling serve``: binds, serves pages until its loop stops."""

    def __init__(self, deck: Deck, host: str = "127.0.0.1", port: int = 0, threads: int = 8) -> None:
        self.workers = Workers(threads)
        self.state = ServerState(Access(host, port), deck, self.workers)
        self.state.load_static()
        quiet_logs()
        self.http: tornado.httpserver.HTTPServer | None = None

    @property
    def url(self) -> str:
        return self.state.access.url()

    @property
    def urls(self) -> list[str]:
        """Every address the page can be opened at (more than one listening on every address)."""
        return self.state.access.urls()

    def listen(self, ports: list[int]) -> None:
        """Binds the first of ``ports`` that is free (0: one the system picks);
        OSError when none is."""
        error: OSError | None = None
        # "::" listens on every address, IPv4 as well (Tornado's IPv6 sockets take IPv6 alone).
        host = self.state.access.host.strip("[]")
        for port in ports:
            try:
                sockets = tornado.netutil.bind_sockets(port, None if host == "::" else host)
            except OSError as failed:
                error = failed
                continue
            self.state.access.port = sockets[0].getsockname()[1]
            self.http = tornado.httpserver.HTTPServer(make_app(self.state), max_body_size=UPLOAD_READ_LIMIT)
            self.http.add_sockets(sockets)
            return
        assert error is not None
        raise error

    def stop(self) -> None:
        """Cancels every page's operating point, sweep and downloads and stops taking work."""
        for session in list(self.state.sessions.values()):
            session.close()
        if self.http is not None:
            self.http.stop()
        self.workers.shutdown()

    async def serve_forever(self) -> None:
        await asyncio.Event().wait()
