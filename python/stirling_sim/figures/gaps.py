"""What of a run a figure cannot draw as a number, and why.

Two kinds of value have no place on an axis:

- values the model made that are not finite (NaN, infinities), which an
  unphysical deck gives: a cooler without tubes makes the power NaN;
- values a report printed as asterisks because they were too wide for their
  field (``run.overflowed``): read back as NaN, they are unknown, and may be
  larger than anything drawn.

Figures draw what is finite, mark the unknown values, and say in a note
what was left out; these are the facts the notes are made of.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Mapping

import numpy as np
import pandas as pd

from ..model.run import Run, speed_text
from ..text import count_text

# The parts of a report whose columns figures draw, as Overflow.part names them.
SPEED_TABLE = "speed table"
SUMMARY = "summary"
CYCLE = "crank-angle row"


@dataclass(frozen=True)
class Gap:
    """Speeds at which one quantity has no finite value to draw."""

    quantity: str  # as the figure names it: "power", "heat into the heater"
    speeds: tuple[float, ...]
    overflowed: bool  # True: too wide for its field in the report; False: not finite in the run


def _words(names: list[str]) -> str:
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def describe(gaps: list[Gap]) -> list[str]:
    """One line per kind of gap and set of speeds, naming every quantity it
    touches: "power, efficiency and torque not finite at 1 Hz: left out"."""
    groups: dict[tuple[tuple[float, ...], bool], list[str]] = {}
    for gap in gaps:
        groups.setdefault((gap.speeds, gap.overflowed), []).append(gap.quantity)
    out = []
    for (speeds, overflowed), quantities in groups.items():
        if overflowed:
            out.append(
                f"{_words(quantities)} too wide for the report's field {at_speeds(speeds)}: unknown, "
                "marked by a band at the top"
            )
        else:
            out.append(f"{_words(quantities)} not finite {at_speeds(speeds)}: left out")
    return out


def at_speeds(speeds: tuple[float, ...] | list[float] | np.ndarray) -> str:
    """Speeds in words: "at 1 Hz", "at 1, 3 and 7 Hz", "at 499 speeds from 2 to 500 Hz"."""
    values = [speed_text(s) for s in speeds]
    if len(values) == 1:
        return f"at {values[0]} Hz"
    if len(values) <= 4:
        return f"at {', '.join(values[:-1])} and {values[-1]} Hz"
    return f"at {len(values)} speeds from {values[0]} to {values[-1]} Hz"


def column_gaps(run: Run, table: pd.DataFrame, part: str, quantities: Mapping[str, str]) -> list[Gap]:
    """The gaps of a table with one row per speed (the speed table or the
    summaries): for each column of ``quantities`` (column -> its name on the
    figure), the speeds it overflowed at, and those it is not finite at."""
    speeds = table["speed_hz"].to_numpy()
    out = []
    for column, quantity in quantities.items():
        values = table[column].to_numpy(dtype=float)
        unknown = run.overflow_mask(column, part)
        other = ~np.isfinite(values) & ~unknown
        if unknown.any():
            out.append(Gap(quantity, tuple(float(s) for s in speeds[unknown]), True))
        if other.any():
            out.append(Gap(quantity, tuple(float(s) for s in speeds[other]), False))
    return out


def cycle_gaps(run: Run, speed: float, quantities: Mapping[str, str]) -> list[str]:
    """What one speed's crank-angle rows lack: the columns of ``quantities``
    with values that are not finite, and in how many of the rows, one line
    per kind and count."""
    rows = run.cycle(speed)
    over = {o.column for o in run.overflowed if o.part == CYCLE and o.speed_hz == speed}
    groups: dict[tuple[int, bool], list[str]] = {}
    for column, quantity in quantities.items():
        missing = int((~np.isfinite(rows[column].to_numpy(dtype=float))).sum())
        if missing:
            groups.setdefault((missing, column in over), []).append(quantity)
    out = []
    for (missing, overflowed), names in groups.items():
        why = "too wide for the report's field" if overflowed else "not finite"
        out.append(f"{_words(names)} at {speed_text(speed)} Hz {why} in {missing} of {count_text(len(rows), 'point')}: left out")
    return out


def finite(values: np.ndarray) -> np.ndarray:
    """The values with every one that is not finite made NaN, which a line skips."""
    values = np.asarray(values, dtype=float)
    return np.where(np.isfinite(values), values, np.nan)
