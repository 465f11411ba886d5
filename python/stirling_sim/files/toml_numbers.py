"""Numbers as the TOML files of the package give them (losses files, study
files): one check that every reader of a TOML number goes through.

TOML reads an integer of any length as a Python int (``10**400``), which
``float()`` cannot take; and a whole number beyond the 64 bits that TOML
promises to hold is no number a file means. Each check raises
``NumberFault`` (a ValueError) whose message says what is wrong with the
value, without spelling a number of hundreds of digits; the reader adds
the file and the key.

    real_number(value)       # a finite double
    whole_number(value)      # an int within TOML's 64 bits
"""

from __future__ import annotations

import math
import numbers
from typing import Any

__all__ = [
    "TOML_INTEGER_LIMIT",
    "NumberFault",
    "is_number",
    "real_number",
    "shown",
    "whole_number",
]

# The integers TOML holds: 64-bit signed (the TOML format's own limit).
TOML_INTEGER_LIMIT = 2**63 - 1
# A whole number of more digits than this is named by its count of digits.
SHOWN_DIGITS = 40


class NumberFault(ValueError):
    """A value that is not the number a reader takes; the message is the
    reason, to follow the file and key."""


def is_number(value: Any) -> bool:
    """Whether ``value`` is a number at all (a bool is not), of any size."""
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def shown(value: Any) -> str:
    """A value as a message shows it: its repr, or for a whole number too
    long to read (10**400) how many digits it has."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        digits = len(str(abs(int(value))))
        if digits > SHOWN_DIGITS:
            return f"a whole number of {digits:,} digits"
    return repr(value)


def _beyond(value: Any) -> str | None:
    """Why a whole number is too large for the file it came from, or None."""
    if isinstance(value, numbers.Integral) and abs(int(value)) > TOML_INTEGER_LIMIT:
        return f"{shown(value)} is beyond the 64-bit whole numbers of TOML"
    return None


def real_number(value: Any) -> float:
    """``value`` as a finite double: NumberFault for anything that is not a
    number, for a whole number beyond TOML's 64 bits and for an infinity
    or NaN."""
    if not is_number(value):
        raise NumberFault(f"{shown(value)} is not a number")
    beyond = _beyond(value)
    if beyond is not None:
        raise NumberFault(beyond)
    try:
        number = float(value)
    except OverflowError:  # a Fraction or Decimal made in Python
        raise NumberFault(f"{shown(value)} is beyond the range of a double") from None
    if not math.isfinite(number):
        raise NumberFault(f"{shown(value)} is not a finite number")
    return number


def whole_number(value: Any) -> int:
    """``value`` as a whole number (2.0 is 2): NumberFault for anything
    else, and for one beyond TOML's 64 bits."""
    if not is_number(value):
        raise NumberFault(f"{shown(value)} is not a whole number")
    beyond = _beyond(value)
    if beyond is not None:
        raise NumberFault(beyond)
    if isinstance(value, numbers.Integral):
        return int(value)
    number = real_number(value)
    if not number.is_integer():
        raise NumberFault(f"{shown(value)} is not a whole number")
    if abs(number) > TOML_INTEGER_LIMIT:
        raise NumberFault(f"{shown(value)} is beyond the 64-bit whole numbers of TOML")
    return int(number)
