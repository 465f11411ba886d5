"""Figures of the model against measurements: parity plots (measured on x,
predicted on y, the 1:1 line and a ±10 % band) and the measured points over
the predicted curves against speed.

``validation_figure`` draws a validation; ``before_after_figure`` the
points of a calibration, predicted before and after the fit (by the base
deck and losses and by the calibrated ones), the values fitted in its
legend. Powers are the model's indicated power unless a brake quantity
(measured at the shaft) is drawn.
"""

from __future__ import annotations

import textwrap
from typing import TYPE_CHECKING, Any, Sequence

import matplotlib
import numpy as np
import pandas as pd
from matplotlib import ticker
from matplotlib.lines import Line2D
from matplotlib.patches import Patch

from ..files.measured import LABELS, POINT, SPEED
from ..text import PRESSURE_UNITS, count_text, display_unit, power_unit
from .notes import deck_value_text, title
from .style import SPEED_AXIS_LABEL, STYLE, add_rpm_axis, inches, new_figure, thousands

if TYPE_CHECKING:
    from matplotlib.figure import Figure

# The band drawn about the 1:1 line: predictions within ±10 % of the measurement.
BAND = 0.10
# Points are named beside their markers when there are no more than this many.
NAMED_POINTS = 8
# Points looked through at a time for ones drawn already.
DISTINCT_BLOCK = 1 << 16


def _scale(quantity: str, values: np.ndarray) -> tuple[str, float]:
    """The axis label and the factor to draw a quantity with: pressures in
    MPa or kPa, powers and heat flows in kW past 10,000 W, everything else
    in its own unit."""
    label = LABELS[quantity]
    if quantity.endswith("_pa"):
        unit, factor = display_unit(values, PRESSURE_UNITS)
        return label.replace("(Pa)", f"({unit})"), factor
    if quantity.endswith("_w"):
        unit, factor = power_unit(values)
        return label.replace("(W)", f"({unit})"), factor
    return label, 1.0


def group_text(settings) -> str:
    """A group's deck values in words: "mean pressure 6.9 MPa, heater temperature 950.15 K"."""
    return ", ".join(deck_value_text(name, value) for name, value in settings)


def _limits(values: np.ndarray) -> tuple[float, float]:
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return 0.0, 1.0
    low, high = float(finite.min()), float(finite.max())
    margin = 0.12 * (high - low) if high > low else 0.15 * max(abs(high), 1e-12)
    return low - margin, high + margin


def _parity_frame(ax, quantity: str, values: np.ndarray, factor: float, label: str) -> None:
    """The 1:1 line, the ±10 % band and equal limits on both axes."""
    low, high = _limits(values * factor)
    line = np.linspace(low, high, 2)
    ax.fill_between(line, line * (1 - BAND), line * (1 + BAND), color="0.85", alpha=0.6, linewidth=0, label="±10 %")
    ax.plot(line, line, color="black", linewidth=1.0, label="1:1")
    ax.set_xlim(low, high)
    ax.set_ylim(low, high)
    ax.set_aspect("equal", adjustable="box")
    for axis in (ax.xaxis, ax.yaxis):
        axis.set_major_locator(ticker.MaxNLocator(5))
        thousands(axis)
    ax.set_xlabel(f"measured {label[0].lower()}{label[1:]}")
    ax.set_ylabel(f"predicted {label[0].lower()}{label[1:]}")


def _errors_text(errors: np.ndarray) -> str:
    known = np.abs(errors[~np.isnan(errors)])
    if known.size == 0:
        return "no prediction"
    if np.isinf(known).any():  # a measured value next to 0
        return "largest |error| too large for a number"
    return f"mean |error| {known.mean():.3g} %, largest {known.max():.3g} %"


def _note(ax, text: str) -> None:
    # Above the panel, where no point can hide under it.
    ax.set_title(text, fontsize=9, loc="left")


def _name_points(ax, table: pd.DataFrame, x: np.ndarray, y: np.ndarray) -> None:
    if POINT not in table.columns or len(table) > NAMED_POINTS:
        return
    for name, xi, yi in zip(table[POINT], x, y):
        if name and np.isfinite(xi) and np.isfinite(yi):
            ax.annotate(str(name), (xi, yi), xytext=(6, -4), textcoords="offset points", fontsize=8, va="top")


def _distinct(x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The points (x, y) that can be drawn, each once: a file of millions of
    rows at a few speeds draws a few markers, not millions on one another."""
    if len(x) <= NAMED_POINTS:
        return x, y
    # A block at a time, so that finding the repeats takes little memory beside the table.
    kept = []
    for start in range(0, len(x), DISTINCT_BLOCK):
        block = pd.DataFrame({"x": x[start : start + DISTINCT_BLOCK], "y": y[start : start + DISTINCT_BLOCK]})
        block = block[np.isfinite(block["x"]) & np.isfinite(block["y"])]
        kept.append(block.drop_duplicates())
    pairs = pd.concat(kept, ignore_index=True).drop_duplicates() if kept else pd.DataFrame({"x": [], "y": []})
    return pairs["x"].to_numpy(), pairs["y"].to_numpy()


def _extremes(*arrays: np.ndarray) -> np.ndarray:
    """The finite least and largest value of each array: all that the axes'
    units and limits need of them, without joining millions of points."""
    ends = []
    for values in arrays:
        finite = np.isfinite(values)
        if finite.any():
            ends += [np.min(values, where=finite, initial=np.inf), np.max(values, where=finite, initial=-np.inf)]
    return np.array(ends, dtype=np.float64)


def _rows(values: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """A group's values: the array itself when the group has every row (in order)."""
    return values if len(rows) == len(values) else values[rows]


def _group_colours(count: int) -> list:
    return list(matplotlib.colormaps["tab10"](np.arange(count) % 10))


def validation_figure(validation: Any) -> Figure:
    """Per measured quantity, one row: measured against predicted (parity),
    and the measured points over the predicted curves against speed, one
    colour per group of deck values. ``validation`` is a
    ``validation.Validation`` (not imported here: it draws with this module)."""
    table = validation.table
    quantities = validation.quantities
    groups = validation.points.groups
    speeds = table[SPEED].to_numpy(dtype=np.float64)
    colours = _group_colours(len(groups))
    fig = new_figure(12.0, 1.2 + 4.6 * len(quantities))
    with matplotlib.rc_context(STYLE):
        axes = np.atleast_2d(fig.subplots(len(quantities), 2, squeeze=False))
        for (parity_ax, speed_ax), q in zip(axes, quantities):
            measured = table[f"measured_{q}"].to_numpy(dtype=np.float64)
            predicted = table[f"predicted_{q}"].to_numpy(dtype=np.float64)
            curves = validation.curves
            label, factor = _scale(q, _extremes(measured, predicted, curves[q].to_numpy()))
            _parity_frame(parity_ax, q, _extremes(measured, predicted), factor, label)
            for group, colour in zip(groups, colours):
                x, y = _distinct(_rows(measured, group.rows) * factor, _rows(predicted, group.rows) * factor)
                parity_ax.plot(x, y, "o", color=colour, markersize=6)
            if len(table) <= NAMED_POINTS:
                _name_points(parity_ax, table, measured * factor, predicted * factor)
            _note(parity_ax, _errors_text(table[f"error_{q}_pct"].to_numpy(dtype=np.float64)))
            parity_ax.legend(loc="lower right", fontsize=8)

            for g, (group, colour) in enumerate(zip(groups, colours)):
                curve = curves[curves["group"] == g]
                name = group_text(group.settings) or validation.deck.name
                speed_ax.plot(curve[SPEED], curve[q] * factor, "-", color=colour, label=name)
                x, y = _distinct(_rows(speeds, group.rows), _rows(measured, group.rows) * factor)
                speed_ax.plot(
                    x,
                    y,
                    "o",
                    color=colour,
                    markeredgecolor="black",
                    markersize=7,
                )
            speed_ax.set_xlabel(SPEED_AXIS_LABEL)
            add_rpm_axis(speed_ax)
            speed_ax.set_ylabel(label)
            thousands(speed_ax.yaxis)
            if len(groups) <= 6:
                speed_ax.legend(loc="best", fontsize=8, title="lines: model; dots: measured", title_fontsize=8)
        count = count_text(len(table), "measured point")
        fig.suptitle(f"{validation.deck.name}: the model against {count}")
    return fig


def _point_key(table: pd.DataFrame) -> list[str]:
    """The names of the points a figure numbers, in the table's order: none
    past NAMED_POINTS points, or without a ``point`` column."""
    if POINT not in table.columns or len(table) > NAMED_POINTS:
        return []
    return [str(name) if isinstance(name, str) and name else "" for name in table[POINT]]


def _number_points(ax, numbers: Sequence[int], x: np.ndarray, y: np.ndarray) -> None:
    """Each named point's number beside its marker, on the side towards the
    middle of the panel, where it cannot run off the figure."""
    middle = sum(ax.get_xlim()) / 2
    for number, xi, yi in zip(numbers, x, y):
        if number and np.isfinite(xi) and np.isfinite(yi):
            left = xi > middle
            ax.annotate(
                str(number), (xi, yi), xytext=(-7 if left else 7, 0), textcoords="offset points",
                ha="right" if left else "left", va="center", fontsize=9, fontweight="bold",
            )  # fmt: skip


def _legend_text(text: str) -> str:
    """Text as a legend entry shows it: ``$`` drawn as itself, not as the start of mathematics."""
    return text.replace("$", r"\$")


def before_after_figure(
    name: str,
    what: str,
    table: pd.DataFrame,
    quantities: Sequence[str],
    before: str = "base",
    after: str = "calibrated",
    labels: tuple[str, str] = ("base deck", "calibrated deck"),
    values: tuple[Sequence[str], Sequence[str]] = ((), ()),
) -> Figure:
    """Parity of each quantity before and after a fit: ``table`` holds
    ``measured_<q>``, ``<before>_<q>`` and ``<after>_<q>`` (and their
    ``<...>_error_<q>_pct``); each point is drawn twice, joined by a line.
    ``labels`` name what predicted each (the base deck, the losses as
    given, ...) and ``values`` the values each had ("losses.heat_transfer_factor
    = 0.4359"), both in the legend. The title is ``name``: ``what``, wrapped
    to the figure's width. Named points are numbered beside their markers
    and named in the legend, which sits under the panels."""
    columns = min(len(quantities), 3)
    rows = -(-len(quantities) // columns)
    fig = new_figure(max(8.0, 0.6 + 4.6 * columns), 1.2 + 4.6 * rows)
    names = _point_key(table)
    numbers = [n + 1 if point else 0 for n, point in enumerate(names)]
    hollow = {"marker": "o", "markerfacecolor": "white", "markeredgecolor": "tab:gray", "markersize": 6}
    filled = {"marker": "o", "color": "tab:red", "markersize": 6}
    with matplotlib.rc_context(STYLE):
        entries = [
            Patch(color="0.85", alpha=0.6, label="±10 %"),
            Line2D([], [], color="black", linewidth=1.0, label="1:1"),
            *(
                Line2D([], [], linestyle="none", **look, label=_legend_text("\n".join([f"{label}:", *said]) if said else label))
                for look, label, said in zip((hollow, filled), labels, values)
            ),
            *(
                Line2D([], [], linestyle="none", marker=f"${number}$", color="black", markersize=8,
                       label=_legend_text(textwrap.fill(point, 40)))
                for number, point in zip(numbers, names) if number
            ),
        ]  # fmt: skip
        grid = fig.add_gridspec(rows + 1, columns, height_ratios=[4.6] * rows + [1.0])
        axes = [fig.add_subplot(grid[r, c]) for r in range(rows) for c in range(columns)]
        for ax, q in zip(axes, quantities):
            measured = table[f"measured_{q}"].to_numpy(dtype=np.float64)
            first = table[f"{before}_{q}"].to_numpy(dtype=np.float64)
            second = table[f"{after}_{q}"].to_numpy(dtype=np.float64)
            label, factor = _scale(q, np.concatenate([measured, first, second]))
            _parity_frame(ax, q, np.concatenate([measured, first, second]), factor, label)
            x = measured * factor
            for xi, a, b in zip(x, first * factor, second * factor):
                ax.plot([xi, xi], [a, b], color="0.6", linewidth=0.8)
            ax.plot(x, first * factor, linestyle="none", **hollow)
            ax.plot(x, second * factor, linestyle="none", **filled)
            _number_points(ax, numbers, x, second * factor)
            errors = [table[f"{which}_error_{q}_pct"].to_numpy(dtype=np.float64) for which in (before, after)]
            _note(ax, "\n".join(f"{label}: {_errors_text(e)}" for label, e in zip(labels, errors)))
        for ax in axes[len(quantities) :]:
            ax.set_visible(False)
        # One legend for every panel, in the row under them: as many columns as the width holds.
        legend_ax = fig.add_subplot(grid[rows, :])
        legend_ax.axis("off")
        # Estimates for a canvas that cannot measure text: one column, a line per line of each entry.
        lines = sum(entry.get_label().count("\n") + 1 for entry in entries)
        estimate = (4.0, lines * STYLE["legend.fontsize"] * 1.5 / 72)
        width, _ = inches(fig, legend_ax.legend(handles=entries, loc="upper center", borderaxespad=0.0), estimate)
        columns_held = max(1, min(3, int((fig.get_figwidth() - 0.4) // width)))
        legend = legend_ax.legend(handles=entries, loc="upper center", borderaxespad=0.0, ncol=columns_held)
        _, height = inches(fig, legend, estimate)
        grid.set_height_ratios([4.6] * rows + [height + 0.1])
        fig.set_figheight(1.2 + 4.6 * rows + height + 0.1)
        title(fig, name, what)
    return fig
