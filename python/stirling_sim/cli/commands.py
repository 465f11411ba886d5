"""The ``stirling`` command line: every command, and ``main``.

A command is one module with a ``COMMAND`` (see ``common.Command``) and one
line in COMMANDS.
"""

from __future__ import annotations

import errno
import os
import signal
import sys
import warnings
from typing import Any, Sequence, TextIO

from .._version import __version__
from ..files.deck_values import DeckWarning
from . import brake
from . import compare
from . import export
from . import plot
from . import run
from . import serve
from . import study
from . import validate
from .common import PROG, CommandFailed, Parser, Terminated, UsageError, command_folders, stopped
from .deck import COMMAND as DECK_COMMAND

COMMANDS = (
    run.COMMAND,
    plot.COMMAND,
    export.COMMAND,
    compare.COMMAND,
    study.COMMAND,
    validate.COMMAND,
    brake.COMMAND,
    serve.COMMAND,
)

# Decks by name from the shell: show and set.
COMMANDS += (DECK_COMMAND,)


def build_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="Simulate two-piston Stirling engines: run engine decks, draw their figures, export tables, "
        "compare designs, run design studies, work out brake power, design in the browser.",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True
    for command in COMMANDS:
        sub = commands.add_parser(command.name, help=command.help, description=command.description)
        command.add_arguments(sub)
        sub.set_defaults(handler=command.run)
    return parser


class OutputRefused(Exception):
    """Standard output refused a write: a full disk, a closed pipe, ..."""

    def __init__(self, error: OSError) -> None:
        super().__init__(error.strerror or str(error))
        self.error = error


class GuardedOutput:
    """Standard output while a command runs: a write or flush that fails
    raises OutputRefused, which ``main`` reports in one line, where it
    would otherwise be an OSError from anywhere that prints."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream

    def write(self, text: str) -> int:
        try:
            return self.stream.write(text)
        except OSError as error:
            raise OutputRefused(error) from None

    def flush(self) -> None:
        try:
            self.stream.flush()
        except OSError as error:
            raise OutputRefused(error) from None

    def __getattr__(self, name: str) -> Any:
        return getattr(self.stream, name)


def _keep_undecodable_bytes(stream: TextIO) -> None:
    # A file name need not be UTF-8: its bytes arrive as surrogate escapes
    # and are printed back as the same bytes, never as an encoding error.
    try:
        stream.reconfigure(errors="surrogateescape")  # type: ignore[attr-defined]
    except (AttributeError, ValueError, OSError):
        pass


def _discard_output() -> None:
    # Whatever is left for standard output goes nowhere, so that the
    # interpreter's own flush at exit finds nothing to fail on.
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
    except (OSError, ValueError, AttributeError):
        pass


class _DeckRemarks:
    """Shows each DeckWarning as one line on standard error, "stirling: "
    before it, once per line however often a deck is read; any other
    warning as Python shows it."""

    def __init__(self) -> None:
        self.said: set[str] = set()
        self.python_show = warnings.showwarning

    def show(self, message: Any, category: type, filename: str, lineno: int, file: Any = None, line: Any = None) -> None:
        if not issubclass(category, DeckWarning):
            self.python_show(message, category, filename, lineno, file, line)
            return
        text = str(message)
        if text not in self.said:
            self.said.add(text)
            print(f"{PROG}: {text}", file=sys.stderr)


def _terminate(signum: int, frame: object) -> None:
    raise Terminated


def _on_sigterm() -> Any:
    # Only the main thread may set a handler; elsewhere (a notebook's
    # thread) the process's own one stays. Returns the one it replaced.
    try:
        return signal.signal(signal.SIGTERM, _terminate)
    except ValueError:
        return None


def _dispatch(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always", DeckWarning)
            warnings.showwarning = _DeckRemarks().show
            args = parser.parse_args(argv)
            with command_folders(getattr(args, "command", None)):
                return int(args.handler(args))
    except UsageError as error:
        print(str(error), file=sys.stderr)
        return 2
    except CommandFailed as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as stop:  # Ctrl-C, or SIGTERM (Terminated)
        word, status = stopped(stop)
        print(f"{PROG}: {word}", file=sys.stderr)
        return status
    except SystemExit as done:  # --help and --version: printed, then the status
        return done.code if isinstance(done.code, int) else 0 if done.code is None else 1


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line ``argv`` (default: the process's); returns the exit status."""
    for stream in (sys.stdout, sys.stderr):
        _keep_undecodable_bytes(stream)
    stdout = sys.stdout
    sys.stdout = GuardedOutput(stdout)  # type: ignore[assignment]
    previous = _on_sigterm()
    try:
        status = _dispatch(argv)
        sys.stdout.flush()  # here, where a failure is reported, not at exit
        return status
    except OutputRefused as refused:
        _discard_output()
        if refused.error.errno != errno.EPIPE:  # a reader that went away wants no message
            print(f"{PROG}: cannot write to standard output: {refused}", file=sys.stderr)
        return 1
    finally:
        sys.stdout = stdout
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
