"""What a study maximises, taken from each variant's speed table.

The objectives of the sweep (peak indicated power, efficiency at peak
indicated power, largest efficiency) need every speed until the power
stops being positive; the objectives at one speed (``power_at_speed``,
``efficiency_at_speed``) need that speed alone, which is all their
variants simulate. These take the model's indicated power, which assumes
ideal heat exchangers: the gas at the walls' temperatures, no friction.
The objectives' keys (``peak_power``, ...) are those of study files and
variants.csv; only their words name the power as indicated power.

The brake objectives (``brake_peak_power``, ``brake_power_at_speed``,
``brake_efficiency_at_speed``) take each variant's ``brake`` table with the
study's losses file instead: the peak over brake's default speeds, or the
objective's one speed alone.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Mapping

from ..text import INDICATED_POWER

# Each objective's key, as study files name it, and its words with the unit.
OBJECTIVES: Mapping[str, str] = {
    "peak_power": f"peak {INDICATED_POWER} (W)",
    "efficiency_at_peak_power": f"efficiency at peak {INDICATED_POWER} (%)",
    "max_efficiency": "largest efficiency (%)",
    "power_at_speed": f"{INDICATED_POWER} at {{speed}} Hz (W)",
    "efficiency_at_speed": "efficiency at {speed} Hz (%)",
    "brake_peak_power": "peak brake power (W)",
    "brake_power_at_speed": "brake power at {speed} Hz (W)",
    "brake_efficiency_at_speed": "brake efficiency at {speed} Hz (%)",
}

# The objectives at one speed (``speed_hz``): their variants simulate it alone.
AT_SPEED = ("power_at_speed", "efficiency_at_speed", "brake_power_at_speed", "brake_efficiency_at_speed")
# The objectives of brake power: their variants run ``brake`` with the study's losses.
BRAKE = ("brake_peak_power", "brake_power_at_speed", "brake_efficiency_at_speed")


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

    @property
    def is_brake(self) -> bool:
        """Whether the objective is one of brake power, from ``brake`` with the study's losses."""
        return self.name in BRAKE

    @property
    def batched(self) -> bool:
        """Whether its variants run in batches of one-speed simulations
        (``evaluate_batch``): a brake variant's fixed point runs its
        simulations one after another, one variant per task."""
        return self.speeds is not None and not self.is_brake

    def of(self, metrics: Mapping[str, float]) -> float:
        """The objective from a variant's metrics (see study.variant.metrics,
        study.variant.at_speed and study.brake_variant.brake_metrics)."""
        if self.name == "brake_efficiency_at_speed":
            return metrics.get("brake_efficiency_pct", math.nan)
        if self.is_brake:
            return metrics.get("brake_power_w", math.nan)
        if self.name == "peak_power":
            return metrics["peak_power_w"]
        if self.name == "efficiency_at_peak_power":
            return metrics["efficiency_at_peak_power_pct"]
        if self.name == "max_efficiency":
            return metrics["max_efficiency_pct"]
        if self.name == "power_at_speed":
            return metrics.get("power_at_speed_w", math.nan)
        return metrics.get("efficiency_at_speed_pct", math.nan)
