"""The figures engineers look at, one function per figure.

Each function takes a Run and returns a matplotlib Figure, so a notebook
shows it and a script saves it with ``fig.savefig(...)``. ``performance``,
``pv_diagram`` and ``energy_balance`` also take several runs, to put
designs side by side: a mapping from label to Run, or a list of Runs
(labelled by deck name, see ``runs``); each run is drawn in its own
colour (or in the ``styles`` given, one per run), with a legend. Each
figure is drawn by one function, whether of one run or of several: what
differs is the look of each run's lines (one run's in the colours of its
quantities, several runs' in a colour per run) and where the legend sits.

The model's power is its indicated power, without mechanical or
heat-transfer losses, and every figure calls it so; the performance figure
says at its foot where brake power, at the shaft, comes from.

A run of chosen speeds (``simulate(deck, speeds=...)``) is drawn as points
only (a line between them would be a trend the model never computed), its
largest indicated power marked as the most of those speeds, not as the
engine's peak, and the figure says it holds chosen speeds. Values that are not
finite are left out and values a report could not print (too wide for their
field) are marked; a note at the foot of the figure says which
(``warnings(fig)`` reads those notes back), and where a report's rounding
shows as steps, a note says that too. Quantities are drawn in the units an
engineer reads them in: volumes in cm³, pressures in MPa or kPa and masses
in g or mg (whichever gives numbers of at least 1), temperatures in K,
powers in W, or kW past 10,000 W; speeds in Hz with rpm beside them.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Iterable, Sequence

import matplotlib
import numpy as np
from matplotlib import ticker
from matplotlib.figure import Figure

from ..files.deck import display_text
from ..model.cycle_work import loop_works, net_work
from ..model.extremes import EXACT
from ..model.run import Run, speed_text, speeds_text
from ..text import (
    MASS_UNITS,
    POWER_UNITS,
    PRESSURE_UNITS,
    INDICATED_POWER,
    VOLUME_CM3_PER_M3,
    display_unit,
    power_unit,
    speed_rpm_text,
)
from .gaps import SPEED_TABLE, SUMMARY, column_gaps, cycle_gaps, describe, finite
from .notes import (
    INDICATED_POWER_NOTES,
    PERFORMANCE_ROUNDING,
    add_notes,
    grouped_notes,
    net_work_text,
    notes,
    peak_name,
    peak_text,
    peak_warnings,
    power_text,
    rounding_notes,
    run_notes,
    title,
    warnings,
    work_decimals,
    work_text,
)
from .runs import Labelled, Runs, Styles, distinct_labels, labelled_runs, one_speed, shared_speed
from .style import (
    BASELINE_STYLE,
    COLOURS,
    NET_WORK,
    NET_WORK_MANY,
    OVERFLOW_LABEL,
    PERFORMANCE_PANELS,
    PV_PANELS,
    PV_QUANTITIES,
    PV_WORKS,
    SPEED_AXIS_LABEL,
    STYLE,
    add_rpm_axis,
    legend_below,
    mark_empty,
    mark_overflow,
    new_figure,
    overflow_legend_entry,
    plot_against_speed,
    pv_axes,
    pv_frames,
    run_styles,
    speed_limits,
    thousands,
)

__all__ = [
    "ENERGY_IDENTITY",
    "ENERGY_PANELS",
    "MASS_UNITS",
    "OVERFLOW_LABEL",
    "POWER_UNITS",
    "PRESSURE_UNITS",
    "STYLE",
    "VOLUME_CM3_PER_M3",
    "Runs",
    "Styles",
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

# The energy balance's lines of one run, all in one panel: column, colour,
# legend label, line style, marker (for chosen speeds, drawn as points) and
# what a note calls it.
ENERGY_LINES = (
    ("heater_power_w", COLOURS["heater"], "heat into the heater", "-", "o", "heater heat flow"),
    ("regen_power_w", COLOURS["regenerator"], "net heat into the\nregenerator gas", "-", "s", "regenerator heat flow"),
    ("cooler_power_w", COLOURS["cooler"], "heat removed by\nthe cooler", "-", "v", "cooler heat flow"),
    ("power_w", "black", INDICATED_POWER, "--", "D", INDICATED_POWER),
    (
        "pumping_power_w",
        COLOURS["pumping"],
        "pumping loss (negative:\npower spent on the flow\nthrough the tubes)",
        ":",
        "^",
        "pumping loss",
    ),
)
# The energy balance of several runs: one panel per quantity, in reading
# order; the axis label's unit follows the values.
ENERGY_PANELS = (
    ("heater_power_w", "Heat into the heater", "Heat flow ({unit})", "heater heat flow"),
    ("cooler_power_w", "Heat removed by the cooler", "Heat flow ({unit})", "cooler heat flow"),
    ("regen_power_w", "Net heat into the regenerator gas", "Heat flow ({unit})", "regenerator heat flow"),
    ("power_w", INDICATED_POWER.capitalize(), "Power ({unit})", INDICATED_POWER),
    ("pumping_power_w", "Pumping loss (negative: power spent on the flow)", "Power ({unit})", "pumping loss"),
)
ENERGY_IDENTITY = f"heater + regenerator − cooler = {INDICATED_POWER}"

CYCLE_QUANTITIES = {
    "exp_temp_k": "expansion-space temperature",
    "comp_temp_k": "compression-space temperature",
    "exp_pressure_pa": "expansion-space pressure",
    "comp_pressure_pa": "compression-space pressure",
    "dead_pressure_pa": "dead-space pressure",
    "exp_mass_kg": "expansion-space mass",
    "comp_mass_kg": "compression-space mass",
}


@dataclass(frozen=True)
class Drawn:
    """The runs a figure draws, labelled, with each run's look: ``one`` when
    a single Run was given (drawn in its quantities' colours, without a
    legend of designs), else several side by side, each in its style."""

    runs: Labelled
    styles: list[dict[str, str]]
    one: bool

    @classmethod
    def of(cls, runs: Runs, styles: Styles = None) -> Drawn:
        several = labelled_runs(runs)
        if several is None:
            assert isinstance(runs, Run)
            return cls([("", runs)], [{}], True)
        return cls(several, [dict(s) for s in (styles or run_styles(len(several)))], False)

    def __iter__(self):
        """(row, label, run, style) of each run, in order."""
        return ((row, label, run, style) for row, ((label, run), style) in enumerate(zip(self.runs, self.styles)))

    @property
    def first(self) -> Run:
        return self.runs[0][1]

    def said(self, label: str, texts: Iterable[str]) -> list[str]:
        """A run's warnings as the figure writes them: named by the run's label where several are drawn."""
        return list(texts) if self.one else [f"{label}: {text}" for text in texts]

    def name(self) -> str:
        """What the title names: the deck's name, the one design's label, or how many designs."""
        if self.one:
            return self.first.name
        return f"{len(self.runs)} designs" if len(self.runs) != 1 else self.runs[0][0]

    def add_notes(
        self,
        fig: Figure,
        warnings: list[str],
        rounding: dict[str, tuple[str, str]] | None = None,
        figure_notes: Sequence[str] = (),
    ) -> None:
        """The figure's foot: ``figure_notes`` (of the figure, not of a run)
        first; one run's notes at the left and right; several runs' each
        once, naming the runs it holds for, stacked above the warnings."""
        if self.one:
            left, right = run_notes(self.first)
            add_notes(fig, [*figure_notes, *left], warnings, right + (rounding_notes(self.first, rounding) if rounding else []))
            return
        said = [(label, note) for label, run in self.runs for side in run_notes(run) for note in side]
        if rounding:
            said += [(label, note) for label, run in self.runs for note in rounding_notes(run, rounding)]
        add_notes(fig, [*figure_notes, *grouped_notes(said, [label for label, _ in self.runs])], warnings, stack=True)


def peak_speed(run: Run) -> float:
    """The speed (Hz) of the largest indicated power (for chosen speeds: the largest among them)."""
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


def performance(runs: Runs, styles: Styles = None) -> Figure:
    """Indicated power, thermal efficiency and torque against speed, the
    peak indicated power marked; a note at the foot says what indicated
    power leaves out and where brake power comes from.

    Several runs (a mapping from label to Run, or a list) are drawn side by
    side, each in its own colour (or its ``styles`` entry, one per run: a
    baseline drawn grey), each run's peak marked in its colour and written
    in the legend under the panels.
    """
    drawn = Drawn.of(runs, styles)
    fig = new_figure(8.0, 8.6) if drawn.one else new_figure(9.0, 8.6)
    unit, power_factor = power_unit(np.concatenate([run.speed_table["power_w"].to_numpy() for _, run in drawn.runs]))
    factors = {"power_w": power_factor}
    quantities = {column: words for column, _, _, words in PERFORMANCE_PANELS}
    warnings: list[str] = []
    marked = False
    with matplotlib.rc_context(STYLE):
        axes = fig.subplots(3, 1, sharex=True)
        for row, label, run, style in drawn:
            table = run.speed_table
            speed = table["speed_hz"].to_numpy()
            for n, (ax, (column, axis_label, colour, _)) in enumerate(zip(axes, PERFORMANCE_PANELS)):
                if drawn.one:  # each quantity in its colour
                    look = {"color": COLOURS[colour], "label": axis_label.format(unit=unit)}
                else:  # each run in its colour, its peak in the legend
                    look = {"label": f"{label}: {peak_text(run)}" if n == 0 else label, **style}
                plot_against_speed(ax, run, speed, table[column] * factors.get(column, 1.0), **look)
                marked |= mark_overflow(ax, speed, run.overflow_mask(column), look["color"], row)
            if not drawn.one:
                _mark_peak(axes, run, power_factor, style["color"])
            warnings += drawn.said(label, describe(column_gaps(run, table, SPEED_TABLE, quantities)))
            warnings += peak_warnings(run, label)
        for ax, (_, axis_label, _, _) in zip(axes, PERFORMANCE_PANELS):
            mark_empty(ax)
            ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
            ax.set_ylabel(axis_label.format(unit=unit))
            thousands(ax.yaxis)
        if drawn.one:
            run = drawn.first
            _mark_peak(axes, run, power_factor)
            # The largest power in words heads the power panel, where no curve runs under it.
            axes[0].set_title(peak_text(run), loc="left", fontweight="bold", fontsize=STYLE["axes.titlesize"])
        add_rpm_axis(axes[0])
        axes[-1].set_xlabel(SPEED_AXIS_LABEL)
        speed_limits(axes[-1], [run for _, run in drawn.runs])
        if not drawn.one:
            handles, _ = axes[0].get_legend_handles_labels()
            if marked:
                handles.append(overflow_legend_entry())
            legend_below(axes[-1], handles, title="design")
        sweep = not drawn.one or drawn.first.is_sweep
        title(fig, drawn.name(), "performance against engine speed" if sweep else "performance at chosen speeds")
        drawn.add_notes(fig, warnings, PERFORMANCE_ROUNDING, INDICATED_POWER_NOTES)
    return fig


def _mark_peak(axes: Sequence, run: Run, power_factor: float, colour: str | None = None) -> None:
    """The largest indicated power as a point on the power panel: of one run (no
    ``colour``) in black, named in its legend, a line through every panel
    at its speed when it is the peak for certain; of one of several runs in
    the run's colour, hollow when a larger power may be among unknown values."""
    peak = run.peak_power
    if not (peak.known and np.isfinite(peak.value)):
        return
    exact = peak.certainty == EXACT
    top = peak.value * power_factor
    if colour is not None:
        face = colour if exact else "white"
        axes[0].plot([peak.speed_hz], [top], "o", color=colour, markerfacecolor=face, markersize=8)
        return
    if exact:
        for ax in axes:
            ax.axvline(peak.speed_hz, color=COLOURS["peak"], linestyle=":", linewidth=1.0)
    marker = peak_name(run) if exact else f"largest {INDICATED_POWER} the report could print"
    axes[0].plot([peak.speed_hz], [top], "o", color=COLOURS["peak"], markersize=7, label=marker)
    axes[0].set_ylim(top=max(top, 0.0) * 1.08 + 1e-12)


def _check_speeds(run: Run, speeds: Iterable[float]) -> list[float]:
    known = set(run.speed_table["speed_hz"].tolist())
    out = []
    for s in speeds:
        if float(s) not in known:
            raise ValueError(f"no speed {speed_text(s)} Hz in this run; it has {speeds_text(run.speeds)}")
        out.append(float(s))
    return out


@dataclass(frozen=True)
class _Loops:
    """One run's P–V loops at one speed: the legend's name for them, their
    colour, the working spaces' line style and the compression loop's in the
    panel of both, and a line width (None: the style's)."""

    label: str
    run: Run
    speed: float
    colour: object
    linestyle: str
    compression_style: str
    linewidth: float | None = None


def _pv_loops_of_one(run: Run, speeds: Sequence[float] | float | None) -> list[_Loops]:
    # One run at the peak-power speed and up to three more, the peak drawn thicker.
    if speeds is not None and not isinstance(speeds, Iterable):
        speeds = [speeds]
    peak_hz = peak_speed(run)
    chosen = default_pv_speeds(run) if speeds is None else sorted({peak_hz, *_check_speeds(run, speeds)})
    if speeds is not None and len(chosen) > 4:
        raise ValueError("a P–V diagram shows the peak and at most three more speeds")
    # Only a peak known for certain is called the peak.
    tag = f", {peak_name(run)}" if run.peak_power.certainty == EXACT else ""
    colours = matplotlib.colormaps["viridis"](np.linspace(0.0, 0.85, len(chosen)))
    return [
        _Loops(
            f"{speed_rpm_text(speed)}{tag if speed == peak_hz else ''}", run, speed, colour, "-", "--",
            2.6 if speed == peak_hz else 1.6,
        )  # fmt: skip
        for speed, colour in zip(chosen, colours)
    ]


def _pv_loops_of_several(drawn: Drawn, speeds: Sequence[float] | float | None) -> list[_Loops]:
    # Several runs at one speed they all hold; past ten runs the line style
    # tells runs apart, and then the compression loops are dotted.
    speed = one_speed(speeds)
    speed = shared_speed(drawn.runs) if speed is None else speed
    for label, run in drawn.runs:
        if speed not in set(run.speeds.tolist()):
            raise ValueError(f"{label} has no speed {speed_text(speed)} Hz; it has {speeds_text(run.speeds)}")
    return [
        _Loops(label, run, speed, style["color"], style["linestyle"], "--" if style["linestyle"] == "-" else ":")
        for _, label, run, style in drawn
    ]


def pv_diagram(runs: Runs, speeds: Sequence[float] | float | None = None, styles: Styles = None) -> Figure:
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
    nearest to it. ``styles``, one per run, replace the runs' own colours.
    """
    drawn = Drawn.of(runs, styles)
    loops = _pv_loops_of_one(drawn.first, speeds) if drawn.one else _pv_loops_of_several(drawn, speeds)
    # Several runs: each panel's legend has a line per run below it, and the figure grows with them.
    fig = new_figure(12.0, 11.0) if drawn.one else new_figure(13.0, 10.0 + 0.45 * len(loops))
    warnings: list[str] = []
    with matplotlib.rc_context(STYLE):
        exp_ax, comp_ax, both_ax, dead_ax = axes = pv_axes(fig)
        pressure_unit, pressure_factor = display_unit(
            np.concatenate([lp.run.cycle(lp.speed)[[p for _, _, p in PV_PANELS]].to_numpy().ravel() for lp in loops]),
            PRESSURE_UNITS,
        )
        decimals = work_decimals([w for lp in loops for w in loop_works(lp.run, lp.speed)])
        for lp in loops:
            rows = lp.run.cycle(lp.speed)
            works = loop_works(lp.run, lp.speed)
            width = {} if lp.linewidth is None else {"linewidth": lp.linewidth}

            def loop(ax, volume: str, pressure: str, text: str, linestyle: str = lp.linestyle) -> None:
                x = finite(rows[volume]) * VOLUME_CM3_PER_M3
                y = finite(rows[pressure]) * pressure_factor
                ax.plot(x, y, color=lp.colour, linestyle=linestyle, label=text, **width)

            for ax, (_, volume, pressure), work in zip((exp_ax, comp_ax, dead_ax), PV_PANELS, works):
                loop(ax, volume, pressure, f"{lp.label}: {work_text(work, decimals)}")
            (_, exp_volume, exp_pressure), (_, comp_volume, comp_pressure), _ = PV_PANELS
            net = net_work_text(works[0], works[1], net_work(lp.run, lp.speed), decimals)
            loop(both_ax, exp_volume, exp_pressure, f"{lp.label}: {net}")
            loop(both_ax, comp_volume, comp_pressure, "_", lp.compression_style)
            warnings += drawn.said(lp.label, cycle_gaps(lp.run, lp.speed, PV_QUANTITIES))
        legend = "speed" if drawn.one else "design"
        works_titles = [f"{legend}: {work}" for work in PV_WORKS]
        net_title = f"{legend}: {NET_WORK}" if len(loops) <= 10 or drawn.one else f"{legend}: {NET_WORK_MANY}"
        pv_frames(axes, pressure_unit, [*works_titles[:2], net_title, works_titles[2]])
        title(fig, drawn.name(), "P–V diagrams" if drawn.one else f"P–V diagrams at {speed_rpm_text(loops[0].speed)}")
        drawn.add_notes(fig, warnings)
    return fig


def cycle(run: Run, speed: float | None = None, *, baseline: Run | None = None) -> Figure:
    """One cycle against crank angle: working-space temperatures, the three pressures and the two masses.

    A ``baseline`` run (holding the same speed) is drawn under the run in
    grey, dashed, as ``stirling serve``'s page draws it. Several runs
    raise TypeError: one cycle's curves over another's are read only as a
    run and its baseline."""
    for given, name in ((run, "run"), (baseline, "baseline")):
        if given is not None and not isinstance(given, Run):
            raise TypeError(
                f"cycle draws one Run (and another as baseline=), not {type(given).__name__} as its {name}"
            )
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


def energy_balance(runs: Runs, styles: Styles = None) -> Figure:
    """Heater, regenerator and cooler heat flows, indicated power and pumping loss against speed.

    One run: all five in one panel, each in its colour. Several runs (a
    mapping from label to Run, or a list): one panel per quantity, each run
    in its own colour (or its ``styles`` entry), the legend in the sixth
    panel's place.
    """
    drawn = Drawn.of(runs, styles)
    # One run's lines in their order in one panel; several runs' panels in reading order.
    columns = [column for column, *_ in (ENERGY_LINES if drawn.one else ENERGY_PANELS)]
    quantities = {column: quantity for column, *_, quantity in (ENERGY_LINES if drawn.one else ENERGY_PANELS)}
    lines = {column: (colour, label, style, marker) for column, colour, label, style, marker, _ in ENERGY_LINES}
    fig = new_figure(10.5, 6.2) if drawn.one else new_figure(12.0, 9.4)
    unit, factor = power_unit(np.concatenate([run.summaries[columns].to_numpy().ravel() for _, run in drawn.runs]))
    warnings: list[str] = []
    marked = False
    with matplotlib.rc_context(STYLE):
        if drawn.one:
            axes = [fig.subplots()] * len(columns)
        else:
            grid = fig.subplots(3, 2, sharex=True)
            axes, legend_ax = list(grid.ravel()[:5]), grid.ravel()[5]
        for row, label, run, style in drawn:
            s = run.summaries
            speed = s["speed_hz"].to_numpy()
            looks = []
            for ax, column in zip(axes, columns):
                if drawn.one:  # each quantity in its colour, line style and marker
                    colour, words, linestyle, marker = lines[column]
                    look = {"marker": marker, "color": colour, "linestyle": linestyle, "label": words}
                else:  # each run in its colour
                    look = {"label": label, **style}
                plot_against_speed(ax, run, speed, s[column] * factor, **look)
                looks.append(look)
            # One run: a row of bands per quantity; several: per run.
            for n, (ax, column, look) in enumerate(zip(axes, columns, looks)):
                marked |= mark_overflow(ax, speed, run.overflow_mask(column, SUMMARY), look["color"], n if drawn.one else row)
            warnings += drawn.said(label, describe(column_gaps(run, s, SUMMARY, quantities)))
        if drawn.one:
            _one_energy_frame(axes[0], drawn.first, unit, marked)
        else:
            _energy_panels(axes, legend_ax, [run for _, run in drawn.runs], unit, marked)
        sweep = not drawn.one or drawn.first.is_sweep
        title(fig, drawn.name(), "energy balance against engine speed" if sweep else "energy balance at chosen speeds")
        drawn.add_notes(fig, warnings)
    return fig


def _one_energy_frame(ax, run: Run, unit: str, marked: bool) -> None:
    # One panel of every quantity: the legend beside the axes, where it covers no curve.
    mark_empty(ax)
    ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
    ax.set_xlabel(SPEED_AXIS_LABEL)
    ax.set_ylabel(f"Heat flow or power ({unit})")
    speed_limits(ax, [run])
    thousands(ax.yaxis)
    add_rpm_axis(ax)
    handles, labels = ax.get_legend_handles_labels()
    if marked:
        handles.append(overflow_legend_entry())
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0)
    ax.set_title(ENERGY_IDENTITY, fontsize=STYLE["axes.labelsize"], color="0.3")


def _energy_panels(axes: Sequence, legend_ax, runs: Sequence[Run], unit: str, marked: bool) -> None:
    # A panel per quantity: the legend of designs in the sixth panel's place.
    for ax, (_, panel, axis_label, _) in zip(axes, ENERGY_PANELS):
        ax.set_title(panel, fontsize=STYLE["axes.titlesize"] - 1)
        mark_empty(ax)
        ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
        ax.set_ylabel(axis_label.format(unit=unit))
        thousands(ax.yaxis)
    speed_limits(axes[0], runs)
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
