"""One variant of a study, as a worker runs it: its deck, its whole sweep,
and the few numbers a study keeps of it.

``evaluate`` is the task a Dask worker runs. It takes and returns small
plain data (a Task, an Outcome), never a Run, so that only the numbers the
study keeps cross the network.
"""

from __future__ import annotations

import os
import signal
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Mapping

import numpy as np

from ..deck import Deck
from ..run import SPEED_TABLE_COLUMNS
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


@dataclass
class Outcome:
    """What the study keeps of one variant."""

    variant: str
    values: dict[str, Value]
    status: str
    message: str = ""
    objective: float = float("nan")
    metrics: dict[str, float] = field(default_factory=dict)
    notices: list[str] = field(default_factory=list)
    speed_table: np.ndarray = field(default_factory=lambda: np.empty((0, len(SPEED_TABLE_COLUMNS))))
    seconds: float = 0.0  # the worker's time for the variant: its deck and its sweep


def metrics(table: np.ndarray, speed_hz: float | None = None) -> dict[str, float]:
    """The study's numbers of a speed table (rows of SPEED_TABLE_COLUMNS).

    Peak power is the largest power of the sweep. Efficiencies count only at
    speeds that make power: where the power is not positive the heat flows
    are not those of an engine and their ratio means nothing (the last speed
    of every sweep is such a speed). A variant without one has NaN there.
    """
    speed, power, efficiency = table[:, 0], table[:, 1], table[:, 2]
    nan = float("nan")
    out = {name: nan for name in METRICS}
    out["speeds"] = float(len(table))
    out["power_at_speed_w"] = nan
    if len(table) == 0:
        return out
    out["last_speed_hz"] = float(speed[-1])
    if not np.isnan(power).all():
        peak = int(np.nanargmax(power))
        out["peak_power_w"] = float(power[peak])
        out["peak_power_speed_hz"] = float(speed[peak])
        if power[peak] > 0:
            out["efficiency_at_peak_power_pct"] = float(efficiency[peak])
    making_power = (power > 0) & ~np.isnan(efficiency)
    if making_power.any():
        best = int(np.argmax(np.where(making_power, efficiency, -np.inf)))
        out["max_efficiency_pct"] = float(efficiency[best])
        out["max_efficiency_speed_hz"] = float(speed[best])
    if speed_hz is not None:
        at = np.flatnonzero(speed == speed_hz)
        if len(at):
            out["power_at_speed_w"] = float(power[at[0]])
    return out


def outcome_of(variant: str, values: Mapping[str, Value], objective: Objective, run) -> Outcome:  # noqa: ANN001
    """The outcome of a simulated Run."""
    table = run.speed_table.loc[:, list(SPEED_TABLE_COLUMNS)].to_numpy(dtype=np.float64)
    numbers = metrics(table, objective.speed_hz)
    status, message = OK, ""
    if run.unsettled_speeds:
        status = NOT_SETTLED
        message = "not settled at " + ", ".join(f"{s:g}" for s in run.unsettled_speeds) + " Hz"
    if objective.name == "power_at_speed" and np.isnan(numbers["power_at_speed_w"]) and len(table):
        last = numbers["last_speed_hz"]
        if objective.speed_hz is not None and objective.speed_hz > last:
            message = "; ".join(m for m in (message, f"the sweep ended at {last:g} Hz") if m)
    return Outcome(
        variant=variant,
        values=dict(values),
        status=status,
        message=message,
        objective=objective.of(numbers),
        metrics={k: numbers[k] for k in METRICS},
        notices=list(run.notices),
        speed_table=table,
    )


def failed(variant: str, values: Mapping[str, Value], message: str) -> Outcome:
    return Outcome(variant=variant, values=dict(values), status=FAILED, message=" ".join(message.split()))


def dask_setup(worker: object) -> None:
    """Run by each worker process of a local study cluster as it starts
    (a Dask preload). Ctrl-C at a terminal reaches every process of the
    command: the command stops the study and closes its cluster, so its
    workers ignore it rather than each dying with a traceback of its own."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _kill_hook(variant: str) -> None:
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
    """Runs one variant's whole sweep on one thread and reduces it.

    A variant whose deck cannot be made or written, or whose run raises,
    comes back as ``failed`` with the reason; it never raises itself, so
    Dask retries only what killed a worker.
    """
    from ..simulation import simulate

    _kill_hook(task.variant)
    start = time.perf_counter()
    values = dict(task.values)
    try:
        deck = task.derivation.apply(task.base, values)
        deck.lines()  # a value its field cannot hold fails here, as best.deck would
        run = simulate(deck, threads=1)
        outcome = outcome_of(task.variant, values, task.objective, run)
    except Exception as error:  # the variant's own failure, recorded in its row
        outcome = failed(task.variant, values, f"{type(error).__name__}: {error}")
    outcome.seconds = time.perf_counter() - start
    return outcome
