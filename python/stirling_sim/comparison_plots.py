"""Designs side by side: the performance, P–V and energy-balance figures of
several runs, each run in its own colour, with a legend.

``plots.performance``, ``plots.pv_diagram`` and ``plots.energy_balance``
come here when given several runs: a mapping from label to Run, or a list
of Runs labelled by their decks' names (``labelled_runs``). The legends sit
beside or below the axes, never over the curves.
"""

from __future__ import annotations

import numbers
from itertools import cycle as repeat
from typing import Iterable, Mapping, Sequence, Union

import matplotlib
import numpy as np
from matplotlib.figure import Figure

from .extremes import EXACT
from .figure_style import (
    PERFORMANCE_PANELS,
    PRESSURE_UNITS,
    PV_PANELS,
    PV_QUANTITIES,
    RUN_COLOURS,
    STYLE,
    VOLUME_CM3_PER_M3,
    add_notes,
    display_unit,
    loop_works,
    mark_empty,
    mark_overflow,
    new_figure,
    overflow_legend_entry,
    peak_text,
    peak_warnings,
    plot_against_speed,
    run_notes,
    speed_limits,
    thousands,
    title,
)
from .gaps import SPEED_TABLE, SUMMARY, column_gaps, cycle_gaps, describe, finite
from .run import Run, speed_text, speeds_text

# What the figure functions take: one Run, a mapping from label to Run, or a list of Runs.
Runs = Union[Run, Mapping[str, Run], Sequence[Run]]
Labelled = list[tuple[str, Run]]

# The energy balance of several runs: one panel per quantity, in reading order.
ENERGY_PANELS = (
    ("heater_power_w", "Heat into the heater", "Heat flow (W)", "heater heat flow"),
    ("cooler_power_w", "Heat removed by the cooler", "Heat flow (W)", "cooler heat flow"),
    ("regen_power_w", "Net heat into the regenerator gas", "Heat flow (W)", "regenerator heat flow"),
    ("power_w", "Output power", "Power (W)", "output power"),
    ("pumping_power_w", "Pumping loss (negative: power spent on the flow)", "Power (W)", "pumping loss"),
)


def distinct_labels(names: Sequence[str]) -> list[str]:
    """The names, each made distinct: a name met again gets its count, "air-engine (2)"."""
    taken = set(names)
    seen: dict[str, int] = {}
    out = []
    for name in names:
        seen[name] = seen.get(name, 0) + 1
        label = name
        if seen[name] > 1:
            n = seen[name]
            while f"{name} ({n})" in taken:
                n += 1
            label = f"{name} ({n})"
            taken.add(label)
        out.append(label)
    return out


def labelled_runs(runs: Runs) -> Labelled | None:
    """Several runs as (label, Run) pairs in their order, or None for a single Run.

    A mapping gives its own labels; a list is labelled by the decks' names,
    made distinct. Anything but Runs raises TypeError; no run at all ValueError.
    """
    if isinstance(runs, Run):
        return None
    if isinstance(runs, Mapping):
        pairs = [(str(label), run) for label, run in runs.items()]
    elif isinstance(runs, Iterable) and not isinstance(runs, (str, bytes)):
        listed = list(runs)
        wrong = [r for r in listed if not isinstance(r, Run)]
        if wrong:
            raise TypeError(f"a figure takes Runs, not {type(wrong[0]).__name__}")
        pairs = list(zip(distinct_labels([r.name for r in listed]), listed))
    else:
        raise TypeError(f"a figure takes a Run, a mapping from label to Run or a list of Runs, not {type(runs).__name__}")
    for label, run in pairs:
        if not isinstance(run, Run):
            raise TypeError(f"{label}: a figure takes Runs, not {type(run).__name__}")
    if not pairs:
        raise ValueError("no run to draw")
    return pairs


def one_speed(speeds: Sequence[float] | float | None) -> float | None:
    """The one shared speed of a comparison's P–V diagram: a number, or a list of one."""
    if speeds is None:
        return None
    if isinstance(speeds, numbers.Real) and not isinstance(speeds, bool):
        return float(speeds)
    values = list(speeds) if isinstance(speeds, Iterable) else [speeds]
    if len(values) != 1 or isinstance(values[0], bool) or not isinstance(values[0], numbers.Real):
        raise ValueError(f"several runs are drawn in one P–V diagram at one shared speed, not {speeds!r}")
    return float(values[0])


def shared_speed(runs: Labelled) -> float:
    """The speed at which to compare P–V loops: the first run's peak when
    every run holds it, else the speed all hold nearest to it (the slower of
    two as near). ValueError when no speed is held by every run."""
    common = set(runs[0][1].speeds.tolist())
    for _, run in runs[1:]:
        common &= set(run.speeds.tolist())
    if not common:
        raise ValueError(
            "no speed is held by every run ("
            + "; ".join(f"{label}: {speeds_text(run.speeds)}" for label, run in runs)
            + "); simulate a speed they share"
        )
    target = float(runs[0][1].peak["speed_hz"])
    return min(common, key=lambda s: (abs(s - target), s))


def _colours(runs: Labelled) -> list[str]:
    return [colour for colour, _ in zip(repeat(RUN_COLOURS), runs)]


def _notes(runs: Labelled) -> list[str]:
    return [note for label, run in runs for side in run_notes(run, label) for note in side]


def _designs(runs: Labelled) -> str:
    return f"{len(runs)} designs" if len(runs) != 1 else runs[0][0]


def performance(runs: Labelled) -> Figure:
    """Power, efficiency and torque of each run against speed, each run's
    peak marked in its colour and written in the legend."""
    fig = new_figure(11.0, 8.0)
    warnings: list[str] = []
    marked = False
    with matplotlib.rc_context(STYLE):
        axes = fig.subplots(3, 1, sharex=True)
        for row, ((label, run), colour) in enumerate(zip(runs, _colours(runs))):
            table = run.speed_table
            speed = table["speed_hz"].to_numpy()
            peak = run.peak_power
            for n, (ax, (column, _, _)) in enumerate(zip(axes, PERFORMANCE_PANELS)):
                legend = f"{label}: {peak_text(run, peak)}" if n == 0 else label
                plot_against_speed(ax, run, speed, table[column], color=colour, label=legend)
                marked |= mark_overflow(ax, speed, run.overflow_mask(column), colour, row)
            if peak.known and np.isfinite(peak.value):
                face = colour if peak.certainty == EXACT else "white"
                axes[0].plot([peak.speed_hz], [peak.value], "o", color=colour, markerfacecolor=face, markersize=8)
            quantities = {column: quantity for column, _, quantity in PERFORMANCE_PANELS}
            warnings += [f"{label}: {text}" for text in describe(column_gaps(run, table, SPEED_TABLE, quantities))]
            warnings += peak_warnings(run, label)
        for ax, (_, axis_label, _) in zip(axes, PERFORMANCE_PANELS):
            mark_empty(ax)
            ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
            ax.set_ylabel(axis_label)
            thousands(ax.yaxis)
        handles, _ = axes[0].get_legend_handles_labels()
        if marked:
            handles.append(overflow_legend_entry())
        axes[0].legend(
            handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0, title="design: largest power"
        )
        axes[-1].set_xlabel("Engine speed (Hz)")
        speed_limits(axes[-1], [run for _, run in runs])
        title(fig, _designs(runs), "performance against engine speed")
        add_notes(fig, _notes(runs), warnings, stack=True)
    return fig


def pv_diagram(runs: Labelled, speed: float | None = None) -> Figure:
    """The P–V loops of each run at one speed they all hold (by default
    ``shared_speed``), each run in its colour, its enclosed works in the
    legend below each panel."""
    speed = shared_speed(runs) if speed is None else speed
    for label, run in runs:
        if speed not in set(run.speeds.tolist()):
            raise ValueError(f"{label} has no speed {speed_text(speed)} Hz; it has {speeds_text(run.speeds)}")
    fig = new_figure(13.0, 6.0)
    warnings: list[str] = []
    with matplotlib.rc_context(STYLE):
        axes = fig.subplots(1, 3, sharey=True)
        pressure_unit, pressure_factor = display_unit(
            np.concatenate([run.cycle(speed)[[p for _, _, p in PV_PANELS]].to_numpy().ravel() for _, run in runs]),
            PRESSURE_UNITS,
        )
        for (label, run), colour in zip(runs, _colours(runs)):
            rows = run.cycle(speed)
            for ax, (_, volume, pressure), work in zip(axes, PV_PANELS, loop_works(run, speed)):
                ax.plot(
                    finite(rows[volume]) * VOLUME_CM3_PER_M3,
                    finite(rows[pressure]) * pressure_factor,
                    color=colour,
                    label=f"{label}: {work:,.2f} J",
                )
            warnings += [f"{label}: {text}" for text in cycle_gaps(run, speed, PV_QUANTITIES)]
        for ax, (panel, _, _) in zip(axes, PV_PANELS):
            ax.set_title(panel)
            ax.set_xlabel("Volume (cm³)")
            ax.legend(title="design: enclosed work", loc="upper center", bbox_to_anchor=(0.5, -0.14))
            mark_empty(ax)
        axes[0].set_ylabel(f"Pressure ({pressure_unit})")
        title(fig, _designs(runs), f"P–V diagrams at {speed_text(speed)} Hz")
        add_notes(fig, _notes(runs), warnings, stack=True)
    return fig


def energy_balance(runs: Labelled) -> Figure:
    """Heater, cooler and regenerator heat flows, output power and pumping
    loss against speed, one panel each, each run in its colour; the legend
    in the sixth panel's place."""
    fig = new_figure(12.0, 9.0)
    warnings: list[str] = []
    marked = False
    with matplotlib.rc_context(STYLE):
        grid = fig.subplots(3, 2, sharex=True)
        axes, legend_ax = list(grid.ravel()[:5]), grid.ravel()[5]
        for row, ((label, run), colour) in enumerate(zip(runs, _colours(runs))):
            s = run.summaries
            speed = s["speed_hz"].to_numpy()
            for ax, (column, *_) in zip(axes, ENERGY_PANELS):
                plot_against_speed(ax, run, speed, s[column], color=colour, label=label)
                marked |= mark_overflow(ax, speed, run.overflow_mask(column, SUMMARY), colour, row)
            quantities = {column: quantity for column, *_, quantity in ENERGY_PANELS}
            warnings += [f"{label}: {text}" for text in describe(column_gaps(run, s, SUMMARY, quantities))]
        for ax, (_, panel, axis_label, _) in zip(axes, ENERGY_PANELS):
            ax.set_title(panel, fontsize=STYLE["axes.titlesize"] - 1)
            mark_empty(ax)
            ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
            ax.set_ylabel(axis_label)
            thousands(ax.yaxis)
        speed_limits(axes[0], [run for _, run in runs])
        # The panel above the legend has no panel below it: it shows its own speeds.
        axes[3].xaxis.set_tick_params(labelbottom=True)
        for ax in (axes[3], axes[4]):
            ax.set_xlabel("Engine speed (Hz)")
        legend_ax.axis("off")
        handles, _ = axes[0].get_legend_handles_labels()
        if marked:
            handles.append(overflow_legend_entry())
        legend_ax.legend(handles=handles, loc="upper left", title="design", frameon=False)
        legend_ax.text(0.0, 0.05, "heater + regenerator − cooler\n= output power", transform=legend_ax.transAxes, color="0.3")
        title(fig, _designs(runs), "energy balance against engine speed")
        add_notes(fig, _notes(runs), warnings, stack=True)
    return fig
