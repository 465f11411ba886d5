"""What lies between the model's indicated power and the power at the
shaft: finite heat transfer in the heater and cooler tubes, static
conduction from the hot to the cold end, and mechanical friction.

A losses file is TOML:

    heat_transfer = "tubes"          # "tubes" (default) or "ideal"
    heat_transfer_factor = 1.0       # multiplies both tubes' coefficients
    conduction_w_per_k = 0.0         # static conduction from the hot to the cold end
    [friction]                       # mechanical friction power in W; every term optional, default 0
    constant_w = 0.0
    per_mpa_w = 0.0                  # x mean pressure in MPa
    per_rpm_w = 0.0                  # x speed in rpm
    per_rpm2_w = 0.0                 # x (speed in rpm) squared
    per_mpa_rpm_w = 0.0              # x mean pressure in MPa x speed in rpm

The friction power must be a finite number, not negative, at every speed
brake power is worked out at (``Friction.check``).

``read_losses`` reads one into a frozen ``Losses``; ``Losses.replace``
changes values by their dotted names (``"friction.per_rpm2_w"``), as a
calibration fits them, and ``Losses.toml`` writes them back.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import os
import tomllib
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping

import numpy as np

__all__ = [
    "FRICTION_TERMS",
    "HEAT_TRANSFER_MODES",
    "LOSS_VALUES",
    "Friction",
    "Losses",
    "LossesError",
    "read_losses",
]

HEAT_TRANSFER_MODES: tuple[str, ...] = ("tubes", "ideal")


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


def _number(key: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise LossesError(None, key, f"{value!r} is not a number")
    number = float(value)
    if not math.isfinite(number):
        raise LossesError(None, key, f"{value!r} is not a finite number")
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
            at = f"at {speed:g} Hz ({60.0 * speed:g} rpm)"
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
class Losses:
    """The losses beyond the model: how the heater and cooler gas
    temperatures are found (``heat_transfer``: "tubes", from the tubes'
    heat-transfer coefficients times ``heat_transfer_factor``; or "ideal",
    at the walls), the static conduction from the hot to the cold end
    (W/K), and the mechanical ``friction``. Every value is checked when
    made: LossesError names the key."""

    heat_transfer: str = "tubes"
    heat_transfer_factor: float = 1.0
    conduction_w_per_k: float = 0.0
    friction: Friction = field(default_factory=Friction)

    def __post_init__(self) -> None:
        if self.heat_transfer not in HEAT_TRANSFER_MODES:
            raise LossesError(
                None, "heat_transfer", f"{self.heat_transfer!r} is not one of {', '.join(map(repr, HEAT_TRANSFER_MODES))}"
            )
        factor = _number("heat_transfer_factor", self.heat_transfer_factor)
        if factor <= 0.0:
            raise LossesError(None, "heat_transfer_factor", f"{self.heat_transfer_factor!r} is not above 0")
        conduction = _number("conduction_w_per_k", self.conduction_w_per_k)
        if conduction < 0.0:
            raise LossesError(None, "conduction_w_per_k", f"{self.conduction_w_per_k!r} is negative")
        if not isinstance(self.friction, Friction):
            raise LossesError(None, "friction", f"takes a Friction, not {type(self.friction).__name__}")
        object.__setattr__(self, "heat_transfer_factor", factor)
        object.__setattr__(self, "conduction_w_per_k", conduction)

    @property
    def is_ideal(self) -> bool:
        return self.heat_transfer == "ideal"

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
            f"heat_transfer_factor = {_toml_number(self.heat_transfer_factor)}",
            f"conduction_w_per_k = {_toml_number(self.conduction_w_per_k)}",
            "[friction]",
        ]
        lines += [f"{name} = {_toml_number(getattr(self.friction, name))}" for name in FRICTION_TERMS]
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


def _toml_number(value: float) -> str:
    text = repr(float(value))
    return text if ("." in text or "e" in text or "n" in text) else text + ".0"


TOP_KEYS = ("heat_transfer", "heat_transfer_factor", "conduction_w_per_k", "friction")


def losses_from_mapping(data: Mapping[str, Any], path: str | os.PathLike[str] | None = None) -> Losses:
    """Losses from a parsed losses file (or a study's table of them); every
    problem raises LossesError naming ``path`` and the key."""
    try:
        for key in data:
            if key not in TOP_KEYS:
                raise LossesError(None, key, f"unknown key; a losses file has {', '.join(TOP_KEYS)}")
        friction_table = data.get("friction", {})
        if not isinstance(friction_table, Mapping):
            raise LossesError(None, "friction", "is a table of friction terms ([friction])")
        for key in friction_table:
            if key not in FRICTION_TERMS:
                raise LossesError(
                    None, f"friction.{key}", f"unknown friction term; the terms are {', '.join(FRICTION_TERMS)}"
                )
        heat_transfer = data.get("heat_transfer", "tubes")
        if not isinstance(heat_transfer, str):
            raise LossesError(None, "heat_transfer", f"{heat_transfer!r} is not one of \"tubes\", \"ideal\"")
        friction = Friction(**dict(friction_table))
        return Losses(
            heat_transfer=heat_transfer,
            heat_transfer_factor=data.get("heat_transfer_factor", 1.0),
            conduction_w_per_k=data.get("conduction_w_per_k", 0.0),
            friction=friction,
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
    mode other than "tubes" or "ideal", a factor that is not above 0 or a
    negative conductance raises LossesError (a ValueError) naming the file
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
    return losses_from_mapping(data, path)
