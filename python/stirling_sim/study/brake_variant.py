"""One variant of a study with a brake objective: its deck run through
``brake`` with the study's losses, and the few brake numbers the study
keeps of it.

``brake_peak_power`` takes brake's own table at its default speeds (the
deck's sweep first, then about 30 whole speeds up to its last), exactly
what ``stirling brake`` gives for the variant's deck; the objectives at one
speed take that speed alone. A variant any of whose speeds has no converged
fixed point (or whose last simulation did not settle) has no objective: it
is ``not-settled``, with the speeds and brake's note in its message, and is
never the best.

``evaluate_brake`` is the task a worker runs, one variant per task: the
fixed point of a speed runs its simulations one after another.
"""

from __future__ import annotations

import math
import time
from typing import Mapping

import numpy as np

from ..files.deck import Deck
from ..model.losses import Losses
from .objective import Objective
from .values import Value
from .variant import NOT_SETTLED, OK, Outcome, Task, failed, kill_hook

# The numbers a study keeps of a brake variant, in variants.csv order: how
# many speeds brake ran, then the row of the objective (the speed of peak
# brake power, or the objective's speed) and whether every speed converged.
BRAKE_METRICS: tuple[str, ...] = (
    "speeds",
    "brake_speed_hz",
    "brake_power_w",
    "indicated_power_w",
    "indicated_power_ideal_w",
    "friction_power_w",
    "heat_input_w",
    "brake_efficiency_pct",
    "converged",
)

# Each speed's row of brake's table that the study keeps (speed_tables.csv):
# its speed, then the objective row's numbers.
BRAKE_TABLE_COLUMNS: tuple[str, ...] = ("speed_hz", *BRAKE_METRICS[2:])

# Written as brake.csv writes its booleans.
TRUE, FALSE = "True", "False"


def brake_header(names: tuple[str, ...]) -> tuple[str, ...]:
    """The columns of a brake study's variants.csv."""
    return ("variant", *names, "objective", *BRAKE_METRICS, "notices", "status", "message")


def _peak_row(power: np.ndarray) -> int | None:
    # The first speed of the largest finite brake power, as stirling brake reports it.
    finite = np.isfinite(power)
    if not finite.any():
        return None
    return int(np.nanargmax(np.where(finite, power, np.nan)))


def brake_metrics(table, objective: Objective) -> tuple[dict[str, float], str]:  # noqa: ANN001
    """The study's numbers of a variant's brake table (a DataFrame of
    BRAKE_COLUMNS), and what the study should know of them: the speeds that
    did not converge, with brake's note, or a brake efficiency without
    brake power."""
    nan = math.nan
    out = {name: nan for name in BRAKE_METRICS}
    out["speeds"] = float(len(table))
    converged = table["converged"].to_numpy(dtype=bool)
    out["converged"] = 1.0 if converged.all() else 0.0
    messages = []
    if not converged.all():
        speeds = table["speed_hz"].to_numpy(dtype=float)[~converged]
        note = str(table["note"][~converged].iloc[0])
        messages.append(f"brake power not converged at {', '.join(f'{s:g}' for s in speeds)} Hz: {note}")
    power = table["brake_power_w"].to_numpy(dtype=float)
    row = _peak_row(power) if objective.speeds is None else 0
    if row is not None:
        chosen = table.iloc[row]
        out["brake_speed_hz"] = float(chosen["speed_hz"])
        for name in BRAKE_METRICS[2:-1]:
            out[name] = float(chosen[name])
        if objective.name == "brake_efficiency_at_speed" and not out["brake_power_w"] > 0:
            if converged.all():
                messages.append(
                    f"no brake power at {out['brake_speed_hz']:g} Hz ({out['brake_power_w']:g} W): no brake efficiency"
                )
            out["brake_efficiency_pct"] = nan
    return out, "; ".join(messages)


def brake_outcome(
    variant: str, values: Mapping[str, Value], objective: Objective, table, notices: list[str]  # noqa: ANN001
) -> Outcome:
    """The outcome of a variant's brake table: no objective unless every speed converged."""
    numbers, message = brake_metrics(table, objective)
    settled = numbers["converged"] == 1.0
    rows = table.loc[:, list(BRAKE_TABLE_COLUMNS)].astype(np.float64).to_numpy()
    return Outcome(
        variant=variant,
        values=dict(values),
        status=OK if settled else NOT_SETTLED,
        message=message,
        objective=objective.of(numbers) if settled else math.nan,
        metrics=numbers,
        notices=notices,
        speed_table=rows,
    )


def matrix_notices(deck: Deck, losses: Losses) -> list[str]:
    """What ``stirling brake`` says of the variant's deck and losses: a
    regenerator matrix whose void volume is not the deck's."""
    if losses.regenerator is None:
        return []
    from ..model.regenerator import void_volume_remark

    remark = void_volume_remark(deck, losses.regenerator)
    return [] if remark is None else [remark]


def evaluate_brake(task: Task) -> Outcome:
    """Runs one variant's brake power on one thread -- brake's default
    speeds, or the objective's one speed -- and reduces it.

    A variant whose deck cannot be made or written, or whose brake raises
    (friction that is negative at a speed, ...), comes back as ``failed``
    with the reason; this never raises itself.
    """
    from ..model.brake import brake

    kill_hook(task.variant)
    start = time.perf_counter()
    values = dict(task.values)
    try:
        assert task.losses is not None, "a brake objective's task carries the study's losses"
        deck = task.derivation.apply(task.base, values)
        deck.lines()  # a value its field cannot hold fails here, as best.deck would
        table = brake(deck, task.losses, speeds=task.objective.speeds, threads=1)
        outcome = brake_outcome(task.variant, values, task.objective, table, matrix_notices(deck, task.losses))
    except Exception as error:  # the variant's own failure, recorded in its row
        outcome = failed(task.variant, values, f"{type(error).__name__}: {error}")
    outcome.seconds = time.perf_counter() - start
    return outcome
