"""Running the engine model inside the Python process."""

from __future__ import annotations

import math
import numbers
from types import TracebackType
from typing import Any, Callable, Iterable

import numpy as np

from .. import _core
from ..files.deck import NAMES, Deck
from ..text import RPM_PER_HZ
from .run import Run, frames_from_arrays
from .workers import Cancelled, Flag

__all__ = [
    "MAX_CYCLE_STEPS",
    "MAX_SPEED_HZ",
    "MIN_SPEED_HZ",
    "PASSES_LIMIT",
    "THREADS_LIMIT",
    "TIME_STEP_S",
    "Item",
    "Progress",
    "SimulationStream",
    "as_rpm_hz",
    "check_passes",
    "check_speeds",
    "check_threads",
    "cpu_count",
    "simulate",
    "simulate_many",
    "speed_fault",
]

# Called after each simulated speed with the speed (Hz) and its power (W).
Progress = Callable[[float, float], None]

# The largest thread count the compiled core takes; any larger one asks for
# the same: as many threads as can help.
THREADS_LIMIT = 2**31 - 1

# Chosen speeds are taken up to this speed (Hz).
MAX_SPEED_HZ = float(_core.max_chosen_speed)
# The model steps 1 µs at a time (the core's time step); a cycle of a chosen speed must be a count
# of steps that a 32-bit count holds, so the slowest speed is about
# 0.000466 Hz (a cycle of 36 minutes). A slower one has a period that the
# engine clock cannot step through in any useful time, or no finite period.
TIME_STEP_S = float(_core.time_step_s)
MAX_CYCLE_STEPS = 2**31 - 1
MIN_SPEED_HZ = 1.0 / (MAX_CYCLE_STEPS * TIME_STEP_S)


def speed_fault(hz: float) -> str | None:
    """Why a speed (Hz) cannot be chosen, in words after the speed ("is
    ..."), or None for a speed the model runs: above 0, at least
    MIN_SPEED_HZ and at most MAX_SPEED_HZ."""
    if not (0.0 < hz <= MAX_SPEED_HZ):
        return f"is not a speed above 0 and at most {MAX_SPEED_HZ:g} Hz"
    if hz < MIN_SPEED_HZ:
        return (
            f"is too slow: its cycle is more than {MAX_CYCLE_STEPS:,} steps of 1 µs "
            f"(the slowest speed is {MIN_SPEED_HZ:.6g} Hz)"
        )
    return None


def as_rpm_hz(value: float) -> float | None:
    """Of a number given as Hz that is too fast to run (above 500 Hz): the
    speed in Hz it is as rpm (600 -> 10 Hz), when that runs; else None. A
    speed of thousands of "Hz" is most often one in rpm."""
    if not value > MAX_SPEED_HZ:
        return None
    hz = value / RPM_PER_HZ
    return hz if speed_fault(hz) is None else None


def cpu_count() -> int:
    """The CPUs this process may run on (its affinity mask), as the program counts them."""
    return int(_core.cpu_count())


def check_threads(threads: Any) -> int:
    """A thread count: any positive whole number (numpy integers too), capped at what the core takes."""
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, numbers.Integral) or int(threads) < 1:
        raise ValueError(f"threads must be a positive whole number, not {threads!r}")
    return min(int(threads), THREADS_LIMIT)


# The largest count of passes the compiled core takes (a signed 64-bit
# count); any larger one asks for the same: as many threads as can help.
PASSES_LIMIT = 2**63 - 1


def check_passes(passes: Any) -> int:
    """How many speeds are about to run at once: a whole number of 0 or more
    (numpy integers too), at least 1 and at most PASSES_LIMIT as the core
    takes it."""
    if isinstance(passes, (bool, np.bool_)) or not isinstance(passes, numbers.Integral) or int(passes) < 0:
        raise ValueError(f"passes must be a whole number of 0 or more, not {passes!r}")
    return min(max(int(passes), 1), PASSES_LIMIT)


def _speed_words(value: Any) -> str:
    """A speed in a message: as typed with its unit when it was typed
    (its ``speed_words``), else its value in Hz."""
    words = getattr(value, "speed_words", None)
    return words if isinstance(words, str) else f"{value!r} Hz"


def check_speeds(speeds: Any) -> list[float]:
    """Chosen speeds as floats, in the order given: each a number above 0 (and
    at least MIN_SPEED_HZ) and at most 500 Hz, each once.

    Anything else raises ValueError naming the offending value.
    """
    wrong = ValueError(f"speeds takes a list of speeds in Hz (for example [41.67, 100]), not {speeds!r}")
    if isinstance(speeds, (str, bytes)):
        raise wrong
    try:
        values = list(speeds)
    except TypeError:
        raise wrong from None
    checked: list[float] = []
    seen: set[float] = set()
    for value in values:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise ValueError(f"speeds: {value!r} is not a speed in Hz (a number)")
        try:
            hz = float(value)
        except OverflowError:
            hz = math.inf
        fault = speed_fault(hz)
        if fault is not None:
            raise ValueError(f"speeds: {_speed_words(value)} {fault}")
        if hz in seen:
            raise ValueError(f"speeds: {_speed_words(value)} is given twice")
        seen.add(hz)
        checked.append(hz)
    if not checked:
        raise ValueError("speeds is empty: give at least one speed in Hz, or None for the whole sweep")
    return checked


def _cancel_check(cancel: Flag) -> Callable[[], None]:
    """What the core calls while a run goes on: Cancelled once ``cancel`` is set."""
    if not callable(getattr(cancel, "is_set", None)):
        raise TypeError(f"cancel takes a threading.Event (anything with is_set()) or None, not {cancel!r}")

    def check() -> None:
        if cancel.is_set():
            raise Cancelled("the run was cancelled")

    return check


def simulate(
    deck: Deck,
    *,
    threads: int | None = None,
    speeds: Iterable[float] | None = None,
    progress: Progress | None = None,
    cancel: Flag | None = None,
) -> Run:
    """Runs the program's speed sweep on ``deck`` in this process, or only the chosen ``speeds``; writes no file.

    Without ``speeds``, the speeds 1, 2, 3, ... Hz are simulated until the
    net work per cycle stops being positive (at most 500 Hz), exactly as
    ``stirling-sim`` does, with its notices in ``run.notices``.

    With ``speeds`` (any iterable of numbers: a list, a numpy array, ...),
    only those speeds are simulated, each alone from its own start state as
    in the sweep, so a whole speed gives the sweep's numbers bit for bit.
    Any speed above 0 and up to 500 Hz, whole or not, is taken, down to
    MIN_SPEED_HZ (about 0.000466 Hz: a cycle of 2**31 - 1 steps of 1 µs);
    zero, a negative, slower or larger speed, NaN, an infinity, something
    that is not a number or a speed given twice raises ValueError before
    anything runs.
    The run's rows come in ascending speed, ``run.is_sweep`` is False, and
    its engine report is worked out from the fastest speed chosen.

    ``threads=None`` uses every CPU the process may run on, ``threads=1``
    one; any larger number is capped at what can help (the CPUs, and one
    thread per four speeds). The GIL is released while the speeds run.
    Ctrl-C stops the run within a fraction of a second (a sweep on one
    thread, between speeds). ``progress(speed, power)`` is called after each
    speed: in speed order for a sweep, in the order they finish for chosen
    speeds. Anything but None or a callable raises TypeError before
    anything runs. An exception the callback raises (KeyboardInterrupt
    too) ends the run at once: the speeds still running are abandoned and
    the exception is passed on, so raising from it cancels a run.

    ``cancel`` (a ``threading.Event``, or anything with ``is_set()``)
    cancels the run from anywhere once set: it raises
    ``stirling_sim.model.workers.Cancelled`` within a fraction of a second
    (a sweep on one thread, between speeds). Ctrl-C
    reaches only a run on the main thread; runs on worker threads are
    stopped with ``cancel`` (see ``stirling_sim.model.workers.run_on_threads``).
    """
    if not isinstance(deck, Deck):
        raise TypeError(f"simulate takes a Deck, not {type(deck).__name__}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress takes a function of (speed, power) or None, not {progress!r}")
    thread_count = cpu_count() if threads is None else check_threads(threads)
    chosen = None if speeds is None else check_speeds(speeds)
    check = None if cancel is None else _cancel_check(cancel)
    if check is not None:
        check()
    out = _core.simulate(
        [deck[n] for n in NAMES],
        list(deck.label_bytes()),
        thread_count,
        _core.default_max_speed,
        _core.default_max_cycles,
        chosen,
        progress,
        check,
    )
    return _run_of(deck, out, is_sweep=chosen is None)


def _run_of(deck: Deck, out: dict[str, Any], *, is_sweep: bool) -> Run:
    """The Run of the core's arrays for ``deck``."""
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
        is_sweep=is_sweep,
    )


# One item of simulate_many: a deck and its chosen speeds.
Item = tuple[Deck, Iterable[float]]


def _pair(index: int, item: Any) -> tuple[Any, Any]:
    """An item of simulate_many as its two parts; TypeError when it is not a pair."""
    try:
        deck, speeds = item
    except (TypeError, ValueError):
        raise TypeError(f"simulate_many: item {index} is not a pair (deck, speeds): {item!r}") from None
    return deck, speeds


def _checked_item(index: int, item: tuple[Any, Any]) -> tuple[Deck, list[float]]:
    """An item's deck and speeds as ``simulate`` checks them; raises what
    ``simulate(deck, speeds=speeds)`` would raise for them."""
    deck, speeds = item
    if not isinstance(deck, Deck):
        raise TypeError(f"simulate takes a Deck, not {type(deck).__name__}")
    if speeds is None:
        raise ValueError(
            f"simulate_many: item {index} has no speeds; it runs chosen speeds only (use simulate for a whole sweep)"
        )
    return deck, check_speeds(speeds)


def simulate_many(
    items: Iterable[Item],
    *,
    threads: int | None = None,
    cancel: Flag | None = None,
) -> list[Run | Exception]:
    """Runs many decks' chosen speeds at once in this process; one result per
    item, in item order. Writes no file.

    ``items`` are pairs ``(deck, speeds)``: any decks, any chosen speeds
    (as ``simulate(deck, speeds=speeds)`` takes them). Each item's ``Run``
    is bit for bit what ``simulate(deck, speeds=speeds)`` gives for it
    alone, every value of every table. The simulations of all items share
    the model's four-lane stepping loop (the speeds of different decks are
    stepped together, a new one taking the lane of one that has finished)
    and ``threads`` threads, so many one-speed simulations run several
    times faster than one ``simulate`` call each.

    An item that cannot run takes nothing from the others: its place in
    the returned list holds the exception ``simulate`` raises for it (a
    TypeError for something that is not a Deck, a ValueError naming a wrong
    speed, or one for speeds of None: use ``simulate`` for a whole sweep)
    instead of a Run. Check each result with ``isinstance(result,
    Exception)``. An item that is not a pair raises TypeError before
    anything runs.

    ``threads=None`` uses every CPU the process may run on, ``threads=1``
    one; any larger number is capped at what can help (the CPUs, and one
    thread per four speeds in all). The GIL is released while the speeds
    run. Ctrl-C (on the main thread) and ``cancel`` (a ``threading.Event``
    or anything with ``is_set()``) stop every simulation within a fraction
    of a second: KeyboardInterrupt or ``stirling_sim.model.workers.Cancelled`` is
    raised and nothing is returned.
    """
    thread_count = cpu_count() if threads is None else check_threads(threads)
    check = None if cancel is None else _cancel_check(cancel)
    pairs = [_pair(index, item) for index, item in enumerate(items)]
    results: list[Run | Exception | None] = [None] * len(pairs)
    runnable: list[tuple[int, Deck, list[float]]] = []
    for index, pair in enumerate(pairs):
        try:
            deck, speeds = _checked_item(index, pair)
        except (TypeError, ValueError) as error:
            results[index] = error
            continue
        runnable.append((index, deck, speeds))
    if check is not None:
        check()
    outs = _core.simulate_many(
        [([deck[n] for n in NAMES], list(deck.label_bytes()), speeds) for _, deck, speeds in runnable],
        thread_count,
        _core.default_max_cycles,
        check,
    )
    for (index, deck, _), out in zip(runnable, outs):
        # The speeds were checked here first: the core refuses none of them.
        results[index] = ValueError(out) if isinstance(out, str) else _run_of(deck, out, is_sweep=False)
    return results  # type: ignore[return-value]


class SimulationStream:
    """Chosen speeds of decks simulated as they are added, while others run:
    for work whose next simulation follows from an earlier one's Run (a
    fixed-point iteration per speed, say), so that each is added the moment
    it is known and every lane of the model's stepping loop stays busy.

        with SimulationStream(threads=2, passes=30) as stream:
            ticket = stream.add(deck, [41.67])
            while stream.busy:
                for ticket, run in stream.finished():
                    ...  # add what follows from run

    Each Run is bit for bit what ``simulate(deck, speeds=speeds)`` gives.
    ``passes`` is about how many speeds run at once (it caps the threads
    that can help, as ``simulate_many`` does): a whole number (ValueError
    otherwise, or when negative); a larger one than the core counts asks for
    the same as PASSES_LIMIT. ``add`` raises what
    ``simulate`` raises for a wrong deck or speed. ``finished`` waits up to
    0.1 s and returns the items ended since its last call, ``(ticket,
    Run)``, in the order they ended; Ctrl-C and ``cancel`` raise from it.
    Leaving the ``with`` block (or ``close``) abandons every simulation
    still running within moments.
    """

    def __init__(self, *, threads: int | None = None, passes: int = 1, cancel: Flag | None = None) -> None:
        thread_count = cpu_count() if threads is None else check_threads(threads)
        expected = check_passes(passes)
        self._check = None if cancel is None else _cancel_check(cancel)
        self._decks: dict[int, Deck] = {}
        self._stream = _core.ManyStream(thread_count, expected, _core.default_max_cycles)

    def add(self, deck: Deck, speeds: Iterable[float]) -> int:
        """Queues ``deck`` at ``speeds``; returns its ticket (0, 1, ... in the order added)."""
        deck, checked = _checked_item(len(self._decks), (deck, speeds))
        ticket = int(self._stream.add([deck[n] for n in NAMES], list(deck.label_bytes()), checked))
        self._decks[ticket] = deck
        return ticket

    @property
    def busy(self) -> bool:
        """True while an added item has not been returned by ``finished``."""
        return bool(self._stream.busy)

    def finished(self) -> list[tuple[int, Run]]:
        """The items ended since the last call, waiting up to 0.1 s for one."""
        ended = []
        for ticket, out in self._stream.wait(self._check):
            deck = self._decks.pop(ticket)
            # The speeds were checked here first: the core refuses none of them.
            if isinstance(out, str):
                raise ValueError(out)
            ended.append((int(ticket), _run_of(deck, out, is_sweep=False)))
        return ended

    def close(self) -> None:
        """Abandons every simulation still running; the threads end."""
        self._stream.close()

    def __enter__(self) -> SimulationStream:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.close()
