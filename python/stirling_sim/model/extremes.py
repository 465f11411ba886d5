"""The two numbers an engineer reads first off a speed table: the peak power
and the largest efficiency, each with its speed and how far it can be
trusted.

Both are plain reductions of the table's columns, shared by ``Run`` (its
``peak`` and ``max_efficiency``), the studies' rows and ``stirling
compare``. A value that is NaN never wins. A value that is not known at all
-- one a report printed as asterisks because it was too wide for its field
-- might have been the largest: where there are such values the result is
only a lower bound, and where every value is unknown the result is unknown.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

EXACT = "exact"
LOWER_BOUND = "lower bound"
UNKNOWN = "unknown"


@dataclass(frozen=True)
class Extreme:
    """The largest value of a quantity over a run's speeds, and its speed.

    ``certainty`` is EXACT; LOWER_BOUND when values at ``unknown_speeds``
    (too wide for their field in a report) could be larger; or UNKNOWN, with
    ``value`` and ``speed_hz`` NaN, when no speed has a value that counts.
    """

    value: float
    speed_hz: float
    certainty: str
    unknown_speeds: tuple[float, ...] = field(default=())

    @property
    def known(self) -> bool:
        """True when there is a value (exact or a lower bound)."""
        return self.certainty != UNKNOWN


def _mask(unknown: np.ndarray | None, size: int) -> np.ndarray:
    return np.zeros(size, dtype=bool) if unknown is None else np.asarray(unknown, dtype=bool)


def _largest(speed: np.ndarray, values: np.ndarray, counts: np.ndarray, unknown: np.ndarray) -> Extreme:
    # The first of equal largest values wins, as the sweep met it first.
    unknown_speeds = tuple(float(s) for s in speed[unknown])
    if not counts.any():
        return Extreme(math.nan, math.nan, UNKNOWN, unknown_speeds)
    candidates = np.flatnonzero(counts)
    best = int(candidates[np.argmax(values[candidates])])
    certainty = LOWER_BOUND if unknown_speeds else EXACT
    return Extreme(float(values[best]), float(speed[best]), certainty, unknown_speeds)


def peak_power(speed: np.ndarray, power: np.ndarray, unknown: np.ndarray | None = None) -> Extreme:
    """The largest power (W) and its speed (Hz).

    ``unknown`` marks the speeds whose power is not known (read as NaN from
    asterisks); NaN powers never win.
    """
    speed, power = np.asarray(speed, dtype=float), np.asarray(power, dtype=float)
    unknown = _mask(unknown, len(speed))
    return _largest(speed, power, ~np.isnan(power) & ~unknown, unknown)


def max_efficiency(
    speed: np.ndarray,
    power: np.ndarray,
    efficiency: np.ndarray,
    unknown_power: np.ndarray | None = None,
    unknown_efficiency: np.ndarray | None = None,
) -> Extreme:
    """The largest thermal efficiency (%) over the speeds with positive power, and its speed (Hz).

    Where the power is not positive the heat flows are not those of an
    engine and their ratio means nothing (the last speed of every sweep is
    such a speed). A speed whose efficiency is unknown, or whose power is
    unknown, could hold the largest efficiency unless its power is known
    not to be positive.
    """
    speed = np.asarray(speed, dtype=float)
    power, efficiency = np.asarray(power, dtype=float), np.asarray(efficiency, dtype=float)
    unknown_power, unknown_efficiency = _mask(unknown_power, len(speed)), _mask(unknown_efficiency, len(speed))
    counts = (power > 0) & ~np.isnan(efficiency) & ~unknown_efficiency
    unknown = unknown_power | (unknown_efficiency & ~(power <= 0))
    return _largest(speed, efficiency, counts, unknown)
