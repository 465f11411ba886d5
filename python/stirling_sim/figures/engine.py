"""The figures engineers look at, one function per figure.

Each function takes a Run and returns a matplotlib Figure, so a notebook
shows it and a script saves it with ``fig.savefig(...)``. ``performance``,
``pv_diagram`` and ``energy_balance`` also take several runs, to put
designs side by side: a mapping from label to Run, or a list of Runs
(labelled by deck name); each run is drawn in its own colour, with a
legend (see ``comparison_plots``).

A run of chosen speeds (``simulate(deck, speeds=...)``) is drawn as points
only (a line between them would be a trend the model never computed), its
largest power marked as the largest of those speeds, not as the engine's
peak, and the figure says it holds chosen speeds. Values that are not
finite are left out and values a report could not print (too wide for their
field) are marked; a note at the foot of the figure says which
(``warnings(fig)`` reads those notes back), and where a report's rounding
shows as steps, a note says that too. Quantities are drawn in the units an
engineer reads them in: volumes in cm³, pressures in MPa or kPa and masses
in g or mg (whichever gives numbers of at least 1), temperatures in K,
powers in W, or kW past 10,000 W; speeds in Hz with rpm beside them.
"""

from __future__ import annotations

from typing import Iterable, Sequence

import matplotlib
import numpy as np
from matplotlib import ticker
from matplotlib.figure import Figure

from . import comparison as comparison_plots
from .comparison import ENERGY_IDENTITY, Runs, distinct_labels, labelled_runs
from ..model.extremes import EXACT
from ..files.deck import display_text
from .style import (
    BASELINE_STYLE,
    COLOURS,
    MASS_UNITS,
    NET_WORK,
    OVERFLOW_LABEL,
    PERFORMANCE_PANELS,
    PERFORMANCE_ROUNDING,
    POWER_UNITS,
    PRESSURE_UNITS,
    PV_PANELS,
    PV_QUANTITIES,
    PV_WORKS,
    SPEED_AXIS_LABEL,
    STYLE,
    VOLUME_CM3_PER_M3,
    add_notes,
    add_rpm_axis,
    display_unit,
    loop_works,
    mark_empty,
    mark_overflow,
    net_work,
    net_work_text,
    new_figure,
    notes,
    overflow_legend_entry,
    peak_tag,
    peak_text,
    peak_warnings,
    plot_against_speed,
    power_text,
    power_unit,
    pv_axes,
    pv_frames,
    rounding_notes,
    run_notes,
    speed_limits,
    speed_rpm_text,
    thousands,
    title,
    warnings,
    work_decimals,
    work_text,
)
from .gaps import SPEED_TABLE, SUMMARY, column_gaps, cycle_gaps, describe, finite
from ..model.run import Run, speed_text, speeds_text

__all__ = [
    "MASS_UNITS",
    "OVERFLOW_LABEL",
    "POWER_UNITS",
    "PRESSURE_UNITS",
    "STYLE",
    "VOLUME_CM3_PER_M3",
    "Runs",
    "cycle",
    "default_pv_speeds",
    "display_unit",
    "distinct_labels",
    "energy_balance",
    "labelled_runs",
    "new_figure",
    "notes",
    "peak_speed",
    "performance",
    "power_text",
    "power_unit",
    "pv_diagram",
    "warnings",
]

# The energy balance's lines: column, colour, legend label, line style, marker
# (for chosen speeds, drawn as points) and what a note calls it.
ENERGY_LINES = (
    ("heater_power_w", COLOURS["heater"], "heat into the heater", "-", "o", "heater heat flow"),
    ("regen_power_w", COLOURS["regenerator"], "net heat into the\nregenerator gas", "-", "s", "regenerator heat flow"),
    ("cooler_power_w", COLOURS["cooler"], "heat removed by\nthe cooler", "-", "v", "cooler heat flow"),
    ("power_w", "black", "output power", "--", "D", "output power"),
    (
        "pumping_power_w",
        COLOURS["pumping"],
        "pumping loss (negative:\npower spent on the flow\nthrough the tubes)",
        ":",
        "^",
        "pumping loss",
    ),
)

CYCLE_QUANTITIES = {
    "exp_temp_k": "expansion-space temperature",
    "comp_temp_k": "compression-space temperature",
    "exp_pressure_pa": "expansion-space pressure",
    "comp_pressure_pa": "compression-space pressure",
    "dead_pressure_pa": "dead-space pressure",
    "exp_mass_kg": "expansion-space mass",
    "comp_mass_kg": "compression-space mass",
}


def _notes(run: Run, warnings: list[str]) -> tuple[list[str], list[str], list[str]]:
    # add_notes' arguments for one run: its notes, the warnings, the right-hand note.
    left, right = run_notes(run)
    return left, warnings, right


def peak_speed(run: Run) -> float:
    """The speed (Hz) of the largest power (for chosen speeds: the largest among them)."""
    return float(run.peak["speed_hz"])


def default_pv_speeds(run: Run) -> list[float]:
    """The slowest speed, the peak and the fastest with positive power; up to four chosen speeds: all of them."""
    table = run.speed_table
    if not run.is_sweep and len(table) <= 4:
        return [float(s) for s in table["speed_hz"]]
    positive = table.loc[table["power_w"] > 0, "speed_hz"]
    chosen = [float(table["speed_hz"].iloc[0]), peak_speed(run)]
    if not positive.empty:
        chosen.append(float(positive.iloc[-1]))
    return sorted(set(chosen))


def performance(runs: Runs) -> Figure:
    """Output power, thermal efficiency and torque against speed, the peak power marked.

    Several runs (a mapping from label to Run, or a list) are drawn side by
    side, each in its own colour, their peaks in the legend.
    """
    several = labelled_runs(runs)
    if several is not None:
        return comparison_plots.performance(several)
    run = runs
    assert isinstance(run, Run)
    table = run.speed_table
    speed = table["speed_hz"].to_numpy()
    fig = new_figure(8.0, 8.6)
    quantities = {column: quantity for column, _, quantity in PERFORMANCE_PANELS}
    gaps = column_gaps(run, table, SPEED_TABLE, quantities)
    power_unit_name, power_factor = power_unit(table["power_w"])
    factors = {"power_w": power_factor}
    with matplotlib.rc_context(STYLE):
        axes = fig.subplots(3, 1, sharex=True)
        for ax, (column, label, quantity) in zip(axes, PERFORMANCE_PANELS):
            colour = COLOURS[quantity]
            label = label.format(unit=power_unit_name)
            plot_against_speed(ax, run, speed, table[column] * factors.get(column, 1.0), color=colour, label=label)
            mark_overflow(ax, speed, run.overflow_mask(column), colour)
            ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
            ax.set_ylabel(label)
            thousands(ax.yaxis)
            mark_empty(ax)
        peak = run.peak_power
        if peak.known and np.isfinite(peak.value):
            exact = peak.certainty == EXACT
            if exact:
                for ax in axes:
                    ax.axvline(peak.speed_hz, color=COLOURS["peak"], linestyle=":", linewidth=1.0)
            marker = f"{peak_tag(run)} power" if exact else "largest power the report could print"
            top = peak.value * power_factor
            axes[0].plot([peak.speed_hz], [top], "o", color=COLOURS["peak"], markersize=7, label=marker)
            axes[0].set_ylim(top=max(top, 0.0) * 1.08 + 1e-12)
        # The largest power in words heads the power panel, where no curve runs under it.
        axes[0].set_title(peak_text(run, peak), loc="left", fontweight="bold", fontsize=STYLE["axes.titlesize"])
        add_rpm_axis(axes[0])
        axes[-1].set_xlabel(SPEED_AXIS_LABEL)
        speed_limits(axes[-1], [run])
        title(fig, run.name, "performance against engine speed" if run.is_sweep else "performance at chosen speeds")
        left, right = run_notes(run)
        add_notes(fig, left, describe(gaps) + peak_warnings(run), right + rounding_notes(run, PERFORMANCE_ROUNDING))
    return fig


def _check_speeds(run: Run, speeds: Iterable[float]) -> list[float]:
    known = set(run.speed_table["speed_hz"].tolist())
    out = []
    for s in speeds:
        if float(s) not in known:
            raise ValueError(f"no speed {speed_text(s)} Hz in this run; it has {speeds_text(run.speeds)}")
        out.append(float(s))
    return out


def pv_diagram(runs: Runs, speeds: Sequence[float] | float | None = None) -> Figure:
    """Pressure against volume of the expansion space and the compression
    space, both together, and the dead-space pressure against the engine's
    volume.

    The working spaces' loops hold the work of each space, and together the
    net work of one cycle, which their panel's legend gives as that sum. The
    dead-space loop's area is not a work the engine does (it counts the work
    spent pushing the gas through the tubes as well), and its legend says so.

    Of one run: drawn at the peak-power speed and up to three more
    ``speeds`` (default: the slowest, the peak and the fastest with positive
    power; for a run of up to four chosen speeds, all of them).

    Of several runs (a mapping from label to Run, or a list): drawn at one
    speed they all hold, ``speeds`` (a number, or a list of one); by
    default the first run's peak, when all hold it, else the speed all hold
    nearest to it.
    """
    several = labelled_runs(runs)
    if several is not None:
        return comparison_plots.pv_diagram(several, comparison_plots.one_speed(speeds))
    run = runs
    assert isinstance(run, Run)
    if speeds is not None and not isinstance(speeds, Iterable):
        speeds = [speeds]
    peak_hz = peak_speed(run)
    chosen = default_pv_speeds(run) if speeds is None else sorted({peak_hz, *_check_speeds(run, speeds)})
    if speeds is not None and len(chosen) > 4:
        raise ValueError("a P–V diagram shows the peak and at most three more speeds")
    # Only a peak known for certain is called the peak.
    tag = f", {peak_tag(run)}" if run.peak_power.certainty == EXACT else ""
    fig = new_figure(12.0, 11.0)
    gaps: list[str] = []
    with matplotlib.rc_context(STYLE):
        exp_ax, comp_ax, both_ax, dead_ax = axes = pv_axes(fig)
        colours = matplotlib.colormaps["viridis"](np.linspace(0.0, 0.85, len(chosen)))
        pressure_unit, pressure_factor = display_unit(
            np.concatenate([run.cycle(s)[[p for _, _, p in PV_PANELS]].to_numpy().ravel() for s in chosen]),
            PRESSURE_UNITS,
        )
        decimals = work_decimals([w for speed in chosen for w in loop_works(run, speed)])
        for speed, colour in zip(chosen, colours):
            cycle = run.cycle(speed)
            works = loop_works(run, speed)
            name = f"{speed_rpm_text(speed)}{tag if speed == peak_hz else ''}"
            style = {"linewidth": 2.6} if speed == peak_hz else {"linewidth": 1.6}

            def loop(ax, volume: str, pressure: str, label: str, **more) -> None:
                x = finite(cycle[volume]) * VOLUME_CM3_PER_M3
                ax.plot(x, finite(cycle[pressure]) * pressure_factor, color=colour, label=label, **style, **more)

            for ax, (_, volume, pressure), work in zip((exp_ax, comp_ax, dead_ax), PV_PANELS, works):
                loop(ax, volume, pressure, f"{name}: {work_text(work, decimals)}")
            (_, exp_volume, exp_pressure), (_, comp_volume, comp_pressure), _ = PV_PANELS
            net = net_work_text(works[0], works[1], net_work(run, speed), decimals)
            loop(both_ax, exp_volume, exp_pressure, f"{name}: {net}")
            loop(both_ax, comp_volume, comp_pressure, "_", linestyle="--")
            gaps += cycle_gaps(run, speed, PV_QUANTITIES)
        works_titles = [f"speed: {work}" for work in PV_WORKS]
        pv_frames(axes, pressure_unit, [*works_titles[:2], f"speed: {NET_WORK}", works_titles[2]])
        title(fig, run.name, "P–V diagrams")
        add_notes(fig, *_notes(run, gaps))
    return fig


def cycle(run: Run, speed: float | None = None, *, baseline: Run | None = None) -> Figure:
    """One cycle against crank angle: working-space temperatures, the three pressures and the two masses.

    A ``baseline`` run (holding the same speed) is drawn under the run in
    grey, dashed, as ``stirling serve``'s page draws it."""
    speed = peak_speed(run) if speed is None else _check_speeds(run, [speed])[0]
    if baseline is not None:
        _check_speeds(baseline, [speed])
    rows = run.cycle(speed)
    base = baseline.cycle(speed) if baseline is not None else None
    both = [rows] if base is None else [rows, base]
    angle = rows["crank_angle_deg"].to_numpy()
    fig = new_figure(10.0, 9.0)
    with matplotlib.rc_context(STYLE):
        temp_ax, pressure_ax, mass_ax = fig.subplots(3, 1, sharex=True)
        pressures = ("exp_pressure_pa", "comp_pressure_pa", "dead_pressure_pa")
        masses = ("exp_mass_kg", "comp_mass_kg")
        pressure_unit, pressure_factor = display_unit(np.concatenate([r[list(pressures)].to_numpy() for r in both]), PRESSURE_UNITS)
        mass_unit, mass_factor = display_unit(np.concatenate([r[list(masses)].to_numpy() for r in both]), MASS_UNITS)
        panels = (
            (temp_ax, 1.0, (
                ("exp_temp_k", COLOURS["expansion"], "expansion space"),
                ("comp_temp_k", COLOURS["compression"], "compression space"),
            )),
            (pressure_ax, pressure_factor, (
                ("exp_pressure_pa", COLOURS["expansion"], "expansion space"),
                ("comp_pressure_pa", COLOURS["compression"], "compression space"),
                ("dead_pressure_pa", COLOURS["dead"], "dead space\n(heater, regenerator,\ncooler)"),
            )),
            (mass_ax, mass_factor, (
                ("exp_mass_kg", COLOURS["expansion"], "expansion space"),
                ("comp_mass_kg", COLOURS["compression"], "compression space"),
            )),
        )  # fmt: skip
        for ax, factor, lines in panels:
            if base is not None and baseline is not None:
                for n, (column, _, _) in enumerate(lines):
                    label = f"baseline ({display_text(baseline.name)})" if n == 0 else "_"
                    ax.plot(
                        base["crank_angle_deg"].to_numpy(), finite(base[column]) * factor, label=label,
                        color=BASELINE_STYLE["color"], linestyle=BASELINE_STYLE["linestyle"], linewidth=1.4,
                    )  # fmt: skip
            for column, colour, label in lines:
                ax.plot(angle, finite(rows[column]) * factor, color=colour, label=label)
        temp_ax.set_ylabel("Gas temperature (K)")
        pressure_ax.set_ylabel(f"Pressure ({pressure_unit})")
        mass_ax.set_ylabel(f"Gas mass ({mass_unit})")
        for ax in (temp_ax, pressure_ax, mass_ax):
            ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0)
            mark_empty(ax)
        mass_ax.set_xlabel("Crank angle from the largest engine volume (degrees)")
        mass_ax.set_xlim(0, 360)
        mass_ax.xaxis.set_major_locator(ticker.MultipleLocator(45))
        title(fig, run.name, f"one cycle at {speed_rpm_text(speed)}")
        _, printed = run_notes(run)
        gaps = cycle_gaps(run, speed, CYCLE_QUANTITIES)
        if baseline is not None:
            gaps += [f"baseline: {gap}" for gap in cycle_gaps(baseline, speed, CYCLE_QUANTITIES)]
        add_notes(fig, [], gaps, printed)
    return fig


def energy_balance(runs: Runs) -> Figure:
    """Heater, regenerator and cooler heat flows, output power and pumping loss against speed.

    Several runs (a mapping from label to Run, or a list) are drawn side by
    side: one panel per quantity, each run in its own colour.
    """
    several = labelled_runs(runs)
    if several is not None:
        return comparison_plots.energy_balance(several)
    run = runs
    assert isinstance(run, Run)
    s = run.summaries
    speed = s["speed_hz"].to_numpy()
    fig = new_figure(10.5, 6.2)
    gaps = column_gaps(run, s, SUMMARY, {column: quantity for column, *_, quantity in ENERGY_LINES})
    unit, factor = power_unit(s[[column for column, *_ in ENERGY_LINES]].to_numpy())
    with matplotlib.rc_context(STYLE):
        ax = fig.subplots()
        for column, colour, label, style, marker, _ in ENERGY_LINES:
            plot_against_speed(ax, run, speed, s[column] * factor, marker, color=colour, linestyle=style, label=label)
        marked = [
            mark_overflow(ax, speed, run.overflow_mask(column, SUMMARY), colour, row)
            for row, (column, colour, *_) in enumerate(ENERGY_LINES)
        ]
        mark_empty(ax)
        ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
        ax.set_xlabel(SPEED_AXIS_LABEL)
        ax.set_ylabel(f"Heat flow or power ({unit})")
        speed_limits(ax, [run])
        thousands(ax.yaxis)
        add_rpm_axis(ax)
        handles, labels = ax.get_legend_handles_labels()
        if any(marked):
            handles.append(overflow_legend_entry())
        # Beside the axes, where it covers no curve.
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0)
        ax.set_title(ENERGY_IDENTITY, fontsize=STYLE["axes.labelsize"], color="0.3")
        title(fig, run.name, "energy balance against engine speed" if run.is_sweep else "energy balance at chosen speeds")
        add_notes(fig, *_notes(run, describe(gaps)))
    return fig
