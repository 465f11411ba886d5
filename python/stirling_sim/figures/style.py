"""What every figure shares: its style and colours, display units, titles,
how a run's speeds are drawn, and the notes at its foot.

A figure's notes say what it holds beyond its curves: that its values are
as printed in a report, that it shows chosen speeds only, and -- as
*warnings* -- what it leaves out or cannot show as it is (values that are
not numbers, values too wide for their field in a report). ``warnings(fig)``
reads the warnings back, so that a command prints on standard error exactly
what the figure says.

It also holds what figures of other modules reuse: powers in kW past
10,000 W (``power_unit``), pressures in MPa (``display_unit`` with
``PRESSURE_UNITS``), engine speeds with their rpm (``add_rpm_axis``,
``speed_rpm_text``) and deck values in words with their units
(``deck_value_label``, ``deck_value_text``).
"""

from __future__ import annotations

import contextlib
import textwrap
import warnings as python_warnings
import weakref
from typing import Iterator, Sequence

import matplotlib
import numpy as np
from matplotlib import ticker, transforms
from matplotlib.figure import Figure
from matplotlib.lines import Line2D

from ..files.deck import FIELDS, display_text
from ..files.deck_values import DECK_VALUES
from ..model.extremes import EXACT, Extreme
from .gaps import finite
from ..files.results_reader import TABLE_FIELDS
from ..model.run import SPEED_TABLE_COLUMNS, Run, speed_text
from ..text import (
    KILOWATTS_FROM_W,
    MASS_UNITS,
    POWER_UNITS,
    PRESSURE_UNITS,
    RPM_PER_HZ,
    VOLUME_CM3_PER_M3,
    display_unit,
    power_unit,
    rpm_text,
    speed_rpm_text,
)

__all__ = [
    "BASELINE_STYLE",
    "COLOURS",
    "DEAD_SPACE_AREA",
    "DECK_VALUE_WORDS",
    "KILOWATTS_FROM_W",
    "LEGEND_PANEL_WIDTH",
    "MASS_UNITS",
    "NET_WORK",
    "NET_WORK_MANY",
    "NET_WORK_TITLE",
    "NOTE_FONT_SIZE",
    "NOTE_GID",
    "OVERFLOW_BAND",
    "OVERFLOW_BAND_POINTS",
    "OVERFLOW_GID",
    "OVERFLOW_LABEL",
    "PERFORMANCE_PANELS",
    "PERFORMANCE_ROUNDING",
    "POWER_UNITS",
    "PRESSURE_UNITS",
    "PV_LEGEND_DROP",
    "PV_PANELS",
    "PV_QUANTITIES",
    "PV_WORKS",
    "RPM_AXIS_LABEL",
    "RPM_PER_HZ",
    "RUN_COLOURS",
    "RUN_LINE_STYLES",
    "RUN_MARKERS",
    "SPEED_AXIS_LABEL",
    "STYLE",
    "TABLE_DECIMALS",
    "VISIBLE_STEP",
    "VOLUME_CM3_PER_M3",
    "WARNING_GID",
    "add_notes",
    "add_rpm_axis",
    "deck_value_label",
    "deck_value_text",
    "display_unit",
    "grouped_notes",
    "legend_beside",
    "loop_works",
    "mark_empty",
    "mark_overflow",
    "minus",
    "missing_glyphs_unsaid",
    "net_work",
    "net_work_text",
    "new_figure",
    "notes",
    "overflow_legend_entry",
    "peak_tag",
    "peak_text",
    "peak_warnings",
    "plot_against_speed",
    "power_text",
    "power_unit",
    "pv_axes",
    "pv_frames",
    "reserve",
    "rounding_notes",
    "rpm_text",
    "run_notes",
    "run_styles",
    "speed_limits",
    "speed_rpm_text",
    "thousands",
    "title",
    "warnings",
    "work_decimals",
    "work_text",
]

SPEED_AXIS_LABEL = "Engine speed (Hz)"
RPM_AXIS_LABEL = "Engine speed (rpm)"

# Sizes that read well on a laptop screen and on a printed page.
STYLE = {
    "font.size": 11,
    "axes.titlesize": 12,
    "axes.labelsize": 11,
    "figure.titlesize": 14,
    "legend.fontsize": 10,
    "lines.linewidth": 1.8,
    "axes.grid": True,
    "grid.alpha": 0.35,
    "figure.dpi": 100,
    "savefig.dpi": 150,
}

# One colour per quantity, the same in every figure of one run.
COLOURS = {
    "power": "tab:blue",
    "efficiency": "tab:green",
    "torque": "tab:purple",
    "expansion": "tab:red",
    "compression": "tab:blue",
    "dead": "tab:gray",
    "heater": "tab:red",
    "regenerator": "tab:orange",
    "cooler": "tab:blue",
    "pumping": "tab:brown",
    "peak": "black",
}

# The performance figure's panels: column, axis label ("{unit}" where the
# unit depends on the values), and what a note calls it (also its colour's
# name in COLOURS where one run is drawn).
PERFORMANCE_PANELS = (
    ("power_w", "Output power ({unit})", "power"),
    ("efficiency_pct", "Thermal efficiency (%)", "efficiency"),
    ("torque_nm", "Torque (N·m)", "torque"),
)

# One colour per run where several are drawn side by side, in order: ten
# strong colours, then ten lighter shades of them (drawn dashed), so that
# twenty runs have twenty colours. Past twenty the colours come round again
# with the next line style (and marker, for chosen speeds).
RUN_COLOURS = (
    "tab:blue",
    "tab:orange",
    "tab:green",
    "tab:red",
    "tab:purple",
    "tab:brown",
    "tab:pink",
    "tab:gray",
    "tab:olive",
    "tab:cyan",
    "#aec7e8",
    "#ffbb78",
    "#98df8a",
    "#ff9896",
    "#c5b0d5",
    "#c49c94",
    "#f7b6d2",
    "#c7c7c7",
    "#dbdb8d",
    "#9edae5",
)
RUN_LINE_STYLES = ("-", "--", ":", "-.")
RUN_MARKERS = ("o", "s", "^", "D")

# A baseline drawn under a design, as `stirling serve`'s page draws it: grey and dashed.
BASELINE_STYLE = {"color": "#a3abb5", "linestyle": "--", "marker": "o"}

# Where a report printed a value as asterisks: a band along the top of the
# axes over those speeds, this thick (in points and as a fraction of the axes).
OVERFLOW_LABEL = "band at the top: value unknown,\ntoo wide for the report's field"
OVERFLOW_BAND_POINTS = 4.0
OVERFLOW_BAND = 0.018

# The P–V diagram's loops (title, volume column, pressure column): the two
# working spaces, whose works add up to the net work, and the dead-space
# pressure against the engine's volume, whose area is not a work the engine
# does: it is the net work plus the work spent pushing the gas through the
# tubes. What a note calls each column follows.
PV_PANELS = (
    ("Expansion space", "exp_volume_m3", "exp_pressure_pa"),
    ("Compression space", "comp_volume_m3", "comp_pressure_pa"),
    ("Dead-space pressure against engine volume", "total_volume_m3", "dead_pressure_pa"),
)
# The dead-space loop's legend says what its area is.
DEAD_SPACE_AREA = "loop area, not a work: the net work\nplus the work spent pushing the gas\nthrough the tubes"
# How far below its panel a P–V legend starts (points): past the tick labels and axis label.
PV_LEGEND_DROP = 44.0
# What the areas of the loops are, as their legends say it.
PV_WORKS = ("work of the gas", "work (negative: done on the gas)", DEAD_SPACE_AREA)
NET_WORK_TITLE = "Both working spaces: their works add up to the net work"
NET_WORK = "expansion + compression = net work\n(solid: expansion; dashed: compression)"
NET_WORK_MANY = (
    "expansion + compression = net work\n(solid: expansion; dashed: compression;\npast ten designs: dashed and dotted)"
)
PV_QUANTITIES = {
    "exp_volume_m3": "expansion-space volume",
    "exp_pressure_pa": "expansion-space pressure",
    "comp_volume_m3": "compression-space volume",
    "comp_pressure_pa": "compression-space pressure",
    "total_volume_m3": "engine volume",
    "dead_pressure_pa": "dead-space pressure",
}

OVERFLOW_GID = "stirling-overflow"
NOTE_FONT_SIZE = 8
NOTE_GID = "stirling-note"
WARNING_GID = "stirling-warning"


def add_rpm_axis(ax) -> None:
    """The speed in rpm along the top of an axes whose x is the speed in Hz."""
    top = ax.secondary_xaxis("top", functions=(lambda hz: hz * RPM_PER_HZ, lambda rpm: rpm / RPM_PER_HZ))
    top.set_xlabel(RPM_AXIS_LABEL)
    thousands(top.xaxis)


# -- deck values in words ------------------------------------------------------

# Each deck value (and a study's tube diameters) in words, with the unit it is
# shown in and the factor from the deck's own unit to that one. None: the
# unit follows the values (pressures in MPa, kPa or Pa).
DECK_VALUE_WORDS: dict[str, tuple[str, str | None, float]] = {
    **{v.name: (v.words, v.display_unit, v.display_factor) for v in DECK_VALUES},
    "heater_tube_diameter": ("heater tube inner diameter", "cm", 1.0),
    "cooler_tube_diameter": ("cooler tube inner diameter", "cm", 1.0),
}
_FILE_UNITS = {f.name: f.unit for f in FIELDS}


def _deck_value_unit(name: str, values) -> tuple[str, str, float]:
    """Words, unit and factor of a deck value; a name not known here is shown
    as it is spelled, in the deck's unit."""
    words, unit, factor = DECK_VALUE_WORDS.get(name, (name.replace("_", " "), _FILE_UNITS.get(name, ""), 1.0))
    if unit is None:
        unit, factor = display_unit(values, PRESSURE_UNITS)
    return words, unit, factor


def deck_value_label(name: str, values=()) -> tuple[str, float]:
    """An axis label for a deck value in words with its unit, and the factor
    to draw its values with: ("Mean pressure (MPa)", 1e-6) for pressures of
    a few MPa; ("Number of heater tubes", 1.0) for a count."""
    words, unit, factor = _deck_value_unit(name, values)
    label = words[0].upper() + words[1:]
    return (f"{label} ({unit})" if unit else label), factor


def deck_value_text(name: str, value: float) -> str:
    """A deck value in words: "mean pressure 6.9 MPa", "heater temperature 950.15 K"."""
    words, unit, factor = _deck_value_unit(name, [value])
    number = f"{float(value) * factor:.6g}"
    return f"{words} {number} {unit}" if unit and not unit.startswith("fraction") else f"{words} {number}"


def new_figure(width: float, height: float) -> Figure:
    """An empty figure of this size (inches) in the figures' style.

    It is pyplot's (so notebooks render it) and pyplot forgets it at once
    (so scripts drawing many do not pile them up, and a notebook cell shows
    it only when returned)."""
    import matplotlib.pyplot as plt

    with matplotlib.rc_context(STYLE):
        fig = plt.figure(figsize=(width, height), layout="constrained")
    plt.close(fig)
    return fig


def thousands(axis) -> None:
    """Tick labels with thousands separators: 12,000 rather than 12000."""
    axis.set_major_formatter(ticker.FuncFormatter(lambda v, _: minus(f"{v:,.0f}" if abs(v) >= 1000 else f"{v:g}")))


def minus(text: str) -> str:
    """A number's text with a typographic minus, as the axes' own ticks have it: −145.19."""
    return text.replace("-", "−")


def power_text(watts: float, unit: str | None = None) -> str:
    """A power as an engineer reads it: 16.7 kW, 193 W, 0.512 W.

    With ``unit`` ("kW" or "W", as ``power_unit`` gives it for an axis) the
    power is said in that unit, so that words over a kW axis say kW too:
    6.12 kW rather than 6,119 W."""
    if not np.isfinite(watts):
        return f"{watts} {unit or 'W'}"
    if unit is None:
        unit = "kW" if abs(watts) >= 1e4 else "W"
    value = watts / 1e3 if unit == "kW" else watts
    if abs(value) >= 100 or (unit == "kW" and abs(value) >= 10):
        return f"{value:,.0f} {unit}" if unit == "W" else f"{value:,.1f} {unit}"
    return f"{value:.3g} {unit}"


def title(fig: Figure, name: str, what: str) -> None:
    """The figure's title: the deck's name and what it shows; on two lines
    when together they would not fit across the figure."""
    name = display_text(name)  # a deck's bytes that are not UTF-8 drawn as U+FFFD
    width_chars = fig.get_figwidth() * 72 / STYLE["figure.titlesize"] * 1.6
    fig.suptitle(f"{name}: {what}" if len(name) + len(what) + 2 <= width_chars else f"{name}\n{what}")


def add_notes(
    fig: Figure, notes: Sequence[str], warnings: Sequence[str], right: Sequence[str] = (), stack: bool = False
) -> None:
    """Writes notes at the foot of the figure in small grey type, and
    warnings in red, in a band of their own below the axes (the axes make
    room for it), so that no note runs into an axis label.

    Without warnings (and unless ``stack``) ``notes`` sit on the left and
    ``right`` on the right, line by line, when the longest of each fit side
    by side. Otherwise all of them are stacked on the left, the warnings
    last (a long one wrapped across lines)."""
    if not (notes or warnings or right):
        return
    width_chars = int(fig.get_figwidth() * 72 / (NOTE_FONT_SIZE * 0.56))
    line_height = NOTE_FONT_SIZE * 1.3 / 72 / fig.get_figheight()
    widest = max((len(t) for t in notes), default=0) + max((len(t) for t in right), default=0)
    if not warnings and not stack and widest + 4 <= width_chars:
        for texts, x, ha in ((notes, 0.005, "left"), (right, 0.995, "right")):
            for n, text in enumerate(reversed(texts)):
                y = 0.004 + n * line_height
                fig.text(x, y, text, ha=ha, va="bottom", fontsize=NOTE_FONT_SIZE, color="0.4", gid=NOTE_GID)
        total = max(len(notes), len(right))
    else:
        lines = [(text, NOTE_GID, "0.4") for text in (*notes, *right)]
        lines += [(text, WARNING_GID, "tab:red") for text in warnings]
        wrapped = [(textwrap.fill(text, width_chars, subsequent_indent="  "), gid, colour) for text, gid, colour in lines]
        total = sum(text.count("\n") + 1 for text, _, _ in wrapped)
        top = 0.004 + total * line_height
        for text, gid, colour in wrapped:
            fig.text(
                0.005, top, text, ha="left", va="top", fontsize=NOTE_FONT_SIZE, color=colour, gid=gid, linespacing=1.1
            )
            top -= (text.count("\n") + 1) * line_height
    reserve(fig, bottom=0.012 + total * line_height)


# The least width (inches) the panels keep beside a legend at the right.
LEGEND_PANEL_WIDTH = 6.5
# The margins a figure keeps clear of its panels, as fractions of its size.
_RESERVED: "weakref.WeakKeyDictionary[Figure, dict[str, float]]" = weakref.WeakKeyDictionary()


def reserve(fig: Figure, bottom: float | None = None, right: float | None = None) -> None:
    """Keeps a band at the foot (the notes) or the right (a legend) of the
    figure clear of its panels: the layout fits the panels in the rest."""
    margins = _RESERVED.setdefault(fig, {"bottom": 0.0, "right": 0.0})
    if bottom is not None:
        margins["bottom"] = bottom
    if right is not None:
        margins["right"] = right
    engine = fig.get_layout_engine()
    if engine is not None:
        engine.set(rect=(0.0, margins["bottom"], 1.0 - margins["right"], 1.0 - margins["bottom"]))


@contextlib.contextmanager
def missing_glyphs_unsaid() -> Iterator[None]:
    """Draws text without a warning for each character the font lacks (a
    label in a script it does not cover, drawn as a box): the figure shows
    the box, and standard error stays for what the figure leaves out."""
    with python_warnings.catch_warnings():
        python_warnings.filterwarnings("ignore", message="Glyph .* missing from current font")
        yield


def legend_beside(fig: Figure, handles: Sequence, **options):
    """A legend at the right of the figure, level with the top panel, beside
    every panel and over none: the panels make room for it however many
    entries it has (two columns past twenty), and the figure grows wider
    where the panels would keep less than LEGEND_PANEL_WIDTH inches."""
    top = 1.0 - 0.6 / fig.get_figheight()  # below the title
    legend = fig.legend(
        handles=handles, loc="upper right", bbox_to_anchor=(0.995, top), ncol=1 if len(handles) <= 20 else 2, **options
    )
    # In the layout, so that a figure saved with bbox_inches="tight" (as a
    # notebook shows it) keeps the legend whole; the constrained layout does
    # not place figure legends, the reserved band above keeps it clear.
    get_renderer = getattr(fig.canvas, "get_renderer", None)
    if get_renderer is not None:
        with missing_glyphs_unsaid():
            width = legend.get_window_extent(get_renderer()).width / fig.dpi
    else:  # a canvas that cannot measure text: an estimate from the longest entry
        longest = max((len(h.get_label()) for h in handles), default=10)
        width = (longest + 6) * STYLE["legend.fontsize"] * 0.6 / 72 * (1 if len(handles) <= 20 else 2)
    width += 0.2  # inches between the panels and the legend
    if fig.get_figwidth() - width < LEGEND_PANEL_WIDTH:
        fig.set_figwidth(LEGEND_PANEL_WIDTH + width)
    reserve(fig, right=width / fig.get_figwidth())
    return legend


def warnings(fig: Figure) -> list[str]:
    """The warnings written on a figure: what it leaves out or cannot show as it is."""
    return [" ".join(text.get_text().split()) for text in fig.texts if text.get_gid() == WARNING_GID]


def notes(fig: Figure) -> list[str]:
    """The notes written on a figure that are not warnings."""
    return [" ".join(text.get_text().split()) for text in fig.texts if text.get_gid() == NOTE_GID]


# -- a run on a speed axis ----------------------------------------------------


def run_styles(count: int) -> list[dict[str, str]]:
    """The colour, line style and marker of each of ``count`` runs drawn side
    by side: twenty colours (see RUN_COLOURS), the second ten dashed; past
    twenty the colours come round again, dotted, then dash-dotted."""
    return [
        {
            "color": RUN_COLOURS[n % len(RUN_COLOURS)],
            "linestyle": RUN_LINE_STYLES[(n // 10) % len(RUN_LINE_STYLES)],
            "marker": RUN_MARKERS[(n // 10) % len(RUN_MARKERS)],
        }
        for n in range(count)
    ]


def plot_against_speed(ax, run: Run, speed: np.ndarray, values, marker: str = "o", **style) -> None:
    """A quantity against speed. The speeds of a sweep lie 1 Hz apart and
    read as a curve: what is finite is joined where neighbours are, and a
    finite value between two gaps is drawn as a point of its own, which a
    line alone would not show. Chosen speeds are points only (``marker``):
    a line between them would be a trend the model never computed."""
    shown = finite(values)
    if not run.is_sweep:
        ax.plot(speed, shown, **{**style, "linestyle": "none", "marker": marker, "markersize": 6})
        return
    ax.plot(speed, shown, **style)
    ok = np.isfinite(shown)
    before = np.concatenate([[False], ok[:-1]])
    after = np.concatenate([ok[1:], [False]])
    alone = ok & ~before & ~after
    if alone.any() and not ok.all():
        ax.plot(speed[alone], shown[alone], marker, markersize=4, color=style.get("color"), label="_")


def speed_limits(ax, runs: Sequence[Run]) -> None:
    """From 0 Hz, with room beyond the fastest speed for its point."""
    fastest = max(float(run.speeds.max()) for run in runs)
    room = 1.0 if all(run.is_sweep for run in runs) else max(1.0, 0.04 * fastest)
    ax.set_xlim(0, fastest + room)


def mark_overflow(ax, speeds: np.ndarray, mask: np.ndarray, colour: str, row: int = 0) -> bool:
    """Marks the speeds whose value is unknown (too wide for its field in a
    report) by a band along the top edge of the axes, in the colour of the
    quantity's (or run's) line, one row of bands per quantity (or run): a
    run of such speeds reads as one band, and no curve is covered. Returns
    whether there was anything to mark."""
    speeds = np.asarray(speeds, dtype=float)[np.asarray(mask, dtype=bool)]
    if not speeds.size:
        return False
    # Runs of speeds 1 Hz apart become one band, each speed the hertz around it.
    breaks = np.flatnonzero(np.diff(speeds) > 1.0 + 1e-9)
    starts = np.concatenate([[speeds[0]], speeds[breaks + 1]])
    ends = np.concatenate([speeds[breaks], [speeds[-1]]])
    along_top = transforms.blended_transform_factory(ax.transData, ax.transAxes)
    height = 1.0 - OVERFLOW_BAND * (row + 1)
    for start, end in zip(starts, ends):
        ax.plot(
            [start - 0.5, end + 0.5],
            [height, height],
            transform=along_top,
            color=colour,
            linewidth=OVERFLOW_BAND_POINTS,
            solid_capstyle="butt",
            gid=OVERFLOW_GID,
            label="_",
        )
    return True


def overflow_legend_entry() -> Line2D:
    """A legend's entry for the bands of ``mark_overflow``."""
    return Line2D([], [], color="0.5", linewidth=OVERFLOW_BAND_POINTS, solid_capstyle="butt", label=OVERFLOW_LABEL)


def mark_empty(ax) -> None:
    """Says so in the middle of the axes when none of its data lines has a
    finite point: an empty panel is not a panel of zeros."""
    drawn = [line for line in ax.get_lines() if not line.get_label().startswith("_") and line.get_gid() != OVERFLOW_GID]
    if any(np.isfinite(np.asarray(line.get_ydata(), dtype=float)).any() for line in drawn):
        return
    ax.text(0.5, 0.5, "no finite value to draw", transform=ax.transAxes, ha="center", va="center", color="0.4")


def peak_tag(run: Run) -> str:
    """What the largest power of a run is called: the peak of a sweep, the
    most power of chosen speeds."""
    return "peak" if run.is_sweep else "most power"


def peak_text(run: Run, extreme: Extreme | None = None) -> str:
    """The largest power in words, as sure as it is: "peak 16.7 kW at 133 Hz";
    "peak unknown, at least 5,767.5 kW (1 Hz)" when larger powers may hide
    among unknown values; "no power to show" when none is a number."""
    peak = run.peak_power if extreme is None else extreme
    if not peak.known:
        return "no power to show"
    at = f"{power_text(peak.value)} at {speed_rpm_text(peak.speed_hz)}"
    if peak.certainty != EXACT:
        return f"{peak_tag(run)} unknown, at least {power_text(peak.value)} ({speed_text(peak.speed_hz)} Hz)"
    if run.is_sweep:
        return f"peak {at}"
    count = len(run.speeds)
    return f"most of the {count} speeds: {at}" if count > 1 else at


def peak_warnings(run: Run, label: str = "") -> list[str]:
    """What a figure must say when its largest power is not the peak for
    certain, and when it shows an efficiency above 100 % or a negative peak
    power (the deck's values are outside the model's range)."""
    prefix = f"{label}: " if label else ""
    outside = run.outside_model_note()
    return ([f"{prefix}{outside}"] if outside else []) + _uncertain_peak(run, label)


def _uncertain_peak(run: Run, label: str = "") -> list[str]:
    peak = run.peak_power
    if peak.certainty == EXACT or not peak.known:
        return []
    prefix = f"{label}: " if label else ""
    return [
        f"{prefix}{peak_tag(run)} power unknown: at least {power_text(peak.value)} (printed at "
        f"{speed_text(peak.speed_hz)} Hz); larger powers may be among the unknown ones"
    ]


def loop_works(run: Run, speed: float) -> tuple[float, float, float]:
    """The areas (J) of the P–V diagram's loops, in the order of PV_PANELS.

    The working spaces' are the cycle's piston works as the model sums them
    (the expansion space's positive, the compression space's negative); the
    dead-space loop's is the net work less the pumping loss's work (which is
    negative): larger than the net work by the work spent on the flow
    through the tubes, and not a work the engine does.
    """
    row = _summary_row(run, speed)
    pumping_work = row["pumping_power_w"] / row["speed_hz"]
    return float(row["exp_work_j"]), float(row["comp_work_j"]), float(row["net_work_j"] - pumping_work)


def net_work(run: Run, speed: float) -> float:
    """The net work of one cycle (J) as the model sums it: the expansion
    space's work plus the compression space's."""
    return float(_summary_row(run, speed)["net_work_j"])


def work_decimals(works: Sequence[float]) -> int:
    """Decimals that give the largest of ``works`` (J) at least four
    significant digits, and never fewer than two: 270.50 J, 1.203 J."""
    magnitudes = np.abs(np.asarray(works, dtype=float))
    magnitudes = magnitudes[np.isfinite(magnitudes) & (magnitudes > 0)]
    if not magnitudes.size:
        return 2
    return int(min(6, max(2, 3 - np.floor(np.log10(magnitudes.max())))))


def work_text(joules: float, decimals: int = 2) -> str:
    """A loop's work: "−145.19 J"."""
    return minus(f"{joules:,.{decimals}f} J")


def net_work_text(expansion: float, compression: float, net: float, decimals: int = 2) -> str:
    """The net work as the sum of the two loops: "270.50 − 145.19 = 125.31 J"."""
    sign = "−" if compression < 0 else "+"
    return minus(f"{expansion:,.{decimals}f} {sign} {abs(compression):,.{decimals}f} = {net:,.{decimals}f} J")


def pv_axes(fig: Figure) -> list:
    """The P–V diagram's four panels, sharing the pressure axis: the
    expansion space and the compression space above, both together (the net
    work) and the dead-space loop below."""
    grid = fig.subplots(2, 2, sharey=True)
    return [grid[0, 0], grid[0, 1], grid[1, 0], grid[1, 1]]


def pv_frames(axes: Sequence, pressure_unit: str, legend_titles: Sequence[str]) -> None:
    """Titles, axis labels and legends of the P–V diagram's four panels
    (``pv_axes``); ``legend_titles`` in the panels' order. Each legend sits
    below its panel, where it covers no loop."""
    exp_ax, comp_ax, both_ax, dead_ax = axes
    for ax, (panel, _, _) in zip((exp_ax, comp_ax, dead_ax), PV_PANELS):
        ax.set_title(panel)
    both_ax.set_title(NET_WORK_TITLE)
    volumes = ("Volume (cm³)", "Volume (cm³)", "Working-space volume (cm³)", "Engine volume (cm³)")
    for ax, volume, legend_title in zip(axes, volumes, legend_titles):
        ax.set_xlabel(volume)
        if [line for line in ax.get_lines() if not line.get_label().startswith("_")]:
            # Anchored a fixed distance below the panel, whatever its height: under its axis label.
            below = transforms.offset_copy(ax.transAxes, fig=ax.figure, y=-PV_LEGEND_DROP, units="points")
            ax.legend(
                title=legend_title,
                loc="upper center",
                bbox_to_anchor=(0.5, 0.0),
                bbox_transform=below,
                borderaxespad=0.0,
            )
        mark_empty(ax)
    for ax in (exp_ax, both_ax):
        ax.set_ylabel(f"Pressure ({pressure_unit})")


def _summary_row(run: Run, speed: float):
    return run.summary(speed)


def run_notes(run: Run, label: str = "") -> tuple[list[str], list[str]]:
    """What a figure says of a run beside its curves: that it holds chosen
    speeds only (at the foot's left), and that its values are as printed in
    a report (at the right)."""
    prefix = f"{label}: " if label else ""
    left, right = [], []
    if not run.is_sweep:
        count = len(run.speeds)
        left.append(f"{prefix}{'one chosen speed' if count == 1 else f'{count} chosen speeds'} only, not a sweep")
    if run.source is not None:
        right.append(f"{prefix}values as printed in {run.source.name}")
    return left, right


def grouped_notes(notes: Sequence[tuple[str, str]], labels: Sequence[str]) -> list[str]:
    """Notes of several runs, (label, note) pairs, each note once, naming
    the runs it holds for: "every design: 4 chosen speeds only, not a
    sweep", "old, new: values as printed in results"."""
    runs_of: dict[str, list[str]] = {}
    for label, note in notes:
        runs_of.setdefault(note, []).append(label)
    every = len(labels) > 1
    return [
        f"{'every design' if every and sorted(held) == sorted(labels) else ', '.join(held)}: {note}"
        for note, held in runs_of.items()
    ]


# The decimals a report prints each speed-table column with.
TABLE_DECIMALS = {column: decimals for column, (_, decimals) in zip(SPEED_TABLE_COLUMNS, TABLE_FIELDS)}
# A report's rounding shows as steps once a step is this fraction of the range drawn.
VISIBLE_STEP = 0.002
# The performance figure's columns as a rounding note names them: words and unit.
PERFORMANCE_ROUNDING = {
    "power_w": ("power", "W"),
    "efficiency_pct": ("efficiency", "%"),
    "torque_nm": ("torque", "N·m"),
}


def rounding_notes(run: Run, columns: dict[str, tuple[str, str]], label: str = "") -> list[str]:
    """Where a run read from a report draws a speed-table column whose
    printed rounding is coarse enough to show as steps on its axis, one note
    saying so: "torque printed to 0.001 N·m in results: its steps are the
    report's rounding". ``columns`` maps each drawn column to its words and unit."""
    if run.source is None:
        return []
    out = []
    prefix = f"{label}: " if label else ""
    for column, (quantity, unit) in columns.items():
        values = finite(run.speed_table[column])
        values = values[np.isfinite(values)]
        step = 10.0 ** -TABLE_DECIMALS[column]
        if values.size > 1 and step >= VISIBLE_STEP * (values.max() - values.min()):
            printed = f"{quantity} printed to {step:g} {unit} in {run.source.name}"
            out.append(f"{prefix}{printed}: its steps are the report's rounding")
    return out
