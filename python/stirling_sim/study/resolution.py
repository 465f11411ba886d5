"""How finely a study tells its best variant from the others.

The objectives that are a largest value over a variant's speeds (peak
indicated power, the largest efficiency, peak brake power) are the largest
of the speeds simulated: the sweep's, or brake's default ones. The curve's
true top lies between them, above the sampled peak. From the variant's
speed table: the bend of the curve at its sampled peak is that of the
parabola through the peak and its two neighbouring speeds (twice their
second divided difference), and the true top lies within half the larger
of the two spacings from the sampled peak (the highest sample of a
parabola is the one nearest its top). So the sampled peak lies at most

    |second divided difference| × (larger spacing / 2)²

below the true top: the variant's *shortfall*. Another variant whose
sampled peak lies less than its shortfall below the best's may truly peak
higher than the best: the study does not tell the two apart. Objectives at
one speed are the value at that speed exactly, and have no shortfall.
"""

from __future__ import annotations

import csv
import math
from dataclasses import dataclass
from typing import Mapping, Sequence

import numpy as np

from ..model.run import SPEED_TABLE_COLUMNS
from ..text import power_text, significant_text, speed_text
from .brake_variant import BRAKE_TABLE_COLUMNS
from .file import Study
from .ledger import Record
from .values import DIAMETERS, Value, spelled
from .variant import OK

__all__ = [
    "CloseCall",
    "PEAK_COLUMNS",
    "Shortfall",
    "close_calls",
    "close_line",
    "close_note",
    "difference_text",
    "record_shortfall",
    "shortfall",
]

# The objectives that are the largest value over the speeds simulated, and
# the column of a variant's speed table that each is the largest of.
PEAK_COLUMNS: Mapping[str, str] = {
    "peak_power": "power_w",
    "max_efficiency": "efficiency_pct",
    "brake_peak_power": "brake_power_w",
}
# The objective at one speed that compares variants at the speed in question.
AT_ONE_SPEED: Mapping[str, str] = {
    "peak_power": "power_at_speed",
    "max_efficiency": "efficiency_at_speed",
    "brake_peak_power": "brake_power_at_speed",
}


@dataclass(frozen=True)
class Shortfall:
    """How far a variant's sampled peak may lie below the curve's true top."""

    value: float  # in the objective's unit
    spacing_hz: float  # the larger distance from the peak's speed to a neighbouring speed


def shortfall(speeds: Sequence[float], values: Sequence[float]) -> Shortfall | None:
    """The shortfall of the largest of ``values`` (one per speed, in any
    order; NaN where there is none); None where it cannot be bounded: the
    largest value at the first or last of the speeds (the top may lie
    beyond), or fewer than three speeds with a value."""
    s = np.asarray(speeds, dtype=float)
    v = np.asarray(values, dtype=float)
    order = np.argsort(s, kind="stable")
    s, v = s[order], v[order]
    kept = np.isfinite(s) & np.isfinite(v)
    s, v = s[kept], v[kept]
    if s.size < 3:
        return None
    k = int(np.argmax(v))
    if k == 0 or k == s.size - 1:
        return None
    below, above = s[k] - s[k - 1], s[k + 1] - s[k]
    if below <= 0 or above <= 0:
        return None
    divided = ((v[k + 1] - v[k]) / above - (v[k] - v[k - 1]) / below) / (below + above)
    spacing = max(below, above)
    return Shortfall(max(-divided, 0.0) * (spacing / 2) ** 2, float(spacing))


def table_columns(study: Study) -> tuple[str, ...]:
    """The columns of a variant's speed-table rows after its id."""
    return BRAKE_TABLE_COLUMNS if study.objective.is_brake else SPEED_TABLE_COLUMNS


def record_shortfall(study: Study, record: Record) -> Shortfall | None:
    """The shortfall of a recorded variant's objective, from its rows of
    speed_tables.csv; None for an objective at one speed."""
    column = PEAK_COLUMNS.get(study.objective.name)
    if column is None or not record.table:
        return None
    columns = table_columns(study)
    speed, value = columns.index("speed_hz") + 1, columns.index(column) + 1
    rows = list(csv.reader(record.table.splitlines()))
    return shortfall([float(r[speed]) for r in rows], [float(r[value]) for r in rows])


def _base_value(study: Study, name: str) -> float:
    # A diameter is the base deck's tube's: its wetted perimeter over π.
    if name in DIAMETERS:
        return float(study.base[DIAMETERS[name][1]]) / math.pi
    return float(study.base[name])


def is_base(study: Study, values: Mapping[str, Value]) -> bool:
    """Whether a variant's deck is the base deck unchanged, every value."""
    if not all(math.isclose(float(values[n]), _base_value(study, n), rel_tol=1e-9) for n in study.names):
        return False
    return study.deck(values).as_dict() == study.base.as_dict()


@dataclass(frozen=True)
class CloseCall:
    """A variant the study does not tell apart from its best."""

    record: Record
    role: str  # "the runner-up", "the base deck", "the runner-up, which is the base deck"
    lead: float  # how far the best's objective lies above its own
    shortfall: Shortfall  # its own: how far below its true top its sampled peak may lie


def close_calls(study: Study, records: Sequence[Record], best: Record | None) -> list[CloseCall]:
    """The runner-up and the base deck's variant (when the study ran it)
    where the best leads it by no more than its shortfall: each may truly
    peak higher than the best. None for an objective at one speed."""
    if best is None or study.objective.name not in PEAK_COLUMNS:
        return []
    settled = [r for r in records if r.status == OK and math.isfinite(r.objective) and r.variant != best.variant]
    roles: dict[str, list[str]] = {}
    others: dict[str, Record] = {}
    base = next((r for r in settled if is_base(study, r.values)), None)
    if base is not None:
        roles.setdefault(base.variant, []).append("the base deck")
        others[base.variant] = base
    runner_up = max(settled, key=lambda r: r.objective, default=None)  # the first of equals
    if runner_up is not None:
        roles.setdefault(runner_up.variant, []).append("the runner-up")
        others[runner_up.variant] = runner_up
    calls = []
    for variant, record in others.items():
        own = record_shortfall(study, record)
        lead = best.objective - record.objective
        if own is not None and lead <= own.value:
            calls.append(CloseCall(record, ", which is ".join(reversed(roles[variant])), lead, own))
    return calls


def difference_text(study: Study, value: float) -> str:
    """A difference of the objective in its unit: "15.2 W", "0.12 %"."""
    if study.objective.describe().endswith("(W)"):
        return power_text(value)
    return f"{significant_text(value, 3)} %"


def _spacings(calls: Sequence[CloseCall]) -> str:
    spacings = sorted({speed_text(round(c.shortfall.spacing_hz, 3)) for c in calls}, key=float)
    return spacings[0] if len(spacings) == 1 else f"{spacings[0]} to {spacings[-1]}"


def _largest_shortfall(study: Study, calls: Sequence[CloseCall]) -> str:
    return difference_text(study, max(c.shortfall.value for c in calls))


def close_line(study: Study, calls: Sequence[CloseCall]) -> str:
    """What the command prints of the variants not told apart from the best
    (empty when there are none): each with its values and how far below
    the best it lies, the most its peak may lie below the true one, and
    how to compare them."""
    if not calls:
        return ""
    each = " and ".join(
        f"{c.role} ({', '.join(f'{n} = {spelled(c.record.values[n])}' for n in study.names)}, "
        f"{difference_text(study, c.lead)} less)"
        for c in calls
    )
    return (
        f"The best variant is not told apart from {each}: a peak taken at speeds {_spacings(calls)} Hz apart "
        f"may lie up to {_largest_shortfall(study, calls)} below the true one; compare them with "
        f"{AT_ONE_SPEED[study.objective.name]}"
    )


def close_note(study: Study, calls: Sequence[CloseCall]) -> str:
    """The objective figure's note of the variants not told apart from the
    best (framed or ringed with dashes), shorter than the command's line."""
    if not calls:
        return ""
    each = " and ".join(f"{c.role}, {difference_text(study, c.lead)} less" for c in calls)
    return (
        f"Dashed: not told apart from the best ({each}): a peak taken at speeds {_spacings(calls)} Hz apart "
        f"may lie up to {_largest_shortfall(study, calls)} below the true one"
    )
