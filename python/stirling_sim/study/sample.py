"""[sample]: a Latin hypercube or a scrambled Sobol' design of ``count``
points over a range per varied value."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterator

from .checks import Checks
from .values import MAX_VARIANTS, Range, Value

SAMPLE_METHODS = ("latin-hypercube", "sobol")
SETTINGS = ("method", "count", "seed")


@dataclass(frozen=True)
class Sample:
    """``count`` points of a quasi-random design over the ranges."""

    method: str
    count: int
    seed: int
    ranges: tuple[Range, ...]

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(r.name for r in self.ranges)

    def variants(self) -> list[dict[str, Value]]:
        import warnings

        from scipy.stats import qmc

        dimensions = len(self.ranges)
        if self.method == "sobol":
            sampler: Any = qmc.Sobol(dimensions, scramble=True, seed=self.seed)
        else:
            sampler = qmc.LatinHypercube(dimensions, seed=self.seed)
        with warnings.catch_warnings():
            # Sobol' points balance best in powers of two; the README says so.
            warnings.simplefilter("ignore", UserWarning)
            units = sampler.random(self.count)
        return [{r.name: r.scale(float(u)) for r, u in zip(self.ranges, row)} for row in units]

    def values_to_check(self) -> Iterator[tuple[str, Value]]:
        """Every value the sample puts into a deck: each value of each point."""
        for variant in self.variants():
            yield from variant.items()


def read_sample(checks: Checks, table: dict[str, Any]) -> Sample:
    method = checks.method("sample", table, SAMPLE_METHODS)
    count = checks.whole("sample.count", checks.required("sample", table, "count"), 1)
    if count > MAX_VARIANTS:
        raise checks.fail("sample.count", f"more than {MAX_VARIANTS:,} variants")
    seed = checks.whole("sample.seed", checks.required("sample", table, "seed"), 0)
    return Sample(method, count, seed, checks.bounds("sample", table, SETTINGS))
