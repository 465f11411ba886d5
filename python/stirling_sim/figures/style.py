"""What every figure shares: its style and colours, the panels and words
of its axes, how a run's speeds are drawn on them, and where a figure
keeps room for its legend and notes. The words written at a figure's foot
are in ``notes``; units and spellings of numbers in ``stirling_sim.text``.

It holds what figures of other modules reuse: engine speeds with their rpm
along the top (``add_rpm_axis``), thousands separators (``thousands``), the
colours of quantities and of runs side by side (``COLOURS``,
``run_styles``) and the marks of what a figure cannot draw as a number
(``mark_overflow``, ``mark_empty``).
"""

from __future__ import annotations

import contextlib
import warnings as python_warnings
import weakref
from typing import Iterator, Sequence

import matplotlib
import numpy as np
from matplotlib import ticker, transforms
from matplotlib.figure import Figure
from matplotlib.lines import Line2D

from ..model.run import Run
from ..text import INDICATED_POWER, RPM_PER_HZ
from .gaps import finite

__all__ = [
    "BASELINE_STYLE",
    "COLOURS",
    "DEAD_SPACE_AREA",
    "NET_WORK",
    "NET_WORK_MANY",
    "NET_WORK_TITLE",
    "OVERFLOW_BAND",
    "OVERFLOW_BAND_POINTS",
    "OVERFLOW_GID",
    "OVERFLOW_LABEL",
    "PERFORMANCE_PANELS",
    "PV_LEGEND_DROP",
    "PV_PANELS",
    "PV_QUANTITIES",
    "PV_WORKS",
    "RPM_AXIS_LABEL",
    "RUN_COLOURS",
    "RUN_LINE_STYLES",
    "RUN_MARKERS",
    "SPEED_AXIS_LABEL",
    "STYLE",
    "add_rpm_axis",
    "inches",
    "legend_below",
    "mark_empty",
    "mark_overflow",
    "minus",
    "missing_glyphs_unsaid",
    "new_figure",
    "overflow_legend_entry",
    "plot_against_speed",
    "pv_axes",
    "pv_frames",
    "reserve",
    "run_styles",
    "speed_limits",
    "thousands",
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
# unit depends on the values), its colour's name in COLOURS where one run is
# drawn, and what a note calls it. The model's power is its indicated power
# (``text.INDICATED_POWER``): no loss beyond the model is taken off.
PERFORMANCE_PANELS = (
    ("power_w", f"{INDICATED_POWER.capitalize()} ({{unit}})", "power", INDICATED_POWER),
    ("efficiency_pct", "Thermal efficiency (%)", "efficiency", "efficiency"),
    ("torque_nm", "Torque (N·m)", "torque", "torque"),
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


def add_rpm_axis(ax) -> None:
    """The speed in rpm along the top of an axes whose x is the speed in Hz."""
    top = ax.secondary_xaxis("top", functions=(lambda hz: hz * RPM_PER_HZ, lambda rpm: rpm / RPM_PER_HZ))
    top.set_xlabel(RPM_AXIS_LABEL)
    thousands(top.xaxis)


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


def inches(fig: Figure, artist, estimate: tuple[float, float]) -> tuple[float, float]:
    """An artist's width and height in inches, measured where the canvas can
    measure text, else ``estimate``."""
    get_renderer = getattr(fig.canvas, "get_renderer", None)
    if get_renderer is None:
        return estimate
    with missing_glyphs_unsaid():
        box = artist.get_window_extent(get_renderer())
    return box.width / fig.dpi, box.height / fig.dpi


def legend_below(ax, handles: Sequence, **options):
    """A legend under the lowest panel ``ax``, past its tick labels and axis
    label, in as many columns as the figure's width holds: it covers no
    panel and leaves no empty column beside the panels (as a legend at the
    right would, below its last entry). The figure grows taller by the
    legend's height, so that the panels keep theirs; the layout keeps it
    inside the figure, also when saved with bbox_inches="tight"."""
    fig = ax.figure
    below = transforms.offset_copy(ax.transAxes, fig=fig, y=-PV_LEGEND_DROP, units="points")
    place = {"loc": "upper center", "bbox_to_anchor": (0.5, 0.0), "bbox_transform": below, "borderaxespad": 0.0}
    # Estimates for a canvas that cannot measure text: from the longest entry, a line per entry and the title.
    longest = max((len(h.get_label()) for h in handles), default=10)
    line = STYLE["legend.fontsize"] * 1.4 / 72
    entry_width = (longest + 6) * STYLE["legend.fontsize"] * 0.55 / 72
    width, _ = inches(fig, ax.legend(handles=handles, ncol=1, **place, **options), (entry_width, 0.0))
    columns = max(1, min(len(handles), int((fig.get_figwidth() - 0.6) // max(width, 1e-3))))
    legend = ax.legend(handles=handles, ncol=columns, **place, **options)
    _, height = inches(fig, legend, (0.0, line * (-(-len(handles) // columns) + 1)))
    fig.set_figheight(fig.get_figheight() + height + PV_LEGEND_DROP / 72)
    return legend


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
