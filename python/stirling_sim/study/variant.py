"""One variant of a study, as a worker runs it: its deck, its whole sweep
(or, for an objective at one speed, that speed alone), and the few numbers
a study keeps of it.

``evaluate`` is the task a Dask worker runs; ``evaluate_batch`` runs the
one-speed variants of a batch together. It takes and returns small
plain data (a Task, an Outcome), never a Run, so that only the numbers the
study keeps cross the network.
"""

from __future__ import annotations

import os
import signal
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Mapping, Sequence

import numpy as np

from ..files.deck import Deck
from ..model.losses import Losses
from ..model.extremes import max_efficiency, peak_power
from ..model.run import SPEED_TABLE_COLUMNS
from ..text import INDICATED_POWER
from .derived import Derivation
from .objective import Objective
from .values import Value

OK = "ok"
NOT_SETTLED = "not-settled"
FAILED = "failed"

# The numbers a study keeps of a variant's sweep, in variants.csv order.
METRICS: tuple[str, ...] = (
    "speeds",
    "peak_power_w",
    "peak_power_speed_hz",
    "efficiency_at_peak_power_pct",
    "max_efficiency_pct",
    "max_efficiency_speed_hz",
    "last_speed_hz",
)

# Test hook, read only by the tests of worker loss and of a study still
# running: a folder holding files named by variant id, each holding a
# number. A worker that starts such a variant while its number is above 0
# counts it down by one and kills its own process, as a crashed or killed
# worker would die. While a file named by the variant id and ".hold" is
# there, a worker that starts that variant waits, so a test knows the study
# cannot end before it lets the variant go.
KILL_HOOK = "STIRLING_STUDY_TEST_KILL_DIR"
HOLD_SUFFIX = ".hold"


@dataclass(frozen=True)
class Task:
    """Everything a worker needs for one variant."""

    variant: str
    values: tuple[tuple[str, Value], ...]
    base: Deck
    derivation: Derivation
    objective: Objective
    losses: Losses | None = None  # the study's losses, for a brake objective


@dataclass
class Outcome:
    """What the study keeps of one variant."""

    variant: str
    values: dict[str, Value]
    status: str
    message: str = ""
    objective: float = float("nan")
    metrics: dict[str, float] = field(default_factory=dict)  # the sweep's METRICS; none for one speed
    notices: list[str] = field(default_factory=list)
    speed_table: np.ndarray = field(default_factory=lambda: np.empty((0, len(SPEED_TABLE_COLUMNS))))
    seconds: float = 0.0  # the worker's time for the variant: its deck and its simulation


def metrics(table: np.ndarray) -> dict[str, float]:
    """The study's numbers of a sweep's speed table (rows of SPEED_TABLE_COLUMNS).

    Peak power is the largest power of the sweep. Efficiencies count only at
    speeds that make power: where the power is not positive the heat flows
    are not those of an engine and their ratio means nothing (the last speed
    of every sweep is such a speed). A variant without one has NaN there.
    """
    speed, power, efficiency = table[:, 0], table[:, 1], table[:, 2]
    nan = float("nan")
    out = {name: nan for name in METRICS}
    out["speeds"] = float(len(table))
    if len(table) == 0:
        return out
    out["last_speed_hz"] = float(speed[-1])
    peak = peak_power(speed, power)
    if peak.known:
        out["peak_power_w"] = peak.value
        out["peak_power_speed_hz"] = peak.speed_hz
        if peak.value > 0:
            out["efficiency_at_peak_power_pct"] = float(efficiency[speed == peak.speed_hz][0])
    best = max_efficiency(speed, power, efficiency)
    if best.known:
        out["max_efficiency_pct"] = best.value
        out["max_efficiency_speed_hz"] = best.speed_hz
    return out


def at_speed(table: np.ndarray, speed_hz: float) -> tuple[dict[str, float], str]:
    """The power and efficiency of the one speed a variant simulated, and
    what a study should know of them: an efficiency counts only where the
    power is positive."""
    power, efficiency = float(table[0, 1]), float(table[0, 2])
    message = ""
    if not power > 0:
        efficiency = float("nan")
        message = f"no {INDICATED_POWER} at {speed_hz:g} Hz ({power:g} W): no efficiency"
    return {"power_at_speed_w": power, "efficiency_at_speed_pct": efficiency}, message


def settling(run) -> tuple[str, str]:  # noqa: ANN001
    """A simulated Run's status, OK or NOT_SETTLED, and for the latter the
    message naming the speeds whose cycle did not settle."""
    if not run.unsettled_speeds:
        return OK, ""
    return NOT_SETTLED, "not settled at " + ", ".join(f"{s:g}" for s in run.unsettled_speeds) + " Hz"


def outcome_of(variant: str, values: Mapping[str, Value], objective: Objective, run) -> Outcome:  # noqa: ANN001
    """The outcome of a simulated Run: of its sweep, or of the objective's one speed.

    A one-speed run leaves the sweep's numbers (METRICS) out of the row.
    """
    table = run.speed_table.loc[:, list(SPEED_TABLE_COLUMNS)].to_numpy(dtype=np.float64)
    status, unsettled = settling(run)
    messages = [unsettled] if unsettled else []
    if objective.speeds is None:
        numbers = metrics(table)
        kept = {k: numbers[k] for k in METRICS}
    else:
        numbers, message = at_speed(table, objective.speeds[0])
        kept = {}
        if objective.name == "efficiency_at_speed" and message:
            messages.append(message)
    return Outcome(
        variant=variant,
        values=dict(values),
        status=status,
        message="; ".join(messages),
        objective=objective.of(numbers),
        metrics=kept,
        notices=list(run.notices),
        speed_table=table,
    )


def failed(variant: str, values: Mapping[str, Value], message: str) -> Outcome:
    return Outcome(variant=variant, values=dict(values), status=FAILED, message=" ".join(message.split()))


def kill_hook(variant: str) -> None:
    """The test hook KILL_HOOK, run as a worker starts a variant."""
    folder = os.environ.get(KILL_HOOK)
    if not folder:
        return
    hold = Path(folder) / (variant + HOLD_SUFFIX)
    while hold.exists():
        time.sleep(0.02)
    path = Path(folder) / variant
    try:
        left = int(path.read_text())
    except (OSError, ValueError):
        return
    if left > 0:
        path.write_text(str(left - 1))
        os.kill(os.getpid(), signal.SIGKILL)


def evaluate(task: Task) -> Outcome:
    """Runs one variant on one thread -- its whole sweep, or the objective's
    one speed alone -- and reduces it.

    A variant whose deck cannot be made or written, or whose run raises,
    comes back as ``failed`` with the reason; it never raises itself, so
    Dask retries only what killed a worker.
    """
    from ..model.simulation import simulate

    kill_hook(task.variant)
    start = time.perf_counter()
    values = dict(task.values)
    try:
        deck = task.derivation.apply(task.base, values)
        deck.lines()  # a value its field cannot hold fails here, as best.deck would
        run = simulate(deck, threads=1, speeds=task.objective.speeds)
        outcome = outcome_of(task.variant, values, task.objective, run)
    except Exception as error:  # the variant's own failure, recorded in its row
        outcome = failed(task.variant, values, f"{type(error).__name__}: {error}")
    outcome.seconds = time.perf_counter() - start
    return outcome


def evaluate_batch(tasks: Sequence[Task]) -> list[Outcome]:
    """Runs the one-speed variants of a batch together on one thread, in one
    ``simulate_many`` call, so that their simulations share the model's
    lanes; each Outcome is what ``evaluate`` gives for its task alone, in
    task order (the worker's time is shared out evenly among them).

    A variant whose deck cannot be made or written, or whose run fails,
    comes back as ``failed`` with the reason and takes nothing from the
    others; this never raises itself.
    """
    from ..model.simulation import simulate_many

    for task in tasks:
        kill_hook(task.variant)
    start = time.perf_counter()
    outcomes: list[Outcome | None] = [None] * len(tasks)
    items = []
    runnable: list[int] = []
    for index, task in enumerate(tasks):
        values = dict(task.values)
        try:
            deck = task.derivation.apply(task.base, values)
            deck.lines()  # a value its field cannot hold fails here, as best.deck would
        except Exception as error:  # the variant's own failure, recorded in its row
            outcomes[index] = failed(task.variant, values, f"{type(error).__name__}: {error}")
            continue
        items.append((deck, task.objective.speeds))
        runnable.append(index)
    try:
        results: list = simulate_many(items, threads=1)
    except Exception as error:  # the batch as a whole could not run: each variant says why
        results = [error] * len(items)
    for index, result in zip(runnable, results):
        task = tasks[index]
        values = dict(task.values)
        try:
            if isinstance(result, Exception):
                raise result
            outcomes[index] = outcome_of(task.variant, values, task.objective, result)
        except Exception as error:  # the variant's own failure, recorded in its row
            outcomes[index] = failed(task.variant, values, f"{type(error).__name__}: {error}")
    seconds = (time.perf_counter() - start) / max(len(tasks), 1)
    done: list[Outcome] = []
    for outcome in outcomes:
        assert outcome is not None
        outcome.seconds = seconds
        done.append(outcome)
    return done
