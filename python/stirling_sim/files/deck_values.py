"""The 24 deck values: one table of what each is, and the checks made on them.

For each value, in file order, the table gives its name, its words (for
figures and messages), its short title (for the page's rows), its
description (the default label of a deck file), its unit in the file, the
unit it is shown in with the factor from the file's unit, the page's group,
the domain the model's formulas assume, and a plausible range for a real
engine.

Three kinds of remark come from it, one line per value (``remarks``):

- a real written without a decimal point: its field has nine implied
  decimals, so ``700`` reads as 7e-07 (``ImpliedDecimals``, found in the
  file's text by ``implied_decimals``);
- a value outside the domain of the formulas (a negative temperature, a
  zero count, ...): the file still runs, and gives numbers that mean
  nothing;
- a value outside the plausible range for a real engine (a mean pressure of
  1.01325 Pa, typed in bar), and a heater not hotter than the cooler.

Nothing here refuses a deck: ``deck set`` and the page refuse a value
outside the domain (``domain_fault``), and every other caller says the
remarks: ``Deck.read`` as ``DeckWarning``s, the commands one line each on
standard error, the page under the operating point.
"""

from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass
from typing import Callable, Mapping, Sequence

from ..text import deck_value_text

__all__ = [
    "DECK_VALUES",
    "GROUPS",
    "DeckValue",
    "DeckWarning",
    "Domain",
    "ImpliedDecimals",
    "domain_fault",
    "implied_decimals",
    "nearest_name",
    "NUMBER",
    "WHOLE",
    "remarks",
    "unit_text",
]

REAL_WIDTH = 21  # columns of a real's field (F21.9)
IMPLIED_DECIMALS = 9  # decimals a real's field implies when it has no point
RECORDS = 48  # lines of a deck: a label and a value for each of the 24


class DeckWarning(UserWarning):
    """A deck value that the model takes but that is likely a mistake: written
    without a decimal point, outside the formulas' domain or a real engine's
    range, or a heater not hotter than the cooler. The message is one line."""


@dataclass(frozen=True)
class Domain:
    """The values the model's formulas assume: above ``low`` (or from it,
    when ``low_included``), below ``high``; always finite. ``words`` says it
    in a message: "a temperature above 0 K"."""

    words: str
    low: float = -math.inf
    high: float = math.inf
    low_included: bool = False

    def holds(self, value: float) -> bool:
        if not math.isfinite(value):
            return False
        above = value >= self.low if self.low_included else value > self.low
        return above and value < self.high


@dataclass(frozen=True)
class DeckValue:
    """One deck value: what it is, how it is shown, and what it may hold."""

    name: str
    words: str  # in a sentence: "heater temperature"
    title: str  # the page's row: "Heater temperature"
    description: str  # the default label line of a deck file
    unit: str  # in the file: "cm³", "K", "Pa", ...
    display_unit: str | None  # shown in (None: follows the values, as pressures do)
    display_factor: float  # from the file's unit to the shown one
    group: str  # the page's group
    domain: Domain
    plausible: tuple[float, float]  # a real engine's range, in the file's unit
    is_count: bool = False


_POSITIVE_VOLUME = Domain("a volume above 0 cm³", 0.0)
_VOLUME = Domain("a volume of 0 cm³ or more", 0.0, low_included=True)
_AREA = Domain("an area above 0 cm²", 0.0)
_LENGTH = Domain("a length above 0 cm", 0.0)
_COUNT = Domain("a count of at least 1", 0.0)
_TEMPERATURE = Domain("a temperature above 0 K", 0.0)
_GAS = Domain("a gas property above 0", 0.0)
_ANY = Domain("a finite number")

_PISTONS, _HEATER, _COOLER = "Pistons and volumes", "Heater tubes", "Cooler tubes"
_REGEN, _GAS_GROUP, _POINT = "Regenerator", "Gas", "Operating point"

# The ranges are those of engines that have been built: from desk models of
# a few cm³ to engines of tens of litres; tubes from under a millimetre to a
# few centimetres across and up to a few metres long; heaters from a warm
# hand to the limit of heat-resisting alloys; pressures from below the
# atmosphere to the 20 MPa of hydrogen engines; gases from carbon dioxide to
# hydrogen; the viscosities of those gases between 200 K and 1,500 K.
DECK_VALUES: tuple[DeckValue, ...] = (
    DeckValue("exp_swept_volume", "expansion swept volume", "Expansion swept volume",
              "Expansion space swept volume (cm^3)", "cm³", "cm³", 1.0, _PISTONS, _POSITIVE_VOLUME, (0.1, 1e5)),
    DeckValue("comp_swept_volume", "compression swept volume", "Compression swept volume",
              "Compression space swept volume (cm^3)", "cm³", "cm³", 1.0, _PISTONS, _POSITIVE_VOLUME, (0.1, 1e5)),
    DeckValue("exp_clearance_volume", "expansion clearance volume", "Expansion clearance",
              "Expansion space clearance volume (cm^3)", "cm³", "cm³", 1.0, _PISTONS, _VOLUME, (0.0, 1e5)),
    DeckValue("comp_clearance_volume", "compression clearance volume", "Compression clearance",
              "Compression space clearance volume (cm^3)", "cm³", "cm³", 1.0, _PISTONS, _VOLUME, (0.0, 1e5)),
    DeckValue("phase_angle", "phase angle", "Phase angle (exp. leads)",
              "Phase angle, expansion leads compression (degrees)", "deg", "degrees", 1.0, _PISTONS, _ANY,
              (30.0, 150.0)),
    DeckValue("regen_void_volume", "regenerator void volume", "Void (gas) volume",
              "Regenerator void volume (cm^3)", "cm³", "cm³", 1.0, _REGEN, _VOLUME, (0.0, 1e5)),
    DeckValue("heater_tube_area", "heater tube flow area", "Flow area, one tube",
              "Heater tube flow area, one tube (cm^2)", "cm²", "cm²", 1.0, _HEATER, _AREA, (1e-3, 50.0)),
    DeckValue("cooler_tube_area", "cooler tube flow area", "Flow area, one tube",
              "Cooler tube flow area, one tube (cm^2)", "cm²", "cm²", 1.0, _COOLER, _AREA, (1e-3, 50.0)),
    DeckValue("heater_tube_perimeter", "heater tube wetted perimeter", "Perimeter, one tube",
              "Heater tube wetted perimeter (cm)", "cm", "cm", 1.0, _HEATER, _LENGTH, (0.1, 100.0)),
    DeckValue("cooler_tube_perimeter", "cooler tube wetted perimeter", "Perimeter, one tube",
              "Cooler tube wetted perimeter (cm)", "cm", "cm", 1.0, _COOLER, _LENGTH, (0.1, 100.0)),
    DeckValue("heater_tube_length", "heater tube length", "Length",
              "Heater tube length (cm)", "cm", "cm", 1.0, _HEATER, _LENGTH, (0.5, 500.0)),
    DeckValue("cooler_tube_length", "cooler tube length", "Length",
              "Cooler tube length (cm)", "cm", "cm", 1.0, _COOLER, _LENGTH, (0.5, 500.0)),
    DeckValue("heater_tube_count", "number of heater tubes", "Number of tubes",
              "Number of heater tubes", "count", "", 1.0, _HEATER, _COUNT, (1, 20000), is_count=True),
    DeckValue("cooler_tube_count", "number of cooler tubes", "Number of tubes",
              "Number of cooler tubes", "count", "", 1.0, _COOLER, _COUNT, (1, 20000), is_count=True),
    DeckValue("heater_temp", "heater temperature", "Heater temperature",
              "Heater temperature (K)", "K", "K", 1.0, _POINT, _TEMPERATURE, (280.0, 1500.0)),
    DeckValue("cooler_temp", "cooler temperature", "Cooler temperature",
              "Cooler temperature (K)", "K", "K", 1.0, _POINT, _TEMPERATURE, (200.0, 500.0)),
    DeckValue("mean_pressure", "mean pressure", "Mean pressure",
              "Mean pressure (Pa)", "Pa", None, 1.0, _POINT, Domain("a pressure above 0 Pa", 0.0), (5e4, 3e7)),
    DeckValue("gas_constant", "gas constant", "Gas constant",
              "Gas constant (J/(kg K))", "J/(kg K)", "J/(kg·K)", 1.0, _GAS_GROUP, _GAS, (100.0, 5000.0)),
    DeckValue("gas_cp", "gas specific heat at constant pressure", "Specific heat cp",
              "Specific heat at constant pressure (J/(kg K))", "J/(kg K)", "J/(kg·K)", 1.0, _GAS_GROUP, _GAS,
              (500.0, 16000.0)),
    DeckValue("gas_cv", "gas specific heat at constant volume", "Specific heat cv",
              "Specific heat at constant volume (J/(kg K))", "J/(kg K)", "J/(kg·K)", 1.0, _GAS_GROUP, _GAS,
              (300.0, 12000.0)),
    DeckValue("gas_viscosity", "gas viscosity", "Viscosity",
              "Gas viscosity (Pa s)", "Pa s", "µPa·s", 1e6, _GAS_GROUP, _GAS, (5e-6, 1e-4)),
    DeckValue("regen_hot_drop", "regenerator hot-end temperature drop", "Hot-end temperature drop",
              "Regenerator hot-end temperature drop, fraction of heater temperature", "fraction",
              "fraction of heater temperature", 1.0, _REGEN, Domain("a fraction below 1", high=1.0), (0.0, 0.3)),
    DeckValue("regen_cold_rise", "regenerator cold-end temperature rise", "Cold-end temperature rise",
              "Regenerator cold-end temperature rise, fraction of cooler temperature", "fraction",
              "fraction of cooler temperature", 1.0, _REGEN, Domain("a fraction above -1", -1.0), (0.0, 0.3)),
    DeckValue("mass_factor", "mass factor (start gas mass over charge mass)", "Mass over Schmidt charge",
              "Mass factor, start gas mass over Schmidt charge mass", "factor", "", 1.0, _POINT,
              Domain("a factor above 0", 0.0), (0.5, 2.0)),
)

BY_NAME: Mapping[str, DeckValue] = {v.name: v for v in DECK_VALUES}
NAMES: tuple[str, ...] = tuple(v.name for v in DECK_VALUES)

# The page's groups, each with its values in file order.
GROUPS: tuple[tuple[str, tuple[str, ...]], ...] = tuple(
    (group, tuple(v.name for v in DECK_VALUES if v.group == group))
    for group in (_PISTONS, _HEATER, _COOLER, _REGEN, _GAS_GROUP, _POINT)
)


def nearest_name(name: str, names: Sequence[str] = NAMES) -> str | None:
    """The name nearest to a mistyped one among ``names`` (the deck values'
    by default; a losses file's keys, ...), or None."""
    import difflib

    close = difflib.get_close_matches(name, names, n=1)
    return close[0] if close else None


# -- numbers as typed ----------------------------------------------------------------

# A number typed on the command line or the page: ASCII digits, an optional
# sign, point and exponent (no 1_000, no digits of other scripts, no
# deck-field spellings such as 4.13D6; and no implied decimals: 900 is 900).
NUMBER = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?", re.ASCII)
WHOLE = re.compile(r"[+-]?[0-9]+", re.ASCII)
COUNT_LIMIT = 2147483647  # the largest count magnitude the reader takes


# -- the checks ---------------------------------------------------------------------


# A value as a remark quotes it, as the deck file writes it: 700.0, 7e-07, 40.
value_text = deck_value_text


def unit_text(name: str) -> str:
    """The deck value's unit after a number: " K", " cm³"; none for a count, a fraction or a factor."""
    unit = BY_NAME[name].unit
    return "" if unit in ("count", "fraction", "factor") else f" {unit}"


def _with_unit(name: str, value: float | int) -> str:
    return f"{deck_value_text(value)}{unit_text(name)}"


def _range_text(name: str) -> str:
    low, high = BY_NAME[name].plausible
    return f"{low:,.10g} to {high:,.10g}{unit_text(name)}"


def domain_fault(name: str, value: float | int) -> str | None:
    """Why the model's formulas cannot take ``value`` for ``name`` (the
    domain, in words), or None when they can."""
    domain = BY_NAME[name].domain
    if domain.holds(float(value)):
        return None
    return f"{name} = {deck_value_text(value)}: the model takes {domain.words}"


@dataclass(frozen=True)
class ImpliedDecimals:
    """A real written without a decimal point: ``read`` is what the deck's
    field gives (with nine implied decimals), ``meant`` the number as
    written (700 for "700"), ``spelled`` how to write it ("700.0")."""

    name: str
    read: float
    meant: float
    spelled: str


_FIELD_NUMBER = re.compile(rb"([+-]?)([0-9]+)(?:[EeDd]([+-]?[0-9]+)|([+-][0-9]+))?")


def _field_meaning(field: bytes) -> float | None:
    """The number a real's field holds as written, when it has no point
    (blanks ignored, as the reader ignores them); None when it has a point,
    is blank or zero, or is not a plain number."""
    text = field.replace(b" ", b"")
    match = _FIELD_NUMBER.fullmatch(text)
    if match is None or not match.group(2).strip(b"0"):
        return None
    sign, digits, exponent = match.group(1), match.group(2), match.group(3) or match.group(4) or b"0"
    try:
        return float(f"{sign.decode()}{digits.decode()}e{int(exponent)}")
    except (ValueError, OverflowError):
        return None


def value_fields(path: str | bytes | os.PathLike) -> list[bytes]:
    """The first 21 bytes of each value line of a deck file, in file order
    (records end at a line feed; a record's CR before it is not part of it)."""
    fields: list[bytes] = []
    with open(os.fsencode(path), "rb") as file:
        for record in range(RECORDS):
            line = file.readline(4096)
            start = line
            while line and not line.endswith(b"\n"):
                line = file.readline(4096)  # the rest of a long record, never kept
            if not start:
                break
            if record % 2 == 1:
                fields.append(start.rstrip(b"\n").rstrip(b"\r")[:REAL_WIDTH])
    return fields


def implied_decimals(
    path: str | bytes | os.PathLike, values: Sequence[float | int], spell: Callable[[float], str | None]
) -> tuple[ImpliedDecimals, ...]:
    """The reals of a deck file that were written without a decimal point
    and so read as their digits times 1e-9; ``values`` are the values the
    file was read as (in file order), ``spell`` writes a real as a deck
    file would (the shortest digits, with a point). A file that cannot be
    read again gives none."""
    try:
        fields = value_fields(path)
    except OSError:
        return ()
    found = []
    for deck_value, field, read in zip(DECK_VALUES, fields, values):
        if deck_value.is_count or b"." in field:
            continue
        meant = _field_meaning(field)
        if meant is None or not math.isfinite(meant) or meant == read:
            continue
        spelled = spell(meant)
        found.append(ImpliedDecimals(deck_value.name, float(read), meant, (spelled or repr(meant)).strip()))
    return tuple(found)


def remarks(values: Mapping[str, float | int], implied: Sequence[ImpliedDecimals] = ()) -> list[str]:
    """One line for each value likely to be a mistake, in file order: written
    without a decimal point (with the value read and the one meant),
    outside the formulas' domain, or outside a real engine's range; then a
    line when the heater is not hotter than the cooler (unless one of the
    two temperatures has its own line already)."""
    implied_by_name = {i.name: i for i in implied}
    lines: dict[str, str] = {}
    for deck_value in DECK_VALUES:
        name = deck_value.name
        value = values[name]
        if name in implied_by_name:
            i = implied_by_name[name]
            lines[name] = (
                f"{name} reads {_with_unit(name, i.read)}: written without a decimal point, the deck's format "
                f"implies nine decimals; write {i.spelled}"
            )
            continue
        fault = domain_fault(name, value)
        if fault is not None:
            lines[name] = f"{fault}; the deck runs, but its results mean nothing"
            continue
        low, high = deck_value.plausible
        if not low <= float(value) <= high:
            lines[name] = (
                f"{name} = {_with_unit(name, value)} is outside the range of a real engine ({_range_text(name)})"
            )
    heater, cooler = float(values["heater_temp"]), float(values["cooler_temp"])
    out = list(lines.values())
    if not heater > cooler and "heater_temp" not in lines and "cooler_temp" not in lines:
        out.append(
            f"heater_temp = {_with_unit('heater_temp', heater)} is not above cooler_temp = "
            f"{_with_unit('cooler_temp', cooler)}: the engine needs a heater hotter than its cooler"
        )
    return out
