"""Every spelling of a number the package shows: numbers as people type
them into a measurements cell or after ``--speed``, and the display units
engineers read (a column's unit, speeds in rpm beside hertz, counts with
their noun). Plain text and numbers, no drawing: the commands use them to
print, the figures to label, the page to show.

One rule for each kind of number:

- a deck value as a deck file and ``stirling deck`` write it: a count as a
  whole number, a real with the shortest digits that read back to the same
  double, always with its point (``300.0``, ``-0.0``, ``1e-07``)
  (``deck_value_text``);
- a number of a CSV file: the same shortest digits, NaN as ``NaN``
  (``number_text``);
- a speed to type again (``--speed``, file names, messages naming a speed
  of a run): the shortest digits that read back to it (``speed_text``); a
  speed to read: six significant digits of Hz with its whole rpm beside
  it, "41.67 Hz (2,500 rpm)" (``speed_rpm_text``, ``rpm_text``);
- powers and heat flows: in kW from 10,000 W, in W below
  (``power_unit``, ``power_text``); the page follows the same rule;
- numbers of a table: about five significant digits in fixed point with
  thousands separators (``fixed_text``); a counted thing with its noun
  (``count_text``);
- a number of 10^15 or more to read (a power of absurd losses, ...): with
  an exponent, 1.2346e+20, never its dozens or hundreds of digits
  (``fixed_text``, ``significant_text``, ``power_text``, ``rpm_number``).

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
    "BRAKE_POWER_SOURCE",
    "DECIMAL",
    "INDICATED_POWER",
    "INDICATED_POWER_MEANING",
    "KILOWATTS_FROM_W",
    "MASS_UNITS",
    "POWER_UNITS",
    "PRESSURE_UNITS",
    "RPM_PER_HZ",
    "VOLUME_CM3_PER_M3",
    "count_text",
    "deck_value_text",
    "decimal_value",
    "display_unit",
    "fixed_text",
    "hz_text",
    "is_decimal",
    "number_text",
    "power_text",
    "power_unit",
    "reading_text",
    "rpm_number",
    "rpm_text",
    "significant_text",
    "speed_hz_from_text",
    "speed_rpm_text",
    "speed_text",
    "speeds_text",
    "toml_number",
]

DECIMAL = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?", re.ASCII)
_SPEED = re.compile(rf"({DECIMAL.pattern})\s*(hz|rpm)?", re.ASCII | re.IGNORECASE)

# Revolutions per minute in one hertz.
RPM_PER_HZ = 60.0

VOLUME_CM3_PER_M3 = 1e6

# Display units of the run's SI columns, largest first: (unit, factor).
PRESSURE_UNITS = (("MPa", 1e-6), ("kPa", 1e-3), ("Pa", 1.0))
MASS_UNITS = (("kg", 1.0), ("g", 1e3), ("mg", 1e6))
# Powers and heat flows: in kW once any reaches 10,000 W, else in W. The
# page's format.js holds the same threshold for the numbers it spells.
POWER_UNITS = (("kW", 1e-3), ("W", 1.0))
KILOWATTS_FROM_W = 1e4

# The model's power, as every command, figure, study and page names it
# outside the fixed-layout report (whose "Output power" stays as it is): the
# gas's work on the pistons per second, before any loss that brake power
# takes off. Engines are measured at their shaft; this is not that.
INDICATED_POWER = "indicated power"
INDICATED_POWER_MEANING = "the model's indicated power, without mechanical or heat-transfer losses"
# Where power at the shaft comes from, in one line.
BRAKE_POWER_SOURCE = "brake power at the shaft: stirling brake DECK --losses FILE"


# -- numbers as typed ----------------------------------------------------------------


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


# -- numbers exactly -------------------------------------------------------------------


def deck_value_text(value: float | int) -> str:
    """A deck value as a deck file and ``stirling deck show`` write it: a
    count as a whole number (48), a real with the shortest digits that read
    back to the same double and always a point or an exponent (300.0,
    -0.0, 1.85e-05, 1e-07); nan, inf and -inf as Python spells them."""
    return str(value) if isinstance(value, int) else repr(float(value))


def number_text(value: float) -> str:
    """A number at full round-trip precision, as every CSV file of the
    package writes it: the shortest digits that read back to the same
    double; NaN as ``NaN``, infinities as ``inf`` and ``-inf``."""
    if math.isnan(value):
        return "NaN"
    return repr(float(value))


def toml_number(value: float) -> str:
    """A real as a TOML file holds it: the shortest digits that read back
    to the same double, with a point so that it reads as a float (2.0)."""
    text = repr(float(value))
    return text if ("." in text or "e" in text or "n" in text) else text + ".0"


# -- numbers to read ---------------------------------------------------------------


def count_text(count: int, thing: str, things: str | None = None) -> str:
    """A count with its noun, singular for one: '1 speed', '0 speeds', '1,200 speeds'."""
    return f"{count:,} {thing if count == 1 else things or thing + 's'}"


def _not_finite(value: float) -> str:
    return "NaN" if math.isnan(value) else ("inf" if value > 0 else "-inf")


# From this magnitude a number to read is written with an exponent: its
# digits in full would be more than a double holds.
EXPONENT_FROM = 1e15


def _exponent_text(value: float, digits: int) -> str:
    """A number far too large for its digits in full: 1.2346e+20."""
    return f"{value:.{digits}g}"


def fixed_text(value: float, digits: int = 5) -> str:
    """Fixed-point with about ``digits`` significant digits and thousands
    separators: 16,712, 48.012, 0.073215; NaN, inf and -inf as such."""
    value = float(value)
    if not math.isfinite(value):
        return _not_finite(value)
    if value == 0:
        return "0"
    if abs(value) >= EXPONENT_FROM:
        return _exponent_text(value, digits)
    decimals = max(0, digits - 1 - int(math.floor(math.log10(abs(value)))))
    return f"{value:,.{decimals}f}"


def reading_text(value: float) -> str:
    """A measured or predicted value to read beside another: six significant
    digits, with thousands separators below a million (3,000, 18.25) and
    an exponent from there (1.2e+06)."""
    value = float(value)
    return f"{value:,.6g}" if abs(value) < 1e6 else f"{value:.6g}"


def significant_text(value: float, digits: int = 4) -> str:
    """``digits`` significant digits, written out in full from 1,000 up
    (20,310 rather than 2.031e+04) and as short as they read below (0.5,
    12.35); NaN, inf and -inf as such."""
    value = float(value)
    if not math.isfinite(value):
        return _not_finite(value)
    if abs(value) >= EXPONENT_FROM:
        return _exponent_text(value, digits)
    if abs(value) >= 1000:
        return f"{round(value, digits - 1 - int(math.floor(math.log10(abs(value))))):,.0f}"
    return f"{value:.{digits}g}"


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
    """kW when any finite magnitude of ``values`` (W) reaches 10,000 W, else W."""
    import numpy as np

    magnitudes = np.abs(np.asarray(values, dtype=float))
    magnitudes = magnitudes[np.isfinite(magnitudes)]
    return POWER_UNITS[0] if magnitudes.size and magnitudes.max() >= KILOWATTS_FROM_W else POWER_UNITS[1]


def power_text(watts: float, unit: str | None = None) -> str:
    """A power as an engineer reads it: 16.7 kW, 193 W, 0.512 W.

    With ``unit`` ("kW" or "W", as ``power_unit`` gives it for an axis) the
    power is said in that unit, so that words over a kW axis say kW too:
    6.12 kW rather than 6,119 W; without it, by ``power_unit``'s rule."""
    watts = float(watts)
    if not math.isfinite(watts):
        return f"{watts} {unit or 'W'}"
    if unit is None:
        unit = "kW" if abs(watts) >= KILOWATTS_FROM_W else "W"
    value = watts / 1e3 if unit == "kW" else watts
    if abs(value) >= EXPONENT_FROM:
        return f"{_exponent_text(value, 3)} {unit}"
    if abs(value) >= 100 or (unit == "kW" and abs(value) >= 10):
        return f"{value:,.0f} {unit}" if unit == "W" else f"{value:,.1f} {unit}"
    return f"{value:.3g} {unit}"


# -- speeds -------------------------------------------------------------------------


def speed_text(speed: float) -> str:
    """A speed's number of Hz as short as it reads back exactly, to be typed
    again: 100, 41.67, 41.666666666666664."""
    short = f"{float(speed):g}"
    return short if float(short) == float(speed) else repr(float(speed))


def speeds_text(speeds) -> str:
    """The speeds of a run in words: "speeds 1 to 241 Hz", or the few chosen ones."""
    import numpy as np

    if len(speeds) == 0:
        return "no speeds"
    if len(speeds) == 1:
        return f"only {speed_text(speeds[0])} Hz"
    whole_run = np.array_equal(speeds, np.arange(1, len(speeds) + 1))
    if whole_run or len(speeds) > 6:
        return f"speeds {speed_text(speeds[0])} to {speed_text(speeds[-1])} Hz"
    return "speeds " + ", ".join(speed_text(s) for s in speeds[:-1]) + f" and {speed_text(speeds[-1])} Hz"


def hz_text(speed_hz: float) -> str:
    """A speed's number of Hz to read, to six significant digits: 41.67, 41.6667, 133."""
    speed_hz = float(speed_hz)
    return f"{speed_hz:.6g}" if math.isfinite(speed_hz) else _not_finite(speed_hz)


def rpm_number(speed_hz: float) -> str:
    """A speed's number of revolutions per minute: whole, with thousands
    separators, from 100 rpm (2,500, 60.0 Hz reads 3,600); three
    significant digits below (60, 0.6)."""
    rpm = float(speed_hz) * RPM_PER_HZ
    if not math.isfinite(rpm):
        return _not_finite(rpm)
    if abs(rpm) >= EXPONENT_FROM:
        return _exponent_text(rpm, 6)
    return f"{rpm:,.0f}" if abs(rpm) >= 100 else f"{rpm:.3g}"


def rpm_text(speed_hz: float) -> str:
    """A speed in revolutions per minute: 2,500 rpm, 60 rpm, 0.6 rpm."""
    return f"{rpm_number(speed_hz)} rpm"


def speed_rpm_text(speed_hz: float) -> str:
    """A speed in hertz, to six digits at most, with its rpm beside it:
    "41.67 Hz (2,500 rpm)"; 2500 rpm chosen as such reads "41.6667 Hz (2,500 rpm)"."""
    return f"{hz_text(speed_hz)} Hz ({rpm_text(speed_hz)})"
