"""The model held against measurements: each measured operating point
simulated at its speed with its deck values, and the relative error of
every measured quantity.

    from stirling_sim import Deck, read_measured, validate

    table = validate(Deck.read("engine.deck"), read_measured("rig.csv"))

``validate`` returns the table; ``run_validation`` also simulates each
group of points over a grid of speeds spanning its measured ones, for the
figure's predicted curves, and ``write_validation`` writes validation.csv
and validation.png.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

import numpy as np
import pandas as pd

from .brake import brake_many
from ..files.deck import Deck
from .losses import Losses
from ..files.measured import COLUMNS, QUANTITY_NAMES, SPEED, brake_quantities, measured_quantities, read_measured
from .operating_points import OperatingPoints, predictions, relative_error_pct
from .run import Run, write_table
from ..text import speed_text
from .simulation import MAX_SPEED_HZ, simulate_many
from .workers import Flag

VALIDATION_CSV = "validation.csv"
VALIDATION_FIGURE = "validation.png"
# Speeds of each group's predicted curve (besides its measured speeds).
CURVE_SPEEDS = 16


@dataclass(frozen=True)
class ErrorSummary:
    """The absolute relative errors of one quantity over the points that measure it."""

    quantity: str
    points: int  # points with a measured and a predicted value
    mean_abs_pct: float
    largest_abs_pct: float
    rms_pct: float
    largest_at: int | None  # the row of the largest error


def error_summary(quantity: str, errors_pct: Sequence[float]) -> ErrorSummary:
    """Mean, largest and RMS of the absolute errors; NaN (not measured, or no
    prediction) are left out and NaN when none is left. An infinite error (a
    measured value so near 0 that the relative error overflows) is kept:
    the largest, the mean and the RMS are then infinite too."""
    errors = np.abs(np.asarray(errors_pct, dtype=np.float64))
    known = ~np.isnan(errors)
    if not known.any():
        return ErrorSummary(quantity, 0, math.nan, math.nan, math.nan, None)
    values = errors[known]
    largest = int(np.flatnonzero(known)[np.argmax(values)])
    with np.errstate(over="ignore", invalid="ignore"):
        rms = float(np.sqrt(np.mean(values * values)))
    return ErrorSummary(
        quantity,
        int(known.sum()),
        float(values.mean()),
        float(values.max()),
        rms,
        largest,
    )


@dataclass
class Validation:
    """Measurements against the model's predictions.

    ``table`` is validate's table; ``curves`` the predictions over a grid
    of speeds per group (columns ``group``, ``speed_hz`` and every
    quantity), for the figure; ``notices`` the model's notices (a speed that
    did not settle), each naming its group's deck values.
    """

    deck: Deck
    measured: pd.DataFrame
    points: OperatingPoints
    quantities: tuple[str, ...]
    table: pd.DataFrame
    curves: pd.DataFrame
    notices: list[str] = field(default_factory=list)

    def summaries(self) -> list[ErrorSummary]:
        return [error_summary(q, self.table[f"error_{q}_pct"]) for q in self.quantities]


def check_measured_table(measured: pd.DataFrame) -> None:
    """A measurements table as read_measured gives it: its columns known,
    ``speed_hz`` and a measured quantity present (ValueError otherwise)."""
    unknown = [c for c in measured.columns if c not in COLUMNS]
    if unknown:
        raise ValueError(f"unknown measurements column {unknown[0]!r}; read the file with read_measured")
    if SPEED not in measured.columns or measured.empty:
        raise ValueError(f"the measurements need a {SPEED} column and one row at least")
    if not measured_quantities(measured):
        raise ValueError(f"the measurements measure nothing: give one of {', '.join(QUANTITY_NAMES)}")


def curve_grid(speeds: Sequence[float], count: int) -> list[float]:
    """``count`` speeds spanning the measured ones with a margin of a tenth
    of their span (a quarter of the speed for a single one), within
    (0, 500] Hz and not below 1 Hz unless a measured speed is; then the
    measured speeds themselves. Ascending, each once."""
    if count <= 0:
        return sorted(set(speeds))
    low, high = min(speeds), max(speeds)
    margin = 0.1 * (high - low) if high > low else 0.25 * low
    start = max(low - margin, min(low, 1.0))
    stop = min(high + margin, MAX_SPEED_HZ)
    grid = {float(f"{s:.6g}") for s in np.linspace(start, stop, count)}
    return sorted({s for s in grid if 0.0 < s <= MAX_SPEED_HZ} | set(speeds))


def brake_notice(prefix: str, row: pd.Series) -> str:
    """One line for a speed whose brake power has not converged: without a
    fixed point of the gas temperatures it has no brake prediction."""
    speed = speed_text(row[SPEED])
    if math.isnan(row["brake_power_w"]):
        return f"{prefix}no brake prediction at {speed} Hz: {row['note']}"
    return f"{prefix}brake power at {speed} Hz: {row['note']}; its values are the last simulation's"


def simulate_groups(
    decks: Sequence[Deck],
    speeds: Sequence[Sequence[float]],
    threads: int | None = None,
    cancel: Flag | None = None,
) -> list[Run]:
    """Each deck at its speeds, all in one ``simulate_many`` call: the speeds
    of every group share the model's lanes and the process's CPUs
    (``threads`` at most); the runs in the order of the decks. A group that
    cannot run raises what ``simulate`` raises for it. Ctrl-C or a set
    ``cancel`` stops them all within moments."""
    results = simulate_many(list(zip(decks, speeds)), threads=threads, cancel=cancel)
    for result in results:
        if isinstance(result, Exception):
            raise result
    return results  # type: ignore[return-value]


def run_validation(
    deck: Deck,
    measured: pd.DataFrame | str | os.PathLike[str],
    *,
    threads: int | None = None,
    curve_speeds: int = CURVE_SPEEDS,
    cancel: Flag | None = None,
    losses: Losses | None = None,
) -> Validation:
    """Simulates every group of measured points (its deck values applied) at
    its measured speeds and, with ``curve_speeds``, at that many more
    spanning them, all groups in one ``simulate_many`` call; and, when brake
    quantities are measured, works out ``brake`` with ``losses`` at the
    same speeds, every group's in one ``brake_many``. Ctrl-C, or setting
    ``cancel`` from another thread, stops every simulation within moments
    (KeyboardInterrupt, or ``stirling_sim.model.workers.Cancelled``)."""
    if not isinstance(deck, Deck):
        raise TypeError(f"validate takes a Deck, not {type(deck).__name__}")
    if not isinstance(measured, pd.DataFrame):
        measured = read_measured(measured)
    check_measured_table(measured)
    at_shaft = brake_quantities(measured)
    if at_shaft and losses is None:
        raise ValueError(f"the measurements hold {at_shaft[0]}: brake quantities are predicted with a losses file")
    if not measured.index.equals(pd.RangeIndex(len(measured))):
        measured = measured.reset_index(drop=True)  # a copy: read_measured's tables need none
    points = OperatingPoints.of(measured, deck)
    quantities = measured_quantities(measured)
    decks = [g.deck(deck) for g in points.groups]
    grids = [curve_grid(g.speeds, curve_speeds) for g in points.groups]
    runs = simulate_groups(decks, grids, threads, cancel)
    brakes: list[pd.DataFrame | None] = [None] * len(decks)
    if at_shaft and losses is not None:
        tables = brake_many([(d, losses, s) for d, s in zip(decks, grids)], threads=threads, cancel=cancel)
        for table in tables:
            if isinstance(table, Exception):
                raise table
        brakes = list(tables)  # type: ignore[arg-type]

    # Compared speed by speed: the model's values at each group's speeds
    # (each once), then every row takes its speed's, in arrays of the
    # measured quantities only (a file may hold millions of rows).
    predicted = {q: np.full(len(measured), math.nan) for q in quantities}
    speeds = measured[SPEED].to_numpy(dtype=np.float64)
    curves = []
    notices = []
    for index, (group, run, grid, at) in enumerate(zip(points.groups, runs, grids, brakes)):
        at_speeds = predictions(run, group.speeds, at)
        where = points.at_speeds(index, speeds)
        for q in quantities:
            predicted[q][group.rows] = at_speeds[where, QUANTITY_NAMES.index(q)]
        del where
        curve = pd.DataFrame(predictions(run, grid, at), columns=list(QUANTITY_NAMES))
        curve.insert(0, SPEED, grid)
        curve.insert(0, "group", index)
        curves.append(curve)
        prefix = f"{group.text()}: " if group.settings else ""
        notices.extend(prefix + n for n in run.notices)
        if at is not None:
            notices.extend(brake_notice(prefix, row) for _, row in at.loc[~at["converged"]].iterrows())

    table = points.point_table(measured)
    for q in quantities:
        values = measured[q].to_numpy(dtype=np.float64)
        prediction = predicted.pop(q)
        prediction[np.isnan(values)] = math.nan  # not measured at that point
        table[f"measured_{q}"] = values
        table[f"predicted_{q}"] = prediction
        # A measured value so near 0 that the error overflows: inf, said by the summary, not a warning.
        with np.errstate(over="ignore"):
            table[f"error_{q}_pct"] = relative_error_pct(prediction, values)
    return Validation(deck, measured, points, quantities, table, pd.concat(curves, ignore_index=True), notices)


def validate(
    deck: Deck,
    measured: pd.DataFrame | str | os.PathLike[str],
    *,
    threads: int | None = None,
    cancel: Flag | None = None,
    losses: Losses | None = None,
) -> pd.DataFrame:
    """Simulates each measured operating point of ``deck`` (a table from
    ``read_measured``, or its file) at its speed with its deck values, and
    compares.

    Points that set the same deck values are one group, simulated as
    ``simulate`` would (a speed measured twice there is simulated once);
    every group runs in one ``simulate_many`` call on the process's CPUs
    (``threads`` at most). The table has one row per
    point: ``point`` (when the measurements label them), ``speed_hz``, the
    deck values the measurements set (the base deck's where a cell was
    empty), then for each measured quantity ``measured_<q>``,
    ``predicted_<q>`` and ``error_<q>_pct`` = (predicted − measured) /
    measured × 100; NaN where the point does not measure it. Brake
    quantities (``brake_power_w``, ``brake_efficiency_pct``,
    ``brake_torque_nm``) are predicted by ``brake`` with ``losses``;
    measuring one without losses raises ValueError. Ctrl-C or a set
    ``cancel`` stops it within moments, as ``run_validation``.
    """
    return run_validation(deck, measured, threads=threads, curve_speeds=0, cancel=cancel, losses=losses).table


def write_validation(validation: Validation, folder: Path) -> list[Path]:
    """validation.csv and validation.png in ``folder``; returns them."""
    from ..figures.style import missing_glyphs_unsaid
    from ..figures.parity import validation_figure
    from ..files.whole_files import save_figure

    table_path = folder / VALIDATION_CSV
    write_table(validation.table, table_path)
    figure_path = folder / VALIDATION_FIGURE
    with missing_glyphs_unsaid():
        save_figure(validation_figure(validation), figure_path)
    return [table_path, figure_path]
