"""[calibrate]: fit deck values to measurements of the engine by bounded
least squares on the relative errors of the measured quantities.

    base = "engine.deck"
    [calibrate]
    measured = "measured.csv"        # relative to the study file
    match = ["power_w"]              # optional; default: every measured quantity
    check = "held-out.csv"           # optional: measurements to predict, not to fit
    max_evaluations = 60             # optional: residual evaluations at most
    regen_hot_drop = [0.0, 0.25]     # each fitted value with its bounds
    gas_viscosity = [1.0e-5, 4.0e-5]

The fit starts from the base deck's values (a tube's diameter from its
wetted perimeter), which must lie within the bounds. A calibration has its
own objective, so the study file gives none. Reading checks the
measurements files, and builds the starting deck of every operating point,
before anything runs.
"""

from __future__ import annotations

import hashlib
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator, Mapping

import pandas as pd

from ...files.deck import Deck, DeckError
from ...files.measured import QUANTITY_NAMES, MeasuredError, measured_bytes, measured_quantities, read_measured
from ...model.losses import Losses
from ...model.operating_points import OperatingPoints
from .losses import LOSSES_KEY, check_start, deck_values, is_loss, read_loss_ranges
from ..checks import Checks, type_name
from ..derived import Derivation
from ..objective import Objective
from ..values import DIAMETERS, Range, Value, diameter_values, is_count, spelled

SETTINGS = ("measured", "match", "check", "max_evaluations", LOSSES_KEY)
# A tube's base diameter is taken from its wetted perimeter when its flow
# area agrees with a circle of that diameter to this relative difference.
CIRCULAR = 1e-12


@dataclass(frozen=True)
class CalibrationObjective(Objective):
    """What a calibration minimises, recorded in variants.csv: the RMS of the
    relative errors of the matched quantities over the points that measure
    them, in %."""

    name: str = "rms_error"

    def describe(self) -> str:
        return "RMS relative error of the matched quantities (%)"

    def of(self, metrics: Mapping[str, float]) -> float:
        return metrics["rms_error_pct"]


@dataclass(frozen=True, eq=False)
class MeasuredFile:
    """A measurements file of the study: where it is, its bytes' SHA-256 and its table."""

    key: str  # calibrate.measured or calibrate.check
    path: Path
    sha256: str
    table: pd.DataFrame

    @property
    def quantities(self) -> tuple[str, ...]:
        return measured_quantities(self.table)

    def points(self, base: Deck) -> OperatingPoints:
        return OperatingPoints.of(self.table, base)


@dataclass(frozen=True, eq=False)
class Calibrate:
    """The fitted values with their bounds, the measurements and what to match."""

    measured: MeasuredFile
    match: tuple[str, ...]
    check: MeasuredFile | None
    ranges: tuple[Range, ...]
    max_evaluations: int | None = None
    # The losses brake quantities are predicted with (the study's losses
    # file, with its values the fit starts from); None when nothing needs them.
    losses: Losses | None = None
    losses_path: Path | None = None

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(r.name for r in self.ranges)

    def values_to_check(self) -> Iterator[tuple[str, Value]]:
        """Each end of each range: every value of the fit lies between them."""
        for r in self.ranges:
            yield r.name, r.low
            yield r.name, r.high

    def files(self) -> tuple[MeasuredFile, ...]:
        return (self.measured,) if self.check is None else (self.measured, self.check)


def start_value(name: str, base: Deck) -> float:
    """Where the fit of ``name`` starts: the base deck's value; for a tube's
    diameter, the diameter of its wetted perimeter (ValueError when the
    tube's flow area is not that circle's)."""
    if name not in DIAMETERS:
        return float(base[name])
    area, perimeter = DIAMETERS[name]
    diameter = base[perimeter] / math.pi
    circle = diameter_values(name, diameter)[area]
    if not abs(circle - base[area]) <= CIRCULAR * abs(base[area]):
        raise ValueError(
            f"the base deck's tube is not circular: its flow area {spelled(base[area])} cm² is not that of "
            f"the {spelled(diameter)} cm diameter of its wetted perimeter, so the fit has no diameter to start from"
        )
    return diameter


def start_values(mode: Calibrate, base: Deck) -> dict[str, float]:
    return {
        r.name: mode.losses.value(r.name.removeprefix(f"{LOSSES_KEY}."))  # type: ignore[union-attr]
        if is_loss(r.name)
        else start_value(r.name, base)
        for r in mode.ranges
    }


def read_calibration_objective(checks: Checks, top: dict[str, Any]) -> Objective:
    """A calibration minimises its own objective; the study file names none."""
    for key in ("objective", "speed_hz"):
        if key in top:
            raise checks.fail(
                key,
                "a [calibrate] study has its own objective, the RMS relative error of the matched "
                "quantities; remove this key",
            )
    return CalibrationObjective()


def _measured_file(checks: Checks, key: str, given: Any) -> MeasuredFile:
    if not isinstance(given, str) or not given:
        raise checks.fail(key, f"takes the path of a measurements CSV file, not {type_name(given)}")
    path = checks.path.parent / given
    try:
        # The table and the digest recorded for --resume come from the same bytes.
        data = measured_bytes(path)
        table = read_measured(path, data=data)
    except MeasuredError as error:
        raise checks.fail(key, str(error)) from None
    return MeasuredFile(key, path, hashlib.sha256(data).hexdigest(), table)


def _match(checks: Checks, given: Any, measured: MeasuredFile) -> tuple[str, ...]:
    key = "calibrate.match"
    if not isinstance(given, list) or not given:
        raise checks.fail(key, f"takes a list of measured quantities, such as [\"power_w\"], not {type_name(given)}")
    seen: list[str] = []
    for name in given:
        if name not in QUANTITY_NAMES:
            raise checks.fail(key, f"{type_name(name)} is none of the quantities {', '.join(QUANTITY_NAMES)}")
        if name not in measured.quantities:
            raise checks.fail(key, f"{name} is not measured in {measured.path}")
        if name in seen:
            raise checks.fail(key, f"gives {name} twice")
        seen.append(name)
    return tuple(seen)


def read_calibrate(checks: Checks, table: dict[str, Any]) -> Calibrate:
    measured = _measured_file(checks, "calibrate.measured", checks.required("calibrate", table, "measured"))
    check = _measured_file(checks, "calibrate.check", table["check"]) if "check" in table else None
    match = _match(checks, table["match"], measured) if "match" in table else measured.quantities
    max_evaluations = None
    if "max_evaluations" in table:
        max_evaluations = checks.whole("calibrate.max_evaluations", table["max_evaluations"], 1)
    loss_ranges = read_loss_ranges(checks, table.get(LOSSES_KEY))
    deck_names = [name for name in table if name not in SETTINGS]
    for name in checks.names_of("calibrate", table, SETTINGS) if deck_names or not loss_ranges else ():
        if is_count(name):
            raise checks.fail(
                f"calibrate.{name}",
                "is a count, which cannot be fitted: least squares moves values continuously; "
                "set it in the deck, in [derived] or per point in the measurements",
            )
    ranges = checks.bounds("calibrate", table, SETTINGS) if deck_names or not loss_ranges else ()
    return Calibrate(measured, match, check, ranges + loss_ranges, max_evaluations)


def set_by_study(mode: Calibrate, derivation: Derivation) -> dict[str, str]:
    """The deck values the study sets in every deck, with what sets them."""
    out: dict[str, str] = {}
    for name, setter in [*((r.name, "[calibrate] fits it") for r in mode.ranges),
                         *((r.target, "[derived] sets it") for r in derivation.rules)]:  # fmt: skip
        for target in DIAMETERS.get(name, (name,)):
            out.setdefault(target, setter if target == name else f"{setter} through {name}")
    return out


def check_calibrate(checks: Checks, mode: Calibrate, base: Deck, derivation: Derivation) -> None:
    """The fit's start within its bounds, measurements that set no value the
    study sets, and a deck the program can read for every operating point."""
    for r in mode.ranges:
        if is_loss(r.name):
            continue  # checked with the study's losses
        key = f"calibrate.{r.name}"
        if not math.isfinite(float(r.high) - float(r.low)):
            raise checks.fail(
                key,
                f"the range [{spelled(r.low)}, {spelled(r.high)}] is wider than a double can hold, so the fit "
                "cannot measure values in units of it; give bounds the value can really take",
            )
        try:
            start = start_value(r.name, base)
        except ValueError as error:
            raise checks.fail(key, str(error)) from None
        check_start(checks, key, r, start, "the base deck's")
    taken = set_by_study(mode, derivation)
    start = start_values(mode, base)
    for file in mode.files():
        points = file.points(base)
        for name in points.names:
            if name in taken:
                raise checks.fail(file.key, f"{file.path} sets {name} per point, but {taken[name]}")
        for group in points.groups:
            try:
                derivation.apply(group.deck(base), deck_values(start)).lines()
            except (DeckError, ValueError) as error:
                where = f"with {group.text()}" if group.settings else "of its points"
                raise checks.fail(file.key, f"{file.path}: the deck {where} cannot be made: {error}") from None
