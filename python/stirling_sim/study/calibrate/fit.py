"""The fit of a [calibrate] study: bounded least squares on the relative
errors of the matched quantities, every evaluation run on the study's
cluster (``evaluate``) and recorded in its folder (``ledger``).

The finite-difference Jacobian's sets go to the cluster together. Every
evaluated set is a row of variants.csv and its predictions are rows of
predictions.csv; a resumed study takes the sets recorded there instead of
running them, so SciPy's least_squares, which is deterministic, replays
the same path.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import Mapping

import numpy as np

from ..file import Study
from ..values import round_generated, spelled
from ..variant import OK
from .evaluate import Evaluator
from .residuals import Evaluation, FitStopped, check_residuals, finite_residuals
from .settings import Calibrate, start_values

# Finite-difference steps: this fraction of each value (of a thousandth of
# its bounds' span for a value near 0). The model's outputs move by about
# 1e-8 of themselves under the smallest changes of its inputs; far smaller
# steps would measure that jitter, far larger ones the curvature.
STEP = 1e-4


@dataclass(frozen=True)
class Scaling:
    """The fitted values in units of their bounds' span: u = (x − low) / (high − low),
    so values of 1e-5 (a viscosity) and of 0.1 (a temperature drop) move alike."""

    names: tuple[str, ...]
    low: np.ndarray
    high: np.ndarray
    start: dict[str, float]

    @property
    def span(self) -> np.ndarray:
        return self.high - self.low

    @property
    def u0(self) -> np.ndarray:
        return (np.array([self.start[n] for n in self.names]) - self.low) / self.span

    def values(self, u: np.ndarray) -> dict[str, float]:
        """The set of values at ``u``: the start itself at the start,
        otherwise rounded to 12 significant digits (as a study's generated
        values are) within the bounds."""
        if np.array_equal(u, self.u0):
            return dict(self.start)
        x = self.low + np.asarray(u, dtype=np.float64) * self.span
        return {
            n: min(max(round_generated(float(v)), float(lo)), float(hi))
            for n, v, lo, hi in zip(self.names, x, self.low, self.high)
        }

    def steps(self, values: Mapping[str, float]) -> list[Step]:
        """The Jacobian's sets: each value moved by STEP of itself (of a
        thousandth of its span near 0), inward at a bound, and never past
        a bound: where the bounds leave less room than that, the step is
        what room there is, and marked short."""
        out = []
        for j, name in enumerate(self.names):
            x, low, high = values[name], float(self.low[j]), float(self.high[j])
            wanted = STEP * max(abs(x), 1e-3 * float(self.span[j]))
            up, down = high - x, x - low
            if wanted <= up:
                target = x + wanted
            elif wanted <= down:
                target = x - wanted
            else:
                target = high if up >= down else low
            moved = min(max(round_generated(target), low), high)
            if moved == x:  # a step lost to rounding: the next double that way
                moved = math.nextafter(x, math.inf if up >= down else -math.inf)
            taken = abs(moved - x)
            out.append(Step({**values, name: moved}, (moved - x) / float(self.span[j]), taken, wanted))
        return out


@dataclass(frozen=True)
class Step:
    """One set of the Jacobian: the values with one of them moved, the
    move in units of its span, and the move taken against the one wanted."""

    values: dict[str, float]
    du: float
    taken: float
    wanted: float

    @property
    def short(self) -> bool:
        # Rounding to 12 digits changes a step by far less than half.
        return self.taken < 0.5 * self.wanted




@dataclass
class FitOutcome:
    """What least squares found."""

    start: Evaluation
    solution: Evaluation
    jacobian: np.ndarray  # at the solution, of the residuals (fractions) per unit of each value
    active: np.ndarray  # -1 / 1 for a value at its lower / upper bound, 0 within
    message: str
    evaluations: int  # of the residuals, as least_squares counts them
    jacobians: int
    status: int = 1  # least_squares' status: 0 when it stopped at max_evaluations
    # Values whose Jacobian step at the solution the bounds cut short: the
    # step taken and the one wanted. Their standard errors cannot be told.
    short_steps: dict[str, tuple[float, float]] = field(default_factory=dict)

    @property
    def settled(self) -> bool:
        """Whether the fit ended on a set that settled with a finite RMS error."""
        return self.solution.status == OK and math.isfinite(self.solution.objective)

    @property
    def improved(self) -> bool:
        """Whether the result's RMS error is below the start's (or the start has none)."""
        start = self.start.objective
        return self.settled and (not math.isfinite(start) or self.solution.objective < start)


def least_squares_fit(evaluator: Evaluator, scaling: Scaling, max_evaluations: int | None) -> FitOutcome:
    """SciPy's trust-region reflective least squares within the bounds, with
    the Jacobian by forward differences whose sets run as one batch."""
    from scipy.optimize import least_squares

    points = evaluator.points

    def residuals(u: np.ndarray) -> np.ndarray:
        return check_residuals(evaluator.evaluate([scaling.values(u)])[0], points)

    def jacobian(u: np.ndarray) -> np.ndarray:
        return jacobian_at(scaling.values(u))

    def jacobian_at(values: dict[str, float]) -> np.ndarray:
        steps = scaling.steps(values)
        here, *moved = evaluator.evaluate([values, *(s.values for s in steps)])
        r = check_residuals(here, points)
        columns = [(check_residuals(m, points) - r) / s.du for m, s in zip(moved, steps)]
        out = np.column_stack(columns) if columns else np.empty((len(r), 0))
        if not np.isfinite(out).all():
            j = int(np.flatnonzero(~np.isfinite(out).all(axis=0))[0])
            raise FitStopped(
                f"the residuals change too fast with {scaling.names[j]} near {spelled(values[scaling.names[j]])} "
                "to be differentiated: their change over the step overflows"
            )
        return out

    start = evaluator.evaluate([scaling.values(scaling.u0)])[0]
    check_residuals(start, points)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = least_squares(
            residuals,
            scaling.u0,
            jac=jacobian,
            bounds=(0.0, 1.0),
            method="trf",
            x_scale=1.0,
            max_nfev=max_evaluations,
        )
    ended = evaluator.evaluate([scaling.values(result.x)])[0]
    # The result is the best set evaluated: least squares may end on a set
    # worse than one it passed (or than its start) when the steps of a
    # wide span cannot resolve the residuals.
    solution = best_evaluation(evaluator, ended)
    per_value = jacobian_at(dict(solution.values)) / scaling.span  # per unit of each value
    active = np.array(
        [-1 if solution.values[n] <= lo else 1 if solution.values[n] >= hi else 0
         for n, lo, hi in zip(scaling.names, scaling.low, scaling.high)]
    )  # fmt: skip
    short = {
        name: (step.taken, step.wanted)
        for name, step in zip(scaling.names, scaling.steps(solution.values))
        if step.short
    }
    return FitOutcome(
        start,
        solution,
        per_value,
        active,
        str(result.message),
        int(result.nfev),
        int(result.njev or 0),
        status=int(result.status),
        short_steps=short,
    )


def best_evaluation(evaluator: Evaluator, ended: Evaluation) -> Evaluation:
    """Of every set evaluated, the one with the least RMS error among those
    that settled with a number for it (the first asked for among equals);
    ``ended`` when none did."""
    usable = [
        evaluator.done[v] for v in evaluator.order
        if evaluator.done[v].status == OK and math.isfinite(evaluator.done[v].objective)
    ]  # fmt: skip
    if not usable:
        return ended
    best = min(usable, key=lambda e: e.objective)
    return ended if any(e is ended for e in usable) and ended.objective <= best.objective else best


def standard_errors(fit: FitOutcome) -> list[float | None]:
    """Approximate standard errors of the fitted values: the square roots of
    the diagonal of s² (JᵀJ)⁻¹ with s² = SSR / (m − n), J the Jacobian at the
    solution; None for all when there are no more residuals than values or
    the Jacobian is singular (a value the matched quantities do not tell)."""
    jacobian = fit.jacobian
    m, n = jacobian.shape
    residuals = finite_residuals(fit.solution.residuals)
    if m <= n or n == 0 or not np.isfinite(jacobian).all() or np.linalg.matrix_rank(jacobian) < n:
        return [None] * n
    s2 = float(residuals @ residuals) / (m - n)
    try:
        covariance = s2 * np.linalg.inv(jacobian.T @ jacobian)
    except np.linalg.LinAlgError:
        return [None] * n
    diagonal = np.diag(covariance)
    names = list(fit.solution.values)
    return [
        float(math.sqrt(v)) if v >= 0 and math.isfinite(v) and names[k] not in fit.short_steps else None
        for k, v in enumerate(diagonal)
    ]



def scaling_of(study: Study) -> Scaling:
    mode = study.mode
    assert isinstance(mode, Calibrate)
    return Scaling(
        names=mode.names,
        low=np.array([float(r.low) for r in mode.ranges]),
        high=np.array([float(r.high) for r in mode.ranges]),
        start=start_values(mode, study.base),
    )
