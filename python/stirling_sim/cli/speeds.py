"""Chosen speeds on the command line: the ``--speed HZ`` argument, its
checks (those of ``simulate``, before anything runs), and the speed table
of a run printed as a small table to read."""

from __future__ import annotations

import argparse
from typing import Sequence

import numpy as np

from ..text import INDICATED_POWER, PRESSURE_UNITS, display_unit, fixed_text, hz_text, rpm_number, speed_hz_from_text, speed_text
from ..model.run import Run
from ..model.simulation import as_rpm_hz, check_speeds, speed_fault
from .common import PROG, UsageError


class SpeedArgument(float):
    """A speed from the command line, in Hz, that keeps the user's spelling,
    so a message about it names it as it was typed (``--speed 1e3``,
    ``--speed 2500rpm``)."""

    text: str

    def __new__(cls, hz: float, text: str) -> SpeedArgument:
        value = super().__new__(cls, hz)
        value.text = text
        return value

    def __repr__(self) -> str:
        return self.text

    @property
    def rpm(self) -> float | None:
        """The number typed before ``rpm`` (2500 of '2500rpm'), or None for a speed typed in Hz."""
        if not self.text.lower().endswith("rpm"):
            return None
        return float(self.text[:-3].strip())

    @property
    def speed_words(self) -> str:
        """As typed, with Hz after it unless a unit was typed: '1e3 Hz', '2500rpm'."""
        return self.text if self.text[-1:].isalpha() else f"{self.text} Hz"


def speed_argument(text: str) -> float:
    """An argparse type: a decimal number of Hz, or of rpm with ``rpm``
    after it (``2500rpm``); its range is checked later. A unit on its own
    (``--speed 2500 rpm`` unquoted gives the shell's two words) is told to
    go with its number."""
    try:
        return SpeedArgument(speed_hz_from_text(text), text.strip())
    except ValueError:
        if text.strip().lower() in UNITS:
            unit = text.strip()
            raise argparse.ArgumentTypeError(
                f"{unit!r} is a unit on its own: write it against its number, as in 2500{unit}, or quote "
                f"the two, as in --speed '2500 {unit}'"
            ) from None
        raise argparse.ArgumentTypeError(
            f"expected a speed in Hz (41.67) or rpm (2500rpm), not {text!r}"
        ) from None


# The units a speed may be typed in.
UNITS = ("hz", "rpm")


def add_speed_argument(parser: argparse.ArgumentParser, help: str) -> None:
    """``--speed HZ [HZ ...]``, repeatable: ``--speed 41.67 100`` and ``--speed 41.67 --speed 100`` alike;
    ``--speed 2500rpm`` in revolutions per minute."""
    parser.add_argument("--speed", type=speed_argument, action="extend", nargs="+", metavar="HZ", help=help)


def checked_speeds(command: str, speeds: Sequence[float] | None) -> list[float] | None:
    """The chosen speeds, checked as ``simulate`` checks them (each above 0,
    not too slow to step through, at most 500 Hz, each once), or None when
    none were given; a wrong one is a UsageError naming it."""
    if not speeds:
        return None
    try:
        return check_speeds(speeds)
    except ValueError as error:
        raise UsageError(f"{PROG} {command}: --speed {str(error).removeprefix('speeds: ')}{_rpm_hint(speeds)}") from None


def _rpm_hint(speeds: Sequence[float]) -> str:
    """Of a speed typed in Hz that is too fast and reads as rpm (600): words
    that say so, as the measurements reader says it of a speed_hz column."""
    refused = next((s for s in speeds if speed_fault(float(s)) is not None), None)
    if refused is None or getattr(refused, "rpm", None) is not None:
        return ""
    hz = as_rpm_hz(float(refused))
    if hz is None:
        return ""
    typed = getattr(refused, "text", speed_text(float(refused)))
    return f"; as rpm it would be {hz_text(hz)} Hz: type {typed}rpm"


def speed_table_text(run: Run) -> str:
    """The run's speed table as aligned columns with units, one row per speed."""
    table = run.speed_table
    pressure_unit, factor = display_unit(table["average_pressure_pa"].to_numpy(), PRESSURE_UNITS)
    columns = [
        ("speed (Hz)", [speed_text(s) for s in table["speed_hz"]]),
        ("speed (rpm)", [rpm_number(s) for s in table["speed_hz"]]),
        (f"{INDICATED_POWER} (W)", [fixed_text(v) for v in table["power_w"]]),
        ("efficiency (%)", [fixed_text(v, 4) for v in table["efficiency_pct"]]),
        ("torque (N·m)", [fixed_text(v, 4) for v in table["torque_nm"]]),
        (f"average pressure ({pressure_unit})", [fixed_text(v * factor) for v in table["average_pressure_pa"]]),
    ]
    widths = [max(len(head), *(len(cell) for cell in cells)) for head, cells in columns]
    lines = ["  ".join(head.rjust(width) for (head, _), width in zip(columns, widths))]
    for row in np.arange(len(table)):
        lines.append("  ".join(cells[row].rjust(width) for (_, cells), width in zip(columns, widths)))
    return "\n".join(lines)
