"""The ``stirling`` command: run a deck, draw its figures, export its tables,
run design studies (the ``study`` command lives in study_cli).

Every failure ends with one line on standard error and exit status 1;
a wrong argument with one line and status 2.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Callable, Sequence

from .deck import Deck, DeckError
from .results_reader import CRANK_HEADER, ResultsError, read_results
from .run import Run

PROG = "stirling"
FIGURE_FORMATS = ("png", "svg", "pdf")


class UsageError(Exception):
    """A wrong argument: reported in one line, exit status 2."""


class CommandFailed(Exception):
    """A failure of the work asked for: reported in one line, exit status 1."""


class _Parser(argparse.ArgumentParser):
    # One clear line instead of argparse's usage block.
    def error(self, message: str) -> None:  # type: ignore[override]
        raise UsageError(f"{self.prog}: {message} (see {self.prog} --help)")


# -- where things go ----------------------------------------------------------


def default_run_folder(deck: Path) -> Path:
    """The folder beside a deck that holds its report and figures: the deck's
    name without its suffix (``engines/helium.deck`` -> ``engines/helium/``),
    or the name with ``-run`` added when it has no suffix."""
    if deck.suffix:
        return deck.with_suffix("")
    return deck.with_name(deck.name + "-run")


def _prepare_folder(folder: Path) -> Path:
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise CommandFailed(f"cannot create the folder {folder}: {error.strerror or error}") from None
    if not os.access(folder, os.W_OK | os.X_OK):
        raise CommandFailed(f"cannot write into the folder {folder}: permission denied")
    return folder


def is_report(path: Path) -> bool:
    """True when the file starts like a results report: a 48-record deck echo,
    then a speed block's three blank records and crank-angle header."""
    try:
        with open(path, "rb") as file:
            head = file.read(64 * 1024)
    except OSError:
        return False
    records = head.split(b"\r\n")
    return len(records) > 52 and records[48:51] == [b" "] * 3 and records[51] == CRANK_HEADER


# -- running ---------------------------------------------------------------


def _progress_bar(enabled: bool) -> tuple[Callable[[float, float], None] | None, Callable[[], None]]:
    """A tqdm bar on standard error, when that is a terminal."""
    if not enabled:
        return None, lambda: None
    from tqdm import tqdm

    bar = tqdm(
        desc="simulating",
        file=sys.stderr,
        dynamic_ncols=True,
        leave=False,
        bar_format="{desc}: {n_fmt} speeds done [{elapsed}{postfix}]",
    )

    def update(speed: float, power: float) -> None:
        bar.set_postfix_str(f"last {speed:g} Hz: {power:,.1f} W", refresh=False)
        bar.update(1)

    return update, bar.close


def _simulate(deck: Deck, threads: int | None) -> Run:
    from .simulation import simulate

    progress, close = _progress_bar(sys.stderr.isatty())
    try:
        run = simulate(deck, threads=threads, progress=progress)
    finally:
        close()
    for notice in run.notices:
        print(f"{PROG}: {notice}", file=sys.stderr)
    return run


def _read_deck(path: Path) -> Deck:
    try:
        return Deck.read(path)
    except DeckError as error:
        raise CommandFailed(f"{error}") from None


def _describe_peak(run: Run) -> str:
    peak = run.peak
    count = len(run.speed_table)
    return f"{count} speed{'s' if count != 1 else ''}; peak power {peak['power_w']:,.1f} W at {peak['speed_hz']:g} Hz"


def command_run(args: argparse.Namespace) -> int:
    deck_path = Path(args.deck)
    deck = _read_deck(deck_path)
    folder = _prepare_folder(Path(args.out) if args.out else default_run_folder(deck_path))
    report = folder / "results"
    if report.exists() and report.resolve() == deck_path.resolve():
        raise UsageError(f"{PROG} run: the report {report} would replace the deck itself; choose another --out")
    run = _simulate(deck, args.threads)
    try:
        run.write_results(report)
    except OSError as error:
        raise CommandFailed(f"cannot write the report: {error}") from None
    print(f"Report written to {report} ({_describe_peak(run)})")
    return 0


def _speeds_argument(run: Run, speeds: Sequence[float] | None) -> list[float] | None:
    if not speeds:
        return None
    known = set(run.speed_table["speed_hz"].tolist())
    for speed in speeds:
        if speed not in known:
            raise UsageError(
                f"{PROG} plot: --speed {speed:g}: the run has speeds 1 to {max(known):g} Hz, in whole hertz"
            )
    return list(speeds)


def command_plot(args: argparse.Namespace) -> int:
    from . import plots

    source = Path(args.source)
    if not source.exists():
        raise CommandFailed(f"{source}: No such file or directory")
    if is_report(source):
        run = _read_report(source)
        folder = Path(args.out) if args.out else source.parent
    else:
        try:
            deck = Deck.read(source)
        except DeckError as error:
            where = f"record {error.record}: " if error.record else ""
            raise CommandFailed(f"{source} is not a results report, nor a deck ({where}{error.reason})") from None
        folder = Path(args.out) if args.out else default_run_folder(source)
        run = _simulate(deck, args.threads)
    speeds = _speeds_argument(run, args.speed)
    if speeds is not None and len(speeds) > 3:
        raise UsageError(f"{PROG} plot: at most three --speed values (the peak is always drawn)")
    _prepare_folder(folder)

    figures = [
        ("performance", plots.performance(run)),
        ("pv-diagram", plots.pv_diagram(run, speeds)),
        ("energy-balance", plots.energy_balance(run)),
    ]
    for speed in speeds or [plots.peak_speed(run)]:
        figures.append((f"cycle-{speed:g}hz", plots.cycle(run, speed)))
    written = []
    for name, figure in figures:
        path = folder / f"{name}.{args.format}"
        try:
            figure.savefig(path)
        except OSError as error:
            raise CommandFailed(f"cannot write {path}: {error.strerror or error}") from None
        written.append(path)
    print(f"Figures of {run.name} written:")
    for path in written:
        print(f"  {path}")
    return 0


def _read_report(path: Path) -> Run:
    try:
        return read_results(path)
    except ResultsError as error:
        raise CommandFailed(str(error)) from None


def command_export(args: argparse.Namespace) -> int:
    source = Path(args.results)
    run = _read_report(source)
    folder = _prepare_folder(Path(args.out) if args.out else source.parent)
    try:
        written = run.to_csv(folder)
    except OSError as error:
        raise CommandFailed(f"cannot write the tables: {error.strerror or error}") from None
    print(f"Tables of {run.name} written:")
    for path in written:
        print(f"  {path}")
    return 0


# -- arguments --------------------------------------------------------------


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a number of at least 1, not {text!r}")
    return value


def _speed(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a speed in Hz, not {text!r}") from None
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Simulate two-piston Stirling engines: run engine decks, draw their figures, export tables, "
        "run design studies.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    run = commands.add_parser(
        "run",
        help="simulate a deck and write its results report",
        description="Simulates the deck at 1, 2, 3, ... Hz, as stirling-sim does, and writes the report "
        "'results' (the same bytes as stirling-sim's). By default the report goes into a folder beside "
        "the deck named after it: engines/helium.deck -> engines/helium/results.",
    )
    run.add_argument("deck", help="the engine deck file (any name, any folder)")
    run.add_argument("--out", metavar="FOLDER", help="folder for the report (created when missing)")
    run.add_argument("--threads", type=_positive_int, metavar="N", help="speeds simulated at once (default: every CPU)")
    run.set_defaults(handler=command_run)

    plot = commands.add_parser(
        "plot",
        help="draw the figures of a report, or of a deck after simulating it",
        description="Draws the performance, P-V, cycle and energy-balance figures. Given a report, the "
        "figures go beside it; given a deck, it is simulated first and they go into its run folder.",
    )
    plot.add_argument("source", metavar="RESULTS_OR_DECK", help="a results report or an engine deck")
    plot.add_argument("--out", metavar="FOLDER", help="folder for the figures (created when missing)")
    plot.add_argument("--format", choices=FIGURE_FORMATS, default="png", help="file format (default: png)")
    plot.add_argument(
        "--speed",
        type=_speed,
        nargs="+",
        metavar="HZ",
        help="up to three speeds for the P-V diagram beside the peak, and for one cycle figure each "
        "(default: the slowest, the peak and the fastest with positive power; the cycle at the peak)",
    )
    plot.add_argument("--threads", type=_positive_int, metavar="N", help="when simulating a deck: speeds at once")
    plot.set_defaults(handler=command_plot)

    export = commands.add_parser(
        "export",
        help="write a report's tables as CSV files",
        description="Writes speed_table.csv, summaries.csv, cycles.csv and engine.csv, with a header row "
        "and every number at full round-trip precision. By default they go beside the report.",
    )
    export.add_argument("results", help="a results report")
    export.add_argument("--out", metavar="FOLDER", help="folder for the CSV files (created when missing)")
    export.set_defaults(handler=command_export)

    from .study_cli import add_study_command

    add_study_command(commands, _positive_int)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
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
