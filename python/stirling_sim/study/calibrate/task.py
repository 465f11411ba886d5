"""One task of a calibration, as a worker runs it: one set of the fitted
values on one group of operating points (the points that share their deck
values), simulated at the group's speeds. ``predict_batch`` runs the tasks
of a batch together.

``predict_points`` and ``predict_batch`` take and return small plain data
(the deck's values, the speeds; the predicted quantities), never a Run.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Sequence

import numpy as np

from ...files.deck import Deck
from ...model.losses import Losses
from ...files.measured import QUANTITY_NAMES
from ...model.operating_points import predictions
from ...model.run import Run, speed_text
from ..variant import FAILED, NOT_SETTLED, OK, settling

# pandas is imported where the tables are made.
if TYPE_CHECKING:
    import pandas as pd


@dataclass(frozen=True)
class PointsTask:
    """One parameter set (``variant``) on one group of points (``group``)."""

    variant: str
    group: int
    deck: Deck
    speeds: tuple[float, ...]
    losses: Losses | None = None  # with losses, the brake quantities are predicted too


@dataclass
class PointsOutcome:
    """The quantities the model predicts at the group's speeds: one row per
    speed, one column per quantity (QUANTITY_NAMES order)."""

    variant: str
    group: int
    status: str
    message: str = ""
    predicted: np.ndarray = field(default_factory=lambda: np.empty((0, len(QUANTITY_NAMES))))
    notices: list[str] = field(default_factory=list)
    seconds: float = 0.0


def predict_points(task: PointsTask) -> PointsOutcome:
    """Simulates the task's speeds on one thread. A run that raises comes
    back as ``failed`` with the reason; it never raises itself, so Dask
    retries only what killed a worker."""
    from ...model.simulation import simulate

    start = time.perf_counter()
    try:
        run = simulate(task.deck, threads=1, speeds=task.speeds)
    except Exception as error:  # the parameter set's own failure, recorded in its row
        outcome = _outcome(task, error, None)
    else:
        outcome = _outcome(task, run, None if task.losses is None else _brake_alone(task))
    outcome.seconds = time.perf_counter() - start
    return outcome


def predict_batch(tasks: Sequence[PointsTask]) -> list[PointsOutcome]:
    """Simulates the speeds of every task of a batch together on one
    thread, in one ``simulate_many`` call, and the brake quantities of the
    tasks with losses in one ``brake_many``, so that they share the model's
    lanes; each outcome is what ``predict_points`` gives for its task alone,
    in task order (the worker's time shared out evenly among them). It
    never raises itself."""
    from ...model.brake import brake_many
    from ...model.simulation import simulate_many

    start = time.perf_counter()
    try:
        runs: list = simulate_many([(task.deck, task.speeds) for task in tasks], threads=1)
    except Exception as error:  # the batch as a whole could not run: each task says why
        runs = [error] * len(tasks)
    # The brake quantities of the tasks with losses whose run went through.
    with_losses = [i for i, task in enumerate(tasks) if task.losses is not None and isinstance(runs[i], Run)]
    at_shaft: list = [None] * len(tasks)
    try:
        tables = brake_many([(tasks[i].deck, tasks[i].losses, tasks[i].speeds) for i in with_losses], threads=1)
    except Exception:  # a simulation of some task raised: each task's brake alone says whose
        tables = [_brake_alone(tasks[i]) for i in with_losses]
    for i, table in zip(with_losses, tables):
        at_shaft[i] = table
    outcomes = [_outcome(task, run, table) for task, run, table in zip(tasks, runs, at_shaft)]
    seconds = (time.perf_counter() - start) / max(len(tasks), 1)
    for outcome in outcomes:
        outcome.seconds = seconds
    return outcomes


def _brake_alone(task: PointsTask) -> pd.DataFrame | Exception:
    """The task's brake table at its speeds, or the exception brake raised."""
    from ...model.brake import brake

    assert task.losses is not None
    try:
        return brake(task.deck, task.losses, speeds=task.speeds, threads=1)
    except Exception as error:  # the parameter set's own failure, recorded in its row
        return error


def _outcome(task: PointsTask, run: Run | Exception, at_shaft: pd.DataFrame | Exception | None) -> PointsOutcome:
    """The task's predictions from its run of the group's speeds (or the
    exception that run raised) and, for a task with losses, its brake table
    (or the exception brake raised)."""
    try:
        if isinstance(run, Exception):
            raise run
        status, message = settling(run)
        notices = list(run.notices)
        if task.losses is not None:
            from ...model.validation import brake_notice

            if isinstance(at_shaft, Exception):
                raise at_shaft
            assert at_shaft is not None
            # A speed without the gas temperatures' fixed point has no brake
            # prediction (NaN): its residuals count as without a prediction.
            notices.extend(brake_notice("brake: ", row) for _, row in at_shaft.loc[~at_shaft["converged"]].iterrows())
            unsettled = [speed_text(s) for s in at_shaft.loc[~at_shaft["settled"], "speed_hz"]]
            if unsettled and status == OK:
                status, message = NOT_SETTLED, f"brake: the last simulation did not settle at {', '.join(unsettled)} Hz"
        return PointsOutcome(task.variant, task.group, status, message, predictions(run, task.speeds, at_shaft), notices)
    except Exception as error:  # the parameter set's own failure, recorded in its row
        return PointsOutcome(task.variant, task.group, FAILED, " ".join(f"{type(error).__name__}: {error}".split()))
