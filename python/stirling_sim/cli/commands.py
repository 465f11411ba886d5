"""The ``stirling`` command line: every command, and ``main``.

A command is one module with a ``COMMAND`` (see ``common.Command``) and one
line in COMMANDS.
"""

from __future__ import annotations

import sys
from typing import Sequence

from .._version import __version__
from . import compare, export, plot, run, study, validate
from .common import PROG, CommandFailed, Parser, UsageError

COMMANDS = (
    run.COMMAND,
    plot.COMMAND,
    export.COMMAND,
    compare.COMMAND,
    study.COMMAND,
    validate.COMMAND,
)


def build_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="Simulate two-piston Stirling engines: run engine decks, draw their figures, export tables, "
        "compare designs, run design studies.",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True
    for command in COMMANDS:
        sub = commands.add_parser(command.name, help=command.help, description=command.description)
        command.add_arguments(sub)
        sub.set_defaults(handler=command.run)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line ``argv`` (default: the process's); returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        return int(args.handler(args))
    except UsageError as error:
        print(str(error), file=sys.stderr)
        return 2
    except CommandFailed as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return 1
