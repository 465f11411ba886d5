"""Running the engine model inside the Python process."""

from __future__ import annotations

from typing import Callable

import numpy as np

from . import _core
from .deck import LABEL_LENGTH, NAMES, Deck
from .run import Run, frames_from_arrays

# Called after each simulated speed with the speed (Hz) and its power (W).
Progress = Callable[[float, float], None]


def cpu_count() -> int:
    """The CPUs this process may run on (its affinity mask), as the program counts them."""
    return int(_core.cpu_count())


def simulate(deck: Deck, *, threads: int | None = None, progress: Progress | None = None) -> Run:
    """Runs the program's speed sweep on ``deck`` in this process; writes no file.

    The speeds 1, 2, 3, ... Hz are simulated until the net work per cycle
    stops being positive (at most 500 Hz), exactly as ``stirling-sim`` does,
    with its notices in ``run.notices``. ``threads=None`` uses every CPU
    the process may run on; ``threads=1`` runs on one. The GIL is released
    while the sweep runs; Ctrl-C stops it between speeds.
    """
    if not isinstance(deck, Deck):
        raise TypeError(f"simulate takes a Deck, not {type(deck).__name__}")
    if threads is None:
        threads = cpu_count()
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be a positive whole number, not {threads!r}")
    out = _core.simulate(
        [deck[n] for n in NAMES],
        [label.encode("latin-1").ljust(LABEL_LENGTH) for label in deck.labels],
        threads,
        _core.default_max_speed,
        _core.default_max_cycles,
        progress,
    )
    table, summaries, cycles, engine = frames_from_arrays(
        out["rows"], np.asarray(out["row_counts"]), out["summaries"], out["engine"], out["speed_table"]
    )
    return Run(
        deck=deck,
        speed_table=table,
        summaries=summaries,
        cycles=cycles,
        engine=engine,
        notices=list(out["notices"]),
        unsettled_speeds=[float(s) for s in out["unsettled_speeds"]],
    )
