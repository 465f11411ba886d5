"""What a study maximises, taken from each variant's speed table.

The objectives of the sweep (peak power, efficiency at peak power, largest
efficiency) need every speed until the power stops being positive; the
objectives at one speed (``power_at_speed``, ``efficiency_at_speed``) need
that speed alone, which is all their variants simulate.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Mapping

OBJECTIVES: Mapping[str, str] = {
    "peak_power": "peak power (W)",
    "efficiency_at_peak_power": "efficiency at peak power (%)",
    "max_efficiency": "largest efficiency (%)",
    "power_at_speed": "power at {speed} Hz (W)",
    "efficiency_at_speed": "efficiency at {speed} Hz (%)",
}

# The objectives at one speed (``speed_hz``): their variants simulate it alone.
AT_SPEED = ("power_at_speed", "efficiency_at_speed")


@dataclass(frozen=True)
class Objective:
    """What a study maximises, from a variant's reduced speed table."""

    name: str
    speed_hz: float | None = None  # for the objectives at one speed

    def describe(self) -> str:
        return OBJECTIVES[self.name].format(speed=f"{self.speed_hz or 0.0:g}")

    @property
    def speeds(self) -> list[float] | None:
        """The speeds a variant simulates: None for the whole sweep, or the objective's one speed."""
        return [float(self.speed_hz)] if self.name in AT_SPEED and self.speed_hz is not None else None

    def of(self, metrics: Mapping[str, float]) -> float:
        """The objective from a variant's metrics (see study.variant.metrics
        and study.variant.at_speed)."""
        if self.name == "peak_power":
            return metrics["peak_power_w"]
        if self.name == "efficiency_at_peak_power":
            return metrics["efficiency_at_peak_power_pct"]
        if self.name == "max_efficiency":
            return metrics["max_efficiency_pct"]
        if self.name == "power_at_speed":
            return metrics.get("power_at_speed_w", math.nan)
        return metrics.get("efficiency_at_speed_pct", math.nan)
