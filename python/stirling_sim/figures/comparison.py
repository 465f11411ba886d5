"""Designs side by side: the performance, P–V and energy-balance figures of
several runs, each run in its own colour, with a legend.

``plots.performance``, ``plots.pv_diagram`` and ``plots.energy_balance``
come here when given several runs: a mapping from label to Run, or a list
of Runs labelled by their decks' names (``labelled_runs``). The legends sit
beside or below the axes, never over the curves.
"""

from __future__ import annotations

import numbers
from typing import Iterable, Mapping, Sequence, Union

import matplotlib
import numpy as np
from matplotlib.figure import Figure

from ..files.deck import display_text
from ..model.extremes import EXACT
from .style import (
    NET_WORK,
    NET_WORK_MANY,
    PERFORMANCE_PANELS,
    PERFORMANCE_ROUNDING,
    PRESSURE_UNITS,
    PV_PANELS,
    PV_QUANTITIES,
    PV_WORKS,
    SPEED_AXIS_LABEL,
    STYLE,
    VOLUME_CM3_PER_M3,
    add_notes,
    add_rpm_axis,
    grouped_notes,
    legend_beside,
    display_unit,
    loop_works,
    mark_empty,
    mark_overflow,
    net_work,
    net_work_text,
    new_figure,
    overflow_legend_entry,
    peak_text,
    peak_warnings,
    plot_against_speed,
    power_unit,
    pv_axes,
    pv_frames,
    rounding_notes,
    run_notes,
    run_styles,
    speed_limits,
    speed_rpm_text,
    thousands,
    title,
    work_decimals,
    work_text,
)
from .gaps import SPEED_TABLE, SUMMARY, column_gaps, cycle_gaps, describe, finite
from ..model.run import Run, speed_text, speeds_text

# What the figure functions take: one Run, a mapping from label to Run, or a list of Runs.
Runs = Union[Run, Mapping[str, Run], Sequence[Run]]
Labelled = list[tuple[str, Run]]
# Each run's colour, line style and marker, in the runs' order; None for run_styles'.
Styles = Union[Sequence[Mapping[str, str]], None]

# The energy balance of several runs: one panel per quantity, in reading
# order; the axis label's unit follows the values.
ENERGY_PANELS = (
    ("heater_power_w", "Heat into the heater", "Heat flow ({unit})", "heater heat flow"),
    ("cooler_power_w", "Heat removed by the cooler", "Heat flow ({unit})", "cooler heat flow"),
    ("regen_power_w", "Net heat into the regenerator gas", "Heat flow ({unit})", "regenerator heat flow"),
    ("power_w", "Output power", "Power ({unit})", "output power"),
    ("pumping_power_w", "Pumping loss (negative: power spent on the flow)", "Power ({unit})", "pumping loss"),
)
ENERGY_IDENTITY = "heater + regenerator − cooler = output power"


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
            raise TypeError(f"{display_text(label)}: a figure takes Runs, not {type(run).__name__}")
    if not pairs:
        raise ValueError("no run to draw")
    # Labels from file names or decks may hold bytes that are not UTF-8: drawn as U+FFFD.
    return [(display_text(label), run) for label, run in pairs]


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


def _notes(runs: Labelled, rounding: dict[str, tuple[str, str]] | None = None) -> list[str]:
    notes = [(label, note) for label, run in runs for side in run_notes(run) for note in side]
    if rounding:
        notes += [(label, note) for label, run in runs for note in rounding_notes(run, rounding)]
    return grouped_notes(notes, [label for label, _ in runs])


def _designs(runs: Labelled) -> str:
    return f"{len(runs)} designs" if len(runs) != 1 else runs[0][0]


def performance(runs: Labelled, styles: Styles = None) -> Figure:
    """Power, efficiency and torque of each run against speed, each run's
    peak marked in its colour and written in the legend. ``styles``, one
    per run, replace the runs' own colours (a baseline drawn grey)."""
    fig = new_figure(11.5, 8.6)
    warnings: list[str] = []
    marked = False
    unit, power_factor = power_unit(np.concatenate([run.speed_table["power_w"].to_numpy() for _, run in runs]))
    factors = {"power_w": power_factor}
    with matplotlib.rc_context(STYLE):
        axes = fig.subplots(3, 1, sharex=True)
        for row, ((label, run), style) in enumerate(zip(runs, styles or run_styles(len(runs)))):
            table = run.speed_table
            speed = table["speed_hz"].to_numpy()
            peak = run.peak_power
            for n, (ax, (column, _, _)) in enumerate(zip(axes, PERFORMANCE_PANELS)):
                legend = f"{label}: {peak_text(run, peak)}" if n == 0 else label
                plot_against_speed(ax, run, speed, table[column] * factors.get(column, 1.0), label=legend, **style)
                marked |= mark_overflow(ax, speed, run.overflow_mask(column), style["color"], row)
            if peak.known and np.isfinite(peak.value):
                face = style["color"] if peak.certainty == EXACT else "white"
                axes[0].plot(
                    [peak.speed_hz], [peak.value * power_factor], "o", color=style["color"], markerfacecolor=face,
                    markersize=8,
                )  # fmt: skip
            quantities = {column: quantity for column, _, quantity in PERFORMANCE_PANELS}
            warnings += [f"{label}: {text}" for text in describe(column_gaps(run, table, SPEED_TABLE, quantities))]
            warnings += peak_warnings(run, label)
        for ax, (_, axis_label, _) in zip(axes, PERFORMANCE_PANELS):
            mark_empty(ax)
            ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
            ax.set_ylabel(axis_label.format(unit=unit))
            thousands(ax.yaxis)
        handles, _ = axes[0].get_legend_handles_labels()
        if marked:
            handles.append(overflow_legend_entry())
        legend_beside(fig, handles, title="design: largest power")
        add_rpm_axis(axes[0])
        axes[-1].set_xlabel(SPEED_AXIS_LABEL)
        speed_limits(axes[-1], [run for _, run in runs])
        title(fig, _designs(runs), "performance against engine speed")
        add_notes(fig, _notes(runs, PERFORMANCE_ROUNDING), warnings, stack=True)
    return fig


def pv_diagram(runs: Labelled, speed: float | None = None, styles: Styles = None) -> Figure:
    """The P–V loops of each run at one speed they all hold (by default
    ``shared_speed``), each run in its colour: the two working spaces, both
    together with the net work as their sum, and the dead-space loop, whose
    area is not a work; what each loop's area is in the legend below each
    panel."""
    speed = shared_speed(runs) if speed is None else speed
    for label, run in runs:
        if speed not in set(run.speeds.tolist()):
            raise ValueError(f"{label} has no speed {speed_text(speed)} Hz; it has {speeds_text(run.speeds)}")
    # Each panel's legend has a line per run below it: the figure grows with them.
    fig = new_figure(13.0, 10.0 + 0.45 * len(runs))
    warnings: list[str] = []
    with matplotlib.rc_context(STYLE):
        exp_ax, comp_ax, both_ax, dead_ax = axes = pv_axes(fig)
        pressure_unit, pressure_factor = display_unit(
            np.concatenate([run.cycle(speed)[[p for _, _, p in PV_PANELS]].to_numpy().ravel() for _, run in runs]),
            PRESSURE_UNITS,
        )
        decimals = work_decimals([w for _, run in runs for w in loop_works(run, speed)])
        for (label, run), style in zip(runs, styles or run_styles(len(runs))):
            rows = run.cycle(speed)
            works = loop_works(run, speed)
            colour, line = style["color"], style["linestyle"]

            def loop(ax, volume: str, pressure: str, text: str, linestyle: str = line) -> None:
                x = finite(rows[volume]) * VOLUME_CM3_PER_M3
                ax.plot(x, finite(rows[pressure]) * pressure_factor, color=colour, linestyle=linestyle, label=text)

            for ax, (_, volume, pressure), work in zip((exp_ax, comp_ax, dead_ax), PV_PANELS, works):
                loop(ax, volume, pressure, f"{label}: {work_text(work, decimals)}")
            (_, exp_volume, exp_pressure), (_, comp_volume, comp_pressure), _ = PV_PANELS
            net = net_work_text(works[0], works[1], net_work(run, speed), decimals)
            loop(both_ax, exp_volume, exp_pressure, f"{label}: {net}")
            # Past ten runs the line style tells runs apart; then the compression loops are dotted.
            loop(both_ax, comp_volume, comp_pressure, "_", "--" if line == "-" else ":")
            warnings += [f"{label}: {text}" for text in cycle_gaps(run, speed, PV_QUANTITIES)]
        works_titles = [f"design: {work}" for work in PV_WORKS]
        net_title = f"design: {NET_WORK}" if len(runs) <= 10 else f"design: {NET_WORK_MANY}"
        pv_frames(axes, pressure_unit, [*works_titles[:2], net_title, works_titles[2]])
        title(fig, _designs(runs), f"P–V diagrams at {speed_rpm_text(speed)}")
        add_notes(fig, _notes(runs), warnings, stack=True)
    return fig


def energy_balance(runs: Labelled, styles: Styles = None) -> Figure:
    """Heater, cooler and regenerator heat flows, output power and pumping
    loss against speed, one panel each, each run in its colour; the legend
    in the sixth panel's place."""
    fig = new_figure(12.0, 9.4)
    warnings: list[str] = []
    marked = False
    unit, factor = power_unit(
        np.concatenate([run.summaries[[c for c, *_ in ENERGY_PANELS]].to_numpy().ravel() for _, run in runs])
    )
    with matplotlib.rc_context(STYLE):
        grid = fig.subplots(3, 2, sharex=True)
        axes, legend_ax = list(grid.ravel()[:5]), grid.ravel()[5]
        for row, ((label, run), style) in enumerate(zip(runs, styles or run_styles(len(runs)))):
            s = run.summaries
            speed = s["speed_hz"].to_numpy()
            for ax, (column, *_) in zip(axes, ENERGY_PANELS):
                plot_against_speed(ax, run, speed, s[column] * factor, label=label, **style)
                marked |= mark_overflow(ax, speed, run.overflow_mask(column, SUMMARY), style["color"], row)
            quantities = {column: quantity for column, *_, quantity in ENERGY_PANELS}
            warnings += [f"{label}: {text}" for text in describe(column_gaps(run, s, SUMMARY, quantities))]
        for ax, (_, panel, axis_label, _) in zip(axes, ENERGY_PANELS):
            ax.set_title(panel, fontsize=STYLE["axes.titlesize"] - 1)
            mark_empty(ax)
            ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
            ax.set_ylabel(axis_label.format(unit=unit))
            thousands(ax.yaxis)
        speed_limits(axes[0], [run for _, run in runs])
        for ax in axes[:2]:
            add_rpm_axis(ax)
        # The panel above the legend has no panel below it: it shows its own speeds.
        axes[3].xaxis.set_tick_params(labelbottom=True)
        for ax in (axes[3], axes[4]):
            ax.set_xlabel(SPEED_AXIS_LABEL)
        legend_ax.axis("off")
        handles, _ = axes[0].get_legend_handles_labels()
        if marked:
            handles.append(overflow_legend_entry())
        legend_ax.text(0.0, 1.0, ENERGY_IDENTITY, transform=legend_ax.transAxes, va="top", color="0.3")
        legend_ax.legend(
            handles=handles,
            loc="upper left",
            bbox_to_anchor=(0.0, 0.88),
            title="design",
            frameon=False,
            ncol=1 if len(handles) <= 8 else 2,
        )
        title(fig, _designs(runs), "energy balance against engine speed")
        add_notes(fig, _notes(runs), warnings, stack=True)
    return fig
