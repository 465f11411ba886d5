"""What every figure shares: its style and colours, display units, titles,
how a run's speeds are drawn, and the notes at its foot.

A figure's notes say what it holds beyond its curves: that its values are
as printed in a report, that it shows chosen speeds only, and -- as
*warnings* -- what it leaves out or cannot show as it is (values that are
not numbers, values too wide for their field in a report). ``warnings(fig)``
reads the warnings back, so that a command prints on standard error exactly
what the figure says.
"""

from __future__ import annotations

import textwrap
from typing import Sequence

import matplotlib
import numpy as np
from matplotlib import ticker, transforms
from matplotlib.figure import Figure
from matplotlib.lines import Line2D

from .extremes import EXACT, Extreme
from .gaps import finite
from .run import Run, speed_text

VOLUME_CM3_PER_M3 = 1e6

# Display units of the run's SI columns, largest first: (unit, factor).
PRESSURE_UNITS = (("MPa", 1e-6), ("kPa", 1e-3), ("Pa", 1.0))
MASS_UNITS = (("kg", 1.0), ("g", 1e3), ("mg", 1e6))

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

# The performance figure's panels: column, axis label, and what a note calls
# it (also its colour's name in COLOURS where one run is drawn).
PERFORMANCE_PANELS = (
    ("power_w", "Output power (W)", "power"),
    ("efficiency_pct", "Thermal efficiency (%)", "efficiency"),
    ("torque_nm", "Torque (N·m)", "torque"),
)

# One colour per run where several are drawn side by side, in order.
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
)

# Where a report printed a value as asterisks: a band along the top of the
# axes over those speeds, this thick (in points and as a fraction of the axes).
OVERFLOW_LABEL = "band at the top: value unknown,\ntoo wide for the report's field"
OVERFLOW_BAND_POINTS = 4.0
OVERFLOW_BAND = 0.018

# The P–V diagram's panels (title, volume column, pressure column) and what a note calls each column.
PV_PANELS = (
    ("Expansion space", "exp_volume_m3", "exp_pressure_pa"),
    ("Compression space", "comp_volume_m3", "comp_pressure_pa"),
    ("Whole engine (dead-space pressure)", "total_volume_m3", "dead_pressure_pa"),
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


def display_unit(values, units: Sequence[tuple[str, float]]) -> tuple[str, float]:
    """The largest unit in which the largest magnitude of ``values`` is at least 1."""
    finite = np.abs(np.asarray(values, dtype=float))
    finite = finite[np.isfinite(finite)]
    largest = finite.max() if finite.size else 0.0
    for unit, factor in units:
        if largest * factor >= 1.0:
            return unit, factor
    return units[-1]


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
    axis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:,.0f}" if abs(v) >= 1000 else f"{v:g}"))


def power_text(watts: float) -> str:
    """A power as an engineer reads it: 16.7 kW, 193 W, 0.512 W."""
    if not np.isfinite(watts):
        return f"{watts} W"
    if abs(watts) >= 1e4:
        return f"{watts / 1e3:,.1f} kW"
    if abs(watts) >= 100:
        return f"{watts:,.0f} W"
    return f"{watts:.3g} W"


def title(fig: Figure, name: str, what: str) -> None:
    """The figure's title: the deck's name and what it shows; on two lines
    when together they would not fit across the figure."""
    width_chars = fig.get_figwidth() * 72 / STYLE["figure.titlesize"] * 1.6
    fig.suptitle(f"{name}: {what}" if len(name) + len(what) + 2 <= width_chars else f"{name}\n{what}")


def add_notes(
    fig: Figure, notes: Sequence[str], warnings: Sequence[str], right: Sequence[str] = (), stack: bool = False
) -> None:
    """Writes notes at the foot of the figure in small grey type, and
    warnings in red.

    Without warnings (and unless ``stack``) the notes sit in the bottom
    corners, ``notes`` on the left and ``right`` on the right, beside the
    axis label. Otherwise all of them are stacked on the left, the warnings
    last (a long one wrapped across lines), and the axes make room for them."""
    if not warnings and not stack:
        for texts, x, ha in ((notes, 0.005, "left"), (right, 0.995, "right")):
            for n, text in enumerate(reversed(texts)):
                y = 0.003 + n * NOTE_FONT_SIZE * 1.3 / 72 / fig.get_figheight()
                fig.text(x, y, text, ha=ha, va="bottom", fontsize=NOTE_FONT_SIZE, color="0.4", gid=NOTE_GID)
        return
    width_chars = int(fig.get_figwidth() * 72 / (NOTE_FONT_SIZE * 0.56))
    lines = [(text, NOTE_GID, "0.4") for text in (*notes, *right)]
    lines += [(text, WARNING_GID, "tab:red") for text in warnings]
    line_height = NOTE_FONT_SIZE * 1.3 / 72 / fig.get_figheight()
    wrapped = [(textwrap.fill(text, width_chars, subsequent_indent="  "), gid, colour) for text, gid, colour in lines]
    total = sum(text.count("\n") + 1 for text, _, _ in wrapped)
    top = 0.004 + total * line_height
    for text, gid, colour in wrapped:
        fig.text(0.005, top, text, ha="left", va="top", fontsize=NOTE_FONT_SIZE, color=colour, gid=gid, linespacing=1.1)
        top -= (text.count("\n") + 1) * line_height
    engine = fig.get_layout_engine()
    if engine is not None:
        reserved = 0.008 + total * line_height
        engine.set(rect=(0.0, reserved, 1.0, 1.0 - reserved))


def warnings(fig: Figure) -> list[str]:
    """The warnings written on a figure: what it leaves out or cannot show as it is."""
    return [" ".join(text.get_text().split()) for text in fig.texts if text.get_gid() == WARNING_GID]


def notes(fig: Figure) -> list[str]:
    """The notes written on a figure that are not warnings."""
    return [" ".join(text.get_text().split()) for text in fig.texts if text.get_gid() == NOTE_GID]


# -- a run on a speed axis ----------------------------------------------------


def line_style(run: Run) -> dict[str, object]:
    """The speeds of a sweep lie 1 Hz apart and read as a curve; chosen
    speeds are points (a single one would not show as a line at all)."""
    return {} if run.is_sweep else {"marker": "o", "markersize": 5}


def plot_against_speed(ax, run: Run, speed: np.ndarray, values, **style) -> None:
    """A quantity against speed: what is finite, joined where neighbours
    are; a finite value between two gaps is drawn as a point of its own,
    which a line alone would not show."""
    shown = finite(values)
    ax.plot(speed, shown, **line_style(run), **style)
    ok = np.isfinite(shown)
    before = np.concatenate([[False], ok[:-1]])
    after = np.concatenate([ok[1:], [False]])
    alone = ok & ~before & ~after
    if run.is_sweep and alone.any() and not ok.all():
        ax.plot(speed[alone], shown[alone], "o", markersize=4, color=style.get("color"), label="_")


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
    at = f"{power_text(peak.value)} at {speed_text(peak.speed_hz)} Hz"
    if peak.certainty != EXACT:
        return f"{peak_tag(run)} unknown, at least {power_text(peak.value)} ({speed_text(peak.speed_hz)} Hz)"
    if run.is_sweep:
        return f"peak {at}"
    count = len(run.speeds)
    return f"most of the {count} speeds: {at}" if count > 1 else at


def peak_warnings(run: Run, label: str = "") -> list[str]:
    """What a figure must say when its largest power is not the peak for certain."""
    peak = run.peak_power
    if peak.certainty == EXACT or not peak.known:
        return []
    prefix = f"{label}: " if label else ""
    return [
        f"{prefix}{peak_tag(run)} power unknown: at least {power_text(peak.value)} (printed at "
        f"{speed_text(peak.speed_hz)} Hz); larger powers may be among the unknown ones"
    ]


def loop_works(run: Run, speed: float) -> tuple[float, float, float]:
    """Enclosed work (J) of the expansion-space, compression-space and whole-engine loops.

    The working spaces' are the cycle's piston works as the model sums
    them; the whole engine's, drawn with the dead-space pressure, is the net
    work less the pumping loss.
    """
    row = run.summaries.loc[run.summaries["speed_hz"] == speed].iloc[0]
    pumping_work = row["pumping_power_w"] / row["speed_hz"]
    return float(row["exp_work_j"]), float(row["comp_work_j"]), float(row["net_work_j"] - pumping_work)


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
