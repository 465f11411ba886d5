"""[optimize]: differential evolution over a range per varied value, with
the optimiser's seed, generations, population size and tolerance."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterator

from .checks import Checks
from .values import Range, Value, round_generated

OPTIMIZE_METHODS = ("differential-evolution",)
SETTINGS = ("method", "seed", "maxiter", "popsize", "tol")


@dataclass(frozen=True)
class Optimize:
    """Differential evolution over the ranges (counts searched as whole numbers)."""

    method: str
    seed: int
    maxiter: int
    popsize: int
    tol: float
    ranges: tuple[Range, ...]

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(r.name for r in self.ranges)

    @property
    def population(self) -> int:
        """Members of each generation, as SciPy sizes it."""
        return max(5, self.popsize * len(self.ranges))

    @property
    def max_variants(self) -> int:
        """Evaluations at most: the first population and one per generation."""
        return self.population * (self.maxiter + 1)

    def values(self, x: Any) -> dict[str, Value]:
        """The variant of one parameter vector of the optimiser."""
        out: dict[str, Value] = {}
        for r, v in zip(self.ranges, x):
            out[r.name] = int(round(float(v))) if r.is_count else round_generated(float(v))
        return out

    def values_to_check(self) -> Iterator[tuple[str, Value]]:
        """The values that bound what the optimiser proposes: each end of each range."""
        for r in self.ranges:
            for value in (r.low, r.high):
                yield r.name, value


def read_optimize(checks: Checks, table: dict[str, Any]) -> Optimize:
    method = checks.method("optimize", table, OPTIMIZE_METHODS)
    seed = checks.whole("optimize.seed", checks.required("optimize", table, "seed"), 0)
    maxiter = checks.whole("optimize.maxiter", checks.required("optimize", table, "maxiter"), 1)
    popsize = checks.whole("optimize.popsize", table.get("popsize", 15), 1)
    tol = checks.number("optimize.tol", table.get("tol", 0.01))
    if tol < 0:
        raise checks.fail("optimize.tol", f"must not be negative, not {tol!r}")
    return Optimize(method, seed, maxiter, popsize, tol, checks.bounds("optimize", table, SETTINGS))
