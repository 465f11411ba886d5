"""The values a study varies: their names, how generated values are
rounded, how a value is spelled in variants.csv, and the id of a variant."""

from __future__ import annotations

import hashlib
import math
from dataclasses import dataclass
from typing import Mapping, Union

from ..files.deck import COUNT_NAMES, FIELDS, NAMES
from ..text import deck_value_text

Value = Union[float, int]

# A tube given by its inner diameter (cm): a circular tube of flow area
# π d²/4 (cm²) and wetted perimeter π d (cm).
DIAMETERS: Mapping[str, tuple[str, str]] = {
    "heater_tube_diameter": ("heater_tube_area", "heater_tube_perimeter"),
    "cooler_tube_diameter": ("cooler_tube_area", "cooler_tube_perimeter"),
}
VARIABLES: tuple[str, ...] = NAMES + tuple(DIAMETERS)
UNITS: Mapping[str, str] = {**{f.name: f.unit for f in FIELDS}, **{d: "cm" for d in DIAMETERS}}
# The diameters in words, as figures name them beside the deck's values.
DIAMETER_WORDS: Mapping[str, str] = {
    "heater_tube_diameter": "heater tube inner diameter",
    "cooler_tube_diameter": "cooler tube inner diameter",
}

# Generated values (range grids, samples, the optimiser's proposals) are
# rounded to this many significant digits: any finite value then fits a
# 21-column deck field, and 97.5 stays 97.5 rather than 97.50000000000001.
GENERATED_DIGITS = 12
# A grid or sample beyond this is taken for a typo (a step too small).
MAX_VARIANTS = 1_000_000


def is_count(name: str) -> bool:
    return name in COUNT_NAMES


def round_generated(value: float) -> float:
    """A generated real rounded to GENERATED_DIGITS significant digits."""
    return float(f"{value:.{GENERATED_DIGITS}g}")


def spelled(value: Value) -> str:
    """A value as written in variants.csv and hashed into variant ids:
    counts as integers, reals with the shortest digits that read back to
    the same double."""
    return deck_value_text(value)


def variant_id(values: Mapping[str, Value]) -> str:
    """A stable id of a variant: 16 hex digits of SHA-256 over its varied
    values by name (in name order, so the order of keys in the file does
    not matter), each value exactly: counts as integers, reals by their
    bits (float.hex), so 90 and 90.0 are the same phase angle."""
    text = "\n".join(
        f"{name}={int(value) if is_count(name) else float(value).hex()}" for name, value in sorted(values.items())
    )
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def diameter_values(name: str, diameter: float) -> dict[str, float]:
    """Flow area and wetted perimeter of a circular tube of this inner diameter (cm)."""
    area, perimeter = DIAMETERS[name]
    return {area: math.pi * diameter * diameter / 4.0, perimeter: math.pi * diameter}


@dataclass(frozen=True)
class Range:
    """A closed range of one varied value; counts have whole ends."""

    name: str
    low: Value
    high: Value

    @property
    def is_count(self) -> bool:
        return is_count(self.name)

    def scale(self, unit: float) -> Value:
        """The value at ``unit`` in [0, 1): reals uniformly over [low, high]
        (rounded), counts uniformly over the whole numbers low..high."""
        if self.is_count:
            span = int(self.high) - int(self.low) + 1
            return min(int(self.low) + int(math.floor(unit * span)), int(self.high))
        return round_generated(float(self.low) + unit * (float(self.high) - float(self.low)))
