"""A [calibrate] study from start to end: the fit on the cluster, the
held-out points predicted by the base and the calibrated decks, and what
is written and printed of it (calibrated.deck, fit.csv, fit.png, check.csv,
check.png; the fitted values with their standard errors, the errors before
and after)."""

from __future__ import annotations

import math
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np
import pandas as pd

from ...files.deck import Deck
from ...model.losses import Losses
from ...files.measured import QUANTITY_NAMES, value_text
from ...model.operating_points import relative_error_pct
from ...model.run import write_table
from ...text import count_text, significant_text
from ...model.validation import ErrorSummary, error_summary
from ..cluster import StudyResult
from ..edges import edges
from ..file import Study
from ..values import Range
from ..variant import OK
from .evaluate import Evaluator, Progress, check_predictions
from .fit import FitOutcome, least_squares_fit, scaling_of, standard_errors
from .ledger import CalibrationLedger
from .losses import PREFIX, deck_values, losses_of
from .residuals import Evaluation, PointSet
from .settings import Calibrate

if TYPE_CHECKING:
    from matplotlib.figure import Figure

CALIBRATED_DECK = "calibrated.deck"
CALIBRATED_LOSSES = "calibrated-losses.toml"
FIT_CSV = "fit.csv"
FIT_FIGURE = "fit.png"
CHECK_CSV = "check.csv"
CHECK_FIGURE = "check.png"


@dataclass
class Comparison:
    """Points of one measurements file predicted by the base and the calibrated decks."""

    file_name: str
    quantities: tuple[str, ...]
    table: pd.DataFrame  # fit.csv / check.csv

    def summaries(self, which: str) -> list[ErrorSummary]:
        return [error_summary(q, self.table[f"{which}_error_{q}_pct"]) for q in self.quantities]


@dataclass
class Calibration:
    """What a calibration found."""

    ranges: tuple[Range, ...]
    start: dict[str, float]
    fitted: dict[str, float]
    standard_errors: list[float | None]
    active: list[int]  # -1 / 1: at the lower / upper bound
    matched: tuple[str, ...]
    residuals: int
    rms_before_pct: float
    rms_after_pct: float
    message: str
    evaluations: int
    jacobians: int
    deck: Deck  # the calibrated deck
    fit: Comparison
    check: Comparison | None
    losses: Losses | None = None  # the calibrated losses, when the study has losses
    # Values whose Jacobian step the bounds cut short: (step taken, step wanted).
    short_steps: dict[str, tuple[float, float]] = field(default_factory=dict)
    max_evaluations: int | None = None  # set when least squares stopped there


def comparison(
    points: PointSet, base: Sequence[np.ndarray] | None, calibrated: Sequence[np.ndarray] | None
) -> Comparison:
    """Per point: its settings, then per measured quantity its measured
    value, the base and calibrated decks' predictions and their relative errors."""
    file = points.file
    quantities = file.quantities
    nan_rows = np.full(points.measured.shape, math.nan)
    predicted = {
        "base": nan_rows if base is None else points.rows(base),
        "calibrated": nan_rows if calibrated is None else points.rows(calibrated),
    }
    table = points.points.point_table(file.table)
    for q in quantities:
        j = QUANTITY_NAMES.index(q)
        measured = points.measured[:, j]
        table[f"measured_{q}"] = measured
        for which in ("base", "calibrated"):
            table[f"{which}_{q}"] = np.where(np.isfinite(measured), predicted[which][:, j], math.nan)
        for which in ("base", "calibrated"):
            table[f"{which}_error_{q}_pct"] = relative_error_pct(table[f"{which}_{q}"], table[f"measured_{q}"])
    return Comparison(file.path.name, quantities, table)


def run_calibration(
    study: Study, ledger: CalibrationLedger, client: Any, progress_bar: bool | None = None
) -> StudyResult:
    """Fits the study's values on the cluster, recording every evaluation,
    then predicts the held-out points; the ledger's files are put in the
    order of evaluation."""
    mode = study.mode
    assert isinstance(mode, Calibrate)
    progress = Progress(sys.stderr.isatty() if progress_bar is None else progress_bar)
    evaluator = Evaluator(study, ledger, client, progress)
    scaling = scaling_of(study)
    try:
        outcome = least_squares_fit(evaluator, scaling, mode.max_evaluations)
        check = None
        if mode.check is not None and outcome.improved:
            held_out = PointSet.of(mode.check, study.base, mode.check.quantities)
            base, calibrated = check_predictions(client, study, held_out, [scaling.start, outcome.solution.values])
            check = comparison(held_out, base, calibrated)
    finally:
        progress.close()
    ledger.finish(evaluator.order)

    fitted = {n: float(outcome.solution.values[n]) for n in mode.names}
    calibration = Calibration(
        ranges=mode.ranges,
        start=dict(scaling.start),
        fitted=fitted,
        standard_errors=standard_errors(outcome),
        active=[int(a) for a in outcome.active],
        matched=mode.match,
        residuals=len(ledger.fit_points.residual_at),
        rms_before_pct=outcome.start.objective,
        rms_after_pct=outcome.solution.objective,
        message=outcome.message,
        evaluations=outcome.evaluations,
        jacobians=outcome.jacobians,
        deck=study.deck(deck_values(fitted)).replace(name=f"{study.name}-calibrated"),
        fit=comparison(ledger.fit_points, outcome.start.predicted, outcome.solution.predicted),
        check=check,
        losses=losses_of(mode.losses, fitted),
        short_steps=outcome.short_steps,
        max_evaluations=mode.max_evaluations if outcome.status == 0 else None,
    )
    return StudyResult(
        variants=len(evaluator.order),
        ran=evaluator.ran,
        seconds=evaluator.seconds,
        counts=ledger.counts(evaluator.order),
        best=ledger.records.get(outcome.solution.variant) if outcome.improved else None,
        calibration=calibration,
        no_best=why_no_calibration(ledger, evaluator.order, outcome),
    )


def why_no_calibration(ledger: CalibrationLedger, order: Sequence[str], outcome: FitOutcome) -> str:
    """Why a calibration has no calibrated deck ("" when it has one)."""
    if not outcome.settled:
        return why_unsettled(ledger, order, outcome.solution)
    if not outcome.improved:
        return (
            f"the fit did not improve on its start: no set of the {len(order)} evaluated has an RMS error of "
            f"the matched below the start's {outcome.start.objective:.6g} %"
        )
    return ""


def why_unsettled(ledger: CalibrationLedger, order: Sequence[str], solution: Evaluation) -> str:
    """Why a calibration has no calibrated deck: the set it ended on did not
    settle with a number for its RMS error, and what the rows say of it."""
    counts = ledger.counts(order)
    if counts["ok"] == 0:
        parts = [f"{n} {what}" for n, what in ((counts["not-settled"], "not settled"), (counts["failed"], "failed")) if n]
        said = f", for example: {solution.message}" if solution.message else ""
        return f"no evaluation settled with a number for the RMS relative error ({', '.join(parts)}{said})"
    if solution.status != OK:
        return f"the fit ended on a set that is {solution.status} ({solution.message})"
    return "the fit ended on a set without a prediction at every matched point"


def write_calibration(study: Study, calibration: Calibration, folder: Path) -> list[Path]:
    """calibrated.deck (and calibrated-losses.toml with losses), fit.csv and
    fit.png; with held-out points check.csv and check.png."""
    from ...figures.style import missing_glyphs_unsaid
    from ...files.whole_files import save_figure, write_whole

    written = []
    deck_path = folder / CALIBRATED_DECK
    calibration.deck.write(deck_path)
    written.append(deck_path)
    if calibration.losses is not None:
        losses_path = folder / CALIBRATED_LOSSES
        text = calibration.losses.toml().encode("utf-8")
        write_whole(losses_path, lambda partial: Path(partial).write_bytes(text))
        written.append(losses_path)
    parts = [(calibration.fit, FIT_CSV, FIT_FIGURE, "the fitted points of {}")]
    if calibration.check is not None:
        parts.append((calibration.check, CHECK_CSV, CHECK_FIGURE, "the held-out points of {}, not fitted,"))
    for part, table_name, figure_name, what in parts:
        write_table(part.table, folder / table_name)
        with missing_glyphs_unsaid():
            save_figure(fit_figure(study.name, calibration, part, what), folder / figure_name)
        written += [folder / table_name, folder / figure_name]
    return written


def fitted_words(calibration: Calibration) -> tuple[str, str]:
    """What predicts before and after the fit, as the figures' legends name
    it: the base and calibrated deck, the losses as given and the
    calibrated losses, or both, after what was fitted."""
    losses = any(r.name.startswith(PREFIX) for r in calibration.ranges)
    deck = any(not r.name.startswith(PREFIX) for r in calibration.ranges)
    if losses and deck:
        return "base deck and losses", "calibrated deck and losses"
    return ("losses as given", "calibrated losses") if losses else ("base deck", "calibrated deck")


def fit_figure(study_name: str, calibration: Calibration, part: Comparison, what: str) -> Figure:
    """fit.png or check.png: the points of ``part`` predicted before and
    after the fit, with the values fitted (four significant digits) from
    where they started."""
    from ...figures.parity import before_after_figure

    values = (
        [f"{r.name} = {significant_text(calibration.start[r.name])}" for r in calibration.ranges],
        [f"{r.name} = {significant_text(calibration.fitted[r.name])}" for r in calibration.ranges],
    )
    return before_after_figure(
        study_name,
        f"{what.format(part.file_name)} predicted before and after the fit",
        part.table,
        part.quantities,
        labels=fitted_words(calibration),
        values=values,
    )


def _errors_line(before: ErrorSummary, after: ErrorSummary, matched: bool) -> str:
    def text(summary: ErrorSummary, value: float) -> str:
        return "n/a" if summary.points == 0 else f"{value:.3g} %"

    tag = " (matched)" if matched else ""
    return (
        f"  {before.quantity}{tag}, {count_text(after.points, 'point')}: "
        f"RMS {text(before, before.rms_pct)} -> {text(after, after.rms_pct)}, "
        f"mean |error| {text(before, before.mean_abs_pct)} -> {text(after, after.mean_abs_pct)}, "
        f"largest {text(before, before.largest_abs_pct)} -> {text(after, after.largest_abs_pct)}"
    )


def calibration_lines(calibration: Calibration) -> list[str]:
    """What the command prints of a calibration."""
    stopped = calibration.message
    if calibration.max_evaluations is not None:
        stopped = (
            f"it stopped at its limit of evaluations, max_evaluations = {calibration.max_evaluations}, "
            "before it converged"
        )
    lines = [
        f"Least squares: {stopped} ({count_text(calibration.evaluations, 'evaluation')} of the residuals, "
        f"{calibration.jacobians} of the Jacobian)",
        f"Fitted to {', '.join(calibration.matched)} at {count_text(len(calibration.fit.table), 'point')} of "
        f"{calibration.fit.file_name} ({count_text(calibration.residuals, 'relative error')}):",
    ]
    for r, error, active in zip(calibration.ranges, calibration.standard_errors, calibration.active):
        value = calibration.fitted[r.name]
        spread = "standard error not estimable" if error is None else f"± {error:.3g} (standard error)"
        if r.name in calibration.short_steps:
            taken, wanted = calibration.short_steps[r.name]
            spread = (
                f"standard error not estimable (its bounds leave room for a step of only {taken:.3g}, "
                f"where the model's jitter needs {wanted:.3g})"
            )
        bound = {-1: "; at its lower bound", 1: "; at its upper bound"}.get(active, "")  # the value is that bound
        edge = edges([(r.name, float(r.low), float(r.high))], calibration.fitted)
        if edge:
            end = "upper" if edge[0].upper else "lower"
            bound = bound or f"; within 1 % of its {end} bound"
            bound += ": the best fit may lie beyond it"
        lines.append(
            f"  {r.name} = {value_text(value)} {spread}; from {value_text(calibration.start[r.name])}, "
            f"bounds [{value_text(r.low)}, {value_text(r.high)}]{bound}"
        )
    was, now = fitted_words(calibration)
    lines.append(
        f"Relative errors, {was} -> {now} (RMS of the matched: "
        f"{calibration.rms_before_pct:.3g} % -> {calibration.rms_after_pct:.3g} %):"
    )
    for before, after in zip(calibration.fit.summaries("base"), calibration.fit.summaries("calibrated")):
        lines.append(_errors_line(before, after, before.quantity in calibration.matched))
    if calibration.check is not None:
        lines.append(f"Held-out points of {calibration.check.file_name}, not fitted:")
        for before, after in zip(calibration.check.summaries("base"), calibration.check.summaries("calibrated")):
            lines.append(_errors_line(before, after, False))
    return lines
