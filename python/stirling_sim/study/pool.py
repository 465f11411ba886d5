"""The local cluster of a study: single-threaded worker processes on this
machine, started in a moment and stopped at once.

A worker starts when a task needs it, up to the pool's number: a study of
three variants starts three workers whatever that number, and a resumed
study with nothing left to run starts none.

Each worker is a process forked from this one (from a fork server when
this process runs other threads, as a notebook's kernel does), so it
starts with the package already imported. It runs one task at a time,
sent over a pipe; the pool hands out a task only to a worker that is idle.
A worker that dies in the middle of a task takes only that task with it:
the task is tried again on a new worker, at most ``retries`` times more,
then comes back as ``WorkerDied``. Workers ignore Ctrl-C: the command
stops the study, and closing the pool kills them. SIGTERM ends a worker
as its default does (the command that receives it stops the study).
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import sys
import threading
from dataclasses import dataclass
from multiprocessing.connection import Connection, wait
from typing import Any, Callable, Sequence


class WorkerDied(Exception):
    """A task whose worker process died on each of its tries."""

    def __init__(self, tries: int, exitcode: int | None) -> None:
        self.tries = tries
        self.exitcode = exitcode
        how = f"killed by signal {-exitcode}" if exitcode is not None and exitcode < 0 else f"exit status {exitcode}"
        super().__init__(f"its worker died on each of {tries} tries (the last {how})")


class WorkerNotStarted(Exception):
    """A worker process that could not be started (no processes or pipes left)."""

    def __init__(self, error: OSError) -> None:
        self.error = error
        super().__init__(f"cannot start the study's worker processes: {error.strerror or error}")


def _serve(connection: Connection, parent: int, inherited: Sequence[Connection]) -> None:
    # A worker: runs what it is sent until the pool closes its end, or the
    # process that started it dies (killed, it closes nothing). SIGTERM
    # ends it at once, without the command's handler it was forked with.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    _die_with_parent(parent)
    for other in inherited:  # the pool's ends, copied by the fork: only the pool holds them
        other.close()
    while True:
        try:
            function, task = connection.recv()
        except (EOFError, OSError):
            _leave()
        try:
            result: Any = function(task)
        except Exception as error:  # the task's own failure, reported as its result
            result = error
        try:
            connection.send(result)
        except (OSError, ValueError):
            _leave()


def _leave() -> None:
    # At once, without the interpreter's exit: a forked worker holds a copy
    # of the command's output buffers, which must not be written twice.
    os._exit(0)


def _die_with_parent(parent: int) -> None:
    # Linux ends the worker when the process that forked it ends
    # (prctl PR_SET_PDEATHSIG); where that is missing, the worker ends when
    # its pipe closes, after the task it runs.
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        return
    if parent and os.getppid() != parent:  # it died before the call
        os._exit(1)


@dataclass
class _Worker:
    process: Any
    connection: Connection
    task: int | None = None  # the index of the task it runs


class LocalPool:
    """Up to ``workers`` single-threaded worker processes, each started when
    a task first needs it; ``run`` runs tasks on them."""

    def __init__(self, workers: int, retries: int) -> None:
        self.workers = workers
        self.retries = retries
        method = self._method = "fork" if threading.active_count() == 1 else "forkserver"
        self._context = multiprocessing.get_context(method)
        if method == "forkserver":
            self._context.set_forkserver_preload(["stirling_sim.model.simulation", "stirling_sim.study.variant", "stirling_sim.study.calibrate.task"])
        self._pool: list[_Worker] = []

    def _start(self) -> _Worker:
        try:
            return self._fork()
        except OSError as error:
            raise WorkerNotStarted(error) from None

    def _fork(self) -> _Worker:
        mine, theirs = self._context.Pipe()
        # A forked worker holds copies of the pool's ends of every pipe,
        # which it closes; a fork server's holds none.
        inherited = [w.connection for w in self._pool] + [mine] if self._method == "fork" else []
        parent = os.getpid() if self._method == "fork" else 0
        process = self._context.Process(
            target=_serve, args=(theirs, parent, inherited), daemon=True, name="stirling-study-worker"
        )
        # Ctrl-C that comes while the worker starts waits for this process,
        # which stops the study; the worker ignores it from its first line.
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()  # what the command printed so far is not the worker's to print
            except Exception:  # noqa: BLE001  (reported where the command writes next)
                pass
        previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            process.start()
        except BaseException:
            mine.close()
            raise
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)
            theirs.close()
        return _Worker(process, mine)

    @property
    def threads(self) -> int:
        return self.workers

    @property
    def started(self) -> int:
        """The worker processes started so far (and not stopped by ``close``)."""
        return len(self._pool)

    def run(self, function: Callable[[Any], Any], tasks: Sequence[Any], arrived: Callable[[int, Any], None]) -> None:
        """Runs ``function(task)`` for each task and calls ``arrived(index,
        result)`` with each as it finishes: what the function returned, the
        exception it raised, or WorkerDied. WorkerNotStarted when a worker
        needed cannot be started."""
        queue = list(range(len(tasks)))[::-1]  # popped from the end: the first task first
        tries = [0] * len(tasks)
        left = len(tasks)
        while left:
            # A worker more only for a task that no idle worker can take.
            idle = sum(w.task is None for w in self._pool)
            while len(self._pool) < self.workers and len(queue) > idle:
                self._pool.append(self._start())
                idle += 1
            for i, worker in enumerate(self._pool):
                if worker.task is None and queue:
                    if not worker.process.is_alive():  # died while idle: no task is charged
                        worker.connection.close()
                        worker = self._pool[i] = self._start()
                    worker.task = queue.pop()
                    tries[worker.task] += 1
                    try:
                        worker.connection.send((function, tasks[worker.task]))
                    except (OSError, ValueError):
                        pass  # a worker that died idle: found dead below
            busy = [w for w in self._pool if w.task is not None]
            ready = wait([w.connection for w in busy] + [w.process.sentinel for w in busy])
            for i, worker in enumerate(self._pool):
                if worker.task is None or (worker.connection not in ready and worker.process.sentinel not in ready):
                    continue
                index = worker.task
                try:
                    result = worker.connection.recv()
                except (EOFError, OSError):  # the worker died: its task, and only that, is charged
                    worker.process.join()
                    exitcode = worker.process.exitcode
                    worker.connection.close()
                    self._pool[i] = self._start()
                    if tries[index] <= self.retries:
                        queue.append(index)
                        continue
                    result = WorkerDied(tries[index], exitcode)
                worker.task = None
                left -= 1
                arrived(index, result)

    def close(self) -> None:
        """Stops every worker at once, whatever it runs."""
        for worker in self._pool:
            if worker.process.is_alive():
                worker.process.kill()
        for worker in self._pool:
            worker.process.join()
            worker.connection.close()
        self._pool = []
