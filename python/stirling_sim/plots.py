"""The figures engineers look at, one function per figure.

Each function takes a Run and returns a matplotlib Figure, so a notebook
shows it and a script saves it with ``fig.savefig(...)``. ``performance``,
``pv_diagram`` and ``energy_balance`` also take several runs, to put
designs side by side: a mapping from label to Run, or a list of Runs
(labelled by deck name); each run is drawn in its own colour, with a
legend (see ``comparison_plots``).

A run of chosen speeds (``simulate(deck, speeds=...)``) is drawn as points
joined by lines, its largest power marked as the largest of those speeds,
not as the engine's peak, and the figure says it holds chosen speeds.
Values that are not finite are left out and values a report could not print
(too wide for their field) are marked; a note at the foot of the figure
says which (``warnings(fig)`` reads those notes back). Quantities are drawn
in the units an engineer reads them in: volumes in cm³, pressures in MPa or
kPa and masses in g or mg (whichever gives numbers of at least 1),
temperatures in K, powers in W.
"""

from __future__ import annotations

from typing import Iterable, Sequence

import matplotlib
import numpy as np
from matplotlib import ticker
from matplotlib.figure import Figure

from . import comparison_plots
from .comparison_plots import Runs, distinct_labels, labelled_runs
from .extremes import EXACT
from .figure_style import (
    COLOURS,
    MASS_UNITS,
    OVERFLOW_LABEL,
    PERFORMANCE_PANELS,
    PRESSURE_UNITS,
    PV_PANELS,
    PV_QUANTITIES,
    STYLE,
    VOLUME_CM3_PER_M3,
    add_notes,
    display_unit,
    loop_works,
    mark_empty,
    mark_overflow,
    new_figure,
    notes,
    overflow_legend_entry,
    peak_tag,
    peak_text,
    peak_warnings,
    plot_against_speed,
    power_text,
    run_notes,
    speed_limits,
    thousands,
    title,
    warnings,
)
from .gaps import SPEED_TABLE, SUMMARY, column_gaps, cycle_gaps, describe, finite
from .run import Run, speed_text, speeds_text

__all__ = [
    "MASS_UNITS",
    "OVERFLOW_LABEL",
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
    "pv_diagram",
    "warnings",
]

# The energy balance's lines: column, colour, legend label, line style, and what a note calls it.
ENERGY_LINES = (
    ("heater_power_w", COLOURS["heater"], "heat into the heater", "-", "heater heat flow"),
    ("regen_power_w", COLOURS["regenerator"], "net heat into the regenerator gas", "-", "regenerator heat flow"),
    ("cooler_power_w", COLOURS["cooler"], "heat removed by the cooler", "-", "cooler heat flow"),
    ("power_w", "black", "output power", "--", "output power"),
    (
        "pumping_power_w",
        COLOURS["pumping"],
        "pumping loss (negative: power spent\non the flow through the tubes)",
        ":",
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
    fig = new_figure(8.0, 8.0)
    quantities = {column: quantity for column, _, quantity in PERFORMANCE_PANELS}
    gaps = column_gaps(run, table, SPEED_TABLE, quantities)
    with matplotlib.rc_context(STYLE):
        axes = fig.subplots(3, 1, sharex=True)
        for ax, (column, label, quantity) in zip(axes, PERFORMANCE_PANELS):
            colour = COLOURS[quantity]
            plot_against_speed(ax, run, speed, table[column], color=colour, label=label)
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
            axes[0].plot([peak.speed_hz], [peak.value], "o", color=COLOURS["peak"], markersize=7, label=marker)
            # The label sits inside the plot, on whichever side of the peak has room.
            right = peak.speed_hz < 0.6 * speed.max()
            axes[0].annotate(
                peak_text(run, peak),
                xy=(peak.speed_hz, peak.value),
                xytext=(14 if right else -14, -30),
                textcoords="offset points",
                ha="left" if right else "right",
                va="top",
                fontweight="bold",
                bbox={"boxstyle": "round,pad=0.3", "facecolor": "white", "edgecolor": "0.7", "alpha": 0.9},
            )
            axes[0].set_ylim(top=max(peak.value, 0.0) * 1.12 + 1e-12)
        axes[-1].set_xlabel("Engine speed (Hz)")
        speed_limits(axes[-1], [run])
        title(fig, run.name, "performance against engine speed" if run.is_sweep else "performance at chosen speeds")
        add_notes(fig, *_notes(run, describe(gaps) + peak_warnings(run)))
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
    """Pressure against volume of the expansion space, the compression space and the whole engine.

    Of one run: drawn at the peak-power speed and up to three more
    ``speeds`` (default: the slowest, the peak and the fastest with positive
    power; for a run of up to four chosen speeds, all of them); each loop's
    enclosed work is in the legend.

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
    tag = f" ({peak_tag(run)})" if run.peak_power.certainty == EXACT else ""
    fig = new_figure(13.0, 5.2)
    gaps: list[str] = []
    with matplotlib.rc_context(STYLE):
        axes = fig.subplots(1, 3, sharey=True)
        colours = matplotlib.colormaps["viridis"](np.linspace(0.0, 0.85, len(chosen)))
        pressure_unit, pressure_factor = display_unit(
            np.concatenate([run.cycle(s)[[p for _, _, p in PV_PANELS]].to_numpy().ravel() for s in chosen]),
            PRESSURE_UNITS,
        )
        for speed, colour in zip(chosen, colours):
            cycle = run.cycle(speed)
            works = loop_works(run, speed)
            style = {"linewidth": 2.6} if speed == peak_hz else {"linewidth": 1.6}
            for ax, (_, volume, pressure), work in zip(axes, PV_PANELS, works):
                ax.plot(
                    finite(cycle[volume]) * VOLUME_CM3_PER_M3,
                    finite(cycle[pressure]) * pressure_factor,
                    color=colour,
                    label=f"{speed_text(speed)} Hz{tag if speed == peak_hz else ''}: {work:,.2f} J",
                    **style,
                )
            gaps += cycle_gaps(run, speed, PV_QUANTITIES)
        for ax, (panel, _, _) in zip(axes, PV_PANELS):
            ax.set_title(panel)
            ax.set_xlabel("Volume (cm³)")
            ax.legend(title="speed: enclosed work", loc="best")
            mark_empty(ax)
        axes[0].set_ylabel(f"Pressure ({pressure_unit})")
        title(fig, run.name, "P–V diagrams")
        add_notes(fig, *_notes(run, gaps))
    return fig


def cycle(run: Run, speed: float | None = None) -> Figure:
    """One cycle against crank angle: working-space temperatures, the three pressures and the two masses."""
    speed = peak_speed(run) if speed is None else _check_speeds(run, [speed])[0]
    rows = run.cycle(speed)
    angle = rows["crank_angle_deg"].to_numpy()
    fig = new_figure(10.0, 9.0)
    with matplotlib.rc_context(STYLE):
        temp_ax, pressure_ax, mass_ax = fig.subplots(3, 1, sharex=True)
        temp_ax.plot(angle, finite(rows["exp_temp_k"]), color=COLOURS["expansion"], label="expansion space")
        temp_ax.plot(angle, finite(rows["comp_temp_k"]), color=COLOURS["compression"], label="compression space")
        temp_ax.set_ylabel("Gas temperature (K)")
        pressures = ("exp_pressure_pa", "comp_pressure_pa", "dead_pressure_pa")
        pressure_unit, pressure_factor = display_unit(rows[list(pressures)].to_numpy(), PRESSURE_UNITS)
        for column, colour, label in (
            ("exp_pressure_pa", COLOURS["expansion"], "expansion space"),
            ("comp_pressure_pa", COLOURS["compression"], "compression space"),
            ("dead_pressure_pa", COLOURS["dead"], "dead space\n(heater, regenerator,\ncooler)"),
        ):
            pressure_ax.plot(angle, finite(rows[column]) * pressure_factor, color=colour, label=label)
        pressure_ax.set_ylabel(f"Pressure ({pressure_unit})")
        mass_unit, mass_factor = display_unit(rows[["exp_mass_kg", "comp_mass_kg"]].to_numpy(), MASS_UNITS)
        for column, colour, label in (
            ("exp_mass_kg", COLOURS["expansion"], "expansion space"),
            ("comp_mass_kg", COLOURS["compression"], "compression space"),
        ):
            mass_ax.plot(angle, finite(rows[column]) * mass_factor, color=colour, label=label)
        mass_ax.set_ylabel(f"Gas mass ({mass_unit})")
        for ax in (temp_ax, pressure_ax, mass_ax):
            ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0)
            mark_empty(ax)
        mass_ax.set_xlabel("Crank angle from the largest engine volume (degrees)")
        mass_ax.set_xlim(0, 360)
        mass_ax.xaxis.set_major_locator(ticker.MultipleLocator(45))
        title(fig, run.name, f"one cycle at {speed_text(speed)} Hz")
        _, printed = run_notes(run)
        add_notes(fig, [], cycle_gaps(run, speed, CYCLE_QUANTITIES), printed)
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
    fig = new_figure(9.0, 5.8)
    gaps = column_gaps(run, s, SUMMARY, {column: quantity for column, *_, quantity in ENERGY_LINES})
    with matplotlib.rc_context(STYLE):
        ax = fig.subplots()
        for column, colour, label, style, _ in ENERGY_LINES:
            plot_against_speed(ax, run, speed, s[column], color=colour, linestyle=style, label=label)
        marked = [
            mark_overflow(ax, speed, run.overflow_mask(column, SUMMARY), colour, row)
            for row, (column, colour, *_) in enumerate(ENERGY_LINES)
        ]
        mark_empty(ax)
        ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
        ax.set_xlabel("Engine speed (Hz)")
        ax.set_ylabel("Heat flow or power (W)")
        speed_limits(ax, [run])
        thousands(ax.yaxis)
        handles, labels = ax.get_legend_handles_labels()
        if any(marked):
            handles.append(overflow_legend_entry())
        # Where values are missing the curves may lie anywhere: the legend finds room.
        ax.legend(handles=handles, loc="best" if gaps else "upper left")
        ax.text(
            0.99,
            0.02,
            "heater + regenerator − cooler = output power",
            transform=ax.transAxes,
            ha="right",
            va="bottom",
            color="0.3",
        )
        title(fig, run.name, "energy balance against engine speed" if run.is_sweep else "energy balance at chosen speeds")
        add_notes(fig, *_notes(run, describe(gaps)))
    return fig
