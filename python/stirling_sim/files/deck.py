"""Engine decks: the 24 labelled values of an engine description.

A deck holds its values in the deck file's own units (cm³, cm², cm,
degrees, K, Pa, ...), exactly as the program reads them, and one free-text
label per value. Files are read and written with the program's own field
rules, through the compiled core, so a deck written here reads back to the
same doubles, bit for bit.

Labels are bytes to the program: it keeps the first 100 bytes of each label
line as they are. Here they are text decoded as UTF-8 with
``surrogateescape``: UTF-8 labels read as what they say, and any other byte
(latin-1, a multi-byte character cut at byte 100, ...) becomes a lone
surrogate that encodes back to the same byte, so labels keep their bytes
through every read and write.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import os
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import AbstractSet, Any, ClassVar, Iterator, Mapping, Union

from .. import _core
from . import deck_values
from .deck_values import DeckValue, DeckWarning, ImpliedDecimals
from .toml_numbers import shown
from .whole_files import write_whole

LABEL_LENGTH = 100  # bytes the program keeps of a label line
COUNT_LIMIT = deck_values.COUNT_LIMIT  # the largest count magnitude the reader takes
LABEL_ENCODING = "utf-8"  # with errors="surrogateescape": every byte survives

# A file name as text (surrogate escapes allowed) or as bytes.
AnyPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def decode_label(raw: bytes) -> str:
    """A label's bytes as text, without the trailing blanks that pad it to 100 bytes."""
    return raw.decode(LABEL_ENCODING, "surrogateescape").rstrip(" ")


def encode_label(label: str) -> bytes:
    """A label's bytes, as the program keeps them: padded with blanks to 100 bytes."""
    return label.encode(LABEL_ENCODING, "surrogateescape").ljust(LABEL_LENGTH)


def display_text(text: str) -> str:
    """Text for titles and messages: bytes that are not UTF-8 shown as U+FFFD."""
    return text.encode(LABEL_ENCODING, "surrogateescape").decode(LABEL_ENCODING, "replace")


class DeckError(ValueError):
    """A deck file the program refuses, or a value that cannot be written exactly.

    ``path`` is the deck file, ``record`` the 1-based line the reader was
    taking (0 when the file could not be opened, None when writing),
    ``name`` the deck value of that line (None for a label line or none),
    and ``reason`` what is wrong, in words: a value line that is not a
    number names the value and shows its text ("record 30 (heater_temp):
    '7OO.0' is not a number"), a short file says that a deck has 48
    records.
    """

    def __init__(self, path: AnyPath, record: int | None, reason: str, name: str | None = None) -> None:
        self.path = os.fsdecode(path)
        self.record = record
        self.reason = reason
        self.name = name
        where = [self.path]
        if record:
            where.append(self.where)
        super().__init__(": ".join([*where, reason]))

    @property
    def where(self) -> str:
        """The record, and the value it holds: "record 30 (heater_temp)"."""
        return f"record {self.record}" + (f" ({self.name})" if self.name else "")


# One value of the deck (its name, unit in the file, description, words,
# page group, ...): a row of the one table of deck values.
DeckField = DeckValue

# The fields in file order: the table of deck values itself.
FIELDS: tuple[DeckValue, ...] = deck_values.DECK_VALUES

NAMES: tuple[str, ...] = tuple(f.name for f in FIELDS)
COUNT_NAMES: frozenset[str] = frozenset(f.name for f in FIELDS if f.is_count)
UNITS: Mapping[str, str] = {f.name: f.unit for f in FIELDS}
DEFAULT_LABELS: tuple[str, ...] = tuple(f.description for f in FIELDS)

if NAMES != tuple(_core.deck_names) or tuple(n in COUNT_NAMES for n in NAMES) != tuple(_core.deck_is_count):
    raise ImportError("stirling_sim: the package's deck fields do not match its compiled core")


def check_count(name: str, value: Any) -> int:
    """A tube count as the reader can hold it: a whole number within ±2147483647."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} is a count: a whole number, not {value!r}")
    if isinstance(value, numbers.Integral):
        whole = int(value)
    else:
        number = float(value)
        if not number.is_integer():
            raise ValueError(f"{name} is a count: a whole number, not {value!r}")
        whole = int(number)
    if abs(whole) > COUNT_LIMIT:
        raise ValueError(f"{name} is a count within ±{COUNT_LIMIT}, not {shown(value)}")
    return whole


def check_real(name: str, value: Any) -> float:
    """A real deck value as a float (a number beyond the doubles raises ValueError too)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} takes a number, not {value!r}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{name} takes a number within the range of a double, not {shown(value)}") from None


def _check_label(index: int, label: Any) -> str:
    if not isinstance(label, str):
        raise ValueError(f"label {index + 1} must be a string, not {label!r}")
    if "\n" in label:
        raise ValueError(f"label {index + 1} must be a single line")
    try:
        size = len(label.encode(LABEL_ENCODING, "surrogateescape"))
    except UnicodeEncodeError:
        raise ValueError(f"label {index + 1} holds characters a deck file cannot carry") from None
    if size > LABEL_LENGTH:
        raise ValueError(f"label {index + 1} is {size} bytes in UTF-8; a deck keeps {LABEL_LENGTH}")
    return label.rstrip(" ")


@dataclass(frozen=True)
class FilePath:
    """A path as the compiled core takes it: bytes, as the system has them.

    Any path (text, possibly with surrogate escapes from the command line,
    or bytes) works; ``shown`` is the path as text for messages.
    """

    raw: bytes

    @classmethod
    def of(cls, path: AnyPath) -> FilePath:
        """The path as bytes; a NUL byte in it raises ValueError, as Python's own ``open`` does."""
        raw = os.fsencode(path)
        if b"\0" in raw:
            raise ValueError(f"{os.fsdecode(raw)!r}: embedded null byte")
        return cls(raw)

    @property
    def folder(self) -> bytes:
        return os.path.split(self.raw)[0]

    @property
    def name(self) -> bytes:
        return os.path.split(self.raw)[1]

    @property
    def shown(self) -> str:
        return os.fsdecode(self.raw)

    def is_folder(self) -> bool:
        return os.path.isdir(self.raw)


@dataclass(frozen=True)
class Deck:
    """An engine deck: 24 values by name in the deck's own units, and 24 labels.

    Values are read with ``Deck.read``, changed with ``replace`` and written
    with ``write``; ``deck["heater_temp"]`` and ``deck.heater_temp`` both
    give a value. Labels are kept without trailing blanks (the program pads
    them to 100 bytes), as UTF-8 text with ``surrogateescape`` (see the
    module's notes); a label of more than 100 bytes is refused. ``name``
    (a str) names the deck in figure titles.
    """

    exp_swept_volume: float
    comp_swept_volume: float
    exp_clearance_volume: float
    comp_clearance_volume: float
    phase_angle: float
    regen_void_volume: float
    heater_tube_area: float
    cooler_tube_area: float
    heater_tube_perimeter: float
    cooler_tube_perimeter: float
    heater_tube_length: float
    cooler_tube_length: float
    heater_tube_count: int
    cooler_tube_count: int
    heater_temp: float
    cooler_temp: float
    mean_pressure: float
    gas_constant: float
    gas_cp: float
    gas_cv: float
    gas_viscosity: float
    regen_hot_drop: float
    regen_cold_rise: float
    mass_factor: float
    labels: tuple[str, ...] = field(default=DEFAULT_LABELS)
    name: str = field(default="deck", compare=False)
    # The reals its file wrote without a decimal point (``Deck.read``); a
    # value changed by ``replace`` is no longer one of them.
    implied_decimals: tuple[ImpliedDecimals, ...] = field(default=(), compare=False, repr=False)

    names: ClassVar[tuple[str, ...]] = NAMES
    units: ClassVar[Mapping[str, str]] = UNITS
    fields: ClassVar[tuple[DeckValue, ...]] = FIELDS

    def __post_init__(self) -> None:
        if not isinstance(self.name, str):
            raise ValueError(f"a deck's name must be a str, not {self.name!r}")
        for n in NAMES:
            value = getattr(self, n)
            checked = check_count(n, value) if n in COUNT_NAMES else check_real(n, value)
            object.__setattr__(self, n, checked)
        labels = tuple(self.labels)
        if len(labels) != len(NAMES):
            raise ValueError(f"a deck has {len(NAMES)} labels, not {len(labels)}")
        object.__setattr__(self, "labels", tuple(_check_label(i, s) for i, s in enumerate(labels)))
        object.__setattr__(self, "implied_decimals", tuple(self.implied_decimals))

    # -- values by name ---------------------------------------------------

    def __getitem__(self, name: str) -> float | int:
        if name not in UNITS:
            raise KeyError(name)
        return getattr(self, name)

    def __iter__(self) -> Iterator[str]:
        return iter(NAMES)

    def keys(self) -> tuple[str, ...]:
        """The 24 names, in file order (so ``dict(deck)`` works)."""
        return NAMES

    def as_dict(self) -> dict[str, float | int]:
        """The 24 values by name, in file order."""
        return {n: getattr(self, n) for n in NAMES}

    def replace(self, **changes: Any) -> Deck:
        """A copy with some values changed (or ``labels``/``name``).

        An unknown name, a value that is not a number (or beyond the range
        of a double), a count that is not a whole number within 32 bits
        (numpy integers are whole numbers), a label that is not a line of at
        most 100 bytes, or a name that is not a str raises ValueError.
        """
        unknown = sorted(set(changes) - set(NAMES) - {"labels", "name"})
        if unknown:
            close = deck_values.nearest_name(unknown[0])
            hint = f" (did you mean {close}?)" if close else ""
            raise ValueError(f"unknown deck value {unknown[0]!r}{hint}; the names are {', '.join(NAMES)}")
        kept = tuple(i for i in self.implied_decimals if i.name not in changes)
        return dataclasses.replace(self, **changes, implied_decimals=kept)

    def remarks(self) -> list[str]:
        """One line for each value that is likely a mistake: a real its file
        wrote without a decimal point (read with nine implied decimals), a
        value outside the domain of the model's formulas or outside the
        range of a real engine, and a heater not hotter than the cooler.
        The deck runs all the same; ``Deck.read`` warns of each line."""
        return deck_values.remarks(self.as_dict(), self.implied_decimals)

    # -- files ------------------------------------------------------------

    def label_bytes(self) -> tuple[bytes, ...]:
        """The 24 labels as the program keeps them: 100 bytes each, padded with blanks."""
        return tuple(encode_label(label) for label in self.labels)

    @classmethod
    def read(cls, path: AnyPath) -> Deck:
        """Reads a deck file with the program's field rules.

        ``path`` may be text or bytes (a file name need not be UTF-8). A
        file the program would refuse, a missing file or a folder raises
        DeckError with the reason and the record (line) number (0 when the
        file could not be opened).

        A deck the program takes is returned whatever its values; each value
        that is likely a mistake (see ``remarks``) is said in one
        ``DeckWarning``, its message naming the file.
        """
        try:
            file = FilePath.of(path)
        except ValueError as error:
            raise DeckError(path, 0, str(error)) from None
        if file.is_folder():
            raise DeckError(file.shown, 0, "is a folder, not a deck file")
        try:
            values, labels = _core.read_deck(file.folder, file.name)
        except _core.DeckReadError as error:
            reason, record = error.args
            raise DeckError(file.shown, record, *_read_fault(file.raw, record, reason)) from None
        except OSError as error:  # the folder itself cannot be opened
            raise DeckError(file.shown, 0, error.strerror or str(error)) from None
        p = Path(file.shown)
        implied = deck_values.implied_decimals(file.raw, values, _core.spell_real)
        deck = cls(
            *values,
            labels=tuple(decode_label(label) for label in labels),
            name=display_text(p.stem or p.name),
            implied_decimals=implied,
        )
        for line in deck.remarks():
            warnings.warn(DeckWarning(f"{file.shown}: {line}"), stacklevel=2)
        return deck

    def lines(self) -> list[str]:
        """The 48 lines of the deck file, without line ends.

        Every real is spelled with a decimal point and the shortest digits
        that read back to the same double; a value that cannot be spelled
        exactly in its 21 columns raises DeckError.
        """
        out: list[str] = []
        for n, label in zip(NAMES, self.labels):
            out.append(_label_line(label))
            value = getattr(self, n)
            if n in COUNT_NAMES:
                out.append(_core.spell_count(value))
                continue
            spelled = _core.spell_real(value)
            if spelled is None:
                raise DeckError(self.name, None, f"{n} = {value!r} cannot be written exactly in a 21-column field")
            out.append(spelled)
        return out

    def write(self, path: AnyPath) -> None:
        """Writes the deck file: 48 lines the program reads back to the same values and label bytes.

        The file is written whole under a temporary name beside ``path`` and
        renamed into place: a failure leaves an earlier file as it was."""
        data = ("\n".join(self.lines()) + "\n").encode(LABEL_ENCODING, "surrogateescape")

        def put(partial: str) -> None:
            with open(partial, "wb") as file:
                file.write(data)

        try:
            write_whole(path, put)
        except OSError as error:
            raise DeckError(path, None, f"cannot be written: {error.strerror or error}") from None

    def to_series(self) -> Any:
        """The values as a pandas Series indexed by name."""
        import pandas as pd

        return pd.Series(self.as_dict(), name=self.name, dtype=object)


# The program's words for a field it cannot read, and what they say of the field's text.
_FIELD_FAULTS = {
    "Bad value during floating point read": "is not a number",
    "Bad value during integer read": "is not a whole number, as a count is",
    "Value overflowed during integer read": f"is beyond what a count holds (±{COUNT_LIMIT})",
}


def _read_fault(path: bytes, record: int, reason: str) -> tuple[str, str | None]:
    """The reason a deck file was refused at ``record``, in words, and the
    deck value of that record: a field that is not a number with its text,
    a file that ends early with the count a deck has. The program's own
    words otherwise."""
    if reason == "End of file" and record >= 1:
        got = "is empty" if record == 1 else f"ends after {record - 1} records"
        return (
            f"the file {got}; a deck has {deck_values.RECORDS} records, a label line and a value line for "
            f"each of its {len(NAMES)} values",
            None,
        )
    if reason not in _FIELD_FAULTS or record % 2 or not 2 <= record <= deck_values.RECORDS:
        return reason, None
    index = record // 2 - 1
    name = NAMES[index]
    try:
        fields = deck_values.value_fields(path)
    except OSError:
        return reason, name
    if index >= len(fields):
        return reason, name
    width = _core.deck_count_width if name in COUNT_NAMES else deck_values.REAL_WIDTH
    text = fields[index][:width].decode(LABEL_ENCODING, "surrogateescape").strip(" ")
    return f"{text!r} {_FIELD_FAULTS[reason]}", name


def _same_value(a: float | int, b: float | int, decimals: int | None) -> bool:
    if decimals is not None and isinstance(a, float) and isinstance(b, float):
        a, b = float(f"{a:.{decimals}f}"), float(f"{b:.{decimals}f}")
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def differing_values(
    first: Deck | Mapping[str, float | int],
    other: Deck | Mapping[str, float | int],
    *,
    decimals: int | None = None,
    unknown: tuple[AbstractSet[str], AbstractSet[str]] = (frozenset(), frozenset()),
) -> list[str]:
    """The names of the deck values in which ``other`` differs from
    ``first``, in file order; two NaNs are the same value.

    With ``decimals``, two reals are the same when they print the same to
    that many decimals (as a results report's echo of its deck prints them,
    with 9). ``unknown`` names, of ``first`` and of ``other``, the values
    that are not known (a report's echo printed asterisks): two unknown
    values are the same, an unknown and a known one differ."""
    unknown_first, unknown_other = unknown
    return [
        n
        for n in NAMES
        if (n in unknown_first) != (n in unknown_other)
        or not (n in unknown_other or _same_value(first[n], other[n], decimals))
    ]


def _label_line(label: str) -> str:
    # The reader drops one CR before the line end; a label ending in CR
    # keeps it by being padded to its full 100 bytes and one blank beyond.
    if label.endswith("\r"):
        size = len(label.encode(LABEL_ENCODING, "surrogateescape"))
        return label + " " * (LABEL_LENGTH - size) + (" " if size >= LABEL_LENGTH else "")
    return label
