"""The brake figures: what the losses take from the model's indicated power,
the efficiencies, and the gas temperatures the tubes leave
(``brake_figure``); and the losses one by one, with the heat input's parts
(``losses_figure``).

Each curve is named for what it is. The model's indicated power at the
deck's (the walls') temperatures with the deck's regenerator fractions is
what ``stirling run`` gives; it is no bound: a regenerator matrix may
return more heat than the deck's fractions say. With a matrix, the model
at the walls with the matrix's fractions parts the matrix's step from the
tubes' (``loss_steps``). Speeds chosen by hand (``brake`` with ``speeds``)
are drawn as points, never joined: a line between them would be a trend
the model never computed, and their largest brake power is the most among
them, not the peak.

    from stirling_sim import Deck, Losses, brake
    from stirling_sim.figures.brake import brake_figure, losses_figure

    deck = Deck.read("engine.deck")
    table = brake(deck, Losses())
    brake_figure(table, deck).savefig("brake.png")
    losses_figure(table, deck).savefig("losses.png")
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from matplotlib.figure import Figure
from matplotlib.text import Annotation

from ..files.deck import Deck
from ..model.brake import LOSS_STEPS, chosen_speeds, loss_steps
from ..model.run import speed_text
from ..text import INDICATED_POWER, INDICATED_POWER_MEANING, power_unit, speed_rpm_text
from .notes import add_notes, power_text, title
from .style import COLOURS, SPEED_AXIS_LABEL, add_rpm_axis, mark_empty, minus, new_figure, thousands

__all__ = [
    "LOSS_WORDS",
    "brake_figure",
    "largest_brake_efficiency",
    "loss_steps",
    "losses_figure",
    "peak_brake",
    "peak_words",
]

# The model at the walls' temperatures, hollow: where two of its points
# meet (the matrix's fractions change little) both still show.
IDEAL_STYLE = {"color": "0.55", "linestyle": "--", "marker": "s", "markerfacecolor": "none"}
REGENERATOR_STYLE = {"color": "tab:purple", "linestyle": "-.", "marker": "D", "markerfacecolor": "none"}
POINT_STYLE = {"marker": "o", "markersize": 4}
# Each efficiency drawn, with the power that must be positive for it to mean something.
EFFICIENCY_POWERS = {
    "indicated_efficiency_ideal_pct": "indicated_power_ideal_w",
    "indicated_efficiency_regenerator_pct": "indicated_power_regenerator_w",
    "indicated_efficiency_pct": "indicated_power_w",
    "brake_efficiency_pct": "brake_power_w",
}
# Each efficiency's legend, without a matrix and with one (the efficiency is
# the model's own: the matrix's pumping is not taken off it).
EFFICIENCY_WORDS = {
    "indicated_efficiency_ideal_pct": ("indicated, at the walls", "indicated, walls, deck's regenerator"),
    "indicated_efficiency_regenerator_pct": ("", "indicated, walls, matrix's regenerator"),
    "indicated_efficiency_pct": ("indicated, tubes' gas temperatures", "indicated, tubes' gas temperatures"),
    "brake_efficiency_pct": ("brake", "brake"),
}
# The model's indicated power at the deck's temperatures, as `stirling run` gives it.
AT_THE_WALLS = "at the walls' temperatures"
AT_THE_GAS = "at the tubes' gas temperatures"


def peak_brake(table: pd.DataFrame) -> pd.Series | None:
    """The row of the largest finite brake power, or None when none is finite."""
    power = table["brake_power_w"].to_numpy(dtype=float)
    if not np.isfinite(power).any():
        return None
    return table.iloc[int(np.nanargmax(np.where(np.isfinite(power), power, np.nan)))]


def largest_brake_efficiency(table: pd.DataFrame) -> pd.Series | None:
    """The row of the largest brake efficiency among speeds with positive
    brake power, or None when no speed has one."""
    efficiency = table["brake_efficiency_pct"].to_numpy(dtype=float)
    usable = (table["brake_power_w"].to_numpy(dtype=float) > 0) & np.isfinite(efficiency)
    if not usable.any():
        return None
    return table.iloc[int(np.nanargmax(np.where(usable, efficiency, np.nan)))]


def peak_words(chosen: bool) -> str:
    """What the largest brake power is called: the peak of speeds spaced over
    the sweep, the most among chosen ones."""
    return "most brake power among the chosen speeds" if chosen else "peak brake power"


def _has_matrix(table: pd.DataFrame) -> bool:
    return "regenerator_pumping_w" in table and bool(np.isfinite(table["regenerator_pumping_w"].to_numpy(dtype=float)).any())


def curve_words(table: pd.DataFrame) -> dict[str, str]:
    """The power columns a brake figure draws, each named for what it is."""
    matrix = _has_matrix(table)
    words = {
        "indicated_power_ideal_w": f"{INDICATED_POWER} {AT_THE_WALLS}" + (", the deck's regenerator fractions" if matrix else ""),
    }
    if matrix and "indicated_power_regenerator_w" in table:  # (a table from before the column has none)
        words["indicated_power_regenerator_w"] = f"{INDICATED_POWER} {AT_THE_WALLS}, the matrix's regenerator fractions"
    words["indicated_power_w"] = f"{INDICATED_POWER} {AT_THE_GAS}" + (" less the matrix's pumping" if matrix else "")
    words["brake_power_w"] = "brake power"
    return words


def _plot(ax, speeds: np.ndarray, values, label: str, chosen: bool, **style) -> None:
    """A quantity against speed: joined by a line over speeds spaced across
    the sweep, points only at chosen speeds."""
    values = np.asarray(values, dtype=float)
    shown = np.where(np.isfinite(values), values, np.nan)
    look = {**POINT_STYLE, **style}
    if chosen:
        look.update(linestyle="none", marker=look.get("marker") or "o", markersize=7)
    ax.plot(speeds, shown, label=label, **look)


def _not_converged(ax, speeds: np.ndarray, values, mask: np.ndarray) -> None:
    """Rings round the points of speeds whose gas temperatures did not converge."""
    if mask.any():
        ax.plot(
            speeds[mask],
            np.asarray(values, dtype=float)[mask],
            "o",
            markersize=10,
            markerfacecolor="none",
            markeredgecolor="tab:red",
            label="_",
        )


def _chosen(table: pd.DataFrame, chosen: bool | None) -> bool:
    return chosen_speeds(table) if chosen is None else bool(chosen)


def _speed_notes(speeds: np.ndarray, chosen: bool) -> list[str]:
    if not chosen:
        return []
    count = len(speeds)
    return ["one chosen speed only, not a sweep" if count == 1 else f"{count} chosen speeds only, not a sweep"]


def brake_figure(table: pd.DataFrame, deck: Deck, chosen: bool | None = None) -> Figure:
    """Three panels on a shared speed axis: the model's indicated power at
    the walls' temperatures (with a matrix, with the deck's and with the
    matrix's regenerator fractions), at the tubes' gas temperatures, brake
    power and friction, the peak brake power marked; the efficiencies of
    each; the heater and cooler gas temperatures with the walls drawn.
    Speeds whose gas temperatures did not converge are ringed and named in
    a red note. ``chosen`` (default: what the table's ``attrs`` say, see
    ``chosen_speeds``) draws the speeds as points and names their largest
    brake power the most among them."""
    chosen = _chosen(table, chosen)
    speeds = table["speed_hz"].to_numpy(dtype=float)
    unconverged = ~table["converged"].to_numpy(dtype=bool)
    fig = new_figure(9.0, 10.0)
    power_ax, efficiency_ax, temperature_ax = fig.subplots(3, 1, sharex=True)
    title(fig, deck.name, "brake power")
    warnings: list[str] = []
    words = curve_words(table)
    looks = {
        "indicated_power_ideal_w": IDEAL_STYLE,
        "indicated_power_regenerator_w": REGENERATOR_STYLE,
        "indicated_power_w": {"color": "tab:orange"},
        "brake_power_w": {"color": COLOURS["power"]},
    }

    # Powers in kW once any passes 10,000 W, as in the other figures; the
    # axis holds every power drawn, friction's too.
    drawn = table[[*words, "friction_power_w"]].to_numpy(dtype=float)
    unit, factor = power_unit(drawn)
    for column, label in words.items():
        _plot(power_ax, speeds, table[column] * factor, label, chosen, **looks[column])
    _plot(power_ax, speeds, table["friction_power_w"] * factor, "friction", chosen, color=COLOURS["pumping"], linewidth=1.0)
    _not_converged(power_ax, speeds, table["brake_power_w"] * factor, unconverged)
    peak = peak_brake(table)
    if peak is not None:
        # The peak is said in the panel's title, clear of the curves.
        power_ax.axvline(peak["speed_hz"], color=COLOURS["peak"], linewidth=0.8, linestyle=":")
        power_ax.set_title(
            f"{peak_words(chosen)}: {minus(power_text(peak['brake_power_w'], unit))} at {speed_rpm_text(peak['speed_hz'])}",
            fontsize=10,
        )
    power_ax.axhline(0.0, color="0.3", linewidth=0.6)
    notes = [f"{INDICATED_POWER} {AT_THE_WALLS} (as stirling run gives it): {INDICATED_POWER_MEANING}"]
    power_ax.set_ylabel(f"Power ({unit})")
    thousands(power_ax.yaxis)
    power_ax.legend(loc="best", fontsize=8.5)

    # An efficiency means something only where its power is positive: at
    # the slowest and fastest speeds friction takes more than the gas makes
    # (and far out the gas itself makes none), and a line through those
    # speeds would plunge off the axis. Each is drawn where its own power is
    # positive, and the legend says so.
    efficiencies = {}
    for efficiency_column, power_column in EFFICIENCY_POWERS.items():
        if power_column not in words or efficiency_column not in table:
            continue
        positive = table[power_column].to_numpy(dtype=float) > 0
        efficiencies[efficiency_column] = np.where(positive, table[efficiency_column].to_numpy(dtype=float), np.nan)
        label = EFFICIENCY_WORDS[efficiency_column][_has_matrix(table)]
        look = {"color": COLOURS["efficiency"]} if power_column == "brake_power_w" else looks[power_column]
        _plot(efficiency_ax, speeds, efficiencies[efficiency_column], label, chosen, **look)
    brake_efficiency = efficiencies["brake_efficiency_pct"]
    _not_converged(efficiency_ax, speeds, brake_efficiency, unconverged & np.isfinite(brake_efficiency))
    shown = np.concatenate(list(efficiencies.values()))
    shown = shown[np.isfinite(shown)]
    top = shown.max(initial=1.0)
    bottom = min(0.0, shown.min(initial=0.0))
    room = 0.08 * (max(1.0, top) - bottom)
    efficiency_ax.set_ylim(bottom - (room if bottom < 0 else 0.0), max(1.0, top + room))
    efficiency_ax.set_ylabel("Efficiency (%)")
    efficiency_ax.legend(loc="best", fontsize=8.5, title="each where its power > 0", title_fontsize=8.5)
    brake_power = table["brake_power_w"].to_numpy(dtype=float)
    idle = speeds[np.isfinite(brake_power) & (brake_power <= 0)]
    if idle.size:
        notes.append(f"no brake efficiency where brake power ≤ 0: {_speeds_text(idle)}")

    _plot(temperature_ax, speeds, table["heater_gas_temp_k"], "heater gas", chosen, color=COLOURS["heater"])
    _plot(temperature_ax, speeds, table["cooler_gas_temp_k"], "cooler gas", chosen, color=COLOURS["cooler"])
    temperature_ax.axhline(float(deck.heater_temp), color=COLOURS["heater"], linestyle="--", linewidth=1.0, label="heater wall")
    temperature_ax.axhline(float(deck.cooler_temp), color=COLOURS["cooler"], linestyle="--", linewidth=1.0, label="cooler wall")
    _not_converged(temperature_ax, speeds, table["heater_gas_temp_k"], unconverged)
    _not_converged(temperature_ax, speeds, table["cooler_gas_temp_k"], unconverged)
    temperature_ax.set_ylabel("Temperature (K)")
    temperature_ax.set_xlabel(SPEED_AXIS_LABEL)
    temperature_ax.legend(loc="center right", fontsize=9, ncols=2)
    temperature_ax.set_xlim(0, _speed_limit(speeds, chosen))

    add_rpm_axis(power_ax)
    for ax in (power_ax, efficiency_ax, temperature_ax):
        mark_empty(ax)
    if unconverged.any():
        warnings.append(
            f"gas temperatures not converged (ringed) at {_speeds_text(speeds[unconverged])}: "
            "their values are those of the last simulation"
        )
    finite = np.isfinite(table[["brake_power_w", "heater_gas_temp_k", "cooler_gas_temp_k"]].to_numpy(dtype=float))
    if not finite.all():
        warnings.append(f"values not finite at {_speeds_text(speeds[~finite.all(axis=1)])}: left out")
    add_notes(fig, [*_speed_notes(speeds, chosen), *notes], warnings, stack=True)
    return fig


def _speed_limit(speeds: np.ndarray, chosen: bool) -> float:
    """The speed axis' right end: room beyond the fastest speed for its point."""
    if not speeds.size:
        return 1.0
    fastest = float(np.nanmax(speeds))
    return fastest + (max(1.0, 0.04 * fastest) if chosen else fastest * 0.03 + 1.0)


def _speeds_text(speeds: np.ndarray) -> str:
    shown = [speed_text(s) for s in speeds[:6]]
    more = f" and {len(speeds) - 6} more" if len(speeds) > 6 else ""
    return ", ".join(shown) + more + " Hz"


# Each step from indicated power at the walls to brake power, in words.
LOSS_WORDS = {
    "regenerator": "the matrix's regenerator fractions, not the deck's",
    "heat_transfer": "the tubes' heat transfer",
    "matrix_pumping": "the regenerator matrix's pumping",
    "friction": "friction",
}
LOSS_COLOURS: dict[str, str] = {
    "regenerator": str(REGENERATOR_STYLE["color"]),
    "heat_transfer": COLOURS["heater"],
    "matrix_pumping": COLOURS["regenerator"],
    "friction": COLOURS["pumping"],
}
# The bars' names under the waterfall, on a few short lines.
BAR_WORDS = {
    "start": "indicated\npower at\nthe walls",
    "regenerator": "matrix's\nfractions,\nnot the deck's",
    "heat_transfer": "tubes'\nheat\ntransfer",
    "matrix_pumping": "matrix\npumping",
    "friction": "friction",
    "brake": "brake\npower",
}
HEAT_PARTS = (
    ("heater_power_w", "heater", COLOURS["heater"]),
    ("conduction_power_w", "conduction", "tab:gray"),
    ("shuttle_power_w", "shuttle", "tab:olive"),
)
assert tuple(LOSS_WORDS) == LOSS_STEPS


def losses_figure(table: pd.DataFrame, deck: Deck, chosen: bool | None = None) -> Figure:
    """Four panels: at the speed of peak brake power, the steps from the
    model's indicated power at the walls' temperatures to brake power (with
    a matrix, the matrix's fractions in place of the deck's, each step with
    its sign), and the heat input's parts (heater, conduction, shuttle);
    below them the same steps and parts against speed. Speeds without a
    brake power are named in a red note. ``chosen`` as for ``brake_figure``."""
    chosen = _chosen(table, chosen)
    speeds = table["speed_hz"].to_numpy(dtype=float)
    steps = loss_steps(table)
    names = [name for name in LOSS_STEPS if name not in ("regenerator", "matrix_pumping") or _has_matrix(table)]
    fig = new_figure(12.0, 9.0)
    (steps_ax, heat_ax), (losses_ax, parts_ax) = fig.subplots(2, 2, gridspec_kw={"width_ratios": [1.35, 1.0]})
    title(fig, deck.name, f"losses from {INDICATED_POWER} {AT_THE_WALLS} to brake power")
    warnings: list[str] = []
    parts = [(column, words, colour) for column, words, colour in HEAT_PARTS if column in table]
    drawn = np.concatenate(
        [
            table[["indicated_power_ideal_w", "brake_power_w"]].to_numpy(dtype=float).ravel(),
            steps[names].to_numpy(dtype=float).ravel(),
            table[[c for c, _, _ in parts] + ["heat_input_w"]].to_numpy(dtype=float).ravel(),
        ]
    )
    unit, factor = power_unit(drawn)

    peak = peak_brake(table)
    if peak is None:
        for ax in (steps_ax, heat_ax):
            ax.text(0.5, 0.5, "no speed has a brake power that is a number", transform=ax.transAxes,
                    ha="center", va="center", color="0.4")  # fmt: skip
    else:
        at = steps.loc[peak.name]
        _waterfall(steps_ax, peak, at, names, factor)
        where = "at the most brake power among the chosen speeds" if chosen else "at peak brake power"
        effectiveness = peak.get("regenerator_effectiveness", np.nan)
        matrix = f", regenerator ε = {effectiveness:.4f}" if np.isfinite(effectiveness) else ""
        steps_ax.set_title(f"{where}, {speed_rpm_text(peak['speed_hz'])}{matrix}", fontsize=10)
        values = [float(peak[c]) for c, _, _ in parts] + [float(peak["heat_input_w"])]
        labels = [w for _, w, _ in parts] + ["heat input"]
        colours = [c for _, _, c in parts] + [COLOURS["power"]]
        bars = heat_ax.bar(labels, np.array(values) * factor, color=colours)
        heat_ax.bar_label(bars, labels=[minus(power_text(v)) for v in values], fontsize=9)
        heat_ax.margins(y=0.1)
        heat_ax.set_title(f"heat input at {speed_rpm_text(peak['speed_hz'])}", fontsize=10)
    steps_ax.set_ylabel(f"Power ({unit})")
    heat_ax.set_ylabel(f"Heat flow ({unit})")
    for ax in (steps_ax, heat_ax):
        thousands(ax.yaxis)
        ax.grid(axis="x", visible=False)

    for name in names:
        _plot(losses_ax, speeds, steps[name] * factor, LOSS_WORDS[name], chosen, color=LOSS_COLOURS[name])
    _plot(losses_ax, speeds, (table["indicated_power_ideal_w"] - table["brake_power_w"]) * factor,
          f"all: {INDICATED_POWER} {AT_THE_WALLS} less brake power", chosen, color="0.3", linestyle="--",
          marker=None if not chosen else "x")  # fmt: skip
    losses_ax.axhline(0.0, color="0.3", linewidth=0.6)
    losses_ax.set_ylabel(f"Power lost ({unit}; below 0: gained)" if "regenerator" in names else f"Power lost ({unit})")
    losses_ax.legend(loc="upper left", fontsize=8.5)
    for column, words, colour in parts:
        _plot(parts_ax, speeds, table[column] * factor, words, chosen, color=colour)
    _plot(parts_ax, speeds, table["heat_input_w"] * factor, "heat input", chosen, color=COLOURS["power"], linestyle="--",
          marker="o" if not chosen else "x")  # fmt: skip
    parts_ax.set_ylabel(f"Heat flow ({unit})")
    parts_ax.legend(loc="upper left", fontsize=9)
    for ax in (losses_ax, parts_ax):
        ax.set_xlabel(SPEED_AXIS_LABEL)
        ax.set_xlim(0, _speed_limit(speeds, chosen))
        thousands(ax.yaxis)
        if peak is not None:
            ax.axvline(peak["speed_hz"], color=COLOURS["peak"], linewidth=0.8, linestyle=":")
        add_rpm_axis(ax)
        mark_empty(ax)
    missing = ~np.isfinite(table["brake_power_w"].to_numpy(dtype=float))
    if missing.any():
        warnings.append(f"no brake power (gas temperatures not found) at {_speeds_text(speeds[missing])}: left out")
    notes = [f"{INDICATED_POWER} {AT_THE_WALLS} (as stirling run gives it): {INDICATED_POWER_MEANING}"]
    add_notes(fig, [*_speed_notes(speeds, chosen), *notes], warnings, stack=True)
    return fig


class _BarLabel(Annotation):
    """A bar's value: inside the bar, white, where it fits with room to
    spare; else just beyond the bar's end away from zero, in black. Where it
    goes is decided each time it is measured or drawn, on the bar's size in
    the image as it is then laid out."""

    PAD_POINTS = 3.0
    BAR_WIDTH = 0.8  # matplotlib's bar width, in the x axis' units

    def __init__(self, ax, x: float, low: float, high: float, text: str, fontsize: float) -> None:
        super().__init__(
            text, xy=(x, (low + high) / 2), xycoords="data", textcoords="offset points", xytext=(0, 0),
            ha="center", va="center", fontsize=fontsize, annotation_clip=False,
        )  # fmt: skip
        self._bar = (x, low, high)
        ax._add_text(self)  # as Axes.annotate adds its annotations

    def _place(self, renderer) -> None:  # noqa: ANN001
        x, low, high = self._bar
        (left, bottom), (right, top) = self.axes.transData.transform(
            [(x - self.BAR_WIDTH / 2, low), (x + self.BAR_WIDTH / 2, high)]
        )
        self.xy, self.xyann = (x, (low + high) / 2), (0, 0)
        self.set_color("white")
        self.set_fontweight("bold")
        self.set_va("center")
        inside = super().get_window_extent(renderer)
        if abs(top - bottom) >= 1.5 * inside.height and abs(right - left) >= inside.width + 4:
            return
        # Beyond the end away from zero: above a bar that reaches above zero, below one under it.
        above = high > 0 or low >= 0
        self.set_color("black")
        self.set_fontweight("normal")
        self.xy = (x, high if above else low)
        self.xyann = (0, self.PAD_POINTS if above else -self.PAD_POINTS)
        self.set_va("bottom" if above else "top")

    def get_window_extent(self, renderer=None):  # noqa: ANN001, ANN201
        self._place(renderer if renderer is not None else self.figure.canvas.get_renderer())
        return super().get_window_extent(renderer)

    def draw(self, renderer) -> None:  # noqa: ANN001
        self._place(renderer)
        super().draw(renderer)


def _waterfall(ax, peak: pd.Series, steps: pd.Series, names: list[str], factor: float) -> None:
    """Indicated power at the walls, each step down (a loss) or up (a gain)
    from it, and brake power; each bar's value with its sign."""
    start = float(peak["indicated_power_ideal_w"])
    labels, bottoms, heights, colours, texts = [BAR_WORDS["start"]], [0.0], [start], ["0.55"], [minus(power_text(start))]
    level = start
    for name in names:
        loss = float(steps[name])
        labels.append(BAR_WORDS[name])
        bottoms.append(level - loss)
        heights.append(loss)
        colours.append(LOSS_COLOURS[name])
        texts.append(("" if loss == 0 else "−" if loss > 0 else "+") + power_text(abs(loss)))
        level -= loss
    brake_power = float(peak["brake_power_w"])
    labels.append(BAR_WORDS["brake"])
    bottoms.append(0.0)
    heights.append(brake_power)
    colours.append(COLOURS["power"])
    texts.append(minus(power_text(brake_power)))
    bottoms_drawn, heights_drawn = np.array(bottoms) * factor, np.array(heights) * factor
    # An edge in the bar's colour: a step too small to see still shows as a line at its level.
    bars = ax.bar(labels, heights_drawn, bottom=bottoms_drawn, color=colours, edgecolor=colours, linewidth=1.0)
    for bar in bars:  # the axis' margin reaches past every bar's end, for the values said there
        bar.sticky_edges.y.clear()
    for x, (bottom, height, text) in enumerate(zip(bottoms_drawn, heights_drawn, texts)):
        if not np.isfinite(bottom + height):
            continue  # a step the table cannot tell (written before its column existed)
        low, high = sorted((bottom, bottom + height))
        _BarLabel(ax, float(x), float(low), float(high), text, 9)
    ax.axhline(0.0, color="0.3", linewidth=0.6)
    # Room beyond the bars' ends for a value said beside its bar.
    ax.margins(y=0.14)
    ax.tick_params(axis="x", labelsize=8.5)
