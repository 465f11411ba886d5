"""Simulations on worker threads that stop promptly.

``simulate`` releases the GIL, so several runs go on at once on threads.
But Ctrl-C reaches only the main thread, and a thread still inside the
model when the interpreter exits takes the process down with it. So the
calling thread here waits in short steps, and on Ctrl-C, a set ``cancel``
flag or a task's exception it raises a stop flag the tasks pass on to
``simulate`` (``simulate(deck, speeds=..., cancel=stop)``), waits for every
thread to end and raises:

    from stirling_sim.model.workers import run_on_threads

    runs = run_on_threads(
        [lambda stop, d=d: simulate(d, speeds=[41.67], threads=1, cancel=stop) for d in decks],
        workers=2,
    )

A run sees the stop flag every 0.1 s while its speeds run on worker
threads and ends within moments; a sweep on one thread sees it between
speeds.
"""

from __future__ import annotations

import threading
import time
from typing import Callable, Generic, Protocol, Sequence, TypeVar

__all__ = ["Cancelled", "Flag", "StopFlag", "run_on_threads"]

T = TypeVar("T")

# How often (s) the calling thread looks up from its wait: whether the
# threads are done, and the cancel flag.
_POLL_STEP = 0.01


class Cancelled(Exception):
    """A run ended because its cancel flag was set."""


class Flag(Protocol):
    """What cancels a run once set: a ``threading.Event``, a ``StopFlag``."""

    def is_set(self) -> bool: ...


class StopFlag:
    """A flag set once and read from any thread without a lock: a second
    Ctrl-C cannot leave it half set, as it could a threading.Event."""

    def __init__(self) -> None:
        self._set = False

    def set(self) -> None:
        self._set = True

    def is_set(self) -> bool:
        return self._set


class _Pool(Generic[T]):
    """The tasks, the next one to take, their results, the first failure,
    and the threads inside ``work``.

    The calling thread waits on plain counters and time.sleep, never on
    Thread.join or a lock: Ctrl-C can interrupt those midway and leave a
    running thread taken for ended, or a lock held.
    """

    def __init__(self, tasks: Sequence[Callable[[StopFlag], T]]) -> None:
        self.tasks = tasks
        self.results: list[T | None] = [None] * len(tasks)
        self.next = 0
        self.failure: BaseException | None = None
        self.lock = threading.Lock()
        self.stop = StopFlag()
        self.active = 0  # threads inside work()
        self.finished = 0  # threads past it
        self.done: list[int] = []  # the tasks finished, in the order they did
        self.reported = 0  # how many of them on_done has been called for

    def fail(self, error: BaseException) -> None:
        with self.lock:
            if self.failure is None:
                self.failure = error
        self.stop.set()

    def work(self) -> None:
        with self.lock:
            self.active += 1
        try:
            self._take_tasks()
        finally:
            with self.lock:
                self.active -= 1
                self.finished += 1

    def _take_tasks(self) -> None:
        while not self.stop.is_set():
            with self.lock:
                index = self.next
                if index >= len(self.tasks):
                    return
                self.next += 1
            try:
                self.results[index] = self.tasks[index](self.stop)
            except BaseException as error:  # noqa: BLE001 - raised again by the calling thread
                self.fail(error)
                return
            self.done.append(index)

    def report(self, on_done: Callable[[int, T], None] | None) -> None:
        """Calls ``on_done`` on the calling thread for each task finished since the last call."""
        while self.reported < len(self.done) and not self.stop.is_set():
            index = self.done[self.reported]
            self.reported += 1
            if on_done is not None:
                on_done(index, self.results[index])  # type: ignore[arg-type]

    def wait(self, threads: int, cancel: Flag | None, on_done: Callable[[int, T], None] | None) -> None:
        """Until every thread is done, in short steps, reporting finished
        tasks as they come; a set ``cancel`` sets the stop flag."""
        while self.finished < threads:
            if cancel is not None and cancel.is_set():
                self.stop.set()
            self.report(on_done)
            time.sleep(_POLL_STEP)
        self.report(on_done)

    def wait_out(self) -> None:
        """Until no thread is inside ``work``, whatever Ctrl-C comes
        meanwhile: the stop flag is set, so they leave within moments. A
        thread that only enters it later finds the flag set and takes no task."""
        while True:
            try:
                if self.active == 0:
                    return
                time.sleep(_POLL_STEP)
            except KeyboardInterrupt:
                pass


def run_on_threads(
    tasks: Sequence[Callable[[StopFlag], T]],
    *,
    workers: int,
    cancel: Flag | None = None,
    on_done: Callable[[int, T], None] | None = None,
) -> list[T]:
    """Runs every task on up to ``workers`` threads; their results in task order.

    Each task is called with the stop flag (a ``StopFlag``: ``is_set()``)
    and passes it on as ``simulate(..., cancel=stop)``, or looks at it
    between its own steps. The first exception a task raises sets the stop
    flag, the other tasks end, and that exception is raised here. Ctrl-C
    while the tasks run (KeyboardInterrupt on this thread) and ``cancel``
    (a ``threading.Event`` or anything with ``is_set()``, set by anyone,
    from any thread) set it too, and then KeyboardInterrupt or
    ``Cancelled`` is raised. No task is left running when this returns or
    raises. ``on_done(index, result)`` is called on the calling thread as
    tasks finish (an exception it raises stops the tasks as Ctrl-C does).
    """
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a positive whole number, not {workers!r}")
    tasks = list(tasks)
    if cancel is not None and cancel.is_set():
        raise Cancelled("cancelled before it started")
    count = min(workers, len(tasks))
    pool: _Pool[T] = _Pool(tasks)
    try:
        for n in range(count):
            threading.Thread(target=pool.work, name=f"stirling-worker-{n}", daemon=True).start()
        pool.wait(count, cancel, on_done)
    except BaseException:
        pool.stop.set()
        pool.wait_out()
        raise
    if pool.failure is not None:
        raise pool.failure
    if pool.next < len(pool.tasks):  # a cancel came before every task was taken
        raise Cancelled("cancelled")
    return pool.results  # type: ignore[return-value]
