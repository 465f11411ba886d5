"""A calibration's evaluations on the study's cluster: each set of the
fitted values is one task per group of operating points (the points that
share their deck values); the sets asked for together go to the cluster
together, their tasks in batches whose simulations each run in one
``simulate_many`` call. Results are collected by key, never by arrival, so
the fit takes the same path on any number of workers. A set recorded in
the folder is taken from there instead of run again."""

from __future__ import annotations

from typing import Any, Callable, Mapping, Sequence

import numpy as np

from ...files.deck import DeckError
from ...model.operating_points import OperatingPoints
from ...progress import progress_bar
from ..cluster import run_batches, task_failure
from ..file import Study
from ..values import Value, variant_id
from ..variant import FAILED
from .ledger import CalibrationLedger
from .losses import deck_values, losses_of
from .residuals import Evaluation, PointSet, evaluation_of
from .settings import Calibrate
from .task import PointsOutcome, PointsTask, predict_batch, predict_points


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
        self.bar = progress_bar("evaluations", "{desc}: {n_fmt} done [{elapsed}{postfix}]") if enabled else None

    def advance(self, evaluation: Evaluation) -> None:
        if self.bar is not None:
            self.bar.advance(f"last RMS error {evaluation.objective:.4g} %")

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
