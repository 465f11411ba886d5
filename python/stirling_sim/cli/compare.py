"""``stirling compare``: designs side by side. Decks and reports in, the
performance, P–V and energy-balance figures of all of them out, and a table
of what sets them apart: peak indicated power (the model's, without
mechanical or heat-transfer losses), the thermal efficiency at that peak,
gas mass, and the deck values in which each differs from the first.

Decks are simulated whole: the peak indicated power is a number of a
sweep. The P–V diagram is drawn at one speed: ``--speed``, or
the first input's peak. A report must hold that speed (a report holds the
whole speeds of its sweep); a deck whose sweep lacks it (a speed past its
sweep's end, or one that is not whole) is simulated at that speed alone for
the P–V diagram.
"""

from __future__ import annotations

import argparse
import math
import os
from dataclasses import dataclass
from pathlib import Path

from ..files.deck import Deck, differing_values
from ..model.extremes import EXACT, LOWER_BOUND, Extreme
from ..text import (
    INDICATED_POWER,
    INDICATED_POWER_MEANING,
    MASS_UNITS,
    count_text,
    deck_value_text,
    display_unit,
    fixed_text,
    speed_text,
    speeds_text,
)
from ..model.run import Run
from .common import PROG, Command, CommandFailed, UsageError, check_folder_outputs, is_given_report
from .common import positive_int, prepare_folder, read_given_deck, read_report, record_outputs, report_origin
from .common import simulate_deck, written_line
from .outputs import comparison_run, deck_run, invoked
from .figures import FIGURE_FORMATS, save_figures
from .speeds import checked_speeds, speed_argument

FIGURES = ("performance", "pv-diagram", "energy-balance")
DEFAULT_FOLDER = Path("compare")
# The decimals of a real in a report's echo of its deck.
ECHO_DECIMALS = 9


@dataclass
class Input:
    """One input of the comparison: a report read, or a deck to simulate."""

    path: Path
    label: str
    deck: Deck | None = None  # a deck, simulated into ``run``
    run: Run | None = None  # its sweep, simulated or read from the report

    @property
    def is_report(self) -> bool:
        return self.deck is None


def input_labels(paths: list[Path]) -> list[str]:
    """The file names; inputs of the same name in different folders get their
    folders in front, as many as tell them apart ("a/results", "b/results");
    the same file given twice is counted ("x.deck", "x.deck (2)")."""
    files = list(dict.fromkeys(os.path.abspath(p) for p in paths))
    parts = [Path(f).parts for f in files]
    depth = [1] * len(files)
    labels = [Path(f).name for f in files]
    while True:
        clashes = [i for i, label in enumerate(labels) if labels.count(label) > 1 and depth[i] < len(parts[i])]
        if not clashes:
            break
        for i in clashes:
            depth[i] += 1
            labels[i] = "/".join(parts[i][-depth[i] :]).removeprefix("//")
    from ..figures.comparison import distinct_labels

    label_of = dict(zip(files, labels))
    return distinct_labels([label_of[os.path.abspath(p)] for p in paths])


def _read(path: Path, label: str) -> Input:
    if is_given_report("compare", path):
        return Input(path, label, run=read_report(path))
    return Input(path, label, deck=read_given_deck(path))


def pv_speed(inputs: list[Input], chosen: float | None) -> float:
    """The P–V diagram's speed: the one chosen, which every report must
    hold; else the first input's peak, or, when a report lacks it, the speed
    all reports hold nearest to it (the slower of two as near)."""
    reports = [i for i in inputs if i.is_report]
    if chosen is not None:
        for i in reports:
            assert i.run is not None
            if chosen not in set(i.run.speeds.tolist()):
                raise UsageError(
                    f"{PROG} compare: --speed {speed_text(chosen)}: the report {i.label} has "
                    f"{speeds_text(i.run.speeds)}, in whole hertz"
                )
        return chosen
    first = inputs[0].run
    assert first is not None
    target = float(first.peak["speed_hz"])
    common: set[float] | None = None
    for i in reports:
        assert i.run is not None
        speeds = set(i.run.speeds.tolist())
        common = speeds if common is None else common & speeds
    if common is None or target in common:
        return target
    if not common:
        raise CommandFailed("the reports share no speed for the P-V diagram")
    return min(common, key=lambda s: (abs(s - target), s))


def _extreme_text(extreme: Extreme, text: str) -> tuple[str, str]:
    if not extreme.known:
        return "unknown", ""
    bound = "≥ " if extreme.certainty != EXACT else ""
    return f"{bound}{text}", speed_text(extreme.speed_hz)


def _efficiency_at_peak(run: Run) -> str:
    """The thermal efficiency at the speed of the peak indicated power (of a
    lower bound: at the speed of the largest power printed)."""
    if not run.peak_power.known:
        return "unknown"
    efficiency = float(run.peak["efficiency_pct"])
    return f"{efficiency:.2f} %" if math.isfinite(efficiency) else "unknown"


def comparison_table(inputs: list[Input]) -> str:
    """Peak indicated power and its speed, the thermal efficiency there, and
    gas mass of each input, in aligned columns, and what indicated power is."""
    runs = [i.run for i in inputs]
    assert all(r is not None for r in runs)
    mass_unit, mass_factor = display_unit([r.engine.gas_mass_kg for r in runs], MASS_UNITS)  # type: ignore[union-attr]
    rows = []
    for i in inputs:
        run = i.run
        assert run is not None
        peak = run.peak_power
        power, power_at = _extreme_text(peak, f"{fixed_text(peak.value)} W")
        rows.append([i.label, power, power_at, _efficiency_at_peak(run), fixed_text(run.engine.gas_mass_kg * mass_factor, 4)])
    heads = ["input", f"peak {INDICATED_POWER}", "at (Hz)", "efficiency at peak", f"gas mass ({mass_unit})"]
    widths = [max(len(head), *(len(row[n]) for row in rows)) for n, head in enumerate(heads)]
    lines = ["  ".join(h.ljust(w) if n == 0 else h.rjust(w) for n, (h, w) in enumerate(zip(heads, widths)))]
    for row in rows:
        lines.append("  ".join(c.ljust(w) if n == 0 else c.rjust(w) for n, (c, w) in enumerate(zip(row, widths))))
    lines.append(f"{INDICATED_POWER}: {INDICATED_POWER_MEANING}")
    # The footnote explains "≥", which only a lower bound is printed with (an unknown value reads "unknown").
    if any(i.run.peak_power.certainty == LOWER_BOUND for i in inputs):  # type: ignore[union-attr]
        lines.append("≥: at least this; values of the report too wide for their field may be larger")
    return "\n".join(lines)


def _value_text(value: float | int, unknown: bool = False) -> str:
    return "unknown (too wide for the report's field)" if unknown else deck_value_text(value)


def _unknown_values(i: Input) -> set[str]:
    """The deck values a report's echo printed as asterisks."""
    return {o.column for o in i.run.overflowed if o.part == "deck"} if i.is_report and i.run else set()


def differences(inputs: list[Input]) -> list[str]:
    """For each input after the first, the deck values in which it differs
    from the first: ``name (unit): first -> this``. Against a report, reals
    count as the same when they agree to the 9 decimals its echo prints."""
    decks = [i.deck if i.deck is not None else i.run.deck for i in inputs]  # type: ignore[union-attr]
    first = decks[0]
    lines = []
    first_unknown = _unknown_values(inputs[0])
    for i, deck in zip(inputs[1:], decks[1:]):
        # A report echoes its deck's reals with 9 decimals: against a report,
        # values are the same when they print the same.
        printed = inputs[0].is_report or i.is_report
        unknown = _unknown_values(i)
        changed = differing_values(
            first, deck, decimals=ECHO_DECIMALS if printed else None, unknown=(first_unknown, unknown)
        )
        if not changed:
            lines.append(f"{i.label}: the same deck values as {inputs[0].label}")
            continue
        lines.append(f"{i.label} differs from {inputs[0].label} in {count_text(len(changed), 'deck value')}:")
        for n in changed:
            was, now = _value_text(first[n], n in first_unknown), _value_text(deck[n], n in unknown)
            lines.append(f"  {n} ({Deck.units[n]}): {was} -> {now}")
    return lines


def compare_command(args: argparse.Namespace) -> int:
    from ..figures import engine as plots
    from ..model.simulation import simulate

    if len(args.inputs) < 2:
        raise UsageError(f"{PROG} compare: give at least two decks or reports to compare")
    chosen = checked_speeds("compare", [args.speed] if args.speed is not None else None)
    paths = [Path(p) for p in args.inputs]
    folder = Path(args.out) if args.out else DEFAULT_FOLDER
    inputs = [_read(path, label) for path, label in zip(paths, input_labels(paths))]
    # Reports first: a --speed a report lacks is refused before any deck is simulated.
    if chosen is not None:
        pv_speed(inputs, chosen[0])
    prepare_folder(folder)
    outputs = [folder / f"{name}.{args.format}" for name in FIGURES]
    runs = [deck_run(i.deck, i.path) if i.deck is not None else report_origin(i.path) for i in inputs]
    origin = comparison_run(runs, paths, chosen[0] if chosen else None)
    origin = invoked(origin, "compare", paths, speed=chosen, format=args.format)
    check_folder_outputs("compare", folder, outputs, [("the input", path) for path in paths], origin)
    for i in inputs:
        if i.deck is not None:
            i.run = simulate_deck(i.deck, args.threads)
    speed = pv_speed(inputs, chosen[0] if chosen else None)
    pv_runs = {}
    for i in inputs:
        assert i.run is not None
        run = i.run
        if speed not in set(run.speeds.tolist()) and i.deck is not None:
            run = simulate(i.deck, threads=args.threads, speeds=[speed])
        pv_runs[i.label] = run

    runs = {i.label: i.run for i in inputs}
    figures = [
        ("performance", plots.performance(runs)),
        ("pv-diagram", plots.pv_diagram(pv_runs, speed)),
        ("energy-balance", plots.energy_balance(runs)),
    ]
    written = record_outputs("compare", folder, origin, save_figures(figures, folder, args.format))

    print(comparison_table(inputs))
    for i in inputs:
        assert i.run is not None
        note = i.run.outside_model_note()
        if note is not None:
            print(f"Note: {i.label}: {note}")
    print()
    for line in differences(inputs):
        print(line)
    print()
    print(f"Figures side by side, the P-V diagram at {speed_text(speed)} Hz.")
    print(written_line(folder, written))
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("inputs", nargs="+", metavar="DECK_OR_RESULTS", help="two or more decks or results reports")
    parser.add_argument(
        "--out", metavar="FOLDER", help=f"folder for the figures (created when missing; default: ./{DEFAULT_FOLDER})"
    )
    parser.add_argument(
        "--speed",
        type=speed_argument,
        metavar="HZ",
        help="the speed of the P-V diagram (default: the first input's peak). Every report must hold it; "
        "a deck whose sweep lacks it is simulated at that speed alone for the diagram",
    )
    parser.add_argument("--format", choices=FIGURE_FORMATS, default="png", help="file format (default: png)")
    parser.add_argument("--threads", type=positive_int, metavar="N", help="when simulating decks: speeds at once")


COMMAND = Command(
    name="compare",
    help="compare decks and reports: figures side by side and a table",
    description="Draws the performance, P-V and energy-balance figures of two or more designs side by "
    "side, each in its own colour, and prints for each its peak indicated power (the model's, without "
    "mechanical or heat-transfer losses), the thermal efficiency at that peak, its gas mass and the deck "
    "values in which it differs from the first. "
    "Decks are simulated (their whole sweep); reports are read. Labels are the file names, with their "
    "folders in front where two have the same name. A folder that holds another comparison's figures (see "
    "stirling-outputs.json there) is refused.",
    add_arguments=add_arguments,
    run=compare_command,
)
