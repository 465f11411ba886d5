"""What the page sends in: a deck value typed into a field, a speed, an
uploaded deck file. Each is checked by the package itself (``Deck.replace``,
``Deck.read``, ``simulate``'s speed check), and a refusal comes back as a
named exception carrying the field or file and the package's own message.
"""

from __future__ import annotations

import math
import os
import re
import tempfile
import warnings
from typing import Callable, TypeVar

from ..text import speed_hz_from_text
from ..files.deck import COUNT_LIMIT, COUNT_NAMES, Deck, DeckError
from ..files.deck_values import NUMBER, WHOLE, DeckWarning, domain_fault, nearest_name
from ..model.losses import Losses, LossesError, read_losses
from ..model.simulation import check_speeds, speed_fault

__all__ = [
    "MAX_UPLOAD_BYTES",
    "EditRefused",
    "UploadRefused",
    "apply_edit",
    "checked_speed",
    "deck_bytes",
    "written_bytes",
    "read_uploaded_deck",
    "read_uploaded_losses",
]

# The largest deck file the page takes: a deck is 48 lines of at most a few
# hundred bytes; anything near this is something else.
MAX_UPLOAD_BYTES = 64 * 1024

T = TypeVar("T")


class EditRefused(ValueError):
    """A value the deck refuses: ``field`` is the deck value's name (or
    "speed"), ``text`` what was typed, and the message the package's reason."""

    def __init__(self, field: str, text: str, message: str) -> None:
        super().__init__(message)
        self.field = field
        self.text = text


class UploadRefused(ValueError):
    """An uploaded file that is no deck (or losses file), or too large to be
    one; ``file`` is its name on the user's machine."""

    def __init__(self, file: str, message: str) -> None:
        super().__init__(message)
        self.file = file


# A whole number typed with more digits than this is beyond every count and
# every double; it is refused by its length, never turned into an int.
LONGEST_WHOLE = 400


class TooLong(ValueError):
    """A whole number typed with more than LONGEST_WHOLE digits."""

    def __init__(self, digits: int) -> None:
        super().__init__(f"a whole number of {digits} digits")
        self.digits = digits


def typed_number(text: str) -> object:
    """What was typed, as a number where it reads as one by the command
    line's rule (ASCII digits, an optional sign, point and exponent; no
    1_000, no digits of other scripts): a whole number as an int (so a count
    keeps every digit), any other number as a float; otherwise the text
    itself, which the deck's check then names. A whole number of more than
    LONGEST_WHOLE digits raises TooLong."""
    stripped = text.strip()
    if WHOLE.fullmatch(stripped):
        digits = len(stripped.lstrip("+-"))
        if digits > LONGEST_WHOLE:
            raise TooLong(digits)
        return int(stripped)
    if NUMBER.fullmatch(stripped):
        return float(stripped)
    return text


def _too_long(name: str, error: TooLong) -> str:
    # As Deck.replace words a number beyond what the value can hold.
    if name in COUNT_NAMES:
        return f"{name} is a count within ±{COUNT_LIMIT}, not {error}"
    return f"{name} takes a number within the range of a double, not {error}"


def apply_edit(deck: Deck, name: str, text: str) -> Deck:
    """The deck with one value changed as typed, checked as ``Deck.replace``
    checks it and against the domain the model's formulas assume (a
    positive temperature, count, ...), and written as ``Deck.write`` would
    write it (so every deck the page holds can be downloaded). A refusal
    raises EditRefused."""
    if not isinstance(name, str) or name not in Deck.names:
        close = nearest_name(name) if isinstance(name, str) else None
        hint = f" (did you mean {close}?)" if close else ""
        raise EditRefused(str(name), str(text), f"unknown deck value {name!r}{hint}")
    if not isinstance(text, str):
        raise EditRefused(name, str(text), f"{name} takes a number typed as text, not {text!r}")
    try:
        value = typed_number(text)
    except TooLong as error:
        raise EditRefused(name, text, _too_long(name, error)) from None
    if isinstance(value, int) and name not in COUNT_NAMES:
        try:
            value = float(value)
        except OverflowError:
            pass  # Deck.replace names a number beyond the doubles
    try:
        changed = deck.replace(**{name: value})
        changed.lines()
    except DeckError as error:
        raise EditRefused(name, text, error.reason) from None
    except ValueError as error:
        raise EditRefused(name, text, str(error)) from None
    fault = domain_fault(name, changed[name])
    if fault is not None:
        raise EditRefused(name, text, fault)
    return changed


class TypedSpeed(float):
    """A speed in Hz that keeps its spelling, so that a refusal names it as typed ('2500rpm')."""

    speed_words: str

    def __new__(cls, hz: float, text: str) -> TypedSpeed:
        value = super().__new__(cls, hz)
        value.speed_words = text if text[-1:].isalpha() else f"{text} Hz"
        return value


def checked_speed(text: object) -> float:
    """A speed for one operating point, in Hz: typed as ``--speed`` takes it
    (41.67, 41.67 Hz, 2500rpm) or a number, checked as ``simulate`` checks it."""
    value = text
    if isinstance(text, str):
        try:
            typed_number(text)
        except TooLong as error:
            raise EditRefused("speed", str(text), f"{error} {speed_fault(math.inf)}") from None
        try:
            value = TypedSpeed(speed_hz_from_text(text), text.strip())
        except ValueError:
            raise EditRefused("speed", text, f"expected a speed in Hz (41.67) or rpm (2500rpm), not {text!r}") from None
    try:
        return float(check_speeds([value])[0])
    except ValueError as error:
        raise EditRefused("speed", str(text), str(error).removeprefix("speeds: ")) from None


def safe_name(file: str) -> str:
    """The deck's name from an uploaded file's name: its last part without
    the suffix, for titles and downloads."""
    base = re.split(r"[\\/]", file)[-1]
    stem = base.rsplit(".", 1)[0] if "." in base.strip(".") else base
    cleaned = re.sub(r"[^\w.+-]+", "-", stem).strip("-.")
    return cleaned[:80] or "deck"


def _read_upload(file: str, data: bytes, kind: str, suffix: str, read: Callable[[str], T]) -> T:
    """What ``read`` makes of the uploaded file ``file`` (its bytes written
    into a temporary folder, since the readers take a path); a file over
    64 kB is refused as too large for ``kind`` ("a deck") unread."""
    if len(data) > MAX_UPLOAD_BYTES:
        raise UploadRefused(file, f"{file} is {len(data):,} bytes; {kind} is at most {MAX_UPLOAD_BYTES // 1024} kB")
    with tempfile.TemporaryDirectory(prefix="stirling-serve-") as folder:
        path = os.path.join(folder, f"uploaded{suffix}")
        with open(path, "wb") as out:
            out.write(data)
        return read(path)


def read_uploaded_deck(file: str, data: bytes) -> Deck:
    """The deck in an uploaded file, read with the program's reader; a file
    over 64 kB, or one the reader refuses, raises UploadRefused."""

    def read(path: str) -> Deck:
        try:
            with warnings.catch_warnings():
                # Said on the page from the deck's own remarks, not in the server's log.
                warnings.simplefilter("ignore", DeckWarning)
                return Deck.read(path)
        except DeckError as error:
            where = f"record {error.record}: " if error.record else ""
            raise UploadRefused(file, f"{file} is not a deck ({where}{error.reason})") from None

    return _read_upload(file, data, "a deck", ".deck", read).replace(name=safe_name(file))


def written_bytes(write: Callable[[str], object], name: str) -> bytes:
    """The bytes of the file ``name`` that ``write(folder)`` leaves in a new
    temporary folder: a download is exactly what the package's own writer
    writes."""
    with tempfile.TemporaryDirectory(prefix="stirling-serve-") as folder:
        write(folder)
        with open(os.path.join(folder, name), "rb") as written:
            return written.read()


def deck_bytes(deck: Deck) -> bytes:
    """The bytes ``Deck.write`` writes for the deck."""
    return written_bytes(lambda folder: deck.write(os.path.join(folder, "deck")), "deck")


def read_uploaded_losses(file: str, data: bytes) -> Losses:
    """The losses in an uploaded losses file (TOML), read with ``read_losses``;
    a file over 64 kB, or one it refuses, raises UploadRefused naming the key."""

    def read(path: str) -> Losses:
        try:
            return read_losses(path)
        except LossesError as error:
            where = f"{error.key}: " if error.key else ""
            raise UploadRefused(file, f"{file} is not a losses file ({where}{error.reason})") from None

    return _read_upload(file, data, "a losses file", ".toml", read)
