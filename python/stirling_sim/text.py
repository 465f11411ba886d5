"""Every spelling of a number the package shows: numbers as people type
them into a measurements cell or after ``--speed``, and the display units
engineers read (a column's unit, speeds in rpm beside hertz, counts with
their noun). Plain text and numbers, no drawing: the commands use them to
print, the figures to label, the page to show.

Numbers as typed are ASCII decimal, with an optional exponent (``41.67``,
``-3``, ``.5``, ``4.13e6``), and a speed in Hz or, with ``rpm`` after it, in
revolutions per minute (``2500rpm``, ``2500 rpm``). Python's ``float()``
takes more: ``nan``, ``inf``, ``1_000`` and digits of other scripts (``٣``,
``１０``). None of these is a number here.
"""

from __future__ import annotations

import math
import re
from typing import Sequence

__all__ = [
    "DECIMAL",
    "KILOWATTS_FROM_W",
    "MASS_UNITS",
    "POWER_UNITS",
    "PRESSURE_UNITS",
    "RPM_PER_HZ",
    "VOLUME_CM3_PER_M3",
    "count_text",
    "decimal_value",
    "display_unit",
    "is_decimal",
    "power_unit",
    "rpm_text",
    "speed_hz_from_text",
    "speed_rpm_text",
]

DECIMAL = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?", re.ASCII)
_SPEED = re.compile(rf"({DECIMAL.pattern})\s*(hz|rpm)?", re.ASCII | re.IGNORECASE)

# Revolutions per minute in one hertz.
RPM_PER_HZ = 60.0


def is_decimal(text: str) -> bool:
    """Whether ``text`` is a decimal number as a cell holds it (no blanks around it)."""
    return DECIMAL.fullmatch(text) is not None


def decimal_value(text: str) -> float:
    """The value of a decimal number; ValueError for any other text. A
    number beyond a double's range is an infinity (the caller says so)."""
    if not is_decimal(text):
        raise ValueError(f"{text!r} is not a number")
    return float(text)


def speed_hz_from_text(text: str) -> float:
    """A speed as typed: a decimal number of Hz, optionally followed by
    ``Hz`` or by ``rpm`` (then divided by 60), blanks allowed around it
    and before the unit. ValueError for anything else."""
    match = _SPEED.fullmatch(text.strip())
    if match is None:
        raise ValueError(f"{text!r} is not a speed: give Hz (41.67) or rpm (2500rpm)")
    value = float(match.group(1))
    if match.group(2) is not None and match.group(2).lower() == "rpm":
        return value / RPM_PER_HZ if math.isfinite(value) else value
    return value

VOLUME_CM3_PER_M3 = 1e6


def count_text(count: int, thing: str, things: str | None = None) -> str:
    """A count with its noun, singular for one: '1 speed', '0 speeds', '1,200 speeds'."""
    return f"{count:,} {thing if count == 1 else things or thing + 's'}"

# Display units of the run's SI columns, largest first: (unit, factor).
PRESSURE_UNITS = (("MPa", 1e-6), ("kPa", 1e-3), ("Pa", 1.0))
MASS_UNITS = (("kg", 1.0), ("g", 1e3), ("mg", 1e6))
# Powers and heat flows: in kW once any passes 10,000 W, else in W.
POWER_UNITS = (("kW", 1e-3), ("W", 1.0))
KILOWATTS_FROM_W = 1e4


def display_unit(values, units: Sequence[tuple[str, float]]) -> tuple[str, float]:
    """The largest unit in which the largest magnitude of ``values`` is at least 1."""
    import numpy as np  # loaded by whoever has columns to show

    finite = np.abs(np.asarray(values, dtype=float))
    finite = finite[np.isfinite(finite)]
    largest = finite.max() if finite.size else 0.0
    for unit, factor in units:
        if largest * factor >= 1.0:
            return unit, factor
    return units[-1]


def power_unit(values) -> tuple[str, float]:
    """kW when any finite magnitude of ``values`` (W) passes 10,000 W, else W."""
    import numpy as np

    magnitudes = np.abs(np.asarray(values, dtype=float))
    magnitudes = magnitudes[np.isfinite(magnitudes)]
    return POWER_UNITS[0] if magnitudes.size and magnitudes.max() > KILOWATTS_FROM_W else POWER_UNITS[1]


def rpm_text(speed_hz: float) -> str:
    """A speed in revolutions per minute: 2,500 rpm, 60 rpm, 0.6 rpm."""
    rpm = float(speed_hz) * RPM_PER_HZ
    return f"{rpm:,.0f} rpm" if abs(rpm) >= 100 else f"{rpm:.3g} rpm"


def speed_rpm_text(speed_hz: float) -> str:
    """A speed in hertz, to six digits at most, with its rpm beside it:
    "41.67 Hz (2,500 rpm)"; 2500 rpm chosen as such reads "41.6667 Hz (2,500 rpm)"."""
    return f"{float(speed_hz):.6g} Hz ({rpm_text(speed_hz)})"
