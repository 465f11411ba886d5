"""Running a study: on worker processes of this machine (``pool``), or on
a Dask cluster already running.

Each variant is one task (``variant.evaluate``) that runs the variant's
whole sweep on one thread and sends back its few numbers; with a brake
objective, its brake power (``brake_variant.evaluate_brake``). The client
records each result as it arrives (``ledger``). A worker that dies in the
middle of a variant is replaced (by the pool, or by its Dask nanny) and
the variant tried again, at most twice; a variant whose every try killed
its worker is recorded as ``failed``, and the study goes on.

A Dask cluster whose scheduler goes away in the middle cancels every
task at once: the study stops there (``SchedulerLost``), its variants
recorded so far kept for a resumed run.

An optimisation's generations are run here too, each as a batch of
variants (``optimize``).
"""

from __future__ import annotations

import math
import sys
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator, Mapping, Sequence

from ..progress import progress_bar
from ..text import count_text
from .brake_variant import evaluate_brake
from .file import Study
from .ledger import Ledger, Record
from .optimize import Optimize, OptimizerResult, optimise
from .pool import LocalPool, WorkerDied, WorkerNotStarted
from .resolution import CloseCall, close_calls
from .values import Value, variant_id
from .variant import Outcome, Task, evaluate, evaluate_batch, failed

# Tries of a variant whose worker dies: the first and two retries.
RETRIES = 2
# A worker runs up to this many one-speed variants together: twice the
# model's four lanes, so that a lane that empties takes the next variant.
BATCH = 8
# A local worker runs one variant on one CPU: more workers than this many
# per CPU of the machine only share the CPUs (and take a process each).
MAX_WORKERS_PER_CPU = 4


class ClusterError(Exception):
    """The cluster cannot be reached or cannot run the package."""


class SchedulerLost(ClusterError):
    """The Dask scheduler went away while the study ran: every task it held
    is cancelled. Once the study has stopped, ``folder`` and ``recorded``
    say what it kept there (to go on with ``resume=True``)."""

    def __init__(self, address: str, folder: Path | None = None, recorded: int = 0) -> None:
        self.address = address
        self.folder = folder
        self.recorded = recorded
        kept = ""
        if folder is not None:
            kept = f"; {count_text(recorded, 'variant')} {'is' if recorded == 1 else 'are'} recorded in {folder}"
        super().__init__(f"lost the scheduler at {address} (its connection closed){kept}")


def max_workers() -> int:
    """The most worker processes a local cluster starts on this machine."""
    from ..model.simulation import cpu_count

    return MAX_WORKERS_PER_CPU * cpu_count()


def check_workers(workers: int) -> int:
    """A local cluster's number of workers, at most ``max_workers()``:
    anything more raises ValueError saying this machine's CPUs."""
    from ..model.simulation import cpu_count

    if workers > max_workers():
        raise ValueError(
            f"{workers:,} is far beyond the {count_text(cpu_count(), 'CPU')} of this machine: a local cluster "
            f"takes at most {max_workers()} workers ({MAX_WORKERS_PER_CPU} per CPU), "
            "each running one variant on one CPU"
        )
    return workers


# The protocols a scheduler is reached over from another process.
SCHEDULER_PROTOCOLS = ("tcp", "tls", "ws", "wss", "ucx")


def check_scheduler_address(address: str) -> str:
    """A scheduler address as Dask takes it, ``tcp://host:port`` (or
    ``host:port``), checked for its form only, without reaching it:
    anything else raises ValueError saying what is wrong."""
    from distributed.comm.addressing import parse_address, parse_host_port

    def wrong(reason: str) -> ValueError:
        return ValueError(f"{address!r} is not a scheduler address ({reason}); give tcp://host:port")

    if not isinstance(address, str) or not address.strip():
        raise wrong("it is empty")
    try:
        protocol, location = parse_address(address)
        host, port = parse_host_port(location)
    except ValueError as error:
        raise wrong(str(error)) from None
    if protocol not in SCHEDULER_PROTOCOLS:
        raise wrong(f"no protocol {protocol!r}; Dask's are {', '.join(SCHEDULER_PROTOCOLS)}")
    if not host or any(c.isspace() or c in "/?#" for c in host):
        raise wrong(f"no host name {host!r}")
    if not 0 < int(port) < 65536:
        raise wrong(f"no port {port}")
    return address


def _worker_package() -> str:
    # Runs on each worker: where it imports the package from.
    import stirling_sim

    return str(stirling_sim.__file__)


@contextmanager
def cluster(workers: int | None = None, scheduler: str | None = None) -> Iterator[Any]:
    """What runs a study's tasks: a local pool of up to ``workers``
    single-threaded worker processes (default: one per CPU; at most
    ``max_workers()``; ``pool.LocalPool``), or a Dask client of the
    scheduler at ``scheduler`` (``tcp://host:port``), whose own log lines
    stay off standard error meanwhile."""
    from ..model.simulation import cpu_count

    if scheduler is None:
        pool = LocalPool(check_workers(workers or cpu_count()), RETRIES)
        try:
            yield pool
        finally:
            pool.close()
        return
    from distributed import Client  # Dask is needed only for a running cluster

    with _quiet_dask_logs():
        try:
            client = Client(scheduler)
        except (OSError, TimeoutError, ValueError) as error:
            raise ClusterError(f"cannot reach the scheduler at {scheduler}: {error}") from None
        try:
            try:
                client.run(_worker_package)
            except Exception as error:
                raise ClusterError(
                    f"the workers of {scheduler} cannot run studies ({type(error).__name__}: {error}); "
                    "install this package on every worker machine"
                ) from None
            yield client
        finally:
            client.close()


# The loggers of Dask and of what it runs on.
_DASK_LOGGERS = ("distributed", "tornado", "asyncio")


@contextmanager
def _quiet_dask_logs() -> Iterator[None]:
    """Dask's log lines stay off standard error: a lost scheduler's
    tracebacks and attempts to reach it again, a closing client's warnings.
    The study says in one line what happened to it."""
    import logging

    names = {n for n in logging.Logger.manager.loggerDict if n.split(".")[0] in _DASK_LOGGERS}
    loggers = [logging.getLogger(name) for name in sorted(names | set(_DASK_LOGGERS))]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL + 1)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


def worker_threads(client: Any, known: bool = False) -> int:
    """The threads of the cluster's workers: asked of the scheduler, or with
    ``known`` as the client last heard them, without asking.

    A Dask client hears the scheduler's workers every few seconds on its
    own (``distributed.client.scheduler-info-interval``, 2 s); asking again
    would wait, once the scheduler is gone, as long as Dask's connect
    timeout before giving up, where the study has to stop at once."""
    if isinstance(client, LocalPool):
        return client.threads
    heard = getattr(client, "_scheduler_identity", None) if known else None
    info = heard if heard else client.scheduler_info()
    return sum(w.get("nthreads", 1) for w in info.get("workers", {}).values())


def run_on_cluster(
    client: Any, function: Callable[[Any], Any], tasks: Sequence[Any], arrived: Callable[[int, Any], None]
) -> None:
    """Runs ``function(task)`` for each task on the cluster and calls
    ``arrived(index, result)`` on this thread with each as it finishes:
    what the function returned, or the exception that ended it
    (``KilledWorker`` when its worker died on every try).

    One task per worker thread at a time, no more: a worker that dies takes
    only the task it was running with it, never others queued behind it
    (the scheduler counts a worker's death against every task it holds).
    A task cancelled or interrupted (the study is being stopped) raises
    KeyboardInterrupt; the tasks still running are cancelled. A scheduler
    that goes away cancels every task: SchedulerLost, as soon as the
    client sees its connection closed.
    """
    if not tasks:
        return
    if isinstance(client, LocalPool):
        try:
            client.run(function, tasks, arrived)
        except WorkerNotStarted as error:
            raise ClusterError(str(error)) from None
        return

    from concurrent.futures import CancelledError

    from distributed import as_completed

    queue = iter(enumerate(tasks))
    running: dict[Any, int] = {}

    def check_connected() -> None:
        if client.status != "running":
            raise SchedulerLost(_scheduler_address(client))

    def submit() -> Any:
        index, task = next(queue)
        future = client.submit(function, task, pure=False, retries=RETRIES)
        running[future] = index
        return future

    def fill(completed: Any) -> None:
        # The threads as the client last heard them: asking the scheduler
        # here would wait out Dask's connect timeout if it had just gone.
        try:
            while True:
                check_connected()
                if len(running) >= max(1, worker_threads(client, known=True)):
                    return
                completed.add(submit())
        except StopIteration:
            return
        except OSError:  # the connection closed meanwhile
            raise SchedulerLost(_scheduler_address(client)) from None

    worker_threads(client)  # heard afresh as the tasks start
    completed = as_completed(with_results=True, raise_errors=False)
    fill(completed)
    try:
        for future, result in completed:
            index = running.pop(future)
            if future.status == "error":  # (type, exception, traceback)
                result = result[1]
            if isinstance(result, CancelledError):
                check_connected()  # a lost scheduler cancels every task
            if isinstance(result, (KeyboardInterrupt, SystemExit, CancelledError)):
                raise KeyboardInterrupt  # the study is being stopped: record nothing
            future.release()
            arrived(index, result)
            fill(completed)
    finally:
        if client.status == "running":
            for future in running:
                future.cancel()


def _scheduler_address(client: Any) -> str:
    return str(getattr(client.scheduler, "address", None) or "the scheduler")


def task_failure(error: BaseException) -> str:
    """Why a task came back without an outcome: its worker died on every
    try, or the task itself could not run (import, transfer, ...)."""
    if isinstance(error, WorkerDied):
        return str(error)
    from distributed.scheduler import KilledWorker

    if isinstance(error, KilledWorker):
        return (
            f"its worker died on each of {error.allowed_failures + 1} tries "
            f"(the last on {getattr(error.last_worker, 'address', error.last_worker)})"
        )
    return f"{type(error).__name__}: {error}"


@dataclass
class Progress:
    """The progress bar on standard error: variants done, failed, and the ETA."""

    total: int
    done: int = 0
    failures: int = 0
    enabled: bool = False

    def __post_init__(self) -> None:
        self.bar = None
        if self.enabled:
            self.bar = progress_bar(
                "variants",
                "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} done [{elapsed}, {remaining} left{postfix}]",
                total=self.total,
            )

    def advance(self, record: Record) -> None:
        self.done += 1
        if record.status == "failed":
            self.failures += 1
        if self.bar is not None:
            self.bar.advance(f"{self.failures} failed")

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


class Runner:
    """Runs variants on the cluster, each once, and records each as it arrives."""

    def __init__(self, study: Study, ledger: Ledger, client: Any, progress: Progress) -> None:
        self.study = study
        self.ledger = ledger
        self.client = client
        self.progress = progress
        self.order: list[str] = []  # every variant asked for, first ask first
        self.asked: set[str] = set()
        self.ran = 0  # variants run now, not found in the folder
        self.seconds = 0.0  # the workers' time in those variants

    def run(self, variants: Sequence[Mapping[str, Value]]) -> list[Record]:
        """The records of these variants, in their order; those not recorded yet run first."""
        ids = [variant_id(v) for v in variants]
        pending: list[tuple[str, Mapping[str, Value]]] = []
        for variant, values in zip(ids, variants):
            if variant in self.asked:
                continue
            self.asked.add(variant)
            self.order.append(variant)
            if variant in self.ledger.records:
                self.progress.advance(self.ledger.records[variant])  # recorded by an earlier run
            else:
                pending.append((variant, values))

        def arrived(index: int, result: Any) -> None:
            variant, values = pending[index]
            outcome = result if isinstance(result, Outcome) else failed(variant, values, task_failure(result))
            self.progress.advance(self.ledger.add(outcome))
            self.ran += 1
            self.seconds += outcome.seconds

        tasks = [task_of(self.study, values) for _, values in pending]
        if self.study.objective.batched:
            run_batches(self.client, tasks, arrived)
        else:
            run_on_cluster(self.client, task_function(self.study), tasks, arrived)
        return [self.ledger.records[v] for v in ids]

    def run_here(self, values: Mapping[str, Value]) -> Outcome:
        """One variant run in this process, recorded nowhere."""
        return task_function(self.study)(task_of(self.study, values))


def batches(count: int, workers: int) -> list[list[int]]:
    """The tasks 0 .. count - 1 in consecutive batches of at most BATCH, as
    even as keeps every worker busy: no batch larger than a worker's share."""
    size = max(1, min(BATCH, math.ceil(count / max(workers, 1))))
    return [list(range(start, min(start + size, count))) for start in range(0, count, size)]


def run_batches(
    client: Any,
    tasks: Sequence[Any],
    arrived: Callable[[int, Any], None],
    batch: Callable[[Sequence[Any]], list[Any]] = evaluate_batch,
    single: Callable[[Any], Any] = evaluate,
) -> None:
    """Runs tasks in batches (``batch``: by default ``evaluate_batch`` of
    one-speed variants) and calls ``arrived(index, outcome)`` for each task,
    as ``run_on_cluster`` does.

    A batch whose worker died on every try is run again one task at a
    time (``single``), so that a worker's death is charged only to the
    task that caused it, as it is without batches."""
    groups = batches(len(tasks), worker_threads(client))
    again: list[int] = []

    def batch_arrived(number: int, result: Any) -> None:
        group = groups[number]
        if isinstance(result, list):
            for index, outcome in zip(group, result):
                arrived(index, outcome)
        elif len(group) == 1:
            arrived(group[0], result)
        else:
            again.extend(group)

    run_on_cluster(client, batch, [[tasks[i] for i in group] for group in groups], batch_arrived)
    if again:
        run_on_cluster(client, single, [tasks[i] for i in again], lambda k, result: arrived(again[k], result))


def task_of(study: Study, values: Mapping[str, Value]) -> Task:
    """The task of one variant of the study (with a brake objective, the study's losses too)."""
    return Task(
        variant=variant_id(values),
        values=tuple(values.items()),
        base=study.base,
        derivation=study.derivation,
        objective=study.objective,
        losses=study.losses,
    )


def task_function(study: Study) -> Callable[[Task], Outcome]:
    """What a worker runs for one variant: its sweep or one speed
    (``evaluate``), or with a brake objective its brake power (``evaluate_brake``)."""
    return evaluate_brake if study.objective.is_brake else evaluate


@dataclass
class StudyResult:
    variants: int  # of the study (for an optimisation: evaluated)
    ran: int  # run now (the rest came from the folder)
    seconds: float  # the workers' time in the variants run now
    counts: Mapping[str, int]
    best: Record | None
    optimizer: OptimizerResult | None = None
    calibration: Any = None  # a calibration's findings (study.calibrate.run.Calibration)
    no_best: str = ""  # without a best variant: why, in words
    # The runner-up and the base deck's variant where the best leads them by
    # less than their sampled peaks may lie below the true ones.
    close: list[CloseCall] = field(default_factory=list)


def run_variants(study: Study, ledger: Ledger, client: Any, progress_bar: bool | None = None) -> StudyResult:
    """Runs the study's variants that the ledger lacks, then puts the
    ledger's files in study order. A progress bar shows on standard error
    when ``progress_bar`` is true (None: when it is a terminal)."""
    enabled = sys.stderr.isatty() if progress_bar is None else progress_bar
    mode = study.mode
    if isinstance(mode, Optimize):
        progress = Progress(total=mode.max_variants, enabled=enabled)
        runner = Runner(study, ledger, client, progress)
        try:
            result = optimise(runner, mode)
        finally:
            progress.close()
        ledger.finish(runner.order)
        return _result(study, ledger, len(runner.order), runner, result)

    variants = list(mode.variants())
    ids = {variant_id(v) for v in variants}
    progress = Progress(total=len(ids), enabled=enabled)
    runner = Runner(study, ledger, client, progress)
    try:
        runner.run(variants)
    finally:
        progress.close()
    ledger.finish(runner.order)
    return _result(study, ledger, len(ids), runner)


def _result(
    study: Study, ledger: Ledger, variants: int, runner: Runner, optimizer: OptimizerResult | None = None
) -> StudyResult:
    best = ledger.best(runner.order)
    no_best = "" if best is not None else ledger.why_no_best(study.objective, runner.order)
    counts = ledger.counts(runner.order)
    close = close_calls(study, ledger.of_study(runner.order), best)
    return StudyResult(variants, runner.ran, runner.seconds, counts, best, optimizer, no_best=no_best, close=close)
