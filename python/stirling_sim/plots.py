"""The figures engineers look at, one function per figure.

Each function takes a Run and returns a matplotlib Figure, so a notebook
shows it and a script saves it with ``fig.savefig(...)``. A run of chosen
speeds (``simulate(deck, speeds=...)``) is drawn as points joined by lines,
its largest power marked as the largest of those speeds, not as the
engine's peak, and the figure says it holds chosen speeds. Quantities are
drawn in the units an engineer reads them in: volumes in cm³, pressures in
MPa or kPa and masses in g or mg (whichever gives numbers of at least 1),
temperatures in K, powers in W.
"""

from __future__ import annotations

from typing import Iterable, Sequence

import matplotlib
import numpy as np
from matplotlib import ticker
from matplotlib.figure import Figure

from .run import Run, speed_text, speeds_text

VOLUME_CM3_PER_M3 = 1e6

# Display units of the run's SI columns, largest first: (unit, factor).
PRESSURE_UNITS = (("MPa", 1e-6), ("kPa", 1e-3), ("Pa", 1.0))
MASS_UNITS = (("kg", 1.0), ("g", 1e3), ("mg", 1e6))


def display_unit(values, units: Sequence[tuple[str, float]]) -> tuple[str, float]:
    """The largest unit in which the largest magnitude of ``values`` is at least 1."""
    finite = np.abs(np.asarray(values, dtype=float))
    finite = finite[np.isfinite(finite)]
    largest = finite.max() if finite.size else 0.0
    for unit, factor in units:
        if largest * factor >= 1.0:
            return unit, factor
    return units[-1]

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

# One colour per quantity, the same in every figure.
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


def _thousands(axis) -> None:
    axis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:,.0f}" if abs(v) >= 1000 else f"{v:g}"))


def _power_text(watts: float) -> str:
    if abs(watts) >= 1e4:
        return f"{watts / 1e3:,.1f} kW"
    if abs(watts) >= 100:
        return f"{watts:,.0f} W"
    return f"{watts:.3g} W"


def _title(fig: Figure, name: str, what: str) -> None:
    # The deck's name and what the figure shows; on two lines when together
    # they would not fit across the figure.
    width_chars = fig.get_figwidth() * 72 / STYLE["figure.titlesize"] * 1.6
    fig.suptitle(f"{name}: {what}" if len(name) + len(what) + 2 <= width_chars else f"{name}\n{what}")


def _note_printed_values(fig: Figure, run: Run) -> None:
    # A report holds its values rounded to the decimals of their fields
    # (torque to 0.001 N·m, ...); small quantities then show the steps.
    if run.source is not None:
        fig.text(0.995, 0.003, f"values as printed in {run.source.name}", ha="right", va="bottom", fontsize=8, color="0.4")


def _note_chosen_speeds(fig: Figure, run: Run) -> None:
    # A run of chosen speeds shows those speeds only: its largest power need
    # not be the engine's peak.
    if not run.is_sweep:
        count = len(run.speeds)
        what = "one chosen speed" if count == 1 else f"{count} chosen speeds"
        fig.text(0.005, 0.003, f"{what} only, not a sweep", ha="left", va="bottom", fontsize=8, color="0.4")


def _speed_limits(ax, run: Run, speed: np.ndarray) -> None:
    # From 0 Hz, with room beyond the fastest speed for its point.
    ax.set_xlim(0, speed.max() + (1 if run.is_sweep else max(1.0, 0.04 * speed.max())))


def _line_style(run: Run) -> dict[str, object]:
    # The speeds of a sweep lie 1 Hz apart and read as a curve; chosen
    # speeds are points (a single one would not show as a line at all).
    return {} if run.is_sweep else {"marker": "o", "markersize": 5}


def _peak_tag(run: Run) -> str:
    return "peak" if run.is_sweep else "most power"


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


def performance(run: Run) -> Figure:
    """Output power, thermal efficiency and torque against speed, the peak power marked."""
    table = run.speed_table
    speed = table["speed_hz"].to_numpy()
    fig = new_figure(8.0, 8.0)
    with matplotlib.rc_context(STYLE):
        axes = fig.subplots(3, 1, sharex=True)
        panels = (
            ("power_w", "Output power (W)", COLOURS["power"]),
            ("efficiency_pct", "Thermal efficiency (%)", COLOURS["efficiency"]),
            ("torque_nm", "Torque (N·m)", COLOURS["torque"]),
        )
        for ax, (column, label, colour) in zip(axes, panels):
            ax.plot(speed, table[column].to_numpy(), color=colour, label=label, **_line_style(run))
            ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
            ax.set_ylabel(label)
            _thousands(ax.yaxis)
        peak = run.peak
        peak_hz, peak_w = float(peak["speed_hz"]), float(peak["power_w"])
        for ax in axes:
            ax.axvline(peak_hz, color=COLOURS["peak"], linestyle=":", linewidth=1.0)
        axes[0].plot([peak_hz], [peak_w], "o", color=COLOURS["peak"], markersize=7, label=f"{_peak_tag(run)} power")
        if run.is_sweep:
            text = f"peak {_power_text(peak_w)} at {speed_text(peak_hz)} Hz"
        elif len(speed) > 1:
            text = f"most of the {len(speed)} speeds: {_power_text(peak_w)} at {speed_text(peak_hz)} Hz"
        else:
            text = f"{_power_text(peak_w)} at {speed_text(peak_hz)} Hz"
        # The label sits inside the plot, on whichever side of the peak has room.
        right = peak_hz < 0.6 * speed.max()
        axes[0].annotate(
            text,
            xy=(peak_hz, peak_w),
            xytext=(14 if right else -14, -30),
            textcoords="offset points",
            ha="left" if right else "right",
            va="top",
            fontweight="bold",
            bbox={"boxstyle": "round,pad=0.3", "facecolor": "white", "edgecolor": "0.7", "alpha": 0.9},
        )
        axes[0].set_ylim(top=max(peak_w, 0.0) * 1.12 + 1e-12)
        axes[-1].set_xlabel("Engine speed (Hz)")
        _speed_limits(axes[-1], run, speed)
        _title(fig, run.name, "performance against engine speed" if run.is_sweep else "performance at chosen speeds")
        _note_printed_values(fig, run)
        _note_chosen_speeds(fig, run)
    return fig


def _loop_works(run: Run, speed: float) -> tuple[float, float, float]:
    """Enclosed work (J) of the expansion-space, compression-space and whole-engine loops.

    The working spaces' are the cycle's piston works as the model sums
    them; the whole engine's, drawn with the dead-space pressure, is the net
    work less the pumping loss.
    """
    row = run.summaries.loc[run.summaries["speed_hz"] == speed].iloc[0]
    pumping_work = row["pumping_power_w"] / row["speed_hz"]
    return float(row["exp_work_j"]), float(row["comp_work_j"]), float(row["net_work_j"] - pumping_work)


def _check_speeds(run: Run, speeds: Iterable[float]) -> list[float]:
    known = set(run.speed_table["speed_hz"].tolist())
    out = []
    for s in speeds:
        if float(s) not in known:
            raise ValueError(f"no speed {speed_text(s)} Hz in this run; it has {speeds_text(run.speeds)}")
        out.append(float(s))
    return out


def pv_diagram(run: Run, speeds: Sequence[float] | None = None) -> Figure:
    """Pressure against volume of the expansion space, the compression space and the whole engine.

    Drawn at the peak-power speed and up to three more ``speeds`` (default:
    the slowest, the peak and the fastest with positive power; for a run of
    up to four chosen speeds, all of them); each loop's enclosed work is in
    the legend.
    """
    peak_hz = peak_speed(run)
    chosen = default_pv_speeds(run) if speeds is None else sorted({peak_hz, *_check_speeds(run, speeds)})
    if speeds is not None and len(chosen) > 4:
        raise ValueError("a P–V diagram shows the peak and at most three more speeds")
    fig = new_figure(13.0, 5.2)
    with matplotlib.rc_context(STYLE):
        axes = fig.subplots(1, 3, sharey=True)
        panels = (
            ("Expansion space", "exp_volume_m3", "exp_pressure_pa"),
            ("Compression space", "comp_volume_m3", "comp_pressure_pa"),
            ("Whole engine (dead-space pressure)", "total_volume_m3", "dead_pressure_pa"),
        )
        colours = matplotlib.colormaps["viridis"](np.linspace(0.0, 0.85, len(chosen)))
        pressure_unit, pressure_factor = display_unit(
            np.concatenate([run.cycle(s)[[p for _, _, p in panels]].to_numpy().ravel() for s in chosen]), PRESSURE_UNITS
        )
        for speed, colour in zip(chosen, colours):
            cycle = run.cycle(speed)
            works = _loop_works(run, speed)
            style = {"linewidth": 2.6} if speed == peak_hz else {"linewidth": 1.6}
            for ax, (_, volume, pressure), work in zip(axes, panels, works):
                tag = f" ({_peak_tag(run)})" if speed == peak_hz else ""
                ax.plot(
                    cycle[volume].to_numpy() * VOLUME_CM3_PER_M3,
                    cycle[pressure].to_numpy() * pressure_factor,
                    color=colour,
                    label=f"{speed_text(speed)} Hz{tag}: {work:,.2f} J",
                    **style,
                )
        for ax, (title, _, _) in zip(axes, panels):
            ax.set_title(title)
            ax.set_xlabel("Volume (cm³)")
            ax.legend(title="speed: enclosed work", loc="best")
        axes[0].set_ylabel(f"Pressure ({pressure_unit})")
        _title(fig, run.name, "P–V diagrams")
        _note_printed_values(fig, run)
        _note_chosen_speeds(fig, run)
    return fig


def cycle(run: Run, speed: float | None = None) -> Figure:
    """One cycle against crank angle: working-space temperatures, the three pressures and the two masses."""
    speed = peak_speed(run) if speed is None else _check_speeds(run, [speed])[0]
    rows = run.cycle(speed)
    angle = rows["crank_angle_deg"].to_numpy()
    fig = new_figure(10.0, 9.0)
    with matplotlib.rc_context(STYLE):
        temp_ax, pressure_ax, mass_ax = fig.subplots(3, 1, sharex=True)
        temp_ax.plot(angle, rows["exp_temp_k"], color=COLOURS["expansion"], label="expansion space")
        temp_ax.plot(angle, rows["comp_temp_k"], color=COLOURS["compression"], label="compression space")
        temp_ax.set_ylabel("Gas temperature (K)")
        pressures = ("exp_pressure_pa", "comp_pressure_pa", "dead_pressure_pa")
        pressure_unit, pressure_factor = display_unit(rows[list(pressures)].to_numpy(), PRESSURE_UNITS)
        for column, colour, label in (
            ("exp_pressure_pa", COLOURS["expansion"], "expansion space"),
            ("comp_pressure_pa", COLOURS["compression"], "compression space"),
            ("dead_pressure_pa", COLOURS["dead"], "dead space\n(heater, regenerator,\ncooler)"),
        ):
            pressure_ax.plot(angle, rows[column].to_numpy() * pressure_factor, color=colour, label=label)
        pressure_ax.set_ylabel(f"Pressure ({pressure_unit})")
        mass_unit, mass_factor = display_unit(rows[["exp_mass_kg", "comp_mass_kg"]].to_numpy(), MASS_UNITS)
        for column, colour, label in (
            ("exp_mass_kg", COLOURS["expansion"], "expansion space"),
            ("comp_mass_kg", COLOURS["compression"], "compression space"),
        ):
            mass_ax.plot(angle, rows[column].to_numpy() * mass_factor, color=colour, label=label)
        mass_ax.set_ylabel(f"Gas mass ({mass_unit})")
        for ax in (temp_ax, pressure_ax, mass_ax):
            ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0)
        mass_ax.set_xlabel("Crank angle from the largest engine volume (degrees)")
        mass_ax.set_xlim(0, 360)
        mass_ax.xaxis.set_major_locator(ticker.MultipleLocator(45))
        _title(fig, run.name, f"one cycle at {speed_text(speed)} Hz")
        _note_printed_values(fig, run)
    return fig


def energy_balance(run: Run) -> Figure:
    """Heater, regenerator and cooler heat flows, output power and pumping loss against speed."""
    s = run.summaries
    speed = s["speed_hz"].to_numpy()
    fig = new_figure(9.0, 5.8)
    with matplotlib.rc_context(STYLE):
        ax = fig.subplots()
        for column, colour, label, style in (
            ("heater_power_w", COLOURS["heater"], "heat into the heater", "-"),
            ("regen_power_w", COLOURS["regenerator"], "net heat into the regenerator gas", "-"),
            ("cooler_power_w", COLOURS["cooler"], "heat removed by the cooler", "-"),
            ("power_w", "black", "output power", "--"),
            ("pumping_power_w", COLOURS["pumping"], "pumping loss (negative: power spent\non the flow through the tubes)", ":"),
        ):
            ax.plot(speed, s[column].to_numpy(), color=colour, linestyle=style, label=label, **_line_style(run))
        ax.axhline(0.0, color="black", linewidth=0.8, alpha=0.6)
        ax.set_xlabel("Engine speed (Hz)")
        ax.set_ylabel("Heat flow or power (W)")
        _speed_limits(ax, run, speed)
        _thousands(ax.yaxis)
        ax.legend(loc="upper left")
        ax.text(
            0.99,
            0.02,
            "heater + regenerator − cooler = output power",
            transform=ax.transAxes,
            ha="right",
            va="bottom",
            color="0.3",
        )
        _title(fig, run.name, "energy balance against engine speed" if run.is_sweep else "energy balance at chosen speeds")
        _note_printed_values(fig, run)
        _note_chosen_speeds(fig, run)
    return fig
