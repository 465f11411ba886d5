"""The words a figure writes beside its curves: its title, the notes and
warnings at its foot, the largest indicated power and the loops' works in
words, and deck values in words with their units.

The model's power is its indicated power, without mechanical or
heat-transfer losses: every figure calls it so (``text.INDICATED_POWER``),
never "output power" nor a bare "power" that reads as shaft power.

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

import numpy as np
from matplotlib.figure import Figure

from ..files.deck import display_text
from ..files.deck_values import DECK_VALUES
from ..model.extremes import EXACT, Extreme
from ..model.run import SPEED_TABLE_COLUMNS, Run, speed_text
from ..study.values import DIAMETER_WORDS, UNITS
from ..text import (
    BRAKE_POWER_SOURCE,
    INDICATED_POWER,
    INDICATED_POWER_MEANING,
    PRESSURE_UNITS,
    display_unit,
    power_text,
    speed_rpm_text,
)
from .gaps import finite
from .style import STYLE, minus, missing_glyphs_unsaid, reserve

__all__ = [
    "NOTE_FONT_SIZE",
    "NOTE_GID",
    "INDICATED_POWER_NOTES",
    "PERFORMANCE_ROUNDING",
    "VISIBLE_STEP",
    "WARNING_GID",
    "add_notes",
    "deck_value_label",
    "deck_value_text",
    "grouped_notes",
    "net_work_text",
    "notes",
    "peak_name",
    "peak_text",
    "peak_warnings",
    "power_text",
    "rounding_notes",
    "run_notes",
    "title",
    "warnings",
    "work_decimals",
    "work_text",
]

NOTE_FONT_SIZE = 8
NOTE_GID = "stirling-note"
WARNING_GID = "stirling-warning"
# A report's rounding shows as steps once a step is this fraction of the range drawn.
VISIBLE_STEP = 0.002
# The performance figure's columns as a rounding note names them: words and unit.
PERFORMANCE_ROUNDING = {
    "power_w": (INDICATED_POWER, "W"),
    "efficiency_pct": ("efficiency", "%"),
    "torque_nm": ("torque", "N·m"),
}

# What the performance figure says at its foot of the power it draws, and
# where power at the shaft comes from.
INDICATED_POWER_NOTES = (f"{INDICATED_POWER}: {INDICATED_POWER_MEANING}", BRAKE_POWER_SOURCE)


# -- the figure's title and foot ----------------------------------------------


def title(fig: Figure, name: str, what: str) -> None:
    """The figure's title: the deck's name and what it shows; on two lines
    when together they would not fit across the figure, and each wrapped
    at its spaces where it alone would not (measured where the canvas can
    measure text): a title is never cut at the figure's edges."""
    name = display_text(name)  # a deck's bytes that are not UTF-8 drawn as U+FFFD
    width_chars = int(fig.get_figwidth() * 72 / STYLE["figure.titlesize"] * 1.6)
    get_renderer = getattr(fig.canvas, "get_renderer", None)
    for _ in range(4):
        if len(name) + len(what) + 2 <= width_chars:
            text = f"{name}: {what}"
        else:
            text = "\n".join(_wrapped(name, width_chars) + _wrapped(what, width_chars))
        shown = fig.suptitle(text)
        if get_renderer is None:
            return
        with missing_glyphs_unsaid():
            width = shown.get_window_extent(get_renderer()).width / fig.dpi
        if width <= fig.get_figwidth() - 0.1:
            return
        width_chars = max(10, int(width_chars * (fig.get_figwidth() - 0.1) / width))


def _wrapped(text: str, width: int) -> list[str]:
    """Lines of at most ``width`` characters, broken at spaces (a file name
    stays whole unless it alone is wider)."""
    return textwrap.wrap(text, width, break_on_hyphens=False) or [""]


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


def warnings(fig: Figure) -> list[str]:
    """The warnings written on a figure: what it leaves out or cannot show as it is."""
    return [" ".join(text.get_text().split()) for text in fig.texts if text.get_gid() == WARNING_GID]


def notes(fig: Figure) -> list[str]:
    """The notes written on a figure that are not warnings."""
    return [" ".join(text.get_text().split()) for text in fig.texts if text.get_gid() == NOTE_GID]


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


def _table_decimals() -> dict[str, int]:
    """The decimals a report prints each speed-table column with: the
    reader's, which has read the run being drawn."""
    from ..files.results_reader import TABLE_FIELDS

    return {column: decimals for column, (_, decimals) in zip(SPEED_TABLE_COLUMNS, TABLE_FIELDS)}


def rounding_notes(run: Run, columns: dict[str, tuple[str, str]], label: str = "") -> list[str]:
    """Where a run read from a report draws a speed-table column whose
    printed rounding is coarse enough to show as steps on its axis, one note
    saying so: "torque printed to 0.001 N·m in results: its steps are the
    report's rounding". ``columns`` maps each drawn column to its words and unit."""
    if run.source is None:
        return []
    decimals = _table_decimals()
    out = []
    prefix = f"{label}: " if label else ""
    for column, (quantity, unit) in columns.items():
        values = finite(run.speed_table[column])
        values = values[np.isfinite(values)]
        step = 10.0 ** -decimals[column]
        if values.size > 1 and step >= VISIBLE_STEP * (values.max() - values.min()):
            printed = f"{quantity} printed to {step:g} {unit} in {run.source.name}"
            out.append(f"{prefix}{printed}: its steps are the report's rounding")
    return out


# -- powers and works in words ------------------------------------------------


def peak_name(run: Run) -> str:
    """What the largest indicated power of a run is called: the peak of a
    sweep, the most of chosen speeds."""
    return f"{'peak' if run.is_sweep else 'most'} {INDICATED_POWER}"


def peak_text(run: Run, extreme: Extreme | None = None) -> str:
    """The largest indicated power in words, as sure as it is: "peak
    indicated power 16.7 kW at 133 Hz (7,980 rpm)"; "peak indicated power
    unknown, at least 5,767.5 kW (1 Hz)" when larger powers may hide among
    unknown values; "no indicated power to show" when none is a number."""
    peak = run.peak_power if extreme is None else extreme
    if not peak.known:
        return f"no {INDICATED_POWER} to show"
    at = f"{power_text(peak.value)} at {speed_rpm_text(peak.speed_hz)}"
    if peak.certainty != EXACT:
        return f"{peak_name(run)} unknown, at least {power_text(peak.value)} ({speed_text(peak.speed_hz)} Hz)"
    if run.is_sweep:
        return f"{peak_name(run)} {at}"
    count = len(run.speeds)
    return f"{peak_name(run)} of the {count} speeds: {at}" if count > 1 else f"{INDICATED_POWER} {at}"


def peak_warnings(run: Run, label: str = "") -> list[str]:
    """What a figure must say when its largest indicated power is not the
    peak for certain, and when it shows an efficiency above 100 % or a
    negative peak power (the deck's values are outside the model's range)."""
    prefix = f"{label}: " if label else ""
    outside = run.outside_model_note()
    return ([f"{prefix}{outside}"] if outside else []) + _uncertain_peak(run, label)


def _uncertain_peak(run: Run, label: str = "") -> list[str]:
    peak = run.peak_power
    if peak.certainty == EXACT or not peak.known:
        return []
    prefix = f"{label}: " if label else ""
    return [
        f"{prefix}{peak_name(run)} unknown: at least {power_text(peak.value)} (printed at "
        f"{speed_text(peak.speed_hz)} Hz); larger powers may be among the unknown ones"
    ]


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


# -- deck values in words ------------------------------------------------------

_DECK_VALUES = {value.name: value for value in DECK_VALUES}


def _deck_value_unit(name: str, values) -> tuple[str, str, float]:
    """Words, unit and factor of a deck value (or of a tube diameter a study
    varies); a name not known here is shown as it is spelled, without a unit."""
    value = _DECK_VALUES.get(name)
    if value is not None:
        words, unit, factor = value.words, value.display_unit, value.display_factor
    else:
        words, unit, factor = DIAMETER_WORDS.get(name, name.replace("_", " ")), UNITS.get(name, ""), 1.0
    if unit is None:  # the unit follows the values: pressures in MPa, kPa or Pa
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
