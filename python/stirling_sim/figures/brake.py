"""The brake figures: what the losses take from the model's power, its
efficiency beside the model's, and the gas temperatures the tubes leave
(``brake_figure``); and the losses one by one, with the heat input's parts
(``losses_figure``).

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

from ..files.deck import Deck
from ..model.run import speed_text
from ..text import power_unit, speed_rpm_text
from .notes import add_notes, power_text, title
from .style import COLOURS, SPEED_AXIS_LABEL, add_rpm_axis, mark_empty, new_figure, thousands

__all__ = ["brake_figure", "loss_steps", "losses_figure", "peak_brake", "largest_brake_efficiency"]

IDEAL_STYLE = {"color": "0.55", "linestyle": "--"}
POINT_STYLE = {"marker": "o", "markersize": 4}
# The power axis goes below zero by at most this fraction of its largest power.
NEGATIVE_POWER_SHOWN = 0.4
# Each efficiency drawn, with the power that must be positive for it to mean something.
EFFICIENCY_POWERS = {
    "indicated_efficiency_ideal_pct": "indicated_power_ideal_w",
    "indicated_efficiency_pct": "indicated_power_w",
    "brake_efficiency_pct": "brake_power_w",
}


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


def _plot(ax, speeds: np.ndarray, values, label: str, **style) -> None:
    values = np.asarray(values, dtype=float)
    shown = np.where(np.isfinite(values), values, np.nan)
    ax.plot(speeds, shown, label=label, **{**POINT_STYLE, **style})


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


def brake_figure(table: pd.DataFrame, deck: Deck) -> Figure:
    """Three panels on a shared speed axis: ideal indicated, indicated and
    brake power with the peak brake power marked; brake efficiency beside
    the model's (at the walls and at the gas temperatures); the heater and
    cooler gas temperatures with the walls drawn. Speeds whose gas
    temperatures did not converge are ringed and named in a red note."""
    speeds = table["speed_hz"].to_numpy(dtype=float)
    unconverged = ~table["converged"].to_numpy(dtype=bool)
    fig = new_figure(9.0, 10.0)
    power_ax, efficiency_ax, temperature_ax = fig.subplots(3, 1, sharex=True)
    title(fig, deck.name, "brake power")
    warnings: list[str] = []

    # Powers in kW once any passes 10,000 W, as in the other figures.
    drawn = table[["indicated_power_ideal_w", "indicated_power_w", "brake_power_w"]].to_numpy(dtype=float)
    unit, factor = power_unit(drawn)
    _plot(power_ax, speeds, table["indicated_power_ideal_w"] * factor, "indicated, ideal heat exchangers", **IDEAL_STYLE)
    _plot(
        power_ax, speeds, table["indicated_power_w"] * factor, "indicated, gas at the tubes' temperatures", color="tab:orange"
    )
    _plot(power_ax, speeds, table["brake_power_w"] * factor, "brake", color=COLOURS["power"])
    _plot(power_ax, speeds, table["friction_power_w"] * factor, "friction", color=COLOURS["pumping"], linewidth=1.0)
    _not_converged(power_ax, speeds, table["brake_power_w"] * factor, unconverged)
    peak = peak_brake(table)
    if peak is not None:
        # The peak is said in the panel's title, clear of the curves.
        power_ax.axvline(peak["speed_hz"], color=COLOURS["peak"], linewidth=0.8, linestyle=":")
        power_ax.set_title(
            f"peak brake power {power_text(peak['brake_power_w'], unit)} at {speed_rpm_text(peak['speed_hz'])}",
            fontsize=10,
        )
    power_ax.axhline(0.0, color="0.3", linewidth=0.6)
    notes = []
    # Far past the peak, friction drives the brake power deep below zero:
    # the axis keeps the positive part readable and says what it cuts.
    highest = np.nanmax(np.where(np.isfinite(drawn), drawn, np.nan), initial=0.0)
    lowest = np.nanmin(np.where(np.isfinite(drawn), drawn, np.nan), initial=0.0)
    if highest > 0 and lowest < 0:
        floor = -NEGATIVE_POWER_SHOWN * highest
        power_ax.set_ylim(bottom=floor * factor)
        below = speeds[table["brake_power_w"].to_numpy(dtype=float) < floor]
        if below.size:
            notes.append(f"brake power below {power_text(floor, unit)} beyond the axis at {_speeds_text(below)}")
    power_ax.set_ylabel(f"Power ({unit})")
    thousands(power_ax.yaxis)
    power_ax.legend(loc="best", fontsize=9)

    # An efficiency means something only where its power is positive: at
    # the slowest and fastest speeds friction takes more than the gas makes
    # (and far out the gas itself makes none), and a line through those
    # speeds would plunge off the axis. Each is drawn where its own power is
    # positive, and the legend says so.
    efficiencies = {}
    for efficiency_column, power_column in EFFICIENCY_POWERS.items():
        positive = table[power_column].to_numpy(dtype=float) > 0
        efficiencies[efficiency_column] = np.where(positive, table[efficiency_column].to_numpy(dtype=float), np.nan)
    _plot(efficiency_ax, speeds, efficiencies["indicated_efficiency_ideal_pct"], "model, ideal heat exchangers", **IDEAL_STYLE)
    _plot(
        efficiency_ax,
        speeds,
        efficiencies["indicated_efficiency_pct"],
        "model, gas at the tubes' temperatures",
        color="tab:orange",
    )
    brake_efficiency = efficiencies["brake_efficiency_pct"]
    _plot(efficiency_ax, speeds, brake_efficiency, "brake", color=COLOURS["efficiency"])
    _not_converged(efficiency_ax, speeds, brake_efficiency, unconverged & np.isfinite(brake_efficiency))
    shown = np.concatenate(list(efficiencies.values()))
    top = np.nanmax(np.where(np.isfinite(shown), shown, np.nan), initial=1.0)
    efficiency_ax.set_ylim(0.0, max(1.0, 1.08 * top))
    efficiency_ax.set_ylabel("Efficiency (%)")
    efficiency_ax.legend(loc="best", fontsize=9, title="each where its power > 0", title_fontsize=9)
    brake_power = table["brake_power_w"].to_numpy(dtype=float)
    idle = speeds[np.isfinite(brake_power) & (brake_power <= 0)]
    if idle.size:
        notes.append(f"no brake efficiency where brake power ≤ 0: {_speeds_text(idle)}")

    _plot(temperature_ax, speeds, table["heater_gas_temp_k"], "heater gas", color=COLOURS["heater"])
    _plot(temperature_ax, speeds, table["cooler_gas_temp_k"], "cooler gas", color=COLOURS["cooler"])
    temperature_ax.axhline(float(deck.heater_temp), color=COLOURS["heater"], linestyle="--", linewidth=1.0, label="heater wall")
    temperature_ax.axhline(float(deck.cooler_temp), color=COLOURS["cooler"], linestyle="--", linewidth=1.0, label="cooler wall")
    _not_converged(temperature_ax, speeds, table["heater_gas_temp_k"], unconverged)
    _not_converged(temperature_ax, speeds, table["cooler_gas_temp_k"], unconverged)
    temperature_ax.set_ylabel("Temperature (K)")
    temperature_ax.set_xlabel(SPEED_AXIS_LABEL)
    temperature_ax.legend(loc="center right", fontsize=9, ncols=2)
    temperature_ax.set_xlim(0, speeds.max() * 1.03 + 1.0)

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
    add_notes(fig, notes, warnings, stack=True)
    return fig


def _speeds_text(speeds: np.ndarray) -> str:
    shown = [speed_text(s) for s in speeds[:6]]
    more = f" and {len(speeds) - 6} more" if len(speeds) > 6 else ""
    return ", ".join(shown) + more + " Hz"


def loss_steps(table: pd.DataFrame) -> pd.DataFrame:
    """Per speed, what each loss takes on the way from the model's power
    with ideal heat exchangers to brake power (W): ``heat_transfer`` (the
    gas at the tubes' temperatures and, with a matrix, the regenerator's
    fractions from its effectiveness), ``matrix_pumping`` (0 without a
    matrix) and ``friction``; they add up to ideal less brake."""
    pumping = table["regenerator_pumping_w"].to_numpy(dtype=float) if "regenerator_pumping_w" in table else None
    if pumping is None or np.isnan(pumping).all():
        pumping = np.zeros(len(table))
    indicated = table["indicated_power_w"].to_numpy(dtype=float)
    return pd.DataFrame(
        index=table.index,
        data={
            "speed_hz": table["speed_hz"].to_numpy(dtype=float),
            "heat_transfer": table["indicated_power_ideal_w"].to_numpy(dtype=float) - (indicated + pumping),
            "matrix_pumping": np.where(np.isfinite(indicated), pumping, np.nan),
            "friction": table["friction_power_w"].to_numpy(dtype=float),
        },
    )


LOSS_WORDS = {
    "heat_transfer": "finite heat transfer",
    "matrix_pumping": "regenerator matrix pumping",
    "friction": "friction",
}
LOSS_COLOURS = {"heat_transfer": COLOURS["heater"], "matrix_pumping": COLOURS["regenerator"], "friction": COLOURS["pumping"]}
HEAT_PARTS = (
    ("heater_power_w", "heater", COLOURS["heater"]),
    ("conduction_power_w", "conduction", "tab:gray"),
    ("shuttle_power_w", "shuttle", "tab:olive"),
)


def losses_figure(table: pd.DataFrame, deck: Deck) -> Figure:
    """Four panels: at the speed of peak brake power, the steps from ideal
    indicated power to brake power, and the heat input's parts (heater,
    conduction, shuttle); below them the same losses and parts against
    speed. Speeds without a brake power are named in a red note."""
    speeds = table["speed_hz"].to_numpy(dtype=float)
    steps = loss_steps(table)
    fig = new_figure(12.0, 9.0)
    (steps_ax, heat_ax), (losses_ax, parts_ax) = fig.subplots(2, 2, gridspec_kw={"width_ratios": [1.25, 1.0]})
    title(fig, deck.name, "losses from ideal indicated to brake power")
    warnings: list[str] = []
    parts = [(column, words, colour) for column, words, colour in HEAT_PARTS if column in table]
    drawn = np.concatenate(
        [
            table[["indicated_power_ideal_w", "brake_power_w"]].to_numpy(dtype=float).ravel(),
            steps[list(LOSS_WORDS)].to_numpy(dtype=float).ravel(),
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
        _waterfall(steps_ax, peak, at, factor)
        steps_ax.set_title(f"at peak brake power, {speed_rpm_text(peak['speed_hz'])}", fontsize=10)
        values = [float(peak[c]) for c, _, _ in parts] + [float(peak["heat_input_w"])]
        labels = [w for _, w, _ in parts] + ["heat input"]
        colours = [c for _, _, c in parts] + [COLOURS["power"]]
        bars = heat_ax.bar(labels, np.array(values) * factor, color=colours)
        heat_ax.bar_label(bars, labels=[power_text(v) for v in values], fontsize=9)
        heat_ax.set_title(f"heat input at {speed_rpm_text(peak['speed_hz'])}", fontsize=10)
    steps_ax.set_ylabel(f"Power ({unit})")
    heat_ax.set_ylabel(f"Heat flow ({unit})")
    for ax in (steps_ax, heat_ax):
        thousands(ax.yaxis)
        ax.grid(axis="x", visible=False)

    for name, words in LOSS_WORDS.items():
        _plot(losses_ax, speeds, steps[name] * factor, words, color=LOSS_COLOURS[name])
    _plot(losses_ax, speeds, (table["indicated_power_ideal_w"] - table["brake_power_w"]) * factor,
          "all: ideal indicated less brake", color="0.3", linestyle="--", marker=None)  # fmt: skip
    losses_ax.set_ylabel(f"Power lost ({unit})")
    losses_ax.legend(loc="upper left", fontsize=9)
    for column, words, colour in parts:
        _plot(parts_ax, speeds, table[column] * factor, words, color=colour)
    _plot(parts_ax, speeds, table["heat_input_w"] * factor, "heat input", color=COLOURS["power"], linestyle="--")
    parts_ax.set_ylabel(f"Heat flow ({unit})")
    parts_ax.legend(loc="upper left", fontsize=9)
    for ax in (losses_ax, parts_ax):
        ax.set_xlabel("Engine speed (Hz)")
        ax.set_xlim(0, speeds.max() * 1.03 + 1.0 if speeds.size else 1.0)
        thousands(ax.yaxis)
        if peak is not None:
            ax.axvline(peak["speed_hz"], color=COLOURS["peak"], linewidth=0.8, linestyle=":")
        add_rpm_axis(ax)
        mark_empty(ax)
    missing = ~np.isfinite(table["brake_power_w"].to_numpy(dtype=float))
    if missing.any():
        warnings.append(f"no brake power (gas temperatures not found) at {_speeds_text(speeds[missing])}: left out")
    add_notes(fig, [], warnings, stack=True)
    return fig


def _waterfall(ax, peak: pd.Series, steps: pd.Series, factor: float) -> None:
    """Ideal indicated power, each loss stepping down from it, and brake power."""
    ideal = float(peak["indicated_power_ideal_w"])
    labels, bottoms, heights, colours, texts = ["ideal\nindicated"], [0.0], [ideal], ["0.55"], [power_text(ideal)]
    level = ideal
    for name, words in LOSS_WORDS.items():
        loss = float(steps[name])
        if name == "matrix_pumping" and loss == 0.0:
            continue  # no matrix in the losses
        if name == "heat_transfer" and np.isfinite(peak.get("regenerator_effectiveness", np.nan)):
            words = f"{words}\n(regenerator\nε = {peak['regenerator_effectiveness']:.4f})"
        labels.append(words.replace(" ", "\n", 1) if "\n" not in words else words)
        bottoms.append(level - loss)
        heights.append(loss)
        colours.append(LOSS_COLOURS[name])
        texts.append("−" + power_text(loss) if loss >= 0 else "+" + power_text(-loss))
        level -= loss
    brake_power = float(peak["brake_power_w"])
    labels.append("brake")
    bottoms.append(0.0)
    heights.append(brake_power)
    colours.append(COLOURS["power"])
    texts.append(power_text(brake_power))
    bars = ax.bar(labels, np.array(heights) * factor, bottom=np.array(bottoms) * factor, color=colours)
    ax.bar_label(bars, labels=texts, label_type="center", fontsize=9, color="white", fontweight="bold")
    ax.axhline(0.0, color="0.3", linewidth=0.6)
    ax.tick_params(axis="x", labelsize=9)
