"""Measured operating points as the model runs them: the rows of a
measurements table grouped by the deck values they set, one simulation of
each group's speeds (``OperatingPoints``); the model's value of every
measured quantity at those speeds (``predictions``); and the relative
error of a prediction (``relative_error_pct``).

    points = OperatingPoints.of(read_measured("rig.csv"), base)
    for group in points.groups:
        run = simulate(group.deck(base), speeds=group.speeds)
        predicted = predictions(run, group.speeds)
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Sequence

import numpy as np
import pandas as pd

from ..files.deck import COUNT_NAMES, Deck
from ..files.deck_values import unit_text
from ..files.measured import POINT, QUANTITIES, SPEED, settings_names
from ..text import deck_value_text
from .run import Run

__all__ = ["Group", "OperatingPoints", "predictions", "relative_error_pct"]


@dataclass(frozen=True)
class Group:
    """Operating points that share their deck values: one simulation of their speeds."""

    settings: tuple[tuple[str, float | int], ...]  # every set value, the base deck's where a cell is empty
    speeds: tuple[float, ...]  # ascending, each once
    # Positions of its rows in the measurements, ascending: an array (read
    # only), never a Python int per row, for files of millions of rows.
    rows: np.ndarray = field(compare=False)

    def deck(self, base: Deck) -> Deck:
        return base.replace(**dict(self.settings))

    def text(self) -> str:
        """Its deck values in words, with their units: "heater_temp = 950.15 K, mean_pressure = 6900000.0 Pa"."""
        return ", ".join(f"{n} = {deck_value_text(v)}{unit_text(n)}" for n, v in self.settings)



@dataclass(frozen=True)
class OperatingPoints:
    """The rows of a measurements table grouped by the deck values they set.

    ``group_of[i]`` is the group of row i (an array, read only); groups
    come in the order of their first row.
    """

    names: tuple[str, ...]  # the deck values the measurements set
    groups: tuple[Group, ...]
    group_of: np.ndarray = field(compare=False)

    @classmethod
    def of(cls, measured: pd.DataFrame, base: Deck) -> OperatingPoints:
        """Groups by the values each row gives its deck (an empty cell is the
        base deck's value, so it groups with rows that spell that value out)."""
        names = settings_names(measured)
        count = len(measured)
        filled = pd.DataFrame(
            {n: measured[n].to_numpy(dtype=np.float64, na_value=math.nan) for n in names}, index=range(count)
        )
        for n in names:
            filled[n] = filled[n].fillna(float(base[n]))
        if names:
            codes = filled.groupby(list(names), sort=False).ngroup().to_numpy(dtype=np.int64)
        else:
            codes = np.zeros(count, dtype=np.int64)
        # The rows of each group in file order: the stable sort keeps it.
        order = np.argsort(codes, kind="stable")
        ends = np.cumsum(np.bincount(codes, minlength=int(codes.max(initial=-1)) + 1))
        speeds = measured[SPEED].to_numpy(dtype=np.float64)
        values = {n: filled[n].to_numpy() for n in names}
        order.setflags(write=False)
        codes.setflags(write=False)
        groups = []
        start = 0
        for end in ends:
            rows = order[start:end]
            first = int(rows[0])
            key = tuple((n, _setting(n, values[n][first], base)) for n in names)
            groups.append(Group(key, tuple(float(v) for v in np.unique(speeds[rows])), rows))
            start = end
        return cls(names, tuple(groups), codes)

    def at_speeds(self, group: int, speeds: np.ndarray) -> np.ndarray:
        """Where each of the group's rows stands in its ``speeds``
        (``speeds`` of the whole table): the index into ``Group.speeds``."""
        chosen = self.groups[group]
        return np.searchsorted(np.asarray(chosen.speeds, dtype=np.float64), speeds[chosen.rows])

    def point_table(self, measured: pd.DataFrame) -> pd.DataFrame:
        """The columns that open a table of these points' predictions, one
        row per point: its ``point`` label (when the measurements name their
        points), its speed and the deck values it was simulated with (the
        base deck's where its cell was empty)."""
        table = pd.DataFrame(index=range(len(measured)))
        if POINT in measured.columns:
            table[POINT] = measured[POINT].to_numpy()
        table[SPEED] = measured[SPEED].to_numpy()
        group_of = self.group_of
        for name in self.names:
            per_group = np.array([dict(g.settings)[name] for g in self.groups])
            table[name] = per_group[group_of]
        return table


def _setting(name: str, value: Any, base: Deck) -> float | int:
    if isinstance(value, float) and math.isnan(value):
        return base[name]
    return int(value) if name in COUNT_NAMES else float(value)



def predictions(run: Run, speeds: Sequence[float], brake: pd.DataFrame | None = None) -> np.ndarray:
    """The model's value of every quantity (QUANTITY_NAMES order, one column
    each) at each of ``speeds``, one row each, from a run that holds them;
    the brake quantities from ``brake``'s table of those speeds (NaN without one)."""
    wanted = np.asarray(speeds, dtype=np.float64)
    out = np.full((len(wanted), len(QUANTITIES)), np.nan, dtype=np.float64)
    tables = {"speed_table": run.speed_table, "summaries": run.summaries}
    if brake is not None:
        tables["brake"] = brake
    for name, table in tables.items():
        at = pd.Index(table[SPEED].to_numpy(dtype=np.float64)).get_indexer(wanted)
        if (at < 0).any():
            raise KeyError(f"the {name} has no speed {wanted[np.argmax(at < 0)]!r} Hz")
        for j, quantity in enumerate(QUANTITIES):
            if quantity.table == name:
                out[:, j] = table[quantity.name].to_numpy(dtype=np.float64)[at]
    return out


def relative_error_pct(predicted: Any, measured: Any) -> Any:
    """(predicted − measured) / measured × 100."""
    return (predicted - measured) / measured * 100.0
