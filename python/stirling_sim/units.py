"""Units that engineers read: the display unit of a column of values, and
speeds in rpm beside hertz. Plain text and numbers, no drawing: the
commands use them to print, the figures to label."""

from __future__ import annotations

from typing import Sequence

import numpy as np

from .decimal_text import RPM_PER_HZ

__all__ = [
    "KILOWATTS_FROM_W",
    "MASS_UNITS",
    "POWER_UNITS",
    "PRESSURE_UNITS",
    "RPM_PER_HZ",
    "VOLUME_CM3_PER_M3",
    "display_unit",
    "power_unit",
    "rpm_text",
    "speed_rpm_text",
    "count_text",
]

VOLUME_CM3_PER_M3 = 1e6


def count_text(count: int, thing: str, things: str | None = None) -> str:
    """A count with its noun, singular for one: '1 speed', '0 speeds', '1,200 speeds'."""
    return f"{count:,} {thing if count == 1 else things or thing + 's'}"

# Display units of the run's SI columns, largest first: (unit, factor).
PRESSURE_UNITS = (("MPa", 1e-6), ("kPa", 1e-3), ("Pa", 1.0))
MASS_UNITS = (("kg", 1.0), ("g", 1e3), ("mg", 1e6))
# Powers and heat flows: in kW once any passes 10,000 W, else in W.
POWER_UNITS = (("kW", 1e-3), ("W", 1.0))
KILOWATTS_FROM_W = 1e4


def display_unit(values, units: Sequence[tuple[str, float]]) -> tuple[str, float]:
    """The largest unit in which the largest magnitude of ``values`` is at least 1."""
    finite = np.abs(np.asarray(values, dtype=float))
    finite = finite[np.isfinite(finite)]
    largest = finite.max() if finite.size else 0.0
    for unit, factor in units:
        if largest * factor >= 1.0:
            return unit, factor
    return units[-1]


def power_unit(values) -> tuple[str, float]:
    """kW when any finite magnitude of ``values`` (W) passes 10,000 W, else W."""
    magnitudes = np.abs(np.asarray(values, dtype=float))
    magnitudes = magnitudes[np.isfinite(magnitudes)]
    return POWER_UNITS[0] if magnitudes.size and magnitudes.max() > KILOWATTS_FROM_W else POWER_UNITS[1]


def rpm_text(speed_hz: float) -> str:
    """A speed in revolutions per minute: 2,500 rpm, 60 rpm, 0.6 rpm."""
    rpm = float(speed_hz) * RPM_PER_HZ
    return f"{rpm:,.0f} rpm" if abs(rpm) >= 100 else f"{rpm:.3g} rpm"


def speed_rpm_text(speed_hz: float) -> str:
    """A speed in hertz, to six digits at most, with its rpm beside it:
    "41.67 Hz (2,500 rpm)"; 2500 rpm chosen as such reads "41.6667 Hz (2,500 rpm)"."""
    return f"{float(speed_hz):.6g} Hz ({rpm_text(speed_hz)})"
