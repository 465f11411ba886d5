"""Why a brake table gives no power at the shaft at any speed, worked out
once for ``stirling brake`` and the page to say.

At each speed the model's indicated power at the tubes' gas temperatures
(``indicated_power_w`` plus the matrix's pumping, before it comes off)
loses the regenerator matrix's pumping and friction on the way to brake
power. Where no speed keeps any, what takes it is told by what would be
left without each of them:

- no speed has indicated power to lose: the gas itself (``GAS``);
- without friction some speed would give power, without the pumping none
  would: friction (``FRICTION``);
- the other way round: the matrix's pumping (``PUMPING``);
- without either some speed would give power: both together (``TOGETHER``);
- without either none would: each alone (``EACH``).

    from stirling_sim.model.shaft_power import no_shaft_power

    found = no_shaft_power(table)    # None when some speed gives power
    if found is not None:
        print(found.text())
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from ..text import hz_text, power_text

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["EACH", "FRICTION", "GAS", "PUMPING", "TOGETHER", "NoShaftPower", "no_shaft_power"]

GAS = "gas"
FRICTION = "friction"
PUMPING = "matrix pumping"
TOGETHER = "together"
EACH = "each"


@dataclass(frozen=True)
class NoShaftPower:
    """What takes all the power at every speed (``cause``), with the numbers
    (W) at the speed that says it best: where the power it takes from is
    largest (for ``TOGETHER``, where the brake power is; for ``GAS``, where
    the walls' is). ``indicated_w`` is
    the model's indicated power at the tubes' gas temperatures before the
    matrix's pumping; ``walls_w`` the model's at the deck's temperatures
    (``indicated_power_ideal_w``)."""

    cause: str
    speed_hz: float
    indicated_w: float
    pumping_w: float
    friction_w: float
    walls_w: float
    matrix: bool  # the losses hold a regenerator matrix

    def text(self) -> str:
        """The finding in one clause, without a capital or a full stop:
        "friction exceeds the indicated power at every speed (253 W against
        at most 5.3 W, at 10 Hz)"."""
        at = f"at {hz_text(self.speed_hz)} Hz"
        pumping, friction = power_text(self.pumping_w), power_text(self.friction_w)
        indicated = power_text(self.indicated_w)
        if self.cause == GAS:
            if self.walls_w > 0:
                return (
                    f"the tubes' heat transfer leaves no indicated power at any speed ({indicated} at the "
                    f"tubes' gas temperatures against {power_text(self.walls_w)} at the walls', {at})"
                )
            if self.walls_w <= 0:
                return (
                    f"the model gives no indicated power at any speed, even at the walls' temperatures "
                    f"(at most {power_text(self.walls_w)}, {at})"
                )
            return f"the model gives no indicated power at any speed (at most {indicated}, {at})"
        if self.cause == FRICTION:
            left = power_text(self.indicated_w - self.pumping_w)
            what = "the indicated power less the matrix's pumping" if self.matrix else "the indicated power"
            return f"friction exceeds {what} at every speed ({friction} against at most {left}, {at})"
        if self.cause == PUMPING:
            return (
                f"the regenerator matrix's pumping exceeds the indicated power at every speed "
                f"({pumping} against at most {indicated}, {at})"
            )
        if self.cause == EACH:
            return (
                f"the regenerator matrix's pumping and friction each exceed the indicated power at every speed "
                f"({pumping} and {friction} against at most {indicated}, {at})"
            )
        return (
            f"the regenerator matrix's pumping and friction together exceed the indicated power at every speed "
            f"({pumping} and {friction} against {indicated} {at}, where the brake power is largest)"
        )

    @property
    def question(self) -> str | None:
        """What to ask of the losses file: friction or a matrix of another engine, most likely."""
        if self.cause == GAS:
            return None
        if self.cause == PUMPING:
            return "is this regenerator matrix this engine's?"
        return "are these losses of this engine?"


def _column(table: pd.DataFrame, name: str, default: float = math.nan) -> np.ndarray:
    if name in table:
        return table[name].to_numpy(dtype=float)
    return np.full(len(table), default)


def no_shaft_power(table: pd.DataFrame) -> NoShaftPower | None:
    """What takes all the power of a brake table at every speed that has a
    brake power; None when some speed gives power at the shaft, or when no
    speed has a brake power."""
    indicated = _column(table, "indicated_power_w")
    friction = _column(table, "friction_power_w")
    pumping = _column(table, "regenerator_pumping_w")
    matrix = bool(np.isfinite(pumping).any())
    pumping = np.where(np.isfinite(pumping), pumping, 0.0)
    walls = _column(table, "indicated_power_ideal_w")
    known = np.isfinite(indicated) & np.isfinite(friction)
    if not known.any():
        return None
    rows = np.flatnonzero(known)
    indicated, friction, pumping, walls = indicated[rows], friction[rows], pumping[rows], walls[rows]
    speeds = table["speed_hz"].to_numpy(dtype=float)[rows]
    if (indicated - friction > 0).any():
        return None
    gas = indicated + pumping
    without_friction = (indicated > 0).any()
    without_pumping = (gas - friction > 0).any()
    if not (gas > 0).any():
        # At the speed where the walls' power is largest when the tubes take it all, else where the gas's is.
        largest_walls = int(np.argmax(np.where(np.isfinite(walls), walls, -np.inf)))
        cause, at = GAS, largest_walls if (walls > 0).any() or np.isfinite(walls).all() else int(np.argmax(gas))
        if not ((walls > 0).any() or np.isfinite(walls).all()):
            walls = np.full(len(walls), math.nan)  # not known at every speed: not said
    elif without_friction and not without_pumping:
        cause, at = FRICTION, int(np.argmax(indicated))
    elif without_pumping and not without_friction:
        cause, at = PUMPING, int(np.argmax(gas))
    elif not without_friction:
        cause, at = EACH, int(np.argmax(gas))
    else:
        cause, at = TOGETHER, int(np.argmax(indicated - friction))
    return NoShaftPower(
        cause, float(speeds[at]), float(gas[at]), float(pumping[at]), float(friction[at]), float(walls[at]), matrix
    )
