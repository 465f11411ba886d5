"""What the page shows, arranged from decks and runs as plain data for JSON.

Nothing here computes the model: every number comes from a ``Deck`` or a
``Run`` as the package gives it, only put into the units an engineer reads
(cm³, MPa or kPa, kW or W, rpm, by the rules of ``text``) and into lists
the page draws; the deck's words come from the table of deck values. A value that
is not a finite number becomes ``None`` (JSON's null), which the page shows
as a gap or as "not a number".
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Iterable, Sequence

import numpy as np

from ..figures.brake import LOSS_WORDS, loss_steps, peak_brake
from ..files.deck import Deck, differing_values
from ..files.deck_values import BY_NAME, GROUPS
from ..figures.style import PV_PANELS
from ..model.cycle_work import loop_works
from ..model.losses import Losses
from ..model.run import Run
from ..text import PRESSURE_UNITS, RPM_PER_HZ, VOLUME_CM3_PER_M3, deck_value_text, display_unit
from ..text import power_unit as text_power_unit  # the views' own ``power_unit`` is an argument
from ..text import BRAKE_POWER_SOURCE, INDICATED_POWER, INDICATED_POWER_MEANING

__all__ = [
    "brake_view",
    "deck_view",
    "differences",
    "finite",
    "finite_list",
    "losses_view",
    "page_words",
    "point_view",
    "shaft_power_note",
    "sweep_view",
]


def finite(value: Any) -> float | None:
    """A number for JSON: the float, or None when it is not finite."""
    number = float(value)
    return number if math.isfinite(number) else None


def finite_list(values: Iterable[Any], factor: float = 1.0) -> list[float | None]:
    """Numbers for JSON, each times ``factor``; None where not finite."""
    return [finite(v * factor) for v in np.asarray(values, dtype=float)]


def deck_notices(run: Run, peak: bool, remarks: bool = True) -> list[str]:
    """The lines the page shows under a run: each deck value that is likely
    a mistake (written without a decimal point in the uploaded file, outside
    the formulas' domain or a real engine's range, a heater not hotter than
    the cooler), and that the run shows an efficiency above 100 % (or, of a
    sweep, a negative peak power)."""
    lines = [f"{line}." for line in run.deck.remarks()] if remarks else []
    outside = run.outside_model_note(peak=peak)
    if outside is not None:
        lines.append(f"{outside[0].upper()}{outside[1:]}.")
    return lines


def page_words() -> dict[str, str]:
    """The package's words for the model's power, what it leaves out and
    where brake power comes from, for the page to write as the commands do."""
    return {
        "indicated_power": INDICATED_POWER,
        "indicated_power_meaning": INDICATED_POWER_MEANING,
        "brake_power_source": BRAKE_POWER_SOURCE,
    }


def deck_view(deck: Deck, version: int) -> dict[str, Any]:
    """The deck's values as the page groups them (the table of deck values'
    groups, each in file order), each with its name, the short title of its
    row, its description (the row's tooltip), unit and value; the value's
    text is as the deck file writes it."""
    groups = []
    for title, names in GROUPS:
        fields = []
        for name in names:
            value, row = deck[name], BY_NAME[name]
            fields.append(
                {
                    "name": name,
                    "title": row.title,
                    "description": row.description,
                    "label": deck.labels[Deck.names.index(name)],
                    "unit": row.unit,
                    "is_count": row.is_count,
                    "value": finite(value),
                    "text": deck_value_text(value),
                }
            )
        groups.append({"title": title, "fields": fields})
    return {"name": deck.name, "version": version, "groups": groups, "remarks": deck.remarks()}


@dataclass(frozen=True)
class PointUnits:
    """The units one operating point's figures are drawn in (shared with its baseline)."""

    pressure: str
    pressure_factor: float


def point_units(run: Run, speed: float) -> PointUnits:
    cycle = run.cycle(speed)
    unit, factor = display_unit(cycle[[p for _, _, p in PV_PANELS]].to_numpy().ravel(), PRESSURE_UNITS)
    return PointUnits(unit, factor)


def point_view(run: Run, speed: float, units: PointUnits | None = None) -> dict[str, Any]:
    """One operating point of a run: its summary values, its three P–V loops
    (volumes in cm³) and its cycle against crank angle."""
    units = units or point_units(run, speed)
    cycle = run.cycle(speed)
    summary = run.summary(speed)
    table = run.only([speed]).speed_table.iloc[0]
    works = loop_works(run, speed)
    panels = []
    for (title, volume, pressure), work in zip(PV_PANELS, works):
        panels.append(
            {
                "title": title,
                "volume": finite_list(cycle[volume], VOLUME_CM3_PER_M3),
                "pressure": finite_list(cycle[pressure], units.pressure_factor),
                "work_j": finite(work),
            }
        )
    values = {
        name: finite(summary[name])
        for name in (
            "power_w",
            "efficiency_pct",
            "heater_power_w",
            "regen_power_w",
            "cooler_power_w",
            "pumping_power_w",
            "average_pressure_pa",
            "net_work_j",
        )
    }
    values["torque_nm"] = finite(table["torque_nm"])
    values["gas_mass_kg"] = finite(run.engine.gas_mass_kg)
    return {
        "speed_hz": float(speed),
        "rpm": float(speed) * RPM_PER_HZ,
        "values": values,
        "pressure_unit": units.pressure,
        "pv": panels,
        "cycle": {
            "angle_deg": finite_list(cycle["crank_angle_deg"]),
            "exp_temp_k": finite_list(cycle["exp_temp_k"]),
            "comp_temp_k": finite_list(cycle["comp_temp_k"]),
            "exp_pressure": finite_list(cycle["exp_pressure_pa"], units.pressure_factor),
            "comp_pressure": finite_list(cycle["comp_pressure_pa"], units.pressure_factor),
            "dead_pressure": finite_list(cycle["dead_pressure_pa"], units.pressure_factor),
        },
        "notices": [*run.notices, *deck_notices(run, peak=False)],
    }


def extreme_view(extreme: Any) -> dict[str, Any]:
    return {"value": finite(extreme.value), "speed_hz": finite(extreme.speed_hz), "certainty": extreme.certainty}


def sweep_view(run: Run, power_unit: tuple[str, float] | None = None) -> dict[str, Any]:
    """A sweep's curves against speed (power in kW or W, as ``text.power_unit``
    says), its peak power and largest efficiency as the run gives them."""
    table = run.speed_table
    unit, factor = power_unit or text_power_unit(table["power_w"].to_numpy())
    return {
        "name": run.name,
        "speed_hz": finite_list(table["speed_hz"]),
        "power": finite_list(table["power_w"], factor),
        "power_unit": unit,
        "efficiency_pct": finite_list(table["efficiency_pct"]),
        "torque_nm": finite_list(table["torque_nm"]),
        "peak_power": extreme_view(run.peak_power),
        "max_efficiency": extreme_view(run.max_efficiency),
        "notices": [*run.notices, *deck_notices(run, peak=True, remarks=False)],
    }


def sweep_power_unit(runs: Sequence[Run]) -> tuple[str, float]:
    """One power unit for the curves of several runs drawn together."""
    powers = np.concatenate([run.speed_table["power_w"].to_numpy() for run in runs])
    return text_power_unit(powers)


def differences(baseline: Deck, deck: Deck) -> list[dict[str, Any]]:
    """The deck values in which ``deck`` differs from ``baseline``, in deck
    order, each written as the deck file writes it."""
    return [
        {
            "name": name,
            "title": BY_NAME[name].title,
            "unit": BY_NAME[name].unit,
            "baseline": deck_value_text(baseline[name]),
            "current": deck_value_text(deck[name]),
        }
        for name in differing_values(baseline, deck)
    ]


def shaft_power_note(table: Any) -> str | None:
    """One line when no speed of a brake table gives power at the shaft,
    saying what takes it (``model.shaft_power``, as ``stirling brake``
    says it) and what to ask of the losses file; None otherwise, or when no
    speed has a brake power."""
    from ..model.shaft_power import no_shaft_power

    found = no_shaft_power(table)
    if found is None:
        return None
    text = found.text()
    question = found.question
    return f"{text[0].upper()}{text[1:]}" + (f": {question}" if question else ".")


def losses_unit(table: Any) -> tuple[str, float]:
    """One power unit for the losses and the heat input's parts against speed (kW or W)."""
    columns = ["indicated_power_ideal_w", "brake_power_w", "heat_input_w"]
    return text_power_unit(table[columns].to_numpy(dtype=float).ravel())


def brake_view(
    table: Any, deck: Deck, losses_name: str, power_unit: tuple[str, float], losses: Losses | None = None
) -> dict[str, Any]:
    """Brake power, efficiency and torque and the heater and cooler gas
    temperatures against speed, as ``brake`` gives them, beside the walls'
    temperatures (the deck's heater and cooler temperatures). With
    ``losses``, ``remarks`` holds what ``stirling brake`` says of them
    and the deck: a regenerator matrix whose void volume is not the deck's.
    ``friction_note`` (the key the page reads) says what takes all the power
    when no speed gives any at the shaft: friction, the matrix's pumping or
    the gas itself."""
    unit, factor = power_unit
    row = peak_brake(table)
    peak = None if row is None else {"value": finite(row["brake_power_w"]), "speed_hz": finite(row["speed_hz"])}
    return {
        "losses": losses_name,
        "speed_hz": finite_list(table["speed_hz"]),
        "power": finite_list(table["brake_power_w"], factor),
        "power_unit": unit,
        "efficiency_pct": finite_list(table["brake_efficiency_pct"]),
        "torque_nm": finite_list(table["brake_torque_nm"]),
        "heater_gas_temp_k": finite_list(table["heater_gas_temp_k"]),
        "cooler_gas_temp_k": finite_list(table["cooler_gas_temp_k"]),
        "converged": [bool(c) for c in table["converged"]],
        "heater_wall_temp_k": finite(deck.heater_temp),
        "cooler_wall_temp_k": finite(deck.cooler_temp),
        "peak": peak,
        "friction_note": shaft_power_note(table),
        "remarks": losses_remarks(deck, losses),
        "losses_breakdown": losses_view(table, losses_unit(table)),
    }


def losses_remarks(deck: Deck, losses: Losses | None) -> list[str]:
    """What ``stirling brake`` says of a losses file and a deck before it
    runs, a sentence each: a regenerator matrix whose void volume is not the deck's."""
    if losses is None or losses.regenerator is None:
        return []
    from ..model.regenerator import void_volume_remark

    remark = void_volume_remark(deck, losses.regenerator)
    return [] if remark is None else [f"{remark[0].upper()}{remark[1:]}."]


# The heat input's parts as the brake table gives them (W), in the losses figure's order.
HEAT_PARTS = (("heater_power_w", "heater"), ("conduction_power_w", "conduction"), ("shuttle_power_w", "shuttle"))


def losses_view(table: Any, power_unit: tuple[str, float]) -> dict[str, Any]:
    """What ``losses_figure`` draws, for the page: at the speed of peak brake
    power, the steps from the model's indicated power at the walls'
    temperatures (``ideal_w``) to brake power (``loss_steps``: each what it
    takes, negative where it gives) and the heat input's parts; the same
    steps and parts against speed. Powers in W at the peak, in
    ``power_unit`` against speed. The regenerator's step and matrix pumping
    are left out without a regenerator matrix in the losses (no speed has
    them)."""
    unit, factor = power_unit
    steps = loss_steps(table)
    pumping = table["regenerator_pumping_w"].to_numpy(dtype=float) if "regenerator_pumping_w" in table else None
    matrix = pumping is not None and bool(np.isfinite(pumping).any())
    names = [name for name in LOSS_WORDS if matrix or name not in ("regenerator", "matrix_pumping")]
    parts = [(column, words) for column, words in HEAT_PARTS if column in table]
    ideal = table["indicated_power_ideal_w"].to_numpy(dtype=float)
    brake_power = table["brake_power_w"].to_numpy(dtype=float)
    row = peak_brake(table)
    peak = None
    if row is not None:
        at = steps.loc[row.name]
        effectiveness = row.get("regenerator_effectiveness", np.nan)
        peak = {
            "speed_hz": finite(row["speed_hz"]),
            "ideal_w": finite(row["indicated_power_ideal_w"]),
            "brake_w": finite(row["brake_power_w"]),
            "steps_w": {name: finite(at[name]) for name in names},
            "effectiveness": finite(effectiveness),
            "heat_w": {column: finite(row[column]) for column, _ in parts},
            "heat_input_w": finite(row["heat_input_w"]),
        }
    return {
        "power_unit": unit,
        "speed_hz": finite_list(table["speed_hz"]),
        "losses": [
            {"name": name, "words": LOSS_WORDS[name], "power": finite_list(steps[name], factor)} for name in names
        ],
        "all": finite_list(ideal - brake_power, factor),
        "heat_parts": [
            {"name": column, "words": words, "power": finite_list(table[column], factor)} for column, words in parts
        ],
        "heat_input": finite_list(table["heat_input_w"], factor),
        "peak": peak,
    }
