"""What lies between the model's indicated power and the power at the
shaft: finite heat transfer in the heater and cooler tubes, static
conduction from the hot to the cold end, and mechanical friction.

A losses file is TOML:

    heat_transfer = "tubes"          # "tubes" (default) or "ideal"
    heat_transfer_factor = 1.0       # multiplies both tubes' coefficients
    conduction_w_per_k = 0.0         # static conduction from the hot to the cold end
    heater_temp_is = "wall"          # the deck's heater temperature: "wall" (default) or "gas"
    [friction]                       # mechanical friction power in W; every term optional, default 0
    constant_w = 0.0
    per_mpa_w = 0.0                  # x mean pressure in MPa
    per_rpm_w = 0.0                  # x speed in rpm
    per_rpm2_w = 0.0                 # x (speed in rpm) squared
    per_mpa_rpm_w = 0.0              # x mean pressure in MPa x speed in rpm
    [regenerator]                    # optional: the matrix, its flow friction and effectiveness
    canisters = 8
    inner_diameter_mm = 22.6
    length_mm = 22.6
    wire_diameter_um = 40.0
    porosity = 0.697
    matrix = "woven_screen"          # the one kind of matrix for now
    [shuttle]                        # optional: the displacer's shuttle heat
    displacer_diameter_mm = 70.0
    stroke_mm = 30.0
    gap_mm = 0.5
    length_mm = 60.0

Every number has two ranges (``LOSS_NUMBERS``): one it can physically
have, outside which the file is refused (LossesError naming the key), and
that of a real engine, outside which ``read_losses`` warns in one line
(``LossesWarning``, as a deck's remarks). The friction power must be a
finite number, not negative, at every speed brake power is worked out at
(``Friction.check``).

``read_losses`` reads one into a frozen ``Losses``; ``Losses.replace``
changes values by their dotted names (``"friction.per_rpm2_w"``), as a
calibration fits them, and ``Losses.toml`` writes them back.
"""

from __future__ import annotations

import dataclasses
import math
import os
import tomllib
import warnings
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping

import numpy as np

from ..files.deck_values import DeckWarning, nearest_name
from ..files.toml_numbers import NumberFault, real_number, shown, whole_number
from ..text import speed_rpm_text, toml_number

__all__ = [
    "FRICTION_TERMS",
    "HEATER_TEMPERATURES",
    "HEAT_TRANSFER_MODES",
    "LOSS_NUMBERS",
    "LOSS_VALUES",
    "MATRIX_KINDS",
    "Friction",
    "LossNumber",
    "Losses",
    "LossesError",
    "LossesWarning",
    "Regenerator",
    "Shuttle",
    "read_losses",
]

HEAT_TRANSFER_MODES: tuple[str, ...] = ("tubes", "ideal")
# What the deck's heater temperature is: the tubes' wall's, or their gas's.
HEATER_TEMPERATURES: tuple[str, ...] = ("wall", "gas")
# The kinds of regenerator matrix whose flow friction and heat transfer are known.
MATRIX_KINDS: tuple[str, ...] = ("woven_screen",)


class LossesError(ValueError):
    """A losses file or value that cannot be used: ``path`` (None for values
    made in Python), ``key`` (dotted, None for the file as a whole) and
    ``reason``."""

    def __init__(self, path: str | os.PathLike[str] | None, key: str | None, reason: str) -> None:
        self.path = None if path is None else os.fsdecode(path)
        self.key = key
        self.reason = reason
        where = [w for w in (self.path, key) if w is not None]
        super().__init__(": ".join([*where, reason]) if where else reason)


class LossesWarning(DeckWarning):
    """A losses value that the model takes but that lies outside the range
    of a real engine: said in one line, as a deck's remarks are (a
    DeckWarning, so that the commands show it as they show those)."""


@dataclass(frozen=True)
class LossNumber:
    """One number of a losses file: its dotted key, its unit, the range it
    can physically have (outside it the file is refused), the range of a
    real engine (outside it, a remark) and where the two come from."""

    key: str
    unit: str  # after a number: "W/K", "µm"; "" for a factor or a count
    physical: tuple[float, float]  # refused outside
    plausible: tuple[float, float]  # a remark outside
    source: str  # where the ranges come from; "assumed" for a judgement
    open_low: bool = False  # the physical range leaves out its low end (above 0)
    open_high: bool = False
    whole: bool = False  # a count

    def holds(self, value: float) -> bool:
        low, high = self.physical
        above = value > low if self.open_low else value >= low
        below = value < high if self.open_high else value <= high
        return above and below

    def fault(self, value: float) -> str | None:
        """Why ``value`` cannot be this number (the physical range, in
        words), or None when it can."""
        if self.holds(value):
            return None
        low, high = self.physical
        if self.whole and value < low:
            return f"{shown(value)} is not a whole number of at least {low:g}"
        if self.open_low and self.open_high:
            return f"{shown(value)} is not between {low:g} and {high:g}"
        if value <= 0.0 and (low > 0.0 or self.open_low):
            return f"{shown(value)} is not above 0"
        if value < 0.0 and low == 0.0:
            return f"{shown(value)} is negative"
        return f"{shown(value)}{_unit(self.unit)} is outside what it can physically be ({self.range_text(self.physical)})"

    def remark(self, value: float) -> str | None:
        """One line when ``value`` lies outside the range of a real engine, else None."""
        low, high = self.plausible
        if low <= value <= high:
            return None
        return (
            f"{self.key} = {_value_text(value)}{_unit(self.unit)} is outside the range of a real engine "
            f"({self.range_text(self.plausible)})"
        )

    def range_text(self, bounds: tuple[float, float]) -> str:
        low, high = bounds
        return f"{low:,.10g} to {high:,.10g}{_unit(self.unit)}"


def _unit(unit: str) -> str:
    return f" {unit}" if unit else ""


def _value_text(value: float) -> str:
    """A value as a remark quotes it: a count whole, a real as the file would write it."""
    return str(value) if isinstance(value, int) else toml_number(value)


# Each term of the friction power is at most 1 GW in size at the model's
# fastest speed (500 Hz, 30,000 rpm) and 100 MPa (assumed: beyond any engine
# built), and at most 100 kW at 6,000 rpm and 20 MPa in a real engine
# (assumed). A term may be negative, as a fitted polynomial's may be: the
# friction power as a whole is checked at every speed (``Friction.check``).
_FRICTION_SOURCE = (
    "assumed: each term below 1 GW in size at 30,000 rpm and 100 MPa; in a real engine below 100 kW at "
    "6,000 rpm and 20 MPa"
)
_SIZE_SOURCE = "assumed: from 1 µm to 10 m; a real engine's from a few mm to a metre"

# Every number of a losses file with its two ranges, in file order. The
# physical ranges keep the model's arithmetic within the doubles (a wire of
# 1e-318 µm divides by zero); the plausible ones say what a real engine has.
LOSS_NUMBERS: tuple[LossNumber, ...] = (
    LossNumber("heat_transfer_factor", "", (1e-3, 1e6), (0.1, 10.0),
               "assumed: a thousandth of the tubes' correlations to a millionfold (the gas then at the walls, as "
               'with "ideal"); correlations of tubes scatter within a factor of a few about measurements'),
    LossNumber("conduction_w_per_k", "W/K", (0.0, 1e6), (0.0, 100.0),
               "not negative: heat flows from the hot end to the cold one (the second law); the rest assumed"),
    LossNumber("friction.constant_w", "W", (-1e9, 1e9), (-1e5, 1e5), _FRICTION_SOURCE),
    LossNumber("friction.per_mpa_w", "W/MPa", (-1e7, 1e7), (-5e3, 5e3), _FRICTION_SOURCE),
    LossNumber("friction.per_rpm_w", "W/rpm", (-3e4, 3e4), (-20.0, 20.0), _FRICTION_SOURCE),
    LossNumber("friction.per_rpm2_w", "W/rpm²", (-1.0, 1.0), (-3e-3, 3e-3), _FRICTION_SOURCE),
    LossNumber("friction.per_mpa_rpm_w", "W/(MPa·rpm)", (-300.0, 300.0), (-1.0, 1.0), _FRICTION_SOURCE),
    LossNumber("regenerator.canisters", "", (1, 1e6), (1, 100),
               "at least 1; at most a million, and a hundred in a real engine: assumed", whole=True),
    LossNumber("regenerator.inner_diameter_mm", "mm", (1e-3, 1e4), (5.0, 500.0), _SIZE_SOURCE),
    LossNumber("regenerator.length_mm", "mm", (1e-3, 1e4), (5.0, 500.0), _SIZE_SOURCE),
    LossNumber("regenerator.wire_diameter_um", "µm", (1e-3, 1e4), (10.0, 500.0),
               "assumed: from 1 nm, a wire a few atoms across, to 1 cm; woven screens of real regenerators "
               "have wires of tens of µm"),
    LossNumber("regenerator.porosity", "", (0.0, 1.0), (0.5, 0.9),
               "between 0 and 1: the void's part of the matrix's volume; woven screens stack at about 0.6 "
               "to 0.8 (assumed)", open_low=True, open_high=True),
    LossNumber("shuttle.displacer_diameter_mm", "mm", (1e-3, 1e4), (10.0, 500.0), _SIZE_SOURCE),
    LossNumber("shuttle.stroke_mm", "mm", (1e-3, 1e4), (5.0, 300.0), _SIZE_SOURCE),
    LossNumber("shuttle.gap_mm", "mm", (1e-4, 1e3), (0.1, 5.0),
               "assumed: from 0.1 µm, about the mean free path of a gas at 1 bar (66.5 nm in air at 23 °C: Jennings, "
               "J. Aerosol Sci. 19, 159-166, 1988), below which conduction across the gap is no longer the gas's; "
               "real displacers have gaps of tenths of a mm"),
    LossNumber("shuttle.length_mm", "mm", (1e-3, 1e4), (10.0, 1000.0), _SIZE_SOURCE),
)
BY_KEY: Mapping[str, LossNumber] = {n.key: n for n in LOSS_NUMBERS}


def _number(key: str, value: Any) -> float:
    """A losses number as a double, within its physical range (LossesError naming the key)."""
    try:
        number = whole_number(value) if BY_KEY[key].whole else real_number(value)
    except NumberFault as fault:
        raise LossesError(None, key, str(fault)) from None
    fault_text = BY_KEY[key].fault(number)
    if fault_text is not None:
        raise LossesError(None, key, fault_text)
    return number


@dataclass(frozen=True)
class Friction:
    """Mechanical friction power (W) as a polynomial in the mean pressure p
    (MPa) and the speed N (rpm):
    constant + per_mpa p + per_rpm N + per_rpm2 N² + per_mpa_rpm p N."""

    constant_w: float = 0.0
    per_mpa_w: float = 0.0
    per_rpm_w: float = 0.0
    per_rpm2_w: float = 0.0
    per_mpa_rpm_w: float = 0.0

    def __post_init__(self) -> None:
        for f in dataclasses.fields(self):
            object.__setattr__(self, f.name, _number(f"friction.{f.name}", getattr(self, f.name)))

    def power_w(self, mean_pressure_pa: Any, speed_hz: Any) -> Any:
        """The friction power (W) at a mean pressure (Pa) and speed (Hz);
        numbers or numpy arrays."""
        p = mean_pressure_pa / 1e6
        n = 60.0 * speed_hz
        return self.constant_w + self.per_mpa_w * p + self.per_rpm_w * n + self.per_rpm2_w * n * n + self.per_mpa_rpm_w * p * n

    def terms_w(self, mean_pressure_pa: float, speed_hz: float) -> dict[str, float]:
        """Each term's part of the friction power (W) at a mean pressure (Pa)
        and speed (Hz), by its dotted name; an overflow is inf, not a warning."""
        with np.errstate(all="ignore"):
            p = np.float64(mean_pressure_pa) / 1e6
            n = 60.0 * np.float64(speed_hz)
            parts = (1.0, p, n, n * n, p * n)
            return {
                f"friction.{name}": float(np.float64(getattr(self, name)) * part)
                for name, part in zip(FRICTION_TERMS, parts)
            }

    def check(self, mean_pressure_pa: float, speeds_hz: Iterable[float]) -> None:
        """LossesError naming the term and the speed where the friction power
        is not a finite number or is negative: friction takes power from the
        shaft, never gives it."""
        for speed in speeds_hz:
            terms = self.terms_w(mean_pressure_pa, speed)
            with np.errstate(all="ignore"):
                total = float(self.power_w(np.float64(mean_pressure_pa), np.float64(speed)))
            at = f"at {speed_rpm_text(speed)}"
            if not math.isfinite(total):
                name = next((k for k, v in terms.items() if not math.isfinite(v)), max(terms, key=lambda k: abs(terms[k])))
                raise LossesError(
                    None, name, f"{self.value(name):g} makes the friction power too large for a number {at}"
                )
            if total < 0.0:
                name = min(terms, key=lambda k: terms[k])
                raise LossesError(
                    None,
                    name,
                    f"{self.value(name):g} makes the friction power negative {at} ({total:,.6g} W); "
                    "friction takes power from the shaft, never gives it",
                )

    def value(self, name: str) -> float:
        """A term by its dotted name, ``"friction.per_rpm2_w"``."""
        return float(getattr(self, name.removeprefix("friction.")))


FRICTION_TERMS: tuple[str, ...] = tuple(f.name for f in dataclasses.fields(Friction))


@dataclass(frozen=True)
class Regenerator:
    """The regenerator's matrix: ``canisters`` side by side, each of
    ``inner_diameter_mm`` and ``length_mm``, filled with a ``matrix`` of
    wire ``wire_diameter_um`` across at ``porosity`` (void over total
    volume). Every value is checked when made: LossesError names the key."""

    canisters: int
    inner_diameter_mm: float
    length_mm: float
    wire_diameter_um: float
    porosity: float
    matrix: str = "woven_screen"

    def __post_init__(self) -> None:
        object.__setattr__(self, "canisters", int(_number("regenerator.canisters", self.canisters)))
        for name in ("inner_diameter_mm", "length_mm", "wire_diameter_um", "porosity"):
            object.__setattr__(self, name, _number(f"regenerator.{name}", getattr(self, name)))
        if self.matrix not in MATRIX_KINDS:
            raise LossesError(
                None, "regenerator.matrix", f"{self.matrix!r} is not one of {', '.join(map(repr, MATRIX_KINDS))}"
            )

    # The geometry in SI units.
    @property
    def length_m(self) -> float:
        return self.length_mm * 1e-3

    @property
    def frontal_area_m2(self) -> float:
        """canisters π D² / 4."""
        diameter = self.inner_diameter_mm * 1e-3
        return self.canisters * math.pi * diameter * diameter / 4.0

    @property
    def free_flow_area_m2(self) -> float:
        return self.porosity * self.frontal_area_m2

    @property
    def hydraulic_diameter_m(self) -> float:
        """φ d_w / (1 − φ)."""
        return self.porosity * (self.wire_diameter_um * 1e-6) / (1.0 - self.porosity)

    @property
    def wetted_area_m2(self) -> float:
        """4 (1 − φ) / d_w × A_f × L: the wires' surface."""
        return 4.0 * (1.0 - self.porosity) / (self.wire_diameter_um * 1e-6) * self.frontal_area_m2 * self.length_m

    @property
    def void_volume_cm3(self) -> float:
        """porosity × canisters × π D² / 4 × length, in cm³ as the deck's."""
        return self.porosity * self.frontal_area_m2 * self.length_m * 1e6

    def toml(self) -> list[str]:
        return [
            "[regenerator]",
            f"canisters = {self.canisters}",
            *(f"{n} = {toml_number(getattr(self, n))}" for n in ("inner_diameter_mm", "length_mm", "wire_diameter_um", "porosity")),
            f'matrix = "{self.matrix}"',
        ]


@dataclass(frozen=True)
class Shuttle:
    """The displacer that carries heat down its cylinder as it moves: its
    diameter, stroke, the radial gap between it and the cylinder, and its
    length, all in mm and above 0."""

    displacer_diameter_mm: float
    stroke_mm: float
    gap_mm: float
    length_mm: float

    def __post_init__(self) -> None:
        for f in dataclasses.fields(self):
            object.__setattr__(self, f.name, _number(f"shuttle.{f.name}", getattr(self, f.name)))

    def toml(self) -> list[str]:
        return ["[shuttle]", *(f"{f.name} = {toml_number(getattr(self, f.name))}" for f in dataclasses.fields(self))]


REGENERATOR_KEYS: tuple[str, ...] = tuple(f.name for f in dataclasses.fields(Regenerator))
SHUTTLE_KEYS: tuple[str, ...] = tuple(f.name for f in dataclasses.fields(Shuttle))


@dataclass(frozen=True)
class Losses:
    """The losses beyond the model: how the heater and cooler gas
    temperatures are found (``heat_transfer``: "tubes", from the tubes'
    heat-transfer coefficients times ``heat_transfer_factor``; or "ideal",
    at the walls), the static conduction from the hot to the cold end
    (W/K), and the mechanical ``friction``; optionally the regenerator's
    matrix (``regenerator``), the displacer's shuttle heat (``shuttle``),
    and whether the deck's heater temperature is the tubes' wall's or
    their gas's (``heater_temp_is``). Every value is checked when made:
    LossesError names the key."""

    heat_transfer: str = "tubes"
    heat_transfer_factor: float = 1.0
    conduction_w_per_k: float = 0.0
    friction: Friction = field(default_factory=Friction)
    regenerator: Regenerator | None = None
    shuttle: Shuttle | None = None
    heater_temp_is: str = "wall"

    def __post_init__(self) -> None:
        if self.heat_transfer not in HEAT_TRANSFER_MODES:
            raise LossesError(
                None, "heat_transfer", f"{self.heat_transfer!r} is not one of {', '.join(map(repr, HEAT_TRANSFER_MODES))}"
            )
        factor = _number("heat_transfer_factor", self.heat_transfer_factor)
        conduction = _number("conduction_w_per_k", self.conduction_w_per_k)
        if not isinstance(self.friction, Friction):
            raise LossesError(None, "friction", f"takes a Friction, not {type(self.friction).__name__}")
        if self.regenerator is not None and not isinstance(self.regenerator, Regenerator):
            raise LossesError(None, "regenerator", f"takes a Regenerator, not {type(self.regenerator).__name__}")
        if self.shuttle is not None and not isinstance(self.shuttle, Shuttle):
            raise LossesError(None, "shuttle", f"takes a Shuttle, not {type(self.shuttle).__name__}")
        if self.heater_temp_is not in HEATER_TEMPERATURES:
            raise LossesError(
                None,
                "heater_temp_is",
                f"{self.heater_temp_is!r} is not one of {', '.join(map(repr, HEATER_TEMPERATURES))}",
            )
        object.__setattr__(self, "heat_transfer_factor", factor)
        object.__setattr__(self, "conduction_w_per_k", conduction)

    def remarks(self) -> list[str]:
        """One line for each number outside the range of a real engine
        (``LOSS_NUMBERS``), in file order: the model takes it, but it is
        likely a mistake. ``read_losses`` warns of each line."""
        lines = []
        for number in LOSS_NUMBERS:
            value = self.given(number.key)
            if value is not None:
                line = number.remark(value)
                if line is not None:
                    lines.append(line)
        return lines

    def given(self, key: str) -> float | None:
        """A number by its dotted key in LOSS_NUMBERS (``"shuttle.gap_mm"``);
        None for one of a part the losses have not (no [shuttle])."""
        part, _, name = key.rpartition(".")
        holder = {"": self, "friction": self.friction, "regenerator": self.regenerator, "shuttle": self.shuttle}[part]
        return None if holder is None else getattr(holder, name)

    @property
    def is_ideal(self) -> bool:
        return self.heat_transfer == "ideal"

    @property
    def heater_is_gas(self) -> bool:
        """Whether the deck's heater temperature is the heater tubes' gas temperature."""
        return self.heater_temp_is == "gas"

    def value(self, name: str) -> float:
        """A number by its dotted name: ``"heat_transfer_factor"``, ``"friction.per_rpm2_w"``."""
        _check_name(name)
        if name.startswith("friction."):
            return float(getattr(self.friction, name.removeprefix("friction.")))
        return float(getattr(self, name))

    def replace(self, **changes: float) -> Losses:
        """A copy with numbers changed by their dotted names (pass them as
        ``**{"friction.per_rpm2_w": 1e-4}``); checked as when made."""
        top: dict[str, Any] = {}
        friction: dict[str, float] = {}
        for name, value in changes.items():
            _check_name(name)
            if name.startswith("friction."):
                friction[name.removeprefix("friction.")] = value
            else:
                top[name] = value
        if friction:
            top["friction"] = dataclasses.replace(self.friction, **friction)
        return dataclasses.replace(self, **top)

    def toml(self) -> str:
        """The losses as a losses file, every number spelled so that it reads
        back to the same double."""
        lines = [
            f'heat_transfer = "{self.heat_transfer}"',
            f"heat_transfer_factor = {toml_number(self.heat_transfer_factor)}",
            f"conduction_w_per_k = {toml_number(self.conduction_w_per_k)}",
            "[friction]",
        ]
        lines += [f"{name} = {toml_number(getattr(self.friction, name))}" for name in FRICTION_TERMS]
        # The optional parts only when given: a file without them reads and
        # writes as before they existed.
        if self.heater_is_gas:
            lines.insert(3, f'heater_temp_is = "{self.heater_temp_is}"')
        if self.regenerator is not None:
            lines += self.regenerator.toml()
        if self.shuttle is not None:
            lines += self.shuttle.toml()
        return "\n".join(lines) + "\n"


# The numbers of a Losses by their dotted names, as a calibration fits them.
LOSS_VALUES: tuple[str, ...] = (
    "heat_transfer_factor",
    "conduction_w_per_k",
    *(f"friction.{name}" for name in FRICTION_TERMS),
)


def _check_name(name: str) -> None:
    if name not in LOSS_VALUES:
        raise LossesError(None, name, f"unknown loss value; the values are {', '.join(LOSS_VALUES)}")


TOP_KEYS = (
    "heat_transfer",
    "heat_transfer_factor",
    "conduction_w_per_k",
    "heater_temp_is",
    "friction",
    "regenerator",
    "shuttle",
)


def _hint(key: str, keys: Iterable[str]) -> str:
    """" (did you mean x?)" for a key near one of ``keys``; else nothing."""
    close = nearest_name(key, tuple(keys))
    return f" (did you mean {close}?)" if close else ""


def _section(data: Mapping[str, Any], name: str, keys: tuple[str, ...], required: tuple[str, ...], make: Any) -> Any:
    """An optional section ([regenerator], [shuttle]) made by ``make``, or None."""
    if name not in data:
        return None
    table = data[name]
    if not isinstance(table, Mapping):
        raise LossesError(None, name, f"is a table ([{name}])")
    for key in table:
        if key not in keys:
            raise LossesError(None, f"{name}.{key}", f"unknown key{_hint(key, keys)}; [{name}] has {', '.join(keys)}")
    for key in required:
        if key not in table:
            raise LossesError(None, f"{name}.{key}", "is missing")
    return make(**dict(table))


def losses_from_mapping(data: Mapping[str, Any], path: str | os.PathLike[str] | None = None) -> Losses:
    """Losses from a parsed losses file (or a study's table of them); every
    problem raises LossesError naming ``path`` and the key."""
    try:
        for key in data:
            if key not in TOP_KEYS:
                raise LossesError(None, key, f"unknown key{_hint(key, TOP_KEYS)}; a losses file has {', '.join(TOP_KEYS)}")
        friction_table = data.get("friction", {})
        if not isinstance(friction_table, Mapping):
            raise LossesError(None, "friction", "is a table of friction terms ([friction])")
        for key in friction_table:
            if key not in FRICTION_TERMS:
                raise LossesError(
                    None,
                    f"friction.{key}",
                    f"unknown friction term{_hint(key, FRICTION_TERMS)}; the terms are {', '.join(FRICTION_TERMS)}",
                )
        heat_transfer = data.get("heat_transfer", "tubes")
        if not isinstance(heat_transfer, str):
            raise LossesError(None, "heat_transfer", f"{heat_transfer!r} is not one of \"tubes\", \"ideal\"")
        heater_temp_is = data.get("heater_temp_is", "wall")
        if not isinstance(heater_temp_is, str):
            raise LossesError(None, "heater_temp_is", f"{heater_temp_is!r} is not one of \"wall\", \"gas\"")
        friction = Friction(**dict(friction_table))
        regenerator = _section(data, "regenerator", REGENERATOR_KEYS, REGENERATOR_KEYS[:-1], Regenerator)
        shuttle = _section(data, "shuttle", SHUTTLE_KEYS, SHUTTLE_KEYS, Shuttle)
        return Losses(
            heat_transfer=heat_transfer,
            heat_transfer_factor=data.get("heat_transfer_factor", 1.0),
            conduction_w_per_k=data.get("conduction_w_per_k", 0.0),
            friction=friction,
            regenerator=regenerator,
            shuttle=shuttle,
            heater_temp_is=heater_temp_is,
        )
    except LossesError as error:
        if path is None:
            raise
        raise LossesError(path, error.key, error.reason) from None


# What a TOML file nested too deeply for the reader is told.
TOO_DEEP = "its arrays or tables are nested too deeply to read"


def read_losses(path: str | os.PathLike[str]) -> Losses:
    """Reads a losses file (TOML). A file that cannot be read or is not
    TOML, an unknown key, a value that is not a number, a heat-transfer
    mode other than "tubes" or "ideal", a factor that is not above 0, a
    negative conductance, a regenerator or shuttle value that is missing or
    not above 0 (a porosity not between 0 and 1, a count of canisters that
    is not whole) raises LossesError (a ValueError) naming the file
    and the key."""
    try:
        with open(path, "rb") as file:
            data = tomllib.load(file)
    except OSError as error:
        raise LossesError(path, None, f"cannot be read: {error.strerror or error}") from None
    except tomllib.TOMLDecodeError as error:
        raise LossesError(path, None, f"is not TOML: {error}") from None
    except RecursionError:  # arrays or tables nested past the interpreter's depth
        raise LossesError(path, None, TOO_DEEP) from None
    except UnicodeDecodeError:
        raise LossesError(path, None, "is not UTF-8 text") from None
    losses = losses_from_mapping(data, path)
    for line in losses.remarks():
        warnings.warn(LossesWarning(f"{os.fsdecode(path)}: {line}"), stacklevel=2)
    return losses
