"""``stirling plot``: draw the figures of a report, or of a deck after
simulating it (its sweep, or only the speeds of ``--speed``)."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Sequence

from ..files.folders import default_run_folder, default_speeds_folder
from ..model.run import Run
from ..text import speed_text, speeds_text
from .common import (
    PROG,
    Command,
    UsageError,
    check_folder_outputs,
    check_outputs,
    is_given_report,
    positive_int,
    prepare_folder,
    read_given_deck,
    read_report,
    record_outputs,
    report_origin,
    simulate_deck,
    written_line,
)
from .figures import FIGURE_FORMATS, save_figures
from .outputs import deck_run, invoked
from .speeds import SpeedArgument, add_speed_argument, checked_speeds

# A report's --speed: this many speeds beside the peak in the P–V diagram.
REPORT_SPEEDS = 3
# A deck's chosen speeds get a cycle figure each, up to this many; with more,
# the cycles at the P–V diagram's speeds (slowest, most indicated power, fastest).
CYCLE_FIGURES = 6


def _report_speeds(run: Run, speeds: Sequence[float] | None) -> list[float] | None:
    if not speeds:
        return None
    known = set(run.speed_table["speed_hz"].tolist())
    for speed in speeds:
        if speed not in known:
            raise UsageError(
                f"{PROG} plot: --speed {speed_text(speed)}: the report has {speeds_text(run.speeds)}, in whole hertz"
            )
    return list(speeds)


def _check_report_speed_count(speeds: Sequence[float] | None) -> None:
    if speeds and len(speeds) > REPORT_SPEEDS:
        raise UsageError(f"{PROG} plot: at most three --speed values of a report (the peak is always drawn)")
    if speeds and len(set(speeds)) != len(speeds):
        twice = next(s for s in speeds if list(speeds).count(s) > 1)
        raise UsageError(f"{PROG} plot: --speed {speed_text(twice)} is given twice")


def _cycle_name(speed: float) -> str:
    """A cycle figure's name after its speed as the user typed it: in rpm
    when given in rpm (cycle-2500rpm), else in Hz (cycle-41.67hz)."""
    rpm = speed.rpm if isinstance(speed, SpeedArgument) else None
    return f"cycle-{speed_text(speed)}hz" if rpm is None else f"cycle-{speed_text(rpm)}rpm"


def _as_typed(speeds: Sequence[float], typed: Sequence[float] | None) -> list[float]:
    """The speeds, each as typed after --speed when it was (its spelling kept)."""
    given = {float(s): s for s in typed or []}
    return [given.get(float(s), s) for s in speeds]


def plot_command(args: argparse.Namespace) -> int:
    from ..figures import engine as plots

    source = Path(args.source)
    if is_given_report("plot", source):
        _check_report_speed_count(args.speed)
        deck, chosen = None, None
        folder = Path(args.out) if args.out else source.parent
        inputs = {"the report": source}
    else:
        chosen = checked_speeds("plot", args.speed)
        deck = read_given_deck(source)
        # A deck's sweep shares its run folder with its report; chosen
        # speeds have their own, as with stirling run.
        default = default_run_folder(source) if chosen is None else default_speeds_folder(source)
        folder = Path(args.out) if args.out else default
        inputs = {"the deck": source}
    prepare_folder(folder)
    # Every figure's file is checked before the run. The cycle figures are
    # named after their speeds: those asked for are known now; the peak's
    # only the run tells, so any cycle figure already there is checked for
    # being an input now, and each one again once its speed is known.
    names = ["performance", "pv-diagram", "energy-balance"]
    asked = args.speed if deck is None else chosen if chosen is not None and len(chosen) <= CYCLE_FIGURES else None
    names += [_cycle_name(speed) for speed in _as_typed(asked or [], args.speed)]
    outputs = [folder / f"{name}.{args.format}" for name in names]
    origin = report_origin(source) if deck is None else deck_run(deck, source, chosen)
    origin = invoked(origin, "plot", [source], speed=args.speed, format=args.format)
    earlier = [*folder.glob(f"cycle-*hz.{args.format}"), *folder.glob(f"cycle-*rpm.{args.format}")]
    check_folder_outputs("plot", folder, outputs, inputs, origin, maybe=earlier)

    if deck is None:
        run = read_report(source)
        pv_speeds = _report_speeds(run, args.speed)
        cycle_speeds = pv_speeds or [plots.peak_speed(run)]
    else:
        run = simulate_deck(deck, args.threads, chosen)
        pv_speeds = None  # the sweep's slowest, peak and fastest; up to four chosen speeds: all
        if chosen is None:
            cycle_speeds = [plots.peak_speed(run)]
        elif len(chosen) <= CYCLE_FIGURES:
            cycle_speeds = sorted(chosen)
        else:
            cycle_speeds = plots.default_pv_speeds(run)
    cycle_speeds = _as_typed(cycle_speeds, args.speed)
    check_outputs("plot", [folder / f"{_cycle_name(s)}.{args.format}" for s in cycle_speeds], inputs)

    figures = [
        ("performance", plots.performance(run)),
        ("pv-diagram", plots.pv_diagram(run, pv_speeds)),
        ("energy-balance", plots.energy_balance(run)),
    ]
    for speed in cycle_speeds:
        figures.append((_cycle_name(speed), plots.cycle(run, speed)))
    written = record_outputs("plot", folder, origin, save_figures(figures, folder, args.format))
    print(f"Figures of {run.name}:")
    print(written_line(folder, written))
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("source", metavar="RESULTS_OR_DECK", help="a results report or an engine deck")
    parser.add_argument("--out", metavar="FOLDER", help="folder for the figures (created when missing)")
    parser.add_argument("--format", choices=FIGURE_FORMATS, default="png", help="file format (default: png)")
    add_speed_argument(
        parser,
        "of a deck: simulate only these speeds (above 0, at most 500 Hz, whole or not) and draw the figures "
        f"from them: the P-V diagram at up to four of them (all when four or fewer, else the slowest, the one "
        f"of most indicated power and the fastest with positive power) and one cycle figure each (up to {CYCLE_FIGURES}; "
        "with more, at the P-V diagram's speeds). Of a report: up to three of its speeds for the P-V diagram "
        "beside the peak, and one cycle figure each (default: the slowest, the peak and the fastest with "
        "positive power; the cycle at the peak)",
    )
    parser.add_argument("--threads", type=positive_int, metavar="N", help="when simulating a deck: speeds at once")


COMMAND = Command(
    name="plot",
    help="draw the figures of a report, or of a deck after simulating it",
    description="Draws the performance, P-V, cycle and energy-balance figures. Given a report, the "
    "figures go beside it; given a deck, it is simulated first (its sweep, or only the speeds of "
    "--speed) and they go into its run folder (engines/helium.deck -> engines/helium/), or for chosen "
    "speeds into engines/helium-speeds/. A folder that holds another run's files (see "
    "stirling-outputs.json there) is refused. What a figure leaves out (values that are not numbers, "
    "values too wide for their field in a report) it says in a note, and on standard error.",
    add_arguments=add_arguments,
    run=plot_command,
)
