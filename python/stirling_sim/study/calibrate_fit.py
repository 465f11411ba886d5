"""The fit of a [calibrate] study: bounded least squares on the relative
errors of the matched quantities, every evaluation run on the study's Dask
cluster and recorded in its folder.

Each set of fitted values is evaluated as one task per group of operating
points (the points that share their deck values); the finite-difference
Jacobian's sets go to the cluster together, their tasks in batches whose
simulations each run in one ``simulate_many`` call. Results are collected by
key, never by arrival, so the fit takes the same path on any number of
workers. Every evaluated set is a row of variants.csv and its predictions
are rows of predictions.csv; a resumed study takes the sets recorded there
instead of running them, so SciPy's least_squares, which is deterministic,
replays the same path.
"""

from __future__ import annotations

import csv
import json
import math
import sys
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Mapping, Sequence

import numpy as np

from ..files.deck import DeckError
from ..files.folders import FolderError
from ..files.measured import QUANTITY_NAMES, SPEED, OperatingPoints
from ..model.run import number_text
from ..files.whole_files import write_whole
from .calibrate import Calibrate, MeasuredFile, start_values
from .calibrate_losses import deck_values, losses_digest, losses_of
from .calibrate_task import PointsOutcome, PointsTask, predict_batch, predict_points
from .cluster import run_batches, task_failure
from .file import Study
from .ledger import NOTICE_SEPARATOR, Ledger, Record, TableLine, csv_line, damaged
from .values import Value, round_generated, spelled, variant_id
from .variant import FAILED, NOT_SETTLED, OK

PREDICTIONS_CSV = "predictions.csv"
CALIBRATION_JSON = "calibration.json"
# The residual (a relative error, as a fraction) taken for a matched value
# the model gives no finite prediction of: large, so that the fit turns away.
PENALTY = 10.0
# Finite-difference steps: this fraction of each value (of a thousandth of
# its bounds' span for a value near 0). The model's outputs move by about
# 1e-8 of themselves under the smallest changes of its inputs; far smaller
# steps would measure that jitter, far larger ones the curvature.
STEP = 1e-4


# -- the points and their residuals ------------------------------------------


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


# -- what is recorded of an evaluation ------------------------------------------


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


class CalibrationLedger(Ledger):
    """The study folder's record of a calibration: variants.csv with a row
    per evaluated set (its values, the RMS relative error in % as its
    objective, the number of residuals), predictions.csv with its predicted
    quantities per group and speed, and calibration.json with the SHA-256 of
    the measurements files, so that --resume goes on only with the same
    measurements."""

    tables_name = PREDICTIONS_CSV

    def __init__(self, study: Study, folder: Path, resume: bool) -> None:
        mode = study.mode
        assert isinstance(mode, Calibrate)
        self.mode = mode
        self.fit_points = PointSet.of(mode.measured, study.base, mode.match)
        self.table_header = ("variant", "group", *self.fit_points.points.names, SPEED, *QUANTITY_NAMES)
        super().__init__(study, folder, resume)
        try:
            if self.resuming:
                self.check_measurements()
        except BaseException:
            self.close()
            raise

    @property
    def inputs_path(self) -> Path:
        return self.folder / CALIBRATION_JSON

    def inputs(self) -> dict[str, object]:
        return {
            "measured": str(self.mode.measured.path.name),
            "measured_sha256": self.mode.measured.sha256,
            "check": None if self.mode.check is None else str(self.mode.check.path.name),
            "check_sha256": None if self.mode.check is None else self.mode.check.sha256,
            "match": list(self.mode.match),
            "losses_sha256": losses_digest(self.mode.losses),
        }

    def check_measurements(self) -> None:
        try:
            written = json.loads(self.inputs_path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            raise FolderError(
                f"{self.folder} has no readable {CALIBRATION_JSON}; it was not written by a calibration"
            ) from None
        if written.get("measured_sha256") != self.mode.measured.sha256:
            raise FolderError(
                f"{self.folder} was written with other measurements than {self.mode.measured.path}; "
                "they changed since, so its evaluations are not this calibration's"
            )
        if written.get("losses_sha256") != losses_digest(self.mode.losses):
            raise FolderError(
                f"{self.folder} was written with other losses than {self.mode.losses_path or 'the defaults'}; "
                "they changed since, so its evaluations are not this calibration's"
            )

    def open(self) -> None:
        if not self.resuming:
            text = (json.dumps(self.inputs(), indent=2) + "\n").encode("utf-8")
            write_whole(self.inputs_path, lambda partial: Path(partial).write_bytes(text))
        super().open()

    number_columns = ("objective", "residuals")

    def make_header(self) -> tuple[str, ...]:
        return ("variant", *self.names, "objective", "residuals", "notices", "status", "message")

    def table_rows(self, numbers: Mapping[str, float], status: str) -> int:
        # An evaluated set predicts every speed of every group of points.
        if status == FAILED:
            return 0
        return sum(len(group.speeds) for group in self.fit_points.points.groups)

    def expected_rows(self) -> list[list[str]]:
        """The group, deck values and speed that begin each predictions row of
        an evaluated set, in the order they are written."""
        return [
            [str(g), *(spelled(v) for _, v in group.settings), number_text(speed)]
            for g, group in enumerate(self.fit_points.points.groups)
            for speed in group.speeds
        ]

    def check_recorded(self, record: Record, number: int, row: dict[str, str], table: list[TableLine]) -> None:
        # Each predictions row must be the one this study's measurements ask
        # for at its place (group, deck values, speed), and the RMS error the
        # row of variants.csv records must be what those predictions give:
        # a row edited, moved or made elsewhere would otherwise steer the fit.
        path = self.tables_path
        starts = self.table_header[1 : len(self.table_header) - len(QUANTITY_NAMES)]
        for line, expected in zip(table, self.expected_rows()):
            got = line.fields[1 : 1 + len(starts)]
            if got != expected:
                column, was, wanted = next((c, a, b) for c, a, b in zip(starts, got, expected) if a != b)
                asked = ", ".join(f"{c} {v}" for c, v in zip(starts, expected))
                raise damaged(
                    path,
                    line.number,
                    f"{column} is {was!r} where this study's measurements ask for {wanted!r} "
                    f"(the row of variant {record.variant} should hold {asked})",
                )
        if record.status == FAILED:
            return
        predicted = self._predicted(table)
        residuals = self.fit_points.residuals(predicted)
        recorded = row["objective"], row["residuals"]
        computed = number_text(rms_pct(residuals)), str(len(residuals))
        if recorded != computed:
            raise damaged(
                self.variants_path,
                number,
                f"variant {record.variant} records an RMS error of {recorded[0]} % over {recorded[1]} relative "
                f"error{'' if recorded[1] == '1' else 's'}, but its predictions in {path.name} (lines {table[0].number} to {table[-1].number}) give "
                f"{computed[0]} % over {computed[1]}",
            )

    def _predicted(self, table: Sequence[TableLine]) -> list[np.ndarray]:
        """Per group, the predictions of a set's rows (checked to be in
        group and speed order): one row per speed."""
        first = len(self.table_header) - len(QUANTITY_NAMES)
        rows = np.array([[float(v) for v in line.fields[first:]] for line in table], dtype=np.float64)
        out, at = [], 0
        for group in self.fit_points.points.groups:
            out.append(rows[at : at + len(group.speeds)].reshape(-1, len(QUANTITY_NAMES)))
            at += len(group.speeds)
        return out

    def make_record(self, outcome: Evaluation) -> Record:  # type: ignore[override]
        objective = outcome.objective
        line = csv_line(
            [
                outcome.variant,
                *(spelled(outcome.values[n]) for n in self.names),
                "" if outcome.status == FAILED else number_text(objective),
                str(len(outcome.residuals)),
                NOTICE_SEPARATOR.join(outcome.notices),
                outcome.status,
                outcome.message,
            ]
        )
        rows = []
        for g, group in enumerate(self.fit_points.points.groups):
            if outcome.predicted is None:
                break
            settings = [spelled(v) for _, v in group.settings]
            for speed, values in zip(group.speeds, outcome.predicted[g]):
                rows.append([outcome.variant, str(g), *settings, number_text(speed), *(number_text(v) for v in values)])
        table = "".join(csv_line(r) for r in rows)
        return Record(outcome.variant, dict(outcome.values), objective, outcome.status, line, table)

    def recorded(self, variant: str) -> Evaluation | None:
        """A set evaluated before (in this run or an earlier one), as it was recorded."""
        record = self.records.get(variant)
        if record is None:
            return None
        predicted: list[np.ndarray] | None = None
        if record.status != FAILED:
            # Its rows were checked on reading: every group's speeds, in order.
            lines = [TableLine(0, "", fields) for fields in csv.reader(record.table.splitlines())]
            predicted = self._predicted(lines)
        fields = next(csv.reader([record.line]))
        notices = fields[-3].split(NOTICE_SEPARATOR) if fields[-3] else []
        return Evaluation(
            variant,
            dict(record.values),
            record.status,
            fields[-1],
            predicted,
            notices,
            0.0,
            self.fit_points.residuals(predicted),
        )


# -- running on the cluster -------------------------------------------------------


def run_tasks(
    client: Any, tasks: Sequence[PointsTask], finished: Callable[[PointsOutcome], None] | None = None
) -> list[PointsOutcome]:
    """Runs the tasks on the cluster in batches (``cluster.run_batches``,
    each batch's simulations in one ``simulate_many`` call) and returns
    their outcomes in the order of the tasks, whatever order they finish in;
    ``finished`` is called with each as it arrives."""
    out: dict[int, PointsOutcome] = {}

    def arrived(index: int, result: Any) -> None:
        if not isinstance(result, PointsOutcome):
            task = tasks[index]
            result = PointsOutcome(task.variant, task.group, FAILED, task_failure(result))
        out[index] = result
        if finished is not None:
            finished(result)

    run_batches(client, tasks, arrived, predict_batch, predict_points)
    return [out[i] for i in range(len(tasks))]


def point_tasks(study: Study, points: OperatingPoints, variant: str, values: Mapping[str, Value]) -> list[PointsTask]:
    """One task per group of points: the study's deck for these values, with the group's deck values."""
    tasks = []
    mode = study.mode
    assert isinstance(mode, Calibrate)
    losses = losses_of(mode.losses, values)
    for g, group in enumerate(points.groups):
        deck = study.derivation.apply(group.deck(study.base), deck_values(values))
        deck.lines()  # a value its field cannot hold fails here, as the deck file would
        tasks.append(PointsTask(variant, g, deck, group.speeds, losses))
    return tasks


class Progress:
    """Evaluations done, on standard error when it is a terminal."""

    def __init__(self, enabled: bool) -> None:
        self.bar = None
        if enabled:
            from tqdm import tqdm

            self.bar = tqdm(
                desc="evaluations",
                file=sys.stderr,
                dynamic_ncols=True,
                bar_format="{desc}: {n_fmt} done [{elapsed}{postfix}]",
            )

    def advance(self, evaluation: Evaluation) -> None:
        if self.bar is not None:
            self.bar.set_postfix_str(f"last RMS error {evaluation.objective:.4g} %", refresh=False)
            self.bar.update(1)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


class Evaluator:
    """Evaluates sets of the fitted values on the fit's points: each once,
    from the folder when recorded there, otherwise on the cluster (all the
    sets asked for together in one batch), and records each."""

    def __init__(self, study: Study, ledger: CalibrationLedger, client: Any, progress: Progress) -> None:
        self.study = study
        self.ledger = ledger
        self.client = client
        self.progress = progress
        self.points = ledger.fit_points
        self.done: dict[str, Evaluation] = {}
        self.order: list[str] = []  # every set asked for, first ask first
        self.ran = 0
        self.seconds = 0.0

    def evaluate(self, value_sets: Sequence[Mapping[str, Value]]) -> list[Evaluation]:
        ids = [variant_id(v) for v in value_sets]
        pending: dict[str, Mapping[str, Value]] = {}
        for variant, values in zip(ids, value_sets):
            if variant in self.done or variant in pending:
                continue
            self.order.append(variant)
            recorded = self.ledger.recorded(variant)
            if recorded is not None:
                self.done[variant] = recorded
                self.progress.advance(recorded)
            else:
                pending[variant] = values
        tasks: list[PointsTask] = []
        for variant, values in pending.items():
            try:
                tasks.extend(point_tasks(self.study, self.points.points, variant, values))
            except (DeckError, ValueError) as error:
                message = f"{type(error).__name__}: {error}"
                nothing = self.points.residuals(None)
                self._record(Evaluation(variant, dict(values), FAILED, message, None, [], 0.0, nothing))
        # Each set is recorded as soon as all its groups are in: a study
        # stopped in the middle of a batch keeps the sets it finished.
        groups = len(self.points.points.groups)
        arrived: dict[str, dict[int, PointsOutcome]] = {}

        def finished(outcome: PointsOutcome) -> None:
            mine = arrived.setdefault(outcome.variant, {})
            mine[outcome.group] = outcome
            if len(mine) == groups:
                outcomes = [mine[g] for g in range(groups)]
                self._record(evaluation_of(outcome.variant, pending[outcome.variant], outcomes, self.points))

        run_tasks(self.client, tasks, finished)
        return [self.done[v] for v in ids]

    def _record(self, evaluation: Evaluation) -> None:
        self.ledger.add(evaluation)  # type: ignore[arg-type]
        self.done[evaluation.variant] = evaluation
        self.progress.advance(evaluation)
        self.ran += 1
        self.seconds += evaluation.seconds


# -- the least-squares fit ------------------------------------------------------------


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


def check_predictions(
    client: Any, study: Study, check: PointSet, sets: Sequence[Mapping[str, Value]]
) -> list[list[np.ndarray] | None]:
    """The held-out points predicted by each set (all in one batch), not recorded."""
    tasks: list[PointsTask] = []
    for k, values in enumerate(sets):
        tasks.extend(point_tasks(study, check.points, str(k), values))
    outcomes = run_tasks(client, tasks)
    out: list[list[np.ndarray] | None] = []
    for k in range(len(sets)):
        mine = [o for o in outcomes if o.variant == str(k)]
        out.append(None if any(o.status == FAILED for o in mine) else [o.predicted for o in mine])
    return out


def scaling_of(study: Study) -> Scaling:
    mode = study.mode
    assert isinstance(mode, Calibrate)
    return Scaling(
        names=mode.names,
        low=np.array([float(r.low) for r in mode.ranges]),
        high=np.array([float(r.high) for r in mode.ranges]),
        start=start_values(mode, study.base),
    )
