"""What a study maximises, taken from each variant's speed table."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Mapping

OBJECTIVES: Mapping[str, str] = {
    "peak_power": "peak power (W)",
    "efficiency_at_peak_power": "efficiency at peak power (%)",
    "max_efficiency": "largest efficiency (%)",
    "power_at_speed": "power at {speed:g} Hz (W)",
}


@dataclass(frozen=True)
class Objective:
    """What a study maximises, from a variant's reduced speed table."""

    name: str
    speed_hz: float | None = None  # for power_at_speed

    def describe(self) -> str:
        return OBJECTIVES[self.name].format(speed=self.speed_hz or 0.0)

    def of(self, metrics: Mapping[str, float]) -> float:
        """The objective from a variant's metrics (see study.variant.metrics)."""
        if self.name == "peak_power":
            return metrics["peak_power_w"]
        if self.name == "efficiency_at_peak_power":
            return metrics["efficiency_at_peak_power_pct"]
        if self.name == "max_efficiency":
            return metrics["max_efficiency_pct"]
        return metrics["power_at_speed_w"]
