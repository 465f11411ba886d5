"""A finished study's figure: the objective against the values it varies,
as a heat map for a grid of two values, else one panel per value, the best
variant marked, and with dashes the variants it is not told apart from
(``study.resolution``). Values are named in words with their units
(pressures in MPa, powers in kW past 10,000 W, a speed with its rpm). Its
foot says which variants are not drawn, and why nothing is when no
variant settled."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Sequence

import matplotlib
import numpy as np
from matplotlib.figure import Figure

from ..study.grid import Grid
from ..study.resolution import close_note
from ..text import count_text, power_unit, rpm_text, significant_text, speed_text
from .notes import add_notes, deck_value_label
from .style import STYLE, mark_empty, new_figure, thousands

if TYPE_CHECKING:
    from ..study.file import Study
    from ..study.ledger import Record
    from ..study.resolution import CloseCall

__all__ = ["ANNOTATED_CELLS", "objective_figure"]

# Grids up to this many cells per side get their values written in the cells.
ANNOTATED_CELLS = 12
# The variants a figure leaves out, by status, in the words of its foot: a
# settled ("ok") variant is left out when it has no number for the objective.
LEFT_OUT = (("not-settled", "not settled"), ("failed", "failed"), ("ok", "settled without a number"))


def objective_figure(
    study: Study,
    records: list[Record],
    best: Record | None,
    close: Sequence[CloseCall] = (),
    no_best: str = "",
) -> Figure:
    """A heat map of the objective for a grid of two values; otherwise the
    objective against each varied value, one panel each. Values are named in
    words with their units (pressures in MPa, powers in kW past 10,000 W).
    ``close`` (framed or ringed with dashes) are the variants not told
    apart from the best; ``no_best`` why no variant is the best, said at
    the foot of a figure with nothing to draw."""
    names = study.names
    objective = _objective_values(records)
    objective_label, objective_factor = _objective_label(study, objective)
    objective = objective * objective_factor
    title = f"{study.name}: {objective_label[0].lower()}{objective_label[1:]}"
    values = {name: np.array([float(r.values[name]) for r in records]) for name in names}
    labels = {name: deck_value_label(name, values[name]) for name in names}
    if isinstance(study.mode, Grid) and len(names) == 2:
        (x_name, x_values), (y_name, y_values) = study.mode.axes
        cells = np.full((len(y_values), len(x_values)), math.nan)
        column = {v: i for i, v in enumerate(x_values)}
        row = {v: i for i, v in enumerate(y_values)}
        for record, value in zip(records, objective):
            cells[row[record.values[y_name]], column[record.values[x_name]]] = value
        fig = new_figure(1.6 + 0.9 * max(len(x_values), 5), 1.4 + 0.6 * max(len(y_values), 5))
        with matplotlib.rc_context(STYLE):
            ax = fig.subplots()
            ax.grid(False)
            image = ax.imshow(np.ma.masked_invalid(cells), origin="lower", aspect="auto", cmap="viridis")
            if np.isfinite(cells).any():  # an empty map has no scale to show
                bar = fig.colorbar(image, ax=ax, label=objective_label)
                thousands(bar.ax.yaxis)
            (x_label, x_factor), (y_label, y_factor) = labels[x_name], labels[y_name]
            ax.set_xticks(range(len(x_values)), [f"{v * x_factor:g}" for v in x_values])
            ax.set_yticks(range(len(y_values)), [f"{v * y_factor:g}" for v in y_values])
            ax.set_xlabel(x_label)
            ax.set_ylabel(y_label)
            if max(len(x_values), len(y_values)) <= ANNOTATED_CELLS:
                finite = cells[np.isfinite(cells)]
                middle = (finite.min() + finite.max()) / 2 if finite.size else 0.0
                for j in range(len(y_values)):
                    for i in range(len(x_values)):
                        text = _cell_text(cells[j, i])
                        finite_cell = np.isfinite(cells[j, i])
                        colour = "0.4" if not finite_cell else "black" if cells[j, i] > middle else "white"
                        ax.text(i, j, text, ha="center", va="center", fontsize=9, color=colour)
            if best is not None:
                i, j = column[best.values[x_name]], row[best.values[y_name]]
                ax.add_patch(
                    matplotlib.patches.Rectangle((i - 0.5, j - 0.5), 1, 1, fill=False, edgecolor="red", linewidth=2.5)
                )
            for call in close:
                i, j = column[call.record.values[x_name]], row[call.record.values[y_name]]
                ax.add_patch(
                    matplotlib.patches.Rectangle(
                        (i - 0.42, j - 0.42), 0.84, 0.84, fill=False, edgecolor="red", linewidth=1.5, linestyle="--"
                    )
                )
            fig.suptitle(title)
            _foot(fig, study, records, objective, close, no_best)
        return fig

    fig = new_figure(5.0 * min(len(names), 3), 4.2 * math.ceil(len(names) / 3))
    with matplotlib.rc_context(STYLE):
        axes = np.atleast_1d(fig.subplots(math.ceil(len(names) / 3), min(len(names), 3), squeeze=False)).ravel()
        for ax, name in zip(axes, names):
            label, factor = labels[name]
            ax.plot(values[name] * factor, objective, "o", markersize=4, alpha=0.7, color="tab:blue", label="variants")
            if best is not None:
                best_value = float(best.values[name]) * factor
                best_objective = best.objective * objective_factor
                ax.plot([best_value], [best_objective], "*", color="red", markersize=14, label="best")
            if close:
                ax.scatter(
                    [float(c.record.values[name]) * factor for c in close],
                    [c.record.objective * objective_factor for c in close],
                    s=110, facecolors="none", edgecolors="red", linestyles="--", linewidths=1.3,
                    label="not told apart",
                )  # fmt: skip
            ax.set_xlabel(label)
            ax.set_ylabel(objective_label)
            # Plain numbers on both axes: no offset or power of ten to add in the head.
            thousands(ax.xaxis)
            thousands(ax.yaxis)
            if not np.isfinite(objective).any():  # the axis still spans the values varied
                low, high = np.nanmin(values[name]) * factor, np.nanmax(values[name]) * factor
                pad = 0.05 * (high - low) or 0.05 * abs(low) or 0.05
                ax.set_xlim(low - pad, high + pad)
            mark_empty(ax)
        for ax in axes[len(names):]:
            ax.set_visible(False)
        if np.isfinite(objective).any():
            axes[0].legend(loc="best")
        fig.suptitle(title)
        _foot(fig, study, records, objective, close, no_best)
    return fig


def _foot(
    fig: Figure, study: Study, records: list[Record], drawn: np.ndarray, close: Sequence[CloseCall], no_best: str
) -> None:
    """The figure's foot: the variants not drawn (not settled, failed, or
    settled without a number for the objective); with none drawn, why; and
    the variants not told apart from the best."""
    notes, warnings = [], []
    if not np.isfinite(drawn).any():
        why = no_best or f"no variant settled with a number for the {study.objective.describe()}"
        warnings.append(f"Nothing to draw: {why}")
    else:
        left = [r.status for r, v in zip(records, drawn) if not np.isfinite(v)]
        parts = [f"{count_text(left.count(status), 'variant')} {words}" for status, words in LEFT_OUT if status in left]
        if parts:
            notes.append(f"Not drawn: {', '.join(parts)}")
    if close:
        warnings.append(close_note(study, close))
    add_notes(fig, notes, warnings, stack=True)


def _objective_values(records: list[Record]) -> np.ndarray:
    # Only settled variants count; the others are drawn as gaps.
    return np.array([r.objective if r.status == "ok" else math.nan for r in records], dtype=float)


def _objective_label(study: Study, values: np.ndarray) -> tuple[str, float]:
    """The objective in words with its unit, as an axis reads it, and the
    factor to draw it with: powers in kW past 10,000 W, a speed with its rpm
    ("Indicated power at 41.67 Hz, 2,500 rpm (kW)")."""
    words, _, unit = study.objective.describe().rpartition(" (")
    unit = unit.rstrip(")")
    factor = 1.0
    if unit == "W":
        unit, factor = power_unit(values)
    speed = study.objective.speeds
    if speed:
        at = f"at {speed_text(speed[0])} Hz"
        words = words.replace(at, f"{at}, {rpm_text(speed[0])}")
    return f"{words[0].upper()}{words[1:]} ({unit})", factor


def _cell_text(value: float) -> str:
    # Four significant digits, written out in full: 20,310 rather than 2.031e+04.
    return significant_text(value, 4) if np.isfinite(value) else "—"
