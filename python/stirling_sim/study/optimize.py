"""[optimize]: differential evolution over a range per varied value, with
the optimiser's seed, generations, population size and tolerance; and the
search itself.

The optimiser is SciPy's differential evolution. Its population is
evaluated through its ``workers=`` map onto the cluster, one generation at
a time (``updating="deferred"``), so its path depends only on the numbers
of each variant, never on how many workers computed them.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Iterator, Mapping, Protocol, Sequence

import numpy as np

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


# -- the search ----------------------------------------------------------------


class Scored(Protocol):
    """What the optimiser takes of a variant, recorded or just run."""

    @property
    def status(self) -> str: ...

    @property
    def objective(self) -> float: ...


class Variants(Protocol):
    """What runs the optimiser's variants (``cluster.Runner``): a generation
    on the cluster, each variant recorded, or one in this process."""

    def run(self, variants: Sequence[Mapping[str, Value]]) -> Sequence[Scored]: ...

    def run_here(self, values: Mapping[str, Value]) -> Scored: ...


def energy(record_or_outcome: Scored) -> float:
    """What the optimiser minimises: the negated objective of a settled
    variant; +inf for a variant without one (failed, not settled, NaN)."""
    objective = record_or_outcome.objective
    if record_or_outcome.status != "ok" or not math.isfinite(objective):
        return math.inf
    return -objective


class VariantEnergy:
    """The optimiser's objective: one parameter vector -> its energy. Called
    directly it runs the variant in this process; the study hands
    differential evolution a map that evaluates whole generations of it on
    the cluster instead (``ClusterMap``), with the same numbers."""

    def __init__(self, runner: Variants, mode: Optimize) -> None:
        self.runner = runner
        self.mode = mode

    def __call__(self, x: np.ndarray) -> float:
        return energy(self.runner.run_here(self.mode.values(x)))


class ClusterMap:
    """The ``workers=`` map of differential evolution: a generation of
    parameter vectors evaluated as variants on the cluster."""

    def __init__(self, runner: Variants, mode: Optimize) -> None:
        self.runner = runner
        self.mode = mode
        self.generations = 0

    def __call__(self, function: Callable[[np.ndarray], float], vectors: Any) -> list[float]:
        # ``function`` is SciPy's wrapping of VariantEnergy; the same energy
        # is computed here from records the runner keeps.
        records = self.runner.run([self.mode.values(x) for x in vectors])
        self.generations += 1
        return [energy(r) for r in records]


@dataclass
class OptimizerResult:
    generations: int
    message: str
    maxiter: int | None = None  # set when the search stopped at its iteration limit, not converged

    def reason(self) -> str:
        """Why the search stopped, in words."""
        if self.maxiter is not None:
            return f"it stopped at its iteration limit, maxiter = {self.maxiter}, before the population converged"
        return self.message


def optimise(runner: Variants, mode: Optimize) -> OptimizerResult:
    """Differential evolution of the study's objective; every evaluated variant is recorded."""
    from scipy.optimize import differential_evolution

    mapper = ClusterMap(runner, mode)
    with np.errstate(invalid="ignore", over="ignore"), warnings.catch_warnings():
        # Energies of +inf (variants without a result) make SciPy's spread
        # of energies NaN for a generation; it then simply goes on.
        warnings.simplefilter("ignore", RuntimeWarning)
        result = differential_evolution(
            VariantEnergy(runner, mode),
            bounds=[(float(r.low), float(r.high)) for r in mode.ranges],
            seed=mode.seed,
            maxiter=mode.maxiter,
            popsize=mode.popsize,
            tol=mode.tol,
            polish=False,
            updating="deferred",
            workers=mapper,
            integrality=[r.is_count for r in mode.ranges],
        )
    at_limit = not result.success and int(result.nit) >= mode.maxiter
    return OptimizerResult(mapper.generations, str(result.message), mode.maxiter if at_limit else None)
