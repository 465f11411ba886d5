"""``stirling run``: simulate a deck and write its results report, or, with
``--speed``, simulate only those speeds and write their tables. Either way
it says what the model's power is (indicated power, without mechanical or
heat-transfer losses) and where brake power comes from."""

from __future__ import annotations

import argparse
from pathlib import Path

from ..model.extremes import EXACT
from ..files.folders import default_run_folder, default_speeds_folder
from ..files.results_reader import looks_like_report
from ..model.run import CSV_FILES, Run
from ..text import BRAKE_POWER_SOURCE, INDICATED_POWER, INDICATED_POWER_MEANING, count_text, speed_text
from .common import (
    PROG,
    Command,
    CommandFailed,
    UsageError,
    check_folder_outputs,
    positive_int,
    prepare_folder,
    read_deck,
    record_outputs,
    simulate_deck,
    write_tables,
    written_line,
)
from .outputs import deck_run, invoked
from .speeds import add_speed_argument, checked_speeds, speed_table_text


def describe_peak(run: Run) -> str:
    """The speeds of a run and its peak indicated power, as sure as the peak is."""
    peak = run.peak_power
    speeds = count_text(len(run.speed_table), "speed")
    if not peak.known:
        return f"{speeds}; no speed has an {INDICATED_POWER} that is a number, so no peak"
    at = f"{peak.value:,.1f} W at {speed_text(peak.speed_hz)} Hz"
    if peak.certainty != EXACT:
        return f"{speeds}; peak {INDICATED_POWER} unknown, at least {at} (powers at other speeds are unknown)"
    return f"{speeds}; peak {INDICATED_POWER} {at}"


def _say_what_the_power_is() -> None:
    """What the printed power is, and where power at the shaft comes from."""
    print(f"  {INDICATED_POWER}: {INDICATED_POWER_MEANING}")
    print(f"  {BRAKE_POWER_SOURCE}")


def _say_outside_model(run: Run) -> None:
    """The printout's line when it shows an efficiency above 100 % or a negative peak power."""
    note = run.outside_model_note()
    if note is not None:
        print(f"Note: {note}")


def _run_chosen_speeds(args: argparse.Namespace, deck_path: Path, speeds: list[float]) -> int:
    deck = read_deck(deck_path)
    origin = invoked(deck_run(deck, deck_path, speeds), "run", [deck_path], speed=sorted(speeds))
    # Chosen speeds have a folder of their own: their tables never take the
    # names of the tables of the sweep's report.
    folder = prepare_folder(Path(args.out) if args.out else default_speeds_folder(deck_path))
    check_folder_outputs("run", folder, [folder / name for name in CSV_FILES], {"the deck": deck_path}, origin)
    run = simulate_deck(deck, args.threads, speeds)
    written = record_outputs("run", folder, origin, write_tables(run, folder))
    count = len(run.speeds)
    alone = "each simulated alone" if count > 1 else "simulated alone"
    # The file's name as given (its bytes, UTF-8 or not), as the other lines print paths.
    name = deck_path.stem or deck_path.name
    print(f"{name} at {count_text(count, 'chosen speed')}, {alone} (not a sweep):")
    print(speed_table_text(run))
    _say_what_the_power_is()
    _say_outside_model(run)
    print(written_line(folder, written))
    return 0


def run_command(args: argparse.Namespace) -> int:
    speeds = checked_speeds("run", args.speed)
    deck_path = Path(args.deck)
    # A report, whole or damaged, is never run as a deck.
    if looks_like_report(deck_path):
        raise UsageError(
            f"{PROG} run: {deck_path} is a results report, not a deck; draw its figures with "
            f"'{PROG} plot {deck_path}' or write its tables with '{PROG} export {deck_path}'"
        )
    if speeds is not None:
        return _run_chosen_speeds(args, deck_path, speeds)
    deck = read_deck(deck_path)
    origin = invoked(deck_run(deck, deck_path), "run", [deck_path])
    folder = prepare_folder(Path(args.out) if args.out else default_run_folder(deck_path))
    report = folder / "results"
    check_folder_outputs("run", folder, [report], {"the deck": deck_path}, origin)
    run = simulate_deck(deck, args.threads)
    try:
        run.write_results(report)
    except OSError as error:
        raise CommandFailed(f"cannot write the report {report}: {error.strerror or error}") from None
    written = record_outputs("run", folder, origin, [report], reports=[report])
    print(f"{run.name}: {describe_peak(run)}")
    _say_what_the_power_is()
    _say_outside_model(run)
    print(written_line(folder, written))
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("deck", help="the engine deck file (any name, any folder)")
    parser.add_argument(
        "--out",
        metavar="FOLDER",
        help="folder for the report, or the tables of --speed (created when missing; default: beside the deck, "
        "named after it: DECK without its suffix for the report, with -speeds for chosen speeds)",
    )
    parser.add_argument(
        "--threads", type=positive_int, metavar="N", help="speeds simulated at once (default: every CPU)"
    )
    add_speed_argument(
        parser,
        "simulate only these speeds (above 0, at most 500 Hz, whole or not), each alone: print their speed "
        "table and write speed_table.csv, summaries.csv, cycles.csv and engine.csv instead of a report",
    )


COMMAND = Command(
    name="run",
    help="simulate a deck and write its results report",
    description="Simulates the deck at 1, 2, 3, ... Hz, as stirling-sim does, and writes the report "
    "'results' (the same bytes as stirling-sim's). By default the report goes into a folder beside "
    "the deck named after it: engines/helium.deck -> engines/helium/results. With --speed, only "
    "those speeds are simulated, each alone from its own start state (a whole speed gives the sweep's "
    "numbers exactly); their speed table is printed and their tables are written as CSV, without a "
    "report, into a folder of their own: engines/helium.deck -> engines/helium-speeds/. A folder records "
    "which run its files come from (stirling-outputs.json): a run never writes where another run's files "
    "are.",
    add_arguments=add_arguments,
    run=run_command,
)
