"""``stirling plot``: draw the figures of a report, or of a deck after simulating it."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Sequence

from ..deck import Deck, DeckError
from ..run import Run
from ..folders import default_run_folder
from .common import PROG, Command, CommandFailed, UsageError, check_outputs, is_report, positive_int, prepare_folder
from .common import read_report, simulate_deck

FIGURE_FORMATS = ("png", "svg", "pdf")


def _speed(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a speed in Hz, not {text!r}") from None
    return value


def _checked_speeds(speeds: Sequence[float] | None) -> list[float] | None:
    """The --speed values, checked for what needs no run: each once, at most three."""
    if not speeds:
        return None
    for i, speed in enumerate(speeds):
        if speed in speeds[:i]:
            raise UsageError(f"{PROG} plot: --speed {speed:g} is given twice")
    if len(speeds) > 3:
        raise UsageError(f"{PROG} plot: at most three --speed values (the peak is always drawn)")
    return list(speeds)


def _speeds_argument(run: Run, speeds: list[float] | None) -> list[float] | None:
    if not speeds:
        return None
    known = set(run.speed_table["speed_hz"].tolist())
    for speed in speeds:
        if speed not in known:
            raise UsageError(
                f"{PROG} plot: --speed {speed:g}: the run has speeds 1 to {max(known):g} Hz, in whole hertz"
            )
    return speeds


def _cycle_name(speed: float) -> str:
    return f"cycle-{speed:g}hz"


def plot_command(args: argparse.Namespace) -> int:
    from .. import plots

    source = Path(args.source)
    requested = _checked_speeds(args.speed)
    if not source.exists():
        raise CommandFailed(f"{source}: No such file or directory")
    if source.is_dir():
        raise CommandFailed(f"{source}: is a folder; plot takes a results report or a deck file")
    deck = None
    if is_report(source):
        run = read_report(source)
        folder = Path(args.out) if args.out else source.parent
        inputs = {"the report": source}
    else:
        try:
            deck = Deck.read(source)
        except DeckError as error:
            where = f"record {error.record}: " if error.record else ""
            raise CommandFailed(f"{source} is not a results report, nor a deck ({where}{error.reason})") from None
        folder = Path(args.out) if args.out else default_run_folder(source)
        inputs = {"the deck": source}
    prepare_folder(folder)
    # Every figure's file is checked before the run; the cycle figure at the
    # peak is named after a speed that only the run tells.
    names = ["performance", "pv-diagram", "energy-balance", *(_cycle_name(s) for s in requested or [])]
    paths = [folder / f"{name}.{args.format}" for name in names]
    check_outputs("plot", paths, inputs, maybe=folder.glob(f"cycle-*hz.{args.format}"))
    if deck is not None:
        run = simulate_deck(deck, args.threads)
    speeds = _speeds_argument(run, requested)
    if speeds is None:
        check_outputs("plot", [folder / f"{_cycle_name(plots.peak_speed(run))}.{args.format}"], inputs)

    figures = [
        ("performance", plots.performance(run)),
        ("pv-diagram", plots.pv_diagram(run, speeds)),
        ("energy-balance", plots.energy_balance(run)),
    ]
    for speed in speeds or [plots.peak_speed(run)]:
        figures.append((_cycle_name(speed), plots.cycle(run, speed)))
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


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("source", metavar="RESULTS_OR_DECK", help="a results report or an engine deck")
    parser.add_argument("--out", metavar="FOLDER", help="folder for the figures (created when missing)")
    parser.add_argument("--format", choices=FIGURE_FORMATS, default="png", help="file format (default: png)")
    parser.add_argument(
        "--speed",
        type=_speed,
        nargs="+",
        metavar="HZ",
        help="up to three speeds for the P-V diagram beside the peak, and for one cycle figure each "
        "(default: the slowest, the peak and the fastest with positive power; the cycle at the peak)",
    )
    parser.add_argument("--threads", type=positive_int, metavar="N", help="when simulating a deck: speeds at once")


COMMAND = Command(
    name="plot",
    help="draw the figures of a report, or of a deck after simulating it",
    description="Draws the performance, P-V, cycle and energy-balance figures. Given a report, the "
    "figures go beside it; given a deck, it is simulated first and they go into its run folder.",
    add_arguments=add_arguments,
    run=plot_command,
)
