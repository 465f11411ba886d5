"""The residuals of a calibration: the relative errors of the matched
quantities at the fit's operating points, for one evaluated set of the
fitted values (``Evaluation``), and the check that least squares can take
them."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Mapping, Sequence

import numpy as np

from ...files.measured import QUANTITY_NAMES, SPEED
from ...model.operating_points import OperatingPoints
from ..values import Value, spelled
from ..variant import FAILED, NOT_SETTLED, OK
from .settings import MeasuredFile
from .task import PointsOutcome

# The residual (a relative error, as a fraction) taken for a matched value
# the model gives no finite prediction of: large, so that the fit turns away.
PENALTY = 10.0


@dataclass(frozen=True, eq=False)
class PointSet:
    """The operating points of one measurements file, as the fit uses them."""

    file: MeasuredFile
    points: OperatingPoints
    quantities: tuple[str, ...]  # the quantities whose errors are residuals
    measured: np.ndarray  # one row per point, one column per quantity (QUANTITY_NAMES order)
    residual_at: tuple[tuple[int, int], ...]  # (row, quantity column) of each residual

    @classmethod
    def of(cls, file: MeasuredFile, base: Any, quantities: Sequence[str]) -> PointSet:
        table = file.table
        measured = np.full((len(table), len(QUANTITY_NAMES)), math.nan)
        for j, name in enumerate(QUANTITY_NAMES):
            if name in table.columns:
                measured[:, j] = table[name].to_numpy(dtype=np.float64)
        at = tuple(
            (i, QUANTITY_NAMES.index(q))
            for i in range(len(table))
            for q in quantities
            if np.isfinite(measured[i, QUANTITY_NAMES.index(q)])
        )
        return cls(file, file.points(base), tuple(quantities), measured, at)

    def rows(self, by_group: Sequence[np.ndarray]) -> np.ndarray:
        """The predictions of every point, from each group's predictions at its speeds."""
        out = np.full(self.measured.shape, math.nan)
        speeds = self.file.table[SPEED].to_numpy(dtype=np.float64)
        for i, g in enumerate(self.points.group_of):
            out[i] = by_group[g][self.points.groups[g].speeds.index(float(speeds[i]))]
        return out

    def residuals(self, by_group: Sequence[np.ndarray] | None) -> np.ndarray:
        """The relative errors (fractions) at every residual; NaN without a prediction."""
        if by_group is None:
            return np.full(len(self.residual_at), math.nan)
        rows = self.rows(by_group)
        with np.errstate(over="ignore"):  # an error too large for a double: inf, and the fit stops on it
            return np.array([(rows[i, j] - self.measured[i, j]) / self.measured[i, j] for i, j in self.residual_at])


def rms_pct(residuals: np.ndarray) -> float:
    """The RMS of relative errors given as fractions, in %; NaN when one is NaN."""
    if len(residuals) == 0:
        return math.nan
    with np.errstate(over="ignore"):  # a residual too large to square: inf, and the fit stops on it
        return float(np.sqrt(np.mean(residuals * residuals)) * 100.0)


def finite_residuals(residuals: np.ndarray) -> np.ndarray:
    return np.where(np.isfinite(residuals), residuals, PENALTY)


@dataclass
class Evaluation:
    """One set of the fitted values on every group of the fit's points."""

    variant: str
    values: dict[str, Value]
    status: str
    message: str = ""
    predicted: list[np.ndarray] | None = None  # per group: one row per speed; None when failed
    notices: list[str] = field(default_factory=list)
    seconds: float = 0.0
    residuals: np.ndarray = field(default_factory=lambda: np.empty(0))

    @property
    def objective(self) -> float:
        return rms_pct(self.residuals)


def evaluation_of(
    variant: str, values: Mapping[str, Value], outcomes: Sequence[PointsOutcome], fit: PointSet
) -> Evaluation:
    """The evaluation made of its groups' outcomes (in group order)."""
    failed = [o for o in outcomes if o.status == FAILED]
    notices = [n for o in outcomes for n in o.notices]
    seconds = sum(o.seconds for o in outcomes)
    if failed:
        return Evaluation(variant, dict(values), FAILED, failed[0].message, None, notices, seconds, fit.residuals(None))
    predicted = [o.predicted for o in outcomes]
    unsettled = [o.message for o in outcomes if o.status == NOT_SETTLED]
    status = NOT_SETTLED if unsettled else OK
    message = "; ".join(unsettled)
    return Evaluation(variant, dict(values), status, message, predicted, notices, seconds, fit.residuals(predicted))


class FitStopped(Exception):
    """The fit cannot go on: a residual too large for least squares to square
    and sum (a measured value far from any prediction, 1e-200 W say)."""


# Residuals beyond this make least squares' sum of squares overflow.
LARGEST_RESIDUAL = 1e150


def check_residuals(evaluation: Evaluation, fit: PointSet) -> np.ndarray:
    """The residuals of an evaluation for least squares (where the model
    gives no finite prediction, PENALTY); FitStopped naming the point and
    quantity of a finite prediction whose relative error is too large."""
    residuals = evaluation.residuals
    r = finite_residuals(residuals)
    if evaluation.predicted is None:
        return r
    rows = fit.rows(evaluation.predicted)
    predicted = np.array([np.isfinite(rows[i, j]) for i, j in fit.residual_at], dtype=bool)
    large = np.flatnonzero(predicted & ~(np.abs(residuals) <= LARGEST_RESIDUAL))
    if len(large):
        i, j = fit.residual_at[int(large[0])]
        quantity = QUANTITY_NAMES[j]
        speed = float(fit.file.table[SPEED].iloc[i])
        raise FitStopped(
            f"{fit.file.path}: point {i + 1} ({spelled(speed)} Hz): the relative error of {quantity} is "
            f"{residuals[large[0]]:.3g}, too large to fit: its measured value {spelled(float(fit.measured[i, j]))} "
            "is not of the order of any prediction; mend the measurement"
        )
    return r

