"""``stirling run``: simulate a deck and write its results report."""

from __future__ import annotations

import argparse
from pathlib import Path

from ..deck import Deck, DeckError
from ..run import Run
from ..folders import default_run_folder
from .common import PROG, Command, CommandFailed, UsageError, check_outputs, is_report, positive_int, prepare_folder
from .common import simulate_deck


def _read_deck(path: Path) -> Deck:
    try:
        return Deck.read(path)
    except DeckError as error:
        raise CommandFailed(f"{error}") from None


def _describe_peak(run: Run) -> str:
    peak = run.peak
    count = len(run.speed_table)
    return f"{count} speed{'s' if count != 1 else ''}; peak power {peak['power_w']:,.1f} W at {peak['speed_hz']:g} Hz"


def run_command(args: argparse.Namespace) -> int:
    deck_path = Path(args.deck)
    if is_report(deck_path):
        raise UsageError(
            f"{PROG} run: {deck_path} is a results report, not a deck; draw its figures with "
            f"'{PROG} plot {deck_path}' or write its tables with '{PROG} export {deck_path}'"
        )
    deck = _read_deck(deck_path)
    folder = prepare_folder(Path(args.out) if args.out else default_run_folder(deck_path))
    report = folder / "results"
    check_outputs("run", [report], {"the deck": deck_path})
    run = simulate_deck(deck, args.threads)
    try:
        run.write_results(report)
    except OSError as error:
        raise CommandFailed(f"cannot write the report {report}: {error.strerror or error}") from None
    print(f"Report written to {report} ({_describe_peak(run)})")
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("deck", help="the engine deck file (any name, any folder)")
    parser.add_argument("--out", metavar="FOLDER", help="folder for the report (created when missing)")
    parser.add_argument(
        "--threads", type=positive_int, metavar="N", help="speeds simulated at once (default: every CPU)"
    )


COMMAND = Command(
    name="run",
    help="simulate a deck and write its results report",
    description="Simulates the deck at 1, 2, 3, ... Hz, as stirling-sim does, and writes the report "
    "'results' (the same bytes as stirling-sim's). By default the report goes into a folder beside "
    "the deck named after it: engines/helium.deck -> engines/helium/results.",
    add_arguments=add_arguments,
    run=run_command,
)
