"""``stirling deck``: a deck's values by name, and variants of a deck made
from the shell.

``stirling deck show DECK`` lists the 24 values with their names, units and
fields; ``stirling deck set DECK NAME=VALUE ... --out NEW.deck`` writes a
copy with some values changed, checked as ``Deck.replace`` checks them and
written by ``Deck.write`` (every real with the shortest digits that read
back to the same double), never over its input.
"""

from __future__ import annotations

import argparse
import math
import os
import secrets
import warnings
from pathlib import Path

from ..files.deck import COUNT_LIMIT, COUNT_NAMES, FIELDS, NAMES, Deck, DeckError
from ..files.deck_values import NUMBER, WHOLE, DeckWarning, domain_fault, nearest_name, remarks
from ..files.results_reader import looks_like_report
from ..files.whole_files import NotARegularFile, same_bytes
from ..text import count_text, deck_value_text
from .common import PROG, Command, CommandFailed, UsageError, check_outputs, prepare_folder, read_deck, written_line

# A whole number with more digits than this is beyond every count and every
# double: refused by its length, never turned into an int.
LONGEST_WHOLE = 400


# -- show -----------------------------------------------------------------------


def show_lines(deck: Deck) -> list[str]:
    """One line per value: its pair in the file, name, value, unit and field."""
    heads = ("pair", "name", "value", "unit", "field")
    rows = [
        (str(n), f.name, deck_value_text(deck[f.name]), f.unit, "count" if f.is_count else "real")
        for n, f in enumerate(FIELDS, start=1)
    ]
    widths = [max(len(head), *(len(row[i]) for row in rows)) for i, head in enumerate(heads)]

    def line(cells: tuple[str, ...]) -> str:
        first = cells[0].rjust(widths[0])
        return "  ".join([first, *(c.ljust(w) for c, w in zip(cells[1:], widths[1:]))]).rstrip()

    return [line(heads), *(line(row) for row in rows)]


def show_command(args: argparse.Namespace) -> int:
    path = Path(args.deck)
    report = looks_like_report(path)
    deck = read_deck(path)
    if report:
        print(f"{path}: a results report; the deck it echoes, each real to 9 decimals:")
    else:
        print(f"{path}:")
    for line in show_lines(deck):
        print(line)
    print("Fields: a real is read from columns 1 to 21 of its line (F21.9), a count from columns 1 to 18 (I18).")
    return 0


# -- set ------------------------------------------------------------------------


def _unknown(name: str) -> UsageError:
    close = nearest_name(name)
    hint = f" (did you mean {close}?)" if close else ""
    return UsageError(
        f"{PROG} deck set: {name!r} is not a deck value{hint}; '{PROG} deck show DECK' lists the 24 names"
    )


def _typed(name: str, text: str) -> str:
    """NAME=VALUE as a message quotes it: a long value by its length."""
    return f"{name}={text}" if len(text) <= 40 else f"{name}=<{len(text):,} characters>"


def parse_value(name: str, text: str) -> float | int:
    """A value from the command line: a whole number for a count, any
    finite number for a real, in ASCII digits (no 1_000, no digits of other
    scripts, no deck-field spellings, no implied decimals: 900 is 900);
    UsageError naming the value otherwise."""
    if WHOLE.fullmatch(text) and len(text.lstrip("+-")) > LONGEST_WHOLE:
        digits = len(text.lstrip("+-"))
        within = f"a count within ±{COUNT_LIMIT}" if name in COUNT_NAMES else "a number within the range of a double"
        raise UsageError(f"{PROG} deck set: {_typed(name, text)}: {name} takes {within}, not a whole number of {digits:,} digits")
    if name in COUNT_NAMES and WHOLE.fullmatch(text):
        return int(text)
    if not NUMBER.fullmatch(text):
        kind = "a whole number" if name in COUNT_NAMES else "a number such as 900, 900.0 or 4.13e6"
        raise UsageError(f"{PROG} deck set: {_typed(name, text)}: {name} takes {kind}")
    value = float(text)
    if not math.isfinite(value):
        raise UsageError(f"{PROG} deck set: {_typed(name, text)}: beyond the range of a double")
    return value


def parse_changes(assignments: list[str]) -> dict[str, float | int]:
    """The NAME=VALUE arguments as values by name; UsageError for one that is
    not NAME=VALUE, an unknown name, a name given twice or a wrong value."""
    changes: dict[str, float | int] = {}
    for assignment in assignments:
        name, equals, text = assignment.partition("=")
        text = text.strip()
        if not equals or not name or not text:
            raise UsageError(f"{PROG} deck set: {assignment!r}: expected NAME=VALUE, such as heater_temp=900")
        if name not in NAMES:
            raise _unknown(name)
        if name in changes:
            raise UsageError(f"{PROG} deck set: {name} is given twice")
        changes[name] = parse_value(name, text)
    return changes


def _write_new(deck: Deck, out: Path) -> None:
    """Writes the deck to ``out`` whole (through a file of a name no other
    has, renamed into place); an ``out`` that holds another deck or any
    other file is refused, while the same bytes again are fine."""
    partial = out.with_name(f".{out.name}.{secrets.token_hex(8)}.partial")
    try:
        deck.write(partial)
    except DeckError as error:
        if error.record is None and "cannot be written exactly" in error.reason:
            raise UsageError(f"{PROG} deck set: {error.reason}") from None
        raise CommandFailed(f"cannot write {out}: {error.reason.removeprefix('cannot be written: ')}") from None
    try:
        if os.path.lexists(out):
            # Only as much of the existing file as tells it apart is read.
            try:
                same = same_bytes(out, partial.read_bytes())
            except NotARegularFile as error:
                raise CommandFailed(f"cannot write {out}: {error.strerror}") from None
            except OSError:
                same = False
            if not same:
                raise UsageError(
                    f"{PROG} deck set: {out} already exists and holds something else; choose another --out, "
                    "or remove it"
                )
        os.replace(partial, out)
    except OSError as error:
        raise CommandFailed(f"cannot write {out}: {error.strerror or error}") from None
    finally:
        if os.path.lexists(partial):
            partial.unlink()


def set_command(args: argparse.Namespace) -> int:
    path, out = Path(args.deck), Path(args.out)
    changes = parse_changes(args.assignments)
    if looks_like_report(path):
        raise UsageError(
            f"{PROG} deck set: {path} is a results report, not a deck; its echo of the deck is rounded to "
            "9 decimals: start from the deck file"
        )
    deck = read_deck(path)
    try:
        variant = deck.replace(**changes)
    except ValueError as error:
        raise UsageError(f"{PROG} deck set: {error}") from None
    for name in changes:
        fault = domain_fault(name, variant[name])
        if fault is not None:
            raise UsageError(f"{PROG} deck set: {fault}")
    prepare_folder(out.parent, staged=False)  # one file, written whole on its own
    check_outputs("deck set", [out], {"the deck": path})
    _write_new(variant, out)
    print(f"{out}: {path} with {count_text(len(changes), 'value')} set:")
    for name, value in changes.items():
        was = deck[name]
        now = (
            f"{deck_value_text(was)} -> {deck_value_text(variant[name])}"
            if was != variant[name]
            else f"{deck_value_text(was)} (as it was)"
        )
        print(f"  {name} ({Deck.units[name]}): {now}")
    print(written_line(out.parent, [out]))
    # What the new file holds that is likely a mistake, and the deck did not say already.
    said = set(remarks(deck.as_dict()))
    for line in remarks(variant.as_dict()):
        if line not in said:
            warnings.warn(DeckWarning(f"{out}: {line}"), stacklevel=1)
    return 0


# -- the command ------------------------------------------------------------------


def deck_command(args: argparse.Namespace) -> int:
    return int(args.deck_action(args))


def add_arguments(parser: argparse.ArgumentParser) -> None:
    actions = parser.add_subparsers(dest="action", metavar="ACTION", parser_class=type(parser))
    actions.required = True
    show = actions.add_parser(
        "show",
        help="list a deck's values by name, with their units and fields",
        description="Lists the 24 values of a deck (or of a results report's echo of its deck) in file "
        "order: the pair of lines each takes in the file, its name, its value, its unit and its field.",
    )
    show.add_argument("deck", metavar="DECK", help="an engine deck file")
    show.set_defaults(deck_action=show_command)
    change = actions.add_parser(
        "set",
        help="write a copy of a deck with some values changed",
        description="Writes a copy of DECK with the values named changed, its labels kept, into a new file: "
        "heater_temp=900 phase_angle=100 heater_tube_count=48. A value is a plain number (900 is 900 here; "
        "in the deck file it is written with a point); a count takes a whole number. The checks are those "
        "of Deck.replace; every real is written with the shortest digits that read back to the same "
        "double. The deck is never changed, and an --out that exists is replaced only by the same bytes.",
    )
    change.add_argument("deck", metavar="DECK", help="the engine deck to start from")
    change.add_argument("assignments", nargs="+", metavar="NAME=VALUE", help="a value to change, by name")
    change.add_argument("--out", metavar="NEW.deck", required=True, help="the new deck file")
    change.set_defaults(deck_action=set_command)


COMMAND = Command(
    name="deck",
    help="show a deck's values by name, or write a variant with some changed",
    description="'stirling deck show DECK' lists a deck's values by name, with units and fields; "
    "'stirling deck set DECK NAME=VALUE ... --out NEW.deck' writes a copy with those values changed.",
    add_arguments=add_arguments,
    run=deck_command,
)
