"""A fixed point x = G(x) of a few unknowns, each with its own tolerance
and span, where each G costs a simulation.

The iteration seeks the fixed point of G held within the span (each
unknown of G(x) clipped to its span): that always exists, and it is G's
own fixed point when G(x) lies within the span there; otherwise G has no
fixed point within the span, and ``beyond`` says which unknown leaves it.

Plain substitution (x <- G(x)) is taken while it contracts fast: where it
does, it converges in a few rounds and takes the same path as always. Once
a round's change fails to shrink to half the last one's, the iteration is
relaxed: Anderson mixing
over the last few rounds (in units of each unknown's tolerance), which
damps the directions that plain substitution overshoots and speeds up the
slow ones; a damped step where mixing has nothing to go on or gives no
number. Every step stays within the span.

    iteration = FixedPoint(tolerance=[0.01, 0.01], low=[288.0, 288.0], high=[977.0, 977.0])
    x = start
    while not iteration.converged(x, g := G(x)):
        x = iteration.next(x, g)
    if iteration.beyond(g) is not None: ...  # no fixed point within the span
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Sequence

import numpy as np

__all__ = ["CONTRACTION", "DAMPING", "DEPTH", "FixedPoint"]

# Rounds that Anderson mixing looks back over (beyond the current one).
DEPTH = 3
# Plain substitution goes on while each round's largest change (in units
# of its tolerance) is less than this fraction of the last round's.
CONTRACTION = 0.5
# The weight of G(x) in a damped step: x + DAMPING (G(x) - x).
DAMPING = 0.3


@dataclass
class FixedPoint:
    """The iteration's state: each unknown's tolerance, and its span
    [low, high] (inclusive) within which the fixed point is sought."""

    tolerance: Sequence[float]
    low: Sequence[float]
    high: Sequence[float]
    plain: bool = True  # still plain substitution
    # Each round's x and G(x), in units of the tolerances (the last DEPTH + 1).
    _xs: list[np.ndarray] = field(default_factory=list, repr=False)
    _gs: list[np.ndarray] = field(default_factory=list, repr=False)

    def __post_init__(self) -> None:
        self._tol = np.asarray(self.tolerance, dtype=np.float64)
        self._low = np.asarray(self.low, dtype=np.float64)
        self._high = np.asarray(self.high, dtype=np.float64)

    def converged(self, x: Sequence[float], g: Sequence[float]) -> bool:
        """Whether every unknown moves by less than its tolerance from x to
        G(x) held within the span. When G(x) itself lies beyond the span
        (``beyond``), the point is the nearest to a fixed point the span
        holds, not a fixed point."""
        change = np.abs(self._held(g) - np.asarray(x, dtype=np.float64))
        return bool(np.all(change < self._tol))

    def beyond(self, g: Sequence[float]) -> tuple[int, int] | None:
        """The first unknown of G(x) beyond its span, with the end (-1 low, 1
        high); None when every unknown is within its span."""
        g = np.asarray(g, dtype=np.float64)
        for which in range(len(g)):
            if g[which] < self._low[which]:
                return which, -1
            if g[which] > self._high[which]:
                return which, 1
        return None

    def next(self, x: Sequence[float], g: Sequence[float]) -> np.ndarray:
        """The next x after a round that gave G(x) = g (finite)."""
        x = np.asarray(x, dtype=np.float64)
        g = self._held(g)
        if self.plain and self._xs:
            last = np.max(np.abs(self._gs[-1] - self._xs[-1]))
            if not np.max(np.abs(g - x) / self._tol) < CONTRACTION * last:
                self.plain = False
        self._xs = [*self._xs, x / self._tol][-(DEPTH + 1) :]
        self._gs = [*self._gs, g / self._tol][-(DEPTH + 1) :]
        if self.plain:
            return g
        step = self._mixed()
        if step is None or not np.all(np.isfinite(step)):
            step = x + DAMPING * (g - x)
        step = self._held(step)
        if np.array_equal(step, x):  # mixing stalled: a damped step instead
            step = x + DAMPING * (g - x)
        return step

    def _held(self, x: Sequence[float]) -> np.ndarray:
        """x held within the span."""
        return np.clip(np.asarray(x, dtype=np.float64), self._low, self._high)

    def _mixed(self) -> np.ndarray | None:
        """Anderson mixing: the combination of the recorded rounds whose
        change G(x) − x is least, applied to their G(x)."""
        if len(self._xs) < 2:
            return None
        changes = [gs - xs for xs, gs in zip(self._xs, self._gs)]
        d_change = np.column_stack([b - a for a, b in zip(changes, changes[1:])])
        d_g = np.column_stack([b - a for a, b in zip(self._gs, self._gs[1:])])
        with np.errstate(all="ignore"):
            try:
                weights = np.linalg.lstsq(d_change, changes[-1], rcond=None)[0]
            except np.linalg.LinAlgError:
                return None
            return (self._gs[-1] - d_g @ weights) * self._tol
